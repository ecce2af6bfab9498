// The update task: a record with its thread, which makes one step of the
// task's state every 50 ms while the task is active. The download client's
// thread writes the download status under the task's mutex; the front end's
// answers are read through the Patcher under its API mutex; every countdown is
// measured from the previous step, so timed work runs once a second. A new
// state, or a new download state, is stepped at once rather than after the
// pass's pause; what a countdown waits for nudges the task when it happens (the
// go-live flag, the front end's answer, a state whose work is due at once), and
// the countdown's work is then due without waiting for the rest of the second,
// which stays the longest wait.
#include "patcher/patchertask.h"

#include "core/alert.h"
#include "core/mutex.h"
#include "core/oshelper.h"
#include "core/stopflag.h"
#include "core/thread.h"
#include "core/zyl.h"
#include "patcher/deletehelper.h"
#include "patcher/expansionhelper.h"
#include "patcher/installer/installer.h"
#include "patcher/package.h"
#include "patcher/packagecontroller.h"
#include "patcher/packageversion.h"
#include "patcher/patcher.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherclient.h"
#include "patcher/patcherlog.h"
#include "patcher/pathsafety.h"
#include "patcher/taskstatus.h"
#include "platform/installlock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

static const char kTag[] = "..\\..\\shared\\patchertask.c";
// The error code of an installation another updater holds: one the launcher
// stays open for, the task being tried again at the package's next check.
enum { PATCHER_TASK_ERROR_LOCKED = 1 };

static std::atomic<PatcherTaskClock> gClock{nullptr};

struct PatcherTask {
    const char *Tag;
    Patcher *Owner;
    PackageControllerStruct *Controller;
    PatcherTaskStatus *Status;
    PatcherTaskData *Data;          // the status's record; written by the thread once started
    PackageOptions Options;         // under Mutex
    PatcherDownloadStatus Download; // under Mutex
    ExpansionHelperStruct *Helper;
    int64_t FirstCounter; // expansion counters (the thread's own)
    int64_t SecondCounter;
    // The expansion's furthest point, as reported: the least left seen for its
    // total, so a pass that starts again from the first file counts no progress.
    int64_t ShownTotal;
    int64_t ShownLeft;
    int64_t LastBytesLeft;
    double Stall; // seconds without a change of the bytes left
    int32_t Warned;
    std::atomic<int32_t> Live;
    int32_t Active; // under Mutex
    std::atomic<int32_t> DownloadAdded;
    double Countdown;                   // seconds
    std::atomic<int32_t> Nudged;        // what a countdown waits for may have happened
    int32_t DownloadAsked;              // the download was handed out in this PREPARE
    int32_t WaitSaved;                  // WAITFORLIVE saved its entry
    int32_t DownloadRemoved;            // SAVE removed the release's download
    double Previous;                    // clock of the previous step, < 0 before the first
    char LockedPath[PATCHER_PATH_SIZE]; // version document whose installation lock the thread holds
    EventStruct *Event;                 // set once by Start: the thread runs from then on
    EventStruct *Wake;                  // set by a nudge, cleared by the thread before each step
    MutexStruct *Mutex;
    StopFlag Stop;
    ThreadStruct *Thread;
    // The installed release a new task lays anew from the first release; -1
    // when it does not. Until the download is complete the installed files
    // are that release's, and the version document keeps naming it.
    int32_t AnewFrom;
    // The task was resumed in PROCESS: a run before may have put files of
    // the release in place.
    int32_t ResumedInProcess;
};

int PatcherTask_SetClock(PatcherTaskClock clock) {
    gClock.store(clock);
    return 1;
}

static double PatcherTask_InternalNow() {
    PatcherTaskClock clock = gClock.load();
    return clock != nullptr ? clock() : Zyl_GetTickSeconds();
}

// ---------------------------------------------------------------------------
// Status and state
// ---------------------------------------------------------------------------

int PatcherTask_GetStatus(PatcherPackageStatus *status, PatcherTask *task) {
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_TAG(task, kTag);
    PatcherPackageStatus_Init(status);
    const PatcherTaskData *data = task->Data;
    status->State = data->PatcherState;
    Zyl_StrCopy(status->CurrentName, data->CurrentName, sizeof(status->CurrentName));
    status->CurrentVersion = data->CurrentVersion;
    Zyl_StrCopy(status->TargetName, data->TargetName, sizeof(status->TargetName));
    status->TargetVersion = data->TargetVersion;
    status->PackageDescriptorType = data->PackageDescriptorType;
    status->PackageType = data->PackageType;
    MUTEX_LOCK(task->Mutex);
    PatcherDownloadStatus download = task->Download;
    MUTEX_UNLOCK(task->Mutex);
    status->DownloadActive = download.Active;
    status->DownloadFilesSize = download.FilesSize;
    status->DownloadBytesLeft = download.BytesLeft;
    int64_t checked = download.FilesSize - (int64_t)download.PiecesChecked * download.PieceLength;
    status->CheckedBytesLeft = checked < 0 ? 0 : checked;
    status->ExpansionTotal = task->ShownTotal;
    status->ExpansionLeft = task->ShownLeft;
    status->PeakRate = download.PeakRate;
    status->AverageRate = download.AverageRate;
    status->CurrentRate = download.CurrentRate;
    status->BytesIn = download.BytesIn;
    status->BytesOut = download.BytesOut;
    return 1;
}

// The states whose first work is due as soon as they are reached: what they
// wait for (the front end's answer, the previous state's save) signals itself.
static int PatcherTask_InternalDueAtOnce(int state) {
    return state == PATCHER_STATE_PREPROCESS || state == PATCHER_STATE_PROCESS ||
           state == PATCHER_STATE_POSTPROCESS;
}

int PatcherTask_Nudge(PatcherTask *task) {
    ZYL_CHECK_TAG(task, kTag);
    task->Nudged.store(1);
    Event_Set(task->Wake, 1);
    return 1;
}

int PatcherTask_SetState(PatcherTask *task, int state) {
    ZYL_CHECK_TAG(task, kTag);
    int old = task->Data->PatcherState;
    task->Data->PatcherState = state;
    if (old == state)
        return 1;
    // The new state's first step follows at once, not after the pass's pause.
    if (PatcherTask_InternalDueAtOnce(state))
        PatcherTask_Nudge(task);
    else
        Event_Set(task->Wake, 1);
    PatcherPackageStatus status;
    PatcherTask_GetStatus(&status, task);
    if (Patcher_Lock(task->Owner)) {
        PackageController_OnTaskState(&status, task->Controller, task->Data->PackageType, state,
                                      old);
        Patcher_Unlock(task->Owner);
    }
    // The states a page shows that no progress report carries: waiting for the
    // release to go live or for a restart, restarting, complete.
    if (state == PATCHER_STATE_WAITFORLIVE || state == PATCHER_STATE_ALLOWRESTART ||
        state == PATCHER_STATE_PERFORMRESTART || state == PATCHER_STATE_TASKCOMPLETE)
        Patcher_QueueStatus(task->Owner, task->Data->PackageName, &status);
    return 1;
}

int PatcherTask_SetActive(PatcherTask *task, int flag) {
    ZYL_CHECK_TAG(task, kTag);
    MUTEX_LOCK(task->Mutex);
    task->Active = flag;
    MUTEX_UNLOCK(task->Mutex);
    // The client calls the task back with its download's lock held: never hold
    // the task's mutex while calling it.
    PatcherClient *client = nullptr;
    Patcher_GetClient(task->Owner, &client);
    if (task->DownloadAdded.load() == 1)
        PatcherClient_SetDownloadActive(client, task->Data->PackageName, flag);
    return 1;
}

int PatcherTask_SetLive(PatcherTask *task) {
    ZYL_CHECK_TAG(task, kTag);
    task->Live.store(1);
    PatcherTask_Nudge(task);
    return 1;
}

int PatcherTask_SetOptions(PatcherTask *task, const PackageOptions *options) {
    ZYL_CHECK_TAG(task, kTag);
    ZYL_CHECK_PTR(options);
    MUTEX_LOCK(task->Mutex);
    task->Options = *options;
    MUTEX_UNLOCK(task->Mutex);
    int32_t switches[PATCHER_SWITCH_COUNT] = {options->PeerToPeer, options->Web};
    PatcherClient *client = nullptr;
    Patcher_GetClient(task->Owner, &client);
    if (task->DownloadAdded.load() == 1)
        PatcherClient_SetDownloadSwitches(client, task->Data->PackageName, switches);
    return 1;
}

int PatcherTask_GetOutputPath(PatcherTask *task, char *path) {
    ZYL_CHECK_TAG(task, kTag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(path, task->Data->OutputPath, PATCHER_PATH_SIZE);
    return 1;
}

int PatcherTask_GetCopyPath(PatcherTask *task, char *path) {
    ZYL_CHECK_TAG(task, kTag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(path, task->Data->CopyPath, PATCHER_PATH_SIZE);
    return 1;
}

int PatcherTask_OnDownloadStatus(PatcherClient *, void *task, const char *, const char *,
                                 const char *, const PatcherDownloadStatus *status,
                                 const ServerOptions *) {
    PatcherTask *self = static_cast<PatcherTask *>(task);
    ZYL_CHECK_TAG(self, kTag);
    ZYL_CHECK_PTR(status);
    MUTEX_LOCK(self->Mutex);
    int changed = self->Download.State != status->State;
    self->Download = *status;
    MUTEX_UNLOCK(self->Mutex);
    // A new download state (COMPLETE above all) is acted on at the next step:
    // wake the thread for it rather than let it finish its pause.
    if (changed)
        Event_Set(self->Wake, 1);
    return 1;
}

// Fetches the download's status from the client into the task. Returns 1.
static int PatcherTask_InternalFetchDownload(PatcherTask *task) {
    PatcherClient *client = nullptr;
    Patcher_GetClient(task->Owner, &client);
    PatcherDownloadStatus status;
    if (!PatcherClient_GetDownloadStatus(task->Data->PackageName, client, &status))
        return 0;
    MUTEX_LOCK(task->Mutex);
    task->Download = status;
    MUTEX_UNLOCK(task->Mutex);
    return 1;
}

static void PatcherTask_InternalQueueStatus(PatcherTask *task) {
    PatcherPackageStatus status;
    PatcherTask_GetStatus(&status, task);
    Patcher_QueueStatus(task->Owner, task->Data->PackageName, &status);
}

void PatcherTask_ExpansionProgress(const char *, void *task, uint32_t low, uint32_t high) {
    PatcherTask *self = static_cast<PatcherTask *>(task);
    ZYL_CHECK_TAG(self, kTag);
    int64_t amount = (int64_t)(((uint64_t)high << 32) | low);
    self->SecondCounter -= amount;
    if (self->SecondCounter < 0)
        self->SecondCounter = 0;
    if (self->FirstCounter != self->ShownTotal || self->SecondCounter < self->ShownLeft) {
        self->ShownTotal = self->FirstCounter;
        self->ShownLeft = self->SecondCounter;
    }
    PatcherTask_InternalFetchDownload(self);
    PatcherTask_InternalQueueStatus(self);
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

static uint32_t PatcherTask_ThreadProc(void *argument);

int PatcherTask_StartThread(PatcherTask **task, Patcher *patcher,
                            PackageControllerStruct *controller) {
    ZYL_CHECK_PTR(task);
    ZYL_CHECK_PTR(patcher);
    ZYL_CHECK_PTR(controller);
    *task = nullptr;
    PatcherTask *created = ZYL_NEW(PatcherTask);
    created->Tag = kTag;
    created->Owner = patcher;
    created->Controller = controller;
    PatcherDownloadStatus_Init(&created->Download);
    Event_Create(&created->Event);
    Event_Create(&created->Wake);
    Mutex_Create(&created->Mutex);
    ExpansionHelper_Create(&created->Helper, PatcherTask_ExpansionProgress, created);
    PatcherTaskStatus_Create(&created->Status);
    PatcherTaskStatus_GetData(created->Status, &created->Data);
    Patcher_InitPackageOptions(&created->Options);
    created->Active = 1;
    created->Countdown = 1.0;
    created->Previous = -1;
    created->AnewFrom = -1;
    if (Thread_Create(&created->Thread, created, PatcherTask_ThreadProc) != 1) {
        Zyl_Print("Unable to create PatcherTask thread (%d)\n", errno);
        PatcherTaskStatus_Destroy(&created->Status);
        ExpansionHelper_Destroy(&created->Helper);
        Mutex_Close(&created->Mutex);
        Event_Close(&created->Wake);
        Event_Close(&created->Event);
        created->Tag = Zyl_DeadTag;
        ZYL_FREE(created, sizeof(PatcherTask));
        return 0;
    }
    *task = created;
    return 1;
}

int PatcherTask_StopThread(PatcherTask **task) {
    ZYL_CHECK_PTR(task);
    PatcherTask *doomed = *task;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    StopFlag_Set(&doomed->Stop, 1);
    Event_Set(doomed->Event, 1);
    Event_Set(doomed->Wake, 1);
    if (doomed->DownloadAdded.load() == 1) {
        PatcherClient *client = nullptr;
        Patcher_GetClient(doomed->Owner, &client);
        PatcherClient_RemoveDownload(client, doomed->Data->PackageName);
    }
    if (Thread_Wait(doomed->Thread, PATCHER_TASK_JOIN_MILLISECONDS) == 1) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "PatcherTask thread shut down successful");
    } else {
        // The thread may still reach the task: leave it allocated.
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Timeout waiting on PatcherTask thread shutdown");
        *task = nullptr;
        return 0;
    }
    Thread_Close(&doomed->Thread);
    PatcherTaskStatus_Destroy(&doomed->Status);
    ExpansionHelper_Destroy(&doomed->Helper);
    Mutex_Close(&doomed->Mutex);
    Event_Close(&doomed->Wake);
    Event_Close(&doomed->Event);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(PatcherTask));
    *task = nullptr;
    return 1;
}

int PatcherTask_Start(PatcherTask *task, const PackageOptions *options) {
    ZYL_CHECK_TAG(task, kTag);
    ZYL_CHECK_PTR(options);
    PatcherTaskData *data = task->Data;
    Patcher_Log(PATCHER_LOG_INFO, "Start task [%s] [%s] [%s] [%s] [%.2f/%.2f]", data->SkinSource,
                data->MetaFile, data->OutputPath, data->CopyPath, (double)data->CurrentVersion,
                (double)data->TargetVersion);
    MUTEX_LOCK(task->Mutex);
    task->Options = *options;
    MUTEX_UNLOCK(task->Mutex);
    Zyl_StrCopy(data->RestartCommandLine, options->RestartCommand,
                sizeof(data->RestartCommandLine));
    int signalled = 0;
    Event_Poll(task->Event, &signalled);
    if (signalled)
        return 0;
    if (PatcherTask_InternalDueAtOnce(data->PatcherState))
        PatcherTask_Nudge(task); // resumed where the work is due at once
    Event_Set(task->Event, 1);
    return 1;
}

static int PatcherTask_InternalRemoveDownload(const PatcherTaskData *data, int vcdiff, int moved);
static int PatcherTask_InternalOwnOutput(const PatcherTaskData *data);

// Removes the previous version's mark (checked to be its very text) from
// folder: the record says now that the folder is the engine's.
static void PatcherTask_InternalDropOldMark(const char *folder) {
    char mark[PATCHER_PATH_SIZE];
    if (PathSafety_Join(mark, folder, EXPANSION_DOWNLOAD_MARK) && unlink(mark) != 0 &&
        errno != ENOENT)
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete file [%s] (%d)", mark, errno);
}

// Removes the download the stored task left in its own folder: the whole
// folder before the copy used it, else what the copy left (the manifest and
// the emptied folders; a file that is none of the download's keeps the folder).
// A task recorded at PROCESS but no longer in progress gave itself up before
// its copy moved anything (PatcherTask_InternalDiscard): its folder is still
// the whole download, kept only for a next try of the same release.
static void PatcherTask_InternalClearOwn(const PatcherTaskData *data, int inProgress) {
    if (!PathSafety_Exists(data->OutputPath))
        return;
    Patcher_Log(PATCHER_LOG_INFO, "Removing the download in [%s]: no task takes it up",
                data->OutputPath);
    if (PatcherTask_OldMark(data->OutputPath, data->PackageName, data->TargetVersion) == 2)
        PatcherTask_InternalDropOldMark(data->OutputPath);
    int unused = data->PatcherState < PATCHER_STATE_PROCESS ||
                 (!inProgress && data->PatcherState == PATCHER_STATE_PROCESS);
    if (unused)
        DeleteHelper_DeleteDirectory(data->BasePath, data->OutputPath);
    else
        DeleteHelper_RemoveDownload(data->BasePath, data->OutputPath, "", 0, 0);
}

// The release number at the start of rest, "_<N>" (a download folder's name
// after its package's), with *end after its digits; -1 when there is none.
static int PatcherTask_InternalReleaseIn(const char *rest, const char **end) {
    *end = rest;
    if (rest[0] != '_' || rest[1] < '0' || rest[1] > '9')
        return -1;
    char *after = nullptr;
    long value = strtol(rest + 1, &after, 10);
    if (value > INT32_MAX)
        return -1;
    *end = after;
    return (int)value;
}

// Removes the patch store a stored task of a patch store package downloaded
// and never used: one not in progress is a first release's, laid anew (its
// record names the installed release; the release is in the folder's name).
static void PatcherTask_InternalClearStore(const PatcherTaskData *data, int inProgress) {
    if (data->PackageType != PACKAGE_TYPE_INCREMENTAL_VCDIFF || data->DestructiveUpdate == 1 ||
        data->OutputPath[0] == 0 || Zyl_StrEqual(data->OutputPath, data->CopyPath) ||
        data->PatcherState < PATCHER_STATE_IDLE || data->PatcherState >= PATCHER_STATE_PROCESS ||
        !PathSafety_Exists(data->OutputPath))
        return;
    PatcherTaskData store = *data;
    if (!inProgress) {
        int length = Zyl_StrLen(data->BasePath) + Zyl_StrLen(data->PackageName);
        const char *end = nullptr;
        int target = Zyl_StrLen(data->OutputPath) <= length
                         ? -1
                         : PatcherTask_InternalReleaseIn(data->OutputPath + length, &end);
        if (target < 0 || !Zyl_StrEqual(end, "/"))
            return;
        store.TargetVersion = target;
        store.CurrentVersion = -1;
    }
    Patcher_Log(PATCHER_LOG_INFO, "Removing the download in [%s]: no task takes it up",
                data->OutputPath);
    PatcherTask_InternalRemoveDownload(&store, 1, 0);
}

int PatcherTask_ClearDownloads(PackageVersion *version, const char *basePath,
                               const char *packageName, const char *keep) {
    ZYL_CHECK_PTR(version);
    ZYL_CHECK_PTR(basePath);
    ZYL_CHECK_PTR(packageName);
    PatcherTaskStatus *stored = nullptr;
    PatcherTaskData *data = nullptr;
    int32_t inProgress = 0;
    PackageVersion_GetTaskStatus(version, &stored);
    PatcherTaskStatus_GetData(stored, &data);
    PackageVersion_GetInProgress(version, &inProgress);
    int kept = keep != nullptr && Zyl_StrEqual(data->OutputPath, keep);
    if (!kept && Zyl_StrEqual(data->BasePath, basePath) &&
        Zyl_StrEqual(data->PackageName, packageName)) {
        if (PatcherTask_InternalOwnOutput(data))
            PatcherTask_InternalClearOwn(data, inProgress);
        else
            PatcherTask_InternalClearStore(data, inProgress);
    }
    // Folders the previous version made and marked, which no record names
    // any more (a run that ended before its first record, a task given up).
    DIR *listing = opendir(basePath);
    if (listing == nullptr)
        return 1;
    int length = Zyl_StrLen(packageName);
    for (struct dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        char folder[PATCHER_PATH_SIZE];
        const char *end = nullptr;
        int release = Zyl_StrEqualN(entry->d_name, packageName, length)
                          ? PatcherTask_InternalReleaseIn(entry->d_name + length, &end)
                          : -1;
        if (release < 0 ||
            Zyl_FormatString(folder, sizeof(folder), "%s%s/", basePath, entry->d_name) >=
                (int)sizeof(folder) - 1 ||
            (keep != nullptr && Zyl_StrEqual(folder, keep)) ||
            !PatcherTask_IsOutputPathOf(folder, basePath, packageName, release) ||
            PatcherTask_OldMark(folder, packageName, release) != 2)
            continue;
        Patcher_Log(PATCHER_LOG_INFO, "Removing the download in [%s]: no task takes it up", folder);
        DeleteHelper_DeleteDirectory(basePath, folder);
    }
    closedir(listing);
    return 1;
}

// 1 when the stored task's output folder is the engine's download: recorded
// so, or a task of the previous version whose folder holds its mark.
static int PatcherTask_InternalOwnOutput(const PatcherTaskData *data) {
    return data->PackageType == PACKAGE_TYPE_INCREMENTAL && data->DestructiveUpdate == 0 &&
           data->OutputPath[0] != 0 && !Zyl_StrEqual(data->OutputPath, data->CopyPath) &&
           (data->OutputMade == 1 ||
            PatcherTask_OldMark(data->OutputPath, data->PackageName, data->TargetVersion) > 0);
}

// The download folder of a new task of a plain tree: the stored task's own
// folder when it was made for the same release (what it holds is checked by
// the download), else a new one; the stored task's download goes otherwise.
static int PatcherTask_InternalStageNew(PatcherTaskData *values, PackageVersion *version) {
    PatcherTaskStatus *stored = nullptr;
    PatcherTaskData *old = nullptr;
    PackageVersion_GetTaskStatus(version, &stored);
    PatcherTaskStatus_GetData(stored, &old);
    // A task's record not in progress names the installed release as target:
    // the release of the folder is in its name.
    if (PatcherTask_InternalOwnOutput(old) && PathSafety_Exists(old->OutputPath) &&
        PatcherTask_IsOutputPathOf(old->OutputPath, values->BasePath, values->PackageName,
                                   values->TargetVersion)) {
        Zyl_StrCopy(values->OutputPath, old->OutputPath, sizeof(values->OutputPath));
        if (PatcherTask_OldMark(values->OutputPath, values->PackageName, values->TargetVersion) ==
            2)
            PatcherTask_InternalDropOldMark(values->OutputPath);
    } else {
        PatcherTask_ClearDownloads(version, values->BasePath, values->PackageName, nullptr);
        if (!PatcherTask_StageOutputPath(values->OutputPath, values->BasePath, values->PackageName,
                                         values->TargetVersion))
            return 0;
    }
    values->OutputMade = 1;
    return 1;
}

int PatcherTask_InitNew(PatcherTask *task, const PackageOptions *options, const char *path,
                        const char *name, PackageVersion *version, Package *package,
                        const PackageRelease *release) {
    ZYL_CHECK_TAG(task, kTag);
    ZYL_CHECK_PTR(options);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(version);
    ZYL_CHECK_PTR(package);
    ZYL_CHECK_PTR(release);
    PatcherTaskData *values = ZYL_NEW(PatcherTaskData);
    const char *installedName = "";
    PackageVersion_GetVersion(version, &values->CurrentVersion);
    PackageVersion_GetInstalledStamp(version, &values->InstalledStamp);
    const char *installedDigest = "";
    PackageVersion_GetInstalledDigest(version, &installedDigest);
    Zyl_StrCopy(values->InstalledDigest, installedDigest, sizeof(values->InstalledDigest));
    Zyl_StrCopy(values->TargetDigest, release->Digest, sizeof(values->TargetDigest));
    PackageVersion_GetName(version, &installedName);
    Zyl_StrCopy(values->CurrentName, installedName, sizeof(values->CurrentName));
    values->TargetVersion = release->Version;
    Zyl_StrCopy(values->TargetName, release->Name, sizeof(values->TargetName));
    Zyl_StrCopy(values->SkinSource, release->SkinSource, sizeof(values->SkinSource));
    values->RestartRequired = release->RestartRequired;
    values->AvailableReleases = release->AvailableReleases;
    values->PackageDescriptorType = release->DescriptorType;
    Package_GetType(package, &values->PackageType);
    Package_GetPrependDirectory(package, &values->PrependDirectory);
    Package_GetDestructiveUpdate(package, &values->DestructiveUpdate);
    Package_GetUseDeployExtension(package, &values->UseDeployExtension);
    Package_GetProcessDeleteManifest(package, &values->ProcessDeleteManifest);
    Package_GetHasBaseLine(package, &values->HasBaseLine);
    Package_GetDeployStamp(package, &values->DeployStamp);
    Package_GetPerformExpand(package, &values->PerformCopy);
    Package_GetPerformPostExpandDelete(package, &values->PerformDelete);
    const char *allow = "";
    Package_GetAllowModifiedFiles(package, &allow);
    Zyl_StrCopy(values->AllowModifiedFiles, allow, sizeof(values->AllowModifiedFiles));
    Package_GetPreProcessCommands(package, &values->PreProcessCommands);
    Package_GetPostProcessCommands(package, &values->PostProcessCommands);
    Package_GetUninstallCommands(package, &values->UninstallCommands);
    Zyl_StrCopy(values->PackageName, name, sizeof(values->PackageName));
    Zyl_StrCopy(values->BasePath, path, sizeof(values->BasePath));
    Zyl_StrCopy(values->CopyPath, path, sizeof(values->CopyPath));
    int result = 1;
    if (values->DestructiveUpdate == 1)
        Zyl_StrCopy(values->OutputPath, path, sizeof(values->OutputPath));
    else if (values->PackageType == PACKAGE_TYPE_INCREMENTAL)
        // The copy moves everything of the folder into the installation: never
        // a folder the game ships under that name.
        result = PatcherTask_InternalStageNew(values, version);
    else
        result = PatcherTask_GenerateOutputPath(values->OutputPath, path, name, values->PackageType,
                                                values->TargetVersion);
    if (!result)
        PackageController_SetFailedStep(task->Controller, "its download folder could not be made");
    if (values->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF) {
        int from = values->CurrentVersion;
        if (values->AvailableReleases != 0 &&
            values->CurrentVersion < values->TargetVersion - values->AvailableReleases + 1)
            from = values->HasBaseLine == 1 ? 0 : -1;
        Zyl_FormatString(values->MetaFile, sizeof(values->MetaFile), "%s_%d_%dto%d.vexil", name,
                         values->TargetVersion, from, values->TargetVersion);
    } else {
        Zyl_StrCopy(values->MetaFile, release->MetaFile, sizeof(values->MetaFile));
    }
    int32_t forgotten = -1;
    PackageVersion_GetForgottenVersion(version, &forgotten);
    task->AnewFrom = values->CurrentVersion < 0 ? forgotten : -1;
    if (result)
        result = PatcherTaskStatus_Set(task->Status, values);
    ZYL_FREE(values, sizeof(PatcherTaskData));
    if (!result) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to prepare the update task [%s]", name);
        return 0;
    }
    return PatcherTask_Start(task, options);
}

// A stored task of a plain tree whose download folder the previous version
// marked: the record says so now, and the mark goes (a file of that name
// with other content is the release's). One that has not yet run its
// commands, whose folder is none of the engine's (an earlier version
// downloaded into the folder of that name, which may be the game's own):
// its download starts again in a folder of the engine, and the one named
// stays as it is.
static void PatcherTask_InternalRestage(PatcherTaskData *data) {
    if (data->PackageType != PACKAGE_TYPE_INCREMENTAL || data->DestructiveUpdate == 1 ||
        Zyl_StrEqual(data->OutputPath, data->CopyPath) || data->OutputMade == 1)
        return;
    int mark = PatcherTask_OldMark(data->OutputPath, data->PackageName, data->TargetVersion);
    if (mark > 0) {
        data->OutputMade = 1;
        if (mark == 2)
            PatcherTask_InternalDropOldMark(data->OutputPath);
        return;
    }
    if (data->PatcherState < PATCHER_STATE_IDLE || data->PatcherState > PATCHER_STATE_WAITFORLIVE)
        return;
    char staged[PATCHER_PATH_SIZE];
    if (!PatcherTask_StageOutputPath(staged, data->BasePath, data->PackageName,
                                     data->TargetVersion) ||
        Zyl_StrEqual(staged, data->OutputPath))
        return;
    Patcher_Log(PATCHER_LOG_INFO, "The download in [%s] starts again in [%s]", data->OutputPath,
                staged);
    Zyl_StrCopy(data->OutputPath, staged, sizeof(data->OutputPath));
    data->OutputMade = 1;
    data->OutputEarlier = 1;
    if (data->PatcherState > PATCHER_STATE_PREPARE)
        data->PatcherState = PATCHER_STATE_PREPARE;
}

int PatcherTask_InitResume(PatcherTask *task, const PackageOptions *options,
                           PatcherTaskStatus *stored) {
    ZYL_CHECK_TAG(task, kTag);
    ZYL_CHECK_PTR(options);
    ZYL_CHECK_PTR(stored);
    if (!PatcherTaskStatus_Copy(task->Status, stored))
        return 0;
    PatcherTask_InternalRestage(task->Data);
    int state = task->Data->PatcherState;
    task->ResumedInProcess = state == PATCHER_STATE_PROCESS;
    int type = task->Data->PackageType;
    // The status is taken before the task's thread is released: from then on it
    // writes the record (the expansion's counters among others).
    PatcherPackageStatus status;
    PatcherTask_GetStatus(&status, task);
    int result = PatcherTask_Start(task, options);
    // The controller learns the stored state as if the task had just reached it,
    // so that its request step asks what that state waits for.
    PackageController_OnTaskState(&status, task->Controller, type, state, PATCHER_STATE_IDLE);
    return result;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------

static int PatcherTask_InternalSave(PatcherTask *task, int inProgress) {
    return PackageController_SaveVersion(task->Controller, inProgress, task->Status);
}

// The first save of a task. One that lays the installation anew records, until
// its download is complete, the installed release as it stands (its number,
// name and publication, not in progress): the files are still that release's,
// and a download that cannot be had (the site serves no first release) leaves
// the installation as it was found. A run stopped meanwhile lays it anew again.
static int PatcherTask_InternalSaveFirst(PatcherTask *task) {
    if (task->AnewFrom < 0)
        return PatcherTask_InternalSave(task, 1);
    PatcherTaskStatus *installed = nullptr;
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_Create(&installed);
    PatcherTaskStatus_GetData(installed, &data);
    int result = PatcherTaskStatus_Copy(installed, task->Status);
    data->CurrentVersion = task->AnewFrom;
    result = result && PackageController_SaveVersion(task->Controller, 0, installed);
    PatcherTaskStatus_Destroy(&installed);
    return result;
}

// Fails a task whose download failed. One laying the installation anew names
// the first release it could not have and the release that stays installed.
static void PatcherTask_InternalFailDownload(PatcherTask *task) {
    if (task->AnewFrom >= 0) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Release %d of [%s], from which release %d is installed anew, could not be "
                    "downloaded: release %d stays installed",
                    task->Data->TargetVersion, task->Data->PackageName, task->AnewFrom,
                    task->AnewFrom);
        if (Patcher_Lock(task->Owner)) {
            PackageController_SetFailedStep(task->Controller,
                                            "the first release, from which the installed "
                                            "release is installed anew, could not be downloaded");
            Patcher_Unlock(task->Owner);
        }
    }
    PatcherTask_SetState(task, PATCHER_STATE_FAILED);
}

// Counts the countdown down; 1 (and a new second) when it expired or the task
// was nudged since the last expiry.
static int PatcherTask_InternalExpired(PatcherTask *task, double elapsed) {
    task->Countdown -= elapsed;
    if (task->Countdown > 0 && task->Nudged.exchange(0) == 0)
        return 0;
    task->Nudged.store(0);
    task->Countdown = 1.0;
    return 1;
}

static void PatcherTask_InternalStartDownload(PatcherTask *task) {
    PatcherTaskData *data = task->Data;
    Patcher_Log(PATCHER_LOG_INFO, "Start download [%s]", data->SkinSource);
    Patcher_Log(PATCHER_LOG_INFO, "[%s]", data->MetaFile);
    Patcher_Log(PATCHER_LOG_INFO, "[%s]", data->OutputPath);
    Patcher_Log(PATCHER_LOG_INFO, "[%s]", data->CopyPath);
    char address[PATCHER_PATH_SIZE];
    if (data->PrependDirectory == 1)
        Zyl_FormatString(address, sizeof(address), "%s/%d/%s", data->PackageName,
                         data->TargetVersion, data->MetaFile);
    else
        Zyl_StrCopy(address, data->MetaFile, sizeof(address));
    MUTEX_LOCK(task->Mutex);
    int32_t switches[PATCHER_SWITCH_COUNT] = {task->Options.PeerToPeer, task->Options.Web};
    MUTEX_UNLOCK(task->Mutex);
    int32_t debugMetaFile = 0;
    Patcher_GetDebugMetaFile(&debugMetaFile);
    // The task's files land directly in its output path, where the expansion
    // reads them: no folder named after the content.
    int32_t elementOptions[PATCHER_ELEMENT_OPTION_COUNT] = {debugMetaFile, 1, 0, 0, 0};
    PatcherClient *client = nullptr;
    Patcher_GetClient(task->Owner, &client);
    task->DownloadAdded.store(1);
    if (!PatcherClient_AddDownload(client, switches, data->PackageName, data->SkinSource, address,
                                   data->OutputPath, PatcherTask_OnDownloadStatus, task,
                                   elementOptions)) {
        task->DownloadAdded.store(0);
        PatcherTask_SetState(task, PATCHER_STATE_FAILED);
    }
}

static int PatcherTask_InternalDownloadState(PatcherTask *task) {
    MUTEX_LOCK(task->Mutex);
    int state = task->Download.State;
    MUTEX_UNLOCK(task->Mutex);
    return state;
}

static int PatcherTask_InternalDownloadFailed(int state) {
    return state == PATCHER_DOWNLOAD_STATE_FAILED || state == PATCHER_DOWNLOAD_STATE_CANCELLED;
}

static void PatcherTask_InternalPrepare(PatcherTask *task, double elapsed) {
    int state = PatcherTask_InternalDownloadState(task);
    if (state == PATCHER_DOWNLOAD_STATE_INITIALIZE) {
        if (!task->DownloadAsked) {
            task->DownloadAsked = 1;
            task->Stall = 0;
            task->Warned = 0;
            task->LastBytesLeft = 0;
            PatcherTask_InternalStartDownload(task);
        }
    } else if (state == PATCHER_DOWNLOAD_STATE_SCAN) {
        if (PatcherTask_InternalExpired(task, elapsed)) {
            PatcherTask_InternalFetchDownload(task);
            PatcherTask_InternalQueueStatus(task);
        }
    } else if (state == PATCHER_DOWNLOAD_STATE_DOWNLOAD ||
               state == PATCHER_DOWNLOAD_STATE_COMPLETE) {
        PatcherTask_SetState(task, PATCHER_STATE_DOWNLOAD);
    } else if (PatcherTask_InternalDownloadFailed(state)) {
        PatcherTask_InternalFailDownload(task);
    }
}

// Counts the entries below folder: *listed the files with a file of the same
// size at the same place below download, *other everything else (a file
// download does not hold, a link, a folder that is none of download's, one
// that cannot be read). Folders on the way count as neither.
static void PatcherTask_InternalCompareListed(const char *folder, const char *download, int depth,
                                              int *listed, int *other) {
    DIR *listing = depth < 32 ? opendir(folder) : nullptr;
    if (listing == nullptr) {
        (*other)++;
        return;
    }
    for (struct dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (Zyl_StrEqual(entry->d_name, ".") || Zyl_StrEqual(entry->d_name, ".."))
            continue;
        char path[PATCHER_PATH_SIZE], inDownload[PATCHER_PATH_SIZE];
        struct stat info, found;
        int both = PathSafety_Join(path, folder, entry->d_name) &&
                   PathSafety_Join(inDownload, download, entry->d_name) &&
                   lstat(path, &info) == 0 && lstat(inDownload, &found) == 0;
        if (both && S_ISDIR(info.st_mode) && S_ISDIR(found.st_mode) &&
            Zyl_StrAppend(path, "/", (int)sizeof(path)) &&
            Zyl_StrAppend(inDownload, "/", (int)sizeof(inDownload)))
            PatcherTask_InternalCompareListed(path, inDownload, depth + 1, listed, other);
        else if (both && S_ISREG(info.st_mode) && S_ISREG(found.st_mode) &&
                 info.st_size == found.st_size)
            (*listed)++;
        else
            (*other)++;
    }
    closedir(listing);
}

// A plain tree's download that went into another folder than the one named
// after its release, complete: that folder, when it holds nothing but files
// of the download at their places and sizes, is a download of the release an
// earlier version left there (one that did not mark its folders), and goes. A
// folder holding anything else (the game's, the player's) stays. Where an
// earlier version's download went into that folder (OutputEarlier), the files
// it holds at the download's places may be the download's bytes written over
// the game's: the task keeps OutputEarlier, and its SAVE records the release
// unverified, so that it is laid anew; else OutputEarlier is cleared.
static void PatcherTask_InternalClearEarlier(PatcherTaskData *data) {
    char named[PATCHER_PATH_SIZE], plain[PATCHER_PATH_SIZE];
    int earlier = data->OutputEarlier;
    data->OutputEarlier = 0;
    if (data->PackageType != PACKAGE_TYPE_INCREMENTAL || data->OutputMade != 1 ||
        !PatcherTask_GenerateOutputPath(named, data->BasePath, data->PackageName,
                                        PACKAGE_TYPE_INCREMENTAL, data->TargetVersion) ||
        Zyl_StrEqual(named, data->OutputPath))
        return;
    Zyl_StrCopy(plain, named, sizeof(plain));
    plain[Zyl_StrLen(plain) - 1] = 0;
    if (!PathSafety_Exists(plain) || PathSafety_IsLink(plain))
        return;
    int listed = 0, other = 0;
    PatcherTask_InternalCompareListed(named, data->OutputPath, 0, &listed, &other);
    if (other == 0) {
        Patcher_Log(PATCHER_LOG_INFO,
                    "The folder [%s] holds only files of the download of release %d: an earlier "
                    "download, removed",
                    named, data->TargetVersion);
        DeleteHelper_DeleteDirectory(data->BasePath, named);
    } else if (earlier == 1 && listed > 0) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "The folder [%s] holds %d files at places of the download of release %d "
                    "beside files of the game: an earlier version's download may have written "
                    "over them, and the installation is laid anew once this update is done",
                    named, listed, data->TargetVersion);
        data->OutputEarlier = 1;
    }
}

static void PatcherTask_InternalDownload(PatcherTask *task, double elapsed) {
    int state = PatcherTask_InternalDownloadState(task);
    if (state == PATCHER_DOWNLOAD_STATE_COMPLETE) {
        PatcherTask_InternalFetchDownload(task);
        PatcherTask_InternalQueueStatus(task);
        PatcherClient *client = nullptr;
        Patcher_GetClient(task->Owner, &client);
        PatcherClient_RemoveDownload(client, task->Data->PackageName);
        task->DownloadAdded.store(0);
        task->AnewFrom = -1; // from here on the version document records the task
        PatcherTask_InternalClearEarlier(task->Data);
        PatcherTask_SetState(task, PATCHER_STATE_WAITFORLIVE);
        PatcherTask_InternalSave(task, 1);
        return;
    }
    if (PatcherTask_InternalDownloadFailed(state)) {
        PatcherTask_InternalFailDownload(task);
        return;
    }
    task->Stall += elapsed;
    if (!PatcherTask_InternalExpired(task, elapsed))
        return;
    PatcherTask_InternalFetchDownload(task);
    PatcherTask_InternalQueueStatus(task);
    MUTEX_LOCK(task->Mutex);
    int64_t left = task->Download.BytesLeft;
    MUTEX_UNLOCK(task->Mutex);
    if (left != task->LastBytesLeft) {
        task->LastBytesLeft = left;
        task->Stall = 0;
        task->Warned = 0;
    } else if (task->Stall > PATCHER_TASK_WARN_SECONDS && !task->Warned) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "No download sources have successfully contributed within warn interval");
        task->Warned = 1;
    }
}

// Copies an installed file named by the delete manifest into the baseline.
static int PatcherTask_InternalBaselineCopy(FileStruct *, void *, void *task,
                                            PatcherTaskStatus *status, const char *line) {
    PatcherTask *self = static_cast<PatcherTask *>(task);
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    char source[PATCHER_PATH_SIZE], target[PATCHER_PATH_SIZE], baseline[PATCHER_PATH_SIZE];
    Zyl_FormatString(baseline, sizeof(baseline), "%sbaseline/", data->OutputPath);
    if (!PathSafety_JoinInside(source, data->CopyPath, line) ||
        !PathSafety_JoinInside(target, baseline, line) || !PathSafety_Exists(source))
        return 1;
    return ExpansionHelper_CopyFile(target, &self->Stop, self->Helper, source, 1, 0, 0);
}

// The baseline step of a progressive VCDIFF package. 1 on success.
static int PatcherTask_InternalBaseline(PatcherTask *task) {
    PatcherTaskData *data = task->Data;
    char baseline[PATCHER_PATH_SIZE];
    Zyl_StrCopy(baseline, data->OutputPath, sizeof(baseline));
    Zyl_NormalizePath(baseline, 1, sizeof(baseline));
    Zyl_StrAppend(baseline, "baseline", sizeof(baseline));
    Zyl_NormalizePath(baseline, 1, sizeof(baseline));
    if (data->HasBaseLine == 1 && data->CurrentVersion == 0 && data->TargetVersion > 0) {
        char diffName[PATCHER_PATH_SIZE];
        ExpansionHelper_GenerateDiffName(diffName, data->PackageName, data->PackageType,
                                         data->CurrentVersion, data->TargetVersion,
                                         data->HasBaseLine, data->AvailableReleases);
        Patcher_Log(PATCHER_LOG_INFO, "Creating baseline from [%s]", diffName);
        if (!DeleteHelper_DeleteDirectory(data->CopyPath, baseline)) {
            Patcher_ReportError(PATCHER_ERROR_EXPAND, "Unable to delete directory [%s]", baseline);
            return 0;
        }
        DeleteHelper_ProcessDeleteManifest(PatcherTask_InternalBaselineCopy, task->Owner, task,
                                           task->Status, &task->Stop);
        if (!ExpansionHelper_CopyStoreSources(baseline, &task->Stop, task->Helper, task->Status,
                                              data->CopyPath, data->OutputPath, diffName)) {
            Patcher_ReportError(PATCHER_ERROR_EXPAND, "Unable to create baseline");
            return 0;
        }
        Patcher_Log(PATCHER_LOG_INFO, "Baseline creation successful");
    }
    if (data->HasBaseLine == 1 && data->AvailableReleases > 0 &&
        data->CurrentVersion < data->TargetVersion - data->AvailableReleases + 1) {
        Patcher_Log(PATCHER_LOG_INFO, "Performing revert to baseline");
        return ExpansionHelper_CopyTree(task->Helper, data->CopyPath, baseline, 0, 0, 0, 1,
                                        &task->Stop);
    }
    return 1;
}

// Runs one of the installer lists. 1 when every command succeeded; 0 with the
// task FAILED when a command ran and failed or refused what the document asked
// (reported once by the command: running the list again would run the same
// program, or refuse the same, about once a second for ever); 0 alone when the
// task is being stopped (the list runs again at the next start).
static int PatcherTask_InternalRunCommands(PatcherTask *task, InstallerCommandList *list) {
    PatcherTaskData *data = task->Data;
    if (Installer_Execute(data->CopyPath, data->CopyPath, list, data->OutputPath, data->CopyPath,
                          &task->Stop))
        return 1;
    if (StopFlag_Test(&task->Stop) == 0)
        PatcherTask_SetState(task, PATCHER_STATE_FAILED);
    return 0;
}

static void PatcherTask_InternalPreProcess(PatcherTask *task, double elapsed) {
    if (!PatcherTask_InternalExpired(task, elapsed) ||
        !Patcher_IsPreProcessDone(task->Controller, task->Owner))
        return;
    PatcherTaskData *data = task->Data;
    if (!PatcherTask_InternalRunCommands(task, data->PreProcessCommands))
        return;
    if (data->PackageType == PACKAGE_TYPE_PROGRESSIVE && data->PerformDelete == 1) {
        Patcher_Log(PATCHER_LOG_WARNING, "Forcing directory delete to false - progressive "
                                         "packages are unable to delete temporary directory");
        data->PerformDelete = 0;
    }
    if (data->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF &&
        !PatcherTask_InternalBaseline(task)) {
        PatcherTask_SetState(task, PATCHER_STATE_FAILED);
        return;
    }
    PatcherTask_SetState(task, data->RestartRequired == 1 ? PATCHER_STATE_ALLOWRESTART
                                                          : PATCHER_STATE_PROCESS);
    PatcherTask_InternalSave(task, 1);
}

static int PatcherTask_InternalRemoveDownload(const PatcherTaskData *data, int vcdiff, int moved);

// Gives up a task whose expansion was refused, with what it downloaded: the
// version document names the installed release again, not in progress, so
// the next try reads what the site publishes then instead of expanding the
// same store once more (a task stored at PROCESS is resumed, whatever the
// site publishes now). Each installed file is the old release's or the new
// one's, never cut: a delta the next try finds already applied is passed
// over. An installed file that is neither a delta's source nor its result is
// not the release the version names: the installation is marked so, and the
// next try lays it anew from the first release rather than meet it again.
static void PatcherTask_InternalDiscard(PatcherTask *task) {
    PatcherTaskData *data = task->Data;
    if (ExpansionHelper_RefusedSource(task->Helper)) {
        data->InstalledStamp = PATCHER_STAMP_UNVERIFIED;
        Patcher_Log(PATCHER_LOG_WARNING,
                    "The files of [%s] are not release %d as the site publishes it: the next try "
                    "installs it anew from the first release",
                    data->PackageName, data->CurrentVersion);
    }
    if (!PatcherTask_InternalSave(task, 0)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to give up the refused update of [%s]",
                    data->PackageName);
        return;
    }
    Patcher_Log(PATCHER_LOG_INFO, "Gave up the update of [%s] to release %d with its download",
                data->PackageName, data->TargetVersion);
    // The release's patch store goes (the folder with it when nothing else is
    // left in it). A plain tree stays for the next try of the release, which
    // checks what it finds there: the record keeps its folder (the engine's,
    // OutputMade), which the next task of that release takes up and a run
    // with nothing to update removes.
    if (data->PackageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF && data->DestructiveUpdate == 0 &&
        !Zyl_StrEqual(data->OutputPath, data->CopyPath) &&
        !PatcherTask_InternalRemoveDownload(data, 1, 0))
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete temp path [%s]", data->OutputPath);
}

// Whether files of a refused plain tree may be in place: its copy met the
// refusal after its check, having moved files already (a link made meanwhile),
// or a run before this one, whose task was resumed in PROCESS, copied some. A
// patch store's refusal is given up (PatcherTask_InternalDiscard): a delta the
// next try finds applied is passed over.
static int PatcherTask_InternalRefusedInPlace(PatcherTask *task) {
    int phase = ExpansionHelper_GetRefusedPhase(task->Helper);
    return task->Data->PackageType == PACKAGE_TYPE_INCREMENTAL &&
           (phase == EXPANSION_PHASE_WRITE ||
            (phase == EXPANSION_PHASE_CHECK && task->ResumedInProcess));
}

// Fails a refused task whose files may be partly in place, keeping it stored in
// progress at PROCESS, as every interrupted update is: the version file names
// the installed release and the release under way, and the next try goes on
// with the copy once what was refused is mended.
static void PatcherTask_InternalKeepRefused(PatcherTask *task) {
    PatcherTaskData *data = task->Data;
    if (!PatcherTask_InternalSave(task, 1)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to save the version of [%s]", data->PackageName);
        return;
    }
    Patcher_Log(PATCHER_LOG_INFO,
                "The update of [%s] to release %d stays in progress: files of it may be in place",
                data->PackageName, data->TargetVersion);
}

static void PatcherTask_InternalProcess(PatcherTask *task, double elapsed) {
    if (!PatcherTask_InternalExpired(task, elapsed))
        return;
    PatcherTaskData *data = task->Data;
    int done = 1;
    char output[PATCHER_PATH_SIZE];
    Zyl_StrCopy(output, data->OutputPath, sizeof(output));
    if (data->PerformCopy == 1 && data->RestartRequired == 0)
        done = ExpansionHelper_Expand(task->Helper, &task->Stop, &task->FirstCounter, task->Status,
                                      &task->SecondCounter);
    // The download moved to another folder (a tree that ships one named like
    // its own): recorded at once, so that a later run looks there.
    if (!Zyl_StrEqual(output, data->OutputPath) && !PatcherTask_InternalSave(task, 1))
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to save the version of [%s]", data->PackageName);
    if (done && data->ProcessDeleteManifest == 1)
        done = DeleteHelper_ProcessDeleteManifest(nullptr, task->Owner, task, task->Status,
                                                  &task->Stop);
    char refusal[PATCHER_LOG_LINE_SIZE];
    if (!done && StopFlag_Test(&task->Stop) == 0 &&
        ExpansionHelper_GetRefusal(task->Helper, refusal, (int)sizeof(refusal))) {
        // Reported where it was met; no later pass could go any further.
        if (PatcherTask_InternalRefusedInPlace(task))
            PatcherTask_InternalKeepRefused(task);
        else
            PatcherTask_InternalDiscard(task);
        PatcherTask_SetState(task, PATCHER_STATE_FAILED);
        return;
    }
    if (done && StopFlag_Test(&task->Stop) == 0)
        PatcherTask_SetState(task, PATCHER_STATE_POSTPROCESS);
}

static void PatcherTask_InternalPostProcess(PatcherTask *task, double elapsed) {
    if (!PatcherTask_InternalExpired(task, elapsed) ||
        !Patcher_IsPostProcessDone(task->Controller, task->Owner))
        return;
    if (PatcherTask_InternalRunCommands(task, task->Data->PostProcessCommands))
        PatcherTask_SetState(task, PATCHER_STATE_SAVE);
}

// Removes the installed release's download from its output folder: for a
// patch store only the store's files and the manifest (the folder goes when
// nothing else is left in it, so a folder of the game of the same name, or
// files the release installed into it, stay); of a tree whose files the copy
// moved, the manifest and the folders left empty; a tree the self-updater
// applied is all download.
static int PatcherTask_InternalRemoveDownload(const PatcherTaskData *data, int vcdiff, int moved) {
    if (moved)
        return DeleteHelper_RemoveDownload(data->CopyPath, data->OutputPath, "", 0, 0);
    if (!vcdiff)
        return DeleteHelper_DeleteDirectory(data->CopyPath, data->OutputPath);
    char storeName[EXPANSION_PATH_SIZE];
    return ExpansionHelper_GenerateDiffName(storeName, data->PackageName, data->PackageType,
                                            data->CurrentVersion, data->TargetVersion,
                                            data->HasBaseLine, data->AvailableReleases) &&
           DeleteHelper_RemoveDownload(
               data->CopyPath, data->OutputPath, storeName, data->UseDeployExtension,
               data->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF && data->HasBaseLine == 1);
}

static void PatcherTask_InternalSaveStep(PatcherTask *task, double elapsed) {
    PatcherTaskData *data = task->Data;
    // After a restart the self-updater has applied the download folder: it is of
    // no more use, whatever the package says of deleting it.
    int vcdiff = data->PackageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF ||
                 data->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF;
    int applied = data->RestartRequired == 1 && data->DestructiveUpdate == 0 &&
                  !Zyl_StrEqual(data->OutputPath, data->CopyPath);
    // An incremental package's copy moved the files out of the download
    // (PerformDelete): the manifest and the emptied folders stayed behind.
    int moved = !applied && data->PackageType == PACKAGE_TYPE_INCREMENTAL &&
                data->PerformDelete == 1 && data->PerformCopy == 1 &&
                data->DestructiveUpdate == 0 && !Zyl_StrEqual(data->OutputPath, data->CopyPath);
    if (((data->PerformDelete == 1 && vcdiff) || applied || moved) && !task->DownloadRemoved) {
        // The task is recorded at SAVE before the download goes: a run that
        // ends meanwhile resumes here and removes the rest, where one ended
        // after the version was saved as installed left it for good.
        if (!PatcherTask_InternalSave(task, 1)) {
            if (PatcherTask_InternalExpired(task, elapsed))
                Patcher_Log(PATCHER_LOG_WARNING, "Unable to save the version of [%s]",
                            data->PackageName);
            return;
        }
        if (!PatcherTask_InternalRemoveDownload(data, vcdiff, moved))
            Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete temp path [%s]", data->OutputPath);
        task->DownloadRemoved = 1;
    }
    data->CurrentVersion = data->TargetVersion;
    Zyl_StrCopy(data->CurrentName, data->TargetName, sizeof(data->CurrentName));
    // Files an earlier version's download wrote over (OutputEarlier) are not
    // this release's: recorded so, the release is laid anew.
    data->InstalledStamp =
        data->OutputEarlier == 1 ? (int32_t)PATCHER_STAMP_UNVERIFIED : data->DeployStamp;
    Zyl_StrCopy(data->InstalledDigest, data->TargetDigest, sizeof(data->InstalledDigest));
    if (!PatcherTask_InternalSave(task, 0)) {
        // The update is installed but not recorded: try again rather than
        // report a version that the next start would not find.
        if (PatcherTask_InternalExpired(task, elapsed))
            Patcher_Log(PATCHER_LOG_WARNING, "Unable to save the version of [%s]",
                        data->PackageName);
        return;
    }
    PatcherTask_SetState(task, PATCHER_STATE_TASKCOMPLETE);
}

// One step of the current state. 0 when the thread is to end.
static int PatcherTask_InternalStep(PatcherTask *task, double elapsed) {
    PatcherTaskData *data = task->Data;
    switch (data->PatcherState) {
    case PATCHER_STATE_IDLE:
        // A version file that cannot be written (a folder in its place, a
        // read-only folder) would leave the update unrecorded once applied:
        // nothing is fetched or changed, and the task is tried again later.
        if (!PatcherTask_InternalSaveFirst(task)) {
            PatcherTask_SetState(task, PATCHER_STATE_FAILED);
            return 1;
        }
        task->Countdown = 1.0;
        task->FirstCounter = 0;
        task->SecondCounter = 0;
        task->ShownTotal = 0;
        task->ShownLeft = 0;
        PatcherTask_SetState(task, PATCHER_STATE_PREPARE);
        return 1;
    case PATCHER_STATE_PREPARE:
        PatcherTask_InternalPrepare(task, elapsed);
        return 1;
    case PATCHER_STATE_DOWNLOAD:
        PatcherTask_InternalDownload(task, elapsed);
        return 1;
    case PATCHER_STATE_WAITFORLIVE:
        if (!task->WaitSaved) {
            task->WaitSaved = 1;
            PatcherTask_InternalSave(task, 1);
        }
        if (data->PackageDescriptorType == PACKAGE_DESCRIPTOR_MIN || task->Live.load() == 1 ||
            data->DestructiveUpdate == 1)
            PatcherTask_SetState(task, PATCHER_STATE_PREPROCESS);
        return 1;
    case PATCHER_STATE_PREPROCESS:
        PatcherTask_InternalPreProcess(task, elapsed);
        return 1;
    case PATCHER_STATE_ALLOWRESTART: {
        int32_t allowed = 0;
        Patcher_GetRestartAllowed(&allowed, task->Owner, task->Controller);
        if (allowed == 1)
            PatcherTask_SetState(task, PATCHER_STATE_PERFORMRESTART);
        return 1;
    }
    case PATCHER_STATE_PERFORMRESTART: {
        char versionPath[PATCHER_PATH_SIZE];
        PackageController_GetVersionPath(task->Controller, versionPath);
        if (Patcher_LaunchUpdater(task->Owner, data->CopyPath, data->OutputPath, versionPath)) {
            Patcher_QueuePerformRestart(task->Owner);
        } else {
            // The launcher reported and recorded the failure: the front end is
            // asked again, rather than the start being tried on every pass.
            Patcher_RefuseRestart(task->Owner, task->Controller);
            PatcherTask_SetState(task, PATCHER_STATE_ALLOWRESTART);
        }
        return 1;
    }
    case PATCHER_STATE_PROCESS:
        PatcherTask_InternalProcess(task, elapsed);
        return 1;
    case PATCHER_STATE_POSTPROCESS:
        PatcherTask_InternalPostProcess(task, elapsed);
        return 1;
    case PATCHER_STATE_SAVE:
        PatcherTask_InternalSaveStep(task, elapsed);
        return 1;
    case PATCHER_STATE_TASKCOMPLETE:
        std::atomic_ref<int32_t>(data->PatcherState).store(0);
        return 1;
    default:
        return 0;
    }
}

// Takes the installation's lock for the whole task, at its first step. 1 when
// held, or when the installation is read-only; 0 when another updater holds it
// (reported once, naming its process) or it cannot be taken (reported with the
// system's reason).
static int PatcherTask_InternalLock(PatcherTask *task) {
    char path[PATCHER_PATH_SIZE];
    PackageController_GetVersionPath(task->Controller, path);
    // A first install has no folder yet for the lock file: the task makes it
    // as it would for the first file it writes.
    Zyl_CreateDirectory(path, 1, 0);
    int holder = 0;
    int result = InstallLock_Acquire(path, &holder);
    if (result == INSTALLLOCK_HELD) {
        Zyl_StrCopy(task->LockedPath, path, sizeof(task->LockedPath));
        return 1;
    }
    const char *step = "its installation could not be locked";
    if (result == INSTALLLOCK_BUSY) {
        Patcher_ReportError(PATCHER_TASK_ERROR_LOCKED, "installation in use by process %d [%s]",
                            holder, path);
        step = "its installation is in use by another updater";
    } else if (errno == EROFS) {
        // A read-only installation has no room for the lock file, and no
        // updater can change it either: the task goes on, and its first write
        // names the failure with its call and path.
        return 1;
    } else {
        char reason[128];
        Zyl_GetErrorTextFor(errno, reason, sizeof(reason));
        Patcher_ReportError(PATCHER_TASK_ERROR_LOCKED,
                            "Unable to lock the installation [%s.lock]: %s", path, reason);
    }
    // The task fails in its first state, whose own failure is its version
    // file: the controller says what really stopped it.
    if (Patcher_Lock(task->Owner)) {
        PackageController_SetFailedStep(task->Controller, step);
        Patcher_Unlock(task->Owner);
    }
    return 0;
}

static uint32_t PatcherTask_ThreadProc(void *argument) {
    PatcherTask *task = static_cast<PatcherTask *>(argument);
    while (StopFlag_Test(&task->Stop) == 0) {
        int signalled = 0;
        if (EVENT_WAIT(task->Event, &signalled, -1) != 1)
            break;
        if (!signalled || StopFlag_Test(&task->Stop) != 0)
            continue;
        MUTEX_LOCK(task->Mutex);
        int active = task->Active;
        MUTEX_UNLOCK(task->Mutex);
        int state = std::atomic_ref<int32_t>(task->Data->PatcherState).load();
        // Cleared before the step: a wake during the step ends the next pause.
        Event_Set(task->Wake, 0);
        if (state != 0 && active == 1 && task->LockedPath[0] == 0 &&
            !PatcherTask_InternalLock(task)) {
            PatcherTask_SetState(task, PATCHER_STATE_FAILED);
            break;
        }
        if (state != 0 && active == 1) {
            double now = PatcherTask_InternalNow();
            double elapsed = task->Previous < 0 ? 0 : now - task->Previous;
            task->Previous = now;
            if (!PatcherTask_InternalStep(task, elapsed))
                break;
        }
        // A pause on the wake event: a nudge or a new download state ends it
        // early. (The core's thread sleep would stretch each pass to a 250 ms
        // slice.)
        int woken = 0;
        EVENT_WAIT(task->Wake, &woken, PATCHER_TASK_PASS_MILLISECONDS);
    }
    if (task->LockedPath[0] != 0)
        InstallLock_Release(task->LockedPath);
    return 0;
}
