// The installation lock: one updater at a time works on a package's
// installation. An flock'd file "<version document>.lock" holding the holder's
// pid; the kernel drops the lock with its holder, so a dead process's lock is
// taken over by the next one. Counted per process, so the launcher that holds
// its own folder's lock from its start also runs that package's task under it.
#pragma once

enum { INSTALLLOCK_HELD = 1, INSTALLLOCK_BUSY = 0, INSTALLLOCK_ERROR = -1 };

// Takes the lock of the installation whose version document is versionFile,
// without waiting. HELD: this process holds it (once more when it already
// did). BUSY: another process holds it; *holder is its pid (0 when it has not
// written it yet, or could not: a full disk takes the lock without the pid). ERROR: the lock file
// cannot be made or taken (errno says why; a lock path that is no regular file gives EINVAL).
// Nothing here logs: the caller reports. The descriptor is close-on-exec: programs we start never
// inherit the lock.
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
