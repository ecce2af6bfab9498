// The page's commands through the scripting object, with the real engine
// behind them: each command with right, wrong-count and wrong-type parameters,
// its answer and its effect; the string methods; commands called while the
// engine waits for a consent answer.
#include <gtest/gtest.h>

#include <string>

#include "patcher/patcher.h"
#include "tests/frontend/frontend_support.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

using frontendtest::BoolAnswer;
using frontendtest::IntAnswer;
using frontendtest::kListTarget;
using frontendtest::ModelTest;
using V = std::vector<std::string>;

// Drives the page's commands through a scripting object and checks three places for the outcome:
// the answer the page gets, the calls recorded by the page and the view, and the state the engine
// reports afterwards. The fixture opens a model, ticks it once and clears the records, so a test
// sees only what its own commands cause. Most tests send commands from the page towards the
// engine. The later ones go the other way and let the engine put its questions to the page, with
// answers and actions set beforehand by function name. Tests that need another starting state
// close the model and open it again.
class CommandTest : public ModelTest {
  protected:
    void SetUp() override {
        ModelTest::SetUp();
        // A failed assertion in SetUp keeps the test body from running, so the tests can use model
        // and Page() without checking them.
        ASSERT_EQ(Open(), 1);
        model->Tick();
        // Opening and the first tick can themselves call the page and the view. The records are
        // emptied last, so that counts and whole-list comparisons in the tests start from nothing.
        Page()->calls.clear();
        view.calls.clear();
    }
    // Parameters are written as "type:value" items joined by "|", and nullptr stands for a call
    // without parameters.
    int Bool(const std::string &name, const char *parameters = nullptr) {
        return Page()->CallBool(name, parameters);
    }
    // The P2P and web flags the page reads for item through getter, "%d:%d".
    std::string Options(const char *getter, const std::string &item) {
        // The answer has three forms that the tests tell apart: flags such as "1:0", "0:0" for an
        // item that is not known, and an empty text when the command itself was not carried out.
        return Page()->CallString(SCRIPT_DISPID_RETURNPACKAGEOPTIONS, getter,
                                  ("string:" + item).c_str());
    }
    // Looks through the whole log text, so it shows that a line was written but not which call
    // wrote it.
    bool LoggedLine(const std::string &part) { return Logged().find(part) != std::string::npos; }
};

PORTICO_SUITE_LABELS(CommandTest, "threaded");

// A wrong count or wrong type is logged and answered true, and does nothing.
TEST_F(CommandTest, WrongParametersAreLoggedAndAnsweredTrue) {
    // In the expected texts, the number in brackets is the position of the first wrong parameter,
    // counted from 0: setSettings with an int as its third parameter logs (2), and
    // addDownloadOptions with an int as its sixth logs (5). When the count is wrong, the message
    // names the command or the count instead.
    struct {
        const char *Name;
        const char *Parameters;
        const char *Logged;
    } cases[] = {
        {"play", "int:1", "ScriptResponder:: incorrect # parameters play()"},
        {"setSettings", "bool:1|bool:1|bool:1|string:5", "incorrect # parameters setSettings()"},
        {"setSettings", "bool:1|bool:1|int:1|string:5|string:6", "incorrect parameters (2)"},
        {"launchProcess", "string:true|string:1", "incorrect parameters (1)"},
        {"setWindowSize", "int:1|string:2", "incorrect parameters (1)"},
        {"sendLog", "int:5", "incorrect parameters (0)"},
        {"sendError", "string:1|string:x", "incorrect parameters (0)"},
        {"navigate", "string:a", "incorrect # parameters navigate()"},
        {"addDownload", "string:a|string:b|string:c", "incorrect # parameters addDownload()"},
        {"addDownloadOptions", "string:a|string:b|string:c|string:d|bool:1|int:1",
         "incorrect parameters (5)"},
        {"removeDownload", "", "incorrect # parameters removeDownload()"},
        {"addPackage", "string:a|string:b|bool:1", "incorrect parameters (2)"},
        {"addPackageOptions", "string:a|string:b|string:c|bool:1", "incorrect # parameters"},
        {"setPackageActive", "string:a|int:1", "incorrect parameters (1)"},
        {"addPackageList", "string:a", "incorrect # parameters addPackageList()"},
        {"addPackageListOptions", "string:a|string:b|bool:1|string:x", "incorrect parameters (3)"},
        {"setPackageListOptions", "string:a|bool:1", "incorrect # parameters"},
        {"getPackageListActive", "bool:1", "incorrect parameters (0)"},
        {"minimize", "bool:1", "incorrect # parameters minimize()"},
        {"close", "bool:1", "incorrect # parameters close()"},
        {"sendAnalyticsEvent", "string:x", "incorrect parameters (0)"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(Bool(c.Name, c.Parameters), 1) << c.Name << " " << c.Parameters;
        EXPECT_TRUE(LoggedLine(c.Logged)) << c.Name << " " << c.Parameters;
    }
    // The rows include setWindowSize, navigate, minimize and close, so an empty list shows that
    // none of them got through to the view despite the true answer.
    EXPECT_EQ(view.calls, V());
    PackageOptions options;
    // The add rows use the name "a", so a package of that name would exist if one of them had
    // taken effect.
    EXPECT_EQ(LauncherLib_GetPackageOptions("a", &options), 0);
}

TEST_F(CommandTest, UnknownNamesAreUnhandled) {
    // Command names are matched with their case: "play" is a command and "Play" is not.
    EXPECT_EQ(Bool("Play"), 0);
    EXPECT_EQ(Bool(std::string(40, 'p')), 0);
    // A name is cut to 31 characters in the log. The closing bracket right after the 31st shows
    // that nothing of the remaining nine is written.
    EXPECT_TRUE(LoggedLine("Unhandled event [" + std::string(31, 'p') + "]"));
    EXPECT_EQ(Bool("noSuchCommand", "int:1"), 0);
    EXPECT_TRUE(LoggedLine("Unhandled event [noSuchCommand]"));
}

// A command answers only through its own method: called through another one
// it is unknown there, and does nothing.
TEST_F(CommandTest, CommandsAnswerOnlyThroughTheirOwnMethod) {
    // Each row pairs a real command with a method that does not serve it, so the refusal comes
    // from the pairing and not from an unknown name.
    struct {
        int Method;
        const char *Name;
        const char *Parameters;
    } cases[] = {
        {SCRIPT_DISPID_RETURNBOOL, "getSettings", nullptr},
        {SCRIPT_DISPID_RETURNBOOL, "openNativeDirectoryBrowserPage", "string:/start"},
        {SCRIPT_DISPID_RETURNBOOL, "getPackageOptions", "string:game"},
        {SCRIPT_DISPID_RETURNSTRING, "getSettings", nullptr},
        {SCRIPT_DISPID_RETURNSTRING, "close", nullptr},
        {SCRIPT_DISPID_RETURNSETTINGS, "openNativeDirectoryBrowserPage", "string:/start"},
        {SCRIPT_DISPID_RETURNSETTINGS, "minimize", nullptr},
        {SCRIPT_DISPID_RETURNPACKAGEOPTIONS, "getSettings", "string:game"},
        {SCRIPT_DISPID_RETURNPACKAGEOPTIONS, "getPackageActive", "string:game"},
    };
    for (auto &c : cases) {
        // The bool method answers a number, so its refusal is 0. The other three answer texts, and
        // their refusal is an empty one.
        if (c.Method == SCRIPT_DISPID_RETURNBOOL) {
            EXPECT_EQ(Bool(c.Name, c.Parameters), 0) << c.Name;
        } else
            EXPECT_EQ(Page()->CallString(c.Method, c.Name, c.Parameters), "") << c.Name;
        EXPECT_TRUE(LoggedLine("Unhandled event [" + std::string(c.Name) + "]"))
            << c.Method << " " << c.Name;
    }
    // The streamed part is evaluated only when the check fails, so at(0) is not reached on an
    // empty list.
    EXPECT_TRUE(view.calls.empty()) << view.calls.at(0);
}

TEST_F(CommandTest, ViewCommands) {
    EXPECT_EQ(Bool("setWindowSize", "int:640|int:480"), 1);
    EXPECT_EQ(Bool("beginMoveWindow"), 1);
    EXPECT_EQ(Bool("minimize"), 1);
    EXPECT_EQ(Bool("openNativeLogPage"), 1);
    // An address without a scheme is taken relative to Folder(). One with a scheme goes through
    // unchanged, and the scheme is recognised in capitals too.
    EXPECT_EQ(Bool("navigate", "string:skin/other.html|bool:false"), 1);
    EXPECT_EQ(Bool("navigate", "string:HTTPS://example.org/x|bool:0"), 1);
    EXPECT_EQ(Bool("close"), 1);
    // The whole list is compared, so the order of the calls and the absence of extra ones are
    // checked as well. The view here only records the close, and the model keeps working for the
    // steps below.
    EXPECT_EQ(view.calls, V({"SetWindowSize:640x480", "BeginMoveWindow", "Minimize",
                             "OpenNativeLogPage", "Navigate:" + Folder() + "skin/other.html",
                             "Navigate:HTTPS://example.org/x", "Close"}));
    // An address that would pass 1023 bytes is refused.
    std::string longName = "string:" + std::string(120, 'x');
    view.calls.clear();
    // This goes straight to the facade, because a text parameter from the page keeps only 127
    // bytes and could never reach the limit. The lengths run from 120 to 1,080 in steps of 120:
    // the eighth, 960, still fits with the folder in front, and the ninth does not.
    for (int i = 0; i < 9; i++)
        model->GetScriptFacade()->Navigate(std::string(120 * (i + 1), 'y').c_str(), 0);
    EXPECT_EQ(view.calls.size(), 8u);
}

TEST_F(CommandTest, LogAndErrorCommandsComeBackAsEvents) {
    EXPECT_EQ(Bool("sendLog", "string:from the page"), 1);
    // This command is accepted and answered true, but all it does is log that it is unimplemented.
    EXPECT_EQ(Bool("sendAnalyticsEvent", "int:3"), 1);
    EXPECT_EQ(Bool("sendError", "int:1|string:page trouble"), 1);
    std::string logged = Logged();
    EXPECT_NE(logged.find("[INFO] from the page"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Unimplemented"), std::string::npos) << logged;
    auto errors = Page()->CallsOf("__Launcher_reportlauncherError");
    ASSERT_EQ(errors.size(), 1u);
    // The code sent by the page comes back as the first argument, and its text as the third with
    // the level put in front.
    EXPECT_EQ(errors[0].Arguments[0], "I:1");
    EXPECT_EQ(errors[0].Arguments[2], "S:[ERROR] page trouble");
    // An error reported by the page leaves the view open, unlike a failed version check, which
    // closes it.
    EXPECT_EQ(view.Count("Close"), 0);
}

TEST_F(CommandTest, PackageCommandsReachTheEngine) {
    EXPECT_EQ(Bool("addPackage", "string:game|string:http://127.0.0.1:1/game|string:/tmp/g"), 1);
    // Adding the same name a second time is refused, and the package that is already there stays.
    EXPECT_EQ(Bool("addPackage", "string:game|string:http://127.0.0.1:1/game|string:/tmp/g"), 0);
    // A package added without options starts with both flags on.
    EXPECT_EQ(Options("getPackageOptions", "game"), "1:1");
    EXPECT_EQ(Bool("setPackageOptions", "string:game|bool:0|bool:1"), 1);
    EXPECT_EQ(Options("getPackageOptions", "game"), "0:1");
    // False here means that the engine does not know the package, whereas wrong parameters are
    // answered true.
    EXPECT_EQ(Bool("setPackageOptions", "string:nothing|bool:0|bool:1"), 0);
    EXPECT_EQ(Bool("getPackageActive", "string:game"), 1);
    EXPECT_EQ(Bool("setPackageActive", "string:game|bool:false"), 1);
    EXPECT_EQ(Bool("getPackageActive", "string:game"), 0);
    // An unknown package and a paused one both answer 0, so this answer alone does not show
    // whether the package exists.
    EXPECT_EQ(Bool("getPackageActive", "string:nothing"), 0);
    EXPECT_EQ(
        Bool("addPackageOptions", "string:tool|string:http://h/t|string:/tmp/t|bool:1|bool:0"), 1);
    EXPECT_EQ(Options("getPackageOptions", "tool"), "1:0");
    EXPECT_EQ(Bool("removePackage", "string:game"), 1);
    EXPECT_EQ(Bool("removePackage", "string:game"), 0);
    // After removal the flags read "0:0" and not an empty text, because the command ran and only
    // the package was missing.
    EXPECT_EQ(Options("getPackageOptions", "game"), "0:0");
}

TEST_F(CommandTest, PackageListCommandsReachTheEngine) {
    // The later commands find the list by its address, the second parameter. The first one is not
    // needed to look it up.
    const char *list = "string:unused|string:http://127.0.0.1:1/other.xml";
    EXPECT_EQ(Bool("addPackageList", list), 1);
    EXPECT_EQ(Options("getPackageListOptions", "http://127.0.0.1:1/other.xml"), "1:1");
    EXPECT_EQ(Bool("setPackageListOptions", "string:http://127.0.0.1:1/other.xml|bool:0|bool:0"),
              1);
    EXPECT_EQ(Options("getPackageListOptions", "http://127.0.0.1:1/other.xml"), "0:0");
    // An unknown list: false, and nothing changes.
    EXPECT_EQ(Bool("setPackageListOptions", "string:http://nowhere|bool:0|bool:0"), 0);
    EXPECT_EQ(Bool("getPackageListActive", "string:http://127.0.0.1:1/other.xml"), 1);
    // Without a current package the list has nothing to pause and stays active.
    EXPECT_EQ(Bool("setPackageListActive", "string:http://127.0.0.1:1/other.xml|bool:0"), 1);
    EXPECT_EQ(Bool("getPackageListActive", "string:http://127.0.0.1:1/other.xml"), 1);
    EXPECT_EQ(Bool("setPackageListActive", "string:http://nowhere|bool:0"), 0);
    EXPECT_EQ(Bool("removePackageList", "string:http://127.0.0.1:1/other.xml"), 1);
    EXPECT_EQ(Bool("getPackageListActive", "string:http://127.0.0.1:1/other.xml"), 0);
    // The options form sets the flags while adding, so no separate setPackageListOptions call is
    // needed to get "0:1".
    EXPECT_EQ(
        Bool("addPackageListOptions", "string:x|string:http://127.0.0.1:1/third.xml|bool:0|bool:1"),
        1);
    EXPECT_EQ(Options("getPackageListOptions", "http://127.0.0.1:1/third.xml"), "0:1");
}

TEST_F(CommandTest, DownloadCommandsReachTheEngine) {
    const char *download = "string:movie|string:http://127.0.0.1:1/m.torrent|string:/tmp/m|"
                           "string:http://127.0.0.1:1/skin";
    EXPECT_EQ(Bool("addDownload", download), 1);
    EXPECT_EQ(Bool("getDownloadActive", "string:movie"), 1);
    EXPECT_EQ(Bool("getDownloadActive", "string:unknown"), 0);
    // The engine pauses a download only while it downloads.
    PatcherClient *client = nullptr;
    // The test reaches past the commands to the engine's scripted client, so that it can put the
    // download into a chosen state and read back what the client itself holds.
    Patcher_GetClient(Engine(), &client);
    ScriptedDownloadInfo info{};
    // addDownload can answer before the client has the download, and the state can only be set on
    // one that it holds.
    testsupport::WaitUntil([&] { return ScriptedClient_GetDownload(client, "movie", &info) == 1; },
                           60);
    ASSERT_EQ(ScriptedClient_SetState(client, "movie", PATCHER_DOWNLOAD_STATE_DOWNLOAD), 1);
    // The controller's first poll may still be on its way: ask until it settled.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            // The command answers 1 even when the pause has not taken effect yet, so its answer
            // proves nothing. Only getDownloadActive going to 0 ends the wait, and the command is
            // sent again on each try.
            EXPECT_EQ(Bool("setDownloadActive", "string:movie|bool:0"), 1);
            return Bool("getDownloadActive", "string:movie") == 0;
        },
        60));
    // Asks the client as well, since the command's own answer could change without the pause
    // having reached the client.
    ASSERT_EQ(ScriptedClient_GetDownload(client, "movie", &info), 1);
    EXPECT_EQ(info.Active, 0);
    EXPECT_EQ(Bool("setDownloadActive", "string:unknown|bool:0"), 0);
    EXPECT_EQ(Bool("setDownloadOptions", "string:movie|bool:0|bool:1"), 1);
    EXPECT_EQ(Options("getDownloadOptions", "movie"), "0:1");
    EXPECT_EQ(Bool("removeDownload", "string:movie"), 1);
    EXPECT_EQ(Bool("removeDownload", "string:movie"), 0);
    EXPECT_EQ(Bool("addDownloadOptions", "string:clip|string:http://127.0.0.1:1/c.torrent|"
                                         "string:/tmp/c|string:http://127.0.0.1:1/skin|bool:1|"
                                         "bool:0"),
              1);
    EXPECT_EQ(Options("getDownloadOptions", "clip"), "1:0");
}

TEST_F(CommandTest, SettingsCommands) {
    // The text holds the three flags and then the two rates, in the order in which setSettings
    // takes them.
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getSettings"), "1:1:0:100:200");
    // Rates are unsigned decimals, taken as they come: the configured maximum
    // (2000 here) bounds them only when the launcher starts.
    EXPECT_EQ(Bool("setSettings", "bool:0|bool:1|bool:1|string:500|string:99999999999"), 1);
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getSettings"),
              "0:1:1:500:99999999999");
    auto changed = Page()->CallsOf("__Launcher_reportlauncherSettingsChanged");
    ASSERT_EQ(changed.size(), 1u);
    // Flags arrive as B: values and rates as N: values. One setSettings call gives one event that
    // carries all five settings.
    EXPECT_EQ(changed[0].Arguments, V({"B:FALSE", "B:TRUE", "B:TRUE", "N:500", "N:99999999999"}));
    // Twenty nines are more than a signed 64-bit number can hold, so the rate stops at the largest
    // one, 9223372036854775807, instead of wrapping round.
    EXPECT_EQ(Bool("setSettings", "bool:0|bool:1|bool:1|string:500|string:99999999999999999999"),
              1);
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getSettings"),
              "0:1:1:500:9223372036854775807");
    // A minus sign or a letter is not part of an unsigned decimal. Such a rate becomes 0, and the
    // command still succeeds and sets the flags.
    EXPECT_EQ(Bool("setSettings", "bool:1|bool:1|bool:0|string:-5|string:x"), 1);
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getSettings"), "1:1:0:0:0");
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getOther"), "");
    // The target's options follow the settings once it runs.
    model->Start();
    EXPECT_EQ(Bool("setSettings", "bool:0|bool:0|bool:0|string:1|string:2"), 1);
    // No list command was sent in this test, so the "0:0" can only have come from the settings.
    EXPECT_EQ(Options("getPackageListOptions", kListTarget), "0:0");
}

TEST_F(CommandTest, StringMethods) {
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSTRING, "openNativeDirectoryBrowserPage",
                                 "string:/start"),
              "/chosen/folder");
    EXPECT_EQ(view.calls, V({"OpenNativeDirectoryBrowserPage:/start"}));
    // Without its parameter the method answers an empty text and logs the wrong count, where the
    // bool method would answer true.
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSTRING, "openNativeDirectoryBrowserPage"), "");
    EXPECT_TRUE(
        LoggedLine("ScriptResponder:: incorrect # parameters openNativeDirectoryBrowserPage()"));
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSTRING, "other"), "");
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNPACKAGEOPTIONS, "getPackageOptions"), "");
    EXPECT_TRUE(LoggedLine(
        "ScriptFacade::ReceiveScriptPackageOptions() incorrect # parameters getPackageOptions()"));
    // The name resembles a real command, but it is not one that this method serves, so it is
    // logged as unhandled and answered with an empty text.
    EXPECT_EQ(Options("getOptions", "x"), "");
    EXPECT_TRUE(LoggedLine("Unhandled event [getOptions]"));
    // A text value keeps its first 127 bytes and the command still runs.
    view.calls.clear();
    std::string longValue = "string:" + std::string(140, 'x');
    EXPECT_EQ(Page()->CallString(SCRIPT_DISPID_RETURNSTRING, "openNativeDirectoryBrowserPage",
                                 longValue.c_str()),
              "/chosen/folder");
    EXPECT_EQ(view.calls, V({"OpenNativeDirectoryBrowserPage:" + std::string(127, 'x')}));
    EXPECT_EQ(Bool("sendLog", longValue.c_str()), 1);
    std::string logged = Logged();
    // The line break right after the 127th character shows that the text ends there.
    EXPECT_NE(logged.find("[INFO] " + std::string(127, 'x') + "\n"), std::string::npos) << logged;
    // 128 in a row must not appear anywhere in the log, which also rules out the full text being
    // written on some other line.
    EXPECT_EQ(logged.find(std::string(128, 'x')), std::string::npos) << logged;
    // So is a long address, which the page still navigates to.
    view.calls.clear();
    std::string address = "string:" + std::string(140, 'a') + "|bool:0";
    EXPECT_EQ(Bool("navigate", address.c_str()), 1);
    // The cut applies to the parameter before the folder is put in front, so all 127 remaining
    // bytes follow the folder.
    EXPECT_EQ(view.calls, V({"Navigate:" + Folder() + std::string(127, 'a')}));
}

// The four consent questions as the engine asks them: on this thread, with its
// API mutex free. Every command answers from inside them; a close asks the view
// to end and takes effect once the call returns.
TEST_F(CommandTest, CommandsInsideConsentQuestionsAnswer) {
    EXPECT_EQ(Bool("addPackage", "string:game|string:http://127.0.0.1:1/g|string:/tmp/g"), 1);
    std::vector<int> answers;
    // Runs inside the page function while the engine waits for its answer. Each of the seven steps
    // adds one entry that is 1 when it worked. The two comparisons read back what was set just
    // before, so a change must be visible at once and not only after the question ends.
    auto ask = [&] {
        answers.push_back(Bool("getPackageActive", "string:game"));
        answers.push_back(Bool("setPackageOptions", "string:game|bool:0|bool:1"));
        answers.push_back(Bool("setSettings", "bool:1|bool:1|bool:0|string:1|string:2"));
        answers.push_back(Bool("sendLog", "string:inside"));
        answers.push_back(Page()->CallString(SCRIPT_DISPID_RETURNSETTINGS, "getSettings") ==
                          "1:1:0:1:2");
        answers.push_back(Options("getPackageOptions", "game") == "0:1");
        answers.push_back(Bool("close"));
    };
    for (const char *name :
         {"__Patcher_reportpackageUpdateAvailable", "__Patcher_reportpackageAllowRestart"}) {
        // The action runs when the named function is called, and the answer is what that function
        // then returns to the engine.
        Page()->actions[name] = ask;
        Page()->answers[name] = BoolAnswer(1);
    }
    Patcher *engine = Engine();
    PatcherVersionCheckRecord record{};
    record.TargetVersion = 12;
    // hold starts at 1, so the 0 found after the process questions must have been written by the
    // call. It is set to 1 again before the second one for the same reason.
    int32_t target = 12, allow = 1, hold = 1;
    PatcherProcessRequest request{};
    Patcher_CallVersionCheck("game", engine, &target, &record);
    Patcher_CallAllowRestart(engine, &allow, "game");
    Patcher_CallPreProcess("game", engine, &hold, &request);
    EXPECT_EQ(hold, 0);
    hold = 1;
    Patcher_CallPostProcess("game", engine, &hold, &request);
    EXPECT_EQ(hold, 0);
    // Two of the four questions run the action, and each run adds seven entries, which makes 14.
    EXPECT_EQ(answers, std::vector<int>(14, 1));
    EXPECT_EQ(target, 12);
    EXPECT_EQ(allow, 1);
    // The close asked the view to end; the engine runs until the window's loop
    // has ended and the model goes.
    EXPECT_EQ(view.Count("Close"), 2);
    EXPECT_EQ(LauncherLib_IsInitialized(), 1);
    // A tick that returns 1 shows that the model is still running after both requests to close.
    EXPECT_EQ(model->Tick(), 1);
    EXPECT_TRUE(LoggedLine("[INFO] inside"));
}

TEST_F(CommandTest, UpdateAvailableAnswers) {
    // Target is the version the engine is left with when 12 is offered. No answer, 0 and false all
    // decline with 0; true accepts the offered 12; any other number is taken as it is, so 11 gives
    // 11.
    struct {
        bool Answered;
        ScriptResult Answer;
        int32_t Target;
    } cases[] = {{false, {}, 0},
                 {true, IntAnswer(11), 11},
                 {true, IntAnswer(0), 0},
                 {true, BoolAnswer(0), 0},
                 {true, BoolAnswer(1), 12}};
    Patcher *engine = Engine();
    PatcherVersionCheckRecord record{};
    record.PackageType = 3;
    Zyl_StrCopy(record.CurrentName, "1.0", sizeof(record.CurrentName));
    record.CurrentVersion = 10;
    Zyl_StrCopy(record.TargetName, "1.2", sizeof(record.TargetName));
    record.TargetVersion = 12;
    for (auto &c : cases) {
        // Removes the answer of the row before, so that a row without an answer is really
        // unanswered.
        Page()->answers.erase("__Patcher_reportpackageUpdateAvailable");
        if (c.Answered)
            Page()->answers["__Patcher_reportpackageUpdateAvailable"] = c.Answer;
        // Set to 12 again for each row, because the call overwrites it with the outcome.
        int32_t target = 12;
        Patcher_CallVersionCheck("game", engine, &target, &record);
        EXPECT_EQ(target, c.Target);
    }
    // The first call is the one from the row without an answer: the page is called with the full
    // details whether or not it answers.
    EXPECT_EQ(Page()->CallsOf("__Patcher_reportpackageUpdateAvailable").at(0).Arguments,
              V({"S:game", "I:3", "S:1.0", "I:10", "S:1.2", "I:12"}));
}

TEST_F(CommandTest, AllowRestartAnswers) {
    // Here a missing answer allows the restart, the opposite of the update question. An int allows
    // it when it is not 0, so 7 counts as yes and comes back as 1.
    struct {
        bool Answered;
        ScriptResult Answer;
        int32_t Allow;
    } cases[] = {{false, {}, 1},          {true, IntAnswer(1), 1}, {true, BoolAnswer(1), 1},
                 {true, IntAnswer(7), 1}, {true, IntAnswer(0), 0}, {true, BoolAnswer(0), 0}};
    CloseModel();
    // The last argument keeps the page from being loaded, so the state before PageLoaded() can be
    // tested. The fixture's own model must be closed first.
    ASSERT_EQ(Open(frontendtest::DefaultConfig(), true, false), 1);
    Patcher *engine = Engine();
    // Before the page has loaded: not yet, and the page is not asked.
    Page()->answers["__Patcher_reportpackageAllowRestart"] = IntAnswer(1);
    int32_t early = 0;
    Patcher_CallAllowRestart(engine, &early, "launcher");
    EXPECT_EQ(early, 0);
    EXPECT_TRUE(Page()->CallsOf("__Patcher_reportpackageAllowRestart").empty());
    PageLoaded();
    for (auto &c : cases) {
        Page()->answers.erase("__Patcher_reportpackageAllowRestart");
        if (c.Answered)
            Page()->answers["__Patcher_reportpackageAllowRestart"] = c.Answer;
        int32_t allow = 0;
        Patcher_CallAllowRestart(engine, &allow, "launcher");
        EXPECT_EQ(allow, c.Allow);
    }
    // The early question made no call, so the first record belongs to the first row of the table.
    EXPECT_EQ(Page()->CallsOf("__Patcher_reportpackageAllowRestart").at(0).Arguments,
              V({"S:launcher"}));
}

TEST_F(CommandTest, PerformRestartClosesThenTellsThePage) {
    Patcher_QueuePerformRestart(Engine());
    // Queued behind the restart, so it would be handled in the same tick if the queue went on
    // after it.
    Patcher_QueueLog(Engine(), 1, "not delivered");
    model->Tick();
    EXPECT_EQ(view.Count("Close"), 1);
    ASSERT_FALSE(Page()->calls.empty());
    // The restart report is the last call the page gets, which shows that the log entry queued
    // after it did not follow it there.
    EXPECT_EQ(Page()->calls.back().Name, "__Patcher_reportpackagePerformRestart");
    EXPECT_EQ(Page()->calls.back().Arguments, V());
}

TEST_F(CommandTest, PageVersionCheck) {
    struct {
        bool Answered;
        ScriptResult Answer;
        // In the mismatch text the page's version comes first and the expected one second. A true
        // counts as 1, so it gives [1/5] and is not taken as agreement.
        const char *Error;
    } cases[] = {{true, IntAnswer(5), nullptr},
                 {true, IntAnswer(4), "S:ScriptFacade version mismatch [4/5]"},
                 {true, BoolAnswer(1), "S:ScriptFacade version mismatch [1/5]"},
                 {false, {}, "S:Unable to test version"}};
    for (auto &c : cases) {
        // The check runs once for each opened model, so every row needs a new one. The view's
        // record outlives the model and has to be cleared by hand, or a Close from an earlier row
        // would be counted again.
        CloseModel();
        view.calls.clear();
        ASSERT_EQ(Open(frontendtest::DefaultConfig(), true, false), 1);
        if (c.Answered)
            Page()->answers["__Launcher_getVersion"] = c.Answer;
        model->OnDocumentComplete();
        model->OnDocumentComplete(); // checked once only
        EXPECT_EQ(Page()->CallsOf("__Launcher_getVersion").size(), 1u);
        auto errors = Page()->CallsOf("__Launcher_reportlauncherError");
        if (c.Error == nullptr) {
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(view.Count("Close"), 0);
        } else {
            // Has to stop the test on a mismatch, because the next lines index the first error.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].Arguments.at(0), "I:18");
            // The first argument is the error code, the same 18 for a mismatch and for a page that
            // gives no version.
            EXPECT_EQ(errors[0].Arguments.at(2), c.Error);
            EXPECT_EQ(view.Count("Close"), 1);
        }
    }
}

TEST_F(CommandTest, NoEngineCallAfterShutdown) {
    CloseModel();
    ASSERT_EQ(LauncherLib_IsInitialized(), 0);
    // A model whose engine is gone (closing) answers page calls without it.
    ASSERT_EQ(Open(), 1);
    // The page's close only asks the view to end. The call to model->Close() after it is what
    // takes the engine away.
    EXPECT_EQ(Bool("close"), 1);
    model->Close();
    // The parameters are right in count and type, so the 0 comes from the missing engine; wrong
    // ones would be answered with 1.
    EXPECT_EQ(Bool("addPackage", "string:a|string:b|string:c"), 0);
    // Without an engine the answer is empty and not "0:0", which would mean that the engine was
    // asked and did not know the package.
    EXPECT_EQ(Options("getPackageOptions", "a"), "");
    // A closed model answers 0 to a tick, where a running one answers 1.
    EXPECT_EQ(model->Tick(), 0);
}

} // namespace
