// The start of the self-updater: a stand-in updater (a small program recording
// its arguments) is copied beside the test program, as the launcher's program
// folder, and started once, whatever the working folder; an updater that
// cannot be started is reported and held. One test, so that no two tests
// share the program folder's files at once.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/oshelper.h"
#include "core/zyl.h"
#include "patcher/launcherlib.h"
#include "patcher/patcherlog.h"
#include "patcher/updaterhold.h"
#include "platform/psapi.h"
#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

std::string Folder(const std::string &path) {
    return path.substr(0, path.rfind('/') + 1);
}

// The stand-in's lines (its pid, each argument, "end") once it has written
// them all, waited for up to 60 s (a started program on a busy machine); none
// when they did not come.
std::vector<std::string> WaitForLines(const std::string &log, int ends) {
    std::string text;
    auto whole = [&] {
        text = testsupport::FileExists(log) ? testsupport::ReadFile(log) : "";
        int count = 0;
        for (size_t at = text.find("end\n"); at != std::string::npos;
             at = text.find("end\n", at + 1))
            ++count;
        return count >= ends;
    };
    if (!testsupport::WaitUntil(whole, 60))
        return {};
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

void Stop(const std::string &path) {
    int pid = 0;
    while (Psapi_FindByPath(path.c_str(), &pid)) {
        kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Works in a folder of its own and leaves the program folder, the working
// folder and the process list as it found them, whatever fails on the way. A
// test that lays files in the program folder says so first (UseProgramFolder):
// the others leave that folder alone, since ctest may run them beside it.
class UpdaterLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment.Set("UPKEEP_STANDIN_LOG", log);
        ASSERT_NE(nullptr, getcwd(oldCwd, sizeof(oldCwd)));
        ASSERT_EQ(0, chdir(dir.path().c_str()));
        testsupport::EnsureAlertLog();
        testsupport::CaptureAlerts();
    }
    void TearDown() override {
        testsupport::StopAlertCapture();
        Stop(elsewhere);
        if (programFolderUsed)
            ClearProgramFolder();
        EXPECT_EQ(0, chdir(oldCwd));
    }
    void UseProgramFolder() {
        programFolderUsed = true;
        ClearProgramFolder();
    }
    void ClearProgramFolder() {
        Stop(copy);
        unlink(updater.c_str());
        unlink(copy.c_str());
    }

    testsupport::TempDir dir;
    patchertest::ScopedEnvironment environment;
    std::string self = testsupport::SelfPath();
    std::string updater = Folder(self) + "upkeep";
    std::string copy = Folder(self) + "upkeep_tmp";
    std::string elsewhere = dir / "upkeep_tmp";
    std::string log = dir / "arguments.log";
    char oldCwd[4096] = "/";
    bool programFolderUsed = false;
};

PORTICO_SUITE_LABELS(UpdaterLaunchTest, "threaded");

// The engine's error lines, as the page's error event would get them.
struct ReportedErrors {
    std::vector<std::pair<int, std::string>> Lines;
    static int Log(void *, int, const char *) { return 1; }
    static int Error(void *context, int code, const char *text) {
        static_cast<ReportedErrors *>(context)->Lines.emplace_back(code, text);
        return 1;
    }
};

TEST_F(UpdaterLaunchTest, StartsTheCopyOnceFromTheProgramFolder) {
    // An updater that cannot be started is reported once, as an error the
    // launcher stays open for, naming the program and the system's reason, and
    // the release under way is held as after a failed update; nothing is
    // copied or started.
    UseProgramFolder();
    std::string versionFile = dir / "launcher.version";
    updatetest::WriteVersion(versionFile, 1, [](PatcherTaskData *data) {
        data->TargetVersion = 2;
        data->DeployStamp = 5;
        Zyl_StrCopy(data->PackageName, "launcher", sizeof(data->PackageName));
    });
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *reason;
    } cases[] = {
        {"missing (one in the working folder does not count)",
         [&] { testsupport::WriteFile(dir / "upkeep", "#!/bin/sh\n"); }, "No such file"},
        {"not executable", [&] { testsupport::WriteFile(updater, "#!/bin/sh\n"); },
         "Permission denied"},
        {"a folder", [&] { mkdir(updater.c_str(), 0755); }, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(versionFile.append(".failed").c_str());
        versionFile.resize(versionFile.size() - 7);
        c.make();
        ReportedErrors errors;
        Patcher_SetLogCallbacks(&errors, ReportedErrors::Log, ReportedErrors::Error);
        EXPECT_EQ(0, LauncherLib_LaunchUpdater("c", "o", versionFile.c_str()));
        Patcher_SetLogCallbacks(nullptr, nullptr, nullptr);
        ASSERT_EQ(1u, errors.Lines.size());
        EXPECT_EQ(1, errors.Lines[0].first); // the launcher stays open
        EXPECT_NE(std::string::npos, errors.Lines[0].second.find("[" + updater + "]"))
            << errors.Lines[0].second;
        EXPECT_NE(std::string::npos, errors.Lines[0].second.find(c.reason))
            << errors.Lines[0].second;
        EXPECT_FALSE(testsupport::FileExists(copy));
        int64_t left = 0, failedAt = 0;
        EXPECT_EQ(1, UpdaterHold_IsReleaseHeld(versionFile.c_str(), 2, 5, (int64_t)time(nullptr),
                                               UPDATERHOLD_PAUSE, &left, &failedAt));
        rmdir(updater.c_str());
        unlink(updater.c_str());
    }

    // A program of the copy's name elsewhere is running: not the copy.
    ASSERT_EQ(0, testsupport::RunCommand("cp '" + std::string(PORTICO_UPKEEP_STANDIN) + "' '" +
                                         elsewhere + "' && UPKEEP_STANDIN_LOG=/dev/null '" +
                                         elsewhere + "' >/dev/null 2>&1 &"));
    int pid = 0;
    testsupport::WaitUntil([&] { return Psapi_FindByPath(elsewhere.c_str(), &pid) != 0; }, 60);
    ASSERT_NE(0, pid);

    ASSERT_EQ(0, testsupport::RunCommand("cp '" + std::string(PORTICO_UPKEEP_STANDIN) + "' '" +
                                         updater + "'"));
    EXPECT_EQ(1, LauncherLib_LaunchUpdater("c", "o", "/v/game.version"));
    std::vector<std::string> lines = WaitForLines(log, 1);
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("arg /App", lines[1]);
    EXPECT_EQ("arg " + self, lines[2]);
    EXPECT_EQ("arg /VersionFile", lines[3]);
    EXPECT_EQ("arg /v/game.version", lines[4]);
    struct stat info;
    ASSERT_EQ(0, stat(copy.c_str(), &info));
    EXPECT_NE(0u, info.st_mode & S_IXUSR);
    EXPECT_TRUE(testsupport::AlertSeen("[" + copy + "] successfully launched"));

    // Called again while the copy runs: nothing is copied or started.
    EXPECT_EQ(1, LauncherLib_LaunchUpdater("c", "o", "/v/other.version"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lines.size(), WaitForLines(log, 1).size());
    EXPECT_EQ(1, testsupport::Count(testsupport::CapturedAlerts(),
                                    "[" + copy + "] successfully launched"));
}

// At a start, the copy a finished self-update left (its launcher ended before
// it removed it) goes; a self-update not finished (or not known to be) and a
// copy that runs keep it.
TEST_F(UpdaterLaunchTest, TheNextStartRemovesOnlyWhatAFinishedSelfUpdateLeft) {
    const std::string folder = dir.path() + "/";
    const std::string version = dir / "launcher.version";
    struct Case {
        const char *name;
        int document; // 0: none, 1: release recorded, 2: an update in progress
        bool running;
        bool removed;
    } cases[] = {
        {"finished", 1, false, true},
        {"finished, the copy runs", 1, true, false},
        {"in progress", 2, false, false},
        {"no version document", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(version.c_str());
        if (c.document == 1)
            updatetest::WriteVersion(version, 2);
        if (c.document == 2)
            updatetest::WriteVersion(version, 1, [](PatcherTaskData *data) {
                data->PatcherState = PATCHER_STATE_PROCESS;
            });
        ASSERT_EQ(0, testsupport::RunCommand("cp '" + std::string(PORTICO_UPKEEP_STANDIN) + "' '" +
                                             elsewhere + "'"));
        int pid = 0;
        if (c.running) {
            ASSERT_EQ(0, testsupport::RunCommand("UPKEEP_STANDIN_LOG=/dev/null '" + elsewhere +
                                                 "' >/dev/null 2>&1 &"));
            testsupport::WaitUntil([&] { return Psapi_FindByPath(elsewhere.c_str(), &pid) != 0; },
                                   60);
            ASSERT_NE(0, pid);
        }
        int removed = -1;
        EXPECT_EQ(1,
                  LauncherLib_RemoveFinishedUpdaterCopy(folder.c_str(), version.c_str(), &removed));
        EXPECT_EQ(c.removed ? 1 : 0, removed);
        EXPECT_EQ(!c.removed, testsupport::FileExists(elsewhere));
        Stop(elsewhere);
        unlink(elsewhere.c_str());
    }
    // Nothing left: nothing to do.
    int removed = -1;
    EXPECT_EQ(1, LauncherLib_RemoveFinishedUpdaterCopy(folder.c_str(), version.c_str(), &removed));
    EXPECT_EQ(0, removed);
}

} // namespace
