// Path safety for the helpers that write and delete inside an installation:
// relative names that cannot climb out of their folder, joins that refuse a
// symbolic link on the way, and the folder checks of the update task's record.
#pragma once

struct FolderListingsStruct;
struct HashTableStruct;

enum { PATHSAFETY_PATH_SIZE = 320 }; // every path handled here, with its NUL

// 1 when relative is a safe path below a folder: not empty, not absolute, no
// ':' or control character, no ".." part, and at least one part other than ".".
int PathSafety_IsSafeRelativePath(const char *relative);
// Joins root (a folder) and relative into path (PATHSAFETY_PATH_SIZE) with '/'
// separators, refusing (0, logged) an unsafe relative path, a path too long, or
// a folder on the way below root that is a symbolic link. 1 on success.
int PathSafety_JoinInside(char *path, const char *root, const char *relative);
// PathSafety_JoinInside that also gives the reason of a refusal in *reason (a
// constant text: "unsafe name", "path too long", "path through a symbolic
// link"; "" on success). No retry changes any of them.
int PathSafety_JoinInsideWhy(char *path, const char *root, const char *relative,
                             const char **reason);
// Joins folder and name with one '/' into path (PATHSAFETY_PATH_SIZE). 1 when
// it fit; 0 (silent) otherwise.
int PathSafety_Join(char *path, const char *folder, const char *name);
// A folder of the task's record: absolute, ends with '/', not the file system
// root and without ".." parts. 1 when safe.
int PathSafety_IsSafeFolder(const char *folder);
// The normal absolute form of path with a final '/' into out
// (PATHSAFETY_PATH_SIZE). 0 when path is not absolute, has a ".." part or does
// not fit.
int PathSafety_NormalFolder(char *out, const char *path);
// 1 when inner is outer or lies below it (both made absolute and normal first;
// paths that cannot be compared count as overlapping).
int PathSafety_IsWithin(const char *inner, const char *outer);
// 1 when path names a symbolic link (not followed).
int PathSafety_IsLink(const char *path);
// 1 when something exists under path (a link counts, whatever it points to).
int PathSafety_Exists(const char *path);
// The path (PATHSAFETY_PATH_SIZE) below root of relative ('/' or '\\' parts)
// whose parts differ from the files on disk only in case (platform/casefold.h:
// UTF-8 letters beyond ASCII too, invalid UTF-8 compared bytewise): each part
// missing as written (on a drive that does not tell case apart, one the drive
// finds only in another spelling) is taken when exactly one name of its folder matches it ignoring
// case and the path up to that name is not one the release names itself (named, filled by
// PathSafety_NameRelease; may be null): a release's names are exact, so a name it gives is never
// taken for another of its names. The result is joined again as PathSafety_JoinInside does. 1 when
// found.
int PathSafety_FindNoCase(char *path, const char *root, const char *relative,
                          HashTableStruct *named);
// PathSafety_FindNoCase reading the folders through the task's listings
// (patcher/folderlistings.h): each folder is listed once for all the look-ups
// of the task.
int PathSafety_FindNoCaseListed(char *path, const char *root, const char *relative,
                                FolderListingsStruct *listings, HashTableStruct *named);
// Where relative ('/' or '\\' parts) leads below root on the drive as it is:
// the spelling on disk of each part into found (PATHSAFETY_PATH_SIZE, '/'
// parts), and *exact 1 when every part is there as written. A part is taken in
// another spelling only where the drive itself finds it so (a drive that does
// not tell names apart by case: exFAT, NTFS, FAT); the folders are read
// through the task's listings. 1 when relative leads to something; 0 when it
// is missing (found "", *exact 0).
int PathSafety_FindOnDisk(char *found, int *exact, const char *root, const char *relative,
                          FolderListingsStruct *listings);
// name with every letter in its other case (UTF-8 letters beyond ASCII too)
// into swapped (PATHSAFETY_PATH_SIZE, cut there). 1 when name has a letter
// that has another case.
int PathSafety_SwapCase(char *swapped, const char *name);
// A release's name relative (trailing blanks dropped, '\\' read as '/', and
// with lower 1 case-folded as platform/casefold.h does: ASCII letters
// lower-cased, letters beyond ASCII folded too) into out (PATHSAFETY_PATH_SIZE).
// 1; 0 when it is empty or too long (out "").
int PathSafety_NormalName(char *out, const char *relative, int lower);
// Notes in named that the release names relative ('/' or '\\' parts, trailing
// blanks dropped): the path and every folder on its way, with '/' parts.
// Returns 1; 0 when the text is empty or too long (nothing noted).
int PathSafety_NameRelease(HashTableStruct *named, const char *relative);
// A download's file list (count names, '/' parts, below folder) that the
// drive of folder cannot hold as published: two names that differ only in case
// (or a file and a folder so) are one file on a drive that does not tell names
// apart by case. The drive is asked only when the list has such twins; on a
// drive that tells case apart they are two files. Returns 1 when the list can
// be written; 0 after an error naming both files, the folder and the reason
// (or that the check could not be made), before anything is written there.
int PathSafety_CheckTwins(const char *const *names, int count, const char *folder);
