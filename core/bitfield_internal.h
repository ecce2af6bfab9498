// The bit field's layout, for core/bitfield.cpp (and white-box tests). Other
// callers read and change bits through the functions of core/bitfield.h.
#pragma once

#include "core/bitfield.h"

struct BitfieldStruct {
    const char *Tag;
    uint8_t *Bytes; // owned, tracked allocator; null for 0 bits
    int ByteLength; // (Bits + 7) / 8
    int Bits;
    int SetCount;       // set bits among 0..Bits-1
    int CheckCountdown; // debug builds: changes left before the next full check
};
