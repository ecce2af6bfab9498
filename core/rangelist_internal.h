// The range list's layout, for core/rangelist.cpp (and white-box tests). Other
// callers use the functions of core/rangelist.h.
#pragma once

#include "core/rangelist.h"

struct ListABucket {
    uint32_t Key;
    void *Handle; // null: empty bucket
    int Hits;
};

struct ListAStruct {
    const char *Tag;
    int Trace;            // 0: the trace lines are never written
    int Enabled;          // 1 after ListA_Reset / ListA_SetBuckets
    ListABucket *Buckets; // owned, BucketCount entries
    uint32_t LastKey;     // last key given to ListA_Set
    void *LastHandle;
    int BucketCount;      // 5..65536, 0 before ListA_SetBuckets
    uint32_t BucketWidth; // 0xFFFFFFFF / BucketCount
};
