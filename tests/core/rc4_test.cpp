// RC4 contexts: RFC 6229 key-stream vectors, streams split across calls, the
// rekeying rule and the key-length limits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/rc4.h"
#include "core/rc4_internal.h" // white-box: checks the record's fields
#include "core/zyl.h"

namespace {

// Writes the high four bits first and in lower case, so 0xb2 becomes "b2" and the text compares
// directly with the vectors.
std::string Hex(const uint8_t *bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t k = 0; k < count; k++) {
        text += digits[bytes[k] >> 4];
        text += digits[bytes[k] & 15];
    }
    return text;
}

// Two digits make one byte: the ten digits of "0102030405" give five.
std::vector<uint8_t> Bytes(const char *hex) {
    std::vector<uint8_t> out(strlen(hex) / 2);
    int count = 0;
    EXPECT_EQ(Zyl_HexToBytes(hex, (int)strlen(hex), out.data(), (int)out.size(), &count), 1);
    return out;
}

// Each case gets a context of its own, because a second key would be mixed into the state the
// first one left.
TEST(Rc4, Rfc6229KeyStream) {
    struct Case {
        const char *key;
        int offset;
        const char *stream;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", 0,
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 240,
         "065902e4b620f6cc36c8589f66432f2bd39d566bc6bce3010768151549f3873f"},
        {"0102030405060708090a0b0c0d0e0f10", 4080,
         "ff38265c1642c1abe8d3c2fe5e572bf8a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const Case &c : cases) {
        Rc4Struct *rc4 = nullptr;
        Rc4_Create(&rc4);
        const std::vector<uint8_t> key = Bytes(c.key);
        Rc4_SetKey(rc4, key.data(), (int)key.size());
        // XOR with zero leaves the key stream itself in the buffer. The stream has no seek, so
        // everything before the offset is generated too: offset 4080 takes 4112 bytes, of which
        // the last 32 are compared.
        std::vector<uint8_t> zeros(c.offset + 32, 0);
        Rc4_Crypt(rc4, zeros.data(), (int64_t)zeros.size());
        EXPECT_EQ(Hex(zeros.data() + c.offset, 32), c.stream) << c.key << " @" << c.offset;
        Rc4_Destroy(&rc4);
        EXPECT_EQ(rc4, nullptr);
    }
}

TEST(Rc4, SplitBuffersGiveTheSameStream) {
    // The seed differs on each run and is printed, so that a failing mix of data and piece sizes
    // can be repeated.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    std::vector<uint8_t> plain(5000);
    for (uint8_t &b : plain) {
        b = (uint8_t)random();
    }
    // The literal's terminating NUL is not part of the key, hence sizeof(key) - 1, which is 26.
    const uint8_t key[] = "a secret of the connection";
    Rc4Struct *whole = nullptr;
    Rc4_Create(&whole);
    Rc4_SetKey(whole, key, sizeof(key) - 1);
    std::vector<uint8_t> once = plain;
    Rc4_Crypt(whole, once.data(), (int64_t)once.size());

    Rc4Struct *pieces = nullptr;
    Rc4_Create(&pieces);
    Rc4_SetKey(pieces, key, sizeof(key) - 1);
    std::vector<uint8_t> split = plain;
    size_t at = 0;
    while (at < split.size()) {
        size_t take = random() % 23; // 0 included: an empty call changes nothing
        // The last piece is cut to what remains: at 4990, a take of 15 becomes 10. A take of 0
        // does not advance, and the loop simply draws again.
        take = take > split.size() - at ? split.size() - at : take;
        Rc4_Crypt(pieces, split.data() + at, (int64_t)take);
        at += take;
    }
    EXPECT_EQ(split, once);
    // Decrypting with a fresh context gives the plain text back.
    Rc4_Init(pieces);
    // Keying without the Rc4_Init before it would permute the used state, and the stream would no
    // longer match the one that encrypted.
    Rc4_SetKey(pieces, key, sizeof(key) - 1);
    Rc4_Crypt(pieces, split.data(), (int64_t)split.size());
    EXPECT_EQ(split, plain);
    Rc4_Destroy(&whole);
    Rc4_Destroy(&pieces);
}

// Rc4_SetKey does not start over by itself: it works on whatever permutation S holds. Whoever
// reuses a context for a new stream must therefore call Rc4_Init first, which the second half of
// the test checks against a context keyed once.
TEST(Rc4, SecondKeyPermutesTheCurrentState) {
    const uint8_t first[] = {1, 2, 3};
    const uint8_t second[] = {9, 8, 7, 6};
    Rc4Struct *twice = nullptr;
    Rc4Struct *fresh = nullptr;
    Rc4_Create(&twice);
    Rc4_Create(&fresh);
    Rc4_SetKey(twice, first, 3);
    Rc4_SetKey(twice, second, 4);
    Rc4_SetKey(fresh, second, 4);
    EXPECT_NE(memcmp(twice->S, fresh->S, 256), 0);
    // The length is that of the latest key, not the sum of 3 and 4.
    EXPECT_EQ(twice->KeyLength, 4);
    Rc4_Init(twice);
    Rc4_SetKey(twice, second, 4);
    EXPECT_EQ(memcmp(twice->S, fresh->S, 256), 0);
    Rc4_Destroy(&twice);
    Rc4_Destroy(&fresh);
}

// A look ahead gives the bytes the stream gives next and leaves the stream where
// it was, at any position and across the eight-byte steps.
TEST(Rc4, PeekShowsTheNextBytesWithoutConsumingThem) {
    const uint8_t key[] = {0x61, 0x8a, 0x63, 0xd2, 0xfb};
    Rc4Struct *stream = nullptr;
    Rc4Struct *reference = nullptr;
    Rc4_Create(&stream);
    Rc4_Create(&reference);
    Rc4_SetKey(stream, key, sizeof key);
    Rc4_SetKey(reference, key, sizeof key);
    // The counts add to what earlier rounds used, as each round also takes 19 bytes. The looks
    // therefore start at stream positions 0, 22 and 54.
    for (int consumed : {0, 3, 13}) {
        std::vector<uint8_t> skip(consumed, 0);
        Rc4_Crypt(stream, skip.data(), consumed);
        // This encrypts skip a second time, which does no harm: only the number of bytes moves the
        // stream, not their content.
        Rc4_Crypt(reference, skip.data(), consumed);
        // 19 bytes are two eight-byte steps and a rest of three.
        uint8_t looked[19] = {0};
        uint8_t next[19] = {0};
        EXPECT_EQ(Rc4_Peek(stream, looked, sizeof looked), 1);
        Rc4_Crypt(reference, next, sizeof next);
        EXPECT_EQ(Hex(looked, sizeof looked), Hex(next, sizeof next)) << consumed;
        // Drawing the same bytes from stream proves the look consumed nothing, and brings both
        // contexts level again for the next round.
        uint8_t again[19] = {0};
        Rc4_Crypt(stream, again, sizeof again);
        EXPECT_EQ(Hex(again, sizeof again), Hex(next, sizeof next)) << consumed;
    }
    Rc4_Destroy(&stream);
    Rc4_Destroy(&reference);
}

TEST(Rc4DeathTest, KeyLengthLimits) {
    // The buffer really holds 256 bytes, so the refused length still describes valid memory.
    std::vector<uint8_t> key(256, 0x11);
    Rc4Struct *rc4 = nullptr;
    Rc4_Create(&rc4);
    EXPECT_EQ(Rc4_SetKey(rc4, key.data(), 255), 1);
    // The dying call runs in a child process, so rc4 stays usable here for the next check and for
    // Rc4_Destroy. The parentheses are escaped because the expected message is a regular
    // expression.
    EXPECT_DEATH(Rc4_SetKey(rc4, key.data(), 256), "Key length too long \\(256 > 256\\)");
    EXPECT_DEATH(Rc4_SetKey(rc4, key.data(), 0), "Key length too short \\(0 < 1\\)");
    Rc4_Destroy(&rc4);
}

} // namespace
