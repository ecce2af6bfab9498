// The swarm of one download: its peer-wire connections (one member record
// each), admission of accepted connections, outgoing connects from the IP
// list with the connection-type and transport fall-backs, the per-tick step
// of every connection, choking, time-outs, the have queue, seed mode, piece
// availability, totals, rates and the status line. Runs on the manager thread;
// the swarm mutex guards the member list for readers on other threads.
#pragma once

#include <cstdint>

#include "core/zyl_formatcheck.h"
#include "engine/transfertotals.h"

struct BaseStruct;
struct BitPeerStruct;
struct BitfieldStruct;
struct ContentStruct;
struct IPListStruct;
struct ManagerStruct;
struct MutexStruct;
struct PieceSourceHooks;
struct RandomStruct;
struct SliceProgressStruct;
struct SliceStruct;
struct SocketPollStruct;
struct TrackerStruct;
struct TransportSelectStruct;
struct TransportStruct;
struct BitBaseStruct;
struct BitBaseMemberStruct;
struct BitBaseHaveStruct;

enum {
    BITBASE_TEXT_SIZE = 320,
    BITBASE_SLOTS = 11, // ten ranked unchoke slots and the optimistic one
    BITBASE_HAVE_QUEUE = 16,
    BITBASE_STATUS_CODES = 300,
    // Blocks asked of a peer and not yet received that keep its input flowing
    // while the wait sleeps: one batch of the manager's wait.
    BITBASE_INFLOW_BYTES = 65536,
    // A connection whose read took the answers to all it had asked for since
    // it last waited on nothing, the first asked less than this ago (twice the
    // manager's longest pause), has a pipe that a pause would leave dry: while
    // one did so within the last BITBASE_SHORT_PIPE_SECONDS, none of the
    // swarm's connections lets the wait pause (BITBASE_WATCH_INFLOW).
    BITBASE_SHORT_PIPE_MS = 70,
    BITBASE_SHORT_PIPE_SECONDS = 1,
    // ... when those answers came at this rate or more (bytes a second).
    BITBASE_SHORT_PIPE_RATE = 1 << 20,
    // Members one address may hold by accepted connections: a host of many
    // connections takes no more of the swarm than a few peers.
    BITBASE_ACCEPTED_PER_ADDRESS = 8,
    // With that many, one of them that moved no block for this long gives
    // way to a new connection from the address.
    BITBASE_GIVE_WAY_SECONDS = 2,
    // An unchoked peer that asked for nothing for this long gives its slot to
    // an interested peer never unchoked.
    BITBASE_IDLE_UNCHOKED_SECONDS = 5,
    // With more members than this, a quiet one (nothing to read or do) is
    // polled again only every BITBASE_QUIET_POLL_MS, not every cycle, and
    // visited by a pass over every member only when that poll finds input.
    BITBASE_QUIET_MEMBERS = 20,
    BITBASE_QUIET_POLL_MS = 10,
    // Beyond this many quiet members their poll comes once per
    // BITBASE_QUIET_POLL_MS for each this many: about this many polls of a
    // quiet member per 10 ms, however large the crowd.
    BITBASE_QUIET_POLLS = 100,
    // A quiet member that pass finds with nothing to read and none of its
    // time-outs due is stepped in full only this often; the pass comes at
    // least this often.
    BITBASE_QUIET_STEP_MS = 1000,
    // The members' rates are summed for the swarm's figures at most this
    // often: they are whole-second rates and averages over the transfer, so
    // twice a second finds each second's within half of it.
    BITBASE_RATES_MS = 500,
    // Outgoing connections of a swarm still connecting or in their handshake
    // at once: an answer full of addresses that never reply holds no more
    // sockets and records than this, each until its connect time-out.
    BITBASE_CONNECTS_IN_FLIGHT = 400,
    // New outgoing connects a second, and the most one pass starts at once:
    // a long list of addresses is tried at that pace, never in one burst.
    BITBASE_CONNECTS_PER_SECOND = 50,
    BITBASE_CONNECT_BURST = 50,
    // While addresses wait for a place among the connects in flight, a pass
    // runs this often (not only every connect interval), and a plain connect
    // whose host has not answered for BITBASE_ANSWER_SECONDS gives its place
    // up (the system has sent its SYN four times by then, the last at 7 s: a
    // host that loses the first ones still answers in time); with no address
    // waiting a connect keeps the whole connect time-out. The places hold as
    // many connects as the pace starts in that time.
    BITBASE_REFILL_MS = 200,
    BITBASE_ANSWER_SECONDS = 8,
    // An outgoing handshake whose peer took the connect and has sent nothing
    // for BITBASE_HANDSHAKE_ANSWER_SECONDS gives way to the next connection
    // type when one is left; the last type's connection, while addresses wait
    // for a place, is closed once it has waited BITBASE_ANSWER_SECONDS. Peers
    // that read a handshake answer it, or close, within a round trip.
    BITBASE_HANDSHAKE_ANSWER_SECONDS = 2,
    // Idle connections twice as quick as a hand-off's asker looked at for the
    // piece it would take (BitBase_FindHandoffPeer): the first ones found.
    BITBASE_HANDOFF_QUICKER = 8,
};

// What a connection needs of the wait: the bits the owner's traffic watch takes.
enum {
    BITBASE_WATCH_READ = 1,   // more input can be taken now
    BITBASE_WATCH_WRITE = 2,  // output is queued and may be sent now
    BITBASE_WATCH_INFLOW = 4, // blocks asked for are on their way, BITBASE_INFLOW_BYTES or more
                              // over the swarm's connections, and none of them
                              // has a short pipe (BITBASE_SHORT_PIPE_MS)
};

// The parts of the download the swarm keeps; each may be null.
struct BitBasePartsStruct {
    ManagerStruct *Manager;
    ContentStruct *Content;
    IPListStruct *List;
    TrackerStruct *Tracker;
};

// The manager's outgoing connects, read before a connect pass: the limits
// (0: none) and the counts they bound.
struct BitBaseConnectLoadStruct {
    int ActiveLimit;
    int Active;
    int HandshakeLimit;
    int Handshakes;
};

// What the swarm needs of the download and manager above it, filled by the
// manager when it adds the download (BitBase_SetOwnerHooks). Each function is
// called with the swarm's own manager, download or tracker. Until the hooks
// are set the swarm keeps the tick clock, is not watched and connects freely.
struct BitBaseOwnerHooks {
    // The manager: its clock, its wait (a deadline, or a connection's traffic
    // with the BITBASE_WATCH_ bits and the cycle's priority key).
    double (*Now)(ManagerStruct *manager);
    int (*WakeAt)(ManagerStruct *manager, double when);
    int (*WatchTraffic)(ManagerStruct *manager, TransportStruct *transport, uint64_t key,
                        int watch);
    // The number of the manager's last traffic wait, whose findings the
    // transports it watched keep (Transport_GetWaitFound); may be null.
    uint64_t (*GetTrafficWait)(ManagerStruct *manager);
    // The manager's connect settings: whether a known address is matched with
    // its port, and the connection types and transports an outgoing connect
    // may use; its connect load, and one more connect under way.
    int (*GetComparePorts)(ManagerStruct *manager, int *value);
    int (*GetConnectionTypes)(ManagerStruct *manager, int *types);
    int (*GetTransports)(ManagerStruct *manager, int *transports);
    void (*GetConnectLoad)(ManagerStruct *manager, BitBaseConnectLoadStruct *load);
    void (*AddConnect)(ManagerStruct *manager);
    // The download: its parts, whether it wants the peer wire (active with the
    // peer switch on), its piece order, random source and completion time
    // (0: not complete), and its pause.
    void (*GetParts)(BaseStruct *base, BitBasePartsStruct *parts);
    int (*GetWanted)(BaseStruct *base);
    int (*GetOrder)(BaseStruct *base);
    RandomStruct *(*GetRandom)(BaseStruct *base);
    double (*GetCompletionTime)(BaseStruct *base);
    int (*SetActive)(BaseStruct *base, int active);
    // 1 and the tracker's last failure reason when the tracker is idle; 0 while
    // it is announcing.
    int (*GetIdleReason)(TrackerStruct *tracker, char *reason, int size);
    // An accepted connection ended unused (refused, or silent after its
    // handshake): the manager counts it against the address.
    int (*NoteUnusedConnection)(ManagerStruct *manager, const uint8_t address[4]);
    // An accepted connection ended after blocks moved on it: the address's
    // run of unused connections is over.
    int (*NoteUsedConnection)(ManagerStruct *manager, const uint8_t address[4]);
    // An idle accepted connection gave way to a new one of its address: the
    // manager takes its transport and holds it unread (or closes it).
    int (*HoldGivenWay)(ManagerStruct *manager, TransportStruct *transport,
                        const uint8_t address[4]);
};

typedef void (*BitBaseLogCallback)(BitBaseStruct *swarm, void *context, int count,
                                   const char *line);
typedef void (*BitBaseMemberCallback)(BitBaseStruct *swarm, BitPeerStruct *peer, void *context,
                                      int added);

// Life. Create: 1 and *swarm (inactive, defaults set). Destroy turns it off,
// frees every member and clears *swarm; accepts null.
int BitBase_Create(BitBaseStruct **swarm);
int BitBase_Destroy(BitBaseStruct **swarm);
int BitBase_Init(BitBaseStruct *swarm);
int BitBase_Deinit(BitBaseStruct *swarm);
// Binds the download; a second call is fatal ("Parent handle already set").
// With the owner's hooks set, takes the download's manager, content, IP list
// and tracker.
int BitBase_SetParent(BitBaseStruct *swarm, BaseStruct *base);
// Stores the owner's hooks (copied; every function set) and, with the download
// bound, takes its parts; returns 1.
int BitBase_SetOwnerHooks(BitBaseStruct *swarm, const BitBaseOwnerHooks *owner);
// The in-progress set the connections' request queues share (made on first use).
int BitBase_GetProgress(BitBaseStruct *swarm, SliceProgressStruct **progress);

// Member list.
int BitBase_AddMember(BitBaseStruct *swarm, BitBaseMemberStruct *member);
int BitBase_RemoveMember(BitBaseStruct *swarm, BitBaseMemberStruct *member);
int BitBase_Purge(BitBaseStruct *swarm, int force);
int BitBase_GetFirstMember(BitBaseStruct *swarm, BitBaseMemberStruct **member);
int BitBase_GetNextMember(BitBaseMemberStruct *member, BitBaseStruct *swarm,
                          BitBaseMemberStruct **next);
int BitBase_UseMember(BitBaseStruct *swarm, BitBaseMemberStruct *member);
int BitBase_ReleaseMember(BitBaseStruct *swarm, BitBaseMemberStruct *member);
int BitBaseMember_GetPeer(BitBaseMemberStruct *member, BitPeerStruct **peer);
int BitBase_FindMemberByAddress(BitBaseStruct *swarm, const uint8_t address[4], int port,
                                BitBaseMemberStruct **member);

// Admission and connecting.
// Admits an identified accepted connection: 1 when the swarm owns it from now
// on (its transport too); 0 leaves it with the caller.
int BitBase_Contact(BitBaseStruct *swarm, BitPeerStruct *peer);
// 1 when `address` holds BITBASE_ACCEPTED_PER_ADDRESS members or more that are
// not closing: a connection from it that was not taken was refused for room.
int BitBase_AddressIsFull(BitBaseStruct *swarm, const uint8_t address[4]);
// 1 when a connection from `address` would be taken now for room: the address
// holds fewer than its cap of members, or one of them has been idle long
// enough to give way.
int BitBase_AddressHasRoom(BitBaseStruct *swarm, const uint8_t address[4]);
int BitBase_ApplyPeerSettings(BitPeerStruct *peer, BitBaseStruct *swarm);
int BitBase_ContactPeer(BitBaseStruct *swarm, BitBaseMemberStruct *member, const uint8_t address[4],
                        int port, TransportStruct *transport);
int BitBase_Connect(TransportStruct *transport, const uint8_t address[4], BitBaseStruct *swarm,
                    int port);
int BitBase_NextConnectionType(int current, BitBaseStruct *swarm, int *next);
int BitBase_NextTransportType(int *next, BitBaseStruct *swarm, int current);
int BitBase_RetryNextType(BitBaseStruct *swarm, BitBaseMemberStruct *member);
int BitBase_ConnectPass(BitBaseStruct *swarm);

// The tick and its parts.
int BitBase_Process(BitBaseStruct *swarm);
int BitBase_StepMember(BitBaseStruct *swarm, BitBaseMemberStruct *member, int writable, double now);
int BitBase_ApplyMemberShaping(BitBaseMemberStruct *member, BitBaseStruct *swarm, double now);
int BitBase_SetActive(BitBaseStruct *swarm, int on);
int BitBase_GetActive(BitBaseStruct *swarm);
// Re-reads the download's active flag and peer-wire switch; the tick applies
// it (connections are closed on the manager thread only). Returns 1.
int BitBase_ApplyState(BitBaseStruct *swarm);
// Re-reads the download's piece order mode. Returns 1.
int BitBase_ApplyOrder(BitBaseStruct *swarm);

// Counters and totals (under the mutex). Requests change without the mutex:
// CountRequesting is for the manager's thread; the others serve any thread.
int BitBase_CountRequesting(BitBaseStruct *swarm, int *count);
int BitBase_CountUnchoked(BitBaseStruct *swarm, int *count);
// The members still connecting when the last pass stepped them, and those
// added since (any thread).
int BitBase_GetActiveConnects(BitBaseStruct *swarm, int *count);
int BitBase_CountMembersByDirection(BitBaseStruct *swarm, int64_t *accepted, int64_t *opened);
int BitBase_GetMembersAdded(BitBaseStruct *swarm, int64_t *accepted, int64_t *opened);
// Members ever added, as the download reads them.
int BitBase_GetConnectionCounts(BitBaseStruct *swarm, int64_t *incoming, int64_t *outgoing);
// The peers connected now, read under the swarm's lock (for other threads).
int BitBase_GetConnectedCount(BitBaseStruct *swarm, int *count);
// The same without the lock, on the thread that runs the swarm.
int BitBase_GetMemberCount(BitBaseStruct *swarm, int *count);
int BitBase_GetTransferTotals(BitBaseStruct *swarm, TransferTotalsStruct *totals);
int BitBase_GetIncomingRates(BitBaseStruct *swarm, double *current, double *average,
                             double *maximum);
int BitBase_GetOutgoingRates(BitBaseStruct *swarm, double *current, double *average,
                             double *maximum);
int BitBase_UpdateRates(BitBaseStruct *swarm);
int BitBase_ResetTransportStatistics(BitBaseStruct *swarm);

// Settings.
int BitBase_SetRateSplit(BitBaseStruct *swarm, int value);
int BitBase_SetRateLimits(BitBaseStruct *swarm, double download, double upload);
int BitBase_SetConnectTimeout(BitBaseStruct *swarm, int seconds);
int BitBase_SetConnectInterval(BitBaseStruct *swarm, int seconds);
int BitBase_SetKeepAliveInterval(BitBaseStruct *swarm, int seconds);
int BitBase_SetPureSource(BitBaseStruct *swarm, int value);
int BitBase_SetSeedingMode(BitBaseStruct *swarm, int mode);
int BitBase_SetPeerParameter(BitBaseStruct *swarm, int value);
int BitBase_SetHaveSuppression(BitBaseStruct *swarm, int value);
int BitBase_SetChokeHandoff(BitBaseStruct *swarm, int value);
int BitBase_SetPeerLogging(BitBaseStruct *swarm, int value);
int BitBase_GetPeerLogging(BitBaseStruct *swarm);
int BitBase_SetMaxPeers(BitBaseStruct *swarm, int count);
int BitBase_SetChunkSelection(BitBaseStruct *swarm, int mode);
int BitBase_EnableCloseSeeds(BitBaseStruct *swarm);
int BitBase_SetCloseSeeds(BitBaseStruct *swarm, int value);
int BitBase_SetVerbose(BitBaseStruct *swarm, int value);
int BitBase_GetCloseSeeds(BitBaseStruct *swarm);
int BitBase_GetFreeSlotUnchoke(BitBaseStruct *swarm);
int BitBase_GetRegularSlots(BitBaseStruct *swarm);
int BitBase_SetMemberCallback(BitBaseStruct *swarm, BitBaseMemberCallback callback, void *context);

// Logs and the status line.
int BitBase_Log(BitBaseStruct *swarm, const char *format, ...);
#define BitBase_Log(swarm, ...) (ZYL_FORMAT_CHECK(__VA_ARGS__), (BitBase_Log)(swarm, __VA_ARGS__))
int BitBase_PrintStatus(BitBaseStruct *swarm);

// Choking, time-outs, have queue, seed mode, availability (swarm_choke.cpp).
int BitBase_EvaluateChoke(BitBaseStruct *swarm);
// Between evaluations, at most once a second: a slot left free goes to an
// interested peer we choke, and an unchoked peer that asked for nothing for
// BITBASE_IDLE_UNCHOKED_SECONDS gives its slot to an interested peer never
// unchoked. Returns 1 (0 when the lock failed).
int BitBase_FillIdleSlots(BitBaseStruct *swarm);
int BitBase_CheckKeepAlive(BitBaseStruct *swarm);
int BitBase_CheckMemberTimeouts(BitBaseStruct *swarm, BitBaseMemberStruct *member, double now);
// When the member's time-outs and keep-alive next act (manager clock seconds,
// after now; 0 = none pending).
double BitBase_MemberDeadline(BitBaseStruct *swarm, BitBaseMemberStruct *member, double now);
// Registers with the manager's wait the earliest member deadline given (0 =
// none) and the swarm's own rounds: keep-alive pass, choke round, connect pass.
int BitBase_WakeForTimers(BitBaseStruct *swarm, double deadline);
int BitBase_QueueHave(BitBaseStruct *swarm, int piece);
int BitBase_FlushHaveQueue(BitBaseStruct *swarm);
int BitBase_SetHaveQueueSize(int count, BitBaseStruct *swarm);
int BitBase_CheckSeedMode(BitBaseStruct *swarm);
int BitBase_CloseAll(BitBaseStruct *swarm);
int BitBase_CloseSeeds(BitBaseStruct *swarm);
int BitBase_GetAvailability(BitBaseStruct *swarm, uint8_t *counts, int count);
// Adds the members' availability to counts (the picker's frequency hook).
int BitBase_AddPieceFrequency(BitBaseStruct *swarm, uint8_t *counts, int count);
int BitBase_HalveCounts(uint8_t *counts, int count);
int BitBase_GetSwarmPieceCount(BitBaseStruct *swarm, int *count);
int BitBase_FindHandoffPeer(BitBaseStruct *swarm, BitPeerStruct *peer, BitPeerStruct **out);
// Fills the piece picker's hooks that the connections answer (busy count,
// hand-off victim and its cancels, source log lines, piece cancels); the hooks'
// user value is the swarm. Returns 1.
int BitBase_FillSourceHooks(PieceSourceHooks *hooks);
