// The transport layer: two static operation tables (plain sockets, reliable
// UDP) and the tagged records that pick one by type. No state, threads or locks
// of its own: the socket implementations behind the slots do their own locking.
#include "engine/transport.h"

#include "core/zyl.h"
#include "engine/transport_internal.h"
#include "net/socket.h"
#include "net/udt.h"

// Lets callers use a plain socket or a reliable UDP socket through one interface. A record holds a
// type, the index of that type's operation table and an untyped handle; a public call checks the
// record's tag, picks the table by index and passes the handle to a thin adapter, which casts it
// back and calls the real implementation. A record needs its type set before it is used, and that
// step creates the socket or set behind it. Readiness sets follow the same pattern and must have
// the same type as the transports put in them. A few calls bypass the tables because they exist
// for plain sockets alone or differ by type.
const char TransportTag[] = "TransportStruct";
// A tag of its own, so that a set handed in where a transport is expected carries the wrong mark.
const char TransportSelectTag[] = "TransportSelectStruct";

// Indexed by type minus 1, like Transport_Ops, so both arrays must keep the same order. The tables
// are filled by position: neighbours with equal signatures, such as GetPeerName and GetSockName,
// could be swapped without the compiler noticing.
static const char *const kTransportNames[TRANSPORT_TYPE_COUNT] = {"Normal", "UDT"};

// ---------------------------------------------------------------------------
// Plain sockets
// ---------------------------------------------------------------------------

static SocketStruct *Sock(void *handle) {
    // The compiler cannot check this cast. It holds because a record's handle is created by the
    // same table that later receives it, or is attached to a record of plain type.
    return static_cast<SocketStruct *>(handle);
}

static SocketSelectStruct *SockSet(void *handle) {
    // A null handle stays null through the cast, which the wait adapter relies on for sets that
    // are left out.
    return static_cast<SocketSelectStruct *>(handle);
}

// The adapters exist because the slots take untyped handles: calling a function with typed
// parameters through a pointer of another type would be undefined behaviour.
static int Normal_SelectGetCapacity(void *set, int *capacity) {
    return SocketSelect_GetCapacity(SockSet(set), capacity);
}
static int Normal_SelectCopy(void *destination, void *source) {
    return SocketSelect_Copy(SockSet(destination), SockSet(source));
}
static int Normal_SelectClear(void *set) {
    return SocketSelect_Clear(SockSet(set));
}
// A set and a socket are both plain void pointers here, so swapping them compiles. The slot takes
// the set first, while Transport_SelectAdd takes the transport first.
static int Normal_SelectAdd(void *set, void *sock) {
    return SocketSelect_Add(SockSet(set), Sock(sock));
}
static int Normal_SelectRemove(void *set, void *sock) {
    return SocketSelect_Remove(SockSet(set), Sock(sock));
}
static int Normal_SelectIsSet(void *set, void *sock) {
    return SocketSelect_IsSet(SockSet(set), Sock(sock));
}
// Any of the sets may be null, and so may cancel, which is handed on as it is; the UDP counterpart
// replaces a null cancel.
static int Normal_Wait(void *readSet, void *writeSet, void *errorSet, int *cancel, int timeoutMs,
                       int *ready) {
    return Socket_Wait(SockSet(readSet), SockSet(writeSet), SockSet(errorSet), cancel, timeoutMs,
                       ready);
}
// A typed local is needed because the address of a void pointer does not convert to the address of
// a typed one. The result is copied out even on failure, and is then null unless the create call
// wrote something.
static int Normal_SelectCreate(void **set) {
    SocketSelectStruct *s = nullptr;
    int result = SocketSelect_Create(&s);
    *set = s;
    return result;
}
// The handle goes through a local and back, so the caller's field ends up with whatever the
// destroy call left in it.
static int Normal_SelectDestroy(void **set) {
    SocketSelectStruct *s = SockSet(*set);
    int result = SocketSelect_Destroy(&s);
    *set = s;
    return result;
}
// The protocol matters to this adapter; the UDP one ignores it.
static int Normal_Open(void *sock, int protocol) {
    return Socket_Open(Sock(sock), protocol);
}
static int Normal_IsOpen(void *sock) {
    return Socket_IsOpen(Sock(sock));
}
static int Normal_IsAccepted(void *sock) {
    return Socket_IsAccepted(Sock(sock));
}
// The address is four bytes, an IPv4 address. The array size in the parameter is documentation,
// since the compiler passes a pointer.
static int Normal_Bind(void *sock, const uint8_t address[4], int port) {
    return Socket_Bind(Sock(sock), address, port);
}
static int Normal_Connect(void *sock, const uint8_t address[4], int port) {
    return Socket_Connect(Sock(sock), address, port);
}
static int Normal_Listen(void *sock) {
    return Socket_Listen(Sock(sock));
}
// The new socket is reported apart from the result, so success with a null socket can be told from
// success with a connection. Transport_Accept tests both.
static int Normal_Accept(void *sock, void **newSock) {
    SocketStruct *accepted = nullptr;
    int result = Socket_Accept(Sock(sock), &accepted);
    *newSock = accepted;
    return result;
}
// The handle is passed by value, so closing leaves it in the record; the object behind it stays
// owned until Destroy.
static int Normal_Close(void *sock) {
    return Socket_Close(Sock(sock));
}
// The result tells success and written tells how much, so a short write need not be a failure.
// Transport_WriteGather depends on that split.
static int Normal_Write(void *sock, const void *data, int length, int *written) {
    return Socket_Write(Sock(sock), data, length, written);
}
static int Normal_Read(void *sock, void *data, int length, int *read) {
    return Socket_Read(Sock(sock), data, length, read);
}
// Shares its signature with the next two adapters, so their order in the table has to be checked
// by eye.
static int Normal_GetPeerName(void *sock, uint8_t address[4], int *port) {
    return Socket_GetPeerName(Sock(sock), address, port);
}
static int Normal_GetSockName(void *sock, uint8_t address[4], int *port) {
    return Socket_GetSockName(Sock(sock), address, port);
}
static int Normal_GetRemoteAddress(void *sock, uint8_t address[4], int *port) {
    return Socket_GetRemoteAddress(Sock(sock), address, port);
}
// The size of the buffer is a parameter at this level; the public wrapper fills in a fixed one.
static int Normal_GetAddressString(void *sock, char *buffer, int size) {
    return Socket_GetAddressString(Sock(sock), buffer, size);
}
// Takes the mode as a value, although the public wrapper of the same name passes 0.
static int Normal_SetBlocking(void *sock, int blocking) {
    return Socket_SetBlocking(Sock(sock), blocking);
}
static int Normal_SetReuseAddress(void *sock, int allow) {
    return Socket_SetReuseAddress(Sock(sock), allow);
}
static int Normal_SetLinger(void *sock, int on, int seconds) {
    return Socket_SetLinger(Sock(sock), on, seconds);
}
static int Normal_SetBacklog(void *sock, int backlog) {
    return Socket_SetBacklog(Sock(sock), backlog);
}
static int Normal_SetSendBufferSize(void *sock, int bytes) {
    return Socket_SetSendBufferSize(Sock(sock), bytes);
}
static int Normal_SetReceiveBufferSize(void *sock, int bytes) {
    return Socket_SetReceiveBufferSize(Sock(sock), bytes);
}
// The three values are handed on in the order given; Socket_SetTimeouts decides what the first two
// govern.
static int Normal_SetTimeouts(void *sock, int first, int second, int accept) {
    return Socket_SetTimeouts(Sock(sock), first, second, accept);
}
static int Normal_GetBacklog(void *sock, int *backlog) {
    return Socket_GetBacklog(Sock(sock), backlog);
}
static int Normal_GetSendBufferSize(void *sock, int *bytes) {
    return Socket_GetSendBufferSize(Sock(sock), bytes);
}
static int Normal_GetReceiveBufferSize(void *sock, int *bytes) {
    return Socket_GetReceiveBufferSize(Sock(sock), bytes);
}
static int Normal_GetTimeouts(void *sock, int *first, int *second, int *accept) {
    return Socket_GetTimeouts(Sock(sock), first, second, accept);
}
static int Normal_ResetStatistics(void *sock) {
    return Socket_ResetStatistics(Sock(sock));
}
// Received comes before sent. Both are uint64_t pointers, so a swapped pair would compile and
// exchange the totals.
static int Normal_GetByteTotals(void *sock, uint64_t *received, uint64_t *sent) {
    return Socket_GetByteTotals(Sock(sock), received, sent);
}
static int Normal_GetAverageRates(void *sock, double *receive, double *send) {
    return Socket_GetAverageRates(Sock(sock), receive, send);
}
static int Normal_GetPeakRates(void *sock, double *receive, double *send) {
    return Socket_GetPeakRates(Sock(sock), receive, send);
}
static int Normal_GetCurrentRates(void *sock, double *receive, double *send) {
    return Socket_GetCurrentRates(Sock(sock), receive, send);
}
// Limits are integers, unlike the measured rates above, which are doubles; receive comes first in
// both.
static int Normal_GetRateLimits(void *sock, int *receive, int *send) {
    return Socket_GetRateLimits(Sock(sock), receive, send);
}
static int Normal_SetRateLimits(void *sock, int receive, int send) {
    return Socket_SetRateLimits(Sock(sock), receive, send);
}
static int Normal_GetReadDelay(void *sock, int *ms) {
    return Socket_GetReadDelay(Sock(sock), ms);
}
static int Normal_GetWriteDelay(void *sock, int *ms) {
    return Socket_GetWriteDelay(Sock(sock), ms);
}
// Returns the error value itself instead of a success flag, unlike most adapters here.
static int Normal_GetLastError(void *sock) {
    return Socket_GetLastError(Sock(sock));
}
static const char *Normal_GetLastErrorString(void *sock) {
    return Socket_GetLastErrorString(Sock(sock));
}
// Makes the socket object alone; opening it is a separate step through Normal_Open.
static int Normal_Create(void **sock) {
    SocketStruct *s = nullptr;
    int result = Socket_Create(&s);
    *sock = s;
    return result;
}
// Uses the same local round trip as the set's destroy, so the record's handle reflects what
// Socket_Destroy left behind.
static int Normal_Destroy(void **sock) {
    SocketStruct *s = Sock(*sock);
    int result = Socket_Destroy(&s);
    *sock = s;
    return result;
}

// ---------------------------------------------------------------------------
// Reliable UDP
// ---------------------------------------------------------------------------

static UDTSocketStruct *Udt(void *handle) {
    // The counterpart of Sock for the second table; a plain socket passed here would be misread
    // without a compile error.
    return static_cast<UDTSocketStruct *>(handle);
}

static UDTSelectStruct *UdtSet(void *handle) {
    // As with plain sets, null passes through unchanged.
    return static_cast<UDTSelectStruct *>(handle);
}

// From here on the adapters mirror the plain ones slot by slot. A new slot needs an adapter in
// both groups and an entry at the same place in both tables.
static int Udt_SelectGetCapacity(void *set, int *capacity) {
    return UDTSelect_GetCapacity(UdtSet(set), capacity);
}
static int Udt_SelectCopy(void *destination, void *source) {
    return UDTSelect_Copy(UdtSet(destination), UdtSet(source));
}
static int Udt_SelectClear(void *set) {
    return UDTSelect_Clear(UdtSet(set));
}
// Both handles must come from the UDP table; Transport_CheckSameType ensures this for the public
// calls.
static int Udt_SelectAdd(void *set, void *sock) {
    return UDTSelect_Add(UdtSet(set), Udt(sock));
}
static int Udt_SelectRemove(void *set, void *sock) {
    return UDTSelect_Remove(UdtSet(set), Udt(sock));
}
static int Udt_SelectIsSet(void *set, void *sock) {
    return UDTSelect_IsSet(UdtSet(set), Udt(sock));
}
static int Udt_Wait(void *readSet, void *writeSet, void *errorSet, int *cancel, int timeoutMs,
                    int *ready) {
    // Stands in for a missing cancel flag, so UDTSocket_Wait gets a valid pointer. It starts at 0
    // and lives as long as the call, which is all that the wait needs.
    int unused = 0;
    return UDTSocket_Wait(UdtSet(readSet), UdtSet(writeSet), UdtSet(errorSet),
                          cancel != nullptr ? cancel : &unused, timeoutMs, ready);
}
// Same typed local as in the plain version, with the result copied out whether or not the create
// call succeeded.
static int Udt_SelectCreate(void **set) {
    UDTSelectStruct *s = nullptr;
    int result = UDTSelect_Create(&s);
    *set = s;
    return result;
}
static int Udt_SelectDestroy(void **set) {
    UDTSelectStruct *s = UdtSet(*set);
    int result = UDTSelect_Destroy(&s);
    *set = s;
    return result;
}
// The protocol parameter is unnamed because UDTSocket_Open takes none; it is there to fit the
// slot.
static int Udt_Open(void *sock, int) {
    return UDTSocket_Open(Udt(sock));
}
static int Udt_IsOpen(void *sock) {
    return UDTSocket_IsOpen(Udt(sock));
}
static int Udt_IsAccepted(void *sock) {
    return UDTSocket_IsAccepted(Udt(sock));
}
static int Udt_Bind(void *sock, const uint8_t address[4], int port) {
    return UDTSocket_Bind(Udt(sock), address, port);
}
static int Udt_Connect(void *sock, const uint8_t address[4], int port) {
    return UDTSocket_Connect(Udt(sock), address, port);
}
static int Udt_Listen(void *sock) {
    return UDTSocket_Listen(Udt(sock));
}
// The accepted socket is a UDP one, so the record that receives it must carry the listener's type
// and index.
static int Udt_Accept(void *sock, void **newSock) {
    UDTSocketStruct *accepted = nullptr;
    int result = UDTSocket_Accept(Udt(sock), &accepted);
    *newSock = accepted;
    return result;
}
static int Udt_Close(void *sock) {
    return UDTSocket_Close(Udt(sock));
}
// As in the plain table, the count comes back through written. A gathered write on this type is
// built from two of these calls.
static int Udt_Write(void *sock, const void *data, int length, int *written) {
    return UDTSocket_Write(Udt(sock), data, length, written);
}
static int Udt_Read(void *sock, void *data, int length, int *read) {
    return UDTSocket_Read(Udt(sock), data, length, read);
}
static int Udt_GetPeerName(void *sock, uint8_t address[4], int *port) {
    return UDTSocket_GetPeerName(Udt(sock), address, port);
}
static int Udt_GetSockName(void *sock, uint8_t address[4], int *port) {
    return UDTSocket_GetSockName(Udt(sock), address, port);
}
static int Udt_GetRemoteAddress(void *sock, uint8_t address[4], int *port) {
    return UDTSocket_GetRemoteAddress(Udt(sock), address, port);
}
static int Udt_GetAddressString(void *sock, char *buffer, int size) {
    return UDTSocket_GetAddressString(Udt(sock), buffer, size);
}
static int Udt_SetBlocking(void *sock, int blocking) {
    return UDTSocket_SetBlocking(Udt(sock), blocking);
}
static int Udt_SetReuseAddress(void *sock, int allow) {
    return UDTSocket_SetReuseAddress(Udt(sock), allow);
}
static int Udt_SetLinger(void *sock, int on, int seconds) {
    return UDTSocket_SetLinger(Udt(sock), on, seconds);
}
static int Udt_SetBacklog(void *sock, int backlog) {
    return UDTSocket_SetBacklog(Udt(sock), backlog);
}
static int Udt_SetSendBufferSize(void *sock, int bytes) {
    return UDTSocket_SetSendBufferSize(Udt(sock), bytes);
}
static int Udt_SetReceiveBufferSize(void *sock, int bytes) {
    return UDTSocket_SetReceiveBufferSize(Udt(sock), bytes);
}
static int Udt_SetTimeouts(void *sock, int first, int second, int accept) {
    return UDTSocket_SetTimeouts(Udt(sock), first, second, accept);
}
static int Udt_GetBacklog(void *sock, int *backlog) {
    return UDTSocket_GetBacklog(Udt(sock), backlog);
}
static int Udt_GetSendBufferSize(void *sock, int *bytes) {
    return UDTSocket_GetSendBufferSize(Udt(sock), bytes);
}
static int Udt_GetReceiveBufferSize(void *sock, int *bytes) {
    return UDTSocket_GetReceiveBufferSize(Udt(sock), bytes);
}
static int Udt_GetTimeouts(void *sock, int *first, int *second, int *accept) {
    return UDTSocket_GetTimeouts(Udt(sock), first, second, accept);
}
static int Udt_ResetStatistics(void *sock) {
    return UDTSocket_ResetStatistics(Udt(sock));
}
// Same order as the plain adapter, received and then sent, so callers need not know the type.
static int Udt_GetByteTotals(void *sock, uint64_t *received, uint64_t *sent) {
    return UDTSocket_GetByteTotals(Udt(sock), received, sent);
}
static int Udt_GetAverageRates(void *sock, double *receive, double *send) {
    return UDTSocket_GetAverageRates(Udt(sock), receive, send);
}
static int Udt_GetPeakRates(void *sock, double *receive, double *send) {
    return UDTSocket_GetPeakRates(Udt(sock), receive, send);
}
static int Udt_GetCurrentRates(void *sock, double *receive, double *send) {
    return UDTSocket_GetCurrentRates(Udt(sock), receive, send);
}
static int Udt_GetRateLimits(void *sock, int *receive, int *send) {
    return UDTSocket_GetRateLimits(Udt(sock), receive, send);
}
static int Udt_SetRateLimits(void *sock, int receive, int send) {
    return UDTSocket_SetRateLimits(Udt(sock), receive, send);
}
static int Udt_GetReadDelay(void *sock, int *ms) {
    return UDTSocket_GetReadDelay(Udt(sock), ms);
}
static int Udt_GetWriteDelay(void *sock, int *ms) {
    return UDTSocket_GetWriteDelay(Udt(sock), ms);
}
// The code comes straight from the UDP layer, so its text has to be looked up in the same table's
// error string slot.
static int Udt_GetLastError(void *sock) {
    return UDTSocket_GetLastError(Udt(sock));
}
static const char *Udt_GetLastErrorString(void *sock) {
    return UDTSocket_GetLastErrorString(Udt(sock));
}
static int Udt_Create(void **sock) {
    UDTSocketStruct *s = nullptr;
    int result = UDTSocket_Create(&s);
    *sock = s;
    return result;
}
// Writes the local back into the handle, as the plain version does.
static int Udt_Destroy(void **sock) {
    UDTSocketStruct *s = Udt(*sock);
    int result = UDTSocket_Destroy(&s);
    *sock = s;
    return result;
}

// ---------------------------------------------------------------------------
// The tables, in type order
// ---------------------------------------------------------------------------

const TransportOps Transport_Ops[TRANSPORT_TYPE_COUNT] = {
    {Normal_SelectGetCapacity,
     Normal_SelectCopy,
     Normal_SelectClear,
     Normal_SelectAdd,
     Normal_SelectRemove,
     Normal_SelectIsSet,
     Normal_Wait,
     Normal_SelectCreate,
     Normal_SelectDestroy,
     Normal_Open,
     Normal_IsOpen,
     Normal_IsAccepted,
     Normal_Bind,
     Normal_Connect,
     Normal_Listen,
     Normal_Accept,
     Normal_Close,
     Normal_Write,
     Normal_Read,
     Normal_GetPeerName,
     Normal_GetSockName,
     Normal_GetRemoteAddress,
     Normal_GetAddressString,
     Normal_SetBlocking,
     Normal_SetReuseAddress,
     Normal_SetLinger,
     Normal_SetBacklog,
     Normal_SetSendBufferSize,
     Normal_SetReceiveBufferSize,
     Normal_SetTimeouts,
     Normal_GetBacklog,
     Normal_GetSendBufferSize,
     Normal_GetReceiveBufferSize,
     Normal_GetTimeouts,
     Normal_ResetStatistics,
     Normal_GetByteTotals,
     Normal_GetAverageRates,
     Normal_GetPeakRates,
     Normal_GetCurrentRates,
     Normal_GetRateLimits,
     Normal_SetRateLimits,
     Normal_GetReadDelay,
     Normal_GetWriteDelay,
     Normal_GetLastError,
     Socket_GetErrorString,
     Normal_GetLastErrorString,
     Normal_Create,
     Normal_Destroy},
    {Udt_SelectGetCapacity,
     Udt_SelectCopy,
     Udt_SelectClear,
     Udt_SelectAdd,
     Udt_SelectRemove,
     Udt_SelectIsSet,
     Udt_Wait,
     Udt_SelectCreate,
     Udt_SelectDestroy,
     Udt_Open,
     Udt_IsOpen,
     Udt_IsAccepted,
     Udt_Bind,
     Udt_Connect,
     Udt_Listen,
     Udt_Accept,
     Udt_Close,
     Udt_Write,
     Udt_Read,
     Udt_GetPeerName,
     Udt_GetSockName,
     Udt_GetRemoteAddress,
     Udt_GetAddressString,
     Udt_SetBlocking,
     Udt_SetReuseAddress,
     Udt_SetLinger,
     Udt_SetBacklog,
     Udt_SetSendBufferSize,
     Udt_SetReceiveBufferSize,
     Udt_SetTimeouts,
     Udt_GetBacklog,
     Udt_GetSendBufferSize,
     Udt_GetReceiveBufferSize,
     Udt_GetTimeouts,
     Udt_ResetStatistics,
     Udt_GetByteTotals,
     Udt_GetAverageRates,
     Udt_GetPeakRates,
     Udt_GetCurrentRates,
     Udt_GetRateLimits,
     Udt_SetRateLimits,
     Udt_GetReadDelay,
     Udt_GetWriteDelay,
     Udt_GetLastError,
     UDTSocket_GetErrorString,
     Udt_GetLastErrorString,
     Udt_Create,
     Udt_Destroy},
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int Transport_TypeToIndex(int type) {
    // Maps a type to its place in the tables by subtracting 1. An untyped record's 0 would give
    // -1, so it is refused here along with every other unknown value.
    if (type != TRANSPORT_TYPE_NORMAL && type != TRANSPORT_TYPE_UDT) {
        ZYL_FATAL("Unknown transport type %d\n", type);
    }
    return type - 1;
}

static const TransportOps *Transport_Table(TransportStruct *transport) {
    ZYL_CHECK_TAG(transport, TransportTag);
    // Before SetType the index is 0, which selects the first table with a null handle, so callers
    // have to set a type first.
    return &Transport_Ops[transport->Index];
}

static const TransportOps *TransportSelect_Table(TransportSelectStruct *set) {
    // The set's index is used in the same way; TransportSelect_Bind is what gives it a meaning.
    ZYL_CHECK_TAG(set, TransportSelectTag);
    return &Transport_Ops[set->Index];
}

// A set and a transport of different types is a programming error.
static void Transport_CheckSameType(TransportStruct *transport, TransportSelectStruct *set) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_TAG(set, TransportSelectTag);
    // The handles are tested as well, because two records that were never given a type have equal
    // types and would otherwise pass.
    if (transport->Type != set->Type || transport->Handle == nullptr || set->Handle == nullptr) {
        ZYL_FATAL("Transport type mismatch (%d != %d)\n", transport->Type, set->Type);
    }
}

int Transport_Startup(void) {
    // Only the UDP library has a stack to start at this level.
    return UDTSocket_StartupStack();
}

int Transport_Shutdown(void) {
    // The counterpart of Transport_Startup; it passes the UDP library's result on.
    return UDTSocket_ShutdownStack();
}

int Transport_Create(TransportStruct **transport) {
    ZYL_CHECK_PTR(transport);
    // Just the tag is written here. The rest of the file relies on the record starting zeroed:
    // SetType reads Handle and GetName reads Type before anything else has set them.
    TransportStruct *t = ZYL_NEW(TransportStruct);
    t->Tag = TransportTag;
    *transport = t;
    return 1;
}

int Transport_Destroy(TransportStruct **transport) {
    ZYL_CHECK_PTR(transport);
    TransportStruct *t = *transport;
    // A null record counts as destroyed, so a second call on the same variable does nothing.
    if (t == nullptr)
        return 1;
    ZYL_CHECK_TAG(t, TransportTag);
    // The handle goes first, through the table that made it; after the free there would be no way
    // to reach it.
    if (t->Handle != nullptr)
        Transport_Ops[t->Index].Destroy(&t->Handle);
    // Marks the record dead before freeing it, so that a stale pointer can fail the tag check
    // while the memory still holds the mark.
    t->Tag = Zyl_DeadTag;
    ZYL_FREE(t, sizeof(TransportStruct));
    *transport = nullptr;
    return 1;
}

int Transport_SetType(TransportStruct *transport, int type) {
    ZYL_CHECK_TAG(transport, TransportTag);
    // Setting the type it already has keeps the existing socket with its connection and settings.
    // To get a fresh one, destroy it or change the type.
    if (transport->Handle != nullptr && transport->Type == type)
        return 1;
    // Computed before anything is destroyed, so an unknown type is caught while the old socket is
    // still intact.
    int index = Transport_TypeToIndex(type);
    // Still uses the old index: the old socket must be destroyed by the table that created it, so
    // Index may change only after this.
    if (transport->Handle != nullptr)
        Transport_Ops[transport->Index].Destroy(&transport->Handle);
    transport->Type = type;
    transport->Index = index;
    // Type and index stay set even when this fails, so a caller has to look at the result and not
    // at GetType.
    return Transport_Ops[index].Create(&transport->Handle);
}

int Transport_GetType(TransportStruct *transport, int *type) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(type);
    *type = transport->Type;
    return 1;
}

int Transport_GetName(TransportStruct *transport, char *buffer, int size) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(buffer);
    // Leaves an empty string for the case below, where no name is copied.
    if (size > 0)
        buffer[0] = 0;
    // An untyped record has index 0 and would otherwise be reported as "Normal".
    if (transport->Type == 0)
        return 0;
    Zyl_StrCopy(buffer, kTransportNames[transport->Index], size);
    return 1;
}

int Transport_DetachSocket(TransportStruct *transport) {
    ZYL_CHECK_TAG(transport, TransportTag);
    // Lets go of the socket without destroying it, so whoever fetched the pointer beforehand now
    // owns it. The type stays, which allows another plain socket to be attached.
    transport->Handle = nullptr;
    return 1;
}

int Transport_AttachSocket(TransportStruct *transport, SocketStruct *socket) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(socket); // its tag is checked by every Socket_* call
    // The record must already be of plain type. On a 0 return the caller still owns the socket; on
    // 1 the record does and will destroy it.
    if (transport->Type != TRANSPORT_TYPE_NORMAL)
        return 0;
    // Attaching the socket that is already there must not destroy it first, or the record would
    // keep a dangling pointer.
    if (transport->Handle != nullptr && transport->Handle != socket)
        Transport_Ops[transport->Index].Destroy(&transport->Handle);
    transport->Handle = socket;
    return 1;
}

int Transport_GetUDTSocket(TransportStruct *transport, void **socket) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(socket);
    *socket = nullptr;
    // The pointer is lent, not handed over: the record will still destroy the socket unless it is
    // detached. Any other type gives 0 and null.
    if (transport->Type != TRANSPORT_TYPE_UDT || transport->Handle == nullptr)
        return 0;
    *socket = transport->Handle;
    return 1;
}

int Transport_GetSocket(TransportStruct *transport, SocketStruct **socket) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(socket);
    *socket = nullptr;
    // The typed counterpart for plain sockets. It pairs with DetachSocket when a caller wants to
    // take the socket over.
    if (transport->Type != TRANSPORT_TYPE_NORMAL || transport->Handle == nullptr)
        return 0;
    *socket = static_cast<SocketStruct *>(transport->Handle);
    return 1;
}

int Transport_GetHandle(TransportStruct *transport, void **handle) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(handle);
    *handle = transport->Handle;
    return *handle != nullptr;
}

int Transport_GetProtocol(TransportStruct *transport, int *protocol) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(protocol);
    *protocol = 0;
    // Reliable UDP is reported as TCP, the same protocol Transport_Open passes, without asking the
    // handle. This branch therefore works even before a socket exists.
    if (transport->Type == TRANSPORT_TYPE_UDT) {
        *protocol = SOCKET_PROTOCOL_TCP;
        return 1;
    }
    // A plain transport has to ask its socket, so here the handle is required.
    ZYL_CHECK_PTR(transport->Handle);
    return Socket_GetProtocol(Sock(transport->Handle), protocol);
}

// Plain-socket-only calls on anything else are a programming error.
static SocketStruct *Transport_PlainSocket(TransportStruct *transport) {
    ZYL_CHECK_TAG(transport, TransportTag);
    // Type and handle are what is tested; whether the socket behind the handle is open is left to
    // the call that uses it.
    if (transport->Type != TRANSPORT_TYPE_NORMAL || transport->Handle == nullptr) {
        ZYL_FATAL("Plain-socket call on a transport that is not an open plain socket (type %d)\n",
                  transport->Type);
    }
    return Sock(transport->Handle);
}

int Transport_WriteTo(TransportStruct *transport, const uint8_t address[4], int port,
                      const void *data, int length, int *sent) {
    // Goes straight to the socket layer, since the operation tables have no slot for addressed
    // writes.
    return Socket_WriteIP(Transport_PlainSocket(transport), address, port, data, length, sent);
}

int Transport_ReadFrom(TransportStruct *transport, uint8_t address[4], int *port, void *data,
                       int length, int *received) {
    // The address and port are outputs here, whereas in Transport_WriteTo they are inputs.
    return Socket_ReadIP(Transport_PlainSocket(transport), address, port, data, length, received);
}

int Transport_SameBinding(const void *a, const void *b) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    // Compares raw bytes, so both pointers must have at least 12 readable bytes and any padding
    // within them has to match too.
    return Zyl_MemEqual(a, b, 12) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Slot wrappers
// ---------------------------------------------------------------------------

int Transport_Open(TransportStruct *transport) {
    // The protocol is fixed to TCP; the UDP adapter drops it.
    return Transport_Table(transport)->Open(transport->Handle, SOCKET_PROTOCOL_TCP);
}
int Transport_IsOpen(TransportStruct *transport) {
    return Transport_Table(transport)->IsOpen(transport->Handle);
}
int Transport_IsAccepted(TransportStruct *transport) {
    return Transport_Table(transport)->IsAccepted(transport->Handle);
}

int Transport_PeerHasClosed(TransportStruct *transport) {
    ZYL_CHECK_TAG(transport, TransportTag);
    // A transport without a socket counts as closed, so a loop that waits for the peer to go away
    // ends.
    if (transport->Handle == nullptr)
        return 1;
    if (transport->Type == TRANSPORT_TYPE_NORMAL)
        return Socket_PeerHasClosed(Sock(transport->Handle));
    // UDP has no direct question for this, so it is derived from the state: closing, broken and
    // closed all count, and every other state counts as still connected.
    const int state = UDTSocket_GetState(Udt(transport->Handle));
    return state == UDT_STATE_CLOSING || state == UDT_STATE_BROKEN || state == UDT_STATE_CLOSED;
}

int Transport_Bind(TransportStruct *transport, const uint8_t address[4], int port) {
    return Transport_Table(transport)->Bind(transport->Handle, address, port);
}
int Transport_Connect(TransportStruct *transport, const uint8_t address[4], int port) {
    return Transport_Table(transport)->Connect(transport->Handle, address, port);
}
int Transport_Listen(TransportStruct *transport) {
    return Transport_Table(transport)->Listen(transport->Handle);
}

int Transport_Accept(TransportStruct *listener, TransportStruct **accepted) {
    ZYL_CHECK_PTR(accepted);
    *accepted = nullptr;
    // The output is cleared first, so it is null whenever no connection was taken.
    void *handle = nullptr;
    int result = Transport_Table(listener)->Accept(listener->Handle, &handle);
    // The result may be nonzero with no socket, and then no record is made. Callers must test the
    // returned transport and not just the result.
    if (result && handle != nullptr) {
        Transport_Create(accepted);
        (*accepted)->Handle = handle;
        (*accepted)->Type = listener->Type;
        (*accepted)->Index = listener->Index;
    }
    return result;
}

int Transport_Close(TransportStruct *transport) {
    // Leaves the record and its handle in place; Transport_Destroy is still needed afterwards.
    return Transport_Table(transport)->Close(transport->Handle);
}
int Transport_Write(TransportStruct *transport, const void *data, int length, int *written) {
    return Transport_Table(transport)->Write(transport->Handle, data, length, written);
}
// Sends a header and a body as one stream. Plain sockets do it in one call, UDP in two writes
// whose counts are added: 13 header bytes and 4096 of the body give 4109.
int Transport_WriteGather(TransportStruct *transport, const void *head, int headLength,
                          const void *body, int bodyLength, int *written) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(written);
    *written = 0;
    if (transport->Type == TRANSPORT_TYPE_NORMAL)
        return Socket_WriteGather(Sock(transport->Handle), head, headLength, body, bodyLength,
                                  written);
    int first = 0, second = 0;
    // An empty header skips this write and goes straight to the body. A failure here returns 0
    // with nothing counted.
    if (headLength > 0 && !Transport_Write(transport, head, headLength, &first))
        return 0;
    *written = first;
    // After a short header the body must wait, or the stream would have a gap: 5 of 13 bytes sent
    // returns 1 with 5, and the caller resumes from there.
    if (first < headLength || bodyLength == 0)
        return 1;
    // If the body fails the result is 0, but written still includes the header, so the caller must
    // not send those bytes again.
    const int result = Transport_Write(transport, body, bodyLength, &second);
    *written += second;
    return result;
}
int Transport_Read(TransportStruct *transport, void *data, int length, int *read) {
    return Transport_Table(transport)->Read(transport->Handle, data, length, read);
}
int Transport_GetPeerName(TransportStruct *transport, uint8_t address[4], int *port) {
    return Transport_Table(transport)->GetPeerName(transport->Handle, address, port);
}
int Transport_GetSockName(TransportStruct *transport, uint8_t address[4], int *port) {
    return Transport_Table(transport)->GetSockName(transport->Handle, address, port);
}
int Transport_GetRemoteAddress(TransportStruct *transport, uint8_t address[4], int *port) {
    return Transport_Table(transport)->GetRemoteAddress(transport->Handle, address, port);
}
int Transport_GetAddressString(TransportStruct *transport, char *buffer) {
    // There is no size parameter, so the caller's buffer must hold TRANSPORT_ADDRESS_STRING_SIZE
    // bytes.
    return Transport_Table(transport)->GetAddressString(transport->Handle, buffer,
                                                        TRANSPORT_ADDRESS_STRING_SIZE);
}
int Transport_SetBlocking(TransportStruct *transport) {
    // Despite the name it takes no mode: it passes 0, which turns blocking off.
    return Transport_Table(transport)->SetBlocking(transport->Handle, 0);
}
int Transport_SetReuseAddress(TransportStruct *transport) {
    // Likewise a fixed choice, switching address reuse on.
    return Transport_Table(transport)->SetReuseAddress(transport->Handle, 1);
}
int Transport_SetBacklog(TransportStruct *transport) {
    // The backlog is the same constant for every transport, whichever table is used.
    return Transport_Table(transport)->SetBacklog(transport->Handle, TRANSPORT_BACKLOG);
}
int Transport_ResetStatistics(TransportStruct *transport) {
    return Transport_Table(transport)->ResetStatistics(transport->Handle);
}
int Transport_GetAverageRates(TransportStruct *transport, double *receive, double *send) {
    return Transport_Table(transport)->GetAverageRates(transport->Handle, receive, send);
}
int Transport_GetPeakRates(TransportStruct *transport, double *receive, double *send) {
    return Transport_Table(transport)->GetPeakRates(transport->Handle, receive, send);
}
int Transport_GetCurrentRates(TransportStruct *transport, double *receive, double *send) {
    return Transport_Table(transport)->GetCurrentRates(transport->Handle, receive, send);
}
int Transport_SetRateLimits(TransportStruct *transport, int receive, int send) {
    // Receive first and then send, as in the rate getters; both are plain integers, so the
    // compiler will not catch a swap.
    return Transport_Table(transport)->SetRateLimits(transport->Handle, receive, send);
}
int Transport_GetReadDelay(TransportStruct *transport, int *ms) {
    return Transport_Table(transport)->GetReadDelay(transport->Handle, ms);
}
int Transport_GetWriteDelay(TransportStruct *transport, int *ms) {
    return Transport_Table(transport)->GetWriteDelay(transport->Handle, ms);
}
const char *Transport_GetLastErrorString(TransportStruct *transport) {
    return Transport_Table(transport)->GetLastErrorString(transport->Handle);
}
int Transport_GetLastError(TransportStruct *transport) {
    // Hands back the error value, so 0 or 1 here is not to be read as failure or success.
    return Transport_Table(transport)->GetLastError(transport->Handle);
}

// ---------------------------------------------------------------------------
// Readiness sets
// ---------------------------------------------------------------------------

int TransportSelect_Create(TransportSelectStruct **set) {
    ZYL_CHECK_PTR(set);
    // Like a new transport, a new set has no type yet; TransportSelect_Bind must run before it can
    // be used.
    TransportSelectStruct *s = ZYL_NEW(TransportSelectStruct);
    s->Tag = TransportSelectTag;
    *set = s;
    return 1;
}

int TransportSelect_Bind(TransportSelectStruct *set, int type) {
    ZYL_CHECK_TAG(set, TransportSelectTag);
    // Binding again to the same type keeps the set with its present members; clearing it is a
    // separate call.
    if (set->Handle != nullptr && set->Type == type)
        return 1;
    // Same order as in Transport_SetType: check the new type, destroy with the old index, then
    // switch.
    int index = Transport_TypeToIndex(type);
    if (set->Handle != nullptr)
        Transport_Ops[set->Index].SelectDestroy(&set->Handle);
    set->Type = type;
    set->Index = index;
    return Transport_Ops[index].SelectCreate(&set->Handle);
}

int TransportSelect_Destroy(TransportSelectStruct **set) {
    ZYL_CHECK_PTR(set);
    TransportSelectStruct *s = *set;
    // Destroying a null set succeeds, so cleanup code can call this without a test.
    if (s == nullptr)
        return 1;
    ZYL_CHECK_TAG(s, TransportSelectTag);
    if (s->Handle != nullptr)
        Transport_Ops[s->Index].SelectDestroy(&s->Handle);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(TransportSelectStruct));
    *set = nullptr;
    return 1;
}

int Transport_SelectGetCapacity(TransportSelectStruct *set, int *capacity) {
    return TransportSelect_Table(set)->SelectGetCapacity(set->Handle, capacity);
}

int Transport_SelectClear(TransportSelectStruct *set) {
    // Empties the members but keeps the set bound to its type, so it can be filled again for the
    // next wait.
    return TransportSelect_Table(set)->SelectClear(set->Handle);
}

int Transport_SelectAdd(TransportStruct *transport, TransportSelectStruct *set) {
    // Guards the untyped handles: with mixed types the adapter would cast one of them to the wrong
    // structure.
    Transport_CheckSameType(transport, set);
    return Transport_Ops[set->Index].SelectAdd(set->Handle, transport->Handle);
}

int Transport_SelectIsSet(TransportStruct *transport, TransportSelectStruct *set) {
    Transport_CheckSameType(transport, set);
    // The arguments change order, from transport and set here to set and socket in the slot.
    return Transport_Ops[set->Index].SelectIsSet(set->Handle, transport->Handle);
}

int Transport_Wait(TransportSelectStruct *readSet, TransportSelectStruct *writeSet, int *cancel,
                   int timeoutMs, int *ready) {
    ZYL_CHECK_PTR(ready);
    *ready = 0;
    // One of the two sets may be left out, but not both, since the type to wait on is taken from
    // them.
    if (readSet == nullptr && writeSet == nullptr) {
        ZYL_FATAL("Transport_Wait() without a read or a write set\n");
    }
    if (readSet != nullptr)
        ZYL_CHECK_TAG(readSet, TransportSelectTag);
    if (writeSet != nullptr)
        ZYL_CHECK_TAG(writeSet, TransportSelectTag);
    // Picks the set that decides the table; the read set wins when both are given.
    TransportSelectStruct *first = readSet != nullptr ? readSet : writeSet;
    // The first set must be bound. When both are given, the second must also be bound and of the
    // same type, because one call cannot wait on plain and UDP sockets together.
    if (first->Handle == nullptr ||
        (readSet != nullptr && writeSet != nullptr &&
         (readSet->Type != writeSet->Type || writeSet->Handle == nullptr))) {
        ZYL_FATAL("Transport type mismatch in wait\n");
    }
    // The error set is passed as null, so errors are not watched separately. Cancel may be null
    // for either type.
    return Transport_Ops[first->Index].Wait(readSet != nullptr ? readSet->Handle : nullptr,
                                            writeSet != nullptr ? writeSet->Handle : nullptr,
                                            nullptr, cancel, timeoutMs, ready);
}

// The serial of a plain transport's open socket; 0 for none.
static uint64_t InternalSocketSerial(const TransportStruct *transport) {
    // Stays 0 for UDP transports and for records without a socket, which NoteWait takes as nothing
    // to note.
    uint64_t serial = 0;
    if (transport->Type == TRANSPORT_TYPE_NORMAL && transport->Handle != nullptr)
        Socket_GetSerial(Sock(transport->Handle), &serial);
    return serial;
}

// Stores what a numbered wait found for this transport, for GetWaitFound to read later. The
// socket's serial is kept with it, so the note lapses if the socket is replaced.
int Transport_NoteWait(TransportStruct *transport, uint64_t wait, int watched, int ready) {
    ZYL_CHECK_TAG(transport, TransportTag);
    const uint64_t socket = InternalSocketSerial(transport);
    if (socket == 0)
        return 0;
    // Listed twice in one wait: what either found.
    if (transport->Wait == wait && transport->WaitSocket == socket) {
        // Merging applies to the same wait and the same socket: a first note of watched 1, ready 1
        // and a second of watched 2, ready 0 give watched 3, ready 1. In any other case the old
        // note is overwritten.
        watched |= transport->WaitWatched;
        ready |= transport->WaitReady;
    }
    transport->Wait = wait;
    transport->WaitSocket = socket;
    transport->WaitWatched = watched;
    transport->WaitReady = ready;
    return 1;
}

// Returns the note just when it belongs to this wait and to the socket now in place; otherwise
// both outputs are 0. A wait number of 0 is refused, since a record that was never noted also
// holds 0.
int Transport_GetWaitFound(TransportStruct *transport, uint64_t wait, int *watched, int *ready) {
    ZYL_CHECK_TAG(transport, TransportTag);
    ZYL_CHECK_PTR(watched);
    ZYL_CHECK_PTR(ready);
    *watched = *ready = 0;
    // A transport is noted only with an open socket, so WaitSocket is never 0
    // for a noted wait.
    if (wait == 0 || transport->Wait != wait ||
        transport->WaitSocket != InternalSocketSerial(transport))
        return 0;
    *watched = transport->WaitWatched;
    *ready = transport->WaitReady;
    return 1;
}

int Transport_PollAdd(TransportStruct *transport, SocketPollStruct *poll, int events, int *index) {
    ZYL_CHECK_TAG(transport, TransportTag);
    // The index is optional. It is set to -1 first, so a transport that is turned away does not
    // leave an old place behind.
    if (index != nullptr)
        *index = -1;
    // Polling covers plain sockets alone. A 0 here tells the caller that nothing was added, so a
    // UDP transport has to be waited for by other means.
    if (transport->Type != TRANSPORT_TYPE_NORMAL || transport->Handle == nullptr)
        return 0;
    return SocketPoll_Add(poll, Sock(transport->Handle), events, index);
}
