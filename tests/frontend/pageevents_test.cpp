// What reaches the page before its first document has loaded: the engine's
// events held in order and delivered once it has, within their bounds; the
// questions that need the page's answer; and the settings file written when
// the settings change, its first failure told to the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "patcher/patcher.h"
#include "tests/frontend/frontend_support.h"
#include "tests/support/labels.h"

namespace {

using frontendtest::IntAnswer;
using frontendtest::ModelTest;
using frontendtest::RecordingPage;
using V = std::vector<std::string>;

// Drives the model through the time before its page is ready. Tests that pass false as the last
// argument of Open() get a page whose first document has not loaded; events then pile up in the
// model until PageLoaded() releases them. The settings tests open a loaded page instead and watch
// the file and the errors reported to the page. Names() gives the calls in the order the page
// received them, log lines included.
class PageEventsTest : public ModelTest {
  protected:
    V Names() {
        V names;
        for (const RecordingPage::PageCall &call : Page()->calls)
            names.push_back(call.Name);
        return names;
    }
};

PORTICO_SUITE_LABELS(PageEventsTest, "threaded");

TEST_F(PageEventsTest, EventsWaitForTheFirstDocumentAndKeepTheirOrder) {
    ASSERT_EQ(Open(frontendtest::DefaultConfig(), true, false), 1);
    model->Tick(); // the engine's start-up lines, held too
    Page()->calls.clear();
    Patcher *engine = Engine();
    PatcherPackageStatus status{};
    status.State = PATCHER_STATE_DOWNLOAD;
    Zyl_StrCopy(status.CurrentName, "1.0", sizeof(status.CurrentName));
    Patcher_QueueStatus(engine, "game", &status);
    Patcher_QueueLog(engine, 1, "first line");
    PatcherDownloadStatus download{};
    download.State = PATCHER_DOWNLOAD_STATE_DOWNLOAD;
    Patcher_QueueDownloadStatus(engine, "movie", &download);
    // Code 1 does not close the launcher, so the events queued behind it must still be delivered.
    Patcher_QueueError(engine, 1, "a notice");
    // The same record is altered and queued again. The first event must keep the state it was
    // queued with, which the two statuses compared below confirm.
    status.State = PATCHER_STATE_ALLTASKSCOMPLETE;
    Patcher_QueueStatus(engine, "game", &status);
    model->Tick();
    // The message is evaluated only when the check fails, so at(0) is never reached with an empty
    // list.
    EXPECT_TRUE(Page()->calls.empty()) << Names().at(0);

    PageLoaded();
    V names;
    for (const std::string &name : Names())
        if (name != "__Launcher_reportlauncherLog")
            names.push_back(name);
    // The page's version is asked for as soon as the document loads, ahead of the held events.
    EXPECT_EQ(names, V({"__Launcher_getVersion", "__Patcher_reportpackageStatus",
                        "__Downloader_reportdownloadStatus", "__Launcher_reportlauncherError",
                        "__Patcher_reportpackageStatus"}));
    auto statuses = Page()->CallsOf("__Patcher_reportpackageStatus");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].Arguments.at(0), "S:game");
    EXPECT_EQ(statuses[0].Arguments.at(1), "I:" + std::to_string(PATCHER_STATE_DOWNLOAD));
    EXPECT_EQ(statuses[0].Arguments.at(2), "S:1.0");
    EXPECT_EQ(statuses[1].Arguments.at(1), "I:" + std::to_string(PATCHER_STATE_ALLTASKSCOMPLETE));
    // The log line sits between the first status and the download status.
    V all = Names();
    auto at = [&](const std::string &name) {
        return std::find(all.begin(), all.end(), name) - all.begin();
    };
    bool found = false;
    for (const RecordingPage::PageCall &call : Page()->CallsOf("__Launcher_reportlauncherLog"))
        found = found || call.Arguments.at(1) == "S:[INFO] first line";
    EXPECT_TRUE(found);
    EXPECT_LT(at("__Patcher_reportpackageStatus"), at("__Downloader_reportdownloadStatus"));
    EXPECT_EQ(model->GetHeldCount(), 0u);

    // From now on straight through.
    Page()->calls.clear();
    Patcher_QueueLog(engine, 1, "later line");
    model->Tick();
    ASSERT_FALSE(Page()->calls.empty());
    EXPECT_EQ(Page()->calls.back().Arguments.at(1), "S:[INFO] later line");
}

TEST_F(PageEventsTest, HeldEventsAreBoundedByCountAndBytes) {
    ASSERT_EQ(Open(frontendtest::DefaultConfig(), true, false), 1);
    int extra = 5;
    // Five lines more than the limit are logged, yet the count stops at the limit: each new line
    // then pushes out the oldest.
    for (int i = 0; i < MODEL_HELD_CALLS_MAX + extra; i++)
        model->OnLog("stamp", ("line " + std::to_string(i)).c_str());
    EXPECT_EQ(model->GetHeldCount(), (size_t)MODEL_HELD_CALLS_MAX);
    // Large texts (an outside library's events) count by their bytes.
    std::string big(MODEL_HELD_BYTES_MAX / 3, 'x');
    // Each text takes a third of the byte limit, so four cannot be held together. The check allows
    // fewer than three because other bytes may count too. The small lines held before must give
    // way as well.
    for (int i = 0; i < 4; i++) {
        ScriptArgument argument{};
        argument.Type = SCRIPT_VALUE_STRING;
        argument.Value.Text = big.c_str();
        model->OnInteropEvent("bigEvent", &argument, 1);
    }
    EXPECT_LE(model->GetHeldCount(), 3u);
    Page()->calls.clear();
    PageLoaded();
    auto bigs = Page()->CallsOf("bigEvent");
    ASSERT_FALSE(bigs.empty());
    // The newest event survives, since dropping starts from the oldest.
    EXPECT_EQ(bigs.back().Arguments.at(0), "S:" + big);
    // One line tells of the dropping, however many were dropped.
    std::string log = Logged();
    size_t first = log.find("its oldest events are dropped");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("its oldest events are dropped", first + 1), std::string::npos);
}

TEST_F(PageEventsTest, QuestionsBeforeTheFirstDocumentAreNotAnsweredByChance) {
    ASSERT_EQ(Open(frontendtest::DefaultConfig(), true, false), 1);
    // Both answers would be a yes if the page were asked, so a question let through too early
    // would show as a navigation or an update.
    Page()->answers["__Patcher_reportpackageMaintenance"] = IntAnswer(1);
    Page()->answers["__Patcher_reportpackageUpdateAvailable"] = IntAnswer(12);
    PatcherMaintenanceRecord maintenance{};
    Zyl_StrCopy(maintenance.MaintenanceUrl, "https://h/down.html", 320);
    Patcher_QueueMaintenance(Engine(), "game", &maintenance);
    model->Tick();
    PatcherVersionCheckRecord record{};
    record.TargetVersion = 12;
    // Starts at the version the page would agree to. The 0 found afterwards must therefore have
    // been written by the check and is not just an untouched value.
    int32_t target = 12;
    Patcher_CallVersionCheck("game", Engine(), &target, &record);
    // This page never loads: nothing is asked, nothing navigated, no update.
    EXPECT_EQ(target, 0);
    EXPECT_TRUE(Page()->calls.empty());
    EXPECT_EQ(view.Count("Navigate:https://h/down.html"), 0);
}

TEST_F(PageEventsTest, SettingsAreWrittenWhenTheyChange) {
    ASSERT_EQ(Open(), 1);
    std::string path = Folder() + "launcher.settings.xml";
    // Arguments are written as type:value and separated by "|". The first turns P2PEnabled off and
    // the fourth sets RateLimitUp. The file is read right after the call, with no Tick() or
    // Shutdown() between.
    EXPECT_EQ(Page()->CallBool("setSettings", "bool:0|bool:1|bool:1|string:300|string:400"), 1);
    std::string text = testsupport::ReadFile(path);
    EXPECT_NE(text.find("<P2PEnabled>0</P2PEnabled>"), std::string::npos) << text;
    EXPECT_NE(text.find("<RateLimitUp>300</RateLimitUp>"), std::string::npos) << text;
    EXPECT_TRUE(Page()->CallsOf("__Launcher_reportlauncherError").empty());
}

TEST_F(PageEventsTest, AnUnwritableSettingsFileIsToldToThePageOnce) {
    // A folder where the file should be: every write fails.
    std::string path = Folder() + "launcher.settings.xml";
    // The folder must exist before Open(), which still succeeds although the settings cannot be
    // read from it.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(Open(), 1);
    // The page gets true each time even though the write fails. Three calls and the shutdown give
    // several failures, of which only the first may be reported.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Page()->CallBool("setSettings", "bool:0|bool:1|bool:1|string:300|string:400"), 1);
    model->Shutdown();
    auto errors = Page()->CallsOf("__Launcher_reportlauncherError");
    ASSERT_EQ(errors.size(), 1u);
    // Code 1 is one of the codes that leave the launcher open, so a failed write does not end the
    // session.
    EXPECT_EQ(errors[0].Arguments.at(0), "I:1");
    const std::string &text = errors[0].Arguments.at(2);
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("Is a directory"), std::string::npos) << text;
    EXPECT_EQ(view.Count("Close"), 0);
}

} // namespace
