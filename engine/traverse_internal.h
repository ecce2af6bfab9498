// The layout of TraverseStruct, for engine/traverse.cpp; everyone else goes through
// engine/traverse.h.
#pragma once

#include "engine/traverse.h"

struct TraverseStruct {
    const char *Tag;
    TraverseOwnerHooks Owner; // set once (Traverse_SetManager); User null before
    int Active;               // 1 while the thread is meant to run (atomic word)
    MutexStruct *Lock;        // serialises start and stop
    EventStruct *StopEvent;   // set to end the thread
    TraverseSettingsStruct Settings;
    int Checks;       // UPnP checks run (atomic word)
    int NatPmpMapped; // 1 while the last NAT-PMP mapping succeeded (atomic word)
    ThreadStruct *Thread;
    UpnpStruct *Upnp;     // the thread's (and the shutdown sync's) only
    NatPmpStruct *NatPmp; // the thread's only
};
