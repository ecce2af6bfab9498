// Bounded strings and text-to-number conversions: bounds, case folding, searches
// and the handling of bad and over-long input.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "core/zyl.h"
#include "tests/support/log_capture.h"

namespace {

// Pins down the text functions by example, mostly with tables that pair an input with the expected
// result and output. Outputs often start from a filler such as 99, -1 or '#', so a test can tell
// whether a call really wrote them, on failure too. The bounded calls take the buffer size with
// its NUL and answer 0 when they had to cut, leaving a terminated text behind. The strict parsers
// refuse a text with anything left over, whereas the Atoi family reads as far as it can. The tests
// do not depend on each other's order.
TEST(ZylStr, BoundedCopyAndAppend) {
    char buffer[6];
    EXPECT_EQ(Zyl_StrCopy(buffer, "abcde", sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "abcde");
    // Six bytes hold five characters and the NUL, so the copy stops after "abcde" and the 0 tells
    // the caller of the loss.
    EXPECT_EQ(Zyl_StrCopy(buffer, "abcdefgh", sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(Zyl_StrCopy(buffer, "ab", sizeof(buffer)), 1);
    EXPECT_EQ(Zyl_StrAppend(buffer, "cd", sizeof(buffer)), 1);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(Zyl_StrAppend(buffer, "efg", sizeof(buffer)), 0); // cut: reported
    EXPECT_STREQ(buffer, "abcde");
    char until[8];
    // The last argument counts characters, not buffer bytes. The NUL comes on top, so the limit of
    // 7 suits the 8-byte buffer.
    Zyl_StrCopyUntil(until, "key=value", '=', 7);
    EXPECT_STREQ(until, "key");
    Zyl_StrCopyUntil(until, "abcdefghij", '=', 4);
    EXPECT_STREQ(until, "abcd");
    char big[16] = "x";
    Zyl_StrAppendUnbounded(big, "yz");
    // big + 3 is the NUL after "xyz", so this copy acts as an append.
    Zyl_StrCopyUnbounded(big + 3, "!");
    EXPECT_STREQ(big, "xyz!");
}

// Control characters are written out whole or not at all; everything else is
// kept byte for byte.
TEST(ZylStr, EscapeControls) {
    // The size includes the NUL: the pair C2 9B becomes eight characters and so needs 9. U+00A0 is
    // no control character and stays. Backslashes are not escaped either, so a written "\n" and an
    // escaped line feed look the same in the output.
    const struct {
        const char *text;
        int size;
        const char *escaped;
        int complete;
    } cases[] = {
        {"one\ntwo\r\tthree", 64, "one\\ntwo\\r\\tthree", 1},
        {"\x1b[2J\x7f\x01", 64, "\\x1B[2J\\x7F\\x01", 1},
        {"csi \xc2\x9b m", 64, "csi \\xC2\\x9B m", 1},
        {"caf\xc3\xa9 \xc2\xa0 C:\\dir\\n", 64, "caf\xc3\xa9 \xc2\xa0 C:\\dir\\n", 1},
        {"ab\ncd", 4, "ab", 0}, // "\n" does not fit after "ab": left out whole
        {"ab\x1b", 6, "ab", 0}, // nor "\x1B"
        {"\xc2\x9b", 8, "", 0}, // the pair is one escape: never half of it
        {"\xc2\x9b", 9, "\\xC2\\x9B", 1},
        {"", 1, "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        char out[64];
        // With no zero byte left in the buffer, a missing terminator would make the comparison run
        // on into the '#' filler.
        memset(out, '#', sizeof(out));
        EXPECT_EQ(Zyl_StrEscapeControls(out, c.text, c.size), c.complete);
        EXPECT_STREQ(out, c.escaped);
    }
}

// A text too long loses its middle, its start and end kept whole to the last
// byte the size allows, and no UTF-8 character in two.
TEST(ZylStr, ShortenMiddle) {
    // The size less the NUL and three dots is shared out, with an odd byte going to the start:
    // size 9 leaves 5, so 3 in front and 2 behind. A side that would split a character gives up
    // those bytes, and the other side does not gain them. The literal with é is in two pieces
    // because the c after it would be read as another hex digit.
    const struct {
        const char *text;
        int size;
        const char *shortened;
        int complete;
    } cases[] = {
        {"/home/player/games/launcher/skin.html", 64, "/home/player/games/launcher/skin.html", 1},
        {"abcdefghij", 11, "abcdefghij", 1},
        {"abcdefghij", 10, "abc...hij", 0},
        {"abcdefghijk", 9, "abc...jk", 0},
        {"ab\xc3\xa9"
         "cdefgh",
         9, "ab...gh", 0},                     // the start ends before the é it would split
        {"abcdefg\xc3\xa9h", 9, "abc...h", 0}, // the end starts after it
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 9, "\xe2\x82\xac...",
         0}, // no room for a 3-byte end
        {"abcdefgh", 5, "a...", 0},
        {"abcdefgh", 4, "abc", 0}, // no room for the gap: the start only
        {"abc", 1, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shortened);
        char out[64];
        memset(out, '#', sizeof(out));
        EXPECT_EQ(Zyl_StrShortenMiddle(out, c.text, c.size), c.complete);
        EXPECT_STREQ(out, c.shortened);
        // The length must leave room for the NUL in each case, including size 1, where just the
        // empty text fits.
        EXPECT_LT((int)strlen(out), c.size);
    }
    // In place, as the copies may be.
    char text[] = "the quick brown fox jumps over the lazy dog";
    // Size 16 leaves 12 bytes beside the dots, six from each end. Source and target are the same
    // buffer, so the end has to be moved without being overwritten first.
    EXPECT_EQ(Zyl_StrShortenMiddle(text, text, 16), 0);
    EXPECT_STREQ(text, "the qu...zy dog");
}

TEST(ZylStr, CaseAndOrder) {
    char text[] = "MiXed 1!";
    Zyl_StrUpper(text);
    EXPECT_STREQ(text, "MIXED 1!");
    Zyl_StrLower(text);
    EXPECT_STREQ(text, "mixed 1!");
    Zyl_StrReverse(text);
    EXPECT_STREQ(text, "!1 dexim");
    // Only ASCII letters fold: UTF-8 bytes stay as they are.
    char utf8[] = "\xc3\xa9t\xc3\xa9";
    // Only the t in the middle may change. Folding the bytes C3 or A9 one by one would break the
    // characters around it.
    Zyl_StrUpper(utf8);
    EXPECT_STREQ(utf8, "\xc3\xa9T\xc3\xa9");
}

TEST(ZylStr, Comparisons) {
    const struct {
        // Each row carries its function, so one loop covers all the comparisons that take two
        // texts.
        int (*fn)(const char *, const char *);
        const char *a;
        const char *b;
        int expected;
    } cases[] = {
        {Zyl_StrEqual, "abc", "abc", 1},
        {Zyl_StrEqual, "abc", "ABC", 0},
        {Zyl_StrEqualNoCase, "abc", "aBC", 1},
        {Zyl_StrEqualNoCase, "abc", "abcd", 0},
        {Zyl_StrStartsWith, "abcdef", "abc", 1},
        {Zyl_StrStartsWith, "ab", "abc", 0},
        {Zyl_StrStartsWithNoCase, "ABCdef", "abc", 1},
        {Zyl_StrEndsWith, "abc", "bc", 1},
        {Zyl_StrEndsWith, "bc", "abc", 0}, // the text must end with the whole suffix
        {Zyl_StrEndsWith, "file.zip", ".zip", 1},
        {Zyl_StrEndsWith, "file.zip", ".ZIP", 0},
        {Zyl_StrEndsWith, "abc", "", 1},
        {Zyl_StrHasSubstring, "hello world", "o w", 1},
        {Zyl_StrHasSubstring, "hello", "xyz", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.a, c.b), c.expected) << c.a << " / " << c.b;
    EXPECT_EQ(Zyl_StrEqualN("abcX", "abcY", 3), 1);
    EXPECT_EQ(Zyl_StrEqualN("abcX", "abcY", 4), 0);
    // A length of zero compares nothing and counts as equal.
    EXPECT_EQ(Zyl_StrEqualN("a", "b", 0), 1);
    EXPECT_EQ(Zyl_StrEqualNNoCase("ABcx", "abCy", 3), 1);
    // The limit may exceed both texts: the comparison ends at their common NUL.
    EXPECT_EQ(Zyl_StrEqualNNoCase("ab", "ab", 10), 1);
    EXPECT_EQ(Zyl_StrHasChar("abc", 'b'), 1);
    EXPECT_EQ(Zyl_StrHasChar("abc", 'z'), 0);
}

TEST(ZylStr, Searches) {
    int position = -1;
    EXPECT_EQ(Zyl_StrFindChar("a/b/c", '/', &position), 1);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(Zyl_StrFindLastChar("a/b/c", '/', &position), 1);
    EXPECT_EQ(position, 3);
    // A failed search overwrites the earlier position with 0. The next search finds a match at 0,
    // so only the returned value tells the two apart.
    EXPECT_EQ(Zyl_StrFindChar("abc", '/', &position), 0);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(Zyl_StrFind("one two one", "one", &position), 1);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(Zyl_StrFindLast("one two one", "one", &position), 1);
    EXPECT_EQ(position, 8);
    EXPECT_EQ(Zyl_StrFindNoCase("One TWO", "two", &position), 1);
    EXPECT_EQ(position, 4);
    // The last match wins regardless of case: the matches start at 0, 3 and 6.
    EXPECT_EQ(Zyl_StrFindLastNoCase("ab AB ab", "Ab", &position), 1);
    EXPECT_EQ(position, 6);
    // The searched text is longer than the whole string, which is a plain miss.
    EXPECT_EQ(Zyl_StrFind("ab", "abc", &position), 0);
    EXPECT_EQ(Zyl_StrFindLastNoCase("xyz", "q", &position), 0);
}

TEST(ZylStr, WordSearch) {
    // Blanks and tabs end a word as well as the given separator: "beta" is found between spaces
    // although the separator is a comma. In "xbeta beta" the first hit is inside a word, so the
    // search has to go on to the second.
    const struct {
        const char *text;
        char separator;
        const char *word;
        int expected;
    } cases[] = {
        {"alpha beta gamma", ',', "BETA", 1},
        {"alpha,beta", ',', "beta", 1},
        {"alphabeta", ',', "beta", 0},
        {"beta\tx", ';', "beta", 1},
        {"xbeta beta", ';', "beta", 1},
        {"betax", ';', "beta", 0},
        {"", ';', "beta", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Zyl_StrFindWordNoCase(c.text, c.separator, c.word), c.expected) << c.text;
}

TEST(ZylStr, ParseInt64AndDouble) {
    const struct {
        const char *text;
        int ok;
        int64_t value;
    } ints[] = {
        {"123", 1, 123},
        {"-42", 1, -42},
        {"+7", 1, 7},
        {"0x1f", 1, 31},
        {"0XAbC", 1, 2748},
        {"12a", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"0x", 0, 0},
        {" 1", 0, 0},
        {"9223372036854775807", 1, INT64_MAX},
        {"-9223372036854775808", 1, INT64_MIN},
        {"0xFFFFFFFFFFFFFFFF", 1, -1}, // hexadecimal spells the 64-bit pattern
        // Numbers that do not fit are refused, never wrapped.
        {"9223372036854775808", 0, 0},
        {"18446744073709551615", 0, 0},
        {"99999999999999999999", 0, 0},
        {"0x10000000000000000", 0, 0},
    };
    for (const auto &c : ints) {
        // Starting at 99 shows that a refused text stores 0 instead of leaving the variable alone.
        int64_t value = 99;
        EXPECT_EQ(Zyl_ParseInt64(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // Exponents are refused, a whole number in hexadecimal is taken, and the digit before the
    // point may be missing.
    const struct {
        const char *text;
        int ok;
        double value;
    } doubles[] = {
        {"1.5", 1, 1.5}, {"-0.25", 1, -0.25}, {"3", 1, 3}, {"0x10", 1, 16},
        {"1.2.3", 0, 0}, {"1e5", 0, 0},       {"", 0, 0},  {".5", 1, 0.5},
    };
    for (const auto &c : doubles) {
        double value = 99;
        EXPECT_EQ(Zyl_ParseDouble(c.text, &value), c.ok) << c.text;
        EXPECT_DOUBLE_EQ(value, c.value) << c.text;
    }
}

TEST(ZylStr, AtoiFamily) {
    // Unlike Zyl_ParseInt64, which refuses "12a", this stops at the first character that does not
    // belong and keeps what it has read.
    EXPECT_EQ(Zyl_AtoI("12abc"), 12);
    EXPECT_EQ(Zyl_AtoI("0x1F"), 31);
    EXPECT_EQ(Zyl_AtoI("-17 apples"), -17);
    EXPECT_EQ(Zyl_AtoI(""), 0);
    EXPECT_EQ(Zyl_AtoI(nullptr), 0);
    // 4294967297 is 2^32 + 1, so the low half is 1.
    EXPECT_EQ(Zyl_AtoI("4294967297"), 1); // low 32 bits
    EXPECT_EQ(Zyl_AtoI64("-9000000000x"), -9000000000LL);
    // The second point ends the number.
    EXPECT_DOUBLE_EQ(Zyl_AtoF("2.0.8.5"), 2.0);
    EXPECT_DOUBLE_EQ(Zyl_AtoF("-1.25kg"), -1.25);
    EXPECT_DOUBLE_EQ(Zyl_AtoF("abc"), 0);
}

TEST(ZylStr, OverlongNumbersAreLoggedNotFatal) {
    // The capture has to be in place before the first call that logs.
    testsupport::ConsoleCapture capture;
    // 70 characters is the first refused length. Such a text gives 0 and not the limit, since it
    // is not read at all.
    std::string digits(70, '7');
    EXPECT_EQ(Zyl_AtoI64(digits.c_str()), 0);
    EXPECT_TRUE(capture.Contains("Input AtoI string too large (" + digits + ")\n"));
    EXPECT_DOUBLE_EQ(Zyl_AtoF(digits.c_str()), 0);
    EXPECT_TRUE(capture.Contains("Input AtoF string too large (" + digits + ")\n"));
    // 69 characters are still read; a value beyond 64 bits is held at the limit.
    EXPECT_EQ(Zyl_AtoI64(std::string(69, '1').c_str()), INT64_MAX);
    EXPECT_TRUE(capture.Contains("Input AtoI value out of range (" + std::string(69, '1') + ")\n"));
    // The sign picks the limit: a negative number out of range is held at INT64_MIN.
    EXPECT_EQ(Zyl_AtoI64("-99999999999999999999"), INT64_MIN);
    // The largest value itself is in range and comes back unchanged.
    EXPECT_EQ(Zyl_AtoI64("9223372036854775807"), INT64_MAX);
}

TEST(ZylStr, ParseBool) {
    // The result says whether the text was acceptable, the value what it means. An empty text is
    // accepted and takes the default 7, while an unknown word takes the same 7 but returns 0.
    // Words must match whole, so "yes!" and "truelove" fail.
    const struct {
        const char *text;
        int result;
        int value;
    } cases[] = {
        {"yes", 1, 1}, {"TRUE", 1, 1},  {"On", 1, 1},   {"1", 1, 1},
        {"no", 1, 0},  {"false", 1, 0}, {"OFF", 1, 0},  {"0", 1, 0},
        {"", 1, 7},    {"maybe", 0, 7}, {"yes!", 0, 7}, {"truelove", 0, 7},
    };
    for (const auto &c : cases) {
        int value = -1;
        EXPECT_EQ(Zyl_ParseBool(c.text, &value, 7), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ZylStr, ParseIPv4) {
    // An empty part counts as 0, so "1..3.4" is accepted, but there must be exactly four parts,
    // each at most 255, with nothing after them.
    const struct {
        const char *text;
        int ok;
        uint8_t a, b, c, d;
    } cases[] = {
        {"192.168.1.20", 1, 192, 168, 1, 20}, {"1.2.3", 0, 0, 0, 0, 0},
        {"1.2.3.4.5", 0, 0, 0, 0, 0},         {"1..3.4", 1, 1, 0, 3, 4},
        {"256.1.1.1", 0, 0, 0, 0, 0},         {"1.2.3.999", 0, 0, 0, 0, 0},
        {"1.2.3.x", 0, 0, 0, 0, 0},           {"255.255.255.255", 1, 255, 255, 255, 255},
        {"1.2.3.4 ", 0, 0, 0, 0, 0},          {"0001.2.3.000000000000004", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The nines show that a refused text clears all four bytes, even when its first parts were
        // good.
        uint8_t address[4] = {9, 9, 9, 9};
        EXPECT_EQ(Zyl_ParseIPv4(c.text, address), c.ok) << c.text;
        EXPECT_EQ(address[0], c.a);
        EXPECT_EQ(address[1], c.b);
        EXPECT_EQ(address[2], c.c);
        EXPECT_EQ(address[3], c.d);
    }
}

TEST(ZylStr, HexConversions) {
    const char *digits = "0123456789abcdefABCDEF";
    // Indexes 0 to 15 are the values themselves. The capitals start at index 16, so 'A' gives 16 -
    // 6 = 10 and 'F' gives 21 - 6 = 15.
    for (int i = 0; digits[i]; i++)
        EXPECT_EQ(Zyl_HexDigitValue(digits[i]), i < 16 ? i : i - 6) << digits[i];
    // Several of these sit right beside a valid range, such as '/' before '0' and ':' after '9'.
    // '\xff' is negative where char is signed, so it must not be used as an index unconverted.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'})
        EXPECT_EQ(Zyl_HexDigitValue(c), -1) << (int)c;
    uint8_t bytes[4];
    int count = -1;
    // A length of -1 reads up to the NUL. The 0x prefix yields no byte, leaving six digits for
    // three bytes.
    EXPECT_EQ(Zyl_HexToBytes("0x0aFf10", -1, bytes, sizeof(bytes), &count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x10);
    EXPECT_EQ(Zyl_HexToBytes("abc", 3, bytes, sizeof(bytes), &count), 1); // odd digit ignored
    EXPECT_EQ(count, 1);
    EXPECT_EQ(Zyl_HexToBytes("zz", 2, bytes, sizeof(bytes), &count), 0);
    // Five bytes do not fit into four, and the count is then 0, not the number that would have
    // fitted.
    EXPECT_EQ(Zyl_HexToBytes("0102030405", 10, bytes, sizeof(bytes), &count), 0);
    EXPECT_EQ(count, 0);
    char text[9];
    const uint8_t data[4] = {0xDE, 0xAD, 0x01, 0x00};
    EXPECT_EQ(Zyl_BytesToHex(data, 4, text, sizeof(text)), 1); // 8 digits + NUL fit
    EXPECT_STREQ(text, "DEAD0100");
    // Six bytes have room for five digits, but a byte is written with both its digits or not at
    // all, so four remain.
    EXPECT_EQ(Zyl_BytesToHex(data, 4, text, 6), 0);
    EXPECT_STREQ(text, "DEAD");
}

} // namespace
