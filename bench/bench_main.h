// The common start of the benchmark programs: the core runtime with its log off
// and no allocation limit, then Google Benchmark over the program's cases.
#pragma once

#include <benchmark/benchmark.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/zyl.h"

namespace benchsupport {

// A "Name:  N kB" line of /proc/self/status, in KiB; 0 when absent.
inline long StatusKb(const char *name) {
    FILE *status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = 0;
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, name, std::strlen(name)) == 0)
            kb = std::strtol(line + std::strlen(name), nullptr, 10);
    }
    if (status != nullptr)
        std::fclose(status);
    return kb;
}

// How far one call of `load` raised this process's resident set at its peak,
// in KiB: the high-water mark is first brought down to the current resident set
// (/proc/self/clear_refs), so only the call's own peak counts. Run it in a
// fresh process, before other work has left freed memory behind.
template <typename Load> long PeakGrowthKb(Load load) {
    const long before = StatusKb("VmRSS:");
    FILE *refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs != nullptr) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    load();
    return StatusKb("VmHWM:") - before;
}

inline int RunBenchmarks(int argc, char **argv) {
    Zyl_Init("bench.log", ZYL_LOG_NO_MESSAGE_BOX);
    Zyl_MemoryInit(INT_MAX);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchsupport
