// The layout of BigIntStruct, for engine/bigint.cpp; everyone else goes through engine/bigint.h.
#pragma once

#include "engine/bigint.h"

struct BigIntStruct {
    const char *Tag;
    uint32_t *Words; // Capacity + 1 words, owned
    int Capacity;    // words, a multiple of 64 once grown
    int Length;      // used words; 0 means the value 0; the top used word is never 0
    int Negative;    // 1 when negative
};
