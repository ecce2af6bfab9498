// The generator's layout, for core/random.cpp (and white-box tests). Other
// callers draw values through the functions of core/random.h.
#pragma once

#include "core/random.h"

struct RandomStruct {
    const char *Tag;
    uint32_t Table[RANDOM_TABLE_SIZE];
    int Index;         // 0..249
    uint32_t LastSeed; // last value given to Random_Seed
    int State;         // seeding generator state, below 65071
    int Multiplier;    // seeding generator multiplier (5221)
};
