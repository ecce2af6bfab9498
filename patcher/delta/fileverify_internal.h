// The file check's layout, for patcher/delta/fileverify.cpp. Other callers
// use the functions of patcher/delta/fileverify.h.
#pragma once

#include "patcher/delta/fileverify.h"

struct FileVerifyStruct {
    const char *Tag;
    int ReadSize;       // bytes per read (0x10000)
    uint8_t Digest[20]; // digest of the last file hashed
};
