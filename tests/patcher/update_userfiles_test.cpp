// Installer commands against the user's own files, end to end: tools/publish
// makes a site of two releases, nginx serves it and patchctl updates an
// installation of release 1 whose package document carries post-process
// commands. The user's home (with its desktop and applications folders) is a
// temporary folder listed before and after: a shortcut command deleting a file
// that is no launcher, or a command that fails, ends the task FAILED after one
// run of the command with one error event, and nothing of the user's changes.
// A shortcut aimed at a desktop folder that is the home folder, made where a
// launcher is already, or deleted where another program, the player or
// another installation put it, is left as it is and the update completes.
// Launchers the installation makes, or made before, are still made and
// removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/patcher/installer_support.h"
#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using installertest::Command;
using updatetest::ReadInstalledVersion;

size_t Count(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// A listen port another program holds (tests run side by side), logged and
// then left for another port: no line of the update's own. Only a listener
// left without any port ("- final") counts.
bool PortTaken(const std::string &line) {
    return line.find(" bind for listen (") != std::string::npos &&
           line.find("- final") == std::string::npos;
}

// The "ERROR" lines of patchctl's output.
std::vector<std::string> ErrorLines(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("ERROR ", 0) == 0 && !PortTaken(line))
            lines.push_back(line);
    return lines;
}

std::string Shortcut(const std::string &link, const std::string &remove) {
    return Command(
        "ShortcutCommand",
        {{"TargetFile", "{RootPath}game.dat"}, {"LinkFile", link}, {"DeleteShortcut", remove}});
}

const char kEditor[] = "[Desktop Entry]\nType=Application\nName=Editor\nExec=/usr/bin/editor %F\n";

class UpdateUserFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_ / "home";
        install_ = dir_ / "install/";
        log_ = dir_ / "patchctl.out";
        environment_.Set("HOME", home_);
        environment_.Set("XDG_CONFIG_HOME", home_ + "/.config");
        environment_.Set("XDG_STATE_HOME", home_ + "/.local/state");
        environment_.Set("XDG_DATA_HOME", home_ + "/.local/share");
        environment_.Set("XDG_CACHE_HOME", home_ + "/.cache");
        // The user's own files: shell start files, a document on the desktop,
        // another program's launcher and an autostart folder.
        testsupport::WriteFile(home_ + "/.profile", "the user's profile");
        testsupport::WriteFile(home_ + "/.bashrc", "the user's bashrc");
        fs::create_directories(home_ + "/Desktop");
        testsupport::WriteFile(home_ + "/Desktop/thesis.odt", "the user's thesis");
        fs::create_directories(home_ + "/.local/share/applications");
        testsupport::WriteFile(home_ + "/.local/share/applications/editor.desktop", kEditor);
        fs::create_directories(home_ + "/.config/autostart");
    }

    // Publishes two releases as a new site, installs release 1 and adds the
    // commands to the document as its post-process list.
    void Publish(const std::string &commands) {
        nginx_ = std::make_unique<nettest::NginxServer>();
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
        PublishAgain(commands, 2, "--install " + install_ + " ");
    }

    // Publishes releases 1 to last on the site (the same files for each
    // release as before: a publication that only adds releases) with the
    // commands as the document's post-process list.
    void PublishAgain(const std::string &commands, int last, const std::string &options = "") {
        std::string command = std::string(PORTICO_SOURCE_DIR) +
                              "/tools/publish --type IncrementalVcDiff " + options +
                              nginx_->url("/") + " " + nginx_->root();
        for (int v = 1; v <= last; v++) {
            std::string top = dir_ / ("trees/v" + std::to_string(v));
            fs::create_directories(top);
            testsupport::WriteFile(top + "/game.dat", "release " + std::to_string(v));
            command += " " + top;
        }
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(command + " 2>&1", &output)) << output;
        fs::remove_all(dir_ / "trees");
        std::string list =
            "<PostProcessCommands xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
            commands + "</PostProcessCommands>\n";
        std::string document = testsupport::ReadFile(nginx_->root() + "/game.package");
        document.insert(document.find("</Package>"), list);
        testsupport::WriteFile(nginx_->root() + "/game.package", document);
    }

    // The user's home but the library's own files in it.
    std::map<std::string, std::string> Home() const {
        std::map<std::string, std::string> entries;
        for (const auto &[name, content] : installertest::TreeListing(home_)) {
            bool own = false;
            for (const char *prefix : {".config/portico", ".local/state", ".cache"})
                own |= (name + "/").rfind(prefix, 0) == 0;
            if (!own)
                entries[name] = content;
        }
        return entries;
    }

    // Runs patchctl on the site until it exits; its exit status (-2 when it
    // was still running after the given seconds and was killed).
    int Update(int seconds = 120) {
        fs::remove(log_);
        pid_t pid = testsupport::SpawnLogged({PORTICO_PATCHCTL_PATH, "--registry",
                                              "Software\\Vexil\\UpdateUserFilesTest", "--package",
                                              "game", nginx_->url("/"), install_},
                                             log_);
        return pid > 0 ? testsupport::FinishChild(pid, seconds) : -3;
    }
    std::string Output() const { return testsupport::ReadFile(log_); }

    // The installation holds exactly the files of the release, recorded as
    // installed and not in progress.
    void ExpectInstalled(const std::string &installation, int version) {
        std::string sums;
        EXPECT_EQ(0, testsupport::RunCommand("cd '" + installation + "' && sha1sum --quiet -c '" +
                                                 nginx_->root() + "/game_" +
                                                 std::to_string(version) + ".sha1' 2>&1",
                                             &sums))
            << installation << sums;
        int32_t inProgress = -1;
        EXPECT_EQ(version, ReadInstalledVersion(installation + "game.version", &inProgress))
            << installation;
        EXPECT_EQ(0, inProgress) << installation;
    }

    // The run failed with one error event of the task holding text, which the
    // driver's error output repeats once, and the package's error saying when
    // the release is tried again, heard before the failure (the driver stops
    // at it); release 1 stays installed.
    void ExpectFailedOnceWith(int status, const std::string &text) {
        std::string output = Output();
        EXPECT_EQ(1, status) << output;
        size_t failed = output.find("-> PATCHER_STATE_FAILED");
        EXPECT_NE(std::string::npos, failed) << output;
        std::vector<std::string> errors = ErrorLines(output);
        ASSERT_EQ(2u, errors.size()) << output;
        EXPECT_NE(std::string::npos, errors[0].find(text)) << output;
        EXPECT_NE(std::string::npos,
                  errors[1].find("Unable to update [game] to release 2 [v2]: an installer "
                                 "command failed; next try in 15 s"))
            << output;
        EXPECT_LT(output.find(errors[1]), failed) << output;
        EXPECT_EQ(2u, Count(output, text)) << output;
        EXPECT_EQ(1, ReadInstalledVersion(install_ + "game.version"));
    }

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    std::unique_ptr<nettest::NginxServer> nginx_;
    std::string home_, install_, log_;
};

PORTICO_SUITE_LABELS(UpdateUserFilesTest, "threaded;slow");

// The "[WARNING]" lines of patchctl's output.
std::vector<std::string> WarningLines(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("LOG ", 0) == 0 && line.find(" [WARNING] ") != std::string::npos &&
            !PortTaken(line))
            lines.push_back(line);
    return lines;
}

const char kSkipped[] = "Shortcut skipped: its folder is no shortcut folder (the root, the home "
                        "folder, above it or none) [Shortcut: ";

// The user-folders tool writes the home folder as the desktop once ~/Desktop
// is gone: the document's "desktop" shortcuts would delete the shell's start
// files and plant a launcher run at the next login. Nothing is written there,
// each such command says so in one warning, and the update completes: failing
// it kept such players from every new release.
TEST_F(UpdateUserFilesTest, ADesktopThatIsTheHomeFolderTakesNoShortcut) {
    testsupport::WriteFile(home_ + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\n");
    struct Case {
        const char *name;
        std::string commands;
        std::vector<std::string> skipped; // below the home folder
    } cases[] = {
        {"one launcher", Shortcut("{Desktop}Game.lnk", "false"), {"Game.desktop"}},
        {"start files and autostart",
         Shortcut("{Desktop}.profile", "true") + Shortcut("{Desktop}.bashrc", "true") +
             Shortcut("{Desktop}.config\\autostart\\evil.desktop", "false"),
         {".profile", ".bashrc", ".config/autostart/evil.desktop"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        Publish(c.commands);
        if (HasFatalFailure())
            return;
        auto before = Home();
        ASSERT_EQ(0, Update()) << Output();
        std::string output = Output();
        EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version"));
        EXPECT_TRUE(ErrorLines(output).empty()) << output;
        std::vector<std::string> warnings = WarningLines(output);
        ASSERT_EQ(c.skipped.size(), warnings.size()) << output;
        for (size_t i = 0; i < c.skipped.size(); i++)
            EXPECT_NE(std::string::npos,
                      warnings[i].find(kSkipped + home_ + "/" + c.skipped[i] + "]"))
                << warnings[i];
        EXPECT_EQ(before, Home());
    }
}

// Inside the real desktop and applications folders a shortcut command touches
// only launchers this installation made. A document on the desktop, which is
// no launcher, is refused and fails the task. A delete of another program's
// launcher, of the player's own launcher of the game's name or of a folder
// named as a launcher leaves it as it is with one warning and the update
// completes: failing it (a delete that can never succeed) held the player at
// release 1 on every run.
struct Touch {
    const char *name;
    const char *link;
    const char *remove;
    const char *said; // the refusal or the warning, before the path
    const char *path; // below the home folder
    bool completes;
};

void PrintTo(const Touch &touch, std::ostream *out) {
    *out << touch.name;
}

class UpdateTouchTest : public UpdateUserFilesTest, public ::testing::WithParamInterface<Touch> {};

PORTICO_SUITE_LABELS(UpdateTouchTest, "threaded;slow");

TEST_P(UpdateTouchTest, OnlyTheInstallationsOwnLaunchersAreTouched) {
    const Touch &c = GetParam();
    fs::create_directories(home_ + "/Desktop/Game.desktop");
    testsupport::WriteFile(home_ + "/Desktop/Game.desktop/notes.txt", "the user's notes");
    testsupport::WriteFile(home_ + "/.local/share/applications/Game.desktop",
                           "[Desktop Entry]\nType=Application\nName=Game\n"
                           "Exec=/home/player/games/game\n");
    Publish(Shortcut(c.link, c.remove));
    if (HasFatalFailure())
        return;
    auto before = Home();
    int status = Update();
    const std::string said = std::string(c.said) + home_ + "/" + c.path + "]";
    std::string output = Output();
    if (c.completes) {
        EXPECT_EQ(0, status) << output;
        EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version")) << output;
        EXPECT_TRUE(ErrorLines(output).empty()) << output;
        std::vector<std::string> warnings = WarningLines(output);
        ASSERT_EQ(1u, warnings.size()) << output;
        EXPECT_NE(std::string::npos, warnings[0].find(said)) << warnings[0];
    } else {
        ExpectFailedOnceWith(status, said);
    }
    EXPECT_EQ(1u, Count(output, "Executing [Shortcut] installer command.")) << output;
    EXPECT_EQ(before, Home());
}

const char kNotLauncher[] = "Refusing shortcut that is not a \".desktop\" file [";
const char kNotOurs[] = "Shortcut not deleted because this installation did not make it. [File: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTouchTest,
    ::testing::Values(Touch{"UserDocument", "{Desktop}thesis.odt", "true", kNotLauncher,
                            "Desktop/thesis.odt", false},
                      Touch{"OtherProgramDeleted", "{StartMenu}editor.lnk", "true", kNotOurs,
                            ".local/share/applications/editor.desktop", true},
                      Touch{"PlayersOwnLauncherDeleted", "{StartMenu}Game.lnk", "true", kNotOurs,
                            ".local/share/applications/Game.desktop", true},
                      Touch{"FolderNamedAsLauncher", "{Desktop}Game.lnk", "true", kNotOurs,
                            "Desktop/Game.desktop", true}),
    [](const ::testing::TestParamInfo<Touch> &info) { return std::string(info.param.name); });

// A program that exits with another code than the one expected ran about once
// a second for ever; now the task fails after its one run.
TEST_F(UpdateUserFilesTest, AFailingProgramRunsOnceAndFailsTheTask) {
    Publish(Command("CreateProcessCommand",
                    {{"App", "/bin/sh"},
                     {"Args", "-c \"echo ran >> '{RootPath}runs.txt'; exit 3\""},
                     {"ShowWindow", "true"},
                     {"ExpectedReturnCode", "0"}}));
    if (HasFatalFailure())
        return;
    auto before = Home();
    int status = Update();
    ExpectFailedOnceWith(status, "Process returned wrong response code. [Expected: 0] [Actual: 3]");
    EXPECT_EQ("ran\n", testsupport::ReadFile(install_ + "runs.txt"));
    EXPECT_EQ(1u, Count(Output(), "Running [Create Process] installer command.")) << Output();
    EXPECT_EQ(before, Home());
}

// Two installations of one game on one account make the same launchers: the
// second finds the first one's, leaves them as they are and still reaches the
// newest release, as does the first on its next update; another program's
// launcher of the same name is left alone too.
TEST_F(UpdateUserFilesTest, TwoInstallationsOfOneGameBothReachTheNewestRelease) {
    const std::string first = install_, second = dir_ / "second/";
    Publish(Shortcut("{Desktop}Game.lnk", "false") +
            Shortcut("{StartMenu}Vexil\\Game.lnk", "false") +
            Shortcut("{StartMenu}editor.lnk", "false"));
    if (HasFatalFailure())
        return;
    fs::copy(first, second, fs::copy_options::recursive);
    ASSERT_EQ(0, Update()) << Output();
    auto made = Home();
    ASSERT_NE(made.end(), made.find("Desktop/Game.desktop"));
    EXPECT_NE(std::string::npos,
              made["Desktop/Game.desktop"].find("X-Portico-Installation=" + first + "\n"));
    EXPECT_EQ(kEditor, made[".local/share/applications/editor.desktop"]);
    install_ = second;
    ASSERT_EQ(0, Update()) << Output();
    std::string output = Output();
    EXPECT_TRUE(ErrorLines(output).empty()) << output;
    for (const std::string &link :
         {home_ + "/Desktop/Game.desktop", home_ + "/.local/share/applications/Vexil/Game.desktop",
          home_ + "/.local/share/applications/editor.desktop"})
        EXPECT_EQ(1u, Count(output,
                            "Shortcut not created because it already exists. [File: " + link + "]"))
            << output;
    EXPECT_EQ(made, Home());
    for (const std::string &installation : {first, second})
        ExpectInstalled(installation, 2);
}

// Two installations of one game on one account, both at release 2, whose
// document made the desktop launcher: the first one's. Release 3's document
// deletes it. The second installation, updated first, finds the first one's
// launcher, leaves it with a warning and reaches release 3 (it failed on every
// run, in progress at release 2 with release 3's files, until the first was
// updated); the first then deletes its own launcher and reaches release 3 too.
TEST_F(UpdateUserFilesTest, ADeleteOfAnotherInstallationsLauncherLeavesItAndCompletes) {
    const std::string first = install_, second = dir_ / "second/";
    const std::string launcher = home_ + "/Desktop/Game.desktop";
    Publish(Shortcut("{Desktop}Game.lnk", "false"));
    if (HasFatalFailure())
        return;
    fs::copy(first, second, fs::copy_options::recursive);
    ASSERT_EQ(0, Update()) << Output();
    install_ = second;
    ASSERT_EQ(0, Update()) << Output();
    const std::string made = testsupport::ReadFile(launcher);
    ASSERT_NE(std::string::npos, made.find("X-Portico-Installation=" + first + "\n")) << made;

    PublishAgain(Shortcut("{Desktop}Game.lnk", "true"), 3);
    if (HasFatalFailure())
        return;
    int status = Update();
    std::string output = Output();
    EXPECT_EQ(0, status) << output;
    EXPECT_TRUE(ErrorLines(output).empty()) << output;
    std::vector<std::string> warnings = WarningLines(output);
    ASSERT_EQ(1u, warnings.size()) << output;
    EXPECT_NE(std::string::npos, warnings[0].find(kNotOurs + launcher + "]")) << warnings[0];
    EXPECT_EQ(made, testsupport::ReadFile(launcher));

    install_ = first;
    status = Update();
    output = Output();
    EXPECT_EQ(0, status) << output;
    EXPECT_TRUE(ErrorLines(output).empty()) << output;
    EXPECT_EQ(1u, Count(output, "Successfully delete [File: " + launcher + "]")) << output;
    EXPECT_FALSE(fs::exists(launcher));
    for (const std::string &installation : {first, second})
        ExpectInstalled(installation, 3);
}

// A document still makes its launchers and removes those it made, marked or
// written before the mark, and the update completes.
TEST_F(UpdateUserFilesTest, TheInstallationsLaunchersAreMadeAndRemoved) {
    const std::string desktop = home_ + "/Desktop/";
    const std::string menu = home_ + "/.local/share/applications/";
    // A launcher an earlier launcher version made, without the mark.
    std::string old = "[Desktop Entry]\nType=Application\nName=Old\nExec=" + install_ +
                      "game.dat\nTerminal=false\n";
    testsupport::WriteFile(desktop + "Old.desktop", old);
    Publish(Shortcut("{Desktop}Old.lnk", "true") + Shortcut("{Desktop}Game.lnk", "false") +
            Shortcut("{StartMenu}Vexil\\Game.lnk", "false"));
    if (HasFatalFailure())
        return;
    auto expected = Home();
    expected.erase("Desktop/Old.desktop");
    int status = Update();
    ASSERT_EQ(0, status) << Output();
    EXPECT_EQ(2, ReadInstalledVersion(install_ + "game.version"));
    EXPECT_TRUE(ErrorLines(Output()).empty()) << Output();
    auto after = Home();
    for (const std::string name :
         {"Desktop/Game.desktop", "Desktop/Old.desktop", ".local/share/applications/Vexil",
          ".local/share/applications/Vexil/Game.desktop"}) {
        auto found = after.find(name);
        if (found != after.end() && name.find(".desktop") != std::string::npos) {
            EXPECT_NE(std::string::npos,
                      found->second.find("X-Portico-Installation=" + install_ + "\n"))
                << found->second;
        }
        if (name != "Desktop/Old.desktop") {
            EXPECT_NE(after.end(), found) << name;
            after.erase(name);
        }
    }
    EXPECT_EQ(expected, after);
}

} // namespace
