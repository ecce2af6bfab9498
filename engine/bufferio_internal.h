// The layout of BufferIOStruct, for engine/bufferio.cpp and the neighbours that read its fields on
// hot or tagged paths (stream.cpp, peer_read.cpp; see docs/engine.md); everyone else goes through
// engine/bufferio.h.
#pragma once

#include "engine/bufferio.h"

struct BufferIOStruct {
    const char *Tag;
    uint8_t *Data;  // owned, Capacity bytes
    int Capacity;   // grows by BUFFERIO_GROWTH up to Limit
    int Head;       // bytes drained from the front of Data and not yet moved over
    int Used;       // bytes held from Data + Head
    int64_t Total;  // bytes sent (output) or received (input) since the last reset
    int Cipher;     // 1: bytes are run through Rc4 as they enter the buffer
    Rc4Struct *Rc4; // owned
    int Limit;      // largest capacity, BUFFERIO_INITIAL_CAPACITY..BUFFERIO_MAX_CAPACITY
    int Saturated;  // 1: the last fill stopped because the area was full
};
