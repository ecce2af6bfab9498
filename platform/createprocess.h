// Process start and wait of this OS: posix_spawn with standard input from
// /dev/null and optionally a session of its own, waits on a pidfd with a time-out,
// and a reaper for children nobody waits for.
#pragma once

// Starts argv[0] with argv (null-terminated) in folder (null or "": unchanged);
// a name without '/' is looked up on PATH. Returns 0 and *pid, or the error number.
int CreateProcess_Spawn(char *const argv[], const char *folder, int newSession, int *pid);

enum { CREATEPROCESS_HANDED_OVER_FD = 3 };
// As CreateProcess_Spawn, and the child receives fd (open, this process keeps
// its own) as its descriptor CREATEPROCESS_HANDED_OVER_FD and setting
// ("NAME=value", replacing any NAME of this process's environment) in its
// environment: a lock passes to it with no moment between. Returns 0 and *pid,
// or the error number (EINVAL for fd below 3 or no setting).
int CreateProcess_SpawnHandingOver(char *const argv[], const char *folder, int newSession, int fd,
                                   const char *setting, int *pid);
// Waits up to milliseconds for the child to end. 1: ended, *exitCode holds its
// exit status (-1 when a signal ended it) and the child is reaped; 0: still
// running; -1: it cannot be waited for (errno kept).
int CreateProcess_Wait(int pid, int milliseconds, int *exitCode);
// As CreateProcess_Wait; *signalNumber is the signal that ended the child, 0
// when it exited (or has not ended).
int CreateProcess_WaitSignal(int pid, int milliseconds, int *exitCode, int *signalNumber);
// Reaps the child in the background when it ends. Returns 1.
int CreateProcess_Abandon(int pid);
