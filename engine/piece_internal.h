// The layout of PieceStruct, for engine/piece.cpp and the neighbours that read its fields on hot or
// tagged paths (peer_read.cpp, peer_transfer.cpp; see docs/engine.md); everyone else goes through
// engine/piece.h.
#pragma once

#include "engine/piece.h"

struct PieceStruct {
    const char *Tag;
    int Log;      // 1: lines also go to the Alert log
    int Order;    // PIECE_ORDER_*
    int Partial;  // 1: departed sources' blocks are kept and resumed
    int Priority; // 1: the priority list is served first
    int SequentialStart;
    char Status[PIECE_TEXT_SIZE]; // the last log line
    int LineCount;
    SliceStruct *PartialList;  // blocks of departed sources, waiting to be continued
    SliceStruct *PriorityList; // every block of pieces that must come first
    uint8_t *Frequency;        // owned: one byte per piece
    int FrequencyLength;
    BitfieldStruct *Candidates; // scratch: the pieces the current caller may get
    ContentStruct *Content;     // borrowed
    RandomStruct *Random;       // the download's generator (borrowed) or OwnRandom
    RandomStruct *OwnRandom;    // owned, seeded from the system at creation
    PieceSourceHooks Hooks;
    int HaveParent;
    // Blocks connections asked of a second source at the end of the download
    // (never goes down): while 0, a block that arrives is waited for nowhere else.
    int64_t Duplicated;
};
