// Create-process, shell and COM-register commands with real programs: exit codes,
// arguments with blanks and quotes, stop requests, and a stand-in xdg-open placed
// first on PATH.
#include "tests/patcher/installer_support.h"

#include "patcher/installer/createprocesscommand.h"
#include "patcher/installer/macro.h"
#include "tests/support/labels.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace installertest {
namespace {

// Runs real programs through installer commands and judges them by what they leave behind: an exit
// code compared with the expected one, files written by small scripts, and the fixture's errors
// and logs. Most tests build a command as document text, wrap it in a list and run it; the stop
// test fills a command record by hand so that it can pass its own stop flag. Process commands wait
// for their program, but shell commands do not, so those tests poll for the output file before
// reading it.
std::string Process(const std::string &app, const std::string &args, const std::string &expected,
                    const std::string &show = "true", const std::string &folder = "") {
    return Command("CreateProcessCommand", {{"App", app},
                                            {"Args", args},
                                            {"CurrentDirectory", folder},
                                            {"ShowWindow", show},
                                            {"ExpectedReturnCode", expected}});
}

// The scripts are started as programs, so they need both the interpreter line and the execute
// permission.
void WriteScript(const std::string &path, const std::string &body) {
    testsupport::WriteFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

// Waits (bounded) for a file a started program writes.
bool WaitForFile(const std::string &path) {
    // At most 2000 rounds of 5 ms, so about 10 seconds of sleeping before the wait is given up.
    for (int i = 0; i < 2000; i++) {
        // Existence alone is not enough: the shell creates the redirected file empty before printf
        // writes to it, and a reader could arrive in between.
        if (testsupport::FileExists(path) && !testsupport::ReadFile(path).empty())
            return true;
        usleep(5000);
    }
    return false;
}

TEST_F(InstallerTest, ProcessExitCodesAgainstTheExpectedOne) {
    // A nonzero exit code is a success when it is the expected one. The quotes keep "exit 3"
    // together as the one argument that -c takes.
    EXPECT_EQ(1, Run(List(Process("/bin/sh", "-c \"exit 3\"", "3")))) << Dump();
    EXPECT_EQ(1, Run(List(Process("/bin/sh", "-c \"exit 0\"", "0", "false"))));
    errors.clear();
    EXPECT_EQ(0, Run(List(Process("/bin/sh", "-c \"exit 3\"", "0"))));
    ASSERT_EQ(1u, errors.size()) << Dump(); // the command's error is the run's only one
    EXPECT_EQ("Process returned wrong response code. [Expected: 0] [Actual: 3] [App: /bin/sh] "
              "[Args: -c \"exit 3\"] [CurrentDirectory ]",
              errors[0].second);
    EXPECT_EQ(9, errors[0].first);
    // A program that cannot start fails even when -1 was expected.
    errors.clear();
    // The failed start gives -1 as the actual code, equal to the expected one, so comparing the
    // two numbers alone would let it pass.
    EXPECT_EQ(0, Run(List(Process("{RootPath}missing", "", "-1"))));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ("Process returned wrong response code. [Expected: -1] [Actual: -1] [App: " + root() +
                  "missing] [Args: ] [CurrentDirectory ]",
              errors[0].second);
    errors.clear();
    // /bin/true would return the expected 0, so the failure comes from the ShowWindow word alone.
    EXPECT_EQ(0, Run(List(Process("/bin/true", "", "0", "yes"))));
    EXPECT_EQ(1, ErrorCount("Unknown create process command ShowWindow type. [yes]"));
}

TEST_F(InstallerTest, ProcessGetsItsArgumentsAndFolder) {
    std::string folder = root() + "with blank";
    std::filesystem::create_directories(folder);
    std::string script = folder + "/args.sh";
    // Records the working folder first and then each argument in brackets, so that wrongly split
    // or joined arguments show. The exit code 7 tells a finished script from one that failed
    // early.
    WriteScript(script, "pwd > out.txt\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> out.txt; "
                        "done\nexit 7\n");
    // Document paths may use '\'; the arguments stay as written.
    std::string app = script;
    for (char &c : app)
        if (c == '/')
            c = '\\';
    // With the entities decoded the text is "a b" "say ""hi""" c\d. Quotes group words, a doubled
    // quote inside them stands for one quote character, and a backslash is an ordinary character,
    // which gives three arguments.
    ASSERT_EQ(1, Run(List(Process(app, "\"a b\" &quot;say &quot;&quot;hi&quot;&quot;&quot; c\\d",
                                  "7", "true", folder))))
        << Dump();
    // The first line, and the place where the relative out.txt was written, both show that
    // CurrentDirectory was used.
    EXPECT_EQ(folder + "\n[a b]\n[say \"hi\"]\n[c\\d]\n",
              testsupport::ReadFile(folder + "/out.txt"));
}

TEST_F(InstallerTest, ProcessWaitGivesUpOnStop) {
    void *record = nullptr;
    // The record starts as null and is made by this call, so it has to come before any property is
    // set.
    CreateProcessCommand_SetDefaults(&record, "");
    CreateProcessCommand_SetProperty(record, "App", "/bin/sleep");
    CreateProcessCommand_SetProperty(record, "Args", "2");
    MacroListStruct *macros = nullptr;
    Macro_Create(&macros);
    StopFlag stop;
    // Set before the command starts, so the wait finds the request while sleep still has about two
    // seconds to go.
    StopFlag_Set(&stop, 1);
    EXPECT_EQ(0, CreateProcessCommand_Execute(record, macros, &stop));
    ASSERT_EQ(1u, errors.size());
    // Giving up is reported like a wrong exit code, with -1 because no real one was received.
    EXPECT_NE(std::string::npos, errors[0].second.find("[Actual: -1] [App: /bin/sleep]"));
    Macro_Destroy(&macros);
    CreateProcessCommand_Destroy(&record);
    EXPECT_EQ(nullptr, record);
}

std::string Shell(const std::string &operation, const std::string &file,
                  const std::string &parameters = "", const std::string &show = "Normal") {
    return Command("ShellCommand", {{"Operation", operation},
                                    {"File", file},
                                    {"Parameters", parameters},
                                    {"Directory", "{RootPath}"},
                                    {"Show", show}});
}

// Replaces the desktop's opener with a script that notes its arguments in the marker file, so
// tests can see what would have been opened without opening it.
class ShellTest : public InstallerTest {
  protected:
    void SetUp() override {
        InstallerTest::SetUp();
        bin = dir_ / "bin";
        marker = dir_ / "opened.txt";
        Zyl_CreateDirectory(bin.c_str(), 0, 0);
        Zyl_CreateDirectory(root().c_str(), 0, 0);
        // Writes the argument count and the first argument. A count of 1 proves that a path with
        // blanks or quotes arrived in one piece.
        WriteScript(bin + "/xdg-open", "printf '%s|%s\\n' \"$#\" \"$1\" > '" + marker + "'\n");
        const char *path = getenv("PATH");
        // The script's folder goes in front, so it is found before an installed xdg-open; the old
        // search path stays behind it for the other programs.
        setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    std::string bin, marker;
};

PORTICO_SUITE_LABELS(ShellTest, "threaded");

TEST_F(ShellTest, OpensDocumentsAndFoldersThroughXdgOpen) {
    std::string document = root() + "read \"me\".txt";
    testsupport::WriteFile(document, "text");
    ASSERT_EQ(1, Run(List(Shell("open", "{RootPath}read &quot;me&quot;.txt")))) << Dump();
    ASSERT_TRUE(WaitForFile(marker));
    EXPECT_EQ("1|" + document + "\n", testsupport::ReadFile(marker));
    // Without this the next wait would be satisfied at once by the marker of the previous command.
    unlink(marker.c_str());
    ASSERT_EQ(1, Run(List(Shell("explore", "{RootPath}")))) << Dump();
    ASSERT_TRUE(WaitForFile(marker));
    EXPECT_EQ("1|" + root() + "\n", testsupport::ReadFile(marker));
    unlink(marker.c_str());
    // An empty operation opens the file as "open" does, and an address is passed on unchanged,
    // blank included.
    ASSERT_EQ(1, Run(List(Shell("", "https://example.invalid/a b"))));
    ASSERT_TRUE(WaitForFile(marker));
    EXPECT_EQ("1|https://example.invalid/a b\n", testsupport::ReadFile(marker));
}

TEST_F(ShellTest, StartsExecutablesAndRefusesUnknownWords) {
    std::string program = root() + "tool.sh";
    std::string out = dir_ / "tool.txt";
    WriteScript(program, "printf '%s,' \"$@\" > '" + out + "'\n");
    // An executable file is started directly with its parameters split into x and y z, and the
    // script ends each with a comma.
    ASSERT_EQ(1, Run(List(Shell("open", "{RootPath}tool.sh", "x \"y z\"", "Hide")))) << Dump();
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ("x,y z,", testsupport::ReadFile(out));

    EXPECT_EQ(0, Run(List(Shell("print", "{RootPath}tool.sh"))));
    EXPECT_EQ(1, ErrorCount("Shell operation not supported on this platform. [print]"));
    EXPECT_EQ(0, Run(List(Shell("open", "{RootPath}tool.sh", "", "Sideways"))));
    EXPECT_EQ(1, ErrorCount("Unknown shell command ShowCommand type. [Sideways]"));
    EXPECT_EQ(0, Run(List(Shell("open", ""))));
    EXPECT_EQ(1, ErrorCount("ShellExecute failed. [Return Code: 2]"));
    EXPECT_FALSE(testsupport::FileExists(marker)); // nothing reached the opener
}

TEST_F(InstallerTest, ComRegisterChecksItsWordsAndSucceeds) {
    // Nothing is registered on this platform: the command logs the line it stands for and
    // succeeds, so a list containing it can go on. Unregister adds the /u.
    ASSERT_EQ(1, Run(List(Command("ComRegisterCommand",
                                  {{"Path", "{RootPath}x.dll"}, {"Unregister", "true"}}))));
    EXPECT_EQ(1, LogCount("COM registration not supported on this platform"));
    EXPECT_EQ(1, LogCount("regsvr32 /s /u " + root() + "x.dll"));
    EXPECT_EQ(1, LogCount("Running [ComRegister] installer command."));
    EXPECT_EQ(0,
              Run(List(Command("ComRegisterCommand", {{"Path", "x.dll"}, {"Unregister", "1"}}))));
    EXPECT_EQ(1, ErrorCount("Unknown add com register command Unregister type. [1]"));
    // The path's 316 characters are fewer than the 320 that macro expansion refuses, but "regsvr32
    // /s " in front adds 12 and makes 328, and the command fails.
    EXPECT_EQ(0, Run(List(Command("ComRegisterCommand", {{"Path", std::string(316, 'p')}}))));
    EXPECT_EQ(1, ErrorCount("Regsvr32 Failed. [" + std::string(316, 'p') + "]"));
}

} // namespace
} // namespace installertest
