// The URL list: pooled members (10 per chunk) in insertion order, duplicates
// refused ignoring case, and the retry-count selection the tracker client uses.
#include "engine/urllist.h"

#include "core/pool.h"
#include "core/zyl.h"
#include "engine/urllist_internal.h"

// Keeps a singly linked list of URLs, each with an id, an enabled flag and a retry count. Members
// come from the list's own pool, and callers work on them through pointers from the lookup calls,
// which hold until the list is cleared or destroyed. New members go to the tail, so walks and ties
// in URLList_Select follow insertion order. Nothing here locks, so callers that share a list must
// serialise their calls.
static const char kListTag[] = "URLListStruct";
static const char kMemberTag[] = "URLListMemberStruct";

enum { kMembersPerChunk = 10 };

int URLList_Create(URLListStruct **list) {
    ZYL_CHECK_PTR(list);
    // Head and Count are not set here, so an empty list depends on ZYL_NEW returning zeroed
    // memory.
    URLListStruct *l = ZYL_NEW(URLListStruct);
    l->Tag = kListTag;
    POOL_CREATE(l->Pool);
    Pool_SetMemberSize(l->Pool, sizeof(URLListMemberStruct));
    Pool_SetMembersPerChunk(l->Pool, kMembersPerChunk);
    // URLList_Add leaves Next, RetryCount and Id untouched and relies on the pool handing out
    // zeroed members, reused ones included.
    Pool_SetClear(l->Pool, 1);
    *list = l;
    return 1;
}

int URLList_Destroy(URLListStruct **list) {
    if (list == nullptr || *list == nullptr)
        return 0;
    URLListStruct *l = *list;
    ZYL_CHECK_TAG(l, kListTag);
    *list = nullptr;
    // Gives back all members at once, without the walk that URLList_Clear makes.
    Pool_Reset(l->Pool);
    Pool_Destroy(&l->Pool);
    l->Tag = Zyl_DeadTag;
    ZYL_FREE(l, sizeof(URLListStruct));
    return 1;
}

int URLList_Add(const char *url, URLListStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(url);
    URLListMemberStruct *m =
        static_cast<URLListMemberStruct *>(POOL_ALLOC(list->Pool, sizeof(URLListMemberStruct)));
    m->Tag = kMemberTag;
    Zyl_StrCopy(m->URL, url, sizeof m->URL);
    // Points at the link to fill, not at a member: Head for an empty list, otherwise the last
    // member's Next. The search for duplicates therefore ends exactly where the new member
    // belongs.
    URLListMemberStruct **tail = &list->Head;
    for (; *tail; tail = &(*tail)->Next) {
        // A duplicate also returns 1, so only an unchanged count tells the caller that nothing was
        // added.
        if (Zyl_StrEqualNoCase((*tail)->URL, m->URL)) {
            Zyl_Print("Duplicate string - skipped [%s]\n", m->URL);
            m->Tag = Zyl_DeadTag;
            POOL_FREE(list->Pool, m, sizeof(URLListMemberStruct));
            return 1;
        }
    }
    Zyl_Print("New URL [%s]\n", m->URL);
    m->Enabled = 1;
    *tail = m;
    list->Count++;
    return 1;
}

int URLList_Clear(URLListStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    while (list->Head) {
        URLListMemberStruct *m = list->Head;
        // The next link is read before the member goes back to the pool.
        list->Head = m->Next;
        m->Tag = Zyl_DeadTag;
        POOL_FREE(list->Pool, m, sizeof(URLListMemberStruct));
    }
    list->Count = 0;
    return 1;
}

int URLList_GetFirst(URLListStruct *list, URLListMemberStruct **member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    *member = list->Head;
    return *member ? 1 : 0;
}

int URLList_GetLast(URLListStruct *list, URLListMemberStruct **member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    URLListMemberStruct *m = list->Head;
    while (m && m->Next)
        m = m->Next;
    *member = m;
    return m ? 1 : 0;
}

int URLListMember_GetNext(URLListMemberStruct *member, URLListMemberStruct **next) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(next);
    *next = member->Next;
    return *next ? 1 : 0;
}

int URLList_GetCount(URLListStruct *list, int *count) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(count);
    *count = list->Count;
    return 1;
}

int URLList_Select(URLListStruct *list, URLListMemberStruct **member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    URLListMemberStruct *best = list->Head;
    *member = best;
    if (best == nullptr)
        return 0;
    // A count of 0 cannot be improved on, so the search stops there. The strict comparison keeps
    // the earlier member on a tie: enabled members with counts 3, 1, 1 give the second.
    for (URLListMemberStruct *m = list->Head; m && best->RetryCount > 0; m = m->Next) {
        if (m->Enabled == 1 && m->RetryCount < best->RetryCount)
            best = m;
    }
    *member = best;
    return 1;
}

int URLList_Dump(URLListStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    int position = 1;
    for (URLListMemberStruct *m = list->Head; m; m = m->Next, position++)
        Zyl_Print("String %d: (%d) %s\n", position, m->RetryCount, m->URL);
    return 1;
}

int URLListMember_GetURL(URLListMemberStruct *member, char *url) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(url);
    // The caller's buffer must hold URLLIST_TEXT_SIZE characters, as its real size is not known
    // here.
    Zyl_StrCopy(url, member->URL, URLLIST_TEXT_SIZE);
    return 1;
}

// Hands out the member's own text without copying, so it lasts only as long as the member.
int URLListMember_GetURLPointer(URLListMemberStruct *member, const char **url) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(url);
    *url = member->URL;
    return 1;
}

int URLListMember_SetId(URLListMemberStruct *member, const char *id) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(id);
    Zyl_StrCopy(member->Id, id, sizeof member->Id);
    return 1;
}

int URLListMember_GetIdPointer(URLListMemberStruct *member, const char **id) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(id);
    *id = member->Id;
    return 1;
}

int URLListMember_SetRetryCount(URLListMemberStruct *member, int count) {
    ZYL_CHECK_TAG(member, kMemberTag);
    member->RetryCount = count;
    return 1;
}

int URLListMember_GetRetryCount(URLListMemberStruct *member, int *count) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(count);
    *count = member->RetryCount;
    return 1;
}

int URLListMember_SetEnabled(URLListMemberStruct *member, int enabled) {
    ZYL_CHECK_TAG(member, kMemberTag);
    // Stored as given, but URLList_Select compares with exactly 1, so another non-zero value does
    // not count as enabled there.
    member->Enabled = enabled;
    return 1;
}
