// The manager's records, shared by its three sources (manager.cpp: life,
// settings, identity and the thread; listener.cpp: listeners, accepts and the
// shared services; members.cpp: the member list and statistics; manager_hooks.cpp:
// the hooks its parts call it through).
#pragma once

#include <cstdint>

#include "core/sharedfield.h"
#include "engine/manager.h"

struct BitPeerStruct;
struct EventStruct;
struct MutexStruct;
struct PoolStruct;
struct SocketPollStruct;
struct Sha1Struct;
struct ThreadStruct;
struct TransportSelectStruct;
struct TraverseOwnerHooks;
struct HolePunchOwnerHooks;
struct WebStreamOwnerHooks;
struct BaseOwnerHooks;
struct DHTOwnerHooks;
struct KickStartOwnerHooks;
struct PeerOwnerHooks;
struct WebGetStruct;

extern const char Manager_Tag[];       // "ManagerStruct"
extern const char ManagerMember_Tag[]; // "ManagerMemberStruct"

struct ManagerMemberStruct {
    const char *Tag;
    int InUse;        // references held; 1 at creation (the adder's)
    uint8_t CloseTag; // 1 = tagged to close
    BaseStruct *Base; // owned
    void *Event;      // the job code's handle; never used here
    ManagerMemberStruct *Next;
};

// An accepted connection whose handshake is still running.
struct PendingStruct {
    const char *Tag;
    BitPeerStruct *Connection;
    TransportStruct *Transport;
    double AcceptedAt;  // manager clock seconds
    uint8_t Address[4]; // the remote address
    int Held;           // bytes read when its last step left it short of a handshake
    uint8_t Quiet;      // the last poll of it found nothing to read
    uint8_t Polled;     // a full pass over the table has polled it
    PendingStruct *Next;
};

// An address whose accepted connections ended unused, counted while each
// follows the last within MANAGER_STRIKE_SECONDS.
struct ManagerAddressStruct {
    uint8_t Address[4];
    int Strikes;       // unused connections in a row
    int Waits;         // waits imposed in a row: each doubles the next
    double LastStrike; // clock seconds; 0 = a free entry
    double WaitUntil;  // clock seconds; connections are not accepted before
};

// A connection of a waiting address, held unread until its wait ends, or
// one refused for its address's cap (Connection set, with the handshake read
// so far), offered a place again at an opening of its address, or an idle
// member's that gave way to a new connection of its address (GaveWay), never
// taken on again and closed when its hold ends.
struct ParkedStruct {
    TransportStruct *Transport;
    double Until; // clock seconds
    BitPeerStruct *Connection;
    uint8_t Address[4];
    int Offered; // had its turn at an opening of its address
    int GaveWay; // a member's, held so that its host cannot reopen it at once
};

// A transport registered for this cycle's traffic wait.
struct TrafficPeerStruct {
    const char *Tag;
    TransportStruct *Transport;
    uint64_t Key;
    int Watch;  // MANAGER_WATCH_READ and MANAGER_WATCH_WRITE bits
    int PollAt; // its place in the cycle's poll list; -1 when not in it
    TrafficPeerStruct *Next;
    TrafficPeerStruct *Previous;
};

struct KeySlotStruct {
    double Expiry; // manager clock seconds; 0 = never filled
    BigIntStruct *Prime;
    BigIntStruct *Private;
    BigIntStruct *Public;
};

// What a listen was made with; the thread listens again when it changes.
struct ListenTripleStruct {
    uint32_t Address; // the bind address's four bytes as one word
    int Port;
    const void *Listener;
};

struct ManagerStruct {
    const char *Tag;
    int Verbose;
    int Started; // atomic: read by any thread
    int IPListComparePorts;
    int FastExtension;
    int MessageLog;
    int ActiveConnectsLimit;
    int HandshakeConnectsLimit;
    int IncomingHandshakeLimit; // atomic
    int AcceptPasses;           // atomic
    int StatisticsInterval;     // seconds
    int PortLow;
    int PortHigh;
    int AcceptedConnectionTypes;
    int OutgoingConnectionTypes;
    int OutgoingTransports;
    int WebServerSwitch; // atomic: read by the manager thread each cycle
    int TraversalSwitch;
    int HolePunchSwitch;
    MutexStruct *StateLock;
    LogStruct *PeerTransferLog;
    DHTStruct *DHT;
    Sha1Struct *Sha1;
    WebGetStruct *WebGet;
    CacheStruct *Cache;
    StorageStruct *Storage;
    RandomStruct *Random;
    ThreadStruct *Thread;
    IPFilterStruct *IPFilter;
    TraverseStruct *Traverse;
    HolePunchStruct *HolePunch;
    KickStartStruct *KickStart;
    TrafficShapeStruct *TrafficShape;
    WebServerStruct *WebServer;
    WebStreamStruct *WebStream;
    MutexStruct *MemberLock;
    EventStruct *StopEvent;
    char Path[MANAGER_PATH_SIZE];
    char Proxy[MANAGER_PATH_SIZE];
    uint8_t HardwareAddress[6];
    uint32_t UniqueID;
    char UniqueIDText[MANAGER_TEXT_SIZE];
    char AgentName[MANAGER_TEXT_SIZE];
    char ClientTag[MANAGER_TEXT_SIZE];
    uint8_t PeerID[MANAGER_PEER_ID_SIZE];
    int Inbound;          // atomic
    uint32_t BindAddress; // atomic; the four bytes in memory order
    int ListenPort;       // atomic
    TransportStruct *TCPListener;
    int TCPPort; // atomic: the TCP listener's local port while it listens, else 0
    int UDTPort; // atomic
    TransportStruct *UDTListener;
    // Shared scratch buffer.
    MutexStruct *SharedLock;
    uint8_t *SharedBuffer;
    int SharedSize;
    // Accept waits: [0] plain sockets, [1] reliable UDP.
    TransportSelectStruct *ListenSets[2];
    // Pending handshakes.
    PoolStruct *PendingPool;
    PendingStruct *Pending;
    int PendingCount;
    TransportSelectStruct *PendingSet; // the poll of the entries waiting for bytes
    double PendingPassAt;              // clock seconds of the last full pass, 0 before it
    int PendingBusy; // entries of the last pass whose handshake goes on without new bytes
    // The closings for a full table and for an address at its limit: logged
    // at most once a second, with the count since the last line.
    // [2]: the connections of waiting addresses held or closed; [3]: those
    // refused for room and held; [4]: idle members' that gave way and were held.
    double PendingLimitLoggedAt[5];
    int PendingLimitClosed[5];
    // Addresses whose connections ended unused, and those held while their
    // address waits (the next release at ParkedRelease, 0 = none).
    ManagerAddressStruct Addresses[MANAGER_ADDRESS_SLOTS];
    ParkedStruct *Parked; // oldest first
    int ParkedCount;
    double ParkedRelease;
    double ParkedRetryAt;       // the next offer of a place to the refused ones
    SocketPollStruct *HeldPoll; // the held table's look for gone peers (InternalSweepHeld)
    double HeldSweptAt;         // clock seconds of its last look that found none gone
    int OfferingParked;         // a held one is being offered a place: no entry may move
    // Members.
    ManagerMemberStruct *Members;
    int MemberCount;
    int ActiveConnects; // atomic
    int HandshakeCount; // never below 0
    // Key-pair cache.
    KeySlotStruct Keys[MANAGER_KEY_SLOTS];
    BigIntStruct *Generator;
    // Traffic wait.
    PoolStruct *TrafficPool;
    TrafficPeerStruct *TrafficFirst;
    TrafficPeerStruct *TrafficLast;
    int TrafficCount;
    uint64_t TrafficMoved;         // the keys registered this cycle, summed: bytes the cycle moved
    int TrafficInflow;             // transports registered with MANAGER_WATCH_INFLOW this cycle
    SocketPollStruct *TrafficPoll; // every watched transport of this cycle, and the listener
    int TrafficUnwatched;          // 1 when a registered transport is not in this cycle's wait
    // The traffic waits so far, counting those that only slept: the number of
    // the last one, whose findings the transports it watched keep
    // (Transport_NoteWait). Manager thread only.
    uint64_t TrafficWaits;
    double WakeAt; // earliest deadline registered this cycle, clock seconds; 0 = none
    // The busiest transport's pace: each cycle's largest key summed over a
    // window, and the rate the last full window gave (bytes per second).
    double PaceStart; // clock seconds the window began; 0 = none yet
    double PaceBytes; // busiest keys summed since PaceStart
    double PaceRate;  // bytes per second over the last full window
    ManagerWaitStatsStruct WaitStats;
    // Thread bookkeeping.
    ListenTripleStruct LastListen;
    double LastListenFailure; // clock seconds of the last failed listen; 0 = none
    double LastAcceptFailure; // clock seconds of the last logged accept failure
    int AcceptStalled;        // 1 when this cycle's accepts failed short of descriptors
    int ListenQuiet;          // 1 when the last wait watched the TCP listener and it was not ready
    int IdleWaitMs;           // the next idle wait: MANAGER_IDLE_WAIT_MS, doubled by each quiet one
    int IdleBusy;             // 1 when this cycle has work in flight: the idle wait stays short
    ManagerClock Clock;
    void *ClockContext;
};

// listener.cpp: records made and freed with the manager.
int Manager_InitNetwork(ManagerStruct *manager);
int Manager_DeinitNetwork(ManagerStruct *manager);
// Closes both listeners and every pending connection (end of the thread).
int Manager_CloseNetwork(ManagerStruct *manager);

// The hooks the manager hands each part it owns; User is the manager.
TraverseOwnerHooks Manager_TraverseHooks(ManagerStruct *manager);
HolePunchOwnerHooks Manager_HolePunchHooks(ManagerStruct *manager);
KickStartOwnerHooks Manager_KickStartHooks(void);
DHTOwnerHooks Manager_DHTHooks(ManagerStruct *manager);
BaseOwnerHooks Manager_BaseHooks(void);
WebStreamOwnerHooks Manager_WebStreamHooks(void);
// The record every connection of the process reaches its owners through,
// installed by Manager_Create (BitPeer_SetOwnerHooks).
const PeerOwnerHooks *Manager_PeerHooks(void);
// Binds a new download to the manager: its swarm's hooks (so that the swarm
// takes the download's parts when the download binds it), the download's own,
// then its tracker's and its web sources' (BitBase_SetOwnerHooks,
// Base_SetParent, Tracker_SetOwnerHooks, WebBase_SetOwnerHooks).
void Manager_BindDownload(ManagerStruct *manager, BaseStruct *base);
