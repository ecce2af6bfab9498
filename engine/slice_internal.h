// The layout of SliceMemberStruct, SliceStruct, for engine/slice.cpp and the neighbours that read
// its fields on hot or tagged paths (piece.cpp, webpeer.cpp, peer_transfer.cpp; see
// docs/engine.md); everyone else goes through engine/slice.h.
#pragma once

#include "engine/slice.h"

struct SliceMemberStruct {
    const char *Tag;
    int State; // SLICE_STATE_QUEUED or SLICE_STATE_SENT
    int Index; // piece
    int Begin; // bytes into the piece
    int Length;
    double SentTime; // when SENT: the caller's clock at the send (0: not given)
    int Ahead;       // when SENT: members of the list sent and outstanding at its send
    SliceMemberStruct *Next;
};

struct SliceStruct {
    const char *Tag;
    MutexStruct *Mutex;
    SliceMemberStruct *First; // singly linked; blocks of one piece stand together
    int Count;
    int SentCount;                 // members in state SENT
    SliceProgressStruct *Progress; // borrowed, optional: the download's in-progress set
    ContentStruct *Content;        // borrowed: piece lengths and the slice size
    PoolStruct *Pool;              // members, 10 per chunk
    int MaxMembers;                // adds past this many members are refused
    int CheckCountdown;            // debug builds: changes left before the next full check
};
