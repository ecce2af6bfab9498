// The layout of StreamStruct, for engine/stream.cpp; everyone else goes through engine/stream.h.
#pragma once

#include "engine/stream.h"

struct StreamStruct {
    const char *Tag;
    TransportStruct *Transport; // borrowed; set once the connection is made
    BitPeerStruct *Owner;       // borrowed, for its logs
    BufferIOStruct *In;         // owned; limit STREAM_INPUT_LIMIT
    BufferIOStruct *Out;        // owned
    StreamLogHooks Hooks;
};
