// Member pool: fixed and string modes, reset, counters, alignment, the leak
// report and the fatal checks on misuse.
#include "core/pool.h"
#include "core/zyl.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Gathers what CapturePoolLog receives. It sits at namespace scope because the console callback is
// a plain function with no context argument, and text is appended, so a test clears it before
// installing the callback.
std::string g_poolLog;
int CapturePoolLog(const char *text) {
    g_poolLog += text;
    return 1;
}

// Gives each test a fresh pool with no member size set, so a test configures it before its first
// allocation. TearDown destroys the pool even after a failed ASSERT. EXPECT_DEATH runs its
// statement in a child process, so the pool here stays usable after an expected stop.
struct PoolFixture : ::testing::Test {
    PoolStruct *pool = nullptr;
    void SetUp() override { ASSERT_EQ(1, POOL_CREATE(pool)); }
    void TearDown() override { Pool_Destroy(&pool); }
    void Fixed(int size, int perChunk) {
        Pool_SetMemberSize(pool, size);
        Pool_SetMembersPerChunk(pool, perChunk);
    }
};

TEST_F(PoolFixture, FixedMembersAreDistinctAlignedAndReusedLastFreedFirst) {
    Fixed(24, 4);
    std::vector<void *> members;
    for (int i = 0; i < 10; i++) { // spans three chunks
        void *member = POOL_ALLOC(pool, 24);
        ASSERT_NE(nullptr, member);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(member) % 16);
        // Each member is filled with its own value, so an overlap with a later member would show
        // up in byte 23, the last one.
        memset(member, i + 1, 24);
        members.push_back(member);
    }
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(i + 1, static_cast<unsigned char *>(members[i])[23]) << "members overlap";
    }
    int inUse = 0, peak = 0;
    Pool_GetInUse(pool, &inUse);
    EXPECT_EQ(10, inUse);
    // POOL_FREE sets the pointer it is given to null, so the address is saved first to compare
    // with the next allocation.
    void *freed = members[3];
    EXPECT_EQ(1, POOL_FREE(pool, members[3], 24));
    EXPECT_EQ(nullptr, members[3]);
    void *again = POOL_ALLOC(pool, 24);
    EXPECT_EQ(freed, again);
    // Member 3 was filled with 3 + 1 = 4, and without the clear switch a reused slot is not wiped.
    EXPECT_EQ(4, static_cast<unsigned char *>(again)[0]) << "a reused member keeps its bytes";
    members[3] = again;
    for (void *&member : members) {
        POOL_FREE(pool, member, 24);
    }
    Pool_GetInUse(pool, &inUse);
    Pool_GetPeak(pool, &peak);
    EXPECT_EQ(0, inUse);
    // The free and reallocation took the count from 10 to 9 and back to 10, so the peak never
    // reached 11. Freeing the members does not lower it.
    EXPECT_EQ(10, peak);
    void *none = nullptr;
    EXPECT_EQ(1, POOL_FREE(pool, none, 24)); // null is ignored
}

TEST_F(PoolFixture, ClearSwitchZeroFillsReusedMembers) {
    Fixed(32, 2);
    Pool_SetClear(pool, 1);
    void *member = POOL_ALLOC(pool, 32);
    // Dirties the slot so that the zeros read later must come from the pool and not from memory
    // that was zero to begin with.
    memset(member, 0xAB, 32);
    POOL_FREE(pool, member, 32);
    unsigned char *again = static_cast<unsigned char *>(POOL_ALLOC(pool, 32));
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(0, again[i]);
    }
    POOL_FREE(pool, again, 32);
}

TEST_F(PoolFixture, FixedResetKeepsChunksAndFreesEveryMember) {
    Fixed(40, 8);
    for (int i = 0; i < 20; i++) {
        POOL_ALLOC(pool, 40);
    }
    int64_t before = 0, after = 0;
    Pool_GetBytesHeld(pool, &before);
    // 20 members at 8 per chunk need three chunks, which is 24 slots or 960 bytes before any
    // overhead, so more than 800 bytes are held.
    EXPECT_GT(before, 20 * 40);
    Pool_Reset(pool);
    Pool_GetBytesHeld(pool, &after);
    EXPECT_EQ(before, after);
    EXPECT_EQ(1, Pool_CheckInvariants(pool)); // uncarved chunks after the reset
    int inUse = -1, peak = -1;
    Pool_GetInUse(pool, &inUse);
    Pool_GetPeak(pool, &peak);
    EXPECT_EQ(0, inUse);
    // A reset starts the peak over as well, unlike freeing the members one by one.
    EXPECT_EQ(0, peak);
    for (int i = 0; i < 24; i++) { // all three chunks are free again: no growth
        POOL_ALLOC(pool, 40);
    }
    Pool_GetBytesHeld(pool, &after);
    EXPECT_EQ(before, after);
    // Hands back the 24 members at once, so the destroy in TearDown has none in use to report.
    Pool_Reset(pool);
}

TEST_F(PoolFixture, StringModeBumpsAndGivesLargeRequestsTheirOwnChunk) {
    // This has to come before the switch to string mode, which is fatal unless there is exactly
    // one member per chunk.
    Pool_SetMembersPerChunk(pool, 1);
    Pool_SetMemberSize(pool, 256);
    Pool_SetStringMode(pool, 1);
    char *a = static_cast<char *>(POOL_ALLOC(pool, 10));
    char *b = static_cast<char *>(POOL_ALLOC(pool, 7));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 16);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 16);
    EXPECT_GE(b - a, 10);
    int64_t small = 0;
    Pool_GetBytesHeld(pool, &small);
    char *big = static_cast<char *>(POOL_ALLOC(pool, 5000));
    memset(big, 'x', 5000);
    int64_t grown = 0;
    Pool_GetBytesHeld(pool, &grown);
    EXPECT_GE(grown - small, 5000);
    // The large request adds its 5000 bytes and less than 256 more.
    EXPECT_LT(grown - small, 5000 + 256);
    char *after = static_cast<char *>(POOL_ALLOC(pool, 8)); // fits the first chunk again
    EXPECT_TRUE(after > b && after < a + 512);
    POOL_FREE(pool, a, 10); // counts only
    int inUse = 0;
    Pool_GetInUse(pool, &inUse);
    // Four allocations (a, b, big, after) less one free leave 3.
    EXPECT_EQ(3, inUse);
    Pool_Reset(pool);
    Pool_GetBytesHeld(pool, &grown);
    // In string mode a reset gives the chunks back, while in fixed mode it keeps them.
    EXPECT_EQ(0, grown);
}

TEST_F(PoolFixture, ChangingTheSlotSizeDropsTheChunks) {
    Fixed(16, 4);
    POOL_ALLOC(pool, 16);
    Pool_SetMemberSize(pool, 12); // same 16-byte slot: chunks kept
    int64_t held = 0;
    Pool_GetBytesHeld(pool, &held);
    EXPECT_GT(held, 0);
    Pool_SetMemberSize(pool, 48);
    Pool_GetBytesHeld(pool, &held);
    EXPECT_EQ(0, held);
}

TEST(Pool, DestroyReportsMembersStillInUseWithTheCreator) {
    PoolStruct *pool = nullptr;
    // Calls the function directly with a made-up file and line, so the leak report has a known
    // creator to match.
    Pool_Create(&pool, "creator.cpp", 77);
    Pool_SetMemberSize(pool, 8);
    Pool_SetMembersPerChunk(pool, 10);
    POOL_ALLOC(pool, 8);
    POOL_ALLOC(pool, 8);
    g_poolLog.clear();
    Zyl_SetConsoleCallback(CapturePoolLog);
    // Members still in use are reported but do not make the destroy fail: it returns 1 and sets
    // the pointer to null.
    EXPECT_EQ(1, Pool_Destroy(&pool));
    Zyl_SetConsoleCallback(nullptr);
    EXPECT_EQ(nullptr, pool);
    EXPECT_NE(std::string::npos,
              g_poolLog.find("Not all pool memory was freed (2) for (creator.cpp/77)"))
        << g_poolLog;
    EXPECT_EQ(1, Pool_Destroy(&pool)); // null accepted
}

TEST(Pool, RandomAllocFreeKeepsMembersIntact) {
    unsigned seed = std::random_device{}();
    // The seed differs on each run, so it is attached to every failure message to let a failing
    // sequence be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    PoolStruct *pool = nullptr;
    POOL_CREATE(pool);
    Pool_SetMemberSize(pool, 20);
    Pool_SetMembersPerChunk(pool, 7);
    std::vector<uint32_t *> live;
    for (int step = 0; step < 20000; step++) {
        // About two steps in three allocate, so the live set grows by roughly a third of a member
        // per step, to some 6,700 at the end.
        if (live.empty() || random() % 3 != 0) {
            uint32_t *member = static_cast<uint32_t *>(POOL_ALLOC(pool, 20));
            // Stamps the first and last of the five 32-bit words. If they differ when the member
            // is freed, something else wrote into it.
            member[0] = member[4] = (uint32_t)step;
            live.push_back(member);
        } else {
            size_t at = random() % live.size();
            ASSERT_EQ(live[at][0], live[at][4]);
            POOL_FREE(pool, live[at], 20);
            // Fills the gap with the last entry to avoid shifting the rest. If the freed entry is
            // itself the last, this copies its null and the pop removes it.
            live[at] = live.back();
            live.pop_back();
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(1, Pool_CheckInvariants(pool));
        }
    }
    EXPECT_EQ(1, Pool_CheckInvariants(pool));
    int inUse = 0;
    Pool_GetInUse(pool, &inUse);
    EXPECT_EQ((int)live.size(), inUse);
    Pool_Reset(pool);
    Pool_Destroy(&pool);
}

using PoolDeath = PoolFixture;

TEST_F(PoolDeath, DoubleFreeStopsWithTheDescriptorFound) {
    Fixed(24, 4);
    void *member = POOL_ALLOC(pool, 24);
    // The first free sets member to null, and freeing null is ignored, so a second free needs this
    // copy of the address.
    void *copy = member;
    POOL_FREE(pool, member, 24);
    // The second bracket must hold a nonzero digit: the address lies in one of the pool's chunks,
    // so a descriptor is found. For a foreign pointer the same bracket is all zeros.
    EXPECT_DEATH(POOL_FREE(pool, copy, 24),
                 "Unable to find member to free \\[0x[0-9A-Fa-f]+\\] \\[0x[0-9A-Fa-f]*[1-9A-Fa-f]");
}

TEST_F(PoolDeath, ForeignOrMisalignedMemberStops) {
    Fixed(24, 4);
    char *member = static_cast<char *>(POOL_ALLOC(pool, 24));
    void *inside = member + 8;
    EXPECT_DEATH(POOL_FREE(pool, inside, 24), "Unable to find member to free");
    int local = 0;
    void *foreign = &local;
    EXPECT_DEATH(POOL_FREE(pool, foreign, 24),
                 "Unable to find member to free \\[0x[0-9A-Fa-f]+\\] \\[0x0+\\]");
    POOL_FREE(pool, member, 24);
}

// The free check reads a member's slot header: neither another pool's member
// nor a pointer into a member whose bytes copy a real header passes it.
TEST_F(PoolDeath, OtherPoolsMembersAndCopiedHeadersStop) {
    Fixed(48, 4);
    PoolStruct *other = nullptr;
    POOL_CREATE(other);
    Pool_SetMemberSize(other, 48);
    Pool_SetMembersPerChunk(other, 4);
    std::vector<void *> mine, theirs;
    for (int i = 0; i < 12; i++) { // interleaved chunks, so the pools' spans overlap
        mine.push_back(POOL_ALLOC(pool, 48));
        theirs.push_back(POOL_ALLOC(other, 48));
    }
    EXPECT_DEATH(POOL_FREE(pool, theirs[5], 48),
                 "Unable to find member to free \\[0x[0-9A-Fa-f]+\\] \\[0x0+\\]");
    // mine[7]'s first bytes become mine[2]'s header: a pointer 16 bytes into
    // mine[7] then sits behind a header with the pool's mark and a real index.
    char *host = static_cast<char *>(mine[7]);
    // A slot's header is the 16 bytes before its member. Only mine[7]'s own bytes are overwritten,
    // not its header, so mine[7] can still be freed below.
    memcpy(host, static_cast<char *>(mine[2]) - 16, 16);
    void *inside = host + 16;
    EXPECT_DEATH(POOL_FREE(pool, inside, 48), "Unable to find member to free");
    for (void *&member : mine)
        POOL_FREE(pool, member, 48);
    for (void *&member : theirs)
        POOL_FREE(other, member, 48);
    Pool_Destroy(&other);
}

TEST_F(PoolFixture, ChunksOfDifferentSizesAllTakeTheirMembersBack) {
    Fixed(32, 2);
    std::vector<void *> members;
    for (int i = 0; i < 3; i++)
        members.push_back(POOL_ALLOC(pool, 32));
    // The first 3 members took two chunks of 2. The next 150 at 7 per chunk need 22 more, so
    // chunks of both sizes exist side by side.
    Pool_SetMembersPerChunk(pool, 7);
    for (int i = 0; i < 150; i++) // enough chunks that the chunk table grows
        members.push_back(POOL_ALLOC(pool, 32));
    // Frees the even entries and then the odd ones, so members go back in a different order from
    // the one they were handed out in.
    for (size_t i = 0; i < members.size(); i += 2)
        POOL_FREE(pool, members[i], 32);
    for (size_t i = 1; i < members.size(); i += 2)
        POOL_FREE(pool, members[i], 32);
    int inUse = -1;
    Pool_GetInUse(pool, &inUse);
    EXPECT_EQ(0, inUse);
    Pool_CheckInvariants(pool);
}

TEST_F(PoolDeath, MembersDroppedByResetCannotBeFreed) {
    Fixed(16, 2);
    std::vector<void *> members;
    for (int i = 0; i < 6; i++) { // three chunks
        members.push_back(POOL_ALLOC(pool, 16));
    }
    Pool_Reset(pool);
    void *fresh = POOL_ALLOC(pool, 16); // carves one chunk again
    for (void *old : members) {
        // The new member may reuse an old address, which is then valid to free, so that one is
        // skipped. One stale address is enough for the check.
        if (old != fresh) {
            EXPECT_DEATH(POOL_FREE(pool, old, 16),
                         "Unable to find member to free \\[0x[0-9A-Fa-f]+\\] "
                         "\\[0x[0-9A-Fa-f]*[1-9A-Fa-f]");
            break;
        }
    }
    POOL_FREE(pool, fresh, 16);
}

TEST_F(PoolDeath, WrongSizeStopsEvenWithinTheSameSlot) {
    Fixed(20, 4);
    // The size is compared with the configured 20, not with the slot: 20 and 24 both round up to
    // 32 bytes, yet 24 is refused.
    EXPECT_DEATH(POOL_ALLOC(pool, 24), "Invalid pool member size \\(24 != 20\\) from \\(");
    void *member = POOL_ALLOC(pool, 20);
    EXPECT_DEATH(POOL_FREE(pool, member, 16), "Invalid pool member size \\(16 != 20\\)");
    POOL_FREE(pool, member, 20);
}

TEST_F(PoolDeath, StringModeNeedsOneMemberPerChunk) {
    Fixed(64, 10);
    EXPECT_DEATH(Pool_SetStringMode(pool, 1),
                 "Member chunk size must be 1 to use String Mode \\(10 != 1\\)");
}

TEST(PoolDeathNull, NullAndWrongTagAreFatal) {
    EXPECT_DEATH(Pool_Reset(nullptr), "Pointer is NULL");
    // Holds nothing but a tag that is not the pool's, so the reset has to stop on the tag itself.
    struct Fake {
        const char *Tag;
    } fake = {"other"};
    EXPECT_DEATH(Pool_Reset(reinterpret_cast<PoolStruct *>(&fake)), "Struct mismatch pointer");
}

} // namespace
