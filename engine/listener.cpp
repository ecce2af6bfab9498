// The manager's network front and shared services: the TCP and reliable-UDP
// listeners on one port, the accept passes, the pending handshakes, the
// per-cycle traffic wait, the shared scratch buffer, SHA-1 and the cache of
// key pairs. All of it runs on the manager thread; only the shared buffer
// has a lock.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/alert.h"
#include "core/mutex.h"
#include "core/pool.h"
#include "core/random.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/bigint.h"
#include "engine/holepunch.h"
#include "engine/ipfilter.h"
#include "engine/manager_internal.h"
#include "engine/peer.h"
#include "engine/peer_internal.h"
#include "engine/stream.h"
#include "engine/swarm.h"
#include "engine/transport.h"
#include "net/socket.h"
#include "net/udt.h"

static const char kPendingTag[] = "PendingStruct";
static const char kTrafficTag[] = "TrafficPeerStruct";

// The 768-bit prime of the encrypted handshake's key exchange.
static const char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000"
    "000000090563";

enum {
    kPendingPerChunk = 10,
    kTrafficPerChunk = 64,
    kListenAttempts = 3,
    kPrivateKeyBytes = 20,
    kPublicKeyMaxBytes = 96,
};

static const uint8_t kAllInterfaces[4] = {0, 0, 0, 2};

int Manager_InitNetwork(ManagerStruct *m) {
    POOL_CREATE(m->TrafficPool);
    Pool_SetMemberSize(m->TrafficPool, sizeof(TrafficPeerStruct));
    Pool_SetMembersPerChunk(m->TrafficPool, kTrafficPerChunk);
    SocketPoll_Create(&m->TrafficPoll);
    m->Parked = static_cast<ParkedStruct *>(ZYL_ALLOC(sizeof(ParkedStruct) * MANAGER_MAX_PARKED));
    m->ParkedCount = 0;
    SocketPoll_Create(&m->HeldPoll);
    POOL_CREATE(m->PendingPool);
    Pool_SetMemberSize(m->PendingPool, sizeof(PendingStruct));
    Pool_SetMembersPerChunk(m->PendingPool, kPendingPerChunk);
    TransportSelect_Create(&m->PendingSet);
    TransportSelect_Bind(m->PendingSet, TRANSPORT_TYPE_NORMAL);
    TransportSelect_Create(&m->ListenSets[0]);
    TransportSelect_Bind(m->ListenSets[0], TRANSPORT_TYPE_NORMAL);
    TransportSelect_Create(&m->ListenSets[1]);
    TransportSelect_Bind(m->ListenSets[1], TRANSPORT_TYPE_UDT);
    Transport_Create(&m->TCPListener);
    Transport_SetType(m->TCPListener, TRANSPORT_TYPE_NORMAL);
    Transport_Create(&m->UDTListener);
    Transport_SetType(m->UDTListener, TRANSPORT_TYPE_UDT);
    return 1;
}

static void InternalDropPending(ManagerStruct *m, PendingStruct *entry, int closeConnection) {
    for (PendingStruct **link = &m->Pending; *link; link = &(*link)->Next) {
        if (*link == entry) {
            *link = entry->Next;
            break;
        }
    }
    if (closeConnection) {
        // The connection owns the transport: destroying it closes and frees both.
        Transport_Close(entry->Transport);
        entry->Transport = nullptr;
        BitPeer_Destroy(&entry->Connection);
    }
    m->PendingCount--;
    entry->Tag = Zyl_DeadTag;
    POOL_FREE(m->PendingPool, entry, sizeof(PendingStruct));
}

// Closes one held connection (a refused one's connection owns its transport).
static void InternalCloseOneParked(ParkedStruct &e) {
    Transport_Close(e.Transport);
    if (e.Connection)
        BitPeer_Destroy(&e.Connection);
    else
        Transport_Destroy(&e.Transport);
    e.Transport = nullptr;
}

// Closes every connection held for a waiting address.
static void InternalCloseParked(ManagerStruct *m) {
    for (int i = 0; i < m->ParkedCount; i++)
        InternalCloseOneParked(m->Parked[i]);
    m->ParkedCount = 0;
    m->ParkedRelease = 0;
    m->ParkedRetryAt = 0;
}

int Manager_CloseNetwork(ManagerStruct *m) {
    HolePunch_SetUDTSocket(m->HolePunch, nullptr);
    SharedField_Store(m->TCPPort, 0);
    if (Transport_IsOpen(m->TCPListener))
        Transport_Close(m->TCPListener);
    if (Transport_IsOpen(m->UDTListener))
        Transport_Close(m->UDTListener);
    SharedField_Store(m->UDTPort, 0);
    while (m->Pending)
        InternalDropPending(m, m->Pending, 1);
    InternalCloseParked(m);
    // The next start listens again.
    m->LastListen = ListenTripleStruct{};
    m->LastListenFailure = 0;
    return 1;
}

int Manager_DeinitNetwork(ManagerStruct *m) {
    while (m->Pending)
        InternalDropPending(m, m->Pending, 1);
    if (m->Parked) {
        InternalCloseParked(m);
        ZYL_FREE(m->Parked, sizeof(ParkedStruct) * MANAGER_MAX_PARKED);
        m->Parked = nullptr;
    }
    SocketPoll_Destroy(&m->HeldPoll);
    Pool_Destroy(&m->PendingPool);
    TransportSelect_Destroy(&m->PendingSet);
    TransportSelect_Destroy(&m->ListenSets[0]);
    TransportSelect_Destroy(&m->ListenSets[1]);
    HolePunch_SetUDTSocket(m->HolePunch, nullptr);
    if (Transport_IsOpen(m->UDTListener))
        Transport_Close(m->UDTListener);
    Transport_Destroy(&m->UDTListener);
    if (Transport_IsOpen(m->TCPListener))
        Transport_Close(m->TCPListener);
    Transport_Destroy(&m->TCPListener);
    SocketPoll_Destroy(&m->TrafficPoll);
    Pool_Reset(m->TrafficPool);
    Pool_Destroy(&m->TrafficPool);
    m->TrafficFirst = m->TrafficLast = nullptr;
    m->TrafficCount = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Listening
// ---------------------------------------------------------------------------

#define ADDRESS_BYTES(a) (a)[0], (a)[1], (a)[2], (a)[3]

// The port choice shared by both listeners: the set port once, or three random
// ports of the range; then port 0 (the system's choice). Returns 1 when bound.
static int InternalBind(ManagerStruct *m, TransportStruct *listener, const char *kind,
                        const uint8_t address[4], int port, int attemptKind) {
    if (port != 0) {
        if (Transport_Bind(listener, address, port))
            return 1;
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s]", kind,
                  ADDRESS_BYTES(address), port, Transport_GetLastErrorString(listener));
    } else {
        for (int attempt = 1; attempt <= kListenAttempts; attempt++) {
            int pick = 0;
            Manager_PickListenPort(m, &pick);
            if (Transport_Bind(listener, address, pick))
                return 1;
            Alert_Log(attemptKind, ALERT_LEVEL_NORMAL,
                      "Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s] - attempt %d", kind,
                      ADDRESS_BYTES(address), pick, Transport_GetLastErrorString(listener),
                      attempt);
        }
    }
    if (Transport_Bind(listener, address, 0))
        return 1;
    Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
              "Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s] - final", kind,
              ADDRESS_BYTES(address), 0, Transport_GetLastErrorString(listener));
    return 0;
}

// Opens a listener of either kind; logs when it cannot.
static int InternalOpen(TransportStruct *t, const char *kind) {
    if (Transport_Open(t))
        return 1;
    Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to open %s listener [%s]", kind,
              Transport_GetLastErrorString(t));
    return 0;
}

// The steps both listeners take once bound: listen, non-blocking, the bound
// port read back and logged. Returns the port, or 0 (logged) when a step failed.
static int InternalStartListening(ManagerStruct *m, TransportStruct *t, const char *kind,
                                  const uint8_t address[4], const uint8_t bind[4]) {
    if (!Transport_Listen(t)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to %s listen on (%d.%d.%d.%d:%d)",
                  kind, ADDRESS_BYTES(address), SharedField_Load(m->ListenPort));
        return 0;
    }
    if (!Transport_SetBlocking(t)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Unable to set %s listening port to non-blocking", kind);
        return 0;
    }
    uint8_t local[4] = {0, 0, 0, 0};
    int port = 0;
    Transport_GetSockName(t, local, &port);
    if (bind[0] != 0)
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Manager Listening on %s, %d.%d.%d.%d:%d",
                  kind, ADDRESS_BYTES(local), port);
    else
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "Manager Listening on %s, all interfaces, port %d", kind, port);
    if (!SharedField_Load(m->Inbound))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Manager Listening %s (inbound) disabled for connections", kind);
    return port;
}

static int InternalListenTCP(ManagerStruct *m, const uint8_t address[4], const uint8_t bind[4]) {
    TransportStruct *t = m->TCPListener;
    if (!InternalOpen(t, "TCP"))
        return 0;
    Transport_SetBacklog(t);
    Transport_SetReuseAddress(t);
    int port = 0;
    if (InternalBind(m, t, "TCP", address, SharedField_Load(m->ListenPort), ALERT_KIND_ERROR))
        port = InternalStartListening(m, t, "TCP", address, bind);
    if (port == 0) {
        Transport_Close(t);
        return 0;
    }
    SharedField_Store(m->ListenPort, port);
    SharedField_Store(m->TCPPort, port);
    return 1;
}

static int InternalFailUDT(ManagerStruct *m) {
    HolePunch_SetUDTSocket(m->HolePunch, nullptr);
    Transport_Close(m->UDTListener);
    SharedField_Store(m->UDTPort, 0);
    return 0;
}

static int InternalListenUDT(ManagerStruct *m, const uint8_t address[4], const uint8_t bind[4]) {
    TransportStruct *t = m->UDTListener;
    if (!InternalOpen(t, "UDT"))
        return InternalFailUDT(m);
    Transport_SetReuseAddress(t);
    int port = 0;
    if (InternalBind(m, t, "UDT", address, SharedField_Load(m->ListenPort), ALERT_KIND_NOTICE))
        port = InternalStartListening(m, t, "UDT", address, bind);
    if (port == 0)
        return InternalFailUDT(m);
    void *udt = nullptr;
    SocketStruct *channel = nullptr;
    if (Transport_GetUDTSocket(t, &udt) &&
        UDTSocket_GetChannelSocket(static_cast<UDTSocketStruct *>(udt), &channel))
        HolePunch_SetUDTSocket(m->HolePunch, channel);
    SharedField_Store(m->UDTPort, port);
    return 1;
}

int Manager_Listen(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ManagerStruct *m = manager;
    HolePunch_SetUDTSocket(m->HolePunch, nullptr);
    SharedField_Store(m->TCPPort, 0);
    if (Transport_IsOpen(m->TCPListener))
        Transport_Close(m->TCPListener);
    if (Transport_IsOpen(m->UDTListener))
        Transport_Close(m->UDTListener);
    SharedField_Store(m->UDTPort, 0);
    uint8_t bind[4];
    Manager_GetBindAddress(m, bind);
    const uint8_t *address = bind[0] != 0 ? bind : kAllInterfaces;
    if (!InternalListenTCP(m, address, bind))
        return 0;
    return InternalListenUDT(m, address, bind);
}

// Read from other threads (traversal, job code): the port is kept in a word
// of its own, written by the listener's thread when it opens and closes.
int Manager_GetLocalPort(ManagerStruct *manager, int *port) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(port);
    *port = SharedField_Load(manager->TCPPort);
    return *port != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Addresses that wait
// ---------------------------------------------------------------------------

// The entry of an address, or null. With `take`, an address without one gets
// a free entry, else the one struck longest ago that does not wait (else the
// one struck longest ago), cleared.
static ManagerAddressStruct *InternalAddressEntry(ManagerStruct *m, const uint8_t address[4],
                                                  int take, double now) {
    ManagerAddressStruct *spare = nullptr;
    int spareWaits = 1;
    for (ManagerAddressStruct &e : m->Addresses) {
        if (e.LastStrike != 0 && memcmp(e.Address, address, 4) == 0)
            return &e;
        const int waits = e.LastStrike != 0 && now < e.WaitUntil;
        if (take && (spare == nullptr || waits < spareWaits ||
                     (waits == spareWaits && e.LastStrike < spare->LastStrike))) {
            spare = &e;
            spareWaits = waits;
        }
    }
    if (spare == nullptr)
        return nullptr;
    *spare = ManagerAddressStruct{};
    memcpy(spare->Address, address, 4);
    return spare;
}

int Manager_AddressWaits(ManagerStruct *manager, const uint8_t address[4]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(address);
    const double now = Manager_Now(manager);
    const ManagerAddressStruct *e = InternalAddressEntry(manager, address, 0, now);
    return e && now < e->WaitUntil ? 1 : 0;
}

// A storm of unused connections from one address (connections dropped before
// their handshake finished, refused, or silent after it, reopened at once)
// would keep the manager busy and a good peer's slot taken: past a run of
// them the address waits, each wait of a run twice the last.
int Manager_NoteUnusedConnection(ManagerStruct *manager, const uint8_t address[4]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(address);
    ManagerStruct *m = manager;
    const double now = Manager_Now(m);
    ManagerAddressStruct *e = InternalAddressEntry(m, address, 1, now);
    const double gap = now - e->LastStrike;
    if (e->LastStrike == 0 || gap < 0 || gap > (double)MANAGER_STRIKE_SECONDS) {
        e->Strikes = 0;
        if (e->LastStrike == 0 || now - e->WaitUntil > (double)MANAGER_STRIKE_SECONDS)
            e->Waits = 0;
    }
    e->LastStrike = now > 0 ? now : 1e-9;
    // Past the first wait of a run, the next unused connection brings the
    // next wait at once.
    if (++e->Strikes < MANAGER_STRIKES_TO_WAIT || now < e->WaitUntil)
        return 1;
    int seconds = MANAGER_ADDRESS_WAIT_SECONDS << (e->Waits < 8 ? e->Waits : 8);
    if (seconds > MANAGER_ADDRESS_WAIT_MAX)
        seconds = MANAGER_ADDRESS_WAIT_MAX;
    Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
              "Address [%d.%d.%d.%d] waits %d s after %d unused connections in a row",
              ADDRESS_BYTES(address), seconds, e->Strikes);
    e->Waits++;
    e->WaitUntil = e->LastStrike + seconds;
    return 1;
}

int Manager_NoteUsedConnection(ManagerStruct *manager, const uint8_t address[4]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(address);
    ManagerStruct *m = manager;
    ManagerAddressStruct *e = InternalAddressEntry(m, address, 0, Manager_Now(m));
    if (e != nullptr) {
        e->Strikes = 0;
        e->Waits = 0;
    }
    return 1;
}

int Manager_GetParkedCount(ManagerStruct *manager, int *count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(count);
    *count = manager->ParkedCount;
    return 1;
}

static int InternalTakeOn(ManagerStruct *m, TransportStruct *t, uint32_t id,
                          const uint8_t address[4], int port);

// 1 when t has bytes (or its close, or a connection to accept) to read now;
// set, of t's kind, is the poll's.
static int InternalHasInput(TransportSelectStruct *set, TransportStruct *t) {
    Transport_SelectClear(set);
    int ready = 0;
    return Transport_SelectAdd(t, set) && Transport_Wait(set, nullptr, nullptr, 0, &ready) &&
           ready > 0 && Transport_SelectIsSet(t, set);
}

// Closes the held connections whose wait has ended, but for the newest one of
// each address that has sent something and is still open (not one that gave
// way as a member), which is taken on as if it had just come (unless its
// address waits again): a good peer behind an address that waits, after a
// crowd of its address ended all at once, is served when the wait ends, not
// closed and left to try again long after. The others, a storm's held
// meanwhile, connections that never sent a byte and those whose peer has gone,
// are closed as before. The cycle wakes for the next one.
static void InternalReleaseParked(ManagerStruct *m, double now) {
    if (m->ParkedCount == 0)
        return;
    if (now < m->ParkedRelease) {
        Manager_WakeAt(m, m->ParkedRelease);
        return;
    }
    enum { kAddresses = 16 };
    uint8_t taken[kAddresses][4];
    int takenCount = 0;
    TransportStruct *takeOn[kAddresses];
    for (int i = m->ParkedCount - 1; i >= 0; i--) {
        ParkedStruct &e = m->Parked[i];
        if (e.Until > now || e.Connection != nullptr || e.GaveWay || e.Transport == nullptr)
            continue;
        int at = 0;
        while (at < takenCount && memcmp(taken[at], e.Address, 4) != 0)
            at++;
        if (at < takenCount || takenCount == kAddresses || Manager_AddressWaits(m, e.Address) ||
            !InternalHasInput(m->PendingSet, e.Transport) || Transport_PeerHasClosed(e.Transport))
            continue;
        memcpy(taken[takenCount], e.Address, 4);
        takeOn[takenCount++] = e.Transport;
        e.Transport = nullptr;
    }
    double next = 0;
    int kept = 0;
    for (int i = 0; i < m->ParkedCount; i++) {
        ParkedStruct &e = m->Parked[i];
        if (e.Transport == nullptr)
            continue;
        if (e.Until <= now) {
            InternalCloseOneParked(e);
            continue;
        }
        if (next == 0 || e.Until < next)
            next = e.Until;
        m->Parked[kept++] = e;
    }
    m->ParkedCount = kept;
    m->ParkedRelease = next;
    if (next > 0)
        Manager_WakeAt(m, next);
    for (int i = 0; i < takenCount; i++) {
        uint8_t address[4] = {0, 0, 0, 0};
        int port = 0;
        Transport_GetRemoteAddress(takeOn[i], address, &port);
        const uint32_t id = Manager_HandleId(takeOn[i]);
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "%.8X: Address [%d.%d.%d.%d] waited, its newest held connection taken on", id,
                  ADDRESS_BYTES(address));
        InternalTakeOn(m, takeOn[i], id, address, port);
    }
}

// ---------------------------------------------------------------------------
// Accepting
// ---------------------------------------------------------------------------

// An accept that failed for want of descriptors is logged at most once a
// second, and the cycle stops accepting so that it does not spin on it.
static void InternalAcceptFailed(ManagerStruct *m, TransportStruct *listener) {
    m->AcceptStalled = 1;
    const double now = Manager_Now(m);
    if (m->LastAcceptFailure == 0 || now - m->LastAcceptFailure >= 1.0) {
        m->LastAcceptFailure = now > 0 ? now : 1e-9;
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to accept connection (%d) [%s]",
                  Transport_GetLastError(listener), Transport_GetLastErrorString(listener));
    }
}

// The oldest pending entry (the list holds the newest first), of one address
// when address is given; *count the entries looked at that matched.
static PendingStruct *InternalOldestPending(ManagerStruct *m, const uint8_t *address, int *count) {
    PendingStruct *oldest = nullptr;
    *count = 0;
    for (PendingStruct *e = m->Pending; e; e = e->Next) {
        if (address == nullptr || memcmp(e->Address, address, 4) == 0) {
            oldest = e;
            (*count)++;
        }
    }
    return oldest;
}

// Whether a closing for a full table (kind 0) or an address at its limit
// (kind 1), a connection held for a waiting address (kind 2) or one refused
// for room (kind 3) is logged: the first of each second is, with the count of those
// that went unlogged before it. A storm of connections costs no line each.
static int InternalLogLimit(ManagerStruct *m, int kind, int *unlogged) {
    const double now = Manager_Now(m);
    double &last = m->PendingLimitLoggedAt[kind];
    if (last != 0 && now - last < 1.0 && now >= last) {
        m->PendingLimitClosed[kind]++;
        return 0;
    }
    last = now > 0 ? now : 1e-9;
    *unlogged = m->PendingLimitClosed[kind];
    m->PendingLimitClosed[kind] = 0;
    return 1;
}

// What the connections counted under each kind of rate-limited line went
// through, for the report of those no later line carried.
static const char *const kUnloggedWhat[5] = {
    "closed for the pending handshake limit", "closed for the pending handshakes per address limit",
    "held while their address waits",         "refused for room and held",
    "of idle members that gave way and held",
};

// Counts no later line carried, reported a second after the last line of
// their kind: a burst followed by silence (a crowd that opened its
// connections and stopped) was otherwise left out of the log until the next
// such connection, a minute or more later.
static void InternalReportUnlogged(ManagerStruct *m, double now) {
    for (int kind = 0; kind < 5; kind++) {
        const int count = m->PendingLimitClosed[kind];
        if (count == 0)
            continue;
        const double due = m->PendingLimitLoggedAt[kind] + 1.0;
        if (now < due) {
            Manager_WakeAt(m, due);
            continue;
        }
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Since the last report, %d more connections %s", count, kUnloggedWhat[kind]);
        m->PendingLimitClosed[kind] = 0;
        m->PendingLimitLoggedAt[kind] = now > 0 ? now : 1e-9;
    }
}

// The words after a rate-limited line: empty when none went unlogged.
static void InternalUnloggedText(int unlogged, char *text, int size) {
    text[0] = 0;
    if (unlogged > 0)
        Zyl_FormatString(text, size, " [%d more since the last report]", unlogged);
}

// Of the oldest few connections held for the address, the first whose peer
// has closed it: its index, or -1. Whether it closed is asked of the socket,
// which reads nothing: what a held connection sent stays unread for when it
// is taken on, and a close behind its last bytes counts at the first look.
// The look covers each kind of held connection: those held unread while the
// address waits above all, which a crowd that ended leaves in their hundreds.
static int InternalGoneHeld(ManagerStruct *m, const uint8_t address[4]) {
    enum { kLook = 16 };
    int looked = 0;
    for (int i = 0; i < m->ParkedCount && looked < kLook; i++) {
        const ParkedStruct &e = m->Parked[i];
        if (memcmp(e.Address, address, 4) != 0)
            continue;
        looked++;
        if (Transport_PeerHasClosed(e.Transport))
            return i;
    }
    return -1;
}

// With the held table full and none of the address's own held connections
// gone: one look over the whole table (one poll) closes the held connections
// whose peers have gone, of every address. Crowds of many addresses that ended
// leave theirs, held unread while their addresses wait, until their holds end;
// with the table full of them, each connection of the next crowd was closed,
// and reopened at once, thousands a second beside a good peer's transfer. A
// look that finds none gone is not made again for a second: a table full of
// live connections costs one poll a second, not one a connection.
static int InternalSweepHeld(ManagerStruct *m) {
    const double now = Manager_Now(m);
    if (m->OfferingParked || (m->HeldSweptAt > 0 && now - m->HeldSweptAt < 1.0))
        return 0;
    SocketPoll_Clear(m->HeldPoll);
    int indexes[MANAGER_MAX_PARKED];
    for (int i = 0; i < m->ParkedCount; i++)
        Transport_PollAdd(m->Parked[i].Transport, m->HeldPoll, SOCKET_POLL_CLOSED, &indexes[i]);
    int ready = 0;
    SocketPoll_Wait(m->HeldPoll, 0, &ready);
    int kept = 0;
    for (int i = 0; i < m->ParkedCount; i++) {
        ParkedStruct &e = m->Parked[i];
        const int gone = indexes[i] >= 0
                             ? (SocketPoll_GetReady(m->HeldPoll, indexes[i]) & SOCKET_POLL_CLOSED)
                             : Transport_PeerHasClosed(e.Transport);
        if (gone) {
            InternalCloseOneParked(e);
            continue;
        }
        m->Parked[kept++] = e;
    }
    const int freed = m->ParkedCount - kept;
    m->ParkedCount = kept;
    m->HeldSweptAt = freed > 0 ? 0 : (now > 0 ? now : 1e-9);
    return freed;
}

// Room in the held table for one more connection of the address: with the
// table full, an old held connection of the address whose peer has gone gives
// way to it. A crowd that ended leaves its held connections until their hold
// ends, and they would otherwise fill the table, so that the next crowd's
// refused connections were struck and the address made to wait, again and
// again, with a good peer's connection held and closed at each wait's end.
// Failing one of its own, the held connections of every address whose peers
// have gone are closed (InternalSweepHeld). 0 when there is none (hosts
// holding more live connections than the table).
static int InternalHeldRoom(ManagerStruct *m, const uint8_t address[4]) {
    if (m->ParkedCount < MANAGER_MAX_PARKED)
        return 1;
    const int gone = InternalGoneHeld(m, address);
    if (gone < 0)
        return InternalSweepHeld(m) > 0;
    InternalCloseOneParked(m->Parked[gone]);
    memmove(&m->Parked[gone], &m->Parked[gone + 1],
            sizeof(ParkedStruct) * (size_t)(m->ParkedCount - gone - 1));
    m->ParkedCount--;
    return 1;
}

// Adds a connection to the held table (the caller made room), held until
// `until`; `connection` is its peer when it may be offered a place.
static void InternalAddHeld(ManagerStruct *m, TransportStruct *t, BitPeerStruct *connection,
                            const uint8_t address[4], double until, int gaveWay) {
    ParkedStruct held{t, until, connection, {0, 0, 0, 0}, gaveWay, gaveWay};
    memcpy(held.Address, address, 4);
    m->Parked[m->ParkedCount++] = held;
    if (m->ParkedRelease == 0 || until < m->ParkedRelease)
        m->ParkedRelease = until;
}

// Holds a connection of a waiting address unread until its wait ends: a peer
// that reopens each connection we close finds it taken and waits too. It is
// closed at once only when the held table has no room (InternalHeldRoom): an
// ended crowd's held connections, left in a full table, had the next crowd's
// connections closed while their address waited, each reopened a second later
// in a storm beside a good peer's connection. The first of each second is
// logged, with the count since.
static void InternalPark(ManagerStruct *m, TransportStruct *t, uint32_t id,
                         const uint8_t address[4]) {
    int unlogged = 0;
    char more[48];
    if (InternalLogLimit(m, 2, &unlogged)) {
        InternalUnloggedText(unlogged, more, sizeof more);
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "%.8X: Address waits [%d.%d.%d.%d], connection held until the wait ends%s", id,
                  ADDRESS_BYTES(address), more);
    }
    const double now = Manager_Now(m);
    const ManagerAddressStruct *e = InternalAddressEntry(m, address, 0, now);
    if (e == nullptr || !InternalHeldRoom(m, address)) {
        Transport_Close(t);
        Transport_Destroy(&t);
        return;
    }
    InternalAddHeld(m, t, nullptr, address, e->WaitUntil, 0);
}

// A pending connection dropped before its handshake finished: a strike
// against its address.
static void InternalDropUnused(ManagerStruct *m, PendingStruct *entry) {
    Manager_NoteUnusedConnection(m, entry->Address);
    InternalDropPending(m, entry, 1);
}

// 1 when connections of the address are held for its cap of members.
static int InternalHoldsForRoom(const ManagerStruct *m, const uint8_t address[4]) {
    for (int i = 0; i < m->ParkedCount; i++)
        if (m->Parked[i].Connection != nullptr && memcmp(m->Parked[i].Address, address, 4) == 0)
            return 1;
    return 0;
}

// Moves a pending connection, with what it sent so far, to the held table
// (the caller made room) until the longest wait has passed: it may be offered
// a place meanwhile (InternalOfferParked), and is closed at its end.
// The first of each second is logged, with the count since.
static void InternalHoldPending(ManagerStruct *m, PendingStruct *entry) {
    int unlogged = 0;
    char more[48];
    if (InternalLogLimit(m, 3, &unlogged)) {
        InternalUnloggedText(unlogged, more, sizeof more);
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "%.8X: Address [%d.%d.%d.%d] holds its cap, refused connection held%s",
                  Manager_HandleId(entry->Transport), ADDRESS_BYTES(entry->Address), more);
    }
    TransportStruct *t = entry->Transport;
    Manager_RemoveTrafficPeer(m, t);
    InternalAddHeld(m, t, entry->Connection, entry->Address,
                    Manager_Now(m) + (double)MANAGER_ADDRESS_WAIT_MAX, 0);
    entry->Connection = nullptr;
    entry->Transport = nullptr;
    InternalDropPending(m, entry, 0);
}

// A connection refused because its address holds its cap of members is held
// until the longest wait has passed, then closed, instead of closed at once: a
// host that reopens each refused connection would otherwise be back before a
// good peer behind the same address (a NAT) and take each slot an idle member
// gives way. Meanwhile it may be offered a place once more
// (InternalOfferParked), so that one refused just after fresh members took
// every slot is taken once one of them may give way. No strike: the address is
// crowded, not churning, and a wait would hold that good peer's connection
// too. With no room in the held table it is closed and struck as before. The
// first of each second is logged, with the count since.
static void InternalHoldRefused(ManagerStruct *m, PendingStruct *entry) {
    if (!InternalHeldRoom(m, entry->Address)) {
        InternalDropUnused(m, entry);
        return;
    }
    InternalHoldPending(m, entry);
}

// An idle member's connection that gave way to a new connection of its
// address is held unread until the longest wait has passed, then closed,
// instead of closed at once: a host that reopens each closed connection a
// second later (a crowd behind a NAT) would otherwise come straight back with
// a fresh connection that takes the next place as it opens, one a second,
// while a good peer's connection behind the same address, refused and held
// for room meanwhile, is never offered one. It is never taken on again nor
// offered a place, and is no strike. With no room in the held table it is
// closed as before; so too when the table is full while a held one is offered
// a place (InternalOfferParked walks it then, and nothing may move in it).
// The first of each second is logged, with the count since.
int Manager_HoldGivenWay(ManagerStruct *manager, TransportStruct *transport,
                         const uint8_t address[4]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(transport);
    ZYL_CHECK_PTR(address);
    ManagerStruct *m = manager;
    TransportStruct *t = transport;
    Manager_RemoveTrafficPeer(m, t);
    const int room =
        m->ParkedCount < MANAGER_MAX_PARKED || (!m->OfferingParked && InternalHeldRoom(m, address));
    if (m->Parked == nullptr || !room) {
        Transport_Close(t);
        Transport_Destroy(&t);
        return 0;
    }
    int unlogged = 0;
    char more[48];
    if (InternalLogLimit(m, 4, &unlogged)) {
        InternalUnloggedText(unlogged, more, sizeof more);
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "%.8X: Address [%d.%d.%d.%d] idle connection gave way, held%s",
                  Manager_HandleId(t), ADDRESS_BYTES(address), more);
    }
    InternalAddHeld(m, t, nullptr, address, Manager_Now(m) + (double)MANAGER_ADDRESS_WAIT_MAX, 1);
    return 1;
}

static int InternalStepPending(ManagerStruct *m, PendingStruct *entry, double now);

// Before a new pending entry: an address at its limit of pending handshakes,
// or a full table, gives up its oldest one, so that connections that never
// finish a handshake cannot keep a new peer out.
static void InternalMakeRoom(ManagerStruct *m, uint32_t id, const uint8_t address[4]) {
    int count = 0, unlogged = 0;
    char more[48];
    PendingStruct *oldest = InternalOldestPending(m, address, &count);
    if (oldest && count >= MANAGER_PENDING_PER_ADDRESS) {
        // Accepted in a burst, its handshake may have come unread: it is
        // taken on first, so that a crowd of connections that each send one
        // does not lose them for the accept order.
        oldest->Quiet = 0;
        InternalStepPending(m, oldest, Manager_Now(m));
        oldest = InternalOldestPending(m, address, &count);
    }
    if (oldest && count >= MANAGER_PENDING_PER_ADDRESS) {
        // One given up before its handshake could come is no sign of an
        // unused connection: a burst of accepts outruns the handshakes. At an
        // address whose connections are already held for its cap it is held
        // with them, not closed: it would most likely be refused for room
        // too, and a host that reopens each closed connection at once would
        // otherwise keep a storm of them coming, in which a good peer's
        // connection behind the same address is given up before its
        // handshake is read.
        const int young =
            Manager_Now(m) - oldest->AcceptedAt < (double)MANAGER_PENDING_GRACE_SECONDS;
        if (young && InternalHoldsForRoom(m, address) && InternalHeldRoom(m, address)) {
            InternalHoldPending(m, oldest);
        } else {
            if (InternalLogLimit(m, 1, &unlogged)) {
                InternalUnloggedText(unlogged, more, sizeof more);
                Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                          "%.8X: Pending handshakes per address limit hit (%d) [%d.%d.%d.%d], "
                          "closing the oldest%s",
                          id, count, ADDRESS_BYTES(address), more);
            }
            if (young)
                InternalDropPending(m, oldest, 1);
            else
                InternalDropUnused(m, oldest);
        }
    }
    if (m->PendingCount < MANAGER_MAX_PENDING)
        return;
    oldest = InternalOldestPending(m, nullptr, &count);
    if (InternalLogLimit(m, 0, &unlogged)) {
        InternalUnloggedText(unlogged, more, sizeof more);
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "%.8X: Pending handshake limit hit (%d), closing the oldest%s", id,
                  m->PendingCount, more);
    }
    if (oldest)
        InternalDropUnused(m, oldest);
}

int Manager_Accept(ManagerStruct *manager, TransportStruct *listener) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(listener);
    ManagerStruct *m = manager;
    TransportStruct *t = nullptr;
    if (!Transport_Accept(listener, &t)) {
        InternalAcceptFailed(m, listener);
        return 0;
    }
    if (t == nullptr)
        return 0;
    if (!Transport_IsOpen(t)) {
        Transport_Destroy(&t);
        return 0;
    }
    const uint32_t id = Manager_HandleId(t);
    if (!SharedField_Load(m->Inbound)) {
        Transport_Destroy(&t);
        return 0;
    }
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    Transport_GetRemoteAddress(t, address, &port);
    if (Manager_AddressWaits(m, address)) {
        InternalPark(m, t, id, address);
        return 1;
    }
    return InternalTakeOn(m, t, id, address, port);
}

// A new connection (or one held while its address waited) becomes a pending
// handshake, unless a limit or a rule closes it: 0 when it could not be
// looked at (filtered, no download, a socket failure).
static int InternalTakeOn(ManagerStruct *m, TransportStruct *t, uint32_t id,
                          const uint8_t address[4], int port) {
    const int limit = SharedField_Load(m->IncomingHandshakeLimit);
    if (limit > 0 && m->HandshakeCount > limit) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Incoming Handshake connects limit hit (%d > %d)", m->HandshakeCount, limit);
        Transport_Close(t);
        Transport_Destroy(&t);
        return 1;
    }
    char name[32];
    Transport_GetName(t, name, sizeof name);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%.8X: Accept [%d.%d.%d.%d:%d/%s]", id,
              ADDRESS_BYTES(address), port, name);
    if (!IPFilter_Check(m->IPFilter, address, port)) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%.8X: Socket filtered by IP rule", id);
        Transport_Destroy(&t);
        return 0;
    }
    int members = 0;
    Manager_GetMemberCount(m, &members);
    if (members == 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "%.8X: No base object set", id);
        Transport_Destroy(&t);
        return 0;
    }
    if (!Transport_SetBlocking(t)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "%.8X: Unable to set blocking", id);
        Transport_Destroy(&t);
        return 0;
    }
    InternalMakeRoom(m, id, address);
    PendingStruct *entry =
        static_cast<PendingStruct *>(POOL_ALLOC(m->PendingPool, sizeof(PendingStruct)));
    *entry = PendingStruct{};
    entry->Tag = kPendingTag;
    memcpy(entry->Address, address, sizeof entry->Address);
    BitPeer_Create(&entry->Connection);
    BitPeer_SetDirection(entry->Connection, BITPEER_DIRECTION_INCOMING);
    BitPeer_SetTransport(entry->Connection, t);
    BitPeer_SetState(entry->Connection, BITPEER_STATE_CONTACT);
    entry->AcceptedAt = Manager_Now(m);
    entry->Transport = t;
    entry->Next = m->Pending;
    m->Pending = entry;
    m->PendingCount++;
    return 1;
}

int Manager_AcceptPasses(ManagerStruct *manager, int *accepted) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(accepted);
    ManagerStruct *m = manager;
    *accepted = 0;
    m->AcceptStalled = 0;
    const int n = SharedField_Load(m->AcceptPasses);
    int count = 0;
    for (int i = 0; n >= 0 && i <= n && !m->AcceptStalled; i++) {
        int readable = 0;
        TransportStruct *listeners[2] = {m->TCPListener, m->UDTListener};
        for (int k = 0; k < 2; k++) {
            if (!Transport_IsOpen(listeners[k]))
                continue;
            // The idle wait just watched the TCP listener: a connection that came
            // since is taken in the next cycle, without a second poll now.
            if (k == 0 && i == 0 && m->ListenQuiet)
                continue;
            if (InternalHasInput(m->ListenSets[k], listeners[k])) {
                readable = 1;
                Manager_Accept(m, listeners[k]);
            }
        }
        if (!readable)
            break;
        count++;
    }
    m->ListenQuiet = 0;
    if (count > 1)
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Accept queue size of (%d)", count);
    *accepted = count;
    return 1;
}

// ---------------------------------------------------------------------------
// Pending handshakes
// ---------------------------------------------------------------------------

// Offers the connections refused for their address's cap (or given up for its
// pending limit while it held such ones) a place again, at most every
// MANAGER_PARKED_RETRY_MS: once its address has room again or an idle member
// may give way, the newest of them not yet offered one is taken,
// and the older ones have had their turn (they stay held until their end, as
// before). One refused just after fresh members took every place, a good peer
// behind a crowded address, is thus taken as soon as one of them may give
// way, while a crowd of idle connections held meanwhile cannot take every
// place in turn: each opening makes room for one. One whose peer went is
// closed.
static void InternalOfferParked(ManagerStruct *m, double now) {
    if (m->ParkedCount == 0)
        return;
    if (m->ParkedRetryAt != 0 && now < m->ParkedRetryAt && now >= m->ParkedRetryAt - 1.0) {
        Manager_WakeAt(m, m->ParkedRetryAt);
        return;
    }
    enum { kAddresses = 16 };
    uint8_t seen[kAddresses][4];
    int handed[kAddresses];
    int seenCount = 0, waiting = 0;
    for (int i = m->ParkedCount - 1; i >= 0; i--) {
        ParkedStruct &e = m->Parked[i];
        if (e.Connection == nullptr || e.Offered)
            continue;
        int at = 0;
        while (at < seenCount && memcmp(seen[at], e.Address, 4) != 0)
            at++;
        if (at < seenCount) {
            // An older one of an address looked at in this pass.
            if (handed[at])
                e.Offered = 1;
            else
                waiting++;
            continue;
        }
        if (seenCount == kAddresses) {
            waiting++;
            continue;
        }
        memcpy(seen[seenCount], e.Address, 4);
        handed[seenCount++] = 0;
        ManagerMemberStruct *member = nullptr;
        if (!BitPeer_Identify(e.Connection, m, &member)) {
            InternalCloseOneParked(e);
            continue;
        }
        BaseStruct *base = nullptr;
        BitBaseStruct *swarm = nullptr;
        if (member) {
            ManagerMember_GetBase(member, &base);
            Base_GetBitBase(base, &swarm);
        }
        if (swarm == nullptr || !BitBase_AddressHasRoom(swarm, e.Address)) {
            if (member)
                Manager_ReleaseMember(m, &member);
            waiting++;
            continue;
        }
        handed[seenCount - 1] = 1;
        char type[80], text[TRANSPORT_ADDRESS_STRING_SIZE];
        BitPeer_GetConnectionTypeName(e.Connection, type, sizeof type);
        Transport_GetAddressString(e.Transport, text);
        const uint32_t id = Manager_HandleId(e.Transport);
        // A member that gives way to it is held in the table being walked.
        m->OfferingParked = 1;
        const int taken = BitBase_Contact(swarm, e.Connection);
        m->OfferingParked = 0;
        if (taken) {
            Base_Log(base, "Inheriting held peer [%s] [%.8X] [%s]", text, id, type);
            // The swarm owns the connection and its transport from now on.
            e.Connection = nullptr;
            e.Transport = nullptr;
        } else {
            e.Offered = 1;
        }
        Manager_ReleaseMember(m, &member);
    }
    int kept = 0;
    for (int i = 0; i < m->ParkedCount; i++)
        if (m->Parked[i].Transport)
            m->Parked[kept++] = m->Parked[i];
    m->ParkedCount = kept;
    m->ParkedRetryAt = 0;
    if (waiting > 0) {
        m->ParkedRetryAt = now + (double)MANAGER_PARKED_RETRY_MS / 1000.0;
        Manager_WakeAt(m, m->ParkedRetryAt);
    }
}

static void InternalHandOver(ManagerStruct *m, PendingStruct *entry, ManagerMemberStruct *member,
                             const char *text) {
    BaseStruct *base = nullptr;
    ManagerMember_GetBase(member, &base);
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(base, &swarm);
    char type[80];
    BitPeer_GetConnectionTypeName(entry->Connection, type, sizeof type);
    const uint32_t id = Manager_HandleId(entry->Transport);
    const int taken = BitBase_Contact(swarm, entry->Connection);
    if (taken)
        Base_Log(base, "Inheriting peer [%s] [%.8X] [%s]", text, id, type);
    else
        Base_Log(base, "Unable to inherit peer [%s] [%.8X] [%s]", text, id, type);
    const int full = !taken && BitBase_AddressIsFull(swarm, entry->Address);
    Manager_ReleaseMember(m, &member);
    if (taken) {
        entry->Connection = nullptr;
        entry->Transport = nullptr;
        InternalDropPending(m, entry, 0);
    } else if (full) {
        InternalHoldRefused(m, entry);
    } else {
        InternalDropUnused(m, entry);
    }
}

// The bytes of a pending connection read so far.
static int InternalHeld(PendingStruct *entry) {
    uint8_t *data = nullptr;
    int held = 0;
    StreamStruct *stream = nullptr;
    BitPeer_GetStream(entry->Connection, &stream);
    Stream_Peek(stream, &data, &held);
    return held;
}

// A plain connection that has sent nothing yet, or nothing since its last
// step left it short of a handshake: only new bytes (or its close) can move
// its handshake on. A handshake dripped a byte at a time costs a poll slot
// between its bytes, not a read every cycle.
static int InternalAwaitsBytes(PendingStruct *entry) {
    int type = 0;
    if (entry->Connection->State != BITPEER_STATE_CONTACT ||
        !Transport_GetType(entry->Transport, &type) || type != TRANSPORT_TYPE_NORMAL)
        return 0;
    return InternalHeld(entry) == entry->Held;
}

// Marks the entries waiting for bytes that have none to read, one poll per
// set's worth of them: connections that never send cost a poll slot instead
// of a read. Between full passes only the entries accepted since the last one
// are polled (they lead the list); the others keep their mark, so that a full
// table of silent connections costs a poll of it every few milliseconds and
// not one every cycle.
static void InternalMarkQuiet(ManagerStruct *m, int full) {
    TransportSelectStruct *set = m->PendingSet;
    PendingStruct *chunk = m->Pending;
    while (chunk && (full || !chunk->Polled)) {
        Transport_SelectClear(set);
        int count = 0;
        PendingStruct *end = chunk;
        for (; end && (full || !end->Polled) && count < SOCKET_SELECT_CAPACITY; end = end->Next) {
            end->Quiet = 0;
            if (InternalAwaitsBytes(end) && Transport_SelectAdd(end->Transport, set))
                count++;
        }
        int ready = 0;
        if (count > 0 && Transport_Wait(set, nullptr, nullptr, 0, &ready))
            for (PendingStruct *e = chunk; e != end; e = e->Next)
                e->Quiet = InternalAwaitsBytes(e) && !Transport_SelectIsSet(e->Transport, set);
        for (PendingStruct *e = chunk; full && e != end; e = e->Next)
            e->Polled = 1;
        chunk = end;
    }
}

// Whether this cycle polls every pending entry: the first time, and then once
// the poll interval has passed (or the clock went back).
static int InternalFullPass(ManagerStruct *m, double now) {
    // A microsecond of slack keeps the clock's rounding from skipping a pass.
    const double since = now - m->PendingPassAt + 1e-6;
    if (m->PendingPassAt != 0 && since >= 0 && since < (double)MANAGER_PENDING_POLL_MS / 1000.0)
        return 0;
    m->PendingPassAt = now > 0 ? now : 1e-9;
    return 1;
}

// One entry's step: a silent one is only checked against its deadline; the
// others move their handshake on. Returns 1 when the entry stays and was not
// silent.
static int InternalStepPending(ManagerStruct *m, PendingStruct *entry, double now) {
    const int expired = now - entry->AcceptedAt >= (double)MANAGER_PENDING_SECONDS;
    if (entry->Quiet) {
        if (expired)
            InternalDropUnused(m, entry);
        return 0;
    }
    char text[TRANSPORT_ADDRESS_STRING_SIZE];
    Transport_GetAddressString(entry->Transport, text);
    ManagerMemberStruct *member = nullptr;
    if (!BitPeer_Identify(entry->Connection, m, &member)) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%.8X: Tagged to close/remove [%s]",
                  Manager_HandleId(entry->Transport), text);
        InternalDropUnused(m, entry);
        return 0;
    }
    if (member) {
        InternalHandOver(m, entry, member, text);
        return 0;
    }
    if (expired) {
        InternalDropUnused(m, entry);
        return 0;
    }
    // Still short of a handshake: it waits for its next bytes, polled with
    // the silent ones.
    entry->Held = InternalHeld(entry);
    if (InternalAwaitsBytes(entry)) {
        entry->Quiet = 1;
        return 0;
    }
    return 1;
}

// Between full passes the walk stops after the entries accepted since the
// last one, unless an older entry's handshake is under way: a table full of
// silent connections costs nothing in most cycles.
int Manager_ProcessPending(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ManagerStruct *m = manager;
    const double now = Manager_Now(m);
    InternalReleaseParked(m, now);
    InternalReportUnlogged(m, now);
    const int full = InternalFullPass(m, now);
    InternalMarkQuiet(m, full);
    InternalOfferParked(m, now);
    int busy = 0;
    PendingStruct *next = nullptr;
    for (PendingStruct *entry = m->Pending; entry; entry = next) {
        next = entry->Next;
        if (!full && entry->Polled && m->PendingBusy == 0)
            break;
        if (InternalStepPending(m, entry, now) && entry->Polled)
            busy++;
    }
    m->PendingBusy = busy;
    return 1;
}

int Manager_GetPendingCount(ManagerStruct *manager, int *count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(count);
    *count = manager->PendingCount;
    return 1;
}

// ---------------------------------------------------------------------------
// Traffic wait
// ---------------------------------------------------------------------------

static void InternalUnlinkTraffic(ManagerStruct *m, TrafficPeerStruct *e) {
    if (e->Previous)
        e->Previous->Next = e->Next;
    else
        m->TrafficFirst = e->Next;
    if (e->Next)
        e->Next->Previous = e->Previous;
    else
        m->TrafficLast = e->Previous;
    e->Next = e->Previous = nullptr;
    m->TrafficCount--;
}

int Manager_AddTrafficPeer(ManagerStruct *manager, TransportStruct *transport, uint64_t key) {
    return Manager_WatchTraffic(manager, transport, key, MANAGER_WATCH_READ | MANAGER_WATCH_WRITE);
}

int Manager_WatchTraffic(ManagerStruct *manager, TransportStruct *transport, uint64_t key,
                         int watch) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(transport);
    ManagerStruct *m = manager;
    // Every transport is watched, however many register: the pool keeps its
    // chunks from cycle to cycle.
    auto *e =
        static_cast<TrafficPeerStruct *>(POOL_ALLOC(m->TrafficPool, sizeof(TrafficPeerStruct)));
    *e = TrafficPeerStruct{};
    e->Tag = kTrafficTag;
    e->Transport = transport;
    e->Key = key;
    e->Watch = watch;
    e->PollAt = -1;
    m->TrafficMoved += key;
    if (watch & MANAGER_WATCH_INFLOW)
        m->TrafficInflow++;
    // Before the first smaller key, so that among equal keys the newer comes
    // after the older; at the end when no key is smaller. Most transports of a
    // cycle move nothing (key 0) and go straight to the end.
    TrafficPeerStruct *at = m->TrafficFirst;
    if (m->TrafficLast != nullptr && key <= m->TrafficLast->Key)
        at = nullptr;
    while (at && at->Key >= key)
        at = at->Next;
    if (at == nullptr) {
        e->Previous = m->TrafficLast;
        if (m->TrafficLast)
            m->TrafficLast->Next = e;
        else
            m->TrafficFirst = e;
        m->TrafficLast = e;
    } else {
        e->Next = at;
        e->Previous = at->Previous;
        if (at->Previous)
            at->Previous->Next = e;
        else
            m->TrafficFirst = e;
        at->Previous = e;
    }
    m->TrafficCount++;
    return 1;
}

int Manager_RemoveTrafficPeer(ManagerStruct *manager, TransportStruct *transport) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    for (TrafficPeerStruct *e = manager->TrafficFirst; e; e = e->Next) {
        if (e->Transport == transport) {
            manager->TrafficMoved -= e->Key;
            InternalUnlinkTraffic(manager, e);
            e->Tag = Zyl_DeadTag;
            return 1;
        }
    }
    return 0;
}

int Manager_GetTrafficKeys(ManagerStruct *manager, uint64_t *keys, int max, int *count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    for (TrafficPeerStruct *e = manager->TrafficFirst; e && *count < max; e = e->Next)
        keys[(*count)++] = e->Key;
    return 1;
}

int Manager_WakeAt(ManagerStruct *manager, double when) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (manager->WakeAt == 0 || when < manager->WakeAt)
        manager->WakeAt = when;
    return 1;
}

int Manager_GetWaitStats(ManagerStruct *manager, ManagerWaitStatsStruct *stats) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(stats);
    const ManagerWaitStatsStruct &w = manager->WaitStats;
    stats->Waits = SharedField_Load(w.Waits);
    stats->Paused = SharedField_Load(w.Paused);
    stats->TimeoutMs = SharedField_Load(w.TimeoutMs);
    stats->PauseMs = SharedField_Load(w.PauseMs);
    stats->Readers = SharedField_Load(w.Readers);
    stats->Writers = SharedField_Load(w.Writers);
    stats->Ready = SharedField_Load(w.Ready);
    return 1;
}

// 1 while work waits on the cycle: accepted connections, pending and running
// handshakes, connects, the embedded server (set by the thread's cycle).
static int InternalWorkInFlight(const ManagerStruct *m) {
    return m->PendingCount > 0 || m->IdleBusy;
}

// The longest the wait may sleep before the cycle runs again for what it does
// not watch: the embedded server, the DHT socket, the UDT listener and
// connections still being set up. The downloads' and trackers' timers are
// registered deadlines, so a download alone does not keep the wait short.
static int InternalWaitLimit(ManagerStruct *m) {
    if (m->TrafficUnwatched)
        return MANAGER_UNWATCHED_WAIT_MS;
    if (InternalWorkInFlight(m))
        return MANAGER_IDLE_WAIT_MS;
    int wait = m->IdleWaitMs;
    if (wait < MANAGER_IDLE_WAIT_MS)
        wait = MANAGER_IDLE_WAIT_MS;
    return wait > MANAGER_IDLE_WAIT_MAX_MS ? MANAGER_IDLE_WAIT_MAX_MS : wait;
}

// The wait's time-out: until the earliest registered deadline, rounded up to
// the millisecond so that the deadline has passed when the cycle runs, and no
// longer than the limit.
static int InternalWaitTimeout(ManagerStruct *m, int limit) {
    if (m->WakeAt == 0)
        return limit;
    const double left = (m->WakeAt - Manager_Now(m)) * 1000.0;
    if (left <= 0)
        return 0;
    // A microsecond of slack keeps the clock's rounding from adding a millisecond.
    return left < (double)limit ? (int)std::ceil(left - 0.001) : limit;
}

// Fills the traffic poll list, however many transports registered: reads of
// those that can take input, writes of those with output queued. A transport
// the list cannot hold (reliable UDP) keeps the wait short.
static void InternalFillTrafficPoll(ManagerStruct *m) {
    int readers = 0, writers = 0;
    for (TrafficPeerStruct *e = m->TrafficFirst; e; e = e->Next) {
        int type = 0;
        Transport_GetType(e->Transport, &type);
        if (e->Watch == 0)
            continue;
        if (type != TRANSPORT_TYPE_NORMAL) {
            m->TrafficUnwatched = 1;
            continue;
        }
        const int read = (e->Watch & MANAGER_WATCH_READ) ? SOCKET_POLL_READ : 0;
        const int write = (e->Watch & MANAGER_WATCH_WRITE) ? SOCKET_POLL_WRITE : 0;
        if (read | write)
            Transport_PollAdd(e->Transport, m->TrafficPoll, read | write, &e->PollAt);
        readers += read ? 1 : 0;
        writers += write ? 1 : 0;
    }
    SharedField_Store(m->WaitStats.Readers, readers);
    SharedField_Store(m->WaitStats.Writers, writers);
}

// Sums what each cycle moved over a window and keeps the rate of the last full
// one: the pace of the transfers together, whatever a cycle takes.
static void InternalMeasurePace(ManagerStruct *m, uint64_t moved, double now) {
    if (m->PaceStart == 0 || now < m->PaceStart) {
        m->PaceStart = now;
        m->PaceBytes = 0;
    }
    m->PaceBytes += (double)moved;
    const double elapsed = now - m->PaceStart;
    if (elapsed * 1000.0 >= (double)MANAGER_PACE_WINDOW_MS) {
        m->PaceRate = m->PaceBytes / elapsed;
        m->PaceStart = now;
        m->PaceBytes = 0;
    }
}

// The pause before the wait. Only a trickle moved (a paced link hands over a
// packet or two at a time): a pause first lets the next cycle find several
// packets, instead of waking for each. It lasts as long as a batch takes to
// arrive at the measured pace (the shortest pause until a window was
// measured), within its bounds and the time-out. A cycle on a fast link also
// moves little when it comes round quickly (loopback), but there the pause
// would hold the transfer back: the transfers' pace together decides, and
// transfers that keep up more than the trickle rate never pause. Nor do they
// without a batch on its way (MANAGER_WATCH_INFLOW, which a swarm gives when
// its connections together have one): a peer that answers a few requests at a
// time, or one waiting for our answers, sends nothing more while we sleep, so
// each pause would only stretch the exchange (and the pace it measures would
// keep the pauses coming). Many slow peers with a few blocks each on their
// way go on sending, as one peer with a batch does.
//
// Each wake reads every transport with input on its way, so past eight of
// them the batch grows by a share for each (forty paced peers otherwise hand
// over a packet or so each per wake), and so does the trickle (four batches).
// Such a pause may last past the wait's limit, which is for what the wait does
// not watch, unless work waits on it (handshakes, connects, the embedded
// server) or a transport it cannot watch keeps the limit short; it never runs
// past a deadline. Every transport counted has at least a block on its way,
// twice its share: half of what they have on their way still is when the
// pause ends, so the link never runs dry.
static int InternalTricklePause(ManagerStruct *m, int timeout) {
    const uint64_t moved = m->TrafficMoved;
    InternalMeasurePace(m, moved, Manager_Now(m));
    const double batch = std::max((double)MANAGER_TRICKLE_BATCH,
                                  (double)m->TrafficInflow * (double)MANAGER_TRICKLE_SHARE);
    int longest = MANAGER_TRICKLE_PAUSE_MAX_MS;
    if (batch > (double)MANAGER_TRICKLE_BATCH && !InternalWorkInFlight(m) && !m->TrafficUnwatched) {
        longest = MANAGER_TRICKLE_LONG_MS;
        timeout = InternalWaitTimeout(m, longest);
    }
    const double trickle = (double)MANAGER_TRICKLE_BYTES * batch / (double)MANAGER_TRICKLE_BATCH;
    if (timeout <= MANAGER_TRICKLE_PAUSE_MS || moved == 0 || (double)moved >= trickle ||
        m->PaceRate >= (double)MANAGER_TRICKLE_RATE || m->TrafficInflow == 0)
        return 0;
    int pause = MANAGER_TRICKLE_PAUSE_MS;
    if (m->PaceRate > 0) {
        const double batchMs = batch * 1000.0 / m->PaceRate;
        if (batchMs >= (double)longest)
            pause = longest;
        else if (batchMs > (double)pause)
            pause = (int)batchMs;
    }
    return pause < timeout ? pause : timeout;
}

// Each transport the wait watched keeps what it found: the next cycle's passes
// need not poll again a connection the wait found with nothing to do.
static void InternalNoteWaitFound(ManagerStruct *m) {
    for (TrafficPeerStruct *e = m->TrafficFirst; e; e = e->Next) {
        if (e->PollAt >= 0)
            Transport_NoteWait(e->Transport, m->TrafficWaits,
                               SocketPoll_GetWatched(m->TrafficPoll, e->PollAt),
                               SocketPoll_GetReady(m->TrafficPoll, e->PollAt));
    }
}

int Manager_WaitForTraffic(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ManagerStruct *m = manager;
    // Numbered whether or not it waits: what an earlier wait found is stale.
    m->TrafficWaits++;
    SocketPoll_Clear(m->TrafficPoll);
    InternalFillTrafficPoll(m);
    const int listen = !m->AcceptStalled && Transport_IsOpen(m->TCPListener);
    int listenAt = -1;
    if (listen)
        Transport_PollAdd(m->TCPListener, m->TrafficPoll, SOCKET_POLL_READ, &listenAt);
    const int limit = InternalWaitLimit(m);
    int timeout = InternalWaitTimeout(m, limit);
    const int pause = InternalTricklePause(m, timeout);
    if (pause > 0) {
        Zyl_SleepMilliseconds(pause);
        timeout = timeout > pause ? timeout - pause : 0;
    }
    // A pause that took the whole time-out leaves nothing to wait for: the
    // cycle's own passes poll what they read (the accept pass its listener).
    int ready = 0, waited = 0;
    if (SocketPoll_GetCount(m->TrafficPoll) > 0 && (pause == 0 || timeout > 0))
        waited = SocketPoll_Wait(m->TrafficPoll, timeout, &ready);
    else if (timeout > 0)
        Zyl_SleepMilliseconds(timeout);
    if (waited)
        InternalNoteWaitFound(m);
    // The next accept pass polls the listener again only when it was ready
    // (or was not watched).
    m->ListenQuiet =
        listen && waited && (SocketPoll_GetReady(m->TrafficPoll, listenAt) & SOCKET_POLL_READ) == 0
            ? 1
            : 0;
    // Nothing in flight and nobody came: the next wait may be longer (its
    // deadlines still end it in time). Traffic on the transports it watches
    // ends a wait at once however long, so it leaves the limit, which is for
    // what the wait does not watch, to grow: among 2,000 peers that choke us,
    // each waking it now and then, it held the limit at 10 ms, and more than
    // half of the cycles ran for nothing. Work in flight starts the waits
    // short again.
    if (InternalWorkInFlight(m) || !m->ListenQuiet)
        m->IdleWaitMs = MANAGER_IDLE_WAIT_MS;
    else
        m->IdleWaitMs = limit * 2;
    SharedField_Store(m->WaitStats.Waits, m->WaitStats.Waits + 1);
    if (pause > 0)
        SharedField_Store(m->WaitStats.Paused, m->WaitStats.Paused + 1);
    SharedField_Store(m->WaitStats.TimeoutMs, timeout + pause);
    SharedField_Store(m->WaitStats.PauseMs, pause);
    SharedField_Store(m->WaitStats.Ready, ready);
    Pool_Reset(m->TrafficPool);
    m->TrafficFirst = m->TrafficLast = nullptr;
    m->TrafficCount = 0;
    m->TrafficMoved = 0;
    m->TrafficInflow = 0;
    m->TrafficUnwatched = 0;
    m->WakeAt = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Shared buffer, SHA-1, handshakes, key pairs
// ---------------------------------------------------------------------------

int Manager_LockSharedBuffer(ManagerStruct *manager, int size, uint8_t **buffer) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(buffer);
    *buffer = nullptr;
    if (!MUTEX_LOCK(manager->SharedLock))
        return 0;
    if (manager->SharedSize < size) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Resizing shared buffer from %dk to %dk",
                  manager->SharedSize / 1024, size / 1024);
        if (manager->SharedSize > 0)
            ZYL_FREE(manager->SharedBuffer, manager->SharedSize);
        manager->SharedBuffer = static_cast<uint8_t *>(ZYL_ALLOC(size));
        manager->SharedSize = size;
    }
    *buffer = manager->SharedBuffer;
    return 1;
}

int Manager_UnlockSharedBuffer(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    return MUTEX_UNLOCK(manager->SharedLock);
}

int Manager_HashSHA1(ManagerStruct *manager, const void *data, int length, uint8_t digest[20]) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(digest);
    if (length > 0)
        ZYL_CHECK_PTR(data);
    Sha1_Init(manager->Sha1);
    Sha1_Update(manager->Sha1, data, length);
    Sha1_Final(manager->Sha1);
    return Sha1_GetDigest(manager->Sha1, digest, 20);
}

int Manager_GetHandshakeCount(ManagerStruct *manager, int *count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(count);
    *count = manager->HandshakeCount;
    return 1;
}

int Manager_AddHandshake(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    manager->HandshakeCount++;
    return 1;
}

int Manager_RemoveHandshake(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (manager->HandshakeCount > 0)
        manager->HandshakeCount--;
    return 1;
}

static void InternalFillSlot(ManagerStruct *m, KeySlotStruct *slot, double now, uint32_t r) {
    BigInt_FromHex(slot->Prime, kPrimeHex);
    uint8_t secret[kPrivateKeyBytes];
    for (uint8_t &byte : secret)
        byte = (uint8_t)Random_Next(m->Random);
    BigInt_FromBytes(kPrivateKeyBytes, slot->Private, secret);
    BigInt_ModExp(slot->Public, m->Generator, slot->Private, slot->Prime);
    const int bytes = BigInt_NumBytes(slot->Public);
    if (bytes > kPublicKeyMaxBytes) {
        ZYL_FATAL("Key generated too large (%d)\n", bytes);
    }
    slot->Expiry = now + 240 + 60 * (double)r;
}

int Manager_GetKeyPair(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey,
                       BigIntStruct *prime, int *slot) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(privateKey);
    ZYL_CHECK_PTR(publicKey);
    ZYL_CHECK_PTR(prime);
    const double now = Manager_Now(manager);
    int free = -1;
    for (int i = 0; i < MANAGER_KEY_SLOTS && free < 0; i++) {
        if (manager->Keys[i].Expiry == 0 || manager->Keys[i].Expiry < now)
            free = i;
    }
    const uint32_t r = Random_Next(manager->Random) & 3u;
    int chosen = (int)r;
    if (free >= 0) {
        InternalFillSlot(manager, &manager->Keys[free], now, r);
        chosen = free;
    }
    const KeySlotStruct &k = manager->Keys[chosen];
    BigInt_Copy(privateKey, k.Private);
    BigInt_Copy(publicKey, k.Public);
    BigInt_Copy(prime, k.Prime);
    if (slot)
        *slot = chosen;
    return 1;
}
