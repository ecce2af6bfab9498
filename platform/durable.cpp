// Durable file replacement over Linux calls: a new file without a name in the
// target's folder (O_TMPFILE; else an exclusive, link-refusing named one),
// fsync, a name, rename over the target, fsync of the folder. The one place the
// file layer, the registry store and the expansion helper replace files.
#include "platform/durable.h"

#include "platform/fileio.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The hook is set by tests while no replacement runs; atomics keep the reads clean.
static std::atomic<DurableFaultHook> g_hook{nullptr};
static std::atomic<void *> g_hookUser{nullptr};
static std::atomic<unsigned> g_sequence{0};
static std::atomic<int> g_unnamed{1}; // 0: always the named way (tests)

void Durable_SetUnnamed(int allowed) {
    g_unnamed.store(allowed ? 1 : 0);
}

void Durable_SetFaultHook(DurableFaultHook hook, void *user) {
    g_hookUser.store(user);
    g_hook.store(hook);
}

// The hook's verdict for a step: 0 go on, else the errno to fail with.
static int Durable_Fault(int step, const char *path) {
    DurableFaultHook hook = g_hook.load();
    return hook != nullptr ? hook(g_hookUser.load(), step, path) : 0;
}

static int Durable_Fail(DurableReplace *replace, const char *call, int error) {
    replace->Call = call;
    replace->Error = error;
    errno = error;
    return 0;
}

static int Durable_Copy(char *out, const char *text) {
    int n = snprintf(out, DURABLE_PATH_SIZE, "%s", text);
    return n >= 0 && n < DURABLE_PATH_SIZE;
}

// Writes the folder holding path into folder ("." for a bare name, "/" for
// "/name"). 0 when path is too long.
static int Durable_FolderOf(char *folder, const char *path) {
    if (!Durable_Copy(folder, path)) {
        return 0;
    }
    char *slash = strrchr(folder, '/');
    if (slash == nullptr) {
        snprintf(folder, DURABLE_PATH_SIZE, ".");
    } else {
        slash[slash == folder ? 1 : 0] = 0;
    }
    return 1;
}

// Clears replace and records target in it; 0 (ENAMETOOLONG) when target is too long.
static int Durable_Start(DurableReplace *replace, const char *target) {
    replace->Temporary[0] = 0;
    replace->Name[0] = 0;
    replace->Unnamed = 0;
    replace->Descriptor = -1;
    replace->Call = "";
    replace->Error = 0;
    if (!Durable_Copy(replace->Target, target)) {
        replace->Target[0] = 0;
        return Durable_Fail(replace, "name", ENAMETOOLONG);
    }
    return 1;
}

int Durable_Sync(int descriptor, const char *path) {
    int fault = Durable_Fault(DURABLE_STEP_SYNC, path);
    if (fault != 0) {
        errno = fault;
        return 0;
    }
    return fsync(descriptor) == 0;
}

int Durable_SyncFolderOf(const char *path) {
    char folder[DURABLE_PATH_SIZE];
    if (!Durable_FolderOf(folder, path)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return 0;
    }
    int ok = fsync(descriptor) == 0 || errno == EINVAL;
    int error = errno;
    close(descriptor);
    errno = error;
    return ok;
}

// 1 when entry is base + "." + pid + "-" + sequence + suffix (the name
// Durable_Begin gives a replacement of base; any base when base is null)
// written by another process that no longer runs: a live one may be writing it
// still.
static int Durable_IsLeftover(const char *entry, const char *base, const char *suffix) {
    size_t length = strlen(entry), suffixLength = strlen(suffix);
    if (length <= suffixLength || strcmp(entry + length - suffixLength, suffix) != 0) {
        return 0;
    }
    size_t baseLength = 0;
    if (base != nullptr) {
        baseLength = strlen(base);
        if (strncmp(entry, base, baseLength) != 0) {
            return 0;
        }
    } else {
        // The pid and sequence hold no '.': the last one before the suffix ends the base.
        const char *dot = static_cast<const char *>(memrchr(entry, '.', length - suffixLength));
        baseLength = dot != nullptr ? (size_t)(dot - entry) : 0;
    }
    if (baseLength == 0 || length <= baseLength + 1 + suffixLength || entry[baseLength] != '.') {
        return 0;
    }
    int dashes = 0, digits = 0;
    long pid = 0;
    for (size_t i = baseLength + 1; i < length - suffixLength; i++) {
        if (entry[i] == '-' && digits > 0 && dashes == 0) {
            dashes = 1;
            digits = 0;
        } else if (entry[i] >= '0' && entry[i] <= '9') {
            digits++;
            if (dashes == 0 && pid < 100000000) {
                pid = pid * 10 + (entry[i] - '0');
            }
        } else {
            return 0;
        }
    }
    if (dashes != 1 || digits == 0 || pid == (long)getpid()) {
        return 0;
    }
    return kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

// Removes the leftovers of base (null: of any file) from folder: one listing.
static int Durable_RemoveFrom(const char *folder, const char *base, const char *suffix) {
    Durable_Fault(DURABLE_STEP_SCAN, folder);
    DIR *listing = opendir(folder);
    if (listing == nullptr) {
        return 0;
    }
    int removed = 0, descriptor = dirfd(listing);
    while (struct dirent *entry = readdir(listing)) {
        struct stat info;
        if (Durable_IsLeftover(entry->d_name, base, suffix) &&
            fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && unlinkat(descriptor, entry->d_name, 0) == 0) {
            removed++;
        }
    }
    closedir(listing);
    return removed;
}

int Durable_RemoveLeftovers(const char *target, const char *suffix) {
    char folder[DURABLE_PATH_SIZE];
    if (!Durable_FolderOf(folder, target)) {
        return 0;
    }
    const char *slash = strrchr(target, '/');
    return Durable_RemoveFrom(folder, slash != nullptr ? slash + 1 : target, suffix);
}

int Durable_RemoveFolderLeftovers(const char *folder, const char *suffix) {
    return Durable_RemoveFrom(folder, nullptr, suffix);
}

// Opens an unnamed file in the folder of the target (O_TMPFILE): a process
// killed before the commit leaves nothing. The file is reached by name through
// /proc until it is linked in. -1 where the file system or the system lacks it.
static int Durable_OpenUnnamed(DurableReplace *replace) {
    char folder[DURABLE_PATH_SIZE];
    if (!Durable_FolderOf(folder, replace->Target)) {
        return -1;
    }
    int descriptor = -1;
    if (g_unnamed.load() == 0) {
        return -1;
    }
    do {
        descriptor = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return -1;
    }
    struct stat info;
    snprintf(replace->Temporary, sizeof replace->Temporary, "/proc/self/fd/%d", descriptor);
    if (stat(replace->Temporary, &info) != 0) {
        close(descriptor);
        replace->Temporary[0] = 0;
        return -1;
    }
    replace->Unnamed = 1;
    return descriptor;
}

int Durable_Begin(DurableReplace *replace, const char *target, const char *suffix, int mode) {
    return Durable_BeginIn(replace, target, suffix, mode, 1);
}

int Durable_BeginIn(DurableReplace *replace, const char *target, const char *suffix, int mode,
                    int scan) {
    if (!Durable_Start(replace, target)) {
        return 0;
    }
    int n = snprintf(replace->Name, sizeof replace->Name, "%s.%d-%u%s", target, (int)getpid(),
                     g_sequence.fetch_add(1), suffix);
    if (n < 0 || n >= (int)sizeof replace->Name) {
        replace->Name[0] = 0;
        return Durable_Fail(replace, "name", ENAMETOOLONG);
    }
    // What killed runs before this one left under a name goes now (unless the
    // caller cleared the whole folder already).
    if (scan) {
        Durable_RemoveLeftovers(target, suffix);
    }
    struct stat old;
    mode_t bits = mode >= 0                                         ? (mode_t)(mode & 07777)
                  : stat(target, &old) == 0 && S_ISREG(old.st_mode) ? (old.st_mode & 07777)
                                                                    : 0644;
    int fault = Durable_Fault(DURABLE_STEP_CREATE, replace->Name);
    int descriptor = fault == 0 ? Durable_OpenUnnamed(replace) : -1;
    if (fault == 0 && descriptor < 0) {
        Durable_Copy(replace->Temporary, replace->Name);
        do {
            descriptor = open(replace->Temporary,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (descriptor < 0 && errno == EINTR);
        fault = descriptor < 0 ? errno : 0;
    }
    if (fault != 0) {
        replace->Temporary[0] = 0; // not ours: never deleted
        return Durable_Fail(replace, "open", fault);
    }
    replace->Descriptor = descriptor;
    // Set after creation so a umask never narrows the bits the file is meant to have.
    if (fchmod(descriptor, bits) != 0) {
        int error = errno;
        Durable_Abort(replace);
        return Durable_Fail(replace, "fchmod", error);
    }
    return 1;
}

int Durable_Abort(DurableReplace *replace) {
    if (replace->Descriptor >= 0) {
        close(replace->Descriptor); // an unnamed file goes with its last descriptor
        replace->Descriptor = -1;
    }
    if (replace->Temporary[0] != 0 && !replace->Unnamed) {
        unlink(replace->Temporary);
    }
    replace->Temporary[0] = 0;
    replace->Unnamed = 0;
    return 1;
}

// Gives the synced unnamed file its temporary name beside the target, the
// last step before the rename. 1, or 0 with errno (the file is then still
// unnamed and goes with its descriptor).
static int Durable_LinkUnnamed(DurableReplace *replace) {
    if (linkat(AT_FDCWD, replace->Temporary, AT_FDCWD, replace->Name, AT_SYMLINK_FOLLOW) != 0) {
        return 0;
    }
    Durable_Copy(replace->Temporary, replace->Name);
    replace->Unnamed = 0;
    return 1;
}

int Durable_Commit(DurableReplace *replace) {
    if (replace->Descriptor < 0 || replace->Temporary[0] == 0) {
        return Durable_Fail(replace, "commit", EBADF);
    }
    if (!Durable_Sync(replace->Descriptor, replace->Target)) {
        int error = errno;
        Durable_Abort(replace);
        return Durable_Fail(replace, "fsync", error);
    }
    int fault = Durable_Fault(DURABLE_STEP_RENAME, replace->Target);
    if (fault != 0) {
        Durable_Abort(replace);
        return Durable_Fail(replace, "rename", fault);
    }
    if (replace->Unnamed && !Durable_LinkUnnamed(replace)) {
        int error = errno;
        Durable_Abort(replace);
        return Durable_Fail(replace, "linkat", error);
    }
    int descriptor = replace->Descriptor;
    replace->Descriptor = -1;
    if (close(descriptor) != 0 && errno != EINTR) {
        int error = errno;
        Durable_Abort(replace);
        return Durable_Fail(replace, "close", error);
    }
    if (rename(replace->Temporary, replace->Target) != 0) {
        int error = errno;
        Durable_Abort(replace);
        return Durable_Fail(replace, "rename", error);
    }
    replace->Temporary[0] = 0; // it is the target now
    fault = Durable_Fault(DURABLE_STEP_FOLDER, replace->Target);
    if (fault == 0 && !Durable_SyncFolderOf(replace->Target)) {
        fault = errno;
    }
    if (fault != 0) {
        return Durable_Fail(replace, "fsync folder", fault);
    }
    Durable_Fault(DURABLE_STEP_WRITTEN, replace->Target);
    return 1;
}

int Durable_WriteFile(DurableReplace *replace, const char *target, const void *data, int64_t length,
                      int mode) {
    if (!Durable_Begin(replace, target, ".tmp", mode)) {
        return 0;
    }
    int error = FileIo_WriteAll(replace->Descriptor, data, length, nullptr);
    if (error != 0) {
        Durable_Abort(replace);
        return Durable_Fail(replace, "write", error);
    }
    return Durable_Commit(replace);
}

// The device of the folder holding path, or -1.
static int64_t Durable_FolderDevice(const char *path) {
    char folder[DURABLE_PATH_SIZE];
    if (!Durable_FolderOf(folder, path)) {
        return -1;
    }
    struct stat info;
    return stat(folder, &info) == 0 ? (int64_t)info.st_dev : -1;
}

int Durable_MoveOver(DurableReplace *replace, const char *source, const char *target, int mode) {
    if (!Durable_Start(replace, target)) {
        return 0;
    }
    int descriptor = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return Durable_Fail(replace, "open", errno);
    }
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISREG(info.st_mode) ? errno : EINVAL;
        close(descriptor);
        return Durable_Fail(replace, "fstat", error);
    }
    if ((int64_t)info.st_dev != Durable_FolderDevice(target)) {
        close(descriptor);
        return Durable_Fail(replace, "rename", EXDEV);
    }
    int fault = mode >= 0 && fchmod(descriptor, (mode_t)(mode & 07777)) != 0 ? errno : 0;
    if (fault == 0 && !Durable_Sync(descriptor, source)) {
        fault = errno;
    }
    close(descriptor);
    if (fault != 0) {
        return Durable_Fail(replace, "fsync", fault);
    }
    fault = Durable_Fault(DURABLE_STEP_RENAME, target);
    if (fault == 0 && rename(source, target) != 0) {
        fault = errno;
    }
    if (fault != 0) {
        return Durable_Fail(replace, "rename", fault);
    }
    fault = Durable_Fault(DURABLE_STEP_FOLDER, target);
    if (fault == 0 && (!Durable_SyncFolderOf(target) || !Durable_SyncFolderOf(source))) {
        fault = errno;
    }
    if (fault != 0) {
        return Durable_Fail(replace, "fsync folder", fault);
    }
    Durable_Fault(DURABLE_STEP_WRITTEN, target);
    return 1;
}
