// The DHT node: its records, the routing tree of contacts, contact upkeep, the
// per-download objects, the send schedule and the pump the manager thread runs.
// Tuned for bounded work: pooled records, a contact cap, a transaction limit
// and a packet budget per second.
#include "engine/dht.h"

#include "core/file.h"
#include "core/mutex.h"
#include "core/pool.h"
#include "core/random.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/dht_internal.h"
#include "engine/ipfilter.h"
#include "engine/iplist.h"
#include "engine/metafile.h"
#include "net/socket.h"

// Runs one DHT node under one mutex: contacts live in a binary tree split by id range, queries and
// replies wait in one transaction list, and each download has an object that collects peers.
// DHT_Pump drives it all: it rebinds the socket if the wanted settings changed, reads packets,
// sends what is due, audits contacts and registers the next wake-up. Ages and deadlines are
// measured against dht->Now, so an entry point that does timed work refreshes it first. Contacts,
// transactions, peers and routes come from pools and point at each other, so a record's
// transactions must go before the record does.
const char DHT_Tag[] = "DHTStruct";
const char DHTNode_Tag[] = "NodeStruct";
const char DHTObject_Tag[] = "ObjectStruct";
const char DHTTransaction_Tag[] = "TransactionStruct";
static const char kRouteTag[] = "RouteStruct";
static const char kPeerTag[] = "PeerStruct";

// An audit runs once more than 15 seconds have passed, and every fourth one asks for peers again,
// so a download repeats its search about once a minute.
enum { kMembersPerChunk = 100, kAuditSeconds = 15, kAskEveryAudits = 4 };

static double InternalTickClock(void *) {
    return Zyl_GetTickSeconds();
}

// Callers store the result in dht->Now and work from that, so one pass compares every age against
// the same instant.
static double InternalNow(DHTStruct *dht) {
    return dht->Clock(dht->ClockContext);
}

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

void DHT_IdText(const uint8_t id[DHT_ID_SIZE], char text[2 * DHT_ID_SIZE + 1]) {
    // The high half of each byte comes first, so 0xA5 becomes "a5"; the text needs two characters
    // a byte plus the terminator.
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < DHT_ID_SIZE; i++) {
        text[2 * i] = digits[id[i] >> 4];
        text[2 * i + 1] = digits[id[i] & 15];
    }
    text[2 * DHT_ID_SIZE] = 0;
}

int DHT_IdEqual(const uint8_t *a, const uint8_t *b) {
    for (int i = 0; i < DHT_ID_SIZE; i++) {
        if (a[i] != b[i])
            return 0;
    }
    return 1;
}

// Ids are big-endian, so the first differing byte decides. Equal ids give 0, which makes this a
// strict order and lets ranges include their low end and exclude their high end.
static int InternalIdLess(const uint8_t *a, const uint8_t *b) {
    for (int i = 0; i < DHT_ID_SIZE; i++) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return 0;
}

// out = a - b (160 bits, big-endian, with borrow).
static void InternalIdSubtract(const uint8_t *a, const uint8_t *b, uint8_t *out) {
    int borrow = 0;
    for (int i = DHT_ID_SIZE - 1; i >= 0; i--) {
        // Works from the last byte up. For 01 00 minus 00 01 the low byte gives -1, stored as 255
        // with a borrow, and the next gives 1 - 0 - 1 = 0, so the result is 00 FF.
        int d = (int)a[i] - (int)b[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        out[i] = (uint8_t)(d + (borrow ? 256 : 0));
    }
}

// Halves the id in place: each byte's lowest bit becomes the top bit of the next, so 01 00 turns
// into 00 80. The last bit is dropped, so odd values round down.
static void InternalIdShiftRight(uint8_t *id) {
    int carry = 0;
    for (int i = 0; i < DHT_ID_SIZE; i++) {
        const int next = id[i] & 1;
        id[i] = (uint8_t)((id[i] >> 1) | (carry << 7));
        carry = next;
    }
}

static int InternalIdIsZero(const uint8_t *id) {
    for (int i = 0; i < DHT_ID_SIZE; i++) {
        if (id[i])
            return 0;
    }
    return 1;
}

static void InternalCopy(uint8_t *to, const uint8_t *from, int n) {
    for (int i = 0; i < n; i++)
        to[i] = from[i];
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

static PoolStruct *InternalPool(int size) {
    PoolStruct *pool = nullptr;
    POOL_CREATE(pool);
    Pool_SetMemberSize(pool, size);
    Pool_SetMembersPerChunk(pool, kMembersPerChunk);
    // Code that takes a record from a pool sets just a few fields, such as a route's Tag and
    // Parent. Null links, zero counts and a LastSent of 0 for "not sent yet" all depend on this
    // setting.
    Pool_SetClear(pool, 1);
    return pool;
}

// Drops every rule, including those the send pass adds for addresses that never answered, so such
// addresses get another chance after each FilterResetInterval. dht->Now must be current, as it
// becomes the new stamp.
int DHT_InternalResetFilter(DHTStruct *dht) {
    IPFilter_Clear(dht->Filter);
    IPFilter_SetDefaultAllow(dht->Filter);
    IPFilter_AddLocalIP(dht->Filter);
    dht->LastFilterReset = dht->Now;
    return 1;
}

static void InternalInit(DHTStruct *d) {
    d->Tag = DHT_Tag;
    // Set before the first InternalNow below, which calls through this pointer.
    d->Clock = InternalTickClock;
    Mutex_Create(&d->Mutex);
    Random_Create(&d->Random); // seeded from getrandom()
    Sha1_Create(&d->Sha1);
    d->Verbose = 1;
    d->WantedEnabled = 1;
    // While this is set, DHT_InternalConsider skips its search by address and pings addresses that
    // already belong to a contact.
    d->RepingKnown = 1;
    // With 3 retries a query is sent up to four times, 60 seconds apart, and expires after (3 + 1)
    // * 60 = 240 seconds.
    d->RetryInterval = 60;
    d->Retries = 3;
    d->PacketsPerSecond = 15;
    // A limit of 0 means no limit wherever this is tested.
    d->TransactionLimit = 200;
    d->FilterResetInterval = 7200;
    // A contact that falls silent is queried after about 900 and 1800 seconds and dropped once its
    // last response is more than 2400 seconds old, so it gets about two chances to answer.
    d->NodeRefresh = 900;
    d->NodeExpiry = 2400;
    // A random id serves until DHT_SetInstallationId replaces it.
    for (int i = 0; i < DHT_ID_SIZE; i++)
        d->NodeId[i] = (uint8_t)Random_Next(d->Random);
    Zyl_FormatString(d->TokenSecret, sizeof d->TokenSecret, "%.8x%.8x%.8x", Random_Next(d->Random),
                     Random_Next(d->Random), Random_Next(d->Random));
    MetaFile_Create(&d->Input);
    MetaFile_Create(&d->Output);
    MetaFile_SetReport(d->Input, 0);
    IPFilter_Create(&d->Filter);
    // The filter reset stamps itself from Now, so the clock must be read first.
    d->Now = InternalNow(d);
    DHT_InternalResetFilter(d);
    d->NodePool = InternalPool(sizeof(DHTNodeStruct));
    d->PeerPool = InternalPool(sizeof(DHTPeerStruct));
    d->RoutePool = InternalPool(sizeof(DHTRouteStruct));
    d->TransactionPool = InternalPool(sizeof(DHTTransactionStruct));
    Socket_Create(&d->Socket);
    SocketSelect_Create(&d->Select);
}

int DHT_Create(DHTStruct **dht) {
    ZYL_CHECK_PTR(dht);
    DHTStruct *d = ZYL_NEW(DHTStruct);
    InternalInit(d);
    *dht = d;
    return 1;
}

// The caller must already have unlinked the object from dht->Objects. The peers go back to their
// pool, so that pool must still exist.
static void InternalFreeObject(DHTStruct *dht, DHTObjectStruct *o) {
    while (o->Peers) {
        DHTPeerStruct *p = o->Peers;
        o->Peers = p->Next;
        POOL_FREE(dht->PeerPool, p, sizeof(DHTPeerStruct));
    }
    // The dead tag makes a later ZYL_CHECK_TAG on a stale pointer fail instead of accepting a
    // freed record.
    o->Tag = Zyl_DeadTag;
    ZYL_FREE(o, sizeof(DHTObjectStruct));
}

// What the contact lines show after the address: ages in seconds (since first
// seen, last query, last response), the queries to it still pending and its
// average reply time in milliseconds.
struct NodeFigures {
    int First, Query, Response, Pending, ReplyMs;
};

static NodeFigures InternalFigures(DHTStruct *dht, const DHTNodeStruct *n) {
    NodeFigures f = {};
    f.First = (int)(dht->Now - n->FirstSeen);
    f.Query = (int)(dht->Now - n->LastQuery);
    f.Response = (int)(dht->Now - n->LastResponse);
    // Walks the whole transaction list for each contact, which suits log lines but would be costly
    // in a frequent path.
    for (const DHTTransactionStruct *t = dht->Transactions; t; t = t->Next)
        f.Pending += t->Node == n && t->Direction == DHT_DIRECTION_SENT;
    // ReplyTimeSum is in seconds: 0.6 over 4 responses gives 150 ms. A contact without responses
    // shows 0, which also avoids dividing by zero.
    f.ReplyMs = n->Responses ? (int)(1000 * n->ReplyTimeSum / n->Responses) : 0;
    return f;
}

// The tree for the debug log: each child headed by its side, depth and low
// id, then the route's own contacts.
static void InternalDumpRoute(DHTStruct *dht, const DHTRouteStruct *r, int depth) {
    char id[2 * DHT_ID_SIZE + 1];
    const DHTRouteStruct *const children[2] = {r->Below, r->Above};
    for (int side = 0; side < 2; side++) {
        if (children[side] == nullptr)
            continue;
        DHT_IdText(children[side]->Low, id);
        if (side == 0)
            Zyl_Print("-- Below %d:%s\n", depth + 1, id);
        else
            Zyl_Print("-- Above %d:%s\n", depth + 1, id);
        InternalDumpRoute(dht, children[side], depth + 1);
    }
    // A route has either two children or contacts, never both, so for an inner route this loop
    // prints nothing.
    for (const DHTNodeStruct *n = r->Nodes; n; n = n->Next) {
        const uint8_t *a = n->Address;
        const uint8_t *v = n->Version;
        const NodeFigures f = InternalFigures(dht, n);
        DHT_IdText(n->Id, id);
        Zyl_Print("%s %.2X%.2X%.2X%.2X %d.%d.%d.%d:%d [%d/%d] %d/%d/%d %d:%d (%.2f) \n", id, v[0],
                  v[1], v[2], v[3], a[0], a[1], a[2], a[3], n->Port, n->Responses, n->Failures,
                  f.First, f.Query, f.Response, f.Pending, f.ReplyMs,
                  n->Responses ? n->ReplyTimeSum / n->Responses : 0.0);
    }
}

// The contacts in the order the audit visits them.
static void InternalDumpAudit(DHTStruct *dht, const DHTRouteStruct *r, int *index) {
    if (r == nullptr)
        return;
    // The recursion must match InternalAuditRoute (below, above, own contacts), or the printed
    // order stops being the audit's. The index is shared through its pointer, so numbering runs on
    // across routes.
    InternalDumpAudit(dht, r->Below, index);
    InternalDumpAudit(dht, r->Above, index);
    for (const DHTNodeStruct *n = r->Nodes; n; n = n->Next) {
        const uint8_t *a = n->Address;
        const NodeFigures f = InternalFigures(dht, n);
        char id[2 * DHT_ID_SIZE + 1];
        DHT_IdText(n->Id, id);
        Zyl_Print("%d: %d.%d.%d.%d:%d %s [%d/%d] %d/%d/%d %d:%d\n", (*index)++, a[0], a[1], a[2],
                  a[3], n->Port, id, n->Responses, n->Failures, f.First, f.Query, f.Response,
                  f.Pending, f.ReplyMs);
    }
}

// Written at shutdown: the route list, the audit list and the filter rules.
static void InternalDumpState(DHTStruct *dht) {
    // The last pump may be long past, so the clock is read again to make the printed ages right.
    dht->Now = InternalNow(dht);
    Zyl_Print("Route list ----\n");
    // The root exists only after a first contact was added. InternalDumpRoute reads its route at
    // once and needs this test, while InternalDumpAudit accepts null.
    if (dht->Root)
        InternalDumpRoute(dht, dht->Root, 0);
    Zyl_Print("Audit list ----\n");
    int index = 0;
    InternalDumpAudit(dht, dht->Root, &index);
    IPFilter_Dump(dht->Filter);
}

// Frees children before their parent. It leaves dht->NodeCount and the parent's links as they are,
// so it suits teardown only, after the transactions that point at these contacts are gone.
static void InternalFreeRoute(DHTStruct *dht, DHTRouteStruct *r) {
    if (r == nullptr)
        return;
    InternalFreeRoute(dht, r->Below);
    InternalFreeRoute(dht, r->Above);
    while (r->Nodes) {
        DHTNodeStruct *n = r->Nodes;
        r->Nodes = n->Next;
        n->Tag = Zyl_DeadTag;
        POOL_FREE(dht->NodePool, n, sizeof(DHTNodeStruct));
    }
    r->Tag = Zyl_DeadTag;
    POOL_FREE(dht->RoutePool, r, sizeof(DHTRouteStruct));
}

// A null DHT counts as destroyed. No lock is taken, since the mutex itself is closed here, so the
// pump and all other callers must have finished before.
int DHT_Destroy(DHTStruct **dht) {
    ZYL_CHECK_PTR(dht);
    DHTStruct *d = *dht;
    if (d == nullptr)
        return 1;
    ZYL_CHECK_TAG(d, DHT_Tag);
    *dht = nullptr;
    // Comes first because the dump still reads the tree, the transactions and the filter.
    InternalDumpState(d);
    DHT_INFO("Largest packet encountered was %d", d->LargestPacket);
    Socket_Destroy(&d->Socket);
    SocketSelect_Destroy(&d->Select);
    // Each call unlinks the head of the list, which is what moves this loop forward.
    while (d->Transactions)
        DHT_InternalFreeTransaction(d, d->Transactions);
    while (d->Objects) {
        DHTObjectStruct *o = d->Objects;
        d->Objects = o->Next;
        // A finished object has been both removed and released. One that is not gets a warning,
        // but it is freed all the same, so pointers still held to it become invalid.
        if (!o->Removed || o->InUse != 0)
            DHT_WARN("DHT object instance still in use (%.8X - %d:%d)",
                     (unsigned)((o->Hash[0] << 24) | (o->Hash[1] << 16) | (o->Hash[2] << 8) |
                                o->Hash[3]),
                     o->InUse, o->Removed);
        InternalFreeObject(d, o);
    }
    InternalFreeRoute(d, d->Root);
    // The pools go after the objects, routes and transactions, whose records are handed back to
    // them above.
    Pool_Destroy(&d->NodePool);
    Pool_Destroy(&d->PeerPool);
    Pool_Destroy(&d->RoutePool);
    Pool_Destroy(&d->TransactionPool);
    IPFilter_Destroy(&d->Filter);
    MetaFile_Destroy(&d->Input);
    MetaFile_Destroy(&d->Output);
    Sha1_Destroy(&d->Sha1);
    Random_Destroy(&d->Random);
    Mutex_Close(&d->Mutex);
    d->Tag = Zyl_DeadTag;
    ZYL_FREE(d, sizeof(DHTStruct));
    return 1;
}

// The hooks are copied, so the caller's struct may be temporary. No lock is taken, so they belong
// in place before the pump runs.
int DHT_SetManager(DHTStruct *dht, const DHTOwnerHooks *manager) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(manager);
    dht->Owner = *manager;
    return 1;
}

int DHT_SetVerbose(DHTStruct *dht, int verbose) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    dht->Verbose = verbose;
    return 1;
}

int DHT_SetPacketLog(DHTStruct *dht, int on) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    dht->PacketLog = on == 1 ? 1 : 0;
    return 1;
}

// One line per packet: seconds since the start, the remote, the length and the
// raw bytes. A log that cannot be opened or is full takes nothing.
static void InternalLogPacket(DHTStruct *dht, const char *name, DHTTransactionStruct *t) {
    if (!dht->PacketLog)
        return;
    char path[FILE_PATH_SIZE];
    int flags = 0, slash = -1;
    if (!Zyl_GetLogOptions(path, sizeof path, &flags) || path[0] == 0 ||
        !Zyl_StrFindLastChar(path, '/', &slash))
        return;
    // The packet logs lie beside the program's own log: for "/var/log/app.log" the last slash is
    // at 8, the path is cut to "/var/log/" and the name is appended.
    path[slash + 1] = 0;
    Zyl_StrAppend(path, name, sizeof path);
    FileStruct *file = nullptr;
    File_New(&file);
    File_SetReportErrors(file, 0);
    int64_t size = 0;
    const int opened = File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_APPEND);
    // The size is tested before writing, so a packet that would pass the limit is left out whole
    // rather than cut.
    if (opened && File_GetSize(file, &size) && size + t->Length + 64 <= DHT_PACKET_LOG_LIMIT) {
        const uint8_t *a = t->Address;
        int written = 0;
        File_Print(file, "%12.4f: %d.%d.%d.%d:%d [%d] ", dht->Now - dht->StartTime, a[0], a[1],
                   a[2], a[3], t->Port, t->Length);
        // The bytes are written raw and may contain line ends themselves; the length in brackets
        // tells a reader where the packet stops.
        File_Write(file, t->Packet, t->Length, &written);
        File_Write(file, "\r\n", 2, &written);
    }
    if (opened)
        File_Close(file);
    File_Delete(&file);
}

// A null clock brings back the tick clock and drops the context with it. Set the clock before
// DHT_SetActive, which stamps the start, statistics and audit times from it.
int DHT_SetClock(DHTStruct *dht, DHTClock clock, void *context) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    dht->Clock = clock ? clock : InternalTickClock;
    dht->ClockContext = clock ? context : nullptr;
    dht->Now = InternalNow(dht);
    // The new clock may count from another zero, so the old stamp would give a meaningless age.
    dht->LastFilterReset = dht->Now;
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

// Only records the wish. The next active pump sees that it differs from the applied settings and
// rebinds, so the socket is opened on the pump's thread.
int DHT_SetListen(DHTStruct *dht, const uint8_t address[4], int port) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(address);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    InternalCopy(dht->WantedAddress, address, 4);
    dht->WantedPort = port;
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

// Asks the socket rather than the settings, so it reports the real port even when port 0 let the
// system choose. With no open socket it returns 0 and leaves the port at 0.
int DHT_GetPort(DHTStruct *dht, int *port) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(port);
    *port = 0;
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    uint8_t address[4];
    const int ok = Socket_IsOpen(dht->Socket) && Socket_GetSockName(dht->Socket, address, port);
    MUTEX_UNLOCK(dht->Mutex);
    return ok;
}

// The id becomes the SHA-1 of the text, so the same text gives the same id in every run. Empty
// text is refused and the present id stays. Call it before contacts arrive, as those already in
// the tree are not compared with the new id.
int DHT_SetInstallationId(DHTStruct *dht, const char *text) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(text);
    if (text[0] == 0)
        return 0;
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    Sha1_Init(dht->Sha1);
    Sha1_Update(dht->Sha1, text, Zyl_StrLen(text));
    Sha1_Final(dht->Sha1);
    Sha1_GetDigest(dht->Sha1, dht->NodeId, DHT_ID_SIZE);
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

int DHT_GetNodeId(DHTStruct *dht, uint8_t id[DHT_ID_SIZE]) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(id);
    InternalCopy(id, dht->NodeId, DHT_ID_SIZE);
    return 1;
}

int DHT_AddBootstrap(DHTStruct *dht, const char *hostPort) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(hostPort);
    char host[SOCKET_HOST_NAME_SIZE];
    int colon = 0;
    // The last colon divides host and port. A colon at 0 means no host, and the upper bound leaves
    // room for the terminator in the host buffer.
    if (!Zyl_StrFindLastChar(hostPort, ':', &colon) || colon <= 0 ||
        colon >= SOCKET_HOST_NAME_SIZE) {
        DHT_ERROR("Bootstrap contact without a port [%s]", hostPort);
        return 0;
    }
    // The size includes the terminator: "node:6881" has its colon at 4, so a size of 5 copies
    // "node".
    Zyl_StrCopy(host, hostPort, colon + 1);
    int port = 0;
    for (const char *p = hostPort + colon + 1; *p; p++) {
        // Testing the value before it grows keeps it small: at most 65535 enters the
        // multiplication, giving no more than 655359. A port such as 70000 leaves the loop intact
        // and is refused by the range test below, as is an empty port, which stays 0.
        if (*p < '0' || *p > '9' || port > 65535) {
            port = -1;
            break;
        }
        port = port * 10 + (*p - '0');
    }
    HostAddress resolved;
    // Resolving can take long, so it happens before the lock and does not hold up the pump.
    if (port <= 0 || port > 65535 || !Socket_Resolve(&resolved, host)) {
        DHT_ERROR("Unable to use bootstrap contact [%s]", hostPort);
        return 0;
    }
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    int ok = 0;
    if (dht->SeedCount < DHT_MAX_BOOTSTRAP) {
        InternalCopy(dht->SeedAddress[dht->SeedCount], resolved.Address, 4);
        dht->SeedPort[dht->SeedCount] = port;
        dht->SeedCount++;
        ok = 1;
    } else {
        DHT_ERROR("Bootstrap list full [%s]", hostPort);
    }
    MUTEX_UNLOCK(dht->Mutex);
    return ok;
}

// ---------------------------------------------------------------------------
// Start, stop, listen
// ---------------------------------------------------------------------------

int DHT_SetActive(DHTStruct *dht, int active) {
    // Acts only when the flag changes, so starting twice does not restart the node. Any value
    // other than 1 stops it.
    ZYL_CHECK_TAG(dht, DHT_Tag);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    const int flag = active == 1 ? 1 : 0;
    if (flag != dht->Active) {
        dht->Now = InternalNow(dht);
        if (flag) {
            DHT_VERBOSE(dht, "DHT starting up");
            dht->AppliedEnabled = 0;
            dht->AppliedPort = -1; // differs from any wanted port: the next pump binds
            dht->StartTime = dht->Now;
            dht->StopTime = 0;
            dht->LastStatistics = dht->Now;
            dht->LastAudit = dht->Now;
            // The first queries wait for the pump to open the socket; sent from here they would
            // have none to leave by.
            dht->NeedStart = 1;
        } else {
            // Stopping closes the socket at once but keeps contacts, objects and transactions for
            // a later start.
            Socket_Close(dht->Socket);
            DHT_VERBOSE(dht, "DHT shutting down");
            dht->StopTime = dht->Now;
        }
        dht->Active = flag;
    }
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

int DHT_GetActive(DHTStruct *dht, int *active) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(active);
    *active = dht->Active;
    return 1;
}

static int InternalListen(DHTStruct *dht) {
    // The old socket must be closed first, or it could still hold the port the new one is about to
    // bind.
    Socket_Close(dht->Socket);
    if (!dht->AppliedEnabled) {
        DHT_WARN("DHT Listening (inbound) port disabled for connections");
        // Disabled counts as success with the socket closed. Nothing is read or sent in that
        // state, since queries leave through the same socket.
        return 1;
    }
    const uint8_t *a = dht->AppliedAddress;
    if (!Socket_Open(dht->Socket, SOCKET_PROTOCOL_UDP)) {
        DHT_ERROR("Unable to open DHT socket [%d]", Socket_GetLastError(dht->Socket));
        return 0;
    }
    // Port 0 lets the system pick a free port, which is why the real one is read back below for
    // the log.
    if (!Socket_Bind(dht->Socket, a, dht->AppliedPort > 0 ? dht->AppliedPort : 0)) {
        DHT_ERROR("Unable to bind for listen (%d.%d.%d.%d:%d) [%d]", a[0], a[1], a[2], a[3],
                  dht->AppliedPort, Socket_GetLastError(dht->Socket));
        Socket_Close(dht->Socket);
        return 0;
    }
    // InternalRead keeps reading until nothing waits, with the mutex held; a blocking socket would
    // stop the pump there and every caller that needs the lock.
    if (!Socket_SetBlocking(dht->Socket, 0)) {
        DHT_ERROR("Unable to set listening port to non-blocking");
        Socket_Close(dht->Socket);
        return 0;
    }
    uint8_t bound[4];
    int port = 0;
    Socket_GetSockName(dht->Socket, bound, &port);
    if (a[0] == 0)
        DHT_INFO("DHT Listening on all interfaces, port %d", port);
    else
        DHT_INFO("DHT Listening on %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], port);
    Socket_ResetStatistics(dht->Socket);
    return 1;
}

// ---------------------------------------------------------------------------
// Routing tree
// ---------------------------------------------------------------------------

int DHT_InternalFindRoute(DHTStruct *dht, const uint8_t id[DHT_ID_SIZE], DHTRouteStruct **route) {
    // An inner route's Low holds its split point, so a smaller id goes below and an equal or
    // larger one above. Testing Below alone is enough because children come in pairs. The result
    // is 0 only for an empty tree.
    DHTRouteStruct *r = dht->Root;
    while (r && r->Below) {
        r = InternalIdLess(id, r->Low) ? r->Below : r->Above;
    }
    *route = r;
    return r != nullptr;
}

// Low and High are left at zero for the caller to fill. The root keeps the zero Low, which is the
// start of the id space.
static DHTRouteStruct *InternalNewRoute(DHTStruct *dht, DHTRouteStruct *parent) {
    DHTRouteStruct *r = static_cast<DHTRouteStruct *>(POOL_ALLOC(dht->RoutePool, sizeof *r));
    r->Tag = kRouteTag;
    r->Parent = parent;
    return r;
}

// Turns a leaf into an inner route with two leaves, each covering its Low up to but not including
// its High.
static void InternalSplitRoute(DHTStruct *dht, DHTRouteStruct *r) {
    if (r->Below || r->Above)
        ZYL_FATAL("Attempting to split route already split!\n");
    uint8_t half[DHT_ID_SIZE], split[DHT_ID_SIZE];
    InternalIdSubtract(r->High, r->Low, half);
    InternalIdShiftRight(half);
    if (InternalIdIsZero(half))
        return; // a range of one id cannot split (ids in a leaf are distinct)
    // Shown with one byte, Low 00 and High FF give half 7F and split 80, so the leaves cover 00 to
    // 7F and 80 to FE. As half is at least 1 here, and less than the whole range, the split lies
    // strictly between the ends.
    InternalIdSubtract(r->High, half, split);
    DHTRouteStruct *below = InternalNewRoute(dht, r);
    DHTRouteStruct *above = InternalNewRoute(dht, r);
    InternalCopy(below->Low, r->Low, DHT_ID_SIZE);
    InternalCopy(below->High, split, DHT_ID_SIZE);
    InternalCopy(above->Low, split, DHT_ID_SIZE);
    InternalCopy(above->High, r->High, DHT_ID_SIZE);
    // Both ends of an inner route become the split point: DHT_InternalFindRoute steers by Low, and
    // InternalCheckRoute demands that the two are equal.
    InternalCopy(r->Low, split, DHT_ID_SIZE);
    InternalCopy(r->High, split, DHT_ID_SIZE);
    r->Below = below;
    r->Above = above;
    // Move the contacts keeping their order.
    DHTNodeStruct **belowTail = &below->Nodes, **aboveTail = &above->Nodes;
    while (r->Nodes) {
        DHTNodeStruct *n = r->Nodes;
        r->Nodes = n->Next;
        n->Next = nullptr;
        if (InternalIdLess(n->Id, split)) {
            *belowTail = n;
            belowTail = &n->Next;
            below->NodeCount++;
        } else {
            *aboveTail = n;
            aboveTail = &n->Next;
            above->NodeCount++;
        }
    }
    r->NodeCount = 0;
    // All contacts may fall on the same side, so a child can still be too full. The range halves
    // with each step, so the recursion cannot go deeper than the number of bits in an id.
    if (below->NodeCount > DHT_LEAF_SIZE)
        InternalSplitRoute(dht, below);
    if (above->NodeCount > DHT_LEAF_SIZE)
        InternalSplitRoute(dht, above);
}

int DHT_InternalAddNode(DHTStruct *dht, const uint8_t id[DHT_ID_SIZE], const uint8_t address[4],
                        int port, DHTNodeStruct **node) {
    *node = nullptr;
    // The caller must have looked the id up with DHT_InternalFindNode, as no duplicate test is
    // made here and the ids in a leaf have to be distinct.
    if (dht->NodeCount >= DHT_MAX_CONTACTS) {
        DHT_VERBOSE(dht, "Contact limit reached (%d), contact refused", dht->NodeCount);
        return 0;
    }
    if (DHT_IdEqual(id, dht->NodeId)) {
        DHT_WARN("Contact claims this node's id, refused");
        return 0;
    }
    // The first contact creates the root as a single leaf over the whole id space.
    if (dht->Root == nullptr) {
        DHT_INFO("Adding base route");
        dht->Root = InternalNewRoute(dht, nullptr);
        for (int i = 0; i < DHT_ID_SIZE; i++)
            dht->Root->High[i] = 0xFF;
    }
    DHTRouteStruct *leaf = nullptr;
    DHT_InternalFindRoute(dht, id, &leaf);
    DHTNodeStruct *n = static_cast<DHTNodeStruct *>(POOL_ALLOC(dht->NodePool, sizeof *n));
    n->Tag = DHTNode_Tag;
    // A new contact counts as just queried and just heard, so the audit leaves it alone for a full
    // NodeRefresh.
    n->FirstSeen = n->LastQuery = n->LastResponse = dht->Now;
    InternalCopy(n->Id, id, DHT_ID_SIZE);
    InternalCopy(n->Address, address, 4);
    n->Port = port;
    n->Next = leaf->Nodes;
    leaf->Nodes = n;
    leaf->NodeCount++;
    dht->NodeCount++;
    // Splitting relinks the contacts without moving them in memory, so n stays valid for the
    // caller.
    if (leaf->NodeCount > DHT_LEAF_SIZE)
        InternalSplitRoute(dht, leaf);
    *node = n;
    return 1;
}

// An id belongs to exactly one leaf, so comparing that leaf's few contacts settles whether it is
// known.
int DHT_InternalFindNode(DHTStruct *dht, const uint8_t id[DHT_ID_SIZE], DHTNodeStruct **node) {
    *node = nullptr;
    DHTRouteStruct *leaf = nullptr;
    if (!DHT_InternalFindRoute(dht, id, &leaf))
        return 0;
    for (DHTNodeStruct *n = leaf->Nodes; n; n = n->Next) {
        if (DHT_IdEqual(n->Id, id)) {
            *node = n;
            return 1;
        }
    }
    return 0;
}

// The tree is ordered by id, so an address can be anywhere and the whole tree may be walked. The
// port is not compared: two nodes behind one address count as the same here.
static DHTNodeStruct *InternalFindAddress(DHTRouteStruct *r, const uint8_t address[4]) {
    if (r == nullptr)
        return nullptr;
    for (DHTNodeStruct *n = r->Nodes; n; n = n->Next) {
        if (n->Address[0] == address[0] && n->Address[1] == address[1] &&
            n->Address[2] == address[2] && n->Address[3] == address[3])
            return n;
    }
    DHTNodeStruct *n = InternalFindAddress(r->Below, address);
    return n ? n : InternalFindAddress(r->Above, address);
}

int DHT_InternalFindNodeByAddress(DHTStruct *dht, const uint8_t address[4], DHTNodeStruct **node) {
    *node = InternalFindAddress(dht->Root, address);
    return *node != nullptr;
}

// Appends a subtree's contacts and stops at DHT_CLOSEST, so the caller's array cannot overflow
// however large the subtree is.
static void InternalCollect(DHTRouteStruct *r, DHTNodeStruct **nodes, int *count) {
    if (r == nullptr || *count >= DHT_CLOSEST)
        return;
    InternalCollect(r->Below, nodes, count);
    InternalCollect(r->Above, nodes, count);
    for (DHTNodeStruct *n = r->Nodes; n && *count < DHT_CLOSEST; n = n->Next)
        nodes[(*count)++] = n;
}

int DHT_InternalClosestNodes(DHTStruct *dht, const uint8_t id[DHT_ID_SIZE],
                             DHTNodeStruct *nodes[DHT_CLOSEST], int *count) {
    *count = 0;
    DHTRouteStruct *leaf = nullptr;
    if (!DHT_InternalFindRoute(dht, id, &leaf)) {
        DHT_ERROR("Unable to find route for hash");
        return 0;
    }
    // Closeness is judged by shared branches: first the leaf that covers the id, then the
    // neighbouring subtree at each level up. The contacts are not sorted by their exact distance.
    InternalCollect(leaf, nodes, count);
    for (DHTRouteStruct *from = leaf; from->Parent && *count < DHT_CLOSEST; from = from->Parent) {
        DHTRouteStruct *p = from->Parent;
        // The branch just left is already collected, so only its sibling is added.
        InternalCollect(p->Below == from ? p->Above : p->Below, nodes, count);
    }
    // A tree whose contacts have all expired still has routes, so an empty result is possible even
    // after a leaf was found.
    if (*count == 0) {
        DHT_ERROR("Unable to return closest for hash (%d)", *count);
        return 0;
    }
    DHT_VERBOSE(dht, "Returning closest %d nodes", *count);
    return 1;
}

// An inner route must have both children, no contacts and Low equal to High. A leaf's contacts
// must lie in its range and match its count. The leaf counts add up in count for comparison with
// the total.
static int InternalCheckRoute(DHTRouteStruct *r, DHTRouteStruct *parent, int *count) {
    if (r->Parent != parent || (r->Below == nullptr) != (r->Above == nullptr))
        return 0;
    if (r->Below) {
        if (r->Nodes || !DHT_IdEqual(r->Low, r->High))
            return 0;
        return InternalCheckRoute(r->Below, r, count) && InternalCheckRoute(r->Above, r, count);
    }
    int n = 0;
    for (DHTNodeStruct *c = r->Nodes; c; c = c->Next, n++) {
        if (InternalIdLess(c->Id, r->Low) || !InternalIdLess(c->Id, r->High))
            return 0;
    }
    *count += n;
    return n == r->NodeCount && n <= DHT_LEAF_SIZE;
}

// Any mismatch is fatal. The walk takes no lock, so no other thread may change the tree meanwhile.
int DHT_CheckInvariants(DHTStruct *dht) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    int count = 0;
    if (dht->Root && !InternalCheckRoute(dht->Root, nullptr, &count))
        ZYL_FATAL("DHT route tree broken\n");
    if (count != dht->NodeCount)
        ZYL_FATAL("DHT contact count wrong (%d != %d)\n", count, dht->NodeCount);
    return 1;
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

int DHT_TransactionsInUse(DHTStruct *dht) {
    // The pool's figure also includes transactions not in the list, such as the packet being
    // handled at the moment.
    int inUse = 0;
    Pool_GetInUse(dht->TransactionPool, &inUse);
    return inUse;
}

// The new record is in no list yet: the caller must queue it or give it back through
// DHT_InternalFreeTransaction.
DHTTransactionStruct *DHT_InternalNewTransaction(DHTStruct *dht) {
    DHTTransactionStruct *t =
        static_cast<DHTTransactionStruct *>(POOL_ALLOC(dht->TransactionPool, sizeof *t));
    t->Tag = DHTTransaction_Tag;
    t->Created = dht->Now;
    return t;
}

// The send pass works from the head, so a transaction put here goes out before those waiting when
// the packet budget is short.
void DHT_InternalQueueFirst(DHTStruct *dht, DHTTransactionStruct *t) {
    t->Next = dht->Transactions;
    dht->Transactions = t;
}

void DHT_InternalQueueLast(DHTStruct *dht, DHTTransactionStruct *t) {
    // The link points at the field to be filled, so an empty list needs no case of its own.
    DHTTransactionStruct **link = &dht->Transactions;
    while (*link)
        link = &(*link)->Next;
    t->Next = nullptr;
    *link = t;
}

// Also takes a transaction that was never queued: the search finds nothing and the record still
// returns to the pool. InternalRead and InternalHandleLocked depend on this.
int DHT_InternalFreeTransaction(DHTStruct *dht, DHTTransactionStruct *t) {
    for (DHTTransactionStruct **link = &dht->Transactions; *link; link = &(*link)->Next) {
        if (*link == t) {
            *link = t->Next;
            break;
        }
    }
    t->Tag = Zyl_DeadTag;
    POOL_FREE(dht->TransactionPool, t, sizeof(DHTTransactionStruct));
    return 1;
}

static void InternalFreeTransactionsOf(DHTStruct *dht, DHTNodeStruct *node,
                                       DHTObjectStruct *object) {
    // Frees what refers to a contact or an object before that record goes; a null argument leaves
    // that test out. The next pointer is read first because the free ends the current record.
    DHTTransactionStruct *t = dht->Transactions;
    while (t) {
        DHTTransactionStruct *next = t->Next;
        if ((node && t->Node == node) || (object && t->Object == object))
            DHT_InternalFreeTransaction(dht, t);
        t = next;
    }
}

// ---------------------------------------------------------------------------
// New contacts and peers
// ---------------------------------------------------------------------------

static int InternalPingPending(DHTStruct *dht, const uint8_t address[4], int port) {
    // Looks only at pings to addresses that are not contacts yet, so that the same address, heard
    // of repeatedly, is pinged once at a time.
    for (DHTTransactionStruct *t = dht->Transactions; t; t = t->Next) {
        if (t->Direction == DHT_DIRECTION_SENT && t->Node == nullptr &&
            t->Method == DHT_METHOD_PING && t->Port == port && t->Address[0] == address[0] &&
            t->Address[1] == address[1] && t->Address[2] == address[2] &&
            t->Address[3] == address[3])
            return 1;
    }
    return 0;
}

// Decides whether an address is worth a ping. It returns 0 when the transaction limit is reached,
// the port is out of range, the filter forbids it, the table is full or a ping is already on its
// way.
int DHT_InternalConsider(DHTStruct *dht, const uint8_t address[4], int port) {
    if (dht->TransactionLimit > 0 && DHT_TransactionsInUse(dht) >= dht->TransactionLimit) {
        DHT_VERBOSE(dht, "Too many transactions already in progress");
        return 0;
    }
    if (port <= 0 || port > 65535 || !IPFilter_Check(dht->Filter, address, port)) {
        DHT_VERBOSE(dht, "IP not allowed by filter rule");
        return 0;
    }
    DHTNodeStruct *known = nullptr;
    if (!dht->RepingKnown && DHT_InternalFindNodeByAddress(dht, address, &known)) {
        DHT_VERBOSE(dht, "IP already in node cache");
        return 0;
    }
    if (dht->NodeCount >= DHT_MAX_CONTACTS || InternalPingPending(dht, address, port))
        return 0;
    DHT_VERBOSE(dht, "New member, pinging for accessibility");
    // The null contact marks an address not yet proven: if the query expires, the send pass adds a
    // filter rule against it.
    return DHT_SendPing(dht, address, port, nullptr);
}

int DHT_InternalAddPeer(DHTStruct *dht, DHTObjectStruct *object, const uint8_t address[4],
                        int port) {
    // The duplicate test comes before the limit, so known peers keep a fresh LastSeen even when
    // the object is full.
    for (DHTPeerStruct *p = object->Peers; p; p = p->Next) {
        if (p->Port == port && p->Address[0] == address[0] && p->Address[1] == address[1] &&
            p->Address[2] == address[2] && p->Address[3] == address[3]) {
            DHT_VERBOSE(dht, "Duplicate DHT peer");
            p->LastSeen = dht->Now;
            return 1;
        }
    }
    if (object->PeerCount >= DHT_MAX_PEERS)
        return 0;
    DHTPeerStruct *p = static_cast<DHTPeerStruct *>(POOL_ALLOC(dht->PeerPool, sizeof *p));
    p->Tag = kPeerTag;
    p->FirstSeen = p->LastSeen = dht->Now;
    InternalCopy(p->Address, address, 4);
    p->Port = port;
    p->Next = object->Peers;
    object->Peers = p;
    object->PeerCount++;
    // Without a base, as after DHT_RemoveObject, or without the hook, the peer is kept in the
    // object but not passed to a download.
    IPListStruct *list = object->Base && dht->Owner.GetIPList != nullptr
                             ? dht->Owner.GetIPList(object->Base)
                             : nullptr;
    if (list != nullptr) {
        IPListMemberStruct *member = nullptr;
        if (IPList_AddMember(&member, list, address, port) && member) {
            IPList_SetOrigin(member, IPLIST_ORIGIN_DHT);
            IPFilterStruct *filter = dht->Owner.GetIPFilter != nullptr
                                         ? dht->Owner.GetIPFilter(dht->Owner.User)
                                         : nullptr;
            // This is the owner's filter, not the DHT's own. A blocked peer stays in the
            // download's list and is marked as filtered.
            if (filter != nullptr && !IPFilter_Check(filter, address, port))
                IPList_SetState(list, IPLIST_STATE_FILTERED, member);
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Objects
// ---------------------------------------------------------------------------

int DHT_AddObject(DHTStruct *dht, DHTObjectStruct **object) {
    // The object starts with one use, which the caller ends with DHT_ReleaseObject. It is freed by
    // the purge only once it is also marked by DHT_RemoveObject.
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(object);
    *object = nullptr;
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    DHTObjectStruct *o = ZYL_NEW(DHTObjectStruct);
    o->Tag = DHTObject_Tag;
    o->InUse = 1;
    DHTObjectStruct **link = &dht->Objects;
    while (*link)
        link = &(*link)->Next;
    *link = o;
    dht->ObjectCount++;
    MUTEX_UNLOCK(dht->Mutex);
    *object = o;
    return 1;
}

// Set the hash before DHT_FindPeers, which looks up the closest contacts by it.
int DHT_SetObjectInfoHash(DHTObjectStruct *object, const uint8_t hash[DHT_ID_SIZE]) {
    ZYL_CHECK_TAG(object, DHTObject_Tag);
    ZYL_CHECK_PTR(hash);
    InternalCopy(object->Hash, hash, DHT_ID_SIZE);
    return 1;
}

// The base is what the owner's GetIPList hook receives to find the list for new peers.
int DHT_SetObjectBase(DHTObjectStruct *object, BaseStruct *base) {
    ZYL_CHECK_TAG(object, DHTObject_Tag);
    object->Base = base;
    return 1;
}

// Asks the bootstrap addresses, if wanted, without regard to the transaction limit, then the
// closest contacts while the limit allows.
void DHT_InternalAskClosest(DHTStruct *dht, DHTObjectStruct *object, int seeds) {
    if (seeds) {
        for (int i = 0; i < dht->SeedCount; i++)
            DHT_SendGetPeers(dht, dht->SeedAddress[i], dht->SeedPort[i], nullptr, object);
    }
    DHTNodeStruct *nodes[DHT_CLOSEST];
    int count = 0;
    // The root is tested first so that an empty table does not log an error for each search.
    if (dht->Root == nullptr || !DHT_InternalClosestNodes(dht, object->Hash, nodes, &count))
        return;
    for (int i = 0; i < count; i++) {
        // Tested again for each contact, since every query sent may take one more transaction.
        if (dht->TransactionLimit > 0 && DHT_TransactionsInUse(dht) >= dht->TransactionLimit)
            break;
        DHT_SendGetPeers(dht, nodes[i]->Address, nodes[i]->Port, nodes[i], object);
    }
}

int DHT_FindPeers(DHTObjectStruct *object, DHTStruct *dht) {
    ZYL_CHECK_TAG(object, DHTObject_Tag);
    ZYL_CHECK_TAG(dht, DHT_Tag);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    // This can run outside the pump, and new transactions take their creation time from Now; a
    // stale value would make them expire early.
    dht->Now = InternalNow(dht);
    DHT_InternalAskClosest(dht, object, 1);
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

// Only lowers the use count. The memory stays until a purge in the pump, and releasing more often
// than used is fatal.
int DHT_ReleaseObject(DHTStruct *dht, DHTObjectStruct *object) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_TAG(object, DHTObject_Tag);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    object->InUse--;
    if (object->InUse < 0)
        ZYL_FATAL("Instance corruption (%d)\n", object->InUse);
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

// Marks the object for the purge and clears the caller's pointer, so a caller that still has to
// release it must do that first or keep a copy. A null object counts as removed.
int DHT_RemoveObject(DHTObjectStruct **object, DHTStruct *dht) {
    ZYL_CHECK_PTR(object);
    ZYL_CHECK_TAG(dht, DHT_Tag);
    DHTObjectStruct *o = *object;
    if (o == nullptr)
        return 1;
    ZYL_CHECK_TAG(o, DHTObject_Tag);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    o->Removed = 1;
    o->Base = nullptr; // the download may be gone before the purge
    // Pending queries point at the object, so they go now rather than being resent for a download
    // that has ended.
    InternalFreeTransactionsOf(dht, nullptr, o);
    *object = nullptr;
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

int DHT_GetObjectCount(DHTStruct *dht, int *count) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    // Removed objects can wait in the list for the purge, so they are left out here, though
    // dht->ObjectCount still includes them.
    for (DHTObjectStruct *o = dht->Objects; o; o = o->Next)
        *count += o->Removed ? 0 : 1;
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

int DHT_GetObjectPeerCount(DHTStruct *dht, DHTObjectStruct *object, int *count) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_TAG(object, DHTObject_Tag);
    ZYL_CHECK_PTR(count);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    *count = object->PeerCount;
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}

int DHT_GetNodeCount(DHTStruct *dht, int *count) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(count);
    *count = dht->NodeCount;
    return 1;
}

int DHT_GetTransactionCount(DHTStruct *dht, int *count) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(count);
    *count = DHT_TransactionsInUse(dht);
    return 1;
}

int DHT_InternalPurgeObjects(DHTStruct *dht) {
    DHTObjectStruct **link = &dht->Objects;
    while (*link) {
        DHTObjectStruct *o = *link;
        if (o->InUse < 0)
            ZYL_FATAL("Instance corruption (%d)\n", o->InUse);
        // Both conditions are needed: a removed object may still be in use. After unlinking, link
        // already leads to the next object, so it does not advance.
        if (o->Removed && o->InUse == 0) {
            *link = o->Next;
            dht->ObjectCount--;
            InternalFreeObject(dht, o);
        } else {
            link = &o->Next;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Audit
// ---------------------------------------------------------------------------

static void InternalAuditRoute(DHTStruct *dht, DHTRouteStruct *r) {
    if (r == nullptr)
        return;
    InternalAuditRoute(dht, r->Below);
    InternalAuditRoute(dht, r->Above);
    // Read after the children, so it includes their queries, then raised by hand for each query
    // this route sends.
    int inUse = DHT_TransactionsInUse(dht);
    DHTNodeStruct **link = &r->Nodes;
    while (*link) {
        DHTNodeStruct *n = *link;
        const uint8_t *a = n->Address;
        // Expiry goes by the last response, so unanswered queries do not keep a contact alive.
        if (dht->Now - n->LastResponse > dht->NodeExpiry) {
            char id[2 * DHT_ID_SIZE + 1];
            DHT_IdText(n->Id, id);
            const NodeFigures f = InternalFigures(dht, n);
            DHT_INFO("Expiring node %s %d.%d.%d.%d:%d [%d/%d] %d/%d/%d %d:%d", id, a[0], a[1], a[2],
                     a[3], n->Port, n->Responses, n->Failures, f.First, f.Query, f.Response,
                     f.Pending, f.ReplyMs);
            *link = n->Next;
            r->NodeCount--;
            dht->NodeCount--;
            // Transactions to this contact hold a pointer to it and must go before its memory
            // returns to the pool.
            InternalFreeTransactionsOf(dht, n, nullptr);
            n->Tag = Zyl_DeadTag;
            POOL_FREE(dht->NodePool, n, sizeof(DHTNodeStruct));
            continue;
        }
        // At the limit the contact is passed over with LastQuery unchanged, so the next audit
        // tries it again.
        if ((dht->TransactionLimit == 0 || inUse < dht->TransactionLimit) &&
            dht->Now - n->LastQuery > dht->NodeRefresh) {
            int pending = 0;
            for (DHTTransactionStruct *t = dht->Transactions; t && !pending; t = t->Next)
                pending = t->Node == n && t->Direction == DHT_DIRECTION_SENT;
            if (pending) {
                char id[2 * DHT_ID_SIZE + 1];
                DHT_IdText(n->Id, id);
                const NodeFigures f = InternalFigures(dht, n);
                DHT_WARN("Transaction already pending for node - %s %d.%d.%d.%d:%d [%d/%d] "
                         "%d/%d/%d %d:%d",
                         id, a[0], a[1], a[2], a[3], n->Port, n->Responses, n->Failures, f.First,
                         f.Query, f.Response, f.Pending, f.ReplyMs);
            } else if (n->Responses % 4 == 3) {
                // When the response count is 3, 7, 11 and so on, the contact is asked for nodes
                // instead of pinged. The target keeps this node's id except for the last two
                // bytes, so the answers bring contacts from its own neighbourhood.
                uint8_t target[DHT_ID_SIZE];
                InternalCopy(target, dht->NodeId, DHT_ID_SIZE);
                target[18] = (uint8_t)Random_Next(dht->Random);
                target[19] = (uint8_t)Random_Next(dht->Random);
                DHT_SendFindNode(dht, a, n->Port, n, target);
                inUse++;
            } else {
                DHT_SendPing(dht, a, n->Port, n);
                inUse++;
            }
            // Moved forward in the pending case too, so that warning does not repeat at every
            // audit.
            n->LastQuery = dht->Now;
        }
        link = &n->Next;
    }
}

int DHT_InternalAudit(DHTStruct *dht) {
    InternalAuditRoute(dht, dht->Root);
    dht->Audits++;
    // The bootstrap addresses are not asked again here, only known contacts. Removed objects are
    // skipped, as they may still await release.
    if (dht->Audits % kAskEveryAudits == 0) {
        for (DHTObjectStruct *o = dht->Objects; o; o = o->Next) {
            if (!o->Removed)
                DHT_InternalAskClosest(dht, o, 0);
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Send pass and pump
// ---------------------------------------------------------------------------

static void InternalWrite(DHTStruct *dht, DHTTransactionStruct *t) {
    if (t->Length > dht->LargestPacket)
        dht->LargestPacket = t->Length;
    InternalLogPacket(dht, "output.log", t);
    int written = 0;
    if (!Socket_IsOpen(dht->Socket) ||
        !Socket_WriteIP(dht->Socket, t->Address, t->Port, t->Packet, t->Length, &written)) {
        DHT_ERROR("Unable to send packet [%d]", Socket_GetLastError(dht->Socket));
    } else {
        dht->PacketsSent++;
    }
    // Failed sends count as well; otherwise a broken socket would let one pass run through the
    // whole list.
    dht->PacketsThisSecond += 1;
}

int DHT_InternalSend(DHTStruct *dht) {
    // The budget belongs to a whole second: 100.2 and 100.9 share one, and 101.0 starts a new one.
    const double second = (double)(int64_t)dht->Now;
    if (second != dht->CountedSecond) {
        dht->CountedSecond = second;
        dht->PacketsThisSecond = 0;
    }
    const double expiry = (double)(dht->Retries + 1) * dht->RetryInterval;
    DHTTransactionStruct *t = dht->Transactions;
    // When the budget is spent, the rest of the list waits for a later pump in the same order.
    // Expired transactions are dropped without using any of it.
    while (t && dht->PacketsThisSecond < dht->PacketsPerSecond) {
        DHTTransactionStruct *next = t->Next;
        const uint8_t *a = t->Address;
        if (dht->Now - t->Created > expiry) {
            if (t->Direction == DHT_DIRECTION_SENT && t->Node == nullptr) {
                DHT_INFO("New transaction expired (%s) to %d.%d.%d.%d:%d [%d] - adding to skip "
                         "list",
                         DHT_MethodName(t->Method), a[0], a[1], a[2], a[3], t->Port, t->Length);
                // The rule covers this one address and lasts until the filter's next reset, so the
                // DHT does not keep pinging a silent host.
                IPFilter_AddRule(dht->Filter, a, a, nullptr);
            }
            DHT_InternalFreeTransaction(dht, t);
        } else if (t->Direction == DHT_DIRECTION_RECEIVED) {
            // A reply is built only when it can be sent, so it draws on the state of that moment.
            // It is tried once and freed whether or not it could be built or written.
            if (DHT_InternalBuildReply(dht, t)) {
                DHT_VERBOSE(dht, "Send response packet (%s) to %d.%d.%d.%d:%d [%d]",
                            DHT_MethodName(t->Method), a[0], a[1], a[2], a[3], t->Port, t->Length);
                InternalWrite(dht, t);
            }
            DHT_InternalFreeTransaction(dht, t);
        } else if (t->LastSent == 0 || dht->Now - t->LastSent > dht->RetryInterval) {
            if (t->Sends > dht->Retries) {
                if (t->Node)
                    t->Node->Failures++;
                DHT_InternalFreeTransaction(dht, t);
            } else {
                DHT_VERBOSE(dht, "Send request (%d) packet (%s) to %d.%d.%d.%d:%d [%d]", t->Sends,
                            DHT_MethodName(t->Method), a[0], a[1], a[2], a[3], t->Port, t->Length);
                InternalWrite(dht, t);
                // A sent query stays in the list to be resent. With the defaults, one created and
                // first sent at 0 goes out again just after 60, 120 and 180 seconds.
                t->Sends++;
                t->LastSent = dht->Now;
            }
        }
        t = next;
    }
    return 1;
}

static int InternalHandleLocked(DHTStruct *dht, const uint8_t address[4], int port,
                                DHTTransactionStruct *t) {
    InternalCopy(t->Address, address, 4);
    t->Port = port;
    dht->PacketsReceived++;
    InternalLogPacket(dht, "input.log", t);
    if (t->Length > dht->LargestPacket)
        dht->LargestPacket = t->Length;
    DHT_VERBOSE(dht, "Read packet from %d.%d.%d.%d:%d [%d]", address[0], address[1], address[2],
                address[3], port, t->Length);
    // A nonzero result means the handler has taken over the transaction, so it is not touched
    // again here; otherwise it is freed.
    if (DHT_InternalHandlePacket(dht, t))
        return 1;
    DHT_InternalFreeTransaction(dht, t);
    return 0;
}

// Feeds a packet in by hand along the same path as one read from the socket. The result tells
// whether the handler kept it.
int DHT_HandleDatagram(DHTStruct *dht, const uint8_t address[4], int port, const void *bytes,
                       int length) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    ZYL_CHECK_PTR(address);
    if (bytes == nullptr || length < 0)
        return 0;
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    dht->Now = InternalNow(dht);
    DHTTransactionStruct *t = DHT_InternalNewTransaction(dht);
    // A longer packet is cut to the buffer instead of being refused.
    t->Length = length < DHT_BUFFER_SIZE ? length : DHT_BUFFER_SIZE;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    InternalCopy(t->Packet, in, t->Length);
    const int kept = InternalHandleLocked(dht, address, port, t);
    MUTEX_UNLOCK(dht->Mutex);
    return kept;
}

static void InternalRead(DHTStruct *dht) {
    // The cap bounds how long a flood of packets can keep the mutex and delay the send pass.
    for (int i = 0; i < DHT_MAX_READS && Socket_IsOpen(dht->Socket); i++) {
        // The transaction is taken before the read so that the packet lands directly in its
        // buffer; if nothing arrives it goes straight back.
        DHTTransactionStruct *t = DHT_InternalNewTransaction(dht);
        uint8_t address[4] = {0, 0, 0, 0};
        int port = 0, count = 0;
        if (!Socket_ReadIP(dht->Socket, address, &port, t->Packet, DHT_BUFFER_SIZE, &count)) {
            // ICMP errors of earlier sends surface here; they end this pass only.
            DHT_VERBOSE(dht, "Unable to read packet [%d]", Socket_GetLastError(dht->Socket));
            DHT_InternalFreeTransaction(dht, t);
            // These errors belong to an earlier send, and packets may still be waiting behind
            // them, so reading goes on. Other errors, including having nothing to read, end the
            // loop.
            if (Socket_GetLastError(dht->Socket) == SOCKET_ERROR_REFUSED ||
                Socket_GetLastError(dht->Socket) == SOCKET_ERROR_HOST_UNREACHABLE)
                continue;
            return;
        }
        if (count <= 0) {
            DHT_InternalFreeTransaction(dht, t);
            return;
        }
        t->Length = count;
        InternalHandleLocked(dht, address, port, t);
    }
}

// Runs once per start, after the socket is open: it pings the bootstrap addresses, then starts a
// search for each live object, which asks those addresses too.
static void InternalStartContacts(DHTStruct *dht) {
    for (int i = 0; i < dht->SeedCount; i++)
        DHT_SendPing(dht, dht->SeedAddress[i], dht->SeedPort[i], nullptr);
    for (DHTObjectStruct *o = dht->Objects; o; o = o->Next) {
        if (!o->Removed)
            DHT_InternalAskClosest(dht, o, 1);
    }
}

// The earliest time a transaction needs the next pump: its expiry, its
// reply's send, or its next send; the next second when this one's packets
// ran out. 0 when none waits.
static double InternalNextTransaction(DHTStruct *dht) {
    if (dht->Transactions == nullptr)
        return 0;
    // Nothing more can be sent in this second, so earlier due times do not matter.
    if (dht->PacketsThisSecond >= dht->PacketsPerSecond)
        return dht->CountedSecond + 1;
    const double expiry = (double)(dht->Retries + 1) * dht->RetryInterval;
    double next = 0;
    for (DHTTransactionStruct *t = dht->Transactions; t; t = t->Next) {
        // The earlier of expiry and resend counts. Created and last sent at 100, a query is due at
        // 160, not 340; last sent at 281, it is due at 340, as its resend would come at 341.
        double due = t->Created + expiry;
        if (t->Direction == DHT_DIRECTION_RECEIVED || t->LastSent == 0)
            due = dht->Now;
        else if (t->LastSent + dht->RetryInterval < due)
            due = t->LastSent + dht->RetryInterval;
        if (next == 0 || due < next)
            next = due;
    }
    return next;
}

// Tells the manager's wait when the DHT next has work of its own: a
// transaction (above), the statistics line, the audit or the filter's reset.
// Each is due once its time is passed, so the deadline lies a millisecond on.
static void InternalRegisterDeadline(DHTStruct *dht) {
    // Without a socket there is nothing to read or send, so no wake-up is asked for.
    if (dht->Owner.WakeIn == nullptr || !Socket_IsOpen(dht->Socket))
        return;
    const double due[4] = {InternalNextTransaction(dht), dht->LastStatistics + 1,
                           dht->LastAudit + (double)kAuditSeconds,
                           dht->LastFilterReset + dht->FilterResetInterval};
    // The statistics time is always set, so it is a sound start and caps the wait at about a
    // second. A zero from InternalNextTransaction means none waits and is skipped.
    double next = due[1];
    for (double d : due)
        if (d != 0 && d < next)
            next = d;
    // From now, since the manager's clock may be set apart from the DHT's.
    dht->Owner.WakeIn(dht->Owner.User, (next - dht->Now) + 0.001);
}

int DHT_Pump(DHTStruct *dht) {
    ZYL_CHECK_TAG(dht, DHT_Tag);
    if (!MUTEX_LOCK(dht->Mutex))
        return 0;
    // A stopped node is no error, so the caller may pump it regardless.
    if (!dht->Active) {
        MUTEX_UNLOCK(dht->Mutex);
        return 1;
    }
    dht->Now = InternalNow(dht);
    if (dht->WantedEnabled != dht->AppliedEnabled || dht->WantedPort != dht->AppliedPort ||
        dht->AppliedAddress[0] != dht->WantedAddress[0] ||
        dht->AppliedAddress[1] != dht->WantedAddress[1] ||
        dht->AppliedAddress[2] != dht->WantedAddress[2] ||
        dht->AppliedAddress[3] != dht->WantedAddress[3]) {
        // The settings are noted before the attempt, so a failing bind is tried once per change
        // and not at every pump.
        dht->AppliedEnabled = dht->WantedEnabled;
        dht->AppliedPort = dht->WantedPort;
        InternalCopy(dht->AppliedAddress, dht->WantedAddress, 4);
        if (!InternalListen(dht))
            DHT_ERROR("Unable to listen for inbound connections");
    }
    // If the bind failed, the start stays pending until a later pump has an open socket.
    if (dht->NeedStart && Socket_IsOpen(dht->Socket)) {
        dht->NeedStart = 0;
        InternalStartContacts(dht);
    }
    // Reading comes before sending, so new replies can leave in the same pump and answers just
    // received are taken into account before queries are resent.
    InternalRead(dht);
    DHT_InternalSend(dht);
    if (dht->Now - dht->LastStatistics > 1) {
        dht->LastStatistics = dht->Now;
        PoolStruct *const pools[4] = {dht->TransactionPool, dht->PeerPool, dht->NodePool,
                                      dht->RoutePool};
        int use[4] = {}, peak[4] = {};
        for (int i = 0; i < 4; i++) {
            Pool_GetInUse(pools[i], &use[i]);
            Pool_GetPeak(pools[i], &peak[i]);
        }
        double received = 0, sent = 0;
        Socket_GetAverageRates(dht->Socket, &received, &sent);
        Zyl_Print("T: %d/%d  P: %d/%d  N: %d/%d  R: %d/%d [R: %.2fk  W: %.2fk]\n", use[0], peak[0],
                  use[1], peak[1], use[2], peak[2], use[3], peak[3], received / 1024, sent / 1024);
    }
    if (dht->Now - dht->LastAudit > (double)kAuditSeconds) {
        // Set to the present rather than moved on by 15 seconds, so a long pause leads to one
        // audit and not a burst of them.
        dht->LastAudit = dht->Now;
        DHT_InternalAudit(dht);
        // Removed and released objects are freed on this beat, so they may linger for about 15
        // seconds.
        DHT_InternalPurgeObjects(dht);
    }
    if (dht->Now - dht->LastFilterReset > dht->FilterResetInterval)
        DHT_InternalResetFilter(dht);
    // Must follow everything that moves a stamp or queues a transaction: queries the audit has
    // just added are then due at once and bring the next pump within a millisecond or so.
    InternalRegisterDeadline(dht);
    MUTEX_UNLOCK(dht->Mutex);
    return 1;
}
