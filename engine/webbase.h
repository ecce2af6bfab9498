// The web sources of one download: one member per reliable source URL of the
// content, each with its web peer, started and stopped with the download and
// stepped on the manager thread; their totals, rates and piece availability
// join the download's, and a redirect's base URL is remembered per file.
#pragma once

#include <cstdint>

#include "engine/transfertotals.h"

struct BaseStruct;
struct BitBaseStruct;
struct ContentStruct;
struct IPListStruct;
struct LogStruct;
struct ManagerStruct;
struct MutexStruct;
struct PieceStruct;
struct TrafficShapeStruct;
struct TransportStruct;
struct WebPeerStruct;
struct WebBaseMemberStruct;
struct WebBaseRedirectStruct;
struct WebBaseRedirectListStruct;
struct WebBaseStruct;

enum {
    WEBBASE_TEXT_SIZE = 320,
    WEBBASE_STATUS_LETTERS = 300, // letters of PrintStatus before "..."
};

// The parts of the download its web sources read and feed; each may be null.
struct WebBasePartsStruct {
    ContentStruct *Content;
    PieceStruct *Picker;
    IPListStruct *List;
    BitBaseStruct *Swarm;
};

// What the web sources need of the download and manager above them, filled by
// the manager when it adds the download (WebBase_SetOwnerHooks) and shared by
// the web base with its web peers. Until then a web peer keeps its own clock,
// is neither shaped nor watched, and fetches no work.
struct WebBaseOwnerHooks {
    ManagerStruct *Manager;
    double (*Now)(ManagerStruct *manager);
    // This cycle's wait ends by `when` at the latest.
    int (*WakeAt)(ManagerStruct *manager, double when);
    // Registers a request's connection for the wait: its reply, and its connect
    // or request too while writing is 1; pumped: the bytes moved this pass.
    void (*Watch)(ManagerStruct *manager, TransportStruct *transport, int64_t pumped, int writing);
    // The connection leaves the wait (the web peer is going away).
    int (*Forget)(ManagerStruct *manager, TransportStruct *transport);
    int (*GetTransferLog)(ManagerStruct *manager, LogStruct **log);
    int (*GetProxy)(ManagerStruct *manager, char *url, int size);
    // The shaper a web source's class (key) goes through, the download's own
    // else the manager's (null: none), and the class's handle in it (0: none).
    TrafficShapeStruct *(*GetShaper)(BaseStruct *base, const char *key, int *handle);
    void (*GetParts)(BaseStruct *base, WebBasePartsStruct *parts);
};

// Create: 1 and *web (inactive, mode 2, one reserved piece). Destroy deactivates,
// reports members still in use, frees the rest and clears *web; accepts null.
int WebBase_Create(WebBaseStruct **web);
int WebBase_Destroy(WebBaseStruct **web);
// Binds the download; a second call is fatal ("Parent handle already set").
int WebBase_SetParent(WebBaseStruct *web, BaseStruct *base);
// Stores the owner's hooks (copied; every function set) for the web base and
// the web peers it adds from then on; returns 1.
int WebBase_SetOwnerHooks(WebBaseStruct *web, const WebBaseOwnerHooks *owner);
// 1 scans the content's reliable sources and starts their web peers; other
// values stop them. No change when equal. 0 when the lock fails.
int WebBase_SetActive(WebBaseStruct *web, int active);
int WebBase_GetActive(WebBaseStruct *web, int *active);
// The piece order mode for members created later (logged). Returns 1.
int WebBase_SetChunkSelection(WebBaseStruct *web, int mode);
// Off makes every member after the newest fail ("Staggered requests disabled").
int WebBase_SetStaggeredRequests(WebBaseStruct *web, int on);
// The setting, 0 while the order mode is sequential.
int WebBase_GetStaggeredRequests(WebBaseStruct *web);
// Below 1 is stored as 1 (logged). Returns 1 (0 when the lock fails).
int WebBase_SetReserveMaxPieces(WebBaseStruct *web, int count);
int WebBase_GetReserveMaxPieces(WebBaseStruct *web);
int WebBase_SetPeerLogging(WebBaseStruct *web, int on);
int WebBase_GetPeerLogging(WebBaseStruct *web);

// Members. AddMember: a started web peer for url and id, inserted at the front;
// 1 and *peer (owned by the manager). RemovePeer retires the member holding the
// peer; 0 when none does.
int WebBase_AddMember(WebBaseStruct *web, const char *url, const char *id, WebPeerStruct **peer);
int WebBase_RemovePeer(WebBaseStruct *web, WebPeerStruct *peer);
// Iteration over live members: First raises the returned member's in-use count,
// Next lowers the given one's and raises the returned one's; a caller stopping
// early releases the member it holds. 0 and null at the end.
int WebBase_First(WebBaseStruct *web, WebBaseMemberStruct **member);
int WebBase_Next(WebBaseStruct *web, WebBaseMemberStruct *member, WebBaseMemberStruct **next);
int WebBase_Release(WebBaseStruct *web, WebBaseMemberStruct *member);
int WebBase_GetPeer(WebBaseMemberStruct *member, WebPeerStruct **peer);

// Adds the live member count to every per-piece count below 250 (capped at 250;
// when a cap was hit every count above 1 is halved). Returns 1.
int WebBase_AddFrequency(WebBaseStruct *web, uint8_t *counts, int count);
// 1 when some live web peer holds blocks of the piece in its queue.
int WebBase_IsFetching(WebBaseStruct *web, int index);
// The tick: runs the live members' web peers, updates rates, purges. Returns 1.
int WebBase_Process(WebBaseStruct *web);
// Retired totals plus each live member's. Returns 1.
int WebBase_GetTotals(WebBaseStruct *web, int64_t *received, int64_t *sent, int64_t *verified,
                      int64_t *failed, int64_t *discarded);
// The same five totals as one record.
int WebBase_GetTransferTotals(WebBaseStruct *web, TransferTotalsStruct *totals);
int WebBase_GetIncomingRates(WebBaseStruct *web, double *current, double *average, double *maximum);
int WebBase_GetOutgoingRates(WebBaseStruct *web, double *current, double *average, double *maximum);
// *all = 1 when the download has sources and every one of them has given up
// (WebPeer_HasGivenUp), else 0. Returns 1.
int WebBase_HaveAllGivenUp(WebBaseStruct *web, int *all);
// *live = live members, *other = 0. Returns 1.
int WebBase_GetMemberCount(WebBaseStruct *web, int64_t *live, int64_t *other);
// One letter per live member's state, printed to the process log when any.
int WebBase_PrintStatus(WebBaseStruct *web);
// The letters PrintStatus prints, into text (WEBBASE_TEXT_SIZE bytes). Returns 1.
int WebBase_GetStatusLetters(WebBaseStruct *web, char *text);

// Redirect bases per file key (compared case-folded). Add replaces the text of
// an equal key; Find gives 1 only for a non-empty text.
int WebBase_RedirectAdd(WebBaseStruct *web, const char *redirect, const char *key);
int WebBase_RedirectFind(WebBaseStruct *web, const char *key, char *redirect);
