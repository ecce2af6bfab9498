// Public API of the reliable UDP transport: library start/stop, socket life,
// connect/listen/accept/close by state, blocking reads and writes with time-outs
// and rate limits, statistics, and the select sets. Calls take the socket's
// mutex; requests that wait for the worker are posted with it released.
#include "net/udt.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/mutex.h"
#include "core/zyl.h"
#include "net/socket.h"
#include "net/udt_condvar.h"
#include "net/udt_hash.h"
#include "net/udt_internal.h"
#include "net/udt_seq.h"

const char UDTSocketTag[] = "UDTSocketStruct";
const char UDTSelectTag[] = "UDTSelectStruct";

static int g_started;
static MutexStruct *g_idLock;
static int32_t g_nextId;
// One value per thread, not per socket: a call on any socket replaces it, so it must be read on
// the same thread before the next call.
static thread_local int t_lastError;
static double g_testConnectTimeout;
static double g_testHandshakeInterval;

static int Fail(int code) {
    t_lastError = code;
    return 0;
}

// Success can carry a code too: a non-blocking call that has to wait returns 1 with
// UDT_ERROR_WOULD_BLOCK, so callers that care must look at the last error even after a 1.
static int Succeed(int code) {
    t_lastError = code;
    return 1;
}

// A value of 0 or less brings back the built-in 30 and 1 seconds. UDTSocket_Connect fetches the
// times again, so a change also reaches sockets that already exist.
void UDTSocket_SetTestConnectTimes(double timeout, double interval) {
    g_testConnectTimeout = timeout;
    g_testHandshakeInterval = interval;
}

// Values used by a connect started now (test hook aware).
static void UDTCore_GetConnectTimes(double *timeout, double *interval) {
    *timeout = g_testConnectTimeout > 0 ? g_testConnectTimeout : 30.0;
    *interval = g_testHandshakeInterval > 0 ? g_testHandshakeInterval : 1.0;
}

// Must run once before any socket is made, because UDTCore_NewSocket takes g_idLock.
// UDTSocket_Remove undoes these steps in reverse order, after which Init may be called again.
int UDTSocket_Init(void) {
    if (g_started) {
        ZYL_FATAL("Do not call UDTSocket_Init() more then once\n");
    }
    g_started = 1;
    Socket_Init();
    Mutex_Create(&g_idLock);
    PeerHistory_Start();
    UDTMultiplexer_Startup();
    unsigned seed = (unsigned)time(nullptr);
    // The random part is 0 to 32767, so the start is at most 1 + 32767 * 32768 = 1073709057, just
    // below the 1 << 30 that UDTCore_NewSocket wraps to. Runs started in different seconds are
    // thus likely to use different id ranges.
    g_nextId = 1 + (rand_r(&seed) & 0x7FFF) * 32768;
    return 1;
}

int UDTSocket_Remove(void) {
    if (!g_started) {
        ZYL_FATAL("Do not call UDTSocket_Remove() if you have not called UDTSocket_Init()\n");
    }
    // A socket takes its multiplexer in Bind and gives it back in Detach, so bound sockets have to
    // be closed before the library is stopped.
    if (UDTMultiplexer_GetCount() > 0) {
        ZYL_FATAL("Delete all sockets before finalizing library\n");
    }
    UDTMultiplexer_Shutdown();
    PeerHistory_Stop();
    Mutex_Close(&g_idLock);
    Socket_Remove();
    g_started = 0;
    return 1;
}

// Calls Socket_Init twice, here and inside UDTSocket_Init. UDTSocket_ShutdownStack makes the two
// matching Socket_Remove calls, so the two functions belong together as a pair.
int UDTSocket_StartupStack(void) {
    Socket_Init();
    UDTSocket_Init();
    return 1;
}

int UDTSocket_ShutdownStack(void) {
    UDTSocket_Remove();
    Socket_Remove();
    return 1;
}

// Makes a socket in state New without touching the last error. Fields not set here, such as Mux,
// AcceptQueue, Handshake and Linger, rely on ZYL_NEW giving zeroed memory, and later code tests
// several of them for null.
int UDTCore_NewSocket(UDTSocketStruct **socket) {
    UDTSocketStruct *s = ZYL_NEW(UDTSocketStruct);
    s->Tag = UDTSocketTag;
    MUTEX_LOCK(g_idLock);
    // The counter is lowered first and then used. With g_nextId at 2 this socket gets id 1, the
    // counter jumps to 1 << 30, and the next socket gets 1073741823.
    s->Id = --g_nextId;
    if (g_nextId <= 1) {
        g_nextId = 1 << 30; // ids count down; never hand out 0 (the listener's address)
    }
    MUTEX_UNLOCK(g_idLock);
    s->Peer.Ip[3] = 1;
    s->State = UDT_STATE_NEW;
    s->Mss = 1500;
    // 1500 less 20 bytes of IPv4 header, 8 of UDP header and 16 of UDT header.
    // SetReceiveBufferSize and GetReceiveBufferSize convert between bytes and packets with it.
    s->PayloadSize = 1456;
    s->Blocking = 1;
    s->FlightFlagSize = 25600;
    s->SendBufferSize = 1000000;
    // Counted in packets, unlike SendBufferSize, which is in bytes.
    s->RecvBufferSize = 25600;
    // -1 waits without limit, 0 makes a blocking call return at once, and a positive value is
    // passed to the condition wait as milliseconds.
    s->SendTimeout = -1;
    s->RecvTimeout = -1;
    s->Reuse = 1;
    s->Backlog = 10;
    s->LinkCapacity = 1;
    s->DeliveryRate = 16.0;
    s->Rtt = 0.1;
    s->RttVar = 0.05;
    s->ExpiryCount = 1;
    UDTCore_GetConnectTimes(&s->ConnectTimeout, &s->HandshakeInterval);
    Mutex_Create(&s->Mutex);
    CondVar_Create(&s->SendCond);
    CondVar_Create(&s->RecvCond);
    // Each timer carries its own type and its socket, so code handed only the timer can find both.
    for (int i = 0; i < UDT_TIMER_COUNT; i++) {
        s->Timers[i].Type = i;
        s->Timers[i].Socket = s;
    }
    *socket = s;
    return 1;
}

// Frees a socket made by UDTCore_NewSocket and clears *socket.
static void UDTCore_FreeSocket(UDTSocketStruct **socket) {
    UDTSocketStruct *s = *socket;
    // The socket must already be closed, so that the worker has let go of it. The mutex and
    // condition variables go after the buffers, and the tag is overwritten last so that a stale
    // pointer fails the tag check.
    UDTCore_TearDown(s);
    RecvBuffer_Destroy(&s->RecvBuffer);
    Packet_Destroy(&s->Handshake);
    Hash_Destroy(&s->AcceptQueue);
    CondVar_Destroy(&s->SendCond);
    CondVar_Destroy(&s->RecvCond);
    Mutex_Close(&s->Mutex);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(UDTSocketStruct));
    *socket = nullptr;
}

int UDTSocket_Create(UDTSocketStruct **socket) {
    ZYL_CHECK_PTR(socket);
    *socket = nullptr;
    UDTCore_NewSocket(socket);
    return Succeed(0);
}

// Closes the socket first, whatever its state, then frees it and clears the caller's pointer. A
// null socket counts as success, so a second call through the same pointer does no harm.
int UDTSocket_Destroy(UDTSocketStruct **socket) {
    ZYL_CHECK_PTR(socket);
    if (*socket == nullptr) {
        return Succeed(0);
    }
    ZYL_CHECK_TAG(*socket, UDTSocketTag);
    UDTSocket_Close(*socket);
    UDTCore_FreeSocket(socket);
    return Succeed(0);
}

// Moves New to Opened and clears what an earlier connection left behind, since a closed socket
// returns to New and can be used again. Any other state is refused.
int UDTSocket_Open(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    if (s->State != UDT_STATE_NEW) {
        MUTEX_UNLOCK(s->Mutex);
        return Fail(UDT_ERROR_INVALID);
    }
    s->PacketsSent = s->PacketsReceived = 0;
    s->Retransmits = s->Losses = s->AcksSent = s->AcksReceived = s->NaksSent = s->NaksReceived = 0;
    s->AckSequence = 0;
    s->LastAckTime = 0;
    s->LinkCapacity = 1;
    s->ExpiryCount = 1;
    s->LastResponse = Zyl_GetSeconds();
    s->Accepted = 0;
    // Close keeps received data readable, so the old buffer goes only here, when the socket starts
    // a new life.
    RecvBuffer_Destroy(&s->RecvBuffer);
    s->State = UDT_STATE_OPENED;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

// Clears the last error, so that a 0 answer can be told from a failed call. A socket that has been
// closed is New again and reports 0.
int UDTSocket_IsOpen(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    t_lastError = 0;
    MUTEX_LOCK(s->Mutex);
    int value = s->State != UDT_STATE_NEW;
    MUTEX_UNLOCK(s->Mutex);
    return value;
}

int UDTSocket_IsAccepted(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    t_lastError = 0;
    MUTEX_LOCK(s->Mutex);
    int value = s->Accepted;
    MUTEX_UNLOCK(s->Mutex);
    return value;
}

int UDTSocket_GetState(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    int state = s->State;
    MUTEX_UNLOCK(s->Mutex);
    return state;
}

// Takes a share in a port through the multiplexer, allowed only from Opened. On failure the state
// stays Opened, so the caller may try another port.
int UDTSocket_Bind(UDTSocketStruct *s, const uint8_t address[4], int port) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(address);
    MUTEX_LOCK(s->Mutex);
    if (s->State != UDT_STATE_OPENED) {
        MUTEX_UNLOCK(s->Mutex);
        return Fail(UDT_ERROR_INVALID);
    }
    int error = 0;
    uint8_t any[4] = {0, 0, 0, 0};
    int special = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 2;
    if (!UDTMultiplexer_Get(s->Reuse, s->PayloadSize, special ? any : address, port, &s->Mux,
                            &error)) {
        MUTEX_UNLOCK(s->Mutex);
        return Fail(error);
    }
    s->State = UDT_STATE_BOUND;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

// Detach: give back the port (never under the socket's mutex) and become New.
static void Detach(UDTSocketStruct *s) {
    // Called with the mutex held, and returns with it held. Mux and State change before the
    // unlock, so a thread that gets in during the release sees a New socket without a port and not
    // a half-closed one.
    UDTMultiplexerStruct *mux = s->Mux;
    s->Mux = nullptr;
    s->State = UDT_STATE_NEW;
    MUTEX_UNLOCK(s->Mutex);
    UDTMultiplexer_Release(&mux);
    MUTEX_LOCK(s->Mutex);
}

// Builds the 48-byte request: the seven handshake words, a zero cookie and the
// address we ask for (deployed listeners want the full size).
static void BuildRequest(UDTSocketStruct *s) {
    // The packet is kept while the connect runs; Connect or Close destroys it, and the next
    // attempt makes a new one.
    if (s->Handshake == nullptr) {
        Packet_Create(&s->Handshake);
        Packet_SetPayloadSize(s->Handshake, UDT_HANDSHAKE_FULL_WORDS * 4);
    }
    UDTPacketStruct *p = s->Handshake;
    int32_t *w = reinterpret_cast<int32_t *>(p->Payload);
    memset(w, 0, UDT_HANDSHAKE_FULL_WORDS * 4);
    unsigned seed = (unsigned)time(nullptr) ^ (unsigned)s->Id;
    // Spreads 15 random bits over the positive 32-bit range: 1 gives 65535 and 32767 gives
    // 2147418111. The product needs 64 bits, as 32767 * 0x7FFFFFFF does not fit in 32.
    s->Isn = (int32_t)((int64_t)(rand_r(&seed) & 0x7FFF) * 0x7FFFFFFF / 32768);
    w[0] = 4;
    w[1] = 1;
    w[2] = s->Isn;
    w[3] = s->Mss;
    // The smaller of the two limits, in packets. By default both are 25600; after
    // SetReceiveBufferSize(1000000) the receive buffer is 686 packets and that is what is offered.
    w[4] = s->RecvBufferSize < s->FlightFlagSize ? s->RecvBufferSize : s->FlightFlagSize;
    w[5] = 1;
    w[6] = s->Id;
    // Only the first of the four address words is filled for IPv4; the rest, and the cookie in
    // w[7], keep the zero from the memset.
    memcpy(&w[8], s->Peer.Ip, 4);
    p->PayloadLength = UDT_HANDSHAKE_FULL_WORDS * 4;
    Packet_SetControlType(p, UDT_CTRL_HANDSHAKE);
    p->Header[1] = p->Header[2] = 0;
    // The listener is addressed as 0, since the id of the peer's socket is not known before it
    // answers. This is why no socket should have that id.
    Packet_SetDestination(p, 0);
}

// Starts a connect and, on a blocking socket, waits for its end. A non-blocking caller gets 1 with
// UDT_ERROR_WOULD_BLOCK and calls again for the outcome: the later call skips the start, because
// the state is no longer Bound, and reports Connected, still Connecting or the failure.
int UDTSocket_Connect(UDTSocketStruct *s, const uint8_t address[4], int port) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(address);
    if (s->State == UDT_STATE_OPENED) {
        static const uint8_t any[4] = {0, 0, 0, 0};
        // A socket that was only opened gets any local address and a port picked by the system.
        if (!UDTSocket_Bind(s, any, 0)) {
            return 0;
        }
    }
    MUTEX_LOCK(s->Mutex);
    if (s->State == UDT_STATE_BOUND) {
        memcpy(s->Peer.Ip, address, 4);
        s->Peer.Port = port;
        BuildRequest(s);
        s->ConnectStart = Zyl_GetSeconds();
        UDTCore_GetConnectTimes(&s->ConnectTimeout, &s->HandshakeInterval);
        s->ConnectError = 0;
        // The state and the request packet are complete before the worker hears of the socket, as
        // it may act on it as soon as the request is posted.
        s->State = UDT_STATE_CONNECTING;
        MUTEX_UNLOCK(s->Mutex);
        UDTMultiplexer_Request(s->Mux, UDT_REQUEST_ADD, s, 0, 0);
        MUTEX_LOCK(s->Mutex);
    }
    // The state may have changed while the mutex was free, so it is tested before the first wait
    // and again after each wake-up.
    while (s->State == UDT_STATE_CONNECTING && s->Blocking) {
        CondVar_Wait(s->SendCond, s->Mutex, -1);
    }
    int state = s->State, error = s->ConnectError;
    // A failure is reported once: the socket goes back to Bound and keeps its port, so the next
    // Connect call starts a new attempt.
    if (state == UDT_STATE_FAILED) {
        Packet_Destroy(&s->Handshake);
        s->State = UDT_STATE_BOUND;
    }
    MUTEX_UNLOCK(s->Mutex);
    switch (state) {
    case UDT_STATE_CONNECTED:
        return Succeed(0);
    case UDT_STATE_CONNECTING:
        return Succeed(UDT_ERROR_WOULD_BLOCK);
    case UDT_STATE_FAILED:
        return Fail(error ? error : UDT_ERROR_REFUSED);
    default:
        return Fail(UDT_ERROR_INVALID);
    }
}

// Turns a Bound socket into a listener; on one that already listens it does nothing and succeeds.
int UDTSocket_Listen(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    if (s->State == UDT_STATE_LISTENING) {
        MUTEX_UNLOCK(s->Mutex);
        return Succeed(0);
    }
    if (s->State != UDT_STATE_BOUND) {
        MUTEX_UNLOCK(s->Mutex);
        return Fail(UDT_ERROR_NOT_SOCKET);
    }
    // Made before the worker learns of the listener, so there is a queue for the first connection.
    // If the request below fails, the socket stays Bound and the next Listen uses this queue
    // again.
    if (s->AcceptQueue == nullptr) {
        Hash_Create(&s->AcceptQueue);
        Hash_SetPrime(s->AcceptQueue, s->Backlog);
    }
    MUTEX_UNLOCK(s->Mutex);
    if (!UDTMultiplexer_Request(s->Mux, UDT_REQUEST_LISTENER, s, 0, 1)) {
        return Fail(UDT_ERROR_IN_USE);
    }
    MUTEX_LOCK(s->Mutex);
    s->State = UDT_STATE_LISTENING;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

// Hands over the first queued connection, and from then on the caller must destroy it. A
// non-blocking socket with an empty queue returns 1 with *newSocket null and
// UDT_ERROR_WOULD_BLOCK.
int UDTSocket_Accept(UDTSocketStruct *s, UDTSocketStruct **newSocket) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(newSocket);
    *newSocket = nullptr;
    MUTEX_LOCK(s->Mutex);
    for (;;) {
        // Tested again after each wait: CloseListener changes the state and signals RecvCond,
        // which is how a blocked Accept gets out. The test also guards the queue pointer, which is
        // null once closing has begun.
        if (s->State != UDT_STATE_LISTENING) {
            MUTEX_UNLOCK(s->Mutex);
            return Fail(UDT_ERROR_NOT_SOCKET);
        }
        UDTHashEntry *e = Hash_First(s->AcceptQueue);
        if (e != nullptr) {
            *newSocket = static_cast<UDTSocketStruct *>(e->Value);
            Hash_Remove(s->AcceptQueue, e->Key);
            MUTEX_UNLOCK(s->Mutex);
            return Succeed(0);
        }
        if (!s->Blocking) {
            MUTEX_UNLOCK(s->Mutex);
            return Succeed(UDT_ERROR_WOULD_BLOCK);
        }
        CondVar_Wait(s->RecvCond, s->Mutex, -1);
    }
}

// Listening: stop accepting, destroy the connections nobody took, give up the port.
static void CloseListener(UDTSocketStruct *s) {
    s->State = UDT_STATE_CLOSING;
    // The queue is taken off the socket under the mutex, so from here on no Accept can reach the
    // connections about to be destroyed.
    UDTHashStruct *queue = s->AcceptQueue;
    s->AcceptQueue = nullptr;
    MUTEX_UNLOCK(s->Mutex);
    CondVar_Signal(s->RecvCond, 1);
    UDTMultiplexer_Request(s->Mux, UDT_REQUEST_LISTENER, nullptr, 0, 1);
    while (queue != nullptr && Hash_First(queue) != nullptr) {
        UDTSocketStruct *n = static_cast<UDTSocketStruct *>(Hash_First(queue)->Value);
        // The queue is keyed by socket id. The entry is removed first because the id cannot be
        // read once the socket is destroyed.
        Hash_Remove(queue, (uint32_t)n->Id);
        UDTSocket_Destroy(&n);
    }
    Hash_Destroy(&queue);
    MUTEX_LOCK(s->Mutex);
    Detach(s);
}

static void CloseConnecting(UDTSocketStruct *s) {
    // The code that a blocked Connect returns if it wakes while the state is still Failed.
    s->ConnectError = UDT_ERROR_NOT_SOCKET;
    s->State = UDT_STATE_FAILED;
    MUTEX_UNLOCK(s->Mutex);
    CondVar_Signal(s->SendCond, 1);
    // The worker has to drop the socket before the handshake packet is destroyed, since it may
    // still be sending it.
    UDTMultiplexer_Request(s->Mux, UDT_REQUEST_REMOVE, s, 0, 1);
    MUTEX_LOCK(s->Mutex);
    Packet_Destroy(&s->Handshake);
    Detach(s);
}

// Connected or Broken: linger for unacknowledged data, say goodbye, give up the port.
// The receive buffer stays so that data already received can still be read.
static void CloseConnection(UDTSocketStruct *s) {
    int wasConnected = s->State == UDT_STATE_CONNECTED;
    s->State = UDT_STATE_CLOSING;
    // Wakes blocked writers and readers. They find a state other than Connected and leave, though
    // a reader first takes data that has already arrived.
    CondVar_Signal(s->SendCond, 1);
    CondVar_Signal(s->RecvCond, 1);
    if (wasConnected) {
        // Lingering applies only to a connection that was alive, with Linger set and data still
        // unacknowledged. The wait frees the mutex, so the worker can go on delivering, and a
        // state other than Closing ends it.
        while (s->Linger > 0 && s->State == UDT_STATE_CLOSING &&
               SendBuffer_GetPending(s->SendBuffer) > 0) {
            CondVar_Wait(s->RecvCond, s->Mutex, s->Linger * 1000);
        }
        // No goodbye is sent if the state changed during the linger.
        if (s->State == UDT_STATE_CLOSING) {
            UDTCore_SendControl(s, UDT_CTRL_SHUTDOWN, 0, nullptr, 0);
        }
    }
    MUTEX_UNLOCK(s->Mutex);
    UDTMultiplexer_Request(s->Mux, UDT_REQUEST_REMOVE, s, 0, 1);
    MUTEX_LOCK(s->Mutex);
    // Keeps the measured round trip and link capacity under the peer's address before the socket's
    // state is torn down.
    PeerHistory_Store(s->Peer.Ip, s->Rtt, s->LinkCapacity);
    // Must come before the tear-down, while the data that arrived in order can still be made
    // readable.
    UDTCore_ReleaseInOrder(s);
    UDTCore_TearDown(s);
    Detach(s);
}

// Ends whatever the socket is doing and returns it to New, from where it can be opened again.
// Closing a New socket succeeds; a second Close while another thread is still closing fails with
// UDT_ERROR_INVALID. The helpers may free the mutex for a while but return with it held.
int UDTSocket_Close(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    int result = 1;
    switch (s->State) {
    case UDT_STATE_NEW:
        break;
    case UDT_STATE_OPENED:
        s->State = UDT_STATE_NEW;
        break;
    case UDT_STATE_BOUND:
    case UDT_STATE_FAILED:
        Packet_Destroy(&s->Handshake);
        Detach(s);
        break;
    case UDT_STATE_LISTENING:
        CloseListener(s);
        break;
    case UDT_STATE_CONNECTING:
        CloseConnecting(s);
        break;
    case UDT_STATE_CONNECTED:
    case UDT_STATE_BROKEN:
        CloseConnection(s);
        break;
    case UDT_STATE_CLOSING:
    case UDT_STATE_CLOSED:
        result = 0;
        break;
    default:
        ZYL_FATAL("Unknown socket status: %d\n", s->State);
    }
    MUTEX_UNLOCK(s->Mutex);
    return result ? Succeed(0) : Fail(UDT_ERROR_INVALID);
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

int UDTSocket_Write(UDTSocketStruct *s, const void *data, int length, int *written) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(written);
    *written = 0;
    if (length > 0) {
        ZYL_CHECK_PTR(data);
    }
    MUTEX_LOCK(s->Mutex);
    int code = 0, becameSendable = 0;
    while (length > 0) {
        if (s->State != UDT_STATE_CONNECTED) {
            code = UDT_ERROR_NOT_CONNECTED;
            break;
        }
        // A used-up rate limit does not block, even on a blocking socket: the call returns 1 with
        // UDT_ERROR_WOULD_BLOCK, and UDTSocket_GetWriteDelay tells how long to hold off.
        int allowed = RateAccount_Allowance(&s->SendAccount, length, Zyl_GetTickSeconds());
        if (allowed <= 0) {
            code = UDT_ERROR_WOULD_BLOCK;
            break;
        }
        if (SendBuffer_GetRoom(s->SendBuffer) > 0) {
            SendBuffer_Append(s->SendBuffer, data, allowed, written, &becameSendable);
            RateAccount_Count(&s->SendAccount, *written, Zyl_GetTickSeconds());
            break;
        }
        if (!s->Blocking || s->SendTimeout == 0) {
            code = UDT_ERROR_WOULD_BLOCK;
            break;
        }
        CondVar_Wait(s->SendCond, s->Mutex, s->SendTimeout);
    }
    // Copied under the mutex because Detach sets s->Mux to null; the request is then posted with
    // the mutex free.
    UDTMultiplexerStruct *mux = s->Mux;
    MUTEX_UNLOCK(s->Mutex);
    // The worker is told only when the append made the socket sendable, so a stream of small
    // writes does not post a request each time.
    if (becameSendable) {
        UDTMultiplexer_Request(mux, UDT_REQUEST_SEND, s, 0, 0);
    }
    return code == UDT_ERROR_NOT_CONNECTED ? Fail(code) : Succeed(code);
}

// Returns data as soon as there is some, up to length and the rate limit, and does not wait to
// fill the buffer.
int UDTSocket_Read(UDTSocketStruct *s, void *data, int length, int *read) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(read);
    *read = 0;
    if (length > 0) {
        ZYL_CHECK_PTR(data);
    }
    MUTEX_LOCK(s->Mutex);
    int code = 0, askForAck = 0;
    while (length > 0) {
        // Data is looked for before the state, so what arrived before a break or a close can still
        // be read; UDT_ERROR_NOT_CONNECTED comes only once the buffer is empty.
        if (s->RecvBuffer != nullptr && RecvBuffer_HasData(s->RecvBuffer)) {
            int allowed = RateAccount_Allowance(&s->RecvAccount, length, Zyl_GetTickSeconds());
            if (allowed <= 0) {
                code = UDT_ERROR_WOULD_BLOCK;
                break;
            }
            RecvBuffer_Read(s->RecvBuffer, data, allowed, read);
            RateAccount_Count(&s->RecvAccount, *read, Zyl_GetTickSeconds());
            // The peer may be stopped at the window we reported last: the worker
            // reports the room this read made (once until that ACK goes out).
            askForAck = s->State == UDT_STATE_CONNECTED && !s->WindowUpdateAsked &&
                        UDTCore_WindowUpdateDue(s);
            s->WindowUpdateAsked |= askForAck;
            break;
        }
        if (s->State != UDT_STATE_CONNECTED) {
            code = UDT_ERROR_NOT_CONNECTED;
            break;
        }
        if (!s->Blocking || s->RecvTimeout == 0) {
            code = UDT_ERROR_WOULD_BLOCK;
            break;
        }
        CondVar_Wait(s->RecvCond, s->Mutex, s->RecvTimeout);
    }
    UDTMultiplexerStruct *mux = s->Mux;
    MUTEX_UNLOCK(s->Mutex);
    if (askForAck) {
        UDTMultiplexer_Request(mux, UDT_REQUEST_ACK, s, 0, 0);
    }
    // Of the codes set above, only a lost connection makes the call return 0; having to wait is a
    // success with *read at 0.
    return code == UDT_ERROR_NOT_CONNECTED ? Fail(code) : Succeed(code);
}

// ---------------------------------------------------------------------------
// Addresses and settings
// ---------------------------------------------------------------------------

int UDTSocket_GetPeerName(UDTSocketStruct *s, uint8_t address[4], int *port) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(port);
    memset(address, 0, 4);
    *port = 0;
    MUTEX_LOCK(s->Mutex);
    int ok = s->State == UDT_STATE_CONNECTED;
    if (ok) {
        memcpy(address, s->Peer.Ip, 4);
        *port = s->Peer.Port;
    }
    MUTEX_UNLOCK(s->Mutex);
    return ok ? Succeed(0) : Fail(UDT_ERROR_NOT_CONNECTED);
}

int UDTSocket_GetSockName(UDTSocketStruct *s, uint8_t address[4], int *port) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(port);
    memset(address, 0, 4);
    *port = 0;
    MUTEX_LOCK(s->Mutex);
    // The mutex is held through the channel call, since Detach could otherwise give the
    // multiplexer back in between.
    int ok = s->State != UDT_STATE_NEW && s->State != UDT_STATE_OPENED && s->Mux != nullptr &&
             Channel_GetLocalAddress(UDTMultiplexer_GetChannel(s->Mux), address, port);
    MUTEX_UNLOCK(s->Mutex);
    return ok ? Succeed(0) : Fail(UDT_ERROR_NOT_CONNECTED);
}

int UDTSocket_GetRemoteAddress(UDTSocketStruct *s, uint8_t address[4], int *port) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(port);
    memcpy(address, s->Peer.Ip, 4);
    *port = s->Peer.Port;
    return Succeed(0);
}

int UDTSocket_GetAddressString(UDTSocketStruct *s, char *buffer, int size) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(buffer);
    Zyl_FormatString(buffer, size, "%d.%d.%d.%d:%d", s->Peer.Ip[0], s->Peer.Ip[1], s->Peer.Ip[2],
                     s->Peer.Ip[3], s->Peer.Port);
    return Succeed(0);
}

int UDTSocket_GetChannelSocket(UDTSocketStruct *s, SocketStruct **channelSocket) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(channelSocket);
    *channelSocket = nullptr;
    MUTEX_LOCK(s->Mutex);
    // Offered only to Bound and Listening sockets; one that is connecting or connected gets
    // UDT_ERROR_INVALID and a null pointer.
    int ok = (s->State == UDT_STATE_BOUND || s->State == UDT_STATE_LISTENING) &&
             Channel_GetSocket(UDTMultiplexer_GetChannel(s->Mux), channelSocket);
    MUTEX_UNLOCK(s->Mutex);
    return ok ? Succeed(0) : Fail(UDT_ERROR_INVALID);
}

int UDTSocket_SetBlocking(UDTSocketStruct *s, int blocking) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    s->Blocking = blocking ? 1 : 0;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

// Runs set under the mutex when the state is New, Opened (or Bound when allowBound).
static int SetBeforeUse(UDTSocketStruct *s, int allowBound, int *field, int value) {
    MUTEX_LOCK(s->Mutex);
    int ok = s->State == UDT_STATE_NEW || s->State == UDT_STATE_OPENED ||
             (allowBound && s->State == UDT_STATE_BOUND);
    if (ok) {
        *field = value;
    }
    MUTEX_UNLOCK(s->Mutex);
    return ok ? Succeed(0) : Fail(UDT_ERROR_INVALID);
}

int UDTSocket_SetReuseAddress(UDTSocketStruct *s, int allow) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    return SetBeforeUse(s, 0, &s->Reuse, allow ? 1 : 0);
}

// Allowed in any state, as the value is read only when a connection is closed. Zero seconds is the
// same as off.
int UDTSocket_SetLinger(UDTSocketStruct *s, int on, int seconds) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    s->Linger = on ? seconds : 0;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

// Listen uses the value when it makes the accept queue, so a later change does not resize an
// existing one.
int UDTSocket_SetBacklog(UDTSocketStruct *s, int backlog) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    if (backlog < 1) {
        return Fail(UDT_ERROR_INVALID);
    }
    MUTEX_LOCK(s->Mutex);
    s->Backlog = backlog;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_SetSendBufferSize(UDTSocketStruct *s, int bytes) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    if (bytes < 1) {
        return Fail(UDT_ERROR_INVALID);
    }
    return SetBeforeUse(s, 1, &s->SendBufferSize, bytes);
}

int UDTSocket_SetReceiveBufferSize(UDTSocketStruct *s, int bytes) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    if (bytes < 1) {
        return Fail(UDT_ERROR_INVALID);
    }
    // Bytes become whole packets, rounded down, with 32 as the least: 46592 bytes or fewer give
    // 32, and 1000000 / 1456 gives 686. GetReceiveBufferSize then reports 686 * 1456 = 998816, not
    // the number that was set.
    int packets = bytes > 32 * s->PayloadSize ? bytes / s->PayloadSize : 32;
    return SetBeforeUse(s, 1, &s->RecvBufferSize, packets);
}

int UDTSocket_SetTimeouts(UDTSocketStruct *s, int receive, int send, int accept) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    // Accept has no time-out of its own and waits without limit, so only a negative value is
    // taken; GetTimeouts always reports -1 for it.
    if (accept >= 0) {
        return Fail(UDT_ERROR_INVALID);
    }
    MUTEX_LOCK(s->Mutex);
    s->RecvTimeout = receive < 0 ? -1 : receive;
    s->SendTimeout = send < 0 ? -1 : send;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_GetBacklog(UDTSocketStruct *s, int *backlog) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(backlog);
    *backlog = s->Backlog;
    return Succeed(0);
}

int UDTSocket_GetSendBufferSize(UDTSocketStruct *s, int *bytes) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(bytes);
    *bytes = s->SendBufferSize;
    return Succeed(0);
}

int UDTSocket_GetReceiveBufferSize(UDTSocketStruct *s, int *bytes) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(bytes);
    *bytes = s->RecvBufferSize * s->PayloadSize;
    return Succeed(0);
}

int UDTSocket_GetTimeouts(UDTSocketStruct *s, int *receive, int *send, int *accept) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    ZYL_CHECK_PTR(accept);
    *receive = s->RecvTimeout;
    *send = s->SendTimeout;
    *accept = -1;
    return Succeed(0);
}

// ---------------------------------------------------------------------------
// Statistics and errors
// ---------------------------------------------------------------------------

int UDTSocket_ResetStatistics(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    // One reading of the clock serves both accounts and ResetTime, so the average rates count from
    // the same instant. This is the tick clock used by all rate accounting; connect times use
    // Zyl_GetSeconds, and the two must not be mixed.
    double now = Zyl_GetTickSeconds();
    RateAccount_Reset(&s->RecvAccount, now);
    RateAccount_Reset(&s->SendAccount, now);
    s->ResetTime = now;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_GetByteTotals(UDTSocketStruct *s, uint64_t *received, uint64_t *sent) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(received);
    ZYL_CHECK_PTR(sent);
    MUTEX_LOCK(s->Mutex);
    *received = s->RecvAccount.Total;
    *sent = s->SendAccount.Total;
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_GetAverageRates(UDTSocketStruct *s, double *receive, double *send) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    MUTEX_LOCK(s->Mutex);
    int result = RateAccount_AverageRates(&s->RecvAccount, &s->SendAccount, s->ResetTime,
                                          Zyl_GetTickSeconds(), receive, send);
    MUTEX_UNLOCK(s->Mutex);
    // When no average can be given the call returns 0 while the last error is 0, so only the
    // return value tells.
    return result == 1 ? Succeed(0) : Fail(0);
}

int UDTSocket_GetPeakRates(UDTSocketStruct *s, double *receive, double *send) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    MUTEX_LOCK(s->Mutex);
    RateAccount_PeakRates(&s->RecvAccount, &s->SendAccount, receive, send);
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_GetCurrentRates(UDTSocketStruct *s, double *receive, double *send) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    MUTEX_LOCK(s->Mutex);
    RateAccount_CurrentRates(&s->RecvAccount, &s->SendAccount, Zyl_GetTickSeconds(), receive, send);
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_GetRateLimits(UDTSocketStruct *s, int *receive, int *send) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(receive);
    ZYL_CHECK_PTR(send);
    MUTEX_LOCK(s->Mutex);
    RateAccount_GetLimits(&s->RecvAccount, &s->SendAccount, receive, send);
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

int UDTSocket_SetRateLimits(UDTSocketStruct *s, int receive, int send) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    MUTEX_LOCK(s->Mutex);
    RateAccount_SetLimits(&s->RecvAccount, &s->SendAccount, receive, send);
    MUTEX_UNLOCK(s->Mutex);
    return Succeed(0);
}

// The account must belong to s, as it is read under that socket's mutex. The result is passed on
// as it is, and the last error is left alone.
static int Delay(UDTSocketStruct *s, const RateAccount *a, int *milliseconds) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    ZYL_CHECK_PTR(milliseconds);
    MUTEX_LOCK(s->Mutex);
    int result = RateAccount_DelayMs(a, Zyl_GetTickSeconds(), milliseconds);
    MUTEX_UNLOCK(s->Mutex);
    return result;
}

int UDTSocket_GetReadDelay(UDTSocketStruct *s, int *milliseconds) {
    return Delay(s, &s->RecvAccount, milliseconds);
}

int UDTSocket_GetWriteDelay(UDTSocketStruct *s, int *milliseconds) {
    return Delay(s, &s->SendAccount, milliseconds);
}

// The socket is only checked for its tag; the code returned is that of the calling thread's last
// call, on whichever socket that was.
int UDTSocket_GetLastError(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    return t_lastError;
}

const char *UDTSocket_GetErrorString(int code) {
    return Socket_GetErrorString(code);
}

const char *UDTSocket_GetLastErrorString(UDTSocketStruct *s) {
    ZYL_CHECK_TAG(s, UDTSocketTag);
    return Socket_GetErrorString(t_lastError);
}

// ---------------------------------------------------------------------------
// Select sets and Wait
// ---------------------------------------------------------------------------

struct UDTSelectEntry {
    int Ready;
    UDTSocketStruct *Socket;
};

// The first Count entries are in use, in the order they were added. The set does not own its
// sockets, and a wait uses each pointer, so a socket has to be removed before it is destroyed.
struct UDTSelectStruct {
    const char *Tag;
    int Count;
    UDTSelectEntry Entries[UDT_SELECT_CAPACITY];
};

int UDTSelect_Create(UDTSelectStruct **set) {
    ZYL_CHECK_PTR(set);
    *set = ZYL_NEW(UDTSelectStruct);
    (*set)->Tag = UDTSelectTag;
    return Succeed(0);
}

int UDTSelect_Destroy(UDTSelectStruct **set) {
    ZYL_CHECK_PTR(set);
    if (*set != nullptr) {
        ZYL_CHECK_TAG(*set, UDTSelectTag);
        (*set)->Tag = Zyl_DeadTag;
        ZYL_FREE(*set, sizeof(UDTSelectStruct));
    }
    return Succeed(0);
}

int UDTSelect_GetCapacity(UDTSelectStruct *set, int *capacity) {
    ZYL_CHECK_TAG(set, UDTSelectTag);
    ZYL_CHECK_PTR(capacity);
    *capacity = UDT_SELECT_CAPACITY;
    return Succeed(0);
}

// Copies the Ready marks along with the sockets, so a copy made after a wait starts out with the
// same answers.
int UDTSelect_Copy(UDTSelectStruct *destination, UDTSelectStruct *source) {
    ZYL_CHECK_TAG(destination, UDTSelectTag);
    ZYL_CHECK_TAG(source, UDTSelectTag);
    destination->Count = source->Count;
    memcpy(destination->Entries, source->Entries, sizeof destination->Entries);
    return Succeed(0);
}

int UDTSelect_Clear(UDTSelectStruct *set) {
    ZYL_CHECK_TAG(set, UDTSelectTag);
    set->Count = 0;
    memset(set->Entries, 0, sizeof set->Entries);
    return Succeed(0);
}

// Repeats are not looked for: a socket added twice has two entries and counts twice in a wait. A
// full set is an error.
int UDTSelect_Add(UDTSelectStruct *set, UDTSocketStruct *socket) {
    ZYL_CHECK_TAG(set, UDTSelectTag);
    ZYL_CHECK_TAG(socket, UDTSocketTag);
    if (set->Count >= UDT_SELECT_CAPACITY) {
        return Fail(UDT_ERROR_INVALID);
    }
    set->Entries[set->Count].Ready = 0;
    set->Entries[set->Count].Socket = socket;
    set->Count++;
    return Succeed(0);
}

static int FindEntry(const UDTSelectStruct *set, const UDTSocketStruct *socket) {
    for (int i = 0; i < set->Count; i++) {
        if (set->Entries[i].Socket == socket) {
            return i;
        }
    }
    return -1;
}

int UDTSelect_Remove(UDTSelectStruct *set, UDTSocketStruct *socket) {
    ZYL_CHECK_TAG(set, UDTSelectTag);
    int i = FindEntry(set, socket);
    if (i < 0) {
        return Fail(UDT_ERROR_INVALID);
    }
    // With Count 5 and i 1, three entries move down; the freed last place is then blanked so that
    // no old pointer or mark stays behind. Only the first entry of a repeated socket goes.
    memmove(&set->Entries[i], &set->Entries[i + 1],
            sizeof(UDTSelectEntry) * (size_t)(set->Count - i - 1));
    set->Count--;
    set->Entries[set->Count].Ready = 0;
    set->Entries[set->Count].Socket = nullptr;
    return Succeed(0);
}

// Tells whether the last wait found the socket ready, not whether it is a member: a listed socket
// that is not ready gives 0, just like one not in the set.
int UDTSelect_IsSet(UDTSelectStruct *set, UDTSocketStruct *socket) {
    ZYL_CHECK_TAG(set, UDTSelectTag);
    int i = FindEntry(set, socket);
    return i < 0 ? 0 : set->Entries[i].Ready;
}

static int ReadReady(UDTSocketStruct *s) {
    MUTEX_LOCK(s->Mutex);
    // In any state but Connected and Listening the socket counts as readable, because Read would
    // return at once there, with leftover data or an error, instead of waiting.
    int ready = 1;
    if (s->State == UDT_STATE_CONNECTED) {
        ready = RecvBuffer_HasData(s->RecvBuffer);
    } else if (s->State == UDT_STATE_LISTENING) {
        ready = s->AcceptQueue != nullptr && Hash_GetCount(s->AcceptQueue) > 0;
    }
    MUTEX_UNLOCK(s->Mutex);
    return ready;
}

static int WriteReady(UDTSocketStruct *s) {
    MUTEX_LOCK(s->Mutex);
    // Not writable while connecting, so a write set can be used to wait for the end of a connect,
    // whether it succeeds or fails; a further Connect call then tells which.
    int ready = s->State != UDT_STATE_CONNECTING;
    if (s->State == UDT_STATE_CONNECTED) {
        ready = SendBuffer_GetRoom(s->SendBuffer) > 0;
    }
    MUTEX_UNLOCK(s->Mutex);
    return ready;
}

static int MarkReady(UDTSelectStruct *set, int (*ready)(UDTSocketStruct *)) {
    int marks = 0;
    for (int i = 0; set != nullptr && i < set->Count; i++) {
        // An entry still marked from an earlier wait counts without being asked again, so a set
        // used in a loop has to be cleared and filled anew to get fresh answers.
        if (set->Entries[i].Ready || ready(set->Entries[i].Socket)) {
            set->Entries[i].Ready = 1;
            marks++;
        }
    }
    return marks;
}

// Waits by asking every socket about once a millisecond, taking each socket's mutex in turn.
// Members stay in the sets and the ready ones are marked, while *count adds up both sets. A
// time-out returns 0 with UDT_ERROR_WOULD_BLOCK, unlike Read and Write, which return 1 with that
// code.
int UDTSocket_Wait(UDTSelectStruct *readSet, UDTSelectStruct *writeSet, UDTSelectStruct *errorSet,
                   int *cancel, int timeout, int *count) {
    ZYL_CHECK_PTR(cancel);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (readSet != nullptr) {
        ZYL_CHECK_TAG(readSet, UDTSelectTag);
    }
    if (writeSet != nullptr) {
        ZYL_CHECK_TAG(writeSet, UDTSelectTag);
    }
    int empty = (readSet == nullptr || readSet->Count == 0) &&
                (writeSet == nullptr || writeSet->Count == 0);
    // Error sets are not supported and must be null, and at least one socket has to be watched.
    if (errorSet != nullptr || empty) {
        return Fail(UDT_ERROR_INVALID);
    }
    double deadline = Zyl_GetSeconds() + timeout / 1000.0;
    for (;;) {
        // Both sets are gone through in each round, so a socket that is readable and writable gets
        // both marks and counts as 2.
        int marks = MarkReady(readSet, ReadReady) + MarkReady(writeSet, WriteReady);
        if (marks > 0) {
            *count = marks;
            return Succeed(0);
        }
        // Tested after the sockets have been asked, so a time-out of 0 or less still makes one
        // full check before giving up.
        if (timeout <= 0 || Zyl_GetSeconds() >= deadline) {
            return Fail(UDT_ERROR_WOULD_BLOCK);
        }
        Zyl_SleepMilliseconds(1);
    }
}
