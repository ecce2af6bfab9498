// Path safety for the expansion and delete helpers: names are checked part by
// part before any join, and every folder between a root and the joined path is
// looked at without following links.
#include "patcher/pathsafety.h"

#include "core/hashtable.h"
#include "core/oshelper.h"
#include "core/zyl.h"
#include "patcher/folderlistings.h"
#include "patcher/patcherlog.h"
#include "platform/casefold.h"

#include <cstring>
#include <sys/stat.h>

// Walks the text once, splitting at both kinds of slash, because the joins later turn '\\' into
// '/': "a\\..\\b" is caught here, before it becomes "a/../b". Empty and "." parts are passed over
// without being counted, so "a//./b" has two real parts and is accepted, while "./." has none and
// is refused.
int PathSafety_IsSafeRelativePath(const char *relative) {
    ZYL_CHECK_PTR(relative);
    if (relative[0] == 0 || relative[0] == '/' || relative[0] == '\\') {
        return 0;
    }
    int realParts = 0;
    const char *p = relative;
    while (*p) {
        const char *start = p;
        while (*p && *p != '/' && *p != '\\') {
            // The cast matters where char is signed: bytes of UTF-8 letters beyond ASCII would be
            // negative there and be taken for control characters.
            if ((unsigned char)*p < 32 || *p == ':' || *p == 127) {
                return 0;
            }
            p++;
        }
        int length = (int)(p - start);
        // Refuses just the exact part "..", so names such as "..." or "..a" stay usable.
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            return 0;
        }
        if (length > 0 && !(length == 1 && start[0] == '.')) {
            realParts++;
        }
        if (*p) {
            p++;
        }
    }
    return realParts > 0;
}

// A path that cannot be looked at, such as one not there yet, gives 0. PathSafety_JoinInsideWhy
// relies on this to accept paths whose folders are still to be made.
int PathSafety_IsLink(const char *path) {
    ZYL_CHECK_PTR(path);
    struct stat info;
    return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// Any failure of lstat counts as missing, also one from a folder that may not be searched.
int PathSafety_Exists(const char *path) {
    ZYL_CHECK_PTR(path);
    struct stat info;
    return lstat(path, &info) == 0;
}

int PathSafety_Join(char *path, const char *folder, const char *name) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(name);
    int length = Zyl_StrLen(folder);
    // A folder ending in either slash gets no second one; an empty folder gets '/', so the result
    // is then absolute.
    const char *separator =
        length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\') ? "" : "/";
    // The length must be the sum of the pieces ("/g" and "a" give 2 + 1 + 1 = 4), which shows that
    // nothing was cut. The first test makes 318 characters the longest path accepted.
    int total = Zyl_FormatString(path, PATHSAFETY_PATH_SIZE, "%s%s%s", folder, separator, name);
    return total < PATHSAFETY_PATH_SIZE - 1 &&
           total == length + Zyl_StrLen(separator) + Zyl_StrLen(name);
}

// Checks the text first, then the length, then the disk, and stops at the first refusal. A refusal
// leaves path empty, since the joined text is built in a local buffer and copied out after the
// last check.
int PathSafety_JoinInsideWhy(char *path, const char *root, const char *relative,
                             const char **reason) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(relative);
    ZYL_CHECK_PTR(reason);
    path[0] = 0;
    *reason = "";
    if (!PathSafety_IsSafeRelativePath(relative)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing path outside the installation [%s]", relative);
        *reason = "unsafe name";
        return 0;
    }
    char joined[PATHSAFETY_PATH_SIZE];
    if (!PathSafety_Join(joined, root, relative)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing path too long [%s] [%s]", root, relative);
        *reason = "path too long";
        return 0;
    }
    Zyl_ToForwardSlashes(joined);
    // Every folder on the way below root must be a real folder: a link would
    // lead the write or the delete somewhere else.
    int rootLength = Zyl_StrLen(root);
    // Starts past the separator behind root, so root itself may be a link. For root "/g" and
    // "a/b/c" the folders looked at are "/g/a" and "/g/a/b"; the last part has no '/' after it and
    // is not looked at.
    for (int i = rootLength + 1; joined[i]; i++) {
        if (joined[i] != '/') {
            continue;
        }
        // The text is ended at this '/' for the look-up and mended at once, so that the scan can
        // go on and the warning shows the whole path.
        joined[i] = 0;
        int link = PathSafety_IsLink(joined);
        joined[i] = '/';
        if (link) {
            Patcher_Log(PATCHER_LOG_WARNING, "Refusing path through a symbolic link [%s]", joined);
            *reason = "path through a symbolic link";
            return 0;
        }
    }
    Zyl_StrCopy(path, joined, PATHSAFETY_PATH_SIZE);
    return 1;
}

int PathSafety_JoinInside(char *path, const char *root, const char *relative) {
    const char *reason = nullptr;
    return PathSafety_JoinInsideWhy(path, root, relative, &reason);
}

// The leading '/' is skipped because the relative check refuses absolute text. "/a/" is checked as
// "a/" and passes; "/./" is refused for having no real part.
int PathSafety_IsSafeFolder(const char *folder) {
    ZYL_CHECK_PTR(folder);
    int length = Zyl_StrLen(folder);
    if (length < 2 || folder[0] != '/' || folder[length - 1] != '/') {
        return 0;
    }
    return PathSafety_IsSafeRelativePath(folder + 1);
}

int PathSafety_NormalFolder(char *out, const char *path) {
    ZYL_CHECK_PTR(out);
    ZYL_CHECK_PTR(path);
    // The root "/" alone is let through, as the relative check would refuse the empty rest after
    // it. The ".." check reads the original path, before normalizing; by then out may already be
    // written, so it means nothing when the result is 0.
    if (path[0] != '/' || !Zyl_StrCopy(out, path, PATHSAFETY_PATH_SIZE) ||
        (path[1] != 0 && !PathSafety_IsSafeRelativePath(path + 1))) {
        return 0;
    }
    return Zyl_NormalizePath(out, 1, PATHSAFETY_PATH_SIZE);
}

int PathSafety_IsWithin(const char *inner, const char *outer) {
    ZYL_CHECK_PTR(inner);
    ZYL_CHECK_PTR(outer);
    char a[PATHSAFETY_PATH_SIZE], b[PATHSAFETY_PATH_SIZE];
    if (!Zyl_StrCopy(a, inner, PATHSAFETY_PATH_SIZE) ||
        !Zyl_StrCopy(b, outer, PATHSAFETY_PATH_SIZE) ||
        !Zyl_NormalizePath(a, 1, PATHSAFETY_PATH_SIZE) ||
        !Zyl_NormalizePath(b, 1, PATHSAFETY_PATH_SIZE)) {
        return 1; // cannot tell: treat as overlapping
    }
    // Plain prefix comparison is enough because both forms end with '/': "/g/ab/" does not start
    // with "/g/a/", though "/g/ab" starts with "/g/a".
    return Zyl_StrStartsWith(a, b);
}

// Builds listings for this one look-up and drops them afterwards. For many names, share one set
// through PathSafety_FindNoCaseListed.
int PathSafety_FindNoCase(char *path, const char *root, const char *relative,
                          HashTableStruct *named) {
    FolderListingsStruct *listings = nullptr;
    FolderListings_Create(&listings);
    int found = PathSafety_FindNoCaseListed(path, root, relative, listings, named);
    FolderListings_Destroy(&listings);
    return found;
}

int PathSafety_SwapCase(char *swapped, const char *name) {
    ZYL_CHECK_PTR(swapped);
    ZYL_CHECK_PTR(name);
    return CaseFold_Swap(swapped, PATHSAFETY_PATH_SIZE, name);
}

// 1 when folder holds name as written. A drive that does not tell names apart
// by case finds name in any spelling: there, a name that is found in another
// spelling too is checked against the folder's listing.
static int PathSafety_InternalAsWritten(FolderListingsStruct *listings, const char *folder,
                                        const char *name) {
    char path[PATHSAFETY_PATH_SIZE], other[PATHSAFETY_PATH_SIZE], swapped[PATHSAFETY_PATH_SIZE];
    if (!PathSafety_Join(path, folder, name) || !PathSafety_Exists(path))
        return 0;
    // Probes with the swapped spelling, "Data.pak" as "dATA.PAK", to avoid reading the folder in
    // the usual case. Both being found may mean one file on a drive that ignores case or two files
    // on one that does not, and just the listing can tell. A name without letters, such as "123",
    // has no other spelling to probe.
    int letters = PathSafety_SwapCase(other, name) && PathSafety_Join(swapped, folder, other);
    if (!letters || !PathSafety_Exists(swapped))
        return 1; // no other spelling of it is there
    return FolderListings_Lists(listings, folder, name);
}

// Walks down one part at a time, with folder as the real path so far and found as its spelling
// relative to root. If the drive ignores case and holds "data/A.pak", "Data/A.pak" gives found
// "data/A.pak" with *exact 0, because one differing part is enough to clear it.
int PathSafety_FindOnDisk(char *found, int *exact, const char *root, const char *relative,
                          FolderListingsStruct *listings) {
    ZYL_CHECK_PTR(found);
    ZYL_CHECK_PTR(exact);
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(relative);
    found[0] = 0;
    *exact = 1;
    char folder[PATHSAFETY_PATH_SIZE], rest[PATHSAFETY_PATH_SIZE], name[PATHSAFETY_PATH_SIZE];
    if (!Zyl_StrCopy(folder, root, PATHSAFETY_PATH_SIZE) ||
        !Zyl_StrCopy(rest, relative, PATHSAFETY_PATH_SIZE)) {
        *exact = 0;
        return 0;
    }
    char *save = nullptr;
    // strtok_r cuts up the text it reads, hence the copy in rest; it also skips empty parts, so
    // doubled slashes do no harm.
    for (char *part = strtok_r(rest, "/\\", &save); part != nullptr;
         part = strtok_r(nullptr, "/\\", &save)) {
        char candidate[PATHSAFETY_PATH_SIZE];
        Zyl_StrCopy(name, part, PATHSAFETY_PATH_SIZE);
        if (!PathSafety_InternalAsWritten(listings, folder, part)) {
            // Separates a missing part from one in another spelling. A drive that tells case apart
            // does not find the name here, so the walk ends without trying other spellings.
            if (!PathSafety_Join(candidate, folder, part) || !PathSafety_Exists(candidate)) {
                found[0] = 0;
                *exact = 0;
                return 0;
            }
            // The drive finds it in another spelling: the listing names that
            // one (when the drive folds a letter this system does not, the name stays as written).
            *exact = 0;
            if (!FolderListings_FindNoCase(listings, folder, part, name))
                Zyl_StrCopy(name, part, PATHSAFETY_PATH_SIZE);
        }
        if (found[0] != 0)
            Zyl_StrAppend(found, "/", PATHSAFETY_PATH_SIZE);
        Zyl_StrAppend(found, name, PATHSAFETY_PATH_SIZE);
        PathSafety_Join(candidate, folder, name);
        Zyl_StrCopy(folder, candidate, PATHSAFETY_PATH_SIZE);
    }
    return found[0] != 0;
}

// Unlike PathSafety_FindOnDisk, this accepts another case on drives that tell case apart too. With
// "data/B.txt" on disk, "Data/b.txt" first becomes "data", then "data/B.txt", each part being
// searched for in the folder found before it.
int PathSafety_FindNoCaseListed(char *path, const char *root, const char *relative,
                                FolderListingsStruct *listings, HashTableStruct *named) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(relative);
    path[0] = 0;
    char folder[PATHSAFETY_PATH_SIZE], rest[PATHSAFETY_PATH_SIZE], found[PATHSAFETY_PATH_SIZE] = "";
    Zyl_StrCopy(folder, root, PATHSAFETY_PATH_SIZE);
    Zyl_StrCopy(rest, relative, PATHSAFETY_PATH_SIZE);
    char *save = nullptr;
    for (char *part = strtok_r(rest, "/\\", &save); part != nullptr;
         part = strtok_r(nullptr, "/\\", &save)) {
        char candidate[PATHSAFETY_PATH_SIZE], name[PATHSAFETY_PATH_SIZE];
        Zyl_StrCopy(name, part, PATHSAFETY_PATH_SIZE);
        if (!PathSafety_Join(candidate, folder, name))
            return 0;
        // Must be settled before the listing overwrites name with the spelling on disk.
        int other = !PathSafety_InternalAsWritten(listings, folder, name);
        // The task's listing of the folder: read once, however many of its
        // names are looked up.
        if (other && !FolderListings_FindNoCase(listings, folder, part, name))
            return 0;
        if (found[0] != 0)
            Zyl_StrAppend(found, "/", PATHSAFETY_PATH_SIZE);
        // Appended before the check below because named holds whole paths from the root, not
        // single parts.
        Zyl_StrAppend(found, name, PATHSAFETY_PATH_SIZE);
        // A name in another case that the release gives itself is that name,
        // never this one.
        if (other && named != nullptr && HashTable_Contains(named, found))
            return 0;
        // candidate still has the spelling asked for, so it is joined again with the one on disk
        // before the walk goes down into it.
        if (other)
            PathSafety_Join(candidate, folder, name);
        Zyl_StrCopy(folder, candidate, PATHSAFETY_PATH_SIZE);
    }
    // Joined again, so that a link met on the way is refused as for exact names.
    return found[0] != 0 && PathSafety_JoinInside(path, root, found) && PathSafety_Exists(path);
}

int PathSafety_NormalName(char *out, const char *relative, int lower) {
    ZYL_CHECK_PTR(out);
    ZYL_CHECK_PTR(relative);
    if (!Zyl_StrCopy(out, relative, PATHSAFETY_PATH_SIZE)) {
        out[0] = 0;
        return 0;
    }
    int length = Zyl_StrLen(out);
    // Blanks go from the end of the whole text, including the '\r' of a CRLF line; those at the
    // start or inside stay. "Data\\Maps \r" becomes "Data/Maps", and "data/maps" with lower.
    while (length > 0 &&
           (out[length - 1] == ' ' || out[length - 1] == '\t' || out[length - 1] == '\r'))
        out[--length] = 0;
    for (int i = 0; i < length; i++) {
        if (out[i] == '\\')
            out[i] = '/';
    }
    if (lower && length > 0) {
        // Folded into a second buffer, since the folded spelling can differ in length from the
        // original.
        char folded[PATHSAFETY_PATH_SIZE];
        if (!CaseFold_Name(folded, PATHSAFETY_PATH_SIZE, out)) {
            out[0] = 0; // its folded spelling is longer than a path may be
            return 0;
        }
        Zyl_StrCopy(out, folded, PATHSAFETY_PATH_SIZE);
    }
    return length > 0;
}

int PathSafety_NameRelease(HashTableStruct *named, const char *relative) {
    ZYL_CHECK_PTR(named);
    ZYL_CHECK_PTR(relative);
    char name[PATHSAFETY_PATH_SIZE];
    // Case is kept here: PathSafety_FindNoCaseListed looks up spellings found on disk, and they
    // must match exactly to count as the release's own.
    if (!PathSafety_NormalName(name, relative, 0))
        return 0;
    int length = Zyl_StrLen(name);
    // Each folder on the way, then the whole name.
    for (int i = 1; i < length; i++) {
        // "Data/Maps/a.pak" notes "Data" and "Data/Maps" here and the full name at the end. The
        // folders are needed because the look-up tests the path after each part. A doubled slash
        // adds no second entry for the same folder.
        if (name[i] == '/' && name[i - 1] != '/') {
            name[i] = 0;
            // The table serves as its own value, a mere non-null mark; the look-ups here ask just
            // whether the key is there.
            HashTable_Set(named, name, named);
            name[i] = '/';
        }
    }
    return HashTable_Set(named, name, named);
}

int PathSafety_CheckTwins(const char *const *names, int count, const char *folder) {
    ZYL_CHECK_PTR(names);
    ZYL_CHECK_PTR(folder);
    char first[PATHSAFETY_PATH_SIZE], second[PATHSAFETY_PATH_SIZE];
    // Negative means the comparison could not be made, 0 that no names clash; otherwise first and
    // second hold a clashing pair for the messages.
    const int twins = CaseFold_FindTwins(names, count, first, second, PATHSAFETY_PATH_SIZE);
    if (twins < 0) {
        Patcher_ReportError(PATCHER_ERROR_EXPAND,
                            "Unable to compare the names of the release for [%s]: out of memory",
                            folder);
        return 0;
    }
    if (twins == 0)
        return 1;
    int ignores = 0, error = 0;
    // An unanswered question counts as a refusal, as does a failed comparison above: the caller
    // goes on just when the list is known to fit the drive.
    if (!CaseFold_DriveIgnoresCase(folder, &ignores, &error)) {
        Patcher_ReportError(PATCHER_ERROR_EXPAND,
                            "The release names both [%s] and [%s]; unable to tell whether the "
                            "drive of [%s] tells names apart by case (%d)",
                            first, second, folder, error);
        return 0;
    }
    if (!ignores)
        return 1;
    Patcher_ReportError(PATCHER_ERROR_EXPAND,
                        "The release names both [%s] and [%s], which the drive of [%s] takes for "
                        "one file (it does not tell names apart by case): it cannot hold the "
                        "release",
                        first, second, folder);
    return 0;
}
