// The launcher model over the real patch engine: start-up with and without the
// launcher's package, every event kind reaching the page with its argument
// types and values, the consent answers, closing on errors, the game's start
// against the list state, and the children it leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include <dirent.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>

#include "patcher/patcher.h"
#include "tests/frontend/frontend_support.h"
#include "tests/support/labels.h"
#include "tests/support/support.h"

namespace {

using frontendtest::BoolAnswer;
using frontendtest::IntAnswer;
using frontendtest::kListTarget;
using frontendtest::ModelTest;
using frontendtest::RecordingPage;
using V = std::vector<std::string>;

PORTICO_SUITE_LABELS(ModelTest, "threaded");

// The configuration names no launcher package here, so Start() goes straight to the target. The
// proof is taken from the engine as well as from the model: options can be read for the list only
// once it has been added there.
TEST_F(ModelTest, StartsTheTargetAtOnceWithoutALauncherPackage) {
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(view.calls, V({"Navigate:" + Folder() + "skin/en/index.html"}));
    char here[4096];
    // Opening the model also moves the whole process into the program folder. getcwd() gives the
    // path without a slash at its end while Folder() has one, so the slash is added before
    // comparing.
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    EXPECT_EQ(std::string(here) + "/", Folder());
    EXPECT_EQ(model->Start(), 1);
    EXPECT_EQ(model->IsTargetStarted(), 1);
    PackageOptions options;
    EXPECT_EQ(LauncherLib_GetPackageListOptions(kListTarget, &options), 1);
    EXPECT_EQ(options.PeerToPeer, 1);
    EXPECT_EQ(options.Web, 1);
}

// With a launcher package configured, Start() adds only that package, and the target waits until
// the engine reports it complete. Queued events change nothing by themselves: the model acts on
// them in Tick(), so each check follows one.
TEST_F(ModelTest, StartsTheTargetWhenTheLauncherPackageIsComplete) {
    ASSERT_EQ(Open(frontendtest::DefaultConfig() +
                   "<Launcher><PackageName>launcher</PackageName>"
                   "<Url>http://127.0.0.1:1/launcher.package</Url></Launcher>"),
              1);
    EXPECT_EQ(model->Start(), 1);
    PackageOptions options;
    EXPECT_EQ(LauncherLib_GetPackageOptions("launcher", &options), 1);
    EXPECT_EQ(model->IsTargetStarted(), 0);
    // The same finished state is sent first under another package's name. Were the name not
    // compared, the target would start one tick too early.
    PatcherStateChangeRecord record{};
    record.NewState = PATCHER_STATE_ALLTASKSCOMPLETE;
    Patcher_QueueStateChange(Engine(), "other", &record);
    model->Tick();
    EXPECT_EQ(model->IsTargetStarted(), 0);
    Patcher_QueueStateChange(Engine(), "launcher", &record);
    model->Tick();
    EXPECT_EQ(model->IsTargetStarted(), 1);
    EXPECT_EQ(LauncherLib_GetPackageListOptions(kListTarget, &options), 1);
}

// Two failures in one test: a folder where no configuration was written, then one whose page
// address is empty. The first model is closed before Open() makes the next, since the fixture
// holds one model at a time. After the failed Open() the second model still exists and can be
// ticked.
TEST_F(ModelTest, RefusesAMissingConfigurationAndAnEmptyPage) {
    model = new frontendtest::TestModel(dir_.path().c_str());
    EXPECT_EQ(model->Initialize(&view), 0);
    CloseModel();
    EXPECT_EQ(Open("<LayoutInfo><Url></Url></LayoutInfo>"), 0);
    model->Tick();
    // No page can load to show it: the error waits for a document that never comes.
    EXPECT_TRUE(Page()->CallsOf("__Launcher_reportlauncherError").empty());
    EXPECT_GE(model->GetHeldCount(), 1u);
}

// Fills the fields with values that are mostly different, so that two swapped arguments show up in
// the comparison. The large byte counts do not fit a signed 32-bit integer: 5000000000 cut to 32
// bits would arrive as 705032704.
PatcherPackageStatus SampleStatus(int state) {
    PatcherPackageStatus s{};
    s.State = state;
    Zyl_StrCopy(s.CurrentName, "1.0", sizeof(s.CurrentName));
    s.CurrentVersion = 10;
    Zyl_StrCopy(s.TargetName, "1.1", sizeof(s.TargetName));
    s.TargetVersion = 11;
    s.PackageDescriptorType = 2;
    s.PackageType = 3;
    s.DownloadActive = 0;
    s.DownloadFilesSize = 5000000000LL;
    s.DownloadBytesLeft = 4000000000LL;
    s.CheckedBytesLeft = 3000000000LL;
    s.ExpansionTotal = 7;
    s.ExpansionLeft = 8;
    s.PeakRate = 1.5;
    s.AverageRate = 2.25;
    s.CurrentRate = 0.5;
    s.BytesIn = 6000000000LL;
    s.BytesOut = 9;
    return s;
}

const V kStatusShown = {"I:3", "S:1.0",      "I:10",         "S:1.1",        "I:11",         "I:2",
                        "I:3", "B:FALSE",    "N:5000000000", "N:4000000000", "N:3000000000", "N:7",
                        "N:8", "D:1.500000", "D:2.250000",   "D:0.500000",   "N:6000000000", "N:9"};

// Queues one event of each of six kinds, lets a single Tick() deliver them, then compares the
// order of the calls and afterwards the arguments of each one.
TEST_F(ModelTest, EveryEventReachesThePageInOrderWithItsTypes) {
    ASSERT_EQ(Open(), 1);
    model->Tick(); // the engine's start-up line
    Page()->calls.clear();
    Patcher *engine = Engine();
    PatcherPackageStatus status = SampleStatus(PATCHER_STATE_DOWNLOAD);
    Patcher_QueueStatus(engine, "game", &status);
    PatcherPackageListStatusRecord list{};
    Zyl_StrCopy(list.ListName, kListTarget, sizeof(list.ListName));
    Zyl_StrCopy(list.PackageName, "game", sizeof(list.PackageName));
    list.ListState = 3;
    list.Status = status;
    Patcher_QueuePackageListStatus(engine, &list);
    PatcherDownloadStatus download{};
    download.State = PATCHER_DOWNLOAD_STATE_DOWNLOAD;
    download.Active = 1;
    download.FilesSize = 6000000000LL; // above 4 GiB
    download.BytesLeft = 5000000000LL;
    download.PeakRate = 3;
    download.AverageRate = 2;
    download.CurrentRate = 1;
    download.BytesIn = 4500000000LL;
    download.BytesOut = 12;
    download.PiecesChecked = 3000;
    download.PieceLength = 1048576; // the product overflows 32 bits
    Patcher_QueueDownloadStatus(engine, "movie", &download);
    Patcher_QueueLog(engine, 1, "a line");
    Patcher_QueueError(engine, 4, "a warning the page shows");
    PatcherMaintenanceRecord maintenance{};
    Zyl_StrCopy(maintenance.MaintenanceUrl, "https://h/down.html", 320);
    Zyl_StrCopy(maintenance.AdditionalInfo, "back soon", 320);
    // The answer must be in place before Tick(), which is when the page is asked. With no answer
    // the model would navigate to the maintenance address, and the view would hold a second call.
    Page()->answers["__Patcher_reportpackageMaintenance"] = IntAnswer(0);
    Patcher_QueueMaintenance(engine, "game", &maintenance);
    model->Tick();

    // Log calls are left out of the order check because lines other than the queued one may arrive
    // among the events. The queued line is looked for separately below.
    V names;
    for (const RecordingPage::PageCall &call : Page()->calls)
        if (call.Name != "__Launcher_reportlauncherLog")
            names.push_back(call.Name);
    EXPECT_EQ(names, V({"__Patcher_reportpackageStatus", "__Patcher_reportpackageListStatus",
                        "__Downloader_reportdownloadStatus", "__Launcher_reportlauncherError",
                        "__Patcher_reportpackageMaintenance"}));
    auto statusCall = Page()->CallsOf("__Patcher_reportpackageStatus").at(0);
    V expected = {"S:game"};
    expected.insert(expected.end(), kStatusShown.begin(), kStatusShown.end());
    EXPECT_EQ(statusCall.Arguments, expected);
    auto listCall = Page()->CallsOf("__Patcher_reportpackageListStatus").at(0);
    // A list status carries the list name, the package name and the list state ahead of the same
    // values a plain package status has.
    expected = {std::string("S:") + kListTarget, "S:game", "I:3"};
    expected.insert(expected.end(), kStatusShown.begin(), kStatusShown.end());
    EXPECT_EQ(listCall.Arguments, expected);
    // The model also keeps the last list status for itself; "play" is later decided from it.
    EXPECT_EQ(model->GetPackageListStatus().ListState, 3);
    // The last value is computed by the model: file size less pieces checked times piece length.
    // Here 3000 * 1048576 is 3145728000, more than a signed 32-bit integer holds, and 6000000000
    // less that leaves 2854272000. The multiplication has to be done in 64 bits.
    EXPECT_EQ(Page()->CallsOf("__Downloader_reportdownloadStatus").at(0).Arguments,
              V({"S:movie", "I:3", "I:1", "N:6000000000", "N:5000000000", "D:3.000000",
                 "D:2.000000", "D:1.000000", "N:4500000000", "N:12",
                 "N:" + std::to_string(6000000000LL - 3000LL * 1048576LL)}));
    auto logs = Page()->CallsOf("__Launcher_reportlauncherLog");
    ASSERT_FALSE(logs.empty());
    bool seen = false;
    for (auto &call : logs)
        seen |= call.Arguments.size() == 2 && call.Arguments[1] == "S:[INFO] a line";
    EXPECT_TRUE(seen);
    EXPECT_EQ(Page()->CallsOf("__Launcher_reportlauncherError").at(0).Arguments.at(0), "I:4");
    EXPECT_EQ(Page()->CallsOf("__Patcher_reportpackageMaintenance").at(0).Arguments,
              V({"S:game", "S:https://h/down.html", "S:back soon"}));
    // Code 4 is shown and the launcher stays; a maintenance answer of 0 stays on the page.
    EXPECT_EQ(view.Count("Close"), 0);
    // The one call is the navigation made by Open(), so neither the error nor the maintenance
    // event has touched the view.
    EXPECT_EQ(view.calls.size(), 1u);
    // Every log line is kept for the log window.
    auto lines = model->GetLogLines();
    // Counting, rather than just finding, shows the line was stored once. Only the end is compared
    // because a time stamp stands in front of it.
    int kept = 0;
    for (const std::string &line : lines)
        kept += line.ends_with(" [INFO] a line");
    EXPECT_EQ(kept, 1);
}

// The error and a log line are queued together and handled by the same Tick(). For code 2 the
// closing must therefore take effect in the middle of the batch: the page hears of the error, but
// not of the line queued behind it.
TEST_F(ModelTest, ErrorsCloseTheLauncherExceptCodesOneAndFour) {
    for (int code : {1, 4, 2}) {
        ASSERT_EQ(Open(), 1);
        Patcher_QueueError(Engine(), code, "failure");
        Patcher_QueueLog(Engine(), 1, "after the error");
        model->Tick();
        EXPECT_EQ(Page()->CallsOf("__Launcher_reportlauncherError").size(), 1u) << code;
        EXPECT_EQ(view.Count("Close"), code == 2 ? 1 : 0) << code;
        bool after = false;
        for (auto &call : Page()->CallsOf("__Launcher_reportlauncherLog"))
            after |= call.Arguments.at(1) == "S:[INFO] after the error";
        // Once closed, no later event reaches the page, and ticks do nothing.
        EXPECT_EQ(after, code != 2) << code;
        EXPECT_EQ(model->Tick(), code == 2 ? 0 : 1);
        CloseModel();
        // Each round has a new model but shares the view, so its calls are cleared to keep one
        // round's Close out of the next count.
        view.calls.clear();
    }
}

// Silence counts as consent, and so do integer 1 and boolean true. Integer 2 does not, so the
// answer is compared with 1 and not merely tested for being nonzero.
TEST_F(ModelTest, MaintenanceNavigatesWhenThePageAgreesOrIsSilent) {
    struct {
        bool Answered;
        ScriptResult Answer;
        bool Navigates;
    } cases[] = {{false, {}, true},
                 {true, IntAnswer(1), true},
                 {true, BoolAnswer(1), true},
                 {true, IntAnswer(2), false},
                 {true, BoolAnswer(0), false}};
    ASSERT_EQ(Open(), 1);
    PatcherMaintenanceRecord record{};
    // A relative address, so the expected navigation has the program folder in front.
    Zyl_StrCopy(record.MaintenanceUrl, "maintenance.html", 320);
    for (auto &c : cases) {
        view.calls.clear();
        // All rounds use one page, which keeps its answers. Removing the old one lets an
        // unanswered case stand anywhere in the table.
        Page()->answers.erase("__Patcher_reportpackageMaintenance");
        if (c.Answered)
            Page()->answers["__Patcher_reportpackageMaintenance"] = c.Answer;
        Patcher_QueueMaintenance(Engine(), "game", &record);
        model->Tick();
        EXPECT_EQ(view.Count("Navigate:" + Folder() + "maintenance.html"), c.Navigates ? 1 : 0);
    }
}

TEST_F(ModelTest, DownloadTargetStopsWhenCompleteAndClosesWhenCancelled) {
    ASSERT_EQ(Open("<LayoutInfo><Url>index.html</Url></LayoutInfo><Updater><Mode>Download</Mode>"
                   "<Target>http://127.0.0.1:1/movie.torrent</Target>"
                   "<OutputPath>out</OutputPath><AuthorizationUrl>http://127.0.0.1:1/skin"
                   "</AuthorizationUrl></Updater>"),
              1);
    model->Start();
    int32_t active = 0;
    // The return value tells whether the engine has this download at all, under the target's
    // address as its name; the value written to active is not looked at. After completion the same
    // question returns 0.
    EXPECT_EQ(LauncherLib_GetDownloadActive("http://127.0.0.1:1/movie.torrent", &active), 1);
    PatcherDownloadStatus status{};
    status.State = PATCHER_DOWNLOAD_STATE_COMPLETE;
    Patcher_QueueDownloadStatus(Engine(), "http://127.0.0.1:1/movie.torrent", &status);
    model->Tick();
    EXPECT_EQ(model->IsTargetStarted(), 0);
    EXPECT_EQ(LauncherLib_GetDownloadActive("http://127.0.0.1:1/movie.torrent", &active), 0);
    // This status comes under the name "x", not the target's, and still closes the launcher: here
    // the state decides, not the name.
    status.State = 6;
    Patcher_QueueDownloadStatus(Engine(), "x", &status);
    model->Tick();
    EXPECT_EQ(view.Count("Close"), 1);
}

TEST_F(ModelTest, ClientSettingsAreExpandedAndTheSettingsFileIsWrittenAtShutdown) {
    ASSERT_EQ(Open(), 1);
    PatcherClientSettings settings{};
    Zyl_StrCopy(settings.AdvertisementUrl[0], "http://ads/{LANG_CODE}/1", 320);
    PatcherClient *client = nullptr;
    Patcher_GetClient(Engine(), &client);
    // The settings reach the model within this call, so no Tick() is needed before reading them.
    // Only the first address was filled in, which leaves the second as an empty string.
    EXPECT_EQ(ScriptedClient_DeliverSettings(client, &settings), 1);
    EXPECT_EQ(model->GetClientInformation(), V({"http://ads/en/1", ""}));
    // The file is read after Shutdown(), which writes it. The test changes neither setting, so 100
    // and 0 are the values the model began with.
    EXPECT_EQ(model->Shutdown(), 1);
    std::string written = testsupport::ReadFile(dir_ / "launcher.settings.xml");
    EXPECT_NE(written.find("<RateLimitUp>100</RateLimitUp>"), std::string::npos) << written;
    EXPECT_NE(written.find("<EULAAccepted>0</EULAAccepted>"), std::string::npos) << written;
}

// The window keeps the newest ten thousand lines, oldest first, whether it has
// not filled yet, just filled, or turned over once or more.
TEST_F(ModelTest, KeepsTheNewestTenThousandLogLines) {
    ASSERT_EQ(Open(), 1);
    // Start-up lines are taken in before counting. No Tick() follows inside the loop, so no engine
    // line can slip between the test's own and shift the positions.
    model->Tick();
    const int before = (int)model->GetLogLines().size(); // the model's own lines
    int logged = 0;
    for (int total : {3, 10000 - before, 10005, 23456}) {
        for (; logged < total; logged++)
            model->OnLog("stamp", ("line " + std::to_string(logged)).c_str());
        auto lines = model->GetLogLines();
        const int size = before + total < 10000 ? before + total : 10000;
        ASSERT_EQ(lines.size(), (size_t)size) << total;
        const int ours = total < size ? total : size;
        for (int i = 0; i < ours; i++)
            ASSERT_EQ(lines[size - ours + i], "stamp line " + std::to_string(total - ours + i))
                << total;
    }
}

// The window's bytes wrap and grow with lines of very different lengths: short
// ones, ordinary ones and ones longer than all the rest together, so that a
// line lands at the ring's start, in the gap before the oldest line, or makes
// the bytes grow while they are wrapped. Every check compares the whole window
// with the lines last logged, oldest first.
TEST(LogWindowTest, KeepsTheNewestLinesInOrderAcrossWrapsAndGrowth) {
    // A fixed seed gives the same sequence of lengths on each run, so a failure can be repeated.
    unsigned seed = 46;
    SCOPED_TRACE("seed " + std::to_string(seed));
    CLogWindow window;
    std::deque<std::string> expected;
    // The first five lengths are the ordinary ones, taken about 995 times in 1000; the last three
    // are the long ones. The picks use the higher bits of the seed because the low bits of such a
    // generator repeat quickly.
    const size_t lengths[] = {0, 1, 7, 80, 300, 4000, 30000, 100000};
    for (int i = 0; i < 26000; i++) {
        seed = seed * 1103515245u + 12345u;
        // Mostly ordinary lines; now and then a long one.
        size_t length = lengths[(seed >> 16) % 1000 < 995 ? (seed >> 8) % 5 : 5 + (seed >> 8) % 3];
        // The running number and a filler letter that changes with each line make neighbours
        // differ, so bytes overwritten or read from the wrong place are noticed. With length 0 the
        // text is just the number.
        std::string text = std::to_string(i) + std::string(length, (char)('a' + i % 26));
        window.Append("stamp", text.c_str());
        expected.push_back("stamp " + text);
        if (expected.size() > MODEL_LOG_LINES_MAX)
            expected.pop_front();
        // Comparing the whole window is costly, so it is done at intervals and at the edges: 9999
        // is the line that fills the window, 10000 the first that pushes one out, 25999 the last.
        if (i % 997 == 0 || i == 9999 || i == 10000 || i == 25999) {
            ASSERT_EQ(window.GetCount(), expected.size()) << i;
            auto lines = window.GetLines();
            ASSERT_TRUE(std::equal(lines.begin(), lines.end(), expected.begin(), expected.end()))
                << i;
        }
    }
    // An empty stamp and text still make a line of their own.
    window.Append("", "");
    // The single space is the separator between stamp and text.
    EXPECT_EQ(window.GetLines().back(), " ");
}

TEST_F(ModelTest, PausesAndResumesTheDownloadTarget) {
    const char *target = "http://127.0.0.1:1/movie.torrent";
    ASSERT_EQ(Open(std::string("<LayoutInfo><Url>index.html</Url></LayoutInfo><Updater><Mode>"
                               "Download</Mode><Target>") +
                   target +
                   "</Target><OutputPath>out</OutputPath><AuthorizationUrl>http://127.0.0.1:1/s"
                   "</AuthorizationUrl></Updater>"),
              1);
    model->Start();
    EXPECT_EQ(model->IsDownloadPaused(), 0);
    PatcherClient *client = nullptr;
    Patcher_GetClient(Engine(), &client);
    ScriptedDownloadInfo info{};
    // The download reaches the client some time after Start() returns, and its state can be set
    // only once it is there.
    testsupport::WaitUntil([&] { return ScriptedClient_GetDownload(client, target, &info) == 1; },
                           60);
    ASSERT_EQ(ScriptedClient_SetState(client, target, PATCHER_DOWNLOAD_STATE_DOWNLOAD), 1);
    // The download controller's first poll may still be on its way.
    testsupport::WaitUntil(
        [&] {
            // The condition itself toggles, and tries again until a pause takes hold. It returns
            // as soon as the model is paused, since one more toggle would resume it. The check
            // after the wait is what fails the test if time runs out.
            model->ToggleDownloadActive();
            return model->IsDownloadPaused() != 0;
        },
        60);
    EXPECT_EQ(model->IsDownloadPaused(), 1);
    EXPECT_EQ(model->ToggleDownloadActive(), 1);
    EXPECT_EQ(model->IsDownloadPaused(), 0);
    ASSERT_EQ(ScriptedClient_GetDownload(client, target, &info), 1);
    // Asks the client and not the model, to show that the resume got through to the download
    // itself.
    EXPECT_EQ(info.Active, 1);
}

} // namespace
