// The headless driver as a program: a package served by nginx that is already
// installed at its newest release completes and the driver exits 0; a bad
// command line exits 2; SIGTERM during an update shuts the library down and
// exits with 128 + the signal, the installation's version file left readable;
// a folder never installed (no version file, or a FIFO in its place) gets
// every release of a site tools/publish made, the first of them too; a release
// broken on the server fails with its reason and next try instead of waiting
// at DOWNLOAD for good. The
// update itself, from a published site, is in headless_update_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/labels.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

using updatetest::PackageDocument;
using updatetest::ReadInstalledVersion;
using updatetest::WriteVersion;

class PatchctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        install_ = dir_ / "install/";
        std::filesystem::create_directories(install_);
        log_ = dir_ / "patchctl.out";
    }
    pid_t Start(const std::vector<std::string> &args) {
        std::vector<std::string> command = {PORTICO_PATCHCTL_PATH, "--registry",
                                            "Software\\Vexil\\PatchctlTest"};
        command.insert(command.end(), args.begin(), args.end());
        return testsupport::SpawnLogged(command, log_);
    }
    std::vector<std::string> Package() const {
        return {"--package", "game", nginx_.url("/"), install_};
    }
    // The exit status, or -2 after killing a driver still running after seconds.
    static int Finish(pid_t pid, int seconds = 30) {
        return testsupport::FinishChild(pid, seconds);
    }
    std::string Output() const { return testsupport::ReadFile(log_); }
    void PublishStuckRelease(const nettest::SilentPort &silent);
    bool Shows(const std::string &text) const;

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    nettest::NginxServer nginx_;
    std::string install_;
    std::string log_;
};

PORTICO_SUITE_LABELS(PatchctlTest, "threaded");
PORTICO_TEST_LABELS(PatchctlTest, AFolderNeverInstalledGetsEveryFileOfASitePublished,
                    "threaded;slow");
PORTICO_TEST_LABELS(PatchctlTest, AReleaseBrokenOnTheServerFailsWithItsReasonAndNextTry,
                    "threaded;slow");
PORTICO_TEST_LABELS(PatchctlTest, AFirstInstallOfManyFilesInOneFolderListsItOnce, "threaded;slow");

TEST_F(PatchctlTest, AnUpToDateInstallationCompletesAndExitsZero) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    testsupport::WriteFile(nginx_.root() + "/game.package",
                           PackageDocument("Incremental", {{1}, {2}}));
    WriteVersion(install_ + "game.version", 2);
    pid_t pid = Start(Package());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, Finish(pid)) << Output();
    std::string output = Output();
    EXPECT_NE(std::string::npos, output.find("PATCHER_STATE_ALLTASKSCOMPLETE")) << output;
    EXPECT_NE(std::string::npos, output.find("LOG ")) << output;
    EXPECT_NE(std::string::npos, output.find("patchctl: every update complete")) << output;
    EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version"));
}

TEST_F(PatchctlTest, BadCommandLinesExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--package", "game", "http://127.0.0.1:9/x"},
        {"--target", "soon", "--list", "l", "http://127.0.0.1:9/l"},
        {"--unknown"},
        {"--client", "udp", "--package", "game", "http://127.0.0.1:9/x", "/tmp/x/"},
        {"--package", "game", "http://127.0.0.1:9/x", "/tmp/x/", "--client"},
    };
    for (const auto &args : cases) {
        pid_t pid = Start(args);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(2, Finish(pid)) << Output();
    }
}

// Release 2 of "game" offered over release 1 installed, its download's
// settings container on a server that takes the connection and never answers:
// a task started on it waits there until it is stopped.
void PatchctlTest::PublishStuckRelease(const nettest::SilentPort &silent) {
    std::string document = PackageDocument("Incremental", {{1}, {2}});
    std::string skin = "http://127.0.0.1:9/skin";
    std::string quiet = "http://127.0.0.1:" + std::to_string(silent.port()) + "/skin";
    for (size_t at = document.find(skin); at != std::string::npos; at = document.find(skin, at))
        document.replace(at, skin.size(), quiet);
    testsupport::WriteFile(nginx_.root() + "/game.package", document);
    WriteVersion(install_ + "game.version", 1);
}

// Whether text shows in the driver's output within 20 seconds.
bool PatchctlTest::Shows(const std::string &text) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Output().find(text) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Output().find(text) != std::string::npos;
}

// A relative installation path is refused at the start, named in the reason,
// before any document is fetched (it used to fail only after the download).
TEST_F(PatchctlTest, ARelativeInstallationPathIsRefusedAtTheStart) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    testsupport::WriteFile(nginx_.root() + "/game.package",
                           PackageDocument("Incremental", {{1}, {2}}));
    pid_t pid = Start({"--package", "game", nginx_.url("/"), "relative/install/"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, Finish(pid, 60)) << Output();
    EXPECT_NE(std::string::npos,
              Output().find("refusing the installation path [relative/install/] of [game]: it "
                            "must be an absolute folder"))
        << Output();
    EXPECT_NE(std::string::npos, Output().find("patchctl: unable to add [game]")) << Output();
    EXPECT_EQ(std::string::npos, Output().find("Attempt to retrieve package")) << Output();
}

TEST_F(PatchctlTest, SigtermDuringAnUpdateShutsDownAndExits) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    // The task is still waiting when the signal comes.
    nettest::SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    PublishStuckRelease(silent);
    pid_t pid = Start(Package());
    ASSERT_GT(pid, 0);
    // The offer is taken by default and the task waits on its download.
    ASSERT_TRUE(Shows("VERSIONCHECK [game] 1 [v1] -> 2 [v2], taking 2")) << Output();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    EXPECT_EQ(128 + SIGTERM, Finish(pid)) << Output();
    EXPECT_NE(std::string::npos, Output().find("patchctl: stopped by a signal")) << Output();
    int version = ReadInstalledVersion(install_ + "game.version");
    EXPECT_TRUE(version == 1 || version == 2) << version;
}

// One updater per installation: while a driver's task works on it, a second
// driver on the same installation ends at once with status 1, naming the
// first's process; the lock of a driver killed outright is taken over by the
// next one.
TEST_F(PatchctlTest, ASecondDriverOnTheInstallationEndsAtOnceAndAStaleLockIsTakenOver) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    nettest::SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    PublishStuckRelease(silent);
    const std::string lock = install_ + "game.version.lock";
    pid_t first = Start(Package());
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Shows("-> PATCHER_STATE_PREPARE")) << Output();
    EXPECT_EQ(std::to_string(first) + "\n", testsupport::ReadFile(lock));

    log_ = dir_ / "second.out";
    pid_t second = Start(Package());
    ASSERT_GT(second, 0);
    EXPECT_EQ(1, Finish(second, 60)) << Output();
    EXPECT_NE(std::string::npos,
              Output().find("installation in use by process " + std::to_string(first)))
        << Output();
    // The task's failure names the lock, not the version file it never tried.
    EXPECT_NE(std::string::npos,
              Output().find("its installation is in use by another updater; next try"))
        << Output();
    EXPECT_EQ(std::string::npos, Output().find("its version file could not be written"))
        << Output();
    EXPECT_EQ(std::string::npos, Output().find("-> PATCHER_STATE_PREPARE")) << Output();

    // Killed outright: its lock file stays, naming a dead process.
    ASSERT_EQ(0, kill(first, SIGKILL));
    Finish(first);
    ASSERT_TRUE(testsupport::FileExists(lock));
    log_ = dir_ / "third.out";
    pid_t third = Start(Package());
    ASSERT_GT(third, 0);
    EXPECT_TRUE(Shows("-> PATCHER_STATE_PREPARE")) << Output();
    EXPECT_EQ(std::to_string(third) + "\n", testsupport::ReadFile(lock));
    EXPECT_EQ(std::string::npos, Output().find("installation in use")) << Output();
    ASSERT_EQ(0, kill(third, SIGTERM));
    EXPECT_EQ(128 + SIGTERM, Finish(third)) << Output();
    // Given back at the end: no lock file is left.
    EXPECT_FALSE(testsupport::FileExists(lock));
    EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version"));
}

// A folder that holds no installation asks for release 1 from version -1:
// the store tools/publish writes for release 1 carries that name, whether
// the release is published alone or with the next one.
TEST_F(PatchctlTest, AFolderNeverInstalledGetsEveryFileOfASitePublished) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    if (!testsupport::HaveProgram("mktorrent") || !testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "mktorrent or xdelta3 missing (tools/setup)";
    std::string tree1 = dir_ / "trees/v1", tree2 = dir_ / "trees/v2";
    std::filesystem::create_directories(tree1 + "/data");
    std::filesystem::create_directories(tree2);
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    testsupport::WriteFile(tree1 + "/data/game.bin", bytes);
    testsupport::WriteFile(tree1 + "/readme.txt", "release one\n");
    bytes.replace(1000, 9, "release 2");
    testsupport::WriteFile(tree2 + "/data/game.bin", bytes);
    testsupport::WriteFile(tree2 + "/new.txt", "only in release two\n");
    struct Case {
        const char *what;
        std::vector<std::string> trees;
        bool fifo; // a FIFO where the version file would be
    };
    const std::vector<Case> cases = {
        {"two releases, no version file", {tree1, tree2}, false},
        {"release 1 published alone", {tree1}, false},
        {"two releases, a FIFO as version file", {tree1, tree2}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_ = dir_ / ("patchctl-" + std::string(c.what) + ".out");
        std::filesystem::remove_all(install_);
        std::filesystem::remove_all(nginx_.root() + "/releases");
        std::filesystem::create_directories(install_);
        if (c.fifo) {
            ASSERT_EQ(0, mkfifo((install_ + "game.version").c_str(), 0644));
        }
        std::string command = std::string(PORTICO_SOURCE_DIR) + "/tools/publish " +
                              nginx_.url("/") + " " + nginx_.root();
        for (const std::string &tree : c.trees)
            command += " " + tree;
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(command + " 2>&1", &output)) << output;
        pid_t pid = Start({"--stall", "20", "--package", "game", nginx_.url("/"), install_});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(0, Finish(pid, 60)) << Output();
        int last = static_cast<int>(c.trees.size());
        EXPECT_EQ(last, ReadInstalledVersion(install_ + "game.version"));
        EXPECT_NE(std::string::npos, Output().find("VERSIONCHECK [game] -1 [1.0] -> 1 [v1]"))
            << Output();
        std::string list = nginx_.root() + "/game_" + std::to_string(last) + ".sha1";
        EXPECT_EQ(0,
                  testsupport::RunCommand(
                      "cd '" + install_ + "' && sha1sum --quiet -c '" + list + "' 2>&1", &output))
            << output;
    }
}

// A first install of many new files in one folder reads that folder's listing
// once, not once per file (which made such an install quadratic in the
// folder's size): counted as the getdents64 calls of the driver, which stay
// far below one per file. (The leak check cannot run under strace.)
TEST_F(PatchctlTest, AFirstInstallOfManyFilesInOneFolderListsItOnce) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    if (!testsupport::HaveProgram("mktorrent") || !testsupport::HaveProgram("strace"))
        GTEST_SKIP() << "mktorrent or strace missing (tools/setup)";
    const int files = 1000;
    std::string tree = dir_ / "trees/v1";
    std::filesystem::create_directories(tree + "/many");
    for (int i = 0; i < files; i++)
        testsupport::WriteFile(tree + "/many/file" + std::to_string(i) + ".dat",
                               "file " + std::to_string(i) + "\n");
    std::string output;
    ASSERT_EQ(0, testsupport::RunCommand(std::string(PORTICO_SOURCE_DIR) + "/tools/publish " +
                                             nginx_.url("/") + " " + nginx_.root() + " " + tree +
                                             " 2>&1",
                                         &output))
        << output;
    std::string counts = dir_ / "getdents.txt";
    pid_t pid = testsupport::SpawnLogged({"/usr/bin/strace", "-f", "-E",
                                          "ASAN_OPTIONS=detect_leaks=0", "-c", "-e",
                                          "trace=getdents64", "-o", counts, PORTICO_PATCHCTL_PATH,
                                          "--registry", "Software\\Vexil\\PatchctlTest", "--stall",
                                          "60", "--package", "game", nginx_.url("/"), install_},
                                         log_);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, Finish(pid, 600)) << Output();
    EXPECT_EQ(0, testsupport::RunCommand("cd '" + install_ + "' && sha1sum --quiet -c '" +
                                             nginx_.root() + "/game_1.sha1' 2>&1",
                                         &output))
        << output;
    // strace's summary: "% time seconds usecs/call calls [errors] syscall".
    std::string summary = testsupport::ReadFile(counts);
    size_t at = summary.find("getdents64");
    ASSERT_NE(std::string::npos, at) << summary;
    size_t start = summary.rfind('\n', at) + 1;
    std::vector<std::string> columns;
    std::string column;
    for (char c : summary.substr(start, at - start)) {
        if (c == ' ') {
            if (!column.empty())
                columns.push_back(column);
            column.clear();
        } else {
            column += c;
        }
    }
    ASSERT_GE(columns.size(), 4u) << summary;
    const int calls = std::stoi(columns[3]);
    EXPECT_LT(calls, files / 4) << summary;
}

// A folder where the version file would be: no update could ever be
// recorded there, so the task fails before anything is fetched, naming the
// call, the path and the error, and says when it is tried again. Before, the
// whole update was fetched and applied, then its record failed every second.
TEST_F(PatchctlTest, AFolderInPlaceOfTheVersionFileFailsTheTaskBeforeAnyFetch) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    testsupport::WriteFile(nginx_.root() + "/game.package",
                           PackageDocument("Incremental", {{1}, {2}}));
    std::filesystem::create_directories(install_ + "game.version/kept");
    pid_t pid = Start({"--stall", "20", "--package", "game", nginx_.url("/"), install_});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, Finish(pid, 60)) << Output();
    EXPECT_NE(std::string::npos,
              Output().find("rename() failed [" + install_ + "game.version]: Is a directory"))
        << Output();
    EXPECT_NE(std::string::npos, Output().find("its version file could not be written; next try"))
        << Output();
    EXPECT_EQ(std::string::npos, Output().find("Start download")) << Output();
    EXPECT_TRUE(std::filesystem::is_directory(install_ + "game.version/kept"));
}

// Release 2 broken on the server, its store cut short (the metafile still
// matching what was published) or its metafile missing or cut short: the
// download gives up, the task fails and says why and when it is tried again,
// and the driver ends with 1. (A corrupt store: patchctl_reasons_test.cpp.)
TEST_F(PatchctlTest, AReleaseBrokenOnTheServerFailsWithItsReasonAndNextTry) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    if (!testsupport::HaveProgram("mktorrent") || !testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "mktorrent or xdelta3 missing (tools/setup)";
    std::string tree1 = dir_ / "trees/v1", tree2 = dir_ / "trees/v2";
    std::filesystem::create_directories(tree1 + "/data");
    std::filesystem::create_directories(tree2);
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    testsupport::WriteFile(tree1 + "/game.bin", "release one\n");
    testsupport::WriteFile(tree2 + "/game.bin", bytes);
    const std::string store = nginx_.root() + "/releases/game/2/game_2_1to2.0.store";
    const std::string metafile = nginx_.root() + "/game_2.torrent";
    struct Case {
        const char *what;
        std::string path;
        int keep; // bytes kept
    };
    const std::vector<Case> cases = {
        {"store cut short", store, 1000},
        {"metafile missing", metafile, 0},
        {"metafile cut short", metafile, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_ = dir_ / ("patchctl-" + std::string(c.what) + ".out");
        std::filesystem::remove_all(install_);
        std::string output;
        ASSERT_EQ(0,
                  testsupport::RunCommand(std::string(PORTICO_SOURCE_DIR) +
                                              "/tools/publish --piece-length 15 --install " +
                                              install_ + " " + nginx_.url("/") + " " +
                                              nginx_.root() + " " + tree1 + " " + tree2 + " 2>&1",
                                          &output))
            << output;
        std::string original = testsupport::ReadFile(c.path);
        ASSERT_GT(original.size(), static_cast<size_t>(std::max(c.keep, 100)));
        if (c.keep == 0) {
            ASSERT_EQ(0, unlink(c.path.c_str()));
        } else {
            testsupport::WriteFile(c.path, original.substr(0, c.keep));
        }
        pid_t pid = Start({"--stall", "120", "--package", "game", nginx_.url("/"), install_});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(1, Finish(pid, 180)) << Output();
        EXPECT_NE(
            std::string::npos,
            Output().find(" 1 [ERROR] Unable to update [game] to release 2 [v2]: its download "
                          "failed; next try in 15 s"))
            << Output();
        EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version"));
    }
}

} // namespace
