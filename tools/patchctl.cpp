// patchctl: runs the patch engine without a window. Starts the library, adds
// the packages, package lists and downloads named on the command line, drains
// the event queue every 100 ms printing one line per event, and answers the
// consent questions from its options. Every warning and error of the patch
// engine and of the download engine (the latter marked "++++" for a warning,
// "****" for an error) is also printed on the error output, time-stamped, one
// line each. Downloads go through the download engine's client (--client
// engine, the default), or through the stand-in client's HTTP table (--client
// web), which fetches each file of a metafile from its web address (a site
// made by tools/publish). The exit statuses are listed in kUsage below.
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "core/zyl.h"
#include "patcher/engineclient.h"
#include "patcher/launcherlib.h"
#include "patcher/scriptedclient.h"

namespace {

enum { WATCH_PACKAGE, WATCH_LIST, WATCH_DOWNLOAD };

// Exit statuses.
enum {
    EXIT_COMPLETE = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_STALLED = 3,
    EXIT_SIGNAL = 128, // plus the signal's number
};

const char kUsage[] =
    "usage: patchctl [--client engine|web] [--registry KEY] [--settings URL]\n"
    "                [--target VERSION] [--no-restart] [--hold] [--no-peer] [--no-web]\n"
    "                [--stall SECONDS]\n"
    "                [--package NAME URL PATH]... [--list NAME URL]...\n"
    "                [--download NAME METAFILE OUTPUT SKIN]...\n"
    "  --no-peer, --no-web  turn the peer or the web source off for everything added\n"
    "  --stall SECONDS      give up when nothing has progressed for that long\n"
    "exit status:\n"
    "  0        every package reached PATCHER_STATE_ALLTASKSCOMPLETE, every list\n"
    "           state 4 and every download COMPLETE\n"
    "  1        a package or download failed, or the library did not start\n"
    "  2        bad command line\n"
    "  3        nothing progressed for --stall SECONDS (the last warning or error\n"
    "           is printed as the reason; without one, the state of each package\n"
    "           and download and the bytes left of its download)\n"
    "  128 + N  stopped by signal N (SIGINT, SIGTERM)\n";

using Clock = std::chrono::steady_clock;
// What progress is measured on: a state, bytes still to download, bytes expanded.
using Figures = std::tuple<int64_t, int64_t, int64_t>;

// What a package or a download was last seen doing, for a stall that no
// warning or error explains.
struct Activity {
    std::string state;
    int64_t left;  // bytes of its download still to come
    int64_t total; // bytes of its download
};

struct Watched {
    int kind;
    std::string name;
    int done;
    int failed;
};

struct Driver {
    std::vector<Watched> watched;
    int32_t target; // -1: take the offer
    int allowRestart;
    int hold;
    int stallSeconds; // 0: wait for ever
    Clock::time_point lastProgress;
    std::map<std::string, Figures> figures;     // by event source
    std::map<std::string, Activity> activities; // by event source
    std::string lastReason;                     // the last warning or error printed
};

// Set by the signal handler, which may run on any of the threads: a lock-free
// atomic, which a handler may store to, rather than a volatile word.
std::atomic<int> gSignal{0};

void OnSignal(int number) {
    gSignal = number;
}

Watched *Find(Driver *driver, int kind, const char *name) {
    for (Watched &entry : driver->watched)
        if (entry.kind == kind && entry.name == name)
            return &entry;
    return nullptr;
}

// A text of an event as printed: names, addresses and texts may come from a
// server, so their control characters are written out and each stays on its
// line (the engine's log and error texts already are).
std::string Safe(const char *text) {
    std::string safe(4 * std::strlen(text) + 1, '\0');
    Zyl_StrEscapeControls(safe.data(), text, (int)safe.size());
    safe.resize(std::strlen(safe.c_str()));
    return safe;
}

Driver *Self(void *userData) {
    return static_cast<Driver *>(userData);
}

// Counts a change of a source's figures as progress.
void NoteProgress(Driver *driver, const std::string &source, int64_t state, int64_t left,
                  int64_t done) {
    Figures now{state, left, done};
    auto found = driver->figures.find(source);
    if (found != driver->figures.end() && found->second == now)
        return;
    driver->figures[source] = now;
    driver->lastProgress = Clock::now();
}

// What every package and download was doing when the run stalled: its state
// and the bytes left of its download. Empty when none has reported a status.
std::string DescribeActivity(const Driver *driver) {
    std::string text;
    for (const auto &[source, activity] : driver->activities)
        text += (text.empty() ? "" : "; ") + source + " " + activity.state + ", " +
                std::to_string(activity.left) + " of " + std::to_string(activity.total) +
                " bytes left";
    return text;
}

// A warning or an error on the error output, and kept as the last reason.
void PrintReason(Driver *driver, const char *stamp, const char *text) {
    std::fprintf(stderr, "%s %s\n", Safe(stamp).c_str(), Safe(text).c_str());
    driver->lastReason = Safe(text);
}

std::string StateName(int state) {
    char name[PATCHER_STATE_NAME_SIZE];
    Patcher_GetStateName(name, state);
    return name;
}

// Keeps what a package is doing for the stall's reason.
void NoteActivity(Driver *driver, const char *name, int state, const PatcherPackageStatus &status) {
    driver->activities["package [" + Safe(name) + "]"] = {
        StateName(state), status.DownloadBytesLeft, status.DownloadFilesSize};
}

int OnStateChange(const char *name, void *userData, PatcherStateChangeRecord record) {
    std::printf("STATECHANGE [%s] %s -> %s version %d/%d\n", Safe(name).c_str(),
                StateName(record.PreviousState).c_str(), StateName(record.NewState).c_str(),
                record.Status.CurrentVersion, record.Status.TargetVersion);
    // A task taken up again may be held before any status comes.
    NoteActivity(Self(userData), name, record.NewState, record.Status);
    NoteProgress(Self(userData), std::string("package ") + name, record.NewState, -1, -1);
    Watched *entry = Find(Self(userData), WATCH_PACKAGE, name);
    if (entry != nullptr) {
        if (record.NewState == PATCHER_STATE_ALLTASKSCOMPLETE)
            entry->done = 1;
        else if (record.NewState == PATCHER_STATE_FAILED)
            entry->failed = 1;
        else
            entry->done = 0;
    }
    return 1;
}

int OnStatus(const char *name, void *userData, PatcherPackageStatus status) {
    // The expansion counts what is left down from its total: print what is done.
    long long total = status.ExpansionTotal;
    long long left = status.ExpansionLeft < 0 ? 0 : status.ExpansionLeft;
    long long done = total > left ? total - left : 0;
    std::printf("STATUS [%s] %s left %lld of %lld expanded %lld of %lld\n", Safe(name).c_str(),
                StateName(status.State).c_str(), static_cast<long long>(status.DownloadBytesLeft),
                static_cast<long long>(status.DownloadFilesSize), done, total);
    NoteActivity(Self(userData), name, status.State, status);
    NoteProgress(Self(userData), std::string("package ") + name, status.State,
                 status.DownloadBytesLeft, done);
    return 1;
}

int OnVersionCheck(const char *name, void *userData, int32_t *targetVersion,
                   PatcherVersionCheckRecord record) {
    Driver *driver = Self(userData);
    if (driver->target >= 0)
        *targetVersion = driver->target;
    std::printf("VERSIONCHECK [%s] %d [%s] -> %d [%s], taking %d\n", Safe(name).c_str(),
                record.CurrentVersion, Safe(record.CurrentName).c_str(), record.TargetVersion,
                Safe(record.TargetName).c_str(), *targetVersion);
    return 1;
}

int OnAllowRestart(const char *name, void *userData, int32_t *allow) {
    *allow = Self(userData)->allowRestart;
    std::printf("ALLOWRESTART [%s] %s\n", Safe(name).c_str(), *allow ? "allowed" : "refused");
    return 1;
}

int OnPerformRestart(void *) {
    std::printf("PERFORMRESTART\n");
    return 1;
}

int OnPreProcess(const char *name, void *userData, int32_t *hold, PatcherProcessRequest request) {
    *hold = Self(userData)->hold;
    std::printf("PREPROCESS [%s] output [%s] copy [%s]\n", Safe(name).c_str(),
                Safe(request.OutputPath).c_str(), Safe(request.CopyPath).c_str());
    return 1;
}

int OnPostProcess(const char *name, void *userData, int32_t *hold, PatcherProcessRequest request) {
    *hold = Self(userData)->hold;
    std::printf("POSTPROCESS [%s] output [%s] copy [%s]\n", Safe(name).c_str(),
                Safe(request.OutputPath).c_str(), Safe(request.CopyPath).c_str());
    return 1;
}

int OnLog(void *userData, const char *stamp, const char *text) {
    std::printf("LOG %s %s\n", Safe(stamp).c_str(), Safe(text).c_str());
    if (std::strncmp(text, "[WARNING]", 9) == 0)
        PrintReason(Self(userData), stamp, text);
    return 1;
}

int OnError(void *userData, int32_t code, const char *stamp, const char *text) {
    std::printf("ERROR %s %d %s\n", Safe(stamp).c_str(), code, Safe(text).c_str());
    PrintReason(Self(userData), stamp, text);
    return 1;
}

int OnListStatus(void *userData, PatcherPackageListStatusRecord record) {
    std::printf("PACKAGELISTSTATUS [%s] state %d package [%s]\n", Safe(record.ListName).c_str(),
                record.ListState, Safe(record.PackageName).c_str());
    NoteProgress(Self(userData), std::string("list ") + record.ListName, record.ListState, -1, -1);
    Watched *entry = Find(Self(userData), WATCH_LIST, record.ListName);
    if (entry != nullptr)
        entry->done = record.ListState == 4;
    return 1;
}

int OnMaintenance(const char *name, void *, PatcherMaintenanceRecord record) {
    std::printf("MAINTENANCE [%s] [%s] [%s]\n", Safe(name).c_str(),
                Safe(record.MaintenanceUrl).c_str(), Safe(record.AdditionalInfo).c_str());
    return 1;
}

int OnDownloadStatus(const char *name, void *userData, PatcherDownloadStatus status) {
    char state[PATCHER_STATE_NAME_SIZE];
    Patcher_GetDownloadStateName(state, sizeof(state), status.State);
    std::printf("DOWNLOADSTATUS [%s] %s left %lld of %lld\n", Safe(name).c_str(), state,
                static_cast<long long>(status.BytesLeft), static_cast<long long>(status.FilesSize));
    Self(userData)->activities["download [" + Safe(name) + "]"] = {state, status.BytesLeft,
                                                                   status.FilesSize};
    NoteProgress(Self(userData), std::string("download ") + name, status.State, status.BytesLeft,
                 -1);
    Watched *entry = Find(Self(userData), WATCH_DOWNLOAD, name);
    if (entry != nullptr) {
        entry->done = status.State == PATCHER_DOWNLOAD_STATE_COMPLETE;
        entry->failed = status.State == PATCHER_DOWNLOAD_STATE_FAILED;
    }
    return 1;
}

void InstallCallbacks(Driver *driver) {
    LauncherLib_SetUserData(driver);
    LauncherLib_SetStateChangeCallback(OnStateChange);
    LauncherLib_SetStatusCallback(OnStatus);
    LauncherLib_SetVersionCheckCallback(OnVersionCheck);
    LauncherLib_SetAllowRestartCallback(OnAllowRestart);
    LauncherLib_SetPerformRestartCallback(OnPerformRestart);
    LauncherLib_SetPreProcessCallback(OnPreProcess);
    LauncherLib_SetPostProcessCallback(OnPostProcess);
    LauncherLib_SetLogCallback(OnLog);
    LauncherLib_SetErrorCallback(OnError);
    LauncherLib_SetPackageListStatusCallback(OnListStatus);
    LauncherLib_SetMaintenanceCallback(OnMaintenance);
    LauncherLib_SetDownloadStatusCallback(OnDownloadStatus);
}

int Usage(const char *why) {
    std::fprintf(stderr, "patchctl: %s\n%s", why, kUsage);
    return EXIT_USAGE;
}

// The exit status once the run is over, else -1.
int Outcome(Driver *driver) {
    int done = 1;
    for (const Watched &entry : driver->watched) {
        if (entry.failed)
            return EXIT_FAILED;
        done &= entry.done;
    }
    if (done)
        return EXIT_COMPLETE;
    if (gSignal != 0)
        return EXIT_SIGNAL + gSignal.load();
    if (driver->stallSeconds > 0 &&
        Clock::now() - driver->lastProgress >= std::chrono::seconds(driver->stallSeconds))
        return EXIT_STALLED;
    return -1;
}

const char *Summary(int status) {
    switch (status) {
    case EXIT_COMPLETE:
        return "every update complete";
    case EXIT_FAILED:
        return "failed";
    case EXIT_STALLED:
        return "stalled";
    default:
        return "stopped by a signal";
    }
}

struct Request {
    int kind;
    std::vector<std::string> args;
};

} // namespace

int main(int argc, char **argv) {
    Driver driver{{}, -1, 1, 0, 0, Clock::now(), {}, {}, {}};
    std::string registry = "Software\\Vexil\\patchctl";
    std::string settings;
    std::vector<Request> requests;
    const PatcherClientOperations *client = &EngineClient_Operations;
    int peer = 1, web = 1;
    for (int i = 1; i < argc; i++) {
        std::string option = argv[i];
        int left = argc - i - 1;
        if (option == "--client" && left >= 1) {
            std::string kind = argv[++i];
            if (kind == "engine")
                client = &EngineClient_Operations;
            else if (kind == "web")
                client = &ScriptedClient_WebOperations;
            else
                return Usage("--client takes engine or web");
        } else if (option == "--registry" && left >= 1) {
            registry = argv[++i];
        } else if (option == "--settings" && left >= 1) {
            settings = argv[++i];
        } else if (option == "--target" && left >= 1) {
            char *end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != 0 || value < 0 || value > INT_MAX)
                return Usage("--target needs a version number");
            driver.target = static_cast<int32_t>(value);
        } else if (option == "--stall" && left >= 1) {
            char *end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != 0 || value <= 0 || value > INT_MAX)
                return Usage("--stall needs a number of seconds above 0");
            driver.stallSeconds = static_cast<int>(value);
        } else if (option == "--help") {
            std::printf("%s", kUsage);
            return EXIT_COMPLETE;
        } else if (option == "--no-restart") {
            driver.allowRestart = 0;
        } else if (option == "--hold") {
            driver.hold = 1;
        } else if (option == "--no-peer") {
            peer = 0;
        } else if (option == "--no-web") {
            web = 0;
        } else if (option == "--package" && left >= 3) {
            requests.push_back({WATCH_PACKAGE, {argv[i + 1], argv[i + 2], argv[i + 3]}});
            i += 3;
        } else if (option == "--list" && left >= 2) {
            requests.push_back({WATCH_LIST, {argv[i + 1], argv[i + 2]}});
            i += 2;
        } else if (option == "--download" && left >= 4) {
            requests.push_back(
                {WATCH_DOWNLOAD, {argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]}});
            i += 4;
        } else {
            return Usage(("bad or incomplete argument [" + option + "]").c_str());
        }
    }
    if (requests.empty())
        return Usage("nothing to do");
    setvbuf(stdout, nullptr, _IOLBF, 0);

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PatcherClient_SetOperations(client);
    if (LauncherLib_Initialize(registry.c_str(), nullptr, settings.c_str()) != 1) {
        std::fprintf(stderr, "patchctl: the library did not start\n");
        return EXIT_FAILED;
    }
    InstallCallbacks(&driver);
    PackageOptions options;
    LauncherLib_InitPackageOptions(&options);
    options.PeerToPeer = peer;
    options.Web = web;
    int added = 1;
    for (const Request &request : requests) {
        const std::vector<std::string> &a = request.args;
        int result = 0;
        if (request.kind == WATCH_PACKAGE)
            result = LauncherLib_AddPackage(a[0].c_str(), a[1].c_str(), a[2].c_str(), &options);
        else if (request.kind == WATCH_LIST)
            result = LauncherLib_AddPackageList(a[0].c_str(), a[1].c_str(), &options);
        else
            result = LauncherLib_AddDownload(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(),
                                             &options);
        if (result != 1) {
            std::fprintf(stderr, "patchctl: unable to add [%s]\n", a[0].c_str());
            added = 0;
            break;
        }
        driver.watched.push_back({request.kind, a[0], 0, 0});
    }
    driver.lastProgress = Clock::now();
    int status = added ? -1 : EXIT_FAILED;
    while (status < 0) {
        LauncherLib_ProcessEvents();
        status = Outcome(&driver);
        if (status < 0)
            usleep(100 * 1000);
    }
    LauncherLib_ProcessEvents();
    LauncherLib_Shutdown();
    std::printf("patchctl: %s\n", Summary(status));
    if (status == EXIT_STALLED) {
        // Without a warning or an error, what was going on is the reason.
        const std::string reason =
            driver.lastReason.empty() ? DescribeActivity(&driver) : driver.lastReason;
        std::fprintf(stderr, "patchctl: no progress for %d s; last reason: %s\n",
                     driver.stallSeconds, reason.empty() ? "none reported" : reason.c_str());
    }
    return status;
}
