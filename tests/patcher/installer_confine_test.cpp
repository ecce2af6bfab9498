// Where installer commands may act: files written, changed or deleted, working
// folders, opened files and uninstaller programs stay in the installation and
// the user's shortcut folders (desktop, applications menu). Anything else is
// refused with an error, marks the run refused and touches nothing.
#include "tests/patcher/installer_support.h"

#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "core/registry.h"

namespace installertest {
namespace {

namespace fs = std::filesystem;

// Every entry below top (folders and files, links not followed) with its
// content for files.
std::map<std::string, std::string> Listing(const std::string &top) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        std::string name = fs::relative(it->path(), top).string();
        entries[name] = it->is_symlink()        ? "link"
                        : it->is_regular_file() ? testsupport::ReadFile(it->path())
                                                : "folder";
    }
    return entries;
}

std::string Shortcut(const std::string &link, const std::string &remove) {
    return Command(
        "ShortcutCommand",
        {{"TargetFile", "{RootPath}game"}, {"LinkFile", link}, {"DeleteShortcut", remove}});
}

class ConfineTest : public InstallerTest {
  protected:
    void SetUp() override {
        InstallerTest::SetUp();
        outside = dir_ / "outside";
        fs::create_directories(outside);
        fs::create_directories(root());
        testsupport::WriteFile(outside + "/victim.desktop", "keep");
        testsupport::WriteFile(root() + "tool.sh", "#!/bin/sh\nexit 0\n");
        chmod((root() + "tool.sh").c_str(), 0755);
        // A link the user made inside the installation, pointing out of it.
        ASSERT_EQ(0, symlink(outside.c_str(), (root() + "linked").c_str()));
    }
    std::string outside;
};

PORTICO_SUITE_LABELS(ConfineTest, "threaded");

TEST_F(ConfineTest, CommandsAimedOutsideAreRefusedAndChangeNothing) {
    const std::string bad = outside + "/victim.desktop";
    struct Case {
        const char *name;
        std::string command;
        std::string error;
    } cases[] = {
        {"shortcut created outside", Shortcut(outside + "/made/new.desktop", "false"),
         "Refusing shortcut outside the installation and the shortcut folders [" + outside +
             "/made/new.desktop]"},
        {"shortcut deleted outside", Shortcut(bad, "true"),
         "Refusing shortcut outside the installation and the shortcut folders [" + bad + "]"},
        {"shortcut climbing out", Shortcut("{RootPath}..\\outside\\victim.desktop", "true"),
         "Refusing shortcut outside the installation and the shortcut folders [" + root() +
             "../outside/victim.desktop]"},
        {"shortcut through a link", Shortcut("{RootPath}linked\\victim.desktop", "true"),
         "Refusing shortcut outside the installation and the shortcut folders [" + root() +
             "linked/victim.desktop]"},
        {"shortcut beside the menu", Shortcut(home + "/.local/share/other/x.desktop", "false"),
         "Refusing shortcut outside the installation and the shortcut folders [" + home +
             "/.local/share/other/x.desktop]"},
        {"process working folder",
         Command("CreateProcessCommand",
                 {{"App", "/bin/true"}, {"CurrentDirectory", outside}, {"ShowWindow", "true"}}),
         "Refusing working folder outside the installation and the shortcut folders [" + outside +
             "]"},
        {"shell working folder",
         Command("ShellCommand", {{"File", "{RootPath}tool.sh"}, {"Directory", outside}}),
         "Refusing working folder outside the installation and the shortcut folders [" + outside +
             "]"},
        {"shell file", Command("ShellCommand", {{"File", "/bin/rm"}, {"Parameters", bad}}),
         "Refusing file outside the installation and the shortcut folders [/bin/rm]"},
        {"uninstaller program",
         Command("AddUninstallerCommand", {{"ApplicationName", "G"},
                                           {"UninstallerKey", "G"},
                                           {"UninstallerPath", "/bin/rm -rf " + root()}}),
         "Refusing uninstaller outside the installation and the shortcut folders [/bin/rm]"},
    };
    auto before = Listing(dir_.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        int refused = -1;
        EXPECT_EQ(0, RunChecked(List(c.command), &refused)) << Dump();
        EXPECT_EQ(1, refused);
        EXPECT_EQ(1, ErrorCount(c.error)) << Dump();
        EXPECT_EQ(before, Listing(dir_.path()));
    }
    EXPECT_EQ(0, Registry_KeyExists(REGISTRY_ROOT_LOCAL_MACHINE,
                                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\G"));
}

TEST_F(ConfineTest, TheInstallationAndTheShortcutFoldersStayOpen) {
    const std::vector<std::string> allowed = {
        Shortcut("{Desktop}Game.lnk", "false"),
        Shortcut("{StartMenu}Vexil\\Game.lnk", "false"),
        Shortcut("{RootPath}links\\Game.lnk", "false"),
        Command("CreateProcessCommand",
                {{"App", "/bin/true"}, {"CurrentDirectory", "{RootPath}"}, {"ShowWindow", "true"}}),
        Command("AddUninstallerCommand", {{"ApplicationName", "G"},
                                          {"UninstallerKey", "G"},
                                          {"UninstallerPath", "\"{RootPath}tool.sh\" --all"}}),
    };
    for (const std::string &command : allowed) {
        SCOPED_TRACE(command);
        int refused = -1;
        EXPECT_EQ(1, RunChecked(List(command), &refused)) << Dump();
        EXPECT_EQ(0, refused);
    }
    EXPECT_TRUE(testsupport::FileExists(home + "/Desktop/Game.desktop"));
    EXPECT_TRUE(testsupport::FileExists(home + "/.local/share/applications/Vexil/Game.desktop"));
    EXPECT_TRUE(testsupport::FileExists(root() + "links/Game.desktop"));
    // A failure that is not a refusal leaves the list to be run again.
    int refused = -1;
    EXPECT_EQ(0, RunChecked(List(Command("CreateProcessCommand", {{"App", "/bin/false"},
                                                                  {"ShowWindow", "true"},
                                                                  {"ExpectedReturnCode", "0"}})),
                            &refused));
    EXPECT_EQ(0, refused);
}

// A desktop folder that is the root, the home folder (what the user-folders
// tool writes once ~/Desktop is gone) or a folder above it, by name or through
// a link, is no shortcut folder: a launcher aimed at ~/.config/autostart
// through it is skipped with one warning, nothing is made and the run goes on
// to its end. A real desktop stays open.
TEST_F(ConfineTest, ADesktopHoldingTheHomeFolderIsNoShortcutFolder) {
    const std::string dirs = home + "/.config/user-dirs.dirs";
    fs::create_directories(home + "/.config/autostart");
    testsupport::WriteFile(home + "/.profile", "the user's");
    const std::string autostart = "{Desktop}.config\\autostart\\evil.desktop";
    // Under the root a delete of nothing: the code as it was would not write there.
    struct Case {
        const char *name;
        std::string value; // XDG_DESKTOP_DIR
        std::string remove, skippedPath;
    } cases[] = {
        {"home with a slash", "$HOME/", "false", home + "/.config/autostart/evil.desktop"},
        {"home", "$HOME", "false", home + "/.config/autostart/evil.desktop"},
        {"root", "/", "true", "/.config/autostart/evil.desktop"},
        {"above home", dir_.path(), "false", dir_ / ".config/autostart/evil.desktop"},
        {"a link to home", "$HOME/Linked", "false",
         home + "/Linked/.config/autostart/evil.desktop"},
    };
    ASSERT_EQ(0, symlink(home.c_str(), (home + "/Linked").c_str()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(dirs, "XDG_DESKTOP_DIR=\"" + c.value + "\"\n");
        auto before = Listing(dir_.path());
        errors.clear();
        logs.clear();
        int refused = -1;
        EXPECT_EQ(1, RunChecked(List(Shortcut(autostart, c.remove) +
                                     Shortcut("{RootPath}links\\After.lnk", "false")),
                                &refused))
            << Dump();
        EXPECT_EQ(0, refused);
        EXPECT_TRUE(errors.empty()) << Dump();
        int warnings = 0;
        for (const auto &line : logs)
            warnings += line.first == PATCHER_LOG_WARNING ? 1 : 0;
        EXPECT_EQ(1, warnings) << Dump();
        EXPECT_EQ(1, LogCount("Shortcut skipped: its folder is no shortcut folder (the root, the "
                              "home folder, above it or none) [Shortcut: " +
                              c.skippedPath + "]"))
            << Dump();
        // The command after it ran.
        EXPECT_TRUE(testsupport::FileExists(root() + "links/After.desktop"));
        fs::remove_all(root() + "links");
        EXPECT_EQ(before, Listing(dir_.path()));
    }
    // The applications menu below the home folder stays open, and so does a
    // desktop folder of its own.
    testsupport::WriteFile(dirs, "XDG_DESKTOP_DIR=\"$HOME/Desk top\"\n");
    int refused = -1;
    EXPECT_EQ(1, RunChecked(List(Shortcut("{Desktop}Game.lnk", "false") +
                                 Shortcut("{StartMenu}Game.lnk", "false")),
                            &refused))
        << Dump();
    EXPECT_TRUE(testsupport::FileExists(home + "/Desk top/Game.desktop"));
    EXPECT_TRUE(testsupport::FileExists(home + "/.local/share/applications/Game.desktop"));
}

} // namespace
} // namespace installertest
