// The peer addresses known to one download, sorted by address, with their
// connect attempts, states and expiry. Tuned for floods from trackers and the
// DHT: a seek index keeps adds from walking the list, and a cap bounds it.
#pragma once

#include <cstdint>

struct IPListStruct;
struct IPListMemberStruct;
struct ListAStruct;
struct MutexStruct;
struct PoolStruct;

enum {
    IPLIST_STATE_CONTACT = 1,
    IPLIST_STATE_CONNECTED = 2,
    IPLIST_STATE_CLOSED = 3,
    IPLIST_STATE_FILTERED = 4,
    IPLIST_STATE_BLOCKED = 5,
    IPLIST_STATE_PENDING = 100,
    IPLIST_STATE_FAILED = 101,
};

enum { IPLIST_ORIGIN_TRACKER = 2, IPLIST_ORIGIN_ACCEPTED = 3, IPLIST_ORIGIN_DHT = 4 };

// Most members a list keeps unless told otherwise (IPList_SetMaxMembers).
enum { IPLIST_DEFAULT_MAX_MEMBERS = 10000 };

typedef double (*IPListClock)(void *context);

// Life. Create: an initialised, empty list into *list; Destroy accepts null,
// frees it and clears *list. Init and Deinit make and free the parts. All return 1.
int IPList_Create(IPListStruct **list);
int IPList_Destroy(IPListStruct **list);
int IPList_Init(IPListStruct *list);
int IPList_Deinit(IPListStruct *list);
// Replaces the clock (tick seconds); null restores the system's. For tests.
int IPList_SetClock(IPListStruct *list, IPListClock clock, void *context);

// Adds an address or counts a duplicate (a non-zero port replaces the stored
// one, attempts restart). *member = the new or existing member. 0 when the list
// is full of members that may not be dropped.
int IPList_AddMember(IPListMemberStruct **member, IPListStruct *list, const uint8_t address[4],
                     int port);
int IPList_Find(const uint8_t address[4], IPListStruct *list, IPListMemberStruct **member,
                int valid, int port);
int IPList_FindByPeerId(const uint8_t peerId[20], IPListStruct *list, IPListMemberStruct **member);
// The next address to connect to: never tried first, then fewest attempts
// that met no answer (IPList_SetAnswered), at least the retry interval after
// the last attempt. 0 when none is due.
int IPList_GetNextPending(IPListStruct *list, IPListMemberStruct **member);
// 0 when a pick has found nothing due and nothing that could make an address
// due has happened since (an address added, a state set, a setting changed)
// before the earliest retry time: a connect pass has nothing to do. Else 1.
int IPList_MayHaveDue(IPListStruct *list);
int IPList_SetState(IPListStruct *list, int state, IPListMemberStruct *member);
// The host answered the connect of the member's latest attempt (took it, or
// refused it at once) rather than leaving it to its time-out, whatever the
// handshake after it comes to.
int IPList_SetAnswered(IPListMemberStruct *member, IPListStruct *list);
int IPList_SetConnected(IPListMemberStruct *member, IPListStruct *list);
// The connection type (BITPEER_TYPE_) of the member's last handshake that
// completed, which a reconnect tries first; 0 (none, or forgotten after it
// failed) lets the usual order start over. Both return 1.
int IPList_SetHandshakeType(IPListMemberStruct *member, IPListStruct *list, int type);
int IPList_GetHandshakeType(IPListMemberStruct *member, IPListStruct *list, int *type);
int IPList_GetState(IPListMemberStruct *member, int *state);
int IPList_SetOrigin(IPListMemberStruct *member, int origin);
int IPList_SetPeerId(IPListMemberStruct *member, const uint8_t peerId[20]);
// The peer id's printable form: leading printable characters, a blank, hex.
// A connection's function, kept with the list that stores the ids so that both
// the list and the connections below and above it can log them.
int BitPeer_FormatPeerId(const uint8_t id[20], char *text, int size);
int IPList_SetTotals(IPListMemberStruct *member, int64_t first, int64_t second);
int IPList_GetTotals(IPListMemberStruct *member, int64_t *first, int64_t *second);
int IPList_GetAddress(uint8_t address[4], IPListMemberStruct *member, int *port);
int IPList_ResetStates(IPListStruct *list);
// Drops members not connected whose last activity is older than the expiry age.
int IPList_Expire(IPListStruct *list);
// Drops the entry an accepted connection added (origin accepted, that address
// and port, not connected now): a connection that ended unused leaves no
// address behind, so that a storm of them does not grow the list. 1 when one
// was dropped.
int IPList_Forget(IPListStruct *list, const uint8_t address[4], int port);
int IPList_Clear(IPListStruct *list);
int IPList_SetComparePorts(IPListStruct *list, int value);
int IPList_SetRetryInterval(IPListStruct *list, int seconds);
int IPList_SetMaxAttempts(IPListStruct *list, int attempts);
int IPList_SetMaxMembers(IPListStruct *list, int count);
int IPList_GetCount(IPListStruct *list, int *count);
// Walks the members and stops the program when they are out of key order, a
// key disagrees with its address, or Count is wrong. Returns 1 (0 when the lock
// fails). Debug builds run it after as many additions and expiries as there are
// members, so it stays amortised O(1).
int IPList_CheckInvariants(IPListStruct *list);
