// The layout of HolePunchStruct, for engine/holepunch.cpp; everyone else goes through
// engine/holepunch.h.
#pragma once

#include "engine/holepunch.h"

struct HolePunchStruct {
    const char *Tag;
    HolePunchOwnerHooks Owner; // User null until HolePunch_SetParent
    SocketStruct *Socket;      // the UDP socket under the UDT listener (borrowed), or null
    int Active;
    MutexStruct *Lock;    // serialises sends
    RandomStruct *Random; // scrambling stream, reseeded with each ping's time stamp
    double Interval;      // seconds between two pings of one download; 60
};
