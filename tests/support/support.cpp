// Test support: temporary folders, child processes and file helpers.
#include "tests/support/support.h"

#include "core/sha1.h"
#include "tests/support/missing_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// Gives tests temporary folders, file and hash helpers, shell commands, free ports and child
// processes. A test child is this same program started again: RegisterChild puts its entry
// function in a map, SpawnChild runs the program's own file with "--child" and the name, and
// RunChildIfAsked looks that name up in the new process. The map is a static inside a function,
// made on first use, so entries can be registered while other files' globals are still being
// initialised.
std::map<std::string, ChildMain> &Children() {
    static std::map<std::string, ChildMain> children;
    return children;
}

} // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/portico-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The form with an error code reports failure without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string. Callers that poll for a file rely on this.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<ChildProcess> ChildProcesses() {
    std::vector<ChildProcess> children;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (dirent *entry = readdir(proc)) {
        const int pid = (int)strtol(entry->d_name, nullptr, 10);
        // Entries of /proc that are not processes have names that parse to 0.
        if (pid <= 0)
            continue;
        // "pid (name) state parent ...": the name may hold spaces and parentheses.
        const std::string text = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
        // The first opening and the last closing parenthesis enclose the name: "12 (a) b) S 7"
        // gives "a) b". The state then stands at close + 2 and the parent at close + 4. A process
        // that ended meanwhile gives an empty text and is skipped.
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size())
            continue;
        if ((int)strtol(text.c_str() + close + 4, nullptr, 10) == getpid())
            children.push_back({pid, text[close + 2], text.substr(open + 1, close - open - 1)});
    }
    closedir(proc);
    return children;
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

bool FileExists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

namespace {

// A finished SHA-1 run over bytes; the caller destroys it.
Sha1Struct *Sha1Over(const std::string &bytes) {
    Sha1Struct *sha = nullptr;
    Sha1_Create(&sha);
    Sha1_Update(sha, bytes.data(), (int64_t)bytes.size());
    Sha1_Final(sha);
    return sha;
}

} // namespace

std::string Sha1Bytes(const std::string &bytes) {
    Sha1Struct *sha = Sha1Over(bytes);
    uint8_t digest[20];
    Sha1_GetDigest(sha, digest, 20);
    Sha1_Destroy(&sha);
    // The length is given because the raw digest may contain zero bytes.
    return std::string(reinterpret_cast<char *>(digest), 20);
}

std::string Sha1Hex(const std::string &bytes) {
    Sha1Struct *sha = Sha1Over(bytes);
    // Room for the 40 digits and the closing zero.
    char hex[64];
    Sha1_GetHexString(sha, 0, hex, sizeof hex);
    Sha1_Destroy(&sha);
    return hex;
}

// Appends to *output without clearing it first. Returns the exit status, or -1 when the command
// could not be started or was ended by a signal.
int RunCommand(const std::string &command, std::string *output) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[4096];
    size_t n;
    // Reads to the end even when the output is not wanted, so the command is not stopped by a full
    // or closed pipe.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        if (output)
            output->append(chunk, n);
    }
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool HaveProgram(const std::string &name) {
    // The shell's `command -v` takes any file for a program named by its path.
    const bool found = name.find('/') != std::string::npos
                           ? access(name.c_str(), X_OK) == 0
                           : RunCommand("command -v '" + name + "' >/dev/null 2>&1") == 0;
    if (found)
        return true;
    // The note is what makes a later skip fail under CI.
    NoteMissingTool(name);
    return false;
}

std::string SelfPath() {
    char path[PATH_MAX];
    // readlink adds no closing zero, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0)
        return {};
    path[n] = '\0';
    return path;
}

// The constant result lets a global variable be initialised with this call, which registers the
// child before main. A second entry under the same name replaces the first.
bool RegisterChild(const char *name, ChildMain main) {
    Children()[name] = main;
    return true;
}

pid_t SpawnChild(const std::string &name, const std::vector<std::string> &args) {
    std::string self = SelfPath();
    pid_t pid = fork();
    // The parent leaves here with the child's pid, or -1 when fork failed. The rest runs in the
    // child.
    if (pid != 0)
        return pid;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(self.c_str()));
    argv.push_back(const_cast<char *>("--child"));
    argv.push_back(const_cast<char *>(name.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
}

pid_t SpawnLogged(const std::vector<std::string> &args, const std::string &logPath) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: descriptor 1 must be the log before 2 is made a copy of
    // it. Appending keeps the text of earlier runs with the same log.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // argv[0] is taken as a path and not searched for on PATH, and args must hold at least that
    // entry.
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(0, error) << args[0];
    return error == 0 ? pid : -1;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handled during the wait is no reason to give up, so the call is repeated.
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FinishChild(pid_t pid, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // With WNOHANG, 0 means the child is still running.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            // The second wait collects the killed child so that no zombie stays behind. The result
            // -2 tells a timeout from -1, an end by a signal.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a registered child entry when the program was started as one; returns
// false when this is an ordinary test run.
bool RunChildIfAsked(int argc, char **argv, int *status) {
    if (argc < 3 || strcmp(argv[1], "--child") != 0)
        return false;
    auto found = Children().find(argv[2]);
    // An unknown name still returns true, with status 127, so the caller does not take it for an
    // ordinary test run.
    if (found == Children().end()) {
        fprintf(stderr, "unknown test child '%s'\n", argv[2]);
        *status = 127;
        return true;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    *status = found->second(args);
    return true;
}

bool WaitUntil(const std::function<bool()> &done, double seconds) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
    // The condition is tested before the clock, so it is tried at least once even with zero
    // seconds.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ShutDownUntilDelivered(const std::vector<int> &fds, double seconds) {
    // Ends the sending side while leaving the descriptors open, since their state is queried
    // below.
    for (int fd : fds)
        shutdown(fd, SHUT_WR);
    return WaitUntil(
        [&] {
            for (int fd : fds) {
                tcp_info info = {};
                socklen_t size = sizeof info;
                // The end mark follows all data sent, so its acknowledgement shows that the peer's
                // system has received everything, though its program may not have read it. Until
                // then the state stays at FIN_WAIT1 after the shutdown. A failed query counts as
                // not yet delivered.
                if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
                    info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_FIN_WAIT1)
                    return false;
            }
            return true;
        },
        seconds);
}

namespace {

// True when both TCP and UDP could bind the port on every interface just now.
bool PortIsFree(int port) {
    bool free = true;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        // The zeroed address means every interface. &= keeps an earlier failure, so one refused
        // type makes the port count as taken.
        free &= fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
        if (fd >= 0)
            close(fd);
    }
    return free;
}

} // namespace

// Drawn at random below the system's range of local ports for connections:
// the many connections of the tests running beside this one take their local
// ports from that range, and one released there is soon taken again, when the
// program would quietly listen on another port or fail to start. 0 when none
// was found.
int FreePort() {
    int low = 32768, high = 60999;
    // If the file cannot be opened, the values set above stay.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const int first = 10000;
    // With low at 32768 the count is 22768, giving ports 10000 to 32767. With low at 1024 too
    // little room lies below it, so the count is 55536 and ports run from 10000 to 65535.
    const int count = low - first >= 1000 ? low - first : 65536 - first;
    // Each thread has its own generator with its own seed, so threads need no lock.
    thread_local std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; attempt++) {
        const int port = first + static_cast<int>(random() % static_cast<unsigned>(count));
        if (PortIsFree(port))
            return port;
    }
    return 0;
}

} // namespace testsupport
