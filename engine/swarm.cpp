// The swarm: life and settings, the member list with its use counts and purge,
// admission of accepted connections, outgoing connects with the type
// fall-backs, the tick that steps every connection in select batches, totals,
// rates and the status line. Choking and the timed passes: swarm_choke.cpp.
#include "engine/swarm.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/mutex.h"
#include "core/sharedfield.h"
#include "core/zyl.h"
#include "engine/bufferio.h"
#include "engine/content.h"
#include "engine/handleid.h"
#include "engine/iplist.h"
#include "engine/peer.h"
#include "engine/peer_internal.h"
#include "engine/piece.h"
#include "engine/slice.h"
#include "engine/stream.h"
#include "engine/swarm_internal.h"
#include "engine/transport.h"
#include "net/socket.h"

const char BitBase_Tag[] = "BitBaseStruct";
static const char kMemberTag[] = "BitBaseMemberStruct";

double BitBase_Now(BitBaseStruct *swarm) {
    return swarm->Manager ? swarm->Owner.Now(swarm->Manager) : Zyl_GetTickSeconds();
}

int BitBase_HasOwner(BitBaseStruct *swarm) {
    return swarm->Base != nullptr && swarm->Owner.GetParts != nullptr;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int BitBase_Create(BitBaseStruct **swarm) {
    ZYL_CHECK_PTR(swarm);
    BitBaseStruct *s = ZYL_NEW(BitBaseStruct);
    s->Tag = BitBase_Tag;
    BitBase_Init(s);
    *swarm = s;
    return 1;
}

int BitBase_Init(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    s->Verbose = 1;
    Mutex_Create(&s->Mutex);
    s->PureSource = 1;
    s->OutboundEnabled = 1;
    s->PeerParameter = 10;
    s->PieceOrder = PIECE_ORDER_SCARCITY;
    s->SliceTimeout = 120;
    s->ValueTimeout = 300;
    s->FreeSlotUnchoke = 1;
    s->CloseSeeds = 1;
    s->RequestParameter = 20;
    s->HardPeerLimit = 0x10000;
    s->ConnectTimeout = 20;
    s->ConnectInterval = 5;
    s->KeepAliveInterval = 120;
    s->SlotCount = BITBASE_SLOTS;
    s->Slots = static_cast<BitBaseMemberStruct **>(
        ZYL_ALLOC(sizeof(BitBaseMemberStruct *) * BITBASE_SLOTS));
    s->UnchokeInterval = 30;
    s->HaveQueueSize = BITBASE_HAVE_QUEUE;
    s->HaveQueue =
        static_cast<BitBaseHaveStruct *>(ZYL_ALLOC(sizeof(BitBaseHaveStruct) * BITBASE_HAVE_QUEUE));
    Zyl_StrCopy(s->LastLine, "Initialized", sizeof s->LastLine);
    Bitfield_Create(&s->Availability);
    for (int i = 0; i < 4; i++) {
        TransportSelect_Create(&s->Sets[i]);
        TransportSelect_Bind(s->Sets[i], i < 2 ? TRANSPORT_TYPE_NORMAL : TRANSPORT_TYPE_UDT);
    }
    SocketPoll_Create(&s->QuietPoll);
    return 1;
}

int BitBase_Deinit(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    BitBase_SetActive(s, 0);
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        if (m->InUse != 0) {
            char name[40];
            if (m->Connection)
                Zyl_FormatString(name, sizeof name, "Peer [%.8X]",
                                 Manager_HandleId(m->Connection->Transport));
            else
                Zyl_FormatString(name, sizeof name, "Null peer [%.8X]", Manager_HandleId(m));
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                      "BitBase member instance still in use (%d:%s)", m->InUse, name);
        }
        if (!m->Removed)
            BitBase_RemoveMember(s, m);
    }
    BitBase_Purge(s, 1);
    ZYL_FREE(s->Slots, sizeof(BitBaseMemberStruct *) * s->SlotCount);
    ZYL_FREE(s->HaveQueue, sizeof(BitBaseHaveStruct) * s->HaveQueueSize);
    for (TransportSelectStruct *&set : s->Sets)
        TransportSelect_Destroy(&set);
    SocketPoll_Destroy(&s->QuietPoll);
    Bitfield_Destroy(&s->Availability);
    SliceProgress_Destroy(&s->Progress);
    Mutex_Close(&s->Mutex);
    return 1;
}

int BitBase_Destroy(BitBaseStruct **swarm) {
    ZYL_CHECK_PTR(swarm);
    BitBaseStruct *s = *swarm;
    if (s == nullptr)
        return 1;
    ZYL_CHECK_TAG(s, BitBase_Tag);
    *swarm = nullptr;
    BitBase_Deinit(s);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(BitBaseStruct));
    return 1;
}

// The download's manager, content, IP list and tracker, once both the download
// and the owner's hooks are known.
static void InternalTakeParts(BitBaseStruct *swarm) {
    if (!BitBase_HasOwner(swarm))
        return;
    BitBasePartsStruct parts = {};
    swarm->Owner.GetParts(swarm->Base, &parts);
    swarm->Manager = parts.Manager;
    swarm->Content = parts.Content;
    swarm->IPList = parts.List;
    swarm->Tracker = parts.Tracker;
}

int BitBase_SetParent(BitBaseStruct *swarm, BaseStruct *base) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(base);
    if (swarm->Base != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    swarm->Base = base;
    InternalTakeParts(swarm);
    return 1;
}

int BitBase_SetOwnerHooks(BitBaseStruct *swarm, const BitBaseOwnerHooks *owner) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(owner);
    ZYL_CHECK_PTR(owner->Now);
    ZYL_CHECK_PTR(owner->WakeAt);
    ZYL_CHECK_PTR(owner->WatchTraffic);
    ZYL_CHECK_PTR(owner->GetComparePorts);
    ZYL_CHECK_PTR(owner->GetConnectionTypes);
    ZYL_CHECK_PTR(owner->GetTransports);
    ZYL_CHECK_PTR(owner->GetConnectLoad);
    ZYL_CHECK_PTR(owner->AddConnect);
    ZYL_CHECK_PTR(owner->GetParts);
    ZYL_CHECK_PTR(owner->GetWanted);
    ZYL_CHECK_PTR(owner->GetOrder);
    ZYL_CHECK_PTR(owner->GetRandom);
    ZYL_CHECK_PTR(owner->GetCompletionTime);
    ZYL_CHECK_PTR(owner->SetActive);
    ZYL_CHECK_PTR(owner->GetIdleReason);
    ZYL_CHECK_PTR(owner->NoteUnusedConnection);
    ZYL_CHECK_PTR(owner->NoteUsedConnection);
    ZYL_CHECK_PTR(owner->HoldGivenWay);
    swarm->Owner = *owner;
    InternalTakeParts(swarm);
    return 1;
}

int BitBase_GetProgress(BitBaseStruct *swarm, SliceProgressStruct **progress) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(progress);
    *progress = nullptr;
    if (swarm->Progress == nullptr) {
        BitfieldStruct *aux = nullptr;
        if (swarm->Content == nullptr || !Content_GetAuxBitfield(swarm->Content, &aux) ||
            aux == nullptr)
            return 0;
        SliceProgress_Create(&swarm->Progress, aux);
    }
    *progress = swarm->Progress;
    return 1;
}

// ---------------------------------------------------------------------------
// Member list
// ---------------------------------------------------------------------------

static int InternalLock(BitBaseStruct *s) {
    return MUTEX_LOCK(s->Mutex);
}

static void InternalUnlock(BitBaseStruct *s) {
    MUTEX_UNLOCK(s->Mutex);
}

// The awake list: the members not quiet, which the cycles that leave the quiet
// ones out walk instead of every member (2,000 peers that choke us and say
// nothing were walked twice a cycle, some eighty cycles a second, for the
// few that had anything to do). Called locked.
static void InternalLinkAwake(BitBaseStruct *s, BitBaseMemberStruct *m) {
    m->AwakePrevious = nullptr;
    m->AwakeNext = s->Awake;
    if (s->Awake)
        s->Awake->AwakePrevious = m;
    s->Awake = m;
}

static void InternalUnlinkAwake(BitBaseStruct *s, BitBaseMemberStruct *m) {
    if (m->AwakePrevious)
        m->AwakePrevious->AwakeNext = m->AwakeNext;
    else
        s->Awake = m->AwakeNext;
    if (m->AwakeNext)
        m->AwakeNext->AwakePrevious = m->AwakePrevious;
    m->AwakeNext = m->AwakePrevious = nullptr;
}

// What a closed transport reports, and a member that was never given one.
static const uint8_t kNoAddress[4] = {0, 0, 0, 0};

// A member's own address: the one an outgoing member was dialed to, or an
// accepted one came from, which its transport reports while open (and none
// once closed). It is set before the member is added and never changes.
static const uint8_t *InternalOwnAddress(const BitBaseMemberStruct *m) {
    return m->Accepted ? m->Remote : m->Address;
}

static BitBaseMemberStruct **InternalBucket(BitBaseStruct *s, const uint8_t address[4]) {
    const uint32_t key = (uint32_t)address[0] << 24 | (uint32_t)address[1] << 16 |
                         (uint32_t)address[2] << 8 | address[3];
    return &s->ByAddress[(key * 2654435761u) >> 22];
}

// The index of the members by their own address, which the duplicate and
// per-address checks of each connect look up in place of a walk over every
// member (5% of a crowd fetch's processor time among 2,000 peers). Called
// locked.
static void InternalIndexAddress(BitBaseStruct *s, BitBaseMemberStruct *m) {
    BitBaseMemberStruct **bucket = InternalBucket(s, InternalOwnAddress(m));
    m->AddressNext = *bucket;
    *bucket = m;
}

static void InternalUnindexAddress(BitBaseStruct *s, BitBaseMemberStruct *m) {
    for (BitBaseMemberStruct **at = InternalBucket(s, InternalOwnAddress(m)); *at;
         at = &(*at)->AddressNext) {
        if (*at == m) {
            *at = m->AddressNext;
            break;
        }
    }
    m->AddressNext = nullptr;
}

// Calls visit(m) for each member that may hold a connection at `address`
// (its own address is that one, or it has none), newest first within each of
// the two buckets, until visit returns 1. Asked for no address (what a closed
// transport reports), any member may hold it: every member is visited.
// Called locked.
template <typename Visit>
static void InternalVisitAt(BitBaseStruct *s, const uint8_t address[4], Visit visit) {
    if (memcmp(address, kNoAddress, 4) == 0) {
        for (BitBaseMemberStruct *m = s->Members; m; m = m->Next)
            if (visit(m))
                return;
        return;
    }
    BitBaseMemberStruct **buckets[2] = {InternalBucket(s, address), InternalBucket(s, kNoAddress)};
    const int count = buckets[0] == buckets[1] ? 1 : 2;
    for (int i = 0; i < count; i++)
        for (BitBaseMemberStruct *m = *buckets[i]; m; m = m->AddressNext)
            if (visit(m))
                return;
}

// Whether the swarm leaves its quiet members out of most cycles: it has more
// than BITBASE_QUIET_MEMBERS members (a few cost little, and the manager's
// wait watches them), some of them quiet.
static int InternalQuietCrowd(const BitBaseStruct *s) {
    return s->MemberCount > BITBASE_QUIET_MEMBERS && s->QuietMembers > 0;
}

// Lists a quiet member in the poll of the quiet members for the looks
// between passes (InternalSkipQuiet), once a pass: the pass lists them all
// again. One that cannot be listed (not a plain socket) is noted: its input
// is only found by a pass, which then comes at the pace of the looks. Called
// locked.
static void InternalListQuiet(BitBaseStruct *s, BitBaseMemberStruct *m) {
    TransportStruct *t = m->Connection->Transport;
    if (m->QuietPollAt >= 0 || s->QuietPoll == nullptr || !InternalQuietCrowd(s))
        return;
    if (t == nullptr || !Transport_PollAdd(t, s->QuietPoll, SOCKET_POLL_READ, &m->QuietPollAt))
        s->QuietUnlisted = 1;
}

// Sets a member's quiet flag (the manager thread's step); the awake list, the
// count of quiet members and their poll follow it.
static void InternalSetQuiet(BitBaseStruct *s, BitBaseMemberStruct *m, int quiet) {
    if (m->Quiet == quiet || !InternalLock(s))
        return;
    m->Quiet = (uint8_t)quiet;
    if (quiet) {
        InternalUnlinkAwake(s, m);
        s->QuietMembers++;
        InternalListQuiet(s, m);
    } else {
        InternalLinkAwake(s, m);
        s->QuietMembers--;
    }
    InternalUnlock(s);
}

int BitBase_AddMember(BitBaseStruct *swarm, BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitBaseStruct *s = swarm;
    if (!InternalLock(s))
        return 0;
    if (member->Connection && member->Connection->Transport &&
        Transport_IsAccepted(member->Connection->Transport) == 1)
        s->AddedIncoming++;
    else
        s->AddedOutgoing++;
    member->InUse++;
    member->Removed = 0;
    member->Previous = nullptr;
    member->Next = s->Members;
    if (s->Members)
        s->Members->Previous = member;
    s->Members = member;
    s->MemberCount++;
    InternalIndexAddress(s, member);
    member->Quiet = 0; // not stepped yet
    member->QuietPollAt = -1;
    InternalLinkAwake(s, member);
    InternalUnlock(s);
    if (s->MemberCallback)
        s->MemberCallback(s, member->Connection, s->MemberContext, 1);
    return 1;
}

// A connection's byte counts, read whole: they are written by the manager
// thread and read for display from others.
static void InternalPeerTotals(BitPeerStruct *p, TransferTotalsStruct *t) {
    t->Received = (uint64_t)__atomic_load_n(&p->BytesReceived, __ATOMIC_RELAXED);
    t->Sent = (uint64_t)__atomic_load_n(&p->BytesSent, __ATOMIC_RELAXED);
    t->Confirmed = (uint64_t)__atomic_load_n(&p->GoodBytes, __ATOMIC_RELAXED);
    t->Corrupt = (uint64_t)__atomic_load_n(&p->CorruptBytes, __ATOMIC_RELAXED);
    t->Discarded = (uint64_t)__atomic_load_n(&p->BadBytes, __ATOMIC_RELAXED);
}

int BitBase_RemoveMember(BitBaseStruct *swarm, BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitBaseStruct *s = swarm;
    if (!InternalLock(s))
        return 0;
    if (member->Removed) {
        InternalUnlock(s);
        return 1; // counted once
    }
    if (member->Connection) {
        TransferTotalsStruct t = {};
        InternalPeerTotals(member->Connection, &t);
        TransferTotals_Add(&s->Departed, t);
    }
    s->MemberCount--;
    s->Departing++;
    member->Removed = 1;
    InternalUnlock(s);
    if (s->MemberCallback)
        s->MemberCallback(s, member->Connection, s->MemberContext, 0);
    return 1;
}

int BitBase_RemoveClosed(BitBaseStruct *swarm, BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitBaseStruct *s = swarm;
    // An accepted connection whose handshake failed here, or that sent
    // nothing after it, ended unused: a strike against its address, and no
    // entry left in the list. One that gave way to a new connection of its
    // address was closed by us, not dropped by its peer: no strike, or a
    // crowded address would wait and keep out the very peer it gave way to.
    // One on which blocks moved was used, and ends its address's run: a good
    // peer behind an address whose idle crowds come and go (a NAT) would
    // otherwise find it waiting longer each time a crowd ended.
    BitPeerStruct *p = member->Connection;
    if (!member->Removed && member->Accepted && p && !member->GaveWay &&
        (member->GoodTime == 0 || p->LastMessageTime <= member->GoodTime)) {
        if (s->IPList)
            IPList_Forget(s->IPList, member->Remote, member->RemotePort);
        if (s->Manager && BitBase_HasOwner(s))
            s->Owner.NoteUnusedConnection(s->Manager, member->Remote);
    } else if (!member->Removed && member->Accepted && p &&
               (p->LastBlockTime > 0 || p->LastSentTime > 0) && s->Manager && BitBase_HasOwner(s)) {
        s->Owner.NoteUsedConnection(s->Manager, member->Remote);
    }
    return BitBase_RemoveMember(s, member);
}

int BitBase_Purge(BitBaseStruct *swarm, int force) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (!InternalLock(s))
        return 0;
    BitBaseMemberStruct *freed = nullptr;
    BitBaseMemberStruct *next = nullptr;
    // Most passes remove nobody: no walk then.
    for (BitBaseMemberStruct *m = s->Departing > 0 ? s->Members : nullptr; m; m = next) {
        next = m->Next;
        if (!m->Removed || (m->InUse != 0 && force != 1))
            continue;
        if (m->Previous)
            m->Previous->Next = m->Next;
        else
            s->Members = m->Next;
        if (m->Next)
            m->Next->Previous = m->Previous;
        if (m->Quiet)
            s->QuietMembers--;
        else
            InternalUnlinkAwake(s, m);
        InternalUnindexAddress(s, m);
        s->Departing--;
        for (int i = 0; i < s->SlotCount; i++)
            if (s->Slots[i] == m)
                s->Slots[i] = nullptr;
        m->Next = freed;
        freed = m;
    }
    InternalUnlock(s);
    // Connections are destroyed outside the mutex: their close path reads the swarm.
    while (freed) {
        BitBaseMemberStruct *m = freed;
        freed = m->Next;
        BitPeer_Destroy(&m->Connection);
        m->Tag = Zyl_DeadTag;
        ZYL_FREE(m, sizeof(BitBaseMemberStruct));
    }
    return 1;
}

static BitBaseMemberStruct *InternalNextPresent(BitBaseMemberStruct *m) {
    while (m && m->Removed)
        m = m->Next;
    return m;
}

// The same along the awake list.
static BitBaseMemberStruct *InternalNextAwake(BitBaseMemberStruct *m) {
    while (m && m->Removed)
        m = m->AwakeNext;
    return m;
}

int BitBase_GetFirstMember(BitBaseStruct *swarm, BitBaseMemberStruct **member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    if (!InternalLock(swarm))
        return 0;
    BitBaseMemberStruct *m = InternalNextPresent(swarm->Members);
    if (m)
        m->InUse++;
    InternalUnlock(swarm);
    *member = m;
    return m ? 1 : 0;
}

int BitBase_GetNextMember(BitBaseMemberStruct *member, BitBaseStruct *swarm,
                          BitBaseMemberStruct **next) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(next);
    *next = nullptr;
    if (!InternalLock(swarm))
        return 0;
    BitBaseMemberStruct *m = InternalNextPresent(member->Next);
    if (m)
        m->InUse++;
    if (member->InUse > 0)
        member->InUse--;
    InternalUnlock(swarm);
    *next = m;
    return m ? 1 : 0;
}

int BitBase_UseMember(BitBaseStruct *swarm, BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (member == nullptr || !InternalLock(swarm))
        return 0;
    int linked = 0;
    for (BitBaseMemberStruct *m = swarm->Members; m && !linked; m = m->Next)
        linked = m == member;
    if (linked)
        member->InUse++;
    InternalUnlock(swarm);
    return linked;
}

int BitBase_ReleaseMember(BitBaseStruct *swarm, BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    if (!InternalLock(swarm))
        return 0;
    if (member->InUse > 0)
        member->InUse--;
    InternalUnlock(swarm);
    return 1;
}

int BitBaseMember_GetPeer(BitBaseMemberStruct *member, BitPeerStruct **peer) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(peer);
    *peer = member->Connection;
    return member->Connection != nullptr;
}

// 1 when a member's transport cannot report `address` (and `port`, when
// compared): it was dialed to another (an outgoing member) or accepted from
// another, and reports that one while open and none once closed.
static int InternalElsewhere(const BitBaseMemberStruct *m, const uint8_t address[4], int port,
                             int comparePorts) {
    const uint8_t *known = InternalOwnAddress(m);
    const int knownPort = m->Accepted ? m->RemotePort : m->Port;
    if (knownPort == 0 && memcmp(known, kNoAddress, 4) == 0)
        return 0;
    return memcmp(known, address, 4) != 0 || (comparePorts && knownPort != port);
}

int BitBase_FindMemberByAddress(BitBaseStruct *swarm, const uint8_t address[4], int port,
                                BitBaseMemberStruct **member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    int comparePorts = 1;
    if (swarm->Manager)
        swarm->Owner.GetComparePorts(swarm->Manager, &comparePorts);
    const int sought = memcmp(address, kNoAddress, 4) != 0;
    if (!InternalLock(swarm))
        return 0;
    auto matches = [&](BitBaseMemberStruct *m) {
        // The member's own record first: the connection's is another line.
        if (m->Removed || (sought && InternalElsewhere(m, address, port, comparePorts)))
            return 0;
        BitPeerStruct *p = m->Connection;
        if (p == nullptr || p->State == BITPEER_STATE_FAILURE || p->Transport == nullptr)
            return 0;
        uint8_t at[4] = {0, 0, 0, 0};
        int atPort = 0;
        Transport_GetRemoteAddress(p->Transport, at, &atPort);
        if (memcmp(at, address, 4) != 0 || (comparePorts && atPort != port))
            return 0;
        m->InUse++;
        *member = m;
        return 1;
    };
    InternalVisitAt(swarm, address, matches);
    InternalUnlock(swarm);
    return *member ? 1 : 0;
}

// 1 when the member holds a connection from the address that is not closing.
// The caller holds the swarm's lock.
static int InternalLiveAtAddress(const BitBaseMemberStruct *m, const uint8_t address[4]) {
    const BitPeerStruct *p = m->Connection;
    uint8_t at[4] = {0, 0, 0, 0};
    int atPort = 0;
    if (m->Removed || p == nullptr || p->State >= BITPEER_STATE_FAILURE ||
        p->Transport == nullptr || !Transport_GetRemoteAddress(p->Transport, at, &atPort))
        return 0;
    return memcmp(at, address, 4) == 0;
}

// The members connected from an address that are not closing.
static int InternalCountAtAddress(BitBaseStruct *s, const uint8_t address[4]) {
    int count = 0;
    if (!InternalLock(s))
        return 0;
    InternalVisitAt(s, address, [&](BitBaseMemberStruct *m) {
        count += InternalLiveAtAddress(m, address);
        return 0;
    });
    InternalUnlock(s);
    return count;
}

// When the connection moved its last block either way (or was made, when
// none moved yet).
static double InternalLastActive(const BitPeerStruct *p) {
    double last = p->ContactTime;
    if (p->LastBlockTime > last)
        last = p->LastBlockTime;
    if (p->LastSentTime > last)
        last = p->LastSentTime;
    return last;
}

// An address holding its cap of connections: the one of them that moved no
// block for the longest, at least BITBASE_GIVE_WAY_SECONDS, gives way
// (InternalGiveWay) so that a new connection from the address is taken. A
// host's idle connections then cannot keep out a good peer behind the same
// address, and one that moves blocks keeps its place. 1 when one gave way.
// The member of the address that would give way, if any; the caller holds
// the swarm's lock.
static BitBaseMemberStruct *InternalQuietest(BitBaseStruct *s, const uint8_t address[4],
                                             double now) {
    BitBaseMemberStruct *quietest = nullptr;
    double quietSince = 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        if (!InternalLiveAtAddress(m, address))
            continue;
        const double since = InternalLastActive(m->Connection);
        if (now - since >= (double)BITBASE_GIVE_WAY_SECONDS &&
            (quietest == nullptr || since < quietSince)) {
            quietest = m;
            quietSince = since;
        }
    }
    return quietest;
}

// A plain TCP connection that gives way is not closed but handed to the
// manager, which holds it unread for a while (Owner.HoldGivenWay): a host
// that reopens each closed connection a second later would otherwise be back
// at once with a fresh one, taking each place as it opens, one a second,
// before a good peer's connection held for room is offered it. The member is
// closed without its transport (what it had buffered does not matter: it is
// never taken on again), which the manager then owns; on the manager's
// thread, where accepted connections are handed to the swarm.
static int InternalGiveWay(BitBaseStruct *s, const uint8_t address[4], double now) {
    if (!InternalLock(s))
        return 0;
    BitBaseMemberStruct *quietest = InternalQuietest(s, address, now);
    if (quietest)
        quietest->GaveWay = 1;
    InternalUnlock(s);
    if (quietest == nullptr)
        return 0;
    BitPeerStruct *p = quietest->Connection;
    TransportStruct *t = p->Transport;
    int type = 0, protocol = 0;
    const int hold = s->Manager && BitBase_HasOwner(s) && t && Transport_IsOpen(t) &&
                     Transport_GetType(t, &type) && type == TRANSPORT_TYPE_NORMAL &&
                     Transport_GetProtocol(t, &protocol) && protocol == SOCKET_PROTOCOL_TCP;
    // Closing the member's stream closes its transport: the stream lets go of
    // it first when it is to be held.
    if (hold)
        Stream_SetTransport(p->Stream, nullptr);
    const char rule[] = "Idle, gives way to a new connection from its address";
    BitPeer_NoticeRule(p, rule, 0);
    BitPeer_Close(p, rule, 0);
    if (hold) {
        const int locked = InternalLock(s); // members are looked up by address under it
        BitPeer_SetTransport(p, nullptr);
        if (locked)
            InternalUnlock(s);
        s->Owner.HoldGivenWay(s->Manager, t, address);
    }
    return 1;
}

int BitBase_AddressIsFull(BitBaseStruct *swarm, const uint8_t address[4]) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(address);
    return InternalCountAtAddress(swarm, address) >= BITBASE_ACCEPTED_PER_ADDRESS ? 1 : 0;
}

int BitBase_AddressHasRoom(BitBaseStruct *swarm, const uint8_t address[4]) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(address);
    BitBaseStruct *s = swarm;
    if (s->HardPeerLimit >= 1 && s->MemberCount >= s->HardPeerLimit)
        return 0;
    if (InternalCountAtAddress(s, address) < BITBASE_ACCEPTED_PER_ADDRESS)
        return 1;
    if (!InternalLock(s))
        return 0;
    const int room = InternalQuietest(s, address, BitBase_Now(s)) != nullptr;
    InternalUnlock(s);
    return room;
}

static BitBaseMemberStruct *InternalNewMember(BitPeerStruct *peer) {
    BitBaseMemberStruct *m = ZYL_NEW(BitBaseMemberStruct);
    m->Tag = kMemberTag;
    m->Connection = peer;
    return m;
}

// ---------------------------------------------------------------------------
// Admission and connects
// ---------------------------------------------------------------------------

int BitBase_ApplyPeerSettings(BitPeerStruct *peer, BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitPeer_SetVerbose(peer, 0);
    BitPeer_SetParent(peer, swarm->Base);
    BitPeer_SetPieceOrder(peer, swarm->PieceOrder);
    BitPeer_SetHaveSuppression(peer, swarm->HaveSuppression);
    BitPeer_SetRequestDepth(peer, swarm->RequestParameter);
    BitPeer_SetChokeHandoff(peer, swarm->ChokeHandoff);
    BitPeer_SetSeedingMode(peer, swarm->SeedingMode);
    BitPeer_SetPeerParameter(peer, swarm->PeerParameter);
    return BitPeer_SetState(peer, BITPEER_STATE_CONTACT);
}

int BitBase_Contact(BitBaseStruct *swarm, BitPeerStruct *peer) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(peer);
    BitBaseStruct *s = swarm;
    if (s->HardPeerLimit >= 1 && s->MemberCount >= s->HardPeerLimit) {
        BitBase_Log(s, "Too many connected peers (%d >= %d)", s->MemberCount, s->HardPeerLimit);
        return 0;
    }
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    TransportStruct *transport = nullptr;
    BitPeer_GetTransport(peer, &transport);
    if (transport)
        Transport_GetRemoteAddress(transport, address, &port);
    BitBaseMemberStruct *old = nullptr;
    if (BitBase_FindMemberByAddress(s, address, port, &old)) {
        BitPeerStruct *other = old->Connection;
        const int state = other->State;
        if (state >= BITPEER_STATE_SELECT && state <= BITPEER_STATE_GOOD) {
            BitBase_Log(s, "Already connected [%d.%d.%d.%d:%d] [%d:%s]", address[0], address[1],
                        address[2], address[3], port, state, BitPeer_GetStateName(state));
            BitBase_ReleaseMember(s, old);
            return 0;
        }
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                  "Overriding existing connection [%d.%d.%d.%d:%d] [%d:%s]\n", address[0],
                  address[1], address[2], address[3], port, state, BitPeer_GetStateName(state));
        BitPeer_Close(other, "Connect override", 0);
        BitBase_RemoveMember(s, old);
        BitBase_ReleaseMember(s, old);
    }
    const int held = InternalCountAtAddress(s, address);
    if (held >= BITBASE_ACCEPTED_PER_ADDRESS && !InternalGiveWay(s, address, BitBase_Now(s))) {
        BitBase_Log(s, "Too many connections from [%d.%d.%d.%d] (%d)", address[0], address[1],
                    address[2], address[3], held);
        return 0;
    }
    IPListMemberStruct *entry = nullptr;
    if (s->IPList && !IPList_Find(address, s->IPList, &entry, 1, port)) {
        if (IPList_AddMember(&entry, s->IPList, address, port) && entry)
            IPList_SetOrigin(entry, IPLIST_ORIGIN_ACCEPTED);
    }
    if (entry) {
        int state = 0;
        IPList_GetState(entry, &state);
        if (state == IPLIST_STATE_FILTERED || state == IPLIST_STATE_BLOCKED) {
            BitBase_Log(s, "This peer has been blocked or filtered");
            return 0;
        }
        IPList_SetState(s->IPList, IPLIST_STATE_CONTACT, entry);
    }
    // The handshake bytes already read stay in the stream for the swarm's steps.
    const int type = peer->ConnectionType;
    BitBase_ApplyPeerSettings(peer, s);
    peer->ConnectionType = type;
    BitBaseMemberStruct *m = InternalNewMember(peer);
    m->Accepted = 1;
    memcpy(m->Remote, address, 4);
    m->RemotePort = port;
    BitBase_AddMember(s, m);
    BitBase_ReleaseMember(s, m);
    if (peer->State == BITPEER_STATE_CONTACT)
        SharedField_Store(s->ContactCount, SharedField_Load(s->ContactCount) + 1);
    return 1;
}

int BitBase_NextConnectionType(int current, BitBaseStruct *swarm, int *next) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(next);
    *next = 0;
    static const int kOrder[] = {BITPEER_TYPE_PE, BITPEER_TYPE_MUNGE, BITPEER_TYPE_PLAINTEXT,
                                 BITPEER_TYPE_NORMAL};
    int allowed = BITPEER_TYPE_NORMAL | BITPEER_TYPE_MUNGE | BITPEER_TYPE_PE;
    if (swarm->Manager)
        swarm->Owner.GetConnectionTypes(swarm->Manager, &allowed);
    int closed = 0;
    if (swarm->Content)
        Content_GetClosed(swarm->Content, &closed);
    if (closed)
        allowed &= BITPEER_TYPE_PE;
    int start = 0;
    if (current != 0) {
        start = 4;
        for (int i = 0; i < 4; i++)
            if (kOrder[i] == current)
                start = i + 1;
    }
    for (int i = start; i < 4; i++) {
        if (allowed & kOrder[i]) {
            *next = kOrder[i];
            return 1;
        }
    }
    return 0;
}

int BitBase_NextTransportType(int *next, BitBaseStruct *swarm, int current) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(next);
    *next = 0;
    int allowed = TRANSPORT_TYPE_NORMAL;
    if (swarm->Manager)
        swarm->Owner.GetTransports(swarm->Manager, &allowed);
    for (int type = current + 1; type <= TRANSPORT_TYPE_COUNT; type++) {
        if (allowed & type) {
            *next = type;
            return 1;
        }
    }
    return 0;
}

int BitBase_ContactPeer(BitBaseStruct *swarm, BitBaseMemberStruct *member, const uint8_t address[4],
                        int port, TransportStruct *transport) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(transport);
    BitBaseStruct *s = swarm;
    if (s->HardPeerLimit >= 1 && s->MemberCount >= s->HardPeerLimit)
        return 0;
    BitBaseMemberStruct *found = nullptr;
    if (BitBase_FindMemberByAddress(s, address, port, &found)) {
        BitBase_ReleaseMember(s, found);
        return 0;
    }
    if (member && member->Connection && member->Connection->ConnectionType == BITPEER_TYPE_PE)
        BitPeer_LoadKeyPair(member->Connection);
    if (!Transport_Open(transport) || !Transport_SetBlocking(transport))
        return 0;
    int type = 0;
    Transport_GetType(transport, &type);
    BitBase_Log(s, "Contacting peer [%d.%d.%d.%d:%d] [%.8X] [%X]", address[0], address[1],
                address[2], address[3], port, Manager_HandleId(transport), type);
    if (s->Manager)
        s->Owner.AddConnect(s->Manager);
    return Transport_Connect(transport, address, port);
}

// 1 when `type` is one BitBase_NextConnectionType may yield now.
static int InternalTypeAllowed(BitBaseStruct *s, int type) {
    int next = 0;
    for (int more = BitBase_NextConnectionType(0, s, &next); more;
         more = BitBase_NextConnectionType(next, s, &next))
        if (next == type)
            return 1;
    return 0;
}

// BitBase_Connect with the connection type to try first: `type` when it is
// allowed, else the first of the usual order.
static int InternalConnect(TransportStruct *transport, const uint8_t address[4],
                           BitBaseStruct *swarm, int port, int type) {
    if (!BitBase_ContactPeer(swarm, nullptr, address, port, transport))
        return 0;
    if (type == 0 || !InternalTypeAllowed(swarm, type))
        BitBase_NextConnectionType(0, swarm, &type);
    BitPeerStruct *peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetTransport(peer, transport);
    BitPeer_SetDirection(peer, BITPEER_DIRECTION_OUTGOING);
    BitPeer_SetConnectionType(peer, type);
    BitBase_ApplyPeerSettings(peer, swarm);
    if (type == BITPEER_TYPE_PE)
        BitPeer_LoadKeyPair(peer);
    char names[80];
    BitPeer_TypeName(type, names, sizeof names);
    BitBase_Log(swarm, "Attempting connection type [%s]", names);
    BitBaseMemberStruct *m = InternalNewMember(peer);
    memcpy(m->Address, address, 4);
    m->Port = port;
    BitBase_AddMember(swarm, m);
    BitBase_ReleaseMember(swarm, m);
    swarm->Connecting++;
    return 1;
}

int BitBase_Connect(TransportStruct *transport, const uint8_t address[4], BitBaseStruct *swarm,
                    int port) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalConnect(transport, address, swarm, port, 0);
}

int BitBase_RetryNextType(BitBaseStruct *swarm, BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitPeerStruct *p = member->Connection;
    // An accepted connection has no address of ours to call back.
    if (p == nullptr || p->Transport == nullptr || member->Port == 0 ||
        Transport_IsAccepted(p->Transport) == 1)
        return 0;
    char oldName[80], newName[80];
    BitPeer_TypeName(p->ConnectionType, oldName, sizeof oldName);
    int type = 0;
    if (!BitBase_NextConnectionType(p->ConnectionType, swarm, &type)) {
        int transport = 0, next = 0;
        Transport_GetType(p->Transport, &transport);
        if (!BitBase_NextTransportType(&next, swarm, transport))
            return 0;
        Transport_SetType(p->Transport, next);
        Stream_SetTransport(p->Stream, p->Transport);
        if (!BitBase_NextConnectionType(0, swarm, &type))
            return 0;
    }
    BitPeer_TypeName(type, newName, sizeof newName);
    BitBase_Log(swarm, "Failed to connect using [%s], trying [%s]", oldName, newName);
    BitPeer_Reset(p);
    p->ConnectionType = type;
    member->HandshakeStart = 0;
    if (!BitBase_ContactPeer(swarm, member, member->Address, member->Port, p->Transport))
        return 0;
    return BitPeer_SetState(p, BITPEER_STATE_CONTACT);
}

// An outgoing connection still connecting or in its handshake: each holds a
// socket and a record until it turns Good or fails.
static int InternalConnecting(const BitBaseMemberStruct *m) {
    const BitPeerStruct *p = m->Connection;
    return !m->Removed && p && m->Port != 0 && p->State >= BITPEER_STATE_CONTACT &&
           p->State < BITPEER_STATE_GOOD;
}

// 1 when the limits of the swarm and the manager leave room for one more
// outgoing connect.
static int InternalRoomToConnect(BitBaseStruct *s) {
    if (!s->Active || !s->OutboundEnabled ||
        (s->HardPeerLimit >= 1 && s->MemberCount >= s->HardPeerLimit))
        return 0;
    if (s->SoftPeerLimit >= 1 && s->MemberCount >= s->SoftPeerLimit) {
        BitBase_Log(s, "Soft peer limit hit - no outbound requests (%d >= %d)", s->MemberCount,
                    s->SoftPeerLimit);
        return 0;
    }
    if (s->Manager) {
        BitBaseConnectLoadStruct load = {};
        s->Owner.GetConnectLoad(s->Manager, &load);
        if (load.ActiveLimit > 0 && load.Active > load.ActiveLimit) {
            BitBase_Log(s, "Active connects limit hit (%d > %d)", load.Active, load.ActiveLimit);
            return 0;
        }
        if (load.HandshakeLimit >= 1 && load.Handshakes > load.HandshakeLimit) {
            BitBase_Log(s, "Handshake connects limit hit (%d > %d)", load.Handshakes,
                        load.HandshakeLimit);
            return 0;
        }
    }
    return 1;
}

// Connects to the next pending address; 0 when none is left.
static int InternalConnectNext(BitBaseStruct *s) {
    IPListMemberStruct *entry = nullptr;
    if (s->IPList == nullptr || !IPList_GetNextPending(s->IPList, &entry) || entry == nullptr)
        return 0;
    uint8_t address[4];
    int port = 0;
    IPList_GetAddress(address, entry, &port);
    IPList_SetState(s->IPList, IPLIST_STATE_CONTACT, entry);
    // A peer reached before is met with the handshake that worked then.
    int worked = 0;
    IPList_GetHandshakeType(entry, s->IPList, &worked);
    TransportStruct *transport = nullptr;
    Transport_Create(&transport);
    int type = TRANSPORT_TYPE_NORMAL;
    BitBase_NextTransportType(&type, s, 0);
    Transport_SetType(transport, type ? type : TRANSPORT_TYPE_NORMAL);
    if (!InternalConnect(transport, address, s, port, worked)) {
        IPList_SetState(s->IPList, IPLIST_STATE_PENDING, entry);
        int protocol = 0;
        Transport_GetProtocol(transport, &protocol);
        if (protocol != 2)
            Transport_Destroy(&transport);
    }
    return 1;
}

// Whether a pass is due: the connect interval has passed since the last (or
// the swarm has no member), or the last pass left due addresses without a
// place and BITBASE_REFILL_MS has passed, so that a connect that ended makes
// room for the next address soon, not an interval later.
static int InternalPassDue(const BitBaseStruct *s, double now) {
    const double since = now - s->LastConnectPass;
    if (s->MemberCount < 1 || since >= s->ConnectInterval || since < 0)
        return 1;
    return s->ConnectBacklog && since * 1000.0 >= (int)BITBASE_REFILL_MS;
}

int BitBase_ConnectPass(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    const double now = BitBase_Now(s);
    if (!InternalPassDue(s, now))
        return 1;
    // The pace: BITBASE_CONNECTS_PER_SECOND since the last pass, at most a
    // burst's worth (also at the first pass).
    const double since = s->LastConnectPass > 0 ? now - s->LastConnectPass : 0;
    if (s->LastConnectPass == 0 || since < 0)
        s->ConnectCredit = BITBASE_CONNECT_BURST;
    else
        s->ConnectCredit = std::min<double>(
            BITBASE_CONNECT_BURST, s->ConnectCredit + since * (int)BITBASE_CONNECTS_PER_SECOND);
    s->LastConnectPass = now;
    s->ConnectBacklog = 0;
    // Expiry is a matter of an hour: once a second is enough, however often
    // the passes run (every cycle when the interval is 0).
    const double sinceExpire = now - s->LastExpire;
    if (s->IPList && (s->LastExpire == 0 || sinceExpire < 0 || sinceExpire >= 1.0)) {
        s->LastExpire = now > 0 ? now : 1e-9;
        IPList_Expire(s->IPList);
    }
    // With nothing due (the usual case for a seed) the pass skips the walks
    // over every member below, which with hundreds of them and a pass each
    // cycle were a good part of the swarm's processor time.
    if (s->IPList == nullptr || !IPList_MayHaveDue(s->IPList))
        return 1;
    // A pass fills the free places of the connects in flight, so that an
    // address that never answers holds up one place, not every address behind
    // it. What the places or the pace leave waits for the next pass, which
    // then comes within BITBASE_REFILL_MS.
    // The members connecting are counted by the pass's steps: a walk over
    // every member here, ten passes a second, touched 2,000 quiet ones.
    int places = BITBASE_CONNECTS_IN_FLIGHT - s->Connecting;
    for (;;) {
        if (places < 1 || s->ConnectCredit < 1) {
            s->ConnectBacklog = 1;
            break;
        }
        if (!InternalRoomToConnect(s) || !InternalConnectNext(s))
            break;
        places--;
        s->ConnectCredit -= 1;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// The tick
// ---------------------------------------------------------------------------

// The peer list's entry of a connection, or null.
static IPListMemberStruct *InternalListEntry(BitBaseStruct *s, BitPeerStruct *p) {
    uint8_t address[4];
    int port = 0;
    IPListMemberStruct *entry = nullptr;
    if (s->IPList == nullptr || p->Transport == nullptr ||
        !Transport_GetRemoteAddress(p->Transport, address, &port) ||
        !IPList_Find(address, s->IPList, &entry, 1, port))
        return nullptr;
    return entry;
}

// The bytes the connection's peer has sent in all.
static int64_t InternalInputTotal(const BitPeerStruct *p) {
    BufferIOStruct *in = nullptr;
    int64_t total = 0;
    if (Stream_GetInBuffer(p->Stream, &in) && in)
        BufferIO_GetTotal(in, &total);
    return total;
}

int BitBase_HandshakeFailure(BitBaseStruct *swarm, BitBaseMemberStruct *member,
                             const char *reason) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitPeerStruct *p = member->Connection;
    // The handshake that worked before failed after the peer answered, or
    // was left unanswered: the next attempt starts the usual order again (the
    // peer may have changed what it takes). A connect refused or closed at
    // once (the peer's program not listening for now) says nothing of it.
    int worked = 0;
    const int heard =
        member->HandshakeStart > 0 &&
        (InternalInputTotal(p) > member->HandshakeInput ||
         BitBase_Now(swarm) - member->HandshakeStart >= (double)BITBASE_HANDSHAKE_ANSWER_SECONDS);
    IPListMemberStruct *entry =
        BitPeer_IsIncoming(p) || !heard ? nullptr : InternalListEntry(swarm, p);
    if (entry && IPList_GetHandshakeType(entry, swarm->IPList, &worked) &&
        worked == p->ConnectionType)
        IPList_SetHandshakeType(entry, swarm->IPList, 0);
    BitPeer_Close(p, reason, 1);
    return BitBase_RetryNextType(swarm, member);
}

static void InternalHandshakeFailure(BitBaseStruct *s, BitBaseMemberStruct *m, const char *reason) {
    BitBase_HandshakeFailure(s, m, reason);
}

static void InternalMarkConnected(BitBaseStruct *s, BitPeerStruct *p) {
    IPListMemberStruct *entry = InternalListEntry(s, p);
    if (entry == nullptr)
        return;
    IPList_SetConnected(entry, s->IPList);
    if (!BitPeer_IsIncoming(p))
        IPList_SetHandshakeType(entry, s->IPList, p->ConnectionType);
}

int BitBase_HandshakeAnswered(BitBaseMemberStruct *member) {
    ZYL_CHECK_TAG(member, kMemberTag);
    return member->HandshakeStart == 0 ||
           InternalInputTotal(member->Connection) > member->HandshakeInput;
}

// The bytes of the blocks asked of an unchoking peer and not yet received.
static int64_t InternalPeerInflow(const BitPeerStruct *p) {
    if (p == nullptr || p->PeerChoking || p->State != BITPEER_STATE_GOOD)
        return 0;
    int sent = 0, slice = CONTENT_DEFAULT_SLICE_SIZE;
    Slice_GetSentCount(p->Requests, &sent);
    if (p->Content)
        Content_GetSliceSize(p->Content, &slice);
    return (int64_t)sent * slice;
}

// At the start of a pass: what every connection has on its way, summed, how
// many had a short pipe lately and how many are idle. `awake`: only the
// members not quiet, in the cycles that leave the quiet ones out. A quiet one
// adds nothing there: it has nothing asked of it, and we may ask it for
// nothing (it chokes us, or holds nothing we want), so neither its pipe nor
// its being idle paces or takes a block.
static void InternalTallyMembers(BitBaseStruct *s, double now, int awake) {
    s->InflowBytes = 0;
    s->ShortPipes = 0;
    s->IdleMembers = 0;
    for (BitBaseMemberStruct *m = awake ? s->Awake : s->Members; m;
         m = awake ? m->AwakeNext : m->Next) {
        s->InflowBytes += InternalPeerInflow(m->Connection);
        if (m->ShortPipeAt > 0 && now - m->ShortPipeAt < (double)BITBASE_SHORT_PIPE_SECONDS)
            s->ShortPipes++;
        s->IdleMembers += BitPeer_IsIdle(m->Connection);
    }
}

// 1 when a connection has blocks on their way and the swarm's connections
// together have a batch of the wait on its way: they go on sending while we
// sleep, whether one peer has the batch or many slow peers a few blocks each.
// Not while a connection of the swarm has a short pipe: blocks held by a slow
// peer count toward the batch but hardly move, while a fast peer that answers
// a few requests at a time would sit idle for each pause and wait for our
// next requests, its transfer paced by the pauses, not by the peer.
static int InternalInflow(const BitBaseStruct *s, const BitPeerStruct *p) {
    return InternalPeerInflow(p) > 0 && s->InflowBytes >= BITBASE_INFLOW_BYTES &&
           s->ShortPipes == 0;
}

// After a read: a connection that had requests out and received every block
// it waited for, all asked since it last waited on nothing (`busy`, 0: it
// waited on nothing before the read) and less than BITBASE_SHORT_PIPE_MS
// before `now`, the read's blocks at BITBASE_SHORT_PIPE_RATE or more over
// that time, drained its pipe fast. Two such reads in a row answer faster
// than the wait may pause. One of many peers sharing a paced link gets its
// few blocks at its share of the link; now and then the link's queue hands
// one of them its blocks in a burst, once, which is no short pipe.
static void InternalNoteShortPipe(BitBaseMemberStruct *m, double busy, int64_t received,
                                  double now) {
    const BitPeerStruct *p = m->Connection;
    int sent = 0;
    Slice_GetSentCount(p->Requests, &sent);
    const double took = now - busy;
    const int drained =
        busy > 0 && sent == 0 && p->BytesReceived > received &&
        took < (double)BITBASE_SHORT_PIPE_MS / 1000.0 &&
        (double)(p->BytesReceived - received) >= (double)BITBASE_SHORT_PIPE_RATE * took;
    if (drained && m->DrainedFast)
        m->ShortPipeAt = now > 0 ? now : 1e-9;
    m->DrainedFast = (uint8_t)drained;
}

// Registers a connection for the manager's wait: input it may take now, output
// it has queued; a rate limit that holds either back is a deadline instead.
static void InternalWatchGood(BitBaseStruct *s, BitBaseMemberStruct *m, uint64_t key, double now) {
    BitPeerStruct *p = m->Connection;
    int watch = 0;
    if (m->NextReadTime > now)
        s->Owner.WakeAt(s->Manager, m->NextReadTime);
    else
        watch |= BITBASE_WATCH_READ | (InternalInflow(s, p) ? BITBASE_WATCH_INFLOW : 0);
    if (Stream_HasOutput(p->Stream)) {
        if (m->NextWriteTime > now)
            s->Owner.WakeAt(s->Manager, m->NextWriteTime);
        else
            watch |= BITBASE_WATCH_WRITE;
    }
    s->Owner.WatchTraffic(s->Manager, p->Transport, key, watch);
}

// 1 when a connection waiting for the peer's handshake would read nothing:
// its poll found no input, none is buffered and nothing is queued to send.
// Hundreds of peers that take the connect and never answer were each read
// twice a cycle, most of a crowd fetch's processor time.
static int InternalAwaitingHandshake(BitPeerStruct *p, int unready) {
    if (!unready || p->State != BITPEER_STATE_NEGOTIATE || Stream_HasOutput(p->Stream))
        return 0;
    uint8_t *data = nullptr;
    int held = 0;
    Stream_Peek(p->Stream, &data, &held);
    return held == 0;
}

// A connection still in its handshake: its input, its queued output or, while
// an outgoing connect is in progress, its completion. A step that moved it to
// another state lets the next one run at once. One that made it Good ran its
// first Good step as well, which registered its wait: a cycle at once for
// each handshake done was half the cycles among 2,000 peers.
static void InternalWatchHandshake(BitBaseStruct *s, BitPeerStruct *p, int before, double now) {
    if (s->Manager == nullptr || before >= BITPEER_STATE_GOOD || p->State >= BITPEER_STATE_GOOD)
        return;
    // A step that moved it to another state lets the next one run at once,
    // but for one that now waits for the peer's handshake with none of it
    // read: its socket in the wait serves it (a wake for each completed
    // connect was most of the cycles among hundreds of silent hosts).
    if (p->State != before && !InternalAwaitingHandshake(p, 1)) {
        s->Owner.WakeAt(s->Manager, now);
        return;
    }
    if (p->Transport == nullptr || !Transport_IsOpen(p->Transport))
        return;
    int watch = BITBASE_WATCH_READ;
    const int connecting = p->State == BITPEER_STATE_CONTACT || p->State == BITPEER_STATE_HANDOFF;
    if ((connecting && !BitPeer_IsIncoming(p)) || Stream_HasOutput(p->Stream))
        watch |= BITBASE_WATCH_WRITE;
    s->Owner.WatchTraffic(s->Manager, p->Transport, 0, watch);
}

// 1 when the cycle's poll found nothing to read on the connection and its
// stream holds no whole message (at most the start of one, which a slow peer
// leaves there most cycles): a read would only find the socket empty.
static int InternalNothingToRead(BitBaseMemberStruct *m) {
    int ready = 0;
    return m->Unready && Stream_HasMessage(m->Connection->Stream, &ready) && !ready;
}

static int InternalStepGood(BitBaseStruct *s, BitBaseMemberStruct *m, double now) {
    BitPeerStruct *p = m->Connection;
    const int64_t before = p->BytesReceived + p->BytesSent;
    if ((m->NextReadTime == 0 || m->NextReadTime <= now) && !InternalNothingToRead(m)) {
        int waiting = 0;
        Slice_GetSentCount(p->Requests, &waiting);
        const double busy = waiting > 0 ? p->BusySince : 0;
        const int64_t received = p->BytesReceived;
        if (!BitPeer_ReadMessages(p)) {
            BitPeer_Close(p, "Read Handler", 1);
            return 0;
        }
        InternalNoteShortPipe(m, busy, received, now);
    }
    if (p->State == BITPEER_STATE_GOOD && (m->NextWriteTime == 0 || m->NextWriteTime <= now)) {
        if (!BitPeer_Process(p)) {
            BitPeer_Close(p, "Write Handler", 1);
            return 0;
        }
    }
    const int64_t moved = p->BytesReceived + p->BytesSent - before;
    if (s->Manager && p->Transport && p->State == BITPEER_STATE_GOOD)
        InternalWatchGood(s, m, (uint64_t)moved, now);
    return 1;
}

int BitBase_StepMember(BitBaseStruct *swarm, BitBaseMemberStruct *member, int writable,
                       double now) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitBaseStruct *s = swarm;
    BitPeerStruct *p = member->Connection;
    const int state = p->State;
    if (state >= BITPEER_STATE_FAILURE)
        return 0;
    const int encrypted = (p->ConnectionType & (BITPEER_TYPE_PLAINTEXT | BITPEER_TYPE_PE)) != 0;
    if (state > BITPEER_STATE_CONTACT && state < BITPEER_STATE_GOOD && !p->HandshakeCounted &&
        member->HandshakeStart > 0 && BitBase_HandshakeAnswered(member))
        BitPeer_CountHandshake(p);
    switch (state) {
    case BITPEER_STATE_CONTACT:
    case BITPEER_STATE_HANDOFF:
        if (BitPeer_IsIncoming(p)) {
            if (!BitPeer_HasData(p))
                return 1;
            if (encrypted) {
                BitPeer_SetState(p, BITPEER_STATE_KEY_EXCHANGE);
            } else if (!BitPeer_SyncMungeHandshake(p)) {
                InternalHandshakeFailure(s, member, "Handshake Phase (Sync)");
                return 0;
            }
            return 1;
        }
        if (!writable)
            return 1;
        if (IPListMemberStruct *entry = InternalListEntry(s, p))
            IPList_SetAnswered(entry, s->IPList);
        member->HandshakeStart = now > 0 ? now : 1e-9;
        member->HandshakeInput = InternalInputTotal(p);
        BitPeer_SetState(p, encrypted ? BITPEER_STATE_KEY_EXCHANGE : BITPEER_STATE_SELECT);
        return 1;
    case BITPEER_STATE_SELECT:
        if (BitPeer_Flush(p) && !BitPeer_StartHandshake(p)) {
            InternalHandshakeFailure(s, member, "Handshake Phase (Write)");
            return 0;
        }
        if (!BitPeer_Fill(p)) {
            InternalHandshakeFailure(s, member, "Handshake Phase (Select)");
            return 0;
        }
        return 1;
    case BITPEER_STATE_KEY_EXCHANGE:
        if (!BitPeer_CryptoStep(p)) {
            InternalHandshakeFailure(s, member, "Handshake Phase (KeyExchange)");
            return 0;
        }
        break;
    case BITPEER_STATE_NEGOTIATE:
        if (BitPeer_HasData(p)) {
            if (!BitPeer_ReadHandshake(p)) {
                InternalHandshakeFailure(s, member, "Handshake Phase (Read)");
                return 0;
            }
            if (p->State == BITPEER_STATE_GOOD) {
                member->GoodTime = now;
                InternalMarkConnected(s, p);
                // Messages that came with the handshake are read at once.
                return InternalStepGood(s, member, now);
            }
        }
        break;
    case BITPEER_STATE_GOOD:
        return InternalStepGood(s, member, now);
    default:
        return 1;
    }
    if (!BitPeer_Fill(p)) {
        InternalHandshakeFailure(s, member, "Handshake Phase (Negotiate)");
        return 0;
    }
    return 1;
}

int BitBase_ApplyMemberShaping(BitBaseMemberStruct *member, BitBaseStruct *swarm, double now) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_TAG(member, kMemberTag);
    BitBaseStruct *s = swarm;
    TransportStruct *t = member->Connection->Transport;
    if (t == nullptr)
        return 0;
    int receive = s->DownloadLimit, send = s->UploadLimit;
    if (s->RateSplit == 1 && s->MemberCount > 0) {
        receive /= s->MemberCount;
        send /= s->MemberCount;
    }
    Transport_SetRateLimits(t, receive, send);
    if (member->NextReadTime < now) {
        int ms = 0;
        Transport_GetReadDelay(t, &ms);
        member->NextReadTime = ms > 0 ? now + ms / 1000.0 : 0;
    }
    if (member->NextWriteTime < now) {
        int ms = 0;
        Transport_GetWriteDelay(t, &ms);
        member->NextWriteTime = ms > 0 ? now + ms / 1000.0 : 0;
    }
    return 1;
}

// 1 when a Good connection's step would find nothing to do: its poll found
// nothing to read and nothing is buffered, it has nothing queued to send, no
// block is asked either way and we may ask it for none. Such a connection
// (an idle peer, or one that went silent after its handshake) costs its poll
// and its timers, not a read and a pass over its queues every cycle.
static int InternalQuiet(BitPeerStruct *p) {
    if (p->State != BITPEER_STATE_GOOD || p->KeepAlivePending || Stream_HasOutput(p->Stream) ||
        !Slice_IsEmpty(p->Requests) || !Slice_IsEmpty(p->Responses))
        return 0;
    if (p->Interested && (!p->PeerChoking || p->AllowedFastCount > 0))
        return 0;
    uint8_t *data = nullptr;
    int held = 0;
    Stream_Peek(p->Stream, &data, &held);
    return held == 0;
}

// Adds a batch member's transport to the poll of plain sockets: a connect in
// progress for reading and writing, a Good connection or one waiting for the
// peer's handshake for reading. Returns 1 when one of the latter was added (its
// readiness then tells whether its step would find anything to read).
static int InternalAddToPoll(BitBaseStruct *s, BitPeerStruct *p, int added[2]) {
    int type = 0;
    if (p->Transport == nullptr || !Transport_IsOpen(p->Transport) ||
        !Transport_GetType(p->Transport, &type) || (type != 1 && type != 2))
        return 0;
    // Only a connect in progress asks whether its transport is writable; the
    // other states read and write until the transport would block.
    const int connecting = p->State == BITPEER_STATE_CONTACT || p->State == BITPEER_STATE_HANDOFF;
    const int k = type == TRANSPORT_TYPE_NORMAL ? 0 : 2;
    if (connecting) {
        Transport_SelectAdd(p->Transport, s->Sets[k]);
        Transport_SelectAdd(p->Transport, s->Sets[k + 1]);
        added[k / 2]++;
        return 0;
    }
    if ((p->State != BITPEER_STATE_GOOD && p->State != BITPEER_STATE_NEGOTIATE) ||
        type != TRANSPORT_TYPE_NORMAL || !Transport_SelectAdd(p->Transport, s->Sets[0]))
        return 0;
    added[0]++;
    return 1;
}

// 1 when the manager's last wait (numbered `wait`) watched a connection still
// being set up and found nothing on it: an outgoing plain connect in
// progress, watched for its completion, or one waiting for its peer's
// handshake with nothing read, watched for input. A poll now would mostly
// find the same; what came since the wait is found by the next one, which
// watches the connection again and returns at once. Hundreds of connects to
// hosts that never answer were polled again each cycle.
static int InternalWaitFoundIdle(BitPeerStruct *p, uint64_t wait) {
    // The state first: the pass asks this of every member it polls, most of
    // them Good.
    const int connecting = p->State == BITPEER_STATE_CONTACT && !BitPeer_IsIncoming(p);
    int watched = 0, ready = 0;
    if (wait == 0 || p->Transport == nullptr || (!connecting && !InternalAwaitingHandshake(p, 1)) ||
        !Transport_GetWaitFound(p->Transport, wait, &watched, &ready) || ready != 0)
        return 0;
    const int needed = SOCKET_POLL_READ | (connecting ? SOCKET_POLL_WRITE : 0);
    return (watched & needed) == needed;
}

// 1 when a connection still being set up has nothing to do this cycle: an
// outgoing plain connect the poll found in progress, or one waiting for its
// peer's handshake with nothing read, and none of its time-outs due (the
// earliest its last full step found, which holds while the keep-alive pass is
// not due and no wait for places began since: that shortens the connect
// allowance). Hundreds of connects to hosts that never answer were each
// checked and stepped every cycle.
static int InternalSetupIdle(BitBaseStruct *s, BitBaseMemberStruct *m, int type, int writable,
                             int unready, double now) {
    BitPeerStruct *p = m->Connection;
    const int connecting = p->State == BITPEER_STATE_CONTACT && type == TRANSPORT_TYPE_NORMAL &&
                           !writable && !BitPeer_IsIncoming(p) &&
                           !Transport_SelectIsSet(p->Transport, s->Sets[0]);
    if (!connecting && !InternalAwaitingHandshake(p, unready))
        return 0;
    return m->DueAt > now && (m->DueBacklog || !s->ConnectBacklog) &&
           now - s->LastKeepAliveCheck < s->KeepAliveInterval;
}

// What a batch knows of a member's input before its step.
enum {
    kPollNone,   // not polled: its step reads (a connect in progress: writes)
    kPollInSets, // in the batch's select sets, which tell
    kPollIdle,   // the manager's wait found nothing to read on it
    kPollQuiet,  // quiet, and the quiet poll found nothing to read on it
    kPollReady,  // quiet, and the quiet poll found it readable
};

// 1 when a quiet Good member that the quiet poll found with nothing to read
// needs no step: still quiet, none of its time-outs due (the earliest its
// last full step found; the keep-alive pass not due), and stepped in full
// within BITBASE_QUIET_STEP_MS, which bounds how late a time-out the swarm
// changed since (its turn to seeding) is checked. 2,000 peers that choke us
// and say nothing were each checked and stepped at every such poll.
static int InternalQuietIdle(BitBaseStruct *s, BitBaseMemberStruct *m, double now) {
    return m->Quiet && (m->DueAt == 0 || m->DueAt > now) && now - m->SteppedAt >= 0 &&
           now - m->SteppedAt < (double)BITBASE_QUIET_STEP_MS / 1000.0 &&
           now - s->LastKeepAliveCheck < s->KeepAliveInterval && InternalQuiet(m->Connection);
}

// One member of a batch after the poll: its time-outs, then its step (a
// quiet one, one whose peer has not answered its handshake, or a connect
// still pending, only registers its wait).
static void InternalStepPolled(BitBaseStruct *s, BitBaseMemberStruct *member, int polled,
                               double now, double *deadline) {
    BitPeerStruct *p = member->Connection;
    int type = 0, writable = 0;
    if (p->Transport && Transport_GetType(p->Transport, &type) && (type == 1 || type == 2) &&
        Transport_IsOpen(p->Transport))
        writable =
            Transport_SelectIsSet(p->Transport, s->Sets[type == TRANSPORT_TYPE_NORMAL ? 1 : 3]);
    const int unready = polled == kPollIdle || polled == kPollQuiet ||
                        (polled == kPollInSets && !Transport_SelectIsSet(p->Transport, s->Sets[0]));
    const int setupIdle = InternalSetupIdle(s, member, type, writable, unready, now);
    if (setupIdle || (polled == kPollQuiet && InternalQuietIdle(s, member, now))) {
        if (setupIdle)
            InternalWatchHandshake(s, p, p->State, now);
        if (member->DueAt > 0 && (*deadline == 0 || member->DueAt < *deadline))
            *deadline = member->DueAt;
        return;
    }
    const int quiet = unready && InternalQuiet(p);
    InternalSetQuiet(s, member, quiet);
    member->Unready = (uint8_t)unready;
    BitBase_ApplyMemberShaping(member, s, now);
    if (!BitBase_CheckMemberTimeouts(s, member, now))
        return;
    const int before = p->State;
    if (quiet && p->State == BITPEER_STATE_GOOD && s->Manager)
        InternalWatchGood(s, member, 0, now);
    else if (!quiet && !InternalAwaitingHandshake(p, unready)) {
        BitBase_StepMember(s, member, writable, now);
        // A connect that completed sends its plain handshake in the same step.
        if (before == BITPEER_STATE_CONTACT && p->State == BITPEER_STATE_SELECT)
            BitBase_StepMember(s, member, 0, now);
    }
    member->Unready = 0;
    InternalWatchHandshake(s, p, before, now);
    const double due = BitBase_MemberDeadline(s, member, now);
    member->DueAt = due;
    member->DueBacklog = (uint8_t)s->ConnectBacklog;
    member->SteppedAt = now;
    if (due > 0 && (*deadline == 0 || due < *deadline))
        *deadline = due;
}

// One batch: the members from *cursor on, at most `size`; *cursor moves on,
// along the awake list while the quiet members are left out. *deadline: the
// earliest time a stepped member's time-out or keep-alive acts; *contacts
// counts the members still connecting after their step, and *connecting the
// outgoing ones connecting or in their handshake. `wait`: the number of the
// manager's last traffic wait (0: none known).
static void InternalStepBatch(BitBaseStruct *s, BitBaseMemberStruct **cursor, int size,
                              int skipQuiet, int quietPolled, uint64_t wait, double *deadline,
                              int *contacts, int *connecting) {
    BitBaseMemberStruct *batch[1024];
    uint8_t polled[1024];
    int n = 0;
    BitBaseMemberStruct *m = *cursor;
    // One lock for the batch's walk: each member taken holds a use.
    if (InternalLock(s)) {
        while (m && n < size && n < 1024) {
            batch[n++] = m;
            m = skipQuiet ? InternalNextAwake(m->AwakeNext) : InternalNextPresent(m->Next);
            if (m)
                m->InUse++;
        }
        InternalUnlock(s);
    } else if (m) {
        batch[n++] = m;
        m = nullptr;
    }
    *cursor = m;
    for (TransportSelectStruct *set : s->Sets)
        Transport_SelectClear(set);
    int added[2] = {0, 0};
    for (int i = 0; i < n; i++) {
        BitPeerStruct *p = batch[i]->Connection;
        polled[i] = kPollNone;
        if (p->State >= BITPEER_STATE_FAILURE) {
            BitBase_RemoveClosed(s, batch[i]);
            continue;
        }
        // One the wait found idle counts as polled with nothing found (a
        // connect in progress is not counted as polled, as in the poll).
        if (quietPolled && batch[i]->QuietPollAt >= 0 && p->State == BITPEER_STATE_GOOD)
            polled[i] = SocketPoll_GetReady(s->QuietPoll, batch[i]->QuietPollAt) & SOCKET_POLL_READ
                            ? kPollReady
                            : kPollQuiet;
        else if (InternalWaitFoundIdle(p, wait))
            polled[i] = p->State == BITPEER_STATE_CONTACT ? kPollNone : kPollIdle;
        else
            polled[i] = InternalAddToPoll(s, p, added) ? kPollInSets : kPollNone;
    }
    int ready = 0;
    if (added[0])
        Transport_Wait(s->Sets[0], s->Sets[1], nullptr, 0, &ready);
    if (added[1])
        Transport_Wait(s->Sets[2], s->Sets[3], nullptr, 0, &ready);
    const double now = BitBase_Now(s);
    for (int i = 0; i < n; i++) {
        BitBaseMemberStruct *member = batch[i];
        BitPeerStruct *p = member->Connection;
        if (!member->Removed && p->State < BITPEER_STATE_FAILURE) {
            if (s->Active)
                InternalStepPolled(s, member, polled[i], now, deadline);
            else
                BitPeer_Close(p, "Paused", 0);
        }
        if (!member->Removed && p->State == BITPEER_STATE_CONTACT)
            (*contacts)++;
        *connecting += InternalConnecting(member);
    }
    // One lock for the batch's uses too: a lock a member was a good part of
    // a pass over 2,000 quiet ones.
    if (InternalLock(s)) {
        for (int i = 0; i < n; i++)
            if (batch[i]->InUse > 0)
                batch[i]->InUse--;
        InternalUnlock(s);
    }
}

// The cycle that polls the quiet members too polls them at once, through a
// set kept from such cycle to cycle (SocketPoll over epoll): the list mostly
// repeats, so the kernel hears only of members that turned quiet or left and
// answers with those that have input, where a poll() of every socket cost a
// quarter of a crowd fetch's processor time. Each member listed is marked
// with its place. 0 when nothing was listed or the wait failed: the batches
// poll them as any other member.
static int InternalPollQuiet(BitBaseStruct *s) {
    if (s->QuietPoll == nullptr || !InternalLock(s))
        return 0;
    SocketPoll_Clear(s->QuietPoll);
    s->QuietUnlisted = 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        m->QuietPollAt = -1; // unless listed here
        if (!m->Removed && m->Quiet && m->Connection->State == BITPEER_STATE_GOOD)
            InternalListQuiet(s, m);
    }
    InternalUnlock(s);
    int ready = 0;
    return SocketPoll_GetCount(s->QuietPoll) > 0 && SocketPoll_Wait(s->QuietPoll, 0, &ready);
}

// 1 when a socket of the last pass's poll of the quiet members, or of one
// turned quiet since, has input (or the poll failed): the list polled again
// as it stands, without the walk over every member that builds it.
static int InternalQuietInput(BitBaseStruct *s) {
    int ready = 0;
    return SocketPoll_GetCount(s->QuietPoll) > 0 &&
           (!SocketPoll_Wait(s->QuietPoll, 0, &ready) || ready > 0);
}

// Whether this cycle leaves the quiet members out: only in a crowd of them
// (InternalQuietCrowd), and not in a pass over every member. A pass comes every
// BITBASE_QUIET_STEP_MS, or sooner when a look at the quiet members' poll,
// one every BITBASE_QUIET_POLL_MS, finds input on one of them; the manager
// wakes for those looks. With none quiet there is nothing to leave out, and
// nothing to wake for.
static int InternalSkipQuiet(BitBaseStruct *s) {
    if (!InternalQuietCrowd(s)) {
        // Members that turn quiet now are not listed for the looks: the
        // first cycle of a crowd again is a pass, which lists them all.
        s->QuietPassAt = 0;
        return 0;
    }
    const double now = BitBase_Now(s);
    // A crowd of quiet members (peers that choke us and say nothing) is
    // looked at for BITBASE_QUIET_POLLS members a step at most: 2,000 such
    // peers polled every 10 ms cost ten times the processor of the whole
    // fetch.
    const int steps =
        std::max(1, (s->QuietMembers + BITBASE_QUIET_POLLS - 1) / BITBASE_QUIET_POLLS);
    const double interval = (double)BITBASE_QUIET_POLL_MS * steps / 1000.0;
    const double period = (double)BITBASE_QUIET_STEP_MS / 1000.0;
    // A pass is a look too: QuietLookAt is never before QuietPassAt.
    int pass = s->QuietPassAt == 0 || now < s->QuietLookAt || now - s->QuietPassAt + 1e-6 >= period;
    if (!pass && now - s->QuietLookAt + 1e-6 >= interval) {
        // Each pass walked and stepped every quiet member, five times a
        // second among 2,000 that never sent a byte.
        s->QuietLookAt = now;
        pass = s->QuietUnlisted || InternalQuietInput(s);
    }
    if (pass) {
        s->QuietPassAt = s->QuietLookAt = now > 0 ? now : 1e-9;
        return 0;
    }
    if (s->Manager)
        s->Owner.WakeAt(s->Manager, std::min(s->QuietLookAt + interval, s->QuietPassAt + period));
    return 1;
}

// Sums the members' rates (BitBase_UpdateRates) when BITBASE_RATES_MS have
// passed since the last time: two clock reads a member each cycle were a good
// part of the swarm's processor time with hundreds of members, for figures
// that change once a second.
static void InternalUpdateRatesDue(BitBaseStruct *s) {
    const double now = BitBase_Now(s);
    const double since = now - s->RatesAt;
    if (s->RatesAt != 0 && since >= 0 && since < (double)BITBASE_RATES_MS / 1000.0)
        return;
    s->RatesAt = now > 0 ? now : 1e-9;
    BitBase_UpdateRates(s);
}

int BitBase_Process(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    const int wanted = SharedField_Load(s->Wanted);
    if (wanted != s->Active)
        BitBase_SetActive(s, wanted);
    int capacity = 0;
    Transport_SelectGetCapacity(s->Sets[0], &capacity);
    const int size = capacity > 1 ? capacity - 1 : 1;
    if (s->Active) {
        BitBase_CheckSeedMode(s);
        BitBase_ConnectPass(s);
        BitBase_EvaluateChoke(s);
        BitBase_FillIdleSlots(s);
        BitBase_CheckKeepAlive(s);
    }
    const int skipQuiet = InternalSkipQuiet(s);
    InternalTallyMembers(s, BitBase_Now(s), skipQuiet);
    const int quietPolled = !skipQuiet && InternalQuietCrowd(s) && InternalPollQuiet(s);
    BitBaseMemberStruct *cursor = nullptr;
    if (InternalLock(s)) {
        cursor = skipQuiet ? InternalNextAwake(s->Awake) : InternalNextPresent(s->Members);
        if (cursor)
            cursor->InUse++;
        InternalUnlock(s);
    }
    double deadline = 0;
    int contacts = 0, connecting = 0;
    const uint64_t wait =
        s->Manager && s->Owner.GetTrafficWait ? s->Owner.GetTrafficWait(s->Manager) : 0;
    while (cursor)
        InternalStepBatch(s, &cursor, size, skipQuiet, quietPolled, wait, &deadline, &contacts,
                          &connecting);
    SharedField_Store(s->ContactCount, contacts);
    s->Connecting = connecting;
    InternalUpdateRatesDue(s);
    BitBase_Purge(s, 0);
    return BitBase_WakeForTimers(s, deadline);
}

int BitBase_SetActive(BitBaseStruct *swarm, int on) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    on = on ? 1 : 0;
    if (on == s->Active)
        return 1;
    if (on) {
        if (!InternalLock(s))
            return 0;
        s->Departed = TransferTotalsStruct{};
        s->HaveQueueCount = 0;
        s->SeedModeOn = 0;
        InternalUnlock(s);
        if (s->IPList)
            IPList_ResetStates(s->IPList);
        s->Active = 1;
    } else {
        s->Active = 0;
        BitBase_CloseAll(s);
        SharedField_Store(s->ContactCount, 0);
        s->Connecting = 0;
    }
    return 1;
}

int BitBase_GetActive(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (!InternalLock(swarm))
        return 0;
    const int active = swarm->Active;
    InternalUnlock(swarm);
    return active;
}

int BitBase_ApplyState(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (BitBase_HasOwner(swarm)) {
        const int want = swarm->Owner.GetWanted(swarm->Base);
        SharedField_Store(swarm->Wanted, want ? 1 : 0);
    }
    return 1;
}

int BitBase_ApplyOrder(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (BitBase_HasOwner(swarm))
        swarm->PieceOrder = swarm->Owner.GetOrder(swarm->Base);
    return 1;
}

// ---------------------------------------------------------------------------
// Counters, totals and rates
// ---------------------------------------------------------------------------

template <typename Test> static int InternalCount(BitBaseStruct *s, int *count, Test test) {
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (!InternalLock(s))
        return 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next)
        if (!m->Removed && m->Connection && test(m->Connection))
            (*count)++;
    InternalUnlock(s);
    return 1;
}

int BitBase_CountRequesting(BitBaseStruct *swarm, int *count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalCount(swarm, count,
                         [](BitPeerStruct *p) { return !Slice_IsEmpty(p->Requests); });
}

int BitBase_CountUnchoked(BitBaseStruct *swarm, int *count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalCount(swarm, count, [](BitPeerStruct *p) {
        return SharedField_Load(p->ChokingPeer) == 0 &&
               SharedField_Load(p->State) < BITPEER_STATE_FAILURE;
    });
}

int BitBase_GetActiveConnects(BitBaseStruct *swarm, int *count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(count);
    // Counted by the pass as it steps the members: the manager asks each
    // cycle, and a walk over every member for it was a cost of its own among
    // thousands of addresses.
    *count = SharedField_Load(swarm->ContactCount);
    return 1;
}

int BitBase_CountMembersByDirection(BitBaseStruct *swarm, int64_t *accepted, int64_t *opened) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(accepted);
    ZYL_CHECK_PTR(opened);
    int in = 0, all = 0;
    InternalCount(swarm, &in, [](BitPeerStruct *p) { return BitPeer_IsIncoming(p) == 1; });
    InternalCount(swarm, &all, [](BitPeerStruct *) { return true; });
    *accepted = in;
    *opened = all - in;
    return 1;
}

int BitBase_GetMembersAdded(BitBaseStruct *swarm, int64_t *accepted, int64_t *opened) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(accepted);
    ZYL_CHECK_PTR(opened);
    if (!InternalLock(swarm))
        return 0;
    *accepted = swarm->AddedIncoming;
    *opened = swarm->AddedOutgoing;
    InternalUnlock(swarm);
    return 1;
}

int BitBase_GetConnectionCounts(BitBaseStruct *swarm, int64_t *incoming, int64_t *outgoing) {
    return BitBase_GetMembersAdded(swarm, incoming, outgoing);
}

int BitBase_GetConnectedCount(BitBaseStruct *swarm, int *count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (!InternalLock(swarm))
        return 0;
    *count = swarm->MemberCount;
    InternalUnlock(swarm);
    return 1;
}

int BitBase_GetMemberCount(BitBaseStruct *swarm, int *count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(count);
    *count = swarm->MemberCount;
    return 1;
}

int BitBase_GetTransferTotals(BitBaseStruct *swarm, TransferTotalsStruct *totals) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(totals);
    *totals = TransferTotalsStruct{};
    if (!InternalLock(swarm))
        return 0;
    *totals = swarm->Departed;
    for (BitBaseMemberStruct *m = swarm->Members; m; m = m->Next) {
        if (m->Removed || m->Connection == nullptr)
            continue;
        TransferTotalsStruct t = {};
        InternalPeerTotals(m->Connection, &t);
        TransferTotals_Add(totals, t);
    }
    InternalUnlock(swarm);
    return 1;
}

static int InternalRates(BitBaseStruct *s, const double *rates, double *current, double *average,
                         double *maximum) {
    ZYL_CHECK_PTR(current);
    ZYL_CHECK_PTR(average);
    ZYL_CHECK_PTR(maximum);
    if (!InternalLock(s))
        return 0;
    *current = rates[0];
    *average = rates[1];
    *maximum = rates[2];
    InternalUnlock(s);
    return 1;
}

int BitBase_GetIncomingRates(BitBaseStruct *swarm, double *current, double *average,
                             double *maximum) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalRates(swarm, swarm->IncomingRates, current, average, maximum);
}

int BitBase_GetOutgoingRates(BitBaseStruct *swarm, double *current, double *average,
                             double *maximum) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalRates(swarm, swarm->OutgoingRates, current, average, maximum);
}

int BitBase_UpdateRates(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (!InternalLock(s))
        return 0;
    double in[3] = {0, 0, s->IncomingRates[2]}, out[3] = {0, 0, s->OutgoingRates[2]};
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        // An outgoing connect still in progress has moved nothing since its
        // socket opened (opening resets the counts): among hundreds of them
        // each would cost its clock reads for a sum of zeros.
        if (m->Removed || m->Connection == nullptr || m->Connection->Transport == nullptr ||
            (m->Connection->State == BITPEER_STATE_CONTACT && !BitPeer_IsIncoming(m->Connection)) ||
            !Transport_IsOpen(m->Connection->Transport))
            continue;
        TransportStruct *t = m->Connection->Transport;
        double r = 0, w = 0;
        Transport_GetCurrentRates(t, &r, &w);
        in[0] += r > 0 ? r : 0;
        out[0] += w > 0 ? w : 0;
        r = w = 0;
        Transport_GetAverageRates(t, &r, &w);
        in[1] += r > 0 ? r : 0;
        out[1] += w > 0 ? w : 0;
        r = w = 0;
        Transport_GetPeakRates(t, &r, &w);
        if (r > in[2])
            in[2] = r;
        if (w > out[2])
            out[2] = w;
    }
    memcpy(s->IncomingRates, in, sizeof in);
    memcpy(s->OutgoingRates, out, sizeof out);
    InternalUnlock(s);
    return 1;
}

int BitBase_ResetTransportStatistics(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (!InternalLock(swarm))
        return 0;
    for (BitBaseMemberStruct *m = swarm->Members; m; m = m->Next)
        if (!m->Removed && m->Connection && m->Connection->Transport &&
            Transport_IsOpen(m->Connection->Transport))
            Transport_ResetStatistics(m->Connection->Transport);
    InternalUnlock(swarm);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

#define BITBASE_SETTER(name, field)                                                                \
    int BitBase_Set##name(BitBaseStruct *swarm, int value) {                                       \
        ZYL_CHECK_TAG(swarm, BitBase_Tag);                                                         \
        swarm->field = value;                                                                      \
        return 1;                                                                                  \
    }

BITBASE_SETTER(RateSplit, RateSplit)
BITBASE_SETTER(ConnectTimeout, ConnectTimeout)
BITBASE_SETTER(ConnectInterval, ConnectInterval)
BITBASE_SETTER(KeepAliveInterval, KeepAliveInterval)
BITBASE_SETTER(PureSource, PureSource)
BITBASE_SETTER(SeedingMode, SeedingMode)
BITBASE_SETTER(PeerParameter, PeerParameter)
BITBASE_SETTER(HaveSuppression, HaveSuppression)
BITBASE_SETTER(ChokeHandoff, ChokeHandoff)
BITBASE_SETTER(PeerLogging, PeerLogging)
BITBASE_SETTER(MaxPeers, HardPeerLimit)
BITBASE_SETTER(CloseSeeds, CloseSeeds)
BITBASE_SETTER(Verbose, Verbose)

int BitBase_SetRateLimits(BitBaseStruct *swarm, double download, double upload) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    swarm->DownloadLimit = (int)download;
    swarm->UploadLimit = (int)upload;
    return BitBase_ResetTransportStatistics(swarm);
}

int BitBase_GetPeerLogging(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return swarm->PeerLogging;
}

int BitBase_SetChunkSelection(BitBaseStruct *swarm, int mode) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    swarm->PieceOrder = mode;
    char name[PIECE_NAME_SIZE];
    Piece_GetOrderName(mode, name);
    BitBase_Log(swarm, "BitBase chunk selection set to %s", name);
    return 1;
}

int BitBase_EnableCloseSeeds(BitBaseStruct *swarm) {
    return BitBase_SetCloseSeeds(swarm, 1);
}

int BitBase_GetCloseSeeds(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return swarm->CloseSeeds;
}

int BitBase_GetFreeSlotUnchoke(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return swarm->FreeSlotUnchoke;
}

int BitBase_GetRegularSlots(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return swarm->SlotCount - 1;
}

int BitBase_SetMemberCallback(BitBaseStruct *swarm, BitBaseMemberCallback callback, void *context) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    swarm->MemberCallback = callback;
    swarm->MemberContext = context;
    return 1;
}

// ---------------------------------------------------------------------------
// Log and status line
// ---------------------------------------------------------------------------

void BitBase_ShortName(BitBaseStruct *s, char *name, int size) {
    Zyl_StrCopy(name, "Unmapped", size);
    if (s->Content) {
        char text[CONTENT_TEXT_SIZE];
        Content_GetSourceFileName(s->Content, text, sizeof text);
        if (text[0] == 0)
            Content_GetName(s->Content, text);
        if (text[0])
            Zyl_StrCopy(name, text, size);
    }
}

int(BitBase_Log)(BitBaseStruct *swarm, const char *format, ...) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(format);
    BitBaseStruct *s = swarm;
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(s->LastLine, sizeof s->LastLine, format, args);
    va_end(args);
    s->LogCount++;
    if (s->Verbose) {
        char name[11];
        BitBase_ShortName(s, name, sizeof name);
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%10s: %s", name, s->LastLine);
    }
    if (s->LogCallback)
        s->LogCallback(s, s->LogContext, s->LogCount, s->LastLine);
    return 1;
}

static void InternalMemberCode(BitBaseStruct *s, BitPeerStruct *p, char *code, int *seeds) {
    static const char kLetters[] = "ICxHSxNG";
    const int state = p->State;
    char letter = 'U';
    if (state <= 7 && kLetters[state] != 'x')
        letter = kLetters[state];
    if (state == BITPEER_STATE_GOOD && BitPeer_IsIncoming(p))
        letter = 'g';
    if (state == BITPEER_STATE_FAILURE)
        letter = 'F';
    if (state == BITPEER_STATE_CLOSE)
        letter = 'D';
    code[0] = letter;
    code[1] = 0;
    if (state != BITPEER_STATE_GOOD)
        return;
    char more[6];
    int bits = 0, have = 0;
    Bitfield_GetSize(p->PeerPieces, &bits);
    Bitfield_GetSetCount(p->PeerPieces, &have);
    if (bits > 0 && have == bits) {
        more[0] = 'X';
        (*seeds)++;
    } else {
        more[0] = (char)('0' + (bits > 0 ? 10 * have / bits : 0));
    }
    const int uploading = p->PeerInterested && !p->ChokingPeer;
    const int downloading = p->Interested && !p->PeerChoking;
    more[1] = uploading ? 'R' : p->PeerInterested ? 'r' : '-';
    more[2] = downloading ? 'L' : p->Interested ? 'l' : '-';
    more[3] = uploading && !Slice_IsEmpty(p->Responses) ? 'U' : '-';
    more[4] = downloading && !Slice_IsEmpty(p->Requests) ? 'D' : '-';
    more[5] = 0;
    Zyl_StrAppend(code, more, 8);
    (void)s;
}

int BitBase_PrintStatus(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    char codes[BITBASE_STATUS_CODES + 16] = "";
    int seeds = 0, listed = 0;
    if (!InternalLock(s))
        return 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        if (m->Removed || m->Connection == nullptr)
            continue;
        if (Zyl_StrLen(codes) > BITBASE_STATUS_CODES) {
            Zyl_StrAppend(codes, "...", sizeof codes);
            break;
        }
        char code[8];
        InternalMemberCode(s, m->Connection, code, &seeds);
        if (listed++)
            Zyl_StrAppend(codes, " ", sizeof codes);
        Zyl_StrAppend(codes, code, sizeof codes);
    }
    const int members = s->MemberCount;
    InternalUnlock(s);
    // Nobody to list and the tracker idle: say why it gave us nobody.
    if (listed == 0 && s->Tracker)
        s->Owner.GetIdleReason(s->Tracker, codes, sizeof codes);
    char progress[32] = "";
    BitfieldStruct *held = nullptr;
    if (s->Content && Content_GetBitfield(s->Content, &held) && held && Bitfield_IsComplete(held)) {
        Zyl_StrCopy(progress, "   Complete", sizeof progress);
    } else {
        int have = 0, available = 0;
        if (held)
            Bitfield_GetSetCount(held, &have);
        BitBase_GetSwarmPieceCount(s, &available);
        Zyl_FormatString(progress, sizeof progress, "%5d/%5d", have, available);
    }
    char name[11];
    BitBase_ShortName(s, name, sizeof name);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
              "%10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d:%s]\n", name, progress,
              (int)(s->IncomingRates[1] / 1024), (int)(s->IncomingRates[0] / 1024),
              (int)(s->OutgoingRates[1] / 1024), (int)(s->OutgoingRates[0] / 1024), members, seeds,
              codes);
    return 1;
}
