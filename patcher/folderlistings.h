// Folder listings of one update task, for finding installed names that differ
// from a member's only in case: each folder is read once, then kept up to date
// by the task's own additions and removals, so that adding many files to one
// folder costs one listing instead of one per file.
#pragma once

struct FolderListingsStruct;

// Creates an empty set of listings. Returns 1 and sets *listings.
int FolderListings_Create(FolderListingsStruct **listings);
// Frees every listing and the record; accepts a null *listings and clears it. Returns 1.
int FolderListings_Destroy(FolderListingsStruct **listings);
// Forgets every listing (the next look-up in a folder reads it again). Returns 1.
int FolderListings_Clear(FolderListingsStruct *listings);
// The name in folder that equals name ignoring case (UTF-8 letters folded
// code point by code point, invalid UTF-8 compared bytewise), into found
// (PATHSAFETY_PATH_SIZE): 1 when exactly one does; 0 when none or several do,
// or the folder cannot be read (then nothing is kept for it). The folder is
// listed on its first look-up only.
int FolderListings_FindNoCase(FolderListingsStruct *listings, const char *folder, const char *name,
                              char *found);
// 1 when folder holds name exactly as written (a drive that does not tell
// names apart by case finds name in another spelling too: that is not it).
// The folder is listed on its first look-up only; 0 when it cannot be read.
int FolderListings_Lists(FolderListingsStruct *listings, const char *folder, const char *name);
// Notes that path now exists: its last part and every folder on its way are
// added to the listings of the folders holding them that are kept. Returns 1.
int FolderListings_Added(FolderListingsStruct *listings, const char *path);
// Notes that path is gone. Returns 1.
int FolderListings_Removed(FolderListingsStruct *listings, const char *path);
// Forgets the listing of folder (it changed in a way not noted). Returns 1.
int FolderListings_Forget(FolderListingsStruct *listings, const char *folder);
// Counts for tests: folders read so far (each listing made), over the record's life.
int FolderListings_GetReadCount(FolderListingsStruct *listings, int *count);
