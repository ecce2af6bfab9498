// The virtual display of the window tests and the X tool helpers.
#include "tests/frontend/xsession.h"

#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/support.h"

// The toolkit's libraries keep caches for the life of the process; their leak
// reports say nothing about this code.
extern "C" const char *__lsan_default_suppressions() {
    // LeakSanitizer finds this function by its plain C name and matches each entry as part of a
    // library's name, so no version numbers are needed.
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libdbus-1.so\nleak:libwebkit2gtk\n"
           "leak:libjavascriptcoregtk\nleak:libcairo.so\nleak:libpango\nleak:libharfbuzz\n"
           "leak:libX11.so\nleak:libatk\nleak:libepoxy\nleak:libgdk_pixbuf\n";
}

namespace xtest {

namespace {

// Negative means not started. The value also tells StartDisplay whether this process already has
// its display.
pid_t gServer = -1;
pid_t gManager = -1;
// Tells WaitFor that it may turn the main loop; GTK's event calls must not be made before GTK is
// initialised.
bool gGtk = false;
std::string gDisplay;

void StopDisplay() {
    // The manager goes first, while its server is still there to disconnect from. Each is waited
    // for so that no dead child remains, and the reset to -1 makes a second call do nothing.
    for (pid_t *pid : {&gManager, &gServer}) {
        if (*pid > 0) {
            kill(*pid, SIGTERM);
            testsupport::WaitChild(*pid);
        }
        *pid = -1;
    }
}

} // namespace

// The display is started once per process and later calls reuse it. GTK has its own step below, so
// a call without it can be followed by one that asks for it.
bool StartDisplay(bool gtk) {
    if (gServer < 0) {
        // One window test at a time on this machine: several displays, window
        // managers and web processes at once starve each other on small machines.
        int lock = open("/tmp/portico-window-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // The descriptor is never closed, which keeps the lock for the life of the process.
        // O_CLOEXEC keeps the programs started below from inheriting it and holding the lock after
        // this process has ended. If the file cannot be opened, the tests run without the lock.
        if (lock >= 0)
            flock(lock, LOCK_EX); // held until this process ends
        for (const char *tool :
             {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "import", "xclip", "xsetroot"}) {
            if (!testsupport::HaveProgram(tool)) {
                ADD_FAILURE() << tool << " is missing: run tools/setup";
                return false;
            }
        }
        // The server picks a free display number itself and reports it through this pipe. The
        // write end has no close-on-exec flag, since the server must inherit it.
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        std::string fd = std::to_string(fds[1]);
        std::string log = "/tmp/portico-xvfb-" + std::to_string(getpid()) + ".log";
        // -noreset: by default the server resets when its last client leaves,
        // and a client connecting meanwhile (the window manager, while the
        // check below comes and goes) is turned away.
        gServer = testsupport::SpawnLogged({"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0",
                                            "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                           log);
        // Without closing this copy the read below would never see the end of the pipe, and a
        // server that died at once would leave the test waiting for ever.
        close(fds[1]);
        char number[32] = "";
        ssize_t got = 0;
        // The server writes its display number once it accepts clients.
        while (got < (ssize_t)sizeof(number) - 1) {
            // The number may arrive in pieces, so reading goes on until the newline; one byte of
            // the buffer is kept for the terminator.
            ssize_t n = read(fds[0], number + got, sizeof(number) - 1 - got);
            if (n <= 0)
                break;
            got += n;
            if (number[got - 1] == '\n')
                break;
        }
        close(fds[0]);
        number[got > 0 ? got : 0] = 0;
        // At least one digit and the newline are needed, so a single byte is no display number.
        if (gServer < 0 || got <= 1) {
            ADD_FAILURE() << "Xvfb did not start";
            return false;
        }
        // The newline is dropped: "99\n" has got = 3, takes 2 characters and gives ":99".
        gDisplay = ":" + std::string(number, got - 1);
        // Set before the manager starts and before GTK is initialised, as both take the display
        // from the environment.
        setenv("DISPLAY", gDisplay.c_str(), 1);
        // Otherwise GTK could connect to a Wayland session of the desktop instead of this X
        // server.
        unsetenv("WAYLAND_DISPLAY");
        // No session bus here: the toolkit's settings stay in memory.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // Registered once the server runs but before the manager starts, so the server is stopped
        // at exit even if the manager never comes up.
        atexit(StopDisplay);
        gManager = testsupport::SpawnLogged({"/usr/bin/openbox"}, log);
        // openbox owns the WM_S0 selection once it manages the screen.
        if (!WaitFor([] { return X("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window") == 0; },
                     120)) {
            ADD_FAILURE() << "openbox did not manage " << gDisplay << ": "
                          << testsupport::ReadFile(log);
            return false;
        }
        // After the manager, which may paint the root itself.
        X("xsetroot -solid '#123456'");
    }
    if (gtk && !gGtk) {
        // The checking form returns false where gtk_init would end the whole process, so the
        // failure can be reported as a test failure.
        if (!gtk_init_check(nullptr, nullptr)) {
            ADD_FAILURE() << "GTK cannot open " << gDisplay;
            return false;
        }
        gGtk = true;
    }
    return true;
}

int X(const std::string &command, std::string *output) {
    return testsupport::RunCommand(command, output);
}

// The check runs at least once, even with 0 seconds, and once more after the last sleep. The time
// is compared only between checks, so a slow command inside one can make the wait longer than
// asked.
bool WaitFor(const std::function<bool()> &check, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (gGtk) {
            // All waiting events are handled before the check, so it sees their effects. This is
            // also what keeps windows, timers and clipboard requests of this process going during
            // a wait.
            while (gtk_events_pending())
                gtk_main_iteration_do(FALSE);
        }
        if (check())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string FindWindow(const std::string &name, double seconds) {
    std::string found;
    WaitFor(
        [&] {
            std::string out;
            if (X("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null", &out) != 0)
                return false;
            // If several windows match, the first one listed is taken. When time runs out the
            // result stays empty.
            found = out.substr(0, out.find('\n'));
            return !found.empty();
        },
        seconds);
    return found;
}

std::string PixelAt(int x, int y) {
    std::string out;
    X("import -silent -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
          " -depth 8 txt:- | tail -1",
      &out);
    // "0,0: (18,52,86)  #123456  srgb(18,52,86)"
    size_t open = out.find('(');
    // Without an opening bracket this search starts at npos and finds nothing either, so one test
    // covers both. The raw output is then returned, which lets a failed comparison show what the
    // tool said.
    size_t close = out.find(')', open);
    if (open == std::string::npos || close == std::string::npos)
        return out;
    return out.substr(open + 1, close - open - 1);
}

void WriteFrame(const std::string &path, int depth) {
    // BMP3 asks for the older version 3 header, used here with a palette for the 8-bit file.
    std::string format = depth == 8 ? "BMP3:" : "BMP:";
    std::string type = depth == 8 ? " -type Palette" : (depth == 32 ? " -type TrueColorAlpha" : "");
    // A green rounded rectangle on magenta with a magenta disc of radius 40 in its middle, so the
    // shape has cut corners and a hole. The window test's expected extents come from the corners
    // 10,10 and 389,289; change them together.
    EXPECT_EQ(X("convert -size 400x300 xc:'#ff00ff' -fill '#00ff00' -draw 'roundrectangle "
                "10,10 389,289 30,30' -fill '#ff00ff' -draw 'circle 200,150 200,190'" +
                type + " " + format + path),
              0);
}

std::string Property(const std::string &window, const std::string &name) {
    std::string out;
    X("xprop -id " + window + " " + name, &out);
    return out;
}

Geometry GeometryOf(const std::string &window) {
    std::string out;
    Geometry g;
    // If the window cannot be queried, the result is a Geometry with its default values, so
    // polling callers simply try again.
    if (X("xwininfo -id " + window, &out) != 0)
        return g;
    auto field = [&](const char *label) {
        size_t at = out.find(label);
        // atoi skips the blanks after the label and stops at the line's end, so "Width: 320" gives
        // 320. A missing label gives -1. The search minds case, so "Border width:" is not taken
        // for "Width:".
        return at == std::string::npos ? -1 : atoi(out.c_str() + at + strlen(label));
    };
    g.x = field("Absolute upper-left X:");
    g.y = field("Absolute upper-left Y:");
    g.width = field("Width:");
    g.height = field("Height:");
    return g;
}

// The folder must exist and have no webext in it yet, because cp -r into an existing webext would
// put the copy one level deeper.
ProgramFolder MakeProgramFolder(const std::string &folder, const std::string &appName,
                                const std::string &config) {
    ProgramFolder made;
    made.path = folder;
    made.appName = appName;
    made.program = folder + "/portico";
    made.log = folder + "/portico.out";
    EXPECT_EQ(X("cp '" + std::string(PORTICO_PROGRAM) + "' '" + made.program + "'"), 0);
    // The page bridge's extension is built beside the program.
    std::string built = std::string(PORTICO_PROGRAM);
    // Cuts the program's name off its path, leaving the build folder.
    built = built.substr(0, built.rfind('/'));
    EXPECT_EQ(X("cp -r '" + built + "/webext' '" + folder + "/webext'"), 0);
    testsupport::WriteFile(
        folder + "/launcher.lang-en.xml",
        testsupport::ReadFile(std::string(PORTICO_SOURCE_DIR) + "/frontend/launcher.lang-en.xml"));
    // An empty config writes no file, which lets a test start the program without one.
    if (!config.empty())
        testsupport::WriteFile(folder + "/launcher.config.xml", config);
    return made;
}

pid_t StartPortico(const ProgramFolder &folder) {
    // The child inherits this, so leaks at its exit do not change its exit code. It replaces any
    // ASAN_OPTIONS already set and stays in force for programs started later.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    pid_t pid = testsupport::SpawnLogged({folder.program}, folder.log);
    return pid;
}

// Three kinds of answer: the exit code, -1 if a signal ended the program, and -2 if it was still
// running when time ran out and was killed here.
int WaitExit(pid_t pid, double seconds) {
    int status = -2;
    bool ended = WaitFor(
        [&] {
            int raw = 0;
            pid_t got = waitpid(pid, &raw, WNOHANG);
            // waitpid gives 0 while the child runs, so anything but its own pid means to keep
            // waiting.
            if (got != pid)
                return false;
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            return true;
        },
        seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        // The killed child still has to be collected, or it would stay as a zombie until this
        // process ends.
        testsupport::WaitChild(pid);
        return -2;
    }
    return status;
}

std::string UriComponent(const std::string &text) {
    std::string out;
    // Unsigned on purpose: a byte such as C3 would be negative as a plain char on many platforms,
    // which isalnum does not allow and "%02X" would print as FFFFFFC3.
    for (unsigned char c : text) {
        // These marks are the ones encodeURIComponent leaves alone in JavaScript. Other bytes are
        // escaped one by one, so a space becomes %20 and the two bytes C3 A9 become %C3%A9.
        if (isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            // A percent sign, two hex digits and the terminator fill the four bytes exactly.
            char code[4];
            snprintf(code, sizeof(code), "%%%02X", c);
            out += code;
        }
    }
    return out;
}

} // namespace xtest
