// Expansion helper: patch-store expansion and output-tree copies into the
// installation. Each file is produced beside its target (unnamed until it is
// committed, else "<target>.<unique>.expanding"), checked, synced, then renamed
// over it; one section buffer and one VCDIFF stream serve a store.
#include "patcher/expansionhelper.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/filereader.h"
#include "core/hashtable.h"
#include "core/oshelper.h"
#include "core/stopflag.h"
#include "core/strlist.h"
#include "core/zyl.h"
#include "patcher/deletehelper.h"
#include "patcher/delta/fileverify.h"
#include "patcher/delta/patcherstore.h"
#include "patcher/delta/vcdiffstream.h"
#include "patcher/folderlistings.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/pathsafety.h"
#include "patcher/taskstatus.h"
#include "platform/durable.h"
#include "platform/fileio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kTag[] = "ExpansionHelper";
static const char kTempSuffix[] = ".expanding"; // produced files before they replace the target

static void ExpansionHelper_InternalRemoveLeftovers(const char *target, const char *suffix);
static void ExpansionHelper_InternalClearFolder(ExpansionHelperStruct *helper, const char *target);
static void ExpansionHelper_InternalReadManifest(HashTableStruct *named, HashTableStruct *removed,
                                                 const char *folder);

struct ExpansionHelperStruct {
    const char *Tag;
    ExpansionProgressCallback Progress; // may be null
    void *Context;                      // the owning task
    PatcherTaskData *Status;            // the task's record, kept by ExpansionHelper_Expand
    StringListStruct *SkipList;         // substrings of paths never copied or counted
    StringListStruct *ErrorList;        // texts already reported
    int RetryPauseMs;
    char LastPerform[PATCHER_LOG_LINE_SIZE]; // the last "Perform ..." line, written once
    int Refused;                             // the running expansion met a final refusal
    int RefusedCode;                         // its error code (PATCHER_ERROR_*)
    char Refusal[PATCHER_LOG_LINE_SIZE];     // its text: the file and the reason
    // Where the running expansion stands (EXPANSION_PHASE_*): a tree copy
    // checks every path it writes before its first change, then writes.
    int Phase;
    int RefusedPhase; // the phase of the refusal
    // Members of the store KeptStore (folder and name) produced and checked by
    // an earlier pass: a later pass of the same store leaves them as they are.
    HashTableStruct *Kept;
    char KeptStore[EXPANSION_PATH_SIZE * 2];
    HashTableStruct *Cleared;             // folders already cleared of what killed runs left
    char LastFailed[EXPANSION_PATH_SIZE]; // the member the last pass stopped at
    int Quiet; // 1 while that member is tried again: its lines were written once
    // The listings of the folders a pass looked into for names in another
    // case, kept up to date with the files it adds (one listing per folder
    // and pass, however many files the folder gets).
    FolderListingsStruct *Listings;
    // The names the running store's release gives (its members, the folders
    // on their way and its manifest's entries): a name found in another case
    // is never one of them.
    HashTableStruct *Named;
    // The files the running pass puts in place, as the release spells them (a
    // store's members, the folders on their way; a tree's files as copied),
    // and the names its manifest removes, lower-cased: on a drive that does
    // not tell names apart by case, a new file whose name finds another file
    // replaces it only when the manifest removes that one.
    HashTableStruct *Written;
    HashTableStruct *Removed;
};

int ExpansionHelper_Create(ExpansionHelperStruct **helper, ExpansionProgressCallback progress,
                           void *context) {
    ZYL_CHECK_PTR(helper);
    *helper = nullptr;
    ExpansionHelperStruct *h = ZYL_NEW(ExpansionHelperStruct);
    h->Tag = kTag;
    h->Progress = progress;
    h->Context = context;
    h->Status = nullptr;
    h->RetryPauseMs = EXPANSION_RETRY_PAUSE;
    StringList_Create(&h->SkipList);
    StringList_Create(&h->ErrorList);
    StringList_Add(h->SkipList, "remove.manifest");
    HashTable_Create(&h->Kept);
    HashTable_Create(&h->Cleared);
    FolderListings_Create(&h->Listings);
    HashTable_Create(&h->Named);
    HashTable_Create(&h->Written);
    HashTable_Create(&h->Removed);
    *helper = h;
    return 1;
}

int ExpansionHelper_Destroy(ExpansionHelperStruct **helper) {
    ZYL_CHECK_PTR(helper);
    ExpansionHelperStruct *h = *helper;
    if (h == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(h, kTag);
    StringList_Destroy(&h->SkipList);
    StringList_Destroy(&h->ErrorList);
    HashTable_Destroy(&h->Kept);
    HashTable_Destroy(&h->Cleared);
    FolderListings_Destroy(&h->Listings);
    HashTable_Destroy(&h->Named);
    HashTable_Destroy(&h->Written);
    HashTable_Destroy(&h->Removed);
    h->Tag = Zyl_DeadTag;
    ZYL_FREE(h, sizeof(ExpansionHelperStruct));
    *helper = nullptr;
    return 1;
}

int ExpansionHelper_SetRetryPause(ExpansionHelperStruct *helper, int milliseconds) {
    ZYL_CHECK_TAG(helper, kTag);
    helper->RetryPauseMs = milliseconds < 0 ? 0 : milliseconds;
    return 1;
}

// ---------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------

int(ExpansionHelper_Log)(ExpansionHelperStruct *helper, int level, const char *format, ...) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(format);
    va_list args;
    va_start(args, format);
    Patcher_LogV(level, format, args);
    va_end(args);
    return 1;
}

int(ExpansionHelper_ReportError)(ExpansionHelperStruct *helper, int code, const char *format, ...) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(format);
    char text[PATCHER_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(text, (int)sizeof(text), format, args);
    va_end(args);
    if (StringList_Contains(helper->ErrorList, text)) {
        return 1;
    }
    // A text too long for the list is still reported, only not remembered.
    if (Zyl_StrLen(text) < STRINGLIST_TEXT_SIZE) {
        StringList_Add(helper->ErrorList, text);
    }
    Patcher_ReportError(code, "%s", text);
    return 1;
}

// A failure that no retry can change: reported once (code and text), remembered
// so that the retries stop and the task can fail with it. Returns 0 for the
// caller to pass up.
static int ExpansionHelper_InternalFinal(ExpansionHelperStruct *helper, int code,
                                         const char *text) {
    if (!helper->Refused) {
        helper->Refused = 1;
        helper->RefusedCode = code;
        helper->RefusedPhase = helper->Phase;
        Zyl_StrCopy(helper->Refusal, text, (int)sizeof(helper->Refusal));
    }
    ExpansionHelper_ReportError(helper, code, "%s", text);
    return 0;
}

// A refusal (an unsafe name, a path through a link, a target that is not a
// regular file): final, reported as "Refusing [file]: reason". Returns 0.
static int ExpansionHelper_InternalRefuse(ExpansionHelperStruct *helper, const char *file,
                                          const char *reason) {
    char text[PATCHER_LOG_LINE_SIZE];
    Zyl_FormatString(text, (int)sizeof(text), "Refusing [%s]: %s", file, reason);
    return ExpansionHelper_InternalFinal(helper, PATCHER_ERROR_EXPAND, text);
}

int ExpansionHelper_GetRefusal(ExpansionHelperStruct *helper, char *text, int size) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(text);
    Zyl_StrCopy(text, helper->Refused ? helper->Refusal : "", size);
    return helper->Refused;
}

int ExpansionHelper_RefusedSource(ExpansionHelperStruct *helper) {
    ZYL_CHECK_TAG(helper, kTag);
    return helper->Refused && helper->RefusedCode == PATCHER_ERROR_MISMATCH;
}

int ExpansionHelper_GetRefusedPhase(ExpansionHelperStruct *helper) {
    ZYL_CHECK_TAG(helper, kTag);
    return helper->RefusedPhase;
}

// What is at path, when something is, must be a regular file (a link or a
// folder is never written through or over). 1 when it is or nothing is there;
// 0 (refused) otherwise.
static int ExpansionHelper_InternalCheckTarget(ExpansionHelperStruct *helper, const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0 || S_ISREG(info.st_mode)) {
        return 1;
    }
    return ExpansionHelper_InternalRefuse(
        helper, path,
        S_ISLNK(info.st_mode) ? "a symbolic link, not a regular file" : "not a regular file");
}

// Gives the folders on the way to relative (below root) the release's
// spelling where the drive found them in another one (onDisk: the same path
// as the drive spells it, part for part). 1 when every rename went.
static int ExpansionHelper_InternalRespell(ExpansionHelperStruct *helper, const char *root,
                                           const char *relative, const char *onDisk) {
    char wanted[EXPANSION_PATH_SIZE], found[EXPANSION_PATH_SIZE];
    char from[EXPANSION_PATH_SIZE], to[EXPANSION_PATH_SIZE], folder[EXPANSION_PATH_SIZE];
    PathSafety_NormalName(wanted, relative, 0);
    Zyl_StrCopy(found, onDisk, (int)sizeof(found));
    Zyl_StrCopy(folder, root, (int)sizeof(folder));
    char *saveWanted = nullptr, *saveFound = nullptr;
    char *part = strtok_r(wanted, "/", &saveWanted);
    char *disk = strtok_r(found, "/", &saveFound);
    while (part != nullptr && disk != nullptr) {
        char *nextPart = strtok_r(nullptr, "/", &saveWanted);
        char *nextDisk = strtok_r(nullptr, "/", &saveFound);
        if (nextPart == nullptr)
            break; // the file itself takes its spelling from the rename over it
        if (!PathSafety_Join(from, folder, disk) || !PathSafety_Join(to, folder, part))
            return 0;
        int error = 0;
        if (!Zyl_StrEqual(part, disk)) {
            if (!FileIo_RenameSpelling(from, to, &error)) {
                ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND,
                                            "Unable to rename [%s] to [%s] (%d)", from, to, error);
                return 0;
            }
            ExpansionHelper_Log(helper, PATCHER_LOG_INFO, "Renamed [%s] to [%s]", from, to);
            FolderListings_Removed(helper->Listings, from);
            FolderListings_Added(helper->Listings, to);
        }
        Zyl_StrCopy(folder, to, (int)sizeof(folder));
        part = nextPart;
        disk = nextDisk;
    }
    return 1;
}

// A file the release writes whole, relative below root. On a drive that does
// not tell names apart by case its name may find an installed file of another
// spelling, which the write would replace. That is sound only for the old name
// of a name the release changes in case (its manifest removes it): the folders
// on the way then take the release's spelling and the write goes on. Another
// file of the release (a twin) or a file the release does not name (the
// player's, or one the release keeps) cannot live beside it there: refused,
// naming both. 1 to go on.
static int ExpansionHelper_InternalCheckSpelling(ExpansionHelperStruct *helper, const char *root,
                                                 const char *relative) {
    char onDisk[EXPANSION_PATH_SIZE], lower[EXPANSION_PATH_SIZE], name[EXPANSION_PATH_SIZE];
    char text[PATCHER_LOG_LINE_SIZE];
    int exact = 0;
    if (!PathSafety_FindOnDisk(onDisk, &exact, root, relative, helper->Listings) || exact)
        return 1; // a new file, or the file of that very name
    PathSafety_NormalName(name, relative, 0);
    PathSafety_NormalName(lower, onDisk, 1);
    if (HashTable_Contains(helper->Written, onDisk)) {
        Zyl_FormatString(text, (int)sizeof(text),
                         "The release names both [%s] and [%s], which the drive of [%s] takes "
                         "for one file (it does not tell names apart by case): it cannot hold "
                         "the release",
                         name, onDisk, root);
        return ExpansionHelper_InternalFinal(helper, PATCHER_ERROR_EXPAND, text);
    }
    if (!HashTable_Contains(helper->Removed, lower)) {
        Zyl_FormatString(text, (int)sizeof(text),
                         "The release's new file [%s] would replace [%s], which the release does "
                         "not name: the drive of [%s] does not tell names apart by case",
                         name, onDisk, root);
        return ExpansionHelper_InternalFinal(helper, PATCHER_ERROR_EXPAND, text);
    }
    return ExpansionHelper_InternalRespell(helper, root, relative, onDisk);
}

// The line that starts a pass, written when it differs from the last pass's:
// a step retried every second while a disk is full says so once.
static void ExpansionHelper_InternalLogPass(ExpansionHelperStruct *helper, const char *text) {
    if (!Zyl_StrEqual(text, helper->LastPerform)) {
        Zyl_StrCopy(helper->LastPerform, text, (int)sizeof(helper->LastPerform));
        ExpansionHelper_Log(helper, PATCHER_LOG_INFO, "%s", text);
    }
}

int ExpansionHelper_NotifyProgress(ExpansionHelperStruct *helper, const char *name, int64_t bytes) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(name);
    if (helper->Progress != nullptr) {
        uint64_t value = (uint64_t)bytes;
        helper->Progress(name, helper->Context, (uint32_t)(value & 0xFFFFFFFFu),
                         (uint32_t)(value >> 32));
    }
    return 1;
}

static void ExpansionHelper_StoreErrorCallback(PatcherStoreStruct *, void *data, const char *text) {
    ExpansionHelper_ReportError(static_cast<ExpansionHelperStruct *>(data), PATCHER_ERROR_EXPAND,
                                "%s", text);
}

// The store's per-section lines stay warnings of "patcher_lib.log" as they were,
// but are not events: a clean update shows no warning on the page or the error
// output.
static void ExpansionHelper_StoreLogCallback(PatcherStoreStruct *, void *data, const char *text) {
    ExpansionHelperStruct *helper = static_cast<ExpansionHelperStruct *>(data);
    if (!helper->Quiet)
        ExpansionHelper_Log(helper, PATCHER_LOG_WARNING | PATCHER_LOG_FILE_ONLY, "%s", text);
}

// ---------------------------------------------------------------------------
// Names and paths
// ---------------------------------------------------------------------------

int PatcherTask_GenerateOutputPath(char *path, const char *basePath, const char *packageName,
                                   int packageType, int version) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(basePath);
    ZYL_CHECK_PTR(packageName);
    path[0] = 0;
    int length = 0;
    if (packageType == PACKAGE_TYPE_PROGRESSIVE || packageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF) {
        length = Zyl_FormatString(path, EXPANSION_PATH_SIZE, "%s%s_p/", basePath, packageName);
    } else if (packageType == PACKAGE_TYPE_INCREMENTAL ||
               packageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF) {
        length =
            Zyl_FormatString(path, EXPANSION_PATH_SIZE, "%s%s_%d/", basePath, packageName, version);
    } else {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "invalid type for PatcherTask_GenerateOutputPath()");
        return 0;
    }
    if (!PatcherTaskStatus_IsSafeName(packageName) || length >= EXPANSION_PATH_SIZE - 1) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "PatcherTask_GenerateOutputPath() refused [%s] [%s]", basePath, packageName);
        path[0] = 0;
        return 0;
    }
    return 1;
}

int PatcherTask_OldMark(const char *folder, const char *packageName, int version) {
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(packageName);
    char mark[EXPANSION_PATH_SIZE], text[EXPANSION_PATH_SIZE], found[EXPANSION_PATH_SIZE];
    struct stat info;
    if (!PathSafety_Join(mark, folder, EXPANSION_DOWNLOAD_MARK) || PathSafety_IsLink(folder) ||
        lstat(mark, &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    int length = Zyl_FormatString(text, (int)sizeof(text),
                                  "The download of release %d of %s: removed once installed\n",
                                  version, packageName);
    if (info.st_size != length) {
        return 1;
    }
    int fd = open(mark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, found, sizeof(found)) : -1;
    if (fd >= 0) {
        close(fd);
    }
    return got == (ssize_t)length && memcmp(found, text, (size_t)length) == 0 ? 2 : 1;
}

int PatcherTask_IsOutputPathOf(const char *folder, const char *basePath, const char *packageName,
                               int version) {
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(basePath);
    ZYL_CHECK_PTR(packageName);
    char named[EXPANSION_PATH_SIZE];
    if (!PatcherTask_GenerateOutputPath(named, basePath, packageName, PACKAGE_TYPE_INCREMENTAL,
                                        version)) {
        return 0;
    }
    int length = Zyl_StrLen(named) - 1; // without its final '/'
    if (Zyl_StrEqual(folder, named)) {
        return 1;
    }
    if (!Zyl_StrEqualN(folder, named, length) || folder[length] != '_') {
        return 0;
    }
    const char *p = folder + length + 1;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
        p++;
    }
    return p > digits && p - digits <= 2 && digits[0] != '0' && Zyl_StrEqual(p, "/");
}

// Takes folder (a missing one, made here; an empty one; or a download the
// previous version left, emptied first) for a download. 1 when it is the
// engine's now; 0 when something else is there; -1 (logged) when it cannot
// be made.
static int PatcherTask_InternalMakeStaged(const char *folder, const char *basePath,
                                          const char *packageName, int version) {
    char plain[EXPANSION_PATH_SIZE];
    Zyl_StrCopy(plain, folder, (int)sizeof(plain));
    plain[Zyl_StrLen(plain) - 1] = 0; // without its final '/'
    if (PathSafety_Exists(folder)) {
        if (PathSafety_IsLink(plain)) {
            return 0;
        }
        if (PatcherTask_OldMark(folder, packageName, version) == 2 &&
            !DeleteHelper_DeleteDirectory(basePath, folder)) {
            return 0;
        }
        // An empty folder holds nothing of anyone: a run ended between making
        // the folder and recording it left it so.
        if (rmdir(plain) != 0 && errno != ENOENT) {
            return 0;
        }
    }
    if (mkdir(plain, 0755) != 0) {
        if (errno == EEXIST) {
            return 0;
        }
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "mkdir() [%s] failed: %s", plain,
                  strerror(errno));
        return -1;
    }
    return 1;
}

int PatcherTask_StageOutputPath(char *path, const char *basePath, const char *packageName,
                                int version) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(basePath);
    ZYL_CHECK_PTR(packageName);
    if (!PatcherTask_GenerateOutputPath(path, basePath, packageName, PACKAGE_TYPE_INCREMENTAL,
                                        version)) {
        return 0;
    }
    char named[EXPANSION_PATH_SIZE];
    Zyl_StrCopy(named, path, (int)sizeof(named));
    int made = Zyl_CreateDirectory(basePath, 0, 0) ? 0 : -1;
    for (int n = 0; n < 100 && made == 0; n++) {
        if (n > 0 && Zyl_FormatString(path, EXPANSION_PATH_SIZE, "%s%s_%d_%d/", basePath,
                                      packageName, version, n) >= EXPANSION_PATH_SIZE - 1) {
            break;
        }
        made = PatcherTask_InternalMakeStaged(path, basePath, packageName, version);
        if (made == 1) {
            if (n > 0) {
                Patcher_Log(PATCHER_LOG_INFO,
                            "The folder [%s] is no download folder of the engine: release %d "
                            "is downloaded into [%s]",
                            named, version, path);
            }
            return 1;
        }
    }
    Patcher_Log(PATCHER_LOG_WARNING, "Unable to make a download folder for [%s]", named);
    path[0] = 0;
    return 0;
}

int ExpansionHelper_GenerateDiffName(char *name, const char *packageName, int packageType,
                                     int fromVersion, int targetVersion, int hasBaseLine,
                                     int availableReleases) {
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(packageName);
    int from = fromVersion;
    // Older releases than the window of available ones start from the baseline
    // (0) or from nothing (-1). 64-bit so extreme versions cannot overflow.
    if (packageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF && availableReleases != 0 &&
        (int64_t)fromVersion < (int64_t)targetVersion - availableReleases + 1) {
        from = hasBaseLine == 1 ? 0 : -1;
    }
    int length = Zyl_FormatString(name, EXPANSION_PATH_SIZE, "%s_%d_%dto%d", packageName,
                                  targetVersion, from, targetVersion);
    return length < EXPANSION_PATH_SIZE - 1;
}

// ---------------------------------------------------------------------------
// Skip list, deploy extension, verification, retries
// ---------------------------------------------------------------------------

int ExpansionHelper_IsSkipped(ExpansionHelperStruct *helper, const char *text) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(text);
    StringListMemberStruct *member = nullptr;
    for (int more = StringList_GetFirstMember(helper->SkipList, &member); more;
         more = StringList_GetNextMember(member, &member)) {
        const char *entry = nullptr;
        StringList_GetMemberString(member, &entry);
        if (Zyl_StrHasSubstring(text, entry)) {
            return 1;
        }
    }
    return 0;
}

int ExpansionHelper_IsNotSkipped(ExpansionHelperStruct *helper, const char *text) {
    return !ExpansionHelper_IsSkipped(helper, text);
}

int ExpansionHelper_StripDeployExtension(ExpansionHelperStruct *helper, char *path,
                                         int deployFlag) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(path);
    int length = Zyl_StrLen(path);
    if (deployFlag == 1 && length > 7 && Zyl_StrEndsWith(path, ".deploy")) {
        path[length - 7] = 0;
    }
    return 1;
}

int ExpansionHelper_VerifyFile(const uint8_t *expected, ExpansionHelperStruct *helper,
                               const char *path) {
    ZYL_CHECK_PTR(expected);
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(path);
    FileVerifyStruct *verify = nullptr;
    FileVerify_Create(&verify);
    int ok = FileVerify_ComputeFile(path, verify) && FileVerify_Compare(verify, expected);
    FileVerify_Destroy(&verify);
    return ok;
}

int ExpansionHelper_Retry(StopFlag *stop, ExpansionHelperStruct *helper,
                          ExpansionRetryOperation operation, void *argument) {
    ZYL_CHECK_PTR(stop);
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(operation);
    for (int attempt = 0;; attempt++) {
        int result = operation(helper, argument, stop);
        if (result == 1) {
            return 1;
        }
        if (result != 0 || helper->Refused || StopFlag_Test(stop) != 0 ||
            attempt >= EXPANSION_RETRY_COUNT) {
            return 0;
        }
        Zyl_SleepMilliseconds(helper->RetryPauseMs);
        if (StopFlag_Test(stop) != 0) {
            return 0;
        }
    }
}

// ---------------------------------------------------------------------------
// File steps (each may run again after a failure)
// ---------------------------------------------------------------------------

// Deletes path when it exists (a link itself, never its target). A missing
// path counts as done.
static int ExpansionHelper_InternalDeleteFile(ExpansionHelperStruct *helper, const char *path) {
    if (!PathSafety_Exists(path)) {
        return 1;
    }
    FileStruct *file = nullptr;
    File_New(&file);
    int ok = File_Erase(file, path);
    File_Delete(&file);
    if (!ok) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to delete file [%s]",
                                    path);
    }
    return ok;
}

static int ExpansionHelper_DeleteFileCallback(ExpansionHelperStruct *helper, void *argument,
                                              StopFlag *) {
    return ExpansionHelper_InternalDeleteFile(helper, static_cast<const char *>(argument));
}

struct ExpansionOpenArgs {
    const char *Target;
    FileStruct *File;
    int Mode; // permission bits of the new file; -1 keeps the target's
};

// Opens a new file beside the target (never one an earlier run left behind).
static int ExpansionHelper_OpenFileCallback(ExpansionHelperStruct *, void *argument, StopFlag *) {
    ExpansionOpenArgs *args = static_cast<ExpansionOpenArgs *>(argument);
    return File_OpenReplacement(args->File, args->Target, kTempSuffix, args->Mode);
}

static void ExpansionHelper_InternalFileFailure(FileStruct *out, const char *destination,
                                                char *text, int size);

// Opens the replacement of target into file, retried. 1 when open; 0 (reported
// with the failed call, the path and the system's text).
static int ExpansionHelper_InternalOpenReplacement(ExpansionHelperStruct *helper, StopFlag *stop,
                                                   const char *target, int mode, FileStruct *file) {
    File_SetOpenRetries(file, 1);
    ExpansionHelper_InternalClearFolder(helper, target);
    File_SetLeftoverScan(file, 0);
    ExpansionOpenArgs open = {target, file, mode};
    if (!ExpansionHelper_Retry(stop, helper, ExpansionHelper_OpenFileCallback, &open)) {
        char failure[PATCHER_LOG_LINE_SIZE / 2];
        ExpansionHelper_InternalFileFailure(file, target, failure, (int)sizeof(failure));
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to open file [%s]%s%s",
                                    target, failure[0] != 0 ? ": " : "", failure);
        return 0;
    }
    return 1;
}

// Puts the finished replacement in place: synced, renamed over target, folder
// synced. On failure the temporary file is gone and target is untouched; the
// failure is reported with the failed call, the path and the system's text.
static int ExpansionHelper_InternalCommit(ExpansionHelperStruct *helper, FileStruct *file,
                                          const char *target) {
    if (!File_CommitReplacement(file)) {
        char failure[PATCHER_LOG_LINE_SIZE / 2];
        ExpansionHelper_InternalFileFailure(file, target, failure, (int)sizeof(failure));
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to replace file [%s]%s%s",
                                    target, failure[0] != 0 ? ": " : "", failure);
        return 0;
    }
    return 1;
}

static int ExpansionHelper_InternalIsProgram(const char *path);
static int ExpansionHelper_InternalMarkProgram(const char *produced);

// The permission bits a file put at destination gets: a replaced file keeps
// its own; a new one takes the source's with copy mode 0, else 0644 (the
// caller then marks programs). -1 when the destination's cannot be read.
static int ExpansionHelper_InternalTargetMode(int copyMode, const char *destination,
                                              const struct stat *source, int *isNew) {
    struct stat info;
    *isNew = !PathSafety_Exists(destination);
    if (!*isNew) {
        return stat(destination, &info) == 0 ? (int)(info.st_mode & 07777) : -1;
    }
    return copyMode == 0 ? (int)(source->st_mode & 07777) : 0644;
}

// Copies source beside destination (in the kernel where the file systems
// allow), then renames it over. A new file that is a program gets its execute
// bits. 1 on success; 0 with destination untouched (read error, short source,
// short write, failed sync or rename).
static int ExpansionHelper_InternalCopyData(ExpansionHelperStruct *helper, int copyMode,
                                            const char *destination, const char *source) {
    struct stat info;
    int isNew = 0;
    if (PathSafety_IsLink(source) || stat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    int mode = ExpansionHelper_InternalTargetMode(copyMode, destination, &info, &isNew);
    int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0 || mode < 0) {
        if (in >= 0) {
            close(in);
        }
        return 0;
    }
    if (strchr(destination, '/') != nullptr) {
        Zyl_CreateDirectory(destination, 1, 0);
    }
    ExpansionHelper_InternalClearFolder(helper, destination);
    DurableReplace replace;
    int ok = Durable_BeginIn(&replace, destination, kTempSuffix, mode, 0);
    int error = ok ? FileIo_CopyAll(in, replace.Descriptor, (int64_t)info.st_size, nullptr) : 0;
    close(in);
    ok = ok && error == 0 && (!isNew || ExpansionHelper_InternalMarkProgram(replace.Temporary)) &&
         Durable_Commit(&replace);
    if (!ok) {
        // Retried on every pass while it lasts (a full disk): one line per
        // failing call, error and file for the helper's life.
        char text[PATCHER_LOG_LINE_SIZE];
        Zyl_FormatString(text, (int)sizeof(text), "Copy of [%s] to [%s] failed: %s (%d)", source,
                         destination, error != 0 ? "copy" : replace.Call,
                         error != 0 ? error : replace.Error);
        if (!StringList_Contains(helper->ErrorList, text)) {
            if (Zyl_StrLen(text) < STRINGLIST_TEXT_SIZE) {
                StringList_Add(helper->ErrorList, text);
            }
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "%s", text);
        }
        Durable_Abort(&replace);
    }
    return ok;
}

// Puts source, which is not kept, at destination in one rename when both are on
// one file system. 1 when moved; 0 when it must be copied instead (nothing
// changed at destination).
static int ExpansionHelper_InternalMoveFile(ExpansionHelperStruct *helper, int copyMode,
                                            const char *destination, const char *source) {
    struct stat info;
    int isNew = 0;
    if (PathSafety_IsLink(source) || stat(source, &info) != 0 || !S_ISREG(info.st_mode) ||
        PathSafety_IsLink(destination)) {
        return 0;
    }
    int mode = ExpansionHelper_InternalTargetMode(copyMode, destination, &info, &isNew);
    if (mode < 0) {
        return 0;
    }
    if (isNew && ExpansionHelper_InternalIsProgram(source)) {
        mode |= (mode & 0444) >> 2;
    }
    ExpansionHelper_InternalClearFolder(helper, destination);
    if (strchr(destination, '/') != nullptr) {
        Zyl_CreateDirectory(destination, 1, 0);
    }
    DurableReplace replace;
    if (!Durable_MoveOver(&replace, source, destination, mode)) {
        if (replace.Error != EXDEV) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Move of [%s] to [%s]: %s (%d)",
                      source, destination, replace.Call, replace.Error);
        }
        return PathSafety_Exists(source) ? 0 : 1;
    }
    return 1;
}

struct ExpansionCopyArgs {
    const char *Source;
    const char *Destination;
    int CopyMode;
};

static int ExpansionHelper_CopyFileCallback(ExpansionHelperStruct *helper, void *argument,
                                            StopFlag *) {
    ExpansionCopyArgs *args = static_cast<ExpansionCopyArgs *>(argument);
    if (!ExpansionHelper_InternalCopyData(helper, args->CopyMode, args->Destination,
                                          args->Source)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to copy file [%s] [%s]",
                                    args->Source, args->Destination);
        return 0;
    }
    return 1;
}

// The file a copy of source to destination writes (the deploy extension
// handled), into target (EXPANSION_PATH_SIZE): 1 when source is a regular file
// (or missing) and the target nothing or a regular file; 0 (reported or
// refused) otherwise.
static int ExpansionHelper_InternalCopyTarget(ExpansionHelperStruct *helper, char *target,
                                              const char *destination, const char *source,
                                              int deployFlag) {
    if (!Zyl_StrCopy(target, destination, EXPANSION_PATH_SIZE)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to copy file [%s] [%s]",
                                    source, destination);
        return 0;
    }
    ExpansionHelper_StripDeployExtension(helper, target, deployFlag);
    struct stat info;
    if (lstat(source, &info) == 0 && !S_ISREG(info.st_mode)) {
        return ExpansionHelper_InternalRefuse(
            helper, source,
            S_ISLNK(info.st_mode) ? "a symbolic link, not a regular file" : "not a regular file");
    }
    return ExpansionHelper_InternalCheckTarget(helper, target);
}

int ExpansionHelper_CopyFile(const char *destination, StopFlag *stop, ExpansionHelperStruct *helper,
                             const char *source, int copyMode, int deleteFlag, int deployFlag) {
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(stop);
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(source);
    char target[EXPANSION_PATH_SIZE];
    if (!ExpansionHelper_InternalCopyTarget(helper, target, destination, source, deployFlag)) {
        return 0;
    }
    // A source that is not kept needs no copy on the same file system.
    if (deleteFlag == 1 && ExpansionHelper_InternalMoveFile(helper, copyMode, target, source)) {
        return 1;
    }
    ExpansionCopyArgs args = {source, target, copyMode};
    if (!ExpansionHelper_Retry(stop, helper, ExpansionHelper_CopyFileCallback, &args)) {
        return 0;
    }
    if (deleteFlag == 1) {
        return ExpansionHelper_Retry(stop, helper, ExpansionHelper_DeleteFileCallback,
                                     const_cast<char *>(source));
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Patch store expansion
// ---------------------------------------------------------------------------

// What one store's expansion shares across its members.
struct ExpansionStoreRun {
    PatcherStoreStruct *Store;
    VCDiffStreamStruct *Stream;
    uint8_t *Buffer;
    int BufferSize; // the store's section size
    const char *StoreName;
    StopFlag *Stop;
};

// Checks the installed file of a delta: 1 with *complete 1 when it already holds
// the result, 1 with *complete 0 when it is the expected old file, 0 otherwise
// (also when it is missing), with *final 1 when the file is missing or was read
// whole and is neither: no later pass can change that.
static int ExpansionHelper_InternalVerifySource(const char *destination, PatcherStoreStruct *store,
                                                PatcherStoreMember *member, int *complete,
                                                int *final) {
    *complete = 0;
    *final = !PathSafety_Exists(destination);
    const uint8_t *result = nullptr, *source = nullptr;
    PatcherStore_MemberGetResultHash(store, member, &result);
    PatcherStore_MemberGetSourceHash(store, member, &source);
    FileVerifyStruct *verify = nullptr;
    FileVerify_Create(&verify);
    int ok = 0;
    if (!PathSafety_IsLink(destination) && FileVerify_ComputeFile(destination, verify)) {
        if (FileVerify_Compare(verify, result)) {
            *complete = 1;
            ok = 1;
        } else {
            ok = FileVerify_Compare(verify, source);
            *final = !ok;
        }
    }
    FileVerify_Destroy(&verify);
    return ok;
}

// The failed system call of out, the new copy of destination, as "<call>()
// failed [<destination>]: <system's text> (<errno>)" into text; "" when out saw
// none. The copy has no name of its own until it is committed, so the file it
// replaces names it.
static void ExpansionHelper_InternalFileFailure(FileStruct *out, const char *destination,
                                                char *text, int size) {
    text[0] = 0;
    const int error = File_GetLastError(out);
    if (error == 0)
        return;
    char reason[160] = "";
    Zyl_GetErrorTextFor(error, reason, (int)sizeof(reason));
    Zyl_FormatString(text, size, "%s() failed [%s]: %s (%d)", File_GetLastCall(out), destination,
                     reason, error);
}

// Applies the member's delta to the installed file, writing the result to out
// (the result may not pass the member's size).
static int ExpansionHelper_InternalApplyDelta(ExpansionHelperStruct *helper, ExpansionStoreRun *run,
                                              PatcherStoreMember *member, const char *name,
                                              const char *destination, FileStruct *out) {
    int64_t size = 0;
    PatcherStore_MemberGetFileSize(run->Store, member, &size);
    if (!VCDiffStream_InflateBegin(run->Stream, destination, out, size)) {
        VCDiffStream_InflateEnd(run->Stream); // closes the source when it did open
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to inflate buffer");
        return 0;
    }
    int ok = 1, length = 0, storeFailed = 0;
    while (ok) {
        ok = PatcherStore_MemberInflateBuffer(run->Store, member, run->Buffer, run->BufferSize,
                                              &length, run->Stop);
        storeFailed = !ok;
        if (!ok || length == 0) {
            break;
        }
        ok = VCDiffStream_InflateBuffer(run->Stream, run->Buffer, length);
    }
    const int sourceError = VCDiffStream_GetSourceError(run->Stream);
    ok = VCDiffStream_InflateEnd(run->Stream) && ok;
    char failure[PATCHER_LOG_LINE_SIZE / 2];
    ExpansionHelper_InternalFileFailure(out, destination, failure, (int)sizeof(failure));
    if (!ok && failure[0] != 0) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "%s", failure);
    } else if (!ok && !storeFailed && sourceError == 0 && StopFlag_Test(run->Stop) == 0) {
        // The store's sections read back whole and every file read and wrote
        // cleanly: the delta itself is wrong, whatever pass applies it.
        char text[PATCHER_LOG_LINE_SIZE];
        Zyl_FormatString(text, (int)sizeof(text), "Unable to inflate buffer [%s]", name);
        ExpansionHelper_InternalFinal(helper, PATCHER_ERROR_EXPAND, text);
    } else if (!ok) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to inflate buffer");
    }
    return ok;
}

// Writes the member's whole data to out, the new copy of destination.
static int ExpansionHelper_InternalWriteWhole(ExpansionHelperStruct *helper, ExpansionStoreRun *run,
                                              PatcherStoreMember *member, const char *destination,
                                              FileStruct *out) {
    int ok = 1, length = 0, written = 0;
    while (ok) {
        ok = PatcherStore_MemberInflateBuffer(run->Store, member, run->Buffer, run->BufferSize,
                                              &length, run->Stop);
        if (!ok || length == 0) {
            break;
        }
        if (!File_Write(out, run->Buffer, length, &written) || written != length) {
            char failure[PATCHER_LOG_LINE_SIZE / 2];
            ExpansionHelper_InternalFileFailure(out, destination, failure, (int)sizeof(failure));
            ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND,
                                        "File write error BytesRead, %d BytesWritten %d%s%s",
                                        length, written, failure[0] != 0 ? ": " : "", failure);
            ok = 0;
        }
    }
    return ok;
}

// Produces the member into out and checks it against the result digest.
static int ExpansionHelper_InternalProduce(ExpansionHelperStruct *helper, ExpansionStoreRun *run,
                                           PatcherStoreMember *member, const char *name,
                                           int difference, const char *destination,
                                           FileStruct *out) {
    if (difference == 1) {
        if (!ExpansionHelper_InternalApplyDelta(helper, run, member, name, destination, out)) {
            return 0;
        }
    } else if (!ExpansionHelper_InternalWriteWhole(helper, run, member, destination, out)) {
        return 0;
    }
    char produced[EXPANSION_PATH_SIZE];
    const uint8_t *result = nullptr;
    PatcherStore_MemberGetResultHash(run->Store, member, &result);
    FileVerifyStruct *verify = nullptr;
    FileVerify_Create(&verify);
    int read = File_GetPath(out, produced, (int)sizeof(produced)) &&
               FileVerify_ComputeFile(produced, verify);
    int matches = read && FileVerify_Compare(verify, result);
    FileVerify_Destroy(&verify);
    if (!matches) {
        char text[PATCHER_LOG_LINE_SIZE];
        Zyl_FormatString(text, (int)sizeof(text), "Expansion verify error [%s]", name);
        if (read) {
            // Produced and read back whole, and still not the result: final.
            return ExpansionHelper_InternalFinal(helper, PATCHER_ERROR_EXPAND, text);
        }
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "%s", text);
        return 0;
    }
    if (difference == 1) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Move file [%s] [%s]", destination,
                  produced);
    }
    return 1;
}

int ExpansionHelper_RemoveLeftovers(const char *target, const char *suffix) {
    ZYL_CHECK_PTR(target);
    ZYL_CHECK_PTR(suffix);
    ExpansionHelper_InternalRemoveLeftovers(target, suffix);
    return 1;
}

// Removes the replacements of target that earlier runs left behind (a run
// killed between naming its new file and renaming it), so that a rerun leaves
// none.
static void ExpansionHelper_InternalRemoveLeftovers(const char *target, const char *suffix) {
    int removed = Durable_RemoveLeftovers(target, suffix);
    if (removed > 0) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Removed %d leftover(s) of [%s]", removed,
                  target);
    }
}

// Removes the replacements that killed runs left in the folder of target: one
// listing per folder for the helper's (the task's) life, however many of its
// files are replaced (a listing per file costs time quadratic in its size).
static void ExpansionHelper_InternalClearFolder(ExpansionHelperStruct *helper, const char *target) {
    char folder[EXPANSION_PATH_SIZE];
    const char *slash = strrchr(target, '/');
    int length = slash != nullptr ? (int)(slash - target) : 0;
    if (length >= (int)sizeof(folder)) {
        return;
    }
    if (slash == nullptr || length == 0) {
        Zyl_StrCopy(folder, slash == nullptr ? "." : "/", (int)sizeof(folder));
    } else {
        memcpy(folder, target, (size_t)length);
        folder[length] = 0;
    }
    if (HashTable_Contains(helper->Cleared, folder)) {
        return;
    }
    HashTable_Set(helper->Cleared, folder, helper);
    int removed = Durable_RemoveFolderLeftovers(folder, kTempSuffix);
    if (removed > 0) {
        FolderListings_Forget(helper->Listings, folder); // it may have named them
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Removed %d leftover(s) in [%s]", removed,
                  folder);
    }
}

// 1 when the file starts as a program does (an ELF image or a script).
static int ExpansionHelper_InternalIsProgram(const char *path) {
    unsigned char head[4] = {0, 0, 0, 0};
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return 0;
    }
    size_t count = fread(head, 1, sizeof(head), file);
    fclose(file);
    return (count == 4 && memcmp(head,
                                 "\x7f"
                                 "ELF",
                                 4) == 0) ||
           (count >= 2 && head[0] == '#' && head[1] == '!');
}

// A new file that is a program may be run: adds the execute bits wherever the
// created file can be read, so the umask that shaped its read bits shapes them
// too. 1, or 0 when the mode could not be changed.
static int ExpansionHelper_InternalMarkProgram(const char *produced) {
    struct stat info;
    if (!ExpansionHelper_InternalIsProgram(produced)) {
        return 1;
    }
    if (stat(produced, &info) != 0) {
        return 0;
    }
    return chmod(produced, (info.st_mode & 07777) | ((info.st_mode & 0444) >> 2)) == 0;
}

// Before a produced file replaces its target: a file new to the installation
// is marked as a program when it is one. 1, or 0 (reported).
static int ExpansionHelper_InternalPrepareMode(ExpansionHelperStruct *helper, int isNew,
                                               const char *destination, FileStruct *out) {
    char produced[EXPANSION_PATH_SIZE];
    if (!isNew) {
        return 1;
    }
    if (!File_GetPath(out, produced, (int)sizeof(produced)) ||
        !ExpansionHelper_InternalMarkProgram(produced)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to replace file [%s]",
                                    destination);
        return 0;
    }
    return 1;
}

// Produces one member beside its installed file, checks it against the result
// digest and only then renames it into place.
static int ExpansionHelper_InternalExpandFile(ExpansionHelperStruct *helper, ExpansionStoreRun *run,
                                              PatcherStoreMember *member, const char *name,
                                              int difference, const char *destDir) {
    char destination[EXPANSION_PATH_SIZE];
    const char *reason = nullptr;
    if (!PathSafety_JoinInsideWhy(destination, destDir, name, &reason)) {
        return ExpansionHelper_InternalRefuse(helper, name, reason);
    }
    // A delta needs its source: one installed in another case is taken when
    // none has the exact name. A whole file is written under its own name.
    char installed[EXPANSION_PATH_SIZE];
    if (difference == 1 && !PathSafety_Exists(destination) &&
        PathSafety_FindNoCaseListed(installed, destDir, name, helper->Listings, helper->Named)) {
        Zyl_StrCopy(destination, installed, EXPANSION_PATH_SIZE); // written in another case
    }
    if (difference != 1 && !ExpansionHelper_InternalCheckSpelling(helper, destDir, name)) {
        return 0;
    }
    if (!ExpansionHelper_InternalCheckTarget(helper, destination)) {
        return 0;
    }
    if (difference == 1) {
        int complete = 0, final = 0;
        if (!ExpansionHelper_InternalVerifySource(destination, run->Store, member, &complete,
                                                  &final)) {
            char text[PATCHER_LOG_LINE_SIZE];
            Zyl_FormatString(text, (int)sizeof(text), "Unable to verify source for expansion [%s]",
                             destination);
            if (final) {
                return ExpansionHelper_InternalFinal(helper, PATCHER_ERROR_MISMATCH, text);
            }
            ExpansionHelper_ReportError(helper, PATCHER_ERROR_MISMATCH, "%s", text);
            return 0;
        }
        if (complete) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                      "ExpansionHelper_InternalVerifySource() file already complete - skipping "
                      "expansion");
            return 1;
        }
    }
    struct stat info;
    int isNew = lstat(destination, &info) != 0;
    FileStruct *out = nullptr;
    File_New(&out);
    File_SetReportErrors(out, 0); // a failed write is reported once, with its call and path
    int ok =
        ExpansionHelper_InternalOpenReplacement(helper, run->Stop, destination, -1, out) &&
        ExpansionHelper_InternalProduce(helper, run, member, name, difference, destination, out) &&
        ExpansionHelper_InternalPrepareMode(helper, isNew, destination, out) &&
        ExpansionHelper_InternalCommit(helper, out, destination);
    File_Close(out); // a replacement not committed is deleted here
    File_Delete(&out);
    if (ok && isNew) {
        FolderListings_Added(helper->Listings, destination);
    }
    return ok;
}

// One member: open, expand, close, with its log lines and progress.
static int ExpansionHelper_InternalExpandMember(ExpansionHelperStruct *helper,
                                                ExpansionStoreRun *run, PatcherStoreMember *member,
                                                const char *destDir) {
    char name[EXPANSION_PATH_SIZE];
    int difference = 0;
    PatcherStore_MemberGetName(run->Store, member, name, (int)sizeof(name));
    if (HashTable_Contains(helper->Kept, name)) {
        return 1; // produced and checked by an earlier pass, counted as done
    }
    PatcherStore_MemberGetDifferenceFile(run->Store, member, &difference);
    // The member the last pass stopped at: its lines were written then.
    helper->Quiet = Zyl_StrEqual(name, helper->LastFailed);
    if (!helper->Quiet) {
        ExpansionHelper_Log(helper, PATCHER_LOG_INFO, "Expand [%s] diff[%d] from [%s]", name,
                            difference, run->StoreName);
    }
    ExpansionHelper_NotifyProgress(helper, name, 0);
    int ok = PatcherStore_MemberOpen(run->Stop, run->Store, member);
    if (!ok && !helper->Quiet) {
        ExpansionHelper_Log(helper, PATCHER_LOG_WARNING, "Unable to open [%s] from [%s]", name,
                            run->StoreName);
    }
    ok = ok && ExpansionHelper_InternalExpandFile(helper, run, member, name, difference, destDir);
    PatcherStore_MemberClose(run->Store);
    helper->Quiet = 0;
    if (!ok) {
        Zyl_StrCopy(helper->LastFailed, name, (int)sizeof(helper->LastFailed));
        return 0;
    }
    int64_t size = 0;
    PatcherStore_MemberGetFileSize(run->Store, member, &size);
    HashTable_Set(helper->Kept, name, helper);
    ExpansionHelper_NotifyProgress(helper, name, size);
    ExpansionHelper_Log(helper, PATCHER_LOG_INFO, "Successfully expanded [%s] %I64d", name, size);
    return 1;
}

// The members of the store that earlier passes produced and checked: kept for
// the same store (folder and name), forgotten for another one. Their bytes, as
// counted done, into *kept.
static void ExpansionHelper_InternalKeptBytes(ExpansionHelperStruct *helper,
                                              PatcherStoreStruct *store, const char *shown,
                                              int64_t *kept) {
    *kept = 0;
    if (!Zyl_StrEqual(helper->KeptStore, shown)) {
        HashTable_Clear(helper->Kept);
        helper->LastFailed[0] = 0;
        Zyl_StrCopy(helper->KeptStore, shown, (int)sizeof(helper->KeptStore));
        return;
    }
    char name[EXPANSION_PATH_SIZE];
    PatcherStoreMember *member = nullptr;
    for (int more = PatcherStore_MemberFirst(&member, store); more;
         more = PatcherStore_MemberNext(&member, member, store)) {
        int64_t size = 0;
        PatcherStore_MemberGetName(store, member, name, (int)sizeof(name));
        PatcherStore_MemberGetFileSize(store, member, &size);
        if (HashTable_Contains(helper->Kept, name) && size > 0) {
            *kept += size;
        }
    }
}

// Creates and opens a store with the helper's callbacks; null (reported) on failure.
static PatcherStoreStruct *ExpansionHelper_InternalOpenStore(ExpansionHelperStruct *helper,
                                                             const char *folder, const char *name,
                                                             int deploy, const char *shown) {
    PatcherStoreStruct *store = nullptr;
    PatcherStore_Create(&store);
    PatcherStore_SetErrorCallback(store, ExpansionHelper_StoreErrorCallback, helper);
    PatcherStore_SetLogCallback(store, ExpansionHelper_StoreLogCallback, helper);
    if (!PatcherStore_Open(store, folder, name, deploy)) {
        char member[EXPANSION_PATH_SIZE];
        if (PatcherStore_GetRefusedName(store, member, (int)sizeof(member))) {
            ExpansionHelper_InternalRefuse(helper, member, "unsafe name");
        }
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to open [%s]", shown);
        PatcherStore_Destroy(&store);
        return nullptr;
    }
    return store;
}

int ExpansionHelper_ExpandStore(ExpansionHelperStruct *helper, const char *storeName,
                                const char *sourceDir, const char *destDir, StopFlag *stop,
                                int64_t *first, int64_t *second) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(storeName);
    ZYL_CHECK_PTR(sourceDir);
    ZYL_CHECK_PTR(destDir);
    ZYL_CHECK_PTR(stop);
    ZYL_CHECK_PTR(first);
    ZYL_CHECK_PTR(second);
    char shown[EXPANSION_PATH_SIZE * 2];
    Zyl_FormatString(shown, (int)sizeof(shown), "%s%s", sourceDir, storeName);
    int deploy = helper->Status != nullptr ? helper->Status->UseDeployExtension : 0;
    ExpansionStoreRun run = {};
    run.Store = ExpansionHelper_InternalOpenStore(helper, sourceDir, storeName, deploy, shown);
    if (run.Store == nullptr) {
        return 0;
    }
    run.StoreName = storeName;
    run.Stop = stop;
    PatcherStore_GetSectionSize(run.Store, &run.BufferSize);
    PatcherStore_GetTotalFileSize(run.Store, first);
    int64_t kept = 0;
    ExpansionHelper_InternalKeptBytes(helper, run.Store, shown, &kept);
    *second = *first - kept;
    // What another pass saw of the folders may have changed since.
    FolderListings_Clear(helper->Listings);
    HashTable_Clear(helper->Named);
    ExpansionHelper_NameRelease(helper->Named, run.Store, sourceDir);
    HashTable_Clear(helper->Written);
    HashTable_Clear(helper->Removed);
    ExpansionHelper_NameRelease(helper->Written, run.Store, nullptr);
    ExpansionHelper_InternalReadManifest(nullptr, helper->Removed, sourceDir);
    run.Buffer = static_cast<uint8_t *>(ZYL_ALLOC(run.BufferSize));
    VCDiffStream_Create(&run.Stream);
    int ok = 1;
    PatcherStoreMember *member = nullptr;
    for (int more = PatcherStore_MemberFirst(&member, run.Store); more && ok;
         more = PatcherStore_MemberNext(&member, member, run.Store)) {
        if (StopFlag_Test(stop) == 1) {
            ok = 0;
            break;
        }
        ok = ExpansionHelper_InternalExpandMember(helper, &run, member, destDir);
    }
    ZYL_FREE(run.Buffer, run.BufferSize);
    VCDiffStream_Destroy(&run.Stream);
    PatcherStore_Close(run.Store);
    PatcherStore_Destroy(&run.Store);
    return ok;
}

// Notes the entries of folder's "remove.manifest" (folder may be null: none):
// in named (may be null) as PathSafety_NameRelease does, in removed (may be
// null) as their lower-cased names.
static void ExpansionHelper_InternalReadManifest(HashTableStruct *named, HashTableStruct *removed,
                                                 const char *folder) {
    char manifest[EXPANSION_PATH_SIZE], lower[EXPANSION_PATH_SIZE];
    if (folder == nullptr || !PathSafety_Join(manifest, folder, "remove.manifest") ||
        !PathSafety_Exists(manifest)) {
        return;
    }
    FileReaderStruct *reader = nullptr;
    FileReader_Create(&reader);
    char *line = nullptr;
    if (FileReader_Open(reader, manifest)) {
        while (FileReader_ReadLine(reader, &line)) {
            if (line[0] == '#') {
                continue;
            }
            if (named != nullptr) {
                PathSafety_NameRelease(named, line);
            }
            if (removed != nullptr && PathSafety_NormalName(lower, line, 1)) {
                HashTable_Set(removed, lower, removed);
            }
        }
    }
    FileReader_Destroy(&reader);
}

int ExpansionHelper_NameRelease(HashTableStruct *named, PatcherStoreStruct *store,
                                const char *manifestFolder) {
    ZYL_CHECK_PTR(named);
    ZYL_CHECK_PTR(store);
    char name[EXPANSION_PATH_SIZE];
    PatcherStoreMember *member = nullptr;
    for (int more = PatcherStore_MemberFirst(&member, store); more;
         more = PatcherStore_MemberNext(&member, member, store)) {
        PatcherStore_MemberGetName(store, member, name, (int)sizeof(name));
        PathSafety_NameRelease(named, name);
    }
    ExpansionHelper_InternalReadManifest(named, nullptr, manifestFolder);
    return 1;
}

int ExpansionHelper_NameStoreMembers(HashTableStruct *named, const PatcherTaskData *data) {
    ZYL_CHECK_PTR(named);
    ZYL_CHECK_PTR(data);
    char storeName[EXPANSION_PATH_SIZE], source[EXPANSION_PATH_SIZE];
    if ((data->PackageType != PACKAGE_TYPE_INCREMENTAL_VCDIFF &&
         data->PackageType != PACKAGE_TYPE_PROGRESSIVE_VCDIFF) ||
        !ExpansionHelper_GenerateDiffName(storeName, data->PackageName, data->PackageType,
                                          data->CurrentVersion, data->TargetVersion,
                                          data->HasBaseLine, data->AvailableReleases) ||
        !PatcherTask_GenerateOutputPath(source, data->BasePath, data->PackageName,
                                        data->PackageType, data->TargetVersion)) {
        return 0;
    }
    PatcherStoreStruct *store = nullptr;
    PatcherStore_Create(&store);
    int ok = PatcherStore_Open(store, source, storeName, data->UseDeployExtension);
    if (ok) {
        ExpansionHelper_NameRelease(named, store, nullptr);
        PatcherStore_Close(store);
    }
    PatcherStore_Destroy(&store);
    return ok;
}

int ExpansionHelper_CopyStoreSources(const char *destDir, StopFlag *stop,
                                     ExpansionHelperStruct *helper, PatcherTaskStatus *status,
                                     const char *sourceDir, const char *storeDir,
                                     const char *storeName) {
    ZYL_CHECK_PTR(destDir);
    ZYL_CHECK_PTR(stop);
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_PTR(sourceDir);
    ZYL_CHECK_PTR(storeDir);
    ZYL_CHECK_PTR(storeName);
    PatcherTaskStatus_GetData(status, &helper->Status);
    PatcherStoreStruct *store = ExpansionHelper_InternalOpenStore(
        helper, storeDir, storeName, helper->Status->UseDeployExtension, storeName);
    if (store == nullptr) {
        return 0;
    }
    int ok = 1;
    PatcherStoreMember *member = nullptr;
    for (int more = PatcherStore_MemberFirst(&member, store); more && ok;
         more = PatcherStore_MemberNext(&member, member, store)) {
        char name[EXPANSION_PATH_SIZE], from[EXPANSION_PATH_SIZE], to[EXPANSION_PATH_SIZE];
        const char *reason = nullptr;
        int difference = 0;
        PatcherStore_MemberGetName(store, member, name, (int)sizeof(name));
        PatcherStore_MemberGetDifferenceFile(store, member, &difference);
        if (StopFlag_Test(stop) == 1) {
            ok = 0;
        } else if (difference != 1) {
            continue; // whole files need no old version
        } else if (!PathSafety_JoinInsideWhy(from, sourceDir, name, &reason) ||
                   !PathSafety_JoinInsideWhy(to, destDir, name, &reason)) {
            ok = ExpansionHelper_InternalRefuse(helper, name, reason);
        } else {
            ExpansionHelper_Log(helper, PATCHER_LOG_INFO, "Copy file [%s] to [%s]", from, to);
            ok = ExpansionHelper_CopyFile(to, stop, helper, from, 1, 0, 0);
        }
    }
    PatcherStore_Close(store);
    PatcherStore_Destroy(&store);
    return ok;
}

// ---------------------------------------------------------------------------
// Output tree copies
// ---------------------------------------------------------------------------

struct ExpansionSizeWalk {
    ExpansionHelperStruct *Helper;
    StopFlag *Stop;
    int64_t Total;
};

static int ExpansionHelper_InternalSizeEntry(FileStruct *file, void *user, int /*depth*/,
                                             const char *folder, const char *name) {
    ExpansionSizeWalk *walk = static_cast<ExpansionSizeWalk *>(user);
    if (StopFlag_Test(walk->Stop) != 0) {
        return 0;
    }
    char path[EXPANSION_PATH_SIZE];
    if (File_IsDirectory(file) || ExpansionHelper_IsSkipped(walk->Helper, name) ||
        !PathSafety_Join(path, folder, name) || PathSafety_IsLink(path)) {
        return 1;
    }
    int64_t size = 0;
    File_GetFoundSize(file, &size);
    walk->Total += size;
    return 1;
}

int ExpansionHelper_GetDirectorySize(int64_t *size, ExpansionHelperStruct *helper, const char *path,
                                     StopFlag *stop) {
    ZYL_CHECK_PTR(size);
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(stop);
    *size = 0;
    if (!PathSafety_Exists(path) || PathSafety_IsLink(path)) {
        return 1;
    }
    ExpansionSizeWalk walk = {helper, stop, 0};
    FileStruct *file = nullptr;
    File_New(&file);
    File_Walk(file, path, "*.*", &walk, nullptr, ExpansionHelper_InternalSizeEntry);
    File_Delete(&file);
    *size = walk.Total;
    return 1;
}

static int ExpansionHelper_InternalCopyEntry(ExpansionHelperStruct *helper, FileStruct *listing,
                                             const char *destination, const char *source,
                                             const char *name, int filter, int deleteFlag,
                                             int deployFlag, int logFlag, StopFlag *stop,
                                             int *failed);

int ExpansionHelper_CopyTree(ExpansionHelperStruct *helper, const char *destination,
                             const char *source, int filter, int deleteFlag, int deployFlag,
                             int logFlag, StopFlag *stop) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(source);
    ZYL_CHECK_PTR(stop);
    if (PathSafety_IsWithin(destination, source)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND,
                                    "The dest path [%s] cannot contain the source path [%s]",
                                    destination, source);
        return ExpansionHelper_InternalRefuse(helper, destination,
                                              "the destination lies inside the source");
    }
    if (!PathSafety_Exists(source) || PathSafety_IsLink(source)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Source path [%s] does not exist",
                                    source);
        return 0;
    }
    FileStruct *listing = nullptr;
    File_New(&listing);
    int failed = 0, ok = 1;
    char name[FILE_NAME_SIZE];
    for (int found = File_FindFirst(listing, 0, source); found && ok;
         found = File_FindNext(listing)) {
        if (StopFlag_Test(stop) == 1) {
            ok = 0;
        } else if (File_GetFoundName(listing, name, (int)sizeof(name)) &&
                   !Zyl_StrEqual(name, ".") && !Zyl_StrEqual(name, "..")) {
            ok = ExpansionHelper_InternalCopyEntry(helper, listing, destination, source, name,
                                                   filter, deleteFlag, deployFlag, logFlag, stop,
                                                   &failed);
        }
    }
    File_FindClose(listing);
    File_Delete(&listing);
    return ok && !failed;
}

// One entry of a tree copy: a folder recursed into (a failure is remembered in
// *failed and the walk goes on), a file copied (a failure stops the walk).
static int ExpansionHelper_InternalCopyEntry(ExpansionHelperStruct *helper, FileStruct *listing,
                                             const char *destination, const char *source,
                                             const char *name, int filter, int deleteFlag,
                                             int deployFlag, int logFlag, StopFlag *stop,
                                             int *failed) {
    char from[EXPANSION_PATH_SIZE], to[EXPANSION_PATH_SIZE];
    if (!PathSafety_Join(from, source, name) || !PathSafety_Join(to, destination, name)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Unable to copy file [%s] [%s]",
                                    source, name);
        return 0;
    }
    if (PathSafety_IsLink(from) || PathSafety_IsLink(to)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND,
                                    "Refusing symbolic link [%s] [%s]", from, to);
        ExpansionHelper_InternalRefuse(helper, PathSafety_IsLink(to) ? to : from,
                                       "path through a symbolic link");
        *failed = 1;
        return 0;
    }
    if (File_IsDirectory(listing)) {
        // A check makes no folder and ends at its first refusal.
        if ((helper->Phase != EXPANSION_PHASE_CHECK && !Zyl_CreateDirectory(to, 0, 0)) ||
            !ExpansionHelper_CopyTree(helper, to, from, filter, deleteFlag, deployFlag, logFlag,
                                      stop)) {
            *failed = 1;
            return helper->Phase != EXPANSION_PHASE_CHECK;
        }
        return 1;
    }
    if (filter && ExpansionHelper_IsSkipped(helper, from)) {
        return 1; // stays in the output folder
    }
    if (helper->Phase == EXPANSION_PHASE_CHECK) {
        char target[EXPANSION_PATH_SIZE];
        return ExpansionHelper_InternalCopyTarget(helper, target, to, from, deployFlag);
    }
    // A file copied into the installation: the release's name, which another
    // spelling on the drive must not take.
    char installed[EXPANSION_PATH_SIZE];
    Zyl_StrCopy(installed, to, (int)sizeof(installed));
    ExpansionHelper_StripDeployExtension(helper, installed, deployFlag);
    const char *relative = nullptr;
    if (filter && helper->Status != nullptr &&
        Zyl_StrStartsWith(installed, helper->Status->CopyPath)) {
        relative = installed + Zyl_StrLen(helper->Status->CopyPath);
        if (!ExpansionHelper_InternalCheckSpelling(helper, helper->Status->CopyPath, relative)) {
            return 0;
        }
    }
    int64_t size = 0;
    File_GetFoundSize(listing, &size);
    ExpansionHelper_NotifyProgress(helper, name, 0);
    if (logFlag) {
        ExpansionHelper_Log(helper, PATCHER_LOG_INFO, "Copy file [%s] to [%s]", from, to);
    }
    if (!ExpansionHelper_CopyFile(to, stop, helper, from, 0, deleteFlag, deployFlag)) {
        return 0;
    }
    if (relative != nullptr) {
        PathSafety_NameRelease(helper->Written, relative);
        FolderListings_Added(helper->Listings, installed);
    }
    ExpansionHelper_NotifyProgress(helper, name, size);
    return 1;
}

// ---------------------------------------------------------------------------
// The PROCESS step
// ---------------------------------------------------------------------------

// A plain tree that ships a folder named like its own download folder would
// have the copy write into the folder it reads: before anything is copied the
// download moves to the first free "<package>_<version>_<n>/", recorded in the
// task's record. A download folder found missing is looked for there: the
// first such folder holding the release's folder of that name (a run that
// ended between the move and the record). 1 when the copy may go on.
static int ExpansionHelper_InternalUnnest(ExpansionHelperStruct *helper) {
    PatcherTaskData *status = helper->Status;
    char own[EXPANSION_PATH_SIZE], nested[EXPANSION_PATH_SIZE], other[EXPANSION_PATH_SIZE];
    if (status->PackageType != PACKAGE_TYPE_INCREMENTAL || status->DestructiveUpdate == 1) {
        return 1;
    }
    int missing = !PathSafety_Exists(status->OutputPath);
    Zyl_StrCopy(own, status->OutputPath, (int)sizeof(own));
    own[Zyl_StrLen(own) - 1] = 0; // without its final '/'
    const char *name = strrchr(own, '/') != nullptr ? strrchr(own, '/') + 1 : own;
    if (!missing &&
        (status->OutputMade != 1 || !PathSafety_Join(nested, status->OutputPath, name) ||
         !PathSafety_Exists(nested))) {
        return 1;
    }
    for (int n = 1; n < 100; n++) {
        if (Zyl_FormatString(other, (int)sizeof(other), "%s%s_%d_%d/", status->BasePath,
                             status->PackageName, status->TargetVersion,
                             n) >= (int)sizeof(other) - 1) {
            break;
        }
        if (missing && PathSafety_Join(nested, other, name) && PathSafety_Exists(nested) &&
            !PathSafety_IsLink(other)) {
            Zyl_StrCopy(status->OutputPath, other, (int)sizeof(status->OutputPath));
            return 1;
        }
        int error = 0;
        char target[EXPANSION_PATH_SIZE];
        Zyl_StrCopy(target, other, (int)sizeof(target));
        target[Zyl_StrLen(target) - 1] = 0;
        if (missing || PathSafety_Exists(other) ||
            !PathSafety_Join(nested, status->OutputPath, strrchr(target, '/') + 1) ||
            PathSafety_Exists(nested)) {
            continue; // taken, or a folder the release ships too
        }
        if (FileIo_RenameNoReplace(own, target, &error)) {
            ExpansionHelper_Log(helper, PATCHER_LOG_INFO,
                                "The release ships a folder named like its download folder [%s]: "
                                "the download moves to [%s]",
                                status->OutputPath, other);
            Zyl_StrCopy(status->OutputPath, other, (int)sizeof(status->OutputPath));
            return 1;
        }
        if (error != EEXIST && error != ENOTEMPTY) {
            break;
        }
    }
    ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Source path [%s] does not exist",
                                status->OutputPath);
    return 0;
}

int ExpansionHelper_PerformCopy(ExpansionHelperStruct *helper, int deleteFlag, int64_t *first,
                                int64_t *second, StopFlag *stop) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(helper->Status);
    ZYL_CHECK_PTR(first);
    ZYL_CHECK_PTR(second);
    ZYL_CHECK_PTR(stop);
    PatcherTaskData *status = helper->Status;
    if (!ExpansionHelper_InternalUnnest(helper)) {
        return 0;
    }
    char line[PATCHER_LOG_LINE_SIZE];
    Zyl_FormatString(line, (int)sizeof(line), "Perform copy [%s] to [%s] delete [%d]",
                     status->OutputPath, status->CopyPath, deleteFlag);
    ExpansionHelper_InternalLogPass(helper, line);
    ExpansionHelper_GetDirectorySize(first, helper, status->OutputPath, stop);
    *second = *first;
    FolderListings_Clear(helper->Listings);
    HashTable_Clear(helper->Written);
    HashTable_Clear(helper->Removed);
    ExpansionHelper_InternalReadManifest(nullptr, helper->Removed, status->OutputPath);
    // Every path the copy writes is checked before its first change: a
    // refusal (a link the player made in place of a folder the release
    // writes into) leaves the installation as it was, not part of the
    // release in place.
    int ok = 1;
    for (int phase : {EXPANSION_PHASE_CHECK, EXPANSION_PHASE_WRITE}) {
        helper->Phase = phase;
        ok = ok && ExpansionHelper_CopyTree(helper, status->CopyPath, status->OutputPath, 1,
                                            deleteFlag, status->UseDeployExtension, 0, stop);
    }
    helper->Phase = EXPANSION_PHASE_NONE;
    return ok;
}

int ExpansionHelper_PerformExpansion(ExpansionHelperStruct *helper, int deleteFlag, int64_t *first,
                                     int64_t *second, StopFlag *stop) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(helper->Status);
    ZYL_CHECK_PTR(first);
    ZYL_CHECK_PTR(second);
    ZYL_CHECK_PTR(stop);
    PatcherTaskData *status = helper->Status;
    char storeName[EXPANSION_PATH_SIZE], source[EXPANSION_PATH_SIZE];
    ExpansionHelper_GenerateDiffName(storeName, status->PackageName, status->PackageType,
                                     status->CurrentVersion, status->TargetVersion,
                                     status->HasBaseLine, status->AvailableReleases);
    if (!PatcherTask_GenerateOutputPath(source, status->BasePath, status->PackageName,
                                        status->PackageType, status->TargetVersion)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Source path [%s] does not exist",
                                    status->PackageName);
        return 0;
    }
    const char *destination = status->BasePath;
    char line[PATCHER_LOG_LINE_SIZE];
    Zyl_FormatString(line, (int)sizeof(line), "Perform expansion [%s] [%s] to [%s] delete [%d]",
                     storeName, source, destination, deleteFlag);
    ExpansionHelper_InternalLogPass(helper, line);
    if (!PathSafety_Exists(source)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Source path [%s] does not exist",
                                    source);
        return 0;
    }
    if (!PathSafety_Exists(destination)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Dest path [%s] does not exist",
                                    destination);
        return 0;
    }
    return ExpansionHelper_ExpandStore(helper, storeName, source, destination, stop, first, second);
}

// Refuses a record whose folders could lead the work outside the installation.
static int ExpansionHelper_InternalCheckStatus(ExpansionHelperStruct *helper,
                                               const PatcherTaskData *status) {
    const char *folders[3] = {status->BasePath, status->OutputPath, status->CopyPath};
    for (const char *folder : folders) {
        if (!PathSafety_IsSafeFolder(folder)) {
            ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "Refusing unsafe folder [%s]",
                                        folder);
            return ExpansionHelper_InternalRefuse(helper, folder, "unsafe folder");
        }
    }
    if (!PatcherTaskStatus_IsSafeName(status->PackageName)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND,
                                    "Refusing unsafe package name [%s]", status->PackageName);
        return ExpansionHelper_InternalRefuse(helper, status->PackageName, "unsafe name");
    }
    return 1;
}

int ExpansionHelper_Expand(ExpansionHelperStruct *helper, StopFlag *stop, int64_t *first,
                           PatcherTaskStatus *status, int64_t *second) {
    ZYL_CHECK_TAG(helper, kTag);
    ZYL_CHECK_PTR(stop);
    ZYL_CHECK_PTR(first);
    ZYL_CHECK_PTR(status);
    ZYL_CHECK_PTR(second);
    *first = 0;
    *second = 0;
    helper->Refused = 0;
    helper->RefusedCode = 0;
    helper->RefusedPhase = EXPANSION_PHASE_NONE;
    helper->Phase = EXPANSION_PHASE_NONE;
    helper->Refusal[0] = 0;
    PatcherTaskStatus_GetData(status, &helper->Status);
    PatcherTaskData *data = helper->Status;
    if (!ExpansionHelper_InternalCheckStatus(helper, data)) {
        return 0;
    }
    int vcdiff = data->PackageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF ||
                 data->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF;
    if (vcdiff && Zyl_StrEqual(data->OutputPath, data->CopyPath)) {
        ExpansionHelper_ReportError(helper, PATCHER_ERROR_EXPAND, "%s",
                                    data->PackageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF
                                        ? "Source/destination directories cannot match when using "
                                          "PACKAGE_TYPE_INCREMENTAL_VCDIFF"
                                        : "Source/destination directories cannot match when using "
                                          "PACKAGE_TYPE_PROGRESSIVE_VCDIFF");
        // Nothing was installed: never report this as done.
        return ExpansionHelper_InternalRefuse(helper, data->OutputPath,
                                              "the output folder is the installation");
    }
    int deleteFlag = data->DestructiveUpdate == 1 ? 0 : data->PerformDelete;
    if (vcdiff) {
        return ExpansionHelper_PerformExpansion(helper, deleteFlag, first, second, stop);
    }
    return ExpansionHelper_PerformCopy(helper, deleteFlag, first, second, stop);
}
