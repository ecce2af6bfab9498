// Names compared without regard to case as the drives that ignore it do: UTF-8
// names folded code point by code point (simple case folding), bytes that are
// not valid UTF-8 kept as they are; a probe of whether a folder's drive tells
// names apart by case; and a search for names that only such a drive mixes up.
// Tuned for names that are mostly ASCII: those bytes never leave a table.
#pragma once

// The folded spelling of name into out (size bytes, cut at a character there):
// every letter in the one case that all its spellings share (ASCII letters
// lower-cased), other code points and invalid UTF-8 bytes as they are. Two
// names are equal ignoring case when their folded spellings are equal. Folding
// may change a name's length in bytes. 1 when the whole name fit; 0 when it
// was cut (out holds what fit).
int CaseFold_Name(char *out, int size, const char *name);
// name with every letter that has another case in that case into out (size
// bytes, cut at a character there): the spelling a drive that ignores case
// finds as the same name. 1 when name holds such a letter; 0 when none (or
// when it was cut: out then holds what fit).
int CaseFold_Swap(char *out, int size, const char *name);
// Whether the drive of folder finds a name in another spelling (exFAT, NTFS,
// FAT): a file made in folder (or, when folder is not there yet, in the
// nearest folder above it that is) is looked up in swapped case, then
// removed. 1 with *ignores set when it could tell; 0 (with *ignores 0 and
// *error = errno of the failed call) when no file could be made there.
int CaseFold_DriveIgnoresCase(const char *folder, int *ignores, int *error);
// Two of count names (paths with '/' parts) that are equal ignoring case but
// not as written, or a file and a folder on the way to another that are so
// (either is one name on a drive that ignores case): their spellings into
// first and second (size bytes each; first is the one listed later). 1 when
// found; 0 when none; -1 when memory for the search ran out (nothing found).
int CaseFold_FindTwins(const char *const *names, int count, char *first, char *second, int size);
