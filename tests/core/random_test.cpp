// R250 generator: the seeded sequence (reference values worked out from the
// algorithm independently), repeatability, and unpredictable default seeding.
#include <gtest/gtest.h>

#include "core/random.h"
#include "core/random_internal.h" // white-box: checks the record's fields

namespace {

// One generator serves all three cases, so from the second case on it enters Random_Seed already
// 260 draws into another sequence. The expected values then match only if seeding also resets the
// position.
TEST(Random, SeededSequenceIsFixed) {
    struct Case {
        uint32_t seed;
        uint32_t first[3];
        uint32_t at249, at250, at259;
    } cases[] = {
        {0, {0xdefc1d26, 0xf34a8755, 0xd367ec3c}, 0x1cc3a230, 0xa5b6ea98, 0x826b6198},
        {12345, {0xb0329196, 0x0bb0c76a, 0x47fcabd9}, 0xf3563e48, 0x465a86bf, 0x2b0fadaa},
        {0xDEADBEEF, {0x909d59db, 0x97865e60, 0x296d0f9d}, 0x97159f24, 0x69bd913b, 0x8c4e3d82},
    };
    RandomStruct *random = nullptr;
    Random_Create(&random);
    for (const Case &c : cases) {
        Random_Seed(random, c.seed);
        EXPECT_EQ(random->LastSeed, c.seed);
        // 260 draws run ten past the 250-word state: values[249] is the last of the first pass,
        // values[250] the first after it.
        uint32_t values[260];
        for (uint32_t &v : values) {
            v = Random_Next(random);
        }
        EXPECT_EQ(values[0], c.first[0]);
        EXPECT_EQ(values[1], c.first[1]);
        EXPECT_EQ(values[2], c.first[2]);
        EXPECT_EQ(values[249], c.at249);
        EXPECT_EQ(values[250], c.at250); // the index wrapped
        EXPECT_EQ(values[259], c.at259);
        EXPECT_EQ(random->Multiplier, 5221);
    }
    Random_Destroy(&random);
    EXPECT_EQ(random, nullptr);
}

// The draws from a and b alternate, so state shared between the two records would break the match.
TEST(Random, SameSeedSameSequenceAndReseedRestarts) {
    RandomStruct *a = nullptr;
    RandomStruct *b = nullptr;
    Random_Create(&a);
    Random_Create(&b);
    Random_Seed(a, 777);
    Random_Seed(b, 777);
    uint32_t first[40];
    for (uint32_t &v : first) {
        v = Random_Next(a);
        EXPECT_EQ(v, Random_Next(b));
    }
    // By now a is 40 draws in, so replaying first shows that the seed alone decides the sequence.
    Random_Seed(a, 777);
    for (uint32_t v : first) {
        EXPECT_EQ(Random_Next(a), v);
    }
    Random_Destroy(&a);
    Random_Destroy(&b);
}

TEST(Random, CreatedGeneratorsDiffer) {
    RandomStruct *a = nullptr;
    RandomStruct *b = nullptr;
    Random_Create(&a);
    Random_Create(&b);
    // Neither generator is seeded here, so the difference must come from Random_Create. A chance
    // match is tolerated; only 16 equal pairs out of 16 fail.
    int equal = 0;
    for (int k = 0; k < 16; k++) {
        equal += Random_Next(a) == Random_Next(b);
    }
    EXPECT_LT(equal, 16);
    // Reseeding from the system leaves the repeatable sequence.
    RandomStruct *seeded = nullptr;
    Random_Create(&seeded);
    Random_Seed(seeded, 0);
    // Both start from seed 0, so a would repeat seeded's first value if the next call left its
    // state alone.
    Random_Seed(a, 0);
    Random_SeedFromSystem(a);
    EXPECT_NE(Random_Next(a), Random_Next(seeded));
    Random_Destroy(&a);
    Random_Destroy(&b);
    Random_Destroy(&seeded);
}

} // namespace
