// The web-seed manager: members per reliable source, their start and stop with
// the download, the tick over their web peers, summed totals and rates, piece
// availability and the per-file redirect bases. Lists are short (a few sources).
#include "engine/webbase.h"

#include "core/alert.h"
#include "core/mutex.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/handleid.h"
#include "engine/piece.h"
#include "engine/slice.h"
#include "engine/transport.h"
#include "engine/urllist.h"
#include "engine/webbase_internal.h"
#include "engine/webpeer.h"
#include "engine/webpeer_internal.h"

#include <atomic>

// Tags mark what a handle points at. Create and AddMember store them, the ZYL_CHECK_TAG lines test
// them on entry, and freeing puts Zyl_DeadTag in their place so that a stale handle no longer
// matches.
static const char kWebTag[] = "WebBaseStruct";
static const char kMemberTag[] = "WebBaseMemberStruct";
static const char kRedirectListTag[] = "WebBaseRedirectStructLinked";

// Only the fields with a non-zero start are set. The others, such as Base, Content, First, Active
// and the totals, count on ZYL_NEW handing out zeroed memory.
int WebBase_Create(WebBaseStruct **web) {
    ZYL_CHECK_PTR(web);
    WebBaseStruct *w = ZYL_NEW(WebBaseStruct);
    w->Tag = kWebTag;
    Mutex_Create(&w->Mutex);
    w->Order = PIECE_ORDER_SCARCITY;
    w->ReserveMaxPieces = 1;
    w->Redirects.Tag = kRedirectListTag;
    Zyl_StrCopy(w->Status, "Initialized", sizeof w->Status);
    *web = w;
    return 1;
}

// Destroys the peer with its member, so a WebPeerStruct pointer got from AddMember or GetPeer ends
// here too. The member must be off the list first, or never have been put on it, as when AddMember
// fails to lock.
static void InternalFreeMember(WebBaseMemberStruct *m) {
    WebPeer_Destroy(&m->Peer);
    m->Tag = Zyl_DeadTag;
    ZYL_FREE(m, sizeof(WebBaseMemberStruct));
}

// Takes the member out without freeing it; the caller holds the mutex. A member with no Previous
// is the head, so First moves on instead.
static void InternalUnlink(WebBaseStruct *w, WebBaseMemberStruct *m) {
    if (m->Previous)
        m->Previous->Next = m->Next;
    else
        w->First = m->Next;
    if (m->Next)
        m->Next->Previous = m->Previous;
    m->Next = m->Previous = nullptr;
}

// Frees retired members nobody iterates over. Caller holds the mutex.
static void InternalPurge(WebBaseStruct *w) {
    WebBaseMemberStruct *m = w->First;
    while (m) {
        // Next is read before the unlink, which clears the member's links, and before the member's
        // memory is gone.
        WebBaseMemberStruct *next = m->Next;
        // Both conditions are needed. A retired member that an iterating caller still holds stays
        // linked, because WebBase_Next reads its Next pointer to go on.
        if (m->Retired && m->InUse == 0) {
            InternalUnlink(w, m);
            InternalFreeMember(m);
        }
        m = next;
    }
}

// Adds the peer's totals to the retired totals and marks the member. Caller
// holds the mutex.
static void InternalRetire(WebBaseStruct *w, WebBaseMemberStruct *m) {
    // A second call must change nothing, or the peer's totals would be added twice and LiveCount
    // lowered twice. WebBase_Destroy relies on this when it retires the whole list, members
    // already retired included.
    if (m->Retired)
        return;
    int64_t received = 0, sent = 0, verified = 0, failed = 0, discarded = 0;
    if (m->Peer)
        WebPeer_GetTotals(m->Peer, &received, &sent, &verified, &failed, &discarded);
    // WebBase_GetTotals skips retired members, so moving the sums here keeps its result steady.
    // With 100 already retired and live peers at 40 and 60, the total is 200; retiring the first
    // gives 140 + 60, again 200.
    w->Received += received;
    w->Sent += sent;
    w->Verified += verified;
    w->Failed += failed;
    w->Discarded += discarded;
    w->LiveCount--;
    // From here on lookups, iteration and totals pass the member over, but it and its peer stay
    // allocated until InternalPurge or WebBase_Destroy frees them.
    m->Retired = 1;
}

// Frees the entries and leaves an empty, usable list. It takes no lock itself.
static void InternalFreeRedirects(WebBaseStruct *w) {
    WebBaseRedirectStruct *r = w->Redirects.First;
    while (r) {
        WebBaseRedirectStruct *next = r->Next;
        ZYL_FREE(r, sizeof(WebBaseRedirectStruct));
        r = next;
    }
    w->Redirects.First = w->Redirects.Last = nullptr;
    w->Redirects.Count = 0;
}

int WebBase_Destroy(WebBaseStruct **web) {
    ZYL_CHECK_PTR(web);
    WebBaseStruct *w = *web;
    if (w == nullptr)
        return 1;
    ZYL_CHECK_TAG(w, kWebTag);
    *web = nullptr;
    // Shuts the live peers down before anything is freed. It comes ahead of the lock below because
    // WebBase_SetActive takes the mutex itself.
    WebBase_SetActive(w, 0);
    InternalFreeRedirects(w);
    MUTEX_LOCK(w->Mutex);
    for (WebBaseMemberStruct *m = w->First; m; m = m->Next) {
        if (m->InUse != 0) {
            char who[WEBBASE_TEXT_SIZE + 16];
            if (m->Peer)
                Zyl_FormatString(who, sizeof who, "Peer [%s]", m->Peer->URL);
            else
                Zyl_FormatString(who, sizeof who, "Null peer [%.8X]", Manager_HandleId(m));
            // The log entry is the only effect of a hold left over from an iteration: the member
            // is freed below all the same. Whoever still holds one must let go before the download
            // is destroyed.
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                      "WebBase member instance still in use (%d:%s)", (int)m->InUse, who);
        }
        InternalRetire(w, m);
    }
    // Every member goes: nothing iterates once the download is being destroyed.
    while (w->First) {
        WebBaseMemberStruct *m = w->First;
        InternalUnlink(w, m);
        InternalFreeMember(m);
    }
    MUTEX_UNLOCK(w->Mutex);
    Mutex_Close(&w->Mutex);
    w->Tag = Zyl_DeadTag;
    ZYL_FREE(w, sizeof(WebBaseStruct));
    return 1;
}

// Must come before WebBase_SetOwnerHooks, which asks for the download's parts through Base, and
// before members are added, since AddMember links a peer to the download only when Base is set.
int WebBase_SetParent(WebBaseStruct *web, BaseStruct *base) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(base);
    if (web->Base != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    web->Base = base;
    return 1;
}

int WebBase_SetOwnerHooks(WebBaseStruct *web, const WebBaseOwnerHooks *owner) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(owner);
    // The function pointers are checked once here, so that later calls through the stored copy
    // need no null test. Manager is not among the checked fields.
    ZYL_CHECK_PTR(owner->Now);
    ZYL_CHECK_PTR(owner->WakeAt);
    ZYL_CHECK_PTR(owner->Watch);
    ZYL_CHECK_PTR(owner->Forget);
    ZYL_CHECK_PTR(owner->GetTransferLog);
    ZYL_CHECK_PTR(owner->GetProxy);
    ZYL_CHECK_PTR(owner->GetShaper);
    ZYL_CHECK_PTR(owner->GetParts);
    web->Owner = *owner;
    // Content is fetched only at this moment. If no parent is bound yet, parts stays zeroed,
    // Content becomes null and InternalScan finds no sources to add.
    WebBasePartsStruct parts = {};
    if (web->Base)
        owner->GetParts(web->Base, &parts);
    web->Content = parts.Content;
    return 1;
}

// ---------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------

static WebBaseMemberStruct *InternalFindURL(WebBaseStruct *w, const char *url) {
    // The caller holds the mutex. Retired members don't match, so a source that left the list and
    // came back gets a new member even while the old one waits to be purged.
    for (WebBaseMemberStruct *m = w->First; m; m = m->Next)
        if (!m->Retired && m->Peer && Zyl_StrEqualNoCase(m->Peer->URL, url))
            return m;
    return nullptr;
}

// Retires members whose source left the list, adds one per new source.
static void InternalScan(WebBaseStruct *w) {
    URLListStruct *list = nullptr;
    // Without content or a source list the scan changes nothing: present members stay as they are,
    // and none is retired for being absent from a list that could not be read.
    if (w->Content == nullptr || !Content_GetReliableList(w->Content, &list) || list == nullptr)
        return;
    int count = 0;
    URLList_GetCount(list, &count);
    Zyl_Print("Scanning reliable sources (%d)\n", count);
    // First pass, members against list; the second pass below goes the other way. With members A
    // and B and a list of A and C, B is retired here, A is kept, and C is added below.
    MUTEX_LOCK(w->Mutex);
    for (WebBaseMemberStruct *m = w->First; m; m = m->Next) {
        if (m->Retired || m->Peer == nullptr)
            continue;
        int found = 0;
        URLListMemberStruct *e = nullptr;
        for (int more = URLList_GetFirst(list, &e); more && !found;
             more = URLListMember_GetNext(e, &e)) {
            const char *url = nullptr;
            URLListMember_GetURLPointer(e, &url);
            found = url && Zyl_StrEqualNoCase(url, m->Peer->URL);
        }
        if (!found) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Removing reliable source [%s]",
                      m->Peer->URL);
            // Retiring leaves the member linked, so the loop can go on to m->Next.
            InternalRetire(w, m);
        }
    }
    MUTEX_UNLOCK(w->Mutex);
    URLListMemberStruct *e = nullptr;
    for (int more = URLList_GetFirst(list, &e); more; more = URLListMember_GetNext(e, &e)) {
        const char *url = nullptr, *id = nullptr;
        URLListMember_GetURLPointer(e, &url);
        URLListMember_GetIdPointer(e, &id);
        if (url == nullptr || url[0] == 0)
            continue;
        // The lock covers the lookup alone and is given back before WebBase_AddMember, which takes
        // it itself. Afterwards m serves only as a yes or no and is not followed.
        MUTEX_LOCK(w->Mutex);
        WebBaseMemberStruct *m = InternalFindURL(w, url);
        MUTEX_UNLOCK(w->Mutex);
        if (m)
            continue;
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Adding reliable source [%s] [%s]", url,
                  id ? id : "");
        WebPeerStruct *peer = nullptr;
        // Each addition goes to the front, so the members end up in the reverse of the list's
        // order: sources A, B give members B, A.
        WebBase_AddMember(w, url, id ? id : "", &peer);
    }
}

int WebBase_SetActive(WebBaseStruct *web, int active) {
    ZYL_CHECK_TAG(web, kWebTag);
    // Only the value 1 turns the sources on; 2 or -1 counts as off.
    const int on = active == 1 ? 1 : 0;
    if (on == web->Active)
        return 1;
    if (on) {
        if (!MUTEX_LOCK(web->Mutex))
            return 0;
        // A new run starts with the retired sums at zero. Totals held by peers that are still
        // members are not touched here.
        web->Sent = web->Received = web->Verified = web->Failed = web->Discarded = 0;
        web->Active = 1;
        MUTEX_UNLOCK(web->Mutex);
        // The scan runs with the mutex free, as it locks for itself, and before the loop below, so
        // that new and remaining members are all put in the startup state together.
        InternalScan(web);
    } else {
        web->Active = 0;
    }
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    // Stopping keeps the members on the list, merely shut down. A later start finds them by URL in
    // InternalScan and restarts the same peers instead of building new ones.
    for (WebBaseMemberStruct *m = web->First; m; m = m->Next)
        if (!m->Retired && m->Peer)
            WebPeer_SetState(m->Peer, on ? WEBPEER_STATE_STARTUP : WEBPEER_STATE_SHUTDOWN);
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

int WebBase_GetActive(WebBaseStruct *web, int *active) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(active);
    *active = web->Active;
    return 1;
}

int WebBase_AddMember(WebBaseStruct *web, const char *url, const char *id, WebPeerStruct **peer) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(peer);
    *peer = nullptr;
    // The member is built outside the list and the lock. Other threads can reach it only once it
    // is linked below, with its URL, id and state already set.
    WebBaseMemberStruct *m = ZYL_NEW(WebBaseMemberStruct);
    m->Tag = kMemberTag;
    WebPeer_Create(&m->Peer);
    WebPeerStruct *p = m->Peer;
    if (web->Base) {
        p->WebBase = web; // the peer reaches the download through this web base's hooks
        WebPeer_SetParent(p, web->Base);
    }
    WebPeer_EnableLog(p);
    WebPeer_SetURL(p, url);
    WebPeer_SetID(p, id ? id : "");
    WebPeer_SetState(p, WEBPEER_STATE_STARTUP);
    if (!MUTEX_LOCK(web->Mutex)) {
        // The member was never linked, so it can be freed directly, without InternalUnlink or
        // InternalRetire.
        InternalFreeMember(m);
        return 0;
    }
    // The order mode is handed over once, here. A later WebBase_SetChunkSelection changes
    // web->Order but does not reach peers that already exist.
    WebPeer_SetOrder(p, web->Order);
    // Inserting at the front keeps the newest member first, which WebBase_SetStaggeredRequests
    // depends on. Previous stays null, which marks the head for InternalUnlink.
    m->Next = web->First;
    if (web->First)
        web->First->Previous = m;
    web->First = m;
    // InternalRetire takes this one back, so LiveCount equals the number of linked members not yet
    // retired. AddedCount is not lowered on retirement.
    web->LiveCount++;
    web->AddedCount++;
    MUTEX_UNLOCK(web->Mutex);
    *peer = p;
    return 1;
}

// Only marks the member; the peer is destroyed by a later InternalPurge. This allows a peer to be
// removed while WebBase_Process is stepping it, because that loop's hold keeps the memory in
// place.
int WebBase_RemovePeer(WebBaseStruct *web, WebPeerStruct *peer) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(peer);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    int found = 0;
    for (WebBaseMemberStruct *m = web->First; m && !found; m = m->Next) {
        if (m->Peer == peer && !m->Retired) {
            InternalRetire(web, m);
            found = 1;
        }
    }
    MUTEX_UNLOCK(web->Mutex);
    return found;
}

// Returns the given member or the first live one after it, null when there is none. The caller
// holds the mutex, since the links may change without it.
static WebBaseMemberStruct *InternalLive(WebBaseMemberStruct *m) {
    while (m && m->Retired)
        m = m->Next;
    return m;
}

int WebBase_First(WebBaseStruct *web, WebBaseMemberStruct **member) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    WebBaseMemberStruct *m = InternalLive(web->First);
    // The count goes up under the same lock as the lookup. Otherwise a purge on another thread
    // could free the member between finding it and holding it.
    if (m)
        m->InUse++;
    MUTEX_UNLOCK(web->Mutex);
    *member = m;
    return m ? 1 : 0;
}

// Passing the same variable as member and next, as the loops here do, works because member is a
// copy of the pointer, made before *next is cleared.
int WebBase_Next(WebBaseStruct *web, WebBaseMemberStruct *member, WebBaseMemberStruct **next) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(next);
    *next = nullptr;
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    // The old hold can go before member->Next is read, because the mutex is held and no purge can
    // come in between. After the unlock the old member may be freed at any moment and must not be
    // used by this caller.
    if (member->InUse > 0)
        member->InUse--;
    WebBaseMemberStruct *m = InternalLive(member->Next);
    if (m)
        m->InUse++;
    MUTEX_UNLOCK(web->Mutex);
    *next = m;
    return m ? 1 : 0;
}

// For loops that stop before the end. Without it InUse stays above 0, and once retired the member
// would not be purged while the download lives.
int WebBase_Release(WebBaseStruct *web, WebBaseMemberStruct *member) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_TAG(member, kMemberTag);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    if (member->InUse > 0)
        member->InUse--;
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

// Takes no lock. The peer stays valid as long as the caller holds the member through First or
// Next.
int WebBase_GetPeer(WebBaseMemberStruct *member, WebPeerStruct **peer) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(peer);
    *peer = member->Peer;
    return member->Peer ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int WebBase_SetChunkSelection(WebBaseStruct *web, int mode) {
    ZYL_CHECK_TAG(web, kWebTag);
    web->Order = mode;
    char name[PIECE_NAME_SIZE];
    Piece_GetOrderName(mode, name);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "WebBase chunk selection set to %s", name);
    return 1;
}

int WebBase_SetStaggeredRequests(WebBaseStruct *web, int on) {
    ZYL_CHECK_TAG(web, kWebTag);
    on = on ? 1 : 0;
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    // An unchanged setting returns early, so switching off twice does not fail peers a second
    // time.
    if (on == web->Staggered) {
        MUTEX_UNLOCK(web->Mutex);
        return 1;
    }
    web->Staggered = on;
    MUTEX_UNLOCK(web->Mutex);
    if (on)
        return 1;
    // Twins made for the turns are not wanted any more: all but the newest go.
    WebBaseMemberStruct *m = nullptr;
    // AddMember inserts at the front, so the first live member visited is the newest. With members
    // C, B, A, C goes on while B and A are failed. The mutex was released above because First and
    // Next take it.
    int first = 1;
    for (int more = WebBase_First(web, &m); more; more = WebBase_Next(web, m, &m)) {
        if (!first && m->Peer)
            WebPeer_Fail(m->Peer, "Staggered requests disabled");
        first = 0;
    }
    return 1;
}

int WebBase_GetStaggeredRequests(WebBaseStruct *web) {
    ZYL_CHECK_TAG(web, kWebTag);
    // The stored flag is only hidden by the sequential mode, not cleared; it applies again once
    // another order is chosen.
    return web->Order == PIECE_ORDER_SEQUENTIAL ? 0 : web->Staggered;
}

int WebBase_SetReserveMaxPieces(WebBaseStruct *web, int count) {
    ZYL_CHECK_TAG(web, kWebTag);
    if (count < 1) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "ReserveMaxPieces must be at least 1 (%d) - using 1", count);
        count = 1;
    }
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    web->ReserveMaxPieces = count;
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

int WebBase_GetReserveMaxPieces(WebBaseStruct *web) {
    ZYL_CHECK_TAG(web, kWebTag);
    // If the lock fails the answer is 1, the smallest value the setter stores, so callers get a
    // usable count either way.
    if (!MUTEX_LOCK(web->Mutex))
        return 1;
    const int n = web->ReserveMaxPieces;
    MUTEX_UNLOCK(web->Mutex);
    return n;
}

int WebBase_SetPeerLogging(WebBaseStruct *web, int on) {
    ZYL_CHECK_TAG(web, kWebTag);
    web->PeerLogging = on ? 1 : 0;
    return 1;
}

int WebBase_GetPeerLogging(WebBaseStruct *web) {
    ZYL_CHECK_TAG(web, kWebTag);
    return web->PeerLogging;
}

// ---------------------------------------------------------------------------
// Tick, frequency, totals and rates
// ---------------------------------------------------------------------------

int WebBase_AddFrequency(WebBaseStruct *web, uint8_t *counts, int count) {
    ZYL_CHECK_TAG(web, kWebTag);
    if (count <= 0)
        return 1;
    ZYL_CHECK_PTR(counts);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    // The member count is copied so that the loops over the pieces run without the mutex. The
    // counts array belongs to the caller.
    const int live = web->LiveCount;
    MUTEX_UNLOCK(web->Mutex);
    if (live <= 0)
        return 1;
    int capped = 0;
    for (int i = 0; i < count; i++) {
        // A count already at the limit is left alone and does not by itself set capped.
        if (counts[i] >= PIECE_MAX_FREQUENCY)
            continue;
        // The sum is made as an int: in a uint8_t, 249 + 10 would wrap to 3 instead of being cut
        // to the limit.
        int sum = counts[i] + live;
        if (sum > PIECE_MAX_FREQUENCY) {
            sum = PIECE_MAX_FREQUENCY;
            capped = 1;
        }
        counts[i] = (uint8_t)sum;
    }
    // Halving all counts together makes room again and keeps their order. With 3 live members, 0,
    // 10 and 249 become 3, 13 and 250, then 1, 6 and 125. A count of 1 is spared, since halving it
    // would make the piece look unavailable.
    if (capped)
        for (int i = 0; i < count; i++)
            if (counts[i] > 1)
                counts[i] >>= 1;
    return 1;
}

int WebBase_IsFetching(WebBaseStruct *web, int index) {
    ZYL_CHECK_TAG(web, kWebTag);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    int found = 0;
    // The mutex is held for the whole search, so no peer or its queue is freed by a purge
    // meanwhile. It ends at the first peer that has the piece.
    for (WebBaseMemberStruct *m = web->First; m && !found; m = m->Next) {
        SliceStruct *queue = nullptr;
        if (!m->Retired && m->Peer && WebPeer_GetQueue(m->Peer, &queue))
            found = Slice_ContainsPiece(queue, index);
    }
    MUTEX_UNLOCK(web->Mutex);
    return found;
}

// Keeps a negative rate from lowering the sum of the others. A NaN also gives 0, as the comparison
// is false for it.
static double InternalPositive(double v) {
    return v > 0 ? v : 0;
}

static void InternalUpdateRates(WebBaseStruct *w) {
    double inCur = 0, inAvg = 0, inPeak = 0, outCur = 0, outAvg = 0, outPeak = 0;
    if (!MUTEX_LOCK(w->Mutex))
        return;
    for (WebBaseMemberStruct *m = w->First; m; m = m->Next) {
        TransportStruct *t = nullptr;
        if (m->Retired || m->Peer == nullptr || !WebPeer_GetTransport(m->Peer, &t) || !t)
            continue;
        double r = 0, s = 0;
        Transport_GetCurrentRates(t, &r, &s);
        inCur += InternalPositive(r);
        outCur += InternalPositive(s);
        // Cleared before the next call so that values of the previous kind can't be counted again
        // if the call leaves them unset.
        r = s = 0;
        Transport_GetAverageRates(t, &r, &s);
        inAvg += InternalPositive(r);
        outAvg += InternalPositive(s);
        r = s = 0;
        Transport_GetPeakRates(t, &r, &s);
        // Peaks are not summed, because the peers may have reached them at different times; only
        // the largest one counts.
        inPeak = r > inPeak ? r : inPeak;
        outPeak = s > outPeak ? s : outPeak;
    }
    w->InCurrent = inCur;
    w->InAverage = inAvg;
    w->OutCurrent = outCur;
    w->OutAverage = outAvg;
    // The combined current rate can exceed any single peak. Peaks of 100 and 80 with current rates
    // of 70 and 60 give 130, not 100. The stored maximum then only moves up.
    const double inMax = inPeak > inCur ? inPeak : inCur;
    const double outMax = outPeak > outCur ? outPeak : outCur;
    w->InMaximum = inMax > w->InMaximum ? inMax : w->InMaximum;
    w->OutMaximum = outMax > w->OutMaximum ? outMax : w->OutMaximum;
    MUTEX_UNLOCK(w->Mutex);
}

int WebBase_Process(WebBaseStruct *web) {
    ZYL_CHECK_TAG(web, kWebTag);
    WebBaseMemberStruct *m = nullptr;
    for (int more = WebBase_First(web, &m); more; more = WebBase_Next(web, m, &m)) {
        WebPeerStruct *peer = nullptr;
        // Runs without the mutex, held in place by the member's InUse count, so the peer may call
        // back into this web base. Retired is tested again because the member can be retired after
        // First or Next returned it.
        if (WebBase_GetPeer(m, &peer) && !m->Retired)
            WebPeer_Process(peer);
    }
    // Judged here, on the thread that moves the sources' states, for readers
    // on other threads.
    int sources = 0, givenUp = 0;
    // A second walk is needed because stepping one peer may add or retire members; the verdict
    // must count those that are live now.
    for (int more = WebBase_First(web, &m); more; more = WebBase_Next(web, m, &m)) {
        WebPeerStruct *peer = nullptr;
        if (WebBase_GetPeer(m, &peer) && !m->Retired) {
            sources++;
            givenUp += WebPeer_HasGivenUp(peer);
        }
    }
    // Having no sources gives 0, not 1. With three sources of which two have given up the result
    // is 0, and it turns 1 with the third. The atomic store pairs with the load in
    // WebBase_HaveAllGivenUp, which takes no mutex.
    std::atomic_ref<int>(web->AllGivenUp).store(sources > 0 && givenUp == sources);
    InternalUpdateRates(web);
    if (MUTEX_LOCK(web->Mutex)) {
        // Purging comes last, when both walks have let go of their members, so one retired during
        // this tick can be freed at once unless another caller holds it.
        InternalPurge(web);
        MUTEX_UNLOCK(web->Mutex);
    }
    return 1;
}

int WebBase_GetTotals(WebBaseStruct *web, int64_t *received, int64_t *sent, int64_t *verified,
                      int64_t *failed, int64_t *discarded) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(received);
    ZYL_CHECK_PTR(sent);
    ZYL_CHECK_PTR(verified);
    ZYL_CHECK_PTR(failed);
    ZYL_CHECK_PTR(discarded);
    *received = *sent = *verified = *failed = *discarded = 0;
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    // Retired sums and live peers are read under one lock. A member retired in between would
    // otherwise be counted twice or not at all.
    int64_t r = web->Received, s = web->Sent, v = web->Verified, f = web->Failed,
            d = web->Discarded;
    for (WebBaseMemberStruct *m = web->First; m; m = m->Next) {
        if (m->Retired || m->Peer == nullptr)
            continue;
        int64_t a = 0, b = 0, c = 0, e = 0, g = 0;
        WebPeer_GetTotals(m->Peer, &a, &b, &c, &e, &g);
        r += a;
        s += b;
        v += c;
        f += e;
        d += g;
    }
    MUTEX_UNLOCK(web->Mutex);
    *received = r;
    *sent = s;
    *verified = v;
    *failed = f;
    *discarded = d;
    return 1;
}

int WebBase_GetTransferTotals(WebBaseStruct *web, TransferTotalsStruct *totals) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(totals);
    int64_t r = 0, s = 0, v = 0, f = 0, d = 0;
    // Verified bytes are handed on as Confirmed and failed ones as Corrupt. If the lock fails, the
    // record is filled with zeros and 0 is returned.
    const int ok = WebBase_GetTotals(web, &r, &s, &v, &f, &d);
    totals->Received = (uint64_t)r;
    totals->Sent = (uint64_t)s;
    totals->Confirmed = (uint64_t)v;
    totals->Corrupt = (uint64_t)f;
    totals->Discarded = (uint64_t)d;
    return ok;
}

// Gives the figures stored by the last InternalUpdateRates, so they change only with the tick.
// When the lock fails the outputs are left as they were.
int WebBase_GetIncomingRates(WebBaseStruct *web, double *current, double *average,
                             double *maximum) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(current);
    ZYL_CHECK_PTR(average);
    ZYL_CHECK_PTR(maximum);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    *current = web->InCurrent;
    *average = web->InAverage;
    *maximum = web->InMaximum;
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

int WebBase_GetOutgoingRates(WebBaseStruct *web, double *current, double *average,
                             double *maximum) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(current);
    ZYL_CHECK_PTR(average);
    ZYL_CHECK_PTR(maximum);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    *current = web->OutCurrent;
    *average = web->OutAverage;
    *maximum = web->OutMaximum;
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

int WebBase_HaveAllGivenUp(WebBaseStruct *web, int *all) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(all);
    *all = std::atomic_ref<int>(web->AllGivenUp).load();
    return 1;
}

int WebBase_GetMemberCount(WebBaseStruct *web, int64_t *live, int64_t *other) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(live);
    ZYL_CHECK_PTR(other);
    *other = 0;
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    *live = web->LiveCount;
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

// CONTACT has the letter C, so CLOSE shows as D and SHUTDOWN as X. A state outside the list gives
// a question mark.
static char InternalLetter(int state) {
    switch (state) {
    case WEBPEER_STATE_INACTIVE:
        return 'I';
    case WEBPEER_STATE_STARTUP:
        return 'S';
    case WEBPEER_STATE_CONTACT:
        return 'C';
    case WEBPEER_STATE_GOOD:
        return 'G';
    case WEBPEER_STATE_SHUTDOWN:
        return 'X';
    case WEBPEER_STATE_FAILURE:
        return 'F';
    case WEBPEER_STATE_CLOSE:
        return 'D';
    default:
        return '?';
    }
}

int WebBase_GetStatusLetters(WebBaseStruct *web, char *text) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(text);
    text[0] = 0;
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    int n = 0;
    for (WebBaseMemberStruct *m = web->First; m; m = m->Next) {
        if (m->Retired || m->Peer == nullptr)
            continue;
        // The limit is on characters, spaces included. After 150 letters n is 299, so one more
        // fits and makes it 301; a further member then writes the dots there, ending with the
        // terminator at index 304, inside the 320 bytes.
        if (n >= WEBBASE_STATUS_LETTERS) {
            Zyl_StrCopy(text + n, "...", WEBBASE_TEXT_SIZE - n);
            break;
        }
        if (n > 0)
            text[n++] = ' ';
        text[n++] = InternalLetter(m->Peer->State);
        text[n] = 0;
    }
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

int WebBase_PrintStatus(WebBaseStruct *web) {
    ZYL_CHECK_TAG(web, kWebTag);
    char letters[WEBBASE_TEXT_SIZE];
    WebBase_GetStatusLetters(web, letters);
    // With no live members, or when the lock failed, the text is empty and no line is printed.
    if (letters[0] == 0)
        return 1;
    char name[WEBBASE_TEXT_SIZE] = "";
    if (web->Content)
        Content_GetSourceFileName(web->Content, name, 21);
    // Rates are divided by 1024 and cut to whole numbers, so 2560 prints as 2.
    Zyl_Print("%10s:         Web = D:%4d/%4d      [%3d    :%s]\n", name,
              (int)(web->InAverage / 1024), (int)(web->InCurrent / 1024), web->LiveCount, letters);
    return 1;
}

// ---------------------------------------------------------------------------
// Redirect bases
// ---------------------------------------------------------------------------

int WebBase_RedirectAdd(WebBaseStruct *web, const char *redirect, const char *key) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(redirect);
    ZYL_CHECK_PTR(key);
    uint32_t crc = 0;
    Zyl_StrCrc32(key, 0, &crc);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    WebBaseRedirectListStruct *list = &web->Redirects;
    WebBaseRedirectStruct *after = nullptr;
    // The list is kept in rising Crc order, so the search can stop at the first larger value. A
    // match needs the same Crc and the same key text, so different keys that share a Crc keep
    // separate entries.
    for (WebBaseRedirectStruct *r = list->First; r && r->Crc <= crc; r = r->Next) {
        if (r->Crc == crc && Zyl_StrEqualNoCase(r->Key, key)) {
            Zyl_StrCopy(r->Base, redirect, sizeof r->Base);
            MUTEX_UNLOCK(web->Mutex);
            return 1;
        }
        // Ends as the last entry whose Crc is not above the new one. With 10, 20, 20, 30 and a new
        // key of 20, the entry goes between the second 20 and 30. If it stays null, the entry
        // becomes First.
        after = r;
    }
    WebBaseRedirectStruct *n = ZYL_NEW(WebBaseRedirectStruct);
    n->Crc = crc;
    Zyl_StrCopy(n->Key, key, sizeof n->Key);
    Zyl_StrCopy(n->Base, redirect, sizeof n->Base);
    n->Previous = after;
    n->Next = after ? after->Next : list->First;
    if (n->Next)
        n->Next->Previous = n;
    else
        list->Last = n;
    if (after)
        after->Next = n;
    else
        list->First = n;
    list->Count++;
    MUTEX_UNLOCK(web->Mutex);
    return 1;
}

// The buffer must hold WEBBASE_TEXT_SIZE bytes. It is emptied first, so a missing key, a failed
// lock and a stored empty base all give 0 with empty text.
int WebBase_RedirectFind(WebBaseStruct *web, const char *key, char *redirect) {
    ZYL_CHECK_TAG(web, kWebTag);
    ZYL_CHECK_PTR(key);
    ZYL_CHECK_PTR(redirect);
    redirect[0] = 0;
    uint32_t crc = 0;
    Zyl_StrCrc32(key, 0, &crc);
    if (!MUTEX_LOCK(web->Mutex))
        return 0;
    for (WebBaseRedirectStruct *r = web->Redirects.First; r && r->Crc <= crc; r = r->Next) {
        if (r->Crc == crc && Zyl_StrEqualNoCase(r->Key, key)) {
            // The text is copied out under the mutex, because WebBase_RedirectAdd may overwrite
            // the same entry's Base from another thread.
            Zyl_StrCopy(redirect, r->Base, WEBBASE_TEXT_SIZE);
            break;
        }
    }
    MUTEX_UNLOCK(web->Mutex);
    return redirect[0] != 0 ? 1 : 0;
}
