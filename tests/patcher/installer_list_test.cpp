// Installer command lists: XML round trips for every command type, legacy and
// unknown elements, copies, and the run of a list (order, failure, stop).
#include "tests/patcher/installer_support.h"

#include "core/registry.h"
#include "patcher/installer/installer.h"

namespace installertest {
namespace {

// One command of every type with values that need escaping.
std::string EveryType() {
    // The texts are given already escaped, as they must stand in the XML. The order matters too:
    // the round-trip test expects seven commands and reads the type of the third one by its index.
    return List(
        Command("RegistryCommand", {{"Class", "Machine"},
                                    {"Type", "Dword"},
                                    {"Path", "Software\\Vexil &amp; Co"},
                                    {"Name", "Count"},
                                    {"Value", "12"},
                                    {"DeleteKey", "true"}}) +
        Command("CreateProcessCommand", {{"App", "{RootPath}setup.exe"},
                                         {"Args", "/q &quot;a b&quot;"},
                                         {"CurrentDirectory", "{RootPath}"},
                                         {"ShowWindow", "false"},
                                         {"ExpectedReturnCode", "3"}}) +
        Command("DXCreateProcessCommand", {{"App", "dxsetup.exe"}, {"Args", "/silent"}}) +
        Command("ShellCommand", {{"Operation", "open"},
                                 {"File", "readme &lt;1&gt;.txt"},
                                 {"Parameters", "-x"},
                                 {"Directory", "{RootPath}"},
                                 {"Show", "Maximized"}}) +
        Command("ComRegisterCommand", {{"Path", "{RootPath}x.dll"}, {"Unregister", "true"}}) +
        Command("ShortcutCommand", {{"TargetFile", "{RootPath}game"},
                                    {"Args", "-windowed"},
                                    {"LinkFile", "{StartMenu}Game\\Game.lnk"},
                                    {"Description", "Play"},
                                    {"ShowWindowCommand", "Minimized"},
                                    {"CurrentDirectory", "{RootPath}"},
                                    {"IconFile", "{RootPath}game.png"},
                                    {"IconIndex", "0"},
                                    {"DeleteShortcut", "false"}}) +
        Command("AddUninstallerCommand", {{"ApplicationName", "Game"},
                                          {"UninstallerKey", "Game"},
                                          {"UninstallerPath", "{RootPath}uninstall"},
                                          {"Publisher", "Vexil"},
                                          {"DeleteUninstallKey", "false"}}));
}

// The text of the first write is the yardstick. A list parsed from that text and a list copied in
// memory must both write exactly the same text, so a property lost or changed on either way shows
// up without comparing fields one by one.
TEST_F(InstallerTest, EveryTypeSurvivesWriteParseAndCopy) {
    InstallerCommandList *list = nullptr;
    InstallerCommandList *again = nullptr;
    InstallerCommandList *copy = nullptr;
    Installer_Create(&list);
    Installer_Create(&again);
    Installer_Create(&copy);
    ASSERT_EQ(1, ParseList(list, EveryType())) << Dump();
    int count = 0;
    Installer_GetCount(list, &count);
    // Asserted, not just expected, because the next step reads a command by its index.
    ASSERT_EQ(7, count);
    const char *type = nullptr;
    // Indexes count from 0, so 2 is the third command. It must keep its own type name, although it
    // takes properties of the plain create-process command.
    ASSERT_EQ(1, Installer_GetCommandType(list, 2, &type));
    EXPECT_STREQ("DXCreateProcessCommand", type);

    std::string written = WriteList(list);
    // The written form names the alias and keeps escaped texts.
    EXPECT_NE(std::string::npos, written.find("xsi:type=\"DXCreateProcessCommand\"")) << written;
    // A raw "&" in the output would be broken XML for the second parse, and escaping twice would
    // give "&amp;amp;". This search fails in both cases.
    EXPECT_NE(std::string::npos, written.find("Vexil &amp; Co")) << written;
    ASSERT_EQ(1, ParseList(again, written));
    EXPECT_EQ(written, WriteList(again));
    ASSERT_EQ(1, Installer_CopyCommands(copy, list));
    EXPECT_EQ(written, WriteList(copy));
    // A copy replaces what the target held.
    ASSERT_EQ(1, Installer_CopyCommands(copy, list));
    // The target already held seven commands from the first copy, so a copy that appended would
    // give 14 here.
    Installer_GetCount(copy, &count);
    EXPECT_EQ(7, count);
    EXPECT_TRUE(errors.empty()) << Dump();
    // Destroy takes the address of the pointer so that it can clear it, which is checked on the
    // first list below.
    Installer_Destroy(&list);
    Installer_Destroy(&again);
    Installer_Destroy(&copy);
    EXPECT_EQ(nullptr, list);
}

// Of five elements only the first (legacy) and the last (a registry command without properties)
// become commands. The three between are skipped with a log line each, and the parse still
// succeeds.
TEST_F(InstallerTest, LegacyUnknownAndEmptyCommands) {
    InstallerCommandList *list = nullptr;
    Installer_Create(&list);
    ASSERT_EQ(1, ParseList(list, List("<PostProcessCommand>c:\\x\\y.exe</PostProcessCommand>"
                                      "<Something/>"
                                      "<Command><App>a</App></Command>"
                                      "<Command xsi:type=\"FormatDiskCommand\"/>"
                                      "<Command xsi:type=\"RegistryCommand\"/>")));
    int count = 0;
    Installer_GetCount(list, &count);
    ASSERT_EQ(2, count) << Dump();
    // The index is the element's position in the XML, not in the resulting list. Skipped elements
    // use up a number, so the three lines name 1, 2 and 3 although only one command was stored
    // before them.
    EXPECT_EQ(1, LogCount("Unknown command name. [Command Index: 1] [Name: Something]. "
                          "Skipping..."));
    EXPECT_EQ(1, LogCount("Command node found with no command \"type\" node. [Command Index: 2]. "
                          "Skipping..."));
    EXPECT_EQ(1, LogCount("Unknown command type. [Command Index: 3] [Type: FormatDiskCommand]. "
                          "Skipping..."));
    std::string written = WriteList(list);
    // The legacy element turns into a create-process command with its text as the program. The
    // line break and the eight spaces are part of the match, so a change to the writer's
    // indentation fails here too.
    EXPECT_NE(std::string::npos,
              written.find("<Command xsi:type=\"CreateProcessCommand\">\n        "
                           "<App>c:\\x\\y.exe</App>"))
        << written;
    // The legacy element gave only a path, so these two values are the defaults filled in for it.
    EXPECT_NE(std::string::npos, written.find("<ShowWindow>true</ShowWindow>"));
    EXPECT_NE(std::string::npos, written.find("<ExpectedReturnCode>0</ExpectedReturnCode>"));
    // The registry command without children holds every default.
    EXPECT_NE(std::string::npos, written.find("<Class>User</Class>"));
    EXPECT_NE(std::string::npos, written.find("<Type>Char</Type>"));
    EXPECT_NE(std::string::npos, written.find("<DeleteKey>false</DeleteKey>"));
    // Parsing again replaces the list.
    ASSERT_EQ(1, ParseList(list, List("")));
    // An empty list counts as a good parse and still drops the two commands held before.
    Installer_GetCount(list, &count);
    EXPECT_EQ(0, count);
    Installer_Destroy(&list);
}

TEST_F(InstallerTest, OverlongPropertyAbortsTheParseKeepingEarlierCommands) {
    InstallerCommandList *list = nullptr;
    Installer_Create(&list);
    // One character over the longest path accepted, which is 319.
    std::string longPath(320, 'p');
    EXPECT_EQ(0, ParseList(list, List(Command("RegistryCommand", {{"Path", "ok"}}) +
                                      Command("RegistryCommand", {{"Path", longPath}}) +
                                      Command("RegistryCommand", {{"Path", "later"}}))));
    // The bad command is not kept and the one after it is never reached. Only "ok" remains, so a
    // caller must go by the parse result and not by the count.
    int count = 0;
    Installer_GetCount(list, &count);
    EXPECT_EQ(1, count);
    EXPECT_EQ(1, ErrorCount("Failed to set property for command. [Path]"));
    // The wording speaks of executing, but it comes from the parse: nothing has been run here. The
    // index counts from 0, so 1 is the overlong command.
    EXPECT_EQ(1, ErrorCount("Command failed to execute. Aborting install. [Command Index: 1]"));
    // 319 characters still fit.
    EXPECT_EQ(1, ParseList(list, List(Command("RegistryCommand", {{"Path", longPath.substr(1)}}))));
    Installer_Destroy(&list);
}

TEST_F(InstallerTest, ListsHoldAtMostTheirLimit) {
    InstallerCommandList *list = nullptr;
    Installer_Create(&list);
    std::string commands;
    // Six more than fit. The last element has index INSTALLER_MAX_COMMANDS + 5, the one looked for
    // in the log below.
    for (int i = 0; i < INSTALLER_MAX_COMMANDS + 6; i++)
        commands += "<Command xsi:type=\"ComRegisterCommand\"/>";
    // Too many commands is no failure, unlike an overlong property: the surplus is skipped and the
    // parse returns 1.
    ASSERT_EQ(1, ParseList(list, List(commands)));
    int count = 0;
    Installer_GetCount(list, &count);
    EXPECT_EQ(INSTALLER_MAX_COMMANDS, count);
    EXPECT_EQ(1, LogCount("Too many commands. [Command Index: " +
                          std::to_string(INSTALLER_MAX_COMMANDS + 5) + "]. Skipping..."));
    Installer_Destroy(&list);
}

TEST_F(InstallerTest, EmptyListRunsAndLogsStartAndEnd) {
    EXPECT_EQ(1, Run(List("")));
    EXPECT_EQ(1, LogCount("Installer execute starting."));
    EXPECT_EQ(1, LogCount("Installer execute complete."));
    // Without an "installer.config.xml" the run says so and goes on.
    EXPECT_EQ(1, LogCount("installer.config.xml not found."));
    // The absent config file is only logged and adds no error event.
    EXPECT_TRUE(errors.empty());
}

// The name doubles as the value's content. The class can be set so that a test can pass one that
// the command rejects.
std::string WriteValue(const std::string &name, const std::string &cls = "User") {
    return Command("RegistryCommand",
                   {{"Class", cls}, {"Path", "Software\\Run"}, {"Name", name}, {"Value", name}});
}

// Returns 0 for a missing key as well as for a missing value, so it also works when no command has
// written anything yet. It looks under the current user, where the default class "User" writes.
int ValueExists(const char *name) {
    RegistryStruct *key = nullptr;
    if (!Registry_OpenExistingKey(&key, REGISTRY_ROOT_CURRENT_USER, "Software\\Run"))
        return 0;
    char text[64];
    int found = Registry_GetString(key, name, text, sizeof(text));
    Registry_CloseKey(&key);
    return found;
}

// The class "user" in the second command differs from the valid "User" only in case. It passes the
// parse and fails when the command runs, so the first command has already taken effect.
TEST_F(InstallerTest, FailedCommandStopsTheRunAndIsReportedOnce) {
    EXPECT_EQ(0,
              Run(List(WriteValue("first") + WriteValue("second", "user") + WriteValue("third"))));
    // Nothing is rolled back: what ran before the failure stays.
    EXPECT_EQ(1, ValueExists("first"));
    EXPECT_EQ(0, ValueExists("third"));
    // One error event, the command's own with its result; the run says where
    // it ended.
    ASSERT_EQ(1u, errors.size()) << Dump();
    EXPECT_EQ("Unknown registry command Class type. [user]", errors[0].second);
    // This message counts commands from 1, while the parse messages count from 0.
    EXPECT_EQ(1, LogCount("Installer failed. [Command 2 of 3: RegistryCommand]")) << Dump();
    EXPECT_EQ(0, LogCount("Installer execute complete."));
    // Each command is logged before it runs; the third never was.
    EXPECT_EQ(2, LogCount("Running [Registry] installer command.")) << Dump();
    EXPECT_EQ(1, LogCount("Name: [second]"));
}

TEST_F(InstallerTest, StopRequestBeforeACommandReturnsZeroAndRunsNothingMore) {
    StopFlag stop;
    // Set before the run starts, so the very first command must already see it.
    StopFlag_Set(&stop, 1);
    EXPECT_EQ(0, Run(List(WriteValue("first")), &stop));
    EXPECT_EQ(0, ValueExists("first"));
    EXPECT_EQ(0, LogCount("Installer execute complete."));
    // A stop returns 0 just as a failure does. What tells them apart here is that a stop leaves no
    // error event.
    EXPECT_TRUE(errors.empty()) << Dump();
    // The same list runs to its end once the stop is lifted, and again the same.
    StopFlag_Set(&stop, 0);
    EXPECT_EQ(1, Run(List(WriteValue("first") + WriteValue("second")), &stop));
    // The values exist by now, so this shows that writing them again is a success and a list can
    // be repeated.
    EXPECT_EQ(1, Run(List(WriteValue("first") + WriteValue("second")), &stop));
    EXPECT_EQ(1, ValueExists("second"));
}

} // namespace
} // namespace installertest
