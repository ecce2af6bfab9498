// The installation lock over flock(2). A holder writes its pid into the lock
// file and removes the file, still locked, when it gives the lock back; a
// taker checks that the file it locked is still the one at the path, so a
// removal between its open and its lock is never taken for a free lock.
#include "platform/installlock.h"

#include <dirent.h>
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
    int Adopted; // taken over at the start; the first Acquire takes this hold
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

// Whether process id (decimal text) has the file (device, inode) open.
static int InstallLock_HasOpen(const char *id, dev_t device, ino_t inode) {
    char folder[64];
    snprintf(folder, sizeof(folder), "/proc/%s/fd", id);
    DIR *descriptors = opendir(folder);
    if (descriptors == nullptr)
        return 0;
    int open = 0;
    struct dirent *entry;
    while (!open && (entry = readdir(descriptors)) != nullptr) {
        char link[64 + 256];
        struct stat info;
        snprintf(link, sizeof(link), "%s/%s", folder, entry->d_name);
        open = entry->d_name[0] != '.' && stat(link, &info) == 0 && info.st_dev == device &&
               info.st_ino == inode;
    }
    closedir(descriptors);
    return open;
}

// The process that holds the lock file (device, inode) now: the one named in
// it when that one still has it open, else another process that has (a hold
// handed to a program not yet started far enough to name itself, after the
// one named has ended); 0 when none can be found. Only holders, and takers
// between their open and their lock, have the file open.
static int InstallLock_FindHolder(int named, dev_t device, ino_t inode) {
    char id[24];
    snprintf(id, sizeof(id), "%d", named);
    if (named > 0 && InstallLock_HasOpen(id, device, inode))
        return named;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    int self = (int)getpid();
    int found = 0;
    struct dirent *entry;
    while (found == 0 && (entry = readdir(proc)) != nullptr) {
        const char *name = entry->d_name;
        if (name[0] < '1' || name[0] > '9' || strspn(name, "0123456789") != strlen(name))
            continue;
        long pid = strtol(name, nullptr, 10);
        if (pid != self && pid != named && pid < 0x7FFFFFFF &&
            InstallLock_HasOpen(name, device, inode))
            found = (int)pid;
    }
    closedir(proc);
    return found;
}

// Names this process as the holder in the lock file fd. The pid only names the
// holder to others: on a full disk the lock holds without it (others then name
// the holder 0).
static void InstallLock_WriteHolder(int fd) {
    char text[kPidTextSize];
    int length = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text, (size_t)length, 0) != length)
        errno = 0; // a page is written whole or not at all: no pid is read as 0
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
            *holder =
                InstallLock_FindHolder(InstallLock_ReadHolder(opened), mine.st_dev, mine.st_ino);
        close(opened);
        errno = error;
        return error == EWOULDBLOCK ? 0 : -1;
    }
    struct stat there;
    if (stat(path, &there) != 0 || there.st_ino != mine.st_ino || there.st_dev != mine.st_dev) {
        close(opened);
        return 2;
    }
    InstallLock_WriteHolder(opened);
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
        if (entry->Adopted)
            entry->Adopted = 0;
        else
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
            empty->Adopted = 0;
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

int InstallLock_Descriptor(const char *versionFile) {
    char path[kPathSize];
    if (!InstallLock_Path(versionFile, path))
        return -1;
    pthread_mutex_lock(&g_guard);
    InstallLockHeld *entry = InstallLock_Find(path);
    int fd = entry != nullptr ? entry->Fd : -1;
    pthread_mutex_unlock(&g_guard);
    return fd;
}

int InstallLock_Forget(const char *versionFile) {
    char path[kPathSize];
    if (!InstallLock_Path(versionFile, path))
        return 0;
    pthread_mutex_lock(&g_guard);
    InstallLockHeld *entry = InstallLock_Find(path);
    if (entry != nullptr) {
        // Closing our copy leaves the lock to the other copies of the descriptor.
        close(entry->Fd);
        entry->Fd = -1;
        entry->Count = 0;
        entry->Adopted = 0;
    }
    pthread_mutex_unlock(&g_guard);
    return entry != nullptr;
}

int InstallLock_KeepAcrossExec(const char *versionFile, int keep) {
    int fd = InstallLock_Descriptor(versionFile);
    if (fd < 0)
        return 0;
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return 0;
    if (!keep) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        unsetenv(INSTALLLOCK_HANDED_OVER);
        return 1;
    }
    char number[kPidTextSize];
    snprintf(number, sizeof(number), "%d", fd);
    if (fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0 ||
        setenv(INSTALLLOCK_HANDED_OVER, number, 1) != 0) {
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        return 0;
    }
    return 1;
}

// The descriptor named by INSTALLLOCK_HANDED_OVER; -1 when there is none or the
// text is no descriptor number.
static int InstallLock_HandedOverDescriptor(void) {
    const char *text = getenv(INSTALLLOCK_HANDED_OVER);
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return -1;
    char *end = nullptr;
    long fd = strtol(text, &end, 10);
    return *end == 0 && fd > 2 && fd < 0x7FFFFFFF ? (int)fd : -1;
}

// Whether fd is a lock file of ours still at its path (put into path): a
// regular file whose name ends in ".lock".
static int InstallLock_IsLockFile(int fd, char *path) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, kPathSize - 1);
    if (length <= 5)
        return 0;
    path[length] = 0;
    struct stat mine, there;
    return strcmp(path + length - 5, ".lock") == 0 && fstat(fd, &mine) == 0 &&
           S_ISREG(mine.st_mode) && stat(path, &there) == 0 && there.st_dev == mine.st_dev &&
           there.st_ino == mine.st_ino;
}

int InstallLock_Adopt(void) {
    int fd = InstallLock_HandedOverDescriptor();
    unsetenv(INSTALLLOCK_HANDED_OVER);
    if (fd < 0 || fcntl(fd, F_GETFD) < 0)
        return 0;
    char path[kPathSize];
    int lockFile = InstallLock_IsLockFile(fd, path);
    // Locked by the description we inherited: taking it again changes nothing;
    // another holder makes this fail.
    if (!lockFile || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        char target[kPathSize];
        ssize_t length = readlink(link, target, sizeof(target) - 1);
        // A lock file removed since ends in " (deleted)": closed as well.
        if (lockFile || (length > 0 && memmem(target, (size_t)length, ".lock", 5) != nullptr))
            close(fd);
        return 0;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    pthread_mutex_lock(&g_guard);
    InstallLockHeld *empty = nullptr;
    for (InstallLockHeld &slot : g_held)
        if (empty == nullptr && slot.Count == 0)
            empty = &slot;
    int adopted = empty != nullptr && InstallLock_Find(path) == nullptr;
    if (adopted) {
        struct stat info;
        fstat(fd, &info);
        memcpy(empty->Path, path, strlen(path) + 1); // fits: read into the same size
        empty->Device = info.st_dev;
        empty->Inode = info.st_ino;
        empty->Fd = fd;
        empty->Count = 1;
        empty->Adopted = 1;
        InstallLock_WriteHolder(fd);
    }
    pthread_mutex_unlock(&g_guard);
    if (!adopted)
        close(fd);
    return adopted;
}
