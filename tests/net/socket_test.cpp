// Tests of the socket layer over real sockets on 127.0.0.1: records and their
// states, connect/accept/read/write with time-outs and cancellation, select
// sets (capacity, high descriptors), statistics and limits on a driven clock,
// URL splitting, errors and adapters.
#include "net/socket.h"
#include "net/socket_internal.h" // white-box: checks the record's fields

#include "core/zyl.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};
const uint8_t kAny[4] = {0, 0, 0, 2};

double gFakeNow = 1000.0;
double FakeClock() {
    return gFakeNow;
}

// Installs the driven clock for one test.
struct ClockHook {
    explicit ClockHook(double start) {
        gFakeNow = start;
        Socket_SetClock(FakeClock);
    }
    ~ClockHook() { Socket_SetClock(nullptr); }
};

struct Sock {
    SocketStruct *s = nullptr;
    Sock() { Socket_Create(&s); }
    ~Sock() { Socket_Destroy(&s); }
};

// A listener on a free port of 127.0.0.1.
int Listen(Sock &listener) {
    EXPECT_EQ(1, Socket_Open(listener.s, SOCKET_PROTOCOL_TCP));
    EXPECT_EQ(1, Socket_Bind(listener.s, kLoopback, 0));
    EXPECT_EQ(1, Socket_Listen(listener.s));
    uint8_t address[4];
    int port = 0;
    EXPECT_EQ(1, Socket_GetSockName(listener.s, address, &port));
    return port;
}

// A connected pair: client and the accepted end.
struct Pair {
    Sock listener;
    Sock client;
    SocketStruct *server = nullptr;
    Pair() {
        int port = Listen(listener);
        EXPECT_EQ(1, Socket_Open(client.s, SOCKET_PROTOCOL_TCP));
        EXPECT_EQ(1, Socket_Connect(client.s, kLoopback, port));
        EXPECT_EQ(1, Socket_Accept(listener.s, &server));
    }
    ~Pair() { Socket_Destroy(&server); }
};

PORTICO_SUITE_LABELS(SocketRecord, "threaded");

TEST(SocketRecord, StatesAndClosedRecords) {
    Sock sock;
    SocketStruct *s = sock.s;
    EXPECT_EQ(0, Socket_IsOpen(s));
    EXPECT_EQ(1, Socket_Close(s)); // closed already is success
    int protocol = -1;
    EXPECT_EQ(0, Socket_GetProtocol(s, &protocol));
    int count = 0;
    char buffer[8];
    EXPECT_EQ(0, Socket_Read(s, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, Socket_SetBlocking(s, 0));
    EXPECT_EQ(0, Socket_Shutdown(s));
    EXPECT_EQ(0, Socket_GetAddressString(s, buffer, sizeof buffer));

    EXPECT_EQ(0, Socket_Open(s, 7)); // unknown protocol
    EXPECT_EQ(0, s->Protocol);
    ASSERT_EQ(1, Socket_Open(s, SOCKET_PROTOCOL_UDP));
    EXPECT_EQ(0, Socket_Open(s, SOCKET_PROTOCOL_UDP)); // must be closed first
    EXPECT_EQ(1, Socket_GetProtocol(s, &protocol));
    EXPECT_EQ(SOCKET_PROTOCOL_UDP, protocol);
    EXPECT_EQ(0, Socket_IsAccepted(s));
    EXPECT_EQ(1, Socket_Close(s));
    EXPECT_EQ(-1, s->Handle);
}

TEST(SocketRecord, BacklogAndTimeouts) {
    Sock sock;
    int backlog = -1;
    EXPECT_EQ(1, Socket_GetBacklog(sock.s, &backlog));
    EXPECT_EQ(0, backlog); // 5 is reported as 0
    Socket_SetBacklog(sock.s, 7);
    Socket_GetBacklog(sock.s, &backlog);
    EXPECT_EQ(7, backlog);
    Socket_SetBacklog(sock.s, 0);
    EXPECT_EQ(5, sock.s->Backlog);
    int rw = 0, connect = 0, accept = -1;
    Socket_GetTimeouts(sock.s, &rw, &connect, &accept);
    EXPECT_EQ(300000, rw);
    EXPECT_EQ(300000, connect);
    EXPECT_EQ(0, accept);
}

TEST(SocketRecord, NullAndForeignRecordsAreFatal) {
    EXPECT_DEATH(Socket_Open(nullptr, 1), "Pointer is NULL");
    struct {
        const char *Tag;
    } other = {"other"};
    EXPECT_DEATH(Socket_IsOpen(reinterpret_cast<SocketStruct *>(&other)),
                 "Struct mismatch pointer .*other != socket");
    uint8_t mac[6];
    EXPECT_DEATH(Socket_GetAdapterMAC(0, mac, 5), "MAC addresses are 6 bytes in length \\(5\\)");
}

TEST(SocketRecord, OptionsReachTheOS) {
    Sock sock;
    ASSERT_EQ(1, Socket_Open(sock.s, SOCKET_PROTOCOL_TCP));
    int32_t value = -1;
    EXPECT_EQ(1, Socket_SetNagle(sock.s, 0)); // Nagle off: no-delay on
    EXPECT_EQ(1, Socket_GetOption(sock.s, IPPROTO_TCP, TCP_NODELAY, &value));
    EXPECT_NE(0, value);
    EXPECT_EQ(1, Socket_SetReuseAddress(sock.s, 1));
    EXPECT_EQ(1, Socket_GetOption(sock.s, SOL_SOCKET, SO_REUSEADDR, &value));
    EXPECT_NE(0, value);
    EXPECT_EQ(1, Socket_SetLinger(sock.s, 1, 3));
    EXPECT_EQ(1, Socket_SetReceiveBufferSize(sock.s, 65536));
    int bytes = 0;
    EXPECT_EQ(1, Socket_GetReceiveBufferSize(sock.s, &bytes));
    EXPECT_GE(bytes, 65536);
    EXPECT_EQ(0, Socket_SetOption(sock.s, SOL_SOCKET, 99999, 1)); // no such option
    EXPECT_EQ(SOCKET_ERROR_BAD_PROTOCOL_OPTION, Socket_GetLastError(sock.s));
}

PORTICO_SUITE_LABELS(SocketTcp, "threaded");

TEST(SocketTcp, DataTotalsAndOrderlyClose) {
    Pair pair;
    ASSERT_NE(nullptr, pair.server);
    EXPECT_EQ(1, Socket_IsAccepted(pair.server));
    uint8_t address[4];
    int port = 0;
    EXPECT_EQ(1, Socket_GetRemoteAddress(pair.server, address, &port));
    EXPECT_EQ(1, Socket_AddressEqual(address, kLoopback));
    char text[32];
    Socket_GetAddressString(pair.server, text, sizeof text);
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), std::string(text));

    int count = 0;
    EXPECT_EQ(1, Socket_Write(pair.client.s, "hello", 5, &count));
    EXPECT_EQ(5, count);
    char buffer[16] = {0};
    EXPECT_EQ(1, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ("hello", std::string(buffer, 5));
    uint64_t received = 0, sent = 0;
    Socket_GetByteTotals(pair.server, &received, &sent);
    EXPECT_EQ(5u, received);
    Socket_GetByteTotals(pair.client.s, &received, &sent);
    EXPECT_EQ(5u, sent);

    // The peer's orderly close fails the read with no error number.
    Socket_Close(pair.client.s);
    EXPECT_EQ(0, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, Socket_GetLastError(pair.server));
}

// The far end's close is told behind bytes it sent before, unread, and
// reading nothing: by the record and by a poll list asking for it.
TEST(SocketTcp, APeersCloseIsToldBehindItsUnreadBytes) {
    Pair pair;
    ASSERT_NE(nullptr, pair.server);
    SocketPollStruct *poll = nullptr;
    SocketPoll_Create(&poll);
    auto closedInPoll = [&](int timeoutMs) {
        int index = -1, ready = 0;
        SocketPoll_Clear(poll);
        SocketPoll_Add(poll, pair.server, SOCKET_POLL_CLOSED, &index);
        SocketPoll_Wait(poll, timeoutMs, &ready);
        return SocketPoll_GetReady(poll, index) == SOCKET_POLL_CLOSED;
    };
    int count = 0;
    ASSERT_EQ(1, Socket_Write(pair.client.s, "last", 4, &count));
    EXPECT_EQ(0, Socket_PeerHasClosed(pair.server));
    EXPECT_FALSE(closedInPoll(0));
    Socket_Close(pair.client.s);
    // The wait ends as the close comes in (at once, but on a busy machine).
    EXPECT_TRUE(closedInPoll(30000));
    EXPECT_EQ(1, Socket_PeerHasClosed(pair.server));
    char buffer[16] = {0};
    EXPECT_EQ(1, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ("last", std::string(buffer, (size_t)count));
    SocketPoll_Destroy(&poll);
    Socket_Close(pair.server);
    EXPECT_EQ(1, Socket_PeerHasClosed(pair.server)); // closed here
}

// A long list waits through a set kept from wait to wait, which must follow
// the list as it changes: readiness stays while unread, a socket left out is
// not reported, changed events count, and a socket closed whose descriptor
// number another socket takes is watched as the new one.
TEST(SocketTcp, ALongPollListFollowsItsChanges) {
    const int kPairs = 80; // past the length where the kept set takes over
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<SocketStruct *> servers;
    for (int i = 0; i < kPairs; i++) {
        pairs.push_back(std::make_unique<Pair>());
        ASSERT_NE(nullptr, pairs.back()->server);
        servers.push_back(pairs.back()->server);
    }
    SocketPollStruct *poll = nullptr;
    SocketPoll_Create(&poll);
    // The places of `sockets` the wait found ready for `events`, with their bits.
    auto readyIn = [&](const std::vector<SocketStruct *> &sockets, int events, int timeoutMs) {
        SocketPoll_Clear(poll);
        for (SocketStruct *socket : sockets)
            EXPECT_EQ(1, SocketPoll_Add(poll, socket, events, nullptr));
        int ready = -1;
        EXPECT_EQ(1, SocketPoll_Wait(poll, timeoutMs, &ready));
        std::vector<std::pair<int, int>> found;
        for (int i = 0; i < (int)sockets.size(); i++)
            if (const int bits = SocketPoll_GetReady(poll, i))
                found.emplace_back(i, bits);
        EXPECT_EQ((int)found.size(), ready);
        return found;
    };
    using Found = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Found{}, readyIn(servers, SOCKET_POLL_READ, 0));
    int count = 0;
    ASSERT_EQ(1, Socket_Write(pairs[5]->client.s, "x", 1, &count));
    EXPECT_EQ((Found{{5, SOCKET_POLL_READ}}), readyIn(servers, SOCKET_POLL_READ, 30000));
    EXPECT_EQ((Found{{5, SOCKET_POLL_READ}}), readyIn(servers, SOCKET_POLL_READ, 0)); // unread
    char byte = 0;
    ASSERT_EQ(1, Socket_Read(servers[5], &byte, 1, &count));
    EXPECT_EQ(Found{}, readyIn(servers, SOCKET_POLL_READ, 0));

    // Place 10's socket closes and a new one takes its descriptor number.
    const int number = servers[10]->Handle;
    Socket_Close(servers[10]);
    Sock fresh;
    ASSERT_EQ(1, Socket_Open(fresh.s, SOCKET_PROTOCOL_TCP));
    ASSERT_EQ(number, fresh.s->Handle); // the lowest free number
    uint8_t address[4];
    int port = 0;
    ASSERT_EQ(1, Socket_GetSockName(pairs[10]->listener.s, address, &port));
    ASSERT_EQ(1, Socket_Connect(fresh.s, kLoopback, port));
    SocketStruct *far = nullptr;
    ASSERT_EQ(1, Socket_Accept(pairs[10]->listener.s, &far));
    servers[10] = fresh.s;
    ASSERT_EQ(1, Socket_Write(far, "y", 1, &count));
    EXPECT_EQ((Found{{10, SOCKET_POLL_READ}}), readyIn(servers, SOCKET_POLL_READ, 30000));

    // The last place leaves the list with input waiting: not reported.
    ASSERT_EQ(1, Socket_Write(pairs[kPairs - 1]->client.s, "z", 1, &count));
    servers.pop_back();
    EXPECT_EQ((Found{{10, SOCKET_POLL_READ}}), readyIn(servers, SOCKET_POLL_READ, 0));
    // The same sockets asked for room to write: every one has it.
    EXPECT_EQ(servers.size(), readyIn(servers, SOCKET_POLL_WRITE, 0).size());
    SocketPoll_Destroy(&poll);
    Socket_Destroy(&far);
}

TEST(SocketTcp, NonBlockingReadWouldBlockIsSuccess) {
    Pair pair;
    ASSERT_EQ(1, Socket_SetBlocking(pair.server, 0));
    int count = -1;
    char buffer[16];
    EXPECT_EQ(1, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, Socket_GetLastError(pair.server));
}

TEST(SocketTcp, ReadTimesOutAndCancelFromAnotherThread) {
    Pair pair;
    Socket_SetTimeouts(pair.server, 50, 1000, 0);
    char buffer[16];
    int count = 0;
    EXPECT_EQ(0, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ(SOCKET_ERROR_TIMEOUT, Socket_GetLastError(pair.server));
    EXPECT_STREQ("Timeout", Socket_GetLastErrorString(pair.server));

    Socket_SetTimeouts(pair.server, 60000, 1000, 0);
    std::thread canceller([&] { Socket_SetCancel(pair.server, 1); });
    EXPECT_EQ(0, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    canceller.join();
    EXPECT_EQ(0, Socket_GetCancel(pair.server)); // reset after the cancelled read
}

TEST(SocketTcp, CancelSetBeforeABlockingReadWinsOverWaitingBytes) {
    Pair pair;
    int count = 0;
    ASSERT_EQ(1, Socket_Write(pair.client.s, "abc", 3, &count));
    // Let the bytes arrive: the read below must refuse them for the cancel.
    struct pollfd p = {pair.server->Handle, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    Socket_SetCancel(pair.server, 1);
    char buffer[16];
    EXPECT_EQ(0, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, Socket_GetCancel(pair.server));
    // The cancel is spent: the next read takes the bytes without waiting.
    EXPECT_EQ(1, Socket_Read(pair.server, buffer, sizeof buffer, &count));
    EXPECT_EQ("abc", std::string(buffer, (size_t)count));
}

TEST(SocketTcp, WriteToPeerThatDoesNotReadEndsWithTimeout) {
    Pair pair;
    Socket_SetTimeouts(pair.client.s, 100, 1000, 0);
    Socket_SetSendBufferSize(pair.client.s, 4096);
    std::string block(65536, 'x');
    int count = 0;
    int writes = 0;
    while (Socket_Write(pair.client.s, block.data(), (int)block.size(), &count) && writes < 10000)
        writes++;
    EXPECT_LT(writes, 10000);
    EXPECT_EQ(SOCKET_ERROR_TIMEOUT, Socket_GetLastError(pair.client.s));

    // A non-blocking socket reports the full buffer as 0 bytes written.
    Socket_SetBlocking(pair.client.s, 0);
    EXPECT_EQ(1, Socket_Write(pair.client.s, block.data(), (int)block.size(), &count));
    EXPECT_EQ(0, count);
}

TEST(SocketTcp, RefusedConnectFailsAtOnceWithRefused) {
    Sock closedPort;
    int port = Listen(closedPort);
    Socket_Close(closedPort.s); // nothing listens there now
    Sock client;
    ASSERT_EQ(1, Socket_Open(client.s, SOCKET_PROTOCOL_TCP));
    Socket_SetTimeouts(client.s, 300000, 300000, 0); // a hang would be plain to see
    EXPECT_EQ(0, Socket_Connect(client.s, kLoopback, port));
    EXPECT_EQ(SOCKET_ERROR_REFUSED, Socket_GetLastError(client.s));
    EXPECT_STREQ("Connection refused", Socket_GetLastErrorString(client.s));
}

TEST(SocketTcp, NonBlockingConnectCompletesThroughWait) {
    Sock listener;
    int port = Listen(listener);
    Sock client;
    ASSERT_EQ(1, Socket_Open(client.s, SOCKET_PROTOCOL_TCP));
    ASSERT_EQ(1, Socket_SetBlocking(client.s, 0));
    EXPECT_EQ(1, Socket_Connect(client.s, kLoopback, port));
    SocketSelectStruct *writeSet = nullptr;
    SocketSelect_Create(&writeSet);
    SocketSelect_Add(writeSet, client.s);
    int ready = 0;
    EXPECT_EQ(1, Socket_Wait(nullptr, writeSet, nullptr, nullptr, 5000, &ready));
    EXPECT_EQ(1, ready);
    EXPECT_EQ(1, SocketSelect_IsSet(writeSet, client.s));
    SocketSelect_Destroy(&writeSet);
    EXPECT_EQ(nullptr, writeSet);
}

PORTICO_SUITE_LABELS(SocketAccept, "threaded");

TEST(SocketAccept, TimeoutCancelAndNonBlocking) {
    Sock listener;
    Listen(listener);
    SocketStruct *accepted = nullptr;
    Socket_SetTimeouts(listener.s, 1000, 1000, 30);
    EXPECT_EQ(0, Socket_Accept(listener.s, &accepted));
    EXPECT_EQ(SOCKET_ERROR_TIMEOUT, Socket_GetLastError(listener.s));
    EXPECT_EQ(nullptr, accepted);

    // A cancelled accept leaves the flag set: the next one returns at once.
    Socket_SetTimeouts(listener.s, 1000, 1000, 0);
    Socket_SetCancel(listener.s, 1);
    EXPECT_EQ(0, Socket_Accept(listener.s, &accepted));
    EXPECT_EQ(1, Socket_GetCancel(listener.s));
    EXPECT_EQ(0, Socket_Accept(listener.s, &accepted));
    Socket_SetCancel(listener.s, 0);

    // Non-blocking with nothing pending: success without a connection.
    Socket_SetBlocking(listener.s, 0);
    EXPECT_EQ(1, Socket_Accept(listener.s, &accepted));
    EXPECT_EQ(nullptr, accepted);
}

PORTICO_SUITE_LABELS(SocketUdp, "threaded");

TEST(SocketUdp, DatagramsCarryTheSenderAndSpecialAddresses) {
    Sock a, b;
    ASSERT_EQ(1, Socket_Open(a.s, SOCKET_PROTOCOL_UDP));
    ASSERT_EQ(1, Socket_Open(b.s, SOCKET_PROTOCOL_UDP));
    ASSERT_EQ(1, Socket_Bind(a.s, kAny, 0)); // 0.0.0.2: any local address
    uint8_t address[4];
    int portA = 0;
    Socket_GetSockName(a.s, address, &portA);
    EXPECT_EQ(0, address[0] | address[1] | address[2] | address[3]);
    ASSERT_EQ(1, Socket_Bind(b.s, kLoopback, 0));
    int portB = 0;
    Socket_GetSockName(b.s, address, &portB);

    int count = 0;
    EXPECT_EQ(1, Socket_WriteIP(b.s, kLoopback, portA, "ping", 4, &count));
    EXPECT_EQ(4, count);
    char buffer[16];
    int port = 0;
    Socket_SetTimeouts(a.s, 5000, 1000, 0);
    EXPECT_EQ(1, Socket_ReadIP(a.s, address, &port, buffer, sizeof buffer, &count));
    EXPECT_EQ(4, count);
    EXPECT_EQ(portB, port);
    EXPECT_EQ(1, Socket_AddressEqual(address, kLoopback));

    uint32_t value = 0;
    Socket_SetBlocking(a.s, 0);
    EXPECT_EQ(1, Socket_ReadIP32(a.s, &value, &port, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count); // nothing waiting

    const uint8_t broadcast[4] = {0, 0, 0, 3};
    EXPECT_EQ(0xFFFFFFFFu, Socket_ToInAddr(broadcast));
    const uint8_t broadcast1[4] = {0, 0, 0, 1};
    EXPECT_EQ(0xFFFFFFFFu, Socket_ToInAddr(broadcast1));
    EXPECT_EQ(0u, Socket_ToInAddr(kAny));
}

PORTICO_SUITE_LABELS(SocketSelect, "threaded");

TEST(SocketSelect, EmptyWaitTimeoutAndCapacity) {
    SocketSelectStruct *set = nullptr;
    SocketSelect_Create(&set);
    int ready = -1;
    EXPECT_EQ(1, Socket_Wait(set, nullptr, nullptr, nullptr, 60000, &ready)); // at once
    EXPECT_EQ(0, ready);
    int capacity = 0;
    SocketSelect_GetCapacity(set, &capacity);
    EXPECT_EQ(64, capacity);

    Sock socks[65];
    for (Sock &s : socks) {
        ASSERT_EQ(1, Socket_Open(s.s, SOCKET_PROTOCOL_UDP));
        EXPECT_EQ(1, SocketSelect_Add(set, s.s));
    }
    EXPECT_EQ(64, set->Count);
    EXPECT_EQ(0, SocketSelect_IsSet(set, socks[64].s));  // the 65th changed nothing
    EXPECT_EQ(1, SocketSelect_Remove(set, socks[64].s)); // absent: success
    EXPECT_EQ(1, SocketSelect_Remove(set, socks[3].s));
    EXPECT_EQ(63, set->Count);
    EXPECT_EQ(1, SocketSelect_IsSet(set, socks[4].s));

    // Nothing readable: a zero time-out polls once and leaves the set empty.
    EXPECT_EQ(1, Socket_Wait(set, nullptr, nullptr, nullptr, 0, &ready));
    EXPECT_EQ(0, ready);
    EXPECT_EQ(0, set->Count);

    // A cancel flag already set ends the wait with the sets emptied.
    SocketSelect_Add(set, socks[0].s);
    int cancel = 1;
    EXPECT_EQ(1, Socket_Wait(set, nullptr, nullptr, &cancel, 60000, &ready));
    EXPECT_EQ(0, ready);
    EXPECT_EQ(0, set->Count);

    Sock closed;
    EXPECT_EQ(0, SocketSelect_Add(set, closed.s));
    EXPECT_EQ(0, SocketSelect_IsSet(set, nullptr));
    SocketSelect_Destroy(&set);
}

TEST(SocketSelect, HighDescriptorsWork) {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2100) {
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2100)
        PORTICO_SKIP_FOR_MACHINE("descriptor limit too low");
    Pair pair;
    // Move the accepted end to a descriptor far above 1024.
    int high = fcntl(pair.server->Handle, F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    close(pair.server->Handle);
    pair.server->Handle = high;
    int count = 0;
    Socket_Write(pair.client.s, "z", 1, &count);
    SocketSelectStruct *set = nullptr;
    SocketSelect_Create(&set);
    SocketSelect_Add(set, pair.server);
    int ready = 0;
    EXPECT_EQ(1, Socket_SelectWait("High", set, nullptr, nullptr, nullptr, 5000, &ready));
    EXPECT_EQ(1, ready);
    EXPECT_EQ(1, SocketSelect_IsSet(set, pair.server));
    SocketSelect_Destroy(&set);
}

PORTICO_SUITE_LABELS(SocketStatistics, "threaded");

TEST(SocketStatistics, LimitsAndRatesOnADrivenClock) {
    ClockHook clock(1000.25);
    Pair pair;
    SocketStruct *s = pair.server;
    double receive = -1, send = -1;
    EXPECT_EQ(1, Socket_GetAverageRates(s, &receive, &send)); // within 4 s of the reset
    EXPECT_EQ(0.0, receive);

    Socket_SetRateLimits(s, 1000, 0);
    std::string data(3000, 'd');
    int count = 0;
    Socket_Write(pair.client.s, data.data(), (int)data.size(), &count);
    ASSERT_EQ(3000, count);
    char buffer[4096];
    int got = 0;
    while (got < 1000) {
        ASSERT_EQ(1, Socket_Read(s, buffer, sizeof buffer, &count));
        got += count;
    }
    EXPECT_EQ(1000, got); // clipped to this second's allowance
    EXPECT_EQ(1, Socket_Read(s, buffer, sizeof buffer, &count));
    EXPECT_EQ(0, count); // allowance used up: success with 0 bytes
    int delay = 0;
    EXPECT_EQ(1, Socket_GetReadDelay(s, &delay));
    EXPECT_EQ(750, delay);
    int sendDelay = 0;
    EXPECT_EQ(0, Socket_GetWriteDelay(s, &sendDelay)); // no send limit

    gFakeNow = 1001.5; // next second: a full allowance, the last second's rate
    got = 0;
    while (got < 1000) {
        ASSERT_EQ(1, Socket_Read(s, buffer, sizeof buffer, &count));
        got += count;
    }
    double peakReceive = 0, peakSend = 0;
    Socket_GetPeakRates(s, &peakReceive, &peakSend);
    EXPECT_EQ(1000.0, peakReceive);
    Socket_GetCurrentRates(s, &receive, &send);
    EXPECT_EQ(1000.0, receive);

    gFakeNow = 1010.25; // more than 4 s later
    Socket_GetCurrentRates(s, &receive, &send);
    EXPECT_EQ(0.0, receive);
    Socket_GetAverageRates(s, &receive, &send);
    EXPECT_DOUBLE_EQ(2000.0 / 10.0, receive);

    Sock fresh;
    EXPECT_EQ(0, Socket_GetAverageRates(fresh.s, &receive, &send)); // never reset
}

struct UrlCase {
    const char *url;
    int result;
    const char *scheme, *host;
    int port;
    const char *directory, *file, *user, *password;
};

PORTICO_SUITE_LABELS(SocketUrl, "threaded");

TEST(SocketUrl, SplitsTable) {
    const UrlCase cases[] = {
        {"http://joe:secret@example.com:8080/dir/sub/file.txt", 1, "http", "example.com", 8080,
         "/dir/sub/", "file.txt", "joe", "secret"},
        {"http://example.com/dir/sub/file.txt", 1, "http", "example.com", 80, "/dir/sub/",
         "file.txt", "", ""},
        {"HTTPS://Example.com/", 1, "HTTPS", "Example.com", 443, "/", "", "", ""},
        {"shout://radio", 1, "shout", "radio", 8000, "", "", "", ""},
        {"gopher://x:0/a", 1, "gopher", "x", 0, "/", "a", "", ""},
        {"verylongscheme://host/a", 1, "", "verylongscheme", 0, "//host/", "a", "", ""},
        {"user@host", 1, "", "host", 0, "", "", "user", ""},
        {"http://host:65535/", 1, "http", "host", 65535, "/", "", "", ""},
        {"http://host:65536/", 0, "http", "", 0, "/", "", "", ""},
        {"http://host:80x/", 0, "http", "", 0, "/", "", "", ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        char scheme[16], host[64], directory[64], file[64], user[16], password[16];
        int port = -1;
        EXPECT_EQ(c.result, Socket_ParseURL(c.url, scheme, sizeof scheme, host, sizeof host, &port,
                                            directory, sizeof directory, file, sizeof file, user,
                                            sizeof user, password, sizeof password));
        EXPECT_STREQ(c.scheme, scheme);
        EXPECT_STREQ(c.host, host);
        EXPECT_EQ(c.port, port);
        EXPECT_STREQ(c.directory, directory);
        EXPECT_STREQ(c.file, file);
        EXPECT_STREQ(c.user, user);
        EXPECT_STREQ(c.password, password);
    }
}

TEST(SocketUrl, ResolvesDottedAndNamedHosts) {
    HostAddress host;
    EXPECT_EQ(1, Socket_Resolve(&host, "127.0.0.1"));
    EXPECT_STREQ("127.0.0.1", host.Name);
    EXPECT_EQ(1, Socket_AddressEqual(host.Address, kLoopback));
    EXPECT_EQ(1, Socket_Resolve(&host, "localhost"));
    EXPECT_EQ(1, Socket_AddressEqual(host.Address, kLoopback));
    EXPECT_EQ(1, Socket_ResolveURL(&host, "http://127.0.0.1:8123/x"));
    EXPECT_EQ(8123, host.Port);
    EXPECT_EQ(0, Socket_Resolve(&host, "no-such-host.invalid"));
}

PORTICO_SUITE_LABELS(SocketErrors, "threaded");

TEST(SocketErrors, TextsAndErrnoMapping) {
    EXPECT_STREQ("No Error", Socket_GetErrorString(0));
    EXPECT_STREQ("Connection refused", Socket_GetErrorString(10061));
    EXPECT_STREQ("Cancelled", Socket_GetErrorString(10103));
    EXPECT_STREQ("Timeout", Socket_GetErrorString(1460));
    testsupport::ConsoleCapture console;
    EXPECT_STREQ("Unknown error code", Socket_GetErrorString(4242));
    EXPECT_TRUE(console.Contains("Unknown (4242) (0x00001092)"));
    const struct {
        int os, code;
    } table[] = {{ECONNREFUSED, 10061}, {EAGAIN, 10035}, {ETIMEDOUT, 10060},
                 {ECONNRESET, 10054},   {EPIPE, 10054},  {EADDRINUSE, 10048},
                 {EINPROGRESS, 10036}};
    for (const auto &row : table)
        EXPECT_EQ(row.code, Socket_MapErrno(row.os)) << row.os;
}

PORTICO_SUITE_LABELS(SocketBytes, "threaded");

TEST(SocketBytes, OrderAndAddressHelpers) {
    const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(0x12345678u, Socket_ReadBigEndian32(bytes));
    uint32_t value = 0;
    Socket_NetToHost32(&value, bytes);
    EXPECT_EQ(0x12345678u, value);
    uint8_t back[4];
    Socket_HostToNet32(back, &value);
    EXPECT_EQ(0, memcmp(back, bytes, 4));
    uint16_t shortValue = 0;
    Socket_NetToHost16(&shortValue, bytes);
    EXPECT_EQ(0x1234, shortValue);
    uint8_t shortBack[2] = {0, 0};
    Socket_HostToNet16(shortBack, &shortValue);
    EXPECT_EQ(0, memcmp(shortBack, bytes, 2));
    uint8_t a[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1};
    uint8_t b[16] = {2, 0, 0x1F, 0x90, 127, 0, 0, 1, 9, 9};
    EXPECT_EQ(1, Socket_AddressEqual16(a, b)); // padding ignored
    b[3] = 0x91;
    EXPECT_EQ(0, Socket_AddressEqual16(a, b));
}

PORTICO_SUITE_LABELS(SocketHost, "threaded");

TEST(SocketHost, AdaptersLeaveLoopbackOut) {
    uint8_t address[4];
    for (int n = 0; Socket_GetHostAddress(n, address); n++)
        EXPECT_NE(127, address[0]);
    int alive = -1;
    EXPECT_EQ(1, Socket_IsNetworkAlive(&alive));
    EXPECT_TRUE(alive == 0 || alive == 1);
    char name[64];
    char gateway[32];
    int connected = -1;
    if (Socket_GetAdapterName(0, name, sizeof name)) {
        EXPECT_NE('\0', name[0]);
        EXPECT_EQ(1, Socket_GetAdapterGateway(0, gateway, sizeof gateway));
        uint8_t parsed[4];
        EXPECT_EQ(1, Zyl_ParseIPv4(gateway, parsed)) << gateway;
        EXPECT_EQ(1, Socket_IsAdapterConnected(0, &connected));
    }
    EXPECT_EQ(0, Socket_GetAdapterName(999, name, sizeof name));
    EXPECT_EQ(0, Socket_IsAdapterConnected(999, &connected));
}

} // namespace
