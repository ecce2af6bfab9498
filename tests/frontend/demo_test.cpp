// `tools/demo` end to end, with the programs of this build: the bundled example
// published and served by nginx and an installation of release 1 updated until
// every installed file passes `sha1sum -c`; without a window by `patchctl`, and
// with `--window` by `portico` on the virtual display, from a launcher folder
// written beside the installation, through its window's engine. Also as a
// normal user whose PATH lacks /usr/sbin: the demo finds nginx, ends at once
// when its server does not start, and waits for every process of its window.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/stat.h>

#include "tests/frontend/xsession.h"
#include "tests/support/labels.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

namespace {

std::string BuildFolder() {
    std::string build = PORTICO_PROGRAM;
    return build.substr(0, build.rfind('/'));
}

// Runs tools/demo with options; its exit status, output in *output.
int Demo(const std::string &options, std::string *output) {
    std::string build = BuildFolder();
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    return xtest::X(std::string(PORTICO_SOURCE_DIR) + "/tools/demo " + options + " --build '" +
                        build + "' 2>&1",
                    output);
}

void ExpectReleaseTwoChecked(const std::string &output) {
    EXPECT_NE(std::string::npos,
              output.find("== installed: <Version>2</Version> <InProgress>FALSE</InProgress>"))
        << output;
    for (const char *file : {"README.txt: OK", "bin/start.sh: OK", "game.dat: OK",
                             "levels/level 1.txt: OK", "levels/level 3.txt: OK", "scores.dat: OK"})
        EXPECT_NE(std::string::npos, output.find(file)) << file << "\n" << output;
    EXPECT_EQ(std::string::npos, output.find("FAILED")) << output;
}

PORTICO_SUITE_LABELS(DemoTest, "window;slow");

TEST(DemoTest, PatchctlUpdatesTheBundledExampleUntilEveryFileChecks) {
    std::string output;
    EXPECT_EQ(0, Demo("", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("patchctl: every update complete")) << output;
    ExpectReleaseTwoChecked(output);
}

TEST(DemoTest, PorticoWindowUpdatesTheBundledExampleUntilEveryFileChecks) {
    ASSERT_TRUE(xtest::StartDisplay(false));
    std::string output;
    EXPECT_EQ(0, Demo("--window --until-updated", &output)) << output;
    ExpectReleaseTwoChecked(output);
}

// Runs tools/demo with options and the programs of build as a normal user
// (nobody) with a fresh home and temporary folder below folder and the given
// PATH; its exit status (124 when it hung for 300 s), output in *output.
int DemoAsUser(const std::string &options, const std::string &build, const std::string &folder,
               const std::string &path, std::string *output) {
    for (const char *sub : {"home", "tmp"})
        std::filesystem::create_directories(folder + "/" + sub);
    for (const char *sub : {"", "/home", "/tmp"})
        chmod((folder + sub).c_str(), 0777);
    return testsupport::RunCommand(
        "timeout -k 5 300 setpriv --reuid=65534 --regid=65534 --clear-groups env HOME='" + folder +
            "/home' TMPDIR='" + folder + "/tmp' PATH='" + path +
            "' DISPLAY=:0 ASAN_OPTIONS=detect_leaks=0 " + PORTICO_SOURCE_DIR + "/tools/demo " +
            options + " --build '" + build + "' 2>&1",
        output);
}

constexpr const char *kUserPath = "/usr/local/bin:/usr/bin:/bin";

class DemoAsUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
            PORTICO_SKIP_FOR_MACHINE("needs root and setpriv to run the demo as another user");
    }
    testsupport::TempDir dir_;
};

PORTICO_SUITE_LABELS(DemoAsUserTest, "slow");

TEST_F(DemoAsUserTest, FindsNginxOutsideANormalUsersPath) {
    std::string output;
    EXPECT_EQ(0, DemoAsUser("", BuildFolder(), dir_.path(), kUserPath, &output)) << output;
    EXPECT_NE(std::string::npos, output.find("patchctl: every update complete")) << output;
    ExpectReleaseTwoChecked(output);
}

TEST_F(DemoAsUserTest, AServerThatDoesNotStartEndsTheDemoNamingIt) {
    std::string bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    testsupport::WriteFile(bin + "/nginx",
                           "#!/bin/sh\necho 'nginx: [emerg] refused' >&2\nexit 1\n");
    chmod((bin + "/nginx").c_str(), 0755);
    chmod(bin.c_str(), 0755);
    std::string output;
    EXPECT_EQ(1, DemoAsUser("", BuildFolder(), dir_.path(), bin + ":" + kUserPath, &output))
        << output;
    EXPECT_NE(std::string::npos,
              output.find("tools/demo: the site's server " + bin + "/nginx ended at start"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("== installation")) << output;
}

// A window stand-in: it leaves a process of its own that ignores SIGTERM and
// keeps writing into the demo's folder, makes a folder there that its user
// cannot empty, updates the game as the window's engine would and stays until
// it is stopped. The demo must end that process before it ends, report the
// folder it could not remove, and still end with the update's result.
TEST_F(DemoAsUserTest, WindowProcessesEndBeforeTheDemoAndCleanUpLeavesTheResult) {
    std::string build = dir_ / "build";
    std::filesystem::create_directories(build + "/webext");
    testsupport::WriteFile(build + "/launcher.lang-en.xml", "");
    std::string writerPid = dir_ / "writer.pid";
    testsupport::WriteFile(
        build + "/portico",
        "#!/bin/sh\n"
        "mkdir -p \"$HOME/.cache/kept\" && touch \"$HOME/.cache/kept/file\" && "
        "chmod 555 \"$HOME/.cache/kept\"\n"
        "setsid sh -c 'trap \"\" TERM; echo $$ > " +
            writerPid +
            "; while :; do date > \"$HOME/.cache/busy\"; sleep 0.02; done' "
            "</dev/null >/dev/null 2>&1 &\n"
            "site=$(sed -n 's|.*<Target>\\(.*\\)games.list</Target>.*|\\1|p' "
            "launcher.config.xml)\n'" +
            BuildFolder() +
            "/patchctl' --registry 'Software\\Vexil\\demo' --package game \"$site\" "
            "\"$PWD/game/\" >/dev/null 2>&1\n"
            "exec sleep 600\n");
    for (const std::string &file : {build, build + "/portico"})
        chmod(file.c_str(), 0755);
    std::string output;
    // nginx on PATH: this case is about the window's processes alone.
    EXPECT_EQ(0, DemoAsUser("--window --until-updated", build, dir_.path(),
                            std::string(kUserPath) + ":/usr/sbin", &output))
        << output;
    ExpectReleaseTwoChecked(output);
    EXPECT_NE(std::string::npos, output.find("tools/demo: could not remove the demo's folder"))
        << output;
    std::string pid = testsupport::ReadFile(writerPid);
    ASSERT_FALSE(pid.empty()) << output;
    int writer = std::stoi(pid);
    bool gone = kill(writer, 0) != 0 && errno == ESRCH;
    EXPECT_TRUE(gone) << "the window's process " << writer << " outlived the demo";
    if (!gone)
        kill(writer, SIGKILL);
}

} // namespace
