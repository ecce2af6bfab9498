// Recursive folder delete and the delete manifest: every path is checked to
// stay below its folder before anything is removed; links are removed as links.
// Manifest entries are deleted folder by folder through one open folder each;
// passes over the manifest repeat until its last entry is done or a stop; a
// missing manifest is nothing to delete, and a name missing as written is
// looked up ignoring case, never taking a file the release names itself.
#include "patcher/deletehelper.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/filereader.h"
#include "core/hashtable.h"
#include "core/oshelper.h"
#include "core/stopflag.h"
#include "core/zyl.h"
#include "patcher/expansionhelper.h"
#include "patcher/folderlistings.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/pathsafety.h"
#include "patcher/taskstatus.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kPathSize = PATHSAFETY_PATH_SIZE };
// Folder levels the recursive delete descends (one open folder each).
enum { kDeleteDepth = 160 };

static std::atomic<int> g_retryPauseMs{250};

int DeleteHelper_SetRetryPause(int milliseconds) {
    g_retryPauseMs.store(milliseconds < 0 ? 0 : milliseconds);
    return 1;
}

int DeleteHelper_EraseFileCallback(FileStruct *file, void *, int, const char *folder,
                                   const char *name) {
    ZYL_CHECK_PTR(file);
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(name);
    char path[kPathSize];
    if (PathSafety_Join(path, folder, name)) {
        File_Erase(file, path);
    }
    return 1;
}

static int DeleteHelper_InternalRemoveFolderAt(int at, const char *path, const char *name,
                                               int depth);

// Removes the file or link name of the open folder at (whose path is folder,
// joined to name only for a message). 1 when it is gone.
static int DeleteHelper_InternalRemoveFileAt(int at, const char *folder, const char *name) {
    if (unlinkat(at, name, 0) == 0) {
        return 1;
    }
    int error = errno;
    char path[kPathSize];
    PathSafety_Join(path, folder, name); // messages only: a long path is cut
    Zyl_Print("Unable to erase file [%s] [%d:%.8X]\n", path, error, error);
    return 0;
}

// Removes every entry of the open folder fd (taken over and closed): folders
// with everything below them, anything else (a link included) as itself.
// Entries are removed relative to their open folder, so no path is resolved
// twice and no link is followed; path (the folder's) only names things in
// messages.
static int DeleteHelper_InternalEmpty(int fd, const char *path, int depth) {
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        Zyl_Print("Unable to read directory [%s] [%d:%.8X]\n", path, errno, errno);
        close(fd);
        return 0;
    }
    int ok = 1;
    for (struct dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (Zyl_StrEqual(name, ".") || Zyl_StrEqual(name, "..")) {
            continue;
        }
        int isFolder = entry->d_type == DT_DIR;
        struct stat info;
        if (entry->d_type == DT_UNKNOWN &&
            fstatat(dirfd(listing), name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            isFolder = S_ISDIR(info.st_mode);
        }
        if (!isFolder) {
            ok &= DeleteHelper_InternalRemoveFileAt(dirfd(listing), path, name);
            continue;
        }
        char inner[kPathSize];
        PathSafety_Join(inner, path, name); // messages only: a long path is cut
        ok &= DeleteHelper_InternalRemoveFolderAt(dirfd(listing), inner, name, depth);
    }
    closedir(listing);
    return ok;
}

// Empties the folder at + name (path for messages) and removes it. A folder
// that still has entries once emptied (one added meanwhile, or skipped by the
// listing as its entries went) is emptied once more.
static int DeleteHelper_InternalRemoveFolderAt(int at, const char *path, const char *name,
                                               int depth) {
    if (depth >= kDeleteDepth) {
        Zyl_Print("Unable to erase directory [%s] (too deep)\n", path);
        return 0;
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            Zyl_Print("Unable to open directory [%s] [%d:%.8X]\n", path, errno, errno);
            return 0;
        }
        DeleteHelper_InternalEmpty(fd, path, depth + 1);
        if (unlinkat(at, name, AT_REMOVEDIR) == 0) {
            return 1;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) {
            break;
        }
    }
    Zyl_Print("Unable to erase directory [%s] [%d:%.8X]\n", path, errno, errno);
    return 0;
}

// Normalises root and path into top and folder, and says whether folder lies
// strictly inside top (never the root folder "/" itself); a refusal is logged.
static int InternalInsideRoot(char top[kPathSize], char folder[kPathSize], const char *root,
                              const char *path) {
    if (!PathSafety_NormalFolder(top, root) || !PathSafety_NormalFolder(folder, path) ||
        Zyl_StrEqual(top, "/") || !Zyl_StrStartsWith(folder, top) ||
        Zyl_StrLen(folder) <= Zyl_StrLen(top)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing to delete [%s] outside [%s]", path, root);
        return 0;
    }
    return 1;
}

int DeleteHelper_DeleteDirectory(const char *root, const char *path) {
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(path);
    char top[kPathSize], folder[kPathSize];
    if (!InternalInsideRoot(top, folder, root, path))
        return 0;
    char plain[kPathSize];
    Zyl_StrCopy(plain, folder, kPathSize);
    plain[Zyl_StrLen(plain) - 1] = 0; // without the '/', so a link is seen as a link
    struct stat info;
    if (lstat(plain, &info) != 0) {
        return 1;
    }
    if (S_ISDIR(info.st_mode)) {
        DeleteHelper_InternalRemoveFolderAt(AT_FDCWD, plain, plain, 0);
    } else if (unlink(plain) != 0) {
        Zyl_Print("Unable to erase file [%s] [%d:%.8X]\n", plain, errno, errno);
    }
    if (PathSafety_Exists(plain)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete directory [%s]", plain);
        return 0;
    }
    return 1;
}

// 1 when name is text followed by nothing or by ".deploy" (when deploy is 1).
static int DeleteHelper_InternalIsNamed(const char *name, const char *text, int deploy) {
    int length = Zyl_StrLen(text);
    return Zyl_StrEqualN(name, text, length) &&
           (name[length] == 0 || (deploy && Zyl_StrEqual(name + length, ".deploy")));
}

// 1 when name is one of the store's files: storeName + ".tocstore", or
// storeName + "." + digits + ".store" (each with ".deploy" when deploy is 1).
static int DeleteHelper_InternalIsStoreFile(const char *name, const char *storeName, int deploy) {
    int length = Zyl_StrLen(storeName);
    if (!Zyl_StrEqualN(name, storeName, length) || name[length] != '.')
        return 0;
    const char *rest = name + length + 1;
    if (DeleteHelper_InternalIsNamed(rest, "tocstore", deploy))
        return 1;
    const char *p = rest;
    while (*p >= '0' && *p <= '9')
        p++;
    return p > rest && p - rest <= 9 && DeleteHelper_InternalIsNamed(p, ".store", deploy);
}

// Removes the folder at + name (path for messages) and every folder below it
// that holds no file, link or other entry; a folder with one stays, unread
// and unlogged. 1 when the folder went.
static int DeleteHelper_InternalPruneAt(int at, const char *path, const char *name, int depth) {
    if (depth >= kDeleteDepth)
        return 0;
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return 0;
    }
    for (struct dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        struct stat info;
        if (Zyl_StrEqual(entry->d_name, ".") || Zyl_StrEqual(entry->d_name, "..") ||
            fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode))
            continue;
        char inner[kPathSize];
        PathSafety_Join(inner, path, entry->d_name); // messages only
        DeleteHelper_InternalPruneAt(dirfd(listing), inner, entry->d_name, depth + 1);
    }
    closedir(listing);
    return unlinkat(at, name, AT_REMOVEDIR) == 0;
}

int DeleteHelper_RemoveDownload(const char *root, const char *folder, const char *storeName,
                                int deploy, int baseline) {
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(storeName);
    char top[kPathSize], normal[kPathSize];
    if (!InternalInsideRoot(top, normal, root, folder))
        return 0;
    char plain[kPathSize];
    Zyl_StrCopy(plain, normal, kPathSize);
    plain[Zyl_StrLen(plain) - 1] = 0; // without the '/', so a link is not followed
    int fd = open(plain, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT)
            return 1;
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete the download [%s]: open failed (%d)",
                    plain, error);
        return 0;
    }
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Unable to delete the download [%s]: fdopendir failed (%d)", plain, errno);
        close(fd);
        return 0;
    }
    int ok = 1;
    for (struct dirent *entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        const char *name = entry->d_name;
        struct stat info;
        if (fstatat(dirfd(listing), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (storeName[0] == 0 && !Zyl_StrEqual(name, ".") && !Zyl_StrEqual(name, "..")) {
                char inner[kPathSize];
                PathSafety_Join(inner, plain, name); // messages only
                DeleteHelper_InternalPruneAt(dirfd(listing), inner, name, 0);
            } else if (baseline && Zyl_StrEqual(name, "baseline")) {
                char inner[kPathSize];
                PathSafety_Join(inner, plain, name); // messages only
                ok &= DeleteHelper_InternalRemoveFolderAt(dirfd(listing), inner, name, 0);
            }
            continue;
        }
        if (Zyl_StrEqual(name, "remove.manifest") ||
            (storeName[0] != 0 && DeleteHelper_InternalIsStoreFile(name, storeName, deploy)))
            ok &= DeleteHelper_InternalRemoveFileAt(dirfd(listing), plain, name);
    }
    closedir(listing);
    if (rmdir(plain) != 0) {
        int error = errno;
        if (error == ENOTEMPTY || error == EEXIST)
            Patcher_Log(PATCHER_LOG_INFO,
                        "Kept the folder [%s]: it holds files that are no part of the download",
                        plain);
        else
            Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete directory [%s] (%d)", plain, error);
    }
    if (!ok)
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete the download in [%s]", plain);
    return ok;
}

// The folder parent (relative, '/' parts) below the open installation folder,
// refused when any part of it is a symbolic link; -1 when it cannot be opened.
static int DeleteHelper_InternalOpenBelow(int rootFd, const char *parent) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return (int)syscall(SYS_openat2, rootFd, parent, &how, sizeof(how));
}

// Manifest entries are read ahead in batches and deleted folder by folder: one
// open of a folder serves all of its entries in the batch, where a folder
// opened per line cost an open and a close beside every unlink. What that
// quick pass cannot take (refusals, names in another case, folders, failures)
// is handled line by line afterwards, in manifest order.
enum {
    kBatchEntries = 65536,        // entries read ahead at most
    kBatchText = 4 * 1024 * 1024, // bytes of their lines at most
    kBatchFirstEntries = 1024,    // the first allocation, doubled as needed
    kBatchFirstText = 64 * 1024,
};

// One manifest line of a batch.
struct DeleteEntry {
    int Line;  // offset of the line (trailing blanks dropped) in the batch text
    int Name;  // offset of its last part in the line; -1: not for the quick pass
    int Group; // its folder's group, for quick-pass lines
    int Done;  // 1 once the quick pass deleted it
};

// The quick-pass entries of one folder: Order[Start .. Start + Count).
struct DeleteGroup {
    int First; // the first of them, whose line names the folder
    int Count;
    int Start;
    int Placed; // entries put in Order so far
};

struct DeleteBatch {
    char *Text; // the lines, each with its NUL
    int TextSize;
    int TextUsed;
    DeleteEntry *Entries; // in manifest order
    int EntrySize;
    int Count;
};

static void DeleteHelper_InternalFreeBatch(DeleteBatch *batch) {
    if (batch->Text != nullptr) {
        ZYL_FREE(batch->Text, batch->TextSize);
    }
    if (batch->Entries != nullptr) {
        ZYL_FREE(batch->Entries, (int64_t)batch->EntrySize * (int64_t)sizeof(DeleteEntry));
    }
    *batch = DeleteBatch{};
}

// Room for one more line of at most kPathSize bytes.
static void DeleteHelper_InternalReserve(DeleteBatch *batch) {
    if (batch->Count == batch->EntrySize) {
        int size = batch->EntrySize > 0 ? batch->EntrySize * 2 : (int)kBatchFirstEntries;
        auto *entries = static_cast<DeleteEntry *>(
            ZYL_ALLOC_UNFILLED((int64_t)size * (int64_t)sizeof(DeleteEntry)));
        if (batch->Count > 0) {
            memcpy(entries, batch->Entries, (size_t)batch->Count * sizeof(DeleteEntry));
            ZYL_FREE(batch->Entries, (int64_t)batch->EntrySize * (int64_t)sizeof(DeleteEntry));
        }
        batch->Entries = entries;
        batch->EntrySize = size;
    }
    if (batch->TextUsed + kPathSize > batch->TextSize) {
        int size = batch->TextSize > 0 ? batch->TextSize * 2 : (int)kBatchFirstText;
        auto *text = static_cast<char *>(ZYL_ALLOC_UNFILLED(size));
        if (batch->TextUsed > 0) {
            memcpy(text, batch->Text, (size_t)batch->TextUsed);
        }
        if (batch->Text != nullptr) {
            ZYL_FREE(batch->Text, batch->TextSize);
        }
        batch->Text = text;
        batch->TextSize = size;
    }
}

// 1 when the batch takes no more lines.
static int DeleteHelper_InternalBatchFull(const DeleteBatch *batch) {
    return batch->Count >= kBatchEntries || batch->TextUsed + kPathSize > kBatchText;
}

// Appends a manifest line: as far as kPathSize - 1 bytes, trailing blanks
// (no part of a name) dropped.
static void DeleteHelper_InternalAddLine(DeleteBatch *batch, const char *text) {
    DeleteHelper_InternalReserve(batch);
    char *line = batch->Text + batch->TextUsed;
    Zyl_StrCopy(line, text, kPathSize);
    int length = Zyl_StrLen(line);
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) {
        line[--length] = 0;
    }
    DeleteEntry *entry = &batch->Entries[batch->Count++];
    *entry = DeleteEntry{batch->TextUsed, -1, -1, 0};
    batch->TextUsed += length + 1;
}

// Offset of the last part of line when the quick pass may take it: a safe
// relative name that fits beside the installation folder (copyLength bytes)
// and ends in a name; -1 otherwise.
static int DeleteHelper_InternalQuickName(const char *line, int copyLength) {
    int length = Zyl_StrLen(line);
    if (copyLength + length >= kPathSize - 1 || !PathSafety_IsSafeRelativePath(line)) {
        return -1;
    }
    int name = length;
    while (name > 0 && line[name - 1] != '/' && line[name - 1] != '\\') {
        name--;
    }
    return line[name] == 0 || Zyl_StrEqual(line + name, ".") ? -1 : name;
}

// Sorts the quick-pass entries into groups by folder (the bytes of the line
// before its last part), the groups in the order their folders first appear,
// each group's entries in manifest order. groups and order hold batch->Count
// each, slots (zeroed) slotCount, a power of two above 2 * batch->Count.
// Returns the number of groups.
static int DeleteHelper_InternalGroup(DeleteBatch *batch, DeleteGroup *groups, int *order,
                                      int *slots, int slotCount) {
    int groupCount = 0;
    for (int i = 0; i < batch->Count; i++) {
        DeleteEntry *entry = &batch->Entries[i];
        if (entry->Name < 0) {
            continue;
        }
        const char *line = batch->Text + entry->Line;
        uint32_t hash = Zyl_HashSpread(Zyl_Fnv1a(line, entry->Name));
        int slot = (int)(hash & (uint32_t)(slotCount - 1));
        for (; slots[slot] != 0; slot = (slot + 1) & (slotCount - 1)) {
            const DeleteEntry *first = &batch->Entries[groups[slots[slot] - 1].First];
            if (first->Name == entry->Name &&
                memcmp(batch->Text + first->Line, line, (size_t)entry->Name) == 0) {
                break;
            }
        }
        if (slots[slot] == 0) {
            groups[groupCount] = DeleteGroup{i, 0, 0, 0};
            slots[slot] = ++groupCount;
        }
        entry->Group = slots[slot] - 1;
        groups[entry->Group].Count++;
    }
    for (int g = 1; g < groupCount; g++) {
        groups[g].Start = groups[g - 1].Start + groups[g - 1].Count;
    }
    for (int i = 0; i < batch->Count; i++) {
        DeleteGroup *group =
            batch->Entries[i].Name < 0 ? nullptr : &groups[batch->Entries[i].Group];
        if (group != nullptr) {
            order[group->Start + group->Placed++] = i;
        }
    }
    return groupCount;
}

// Deletes a group's entries through one open of their folder below the open
// installation folder rootFd (copyPath); each deleted entry is announced, the
// others are left for the full handling.
static void DeleteHelper_InternalQuickGroup(DeleteBatch *batch, const DeleteGroup *group,
                                            const int *order, int rootFd, const char *copyPath) {
    const DeleteEntry *first = &batch->Entries[group->First];
    struct stat info;
    char folder[kPathSize]; // the line's folder part with its last '/', or ""
    Zyl_StrCopy(folder, batch->Text + first->Line, first->Name + 1);
    Zyl_ToForwardSlashes(folder);
    // On a drive that does not tell names apart by case a name as written
    // also finds a file of another spelling, maybe the one the release has
    // just put in place: such names go to the full handling, which reads the
    // folder. A name found in swapped case is one (or has a twin); once a name
    // not found so went, the folder tells case apart and no more are asked.
    char swapped[kPathSize];
    if (first->Name > 0 && PathSafety_SwapCase(swapped, folder) &&
        fstatat(rootFd, swapped, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return;
    }
    int at = first->Name > 0 ? DeleteHelper_InternalOpenBelow(rootFd, folder) : rootFd;
    if (at < 0) {
        return;
    }
    int caseKnown = 0;
    for (int k = 0; k < group->Count; k++) {
        DeleteEntry *entry = &batch->Entries[order[group->Start + k]];
        const char *name = batch->Text + entry->Line + entry->Name;
        int asked = !caseKnown && PathSafety_SwapCase(swapped, name);
        if (asked && fstatat(at, swapped, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        if (unlinkat(at, name, 0) == 0) {
            caseKnown |= asked;
            entry->Done = 1;
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Deleting file [%s%s%s].", copyPath,
                      folder, name);
        }
    }
    if (at != rootFd) {
        close(at);
    }
}

// The quick pass over a batch: every entry that is a file or link of a safe
// name existing as written, below folders that are no links, goes with one
// unlink relative to its open folder.
static void DeleteHelper_InternalQuickPass(DeleteBatch *batch, const char *copyPath,
                                           StopFlag *stop) {
    int copyLength = Zyl_StrLen(copyPath);
    int quick = 0;
    for (int i = 0; i < batch->Count; i++) {
        batch->Entries[i].Name =
            DeleteHelper_InternalQuickName(batch->Text + batch->Entries[i].Line, copyLength);
        quick += batch->Entries[i].Name >= 0;
    }
    int rootFd = quick > 0 ? open(copyPath, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (rootFd < 0) {
        return; // everything goes to the full handling, which reports it
    }
    int slotCount = 16;
    while (slotCount < 2 * batch->Count) {
        slotCount *= 2;
    }
    auto *groups = static_cast<DeleteGroup *>(
        ZYL_ALLOC_UNFILLED((int64_t)batch->Count * (int64_t)sizeof(DeleteGroup)));
    auto *order = static_cast<int *>(ZYL_ALLOC_UNFILLED((int64_t)batch->Count * 4));
    auto *slots = static_cast<int *>(ZYL_ALLOC((int64_t)slotCount * 4));
    int groupCount = DeleteHelper_InternalGroup(batch, groups, order, slots, slotCount);
    for (int g = 0; g < groupCount && StopFlag_Test(stop) == 0; g++) {
        DeleteHelper_InternalQuickGroup(batch, &groups[g], order, rootFd, copyPath);
    }
    ZYL_FREE(slots, (int64_t)slotCount * 4);
    ZYL_FREE(order, (int64_t)batch->Count * 4);
    ZYL_FREE(groups, (int64_t)batch->Count * (int64_t)sizeof(DeleteGroup));
    close(rootFd);
}

// 1 when the manifest's names are taken as written only: a plain tree's copy
// writes its names exactly and has moved its files away before the manifest
// runs, so nothing would keep a line from taking the release's file of another
// case (a name changed only in case, once its old file is gone).
static int DeleteHelper_InternalExactOnly(const PatcherTaskData *data) {
    return data->PackageType == PACKAGE_TYPE_INCREMENTAL;
}

// 1 when line leads below copyPath to an entry of exactly that name. A drive
// that does not tell names apart by case finds it in any spelling, maybe the
// release's new name of a name the manifest removes: that is not it.
static int DeleteHelper_InternalAsWritten(const char *copyPath, const char *line,
                                          FolderListingsStruct *listings) {
    char onDisk[kPathSize];
    int exact = 0;
    return PathSafety_FindOnDisk(onDisk, &exact, copyPath, line, listings) && exact;
}

// The full handling of one line (trailing blanks dropped) below copyPath (the
// normal form of data->CopyPath; safeFolder 0 when that folder is refused);
// *logged limits the failure lines of one manifest run; listings are the
// run's folder listings for names in another case, named the names the
// release gives (never deleted for a line in another case).
static int DeleteHelper_InternalFullDelete(FileStruct *file, const PatcherTaskData *data,
                                           const char *copyPath, int safeFolder, const char *line,
                                           int *logged, FolderListingsStruct *listings,
                                           HashTableStruct *named) {
    char path[kPathSize];
    if (!safeFolder || !PathSafety_JoinInside(path, copyPath, line)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing remove.manifest entry [%s] [%s]", data->CopyPath,
                    line);
        return 1; // never deleted, never retried
    }
    char exact[kPathSize];
    Zyl_StrCopy(exact, path, kPathSize);
    if (!DeleteHelper_InternalAsWritten(copyPath, line, listings) &&
        (DeleteHelper_InternalExactOnly(data) ||
         !PathSafety_FindNoCaseListed(path, copyPath, line, listings, named))) {
        Patcher_Log(PATCHER_LOG_INFO, "Unable to delete file [%s] because it does not exist.",
                    exact);
        return 1;
    }
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Deleting file [%s].", path);
    // A read-only file is made writable first, as the installation expects of
    // files it may replace (its removal itself depends on the folder only).
    struct stat info;
    if (lstat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IWUSR) == 0)
        chmod(path, info.st_mode | S_IWUSR);
    if (!File_Erase(file, path)) {
        if (!*logged) {
            Patcher_Log(PATCHER_LOG_WARNING, "Unable to delete file [%s].", path);
            *logged = 1;
        }
        return 0;
    }
    FolderListings_Removed(listings, path);
    return 1;
}

// The names the release gives, read from its store when a line first needs
// them, once a manifest run.
struct ReleaseNames {
    HashTableStruct *Table;
    int Read;
};

static void DeleteHelper_InternalCreateNames(ReleaseNames *names) {
    names->Table = nullptr;
    names->Read = 0;
    HashTable_Create(&names->Table);
}

static HashTableStruct *DeleteHelper_InternalNames(ReleaseNames *names,
                                                   const PatcherTaskData *data) {
    if (!names->Read) {
        ExpansionHelper_NameStoreMembers(names->Table, data);
        names->Read = 1;
    }
    return names->Table;
}

// Deletes the entries of a batch: the quick pass, then the full handling of
// what it left, in manifest order. 1 when the last entry was done.
static int DeleteHelper_InternalRunBatch(DeleteBatch *batch, FileStruct *file,
                                         PatcherTaskStatus *status, StopFlag *stop, int *logged,
                                         ReleaseNames *names) {
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    char copyPath[kPathSize];
    int safeFolder =
        PathSafety_NormalFolder(copyPath, data->CopyPath) && !Zyl_StrEqual(copyPath, "/");
    if (safeFolder) {
        DeleteHelper_InternalQuickPass(batch, copyPath, stop);
    }
    int lastDone = 1;
    FolderListingsStruct *listings = nullptr;
    FolderListings_Create(&listings);
    for (int i = 0; i < batch->Count && StopFlag_Test(stop) == 0; i++) {
        const DeleteEntry *entry = &batch->Entries[i];
        lastDone = entry->Done || DeleteHelper_InternalFullDelete(
                                      file, data, copyPath, safeFolder, batch->Text + entry->Line,
                                      logged, listings, DeleteHelper_InternalNames(names, data));
    }
    FolderListings_Destroy(&listings);
    return lastDone;
}

int DeleteHelper_DeleteManifestEntry(FileStruct *file, PatcherTaskStatus *status,
                                     const char *line) {
    ZYL_CHECK_PTR(file);
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_PTR(line);
    int logged = 0;
    StopFlag never;
    DeleteBatch batch = {};
    DeleteHelper_InternalAddLine(&batch, line);
    ReleaseNames names;
    DeleteHelper_InternalCreateNames(&names);
    int done = DeleteHelper_InternalRunBatch(&batch, file, status, &never, &logged, &names);
    HashTable_Destroy(&names.Table);
    DeleteHelper_InternalFreeBatch(&batch);
    return done;
}

// One pass over the open manifest. 1 when the last handled entry was done (or
// none was handled).
static int DeleteHelper_InternalPass(FileReaderStruct *reader, FileStruct *file,
                                     DeleteManifestCallback callback, void *patcher, void *task,
                                     PatcherTaskStatus *status, StopFlag *stop, int *logged,
                                     ReleaseNames *names) {
    int lastDone = 1;
    char *line = nullptr;
    if (callback != nullptr) {
        while (StopFlag_Test(stop) == 0 && FileReader_ReadLine(reader, &line)) {
            if (line[0] != 0 && line[0] != '#') {
                lastDone = callback(file, patcher, task, status, line) == 1;
            }
        }
        return lastDone;
    }
    DeleteBatch batch = {};
    for (int more = 1; more && StopFlag_Test(stop) == 0;) {
        batch.Count = 0;
        batch.TextUsed = 0;
        while (!DeleteHelper_InternalBatchFull(&batch) &&
               (more = FileReader_ReadLine(reader, &line)) != 0) {
            if (line[0] != 0 && line[0] != '#') {
                DeleteHelper_InternalAddLine(&batch, line);
            }
        }
        if (batch.Count > 0) {
            lastDone = DeleteHelper_InternalRunBatch(&batch, file, status, stop, logged, names);
        }
    }
    DeleteHelper_InternalFreeBatch(&batch);
    return lastDone;
}

// 1 when the manifest line (trailing blanks dropped) leads below copyPath to
// the file whose identity is target, as the full handling resolves it (named:
// the names the release gives).
static int DeleteHelper_InternalLeadsTo(const PatcherTaskData *data, const char *copyPath,
                                        const char *text, const struct stat *target,
                                        HashTableStruct *named) {
    char line[kPathSize];
    Zyl_StrCopy(line, text, kPathSize);
    int length = Zyl_StrLen(line);
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t'))
        line[--length] = 0;
    char path[kPathSize];
    struct stat info;
    FolderListingsStruct *listings = nullptr;
    FolderListings_Create(&listings);
    int found = line[0] != 0 && PathSafety_JoinInside(path, copyPath, line) &&
                (DeleteHelper_InternalAsWritten(copyPath, line, listings) ||
                 (!DeleteHelper_InternalExactOnly(data) &&
                  PathSafety_FindNoCaseListed(path, copyPath, line, listings, named)));
    FolderListings_Destroy(&listings);
    return found && lstat(path, &info) == 0 && info.st_dev == target->st_dev &&
           info.st_ino == target->st_ino;
}

int DeleteHelper_ManifestRemoves(PatcherTaskStatus *status, const char *path, int *removes) {
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(removes);
    *removes = 0;
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    char manifest[kPathSize];
    char copyPath[kPathSize];
    struct stat target;
    int length = Zyl_FormatString(manifest, kPathSize, "%sremove.manifest", data->OutputPath);
    // Nothing there to remove, or a manifest or folder the processing deletes
    // nothing from.
    if (lstat(path, &target) != 0 || !PathSafety_NormalFolder(copyPath, data->CopyPath) ||
        Zyl_StrEqual(copyPath, "/") || length >= kPathSize - 1 || !PathSafety_Exists(manifest))
        return 1;
    FileReaderStruct *reader = nullptr;
    FileReader_Create(&reader);
    int result = FileReader_Open(reader, manifest); // a failure is logged there
    HashTableStruct *named = nullptr;
    HashTable_Create(&named);
    ExpansionHelper_NameStoreMembers(named, data);
    char *line = nullptr;
    while (result && *removes == 0 && FileReader_ReadLine(reader, &line))
        if (line[0] != '#')
            *removes = DeleteHelper_InternalLeadsTo(data, copyPath, line, &target, named);
    HashTable_Destroy(&named);
    FileReader_Destroy(&reader);
    return result;
}

int DeleteHelper_ProcessDeleteManifest(DeleteManifestCallback callback, void *patcher, void *task,
                                       PatcherTaskStatus *status, StopFlag *stop) {
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_PTR(stop);
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    char manifest[kPathSize];
    int length = Zyl_FormatString(manifest, kPathSize, "%sremove.manifest", data->OutputPath);
    Patcher_Log(PATCHER_LOG_INFO, "Processing remove.manifest file. [%s]", manifest);
    if (length >= kPathSize - 1) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to load the remove.manifest file.");
        return 1;
    }
    FileReaderStruct *reader = nullptr;
    FileStruct *file = nullptr;
    FileReader_Create(&reader);
    File_New(&file);
    int logged = 0;
    ReleaseNames names;
    DeleteHelper_InternalCreateNames(&names);
    while (StopFlag_Test(stop) == 0) {
        if (!PathSafety_Exists(manifest)) {
            // An update without a manifest has nothing to delete.
            Patcher_Log(PATCHER_LOG_INFO, "No remove.manifest file. [%s]", manifest);
            break;
        }
        if (!FileReader_Open(reader, manifest)) {
            if (!logged) {
                Patcher_Log(PATCHER_LOG_WARNING, "Unable to load the remove.manifest file.");
                logged = 1;
            }
        } else if (DeleteHelper_InternalPass(reader, file, callback, patcher, task, status, stop,
                                             &logged, &names)) {
            break;
        }
        Zyl_SleepMilliseconds(g_retryPauseMs.load());
    }
    HashTable_Destroy(&names.Table);
    File_Delete(&file);
    FileReader_Destroy(&reader);
    return 1;
}
