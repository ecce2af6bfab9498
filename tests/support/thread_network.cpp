/*
 * Moves the calling thread into a new network namespace and back through a descriptor opened
 * beforehand; the shell commands run in between inherit the namespace, so ip and nft act inside
 * it.
 */
#include "tests/support/thread_network.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "tests/support/support.h"

namespace testsupport {

bool ThreadNetwork::Enter(const std::string &folder, const std::string &rules, std::string *why) {
    if (!HaveProgram("/usr/sbin/nft") && !HaveProgram("nft")) {
        *why = "nft missing";
        return false;
    }
    folder_ = folder;
    // Opened before unshare, as the way back; /proc/self would give the main thread's namespace
    // instead.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
        *why = std::string("no network namespace: ") + strerror(errno);
        return false;
    }
    std::string output;
    // A new namespace starts with its loopback down.
    if (RunCommand("ip link set lo up 2>&1", &output) != 0) {
        *why = "the namespace's loopback failed: " + output;
        return false;
    }
    return rules.empty() || Apply(rules, why);
}

bool ThreadNetwork::Apply(const std::string &rules, std::string *why) {
    // Counts from 1: rules1.nft stays in the folder when rules2.nft is written.
    const std::string path = folder_ + "/rules" + std::to_string(++scripts_) + ".nft";
    WriteFile(path, rules);
    std::string output;
    if (RunCommand("nft -f '" + path + "' 2>&1", &output) != 0) {
        *why = "nft refused the rules: " + output;
        return false;
    }
    return true;
}

ThreadNetwork::~ThreadNetwork() {
    if (home_ >= 0) {
        // Moves only the calling thread, so destruction belongs on the thread that called Enter.
        setns(home_, CLONE_NEWNET);
        close(home_);
    }
}

} // namespace testsupport
