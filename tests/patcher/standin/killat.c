/* Preloaded into patchctl by the kill tests: counts the changes a run makes to
 * the names below one folder (rename, link, unlink, rmdir, mkdir, a file
 * created by open) across all its threads, and kills the process with
 * SIGKILL just before the Nth, so that a test can stop a run at each change
 * of a phase in turn. Set by the environment:
 *   PORTICO_KILLAT_UNDER  the folder (absolute, ending in '/'); unset: nothing counted
 *   PORTICO_KILLAT_COUNT  N, the change the process dies before; 0 or unset: none
 *   PORTICO_KILLAT_LOG    a file each counted change is appended to, as
 *                         "N call path [other]" (a run that is not killed
 *                         lists the changes it made)
 * A call the program binds elsewhere (a sanitizer's own interceptor) is not
 * seen, the same in every run of one build. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long gCount; /* changes seen so far, all threads */

/* The full path of name as seen from at (a descriptor or AT_FDCWD) into full;
 * 0 when it cannot be told. */
static int KillAt_Resolve(char *full, size_t size, int at, const char *name) {
    if (name == NULL)
        return 0;
    if (name[0] == '/')
        return snprintf(full, size, "%s", name) < (int)size;
    char folder[PATH_MAX];
    if (at == AT_FDCWD) {
        if (syscall(SYS_getcwd, folder, sizeof(folder)) <= 0)
            return 0;
    } else {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", at);
        ssize_t length = readlink(link, folder, sizeof(folder) - 1);
        if (length <= 0)
            return 0;
        folder[length] = 0;
    }
    return snprintf(full, size, "%s/%s", folder, name) < (int)size;
}

/* Counts one change of path (and other, for a rename or link) when either is
 * below the folder; logs it and dies before it when it is the Nth. */
static void KillAt_Change(const char *call, int at, const char *path, int otherAt,
                          const char *other) {
    const char *under = getenv("PORTICO_KILLAT_UNDER");
    if (under == NULL || under[0] == 0)
        return;
    char first[PATH_MAX], second[PATH_MAX];
    int inFirst = KillAt_Resolve(first, sizeof(first), at, path) &&
                  strncmp(first, under, strlen(under)) == 0;
    int haveSecond = KillAt_Resolve(second, sizeof(second), otherAt, other);
    int inSecond = haveSecond && strncmp(second, under, strlen(under)) == 0;
    if (!inFirst && !inSecond)
        return;
    long n = __atomic_add_fetch(&gCount, 1, __ATOMIC_SEQ_CST);
    const char *log = getenv("PORTICO_KILLAT_LOG");
    if (log != NULL && log[0] != 0) {
        char line[2 * PATH_MAX + 64];
        int length = snprintf(line, sizeof(line), "%ld %s %s%s%s\n", n, call,
                              inFirst || !haveSecond ? first : second, haveSecond ? " " : "",
                              haveSecond ? second : "");
        int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                              0644);
        if (fd >= 0) {
            if (length > (int)sizeof(line) - 1)
                length = (int)sizeof(line) - 1;
            ssize_t written = write(fd, line, (size_t)length);
            (void)written;
            close(fd);
        }
    }
    const char *count = getenv("PORTICO_KILLAT_COUNT");
    if (count != NULL && atol(count) == n)
        syscall(SYS_kill, getpid(), SIGKILL);
}

#define KILLAT_NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

int rename(const char *from, const char *to) {
    KillAt_Change("rename", AT_FDCWD, from, AT_FDCWD, to);
    return KILLAT_NEXT(int (*)(const char *, const char *), "rename")(from, to);
}

int renameat(int fromAt, const char *from, int toAt, const char *to) {
    KillAt_Change("renameat", fromAt, from, toAt, to);
    return KILLAT_NEXT(int (*)(int, const char *, int, const char *), "renameat")(fromAt, from,
                                                                                  toAt, to);
}

int renameat2(int fromAt, const char *from, int toAt, const char *to, unsigned int flags) {
    KillAt_Change("renameat2", fromAt, from, toAt, to);
    return KILLAT_NEXT(int (*)(int, const char *, int, const char *, unsigned int),
                       "renameat2")(fromAt, from, toAt, to, flags);
}

int link(const char *from, const char *to) {
    KillAt_Change("link", AT_FDCWD, from, AT_FDCWD, to);
    return KILLAT_NEXT(int (*)(const char *, const char *), "link")(from, to);
}

int linkat(int fromAt, const char *from, int toAt, const char *to, int flags) {
    KillAt_Change("linkat", fromAt, from, toAt, to);
    return KILLAT_NEXT(int (*)(int, const char *, int, const char *, int), "linkat")(
        fromAt, from, toAt, to, flags);
}

int unlink(const char *path) {
    KillAt_Change("unlink", AT_FDCWD, path, AT_FDCWD, NULL);
    return KILLAT_NEXT(int (*)(const char *), "unlink")(path);
}

int unlinkat(int at, const char *path, int flags) {
    KillAt_Change("unlinkat", at, path, AT_FDCWD, NULL);
    return KILLAT_NEXT(int (*)(int, const char *, int), "unlinkat")(at, path, flags);
}

int rmdir(const char *path) {
    KillAt_Change("rmdir", AT_FDCWD, path, AT_FDCWD, NULL);
    return KILLAT_NEXT(int (*)(const char *), "rmdir")(path);
}

int mkdir(const char *path, mode_t mode) {
    KillAt_Change("mkdir", AT_FDCWD, path, AT_FDCWD, NULL);
    return KILLAT_NEXT(int (*)(const char *, mode_t), "mkdir")(path, mode);
}

int mkdirat(int at, const char *path, mode_t mode) {
    KillAt_Change("mkdirat", at, path, AT_FDCWD, NULL);
    return KILLAT_NEXT(int (*)(int, const char *, mode_t), "mkdirat")(at, path, mode);
}

/* An open that may create a file counts when the file is not there yet. */
static void KillAt_Open(const char *call, int at, const char *path, int flags) {
    struct stat info;
    if ((flags & O_CREAT) != 0 && (flags & O_TMPFILE) != O_TMPFILE &&
        fstatat(at, path, &info, AT_SYMLINK_NOFOLLOW) != 0)
        KillAt_Change(call, at, path, AT_FDCWD, NULL);
}

#define KILLAT_MODE(flags, mode)                                                                   \
    do {                                                                                           \
        if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {                                              \
            va_list arguments;                                                                     \
            va_start(arguments, flags);                                                            \
            (mode) = va_arg(arguments, int);                                                       \
            va_end(arguments);                                                                     \
        }                                                                                          \
    } while (0)

int open(const char *path, int flags, ...) {
    int mode = 0;
    KILLAT_MODE(flags, mode);
    KillAt_Open("open", AT_FDCWD, path, flags);
    return KILLAT_NEXT(int (*)(const char *, int, ...), "open")(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    int mode = 0;
    KILLAT_MODE(flags, mode);
    KillAt_Open("open", AT_FDCWD, path, flags);
    return KILLAT_NEXT(int (*)(const char *, int, ...), "open64")(path, flags, mode);
}

int openat(int at, const char *path, int flags, ...) {
    int mode = 0;
    KILLAT_MODE(flags, mode);
    KillAt_Open("openat", at, path, flags);
    return KILLAT_NEXT(int (*)(int, const char *, int, ...), "openat")(at, path, flags, mode);
}

int openat64(int at, const char *path, int flags, ...) {
    int mode = 0;
    KILLAT_MODE(flags, mode);
    KillAt_Open("openat", at, path, flags);
    return KILLAT_NEXT(int (*)(int, const char *, int, ...), "openat64")(at, path, flags, mode);
}
