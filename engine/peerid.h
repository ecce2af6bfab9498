// Reading a peer id (20 bytes): the client code that most clients put at its
// start. A pure helper, shared by the manager and the connections.
#pragma once

#include <cstdint>

#include "core/zyl.h"

// Reads a peer id's client code: for '-', two letters, four digits, '-' the
// characters 1, 4 and 5 ("-VX0081-..." gives "V08"); "" and 0 otherwise.
// code holds at least 4 bytes.
inline int Manager_GetClientCode(const uint8_t id[20], char *code) {
    ZYL_CHECK_PTR(id);
    ZYL_CHECK_PTR(code);
    code[0] = 0;
    const auto letter = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    if (id[0] != '-' || id[7] != '-' || !letter(id[1]) || !letter(id[2]))
        return 0;
    for (int i = 3; i < 7; i++) {
        if (!digit(id[i]))
            return 0;
    }
    code[0] = (char)id[1];
    code[1] = (char)id[4];
    code[2] = (char)id[5];
    code[3] = 0;
    return 1;
}
