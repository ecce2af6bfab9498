// The package controller's record: creation with its package and version
// documents, options and the active flag (both passed on to a running task),
// destruction with its task. The periodic fetch and the request step are in
// packagecontroller_steps.cpp.
#include "patcher/packagecontroller.h"

#include "core/oshelper.h"
#include "core/zyl.h"
#include "patcher/documentfetch.h"
#include "patcher/package.h"
#include "patcher/packagecontroller_private.h"
#include "patcher/packageversion.h"
#include "patcher/patcher.h"
#include "patcher/patcherevents.h"
#include "patcher/patcherlog.h"
#include "patcher/patchertask.h"
#include "patcher/pathsafety.h"

#include <atomic>
#include <cstring>

// Builds, hands out and tears down the record that the periodic and request steps work on.
// Creation settles every text before the two documents are made, so a refused controller has only
// its own memory to give back. Setters write the record first and then forward to a running task;
// a task started later takes its options from the record. Nothing here locks, so callers hold the
// API mutex.
const char PackageController_Tag[] = "..\\..\\shared\\packagecontroller.c";
static const char *const kTag = PackageController_Tag;

// Incremented before use, so the first controller gets 1. StoreAnswers compares serials, which
// keeps an answer gathered for one controller from reaching another.
static std::atomic<uint64_t> gSerial{0};

int PackageController_Create(const char *url, const char *path,
                             PackageControllerStruct **controller, const char *name) {
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(controller);
    ZYL_CHECK_PTR(name);
    *controller = nullptr;
    PackageControllerStruct *created = ZYL_NEW(PackageControllerStruct);
    created->Tag = kTag;
    created->Active = 1;
    created->RetrievalPeriod = PACKAGE_CONTROLLER_PERIOD;
    // With 3, the first and second failed fetches in a row are each retried after 30 s; the third
    // reports an error and leaves the countdown at the full retrieval period.
    created->FailureLimit = 3;
    created->Serial = ++gSerial;
    Patcher_InitPackageOptions(&created->Options);
    // From here fits is 1 while all is well, 0 when a text or path step failed, and -1 when the
    // folder was refused and already logged, so the general warning below is not added to it.
    int fits = Zyl_StrCopy(created->Name, name, sizeof(created->Name)) &&
               Zyl_StrCopy(created->Url, url, sizeof(created->Url));
    if (fits && path[0] == 0)
        fits = Zyl_GetCurrentDirectory(created->Path, sizeof(created->Path));
    else if (fits)
        fits = Zyl_StrCopy(created->Path, path, sizeof(created->Path));
    // Normalised before the folder check, so the check sees the path as stored. The closing '/'
    // matters: GetVersionPath joins path and name with no separator, "C:/Game/" and "App" giving
    // "C:/Game/App.version".
    if (fits)
        fits = Zyl_NormalizePath(created->Path, 1, sizeof(created->Path));
    if (fits && !PathSafety_IsSafeFolder(created->Path)) {
        // A relative path (or one the expansion would refuse for another
        // reason) is refused here rather than after the whole download.
        Patcher_Log(PATCHER_LOG_WARNING,
                    "PackageController_Create(): refusing the installation path [%s] of [%s]: "
                    "it must be an absolute folder",
                    path, name);
        fits = -1;
    }
    if (fits != 1) {
        if (fits == 0)
            Patcher_Log(PATCHER_LOG_WARNING,
                        "PackageController_Create(): unusable name, URL or path for [%s]", name);
        created->Tag = Zyl_DeadTag;
        ZYL_FREE(created, sizeof(PackageControllerStruct));
        return 0;
    }
    Package_Create(&created->PackageDoc);
    PackageVersion_Create(&created->Version);
    *controller = created;
    return 1;
}

int PackageController_Destroy(PackageControllerStruct **controller) {
    ZYL_CHECK_PTR(controller);
    PackageControllerStruct *doomed = *controller;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    // The task goes first: its thread holds this controller and reads answers from it, so the
    // record and documents must outlive it. The caller also waits until IsFetching gives 0,
    // because RunFetch writes the content without the mutex.
    PatcherTask_StopThread(&doomed->Task);
    PackageVersion_Destroy(&doomed->Version);
    Package_Destroy(&doomed->PackageDoc);
    PatcherFetch_Free(&doomed->FetchContent, doomed->FetchSize);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(PackageControllerStruct));
    *controller = nullptr;
    return 1;
}

int PackageController_SetPatcher(PackageControllerStruct *controller, Patcher *patcher) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(patcher);
    controller->Owner = patcher;
    return 1;
}

int PackageController_GetActive(PackageControllerStruct *controller, int32_t *active) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(active);
    *active = controller->Active;
    return 1;
}

// Tick counts down only while this is exactly 1, so a paused controller resumes with the seconds
// it had left. A fetch already pending still runs.
int PackageController_SetActive(PackageControllerStruct *controller, int active) {
    ZYL_CHECK_TAG(controller, kTag);
    controller->Active = active;
    if (controller->Task != nullptr)
        PatcherTask_SetActive(controller->Task, active);
    return 1;
}

int PackageController_GetOptions(PackageControllerStruct *controller, PackageOptions *options) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(options);
    *options = controller->Options;
    return 1;
}

int PackageController_SetOptions(PackageControllerStruct *controller,
                                 const PackageOptions *options) {
    ZYL_CHECK_TAG(controller, kTag);
    ZYL_CHECK_PTR(options);
    controller->Options = *options;
    // The command is a text wherever it came from.
    controller->Options.RestartCommand[PACKAGE_OPTIONS_COMMAND_SIZE - 1] = 0;
    // The task gets the stored copy, whose command is terminated, not the caller's.
    if (controller->Task != nullptr)
        PatcherTask_SetOptions(controller->Task, &controller->Options);
    return 1;
}

// No sizes are passed, so each buffer must be as large as the record's own field.
int PackageController_GetTexts(PackageControllerStruct *controller, char *name, char *path,
                               char *url) {
    ZYL_CHECK_TAG(controller, kTag);
    if (name != nullptr)
        Zyl_StrCopy(name, controller->Name, PATCHER_NAME_SIZE);
    if (path != nullptr)
        Zyl_StrCopy(path, controller->Path, PATCHER_NAME_SIZE);
    if (url != nullptr)
        Zyl_StrCopy(url, controller->Url, PACKAGE_CONTROLLER_URL_SIZE);
    return 1;
}
