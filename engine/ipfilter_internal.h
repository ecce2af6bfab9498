// The layout of RuleStruct, IPFilterStruct, for engine/ipfilter.cpp; everyone else goes through
// engine/ipfilter.h.
#pragma once

#include "engine/ipfilter.h"

struct RuleStruct {
    const char *Tag;
    uint8_t Verdict; // 1 allow, anything else deny (0 as added)
    uint32_t StartKey;
    uint32_t EndKey;
    uint8_t Start[4];
    uint8_t End[4];
    RuleStruct *Next; // ascending by start key, then end key
};

struct IPFilterStruct {
    const char *Tag;
    MutexStruct *Mutex;
    int Verbose;
    int DefaultVerdict; // for addresses no rule covers (1 allow)
    PoolStruct *Pool;
    int RuleCount;
    RuleStruct *Rules;
    RuleStruct **Sorted; // the same rules by place, for binary search
    uint32_t *MaxEnd;    // MaxEnd[i]: the largest end key of Sorted[0..i]
    int Capacity;
};
