// The installation lock: one updater at a time works on a package's
// installation. An flock'd file "<version document>.lock" holding the holder's
// pid; the kernel drops the lock with its holder, so a dead process's lock is
// taken over by the next one. Counted per process, so the launcher that holds
// its own folder's lock from its start also runs that package's task under it.
// A hold passes to a program this process starts without a moment between:
// the program inherits the locked descriptor, named in its environment, and
// takes the hold over at its start.
#pragma once

enum { INSTALLLOCK_HELD = 1, INSTALLLOCK_BUSY = 0, INSTALLLOCK_ERROR = -1 };

// The environment variable that names, in decimal, the descriptor of a hold a
// program was started with.
#define INSTALLLOCK_HANDED_OVER "PORTICO_INSTALL_LOCK"

// Takes the lock of the installation whose version document is versionFile,
// without waiting. HELD: this process holds it (once more when it already
// did). BUSY: another process holds it; *holder is its pid: the one written in
// the lock file while that process still has the file open, else a process
// that has it open (a hold handed to a program that has not named itself yet),
// else 0 (none found: a full disk takes the lock without the pid). ERROR: the lock file
// cannot be made or taken (errno says why; a lock path that is no regular file gives EINVAL).
// Nothing here logs: the caller reports. The descriptor is close-on-exec: programs we start
// inherit the lock only when it is handed to them (InstallLock_Descriptor, KeepAcrossExec).
int InstallLock_Acquire(const char *versionFile, int *holder);
// Gives one hold of the lock back; the last removes the lock file and drops
// the lock. 1, or 0 when this process does not hold it.
int InstallLock_Release(const char *versionFile);
// Whether this process holds the lock of versionFile.
int InstallLock_IsHeld(const char *versionFile);
// Removes the lock file a process killed outright left behind, when no process
// holds it (taken and given back at once; nothing is done when there is no
// file). 1 when no stale file is left; 0 when another process holds the lock
// or the file cannot be taken.
int InstallLock_ClearStale(const char *versionFile);
// The descriptor of this process's hold of versionFile's lock, to hand over to
// a program it starts; -1 when it holds none.
int InstallLock_Descriptor(const char *versionFile);
// After the hold of versionFile went to a program this process started (its
// copy of the descriptor keeps the lock): this process gives up every hold of
// it without removing the lock file. 1, or 0 when it held none.
int InstallLock_Forget(const char *versionFile);
// With keep 1, the hold of versionFile stays held across this process's next
// exec (the descriptor loses close-on-exec and INSTALLLOCK_HANDED_OVER names
// it); with keep 0 that is undone (an exec that failed). 1, or 0 when this
// process holds no such lock (nothing changed).
int InstallLock_KeepAcrossExec(const char *versionFile, int keep);
// Takes over, at a program's start, the hold it was started with
// (INSTALLLOCK_HANDED_OVER set): its descriptor must be a lock file still at
// its path, and locked by this process. The hold then counts as this process's
// (the lock file names it), the descriptor is close-on-exec again, and the first
// InstallLock_Acquire of that installation takes this hold instead of a new
// one. The variable is removed either way, so no program started later sees it;
// a descriptor of a lock file that is not taken over is closed. 1 when a hold was
// taken over, else 0. Call before any other thread starts.
int InstallLock_Adopt(void);
