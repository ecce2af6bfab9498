// The NAT-PMP client's layout, for net/natpmp.cpp (and white-box tests). Other
// callers use the functions of net/natpmp.h.
#pragma once

#include "net/natpmp.h"

struct NatPmpStruct {
    const char *Tag;
    int Attempts;                       // 3
    int TimeoutMs;                      // 500, per attempt
    uint8_t Buffer[NATPMP_BUFFER_SIZE]; // request, then each reply
    int Received;                       // bytes of the last datagram
    SocketStruct *Socket;               // opened per request, closed after it
    SocketSelectStruct *Select;
    uint8_t External[4];     // from the last successful address request
    uint8_t LocalAddress[4]; // 0.0.0.2: any local address
    int LocalPort;           // 0
    uint8_t Gateway[4];
    int GatewayPort; // 5351
    int LastResult;  // result code of the last accepted reply
};
