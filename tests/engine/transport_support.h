// Start-up shared by the engine tests that open transports.
#pragma once

#include <mutex>

#include "engine/transport.h"
#include "net/socket.h"
#include "tests/support/leak_check.h"

namespace enginetest {

// Starts the socket layers once per test program; they stay up for the process.
inline void StartTransports() {
    static std::once_flag once;
    std::call_once(once, [] { testsupport::KeepForProcess(Transport_Startup); });
}

// The descriptor of a plain TCP transport's socket, -1 when it has none.
inline int TransportFd(TransportStruct *transport) {
    SocketStruct *socket = nullptr;
    int fd = -1;
    if (!Transport_GetSocket(transport, &socket) || !Socket_GetHandle(socket, &fd))
        return -1;
    return fd;
}

} // namespace enginetest
