// The Patcher: its tables, its thread, its options and callbacks, and the
// producers and consumer of its event queue. Objects taken out of a table are
// destroyed only once the API mutex is free, since destroying one joins a
// thread that may itself wait for that mutex.
#include "patcher/patcher.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/hashtable.h"
#include "core/mutex.h"
#include "core/oshelper.h"
#include "core/registry.h"
#include "core/thread.h"
#include "core/zyl.h"
#include "patcher/bufferlog.h"
#include "patcher/downloadcontroller.h"
#include "patcher/packagecontroller.h"
#include "patcher/packagelist.h"
#include "patcher/patcherlog.h"
#include "platform/shfolder.h"

#include <atomic>
#include <cerrno>
#include <cstring>

// Stored in each Patcher at creation and replaced by Zyl_DeadTag just before the memory is freed.
// The functions here check it on entry, so a pointer has to lead to a live Patcher to get past
// them.
static const char kTag[] = "..\\..\\shared\\patcher.c";
// Appended with "%s%s" and no separator between, so any folder text put in front of it must
// already end in one. That is why the folders are normalized first, or formatted with a closing
// slash.
static const char kLogName[] = "patcher_lib.log";

// What a removal took out of a table and has still to destroy.
enum { PATCHER_REMOVED_PACKAGE, PATCHER_REMOVED_LIST, PATCHER_REMOVED_DOWNLOAD };
// One link of a singly linked list whose head is Patcher::Removed. Kind picks the row of kTableOps
// that knows how to destroy Object, so the two must be filed together. The link is freed right
// after its object.
struct PatcherRemoved {
    int Kind;
    void *Object;
    PatcherRemoved *Next;
};

// Owns the objects filed in its three tables. The front end's threads, its own thread and the
// client's thread share it: the API mutex guards the tables and Removed, the queue has a mutex of
// its own, and Stop is read without either.
struct Patcher {
    const char *Tag;
    PatcherClient *Client;
    BufferLogStruct *BufferLog;
    EventStruct *Wake;  // set once after creation and at destruction
    EventStruct *Pause; // set at destruction: ends the pause between passes
    EventStruct *Work;  // set by a change the thread's next pass must see (see Patcher_Unlock)
    // Atomic because the thread polls it between steps without holding the API mutex. It goes from
    // 0 to 1 once, in Patcher_Destroy, and nothing here sets it back.
    std::atomic<int> Stop;
    ThreadStruct *Thread;
    HashTableStruct *Packages; // name to PackageControllerStruct
    MutexStruct *Mutex;        // the API mutex: the three tables and Removed
    HashTableStruct *PackageLists;
    HashTableStruct *Downloads;
    PatcherOptions Options;
    char RegistryPath[PATCHER_NAME_SIZE];
    PatcherEventQueue *Queue; // the buffers, the queue mutex and the callbacks
    PatcherRemoved *Removed;  // taken out of a table, destroyed once the mutex is free
};

// What the Patcher does with the objects of each of its three tables, indexed
// by PATCHER_REMOVED_*: the table, destruction, and for the two kinds that
// fetch a document on the Patcher's thread, the tick and the fetch steps.
struct PatcherTableOps {
    // A pointer to member rather than a table: it is resolved as patcher->*Table, so this one
    // constant array serves whichever Patcher is passed in.
    HashTableStruct *Patcher::*Table;
    void (*Destroy)(void *object);
    int (*IsFetching)(void *object); // null: never fetches
    // This and the fetch steps below are null in the downloads row. Code that calls them without a
    // test may therefore be given only the package and package list kinds, as the loops in
    // Patcher_Tick and Patcher_InternalNextDue do.
    void (*Tick)(void *object, double elapsed);
    // Non-zero claims the fetch for the Patcher's thread. It must give 0 again for an object whose
    // fetch has ended until a tick finds it due, or the loop in Patcher_InternalRunFetches would
    // not come to an end.
    int (*BeginFetch)(void *object);
    void (*RunFetch)(void *object);
    // Called under the API mutex after RunFetch. filed is 0 when the object was taken out of its
    // table during the transfer and now only waits to be destroyed.
    void (*EndFetch)(void *object, int filed);
    void (*GetNextDue)(void *object, double *seconds);
};

// The Patcher whose thread runs on this thread, if any: its own releases of
// the API mutex wake nobody.
static thread_local const Patcher *tPassing = nullptr;

static PackageControllerStruct *AsPackage(void *object) {
    return static_cast<PackageControllerStruct *>(object);
}

static PackageList *AsList(void *object) {
    return static_cast<PackageList *>(object);
}

// The rows must stand in the order of the PATCHER_REMOVED_ constants, which index them: package is
// 0, list is 1, download is 2. A new kind needs its constant and its row at the same position.
static const PatcherTableOps kTableOps[] = {
    {&Patcher::Packages,
     [](void *object) {
         // The destroy functions want the address of a pointer, which they may clear. A local copy
         // provides one, so the caller's own pointer is left stale and must not be used again.
         PackageControllerStruct *controller = AsPackage(object);
         PackageController_Destroy(&controller);
     },
     [](void *object) { return PackageController_IsFetching(AsPackage(object)); },
     [](void *object, double elapsed) { PackageController_Tick(elapsed, AsPackage(object)); },
     [](void *object) { return PackageController_BeginFetch(AsPackage(object)); },
     [](void *object) { PackageController_RunFetch(AsPackage(object)); },
     [](void *object, int filed) { PackageController_EndFetch(AsPackage(object), filed); },
     [](void *object, double *seconds) {
         PackageController_GetNextDue(AsPackage(object), seconds);
     }},
    {&Patcher::PackageLists,
     [](void *object) {
         PackageList *list = AsList(object);
         PackageList_Destroy(&list);
     },
     [](void *object) { return PackageList_IsFetching(AsList(object)); },
     [](void *object, double elapsed) { PackageList_Tick(elapsed, AsList(object)); },
     [](void *object) { return PackageList_BeginFetch(AsList(object)); },
     [](void *object) { PackageList_RunFetch(AsList(object)); },
     [](void *object, int filed) { PackageList_EndFetch(AsList(object), filed); },
     [](void *object, double *seconds) { PackageList_GetNextDue(AsList(object), seconds); }},
    {&Patcher::Downloads,
     [](void *object) {
         auto *controller = static_cast<DownloadController *>(object);
         DownloadController_Destroy(&controller);
     },
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One value for the whole process, not for each Patcher. It is atomic because
// Patcher_ReadDebugOptions may store it on the front end's thread while another thread reads it
// through Patcher_GetDebugMetaFile, with no mutex on either side.
static std::atomic<int32_t> gDebugMetaFile{0};
// Shared by the whole process and read while a Patcher is being created. A folder set later does
// not move the log of a Patcher that already exists.
static char gLogFolder[FILE_PATH_SIZE];

// Clears the whole record first, so a field added to PatcherOptions later starts at 0 unless it is
// given a default here. Firewall is the one option that starts switched on.
int Patcher_InitOptions(PatcherOptions *options) {
    ZYL_CHECK_PTR(options);
    memset(options, 0, sizeof(*options));
    options->Firewall = 1;
    return 1;
}

// These are also the options a package or download gets when it is added with a null options
// pointer. Both transfer ways start on, and all other fields are 0.
int Patcher_InitPackageOptions(PackageOptions *options) {
    ZYL_CHECK_PTR(options);
    memset(options, 0, sizeof(*options));
    options->PeerToPeer = 1;
    options->Web = 1;
    return 1;
}

// A null or empty folder goes back to the automatic choice made by Patcher_ChooseLogPath. Any
// other folder is normalized here once, so that the log name can later be appended to it as it
// stands.
int Patcher_SetLogFolder(const char *folder) {
    Zyl_StrCopy(gLogFolder, folder != nullptr ? folder : "", sizeof(gLogFolder));
    if (gLogFolder[0] != 0)
        Zyl_NormalizePath(gLogFolder, 1, sizeof(gLogFolder));
    return 1;
}

// 1 when a file of that name can be written in the folder.
static int Patcher_InternalCanWrite(const char *path) {
    FileStruct *file = nullptr;
    File_New(&file);
    // A folder that cannot be written is an expected answer here and not an error, so the probe
    // tries once, reports nothing and creates no folders on the way.
    File_SetOpenRetries(file, 1);
    File_SetReportErrors(file, 0);
    File_SetCreatePath(file, 0);
    // Append mode is asked for along with writing so that probing a log left by an earlier run
    // does not replace its text.
    int opened = File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_APPEND);
    File_Close(file);
    File_Delete(&file);
    return opened;
}

// Tries the program's folder first and falls back to a folder of its own below the user's state
// folder. With state folder "/var/state" and a name of "Game" the fallback is
// "/var/state/Game/patcher_lib.log". Past the pointer checks it returns 1 whichever path was
// chosen.
int Patcher_ChooseLogPath(const char *programFolder, const char *registryPath, char *path,
                          int size) {
    ZYL_CHECK_PTR(programFolder);
    ZYL_CHECK_PTR(registryPath);
    ZYL_CHECK_PTR(path);
    char folder[FILE_PATH_SIZE];
    Zyl_StrCopy(folder, programFolder, sizeof(folder));
    Zyl_NormalizePath(folder, 1, sizeof(folder));
    Zyl_FormatString(path, size, "%s%s", folder, kLogName);
    // path is filled before the probe, because the probe needs it. An empty program folder is not
    // probed at all and goes straight on to the state folder.
    if (programFolder[0] != 0 && Patcher_InternalCanWrite(path))
        return 1;
    char state[FILE_PATH_SIZE];
    char name[FILE_PATH_SIZE] = "";
    Zyl_GetFileName(registryPath, name, sizeof(name), 0);
    // Without a state folder the program folder's path, already in the caller's buffer, stays as
    // the answer even though it could not be written.
    if (!ShFolder_Get(SHFOLDER_STATE, state, sizeof(state)))
        return 1;
    // The last part of the registry path keeps programs with different registry paths apart. If no
    // name can be taken from it, a fixed folder name stands in, so that the log never lands
    // directly in the state folder.
    Zyl_FormatString(folder, sizeof(folder), "%s/%s/", state, name[0] != 0 ? name : "portico");
    // Needed before the path is handed out, since on a first run this folder does not exist yet.
    Zyl_CreateDirectory(folder, 0, 0);
    Zyl_FormatString(path, size, "%s%s", folder, kLogName);
    return 1;
}

// The buffered log's path: in the folder chosen by Patcher_SetLogFolder, else as
// Patcher_ChooseLogPath says for the program's folder.
static void Patcher_InternalLogPath(const char *registryPath, char *path, int size) {
    // A folder the front end chose is taken as it is, without a write probe and without falling
    // back to another place.
    if (gLogFolder[0] != 0) {
        Zyl_FormatString(path, size, "%s%s", gLogFolder, kLogName);
        return;
    }
    char folder[FILE_PATH_SIZE] = "";
    Zyl_GetModuleDirectory(folder, sizeof(folder));
    Patcher_ChooseLogPath(folder, registryPath, path, size);
}

// Queue hooks: they run inside Patcher_ProcessEvents on the front end's thread.
static int Patcher_InternalReadOptions(void *context) {
    // Reading the switches again from here lets debug output be turned on or off in the registry
    // while the program runs. The hook reports success even when the registry key is missing, so
    // event processing does not depend on it.
    Patcher_ReadDebugOptions(static_cast<Patcher *>(context)->RegistryPath);
    return 1;
}

// Declared ahead because the two hooks below must call it after releasing the API mutex, while its
// definition needs helpers that stand further down.
static void Patcher_InternalFinishRemovals(Patcher *patcher);

// A package's state reaches every package list; the lists are ticked on the
// Patcher's thread, so they are told under the API mutex too.
static int Patcher_InternalUpdatePackageLists(void *context, const char *name,
                                              const PatcherPackageStatus *status) {
    Patcher *patcher = static_cast<Patcher *>(context);
    if (!Patcher_Lock(patcher))
        return 0;
    HashTableNodeStruct *node = nullptr;
    // The current node is passed both as the starting point and as the place for the result. The
    // table must not gain or lose entries during such a walk, which the API mutex guarantees
    // against other threads.
    for (int more = HashTable_GetFirstNode(patcher->PackageLists, &node); more == 1;
         more = HashTable_GetNextNode(patcher->PackageLists, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        PackageList_OnPackageState(static_cast<PackageList *>(value), name, status);
    }
    Patcher_Unlock(patcher);
    // Removals made while the mutex was held are only put on the Removed list. They are carried
    // out here, at the first point where the mutex is free again.
    Patcher_InternalFinishRemovals(patcher);
    return 1;
}

// The request step of every package controller. The consent callbacks run with
// the API mutex free, so that they may call any LauncherLib function: the
// questions are gathered under it and the answers stored under it again, for
// the controllers that are still filed.
static int Patcher_InternalProcessControllers(void *context) {
    // Works in three phases: gather under the mutex, ask without it, store under it again. Between
    // the phases the tables may change, so the requests array holds records of its own and no
    // controller pointer is carried across.
    Patcher *patcher = static_cast<Patcher *>(context);
    if (!Patcher_Lock(patcher))
        return 0;
    int count = 0;
    HashTable_GetCount(patcher->Packages, &count);
    // An empty table still allocates one record, so the size is never zero: 0 packages give 1
    // record, 3 packages give 3. The same byte count has to go to ZYL_FREE at the end.
    int64_t bytes = (int64_t)(count > 0 ? count : 1) * (int64_t)sizeof(PackageControllerRequest);
    auto *requests = static_cast<PackageControllerRequest *>(ZYL_ALLOC(bytes));
    int gathered = 0;
    HashTableNodeStruct *node = nullptr;
    // The second condition keeps the walk inside the array, which was sized from the count taken
    // just before.
    for (int more = HashTable_GetFirstNode(patcher->Packages, &node); more == 1 && gathered < count;
         more = HashTable_GetNextNode(patcher->Packages, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        PackageController_GatherRequests(static_cast<PackageControllerStruct *>(value),
                                         &requests[gathered++]);
    }
    Patcher_Unlock(patcher);
    for (int i = 0; i < gathered; i++)
        PackageController_AskRequests(patcher, &requests[i]);
    // If the mutex cannot be taken a second time the answers are dropped, but the array is still
    // freed below.
    if (Patcher_Lock(patcher)) {
        for (int i = 0; i < gathered; i++) {
            void *value = nullptr;
            uint64_t serial = 0;
            // A callback may have removed the package while the mutex was free, so the controller
            // is looked up again by name.
            if (HashTable_Get(&value, requests[i].Name, patcher->Packages) != 1)
                continue;
            auto *controller = static_cast<PackageControllerStruct *>(value);
            PackageController_GetSerial(controller, &serial);
            // The name alone is not enough. If package "game" was asked with serial 7, then
            // removed and added again during the callback as serial 8, the lookup finds the new
            // controller and the answer meant for the old one is discarded.
            if (serial == requests[i].Serial)
                PackageController_StoreAnswers(controller, &requests[i]);
        }
        Patcher_Unlock(patcher);
    }
    ZYL_FREE(requests, bytes);
    Patcher_InternalFinishRemovals(patcher);
    return 1;
}

// Milliseconds until the earliest object of the two ticked tables is due (API
// mutex taken), -1 when none is: the thread then sleeps until a change wakes it.
static int Patcher_InternalNextDue(Patcher *patcher) {
    // Negative stands for "nothing due yet", both here and in what GetNextDue reports, so 0 can
    // mean due now.
    double earliest = -1;
    if (!Patcher_Lock(patcher))
        return 0;
    // Downloads are left out because their row has no GetNextDue; they neither tick nor fetch on
    // this thread.
    for (int kind : {PATCHER_REMOVED_PACKAGE, PATCHER_REMOVED_LIST}) {
        HashTableNodeStruct *node = nullptr;
        for (int more = HashTable_GetFirstNode(patcher->*kTableOps[kind].Table, &node); more == 1;
             more = HashTable_GetNextNode(patcher->*kTableOps[kind].Table, &node, node)) {
            const char *key = nullptr;
            void *value = nullptr;
            double seconds = -1;
            HashTable_GetNodeData(&key, node, &value);
            kTableOps[kind].GetNextDue(value, &seconds);
            // Keeps the smallest value that is not negative. Objects reporting 5, -1 and 2.5
            // seconds leave 2.5 in earliest.
            if (seconds >= 0 && (earliest < 0 || seconds < earliest))
                earliest = seconds;
        }
    }
    // This release does not set Work, since the Patcher's thread is the one marked in tPassing.
    // Otherwise it would end the very wait that is about to begin.
    Patcher_Unlock(patcher);
    if (earliest < 0)
        return -1;
    // A millisecond more than asked, so that the countdown has run out when the pass comes.
    const double ms = earliest * 1000.0 + 1.0;
    // The limit is applied while the value is still a double, because converting one too large for
    // an int is undefined. 2.5 seconds become 2501 and 0 seconds become 1, so an object that is
    // due does not produce the 0 that reports a failed lock.
    return ms > (double)PATCHER_IDLE_WAIT_LIMIT_MS ? PATCHER_IDLE_WAIT_LIMIT_MS : (int)ms;
}

// After the pause between passes: sleeps until the earliest due object, a
// change from another thread or the stop.
static void Patcher_InternalWaitForWork(Patcher *patcher) {
    // Three kinds of result arrive here: 0 when the mutex could not be taken, which skips the
    // sleep, -1 for no due object, and a positive number of milliseconds.
    int due = Patcher_InternalNextDue(patcher);
    if (due == 0 || patcher->Stop.load() != 0)
        return;
    // The pause between passes has already gone by since the last tick, so it is taken off. If the
    // pause were 100 ms, a due time of 2501 would leave 2401, and one of 60 would leave 0 and
    // start the next pass at once.
    if (due > 0)
        due = due > PATCHER_PASS_MILLISECONDS ? due - PATCHER_PASS_MILLISECONDS : 0;
    int signalled = 0;
    // A due of -1 is passed on and waits without limit. signalled is not examined, because a
    // change and a timeout lead to the same thing, the next pass, and a stop is noticed at the top
    // of the thread's loop.
    if (due != 0)
        EVENT_WAIT(patcher->Work, &signalled, due);
}

// One round is: wait for Wake, tick and fetch, pause for a fixed time, then sleep until something
// is due. The fixed pause limits how often passes run even when other threads set Work over and
// over.
static uint32_t Patcher_ThreadProc(void *argument) {
    Patcher *patcher = static_cast<Patcher *>(argument);
    // Set before the first pass, so that Patcher_Unlock can tell this thread's own releases from
    // those of others.
    tPassing = patcher;
    double previous = -1;
    while (patcher->Stop.load() == 0) {
        int signalled = 0;
        // A wait that fails, as opposed to one that merely ends without a signal, ends the thread,
        // since retrying could spin without end.
        if (EVENT_WAIT(patcher->Wake, &signalled, -1) != 1)
            break;
        if (!signalled)
            continue;
        // Checked again after the wait because Patcher_Destroy sets Stop before it sets Wake. A
        // thread released by the shutdown must not start another pass.
        if (patcher->Stop.load() != 0)
            break;
        // Cleared before the pass, so that a change made during it ends the next wait at once.
        Event_Set(patcher->Work, 0);
        double now = Zyl_GetTickSeconds();
        // Makes the first pass tick with 0 elapsed seconds. With passes at 100.0 and 100.6 the
        // ticks get 0 and 0.6; the time spent pausing, sleeping and fetching is thus counted in
        // the following tick.
        if (previous < 0)
            previous = now;
        Patcher_Tick(patcher, now - previous);
        previous = now;
        // Waits on Pause and not on Work, so that a change made by another thread does not cut the
        // pause short; only the shutdown does.
        EVENT_WAIT(patcher->Pause, &signalled, PATCHER_PASS_MILLISECONDS);
        Patcher_InternalWaitForWork(patcher);
    }
    tPassing = nullptr;
    return 0;
}

// Frees what Create made so far; every field may still be empty.
static void Patcher_InternalFree(Patcher *patcher) {
    // The log and error receivers have the queue as their context, so they are unhooked before the
    // queue goes. The queue in turn was given the buffer log and the Work event, so it is
    // destroyed before either of them.
    Notification_RemoveContext(patcher->Queue);
    PatcherEventQueue_Destroy(&patcher->Queue);
    // No objects may be left in the tables by now. Patcher_Destroy has emptied them, and during a
    // failed creation nothing was filed yet.
    HashTable_Destroy(&patcher->Packages);
    HashTable_Destroy(&patcher->PackageLists);
    HashTable_Destroy(&patcher->Downloads);
    Mutex_Close(&patcher->Mutex);
    BufferLog_Destroy(&patcher->BufferLog);
    Event_Close(&patcher->Wake);
    Event_Close(&patcher->Pause);
    Event_Close(&patcher->Work);
    // Marks the memory as dead before it is released, so that the tag no longer equals kTag.
    patcher->Tag = Zyl_DeadTag;
    ZYL_FREE(patcher, sizeof(Patcher));
}

// Builds the parts in the order of their needs: queue and notification receivers, tables and
// mutex, buffer log, client, and the thread last. A failure of the client or of the thread undoes
// what exists and returns 0 with *patcher still null.
int Patcher_Create(Patcher **patcher, const char *registryPath, const char *settingsUrl,
                   const PatcherOptions *options) {
    ZYL_CHECK_PTR(patcher);
    ZYL_CHECK_PTR(registryPath);
    ZYL_CHECK_PTR(settingsUrl);
    *patcher = nullptr;
    Patcher *created = ZYL_NEW(Patcher);
    created->Tag = kTag;
    // Created first so that messages from the steps after it can already be kept as events.
    PatcherEventQueue_Create(&created->Queue);
    // From here on every Patcher_Log and Patcher_ReportError becomes an event.
    Notification_SetErrorCallback(PatcherEventQueue_ErrorReceiver, created->Queue);
    Notification_SetLogCallback(PatcherEventQueue_LogReceiver, created->Queue);
    HashTable_Create(&created->Packages);
    HashTable_Create(&created->PackageLists);
    HashTable_Create(&created->Downloads);
    Mutex_Create(&created->Mutex);
    Event_Create(&created->Work);
    // A queue that overflows sets Work. This wakes the thread out of its sleep, and the end of its
    // pass calls PatcherEventQueue_Trim.
    PatcherEventQueue_SetOverflowEvent(created->Queue, created->Work);
    Zyl_StrCopy(created->RegistryPath, registryPath, sizeof(created->RegistryPath));
    char logPath[FILE_PATH_SIZE];
    // The path is settled once, at creation, from the copied registry path.
    Patcher_InternalLogPath(created->RegistryPath, logPath, sizeof(logPath));
    BufferLog_Create(&created->BufferLog, logPath);
    PatcherEventQueue_SetBufferLog(created->Queue, created->BufferLog);
    PatcherEventHooks hooks = {created, Patcher_InternalReadOptions,
                               Patcher_InternalUpdatePackageLists,
                               Patcher_InternalProcessControllers};
    PatcherEventQueue_SetHooks(created->Queue, &hooks);
    PatcherOptions defaults;
    Patcher_InitOptions(&defaults);
    // The options are copied, so the caller's record need not outlive the call. This comes before
    // the client is created, because the client is handed the address of this copy.
    created->Options = options != nullptr ? *options : defaults;
    if (PatcherClient_Create(&created->Client, created->RegistryPath, settingsUrl,
                             &created->Options) != 1) {
        // At this point Wake, Pause and the thread do not exist yet; Patcher_InternalFree copes
        // with such empty fields.
        Patcher_InternalFree(created);
        return 0;
    }
    // The client is given this forwarder and not the front end's function, so the front end can
    // set or clear its own callback at any time without the client being told.
    PatcherClient_SetSettingsCallback(created->Client, Patcher_ClientSettingsCallback, created);
    Event_Create(&created->Wake);
    Event_Create(&created->Pause);
    // The new thread first waits on Wake, so no pass runs before the creator has finished. The
    // events it waits on must exist before it starts.
    if (Thread_Create(&created->Thread, created, Patcher_ThreadProc) != 1) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to create Patcher thread (%d)",
                  errno);
        // Unhooked before the client is destroyed, because the callback's context is the object
        // about to be freed.
        PatcherClient_SetSettingsCallback(created->Client, nullptr, nullptr);
        PatcherClient_Destroy(&created->Client);
        Patcher_InternalFree(created);
        return 0;
    }
    *patcher = created;
    // Set only after *patcher has been stored, so the caller's variable is valid before the thread
    // makes its first pass.
    Event_Set(created->Wake, 1);
    return 1;
}

// Files an object taken out of its table for destruction (API mutex held).
static void Patcher_InternalDoom(Patcher *patcher, int kind, void *object) {
    // Pushes onto the head of the list. The object must have left its table by the time the mutex
    // is released, or others could still find it while it is being destroyed.
    PatcherRemoved *entry = ZYL_NEW(PatcherRemoved);
    entry->Kind = kind;
    entry->Object = object;
    entry->Next = patcher->Removed;
    patcher->Removed = entry;
}

// 1 while the Patcher's thread is fetching the object's document (API mutex
// held): it is destroyed only once the fetch returned.
static int Patcher_InternalIsFetching(int kind, void *object) {
    // A kind without an IsFetching function counts as not fetching, so a removed download can be
    // destroyed without delay.
    const PatcherTableOps &ops = kTableOps[kind];
    return ops.IsFetching != nullptr && ops.IsFetching(object);
}

// Destroys what removals took out of the tables; the API mutex must be free.
static void Patcher_InternalFinishRemovals(Patcher *patcher) {
    // Splits the Removed list in two under the mutex, then destroys the ready part without it. The
    // detached part is reachable only from this call, so several threads may run the function at
    // the same time without destroying an object twice.
    if (!Patcher_Lock(patcher))
        return;
    PatcherRemoved *entry = patcher->Removed;
    PatcherRemoved *kept = nullptr;
    patcher->Removed = nullptr;
    while (entry != nullptr) {
        PatcherRemoved *next = entry->Next;
        // If A, B and C were removed in that order, the list reads C, B, A. With A still fetching,
        // the walk leaves B, C ready and A in kept. Pushing each entry onto a head turns the order
        // round, so objects are destroyed in the order they were removed.
        if (Patcher_InternalIsFetching(entry->Kind, entry->Object)) {
            entry->Next = kept;
            kept = entry;
        } else {
            // While the mutex is held the emptied Removed field doubles as the head of the ready
            // list; the two lines after the loop swap in the kept entries.
            entry->Next = patcher->Removed;
            patcher->Removed = entry;
        }
        entry = next;
    }
    entry = patcher->Removed;
    // Entries still being fetched go back on the list and are looked at again by the next call.
    // Patcher_InternalRunFetches makes one after each fetch it ends.
    patcher->Removed = kept;
    Patcher_Unlock(patcher);
    while (entry != nullptr) {
        PatcherRemoved *next = entry->Next;
        kTableOps[entry->Kind].Destroy(entry->Object);
        ZYL_FREE(entry, sizeof(PatcherRemoved));
        entry = next;
    }
}

// Takes every object out of the table and destroys them.
static void Patcher_InternalRemoveAll(Patcher *patcher, int kind) {
    // Used by Patcher_Destroy once the thread has ended. No fetch can be running then, so nothing
    // has to be put off to a later call.
    if (!Patcher_Lock(patcher))
        return;
    HashTableStruct *table = patcher->*kTableOps[kind].Table;
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(table, &node); more == 1;
         more = HashTable_GetNextNode(table, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        // Objects are only filed for destruction during the walk and the table is cleared
        // afterwards in one go, since removing entries here would change the table under the
        // iterator. Both happen under one hold of the mutex, so no other thread sees a doomed
        // object in the table.
        Patcher_InternalDoom(patcher, kind, value);
    }
    HashTable_Clear(table);
    Patcher_Unlock(patcher);
    Patcher_InternalFinishRemovals(patcher);
}

// Shuts down from the outside in: callbacks first, then the thread, then the client's work, then
// the objects, and the client and the Patcher last. A null *patcher counts as already destroyed
// and gives 1.
int Patcher_Destroy(Patcher **patcher) {
    ZYL_CHECK_PTR(patcher);
    Patcher *doomed = *patcher;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    *patcher = nullptr;
    // No further event or settings record reaches the front end.
    PatcherEventQueue_ClearCallbacks(doomed->Queue);
    PatcherClient_SetSettingsCallback(doomed->Client, nullptr, nullptr);
    // Clears the front end's slot as well, so a settings record already on its way through the
    // forwarder finds no callback unless it had loaded it before.
    Patcher_SetClientSettingsCallback(doomed, nullptr);
    // Stored before the events are set, so whichever wait the thread comes out of, it finds Stop
    // at 1.
    doomed->Stop.store(1);
    // Each of the three events ends one of the thread's waits: Wake the one at the top of the
    // loop, Pause the fixed pause, and Work the sleep until something is due. All are set because
    // the thread may be in any of them.
    Event_Set(doomed->Wake, 1);
    Event_Set(doomed->Pause, 1);
    Event_Set(doomed->Work, 1);
    // After a timeout nothing is freed, as the thread is still running and using the object. The
    // caller's pointer is null by then, so the call cannot be repeated through it.
    if (Thread_Wait(doomed->Thread, PATCHER_JOIN_MILLISECONDS) != 1) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Timeout waiting on Patcher thread shutdown");
        return 0;
    }
    Thread_Close(&doomed->Thread);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Patcher thread shut down successful");
    // Stopped now but destroyed only after the tables are empty: objects can still reach the
    // client through Patcher_GetClient while they are being destroyed.
    PatcherClient_Stop(&doomed->Client);
    Patcher_InternalRemoveAll(doomed, PATCHER_REMOVED_LIST);
    Patcher_InternalRemoveAll(doomed, PATCHER_REMOVED_DOWNLOAD);
    Patcher_InternalRemoveAll(doomed, PATCHER_REMOVED_PACKAGE);
    PatcherClient_Destroy(&doomed->Client);
    Patcher_InternalFree(doomed);
    return 1;
}

// Ticks every object of the kind's table under the API mutex.
static void Patcher_InternalTickTable(Patcher *patcher, int kind, double elapsed) {
    // Ticks run with the API mutex held, which keeps other callers waiting. That is why a tick
    // only finds out that a document is due, and the transfer is left to
    // Patcher_InternalRunFetches.
    if (!Patcher_Lock(patcher))
        return;
    HashTableStruct *table = patcher->*kTableOps[kind].Table;
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(table, &node); more == 1;
         more = HashTable_GetNextNode(table, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        kTableOps[kind].Tick(value, elapsed);
    }
    Patcher_Unlock(patcher);
}

// Marks one due fetch of the table RUNNING (API mutex held); null when none is due.
static void *Patcher_InternalBeginFetch(HashTableStruct *table, int kind) {
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(table, &node); more == 1;
         more = HashTable_GetNextNode(table, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        // The walk starts from the first node on every call and stops at the first object that
        // claims a fetch. No position is kept between calls, since the table may change while the
        // mutex is free.
        if (kTableOps[kind].BeginFetch(value))
            return value;
    }
    return nullptr;
}

// 1 when object is still the one filed in the table (API mutex held).
static int Patcher_InternalIsFiled(HashTableStruct *table, void *object) {
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(table, &node); more == 1;
         more = HashTable_GetNextNode(table, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        // Compares addresses and never looks inside object. A new object filed under the same name
        // during the transfer is a different address and so does not count; the old address cannot
        // be reused, because its object is not destroyed before its fetch has ended.
        if (value == object)
            return 1;
    }
    return 0;
}

// The document fetches the ticks found due, one at a time: each transfer runs
// with the API mutex free; the evaluation takes it again. An object removed
// meanwhile is destroyed once its fetch has returned.
static void Patcher_InternalRunFetches(Patcher *patcher, int kind) {
    HashTableStruct *table = patcher->*kTableOps[kind].Table;
    for (;;) {
        if (!Patcher_Lock(patcher))
            return;
        void *object = Patcher_InternalBeginFetch(table, kind);
        Patcher_Unlock(patcher);
        if (object == nullptr)
            return;
        // The object can be used here without the mutex because BeginFetch marked it. A removal on
        // another thread sees the mark through IsFetching and files the object on the Removed list
        // instead of destroying it.
        kTableOps[kind].RunFetch(object);
        if (!Patcher_Lock(patcher))
            return;
        int filed = Patcher_InternalIsFiled(table, object);
        // Must come before the next Patcher_InternalFinishRemovals, which passes over an object as
        // long as it counts as fetching.
        kTableOps[kind].EndFetch(object, filed);
        Patcher_Unlock(patcher);
        // If the object was removed during its transfer, this is the call that destroys it.
        Patcher_InternalFinishRemovals(patcher);
        // Checked after each transfer, so a shutdown has to wait for the one under way but not for
        // the others that are due.
        if (patcher->Stop.load() != 0)
            return;
    }
}

int Patcher_Tick(Patcher *patcher, double elapsed) {
    ZYL_CHECK_TAG(patcher, kTag);
    // Packages are ticked and fetched before the lists, in each pass.
    for (int kind : {PATCHER_REMOVED_PACKAGE, PATCHER_REMOVED_LIST}) {
        Patcher_InternalTickTable(patcher, kind, elapsed);
        Patcher_InternalRunFetches(patcher, kind);
    }
    // Catches removals that were filed outside a fetch, for example by a caller that already held
    // the API mutex.
    Patcher_InternalFinishRemovals(patcher);
    PatcherEventQueue_Trim(patcher->Queue);
    return 1;
}

int Patcher_Lock(Patcher *patcher) {
    ZYL_CHECK_TAG(patcher, kTag);
    // The result must be checked: callers go on only when it is not 0, and must not call
    // Patcher_Unlock otherwise.
    return MUTEX_LOCK(patcher->Mutex);
}

// A release by any thread but the Patcher's own may have changed what its next
// pass does (an object added, activated or answered, a task's state): the
// thread's wait ends and it passes over the tables again.
int Patcher_Unlock(Patcher *patcher) {
    ZYL_CHECK_TAG(patcher, kTag);
    const int result = MUTEX_UNLOCK(patcher->Mutex);
    // Work is set after the mutex is released, so the woken thread need not wait for it. If the
    // Patcher's own releases set it too, every pass would end its own sleep and the thread would
    // run passes without rest.
    if (tPassing != patcher)
        Event_Set(patcher->Work, 1);
    return result;
}

int Patcher_LockQueue(Patcher *patcher) {
    // The queue's mutex is separate from the API mutex; holding one does not give the other.
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_Lock(patcher->Queue);
}

int Patcher_UnlockQueue(Patcher *patcher) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_Unlock(patcher->Queue);
}

int Patcher_IsStopping(Patcher *patcher) {
    ZYL_CHECK_TAG(patcher, kTag);
    return patcher->Stop.load() != 0;
}

int Patcher_GetClient(Patcher *patcher, PatcherClient **client) {
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(client);
    *client = patcher->Client;
    return 1;
}

// ---------------------------------------------------------------------------
// Packages
// ---------------------------------------------------------------------------

int Patcher_InternalAddPackage(const char *name, Patcher *patcher, const char *url,
                               const char *path, const PackageOptions *options) {
    // Expects the API mutex to be held by the caller; the locking entry point is
    // Patcher_AddPackage.
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(path);
    // A second add under the same name is refused and does not replace the options, address or
    // path of the first.
    if (HashTable_Contains(patcher->Packages, name)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Patcher_AddPackage(): Package already added");
        return 0;
    }
    PackageOptions defaults;
    Patcher_InitPackageOptions(&defaults);
    PackageControllerStruct *controller = nullptr;
    if (PackageController_Create(url, path, &controller, name) != 1)
        return 0;
    // Options and Patcher are set before the controller is filed, since the table is where the
    // ticks and the front end's calls find it.
    PackageController_SetOptions(controller, options != nullptr ? options : &defaults);
    PackageController_SetPatcher(controller, patcher);
    // If filing fails, the table does not own the controller and it is destroyed here.
    if (HashTable_Set(patcher->Packages, name, controller) != 1) {
        PackageController_Destroy(&controller);
        return 0;
    }
    Patcher_Log(PATCHER_LOG_INFO, "Patcher_AddPackage([%s],[%s],[%s]) successful", name, url, path);
    return 1;
}

int Patcher_InternalFindPackage(PackageControllerStruct **controller, Patcher *patcher,
                                const char *name) {
    // Expects the API mutex to be held. The controller handed out stays in the table and may be
    // used only until the mutex is released, as another thread can remove it from then on. A
    // failed search sets *controller to null.
    ZYL_CHECK_PTR(controller);
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(name);
    void *value = nullptr;
    if (HashTable_Get(&value, name, patcher->Packages) != 1) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to find package [%s]", name);
        *controller = nullptr;
        return 0;
    }
    *controller = static_cast<PackageControllerStruct *>(value);
    return 1;
}

// Takes the object of that name out of the kind's table and destroys it, at
// once with the API mutex free, or, while the Patcher's thread is fetching its
// document, once the fetch has returned; logs "<caller>([<name>]) successful".
// A missing name gives 0, logged "Unable to find <noun> [<name>]" when noun is
// given.
static int Patcher_InternalRemoveNow(Patcher *patcher, int kind, const char *name,
                                     const char *caller, const char *noun) {
    if (!Patcher_Lock(patcher))
        return 0;
    HashTableStruct *table = patcher->*kTableOps[kind].Table;
    void *object = nullptr;
    // The outcome of this lookup is the function's result, whether destruction follows at once or
    // is put off.
    int result = HashTable_Get(&object, name, table);
    if (result == 1) {
        // The name is free again from here on, even when the old object lives on for a while
        // because its fetch is running.
        HashTable_Remove(table, name);
        Patcher_Log(PATCHER_LOG_INFO, "%s([%s]) successful", caller, name);
        if (Patcher_InternalIsFetching(kind, object)) {
            Patcher_InternalDoom(patcher, kind, object);
            // Null tells the code after the release that the object now belongs to the Removed
            // list and must not be destroyed here as well.
            object = nullptr;
        }
    } else if (noun != nullptr) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to find %s [%s]", noun, name);
    }
    Patcher_Unlock(patcher);
    if (object != nullptr)
        kTableOps[kind].Destroy(object);
    return result;
}

// Takes the package out of its table (API mutex held) into *controller.
static int Patcher_InternalTakePackage(Patcher *patcher, const char *name,
                                       PackageControllerStruct **controller) {
    if (Patcher_InternalFindPackage(controller, patcher, name) != 1)
        return 0;
    HashTable_Remove(patcher->Packages, name);
    Patcher_Log(PATCHER_LOG_INFO, "Patcher_RemovePackage([%s]) successful", name);
    return 1;
}

// For callers that already hold the API mutex. It cannot destroy the controller under it, so it
// files it for the next Patcher_InternalFinishRemovals, and the package may outlive the call for a
// while.
int Patcher_InternalRemovePackage(Patcher *patcher, const char *name) {
    PackageControllerStruct *controller = nullptr;
    if (Patcher_InternalTakePackage(patcher, name, &controller) != 1)
        return 0;
    Patcher_InternalDoom(patcher, PATCHER_REMOVED_PACKAGE, controller);
    return 1;
}

// A lock of 1 takes the API mutex for the call; with any other value the caller must hold it
// already. The other package functions with a lock argument follow the same rule.
int Patcher_AddPackage(Patcher *patcher, int lock, const char *name, const char *url,
                       const char *path, const PackageOptions *options) {
    ZYL_CHECK_TAG(patcher, kTag);
    if (lock == 1 && !Patcher_Lock(patcher))
        return 0;
    int result = Patcher_InternalAddPackage(name, patcher, url, path, options);
    if (lock == 1)
        Patcher_Unlock(patcher);
    return result;
}

int Patcher_RemovePackage(Patcher *patcher, int lock, const char *name) {
    ZYL_CHECK_TAG(patcher, kTag);
    // With the mutex already held by the caller, removal only takes the package out of the table
    // and destruction comes later. Code that needs the package gone on return must pass 1 and not
    // hold the mutex.
    if (lock != 1)
        return Patcher_InternalRemovePackage(patcher, name);
    ZYL_CHECK_PTR(name);
    // Destroyed here, so that the package is gone when the call returns.
    return Patcher_InternalRemoveNow(patcher, PATCHER_REMOVED_PACKAGE, name,
                                     "Patcher_RemovePackage", "package");
}

int Patcher_GetPackageOptions(PackageOptions *options, Patcher *patcher, const char *name) {
    ZYL_CHECK_PTR(options);
    ZYL_CHECK_TAG(patcher, kTag);
    // Cleared first, so a missing package leaves all options at 0 and not at the caller's old
    // values.
    memset(options, 0, sizeof(*options));
    if (!Patcher_Lock(patcher))
        return 0;
    PackageControllerStruct *controller = nullptr;
    int result = Patcher_InternalFindPackage(&controller, patcher, name);
    if (result == 1)
        result = PackageController_GetOptions(controller, options);
    Patcher_Unlock(patcher);
    return result;
}

int Patcher_SetPackageOptions(const PackageOptions *options, Patcher *patcher, int lock,
                              const char *name) {
    ZYL_CHECK_PTR(options);
    ZYL_CHECK_TAG(patcher, kTag);
    if (lock == 1 && !Patcher_Lock(patcher))
        return 0;
    PackageControllerStruct *controller = nullptr;
    int result = Patcher_InternalFindPackage(&controller, patcher, name);
    if (result == 1)
        result = PackageController_SetOptions(controller, options);
    if (lock == 1)
        Patcher_Unlock(patcher);
    return result;
}

int Patcher_GetPackageActive(const char *name, int lock, int32_t *active, Patcher *patcher) {
    ZYL_CHECK_PTR(active);
    ZYL_CHECK_TAG(patcher, kTag);
    *active = 0;
    if (lock == 1 && !Patcher_Lock(patcher))
        return 0;
    PackageControllerStruct *controller = nullptr;
    int result = Patcher_InternalFindPackage(&controller, patcher, name);
    if (result == 1)
        result = PackageController_GetActive(controller, active);
    if (lock == 1)
        Patcher_Unlock(patcher);
    return result;
}

int Patcher_SetPackageActive(Patcher *patcher, int lock, const char *name, int active) {
    ZYL_CHECK_TAG(patcher, kTag);
    if (lock == 1 && !Patcher_Lock(patcher))
        return 0;
    PackageControllerStruct *controller = nullptr;
    int result = Patcher_InternalFindPackage(&controller, patcher, name);
    if (result == 1)
        result = PackageController_SetActive(controller, active);
    // With lock at 1 this release also wakes the Patcher's thread, so a newly activated package
    // does not wait out the current sleep. Otherwise the wake comes from the caller's own release.
    if (lock == 1)
        Patcher_Unlock(patcher);
    return result;
}

// ---------------------------------------------------------------------------
// Package lists
// ---------------------------------------------------------------------------

int Patcher_AddPackageList(Patcher *patcher, const char *name, const char *url,
                           const PackageOptions *options) {
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(url);
    if (!Patcher_Lock(patcher))
        return 0;
    // Stays 0 for a duplicate name and for a list that could not be created.
    int result = 0;
    PackageList *list = nullptr;
    if (HashTable_Contains(patcher->PackageLists, name)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Patcher_AddPackageList(): PackageList already added");
    } else if (PackageList_Create(&list, name, url, options, patcher) == 1) {
        result = HashTable_Set(patcher->PackageLists, name, list);
        if (result == 1) {
            Patcher_Log(PATCHER_LOG_INFO, "Patcher_AddPackageList([%s],[%s]) successful", name,
                        url);
            // The table owns the list now; clearing the local pointer keeps the destroy call below
            // away from it.
            list = nullptr;
        }
    }
    Patcher_Unlock(patcher);
    // Destroys only a list that was created but could not be filed, and does so after the release,
    // since destruction must not happen under the API mutex.
    PackageList_Destroy(&list);
    return result;
}

int Patcher_RemovePackageList(const char *name, Patcher *patcher) {
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_TAG(patcher, kTag);
    // The null noun makes a missing list silent: the call gives 0 and logs nothing, unlike the
    // removal of a package.
    return Patcher_InternalRemoveNow(patcher, PATCHER_REMOVED_LIST, name,
                                     "Patcher_RemovePackageList", nullptr);
}

// What act makes of the entry of that name in the table (lists or downloads)
// under the API mutex; 0 when the mutex is not taken or there is no such entry,
// logged as "<caller>(): Unable to find <what> [<name>]".
template <typename Entry, typename Act>
static int Patcher_InternalWithEntry(Patcher *patcher, HashTableStruct *Patcher::*table,
                                     const char *what, const char *name, const char *caller,
                                     Act act) {
    // Entry has to be the type filed in that table, because the cast from the untyped value is not
    // checked. The two wrappers below fix the pairs, so callers should go through them.
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(name);
    if (!Patcher_Lock(patcher))
        return 0;
    void *value = nullptr;
    int result = 0;
    // act runs with the API mutex held, so the entry cannot be removed under it, and the pointer
    // must not be kept after act returns.
    if (HashTable_Get(&value, name, patcher->*table) == 1)
        result = act(static_cast<Entry *>(value));
    else
        Patcher_Log(PATCHER_LOG_WARNING, "%s(): Unable to find %s [%s]", caller, what, name);
    Patcher_Unlock(patcher);
    return result;
}

template <typename Act>
static int Patcher_InternalWithList(Patcher *patcher, const char *name, const char *caller,
                                    Act act) {
    return Patcher_InternalWithEntry<PackageList>(patcher, &Patcher::PackageLists, "package list",
                                                  name, caller, act);
}

template <typename Act>
static int Patcher_InternalWithDownload(Patcher *patcher, const char *name, const char *caller,
                                        Act act) {
    return Patcher_InternalWithEntry<DownloadController>(patcher, &Patcher::Downloads, "download",
                                                         name, caller, act);
}

int Patcher_GetPackageListOptions(const char *name, PackageOptions *options, Patcher *patcher) {
    ZYL_CHECK_PTR(options);
    // The lambda can capture by reference because it is run before this call returns. Null name
    // and patcher are checked further in, so only options is checked here.
    return Patcher_InternalWithList(
        patcher, name, "Patcher_GetPackageListOptions",
        [&](PackageList *list) { return PackageList_GetOptions(list, options); });
}

int Patcher_SetPackageListOptions(const char *name, Patcher *patcher,
                                  const PackageOptions *options) {
    ZYL_CHECK_PTR(options);
    return Patcher_InternalWithList(
        patcher, name, "Patcher_SetPackageListOptions",
        [&](PackageList *list) { return PackageList_SetOptions(list, options); });
}

int Patcher_GetPackageListActive(const char *name, int32_t *active, Patcher *patcher) {
    ZYL_CHECK_PTR(active);
    *active = 0;
    return Patcher_InternalWithList(
        patcher, name, "Patcher_GetPackageListActive",
        [&](PackageList *list) { return PackageList_GetActive(list, active); });
}

int Patcher_SetPackageListActive(const char *name, Patcher *patcher, int active) {
    return Patcher_InternalWithList(
        patcher, name, "Patcher_SetPackageListActive",
        [&](PackageList *list) { return PackageList_SetActive(list, active); });
}

// ---------------------------------------------------------------------------
// Downloads
// ---------------------------------------------------------------------------

int Patcher_AddDownload(Patcher *patcher, const char *name, const char *metafile,
                        const char *outputPath, const char *skinSource,
                        const PackageOptions *options) {
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(metafile);
    ZYL_CHECK_PTR(outputPath);
    ZYL_CHECK_PTR(skinSource);
    // Everything from the duplicate check to the start happens under one hold of the mutex, so two
    // threads adding the same name cannot both succeed.
    if (!Patcher_Lock(patcher))
        return 0;
    PackageOptions defaults;
    Patcher_InitPackageOptions(&defaults);
    int result = 0;
    DownloadController *controller = nullptr;
    if (HashTable_Contains(patcher->Downloads, name)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Patcher_AddDownload(): already added");
    } else if (DownloadController_Create(&controller, name, metafile, outputPath, skinSource,
                                         options != nullptr ? options : &defaults, patcher) == 1) {
        result = HashTable_Set(patcher->Downloads, name, controller);
        if (result == 1) {
            Patcher_Log(PATCHER_LOG_INFO, "Patcher_AddDownload([%s],[%s]) successful", name,
                        metafile);
            // Started only once it is filed, so a download that could not be filed never runs. The
            // result stays that of the filing.
            DownloadController_Start(controller);
            controller = nullptr;
        }
    }
    Patcher_Unlock(patcher);
    // As with package lists, only a controller that was created but not filed is destroyed here,
    // with the mutex free.
    DownloadController_Destroy(&controller);
    return result;
}

int Patcher_RemoveDownload(const char *name, Patcher *patcher) {
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_TAG(patcher, kTag);
    // Once the call returns the client no longer holds the download, and the
    // name may be added again.
    return Patcher_InternalRemoveNow(patcher, PATCHER_REMOVED_DOWNLOAD, name,
                                     "Patcher_RemoveDownload", nullptr);
}

int Patcher_GetDownloadOptions(const char *name, PackageOptions *options, Patcher *patcher) {
    ZYL_CHECK_PTR(options);
    return Patcher_InternalWithDownload(
        patcher, name, "Patcher_GetDownloadOptions", [&](DownloadController *controller) {
            return DownloadController_GetOptions(options, controller);
        });
}

int Patcher_SetDownloadOptions(const char *name, Patcher *patcher, const PackageOptions *options) {
    ZYL_CHECK_PTR(options);
    return Patcher_InternalWithDownload(
        patcher, name, "Patcher_SetDownloadOptions", [&](DownloadController *controller) {
            return DownloadController_SetOptions(options, controller);
        });
}

int Patcher_GetDownloadActive(const char *name, int32_t *active, Patcher *patcher) {
    ZYL_CHECK_PTR(active);
    *active = 0;
    return Patcher_InternalWithDownload(patcher, name, "Patcher_GetDownloadActive",
                                        [&](DownloadController *controller) {
                                            return DownloadController_GetActive(controller, active);
                                        });
}

int Patcher_SetDownloadActive(const char *name, Patcher *patcher, int active) {
    return Patcher_InternalWithDownload(patcher, name, "Patcher_SetDownloadActive",
                                        [&](DownloadController *controller) {
                                            return DownloadController_SetActive(controller, active);
                                        });
}

// ---------------------------------------------------------------------------
// Options, debug switches, restart launcher
// ---------------------------------------------------------------------------

int Patcher_SetOptions(Patcher *patcher, const PatcherOptions *options) {
    ZYL_CHECK_TAG(patcher, kTag);
    ZYL_CHECK_PTR(options);
    // The Patcher's copy is replaced before the client is asked, so it holds the new options even
    // when the client's answer, which is returned, is a failure.
    patcher->Options = *options;
    return PatcherClient_SetOptions(patcher->Client, options);
}

// Sets or clears flag in *flags to follow the registry value name (0 when absent).
static void Patcher_InternalFollowSwitch(RegistryStruct *key, const char *name, int flag,
                                         int *flags) {
    // A value missing from the registry stays 0 and so switches the flag off.
    int32_t value = 0;
    Registry_GetInt32(key, name, &value);
    // Toggles only on a difference. With flag 4 and *flags 6, a value of 0 gives 6 ^ 4 = 2, while
    // a value of 1 leaves 6. This holds for a flag of a single bit; one of several bits could be
    // half set and would be flipped wrongly.
    if ((value != 0) != ((*flags & flag) != 0))
        *flags ^= flag;
}

// Without the key nothing is changed and the result is 0. It is run again during event processing,
// so it compares first and touches the log options only when a switch has really moved.
int Patcher_ReadDebugOptions(const char *registryPath) {
    ZYL_CHECK_PTR(registryPath);
    RegistryStruct *key = nullptr;
    if (Registry_OpenKey(&key, REGISTRY_ROOT_LOCAL_MACHINE, registryPath) != 1)
        return 0;
    int flags = Zyl_GetLogFlags();
    int wanted = flags;
    Patcher_InternalFollowSwitch(key, "DebugOutput", ZYL_LOG_FORMAT_ALWAYS, &wanted);
    Patcher_InternalFollowSwitch(key, "DebugOutputFile", ZYL_LOG_FILE, &wanted);
    if (wanted != flags)
        Zyl_SetLogOptions(nullptr, wanted);
    int32_t metaFile = 0;
    // Unlike the two switches above, a missing DebugMetaFile value keeps the last one read and
    // does not reset it to 0.
    if (Registry_GetInt32(key, "DebugMetaFile", &metaFile) == 1)
        gDebugMetaFile.store(metaFile);
    Registry_CloseKey(&key);
    return 1;
}

int Patcher_GetDebugMetaFile(int32_t *value) {
    ZYL_CHECK_PTR(value);
    *value = gDebugMetaFile.load();
    return 1;
}

// The callback table inside the queue.
static PatcherCallbacks *Patcher_InternalSlots(Patcher *patcher) {
    // The slots live inside the queue, which uses them for its own callbacks. The pointer stays
    // valid as long as the Patcher does.
    ZYL_CHECK_TAG(patcher, kTag);
    PatcherCallbacks *slots = nullptr;
    PatcherEventQueue_GetCallbacks(patcher->Queue, &slots);
    return slots;
}

int Patcher_SetLaunchUpdaterCallback(Patcher *patcher, PatcherLaunchUpdaterFunc launcher) {
    Patcher_InternalSlots(patcher)->LaunchUpdater = launcher;
    return 1;
}

int Patcher_LaunchUpdater(Patcher *patcher, const char *copyPath, const char *outputPath,
                          const char *versionFilePath) {
    ZYL_CHECK_PTR(copyPath);
    ZYL_CHECK_PTR(outputPath);
    ZYL_CHECK_PTR(versionFilePath);
    PatcherLaunchUpdaterFunc launcher = Patcher_InternalSlots(patcher)->LaunchUpdater;
    // Having no launcher set counts as success, so callers cannot tell from a 1 that an updater
    // was really started.
    if (launcher == nullptr)
        return 1;
    return launcher(copyPath, outputPath, versionFilePath);
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

// Also read on the client's thread by the settings forwarder: one atomic word.
int Patcher_SetUserData(Patcher *patcher, void *userData) {
    std::atomic_ref<void *>(Patcher_InternalSlots(patcher)->UserData).store(userData);
    return 1;
}

// Makes one setter for each slot; a type that does not fit the slot fails to compile. These are
// plain stores. ClientSettings and UserData have setters of their own because the client's thread
// reads them too.
#define PATCHER_SETTER(function, type, slot)                                                       \
    int function(Patcher *patcher, type callback) {                                                \
        Patcher_InternalSlots(patcher)->slot = callback;                                           \
        return 1;                                                                                  \
    }

PATCHER_SETTER(Patcher_SetStateChangeCallback, PatcherStateChangeFunc, StateChange)
PATCHER_SETTER(Patcher_SetStatusCallback, PatcherStatusFunc, Status)
PATCHER_SETTER(Patcher_SetVersionCheckCallback, PatcherVersionCheckFunc, VersionCheck)
PATCHER_SETTER(Patcher_SetAllowRestartCallback, PatcherAllowRestartFunc, AllowRestart)
PATCHER_SETTER(Patcher_SetPerformRestartCallback, PatcherPerformRestartFunc, PerformRestart)
PATCHER_SETTER(Patcher_SetPreProcessCallback, PatcherProcessFunc, PreProcess)
PATCHER_SETTER(Patcher_SetPostProcessCallback, PatcherProcessFunc, PostProcess)
PATCHER_SETTER(Patcher_SetLogCallback, PatcherLogFunc, Log)
PATCHER_SETTER(Patcher_SetErrorCallback, PatcherErrorFunc, Error)
PATCHER_SETTER(Patcher_SetPackageListStatusCallback, PatcherPackageListStatusFunc,
               PackageListStatus)
PATCHER_SETTER(Patcher_SetMaintenanceCallback, PatcherMaintenanceFunc, Maintenance)
PATCHER_SETTER(Patcher_SetDownloadStatusCallback, PatcherDownloadStatusFunc, DownloadStatus)

#undef PATCHER_SETTER

// The CLIENTSETTINGS slot is read on the client's thread: one atomic word.
int Patcher_SetClientSettingsCallback(Patcher *patcher, PatcherClientSettingsFunc callback) {
    std::atomic_ref<PatcherClientSettingsFunc>(Patcher_InternalSlots(patcher)->ClientSettings)
        .store(callback);
    return 1;
}

// Runs on the client's thread. The callback is loaded once into a local, so clearing the slot at
// the same moment cannot turn it null between the test and the call. With no callback set the
// answer is 0.
int Patcher_ClientSettingsCallback(void *patcher, PatcherClientSettings *settings) {
    ZYL_CHECK_PTR(settings);
    PatcherCallbacks *slots = Patcher_InternalSlots(static_cast<Patcher *>(patcher));
    PatcherClientSettingsFunc callback =
        std::atomic_ref<PatcherClientSettingsFunc>(slots->ClientSettings).load();
    // Loaded after the callback on purpose of order: a front end that sets its user data first and
    // the callback second never has the new callback called with the old user data.
    void *userData = std::atomic_ref<void *>(slots->UserData).load();
    return callback != nullptr ? callback(userData, settings) : 0;
}

int Patcher_CallVersionCheck(const char *name, Patcher *patcher, int32_t *targetVersion,
                             const PatcherVersionCheckRecord *record) {
    // This and the three calls after it go straight to the front end's callback without taking the
    // API mutex. The caller must not hold it either, or the callback could not call back into the
    // library freely.
    return PatcherCallbacks_CallVersionCheck(Patcher_InternalSlots(patcher), name, targetVersion,
                                             record);
}

int Patcher_CallAllowRestart(Patcher *patcher, int32_t *allow, const char *name) {
    return PatcherCallbacks_CallAllowRestart(Patcher_InternalSlots(patcher), name, allow);
}

int Patcher_CallPreProcess(const char *name, Patcher *patcher, int32_t *hold,
                           const PatcherProcessRequest *request) {
    return PatcherCallbacks_CallPreProcess(Patcher_InternalSlots(patcher), name, hold, request);
}

int Patcher_CallPostProcess(const char *name, Patcher *patcher, int32_t *hold,
                            const PatcherProcessRequest *request) {
    return PatcherCallbacks_CallPostProcess(Patcher_InternalSlots(patcher), name, hold, request);
}

int Patcher_GetRestartAllowed(int32_t *allowed, Patcher *patcher,
                              PackageControllerStruct *controller) {
    ZYL_CHECK_PTR(allowed);
    *allowed = 0;
    if (!Patcher_Lock(patcher))
        return 0;
    // controller is used as given and not looked up in the table, so the caller must make sure
    // that it is still alive. The same goes for the three functions below.
    int result = PackageController_GetRestartAllowed(controller, allowed);
    Patcher_Unlock(patcher);
    return result;
}

int Patcher_RefuseRestart(Patcher *patcher, PackageControllerStruct *controller) {
    if (!Patcher_Lock(patcher))
        return 0;
    PackageController_RefuseRestart(controller);
    Patcher_Unlock(patcher);
    return 1;
}

int Patcher_IsPreProcessDone(PackageControllerStruct *controller, Patcher *patcher) {
    // A 0 can mean that the step is not done or that the mutex was not taken; the caller cannot
    // tell the two apart.
    if (!Patcher_Lock(patcher))
        return 0;
    int result = PackageController_IsPreProcessDone(controller);
    Patcher_Unlock(patcher);
    return result;
}

int Patcher_IsPostProcessDone(PackageControllerStruct *controller, Patcher *patcher) {
    if (!Patcher_Lock(patcher))
        return 0;
    int result = PackageController_IsPostProcessDone(controller);
    Patcher_Unlock(patcher);
    return result;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

int Patcher_QueuePerformRestart(Patcher *patcher) {
    // The queue functions here check the tag and pass the record on without taking the API mutex,
    // so they can be called whether or not the caller holds it.
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueuePerformRestart(patcher->Queue);
}

int Patcher_QueueStateChange(Patcher *patcher, const char *name,
                             const PatcherStateChangeRecord *record) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueueStateChange(patcher->Queue, name, record);
}

int Patcher_QueueStatus(Patcher *patcher, const char *name, const PatcherPackageStatus *status) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueueStatus(patcher->Queue, name, status);
}

int Patcher_QueueLog(Patcher *patcher, int level, const char *text) {
    ZYL_CHECK_TAG(patcher, kTag);
    // Puts the text into this Patcher's own queue, whereas Patcher_Log gets there through the
    // receiver that was registered at creation.
    return PatcherEventQueue_QueueLog(patcher->Queue, level, text);
}

int Patcher_QueueError(Patcher *patcher, int code, const char *text) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueueError(patcher->Queue, code, text);
}

int Patcher_QueuePackageListStatus(Patcher *patcher, const PatcherPackageListStatusRecord *record) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueuePackageListStatus(patcher->Queue, record);
}

int Patcher_QueueMaintenance(Patcher *patcher, const char *name,
                             const PatcherMaintenanceRecord *record) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueueMaintenance(patcher->Queue, name, record);
}

int Patcher_QueueDownloadStatus(Patcher *patcher, const char *name,
                                const PatcherDownloadStatus *status) {
    ZYL_CHECK_TAG(patcher, kTag);
    return PatcherEventQueue_QueueDownloadStatus(patcher->Queue, name, status);
}

int Patcher_ProcessEvents(Patcher *patcher) {
    ZYL_CHECK_TAG(patcher, kTag);
    // Must be called with the API mutex free: the hooks set in Patcher_Create take it themselves
    // and destroy removed objects after releasing it.
    return PatcherEventQueue_ProcessEvents(patcher->Queue);
}
