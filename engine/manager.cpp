// The download manager's life, settings, identity, start and stop, and the
// manager thread's loop. The thread cycles about once a millisecond under
// traffic; idle, it waits on the TCP listener for 10 ms while work is in flight,
// and for longer (doubling up to 200 ms) while there is none.
#include "engine/manager.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/alert.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/sha1.h"
#include "core/thread.h"
#include "core/translog.h"
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/bigint.h"
#include "engine/cache.h"
#include "engine/content.h"
#include "engine/dht.h"
#include "engine/holepunch.h"
#include "engine/ipfilter.h"
#include "engine/kickstart.h"
#include "engine/manager_internal.h"
#include "engine/peer.h"
#include "engine/storage.h"
#include "engine/trafficshape.h"
#include "engine/transport.h"
#include "engine/traverse.h"
#include "engine/webstream.h"
#include "net/webget.h"
#include "net/webserv.h"
#include "platform/fdlimit.h"
#include "platform/iphlpapi.h"
#include "platform/shfolder.h"

// Owns one manager object from creation to release and runs the thread that drives its downloads.
// InternalInit builds the services and default settings, Manager_SetActive starts or stops the
// thread under StateLock, and InternalDeinit stops it, waits for it and then frees what it used.
// Settings pass between callers and the thread mainly through shared fields: a setter stores a
// value and the loop acts on it in a later pass, as with the listen port and the web-server
// switch. After the stop event, the thread itself closes the network and shuts the downloads down
// before it ends.
const char Manager_Tag[] = "ManagerStruct";

static const char kProduct[] = "Vexil Core";
static const char kVersion[] = "0.80";
// Eight characters, the length Manager_SetClientTag copies to the front of the peer id. It is not
// built from kVersion, so a version change does not alter it.
static const char kDefaultTag[] = "-VX0081-";
// The adjacent literals join into one string of names parted by spaces. The space at the end of
// each piece matters: without it two names would run together as IncomingBytesOutgoingBytes.
static const char kFieldList[] = "InfoHash ClientID Direction IPAddress IncomingBytes "
                                 "OutgoingBytes ConfirmedBytes CorruptBytes DiscardedBytes "
                                 "TimeTaken";
// Ten digits and two sets of 26 letters make 62 characters. Manager_SetClientTag draws its index
// with a remainder of 62, so the two must change together.
static const char kPeerIdAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
enum { kDurationFlags = 3068 };

static double InternalTickClock(void *) {
    return Zyl_GetTickSeconds();
}

// Time in seconds from the manager's current clock. The thread loop, the listen retry and the
// shutdown time-out all measure with it, so a clock given to Manager_SetClock moves them together.
double Manager_Now(ManagerStruct *manager) {
    return manager->Clock(manager->ClockContext);
}

// The hardware address of the first interface that is up and not loopback;
// zeros when there is none.
static void InternalReadHardwareAddress(uint8_t mac[6]) {
    // Cleared first, so that the early return below, or a list without a match, leaves six zero
    // bytes and not whatever the caller had there.
    for (int i = 0; i < 6; i++)
        mac[i] = 0;
    IpHlpAdapter adapters[IPHLP_MAX_ADAPTERS];
    int count = 0;
    if (!IpHlp_GetAdapters(adapters, IPHLP_MAX_ADAPTERS, &count))
        return;
    for (int a = 0; a < count; a++) {
        // The six bytes are joined with OR, so the result is zero only when the whole address is
        // zero. Such an adapter is passed over even when it is up.
        int any = 0;
        for (int i = 0; i < 6; i++)
            any |= adapters[a].Mac[i];
        if (adapters[a].Up && any) {
            for (int i = 0; i < 6; i++)
                mac[i] = adapters[a].Mac[i];
            return;
        }
    }
}

// The announce key: drawn once per process from the kernel's source, so that a
// tracker cannot follow one installation from run to run.
static uint32_t InternalTrackerKey(void) {
    static std::once_flag once;
    static uint32_t key;
    // call_once makes the first caller draw the key while callers on other threads wait for it, so
    // several managers in one process share one key. The generator is a temporary one and does not
    // touch a manager's Random.
    std::call_once(once, [] {
        RandomStruct *random = nullptr;
        Random_Create(&random);
        key = Random_Next(random);
        Random_Destroy(&random);
    });
    return key;
}

// Fills in a new manager. The order carries dependencies: the hardware address comes before the
// unique id that hashes it, the storage before the cache that is given it, and the random source
// before the client tag that draws from it. Manager_InitNetwork comes last and supplies the
// result.
static int InternalInit(ManagerStruct *m) {
    m->IPListComparePorts = 1;
    m->FastExtension = 1;
    // Outgoing connects in progress over every download: as many as one
    // swarm keeps in flight (BITBASE_CONNECTS_IN_FLIGHT), so that a list of
    // addresses that never answer is tried at the swarm's pace.
    m->ActiveConnectsLimit = 400;
    m->HandshakeConnectsLimit = 20;
    m->AcceptPasses = 10;
    m->StatisticsInterval = 1;
    m->PortLow = MANAGER_PORT_LOW;
    m->PortHigh = MANAGER_PORT_HIGH;
    // Minus one has every bit set, so each connection type's bit is accepted. Outgoing connections
    // list their types by name instead.
    m->AcceptedConnectionTypes = -1;
    m->OutgoingConnectionTypes =
        MANAGER_CONNECTION_NORMAL | MANAGER_CONNECTION_MUNGE | MANAGER_CONNECTION_PE;
    m->OutgoingTransports = 1;
    m->TraversalSwitch = 1;
    m->HolePunchSwitch = 1;
    m->Inbound = 1;
    // Set before anything asks for the time, because Manager_Now calls through this pointer
    // without testing it.
    m->Clock = InternalTickClock;
    // Open sockets and files both use descriptors, and the limits above allow hundreds of connects
    // at once, so the process limit is raised before the network is set up.
    FdLimit_RaiseToHard();

    InternalReadHardwareAddress(m->HardwareAddress);
    char current[MANAGER_PATH_SIZE];
    ShFolder_GetCurrent(current, sizeof current);
    Zyl_Print("%s v%s (%s) in use (%s)\n", kProduct, kVersion, "Beta", "V09");
    const uint8_t *mac = m->HardwareAddress;
    Zyl_Print("Current Path [%s] [%.2X:%.2X:%.2X:%.2X:%.2X:%.2X]\n", current, mac[0], mac[1],
              mac[2], mac[3], mac[4], mac[5]);

    Mutex_Create(&m->StateLock);
    Manager_SetUniqueID(m, "");

    BigInt_Create(&m->Generator);
    BigInt_SetWord(m->Generator, 2);
    // Each key slot owns three big integers. InternalDeinit walks the same array to destroy them,
    // so a number added here needs its counterpart there.
    for (KeySlotStruct &slot : m->Keys) {
        BigInt_Create(&slot.Prime);
        BigInt_Create(&slot.Private);
        BigInt_Create(&slot.Public);
    }

    IPFilter_Create(&m->IPFilter);
    Traverse_Create(&m->Traverse);
    const TraverseOwnerHooks traverseHooks = Manager_TraverseHooks(m);
    Traverse_SetManager(m->Traverse, &traverseHooks);
    HolePunch_Create(&m->HolePunch);
    const HolePunchOwnerHooks punchHooks = Manager_HolePunchHooks(m);
    HolePunch_SetParent(m->HolePunch, &punchHooks);

    KickStart_Create(&m->KickStart);
    const KickStartOwnerHooks kickHooks = Manager_KickStartHooks();
    KickStart_SetOwnerHooks(m->KickStart, &kickHooks);
    // Off until something enables it. InternalStop asks for this switch before it saves, so a
    // manager left at its defaults saves nothing at a stop.
    KickStart_SetEnabled(m->KickStart, 0);
    char folder[MANAGER_PATH_SIZE];
    // When the cache folder cannot be found, SetFolder is skipped and creation goes on.
    if (ShFolder_Get(SHFOLDER_CACHE, folder, sizeof folder)) {
        Zyl_StrAppend(folder, "/cache/", sizeof folder);
        KickStart_SetFolder(m->KickStart, folder);
    }

    Storage_Create(&m->Storage);
    WebGet_Create(&m->WebGet);
    Cache_Create(&m->Cache);
    Cache_SetParent(m->Cache, m, m->Storage);
    DHT_Create(&m->DHT);
    const DHTOwnerHooks dhtHooks = Manager_DHTHooks(m);
    DHT_SetManager(m->DHT, &dhtHooks);
    TrafficShape_Create(&m->TrafficShape);

    static const uint8_t loopback[4] = {127, 0, 0, 1};
    WebServer_Create(&m->WebServer);
    WebServer_SetVerbose(m->WebServer, 1);
    // Not threaded, so the server makes progress only when the manager thread calls
    // WebServer_Process.
    WebServer_SetThreaded(m->WebServer, 0);
    // Bound to the loopback address, so that the embedded server can be reached from this machine
    // only.
    WebServer_SetBindAddress(m->WebServer, loopback);
    WebServer_SetPort(m->WebServer, 8884);
    WebStream_Create(&m->WebStream);
    const WebStreamOwnerHooks streamHooks = Manager_WebStreamHooks();
    WebStream_SetParent(m, m->WebStream, &streamHooks);

    Log_Create(&m->PeerTransferLog);
    Log_SetEnabled(m->PeerTransferLog, 0);
    Log_SetFields(m->PeerTransferLog, kFieldList);

    // Seeded from the kernel: peer ids, key secrets and pads must not be guessable.
    Random_Create(&m->Random);
    // The result is dropped on purpose: the call draws the process-wide key now, so that a later
    // Manager_GetTrackerKey just reads it.
    InternalTrackerKey();

    char agent[MANAGER_TEXT_SIZE];
    // Gives "Vexil Core/0.80" with the constants above. A caller can replace it later through
    // Manager_SetAgentName.
    Zyl_FormatString(agent, sizeof agent, "%s/%s", kProduct, kVersion);
    Manager_SetAgentName(m, agent);
    Manager_SetClientTag(m, kDefaultTag);

    // These locks, the hash and the stop event must exist before a start: the manager thread waits
    // on StopEvent at the top of its loop.
    Mutex_Create(&m->SharedLock);
    Sha1_Create(&m->Sha1);
    Mutex_Create(&m->MemberLock);
    Event_Create(&m->StopEvent);
    return Manager_InitNetwork(m);
}

int Manager_Create(ManagerStruct **manager) {
    ZYL_CHECK_PTR(manager);
    ManagerStruct *m = ZYL_NEW(ManagerStruct);
    // The tag goes in before InternalInit, which calls public methods such as Manager_SetUniqueID
    // that check it.
    m->Tag = Manager_Tag;
    BitPeer_SetOwnerHooks(Manager_PeerHooks());
    InternalInit(m);
    *manager = m;
    return 1;
}

// Waits without limit for a thread that outlived the stop's time-out: no service
// may be freed while it can still touch them.
static void InternalJoinThread(ManagerStruct *m) {
    if (m->Thread == nullptr)
        return;
    if (!Thread_HasEnded(m->Thread)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Waiting on the manager thread before release");
        Thread_Wait(m->Thread, THREAD_WAIT_INFINITE);
    }
    // Reached with an ended thread in both cases, so the handle can be closed. With no handle the
    // function has already returned, which makes repeated calls harmless.
    Thread_Close(&m->Thread);
}

// Takes the manager apart in stages: stop the thread and wait for it, deactivate and close the
// downloads, then free the services. The downloads go first because they may still use the cache,
// the storage and the other services while they close.
static void InternalDeinit(ManagerStruct *m) {
    // Must come before StateLock is closed below, since Manager_SetActive takes that lock. Its
    // wait for the thread has a time-out, and the join after it covers a thread that ran past it.
    Manager_SetActive(m, 0);
    InternalJoinThread(m);

    // Needed for downloads the thread did not shut down, such as those of a manager that was never
    // started. CloseTag marks each one for Manager_CloseTaggedMembers further on.
    if (MUTEX_LOCK(m->MemberLock)) {
        for (ManagerMemberStruct *member = m->Members; member; member = member->Next) {
            BaseStruct *base = member->Base;
            member->CloseTag = 1;
            Base_SetActive(base, 0);
        }
        MUTEX_UNLOCK(m->MemberLock);
    }
    // Taking the lock and letting it go at once waits for a call that still holds it, so that the
    // mutex is not closed under its holder.
    if (!MUTEX_LOCK(m->StateLock))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to lock manager mutex");
    else
        MUTEX_UNLOCK(m->StateLock);
    Mutex_Close(&m->StateLock);

    // A second pass after the downloads were deactivated. It reports members that still have
    // holders and clears their count, so that the forced close that follows finds no uses left.
    if (MUTEX_LOCK(m->MemberLock)) {
        for (ManagerMemberStruct *member = m->Members; member; member = member->Next) {
            if (member->InUse != 0) {
                Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                          "Manager member instance still in use (%.8X - %d:%d)",
                          Manager_HandleId(member), member->CloseTag, member->InUse);
                member->InUse = 0; // its holders' pointers die with the manager
            }
            member->CloseTag = 1;
        }
        MUTEX_UNLOCK(m->MemberLock);
    }
    Manager_CloseTaggedMembers(m, 1);

    Manager_DeinitNetwork(m);
    Event_Close(&m->StopEvent);
    Mutex_Close(&m->MemberLock);
    Sha1_Destroy(&m->Sha1);
    // The shared buffer is freed with the size it was recorded with, and pointer and size are then
    // cleared together. A size of zero means there is nothing to free.
    if (m->SharedSize > 0)
        ZYL_FREE(m->SharedBuffer, m->SharedSize);
    m->SharedBuffer = nullptr;
    m->SharedSize = 0;
    Mutex_Close(&m->SharedLock);

    Random_Destroy(&m->Random);
    Log_Destroy(&m->PeerTransferLog);
    WebStream_Destroy(&m->WebStream);
    WebServer_Destroy(&m->WebServer);
    DHT_Destroy(&m->DHT);
    // The cache was handed the storage in InternalInit, so it is destroyed while the storage still
    // exists.
    Cache_Destroy(&m->Cache);
    TrafficShape_Destroy(&m->TrafficShape);
    WebGet_Destroy(&m->WebGet);
    Storage_Destroy(&m->Storage);
    KickStart_Destroy(&m->KickStart);
    HolePunch_Destroy(&m->HolePunch);
    Traverse_Destroy(&m->Traverse);
    IPFilter_Destroy(&m->IPFilter);

    for (KeySlotStruct &slot : m->Keys) {
        BigInt_Destroy(&slot.Prime);
        BigInt_Destroy(&slot.Private);
        BigInt_Destroy(&slot.Public);
    }
    BigInt_Destroy(&m->Generator);
}

// Destroying a null manager counts as success, so a caller may destroy the same variable twice.
// The caller's pointer is cleared before the teardown starts.
int Manager_Destroy(ManagerStruct **manager) {
    ZYL_CHECK_PTR(manager);
    ManagerStruct *m = *manager;
    if (m == nullptr)
        return 1;
    ZYL_CHECK_TAG(m, Manager_Tag);
    *manager = nullptr;
    // The tag stays valid until this returns, because the teardown goes through Manager_SetActive,
    // which checks it. Only then is it replaced by the dead tag.
    InternalDeinit(m);
    m->Tag = Zyl_DeadTag;
    ZYL_FREE(m, sizeof(ManagerStruct));
    return 1;
}

// ---------------------------------------------------------------------------
// The manager thread
// ---------------------------------------------------------------------------

// Listens again when the bind address, the port or the listener changed since
// the last good listen; a failed listen is retried at most once a second.
static void InternalCheckListen(ManagerStruct *m, double now) {
    // The settings are read once into a local copy. The comparison and the recorded address then
    // use the same values, even if another thread stores a new address meanwhile.
    ListenTripleStruct want;
    want.Address = SharedField_Load(m->BindAddress);
    want.Port = SharedField_Load(m->ListenPort);
    void *listener = nullptr;
    Transport_GetHandle(m->TCPListener, &listener);
    want.Listener = listener;
    const ListenTripleStruct &have = m->LastListen;
    if (want.Address == have.Address && want.Port == have.Port && want.Listener == have.Listener)
        return;
    // Zero means that no failure is pending. After a failure at 20.0 seconds, passes up to 21.0
    // return here and the next one tries again.
    if (m->LastListenFailure > 0 && now - m->LastListenFailure < 1.0)
        return;
    if (Manager_Listen(m)) {
        m->LastListenFailure = 0;
        m->LastListen.Address = want.Address;
        // Read again after the listen, so that a port changed by the listen itself is recorded as
        // current. Recording the earlier value would make the next pass see a difference and
        // listen once more.
        m->LastListen.Port = SharedField_Load(m->ListenPort);
        Transport_GetHandle(m->TCPListener, &listener); // the listen may have opened a new one
        m->LastListen.Listener = listener;
    } else {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Listen initialization failed");
        // A clock that reads zero or less would store the value that means no failure, and the
        // retry delay would be lost. A tiny positive stamp keeps the delay in force.
        m->LastListenFailure = now > 0 ? now : 1e-9;
    }
}

// Stops every download and waits, at most MANAGER_TRACKER_STOP_SECONDS, for
// their trackers' stop announces; the rest are closed by force.
static void InternalShutdownMembers(ManagerStruct *m) {
    if (m->Verbose)
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Shutting down active base members");
    ManagerMemberStruct *member = nullptr;
    // Each download's stop event is set before the download is deactivated. The event is set for
    // inactive downloads too, while Base_SetActive is called only for those that report themselves
    // active.
    if (Manager_GetFirstMember(m, &member)) {
        do {
            BaseStruct *base = nullptr;
            ManagerMember_GetBase(member, &base);
            EventStruct *stop = nullptr;
            Base_GetStopEvent(base, &stop);
            Event_Set(stop, 1);
            int active = 0;
            if (Base_GetActive(base, &active) && active)
                Base_SetActive(base, 0);
        } while (Manager_GetNextMember(m, member, &member));
    }
    if (m->Verbose) {
        int members = 0;
        Manager_GetMemberCount(m, &members);
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "Waiting for active trackers shutdown (%d)", members);
    }
    const double begin = Manager_Now(m);
    double lastStatistics = begin;
    int trackers = 0;
    // The downloads are still processed here, since the main loop has ended and nothing else would
    // move their stop announces forward. The body runs at least once, so even without trackers
    // there is one sleep and one pass before the close.
    do {
        Zyl_SleepMilliseconds(MANAGER_SHUTDOWN_WAIT_MS);
        const double now = Manager_Now(m);
        // Asks for statistics when more than a second has passed since the last ones, whatever the
        // length of the sleep.
        const int print = now - lastStatistics > 1.0 ? 1 : 0;
        if (print)
            lastStatistics = now;
        Manager_ProcessMembers(m, &trackers, print);
        // The limit is tested only while trackers remain, so a pass that finishes the last one
        // late is not reported as a time-out.
        if (trackers > 0 && now - begin >= (double)MANAGER_TRACKER_STOP_SECONDS) {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                      "Timeout waiting on active trackers shutdown (%d)", trackers);
            break;
        }
    } while (trackers > 0);
    Manager_CloseTaggedMembers(m, 1);
}

// The embedded server follows the web-server switch. Only this thread starts,
// polls and stops it: the server is not threaded.
static void InternalCheckWebServer(ManagerStruct *m) {
    const int want = SharedField_Load(m->WebServerSwitch);
    int active = 0;
    WebServer_GetActive(m->WebServer, &active);
    // Compares the wanted state with the server's real one and acts on a difference. A start that
    // leaves the server inactive is therefore tried again on the next pass.
    if (want != active)
        WebServer_StartThread(m->WebServer, want);
}

// 1 when the engine has work that needs short idle waits: pending handshakes
// (polled by their own pass) and the embedded server (its sockets are not in
// the wait). A download's connections, connects and handshakes in progress
// included, are in it and its time-outs are deadlines, so a download alone is
// no such work: 400 connects to addresses that never answer, woken every
// 10 ms, spent most of a crowd fetch's processor time polling them.
static int InternalBusy(ManagerStruct *m) {
    return m->PendingCount > 0 || SharedField_Load(m->WebServerSwitch);
}

// One pass serves the web server and the DHT, checks the listener, takes in new connections, moves
// pending handshakes on, processes the downloads and then waits for traffic. The stop event is
// looked at once per pass, so the length of a pass bounds how quickly a stop is noticed.
static uint32_t InternalThreadProc(void *argument) {
    ManagerStruct *m = static_cast<ManagerStruct *>(argument);
    int members = 0; // added by other threads: read under their lock
    Manager_GetMemberCount(m, &members);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Initializing manager (%d)", members);
    const double start = Manager_Now(m);
    double lastStatistics = start;
    for (;;) {
        int signalled = 0;
        // A failed wait ends the loop just as a signal does. Otherwise a broken event would leave
        // a thread that cannot be stopped.
        if (!EVENT_WAIT(m->StopEvent, &signalled, 0) || signalled)
            break;
        // One time stamp serves the whole pass, for the listen retry and the statistics alike.
        const double now = Manager_Now(m);
        InternalCheckWebServer(m);
        WebServer_Process(m->WebServer);
        DHT_Pump(m->DHT);
        InternalCheckListen(m, now);
        int accepted = 0;
        Manager_AcceptPasses(m, &accepted);
        Manager_ProcessPending(m);
        // Counted afresh in each pass and stored before the downloads are processed, so that a
        // reader of ActiveConnects during that step gets this pass's number.
        int connects = 0;
        Manager_CountActiveConnects(m, &connects);
        Manager_SetActiveConnects(m, connects);
        TrafficShape_Process(m->TrafficShape);
        int trackers = 0;
        // The comparison is strict. With an interval of 1 and last statistics at 10.0, a pass at
        // 11.0 still asks for none, while one at 11.001 does.
        if (m->StatisticsInterval < now - lastStatistics) {
            Manager_ProcessMembers(m, &trackers, 1);
            lastStatistics = now;
        } else {
            Manager_ProcessMembers(m, &trackers, 0);
        }
        // A connection accepted in this pass also counts as work, because more traffic is likely
        // to follow at once.
        m->IdleBusy = accepted > 0 || InternalBusy(m);
        // Asks the wait to end when statistics are next due. The extra millisecond carries the
        // wake past the strict comparison above; waking exactly at the interval would cost an
        // additional pass.
        if (m->StatisticsInterval > 0)
            Manager_WakeAt(m, lastStatistics + m->StatisticsInterval + 0.001);
        Manager_WaitForTraffic(m);
    }
    const double stop = Manager_Now(m);
    // Closing the server's connections drops the web stream's references on
    // downloads before they are shut down.
    WebServer_StartThread(m->WebServer, 0);
    // The hole punching gives up its socket before Manager_CloseNetwork runs, so that it is not
    // left holding one that has been closed.
    HolePunch_SetUDTSocket(m->HolePunch, nullptr);
    Manager_CloseNetwork(m);
    InternalShutdownMembers(m);
    if (m->Verbose) {
        char lifetime[MANAGER_PATH_SIZE];
        Zyl_FormatDuration(stop - start, kDurationFlags, lifetime, sizeof lifetime);
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "Manager thread shutting down (Lifetime: %s)", lifetime);
    }
    return 0;
}

static int InternalStart(ManagerStruct *m) {
    if (m->Verbose)
        Zyl_Print("Starting manager thread\n");
    // A thread left over from a stop that timed out must end before the stop event is cleared. If
    // it had not yet seen the event, it would otherwise run on beside the new thread over the same
    // manager.
    InternalJoinThread(m);
    Event_Set(m->StopEvent, 0);
    m->IdleWaitMs = MANAGER_IDLE_WAIT_MS;
    if (!Thread_Create(&m->Thread, m, InternalThreadProc)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Unable to create manager process thread (%d)", errno);
        return 0;
    }
    Traverse_SetActive(m->Traverse, m->TraversalSwitch);
    HolePunch_SetActive(m->HolePunch, m->HolePunchSwitch);
    // Set last, so a failed thread creation leaves the manager marked as stopped and a later
    // Manager_SetActive can try again.
    SharedField_Store(m->Started, 1);
    return 1;
}

// Called with StateLock held. The wait for the thread has a limit, and the manager is marked as
// stopped even when that limit passes; the kept handle records that the thread may still be
// running.
static void InternalStop(ManagerStruct *m) {
    Storage_Dump(m->Storage);
    if (m->Verbose)
        Zyl_Print("Shutting down manager thread\n");
    int kick = 0;
    // Saved before the stop event is set, while the downloads are still in their running state.
    // Once signalled, the thread deactivates and closes them.
    if (KickStart_GetEnabled(m->KickStart, &kick) && kick)
        KickStart_SaveManager(m->KickStart, m);
    Event_Set(m->StopEvent, 1);
    if (Thread_Wait(m->Thread, MANAGER_STOP_WAIT_MS)) {
        Zyl_Print("Manager thread shut down successful\n");
        Thread_Close(&m->Thread);
    } else {
        // The thread is kept: the next start and the release wait for it.
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Timeout waiting on manager thread shutdown");
    }
    Traverse_SetActive(m->Traverse, 0);
    HolePunch_SetActive(m->HolePunch, 0);
    SharedField_Store(m->Started, 0);
}

// Starts or stops the manager, and does nothing but report success when it is already in the
// wanted state. StateLock is held throughout, so a second caller waits for a start or stop in
// progress, including its wait for the thread.
int Manager_SetActive(ManagerStruct *manager, int active) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (!MUTEX_LOCK(manager->StateLock))
        return 0;
    // Only the value 1 asks for a start. Anything else, 2 or -1 included, asks for a stop.
    const int want = active == 1 ? 1 : 0;
    int ok = 1;
    if (want != SharedField_Load(manager->Started)) {
        if (want)
            ok = InternalStart(manager);
        else
            InternalStop(manager);
    }
    MUTEX_UNLOCK(manager->StateLock);
    return ok;
}

int Manager_GetActive(ManagerStruct *manager, int *active) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(active);
    *active = SharedField_Load(manager->Started);
    return 1;
}

// Changes the wish only. The manager thread sees the switch in InternalCheckWebServer and stops
// the server there, so it may still be running when this returns.
int Manager_DisableWebServer(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (!MUTEX_LOCK(manager->StateLock))
        return 0;
    SharedField_Store(manager->WebServerSwitch, 0);
    MUTEX_UNLOCK(manager->StateLock);
    return 1;
}

// With the manager stopped the switch is kept, and the server starts once the manager thread runs.
// The switch also makes InternalBusy report work, which keeps the idle waits short.
int Manager_EnableWebServer(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (!MUTEX_LOCK(manager->StateLock))
        return 0;
    SharedField_Store(manager->WebServerSwitch, 1);
    MUTEX_UNLOCK(manager->StateLock);
    return 1;
}

int Manager_SetVerbose(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    manager->Verbose = 1;
    return 1;
}

// A null clock restores the default one and drops the context with it. Clock and context are plain
// fields that the manager thread reads in each pass, so set them before the start.
int Manager_SetClock(ManagerStruct *manager, ManagerClock clock, void *context) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    manager->Clock = clock ? clock : InternalTickClock;
    manager->ClockContext = clock ? context : nullptr;
    return 1;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int Manager_SetBindAddress(ManagerStruct *manager, const uint8_t address[4]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(address);
    // The four bytes are copied as they stand into one word, without a change of byte order, so
    // that the address is stored in a single step. Manager_GetBindAddress copies them back the
    // same way, and 127, 0, 0, 1 comes out in that order.
    uint32_t word;
    __builtin_memcpy(&word, address, 4);
    SharedField_Store(manager->BindAddress, word);
    return 1;
}

int Manager_GetBindAddress(ManagerStruct *manager, uint8_t address[4]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(address);
    const uint32_t word = SharedField_Load(manager->BindAddress);
    __builtin_memcpy(address, &word, 4);
    return 1;
}

int Manager_SetListenPort(ManagerStruct *manager, int port) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    // Stores the wish without a range check. InternalCheckListen notices the difference from the
    // last good listen and opens the new port on the manager thread.
    SharedField_Store(manager->ListenPort, port);
    return 1;
}

int Manager_GetListenPort(ManagerStruct *manager, int *port) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(port);
    *port = SharedField_Load(manager->ListenPort);
    return 1;
}

int Manager_GetUDTPort(ManagerStruct *manager, int *port) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(port);
    *port = SharedField_Load(manager->UDTPort);
    return 1;
}

static int InternalClampPort(int port) {
    if (port < MANAGER_PORT_LOW)
        return MANAGER_PORT_LOW;
    if (port > MANAGER_PORT_HIGH)
        return MANAGER_PORT_HIGH;
    return port;
}

// Takes the two ends in either order: 60000 and 50000, if both lie within the limits, give a low
// end of 50000 and a high end of 60000. Clamping comes first, so two values beyond the same limit
// collapse into one port.
int Manager_SetPortRange(ManagerStruct *manager, int a, int b) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    a = InternalClampPort(a);
    b = InternalClampPort(b);
    manager->PortLow = a < b ? a : b;
    manager->PortHigh = a < b ? b : a;
    return 1;
}

// Draws a port from the stored range and returns it without storing it; a caller that wants to
// listen there passes it to Manager_SetListenPort.
int Manager_PickListenPort(ManagerStruct *manager, int *port) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(port);
    const int low = manager->PortLow;
    const int high = manager->PortHigh;
    // With the ends equal or one apart, the modulus below would be -1 or 0, so the low end is
    // returned. For 50000 to 50010 the modulus is 9 and the result lies between 50000 and 50008.
    if (high - low <= 1) {
        *port = low;
        return 1;
    }
    *port = low + (int)(Random_Next(manager->Random) % (uint32_t)(high - low - 1));
    return 1;
}

int Manager_SetInbound(ManagerStruct *manager, int enabled) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    SharedField_Store(manager->Inbound, enabled ? 1 : 0);
    return 1;
}

int Manager_SetTraversal(ManagerStruct *manager, int enabled) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    // Under the start's lock: a start on another thread either sees the new
    // switch or has started the traversal that this stops.
    if (!MUTEX_LOCK(manager->StateLock))
        return 0;
    manager->TraversalSwitch = enabled ? 1 : 0;
    if (SharedField_Load(manager->Started))
        Traverse_SetActive(manager->Traverse, manager->TraversalSwitch);
    MUTEX_UNLOCK(manager->StateLock);
    return 1;
}

int Manager_SetIncomingHandshakeLimit(ManagerStruct *manager, int limit) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    SharedField_Store(manager->IncomingHandshakeLimit, limit);
    return 1;
}

// Writes one integer getter per setting, all with the same checks and a single shared load. The
// first argument names the method and the second the field, so the two may differ.
#define MANAGER_GETTER(name, field)                                                                \
    int Manager_Get##name(ManagerStruct *manager, int *value) {                                    \
        ZYL_CHECK_TAG(manager, Manager_Tag);                                                       \
        ZYL_CHECK_PTR(value);                                                                      \
        *value = SharedField_Load(manager->field);                                                 \
        return 1;                                                                                  \
    }

MANAGER_GETTER(AcceptedConnectionTypes, AcceptedConnectionTypes)
MANAGER_GETTER(OutgoingConnectionTypes, OutgoingConnectionTypes)
MANAGER_GETTER(OutgoingTransports, OutgoingTransports)
MANAGER_GETTER(ActiveConnectsLimit, ActiveConnectsLimit)
MANAGER_GETTER(HandshakeConnectsLimit, HandshakeConnectsLimit)
MANAGER_GETTER(IncomingHandshakeLimit, IncomingHandshakeLimit)
MANAGER_GETTER(IPListComparePorts, IPListComparePorts)
MANAGER_GETTER(FastExtension, FastExtension)
MANAGER_GETTER(MessageLog, MessageLog)
MANAGER_GETTER(ActiveConnects, ActiveConnects)

#define MANAGER_SETTER(name, field)                                                                \
    int Manager_Set##name(ManagerStruct *manager, int value) {                                     \
        ZYL_CHECK_TAG(manager, Manager_Tag);                                                       \
        SharedField_Store(manager->field, value);                                                  \
        return 1;                                                                                  \
    }

MANAGER_SETTER(AcceptedConnectionTypes, AcceptedConnectionTypes)
MANAGER_SETTER(OutgoingConnectionTypes, OutgoingConnectionTypes)
MANAGER_SETTER(OutgoingTransports, OutgoingTransports)
MANAGER_SETTER(IPListComparePorts, IPListComparePorts)
MANAGER_SETTER(MessageLog, MessageLog)

int Manager_SetActiveConnects(ManagerStruct *manager, int count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    SharedField_Store(manager->ActiveConnects, count);
    return 1;
}

int Manager_GetPath(ManagerStruct *manager, char *path) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(path);
    // No size is passed in, so the caller's buffer must hold MANAGER_PATH_SIZE characters.
    Zyl_StrCopy(path, manager->Path, MANAGER_PATH_SIZE);
    return 1;
}

int Manager_GetProxy(ManagerStruct *manager, char *url, int size) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(url);
    Zyl_StrCopy(url, manager->Proxy, size);
    return 1;
}

// Writes one getter per service. The pointer handed out still belongs to the manager: callers must
// not destroy it, and it is dead once InternalDeinit has run.
#define MANAGER_SERVICE(name, type, field)                                                         \
    int Manager_Get##name(ManagerStruct *manager, type **value) {                                  \
        ZYL_CHECK_TAG(manager, Manager_Tag);                                                       \
        ZYL_CHECK_PTR(value);                                                                      \
        *value = manager->field;                                                                   \
        return 1;                                                                                  \
    }

MANAGER_SERVICE(DHT, DHTStruct, DHT)
MANAGER_SERVICE(PeerTransferLog, LogStruct, PeerTransferLog)
MANAGER_SERVICE(Random, RandomStruct, Random)
MANAGER_SERVICE(Cache, CacheStruct, Cache)
MANAGER_SERVICE(Storage, StorageStruct, Storage)
MANAGER_SERVICE(IPFilter, IPFilterStruct, IPFilter)
MANAGER_SERVICE(HolePunch, HolePunchStruct, HolePunch)
MANAGER_SERVICE(KickStart, KickStartStruct, KickStart)
MANAGER_SERVICE(TrafficShape, TrafficShapeStruct, TrafficShape)
MANAGER_SERVICE(WebServer, WebServerStruct, WebServer)
MANAGER_SERVICE(Traverse, TraverseStruct, Traverse)
MANAGER_SERVICE(WebStream, WebStreamStruct, WebStream)

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

int Manager_SetUniqueID(ManagerStruct *manager, const char *text) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(text);
    Zyl_StrCopy(manager->UniqueIDText, text, sizeof manager->UniqueIDText);
    // The id combines the checksums of the hardware address and of the text. The text is hashed
    // from the stored copy, so whatever does not fit the field has no effect on the id.
    manager->UniqueID = Zyl_Crc32(manager->HardwareAddress, 6) ^
                        Zyl_Crc32(manager->UniqueIDText, Zyl_StrLen(manager->UniqueIDText));
    Zyl_Print("Unique ID: %.8X\n", manager->UniqueID);
    // The first call comes from InternalInit, before the DHT is created. An empty text leaves the
    // DHT's installation id as it is.
    if (manager->DHT && text[0])
        DHT_SetInstallationId(manager->DHT, text); // one DHT node id per installation
    return 1;
}

int Manager_GetUniqueID(ManagerStruct *manager, uint32_t *id) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(id);
    *id = manager->UniqueID;
    return 1;
}

int Manager_GetHardwareAddress(ManagerStruct *manager, uint8_t address[6]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(address);
    for (int i = 0; i < 6; i++)
        address[i] = manager->HardwareAddress[i];
    return 1;
}

int Manager_SetAgentName(ManagerStruct *manager, const char *name) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(name);
    Zyl_StrCopy(manager->AgentName, name, sizeof manager->AgentName);
    return 1;
}

int Manager_GetAgentName(ManagerStruct *manager, char *name, int length) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(name);
    Zyl_StrCopy(name, manager->AgentName, length);
    return 1;
}

// Stores the tag and builds a new peer id from it. Each call draws fresh random characters, so
// setting the same tag again still changes the id.
int Manager_SetClientTag(ManagerStruct *manager, const char *tag) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(tag);
    Zyl_StrCopy(manager->ClientTag, tag, sizeof manager->ClientTag);
    // The tag's first eight characters ('-' for missing ones), then twelve
    // random characters.
    int i = 0;
    // A short tag such as "-AB-" fills four places and is padded to "-AB-----". The counter then
    // runs on into the random part, so the two loops together cover the whole id.
    for (; i < 8; i++)
        manager->PeerID[i] =
            (uint8_t)(i < Zyl_StrLen(manager->ClientTag) ? manager->ClientTag[i] : '-');
    for (; i < MANAGER_PEER_ID_SIZE; i++)
        manager->PeerID[i] = (uint8_t)kPeerIdAlphabet[Random_Next(manager->Random) % 62u];
    return 1;
}

int Manager_GetPeerID(ManagerStruct *manager, uint8_t id[MANAGER_PEER_ID_SIZE]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(id);
    // The id is a fixed number of bytes with no terminating zero, so it is copied by count and
    // must not be handled as a string.
    for (int i = 0; i < MANAGER_PEER_ID_SIZE; i++)
        id[i] = manager->PeerID[i];
    return 1;
}

int Manager_GetTrackerKey(ManagerStruct *manager, uint32_t *key) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(key);
    *key = InternalTrackerKey();
    return 1;
}
