// Updates that cannot go on, end to end: tools/publish makes a site of two
// releases, nginx serves it and patchctl updates an installation of release 1.
// A store member named to climb out of the installation, a link the user made
// inside the installation pointing out of it, and an installer command aimed
// outside each fail the task at the first refusal (one expansion, no second
// pass) with the reason in patchctl's output and its exit status, and nothing
// outside the installation (the test's folder with the user's desktop and
// applications menu) is created, changed or removed. A metafile whose content
// is named "." updates as any other, and so does a release with nothing to
// download; an installation the player may not write fails at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/patcher/installer_support.h"
#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using updatetest::ReadInstalledVersion;

// Relative path -> content.
using Tree = std::map<std::string, std::string>;

// Every entry below top but those below the skipped relative prefixes: files
// with their content, folders and links (not followed) marked as such.
std::map<std::string, std::string> Listing(const std::string &top,
                                           const std::vector<std::string> &skipped) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        std::string name = fs::relative(it->path(), top).string();
        bool skip = false;
        for (const std::string &prefix : skipped)
            skip |= (name + "/").rfind(prefix, 0) == 0;
        if (skip)
            continue;
        entries[name] = it->is_symlink()        ? "link -> " + fs::read_symlink(it->path()).string()
                        : it->is_regular_file() ? testsupport::ReadFile(it->path())
                                                : "folder";
    }
    return entries;
}

size_t Count(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

class UpdateRefusalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        environment_.Set("XDG_DATA_HOME", dir_ / ".local/share");
        environment_.Set("XDG_CACHE_HOME", dir_ / ".cache");
        install_ = dir_ / "install/";
        log_ = dir_ / "patchctl.out";
        // The user's shortcut folders, with something of theirs in each.
        testsupport::WriteFile(dir_ / "victim.desktop", "the user's");
        fs::create_directories(dir_ / "Desktop");
        testsupport::WriteFile(dir_ / "Desktop/mine.desktop", "mine");
        fs::create_directories(dir_ / ".local/share/applications");
        testsupport::WriteFile(dir_ / ".local/share/applications/mine.desktop", "mine");
    }

    // Publishes release 1 and 2 of the trees as a site of the given type and
    // installs release 1; published again, the site gets the trees as a new
    // publication and the installation stays as it is.
    void Publish(const Tree &v1, const Tree &v2, const std::string &type = "IncrementalVcDiff",
                 const std::string &environment = "") {
        Publish(std::vector<Tree>{v1, v2}, type, environment);
    }
    // The same with releases 1 to N of the trees, and more options of
    // tools/publish.
    void Publish(const std::vector<Tree> &trees, const std::string &type = "IncrementalVcDiff",
                 const std::string &environment = "", const std::string &options = "") {
        std::string output;
        ASSERT_EQ(0, PublishCommand(trees, type, environment, options, &output)) << output;
    }
    // Runs tools/publish on the trees; its exit status, its output in *output.
    int PublishCommand(const std::vector<Tree> &trees, const std::string &type,
                       const std::string &environment, const std::string &options,
                       std::string *output) {
        std::string install;
        if (!nginx_) {
            nginx_ = std::make_unique<nettest::NginxServer>(locations_);
            if (!nginx_->ok()) {
                *output = nginx_->error();
                return -1;
            }
            install = " --install " + install_;
        }
        std::string command = environment + std::string(PORTICO_SOURCE_DIR) +
                              "/tools/publish --type " + type + install + " " + options + " " +
                              nginx_->url("/") + " " + nginx_->root();
        int v = 1;
        for (const Tree &tree : trees) {
            std::string top = dir_ / ("trees/v" + std::to_string(v++));
            fs::create_directories(top);
            for (const auto &[name, content] : tree) {
                fs::create_directories(fs::path(top + "/" + name).parent_path());
                testsupport::WriteFile(top + "/" + name, content);
            }
            command += " " + top;
        }
        int status = testsupport::RunCommand(command + " 2>&1", output);
        fs::remove_all(dir_ / "trees");
        return status;
    }

    // Empties the site's folder, as a publication on a new server or a clean
    // machine starts.
    void EmptySite() {
        for (const auto &entry : fs::directory_iterator(nginx_->root()))
            fs::remove_all(entry.path());
    }

    // Everything the update must leave alone: the test's folder but the
    // installation, the driver's output and the library's private folders.
    std::map<std::string, std::string> Outside() const {
        return Listing(dir_.path(),
                       {"install/", "patchctl.out/", ".config/", ".cache/", ".local/state/"});
    }

    // Starts patchctl on the site, given "--stall" when stall is not 0,
    // through wrapper (a command that runs the command line following it).
    pid_t Start(int stall = 0, const std::vector<std::string> &wrapper = {}) {
        fs::remove(log_); // the output of this run alone
        std::vector<std::string> args = wrapper;
        args.insert(args.end(),
                    {PORTICO_PATCHCTL_PATH, "--registry", "Software\\Vexil\\UpdateRefusalTest"});
        if (stall != 0)
            args.insert(args.end(), {"--stall", std::to_string(stall)});
        args.insert(args.end(), {"--package", "game", nginx_->url("/"), install_});
        return testsupport::SpawnLogged(args, log_);
    }

    // Runs patchctl on the site until it exits; its exit status (-2 when it
    // was still running after the given seconds and was killed).
    int Update(int seconds = 120) {
        pid_t pid = Start();
        return pid > 0 ? testsupport::FinishChild(pid, seconds) : -3;
    }
    std::string Output() const { return testsupport::ReadFile(log_); }

    // Runs patchctl on the site, which must end at release version with every
    // digest of that release clean; the run's output.
    std::string UpdateTo(int version) {
        int status = Update();
        std::string output = Output();
        EXPECT_EQ(0, status) << output;
        EXPECT_EQ(version, ReadInstalledVersion(install_ + "game.version")) << output;
        std::string sums;
        EXPECT_EQ(0, Sha1Check(version, &sums)) << sums << output;
        return output;
    }

    // The DeployStamp of the site's package document; -1 when it has none.
    int Stamp() const {
        std::string document = testsupport::ReadFile(nginx_->root() + "/game.package");
        size_t at = document.find("<DeployStamp>");
        return at == std::string::npos ? -1 : std::atoi(document.c_str() + at + 13);
    }
    // Gives the site's package document the DeployStamp stamp.
    void SetStamp(int stamp) {
        std::string path = nginx_->root() + "/game.package";
        std::string document = testsupport::ReadFile(path);
        size_t at = document.find("<DeployStamp>"), end = document.find("</DeployStamp>");
        ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << document;
        document.replace(at + 13, end - at - 13, std::to_string(stamp));
        testsupport::WriteFile(path, document);
    }
    // 0 when every file listed for release version of the site matches the
    // installation (`sha1sum -c`); its output in *output.
    int Sha1Check(int version, std::string *output) const {
        return testsupport::RunCommand("cd '" + install_ + "' && sha1sum --quiet -c '" +
                                           nginx_->root() + "/game_" + std::to_string(version) +
                                           ".sha1' 2>&1",
                                       output);
    }
    // A folder holding an xdelta3 that turns the last bytes of each delta it
    // makes over, for "PATH=<folder>:$PATH" before tools/publish.
    std::string DamagingDeltaTool() {
        std::string tools = dir_ / "damaging";
        fs::create_directories(tools);
        std::string real;
        EXPECT_EQ(0, testsupport::RunCommand("command -v xdelta3", &real));
        real.erase(real.find_last_not_of("\n") + 1);
        testsupport::WriteFile(tools + "/xdelta3",
                               "#!/bin/sh\n'" + real +
                                   "' \"$@\" || exit $?\n"
                                   "for out; do :; done\n"
                                   "python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "
                                   "\"rb\").read()); b[-3:] = bytes(x ^ 0xA5 for x in b[-3:]); "
                                   "open(p, \"wb\").write(b)' \"$out\"\n");
        chmod((tools + "/xdelta3").c_str(), 0755);
        return tools;
    }

    // The run failed at its first refusal, reported with the given text.
    void ExpectFailedAt(int status, const std::string &refusal) {
        std::string output = Output();
        EXPECT_EQ(1, status) << output;
        EXPECT_NE(std::string::npos, output.find("-> PATCHER_STATE_FAILED")) << output;
        EXPECT_NE(std::string::npos, output.find("patchctl: failed")) << output;
        // One error event; the driver's error output repeats its text once.
        size_t events = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);)
            events += line.rfind("ERROR ", 0) == 0 && line.find(refusal) != std::string::npos;
        EXPECT_EQ(1u, events) << output;
        EXPECT_EQ(2u, Count(output, refusal)) << output;
        EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version"));
    }

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    std::string locations_; // for the server's configuration, set before Publish
    std::unique_ptr<nettest::NginxServer> nginx_;
    std::string install_;
    std::string log_;
};

PORTICO_SUITE_LABELS(UpdateRefusalTest, "threaded;slow");

TEST_F(UpdateRefusalTest, AStoreMemberClimbingOutFailsAtTheFirstExpansion) {
    // Published from a file whose name holds backslashes, the store member
    // reads "..\outside\planted.txt".
    Publish({{"game.dat", "release 1"}},
            {{"game.dat", "release 2"}, {"..\\outside\\planted.txt", "planted"}});
    if (HasFatalFailure())
        return;
    auto before = Outside();
    int status = Update();
    ExpectFailedAt(status, "Refusing [..\\outside\\planted.txt]: unsafe name");
    EXPECT_NE(std::string::npos, Output().find("ERROR ")) << Output();
    EXPECT_EQ(1u, Count(Output(), "Perform expansion [")) << Output();
    EXPECT_EQ(before, Outside());
    EXPECT_EQ("release 1", testsupport::ReadFile(install_ + "game.dat"));
}

TEST_F(UpdateRefusalTest, ALinkInTheInstallationPointingOutFailsAtTheFirstExpansion) {
    Publish({{"levels/one.txt", "level one, release 1"}, {"game.dat", "release 1"}},
            {{"levels/one.txt", "level one, release 2"}, {"game.dat", "release 1"}});
    if (HasFatalFailure())
        return;
    // The user moved the levels elsewhere and left a link in their place.
    fs::create_directories(dir_ / "elsewhere");
    fs::rename(install_ + "levels", dir_ / "elsewhere/levels");
    ASSERT_EQ(0, symlink("../elsewhere/levels", (install_ + "levels").c_str()));
    auto before = Outside();
    int status = Update();
    ExpectFailedAt(status, "Refusing [levels\\one.txt]: path through a symbolic link");
    EXPECT_EQ(1u, Count(Output(), "Perform expansion [")) << Output();
    EXPECT_EQ(before, Outside());
    EXPECT_EQ("level one, release 1", testsupport::ReadFile(dir_ / "elsewhere/levels/one.txt"));
}

// The same with a plain tree: the player moved two folders elsewhere and left
// links in their place, and release 2 writes into one of them. Every path the
// copy writes is checked before its first change, so the refusal leaves the
// installation as it was, whichever file the copy would meet first: release
// 1's files, the version file naming release 1, not in progress, and the
// folders the links reach alone. Once the links are replaced by the folders,
// the next run ends at release 2, clean.
TEST_F(UpdateRefusalTest, ALinkInAPlainTreeIsRefusedBeforeTheFirstChange) {
    Tree v1 = {{"game.dat", "game 1"},
               {"bin/start.sh", "start 1"},
               {"Saves/default.sav", "save 1"},
               {"data/level.txt", "level 1"}};
    Tree v2 = v1;
    v2["game.dat"] = "game 2";
    v2["bin/start.sh"] = "start 2";
    v2["Saves/default.sav"] = "save 2";
    v2["levels/new.txt"] = "new in release 2";
    // Files beside the linked folder, met by the copy before it or after it.
    for (int i = 0; i < 12; i++) {
        v1["file" + std::to_string(i) + ".txt"] = "release 1";
        v2["file" + std::to_string(i) + ".txt"] = "release 2";
    }
    Publish(v1, v2, "Incremental");
    if (HasFatalFailure())
        return;
    fs::create_directories(dir_ / "elsewhere");
    for (const std::string &folder : std::vector<std::string>{"Saves", "data"}) {
        fs::rename(install_ + folder, dir_ / ("elsewhere/" + folder));
        ASSERT_EQ(0, symlink(("../elsewhere/" + folder).c_str(), (install_ + folder).c_str()));
    }
    auto installed = Listing(install_, {"game.version", "game_2/"});
    auto before = Outside();
    ExpectFailedAt(Update(), "Refusing [" + install_ + "Saves]: path through a symbolic link");
    int32_t inProgress = 1;
    EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version", &inProgress));
    EXPECT_EQ(0, inProgress);
    EXPECT_EQ(installed, Listing(install_, {"game.version", "game_2/"}));
    EXPECT_EQ(before, Outside());
    for (const std::string &folder : std::vector<std::string>{"Saves", "data"}) {
        fs::remove(install_ + folder);
        fs::rename(dir_ / ("elsewhere/" + folder), install_ + folder);
    }
    UpdateTo(2);
    EXPECT_FALSE(fs::exists(install_ + "game_2"));
}

TEST_F(UpdateRefusalTest, AShortcutCommandAimedOutsideFailsTheTask) {
    Publish({{"game.dat", "release 1"}}, {{"game.dat", "release 2"}});
    if (HasFatalFailure())
        return;
    // The document asks to delete a file beside the installation, then to
    // make a launcher at a place of its choosing.
    using installertest::Command;
    std::string commands =
        "<PostProcessCommands xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
        Command("ShortcutCommand", {{"TargetFile", "{RootPath}game.dat"},
                                    {"LinkFile", "{RootPath}..\\victim.desktop"},
                                    {"DeleteShortcut", "true"}}) +
        Command("ShortcutCommand", {{"TargetFile", "{RootPath}game.dat"},
                                    {"LinkFile", dir_ / "planted/made.desktop"},
                                    {"DeleteShortcut", "false"}}) +
        "</PostProcessCommands>\n";
    std::string document = testsupport::ReadFile(nginx_->root() + "/game.package");
    document.insert(document.find("</Package>"), commands);
    testsupport::WriteFile(nginx_->root() + "/game.package", document);
    auto before = Outside();
    int status = Update();
    ExpectFailedAt(status, "Refusing shortcut outside the installation and the shortcut folders [" +
                               install_ + "../victim.desktop]");
    EXPECT_EQ(1u, Count(Output(), "Executing [Shortcut] installer command.")) << Output();
    EXPECT_EQ(before, Outside());
}

TEST_F(UpdateRefusalTest, ContentNamedDotUpdatesIntoTheOutputFolder) {
    Publish({{"game.dat", "release 1"}, {"data/a.txt", "a 1"}},
            {{"game.dat", "release 2"}, {"data/a.txt", "a 2"}, {"data/b.txt", "b"}});
    if (HasFatalFailure())
        return;
    // The metafile of release 2 names its content "." instead of its folder.
    std::string path = nginx_->root() + "/game_2.torrent";
    std::string metafile = testsupport::ReadFile(path);
    size_t at = metafile.find("4:name1:2");
    ASSERT_NE(std::string::npos, at) << metafile.substr(0, 200);
    metafile.replace(at, 9, "4:name1:.");
    testsupport::WriteFile(path, metafile);
    int status = Update(90);
    ASSERT_EQ(0, status) << Output();
    std::string output;
    EXPECT_EQ(0, testsupport::RunCommand("cd '" + install_ + "' && sha1sum --quiet -c '" +
                                             nginx_->root() + "/game_2.sha1' 2>&1",
                                         &output))
        << output;
    EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version"));
}

// A release of a plain tree that changes no file (published again under a new
// number): its metafile lists only the empty delete manifest, nothing to
// download. It is installed at once, over release 1 and into a folder that
// holds nothing, rather than waiting for a download that never ends; the
// release after it arrives as any other.
TEST_F(UpdateRefusalTest, AReleaseThatChangesNoFileIsInstalledAndTheNextOneArrives) {
    Tree v1 = {{"game.dat", "release 1"}, {"bin/start.sh", "start"}};
    Tree v3 = v1;
    v3["game.dat"] = "release 3";
    Publish({v1, v1}, "Incremental");
    if (HasFatalFailure())
        return;
    const std::string held = install_, fresh = dir_ / "fresh/";
    fs::create_directories(fresh);
    for (int version : {2, 3}) {
        if (version == 3)
            Publish({v1, v1, v3}, "Incremental");
        for (const std::string &folder : {held, fresh}) {
            SCOPED_TRACE(folder + " to release " + std::to_string(version));
            install_ = folder;
            // A run stranded in the download stalls.
            pid_t pid = Start(20);
            ASSERT_GT(pid, 0);
            int status = testsupport::FinishChild(pid, 120);
            std::string output = Output(), sums;
            ASSERT_EQ(0, status) << output;
            int32_t inProgress = 1;
            EXPECT_EQ(version, ReadInstalledVersion(install_ + "game.version", &inProgress));
            EXPECT_EQ(0, inProgress);
            EXPECT_EQ(0, Sha1Check(version, &sums)) << sums << output;
            EXPECT_FALSE(fs::exists(install_ + "game_" + std::to_string(version))) << output;
        }
    }
}

// A full disk is no refusal: the task keeps retrying, its failure reported
// once, and completes as soon as space is freed. The installation is a small
// file system of its own (tmpfs in a mount namespace of the test's own) that a
// filler file takes up; the release's download folder lies elsewhere.
TEST_F(UpdateRefusalTest, AFullDiskKeepsRetryingAndCompletesOnceSpaceIsFreed) {
    if (geteuid() != 0 || testsupport::RunCommand("unshare -m true 2>/dev/null") != 0)
        PORTICO_SKIP_FOR_MACHINE("needs root and mount namespaces for a small file system");
    std::string big(256 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 23);
    Publish({{"game.dat", "release 1"}}, {{"game.dat", "release 2"}, {"big.bin", big}});
    if (HasFatalFailure())
        return;
    std::string stage = dir_ / "stage", download = dir_ / "download", result = dir_ / "result";
    fs::rename(install_, stage);
    fs::create_directories(install_);
    fs::create_directories(download);
    std::string command = std::string(PORTICO_PATCHCTL_PATH) +
                          " --registry 'Software\\Vexil\\UpdateRefusalTest' --package game " +
                          nginx_->url("/") + " " + install_;
    // Passes of the expansion seen in the output: each reports its progress.
    std::string passes = "grep -c 'STATUS \\[game\\] PATCHER_STATE_PROCESS' '" + log_ + "' || true";
    // The output file is made before the driver starts in the background: the
    // first count must not find it missing, which ended the wait at once.
    std::string script = "set -e\n"
                         ": > '" +
                         log_ +
                         "'\n"
                         "mount --make-rprivate / 2>/dev/null || true\n"
                         "mount -t tmpfs -o size=512k tmpfs '" +
                         install_ +
                         "'\n"
                         "cp -a '" +
                         stage + "/.' '" + install_ +
                         "'\n"
                         "mkdir '" +
                         install_ +
                         "game_2'\n"
                         "mount --bind '" +
                         download + "' '" + install_ +
                         "game_2'\n"
                         "dd if=/dev/zero of='" +
                         install_ + "filler' bs=4096 2>/dev/null || true\n" +
                         // Room for the version document, not for the release.
                         "truncate -s -32768 '" + install_ + "filler'\n" + command + " >> '" +
                         log_ +
                         "' 2>&1 &\n"
                         "pid=$!\n"
                         "n=0\n"
                         "while [ \"$(" +
                         passes +
                         ")\" -lt 4 ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
                         "echo \"passes before freeing: $(" +
                         passes + ")\" > '" + result +
                         "'\n"
                         "rm '" +
                         install_ +
                         "filler'\n"
                         "status=0; wait $pid || status=$?\n"
                         "echo \"status $status\" >> '" +
                         result +
                         "'\n"
                         "(cd '" +
                         install_ + "' && sha1sum --quiet -c '" + nginx_->root() +
                         "/game_2.sha1' && "
                         "echo verified) >> '" +
                         result +
                         "' 2>&1 || true\n"
                         "find '" +
                         install_ +
                         "' -regextype posix-extended -regex "
                         "'.*\\.[0-9]+-[0-9]+\\.(tmp|part|expanding)' | sed 's/^/left /' >> '" +
                         result + "'\n";
    testsupport::WriteFile(dir_ / "full.sh", script);
    std::string output;
    testsupport::RunCommand("timeout 300 unshare -m sh '" + (dir_ / "full.sh") + "' 2>&1", &output);
    std::string text = testsupport::ReadFile(result);
    EXPECT_NE(std::string::npos, text.find("passes before freeing: ")) << text << output;
    EXPECT_EQ(std::string::npos, text.find("passes before freeing: 0\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("passes before freeing: 1\n")) << text;
    EXPECT_NE(std::string::npos, text.find("status 0\n")) << text << Output();
    EXPECT_NE(std::string::npos, text.find("verified")) << text;
    EXPECT_EQ(std::string::npos, text.find("left ")) << text;
    // Several passes met the full disk; the engine reported each failure once.
    std::string log = Output();
    std::map<std::string, int> errors;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("ERROR ", 0) == 0 && line.find("] ") != std::string::npos)
            errors[line.substr(line.find("] ") + 2)]++; // the text, without the time stamp
    EXPECT_FALSE(errors.empty()) << log;
    EXPECT_EQ(1u, Count(log, "Perform expansion [")) << log;
    for (const auto &[error, count] : errors)
        EXPECT_EQ(1, count) << error << "\n" << log;
}

// A delta that is damaged in a store that is whole (its pieces match the
// metafile, its sections read back whole): no pass can ever apply it. The
// publisher's delta tool is made to turn the last bytes of each delta over;
// the store, its digests and the metafile are then made from those bytes. The
// task fails at the first pass with one error naming the member, well within
// what "--stall 30" allows, and the installed files are as they were.
TEST_F(UpdateRefusalTest, ADamagedDeltaInAWholeStoreFailsAtTheFirstPass) {
    if (!testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "xdelta3 not installed";
    std::string old(6000, 'o'), changed = old.substr(0, 3000) + "changed" + old.substr(3000);
    Publish({{"game.dat", old}}, {{"game.dat", changed}, {"new.txt", "new"}}, "IncrementalVcDiff",
            "PATH='" + DamagingDeltaTool() + "':\"$PATH\" ");
    if (HasFatalFailure())
        return;
    auto before = Outside();
    pid_t pid = Start(30);
    ASSERT_GT(pid, 0);
    int status = testsupport::FinishChild(pid, 45);
    ExpectFailedAt(status, "Unable to inflate buffer [game.dat]");
    EXPECT_EQ(1u, Count(Output(), "Perform expansion [")) << Output();
    EXPECT_EQ(old, testsupport::ReadFile(install_ + "game.dat"));
    EXPECT_EQ(before, Outside());
}

// A full disk ends a run given "--stall" with the stall status and the failure
// as its reason, however often the task tries again: each pass keeps what the
// ones before it put in place and starts its progress where they stopped, so a
// pass that fails at the same member again is no progress. The installation is
// a small file system of its own (tmpfs in a mount namespace of the test's
// own) with room for the small new files but not for the large one.
TEST_F(UpdateRefusalTest, AFullDiskEndsARunWithTheStallStatus) {
    if (geteuid() != 0 || testsupport::RunCommand("unshare -m true 2>/dev/null") != 0)
        PORTICO_SKIP_FOR_MACHINE("needs root and mount namespaces for a small file system");
    std::string big(400 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 23);
    Tree v2 = {{"game.dat", "release 2"}, {"big.bin", big}};
    for (int i = 0; i < 8; i++)
        v2["small" + std::to_string(i) + ".txt"] = std::string(100, static_cast<char>('a' + i));
    Publish({{"game.dat", "release 1"}}, v2);
    if (HasFatalFailure())
        return;
    std::string stage = dir_ / "stage", download = dir_ / "download", result = dir_ / "result";
    fs::rename(install_, stage);
    fs::create_directories(install_);
    fs::create_directories(download);
    const std::string script =
        "set -e\n"
        "mount --make-rprivate / 2>/dev/null || true\n"
        "mount -t tmpfs -o size=512k tmpfs '" +
        install_ +
        "'\n"
        "cp -a '" +
        stage + "/.' '" + install_ +
        "'\n"
        "mkdir '" +
        install_ +
        "game_2'\n"
        "mount --bind '" +
        download + "' '" + install_ +
        "game_2'\n"
        "dd if=/dev/zero of='" +
        install_ +
        "filler' bs=4096 2>/dev/null || true\n"
        "truncate -s -131072 '" +
        install_ +
        "filler'\n"
        "status=0\n"
        "timeout -s KILL 45 '" +
        PORTICO_PATCHCTL_PATH +
        "' --registry 'Software\\Vexil\\UpdateRefusalTest' --stall 15 --package game " +
        nginx_->url("/") + " '" + install_ + "' > '" + log_ +
        "' 2>&1 || status=$?\n"
        "echo \"status $status\" > '" +
        result +
        "'\n"
        "for f in '" +
        install_ + "'small*.txt; do [ -f \"$f\" ] && echo \"kept $f\"; done >> '" + result +
        "' || true\n";
    testsupport::WriteFile(dir_ / "full.sh", script);
    std::string output;
    testsupport::RunCommand("timeout 120 unshare -m sh '" + (dir_ / "full.sh") + "' 2>&1", &output);
    std::string text = testsupport::ReadFile(result), log = Output();
    EXPECT_NE(std::string::npos, text.find("status 3\n")) << text << output << log;
    EXPECT_NE(std::string::npos, log.find("patchctl: stalled")) << log;
    size_t reason = log.find("patchctl: no progress for 15 s; last reason: ");
    ASSERT_NE(std::string::npos, reason) << log;
    EXPECT_NE(std::string::npos, log.find("No space left on device", reason)) << log;
    // Each member was expanded once, however many passes there were.
    for (const auto &[name, content] : v2)
        EXPECT_GE(1u, Count(log, "Expand [" + name + "] ")) << name << "\n" << log;
    EXPECT_EQ(1u, Count(log, "Perform expansion [")) << log;
}

// A read-only installation: the version document's save, the task's first
// step, names the call, the path and the system's text (EROFS), with no
// misleading "No such file or directory", and the task fails there, before
// anything is fetched for an installation that could not record it. The
// installation is bound read-only in a mount namespace of the test's own, its
// release's download folder writable.
TEST_F(UpdateRefusalTest, AReadOnlyInstallationNamesTheCallThePathAndTheError) {
    if (geteuid() != 0 || testsupport::RunCommand("unshare -m true 2>/dev/null") != 0)
        PORTICO_SKIP_FOR_MACHINE("needs root and mount namespaces for a read-only installation");
    Publish({{"game.dat", "release 1"}}, {{"game.dat", "release 2"}, {"new.txt", "new"}});
    if (HasFatalFailure())
        return;
    std::string download = dir_ / "download";
    fs::create_directories(download);
    fs::create_directories(install_ + "game_2");
    const std::string script =
        "set -e\n"
        "mount --make-rprivate / 2>/dev/null || true\n"
        "mount --bind '" +
        install_ + "' '" + install_ +
        "'\n"
        "mount -o remount,ro,bind '" +
        install_ +
        "'\n"
        "mount --bind '" +
        download + "' '" + install_ +
        "game_2'\n"
        "status=0\n"
        "timeout -s KILL 45 '" +
        PORTICO_PATCHCTL_PATH +
        "' --registry 'Software\\Vexil\\UpdateRefusalTest' --stall 15 --package game " +
        nginx_->url("/") + " '" + install_ + "' > '" + log_ +
        "' 2>&1 || status=$?\n"
        "echo \"status $status\" >> '" +
        log_ + "'\n";
    testsupport::WriteFile(dir_ / "readonly.sh", script);
    std::string output;
    testsupport::RunCommand("timeout 120 unshare -m sh '" + (dir_ / "readonly.sh") + "' 2>&1",
                            &output);
    std::string log = Output();
    EXPECT_TRUE(log.find("status 3\n") != std::string::npos ||
                log.find("status 1\n") != std::string::npos)
        << output << log;
    const std::string erofs = "Read-only file system (" + std::to_string(EROFS) + ")";
    EXPECT_NE(std::string::npos, log.find("Unable to save xml buffer: open() failed [" + install_ +
                                          "game.version]: " + erofs))
        << log;
    // No update could be recorded there: the task fails before it fetches.
    EXPECT_NE(std::string::npos, log.find("its version file could not be written; next try"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("Start download")) << log;
    EXPECT_EQ(std::string::npos, log.find("No such file or directory")) << log;
    EXPECT_EQ("release 1", testsupport::ReadFile(install_ + "game.dat"));
}

// An installation the player may not write (another user's, mode 755): the
// task of a plain tree cannot make its download folder, and fails at once
// with that reason and its next try rather than wait: patchctl, run as the
// player without "--stall", ends with its failure status, nothing changed.
TEST_F(UpdateRefusalTest, AnInstallationThePlayerCannotWriteFailsAtOnce) {
    if (geteuid() != 0 || !testsupport::FileExists("/usr/bin/setpriv"))
        PORTICO_SKIP_FOR_MACHINE("needs root and setpriv to run patchctl as another user");
    Publish({{"game.dat", "release 1"}}, {{"game.dat", "release 2"}, {"new.txt", "new"}},
            "Incremental");
    if (HasFatalFailure())
        return;
    // The player's home folder, below the test's folder opened to pass through.
    const std::string home = dir_ / "player";
    fs::create_directories(home);
    ASSERT_EQ(0, chown(home.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    auto installed = Listing(install_, {});
    pid_t pid =
        Start(0, {"/usr/bin/env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                  "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
                  "XDG_STATE_HOME=" + home + "/.local/state", "/usr/bin/setpriv", "--reuid=65534",
                  "--regid=65534", "--clear-groups"});
    ASSERT_GT(pid, 0);
    int status = testsupport::FinishChild(pid, 60);
    std::string output = Output();
    EXPECT_EQ(1, status) << output;
    EXPECT_NE(std::string::npos,
              output.find("mkdir() [" + install_ + "game_2] failed: Permission denied"))
        << output;
    EXPECT_NE(std::string::npos, output.find("Unable to update [game] to release 2 [v2]: its "
                                             "download folder could not be made; next try in"))
        << output;
    EXPECT_NE(std::string::npos, output.find("patchctl: failed")) << output;
    EXPECT_EQ(installed, Listing(install_, {}));
}

// A release republished while the update downloads it: the store under the
// task changes to the corrected publication's. The run ends within what
// "--stall 30" allows, with the corrected release installed whole, or failed
// or stalled with release 1 as it was; nothing half done is left behind.
TEST_F(UpdateRefusalTest, AReleaseRepublishedWhileItDownloadsEndsWithinTheStall) {
    // The stores come slowly enough for the republication to land mid-transfer.
    locations_ = "location /releases/ { limit_rate 16k; }";
    auto noise = [](uint32_t seed) {
        std::string bytes(320 * 1024, 0);
        for (char &byte : bytes) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<char>(seed >> 23);
        }
        return bytes;
    };
    Tree v1 = {{"game.dat", "release 1"}};
    Publish(v1, {{"game.dat", "release 2"}, {"big.bin", noise(1)}});
    if (HasFatalFailure())
        return;
    auto before = Outside();
    pid_t pid = Start(30);
    ASSERT_GT(pid, 0);
    for (int tenths = 0; tenths < 300; tenths++) {
        if (Output().find("-> PATCHER_STATE_DOWNLOAD") != std::string::npos)
            break;
        usleep(100 * 1000);
    }
    ASSERT_NE(std::string::npos, Output().find("-> PATCHER_STATE_DOWNLOAD")) << Output();
    std::string first = dir_ / ".cache/first.sha1";
    fs::copy_file(nginx_->root() + "/game_2.sha1", first);
    Publish(v1, {{"game.dat", "release 2, corrected"}, {"big.bin", noise(2)}});
    int status = testsupport::FinishChild(pid, 45);
    std::string output = Output();
    EXPECT_TRUE(status == 0 || status == 1 || status == 3) << status << "\n" << output;
    if (status == 0) {
        // Either publication's release 2, whole.
        auto whole = [&](const std::string &list) {
            return testsupport::RunCommand("cd '" + install_ + "' && sha1sum --quiet -c '" + list +
                                           "' >/dev/null 2>&1") == 0;
        };
        EXPECT_TRUE(whole(first) || whole(nginx_->root() + "/game_2.sha1")) << output;
        EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version")) << output;
    } else {
        EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version")) << output;
        EXPECT_EQ("release 1", testsupport::ReadFile(install_ + "game.dat")) << output;
    }
    std::string left;
    testsupport::RunCommand("find '" + install_ +
                                "' -regextype posix-extended -regex "
                                "'.*\\.[0-9]+-[0-9]+\\.(tmp|part|expanding)'",
                            &left);
    EXPECT_EQ("", left);
    EXPECT_EQ(before, Outside());
}

// A release refused in its expansion is given up with what it downloaded: the
// version file names release 1 again, not in progress, and the release's
// download folder is gone, so the next run reads what the site publishes then.
// Mended as a new publication or under the same DeployStamp, the next run
// completes release 2 whole. The refused runs: a store member climbing out of
// the installation, one climbing out deep below a folder, one with an absolute
// name, a damaged delta, and releases published again after the player
// installed release 1 (the installed files are then no source of the deltas:
// the next run installs the package anew from release 1).
TEST_F(UpdateRefusalTest, ARefusedReleaseCompletesOnTheNextRunOnceTheSiteIsMended) {
    struct Case {
        std::string name;
        Tree refused;             // release 2 as first published
        std::string reason;       // the first run's refusal
        bool damaged;             // the refused release's deltas are damaged
        bool republished;         // release 1 was published again before the first run
        std::vector<Tree> mended; // published for the second run (none: the site as it is)
        bool sameStamp;           // the mended publication keeps the refused one's stamp
    };
    std::string old(6000, 'o'), changed = old.substr(0, 3000) + "changed" + old.substr(3000);
    Tree v1 = {{"game.dat", old}, {"data/level.txt", "level 1"}};
    // game.dat is the one delta: its refusal comes first whatever the order.
    Tree v2 = {{"game.dat", changed}, {"data/level.txt", "level 1"}, {"new.txt", "new"}};
    auto with = [&](const std::string &member) {
        Tree tree = v2;
        tree[member] = "planted";
        return tree;
    };
    Tree v1Again = v1;
    v1Again["game.dat"] = old + " published again";
    const std::vector<Case> cases = {
        {"climbing member",
         with("..\\outside\\planted.txt"),
         "Refusing [..\\outside\\planted.txt]: unsafe name",
         false,
         false,
         {v1, v2},
         false},
        {"deep climbing member",
         with("data\\..\\..\\..\\planted.txt"),
         "Refusing [data\\..\\..\\..\\planted.txt]: unsafe name",
         false,
         false,
         {v1, v2},
         true},
        {"absolute member",
         with("\\tmp\\planted.txt"),
         "Refusing [\\tmp\\planted.txt]: unsafe name",
         false,
         false,
         {v1, v2},
         false},
        {"damaged delta", v2, "Unable to inflate buffer [game.dat]", true, false, {v1, v2}, true},
        {"republished releases",
         v2,
         "Unable to verify source for expansion [",
         false,
         true,
         {},
         true},
    };
    if (!testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "xdelta3 not installed";
    std::string damaging = "PATH='" + DamagingDeltaTool() + "':\"$PATH\" ";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new site, release 1 installed anew, and no download state of the
        // case before.
        fs::remove_all(install_);
        fs::remove_all(dir_ / ".cache");
        nginx_.reset();
        Publish({v1, c.refused}, "IncrementalVcDiff", c.damaged ? damaging : "");
        if (c.republished) {
            // An installation that records no publication and no release
            // content (written by hand or by an older installer) is taken as
            // the release it names.
            std::string path = install_ + "game.version";
            std::string document = testsupport::ReadFile(path);
            for (const std::string member : {"DeployStamp", "ReleaseDigest"}) {
                size_t at = document.find("<" + member + ">");
                size_t end = document.find("</" + member + ">");
                ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << document;
                document.erase(at, end + member.size() + 3 - at);
            }
            testsupport::WriteFile(path, document);
            Publish({v1Again, v2});
        }
        if (HasFatalFailure())
            return;
        auto before = Outside();
        int stamp = Stamp();
        ExpectFailedAt(Update(), c.reason);
        EXPECT_FALSE(fs::exists(install_ + "game_2")) << Output();
        int32_t inProgress = 1;
        EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version", &inProgress));
        EXPECT_EQ(0, inProgress);
        if (!c.mended.empty())
            Publish(c.mended);
        if (c.sameStamp)
            SetStamp(stamp);
        if (HasFatalFailure())
            return;
        int status = Update();
        std::string output = Output();
        EXPECT_EQ(0, status) << output;
        EXPECT_EQ(std::string::npos, output.find("Restart previous")) << output;
        EXPECT_EQ(std::string::npos, output.find("Finish previous")) << output;
        EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version")) << output;
        std::string sums;
        EXPECT_EQ(0, Sha1Check(2, &sums)) << sums << output;
        EXPECT_FALSE(fs::exists(install_ + "planted.txt"));
        EXPECT_EQ(before, Outside());
    }
}

// A player of the first publication, the releases then published again with
// release 1 and 2 changed in one file and release 3 added: the installation
// ends with exactly release 3's files, whether release 3's deltas touch that
// file or not (it is installed anew from release 1, since the site's deltas
// apply to their own publication's files), and the player's own file stays.
// So whether the publication is made in the first one's folder or in a fresh
// one (a new server, a clean machine), and whether the player holds release 2
// or the release 1 that `tools/publish --install` wrote. A publication that
// only adds a release keeps its DeployStamp, and the same player then updates
// from release 3 without fetching release 1 again.
TEST_F(UpdateRefusalTest, APlayerOfAnEarlierPublicationReachesTheNewestReleaseWhole) {
    if (!testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "xdelta3 not installed";
    struct Case {
        std::string name;
        int held;     // the player's release: 1 as --install wrote it, or 2 updated to
        bool fresh;   // published again in an empty folder
        bool touched; // release 3 changes the republished file
    };
    const std::vector<Case> cases = {
        {"release 2, same folder, release 3 leaves the file", 2, false, false},
        {"release 2, same folder, release 3 changes the file", 2, false, true},
        {"release 2, fresh folder, release 3 leaves the file", 2, true, false},
        {"release 2, fresh folder, release 3 changes the file", 2, true, true},
        {"release 1 as installed, release 3 leaves the file", 1, false, false},
    };
    std::string big(5000, 'b');
    Tree v1 = {{"game.dat", "game 1"}, {"other.dat", big}, {"data/level.txt", "level 1"}};
    Tree v2 = {{"game.dat", "game 2"}, {"other.dat", big + "2"}, {"data/level.txt", "level 1"}};
    Tree v1Again = v1, v2Again = v2;
    v1Again["data/level.txt"] = v2Again["data/level.txt"] = "level 1, as published again";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new site, release 1 installed anew, and no download state of the
        // case before.
        fs::remove_all(install_);
        fs::remove_all(dir_ / ".cache");
        nginx_.reset();
        Publish({v1, v2});
        if (HasFatalFailure())
            return;
        testsupport::WriteFile(install_ + "mine.sav", "the player's own");
        if (c.held == 2) {
            ASSERT_EQ(0, Update()) << Output();
        }
        ASSERT_EQ(c.held, ReadInstalledVersion(install_ + "game.version")) << Output();
        Tree v3 = v2Again;
        v3["game.dat"] = "game 3";
        if (c.touched)
            v3["data/level.txt"] = "level 3";
        int first = Stamp();
        if (c.fresh)
            EmptySite();
        Publish({v1Again, v2Again, v3});
        if (HasFatalFailure())
            return;
        EXPECT_NE(first, Stamp());
        std::string output = UpdateTo(3);
        EXPECT_NE(std::string::npos, output.find("it is installed anew from the first release"))
            << output;
        EXPECT_EQ(std::string::npos, output.find("Unable to verify source")) << output;
        // Release 4 added alone: the same publication, updated from release 3.
        Tree v4 = v3;
        v4["game.dat"] = "game 4";
        int second = Stamp();
        Publish({v1Again, v2Again, v3, v4});
        if (HasFatalFailure())
            return;
        EXPECT_EQ(second, Stamp());
        output = UpdateTo(4);
        EXPECT_EQ(std::string::npos, output.find("game_1.torrent")) << output;
        EXPECT_EQ(std::string::npos, output.find("installed anew")) << output;
        EXPECT_EQ("the player's own", testsupport::ReadFile(install_ + "mine.sav"));
    }
}

// A player of an earlier publication on a site that serves no release 1 (its
// releases published again with `--releases-from 2` in a fresh folder) cannot
// be installed anew: each run fails naming release 1, and the version file
// keeps naming release 2, not in progress, beside release 2's files and the
// player's own. Once release 1 is published too, the next run installs
// release 3 whole.
TEST_F(UpdateRefusalTest, AnInstallationThatCannotBeLaidAnewKeepsItsRelease) {
    if (!testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "xdelta3 not installed";
    Tree v1 = {{"game.dat", "game 1"}, {"data/level.txt", "level 1"}};
    Tree v2 = {{"game.dat", "game 2"}, {"data/level.txt", "level 1"}};
    Tree v2Again = v2;
    v2Again["data/level.txt"] = "level 1, as published again";
    Tree v3 = v2Again;
    v3["game.dat"] = "game 3";
    Publish({v1, v2});
    if (HasFatalFailure())
        return;
    testsupport::WriteFile(install_ + "mine.sav", "the player's own");
    ASSERT_EQ(0, Update()) << Output();
    auto held = Listing(install_, {"game.version"});
    // Over the site as it is, release 2 changed is refused below
    // --releases-from, naming it, and the site stays as it was.
    std::string document = testsupport::ReadFile(nginx_->root() + "/game.package"), refusal;
    EXPECT_EQ(2, PublishCommand({v1, v2Again, v3}, "IncrementalVcDiff", "", "--releases-from 3",
                                &refusal));
    EXPECT_NE(std::string::npos, refusal.find("release 2 is not the one")) << refusal;
    EXPECT_EQ(document, testsupport::ReadFile(nginx_->root() + "/game.package"));
    EXPECT_EQ(0, Update()) << Output();
    EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version")) << Output();
    EmptySite();
    Publish({v1, v2Again, v3}, "IncrementalVcDiff", "", "--releases-from 2");
    if (HasFatalFailure())
        return;
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        int status = Update();
        std::string output = Output();
        EXPECT_EQ(1, status) << output;
        EXPECT_NE(std::string::npos,
                  output.find("Release 1 of [game], from which release 2 is installed anew, could "
                              "not be downloaded: release 2 stays installed"))
            << output;
        EXPECT_NE(std::string::npos,
                  output.find("Unable to update [game] to release 1 [v1]: the first release"))
            << output;
        int32_t inProgress = 1;
        EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version", &inProgress)) << output;
        EXPECT_EQ(0, inProgress);
        EXPECT_EQ(held, Listing(install_, {"game.version"}));
    }
    Publish({v1, v2Again, v3});
    if (HasFatalFailure())
        return;
    UpdateTo(3);
    EXPECT_EQ("the player's own", testsupport::ReadFile(install_ + "mine.sav"));
}

// A release pulled and published again under its number: a site of releases 1
// and 2 is kept as a copy, release 3 is added and a player installs it, then
// the copy is put back (or releases 1 and 2 are published into a fresh folder)
// and another release 3 is added. Releases only added keep the DeployStamp, so
// the stamp alone trusted the pulled release 3. Each release's content digest
// tells it apart: the player at the pulled release 3 is installed anew and
// ends with the new release 3's files, while a player at release 2, which the
// site still holds unchanged, updates from it without fetching release 1.
TEST_F(UpdateRefusalTest, APlayerOfAPulledReleaseEndsAtTheReleaseServedUnderItsNumber) {
    if (!testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "xdelta3 not installed";
    struct Case {
        std::string type;
        bool fresh; // releases 1 and 2 published into a fresh folder, not the copy put back
    };
    const std::vector<Case> cases = {
        {"IncrementalVcDiff", false},
        {"IncrementalVcDiff", true},
        {"Incremental", false},
        {"Incremental", true},
    };
    Tree v1 = {{"game.dat", "game 1"}, {"data/level.txt", "level 1"}, {"data/map.txt", "map 1"}};
    Tree v2 = v1;
    v2["game.dat"] = "game 2";
    Tree pulled = v2, v3 = v2;
    pulled["data/level.txt"] = "level 3, pulled";
    v3["data/map.txt"] = "map 3";
    const std::string atTwo = dir_ / "at-two/";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type + (c.fresh ? ", fresh folder" : ", the copy put back"));
        fs::remove_all(install_);
        fs::remove_all(atTwo);
        fs::remove_all(dir_ / ".cache");
        nginx_.reset();
        Publish({v1, v2}, c.type);
        if (HasFatalFailure())
            return;
        UpdateTo(2);
        fs::copy(install_, atTwo, fs::copy_options::recursive);
        const std::string copy = dir_ / "site-copy";
        fs::remove_all(copy);
        fs::copy(nginx_->root(), copy, fs::copy_options::recursive);
        int stamp = Stamp();
        Publish({v1, v2, pulled}, c.type);
        if (HasFatalFailure())
            return;
        UpdateTo(3);
        EmptySite();
        if (c.fresh)
            Publish({v1, v2}, c.type);
        else
            fs::copy(copy, nginx_->root(), fs::copy_options::recursive);
        Publish({v1, v2, v3}, c.type);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(stamp, Stamp()); // the stamp alone cannot tell the two releases 3 apart
        std::string output = UpdateTo(3);
        EXPECT_NE(std::string::npos,
                  output.find("Release 3 of [game] is not the one the site serves under that "
                              "number"))
            << output;
        // Installed anew, the player now holds the site's release 3: the next
        // run has nothing to do.
        output = UpdateTo(3);
        EXPECT_EQ(std::string::npos, output.find("installed anew")) << output;
        // The player at release 2 updates from it.
        fs::remove_all(install_);
        fs::rename(atTwo, install_);
        output = UpdateTo(3);
        EXPECT_EQ(std::string::npos, output.find("installed anew")) << output;
        EXPECT_EQ(std::string::npos, output.find("game_1.torrent")) << output;
    }
}

} // namespace
