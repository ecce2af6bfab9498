// Bounded strings: copy and append within a size, ASCII-only case folding,
// searches, and text-to-number conversions that never read or write past a NUL
// or a size. Over-long numeric input is a logged failure (it comes from outside).
#include <cstdint>
#include <cstring>

#include "core/zyl.h"

namespace {

// Subtracting 32 maps 'a' (97) to 'A' (65). Every other byte passes through, so UTF-8 sequences
// survive and the locale has no influence on comparisons.
inline char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
}

// 1 when part occurs at text (ASCII case folded when noCase).
inline int MatchAt(const char *text, const char *part, int length, int noCase) {
    if (!noCase)
        return memcmp(text, part, (size_t)length) == 0;
    for (int i = 0; i < length; i++)
        if (Upper(text[i]) != Upper(part[i]))
            return 0;
    return 1;
}

// Shared engine of the four public substring searches. Returns 1 on a hit and stores the byte
// offset; position may be null, and is 0 after a miss. An empty part counts as found: at offset 0
// searching forwards, at the end of text when last is set.
int Find(const char *text, const char *part, int *position, int noCase, int last) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(part);
    if (position)
        *position = 0;
    int textLength = (int)strlen(text);
    int partLength = (int)strlen(part);
    if (partLength > textLength)
        return 0;
    // Only the plain forward search can be handed to strstr; case folding and searching from the
    // end need the offset loop below.
    if (!last && !noCase) {
        const char *hit = strstr(text, part);
        if (!hit)
            return 0;
        if (position)
            *position = (int)(hit - text);
        return 1;
    }
    for (int k = 0; k <= textLength - partLength; k++) {
        // k counts attempts while i is the offset tried, so last walks from the end. Looking for
        // the last "bc" in "abcabc" starts at i = 6 - 2 - 0 = 4 and hits at once.
        int i = last ? textLength - partLength - k : k;
        if (MatchAt(text + i, part, partLength, noCase)) {
            if (position)
                *position = i;
            return 1;
        }
    }
    return 0;
}

// Logged, not fatal: numeric runs come from documents, packets and command lines.
const int kMaxNumberRun = 69;

// Length of the leading run of characters from `set` (and hex digits after 0x).
int NumberRun(const char *text, const char *set, int *hex) {
    *hex = 0;
    // The hex form ignores set and counts the prefix in its length: "0x1F," gives 4 with *hex = 1.
    // A sign in front hides the prefix, so Zyl_AtoI64 strips it before calling.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        int n = 2;
        while (Zyl_HexDigitValue(text[n]) >= 0)
            n++;
        *hex = 1;
        return n;
    }
    int n = 0;
    // The test of text[n] must come first: strchr also finds the terminating NUL of set, so
    // without it the run would continue past the end of text.
    while (text[n] && strchr(set, text[n]))
        n++;
    return n;
}

} // namespace

int Zyl_StrLen(const char *text) {
    ZYL_CHECK_PTR(text);
    return (int)strlen(text);
}

// Returns 1 when the whole text fitted and 0 when it was cut; for a size of 1 or more dst is
// terminated either way. "abcdef" with size 4 leaves "abc" and returns 0. Using memmove allows src
// and dst to overlap.
int Zyl_StrCopy(char *dst, const char *src, int size) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    if (size < 1)
        return 0;
    // Searching at most size bytes means an src without a NUL in that range is still handled, as a
    // cut copy.
    const void *nul = memchr(src, 0, (size_t)size);
    if (nul) {
        size_t n = (size_t)(static_cast<const char *>(nul) - src);
        memmove(dst, src, n + 1);
        return 1;
    }
    memmove(dst, src, (size_t)size - 1);
    dst[size - 1] = 0;
    return 0;
}

// Makes control characters visible: newline, return and tab become two-character escapes, others
// \xNN. A backslash already in src is copied as it is, so the result cannot be reversed without
// ambiguity. The buffers must not overlap, since an escape is longer than its source and would
// overwrite input not yet read.
int Zyl_StrEscapeControls(char *dst, const char *src, int size) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    if (size < 1)
        return 0;
    static const char kHex[] = "0123456789ABCDEF";
    int used = 0;
    for (const unsigned char *c = (const unsigned char *)src; *c != 0; c++) {
        // The longest piece is a two-byte control character written as two \xNN groups, which
        // takes 8 characters.
        char piece[9];
        int length = 0;
        // U+0080 to U+009F are control characters that UTF-8 encodes as C2 80 to C2 9F. Reading
        // c[1] is allowed because c[0] is not the NUL, and a NUL in c[1] fails the range test.
        int c1 = c[0] == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F;
        if (*c == '\n' || *c == '\r' || *c == '\t') {
            piece[0] = '\\';
            piece[1] = *c == '\n' ? 'n' : *c == '\r' ? 'r' : 't';
            length = 2;
        } else if (*c < 0x20 || *c == 0x7F || c1) {
            for (int i = 0; i <= c1; i++) {
                piece[length++] = '\\';
                piece[length++] = 'x';
                piece[length++] = kHex[c[i] >> 4];
                piece[length++] = kHex[c[i] & 15];
            }
            // Skips the second byte of the pair, which the loop above has already written; the for
            // statement then steps past the first.
            c += c1;
        } else {
            piece[length++] = (char)*c;
        }
        // Pieces go in whole or not at all, so a full buffer never ends in half an escape. One
        // byte stays reserved for the NUL.
        if (used + length > size - 1) {
            dst[used] = 0;
            return 0;
        }
        memcpy(dst + used, piece, (size_t)length);
        used += length;
    }
    dst[used] = 0;
    return 1;
}

// Keeps the start and end of a text that is too long and puts "..." between them, returning 0 when
// it had to shorten. "abcdefghij" with size 8 has room 8 - 1 - 3 = 4, so head and tail are 2 each
// and the result is "ab...ij".
int Zyl_StrShortenMiddle(char *dst, const char *src, int size) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    if (size < 1)
        return 0;
    int length = (int)strlen(src);
    if (length < size) {
        memmove(dst, src, (size_t)length + 1);
        return 1;
    }
    static const char kGap[] = "...";
    const int gap = (int)sizeof(kGap) - 1;
    auto isContinuation = [](char c) { return ((unsigned char)c & 0xC0) == 0x80; };
    int room = size - 1 - gap;
    // With a size of 4 or less nothing is left beside the gap, so the text is simply cut to size -
    // 1 bytes. An odd room gives its extra byte to the head.
    int head = room > 0 ? room - room / 2 : size - 1;
    int tail = room > 0 ? room / 2 : 0;
    // A continuation byte at the cut means a UTF-8 character would be split. The head shrinks to
    // drop that character and the tail start below moves forwards, so both adjustments only
    // shorten the result and it still fits.
    while (head > 0 && isContinuation(src[head]))
        head--;
    int from = length - tail;
    while (from < length && isContinuation(src[from]))
        from++;
    tail = length - from;
    // src may be dst: the end moves first, to where it stays.
    if (room > 0) {
        memmove(dst + head + gap, src + from, (size_t)tail);
        memcpy(dst + head, kGap, (size_t)gap);
        tail += gap;
    }
    memmove(dst, src, (size_t)head);
    dst[head + tail] = 0;
    return 0;
}

int Zyl_StrCopyUnbounded(char *dst, const char *src) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    memmove(dst, src, strlen(src) + 1);
    return 1;
}

// Copies up to stop, the NUL or max characters, whichever comes first. The NUL is written after
// them, so dst needs max + 1 bytes.
int Zyl_StrCopyUntil(char *dst, const char *src, char stop, int max) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    int n = 0;
    while (n < max && src[n] && src[n] != stop) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
    return 1;
}

// size is the whole capacity of dst, not the space left. Appending "world" to "hello" with size 8
// gives "hellowo" and returns 0.
int Zyl_StrAppend(char *dst, const char *src, int size) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    int length = 0;
    while (length < size && dst[length])
        length++;
    // No NUL within size means there is no valid end to append to, so dst is left untouched. Past
    // this test the remaining space is at least 1, which lets Zyl_StrCopy terminate the text.
    if (length >= size)
        return 0;
    return Zyl_StrCopy(dst + length, src, size - length);
}

int Zyl_StrAppendUnbounded(char *dst, const char *src) {
    ZYL_CHECK_PTR(dst);
    ZYL_CHECK_PTR(src);
    memmove(dst + strlen(dst), src, strlen(src) + 1);
    return 1;
}

int Zyl_StrUpper(char *text) {
    ZYL_CHECK_PTR(text);
    for (; *text; text++)
        *text = Upper(*text);
    return 1;
}

int Zyl_StrLower(char *text) {
    ZYL_CHECK_PTR(text);
    for (; *text; text++)
        if (*text >= 'A' && *text <= 'Z')
            *text = (char)(*text + 32);
    return 1;
}

int Zyl_StrReverse(char *text) {
    ZYL_CHECK_PTR(text);
    int n = (int)strlen(text);
    for (int i = 0, j = n - 1; i < j; i++, j--) {
        char c = text[i];
        text[i] = text[j];
        text[j] = c;
    }
    return 1;
}

int Zyl_StrEqual(const char *a, const char *b) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    return strcmp(a, b) == 0;
}

int Zyl_StrEqualNoCase(const char *a, const char *b) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    for (;; a++, b++) {
        if (Upper(*a) != Upper(*b))
            return 0;
        // Both characters are equal here, so a NUL in a means b ends at the same place.
        if (!*a)
            return 1;
    }
}

int Zyl_StrEqualN(const char *a, const char *b, int n) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    return n <= 0 || strncmp(a, b, (size_t)n) == 0;
}

int Zyl_StrEqualNNoCase(const char *a, const char *b, int n) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    for (int i = 0; i < n; i++) {
        if (Upper(a[i]) != Upper(b[i]))
            return 0;
        // Stopping at a common NUL keeps the loop inside both texts when n is larger than their
        // length. Zyl_StrStartsWithNoCase relies on this and on the mismatch above when text is
        // shorter than the prefix.
        if (!a[i])
            return 1;
    }
    return 1;
}

int Zyl_StrStartsWith(const char *text, const char *prefix) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(prefix);
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

int Zyl_StrStartsWithNoCase(const char *text, const char *prefix) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(prefix);
    return Zyl_StrEqualNNoCase(text, prefix, (int)strlen(prefix));
}

int Zyl_StrEndsWith(const char *text, const char *suffix) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(suffix);
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    // The length test must come before the memcmp, since n - m would otherwise point before the
    // start of text.
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

int Zyl_StrFindChar(const char *text, char c, int *position) {
    ZYL_CHECK_PTR(text);
    if (position)
        *position = 0;
    // strchr would report the terminator for a NUL character, so c = 0 is treated as not found.
    const char *hit = c ? strchr(text, c) : nullptr;
    if (!hit)
        return 0;
    if (position)
        *position = (int)(hit - text);
    return 1;
}

int Zyl_StrFindLastChar(const char *text, char c, int *position) {
    ZYL_CHECK_PTR(text);
    if (position)
        *position = 0;
    const char *hit = c ? strrchr(text, c) : nullptr;
    if (!hit)
        return 0;
    if (position)
        *position = (int)(hit - text);
    return 1;
}

int Zyl_StrFind(const char *text, const char *part, int *position) {
    return Find(text, part, position, 0, 0);
}

int Zyl_StrFindNoCase(const char *text, const char *part, int *position) {
    return Find(text, part, position, 1, 0);
}

int Zyl_StrFindLast(const char *text, const char *part, int *position) {
    return Find(text, part, position, 0, 1);
}

int Zyl_StrFindLastNoCase(const char *text, const char *part, int *position) {
    return Find(text, part, position, 1, 1);
}

// Finds word only as a whole item, bounded by the text's ends, the separator, or characters of
// code 32 or below. In "alpha,beta" with ',' the word "BETA" matches, but "alph" does not because
// an 'a' follows it. A hit with a wrong edge does not end the search.
int Zyl_StrFindWordNoCase(const char *text, char separator, const char *word) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(word);
    int textLength = (int)strlen(text);
    int wordLength = (int)strlen(word);
    if (wordLength == 0 || wordLength > textLength)
        return 0;
    for (int i = 0; i <= textLength - wordLength; i++) {
        if (!MatchAt(text + i, word, wordLength, 1))
            continue;
        char before = i > 0 ? text[i - 1] : ' ';
        char after = text[i + wordLength] ? text[i + wordLength] : ' ';
        // The cast keeps bytes from 0x80 up from counting as blanks where char is signed and they
        // would be negative.
        int edgeBefore = (uint8_t)before <= 32 || before == separator;
        int edgeAfter = (uint8_t)after <= 32 || after == separator;
        if (edgeBefore && edgeAfter)
            return 1;
    }
    return 0;
}

int Zyl_StrHasChar(const char *text, char c) {
    ZYL_CHECK_PTR(text);
    return c != 0 && strchr(text, c) != nullptr;
}

int Zyl_StrHasSubstring(const char *text, const char *part) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(part);
    return strstr(text, part) != nullptr;
}

// result = result * base + digit; 0 (result unchanged) when it would pass 2^64 - 1.
static int AccumulateDigit(uint64_t *result, unsigned base, unsigned digit) {
    // The limit is tested by division, before multiplying, because the product itself could wrap.
    // In base 10, a result of 1844674407370955161 still accepts the digit 5 but refuses 6.
    if (*result > (UINT64_MAX - digit) / base)
        return 0;
    *result = *result * base + digit;
    return 1;
}

// Decimal magnitudes must fit a signed 64-bit value; hexadecimal ones are taken
// as the 64-bit pattern they spell.
static int FitsInt64(uint64_t magnitude, int negative, int hex) {
    if (hex)
        return 1;
    // The negative range reaches one further: 9223372036854775808 fits only with a minus sign.
    return negative ? magnitude <= (uint64_t)INT64_MAX + 1 : magnitude <= (uint64_t)INT64_MAX;
}

// Strict parser: the whole text must be one number, with no blanks or trailing characters, and
// *value stays 0 on failure. Hexadecimal is a bit pattern, so "0xFFFFFFFFFFFFFFFF" yields -1.
// Negation is done unsigned because the magnitude of INT64_MIN has no positive signed counterpart.
int Zyl_ParseInt64(const char *text, int64_t *value) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(value);
    *value = 0;
    const char *p = text;
    int negative = 0;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t result = 0;
    int digits = 0, hex = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        hex = 1;
        for (p += 2; Zyl_HexDigitValue(*p) >= 0; p++, digits++) {
            if (!AccumulateDigit(&result, 16, (unsigned)Zyl_HexDigitValue(*p)))
                return 0;
        }
    } else {
        for (; *p >= '0' && *p <= '9'; p++, digits++) {
            if (!AccumulateDigit(&result, 10, (unsigned)(*p - '0')))
                return 0;
        }
    }
    // digits counts only what follows a sign or prefix, so "", "-" and "0x" fail here.
    if (digits == 0 || *p || !FitsInt64(result, negative, hex))
        return 0;
    *value = (int64_t)(negative ? 0 - result : result);
    return 1;
}

// Parses [-]digits[.digits] or 0x-hex from p; *end gets the stop position.
static double ParseDecimal(const char *p, const char **end, int *digits) {
    int negative = 0;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    *digits = 0;
    long double result = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        for (; Zyl_HexDigitValue(*p) >= 0; p++, (*digits)++)
            result = result * 16 + Zyl_HexDigitValue(*p);
    } else {
        for (; *p >= '0' && *p <= '9'; p++, (*digits)++)
            result = result * 10 + (*p - '0');
        if (*p == '.') {
            p++;
            long double scale = 1;
            for (; *p >= '0' && *p <= '9'; p++, (*digits)++) {
                result = result * 10 + (*p - '0');
                scale *= 10;
            }
            // Fraction digits are gathered as an integer and scaled once, so the power of ten is
            // divided out a single time: "12.34" becomes 1234 / 100. Digits on either side of the
            // point count, which makes ".5" and "5." valid but "." not.
            result /= scale;
        }
    }
    *end = p;
    return (double)(negative ? -result : result);
}

int Zyl_ParseDouble(const char *text, double *value) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(value);
    *value = 0;
    // ParseDecimal would accept a plus sign, so this strict form has to refuse it beforehand.
    if (text[0] == '+')
        return 0;
    const char *end = text;
    int digits = 0;
    double result = ParseDecimal(text, &end, &digits);
    if (digits == 0 || *end)
        return 0;
    *value = result;
    return 1;
}

// Lenient counterpart of Zyl_ParseInt64: it reads the leading number and ignores the rest, so
// "42abc" gives 42 and a text without digits gives 0. A null text also gives 0.
int64_t Zyl_AtoI64(const char *text) {
    if (!text)
        return 0;
    int hex = 0;
    const char *p = text;
    int negative = 0;
    if ((*p == '-' || *p == '+') && p[1] == '0' && (p[2] == 'x' || p[2] == 'X'))
        negative = *p++ == '-';
    int run = NumberRun(p, "0123456789+-", &hex);
    if (run > kMaxNumberRun) {
        Zyl_Print("Input AtoI string too large (%s)\n", text);
        return 0;
    }
    uint64_t result = 0;
    int fits = 1;
    if (hex) {
        for (int i = 2; i < run && fits; i++)
            fits = AccumulateDigit(&result, 16, (unsigned)Zyl_HexDigitValue(p[i]));
    } else {
        int i = 0;
        if (p[0] == '-' || p[0] == '+')
            negative = p[i++] == '-';
        // The run may hold signs in later places, so digits are checked again: "12-5" is a run of
        // 4 that yields 12.
        for (; i < run && p[i] >= '0' && p[i] <= '9' && fits; i++)
            fits = AccumulateDigit(&result, 10, (unsigned)(p[i] - '0'));
    }
    if (!fits || !FitsInt64(result, negative, hex)) {
        // A number from outside that does not fit is held at the nearest limit.
        Zyl_Print("Input AtoI value out of range (%s)\n", text);
        return negative ? INT64_MIN : INT64_MAX;
    }
    return (int64_t)(negative ? 0 - result : result);
}

// Keeps the low 32 bits of the 64-bit result and does not clamp to the int range: "4294967297"
// gives 1.
int Zyl_AtoI(const char *text) {
    return (int)(int32_t)(uint32_t)(uint64_t)Zyl_AtoI64(text);
}

double Zyl_AtoF(const char *text) {
    if (!text)
        return 0;
    int run = 0;
    while (text[run] && strchr("0123456789+-.", text[run]))
        run++;
    if (run > kMaxNumberRun) {
        Zyl_Print("Input AtoF string too large (%s)\n", text);
        return 0;
    }
    if (run == 0)
        return 0;
    const char *end = text;
    int digits = 0;
    // Only the decimal form: "0x" is not part of the run.
    char work[kMaxNumberRun + 1];
    // The length check above guarantees that run and its NUL fit in work. Parsing the copy stops
    // at the end of the run, so "1.5e3" gives 1.5.
    memcpy(work, text, (size_t)run);
    work[run] = 0;
    return ParseDecimal(work, &end, &digits);
}

int Zyl_ParseBool(const char *text, int *value, int defaultValue) {
    ZYL_CHECK_PTR(value);
    *value = defaultValue;
    if (!text || !text[0])
        return 1;
    char word[8];
    // A longer text is cut to 7 characters, which still exceeds the longest accepted word,
    // "FALSE", so a cut text cannot match by accident.
    Zyl_StrCopy(word, text, sizeof(word));
    Zyl_StrUpper(word);
    static const char *const kTrue[] = {"1", "TRUE", "YES", "ON"};
    static const char *const kFalse[] = {"0", "FALSE", "NO", "OFF"};
    for (int i = 0; i < 4; i++) {
        if (strcmp(word, kTrue[i]) == 0) {
            *value = 1;
            return 1;
        }
        if (strcmp(word, kFalse[i]) == 0) {
            *value = 0;
            return 1;
        }
    }
    // An unknown word leaves the default in *value but reports failure, whereas a null or empty
    // text above yields the default as a success.
    return 0;
}

int Zyl_ParseIPv4(const char *text, uint8_t address[4]) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(address);
    memset(address, 0, 4);
    if (strlen(text) > 19)
        return 0;
    uint8_t parts[4] = {0, 0, 0, 0};
    int part = 0;
    int value = 0;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Checking after each digit also keeps value small, so a long row of digits cannot
            // overflow it.
            if (value > 255)
                return 0;
        } else if (*p == '.' || *p == 0) {
            // Must precede the store below, since a fifth part would be written past the end of
            // parts.
            if (part >= 4)
                return 0;
            parts[part++] = (uint8_t)value;
            value = 0;
            if (*p == 0)
                break;
        } else {
            return 0;
        }
    }
    if (part != 4)
        return 0;
    // The address is filled only after the whole text has passed; on failure it keeps the zeros
    // set at the start.
    memcpy(address, parts, 4);
    return 1;
}

int Zyl_HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // A NUL also gives -1, which is what ends the digit loops in NumberRun and the parsers.
    return -1;
}

// A negative textLength means that text is NUL-terminated and measured here. On a bad digit the
// call returns 0, while *count tells how many bytes were already written to buffer.
int Zyl_HexToBytes(const char *text, int textLength, uint8_t *buffer, int size, int *count) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(buffer);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (textLength < 0)
        textLength = (int)strlen(text);
    int i = 0;
    if (textLength >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    // The capacity is checked before decoding, so an oversized input writes nothing.
    if ((textLength - i) / 2 > size)
        return 0;
    for (; i + 1 < textLength; i += 2) {
        int high = Zyl_HexDigitValue(text[i]);
        int low = Zyl_HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return 0;
        buffer[(*count)++] = (uint8_t)(high * 16 + low);
    }
    return 1;
}

int Zyl_BytesToHex(const void *data, int length, char *text, int size) {
    ZYL_CHECK_PTR(text);
    if (size < 1)
        return 0;
    if (length > 0)
        ZYL_CHECK_PTR(data);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    static const char kDigits[] = "0123456789ABCDEF";
    int n = length < 0 ? 0 : length;
    // Each byte takes two digits and one place is kept for the NUL: size 6 holds (6 - 1) / 2 = 2
    // bytes. Longer data is cut at a whole byte and the call returns 0.
    int fit = (size - 1) / 2;
    int result = 1;
    if (n > fit) {
        n = fit;
        result = 0;
    }
    for (int i = 0; i < n; i++) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    text[2 * n] = 0;
    return result;
}
