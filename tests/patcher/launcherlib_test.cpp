// The library facade: start-up and shutdown in a process of their own (the
// facade starts the core runtime itself), the fatal checks of its state, the
// functions that need no start-up, and a failing Patcher creation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/alert.h"
#include "core/oshelper.h"
#include "core/zyl.h"
#include "patcher/launcherlib.h"
#include "patcher/scriptedclient.h"
#include "tests/patcher/patcher_fixture.h"
#include "tests/support/support.h"

namespace {

using patchertest::ScopedEnvironment;

// Filled by RecordLog, which runs when LauncherLib_ProcessEvents delivers the queued lines, so a
// check on this list needs a ProcessEvents call before it. A child that uses it is a process of
// its own and starts with it empty.
std::vector<std::string> gLogs;
int RecordLog(void *, const char *, const char *text) {
    gLogs.emplace_back(text);
    return 1;
}

// Prepares a process whose test main already started the core runtime for
// the facade, which starts it again.
void PrepareChild(const std::string &logFolder) {
    Zyl_CloseLog();
    // The client has to be chosen before LauncherLib_Initialize, which already starts it and
    // creates a Patcher on it. The scripted one counts those calls, and the children compare the
    // counts.
    PatcherClient_SetOperations(&ScriptedClient_Operations);
    Patcher_SetLogFolder(logFolder.c_str());
}

// Each failed check ends the child with its own status.
PORTICO_TEST_CHILD(launcherlib_life) {
    PrepareChild(args.at(0));
    // A shutdown with nothing started has to succeed and leave the facade fit for the start-up
    // that follows.
    if (LauncherLib_Shutdown() != 1)
        return 10;
    if (LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "") != 1)
        return 11;
    ScriptedClientCounts counts;
    ScriptedClient_GetCounts(&counts);
    if (counts.Startups != 1 || counts.Creates != 1 || LauncherLib_IsInitialized() != 1)
        return 12;
    // Setting a callback is fatal before Initialize, so it can be set no earlier than here. The
    // start-up line was logged before that and still has to arrive first, which shows that lines
    // wait in a queue until ProcessEvents.
    LauncherLib_SetLogCallback(RecordLog);
    if (LauncherLib_ProcessEvents() != 1)
        return 13;
    // The test for an empty list comes first because gLogs[0] may not be read when nothing was
    // delivered.
    if (gLogs.empty() || gLogs[0] != "[INFO] Vexil LauncherLib [2.0.8.5] initializing...")
        return 14;
    if (LauncherLib_Shutdown() != 1)
        return 15;
    ScriptedClient_GetCounts(&counts);
    if (counts.Shutdowns != 1 || counts.Destroys != 1 || LauncherLib_IsInitialized() != 0)
        return 16;
    // A repeated shutdown is no error: it returns 1 like the one that did the work.
    if (LauncherLib_Shutdown() != 1)
        return 17;
    // With the Patcher gone a log call gives 0 instead of ending the process, unlike
    // LauncherLib_Log, which is fatal without a start-up.
    if (Patcher_Log(PATCHER_LOG_INFO, "after") != 0)
        return 18;
    // An ended thread drops its own hold on its record just after its joiner
    // returns: the totals reach zero a moment later.
    int64_t blocks = -1, bytes = -1;
    testsupport::WaitUntil(
        [&] {
            Zyl_MemoryGetUsage(&blocks, &bytes);
            return blocks == 0 && bytes == 0;
        },
        60);
    // The result of the wait is not used; the last totals read decide. Both start at -1, so a
    // usage call that left them alone could not pass for zero.
    if (blocks != 0 || bytes != 0)
        return 19;
    return 0;
}

PORTICO_TEST_CHILD(launcherlib_create_fails) {
    PrepareChild(args.at(0));
    // One creation is to fail. The second Initialize below succeeds without any reset, so the
    // failure is used up by the first.
    ScriptedClient_FailCreates(1);
    if (LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "") != 0)
        return 21;
    ScriptedClientCounts counts;
    ScriptedClient_GetCounts(&counts);
    // The client was started before the creation failed, so Initialize has to take that start back
    // itself: one start-up, one shutdown, and the facade not initialized.
    if (LauncherLib_IsInitialized() != 0 || counts.Startups != 1 || counts.Shutdowns != 1)
        return 22;
    if (Patcher_Log(PATCHER_LOG_INFO, "nothing receives this") != 0)
        return 23;
    // Everything was stopped: a second start-up finds nothing left running.
    if (LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "") != 1)
        return 24;
    if (LauncherLib_Shutdown() != 1)
        return 25;
    ScriptedClient_GetCounts(&counts);
    // Over both rounds the client was started and stopped twice, but Creates stays at 1 because
    // the failed creation is not counted.
    if (counts.Startups != 2 || counts.Shutdowns != 2 || counts.Creates != 1)
        return 26;
    return 0;
}

std::vector<std::string> gErrors;
// Joins code and text into one string, so code 9 with "[ERROR] broken command" is kept as "9
// [ERROR] broken command" and one comparison covers both.
int RecordError(void *, int32_t code, const char *, const char *text) {
    gErrors.push_back(std::to_string(code) + " " + text);
    return 1;
}
std::vector<std::string> gDownloads;
// The user pointer is read as text, so LauncherLib_SetUserData must have been given a string
// before the first status is delivered.
int RecordDownload(const char *name, void *user, PatcherDownloadStatus status) {
    gDownloads.push_back(std::string(name) + " " + std::to_string(status.State) + " " +
                         static_cast<const char *>(user));
    return 1;
}

// Every forwarded call reaches its Patcher function with its arguments in place.
PORTICO_TEST_CHILD(launcherlib_forwarding) {
    PrepareChild(args.at(0));
    if (LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "") != 1)
        return 30;
    // Static, so the text outlives this function's frame for as long as the facade may hand the
    // pointer to a callback.
    static char user[] = "model";
    LauncherLib_SetUserData(user);
    LauncherLib_SetLogCallback(RecordLog);
    LauncherLib_SetErrorCallback(RecordError);
    LauncherLib_SetDownloadStatusCallback(RecordDownload);
    PackageOptions options;
    LauncherLib_InitPackageOptions(&options);
    options.Web = 0;
    PackageOptions back = {};
    int32_t active = -1;
    PatcherOptions patcherOptions;
    LauncherLib_InitPatcherOptions(&patcherOptions);
    // The entries of a braced list are evaluated from left to right, so these calls run in the
    // order written and later ones rely on earlier ones: the second add of "game" must give 0
    // while the first stands, and the getters follow the calls that add their names.
    int checks[] = {
        LauncherLib_AddPackage("game", "http://h/", "/g/", &options) == 1,
        LauncherLib_AddPackage("game", "http://h/", "/g/", nullptr) == 0,
        LauncherLib_GetPackageOptions("game", &back) == 1 && back.Web == 0,
        LauncherLib_SetPackageOptions("game", &options) == 1,
        LauncherLib_SetPackageActive("game", 0) == 1,
        LauncherLib_GetPackageActive("game", &active) == 1 && active == 0,
        LauncherLib_RemovePackage("game") == 1,
        LauncherLib_AddPackageList("list", "http://h/list", nullptr) == 1,
        LauncherLib_SetPackageListOptions("list", &options) == 1,
        LauncherLib_GetPackageListOptions("list", &back) == 1 && back.Web == 0,
        LauncherLib_SetPackageListActive("list", 1) == 1,
        LauncherLib_GetPackageListActive("list", &active) == 1 && active == 1,
        LauncherLib_RemovePackageList("list") == 1,
        LauncherLib_AddDownload("dl", "meta", "/o/", "http://s/", &options) == 1,
        LauncherLib_GetDownloadOptions("dl", &back) == 1 && back.Web == 0,
        LauncherLib_SetDownloadOptions("dl", &options) == 1,
        LauncherLib_SetDownloadActive("dl", 0) == 1,
        LauncherLib_GetDownloadActive("dl", &active) == 1 && active == 1,
        LauncherLib_SetPatcherOptions(&patcherOptions) == 1,
        LauncherLib_Log(PATCHER_LOG_WARNING, "careful %d", 1) == 1,
        LauncherLib_ReportError(9, "broken %s", "command") == 1,
    };
    // The exit status names the failed entry: 40 plus its index. The refused second add has index
    // 1 and ends the child with 41; the last entry, ReportError, has index 20 and gives 60.
    for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); ++i)
        if (checks[i] != 1)
            return 40 + static_cast<int>(i);
    // The download's first poll arrives within a few passes of its thread.
    testsupport::WaitUntil(
        [] {
            LauncherLib_ProcessEvents();
            return !gDownloads.empty();
        },
        60);
    LauncherLib_RemoveDownload("dl");
    // Delivers the line logged by the removal just above, which the count below looks for.
    LauncherLib_ProcessEvents();
    // Name, state number and user text in one string: the status came for the right download and
    // carried the pointer set above.
    if (gDownloads.empty() || gDownloads[0] != "dl 1 model")
        return 31;
    if (gErrors.size() != 1 || gErrors[0] != "9 [ERROR] broken command")
        return 32;
    // Each line adds 1 if it equals either text, so the formatted warning and the removal's report
    // together have to make 2.
    int seen = 0;
    for (const std::string &line : gLogs)
        seen += line == "[WARNING] careful 1" || line == "[INFO] Patcher_RemoveDownload([dl]) "
                                                         "successful";
    if (seen != 2)
        return 33;
    return LauncherLib_Shutdown() == 1 ? 0 : 34;
}

// The download engine's warnings and errors on the Alert log reach the patch
// engine's log as what they are, whichever printer is set (the launcher sets
// its own): a warning as a LOG warning, an error as an ERROR event and an
// "[ERROR]" line of "patcher_lib.log"; plain messages do not, and a text
// repeated at once is forwarded once.
PORTICO_TEST_CHILD(launcherlib_engine_reasons) {
    PrepareChild(args.at(0));
    if (LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "") != 1)
        return 40;
    LauncherLib_SetLogCallback(RecordLog);
    LauncherLib_SetErrorCallback(RecordError);
    Alert_SetPrinter([](int, int, const char *) {});
    Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Failed to retrieve content, %s", "broken");
    // The same text again with nothing between: gErrors must still hold a single entry.
    Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Failed to retrieve content, %s", "broken");
    Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Closing at [%s]", "reason");
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Check block: %d", 1);
    LauncherLib_ProcessEvents();
    // The misfiled count catches an error that also arrives as an ordinary log line; it has to
    // come through the error callback alone.
    int warnings = 0, messages = 0, misfiled = 0;
    for (const std::string &line : gLogs) {
        warnings += line == "[WARNING] ++++ Closing at [reason]";
        messages += line.find("Check block") != std::string::npos;
        misfiled += line.find("Failed to retrieve") != std::string::npos;
    }
    // Comparing whole vectors checks number, code and text at once. The engine's own mark stays in
    // the text: "**** " for the error, "++++ " for the notice.
    if (gErrors != std::vector<std::string>{"1 [ERROR] **** Failed to retrieve content, broken"} ||
        warnings != 1 || messages != 0 || misfiled != 0)
        return 41;
    // Read while the library is still running, so the lines must be in the file before any
    // shutdown. The closing newline in the patterns makes sure that nothing follows the text on
    // its line.
    std::string log = testsupport::ReadFile(args.at(0) + "/patcher_lib.log");
    if (log.find(" [ERROR] **** Failed to retrieve content, broken\n") == std::string::npos ||
        log.find(" [WARNING] ++++ Closing at [reason]\n") == std::string::npos)
        return 42;
    return LauncherLib_Shutdown() == 1 ? 0 : 43;
}

// The answer becomes the exit status, so the parent can read what a second process is told about
// the name.
PORTICO_TEST_CHILD(launcherlib_instance) {
    return LauncherLib_CheckSingleInstance(args.at(0).c_str());
}

class LauncherLibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        environment_.Set("XDG_RUNTIME_DIR", dir_.path());
    }
    // Gives the child's exit status. The children return a different number for nearly each failed
    // step, so a failed EXPECT_EQ(0, ...) prints where the child stopped.
    int RunChild(const char *name, const std::vector<std::string> &args) {
        return testsupport::WaitChild(testsupport::SpawnChild(name, args));
    }
    testsupport::TempDir dir_;
    ScopedEnvironment environment_;
};

PORTICO_SUITE_LABELS(LauncherLibTest, "threaded");

TEST_F(LauncherLibTest, StartsQueuesTheStartupLogAndStops) {
    EXPECT_EQ(0, RunChild("launcherlib_life", {dir_.path()}));
}

TEST_F(LauncherLibTest, ForwardsEveryRequestToThePatcher) {
    EXPECT_EQ(0, RunChild("launcherlib_forwarding", {dir_.path()}));
}

TEST_F(LauncherLibTest, TheEngineWarningsAndErrorsReachTheLog) {
    EXPECT_EQ(0, RunChild("launcherlib_engine_reasons", {dir_.path()}));
}

TEST_F(LauncherLibTest, FailingPatcherCreationLeavesTheLibraryStopped) {
    EXPECT_EQ(0, RunChild("launcherlib_create_fails", {dir_.path()}));
}

// Runs in the test process itself, where the facade was not started.
TEST_F(LauncherLibTest, ShutdownWithoutStartupReturnsOne) {
    EXPECT_EQ(1, LauncherLib_Shutdown());
    EXPECT_EQ(1, LauncherLib_Shutdown());
}

TEST_F(LauncherLibTest, UnguardedFunctionsWorkWithoutStartup) {
    PatcherOptions options;
    EXPECT_EQ(1, LauncherLib_InitPatcherOptions(&options));
    EXPECT_EQ(1, options.Firewall);
    char date[320];
    EXPECT_EQ(1, LauncherLib_FormatDate(date));
    // Ten characters of date, one space and five of time make 16.
    EXPECT_EQ(16, Zyl_StrLen(date)) << date; // "MM/DD/YYYY hh:mm"
    // The order matters: this process takes the name and gets 0, the child asks while it is still
    // held and gets 1, and the name is released last.
    EXPECT_EQ(0, LauncherLib_CheckSingleInstance("LauncherLibTest"));
    EXPECT_EQ(1, RunChild("launcherlib_instance", {"LauncherLibTest"}));
    Zyl_UnlockSingleInstance();
}

using LauncherLibDeathTest = LauncherLibTest;

// The alias gives the same fixture a second suite name; googletest runs suites whose names end in
// "DeathTest" ahead of the others.
PORTICO_SUITE_LABELS(LauncherLibDeathTest, "threaded");

// EXPECT_DEATH runs the block in a child process, so neither PrepareChild nor the first Initialize
// changes the test process. The expected text is a regular expression, hence the escaped brackets
// and dots.
TEST_F(LauncherLibDeathTest, SecondInitializeIsFatal) {
    EXPECT_DEATH(
        {
            PrepareChild(dir_.path());
            LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "");
            LauncherLib_Initialize(patchertest::kRegistryPath, nullptr, "");
        },
        "Assertion failed \\(LauncherLib\\.Initialized == FALSE\\)\n"
        "LauncherLib previously initialized\n");
}

// Each call dies in a child process of its own, so the five do not affect one another.
// InitPackageOptions is guarded although InitPatcherOptions, used above without a start-up, is
// not.
TEST_F(LauncherLibDeathTest, GuardedCallsBeforeInitializeAreFatal) {
    const char *expected = "Assertion failed \\(LauncherLib\\.Initialized == TRUE\\)\n"
                           "LauncherLib not initialized\n";
    PackageOptions options;
    EXPECT_DEATH(LauncherLib_ProcessEvents(), expected);
    EXPECT_DEATH(LauncherLib_AddPackage("game", "http://h/", "", nullptr), expected);
    EXPECT_DEATH(LauncherLib_InitPackageOptions(&options), expected);
    EXPECT_DEATH(LauncherLib_SetLogCallback(RecordLog), expected);
    EXPECT_DEATH(LauncherLib_Log(PATCHER_LOG_INFO, "text"), expected);
}

} // namespace
