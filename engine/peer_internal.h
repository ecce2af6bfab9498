// The connection's layout and helpers, shared by its sources (peer.cpp,
// peer_read.cpp, peer_transfer.cpp, peer_handshake.cpp, peer_crypto.cpp) and read
// by the swarm that owns its connections (swarm.cpp, swarm_choke.cpp) and the
// manager's accept path (listener.cpp); everyone else goes through engine/peer.h.
#pragma once

#include "core/sharedfield.h"
#include "engine/peer.h"

// Bytes of one piece that this connection wrote, and which blocks (bit b for
// the block at b slices; blocks past BITPEER_SUPPLY_BLOCKS count as the last).
struct BitPeerSupplyEntry {
    int Index; // -1 free
    int Bytes;
    uint64_t Blocks[BITPEER_SUPPLY_BLOCKS / 64];
};

// A piece that failed its check with blocks of this connection among others:
// those blocks and a digest of what it wrote into them, so that the piece
// passing later tells whether any of them was wrong.
struct BitPeerSuspectEntry {
    int Index; // -1 free
    uint32_t Digest;
    uint64_t Blocks[BITPEER_SUPPLY_BLOCKS / 64];
};

// A request given up on the peer (its Cancel sent), with the give-up it was
// part of: its block coming after all shows the peer slow, not holding it.
struct BitPeerGivenUpEntry {
    int Index; // -1 free
    int Begin;
    int Length;
    int GiveUp; // the connection's give-up count when it was given up
};

// A block taken from the connection while asked there (its Cancel sent: handed
// off, given up, delivered by another first, its piece cancelled), and when:
// for the connection's answer limit it makes no end-game ask of it. Its peer's
// answer may be on its way, and a block that went on from the connection that
// took it came back as a second ask, past its Cancel (capped seeds handing the
// last blocks round among each other). The last BITPEER_LOST_SLOTS are kept.
enum { BITPEER_LOST_SLOTS = 128 };
struct BitPeerLostEntry {
    int Index; // -1 free
    int Begin;
    int Length;
    double At;
};

struct BitPeerFastEntry {
    int Index;
    int Usable;
};

struct BitPeerStruct {
    const char *Tag;
    int Verbose;
    int PieceOrder;
    int HaveSuppression;
    int ChokeHandoff;
    int Exempt;
    int ConnectionType; // BITPEER_TYPE_* bits; -1 all
    int Fast;           // 1: both sides use the Fast extension
    int FastOffered;    // fixed when our handshake is built (or the peer's is read)
    int FastOfferedSet;
    int RequestDepth;
    int HandshakeSent;
    int Direction; // informational; the transport tells accepted connections
    uint8_t PeerId[20];
    int64_t BytesSent;
    int64_t BytesReceived;
    int64_t GoodBytes;
    int64_t CorruptBytes;
    int64_t BadBytes;
    double ContactTime;
    double LastMessageTime;
    double LastBlockTime;
    double ReceiveInterval;
    double SendInterval;
    double ReceiveMark;
    double SendMark;
    double UnchokedByPeerSince;
    double UnchokedPeerSince;
    double UnchokedByPeerTotal;
    double UnchokedPeerTotal;
    double LastUnchokeTime; // last time we unchoked the peer; 0 = never
    double LastSentTime;    // last block fully sent to the peer
    double StateTime;       // last state change
    uint8_t KeepAlivePending;
    // State and ChokingPeer change on the manager's thread only, while the
    // swarm's counters read them from any thread (under the swarm's lock, which
    // the manager's thread does not take to change them): SharedField_ access.
    uint8_t State;
    double IdleWindowStart; // start of the window of IdleMessages
    int IdleMessages;       // messages without progress in that window
    int64_t Progress;       // blocks and requests moved, pieces announced (never goes down)
    int64_t FlowMark[2];    // Progress at the peer's last choke and interest change (-1 none)
    int PortSeen;           // Port messages read
    int64_t OutputMark;     // our output total when last looked at
    double OutputTime;      // when our output last moved (0: not looked at yet)
    int CorruptSupplied;    // failed pieces shown to hold corrupt blocks of this connection's
    double BusySince;       // when our first request outstanding there was sent
    double PaceTotal;       // seconds the peer took for its answers, summed
    int PaceBlocks;         // answers in PaceTotal: the mean is the peer's pace
    double LagTotal; // seconds to the first answer after a request to a peer owing none, summed
    int LagCount;    // such first answers in LagTotal: the mean is its round trip and read
    // Seconds the peer had left us waiting since its last answer when requests
    // still owed there were taken away (cancelled, handed off, given up); 0
    // once a block comes. A wait that ended so is no answer, yet it shows the
    // peer's pace as well as one that goes on.
    double Silence;
    double HoldWindowStart; // start of the window of HoldStrikes
    int HoldStrikes;        // times we gave up requests it held, in that window
    double HeldUntil;       // after a give-up: asked nothing new before then (0 none)
    int GiveUps;            // give-ups so far (numbers them)
    int WindowGiveUp;       // the number of the first give-up of HoldStrikes' window
    int ForgivenGiveUp;     // the last give-up whose blocks came after all (0 none)
    BitPeerGivenUpEntry GivenUp[BITPEER_GIVEN_UP_SLOTS];
    int GivenUpNext;       // the slot taken next
    double HandoffOffered; // the wait start for which idle connections were last woken
    // The connection that last took this one's requests over by a hand-off,
    // and when: compared only, never followed (it may be gone since).
    const struct BitPeerStruct *HandedTo;
    double HandedAt;
    // BITPEER_LOST_SLOTS entries, made at the connection's first Cancel: most of
    // a crowd's connections never cancel, and the list is 3 KiB. Owned.
    BitPeerLostEntry *Lost;
    int LostNext; // the slot taken next
    BitPeerSupplyEntry Supply[BITPEER_SUPPLY_SLOTS];
    int SupplyNext; // the slot taken next when none is free
    // A Supply entry was made since the last BitPeer_ClearSupply (Suspect
    // entries are made from them): most of a crowd never writes a block.
    uint8_t Supplied;
    BitPeerSuspectEntry Suspect[BITPEER_SUSPECT_SLOTS];
    int SuspectNext; // the slot taken next when none is free
    int HandshakeCounted;
    TransportStruct *Transport; // owned (unless its protocol is 2)
    uint8_t PeerChoking;
    uint8_t PeerInterested;
    uint8_t ChokingPeer;
    uint8_t Interested;
    BitPeerFastEntry AllowedFast[BITPEER_FAST_SIZE]; // pieces the peer lets us ask while choked
    int AllowedFastCount;
    int SentFast[BITPEER_FAST_SIZE]; // pieces we let the peer ask while we choke it
    int SentFastCount;
    int Suggested[BITPEER_FAST_SIZE];
    int SuggestedCount;
    int BlocksSinceUnchoke;
    int Errors;
    int CorruptPieces;
    int GoodPieces;
    int BadPieces;
    int SeedingMode;
    int PeerParameter;
    double SeedingTime;
    char Status[BITPEER_TEXT_SIZE];
    int LogCount;
    BitPeerLogCallback LogCallback;
    int LogUser;
    int CurrentPiece;
    int FullPiece;
    int CorruptRerequest;
    int Cancelled;          // Cancels sent whose blocks may still arrive
    int BitfieldSeen;       // a BitField was read
    SliceStruct *Requests;  // blocks we asked the peer for
    SliceStruct *Responses; // blocks the peer asked us for
    int CryptoPhase;
    int CryptoScan;
    BigIntStruct *Prime;
    BigIntStruct *PrivateKey;
    BigIntStruct *PublicKey;
    BigIntStruct *PeerPublicKey;
    BigIntStruct *Secret;
    uint8_t Verification[8];
    BitfieldStruct *Scratch;
    BitfieldStruct *Advertised;
    BitfieldStruct *PeerPieces;
    StreamStruct *Stream;
    ManagerStruct *Manager;
    BaseStruct *Base;
    BitBaseStruct *Swarm;
    ContentStruct *Content;
};

extern const char BitPeer_Tag[]; // "BitPeerStruct"

// The owner hooks installed for the process; null before any manager exists
// (a connection with a manager always finds them).
const PeerOwnerHooks *BitPeer_Owner(void);

// The parts of the connection's download; all null before it is bound.
PeerPartsStruct BitPeer_InternalParts(BitPeerStruct *peer);
// The download's piece picker; null before the connection is bound.
PieceStruct *BitPeer_InternalPicker(BitPeerStruct *peer);

// Seconds on the manager's clock (the tick clock before a manager is known).
double BitPeer_Now(BitPeerStruct *peer);

// The accepted side's first encryption phases (read key, send key, find req1),
// run by the manager before the download is known. 1 to go on, 0 to close.
int BitPeer_CryptoAcceptStep(BitPeerStruct *peer, ManagerStruct *manager);
// 1 when bytes are HASH('req2', the content's info hash) XOR HASH('req3', S).
int BitPeer_CryptoMatchesContent(BitPeerStruct *peer, ManagerStruct *manager,
                                 ContentStruct *content, const uint8_t bytes[20]);

// Ends a connection that broke a rule kept against hostile peers (a flood of
// messages without progress, corrupt pieces): a notice names its address and
// the rule, the close reason is the rule. Returns 1.
int BitPeer_CloseForRule(BitPeerStruct *peer, const char *rule, int block);
// The notice alone, for a connection its caller closes. Returns 1.
int BitPeer_NoticeRule(BitPeerStruct *peer, const char *rule, int block);
// Takes a request sent to the peer back: writes its Cancel (not flushed),
// counts the answer that may still come, keeps the wait so far in the peer's
// pace and notes the block as lost here. 0 when the Cancel could not be written.
int BitPeer_InternalWriteCancel(BitPeerStruct *peer, int index, int begin, int length);
// A block came from the peer: when it was one we gave up on it, that give-up
// no longer counts against the peer (it was slow, not holding it).
void BitPeer_InternalGivenUpArrived(BitPeerStruct *peer, int index, int begin, int length);
// Forgets what every connection counted as supplied to a piece (it was
// checked). Returns 1.
int BitPeer_ForgetSupply(BitPeerStruct *peer, int index);
// Empties the supply and suspect tables. Returns 1.
int BitPeer_ClearSupply(BitPeerStruct *peer);
