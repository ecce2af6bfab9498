// The launcher updating itself, end to end on the virtual display: `portico`
// fetches its own package from nginx, its page allows the restart, the copy
// of the self-updater waits until `portico` has exited, expands the release,
// records the task and starts `portico` again, which finishes the task. The
// page reports what it is told by fetching addresses of nginx, whose access
// log the test reads; a thread watches /proc throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/oshelper.h"
#include "patcher/updaterhold.h"
#include "patcher/updaterjournal.h"
#include "tests/frontend/xsession.h"
#include "tests/patcher/update_support.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

// The program pid runs (a deleted program's suffix ignored); empty when it has
// ended or is ending.
std::string ProgramOf(pid_t pid) {
    char target[4096];
    ssize_t size =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    if (size <= 0)
        return "";
    std::string exe(target, size);
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// The pids whose program is path.
std::vector<pid_t> RunningFrom(const std::string &path) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid > 0 && ProgramOf(pid) == path)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// The parent of pid; 0 when it has gone.
pid_t ParentOf(pid_t pid) {
    std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("PPid:");
    return at == std::string::npos ? 0 : atoi(status.c_str() + at + 5);
}

// Samples the process list every 10 ms: which launchers and self-updaters ran,
// and whether the new release's marker was ever present while a launcher that
// the self-updater had to wait for still ran. A launcher's own child between
// its fork and its exec (the web processes, the self-updater) runs the
// launcher's program too: it is no launcher of its own.
class ProcessWatch {
  public:
    // The launcher folder's programs, marker of release 2 and version document.
    explicit ProcessWatch(const std::string &folder)
        : launcher_(folder + "/portico"), updater_(folder + "/upkeep_tmp"),
          marker_(folder + "/notes/marker.txt"), version_(folder + "/launcher.version"),
          thread_([this] { Run(); }) {}
    ~ProcessWatch() {
        stop_ = true;
        thread_.join();
    }
    void SetFirst(pid_t pid) { first_ = pid; }
    std::set<pid_t> Launchers() {
        std::lock_guard<std::mutex> guard(lock_);
        return launchers_;
    }
    std::set<pid_t> Updaters() {
        std::lock_guard<std::mutex> guard(lock_);
        return updaters_;
    }
    // The task states the version document recorded, in the order seen.
    std::vector<int> States() {
        std::lock_guard<std::mutex> guard(lock_);
        return states_;
    }
    int TwoLaunchers() const { return twoLaunchers_; }
    // What the first samples that saw two launchers held, to tell on a failure.
    std::string TwoLauncherSamples() {
        std::lock_guard<std::mutex> guard(lock_);
        return twoLauncherSamples_;
    }
    // Samples that saw a configuration check running.
    int Checks() const { return checks_; }
    int MarkerWhileFirstRan() const { return markerWhileFirst_; }

  private:
    void Run() {
        while (!stop_) {
            auto started = std::chrono::steady_clock::now();
            std::vector<pid_t> all = WithoutChecks(RunningFrom(launcher_));
            std::vector<pid_t> launchers = Roots(all);
            std::vector<pid_t> updaters = Roots(RunningFrom(updater_));
            bool first = false;
            for (pid_t pid : launchers)
                first = first || pid == first_;
            if (first && testsupport::FileExists(marker_))
                ++markerWhileFirst_;
            if (StillRunning(launchers, launcher_).size() > 1 && ++twoLaunchers_ <= 3) {
                std::string told = Described(all, started);
                std::lock_guard<std::mutex> guard(lock_);
                twoLauncherSamples_ += told;
            }
            int state = StateOf(version_);
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (state > 0 && (states_.empty() || states_.back() != state))
                    states_.push_back(state);
                launchers_.insert(launchers.begin(), launchers.end());
                updaters_.insert(updaters.begin(), updaters.end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Without the runs of the launcher's program that only check a release's
    // configuration for the self-updater: they are no launchers. A process with
    // no command line has ended since its program was read (or is between two
    // programs): the next sample tells what it is.
    std::vector<pid_t> WithoutChecks(const std::vector<pid_t> &all) {
        std::vector<pid_t> kept;
        for (pid_t pid : all) {
            std::string line = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
            if (line.find("--check-config") != std::string::npos)
                ++checks_;
            else if (!line.empty())
                kept.push_back(pid);
        }
        return kept;
    }

    // The processes of all whose parent is not among them: a child that a
    // program forks runs the same program until it starts another one.
    static std::vector<pid_t> Roots(const std::vector<pid_t> &all) {
        std::vector<pid_t> roots;
        for (pid_t pid : all) {
            if (std::find(all.begin(), all.end(), ParentOf(pid)) == all.end())
                roots.push_back(pid);
        }
        return roots;
    }

    // Of pids, those still running path once the sample is taken. A sample is
    // read one file at a time: a launcher that ended while it was read left its
    // child, a fork not yet running a program of its own, to its reaper, and
    // that child looked like a second launcher. The parent's program is gone
    // before its children are handed on, so it is not counted here.
    static std::vector<pid_t> StillRunning(const std::vector<pid_t> &pids,
                                           const std::string &path) {
        std::vector<pid_t> running;
        for (pid_t pid : pids) {
            if (ProgramOf(pid) == path)
                running.push_back(pid);
        }
        return running;
    }

    // A sample's processes as they are now, and how long the sample took.
    static std::string Described(const std::vector<pid_t> &all,
                                 std::chrono::steady_clock::time_point started) {
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::string told = "sample of " + std::to_string(took.count()) + " ms:";
        for (pid_t pid : all) {
            std::string line = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            told += " [" + std::to_string(pid) + " parent " + std::to_string(ParentOf(pid)) + ": " +
                    line + "]";
        }
        return told + "\n";
    }

    static int StateOf(const std::string &path) {
        PackageVersion *document = nullptr;
        PackageVersion_Create(&document);
        PatcherTaskStatus *status = nullptr;
        PatcherTaskData *data = nullptr;
        int state = 0;
        if (PackageVersion_LoadVersion(document, path.c_str()) == 1 &&
            PackageVersion_GetTaskStatus(document, &status) == 1 &&
            PatcherTaskStatus_GetData(status, &data) == 1)
            state = data->PatcherState;
        PackageVersion_Destroy(&document);
        return state;
    }

    std::string launcher_, updater_, marker_, version_;
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> first_{0};
    std::atomic<int> twoLaunchers_{0}, markerWhileFirst_{0}, checks_{0};
    std::mutex lock_;
    std::set<pid_t> launchers_, updaters_;
    std::vector<int> states_;
    std::string twoLauncherSamples_;
    std::thread thread_;
};

// A skin page of release `release`: it allows the restart and reports each
// question, the restart and every new state of a package as an address of
// the seen/ folder, fetched before the function returns.
std::string SkinPage(int release, const std::string &seen) {
    return "<html><head><script>\n"
           "var seen = '" +
           seen + "p" + std::to_string(release) +
           "-';\n"
           "var states = {};\n"
           "function note(what) {\n"
           "  try { var x = new XMLHttpRequest(); x.open('GET', seen + what, false); x.send(); }\n"
           "  catch (e) {}\n"
           "}\n"
           "function __Launcher_getVersion() { return 5; }\n"
           "function __Patcher_reportpackageUpdateAvailable(name, type, currentName,\n"
           "    currentVersion, targetName, targetVersion) { return targetVersion; }\n"
           "function __Patcher_reportpackageAllowRestart(name) {\n"
           "  note('allow-' + name); return true;\n"
           "}\n"
           "function __Patcher_reportpackagePerformRestart() { note('restart'); }\n"
           "function __Launcher_reportlauncherError(code, stamp, text) {\n"
           "  note('error-' + code + '-' + encodeURIComponent(text));\n"
           "}\n"
           "function __Patcher_reportpackageStatus(name, state, currentName, currentVersion) {\n"
           "  if (states[name] === state) return;\n"
           "  states[name] = state;\n"
           "  note('status-' + name + '-' + state + '-' + currentVersion);\n"
           "}\n"
           "</script></head><body style='margin:0;background:#208040'></body></html>\n";
}

// The page's reports in the order nginx served them: "p1-allow-launcher", ...
std::vector<std::string> Reports(const std::string &accessLog) {
    std::vector<std::string> reports;
    std::string text = testsupport::ReadFile(accessLog);
    const std::string prefix = "GET /seen/";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t start = at + prefix.size();
        reports.push_back(text.substr(start, text.find(' ', start) - start));
    }
    return reports;
}

std::string Joined(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words)
        text += word + " ";
    return text;
}

int IndexOf(const std::vector<std::string> &words, const std::string &word) {
    for (size_t i = 0; i < words.size(); i++)
        if (words[i] == word)
            return static_cast<int>(i);
    return -1;
}

// Waits up to seconds for pid to end, reaping it when it is a child.
bool Gone(pid_t pid, double seconds) {
    return xtest::WaitFor(
        [&] { return waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0; }, seconds);
}

// The visible window of the launcher's name that pid shows (its main window
// or a message box), as a decimal id; "" when it shows none.
std::string ShownWindow(pid_t pid) {
    std::string shown;
    xtest::X("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                 " --name '^SelfUpdateApp$' 2>/dev/null",
             &shown);
    return shown.substr(0, shown.find('\n'));
}

// The message box pid shows (a dialog window of the launcher's name); "" when
// it shows none.
std::string MessageBoxOf(pid_t pid) {
    std::string window = ShownWindow(pid);
    if (window.empty() ||
        xtest::Property(window, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG") ==
            std::string::npos)
        return "";
    return window;
}

class SelfUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xtest::StartDisplay(false));
        // Orphans of the launcher (the self-updater, then the launcher it
        // starts) become this process's children: their exits are seen.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    }
    void TearDown() override {
        for (const std::string &path : {folder_ + "/portico", folder_ + "/upkeep_tmp"})
            for (pid_t pid : RunningFrom(path))
                kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Publishes releases 1 and 2 of the launcher's own package on nginx
    // (release 2 marked as requiring a restart) and of the game beside it, and
    // makes program_ an installation of release 1 of both, the game below the
    // launcher's folder, with the self-updater beside the launcher. With big,
    // release 2 brings two large new files, so its expansion takes a while.
    void PrepareLauncher(nettest::NginxServer &nginx, bool big = false,
                         const std::string &config2 = "", bool program = false) {
        const std::string seen = nginx.url("/seen/");
        // Release 1 and 2 of the launcher's package: a changed skin page, a
        // changed data file (sent as a delta), a new marker, a removed file.
        std::string data(200 * 1024, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>((i * 7919) >> 5);
        std::string tree1 = dir_ / "trees/v1", tree2 = dir_ / "trees/v2";
        fs::create_directories(tree1);
        fs::create_directories(tree2 + "/notes");
        testsupport::WriteFile(tree1 + "/skin.html", SkinPage(1, seen));
        testsupport::WriteFile(tree1 + "/data.bin", data);
        testsupport::WriteFile(tree1 + "/old.txt", "only in release 1\n");
        data.replace(5000, 16, "release two edit");
        testsupport::WriteFile(tree2 + "/skin.html", SkinPage(2, seen));
        testsupport::WriteFile(tree2 + "/data.bin", data);
        testsupport::WriteFile(tree2 + "/notes/marker.txt", "release 2\n");
        for (const char *name : {"/aa_big.bin", "/zz_big.bin"}) {
            if (!big)
                break;
            std::string noise(32 << 20, '\0');
            uint32_t x = 2463534242u + name[1];
            for (char &c : noise) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                c = static_cast<char>(x);
            }
            testsupport::WriteFile(tree2 + name, noise);
        }
        // With program, release 2 replaces the launcher's program itself (the
        // same one, longer by a line).
        if (program) {
            std::string binary = testsupport::ReadFile(PORTICO_PROGRAM);
            testsupport::WriteFile(tree1 + "/portico", binary);
            testsupport::WriteFile(tree2 + "/portico", binary + "release two\n");
            for (const std::string &tree : {tree1, tree2})
                EXPECT_EQ(0, chmod((tree + "/portico").c_str(), 0755));
        }
        // The configuration is the releases' own when release 2 brings one.
        if (!config2.empty()) {
            testsupport::WriteFile(tree1 + "/launcher.config.xml", Config(nginx));
            testsupport::WriteFile(tree2 + "/launcher.config.xml", config2);
        }
        PublishLauncher(nginx);
        // The game, in the same site, installed below the launcher's folder.
        std::string game1 = dir_ / "trees/game1", game2 = dir_ / "trees/game2";
        fs::create_directories(game1);
        fs::create_directories(game2);
        testsupport::WriteFile(game1 + "/level.dat", "game release 1\n");
        testsupport::WriteFile(game2 + "/level.dat", "game release 2, longer\n");
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(std::string(PORTICO_SOURCE_DIR) +
                                                 "/tools/publish --name game --install " + folder_ +
                                                 "/game " + nginx.url("/") + " " + nginx.root() +
                                                 " " + game1 + " " + game2 + " 2>&1",
                                             &output))
            << output;
        testsupport::WriteFile(nginx.root() + "/games.list",
                               "<?xml version=\"1.0\"?>\n<PackageList PatcherVersion=\"2.0.8.5\">"
                               "<Packages><Package><Name>game</Name><Url>" +
                                   nginx.url("/") +
                                   "</Url><ExpansionPath>game</ExpansionPath></Package>"
                                   "</Packages></PackageList>\n");

        program_ = xtest::MakeProgramFolder(folder_, "SelfUpdateApp", Config(nginx));
        xtest::WriteFrame(folder_ + "/frame.bmp", 24);
        ASSERT_EQ(
            0, xtest::X("cp '" + std::string(PORTICO_UPKEEP_PATH) + "' '" + folder_ + "/upkeep'"));
    }

    // The launcher's configuration: its own package and the game's list on nginx.
    static std::string Config(nettest::NginxServer &nginx) {
        return "<Config><Launcher><PackageName>launcher</PackageName><Url>" + nginx.url("/") +
               "</Url><AppName>SelfUpdateApp</AppName><AppRegistryPath>Software\\PorticoTest\\"
               "SelfUpdateApp</AppRegistryPath><DisplayEULA>0</DisplayEULA></Launcher>"
               "<LayoutInfo><Url>skin.html</Url><Width>400</Width><Height>300</Height>"
               "<FrameBitmap>frame.bmp</FrameBitmap><TransparencyColor>255,0,255"
               "</TransparencyColor></LayoutInfo><Updater><Mode>Patcher</Mode><Target>" +
               nginx.url("/games.list") + "</Target></Updater></Config>";
    }

    // Publishes (again) the launcher's two releases, release 2 requiring a
    // restart; the first publication also installs release 1.
    void PublishLauncher(nettest::NginxServer &nginx) {
        std::string install = published_ ? "" : " --install " + folder_;
        published_ = true;
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(
                         std::string(PORTICO_SOURCE_DIR) + "/tools/publish --name launcher" +
                             install + " --restart 2 " + nginx.url("/") + " " + nginx.root() + " " +
                             (dir_ / "trees/v1") + " " + (dir_ / "trees/v2") + " 2>&1",
                         &output))
            << output;
    }

    void ExpectUnstartableUpdaterReportedOnce(const std::string &reason);
    void RefuseReleaseWithoutTheConfiguration();
    void KillInTheMiddleOfTheExpansion(bool program);
    void SecondStartAcrossTheRestart(bool restarted);

    // Kills (SIGKILL) the self-updater, a child of this process, once moment
    // holds: true, or false when it ended first or 600 s passed. It runs in
    // steps of about a millisecond and is stopped while moment looks at its
    // files, so that however busy the machine, it gets no further between two
    // looks than a step lets it.
    static bool KillAtTheMoment(pid_t updater, const std::function<bool()> &moment) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            usleep(1000);
            if (kill(updater, SIGSTOP) != 0 || waitpid(updater, &status, WUNTRACED) != updater ||
                !WIFSTOPPED(status))
                return false; // ended (and reaped)
            if (moment()) {
                kill(updater, SIGKILL);
                kill(updater, SIGCONT);
                testsupport::FinishChild(updater, 60);
                return true;
            }
            kill(updater, SIGCONT);
        }
        testsupport::FinishChild(updater, 0);
        return false;
    }

    // Starts the launcher as the first one watch knows of: its pid, or a
    // value not above 0 when it did not start.
    pid_t StartFirst(ProcessWatch &watch) {
        pid_t pid = xtest::StartPortico(program_);
        if (pid > 0)
            watch.SetFirst(pid);
        return pid;
    }

    // Starts the first launcher (its pid into *first), which hands the release
    // over to the self-updater and ends with 0: the self-updater watch saw, or
    // 0 (a test failure) when none came.
    pid_t HandOver(ProcessWatch &watch, pid_t *first) {
        *first = StartFirst(watch);
        EXPECT_GT(*first, 0);
        if (*first <= 0)
            return 0;
        EXPECT_EQ(0, xtest::WaitExit(*first, 300)) << Logs();
        std::set<pid_t> updaters = WaitForUpdaters(watch);
        EXPECT_FALSE(updaters.empty()) << Logs();
        return updaters.empty() ? 0 : *updaters.begin();
    }
    // Starts the first launcher (its pid into *first) and stops (SIGSTOP) the
    // self-updater it hands over to as soon as watch sees it: that
    // self-updater, or 0 (a test failure) when none came or it was not stopped.
    pid_t StopHandedOverUpdater(ProcessWatch &watch, pid_t *first) {
        *first = StartFirst(watch);
        EXPECT_GT(*first, 0);
        if (*first <= 0)
            return 0;
        std::set<pid_t> updaters = WaitForUpdaters(watch);
        EXPECT_FALSE(updaters.empty()) << Logs();
        if (updaters.empty())
            return 0;
        const pid_t updater = *updaters.begin();
        const int stopped = kill(updater, SIGSTOP);
        EXPECT_EQ(0, stopped);
        return stopped == 0 ? updater : 0;
    }

    // Whether the launcher's version document says release, done (not in
    // progress), within 300 seconds.
    bool ReleaseInstalled(int release) {
        int32_t inProgress = -1;
        return xtest::WaitFor(
            [&] {
                return updatetest::ReadInstalledVersion(folder_ + "/launcher.version",
                                                        &inProgress) == release &&
                       inProgress == 0;
            },
            300);
    }

    // `sha1sum -c` of list in folder: its exit status, its complaints in *output.
    static int Sha1Check(const std::string &folder, const std::string &list, std::string *output) {
        return testsupport::RunCommand(
            "cd '" + folder + "' && sha1sum --quiet -c '" + list + "' 2>&1", output);
    }

    // Ends each launcher watch saw that still runs, but those in kept.
    static void EndLaunchers(ProcessWatch &watch, const std::set<pid_t> &kept) {
        for (pid_t pid : watch.Launchers()) {
            if (kept.count(pid) != 0 || kill(pid, 0) != 0)
                continue;
            kill(pid, SIGTERM);
            EXPECT_TRUE(Gone(pid, 60));
        }
    }

    // Whether the page of release `release` was told that the game is updated.
    bool GameUpdated(int release) {
        return IndexOf(Reports(dir_ / "access.log"),
                       "p" + std::to_string(release) + "-status-game-" +
                           std::to_string(PATCHER_STATE_TASKCOMPLETE) + "-2") != -1;
    }

    // The error events the page of release 1 received (as reported).
    std::vector<std::string> ErrorReports() {
        std::vector<std::string> errors;
        for (const std::string &report : Reports(dir_ / "access.log"))
            if (report.rfind("p1-error-", 0) == 0)
                errors.push_back(report);
        return errors;
    }

    // After a failed self-update: release 1 whole and running, the release
    // held (once logged, never handed over again while the game is updated)
    // and the page told why, with words of reason.
    void ExpectFailedReleaseHeldAndTold(ProcessWatch &watch, nettest::NginxServer &nginx,
                                        const std::string &reason) {
        std::string output;
        EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_1.sha1", &output)) << output;
        const std::string held = "The self-update of [launcher] failed";
        EXPECT_TRUE(xtest::WaitFor([&] { return Logs().find(held) != std::string::npos; }, 300))
            << Logs();
        EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(1); }, 300))
            << Joined(Reports(dir_ / "access.log")) << Logs();
        const std::string told =
            xtest::UriComponent("The self-updater failed to apply release 2 of [");
        auto toldWhy = [&] {
            for (const std::string &report : ErrorReports())
                if (report.rfind("p1-error-1-", 0) == 0 && report.find(told) != std::string::npos &&
                    report.find(xtest::UriComponent(reason)) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_TRUE(xtest::WaitFor(toldWhy, 60)) << Joined(ErrorReports());
        // Several of the task's passes later: still one hand-over.
        EXPECT_FALSE(xtest::WaitFor([&] { return watch.Updaters().size() > 1; }, 8)) << Logs();
        std::string log = testsupport::ReadFile(folder_ + "/patcher_lib.log");
        EXPECT_EQ(log.find(held), log.rfind(held)) << log;
    }

    // nginx's access log (the page's reports, read by Reports) and the
    // location the page reports to.
    std::string ServerConfig() {
        return "access_log " + (dir_ / "access.log") + ";\n  location /seen/ { return 204; }\n";
    }

    // The self-updaters the first launcher has started, once there is one;
    // empty when none shows within 300 seconds. Some tests ask as soon as the
    // first launcher starts: on a busy machine it may take a minute to fetch
    // the release and hand it over (the self-updater then waits for it to end,
    // so the watch sees it).
    std::set<pid_t> WaitForUpdaters(ProcessWatch &watch) {
        std::set<pid_t> updaters;
        xtest::WaitFor(
            [&] {
                updaters = watch.Updaters();
                return !updaters.empty();
            },
            300);
        return updaters;
    }

    // The launchers' output and the engine's log of the last one.
    std::string Logs() {
        return testsupport::ReadFile(program_.log) + "\n---- patcher_lib.log\n" +
               testsupport::ReadFile(folder_ + "/patcher_lib.log");
    }

    testsupport::TempDir dir_;
    std::string folder_ = dir_ / "app";
    xtest::ProgramFolder program_;
    bool published_ = false;
};

PORTICO_SUITE_LABELS(SelfUpdateTest, "window;slow");

TEST_F(SelfUpdateTest, PorticoUpdatesItselfThroughTheSelfUpdaterAndFinishesAfterItsRestart) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    const xtest::ProgramFolder &folder = program_;
    std::string output;

    ProcessWatch watch(folder_);
    pid_t first = StartFirst(watch);
    ASSERT_GT(first, 0);

    // The first launcher asks, is allowed, starts the self-updater and closes.
    int firstExit = xtest::WaitExit(first, 300);
    EXPECT_EQ(0, firstExit) << testsupport::ReadFile(folder.log);
    std::vector<std::string> reports = Reports(dir_ / "access.log");
    EXPECT_NE(-1, IndexOf(reports, "p1-allow-launcher")) << Joined(reports);
    EXPECT_NE(-1, IndexOf(reports, "p1-restart")) << Joined(reports);
    // The page saw the package wait for its restart, then restart.
    for (int state : {PATCHER_STATE_ALLOWRESTART, PATCHER_STATE_PERFORMRESTART})
        EXPECT_NE(-1, IndexOf(reports, "p1-status-launcher-" + std::to_string(state) + "-1"))
            << state << " in " << Joined(reports);

    // The self-updater (an orphan now, so this process's child) ends with 0.
    std::set<pid_t> updaters = WaitForUpdaters(watch);
    ASSERT_FALSE(updaters.empty()) << testsupport::ReadFile(folder.log);
    ASSERT_EQ(1u, updaters.size());
    pid_t updater = *updaters.begin();
    EXPECT_EQ(0, testsupport::FinishChild(updater, 120)) << testsupport::ReadFile(folder.log);

    // The restarted launcher loads the new page and finishes the task.
    const std::string complete =
        "p2-status-launcher-" + std::to_string(PATCHER_STATE_TASKCOMPLETE) + "-2";
    EXPECT_TRUE(
        xtest::WaitFor([&] { return IndexOf(Reports(dir_ / "access.log"), complete) != -1; }, 300))
        << Joined(Reports(dir_ / "access.log")) << "\n"
        << testsupport::ReadFile(folder.log);
    reports = Reports(dir_ / "access.log");
    EXPECT_LT(IndexOf(reports, "p1-restart"), IndexOf(reports, complete)) << Joined(reports);

    int32_t inProgress = -1;
    EXPECT_EQ(2, updatetest::ReadInstalledVersion(folder_ + "/launcher.version", &inProgress));
    EXPECT_EQ(0, inProgress);
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EXPECT_FALSE(fs::exists(folder_ + "/old.txt"));
    // The new launcher removes the self-updater's copy and the release's
    // download folder, and goes on to the game's update.
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            return !fs::exists(folder_ + "/upkeep_tmp") && !fs::exists(folder_ + "/launcher_2");
        },
        60))
        << Logs();
    EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(2); }, 300))
        << Joined(Reports(dir_ / "access.log"));

    // One launcher at a time, the second started by the self-updater, and the
    // release expanded only once the first had gone.
    std::set<pid_t> launchers = watch.Launchers();
    EXPECT_EQ(2u, launchers.size());
    EXPECT_EQ(0, watch.TwoLaunchers()) << watch.TwoLauncherSamples();
    EXPECT_EQ(0, watch.MarkerWhileFirstRan());
    // The self-updater recorded the expansion as done (the task's PROCESS
    // state) after the launcher's last record (waiting for the restart).
    std::vector<int> states = watch.States();
    std::string seenStates;
    for (int state : states)
        seenStates += std::to_string(state) + " ";
    auto process = std::find(states.begin(), states.end(), PATCHER_STATE_PROCESS);
    EXPECT_NE(states.end(), process) << seenStates;
    EXPECT_EQ(states.end(), std::find(process, states.end(), PATCHER_STATE_ALLOWRESTART))
        << seenStates;
    EndLaunchers(watch, {first});
}

// Whether the page of release `release` was told an error whose text holds
// `text`; its code into *code.
bool PageToldError(const std::string &accessLog, int release, const std::string &text,
                   int *code = nullptr) {
    const std::string prefix = "p" + std::to_string(release) + "-error-";
    for (const std::string &report : Reports(accessLog)) {
        if (report.rfind(prefix, 0) != 0 ||
            report.find(xtest::UriComponent(text)) == std::string::npos)
            continue;
        if (code != nullptr)
            *code = atoi(report.c_str() + prefix.size());
        return true;
    }
    return false;
}

// A launcher folder that holds no release of the launcher and no game: its
// programs, configuration and a page of its own, and no version file (or a
// FIFO in its place).
class FirstInstallTest : public SelfUpdateTest {
  protected:
    // Publishes releases 1 and 2 of the launcher, each with its own program
    // (release 2 requiring a restart), and releases 1 and 2 of the game,
    // installing neither; the folder's page is "release 0"'s.
    void PrepareFromNothing(nettest::NginxServer &nginx, bool fifo) {
        const std::string seen = nginx.url("/seen/");
        std::string tree1 = dir_ / "trees/v1", tree2 = dir_ / "trees/v2",
                    game1 = dir_ / "trees/game1", game2 = dir_ / "trees/game2";
        for (const std::string &tree : {tree1 + "/notes", tree2 + "/notes", game1, game2, folder_})
            fs::create_directories(tree);
        std::string binary = testsupport::ReadFile(PORTICO_PROGRAM);
        for (int release : {1, 2}) {
            std::string tree = release == 1 ? tree1 : tree2;
            testsupport::WriteFile(tree + "/skin.html", SkinPage(release, seen));
            testsupport::WriteFile(tree + "/notes/marker.txt",
                                   "release " + std::to_string(release) + "\n");
            testsupport::WriteFile(tree + "/portico",
                                   binary + "release " + std::to_string(release) + "\n");
            EXPECT_EQ(0, chmod((tree + "/portico").c_str(), 0755));
        }
        testsupport::WriteFile(game1 + "/level.dat", "game release 1\n");
        testsupport::WriteFile(game2 + "/level.dat", "game release 2, longer\n");
        std::string publish = std::string(PORTICO_SOURCE_DIR) + "/tools/publish ";
        std::string site = nginx.url("/") + " " + nginx.root() + " ";
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(publish + "--name launcher --restart 2 " + site +
                                                 tree1 + " " + tree2 + " 2>&1",
                                             &output))
            << output;
        ASSERT_EQ(0, testsupport::RunCommand(
                         publish + "--name game " + site + game1 + " " + game2 + " 2>&1", &output))
            << output;
        testsupport::WriteFile(nginx.root() + "/games.list",
                               "<?xml version=\"1.0\"?>\n<PackageList PatcherVersion=\"2.0.8.5\">"
                               "<Packages><Package><Name>game</Name><Url>" +
                                   nginx.url("/") +
                                   "</Url><ExpansionPath>game</ExpansionPath></Package>"
                                   "</Packages></PackageList>\n");
        program_ = xtest::MakeProgramFolder(
            folder_, "SelfUpdateApp",
            "<Config><Launcher><PackageName>launcher</PackageName><Url>" + nginx.url("/") +
                "</Url><AppName>SelfUpdateApp</AppName><AppRegistryPath>Software\\PorticoTest\\"
                "FirstInstallApp</AppRegistryPath><DisplayEULA>0</DisplayEULA></Launcher>"
                "<LayoutInfo><Url>skin.html</Url><Width>400</Width><Height>300</Height>"
                "</LayoutInfo><Updater><Mode>Patcher</Mode><Target>" +
                nginx.url("/games.list") + "</Target></Updater></Config>");
        testsupport::WriteFile(folder_ + "/skin.html", SkinPage(0, seen));
        ASSERT_EQ(
            0, xtest::X("cp '" + std::string(PORTICO_UPKEEP_PATH) + "' '" + folder_ + "/upkeep'"));
        ASSERT_FALSE(fs::exists(folder_ + "/launcher.version"));
        if (fifo) {
            ASSERT_EQ(0, mkfifo((folder_ + "/launcher.version").c_str(), 0644));
        }
    }

    void InstallFromNothing(bool fifo);
};

PORTICO_SUITE_LABELS(FirstInstallTest, "window;slow");

// Nothing installed: one start of the launcher installs release 1 of its own
// package over its folder (its program replaced under it), hands release 2 to
// the self-updater, which starts the launcher again from the launcher's own
// path; that one finishes release 2 and installs the game from nothing. Every
// file of both checks, no error reached a page and the launcher stays open.
TEST_F(FirstInstallTest, TheLauncherAndTheGameAreInstalledFromNothing) {
    InstallFromNothing(false);
}

TEST_F(FirstInstallTest, TheLauncherAndTheGameAreInstalledOverAFifoInPlaceOfTheVersionFile) {
    InstallFromNothing(true);
}

void FirstInstallTest::InstallFromNothing(bool fifo) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareFromNothing(nginx, fifo);
    if (HasFatalFailure())
        return;
    ProcessWatch watch(folder_);
    pid_t first = StartFirst(watch);
    ASSERT_GT(first, 0);
    EXPECT_TRUE(ReleaseInstalled(2)) << Logs() << testsupport::ReadFile(folder_ + "/upkeep.log");
    EXPECT_EQ(0, xtest::WaitExit(first, 300)) << Logs(); // handed over
    EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(2); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    std::string output;
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EXPECT_EQ(0, Sha1Check(folder_ + "/game", nginx.root() + "/game_2.sha1", &output)) << output;
    EXPECT_EQ(2, updatetest::ReadInstalledVersion(folder_ + "/game/game.version"));
    for (const std::string &report : Reports(dir_ / "access.log"))
        EXPECT_EQ(std::string::npos, report.find("-error-")) << report;
    // The self-updater was handed the launcher's own path, not the kernel's
    // name of a program replaced on disk.
    EXPECT_EQ(1u, watch.Updaters().size());
    EXPECT_EQ(std::string::npos, testsupport::ReadFile(folder_ + "/upkeep.log").find("(deleted)"))
        << testsupport::ReadFile(folder_ + "/upkeep.log");
    EXPECT_EQ(0, watch.TwoLaunchers()) << watch.TwoLauncherSamples();
    // The launcher the self-updater started stays open, running release 2.
    std::set<pid_t> open;
    for (pid_t pid : watch.Launchers())
        if (pid != first && kill(pid, 0) == 0)
            open.insert(pid);
    ASSERT_EQ(1u, open.size()) << Logs();
    struct stat running;
    EXPECT_EQ(0, stat(("/proc/" + std::to_string(*open.begin()) + "/exe").c_str(), &running));
    EXPECT_EQ(static_cast<off_t>(fs::file_size(PORTICO_PROGRAM) + 10), running.st_size);
    EndLaunchers(watch, {first});
}

// Release 2 of the launcher broken on the server, first its store cut short
// (the metafile intact), then, mended, its metafile missing: each failed try
// is said on the page with its reason and the next try (15 s, then 30 s), the
// game is updated meanwhile and the launcher stays open; mended again, the
// next try fetches the release and hands it over.
TEST_F(SelfUpdateTest, ABrokenReleaseIsSaidTriedAgainAndTheGameUpdatedMeanwhile) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    const std::string store = nginx.root() + "/releases/launcher/2/launcher_2_1to2.0.store";
    const std::string metafile = nginx.root() + "/launcher_2.torrent";
    const std::string storeBytes = testsupport::ReadFile(store);
    const std::string metafileBytes = testsupport::ReadFile(metafile);
    ASSERT_GT(storeBytes.size(), 200u);
    testsupport::WriteFile(store, storeBytes.substr(0, 100));
    ProcessWatch watch(folder_);
    pid_t first = StartFirst(watch);
    ASSERT_GT(first, 0);
    const std::string said = "Unable to update [launcher] to release 2 [v2]: its download failed; "
                             "next try in ";
    int code = 0;
    ASSERT_TRUE(xtest::WaitFor(
        [&] { return PageToldError(dir_ / "access.log", 1, said + "15 s", &code); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    EXPECT_EQ(1, code);
    EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(1); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    testsupport::WriteFile(store, storeBytes);
    ASSERT_EQ(0, unlink(metafile.c_str()));
    ASSERT_TRUE(
        xtest::WaitFor([&] { return PageToldError(dir_ / "access.log", 1, said + "30 s"); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    EXPECT_EQ(0, kill(first, 0)); // still open
    testsupport::WriteFile(metafile, metafileBytes);
    EXPECT_EQ(0, xtest::WaitExit(first, 300)) << Logs();
    EXPECT_TRUE(ReleaseInstalled(2)) << Logs();
    std::string output;
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EXPECT_EQ(1u, watch.Updaters().size());
    EndLaunchers(watch, {first});
}

// An error of the engine that ends the launcher (its package document
// unreadable) is said in a message before the program ends, with status 1.
TEST_F(SelfUpdateTest, AnErrorThatEndsTheLauncherIsSaidFirst) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    testsupport::WriteFile(nginx.root() + "/launcher.package",
                           "<Package PatcherVersion=\"2.0.8.5\"><Type>Sideways</Type></Package>");
    pid_t launcher = xtest::StartPortico(program_);
    ASSERT_GT(launcher, 0);
    // Said with the package and its site, not as the document reader's bare line.
    const std::string reason = "Unable to read the package document of [launcher] [" +
                               nginx.url("/launcher.package") + "]: Invalid PackageType [Sideways]";
    ASSERT_TRUE(xtest::WaitFor(
        [&] {
            return testsupport::ReadFile(program_.log).find("portico: [ERROR] " + reason) !=
                   std::string::npos;
        },
        300))
        << Logs();
    // The message box is the program's only visible window.
    std::string box, shown;
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            shown.clear(); // each look on its own
            xtest::X("xdotool search --onlyvisible --name '^SelfUpdateApp$' 2>/dev/null", &shown);
            box = shown.substr(0, shown.find('\n'));
            return !box.empty() && shown.find('\n') + 1 == shown.size() &&
                   xtest::GeometryOf(box).width != 400;
        },
        240))
        << shown << Logs();
    ASSERT_FALSE(box.empty()) << Logs();
    EXPECT_EQ(0, kill(launcher, 0)); // waits for the player to read it
    xtest::X("xdotool windowactivate --sync " + box + " key Return");
    EXPECT_EQ(1, xtest::WaitExit(launcher, 120)) << Logs();
}

// The package published again (the same releases, so its DeployStamp stays)
// after the self-updater applied release 2 but before the launcher it restarts
// has finished the task: the task recorded as applied is finished first (not
// started again from release 1 over release 2's files), so the launcher ends at
// release 2 with one hand-over, nothing held, and goes on to the game. (A task
// of another publication's stamp is finished the same way, and the release is
// then installed anew: the package controller's tests.)
TEST_F(SelfUpdateTest, RepublicationAfterTheReleaseWasAppliedFinishesTheAppliedTask) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    ProcessWatch watch(folder_);
    // The first launcher has read the publication it hands over: the
    // self-updater is held while the package is published again.
    pid_t first = 0;
    const pid_t updater = StopHandedOverUpdater(watch, &first);
    ASSERT_GT(updater, 0);
    PublishLauncher(nginx);
    ASSERT_EQ(0, kill(updater, SIGCONT));
    if (HasFatalFailure())
        return;
    EXPECT_EQ(0, xtest::WaitExit(first, 300)) << Logs();
    EXPECT_EQ(0, testsupport::FinishChild(updater, 120)) << Logs();

    const std::string complete =
        "p2-status-launcher-" + std::to_string(PATCHER_STATE_TASKCOMPLETE) + "-2";
    EXPECT_TRUE(
        xtest::WaitFor([&] { return IndexOf(Reports(dir_ / "access.log"), complete) != -1; }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    EXPECT_TRUE(ReleaseInstalled(2)) << Logs();
    EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(2); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    std::string output;
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EXPECT_EQ(1u, watch.Updaters().size());
    EXPECT_FALSE(testsupport::FileExists(folder_ + "/launcher.version.failed"));
    EXPECT_NE(std::string::npos, Logs().find("Restart previous")) << Logs();
    EndLaunchers(watch, {first});
}

// Second starts by the player across the restart, at moments the test holds
// open: while the self-updater works on the folder (its expansion of two
// large files), and while the launcher it starts again holds the installation
// but has not taken the single instance yet, which this process holds
// meanwhile as a start refused a moment before would have. The launcher
// started again waits for it rather than giving way. The second start is
// refused: it says so in a message box naming the holder and holds nothing
// while the box is up, so the launcher started again runs with its window and
// finishes the update; closed, the box ends the second start with 1, and one
// launcher runs.
TEST_F(SelfUpdateTest, SecondStartWhileTheSelfUpdaterWorksIsToldAndTheRestartedLauncherRuns) {
    SecondStartAcrossTheRestart(false);
}

TEST_F(SelfUpdateTest, SecondStartWhileTheRestartedLauncherStartsIsToldAndThatLauncherRuns) {
    SecondStartAcrossTheRestart(true);
}

void SelfUpdateTest::SecondStartAcrossTheRestart(bool restarted) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx, !restarted);
    if (HasFatalFailure())
        return;
    ProcessWatch watch(folder_);
    pid_t first = 0;
    pid_t holder = 0; // holds the installation, stopped, when the second start comes
    pid_t updater = 0;
    if (!restarted) {
        updater = HandOver(watch, &first);
        ASSERT_GT(updater, 0);
        const std::string lock = folder_ + "/launcher.version.lock";
        const std::string named = std::to_string(updater) + "\n";
        ASSERT_TRUE(xtest::WaitFor(
            [&] {
                if (testsupport::FileExists(lock) && testsupport::ReadFile(lock) == named)
                    return kill(updater, SIGSTOP) == 0;
                return false;
            },
            120))
            << Logs() << testsupport::ReadFile(folder_ + "/upkeep.log");
        holder = updater;
    } else {
        updater = StopHandedOverUpdater(watch, &first);
        ASSERT_GT(updater, 0);
        EXPECT_EQ(0, xtest::WaitExit(first, 300)) << Logs();
        ASSERT_EQ(0, Zyl_LockSingleInstance("SelfUpdateApp", nullptr, nullptr, 0, 0, 0));
        ASSERT_EQ(0, kill(updater, SIGCONT));
        // Until the launcher started again waits at its single-instance check,
        // or gives way and ends.
        const std::string waits = "[SelfUpdateApp] is held by a process that does not answer";
        bool waiting = xtest::WaitFor(
            [&] {
                holder = 0;
                for (pid_t pid : watch.Launchers())
                    if (pid != first && !ProgramOf(pid).empty())
                        holder = pid;
                if (Logs().find(waits) != std::string::npos)
                    return holder > 0 && kill(holder, SIGSTOP) == 0;
                return holder == 0 && watch.Launchers().size() > 1;
            },
            300);
        Zyl_UnlockSingleInstance();
        ASSERT_TRUE(waiting && holder > 0) << Logs();
    }
    pid_t second = xtest::StartPortico(program_);
    ASSERT_GT(second, 0);
    std::string box;
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            box = MessageBoxOf(second);
            return !box.empty() || ProgramOf(second).empty();
        },
        240))
        << Logs();
    kill(holder, SIGCONT);
    ASSERT_FALSE(box.empty()) << "the refused start showed no message\n" << Logs();
    EXPECT_NE(std::string::npos,
              Logs().find("installation in use by process " + std::to_string(holder)))
        << Logs();
    EXPECT_EQ(0, testsupport::FinishChild(updater, 120)) << Logs();

    // The launcher started again runs with its window and finishes the update
    // while the box is still up.
    pid_t launcher = 0;
    std::string window;
    EXPECT_TRUE(xtest::WaitFor(
        [&] {
            for (pid_t pid : watch.Launchers())
                if (pid != first && pid != second && !ProgramOf(pid).empty())
                    launcher = pid;
            window = launcher > 0 ? ShownWindow(launcher) : "";
            return !window.empty() && MessageBoxOf(launcher).empty() &&
                   xtest::GeometryOf(window).width == 400;
        },
        300))
        << Logs();
    const std::string complete =
        "p2-status-launcher-" + std::to_string(PATCHER_STATE_TASKCOMPLETE) + "-2";
    EXPECT_TRUE(
        xtest::WaitFor([&] { return IndexOf(Reports(dir_ / "access.log"), complete) != -1; }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    EXPECT_TRUE(ReleaseInstalled(2)) << Logs();
    std::string output;
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EXPECT_EQ(0, kill(second, 0)); // the box waits for the player
    xtest::X("xdotool windowactivate --sync " + box + " key Return");
    EXPECT_EQ(1, xtest::WaitExit(second, 120)) << Logs();
    std::set<pid_t> running;
    for (pid_t pid : watch.Launchers())
        if (!ProgramOf(pid).empty())
            running.insert(pid);
    EXPECT_EQ(std::set<pid_t>{launcher}, running) << Logs();
    EXPECT_EQ(0, watch.MarkerWhileFirstRan());
    EndLaunchers(watch, {first, second});
}

// Second starts by the player at instants around the hand-over, 0 to 950 ms
// after the self-updater starts: each finds the installation held, by the
// self-updater or by the launcher it starts again, which inherits the lock, and
// ends, brought forward that launcher or said so in a message box (closed
// here); or, started before the self-updater has looked for a launcher, it is
// the launcher the self-updater waits for (release 1's files still in place)
// and hands the release over again. None runs release 1's program on release
// 2's files; the count of those that did is printed. The folder is taken as
// the first launcher leaves it when it hands over, once, and the self-updater
// started on it as that launcher starts it, for every try.
TEST_F(SelfUpdateTest, SecondStartsAroundTheHandOverNeverRunTheOldProgramOnTheNewFiles) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx, false, "", true);
    if (HasFatalFailure())
        return;
    std::vector<std::string> command;
    {
        // Held at once, while it waits for the first launcher to end.
        ProcessWatch watch(folder_);
        pid_t first = 0;
        const pid_t updater = StopHandedOverUpdater(watch, &first);
        ASSERT_GT(updater, 0);
        EXPECT_EQ(0, xtest::WaitExit(first, 300)) << Logs();
        std::string line = testsupport::ReadFile("/proc/" + std::to_string(updater) + "/cmdline");
        kill(updater, SIGKILL);
        ASSERT_TRUE(Gone(updater, 60));
        for (size_t at = 0; at < line.size(); at = line.find('\0', at) + 1)
            command.push_back(line.substr(at, line.find('\0', at) - at));
        ASSERT_EQ(5u, command.size()) << line;
        EXPECT_EQ(folder_ + "/upkeep_tmp", command[0]);
    }
    const std::string pristine = dir_ / "pristine";
    ASSERT_EQ(0, xtest::X("rm -f '" + folder_ + "/upkeep.log' '" + folder_ +
                          "/portico.out' && cp -a '" + folder_ + "' '" + pristine + "'"));
    ASSERT_FALSE(testsupport::FileExists(pristine + "/notes/marker.txt"));
    ASSERT_FALSE(UpdaterJournal_IsArmed((pristine + "/").c_str()));
    const off_t release1 = static_cast<off_t>(fs::file_size(PORTICO_PROGRAM));
    const std::string lock = folder_ + "/launcher.version.lock";
    const int tries = 20;
    int mixed = 0, refused = 0;
    for (int i = 0; i < tries && !HasFatalFailure(); i++) {
        SCOPED_TRACE("try " + std::to_string(i));
        ASSERT_EQ(
            0, xtest::X("rm -rf '" + folder_ + "' && cp -a '" + pristine + "' '" + folder_ + "'"));
        pid_t updater = testsupport::SpawnLogged(command, program_.log);
        ASSERT_GT(updater, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));
        pid_t second = xtest::StartPortico(program_);
        ASSERT_GT(second, 0);
        // Until the second start ends, or runs release 1's program as the
        // holder of the installation while release 2's files are in place.
        // Refused, it says so in a message box, closed here.
        bool oldOnNew = false, told = false;
        int status = -2;
        xtest::WaitFor(
            [&] {
                int raw = 0;
                if (waitpid(second, &raw, WNOHANG) == second) {
                    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                    return true;
                }
                std::string box = MessageBoxOf(second);
                if (!box.empty()) {
                    told = true;
                    xtest::X("xdotool windowactivate --sync " + box + " key Return");
                }
                struct stat program;
                oldOnNew =
                    testsupport::ReadFile(lock) == std::to_string(second) + "\n" &&
                    stat(("/proc/" + std::to_string(second) + "/exe").c_str(), &program) == 0 &&
                    program.st_size == release1 &&
                    testsupport::FileExists(folder_ + "/notes/marker.txt");
                return oldOnNew;
            },
            300);
        mixed += oldOnNew ? 1 : 0;
        EXPECT_FALSE(oldOnNew) << Logs();
        EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << Logs();
        EXPECT_EQ(status == 1, told) << Logs();
        refused += told ? 1 : 0;
        // The self-updater ends (it applied the release, or waited for the
        // second start to hand it over again) before the next try.
        EXPECT_TRUE(Gone(updater, 300)) << Logs();
        for (const std::string &path : {folder_ + "/portico", folder_ + "/upkeep_tmp"})
            for (pid_t pid : RunningFrom(path))
                kill(pid, SIGKILL);
        kill(second, SIGKILL);
        kill(updater, SIGKILL);
        xtest::WaitFor([&] { return RunningFrom(folder_ + "/portico").empty(); }, 60);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    std::printf("second starts around the hand-over: %d; refused with a message: %d; ran release "
                "1's program on release 2's files: %d\n",
                tries, refused, mixed);
    EXPECT_EQ(0, mixed);
}

// A release whose configuration does not load is never recorded: the
// self-updater asks the release's own program to load it, undoes the release,
// records the failure and starts release 1 again, whose page is told why.
TEST_F(SelfUpdateTest, ReleaseWhoseConfigurationDoesNotLoadIsUndoneAndHeld) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx, false, "<Config><Launcher>cut short");
    if (HasFatalFailure())
        return;
    ProcessWatch watch(folder_);
    pid_t first = 0;
    pid_t updater = HandOver(watch, &first);
    ASSERT_GT(updater, 0);
    EXPECT_EQ(1, testsupport::FinishChild(updater, 120)) << Logs();
    EXPECT_NE(std::string::npos,
              testsupport::ReadFile(folder_ + "/upkeep.log").find("does not load"))
        << testsupport::ReadFile(folder_ + "/upkeep.log");
    EXPECT_TRUE(testsupport::FileExists(folder_ + "/launcher.version.failed"));
    ExpectFailedReleaseHeldAndTold(watch, nginx, "launcher.config.xml) does not load");
    EXPECT_EQ(0, watch.TwoLaunchers()) << watch.TwoLauncherSamples();
    EndLaunchers(watch, {first});
}

// A release that no longer ships the configuration (its remove.manifest
// deletes it) is refused before it is recorded: the launcher started again
// would delete it and never start again. Release 1 runs on, whole, the page is
// told why; at the next start the page is told again that the release is
// held, why and when it is tried again, and nothing is handed over.
TEST_F(SelfUpdateTest, ReleaseWithoutTheConfigurationIsRefusedAndTheHoldToldAtTheNextStart) {
    RefuseReleaseWithoutTheConfiguration();
}

// The same with the launcher deep in its folders, a path of over 150
// characters, which the reason names: the reason gives way in its middle, not
// the sentence's end, so the page still learns when the release is tried again.
TEST_F(SelfUpdateTest, TheHoldOfALauncherDeepInItsFoldersIsToldToItsEnd) {
    // (No blanks or quotes: the fixture hands the folder to shell commands.)
    folder_ = dir_ / ("a-folder-of-games-kept-for-the-player-by-the-launcher-of-the-game/"
                      "and-the-launchers-own-folder-inside-it-with-a-name-long-enough");
    ASSERT_GT(folder_.size(), 150u);
    fs::create_directories(folder_);
    RefuseReleaseWithoutTheConfiguration();
}

void SelfUpdateTest::RefuseReleaseWithoutTheConfiguration() {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx, false, Config(nginx));
    if (HasFatalFailure())
        return;
    fs::remove(dir_ / "trees/v2/launcher.config.xml");
    PublishLauncher(nginx);
    if (HasFatalFailure())
        return;
    ASSERT_NE(std::string::npos,
              testsupport::ReadFile(nginx.root() + "/releases/launcher/2/remove.manifest")
                  .find("launcher.config.xml"));
    ProcessWatch watch(folder_);
    pid_t first = 0;
    pid_t updater = HandOver(watch, &first);
    ASSERT_GT(updater, 0);
    EXPECT_EQ(1, testsupport::FinishChild(updater, 120)) << Logs();
    const std::string why =
        "the release deletes the launcher's configuration (launcher.config.xml)";
    EXPECT_NE(std::string::npos, testsupport::ReadFile(folder_ + "/upkeep.log").find(why))
        << testsupport::ReadFile(folder_ + "/upkeep.log");
    ExpectFailedReleaseHeldAndTold(watch, nginx, why);
    EXPECT_EQ(Config(nginx), testsupport::ReadFile(folder_ + "/launcher.config.xml"));

    // The next start: the page hears of the hold with its reason and next try.
    EndLaunchers(watch, {first});
    size_t before = Reports(dir_ / "access.log").size();
    pid_t again = xtest::StartPortico(program_);
    ASSERT_GT(again, 0);
    auto told = [&](std::string *said) {
        std::vector<std::string> reports = Reports(dir_ / "access.log");
        for (size_t i = before; i < reports.size(); i++) {
            const std::string &report = reports[i];
            if (report.rfind("p1-error-1-", 0) == 0 &&
                report.find(xtest::UriComponent("The self-update of [launcher] failed ")) !=
                    std::string::npos) {
                *said = report;
                return true;
            }
        }
        return false;
    };
    std::string said;
    ASSERT_TRUE(xtest::WaitFor([&] { return told(&said); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    // The reason's start and end, then the sentence to its end.
    for (const std::string &part : {why, std::string("/launcher.config.xml]. Release 2 is held and "
                                                     "tried again in ")})
        EXPECT_NE(std::string::npos, said.find(xtest::UriComponent(part))) << part << "\n" << said;
    const std::string end = xtest::UriComponent(" s or once it is published again");
    EXPECT_TRUE(said.size() > end.size() &&
                said.compare(said.size() - end.size(), end.size(), end) == 0)
        << said;
    EXPECT_EQ(1u, watch.Updaters().size());
    EXPECT_EQ(0, kill(again, 0)); // stays open
    EndLaunchers(watch, {first});
}

// Breaks release 2's store on the server the way a bad publication does: the
// metafile matches the served files, but the launcher's new data file has a
// wrong result digest, so the self-updater's expansion fails.
void BreakStoreOnServer(const std::string &root, const std::string &url) {
    std::string folder = root + "/releases/launcher/2";
    std::string toc = testsupport::ReadFile(folder + "/launcher_2_1to2.tocstore");
    size_t at = toc.find("<ResultHash>", toc.find("<FileName>skin.html</FileName>"));
    ASSERT_NE(std::string::npos, at) << toc;
    toc.replace(at + 12, 40, std::string(40, 'a'));
    testsupport::WriteFile(folder + "/launcher_2_1to2.tocstore", toc);
    // The metafile as the publisher writes it, over the changed folder.
    std::string output;
    ASSERT_EQ(0, testsupport::RunCommand(
                     "python3 -c \"import sys, subprocess as s; f, o, r = sys.argv[1:]\n"
                     "s.run(['rm', '-f', o]); s.run(['mktorrent', '-l', '18', '-o', o, f], "
                     "check=True, capture_output=True)\n"
                     "d = open(o, 'rb').read(); r = r.encode()\n"
                     "open(o, 'wb').write(d[:-1] + b'8:reliable' + str(len(r)).encode() + b':' "
                     "+ r + b'e')\" '" +
                         folder + "' '" + root + "/launcher_2.torrent' '" + url +
                         "releases/launcher/2/' 2>&1",
                     &output))
        << output;
}

// A release whose store is broken on the server: the self-updater fails, puts
// release 1 back and starts it, which holds the release (once logged), tells
// the page and updates the game meanwhile; the broken download is discarded.
// Published again (mended, with a new stamp), the release is fetched anew at
// the next start and applied.
TEST_F(SelfUpdateTest, BrokenReleaseIsHeldTheGameUpdatedAndARepublicationFetchedAgain) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    BreakStoreOnServer(nginx.root(), nginx.url("/"));
    if (HasFatalFailure())
        return;
    ProcessWatch watch(folder_);
    pid_t first = 0;
    pid_t updater = HandOver(watch, &first);
    ASSERT_GT(updater, 0);

    // The self-updater fails and starts release 1 again, whole.
    ASSERT_EQ(1, testsupport::FinishChild(updater, 120)) << Logs();
    std::string output;
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_1.sha1", &output)) << output;
    EXPECT_FALSE(fs::exists(folder_ + "/notes"));
    EXPECT_FALSE(fs::exists(folder_ + "/launcher_2"));

    // The launcher it started holds the release, says so once, and updates the
    // game meanwhile.
    const std::string held = "The self-update of [launcher] failed";
    ASSERT_TRUE(xtest::WaitFor([&] { return Logs().find(held) != std::string::npos; }, 300))
        << Logs();
    EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(1); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    EXPECT_EQ(0, testsupport::RunCommand("cd '" + folder_ + "/game' && sha1sum --quiet -c '" +
                                             nginx.root() + "/game_2.sha1' 2>&1",
                                         &output))
        << output;
    EXPECT_EQ(1u, watch.Updaters().size());
    std::string log = testsupport::ReadFile(folder_ + "/patcher_lib.log");
    EXPECT_EQ(log.find(held), log.rfind(held)) << log;
    EXPECT_FALSE(fs::exists(folder_ + "/launcher_2"));

    // Mended and published again: the next start fetches the release anew.
    EndLaunchers(watch, {first});
    PublishLauncher(nginx);
    if (HasFatalFailure())
        return;
    pid_t again = xtest::StartPortico(program_);
    ASSERT_GT(again, 0);
    EXPECT_EQ(0, xtest::WaitExit(again, 300)) << Logs();
    EXPECT_TRUE(ReleaseInstalled(2)) << Logs();
    EXPECT_EQ(2u, watch.Updaters().size());
    EXPECT_EQ(0, watch.TwoLaunchers()) << watch.TwoLauncherSamples();
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EndLaunchers(watch, {first, again});
}

// The failure record cannot be written (a folder in its place): the launcher
// the self-updater starts again holds the release all the same, from what the
// self-updater handed it, and is not handed the release back.
TEST_F(SelfUpdateTest, HoldThatCannotBeRecordedIsKeptByTheLauncherStartedAgain) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    BreakStoreOnServer(nginx.root(), nginx.url("/"));
    if (HasFatalFailure())
        return;
    fs::create_directories(folder_ + "/launcher.version.failed");
    ProcessWatch watch(folder_);
    pid_t first = 0;
    pid_t updater = HandOver(watch, &first);
    ASSERT_GT(updater, 0);
    ASSERT_EQ(1, testsupport::FinishChild(updater, 120)) << Logs();
    EXPECT_TRUE(fs::is_directory(folder_ + "/launcher.version.failed"));
    ExpectFailedReleaseHeldAndTold(watch, nginx, "skin.html");
    EndLaunchers(watch, {first});
}

// The self-updater missing or not executable: the failed start is reported
// once to the log and the page (naming the program and the system's reason),
// nothing is copied or started again, the release is held as after a failed
// self-update and the launcher goes on to the game's update.
void SelfUpdateTest::ExpectUnstartableUpdaterReportedOnce(const std::string &reason) {
    const std::string versionFile = folder_ + "/launcher.version";
    ProcessWatch watch(folder_);
    pid_t launcher = StartFirst(watch);
    ASSERT_GT(launcher, 0);
    const std::string error = "p1-error-1-";
    auto errors = [&] {
        int count = 0;
        for (const std::string &report : Reports(dir_ / "access.log"))
            count += report.rfind(error, 0) == 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(xtest::WaitFor([&] { return errors() > 0; }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    EXPECT_TRUE(xtest::WaitFor([&] { return GameUpdated(1); }, 300))
        << Joined(Reports(dir_ / "access.log")) << Logs();
    // Several of the task's passes later: still one report, one log line.
    EXPECT_FALSE(xtest::WaitFor([&] { return errors() > 1; }, 8))
        << Joined(Reports(dir_ / "access.log"));
    std::vector<std::string> reports = Reports(dir_ / "access.log");
    for (const auto &[word, shown] : std::vector<std::pair<std::string, std::string>>{
             {"upkeep", "%5B" + xtest::UriComponent(folder_ + "/upkeep") + "%5D"},
             {"reason", xtest::UriComponent(reason)}}) {
        const std::string &part = shown; // a lambda may not capture a structured binding
        EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                [&](const std::string &r) {
                                    return r.rfind(error, 0) == 0 &&
                                           r.find(part) != std::string::npos;
                                }))
            << word << " " << shown << " in " << Joined(reports);
    }
    EXPECT_EQ(-1, IndexOf(reports, "p1-restart")) << Joined(reports);
    const std::string line = "Unable to start the self-updater [" + folder_ + "/upkeep]";
    EXPECT_NE(std::string::npos, Logs().find(line)) << Logs();
    for (const std::string &path : {program_.log, folder_ + "/patcher_lib.log"}) {
        std::string log = testsupport::ReadFile(path);
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
    EXPECT_FALSE(fs::exists(folder_ + "/upkeep_tmp"));
    EXPECT_TRUE(watch.Updaters().empty());
    EXPECT_TRUE(testsupport::FileExists(versionFile + ".failed"));
    EXPECT_EQ(0, kill(launcher, 0)); // the launcher stays open
    kill(launcher, SIGTERM);
    EXPECT_TRUE(Gone(launcher, 60));
}

TEST_F(SelfUpdateTest, MissingUpdaterIsReportedOnceHeldAndTheGameUpdated) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    fs::remove(folder_ + "/upkeep");
    ExpectUnstartableUpdaterReportedOnce("No such file or directory");
}

TEST_F(SelfUpdateTest, UpdaterNotExecutableIsReportedOnceHeldAndTheGameUpdated) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    PrepareLauncher(nginx);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0, chmod((folder_ + "/upkeep").c_str(), 0644));
    ExpectUnstartableUpdaterReportedOnce("Permission denied");
}

// The self-updater killed in the middle of its expansion leaves the launcher's
// files mixed: the next start puts release 1 back before anything of the
// launcher runs (its page is release 1's), then applies release 2 again.
TEST_F(SelfUpdateTest, KillInTheMiddleOfTheExpansionIsUndoneBeforeTheLauncherRuns) {
    KillInTheMiddleOfTheExpansion(false);
}

// The same after the release replaced the launcher's program: the program put
// back is started in place of the one that undid the release, and that run
// logs the undo.
TEST_F(SelfUpdateTest, KillAfterTheProgramWasReplacedRunsTheProgramPutBackWhichLogsTheUndo) {
    KillInTheMiddleOfTheExpansion(true);
}

void SelfUpdateTest::KillInTheMiddleOfTheExpansion(bool program) {
    nettest::NginxServer nginx(ServerConfig());
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    // The large files give the kill its moment; with program, the program does.
    PrepareLauncher(nginx, !program, "", program);
    if (HasFatalFailure())
        return;
    const uintmax_t replaced = fs::file_size(PORTICO_PROGRAM) + 12;
    ProcessWatch watch(folder_);
    pid_t first = 0;
    pid_t updater = HandOver(watch, &first);
    ASSERT_GT(updater, 0);
    // Killed once one large file is in place and the other is not yet; with
    // program, once the program of release 2 (the last file expanded) is in
    // place and the release not yet recorded.
    bool caught = KillAtTheMoment(updater, [&] {
        std::error_code error;
        return UpdaterJournal_IsArmed((folder_ + "/").c_str()) &&
               (program
                    ? fs::file_size(folder_ + "/portico", error) == replaced
                    : fs::exists(folder_ + "/aa_big.bin") != fs::exists(folder_ + "/zz_big.bin"));
    });
    ASSERT_TRUE(caught) << "the expansion ended before it could be killed (or took 600 s)\n"
                        << Logs() << testsupport::ReadFile(folder_ + "/upkeep.log");
    size_t before = Reports(dir_ / "access.log").size();

    // The player starts the launcher again: release 1, whole, is what runs.
    pid_t again = xtest::StartPortico(program_);
    ASSERT_GT(again, 0);
    ASSERT_TRUE(xtest::WaitFor([&] { return Reports(dir_ / "access.log").size() > before; }, 300))
        << Logs();
    std::vector<std::string> reports = Reports(dir_ / "access.log");
    EXPECT_EQ(0u, reports[before].rfind("p1-", 0)) << Joined(reports);
    EXPECT_TRUE(xtest::WaitFor(
        [&] { return Logs().find("undid an interrupted self-update") != std::string::npos; }, 60))
        << Logs();
    // It hands the release over again, and this time it is applied.
    EXPECT_EQ(0, xtest::WaitExit(again, 300)) << Logs();
    EXPECT_TRUE(ReleaseInstalled(2)) << Logs();
    std::string output;
    EXPECT_EQ(0, Sha1Check(folder_, nginx.root() + "/launcher_2.sha1", &output)) << output;
    EXPECT_EQ(0, watch.TwoLaunchers()) << watch.TwoLauncherSamples();
    EndLaunchers(watch, {first, again});
}

} // namespace
