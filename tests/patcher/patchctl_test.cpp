// The headless driver as a program: a package served by nginx that is already
// installed at its newest release completes and the driver exits 0; a bad
// command line exits 2; SIGTERM during an update shuts the library down and
// exits with 128 + the signal, the installation's version file left readable.
// The update itself, from a published site, is in headless_update_test.cpp.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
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

} // namespace
