// The download client on the engine. Its mutex guards the element list, the
// options and every keyed operation; an element's own lock is taken inside it,
// never the other way round. An element's start sequence runs without the
// mutex (flagged as starting, so it is not destroyed meanwhile), so a slow
// metafile fetch never holds up status queries.
#include "patcher/engineclient.h"

#include "core/mutex.h"
#include "core/oshelper.h"
#include "core/registry.h"
#include "core/stopflag.h"
#include "core/thread.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "engine/cache.h"
#include "engine/kickstart.h"
#include "engine/manager.h"
#include "engine/trafficshape.h"
#include "engine/transport.h"
#include "patcher/clientelement.h"
#include "patcher/ffsdownloader.h"
#include "patcher/firewall.h"
#include "patcher/patcherlog.h"
#include "patcher/serveroptions.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/random.h>

// A live client's Tag holds this; EngineClient_InternalCast checks it, and destruction puts
// Zyl_DeadTag in its place.
static const char kEngineClientTag[] = "patcherclient";

enum { kTextSize = PATCHER_CLIENT_TEXT_SIZE, kPassMs = 50 };

// One download: its element and whether it still waits for (or runs) its start.
struct EngineClientEntry {
    // The key of every per-download operation; EngineClient_AddDownload refuses a second entry
    // with the same name.
    char Name[kTextSize];
    PatcherClientElement *Element;
    int Pending;  // 1 until its start sequence has run
    int Starting; // 1 while the start sequence runs (without the mutex)
    // Entries stay in the order they were added, so the oldest pending download starts first.
    EngineClientEntry *Next;
};

// The state behind one client. Mutex guards Entries, Options and the callback pair while the
// thread runs. Started and Stop are read without it, and SettingsUrl, Manager and Thread are set
// during creation and then stay as they are until destruction. Entries and their elements belong
// to this object.
struct EngineClient {
    const char *Tag;
    std::atomic<int> Started; // 1 after the thread's first pass
    // Empty means there is no settings container to fetch; the first pass then goes straight to
    // the options.
    char SettingsUrl[kTextSize];
    ManagerStruct *Manager;
    EngineClientEntry *Entries;
    PatcherClientSettingsForwarder SettingsCallback;
    void *SettingsUser;
    MutexStruct *Mutex;
    PatcherOptions Options;
    EventStruct *Wake; // set by a new download and at destruction: ends the thread's wait
    StopFlag Stop;
    ThreadStruct *Thread;
};

// Every operation that receives an object comes through here, so a wrong or already destroyed
// object is caught by its tag before another field is used.
static EngineClient *EngineClient_InternalCast(void *object) {
    auto *c = static_cast<EngineClient *>(object);
    ZYL_CHECK_TAG(c, kEngineClientTag);
    return c;
}

// Needs the mutex, and the entry returned may be used only while it is still held, because the
// thread frees entries under it. An entry marked for removal is found until a pass destroys it.
static EngineClientEntry *EngineClient_InternalFind(EngineClient *c, const char *name) {
    for (EngineClientEntry *e = c->Entries; e != nullptr; e = e->Next)
        if (Zyl_StrEqual(e->Name, name))
            return e;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

// Sets one direction's limit (bytes per second): the rule set "incoming" or
// "outgoing" is active exactly when the limit is above 0, its root at that rate.
// A positive limit without rule sets makes the set with its root rule.
static int EngineClient_InternalLimit(TrafficShapeStruct *shaper, const char *id,
                                      TrafficShapeDirection direction, int64_t limit) {
    RuleSetStruct *set = TrafficShape_FindRuleSet(shaper, id);
    if (set == nullptr) {
        // No limit and no rule set means there is nothing to switch off. With limit 0 nothing is
        // created; with limit 50000 the set is made, activated and its root rule given 50000.
        if (limit <= 0)
            return 1;
        set = TrafficShape_RuleSetCreate(shaper, id);
        if (set == nullptr || !TrafficShape_RuleSetSetDirection(set, direction) ||
            !TrafficShape_RuleSetCreateRoot(set, id))
            return 0;
    }
    // An existing set is switched off here for a limit of 0 or less, and its root keeps its
    // earlier rate because the function returns before touching it.
    if (!TrafficShape_RuleSetSetActive(shaper, set, limit > 0 ? 1 : 0))
        return 0;
    if (limit <= 0)
        return 1;
    // A root handle of 0 means the set has no root rule, which counts as failure. The
    // recalculation comes last so that it works from the new rate.
    int root = TrafficShape_RuleSetGetRootHandle(set);
    return root != 0 && TrafficShape_RuleSetBandwidth(set, root, limit) &&
           TrafficShape_RuleSetRecalculate(set);
}

// Stores the options; unless started or forced that is all. Mutex held.
static void EngineClient_InternalApplyOptions(EngineClient *c, const PatcherOptions *options,
                                              int forced) {
    // Stored before the test below, so options given while the client is not yet started are still
    // kept in the client.
    c->Options = *options;
    if (!c->Started.load() && !forced)
        return;
    CacheStruct *cache = nullptr;
    TrafficShapeStruct *shaper = nullptr;
    Manager_GetCache(c->Manager, &cache);
    Manager_GetTrafficShape(c->Manager, &shaper);
    Cache_SetBufferSize(cache, c->Options.CacheSize);
    // Options without a port range keep the port picked at creation.
    if (c->Options.PortRangeFirst > 0 && c->Options.PortRangeLast > 0) {
        // The range has to be in place before a port is picked, and the picked port takes effect
        // only through Manager_SetListenPort. Both ends must be above 0: a range of 0 to 7000
        // leaves the current port alone.
        Manager_SetPortRange(c->Manager, c->Options.PortRangeFirst, c->Options.PortRangeLast);
        int port = 0;
        Manager_PickListenPort(c->Manager, &port);
        Manager_SetListenPort(c->Manager, port);
    }
    TrafficShape_SetEnabled(shaper, c->Options.TrafficShaping);
    // Both rule sets are changed under one hold of the shaper's lock. A failure in one direction
    // is logged and does not keep the other from being set.
    if (!TrafficShape_Lock(shaper))
        return;
    if (!EngineClient_InternalLimit(shaper, "incoming", TRAFFICSHAPE_INCOMING,
                                    c->Options.IncomingLimit))
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to set traffic shape limit");
    if (!EngineClient_InternalLimit(shaper, "outgoing", TRAFFICSHAPE_OUTGOING,
                                    c->Options.OutgoingLimit))
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to set traffic shape limit");
    TrafficShape_Unlock(shaper);
}

static int EngineClient_InternalPort(EngineClient *c) {
    int port = 0;
    Manager_GetListenPort(c->Manager, &port);
    return port;
}

// ---------------------------------------------------------------------------
// Thread
// ---------------------------------------------------------------------------

// The first pass: the global settings container, then the options and the
// firewall rules.
static void EngineClient_InternalFirstPass(EngineClient *c) {
    if (c->SettingsUrl[0] != 0) {
        FFSDownloader *downloader = nullptr;
        FFSDownloader_Create(&downloader);
        int usedCache = 0;
        // The fetch runs without the mutex, so other operations can proceed during a slow
        // download. It is handed the stop flag because EngineClient_Destroy waits for this thread
        // without a time limit.
        if (FFSDownloader_Fetch(downloader, &usedCache, c->SettingsUrl, &c->Stop)) {
            XmlStruct *xml = nullptr;
            FFSDownloader_GetXml(downloader, &xml);
            MUTEX_LOCK(c->Mutex);
            TrafficShapeStruct *shaper = nullptr;
            Manager_GetTrafficShape(c->Manager, &shaper);
            // The container's rule sets are loaded before the options are applied further down, so
            // the user's limits are set on top of them: EngineClient_InternalLimit looks for an
            // existing "incoming" or "outgoing" set before it makes one.
            TrafficShape_LoadConfig(shaper, xml);
            PatcherClientSettings settings;
            // Cleared first so that the callback never sees leftover stack contents. The keys read
            // are AdvertisementUrl_0 and AdvertisementUrl_1.
            memset(&settings, 0, sizeof settings);
            for (int i = 0; i < 2; i++) {
                char key[64];
                Zyl_FormatString(key, sizeof key, "AdvertisementUrl_%d", i);
                ServerOptions_ReadString(settings.AdvertisementUrl[i], xml, key,
                                         PATCHER_CLIENT_SETTINGS_URL_SIZE);
            }
            // Called with the client's mutex held, and with a structure that lives on this stack:
            // the receiver must copy what it wants to keep.
            if (c->SettingsCallback != nullptr)
                c->SettingsCallback(c->SettingsUser, &settings);
            MUTEX_UNLOCK(c->Mutex);
        } else {
            Patcher_Log(PATCHER_LOG_WARNING, "Unable to download settings ffs [%s]",
                        c->SettingsUrl);
        }
        FFSDownloader_Destroy(&downloader);
    }
    MUTEX_LOCK(c->Mutex);
    PatcherOptions options = c->Options;
    // Forced, because Started is still 0 here and the options would otherwise only be stored. The
    // firewall call comes after it since applying the options may change the listen port.
    EngineClient_InternalApplyOptions(c, &options, 1);
    Zyl_ComInit();
    Firewall_AddRules(c->Options.Firewall, EngineClient_InternalPort(c));
    Zyl_ComUninit();
    MUTEX_UNLOCK(c->Mutex);
}

// One pass: one pending element started, every element ticked, removed ones destroyed.
static void EngineClient_InternalPass(EngineClient *c) {
    EngineClientEntry *starting = nullptr;
    MUTEX_LOCK(c->Mutex);
    for (EngineClientEntry *e = c->Entries; e != nullptr && starting == nullptr; e = e->Next) {
        if (e->Pending) {
            starting = e;
            e->Starting = 1;
        }
    }
    MUTEX_UNLOCK(c->Mutex);
    if (starting != nullptr) {
        // The entry can be used without the mutex because only this thread unlinks entries while
        // it runs, and additions merely append at the tail.
        PatcherClientElement_Start(starting->Element, &c->Stop);
        MUTEX_LOCK(c->Mutex);
        // Cleared under the mutex before the tick loop, so a download that has just been started
        // gets its first tick in this same pass.
        starting->Pending = 0;
        starting->Starting = 0;
        MUTEX_UNLOCK(c->Mutex);
    }
    MUTEX_LOCK(c->Mutex);
    for (EngineClientEntry *e = c->Entries; e != nullptr; e = e->Next)
        if (!e->Pending)
            PatcherClientElement_Process(e->Element, &c->Stop);
    // Walks the links rather than the entries, so the first entry is unlinked like any other.
    // After a removal link stays where it is, since it already points at the following entry.
    // Pending entries are examined too, so one that reports removed goes without being started.
    EngineClientEntry **link = &c->Entries;
    while (*link != nullptr) {
        EngineClientEntry *e = *link;
        int removed = 0;
        PatcherClientElement_IsRemoved(&removed, e->Element);
        if (removed && !e->Starting) {
            *link = e->Next;
            PatcherClientElement_Destroy(&e->Element);
            ZYL_FREE(e, sizeof(EngineClientEntry));
        } else {
            link = &e->Next;
        }
    }
    MUTEX_UNLOCK(c->Mutex);
}

// The wait after a pass: 50 ms while there are downloads to step, else until
// one is added (or the client stops).
static int EngineClient_InternalWaitMs(EngineClient *c) {
    MUTEX_LOCK(c->Mutex);
    const int idle = c->Entries == nullptr;
    MUTEX_UNLOCK(c->Mutex);
    return idle ? -1 : kPassMs;
}

static uint32_t EngineClient_InternalThread(void *argument) {
    auto *c = static_cast<EngineClient *>(argument);
    while (StopFlag_Test(&c->Stop) == 0) {
        // Cleared before the pass looks at the list: a download added from
        // here on ends the next wait.
        Event_Set(c->Wake, 0);
        // Tested again because the line above may have erased the wake-up of EngineClient_Destroy.
        // That sets Stop before Wake: if its Wake was cleared here, Stop is already visible; if it
        // comes later, it ends the wait below.
        if (StopFlag_Test(&c->Stop) != 0)
            break;
        if (!c->Started.load()) {
            EngineClient_InternalFirstPass(c);
            // Set only after the first pass has applied the options and added the firewall rules.
            // EngineClient_SetOptions and EngineClient_Destroy take it as the sign that there are
            // rules to remove.
            c->Started.store(1);
        }
        // The first pass may have spent a long time fetching, so a stop requested meanwhile is
        // honoured before any download is started.
        if (StopFlag_Test(&c->Stop) != 0)
            break;
        EngineClient_InternalPass(c);
        int signalled = 0;
        if (!EVENT_WAIT(c->Wake, &signalled, EngineClient_InternalWaitMs(c)))
            break;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// The machine's identity: the text "UM" under the application's key of the
// machine root, made once as a GUID from the kernel's random bytes. "" when the
// key cannot be opened.
static void EngineClient_InternalMachineId(const char *registryPath, char *text, int size) {
    text[0] = 0;
    RegistryStruct *key = nullptr;
    if (registryPath == nullptr || registryPath[0] == 0 ||
        !Registry_OpenKey(&key, REGISTRY_ROOT_LOCAL_MACHINE, registryPath))
        return;
    // An empty stored value is treated like a missing one, and a new identity is made.
    if (!Registry_GetString(key, "UM", text, size) || text[0] == 0) {
        uint8_t b[16] = {};
        // Without the full 16 bytes the identity stays empty and nothing is stored, so a later
        // creation tries again.
        if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) {
            Registry_CloseKey(&key);
            text[0] = 0;
            return;
        }
        // The first four bytes are joined with the highest first: 12 34 56 78 (hex) become
        // 12345678. The finished text has 38 characters with its braces and hyphens, so text needs
        // at least 39 bytes.
        uint32_t first = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
        Zyl_FormatString(text, size, "{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                         (int)first, b[4] << 8 | b[5], b[6] << 8 | b[7], b[8], b[9], b[10], b[11],
                         b[12], b[13], b[14], b[15]);
        Registry_SetString(key, "UM", text);
    }
    Registry_CloseKey(&key);
}

static int EngineClient_Startup(void) {
    return Transport_Startup();
}
static int EngineClient_Shutdown(void) {
    return Transport_Shutdown();
}

// Sets everything up before the thread starts. Options are only stored here; the thread's first
// pass applies them. Returns 0, with all of it released again, when the thread cannot be created.
static int EngineClient_Create(void **object, const char *registryPath, const char *settingsUrl,
                               const PatcherOptions *options) {
    // Entries, the callback pair and, with null options, Options are not assigned below, so this
    // relies on ZYL_NEW returning zeroed memory. The two members after it are constructed in
    // place.
    EngineClient *c = ZYL_NEW(EngineClient);
    new (&c->Started) std::atomic<int>(0);
    new (&c->Stop) StopFlag();
    c->Tag = kEngineClientTag;
    Zyl_StrCopy(c->SettingsUrl, settingsUrl != nullptr ? settingsUrl : "", kTextSize);
    Manager_Create(&c->Manager);
    int port = 0;
    // Gives the manager a port from the start; it stays in use unless options with a port range
    // are applied later.
    Manager_PickListenPort(c->Manager, &port);
    Manager_SetListenPort(c->Manager, port);
    // Resume files live in the user's private cache folder.
    char cache[kTextSize], folder[kTextSize];
    KickStartStruct *kick = nullptr;
    // A formatted length of kTextSize - 1 or more is taken as a path that may have been cut off.
    // If any of these steps fails, resume files are left unconfigured and creation goes on.
    if (Zyl_GetSpecialFolder(ZYL_FOLDER_INTERNET_CACHE, cache, kTextSize) &&
        Zyl_FormatString(folder, kTextSize, "%sportico/VexilCache/", cache) < kTextSize - 1 &&
        Manager_GetKickStart(c->Manager, &kick) && kick != nullptr) {
        KickStart_SetFolder(kick, folder);
        KickStart_SetEnabled(kick, 1);
        KickStart_SetBaseOnly(kick);
    }
    if (options != nullptr)
        c->Options = *options;
    char machine[80];
    EngineClient_InternalMachineId(registryPath, machine, sizeof machine);
    Manager_SetUniqueID(c->Manager, machine);
    Manager_SetClientTag(c->Manager, "-VP1001-");
    Manager_DisableWebServer(c->Manager);
    // The mutex and the event must exist before the thread is created, because its loop uses both
    // at once.
    Mutex_Create(&c->Mutex);
    Event_Create(&c->Wake);
    if (!Thread_Create(&c->Thread, c, EngineClient_InternalThread)) {
        Zyl_Print("Unable to create PatcherClient thread (%d)\n", errno);
        Event_Close(&c->Wake);
        Mutex_Close(&c->Mutex);
        Manager_Destroy(&c->Manager);
        c->Tag = Zyl_DeadTag;
        ZYL_FREE(c, sizeof(EngineClient));
        return 0;
    }
    *object = c;
    return 1;
}

// Joins the thread first, so from then on no pass can touch the entries, the options or the
// manager while they are taken down.
static int EngineClient_Destroy(void **object) {
    EngineClient *c = EngineClient_InternalCast(*object);
    StopFlag_Set(&c->Stop, 1);
    Event_Set(c->Wake, 1);
    Thread_Wait(c->Thread, THREAD_WAIT_INFINITE);
    Thread_Close(&c->Thread);
    // If Started is still 0 the first pass never ran, so no rules were added. The port is read
    // from the manager, so this has to come before the manager is destroyed.
    if (c->Started.load())
        Firewall_RemoveRules(c->Options.Firewall, EngineClient_InternalPort(c));
    MUTEX_LOCK(c->Mutex);
    while (c->Entries != nullptr) {
        EngineClientEntry *e = c->Entries;
        c->Entries = e->Next;
        // Elements were created on the manager and therefore go before it.
        PatcherClientElement_Destroy(&e->Element);
        ZYL_FREE(e, sizeof(EngineClientEntry));
    }
    MUTEX_UNLOCK(c->Mutex);
    Manager_Destroy(&c->Manager);
    Mutex_Close(&c->Mutex);
    Event_Close(&c->Wake);
    c->Tag = Zyl_DeadTag;
    ZYL_FREE(c, sizeof(EngineClient));
    *object = nullptr;
    return 1;
}

// Only makes the manager inactive. The thread keeps running and the entries stay until they are
// removed or the client is destroyed.
static int EngineClient_Stop(void *object) {
    EngineClient *c = EngineClient_InternalCast(object);
    return Manager_SetActive(c->Manager, 0);
}

static int EngineClient_SetOptions(void *object, const PatcherOptions *options) {
    EngineClient *c = EngineClient_InternalCast(object);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    int started = c->Started.load();
    // The old rules are removed with the old options and port before either changes; otherwise,
    // after a move from port 7000 to 7001, the removal would name 7001. The new rules are added
    // once the new port is set.
    if (started)
        Firewall_RemoveRules(c->Options.Firewall, EngineClient_InternalPort(c));
    EngineClient_InternalApplyOptions(c, options, 0);
    if (started)
        Firewall_AddRules(c->Options.Firewall, EngineClient_InternalPort(c));
    MUTEX_UNLOCK(c->Mutex);
    return 1;
}

static int EngineClient_SetSettingsCallback(void *object, PatcherClientSettingsForwarder callback,
                                            void *userData) {
    EngineClient *c = EngineClient_InternalCast(object);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    // Only stored here. The one call comes from the first pass, and only after a successful
    // settings fetch.
    c->SettingsCallback = callback;
    c->SettingsUser = userData;
    MUTEX_UNLOCK(c->Mutex);
    return 1;
}

// Only queues the download; its start sequence runs later on the client's thread, so returning 1
// says nothing about the metafile. A name is refused while its earlier entry is still listed, even
// one already marked for removal.
static int EngineClient_AddDownload(void *object, PatcherClient *client, const int32_t *switches,
                                    const char *name, const char *skinSource, const char *metafile,
                                    const char *outputPath, PatcherClientStateFunc callback,
                                    void *userData, const int32_t *elementOptions) {
    EngineClient *c = EngineClient_InternalCast(object);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    if (EngineClient_InternalFind(c, name) != nullptr) {
        MUTEX_UNLOCK(c->Mutex);
        Patcher_Log(PATCHER_LOG_WARNING, "PatcherClient_Add(): already added");
        return 0;
    }
    EngineClientEntry *e = ZYL_NEW(EngineClientEntry);
    Zyl_StrCopy(e->Name, name, kTextSize);
    PatcherClientElement_Create(&e->Element, name, skinSource, metafile, client, callback, userData,
                                switches, elementOptions, c->Manager, outputPath);
    e->Pending = 1;
    EngineClientEntry **tail = &c->Entries;
    while (*tail != nullptr)
        tail = &(*tail)->Next;
    *tail = e;
    MUTEX_UNLOCK(c->Mutex);
    // Set after the entry is linked, so the pass that this wakes finds it. An idle client waits
    // without a time limit and would not notice the download otherwise.
    Event_Set(c->Wake, 1);
    return 1;
}

// Only marks the element; the thread's pass destroys it later. No wake-up is needed, since with an
// entry in the list the thread does not wait without a limit.
static int EngineClient_RemoveDownload(void *object, const char *name) {
    EngineClient *c = EngineClient_InternalCast(object);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    EngineClientEntry *e = EngineClient_InternalFind(c, name);
    int removed = 0;
    if (e != nullptr) {
        PatcherClientElement_IsRemoved(&removed, e->Element);
        if (!removed)
            PatcherClientElement_MarkRemoved(e->Element);
        // Turns the earlier state into the result: 1 for the call that marks the element, 0 for a
        // repeated one. An unknown name also gives 0.
        removed = !removed;
    }
    MUTEX_UNLOCK(c->Mutex);
    return removed;
}

static int EngineClient_GetDownloadStatus(void *object, const char *name,
                                          PatcherDownloadStatus *status) {
    EngineClient *c = EngineClient_InternalCast(object);
    // Initialised before anything can fail, so the caller has a defined status even when the name
    // is unknown and 0 is returned.
    PatcherDownloadStatus_Init(status);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    EngineClientEntry *e = EngineClient_InternalFind(c, name);
    if (e != nullptr)
        PatcherClientElement_GetStatus(status, e->Element);
    MUTEX_UNLOCK(c->Mutex);
    return e != nullptr;
}

static int EngineClient_SetDownloadSwitches(void *object, const char *name,
                                            const int32_t *switches) {
    EngineClient *c = EngineClient_InternalCast(object);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    EngineClientEntry *e = EngineClient_InternalFind(c, name);
    // An unknown name gives 0, the same result as settings the element refuses.
    int result = e != nullptr && PatcherClient_InternalApplySettings(e->Element, switches);
    MUTEX_UNLOCK(c->Mutex);
    return result;
}

static int EngineClient_SetDownloadActive(void *object, const char *name, int flag) {
    EngineClient *c = EngineClient_InternalCast(object);
    if (!MUTEX_LOCK(c->Mutex))
        return 0;
    EngineClientEntry *e = EngineClient_InternalFind(c, name);
    int result = e != nullptr && PatcherClientElement_SetActive(flag, e->Element);
    MUTEX_UNLOCK(c->Mutex);
    return result;
}

// Filled by position, so the order must match the members of PatcherClientOperations. Its address
// also identifies this kind of client in the accessors below.
const PatcherClientOperations EngineClient_Operations = {
    "engine",
    EngineClient_Startup,
    EngineClient_Shutdown,
    EngineClient_Create,
    EngineClient_Destroy,
    EngineClient_Stop,
    EngineClient_SetOptions,
    EngineClient_SetSettingsCallback,
    EngineClient_AddDownload,
    EngineClient_RemoveDownload,
    EngineClient_GetDownloadStatus,
    EngineClient_SetDownloadSwitches,
    EngineClient_SetDownloadActive,
};

// The manager stays owned by the client, so the pointer is valid only until the client is
// destroyed. On a 0 return after the pointer check, *manager is null.
int EngineClient_GetManager(PatcherClient *client, ManagerStruct **manager) {
    ZYL_CHECK_PTR(manager);
    *manager = nullptr;
    void *object = nullptr;
    if (!PatcherClient_GetObject(client, &EngineClient_Operations, &object) || object == nullptr)
        return 0;
    *manager = EngineClient_InternalCast(object)->Manager;
    return 1;
}

// Reads the atomic flag without the mutex, so it does not wait for a pass in progress.
int EngineClient_IsStarted(PatcherClient *client) {
    void *object = nullptr;
    if (!PatcherClient_GetObject(client, &EngineClient_Operations, &object) || object == nullptr)
        return 0;
    return EngineClient_InternalCast(object)->Started.load();
}
