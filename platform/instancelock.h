// The single-instance lock of this OS: an flock'd lock file per name in a given
// folder, held for the life of the process, and a Unix datagram socket beside it
// on which later instances leave messages for the holder.
#pragma once

enum { INSTANCELOCK_HELD = 1, INSTANCELOCK_BUSY = 0, INSTANCELOCK_ERROR = -1 };

// Takes "<folder>/<name>-EXCLUSIVE.lock" (name with characters other than
// letters, digits, '.', '_' and '-' turned into '_'), retrying for up to
// milliseconds. HELD: this process holds it (also when it already did) and
// listens on "<name>-EXCLUSIVE.sock"; when that socket cannot be bound the lock
// is held all the same, GetSocket answers -1 and errno says why. BUSY: another
// process holds it. ERROR: the lock file cannot be made or taken, errno says why
// (EBUSY: this process holds another name's lock). One name per process.
// Nothing here logs: the caller reports.
int InstanceLock_Acquire(const char *folder, const char *name, int milliseconds);
// Sends message to the holder of the name's lock. 1 when delivered; 0 with
// errno set otherwise.
int InstanceLock_Send(const char *folder, const char *name, const char *message);
// Sends message to the holder of the name's lock from a socket of its own and
// waits up to milliseconds for the holder's answer (InstanceLock_Answer), put
// into answer (size bytes, cut to fit). 1 when it answered; 0 with errno set
// otherwise (ETIMEDOUT: delivered, but no answer came: a holder that no longer
// reads its messages).
int InstanceLock_Ask(const char *folder, const char *name, const char *message, char *answer,
                     int size, int milliseconds);
// The holder's listening socket, or -1.
int InstanceLock_GetSocket(void);
// One pending message into buffer without blocking; 1 when there was one. Its
// sender is kept for InstanceLock_Answer.
int InstanceLock_Poll(char *buffer, int size);
// Answers the sender of the message Poll took last, when it asked
// (InstanceLock_Ask). 1 when sent; 0 when it did not ask or is gone.
int InstanceLock_Answer(const char *text);
// Drops the lock and removes the socket. Returns 1.
int InstanceLock_Release(void);
