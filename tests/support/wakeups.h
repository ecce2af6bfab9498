// How often this process's threads wake: each thread's voluntary context
// switches (every sleep it returned from) as the kernel counts them, so that a
// test can tell a thread that sleeps until it has work from one that polls.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace testsupport {

// Thread id to voluntary context switches so far, for every thread now running.
inline std::map<pid_t, long> ThreadWakeUps() {
    std::map<pid_t, long> counts;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return counts;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's helper thread wakes several times a second from
        // its nanosleep; the code under test never sleeps there.
        std::ifstream channel(task + "/wchan");
        std::string wait;
        if (std::getline(channel, wait) && wait == "hrtimer_nanosleep")
            continue;
#endif
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts[(pid_t)atoi(entry->d_name)] = atol(line.c_str() + 24);
        }
    }
    closedir(tasks);
    return counts;
}

// The wake-ups between two readings of the threads that are in both and not
// in the excluded reading (threads that already ran before it).
inline long WakeUpsBetween(const std::map<pid_t, long> &before, const std::map<pid_t, long> &after,
                           const std::map<pid_t, long> &excluded = {}) {
    long total = 0;
    for (const auto &[thread, count] : after) {
        auto seen = before.find(thread);
        if (seen != before.end() && excluded.count(thread) == 0)
            total += count - seen->second;
    }
    return total;
}

} // namespace testsupport
