// The manager's member list: one member per download, reference counts that
// keep a member alive while another thread or a nested call holds it, the
// per-cycle step over every download and the engine statistics. The member
// lock guards the list, the counts and the close tags; it is released around
// every call into a download.
#include "core/alert.h"
#include "core/mutex.h"
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/holepunch.h"
#include "engine/iplist.h"
#include "engine/manager_internal.h"
#include "engine/swarm.h"
#include "engine/tracker.h"

// Members enter at the list's tail fully built and leave in two stages: a close only tags them,
// and a later pass frees those that nobody holds and whose tracker has gone idle. Walks hand one
// reference from member to member, so a download can be used with the lock released. The per-cycle
// step holds references the same way and ends by running the close pass if it met a tagged member.
// Closing, in contrast, calls into the download with the member lock held, so the member lock must
// be taken before a download's own.
const char ManagerMember_Tag[] = "ManagerMemberStruct";

// On success the caller holds the one reference and gives it back with Manager_ReleaseMember. On
// failure nothing is left behind and *member is null.
int Manager_AddMember(ManagerStruct *manager, ManagerMemberStruct **member) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    ManagerMemberStruct *m = ZYL_NEW(ManagerMemberStruct);
    m->Tag = ManagerMember_Tag;
    m->InUse = 1;
    Base_Create(&m->Base);
    Base_SetVerbose(m->Base);
    // Creating and binding the download comes before the lock, so the list never shows a member
    // without its hooks and the lock is not held during that work.
    Manager_BindDownload(manager, m->Base);
    IPListStruct *list = nullptr;
    Base_GetIPList(m->Base, &list);
    IPList_SetComparePorts(list, manager->IPListComparePorts);
    if (!MUTEX_LOCK(manager->MemberLock)) {
        Base_Destroy(&m->Base);
        m->Tag = Zyl_DeadTag;
        ZYL_FREE(m, sizeof(ManagerMemberStruct));
        return 0;
    }
    // Walks the links rather than the members, so an empty list needs no special case: the first
    // link is then the list head itself. Adding at the end keeps the order of creation.
    ManagerMemberStruct **tail = &manager->Members;
    while (*tail)
        tail = &(*tail)->Next;
    *tail = m;
    manager->MemberCount++;
    MUTEX_UNLOCK(manager->MemberLock);
    *member = m;
    return 1;
}

// Only marks the member and stops its download. The caller's reference still counts and must be
// released, or the close pass will keep the member.
int Manager_CloseMember(ManagerStruct *manager, ManagerMemberStruct *member) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_TAG(member, ManagerMember_Tag);
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    member->CloseTag = 1;
    // Code that holds a download's lock must not take the member lock, or it could deadlock
    // against this call.
    Base_SetActive(member->Base, 0); // member lock, then base lock
    MUTEX_UNLOCK(manager->MemberLock);
    return 1;
}

static int InternalTrackerActive(BaseStruct *base) {
    TrackerStruct *tracker = nullptr;
    int active = 0;
    Base_GetTracker(base, &tracker);
    Tracker_IsActive(tracker, &active);
    return active;
}

// Frees the tagged members that have no references and an idle tracker. A force of exactly 1
// overrides the tracker, never a reference: with InUse 1 a member stays even when forced, with
// InUse 0 and an active tracker it goes only when forced.
int Manager_CloseTaggedMembers(ManagerStruct *manager, int force) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    // Points at the link that leads to the current member. After a removal it stays where it is,
    // since that link already leads to the next member.
    ManagerMemberStruct **link = &manager->Members;
    while (*link) {
        ManagerMemberStruct *m = *link;
        if (!m->CloseTag) {
            link = &m->Next;
            continue;
        }
        const int tracking = InternalTrackerActive(m->Base);
        if (m->InUse != 0 || (tracking && force != 1)) {
            // A negative count means more releases than references were taken, so the list can no
            // longer be relied on.
            if (!tracking && m->InUse < 0) {
                ZYL_FATAL("Instance corruption (%d)\n", m->InUse);
            }
            link = &m->Next;
            continue;
        }
        *link = m->Next;
        manager->MemberCount--;
        if (tracking)
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Forced close on [%.8X]",
                      Manager_HandleId(m->Base));
        // No new reference can appear at this point: the lock is held, and the member is already
        // unlinked.
        Base_Destroy(&m->Base);
        m->Tag = Zyl_DeadTag;
        ZYL_FREE(m, sizeof(ManagerMemberStruct));
    }
    MUTEX_UNLOCK(manager->MemberLock);
    return 1;
}

// The caller must hold the member lock. Skips tagged members and changes no counts; a null member
// starts at the head.
int Manager_InternalNextMember(ManagerStruct *manager, ManagerMemberStruct *member,
                               ManagerMemberStruct **next) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(next);
    ManagerMemberStruct *m = member ? member->Next : manager->Members;
    while (m && m->CloseTag)
        m = m->Next;
    *next = m;
    return m ? 1 : 0;
}

// Finds and counts the member under one lock, so it cannot be freed in between. A return of 0
// means no untagged member or no lock.
int Manager_GetFirstMember(ManagerStruct *manager, ManagerMemberStruct **member) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    ManagerMemberStruct *m = nullptr;
    if (Manager_InternalNextMember(manager, nullptr, &m))
        m->InUse++;
    MUTEX_UNLOCK(manager->MemberLock);
    *member = m;
    return m ? 1 : 0;
}

// Gives back the reference on member and takes one on its successor. Callers may pass the same
// variable for both, since member is passed by value.
int Manager_GetNextMember(ManagerStruct *manager, ManagerMemberStruct *member,
                          ManagerMemberStruct **next) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_TAG(member, ManagerMember_Tag);
    ZYL_CHECK_PTR(next);
    *next = nullptr;
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    // The count may reach 0 before Next is read below; the lock keeps the close pass from freeing
    // the member meanwhile.
    member->InUse--;
    ManagerMemberStruct *m = nullptr;
    if (Manager_InternalNextMember(manager, member, &m))
        m->InUse++;
    MUTEX_UNLOCK(manager->MemberLock);
    *next = m;
    return m ? 1 : 0;
}

// Reaching 0 frees nothing by itself; that is left to the close pass, and only for a tagged
// member. The caller's pointer is cleared against further use.
int Manager_ReleaseMember(ManagerStruct *manager, ManagerMemberStruct **member) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(member);
    ZYL_CHECK_TAG(*member, ManagerMember_Tag);
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    (*member)->InUse--;
    MUTEX_UNLOCK(manager->MemberLock);
    *member = nullptr;
    return 1;
}

// Compares addresses without reading through member, so it can be asked about a pointer whose
// member may be gone. Tagged members still count until they are freed.
int Manager_IsMember(ManagerStruct *manager, ManagerMemberStruct *member) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    int found = 0;
    for (ManagerMemberStruct *m = manager->Members; m && !found; m = m->Next)
        found = m == member;
    MUTEX_UNLOCK(manager->MemberLock);
    return found;
}

// Includes tagged members not yet freed, so it can exceed what a walk finds.
int Manager_GetMemberCount(ManagerStruct *manager, int *count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(count);
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    *count = manager->MemberCount;
    MUTEX_UNLOCK(manager->MemberLock);
    return 1;
}

// The member keeps ownership of the download: use the pointer only while holding a reference.
int ManagerMember_GetBase(ManagerMemberStruct *member, BaseStruct **base) {
    ZYL_CHECK_TAG(member, ManagerMember_Tag);
    ZYL_CHECK_PTR(base);
    *base = member->Base;
    return member->Base ? 1 : 0;
}

int ManagerMember_SetEvent(ManagerMemberStruct *member, void *event) {
    ZYL_CHECK_TAG(member, ManagerMember_Tag);
    member->Event = event;
    return 1;
}

int ManagerMember_GetEvent(ManagerMemberStruct *member, void **event) {
    ZYL_CHECK_TAG(member, ManagerMember_Tag);
    ZYL_CHECK_PTR(event);
    *event = member->Event;
    return 1;
}

// Steps tagged members as well, because their trackers need further steps to go idle before they
// can be freed.
int Manager_ProcessMembers(ManagerStruct *manager, int *activeTrackers, int printStatistics) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(activeTrackers);
    *activeTrackers = 0;
    // Done before locking, since the statistics walk takes the member lock itself.
    if (printStatistics == 1)
        Manager_PrintStatistics(manager);
    if (!MUTEX_LOCK(manager->MemberLock))
        return 0;
    int sawTagged = 0;
    for (ManagerMemberStruct *m = manager->Members; m; m = m->Next) {
        // Keeps this member in the list while the lock is released, so its Next can be followed
        // once the lock is back; members added meanwhile are reached too.
        m->InUse++;
        sawTagged |= m->CloseTag;
        MUTEX_UNLOCK(manager->MemberLock);
        TrackerStruct *tracker = nullptr;
        Base_GetTracker(m->Base, &tracker);
        // Counted before the tracker's step, so one that finishes during this cycle still counts.
        int active = 0;
        Tracker_IsActive(tracker, &active);
        *activeTrackers += active;
        Base_Process(m->Base);
        Tracker_Process(tracker);
        HolePunch_SendPing(m->Base, manager->HolePunch);
        if (!MUTEX_LOCK(manager->MemberLock))
            return 0; // the reference stays: the member is never freed
        m->InUse--;
    }
    MUTEX_UNLOCK(manager->MemberLock);
    // The close pass takes the lock itself, so it must run after the unlock. A tag set behind the
    // loop's position is met on the next cycle.
    if (sawTagged)
        Manager_CloseTaggedMembers(manager, 0);
    return 1;
}

int Manager_PrintStatistics(ManagerStruct *manager) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    int64_t in = 0, out = 0;
    double inRates[3] = {0, 0, 0}, outRates[3] = {0, 0, 0};
    int any = 0;
    ManagerMemberStruct *m = nullptr;
    for (int more = Manager_GetFirstMember(manager, &m); more;
         more = Manager_GetNextMember(manager, m, &m)) {
        BaseStruct *base = m->Base;
        int active = 0;
        // Skipping still runs the loop's step, so the reference moves on properly.
        if (!Base_GetActive(base, &active) || !active)
            continue;
        any = 1;
        int64_t i = 0, o = 0;
        Base_GetConnectionCounts(base, &i, &o);
        in += i;
        out += o;
        double c = 0, a = 0, x = 0;
        Base_GetIncomingRates(base, &c, &a, &x);
        // Each total is a plain sum, so the last figure adds up the downloads' separate maxima,
        // which need not have occurred together.
        inRates[0] += c, inRates[1] += a, inRates[2] += x;
        Base_GetOutgoingRates(base, &c, &a, &x);
        outRates[0] += c, outRates[1] += a, outRates[2] += x;
        Base_PrintPeerStatus(base);
    }
    if (!any)
        return 1;
    Zyl_Print("Active connections [In: %I64d] [Out: %I64d]\n", in, out);
    // The cast applies before the division, so fractions are cut twice: 2047.9 becomes 2047, then
    // 1.
    Zyl_Print("Bandwidth Incoming [Cur: %d] [Avg: %d] [Max: %d]\n", (int)inRates[0] / 1024,
              (int)inRates[1] / 1024, (int)inRates[2] / 1024);
    Zyl_Print("Bandwidth Outgoing [Cur: %d] [Avg: %d] [Max: %d]\n", (int)outRates[0] / 1024,
              (int)outRates[1] / 1024, (int)outRates[2] / 1024);
    return 1;
}

// Recounts from the swarms of the untagged members instead of reading the manager's stored figure.
int Manager_CountActiveConnects(ManagerStruct *manager, int *count) {
    ZYL_CHECK_TAG(manager, Manager_Tag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    ManagerMemberStruct *m = nullptr;
    for (int more = Manager_GetFirstMember(manager, &m); more;
         more = Manager_GetNextMember(manager, m, &m)) {
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(m->Base, &swarm);
        int connects = 0;
        BitBase_GetActiveConnects(swarm, &connects);
        *count += connects;
    }
    return 1;
}
