// The layout of TSRuleStruct, RuleSetStruct, TSLookupStruct, TrafficShapeStruct, for
// engine/trafficshape.cpp; everyone else goes through engine/trafficshape.h.
#pragma once

#include "engine/trafficshape.h"

struct TSRuleStruct {
    const char *Tag;
    int64_t BytesAllowed;   // in the current second
    int64_t BytesRequested; // in the current second
    TrafficShapeStruct *Owner;
    TSRuleStruct *Parent; // null for the root
    TSRuleStruct *FirstChild;
    int ChildCount;
    TSRuleStruct *NextSibling; // children in order of creation
    char ID[TRAFFICSHAPE_ID_SIZE];
    uint32_t IDCrc;
    int64_t CeilingRate;      // effective rate, bytes per second
    int64_t ConfiguredRate;   // root: bandwidth in bytes per second; others: percentage of the root
    int64_t AssuredRateBytes; // effective assured rate, bytes per second
    int64_t ConfiguredAssured;
    int64_t Rate;          // bytes allowed in the last whole second (inner rules: sum of leaves)
    int64_t RequestedRate; // bytes requested in the last whole second
    int64_t TotalRequested;
    int64_t TotalAllowed;
    int64_t Allowance; // bytes by which the tokens may be overdrawn
    int AllowBorrow;
    int Regulated;
    int64_t Tokens;     // inner rules: the sum of their leaves' tokens
    double RefillCarry; // fraction of a byte earned but not yet credited (leaves)
};

struct RuleSetStruct {
    const char *Tag;
    TrafficShapeStruct *Owner;
    int Active;
    char ID[TRAFFICSHAPE_ID_SIZE];
    uint32_t IDCrc;
    int StartMinute;                 // minute of the day, 0..1439
    int EndMinute;                   // minute of the day, 0..1440 (1440: end of the day)
    TrafficShapeDirection Direction; // outgoing until set
    TSRuleStruct *Root;
    TSRuleStruct **Rules; // in order of creation; handle = place + 1
    int RuleCount;
    int RuleCapacity;
    RuleSetStruct *Next;
};

struct TSLookupStruct {
    char ClassID[TRAFFICSHAPE_ID_SIZE];
    uint32_t ClassCrc;
    int64_t BytesRequested; // through this handle, never reset
    int64_t BytesAllowed;
    TSRuleStruct *Cached[2]; // rule per direction in the active set, or null
};

struct TrafficShapeStruct {
    const char *Tag;
    int Enabled;
    int Logging;
    int Verbose;
    int AllowAssuredBorrow;
    MutexStruct *Mutex;
    double SecondAccumulator;
    double StatusAccumulator;
    double StatusInterval; // seconds between status prints
    double LastTick;       // tick seconds, 0 before the first tick
    RuleSetStruct *Sets;   // in order of creation
    RuleSetStruct *ActiveSet[2];
    TSLookupStruct **Lookups; // handle = place + 1
    int LookupCount;
    int LookupCapacity;
    int64_t BytesSent; // since the last status print
    int64_t BytesDropped;
    TrafficShapeTickClock TickClock;
    TrafficShapeDayClock DayClock;
    void *ClockContext;
};
