// UDP channel of a reliable-UDP port: the socket layer opens and binds the
// socket; the hot path (one sendto/recvfrom per datagram) uses its descriptor
// directly and never blocks, as the worker polls it.
#include "net/udt_channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "core/zyl.h"
#include "net/socket.h"

// Carries packets of the reliable protocol over one non-blocking UDP socket. Channel_Open sets the
// socket up through the socket layer and keeps its raw descriptor, which Channel_Send and
// Channel_ReceiveNow then use directly. Packets are converted in place between host and network
// byte order around each system call. The drop rate and generator state are process-wide, shared
// by the channels.
const char UDTChannelTag[] = "channel";

static std::atomic<int> g_dropPerMille{0};
static std::atomic<uint32_t> g_dropState{1};

void Channel_SetTestDropRate(int perMille, uint32_t seed) {
    // Xorshift never leaves state 0, so a zero seed is replaced by 1.
    g_dropState.store(seed ? seed : 1);
    g_dropPerMille.store(perMille);
}

// xorshift32 stepped atomically, so parallel workers draw distinct values.
static int ShouldDrop(void) {
    int rate = g_dropPerMille.load(std::memory_order_relaxed);
    if (rate <= 0) {
        return 0;
    }
    uint32_t old = g_dropState.load(), x;
    do {
        x = old;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    } while (!g_dropState.compare_exchange_weak(old, x));
    // A rate of 50 drops remainders 0 to 49, and 1000 or more drops every datagram tested.
    return (int)(x % 1000) < rate;
}

int Channel_Create(UDTChannelStruct **channel) {
    ZYL_CHECK_PTR(channel);
    *channel = nullptr;
    UDTChannelStruct *c = ZYL_NEW(UDTChannelStruct);
    c->Tag = UDTChannelTag;
    c->Handle = -1;
    Socket_Create(&c->Socket);
    *channel = c;
    return 1;
}

int Channel_Destroy(UDTChannelStruct **channel) {
    ZYL_CHECK_PTR(channel);
    UDTChannelStruct *c = *channel;
    if (c == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(c, UDTChannelTag);
    Socket_Destroy(&c->Socket);
    c->Tag = Zyl_DeadTag;
    ZYL_FREE(c, sizeof(UDTChannelStruct));
    *channel = nullptr;
    return 1;
}

int Channel_Open(UDTChannelStruct *channel, const uint8_t *address, int port, int *error) {
    ZYL_CHECK_TAG(channel, UDTChannelTag);
    ZYL_CHECK_PTR(error);
    *error = 0;
    static const uint8_t any[4] = {0, 0, 0, 0};
    SocketStruct *s = channel->Socket;
    int handle = 0;
    // The chain stops at the first step that fails. A null address binds to any interface with
    // port 0, which lets the system choose the port.
    if (!Socket_Open(s, SOCKET_PROTOCOL_UDP) || !Socket_SetReuseAddress(s, 1) ||
        !Socket_Bind(s, address ? address : any, address ? port : 0) ||
        !Socket_SetSendBufferSize(s, 0x100000) || !Socket_SetReceiveBufferSize(s, 0x100000) ||
        !Socket_SetBlocking(s, 0) || !Socket_GetHandle(s, &handle)) {
        *error = Socket_GetLastError(s) ? Socket_GetLastError(s) : SOCKET_ERROR_INVALID;
        Zyl_Print("Channel_Open() UDP port %d failed [%s] %d\n", port,
                  Socket_GetErrorString(*error), *error);
        // Comes after the error code has been read from the socket record. Handle is not set on
        // this path, so a fresh channel still counts as closed.
        Socket_Close(s);
        return 0;
    }
    channel->Handle = handle;
    return 1;
}

int Channel_GetLocalAddress(UDTChannelStruct *channel, uint8_t address[4], int *port) {
    ZYL_CHECK_TAG(channel, UDTChannelTag);
    return Socket_GetSockName(channel->Socket, address, port);
}

int Channel_Send(UDTChannelStruct *channel, UDTPacketStruct *packet, const UDTAddress *peer) {
    ZYL_CHECK_TAG(channel, UDTChannelTag);
    ZYL_CHECK_TAG(packet, UDTPacketTag);
    ZYL_CHECK_PTR(peer);
    int size = UDT_HEADER_SIZE + packet->PayloadLength;
    // Tested before the conversion below, while the header is still in host order.
    int handshake = Packet_IsControl(packet) && Packet_GetControlType(packet) == UDT_CTRL_HANDSHAKE;
    if (!handshake && ShouldDrop()) {
        // Reports the full size, so the caller sees a simulated loss as a successful send.
        return size;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr.s_addr, peer->Ip, 4);
    sa.sin_port = htons((uint16_t)peer->Port);
    Packet_ToNetwork(packet);
    // One call sends header and payload, so the payload must directly follow the header in memory.
    ssize_t n = sendto(channel->Handle, packet->Header, (size_t)size, MSG_NOSIGNAL,
                       (struct sockaddr *)&sa, sizeof sa);
    // Runs before the result is examined, so the caller gets the packet back in host order even
    // when the send failed and can send it again.
    Packet_ToHost(packet);
    return n < 0 ? -1 : (int)n;
}

int Channel_ReceiveNow(UDTChannelStruct *channel, UDTPacketStruct *packet, UDTAddress *from) {
    ZYL_CHECK_TAG(channel, UDTChannelTag);
    ZYL_CHECK_TAG(packet, UDTPacketTag);
    ZYL_CHECK_PTR(from);
    packet->PayloadLength = 0;
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    // A datagram longer than the receive size is cut to fit, and the excess is discarded.
    ssize_t n = recvfrom(channel->Handle, packet->Header, (size_t)Packet_GetReceiveSize(packet),
                         MSG_DONTWAIT, (struct sockaddr *)&sa, &len);
    // Any receive error ends here, not just an empty queue; *from is left untouched.
    if (n < 0) {
        return -1;
    }
    // A datagram of exactly the header size passes and yields an empty payload.
    if (n < UDT_HEADER_SIZE) {
        return 0;
    }
    memcpy(from->Ip, &sa.sin_addr.s_addr, 4);
    from->Port = ntohs(sa.sin_port);
    packet->PayloadLength = (int)n - UDT_HEADER_SIZE;
    Packet_ToHost(packet);
    return 1;
}

int Channel_GetSocket(UDTChannelStruct *channel, SocketStruct **socket) {
    ZYL_CHECK_TAG(channel, UDTChannelTag);
    ZYL_CHECK_PTR(socket);
    *socket = channel->Handle >= 0 ? channel->Socket : nullptr;
    return channel->Handle >= 0;
}
