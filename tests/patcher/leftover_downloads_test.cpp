// Downloads that no task takes up any more, end to end: tools/publish makes the sites, nginx
// serves them (the release folders slowly where a run is killed inside a download) and patchctl
// (with a home folder of its own) runs on the installation. Once a run ends at the newest release
// no download folder of the engine is left: the folder of a task laying the installation anew
// that was killed and is no longer wanted, a download an earlier version (which did not mark its
// folders) left in "game_2/" and a folder the previous version marked. A folder holding the
// game's or the player's files stays as it is. And a run killed before any one change of the
// installation's names, through a preloaded counter (tests/patcher/standin/killat.c), is followed
// by one that ends clean.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using updatetest::ReadInstalledVersion;

using updatetest::Bytes;
using updatetest::Tree;

// Releases 1 and 2: a large file that takes the throttled site seconds to
// send, and one that release 2 changes.
std::vector<Tree> MakeReleases() {
    std::mt19937 random(95);
    Tree v1 = {{"game.dat", Bytes(&random, 30000)}, {"big.dat", Bytes(&random, 600000)}};
    Tree v2 = v1;
    v2["game.dat"].replace(100, 8, "release2");
    v2["levels/new.txt"] = "added in release 2\n";
    return {v1, v2};
}

// Bytes of the regular files below folder (0 when it is missing).
int64_t FolderBytes(const std::string &folder) {
    int64_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (it->is_regular_file(error) && stat(it->path().c_str(), &info) == 0)
            total += info.st_blocks * 512; // what is written of a preallocated file
    }
    return total;
}

class LeftoverDownloadsTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        install_ = dir_ / "install/";
        log_ = dir_ / "patchctl.out";
        nginx_ = std::make_unique<nettest::NginxServer>("location /slow/ { limit_rate 40k; }\n");
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
        releases_ = MakeReleases();
    }

    // Publishes releases as the site "<name>/" (tools/publish), installing
    // release 1 into the installation when install is set.
    void Publish(const std::string &name, const std::vector<Tree> &releases, bool install) {
        std::string command = std::string(PORTICO_SOURCE_DIR) + "/tools/publish --type " +
                              GetParam() + " " + nginx_->url("/" + name + "/") + " " +
                              nginx_->root() + "/" + name;
        if (install)
            command += " --install " + install_;
        for (size_t v = 0; v < releases.size(); v++) {
            std::string top = dir_ / (name + "-trees/v" + std::to_string(v + 1));
            for (const auto &[file, content] : releases[v]) {
                fs::create_directories(fs::path(top + "/" + file).parent_path());
                testsupport::WriteFile(top + "/" + file, content);
            }
            command += " " + top;
        }
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(command + " 2>&1", &output)) << output;
    }

    // patchctl on the site; environment (NAME=VALUE words) is set for it alone.
    pid_t Start(const std::string &site, const std::vector<std::string> &options = {},
                const std::vector<std::string> &environment = {}) {
        fs::remove(log_);
        std::vector<std::string> command = {"/usr/bin/env"};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {PORTICO_PATCHCTL_PATH, "--registry",
                                       "Software\\Vexil\\LeftoverDownloadsTest"});
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(),
                       {"--package", "game", nginx_->url("/" + site + "/"), install_});
        return testsupport::SpawnLogged(command, log_);
    }
    // Runs patchctl on the site until it exits; its exit status.
    int Update(const std::string &site, const std::vector<std::string> &options = {}) {
        pid_t pid = Start(site, options);
        return pid > 0 ? testsupport::FinishChild(pid, 180) : -3;
    }
    // Starts patchctl on the site and kills it once the folder below the
    // installation holds bytes of a download.
    void KillInsideDownload(const std::string &site, const std::string &folder,
                            const std::vector<std::string> &options = {}) {
        pid_t pid = Start(site, options);
        ASSERT_GT(pid, 0);
        bool inside =
            testsupport::WaitUntil([&] { return FolderBytes(install_ + folder) >= 100000; }, 120);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ASSERT_TRUE(inside) << Output();
    }
    std::string Output() const { return testsupport::ReadFile(log_); }

    // The installation holds the site's release as its digest list says, and
    // no download folder of the engine: none of the folders named.
    void ExpectRelease(const std::string &site, int release,
                       const std::vector<std::string> &folders) {
        std::string v = std::to_string(release);
        EXPECT_EQ(release, ReadInstalledVersion(install_ + "game.version")) << Output();
        std::string output;
        EXPECT_EQ(0, testsupport::RunCommand("cd '" + install_ + "' && sha1sum --quiet -c '" +
                                                 nginx_->root() + "/" + site + "/game_" + v +
                                                 ".sha1' 2>&1",
                                             &output))
            << output;
        for (const std::string &folder : folders)
            EXPECT_FALSE(fs::exists(install_ + folder))
                << folder << "\n"
                << Output() << testsupport::ReadFile(install_ + "game.version");
    }
    void ExpectRelease2(const std::string &site) {
        ExpectRelease(site, 2, {"game_1", "game_1_1", "game_2_1"});
    }

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    std::unique_ptr<nettest::NginxServer> nginx_;
    std::string install_, log_;
    std::vector<Tree> releases_;
};

PORTICO_SUITE_LABELS(LeftoverDownloadsTest, "threaded;slow");

// The player holds release 2 of a site; another publication of it (release 1
// changed) lays the installation anew from release 1, and the run is killed
// inside that download. With the site back at the player's publication there
// is nothing to update, and release 1's download goes.
TEST_P(LeftoverDownloadsTest, ALayAnewKilledInItsDownloadLeavesNothingOnceTheSiteIsBack) {
    Publish("own", releases_, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, Update("own")) << Output();
    std::vector<Tree> other = releases_;
    other[0]["game.dat"].replace(0, 8, "another1");
    Publish("slow/other", other, false);
    ASSERT_FALSE(HasFatalFailure());
    KillInsideDownload("slow/other", "game_1");
    ASSERT_TRUE(fs::exists(install_ + "game_1")) << Output();
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(0, Update("own")) << Output();
        EXPECT_EQ(std::string::npos, Output().find("VERSIONCHECK")) << Output();
        ExpectRelease2("own");
    }
}

// Only a plain tree's download folder was ever marked.
class EarlierDownloadTest : public LeftoverDownloadsTest {
  protected:
    // Lays out in the installation what a patchctl from before download
    // folders were marked left when it was killed inside its download of
    // release 2 of the site: the fixture tools/earlier-download made with the
    // patchctl of commit 64714711 (the version file it left, its site address
    // and the publication's stamp given back, and the files of its download
    // folder "game_2/" at their sizes, with as many bytes written as it had
    // written, which stand for its bytes), over whatever "game_2/" holds.
    void LayEarlierDownload(const std::string &site) {
        std::string fixture =
            std::string(PORTICO_SOURCE_DIR) + "/tests/data/patcher/earlier_download/";
        std::string version = testsupport::ReadFile(fixture + "game.version");
        std::string package = testsupport::ReadFile(nginx_->root() + "/" + site + "/game.package");
        size_t stamp = package.find("<DeployStamp>");
        ASSERT_NE(std::string::npos, stamp) << package;
        stamp += std::string("<DeployStamp>").size();
        const std::vector<std::pair<std::string, std::string>> values = {
            {"@SITE@", nginx_->url("/" + site + "/")},
            {"@STAMP@", package.substr(stamp, package.find('<', stamp) - stamp)},
            {"@INSTALL@", install_}};
        for (const auto &[key, value] : values)
            for (size_t at = version.find(key); at != std::string::npos; at = version.find(key))
                version.replace(at, key.size(), value);
        testsupport::WriteFile(install_ + "game.version", version);
        std::istringstream listing(testsupport::ReadFile(fixture + "listing"));
        std::string name;
        int64_t size = 0, written = 0;
        int files = 0;
        while (listing >> name >> size >> written) {
            std::string path = install_ + "game_2/" + name;
            fs::create_directories(fs::path(path).parent_path());
            testsupport::WriteFile(path, std::string((size_t)std::min(size, written), 'd'));
            fs::resize_file(path, (uintmax_t)size);
            files++;
        }
        ASSERT_LT(0, files);
    }
};

// A download of release 2 that a version from before download folders were
// marked left (LayEarlierDownload), in "game_2/" whatever was there, is
// taken up: the download starts again in a folder of the engine; "game_2/",
// holding only files of that download, goes. Where the game ships a "game_2/"
// of its own, that folder stays with the game's file, and the game's files
// that download wrote over are the release's again (the installation is laid
// anew).
TEST_P(EarlierDownloadTest, AnEarlierVersionsDownloadGoesAndTheGamesFolderStays) {
    for (bool gameFolder : {false, true}) {
        SCOPED_TRACE(gameFolder ? "the game ships game_2/" : "a plain game");
        fs::remove_all(install_);
        std::vector<Tree> releases = releases_;
        std::string site = gameFolder ? "folder" : "plain";
        releases[1]["big2.dat"] = std::string(500000, 'b');
        // The game's own files at places of release 2's download, which the
        // earlier version's download writes over.
        const std::vector<std::string> overwritten = {"game_2/game.dat", "game_2/big2.dat"};
        if (gameFolder)
            for (Tree &tree : releases) {
                tree["game_2/episode.dat"] = "the game's own episode\n";
                for (const std::string &name : overwritten)
                    tree[name] = "the game's own " + name + "\n";
            }
        Publish(site, releases, true);
        ASSERT_FALSE(HasFatalFailure());
        LayEarlierDownload(site);
        ASSERT_FALSE(HasFatalFailure());
        for (const std::string &name : gameFolder ? overwritten : std::vector<std::string>{})
            ASSERT_NE(releases[1][name], testsupport::ReadFile(install_ + name)) << name;
        ASSERT_EQ(0, Update(site)) << Output();
        EXPECT_NE(std::string::npos, Output().find("starts again in [" + install_ + "game_2_1/]"))
            << Output();
        ExpectRelease2(site);
        if (gameFolder) {
            EXPECT_EQ("the game's own episode\n",
                      testsupport::ReadFile(install_ + "game_2/episode.dat"));
        } else {
            EXPECT_FALSE(fs::exists(install_ + "game_2")) << Output();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, EarlierDownloadTest, ::testing::Values("Incremental"));

// Folders the previous version made and marked, left behind (a run killed
// between its download folder and its first record, a task given up): with
// nothing to update they go. A game's "game_3/" holding a file of that name
// with other text is the game's and stays.
TEST_P(LeftoverDownloadsTest, FoldersThePreviousVersionMarkedGoWhenNoTaskTakesThemUp) {
    Publish("own", releases_, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, Update("own")) << Output();
    for (const char *folder : {"game_2", "game_3"}) {
        fs::create_directories(install_ + folder + "/data/levels");
        testsupport::WriteFile(install_ + folder + "/remove.manifest", "old.txt\n");
    }
    testsupport::WriteFile(install_ + "game_2/.portico-download",
                           "The download of release 2 of game: removed once installed\n");
    testsupport::WriteFile(install_ + "game_3/.portico-download", "the game's own file\n");
    testsupport::WriteFile(install_ + "game_3/notes.txt", "the player's notes\n");
    ASSERT_EQ(0, Update("own")) << Output();
    ExpectRelease2("own");
    EXPECT_FALSE(fs::exists(install_ + "game_2")) << Output();
    EXPECT_EQ("the game's own file\n",
              testsupport::ReadFile(install_ + "game_3/.portico-download"));
    EXPECT_EQ("the player's notes\n", testsupport::ReadFile(install_ + "game_3/notes.txt"));
}

// Release 3 writes into a folder the player replaced with a symbolic link: the
// copy's check refuses it before anything is moved, and the task gives itself
// up, keeping a plain tree's download for the next try (a patch store goes at
// once). A run that stays at release 2 (the player pins it) removes that
// download; a next try that meets the link again takes its folder up; once the
// link is gone release 3 is installed. No download folder is left, and the
// link and what it leads to stay as they are until then.
TEST_P(LeftoverDownloadsTest, ADownloadGivenUpBeforeItsCopyIsTakenUpOrRemoved) {
    Publish("own", releases_, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(0, Update("own")) << Output();
    std::vector<Tree> releases = releases_;
    Tree v3 = releases[1];
    v3["levels/more.txt"] = "added in release 3\n";
    releases.push_back(v3);
    Publish("own", releases, false);
    ASSERT_FALSE(HasFatalFailure());
    std::string elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(install_ + "levels", elsewhere + "/levels");
    fs::create_directory_symlink(elsewhere + "/levels", install_ + "levels");
    const bool plain = std::string(GetParam()) == "Incremental";
    for (const char *next : {"pinned at release 2", "refused again"}) {
        SCOPED_TRACE(next);
        ASSERT_EQ(1, Update("own")) << Output();
        EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version"));
        EXPECT_EQ(plain, fs::exists(install_ + "game_3/levels/more.txt")) << Output();
        EXPECT_FALSE(fs::exists(install_ + "game_3_1")) << Output();
        EXPECT_FALSE(fs::exists(elsewhere + "/levels/more.txt"));
    }
    ASSERT_EQ(0, Update("own", {"--target", "2"})) << Output();
    ExpectRelease("own", 2, {"game_3", "game_3_1"});
    EXPECT_TRUE(fs::is_symlink(install_ + "levels"));
    ASSERT_EQ(1, Update("own")) << Output();
    fs::remove(install_ + "levels");
    fs::rename(elsewhere + "/levels", install_ + "levels");
    ASSERT_EQ(0, Update("own")) << Output();
    ExpectRelease("own", 3, {"game_3", "game_3_1"});
}

// A run killed between making its download folder and recording its task
// (a kill the random-kill test met at release 3) left "game_2/" empty: the
// next update downloads into it, and nothing is left once it is installed.
TEST_P(LeftoverDownloadsTest, AnEmptyFolderARunLeftBeforeItsFirstRecordIsTakenUp) {
    Publish("own", releases_, true);
    ASSERT_FALSE(HasFatalFailure());
    fs::create_directories(install_ + "game_2");
    ASSERT_EQ(0, Update("own")) << Output();
    ExpectRelease2("own");
    EXPECT_FALSE(fs::exists(install_ + "game_2")) << Output();
}

// Runs killed at each change of the last release's copy, delete manifest and
// record, one change at a time.
class KillAtEachChangeTest : public LeftoverDownloadsTest {
  protected:
    // The installation and the home's private folders as they are now, kept
    // under a name and laid again by Restore.
    void Keep(const std::string &name = "kept") {
        fs::remove_all(dir_ / name);
        fs::create_directories(dir_ / name);
        for (const char *folder : {"install", ".config", ".cache", ".local"})
            if (fs::exists(dir_ / folder))
                fs::copy(dir_ / folder, dir_ / (name + "/" + folder),
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void Restore(const std::string &name = "kept") {
        for (const char *folder : {"install", ".config", ".cache", ".local"}) {
            fs::remove_all(dir_ / folder);
            if (fs::exists(dir_ / (name + "/" + folder)))
                fs::copy(dir_ / (name + "/" + folder), dir_ / folder,
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
    }
    // An installation of release 1 updated to release 2, then the site's
    // release 3 published (a file changed, one added in new folders,
    // levels/new.txt removed); the installation is kept as "kept".
    void PublishRelease3() {
        std::vector<Tree> releases = releases_;
        Publish("own", releases, true);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(0, Update("own")) << Output();
        Tree v3 = releases[1];
        v3["game.dat"].replace(200, 8, "release3");
        v3["extra/deep/x y.dat"] = "added in release 3\n";
        v3.erase("levels/new.txt");
        releases.push_back(v3);
        Publish("own", releases, false);
        ASSERT_FALSE(HasFatalFailure());
        Keep();
    }
    // The changes of a run from the state kept as name that is not killed,
    // one line each ("N call path [other]"); the run must end with status 0.
    std::vector<std::string> ListChanges(const std::string &name,
                                         const std::vector<std::string> &options) {
        std::string changes = dir_ / "changes.txt";
        Restore(name);
        fs::remove(changes);
        EXPECT_EQ(0, UpdateKilledAt("own", options, 0, changes)) << Output();
        std::vector<std::string> lines;
        std::istringstream listed(testsupport::ReadFile(changes));
        for (std::string line; std::getline(listed, line);)
            lines.push_back(line);
        return lines;
    }
    // The number of the first logged change that is call on path (exactly),
    // or 0 with a failure naming the list.
    static long ChangeOf(const std::vector<std::string> &lines, const std::string &call,
                         const std::string &path) {
        for (size_t i = 0; i < lines.size(); i++) {
            std::istringstream words(lines[i]);
            std::string number, made;
            words >> number >> made;
            std::string rest;
            std::getline(words, rest);
            if (made == call && rest == " " + path)
                return (long)i + 1;
        }
        ADD_FAILURE() << "no " << call << " " << path << " among the changes:\n"
                      << ::testing::PrintToString(lines);
        return 0;
    }
    // patchctl on the site with the change counter preloaded: killed before
    // change n (none for 0), each change logged to changes.
    int UpdateKilledAt(const std::string &site, const std::vector<std::string> &options, long n,
                       const std::string &changes) {
        pid_t pid = Start(
            site, options,
            {"LD_PRELOAD=" + std::string(PORTICO_KILLAT_PATH), "PORTICO_KILLAT_UNDER=" + install_,
             "PORTICO_KILLAT_COUNT=" + std::to_string(n), "PORTICO_KILLAT_LOG=" + changes});
        return pid > 0 ? testsupport::FinishChild(pid, 180) : -3;
    }
};

PORTICO_SUITE_LABELS(KillAtEachChangeTest, "threaded;slow");

// An installation of release 2 updates to release 3 (a file changed, one
// added in new folders, one removed); the run is killed just before a change
// of the installation's names (a rename, link, unlink, folder made or
// removed, file created: the download folder made, the records, the download,
// the copy's moves, the delete manifest, the download's removal), one change
// per run, each in turn (a sample of kMaxKills, its seed printed, when there
// are more). The next run ends with release 3 byte-exact and no download
// folder left. PORTICO_SEED repeats a sample.
TEST_P(KillAtEachChangeTest, TheNextRunEndsCleanWhereverTheLastReleasesCopyWasKilled) {
    const size_t kMaxKills = 12;
    PublishRelease3();
    ASSERT_FALSE(HasFatalFailure());
    const char *given = getenv("PORTICO_SEED");
    unsigned seed = given != nullptr ? (unsigned)std::stoul(given) : std::random_device{}();
    std::string changes = dir_ / "changes.txt";
    // Both download clients, which write the download differently: through the
    // engine every change of the run, through the stand-in those from the copy
    // on.
    for (const char *client : {"engine", "web"}) {
        SCOPED_TRACE(std::string("client ") + client);
        std::vector<std::string> options = {"--client", client};
        // A run that is not killed lists the changes.
        std::vector<std::string> lines = ListChanges("kept", options);
        ASSERT_FALSE(HasFailure());
        ExpectRelease("own", 3, {"game_3", "game_3_1"});
        std::string moved = " " + install_ + "game_3/";
        size_t first = 0;
        while (std::string(client) == "web" && first < lines.size() &&
               (lines[first].find(" rename") == std::string::npos ||
                lines[first].find(moved) == std::string::npos))
            first++;
        ASSERT_LT(first, lines.size()) << testsupport::ReadFile(changes);
        std::vector<long> kills;
        for (size_t i = first; i < lines.size(); i++) {
            kills.push_back((long)i + 1);
            std::cout << lines[i] << std::endl;
        }
        size_t candidates = kills.size();
        if (kills.size() > kMaxKills) {
            std::mt19937 random(seed);
            std::shuffle(kills.begin(), kills.end(), random);
            kills.resize(kMaxKills);
            std::sort(kills.begin(), kills.end());
        }
        std::cout << client << ": killed at " << kills.size() << " of " << candidates
                  << " changes (the run made " << lines.size() << "), seed " << seed << std::endl;
        for (long n : kills) {
            SCOPED_TRACE("killed before change " + lines[n - 1] + " (seed " + std::to_string(seed) +
                         ")");
            Restore();
            fs::remove(changes);
            ASSERT_EQ(-1, UpdateKilledAt("own", options, n, changes)) << Output();
            ASSERT_EQ(0, Update("own", options)) << Output();
            ExpectRelease("own", 3, {"game_3", "game_3_1"});
            if (HasFailure())
                return;
        }
    }
}

// Two kills of the random-kill test, change by change: a run killed right
// after it made release 3's download folder, before anything recorded it
// (the folder empty and no task stored), then the next run killed at the
// delete manifest's removal of levels/new.txt. The folder is taken up, and the
// run after ends with release 3 byte-exact and no download folder left, for
// both download clients.
TEST_P(KillAtEachChangeTest, AFolderMadeButNotRecordedThenAKillInTheManifestEndClean) {
    PublishRelease3();
    ASSERT_FALSE(HasFatalFailure());
    std::string changes = dir_ / "changes.txt";
    for (const char *client : {"engine", "web"}) {
        SCOPED_TRACE(std::string("client ") + client);
        std::vector<std::string> options = {"--client", client};
        long made = ChangeOf(ListChanges("kept", options), "mkdir", install_ + "game_3");
        ASSERT_LT(0, made);
        Restore();
        ASSERT_EQ(-1, UpdateKilledAt("own", options, made + 1, changes)) << Output();
        ASSERT_TRUE(fs::is_empty(install_ + "game_3"));
        ASSERT_EQ(2, ReadInstalledVersion(install_ + "game.version"));
        Keep("folder made");
        // Where the restarted run removes the manifest's file.
        long removal =
            ChangeOf(ListChanges("folder made", options), "unlinkat", install_ + "levels/new.txt");
        ASSERT_LT(0, removal);
        Restore("folder made");
        ASSERT_EQ(-1, UpdateKilledAt("own", options, removal, changes)) << Output();
        ASSERT_EQ(0, Update("own", options)) << Output();
        ExpectRelease("own", 3, {"game_3", "game_3_1"});
    }
}

INSTANTIATE_TEST_SUITE_P(Types, KillAtEachChangeTest, ::testing::Values("Incremental"));

INSTANTIATE_TEST_SUITE_P(Types, LeftoverDownloadsTest,
                         ::testing::Values("Incremental", "IncrementalVcDiff"));

} // namespace
