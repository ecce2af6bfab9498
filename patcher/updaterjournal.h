// The undo journal of a self-update: before the self-updater expands a release
// of the launcher's own package into the launcher's folder, it keeps each file
// the expansion will replace (a hard link to it, so no data is copied) and
// notes each file and folder the expansion will create, in the folder
// "upkeep_undo" beside the version document. A failure undoes the expansion
// from it; so does the next start of the launcher or of the self-updater when
// the run was killed before it recorded the release as applied. Either way the
// launcher never runs a mix of two releases.
#pragma once

#include <cstdint>

struct PatcherTaskData;

enum {
    UPDATERJOURNAL_PATH_SIZE = 4096, // a path in the journal
    UPDATERJOURNAL_LIMIT = 1 << 24,  // bytes of a journal at most
};

// The journal's folder for the version document: "<its folder>upkeep_undo".
// 1, or 0 (logged) when it does not fit in size.
int UpdaterJournal_Folder(const char *versionFile, char *folder, int size);
// 1 when an armed journal lies in folder (the launcher's folder, ending in '/').
int UpdaterJournal_IsArmed(const char *launcherFolder);
// Writes the journal of the expansion the task describes and arms it (one
// rename). 1 when armed; 0 (logged) with nothing armed and no installed file
// changed. A journal left armed must be recovered first (0 otherwise).
int UpdaterJournal_Arm(const char *versionFile, const PatcherTaskData *data);
// The expansion is recorded as applied: the journal is removed. 1 when none is
// left; 0 (logged) otherwise.
int UpdaterJournal_Disarm(const char *versionFile);
// Puts back every kept file, removes every created file and (empty) folder,
// then removes the journal. 1 when done or when there is nothing to undo; 0
// (logged) with the journal kept, so a later start tries again.
int UpdaterJournal_Undo(const char *versionFile);
// At a start, for an armed journal in launcherFolder: when its version
// document records the journal's release as applied (the task at PROCESS or
// later, or the release installed), the journal is removed; otherwise the
// expansion is undone and *undone set to 1. 1 when no journal is left (also
// when there was none); 0 (logged) otherwise.
int UpdaterJournal_Recover(const char *launcherFolder, int *undone);
