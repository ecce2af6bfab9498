// The swarm's layout and helpers, shared by its sources (swarm.cpp,
// swarm_choke.cpp) and read by the download that owns it (base.cpp) and the
// connection's transfer code (peer_transfer.cpp); everyone else goes through
// engine/swarm.h.
#pragma once

#include "engine/swarm.h"

struct BitBaseMemberStruct {
    const char *Tag;
    uint8_t InUse;
    uint8_t Removed;
    uint8_t Address[4]; // outgoing members only, network order
    int Port;
    // An accepted connection: its remote address, and the time it turned
    // Good (0 before): one that closes with no message since cost a slot
    // for nothing.
    uint8_t Accepted;
    // Its last poll found nothing to read and its step nothing to do. Members
    // not quiet are also linked in the swarm's awake list (AwakeNext,
    // AwakePrevious), which the cycles that leave the quiet ones out walk.
    uint8_t Quiet;
    uint8_t Unready; // this cycle's poll found nothing to read on it
    uint8_t GaveWay; // closed by us for a new connection of its address: not unused
    uint8_t Remote[4];
    int RemotePort;
    double GoodTime;
    double ShortPipeAt;        // the last read that found its pipe short (BITBASE_SHORT_PIPE_MS)
    uint8_t DrainedFast;       // its last read took all it had asked for, quickly
    BitPeerStruct *Connection; // owned
    double NextReadTime;
    double NextWriteTime;
    // An outgoing connection's handshake: when its host took the connect
    // (0: not yet, or accepted) and the input total then, so that a peer that
    // never answers is told from one that did (BITBASE_HANDSHAKE_ANSWER_SECONDS).
    double HandshakeStart;
    int64_t HandshakeInput;
    // The earliest time-out of its last full step (BitBase_MemberDeadline, 0
    // none) and whether addresses waited for a place then: a connect or
    // handshake left waiting is not checked again before it.
    double DueAt;
    uint8_t DueBacklog;
    double SteppedAt; // its last full step, clock seconds
    int QuietPollAt;  // its place in the poll of the quiet members (-1: not listed)
    BitBaseMemberStruct *Next;
    BitBaseMemberStruct *Previous;
    BitBaseMemberStruct *AwakeNext;
    BitBaseMemberStruct *AwakePrevious;
    BitBaseMemberStruct *AddressNext; // the next of its bucket in the swarm's ByAddress
};

// The buckets of the swarm's members by their own address (the one an
// outgoing member was dialed to, or an accepted one came from).
enum { BITBASE_ADDRESS_BUCKETS = 1024 };

struct BitBaseHaveStruct {
    int32_t Piece;
    double Queued;
};

struct BitBaseStruct {
    const char *Tag;
    int Active;
    int Verbose;
    MutexStruct *Mutex;
    int SeedModeOn;
    int PureSource;
    int OutboundEnabled;
    int SeedingMode;
    int PeerParameter;
    int PieceOrder;
    int HaveSuppression;
    int SliceTimeout;
    int ValueTimeout;
    int ChokeHandoff;
    int FreeSlotUnchoke;
    int CloseSeeds;
    int PeerLogging;
    int RequestParameter;
    int SoftPeerLimit;
    int HardPeerLimit;
    TransportSelectStruct *Sets[4]; // read/write of plain sockets, read/write of reliable UDP
    int64_t InflowBytes; // blocks asked of unchoking peers, not yet received, at the pass's start
    int QuietMembers;    // members the last poll found quiet (not in Awake), kept as they change
    int ShortPipes;      // members whose pipe was found short lately, at the pass's start
    int IdleMembers; // Good members with nothing asked of an unchoking peer, at the pass's start
    // Atomic: members still connecting (Contact) when the last pass had stepped
    // them, plus those added since; the manager sums it each cycle for its
    // active-connects limit.
    int ContactCount;
    // Outgoing members connecting or in their handshake when the last pass
    // had stepped them, plus those added since (manager thread).
    int Connecting;
    int ConnectTimeout;
    int ConnectInterval;
    double LastConnectPass;
    double ConnectCredit;        // connects the pace allows now, up to BITBASE_CONNECT_BURST
    int ConnectBacklog;          // 1 while the last pass left due addresses without a place
    double LastExpire;           // the IP list's last expiry pass, clock seconds
    double QuietPassAt;          // the last cycle that polled the quiet members too
    double QuietLookAt;          // the last look at their poll between such cycles
    SocketPollStruct *QuietPoll; // the quiet members' sockets: that cycle's, and those since
    int QuietUnlisted;           // 1 when a quiet member is not in that poll
    double RatesAt;              // the last summing of the members' rates
    int KeepAliveInterval;
    double LastKeepAliveCheck;
    BitBaseMemberStruct **Slots;
    int SlotCount;
    int UnchokeInterval;
    int UploadWeight;
    double LastUnchokeEvaluation;
    double LastIdleSlotCheck; // BitBase_FillIdleSlots, clock seconds
    TransferTotalsStruct Departed;
    int64_t AddedIncoming;
    int64_t AddedOutgoing;
    int RateSplit;
    int DownloadLimit;
    double IncomingRates[3]; // current, average, maximum
    int UploadLimit;
    double OutgoingRates[3];
    BitBaseHaveStruct *HaveQueue;
    int HaveQueueSize;
    int HaveQueueCount;
    BitBaseMemberStruct *Members;
    BitBaseMemberStruct *Awake; // the members not quiet, through their AwakeNext
    BitBaseMemberStruct *ByAddress[BITBASE_ADDRESS_BUCKETS]; // through their AddressNext
    int MemberCount;
    int Departing; // members removed and not yet freed by the purge
    BitfieldStruct *Availability;
    char LastLine[BITBASE_TEXT_SIZE];
    int LogCount;
    void *LogContext;
    BitBaseLogCallback LogCallback;
    void *MemberContext;
    BitBaseMemberCallback MemberCallback;
    ManagerStruct *Manager;
    BaseStruct *Base;
    ContentStruct *Content;
    TrackerStruct *Tracker;
    IPListStruct *IPList;
    BitBaseOwnerHooks Owner;       // all null until BitBase_SetOwnerHooks
    SliceProgressStruct *Progress; // owned: the connections' in-progress set
    int Wanted;                    // atomic: the download's active flag and peer switch
    int Order;
};

extern const char BitBase_Tag[]; // "BitBaseStruct"

// The tick's removal of a closed member (manager thread): an accepted
// connection that ended unused is reported to the manager and leaves no
// entry in the IP list. Then BitBase_RemoveMember.
int BitBase_RemoveClosed(BitBaseStruct *swarm, BitBaseMemberStruct *member);
// Closes a member whose handshake failed and tries its address with the next
// connection type (BitBase_RetryNextType); a type its address's entry kept
// as the one that worked is forgotten. The retry's result.
int BitBase_HandshakeFailure(BitBaseStruct *swarm, BitBaseMemberStruct *member, const char *reason);
// 0 while an outgoing member's peer, whose host took the connect, has sent
// nothing since; 1 once it has, and for members not in that wait.
int BitBase_HandshakeAnswered(BitBaseMemberStruct *member);

// 1 once the swarm has both its download and its owner's hooks.
int BitBase_HasOwner(BitBaseStruct *swarm);
// Seconds on the manager's clock (the tick clock before a manager is known).
double BitBase_Now(BitBaseStruct *swarm);
// The content's short name for log lines ("Unmapped" before one is set).
void BitBase_ShortName(BitBaseStruct *swarm, char *name, int size);
