// A peer-wire connection: life, settings, states, flow messages, the close
// summary and the two logs. The message reader is in peer_read.cpp, our
// requests and the served blocks in peer_transfer.cpp, the handshakes in
// peer_handshake.cpp.
#include "engine/peer.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/file.h"
#include "core/translog.h"
#include "core/zyl.h"
#include "engine/bigint.h"
#include "engine/bufferio.h"
#include "engine/content.h"
#include "engine/handleid.h"
#include "engine/iplist.h"
#include "engine/peer_internal.h"
#include "engine/piece.h"
#include "engine/slice.h"
#include "engine/stream.h"
#include "engine/transport.h"
#include "engine/transport_internal.h"
#include "net/socket.h"

// Holds one peer connection together from creation to close: its stream, block queues, piece
// bitfields, choke and interest flags and handshake state. It reaches the manager through one
// installed table of hooks, and Manager, Content and Swarm are filled from that table when the
// parent is set, so a non-null Manager or Swarm also means the hooks can be called. A connection
// is created, given a parent and a transport, then moved through its states; closing records the
// outcome and hands queued blocks back, while destroying releases the memory. Each log line passes
// through the Status text.
const char BitPeer_Tag[] = "BitPeerStruct";

// Installed once per manager (the same record each time), read by every
// connection on its manager's thread.
static std::atomic<const PeerOwnerHooks *> sOwner{nullptr};

// Every hook is checked once here because callers use them without a null test of their own. Only
// the pointer is kept, so the table must outlive every connection; a new hook needs its check
// added here.
int BitPeer_SetOwnerHooks(const PeerOwnerHooks *hooks) {
    ZYL_CHECK_PTR(hooks);
    ZYL_CHECK_PTR(hooks->Now);
    ZYL_CHECK_PTR(hooks->WakeAt);
    ZYL_CHECK_PTR(hooks->Forget);
    ZYL_CHECK_PTR(hooks->AddHandshake);
    ZYL_CHECK_PTR(hooks->RemoveHandshake);
    ZYL_CHECK_PTR(hooks->GetMessageLog);
    ZYL_CHECK_PTR(hooks->GetTransferLog);
    ZYL_CHECK_PTR(hooks->HashSHA1);
    ZYL_CHECK_PTR(hooks->GetKeyPair);
    ZYL_CHECK_PTR(hooks->GetRandom);
    ZYL_CHECK_PTR(hooks->GetAcceptedTypes);
    ZYL_CHECK_PTR(hooks->GetPeerID);
    ZYL_CHECK_PTR(hooks->GetBindAddress);
    ZYL_CHECK_PTR(hooks->GetFastExtension);
    ZYL_CHECK_PTR(hooks->FindDownload);
    ZYL_CHECK_PTR(hooks->ReleaseDownload);
    ZYL_CHECK_PTR(hooks->LockSharedBuffer);
    ZYL_CHECK_PTR(hooks->UnlockSharedBuffer);
    ZYL_CHECK_PTR(hooks->GetParts);
    ZYL_CHECK_PTR(hooks->GetPicker);
    ZYL_CHECK_PTR(hooks->GetShaper);
    ZYL_CHECK_PTR(hooks->GetPeerLogging);
    ZYL_CHECK_PTR(hooks->GetCloseSeeds);
    ZYL_CHECK_PTR(hooks->GetFreeSlotUnchoke);
    ZYL_CHECK_PTR(hooks->GetRegularSlots);
    ZYL_CHECK_PTR(hooks->CountUnchoked);
    ZYL_CHECK_PTR(hooks->GetIncomingRates);
    ZYL_CHECK_PTR(hooks->QueueHave);
    ZYL_CHECK_PTR(hooks->ForEachPeer);
    // Pairs with the acquire load in BitPeer_Owner: a thread that sees the pointer also sees the
    // filled table behind it.
    sOwner.store(hooks, std::memory_order_release);
    return 1;
}

const PeerOwnerHooks *BitPeer_Owner(void) {
    return sOwner.load(std::memory_order_acquire);
}

// Gives null until a parent with a manager is set, so callers must test the result.
PieceStruct *BitPeer_InternalPicker(BitPeerStruct *peer) {
    PieceStruct *picker = nullptr;
    if (peer->Base && peer->Manager)
        BitPeer_Owner()->GetPicker(peer->Base, &picker);
    return picker;
}

// All fields are zero without a parent, which lets callers test just the part they want, as
// BitPeer_Close does with List.
PeerPartsStruct BitPeer_InternalParts(BitPeerStruct *peer) {
    PeerPartsStruct parts = {};
    if (peer->Base && peer->Manager)
        BitPeer_Owner()->GetParts(peer->Base, &parts);
    return parts;
}

// The two clocks need not share a zero point, so a time taken before the manager was known must
// not be subtracted from one taken after.
double BitPeer_Now(BitPeerStruct *peer) {
    return peer->Manager ? BitPeer_Owner()->Now(peer->Manager) : Zyl_GetTickSeconds();
}

// The stream's log hooks lead into the connection's logs.
static void InternalStreamLog(BitPeerStruct *owner, const char *text) {
    // Goes through "%s" so that a percent sign inside the text is not taken as a format.
    BitPeer_Log(owner, "%s", text);
}

static void InternalStreamMessage(BitPeerStruct *owner, int direction, int id, const char *detail) {
    BitPeer_LogMessage(owner, direction, id, "%s", detail);
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int BitPeer_Create(BitPeerStruct **peer) {
    ZYL_CHECK_PTR(peer);
    BitPeerStruct *p = ZYL_NEW(BitPeerStruct);
    p->Tag = BitPeer_Tag;
    BitPeer_Init(p);
    *peer = p;
    return 1;
}

// Leaves the connection in the protocol's starting position, both sides choking and neither
// interested. The bitfields have no size yet, since the piece count is known only once
// BitPeer_SetParent runs.
int BitPeer_Init(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    Zyl_StrCopy(p->Status, "Initialized", sizeof p->Status);
    Stream_Create(&p->Stream);
    const StreamLogHooks hooks = {InternalStreamLog, InternalStreamMessage};
    Stream_SetOwner(p->Stream, p, &hooks);
    Slice_Create(&p->Requests);
    Slice_Create(&p->Responses);
    // Bounds how many blocks the peer can have waiting for us to serve; no such limit is set on
    // our own requests.
    Slice_SetMaxMembers(p->Responses, BITPEER_MAX_RESPONSES);
    Bitfield_Create(&p->Scratch);
    Bitfield_Create(&p->Advertised);
    Bitfield_Create(&p->PeerPieces);
    BigInt_Create(&p->Prime);
    BigInt_Create(&p->PrivateKey);
    BigInt_Create(&p->PublicKey);
    BigInt_Create(&p->PeerPublicKey);
    BigInt_Create(&p->Secret);
    p->PieceOrder = PIECE_ORDER_SCARCITY;
    p->SeedingMode = BITPEER_SEED_NORMAL;
    p->PeerParameter = 10;
    p->RequestDepth = 1;
    p->ConnectionType = BITPEER_TYPE_NORMAL;
    p->State = BITPEER_STATE_CONTACT;
    p->HandshakeCounted = 0;
    p->ContactTime = p->LastMessageTime = p->StateTime = BitPeer_Now(p);
    p->PeerChoking = 1;
    // ChokingPeer is written through SharedField_Store everywhere here, unlike PeerChoking; keep
    // to that when adding a write.
    SharedField_Store(p->ChokingPeer, 1);
    p->PeerInterested = 0;
    p->Interested = 0;
    // Piece 0 is a real piece, so -1 stands for none.
    p->CurrentPiece = -1;
    p->FlowMark[0] = p->FlowMark[1] = -1;
    BitPeer_ClearSupply(p);
    return 1;
}

// The order matters: the manager forgets the transport while its pointer is still good, the stream
// goes before the transport it works on, and queued requests are handed off before their queue is
// destroyed.
int BitPeer_Deinit(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (p->Manager && p->Transport)
        BitPeer_Owner()->Forget(p->Manager, p->Transport);
    BigInt_Destroy(&p->Prime);
    BigInt_Destroy(&p->PrivateKey);
    BigInt_Destroy(&p->PublicKey);
    BigInt_Destroy(&p->PeerPublicKey);
    BigInt_Destroy(&p->Secret);
    if (p->Transport && Transport_IsOpen(p->Transport))
        Stream_Close(p->Stream);
    Stream_Destroy(&p->Stream);
    Bitfield_Destroy(&p->Scratch);
    Bitfield_Destroy(&p->Advertised);
    Bitfield_Destroy(&p->PeerPieces);
    // A connection torn down in mid-handshake never passed through BitPeer_SetState's release, so
    // its place in the manager's count is given back here; otherwise the count would stay one too
    // high.
    if (p->HandshakeCounted && p->Manager) {
        BitPeer_Owner()->RemoveHandshake(p->Manager);
        p->HandshakeCounted = 0;
    }
    // Blocks still queued go back to the picker so another connection gets them.
    if (p->Requests && !Slice_IsEmpty(p->Requests))
        BitPeer_HandOffSliceQueue(p);
    Slice_Destroy(&p->Requests);
    Slice_Destroy(&p->Responses);
    if (p->Lost)
        ZYL_FREE(p->Lost, sizeof(BitPeerLostEntry) * BITPEER_LOST_SLOTS);
    if (p->Transport) {
        int protocol = 0;
        Transport_GetProtocol(p->Transport, &protocol);
        // A transport of protocol 2 is only let go, not destroyed. If the query leaves protocol at
        // 0, the transport is destroyed like the others.
        if (protocol != 2)
            Transport_Destroy(&p->Transport);
        p->Transport = nullptr;
    }
    return 1;
}

// A null pointer or an already cleared one gives 0, so a second call through the same variable
// does nothing. The caller's variable is cleared before the teardown starts, and the tag is
// changed before the memory is freed so that it no longer passes as a live connection.
int BitPeer_Destroy(BitPeerStruct **peer) {
    if (peer == nullptr || *peer == nullptr)
        return 0;
    BitPeerStruct *p = *peer;
    ZYL_CHECK_TAG(p, BitPeer_Tag);
    *peer = nullptr;
    BitPeer_Deinit(p);
    p->Tag = Zyl_DeadTag;
    ZYL_FREE(p, sizeof(BitPeerStruct));
    return 1;
}

int BitPeer_IsValid(const void *pointer) {
    if (pointer == nullptr)
        return 0;
    // Compares the tag's address, not its text. The pointer must still lead to readable memory.
    return static_cast<const BitPeerStruct *>(pointer)->Tag == BitPeer_Tag ? 1 : 0;
}

// Can be done once per connection; a second parent is fatal. Without installed hooks the parts
// stay null and the connection keeps running on the tick clock. The manager must be stored before
// the times are taken again, because BitPeer_Now picks its clock by it.
int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *base) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(base);
    if (peer->Base != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    peer->Base = base;
    PeerPartsStruct parts = {};
    if (BitPeer_Owner())
        BitPeer_Owner()->GetParts(base, &parts);
    peer->Manager = parts.Manager;
    peer->Content = parts.Content;
    peer->Swarm = parts.Swarm;
    // The times taken before the manager was known came from the tick clock.
    peer->ContactTime = peer->LastMessageTime = peer->StateTime = BitPeer_Now(peer);
    int pieces = 0;
    Content_GetPieceCount(peer->Content, &pieces);
    // All three get the same size, which the copying and subtracting in InternalLacks depends on.
    Bitfield_SetSize(peer->Scratch, pieces);
    Bitfield_SetSize(peer->Advertised, pieces);
    Bitfield_SetSize(peer->PeerPieces, pieces);
    Slice_SetParent(peer->Requests, peer->Content);
    Slice_SetParent(peer->Responses, peer->Content);
    if (parts.Progress)
        Slice_SetProgressField(peer->Requests, parts.Progress);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings and queries
// ---------------------------------------------------------------------------

#define BITPEER_SETTER(name, field)                                                                \
    int BitPeer_Set##name(BitPeerStruct *peer, int value) {                                        \
        ZYL_CHECK_TAG(peer, BitPeer_Tag);                                                          \
        peer->field = value;                                                                       \
        return 1;                                                                                  \
    }

// The generated setters store the value as given, with no range check and no other effect, so a
// change shows only where the field is next read.
BITPEER_SETTER(Direction, Direction)
BITPEER_SETTER(RequestDepth, RequestDepth)
BITPEER_SETTER(HaveSuppression, HaveSuppression)
BITPEER_SETTER(ChokeHandoff, ChokeHandoff)
BITPEER_SETTER(PieceOrder, PieceOrder)
BITPEER_SETTER(SeedingMode, SeedingMode)
BITPEER_SETTER(PeerParameter, PeerParameter)
BITPEER_SETTER(Verbose, Verbose)
BITPEER_SETTER(ConnectionType, ConnectionType)

int BitPeer_SetTransport(BitPeerStruct *peer, TransportStruct *transport) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    // The connection and its stream must hold the same transport, so both are set together. An
    // earlier transport is not destroyed here, while the one set last is released by
    // BitPeer_Deinit.
    peer->Transport = transport;
    Stream_SetTransport(peer->Stream, transport);
    return 1;
}

int BitPeer_SetLogCallback(BitPeerStruct *peer, BitPeerLogCallback callback, int user) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    peer->LogCallback = callback;
    peer->LogUser = user;
    return 1;
}

int BitPeer_GetTransport(BitPeerStruct *peer, TransportStruct **transport) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(transport);
    *transport = peer->Transport;
    // The result doubles as a test: 0 goes with a null transport.
    return peer->Transport != nullptr;
}

int BitPeer_GetStream(BitPeerStruct *peer, StreamStruct **stream) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(stream);
    *stream = peer->Stream;
    return 1;
}

int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceStruct **queue) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(queue);
    *queue = peer->Requests;
    return 1;
}

int BitPeer_GetQueueLengths(BitPeerStruct *peer, int *requests, int *responses) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(requests);
    ZYL_CHECK_PTR(responses);
    Slice_GetCount(peer->Requests, requests);
    Slice_GetCount(peer->Responses, responses);
    return 1;
}

// A connection without a transport counts as outgoing, which is also how the transfer log then
// shows it.
int BitPeer_IsIncoming(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    return peer->Transport && Transport_IsAccepted(peer->Transport) == 1 ? 1 : 0;
}

// Adds the interval still running to the stored totals without changing them. With a total of 40
// seconds, unchoked since 100 and now at 130, the answer is 70; once choked again it is the stored
// total alone. A start time of 0 means no interval is running.
int BitPeer_GetUnchokedTotals(BitPeerStruct *peer, double *byPeer, double *ofPeer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(byPeer);
    ZYL_CHECK_PTR(ofPeer);
    const double now = BitPeer_Now(peer);
    *byPeer = peer->UnchokedByPeerTotal;
    *ofPeer = peer->UnchokedPeerTotal;
    if (!peer->PeerChoking && peer->UnchokedByPeerSince > 0)
        *byPeer += now - peer->UnchokedByPeerSince;
    if (!peer->ChokingPeer && peer->UnchokedPeerSince > 0)
        *ofPeer += now - peer->UnchokedPeerSince;
    return 1;
}

// Tells whether first has a piece that second lacks, by taking second away from a copy of first:
// pieces 1 and 4 less piece 1 leave 4, so the answer is 1. The copy lives in Scratch, so whatever
// was there is lost.
static int InternalLacks(BitPeerStruct *p, BitfieldStruct *first, BitfieldStruct *second) {
    Bitfield_Copy(p->Scratch, first);
    Bitfield_Except(p->Scratch, second);
    return Bitfield_IsEmpty(p->Scratch) ? 0 : 1;
}

int BitPeer_IsInterestedIn(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitfieldStruct *held = nullptr;
    if (peer->Content == nullptr || !Content_GetBitfield(peer->Content, &held) || held == nullptr)
        return 0;
    // The two complete cases are settled before any bitfield is copied. Their order matters: when
    // both sides are complete the answer must be 0, so our own side is tested first.
    if (Bitfield_IsComplete(held))
        return 0;
    if (Bitfield_IsComplete(peer->PeerPieces))
        return 1;
    return InternalLacks(peer, peer->PeerPieces, held);
}

int BitPeer_IsInterestingTo(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitfieldStruct *held = nullptr;
    if (peer->Content == nullptr || !Content_GetBitfield(peer->Content, &held) || held == nullptr)
        return 0;
    // The mirror of BitPeer_IsInterestedIn, with the peer's side tested first: a complete peer
    // needs nothing, even from a complete content.
    if (Bitfield_IsComplete(peer->PeerPieces))
        return 0;
    if (Bitfield_IsComplete(held))
        return 1;
    return InternalLacks(peer, held, peer->PeerPieces);
}

// ---------------------------------------------------------------------------
// Stream operations
// ---------------------------------------------------------------------------

int BitPeer_HasData(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    // Reads from the transport first, so this is more than a query. The result of the read is
    // ignored on purpose of the count below: bytes already buffered still answer 1 when the read
    // brought nothing.
    Stream_Fill(peer->Stream);
    uint8_t *data = nullptr;
    int n = 0;
    Stream_Peek(peer->Stream, &data, &n);
    return n > 0 ? 1 : 0;
}

int BitPeer_Fill(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    return Stream_Fill(peer->Stream);
}

int BitPeer_Flush(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    Stream_Flush(peer->Stream);
    // Judged by what is left over, not by the flush's own result: 0 means output is still waiting
    // and another flush is needed.
    return Stream_HasOutput(peer->Stream) ? 0 : 1;
}

int BitPeer_SendKeepAlive(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    peer->KeepAlivePending = 1;
    return Stream_WriteKeepAlive(peer->Stream);
}

// Searches the pieces listed in SentFast, whose blocks stay queued when the peer is choked.
int BitPeer_IsSentFast(BitPeerStruct *peer, int index) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    for (int i = 0; i < peer->SentFastCount; i++)
        if (peer->SentFast[i] == index)
            return 1;
    return 0;
}

// Empties the queue of blocks waiting to be served, sending a reject for each one removed. With
// keepAllowedFast set, blocks of pieces in SentFast stay queued. It stops at the first reject that
// cannot be written, leaving the rest of the queue in place.
int BitPeer_RejectResponses(BitPeerStruct *peer, int keepAllowedFast) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    SliceMemberStruct *m = nullptr;
    Slice_First(p->Responses, &m);
    while (m) {
        // The successor is fetched before the member can be removed, as the removed one can no
        // longer lead to it.
        SliceMemberStruct *next = nullptr;
        Slice_Next(p->Responses, m, &next);
        int index = 0, begin = 0, length = 0;
        Slice_GetMember(p->Responses, m, &index, &begin, &length);
        if (!keepAllowedFast || !BitPeer_IsSentFast(p, index)) {
            Slice_RemoveMember(p->Responses, m);
            if (!BitPeer_InternalSendFastReject(p, (uint32_t)index, (uint32_t)begin,
                                                (uint32_t)length))
                return 0;
        }
        m = next;
    }
    return 1;
}

// Changes our side of the choke or interest state and then writes the matching message. Asking for
// the state already in force returns 1 and writes nothing, so callers need not check first. The
// flags change before the write, so a 0 from the stream does not mean the old state is back.
int BitPeer_SetFlow(BitPeerStruct *peer, int flow) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    const double now = BitPeer_Now(p);
    switch (flow) {
    case BITPEER_FLOW_CHOKE:
        if (p->ChokingPeer)
            return 1;
        SharedField_Store(p->ChokingPeer, 1);
        // Closes the running interval into the total; zeroing the start afterwards keeps
        // BitPeer_GetUnchokedTotals from counting it twice.
        if (p->UnchokedPeerSince > 0)
            p->UnchokedPeerTotal += now - p->UnchokedPeerSince;
        p->UnchokedPeerSince = 0;
        // With the fast extension each dropped request is answered by a reject, and these go out
        // ahead of the choke message itself. Without it the choke alone tells the peer that its
        // requests are gone, so the queue is just emptied.
        if (p->Fast) {
            if (!BitPeer_RejectResponses(p, 1))
                return 0;
        } else {
            Slice_RemoveAll(p->Responses);
        }
        break;
    case BITPEER_FLOW_UNCHOKE:
        if (!p->ChokingPeer)
            return 1;
        p->UnchokedPeerSince = now;
        p->LastUnchokeTime = now;
        SharedField_Store(p->ChokingPeer, 0);
        break;
    case BITPEER_FLOW_INTERESTED:
        if (p->Interested)
            return 1;
        p->Interested = 1;
        break;
    case BITPEER_FLOW_NOT_INTERESTED:
        if (!p->Interested)
            return 1;
        p->Interested = 0;
        break;
    default:
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unknown flow [%d]", flow);
        return 0;
    }
    return Stream_WriteFlow(p->Stream, flow);
}

// ---------------------------------------------------------------------------
// States and names
// ---------------------------------------------------------------------------

const char *BitPeer_GetStateName(int state) {
    switch (state) {
    case BITPEER_STATE_INACTIVE:
        return "Inactive";
    case BITPEER_STATE_CONTACT:
        return "Contact";
    case BITPEER_STATE_IDENTIFY:
        return "Identify";
    case BITPEER_STATE_HANDOFF:
        return "Handoff";
    case BITPEER_STATE_SELECT:
        return "Select";
    case BITPEER_STATE_KEY_EXCHANGE:
        return "KeyExchange";
    case BITPEER_STATE_NEGOTIATE:
        return "Negotiate";
    case BITPEER_STATE_GOOD:
        return "Good";
    case BITPEER_STATE_FAILURE:
        return "Failure";
    case BITPEER_STATE_CLOSE:
        return "Close";
    default:
        return "Unknown";
    }
}

// The flag pairs each AddHandshake with one RemoveHandshake, so a caller must see it clear before
// calling this.
static void InternalCountHandshake(BitPeerStruct *p) {
    p->HandshakeCounted = 1;
    if (p->Manager)
        BitPeer_Owner()->AddHandshake(p->Manager);
}

int BitPeer_CountHandshake(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    // Relies on the numeric order of the states, with the handshake ones lying strictly between
    // Contact and Good. A new state must be placed with this in mind. Repeated calls count only
    // once.
    if (!peer->HandshakeCounted && peer->State > BITPEER_STATE_CONTACT &&
        peer->State < BITPEER_STATE_GOOD)
        InternalCountHandshake(peer);
    return 1;
}

// Moves the connection to a new state and keeps the manager's handshake count in step with it.
// Setting the current state again does nothing at all, so StateTime keeps the moment the state was
// first entered.
int BitPeer_SetState(BitPeerStruct *peer, int state) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    const int old = p->State;
    if (old == state)
        return 1;
    // An accepted connection leaves Contact with the peer's first bytes; an
    // outgoing one when its host took the connect, before the peer said
    // anything, and is counted from its answer (BitPeer_CountHandshake).
    if (!p->HandshakeCounted && old == BITPEER_STATE_CONTACT && BitPeer_IsIncoming(p) &&
        (state == BITPEER_STATE_IDENTIFY || state == BITPEER_STATE_SELECT ||
         state == BITPEER_STATE_KEY_EXCHANGE))
        InternalCountHandshake(p);
    // These four states lie outside the handshake, so entering one gives the counted place back.
    // Going straight from Identify to Good or to Failure releases it the same way.
    if (p->HandshakeCounted && (state == BITPEER_STATE_CONTACT || state == BITPEER_STATE_GOOD ||
                                state == BITPEER_STATE_FAILURE || state == BITPEER_STATE_CLOSE)) {
        p->HandshakeCounted = 0;
        p->HandshakeSent = 0;
        if (p->Manager)
            BitPeer_Owner()->RemoveHandshake(p->Manager);
    }
    if (state == BITPEER_STATE_CONTACT)
        p->ContactTime = BitPeer_Now(p);
    SharedField_Store(p->State, state);
    p->StateTime = BitPeer_Now(p);
    if (state == BITPEER_STATE_GOOD) {
        // Our keep-alives follow our own silence from here on.
        BufferIOStruct *out = nullptr;
        // Starts at 0 and stays there if the stream has no output buffer; otherwise it takes the
        // bytes written so far, so that later output can be told from the handshake's.
        p->OutputMark = 0;
        if (Stream_GetOutBuffer(p->Stream, &out) && out)
            BufferIO_GetTotal(out, &p->OutputMark);
        p->OutputTime = p->StateTime;
    }
    // Requests are small and answered at once: they must not wait for the
    // acknowledgement of the previous write.
    int type = 0;
    // Only for a transport of the normal type is the handle treated as a socket; the type test
    // must stay ahead of the cast.
    if (state == BITPEER_STATE_GOOD && p->Transport && Transport_GetType(p->Transport, &type) &&
        type == TRANSPORT_TYPE_NORMAL && p->Transport->Handle)
        Socket_SetNagle(static_cast<SocketStruct *>(p->Transport->Handle), 0);
    BitPeer_Log(p, "BitPeer State changed from (%s to %s)", BitPeer_GetStateName(old),
                BitPeer_GetStateName(state));
    return 1;
}

// Clears what belonged to the old conversation so that the object can talk again. The state, the
// handshake count flag, the settings and the byte counts are left alone; BitPeer_SetState has to
// be called for the state, and it releases the count.
int BitPeer_Reset(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    Stream_Close(p->Stream);
    // Requested blocks will not arrive on the closed stream, so they are handed off before
    // anything else is cleared. Blocks we were to serve are simply dropped, with no rejects, as
    // there is no stream left to carry them.
    BitPeer_HandOffSliceQueue(p);
    Slice_RemoveAll(p->Responses);
    Bitfield_ClearAll(p->PeerPieces);
    Bitfield_ClearAll(p->Advertised);
    p->Fast = 0;
    p->FastOffered = 0;
    p->FastOfferedSet = 0;
    p->SentFastCount = 0;
    p->HandshakeSent = 0;
    p->KeepAlivePending = 0;
    // A new conversation begins choked on both sides, as in BitPeer_Init; a leftover unchoke would
    // let requests pass before the peer allowed them.
    p->PeerChoking = 1;
    SharedField_Store(p->ChokingPeer, 1);
    p->PeerInterested = 0;
    p->Interested = 0;
    p->AllowedFastCount = 0;
    p->SuggestedCount = 0;
    p->CryptoPhase = 0;
    p->CryptoScan = 0;
    p->Cancelled = 0;
    p->BitfieldSeen = 0;
    p->CorruptRerequest = 0;
    p->IdleMessages = 0;
    p->IdleWindowStart = 0;
    p->Progress = 0;
    p->FlowMark[0] = p->FlowMark[1] = -1;
    p->PortSeen = 0;
    p->BusySince = p->PaceTotal = p->LagTotal = p->HoldWindowStart = p->HeldUntil = 0;
    p->Silence = 0;
    p->PaceBlocks = p->LagCount = p->HoldStrikes = 0;
    p->HandedTo = nullptr;
    p->HandedAt = 0;
    p->LostNext = 0;
    if (p->Lost)
        ZYL_FREE(p->Lost, sizeof(BitPeerLostEntry) * BITPEER_LOST_SLOTS);
    p->GiveUps = p->WindowGiveUp = p->ForgivenGiveUp = p->GivenUpNext = 0;
    for (BitPeerGivenUpEntry &e : p->GivenUp)
        e = BitPeerGivenUpEntry{-1, 0, 0, 0};
    p->OutputMark = 0;
    p->OutputTime = 0;
    BitPeer_ClearSupply(p);
    memset(p->PeerId, 0, sizeof p->PeerId);
    memset(p->Verification, 0, sizeof p->Verification);
    // Both intervals end with the old conversation; leaving a start time would count the idle time
    // until the next unchoke.
    p->UnchokedByPeerSince = p->UnchokedPeerSince = 0;
    p->LastMessageTime = BitPeer_Now(p);
    return 1;
}

int BitPeer_TypeName(int type, char *text, int size) {
    ZYL_CHECK_PTR(text);
    if (size < 1)
        return 0;
    text[0] = 0;
    // Tested first so that the full mask reads "All" and not a list of its parts.
    if (type == BITPEER_TYPE_ALL) {
        Zyl_StrCopy(text, "All", size);
        return 1;
    }
    static const struct {
        int Bit;
        const char *Name;
    } kNames[] = {{BITPEER_TYPE_NORMAL, "Normal"},
                  {BITPEER_TYPE_PE, "PE"},
                  {BITPEER_TYPE_MUNGE, "Munge"},
                  {BITPEER_TYPE_PLAINTEXT, "PlainText"}};
    for (const auto &n : kNames) {
        if ((type & n.Bit) == 0)
            continue;
        // The separator is added only after a first name, so normal and plaintext together give
        // "Normal/PlainText". A type with none of the known bits gives an empty text and still
        // returns 1.
        if (text[0])
            Zyl_StrAppend(text, "/", size);
        Zyl_StrAppend(text, n.Name, size);
    }
    return 1;
}

int BitPeer_GetConnectionTypeName(BitPeerStruct *peer, char *text, int size) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    return BitPeer_TypeName(peer->ConnectionType, text, size);
}

// ---------------------------------------------------------------------------
// Close
// ---------------------------------------------------------------------------

static void InternalSummary(BitPeerStruct *p, int blocked, double now) {
    double avgR = 0, avgW = 0, peakR = 0, peakW = 0;
    if (p->Transport) {
        Transport_GetAverageRates(p->Transport, &avgR, &avgW);
        Transport_GetPeakRates(p->Transport, &peakR, &peakW);
    }
    BitPeer_Log(p, "Bit Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]",
                avgR / 1024, avgW / 1024, peakR / 1024, peakW / 1024);
    double byPeer = 0, ofPeer = 0;
    // Taken through the query so that an interval still open at the close is included.
    BitPeer_GetUnchokedTotals(p, &byPeer, &ofPeer);
    BitPeer_Log(p, "Time [T:%d R%d:%d (%d) W%d:%d (%d)]", (int)(now - p->ContactTime),
                p->PeerChoking, (int)byPeer, (int)p->ReceiveInterval, p->ChokingPeer, (int)ofPeer,
                (int)p->SendInterval);
    BitPeer_Log(p, "Piece results [Good:%d Corrupt:%d Bad:%d] Errors=%d%s", p->GoodPieces,
                p->CorruptPieces, p->BadPieces, p->Errors, blocked ? " *Blocked*" : "");
    int requests = 0, responses = 0;
    // BitPeer_Close hands the request queue off only after this summary, so the counts show what
    // was outstanding when the connection ended.
    BitPeer_GetQueueLengths(p, &requests, &responses);
    BitPeer_Log(p, "Total [R:%I64dk W:%I64dk] [SR:%d SW:%d]", p->BytesReceived / 1024,
                p->BytesSent / 1024, requests, responses);
}

// Writes one line per closed connection: content name, peer id, direction, address, bytes each
// way, bytes by piece result and seconds since contact. Without a manager or an open transfer log
// nothing is written, and without a content the name is empty.
static void InternalTransferLog(BitPeerStruct *p, const uint8_t address[4], int port, double now) {
    LogStruct *log = nullptr;
    if (p->Manager == nullptr || !BitPeer_Owner()->GetTransferLog(p->Manager, &log) ||
        log == nullptr)
        return;
    char name[CONTENT_TEXT_SIZE] = "";
    if (p->Content)
        Content_GetName(p->Content, name);
    char id[80];
    BitPeer_FormatPeerId(p->PeerId, id, sizeof id);
    Log_Write(log, "%s %s %s %d.%d.%d.%d:%d %I64d %I64d %I64d %I64d %I64d %d", name, id,
              BitPeer_IsIncoming(p) ? "In" : "Out", address[0], address[1], address[2], address[3],
              port, p->BytesReceived, p->BytesSent, p->GoodBytes, p->CorruptBytes, p->BadBytes,
              (int)(now - p->ContactTime));
}

// Ends the connection once; later calls return 1 and change nothing, which keeps the totals in the
// peer list from being added twice. Logging comes first, while the queues and times still describe
// the live connection; then the requests are handed off, the list entry is updated, the state is
// set and the stream is closed. The object itself stays until BitPeer_Destroy.
int BitPeer_Close(BitPeerStruct *peer, const char *reason, int failure) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(reason);
    BitPeerStruct *p = peer;
    if (p->State == BITPEER_STATE_FAILURE || p->State == BITPEER_STATE_CLOSE)
        return 1;
    const double now = BitPeer_Now(p);
    // Two corrupt pieces against one good one block the peer, while two against two, or a single
    // corrupt piece with no good one, do not. Reaching the limit of corrupt supply blocks it
    // whatever the piece counts are.
    const int blocked = (p->CorruptPieces >= 2 && p->CorruptPieces > p->GoodPieces) ||
                        p->CorruptSupplied >= BITPEER_CORRUPT_SUPPLY_LIMIT;
    // Skipped while the last message time has not moved past the contact time, as there is then no
    // performance to sum up.
    if (p->LastMessageTime > p->ContactTime)
        InternalSummary(p, blocked, now);
    BitPeer_Log(p, "Closing at [%s]", reason);
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    if (p->Transport)
        Transport_GetRemoteAddress(p->Transport, address, &port);
    // Connection attempts that moved no bytes leave no line in the transfer log.
    if (p->BytesReceived > 0 || p->BytesSent > 0)
        InternalTransferLog(p, address, port, now);
    BitPeer_HandOffSliceQueue(p);
    IPListStruct *list = BitPeer_InternalParts(p).List;
    IPListMemberStruct *entry = nullptr;
    if (list && IPList_Find(address, list, &entry, 1, port) && entry) {
        // Blocked wins over failed, and failed over a plain close, so a peer blocked for corrupt
        // data is recorded as such whichever way its connection ended.
        IPList_SetState(list,
                        blocked   ? IPLIST_STATE_BLOCKED
                        : failure ? IPLIST_STATE_FAILED
                                  : IPLIST_STATE_CLOSED,
                        entry);
        // The entry sums over all connections to this address, so this one's bytes are added to
        // what it already holds: 500 received before and 200 now are stored as 700.
        int64_t received = 0, sent = 0;
        IPList_GetTotals(entry, &received, &sent);
        IPList_SetTotals(entry, received + p->BytesReceived, sent + p->BytesSent);
    }
    // Also releases the handshake count when the connection closes before reaching Good.
    BitPeer_SetState(p, failure ? BITPEER_STATE_FAILURE : BITPEER_STATE_CLOSE);
    Stream_Close(p->Stream);
    return 1;
}

int BitPeer_NoticeRule(BitPeerStruct *peer, const char *rule, int block) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(rule);
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    if (peer->Transport)
        Transport_GetRemoteAddress(peer->Transport, address, &port);
    Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Peer [%d.%d.%d.%d:%d] %s: %s", address[0],
              address[1], address[2], address[3], port, block ? "blocked" : "closed", rule);
    return 1;
}

// The notice goes out before the close. The block argument reaches the notice alone; BitPeer_Close
// works out from the corrupt counts whether the list entry is marked blocked or failed.
int BitPeer_CloseForRule(BitPeerStruct *peer, const char *rule, int block) {
    BitPeer_NoticeRule(peer, rule, block);
    return BitPeer_Close(peer, rule, 1);
}

// ---------------------------------------------------------------------------
// Logs
// ---------------------------------------------------------------------------

// "peers/%.8X.log" beside the core's log file.
static void InternalAppendPeerFile(BitPeerStruct *p, const char *line) {
    char path[512];
    int flags = 0;
    if (!Zyl_GetLogOptions(path, sizeof path, &flags) || path[0] == 0)
        return;
    // A log path without a slash gives no directory to build on, so no peer file is written.
    int slash = -1;
    if (!Zyl_StrFindLastChar(path, '/', &slash))
        return;
    // Keeps the directory with its slash: "logs/core.log" has its last slash at 4, is cut to
    // "logs/" and becomes "logs/peers/0000002A.log" for handle id 42.
    path[slash + 1] = 0;
    Zyl_FormatString(path + slash + 1, (int)sizeof path - slash - 1, "peers/%.8X.log",
                     Manager_HandleId(p->Transport));
    FileStruct *file = nullptr;
    File_New(&file);
    File_SetCreatePath(file, 1);
    // A peer file that cannot be opened just loses the line; one report for every log line would
    // flood the main log.
    File_SetReportErrors(file, 0);
    if (File_Open(file, path, FILE_MODE_WRITE | FILE_MODE_TEXT | FILE_MODE_APPEND)) {
        // Times run from ContactTime, so each file reads as seconds into its own connection. The
        // file is opened and closed for each line, which keeps no handle per connection.
        File_Print(file, "%10.3f : %s\n", BitPeer_Now(p) - p->ContactTime, line);
        File_Close(file);
    }
    File_Delete(&file);
}

// The parentheses around the name keep a function-like macro of the same name from expanding here.
// The line is formatted into Status, which therefore always shows the latest one; passing Status
// itself as an argument would read it while it is being overwritten.
int(BitPeer_Log)(BitPeerStruct *peer, const char *format, ...) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(format);
    BitPeerStruct *p = peer;
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(p->Status, sizeof p->Status, format, args);
    va_end(args);
    // Counts every line, even when no log is on, so the callback can tell from the number that
    // lines came in between.
    p->LogCount++;
    if (p->Verbose)
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%.8X: %s",
                  Manager_HandleId(p->Transport), p->Status);
    // Swarm is filled only from the hooks' parts, so testing it also covers the hook table.
    if (p->Swarm && BitPeer_Owner()->GetPeerLogging(p->Swarm))
        InternalAppendPeerFile(p, p->Status);
    if (p->LogCallback)
        p->LogCallback(p->Base, p, p->LogUser, p->LogCount, p->Status);
    return 1;
}

static const char *InternalMessageName(int id) {
    // Indexed by message id, so the order is that of the wire protocol's ids 0 to 9 and must not
    // change. Ids 10 to 12 fall through to "U" like any other id not listed.
    static const char *const kNames[] = {"Choke",    "Unchoke", "Int",   "NotInt", "Have",
                                         "BitField", "Request", "Piece", "Cancel", "Port"};
    if (id >= 0 && id <= 9)
        return kNames[id];
    switch (id) {
    case 13:
        return "FastSuggest";
    case 14:
        return "FastHaveAll";
    case 15:
        return "FastHaveNone";
    case 16:
        return "FastReject";
    case 17:
        return "FastAllowFast";
    default:
        return "U";
    }
}

int(BitPeer_LogMessage)(BitPeerStruct *peer, int direction, int id, const char *format, ...) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(format);
    int on = 0;
    // The switch is asked before anything is formatted, as this runs for each message. A log that
    // is off still returns 1, so callers cannot tell the difference.
    if (peer->Manager == nullptr || !BitPeer_Owner()->GetMessageLog(peer->Manager, &on) || !on)
        return 1;
    char detail[1024];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(detail, sizeof detail, format, args);
    va_end(args);
    const char *way = direction == BITPEER_LOG_RECEIVED ? "R"
                      : direction == BITPEER_LOG_SENT   ? "S"
                                                        : "U";
    // Goes to the print output only; unlike BitPeer_Log it leaves Status and LogCount as they
    // were.
    Zyl_Print("[MSG] %s %s %s\n", way, InternalMessageName(id), detail);
    return 1;
}
