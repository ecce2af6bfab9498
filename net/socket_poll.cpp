// A poll() list that grows with the sockets added: the manager's traffic wait
// watches every connection of every download through it, however many there
// are. The list is rebuilt each cycle; its room stays, so a steady number of
// connections allocates nothing after the first cycles.
#include "net/socket.h"
#include "net/socket_internal.h"

#include "core/zyl.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

const char SocketPollTag[] = "SocketPollStruct";

struct SocketPollStruct {
    const char *Tag;
    struct pollfd *Fds; // Capacity entries, Count in use
    int Count;
    int Capacity;
};

enum { kFirstCapacity = 64 };

static const short kReadEvents = POLLIN | POLLHUP | POLLERR;
static const short kWriteEvents = POLLOUT | POLLERR;
static const short kClosedEvents = POLLRDHUP | POLLHUP | POLLERR;

int SocketPoll_Create(SocketPollStruct **poll) {
    ZYL_CHECK_PTR(poll);
    SocketPollStruct *p = ZYL_NEW(SocketPollStruct);
    p->Tag = SocketPollTag;
    *poll = p;
    return 1;
}

int SocketPoll_Destroy(SocketPollStruct **poll) {
    ZYL_CHECK_PTR(poll);
    SocketPollStruct *p = *poll;
    if (p == nullptr)
        return 1;
    ZYL_CHECK_TAG(p, SocketPollTag);
    if (p->Fds != nullptr)
        ZYL_FREE(p->Fds, (int64_t)p->Capacity * (int64_t)sizeof(struct pollfd));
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

// Doubles the room (64 entries at first), keeping what is in use.
static int InternalGrow(SocketPollStruct *p) {
    const int capacity = p->Capacity > 0 ? p->Capacity * 2 : kFirstCapacity;
    auto *fds =
        static_cast<struct pollfd *>(ZYL_ALLOC((int64_t)capacity * (int64_t)sizeof(struct pollfd)));
    if (fds == nullptr)
        return 0;
    if (p->Fds != nullptr) {
        memcpy(fds, p->Fds, sizeof(struct pollfd) * (size_t)p->Count);
        ZYL_FREE(p->Fds, (int64_t)p->Capacity * (int64_t)sizeof(struct pollfd));
    }
    p->Fds = fds;
    p->Capacity = capacity;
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
    if (index != nullptr)
        *index = poll->Count;
    poll->Count++;
    return 1;
}

int SocketPoll_GetCount(SocketPollStruct *poll) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    return poll->Count;
}

int SocketPoll_Wait(SocketPollStruct *poll, int timeoutMs, int *ready) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    ZYL_CHECK_PTR(ready);
    *ready = 0;
    for (int i = 0; i < poll->Count; i++)
        poll->Fds[i].revents = 0;
    const double start = Zyl_GetTickSeconds();
    int remaining = timeoutMs < 0 ? 0 : timeoutMs;
    for (;;) {
        const int rc = ::poll(poll->Fds, (nfds_t)poll->Count, remaining);
        if (rc >= 0) {
            *ready = rc;
            return 1;
        }
        if (errno != EINTR) {
            Zyl_Print("Select failed [Poll: %s]\n", Socket_GetErrorString(Socket_MapErrno(errno)));
            return 0;
        }
        remaining = timeoutMs - (int)((Zyl_GetTickSeconds() - start) * 1000.0);
        if (remaining < 0)
            remaining = 0;
    }
}

int SocketPoll_GetReady(SocketPollStruct *poll, int index) {
    ZYL_CHECK_TAG(poll, SocketPollTag);
    if (index < 0 || index >= poll->Count)
        return 0;
    const short revents = poll->Fds[index].revents;
    int bits = 0;
    if ((poll->Fds[index].events & POLLIN) && (revents & kReadEvents))
        bits |= SOCKET_POLL_READ;
    if ((poll->Fds[index].events & POLLOUT) && (revents & kWriteEvents))
        bits |= SOCKET_POLL_WRITE;
    if ((poll->Fds[index].events & POLLRDHUP) && (revents & kClosedEvents))
        bits |= SOCKET_POLL_CLOSED;
    return bits;
}
