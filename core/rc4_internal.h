// The RC4 context's layout, for core/rc4.cpp and white-box tests; everyone
// else holds the record through the functions of core/rc4.h.
#pragma once

#include "core/rc4.h"

#include <cstdint>

struct Rc4Struct {
    const char *Tag;
    uint8_t I;
    uint8_t J;
    uint8_t S[256];
    int KeyLength;    // 1..255
    uint8_t Key[256]; // copy of the last key
};
