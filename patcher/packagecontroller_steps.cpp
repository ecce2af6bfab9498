// The package controller's periodic step (fetch the ".package" document, read
// the installed version, resume or offer an update) and its request step (the
// front end's answers for the task). The transfer and the consent callbacks run
// without the Patcher's API mutex; everything else here runs with it held.
#include "core/zyl.h"
#include "patcher/documentfetch.h"
#include "patcher/expansionhelper.h"
#include "patcher/package.h"
#include "patcher/packagecontroller.h"
#include "patcher/packagecontroller_private.h"
#include "patcher/packageversion.h"
#include "patcher/patcher.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/patchertask.h"
#include "patcher/taskstatus.h"
#include "patcher/updaterhold.h"
#include "platform/installlock.h"

#include <cstdint>
#include <cstring>
#include <ctime>

static const char *const kTag = PackageController_Tag;
// The runtime this engine is; packages may ask for a newer one.
static const char kRuntimeVersion[] = "2.0.8.5";
static const double kRetryAfterFailure = 30.0; // seconds

int PackageController_GetPackageURL(PackageControllerStruct *controller, char *url) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(url);
    Zyl_FormatString(url, PATCHER_NAME_SIZE, "%s%s%s", controller->Url, controller->Name,
                     ".package");
    return 1;
}

int PackageController_GetVersionPath(PackageControllerStruct *controller, char *path) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(path);
    Zyl_FormatString(path, PATCHER_NAME_SIZE, "%s%s%s", controller->Path, controller->Name,
                     ".version");
    return 1;
}

int PackageController_GetSerial(PackageControllerStruct *controller, uint64_t *serial) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(serial);
    *serial = controller->Serial;
    return 1;
}

int PackageController_SaveVersion(PackageControllerStruct *controller, int inProgress,
                                  PatcherTaskStatus *status) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(status);
    char path[PATCHER_NAME_SIZE];
    PackageController_GetVersionPath(controller, path);
    // A run killed while saving left its temporary version file beside it.
    ExpansionHelper_RemoveLeftovers(path, ".tmp");
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    int result = PackageVersion_SetFromTask(status, version, inProgress) &&
                 PackageVersion_Save(version, path);
    PackageVersion_Destroy(&version);
    return result;
}

int PackageController_RetryPause(int32_t failures) {
    int64_t pause = PACKAGE_CONTROLLER_FIRST_RETRY;
    for (int32_t i = 1; i < failures && pause < PACKAGE_CONTROLLER_PERIOD; i++)
        pause *= 2;
    return pause < PACKAGE_CONTROLLER_PERIOD ? (int)pause : PACKAGE_CONTROLLER_PERIOD;
}

// What a task that ended FAILED in the given state could not do.
static const char *PackageController_InternalFailedStep(int oldState) {
    switch (oldState) {
    case PATCHER_STATE_IDLE:
        return "its version file could not be written";
    case PATCHER_STATE_PREPARE:
    case PATCHER_STATE_DOWNLOAD:
        return "its download failed";
    case PATCHER_STATE_PREPROCESS:
    case PATCHER_STATE_POSTPROCESS:
        return "an installer command failed";
    case PATCHER_STATE_PROCESS:
        return "its expansion was refused";
    default:
        return "its task failed";
    }
}

// A failed task is tried again after a pause that grows with each failure in
// a row, bounded by the retrieval period: a release broken on the server is
// fetched again once mended, without a fetch every few seconds meanwhile. The
// front end hears why and when, as an error that keeps the launcher open.
static void PackageController_InternalTaskFailed(PackageControllerStruct *controller,
                                                 const PatcherPackageStatus *status, int oldState) {
    if (controller->TaskFailures < INT32_MAX)
        controller->TaskFailures++;
    int pause = PackageController_RetryPause(controller->TaskFailures);
    controller->Countdown = pause;
    const char *step = controller->FailedStep != nullptr
                           ? controller->FailedStep
                           : PackageController_InternalFailedStep(oldState);
    controller->FailedStep = nullptr;
    Patcher_ReportError(1, "Unable to update [%s] to release %d [%s]: %s; next try in %d s",
                        controller->Name, status->TargetVersion, status->TargetName, step, pause);
}

int PackageController_SetFailedStep(PackageControllerStruct *controller, const char *step) {
    ZYL_CHECK_TAG(controller, kTag);
    controller->FailedStep = step;
    return 1;
}

int PackageController_OnTaskState(const PatcherPackageStatus *status,
                                  PackageControllerStruct *controller, int packageType,
                                  int newState, int oldState) {
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_TAG(controller, kTag);
    controller->LastStatus = *status;
    controller->LastStatus.State = newState;
    PatcherStateChangeRecord record;
    memset(&record, 0, sizeof(record));
    record.PackageType = packageType;
    record.NewState = newState;
    record.PreviousState = oldState;
    record.Status = controller->LastStatus;
    // Why a task failed comes before the failure itself: a front end that
    // stops once it hears the failure has heard the reason too.
    if (newState == PATCHER_STATE_FAILED)
        PackageController_InternalTaskFailed(controller, status, oldState);
    Patcher_QueueStateChange(controller->Owner, controller->Name, &record);
    if (newState == PATCHER_STATE_TASKCOMPLETE) {
        controller->Countdown = 0;
        controller->TaskFailures = 0;
    }
    if (newState == PATCHER_STATE_TASKCOMPLETE || newState == PATCHER_STATE_FAILED)
        controller->TaskFinished = 1;
    return 1;
}

// ---------------------------------------------------------------------------
// Periodic step
// ---------------------------------------------------------------------------

int PackageController_Tick(double elapsed, PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    if (controller->TaskFinished) {
        // The task's thread takes the API mutex no more once it has finished.
        PatcherTask_StopThread(&controller->Task);
        controller->TaskFinished = 0;
    }
    if (controller->Active != 1 || controller->VersionChoicePending ||
        controller->FetchState != PACKAGE_FETCH_IDLE)
        return 1;
    controller->Countdown -= elapsed;
    if (controller->Countdown > 0)
        return 1;
    controller->Countdown = controller->RetrievalPeriod;
    char url[PATCHER_NAME_SIZE];
    PackageController_GetPackageURL(controller, url);
    Patcher_Log(PATCHER_LOG_INFO, "Attempt to retrieve package [%s]", url);
    controller->FetchState = PACKAGE_FETCH_PENDING;
    return 1;
}

int PackageController_GetNextDue(PackageControllerStruct *controller, double *seconds) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(seconds);
    if (controller->TaskFinished)
        *seconds = 0;
    else if (controller->Active != 1 || controller->VersionChoicePending ||
             controller->FetchState != PACKAGE_FETCH_IDLE)
        *seconds = -1;
    else
        *seconds = controller->Countdown > 0 ? controller->Countdown : 0;
    return 1;
}

int PackageController_BeginFetch(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    if (controller->FetchState != PACKAGE_FETCH_PENDING)
        return 0;
    controller->FetchState = PACKAGE_FETCH_RUNNING;
    return 1;
}

int PackageController_RunFetch(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    char url[PATCHER_NAME_SIZE];
    PackageController_GetPackageURL(controller, url);
    PatcherFetch_Free(&controller->FetchContent, controller->FetchSize);
    controller->FetchResult =
        PatcherFetch_Get(url, &controller->FetchContent, &controller->FetchSize, controller->Owner);
    return controller->FetchResult;
}

int PackageController_IsFetching(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    return controller->FetchState == PACKAGE_FETCH_RUNNING;
}

// Up to four dot-separated numbers of a version text ("2.0.8.5").
static void PackageController_InternalParseRuntime(const char *text, int64_t parts[4]) {
    for (int i = 0; i < 4; i++)
        parts[i] = 0;
    const char *p = text;
    for (int i = 0; i < 4 && *p != 0; i++) {
        int64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value < 100000000)
                value = value * 10 + (*p - '0');
            p++;
        }
        parts[i] = value;
        if (*p != '.')
            break;
        p++;
    }
}

// 1 when the package asks for a newer runtime than this one.
static int PackageController_InternalNeedsNewerRuntime(const char *wanted) {
    int64_t mine[4], theirs[4];
    PackageController_InternalParseRuntime(kRuntimeVersion, mine);
    PackageController_InternalParseRuntime(wanted, theirs);
    for (int i = 0; i < 4; i++) {
        if (theirs[i] != mine[i])
            return theirs[i] > mine[i];
    }
    return 0;
}

// Algorithm "no update": reports ALLTASKSCOMPLETE.
static void PackageController_InternalNoUpdate(PackageControllerStruct *controller, int type) {
    // The run ends at the release installed: no download of the package is
    // to be taken up.
    char folder[PATCHER_NAME_SIZE];
    PackageController_GetVersionPath(controller, folder);
    char *slash = strrchr(folder, '/');
    if (controller->Task == nullptr && slash != nullptr) {
        slash[1] = 0;
        PatcherTask_ClearDownloads(controller->Version, folder, controller->Name, nullptr);
    }
    int previous = controller->LastStatus.State;
    if (previous == 0) {
        int32_t installed = -1;
        const char *name = "";
        PackageVersion_GetVersion(controller->Version, &installed);
        PackageVersion_GetName(controller->Version, &name);
        PatcherPackageStatus *status = &controller->LastStatus;
        Zyl_StrCopy(status->CurrentName, name, sizeof(status->CurrentName));
        Zyl_StrCopy(status->TargetName, name, sizeof(status->TargetName));
        status->CurrentVersion = installed;
        status->TargetVersion = installed;
        status->PackageType = type;
    }
    controller->LastStatus.State = PATCHER_STATE_ALLTASKSCOMPLETE;
    PatcherStateChangeRecord record;
    memset(&record, 0, sizeof(record));
    record.PackageType = type;
    record.NewState = PATCHER_STATE_ALLTASKSCOMPLETE;
    record.PreviousState = previous == 0 ? PATCHER_STATE_IDLE : previous;
    record.Status = controller->LastStatus;
    Patcher_QueueStateChange(controller->Owner, controller->Name, &record);
}

// The site's content digest of release version when it is known and is not
// digest (the one recorded for it); null when it is the same or either is
// unknown (a site or an installation from before digests were published).
static const char *PackageController_InternalOtherDigest(PackageControllerStruct *controller,
                                                         int32_t version, const char *digest) {
    const PackageRelease *release = nullptr;
    if (digest[0] == 0 || !Package_FindRelease(controller->PackageDoc, version, &release) ||
        release == nullptr || release->Digest[0] == 0 ||
        Zyl_StrEqualNoCase(release->Digest, digest))
        return nullptr;
    return release->Digest;
}

// Resumes a task stored in the version document when its deploy stamp is the
// package's, or whatever the stamp when the task was stopped in its expansion
// or after it (PROCESS or later): its files are then partly or wholly the
// stored target release's, so that task is finished (expansion, delete
// manifest, post-processing, SAVE) and records the publication it came from. A
// task whose expansion was refused is no longer in progress: the task gave
// itself up (with its download, but for a plain tree's, which the next task of
// that release checks and takes up), so the next try starts afresh from the
// site.
static void PackageController_InternalResumeCheck(PackageControllerStruct *controller) {
    char path[PATCHER_NAME_SIZE];
    PackageController_GetVersionPath(controller, path);
    int32_t inProgress = 0;
    // A task killed outright left its lock file: gone once nothing holds it,
    // also when no task runs again.
    if (controller->Task == nullptr)
        InstallLock_ClearStale(path);
    if (!PackageVersion_LoadVersion(controller->Version, path) || controller->Task != nullptr)
        return;
    PackageVersion_GetInProgress(controller->Version, &inProgress);
    if (inProgress != 1)
        return;
    PatcherTaskStatus *stored = nullptr;
    PatcherTaskData *data = nullptr;
    PackageVersion_GetTaskStatus(controller->Version, &stored);
    PatcherTaskStatus_GetData(stored, &data);
    int32_t stamp = 0;
    Package_GetDeployStamp(controller->PackageDoc, &stamp);
    int applied =
        data->PatcherState >= PATCHER_STATE_PROCESS && data->PatcherState <= PATCHER_STATE_SAVE;
    if (data->DeployStamp != stamp && applied) {
        Patcher_Log(PATCHER_LOG_INFO, "Finish previous (applied; deploy stamps [%d,%d] differ)",
                    data->DeployStamp, stamp);
    } else if (data->DeployStamp != stamp) {
        Patcher_Log(PATCHER_LOG_INFO, "Abandon previous (non-matching deploy stamps [%d,%d])",
                    data->DeployStamp, stamp);
        return;
    }
    // A download of a release the site no longer serves under its number (pulled
    // and published again, the stamp kept) would fetch the other release's
    // store into it, or fail for good on what the site no longer holds.
    const char *served =
        PackageController_InternalOtherDigest(controller, data->TargetVersion, data->TargetDigest);
    if (served != nullptr && !applied) {
        Patcher_Log(PATCHER_LOG_INFO,
                    "Abandon previous (release %d is not the one its task began: content %s, "
                    "the site's %s)",
                    data->TargetVersion, data->TargetDigest, served);
        return;
    }
    // A task saved from a cut or malformed release names nothing to fetch: when
    // it still has to download, it would fail the same way on every run, so
    // the document just read decides.
    if (data->PatcherState <= PATCHER_STATE_DOWNLOAD && data->SkinSource[0] == 0 &&
        data->MetaFile[0] == 0) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Abandon previous (the stored task names no SkinSource and no MetaFile)");
        return;
    }
    Patcher_Log(PATCHER_LOG_INFO, "Restart previous");
    if (!PatcherTask_StartThread(&controller->Task, controller->Owner, controller))
        return;
    if (!PatcherTask_InitResume(controller->Task, &controller->Options, stored))
        PatcherTask_StopThread(&controller->Task);
}

// Bytes of a package name told in an error before its reason, at most.
enum { PACKAGECONTROLLER_TOLD_NAME_MAX = 80 };

// Tells the page that the release is held: why, and when it is tried again.
// The sentence's end says when, so a long reason (its paths name the launcher's
// folder, however deep) loses its middle rather than that end, and so does a
// long package name.
static void PackageController_InternalTellHeld(const char *name, int64_t ago, const char *reason,
                                               int32_t target, int64_t left) {
    char shortName[PACKAGECONTROLLER_TOLD_NAME_MAX + 1];
    Zyl_StrShortenMiddle(shortName, name, sizeof(shortName));
    char head[PATCHER_LOG_LINE_SIZE];
    char tail[PATCHER_LOG_LINE_SIZE];
    Zyl_FormatString(head, sizeof(head), "The self-update of [%s] failed %I64d s ago: ", shortName,
                     ago);
    Zyl_FormatString(tail, sizeof(tail),
                     ". Release %d is held and tried again in %I64d s or once it is published "
                     "again",
                     target, left);
    Patcher_ReportErrorAround(PATCHER_ERROR_RETRIEVE, head,
                              reason[0] != 0 ? reason : "no reason was recorded", tail);
}

// Whether the self-updater failed to apply the release of this publication
// (its DeployStamp) within the hold's pause: it is then not offered, so it is
// neither fetched again nor handed back to the self-updater, until the pause
// has passed or the package is published again. Said once per failure: as an
// error the launcher stays open for (the page learns that the release is held,
// why and when it is tried again) when the failure is an earlier run's; else
// logged (this run has told it already).
static int PackageController_InternalIsHeld(PackageControllerStruct *controller, int32_t target) {
    char path[PATCHER_PATH_SIZE];
    PackageController_GetVersionPath(controller, path);
    int32_t stamp = 0;
    Package_GetDeployStamp(controller->PackageDoc, &stamp);
    int64_t now = (int64_t)time(nullptr);
    int64_t left = 0;
    int64_t failedAt = 0;
    if (!UpdaterHold_IsReleaseHeld(path, target, stamp, now, UPDATERHOLD_PAUSE, &left, &failedAt))
        return 0;
    if (failedAt != controller->HeldSince) {
        controller->HeldSince = failedAt;
        char reason[UPDATERHOLD_REASON_SIZE];
        int told = 0;
        UpdaterHold_GetReason(path, reason, sizeof(reason), &told);
        if (told)
            Patcher_Log(PATCHER_LOG_WARNING,
                        "The self-update of [%s] failed %I64d s ago: release %d waits %I64d s or "
                        "for another publication",
                        controller->Name, now - failedAt, target, left);
        else
            PackageController_InternalTellHeld(controller->Name, now - failedAt, reason, target,
                                               left);
    }
    return 1;
}

// Whether the installed files of an incremental package are to be laid anew
// from the first release: the installed release came from another publication
// than the one the site serves (the version document records it), its files
// proved not to be that release's, or the site's release of that number has
// other content than the one installed (a release pulled and published again:
// a publication that only adds releases keeps its stamp). The site's deltas
// apply to its own publication's files only, and a file no delta touches would
// stay the other publication's for good; its first release's store holds every
// file whole. An installation whose publication is not recorded, or whose
// release's content is not, is taken as it is.
static int PackageController_InternalLayAnew(PackageControllerStruct *controller, int type,
                                             int32_t installed) {
    int32_t recorded = PATCHER_STAMP_UNKNOWN, stamp = 0, hasBaseLine = 0;
    PackageVersion_GetInstalledStamp(controller->Version, &recorded);
    Package_GetDeployStamp(controller->PackageDoc, &stamp);
    Package_GetHasBaseLine(controller->PackageDoc, &hasBaseLine);
    if (controller->Task != nullptr || installed < 0 || hasBaseLine == 1 ||
        (type != PACKAGE_TYPE_INCREMENTAL && type != PACKAGE_TYPE_INCREMENTAL_VCDIFF))
        return 0;
    if (recorded == PATCHER_STAMP_UNKNOWN || recorded == stamp) {
        const char *digest = "";
        PackageVersion_GetInstalledDigest(controller->Version, &digest);
        const char *served = PackageController_InternalOtherDigest(controller, installed, digest);
        if (served == nullptr)
            return 0;
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Release %d of [%s] is not the one the site serves under that number "
                    "(content %s, the site's %s): it is installed anew from the first "
                    "release",
                    installed, controller->Name, digest, served);
        return 1;
    }
    if (recorded == PATCHER_STAMP_UNVERIFIED)
        Patcher_Log(PATCHER_LOG_WARNING,
                    "The files of [%s] did not verify as release %d: it is installed anew from "
                    "the first release",
                    controller->Name, installed);
    else
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Release %d of [%s] came from publication %d, the site serves publication "
                    "%d: it is installed anew from the first release",
                    installed, controller->Name, recorded, stamp);
    return 1;
}

// Offers the next release, or reports that there is none.
static void PackageController_InternalOffer(PackageControllerStruct *controller, int type) {
    int32_t latest = -1, installed = -1, hasBaseLine = 0;
    char latestName[PATCHER_SHORT_NAME_SIZE] = "";
    const char *installedName = "";
    const PackageRelease *latestRelease = nullptr;
    Package_GetLatestRelease(controller->PackageDoc, &latest, latestName, &latestRelease);
    Package_GetHasBaseLine(controller->PackageDoc, &hasBaseLine);
    PackageVersion_GetVersion(controller->Version, &installed);
    if (hasBaseLine == 1 && installed == -1) {
        PackageVersion_ResetVersion(controller->Version);
        installed = 0;
    }
    PackageVersion_GetName(controller->Version, &installedName);
    char typeName[PACKAGE_TYPE_NAME_SIZE];
    Patcher_GetPackageTypeName(typeName, type);
    Patcher_Log(PATCHER_LOG_INFO, "Version retrieved [%s] %d/%d [%s]/[%s] type [%s]",
                controller->Name, latest, installed, latestName, installedName, typeName);
    if (PackageController_InternalLayAnew(controller, type, installed)) {
        PackageVersion_ForgetVersion(controller->Version);
        installed = -1;
    }
    if (controller->Task != nullptr) {
        if (controller->LastStatus.State == PATCHER_STATE_WAITFORLIVE && latestRelease != nullptr &&
            latestRelease->DescriptorType == PACKAGE_DESCRIPTOR_MIN)
            PatcherTask_SetLive(controller->Task);
        return;
    }
    const PackageRelease *next = nullptr;
    if (latest <= installed || !Package_FindNextRelease(controller->PackageDoc, installed, &next)) {
        PackageController_InternalNoUpdate(controller, type);
        return;
    }
    if (PackageController_InternalIsHeld(controller, next->Version)) {
        PackageController_InternalNoUpdate(controller, type);
        return;
    }
    const char *runtime = "";
    Package_GetMinimumRuntime(controller->PackageDoc, &runtime);
    if (PackageController_InternalNeedsNewerRuntime(runtime))
        Patcher_Log(PATCHER_LOG_WARNING,
                    "The current runtime version (%s) is less than the requested version (%s).  "
                    "Not all requested features may work properly.",
                    kRuntimeVersion, runtime);
    PatcherVersionCheckRecord *record = &controller->VersionCheck;
    memset(record, 0, sizeof(*record));
    record->PackageType = type;
    Zyl_StrCopy(record->CurrentName, installedName, sizeof(record->CurrentName));
    record->CurrentVersion = installed;
    Zyl_StrCopy(record->TargetName, next->Name, sizeof(record->TargetName));
    record->TargetVersion = next->Version;
    controller->VersionChoicePending = 1;
    controller->RequestGeneration++;
}

// Evaluates a freshly read ".package" document.
static void PackageController_InternalEvaluate(PackageControllerStruct *controller) {
    PackageController_InternalResumeCheck(controller);
    int32_t type = 0;
    Package_GetType(controller->PackageDoc, &type);
    char typeName[PACKAGE_TYPE_NAME_SIZE];
    if (!Patcher_GetPackageTypeName(typeName, type)) {
        Patcher_ReportError(PATCHER_ERROR_WORD, "Unsupported update type [%s]", typeName);
        return;
    }
    if (type == PACKAGE_TYPE_MAINTENANCE) {
        const PackageMaintenance *maintenance = nullptr;
        Package_GetMaintenance(controller->PackageDoc, &maintenance);
        PatcherMaintenanceRecord record;
        static_assert(sizeof(record) == sizeof(*maintenance), "maintenance records match");
        memcpy(&record, maintenance, sizeof(record));
        Patcher_QueueMaintenance(controller->Owner, controller->Name, &record);
        return;
    }
    PackageController_InternalOffer(controller, type);
}

int PackageController_EndFetch(PackageControllerStruct *controller, int filed) {
    ZYL_CHECK_TAG(controller, kTag);
    controller->FetchState = PACKAGE_FETCH_IDLE;
    int fetched = controller->FetchResult == 1 && controller->FetchContent != nullptr;
    if (filed && fetched) {
        // What the document's reader finds wrong names the package and its site.
        char url[PATCHER_NAME_SIZE];
        char context[PATCHER_LOG_LINE_SIZE];
        PackageController_GetPackageURL(controller, url);
        Zyl_FormatString(context, sizeof(context),
                         "Unable to read the package document of [%s] [%s]", controller->Name, url);
        Patcher_SetErrorContext(context);
        fetched = Package_LoadBuffer(controller->PackageDoc, controller->FetchContent);
        Patcher_SetErrorContext(nullptr);
    }
    PatcherFetch_Free(&controller->FetchContent, controller->FetchSize);
    controller->FetchResult = 0;
    if (!filed)
        return 1;
    if (fetched) {
        controller->FailureCount = 0;
        PackageController_InternalEvaluate(controller);
        return 1;
    }
    controller->FailureCount++;
    if (controller->FailureCount < controller->FailureLimit) {
        controller->Countdown = kRetryAfterFailure;
    } else {
        char url[PATCHER_NAME_SIZE];
        PackageController_GetPackageURL(controller, url);
        Patcher_ReportError(1, "Unable to retrieve version [%s]", url);
    }
    return 1;
}

int PackageController_TickAndFetch(double elapsed, PackageControllerStruct *controller) {
    PackageController_Tick(elapsed, controller);
    if (PackageController_BeginFetch(controller)) {
        PackageController_RunFetch(controller);
        PackageController_EndFetch(controller, 1);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Request step
// ---------------------------------------------------------------------------

int PackageController_GatherRequests(PackageControllerStruct *controller,
                                     PackageControllerRequest *request) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(request);
    memset(request, 0, sizeof(*request));
    request->Controller = controller;
    request->Serial = controller->Serial;
    request->Generation = controller->RequestGeneration;
    Zyl_StrCopy(request->Name, controller->Name, sizeof(request->Name));
    if (controller->VersionChoicePending) {
        request->AskVersion = 1;
        request->OfferedTarget = controller->VersionCheck.TargetVersion;
        request->ChosenTarget = request->OfferedTarget;
        request->VersionRecord = controller->VersionCheck;
    }
    int state = controller->LastStatus.State;
    int done = state == PATCHER_STATE_PREPROCESS ? controller->PreProcessDone
                                                 : controller->PostProcessDone;
    if ((state == PATCHER_STATE_PREPROCESS || state == PATCHER_STATE_POSTPROCESS) && !done &&
        controller->Task != nullptr) {
        request->AskProcess = state;
        PatcherTask_GetOutputPath(controller->Task, request->Process.OutputPath);
        PatcherTask_GetCopyPath(controller->Task, request->Process.CopyPath);
    } else if (state == PATCHER_STATE_ALLOWRESTART) {
        request->AskRestart = controller->AllowRestart == 0;
    } else if (state != PATCHER_STATE_PREPROCESS && state != PATCHER_STATE_POSTPROCESS) {
        controller->PreProcessDone = 0;
        controller->AllowRestart = 0;
        controller->PostProcessDone = 0;
    }
    return 1;
}

int PackageController_AskRequests(Patcher *patcher, PackageControllerRequest *request) {
    ZYL_CHECK_PTR(request);
    if (request->AskVersion)
        Patcher_CallVersionCheck(request->Name, patcher, &request->ChosenTarget,
                                 &request->VersionRecord);
    if (request->AskProcess != 0) {
        request->Hold = 0;
        if (request->AskProcess == PATCHER_STATE_PREPROCESS)
            Patcher_CallPreProcess(request->Name, patcher, &request->Hold, &request->Process);
        else
            Patcher_CallPostProcess(request->Name, patcher, &request->Hold, &request->Process);
    }
    if (request->AskRestart) {
        request->Allow = 1;
        Patcher_CallAllowRestart(patcher, &request->Allow, request->Name);
    }
    return 1;
}

// Fails the task for release that could not be prepared (its download folder
// could not be made: an installation the user may not write), as a task that
// failed at its start: its reason and next try are said at once, where the
// controller would wait for its next fetch, half an hour, saying nothing.
// Nothing was written: the installation stays as it was.
static void PackageController_InternalUnprepared(PackageControllerStruct *controller, int type,
                                                 const PackageRelease *release) {
    PatcherPackageStatus status;
    PatcherPackageStatus_Init(&status);
    const char *installedName = "";
    PackageVersion_GetVersion(controller->Version, &status.CurrentVersion);
    PackageVersion_GetName(controller->Version, &installedName);
    Zyl_StrCopy(status.CurrentName, installedName, sizeof(status.CurrentName));
    status.TargetVersion = release->Version;
    Zyl_StrCopy(status.TargetName, release->Name, sizeof(status.TargetName));
    status.PackageDescriptorType = release->DescriptorType;
    status.PackageType = type;
    status.State = PATCHER_STATE_FAILED;
    if (controller->FailedStep == nullptr)
        controller->FailedStep = "its update task could not be prepared";
    PackageController_OnTaskState(&status, controller, type, PATCHER_STATE_FAILED,
                                  PATCHER_STATE_IDLE);
}

// Algorithm "choose version" with the front end's answer.
static void PackageController_InternalChoose(PackageControllerStruct *controller, int32_t answer) {
    int32_t offered = controller->VersionCheck.TargetVersion;
    int32_t type = controller->VersionCheck.PackageType;
    int32_t target = offered;
    if (answer != offered) {
        if (type == PACKAGE_TYPE_PROGRESSIVE || type == PACKAGE_TYPE_PROGRESSIVE_VCDIFF) {
            char typeName[PACKAGE_TYPE_NAME_SIZE];
            Patcher_GetPackageTypeName(typeName, type);
            Patcher_Log(PATCHER_LOG_WARNING,
                        "Target version cannot be changed using update type [%s]", typeName);
        } else {
            int32_t chosen = answer < 1 ? 0 : answer;
            target = chosen < offered ? chosen : offered;
        }
    }
    controller->VersionChoicePending = 0;
    int32_t installed = -1;
    PackageVersion_GetVersion(controller->Version, &installed);
    if (installed >= target) {
        Patcher_Log(PATCHER_LOG_INFO, "Update suppressed due to event request [%d/%d,%d]",
                    installed, offered, target);
        PackageController_InternalNoUpdate(controller, type);
        return;
    }
    const PackageRelease *release = nullptr;
    if (!Package_FindRelease(controller->PackageDoc, target, &release)) {
        Patcher_ReportError(PATCHER_ERROR_WORD, "Unable to locate specified version");
        return;
    }
    if (!PatcherTask_StartThread(&controller->Task, controller->Owner, controller)) {
        // Offered again after the next fetch.
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to start the update task [%s]", controller->Name);
        return;
    }
    if (!PatcherTask_InitNew(controller->Task, &controller->Options, controller->Path,
                             controller->Name, controller->Version, controller->PackageDoc,
                             release)) {
        PatcherTask_StopThread(&controller->Task);
        PackageController_InternalUnprepared(controller, type, release);
    }
}

int PackageController_StoreAnswers(PackageControllerStruct *controller,
                                   const PackageControllerRequest *request) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(request);
    if (request->Serial != controller->Serial)
        return 0;
    if (request->AskVersion && controller->VersionChoicePending &&
        request->Generation == controller->RequestGeneration && controller->Task == nullptr)
        PackageController_InternalChoose(controller, request->ChosenTarget);
    if (request->AskProcess == PATCHER_STATE_PREPROCESS && request->Hold == 0)
        controller->PreProcessDone = 1;
    if (request->AskProcess == PATCHER_STATE_POSTPROCESS && request->Hold == 0)
        controller->PostProcessDone = 1;
    // The task waits for this answer: let it go on now, not at its next second.
    if (request->AskProcess != 0 && request->Hold == 0 && controller->Task != nullptr)
        PatcherTask_Nudge(controller->Task);
    if (request->AskRestart)
        controller->AllowRestart = request->Allow;
    return 1;
}

int PackageController_ProcessTaskRequests(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    PackageControllerRequest request;
    PackageController_GatherRequests(controller, &request);
    PackageController_AskRequests(controller->Owner, &request);
    return PackageController_StoreAnswers(controller, &request);
}

int PackageController_IsPreProcessDone(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    return controller->PreProcessDone == 1;
}

int PackageController_IsPostProcessDone(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    return controller->PostProcessDone == 1;
}

int PackageController_RefuseRestart(PackageControllerStruct *controller) {
    ZYL_CHECK_TAG(controller, kTag);
    controller->AllowRestart = 0;
    return 1;
}

int PackageController_GetRestartAllowed(PackageControllerStruct *controller, int32_t *allowed) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(allowed);
    *allowed = controller->AllowRestart;
    return controller->AllowRestart;
}
