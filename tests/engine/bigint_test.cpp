// Big integers: conversions, arithmetic edges, and modular exponentiation
// checked against python3's pow on random 768-bit operands.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bigint.h"
#include "engine/bigint_internal.h"
#include "tests/support/support.h"

namespace {

// The 768-bit prime of the key exchange.
const char kKeyExchangePrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3621"
    "0000000000090563";

// Ties one BigIntStruct to a scope, so a test that returns early from a failed ASSERT still
// destroys its numbers. A default Big serves the tests as zero or as a place for results.
struct Big {
    BigIntStruct *v = nullptr;
    Big() { BigInt_Create(&v); }
    // Delegates to the default constructor so that v exists before the digits are parsed into it.
    explicit Big(const char *hex) : Big() { EXPECT_EQ(1, BigInt_FromHex(v, hex)); }
    ~Big() { BigInt_Destroy(&v); }
    // Writes the number as whole bytes, most significant first, so a value with an odd count of
    // digits gains a zero: 0x100 becomes "0100". Expected strings in the tables below must be
    // written the same way.
    std::string Hex() const {
        // The extra byte keeps the buffer from being empty when the number is zero.
        std::vector<uint8_t> bytes((size_t)BigInt_NumBytes(v) + 1);
        int count = 0;
        EXPECT_EQ(1, BigInt_ToBytes(bytes.data(), v, (int)bytes.size(), &count));
        std::string out = v->Negative ? "-" : "";
        char pair[3];
        for (int i = 0; i < count; i++) {
            snprintf(pair, sizeof pair, "%02x", bytes[i]);
            out += pair;
        }
        // Zero has no bytes and comes back as "0", without a sign whatever Negative holds.
        return count == 0 ? "0" : out;
    }
};

// Makes one digit per four bits, rounding down, so 33 bits give 8 digits. Leading digits may be
// zero, which makes bits an upper limit on the size.
std::string RandomHex(std::mt19937_64 &rng, int bits) {
    std::string hex;
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < bits / 4; i++)
        hex += digits[rng() % 16];
    return hex;
}

TEST(BigInt, ConversionsAndEdges) {
    Big v;
    uint8_t bytes[96] = {0};
    // bytes[0] stays zero, so the 96 input bytes hold a 95-byte number and the leading zero must
    // not be counted.
    for (int i = 1; i < 96; i++)
        bytes[i] = (uint8_t)i;
    ASSERT_EQ(1, BigInt_FromBytes(96, v.v, bytes));
    EXPECT_EQ(95, BigInt_NumBytes(v.v));
    uint8_t out[95];
    int count = -1;
    EXPECT_EQ(0, BigInt_ToBytes(out, v.v, 94, &count)); // one byte short: nothing written
    EXPECT_EQ(0, count);
    ASSERT_EQ(1, BigInt_ToBytes(out, v.v, 95, &count));
    EXPECT_EQ(95, count);
    EXPECT_EQ(0, memcmp(out, bytes + 1, 95));

    Big negative("-ff");
    EXPECT_EQ("-ff", negative.Hex());
    Big empty;
    // Without a digit there is no number: both an empty string and a lone sign are refused.
    EXPECT_EQ(0, BigInt_FromHex(empty.v, ""));
    EXPECT_EQ(0, BigInt_FromHex(empty.v, "-"));

    Big grown;
    // Asking for 65 words gives 128, so capacity is rounded up and not matched to the request.
    BigInt_Expand(grown.v, 65);
    EXPECT_EQ(128, grown.v->Capacity);

    EXPECT_EQ(0, BigInt_WordBits(0));
    EXPECT_EQ(32, BigInt_WordBits(0x80000000u));
    EXPECT_EQ(9, BigInt_WordBits(0x1FFu));
    // The magnitude ff has bits 0 to 7 set, so 7 is its top bit. Positions below zero or past the
    // stored words read as 0, and the sign plays no part.
    EXPECT_EQ(0, BigInt_TestBit(negative.v, -1));
    EXPECT_EQ(1, BigInt_TestBit(negative.v, 7));
    EXPECT_EQ(0, BigInt_TestBit(negative.v, 64));
}

TEST(BigInt, SignedArithmeticAndShifts) {
    struct Case {
        const char *a, *b, *sum, *difference, *product;
    } cases[] = {
        {"ff", "1", "0100", "fe", "ff"},
        {"-ff", "1", "-fe", "-0100", "-ff"},
        {"1", "ffffffffffffffff", "010000000000000000", "-fffffffffffffffe", "ffffffffffffffff"},
        {"-10", "-10", "-20", "0", "0100"},
    };
    // The rows cover carries and borrows that run through a whole 64-bit value, results that
    // change sign, and equal negatives whose difference is a plain "0".
    for (const Case &c : cases) {
        Big a(c.a), b(c.b), r, t;
        BigInt_Add(r.v, a.v, b.v);
        EXPECT_EQ(c.sum, r.Hex()) << c.a << " + " << c.b;
        BigInt_Sub(r.v, a.v, b.v);
        EXPECT_EQ(c.difference, r.Hex()) << c.a << " - " << c.b;
        BigInt_Mul(r.v, t.v, a.v, b.v);
        EXPECT_EQ(c.product, r.Hex()) << c.a << " * " << c.b;
    }
    Big a("1"), r;
    // 1 shifted by 100 is a single bit at position 100, hence 101 bits. The shift back then runs
    // in place, with r as both source and result.
    BigInt_ShiftLeft(r.v, a.v, 100);
    EXPECT_EQ(101, BigInt_NumBits(r.v));
    BigInt_ShiftRight1(r.v, r.v);
    EXPECT_EQ(100, BigInt_NumBits(r.v));
    Big small("1"), big("100000000");
    // The unsigned subtraction reports 0 when the second number is larger, as it has no way to
    // give a negative result.
    EXPECT_EQ(0, BigInt_USub(r.v, small.v, big.v));
    EXPECT_LT(BigInt_Compare(small.v, big.v), 0);
}

TEST(BigInt, ModExpSmallCases) {
    struct Case {
        const char *base, *exponent, *modulus, *result;
    } cases[] = {
        {"2", "5", "7", "04"},
        {"1234", "0", "7", "01"},
        {"5", "3", "1", "0"},
        {"2", "a", "400", "0"}, // even modulus
        {"ffffffffffffffffffff", "3", "fffffffb", "3177db65"},
    };
    // All columns are hexadecimal: 2^5 is 32, which leaves 4 modulo 7, and exponent "a" is ten, so
    // 2^10 is exactly 0x400 and leaves 0.
    for (const Case &c : cases) {
        Big b(c.base), e(c.exponent), m(c.modulus), r;
        ASSERT_EQ(1, BigInt_ModExp(r.v, b.v, e.v, m.v));
        EXPECT_EQ(c.result, r.Hex()) << c.base << "^" << c.exponent << " mod " << c.modulus;
    }
    // A default Big is zero, and a zero modulus must be refused by both calls.
    Big zero, b("2"), r;
    EXPECT_EQ(0, BigInt_ModExp(r.v, b.v, b.v, zero.v));
    EXPECT_EQ(0, BigInt_Mod(r.v, r.v, b.v, zero.v));
}

TEST(BigInt, ModExpMatchesPython) {
    if (!testsupport::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    std::random_device device;
    uint64_t seed = ((uint64_t)device() << 32) | device();
    std::mt19937_64 rng(seed);
    // The operands differ on each run, so the seed is printed to let a failing run be repeated.
    printf("seed %llu\n", (unsigned long long)seed);

    struct Triple {
        std::string base, exponent, modulus;
    };
    std::vector<Triple> triples;
    for (int i = 0; i < 20; i++)
        triples.push_back({RandomHex(rng, 768), RandomHex(rng, 160), kKeyExchangePrime});
    for (int i = 0; i < 20; i++) {
        // Used as drawn, so even moduli turn up here as well as odd ones.
        std::string modulus = RandomHex(rng, 768);
        triples.push_back({RandomHex(rng, 768), RandomHex(rng, 768), modulus});
    }
    // The base is twice as wide as the modulus and so has to be reduced.
    triples.push_back({RandomHex(rng, 1536), RandomHex(rng, 768), kKeyExchangePrime});
    // Every limb all ones: the longest carry runs and the final subtraction.
    const std::string ones768(192, 'f'), ones1024(256, 'f');
    triples.push_back({ones768, ones768, kKeyExchangePrime});
    // The base ends in e, which makes it the modulus minus one. Raised to an odd exponent it must
    // come back unchanged.
    triples.push_back({ones768.substr(1) + "e", ones768, ones768});
    // Base and modulus are equal here, so the result must be zero.
    triples.push_back({ones1024, ones1024.substr(0, 200), ones1024});
    // Exponents whose windows meet the edges: one bit, the top bit alone, runs of
    // zeros longer than a window between set bits, all ones, a last window
    // shorter than the others.
    const std::string zeros(150, '0');
    for (const std::string &exponent :
         {std::string("1"), std::string("2"), std::string("3"), "1" + zeros, "1" + zeros + "1",
          "8" + zeros + "00001", "41" + zeros + "1f", std::string(190, 'f'),
          std::string("10000000000000000000000000000000000000000000000000000000000000003")})
        triples.push_back({RandomHex(rng, 768), exponent, kKeyExchangePrime});
    // Odd moduli of other sizes: an odd count of 32-bit words, the 1024-bit size
    // the exponentiation unrolls for, and sizes between.
    for (int bits : {33, 96, 200, 544, 1000, 1024, 1056}) {
        std::string modulus = RandomHex(rng, bits);
        // Replacing the last digit with an odd one makes the modulus odd at any size.
        modulus.back() = "13579bdf"[rng() % 8];
        triples.push_back({RandomHex(rng, bits + 64), RandomHex(rng, 300), modulus});
    }

    testsupport::TempDir dir;
    std::ostringstream script;
    script << "import sys\n";
    // Prints one line per triple in the same order, which is how answers are matched up later. A
    // zero modulus prints "none", since Python's pow would raise an error and end the script.
    for (const Triple &t : triples)
        script << "m=int('" << t.modulus << "',16)\nprint(format(pow(int('" << t.base
               << "',16),int('" << t.exponent << "',16),m),'x') if m else 'none')\n";
    testsupport::WriteFile(dir / "pow.py", script.str());
    std::string output;
    // The slash binds tighter than the plus, so the path is joined before the command is put
    // together.
    ASSERT_EQ(0, testsupport::RunCommand("python3 " + dir / "pow.py", &output));
    std::istringstream lines(output);

    for (const Triple &t : triples) {
        std::string expected;
        // The line is read before the "none" check, so a skipped triple still uses up its answer.
        std::getline(lines, expected);
        Big b(t.base.c_str()), e(t.exponent.c_str()), m(t.modulus.c_str()), r;
        if (expected == "none")
            continue;
        // Both kernels: the carry-chain rows where the processor has them, and
        // the portable rows.
        for (int portable : {0, 1}) {
            BigInt_SetPortableRows(portable);
            ASSERT_EQ(1, BigInt_ModExp(r.v, b.v, e.v, m.v));
            std::string ours = r.Hex();
            // Python prints no leading zeros while Hex pads to whole bytes, so "04" is cut to "4".
            // The size check keeps a lone "0".
            while (ours.size() > 1 && ours[0] == '0')
                ours.erase(0, 1);
            EXPECT_EQ(expected, ours)
                << "seed " << seed << " modulus " << t.modulus << " portable " << portable;
        }
        // The choice of rows outlives this loop, so it is put back to the default for whatever
        // runs next.
        BigInt_SetPortableRows(0);
    }
}

} // namespace
