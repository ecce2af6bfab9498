// The socket record's layout, for net/socket.cpp (and white-box tests); every
// other caller holds a socket through the functions of net/socket.h.
#pragma once

#include <cstdint>

#include "net/rateaccount.h"
#include "net/socket.h"

struct SocketStruct {
    const char *Tag;
    int Cancel;      // 1 makes a pending wait in Read, ReadIP, Connect or Accept give up
    int Handle;      // OS descriptor, -1 when closed
    uint64_t Serial; // Socket_NextSerial's when opened or accepted: a reused number told apart
    int LastError;   // WinSock number of the last failure, 1460 for own time-outs, 0 after success
    int Blocking;    // 1 blocking (default), 0 non-blocking
    int Accepted;    // 1 on a socket made by Accept
    int ReadTimeout; // ms, bounds the waits of Read, ReadIP and a blocking Write
    int ConnectTimeout; // ms
    int AcceptTimeout;  // ms, 0 waits for ever
    int Backlog;
    int Protocol;       // id given to Open, 0 when Open failed
    uint8_t Address[4]; // network order: connect peer, accepted peer, bound address or last sender
    int Port;           // host order, goes with Address
    double StatStart;   // tick seconds of the last ResetStatistics, 0 before any
    RateAccount Received; // bytes read, their rate and the read limit
    RateAccount Sent;     // bytes written, their rate and the write limit
};

// A number no earlier descriptor of the process was given (from 1; any thread).
uint64_t Socket_NextSerial();
