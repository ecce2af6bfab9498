// UTF-8 code points: reading one from a string, writing one into a buffer.
#pragma once

#include <cstdint>

// The code point at text into *point; its length in bytes (2 to 4), or 0 when
// text does not start with a valid multi-byte sequence (ASCII, a stray
// continuation byte, an overlong form, a surrogate or a point past U+10FFFF;
// a sequence cut by the string's end is invalid too).
int Utf8_Decode(const unsigned char *text, uint32_t *point);
// Writes point (at most U+10FFFF) as UTF-8 at out, which has room for 4 bytes;
// its length in bytes.
int Utf8_Encode(uint32_t point, char *out);
