// Gateway and lan namespaces for the port-mapping tests (see netns.h).
#include "tests/support/netns.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nettest {

namespace {

// Builds a two-namespace network with miniupnpd running in it and takes it down again. The
// constructor checks for root and the needed programs, clears leftovers, then lays out the
// interfaces and starts the daemon, in that order because the daemon's configuration names
// interfaces that must exist by then. A step that fails leaves its reason in why_, and a failed
// build is torn down at once, while the object stays usable for ok() and why(). Namespace names
// carry the process id, which is how a later run tells a leftover from one still in use.
const char kPrefixGateway[] = "ptgw";
const char kPrefixLan[] = "ptlan";

// Removes namespaces of earlier runs whose process is gone.
void RemoveStale() {
    std::string list;
    testsupport::RunCommand("ip netns list 2>/dev/null", &list);
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        // The listing may put an id in parentheses after the name. Without a space, find gives
        // npos and the whole line is the name.
        std::string name = line.substr(0, line.find(' '));
        std::string rest;
        // sizeof counts the closing zero byte of the prefix, hence the minus one when it is cut
        // off.
        if (name.rfind(kPrefixGateway, 0) == 0)
            rest = name.substr(sizeof(kPrefixGateway) - 1);
        else if (name.rfind(kPrefixLan, 0) == 0)
            rest = name.substr(sizeof(kPrefixLan) - 1);
        else
            continue;
        // From "ptgw4711x0" the rest is "4711x0", and the cut at 'x' gives process 4711. A rest
        // that does not start with a number gives 0 and is passed over below.
        int pid = atoi(rest.substr(0, rest.find('x')).c_str());
        // Signal 0 delivers nothing and asks whether the process exists. Namespaces of a live
        // process stay, so test programs running side by side do not remove each other's.
        if (pid > 0 && kill(pid, 0) != 0) {
            // A daemon left in it by a crashed run goes with it.
            testsupport::RunCommand("ip netns pids " + name + " 2>/dev/null | xargs -r kill");
            // Deleted after the kill, since the processes are looked up through the namespace's
            // name.
            testsupport::RunCommand("ip netns del " + name + " 2>/dev/null");
        }
    }
}

} // namespace

GatewayNamespaces::GatewayNamespaces() {
    // Shared by all objects of the process, so two of them get different names, such as 4711x0 and
    // 4711x1. RemoveStale relies on this form.
    static std::atomic<int> counter{0};
    suffix_ = std::to_string(getpid()) + "x" + std::to_string(counter++);
    gateway_ = kPrefixGateway + suffix_;
    lan_ = kPrefixLan + suffix_;
    if (geteuid() != 0) {
        why_ = "network namespaces need root";
        return;
    }
    for (const char *tool : {"ip", "nft", "miniupnpd", "upnpc", "natpmpc"}) {
        if (!testsupport::HaveProgram(tool)) {
            why_ = std::string("missing program: ") + tool;
            return;
        }
    }
    RemoveStale();
    // The daemon is not tried after a failed Setup. Teardown copes with a half-built state because
    // it deletes each namespace on its own and ignores errors.
    ok_ = Setup() && StartDaemon();
    if (!ok_)
        Teardown();
}

GatewayNamespaces::~GatewayNamespaces() {
    Teardown();
}

// Joins the error stream to the output so that why_ can quote what the command complained of.
// Callers stop at the first failure, so why_ describes that one.
bool GatewayNamespaces::Run(const std::string &command) {
    std::string output;
    if (testsupport::RunCommand(command + " 2>&1", &output) == 0)
        return true;
    why_ = "'" + command + "' failed: " + output;
    return false;
}

// The order matters: the veth pair needs both namespaces, and the default route needs lan0
// addressed and up, or the kernel finds the gateway unreachable.
bool GatewayNamespaces::Setup() {
    if (!Run("ip netns add " + gateway_))
        return false;
    if (!Run("ip netns add " + lan_))
        return false;
    std::string g = "ip -n " + gateway_ + " ";
    std::string l = "ip -n " + lan_ + " ";
    // Both ends are made inside their namespaces, so fixed names never clash.
    return Run("ip link add lan0 netns " + gateway_ + " type veth peer name lan0 netns " + lan_) &&
           Run(g + "addr add " + kGatewayAddress + "/24 dev lan0") && Run(g + "link set lan0 up") &&
           Run(g + "link set lo up") && Run(l + "addr add " + kLanAddress + "/24 dev lan0") &&
           Run(l + "link set lan0 up") && Run(l + "link set lo up") &&
           Run(l + "route add default via " + kGatewayAddress) &&
           // The outside interface: one end of a veth pair kept inside the gateway.
           Run(g + "link add wan0 type veth peer name wan1") &&
           Run(g + "addr add " + kExternalAddress + "/24 dev wan0") &&
           Run(g + "link set wan0 up") && Run(g + "link set wan1 up");
}

bool GatewayNamespaces::StartDaemon() {
    // The chains miniupnpd adds its redirections to (its default names).
    testsupport::WriteFile(dir_ / "rules.nft", "table inet filter {\n"
                                               "  chain miniupnpd { }\n"
                                               "  chain prerouting_miniupnpd { }\n"
                                               "  chain postrouting_miniupnpd { }\n"
                                               "  chain forward { type filter hook forward "
                                               "priority 0; policy drop; jump miniupnpd; }\n"
                                               "  chain prerouting { type nat hook prerouting "
                                               "priority -100; policy accept; jump "
                                               "prerouting_miniupnpd; }\n"
                                               "  chain postrouting { type nat hook postrouting "
                                               "priority 100; policy accept; jump "
                                               "postrouting_miniupnpd; }\n"
                                               "}\n");
    // Loaded before the daemon starts, so the chains exist when it adds redirections to them.
    if (!Run("ip netns exec " + gateway_ + " nft -f " + dir_.path() + "/rules.nft"))
        return false;
    // These values repeat others in this class: the interface names come from Setup, the allowed
    // network holds kLanAddress, and port 5000 is the one polled below. Change them together.
    testsupport::WriteFile(dir_ / "miniupnpd.conf", "ext_ifname=wan0\n"
                                                    "listening_ip=lan0\n"
                                                    "port=5000\n"
                                                    "enable_natpmp=yes\n"
                                                    "enable_upnp=yes\n"
                                                    "secure_mode=no\n"
                                                    "system_uptime=yes\n"
                                                    "notify_interval=60\n"
                                                    "uuid=6c0d1a3e-62b1-4c33-9f1e-0a4e4d1b2c3d\n"
                                                    "allow 1024-65535 192.168.77.0/24 1024-65535\n"
                                                    "deny 0-65535 0.0.0.0/0 0-65535\n");
    std::string conf = dir_ / "miniupnpd.conf";
    std::string logPath = dir_ / "miniupnpd.log";
    // A pid file of its own: the default one lets only one daemon run at a time.
    std::string pidPath = dir_ / "miniupnpd.pid";
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM); // the daemon ends with the test program
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both streams go to the log file, which log() reads when the start fails.
        dup2(fd, 1);
        dup2(fd, 2);
        // The ip program replaces itself with miniupnpd, so the forked pid becomes the daemon's
        // own and the signal sent in Teardown reaches it.
        execlp("ip", "ip", "netns", "exec", gateway_.c_str(), "miniupnpd", "-d", "-f", conf.c_str(),
               "-P", pidPath.c_str(), (char *)nullptr);
        // Reached when the exec fails. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit(127);
    }
    if (pid < 0) {
        why_ = "fork failed";
        return false;
    }
    // Set before the wait, so that Teardown can stop a daemon that never answers.
    daemon_ = pid;
    // Ready once its description answers on the lan side: within two minutes,
    // as a busy machine may take long to start it (each try costs a start of
    // curl in the namespace besides the pause).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (RunInLan("curl -s -o /dev/null --max-time 1 http://" + std::string(kGatewayAddress) +
                         ":5000/rootDesc.xml",
                     nullptr) == 0)
            return true;
        // An early exit ends the wait at once instead of using up the two minutes. The pid is
        // already reaped here, so it is forgotten, or Teardown would signal a number that may
        // belong to another process.
        if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
            daemon_ = -1;
            why_ = "miniupnpd exited: " + log();
            return false;
        }
        usleep(20000);
    }
    why_ = "miniupnpd did not answer: " + log();
    return false;
}

// May run twice, after a failed build and again from the destructor. The second time daemon_ is -1
// and the deletions fail quietly.
void GatewayNamespaces::Teardown() {
    if (daemon_ > 0) {
        kill(daemon_, SIGTERM);
        waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
    // Deleting a namespace removes the interfaces and rules inside it.
    testsupport::RunCommand("ip netns del " + lan_ + " 2>/dev/null");
    testsupport::RunCommand("ip netns del " + gateway_ + " 2>/dev/null");
}

// The command is placed between single quotes for the inner shell, so it must not contain one
// itself.
int GatewayNamespaces::RunInLan(const std::string &command, std::string *output) {
    std::string text;
    int status =
        testsupport::RunCommand("ip netns exec " + lan_ + " sh -c '" + command + "' 2>&1", &text);
    if (output != nullptr)
        *output = text;
    return status;
}

// Starts this same test program again with "--child". The outer shell splits the arguments at
// spaces, and the error stream is not captured.
int GatewayNamespaces::RunChildInLan(const std::string &name, const std::string &arguments,
                                     std::string *output) {
    return testsupport::RunCommand("ip netns exec " + lan_ + " " + testsupport::SelfPath() +
                                       " --child " + name + " " + arguments,
                                   output);
}

std::string GatewayNamespaces::log() const {
    return testsupport::FileExists(dir_ / "miniupnpd.log")
               ? testsupport::ReadFile(dir_ / "miniupnpd.log")
               : std::string();
}

} // namespace nettest
