// The swarm's timed policies: the choke evaluation (ten ranked slots and one
// optimistic slot every 30 s), keep-alives and inactivity time-outs, the have
// queue, the switch to seed mode, piece availability and the hand-off choice.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/zyl.h"
#include "engine/bufferio.h"
#include "engine/content.h"
#include "engine/handleid.h"
#include "engine/peer.h"
#include "engine/peer_internal.h"
#include "engine/piece.h"
#include "engine/slice.h"
#include "engine/stream.h"
#include "engine/swarm_internal.h"
#include "engine/transport.h"

static int InternalComplete(BitBaseStruct *s) {
    BitfieldStruct *held = nullptr;
    int bits = 0;
    return s->Content && Content_GetBitfield(s->Content, &held) && held &&
           Bitfield_GetSize(held, &bits) && bits > 0 && Bitfield_IsComplete(held);
}

// ---------------------------------------------------------------------------
// Choke evaluation
// ---------------------------------------------------------------------------

static int InternalEligible(BitPeerStruct *p) {
    return p->State == BITPEER_STATE_GOOD && p->PeerInterested && p->Exempt != 1 &&
           BitPeer_IsInterestingTo(p);
}

// 1 when we unchoked the peer BITBASE_IDLE_UNCHOKED_SECONDS or more ago and
// it asked for nothing since: no block of its is queued and none was sent
// within that time.
static int InternalIdleUnchoked(BitPeerStruct *p, double now) {
    if (p->State != BITPEER_STATE_GOOD || p->ChokingPeer || p->Exempt == 1 ||
        p->UnchokedPeerSince <= 0)
        return 0;
    const double since =
        p->LastSentTime > p->UnchokedPeerSince ? p->LastSentTime : p->UnchokedPeerSince;
    return now - since >= (double)BITBASE_IDLE_UNCHOKED_SECONDS && Slice_IsEmpty(p->Responses);
}

// 1 when a ranks strictly above b. A peer idle while unchoked ranks below
// every other: a slot it holds serves nobody.
static int InternalRanksAbove(BitBaseStruct *s, int seeding, BitPeerStruct *a, BitPeerStruct *b) {
    const double now = BitBase_Now(s);
    const int idleA = InternalIdleUnchoked(a, now), idleB = InternalIdleUnchoked(b, now);
    if (idleA != idleB)
        return idleB;
    if (seeding)
        return a->LastUnchokeTime < b->LastUnchokeTime;
    int64_t sa = a->BytesReceived, sb = b->BytesReceived;
    if (s->UploadWeight != 0) {
        sa -= a->BytesSent / s->UploadWeight;
        sb -= b->BytesSent / s->UploadWeight;
    }
    return sa > sb;
}

static void InternalPlace(BitBaseStruct *s, int seeding, BitBaseMemberStruct *m) {
    BitBaseMemberStruct **slots = s->Slots;
    int target = 0;
    for (int i = 0; i < 10; i++) {
        if (slots[i] == nullptr) {
            target = i;
            break;
        }
        if (i == target)
            continue;
        if (slots[target] &&
            InternalRanksAbove(s, seeding, slots[target]->Connection, slots[i]->Connection))
            target = i;
    }
    if (slots[target] == nullptr ||
        InternalRanksAbove(s, seeding, m->Connection, slots[target]->Connection))
        slots[target] = m;
}

int BitBase_EvaluateChoke(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    const double now = BitBase_Now(s);
    const double elapsed = now - s->LastUnchokeEvaluation;
    if (elapsed < s->UnchokeInterval || s->MemberCount < 1)
        return 1;
    BitBase_Log(s, "Unchoke check (%.2f) %.2f %d : %d", elapsed, now, s->UnchokeInterval,
                s->SlotCount);
    s->LastUnchokeEvaluation = now;
    for (int i = 0; i < s->SlotCount; i++)
        s->Slots[i] = nullptr;
    const int seeding = InternalComplete(s);
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    int unchoked = 0, eligible = 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        if (m->Removed || m->Connection->State != BITPEER_STATE_GOOD)
            continue;
        unchoked += m->Connection->ChokingPeer == 0;
        eligible += InternalEligible(m->Connection);
    }
    int optimistic = 0;
    if (eligible > 0) {
        RandomStruct *random = BitBase_HasOwner(s) ? s->Owner.GetRandom(s->Base) : nullptr;
        if (random)
            optimistic = (int)(Random_Next(random) % (uint32_t)eligible);
    }
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
              "Potentially %d members (%d total, %d unchoked, %d max) evaluated, "
              "opportunistically unchoking member %d",
              eligible, s->MemberCount, unchoked, s->SlotCount, optimistic);
    int number = 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        if (m->Removed || !InternalEligible(m->Connection))
            continue;
        if (number++ == optimistic)
            s->Slots[s->SlotCount - 1] = m;
        else
            InternalPlace(s, seeding, m);
    }
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        BitPeerStruct *p = m->Connection;
        if (m->Removed || p->State != BITPEER_STATE_GOOD)
            continue;
        int slotted = 0;
        for (int i = 0; i < s->SlotCount; i++)
            slotted |= s->Slots[i] == m;
        int ok = 1;
        if (p->ChokingPeer && p->Exempt == 1)
            ok = BitPeer_SetFlow(p, BITPEER_FLOW_UNCHOKE);
        else if (!p->ChokingPeer && p->Exempt != 1 && !slotted)
            ok = BitPeer_SetFlow(p, BITPEER_FLOW_CHOKE);
        if (!ok)
            BitPeer_Close(p, "Choke Evaluation", 1);
    }
    for (int i = 0; i < s->SlotCount; i++) {
        BitBaseMemberStruct *m = s->Slots[i];
        if (m && m->Connection->State == BITPEER_STATE_GOOD &&
            !BitPeer_SetFlow(m->Connection, BITPEER_FLOW_UNCHOKE))
            BitPeer_Close(m->Connection, "Eval Unchoke", 1);
    }
    MUTEX_UNLOCK(s->Mutex);
    return 1;
}

// Choked peers that are interested and may be unchoked, up to `max`; with
// `fresh`, only those never unchoked (a peer that held a slot idle had its
// turn).
static int InternalWaiting(BitBaseStruct *s, int fresh, BitPeerStruct **out, int max) {
    int n = 0;
    for (BitBaseMemberStruct *m = s->Members; m && n < max; m = m->Next) {
        BitPeerStruct *p = m->Connection;
        if (!m->Removed && p && InternalEligible(p) && p->ChokingPeer &&
            (!fresh || p->LastUnchokeTime == 0))
            out[n++] = p;
    }
    return n;
}

static void InternalUnchokeWaiting(BitPeerStruct *p) {
    if (!BitPeer_SetFlow(p, BITPEER_FLOW_UNCHOKE))
        BitPeer_Close(p, "Slot Unchoke", 1);
}

int BitBase_FillIdleSlots(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    const double now = BitBase_Now(s);
    const double since = now - s->LastIdleSlotCheck;
    if (s->LastIdleSlotCheck != 0 && since >= 0 && since < 1.0)
        return 1;
    s->LastIdleSlotCheck = now > 0 ? now : 1e-9;
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    BitPeerStruct *idle[BITBASE_SLOTS], *waiting[BITBASE_SLOTS];
    int unchoked = 0, idleCount = 0;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        BitPeerStruct *p = m->Connection;
        if (m->Removed || p == nullptr || p->State != BITPEER_STATE_GOOD || p->ChokingPeer)
            continue;
        unchoked++;
        if (idleCount < BITBASE_SLOTS && InternalIdleUnchoked(p, now))
            idle[idleCount++] = p;
    }
    const int regular = s->SlotCount - 1;
    int n = 0;
    if (s->FreeSlotUnchoke == 1 && unchoked < regular) {
        n = InternalWaiting(s, 0, waiting, regular - unchoked);
        for (int i = 0; i < n; i++)
            InternalUnchokeWaiting(waiting[i]);
    }
    n = InternalWaiting(s, 1, waiting, idleCount);
    for (int i = 0; i < n && i < idleCount; i++) {
        BitPeer_Log(idle[i], "Choked: unchoked for %d s or more without a request",
                    BITBASE_IDLE_UNCHOKED_SECONDS);
        if (!BitPeer_SetFlow(idle[i], BITPEER_FLOW_CHOKE))
            BitPeer_Close(idle[i], "Idle Choke", 1);
        InternalUnchokeWaiting(waiting[i]);
    }
    MUTEX_UNLOCK(s->Mutex);
    return 1;
}

// ---------------------------------------------------------------------------
// Keep-alives and time-outs
// ---------------------------------------------------------------------------

// When our side last wrote to the member: the time its output total was
// last seen to move (from its turn to Good on).
static double InternalLastOutput(BitPeerStruct *p, double now) {
    BufferIOStruct *out = nullptr;
    int64_t total = 0;
    if (Stream_GetOutBuffer(p->Stream, &out) && out)
        BufferIO_GetTotal(out, &total);
    if (p->OutputTime == 0)
        p->OutputTime = p->StateTime;
    if (total != p->OutputMark) {
        p->OutputMark = total;
        p->OutputTime = now;
    }
    return p->OutputTime;
}

// Sends a keep-alive to a Good member when our own side has been silent for
// the interval (never in answer to the peer's). Closes (0) when that fails.
static int InternalOwnSilence(BitBaseStruct *s, BitPeerStruct *p, double now) {
    if (p->State != BITPEER_STATE_GOOD || now - InternalLastOutput(p, now) < s->KeepAliveInterval)
        return 1;
    if (BitPeer_SendKeepAlive(p)) {
        p->OutputTime = now;
        return 1;
    }
    BitPeer_Close(p, "KeepAlive Not OK", 1);
    return 0;
}

// Closes (0) or keeps (1) a member by its silence.
static int InternalSilence(BitBaseStruct *s, BitPeerStruct *p, double now) {
    const double d = now - p->LastMessageTime;
    if (d >= 3.0 * s->KeepAliveInterval) {
        BitPeer_Close(p, "KeepAlive timeout", 1);
        return 0;
    }
    return InternalOwnSilence(s, p, now);
}

int BitBase_CheckKeepAlive(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    const double now = BitBase_Now(s);
    const double elapsed = now - s->LastKeepAliveCheck;
    if (elapsed < s->KeepAliveInterval)
        return 1;
    char name[21];
    BitBase_ShortName(s, name, sizeof name);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%10s: KeepAlive check (%.2f) %.2f %.2f",
              name, elapsed, now, s->LastKeepAliveCheck);
    s->LastKeepAliveCheck = now;
    BitBaseMemberStruct *m = nullptr;
    for (int more = BitBase_GetFirstMember(s, &m); more; more = BitBase_GetNextMember(m, s, &m))
        if (m->Connection->State == BITPEER_STATE_GOOD)
            InternalSilence(s, m->Connection, now);
    return 1;
}

// A Contact connection past the connect time-out moves to the next transport.
static int InternalConnectTimeout(BitBaseStruct *s, BitBaseMemberStruct *m) {
    BitPeerStruct *p = m->Connection;
    BitPeer_Close(p, "Connect timeout", 1);
    int current = 0, next = 0;
    if (p->Transport == nullptr || m->Port == 0 || Transport_IsAccepted(p->Transport) == 1)
        return 0;
    Transport_GetType(p->Transport, &current);
    if (!BitBase_NextTransportType(&next, s, current))
        return 0;
    char oldName[80] = "", newName[80] = "";
    Transport_GetName(p->Transport, oldName, sizeof oldName);
    Transport_SetType(p->Transport, next);
    Transport_GetName(p->Transport, newName, sizeof newName);
    Stream_SetTransport(p->Stream, p->Transport);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Failed to connect using [%s], trying [%s]",
              oldName, newName);
    BitPeer_Reset(p);
    if (!BitBase_ContactPeer(s, m, m->Address, m->Port, p->Transport))
        return 0;
    BitPeer_SetState(p, BITPEER_STATE_CONTACT);
    return 1;
}

// How long an outgoing connect of the member may wait for its host to
// answer: the connect time-out, but only BITBASE_ANSWER_SECONDS of a plain
// socket while addresses wait for a place (BitBase_ConnectPass): a host that
// has not answered three SYNs by then seldom does, and a list of thousands
// of such addresses would hold every place for the whole time-out.
static double InternalContactLimit(BitBaseStruct *s, BitBaseMemberStruct *m) {
    BitPeerStruct *p = m->Connection;
    int type = 0;
    if (!s->ConnectBacklog || s->ConnectTimeout <= BITBASE_ANSWER_SECONDS || m->Port == 0 ||
        p->Transport == nullptr || Transport_IsAccepted(p->Transport) == 1 ||
        !Transport_GetType(p->Transport, &type) || type != TRANSPORT_TYPE_NORMAL)
        return s->ConnectTimeout;
    return BITBASE_ANSWER_SECONDS;
}

// 1 when BitBase_RetryNextType has a connection or transport type left to try.
static int InternalTypeLeft(BitBaseStruct *s, BitPeerStruct *p) {
    int next = 0, transport = 0;
    if (BitBase_NextConnectionType(p->ConnectionType, s, &next))
        return 1;
    return p->Transport && Transport_GetType(p->Transport, &transport) &&
           BitBase_NextTransportType(&next, s, transport);
}

// How long an outgoing member's peer may leave our handshake unanswered, in
// seconds: BITBASE_HANDSHAKE_ANSWER_SECONDS before the next type is tried,
// but BITBASE_ANSWER_SECONDS before the last type's connection is closed. A
// close counts as one of the address's attempts, and a seed slowed by a busy
// machine must not spend them on answers a moment late; held that long, a
// silent host still frees its place as fast as the connect pace fills them.
static double InternalAnswerLimit(BitBaseStruct *s, BitPeerStruct *p) {
    return InternalTypeLeft(s, p) ? (double)BITBASE_HANDSHAKE_ANSWER_SECONDS
                                  : (double)BITBASE_ANSWER_SECONDS;
}

// 1 while an outgoing member's peer, whose host took the connect `limit`
// seconds ago or more, has sent nothing since.
static int InternalUnanswered(BitBaseMemberStruct *m, double now, double limit) {
    const BitPeerStruct *p = m->Connection;
    return p->State > BITPEER_STATE_CONTACT && p->State < BITPEER_STATE_GOOD &&
           m->HandshakeStart > 0 && now - m->HandshakeStart >= limit &&
           !BitBase_HandshakeAnswered(m);
}

int BitBase_CheckMemberTimeouts(BitBaseStruct *swarm, BitBaseMemberStruct *member, double now) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(member);
    BitBaseStruct *s = swarm;
    BitPeerStruct *p = member->Connection;
    if (p->State >= BITPEER_STATE_FAILURE) {
        BitBase_RemoveClosed(s, member);
        return 0;
    }
    if (now - s->LastKeepAliveCheck >= s->KeepAliveInterval && !InternalSilence(s, p, now))
        return 0;
    if (!InternalOwnSilence(s, p, now))
        return 0;
    if (p->State == BITPEER_STATE_CONTACT && now - p->StateTime >= InternalContactLimit(s, member))
        return InternalConnectTimeout(s, member);
    // A peer that took the connect and says nothing to our handshake: a peer
    // that reads it answers or closes within a round trip, while one that
    // waits for more bytes (another client given the Munge form) would hold
    // the connection until its own time-out. The next type is tried; with
    // none left the connection keeps the connect time-out unless addresses
    // wait for its place (InternalAnswerLimit).
    if (InternalUnanswered(member, now, InternalAnswerLimit(s, p)) &&
        (s->ConnectBacklog || InternalTypeLeft(s, p))) {
        BitPeer_Log(p, "No handshake answer in %d secs (%s)", (int)(now - member->HandshakeStart),
                    BitPeer_GetStateName(p->State));
        if (InternalTypeLeft(s, p))
            return BitBase_HandshakeFailure(s, member, "Handshake unanswered");
        BitPeer_Close(p, "Handshake unanswered", 1);
        return 0;
    }
    // A handshake, plain or of several encrypted round trips, has the connect
    // time-out as a whole from its contact: a peer that takes the connection
    // and never answers would otherwise hold it until the value time-out.
    if (p->State > BITPEER_STATE_CONTACT && p->State < BITPEER_STATE_GOOD &&
        now - p->ContactTime >= s->ConnectTimeout) {
        BitPeer_Log(p, "No handshake answer in %d/%d secs (%s)", (int)(now - p->ContactTime),
                    s->ConnectTimeout, BitPeer_GetStateName(p->State));
        BitPeer_Close(p, "Handshake timeout", 1);
        return 0;
    }
    // Requests the peer holds past its own pace go to other connections at
    // once, also in the grace time of a new connection.
    if (!BitPeer_CheckHeldRequests(p, now))
        return 0;
    if (s->ValueTimeout >= 1 && now - p->StateTime < s->ValueTimeout)
        return 1;
    int requests = 0, responses = 0;
    BitPeer_GetQueueLengths(p, &requests, &responses);
    if (!s->SeedModeOn) {
        const double slice = now - p->ReceiveMark, value = now - p->LastBlockTime;
        if (s->SliceTimeout >= 1 && requests > 0 && slice > s->SliceTimeout) {
            BitPeer_Log(p, "No slice activity (client) in %d/%d secs (%d slices)", (int)slice,
                        s->SliceTimeout, requests);
            BitPeer_Close(p, "Slice timeout", 1);
            return 0;
        }
        if (s->ValueTimeout >= 1 && requests == 0 && value > s->ValueTimeout) {
            BitPeer_Log(p, "No actual transfer activity (client) in %d/%d secs", (int)value,
                        s->ValueTimeout);
            BitPeer_Close(p, "Value timeout", 1);
            return 0;
        }
    } else {
        const double sent = now - p->LastSentTime;
        if (s->SliceTimeout >= 1 && responses > 0 && sent > s->SliceTimeout) {
            BitPeer_Log(p, "No slice activity (seed) in %d/%d secs (%d slices)", (int)sent,
                        s->SliceTimeout, responses);
            BitPeer_Close(p, "Slice timeout", 1);
            return 0;
        }
        if (s->ValueTimeout >= 1 && p->LastUnchokeTime > 0 && sent > s->ValueTimeout) {
            BitPeer_Log(p, "No actual transfer activity (seed) in %d/%d secs", (int)sent,
                        s->ValueTimeout);
            BitPeer_Close(p, "Value timeout", 1);
            return 0;
        }
    }
    return 1;
}

// The earlier of a deadline so far (0 = none) and `at`, when `at` is still ahead.
static double InternalEarlier(double deadline, double at, double now) {
    if (at <= now)
        return deadline;
    return deadline == 0 || at < deadline ? at : deadline;
}

// The slice and value time-outs of BitBase_CheckMemberTimeouts, as the time
// each would act (a millisecond past a strict limit).
static double InternalTransferDeadline(BitBaseStruct *s, BitPeerStruct *p, double now) {
    const double slice = s->SliceTimeout + 0.001, value = s->ValueTimeout + 0.001;
    if (s->ValueTimeout >= 1 && now - p->StateTime < s->ValueTimeout)
        return p->StateTime + s->ValueTimeout;
    int requests = 0, responses = 0;
    BitPeer_GetQueueLengths(p, &requests, &responses);
    double deadline = 0;
    if (!s->SeedModeOn) {
        if (s->SliceTimeout >= 1 && requests > 0)
            deadline = InternalEarlier(deadline, p->ReceiveMark + slice, now);
        if (s->ValueTimeout >= 1 && requests == 0)
            deadline = InternalEarlier(deadline, p->LastBlockTime + value, now);
        return deadline;
    }
    if (s->SliceTimeout >= 1 && responses > 0)
        deadline = InternalEarlier(deadline, p->LastSentTime + slice, now);
    if (s->ValueTimeout >= 1 && p->LastUnchokeTime > 0)
        deadline = InternalEarlier(deadline, p->LastSentTime + value, now);
    return deadline;
}

// `at` moved up to the next BITBASE_REFILL_MS step of the clock: the connect
// and handshake time-outs of hundreds of connects in flight, each its own
// moment, woke the manager some fifty times a second for one each, every
// wake-up a pass over every member; on the steps they share the wake-ups of
// the connect passes, and act at most that much later.
static double InternalOnStep(double at) {
    const double step = (double)BITBASE_REFILL_MS / 1000.0;
    return std::ceil(at / step + 1e-6) * step;
}

double BitBase_MemberDeadline(BitBaseStruct *swarm, BitBaseMemberStruct *member, double now) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(member);
    BitBaseStruct *s = swarm;
    BitPeerStruct *p = member->Connection;
    if (p->State >= BITPEER_STATE_FAILURE)
        return 0;
    double deadline = 0;
    if (p->State == BITPEER_STATE_GOOD && p->OutputTime > 0)
        deadline = InternalEarlier(deadline, p->OutputTime + s->KeepAliveInterval, now);
    if (p->State == BITPEER_STATE_CONTACT)
        deadline = InternalEarlier(
            deadline, InternalOnStep(p->StateTime + InternalContactLimit(s, member)), now);
    else if (p->State > BITPEER_STATE_CONTACT && p->State < BITPEER_STATE_GOOD)
        deadline =
            InternalEarlier(deadline, InternalOnStep(p->ContactTime + s->ConnectTimeout), now);
    if (member->HandshakeStart > 0 && p->State > BITPEER_STATE_CONTACT &&
        p->State < BITPEER_STATE_GOOD && !BitBase_HandshakeAnswered(member))
        deadline = InternalEarlier(
            deadline, InternalOnStep(member->HandshakeStart + InternalAnswerLimit(s, p)), now);
    const double held = BitPeer_HeldDeadline(p, s->IdleMembers > 0);
    if (held > 0)
        deadline = InternalEarlier(deadline, held, now);
    const double transfer = InternalTransferDeadline(s, p, now);
    return transfer > 0 ? InternalEarlier(deadline, transfer, now) : deadline;
}

int BitBase_WakeForTimers(BitBaseStruct *swarm, double deadline) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (s->Manager == nullptr || !s->Active)
        return 1;
    if (deadline > 0)
        s->Owner.WakeAt(s->Manager, deadline);
    if (s->MemberCount < 1)
        return 1;
    // An interval of 0 runs its round every cycle: it is no deadline to wait for.
    if (s->KeepAliveInterval > 0)
        s->Owner.WakeAt(s->Manager, s->LastKeepAliveCheck + s->KeepAliveInterval);
    if (s->UnchokeInterval > 0)
        s->Owner.WakeAt(s->Manager, s->LastUnchokeEvaluation + s->UnchokeInterval);
    if (s->ConnectBacklog)
        s->Owner.WakeAt(s->Manager,
                        InternalOnStep(s->LastConnectPass + (int)BITBASE_REFILL_MS / 1000.0));
    else if (s->ConnectInterval > 0)
        s->Owner.WakeAt(s->Manager, s->LastConnectPass + s->ConnectInterval);
    return 1;
}

// ---------------------------------------------------------------------------
// Have queue
// ---------------------------------------------------------------------------

int BitBase_QueueHave(BitBaseStruct *swarm, int piece) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    s->HaveQueue[s->HaveQueueCount].Piece = piece;
    s->HaveQueue[s->HaveQueueCount].Queued = BitBase_Now(s);
    s->HaveQueueCount++;
    const int full = s->HaveQueueCount >= s->HaveQueueSize;
    MUTEX_UNLOCK(s->Mutex);
    if (full)
        BitBase_FlushHaveQueue(s);
    return 1;
}

// The queued Haves one connection is to be told, appended and flushed once:
// one write to its socket a flush rather than one a piece, which with hundreds
// of connections was most of a fetch's processor time. 0 when the stream had
// no room or its transport failed.
static int InternalTellHaves(BitBaseStruct *s, BitPeerStruct *p) {
    for (int i = 0; i < s->HaveQueueCount; i++) {
        const BitBaseHaveStruct &h = s->HaveQueue[i];
        if (h.Queued < p->StateTime)
            continue; // it was in the piece set this connection received
        if (p->HaveSuppression && Bitfield_Test(p->PeerPieces, h.Piece)) {
            BitPeer_Log(p, "Global Have supressed (%d)", h.Piece);
            continue;
        }
        if (!Stream_AppendHave(p->Stream, (uint32_t)h.Piece))
            return 0;
    }
    return Stream_Flush(p->Stream);
}

int BitBase_FlushHaveQueue(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (s->HaveQueueCount == 0)
        return 1;
    char line[BITBASE_TEXT_SIZE];
    Zyl_FormatString(line, sizeof line,
                     "Performing queued flush of %d members:", s->HaveQueueCount);
    for (int i = 0; i < s->HaveQueueCount; i++)
        Zyl_AppendFormat(line, sizeof line, " %d", s->HaveQueue[i].Piece);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%s", line);
    BitBaseMemberStruct *m = nullptr;
    for (int more = BitBase_GetFirstMember(s, &m); more; more = BitBase_GetNextMember(m, s, &m)) {
        BitPeerStruct *p = m->Connection;
        if (p->State == BITPEER_STATE_GOOD && !InternalTellHaves(s, p))
            BitPeer_Close(p, "Tell Piece Have", 1);
    }
    s->HaveQueueCount = 0;
    return 1;
}

int BitBase_SetHaveQueueSize(int count, BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (count == s->HaveQueueSize)
        return 1;
    if (count < 1) {
        // A job value below 1: one entry, announced at once.
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Have queue must be at least 1 (%d)",
                  count);
        count = 1;
        if (count == s->HaveQueueSize)
            return 1;
    }
    BitBase_FlushHaveQueue(s);
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    ZYL_FREE(s->HaveQueue, sizeof(BitBaseHaveStruct) * s->HaveQueueSize);
    s->HaveQueue = static_cast<BitBaseHaveStruct *>(ZYL_ALLOC(sizeof(BitBaseHaveStruct) * count));
    s->HaveQueueSize = count;
    s->HaveQueueCount = 0;
    MUTEX_UNLOCK(s->Mutex);
    return 1;
}

// ---------------------------------------------------------------------------
// Seed mode and closing
// ---------------------------------------------------------------------------

int BitBase_CheckSeedMode(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    BitBaseStruct *s = swarm;
    if (s->SeedModeOn || !InternalComplete(s) || !BitBase_HasOwner(s))
        return 1;
    if (s->Owner.GetCompletionTime(s->Base) == 0)
        return 1;
    BitBase_FlushHaveQueue(s);
    s->SeedModeOn = 1;
    if (s->CloseSeeds == 1)
        BitBase_CloseSeeds(s);
    if (s->PureSource == 0) {
        BitBase_Log(s, "Seed mode disabled, shutting down transfer.");
        s->Owner.SetActive(s->Base, 0);
        return 0;
    }
    BitBase_Log(s, "Active as pure content source (seed mode).");
    BitBaseMemberStruct *m = nullptr;
    for (int more = BitBase_GetFirstMember(s, &m); more; more = BitBase_GetNextMember(m, s, &m)) {
        BitPeerStruct *p = m->Connection;
        if (p->State >= BITPEER_STATE_FAILURE)
            continue;
        Slice_RemoveAll(p->Requests);
        if (p->State == BITPEER_STATE_GOOD && !BitPeer_SetFlow(p, BITPEER_FLOW_NOT_INTERESTED))
            BitPeer_Close(p, "Seed Not Interested", 1);
    }
    return 1;
}

static int InternalCloseWhere(BitBaseStruct *s, const char *reason, int seedsOnly) {
    BitBaseMemberStruct *m = nullptr;
    for (int more = BitBase_GetFirstMember(s, &m); more; more = BitBase_GetNextMember(m, s, &m)) {
        BitPeerStruct *p = m->Connection;
        if (seedsOnly && !(p->State == BITPEER_STATE_GOOD && Bitfield_IsComplete(p->PeerPieces)))
            continue;
        BitPeer_Close(p, reason, 0);
    }
    return 1;
}

int BitBase_CloseAll(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalCloseWhere(swarm, "Close all", 0);
}

int BitBase_CloseSeeds(BitBaseStruct *swarm) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    return InternalCloseWhere(swarm, "Close all seeds", 1);
}

// ---------------------------------------------------------------------------
// Availability and hand-off
// ---------------------------------------------------------------------------

int BitBase_HalveCounts(uint8_t *counts, int count) {
    ZYL_CHECK_PTR(counts);
    for (int i = 0; i < count; i++)
        if (counts[i] > 1)
            counts[i] >>= 1;
    return 1;
}

// Adds one connection's pieces (null: it holds every piece) to the counts,
// halving them all once one reaches 251.
static void InternalAddHeld(uint8_t *counts, int count, BitfieldStruct *held) {
    int top = 0;
    for (int i = 0; i < count; i++) {
        if (held == nullptr || Bitfield_Test(held, i))
            counts[i]++;
        if (counts[i] > top)
            top = counts[i];
    }
    if (top >= 251)
        BitBase_HalveCounts(counts, count);
}

// Adds a run of `seeds` connections that hold every piece as one at a time
// would, with a pass over the counts for each run that halves none of them:
// at each pick a crowd of 2,000 seeds cost a pass over every piece each.
static void InternalAddSeeds(uint8_t *counts, int count, int seeds) {
    while (seeds > 0) {
        int top = 0;
        for (int i = 0; i < count; i++)
            top = std::max(top, (int)counts[i]);
        const int run = top < 250 ? std::min(seeds, 250 - top) : 0;
        if (run == 0) {
            InternalAddHeld(counts, count, nullptr);
            seeds--;
            continue;
        }
        for (int i = 0; i < count; i++)
            counts[i] = (uint8_t)(counts[i] + run);
        seeds -= run;
    }
}

static int InternalAddAvailability(BitBaseStruct *s, uint8_t *counts, int count) {
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    int seeds = 0; // met since the last that holds some pieces, not yet added
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        if (m->Removed || m->Connection == nullptr)
            continue;
        BitfieldStruct *f = m->Connection->PeerPieces;
        int bits = 0, have = 0;
        Bitfield_GetSize(f, &bits);
        if (bits != count) {
            InternalAddSeeds(counts, count, seeds);
            MUTEX_UNLOCK(s->Mutex);
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                      "Scarcity failed on bit comparision (%d != %d)", bits, count);
            return 0;
        }
        Bitfield_GetSetCount(f, &have);
        if (have == 0)
            continue;
        if (have == bits) {
            seeds++;
            continue;
        }
        InternalAddSeeds(counts, count, seeds);
        seeds = 0;
        InternalAddHeld(counts, count, f);
    }
    InternalAddSeeds(counts, count, seeds);
    MUTEX_UNLOCK(s->Mutex);
    return 1;
}

int BitBase_GetAvailability(BitBaseStruct *swarm, uint8_t *counts, int count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (count > 0) {
        ZYL_CHECK_PTR(counts);
        memset(counts, 0, (size_t)count);
    }
    return InternalAddAvailability(swarm, counts, count);
}

int BitBase_AddPieceFrequency(BitBaseStruct *swarm, uint8_t *counts, int count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    if (count <= 0)
        return 1;
    ZYL_CHECK_PTR(counts);
    return InternalAddAvailability(swarm, counts, count);
}

int BitBase_GetSwarmPieceCount(BitBaseStruct *swarm, int *count) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(count);
    BitBaseStruct *s = swarm;
    *count = 0;
    BitfieldStruct *held = nullptr;
    if (s->Content == nullptr || !Content_GetBitfield(s->Content, &held) || held == nullptr)
        return 0;
    if (InternalComplete(s)) {
        Content_GetPieceCount(s->Content, count);
        return 1;
    }
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    Bitfield_Copy(s->Availability, held);
    int bits = 0;
    Bitfield_GetSize(held, &bits);
    for (BitBaseMemberStruct *m = s->Members; m && !Bitfield_IsComplete(s->Availability);
         m = m->Next) {
        int peerBits = 0;
        if (m->Removed || m->Connection->State != BITPEER_STATE_GOOD ||
            !Bitfield_GetSize(m->Connection->PeerPieces, &peerBits) || peerBits != bits)
            continue;
        Bitfield_Combine(s->Availability, m->Connection->PeerPieces);
    }
    Bitfield_GetSetCount(s->Availability, count);
    MUTEX_UNLOCK(s->Mutex);
    return 1;
}

int BitBase_FindHandoffPeer(BitBaseStruct *swarm, BitPeerStruct *peer, BitPeerStruct **out) {
    ZYL_CHECK_TAG(swarm, BitBase_Tag);
    ZYL_CHECK_PTR(out);
    BitBaseStruct *s = swarm;
    *out = nullptr;
    const double now = BitBase_Now(s);
    BitPeerStruct *asking = BitPeer_IsValid(peer) ? peer : nullptr;
    double idlest = 0;
    if (!MUTEX_LOCK(s->Mutex))
        return 0;
    // Idle connections twice as quick as the asker: work they can serve is
    // theirs (they are woken with it), not a slow asker's to wait on.
    BitPeerStruct *quicker[BITBASE_HANDOFF_QUICKER] = {};
    int quickerCount = 0;
    for (BitBaseMemberStruct *m = s->Members; asking && m; m = m->Next)
        if (!m->Removed && m->Connection != asking && quickerCount < BITBASE_HANDOFF_QUICKER &&
            BitPeer_IsIdle(m->Connection) && BitPeer_IsQuicker(m->Connection, asking))
            quicker[quickerCount++] = m->Connection;
    for (BitBaseMemberStruct *m = s->Members; m; m = m->Next) {
        BitPeerStruct *p = m->Connection;
        if (m->Removed || p == nullptr || p == peer || Slice_IsEmpty(p->Requests))
            continue;
        if (p->State != BITPEER_STATE_GOOD || p->PeerChoking) {
            *out = p;
            break;
        }
        const double idle = now - p->ReceiveMark;
        if (asking) {
            // Work moves only off a connection that holds it or went idle: a
            // faster connection's work given to a slower asker waited there
            // (a peer that answers nothing took a good seed's blocks). A
            // slower peer at the end of the download is asked again as well
            // by the asker's peer (the connection's end-game), not robbed.
            int piece = 0;
            Slice_GetCurrentPiece(p->Requests, &piece);
            if (!Bitfield_Test(asking->PeerPieces, piece) ||
                std::any_of(quicker, quicker + quickerCount, [piece](BitPeerStruct *q) {
                    return Bitfield_Test(q->PeerPieces, piece);
                }))
                continue;
            if (idle > 30 || BitPeer_IsHolding(p, asking, now))
                *out = p;
        } else if ((idle > 30 || BitPeer_IsHolding(p, nullptr, now)) && idle > idlest) {
            idlest = idle;
            *out = p;
        }
    }
    // Its requests do not come back to it from the asker a moment later.
    if (asking && *out)
        BitPeer_NoteHandedOff(*out, asking, now);
    MUTEX_UNLOCK(s->Mutex);
    return *out ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The piece picker's hooks
// ---------------------------------------------------------------------------

static BitBaseStruct *InternalSwarmOf(void *user) {
    return static_cast<BitBaseStruct *>(user);
}

static int InternalBusyCount(void *user) {
    int count = 0;
    BitBase_CountRequesting(InternalSwarmOf(user), &count);
    return count;
}

static int InternalFindHandoff(void *user, void *requester, BitfieldStruct *, void **victim,
                               SliceStruct **victimQueue, uint32_t *victimId) {
    BitPeerStruct *found = nullptr;
    BitPeerStruct *asking =
        BitPeer_IsValid(requester) ? static_cast<BitPeerStruct *>(requester) : nullptr;
    if (!BitBase_FindHandoffPeer(InternalSwarmOf(user), asking, &found) || found == nullptr)
        return 0;
    *victim = found;
    *victimQueue = found->Requests;
    *victimId = Manager_HandleId(found->Transport);
    return 1;
}

static void InternalHandedOff(void *, void *victim, int index, int begin, int length, int sent) {
    if (!sent || !BitPeer_IsValid(victim))
        return;
    BitPeer_InternalWriteCancel(static_cast<BitPeerStruct *>(victim), index, begin, length);
}

static void InternalSourceLog(void *, void *source, const char *line) {
    if (BitPeer_IsValid(source))
        BitPeer_Log(static_cast<BitPeerStruct *>(source), "%s", line);
}

static void InternalCancelPiece(void *user, int index) {
    BitBaseStruct *s = InternalSwarmOf(user);
    BitBaseMemberStruct *m = nullptr;
    for (int more = BitBase_GetFirstMember(s, &m); more; more = BitBase_GetNextMember(m, s, &m))
        if (m->Connection->State == BITPEER_STATE_GOOD)
            BitPeer_CancelPieceRequests(m->Connection, index);
}

int BitBase_FillSourceHooks(PieceSourceHooks *hooks) {
    ZYL_CHECK_PTR(hooks);
    hooks->GetBusyCount = InternalBusyCount;
    hooks->FindHandoff = InternalFindHandoff;
    hooks->HandedOff = InternalHandedOff;
    hooks->SourceLog = InternalSourceLog;
    hooks->CancelPiece = InternalCancelPiece;
    return 1;
}
