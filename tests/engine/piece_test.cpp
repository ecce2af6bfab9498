// Tests of the piece picker: each order mode, rarest-first over a simulated
// swarm of peer bitfields downloading a whole content, partial pieces resumed
// after a source leaves, the priority list, hand-off when nothing is left, and
// hostile or invalid input refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/bitfield.h"
#include "core/random.h"
#include "engine/content.h"
#include "engine/content_internal.h"
#include "engine/piece.h"
#include "engine/piece_internal.h"
#include "engine/slice.h"
#include "engine/slice_internal.h"
#include "tests/engine/piece_content.h"
#include "tests/support/log_capture.h"

using testsupport::AlertSeen;
using testsupport::AlertText;
using testsupport::CaptureAlerts;

namespace {

// One simulated source: the pieces it announces and its request queue.
struct Peer {
    // Created and destroyed by the fixture. Its size must equal the content's piece count, because
    // the picker refuses a bitfield of another size.
    BitfieldStruct *Have = nullptr;
    // The blocks asked of this peer. A non-empty queue is what makes the peer busy and a possible
    // hand-off victim.
    SliceStruct *Queue = nullptr;
    // Shown in log lines as eight hex digits: Make gives peer 1 the id 0xABC1, which appears as
    // [0000ABC1].
    uint32_t Id = 0;
};

// The swarm the hooks see.
struct Swarm {
    // Borrowed pointers into the fixture's peers_ vector, valid as long as that vector is not
    // resized.
    std::vector<Peer *> Peers;
    std::set<int> WebPieces; // pieces a web source is fetching
    // What the picker told sources through SourceLog, oldest first.
    std::vector<std::string> SourceLines;
    // One (index, begin, length, sent) entry per block moved from a victim to a requester.
    std::vector<std::tuple<int, int, int, int>> HandedOff;
    std::vector<int> Cancelled;
    // Counts each request for a victim, including those that found nobody, so a test can tell
    // "never asked" from "asked in vain".
    int FindCalls = 0;
};

// Adds to `counts` without clearing it, so the caller supplies zeros. The cap keeps the 8-bit
// counts from wrapping. A requesting peer's own bitfield counts too: peers announcing {0,1}, {0,2}
// and {0} give 3, 1, 1, 0 for pieces 0 to 3.
void FillFrequency(void *user, uint8_t *counts, int n) {
    for (Peer *p : static_cast<Swarm *>(user)->Peers)
        for (int i = 0; i < n; i++)
            if (Bitfield_Test(p->Have, i) && counts[i] < PIECE_MAX_FREQUENCY)
                counts[i]++;
}

// Counts the peers with blocks queued. The web queue is not in Peers, so web work never shows up
// here.
int GetBusyCount(void *user) {
    int busy = 0;
    for (Peer *p : static_cast<Swarm *>(user)->Peers)
        busy += !Slice_IsEmpty(p->Queue);
    return busy;
}

// Offers the first busy peer in Peers order. The requester is recognised by its pointer, which is
// why Choose passes the Peer itself. The requester's bitfield is ignored, so the victim may hold
// pieces the requester cannot serve; the picker has to sort those out, block by block.
int FindHandoff(void *user, void *requester, BitfieldStruct *, void **victim, SliceStruct **queue,
                uint32_t *id) {
    Swarm *s = static_cast<Swarm *>(user);
    s->FindCalls++;
    for (Peer *p : s->Peers) {
        if (p != requester && !Slice_IsEmpty(p->Queue)) {
            *victim = p;
            *queue = p->Queue;
            *id = p->Id;
            return 1;
        }
    }
    return 0;
}

// Keeps the sent flag as passed, so tests can check that a request already on the wire is reported
// differently from one merely queued.
void HandedOff(void *user, void *, int index, int begin, int length, int sent) {
    static_cast<Swarm *>(user)->HandedOff.emplace_back(index, begin, length, sent);
}

void SourceLog(void *user, void *, const char *line) {
    static_cast<Swarm *>(user)->SourceLines.push_back(line);
}

// Drops the blocks of one piece from each peer's queue. The search starts afresh after each
// removal, so it never steps on from a member that has just been removed.
void CancelPiece(void *user, int index) {
    Swarm *s = static_cast<Swarm *>(user);
    s->Cancelled.push_back(index);
    for (Peer *p : s->Peers) {
        SliceMemberStruct *m = nullptr;
        while (Slice_FindPiece(p->Queue, index, &m))
            Slice_RemoveMember(p->Queue, m);
    }
}

// A std::set holds an index at most once, so the result is 1 or 0.
int WebFetching(void *user, int index) {
    return static_cast<Swarm *>(user)->WebPieces.count(index) ? 1 : 0;
}

// Lists the queue's pieces in order, writing a run of blocks of one piece once: blocks of 5, 5, 5,
// 6, 6 give "5 6 ". A piece that comes back after another is written again, so interleaved blocks
// show as "5 6 5 ". An empty queue gives an empty string.
std::string Pieces(SliceStruct *queue) {
    std::string out;
    int last = -1;
    SliceMemberStruct *m = nullptr;
    for (int more = Slice_First(queue, &m); more; more = Slice_Next(queue, m, &m)) {
        if (m->Index != last)
            out += std::to_string(m->Index) + " ";
        last = m->Index;
    }
    return out;
}

// Owns the picker, the content, the peers and a web source's queue. SetUp makes an unbound picker;
// Make then opens a content and binds everything to it, so a test calls Make once, before it uses
// peers_, held_, aux_ or web_. Tests of the unbound picker work before that call.
class PieceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CaptureAlerts();
        Piece_Create(&picker_);
        // PORTICO_TEST_SEED repeats a printed seed.
        const char *fixed = std::getenv("PORTICO_TEST_SEED");
        // The seed drives both the picker's random source and the swarm test's own generator, so
        // one number repeats a whole run.
        seed_ = fixed ? (unsigned)std::strtoul(fixed, nullptr, 10) : std::random_device{}();
        std::printf("random seed %u\n", seed_);
        Random_Create(&random_);
        Random_Seed(random_, seed_);
    }
    // Queues go first, since they refer to progress_ and content_; progress_ in turn writes to a
    // bitfield borrowed from content_, which is destroyed last.
    void TearDown() override {
        for (Peer &p : peers_) {
            Slice_RemoveAll(p.Queue);
            Slice_Destroy(&p.Queue);
            Bitfield_Destroy(&p.Have);
        }
        // web_ is still null in a test that never called Make.
        if (web_)
            Slice_RemoveAll(web_);
        Slice_Destroy(&web_);
        SliceProgress_Destroy(&progress_);
        Piece_Destroy(&picker_);
        Random_Destroy(&random_);
        Content_Destroy(&content_);
    }
    // `pieces` pieces of 40000 bytes (the last one 20000), blocks of 16384.
    void Make(int pieces, int peers) {
        // A full piece splits into blocks of 16384, 16384 and 7232 bytes, the last piece into
        // 16384 and 3616. Make(8, n) opens 7 * 40000 + 20000 = 300000 bytes, which rounds up to 8
        // pieces. The LL constant keeps the product out of int range trouble.
        content_ =
            enginetest::MakePieceContent((pieces - 1) * 40000LL + 20000, 40000, 16384, &buffer_);
        ASSERT_NE(nullptr, content_) << AlertText();
        // Both bitfields belong to the content and are not destroyed here. Tests set bits in held_
        // directly to make a piece count as arrived.
        Content_GetBitfield(content_, &held_);
        Content_GetAuxBitfield(content_, &aux_);
        // One progress counter serves the queues made by NewQueue. It keeps a piece's bit in aux_
        // set while blocks of that piece remain in any of them, which is how the picker knows what
        // is in progress elsewhere.
        SliceProgress_Create(&progress_, aux_);
        // &swarm_ comes back as the `user` argument that the hooks cast to Swarm.
        PieceSourceHooks hooks = {&swarm_,   FillFrequency, GetBusyCount, FindHandoff,
                                  HandedOff, SourceLog,     CancelPiece,  WebFetching};
        Piece_SetParent(picker_, content_, &hooks);
        Piece_SetRandom(picker_, random_);
        Piece_EnableLog(picker_);
        // Sized before any address is taken: growing the vector later would leave the pointers in
        // swarm_.Peers dangling.
        peers_.resize(peers);
        for (int i = 0; i < peers; i++) {
            peers_[i].Id = 0xABC0 + i;
            Bitfield_Create(&peers_[i].Have);
            Bitfield_SetSize(peers_[i].Have, pieces);
            peers_[i].Queue = NewQueue();
            swarm_.Peers.push_back(&peers_[i]);
        }
        // Not added to swarm_.Peers, so the web source is neither counted as busy nor offered as a
        // hand-off victim.
        web_ = NewQueue();
    }
    // Needs content_ and progress_ to be set already. The caller owns the queue and must destroy
    // it.
    SliceStruct *NewQueue() {
        SliceStruct *q = nullptr;
        Slice_Create(&q);
        Slice_SetParent(q, content_);
        Slice_SetProgressField(q, progress_);
        return q;
    }
    // Adds to what the peer already announces; nothing is cleared.
    void Give(Peer &p, std::initializer_list<int> pieces) {
        for (int i : pieces)
            Bitfield_Set(p.Have, i);
    }
    // Adds to the held pieces, so successive calls accumulate.
    void Hold(std::initializer_list<int> pieces) {
        for (int i : pieces)
            Bitfield_Set(held_, i);
    }
    // Overwrites the held set, so pieces left missing by earlier calls become held unless they are
    // listed again.
    void HoldAllBut(std::initializer_list<int> pieces) {
        Bitfield_SetAll(held_);
        for (int i : pieces)
            Bitfield_Clear(held_, i);
    }
    // Asks on behalf of a connected peer: the choice is limited to p.Have, and &p is the identity
    // that FindHandoff compares against.
    int Choose(Peer &p, int *index, int *continued, int maxPieces = 1) {
        return Piece_ChooseNext(picker_, &p, p.Have, 1, p.Queue, maxPieces, index, continued);
    }
    // Asks on behalf of a web source: with no bitfield, no piece is ruled out for lack of an
    // announcement. The queue pointer doubles as the requester's identity.
    int ChooseWeb(int *index, int *continued, int maxPieces = 1) {
        return Piece_ChooseNext(picker_, web_, nullptr, 0, web_, maxPieces, index, continued);
    }

    PieceStruct *picker_ = nullptr;
    RandomStruct *random_ = nullptr;
    unsigned seed_ = 0;
    ContentStruct *content_ = nullptr;
    // Borrowed from content_: the pieces that have arrived.
    BitfieldStruct *held_ = nullptr;
    // Borrowed from content_: the pieces in progress, kept up to date through progress_.
    BitfieldStruct *aux_ = nullptr;
    SliceProgressStruct *progress_ = nullptr;
    // The metafile bytes, handed to content_ by pointer. As a member it outlives the content,
    // which TearDown destroys.
    std::string buffer_;
    std::vector<Peer> peers_;
    SliceStruct *web_ = nullptr;
    Swarm swarm_;
};

// Names survive a round trip through parsing for modes 0 to 5. A mode outside that range still
// succeeds and yields "Unknown".
TEST(PieceOrderNames, NamesAndParsing) {
    struct Case {
        int mode;
        const char *name;
    } cases[] = {{0, "Sequential"}, {1, "Random"},           {2, "Scarcity"}, {3, "Backward"},
                 {4, "Scissor"},    {5, "SequentialRanged"}, {6, "Unknown"},  {-1, "Unknown"}};
    for (const Case &c : cases) {
        char name[PIECE_NAME_SIZE];
        EXPECT_EQ(1, Piece_GetOrderName(c.mode, name));
        EXPECT_STREQ(c.name, name);
        int mode = -1;
        // "Unknown" is a fallback and does not parse back, so the round trip stops at mode 5.
        if (c.mode >= 0 && c.mode <= 5) {
            EXPECT_EQ(1, Piece_ParseOrder(c.name, &mode));
            EXPECT_EQ(c.mode, mode);
        }
    }
    int mode = -1;
    // Parsing ignores case.
    EXPECT_EQ(1, Piece_ParseOrder("sequentialranged", &mode));
    EXPECT_EQ(5, mode);
    // A name must match in full: a missing last letter or a trailing space is enough to refuse it.
    // A refused name also sets the mode to 0 rather than leaving the caller's -1.
    for (const char *bad : {"Sequentia", "Scarcity ", "", "Unknown"}) {
        mode = -1;
        EXPECT_EQ(0, Piece_ParseOrder(bad, &mode)) << bad;
        EXPECT_EQ(0, mode);
    }
}

// Make is not called, so these values come from Piece_Create alone. Tests below that never set an
// order rely on scarcity being the default.
TEST_F(PieceTest, CreatedWithDefaults) {
    EXPECT_STREQ("Initialized", picker_->Status);
    EXPECT_EQ(PIECE_ORDER_SCARCITY, picker_->Order);
    EXPECT_EQ(1, picker_->Partial);
    EXPECT_EQ(1, picker_->Priority);
}

// One choice per case over a fresh download: the caller is peers_[0] (or a web
// source when `web`), the other peers only announce pieces (the scarcity counts;
// one peer's pieces per "|"), and `partial` pieces have their second block
// waiting in the partial list. Piece sets are written "1 2 3".
struct ModeCase {
    // Becomes part of the gtest name, so it must be unique and made of letters and digits.
    const char *name;
    // `start` feeds Piece_SetSequentialStart and may lie past the last piece; `web` selects
    // ChooseWeb and the web queue.
    int mode, pieces, start, maxPieces, web;
    // `have` has no effect on the choice in a web case except through the scarcity counts.
    // `partial` must not name the last piece, whose second block is 3616 bytes and not the 16384
    // the test adds.
    const char *have, *held, *others, *partial;
    // The expected return value. When it is 0, `indexes` and `continued` are not checked.
    int result;
    const char *indexes; // any of them may be chosen
    int continued;
    const char *queue; // the pieces queued in order ("" none; null: the index)
    const char *line;  // a picker line the choice must log (null: none)
    int handoffs;      // hand-off requests to the swarm
};

// Reads the runs of digits as numbers, with anything else as a separator: "0 12" gives 0 and 12. A
// minus sign is a separator too, so negative numbers cannot be written.
std::vector<int> Ints(const char *text) {
    std::vector<int> out;
    std::string word;
    for (const char *c = text;; c++) {
        if (*c >= '0' && *c <= '9') {
            word += *c;
            continue;
        }
        // The terminating zero passes through here before the return below, so a number at the
        // very end of the text is not lost.
        if (!word.empty())
            out.push_back(std::stoi(word));
        word.clear();
        if (*c == 0)
            return out;
    }
}

class PieceModeTest : public PieceTest, public ::testing::WithParamInterface<ModeCase> {};

// Worked cases: a start of 10 over 8 pieces is pulled back to 7. "0 1|0 2|0" gives the counts 3,
// 1, 1, 0, so 1 or 2 is chosen and 3, which nobody has, is not. With 5, 6 and 8 missing and up to
// 3 pieces allowed, the run ends at 6 because 7 is held. The ranged case has a single peer, so the
// swarm is asked once and finds no victim.
const ModeCase kModeCases[] = {
    {"SequentialStartPastTheEnd", 0, 8, 10, 1, 0, "0 1 2 3 4 5 6 7", "", "", "", 1, "7", 0, "7 ",
     "Filling request queue sequentially (7)", 0},
    {"SequentialNothingLeft", 0, 8, 0, 1, 0, "2", "2", "", "", 1, "8", 0, "",
     "Filling request queue sequentially (0)", 0},
    {"ScarcityThreeOneOneZero", 2, 4, 0, 1, 1, "", "", "0 1|0 2|0", "", 1, "1 2", 0, nullptr,
     "Frequency [2 min hits] [start at 1] [1 to 3] selected", 0},
    // Nobody announces a candidate: a random candidate, never the (held) last piece.
    {"ScarcityNoCandidateCounted", 2, 6, 0, 1, 1, "", "0 1 2 5", "0 1 2 5", "", 1, "3 4", 0,
     nullptr, "Frequency [0 min hits] [start at 0] [250 to 0]", 0},
    {"MaxPiecesStopsAtTheGap", 0, 10, 5, 3, 1, "", "0 1 2 3 4 7 9", "", "", 1, "5", 0, "5 6 ",
     "Building full request off index (5:2)", 0},
    {"RandomAmongCandidates", 1, 10, 0, 1, 0, "2 4 6", "4", "", "", 1, "2 6", 0, nullptr,
     "Filling request queue randomly", 0},
    {"BackwardHighest", 3, 10, 0, 1, 0, "2 4 6", "6", "", "", 1, "4", 0, "4 ",
     "Filling request queue backward (4)", 0},
    {"ScissorHasNoChooser", 4, 6, 0, 1, 0, "0 1", "", "", "", 0, "", 0, "",
     "Unknown piece order mode (4)", 0},
    {"RangedHandsOffWhenEmpty", 5, 6, 0, 1, 0, "1", "1", "", "", 0, "", 0, "", nullptr, 1},
    {"PartialPieceThePeerLacks", 0, 6, 0, 1, 0, "3 4", "", "", "0 3", 1, "3", 1, "3 ",
     "Piece from Partial list not available from peer [0]", 0},
    {"WebTakesPartialPiecesWhole", 0, 6, 0, 1, 1, "", "0 1 2 4 5", "", "3", 1, "3", 0, "3 ",
     "Removing partial request [3:16384:16384]", 0},
};

TEST_P(PieceModeTest, ChoosesAsTheModeSays) {
    const ModeCase &c = GetParam();
    std::vector<std::string> others; // one peer's pieces each
    const std::string text = c.others;
    // Splits at the bars: in "0 1|0 2|0" the bars are at 3 and 7, so the parts start at 0, 4 and
    // 8. After the last part `from` passes the end and the loop stops.
    for (size_t from = 0; from < text.size();) {
        size_t bar = text.find('|', from);
        if (bar == std::string::npos)
            bar = text.size();
        others.push_back(text.substr(from, bar - from));
        from = bar + 1;
    }
    // peers_[0] is the caller even in web cases, where its `have` is blank and adds nothing to the
    // counts.
    Make(c.pieces, 1 + (int)others.size());
    for (int i : Ints(c.have))
        Bitfield_Set(peers_[0].Have, i);
    for (size_t k = 0; k < others.size(); k++)
        for (int i : Ints(others[k].c_str()))
            Bitfield_Set(peers_[k + 1].Have, i);
    for (int i : Ints(c.held))
        Bitfield_Set(held_, i);
    // Stands for a source that left after delivering the first block of each listed piece, which
    // leaves only the block at 16384.
    SliceStruct *departed = NewQueue();
    for (int i : Ints(c.partial))
        Slice_Add(departed, i, 16384, 16384);
    // Moves the blocks into the picker's partial list and leaves `departed` empty, so it can be
    // destroyed. This comes before the choice, which looks at that list first.
    Piece_QueuePartial(picker_, departed);
    Slice_Destroy(&departed);
    Piece_SetOrder(picker_, c.mode);
    Piece_SetSequentialStart(picker_, c.start);
    int index = -1, continued = -1;
    SliceStruct *queue = c.web ? web_ : peers_[0].Queue;
    int result = c.web ? ChooseWeb(&index, &continued, c.maxPieces)
                       : Choose(peers_[0], &index, &continued, c.maxPieces);
    ASSERT_EQ(c.result, result) << AlertText();
    if (c.result) {
        std::vector<int> allowed = Ints(c.indexes);
        EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), index))
            << index << " seed " << seed_;
        EXPECT_EQ(c.continued, continued);
    }
    std::string queued = Pieces(queue);
    // A null `queue` means that the chosen piece, whichever it was, must be the one piece queued.
    EXPECT_EQ(c.queue ? std::string(c.queue) : std::to_string(index) + " ", queued);
    if (c.line) {
        EXPECT_TRUE(AlertSeen(c.line)) << AlertText();
    }
    EXPECT_EQ(c.handoffs, swarm_.FindCalls);
    Piece_CheckInvariants(picker_);
}

INSTANTIATE_TEST_SUITE_P(Modes, PieceModeTest, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase> &info) {
                             return std::string(info.param.name);
                         });

// The search goes upward from the clamped start and wraps once past the last piece. The cases
// share one content and one queue, so each begins by clearing the held pieces.
TEST_F(PieceTest, SequentialClampsTheStartAndWraps) {
    Make(8, 1);
    Bitfield_SetAll(peers_[0].Have);
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    struct Case {
        int start;
        std::initializer_list<int> held;
        int expect;
    } cases[] = {
        {10, {}, 7},       // above the last piece: starts at 7
        {10, {7}, 0},      // 7 held: wraps to 0
        {3, {}, 3},        //
        {3, {3, 4}, 5},    //
        {-4, {0}, 1},      // below 0: starts at 0
        {5, {5, 6, 7}, 0}, //
    };
    for (const Case &c : cases) {
        Bitfield_ClearAll(held_);
        Hold(c.held);
        Piece_SetSequentialStart(picker_, c.start);
        int index = -1, continued = -1;
        ASSERT_EQ(1, Choose(peers_[0], &index, &continued)) << AlertText();
        EXPECT_EQ(c.expect, index) << c.start;
        EXPECT_EQ(0, continued);
        EXPECT_EQ(std::to_string(c.expect) + " ", Pieces(peers_[0].Queue));
        // Taking the blocks out also ends the piece's in-progress state. Otherwise 0, chosen in
        // the second case, would be passed over in the last one.
        Slice_RemoveAll(peers_[0].Queue);
    }
}

// Peer 0 offers 2, which is held, and 3, which is in progress, so there is no candidate. Plain
// sequential still returns 1, with the index set to the piece count, 8. A result of 1 therefore
// does not prove that anything was queued.
TEST_F(PieceTest, SequentialWithNothingLeftSucceedsEmptyWithoutHandoff) {
    Make(8, 2);
    Give(peers_[0], {2, 3});
    Bitfield_SetAll(peers_[1].Have);
    Hold({2});
    Slice_AddPiece(peers_[1].Queue, 3); // 3 is in progress elsewhere
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    int index = -1, continued = -1;
    EXPECT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(8, index);
    EXPECT_EQ(1, Slice_IsEmpty(peers_[0].Queue));
    EXPECT_EQ(0, swarm_.FindCalls);
    // The ranged variant hands work over instead.
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL_RANGED);
    // Same situation, but now peer 1 is asked for and gives up its blocks of 3.
    EXPECT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(1, swarm_.FindCalls);
    EXPECT_EQ("3 ", Pieces(peers_[0].Queue));
    EXPECT_EQ(1, Slice_IsEmpty(peers_[1].Queue));
}

// Up to 4 pieces may be queued, yet a run grows upward from the chosen piece even in backward
// order, so 11 stands alone. Its length is 16384 + 3616 = 20000 bytes, not a full 40000.
TEST_F(PieceTest, BackwardTakesTheHighestAndQueuesTheLastPieceToItsRealEnd) {
    Make(12, 0);
    Piece_SetOrder(picker_, PIECE_ORDER_BACKWARD);
    int index = -1, continued = -1;
    ASSERT_EQ(1, ChooseWeb(&index, &continued, 4));
    EXPECT_EQ(11, index);
    EXPECT_EQ("11 ", Pieces(web_)); // nothing above 11 to continue with
    int64_t total = 0;
    Slice_GetTotalLength(web_, &total);
    EXPECT_EQ(20000, total);
    EXPECT_TRUE(AlertSeen("Filling request queue backward (11)")) << AlertText();
    Slice_RemoveAll(web_);
    // With the two highest pieces held, the search moves down to 9.
    Hold({11, 10});
    ASSERT_EQ(1, ChooseWeb(&index, &continued));
    EXPECT_EQ(9, index);
}

// The peer announces 0, 3, ... 27, ten pieces. Two of them are held, which leaves 8 candidates.
TEST_F(PieceTest, RandomChoosesEveryCandidateAndNothingElse) {
    Make(30, 1);
    for (int i = 0; i < 30; i += 3)
        Bitfield_Set(peers_[0].Have, i);
    Hold({0, 9});
    Piece_SetOrder(picker_, PIECE_ORDER_RANDOM);
    std::set<int> seen;
    // With 8 equally likely candidates, the chance of missing a given one in 400 rounds is
    // (7/8)^400, about 1 in 10^23, so a miss points to the picker and not to luck.
    for (int round = 0; round < 400; round++) {
        int index = -1, continued = -1;
        ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
        ASSERT_TRUE(index % 3 == 0 && index != 0 && index != 9) << index << " seed " << seed_;
        seen.insert(index);
        // Makes the piece a candidate again for the next round.
        Slice_RemoveAll(peers_[0].Queue);
    }
    EXPECT_EQ(8u, seen.size()) << "seed " << seed_;
    // Every piece a candidate: a web source may get any of them.
    Bitfield_ClearAll(held_);
    seen.clear();
    // 30 candidates need more rounds: (29/30)^600 is about 1.5 in 10^9 for each piece.
    for (int round = 0; round < 600; round++) {
        int index = -1, continued = -1;
        ASSERT_EQ(1, ChooseWeb(&index, &continued));
        seen.insert(index);
        Slice_RemoveAll(web_);
    }
    EXPECT_EQ(30u, seen.size()) << "seed " << seed_;
}

TEST_F(PieceTest, ScarcityChoosesAmongTheRarestAndNeverAnUncountedPiece) {
    // Counts 3, 1, 1, 0 over pieces 0..3.
    Make(4, 3);
    Give(peers_[0], {0, 1});
    Give(peers_[1], {0, 2});
    Give(peers_[2], {0});
    std::set<int> seen;
    // Pieces 1 and 2 tie at one source each, so both must turn up over the rounds, while 0 is too
    // common and 3 has no source among the peers.
    for (int round = 0; round < 100; round++) {
        int index = -1, continued = -1;
        ASSERT_EQ(1, ChooseWeb(&index, &continued));
        ASSERT_TRUE(index == 1 || index == 2) << index << " seed " << seed_;
        seen.insert(index);
        Slice_RemoveAll(web_);
    }
    EXPECT_EQ(2u, seen.size()) << "seed " << seed_;
    EXPECT_TRUE(AlertSeen("Frequency [2 min hits] [start at 1] [1 to 3] selected")) << AlertText();
    // Nobody announces the only candidate left: it is still chosen.
    HoldAllBut({3});
    int index = -1, continued = -1;
    // A count of 0 only puts a piece behind the counted ones; it does not exclude it for a web
    // source, which needs no announcement.
    ASSERT_EQ(1, ChooseWeb(&index, &continued));
    EXPECT_EQ(3, index);
    EXPECT_EQ("3 ", Pieces(web_));
}

// A whole download over a swarm of random bitfields: each peer asks for work when
// its queue is empty and receives one block per round; one peer leaves halfway.
// Each fresh choice must be a rarest piece the peer can serve, no block is ever
// requested twice at once or outside its piece, and every piece arrives.
TEST_F(PieceTest, SimulatedSwarmDownloadsEverythingRarestFirst) {
    const int kPieces = 40, kPeers = 6;
    Make(kPieces, kPeers);
    // Shares the picker's seed, so a failing swarm can be rebuilt from the printed number.
    std::mt19937 rng(seed_);
    for (int i = 0; i < kPieces; i++) {
        // Every piece has a source that stays (peer 0 leaves halfway).
        Bitfield_Set(peers_[1 + rng() % (kPeers - 1)].Have, i);
        for (Peer &p : peers_)
            if (rng() % 3 == 0)
                Bitfield_Set(p.Have, i);
    }
    std::map<int, int> received; // bytes per piece
    std::vector<bool> gone(kPeers, false);
    // Counters that show the checks below really ran; without them a swarm that never made a fresh
    // choice would pass unnoticed.
    int rarestChecks = 0, continuedChoices = 0;
    bool leftWork = false;
    // 39 pieces of 3 blocks and one of 2 make 119 blocks, far below the limit. The limit turns a
    // stalled download into a failure instead of an endless loop.
    for (int round = 0; round < 5000 && !Bitfield_IsComplete(held_); round++) {
        if (round == 20) {
            gone[0] = true;
            // Read before the next line, which empties the queue.
            leftWork = !Slice_IsEmpty(peers_[0].Queue);
            Piece_QueuePartial(picker_, peers_[0].Queue);
            // Takes peer 0's announcements out of the scarcity counts, as if the connection had
            // closed.
            Bitfield_ClearAll(peers_[0].Have);
        }
        for (int k = 0; k < kPeers; k++) {
            Peer &p = peers_[k];
            if (gone[k])
                continue;
            if (Slice_IsEmpty(p.Queue)) {
                // The rarest count among the pieces this peer may be given.
                std::vector<uint8_t> counts(kPieces, 0);
                FillFrequency(&swarm_, counts.data(), kPieces);
                // Larger than any 8-bit count, so it also marks "no fresh candidate found".
                int rarest = 1000;
                // Skips pieces that are held, in progress or waiting in the partial list, since a
                // fresh choice may not be any of these.
                for (int i = 0; i < kPieces; i++)
                    if (Bitfield_Test(p.Have, i) && !Bitfield_Test(held_, i) &&
                        !Bitfield_Test(aux_, i) && !Slice_ContainsPiece(picker_->PartialList, i) &&
                        counts[i] > 0 && counts[i] < rarest)
                        rarest = counts[i];
                int index = -1, continued = -1;
                Piece_SetOrder(picker_, PIECE_ORDER_SCARCITY);
                // A peer with nothing to fetch stays idle and asks again next round.
                if (!Choose(p, &index, &continued))
                    continue;
                // Resumed work is taken from a list without regard to rarity, so it is left out of
                // the comparison. So is work chosen when no fresh candidate existed, which can
                // come from a hand-off.
                if (continued)
                    continuedChoices++;
                else if (rarest < 1000 && counts[index] != 0) {
                    ASSERT_EQ(rarest, counts[index]) << "piece " << index << " seed " << seed_;
                    rarestChecks++;
                }
            }
            SliceMemberStruct *m = nullptr;
            if (!Slice_First(p.Queue, &m))
                continue;
            int index = 0, begin = 0, length = 0;
            // Copied out now because the member is removed from the queue before these values are
            // used for the last time.
            Slice_GetMember(p.Queue, m, &index, &begin, &length);
            ASSERT_TRUE(Bitfield_Test(p.Have, index)) << "asked a peer for a piece it lacks";
            ASSERT_EQ(1, Slice_ValidateRequest(p.Queue, index, begin, length));
            // No other queue may hold the same block. Peer 0 stays in the check after it leaves,
            // with an empty queue.
            for (int other = 0; other < kPeers; other++) {
                SliceMemberStruct *dup = nullptr;
                ASSERT_TRUE(other == k ||
                            !Slice_Find(peers_[other].Queue, index, begin, length, &dup))
                    << "block requested twice " << index << ":" << begin;
            }
            // Removal stands for the block's arrival. When a piece's last queued block goes, the
            // piece also stops being in progress.
            Slice_RemoveMember(p.Queue, m);
            int size = 0;
            Content_GetPieceSize(content_, index, &size);
            received[index] += length;
            // Going over the size would mean that some block was delivered twice.
            ASSERT_LE(received[index], size) << "more bytes than the piece holds " << index;
            if (received[index] == size)
                Bitfield_Set(held_, index);
        }
        for (Peer &p : peers_)
            Slice_CheckInvariants(p.Queue);
        Piece_CheckInvariants(picker_);
    }
    // On failure only the last 6000 characters of the log are shown, where a stall would be
    // visible.
    EXPECT_EQ(1, Bitfield_IsComplete(held_))
        << "seed " << seed_ << "\n"
        << AlertText().substr(AlertText().size() > 6000 ? AlertText().size() - 6000 : 0);
    EXPECT_GT(rarestChecks, 10);
    int partialLeft = -1;
    Slice_GetCount(picker_->PartialList, &partialLeft);
    // Blocks left behind by peer 0 must have been picked up again, not stranded in the list.
    EXPECT_EQ(0, partialLeft);
    // Whether peer 0 had blocks queued at round 20 depends on the seed, so resumption is demanded
    // only when it did.
    if (leftWork) {
        EXPECT_GT(continuedChoices, 0) << "the departed peer's work was never resumed";
    }
}

TEST_F(PieceTest, PartialPiecesAreResumedByTheNextSource) {
    Make(6, 3);
    Bitfield_SetAll(peers_[0].Have);
    Bitfield_SetAll(peers_[1].Have);
    Give(peers_[2], {4});
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    ASSERT_EQ(0, index);
    // Leaves the blocks at 16384 and 32768, 23616 bytes in two members. The log line below says
    // 32k of 48k, which matches two and three whole 16k blocks and not the byte counts.
    Slice_Remove(peers_[0].Queue, 0, 0, 16384); // the first block arrived
    Piece_QueuePartial(picker_, peers_[0].Queue);
    EXPECT_EQ(1, Slice_IsEmpty(peers_[0].Queue));
    // A piece in the partial list is not in progress: the list itself keeps it from being chosen
    // afresh by a connection.
    EXPECT_EQ(0, Bitfield_Test(aux_, 0));
    EXPECT_TRUE(AlertSeen("Queuing partial request [0:32768:7232]")) << AlertText();
    EXPECT_TRUE(AlertSeen("Queue contains 2 members (1 unique pieces) (32k of 48k)"))
        << AlertText();
    // A peer without piece 0 is skipped over it, and gets fresh work instead.
    ASSERT_EQ(1, Choose(peers_[2], &index, &continued));
    EXPECT_TRUE(AlertSeen("Piece from Partial list not available from peer [0]")) << AlertText();
    // Piece 4 is the only one this peer announces.
    EXPECT_EQ(4, index);
    EXPECT_EQ(0, continued);
    // The next connection that can serve it continues exactly the missing blocks.
    ASSERT_EQ(1, Choose(peers_[1], &index, &continued));
    EXPECT_EQ(0, index);
    EXPECT_EQ(1, continued);
    std::vector<int> begins;
    SliceMemberStruct *m = nullptr;
    for (int more = Slice_First(peers_[1].Queue, &m); more;
         more = Slice_Next(peers_[1].Queue, m, &m))
        begins.push_back(m->Begin);
    EXPECT_EQ((std::vector<int>{16384, 32768}), begins);
    EXPECT_TRUE(AlertSeen("Continuing Partial request [0:16384:16384]")) << AlertText();
    // Resuming takes the blocks off the list and puts the piece back in progress, so a third
    // source cannot pick up the same blocks.
    EXPECT_EQ(1, Slice_IsEmpty(picker_->PartialList));
    EXPECT_EQ(1, Bitfield_Test(aux_, 0));
}

// A connection never gets partial-list pieces as candidates: when such a piece is
// the last one missing, it must be resumed rather than handed off or left.
TEST_F(PieceTest, LastMissingPieceInThePartialListIsResumed) {
    Make(6, 2);
    Bitfield_SetAll(peers_[0].Have);
    Bitfield_SetAll(peers_[1].Have);
    // Two pieces are missing: 4 will wait in the partial list and 5 will be in progress at peer 1,
    // so no fresh candidate remains for peer 0.
    HoldAllBut({4, 5});
    Slice_Add(peers_[0].Queue, 4, 16384, 16384);
    Piece_QueuePartial(picker_, peers_[0].Queue);
    Slice_AddPiece(peers_[1].Queue, 5); // a busy source to take from
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued)) << AlertText();
    EXPECT_EQ(4, index);
    EXPECT_EQ(1, continued);
    // The partial list is served before any victim is looked for, so peer 1 keeps its work.
    EXPECT_EQ(0, swarm_.FindCalls);
    EXPECT_EQ("5 ", Pieces(peers_[1].Queue));
}

// Only the second block of piece 2 is waiting, but a web source fetches the piece from its start.
// All three blocks are queued, the waiting one is discarded, and `continued` is 0 because this
// counts as fresh work.
TEST_F(PieceTest, WebSourceTakesPartialPiecesWhole) {
    Make(6, 1);
    Slice_Add(peers_[0].Queue, 2, 16384, 16384);
    Piece_QueuePartial(picker_, peers_[0].Queue);
    HoldAllBut({2});
    int index = -1, continued = -1;
    ASSERT_EQ(1, ChooseWeb(&index, &continued));
    EXPECT_EQ(2, index);
    EXPECT_EQ(0, continued);
    int count = 0;
    Slice_GetCount(web_, &count);
    EXPECT_EQ(3, count);
    EXPECT_TRUE(AlertSeen("Removing partial request [2:16384:16384]")) << AlertText();
    EXPECT_EQ(1, Slice_IsEmpty(picker_->PartialList));
}

// Piece 1 arrives by another way while its block waits in the list. The next choice drops that
// block instead of requesting it again, then goes on to a fresh piece.
TEST_F(PieceTest, PartialBlocksOfAPieceThatArrivedAreDropped) {
    Make(6, 1);
    Bitfield_SetAll(peers_[0].Have);
    Slice_Add(peers_[0].Queue, 1, 0, 16384);
    Piece_QueuePartial(picker_, peers_[0].Queue);
    Hold({1});
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(0, index);
    EXPECT_EQ(0, continued);
    EXPECT_EQ(1, Slice_IsEmpty(picker_->PartialList));
}

// The source's queue is emptied even with the switch off; the blocks are simply not kept, so the
// piece can be chosen afresh later.
TEST_F(PieceTest, PartialSwitchOffKeepsNothing) {
    Make(6, 1);
    picker_->Partial = 0;
    Slice_AddPiece(peers_[0].Queue, 1);
    Piece_QueuePartial(picker_, peers_[0].Queue);
    EXPECT_EQ(1, Slice_IsEmpty(picker_->PartialList));
    EXPECT_EQ(1, Slice_IsEmpty(peers_[0].Queue));
}

// Setting a priority first pulls the piece back from the connections working on it, then places
// its blocks in a list that is served before the order mode is consulted.
TEST_F(PieceTest, PriorityPiecesComeFirst) {
    Make(10, 2);
    Bitfield_SetAll(peers_[0].Have);
    Bitfield_SetAll(peers_[1].Have);
    Slice_AddPiece(peers_[1].Queue, 5);
    Slice_AddPiece(peers_[1].Queue, 6);
    ASSERT_EQ(1, Piece_SetPriority(picker_, 5));
    EXPECT_EQ(std::vector<int>{5}, swarm_.Cancelled);
    EXPECT_EQ("6 ", Pieces(peers_[1].Queue)); // the connection dropped its blocks of 5
    EXPECT_TRUE(AlertSeen("Priority set for piece 5 (1 other pieces ahead in queue)"))
        << AlertText();
    // A request with nothing to do, because the piece is listed, held or being fetched, still
    // returns 1. Only an index outside the content returns 0.
    struct Case {
        int index, result;
        const char *line;
    } cases[] = {
        {5, 1, "Piece 5 already in list - skipping priority"},
        {3, 1, "Piece 3 already available - skipping priority"},
        {7, 1, "Piece 7 already in progress (web) - skipping priority"},
        {10, 0, "Piece 10 outside content - skipping priority"},
        {-1, 0, "Piece -1 outside content - skipping priority"},
    };
    Hold({3});
    swarm_.WebPieces.insert(7);
    for (const Case &c : cases) {
        CaptureAlerts();
        EXPECT_EQ(c.result, Piece_SetPriority(picker_, c.index)) << c.index;
        EXPECT_TRUE(AlertSeen(c.line)) << AlertText();
    }
    ASSERT_EQ(1, Piece_SetPriority(picker_, 8));
    // Sequential from 0, yet the priority list is served first, in its order.
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(5, index);
    // Blocks served from the priority list are reported as continued, although nobody had fetched
    // part of piece 5.
    EXPECT_EQ(1, continued);
    EXPECT_EQ("5 ", Pieces(peers_[0].Queue));
    Slice_RemoveAll(peers_[0].Queue);
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(8, index);
    Slice_RemoveAll(peers_[0].Queue);
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(0, index);
    EXPECT_EQ(0, continued);
    // Priority off: setting one empties the list, and nothing is served from it.
    Piece_SetPriority(picker_, 9);
    Piece_DisablePriority(picker_);
    EXPECT_EQ(1, Piece_SetPriority(picker_, 2));
    EXPECT_EQ(1, Slice_IsEmpty(picker_->PriorityList));
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(1, index); // 0 is still in progress in this queue
    EXPECT_EQ(0, continued);
    // On again: a piece set now takes all its blocks ahead of the order.
    Slice_RemoveAll(peers_[0].Queue);
    Piece_EnablePriority(picker_);
    ASSERT_EQ(1, Piece_SetPriority(picker_, 9));
    int blocks = 0;
    Slice_GetCount(picker_->PriorityList, &blocks);
    EXPECT_EQ(2, blocks); // the last piece holds 20000 bytes
    ASSERT_EQ(1, Piece_SetPriority(picker_, 2));
    Slice_GetCount(picker_->PriorityList, &blocks);
    // Piece 2 adds its three blocks to the two of piece 9.
    EXPECT_EQ(5, blocks);
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    // The list is served in the order the pieces were set, so 9 comes before 2 even though its
    // index is higher.
    EXPECT_EQ(9, index);
    EXPECT_EQ(1, continued);
    Slice_RemoveAll(peers_[0].Queue);
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(2, index);
    EXPECT_EQ("2 ", Pieces(peers_[0].Queue));
}

// Pieces 5, 6 and 8 are missing and three may be queued. The run stops at 7, which is held, and
// does not jump to 8; (5:2) in the log is the first piece and the number of pieces.
TEST_F(PieceTest, MaxPiecesStopsAtTheFirstGap) {
    Make(10, 0);
    HoldAllBut({5, 6, 8});
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    Piece_SetSequentialStart(picker_, 5);
    int index = -1, continued = -1;
    ASSERT_EQ(1, ChooseWeb(&index, &continued, 3));
    EXPECT_EQ(5, index);
    EXPECT_EQ("5 6 ", Pieces(web_));
    EXPECT_TRUE(AlertSeen("Building full request off index (5:2)")) << AlertText();
}

TEST_F(PieceTest, HandoffMovesTheWorkTheCallerCanServe) {
    Make(10, 2);
    Give(peers_[0], {1, 2, 4});
    Bitfield_SetAll(peers_[1].Have);
    Slice_AddPiece(peers_[1].Queue, 2);
    Slice_AddPiece(peers_[1].Queue, 3);
    SliceMemberStruct *first = nullptr;
    Slice_First(peers_[1].Queue, &first);
    // One block is marked as sent, so that the two kinds can be told apart in the hook's record.
    Slice_MarkSent(peers_[1].Queue, first);
    Hold({1, 4});
    // Peer 0's only missing piece is in progress at peer 1.
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued)) << AlertText();
    EXPECT_EQ(2, index);
    EXPECT_EQ(0, continued);
    EXPECT_EQ("2 ", Pieces(peers_[0].Queue));
    EXPECT_EQ("3 ", Pieces(peers_[1].Queue)); // peer 0 cannot serve 3
    // The hook is called once for each of the three blocks of piece 2.
    ASSERT_EQ(3u, swarm_.HandedOff.size());
    EXPECT_EQ(std::make_tuple(2, 0, 16384, 1), swarm_.HandedOff[0]);
    EXPECT_EQ(std::make_tuple(2, 32768, 7232, 0), swarm_.HandedOff[2]);
    EXPECT_TRUE(AlertSeen("Instructing peer [0000ABC1] to cancel (2:32768:7232)")) << AlertText();
    // The source is told once for the whole move, with the last block named, and not once per
    // block.
    ASSERT_EQ(1u, swarm_.SourceLines.size());
    EXPECT_EQ("Piece handoff to peer [0000ABC1] (2:32768:7232)", swarm_.SourceLines[0]);
    // The blocks changed queues but the piece never stopped being in progress, so no other source
    // can choose it.
    EXPECT_EQ(1, Bitfield_Test(aux_, 2));
    EXPECT_EQ(1, Bitfield_Test(aux_, 3));
    // Nothing left that peer 0 can take: no hand-off.
    Slice_RemoveAll(peers_[0].Queue);
    Hold({2});
    // Peer 1 is still busy, but with piece 3, which peer 0 does not announce. The call fails and
    // the victim's queue is untouched.
    EXPECT_EQ(0, Choose(peers_[0], &index, &continued));
    EXPECT_EQ("3 ", Pieces(peers_[1].Queue));
}

// A block the caller's queue refuses stays with the victim as it was (sent), and
// the piece stays in progress while both queues hold blocks of it.
TEST_F(PieceTest, HandoffLeavesRefusedBlocksWithTheVictimUnchanged) {
    Make(10, 2);
    Bitfield_SetAll(peers_[0].Have);
    Slice_AddPiece(peers_[1].Queue, 2);
    SliceMemberStruct *m = nullptr;
    // Each block is marked sent, so a move that resets the state of a block it could not place
    // would be noticed.
    for (int more = Slice_First(peers_[1].Queue, &m); more;
         more = Slice_Next(peers_[1].Queue, m, &m))
        Slice_MarkSent(peers_[1].Queue, m);
    HoldAllBut({2});
    // Room for two blocks, so the third block of the piece, at 32768, is refused.
    Slice_SetMaxMembers(peers_[0].Queue, 2);
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued)) << AlertText();
    ASSERT_EQ(2u, swarm_.HandedOff.size());
    EXPECT_EQ(std::make_tuple(2, 16384, 16384, 1), swarm_.HandedOff[1]);
    int count = 0, sent = 0, state = -1, blocks = 0;
    Slice_GetCount(peers_[1].Queue, &count);
    Slice_GetSentCount(peers_[1].Queue, &sent);
    EXPECT_EQ(1, count);
    EXPECT_EQ(1, sent);
    ASSERT_EQ(1, Slice_Find(peers_[1].Queue, 2, 32768, 7232, &m));
    Slice_GetState(m, &state);
    EXPECT_EQ(SLICE_STATE_SENT, state);
    SliceProgress_GetCount(progress_, 2, &blocks);
    // Two blocks now lie with the caller and one with the victim; the count spans both queues.
    EXPECT_EQ(3, blocks);
    // The caller's blocks of 2 arrive: the victim still holds one, so 2 stays in
    // progress until that one arrives too.
    Slice_RemoveAll(peers_[0].Queue);
    EXPECT_EQ(1, Bitfield_Test(aux_, 2));
    Slice_RemoveAll(peers_[1].Queue);
    EXPECT_EQ(0, Bitfield_Test(aux_, 2));
}

// The default scarcity order asks the swarm when it has no candidate, and returns 0 when nobody is
// busy. Plain sequential order differs here, succeeding with an empty queue.
TEST_F(PieceTest, PeerWithOnlyHeldPiecesGetsNothingWithoutABusySource) {
    Make(6, 2);
    Give(peers_[0], {1, 2});
    Hold({1, 2});
    int index = -1, continued = -1;
    EXPECT_EQ(0, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(1, swarm_.FindCalls);
    EXPECT_EQ(1, Slice_IsEmpty(peers_[0].Queue));
}

TEST_F(PieceTest, ScissorHasNoChooser) {
    Make(6, 2);
    Bitfield_SetAll(peers_[0].Have);
    Piece_SetOrder(picker_, PIECE_ORDER_SCISSOR);
    int index = -1, continued = -1;
    // There are candidates, just no way to choose among them, so the call fails.
    EXPECT_EQ(0, Choose(peers_[0], &index, &continued));
    EXPECT_TRUE(AlertSeen("Unknown piece order mode (4)")) << AlertText();
    EXPECT_EQ(1, Slice_IsEmpty(peers_[0].Queue));
    // The lists are still served first.
    Slice_Add(peers_[1].Queue, 3, 0, 16384);
    Piece_QueuePartial(picker_, peers_[1].Queue);
    EXPECT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(3, index);
    // With nothing to choose, work is handed over.
    Slice_RemoveAll(peers_[0].Queue);
    Slice_AddPiece(peers_[1].Queue, 4);
    HoldAllBut({4});
    // Here no candidate is left, since 4 is in progress at peer 1, and the hand-off works without
    // a chooser.
    EXPECT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ("4 ", Pieces(peers_[0].Queue));
}

// While the content is being checked, only pieces already checked may be chosen. Sequential order
// would otherwise begin at 0, so getting 6 shows that the limit applies.
TEST_F(PieceTest, StartupCheckLimitsTheChoiceToCheckedPieces) {
    Make(8, 1);
    Bitfield_SetAll(peers_[0].Have);
    BitfieldStruct *checked = nullptr;
    Content_GetCheckedBitfield(content_, &checked);
    Bitfield_ClearAll(checked);
    Bitfield_Set(checked, 6);
    content_->Checking = 1;
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    int index = -1, continued = -1;
    ASSERT_EQ(1, Choose(peers_[0], &index, &continued));
    EXPECT_EQ(6, index);
    content_->Checking = 0;
}

// Asking for up to 8 pieces also shows that a run does not spill over from 5 into the unwanted 6.
TEST_F(PieceTest, UnwantedPiecesAreNeverChosen) {
    Make(8, 0);
    BitfieldStruct *wanted = nullptr;
    Content_GetWantedBitfield(content_, &wanted);
    Bitfield_ClearAll(wanted);
    Bitfield_Set(wanted, 5);
    // Mode 4 is left out because it chooses nothing.
    for (int mode : {0, 1, 2, 3, 5}) {
        Piece_SetOrder(picker_, mode);
        int index = -1, continued = -1;
        ASSERT_EQ(1, ChooseWeb(&index, &continued, 8));
        EXPECT_EQ("5 ", Pieces(web_)) << mode;
        Slice_RemoveAll(web_);
    }
}

TEST_F(PieceTest, InvalidInputIsRefused) {
    int index = -1, continued = -1;
    SliceStruct *queue = nullptr;
    // Belongs to no content at first and is bound further down, before blocks are put in it.
    Slice_Create(&queue);
    // No content bound yet.
    EXPECT_EQ(0, Piece_ChooseNext(picker_, queue, nullptr, 0, queue, 1, &index, &continued));
    EXPECT_EQ(0, Piece_SetPriority(picker_, 0));
    Make(8, 1);
    // A peer bitfield of another size (a hostile Bitfield message).
    BitfieldStruct *odd = nullptr;
    Bitfield_Create(&odd);
    // One piece more than the content has. With its bits all set it would offer plenty to choose
    // from, so the refusal rests on the size alone.
    Bitfield_SetSize(odd, 9);
    Bitfield_SetAll(odd);
    EXPECT_EQ(0, Piece_ChooseNext(picker_, queue, odd, 1, queue, 1, &index, &continued));
    EXPECT_TRUE(AlertSeen("Peer bitfield does not match the content (8 pieces)")) << AlertText();
    EXPECT_EQ(1, Slice_IsEmpty(queue));
    // maxPieces below 1 still queues one piece.
    Slice_SetParent(queue, content_);
    Piece_SetOrder(picker_, PIECE_ORDER_SEQUENTIAL);
    // A maximum of 0 is treated as 1.
    EXPECT_EQ(1, Piece_ChooseNext(picker_, queue, nullptr, 0, queue, 0, &index, &continued));
    EXPECT_EQ("0 ", Pieces(queue));
    Slice_RemoveAll(queue);
    Slice_Destroy(&queue);
    Bitfield_Destroy(&odd);
}

// EXPECT_DEATH runs its statement in a child process, so the picker in this process stays intact
// for the next check and for TearDown.
TEST_F(PieceTest, ProgrammingErrorsAreFatal) {
    Make(4, 1);
    // Make has already bound the picker, and a picker can be bound only once.
    EXPECT_DEATH(Piece_SetParent(picker_, content_, nullptr), "Parent handle already set");
    int continued = 0;
    EXPECT_DEATH(Choose(peers_[0], nullptr, &continued), "Pointer is NULL");
    EXPECT_DEATH(Piece_SetOrder(nullptr, 1), "Pointer is NULL");
}

} // namespace
