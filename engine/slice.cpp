// Block request lists: pooled members in a singly linked list under the list's
// mutex, every block checked against the content's piece geometry before it is
// stored, and the in-progress bit of a piece kept while any list of the download
// holds a block of it (a per-piece count shared by those lists).
#include "engine/slice.h"

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/mutex.h"
#include "core/pool.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/slice_internal.h"

static const char kListTag[] = "SliceStruct";
static const char kMemberTag[] = "SliceMemberStruct";
static const char kProgressTag[] = "SliceProgressStruct";

enum { kMembersPerChunk = 10 };

#define SLICE_WARN(...) Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, __VA_ARGS__)

// A failed lock is reported here, and the public calls that use it then give up with 0 before they
// touch the members. The Internal helpers below do not lock by themselves: those that change the
// list expect their caller to hold the lock.
static int InternalLock(SliceStruct *list) {
    if (!MUTEX_LOCK(list->Mutex)) {
        Zyl_Print("Slice_Lock() unable to lock request list [%p]\n", (void *)list);
        return 0;
    }
    return 1;
}

static void InternalUnlock(SliceStruct *list) {
    MUTEX_UNLOCK(list->Mutex);
}

static int InternalCheck(SliceStruct *list, int progress);

// Debug builds recheck the whole list from time to time rather than on each change. InternalCheck
// sets the countdown to the member count plus one, so a list of 100 members is walked again after
// 101 adds or removals, and the cost per change stays small. Call it last in a change, once links,
// counts and progress bits agree, because a mismatch stops the program.
static void InternalDebugCheck(SliceStruct *list) {
#ifndef NDEBUG
    if (--list->CheckCountdown <= 0)
        InternalCheck(list, 1);
#else
    (void)list;
#endif
}

// Keeps SentCount equal to the number of sent members, so a state change on a listed member goes
// through here. An unchanged state returns early; otherwise a second call would count the member
// twice.
static void InternalSetState(SliceStruct *list, SliceMemberStruct *m, int state) {
    if (m->State == state)
        return;
    m->State = state;
    m->SentTime = 0;
    // Read before SentCount goes up, so a member does not count itself: with three requests
    // outstanding the new one gets Ahead 3 and SentCount becomes 4.
    m->Ahead = state == SLICE_STATE_SENT ? list->SentCount : 0;
    list->SentCount += state == SLICE_STATE_SENT ? 1 : -1;
}

static int InternalFieldSize(SliceProgressStruct *progress) {
    int bits = 0;
    Bitfield_GetSize(progress->Field, &bits);
    return bits;
}

// Grows the counts to the field's size (the content sizes its bitfield at setup).
static void InternalGrowCounts(SliceProgressStruct *progress) {
    int bits = InternalFieldSize(progress);
    // Counts do not shrink. While the field still has no bits, Counts stays null and Length 0,
    // which the readers handle through their bounds checks.
    if (bits <= progress->Length)
        return;
    int *counts = static_cast<int *>(ZYL_ALLOC(sizeof(int) * (size_t)bits));
    for (int i = 0; i < bits; i++)
        counts[i] = i < progress->Length ? progress->Counts[i] : 0;
    // The free needs the old array's size, so it has to come before Length takes the new value.
    if (progress->Counts)
        ZYL_FREE(progress->Counts, sizeof(int) * (size_t)progress->Length);
    progress->Counts = counts;
    progress->Length = bits;
}

// One more (delta 1) or one fewer (delta -1) block of the piece held by a bound
// list; the bit follows the count. Indexes were checked against the field on add.
static void InternalCountProgress(SliceProgressStruct *progress, int index, int delta) {
    // A list without a progress set passes null here, which lets add, unlink and rebinding call
    // this without a test of their own.
    if (progress == nullptr || index < 0)
        return;
    InternalGrowCounts(progress);
    if (index >= progress->Length)
        return;
    int &count = progress->Counts[index];
    count += delta;
    // A count below zero means a block was released that had not been counted, so the shared bits
    // can no longer be believed and the program stops.
    if (count < 0) {
        ZYL_FATAL("Slice progress count below zero (piece %d)\n", index);
    }
    // Suppose one list holds two blocks of piece 7 and another holds one: the count is 3. When the
    // first list drops both, the count is 1 and the bit stays; when the second drops its block,
    // the count reaches 0 and the bit is cleared.
    if (count > 0)
        Bitfield_Set(progress->Field, index);
    else
        Bitfield_Clear(progress->Field, index);
}

// A duplicate add: the block is already counted, the bit is set again.
static void InternalMarkProgress(SliceStruct *list, int index) {
    // The count must not go up here: the block will be unlinked once, so a second count would keep
    // the piece marked in progress after its last block is gone.
    if (list->Progress)
        Bitfield_Set(list->Progress->Field, index);
}

// Slice geometry of one piece: its real length and the slice size. 0 when the
// list has no content or the piece lies outside it.
static int InternalPieceGeometry(SliceStruct *list, int index, int *length, int *slice) {
    *length = 0;
    *slice = 0;
    if (list->Content == nullptr || index < 0)
        return 0;
    int count = 0;
    Content_GetPieceCount(list->Content, &count);
    // The length comes from the content for this very piece, so a short last piece yields its real
    // size and not the nominal one.
    if (index >= count || !Content_GetPieceSize(list->Content, index, length))
        return 0;
    Content_GetSliceSize(list->Content, slice);
    return *slice > 0 && *length > 0;
}

// A block this list may hold: inside its piece (when a content is bound), of a
// sane length, and inside the in-progress field so marking it cannot fail.
static int InternalBlockIsValid(SliceStruct *list, int index, int begin, int length) {
    // The length limit is tested here as well as in Slice_ValidateRequest, since a list without
    // content returns before reaching that call. Refusing negatives first also makes the casts to
    // unsigned below keep their values.
    if (index < 0 || begin < 0 || length < 1 || length > SLICE_MAX_REQUEST_LENGTH)
        return 0;
    // A block past the field could not be counted or marked, and InternalCheck would then stop the
    // program over an unmarked piece.
    if (list->Progress && index >= InternalFieldSize(list->Progress))
        return 0;
    if (list->Content == nullptr)
        return 1;
    return Slice_ValidateRequest(list, (uint32_t)index, (uint32_t)begin, (uint32_t)length);
}

// Add with the lock held, refused past `cap` members. `log` 1 reports duplicates.
static int InternalAdd(SliceStruct *list, int index, int begin, int length, int cap, int log) {
    // One walk finds three things: an equal block, the last block of the same piece with a smaller
    // begin, and the tail. With (3,0), (3,32768), (5,0) in the list, adding (3,16384) stops at
    // (3,0) as its predecessor and lands between the two blocks of piece 3.
    SliceMemberStruct *after = nullptr;
    SliceMemberStruct *last = nullptr;
    for (SliceMemberStruct *m = list->First; m; m = m->Next) {
        if (m->Index == index && m->Begin == begin && m->Length == length) {
            // Already held, and when sent still outstanding: sent again, the
            // peer would send the block twice (a hand-off or the partial
            // list offering a block this connection already asked for).
            InternalMarkProgress(list, index);
            if (log)
                SLICE_WARN("Duplicate request made [%d:%d:%d]", index, begin, length);
            return 0;
        }
        if (m->Index == index && m->Begin < begin)
            after = m;
        last = m;
    }
    // Tested after the walk, so a block already held is treated as a duplicate even when the list
    // is full.
    if (list->Count >= cap) {
        SLICE_WARN("Request list full (%d)", list->Count);
        return 0;
    }
    SliceMemberStruct *n =
        static_cast<SliceMemberStruct *>(POOL_ALLOC(list->Pool, sizeof(SliceMemberStruct)));
    n->Tag = kMemberTag;
    n->State = SLICE_STATE_QUEUED;
    n->Index = index;
    n->Begin = begin;
    n->Length = length;
    n->SentTime = 0;
    n->Ahead = 0;
    n->Next = nullptr;
    InternalCountProgress(list->Progress, index, 1);
    // With no earlier block of the piece the new one goes behind the tail. In an empty list both
    // pointers are null and it becomes the head.
    if (after == nullptr)
        after = last;
    if (after) {
        n->Next = after->Next;
        after->Next = n;
    } else {
        list->First = n;
    }
    list->Count++;
    InternalDebugCheck(list);
    return 1;
}

// Unlinks m (prev is its predecessor or null) with the lock held.
static void InternalUnlink(SliceStruct *list, SliceMemberStruct *m, SliceMemberStruct *prev) {
    if (prev)
        prev->Next = m->Next;
    else
        list->First = m->Next;
    // Going back to queued first lowers SentCount when the request was outstanding; after the free
    // the state could not be read any more.
    InternalSetState(list, m, SLICE_STATE_QUEUED);
    // Saved because the progress count is lowered after the member has gone back to the pool.
    int index = m->Index;
    m->Tag = Zyl_DeadTag;
    POOL_FREE(list->Pool, m, sizeof(SliceMemberStruct));
    list->Count--;
    InternalCountProgress(list->Progress, index, -1);
    InternalDebugCheck(list);
}

// Members leave one by one through InternalUnlink, not by dropping the pool, so that the blocks
// are also taken off the shared progress counts. Removing at the head needs no predecessor.
static void InternalRemoveAll(SliceStruct *list) {
    while (list->First)
        InternalUnlink(list, list->First, nullptr);
}

// First, Count, SentCount, Content and Progress are not set here: the list relies on ZYL_NEW
// handing them out as zero.
int Slice_Create(SliceStruct **list) {
    ZYL_CHECK_PTR(list);
    SliceStruct *l = ZYL_NEW(SliceStruct);
    l->Tag = kListTag;
    Mutex_Create(&l->Mutex);
    POOL_CREATE(l->Pool);
    Pool_SetMemberSize(l->Pool, sizeof(SliceMemberStruct));
    Pool_SetMembersPerChunk(l->Pool, kMembersPerChunk);
    l->MaxMembers = SLICE_MAX_MEMBERS;
    *list = l;
    return 1;
}

int Slice_Destroy(SliceStruct **list) {
    ZYL_CHECK_PTR(list);
    SliceStruct *l = *list;
    if (l == nullptr)
        return 1;
    ZYL_CHECK_TAG(l, kListTag);
    *list = nullptr;
    if (l->Count != 0)
        SLICE_WARN("Member list count not empty (%d)", l->Count);
    // Must run before the pool goes, since the members are freed into it, and while a bound
    // progress set still exists, since their counts are lowered there.
    InternalRemoveAll(l);
    Pool_Destroy(&l->Pool);
    Mutex_Close(&l->Mutex);
    l->Tag = Zyl_DeadTag;
    ZYL_FREE(l, sizeof(SliceStruct));
    return 1;
}

int Slice_SetParent(SliceStruct *list, ContentStruct *content) {
    ZYL_CHECK_TAG(list, kListTag);
    // Blocks already in the list are not checked again; the geometry is applied when a block is
    // added. The content is borrowed, and Slice_Destroy leaves it alone.
    list->Content = content;
    return 1;
}

int Slice_SetProgressField(SliceStruct *list, SliceProgressStruct *progress) {
    ZYL_CHECK_TAG(list, kListTag);
    if (progress)
        ZYL_CHECK_TAG(progress, kProgressTag);
    if (!InternalLock(list))
        return 0;
    // Each held block is taken off the old set and added to the new one, and either may be null.
    // Binding the same set again ends with the same counts, though a piece's bit may be cleared
    // and set again on the way.
    for (SliceMemberStruct *m = list->First; m; m = m->Next) {
        InternalCountProgress(list->Progress, m->Index, -1);
        InternalCountProgress(progress, m->Index, 1);
    }
    list->Progress = progress;
    InternalUnlock(list);
    return 1;
}

int SliceProgress_Create(SliceProgressStruct **progress, BitfieldStruct *field) {
    ZYL_CHECK_PTR(progress);
    ZYL_CHECK_PTR(field);
    SliceProgressStruct *p = ZYL_NEW(SliceProgressStruct);
    p->Tag = kProgressTag;
    p->Field = field;
    // The field may still be empty at this point; the counts are then allocated by the first
    // change that finds it sized.
    InternalGrowCounts(p);
    *progress = p;
    return 1;
}

// A list that is still bound would go on changing these counts when it drops a block, which is why
// unbinding comes first.
int SliceProgress_Destroy(SliceProgressStruct **progress) {
    ZYL_CHECK_PTR(progress);
    SliceProgressStruct *p = *progress;
    if (p == nullptr)
        return 1;
    ZYL_CHECK_TAG(p, kProgressTag);
    *progress = nullptr;
    if (p->Counts)
        ZYL_FREE(p->Counts, sizeof(int) * (size_t)p->Length);
    p->Tag = Zyl_DeadTag;
    ZYL_FREE(p, sizeof(SliceProgressStruct));
    return 1;
}

int SliceProgress_GetCount(SliceProgressStruct *progress, int index, int *count) {
    ZYL_CHECK_TAG(progress, kProgressTag);
    ZYL_CHECK_PTR(count);
    *count = index >= 0 && index < progress->Length ? progress->Counts[index] : 0;
    return 1;
}

int Slice_SetMaxMembers(SliceStruct *list, int count) {
    ZYL_CHECK_TAG(list, kListTag);
    // Zero and negative caps become 1. A cap below the present count removes nothing; it just
    // refuses further blocks.
    list->MaxMembers = count < 1 ? 1 : count;
    return 1;
}

int Slice_Add(SliceStruct *list, int index, int begin, int length) {
    ZYL_CHECK_TAG(list, kListTag);
    if (!InternalLock(list))
        return 0;
    int ok = 0;
    if (InternalBlockIsValid(list, index, begin, length))
        ok = InternalAdd(list, index, begin, length, list->MaxMembers, 1);
    else
        SLICE_WARN("Request outside content [%d:%d:%d]", index, begin, length);
    InternalUnlock(list);
    return ok;
}

int Slice_AddPiece(SliceStruct *list, int index) {
    ZYL_CHECK_TAG(list, kListTag);
    int length = 0;
    int slice = 0;
    // Testing the first block covers the rest: it is as long as any block of the piece, and all of
    // them share the index. This keeps the loop below from having to check each block.
    if (!InternalPieceGeometry(list, index, &length, &slice) ||
        !InternalBlockIsValid(list, index, 0, length < slice ? length : slice)) {
        SLICE_WARN("Piece outside content [%d]", index);
        return 0;
    }
    if (!InternalLock(list))
        return 0;
    int blocks = length / slice + (length % slice != 0);
    // An empty list always takes one whole piece, so a piece of more blocks than
    // the cap can still be fetched.
    int cap = list->Count + blocks;
    // The room is judged for the whole piece, including blocks already held: with a limit of 10
    // and 8 members, a piece of 3 blocks needs 11 and is refused. The same total is handed to
    // InternalAdd as its cap, so the loop cannot run out of room halfway and leave part of a piece
    // behind.
    int ok = list->Count == 0 || cap <= list->MaxMembers;
    if (!ok)
        SLICE_WARN("Request list full (%d)", list->Count);
    // A piece of 40000 bytes with slices of 16384 gives blocks at 0, 16384 and 32768, the last one
    // 7232 bytes long.
    for (int begin = 0; ok && begin < length; begin += slice) {
        int rest = length - begin;
        // The result is ignored because a 0 here stands for a block already in the list, which is
        // fine for this call.
        InternalAdd(list, index, begin, rest < slice ? rest : slice, cap, 0);
    }
    InternalUnlock(list);
    return ok;
}

int Slice_Remove(SliceStruct *list, int index, int begin, int length) {
    ZYL_CHECK_TAG(list, kListTag);
    if (!InternalLock(list))
        return 0;
    SliceMemberStruct *prev = nullptr;
    SliceMemberStruct *m = list->First;
    while (m && !(m->Index == index && m->Begin == begin && m->Length == length)) {
        prev = m;
        m = m->Next;
    }
    if (m)
        InternalUnlink(list, m, prev);
    InternalUnlock(list);
    // The member has been freed by now; the pointer is compared with null and not followed.
    return m != nullptr;
}

int Slice_RemoveMember(SliceStruct *list, SliceMemberStruct *member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    if (!InternalLock(list))
        return 0;
    SliceMemberStruct *prev = nullptr;
    SliceMemberStruct *m = list->First;
    // The pointer is looked up by address before anything behind it is read, so a member that is
    // not in this list gives 0. The walk also finds the predecessor that unlinking needs.
    while (m && m != member) {
        prev = m;
        m = m->Next;
    }
    if (m)
        InternalUnlink(list, m, prev);
    InternalUnlock(list);
    return m != nullptr;
}

int Slice_RemoveAll(SliceStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    if (!InternalLock(list))
        return 0;
    InternalRemoveAll(list);
    InternalUnlock(list);
    return 1;
}

int Slice_Find(SliceStruct *list, int index, int begin, int length, SliceMemberStruct **member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    if (!InternalLock(list))
        return 0;
    SliceMemberStruct *m = list->First;
    while (m && !(m->Index == index && m->Begin == begin && m->Length == length))
        m = m->Next;
    *member = m;
    // The member handed out stays in the list and is not locked for the caller: the pointer holds
    // until that member is removed.
    InternalUnlock(list);
    return m != nullptr;
}

int Slice_FindPiece(SliceStruct *list, int index, SliceMemberStruct **member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    *member = nullptr;
    if (!InternalLock(list))
        return 0;
    SliceMemberStruct *m = list->First;
    while (m && m->Index != index)
        m = m->Next;
    *member = m;
    InternalUnlock(list);
    return m != nullptr;
}

int Slice_ContainsPiece(SliceStruct *list, int index) {
    ZYL_CHECK_TAG(list, kListTag);
    // An empty list answers without taking the lock.
    if (list->First == nullptr)
        return 0;
    SliceMemberStruct *m = nullptr;
    return Slice_FindPiece(list, index, &m);
}

int Slice_First(SliceStruct *list, SliceMemberStruct **member) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(member);
    *member = list->First;
    return *member != nullptr;
}

int Slice_Next(SliceStruct *list, SliceMemberStruct *member, SliceMemberStruct **next) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(next);
    *next = nullptr;
    if (!InternalLock(list))
        return 0;
    *next = member->Next;
    InternalUnlock(list);
    return *next != nullptr;
}

int Slice_GetMember(SliceStruct *list, SliceMemberStruct *member, int *index, int *begin,
                    int *length) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(index);
    ZYL_CHECK_PTR(begin);
    ZYL_CHECK_PTR(length);
    *index = *begin = *length = 0;
    if (!InternalLock(list))
        return 0;
    *index = member->Index;
    *begin = member->Begin;
    *length = member->Length;
    InternalUnlock(list);
    return 1;
}

// Every change of state clears the send time: a send without one leaves it 0.
int Slice_MarkSent(SliceStruct *list, SliceMemberStruct *member) {
    return Slice_MarkSentAt(list, member, 0);
}

int Slice_MarkSentAt(SliceStruct *list, SliceMemberStruct *member, double now) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_TAG(member, kMemberTag);
    // A request already sent keeps its first send time and its Ahead value; a later call does not
    // refresh them.
    if (member->State == SLICE_STATE_SENT)
        return 1;
    if (!InternalLock(list))
        return 0;
    InternalSetState(list, member, SLICE_STATE_SENT);
    // Has to follow InternalSetState, which resets the send time to 0.
    member->SentTime = now;
    InternalUnlock(list);
    return 1;
}

int Slice_GetSentInfo(SliceMemberStruct *member, double *sentTime, int *ahead) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(sentTime);
    ZYL_CHECK_PTR(ahead);
    *sentTime = member->SentTime;
    *ahead = member->Ahead;
    return 1;
}

int Slice_GetState(SliceMemberStruct *member, int *state) {
    ZYL_CHECK_TAG(member, kMemberTag);
    ZYL_CHECK_PTR(state);
    *state = member->State;
    return 1;
}

int Slice_ResetSent(SliceStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    if (!InternalLock(list))
        return 0;
    // The fields are written directly, without InternalSetState, because the sent count is set to
    // 0 in one step afterwards. The blocks remain held, so the progress counts do not change.
    for (SliceMemberStruct *m = list->First; m; m = m->Next) {
        m->State = SLICE_STATE_QUEUED;
        m->SentTime = 0;
        m->Ahead = 0;
    }
    list->SentCount = 0;
    InternalUnlock(list);
    return 1;
}

int Slice_GetCount(SliceStruct *list, int *count) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(count);
    *count = list->Count;
    return 1;
}

int Slice_GetSentCount(SliceStruct *list, int *count) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(count);
    *count = list->SentCount;
    return 1;
}

int Slice_IsEmpty(SliceStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    return list->First == nullptr;
}

int Slice_CountPieces(SliceStruct *list, int *count) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (!InternalLock(list))
        return 0;
    int runs = 0;
    const SliceMemberStruct *prev = nullptr;
    // The first member opens a run, and so does each change of index: indexes 3, 3, 5 give 2.
    for (SliceMemberStruct *m = list->First; m; prev = m, m = m->Next)
        runs += prev == nullptr || prev->Index != m->Index;
    *count = runs;
    InternalUnlock(list);
    return 1;
}

int Slice_GetTotalLength(SliceStruct *list, int64_t *sum) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(sum);
    // The sum needs 64 bits: 16384 members of 131072 bytes make 2147483648, one more than a 32-bit
    // int can hold.
    int64_t total = 0;
    for (SliceMemberStruct *m = list->First; m; m = m->Next)
        total += m->Length;
    *sum = total;
    return 1;
}

int Slice_GetSlicesPerPiece(SliceStruct *list, int *count) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    int length = 0;
    int slice = 0;
    // Piece 0 stands for a full piece, as a short piece can be just the last one. With a single
    // piece the answer is that piece's own block count.
    if (!InternalPieceGeometry(list, 0, &length, &slice))
        return 0;
    *count = length / slice + (length % slice != 0);
    return 1;
}

int Slice_GetCurrentPiece(SliceStruct *list, int *index) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(index);
    *index = 0;
    if (list->First) {
        *index = list->First->Index;
        return 1;
    }
    // The piece count is one past the last valid index. Without content the index stays 0, which
    // looks like piece 0, so callers have to go by the return value.
    if (list->Content)
        Content_GetPieceCount(list->Content, index);
    return 0;
}

// Takes no lock, as Slice_Add reaches it through InternalBlockIsValid while already holding the
// list's lock.
int Slice_ValidateRequest(SliceStruct *list, uint32_t index, uint32_t begin, uint32_t length) {
    ZYL_CHECK_TAG(list, kListTag);
    int size = 0;
    int slice = 0;
    // An index above INT32_MAX would turn negative in the cast, so it is refused before the
    // conversion.
    if (index > (uint32_t)INT32_MAX || !InternalPieceGeometry(list, (int)index, &size, &slice))
        return 0;
    if (length < 1 || length > SLICE_MAX_REQUEST_LENGTH)
        return 0;
    // In 32 bits, begin 4294967295 plus length 1 would wrap to 0 and pass; in 64 bits the sum is
    // 4294967296 and exceeds any piece size.
    return (uint64_t)begin + length <= (uint64_t)size;
}

int Slice_CheckInvariants(SliceStruct *list) {
    ZYL_CHECK_TAG(list, kListTag);
    return InternalCheck(list, 1);
}

// Recounts the members and compares with the cached totals. The progress test goes one way: a held
// block must have its bit set, but a set bit without a block here is no error, since another list
// may hold that piece.
static int InternalCheck(SliceStruct *list, int progress) {
    int count = 0;
    int sent = 0;
    // Stays -1 while no unmarked piece is found; otherwise it keeps the first one for the message.
    int unmarked = -1;
    for (SliceMemberStruct *m = list->First; m; m = m->Next) {
        count++;
        sent += m->State == SLICE_STATE_SENT;
        if (progress && list->Progress && unmarked < 0 &&
            !Bitfield_Test(list->Progress->Field, m->Index))
            unmarked = m->Index;
    }
    if (count != list->Count || sent != list->SentCount || unmarked >= 0) {
        ZYL_FATAL("Slice totals mismatch (count %d != %d, sent %d != %d, unmarked piece %d)\n",
                  count, list->Count, sent, list->SentCount, unmarked);
    }
    list->CheckCountdown = count + 1;
    return 1;
}
