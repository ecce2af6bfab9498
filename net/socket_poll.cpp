// A poll list that grows with the sockets added: the manager's traffic wait
// watches every connection of every download through it, however many there
// are. The list is rebuilt each cycle; its room stays, so a steady number of
// connections allocates nothing after the first cycles. A long list waits
// through an epoll set kept from wait to wait: the list mostly repeats the
// last one, so only its changes reach the kernel, and a wait costs what became
// ready instead of a registration of every socket (400 connects in flight
// made poll() most of a crowd fetch's processor time). Each registration
// fires once (EPOLLONESHOT) and is armed again while its socket stays listed:
// a socket left out of the list is never touched again (it may be closed, its
// number another thread's file by then) and cannot keep waking the wait.
#include "net/socket.h"
#include "net/socket_internal.h"

#include "core/zyl.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

const char SocketPollTag[] = "SocketPollStruct";

// The epoll set's entry of a descriptor number.
struct SocketPollEntry {
    uint64_t Serial; // the socket's (Socket_NextSerial) when it was registered
    uint32_t Events; // as registered
    int Index;       // its place in the list of the wait that saw it last
    int Wait;        // that wait's number (SocketPollStruct::Waits)
    int Armed;       // 1 while registered and not fired since
};

struct SocketPollStruct {
    const char *Tag;
    struct pollfd *Fds; // Capacity entries, Count in use
    uint64_t *Serials;  // Capacity entries: the socket of each place
    int Count;
    int Capacity;
    int Epoll;                // the kept set, -1 until a long list's first wait
    SocketPollEntry *Entries; // EntryRoom entries, by descriptor number
    int EntryRoom;
    struct epoll_event *Ready; // Capacity entries
    int Waits;                 // waits through the set so far
};

enum {
    kFirstCapacity = 64,
    kEpollFrom = 64, // shorter lists poll(): they cost little, and they keep no set
};

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR &&
                  EPOLLHUP == POLLHUP && EPOLLRDHUP == POLLRDHUP,
              "epoll and poll bits differ");

static const short kReadEvents = POLLIN | POLLHUP | POLLERR;
static const short kWriteEvents = POLLOUT | POLLERR;
static const short kClosedEvents = POLLRDHUP | POLLHUP | POLLERR;

int SocketPoll_Create(SocketPollStruct **poll) {
    ZYL_CHECK_PTR(poll);
    SocketPollStruct *p = ZYL_NEW(SocketPollStruct);
    p->Tag = SocketPollTag;
    p->Epoll = -1;
    *poll = p;
    return 1;
}

int SocketPoll_Destroy(SocketPollStruct **poll) {
    ZYL_CHECK_PTR(poll);
    SocketPollStruct *p = *poll;
    if (p == nullptr)
        return 1;
    ZYL_CHECK_TAG(p, SocketPollTag);
    if (p->Fds != nullptr) {
        ZYL_FREE(p->Fds, (int64_t)p->Capacity * (int64_t)sizeof(struct pollfd));
        ZYL_FREE(p->Serials, (int64_t)p->Capacity * (int64_t)sizeof(uint64_t));
        ZYL_FREE(p->Ready, (int64_t)p->Capacity * (int64_t)sizeof(struct epoll_event));
    }
    if (p->Entries != nullptr)
        ZYL_FREE(p->Entries, (int64_t)p->EntryRoom * (int64_t)sizeof(SocketPollEntry));
    if (p->Epoll >= 0)
        close(p->Epoll);
    p->Tag = Zyl_DeadTag;
    ZYL_FREE(p, sizeof(SocketPollStruct));
    *poll = nullptr;
    return 1;
}

int SocketPoll_Clear(SocketPollStruct *poll) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    poll->Count = 0;
    return 1;
}

// A zeroed block of `count` items of `size` bytes holding the first `used` of
// `old` (room for `oldCount`); null when out of memory. `old` stays its caller's.
static void *InternalCopyInto(const void *old, int used, int count, size_t size) {
    void *block = ZYL_ALLOC((int64_t)count * (int64_t)size);
    if (block == nullptr)
        return nullptr;
    memset(block, 0, (size_t)count * size);
    if (old != nullptr && used > 0)
        memcpy(block, old, (size_t)used * size);
    return block;
}

// Doubles the room (64 entries at first), keeping what is in use; on failure
// the list keeps its room.
static int InternalGrow(SocketPollStruct *p) {
    const int capacity = p->Capacity > 0 ? p->Capacity * 2 : kFirstCapacity;
    void *fds = InternalCopyInto(p->Fds, p->Count, capacity, sizeof(struct pollfd));
    void *serials = InternalCopyInto(p->Serials, p->Count, capacity, sizeof(uint64_t));
    void *ready = InternalCopyInto(nullptr, 0, capacity, sizeof(struct epoll_event));
    if (fds == nullptr || serials == nullptr || ready == nullptr) {
        if (fds != nullptr)
            ZYL_FREE(fds, (int64_t)capacity * (int64_t)sizeof(struct pollfd));
        if (serials != nullptr)
            ZYL_FREE(serials, (int64_t)capacity * (int64_t)sizeof(uint64_t));
        if (ready != nullptr)
            ZYL_FREE(ready, (int64_t)capacity * (int64_t)sizeof(struct epoll_event));
        return 0;
    }
    if (p->Fds != nullptr) {
        ZYL_FREE(p->Fds, (int64_t)p->Capacity * (int64_t)sizeof(struct pollfd));
        ZYL_FREE(p->Serials, (int64_t)p->Capacity * (int64_t)sizeof(uint64_t));
        ZYL_FREE(p->Ready, (int64_t)p->Capacity * (int64_t)sizeof(struct epoll_event));
    }
    p->Fds = static_cast<struct pollfd *>(fds);
    p->Serials = static_cast<uint64_t *>(serials);
    p->Ready = static_cast<struct epoll_event *>(ready);
    p->Capacity = capacity;
    return 1;
}

// Room in the descriptor table for `fd`: doubled until it fits; 0 when out of memory.
static int InternalEntryRoom(SocketPollStruct *p, int fd) {
    if (fd < p->EntryRoom)
        return 1;
    int room = p->EntryRoom > 0 ? p->EntryRoom : kFirstCapacity;
    while (room <= fd)
        room *= 2;
    void *entries = InternalCopyInto(p->Entries, p->EntryRoom, room, sizeof(SocketPollEntry));
    if (entries == nullptr)
        return 0;
    if (p->Entries != nullptr)
        ZYL_FREE(p->Entries, (int64_t)p->EntryRoom * (int64_t)sizeof(SocketPollEntry));
    p->Entries = static_cast<SocketPollEntry *>(entries);
    p->EntryRoom = room;
    return 1;
}

int SocketPoll_Add(SocketPollStruct *poll, SocketStruct *socket, int events, int *index) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    if (index != nullptr)
        *index = -1;
    if (socket == nullptr)
        return 0;
    ZYL_CHECK_TAG(socket, SocketTag);
    if (socket->Handle < 0)
        return 0;
    if (poll->Count == poll->Capacity && !InternalGrow(poll))
        return 0;
    struct pollfd *fd = &poll->Fds[poll->Count];
    fd->fd = socket->Handle;
    fd->events = (short)(((events & SOCKET_POLL_READ) ? POLLIN : 0) |
                         ((events & SOCKET_POLL_WRITE) ? POLLOUT : 0) |
                         ((events & SOCKET_POLL_CLOSED) ? POLLRDHUP : 0));
    fd->revents = 0;
    poll->Serials[poll->Count] = socket->Serial;
    if (index != nullptr)
        *index = poll->Count;
    poll->Count++;
    return 1;
}

int SocketPoll_GetCount(SocketPollStruct *poll) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    return poll->Count;
}

// poll() until a socket is ready or timeoutMs pass; -1 on an OS failure (errno).
static int InternalPoll(SocketPollStruct *poll, int timeoutMs) {
    const double start = Zyl_GetTickSeconds();
    int remaining = timeoutMs;
    for (;;) {
        const int rc = ::poll(poll->Fds, (nfds_t)poll->Count, remaining);
        if (rc >= 0 || errno != EINTR)
            return rc;
        remaining = timeoutMs - (int)((Zyl_GetTickSeconds() - start) * 1000.0);
        if (remaining < 0)
            remaining = 0;
    }
}

// Brings the kept set in line with the list: a socket new to its descriptor
// number (another serial) is added, one whose events changed, or whose
// registration fired, is armed again. A number no longer listed is left as it
// is: its socket fires at most once more, and a closed one left the set with
// its descriptor. 0 when the list cannot go through the set (a socket listed
// twice, no memory, a refused registration): poll() it.
static int InternalSyncSet(SocketPollStruct *p) {
    if (p->Epoll < 0) {
        p->Epoll = epoll_create1(EPOLL_CLOEXEC);
        if (p->Epoll < 0)
            return 0;
    }
    const int wait = ++p->Waits;
    for (int i = 0; i < p->Count; i++) {
        const int fd = p->Fds[i].fd;
        if (!InternalEntryRoom(p, fd))
            return 0;
        SocketPollEntry *e = &p->Entries[fd];
        if (e->Wait == wait)
            return 0;
        const uint32_t events = (uint16_t)p->Fds[i].events;
        if (!e->Armed || e->Serial != p->Serials[i] || e->Events != events) {
            struct epoll_event change = {};
            change.events = events | EPOLLONESHOT;
            change.data.fd = fd;
            // A number registered before is modified; a closed socket's left
            // the set with it (ENOENT), so a new socket on it is added.
            const int known = e->Serial != 0;
            int rc = epoll_ctl(p->Epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &change);
            if (rc != 0 && (errno == ENOENT || errno == EEXIST))
                rc = epoll_ctl(p->Epoll, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd,
                               &change);
            if (rc != 0)
                return 0;
            e->Armed = 1;
            e->Serial = p->Serials[i];
            e->Events = events;
        }
        e->Wait = wait;
        e->Index = i;
    }
    return 1;
}

// epoll_wait() on the kept set, the events into the list; -1 on an OS failure.
static int InternalEpollWait(SocketPollStruct *p, int timeoutMs) {
    const double start = Zyl_GetTickSeconds();
    int remaining = timeoutMs;
    int rc = 0;
    for (;;) {
        rc = epoll_wait(p->Epoll, p->Ready, p->Count, remaining);
        if (rc >= 0 || errno != EINTR)
            break;
        remaining = timeoutMs - (int)((Zyl_GetTickSeconds() - start) * 1000.0);
        if (remaining < 0)
            remaining = 0;
    }
    int found = 0;
    for (int k = 0; k < rc; k++) {
        // A registration that fired is disarmed. Only sockets of this list
        // count: one left out fires once more, and a descriptor another
        // process still holds stays in the set after our close.
        const int fd = p->Ready[k].data.fd;
        if (fd < 0 || fd >= p->EntryRoom)
            continue;
        SocketPollEntry &e = p->Entries[fd];
        e.Armed = 0;
        if (e.Wait != p->Waits)
            continue;
        p->Fds[e.Index].revents = (short)p->Ready[k].events;
        found++;
    }
    return rc < 0 ? rc : found;
}

int SocketPoll_Wait(SocketPollStruct *poll, int timeoutMs, int *ready) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    ZYL_CHECK_PTR(ready);
    *ready = 0;
    for (int i = 0; i < poll->Count; i++)
        poll->Fds[i].revents = 0;
    const int timeout = timeoutMs < 0 ? 0 : timeoutMs;
    const int rc = poll->Count >= kEpollFrom && InternalSyncSet(poll)
                       ? InternalEpollWait(poll, timeout)
                       : InternalPoll(poll, timeout);
    if (rc < 0) {
        Zyl_Print("Select failed [Poll: %s]\n", Socket_GetErrorString(Socket_MapErrno(errno)));
        return 0;
    }
    *ready = rc;
    return 1;
}

int SocketPoll_GetWatched(SocketPollStruct *poll, int index) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    if (index < 0 || index >= poll->Count)
        return 0;
    const short events = poll->Fds[index].events;
    return ((events & POLLIN) ? SOCKET_POLL_READ : 0) |
           ((events & POLLOUT) ? SOCKET_POLL_WRITE : 0) |
           ((events & POLLRDHUP) ? SOCKET_POLL_CLOSED : 0);
}

int SocketPoll_GetReady(SocketPollStruct *poll, int index) {
    const int watched = SocketPoll_GetWatched(poll, index);
    if (watched == 0)
        return 0;
    const short revents = poll->Fds[index].revents;
    return ((watched & SOCKET_POLL_READ) && (revents & kReadEvents) ? SOCKET_POLL_READ : 0) |
           ((watched & SOCKET_POLL_WRITE) && (revents & kWriteEvents) ? SOCKET_POLL_WRITE : 0) |
           ((watched & SOCKET_POLL_CLOSED) && (revents & kClosedEvents) ? SOCKET_POLL_CLOSED : 0);
}
