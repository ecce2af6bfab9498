// The launcher model's engine half (CLauncherModel) and its page half
// (CLauncherModelScriptable): start-up, the callback trampolines, the events
// and what each tells the page.
#include "frontend/launchermodel.h"

#include "core/alert.h"
#include "core/strhlpr.h"
#include "core/zyl.h"
#include "frontend/frontendlog.h"
#include "frontend/interoplibrary.h"
#include "frontend/launcherview.h"
#include "frontend/scriptfacade.h"
#include "patcher/launcherlib.h"
#include "patcher/updaterhold.h"

#include <algorithm>
#include <cstring>
#include <ctime>

// ---------------------------------------------------------------------------
// Callback trampolines: user data is the model. The engine asks its consent
// questions with its API mutex free, so the page may call any command from them.
// ---------------------------------------------------------------------------

struct CLauncherModelTrampolines {
    // The pointer must be the CLauncherModel pointer that RegisterCallbacks hands to
    // LauncherLib_SetUserData. A void pointer made from a derived class's own address would not be
    // adjusted by this cast.
    static CLauncherModel *Of(void *userData) { return static_cast<CLauncherModel *>(userData); }

    // The user data is null once the model's destructor has cleared it, and the event then ends
    // here with 0. Records arrive by value and are passed on by reference, so a handler that needs
    // one after it returns must copy it, as OnPackageListStatus does.
    static int StateChange(const char *name, void *userData, PatcherStateChangeRecord record) {
        return userData ? Of(userData)->OnPackageStateChange(name, record) : 0;
    }
    // targetVersion is both the offer and the answer: the handler leaves it alone to accept, or
    // overwrites it to choose another version or decline with 0.
    static int VersionCheck(const char *name, void *userData, int32_t *targetVersion,
                            PatcherVersionCheckRecord record) {
        return userData ? Of(userData)->OnPackageUpdateAvailable(name, targetVersion, record) : 0;
    }
    static int AllowRestart(const char *name, void *userData, int32_t *allow) {
        return userData ? Of(userData)->OnPackageAllowRestart(name, allow) : 0;
    }
    static int PerformRestart(void *userData) {
        return userData ? Of(userData)->OnPackagePerformRestart() : 0;
    }
    static int PreProcess(const char *name, void *userData, int32_t *hold,
                          PatcherProcessRequest request) {
        return userData ? Of(userData)->OnPackagePreProcess(name, hold, request) : 0;
    }
    static int PostProcess(const char *name, void *userData, int32_t *hold,
                           PatcherProcessRequest request) {
        return userData ? Of(userData)->OnPackagePostProcess(name, hold, request) : 0;
    }
    static int Log(void *userData, const char *stamp, const char *text) {
        return userData ? Of(userData)->OnLog(stamp, text) : 0;
    }
    static int Error(void *userData, int32_t code, const char *stamp, const char *text) {
        return userData ? Of(userData)->OnError(code, stamp, text) : 0;
    }
    static int Status(const char *name, void *userData, PatcherPackageStatus status) {
        return userData ? Of(userData)->OnPackageStatus(name, status) : 0;
    }
    static int ListStatus(void *userData, PatcherPackageListStatusRecord record) {
        return userData ? Of(userData)->OnPackageListStatus(record) : 0;
    }
    static int Maintenance(const char *name, void *userData, PatcherMaintenanceRecord record) {
        return userData ? Of(userData)->OnPackageMaintenance(name, record) : 0;
    }
    static int DownloadStatus(const char *name, void *userData, PatcherDownloadStatus status) {
        return userData ? Of(userData)->OnDownloadStatus(name, status) : 0;
    }
    // The settings come as a pointer, unlike the other records, so they are checked for null
    // before they are turned into a reference.
    static int ClientSettings(void *userData, PatcherClientSettings *settings) {
        return userData && settings ? Of(userData)->OnServerInfo(*settings) : 0;
    }
};

// ---------------------------------------------------------------------------
// CLogWindow
// ---------------------------------------------------------------------------

void CLogWindow::Append(const char *stamp, const char *text) {
    // The slots are made at the first line, so a window that never logs costs nothing. Their
    // number stays fixed afterwards, while the byte ring can still grow.
    if (Lines.empty())
        Lines.resize(MODEL_LOG_LINES_MAX);
    // The oldest line goes before a place is sought, so that Place already counts its bytes as
    // free. This is the only way a line is lost: a shortage of bytes makes the ring grow instead.
    if (Count == Lines.size()) {
        First = Next(First);
        Count--;
    }
    // Once full, both rings are written where they were ten thousand lines
    // ago, long out of the cache: fetch a little ahead, as the lines come in order.
    __builtin_prefetch(&Lines[First + 8 < Lines.size() ? First + 8 : 0], 1);
    if (Head + 512 < Bytes.size())
        __builtin_prefetch(Bytes.data() + Head + 512, 1);
    size_t stampLength = strlen(stamp);
    size_t textLength = strlen(text);
    // The one extra byte is the space between stamp and text, so a stored line is at least one
    // byte long. Place relies on this: Head equal to the oldest offset then means a full ring, not
    // an empty one.
    size_t length = stampLength + 1 + textLength;
    size_t offset = Place(length);
    // Taken only after Place, which may move all the bytes to a new buffer through Grow.
    char *to = Bytes.data() + offset;
    memcpy(to, stamp, stampLength);
    to[stampLength] = ' ';
    memcpy(to + stampLength + 1, text, textLength);
    // Wraps the slot index by one subtraction, which is enough as First is below the size and
    // Count is too by now. With 10 slots, First 8 and Count 5, the sum 13 gives slot 3.
    size_t slot = First + Count < Lines.size() ? First + Count : First + Count - Lines.size();
    Lines[slot] = CLine{offset, length};
    Count++;
    // Head is the end of the newest line, even when that line was placed at the start of the ring.
    Head = offset + length;
}

// Where a line of length bytes goes: after the newest line, or at the ring's
// start when the end has no room and the oldest line begins far enough in.
size_t CLogWindow::Place(size_t length) {
    // With no line kept the whole buffer is free, so writing begins again at its start.
    if (Count == 0)
        Head = 0;
    size_t tail = Count > 0 ? Lines[First].Offset : 0;
    if (Count == 0 || Head > tail) { // the kept bytes run from tail to Head
        if (Bytes.size() - Head >= length)
            return Head;
        // A line is stored in one piece, so it is never split over the end. With 100 bytes, the
        // oldest line at 30, Head at 95 and a line of 20, the last 5 bytes stay unused and the
        // line goes to 0. The test above would otherwise have let it follow the newest line.
        if (Count > 0 && tail >= length)
            return 0;
    } else if (tail - Head >= length) { // wrapped: the free bytes run from Head to tail
        // Head may come to equal the oldest offset but not pass it, or the new line would
        // overwrite text that is still kept.
        return Head;
    }
    Grow(length);
    return Head;
}

// Doubles the bytes (at least enough for the kept lines and length more) and
// lays the kept lines out from the start, oldest first.
void CLogWindow::Grow(size_t length) {
    // Only the kept lines are summed, not the unused gap a wrap may have left at the end, because
    // the new layout has no gaps.
    size_t used = 0;
    for (size_t i = 0, slot = First; i < Count; i++, slot = Next(slot))
        used += Lines[slot].Length;
    // The second size covers a line longer than doubling allows: with 65536 bytes, 60000 of them
    // used and a line of 100000, doubling gives 131072 but 160000 are needed. Place can then
    // return Head without another test.
    std::vector<char> bytes(std::max({Bytes.size() * 2, used + length, (size_t)65536}));
    Head = 0;
    // Copies from the old buffer while it is still in place, and gives each line its new offset
    // only after its copy, since the old offset is the source. The slots keep their positions;
    // only the bytes are laid out anew.
    for (size_t i = 0, slot = First; i < Count; i++, slot = Next(slot)) {
        memcpy(bytes.data() + Head, Bytes.data() + Lines[slot].Offset, Lines[slot].Length);
        Lines[slot].Offset = Head;
        Head += Lines[slot].Length;
    }
    Bytes.swap(bytes);
}

// Lines are stored without a closing zero, so each string is built from its offset and length. The
// result is a copy, oldest first, and stays valid when later lines overwrite the ring.
std::vector<std::string> CLogWindow::GetLines() const {
    std::vector<std::string> lines;
    lines.reserve(Count);
    for (size_t i = 0, slot = First; i < Count; i++, slot = Next(slot))
        lines.emplace_back(Bytes.data() + Lines[slot].Offset, Lines[slot].Length);
    return lines;
}

// ---------------------------------------------------------------------------
// CLauncherModel
// ---------------------------------------------------------------------------

CLauncherModel::CLauncherModel() {
    // IsDownloadPaused and ToggleDownloadActive read this record, possibly before the first list
    // event has filled it, so it must hold defined values from the start.
    std::memset(&ListStatus, 0, sizeof(ListStatus));
    ListStatus.ListState = 1;
    ListStatus.Status.State = 1;
    ListStatus.Status.DownloadActive = 1;
}

// The user data is cleared before the engine stops, so that a callback raised during the shutdown
// finds null in its trampoline and does not enter a model whose derived part is already destroyed.
CLauncherModel::~CLauncherModel() {
    if (Initialized == 1 && EngineStarted == 1) {
        LauncherLib_SetUserData(nullptr);
        EngineStarted = 0;
        LauncherLib_Shutdown();
    }
}

// Returns 0 only when the configuration does not load, and Initialized is then still 0, so
// Shutdown writes no settings. An engine that fails to start is not a failure here: the model
// counts as initialized, and IsEngineRunning keeps the engine calls away.
int CLauncherModel::Initialize(ILauncherView *view) {
    View = view;
    CreatePlatformObjects();
    char folder[MODEL_PATH_SIZE] = "";
    GetWorkingDirectory(folder, sizeof(folder));
    SetCurrentDirectory(folder);
    if (LoadFiles() != 1)
        return 0;
    PatcherOptions options;
    // The options come from Config and Settings, so they can be filled only after LoadFiles.
    FillPatcherOptions(&options);
    if (LauncherLib_Initialize(Config.AppRegistryPath, &options, Config.GlobalSettingsUrl) == 1) {
        EngineStarted = 1;
        Alert_SetPrinter(Frontend_PrintAlert);
    }
    // Does nothing unless EngineStarted was set just above.
    RegisterCallbacks();
    Initialized = 1;
    return 1;
}

// The folder must end with a separator, since the file names are appended to it directly. Only the
// configuration is required: the result of reading the settings is not looked at, and Clamp then
// fits whatever they hold to the configuration, which therefore has to be read first.
int CLauncherModel::LoadFiles() {
    char folder[MODEL_PATH_SIZE] = "";
    GetWorkingDirectory(folder, sizeof(folder));
    std::string path = std::string(folder) + "launcher.config.xml";
    if (Config.Read(path.c_str()) != 1)
        return 0;
    path = std::string(folder) + "launcher.settings.xml";
    Settings.Read(path.c_str(), Config);
    Settings.Clamp(Config);
    return 1;
}

// When a launcher package is configured, only that package is added here. The target follows
// later, from OnPackageStateChange once the package is complete or has failed, or from
// OnPackageAllowRestart when its restart is held. Without such a package the target starts at
// once.
int CLauncherModel::Start() {
    if (IsEngineRunning() != 1)
        return 1;
    if (Config.Launcher.IsPresent()) {
        char folder[MODEL_PATH_SIZE] = "";
        GetWorkingDirectory(folder, sizeof(folder));
        PackageOptions options;
        FillPackageOptions(&options);
        LauncherLib_AddPackage(Config.Launcher.PackageName, Config.Launcher.Url, folder, &options);
        return 1;
    }
    StartTarget();
    return 1;
}

// Settings are written only after a complete Initialize; otherwise the values in memory might
// never have been read, and would replace the user's file.
int CLauncherModel::Shutdown() {
    if (Initialized != 1)
        return 1;
    WriteSettings();
    return 1;
}

int CLauncherModel::WriteSettings() {
    char folder[MODEL_PATH_SIZE] = "";
    GetWorkingDirectory(folder, sizeof(folder));
    std::string path = std::string(folder) + "launcher.settings.xml";
    std::string why;
    if (Settings.Write(path.c_str(), &why) == 1)
        return 1;
    // Settings are saved at each change and again at shutdown, so a folder that cannot be written
    // would raise the same error over and over. The flag is set before OnError, which may itself
    // close the program.
    if (SettingsFailureReported == 0) {
        SettingsFailureReported = 1;
        char text[MODEL_MACRO_TEXT_SIZE];
        Zyl_FormatString(text, sizeof(text), "Unable to write the settings [%s]: %s", path.c_str(),
                         why.c_str());
        char date[320] = "";
        LauncherLib_FormatDate(date);
        OnError(MODEL_ERROR_SETTINGS, date, text);
    }
    return 0;
}

// Starts from the engine's defaults, then overrides them: ports and firewall come from the
// configuration, the limits from the user's settings. Initialize and SetSettings both use it, so a
// change of settings sends the full set again.
int CLauncherModel::FillPatcherOptions(PatcherOptions *options) {
    LauncherLib_InitPatcherOptions(options);
    options->PortRangeFirst = Config.RandomPortMin;
    options->PortRangeLast = Config.RandomPortMax;
    options->TrafficShaping = Settings.RateLimitEnabled;
    options->OutgoingLimit = Settings.RateLimitUp;
    options->IncomingLimit = Settings.RateLimitDown;
    options->Firewall = Config.ConfigureFirewall;
    return 1;
}

int CLauncherModel::FillPackageOptions(PackageOptions *options) {
    LauncherLib_InitPackageOptions(options);
    options->PeerToPeer = Settings.P2PEnabled;
    options->Web = Settings.WebEnabled;
    return 1;
}

// Returns 0 without a running engine, and 1 without a configured updater; TargetStarted stays 0 in
// both cases. The callers that react to events test TargetStarted first, so as not to add the
// target twice.
int CLauncherModel::StartTarget() {
    if (IsEngineRunning() != 1)
        return 0;
    PackageOptions options;
    FillPackageOptions(&options);
    const CUpdaterInfo &updater = Config.Updater;
    if (!updater.IsPresent())
        return 1;
    // The target serves as both the name and the address. Later calls to remove it, pause it or
    // change its options must pass this same string.
    if (updater.Mode == CONFIG_MODE_PACKAGE_LIST)
        LauncherLib_AddPackageList(updater.Target, updater.Target, &options);
    else
        LauncherLib_AddDownload(updater.Target, updater.Target, updater.OutputPath,
                                updater.AuthorizationUrl, &options);
    TargetStarted = 1;
    return 1;
}

// The mode chosen here must match the one StartTarget used, as lists and single downloads have
// separate engine calls.
int CLauncherModel::StopTarget() {
    if (IsEngineRunning() != 1)
        return 0;
    if (Config.Updater.Mode == CONFIG_MODE_PACKAGE_LIST)
        LauncherLib_RemovePackageList(Config.Updater.Target);
    else
        LauncherLib_RemoveDownload(Config.Updater.Target);
    TargetStarted = 0;
    return 1;
}

// Keeps the values and saves them, then passes them to a running engine: first the options for the
// whole engine, then those of the target if it was added. A target not yet started needs nothing,
// because StartTarget fills its options from the same Settings.
int CLauncherModel::SetSettings(const CSettings &settings) {
    Settings.P2PEnabled = settings.P2PEnabled;
    Settings.WebEnabled = settings.WebEnabled;
    Settings.RateLimitEnabled = settings.RateLimitEnabled;
    Settings.RateLimitUp = settings.RateLimitUp;
    Settings.RateLimitDown = settings.RateLimitDown;
    Settings.EULAAccepted = settings.EULAAccepted;
    Settings.OptionalPatchDownload = settings.OptionalPatchDownload;
    // Kept at once, so that a program ended without its shutdown keeps them.
    if (Initialized == 1)
        WriteSettings();
    if (IsEngineRunning() != 1)
        return 1;
    PatcherOptions patcherOptions;
    FillPatcherOptions(&patcherOptions);
    LauncherLib_SetPatcherOptions(&patcherOptions);
    if (TargetStarted == 1) {
        PackageOptions options;
        FillPackageOptions(&options);
        if (Config.Updater.Mode == CONFIG_MODE_PACKAGE_LIST)
            LauncherLib_SetPackageListOptions(Config.Updater.Target, &options);
        else
            LauncherLib_SetDownloadOptions(Config.Updater.Target, &options);
    }
    return 1;
}

std::vector<std::string> CLauncherModel::GetLogLines() {
    return LogWindow.GetLines();
}

// Answers 1 only when the engine says that a download is inactive. A stopped engine, a failed
// query, or a list whose current package is not in the download state all give 0, so 0 does not
// mean that something is being downloaded.
int CLauncherModel::IsDownloadPaused() {
    if (IsEngineRunning() != 1)
        return 0;
    int32_t active = 1;
    // In list mode there is no single download to ask about, so the question goes to the package
    // named by the latest list event.
    if (Config.Updater.Mode == CONFIG_MODE_DOWNLOAD) {
        if (LauncherLib_GetDownloadActive(Config.Updater.Target, &active) != 1)
            return 0;
    } else {
        if (ListStatus.Status.State != PATCHER_STATE_DOWNLOAD)
            return 0;
        if (LauncherLib_GetPackageActive(ListStatus.PackageName, &active) != 1)
            return 0;
    }
    return active == 0;
}

// Reads the current state from the engine rather than from a copy kept here, then sets its
// opposite: 1 becomes 0, and 0 becomes 1. If the state cannot be read, nothing is changed and 0 is
// returned.
int CLauncherModel::ToggleDownloadActive() {
    if (IsEngineRunning() != 1)
        return 0;
    int32_t active = 0;
    if (Config.Updater.Mode == CONFIG_MODE_DOWNLOAD) {
        if (LauncherLib_GetDownloadActive(Config.Updater.Target, &active) != 1)
            return 0;
        return LauncherLib_SetDownloadActive(Config.Updater.Target, !active);
    }
    if (LauncherLib_GetPackageActive(ListStatus.PackageName, &active) != 1)
        return 0;
    return LauncherLib_SetPackageActive(ListStatus.PackageName, !active);
}

int CLauncherModel::RegisterCallbacks() {
    if (EngineStarted != 1)
        return 0;
    typedef CLauncherModelTrampolines T;
    // Set before the callbacks, since a trampoline called with null user data drops its event.
    LauncherLib_SetUserData(this);
    LauncherLib_SetStateChangeCallback(T::StateChange);
    LauncherLib_SetVersionCheckCallback(T::VersionCheck);
    LauncherLib_SetAllowRestartCallback(T::AllowRestart);
    LauncherLib_SetPerformRestartCallback(T::PerformRestart);
    LauncherLib_SetPreProcessCallback(T::PreProcess);
    LauncherLib_SetPostProcessCallback(T::PostProcess);
    LauncherLib_SetLogCallback(T::Log);
    LauncherLib_SetErrorCallback(T::Error);
    LauncherLib_SetStatusCallback(T::Status);
    LauncherLib_SetPackageListStatusCallback(T::ListStatus);
    LauncherLib_SetMaintenanceCallback(T::Maintenance);
    LauncherLib_SetDownloadStatusCallback(T::DownloadStatus);
    LauncherLib_SetClientSettingsCallback(T::ClientSettings);
    return 1;
}

// Tests EngineStarted rather than IsEngineRunning, because Close has already set Closing and the
// latter would answer 0, leaving the callbacks in place.
int CLauncherModel::UnregisterCallbacks() {
    if (EngineStarted != 1)
        return 0;
    LauncherLib_SetStateChangeCallback(nullptr);
    LauncherLib_SetVersionCheckCallback(nullptr);
    LauncherLib_SetAllowRestartCallback(nullptr);
    LauncherLib_SetPerformRestartCallback(nullptr);
    LauncherLib_SetPreProcessCallback(nullptr);
    LauncherLib_SetPostProcessCallback(nullptr);
    LauncherLib_SetLogCallback(nullptr);
    LauncherLib_SetErrorCallback(nullptr);
    LauncherLib_SetStatusCallback(nullptr);
    LauncherLib_SetPackageListStatusCallback(nullptr);
    LauncherLib_SetMaintenanceCallback(nullptr);
    LauncherLib_SetDownloadStatusCallback(nullptr);
    LauncherLib_SetClientSettingsCallback(nullptr);
    return 1;
}

int CLauncherModel::Close() {
    // The engine stops when the model is destroyed, after the window's loop
    // has ended; never here, which may be inside an engine callback.
    Closing = 1;
    UnregisterCallbacks();
    if (View != nullptr)
        View->Close();
    return 1;
}

// The first reason is kept: if closing brings further errors, they do not replace the one that
// caused it. A null or empty text gets a general sentence, so that CloseReason is never empty
// after this call.
int CLauncherModel::CloseForError(const char *text) {
    if (CloseReason.empty())
        CloseReason = text != nullptr && text[0] != 0 ? text : "an error ended the launcher";
    Frontend_Log(FRONTEND_LOG_WARNING, "portico: closing for an error: %s", CloseReason.c_str());
    return Close();
}

// Returns 0 once the model is closing, so no engine events are processed between Close and the
// destructor.
int CLauncherModel::Tick() {
    if (IsEngineRunning() != 1)
        return 0;
    LauncherLib_ProcessEvents();
    return 1;
}

// Closing counts as not running although the engine is still up until the destructor. The methods
// that start, stop or steer the target test this first.
int CLauncherModel::IsEngineRunning() const {
    return Initialized == 1 && EngineStarted == 1 && Closing == 0 &&
           LauncherLib_IsInitialized() == 1;
}

void CLauncherModel::AddMacro(const char *key, const char *value) {
    Macros.emplace_back(key, value);
}

// The buffer must hold MODEL_MACRO_TEXT_SIZE bytes, because that limit is passed on whatever the
// text's length. Macros are applied in the order they were added, so a value that contains the key
// of a later macro is expanded too, but one with an earlier key is not.
int CLauncherModel::ExpandMacros(char *text) {
    for (const auto &macro : Macros)
        StrHlpr_ReplaceAll(text, macro.first.c_str(), macro.second.c_str(), MODEL_MACRO_TEXT_SIZE);
    return 1;
}

// Returns a copy made under the lock, so the caller can read it while OnServerInfo replaces the
// list.
std::vector<std::string> CLauncherModel::GetClientInformation() {
    std::lock_guard<std::mutex> guard(ClientInformationLock);
    return ClientInformation;
}

// Continues what Start began, and so looks only at the launcher's own package; events of the
// target's packages change nothing here.
int CLauncherModel::OnPackageStateChange(const char *name, const PatcherStateChangeRecord &record) {
    if (!Config.Launcher.IsPresent() || std::strcmp(name, Config.Launcher.PackageName) != 0)
        return 1;
    // A release of our own package is complete: the updater's copy that may have
    // applied it is of no more use (this launcher is the one it started).
    if (record.NewState == PATCHER_STATE_TASKCOMPLETE)
        LauncherLib_RemoveUpdaterCopy();
    // A release of ours that failed waits for its next try: the game need not.
    if ((record.NewState == PATCHER_STATE_ALLTASKSCOMPLETE ||
         record.NewState == PATCHER_STATE_FAILED) &&
        TargetStarted == 0)
        StartTarget();
    return 1;
}

int CLauncherModel::OnPackageUpdateAvailable(const char *, int32_t *,
                                             const PatcherVersionCheckRecord &) {
    return 1; // the target version keeps what the engine offered
}

int CLauncherModel::OnPackageAllowRestart(const char *name, int32_t *allow) {
    // A release the self-updater failed to apply is not handed back to it at
    // once: that would restart the launcher, and it us, without end.
    *allow = IsRestartHeld(name, (int64_t)time(nullptr)) ? 0 : 1;
    // The game need not wait for a release of ours that is held.
    if (*allow == 0 && TargetStarted == 0)
        StartTarget();
    return 1;
}

// Only the launcher's own package can be held; any other name gives 0. The time is passed in, so
// the test and the logged seconds use the same moment.
int CLauncherModel::IsRestartHeld(const char *name, int64_t now) {
    if (!Config.Launcher.IsPresent() || std::strcmp(name, Config.Launcher.PackageName) != 0)
        return 0;
    char folder[MODEL_PATH_SIZE] = "";
    GetWorkingDirectory(folder, sizeof(folder));
    std::string versionFile = std::string(folder) + name + ".version";
    int64_t left = 0;
    int64_t failedAt = 0;
    int held = UpdaterHold_IsHeld(versionFile.c_str(), now, UPDATERHOLD_PAUSE, &left, &failedAt);
    // The engine may ask many times during one hold, so the log is written only on a change.
    // HeldSince keeps the failure time last logged: a failure at 1000 is logged once, a new one at
    // 5000 is logged again, and the end of the hold resets it to 0.
    if (held && failedAt != HeldSince) {
        HeldSince = failedAt;
        Frontend_Log(FRONTEND_LOG_WARNING,
                     "The self-update of [%s] failed %I64d s ago: its restart waits %I64d s "
                     "or for another release",
                     name, now - failedAt, left);
    } else if (!held && HeldSince != 0) {
        HeldSince = 0;
        Frontend_Log(FRONTEND_LOG_INFO, "The self-update of [%s] may restart again", name);
    }
    return held;
}

int CLauncherModel::OnPackagePerformRestart() {
    return Close();
}

int CLauncherModel::OnPackagePreProcess(const char *, int32_t *hold,
                                        const PatcherProcessRequest &) {
    *hold = 0;
    return 1;
}

int CLauncherModel::OnPackagePostProcess(const char *, int32_t *hold,
                                         const PatcherProcessRequest &) {
    *hold = 0;
    return 1;
}

int CLauncherModel::OnLog(const char *stamp, const char *text) {
    LogWindow.Append(stamp, text);
    return 1;
}

// The base model does nothing with an error. Telling the page and closing the program are done in
// CLauncherModelScriptable::OnError.
int CLauncherModel::OnError(int32_t, const char *, const char *) {
    return 1;
}

int CLauncherModel::OnFatalError(int32_t, const char *, const char *text) {
    return CloseForError(text);
}

int CLauncherModel::OnPackageStatus(const char *, const PatcherPackageStatus &) {
    return 1;
}

// Kept because IsDownloadPaused and ToggleDownloadActive need the name and state of the package
// the list is working on.
int CLauncherModel::OnPackageListStatus(const PatcherPackageListStatusRecord &record) {
    ListStatus = record;
    return 1;
}

int CLauncherModel::OnPackageMaintenance(const char *, const PatcherMaintenanceRecord &) {
    return 1;
}

// A download that is complete or has failed is removed from the engine, which also sets
// TargetStarted back to 0.
int CLauncherModel::OnDownloadStatus(const char *, const PatcherDownloadStatus &status) {
    if (status.State == PATCHER_DOWNLOAD_STATE_COMPLETE ||
        status.State == PATCHER_DOWNLOAD_STATE_FAILED)
        StopTarget();
    else if (status.State == 6)
        Close();
    return 1;
}

// Each address is copied to a buffer of the full macro size, because ExpandMacros replaces in
// place and the text may grow. The list is built before the lock is taken, so a reader waits only
// for the assignment.
int CLauncherModel::OnServerInfo(const PatcherClientSettings &settings) {
    std::vector<std::string> texts;
    for (const char *url : settings.AdvertisementUrl) {
        char text[MODEL_MACRO_TEXT_SIZE];
        Zyl_StrCopy(text, url, sizeof(text));
        ExpandMacros(text);
        texts.emplace_back(text);
    }
    std::lock_guard<std::mutex> guard(ClientInformationLock);
    ClientInformation = texts;
    return 1;
}

// ---------------------------------------------------------------------------
// CLauncherModelScriptable
// ---------------------------------------------------------------------------

namespace {

// Borrows the pointer without copying the text, so the argument is valid only as long as the
// caller's string. Deliver makes its own copy when a call has to wait.
ScriptArgument Text(const char *text) {
    ScriptArgument a{};
    a.Value.Text = text;
    a.Type = SCRIPT_VALUE_STRING;
    return a;
}
ScriptArgument Int(int32_t value) {
    ScriptArgument a{};
    a.Value.Int = value;
    a.Type = SCRIPT_VALUE_INT;
    return a;
}
// Only 1 counts as true; any other value, such as 2 or -1, is sent as false.
ScriptArgument Bool(int32_t value) {
    ScriptArgument a{};
    a.Value.Bool = value == 1 ? 1 : 0;
    a.Type = SCRIPT_VALUE_BOOL;
    return a;
}
ScriptArgument Numeric(int64_t value) {
    ScriptArgument a{};
    a.Value.Numeric = value;
    a.Type = SCRIPT_VALUE_NUMERIC;
    return a;
}
ScriptArgument Double(double value) {
    ScriptArgument a{};
    a.Value.Double = value;
    a.Type = SCRIPT_VALUE_DOUBLE;
    return a;
}

// The 18 fields of a package status in page order, from arguments[0].
// Written in place: a status event is one of the most frequent page calls.
void StatusArguments(ScriptArgument *arguments, const PatcherPackageStatus &s) {
    // The caller must provide room for 18 entries from here. A field added or removed also changes
    // the array sizes and counts in ReportPackageStatus (1 + 18 = 19) and ReportPackageListStatus
    // (3 + 18 = 21), and the order the page receives.
    ScriptArgument *a = arguments;
    *a++ = Int(s.State);
    *a++ = Text(s.CurrentName);
    *a++ = Int(s.CurrentVersion);
    *a++ = Text(s.TargetName);
    *a++ = Int(s.TargetVersion);
    *a++ = Int(s.PackageDescriptorType);
    *a++ = Int(s.PackageType);
    *a++ = Bool(s.DownloadActive);
    *a++ = Numeric(s.DownloadFilesSize);
    *a++ = Numeric(s.DownloadBytesLeft);
    *a++ = Numeric(s.CheckedBytesLeft);
    *a++ = Numeric(s.ExpansionTotal);
    *a++ = Numeric(s.ExpansionLeft);
    *a++ = Double(s.PeakRate);
    *a++ = Double(s.AverageRate);
    *a++ = Double(s.CurrentRate);
    *a++ = Numeric(s.BytesIn);
    *a = Numeric(s.BytesOut);
}

} // namespace

// Runs before the base destructor, so the page objects are gone by the time the engine is shut
// down there. The interop library is told to remove itself before it is deleted.
CLauncherModelScriptable::~CLauncherModelScriptable() {
    delete Facade;
    Facade = nullptr;
    if (Interop != nullptr)
        Interop->Remove();
    delete Interop;
    Interop = nullptr;
}

// The base must come first: it loads the configuration that holds the page's address. Without a
// facade there is no page to open, and the model works as the base alone.
int CLauncherModelScriptable::Initialize(ILauncherView *view) {
    if (CLauncherModel::Initialize(view) != 1)
        return 0;
    if (Interop != nullptr)
        Interop->Init();
    if (Facade == nullptr)
        return 1;
    char url[MODEL_MACRO_TEXT_SIZE];
    Zyl_StrCopy(url, Config.LayoutUrl, sizeof(url));
    ExpandMacros(url);
    // Tested after the macros are expanded, so an address made only of a macro with an empty value
    // is refused too. This 0 comes after the base has succeeded, so a started engine is still
    // running and is left for the destructor to stop.
    if (url[0] == 0) {
        if (LauncherLib_IsInitialized() == 1)
            LauncherLib_ReportError(MODEL_ERROR_NO_PAGE,
                                    "Initial BrowserControl url not specified");
        else
            Frontend_Log(FRONTEND_LOG_WARNING, "Initial BrowserControl url not specified");
        return 0;
    }
    Facade->Navigate(url, 0);
    return 1;
}

// Without a facade the offer stands. With one, the page decides: for an offer of 12, true keeps
// 12, the number 11 selects 11, and false or 0 declines. A page that cannot be asked declines as
// well.
int CLauncherModelScriptable::OnPackageUpdateAvailable(const char *name, int32_t *targetVersion,
                                                       const PatcherVersionCheckRecord &record) {
    CLauncherModel::OnPackageUpdateAvailable(name, targetVersion, record);
    if (Facade == nullptr)
        return 1;
    ScriptArgument arguments[] = {Text(name),
                                  Int(record.PackageType),
                                  Text(record.CurrentName),
                                  Int(record.CurrentVersion),
                                  Text(record.TargetName),
                                  Int(record.TargetVersion)};
    // Asked of the page once it has loaded: a page still loading would
    // answer by chance, not by choice.
    ScriptResult result{};
    if (Facade->WaitForDocument() != 1 ||
        Facade->ExecuteWithResult("__Patcher_reportpackageUpdateAvailable", arguments, 6,
                                  &result) != 1) {
        *targetVersion = 0; // no answer: not now
        return 1;
    }
    // true takes the offered version, false declines it.
    if (result.Type == SCRIPT_VALUE_INT)
        *targetVersion = result.Value;
    else if (result.Value == 0)
        *targetVersion = 0;
    return 1;
}

// The base answers first, and its refusal is final: the page can only turn a permission into a
// refusal. Unlike the update question, a call that fails once the page has loaded leaves the
// restart allowed, so a page without this function does not block it.
int CLauncherModelScriptable::OnPackageAllowRestart(const char *name, int32_t *allow) {
    CLauncherModel::OnPackageAllowRestart(name, allow);
    if (Facade == nullptr || *allow == 0)
        return 1; // held: the page is asked once the hold ends
    // Not before the page has loaded: its answer would be missing by chance,
    // not by choice. Without a document the engine asks again later.
    if (Facade->WaitForDocument() != 1) {
        *allow = 0;
        return 1;
    }
    ScriptArgument arguments[] = {Text(name)};
    ScriptResult result{};
    // An explicit false or 0 means "not yet": the engine asks again later.
    if (Facade->ExecuteWithResult("__Patcher_reportpackageAllowRestart", arguments, 1, &result) ==
            1 &&
        result.Value == 0)
        *allow = 0;
    return 1;
}

// Deliver is not used here: a call held for a page still loading would be lost, as DeliverHeld
// sends nothing once the program is closing. A page that has not loaded is therefore not told.
int CLauncherModelScriptable::OnPackagePerformRestart() {
    CLauncherModel::OnPackagePerformRestart();
    // Waited for: the program ends once the loop regains control, and a call
    // merely queued to the web process would be lost with it.
    if (Facade != nullptr && Facade->HasCompletedDocument()) {
        ScriptResult result{};
        Facade->ExecuteWithResult("__Patcher_reportpackagePerformRestart", nullptr, 0, &result);
    }
    return 1;
}

int CLauncherModelScriptable::OnLog(const char *stamp, const char *text) {
    CLauncherModel::OnLog(stamp, text);
    // Lines about failed page calls stay in the log window but are not sent to the page; otherwise
    // a failing log call could produce a line that causes the next failing call, without end.
    if (Facade != nullptr && Facade->IsCallFailureLine(text) != 1) {
        ScriptArgument arguments[] = {Text(stamp), Text(text)};
        Deliver("__Launcher_reportlauncherLog", arguments, 2);
    }
    return 1;
}

int CLauncherModelScriptable::OnError(int32_t code, const char *stamp, const char *text) {
    CLauncherModel::OnError(code, stamp, text);
    if (Facade != nullptr) {
        ScriptArgument arguments[] = {Int(code), Text(stamp), Text(text)};
        Deliver("__Launcher_reportlauncherError", arguments, 3);
    }
    // Errors with code 1 or 4 are only reported; any other code also ends the program. The page is
    // told before that. If it has not loaded yet, the held call is dropped on closing, and the
    // text survives in CloseReason.
    if (code != 1 && code != 4)
        CloseForError(text);
    return 1;
}

// Tells the page directly instead of through OnError, then lets the base close the program
// whatever the code is.
int CLauncherModelScriptable::OnFatalError(int32_t code, const char *stamp, const char *text) {
    if (Facade != nullptr) {
        ScriptArgument arguments[] = {Int(code), Text(stamp), Text(text)};
        Deliver("__Launcher_reportlauncherError", arguments, 3);
    }
    return CLauncherModel::OnFatalError(code, stamp, text);
}

int CLauncherModelScriptable::OnPackageStatus(const char *name,
                                              const PatcherPackageStatus &status) {
    CLauncherModel::OnPackageStatus(name, status);
    return ReportPackageStatus(name, status);
}

int CLauncherModelScriptable::OnPackageListStatus(const PatcherPackageListStatusRecord &record) {
    CLauncherModel::OnPackageListStatus(record);
    return ReportPackageListStatus(record);
}

int CLauncherModelScriptable::OnPackageMaintenance(const char *name,
                                                   const PatcherMaintenanceRecord &record) {
    CLauncherModel::OnPackageMaintenance(name, record);
    if (Facade == nullptr)
        return 1;
    ScriptArgument arguments[] = {Text(name), Text(record.MaintenanceUrl),
                                  Text(record.AdditionalInfo)};
    // Asked once the page has loaded; without a page to ask the program closes.
    if (Facade->WaitForDocument() != 1)
        return 1;
    ScriptResult result{};
    // The page opens the maintenance address itself by answering anything but 1. An answer of 1,
    // or a call that fails, makes the launcher go there.
    if (Facade->ExecuteWithResult("__Patcher_reportpackageMaintenance", arguments, 3, &result) !=
            1 ||
        result.Value == 1)
        Facade->Navigate(record.MaintenanceUrl, 0);
    return 1;
}

int CLauncherModelScriptable::OnDownloadStatus(const char *name,
                                               const PatcherDownloadStatus &status) {
    CLauncherModel::OnDownloadStatus(name, status);
    return ReportDownloadStatus(name, status);
}

int CLauncherModelScriptable::SetSettings(const CSettings &settings) {
    CLauncherModel::SetSettings(settings);
    // Sends the values now kept in Settings, not the argument. The licence acceptance and the
    // optional patch choice are saved but not reported to the page.
    if (Facade != nullptr) {
        ScriptArgument arguments[] = {
            Bool(Settings.P2PEnabled), Bool(Settings.WebEnabled), Bool(Settings.RateLimitEnabled),
            Numeric(Settings.RateLimitUp), Numeric(Settings.RateLimitDown)};
        Deliver("__Launcher_reportlauncherSettingsChanged", arguments, 5);
    }
    return 1;
}

int CLauncherModelScriptable::OnDocumentComplete() {
    if (Facade == nullptr)
        return 0;
    // Read before the facade is told, since afterwards it would count the document as complete and
    // the held calls would never be sent. Later documents find first at 0 and get no replay.
    int first = !Facade->HasCompletedDocument();
    Facade->OnDocumentComplete();
    if (first)
        DeliverHeld();
    return 1;
}

// Sends the call at once if the page has loaded, otherwise queues it for DeliverHeld. The caller
// may free its texts on return in the queued case, as they are copied.
int CLauncherModelScriptable::Deliver(const char *name, const ScriptArgument *arguments,
                                      int count) {
    if (Facade == nullptr)
        return 1;
    if (Facade->HasCompletedDocument()) {
        Facade->ExecuteNoResult(name, arguments, count);
        return 1;
    }
    CHeldPageCall call;
    call.Name = name;
    call.Bytes = call.Name.size();
    for (int i = 0; i < count; i++) {
        call.Arguments.push_back(arguments[i]);
        if (arguments[i].Type != SCRIPT_VALUE_STRING)
            continue;
        // A null text is kept as an empty one, so that Texts has exactly one entry for each string
        // argument; DeliverHeld pairs them by order alone.
        const char *text = arguments[i].Value.Text != nullptr ? arguments[i].Value.Text : "";
        call.Texts.emplace_back(text);
        call.Bytes += call.Texts.back().size();
    }
    // HeldBytes is the sum of Bytes over the queue, counting names and texts but not numbers. Each
    // push and pop must adjust it, or the limit below drifts.
    HeldBytes += call.Bytes;
    Held.push_back(std::move(call));
    int dropped = 0;
    // Drops from the front, so the newest events survive. The last call is kept even if it alone
    // exceeds the byte limit, which also keeps front() from being used on an empty queue.
    while (Held.size() > 1 &&
           (Held.size() > MODEL_HELD_CALLS_MAX || HeldBytes > MODEL_HELD_BYTES_MAX)) {
        HeldBytes -= Held.front().Bytes;
        Held.pop_front();
        dropped = 1;
    }
    if (dropped && HeldDropLogged == 0) {
        HeldDropLogged = 1;
        Frontend_Log(FRONTEND_LOG_WARNING,
                     "The page has not loaded yet: its oldest events are dropped (%d or %d bytes "
                     "kept)",
                     (int)MODEL_HELD_CALLS_MAX, (int)MODEL_HELD_BYTES_MAX);
    }
    return 1;
}

// The queue is emptied into a local one first, so a call queued while these are sent does not
// disturb the loop. The local queue also keeps the texts alive until each call has been made.
void CLauncherModelScriptable::DeliverHeld() {
    std::deque<CHeldPageCall> calls;
    calls.swap(Held);
    HeldBytes = 0;
    // A page refused by its version check, or a program closing, gets none.
    if (IsClosing())
        return;
    for (CHeldPageCall &call : calls) {
        // The stored pointers still refer to the original callers' texts, which may be gone, so
        // each string argument is pointed at its own copy here. This waits until now because
        // moving a string can move its characters. For the types string, int, string, the copies
        // used are 0 and 1.
        size_t next = 0;
        for (ScriptArgument &argument : call.Arguments)
            if (argument.Type == SCRIPT_VALUE_STRING)
                argument.Value.Text = call.Texts[next++].c_str();
        Facade->ExecuteNoResult(call.Name.c_str(), call.Arguments.data(),
                                (int)call.Arguments.size());
    }
}

int CLauncherModelScriptable::ReportPackageStatus(const char *name,
                                                  const PatcherPackageStatus &status) {
    if (Facade == nullptr)
        return 1;
    ScriptArgument arguments[19];
    arguments[0] = Text(name);
    StatusArguments(arguments + 1, status);
    Deliver("__Patcher_reportpackageStatus", arguments, 19);
    return 1;
}

int CLauncherModelScriptable::ReportPackageListStatus(
    const PatcherPackageListStatusRecord &record) {
    if (Facade == nullptr)
        return 1;
    ScriptArgument arguments[21];
    arguments[0] = Text(record.ListName);
    arguments[1] = Text(record.PackageName);
    arguments[2] = Int(record.ListState);
    StatusArguments(arguments + 3, record.Status);
    Deliver("__Patcher_reportpackageListStatus", arguments, 21);
    return 1;
}

// PiecesChecked times PieceLength is an estimate of the bytes checked. With 10000000 bytes in
// pieces of 4194304, two checked pieces leave 1611392, while three would give -2582912 and are
// reported as 0.
int CLauncherModelScriptable::ReportDownloadStatus(const char *name,
                                                   const PatcherDownloadStatus &status) {
    if (Facade == nullptr)
        return 1;
    // In 64 bits, never below 0: the pieces checked may cover more than the files.
    int64_t checkedLeft =
        status.FilesSize - (int64_t)status.PiecesChecked * (int64_t)status.PieceLength;
    if (checkedLeft < 0)
        checkedLeft = 0;
    // The order and the count of 11 are what the page receives. Active goes out as a number here,
    // whereas a package status sends DownloadActive as true or false.
    ScriptArgument arguments[] = {Text(name),
                                  Int(status.State),
                                  Int(status.Active),
                                  Numeric(status.FilesSize),
                                  Numeric(status.BytesLeft),
                                  Double(status.PeakRate),
                                  Double(status.AverageRate),
                                  Double(status.CurrentRate),
                                  Numeric(status.BytesIn),
                                  Numeric(status.BytesOut),
                                  Numeric(checkedLeft)};
    Deliver("__Downloader_reportdownloadStatus", arguments, 11);
    return 1;
}

int CLauncherModelScriptable::SendInteropEvent(const ScriptEvent *event) {
    return Interop != nullptr ? Interop->SendEvent(event) : 0;
}

// Goes through Deliver, so an interop event raised before the page has loaded is held in order
// with the engine's events.
int CLauncherModelScriptable::OnInteropEvent(const char *name, const ScriptArgument *arguments,
                                             int count) {
    Deliver(name, arguments, count);
    return 1;
}
