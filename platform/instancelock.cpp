// Single-instance lock over flock(2) and an AF_UNIX datagram socket. Descriptors
// are close-on-exec so programs we start never inherit the lock.
#include "platform/instancelock.h"
#include "platform/sleep.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// One process keeps an exclusive flock on a file derived from folder and name, then binds a
// datagram socket beside it to receive text. Acquire fills the shared descriptors and paths, Poll
// takes one message and remembers its sender, Answer replies to that sender, and Release undoes
// the lot. Send and Ask are the sending side: they open sockets of their own and touch none of the
// shared state. One mutex guards that state, but a reply goes to whoever was polled last, so
// Answer must come before the next Poll.
enum { kPathSize = 4096, kRetrySliceMs = 20 };

static pthread_mutex_t g_lockGuard = PTHREAD_MUTEX_INITIALIZER;
// -1 means not held. The socket may stay -1 while the lock is held, when binding failed.
static int g_lockFd = -1;
static int g_socketFd = -1;
static char g_lockName[kPathSize];
static char g_socketPath[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
// The sender of the message polled last (an unnamed one when it did not ask).
static struct sockaddr_un g_sender;
// Zero after a poll that received nothing, which makes Answer refuse.
static socklen_t g_senderLength;

// Holder and senders both derive their paths here, so they meet only when given the same folder
// and name. Replaced characters can make names coincide: "my app" and "my_app" both give
// "my_app-EXCLUSIVE.lock". Names are cut after 255 bytes.
static void InstanceLock_Paths(const char *folder, const char *name, char *lockPath,
                               char *socketPath, int size) {
    char safe[256];
    int i = 0;
    for (; name[i] != 0 && i < (int)sizeof(safe) - 1; i++) {
        char c = name[i];
        int plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
        safe[i] = plain ? c : '_';
    }
    safe[i] = 0;
    const char *separator = (folder[0] != 0 && folder[strlen(folder) - 1] == '/') ? "" : "/";
    snprintf(lockPath, (size_t)size, "%s%s%s-EXCLUSIVE.lock", folder, separator, safe);
    snprintf(socketPath, (size_t)size, "%s%s%s-EXCLUSIVE.sock", folder, separator, safe);
}

// Milliseconds on the monotonic clock, so setting the system time moves no deadline.
static double InstanceLock_Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

// Binds the holder's socket. 0 on success, else the errno; a failure leaves the
// lock held without messages.
static int InstanceLock_Listen(const char *socketPath) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (strlen(socketPath) >= sizeof(address.sun_path))
        return ENAMETOOLONG;
    memcpy(address.sun_path, socketPath, strlen(socketPath) + 1); // length checked above
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    unlink(socketPath); // a stale socket of an earlier holder; the lock makes it ours
    if (bind(fd, (struct sockaddr *)&address, sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    // Published only after the bind succeeded, so Release never unlinks a path this process did
    // not bind.
    g_socketFd = fd;
    memcpy(g_socketPath, socketPath, strlen(socketPath) + 1); // fits sun_path
    return 0;
}

int InstanceLock_Acquire(const char *folder, const char *name, int milliseconds) {
    char lockPath[kPathSize];
    char socketPath[kPathSize];
    InstanceLock_Paths(folder, name, lockPath, socketPath, kPathSize);
    pthread_mutex_lock(&g_lockGuard);
    // A process holds one name at a time. Asking again for the same name is not counted, so a
    // single Release gives it up.
    if (g_lockFd >= 0) {
        int same = strcmp(g_lockName, lockPath) == 0;
        pthread_mutex_unlock(&g_lockGuard);
        if (same)
            return INSTANCELOCK_HELD;
        errno = EBUSY;
        return INSTANCELOCK_ERROR;
    }
    int fd = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        pthread_mutex_unlock(&g_lockGuard);
        errno = error;
        return INSTANCELOCK_ERROR;
    }
    // The lock is tried before the deadline is checked, so zero or a negative wait still makes one
    // attempt. With 50 ms, attempts fall near 0, 20, 40 and 60, and the last reports busy. The
    // mutex stays locked throughout, so other calls that need it wait as well.
    double deadline = InstanceLock_Now() + (milliseconds > 0 ? milliseconds : 0);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            close(fd);
            pthread_mutex_unlock(&g_lockGuard);
            errno = error;
            return INSTANCELOCK_ERROR;
        }
        if (InstanceLock_Now() >= deadline) {
            close(fd);
            pthread_mutex_unlock(&g_lockGuard);
            return INSTANCELOCK_BUSY;
        }
        Sleep_Milliseconds(kRetrySliceMs);
    }
    g_lockFd = fd;
    snprintf(g_lockName, sizeof(g_lockName), "%s", lockPath);
    int listenError = InstanceLock_Listen(socketPath);
    pthread_mutex_unlock(&g_lockGuard);
    // HELD with a nonzero errno tells the caller that the lock is held but no messages can arrive.
    errno = listenError;
    return INSTANCELOCK_HELD;
}

// Sends message on fd to the holder's socket of the name. 1 when delivered; 0
// with errno set.
static int InstanceLock_SendOn(int fd, const char *folder, const char *name, const char *message) {
    char lockPath[kPathSize];
    char socketPath[kPathSize];
    InstanceLock_Paths(folder, name, lockPath, socketPath, kPathSize);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (strlen(socketPath) >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(address.sun_path, socketPath, strlen(socketPath) + 1); // length checked above
    // The terminator is not sent; the receiver adds its own. An empty message is a zero-length
    // datagram, which Poll still reports as received.
    return sendto(fd, message, strlen(message), MSG_NOSIGNAL, (struct sockaddr *)&address,
                  sizeof(address)) >= 0;
}

int InstanceLock_Send(const char *folder, const char *name, const char *message) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int sent = InstanceLock_SendOn(fd, folder, name, message);
    // Saved because close may overwrite the errno the caller is to see.
    int error = errno;
    close(fd);
    errno = error;
    return sent;
}

int InstanceLock_Ask(const char *folder, const char *name, const char *message, char *answer,
                     int size, int milliseconds) {
    if (answer == nullptr || size <= 0) {
        errno = EINVAL;
        return 0;
    }
    answer[0] = 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Bound to a name of the abstract space the kernel picks, so the holder
    // can answer; it goes with the socket.
    struct sockaddr_un self;
    memset(&self, 0, sizeof(self));
    self.sun_family = AF_UNIX;
    // Passing only the family's size is what requests the automatic name. The bind must precede
    // the send, or the datagram would carry no return address.
    int asked = bind(fd, (struct sockaddr *)&self, sizeof(sa_family_t)) == 0 &&
                InstanceLock_SendOn(fd, folder, name, message);
    int error = errno;
    double deadline = InstanceLock_Now() + (milliseconds > 0 ? milliseconds : 0);
    while (asked) {
        // Recomputed on each pass, so interruptions do not lengthen the total wait.
        int left = (int)(deadline - InstanceLock_Now());
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = poll(&ready, 1, left > 0 ? left : 0);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            asked = 0;
            error = polled == 0 ? ETIMEDOUT : errno;
            break;
        }
        // One byte is kept for the terminator; the rest of a longer answer is discarded with its
        // datagram. If nothing is there after all, EAGAIN leads back to poll.
        ssize_t got = recv(fd, answer, (size_t)(size - 1), MSG_DONTWAIT);
        if (got >= 0) {
            answer[got] = 0;
            break;
        }
        if (errno != EAGAIN && errno != EINTR) {
            asked = 0;
            error = errno;
        }
    }
    close(fd);
    errno = error;
    return asked;
}

// The descriptor still belongs to this module and is valid only until Release closes it.
int InstanceLock_GetSocket(void) {
    pthread_mutex_lock(&g_lockGuard);
    int fd = g_socketFd;
    pthread_mutex_unlock(&g_lockGuard);
    return fd;
}

int InstanceLock_Poll(char *buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return 0;
    buffer[0] = 0;
    pthread_mutex_lock(&g_lockGuard);
    int fd = g_socketFd;
    ssize_t got = -1;
    // The kernel overwrites this with the sender's actual length, so the full capacity must be
    // restored before each receive.
    g_senderLength = sizeof(g_sender);
    if (fd >= 0)
        got = recvfrom(fd, buffer, (size_t)(size - 1), MSG_DONTWAIT, (struct sockaddr *)&g_sender,
                       &g_senderLength);
    if (got < 0)
        g_senderLength = 0;
    pthread_mutex_unlock(&g_lockGuard);
    if (got < 0) {
        buffer[0] = 0;
        return 0;
    }
    buffer[got] = 0;
    return 1;
}

int InstanceLock_Answer(const char *text) {
    if (text == nullptr)
        return 0;
    pthread_mutex_lock(&g_lockGuard);
    // A sender that did not bind a name of its own is unnamed: only its family.
    ssize_t sent = -1;
    // MSG_DONTWAIT makes a full queue at the asker fail the reply instead of blocking with the
    // mutex held.
    if (g_socketFd >= 0 && g_senderLength > (socklen_t)sizeof(sa_family_t))
        sent = sendto(g_socketFd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                      (struct sockaddr *)&g_sender, g_senderLength);
    pthread_mutex_unlock(&g_lockGuard);
    return sent >= 0;
}

int InstanceLock_Release(void) {
    pthread_mutex_lock(&g_lockGuard);
    // The socket goes before the lock: once the lock is free, a new holder may bind the same path,
    // and a later unlink would remove its socket.
    if (g_socketFd >= 0) {
        close(g_socketFd);
        unlink(g_socketPath);
        g_socketFd = -1;
        g_socketPath[0] = 0;
    }
    if (g_lockFd >= 0) {
        close(g_lockFd); // leaves the file: removing a lock file races with its next taker
        g_lockFd = -1;
        g_lockName[0] = 0;
    }
    pthread_mutex_unlock(&g_lockGuard);
    return 1;
}
