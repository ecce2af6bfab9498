// The Patcher's tables (packages, package lists, downloads) with duplicates and
// unknown names, its options and debug switches, the settings forwarder, the
// restart launcher and the thread's drop of a pending buffer past 1 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/alert.h"
#include "core/oshelper.h"
#include "patcher/packagecontroller.h"
#include "patcher/patcher.h"
#include "patcher/patcherlog.h"
#include "tests/patcher/patcher_fixture.h"
#include "tests/support/labels.h"
#include "tests/support/wakeups.h"

namespace {

using patchertest::FrontEnd;
using patchertest::PatcherFixture;

// The tests call the Patcher's C-style functions on the fixture's patcher and check results on two
// routes. The return value and the out parameters are checked at once, while the text of a message
// reaches front.logs only when Drain() runs the callbacks on the test's thread. The Patcher also
// has a thread of its own, so a test that needs a steady state holds Patcher_Lock, and one that
// waits for that thread polls with a time limit. Calls with a lock flag get 1 when the test does
// not hold the mutex and 0 between Patcher_Lock and Patcher_Unlock.
class PatcherTest : public PatcherFixture {};

// Compares the raw bytes of the struct, so text after a terminator and any padding count too.
// Callers fill the struct with 0x5A first; a lookup that left even one byte alone would make this
// false.
bool AllZero(const PackageOptions &options) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&options);
    for (size_t i = 0; i < sizeof(options); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Packages, package lists and downloads share PackageOptions, so one check serves the three
// tables. The EXPECT macros do not stop at the first mismatch, so one run reports each wrong
// field.
void ExpectDefaults(const PackageOptions &options) {
    EXPECT_EQ(1, options.PeerToPeer);
    EXPECT_EQ(1, options.Web);
    EXPECT_STREQ("", options.RestartCommand);
}

PORTICO_SUITE_LABELS(PatcherTest, "threaded");

// A relative installation path would be refused by the expansion only after
// the whole download: it is refused when the package is added, naming the
// path. An absolute one is taken (its "." and ".." parts resolved).
TEST_F(PatcherTest, AnInstallationPathMustBeAbsolute) {
    // The same name is used in each round. That works only because a refused add leaves no entry
    // behind, or later rounds would be turned down as duplicates instead of for their path.
    for (const char *path : {"install/", "./install/", "install", "../games/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(0, Patcher_AddPackage(patcher, 1, "game", "http://h/", path, nullptr));
        Drain();
        // CountLog compares whole lines and the logs pile up over the rounds. The bracket before
        // the path keeps "install/" from being counted for "./install/", so each round finds
        // exactly one line.
        EXPECT_EQ(1, front.CountLog(std::string("[WARNING] PackageController_Create(): refusing "
                                                "the installation path [") +
                                    path + "] of [game]: it must be an absolute folder"))
            << front.DumpLogs();
    }
    EXPECT_EQ(1, Patcher_AddPackage(patcher, 1, "game", "http://h/", "/games/./x/../y/", nullptr));
}

TEST_F(PatcherTest, PackagesRefuseDuplicatesAndReportUnknownNames) {
    // An empty installation path is accepted, unlike a relative one, and the success line shows it
    // as given, "[]".
    EXPECT_EQ(1, Patcher_AddPackage(patcher, 1, "game", "http://h/", "", nullptr));
    // The name alone makes a duplicate: this add is refused although its address and folder both
    // differ from the first.
    EXPECT_EQ(0, Patcher_AddPackage(patcher, 1, "game", "http://other/", "/x/", nullptr));
    PackageOptions options;
    // The 0x5A fill makes a field the call forgot to write show up as garbage instead of passing
    // by chance.
    memset(&options, 0x5A, sizeof(options));
    EXPECT_EQ(1, Patcher_GetPackageOptions(&options, patcher, "game"));
    ExpectDefaults(options);
    // One text and one number are changed, so that the round trip through the table covers both
    // kinds of field.
    Zyl_StrCopy(options.RestartCommand, "-restart", sizeof(options.RestartCommand));
    options.Web = 0;
    EXPECT_EQ(1, Patcher_SetPackageOptions(&options, patcher, 1, "game"));
    PackageOptions back;
    EXPECT_EQ(1, Patcher_GetPackageOptions(&back, patcher, "game"));
    // The comparison is bytewise: what was set must come back as a full copy of the struct, not
    // just as equal fields.
    EXPECT_EQ(0, memcmp(&options, &back, sizeof(options)));
    int32_t active = -1;
    EXPECT_EQ(1, Patcher_GetPackageActive("game", 1, &active, patcher));
    EXPECT_EQ(1, active);
    EXPECT_EQ(1, Patcher_SetPackageActive(patcher, 1, "game", 0));
    EXPECT_EQ(1, Patcher_GetPackageActive("game", 1, &active, patcher));
    EXPECT_EQ(0, active);

    // Filled again, because the struct still holds good values from the calls above. A failed
    // lookup must clear its output, so a caller that ignores the result sees zeros and not stale
    // options.
    memset(&options, 0x5A, sizeof(options));
    EXPECT_EQ(0, Patcher_GetPackageOptions(&options, patcher, "nope"));
    EXPECT_TRUE(AllZero(options));
    // Starting from -1 tells "written as 0" from "not touched"; a failed lookup writes 0.
    active = -1;
    EXPECT_EQ(0, Patcher_GetPackageActive("nope", 1, &active, patcher));
    EXPECT_EQ(0, active);
    EXPECT_EQ(0, Patcher_SetPackageActive(patcher, 1, "nope", 1));
    EXPECT_EQ(0, Patcher_RemovePackage(patcher, 1, "nope"));
    EXPECT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
    EXPECT_EQ(0, Patcher_RemovePackage(patcher, 1, "game"));
    Drain();
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_AddPackage([game],[http://h/],[]) successful"))
        << front.DumpLogs();
    EXPECT_EQ(1, front.CountLog("[WARNING] Patcher_AddPackage(): Package already added"));
    // Four calls used the unknown name: reading the options, reading the active flag, setting it,
    // and removing the package. The single line for [game] below comes from the second removal,
    // when the name was already gone.
    EXPECT_EQ(4, front.CountLog("[WARNING] Unable to find package [nope]"));
    EXPECT_EQ(1, front.CountLog("[WARNING] Unable to find package [game]"));
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_RemovePackage([game]) successful"));
}

TEST_F(PatcherTest, PackageListsTakeDefaultsAndReportUnknownNames) {
    EXPECT_EQ(1, Patcher_AddPackageList(patcher, "all", "http://h/all.xml", nullptr));
    EXPECT_EQ(0, Patcher_AddPackageList(patcher, "all", "http://h/other.xml", nullptr));
    PackageOptions options;
    memset(&options, 0x5A, sizeof(options));
    EXPECT_EQ(1, Patcher_GetPackageListOptions("all", &options, patcher));
    ExpectDefaults(options);
    options.PeerToPeer = 0;
    EXPECT_EQ(1, Patcher_SetPackageListOptions("all", patcher, &options));
    PackageOptions back;
    EXPECT_EQ(1, Patcher_GetPackageListOptions("all", &back, patcher));
    EXPECT_EQ(0, back.PeerToPeer);
    int32_t active = -1;
    EXPECT_EQ(1, Patcher_GetPackageListActive("all", &active, patcher));
    EXPECT_EQ(1, active); // no package added yet
    EXPECT_EQ(1, Patcher_SetPackageListActive("all", patcher, 0));

    // Pairs a call on an unknown name with the line it must log. All the calls run first and the
    // lines are looked up after a single Drain(), so the table is walked twice. The lambdas
    // capture by reference and share options and active with the test.
    struct Case {
        std::function<int()> call;
        const char *text;
    } cases[] = {
        {[&] { return Patcher_GetPackageListOptions("x", &options, patcher); },
         "[WARNING] Patcher_GetPackageListOptions(): Unable to find package list [x]"},
        {[&] { return Patcher_SetPackageListOptions("x", patcher, &options); },
         "[WARNING] Patcher_SetPackageListOptions(): Unable to find package list [x]"},
        {[&] { return Patcher_GetPackageListActive("x", &active, patcher); },
         "[WARNING] Patcher_GetPackageListActive(): Unable to find package list [x]"},
        {[&] { return Patcher_SetPackageListActive("x", patcher, 1); },
         "[WARNING] Patcher_SetPackageListActive(): Unable to find package list [x]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(0, c.call()) << c.text;
    // Removing an unknown list returns 0 but logs nothing, unlike removing an unknown package. The
    // total of lines at the end of the test depends on this.
    EXPECT_EQ(0, Patcher_RemovePackageList("x", patcher));
    EXPECT_EQ(1, Patcher_RemovePackageList("all", patcher));
    Drain();
    for (const Case &c : cases)
        EXPECT_EQ(1, front.CountLog(c.text)) << front.DumpLogs();
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_AddPackageList([all],[http://h/all.xml]) "
                                "successful"));
    EXPECT_EQ(1, front.CountLog("[WARNING] Patcher_AddPackageList(): PackageList already added"));
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_RemovePackageList([all]) successful"));
    // The engine may already have asked for the list's document (host "h"
    // does not exist), and that request's failure can be logged while the
    // list is being removed: the line is the request's, not these calls'.
    const int retrieval =
        front.CountLogStartingWith("[WARNING] Error retrieving [http://h/all.xml]");
    // The seven lines are one successful add, one refused duplicate, four failed lookups and one
    // successful removal. A new message in any of these calls changes the total, and so does a
    // message that goes missing.
    EXPECT_EQ(7, static_cast<int>(front.logs.size()) - retrieval) << front.DumpLogs();
}

TEST_F(PatcherTest, DownloadsRefuseDuplicatesAndReportUnknownNames) {
    EXPECT_EQ(1, Patcher_AddDownload(patcher, "dl", "meta.torrent", "/out/", "http://s/", nullptr));
    EXPECT_EQ(0, Patcher_AddDownload(patcher, "dl", "other", "/o/", "http://s/", nullptr));
    PackageOptions options;
    EXPECT_EQ(1, Patcher_GetDownloadOptions("dl", &options, patcher));
    ExpectDefaults(options);
    // Only the failed lookup of "x" below writes to this, so finding 0 after the loop shows that
    // the failure path sets the output.
    int32_t active = -1;
    struct Case {
        std::function<int()> call;
        const char *text;
    } cases[] = {
        {[&] { return Patcher_GetDownloadOptions("x", &options, patcher); },
         "[WARNING] Patcher_GetDownloadOptions(): Unable to find download [x]"},
        {[&] { return Patcher_SetDownloadOptions("x", patcher, &options); },
         "[WARNING] Patcher_SetDownloadOptions(): Unable to find download [x]"},
        {[&] { return Patcher_GetDownloadActive("x", &active, patcher); },
         "[WARNING] Patcher_GetDownloadActive(): Unable to find download [x]"},
        {[&] { return Patcher_SetDownloadActive("x", patcher, 0); },
         "[WARNING] Patcher_SetDownloadActive(): Unable to find download [x]"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(0, c.call()) << c.text;
    EXPECT_EQ(0, active);
    EXPECT_EQ(0, Patcher_RemoveDownload("x", patcher));
    EXPECT_EQ(1, Patcher_RemoveDownload("dl", patcher));
    Drain();
    for (const Case &c : cases)
        EXPECT_EQ(1, front.CountLog(c.text)) << front.DumpLogs();
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_AddDownload([dl],[meta.torrent]) successful"));
    EXPECT_EQ(1, front.CountLog("[WARNING] Patcher_AddDownload(): already added"));
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_RemoveDownload([dl]) successful"));
}

TEST_F(PatcherTest, OptionsReachTheClientAndDefaultsAreFixed) {
    PatcherOptions defaults;
    memset(&defaults, 0x5A, sizeof(defaults));
    ASSERT_EQ(1, Patcher_InitOptions(&defaults));
    // Everything is zero except Firewall. As the structs are compared bytewise, a new option with
    // a default other than 0 has to be added here too.
    PatcherOptions expected = {};
    expected.Firewall = 1;
    EXPECT_EQ(0, memcmp(&expected, &defaults, sizeof(expected)));
    // Read before any Patcher_SetOptions call: the client must already hold the defaults and the
    // registry path from the creation of the patcher.
    ScriptedClientInfo info;
    ScriptedClient_GetInfo(client, &info);
    EXPECT_EQ(0, memcmp(&defaults, &info.Options, sizeof(defaults)));
    EXPECT_STREQ(patchertest::kRegistryPath, info.RegistryPath);

    PatcherOptions options = defaults;
    options.PortRangeFirst = 6881;
    options.PortRangeLast = 6889;
    // 2 to the 40th does not fit in 32 bits, where it would be cut to 0, so the comparison below
    // fails if the limit is narrowed on its way to the client.
    options.IncomingLimit = 1LL << 40;
    EXPECT_EQ(1, Patcher_SetOptions(patcher, &options));
    ScriptedClient_GetInfo(client, &info);
    // Just the explicit call is counted; the defaults handed over at creation do not add to it.
    EXPECT_EQ(1, info.SetOptionsCalls);
    EXPECT_EQ(0, memcmp(&options, &info.Options, sizeof(options)));
}

// The fixture has set DebugOutput to 1 before the patcher exists. Writing the registry is not
// enough to change anything here: the values are checked after a Drain(), which is what reads them
// again.
TEST_F(PatcherTest, DebugOutputFollowsTheRegistryAtEachDrain) {
    Drain();
    EXPECT_NE(0, Zyl_GetLogFlags() & ZYL_LOG_FORMAT_ALWAYS);
    patchertest::SetDebugValue("DebugOutput", 0);
    patchertest::SetDebugValue("DebugMetaFile", 3);
    Drain();
    EXPECT_EQ(0, Zyl_GetLogFlags() & ZYL_LOG_FORMAT_ALWAYS);
    int32_t metaFile = 0;
    Patcher_GetDebugMetaFile(&metaFile);
    EXPECT_EQ(3, metaFile);
    patchertest::SetDebugValue("DebugOutput", 1);
    // Patcher_GetDebugMetaFile takes no patcher, so the value does not belong to this one; it is
    // put back to 0 before the test ends.
    patchertest::SetDebugValue("DebugMetaFile", 0);
    Drain();
    EXPECT_NE(0, Zyl_GetLogFlags() & ZYL_LOG_FORMAT_ALWAYS);
    Patcher_GetDebugMetaFile(&metaFile);
    EXPECT_EQ(0, metaFile);
}

TEST_F(PatcherTest, UnopenableDebugKeyChangesNothing) {
    int flags = Zyl_GetLogFlags();
    // A key name of 400 characters serves as one that cannot be opened. The call must return 0 and
    // leave the log flags as they were, not fall back to defaults.
    std::string tooLong(400, 'k');
    EXPECT_EQ(0, Patcher_ReadDebugOptions(tooLong.c_str()));
    EXPECT_EQ(flags, Zyl_GetLogFlags());
}

TEST_F(PatcherTest, EveryQueuedMessageIsALineOfTheBufferedLog) {
    // Inactive from the start, so that the thread makes no fetch of its own.
    ASSERT_EQ(1, Patcher_Lock(patcher));
    // Adding and switching off happen under one hold of the mutex, hence the lock flag 0 in both
    // calls. Between two separate holds the thread could see the package active and log a failed
    // fetch, which would be a third line.
    Patcher_AddPackage(patcher, 0, "game", "http://h/", "/games/", nullptr);
    Patcher_SetPackageActive(patcher, 0, "game", 0);
    Patcher_Unlock(patcher);
    Patcher_ReportError(3, "disk %s", "full");
    // Read without a Drain() before it: the lines are in the file as soon as the messages are
    // queued, whether or not the front end ever collects them.
    std::string text = testsupport::ReadFile(dir_ / "patcher_lib.log");
    EXPECT_EQ(std::string::npos, text.find('\r'));
    // "MM/DD/YYYY hh:mm [LEVEL] text", one line each.
    std::vector<std::string> lines;
    // Only text closed by a newline is taken as a line, so a message written without one would be
    // missing from the count below.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // Switching the package off logs nothing, which leaves the line of the add and the reported
    // error.
    ASSERT_EQ(2u, lines.size()) << text;
    for (const std::string &line : lines) {
        // The prefix is 17 characters: 10 for the date, a space, 5 for the time and a space. The
        // text therefore starts at index 17, and the assertion keeps the index checks and substr()
        // below in range.
        ASSERT_GT(line.size(), 17u) << line;
        EXPECT_TRUE(line[2] == '/' && line[5] == '/' && line[10] == ' ' && line[13] == ':' &&
                    line[16] == ' ')
            << line;
    }
    EXPECT_EQ("[INFO] Patcher_AddPackage([game],[http://h/],[/games/]) successful",
              lines[0].substr(17));
    EXPECT_EQ("[ERROR] disk full", lines[1].substr(17));
}

TEST_F(PatcherTest, BufferedLogFallsBackToTheStateFolder) {
    char path[320];
    ASSERT_EQ(
        1, Patcher_ChooseLogPath(dir_.path().c_str(), "Software\\Vexil\\Game", path, sizeof(path)));
    EXPECT_EQ(dir_ / "patcher_lib.log", path);
    // A folder where no file can be made: the user's state folder instead.
    std::string missing = dir_ / "missing/";
    ASSERT_EQ(1,
              Patcher_ChooseLogPath(missing.c_str(), "Software\\Vexil\\Game", path, sizeof(path)));
    // The file goes below XDG_STATE_HOME, which the fixture points into the temporary folder, in a
    // folder named after the last part of the registry path: "Software\Vexil\Game" gives "Game".
    EXPECT_EQ(dir_ / ".local/state/Game/patcher_lib.log", path);
    // The state folder is created while the path is chosen, but the missing folder that was asked
    // for is not.
    EXPECT_TRUE(testsupport::FileExists(dir_ / ".local/state/Game"));
    EXPECT_FALSE(testsupport::FileExists(missing));
    // Without a registry path there is no last part to take, and the folder is called "portico".
    ASSERT_EQ(1, Patcher_ChooseLogPath(missing.c_str(), "", path, sizeof(path)));
    EXPECT_EQ(dir_ / ".local/state/portico/patcher_lib.log", path);
}

TEST_F(PatcherTest, LockFlagZeroRemovalFinishesOnceTheMutexIsFree) {
    ASSERT_EQ(1, Patcher_AddPackage(patcher, 1, "game", "http://h/", "/g/", nullptr));
    // Held across the removal and the second add, so the removed controller cannot be finished off
    // in between. Both calls must still return 1 without waiting for it.
    ASSERT_EQ(1, Patcher_Lock(patcher));
    EXPECT_EQ(1, Patcher_RemovePackage(patcher, 0, "game"));
    // The name is free at once, while the removed controller waits for the mutex.
    EXPECT_EQ(1, Patcher_AddPackage(patcher, 0, "game", "http://other/", "/g/", nullptr));
    Patcher_Unlock(patcher);
    Drain();
    PackageOptions options;
    EXPECT_EQ(1, Patcher_GetPackageOptions(&options, patcher, "game"));
    EXPECT_EQ(1, front.CountLog("[INFO] Patcher_RemovePackage([game]) successful"));
    // The two adds differ in their address, so each has its own text; the sum expects one line
    // from each.
    EXPECT_EQ(2, front.CountLog("[INFO] Patcher_AddPackage([game],[http://h/],[/g/]) successful") +
                     front.CountLog("[INFO] Patcher_AddPackage([game],[http://other/],[/g/]) "
                                    "successful"));
}

TEST_F(PatcherTest, SettingsReachTheFrontEndUntilTheSlotIsCleared) {
    PatcherClientSettings settings = {};
    // The fixture's OnSettings returns 7 only if the first address starts with 'h', and 1
    // otherwise. Getting 7 back shows that the struct's content reached the front end and that its
    // result came back through the forwarder.
    Zyl_StrCopy(settings.AdvertisementUrl[0], "http://ad/", sizeof(settings.AdvertisementUrl[0]));
    EXPECT_EQ(7, ScriptedClient_DeliverSettings(client, &settings));
    EXPECT_EQ(1, front.settingsCalls);
    Patcher_SetClientSettingsCallback(patcher, nullptr);
    // With the slot cleared the result is 0, and the unchanged call count shows that the old
    // callback was not used.
    EXPECT_EQ(0, ScriptedClient_DeliverSettings(client, &settings));
    EXPECT_EQ(1, front.settingsCalls);
}

// The launcher callback is a plain function without a user pointer, so what it saw is kept in a
// static. It returns 5 to be told apart from the 1 that Patcher_LaunchUpdater gives when no
// launcher is set.
struct LaunchSeen {
    static std::string args;
    static int Launch(const char *copy, const char *output, const char *version) {
        args = std::string(copy) + "|" + output + "|" + version;
        return 5;
    }
};
std::string LaunchSeen::args;

TEST_F(PatcherTest, RestartLauncherIsCalledWhenSet) {
    EXPECT_EQ(1, Patcher_LaunchUpdater(patcher, "c", "o", "v"));
    Patcher_SetLaunchUpdaterCallback(patcher, LaunchSeen::Launch);
    EXPECT_EQ(5, Patcher_LaunchUpdater(patcher, "c", "o", "v"));
    EXPECT_EQ("c|o|v", LaunchSeen::args);
}

// Waits up to ten seconds for condition, checking every 5 ms.
bool WaitFor(const std::function<bool()> &condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the last sleep, so a condition that came true during the final 5 ms
    // still counts.
    return condition();
}

// Keeps the names in order of delivery, not just their number, because the test checks which
// events survived at both ends. The 1 is the status callback's own result.
int CountStatus(std::vector<std::string> *names, const char *name) {
    names->push_back(name);
    return 1;
}

// 588 bytes an event: 1800 "old" statuses pass 1 MiB of pending events.
void QueuePastOneMebibyte(Patcher *patcher) {
    PatcherPackageStatus status;
    PatcherPackageStatus_Init(&status);
    // 1800 times 588 is 1,058,400 bytes, just over the 1,048,576 of 1 MiB; the 1784th event is the
    // one that passes it. If the event size shrinks, this count has to grow.
    for (int i = 0; i < 1800; ++i)
        Patcher_QueueStatus(patcher, "old", &status);
}

// Waits for the thread's line saying it dropped the pending events.
bool DiscardLineSeen() {
    // Looks at the captured alerts, not at front.logs. Waiting through Drain() would deliver the
    // pending events and empty the very buffer whose overflow is being tested.
    return WaitFor([] {
        return testsupport::AlertSeen("Patcher_ProcessEvents() called too rarely.  Arg buffer "
                                      "has grown too large: its ");
    });
}

TEST_F(PatcherTest, PendingBufferPastOneMebibyteIsDroppedByTheThread) {
    // Static because the status callback below is a lambda that can capture nothing. It outlives
    // the test, so it is cleared first in case the test is run again in the same process.
    static std::vector<std::string> seen;
    seen.clear();
    Patcher_SetStatusCallback(patcher, [](const char *name, void *, PatcherPackageStatus) {
        return CountStatus(&seen, name);
    });
    // The API mutex keeps the thread's pass from dropping the buffer before all
    // are queued.
    ASSERT_EQ(1, Patcher_Lock(patcher));
    QueuePastOneMebibyte(patcher);
    Patcher_Unlock(patcher);
    // "new" may be queued only after the drop has happened. Queued earlier it would be part of
    // what the thread trims, and the count below would be off by one.
    ASSERT_TRUE(DiscardLineSeen());
    PatcherPackageStatus status;
    PatcherPackageStatus_Init(&status);
    Patcher_QueueStatus(patcher, "new", &status);
    Drain();
    // The oldest went, down to half the limit; the newest stay, in order.
    const size_t kept = (PATCHER_EVENT_PENDING_LIMIT / 2) / (4 + 320 + 264);
    ASSERT_EQ(kept + 1, seen.size());
    EXPECT_EQ("old", seen[0]);
    EXPECT_EQ("new", seen.back());
}

// The event buffer passing 1 MiB wakes the sleeping thread by itself: here no
// call takes the API mutex that would wake it otherwise.
TEST_F(PatcherTest, PendingBufferPastOneMebibyteWakesTheSleepingThread) {
    // Without the mutex the thread may drop events while more are still being queued, so how many
    // survive is not fixed and only the discard line is checked.
    QueuePastOneMebibyte(patcher);
    EXPECT_TRUE(DiscardLineSeen());
}

// The launcher forwards alerts into the event queue: the discard's own line
// is queued once the queue's lock is free, and the thread goes on.
TEST_F(PatcherTest, TheDiscardLineReachesTheQueueTheLauncherForwardsAlertsInto) {
    Alert_SetListener(Patcher_ForwardAlert);
    QueuePastOneMebibyte(patcher);
    EXPECT_TRUE(DiscardLineSeen());
    // The fixture's TearDown() does not reset the listener, so it is cleared here, before the
    // patcher is destroyed.
    Alert_SetListener(nullptr);
    PatcherPackageStatus status;
    PatcherPackageStatus_Init(&status);
    Patcher_QueueStatus(patcher, "after", &status); // the queue's lock is free
}

// Searches for a part of a line, where CountLog wants the whole of it: the line of a failed fetch
// goes on after the address with text the test does not fix.
bool AnyLogHas(const FrontEnd &front, const std::string &text) {
    for (const auto &line : front.logs)
        if (line.second.find(text) != std::string::npos)
            return true;
    return false;
}

// With nothing to tick the thread sleeps until a call gives it work, instead
// of passing over empty tables every 50 ms (twenty wake-ups a second); a
// package added then is ticked (its document fetched) at once, and once it is
// switched off the thread sleeps again.
TEST_F(PatcherTest, AnIdleThreadSleepsUntilACallGivesItWork) {
    const std::map<pid_t, long> self = {{(pid_t)gettid(), 0}};
    // Takes two snapshots of the threads' wake-ups one second apart and returns the difference. A
    // pass every 50 ms would give about 20, so the limit of 4 tells sleeping from polling and
    // leaves room for a few stray wake-ups.
    auto wakeUpsInASecond = [&self] {
        auto before = testsupport::ThreadWakeUps();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return testsupport::WakeUpsBetween(before, testsupport::ThreadWakeUps(), self);
    };
    Drain();
    EXPECT_LE(wakeUpsInASecond(), 4);

    ASSERT_EQ(1, Patcher_AddPackage(patcher, 1, "game", "http://127.0.0.1:9/game/",
                                    (dir_ / "game/").c_str(), nullptr));
    // Refused at once: the failed fetch is logged, and the next one is 30 s away.
    EXPECT_TRUE(testsupport::WaitUntil(
        [this] {
            // The condition has to drain by itself, since front.logs grows only while events are
            // being delivered.
            Drain();
            return AnyLogHas(front, "Error retrieving [http://127.0.0.1:9/game/");
        },
        60))
        << front.DumpLogs();
    ASSERT_EQ(1, Patcher_SetPackageActive(patcher, 1, "game", 0));
    EXPECT_LE(wakeUpsInASecond(), 4);
}

// Works on the controller directly, without the fixture, so no Patcher and no thread of its own
// take part.
TEST(PackageControllerTest, InstallationPathEndsInASeparator) {
    char cwd[320];
    ASSERT_EQ(1, Zyl_GetCurrentDirectory(cwd, sizeof(cwd)));
    // An empty path stands for the current directory. Otherwise a missing separator is added, "."
    // is dropped, ".." takes away the part before it ("two" here), and backslashes become slashes,
    // so "\games\four" counts as absolute.
    struct Case {
        const char *path;
        std::string expected;
    } cases[] = {
        {"", cwd},
        {"/games/one", "/games/one/"},
        {"/games/./two/../three/", "/games/three/"},
        {"\\games\\four", "/games/four/"},
    };
    for (const Case &c : cases) {
        PackageControllerStruct *controller = nullptr;
        ASSERT_EQ(1, PackageController_Create("http://h/", c.path, &controller, "game"));
        // PackageController_GetTexts is given no sizes, so the caller's arrays must be large
        // enough for what it copies.
        char name[320], path[320], url[1024];
        PackageController_GetTexts(controller, name, path, url);
        EXPECT_EQ(c.expected, path) << c.path;
        EXPECT_STREQ("game", name);
        EXPECT_STREQ("http://h/", url);
        int32_t active = 0;
        PackageController_GetActive(controller, &active);
        EXPECT_EQ(1, active);
        // Takes the address of the pointer and sets it to null, so the variable cannot be used for
        // the freed controller afterwards.
        PackageController_Destroy(&controller);
        EXPECT_EQ(nullptr, controller);
    }
    PackageControllerStruct *controller = nullptr;
    // A name of 400 characters is refused. The pointer stays null, so after a failed create there
    // is nothing to destroy.
    std::string tooLong(400, 'n');
    EXPECT_EQ(0, PackageController_Create("http://h/", "/g/", &controller, tooLong.c_str()));
    EXPECT_EQ(nullptr, controller);
}

} // namespace
