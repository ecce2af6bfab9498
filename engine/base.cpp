// The download object: life and wiring of a download's parts, start and pause,
// the manager thread's per-cycle step with the completion report, settings,
// queries over the swarm and the web sources, and the status lines.
#include "engine/base.h"

#include <cstdarg>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/sharedfield.h"
#include "core/zyl.h"
#include "engine/assoclist.h"
#include "engine/base_internal.h"
#include "engine/content.h"
#include "engine/dht.h"
#include "engine/filelist.h"
#include "engine/iplist.h"
#include "engine/kickstart.h"
#include "engine/piece.h"
#include "engine/swarm.h"
#include "engine/swarm_internal.h"
#include "engine/tracker.h"
#include "engine/trafficshape.h"
#include "engine/webbase.h"

// Ties one download's content, piece picker, swarm, web sources and tracker together. Base_Create
// builds the parts, Base_SetParent connects them once to a manager through a table of hooks, and
// Base_SetActive starts or pauses them. Base_Process gives the web sources and the swarm their
// step and, when the bitfield is complete, logs a report and calls the owner. Lock guards
// starting, pausing and the totals carried across restarts, while some flags can be read without
// it through SharedField. Progress text goes through Base_Log, which keeps the latest line and
// passes it to the status callback.
static const char kBaseTag[] = "BaseStruct";
enum { kDurationFlags = 3068, kShortName = 10 };

// StartTime, StopTime and CompletionTime all come from here. A download without a manager has no
// Owner hooks to call, so it falls back to the tick clock.
static double InternalNow(BaseStruct *base) {
    return base->Parent ? base->Owner.Now(base->Parent) : Zyl_GetTickSeconds();
}

static DHTStruct *InternalDHT(BaseStruct *base) {
    return base->Parent ? base->Owner.GetDHT(base->Parent) : nullptr;
}

// The download's own shaper, else the manager's (null without either).
static TrafficShapeStruct *InternalShaper(BaseStruct *base) {
    // Without a manager this returns OwnShaper even when that is null, which keeps the Owner hook
    // from being called before Base_SetParent. Callers have to test the result.
    if (base->OwnShaper != nullptr || base->Parent == nullptr)
        return base->OwnShaper;
    return base->Owner.GetTrafficShape(base->Parent);
}

// The picker counts sources per piece through the download.
// The picker's hooks carry the swarm, whose answers make most of them; the
// download's own two find the download through it.
static BaseStruct *InternalSourceBase(void *user) {
    // user must be the swarm that Base_SetParent stores in hooks.User. Passing the download itself
    // would make this cast read the wrong structure.
    return static_cast<BitBaseStruct *>(user)->Base;
}

static void InternalFillFrequency(void *user, uint8_t *counts, int pieceCount) {
    Base_GetPieceFrequency(InternalSourceBase(user), counts, pieceCount);
}

// Pieces a web source fetches are not given to the priority list.
static int InternalWebFetching(void *user, int index) {
    return WebBase_IsFetching(InternalSourceBase(user)->Web, index);
}

// Assigns only what must not start at zero. Active, Parent, OwnShaper, the callbacks and the
// totals are left alone and depend on ZYL_NEW returning zeroed memory. The lock and the stop event
// come before the parts, and the content is handed that event at the end.
static void InternalInit(BaseStruct *b) {
    b->Order = PIECE_ORDER_SCARCITY;
    b->PeerEnabled = 1;
    b->WebEnabled = 1;
    b->Accelerate = 1;
    b->CompleteAnnounce = 1;
    Mutex_Create(&b->Lock);
    Event_Create(&b->StopEvent);
    Zyl_StrCopy(b->StatusLine, "Initialized", sizeof b->StatusLine);
    IPList_Create(&b->IPList);
    AssociativeList_Create(&b->WebClasses);
    BitBase_Create(&b->Swarm);
    WebBase_Create(&b->Web);
    Piece_Create(&b->Picker);
    Random_Create(&b->Random); // seeded from the kernel
    // The picker borrows the generator and the download keeps ownership, so InternalDeinit
    // destroys the picker before the generator.
    Piece_SetRandom(b->Picker, b->Random);
    Tracker_Create(&b->Tracker);
    Content_Create(&b->Content);
    Content_SetStopEvent(b->Content, b->StopEvent);
}

int Base_Create(BaseStruct **base) {
    ZYL_CHECK_PTR(base);
    BaseStruct *b = ZYL_NEW(BaseStruct);
    b->Tag = kBaseTag;
    InternalInit(b);
    *base = b;
    return 1;
}

// Pausing comes first because it still needs every part: it prints totals from the web sources and
// the swarm, flushes the files and tells the tracker. The parts are then taken down, with the
// content near the end because the accelerator save and the cache release below still use it.
static void InternalDeinit(BaseStruct *b) {
    Base_SetActive(b, 0);
    Tracker_Destroy(&b->Tracker);
    WebBase_Destroy(&b->Web);
    BitBase_Destroy(&b->Swarm);
    IPList_Destroy(&b->IPList);
    TrafficShape_Destroy(&b->OwnShaper);
    AssociativeList_Destroy(&b->WebClasses);
    Piece_Destroy(&b->Picker);
    Random_Destroy(&b->Random);
    // The kick file records what the download holds as it closes.
    Content_SaveAccelerator(b->Content);
    // The manager's cache outlives the download: drop the records of its files.
    FileListStruct *files = nullptr;
    if (Content_GetFileList(b->Content, &files) && files)
        FileList_ReleaseCacheFiles(files);
    // The content was given StopEvent at creation, so it has to be gone before the event is
    // closed.
    Content_Destroy(&b->Content);
    Event_Close(&b->StopEvent);
    Mutex_Close(&b->Lock);
}

// Destroying a null download counts as success and returns 1. The caller's pointer is cleared
// before the teardown starts.
int Base_Destroy(BaseStruct **base) {
    ZYL_CHECK_PTR(base);
    BaseStruct *b = *base;
    if (b == nullptr)
        return 1;
    ZYL_CHECK_TAG(b, kBaseTag);
    *base = nullptr;
    InternalDeinit(b);
    // The tag can only be marked dead after InternalDeinit. Base_SetActive and the accelerator
    // hooks check it during the teardown and would reject the download otherwise.
    b->Tag = Zyl_DeadTag;
    ZYL_FREE(b, sizeof(BaseStruct));
    return 1;
}

// The manager's kick start when it is enabled and the download accelerates;
// null otherwise.
static KickStartStruct *InternalKickStart(BaseStruct *base) {
    KickStartStruct *kick = nullptr;
    int accelerate = 0, enabled = 0;
    // The tests run left to right, so the manager's hook is called only when acceleration is on
    // and a parent is set, and the enabled flag is read only from a kick start that exists.
    if (!Base_GetAccelerate(base, &accelerate) || !accelerate || base->Parent == nullptr ||
        (kick = base->Owner.GetKickStart(base->Parent)) == nullptr ||
        !KickStart_GetEnabled(kick, &enabled) || !enabled)
        return nullptr;
    return kick;
}

static int InternalCanAccelerate(void *user, ContentStruct *content) {
    BaseStruct *base = static_cast<BaseStruct *>(user);
    ContentStruct *own = nullptr;
    // A content other than the download's own is refused, even when the kick start is available.
    return Base_GetContent(base, &own) && own == content && InternalKickStart(base) != nullptr;
}

// The kick start is looked up again on each call, so switching acceleration off takes effect at
// the next save or load. Without one the result is 0 and nothing is written.
static int InternalSaveAccelerator(void *user) {
    BaseStruct *base = static_cast<BaseStruct *>(user);
    KickStartStruct *kick = InternalKickStart(base);
    return kick != nullptr && KickStart_SaveBaseAccelerator(kick, base);
}

static int InternalLoadAccelerator(void *user) {
    BaseStruct *base = static_cast<BaseStruct *>(user);
    KickStartStruct *kick = InternalKickStart(base);
    return kick != nullptr && KickStart_LoadBaseAccelerator(kick, base);
}

static ContentOwnerHooks InternalContentHooks(BaseStruct *base) {
    ContentOwnerHooks hooks = {};
    hooks.User = base;
    hooks.CanAccelerate = InternalCanAccelerate;
    hooks.SaveAccelerator = InternalSaveAccelerator;
    hooks.LoadAccelerator = InternalLoadAccelerator;
    return hooks;
}

// Connects the download to its manager, once only: a second call is fatal. All six hooks must be
// present, since later code calls them without testing for null. Parent and Owner are stored
// before the parts are connected, because the content hooks set up below reach the manager through
// them.
int Base_SetParent(BaseStruct *base, ManagerStruct *manager, const BaseOwnerHooks *owner) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(owner);
    ZYL_CHECK_PTR(owner->Now);
    ZYL_CHECK_PTR(owner->GetKickStart);
    ZYL_CHECK_PTR(owner->GetCache);
    ZYL_CHECK_PTR(owner->GetStorage);
    ZYL_CHECK_PTR(owner->GetDHT);
    ZYL_CHECK_PTR(owner->GetTrafficShape);
    if (base->Parent != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    base->Parent = manager;
    base->Owner = *owner;
    Content_SetParent(base->Content, base);
    const ContentOwnerHooks contentHooks = InternalContentHooks(base);
    Content_SetOwnerHooks(base->Content, &contentHooks);
    CacheStruct *cache = owner->GetCache(manager);
    StorageStruct *storage = owner->GetStorage(manager);
    FileListStruct *files = nullptr;
    if (Content_GetFileList(base->Content, &files) && files)
        FileList_SetStorage(files, cache, storage);
    // InternalSourceBase finds the download through the swarm's Base field, so the swarm is
    // connected before the picker receives hooks that depend on it.
    BitBase_SetParent(base->Swarm, base);
    PieceSourceHooks hooks = {};
    hooks.User = base->Swarm;
    hooks.FillFrequency = InternalFillFrequency;
    BitBase_FillSourceHooks(&hooks);
    // Assigned after BitBase_FillSourceHooks so that the download's own answer about web fetches
    // stands, whatever that call put in the table.
    hooks.WebFetching = InternalWebFetching;
    Piece_SetParent(base->Picker, base->Content, &hooks);
    WebBase_SetParent(base->Web, base);
    Tracker_SetBase(base->Tracker, base);
    return 1;
}

// ---------------------------------------------------------------------------
// Start and pause
// ---------------------------------------------------------------------------

static void InternalFlushFiles(BaseStruct *b, int printStatistics) {
    FileListStruct *files = nullptr;
    if (!Content_GetFileList(b->Content, &files) || files == nullptr)
        return;
    FileList_FlushAll(files);
    if (printStatistics)
        FileList_PrintCacheStatistics(files);
}

// Runs under the lock, from Base_SetActive. The statistics are printed while the web sources are
// still on and before the swarm is told of the change, and StopTime is taken ahead of them.
static void InternalPause(BaseStruct *b) {
    DHTStruct *dht = InternalDHT(b);
    if (dht && b->DHTObject)
        DHT_RemoveObject(&b->DHTObject, dht);
    b->StopTime = InternalNow(b);
    Base_PrintStatistics(b);
    InternalFlushFiles(b, 1);
    WebBase_SetActive(b->Web, 0);
}

// Starts (1) or stops the web sources; caller holds the lock. Starting them
// makes them count from 0: what they counted joins the earlier totals, and
// what their peers still show until their first step is set aside.
static void InternalStartWeb(BaseStruct *b, int on) {
    int was = 0;
    WebBase_GetActive(b->Web, &was);
    // Only a change from 0 to exactly 1 is a start. Repeating the current state must not move the
    // totals, or the same bytes would be added to Earlier twice.
    const int starting = on == 1 && was == 0;
    TransferTotalsStruct before = {};
    if (starting)
        WebBase_GetTransferTotals(b->Web, &before);
    WebBase_SetActive(b->Web, on);
    // Suppose the web sources had received 500 bytes and still show 500 right after starting.
    // Earlier gains 500 and WebStale becomes 500, so Base_GetDownloadTotals yields 500 + (500 -
    // 500) = 500 rather than 1000. After the next step WebStale is zero again and new bytes count
    // normally.
    if (starting) {
        TransferTotals_Add(&b->Earlier, before);
        WebBase_GetTransferTotals(b->Web, &b->WebStale);
    }
}

// Runs under the lock, from Base_SetActive. The stop event is cleared before anything is started,
// because a pause leaves it set. Resetting CompletionTime to 0 also arms the completion report
// again, so a download that is already complete reports once after each start.
static void InternalStart(BaseStruct *b) {
    Event_Set(b->StopEvent, 0);
    b->StartTime = InternalNow(b);
    b->CompletionTime = 0;
    b->StopTime = 0;
    DHTStruct *dht = InternalDHT(b);
    // A private content is announced to its trackers only.
    if (dht && b->DHTObject == nullptr && !Content_GetPrivate(b->Content) &&
        DHT_AddObject(dht, &b->DHTObject)) {
        // The info hash is 20 bytes long, the size of a SHA-1 digest. It and the download are
        // attached to the object before the peer search begins.
        uint8_t hash[20];
        Content_GetInfoHash(b->Content, hash);
        DHT_SetObjectInfoHash(b->DHTObject, hash);
        DHT_SetObjectBase(b->DHTObject, b);
        DHT_FindPeers(b->DHTObject, dht);
        DHT_ReleaseObject(dht, b->DHTObject);
    }
    // The flag is read at each start, so a Base_SetWebEnabled made while paused takes effect here.
    InternalStartWeb(b, SharedField_Load(b->WebEnabled));
}

// Any value other than 1 means pause. Asking for the state already in force changes nothing except
// that a pause request still sets the stop event. Returns 0 only when the lock cannot be taken.
int Base_SetActive(BaseStruct *base, int active) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    const int want = active == 1 ? 1 : 0;
    // Signalled before the pause work begins, so that whatever waits on the event, such as the
    // content, can stop early instead of holding up the steps below.
    if (want == 0)
        Event_Set(base->StopEvent, 1);
    if (want != SharedField_Load(base->Active)) {
        SharedField_Store(base->Active, want);
        if (want)
            InternalStart(base);
        else
            InternalPause(base);
        // Active is already stored at this point, so the swarm and the tracker are told after the
        // download's own state has changed.
        BitBase_ApplyState(base->Swarm);
        Tracker_SetActive(base->Tracker, want);
    }
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_GetActive(BaseStruct *base, int *active) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(active);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    *active = SharedField_Load(base->Active);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

// Reads the flag without the lock, for callers that must not wait. The answer may be out of date
// as soon as it is returned.
int Base_PeekActive(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    return SharedField_Load(base->Active);
}

// Lets a caller keep the download's state steady over several calls. A result of 0 means the lock
// was not obtained, and Base_Unlock must then not be called.
int Base_Lock(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    return MUTEX_LOCK(base->Lock);
}

int Base_Unlock(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    return MUTEX_UNLOCK(base->Lock);
}

// ---------------------------------------------------------------------------
// The per-cycle step
// ---------------------------------------------------------------------------

// "TrafficShape efficiency" line: the peer class, then each web class.
static void InternalShaperLine(BaseStruct *b, uint64_t read) {
    TrafficShapeStruct *shaper = InternalShaper(b);
    if (shaper == nullptr)
        return;
    // Percentages are of the bytes read: 250 allowed out of 1000 read prints 25.00. Using 1.0 for
    // zero bytes avoids a division by zero.
    const double total = read > 0 ? (double)read : 1.0;
    char line[BASE_TEXT_SIZE];
    int handle = 0;
    int64_t allowed = 0, requested = 0;
    Base_GetShapeHandle(b, BASE_SHAPE_PEER, "", TRAFFICSHAPE_INCOMING, &handle);
    if (handle > 0)
        TrafficShape_GetLookupCounters(shaper, handle, &allowed, &requested);
    Zyl_FormatString(line, sizeof line, "TrafficShape efficiency - bitpeer(%I64d/%I64d %.2f)",
                     allowed, requested, 100.0 * (double)allowed / total);
    AssociativeListMemberStruct *entry = nullptr;
    for (int more = AssociativeList_GetFirst(b->WebClasses, &entry); more;
         more = AssociativeListMember_GetNext(entry, &entry)) {
        char key[ASSOCLIST_TEXT_SIZE], id[ASSOCLIST_TEXT_SIZE];
        AssociativeListMember_Get(entry, key, id);
        // Cleared for each class, so one whose handle is not found prints zeros instead of the
        // previous class's counters.
        allowed = requested = 0;
        handle = 0;
        if (TrafficShape_GetLookupHandleFromID(shaper, TRAFFICSHAPE_INCOMING, id, &handle))
            TrafficShape_GetLookupCounters(shaper, handle, &allowed, &requested);
        // The longer line is built in a second buffer because line is also an input to the
        // formatting, and reading and writing the same buffer would corrupt it.
        char next[BASE_TEXT_SIZE];
        Zyl_FormatString(next, sizeof next, "%s webpeer (ID %s %I64d/%I64d %.2f)", line, id,
                         allowed, requested, 100.0 * (double)allowed / total);
        Zyl_StrCopy(line, next, sizeof line);
    }
    // Passed as an argument and not as the format, since a class ID may contain a percent sign.
    Base_Log(b, "%s", line);
}

// Reports the completion once; 1 when the completion callback is due.
static int InternalComplete(BaseStruct *b) {
    // A time other than 0 is what stops Base_Process from reporting again before the next start.
    b->CompletionTime = InternalNow(b);
    FileListStruct *files = nullptr;
    Content_GetFileList(b->Content, &files);
    double efficiency = 0;
    int64_t usage = 0;
    if (files)
        FileList_GetCacheTotals(files, &efficiency, &usage);
    TransferTotalsStruct t = {};
    // These are the parts' current counters without Earlier, so the performance line and its ratio
    // can be lower than the totals from Base_GetDownloadTotals.
    Base_GetTransferTotals(b, &t);
    char session[40];
    Zyl_FormatDuration(b->CompletionTime - b->StartTime, kDurationFlags, session, sizeof session);
    Base_Log(b, "Download completed (session time %s)", session);
    Base_Log(b, "Cache efficiency at %.2f%% / Usage %.1f megs", efficiency,
             (double)usage / 1048576.0);
    // Guards the ratio's division: 512 bytes sent against 1024 received gives 0.50:1, while a
    // download that received nothing skips both lines.
    if (t.Received > 0) {
        Base_Log(b,
                 "Performance: %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / "
                 "%I64dk discarded (Ratio %.2f:1)",
                 (int64_t)(t.Sent / 1024), (int64_t)(t.Received / 1024),
                 (int64_t)(t.Confirmed / 1024), (int64_t)(t.Corrupt / 1024),
                 (int64_t)(t.Discarded / 1024), (double)t.Sent / (double)t.Received);
        InternalShaperLine(b, t.Received);
    }
    int phase = 0;
    // The contact time is reset only while the tracker is still in its leeching phase, so one that
    // has moved on is left alone.
    if (b->CompleteAnnounce == 1 && Tracker_GetPhase(b->Tracker, &phase) &&
        phase == TRACKER_PHASE_LEECHING)
        Tracker_ResetContactTime(b->Tracker);
    if (files)
        FileList_FlushAll(files);
    Base_Log(b, "Active as pure content source (seed mode).");
    return b->CompletionCallback != nullptr;
}

// One step of the download. The web sources and the swarm are stepped even when it is paused,
// while the shaper and the completion test need it active. Returns 0 without doing anything when
// the lock cannot be taken.
int Base_Process(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    WebBase_Process(base->Web);
    // The web step has run, so its peers no longer show counts from before the start and nothing
    // has to be subtracted.
    base->WebStale = TransferTotalsStruct{};
    // The swarm starts in its own step and drops the totals of its closed
    // connections then: they join the earlier totals.
    const int swarmWasActive = BitBase_GetActive(base->Swarm);
    TransferTotalsStruct departed = {};
    // Departed has to be copied before the step that may clear it. The swarm's mutex is taken
    // inside the download's lock here, so code that needs both must keep that order to avoid a
    // deadlock.
    if (!swarmWasActive && MUTEX_LOCK(base->Swarm->Mutex)) {
        departed = base->Swarm->Departed;
        MUTEX_UNLOCK(base->Swarm->Mutex);
    }
    BitBase_Process(base->Swarm);
    // Added only when this very step took the swarm from inactive to active. With 700 bytes
    // received on closed connections, Earlier gains 700 as the swarm starts counting anew; adding
    // them on other steps would count them twice.
    if (!swarmWasActive && BitBase_GetActive(base->Swarm))
        TransferTotals_Add(&base->Earlier, departed);
    int notify = 0;
    if (SharedField_Load(base->Active)) {
        if (base->OwnShaper)
            TrafficShape_Process(base->OwnShaper);
        BitfieldStruct *held = nullptr;
        int pieces = 0;
        Content_GetPieceCount(base->Content, &pieces);
        // A content that reports no pieces is not taken as complete. The CompletionTime test
        // limits the report to one per start.
        if (pieces > 0 && base->CompletionTime == 0 && Content_GetBitfield(base->Content, &held) &&
            held && Bitfield_IsComplete(held))
            notify = InternalComplete(base);
    }
    // Both values are copied under the lock, so a Base_SetStatusCallback on another thread cannot
    // pair the new function with the old user pointer.
    BaseCompletionCallback callback = base->CompletionCallback;
    void *user = base->CompletionUser;
    MUTEX_UNLOCK(base->Lock);
    // Outside the lock: the owner's handler may call back into the download.
    if (notify && callback)
        callback(base, user);
    return 1;
}

// ---------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------

#define BASE_ACCESSOR(name, type, field)                                                           \
    int Base_Get##name(BaseStruct *base, type **value) {                                           \
        ZYL_CHECK_TAG(base, kBaseTag);                                                             \
        ZYL_CHECK_PTR(value);                                                                      \
        *value = base->field;                                                                      \
        return 1;                                                                                  \
    }

// The generated getters lend out pointers without taking the lock. Apart from Parent, these
// objects belong to the download and are destroyed with it, so callers must not free them or keep
// them longer. Parent is null until Base_SetParent, and the getter still returns 1.
BASE_ACCESSOR(Parent, ManagerStruct, Parent)
BASE_ACCESSOR(Content, ContentStruct, Content)
BASE_ACCESSOR(IPList, IPListStruct, IPList)
BASE_ACCESSOR(BitBase, BitBaseStruct, Swarm)
BASE_ACCESSOR(WebBase, WebBaseStruct, Web)
BASE_ACCESSOR(Tracker, TrackerStruct, Tracker)
BASE_ACCESSOR(Random, RandomStruct, Random)
BASE_ACCESSOR(PiecePicker, PieceStruct, Picker)
BASE_ACCESSOR(StopEvent, EventStruct, StopEvent)

int Base_GetCompletionTime(BaseStruct *base, double *seconds) {
    // The value is 0 until completion has been reported, and goes back to 0 at each start.
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = base->CompletionTime;
    return 1;
}

int Base_GetAccelerate(BaseStruct *base, int *accelerate) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(accelerate);
    *accelerate = base->Accelerate;
    return 1;
}

// Unlike most getters here, this returns the value itself, so a 0 means disabled and not a failed
// call.
int Base_GetPeerEnabled(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    return SharedField_Load(base->PeerEnabled);
}

int Base_GetWebEnabled(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    return SharedField_Load(base->WebEnabled);
}

int Base_GetChunkSelection(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    return SharedField_Load(base->Order);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int Base_SetVerbose(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    base->Verbose = 1;
    return 1;
}

// While the download is paused only the flag changes. When it is active the swarm is asked at once
// to apply the new state.
int Base_SetPeerEnabled(BaseStruct *base, int value) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    if (value != SharedField_Load(base->PeerEnabled)) {
        SharedField_Store(base->PeerEnabled, value);
        if (SharedField_Load(base->Active))
            BitBase_ApplyState(base->Swarm);
    }
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_SetWebEnabled(BaseStruct *base, int value) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    if (value != SharedField_Load(base->WebEnabled)) {
        SharedField_Store(base->WebEnabled, value);
        // InternalStartWeb is used instead of a direct switch so that enabling the web sources in
        // mid-download also carries their earlier counts over.
        if (SharedField_Load(base->Active))
            InternalStartWeb(base, value);
    }
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_SetAccelerate(BaseStruct *base, int value) {
    ZYL_CHECK_TAG(base, kBaseTag);
    base->Accelerate = value;
    return 1;
}

// The limits are kept in the download as well as passed to the swarm, and RateLimitSet records
// that they were given explicitly. They apply to the swarm only; the web sources are not told.
int Base_SetRateLimit(BaseStruct *base, double download, double upload) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    base->RateLimitSet = 1;
    base->DownloadLimit = download;
    base->UploadLimit = upload;
    BitBase_SetRateLimits(base->Swarm, download, upload);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_SetChunkSelection(BaseStruct *base, int mode) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    // The mode is stored first and then passed to the picker, the swarm and the web sources under
    // one hold of the lock, so a step of Base_Process cannot run with the parts in different
    // modes.
    SharedField_Store(base->Order, mode);
    char name[80];
    Piece_GetOrderName(mode, name);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Base chunk selection set to %s", name);
    // The priority list is switched off before this order takes effect. Leaving the mode later
    // does not switch it back on; that takes a call to Base_SetPiecePriority.
    if (mode == PIECE_ORDER_SCISSOR)
        Piece_DisablePriority(base->Picker);
    Piece_SetOrder(base->Picker, mode);
    BitBase_ApplyOrder(base->Swarm);
    WebBase_SetChunkSelection(base->Web, mode);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_SetPiecePriority(BaseStruct *base, int value) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    if (value)
        Piece_EnablePriority(base->Picker);
    else
        Piece_DisablePriority(base->Picker);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_SetSequentialStart(BaseStruct *base, int index) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    Piece_SetSequentialStart(base->Picker, index);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

// This sets the completion callback, which Base_Process calls after releasing the lock. The
// callback for status text is set by Base_SetStatusLineCallback.
int Base_SetStatusCallback(BaseStruct *base, BaseCompletionCallback callback, void *user) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    base->CompletionCallback = callback;
    base->CompletionUser = user;
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_SetStatusLineCallback(BaseStruct *base, BaseStatusCallback callback, void *user) {
    ZYL_CHECK_TAG(base, kBaseTag);
    base->StatusCallback = callback;
    base->StatusUser = user;
    return 1;
}

int Base_SetFileCallback(BaseStruct *base, BaseFileCallback callback, void *user) {
    ZYL_CHECK_TAG(base, kBaseTag);
    base->FileCallback = callback;
    base->FileUser = user;
    return 1;
}

// The key matters only for the web type, where it must not be null; the peer type has a single
// class and ignores it. An unknown type returns 0 and stores nothing.
int Base_SetShapeClass(BaseStruct *base, int type, const char *shapeClass, const char *key) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(shapeClass);
    if (type == BASE_SHAPE_PEER) {
        Zyl_StrCopy(base->PeerClass, shapeClass, sizeof base->PeerClass);
        return 1;
    }
    if (type == BASE_SHAPE_WEB) {
        ZYL_CHECK_PTR(key);
        // The list takes the value first and the key second, so the class comes before the key.
        return AssociativeList_Set(shapeClass, key, base->WebClasses);
    }
    return 0;
}

// Turns a class name into a handle of the shaper in use. handle is 0 whenever no lookup is
// reached: without a shaper, for an unknown type, or for the web type when no class is registered.
int Base_GetShapeHandle(BaseStruct *base, int type, const char *key, int direction, int *handle) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(handle);
    *handle = 0;
    TrafficShapeStruct *shaper = InternalShaper(base);
    if (shaper == nullptr)
        return 0;
    char shapeClass[ASSOCLIST_TEXT_SIZE];
    if (type == BASE_SHAPE_PEER) {
        Zyl_StrCopy(shapeClass, base->PeerClass, sizeof shapeClass);
    } else if (type == BASE_SHAPE_WEB) {
        // A null or unregistered key falls back to the first class that was added. With classes
        // for keys A and B, added in that order, a lookup for C uses the class of A.
        if (key == nullptr || !AssociativeList_Get(base->WebClasses, key, shapeClass)) {
            AssociativeListMemberStruct *first = nullptr;
            if (!AssociativeList_GetFirst(base->WebClasses, &first))
                return 0;
            char firstKey[ASSOCLIST_TEXT_SIZE];
            AssociativeListMember_Get(first, firstKey, shapeClass);
        }
    } else {
        return 0;
    }
    return TrafficShape_GetLookupHandleFromID(shaper, (TrafficShapeDirection)direction, shapeClass,
                                              handle);
}

// Reports only the download's own shaper and does not fall back to the manager's as InternalShaper
// does. Returns 0 with a null pointer when there is none.
int Base_GetOwnTrafficShape(BaseStruct *base, TrafficShapeStruct **shaper) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(shaper);
    *shaper = base->OwnShaper;
    return base->OwnShaper ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

int Base_GetTransferTotals(BaseStruct *base, TransferTotalsStruct *totals) {
    // Adds up what the swarm and the web sources show now. Bytes from before a restart are not
    // included, and the lock is not taken, so it can be used by code that already holds it.
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(totals);
    TransferTotalsStruct swarm = {}, web = {};
    BitBase_GetTransferTotals(base->Swarm, &swarm);
    WebBase_GetTransferTotals(base->Web, &web);
    *totals = swarm;
    TransferTotals_Add(totals, web);
    return 1;
}

// Totals over all starts of the download. The output is zeroed first, so a failed lock leaves
// zeros.
int Base_GetDownloadTotals(BaseStruct *base, TransferTotalsStruct *totals) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(totals);
    *totals = TransferTotalsStruct{};
    if (!MUTEX_LOCK(base->Lock))
        return 0;
    TransferTotalsStruct now = {};
    Base_GetTransferTotals(base, &now);
    // With 800 bytes in Earlier, 300 shown now and 300 of those stale, the result is 800 + (300 -
    // 300) = 800. Leaving out the subtraction would give 1100 until the next step.
    TransferTotals_Subtract(&now, base->WebStale);
    *totals = base->Earlier;
    TransferTotals_Add(totals, now);
    MUTEX_UNLOCK(base->Lock);
    return 1;
}

int Base_GetConnectionCounts(BaseStruct *base, int64_t *incoming, int64_t *outgoing) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(incoming);
    ZYL_CHECK_PTR(outgoing);
    int64_t in1 = 0, out1 = 0, in2 = 0, out2 = 0;
    BitBase_GetConnectionCounts(base->Swarm, &in1, &out1);
    // The web call fills its outgoing count first, the reverse of the swarm call above, so the two
    // arguments must not be swapped.
    WebBase_GetMemberCount(base->Web, &out2, &in2);
    *incoming = in1 + in2;
    *outgoing = out1 + out2;
    return 1;
}

// Current and average are plain sums of the two sources. The maximum adds two separate peaks that
// need not have happened together, so it can exceed any rate the download really reached.
int Base_GetIncomingRates(BaseStruct *base, double *current, double *average, double *maximum) {
    ZYL_CHECK_TAG(base, kBaseTag);
    double c1 = 0, a1 = 0, m1 = 0, c2 = 0, a2 = 0, m2 = 0;
    BitBase_GetIncomingRates(base->Swarm, &c1, &a1, &m1);
    WebBase_GetIncomingRates(base->Web, &c2, &a2, &m2);
    *current = c1 + c2;
    *average = a1 + a2;
    *maximum = m1 + m2;
    return 1;
}

int Base_GetOutgoingRates(BaseStruct *base, double *current, double *average, double *maximum) {
    ZYL_CHECK_TAG(base, kBaseTag);
    double c1 = 0, a1 = 0, m1 = 0, c2 = 0, a2 = 0, m2 = 0;
    BitBase_GetOutgoingRates(base->Swarm, &c1, &a1, &m1);
    WebBase_GetOutgoingRates(base->Web, &c2, &a2, &m2);
    *current = c1 + c2;
    *average = a1 + a2;
    *maximum = m1 + m2;
    return 1;
}

int Base_GetPieceFrequency(BaseStruct *base, uint8_t *table, int count) {
    ZYL_CHECK_TAG(base, kBaseTag);
    // Both sources add to the same table, and nothing here clears it, so earlier contents remain
    // in the counts. Both calls are made before the results are tested, so a failure in the swarm
    // does not leave out the web sources.
    const int swarm = BitBase_AddPieceFrequency(base->Swarm, table, count);
    const int web = WebBase_AddFrequency(base->Web, table, count);
    return swarm && web ? 1 : 0;
}

// The return value tells whether there was an answer, and all holds the answer itself. Without a
// file list it returns 0 and leaves all at 0.
int Base_GetAllFilesActive(BaseStruct *base, int *all) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(all);
    *all = 0;
    FileListStruct *files = nullptr;
    if (!Content_GetFileList(base->Content, &files) || files == nullptr)
        return 0;
    return FileList_AllActive(files, all);
}

int Base_AllFilesCompleted(BaseStruct *base, int *all) {
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(all);
    *all = 0;
    FileListStruct *files = nullptr;
    if (!Content_GetFileList(base->Content, &files) || files == nullptr)
        return 0;
    return FileList_AllCompleted(files, all);
}

// ---------------------------------------------------------------------------
// Status lines and statistics
// ---------------------------------------------------------------------------

int(Base_Log)(BaseStruct *base, const char *format, ...) {
    // The parentheses around the function's name keep a function-like macro of the same name from
    // expanding in this definition.
    ZYL_CHECK_TAG(base, kBaseTag);
    ZYL_CHECK_PTR(format);
    va_list args;
    va_start(args, format);
    // The text is formatted into the download's single status buffer, so each call overwrites the
    // last line. A callback that wants to keep the text must copy it.
    Zyl_FormatStringV(base->StatusLine, sizeof base->StatusLine, format, args);
    va_end(args);
    base->StatusCount++;
    if (base->Verbose) {
        char name[kShortName];
        Content_GetSourceFileName(base->Content, name, sizeof name);
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%10s: %s", name, base->StatusLine);
    }
    // The callback runs on the calling thread. For lines logged by a pause or by the completion
    // report the download's lock is held at that moment, so the handler must not wait for another
    // thread that needs it. The rising count lets it tell two equal lines apart.
    if (base->StatusCallback)
        base->StatusCallback(base, base->StatusUser, base->StatusCount, base->StatusLine);
    return 1;
}

// A null path or a missing callback is ignored and still returns 1.
int Base_NotifyFile(BaseStruct *base, const char *path) {
    ZYL_CHECK_TAG(base, kBaseTag);
    if (path != nullptr && base->FileCallback)
        base->FileCallback(base, base->FileUser, path);
    return 1;
}

static void InternalTransferLines(BaseStruct *b, const char *who, const TransferTotalsStruct &t,
                                  double share, double inAvg, double outAvg, double inMax,
                                  double outMax) {
    // Both labels come to 21 characters for a seven-letter name such as WebPeer, which lines the
    // colons up with the other statistics. The buffer has room for names of up to nine characters.
    char label[24];
    Zyl_FormatString(label, sizeof label, "%s Transfer    :", who);
    // Byte counts are divided as integers and lose the remainder, while rates keep a decimal: 1536
    // bytes print as 1k, but a rate of 1536 prints as 1.5k.
    Base_Log(b,
             "%s %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk "
             "discarded (%.1f%%)",
             label, (int64_t)(t.Sent / 1024), (int64_t)(t.Received / 1024),
             (int64_t)(t.Confirmed / 1024), (int64_t)(t.Corrupt / 1024),
             (int64_t)(t.Discarded / 1024), share * 100.0);
    Zyl_FormatString(label, sizeof label, "%s Performance :", who);
    Base_Log(b, "%s Overall (In: %.1fk  Out: %.1fk)  Max (In: %.1fk  Out: %.1fk)", label,
             inAvg / 1024, outAvg / 1024, inMax / 1024, outMax / 1024);
}

// Logs the run so far and takes no lock itself, which lets InternalPause call it with the lock
// held. Each line is a separate Base_Log call, so a status callback sees them one at a time.
int Base_PrintStatistics(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    char operational[40];
    Zyl_FormatDuration(InternalNow(base) - base->StartTime, kDurationFlags, operational,
                       sizeof operational);
    Base_Log(base, "Operational         : %s", operational);
    int failed = 0;
    Content_GetFailedCount(base->Content, &failed);
    Base_Log(base, "Hash Failures       : %d", failed);
    TransferTotalsStruct web = {}, peer = {};
    WebBase_GetTransferTotals(base->Web, &web);
    BitBase_GetTransferTotals(base->Swarm, &peer);
    const double both = (double)web.Received + (double)peer.Received;
    // The web part of all bytes received: 300 from the web and 100 from peers give 0.75, printed
    // as 75.0% for WebPeer and 25.0% for BitPeer. The test avoids dividing by zero when nothing
    // has arrived.
    const double share = both > 0 ? (double)web.Received / both : 0;
    double c = 0, inAvg = 0, inMax = 0, outAvg = 0, outMax = 0;
    if (web.Received + web.Sent > 0) {
        WebBase_GetIncomingRates(base->Web, &c, &inAvg, &inMax);
        WebBase_GetOutgoingRates(base->Web, &c, &outAvg, &outMax);
        InternalTransferLines(base, "WebPeer", web, share, inAvg, outAvg, inMax, outMax);
    }
    int64_t incoming = 0, outgoing = 0;
    BitBase_GetConnectionCounts(base->Swarm, &incoming, &outgoing);
    // Peer lines also appear when connections were counted but no bytes moved, whereas the web
    // lines need some traffic.
    if (peer.Received + peer.Sent > 0 || incoming + outgoing > 0) {
        BitBase_GetIncomingRates(base->Swarm, &c, &inAvg, &inMax);
        BitBase_GetOutgoingRates(base->Swarm, &c, &outAvg, &outMax);
        InternalTransferLines(base, "BitPeer", peer, 1.0 - share, inAvg, outAvg, inMax, outMax);
        Base_Log(base, "BitPeer Connections : %I64d incoming / %I64d outgoing", incoming, outgoing);
    }
    return 1;
}

int Base_PrintPeerStatus(BaseStruct *base) {
    ZYL_CHECK_TAG(base, kBaseTag);
    BitBase_PrintStatus(base->Swarm);
    WebBase_PrintStatus(base->Web);
    return 1;
}
