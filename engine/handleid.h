// The handle of a record in log lines ("%.8X"): transports, downloads, peers
// and web sources are told apart by the low 32 bits of their address.
#pragma once

#include <cstdint>

inline uint32_t Manager_HandleId(const void *object) {
    return (uint32_t)(uintptr_t)object;
}
