// Shortcut command: ".desktop" launchers written into folders that do not exist
// yet, accepted by desktop-file-validate, marked as the installation's, never
// overwritten, and deleted with the folders left empty up to (not including)
// the start menu. Files that are no launcher are refused; launchers this
// installation did not make are neither replaced nor deleted, with no failure.
#include "tests/patcher/installer_support.h"
#include "tests/support/missing_tool.h"

#include <filesystem>
#include <sys/stat.h>

namespace installertest {
namespace {

std::string Shortcut(const std::string &link, const std::string &remove,
                     const std::string &iconIndex = "1", const std::string &show = "Normal") {
    return Command("ShortcutCommand", {{"TargetFile", "{RootPath}bin\\Vexil Game"},
                                       {"Args", "-name &quot;A b&quot; 50% $HOME"},
                                       {"LinkFile", link},
                                       {"Description", "Play the game"},
                                       {"ShowWindowCommand", show},
                                       {"CurrentDirectory", "{RootPath}"},
                                       {"IconFile", "{RootPath}icon.png"},
                                       {"IconIndex", iconIndex},
                                       {"DeleteShortcut", remove}});
}

class ShortcutTest : public InstallerTest {
  protected:
    std::string Menu() const { return home + "/.local/share/applications/"; }
};

TEST_F(ShortcutTest, WritesAValidDesktopEntryOnceAndDeletesIt) {
    std::string link = Menu() + "Vexil/Games/Vexil Game.desktop";
    ASSERT_EQ(1, Run(List(Shortcut("{StartMenu}Vexil\\Games\\Vexil Game.lnk", "false")))) << Dump();
    ASSERT_TRUE(testsupport::FileExists(link));
    std::string text = testsupport::ReadFile(link);
    EXPECT_EQ("[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Vexil Game\n"
              "Exec=\"" +
                  root() +
                  "bin/Vexil Game\" -name \"A b\" 50%% \"\\\\$HOME\"\n"
                  "Path=" +
                  root() +
                  "\n"
                  "Icon=" +
                  root() +
                  "icon.png\n"
                  "Comment=Play the game\n"
                  "Terminal=false\n"
                  "X-Portico-Installation=" +
                  root() + "\n",
              text);
    struct stat info;
    ASSERT_EQ(0, stat(link.c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 0777);
    if (testsupport::HaveProgramForCheck("desktop-file-validate")) {
        std::string output;
        EXPECT_EQ(0, testsupport::RunCommand("desktop-file-validate '" + link + "' 2>&1", &output))
            << output;
        EXPECT_EQ("", output);
    }

    // A second run leaves the (possibly user-changed) launcher alone.
    std::string changed = text;
    changed.replace(changed.find("Name=Vexil Game"), 15, "Name=Play Vexil");
    testsupport::WriteFile(link, changed);
    chmod(link.c_str(), 0755);
    ASSERT_EQ(1, Run(List(Shortcut("{StartMenu}Vexil\\Games\\Vexil Game.lnk", "false"))));
    EXPECT_EQ(changed, testsupport::ReadFile(link));
    EXPECT_EQ(1, LogCount("Shortcut not created because it already exists. [File: " + link + "]"));

    // Deleting removes the launcher and the emptied folders, not the start menu.
    testsupport::WriteFile(Menu() + "other.desktop", "x");
    for (int run = 0; run < 2; run++)
        ASSERT_EQ(1, Run(List(Shortcut("{StartMenu}Vexil\\Games\\Vexil Game.lnk", "true"))))
            << Dump();
    EXPECT_FALSE(testsupport::FileExists(link));
    EXPECT_FALSE(testsupport::FileExists(Menu() + "Vexil"));
    EXPECT_TRUE(testsupport::FileExists(Menu() + "other.desktop"));
    EXPECT_EQ(1, LogCount("Successfully delete [File: " + link + "]"));
    EXPECT_EQ(1, LogCount("Delete parent [Directory: " + Menu() + "Vexil/Games]"));
    EXPECT_EQ(1, LogCount("Delete parent [Directory: " + Menu() + "Vexil]"));
    EXPECT_EQ(1, LogCount("File does not exist[File: " + link + "]"));
}

// What a document may not touch in the user's shortcut folders: a file that is
// no launcher, another program's launcher, one of another installation, a link
// and a folder named as a launcher. A name that is no launcher is refused once
// (the one error of the run), marks the run refused and changes nothing. A
// delete or a create of a launcher name where something this installation did
// not make is leaves it as it is, says so and succeeds: another installation
// of the game on the same account makes and deletes the same launchers, and
// the player may have one of that name.
TEST_F(ShortcutTest, OnlyLaunchersThisInstallationMadeAreReplacedOrDeleted) {
    const std::string desktop = home + "/Desktop/";
    const std::string editor = "[Desktop Entry]\nType=Application\nName=Editor\n"
                               "Exec=/usr/bin/editor %F\n";
    std::filesystem::create_directories(desktop);
    std::filesystem::create_directories(Menu());
    testsupport::WriteFile(desktop + "thesis.odt", "my thesis");
    testsupport::WriteFile(Menu() + "editor.desktop", editor);
    // Another installation's launcher, though it starts a program of ours.
    testsupport::WriteFile(desktop + "other.desktop",
                           "[Desktop Entry]\nExec=" + root() +
                               "game\nX-Portico-Installation=" + dir_ / "elsewhere/\n");
    ASSERT_EQ(0,
              symlink((Menu() + "editor.desktop").c_str(), (desktop + "linked.desktop").c_str()));
    Zyl_CreateDirectory((desktop + "folder.desktop").c_str(), 0, 0);
    testsupport::WriteFile(desktop + "folder.desktop/inside", "x");
    const std::string notLauncher = "Refusing shortcut that is not a \".desktop\" file [";
    struct Refused {
        std::string link, remove, error;
    } refusedCases[] = {
        {"{Desktop}thesis.odt", "true", notLauncher + desktop + "thesis.odt]"},
        {"{Desktop}thesis.odt", "false", notLauncher + desktop + "thesis.odt]"},
        {"{Desktop}Vexil\\.desktop", "false", notLauncher + desktop + "Vexil/.desktop]"},
    };
    auto before = TreeListing(home);
    for (const Refused &c : refusedCases) {
        SCOPED_TRACE(c.link + " delete " + c.remove);
        errors.clear();
        int refused = 0;
        EXPECT_EQ(0, RunChecked(List(Shortcut(c.link, c.remove)), &refused));
        EXPECT_EQ(1, refused);
        ASSERT_EQ(1u, errors.size()) << Dump();
        EXPECT_EQ(c.error, errors[0].second);
        EXPECT_EQ(before, TreeListing(home));
    }
    const std::string exists = "Shortcut not created because it already exists. [File: ";
    const std::string notOurs =
        "Shortcut not deleted because this installation did not make it. [File: ";
    const std::string kept[] = {Menu() + "editor.desktop", desktop + "other.desktop",
                                desktop + "linked.desktop", desktop + "folder.desktop"};
    for (const std::string &link : kept) {
        std::string name = link.substr(link.rfind('/') + 1);
        std::string macro = link.rfind(Menu(), 0) == 0 ? "{StartMenu}" : "{Desktop}";
        for (const char *remove : {"false", "true"}) {
            SCOPED_TRACE(link + " delete " + remove);
            errors.clear();
            logs.clear();
            int refused = -1;
            EXPECT_EQ(1, RunChecked(List(Shortcut(macro + name, remove)), &refused)) << Dump();
            EXPECT_EQ(0, refused);
            EXPECT_TRUE(errors.empty()) << Dump();
            const bool deleting = std::string(remove) == "true";
            const std::string said = (deleting ? notOurs : exists) + link + "]";
            ASSERT_EQ(1, LogCount(said)) << Dump();
            // A delete left undone is a warning; a create that finds its
            // launcher made is none.
            for (const auto &[level, text] : logs) {
                if (text == said) {
                    EXPECT_EQ(deleting ? PATCHER_LOG_WARNING : PATCHER_LOG_INFO, level);
                }
            }
            EXPECT_EQ(before, TreeListing(home));
        }
    }
}

// Launchers written before they carried the installation's mark are known by
// the program they start: one in the installation, bare or quoted.
TEST_F(ShortcutTest, LaunchersWrittenBeforeTheMarkAreKnownByTheirProgram) {
    const std::string desktop = home + "/Desktop/";
    const std::string quoted = "[Desktop Entry]\nExec=\"" + root() + "bin/Vexil Game\" -x\n";
    const std::string bare = "[Desktop Entry]\nType=Application\nExec=" + root() + "game\n";
    const std::string elsewhere = "[Desktop Entry]\nExec=" + dir_ / "elsewhere/game\n";
    std::filesystem::create_directories(desktop);
    testsupport::WriteFile(desktop + "quoted.desktop", quoted);
    testsupport::WriteFile(desktop + "bare.desktop", bare);
    testsupport::WriteFile(desktop + "elsewhere.desktop", elsewhere);
    // Made already: left as it is.
    EXPECT_EQ(1, Run(List(Shortcut("{Desktop}quoted.lnk", "false")))) << Dump();
    EXPECT_EQ(quoted, testsupport::ReadFile(desktop + "quoted.desktop"));
    EXPECT_EQ(1, Run(List(Shortcut("{Desktop}quoted.lnk", "true") +
                          Shortcut("{Desktop}bare.desktop", "true"))))
        << Dump();
    EXPECT_FALSE(testsupport::FileExists(desktop + "quoted.desktop"));
    EXPECT_FALSE(testsupport::FileExists(desktop + "bare.desktop"));
    EXPECT_EQ(1, Run(List(Shortcut("{Desktop}elsewhere.desktop", "true"))));
    EXPECT_EQ(elsewhere, testsupport::ReadFile(desktop + "elsewhere.desktop"));
    EXPECT_EQ(1, LogCount("Shortcut not deleted because this installation did not make it. "
                          "[File: " +
                          desktop + "elsewhere.desktop]"))
        << Dump();
}

TEST_F(ShortcutTest, EmptyStartMenuItselfIsKept) {
    ASSERT_EQ(1, Run(List(Shortcut("{StartMenu}Solo.lnk", "false"))));
    ASSERT_EQ(1, Run(List(Shortcut("{StartMenu}Solo.lnk", "true"))));
    EXPECT_FALSE(testsupport::FileExists(Menu() + "Solo.desktop"));
    EXPECT_TRUE(testsupport::FileExists(Menu() + ".")) << Dump();
    EXPECT_EQ(0, LogCount("Delete parent [Directory: " + home + "/.local/share/applications]"));
    // The same on the desktop, through a folder that stays non-empty.
    std::string desktop = home + "/Desktop/";
    Zyl_CreateDirectory((desktop + "Keep").c_str(), 0, 0);
    testsupport::WriteFile(desktop + "Keep/file", "x");
    ASSERT_EQ(1, Run(List(Shortcut("{Desktop}Keep\\Game.desktop", "false"))));
    ASSERT_EQ(1, Run(List(Shortcut("{Desktop}Keep\\Game.desktop", "true"))));
    EXPECT_TRUE(testsupport::FileExists(desktop + "Keep/file"));
}

TEST_F(ShortcutTest, NegativeIconIndexAndWordChecks) {
    ASSERT_EQ(1, Run(List(Shortcut("{Desktop}NoIcon.lnk", "false", "-1", "Hide"))));
    std::string text = testsupport::ReadFile(home + "/Desktop/NoIcon.desktop");
    EXPECT_EQ(std::string::npos, text.find("Icon=")) << text;
    EXPECT_EQ(0, Run(List(Shortcut("{Desktop}Bad.lnk", "no"))));
    EXPECT_EQ(1, ErrorCount("Unknown shortcut command DeleteShortcut type. [no]"));
    // The show word is checked on deletes too.
    EXPECT_EQ(0, Run(List(Shortcut("{Desktop}NoIcon.lnk", "true", "1", "Full"))));
    EXPECT_EQ(1, ErrorCount("Unknown create shortcut command ShowWindow type. [Full]"));
    EXPECT_TRUE(testsupport::FileExists(home + "/Desktop/NoIcon.desktop"));
    EXPECT_FALSE(testsupport::FileExists(home + "/Desktop/Bad.desktop"));
}

} // namespace
} // namespace installertest
