// The installation lock over flock(2). A holder writes its pid into the lock
// file and removes the file, still locked, when it gives the lock back; a
// taker checks that the file it locked is still the one at the path, so a
// removal between its open and its lock is never taken for a free lock.
#include "platform/installlock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    kPathSize = 4096,
    kHeldMax = 8,      // installations one process may hold at once
    kAttempts = 8,     // opens of a lock file removed under us before giving up
    kPidTextSize = 24, // "<pid>\n"
};

struct InstallLockHeld {
    char Path[kPathSize];
    dev_t Device; // the lock file's, so another spelling of its path finds it too
    ino_t Inode;
    int Fd;
    int Count;
};

static pthread_mutex_t g_guard = PTHREAD_MUTEX_INITIALIZER;
static InstallLockHeld g_held[kHeldMax];

static int InstallLock_Path(const char *versionFile, char *path) {
    int length = snprintf(path, kPathSize, "%s.lock", versionFile);
    if (length < 0 || length >= kPathSize) {
        errno = ENAMETOOLONG;
        return 0;
    }
    return 1;
}

static InstallLockHeld *InstallLock_Find(const char *path) {
    struct stat info;
    int known = stat(path, &info) == 0;
    for (InstallLockHeld &entry : g_held)
        if (entry.Count > 0 &&
            (strcmp(entry.Path, path) == 0 ||
             (known && entry.Device == info.st_dev && entry.Inode == info.st_ino)))
            return &entry;
    return nullptr;
}

// The pid a holder wrote into fd's file; 0 when there is none yet.
static int InstallLock_ReadHolder(int fd) {
    char text[kPidTextSize];
    ssize_t length = pread(fd, text, sizeof(text) - 1, 0);
    if (length <= 0)
        return 0;
    text[length] = 0;
    long pid = strtol(text, nullptr, 10);
    return pid > 0 && pid < 0x7FFFFFFF ? (int)pid : 0;
}

// One attempt: 1 locked (fd out), 0 busy (holder out), -1 error, 2 the file
// was removed between the open and the lock (try again).
static int InstallLock_Try(const char *path, int *fd, int *holder) {
    int opened = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (opened < 0)
        return -1;
    struct stat mine;
    if (fstat(opened, &mine) != 0 || !S_ISREG(mine.st_mode)) {
        close(opened);
        errno = EINVAL;
        return -1;
    }
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK)
            *holder = InstallLock_ReadHolder(opened);
        close(opened);
        errno = error;
        return error == EWOULDBLOCK ? 0 : -1;
    }
    struct stat there;
    if (stat(path, &there) != 0 || there.st_ino != mine.st_ino || there.st_dev != mine.st_dev) {
        close(opened);
        return 2;
    }
    // The pid only names the holder to others: on a full disk the lock holds
    // without it (others then name the holder 0).
    char text[kPidTextSize];
    int length = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    if (ftruncate(opened, 0) == 0 && pwrite(opened, text, (size_t)length, 0) != length)
        errno = 0; // a page is written whole or not at all: no pid is read as 0
    *fd = opened;
    return 1;
}

int InstallLock_Acquire(const char *versionFile, int *holder) {
    *holder = 0;
    char path[kPathSize];
    if (!InstallLock_Path(versionFile, path))
        return INSTALLLOCK_ERROR;
    pthread_mutex_lock(&g_guard);
    int result = INSTALLLOCK_ERROR;
    InstallLockHeld *entry = InstallLock_Find(path);
    InstallLockHeld *empty = nullptr;
    for (InstallLockHeld &slot : g_held)
        if (empty == nullptr && slot.Count == 0)
            empty = &slot;
    if (entry != nullptr) {
        entry->Count++;
        result = INSTALLLOCK_HELD;
    } else if (empty == nullptr) {
        errno = EMFILE;
    } else {
        int fd = -1;
        int attempt = 2;
        for (int i = 0; i < kAttempts && attempt == 2; i++)
            attempt = InstallLock_Try(path, &fd, holder);
        if (attempt == 1) {
            memcpy(empty->Path, path, strlen(path) + 1); // fits: same size
            struct stat info;
            fstat(fd, &info); // a regular file, checked when it was locked
            empty->Device = info.st_dev;
            empty->Inode = info.st_ino;
            empty->Fd = fd;
            empty->Count = 1;
            result = INSTALLLOCK_HELD;
        } else if (attempt == 0) {
            result = INSTALLLOCK_BUSY;
        } else if (attempt == 2) {
            errno = EAGAIN;
        }
    }
    int error = errno;
    pthread_mutex_unlock(&g_guard);
    errno = error;
    return result;
}

int InstallLock_Release(const char *versionFile) {
    char path[kPathSize];
    if (!InstallLock_Path(versionFile, path))
        return 0;
    pthread_mutex_lock(&g_guard);
    InstallLockHeld *entry = InstallLock_Find(path);
    if (entry != nullptr && --entry->Count == 0) {
        // Removed while still locked: a taker that opened it checks the path.
        unlink(entry->Path);
        close(entry->Fd);
        entry->Fd = -1;
    }
    pthread_mutex_unlock(&g_guard);
    return entry != nullptr;
}

int InstallLock_IsHeld(const char *versionFile) {
    char path[kPathSize];
    if (!InstallLock_Path(versionFile, path))
        return 0;
    pthread_mutex_lock(&g_guard);
    int held = InstallLock_Find(path) != nullptr;
    pthread_mutex_unlock(&g_guard);
    return held;
}

int InstallLock_ClearStale(const char *versionFile) {
    char path[kPathSize];
    struct stat info;
    if (!InstallLock_Path(versionFile, path) || lstat(path, &info) != 0)
        return 1;
    int holder = 0;
    if (InstallLock_Acquire(versionFile, &holder) != INSTALLLOCK_HELD)
        return 0;
    return InstallLock_Release(versionFile);
}
