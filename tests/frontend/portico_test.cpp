// `portico` as the user sees it, on a virtual display with a window manager: the
// shaped window and its page, one instance, closing, and the start-up refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/cgi.h"
#include "tests/frontend/xsession.h"
#include "tests/patcher/update_support.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

using xtest::X;

// A configuration with the skin of the tests: 400 x 300, magenta cut out.
std::string Config(const std::string &appName, const std::string &extraLauncher = "",
                   const std::string &frame = "frame.bmp") {
    return "<Config><Launcher><AppName>" + appName +
           "</AppName><AppRegistryPath>Software\\PorticoTest\\" + appName +
           "</AppRegistryPath><DisplayEULA>0</DisplayEULA>" + extraLauncher +
           "</Launcher><LayoutInfo><Url>skin.html</Url><Width>400</Width><Height>300</Height>"
           "<FrameBitmap>" +
           frame +
           "</FrameBitmap><TransparencyColor>255,0,255</TransparencyColor></LayoutInfo>"
           "</Config>";
}

// The skin: a page of one colour (#208040); the frame: a rounded rectangle
// with a round hole, the rest magenta.
void WriteSkin(const std::string &folder, int depth) {
    testsupport::WriteFile(
        folder + "/skin.html",
        "<html><head><script>function __Launcher_getVersion() { return 5; }</script>"
        "</head><body style='margin:0;background:#208040'></body></html>");
    xtest::WriteFrame(folder + "/frame.bmp", depth);
}

class PorticoTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xtest::StartDisplay(false)); }
    void TearDown() override {
        for (pid_t pid : started) {
            kill(pid, SIGKILL);
            testsupport::WaitChild(pid);
        }
    }
    pid_t Start(const xtest::ProgramFolder &folder) {
        pid_t pid = xtest::StartPortico(folder);
        started.push_back(pid);
        return pid;
    }
    int Finish(pid_t pid, double seconds) {
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return xtest::WaitExit(pid, seconds);
    }
    // A program folder in dir with the configuration and skin of the tests.
    xtest::ProgramFolder SkinnedFolder(const std::string &appName) {
        xtest::ProgramFolder folder =
            xtest::MakeProgramFolder(dir.path(), appName, Config(appName));
        WriteSkin(folder.path, 24);
        return folder;
    }
    // Starts the folder's program into *pid: its window, "" when none shows.
    std::string StartWithWindow(const xtest::ProgramFolder &folder, pid_t *pid) {
        *pid = Start(folder);
        return xtest::FindWindow(folder.appName, 240);
    }
    // A skinned folder for appName whose program was started; window is "" when
    // none showed.
    struct Shown {
        xtest::ProgramFolder folder;
        pid_t pid = 0;
        std::string window;
        std::string patcherLog; // the patch engine's log in the folder
    };
    Shown StartSkinned(const std::string &appName) {
        Shown shown;
        shown.folder = SkinnedFolder(appName);
        shown.window = StartWithWindow(shown.folder, &shown.pid);
        shown.patcherLog = shown.folder.path + "/patcher_lib.log";
        return shown;
    }
    // Closes window by the window manager's key: the program's exit status.
    int CloseWindow(const std::string &window, pid_t pid) {
        X("xdotool windowactivate --sync " + window + " key alt+F4");
        return Finish(pid, 240);
    }
    // A skinned folder of "EulaApp" in parent whose configuration shows the
    // licence agreement (a short text), its program started into *pid: the
    // agreement's window, "" when none showed.
    std::string StartWithAgreement(const std::string &parent, xtest::ProgramFolder *folder,
                                   pid_t *pid) {
        *folder = xtest::MakeProgramFolder(parent, "EulaApp",
                                           Config("EulaApp", "<DisplayEULA>1</DisplayEULA>"));
        WriteSkin(folder->path, 24);
        testsupport::WriteFile(folder->path + "/eula-en.txt", "Short terms.\n");
        *pid = Start(*folder);
        return xtest::FindWindow("Licence agreement", 240);
    }
    // Accepts the licence agreement (a short text: Accept is on at once) with
    // a click on its last button, bottom right.
    void AcceptAgreement(const std::string &dialog) {
        EXPECT_TRUE(xtest::WaitFor(
            [&] {
                xtest::Geometry g = xtest::GeometryOf(dialog);
                if (g.width <= 0)
                    return true; // gone: accepted
                X("xdotool mousemove --sync " + std::to_string(g.x + g.width - 40) + " " +
                  std::to_string(g.y + g.height - 20) + " click 1");
                return xtest::WaitFor([&] { return xtest::GeometryOf(dialog).width <= 0; }, 2);
            },
            120));
    }
    std::vector<pid_t> started;
    testsupport::TempDir dir;
};

PORTICO_SUITE_LABELS(PorticoTest, "window;slow");

TEST_F(PorticoTest, ShapedWindowShowsThePageInsideTheFrame) {
    for (int depth : {24}) { // other depths: WindowGtkTest
        SCOPED_TRACE(depth);
        testsupport::TempDir folderDir;
        std::string name = "Shaped" + std::to_string(depth);
        xtest::ProgramFolder folder =
            xtest::MakeProgramFolder(folderDir.path(), name, Config(name));
        WriteSkin(folder.path, depth);
        pid_t pid = Start(folder);
        std::string window = xtest::FindWindow(name, 240);
        ASSERT_FALSE(window.empty()) << testsupport::ReadFile(folder.log);
        xtest::Geometry g = xtest::GeometryOf(window);
        EXPECT_EQ(g.width, 400);
        EXPECT_EQ(g.height, 300);
        // The shape follows the window's first size, which can come after it is shown.
        std::string shape;
        EXPECT_TRUE(xtest::WaitFor(
            [&] {
                X("xwininfo -shape -id " + window, &shape);
                return shape.find("Window shape extents:  380x280+10+10") != std::string::npos;
            },
            240))
            << shape;
        // The page, once loaded, inside; the root colour in the corners and the hole.
        EXPECT_TRUE(
            xtest::WaitFor([&] { return xtest::PixelAt(g.x + 100, g.y + 60) == "32,128,64"; }, 240))
            << xtest::PixelAt(g.x + 100, g.y + 60);
        EXPECT_EQ(xtest::PixelAt(g.x + 1, g.y + 1), "18,52,86");
        EXPECT_EQ(xtest::PixelAt(g.x + 398, g.y + 298), "18,52,86");
        EXPECT_EQ(xtest::PixelAt(g.x + 200, g.y + 150), "18,52,86");
        kill(pid, SIGTERM);
        Finish(pid, 240);
    }
}

TEST_F(PorticoTest, EnterAndEscapeDoNotCloseButTheWindowManagerDoes) {
    xtest::ProgramFolder folder = SkinnedFolder("KeysApp");
    pid_t pid = 0;
    std::string window = StartWithWindow(folder, &pid);
    ASSERT_FALSE(window.empty()) << testsupport::ReadFile(folder.log);
    X("xdotool windowactivate --sync " + window + " key Return key Escape");
    EXPECT_EQ(xtest::WaitExit(pid, 2), -2) << "Enter or Escape closed the window";
    started.clear(); // WaitExit killed it
    window = StartWithWindow(folder, &pid);
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(CloseWindow(window, pid), 0) << testsupport::ReadFile(folder.log);
    std::string settings = testsupport::ReadFile(folder.path + "/launcher.settings.xml");
    EXPECT_NE(settings.find("<EULAAccepted>0</EULAAccepted>"), std::string::npos) << settings;
}

TEST_F(PorticoTest, SecondStartExitsAtOnceAndBringsTheFirstForward) {
    Shown app = StartSkinned("OnceApp");
    const xtest::ProgramFolder &folder = app.folder;
    const std::string &window = app.window, &logPath = app.patcherLog;
    ASSERT_FALSE(window.empty()) << testsupport::ReadFile(folder.log);
    ASSERT_TRUE(xtest::WaitFor([&] { return testsupport::FileExists(logPath); }, 240));
    X("xdotool windowminimize --sync " + window);
    EXPECT_NE(xtest::Property(window, "WM_STATE").find("Iconic"), std::string::npos);
    std::string logBefore = testsupport::ReadFile(logPath);

    pid_t second = xtest::StartPortico(folder);
    EXPECT_EQ(xtest::WaitExit(second, 240), 0);
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return xtest::Property(window, "WM_STATE").find("Normal") != std::string::npos; },
        240));
    // The first instance's log was not replaced (it only grows).
    EXPECT_EQ(testsupport::ReadFile(logPath).compare(0, logBefore.size(), logBefore), 0);
    EXPECT_FALSE(testsupport::FileExists(folder.path + "/launcher.settings.xml"));
    EXPECT_EQ(CloseWindow(window, app.pid), 0);
}

// Two launcher folders whose configurations give one application name (a test
// copy and the live game), each a launcher of its own package: with the first
// running, a start of the second brings it forward at once and says which
// launcher and folder hold the name. (It used to wait a minute first: the
// 30 s bound is far above an answer's wait and breaks only on that fault.)
TEST_F(PorticoTest, ALauncherOfAnotherFolderUnderTheSameNameIsBroughtForwardAtOnce) {
    const std::string name = "TwinApp";
    const std::string launcher =
        "<PackageName>launcher</PackageName><Url>http://127.0.0.1:1/</Url>";
    testsupport::TempDir liveDir, copyDir;
    xtest::ProgramFolder live =
        xtest::MakeProgramFolder(liveDir.path(), name, Config(name, launcher));
    xtest::ProgramFolder copy =
        xtest::MakeProgramFolder(copyDir.path(), name, Config(name, launcher));
    WriteSkin(live.path, 24);
    WriteSkin(copy.path, 24);
    pid_t first = 0;
    std::string window = StartWithWindow(live, &first);
    ASSERT_FALSE(window.empty()) << testsupport::ReadFile(live.log);
    X("xdotool windowminimize --sync " + window);
    EXPECT_NE(xtest::Property(window, "WM_STATE").find("Iconic"), std::string::npos);

    pid_t second = xtest::StartPortico(copy);
    EXPECT_EQ(xtest::WaitExit(second, 30), 0) << testsupport::ReadFile(copy.log);
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return xtest::Property(window, "WM_STATE").find("Normal") != std::string::npos; },
        240));
    const std::string said = "portico: [" + name + "] is held by the launcher of [" + live.path +
                             "/] (process " + std::to_string(first) + "); brought forward";
    EXPECT_NE(testsupport::ReadFile(copy.log).find(said), std::string::npos)
        << testsupport::ReadFile(copy.log);
    EXPECT_EQ(CloseWindow(window, first), 0) << testsupport::ReadFile(live.log);
}

// A second start while the first shows the licence agreement brings the
// agreement forward; the window stays hidden until it is accepted, then shows
// at its size.
TEST_F(PorticoTest, ASecondStartDuringTheAgreementBringsTheAgreementForward) {
    xtest::ProgramFolder folder;
    pid_t first = 0;
    std::string dialog = StartWithAgreement(dir.path(), &folder, &first);
    ASSERT_FALSE(dialog.empty()) << testsupport::ReadFile(folder.log);
    X("xdotool windowminimize --sync " + dialog);

    pid_t second = xtest::StartPortico(folder);
    EXPECT_EQ(xtest::WaitExit(second, 240), 0);
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return xtest::Property(dialog, "WM_STATE").find("Normal") != std::string::npos; },
        240))
        << xtest::Property(dialog, "WM_STATE");
    EXPECT_TRUE(xtest::FindWindow("EulaApp", 2).empty())
        << "the window showed before the agreement";
    AcceptAgreement(dialog);
    std::string window = xtest::FindWindow("EulaApp", 240);
    ASSERT_FALSE(window.empty()) << testsupport::ReadFile(folder.log);
    xtest::Geometry g = xtest::GeometryOf(window);
    EXPECT_EQ(g.width, 400);
    EXPECT_EQ(g.height, 300);
    EXPECT_EQ(CloseWindow(window, first), 0);
}

// Declining the licence agreement, by Escape or by the window manager's close,
// ends the program before its window shows; the settings still say it was
// not accepted.
TEST_F(PorticoTest, DecliningTheAgreementEndsWithItUnaccepted) {
    for (const char *keys : {"Escape", "alt+F4"}) {
        SCOPED_TRACE(keys);
        testsupport::TempDir folderDir;
        xtest::ProgramFolder folder;
        pid_t pid = 0;
        std::string dialog = StartWithAgreement(folderDir.path(), &folder, &pid);
        ASSERT_FALSE(dialog.empty()) << testsupport::ReadFile(folder.log);
        EXPECT_TRUE(xtest::FindWindow("EulaApp", 0).empty());
        X("xdotool windowactivate --sync " + dialog + " key " + keys);
        EXPECT_EQ(Finish(pid, 240), 1) << testsupport::ReadFile(folder.log);
        std::string log = testsupport::ReadFile(folder.path + "/patcher_lib.log");
        EXPECT_NE(log.find("licence agreement declined"), std::string::npos) << log;
        std::string settings = testsupport::ReadFile(folder.path + "/launcher.settings.xml");
        EXPECT_NE(settings.find("<EULAAccepted>0</EULAAccepted>"), std::string::npos) << settings;
    }
}

// A start-up refusal shows its message in a box; OK ends the program.
struct RefusalCase {
    const char *name;
    const char *message;  // part of the box's text
    int writeConfig;      // 0: none, 1: broken XML, 2: the usual one, 3: deep, 4: huge
    int removeStrings;    // 1: no language module
    const char *launcher; // extra configuration
    int eulaFile;         // 1: write eula-en.txt
};

TEST_F(PorticoTest, StartUpRefusalsShowTheirMessageAndEnd) {
    std::string deep = "<Config>";
    for (int i = 0; i < 300000; i++)
        deep += "<a>";
    std::string huge = "<Config><Launcher><AppName>RefusedApp</AppName></Launcher>" +
                       std::string(23 << 20, ' ') + "</Config>";
    const RefusalCase cases[] = {
        {"no language module", "Unable to load language module [launcher.lang-en.xml]", 2, 1, "",
         0},
        {"unreadable configuration", "configuration (launcher.config.xml) is missing", 1, 0, "", 0},
        {"configuration nested 300000 deep", "configuration (launcher.config.xml) is missing", 3, 0,
         "", 0},
        {"configuration of 23 MB", "configuration (launcher.config.xml) is missing", 4, 0, "", 0},
        {"no configuration", "configuration (launcher.config.xml) is missing", 0, 0, "", 0},
        {"licence agreement missing", "Unable to read the licence agreement [eula-en.txt]", 2, 0,
         "<DisplayEULA>1</DisplayEULA>", 0},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir folderDir;
        std::string config = c.writeConfig == 2   ? Config("RefusedApp", c.launcher)
                             : c.writeConfig == 1 ? "<Config><Launcher"
                             : c.writeConfig == 3 ? deep
                             : c.writeConfig == 4 ? huge
                                                  : "";
        // DisplayEULA given twice: the later one counts.
        xtest::ProgramFolder folder =
            xtest::MakeProgramFolder(folderDir.path(), "RefusedApp", config);
        WriteSkin(folder.path, 24);
        if (c.removeStrings)
            unlink((folder.path + "/launcher.lang-en.xml").c_str());
        pid_t pid = Start(folder);
        std::string box = xtest::FindWindow("(portico|RefusedApp)", 240);
        ASSERT_FALSE(box.empty()) << testsupport::ReadFile(folder.log);
        EXPECT_NE(testsupport::ReadFile(folder.log).find(c.message), std::string::npos)
            << testsupport::ReadFile(folder.log);
        X("xdotool windowactivate --sync " + box + " key Return");
        EXPECT_EQ(Finish(pid, 240), 1);
        EXPECT_TRUE(xtest::FindWindow("RefusedApp", 0).empty());
    }
}

// The window takes the configured size and then each size the page asks,
// smaller or larger, whether or not the licence agreement came first.
TEST_F(PorticoTest, TheWindowTakesExactlyTheSizeAskedWithAndWithoutTheAgreement) {
    nettest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    // The page asks for the size in size.txt whenever it changes.
    testsupport::WriteFile(
        nginx.root() + "/skin.html",
        "<html><head><script>function __Launcher_getVersion() { return 5; }\n"
        "var asked = '';\n"
        "setInterval(function() {\n"
        "  var x = new XMLHttpRequest(); x.open('GET', '/size.txt?' + Date.now(), false);\n"
        "  x.send(); var size = x.status == 200 ? x.responseText.trim() : '';\n"
        "  if (size && size != asked) { asked = size; var p = size.split('x');\n"
        "    QTRLauncher.XRBLauncher_ReturnBool('setWindowSize',\n"
        "      'int:' + p[0] + '|int:' + p[1]); }\n"
        "}, 100);</script></head><body style='margin:0;background:#208040'></body></html>");
    for (int eula : {0, 1}) {
        SCOPED_TRACE(eula);
        testsupport::TempDir folderDir;
        testsupport::WriteFile(nginx.root() + "/size.txt", "");
        std::string name = "SizeApp" + std::to_string(eula);
        std::string config = "<Config><Launcher><AppName>";
        config += name;
        config += "</AppName><AppRegistryPath>Software\\PorticoTest\\";
        config += name;
        config += "</AppRegistryPath><DisplayEULA>";
        config += std::to_string(eula);
        config += "</DisplayEULA></Launcher><LayoutInfo><Url>";
        config += nginx.url("/skin.html");
        config += "</Url><Width>800</Width><Height>600</Height></LayoutInfo></Config>";
        xtest::ProgramFolder folder = xtest::MakeProgramFolder(folderDir.path(), name, config);
        testsupport::WriteFile(folder.path + "/eula-en.txt", "Short terms.\n");
        pid_t pid = Start(folder);
        if (eula == 1) {
            std::string dialog = xtest::FindWindow("Licence agreement", 240);
            ASSERT_FALSE(dialog.empty()) << testsupport::ReadFile(folder.log);
            AcceptAgreement(dialog);
        }
        std::string window = xtest::FindWindow(name, 240);
        ASSERT_FALSE(window.empty()) << testsupport::ReadFile(folder.log);
        auto sized = [&](int width, int height) {
            xtest::Geometry g;
            bool held = xtest::WaitFor(
                [&] {
                    g = xtest::GeometryOf(window);
                    return g.width == width && g.height == height;
                },
                60);
            return held ? std::string("")
                        : std::to_string(g.width) + "x" + std::to_string(g.height);
        };
        EXPECT_EQ(sized(800, 600), "");
        for (auto [width, height] : {std::pair{700, 520}, {900, 650}}) {
            std::string size = std::to_string(width) + "x" + std::to_string(height);
            testsupport::WriteFile(nginx.root() + "/size.txt", size);
            EXPECT_EQ(sized(width, height), "") << size;
        }
        kill(pid, SIGTERM);
        EXPECT_EQ(Finish(pid, 60), 0) << testsupport::ReadFile(folder.log);
    }
}

// A first page that does not come ends the program with a message naming
// its address and what happened, once its deadline has passed or its load
// has failed; meanwhile the engine's log stays quiet.
TEST_F(PorticoTest, APageThatNeverComesEndsWithAMessage) {
    // Accepts connections (the system completes them) and never answers.
    nettest::SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    nettest::RefusingPort refusing;
    struct {
        std::string url;
        const char *what;
        int ownStrings; // 1: a skin author's language file without the message's string
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(silent.port()) + "/skin.html",
         "no document within 4 s", 1},
        {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/skin.html", "onnect", 0},
        // A port the web view will not use: no load starts, nothing fails.
        {"http://127.0.0.1:9/skin.html", "port 9 is one the web view refuses to use", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        testsupport::TempDir folderDir;
        std::string config =
            "<Config><Launcher><AppName>PagelessApp</AppName><AppRegistryPath>Software\\"
            "PorticoTest\\PagelessApp</AppRegistryPath><DisplayEULA>0</DisplayEULA></Launcher>"
            "<LayoutInfo><Url>" +
            c.url +
            "</Url><Width>400</Width><Height>300</Height><LoadTimeout>4</LoadTimeout>"
            "</LayoutInfo></Config>";
        xtest::ProgramFolder folder =
            xtest::MakeProgramFolder(folderDir.path(), "PagelessApp", config);
        if (c.ownStrings)
            testsupport::WriteFile(folder.path + "/launcher.lang-en.xml",
                                   "<LanguageModule code=\"en\"><String id=\"122\">OK</String>"
                                   "</LanguageModule>");
        // What is missing is left out: the address leads then.
        std::string lead = c.ownStrings ? "portico: [" + c.url + "]"
                                        : "could not show its page. Check the network connection "
                                          "and start the launcher again.\n\n[" +
                                              c.url + "]";
        pid_t pid = Start(folder);
        ASSERT_TRUE(xtest::WaitFor(
            [&] { return testsupport::ReadFile(folder.log).find(lead) != std::string::npos; }, 240))
            << testsupport::ReadFile(folder.log);
        std::string out = testsupport::ReadFile(folder.log);
        EXPECT_NE(out.find(c.what), std::string::npos) << out;
        // The message box is the program's only window now (once the window
        // manager has taken the hidden main window away: the line above may
        // come before it has).
        std::string box, shown;
        EXPECT_TRUE(xtest::WaitFor(
            [&] {
                shown.clear(); // each look on its own
                X("xdotool search --onlyvisible --name '^PagelessApp$' 2>/dev/null", &shown);
                box = shown.substr(0, shown.find('\n'));
                return !box.empty() && shown.find('\n') + 1 == shown.size() &&
                       xtest::GeometryOf(box).width != 400;
            },
            240))
            << shown << out;
        ASSERT_FALSE(box.empty()) << out;
        std::string log = testsupport::ReadFile(folder.path + "/patcher_lib.log");
        EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 50) << log;
        X("xdotool windowactivate --sync " + box + " key Return");
        EXPECT_EQ(Finish(pid, 240), 1);
    }
}

// Starts the folder's program as the kernel has loaded it and before any of its
// code runs (traced, the exec stops it); the caller changes what it likes and
// lets it go on with PTRACE_DETACH. The pid, or -1 (a failure of the test).
pid_t StartStoppedAtLoad(const xtest::ProgramFolder &folder) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Everything the child uses is made before the fork.
    const char *program = folder.program.c_str();
    const char *log = folder.log.c_str();
    char *const argv[] = {const_cast<char *>(program), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        execv(program, argv);
        _exit(127);
    }
    int status = 0;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << status;
    return pid > 0 && WIFSTOPPED(status) ? pid : -1;
}

// The program on disk replaced since this start (a release of the launcher
// applied meanwhile) by one that cannot be started: the message and the log
// name that program and the system's reason, not the configuration, which
// loaded; OK ends the start with status 1.
TEST_F(PorticoTest, AReplacedProgramThatCannotStartIsNamedWithItsReason) {
    const struct {
        const char *name;
        std::string bytes;
        mode_t mode;
        const char *reason;
    } cases[] = {
        {"the program without its exec bit", testsupport::ReadFile(PORTICO_PROGRAM), 0644,
         "Permission denied"},
        {"bytes no loader takes, with the exec bit", "neither a script nor a program\n", 0755,
         "Exec format error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir folderDir;
        xtest::ProgramFolder folder =
            xtest::MakeProgramFolder(folderDir.path(), "ReplacedApp", Config("ReplacedApp"));
        WriteSkin(folder.path, 24);
        pid_t pid = StartStoppedAtLoad(folder);
        ASSERT_GT(pid, 0);
        started.push_back(pid);
        const std::string next = folder.program + ".next";
        testsupport::WriteFile(next, c.bytes);
        ASSERT_EQ(0, chmod(next.c_str(), c.mode));
        ASSERT_EQ(0, rename(next.c_str(), folder.program.c_str()));
        ASSERT_EQ(0, ptrace(PTRACE_DETACH, pid, nullptr, nullptr));

        std::string box = xtest::FindWindow("(portico|ReplacedApp)", 240);
        ASSERT_FALSE(box.empty()) << testsupport::ReadFile(folder.log);
        std::string out = testsupport::ReadFile(folder.log);
        const std::string said = "could not start its program, which an update of the launcher "
                                 "has replaced. Install the launcher anew.\n\n[" +
                                 folder.program + "]\n" + c.reason;
        EXPECT_NE(std::string::npos, out.find(said)) << out;
        EXPECT_NE(std::string::npos,
                  out.find("portico: execv() [" + folder.program + "] failed: " + c.reason))
            << out;
        EXPECT_EQ(std::string::npos, out.find("configuration")) << out;
        X("xdotool windowactivate --sync " + box + " key Return");
        EXPECT_EQ(Finish(pid, 240), 1);
    }
}

// A configuration whose first page is the local skin.html, with a deadline
// of seconds.
std::string LocalPageConfig(const std::string &appName, int seconds) {
    return "<Config><Launcher><AppName>" + appName +
           "</AppName><AppRegistryPath>Software\\PorticoTest\\" + appName +
           "</AppRegistryPath><DisplayEULA>0</DisplayEULA></Launcher><LayoutInfo><Url>skin.html"
           "</Url><Width>400</Width><Height>300</Height><LoadTimeout>" +
           std::to_string(seconds) + "</LoadTimeout></LayoutInfo></Config>";
}

// A local page (beside the program) that does not come is not blamed on the
// network: the message says it is the launcher's own page, with its address
// and what happened.
TEST_F(PorticoTest, ALocalPageThatNeverComesIsNotBlamedOnTheNetwork) {
    // The page waits for a script of a port that never answers.
    nettest::SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    xtest::ProgramFolder folder =
        xtest::MakeProgramFolder(dir.path(), "LocalPageApp", LocalPageConfig("LocalPageApp", 4));
    testsupport::WriteFile(
        folder.path + "/skin.html",
        "<html><head><script src='http://127.0.0.1:" + std::to_string(silent.port()) +
            "/never.js'></script></head><body></body></html>");
    const std::string lead = "could not show its page, a file of its own folder. Start the "
                             "launcher again; if this happens again, install the launcher "
                             "anew.\n\n[file://" +
                             folder.path + "/skin.html]\nno document within 4 s";
    pid_t pid = Start(folder);
    ASSERT_TRUE(xtest::WaitFor(
        [&] { return testsupport::ReadFile(folder.log).find(lead) != std::string::npos; }, 240))
        << testsupport::ReadFile(folder.log);
    EXPECT_EQ(std::string::npos, testsupport::ReadFile(folder.log).find("network"))
        << testsupport::ReadFile(folder.log);
    std::string box, shown;
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            shown.clear(); // each look on its own
            X("xdotool search --onlyvisible --name '^LocalPageApp$' 2>/dev/null", &shown);
            box = shown.substr(0, shown.find('\n'));
            return !box.empty() && shown.find('\n') + 1 == shown.size() &&
                   xtest::GeometryOf(box).width != 400;
        },
        240))
        << shown;
    ASSERT_FALSE(box.empty());
    X("xdotool windowactivate --sync " + box + " key Return");
    EXPECT_EQ(Finish(pid, 240), 1);
}

// The children of pid whose program name starts with prefix.
std::vector<pid_t> ChildrenNamed(pid_t pid, const std::string &prefix) {
    std::vector<pid_t> found;
    std::string listing;
    testsupport::RunCommand("ps -o pid=,comm= --ppid " + std::to_string(pid), &listing);
    std::istringstream lines(listing);
    pid_t child = 0;
    std::string name;
    while (lines >> child >> name)
        if (name.rfind(prefix, 0) == 0)
            found.push_back(child);
    return found;
}

// A program held up past its page's deadline once its web view runs (a busy
// machine, here the program stopped for twice the deadline): the page that
// loaded meanwhile is taken, the program stays open; the deadline is no
// measure of how long the start-up took to get the web view going.
TEST_F(PorticoTest, ALocalPageLoadedWhileTheProgramWasHeldUpIsTaken) {
    nettest::NginxServer nginx("access_log " + dir.path() +
                               "/access.log;\n  location /seen/ { return 204; }\n");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    xtest::ProgramFolder folder =
        xtest::MakeProgramFolder(dir.path(), "HeldUpApp", LocalPageConfig("HeldUpApp", 3));
    testsupport::WriteFile(folder.path + "/skin.html",
                           "<html><head><script>function __Launcher_getVersion() { return 5; }"
                           "</script></head><body><img src='" +
                               nginx.url("/seen/loaded") + "'></body></html>");
    pid_t pid = Start(folder);
    // Held up once its web view's process runs and the engine has started
    // (the page is asked for right after).
    ASSERT_TRUE(xtest::WaitFor(
        [&] {
            return !ChildrenNamed(pid, "WebKitWebProc").empty() &&
                   testsupport::ReadFile(folder.path + "/patcher_lib.log").find("initializing") !=
                       std::string::npos;
        },
        240))
        << testsupport::ReadFile(folder.log);
    ASSERT_EQ(0, kill(pid, SIGSTOP));
    sleep(6);
    ASSERT_EQ(0, kill(pid, SIGCONT));
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            return testsupport::ReadFile(dir.path() + "/access.log").find("GET /seen/loaded") !=
                   std::string::npos;
        },
        240))
        << testsupport::ReadFile(folder.log);
    // Well past the deadline once more: still open, nothing said of the page.
    EXPECT_FALSE(xtest::WaitFor([&] { return kill(pid, 0) != 0; }, 8))
        << testsupport::ReadFile(folder.log);
    EXPECT_EQ(std::string::npos, testsupport::ReadFile(folder.log).find("did not load"))
        << testsupport::ReadFile(folder.log);
    kill(pid, SIGTERM);
    EXPECT_EQ(Finish(pid, 240), 0) << testsupport::ReadFile(folder.log);
}

// A signal while the start-up parses its configuration (about a megabyte,
// which takes the program a second or so here): sent as soon as the program
// has read the file and closed it, it ends the program there and then, before
// the patch engine starts. Before, the signal waited for the window's loop.
TEST_F(PorticoTest, ASignalWhileTheConfigurationIsParsedEndsTheProgram) {
    std::string config = Config("BigConfigApp");
    std::string padding;
    for (int i = 0; i < 33000; i++)
        padding += "<Note a='x' b='y'>text</Note>\n";
    config.insert(config.rfind("</Config>"), padding);
    for (int number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(number);
        testsupport::TempDir folderDir;
        xtest::ProgramFolder folder =
            xtest::MakeProgramFolder(folderDir.path(), "BigConfigApp", config);
        WriteSkin(folder.path, 24);
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, (folder.path + "/launcher.config.xml").c_str(),
                                    IN_CLOSE_NOWRITE),
                  0);
        pid_t pid = Start(folder);
        struct pollfd read = {watch, POLLIN, 0};
        ASSERT_EQ(1, poll(&read, 1, 120 * 1000)) << testsupport::ReadFile(folder.log);
        kill(pid, number);
        close(watch);
        EXPECT_EQ(0, Finish(pid, 60)) << testsupport::ReadFile(folder.log);
        EXPECT_NE(testsupport::ReadFile(folder.log).find("asked to end by a signal"),
                  std::string::npos)
            << testsupport::ReadFile(folder.log);
        EXPECT_FALSE(testsupport::FileExists(folder.path + "/patcher_lib.log"));
    }
}

// A signal from a logout, a shutdown or a service manager ends the program as
// its close command does: the settings written (the licence accepted just
// before included), the engine stopped through its own shutdown, status 0.
// Also while a dialog waits for the user: the licence agreement, a start-up
// message before the window exists (the configuration missing) and after (the
// agreement missing); the settings stay as they were.
TEST_F(PorticoTest, SignalsEndTheProgramInOrder) {
    struct {
        const char *name;
        int number;
        const char *dialog; // its title
        int config;         // 1: write the configuration
        int eulaFile;       // 1: write eula-en.txt
    } cases[] = {
        {"licence agreement", SIGTERM, "Licence agreement", 1, 1},
        {"agreement missing", SIGHUP, "DialogApp", 1, 0},
        {"configuration missing", SIGHUP, "portico", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir folderDir;
        xtest::ProgramFolder folder = xtest::MakeProgramFolder(
            folderDir.path(), "DialogApp",
            c.config ? Config("DialogApp", "<DisplayEULA>1</DisplayEULA>") : "");
        WriteSkin(folder.path, 24);
        if (c.eulaFile)
            testsupport::WriteFile(folder.path + "/eula-en.txt", "Short terms.\n");
        const std::string settingsText =
            "<Config><P2PEnabled>0</P2PEnabled><OptionalPatchDownload>2</OptionalPatchDownload>"
            "</Config>";
        testsupport::WriteFile(folder.path + "/launcher.settings.xml", settingsText);
        pid_t pid = Start(folder);
        ASSERT_FALSE(xtest::FindWindow(c.dialog, 240).empty()) << testsupport::ReadFile(folder.log);
        kill(pid, c.number);
        EXPECT_EQ(Finish(pid, 60), 0) << testsupport::ReadFile(folder.log);
        std::string log = testsupport::ReadFile(folder.log) +
                          testsupport::ReadFile(folder.path + "/patcher_lib.log");
        EXPECT_NE(log.find("asked to end by a signal"), std::string::npos) << log;
        EXPECT_EQ(log.find("licence agreement declined"), std::string::npos) << log;
        std::string settings = testsupport::ReadFile(folder.path + "/launcher.settings.xml");
        EXPECT_NE(settings.find("<P2PEnabled>0</P2PEnabled>"), std::string::npos) << settings;
        EXPECT_NE(settings.find("<OptionalPatchDownload>2</OptionalPatchDownload>"),
                  std::string::npos)
            << settings;
        EXPECT_EQ(settings.find("<EULAAccepted>1</EULAAccepted>"), std::string::npos) << settings;
    }

    // The launcher's own package comes slowly: the engine is busy with it.
    nettest::NginxServer nginx("location /slow/ { limit_rate 64; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    mkdir((nginx.root() + "/slow").c_str(), 0755);
    testsupport::WriteFile(nginx.root() + "/slow/launcher.package",
                           updatetest::PackageDocument("Incremental", {{3}, {4}}));
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        testsupport::TempDir folderDir;
        xtest::ProgramFolder folder = xtest::MakeProgramFolder(
            folderDir.path(), "SignalApp",
            Config("SignalApp", "<DisplayEULA>1</DisplayEULA><PackageName>launcher</PackageName>"
                                "<Url>" +
                                    nginx.url("/slow/") + "</Url>"));
        WriteSkin(folder.path, 24);
        testsupport::WriteFile(folder.path + "/eula-en.txt", "Short terms.\n");
        testsupport::WriteFile(folder.path + "/launcher.settings.xml",
                               "<Config><P2PEnabled>0</P2PEnabled><WebEnabled>1</WebEnabled>"
                               "<OptionalPatchDownload>2</OptionalPatchDownload></Config>");
        updatetest::WriteVersion(folder.path + "/launcher.version", 3);
        pid_t pid = Start(folder);
        std::string dialog = xtest::FindWindow("Licence agreement", 240);
        ASSERT_FALSE(dialog.empty()) << testsupport::ReadFile(folder.log);
        AcceptAgreement(dialog);
        ASSERT_FALSE(xtest::FindWindow("SignalApp", 240).empty());
        std::string logPath = folder.path + "/patcher_lib.log";
        ASSERT_TRUE(xtest::WaitFor(
            [&] {
                return testsupport::ReadFile(logPath).find("launcher.package") != std::string::npos;
            },
            240))
            << testsupport::ReadFile(logPath);
        kill(pid, number);
        EXPECT_EQ(Finish(pid, 240), 0) << testsupport::ReadFile(folder.log);
        std::string settings = testsupport::ReadFile(folder.path + "/launcher.settings.xml");
        EXPECT_NE(settings.find("<EULAAccepted>1</EULAAccepted>"), std::string::npos) << settings;
        EXPECT_NE(settings.find("<P2PEnabled>0</P2PEnabled>"), std::string::npos) << settings;
        EXPECT_NE(settings.find("<OptionalPatchDownload>2</OptionalPatchDownload>"),
                  std::string::npos)
            << settings;
        std::string all = testsupport::ReadFile(folder.log) + testsupport::ReadFile(logPath);
        EXPECT_NE(all.find("asked to end by a signal"), std::string::npos) << all;
    }
}

// Bytes of the release's content nginx sent, request by request, from its
// access log ("combined": the size follows the status).
std::vector<long> ContentBytesSent(const std::string &accessLog, const std::string &path) {
    std::vector<long> sent;
    std::string text = testsupport::ReadFile(accessLog);
    for (size_t at = text.find("GET " + path); at != std::string::npos;
         at = text.find("GET " + path, at + 1)) {
        // "GET <path> HTTP/1.1" <status> <bytes>
        size_t quote = text.find("\" ", at);
        size_t space = quote == std::string::npos ? quote : text.find(' ', quote + 2);
        if (space == std::string::npos)
            break;
        sent.push_back(std::strtol(text.c_str() + space + 1, nullptr, 10));
    }
    return sent;
}

// Bytes that do not compress, the same at each call.
std::string Noise(size_t size) {
    std::string noise(size, '\0');
    uint32_t x = 2463534242u;
    for (char &c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return noise;
}

// The launcher updating the game as its own package from nginx, whose access
// log holds the page's reports ("GET /seen/<report>"): the page takes each
// release offered, and its script defines report(word) for the functions given.
class PorticoUpdateTest : public PorticoTest {
  protected:
    void SetUp() override {
        PorticoTest::SetUp();
        nginx = std::make_unique<nettest::NginxServer>(
            "access_log " + AccessLog() + ";\n  location /seen/ { return 204; }\n" + locations);
        ASSERT_TRUE(nginx->ok()) << nginx->error();
    }
    std::string AccessLog() const { return dir.path() + "/access.log"; }
    // A program folder at release 1 of the game, whose release 2 brings
    // big.bin (bytes) and is published with the options of tools/publish.
    xtest::ProgramFolder Prepare(const std::string &appName, const std::string &options,
                                 const std::string &bytes, const std::string &functions) {
        std::string tree1 = dir.path() + "/trees/1", tree2 = dir.path() + "/trees/2";
        std::string output;
        EXPECT_EQ(0, testsupport::RunCommand(
                         "mkdir -p " + tree1 + " " + tree2 + " " + dir.path() + "/app", &output));
        testsupport::WriteFile(tree1 + "/readme.txt", "release 1\n");
        testsupport::WriteFile(tree2 + "/readme.txt", "release 2\n");
        testsupport::WriteFile(tree2 + "/big.bin", bytes);
        xtest::ProgramFolder folder = xtest::MakeProgramFolder(
            dir.path() + "/app", appName,
            Config(appName, "<PackageName>game</PackageName><Url>" + nginx->url("/") + "</Url>"));
        WriteSkin(folder.path, 24);
        testsupport::WriteFile(
            folder.path + "/skin.html",
            "<html><head><script>function __Launcher_getVersion() { return 5; }\n"
            "function __Patcher_reportpackageUpdateAvailable(name, type, currentName,\n"
            "    currentVersion, targetName, targetVersion) { return targetVersion; }\n"
            "function report(word) {\n"
            "  var r = new XMLHttpRequest(); r.open('GET', '" +
                nginx->url("/seen/") + "' + word, true); r.send();\n}\n" + functions +
                "</script></head><body style='margin:0;background:#208040'></body></html>");
        EXPECT_EQ(0, testsupport::RunCommand(
                         std::string(PORTICO_SOURCE_DIR) + "/tools/publish --name game " + options +
                             " --install " + folder.path + " " + nginx->url("/") + " " +
                             nginx->root() + " " + tree1 + " " + tree2 + " 2>&1",
                         &output))
            << output;
        return folder;
    }
    // Whether the page reported a word starting with prefix.
    bool Reported(const std::string &prefix) const {
        return testsupport::ReadFile(AccessLog()).find("GET /seen/" + prefix) != std::string::npos;
    }

    std::string locations; // more of nginx's server block, set before SetUp
    std::unique_ptr<nettest::NginxServer> nginx;
};

// The content comes slowly enough to end the launcher half way through: the
// web source asks a piece (256 KiB) a request, and nginx sends the first
// second's worth of each at once, then 64 KiB a second.
class PorticoResumeTest : public PorticoUpdateTest {
  protected:
    void SetUp() override {
        locations = "  location /releases/ { limit_rate 64k; }\n";
        PorticoUpdateTest::SetUp();
    }
};

PORTICO_SUITE_LABELS(PorticoUpdateTest, "window;slow");
PORTICO_SUITE_LABELS(PorticoResumeTest, "window;slow");

// An update ended by SIGTERM half way through its download: the next start
// takes up what was fetched (only the rest comes from the server) and
// completes the update.
TEST_F(PorticoResumeTest, AnUpdateEndedByASignalResumesAtTheNextStart) {
    const long size = 2 << 20;
    const std::string noise = Noise(size);
    // The page reports the package's state and each eighth of its download.
    xtest::ProgramFolder folder = Prepare(
        "ResumeApp", "--type Incremental", noise,
        "var last = '';\n"
        "function __Patcher_reportpackageStatus(name, state, cn, cv, tn, tv, dt, pt, active,\n"
        "                                       size, left) {\n"
        "  var eighth = Number(size) > 0 ? Math.floor(8 * (size - left) / size) : 0;\n"
        "  var word = name + '-' + state + '-' + cv + '-' + eighth;\n"
        "  if (word != last) report(word);\n"
        "  last = word;\n"
        "}\n");
    if (HasFailure())
        return;
    const std::string content = "/releases/game/2/big.bin";

    // The first start: ended by SIGTERM once a quarter of the file has come.
    pid_t pid = Start(folder);
    const std::string downloading = "game-" + std::to_string(PATCHER_STATE_DOWNLOAD) + "-1-";
    ASSERT_TRUE(xtest::WaitFor(
        [&] {
            for (int eighth = 2; eighth < 8; eighth++)
                if (Reported(downloading + std::to_string(eighth)))
                    return true;
            return false;
        },
        240))
        << testsupport::ReadFile(AccessLog()) << testsupport::ReadFile(folder.log)
        << testsupport::ReadFile(folder.path + "/patcher_lib.log");
    kill(pid, SIGTERM);
    ASSERT_EQ(Finish(pid, 240), 0) << testsupport::ReadFile(folder.log);
    EXPECT_EQ(updatetest::ReadInstalledVersion(folder.path + "/game.version"), 1);
    std::vector<long> first = ContentBytesSent(AccessLog(), content);
    long fetched = 0;
    for (long bytes : first)
        fetched += bytes;
    ASSERT_GE(fetched, size / 4) << testsupport::ReadFile(AccessLog());
    ASSERT_LT(fetched, size) << testsupport::ReadFile(AccessLog());

    // The second start fetches only the rest, then installs the release.
    pid = Start(folder);
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return Reported("game-" + std::to_string(PATCHER_STATE_TASKCOMPLETE) + "-2"); }, 240))
        << testsupport::ReadFile(AccessLog()) << testsupport::ReadFile(folder.log)
        << testsupport::ReadFile(folder.path + "/patcher_lib.log");
    kill(pid, SIGTERM);
    EXPECT_EQ(Finish(pid, 240), 0) << testsupport::ReadFile(folder.log);
    std::vector<long> all = ContentBytesSent(AccessLog(), content);
    long again = 0;
    for (size_t i = first.size(); i < all.size(); i++)
        again += all[i];
    // At most a piece (256 KiB) of what had come is fetched again.
    EXPECT_LE(again, size - fetched + (256 << 10)) << testsupport::ReadFile(AccessLog());
    EXPECT_EQ(updatetest::ReadInstalledVersion(folder.path + "/game.version"), 2);
    EXPECT_TRUE(testsupport::ReadFile(folder.path + "/big.bin") == noise);
}

// A store corrupted on the server (its metafile intact): the download
// engine's reason reaches the page as an error (code 1: the launcher stays
// open), not only the engine's log file, and no tracker warning comes where no
// tracker is listed.
TEST_F(PorticoUpdateTest, TheEngineReasonsReachThePageLog) {
    xtest::ProgramFolder folder =
        Prepare("ReasonApp", "--type IncrementalVcDiff --piece-length 15", Noise(1 << 20),
                "function __Launcher_reportlauncherLog(stamp, text) {\n"
                "  report('log-' + encodeURIComponent(text));\n"
                "}\n"
                "function __Launcher_reportlauncherError(code, stamp, text) {\n"
                "  report('error-' + code + '-' + encodeURIComponent(text));\n"
                "}\n");
    if (HasFailure())
        return;
    // The store's data file: the largest file of release 2's download folder.
    std::string output;
    ASSERT_EQ(0, testsupport::RunCommand("ls -S " + nginx->root() + "/releases/game/2/* | head -1",
                                         &output));
    std::string store = output.substr(0, output.find('\n'));
    std::string bytes = testsupport::ReadFile(store);
    ASSERT_GT(bytes.size(), 600000u) << store;
    for (size_t at = 200000; at < 600000; at++)
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    testsupport::WriteFile(store, bytes);

    pid_t pid = Start(folder);
    const std::string reason =
        "error-1-" +
        xtest::UriComponent("[ERROR] **** Failed to retrieve content, integrity corrupt");
    EXPECT_TRUE(xtest::WaitFor([&] { return Reported(reason); }, 240))
        << testsupport::ReadFile(AccessLog()) << testsupport::ReadFile(folder.log);
    std::string log = testsupport::ReadFile(AccessLog());
    const std::string warning = "GET /seen/log-" + xtest::UriComponent("[WARNING]");
    for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
        EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find("racker"), std::string::npos) << log;
    kill(pid, SIGTERM);
    EXPECT_EQ(Finish(pid, 240), 0) << testsupport::ReadFile(folder.log);
}

// A URI component with its %XX escapes decoded.
std::string Decoded(const std::string &text) {
    std::string plain(text.size() + 1, '\0');
    Cgi_UrlDecode(text.c_str(), plain.data(), (int)plain.size(), 0);
    return plain.c_str();
}

// The example page of examples/launcher through a whole update, with a probe
// after each of its status and log functions that reports what the page then
// shows: while the release is installed ("Installing") its bar and line
// follow the expansion as they follow the download, and the engine's log lines
// stay out of the line under Play, which shows errors only.
TEST_F(PorticoUpdateTest, TheExamplePageFollowsTheInstallationAndKeepsLogLinesOut) {
    xtest::ProgramFolder folder =
        Prepare("ExampleApp", "--type IncrementalVcDiff", Noise(4 << 20), "");
    if (HasFailure())
        return;
    std::string page =
        testsupport::ReadFile(std::string(PORTICO_SOURCE_DIR) + "/examples/launcher/skin.html");
    const std::string probe =
        "<script>\n"
        "function report(word) {\n"
        "  var r = new XMLHttpRequest();\n"
        "  r.open('GET', '" +
        nginx->url("/seen/") +
        "' + encodeURIComponent(word), true); r.send();\n"
        "}\n"
        "function shown(id) { var e = document.getElementById(id);\n"
        "  return id == 'fill' ? e.style.width : e.textContent; }\n"
        "var pageStatus = __Patcher_reportpackageStatus, pageLog = __Launcher_reportlauncherLog;\n"
        "__Patcher_reportpackageStatus = function (name, state) {\n"
        "  pageStatus.apply(null, arguments);\n"
        "  report('status-' + state + '|' + shown('fill') + '|' + shown('detail'));\n"
        "};\n"
        "__Launcher_reportlauncherLog = function (stamp, text) {\n"
        "  pageLog(stamp, text);\n"
        "  report('log|' + shown('log'));\n"
        "};\n"
        "</script>\n";
    const size_t body = page.find("</body>");
    ASSERT_NE(body, std::string::npos);
    page.insert(body, probe);
    testsupport::WriteFile(folder.path + "/skin.html", page);

    pid_t pid = Start(folder);
    const std::string complete =
        "status-" + xtest::UriComponent(std::to_string(PATCHER_STATE_TASKCOMPLETE) + "|100%");
    EXPECT_TRUE(xtest::WaitFor([&] { return Reported(complete); }, 240))
        << testsupport::ReadFile(AccessLog()) << testsupport::ReadFile(folder.log);
    kill(pid, SIGTERM);
    EXPECT_EQ(Finish(pid, 240), 0) << testsupport::ReadFile(folder.log);

    std::vector<std::string> installing, logs;
    std::istringstream lines(testsupport::ReadFile(AccessLog()));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("GET /seen/");
        if (at == std::string::npos)
            continue;
        std::string word = Decoded(line.substr(at + 10, line.find(' ', at + 10) - at - 10));
        if (word.rfind("status-" + std::to_string(PATCHER_STATE_PROCESS) + "|", 0) == 0)
            installing.push_back(word);
        if (word.rfind("log|", 0) == 0)
            logs.push_back(word);
    }
    // The bar moves while installing (it starts at 0 with the expansion).
    ASSERT_FALSE(installing.empty()) << testsupport::ReadFile(AccessLog());
    EXPECT_NE(installing.back().find("|100%|"), std::string::npos) << installing.back();
    for (const std::string &word : installing)
        EXPECT_NE(word.find(" MB installed (release "), std::string::npos) << word;
    EXPECT_FALSE(logs.empty()) << testsupport::ReadFile(AccessLog());
    for (const std::string &word : logs)
        EXPECT_EQ(word, "log|") << word;
}

// A page without its log function: the failed call is logged once, and the
// line about it is not sent to the page, where it would fail and be logged
// again at every tick.
TEST_F(PorticoTest, AFailedPageCallIsLoggedOnce) {
    Shown app = StartSkinned("QuietApp");
    ASSERT_FALSE(app.window.empty()) << testsupport::ReadFile(app.folder.log);
    const std::string &logPath = app.patcherLog;
    const std::string line = "unable to get function [__Launcher_reportlauncherLog]";
    auto count = [&] {
        std::string log = testsupport::ReadFile(logPath);
        int n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            n++;
        return n;
    };
    ASSERT_TRUE(xtest::WaitFor([&] { return count() >= 1; }, 240))
        << testsupport::ReadFile(logPath);
    // Five ticks of the window's timer: each would have added another line.
    xtest::WaitFor([&] { return count() > 1; }, 5);
    EXPECT_EQ(count(), 1) << testsupport::ReadFile(logPath);
    EXPECT_EQ(CloseWindow(app.window, app.pid), 0) << testsupport::ReadFile(app.folder.log);
}

} // namespace
