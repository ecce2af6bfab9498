// The engine's questions end to end: the launcher's own package fetched from
// nginx, the page asked whether to apply the offered release and what to do
// about maintenance, commands called from inside the page's answer, and the
// target started once the launcher's package is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/frontend/frontend_support.h"
#include "tests/patcher/update_support.h"
#include "tests/support/labels.h"
#include "tests/support/nginx_server.h"

namespace {

using frontendtest::BoolAnswer;
using frontendtest::IntAnswer;
using frontendtest::kListTarget;
using frontendtest::ModelTest;

class ConsentTest : public ModelTest {
  protected:
    // The package document and the version file must be in place before Open, so that the engine
    // finds them once it starts. Installed version 3 against releases 3 and 4 leaves exactly one
    // update to offer.
    int OpenWithPackage(const std::string &document) {
        testsupport::WriteFile(nginx_.root() + "/game.package", document);
        updatetest::WriteVersion(Folder() + "game.version", 3);
        return Open(frontendtest::DefaultConfig() +
                    "<Launcher><PackageName>game</PackageName><Url>" + nginx_.url("/") +
                    "</Url></Launcher>");
    }
    // Ticks as the window's timer would, faster, until done() or 120 s (the
    // engine's fetch from nginx: a bound only a real hang reaches).
    bool TickUntil(const std::function<bool()> &done) {
        // The steady clock keeps the bound right even if the system time is changed during the
        // test.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            model->Tick();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look, for a condition that became true during the final sleep.
        return done();
    }
    // Joined into one text so that a failed wait can print what the model logged.
    std::string Logs() {
        std::string text;
        for (const std::string &line : model->GetLogLines())
            text += line + "\n";
        return text;
    }

    // Destroyed before the members of ModelTest, but after the fixture's TearDown has run.
    nettest::NginxServer nginx_;
};

PORTICO_SUITE_LABELS(ConsentTest, "threaded");

TEST_F(ConsentTest, ADeclinedUpdateCompletesTheLauncherPackageAndStartsTheTarget) {
    // Without the server the test could only wait out the 120 seconds, so it ends here with the
    // server's own error.
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    ASSERT_EQ(OpenWithPackage(updatetest::PackageDocument("Incremental", {{3}, {4}})), 1);
    std::vector<int> answers;
    // Answers and actions are set before Start, so the question cannot arrive unprepared. The 0
    // declines the update.
    Page()->answers["__Patcher_reportpackageUpdateAvailable"] = BoolAnswer(0);
    // The action holds answers by reference and runs during TickUntil, so the vector must outlive
    // the wait.
    Page()->actions["__Patcher_reportpackageUpdateAvailable"] = [&] {
        answers.push_back(Page()->CallBool("getPackageActive", "string:game"));
        // The five values come back below, joined with colons, as "1:0:0:10:20".
        answers.push_back(
            Page()->CallBool("setSettings", "bool:1|bool:0|bool:0|string:10|string:20"));
        answers.push_back(Page()->CallBool("sendLog", "string:asked"));
    };
    model->Start();
    ASSERT_TRUE(TickUntil([&] { return model->IsTargetStarted() == 1; })) << Logs();
    auto offers = Page()->CallsOf("__Patcher_reportpackageUpdateAvailable");
    // The declined offer must not be repeated on later ticks. Stopping here on a wrong count also
    // protects offers[0].
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].Arguments,
              std::vector<std::string>({"S:game", "I:2", "S:v3", "I:3", "S:v4", "I:4"}));
    EXPECT_EQ(answers, std::vector<int>({1, 1, 1}));
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getSettings"), "1:0:0:10:20");
    PackageOptions options;
    EXPECT_EQ(LauncherLib_GetPackageListOptions(kListTarget, &options), 1);
    // The version on disk is still 3, so declining installed nothing although the target was
    // started.
    EXPECT_EQ(updatetest::ReadInstalledVersion(Folder() + "game.version"), 3);
    // Starting the target does not by itself close the window.
    EXPECT_EQ(view.Count("Close"), 0);
}

TEST_F(ConsentTest, ACloseFromInsideTheQuestionTakesEffectAfterTheTick) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    ASSERT_EQ(OpenWithPackage(updatetest::PackageDocument("Incremental", {{3}, {4}})), 1);
    Page()->answers["__Patcher_reportpackageUpdateAvailable"] = BoolAnswer(0);
    Page()->actions["__Patcher_reportpackageUpdateAvailable"] = [&] {
        // The command reports success at once, while the question is still being answered; the
        // window's Close is waited for separately below.
        EXPECT_EQ(Page()->CallBool("close"), 1);
    };
    model->Start();
    ASSERT_TRUE(TickUntil([&] { return view.Count("Close") == 1; })) << Logs();
    // The engine still runs: the window ends its loop, then the model goes.
    EXPECT_EQ(LauncherLib_IsInitialized(), 1);
    // The engine is shut down here, by closing the model, and not by the page's command.
    CloseModel();
    EXPECT_EQ(LauncherLib_IsInitialized(), 0);
}

TEST_F(ConsentTest, MaintenanceAsksThePageAndNavigates) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    // No releases are listed, so the maintenance notice is all this package has to report.
    ASSERT_EQ(OpenWithPackage(updatetest::PackageDocument(
                  "Maintenance", {},
                  "  <MaintenanceOptions><MaintenanceUrl>http://status/</MaintenanceUrl>"
                  "<AdditionalInfo>Back at noon</AdditionalInfo></MaintenanceOptions>\n")),
              1);
    // With the answer 1 the view is sent to the maintenance address, which the wait below looks
    // for.
    Page()->answers["__Patcher_reportpackageMaintenance"] = IntAnswer(1);
    model->Start();
    ASSERT_TRUE(TickUntil([&] { return view.Count("Navigate:http://status/") == 1; })) << Logs();
    // at(0) throws if the page was never asked, which fails the test instead of reading past the
    // end of an empty list.
    EXPECT_EQ(Page()->CallsOf("__Patcher_reportpackageMaintenance").at(0).Arguments,
              std::vector<std::string>({"S:game", "S:http://status/", "S:Back at noon"}));
}

} // namespace
