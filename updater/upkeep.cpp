// The self-updater's update thread: launcher gone, document loaded, files
// expanded, task recorded as PROCESS, launcher started again. A failure never
// records more than was done, and the launcher is started again whenever it has
// exited and its program is still there. Also the command-line parsing.
#include "updater/upkeep.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/mutex.h"
#include "core/oshelper.h"
#include "core/process.h"
#include "core/stopflag.h"
#include "core/thread.h"
#include "core/zyl.h"
#include "net/udt.h"
#include "patcher/deletehelper.h"
#include "patcher/expansionhelper.h"
#include "patcher/packageversion.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/taskstatus.h"
#include "patcher/updaterhold.h"
#include "patcher/updaterjournal.h"
#include "platform/createprocess.h"
#include "platform/installlock.h"
#include "platform/psapi.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

static const char kTag[] = "UpkeepStruct";
static const char kProductName[] = "Vexil Upkeep";
static const char kConfigName[] = "launcher.config.xml";

struct UpkeepStruct {
    const char *Tag;
    EventStruct *Event;   // manual reset; set once by Upkeep_Start, never reset
    EventStruct *Stopped; // manual reset; set with the stop flag, ends the waits
    StopFlag Stop;        // 1 asks the thread to end at its next step
    ThreadStruct *Thread;
    char App[UPKEEP_PATH_SIZE];
    char VersionFile[UPKEEP_PATH_SIZE];
    UpkeepCompleteCallback Complete;
    void *Context;
    std::atomic<int> ErrorReported; // a failure was recorded (by the shared code's errors)
    int Loaded;                     // the document was read (its arguments are known)
    int Armed;                      // the undo journal of the expansion is armed
    int Locked;                     // this run holds the installation's lock
    int LockLooks;                  // looks at a lock held by a launcher or an unnamed holder
    int HasConfig;                  // the launcher's folder held its configuration at LOAD
    std::atomic<int> ReasonSet;     // Reason holds the first failure's text
    char Reason[UPDATERHOLD_REASON_SIZE];
};

// Keeps the first failure's text: the launcher started again after a failure
// tells it to its page.
static void Upkeep_SetReason(UpkeepStruct *upkeep, const char *text) {
    if (upkeep->ReasonSet.exchange(1) == 0)
        Zyl_StrCopy(upkeep->Reason, text, sizeof(upkeep->Reason));
}

// ---------------------------------------------------------------------------
// Log receivers
// ---------------------------------------------------------------------------

int Upkeep_LogInfo(void *context, int level, const char *text) {
    (void)context;
    ZYL_CHECK_PTR(text);
    Alert_Log(level == PATCHER_LOG_INFO ? ALERT_KIND_MESSAGE : ALERT_KIND_NOTICE,
              ALERT_LEVEL_NORMAL, "%s", text);
    return 1;
}

int Upkeep_LogError(void *context, int code, const char *text) {
    ZYL_CHECK_PTR(text);
    Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "%s", text);
    // The thread decides the outcome once its step returns: completing here,
    // while the step still runs, would end the program under it.
    UpkeepStruct *upkeep = static_cast<UpkeepStruct *>(context);
    if (upkeep != nullptr && upkeep->Tag == kTag) {
        Upkeep_SetReason(upkeep, text);
        upkeep->ErrorReported.store(1);
    }
    (void)code;
    return 1;
}

void Upkeep_ExpansionProgress(const char *name, void *context, uint32_t low, uint32_t high) {
    (void)name;
    (void)context;
    (void)low;
    (void)high;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

static PatcherTaskData *Upkeep_TaskData(PackageVersion *version) {
    PatcherTaskStatus *status = nullptr;
    PatcherTaskData *data = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    PatcherTaskStatus_GetData(status, &data);
    return data;
}

// Before the expansion: what an earlier run killed on the way left is undone,
// then the journal that undoes this one is armed. 1 when armed; 0 (logged).
static int Upkeep_ArmJournal(UpkeepStruct *upkeep, PackageVersion *version) {
    char folder[UPDATERJOURNAL_PATH_SIZE];
    if (!UpdaterJournal_Folder(upkeep->VersionFile, folder, sizeof(folder)))
        return 0;
    folder[Zyl_StrLen(folder) - Zyl_StrLen("upkeep_undo")] = 0;
    int undone = 0;
    if (!UpdaterJournal_Recover(folder, &undone) ||
        !UpdaterJournal_Arm(upkeep->VersionFile, Upkeep_TaskData(version))) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to journal the expansion of [%s]",
                  upkeep->VersionFile);
        return 0;
    }
    upkeep->Armed = 1;
    return 1;
}

int Upkeep_PerformExpansion(UpkeepStruct *upkeep, StopFlag *stop, PackageVersion *version) {
    ZYL_CHECK_TAG(upkeep, kTag);
    ZYL_CHECK_PTR(stop);
    ZYL_CHECK_PTR(version);
    if (Upkeep_TaskData(version)->PerformCopy == 0)
        return 1;
    if (!Upkeep_ArmJournal(upkeep, version))
        return 0;
    ExpansionHelperStruct *helper = nullptr;
    ExpansionHelper_Create(&helper, Upkeep_ExpansionProgress, upkeep);
    PatcherTaskStatus *status = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    int64_t first = 0;
    int64_t second = 0;
    int result = ExpansionHelper_Expand(helper, stop, &first, status, &second);
    ExpansionHelper_Destroy(&helper);
    return result;
}

int Upkeep_SaveVersion(PackageVersion *version, const char *path) {
    ZYL_CHECK_PTR(version);
    ZYL_CHECK_PTR(path);
    Upkeep_TaskData(version)->PatcherState = PATCHER_STATE_PROCESS;
    return PackageVersion_Save(version, path);
}

// Whether the launcher's program is there to be started: a regular file we may
// run. Expansion replaces files only by complete ones, so one that is there is
// whole.
static int Upkeep_IsAppIntact(const char *app) {
    struct stat info;
    return stat(app, &info) == 0 && S_ISREG(info.st_mode) && access(app, X_OK) == 0;
}

// As Upkeep_IsAppRunning; *pid is a process found at the last look (0: none),
// looked at alone first, so a long wait reads one process a look, not all.
static int Upkeep_FindApp(const char *app, int *pid) {
    if (*pid > 0 && Psapi_RunsProgram(*pid, app))
        return 1;
    return Psapi_FindByProgram(app, pid);
}

int Upkeep_IsAppRunning(const char *app) {
    ZYL_CHECK_PTR(app);
    int pid = 0;
    return Upkeep_FindApp(app, &pid);
}

// Sleeps UPKEEP_RUNNING_PAUSE ms on the stop event. 0 when the thread was
// stopped meanwhile.
static int Upkeep_Pause(UpkeepStruct *upkeep) {
    int stopped = 0;
    return Event_Wait(upkeep->Stopped, &stopped, UPKEEP_RUNNING_PAUSE, __FILE__, __LINE__) &&
           !stopped && !StopFlag_Test(&upkeep->Stop);
}

// Takes the installation's lock. 1 held; 0 another updater holds it or it
// cannot be taken (logged); -1 a launcher holds it (it is to be waited for,
// *pid its process) or its holder has not named itself yet, for at most
// UPKEEP_LOCK_LOOKS looks in all.
static int Upkeep_TakeLock(UpkeepStruct *upkeep, int *pid) {
    int holder = 0;
    int result = InstallLock_Acquire(upkeep->VersionFile, &holder);
    if (result == INSTALLLOCK_HELD) {
        upkeep->Locked = 1;
        return 1;
    }
    if (result == INSTALLLOCK_BUSY && (holder == 0 || Psapi_RunsProgram(holder, upkeep->App)) &&
        ++upkeep->LockLooks <= UPKEEP_LOCK_LOOKS) {
        *pid = holder;
        return -1;
    }
    if (result == INSTALLLOCK_BUSY) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "installation in use by process %d [%s]",
                  holder, upkeep->VersionFile);
    } else {
        char reason[128];
        Zyl_GetErrorTextFor(errno, reason, sizeof(reason));
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Unable to lock the installation [%s.lock]: %s", upkeep->VersionFile, reason);
    }
    return 0;
}

// Gives the installation's lock back (when the launcher is not started again).
static void Upkeep_ReleaseLock(UpkeepStruct *upkeep) {
    if (upkeep->Locked && InstallLock_Release(upkeep->VersionFile))
        upkeep->Locked = 0;
}

// Starts the launcher again with the installation's lock: it inherits the
// locked descriptor and takes the hold over at its start, so no other start of
// the launcher finds the installation free in between (and runs an older
// program with the release's files). Without a hold to pass on it is started
// as it is. 1 when started (the hold is then the launcher's); 0 when it could
// not be started (logged; the hold stays with this run).
static int Upkeep_LaunchApp(UpkeepStruct *upkeep, const char *arguments) {
    int fd = upkeep->Locked ? InstallLock_Descriptor(upkeep->VersionFile) : -1;
    int started = 0;
    if (fd >= 0) {
        char setting[64];
        Zyl_FormatString(setting, sizeof(setting), "%s=%d", INSTALLLOCK_HANDED_OVER,
                         CREATEPROCESS_HANDED_OVER_FD);
        started = WinProcessHelper_LaunchHandingOver(upkeep->App, arguments, fd, setting);
        if (started && InstallLock_Forget(upkeep->VersionFile))
            upkeep->Locked = 0;
    } else {
        Upkeep_ReleaseLock(upkeep);
        started = WinProcessHelper_LaunchShown(upkeep->App, arguments);
    }
    if (!started)
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to launch [%s %s]", upkeep->App,
                  arguments);
    return started;
}

// CHECKRUNNING: 1 once no process runs the launcher's program and this run
// holds the installation's lock (a launcher started meanwhile is waited for
// too); 0 when the thread was stopped first or another updater holds the
// installation (logged). Looks every UPKEEP_RUNNING_PAUSE ms, sleeping in
// between on the stop event, so a stop ends the wait at once.
static int Upkeep_WaitForApp(UpkeepStruct *upkeep) {
    int announced = 0;
    int pid = 0;
    for (;;) {
        if (!Upkeep_FindApp(upkeep->App, &pid)) {
            int taken = Upkeep_TakeLock(upkeep, &pid);
            if (taken >= 0) {
                if (taken == 1)
                    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                              "UPDATE_STATE_CHECKRUNNING complete");
                return taken;
            }
        }
        if (!announced) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Waiting for [%s] to exit",
                      upkeep->App);
            announced = 1;
        }
        if (!Upkeep_Pause(upkeep))
            return 0;
    }
}

static int Upkeep_ConfigPath(UpkeepStruct *upkeep, char *path, int size);

// LOAD: the document must be whole and hold an update under way, with the
// paths it is applied to, of a type this program can finish. 1 when it does;
// 0 (logged) otherwise.
static int Upkeep_Load(UpkeepStruct *upkeep, PackageVersion *version) {
    if (!PackageVersion_LoadVersion(version, upkeep->VersionFile)) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "Error encountered - PackageVersion_LoadVersion()");
        return 0;
    }
    upkeep->Loaded = 1;
    int32_t inProgress = 0;
    PackageVersion_GetInProgress(version, &inProgress);
    if (!inProgress) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "No update in progress in [%s]",
                  upkeep->VersionFile);
        return 0;
    }
    PatcherTaskData *data = Upkeep_TaskData(version);
    if (data->PackageName[0] == 0 || data->OutputPath[0] == 0 || data->CopyPath[0] == 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Task without package or paths in [%s]",
                  upkeep->VersionFile);
        return 0;
    }
    if (data->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "PACKAGE_TYPE_PROGRESSIVE_VCDIFF not supported in restartable packages");
        return 0;
    }
    char config[UPKEEP_PATH_SIZE + 32];
    struct stat info;
    upkeep->HasConfig =
        Upkeep_ConfigPath(upkeep, config, sizeof(config)) && lstat(config, &info) == 0;
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "UPDATE_STATE_LOAD complete");
    return 1;
}

// The launcher's configuration beside its program. 1, or 0 when it does not fit.
static int Upkeep_ConfigPath(UpkeepStruct *upkeep, char *path, int size) {
    const char *slash = strrchr(upkeep->App, '/');
    int folder = slash != nullptr ? (int)(slash - upkeep->App) + 1 : 0;
    if (folder + Zyl_StrLen(kConfigName) >= size)
        return 0;
    memcpy(path, upkeep->App, (size_t)folder);
    path[folder] = 0;
    return Zyl_StrAppend(path, kConfigName, size);
}

// Runs the launcher's program in its check mode once: 1 the configuration
// loads; 0 the check ran to its end and said it does not (*said its status);
// -1 the check did not run to its end (*said -1, *signalNumber the signal that
// ended it, 0 when it could not be started or waited for); -2 the thread was
// stopped meanwhile (the check is left to end alone).
static int Upkeep_RunCheck(UpkeepStruct *upkeep, int *said, int *signalNumber) {
    *said = -1;
    *signalNumber = 0;
    char check[] = "--check-config";
    char *argv[] = {upkeep->App, check, nullptr};
    int pid = -1;
    int error = CreateProcess_Spawn(argv, nullptr, 1, &pid);
    if (error != 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "posix_spawn() [%s] failed: %s",
                  upkeep->App, strerror(error));
        return -1;
    }
    for (;;) {
        int ended = CreateProcess_WaitSignal(pid, UPKEEP_RUNNING_PAUSE, said, signalNumber);
        if (ended < 0) {
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "waitpid() [%d] failed: %s", pid,
                      strerror(errno));
            CreateProcess_Abandon(pid);
            return -1;
        }
        if (ended == 1)
            break;
        if (StopFlag_Test(&upkeep->Stop)) {
            CreateProcess_Abandon(pid);
            return -2;
        }
    }
    if (*signalNumber != 0)
        return -1;
    return *said == 0 ? 1 : 0;
}

// Fails the release with text as its reason (logged).
static int Upkeep_RefuseRelease(UpkeepStruct *upkeep, const char *text) {
    Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "%s", text);
    Upkeep_SetReason(upkeep, text);
    return 0;
}

// Before the release is recorded: a launcher that reads a configuration must
// load the one the release leaves, with its own loader (the program just
// expanded, run in its check mode), and the release's deletions, which the
// launcher started again carries out, must leave it there, or the launcher
// could never start again. A check that did not run to its end says nothing of
// the configuration: it is run again, UPKEEP_CHECK_TRIES times at most. 1 when
// it loads or the launcher reads none; 0 (logged, the reason kept) otherwise.
static int Upkeep_CheckConfig(UpkeepStruct *upkeep, PackageVersion *version) {
    if (!upkeep->HasConfig)
        return 1;
    char text[UPDATERHOLD_REASON_SIZE];
    char config[UPKEEP_PATH_SIZE + 32];
    PatcherTaskStatus *status = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    int removes = 0;
    if (Upkeep_TaskData(version)->ProcessDeleteManifest == 1 &&
        Upkeep_ConfigPath(upkeep, config, sizeof(config)) &&
        (!DeleteHelper_ManifestRemoves(status, config, &removes) || removes)) {
        if (removes)
            Zyl_FormatString(text, sizeof(text),
                             "the release deletes the launcher's configuration (%s): its "
                             "remove.manifest names [%s]",
                             kConfigName, config);
        else
            Zyl_FormatString(text, sizeof(text),
                             "the release's remove.manifest cannot be read: it might delete the "
                             "launcher's configuration (%s) [%s]",
                             kConfigName, config);
        return Upkeep_RefuseRelease(upkeep, text);
    }
    if (!upkeep->Armed)
        return 1; // no file of the folder was changed
    int said = -1;
    int signalNumber = 0;
    for (int tries = 1;; tries++) {
        int result = Upkeep_RunCheck(upkeep, &said, &signalNumber);
        if (result == 1)
            return 1;
        if (result == 0) {
            Zyl_FormatString(text, sizeof(text),
                             "the release's configuration (%s) does not load: [%s --check-config] "
                             "ended with %d",
                             kConfigName, upkeep->App, said);
            return Upkeep_RefuseRelease(upkeep, text);
        }
        if (result == -2)
            return 0;
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "[%s --check-config] did not run to its end (signal %d), try %d of %d",
                  upkeep->App, signalNumber, tries, (int)UPKEEP_CHECK_TRIES);
        if (tries == UPKEEP_CHECK_TRIES)
            break;
        if (!Upkeep_Pause(upkeep))
            return 0;
    }
    // A program that never finishes its check would be handed straight back to
    // us by the launcher started again, and again: held, with what happened.
    Zyl_FormatString(text, sizeof(text),
                     "the check of the release's configuration (%s) never ran to its end: [%s "
                     "--check-config] did not finish in %d tries (the last ended by signal %d)",
                     kConfigName, upkeep->App, (int)UPKEEP_CHECK_TRIES, signalNumber);
    return Upkeep_RefuseRelease(upkeep, text);
}

// One step of the state machine. Returns the next state, 0 for success (after
// RESTART) or -1 for failure.
static int Upkeep_Step(UpkeepStruct *upkeep, int state, PackageVersion *version) {
    switch (state) {
    case UPDATE_STATE_CHECKRUNNING:
        return Upkeep_WaitForApp(upkeep) ? UPDATE_STATE_LOAD : -1;
    case UPDATE_STATE_LOAD:
        return Upkeep_Load(upkeep, version) ? UPDATE_STATE_EXPANSION : -1;
    case UPDATE_STATE_EXPANSION:
        // An error reported along the way fails the step even when the helper
        // went on, so the document never claims a partly applied update.
        if (!Upkeep_PerformExpansion(upkeep, &upkeep->Stop, version) ||
            upkeep->ErrorReported.load() || !Upkeep_CheckConfig(upkeep, version)) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                      "Error encountered - Upkeep_PerformExpansion()");
            return -1;
        }
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "UPDATE_STATE_EXPANSION complete");
        return UPDATE_STATE_SAVE;
    case UPDATE_STATE_SAVE:
        if (!Upkeep_SaveVersion(version, upkeep->VersionFile)) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                      "Error encountered - Upkeep_SaveVersion()");
            return -1;
        }
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "UPDATE_STATE_SAVE complete");
        // Recorded as applied: the journal is of no more use (a start finding it
        // reads the document and removes it).
        if (upkeep->Armed && UpdaterJournal_Disarm(upkeep->VersionFile))
            upkeep->Armed = 0;
        return UPDATE_STATE_RESTART;
    case UPDATE_STATE_RESTART: {
        const char *arguments = Upkeep_TaskData(version)->RestartCommandLine;
        if (!Upkeep_LaunchApp(upkeep, arguments))
            return -1;
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "UPDATE_STATE_RESTART complete");
        return 0;
    }
    default:
        ZYL_FATAL("Upkeep_Step() unknown state %d\n", state);
        return -1;
    }
}

// After a failure past CHECKRUNNING: the launcher has exited, so it is started
// again (with the stored arguments when the document was read) as long as its
// program is there; the files are each old or new and the document tells it
// where the update stands.
static void Upkeep_RestartAfterFailure(UpkeepStruct *upkeep, PackageVersion *version, int state) {
    // Not while the launcher may still run, not when the owner stopped the
    // update, and not again after the restart itself failed.
    if (StopFlag_Test(&upkeep->Stop) || state <= UPDATE_STATE_CHECKRUNNING ||
        state == UPDATE_STATE_RESTART)
        return;
    if (!Upkeep_IsAppIntact(upkeep->App)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to restart [%s] - not a program",
                  upkeep->App);
        return;
    }
    const char *arguments = upkeep->Loaded ? Upkeep_TaskData(version)->RestartCommandLine : "";
    if (Upkeep_LaunchApp(upkeep, arguments))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Restarted [%s %s] after a failed update",
                  upkeep->App, arguments);
}

// The first failure's text, or the state the update failed in when none was
// kept, into reason (UPDATERHOLD_REASON_SIZE bytes).
static void Upkeep_FailureReason(UpkeepStruct *upkeep, int state, char *reason) {
    if (upkeep->ReasonSet.load())
        Zyl_StrCopy(reason, upkeep->Reason, UPDATERHOLD_REASON_SIZE);
    else
        Zyl_FormatString(reason, UPDATERHOLD_REASON_SIZE, "the self-updater failed in state %d",
                         state);
}

// After a failure past CHECKRUNNING (not a stop): the release is recorded as
// failed beside its document, with its reason, so the launcher started again
// holds its restart for a while instead of handing the same release straight
// back to us, and its later starts can say why.
static void Upkeep_RecordFailure(UpkeepStruct *upkeep, PackageVersion *version, int state) {
    if (StopFlag_Test(&upkeep->Stop) || state <= UPDATE_STATE_CHECKRUNNING)
        return;
    int32_t target = -1;
    int32_t stamp = 0;
    if (upkeep->Loaded) {
        target = Upkeep_TaskData(version)->TargetVersion;
        stamp = Upkeep_TaskData(version)->DeployStamp;
    }
    char reason[UPDATERHOLD_REASON_SIZE];
    Upkeep_FailureReason(upkeep, state, reason);
    if (UpdaterHold_Record(upkeep->VersionFile, target, stamp, (int64_t)time(nullptr), reason))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Recorded the failed update of [%s] to version %d", upkeep->VersionFile, target);
}

// The failure recorded goes to the launcher started again in its environment
// too, with its reason: it holds the release even when the record could not be
// written, and tells the page why.
static void Upkeep_HandOverHold(UpkeepStruct *upkeep, int state) {
    char reason[UPDATERHOLD_REASON_SIZE];
    Upkeep_FailureReason(upkeep, state, reason);
    UpdaterHold_Export(upkeep->VersionFile, reason);
}

// After a failure before the release was recorded as applied: the files the
// expansion changed are put back, what was downloaded for the release is
// discarded and the document no longer holds the task, so the launcher starts
// again as the release before and a later attempt fetches the release anew.
static void Upkeep_Discard(UpkeepStruct *upkeep, PackageVersion *version, int state) {
    if (upkeep->Armed) {
        if (!UpdaterJournal_Undo(upkeep->VersionFile))
            return; // the journal stays: the next start undoes it
        upkeep->Armed = 0;
    }
    // A document refused at LOAD is left as it was; after RESTART the release is
    // applied and recorded.
    if (!upkeep->Loaded || state < UPDATE_STATE_EXPANSION || state >= UPDATE_STATE_RESTART)
        return;
    PatcherTaskData *data = Upkeep_TaskData(version);
    if (data->DestructiveUpdate == 0 && !Zyl_StrEqual(data->OutputPath, data->CopyPath) &&
        DeleteHelper_DeleteDirectory(data->CopyPath, data->OutputPath))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Discarded the download [%s]",
                  data->OutputPath);
    PatcherTaskStatus *status = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    PackageVersion *abandoned = nullptr;
    PackageVersion_Create(&abandoned);
    if (!PackageVersion_SetFromTask(status, abandoned, 0) ||
        !PackageVersion_Save(abandoned, upkeep->VersionFile))
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to abandon the task in [%s]",
                  upkeep->VersionFile);
    PackageVersion_Destroy(&abandoned);
}

static uint32_t Upkeep_Thread(void *argument) {
    UpkeepStruct *upkeep = static_cast<UpkeepStruct *>(argument);
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    int state = UPDATE_STATE_CHECKRUNNING;
    int code = 1;
    while (!StopFlag_Test(&upkeep->Stop)) {
        int signalled = 0;
        if (!Event_Wait(upkeep->Event, &signalled, -1, __FILE__, __LINE__))
            break;
        if (!signalled || StopFlag_Test(&upkeep->Stop))
            continue;
        int next = Upkeep_Step(upkeep, state, version);
        if (next > 0 && upkeep->ErrorReported.load()) {
            // Every error the shared code reports ends the update, at the end of
            // the step that reported it.
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Error encountered - state %d",
                      state);
            next = -1;
        }
        if (next <= 0) {
            // One completion, at the end: 1 when any failure was recorded.
            code = next == 0 && !upkeep->ErrorReported.load() ? 0 : 1;
            break;
        }
        state = next;
    }
    if (code != 0) {
        Upkeep_Discard(upkeep, version, state);
        Upkeep_RecordFailure(upkeep, version, state);
        Upkeep_HandOverHold(upkeep, state);
        Upkeep_RestartAfterFailure(upkeep, version, state);
    } else {
        UpdaterHold_Clear(upkeep->VersionFile);
    }
    Upkeep_ReleaseLock(upkeep);
    PackageVersion_Destroy(&version);
    upkeep->Complete(code, upkeep->Context);
    return (uint32_t)code;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int Upkeep_Create(UpkeepStruct **upkeep, UpkeepCompleteCallback complete, void *context) {
    ZYL_CHECK_PTR(upkeep);
    ZYL_CHECK_PTR(complete);
    *upkeep = nullptr;
    UpkeepStruct *object = ZYL_NEW(UpkeepStruct);
    object->Tag = kTag;
    object->Complete = complete;
    object->Context = context;
    Patcher_SetLogCallbacks(object, Upkeep_LogInfo, Upkeep_LogError);
    Patcher_Log(PATCHER_LOG_INFO, "%s Version %s", kProductName, PACKAGEVERSION_PATCHER_VERSION);
    Event_Create(&object->Event);
    Event_Create(&object->Stopped);
    if (!Thread_Create(&object->Thread, object, Upkeep_Thread)) {
        Zyl_Print("Unable to create Upkeep thread\n");
        Patcher_SetLogCallbacks(nullptr, nullptr, nullptr);
        Event_Close(&object->Event);
        Event_Close(&object->Stopped);
        object->Tag = Zyl_DeadTag;
        ZYL_FREE(object, sizeof(UpkeepStruct));
        return 0;
    }
    *upkeep = object;
    return 1;
}

int Upkeep_Destroy(UpkeepStruct **upkeep) {
    ZYL_CHECK_PTR(upkeep);
    UpkeepStruct *object = *upkeep;
    if (object == nullptr)
        return 1;
    ZYL_CHECK_TAG(object, kTag);
    *upkeep = nullptr;
    if (object->Event != nullptr) {
        Zyl_Print("Exit signalled\n");
        StopFlag_Set(&object->Stop, 1);
        Event_Set(object->Stopped, 1);
        Event_Set(object->Event, 1);
        if (!Thread_Wait(object->Thread, UPKEEP_SHUTDOWN_WAIT)) {
            Zyl_Print("Timeout waiting on Upkeep thread shutdown\n");
            return 0;
        }
        Zyl_Print("Upkeep thread shut down successful\n");
        Event_Close(&object->Event);
        Event_Close(&object->Stopped);
    }
    Thread_Close(&object->Thread);
    Patcher_SetLogCallbacks(nullptr, nullptr, nullptr);
    object->Tag = Zyl_DeadTag;
    ZYL_FREE(object, sizeof(UpkeepStruct));
    return 1;
}

static int Upkeep_SetPath(char *to, const char *path, const char *what) {
    if (!Zyl_StrCopy(to, path, UPKEEP_PATH_SIZE)) {
        Zyl_Print("Upkeep_SetPath() %s path too long [%s]\n", what, path);
        to[0] = 0;
        return 0;
    }
    return 1;
}

int Upkeep_SetApp(UpkeepStruct *upkeep, const char *path) {
    ZYL_CHECK_TAG(upkeep, kTag);
    ZYL_CHECK_PTR(path);
    return Upkeep_SetPath(upkeep->App, path, "App");
}

int Upkeep_SetVersionFile(UpkeepStruct *upkeep, const char *path) {
    ZYL_CHECK_TAG(upkeep, kTag);
    ZYL_CHECK_PTR(path);
    return Upkeep_SetPath(upkeep->VersionFile, path, "VersionFile");
}

int Upkeep_Start(UpkeepStruct *upkeep) {
    ZYL_CHECK_TAG(upkeep, kTag);
    if (upkeep->App[0] == 0 || upkeep->VersionFile[0] == 0) {
        Zyl_Print("Upkeep_Start() App [%s] and VersionFile [%s] are both required\n", upkeep->App,
                  upkeep->VersionFile);
        return 0;
    }
    return Event_Set(upkeep->Event, 1);
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

int Upkeep_ParseCommandLine(char *app, const char *commandLine, int count, char *versionFile) {
    ZYL_CHECK_PTR(app);
    ZYL_CHECK_PTR(commandLine);
    ZYL_CHECK_PTR(versionFile);
    app[0] = 0;
    versionFile[0] = 0;
    char word[UPKEEP_COMMAND_LINE_SIZE];
    for (int index = 1; index < count; index++) {
        Zyl_ArgGet(commandLine, index, word, sizeof(word));
        if (Zyl_StrLen(word) > UPKEEP_WORD_SIZE || word[0] == 0)
            continue;
        char *target = Zyl_StrEqualNoCase(word + 1, "App")           ? app
                       : Zyl_StrEqualNoCase(word + 1, "VersionFile") ? versionFile
                                                                     : nullptr;
        if (target == nullptr || index + 1 >= count)
            continue;
        index++;
        if (!Zyl_ArgGet(commandLine, index, target, UPKEEP_PATH_SIZE)) {
            Zyl_Print("Upkeep_ParseCommandLine() value of [%s] longer than %d characters\n", word,
                      UPKEEP_PATH_SIZE - 1);
            target[0] = 0;
        }
    }
    return app[0] != 0 && versionFile[0] != 0;
}

// Whether the core's splitter needs the word in quotes to give it back whole.
static int Upkeep_NeedsQuotes(const char *word) {
    if (word[0] == 0)
        return 1;
    for (const char *c = word; *c; c++)
        if (*c == ' ' || *c == '\t' || *c == '"')
            return 1;
    return 0;
}

int Upkeep_JoinArguments(char *commandLine, int size, int argc, const char *const *argv) {
    ZYL_CHECK_PTR(commandLine);
    ZYL_CHECK_PTR(argv);
    if (size < 1) {
        ZYL_FATAL("Upkeep_JoinArguments() size %d\n", size);
    }
    int n = 0;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i] ? argv[i] : "";
        int quoted = Upkeep_NeedsQuotes(arg);
        // A blank, the quotes when needed, the text with '"' doubled.
        int need = (i > 0 ? 1 : 0) + (quoted ? 2 : 0);
        for (const char *c = arg; *c; c++)
            need += *c == '"' ? 2 : 1;
        if (n + need >= size) {
            Zyl_Print("Upkeep_JoinArguments() command line longer than %d characters\n", size - 1);
            commandLine[0] = 0;
            return 0;
        }
        if (i > 0)
            commandLine[n++] = ' ';
        if (quoted)
            commandLine[n++] = '"';
        for (const char *c = arg; *c; c++) {
            commandLine[n++] = *c;
            if (*c == '"')
                commandLine[n++] = '"';
        }
        if (quoted)
            commandLine[n++] = '"';
    }
    commandLine[n] = 0;
    return 1;
}

int Upkeep_StartTransports(void) {
    return UDTSocket_StartupStack();
}

int Upkeep_StopTransports(void) {
    return UDTSocket_ShutdownStack();
}
