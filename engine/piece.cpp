// The piece picker: builds the caller's candidate set from the content's
// bitfields, serves the priority and partial lists first, then chooses by order
// mode and queues whole pieces. One picker per download, manager thread only.
#include "engine/piece.h"

#include <cstdarg>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/random.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/piece_internal.h"
#include "engine/slice.h"
#include "engine/slice_internal.h"

// Piece_Create stores this in Tag and the entry points check it, so a picker pointer is recognised
// before its fields are used. Piece_Destroy overwrites it with Zyl_DeadTag.
static const char kPieceTag[] = "PieceStruct";

// The position in this table is the mode number: Piece_GetOrderName indexes it and
// Piece_ParseOrder returns the index, so the names must stay in step with the mode constants and
// kOrderCount.
static const char *const kOrderNames[] = {"Sequential", "Random",  "Scarcity",
                                          "Backward",   "Scissor", "SequentialRanged"};
enum { kOrderCount = 6 };

// One picker log line: kept as the status text, counted, and passed to the
// Alert log (prefixed with the metafile's name) when logging is on.
static void InternalLog(PieceStruct *p, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(p->Status, sizeof p->Status, format, args);
    va_end(args);
    // The status text and the count are updated even with logging off; only the Alert log depends
    // on Log.
    p->LineCount++;
    if (!p->Log)
        return;
    char name[PIECE_NAME_SIZE] = "";
    if (p->Content)
        Content_GetSourceFileName(p->Content, name, sizeof name);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%10s: %s", name, p->Status);
}
// Defined after the function so that its definition is not expanded. Each call passes its format
// and arguments through ZYL_FORMAT_CHECK first, and the parentheses around the name select the
// real function.
#define InternalLog(p, ...) (ZYL_FORMAT_CHECK(__VA_ARGS__), (InternalLog)(p, __VA_ARGS__))

// A new picker uses scarcity order with both lists enabled. It gives out nothing until
// Piece_SetParent has been called, because Piece_ChooseNext returns 0 without a parent.
int Piece_Create(PieceStruct **picker) {
    ZYL_CHECK_PTR(picker);
    PieceStruct *p = ZYL_NEW(PieceStruct);
    p->Tag = kPieceTag;
    p->Order = PIECE_ORDER_SCARCITY;
    p->Partial = 1;
    p->Priority = 1;
    Zyl_StrCopy(p->Status, "Initialized", sizeof p->Status);
    Slice_Create(&p->PartialList);
    Slice_Create(&p->PriorityList);
    Bitfield_Create(&p->Candidates);
    Random_Create(&p->OwnRandom);
    // Random is the generator actually used and OwnRandom the one owned. They are the same until
    // Piece_SetRandom replaces the first.
    p->Random = p->OwnRandom;
    *picker = p;
    return 1;
}

// A null picker counts as success, and the caller's pointer is cleared, so a second call through
// the same variable does nothing.
int Piece_Destroy(PieceStruct **picker) {
    ZYL_CHECK_PTR(picker);
    PieceStruct *p = *picker;
    if (p == nullptr)
        return 1;
    ZYL_CHECK_TAG(p, kPieceTag);
    *picker = nullptr;
    // Work left in the shared lists at the end of a download is expected.
    Slice_RemoveAll(p->PartialList);
    Slice_RemoveAll(p->PriorityList);
    Slice_Destroy(&p->PartialList);
    Slice_Destroy(&p->PriorityList);
    // The array exists only once InternalBuildCandidates has seen a piece count; FrequencyLength
    // is the size it was allocated with.
    if (p->Frequency)
        ZYL_FREE(p->Frequency, p->FrequencyLength);
    Bitfield_Destroy(&p->Candidates);
    // Only the picker's own generator is destroyed; one supplied through Piece_SetRandom stays
    // with its owner.
    Random_Destroy(&p->OwnRandom);
    p->Tag = Zyl_DeadTag;
    ZYL_FREE(p, sizeof(PieceStruct));
    return 1;
}

// May be called once per picker; a second call is fatal. The hooks are copied, so the caller's
// struct may go away, but whatever Hooks.User points to must stay valid while hooks can be called.
// Each hook is optional and is tested before use.
int Piece_SetParent(PieceStruct *picker, ContentStruct *content, const PieceSourceHooks *hooks) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    ZYL_CHECK_PTR(content);
    if (picker->HaveParent) {
        ZYL_FATAL("Parent handle already set\n");
    }
    picker->HaveParent = 1;
    picker->Content = content;
    if (hooks)
        picker->Hooks = *hooks;
    Slice_SetParent(picker->PartialList, content);
    Slice_SetParent(picker->PriorityList, content);
    return 1;
}

// The generator is borrowed and must outlive its use by the picker. Passing one with a known
// sequence makes the random and scarcity choices repeatable for the same inputs.
int Piece_SetRandom(PieceStruct *picker, RandomStruct *random) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    ZYL_CHECK_PTR(random);
    picker->Random = random;
    return 1;
}

// The mode is stored unchecked. An unknown one is refused in Piece_ChooseNext, after the lists and
// the hand-off have had their turn.
int Piece_SetOrder(PieceStruct *picker, int mode) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    picker->Order = mode;
    return 1;
}

// The priority list is skipped from now on but keeps its blocks; the next Piece_SetPriority call
// empties it while priority is off.
int Piece_DisablePriority(PieceStruct *picker) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    picker->Priority = 0;
    return 1;
}

int Piece_EnablePriority(PieceStruct *picker) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    picker->Priority = 1;
    return 1;
}

// Any value is accepted here, since InternalSequential limits it to the valid piece range when it
// is used.
int Piece_SetSequentialStart(PieceStruct *picker, int index) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    picker->SequentialStart = index;
    return 1;
}

int Piece_EnableLog(PieceStruct *picker) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    picker->Log = 1;
    return 1;
}

// name must have room for PIECE_NAME_SIZE bytes. A mode outside the table gives "Unknown", not an
// error.
int Piece_GetOrderName(int mode, char *name) {
    ZYL_CHECK_PTR(name);
    const char *text = mode >= 0 && mode < kOrderCount ? kOrderNames[mode] : "Unknown";
    Zyl_StrCopy(name, text, PIECE_NAME_SIZE);
    return 1;
}

// Ignores case: "scarcity" gives 2, its place in kOrderNames. Unknown text returns 0 and leaves
// mode at 0, which is also the number of "Sequential", so callers must look at the return value.
int Piece_ParseOrder(const char *text, int *mode) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(mode);
    *mode = 0;
    for (int i = 0; i < kOrderCount; i++) {
        if (Zyl_StrEqualNoCase(text, kOrderNames[i])) {
            *mode = i;
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Candidates
// ---------------------------------------------------------------------------

static int InternalPieceCount(PieceStruct *p) {
    // The held bitfield defines the piece count. Without content or bitfield the result is 0,
    // which callers treat as nothing to choose from.
    BitfieldStruct *held = nullptr;
    int bits = 0;
    if (p->Content && Content_GetBitfield(p->Content, &held) && held)
        Bitfield_GetSize(held, &bits);
    return bits;
}

static int InternalSameSize(BitfieldStruct *field, int bits) {
    // A missing bitfield keeps size -1 and so cannot match a real piece count.
    int size = -1;
    if (field)
        Bitfield_GetSize(field, &size);
    return size == bits;
}

// Steps 1-4 of a choice: the pieces the caller may be given, into Candidates.
// 0 when the content is not set up or the caller's bitfield has the wrong size.
static int InternalBuildCandidates(PieceStruct *p, BitfieldStruct *peerPieces, int partialAllowed) {
    BitfieldStruct *held = nullptr, *wanted = nullptr, *checked = nullptr, *aux = nullptr;
    Content_GetBitfield(p->Content, &held);
    Content_GetWantedBitfield(p->Content, &wanted);
    Content_GetCheckedBitfield(p->Content, &checked);
    Content_GetAuxBitfield(p->Content, &aux);
    int n = InternalPieceCount(p);
    // The set operations below combine these bitfields bit by bit, so all must have the size of
    // the held one before any of them runs.
    if (n < 1 || !InternalSameSize(wanted, n) || !InternalSameSize(checked, n) ||
        !InternalSameSize(aux, n)) {
        InternalLog(p, "Content has no pieces to choose from (%d)", n);
        return 0;
    }
    // A null peerPieces is allowed and means that the source is not limited to certain pieces.
    if (peerPieces && !InternalSameSize(peerPieces, n)) {
        InternalLog(p, "Peer bitfield does not match the content (%d pieces)", n);
        return 0;
    }
    // Candidates and Frequency are resized together and only when the piece count changes. The old
    // array must be freed with the old FrequencyLength before that is overwritten;
    // Piece_CheckInvariants tests that the sizes agree.
    if (n != p->FrequencyLength) {
        Bitfield_SetSize(p->Candidates, n);
        if (p->Frequency)
            ZYL_FREE(p->Frequency, p->FrequencyLength);
        p->Frequency = static_cast<uint8_t *>(ZYL_ALLOC(n));
        p->FrequencyLength = n;
    }
    // Start from what the peer has and we lack. For example, peer {0,1,2,5} and held {0} leave
    // {1,2,5}; with piece 2 in the partial list and all pieces wanted, {1,5} remains.
    if (peerPieces) {
        Bitfield_Copy(p->Candidates, peerPieces);
        Bitfield_Except(p->Candidates, held);
    } else {
        // With no peer bitfield, every piece not held is a starting candidate.
        Bitfield_Copy(p->Candidates, held);
        Bitfield_Invert(p->Candidates);
    }
    Bitfield_Except(p->Candidates, aux);
    // A caller allowed to use the partial list gets those pieces from there, so they must not also
    // be chosen as whole pieces. For other callers they remain candidates, and InternalFullRequest
    // then removes their partial blocks.
    if (partialAllowed && p->Partial && !Slice_IsEmpty(p->PartialList)) {
        SliceMemberStruct *m = nullptr;
        for (int more = Slice_First(p->PartialList, &m); more;
             more = Slice_Next(p->PartialList, m, &m))
            if (m->Index >= 0 && m->Index < n)
                Bitfield_Clear(p->Candidates, m->Index);
    }
    Bitfield_Intersect(p->Candidates, wanted);
    int checking = 0;
    Content_GetChecking(p->Content, &checking);
    // While the content is being checked, only pieces marked in the checked bitfield may be given
    // out.
    if (checking)
        Bitfield_Intersect(p->Candidates, checked);
    return 1;
}

// The range test comes first so that the "none found" results of the choosers, -1 and the piece
// count, are rejected without touching the bitfield.
static int InternalIsCandidate(PieceStruct *p, int index) {
    return index >= 0 && index < p->FrequencyLength && Bitfield_Test(p->Candidates, index);
}

// ---------------------------------------------------------------------------
// Priority and partial lists
// ---------------------------------------------------------------------------

// Drops every block of a piece that has arrived meanwhile; gives the member after
// the dropped run.
static SliceMemberStruct *InternalDropRun(SliceStruct *list, SliceMemberStruct *m) {
    // The index is saved because m is removed in the loop, and the next member is fetched before
    // each removal. This relies on the blocks of a piece being adjacent in the list.
    int index = m->Index;
    while (m && m->Index == index) {
        SliceMemberStruct *next = nullptr;
        Slice_Next(list, m, &next);
        Slice_RemoveMember(list, m);
        m = next;
    }
    return m;
}

// Moves the run of blocks that starts at m into the caller's queue. A block the
// queue refuses (full) stays in the list.
static void InternalTakeRun(PieceStruct *p, SliceStruct *list, const char *name,
                            SliceMemberStruct *m, SliceStruct *queue) {
    int index = m->Index;
    while (m && m->Index == index) {
        SliceMemberStruct *next = nullptr;
        Slice_Next(list, m, &next);
        int i = 0, begin = 0, length = 0;
        Slice_GetMember(list, m, &i, &begin, &length);
        InternalLog(p, "Continuing %s request [%d:%d:%d]", name, i, begin, length);
        SliceMemberStruct *present = nullptr;
        // A block already in the queue counts as taken. Otherwise it would remain in the list and
        // be requested again later.
        if (Slice_Add(queue, i, begin, length) || Slice_Find(queue, i, begin, length, &present)) {
            if (!Slice_RemoveMember(list, m))
                InternalLog(p, "Unable to remove from %s list", name);
        }
        m = next;
    }
}

// Serves one piece per call: the first in list order that is still missing and that the peer has.
// A result of 1 means such a piece was found; blocks the queue had no room for wait in the list
// for a later call.
static int InternalFillFromList(PieceStruct *p, SliceStruct *list, const char *name,
                                BitfieldStruct *peerPieces, SliceStruct *queue, int *index,
                                int *continued) {
    if (Slice_IsEmpty(list))
        return 0;
    InternalLog(p, "Filling request queue from %s list", name);
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(p->Content, &held);
    int n = p->FrequencyLength;
    // Remembers the piece last tested, so the peer test and its log line happen once per run and
    // not once per block. -1 matches no piece, as negative indexes are dropped first.
    int last = -1;
    SliceMemberStruct *m = nullptr;
    Slice_First(list, &m);
    while (m) {
        int i = m->Index;
        // Stale entries are cleaned up during the search: pieces that have arrived and indexes
        // outside the content. InternalDropRun already gives the next member, hence the continue.
        if (i < 0 || i >= n || Bitfield_Test(held, i)) {
            m = InternalDropRun(list, m);
            continue;
        }
        if (i != last) {
            last = i;
            if (peerPieces == nullptr || Bitfield_Test(peerPieces, i))
                break;
            InternalLog(p, "Piece from %s list not available from peer [%d]", name, i);
        }
        Slice_Next(list, m, &m);
    }
    if (m == nullptr)
        return 0;
    *index = m->Index;
    *continued = 1;
    InternalTakeRun(p, list, name, m, queue);
    return 1;
}

// ---------------------------------------------------------------------------
// Choosers
// ---------------------------------------------------------------------------

static int InternalSequential(PieceStruct *p) {
    // Searches from the start index to the end, then from 0. With 10 pieces and start 7,
    // candidates {2,8} give 8 and {2,5} give 2. Without a candidate the result is the piece count,
    // which InternalFullRequest does not queue.
    int n = p->FrequencyLength;
    int s = p->SequentialStart < 1 ? 0 : p->SequentialStart;
    if (s > n - 1)
        s = n - 1;
    InternalLog(p, "Filling request queue sequentially (%d)", s);
    for (int i = s; i < n; i++)
        if (Bitfield_Test(p->Candidates, i))
            return i;
    for (int i = 0; i < n; i++)
        if (Bitfield_Test(p->Candidates, i))
            return i;
    return n;
}

static int InternalBackward(PieceStruct *p) {
    // Runs down from the last piece and ends at -1 if no candidate exists.
    int i = p->FrequencyLength - 1;
    while (i >= 0 && !Bitfield_Test(p->Candidates, i))
        i--;
    InternalLog(p, "Filling request queue backward (%d)", i);
    return i;
}

// The (r + 1)-th candidate, r drawn uniformly below the candidate count.
static int InternalRandomCandidate(PieceStruct *p) {
    int n = p->FrequencyLength;
    int c = 0;
    Bitfield_GetSetCount(p->Candidates, &c);
    // Drawn before the cases split, so each call uses exactly one number from the generator.
    uint32_t draw = Random_Next(p->Random);
    // When every piece is a candidate, the draw is itself the index and no search is needed.
    if (c == n)
        return n > 0 ? (int)(draw % (uint32_t)n) : 0;
    int r = c > 0 ? (int)(draw % (uint32_t)c) : 0;
    // r is lowered only at candidates, because the bit test comes first. With candidates {1,4,6}
    // and a draw of 8, r is 8 % 3 = 2: pieces 1 and 4 are passed over and 6 is returned.
    for (int i = 0; i < n; i++)
        if (Bitfield_Test(p->Candidates, i) && r-- == 0)
            return i;
    return n;
}

static int InternalRandom(PieceStruct *p) {
    int index = InternalRandomCandidate(p);
    InternalLog(p, "Filling request queue randomly (%d)", index);
    return index;
}

static int InternalScarcity(PieceStruct *p) {
    int n = p->FrequencyLength;
    InternalLog(p, "Filling request queue based on scarcity");
    // Counts from the previous choice are cleared before the hook fills the array. With no hook
    // they all stay 0 and the random fallback below decides.
    for (int i = 0; i < n; i++)
        p->Frequency[i] = 0;
    if (p->Hooks.FillFrequency)
        p->Hooks.FillFrequency(p->Hooks.User, p->Frequency, n);
    InternalLog(p, "Scarcity calculated, selecting index");
    // The first pass finds the lowest non-zero count among the candidates, how many share it and
    // where the first of them is; the second picks one of those at random. max serves only the log
    // line.
    int min = PIECE_MAX_FREQUENCY, hits = 0, start = 0, max = 0;
    for (int i = 0; i < n; i++) {
        if (!Bitfield_Test(p->Candidates, i))
            continue;
        int f = p->Frequency[i];
        max = f > max ? f : max;
        if (f == min) {
            // A count of 0 is not treated as rarest: nobody is known to have the piece. A new
            // minimum restarts the tally, so hits covers only the final minimum.
            hits++;
        } else if (f < min && f != 0) {
            min = f;
            hits = 1;
            start = i;
        }
    }
    int index = -1;
    if (hits > 0) {
        // left is between 1 and hits and says which match to take. Candidates 2, 3, 5, 7 with
        // counts 4, 2, 0, 2 give min 2, hits 2 and start 3; a draw of 5 makes left 5 % 2 + 1 = 2,
        // which selects piece 7.
        int left = (int)(Random_Next(p->Random) % (uint32_t)hits) + 1;
        for (int i = start; i < n && left > 0; i++) {
            if (Bitfield_Test(p->Candidates, i) && p->Frequency[i] == min && --left == 0)
                index = i;
        }
    }
    // No candidate is announced by anyone (counts missing): any candidate will
    // do rather than a piece the caller may not be given.
    if (index < 0)
        index = InternalRandomCandidate(p);
    InternalLog(p, "Frequency [%d min hits] [start at %d] [%d to %d] selected [%d (%d)]", hits,
                start, min, max, index, index >= 0 && index < n ? p->Frequency[index] : 0);
    return index;
}

// Queues whole pieces from index on while they are candidates, at most maxPieces.
static int InternalFullRequest(PieceStruct *p, SliceStruct *queue, int index, int maxPieces) {
    // Takes neighbouring pieces only: candidates {4,5,7} from index 4 with a limit of 3 queue 4
    // and 5. It also stops when the queue refuses a piece. The result is 1 even if nothing was
    // queued, so the queue tells what was added.
    int count = 0;
    for (int i = index; count < maxPieces && InternalIsCandidate(p, i); i++) {
        if (!Slice_AddPiece(queue, i))
            break;
        SliceMemberStruct *m = nullptr;
        // The whole piece is now in the caller's queue, so its leftover blocks must leave the
        // partial list or another caller would request them too. Each removal is what moves this
        // loop forward.
        while (Slice_FindPiece(p->PartialList, i, &m)) {
            InternalLog(p, "Removing partial request [%d:%d:%d]", m->Index, m->Begin, m->Length);
            Slice_RemoveMember(p->PartialList, m);
        }
        count++;
    }
    InternalLog(p, "Building full request off index (%d:%d)", index, count);
    return 1;
}

// ---------------------------------------------------------------------------
// Hand-off
// ---------------------------------------------------------------------------

static int InternalHandoff(PieceStruct *p, void *source, BitfieldStruct *peerPieces,
                           SliceStruct *queue, int *index) {
    // Used when no candidate is left: the FindHandoff hook names another source and its queue, and
    // blocks move from there to the caller. The caller itself and its own queue are refused, as
    // the loop would then take from the list it adds to.
    void *victim = nullptr;
    SliceStruct *from = nullptr;
    uint32_t id = 0;
    if (p->Hooks.FindHandoff == nullptr ||
        !p->Hooks.FindHandoff(p->Hooks.User, source, peerPieces, &victim, &from, &id) ||
        victim == source || from == nullptr || from == queue)
        return 0;
    int moved = 0, i = 0, begin = 0, length = 0;
    SliceMemberStruct *m = nullptr;
    Slice_First(from, &m);
    while (m) {
        SliceMemberStruct *next = nullptr;
        Slice_Next(from, m, &next);
        int bi = 0, bb = 0, bl = 0, sent = 0;
        Slice_GetMember(from, m, &bi, &bb, &bl);
        // The sent state is read while the member still exists; the HandedOff hook needs it after
        // the removal.
        Slice_GetState(m, &sent);
        // Only blocks the caller's peer can serve change hands; a block the
        // caller's queue refuses (full, or already there) stays with the victim
        // as it was, sent state included.
        if ((peerPieces == nullptr || Bitfield_Test(peerPieces, bi)) &&
            Slice_Add(queue, bi, bb, bl)) {
            // Removal follows a successful add, so a block is not lost if the caller's queue
            // refuses it.
            Slice_RemoveMember(from, m);
            moved++;
            i = bi, begin = bb, length = bl;
            if (p->Hooks.HandedOff)
                p->Hooks.HandedOff(p->Hooks.User, victim, bi, bb, bl, sent);
        }
        m = next;
    }
    // If no block could move, the caller gets 0 as if no source had been found. Otherwise index
    // and the log lines describe the last block moved, not all of them.
    if (moved == 0)
        return 0;
    *index = i;
    InternalLog(p, "Instructing peer [%.8X] to cancel (%d:%d:%d)", id, i, begin, length);
    if (p->Hooks.SourceLog) {
        char line[PIECE_TEXT_SIZE];
        Zyl_FormatString(line, sizeof line, "Piece handoff to peer [%.8X] (%d:%d:%d)", id, i, begin,
                         length);
        p->Hooks.SourceLog(p->Hooks.User, victim, line);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Choice, partial and priority
// ---------------------------------------------------------------------------

int Piece_ChooseNext(PieceStruct *picker, void *source, BitfieldStruct *peerPieces,
                     int partialAllowed, SliceStruct *queue, int maxPieces, int *index,
                     int *continued) {
    // Tries the sources in a fixed order: priority list, partial list, hand-off if no candidates
    // remain, then the chooser for the order mode. The first list that yields a piece ends the
    // call. continued is 1 only for a piece from a list.
    ZYL_CHECK_TAG(picker, kPieceTag);
    ZYL_CHECK_PTR(queue);
    ZYL_CHECK_PTR(index);
    ZYL_CHECK_PTR(continued);
    *index = 0;
    *continued = 0;
    PieceStruct *p = picker;
    // The parent test must come first, as building the candidates uses Content. The lists also
    // depend on this step, because InternalFillFromList takes the piece count from
    // FrequencyLength.
    if (!p->HaveParent || !InternalBuildCandidates(p, peerPieces, partialAllowed))
        return 0;
    // The busy, partial and held counts are gathered for the log line only and do not affect the
    // choice.
    int busy = p->Hooks.GetBusyCount ? p->Hooks.GetBusyCount(p->Hooks.User) : 0;
    int partialCount = 0, heldCount = 0;
    Slice_GetCount(p->PartialList, &partialCount);
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(p->Content, &held);
    Bitfield_GetSetCount(held, &heldCount);
    InternalLog(p, "Choose next (%d or %d:%d/%d/%d) [%d:%d]", busy, p->Partial, partialAllowed, 1,
                partialCount, heldCount, p->FrequencyLength);
    // The lists come before a hand-off too: pieces of the partial list are never
    // candidates of a connection, so the last pieces of a download may be there.
    if (p->Priority &&
        InternalFillFromList(p, p->PriorityList, "Priority", peerPieces, queue, index, continued))
        return 1;
    if (partialAllowed && p->Partial &&
        InternalFillFromList(p, p->PartialList, "Partial", peerPieces, queue, index, continued))
        return 1;
    // PIECE_ORDER_SEQUENTIAL does not take this path; with no candidates it goes on to its
    // chooser, which reports the piece count as index. The other choosers run only with at least
    // one candidate.
    if (p->Order != PIECE_ORDER_SEQUENTIAL && Bitfield_IsEmpty(p->Candidates))
        return InternalHandoff(p, source, peerPieces, queue, index);
    switch (p->Order) {
    case PIECE_ORDER_SEQUENTIAL:
    case PIECE_ORDER_SEQUENTIAL_RANGED:
        *index = InternalSequential(p);
        break;
    case PIECE_ORDER_RANDOM:
        *index = InternalRandom(p);
        break;
    case PIECE_ORDER_SCARCITY:
        *index = InternalScarcity(p);
        break;
    case PIECE_ORDER_BACKWARD:
        *index = InternalBackward(p);
        break;
    default:
        InternalLog(p, "Unknown piece order mode (%d)", p->Order);
        *index = 0;
        return 0;
    }
    // A limit below 1 still allows one piece.
    return InternalFullRequest(p, queue, *index, maxPieces < 1 ? 1 : maxPieces);
}

// Gives the blocks of a queue that its owner will not finish back to the picker, so that later
// callers can continue them through the partial list. The queue ends up empty in either case; with
// Partial off its blocks are simply dropped.
int Piece_QueuePartial(PieceStruct *picker, SliceStruct *queue) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    ZYL_CHECK_PTR(queue);
    PieceStruct *p = picker;
    if (p->Partial) {
        SliceMemberStruct *m = nullptr;
        for (int more = Slice_First(queue, &m); more; more = Slice_Next(queue, m, &m)) {
            int i = 0, begin = 0, length = 0;
            Slice_GetMember(queue, m, &i, &begin, &length);
            InternalLog(p, "Queuing partial request [%d:%d:%d]", i, begin, length);
            Slice_Add(p->PartialList, i, begin, length);
        }
        int members = 0, pieces = 0, perPiece = 0, slice = 0;
        Slice_GetCount(p->PartialList, &members);
        Slice_CountPieces(p->PartialList, &pieces);
        Slice_GetSlicesPerPiece(p->PartialList, &perPiece);
        if (p->Content)
            Content_GetSliceSize(p->Content, &slice);
        // The first factor is widened to 64 bits so that the byte totals cannot overflow an int
        // before the division. With 16384-byte slices and 16 per piece, 40 blocks of 3 pieces show
        // as 640k of 768k.
        InternalLog(p, "Queue contains %d members (%d unique pieces) (%dk of %dk)", members, pieces,
                    (int)((int64_t)members * slice / 1024),
                    (int)((int64_t)pieces * perPiece * slice / 1024));
    }
    Slice_RemoveAll(queue);
    return 1;
}

int Piece_SetPriority(PieceStruct *picker, int index) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    PieceStruct *p = picker;
    // With priority off, a request to add a piece empties the list instead, and the index is not
    // looked at.
    if (!p->Priority)
        return Slice_RemoveAll(p->PriorityList);
    int n = InternalPieceCount(p);
    if (index < 0 || index >= n) {
        InternalLog(p, "Piece %d outside content - skipping priority", index);
        return 0;
    }
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(p->Content, &held);
    // A piece already held or already listed counts as success, and this is settled before the
    // CancelPiece hook is called, so repeated calls do not cancel anything again.
    if (Bitfield_Test(held, index)) {
        InternalLog(p, "Piece %d already available - skipping priority", index);
        return 1;
    }
    if (Slice_ContainsPiece(p->PriorityList, index)) {
        InternalLog(p, "Piece %d already in list - skipping priority", index);
        return 1;
    }
    if (p->Hooks.CancelPiece)
        p->Hooks.CancelPiece(p->Hooks.User, index);
    // Asked after the cancel hook; a piece still being fetched from the web is left to that fetch
    // and not listed, and the call reports success.
    if (p->Hooks.WebFetching && p->Hooks.WebFetching(p->Hooks.User, index)) {
        InternalLog(p, "Piece %d already in progress (web) - skipping priority", index);
        return 1;
    }
    if (!Slice_AddPiece(p->PriorityList, index)) {
        InternalLog(p, "Unable to set priority for piece %d", index);
        return 0;
    }
    int pieces = 0;
    Slice_CountPieces(p->PriorityList, &pieces);
    InternalLog(p, "Priority set for piece %d (%d other pieces ahead in queue)", index, pieces);
    return 1;
}

// Checks each block against the content the list was given in Piece_SetParent. The casts turn a
// negative value into a very large one, for example -1 into 4294967295, which is beyond any piece
// count an int can hold.
static int InternalListIsInside(SliceStruct *list) {
    SliceMemberStruct *m = nullptr;
    for (int more = Slice_First(list, &m); more; more = Slice_Next(list, m, &m))
        if (!Slice_ValidateRequest(list, (uint32_t)m->Index, (uint32_t)m->Begin,
                                   (uint32_t)m->Length))
            return 0;
    return 1;
}

int Piece_CheckInvariants(PieceStruct *picker) {
    ZYL_CHECK_TAG(picker, kPieceTag);
    int bits = 0;
    Bitfield_GetSize(picker->Candidates, &bits);
    Slice_CheckInvariants(picker->PartialList);
    Slice_CheckInvariants(picker->PriorityList);
    // Without content there is nothing to measure the blocks against, so the lists count as
    // inside.
    int inside = picker->Content == nullptr || (InternalListIsInside(picker->PartialList) &&
                                                InternalListIsInside(picker->PriorityList));
    // Frequency must be null exactly when there are no pieces, and Candidates must have
    // FrequencyLength bits. Code that resizes one of them has to resize the other, or this ends in
    // a fatal error.
    if (bits != picker->FrequencyLength || (picker->Frequency == nullptr) != (bits == 0) ||
        !inside) {
        ZYL_FATAL("Piece totals mismatch (frequency %d, candidates %d, lists inside %d)\n",
                  picker->FrequencyLength, bits, inside);
    }
    return 1;
}
