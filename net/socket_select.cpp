// Select sets of up to 64 sockets and the wait over them, built on poll() so
// that descriptors of any value work. Readiness follows select(): readable on
// data, hang-up or error; writable on space or error; the error set on
// out-of-band data or a pending error (a failed connect).
#include "net/socket.h"
#include "net/socket_internal.h"

#include "core/zyl.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace {

// Room for three full sets that share no descriptor, 3 * 64 = 192 entries. AddToPoll merges
// repeats, so the list can come out shorter but never longer.
enum { kMaxPoll = 3 * SOCKET_SELECT_CAPACITY };

int SetCount(const SocketSelectStruct *set) {
    return set != nullptr ? set->Count : 0;
}

// Place of the descriptor in the set, or -1. SocketSelect_Add refuses repeats, so the first match
// is the only one.
int FindHandle(const SocketSelectStruct *set, int handle) {
    for (int i = 0; i < set->Count; i++) {
        if (set->Handles[i] == handle)
            return i;
    }
    return -1;
}

// Adds the set's descriptors with `events` to the poll list, merging repeats.
void AddToPoll(const SocketSelectStruct *set, short events, struct pollfd *fds, int *count) {
    if (set == nullptr)
        return;
    for (int i = 0; i < set->Count; i++) {
        int j = 0;
        // A descriptor in both the read and the write set gets one entry asking for POLLIN |
        // POLLOUT. Revents stops at the first match, so a second entry's result would be lost.
        while (j < *count && fds[j].fd != set->Handles[i])
            j++;
        if (j == *count) {
            fds[j].fd = set->Handles[i];
            fds[j].events = 0;
            fds[j].revents = 0;
            (*count)++;
        }
        fds[j].events = (short)(fds[j].events | events);
    }
}

short Revents(const struct pollfd *fds, int count, int handle) {
    for (int j = 0; j < count; j++) {
        if (fds[j].fd == handle)
            return fds[j].revents;
    }
    return 0;
}

// Keeps only the members whose poll result has one of `mask`; returns how many.
int KeepReady(SocketSelectStruct *set, short mask, const struct pollfd *fds, int count) {
    if (set == nullptr)
        return 0;
    int kept = 0;
    for (int i = 0; i < set->Count; i++) {
        // The set is packed in place: kept never passes i, so no handle is overwritten before it
        // is read. With handles 5, 7, 9 and only 7 idle, the result is 5, 9 and Count 2.
        if ((Revents(fds, count, set->Handles[i]) & mask) != 0)
            set->Handles[kept++] = set->Handles[i];
    }
    set->Count = kept;
    return kept;
}

void ClearSet(SocketSelectStruct *set) {
    if (set != nullptr)
        set->Count = 0;
}

// poll() reports POLLHUP and POLLERR without being asked. POLLERR is in all three masks, so a
// failed descriptor stays in each set that lists it.
const short kReadMask = POLLIN | POLLHUP | POLLERR;
const short kWriteMask = POLLOUT | POLLERR;
const short kErrorMask = POLLPRI | POLLERR;

// poll() does not fail for a descriptor that is not open; it marks the entry POLLNVAL and counts
// it in its result, so the entries have to be searched.
int HasInvalid(const struct pollfd *fds, int count) {
    for (int j = 0; j < count; j++) {
        if ((fds[j].revents & POLLNVAL) != 0)
            return 1;
    }
    return 0;
}

} // namespace

// Returns 1 when sockets are ready, and also on time-out or cancel, where *ready is 0 and the sets
// are emptied. It returns 0 on failure and leaves the sets as they were given. *ready adds up the
// three sets, so a socket kept in two of them counts twice.
int Socket_SelectWait(const char *label, SocketSelectStruct *readSet, SocketSelectStruct *writeSet,
                      SocketSelectStruct *errorSet, int *cancel, int timeoutMs, int *ready) {
    ZYL_CHECK_PTR(label);
    ZYL_CHECK_PTR(ready);
    *ready = 0;
    if (readSet != nullptr)
        ZYL_CHECK_TAG(readSet, SocketSelectTag);
    if (writeSet != nullptr)
        ZYL_CHECK_TAG(writeSet, SocketSelectTag);
    if (errorSet != nullptr)
        ZYL_CHECK_TAG(errorSet, SocketSelectTag);
    // With nothing to watch the call returns at once; it does not serve as a sleep of timeoutMs.
    if (SetCount(readSet) + SetCount(writeSet) + SetCount(errorSet) == 0)
        return 1;
    struct pollfd fds[kMaxPoll];
    int count = 0;
    AddToPoll(readSet, POLLIN, fds, &count);
    AddToPoll(writeSet, POLLOUT, fds, &count);
    AddToPoll(errorSet, POLLPRI, fds, &count);
    double start = Zyl_GetTickSeconds();
    for (;;) {
        // The flag is looked at only between slices, so a cancel set during a poll() can take up
        // to a second to be noticed.
        if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) == 1)
            break;
        int remaining = timeoutMs - (int)((Zyl_GetTickSeconds() - start) * 1000.0);
        if (remaining < 0)
            remaining = 0;
        // Waits of at most a second: a timeoutMs of 2500 runs as about 1000, 1000 and 500. A
        // negative time-out becomes one poll() that does not wait.
        int slice = remaining > 999 ? 1000 : remaining;
        int rc = poll(fds, (nfds_t)count, slice);
        if (rc < 0 && errno != EINTR) {
            Zyl_Print("Select failed [%s: %s]\n", label,
                      Socket_GetErrorString(Socket_MapErrno(errno)));
            return 0;
        }
        if (rc > 0 && HasInvalid(fds, count)) {
            Zyl_Print("Select failed [%s: %s]\n", label,
                      Socket_GetErrorString(SOCKET_ERROR_NOT_SOCKET));
            return 0;
        }
        if (rc > 0) {
            int n = KeepReady(readSet, kReadMask, fds, count);
            n += KeepReady(writeSet, kWriteMask, fds, count);
            n += KeepReady(errorSet, kErrorMask, fds, count);
            *ready = n;
            return 1;
        }
        // The slice covered all that was left and nothing came. After EINTR rc is -1, so the loop
        // goes round and works out the remaining time again from start.
        if (remaining <= slice && rc == 0)
            break;
    }
    ClearSet(readSet);
    ClearSet(writeSet);
    ClearSet(errorSet);
    return 1;
}

int Socket_Wait(SocketSelectStruct *readSet, SocketSelectStruct *writeSet,
                SocketSelectStruct *errorSet, int *cancel, int timeoutMs, int *ready) {
    return Socket_SelectWait("Wait", readSet, writeSet, errorSet, cancel, timeoutMs, ready);
}

// Count is not set here, so a new set is empty only because ZYL_NEW hands out zeroed memory.
int SocketSelect_Create(SocketSelectStruct **set) {
    ZYL_CHECK_PTR(set);
    SocketSelectStruct *s = ZYL_NEW(SocketSelectStruct);
    s->Tag = SocketSelectTag;
    *set = s;
    return 1;
}

int SocketSelect_Destroy(SocketSelectStruct **set) {
    ZYL_CHECK_PTR(set);
    SocketSelectStruct *s = *set;
    if (s == nullptr)
        return 1;
    ZYL_CHECK_TAG(s, SocketSelectTag);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(SocketSelectStruct));
    *set = nullptr;
    return 1;
}

int SocketSelect_GetCapacity(SocketSelectStruct *set, int *capacity) {
    ZYL_CHECK_TAG(set, SocketSelectTag);
    ZYL_CHECK_PTR(capacity);
    *capacity = SOCKET_SELECT_CAPACITY;
    return 1;
}

int SocketSelect_Copy(SocketSelectStruct *destination, SocketSelectStruct *source) {
    ZYL_CHECK_TAG(destination, SocketSelectTag);
    ZYL_CHECK_TAG(source, SocketSelectTag);
    // Ready is reset rather than copied; the handles are copied as a whole array, and Count says
    // how many are valid.
    destination->Ready = 0;
    destination->Count = source->Count;
    memcpy(destination->Handles, source->Handles, sizeof source->Handles);
    return 1;
}

int SocketSelect_Clear(SocketSelectStruct *set) {
    ZYL_CHECK_TAG(set, SocketSelectTag);
    set->Count = 0;
    set->Ready = 0;
    return 1;
}

// Returns 0 for a null or closed socket. A socket already listed, or a full set, leaves the set
// unchanged and still returns 1; SocketSelect_IsSet tells whether the socket is in.
int SocketSelect_Add(SocketSelectStruct *set, SocketStruct *socket) {
    ZYL_CHECK_TAG(set, SocketSelectTag);
    if (socket == nullptr)
        return 0;
    ZYL_CHECK_TAG(socket, SocketTag);
    if (socket->Handle < 0)
        return 0;
    if (FindHandle(set, socket->Handle) >= 0 || set->Count >= SOCKET_SELECT_CAPACITY)
        return 1;
    set->Handles[set->Count++] = socket->Handle;
    return 1;
}

int SocketSelect_Remove(SocketSelectStruct *set, SocketStruct *socket) {
    ZYL_CHECK_TAG(set, SocketSelectTag);
    if (socket == nullptr)
        return 0;
    ZYL_CHECK_TAG(socket, SocketTag);
    if (socket->Handle < 0)
        return 0;
    int i = FindHandle(set, socket->Handle);
    if (i < 0)
        return 1;
    // Closes the gap and keeps the order: with Count 5 and i 1, three handles move down. For the
    // last handle the size is 0.
    memmove(&set->Handles[i], &set->Handles[i + 1], sizeof(int) * (size_t)(set->Count - i - 1));
    set->Count--;
    return 1;
}

// Before a wait this tells membership; after one it tells readiness, since the wait drops the
// members that are not ready.
int SocketSelect_IsSet(SocketSelectStruct *set, SocketStruct *socket) {
    ZYL_CHECK_TAG(set, SocketSelectTag);
    if (socket == nullptr)
        return 0;
    ZYL_CHECK_TAG(socket, SocketTag);
    if (socket->Handle < 0)
        return 0;
    return FindHandle(set, socket->Handle) >= 0 ? 1 : 0;
}
