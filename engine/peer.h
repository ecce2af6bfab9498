// One peer-wire connection of one download: the handshakes, the message
// reader, the two block queues (our requests, the peer's requests), the choke
// and interest flags of both directions, piece accounting, the close summary
// and the per-peer log. Everything runs on the manager thread.
#pragma once

#include <cstdint>

#include "core/zyl_formatcheck.h"

struct BaseStruct;
struct BigIntStruct;
struct BitBaseStruct;
struct BitfieldStruct;
struct BufferIOStruct;
struct ContentStruct;
struct IPListStruct;
struct LogStruct;
struct ManagerMemberStruct;
struct ManagerStruct;
struct PieceStruct;
struct RandomStruct;
struct SliceProgressStruct;
struct SliceStruct;
struct StreamStruct;
struct TrafficShapeStruct;
struct TransportStruct;
struct BitPeerSupplyEntry;
struct BitPeerFastEntry;
struct BitPeerStruct;

enum {
    BITPEER_STATE_INACTIVE = 0,
    BITPEER_STATE_CONTACT = 1,
    BITPEER_STATE_IDENTIFY = 2,
    BITPEER_STATE_HANDOFF = 3,
    BITPEER_STATE_SELECT = 4,
    BITPEER_STATE_KEY_EXCHANGE = 5,
    BITPEER_STATE_NEGOTIATE = 6,
    BITPEER_STATE_GOOD = 7,
    BITPEER_STATE_FAILURE = 10,
    BITPEER_STATE_CLOSE = 11,
};

enum {
    BITPEER_TYPE_NORMAL = 1,
    BITPEER_TYPE_MUNGE = 2,
    BITPEER_TYPE_PLAINTEXT = 4,
    BITPEER_TYPE_PE = 8,
    BITPEER_TYPE_ALL = -1,
};

enum {
    BITPEER_FLOW_CHOKE = 0,
    BITPEER_FLOW_UNCHOKE = 1,
    BITPEER_FLOW_INTERESTED = 2,
    BITPEER_FLOW_NOT_INTERESTED = 3,
};

enum {
    BITPEER_DIRECTION_OUTGOING = 0,
    BITPEER_DIRECTION_INCOMING = 1,
    BITPEER_TEXT_SIZE = 320,
    BITPEER_FAST_SIZE = 16,       // allowed-fast and suggested list entries
    BITPEER_MAX_ERRORS = 65,      // the read pass refuses to read at this count
    BITPEER_MAX_RESPONSES = 2000, // queued requests of the peer, more are dropped
    BITPEER_PLAIN_HANDSHAKE = 68,
    BITPEER_MUNGE_HANDSHAKE = 48,
    BITPEER_SEED_NORMAL = 0,
    BITPEER_SEED_SUPER = 1,
    BITPEER_SEED_STEALTH = 2,
    // Messages that change nothing (keep-alives, flow messages repeating the
    // state or undoing the last change with nothing moved in between, Port
    // messages after the first, Haves of known pieces): more than the limit
    // within the window closes the connection. An honest peer sends a few a
    // minute.
    BITPEER_IDLE_WINDOW = 10, // seconds
    BITPEER_IDLE_LIMIT = 50,
    // Failed pieces shown to hold a peer's corrupt blocks (it alone supplied
    // the piece, or a block it gave differs from the piece that passed later)
    // before it is blocked.
    BITPEER_CORRUPT_SUPPLY_LIMIT = 2,
    // Pieces in flight per connection whose supplied bytes are counted, the
    // blocks of a piece told apart (8 MiB pieces of 16 KiB blocks), and failed
    // pieces per connection kept until they pass.
    BITPEER_SUPPLY_SLOTS = 32,
    BITPEER_SUPPLY_BLOCKS = 512,
    BITPEER_SUSPECT_SLOTS = 8,
    // Requests a peer holds: a sent request is given up (cancelled there and
    // handed back to the picker for another connection) when the peer answered
    // nothing for BITPEER_HOLD_PACES of its own mean answer time, or left the
    // request waiting that long for itself and for each request outstanding
    // there when it was sent (answers in another order than asked are normal:
    // a seed's disk reads finish in any order), at least the floor, in
    // seconds. A peer that has answered nothing yet gets BITPEER_FIRST_ANSWER
    // seconds. Only while another connection that could take the blocks
    // delivered some meanwhile: a peer that is our only source, or waits as
    // everyone does on a busy machine, keeps the swarm's slice time-out alone.
    // After a give-up the peer is asked nothing more for its limit and while
    // requests sent to it wait; the limit's give-up within the window closes
    // it. A give-up whose blocks come after all (past their Cancel: the peer
    // was slow, not holding them) no longer counts. The last
    // BITPEER_GIVEN_UP_SLOTS requests given up are remembered for that.
    BITPEER_HOLD_PACES = 8,
    BITPEER_HOLD_FLOOR = 2,   // seconds
    BITPEER_FIRST_ANSWER = 3, // seconds
    BITPEER_HOLD_WINDOW = 60, // seconds
    BITPEER_HOLD_LIMIT = 3,
    BITPEER_GIVEN_UP_SLOTS = 64,
    // At a download's end, a connection with nothing left to pick asks its peer
    // for blocks another connection still waits for (one second source a
    // block); whichever comes first is kept and the other request cancelled.
    // Blocks looked at per pick.
    BITPEER_ENDGAME_BLOCKS = 64,
};

// The message log's directions.
enum { BITPEER_LOG_RECEIVED = 1, BITPEER_LOG_SENT = 2 };

typedef void (*BitPeerLogCallback)(BaseStruct *base, struct BitPeerStruct *peer, int user,
                                   int count, const char *line);

// Life. Create: 1 and *peer (state Contact, both sides choking, no interest).
// Destroy: frees everything the connection owns (its transport unless that is
// a shared datagram one), clears *peer; 0 for a null pointer or record.
int BitPeer_Create(BitPeerStruct **peer);
int BitPeer_Destroy(BitPeerStruct **peer);
int BitPeer_Init(BitPeerStruct *peer);
int BitPeer_Deinit(BitPeerStruct *peer);
// 1 when the piece is in the allowed-fast set we sent the peer.
int BitPeer_IsSentFast(BitPeerStruct *peer, int index);
// 1 when the pointer is a live connection record (never fatal).
int BitPeer_IsValid(const void *pointer);

// The parts of its download a connection works with; each may be null.
struct PeerPartsStruct {
    ManagerStruct *Manager;
    ContentStruct *Content;
    BitBaseStruct *Swarm;
    IPListStruct *List;
    SliceProgressStruct *Progress; // the swarm's shared block progress
    RandomStruct *Random;
    int TrackerFast; // 1 when the download's tracker asked for the fast extension
};

// Tests a download's content for an accepted connection; 1 when it matches.
typedef int (*PeerMatchContent)(void *context, ContentStruct *content);

// What a connection needs of the swarm, download and manager above it. The
// functions are the same for every manager, so the manager installs one record
// for the process when it is created (BitPeer_SetOwnerHooks) and each
// connection calls it with its own manager, download or swarm. Before that a
// connection keeps the tick clock and reaches no owner.
struct PeerOwnerHooks {
    // The manager: its clock, its wait, its count of handshakes under way, and
    // its logs (message log on or off; the transfer log, may be null).
    double (*Now)(ManagerStruct *manager);
    int (*WakeAt)(ManagerStruct *manager, double when); // this cycle's wait ends by then
    int (*Forget)(ManagerStruct *manager, TransportStruct *transport); // leaves the wait
    int (*AddHandshake)(ManagerStruct *manager);
    int (*RemoveHandshake)(ManagerStruct *manager);
    int (*GetMessageLog)(ManagerStruct *manager, int *on);
    int (*GetTransferLog)(ManagerStruct *manager, LogStruct **log);
    // The manager's shared services for the encryption handshake: its hasher,
    // a cached key pair with the prime (slot optional), its random source, and
    // the connection types it accepts (BITPEER_TYPE_* bits).
    int (*HashSHA1)(ManagerStruct *manager, const void *data, int length, uint8_t digest[20]);
    int (*GetKeyPair)(ManagerStruct *manager, BigIntStruct *privateKey, BigIntStruct *publicKey,
                      BigIntStruct *prime, int *slot);
    int (*GetRandom)(ManagerStruct *manager, RandomStruct **random);
    int (*GetAcceptedTypes)(ManagerStruct *manager, int *types);
    // What we are to the peers: our id, our bind address, and whether the
    // fast extension is on.
    int (*GetPeerID)(ManagerStruct *manager, uint8_t id[20]);
    int (*GetBindAddress)(ManagerStruct *manager, uint8_t address[4]);
    int (*GetFastExtension)(ManagerStruct *manager, int *on);
    // An accepted connection's download: the first member whose content
    // matches, with a use its holder drops with ReleaseDownload; null for none.
    ManagerMemberStruct *(*FindDownload)(ManagerStruct *manager, PeerMatchContent match,
                                         void *context);
    int (*ReleaseDownload)(ManagerStruct *manager, ManagerMemberStruct **member);
    // The manager's block buffer for served pieces: Lock gives *buffer of size
    // bytes (0 when it cannot); every Lock is followed by one Unlock.
    int (*LockSharedBuffer)(ManagerStruct *manager, int size, uint8_t **buffer);
    int (*UnlockSharedBuffer)(ManagerStruct *manager);
    // The download.
    void (*GetParts)(BaseStruct *base, PeerPartsStruct *parts);
    int (*GetPicker)(BaseStruct *base, PieceStruct **picker); // the piece picker, often asked
    // The shaper the peer-wire class goes through (the download's own, else the
    // manager's; null: none) and the class's handle for a direction (0: none).
    TrafficShapeStruct *(*GetShaper)(BaseStruct *base, int direction, int *handle);
    // The swarm: its settings (a log file per connection; seeds closed; a free
    // slot unchokes; regular unchoke slots), its unchoked count and download
    // rates, the have queue, and each of its connections in turn.
    int (*GetPeerLogging)(BitBaseStruct *swarm);
    int (*GetCloseSeeds)(BitBaseStruct *swarm);
    int (*GetFreeSlotUnchoke)(BitBaseStruct *swarm);
    int (*GetRegularSlots)(BitBaseStruct *swarm);
    int (*CountUnchoked)(BitBaseStruct *swarm, int *count);
    int (*GetIncomingRates)(BitBaseStruct *swarm, double *current, double *average,
                            double *maximum);
    int (*QueueHave)(BitBaseStruct *swarm, int piece);
    void (*ForEachPeer)(BitBaseStruct *swarm, void (*visit)(void *context, BitPeerStruct *peer),
                        void *context);
};

// Installs the record (kept, not copied; every function set) for every
// connection of the process; installing it again replaces it. Returns 1.
int BitPeer_SetOwnerHooks(const PeerOwnerHooks *hooks);

// Binds the download (its manager, content and swarm); a second call is fatal
// ("Parent handle already set").
int BitPeer_SetParent(BitPeerStruct *peer, BaseStruct *base);

// Setters (each returns 1). The transport becomes the connection's own.
int BitPeer_SetTransport(BitPeerStruct *peer, TransportStruct *transport);
int BitPeer_SetDirection(BitPeerStruct *peer, int direction);
int BitPeer_SetRequestDepth(BitPeerStruct *peer, int depth);
int BitPeer_SetHaveSuppression(BitPeerStruct *peer, int value);
int BitPeer_SetChokeHandoff(BitPeerStruct *peer, int value);
int BitPeer_SetPieceOrder(BitPeerStruct *peer, int mode);
int BitPeer_SetSeedingMode(BitPeerStruct *peer, int mode);
int BitPeer_SetPeerParameter(BitPeerStruct *peer, int value);
int BitPeer_SetVerbose(BitPeerStruct *peer, int value);
int BitPeer_SetConnectionType(BitPeerStruct *peer, int type);
int BitPeer_SetLogCallback(BitPeerStruct *peer, BitPeerLogCallback callback, int user);

// Getters.
int BitPeer_GetTransport(BitPeerStruct *peer, TransportStruct **transport);
int BitPeer_GetStream(BitPeerStruct *peer, StreamStruct **stream);
int BitPeer_GetRequestQueue(BitPeerStruct *peer, SliceStruct **queue);
int BitPeer_GetQueueLengths(BitPeerStruct *peer, int *requests, int *responses);
// 1 when the transport was accepted by our listener.
int BitPeer_IsIncoming(BitPeerStruct *peer);
// Unchoked time in each direction, the running period included.
int BitPeer_GetUnchokedTotals(BitPeerStruct *peer, double *byPeer, double *ofPeer);

// Interest tests over the two piece sets.
int BitPeer_IsInterestedIn(BitPeerStruct *peer);
int BitPeer_IsInterestingTo(BitPeerStruct *peer);

// Driving calls of the swarm's tick.
// Reads and handles every whole buffered message; 0 asks the caller to close.
int BitPeer_ReadMessages(BitPeerStruct *peer);
// One message starting the input buffer (length prefix included); 0 closes.
int BitPeer_ReadMessage(BitPeerStruct *peer);
// Flushes, serves the peer's queued requests, then sends our requests.
int BitPeer_Process(BitPeerStruct *peer);
int BitPeer_HasData(BitPeerStruct *peer);
int BitPeer_Fill(BitPeerStruct *peer);
int BitPeer_Flush(BitPeerStruct *peer);
int BitPeer_SendKeepAlive(BitPeerStruct *peer);
int BitPeer_SetFlow(BitPeerStruct *peer, int flow);
int BitPeer_UpdateInterest(BitPeerStruct *peer);
int BitPeer_PickPieces(BitPeerStruct *peer);
int BitPeer_SendRequests(BitPeerStruct *peer, int chokeTest);
int BitPeer_SendResponse(BitPeerStruct *peer);
int BitPeer_GetRequestDepth(BitPeerStruct *peer);
int BitPeer_ReceivePiece(BitPeerStruct *peer, int index, int begin, const uint8_t *block,
                         int length);
int BitPeer_PieceCompleted(BitPeerStruct *peer, int index);
// Sends a Cancel for every sent request, empties the queue, flushes. An empty
// queue sends nothing and gives 1.
int BitPeer_CancelAllRequests(BitPeerStruct *peer);
// Gives up the requests the peer has held past its pace (see
// BITPEER_HOLD_PACES); 0 when that closed the connection.
int BitPeer_CheckHeldRequests(BitPeerStruct *peer, double now);
// When BitPeer_CheckHeldRequests would next act (0: not while nothing changes);
// it also asks a peer again once the pause after a give-up ended. Its offer of
// the requests to connections with nothing to do is a deadline only while
// some are idle (`othersIdle`): else no one would take them.
double BitPeer_HeldDeadline(BitPeerStruct *peer, int othersIdle);
// 1 when the peer's requests wait on it longer than its usual answer time
// explains (four of them; one when it was caught holding some before, or any
// time then while none are sent): `asking`, a connection with nothing to do
// (null: any), may take them over. Never while `asking` lost its own
// requests by a hand-off within its answer limit; a slower asker's own answer
// time counts when it is the longer.
int BitPeer_IsHolding(BitPeerStruct *peer, const BitPeerStruct *asking, double now);
// 1 when the peer answers in less than half of `than`'s mean answer time and
// may take requests over now (Good, not choking us, neither paused after a
// give-up nor robbed of its own requests by a hand-off within its answer
// limit): the end of the download is left to it. 0 while the peer has no
// pace; 1 when it has one and `than` has none yet.
int BitPeer_IsQuicker(BitPeerStruct *peer, const BitPeerStruct *than);
// Notes that `asking` took over the peer's requests at `now` (the hand-off).
void BitPeer_NoteHandedOff(BitPeerStruct *peer, const BitPeerStruct *asking, double now);
// 1 for a Good connection whose peer does not choke us and that has nothing
// asked of it: one that could take over requests another peer holds.
int BitPeer_IsIdle(const BitPeerStruct *peer);
int BitPeer_CancelPieceRequests(BitPeerStruct *peer, int index);
int BitPeer_HandOffSliceQueue(BitPeerStruct *peer);
int BitPeer_QueueAllowedFast(BitPeerStruct *peer);
int BitPeer_InternalSendFastReject(BitPeerStruct *peer, uint32_t index, uint32_t begin,
                                   uint32_t length);
// Fast only: drops the peer's queued requests with a Reject each, keeping
// those of the allowed-fast set we sent when keepAllowedFast is 1. 0 when a
// Reject could not be written.
int BitPeer_RejectResponses(BitPeerStruct *peer, int keepAllowedFast);
// Ends the connection: summary lines, IP list state and totals, state Failure
// (failure 1) or Close. 1, also when it already ended.
int BitPeer_Close(BitPeerStruct *peer, const char *reason, int failure);
int BitPeer_SetState(BitPeerStruct *peer, int state);
// Counts the connection, in its handshake, in the manager's handshakes (once,
// until it turns Good or ends): what that count bounds, key exchanges and
// handshake reads, starts with the peer's answer. A peer that took the
// connect and never says a byte holds no handshake place. Returns 1.
int BitPeer_CountHandshake(BitPeerStruct *peer);
// Before a retry with another connection or transport type: buffers, flags,
// queues, piece sets, handshake and key fields back to a new connection's.
int BitPeer_Reset(BitPeerStruct *peer);
// Names: state ("Unknown" for others), connection type ("All", "Normal/PE"...).
const char *BitPeer_GetStateName(int state);
int BitPeer_GetConnectionTypeName(BitPeerStruct *peer, char *text, int size);
int BitPeer_TypeName(int type, char *text, int size);

// Logs.
int BitPeer_Log(BitPeerStruct *peer, const char *format, ...);
#define BitPeer_Log(peer, ...) (ZYL_FORMAT_CHECK(__VA_ARGS__), (BitPeer_Log)(peer, __VA_ARGS__))
int BitPeer_LogMessage(BitPeerStruct *peer, int direction, int id, const char *format, ...);
#define BitPeer_LogMessage(peer, direction, id, ...)                                               \
    (ZYL_FORMAT_CHECK(__VA_ARGS__), (BitPeer_LogMessage)(peer, direction, id, __VA_ARGS__))

// Handshakes and the first announcement.
// One step of identifying an accepted connection: 1 to go on (*member set once
// the download is known), 0 to drop it.
int BitPeer_Identify(BitPeerStruct *peer, ManagerStruct *manager, ManagerMemberStruct **member);
int BitPeer_SendHandshake(BitPeerStruct *peer);
int BitPeer_StartHandshake(BitPeerStruct *peer);
int BitPeer_ReadHandshake(BitPeerStruct *peer);
int BitPeer_SyncMungeHandshake(BitPeerStruct *peer);
int BitPeer_IdentifyClient(BitPeerStruct *peer, const uint8_t id[20]);
int BitPeer_IsAlreadyConnected(BitPeerStruct *peer, const uint8_t id[20]);
int BitPeer_SendBitfield(BitPeerStruct *peer);
int BitPeer_GenerateFastSet(BitPeerStruct *peer);
// BEP 6 allowed-fast set (k = 16) into list[16]; *count entries.
int BitPeer_ComputeFastSet(int pieces, const uint8_t address[4], const uint8_t hash[20], int *list,
                           int *count);
// Takes a cached key pair and the prime from the manager into the connection.
int BitPeer_LoadKeyPair(BitPeerStruct *peer);

// Stream encryption (connection types PlainText and PE). One call runs the
// phases whose bytes are buffered, for the connection's direction; phase 5
// sets the state Negotiate. 1 to go on (also while bytes are missing), 0 to
// close: a bad VC, a pad above 512, an unsupported method, a peer key outside
// 2..P-2, a pattern missing past its offset limit, or a closed stream.
int BitPeer_CryptoStep(BitPeerStruct *peer);
// The steps, each advancing the phase by one when done (same results).
int BitPeer_CryptoSendKey(BitPeerStruct *peer);
int BitPeer_CryptoReadKey(BitPeerStruct *peer);
int BitPeer_CryptoReadReq1(BitPeerStruct *peer);
int BitPeer_CryptoReadReq2(BitPeerStruct *peer);
int BitPeer_CryptoReceiverReply(BitPeerStruct *peer);
int BitPeer_CryptoSendHash(BitPeerStruct *peer);
int BitPeer_CryptoReadVC(BitPeerStruct *peer);
int BitPeer_CryptoReadSelect(BitPeerStruct *peer);
// HASH('req2', info hash of content), HASH('req1', S), HASH('req3', S); any
// output may be null. Returns 1.
int BitPeer_CryptoBuildHashes(BitPeerStruct *peer, uint8_t req2[20], ContentStruct *content,
                              uint8_t req1[20], uint8_t req3[20]);
// Keys one buffer's RC4 with SHA-1(label, S, info hash) over a fresh state and
// drops 1024 key-stream bytes. Returns 1.
int BitPeer_CryptoSetKey(BitPeerStruct *peer, const char *label, BufferIOStruct *cipher);
