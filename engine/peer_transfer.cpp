// The connection's transfers: interest, picking pieces, the request pass
// (bounded by the request depth), received blocks and completed pieces,
// serving the peer's requests from the manager's shared buffer, cancels.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bitfield.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/peer_internal.h"
#include "engine/piece.h"
#include "engine/piece_internal.h"
#include "engine/slice.h"
#include "engine/slice_internal.h"
#include "engine/stream.h"
#include "engine/trafficshape.h"

// The download's shaper and the peer-wire class handle of a direction; 0 when
// there is no shaper.
static TrafficShapeStruct *InternalShaper(BitPeerStruct *p, int direction, int *handle) {
    *handle = 0;
    if (p->Base == nullptr || p->Manager == nullptr)
        return nullptr;
    return BitPeer_Owner()->GetShaper(p->Base, direction, handle);
}

static int InternalAllow(BitPeerStruct *p, int direction, int length) {
    int handle = 0;
    TrafficShapeStruct *shaper = InternalShaper(p, direction, &handle);
    if (shaper == nullptr)
        return 1;
    if (handle > 0) {
        int64_t allowance = 0;
        TrafficShape_GetAllowance(shaper, handle, (TrafficShapeDirection)direction, &allowance);
        if (allowance < length)
            TrafficShape_SetAllowance(shaper, handle, (TrafficShapeDirection)direction, length);
    }
    if (TrafficShape_AllowSend(shaper, (TrafficShapeDirection)direction, handle, length))
        return 1;
    // Refused: the manager's wait ends when the refill lets it through.
    double delay = 0;
    if (p->Manager && TrafficShape_GetRefillDelay(shaper, (TrafficShapeDirection)direction, handle,
                                                  length, &delay))
        BitPeer_Owner()->WakeAt(p->Manager, BitPeer_Now(p) + delay);
    return 0;
}

int BitPeer_UpdateInterest(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    BitfieldStruct *held = nullptr;
    if (p->Content)
        Content_GetBitfield(p->Content, &held);
    if (held && Bitfield_IsComplete(held)) {
        if (p->Swarm && BitPeer_Owner()->GetCloseSeeds(p->Swarm) &&
            Bitfield_IsComplete(p->PeerPieces))
            return 0;
        return BitPeer_SetFlow(p, BITPEER_FLOW_NOT_INTERESTED);
    }
    if (!BitPeer_IsInterestedIn(p))
        return BitPeer_SetFlow(p, BITPEER_FLOW_NOT_INTERESTED);
    if (p->Fast && p->PeerChoking)
        BitPeer_QueueAllowedFast(p);
    if (!BitPeer_SetFlow(p, BITPEER_FLOW_INTERESTED))
        return 0;
    if (p->Fast && !Slice_IsEmpty(p->Requests) && !BitPeer_SendRequests(p, 0))
        return 0;
    if (!Slice_IsEmpty(p->Requests) || p->PeerChoking)
        return 1;
    return BitPeer_PickPieces(p);
}

// A peer we gave up requests on lately is asked nothing more for a while, nor
// while requests sent to it wait: it answers those first.
static int InternalHeld(BitPeerStruct *p) {
    const double now = BitPeer_Now(p);
    if (p->HeldUntil > now)
        return 1;
    int sent = 0;
    Slice_GetSentCount(p->Requests, &sent);
    return p->HoldStrikes > 0 && sent > 0 && now - p->HoldWindowStart < (double)BITPEER_HOLD_WINDOW;
}

// Blocks other connections wait for, looked at for a second source.
struct EndgameVisit {
    BitPeerStruct *Self;
    double Now;
    int Count;
    struct {
        int Index, Begin, Length;
        int Sources; // queues holding it
        double Due;  // seconds until its source should deliver it (large: unknown)
        int Quicker; // 1: a connection at least twice as quick as Self has its piece
    } Blocks[BITPEER_ENDGAME_BLOCKS];
};

// 1 when a piece that failed with blocks of the connection waits to show
// whether they were wrong: it is fetched again whole elsewhere, never from it.
static int InternalSuspectOf(const BitPeerStruct *p, int index) {
    for (const BitPeerSuspectEntry &e : p->Suspect)
        if (e.Index == index)
            return 1;
    return 0;
}

static double InternalPace(const BitPeerStruct *p);
static double InternalPaceSoFar(const BitPeerStruct *p, double now);
static double InternalAnswerLimit(const BitPeerStruct *p);

// 1 when the block was taken from the connection (its Cancel sent there)
// within its answer limit (BitPeerLostEntry): no end-game ask of it here.
static int InternalLostHere(const BitPeerStruct *p, int index, int begin, int length, double now) {
    if (p->Lost == nullptr)
        return 0;
    const double limit = InternalAnswerLimit(p);
    for (int i = 0; i < BITPEER_LOST_SLOTS; i++)
        if (const BitPeerLostEntry &e = p->Lost[i];
            e.Index == index && e.Begin == begin && e.Length == length && now - e.At < limit)
            return 1;
    return 0;
}

// Seconds until the connection's peer should deliver the block of `m`, at its
// own pace: it answers the requests sent before it first, and one not yet sent
// waits behind all those that were. Large when it has no pace yet.
static double InternalDue(const BitPeerStruct *p, const SliceMemberStruct *m, double now) {
    const double pace = InternalPaceSoFar(p, now);
    if (pace <= 0)
        return 1e9;
    int rank = 0;
    if (m->State != SLICE_STATE_SENT) {
        Slice_GetSentCount(p->Requests, &rank);
        return (rank + 1) * pace;
    }
    for (const SliceMemberStruct *o = p->Requests->First; o; o = o->Next)
        rank += o != m && o->State == SLICE_STATE_SENT && o->SentTime < m->SentTime;
    return (rank + 1) * pace;
}

static void InternalVisitEndgame(void *context, BitPeerStruct *other) {
    EndgameVisit *v = static_cast<EndgameVisit *>(context);
    // A choking peer's blocks go over whole by the picker's hand-off.
    if (other == nullptr || other == v->Self || other->State != BITPEER_STATE_GOOD ||
        other->PeerChoking)
        return;
    for (const SliceMemberStruct *m = other->Requests->First; m; m = m->Next) {
        const int index = m->Index, begin = m->Begin, length = m->Length;
        if (!Bitfield_Test(v->Self->PeerPieces, index) || InternalSuspectOf(v->Self, index))
            continue;
        int i = 0;
        while (i < v->Count && (v->Blocks[i].Index != index || v->Blocks[i].Begin != begin ||
                                v->Blocks[i].Length != length))
            i++;
        if (i < v->Count)
            v->Blocks[i].Sources++;
        else if (v->Count < BITPEER_ENDGAME_BLOCKS)
            v->Blocks[v->Count++] = {index, begin, length, 1, InternalDue(other, m, v->Now), 0};
    }
}

// Marks the blocks whose piece a connection at least twice as quick as Self
// holds: that connection asks for them once it has nothing else to do.
static void InternalVisitQuicker(void *context, BitPeerStruct *other) {
    EndgameVisit *v = static_cast<EndgameVisit *>(context);
    if (other == nullptr || other == v->Self || !BitPeer_IsQuicker(other, v->Self))
        return;
    for (int i = 0; i < v->Count; i++)
        v->Blocks[i].Quicker |= Bitfield_Test(other->PeerPieces, v->Blocks[i].Index);
}

// Nothing left to pick: asks the peer for blocks that one other connection
// alone waits for, up to the request depth, those due last first, and only
// those our peer should deliver in half the time the other is due to: a block
// the other peer has already sent on its way comes twice, so a peer as quick
// as the other is asked for few of them. Our peer's time for the k-th counts
// a round trip (four of its answer times) and what it has queued before it.
// A connection whose peer has answered nothing yet asks one block, and only
// where no connection that has answered could serve it (a full depth of
// second asks from a capped seed's new connection kept our fast seed from
// them). Blocks a connection twice as quick as ours could serve are left to
// it: a
// block is asked of two connections at most, and a slow second asker would
// keep the quick one from it until the hand-off (eight capped seeds asked
// each other for the last blocks while our fast seed sat idle for 160 ms,
// twice in a fetch). Nor does it ask for a block taken from it within its
// answer limit (InternalLostHere): capped seeds hand their last blocks on
// among each other, and one asked again what it had lost two hand-offs
// before, its Cancel just sent. 1 when it queued some.
static int InternalEndgame(BitPeerStruct *p, PieceStruct *picker) {
    if (p->Swarm == nullptr || p->PeerChoking)
        return 0;
    EndgameVisit v = {};
    v.Self = p;
    v.Now = BitPeer_Now(p);
    BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitEndgame, &v);
    if (v.Count > 0)
        BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitQuicker, &v);
    std::sort(v.Blocks, v.Blocks + v.Count,
              [](const auto &a, const auto &b) { return a.Due > b.Due; });
    int queued = 0, added = 0;
    Slice_GetCount(p->Requests, &queued);
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(p->Content, &held);
    const double pace = InternalPaceSoFar(p, v.Now);
    const int depth = pace > 0 ? p->RequestDepth : 1;
    for (int i = 0; i < v.Count && queued + added < depth; i++) {
        SliceMemberStruct *present = nullptr;
        if (v.Blocks[i].Sources != 1 || v.Blocks[i].Quicker ||
            (held && Bitfield_Test(held, v.Blocks[i].Index)) ||
            InternalLostHere(p, v.Blocks[i].Index, v.Blocks[i].Begin, v.Blocks[i].Length, v.Now) ||
            Slice_Find(p->Requests, v.Blocks[i].Index, v.Blocks[i].Begin, v.Blocks[i].Length,
                       &present))
            continue;
        if (pace > 0 && (4 + queued + added + 1) * pace >= v.Blocks[i].Due / 2)
            break; // the rest are due sooner still
        if (Slice_Add(p->Requests, v.Blocks[i].Index, v.Blocks[i].Begin, v.Blocks[i].Length))
            added++;
    }
    if (added == 0)
        return 0;
    picker->Duplicated += added;
    BitPeer_Log(p, "Asking %d blocks other peers still owe (end of the download)", added);
    return 1;
}

// Asks the picker for more blocks, and at the end for blocks others owe; 1
// when it queued some.
static int InternalFillQueue(BitPeerStruct *p) {
    PieceStruct *picker = BitPeer_InternalPicker(p);
    if (picker == nullptr || InternalHeld(p))
        return 0;
    int before = 0, after = 0;
    Slice_GetCount(p->Requests, &before);
    Piece_SetOrder(picker, p->PieceOrder);
    int index = 0, continued = 0;
    const int chosen =
        Piece_ChooseNext(picker, p, p->PeerPieces, 1, p->Requests, 1, &index, &continued);
    Slice_GetCount(p->Requests, &after);
    if (chosen && after > before) {
        p->CurrentPiece = index;
        p->FullPiece = continued ? 0 : 1;
        return 1;
    }
    return InternalEndgame(p, picker);
}

int BitPeer_PickPieces(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    peer->CorruptRerequest = 0;
    peer->ReceiveMark = BitPeer_Now(peer);
    if (InternalFillQueue(peer))
        return BitPeer_SendRequests(peer, 1);
    return 1;
}

int BitPeer_QueueAllowedFast(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (InternalHeld(p))
        return 1;
    for (int i = 0; i < p->AllowedFastCount; i++)
        if (Slice_ContainsPiece(p->Requests, p->AllowedFast[i].Index))
            p->AllowedFast[i].Usable = 0;
    const int depth = BitPeer_GetRequestDepth(p);
    int queued = 0;
    Slice_GetCount(p->Requests, &queued);
    if (queued >= depth)
        return 1;
    const int n = depth - queued < p->AllowedFastCount ? depth - queued : p->AllowedFastCount;
    BitfieldStruct *held = nullptr;
    if (p->Content)
        Content_GetBitfield(p->Content, &held);
    for (int i = 0; i < n; i++) {
        const int index = p->AllowedFast[i].Index;
        if (p->AllowedFast[i].Usable && BitPeer_IsInterestedIn(p) &&
            Bitfield_Test(p->PeerPieces, index) && !(held && Bitfield_Test(held, index)))
            Slice_AddPiece(p->Requests, index);
    }
    return 1;
}

// 1 when the peer named the piece in its allowed-fast list.
static int InternalPeerAllowsFast(BitPeerStruct *p, int index) {
    for (int i = 0; i < p->AllowedFastCount; i++)
        if (p->AllowedFast[i].Index == index)
            return 1;
    return 0;
}

int BitPeer_GetRequestDepth(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    double current = 0, average = 0, maximum = 0;
    if (peer->Swarm)
        BitPeer_Owner()->GetIncomingRates(peer->Swarm, &current, &average, &maximum);
    int slice = CONTENT_DEFAULT_SLICE_SIZE;
    if (peer->Content)
        Content_GetSliceSize(peer->Content, &slice);
    float depth = 4.0f * (float)average / (float)slice + 2.0f;
    if (peer->BytesReceived < 4 * (int64_t)slice && depth <= 10.0f)
        depth = 10.0f;
    if (depth > 50.0f) {
        const float scaled = (float)(int)(depth * 0.075f);
        depth = scaled > 50.0f ? scaled : 50.0f;
    }
    return (int)depth;
}

// ---------------------------------------------------------------------------
// Requests the peer holds
// ---------------------------------------------------------------------------

// Marks a request sent, noting when our wait on the peer began.
static void InternalMarkSent(BitPeerStruct *p, SliceMemberStruct *m) {
    const double now = BitPeer_Now(p);
    int sent = 0;
    Slice_GetSentCount(p->Requests, &sent);
    if (sent == 0)
        p->BusySince = now;
    Slice_MarkSentAt(p->Requests, m, now);
}

// Since when we wait on the peer for its next answer.
static double InternalWaitStart(const BitPeerStruct *p) {
    return p->LastBlockTime > p->BusySince ? p->LastBlockTime : p->BusySince;
}

// The peer's mean answer time; 0 before its first answer.
static double InternalPace(const BitPeerStruct *p) {
    return p->PaceBlocks > 0 ? p->PaceTotal / p->PaceBlocks : 0;
}

// The mean answer time with the wait on the peer's next answer counted as an
// answer now (what the mean will be at least once that answer comes), or the
// wait that ended when requests there were taken away unanswered, if longer.
// A capped seed sends its rate limit's allowance at once (a piece within
// 3 ms), then a block every tenth of a second; by its mean alone it stayed as
// quick as our fast seed while it owed a full depth, and asked the blocks
// other capped seeds owed beside our idle seed. 0 before the first answer.
static double InternalPaceSoFar(const BitPeerStruct *p, double now) {
    const double pace = InternalPace(p);
    if (pace == 0)
        return 0;
    double waited = p->Silence;
    if (p->State == BITPEER_STATE_GOOD && !p->PeerChoking && p->Requests->SentCount > 0)
        waited = std::max(waited, now - InternalWaitStart(p));
    return waited > pace ? (p->PaceTotal + waited) / (p->PaceBlocks + 1) : pace;
}

// A request sent to the peer is taken away unanswered at `now`: the wait on
// it so far stays in the peer's pace until its next block.
static void InternalNoteSilence(BitPeerStruct *p, double now) {
    if (p->PaceBlocks > 0 && now - InternalWaitStart(p) > p->Silence)
        p->Silence = now - InternalWaitStart(p);
}

int BitPeer_InternalWriteCancel(BitPeerStruct *p, int index, int begin, int length) {
    if (!Stream_WriteCancel(p->Stream, (uint32_t)index, (uint32_t)begin, (uint32_t)length))
        return 0;
    const double now = BitPeer_Now(p);
    p->Cancelled++;
    InternalNoteSilence(p, now);
    if (p->Lost == nullptr) {
        p->Lost = static_cast<BitPeerLostEntry *>(
            ZYL_ALLOC(sizeof(BitPeerLostEntry) * BITPEER_LOST_SLOTS));
        for (int i = 0; i < BITPEER_LOST_SLOTS; i++)
            p->Lost[i] = BitPeerLostEntry{-1, 0, 0, 0};
        p->LostNext = 0;
    }
    p->Lost[p->LostNext] = BitPeerLostEntry{index, begin, length, now};
    p->LostNext = (p->LostNext + 1) % BITPEER_LOST_SLOTS;
    return 1;
}

// How long the peer usually leaves us waiting for an answer: its mean answer
// time, or its mean first answer (round trip and read) when that is longer.
// A stream of answers makes the pace a fraction of a round trip, so that
// requests just sent to the peer would count as held before their answers
// could come. 0 before its first answer.
static double InternalAnswerTime(const BitPeerStruct *p) {
    const double lag = p->LagCount > 0 ? p->LagTotal / p->LagCount : 0;
    const double pace = InternalPace(p);
    return lag > pace ? lag : pace;
}

// How long the peer may leave `requests` answers out: BITPEER_HOLD_PACES of
// its mean answer time for each, at least the floor; BITPEER_FIRST_ANSWER
// before its first answer.
static double InternalLimit(const BitPeerStruct *p, int requests) {
    if (InternalPace(p) == 0)
        return (double)BITPEER_FIRST_ANSWER;
    const double limit = (double)BITPEER_HOLD_PACES * InternalPace(p) * requests;
    return limit > (double)BITPEER_HOLD_FLOOR ? limit : (double)BITPEER_HOLD_FLOOR;
}

// How long the peer may leave its next answer out.
static double InternalAnswerLimit(const BitPeerStruct *p) {
    return InternalLimit(p, 1);
}

// How long one request may wait on the peer: the answer limit for itself and
// for each request outstanding there when it was sent, which the peer may
// answer first. Counted at the send: a request sent at the end of a batch
// waits behind the whole batch however few are left when it is looked at.
static double InternalRequestLimit(const BitPeerStruct *p, const SliceMemberStruct *m) {
    return InternalLimit(p, m->Ahead + 1);
}

// 1 when a request sent to the peer waited past its own limit at `now`.
static int InternalPastLimit(const BitPeerStruct *p, const SliceMemberStruct *m, double now) {
    return m->State == SLICE_STATE_SENT && m->SentTime > 0 &&
           now - m->SentTime > InternalRequestLimit(p, m);
}

// The earliest time a request waiting on the peer runs past its limit, and
// when that request was sent; 0 when none waits. Read in place: it runs for
// every connection at each look at the deadlines, on the manager thread that
// alone changes the queue. The walk ends at the last request sent: the
// queued blocks behind it (whole pieces) wait on nobody.
static double InternalRequestDeadline(const BitPeerStruct *p, double *sentTime) {
    double earliest = 0;
    *sentTime = 0;
    int unseen = p->Requests->SentCount;
    for (const SliceMemberStruct *m = p->Requests->First; m && unseen > 0; m = m->Next) {
        if (m->State != SLICE_STATE_SENT)
            continue;
        unseen--;
        if (m->SentTime <= 0)
            continue;
        const double deadline = m->SentTime + InternalRequestLimit(p, m);
        if (earliest == 0 || deadline < earliest) {
            earliest = deadline;
            *sentTime = m->SentTime;
        }
    }
    return earliest;
}

int BitPeer_SendRequests(BitPeerStruct *peer, int chokeTest) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if ((chokeTest && p->PeerChoking) || Slice_IsEmpty(p->Requests) || InternalHeld(p))
        return 1;
    int count = 0;
    Slice_GetSentCount(p->Requests, &count);
    if (count >= p->RequestDepth)
        return 1;
    SliceMemberStruct *m = nullptr;
    Slice_First(p->Requests, &m);
    while (m && count < p->RequestDepth) {
        int state = 0;
        Slice_GetState(m, &state);
        int index = 0, begin = 0, length = 0;
        Slice_GetMember(p->Requests, m, &index, &begin, &length);
        if (p->PeerChoking && p->Fast) {
            // Choked: only blocks of the peer's allowed-fast pieces may be asked for.
            if (state != SLICE_STATE_SENT && InternalPeerAllowsFast(p, index) &&
                InternalAllow(p, TRAFFICSHAPE_INCOMING, length)) {
                if (!Stream_WriteRequest(p->Stream, (uint32_t)index, (uint32_t)begin,
                                         (uint32_t)length))
                    return 0;
                InternalMarkSent(p, m);
                count++;
            }
            Slice_Next(p->Requests, m, &m);
            continue;
        }
        if (state != SLICE_STATE_SENT) {
            if (InternalAllow(p, TRAFFICSHAPE_INCOMING, length)) {
                if (!Stream_WriteRequest(p->Stream, (uint32_t)index, (uint32_t)begin,
                                         (uint32_t)length))
                    return 0;
                InternalMarkSent(p, m);
            }
        }
        count++;
        if (p->PeerChoking)
            continue; // the walk stays on the first entry while choked
        SliceMemberStruct *next = nullptr;
        if (Slice_Next(p->Requests, m, &next)) {
            m = next;
        } else if (count < p->RequestDepth && InternalFillQueue(p)) {
            Slice_First(p->Requests, &m);
        } else {
            break;
        }
    }
    return Stream_Flush(p->Stream);
}

int BitPeer_SendResponse(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    SliceMemberStruct *m = nullptr;
    while (Slice_First(p->Responses, &m) && m) {
        int index = 0, begin = 0, length = 0;
        Slice_GetMember(p->Responses, m, &index, &begin, &length);
        uint8_t *buffer = nullptr;
        if (p->Manager == nullptr ||
            !BitPeer_Owner()->LockSharedBuffer(p->Manager, length, &buffer))
            return 0;
        if (!Content_Read(buffer, p->Content, index, begin, length)) {
            BitPeer_Log(p, "Response unable to read piece (%d:%d)", index, begin);
            BitPeer_Owner()->UnlockSharedBuffer(p->Manager);
            return 0;
        }
        if (!InternalAllow(p, TRAFFICSHAPE_OUTGOING, length)) {
            BitPeer_Owner()->UnlockSharedBuffer(p->Manager);
            return 1;
        }
        int sent = 0;
        if (!Stream_WritePiece(p->Stream, (uint32_t)index, (uint32_t)begin, buffer, length,
                               &sent)) {
            BitPeer_Log(p, "Response unable to send piece (%d:%d)", index, begin);
            BitPeer_Owner()->UnlockSharedBuffer(p->Manager);
            return 0;
        }
        BitPeer_Owner()->UnlockSharedBuffer(p->Manager);
        if (sent == 0)
            return 1;
        if (!Slice_Remove(p->Responses, index, begin, length)) {
            p->Errors++;
            BitPeer_Log(p, "Response unable to remove from queue (%d)", p->Errors);
        }
        const double now = BitPeer_Now(p);
        if (p->SendMark > 0)
            p->SendInterval = (now - p->SendMark + p->SendInterval) / 2;
        __atomic_fetch_add(&p->BytesSent, (int64_t)length, __ATOMIC_RELAXED);
        p->SendMark = now;
        p->LastSentTime = now;
        p->Progress++;
    }
    return 1;
}

static void InternalCountBlock(BitPeerStruct *p, int index, int begin, int length) {
    const double now = BitPeer_Now(p);
    const double start = InternalWaitStart(p);
    if (start > 0 && now >= start) {
        p->PaceTotal += now - start;
        p->PaceBlocks++;
        // The first answer since requests went to a peer that owed none: a
        // round trip and the peer's read, which a stream of answers hides.
        if (p->BusySince > p->LastBlockTime) {
            p->LagTotal += now - start;
            p->LagCount++;
        }
    }
    p->Silence = 0;
    BitPeer_Log(p, "Received %d:%d:%d in %.2f secs", index, begin, length,
                p->ReceiveMark > 0 ? now - p->ReceiveMark : 0.0);
    __atomic_fetch_add(&p->BytesReceived, (int64_t)length, __ATOMIC_RELAXED);
    if (p->ReceiveMark > 0)
        p->ReceiveInterval = (now - p->ReceiveMark + p->ReceiveInterval) / 2;
    p->ReceiveMark = now;
    p->LastBlockTime = now;
    p->Progress++;
}

// Takes one request back from the peer (a Cancel there when it was sent) and
// hands its block to the picker's partial list, where every connection looks
// first. 0 when the Cancel could not be written.
static int InternalTakeBack(BitPeerStruct *p, SliceMemberStruct *m, PieceStruct *picker) {
    int index = 0, begin = 0, length = 0, state = 0;
    Slice_GetMember(p->Requests, m, &index, &begin, &length);
    Slice_GetState(m, &state);
    if (state == SLICE_STATE_SENT) {
        if (!BitPeer_InternalWriteCancel(p, index, begin, length)) {
            BitPeer_Log(p, "Failed to cancel request (%d:%d:%d)", index, begin, length);
            return 0;
        }
        p->GivenUp[p->GivenUpNext] = BitPeerGivenUpEntry{index, begin, length, p->GiveUps};
        p->GivenUpNext = (p->GivenUpNext + 1) % BITPEER_GIVEN_UP_SLOTS;
    }
    Slice_RemoveMember(p->Requests, m);
    if (picker && picker->Partial)
        Slice_Add(picker->PartialList, index, begin, length);
    return 1;
}

// Takes back every request (all 1) or the sent ones that waited past their
// own limit; *given of them. 0 when a Cancel failed.
static int InternalTakeBackHeld(BitPeerStruct *p, int all, double now, int *given) {
    *given = 0;
    p->GiveUps++;
    PieceStruct *picker = BitPeer_InternalPicker(p);
    SliceMemberStruct *m = nullptr;
    Slice_First(p->Requests, &m);
    while (m) {
        SliceMemberStruct *next = nullptr;
        Slice_Next(p->Requests, m, &next);
        if (all || InternalPastLimit(p, m, now)) {
            if (!InternalTakeBack(p, m, picker))
                return 0;
            (*given)++;
        }
        m = next;
    }
    if (*given > 0)
        Stream_Flush(p->Stream);
    return 1;
}

// A connection (other than the one giving up, `context`) with nothing asked
// of its peer looks at the picker again, so that blocks given back are
// fetched at once.
int BitPeer_IsIdle(const BitPeerStruct *peer) {
    return peer != nullptr && peer->State == BITPEER_STATE_GOOD && !peer->PeerChoking &&
           Slice_IsEmpty(peer->Requests);
}

static void InternalVisitIdle(void *context, BitPeerStruct *other) {
    if (other != context && BitPeer_IsIdle(other))
        BitPeer_UpdateInterest(other); // a failure there shows at its own next step
}

struct AlternativeVisit {
    BitPeerStruct *Self;
    double Since; // 0: any; else it must have delivered a block after this time
    int Found;
};

// Counts a connection other than Self that could take over blocks: a good
// one whose peer is not choking us (and that delivered since Since).
static void InternalVisitAlternative(void *context, BitPeerStruct *other) {
    AlternativeVisit *v = static_cast<AlternativeVisit *>(context);
    v->Found += other != nullptr && other != v->Self && other->State == BITPEER_STATE_GOOD &&
                !other->PeerChoking && (v->Since == 0 || other->LastBlockTime > v->Since);
}

static int InternalHasAlternative(BitPeerStruct *p, double since) {
    AlternativeVisit v = {p, since, 0};
    if (p->Swarm)
        BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitAlternative, &v);
    return v.Found > 0;
}

// Gives up requests the peer held (all of them, or those that waited past
// their own limit) for the reason `why`, counts it against the peer and pauses
// its requests for its answer limit; the callers make sure another connection
// could do its work. 0 when the connection closed.
static int InternalGiveUp(BitPeerStruct *p, int all, const char *why, double now) {
    int given = 0;
    if (!InternalTakeBackHeld(p, all, now, &given))
        return 0;
    if (given == 0)
        return 1;
    if (p->HoldStrikes == 0 || now - p->HoldWindowStart >= (double)BITPEER_HOLD_WINDOW) {
        p->HoldStrikes = 0;
        p->HoldWindowStart = now;
        p->WindowGiveUp = p->GiveUps;
    }
    p->HoldStrikes++;
    p->HeldUntil = now + InternalAnswerLimit(p);
    BitPeer_Log(p, "Gave up %d requests the peer held (%s; %d times in %.1f secs)", given, why,
                p->HoldStrikes, now - p->HoldWindowStart);
    int ok = 1;
    if (p->HoldStrikes >= BITPEER_HOLD_LIMIT) {
        BitPeer_CloseForRule(p, "Requests left unanswered", 0); // its queue goes to the picker
        ok = 0;
    }
    if (p->Swarm)
        BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitIdle, p);
    return ok;
}

// A block that came: when we gave it up on the peer (it came past its Cancel,
// or answers our asking it again), that give-up is forgiven (once): the peer
// was answering, late, not holding it, and is asked again at once.
void BitPeer_InternalGivenUpArrived(BitPeerStruct *p, int index, int begin, int length) {
    if (p->GiveUps == 0)
        return;
    for (BitPeerGivenUpEntry &e : p->GivenUp) {
        if (e.Index != index || e.Begin != begin || e.Length != length)
            continue;
        const int giveUp = e.GiveUp;
        e.Index = -1;
        if (giveUp <= p->ForgivenGiveUp)
            return;
        p->ForgivenGiveUp = giveUp;
        if (p->HoldStrikes > 0 && giveUp >= p->WindowGiveUp)
            p->HoldStrikes--;
        p->HeldUntil = 0;
        BitPeer_Log(p, "Requests given up came after all (%d:%d:%d): not counted (%d times)", index,
                    begin, length, p->HoldStrikes);
        return;
    }
}

// 1 while requests sent to the peer wait on it (it is not choking us).
static int InternalWaiting(BitPeerStruct *p) {
    int sent = 0;
    Slice_GetSentCount(p->Requests, &sent);
    return p->State == BITPEER_STATE_GOOD && !p->PeerChoking && sent > 0;
}

// When the peer, answering nothing, starts to count as holding its requests
// for a connection with nothing to do (BitPeer_IsHolding): four of its usual
// answer times. 0 without a pace.
static double InternalHandoffTime(const BitPeerStruct *p) {
    if (p->PaceBlocks == 0)
        return 0;
    return InternalWaitStart(p) + 4 * InternalAnswerTime(p) + 0.001;
}

int BitPeer_CheckHeldRequests(BitPeerStruct *peer, double now) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (!InternalWaiting(p)) {
        // The pause after a give-up is over: the peer is asked again.
        if (p->HeldUntil > 0 && now >= p->HeldUntil) {
            p->HeldUntil = 0;
            if (p->State == BITPEER_STATE_GOOD && !p->PeerChoking && Slice_IsEmpty(p->Requests))
                return BitPeer_UpdateInterest(p);
        }
        return 1;
    }
    // Once it holds them, a connection with nothing to do may take its
    // requests over: such connections look at the picker again now, as
    // nothing else may wake them before the peer's own limit.
    const double handoff = InternalHandoffTime(p);
    if (handoff > 0 && now >= handoff && p->HandoffOffered != InternalWaitStart(p)) {
        p->HandoffOffered = InternalWaitStart(p);
        if (p->Swarm)
            BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitIdle, p);
    }
    // Nothing at all for its answer limit, while another source delivered.
    const double answer = InternalAnswerLimit(p);
    if (now - InternalWaitStart(p) > answer && InternalHasAlternative(p, InternalWaitStart(p)))
        return InternalGiveUp(p, 1, "no answer within its pace", now);
    // Answers, but some requests left waiting past what its pace explains.
    double sent = 0;
    const double request = InternalRequestDeadline(p, &sent);
    if (request > 0 && now > request && InternalHasAlternative(p, sent))
        return InternalGiveUp(p, 0, "left waiting past its pace", now);
    return 1;
}

double BitPeer_HeldDeadline(BitPeerStruct *peer, int othersIdle) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (!InternalWaiting(p))
        return p->HeldUntil > BitPeer_Now(p) ? p->HeldUntil : 0;
    const double handoff = InternalHandoffTime(p);
    if (othersIdle && p->HandoffOffered != InternalWaitStart(p) && handoff > BitPeer_Now(p))
        return handoff;
    double deadline = InternalWaitStart(p) + InternalAnswerLimit(p) + 0.001;
    double sent = 0;
    const double request = InternalRequestDeadline(p, &sent);
    if (request > 0 && request + 0.001 < deadline)
        deadline = request + 0.001;
    // Past it with no one else delivering, there is nothing to wake for: the
    // traffic of a connection that could take over wakes the check.
    if (deadline <= BitPeer_Now(p) &&
        !InternalHasAlternative(p, sent > 0 && sent < InternalWaitStart(p) ? sent
                                                                           : InternalWaitStart(p)))
        return 0;
    return deadline;
}

int BitPeer_IsHolding(BitPeerStruct *peer, const BitPeerStruct *asking, double now) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    // The asker lost its own requests by a hand-off a moment ago (within its
    // answer limit): it takes none by a hand-off, so blocks never go round
    // back to a connection they left (two or three connections taking the
    // last blocks from each other, each answer on its way cancelled). Its
    // end-game asks go on, of blocks other than those it lost (InternalLostHere).
    if (asking != nullptr && asking->HandedTo != nullptr &&
        now - asking->HandedAt < InternalAnswerLimit(asking))
        return 0;
    const int caught = p->HoldStrikes > 0 && now - p->HoldWindowStart < (double)BITPEER_HOLD_WINDOW;
    if (!InternalWaiting(p))
        return caught;
    const double waited = now - InternalWaitStart(p);
    if (p->PaceBlocks == 0)
        return waited > (double)BITPEER_FIRST_ANSWER;
    // An asker whose peer has answered nothing yet has no answer time to
    // weigh against the peer's: against a quick peer's four answer times
    // (a few milliseconds) a capped seed's new connection took our fast
    // seed's last blocks before their answers could come, and the fast seed,
    // robbed, was left out of the end for its answer limit. Such an asker
    // waits out the peer's answer limit, past which the peer's requests are
    // given up anyway.
    if (asking != nullptr && asking->PaceBlocks == 0)
        return waited > InternalAnswerLimit(p);
    // Four of its usual answer times with none (one when it was caught
    // holding some before): enough to give the work to a connection that has
    // nothing to do, not yet to count it against the peer. An answer on its
    // way at the peer's usual pace is not cancelled. A slower asker waits as
    // many of its own answer times: its peer would not deliver sooner.
    double usual = InternalAnswerTime(p);
    if (asking != nullptr && asking->State == BITPEER_STATE_GOOD &&
        InternalAnswerTime(asking) > usual)
        usual = InternalAnswerTime(asking);
    return waited > (caught ? 1 : 4) * usual;
}

int BitPeer_IsQuicker(BitPeerStruct *peer, const BitPeerStruct *than) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_TAG(than, BitPeer_Tag);
    BitPeerStruct *p = peer;
    const double now = BitPeer_Now(p);
    if (p->State != BITPEER_STATE_GOOD || p->PeerChoking || p->HeldUntil > now ||
        (p->HandedTo != nullptr && now - p->HandedAt < InternalAnswerLimit(p)))
        return 0;
    const double pace = InternalPaceSoFar(p, now), other = InternalPaceSoFar(than, now);
    return pace > 0 && (other == 0 || 2 * pace < other);
}

void BitPeer_NoteHandedOff(BitPeerStruct *peer, const BitPeerStruct *asking, double now) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    peer->HandedTo = asking;
    peer->HandedAt = now;
    if (InternalWaiting(peer))
        InternalNoteSilence(peer, now);
}

// ---------------------------------------------------------------------------
// Who supplied a piece
// ---------------------------------------------------------------------------

// The block number of `begin` in the supply masks: blocks past
// BITPEER_SUPPLY_BLOCKS are not told apart (they share the last bit).
static int InternalBlockBit(BitPeerStruct *p, int begin) {
    int slice = CONTENT_DEFAULT_SLICE_SIZE;
    if (p->Content)
        Content_GetSliceSize(p->Content, &slice);
    const int bit = slice > 0 ? begin / slice : 0;
    return bit < BITPEER_SUPPLY_BLOCKS ? bit : BITPEER_SUPPLY_BLOCKS - 1;
}

// Counts bytes this connection wrote into a piece, and the block. With every
// slot in use the oldest is reused: that piece then counts as supplied by several.
static void InternalAddSupply(BitPeerStruct *p, int index, int begin, int length) {
    const int bit = InternalBlockBit(p, begin);
    BitPeerSupplyEntry *free = nullptr;
    for (BitPeerSupplyEntry &e : p->Supply) {
        if (e.Index == index) {
            e.Bytes += length;
            e.Blocks[bit / 64] |= 1ull << (bit % 64);
            return;
        }
        if (e.Index < 0 && free == nullptr)
            free = &e;
    }
    if (free == nullptr) {
        free = &p->Supply[p->SupplyNext];
        p->SupplyNext = (p->SupplyNext + 1) % BITPEER_SUPPLY_SLOTS;
    }
    *free = BitPeerSupplyEntry{index, length, {}};
    free->Blocks[bit / 64] |= 1ull << (bit % 64);
    p->Supplied = 1;
}

static BitPeerSupplyEntry *InternalSupply(BitPeerStruct *p, int index) {
    for (BitPeerSupplyEntry &e : p->Supply)
        if (e.Index == index)
            return &e;
    return nullptr;
}

int BitPeer_ForgetSupply(BitPeerStruct *peer, int index) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    for (BitPeerSupplyEntry &e : peer->Supply)
        if (e.Index == index)
            e = BitPeerSupplyEntry{-1, 0, {}};
    return 1;
}

int BitPeer_ClearSupply(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    for (BitPeerSupplyEntry &e : peer->Supply)
        e = BitPeerSupplyEntry{-1, 0, {}};
    for (BitPeerSuspectEntry &e : peer->Suspect)
        e = BitPeerSuspectEntry{-1, 0, {}};
    peer->SupplyNext = peer->SuspectNext = 0;
    peer->Supplied = 0;
    return 1;
}

// A digest of the piece's bytes in the blocks of `mask`, as they are on disk
// now (read 16 KiB at a time).
static uint32_t InternalDigest(ContentStruct *content, int index, const uint64_t *mask) {
    int slice = CONTENT_DEFAULT_SLICE_SIZE, size = 0;
    Content_GetSliceSize(content, &slice);
    Content_GetPieceSize(content, index, &size);
    uint8_t chunk[16384];
    uint32_t digest = 0;
    for (int bit = 0; bit < BITPEER_SUPPLY_BLOCKS; bit++) {
        if (!(mask[bit / 64] & (1ull << (bit % 64))))
            continue;
        const int begin = bit * slice;
        const int end = begin + slice < size ? begin + slice : size;
        for (int at = begin; at < end; at += (int)sizeof chunk) {
            const int n = end - at < (int)sizeof chunk ? end - at : (int)sizeof chunk;
            if (!Content_Read(chunk, content, index, at, n))
                memset(chunk, 0, sizeof chunk);
            digest = digest * 31 + Zyl_Crc32(chunk, n);
        }
    }
    return digest;
}

// One checked piece as the connections that ever wrote a block go by: each
// one's count for it is forgotten; when it failed, each that wrote blocks of
// it becomes a suspect of it (unless one connection alone wrote all of it:
// that one is counted at once); when it passed, each suspect of it whose
// blocks now differ from what it wrote is shown to have sent corrupt data,
// and the others are cleared.
struct CheckedPieceVisit {
    BitPeerStruct *Self;
    int Index;
    int Outcome;         // 1 passed, -1 failed its check, 0 neither (not whole)
    int Apply;           // 0: only count Others; 1: act
    int Others;          // connections other than Self that wrote blocks of it
    int SelfClosed;      // Self was blocked on the way
    BitPeerStruct *Most; // the connection that wrote the most of it (null: none)
    int MostBytes;
};

static void InternalMakeSuspect(BitPeerStruct *x, const BitPeerSupplyEntry &supply) {
    BitPeerSuspectEntry *slot = nullptr;
    for (BitPeerSuspectEntry &e : x->Suspect)
        if (e.Index == supply.Index || (slot == nullptr && e.Index < 0))
            slot = &e;
    if (slot == nullptr) {
        slot = &x->Suspect[x->SuspectNext];
        x->SuspectNext = (x->SuspectNext + 1) % BITPEER_SUSPECT_SLOTS;
    }
    slot->Index = supply.Index;
    memcpy(slot->Blocks, supply.Blocks, sizeof slot->Blocks);
    slot->Digest = InternalDigest(x->Content, supply.Index, supply.Blocks);
}

// Counts a failed piece shown to hold the connection's corrupt data; 0 when
// that reached the limit and blocked it.
static int InternalCountCorruptSupply(BitPeerStruct *x, int index, const char *how) {
    x->CorruptSupplied++;
    BitPeer_Log(x, "Piece (%d) failed its check: %d failed that %s", index, x->CorruptSupplied,
                how);
    if (x->CorruptSupplied < BITPEER_CORRUPT_SUPPLY_LIMIT)
        return 1;
    BitPeer_CloseForRule(x, "Corrupt pieces", 1);
    return 0;
}

static void InternalResolveSuspect(CheckedPieceVisit *v, BitPeerStruct *x) {
    for (BitPeerSuspectEntry &e : x->Suspect) {
        if (e.Index != v->Index)
            continue;
        const int differs = InternalDigest(x->Content, e.Index, e.Blocks) != e.Digest;
        e.Index = -1;
        if (!differs)
            BitPeer_Log(x, "Piece (%d) passed: the blocks this peer gave were sound", v->Index);
        else if (!InternalCountCorruptSupply(x, v->Index, "held a block this peer gave wrong") &&
                 x == v->Self)
            v->SelfClosed = 1;
    }
}

static void InternalVisitChecked(CheckedPieceVisit *v, BitPeerStruct *x) {
    if (x->State >= BITPEER_STATE_FAILURE)
        return;
    const BitPeerSupplyEntry *supply = InternalSupply(x, v->Index);
    if (!v->Apply) {
        v->Others += supply && x != v->Self;
        if (supply && supply->Bytes > v->MostBytes) {
            v->Most = x;
            v->MostBytes = supply->Bytes;
        }
        return;
    }
    const int alone = v->Others == 0 && x == v->Self;
    // A failed piece of several suppliers counts against none of them yet:
    // each one's blocks are kept to be judged when the piece passes, and each
    // is charged the bytes it wrote.
    if (v->Outcome < 0 && supply && !alone) {
        InternalMakeSuspect(x, *supply);
        __atomic_fetch_add(&x->CorruptBytes, (int64_t)supply->Bytes, __ATOMIC_RELAXED);
    }
    if (v->Outcome > 0)
        InternalResolveSuspect(v, x);
    BitPeer_ForgetSupply(x, v->Index);
}

// The connections that ever wrote a block, the only ones with a count to
// forget or a suspect to judge, gathered in one walk over the swarm: each
// checked piece went through every connection twice, 2,000 in a crowd that
// never sent one.
struct SupplierGathering {
    BitPeerStruct *Self;
    int SelfSeen; // Self was among the swarm's connections
    std::vector<BitPeerStruct *> Found;
};

static void InternalGatherSupplier(void *context, BitPeerStruct *x) {
    SupplierGathering *g = static_cast<SupplierGathering *>(context);
    if (x == nullptr)
        return;
    if (x == g->Self)
        g->SelfSeen = 1;
    if (x->Supplied && x->State < BITPEER_STATE_FAILURE)
        g->Found.push_back(x);
}

// Goes through the connections for a checked piece (see CheckedPieceVisit);
// 1 when this connection alone wrote all of it. Pieces with blocks from a web
// source or from before a restart are no one's alone. *most is the connection
// that wrote the most of it.
static int InternalCheckedPiece(BitPeerStruct *p, int index, int size, int outcome, int *selfClosed,
                                BitPeerStruct **most) {
    const BitPeerSupplyEntry *own = InternalSupply(p, index);
    const int all = own && own->Bytes >= size;
    SupplierGathering suppliers = {p, 0, {}};
    if (p->Swarm)
        BitPeer_Owner()->ForEachPeer(p->Swarm, InternalGatherSupplier, &suppliers);
    if (!suppliers.SelfSeen)
        InternalGatherSupplier(&suppliers, p);
    CheckedPieceVisit v = {p, index, outcome, 0, 0, 0, nullptr, 0};
    for (v.Apply = 0; v.Apply <= 1; v.Apply++)
        for (BitPeerStruct *x : suppliers.Found)
            InternalVisitChecked(&v, x);
    *selfClosed = v.SelfClosed;
    *most = v.Most;
    return all && v.Others == 0;
}

// A piece that failed with blocks of several connections is fetched again
// whole from the one that wrote the most of it: passing, it shows which of
// the others' blocks were wrong (their suspect entries); failing, it is that
// one's alone. Left to the picker, its blocks went to whoever asked first,
// the corrupt supplier among them, and it failed again with no one shown.
// Returns 1 (the picker hands the piece out when that one cannot take it).
static int InternalFetchAgainWhole(BitPeerStruct *p, BitPeerStruct *most, int index) {
    if (most == nullptr || most->State != BITPEER_STATE_GOOD || most->Requests == nullptr ||
        most->PeerPieces == nullptr || !Bitfield_Test(most->PeerPieces, index) ||
        Slice_ContainsPiece(most->Requests, index) || !Slice_AddPiece(most->Requests, index))
        return 1;
    BitPeer_Log(most, "Piece (%d) failed with blocks of several peers: asked again whole here",
                index);
    if (most->Manager)
        BitPeer_Owner()->WakeAt(most->Manager, BitPeer_Now(p));
    return 1;
}

// A block asked of two sources at the end of the download (InternalEndgame)
// came from one of them: the other request is cancelled, and a connection
// left with nothing to do looks at the picker again.
struct DuplicateVisit {
    BitPeerStruct *Self;
    int Index, Begin, Length;
    int Cancelled;
};

static void InternalVisitDuplicate(void *context, BitPeerStruct *other) {
    DuplicateVisit *v = static_cast<DuplicateVisit *>(context);
    SliceMemberStruct *m = nullptr;
    if (other == nullptr || other == v->Self || other->State >= BITPEER_STATE_FAILURE ||
        !Slice_Find(other->Requests, v->Index, v->Begin, v->Length, &m))
        return;
    int state = 0;
    Slice_GetState(m, &state);
    if (state == SLICE_STATE_SENT) {
        if (!BitPeer_InternalWriteCancel(other, v->Index, v->Begin, v->Length))
            return; // the failed stream shows at the connection's own next step
        Stream_Flush(other->Stream);
    }
    Slice_RemoveMember(other->Requests, m);
    BitPeer_Log(other, "Cancelled %d:%d:%d, which another peer delivered first", v->Index, v->Begin,
                v->Length);
    v->Cancelled++;
}

// The number of requests cancelled. The connections left with nothing to do
// look at the picker only once the piece was checked (a piece whose blocks
// are all written is no one's work, yet not held either).
static int InternalCancelDuplicates(BitPeerStruct *p, int index, int begin, int length) {
    PieceStruct *picker = BitPeer_InternalPicker(p);
    if (picker == nullptr || picker->Duplicated == 0 || p->Swarm == nullptr)
        return 0;
    DuplicateVisit v = {p, index, begin, length, 0};
    BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitDuplicate, &v);
    return v.Cancelled;
}

int BitPeer_ReceivePiece(BitPeerStruct *peer, int index, int begin, const uint8_t *block,
                         int length) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    SliceMemberStruct *answered = nullptr;
    BitPeer_InternalGivenUpArrived(p, index, begin, length);
    if (Slice_Find(p->Requests, index, begin, length, &answered)) {
        Slice_RemoveMember(p->Requests, answered);
    } else {
        if (p->Cancelled > 0) {
            p->Cancelled--;
            __atomic_fetch_add(&p->BadBytes, (int64_t)length, __ATOMIC_RELAXED);
            BitPeer_Log(p, "Receiver discarding %d bytes", length);
            return 1;
        }
        p->Errors++;
        BitPeer_Log(p, "Receiver unable to remove from queue (%d)", p->Errors);
        return 1;
    }
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(p->Content, &held);
    if (held && Bitfield_Test(held, index)) {
        InternalCountBlock(p, index, begin, length);
        __atomic_fetch_add(&p->BadBytes, (int64_t)length, __ATOMIC_RELAXED);
        BitPeer_Log(p, "Receiver discarding %d bytes", length);
        return 1;
    }
    if (!Content_Write(block, p->Content, index, begin, length)) {
        p->Errors++;
        BitPeer_Log(p, "Receiver unable to write (%d)", p->Errors);
        return 1;
    }
    InternalCountBlock(p, index, begin, length);
    InternalAddSupply(p, index, begin, length);
    if (p->CorruptRerequest && Content_VerifyPiece(p->Content, index) == CONTENT_PIECE_OK) {
        BitPeer_Log(p, "Resumed corrupt partial slice now complete");
        BitPeer_CancelAllRequests(p);
    }
    const int cancelled = InternalCancelDuplicates(p, index, begin, length);
    const int ok = Slice_ContainsPiece(p->Requests, index) ? 1 : BitPeer_PieceCompleted(p, index);
    if (cancelled > 0 && p->Swarm)
        BitPeer_Owner()->ForEachPeer(p->Swarm, InternalVisitIdle, p);
    return ok;
}

// Blocks of the piece another connection or web source still has to fetch, or
// that wait in the picker's partial list: the piece is not whole yet, and the
// one that writes its last block has it checked.
static int InternalHeldElsewhere(BitPeerStruct *p, int index) {
    SliceProgressStruct *progress = BitPeer_InternalParts(p).Progress;
    int count = 0;
    if (progress && SliceProgress_GetCount(progress, index, &count) && count > 0)
        return 1;
    PieceStruct *picker = BitPeer_InternalPicker(p);
    return picker && Slice_ContainsPiece(picker->PartialList, index);
}

int BitPeer_PieceCompleted(BitPeerStruct *peer, int index) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (InternalHeldElsewhere(p, index)) {
        BitPeer_Log(p, "Piece (%d) waits for blocks asked elsewhere", index);
        return p->State > 9 ? 0 : BitPeer_UpdateInterest(p);
    }
    int bytes = 0, failed = 0, selfClosed = 0;
    Content_GetPieceSize(p->Content, index, &bytes);
    const int ok = Content_AuthenticatePiece(p->Content, index, &failed);
    BitPeerStruct *most = nullptr;
    const int alone = InternalCheckedPiece(p, index, bytes,
                                           ok       ? 1
                                           : failed ? -1
                                                    : 0,
                                           &selfClosed, &most);
    if (selfClosed)
        return 0;
    if (ok) {
        p->GoodPieces++;
        __atomic_fetch_add(&p->GoodBytes, (int64_t)bytes, __ATOMIC_RELAXED);
        if (p->Swarm)
            BitPeer_Owner()->QueueHave(p->Swarm, index);
    } else if (failed && !alone) {
        // Not this connection's failure: it only wrote the last block.
        InternalFetchAgainWhole(p, most, index);
    } else if (failed) {
        p->CorruptPieces++;
        __atomic_fetch_add(&p->CorruptBytes, (int64_t)bytes, __ATOMIC_RELAXED);
        p->CurrentPiece = index;
        p->Errors++;
        if (!InternalCountCorruptSupply(p, index, "this peer alone supplied"))
            return 0;
        if (p->FullPiece && !p->CorruptRerequest) {
            BitPeer_Log(p, "Building full (3) request off index (%d) on corrupt content", index);
            if (!Slice_AddPiece(p->Requests, index))
                return 0;
            p->CorruptRerequest = 1;
        }
    } else {
        __atomic_fetch_add(&p->BadBytes, (int64_t)bytes, __ATOMIC_RELAXED);
        p->BadPieces++;
        p->Errors++;
    }
    if (p->State > 9)
        return 0;
    return BitPeer_UpdateInterest(p);
}

static int InternalCancel(BitPeerStruct *p, int all, int piece) {
    SliceMemberStruct *m = nullptr;
    Slice_First(p->Requests, &m);
    while (m) {
        SliceMemberStruct *next = nullptr;
        Slice_Next(p->Requests, m, &next);
        int index = 0, begin = 0, length = 0, state = 0;
        Slice_GetMember(p->Requests, m, &index, &begin, &length);
        if (all || index == piece) {
            Slice_GetState(m, &state);
            if (state == SLICE_STATE_SENT) {
                if (!BitPeer_InternalWriteCancel(p, index, begin, length)) {
                    BitPeer_Log(p, "Failed to cancel request (%d:%d:%d)", index, begin, length);
                    return 0;
                }
            }
            if (!all)
                Slice_RemoveMember(p->Requests, m);
        }
        m = next;
    }
    if (all)
        Slice_RemoveAll(p->Requests);
    Stream_Flush(p->Stream);
    return 1;
}

int BitPeer_CancelAllRequests(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    if (Slice_IsEmpty(peer->Requests))
        return 1;
    return InternalCancel(peer, 1, 0);
}

int BitPeer_CancelPieceRequests(BitPeerStruct *peer, int index) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    return InternalCancel(peer, 0, index);
}

int BitPeer_HandOffSliceQueue(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    if (Slice_IsEmpty(peer->Requests))
        return 1;
    BitPeer_Log(peer, "Handing off slice queue [%d]", peer->CurrentPiece);
    PieceStruct *picker = BitPeer_InternalPicker(peer);
    if (picker)
        return Piece_QueuePartial(picker, peer->Requests);
    return Slice_RemoveAll(peer->Requests);
}

int BitPeer_InternalSendFastReject(BitPeerStruct *peer, uint32_t index, uint32_t begin,
                                   uint32_t length) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    return Stream_WriteReject(peer->Stream, index, begin, length);
}

int BitPeer_Process(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    if (!Stream_Flush(peer->Stream))
        return 0;
    if (!BitPeer_SendResponse(peer))
        return 0;
    return BitPeer_SendRequests(peer, 1);
}
