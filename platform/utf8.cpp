// UTF-8 code points (see utf8.h).
#include "platform/utf8.h"

// Returns the bytes used, 2 to 4, or 0 with *point untouched. ASCII also gives 0, so that result
// alone does not mean malformed text.
int Utf8_Decode(const unsigned char *text, uint32_t *point) {
    const unsigned char lead = text[0];
    int length = 0;
    uint32_t value = 0, least = 0;
    // C0 and C1 are left out: they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0; // also the NUL of a cut sequence
        value = (value << 6) | (text[i] & 0x3Fu);
    }
    // The lead byte cannot rule these out: E0 80 80 yields 0, below 0x800, and ED A0 80 yields the
    // surrogate 0xD800.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *point = value;
    return length;
}

// Returns the bytes written, with no terminating NUL; out needs room for up to 4.
int Utf8_Encode(uint32_t point, char *out) {
    if (point < 0x80) {
        out[0] = (char)point;
        return 1;
    }
    if (point < 0x800) {
        out[0] = (char)(0xC0 | (point >> 6));
        out[1] = (char)(0x80 | (point & 0x3F));
        return 2;
    }
    // For example, 0x20AC becomes E2 82 AC.
    if (point < 0x10000) {
        out[0] = (char)(0xE0 | (point >> 12));
        out[1] = (char)(0x80 | ((point >> 6) & 0x3F));
        out[2] = (char)(0x80 | (point & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (point >> 18));
    out[1] = (char)(0x80 | ((point >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((point >> 6) & 0x3F));
    out[3] = (char)(0x80 | (point & 0x3F));
    return 4;
}
