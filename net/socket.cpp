// Socket records over BSD sockets: open/close, options, connect and accept with
// time-outs and cancellation, data with rate limits and byte statistics, and
// poll-based select sets. Every transfer call is non-blocking at the OS level;
// "blocking" records wait with poll first, so no call outlives its time-out.
#include "net/socket.h"
#include "net/socket_internal.h"

#include "core/zyl.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// Records are recognised by the address or content of this tag: Socket_Create stores it, the calls
// here check it before they touch a record, and Socket_Destroy replaces it.
const char SocketTag[] = "socket";
const char SocketSelectTag[] = "SocketSelectStruct";

// Numbers start at 1, which leaves 0 free for Socket_GetSerial to report on a closed record. The
// system hands out descriptor numbers again after a close, so a serial tells two sockets apart
// that had the same handle in turn. Relaxed order is enough because only the uniqueness of the
// number matters, not its order against other memory.
uint64_t Socket_NextSerial() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Null selects the tick clock. This clock drives the statistics and the rate limits only; WaitOne
// reads the tick clock directly, so a replaced clock does not stretch or shorten time-outs.
SocketClock gClock = nullptr;

double Now() {
    return gClock != nullptr ? gClock() : Zyl_GetTickSeconds();
}

// The flag may be set from another thread while a wait is running, hence the atomic load. A null
// flag reads as 0, and the waits here treat only the value 1 as a cancel.
int LoadCancel(const int *flag) {
    return flag != nullptr ? __atomic_load_n(flag, __ATOMIC_ACQUIRE) : 0;
}

void StoreCancel(int *flag, int value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

// Takes errno as an argument so that callers pass it before another call can overwrite it.
// LastError holds the mapped code, not the errno value.
void SetOsError(SocketStruct *s, int osError) {
    s->LastError = Socket_MapErrno(osError);
}

// Changes only O_NONBLOCK and keeps the descriptor's other status flags; the second system call is
// skipped when the mode is already right. On 0 errno still tells why.
int SetOsNonBlocking(int fd, int nonBlocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return 0;
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0)
        return 0;
    return 1;
}

// Fails a call on a closed record without an OS call.
int IsClosed(SocketStruct *s) {
    if (s->Handle >= 0)
        return 0;
    s->LastError = SOCKET_ERROR_NOT_SOCKET;
    return 1;
}

// The address goes through Socket_ToInAddr, so its special forms work for bind, connect and send
// alike. The port is given in host order and only its low 16 bits are used.
void FillAddress(struct sockaddr_in *sa, const uint8_t address[4], int port) {
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)port);
    sa->sin_addr.s_addr = Socket_ToInAddr(address);
}

// The address bytes are copied as they lie in network order, so Address[0] is the first number of
// the dotted form; the port is turned back to host order.
void StoreAddress(SocketStruct *s, const struct sockaddr_in *sa) {
    memcpy(s->Address, &sa->sin_addr.s_addr, 4);
    s->Port = ntohs(sa->sin_port);
}

// Waits up to timeoutMs for `events` on one descriptor, in slices of at most
// 1 s so that the cancel flag is seen. *ready = 1 when the descriptor is ready.
// Returns 0 on a poll failure (error recorded).
int WaitOne(SocketStruct *s, short events, const int *cancel, int timeoutMs, int *ready) {
    *ready = 0;
    double start = Zyl_GetTickSeconds();
    for (;;) {
        // Checked before each slice, so a cancel that is already pending ends the wait without a
        // poll. The caller sees ready 0 and reads the flag again to tell a cancel from a time-out.
        if (LoadCancel(cancel) == 1)
            return 1;
        // The remainder is worked out from the start time on every pass, so a poll cut short by a
        // signal does not lengthen the wait. A time-out of 2500 ms gives slices of about 1000,
        // 1000 and 500 ms; a time-out of 0 or less polls once without sleeping.
        int elapsed = (int)((Zyl_GetTickSeconds() - start) * 1000.0);
        int remaining = timeoutMs - elapsed;
        if (remaining < 0)
            remaining = 0;
        int slice = remaining > 999 ? 1000 : remaining;
        struct pollfd p = {s->Handle, events, 0};
        int rc = poll(&p, 1, slice);
        if (rc < 0 && errno != EINTR) {
            SetOsError(s, errno);
            return 0;
        }
        // Poll also returns descriptors with an error or a hang-up, so ready means that the next
        // call will not block, not that it will succeed.
        if (rc > 0) {
            *ready = 1;
            return 1;
        }
        // The slice covered all that was left and passed quietly, so the time is up. An
        // interrupted poll (rc below 0) goes round again with a fresh remainder.
        if (remaining <= slice && rc == 0)
            return 1;
    }
}

// EINTR counts as well: the call moved nothing and can simply be repeated, just as after EAGAIN.
int IsWouldBlock(int osError) {
    return osError == EAGAIN || osError == EWOULDBLOCK || osError == EINTR;
}

// Waits before a transfer on a blocking record. Returns 1 when the socket is
// ready; 0 after a cancel (logged, flag reset) or a time-out (1460, logged).
int WaitBeforeTransfer(SocketStruct *s, short events, const char *name) {
    int ready = 0;
    // A poll failure has already recorded its error, so it returns without a message of its own.
    // ReadTimeout serves both directions, sends included.
    if (!WaitOne(s, events, &s->Cancel, s->ReadTimeout, &ready))
        return 0;
    if (ready)
        return 1;
    // A cancel leaves LastError as it was, which is 0 after the transfer calls have cleared it;
    // only a time-out sets a code.
    if (LoadCancel(&s->Cancel) == 1) {
        Zyl_Print("Socket %s cancelled\n", name);
    } else {
        s->LastError = SOCKET_ERROR_TIMEOUT;
        Zyl_Print("Socket %s timeout (%d)\n", name, s->ReadTimeout);
    }
    // The cancel is used up here, otherwise the next blocking transfer on this record would give
    // up at once.
    StoreCancel(&s->Cancel, 0);
    return 0;
}

} // namespace

void Socket_SetClock(SocketClock clock) {
    // Start times and counted seconds already stored in records are not converted, so the clock
    // belongs in place before sockets are opened.
    gClock = clock;
}

// ---------------------------------------------------------------------------
// Life and state
// ---------------------------------------------------------------------------

int Socket_Create(SocketStruct **socket) {
    ZYL_CHECK_PTR(socket);
    // The new record is closed. Handle has to be -1 because 0 is a valid descriptor. Fields not
    // set here keep what ZYL_NEW leaves in them. The caller owns the record and gives it back
    // through Socket_Destroy.
    SocketStruct *s = ZYL_NEW(SocketStruct);
    s->Tag = SocketTag;
    s->Handle = -1;
    s->Blocking = 1;
    s->ReadTimeout = SOCKET_DEFAULT_TIMEOUT_MS;
    s->ConnectTimeout = SOCKET_DEFAULT_TIMEOUT_MS;
    s->Backlog = SOCKET_DEFAULT_BACKLOG;
    *socket = s;
    return 1;
}

// Closes the socket if it is still open, then frees the record and clears the caller's pointer, so
// a second call with the same variable returns 1 without doing anything. The result of the close
// is not passed on.
int Socket_Destroy(SocketStruct **socket) {
    ZYL_CHECK_PTR(socket);
    SocketStruct *s = *socket;
    if (s == nullptr)
        return 1;
    ZYL_CHECK_TAG(s, SocketTag);
    Socket_Close(s);
    // Replaced before the memory is released, so that a stale pointer to the record no longer
    // shows a valid tag.
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(SocketStruct));
    *socket = nullptr;
    return 1;
}

// Opens an IPv4 socket on a closed record. A record can be used again after Socket_Close: blocking
// mode, cancel flag, error, serial and statistics start afresh, while time-outs, backlog and rate
// limits set earlier stay in force.
int Socket_Open(SocketStruct *socket, int protocol) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (socket->Handle >= 0) {
        Zyl_Print("Socket must be closed first!\n");
        return 0;
    }
    StoreCancel(&socket->Cancel, 0);
    socket->Blocking = 1;
    socket->LastError = 0;
    // Datagram with the system's default protocol is the starting point; the cases below change
    // only what differs, so the two that just break open a plain datagram socket.
    int type = SOCK_DGRAM;
    int proto = 0;
    switch (protocol) {
    case SOCKET_PROTOCOL_TCP:
        type = SOCK_STREAM;
        proto = IPPROTO_TCP;
        break;
    case SOCKET_PROTOCOL_UDP:
        proto = IPPROTO_UDP;
        break;
    case SOCKET_PROTOCOL_GGP:
        proto = 3;
        break;
    case SOCKET_PROTOCOL_ICMP:
        proto = IPPROTO_ICMP;
        break;
    case SOCKET_PROTOCOL_DGRAM:
    case SOCKET_PROTOCOL_DISCOVERY:
        break;
    case SOCKET_PROTOCOL_RAW:
        type = SOCK_RAW;
        break;
    default:
        Zyl_Print("Unknown socket protocol '%d'\n", protocol);
        socket->Protocol = 0;
        return 0;
    }
    // SOCK_CLOEXEC sets close-on-exec together with the creation, so a program started by another
    // thread at that moment cannot inherit the descriptor.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        SetOsError(socket, errno);
        Zyl_Print("Socket_Open() socket failed [%s] %d\n", Socket_GetLastErrorString(socket),
                  protocol);
        socket->Protocol = 0;
        return 0;
    }
    socket->Handle = fd;
    // Drawn only after the system call has succeeded, so failed opens use up no serial.
    socket->Serial = Socket_NextSerial();
    socket->Protocol = protocol;
    Socket_ResetStatistics(socket);
    return 1;
}

// Closing a closed record succeeds. The statistics, the protocol and the last address stay in the
// record, so Socket_GetByteTotals still answers afterwards.
int Socket_Close(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (socket->Handle < 0)
        return 1;
    int fd = socket->Handle;
    // Cleared before close() so that the record counts as closed whatever close() returns; a
    // second close() could hit an unrelated descriptor that has since received the same number.
    socket->Handle = -1;
    socket->Accepted = 0;
    // The descriptor is gone after close() even when it reports an error.
    if (close(fd) != 0 && errno != EINTR) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

int Socket_IsOpen(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    return socket->Handle >= 0 ? 1 : 0;
}

// Accepted is cleared by Socket_Close, so a record that is opened again as an ordinary socket does
// not pass for an accepted one.
int Socket_IsAccepted(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    return socket->Handle >= 0 && socket->Accepted == 1 ? 1 : 0;
}

// POLLRDHUP reports the far end's close even behind unread bytes, which a
// read would reach only after taking them.
int Socket_PeerHasClosed(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    // A closed record counts as closed by the peer too, and LastError is left alone.
    if (socket->Handle < 0)
        return 1;
    struct pollfd p = {};
    p.fd = socket->Handle;
    p.events = POLLRDHUP;
    // A time-out of 0 asks for the present state without waiting. A failed poll is answered like a
    // quiet one: not closed.
    if (poll(&p, 1, 0) <= 0)
        return 0;
    // POLLHUP and POLLERR are reported without being asked for, so a reset connection is noticed
    // as well as an orderly close.
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

int Socket_GetProtocol(SocketStruct *socket, int *protocol) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(protocol);
    *protocol = 0;
    if (IsClosed(socket))
        return 0;
    *protocol = socket->Protocol;
    return 1;
}

// Ends both directions of the connection but keeps the descriptor, so the record stays open and
// still needs Socket_Close. The system refuses it on a TCP socket that is not connected, and that
// error is recorded.
int Socket_Shutdown(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    if (shutdown(socket->Handle, SHUT_RDWR) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

// Lends the descriptor; the record goes on owning and closing it. On a closed record it writes -1
// and returns 0 without setting LastError.
int Socket_GetHandle(SocketStruct *socket, int *handle) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(handle);
    *handle = socket->Handle;
    return socket->Handle >= 0 ? 1 : 0;
}

int Socket_GetSerial(SocketStruct *socket, uint64_t *serial) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(serial);
    *serial = socket->Handle >= 0 ? socket->Serial : 0;
    return socket->Handle >= 0 ? 1 : 0;
}

// Needs no open socket. A flag of 1 stays pending until a wait on the record takes notice of it;
// Socket_Open clears it.
int Socket_SetCancel(SocketStruct *socket, int flag) {
    ZYL_CHECK_TAG(socket, SocketTag);
    StoreCancel(&socket->Cancel, flag);
    return 1;
}

int Socket_GetCancel(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    return LoadCancel(&socket->Cancel);
}

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

int Socket_SetBlocking(SocketStruct *socket, int blocking) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    // Compares with the record, not with the descriptor. An accepted record says blocking over a
    // non-blocking descriptor, and asking for 1 leaves it so; its transfers do not depend on the
    // descriptor's mode.
    if (blocking == socket->Blocking)
        return 1;
    socket->Blocking = blocking;
    // Only the value 1 means blocking; the flag is inverted because the helper takes the
    // non-blocking sense.
    if (!SetOsNonBlocking(socket->Handle, blocking == 1 ? 0 : 1)) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

// Handles options whose value is a plain int. Those that take a structure, such as linger and
// multicast, call setsockopt themselves.
int Socket_SetOption(SocketStruct *socket, int level, int option, int32_t value) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    int v = value;
    if (setsockopt(socket->Handle, level, option, &v, sizeof v) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

int Socket_GetOption(SocketStruct *socket, int level, int option, int32_t *value) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(value);
    *value = 0;
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    int v = 0;
    socklen_t length = sizeof v;
    if (getsockopt(socket->Handle, level, option, &v, &length) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    *value = v;
    return 1;
}

int Socket_SetReuseAddress(SocketStruct *socket, int flag) {
    return Socket_SetOption(socket, SOL_SOCKET, SO_REUSEADDR, flag == 1 ? 1 : 0);
}

// The system option is the reverse of this flag: flag 1 (Nagle on) sets TCP_NODELAY to 0, and
// other values set it to 1.
int Socket_SetNagle(SocketStruct *socket, int flag) {
    return Socket_SetOption(socket, IPPROTO_TCP, TCP_NODELAY, flag != 1 ? 1 : 0);
}

// With flag 1 and 0 seconds, closing a TCP connection drops unsent data and resets it; with flag 1
// and a longer time, close() may wait that long for the data to go out.
int Socket_SetLinger(SocketStruct *socket, int flag, int seconds) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    struct linger value;
    value.l_onoff = flag == 1 ? 1 : 0;
    value.l_linger = (uint16_t)seconds;
    if (setsockopt(socket->Handle, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

// Linux doubles the size it is given for its own bookkeeping and applies system limits, so the
// getter usually reports a different number from the one set here.
int Socket_SetSendBufferSize(SocketStruct *socket, int bytes) {
    return Socket_SetOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

int Socket_GetSendBufferSize(SocketStruct *socket, int *bytes) {
    return Socket_GetOption(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

int Socket_SetReceiveBufferSize(SocketStruct *socket, int bytes) {
    return Socket_SetOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int Socket_GetReceiveBufferSize(SocketStruct *socket, int *bytes) {
    return Socket_GetOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int Socket_SetMulticastInterface(SocketStruct *socket, const uint8_t address[4]) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    struct in_addr value;
    value.s_addr = Socket_ToInAddr(address);
    if (setsockopt(socket->Handle, IPPROTO_IP, IP_MULTICAST_IF, &value, sizeof value) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

int Socket_JoinMulticastGroup(SocketStruct *socket, const uint8_t interfaceAddress[4],
                              const uint8_t groupAddress[4]) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(interfaceAddress);
    ZYL_CHECK_PTR(groupAddress);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    struct ip_mreq request;
    request.imr_multiaddr.s_addr = Socket_ToInAddr(groupAddress);
    request.imr_interface.s_addr = Socket_ToInAddr(interfaceAddress);
    if (setsockopt(socket->Handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

// Only stored here; the value reaches the system with the next Socket_Listen.
int Socket_SetBacklog(SocketStruct *socket, int backlog) {
    ZYL_CHECK_TAG(socket, SocketTag);
    socket->Backlog = backlog == 0 ? SOCKET_DEFAULT_BACKLOG : backlog;
    return 1;
}

int Socket_GetBacklog(SocketStruct *socket, int *backlog) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(backlog);
    *backlog = socket->Backlog == SOCKET_DEFAULT_BACKLOG ? 0 : socket->Backlog;
    return 1;
}

// The values are not checked. A read/write or connect time-out of 0 looks once without sleeping,
// whereas an accept time-out of 0 waits without a limit.
int Socket_SetTimeouts(SocketStruct *socket, int readWriteMs, int connectMs, int acceptMs) {
    ZYL_CHECK_TAG(socket, SocketTag);
    socket->ReadTimeout = readWriteMs;
    socket->ConnectTimeout = connectMs;
    socket->AcceptTimeout = acceptMs;
    return 1;
}

int Socket_GetTimeouts(SocketStruct *socket, int *readWriteMs, int *connectMs, int *acceptMs) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(readWriteMs);
    ZYL_CHECK_PTR(connectMs);
    ZYL_CHECK_PTR(acceptMs);
    *readWriteMs = socket->ReadTimeout;
    *connectMs = socket->ConnectTimeout;
    *acceptMs = socket->AcceptTimeout;
    return 1;
}

int Socket_SetRateLimits(SocketStruct *socket, int receive, int send) {
    ZYL_CHECK_TAG(socket, SocketTag);
    RateAccount_SetLimits(&socket->Received, &socket->Sent, receive, send);
    return 1;
}

int Socket_GetRateLimits(SocketStruct *socket, int *receive, int *send) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    RateAccount_GetLimits(&socket->Received, &socket->Sent, receive, send);
    return 1;
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

int Socket_Bind(SocketStruct *socket, const uint8_t address[4], int port) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    struct sockaddr_in sa;
    FillAddress(&sa, address, port);
    if (bind(socket->Handle, (struct sockaddr *)&sa, sizeof sa) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    // Stores the address as the caller wrote it, before any translation, and the port as asked
    // for. After binding to port 0 the number the system chose comes from Socket_GetSockName.
    memcpy(socket->Address, address, 4);
    socket->Port = port;
    return 1;
}

int Socket_Listen(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    if (listen(socket->Handle, socket->Backlog) != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    return 1;
}

// Waits for a blocking connect to finish. 1 when connected; 0 with the error
// recorded (refused and the like at once, 1460 after the time-out).
static int FinishConnect(SocketStruct *socket) {
    int ready = 0;
    if (!WaitOne(socket, POLLOUT, &socket->Cancel, socket->ConnectTimeout, &ready))
        return 0;
    if (!ready) {
        if (LoadCancel(&socket->Cancel) == 1) {
            Zyl_Print("Socket connect cancelled\n");
        } else {
            socket->LastError = SOCKET_ERROR_TIMEOUT;
            Zyl_Print("Socket connect timeout (%d)\n", socket->ConnectTimeout);
        }
        // Resets the flag so that the cancelled attempt does not also cancel the next call on this
        // record.
        StoreCancel(&socket->Cancel, 0);
        return 0;
    }
    // A failed attempt shows as writable here; its outcome is in SO_ERROR.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket->Handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        SetOsError(socket, error);
        return 0;
    }
    return 1;
}

// Connects in non-blocking mode so that the wait, its time-out and the cancel flag are under this
// file's control. The stored address changes only on success, and a failure leaves the socket open
// for the caller to close.
int Socket_Connect(SocketStruct *socket, const uint8_t address[4], int port) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    // Counting starts with the attempt, so the average rates include the time the connection took.
    Socket_ResetStatistics(socket);
    int wasBlocking = socket->Blocking;
    SetOsNonBlocking(socket->Handle, 1);
    struct sockaddr_in sa;
    FillAddress(&sa, address, port);
    if (connect(socket->Handle, (struct sockaddr *)&sa, sizeof sa) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
        SetOsError(socket, errno);
        SetOsNonBlocking(socket->Handle, wasBlocking == 1 ? 0 : 1);
        return 0;
    }
    // A non-blocking record returns 1 while the attempt may still be under way. The caller learns
    // the outcome later, for instance once the socket becomes writable.
    if (wasBlocking != 1) {
        memcpy(socket->Address, address, 4);
        socket->Port = port;
        return 1;
    }
    int connected = FinishConnect(socket);
    // Put back before the result is looked at, so a failed attempt also leaves the descriptor in
    // its blocking mode.
    SetOsNonBlocking(socket->Handle, 0);
    if (!connected)
        return 0;
    memcpy(socket->Address, address, 4);
    socket->Port = port;
    return 1;
}

// Wraps the descriptor in a new record that the caller owns. Only the protocol comes from the
// listener; time-outs, backlog and blocking mode are those of Socket_Create.
static int AdoptAccepted(SocketStruct *listener, int fd, const struct sockaddr_in *peer,
                         SocketStruct **newSocket) {
    SocketStruct *s = nullptr;
    Socket_Create(&s);
    s->Handle = fd;
    s->Serial = Socket_NextSerial();
    s->Accepted = 1;
    s->Protocol = listener->Protocol;
    StoreAddress(s, peer);
    Socket_ResetStatistics(s);
    *newSocket = s;
    return 1;
}

// A result of 1 does not promise a connection: on a non-blocking record with nobody waiting it
// returns 1 and leaves *newSocket null, so callers test the pointer too.
int Socket_Accept(SocketStruct *socket, SocketStruct **newSocket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(newSocket);
    *newSocket = nullptr;
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    int wasBlocking = socket->Blocking;
    // The listener must not block in accept4: a client can vanish between the poll and the accept,
    // and a blocking call would then sleep past the time-out and the cancel flag.
    SetOsNonBlocking(socket->Handle, 1);
    int remaining = socket->AcceptTimeout;
    int result = 0;
    for (;;) {
        if (LoadCancel(&socket->Cancel) == 1) {
            Zyl_Print("Socket accept cancelled\n");
            break;
        }
        struct sockaddr_in peer;
        socklen_t length = sizeof peer;
        // The accepted descriptor is non-blocking at the OS level; its record
        // starts as blocking, whose transfers wait with poll first.
        int fd = accept4(socket->Handle, (struct sockaddr *)&peer, &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            result = AdoptAccepted(socket, fd, &peer, newSocket);
            break;
        }
        // A connection aborted before it was accepted concerns that client alone, so the loop
        // treats it like an empty queue and goes on.
        if (!IsWouldBlock(errno) && errno != ECONNABORTED) {
            SetOsError(socket, errno);
            break;
        }
        if (wasBlocking != 1) {
            result = 1; // would block: success without a connection
            break;
        }
        // An accept time-out of 0 never expires. With 25 ms the remainder goes 25, 15, 5, -5, so
        // there are three waits and a fourth try before the time-out is reported.
        if (socket->AcceptTimeout != 0 && remaining < 0) {
            socket->LastError = SOCKET_ERROR_TIMEOUT;
            break;
        }
        struct pollfd p = {socket->Handle, POLLIN, 0};
        // The short wait lets the loop look at the cancel flag about every 10 ms. The poll's
        // result is not needed because accept4 is tried again in any case.
        poll(&p, 1, 10);
        remaining -= 10;
    }
    SetOsNonBlocking(socket->Handle, wasBlocking == 1 ? 0 : 1);
    return result;
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

// How much of length a direction's limit allows now; the clock is read only
// under a limit.
static int Allowance(const RateAccount *account, int length) {
    return account->Limit < 1 ? length : RateAccount_Allowance(account, length, Now());
}

// A transfer on a record: a non-blocking one tries once; a blocking one tries
// first and waits only when the transfer would block (or, sending, the system
// is short of buffers), then tries once more. A pending cancel skips the try
// and goes through the wait, which reports it. Data or room that is ready thus
// costs one system call, not a poll and the transfer. 1 with *n the
// transfer's result (errno set by it); 0 when the wait gave up.
template <typename Transfer>
static int TryThenWait(SocketStruct *s, short events, const char *name, const Transfer &transfer,
                       ssize_t *n) {
    const int blocking = s->Blocking == 1;
    *n = -1;
    // Stands in for the errno of a try that a pending cancel skips: with *n at -1 the test below
    // sees a would-block and enters the wait, which finds the flag.
    errno = EAGAIN;
    if (!blocking || LoadCancel(&s->Cancel) != 1)
        *n = transfer();
    if (*n < 0 && blocking && (IsWouldBlock(errno) || (events == POLLOUT && errno == ENOBUFS))) {
        if (!WaitBeforeTransfer(s, events, name))
            return 0;
        *n = transfer();
    }
    return 1;
}

// A result of 1 with *count 0 means nothing for now: no data on a non-blocking record, or a
// used-up rate limit. A result of 0 with LastError 0 is an orderly close or a cancel; otherwise
// LastError names the time-out or failure.
int Socket_Read(SocketStruct *socket, void *buffer, int length, int *count) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(buffer);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    // With a limit of 1000 bytes/s and 800 counted in this second, a request for 500 is cut to
    // 200. At 0 even a blocking record returns at once; Socket_GetReadDelay tells how long to hold
    // off.
    length = Allowance(&socket->Received, length);
    if (length <= 0)
        return 1;
    ssize_t n = -1;
    if (!TryThenWait(
            socket, POLLIN, "Read",
            [&] { return recv(socket->Handle, buffer, (size_t)length, MSG_DONTWAIT); }, &n))
        return 0;
    if (n > 0) {
        *count = (int)n;
        RateAccount_Count(&socket->Received, (int)n, Now());
        return 1;
    }
    if (n == 0)
        return 0; // orderly close by the peer
    if (IsWouldBlock(errno))
        return 1;
    SetOsError(socket, errno);
    return 0;
}

// The end of a send: n bytes counted (*count), or a would-block or a shortage of
// buffers as 0 bytes, or the OS error recorded (0).
static int Sent(SocketStruct *socket, ssize_t n, int *count) {
    if (n >= 0) {
        *count = (int)n;
        RateAccount_Count(&socket->Sent, (int)n, Now());
        return 1;
    }
    if (IsWouldBlock(errno) || errno == ENOBUFS)
        return 1;
    SetOsError(socket, errno);
    return 0;
}

// A single buffer is sent as a gather with a head and no body, so both calls share the same
// limits, waits and error handling.
int Socket_Write(SocketStruct *socket, const void *data, int length, int *count) {
    ZYL_CHECK_PTR(data);
    // A negative length sends nothing, as an empty one.
    return Socket_WriteGather(socket, data, length > 0 ? length : 0, nullptr, 0, count);
}

// The first `length` bytes of head and body as an I/O vector; returns its entries.
static int GatherParts(struct iovec parts[2], const void *head, int headLength, const void *body,
                       int length) {
    // With a head of 12 and a body of 100 bytes, a length of 50 gives parts of 12 and 38; a length
    // of 8 gives the one part of 8 head bytes. Empty parts are left out.
    const int first = headLength < length ? headLength : length;
    int count = 0;
    if (first > 0)
        parts[count++] = {const_cast<void *>(head), (size_t)first};
    if (length > first)
        parts[count++] = {const_cast<void *>(body), (size_t)(length - first)};
    return count;
}

// Sends two buffers as one run of bytes with a single system call, so a header needs no copying in
// front of its data. *count may fall short of the sum; it counts through the head into the body,
// and the caller resumes from there.
int Socket_WriteGather(SocketStruct *socket, const void *head, int headLength, const void *body,
                       int bodyLength, int *count) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(count);
    *count = 0;
    // Subtracting from INT_MAX tests the sum without forming it, so the addition below cannot
    // overflow.
    if (headLength < 0 || bodyLength < 0 || headLength > INT_MAX - bodyLength) {
        ZYL_FATAL("Socket_WriteGather() lengths out of range (%d, %d)\n", headLength, bodyLength);
    }
    if (headLength > 0)
        ZYL_CHECK_PTR(head);
    if (bodyLength > 0)
        ZYL_CHECK_PTR(body);
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    const int length = Allowance(&socket->Sent, headLength + bodyLength);
    if (length <= 0)
        return 1;
    struct iovec parts[2];
    // Used unchanged by both tries of TryThenWait: the second follows only a failed first, which
    // has sent nothing.
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = (size_t)GatherParts(parts, head, headLength, body, length);
    ssize_t n = -1;
    if (!TryThenWait(
            socket, POLLOUT, "Write",
            [&] { return sendmsg(socket->Handle, &message, MSG_DONTWAIT | MSG_NOSIGNAL); }, &n))
        return 0;
    return Sent(socket, n, count);
}

// The outputs are cleared first, so they are zero whenever nothing arrived. An empty datagram also
// gives 1 with *count 0, but then address and port name its sender.
int Socket_ReadIP(SocketStruct *socket, uint8_t address[4], int *port, void *buffer, int length,
                  int *count) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(port);
    ZYL_CHECK_PTR(buffer);
    ZYL_CHECK_PTR(count);
    *count = 0;
    memset(address, 0, 4);
    *port = 0;
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    length = Allowance(&socket->Received, length);
    if (length <= 0)
        return 1;
    // Waits before the first try, unlike Socket_Read, so a blocking call polls even when a
    // datagram is already there.
    if (socket->Blocking == 1 && !WaitBeforeTransfer(socket, POLLIN, "ReadIP"))
        return 0;
    struct sockaddr_in from;
    socklen_t fromLength = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n = recvfrom(socket->Handle, buffer, (size_t)length, MSG_DONTWAIT,
                         (struct sockaddr *)&from, &fromLength);
    if (n < 0) {
        // A datagram refused by the far end shows as a reset; it is no failure.
        if (IsWouldBlock(errno) || errno == ECONNREFUSED || errno == ECONNRESET)
            return 1;
        SetOsError(socket, errno);
        return 0;
    }
    *count = (int)n;
    RateAccount_Count(&socket->Received, (int)n, Now());
    // The sender replaces the record's stored address, so Socket_GetRemoteAddress and
    // Socket_GetAddressString afterwards name the source of the latest datagram.
    StoreAddress(socket, &from);
    memcpy(address, socket->Address, 4);
    *port = socket->Port;
    return 1;
}

// Does not wait, even on a blocking record: a full send buffer or a used-up limit gives 1 with
// *count 0, and the caller tries again. The destination is not stored in the record.
int Socket_WriteIP(SocketStruct *socket, const uint8_t address[4], int port, const void *data,
                   int length, int *count) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(data);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    length = Allowance(&socket->Sent, length);
    if (length <= 0)
        return 1;
    struct sockaddr_in to;
    FillAddress(&to, address, port);
    ssize_t n = sendto(socket->Handle, data, (size_t)length, MSG_DONTWAIT | MSG_NOSIGNAL,
                       (struct sockaddr *)&to, sizeof to);
    if (n < 0) {
        if (IsWouldBlock(errno))
            return 1;
        SetOsError(socket, errno);
        return 0;
    }
    *count = (int)n;
    RateAccount_Count(&socket->Sent, (int)n, Now());
    return 1;
}

// The four bytes are copied as they are, so *address is in network byte order. It is written after
// a failure too, and is then 0.
int Socket_ReadIP32(SocketStruct *socket, uint32_t *address, int *port, void *buffer, int length,
                    int *count) {
    ZYL_CHECK_PTR(address);
    uint8_t bytes[4];
    int result = Socket_ReadIP(socket, bytes, port, buffer, length, count);
    memcpy(address, bytes, 4);
    return result;
}

// ---------------------------------------------------------------------------
// Addresses of a socket
// ---------------------------------------------------------------------------

static int QueryName(SocketStruct *socket, int peer, uint8_t address[4], int *port) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(port);
    memset(address, 0, 4);
    *port = 0;
    if (IsClosed(socket))
        return 0;
    socket->LastError = 0;
    struct sockaddr_in sa;
    socklen_t length = sizeof sa;
    memset(&sa, 0, sizeof sa);
    // Asks the system rather than the record, so it also shows what the system chose itself, such
    // as the local port of an outgoing connection. For the peer's name the socket must be
    // connected.
    int rc = peer ? getpeername(socket->Handle, (struct sockaddr *)&sa, &length)
                  : getsockname(socket->Handle, (struct sockaddr *)&sa, &length);
    if (rc != 0) {
        SetOsError(socket, errno);
        return 0;
    }
    memcpy(address, &sa.sin_addr.s_addr, 4);
    *port = ntohs(sa.sin_port);
    return 1;
}

int Socket_GetSockName(SocketStruct *socket, uint8_t address[4], int *port) {
    return QueryName(socket, 0, address, port);
}

int Socket_GetPeerName(SocketStruct *socket, uint8_t address[4], int *port) {
    return QueryName(socket, 1, address, port);
}

// Returns the stored address without asking the system: the one last set by a bind, a connect, an
// accept or a received datagram. After Socket_Bind alone it is therefore the local address.
int Socket_GetRemoteAddress(SocketStruct *socket, uint8_t address[4], int *port) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(port);
    memset(address, 0, 4);
    *port = 0;
    if (IsClosed(socket))
        return 0;
    memcpy(address, socket->Address, 4);
    *port = socket->Port;
    return 1;
}

int Socket_GetAddressString(SocketStruct *socket, char *buffer, int size) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(buffer);
    if (size > 0)
        buffer[0] = '\0';
    if (IsClosed(socket))
        return 0;
    const uint8_t *a = socket->Address;
    Zyl_FormatString(buffer, size, "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], socket->Port);
    return 1;
}

uint32_t Socket_ToInAddr(const uint8_t address[4]) {
    ZYL_CHECK_PTR(address);
    if (address[0] == 0 && address[1] == 0 && address[2] == 0) {
        if (address[3] == 2)
            return htonl(INADDR_ANY);
        if (address[3] == 1 || address[3] == 3)
            return htonl(INADDR_BROADCAST);
    }
    uint32_t value;
    memcpy(&value, address, 4);
    return value;
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

int Socket_ResetStatistics(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    // One reading serves the start time and both accounts, so the two directions count from the
    // same moment. The rate limits survive the reset.
    double now = Now();
    socket->StatStart = now;
    RateAccount_Reset(&socket->Received, now);
    RateAccount_Reset(&socket->Sent, now);
    return 1;
}

int Socket_GetByteTotals(SocketStruct *socket, uint64_t *received, uint64_t *sent) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(received);
    ZYL_CHECK_PTR(sent);
    *received = socket->Received.Total;
    *sent = socket->Sent.Total;
    return 1;
}

// The result is 0 only before any reset. 6000 bytes received in the 10 seconds since then give
// 600; during the first 4 seconds both rates are 0 with result 1.
int Socket_GetAverageRates(SocketStruct *socket, double *receive, double *send) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    return RateAccount_AverageRates(&socket->Received, &socket->Sent, socket->StatStart, Now(),
                                    receive, send);
}

int Socket_GetPeakRates(SocketStruct *socket, double *receive, double *send) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    RateAccount_PeakRates(&socket->Received, &socket->Sent, receive, send);
    return 1;
}

// Not a pure query: after more than four idle seconds the accounts store their rate as 0, so calls
// on one record must be serialised with its transfers.
int Socket_GetCurrentRates(SocketStruct *socket, double *receive, double *send) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    RateAccount_CurrentRates(&socket->Received, &socket->Sent, Now(), receive, send);
    return 1;
}

// The result says whether to wait, not whether the call worked: 1 with the milliseconds while the
// limit is used up, 0 with *ms 0 when reading may go on.
int Socket_GetReadDelay(SocketStruct *socket, int *ms) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(ms);
    return RateAccount_DelayMs(&socket->Received, Now(), ms);
}

int Socket_GetWriteDelay(SocketStruct *socket, int *ms) {
    ZYL_CHECK_TAG(socket, SocketTag);
    ZYL_CHECK_PTR(ms);
    return RateAccount_DelayMs(&socket->Sent, Now(), ms);
}

// Reading does not clear the code. Most calls that reach the system set it to 0 first, so it is
// best read straight after the call that failed.
int Socket_GetLastError(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    return socket->LastError;
}

int Socket_SetLastError(SocketStruct *socket, int code) {
    ZYL_CHECK_TAG(socket, SocketTag);
    socket->LastError = code;
    return 1;
}

const char *Socket_GetLastErrorString(SocketStruct *socket) {
    ZYL_CHECK_TAG(socket, SocketTag);
    return Socket_GetErrorString(socket->LastError);
}
