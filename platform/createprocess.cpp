// posix_spawn and waitpid for the process launcher. Only the pids we started are
// ever waited for, so other waiters in the process (tests, libraries) keep theirs.
#include "platform/createprocess.h"
#include "platform/sleep.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { kFallbackSliceMs = 10, kHandedOverFd = CREATEPROCESS_HANDED_OVER_FD };

// The environment of a child that is also given setting ("NAME=value"): this
// process's, without any entry of that name, and setting. Null when none is
// to be added or there is no memory (the caller then refuses the start).
static char **CreateProcess_Environment(const char *setting, int *error) {
    *error = 0;
    if (setting == nullptr)
        return nullptr;
    const char *equals = strchr(setting, '=');
    size_t name = equals != nullptr ? (size_t)(equals - setting) + 1 : strlen(setting);
    size_t count = 0;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++)
        count++;
    char **list = (char **)malloc((count + 2) * sizeof(char *));
    if (list == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        if (strncmp(environ[i], setting, name) != 0)
            list[kept++] = environ[i];
    list[kept++] = const_cast<char *>(setting);
    list[kept] = nullptr;
    return list;
}

// Starts argv as CreateProcess_Spawn does; with fd not below 0 the child also
// receives it as its descriptor 3, and setting in its environment.
static int CreateProcess_Start(char *const argv[], const char *folder, int newSession, int fd,
                               const char *setting, int *pid) {
    *pid = -1;
    int error = 0;
    char **environment = CreateProcess_Environment(fd >= 0 ? setting : nullptr, &error);
    if (error != 0)
        return error;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child inherits no descriptor beyond the standard three, whether or not
    // whoever opened it asked for close-on-exec (locks above all), but the one
    // handed over (dup2 onto itself clears its close-on-exec).
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, kHandedOverFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, fd >= 0 ? kHandedOverFd + 1 : 3);
    if (folder != nullptr && folder[0] != 0)
        posix_spawn_file_actions_addchdir_np(&actions, folder);
    // The child starts with default signal handling and nothing blocked, whatever
    // this process ignores (SIGPIPE in network code) or blocks.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    int signals[] = {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};
    for (int s : signals)
        sigaddset(&defaults, s);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    char **env = environment != nullptr ? environment : environ;
    pid_t child = -1;
    error = strchr(argv[0], '/') != nullptr
                ? posix_spawn(&child, argv[0], &actions, &attributes, argv, env)
                : posix_spawnp(&child, argv[0], &actions, &attributes, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    free(environment);
    if (error != 0)
        return error;
    *pid = (int)child;
    return 0;
}

int CreateProcess_Spawn(char *const argv[], const char *folder, int newSession, int *pid) {
    return CreateProcess_Start(argv, folder, newSession, -1, nullptr, pid);
}

int CreateProcess_SpawnHandingOver(char *const argv[], const char *folder, int newSession, int fd,
                                   const char *setting, int *pid) {
    // The standard three are the child's own.
    if (fd < 3 || setting == nullptr) {
        *pid = -1;
        return EINVAL;
    }
    return CreateProcess_Start(argv, folder, newSession, fd, setting, pid);
}

static int CreateProcess_Reap(int pid, int options, int *exitCode, int *signalNumber = nullptr) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid((pid_t)pid, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done < 0)
        return -1;
    if (done == 0)
        return 0;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (signalNumber != nullptr)
        *signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return 1;
}

int CreateProcess_Wait(int pid, int milliseconds, int *exitCode) {
    int signalNumber = 0;
    return CreateProcess_WaitSignal(pid, milliseconds, exitCode, &signalNumber);
}

int CreateProcess_WaitSignal(int pid, int milliseconds, int *exitCode, int *signalNumber) {
    *exitCode = -1;
    *signalNumber = 0;
    int fd = (int)syscall(SYS_pidfd_open, (pid_t)pid, 0);
    if (fd >= 0) {
        struct pollfd entry = {fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&entry, 1, milliseconds);
        } while (ready < 0 && errno == EINTR);
        close(fd);
        return CreateProcess_Reap(pid, WNOHANG, exitCode, signalNumber);
    }
    // Without pidfds: look every few milliseconds.
    for (int waited = 0;; waited += kFallbackSliceMs) {
        int result = CreateProcess_Reap(pid, WNOHANG, exitCode, signalNumber);
        if (result != 0 || (milliseconds >= 0 && waited >= milliseconds))
            return result;
        Sleep_Milliseconds(kFallbackSliceMs);
    }
}

static void *CreateProcess_Reaper(void *argument) {
    int pid = (int)(intptr_t)argument;
    int exitCode = 0;
    CreateProcess_Reap(pid, 0, &exitCode);
    return nullptr;
}

int CreateProcess_Abandon(int pid) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, (size_t)64 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, CreateProcess_Reaper, (void *)(intptr_t)pid) != 0) {
        // No thread to spare: reap it now if it already ended; else it stays a
        // zombie until we exit.
        int exitCode = 0;
        CreateProcess_Reap(pid, WNOHANG, &exitCode);
    }
    pthread_attr_destroy(&attributes);
    return 1;
}
