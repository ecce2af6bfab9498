// The hooks through which the manager's parts (NAT traversal, hole punching,
// the DHT, kick start, the streaming, each download with its swarm and tracker) reach their
// manager: each part stays below it and calls up only through the record the manager fills here
// when it creates the part.
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/dht.h"
#include "engine/holepunch.h"
#include "engine/kickstart.h"
#include "engine/manager_internal.h"
#include "engine/peer.h"
#include "engine/swarm.h"
#include "engine/tracker.h"
#include "engine/trafficshape.h"
#include "engine/traverse.h"
#include "engine/webbase.h"
#include "engine/webstream.h"

// A getter that answers through its last argument, as a hook that returns the
// answer (zero or null when the getter fails).
template <typename Owner, typename T, int (*Get)(Owner *, T *)> static T InternalGot(Owner *owner) {
    // The getter's return code is dropped, so this initial value is what goes back when a getter
    // fails without writing anything.
    T value{};
    Get(owner, &value);
    return value;
}

// The cast holds only because both records that install this function also set User to the
// manager; a record with another User must not use it.
static double InternalNow(void *user) {
    return Manager_Now(static_cast<ManagerStruct *>(user));
}

static int InternalLocalPort(void *user, int *port) {
    return Manager_GetLocalPort(static_cast<ManagerStruct *>(user), port);
}

TraverseOwnerHooks Manager_TraverseHooks(ManagerStruct *manager) {
    // Empty braces zero the whole record, so a hook added to the struct but not filled here is
    // null rather than garbage.
    TraverseOwnerHooks hooks = {};
    hooks.User = manager;
    hooks.Now = InternalNow;
    hooks.GetLocalPort = InternalLocalPort;
    return hooks;
}

// The port to give to others: the local port when there is one, else the listen port. With a local
// port of 51000 and a listen port of 6881 the answer is 51000; with a local port of 0 it is 6881.
// It is 0 when neither getter supplies one.
static int InternalPort(void *user) {
    ManagerStruct *manager = static_cast<ManagerStruct *>(user);
    int port = 0;
    // A getter that succeeds with 0 still means no usable port, hence the second test.
    if (!Manager_GetLocalPort(manager, &port) || port == 0)
        Manager_GetListenPort(manager, &port);
    return port;
}

// Succeeds only when the download has both a tracker and a content. The tests stop at the first
// miss, so a missing tracker leaves the content null as well, while a missing content can leave
// the tracker set: callers must go by the return value, not by one pointer.
static int InternalDownload(void *, BaseStruct *base, TrackerStruct **tracker,
                            ContentStruct **content) {
    *tracker = nullptr;
    *content = nullptr;
    return Base_GetTracker(base, tracker) && *tracker != nullptr &&
           Base_GetContent(base, content) && *content != nullptr;
}

HolePunchOwnerHooks Manager_HolePunchHooks(ManagerStruct *manager) {
    HolePunchOwnerHooks hooks = {};
    hooks.User = manager;
    hooks.Now = InternalNow;
    // Hole punching gets the port with the fallback to the listen port; traversal gets the local
    // port alone, along with the getter's success or failure.
    hooks.GetPort = InternalPort;
    hooks.GetDownload = InternalDownload;
    return hooks;
}

// Visits the downloads until one visit returns 0, and returns the last visit's answer, or 1 when
// there was nothing to visit. The member lock is not held during a visit; the reference on the
// current member keeps its download alive instead.
static int InternalForEachDownload(ManagerStruct *manager,
                                   int (*visit)(void *context, BaseStruct *base), void *context) {
    ManagerMemberStruct *m = nullptr;
    int ok = 1;
    for (int more = Manager_GetFirstMember(manager, &m); more && m && ok;
         more = Manager_GetNextMember(manager, m, &m)) {
        BaseStruct *base = nullptr;
        ManagerMember_GetBase(m, &base);
        ok = visit(context, base);
    }
    // The loop's step runs before its test, so after a refusal the walk has already moved its
    // reference on. With members A, B and C and a visit of A that returns 0, A is given back, B is
    // taken and the loop ends: B's reference must be dropped here or B could never be freed.
    if (m)
        Manager_ReleaseMember(manager, &m);
    return ok;
}

// No User is needed: two of the hooks work on the download they are given, and the third takes the
// manager as an argument.
KickStartOwnerHooks Manager_KickStartHooks(void) {
    KickStartOwnerHooks hooks = {};
    hooks.GetContent = InternalGot<BaseStruct, ContentStruct *, Base_GetContent>;
    hooks.GetActive = InternalGot<BaseStruct, int, Base_GetActive>;
    hooks.ForEachDownload = InternalForEachDownload;
    return hooks;
}

static IPFilterStruct *InternalIPFilter(void *user) {
    IPFilterStruct *filter = nullptr;
    Manager_GetIPFilter(static_cast<ManagerStruct *>(user), &filter);
    return filter;
}

// Turns a delay into the absolute deadline that the manager's wait works with: at clock 100.0, a
// delay of 2.5 registers 102.5. Both numbers come from the manager's own clock, so a clock
// installed in its place stays consistent.
static void InternalWakeIn(void *user, double seconds) {
    ManagerStruct *manager = static_cast<ManagerStruct *>(user);
    Manager_WakeAt(manager, Manager_Now(manager) + seconds);
}

DHTOwnerHooks Manager_DHTHooks(ManagerStruct *manager) {
    DHTOwnerHooks hooks = {};
    hooks.User = manager;
    hooks.GetIPList = InternalGot<BaseStruct, IPListStruct *, Base_GetIPList>;
    hooks.GetIPFilter = InternalIPFilter;
    hooks.WakeIn = InternalWakeIn;
    return hooks;
}

// One of the manager's services through its getter, or null.

BaseOwnerHooks Manager_BaseHooks(void) {
    // The record names no manager: its functions take one as their argument, so the same contents
    // suit every download. Manager_BindDownload passes the manager beside it.
    BaseOwnerHooks hooks = {};
    hooks.Now = Manager_Now;
    hooks.GetKickStart = InternalGot<ManagerStruct, KickStartStruct *, Manager_GetKickStart>;
    hooks.GetCache = InternalGot<ManagerStruct, CacheStruct *, Manager_GetCache>;
    hooks.GetStorage = InternalGot<ManagerStruct, StorageStruct *, Manager_GetStorage>;
    hooks.GetDHT = InternalGot<ManagerStruct, DHTStruct *, Manager_GetDHT>;
    hooks.GetTrafficShape =
        InternalGot<ManagerStruct, TrafficShapeStruct *, Manager_GetTrafficShape>;
    return hooks;
}

// Gives the streaming the manager's own member walk, with its reference rules: each step to the
// next member gives back the one before, so a walk left early must end with ReleaseMember on the
// member it holds.
WebStreamOwnerHooks Manager_WebStreamHooks(void) {
    WebStreamOwnerHooks hooks = {};
    hooks.GetWebServer = Manager_GetWebServer;
    hooks.GetFirstMember = Manager_GetFirstMember;
    hooks.GetNextMember = Manager_GetNextMember;
    hooks.ReleaseMember = Manager_ReleaseMember;
    hooks.GetMemberBase = ManagerMember_GetBase;
    return hooks;
}

// Collects what the tracker announces about this client. The record is cleared first, so a value
// whose getter fails without writing stays zero, empty or null.
static void InternalTrackerIdentity(ManagerStruct *manager, TrackerIdentityStruct *identity) {
    *identity = {};
    // Manager_GetPeerID is given no size, so the tracker's buffer has to match the manager's id
    // length; this turns a change to just one of the constants into a build error instead of an
    // overrun or a short id.
    static_assert((int)TRACKER_PEER_ID_SIZE == (int)MANAGER_PEER_ID_SIZE, "one peer id size");
    Manager_GetPeerID(manager, identity->PeerID);
    Manager_GetTrackerKey(manager, &identity->Key);
    // Port may already be the fallback to the listen port, while ListenPort below is read on its
    // own: the two differ when the local port is known and is not the listen port.
    identity->Port = InternalPort(manager);
    Manager_GetListenPort(manager, &identity->ListenPort);
    Manager_GetBindAddress(manager, identity->Bind);
    Manager_GetAgentName(manager, identity->Agent, sizeof identity->Agent);
    Manager_GetProxy(manager, identity->Proxy, sizeof identity->Proxy);
    Manager_GetIPFilter(manager, &identity->Filter);
}

// Gathers the download's parts in one call. A part whose getter fails without writing stays null,
// so the tracker has to test each pointer before use.
static void InternalTrackerParts(BaseStruct *base, TrackerPartsStruct *parts) {
    *parts = {};
    Base_GetContent(base, &parts->Content);
    Base_GetIPList(base, &parts->List);
    Base_GetBitBase(base, &parts->Swarm);
    Base_GetWebBase(base, &parts->Web);
}

// Past its request, an HTTP exchange only receives: the reply comes without
// waiting for us.
static void InternalWatch(ManagerStruct *manager, TransportStruct *transport, int64_t pumped,
                          int writing) {
    // Reading is watched in both cases. While a request is still being written, the write bit is
    // added; afterwards the inflow bit takes its place, so the two are never set together here.
    // The bytes pumped go in as the transport's key, which the manager sums into the bytes this
    // cycle moved.
    const int watch = MANAGER_WATCH_READ | (writing ? MANAGER_WATCH_WRITE : MANAGER_WATCH_INFLOW);
    Manager_WatchTraffic(manager, transport, (uint64_t)pumped, watch);
}

// The manager's clock and wait, as the tracker and the web sources reach them.
template <typename Hooks> static void InternalFillWait(Hooks &hooks, ManagerStruct *manager) {
    // A template because the tracker's and the web sources' records are separate types that share
    // these field names. The manager travels typed in its own field, so these functions need no
    // cast.
    hooks.Manager = manager;
    hooks.Now = Manager_Now;
    hooks.WakeAt = Manager_WakeAt;
    hooks.Watch = InternalWatch;
    hooks.Forget = Manager_RemoveTrafficPeer;
}

static TrackerOwnerHooks InternalTrackerHooks(ManagerStruct *manager) {
    TrackerOwnerHooks hooks = {};
    InternalFillWait(hooks, manager);
    // The constant is in milliseconds and the hooks count in seconds: 250 would become 0.25, where
    // an integer division would give 0.
    hooks.RequestPoll = (double)MANAGER_IDLE_WAIT_MS / 1000.0;
    hooks.GetIdentity = InternalTrackerIdentity;
    hooks.GetParts = InternalTrackerParts;
    return hooks;
}

// The shaper a traffic class of the download goes through, the download's own
// else the manager's, and the class's handle for a direction.
static TrafficShapeStruct *InternalClassShaper(BaseStruct *base, int type, const char *key,
                                               int direction, int *handle) {
    *handle = 0;
    // The manager's shaper is asked for only when the download reports none of its own. A download
    // without a parent, or a manager without a shaper, leaves this null, and the handle then stays
    // 0.
    TrafficShapeStruct *shaper = nullptr;
    ManagerStruct *manager = nullptr;
    if (!Base_GetOwnTrafficShape(base, &shaper) && Base_GetParent(base, &manager) && manager)
        Manager_GetTrafficShape(manager, &shaper);
    // The handle comes from the download even when the shaper is the manager's, so shaper and
    // handle have to be used as the pair returned here.
    if (shaper)
        Base_GetShapeHandle(base, type, key, direction, handle);
    return shaper;
}

// Web sources are shaped for incoming traffic only; the key tells one web source's handle request
// from another's within the class.
static TrafficShapeStruct *InternalWebShaper(BaseStruct *base, const char *key, int *handle) {
    return InternalClassShaper(base, BASE_SHAPE_WEB, key, TRAFFICSHAPE_INCOMING, handle);
}

static void InternalWebParts(BaseStruct *base, WebBasePartsStruct *parts) {
    *parts = {};
    Base_GetContent(base, &parts->Content);
    Base_GetPiecePicker(base, &parts->Picker);
    Base_GetIPList(base, &parts->List);
    Base_GetBitBase(base, &parts->Swarm);
}

// Shares the clock and wait with the tracker's record; the rest is what a web source needs beyond
// them, with the shaper and the parts looked up from the download at each call.
static WebBaseOwnerHooks InternalWebBaseHooks(ManagerStruct *manager) {
    WebBaseOwnerHooks hooks = {};
    InternalFillWait(hooks, manager);
    hooks.GetTransferLog = Manager_GetPeerTransferLog;
    hooks.GetProxy = Manager_GetProxy;
    hooks.GetShaper = InternalWebShaper;
    hooks.GetParts = InternalWebParts;
    return hooks;
}

// Pairs each connection limit with its present count, so the swarm can judge from one record
// whether it may open more. Cleared first, so a getter that fails without writing leaves 0.
static void InternalConnectLoad(ManagerStruct *manager, BitBaseConnectLoadStruct *load) {
    *load = {};
    Manager_GetActiveConnectsLimit(manager, &load->ActiveLimit);
    Manager_GetActiveConnects(manager, &load->Active);
    Manager_GetHandshakeConnectsLimit(manager, &load->HandshakeLimit);
    Manager_GetHandshakeCount(manager, &load->Handshakes);
}

// Reads the field without a lock, which holds because the wait counter belongs to the manager
// thread: call this hook from that thread only.
static uint64_t InternalTrafficWait(ManagerStruct *manager) {
    return manager->TrafficWaits;
}

// Counts a new outgoing connect at once in the manager's figure, so that a load read after it
// includes it: 4 becomes 5.
static void InternalAddConnect(ManagerStruct *manager) {
    int connects = 0;
    Manager_GetActiveConnects(manager, &connects);
    Manager_SetActiveConnects(manager, connects + 1);
}

// Manager stays null until Base_SetParent has given the download its parent, so a swarm that asks
// for its parts earlier must expect that.
static void InternalSwarmParts(BaseStruct *base, BitBasePartsStruct *parts) {
    *parts = {};
    Base_GetParent(base, &parts->Manager);
    Base_GetContent(base, &parts->Content);
    Base_GetIPList(base, &parts->List);
    Base_GetTracker(base, &parts->Tracker);
}

// Both must hold: a download that is active but has its peers switched off does not want
// connections.
static int InternalWanted(BaseStruct *base) {
    return Base_PeekActive(base) && Base_GetPeerEnabled(base);
}

// Returns 1 with the reason only when the tracker is known to be inactive. An active tracker, or
// one that cannot be asked, gives 0 and leaves the caller's buffer untouched.
static int InternalIdleReason(TrackerStruct *tracker, char *reason, int size) {
    int active = 0;
    if (!Tracker_IsActive(tracker, &active) || active)
        return 0;
    // The getter takes no size, so it writes into a buffer of the tracker's own text size first;
    // the copy then respects the caller's size, which may be smaller. With no text fetched, the
    // reason is empty but the answer is still 1.
    char text[TRACKER_TEXT_SIZE] = "";
    Tracker_GetFailureReason(tracker, text);
    Zyl_StrCopy(reason, text, size);
    return 1;
}

// The swarm's watch bits go straight into Manager_WatchTraffic with no translation, so a bit that
// differed between the two headers would silently watch for the wrong event. The batch and pause
// figures are likewise declared on both sides and must change together.
static_assert((int)BITBASE_WATCH_READ == (int)MANAGER_WATCH_READ &&
                  (int)BITBASE_WATCH_WRITE == (int)MANAGER_WATCH_WRITE &&
                  (int)BITBASE_WATCH_INFLOW == (int)MANAGER_WATCH_INFLOW &&
                  (int)BITBASE_INFLOW_BYTES == (int)MANAGER_TRICKLE_BATCH &&
                  (int)BITBASE_SHORT_PIPE_MS == 2 * (int)MANAGER_TRICKLE_LONG_MS,
              "one set of watch bits, one batch and one longest pause");

// The same functions serve every manager: each swarm passes its own.
static const BitBaseOwnerHooks kSwarmHooks = {
    .Now = Manager_Now,
    .WakeAt = Manager_WakeAt,
    .WatchTraffic = Manager_WatchTraffic,
    .GetTrafficWait = InternalTrafficWait,
    .GetComparePorts = Manager_GetIPListComparePorts,
    .GetConnectionTypes = Manager_GetOutgoingConnectionTypes,
    .GetTransports = Manager_GetOutgoingTransports,
    .GetConnectLoad = InternalConnectLoad,
    .AddConnect = InternalAddConnect,
    .GetParts = InternalSwarmParts,
    .GetWanted = InternalWanted,
    .GetOrder = Base_GetChunkSelection,
    .GetRandom = InternalGot<BaseStruct, RandomStruct *, Base_GetRandom>,
    .GetCompletionTime = InternalGot<BaseStruct, double, Base_GetCompletionTime>,
    .SetActive = Base_SetActive,
    .GetIdleReason = InternalIdleReason,
    .NoteUnusedConnection = Manager_NoteUnusedConnection,
    .NoteUsedConnection = Manager_NoteUsedConnection,
    .HoldGivenWay = Manager_HoldGivenWay,
};

// Run once a new download exists and before it joins the member list, so no other thread can reach
// it half bound.
void Manager_BindDownload(ManagerStruct *manager, BaseStruct *base) {
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(base, &swarm);
    BitBase_SetOwnerHooks(swarm, &kSwarmHooks);
    const BaseOwnerHooks hooks = Manager_BaseHooks();
    Base_SetParent(base, manager, &hooks);
    // Unlike the swarm's shared record, the tracker's and the web sources' records carry this
    // manager in a field, so they are built afresh for each download.
    TrackerStruct *tracker = nullptr;
    const TrackerOwnerHooks trackerHooks = InternalTrackerHooks(manager);
    Base_GetTracker(base, &tracker);
    Tracker_SetOwnerHooks(tracker, &trackerHooks);
    WebBaseStruct *web = nullptr;
    const WebBaseOwnerHooks webHooks = InternalWebBaseHooks(manager);
    Base_GetWebBase(base, &web);
    WebBase_SetOwnerHooks(web, &webHooks);
}

// Collects what a connection needs from its download. Progress and the tracker's fast flag come
// from a second step through the swarm and the tracker, and keep their cleared values when that
// part is missing.
static void InternalPeerParts(BaseStruct *base, PeerPartsStruct *parts) {
    *parts = {};
    Base_GetParent(base, &parts->Manager);
    Base_GetContent(base, &parts->Content);
    Base_GetBitBase(base, &parts->Swarm);
    Base_GetIPList(base, &parts->List);
    Base_GetRandom(base, &parts->Random);
    if (parts->Swarm)
        BitBase_GetProgress(parts->Swarm, &parts->Progress);
    TrackerStruct *tracker = nullptr;
    if (Base_GetTracker(base, &tracker) && tracker)
        Tracker_GetUseFast(tracker, &parts->TrackerFast);
}

// Returns the first download whose content matches, with the walk's reference still held: the
// connection must give it back through ReleaseDownload, or the member can never be freed. Members
// tagged to close are not offered, so a new connection cannot join a download that is ending.
static ManagerMemberStruct *InternalFindDownload(ManagerStruct *manager, PeerMatchContent match,
                                                 void *context) {
    ManagerMemberStruct *member = nullptr;
    for (int more = Manager_GetFirstMember(manager, &member); more && member;
         more = Manager_GetNextMember(manager, member, &member)) {
        BaseStruct *base = nullptr;
        ContentStruct *content = nullptr;
        if (ManagerMember_GetBase(member, &base) && base && Base_GetContent(base, &content) &&
            content && match(context, content))
            return member;
    }
    // Nothing is held here: the step past the last member has already given its reference back.
    return nullptr;
}

// Peers are shaped in both directions, so the direction is passed through, where the web sources
// fix it to incoming.
static TrafficShapeStruct *InternalPeerShaper(BaseStruct *base, int direction, int *handle) {
    return InternalClassShaper(base, BASE_SHAPE_PEER, "", direction, handle);
}

// Visits the swarm's members to the end; visit returns nothing, so it cannot stop the walk early.
static void InternalForEachPeer(BitBaseStruct *swarm,
                                void (*visit)(void *context, BitPeerStruct *peer), void *context) {
    BitBaseMemberStruct *m = nullptr;
    for (int more = BitBase_GetFirstMember(swarm, &m); more;
         more = BitBase_GetNextMember(m, swarm, &m)) {
        BitPeerStruct *peer = nullptr;
        BitBaseMember_GetPeer(m, &peer);
        visit(context, peer);
    }
}

// The same functions serve every manager: each connection passes its own.
static const PeerOwnerHooks kPeerHooks = {
    .Now = Manager_Now,
    .WakeAt = Manager_WakeAt,
    .Forget = Manager_RemoveTrafficPeer,
    .AddHandshake = Manager_AddHandshake,
    .RemoveHandshake = Manager_RemoveHandshake,
    .GetMessageLog = Manager_GetMessageLog,
    .GetTransferLog = Manager_GetPeerTransferLog,
    .HashSHA1 = Manager_HashSHA1,
    .GetKeyPair = Manager_GetKeyPair,
    .GetRandom = Manager_GetRandom,
    .GetAcceptedTypes = Manager_GetAcceptedConnectionTypes,
    .GetPeerID = Manager_GetPeerID,
    .GetBindAddress = Manager_GetBindAddress,
    .GetFastExtension = Manager_GetFastExtension,
    .FindDownload = InternalFindDownload,
    .ReleaseDownload = Manager_ReleaseMember,
    .LockSharedBuffer = Manager_LockSharedBuffer,
    .UnlockSharedBuffer = Manager_UnlockSharedBuffer,
    .GetParts = InternalPeerParts,
    .GetPicker = Base_GetPiecePicker,
    .GetShaper = InternalPeerShaper,
    .GetPeerLogging = BitBase_GetPeerLogging,
    .GetCloseSeeds = BitBase_GetCloseSeeds,
    .GetFreeSlotUnchoke = BitBase_GetFreeSlotUnchoke,
    .GetRegularSlots = BitBase_GetRegularSlots,
    .CountUnchoked = BitBase_CountUnchoked,
    .GetIncomingRates = BitBase_GetIncomingRates,
    .QueueHave = BitBase_QueueHave,
    .ForEachPeer = InternalForEachPeer,
};

// The record is static and constant: the pointer stays valid for the whole process and must not be
// freed.
const PeerOwnerHooks *Manager_PeerHooks(void) {
    return &kPeerHooks;
}
