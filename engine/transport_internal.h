// The layout of TransportStruct, TransportSelectStruct, for engine/transport.cpp and the neighbours
// that read its fields on hot or tagged paths (peer_crypto.cpp, peer.cpp; see
// docs/engine.md); everyone else goes through engine/transport.h.
#pragma once

#include "engine/transport.h"

// One connection end of either kind.
struct TransportStruct {
    const char *Tag;
    void *Handle; // the implementation's socket record; null = none
    int Type;     // 0 until set, then TRANSPORT_TYPE_*
    int Index;    // table index of Type
    // What the manager's wait numbered Wait found of the socket told by
    // WaitSocket (its serial then): the SOCKET_POLL_ bits watched and ready.
    uint64_t Wait;
    uint64_t WaitSocket;
    int WaitWatched;
    int WaitReady;
};

// One readiness set of either kind; holds sockets of its own type only.
struct TransportSelectStruct {
    const char *Tag;
    void *Handle;
    int Type;
    int Index;
};
