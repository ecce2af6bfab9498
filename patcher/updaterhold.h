// A failed self-update remembered beside the package's version document, so the
// launcher that the self-updater starts again does not hand the same release
// straight back to it: the self-updater records its failure, the launcher holds
// the restart for that release until a pause has passed or another release is
// under way.
#pragma once

#include <cstdint>

enum {
    UPDATERHOLD_PAUSE = 3600,      // seconds a failed release is held before it is tried again
    UPDATERHOLD_RECORD_SIZE = 640, // bytes of a record (numbers and reason), at most
    UPDATERHOLD_REASON_SIZE = 512, // bytes of a handed-over reason, at most
};

// The record's path: the version document's path followed by ".failed".
// 1, or 0 (logged) when it does not fit in size.
int UpdaterHold_RecordPath(const char *versionFile, char *path, int size);
// Records that the self-update to (targetVersion, deployStamp) failed at now
// (seconds since the epoch), for reason (on one line, cut to
// UPDATERHOLD_REASON_SIZE - 1 bytes; "" none). targetVersion -1 stands for a
// release that could not be read: it holds whatever release is under way. Kept
// in this process's memory, so the hold stands for its life whatever happens
// to the file, and written atomically beside the version document when that is
// a regular file. 1 when written; 0 (logged) when only the memory holds it.
int UpdaterHold_Record(const char *versionFile, int32_t targetVersion, int32_t deployStamp,
                       int64_t now, const char *reason);
// The reason of the recorded failure of versionFile's self-update (size bytes,
// cut to fit; "" when none was recorded). *told is 1 when this process
// recorded the failure itself or was handed it (it has said it already), else
// 0 (a failure of an earlier run, read from the record). 1 when there is a
// record; 0 with "" and *told 0 otherwise.
int UpdaterHold_GetReason(const char *versionFile, char *reason, int size, int *told);
// Removes the record, file and memory (a self-update of the package
// succeeded). 1 when there is none left; 0 (logged) when it could not be
// removed.
int UpdaterHold_Clear(const char *versionFile);
// Hands this process's record of versionFile, with the failure's reason (cut
// to fit), to the programs it starts from now on, through their environment:
// the self-updater does so before it starts the launcher again. 1 when there
// was one to hand over.
int UpdaterHold_Export(const char *versionFile, const char *reason);
// Takes a record handed over by the program that started this one into this
// process's memory and out of the environment. 1 with the failed release, its
// document's path and reason (size bytes each, cut to fit) when there was one;
// else 0.
int UpdaterHold_Import(int32_t *targetVersion, char *versionFile, char *reason, int size);
// Whether the self-update of the task that the version document holds in
// progress is held at now: a record of the same release (or of an unread one),
// made less than pause seconds before now. A record from the future (the clock
// went back) holds nothing. 1 and *left (seconds until it may be tried again)
// when held; 0 with *left 0 when not held, when there is no record, no
// readable document or no update in progress (an unreadable record is logged).
// *recordedAt is the failure's time when a record was read (else 0).
int UpdaterHold_IsHeld(const char *versionFile, int64_t now, int64_t pause, int64_t *left,
                       int64_t *recordedAt);
// Whether the release (targetVersion, deployStamp) of the package is held at
// now: a record of it (or of an unread release) made less than pause seconds
// before now. 1 and *left when held; 0 with *left 0 otherwise. *recordedAt as
// above.
int UpdaterHold_IsReleaseHeld(const char *versionFile, int32_t targetVersion, int32_t deployStamp,
                              int64_t now, int64_t pause, int64_t *left, int64_t *recordedAt);
