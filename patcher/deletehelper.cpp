// Recursive folder delete and the delete manifest: every path is checked to
// stay below its folder before anything is removed; links are removed as links.
// Passes over the manifest repeat until its last entry is done or a stop; a
// missing manifest is nothing to delete, and a name missing as written is
// looked up ignoring ASCII case.
#include "patcher/deletehelper.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/filereader.h"
#include "core/oshelper.h"
#include "core/stopflag.h"
#include "core/zyl.h"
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

// Removes the entry name of the open folder at (whose path is folder, for
// messages): a folder with everything below it, anything else (a link
// included) as itself. Entries are removed relative to their open folder, so
// no path is resolved twice and no link is followed. 1 when it is gone.
static int DeleteHelper_InternalRemoveAt(int at, const char *folder, const char *name, int isFolder,
                                         int depth);

// Removes every entry of the open folder fd (taken over and closed).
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
        ok &= DeleteHelper_InternalRemoveAt(dirfd(listing), path, name, isFolder, depth);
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

static int DeleteHelper_InternalRemoveAt(int at, const char *folder, const char *name, int isFolder,
                                         int depth) {
    char path[kPathSize];
    PathSafety_Join(path, folder, name); // messages only: a long path is cut
    if (isFolder) {
        return DeleteHelper_InternalRemoveFolderAt(at, path, name, depth);
    }
    if (unlinkat(at, name, 0) != 0) {
        Zyl_Print("Unable to erase file [%s] [%d:%.8X]\n", path, errno, errno);
        return 0;
    }
    return 1;
}

int DeleteHelper_DeleteDirectory(const char *root, const char *path) {
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(path);
    char top[kPathSize], folder[kPathSize];
    if (!PathSafety_NormalFolder(top, root) || !PathSafety_NormalFolder(folder, path) ||
        Zyl_StrEqual(top, "/") || !Zyl_StrStartsWith(folder, top) ||
        Zyl_StrLen(folder) <= Zyl_StrLen(top)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing to delete [%s] outside [%s]", path, root);
        return 0;
    }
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

// The installation folder of a manifest run, kept open across its entries.
struct DeleteRoot {
    char Path[kPathSize]; // normal form, with its '/'
    int Fd;               // -1 until opened
};

static void DeleteHelper_InternalCloseRoot(DeleteRoot *root) {
    if (root->Fd >= 0) {
        close(root->Fd);
    }
    root->Fd = -1;
    root->Path[0] = 0;
}

// The folder parent (relative, '/' parts) below the open installation folder,
// refused when any part of it is a symbolic link; -1 when it cannot be opened.
static int DeleteHelper_InternalOpenBelow(int rootFd, const char *parent) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return (int)syscall(SYS_openat2, rootFd, parent, &how, sizeof(how));
}

// The common entry in one unlink relative to its open folder: a safe name of a
// file or link that exists as written, below folders that are no links. 1 when
// it was deleted ("Deleting file [%s]." logged); 0 leaves everything as it was
// for the full handling (refusals, names in another case, folders, failures).
static int DeleteHelper_InternalQuickDelete(DeleteRoot *root, const char *copyPath,
                                            const char *line) {
    char path[kPathSize];
    if (!PathSafety_IsSafeRelativePath(line) || !PathSafety_Join(path, copyPath, line)) {
        return 0;
    }
    Zyl_ToForwardSlashes(path);
    char parent[kPathSize];
    Zyl_StrCopy(parent, path + Zyl_StrLen(copyPath), kPathSize);
    char *slash = strrchr(parent, '/');
    const char *name = slash ? slash + 1 : parent;
    if (name[0] == 0 || Zyl_StrEqual(name, ".")) {
        return 0;
    }
    if (root->Fd < 0 || !Zyl_StrEqual(root->Path, copyPath)) {
        DeleteHelper_InternalCloseRoot(root);
        root->Fd = open(copyPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root->Fd < 0) {
            return 0;
        }
        Zyl_StrCopy(root->Path, copyPath, kPathSize);
    }
    int at = root->Fd;
    if (slash) {
        *slash = 0;
        at = DeleteHelper_InternalOpenBelow(root->Fd, parent);
        if (at < 0) {
            return 0;
        }
    }
    int deleted = unlinkat(at, name, 0) == 0;
    if (at != root->Fd) {
        close(at);
    }
    if (deleted) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Deleting file [%s].", path);
    }
    return deleted;
}

// Deletes one entry; *logged limits the failure lines of one manifest run.
static int DeleteHelper_InternalDeleteEntry(DeleteRoot *root, FileStruct *file,
                                            PatcherTaskStatus *status, const char *text,
                                            int *logged) {
    // Trailing blanks are no part of a name.
    char line[kPathSize];
    Zyl_StrCopy(line, text, kPathSize);
    for (int length = Zyl_StrLen(line);
         length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t'); length--)
        line[length - 1] = 0;
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    char copyPath[kPathSize], path[kPathSize];
    int safeFolder =
        PathSafety_NormalFolder(copyPath, data->CopyPath) && !Zyl_StrEqual(copyPath, "/");
    if (safeFolder && DeleteHelper_InternalQuickDelete(root, copyPath, line)) {
        return 1;
    }
    if (!safeFolder || !PathSafety_JoinInside(path, copyPath, line)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing remove.manifest entry [%s] [%s]", data->CopyPath,
                    line);
        return 1; // never deleted, never retried
    }
    char exact[kPathSize];
    Zyl_StrCopy(exact, path, kPathSize);
    if (!PathSafety_Exists(path) && !PathSafety_FindNoCase(path, copyPath, line)) {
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
    return 1;
}

int DeleteHelper_DeleteManifestEntry(FileStruct *file, PatcherTaskStatus *status,
                                     const char *line) {
    ZYL_CHECK_PTR(file);
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_PTR(line);
    int logged = 0;
    DeleteRoot root = {{0}, -1};
    int done = DeleteHelper_InternalDeleteEntry(&root, file, status, line, &logged);
    DeleteHelper_InternalCloseRoot(&root);
    return done;
}

// One pass over the open manifest. 1 when the last handled entry was done (or
// none was handled).
static int DeleteHelper_InternalPass(FileReaderStruct *reader, FileStruct *file,
                                     DeleteManifestCallback callback, void *patcher, void *task,
                                     PatcherTaskStatus *status, StopFlag *stop, int *logged) {
    int lastDone = 1;
    char *line = nullptr;
    DeleteRoot root = {{0}, -1};
    while (StopFlag_Test(stop) == 0 && FileReader_ReadLine(reader, &line)) {
        if (line[0] == 0 || line[0] == '#') {
            continue;
        }
        lastDone = callback != nullptr
                       ? callback(file, patcher, task, status, line) == 1
                       : DeleteHelper_InternalDeleteEntry(&root, file, status, line, logged);
    }
    DeleteHelper_InternalCloseRoot(&root);
    return lastDone;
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
                                             &logged)) {
            break;
        }
        Zyl_SleepMilliseconds(g_retryPauseMs.load());
    }
    File_Delete(&file);
    FileReader_Destroy(&reader);
    return 1;
}
