// The scripted download client: downloads are records whose state and figures
// the driver sets; one mutex guards the table and every record, and the state
// callback runs inside it, as a real client calls it with a download's lock held.
#include "patcher/scriptedclient.h"

#include "core/alert.h"
#include "core/zyl.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/scriptedclient_private.h"

#include <atomic>
#include <cstring>

// Serves two operation tables of a download client that differ in their name and add entry: one
// leaves each download to a driver's calls, the other gives it a worker thread. Calls through the
// tables carry the client object itself, driver calls carry a PatcherClient that is first resolved
// to it, and both then look the download up by name. The worker holds a pointer to its record
// instead. Every state change, from driver or worker, goes through one locked transition that
// logs, stores the state and calls back. Removal only marks a record, which is freed once its name
// is added again or the client is destroyed, after its worker is joined.
static const char kTag[] = "ScriptedClient";
// Each record points to the tag of its kind, so that a void pointer from the table or the
// dispatcher can be checked after its cast.
static const char kDownloadTag[] = "ScriptedDownload";

// Process-wide and shared by both tables. They are atomic because no client's mutex covers them:
// creation has to count and fail before a client exists.
static std::atomic<int> gFailCreates{0};
static std::atomic<int> gStartups{0}, gShutdowns{0}, gCreates{0}, gDestroys{0};

static int ScriptedClient_InternalStartup(void) {
    gStartups++;
    return 1;
}

static int ScriptedClient_InternalShutdown(void) {
    gShutdowns++;
    return 1;
}

// On failure *object stays null, and the creation is not counted.
static int ScriptedClient_InternalCreate(void **object, const char *registryPath,
                                         const char *settingsUrl, const PatcherOptions *options) {
    *object = nullptr;
    int failures = gFailCreates.load();
    // Takes one failure from the budget. A lost exchange reloads failures, so two concurrent
    // creations cannot use up the same one. With a budget of 2, the first call swaps 2 for 1 and
    // the second 1 for 0; both still hold their old value above 0 and fail. The third reads 0,
    // skips the loop and succeeds.
    while (failures > 0 && !gFailCreates.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0) {
        Zyl_Print("Unable to create PatcherClient thread (%d)\n", 11);
        return 0;
    }
    ScriptedClient *created = ZYL_NEW(ScriptedClient);
    created->Tag = kTag;
    Event_Create(&created->Answers);
    // Set from the start, so that status queries pass straight through until a driver holds them.
    Event_Set(created->Answers, 1);
    Mutex_Create(&created->Mutex);
    HashTable_Create(&created->Downloads);
    Zyl_StrCopy(created->Info.RegistryPath, registryPath, sizeof(created->Info.RegistryPath));
    Zyl_StrCopy(created->Info.SettingsUrl, settingsUrl, sizeof(created->Info.SettingsUrl));
    created->Info.Options = *options;
    gCreates++;
    *object = created;
    return 1;
}

// Stops and joins the download's worker, then frees the record. The client's
// mutex must not be held: the worker may be waiting for it.
static void ScriptedClient_InternalFree(ScriptedDownload *download) {
    // Raised before the join, since a worker that is paused or in mid-transfer ends early only
    // when it sees the flag. Raising it again after a removal does no harm.
    StopFlag_Set(&download->Stop, 1);
    // Null for a download of the plain table, which has no thread to join.
    if (download->Worker != nullptr) {
        Thread_Wait(download->Worker, THREAD_WAIT_INFINITE);
        Thread_Close(&download->Worker);
    }
    // Marks the memory dead before it is released, so that a tag check on a stale pointer has a
    // chance to catch it.
    download->Tag = Zyl_DeadTag;
    ZYL_FREE(download, sizeof(ScriptedDownload));
}

// Takes no lock, so the caller must make sure that no other thread is still using the client. A
// status query still waiting on Answers would be left with a closed event.
static int ScriptedClient_InternalDestroy(void **object) {
    ScriptedClient *doomed = static_cast<ScriptedClient *>(*object);
    ZYL_CHECK_TAG(doomed, kTag);
    HashTableNodeStruct *node = nullptr;
    // Raises every stop flag before the first join, so that the workers wind down side by side.
    // With three running, a single pass would tell the second to stop only after the first had
    // ended.
    for (int more = HashTable_GetFirstNode(doomed->Downloads, &node); more == 1;
         more = HashTable_GetNextNode(doomed->Downloads, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        StopFlag_Set(&static_cast<ScriptedDownload *>(value)->Stop, 1);
    }
    // The workers take the mutex to report; none is held while they are joined.
    for (int more = HashTable_GetFirstNode(doomed->Downloads, &node); more == 1;
         more = HashTable_GetNextNode(doomed->Downloads, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        ScriptedClient_InternalFree(static_cast<ScriptedDownload *>(value));
    }
    // The table, mutex and event go only after the last join, because a worker uses the mutex
    // until it returns.
    HashTable_Destroy(&doomed->Downloads);
    Mutex_Close(&doomed->Mutex);
    Event_Close(&doomed->Answers);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(ScriptedClient));
    *object = nullptr;
    gDestroys++;
    return 1;
}

// Only asks the workers to stop: it neither waits for them nor changes a state. The records stay
// in the table and can still be queried; the joins happen in ScriptedClient_InternalDestroy or
// when a removed name is added again.
static int ScriptedClient_InternalStop(void *object) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    client->Info.StopCalls++;
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(client->Downloads, &node); more == 1;
         more = HashTable_GetNextNode(client->Downloads, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        StopFlag_Set(&static_cast<ScriptedDownload *>(value)->Stop, 1);
    }
    MUTEX_UNLOCK(client->Mutex);
    return 1;
}

static int ScriptedClient_InternalSetOptions(void *object, const PatcherOptions *options) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    client->Info.Options = *options;
    client->Info.SetOptionsCalls++;
    MUTEX_UNLOCK(client->Mutex);
    return 1;
}

static int ScriptedClient_InternalSetSettingsCallback(void *object,
                                                      PatcherClientSettingsForwarder callback,
                                                      void *userData) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    // Callback and user data change under one lock, so that ScriptedClient_DeliverSettings cannot
    // pair a new callback with the old data. A null callback uninstalls it.
    client->SettingsCallback = callback;
    client->SettingsUserData = userData;
    client->Info.HasSettingsCallback = callback != nullptr;
    MUTEX_UNLOCK(client->Mutex);
    return 1;
}

// The download of that name, with the client's mutex held; null when not held.
static ScriptedDownload *ScriptedClient_InternalFind(ScriptedClient *client, const char *name) {
    void *value = nullptr;
    if (HashTable_Get(&value, name, client->Downloads) != 1)
        return nullptr;
    ScriptedDownload *download = static_cast<ScriptedDownload *>(value);
    ZYL_CHECK_TAG(download, kDownloadTag);
    return download;
}

// Adds the download; with web 1 a worker fetches it over HTTP.
static int ScriptedClient_InternalAddDownload(void *object, PatcherClient *dispatcher,
                                              const int32_t *switches, const char *name,
                                              const char *skinSource, const char *metafile,
                                              const char *outputPath,
                                              PatcherClientStateFunc callback, void *userData,
                                              const int32_t *elementOptions, int web) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    // Kept for the callbacks, which pass it as their first argument. It is stored before the new
    // record exists, so no callback for that record can run without it.
    client->Client = dispatcher;
    ScriptedDownload *held = ScriptedClient_InternalFind(client, name);
    if (held != nullptr && held->Info.Removed) {
        // A removed download is gone for good, as the client's next pass
        // destroys it: the name may be used again.
        HashTable_Remove(client->Downloads, name);
        // The record is out of the table by now, so no other call can find it while the mutex is
        // released for the join.
        MUTEX_UNLOCK(client->Mutex);
        ScriptedClient_InternalFree(held);
        MUTEX_LOCK(client->Mutex);
        // Looks again because another thread may have added the same name while the mutex was
        // released. In that case this call is refused as a duplicate.
        held = ScriptedClient_InternalFind(client, name);
    }
    if (held != nullptr) {
        MUTEX_UNLOCK(client->Mutex);
        Patcher_Log(PATCHER_LOG_WARNING, "PatcherClient_Add(): already added");
        return 0;
    }
    ScriptedDownload *download = ZYL_NEW(ScriptedDownload);
    download->Tag = kDownloadTag;
    Zyl_StrCopy(download->Name, name, sizeof(download->Name));
    download->Callback = callback;
    download->UserData = userData;
    download->Owner = client;
    // Defaults until the worker stores what it read from the container; a download of the plain
    // table keeps them.
    ServerOptions_SetDefaults(&download->Options);
    ScriptedDownloadInfo *info = &download->Info;
    Zyl_StrCopy(info->SkinSource, skinSource, sizeof(info->SkinSource));
    Zyl_StrCopy(info->Metafile, metafile, sizeof(info->Metafile));
    Zyl_StrCopy(info->OutputPath, outputPath, sizeof(info->OutputPath));
    // Copies whole arrays, so the caller must pass PATCHER_SWITCH_COUNT switches and, below,
    // PATCHER_ELEMENT_OPTION_COUNT element options.
    memcpy(info->Switches, switches, sizeof(info->Switches));
    memcpy(info->ElementOptions, elementOptions, sizeof(info->ElementOptions));
    PatcherDownloadStatus_Init(&info->Status);
    info->Active = 1;
    int result = HashTable_Set(client->Downloads, download->Name, download);
    // The thread starts last, so that a failed insert leaves no worker to join. A started worker
    // blocks at its first lock until this function releases the mutex, and so sees a finished
    // record.
    if (result == 1 && web && Thread_Create(&download->Worker, download, ScriptedWeb_Run) != 1) {
        HashTable_Remove(client->Downloads, download->Name);
        Zyl_Print("Unable to create PatcherClient thread (%d)\n", 11);
        result = 0;
    }
    if (result == 1) {
        client->Info.AddCalls++;
    } else {
        // Freed here and not through ScriptedClient_InternalFree, which must not be called with
        // the mutex held. No worker exists on this path.
        download->Tag = Zyl_DeadTag;
        ZYL_FREE(download, sizeof(ScriptedDownload));
    }
    MUTEX_UNLOCK(client->Mutex);
    return result;
}

static int ScriptedClient_InternalAdd(void *object, PatcherClient *dispatcher,
                                      const int32_t *switches, const char *name,
                                      const char *skinSource, const char *metafile,
                                      const char *outputPath, PatcherClientStateFunc callback,
                                      void *userData, const int32_t *elementOptions) {
    return ScriptedClient_InternalAddDownload(object, dispatcher, switches, name, skinSource,
                                              metafile, outputPath, callback, userData,
                                              elementOptions, 0);
}

static int ScriptedClient_InternalAddWeb(void *object, PatcherClient *dispatcher,
                                         const int32_t *switches, const char *name,
                                         const char *skinSource, const char *metafile,
                                         const char *outputPath, PatcherClientStateFunc callback,
                                         void *userData, const int32_t *elementOptions) {
    return ScriptedClient_InternalAddDownload(object, dispatcher, switches, name, skinSource,
                                              metafile, outputPath, callback, userData,
                                              elementOptions, 1);
}

// Marks the record and raises its stop flag but does not join the worker, which may be waiting for
// the mutex held here. Removing the same name again still finds the record, returns 1 and is
// counted again.
static int ScriptedClient_InternalRemove(void *object, const char *name) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(client, name);
    if (download != nullptr) {
        download->Info.Removed = 1;
        StopFlag_Set(&download->Stop, 1);
        client->Info.RemoveCalls++;
    }
    MUTEX_UNLOCK(client->Mutex);
    return download != nullptr;
}

// The status as a query or a callback sees it: the active word is the
// download's flag only while it downloads.
static void ScriptedClient_InternalStatus(const ScriptedDownload *download,
                                          PatcherDownloadStatus *status) {
    *status = download->Info.Status;
    // Replaces whatever active word the figures carried. With the flag at 0, a download in SCAN
    // still shows 1, while one in DOWNLOAD shows 0.
    status->Active = status->State == PATCHER_DOWNLOAD_STATE_DOWNLOAD ? download->Info.Active : 1;
}

// An unknown name leaves *status untouched and returns 0, but it too waits while answers are held.
static int ScriptedClient_InternalGetStatus(void *object, const char *name,
                                            PatcherDownloadStatus *status) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(client, name);
    if (download != nullptr) {
        download->Info.StatusQueries++;
        ScriptedClient_InternalStatus(download, status);
    }
    MUTEX_UNLOCK(client->Mutex);
    int answer = 0;
    // Waits with the mutex released, because the driver needs it to change the download while the
    // answer is held; *status keeps the values copied before the wait. From here on the record may
    // be freed by another thread, so download is only compared with null and not followed.
    EVENT_WAIT(client->Answers, &answer, -1);
    return download != nullptr;
}

static int ScriptedClient_InternalSetSwitches(void *object, const char *name,
                                              const int32_t *switches) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(client, name);
    if (download != nullptr) {
        memcpy(download->Info.Switches, switches, sizeof(download->Info.Switches));
        download->Info.SwitchCalls++;
    }
    MUTEX_UNLOCK(client->Mutex);
    return download != nullptr;
}

static int ScriptedClient_InternalSetActive(void *object, const char *name, int flag) {
    ScriptedClient *client = static_cast<ScriptedClient *>(object);
    MUTEX_LOCK(client->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(client, name);
    if (download != nullptr) {
        // Only stores the flag. A worker reads it in ScriptedClient_InternalGoOn before each range
        // request, so a pause takes effect between requests and does not cut one short.
        download->Info.Active = flag;
        download->Info.ActiveCalls++;
    }
    MUTEX_UNLOCK(client->Mutex);
    return download != nullptr;
}

// The entries are matched by position, so their order must follow the members of
// PatcherClientOperations.
const PatcherClientOperations ScriptedClient_Operations = {
    "scripted",
    ScriptedClient_InternalStartup,
    ScriptedClient_InternalShutdown,
    ScriptedClient_InternalCreate,
    ScriptedClient_InternalDestroy,
    ScriptedClient_InternalStop,
    ScriptedClient_InternalSetOptions,
    ScriptedClient_InternalSetSettingsCallback,
    ScriptedClient_InternalAdd,
    ScriptedClient_InternalRemove,
    ScriptedClient_InternalGetStatus,
    ScriptedClient_InternalSetSwitches,
    ScriptedClient_InternalSetActive,
};

// Creation, destruction and all other entries but the add are shared with the plain table, so both
// kinds of client have the same object layout and the driver calls work on either.
const PatcherClientOperations ScriptedClient_WebOperations = {
    "scripted-web",
    ScriptedClient_InternalStartup,
    ScriptedClient_InternalShutdown,
    ScriptedClient_InternalCreate,
    ScriptedClient_InternalDestroy,
    ScriptedClient_InternalStop,
    ScriptedClient_InternalSetOptions,
    ScriptedClient_InternalSetSettingsCallback,
    ScriptedClient_InternalAddWeb,
    ScriptedClient_InternalRemove,
    ScriptedClient_InternalGetStatus,
    ScriptedClient_InternalSetSwitches,
    ScriptedClient_InternalSetActive,
};

// Replaces what is left of an earlier budget instead of adding to it; 0 or less lets the next
// creation succeed.
int ScriptedClient_FailCreates(int count) {
    gFailCreates.store(count);
    return 1;
}

// Each counter is read on its own, so the four values form one consistent picture only while no
// client is starting, stopping, being created or destroyed.
int ScriptedClient_GetCounts(ScriptedClientCounts *counts) {
    ZYL_CHECK_PTR(counts);
    counts->Startups = gStartups.load();
    counts->Shutdowns = gShutdowns.load();
    counts->Creates = gCreates.load();
    counts->Destroys = gDestroys.load();
    return 1;
}

// Also cancels creation failures that are still pending.
int ScriptedClient_ResetCounts(void) {
    gStartups.store(0);
    gShutdowns.store(0);
    gCreates.store(0);
    gDestroys.store(0);
    gFailCreates.store(0);
    return 1;
}

// Asks for the object under each table in turn, as a client answers only for the one it was
// created with. A client of neither kind is fatal, so callers need no null check.
static ScriptedClient *ScriptedClient_InternalOf(PatcherClient *client) {
    void *object = nullptr;
    if (PatcherClient_GetObject(client, &ScriptedClient_Operations, &object) != 1 &&
        PatcherClient_GetObject(client, &ScriptedClient_WebOperations, &object) != 1)
        ZYL_FATAL("Assertion failed (scripted client)\nNot a scripted download client\n");
    ScriptedClient *scripted = static_cast<ScriptedClient *>(object);
    ZYL_CHECK_TAG(scripted, kTag);
    return scripted;
}

int ScriptedClient_GetInfo(PatcherClient *client, ScriptedClientInfo *info) {
    ZYL_CHECK_PTR(info);
    ScriptedClient *scripted = ScriptedClient_InternalOf(client);
    MUTEX_LOCK(scripted->Mutex);
    *info = scripted->Info;
    MUTEX_UNLOCK(scripted->Mutex);
    // Taken from the event, not from the stored info, which has no count of waiters. A query
    // copies its status before it waits, so once this shows 1 a driver can change the download
    // knowing that the held answer is the old one.
    info->HeldAnswers = Event_GetWaiting(scripted->Answers);
    return 1;
}

int ScriptedClient_HoldAnswers(PatcherClient *client, int hold) {
    return Event_Set(ScriptedClient_InternalOf(client)->Answers, hold ? 0 : 1);
}

int ScriptedClient_GetDownload(PatcherClient *client, const char *name,
                               ScriptedDownloadInfo *info) {
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(info);
    // An unknown name thus gives all zeros, not the caller's leftovers. A removed download is
    // still found, with Removed set.
    memset(info, 0, sizeof(*info));
    ScriptedClient *scripted = ScriptedClient_InternalOf(client);
    MUTEX_LOCK(scripted->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(scripted, name);
    if (download != nullptr)
        *info = download->Info;
    MUTEX_UNLOCK(scripted->Mutex);
    return download != nullptr;
}

// Calls the download's state callback with its status (client mutex held).
static void ScriptedClient_InternalCall(ScriptedClient *scripted, ScriptedDownload *download) {
    if (download->Callback == nullptr || download->Info.Removed)
        return;
    PatcherDownloadStatus status;
    ScriptedClient_InternalStatus(download, &status);
    // A callback reports active even for a paused download: with the flag at 0 in DOWNLOAD, a
    // query answers 0 but the callback gets 1.
    if (status.State == PATCHER_DOWNLOAD_STATE_DOWNLOAD)
        status.Active = 1;
    // The callback gets the address of this copy, as it does for the status, so nothing it writes
    // there reaches the record.
    ServerOptions options = download->Options;
    download->Callback(scripted->Client, download->UserData, download->Name,
                       download->Info.SkinSource, download->Info.Metafile, &status, &options);
}

// The transition of ScriptedClient_SetState, with the client's mutex held.
static void ScriptedClient_InternalMoveLocked(ScriptedClient *scripted, ScriptedDownload *download,
                                              int state) {
    if (download->Info.Status.State != state && !download->Info.Removed) {
        char from[PATCHER_STATE_NAME_SIZE];
        char to[PATCHER_STATE_NAME_SIZE];
        Patcher_GetDownloadStateName(from, sizeof(from), download->Info.Status.State);
        Patcher_GetDownloadStateName(to, sizeof(to), state);
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "PatcherClient [%s] transition from state [%s] to state [%s]",
                  download->Info.Metafile, from, to);
        // Stored before the call, because the callback's status is built from the record and must
        // show the new state.
        download->Info.Status.State = state;
        ScriptedClient_InternalCall(scripted, download);
    }
}

// Returns 1 for any held name, even when the move was dropped, so the result does not tell whether
// the callback ran.
int ScriptedClient_SetState(PatcherClient *client, const char *name, int state) {
    ZYL_CHECK_PTR(name);
    ScriptedClient *scripted = ScriptedClient_InternalOf(client);
    MUTEX_LOCK(scripted->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(scripted, name);
    if (download != nullptr)
        ScriptedClient_InternalMoveLocked(scripted, download, state);
    MUTEX_UNLOCK(scripted->Mutex);
    return download != nullptr;
}

// Uses the worker's record pointer without a lookup. That pointer stays good because the record is
// freed only after its worker is joined.
void ScriptedClient_InternalMove(ScriptedDownload *download, int state) {
    ScriptedClient *scripted = download->Owner;
    MUTEX_LOCK(scripted->Mutex);
    ScriptedClient_InternalMoveLocked(scripted, download, state);
    MUTEX_UNLOCK(scripted->Mutex);
}

void ScriptedClient_InternalFigures(ScriptedDownload *download,
                                    const PatcherDownloadStatus *figures) {
    ScriptedClient *scripted = download->Owner;
    MUTEX_LOCK(scripted->Mutex);
    // The worker's figures carry a state word of their own that does not follow the transitions.
    // Copying it would silently undo a move, for example from SCAN, without log or callback.
    int state = download->Info.Status.State;
    download->Info.Status = *figures;
    download->Info.Status.State = state;
    MUTEX_UNLOCK(scripted->Mutex);
}

// Polls the active flag and releases the mutex before each sleep, so that a call to resume the
// download can get in.
int ScriptedClient_InternalGoOn(ScriptedDownload *download) {
    ScriptedClient *scripted = download->Owner;
    for (;;) {
        MUTEX_LOCK(scripted->Mutex);
        int active = download->Info.Active;
        MUTEX_UNLOCK(scripted->Mutex);
        // Tested before the active flag, so that a download paused and then removed or stopped
        // ends at its next poll, about 100 ms later at most, and does not wait for a resume that
        // may never come. Without this a join would hang.
        if (StopFlag_Test(&download->Stop) != 0)
            return 0;
        if (active)
            return 1;
        Zyl_SleepMilliseconds(100);
    }
}

int ScriptedClient_SetFigures(PatcherClient *client, const char *name,
                              const PatcherDownloadStatus *figures) {
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(figures);
    ScriptedClient *scripted = ScriptedClient_InternalOf(client);
    MUTEX_LOCK(scripted->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(scripted, name);
    if (download != nullptr) {
        // Whatever state the caller left in figures is ignored; only ScriptedClient_SetState moves
        // a download, so that each change is logged and reported.
        int state = download->Info.Status.State;
        download->Info.Status = *figures;
        download->Info.Status.State = state;
    }
    MUTEX_UNLOCK(scripted->Mutex);
    return download != nullptr;
}

// Lets a driver repeat a report without a state change, for instance after new figures, which by
// themselves call nothing. A removed download gives 1 but no callback.
int ScriptedClient_Report(PatcherClient *client, const char *name) {
    ZYL_CHECK_PTR(name);
    ScriptedClient *scripted = ScriptedClient_InternalOf(client);
    MUTEX_LOCK(scripted->Mutex);
    ScriptedDownload *download = ScriptedClient_InternalFind(scripted, name);
    if (download != nullptr)
        ScriptedClient_InternalCall(scripted, download);
    MUTEX_UNLOCK(scripted->Mutex);
    return download != nullptr;
}

int ScriptedClient_DeliverSettings(PatcherClient *client, PatcherClientSettings *settings) {
    ZYL_CHECK_PTR(settings);
    ScriptedClient *scripted = ScriptedClient_InternalOf(client);
    MUTEX_LOCK(scripted->Mutex);
    // A result of 0 can mean that no callback is installed or that the callback itself returned 0;
    // HasSettingsCallback in the client's info tells them apart.
    int result = scripted->SettingsCallback != nullptr
                     ? scripted->SettingsCallback(scripted->SettingsUserData, settings)
                     : 0;
    MUTEX_UNLOCK(scripted->Mutex);
    return result;
}
