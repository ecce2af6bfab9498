// Durable file replacement: new content goes to a temporary file beside the
// target, created exclusively under a name unique to this process and call (a
// planted link is never followed), is synced, renamed over the target and the
// folder synced, so a crash at any moment leaves the old or the new file under
// the target's name. Errors come back as errno values and the failed call; the
// callers log them.
#pragma once

#include <cstdint>

enum { DURABLE_PATH_SIZE = 320 };

// Steps at which the fault hook is called.
enum {
    DURABLE_STEP_CREATE = 1,  // before the temporary file is created (path: its name)
    DURABLE_STEP_SYNC = 2,    // before a file is synced (replacements and Durable_Sync)
    DURABLE_STEP_RENAME = 3,  // synced, before it is named and takes the target's name
    DURABLE_STEP_FOLDER = 4,  // renamed, before the folder is synced
    DURABLE_STEP_WRITTEN = 5, // committed: the folder is synced
    DURABLE_STEP_SCAN = 6,    // before a folder is listed for leftovers (path: the folder;
                              // the verdict is ignored)
};

// Test hook, process wide: called at each step with a path (the temporary
// file's name at CREATE, the file synced at SYNC, else the target). Returning an errno value makes
// the step fail with it (DURABLE_STEP_WRITTEN ignores it); 0 goes on.
typedef int (*DurableFaultHook)(void *user, int step, const char *path);

// One replacement in progress, owned by its caller (plain record, no life calls).
struct DurableReplace {
    char Target[DURABLE_PATH_SIZE];
    // A path that reaches the new file while it is written ("/proc/self/fd/N"
    // for an unnamed one); "" when this record holds no temporary file.
    char Temporary[DURABLE_PATH_SIZE];
    char Name[DURABLE_PATH_SIZE]; // the name it has beside the target just before the rename
    int Unnamed;                  // 1 while the new file has no name in the folder (O_TMPFILE)
    int Descriptor;               // open for writing between Begin and Commit, else -1
    const char *Call;             // the call that failed ("" when none)
    int Error;                    // its errno
};

// Creates the new file with the permission bits mode (mode < 0: the target's,
// 0644 when it is missing): without a name (O_TMPFILE) where the file system
// allows, so that a process killed before the commit leaves nothing behind;
// elsewhere as target + "." + pid-sequence + suffix with
// O_CREAT|O_EXCL|O_NOFOLLOW. Either way such names left beside the target by
// processes that no longer run are removed first. 1 with Descriptor open for
// writing; 0 with Call and Error set (ENAMETOOLONG when a name does not fit)
// and nothing created. The target's folder must exist.
int Durable_Begin(DurableReplace *replace, const char *target, const char *suffix, int mode);
// Durable_Begin; with scan 0 the folder is not listed for leftovers, for a
// caller that replaces many files of one folder and has removed them all at
// once (Durable_RemoveFolderLeftovers): a listing per file costs time
// quadratic in the folder's size.
int Durable_BeginIn(DurableReplace *replace, const char *target, const char *suffix, int mode,
                    int scan);
// Syncs the new file, names it (linkat, for an unnamed one) and closes it,
// renames it over the target and syncs the folder. 1 on success. 0 with Call and Error set: before
// the rename the temporary file is deleted and the target untouched; when only the folder sync
// failed the target already holds the new content.
int Durable_Commit(DurableReplace *replace);
// Closes and deletes the temporary file this record created (never another).
// Accepts a record that holds none. Returns 1.
int Durable_Abort(DurableReplace *replace);
// Begin, write all bytes, Commit (Abort on failure). 1 on success; 0 as Commit.
int Durable_WriteFile(DurableReplace *replace, const char *target, const void *data, int64_t length,
                      int mode);

// Moves source over target in one rename, for a source that is not kept: the
// source (a regular file, never a link) gets the permission bits mode (mode < 0:
// its own), is synced, renamed over the target, and both folders are synced. 1
// on success. 0 with Call and Error set and the target untouched: EXDEV (before
// anything changed) when the two are on different file systems.
int Durable_MoveOver(DurableReplace *replace, const char *source, const char *target, int mode);

// Removes target + "." + pid + "-" + sequence + suffix files beside target that
// processes no longer running left (a live process may still be writing
// one). Returns how many went.
int Durable_RemoveLeftovers(const char *target, const char *suffix);
// The same for every file of folder: one listing. Returns how many went.
int Durable_RemoveFolderLeftovers(const char *folder, const char *suffix);

// fsync of an open file (the fault hook's SYNC step sees path). 1 on success;
// 0 with errno.
int Durable_Sync(int descriptor, const char *path);
// fsync of the folder holding path (its last '/' ends the folder; "." without
// one), so that a rename or creation there is durable. 1 on success; 0 with
// errno (file systems that cannot sync a folder count as success).
int Durable_SyncFolderOf(const char *path);

// Installs the fault hook (null removes it). For tests.
void Durable_SetFaultHook(DurableFaultHook hook, void *user);
// 0 makes every later Durable_Begin create a named file, as on a file system
// without O_TMPFILE; 1 (the default) allows unnamed ones again. For tests.
void Durable_SetUnnamed(int allowed);
