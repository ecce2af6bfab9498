// Reliable-UDP sockets on 127.0.0.1: the life of a socket by state, refusals and
// time-outs, 64 MiB transfers (clean and with 2% of datagrams dropped) with the
// close right after the last write, and forged datagrams that must change nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/udt.h"
#include "net/udt_channel.h"
#include "net/udt_internal.h"
#include "tests/support/labels.h"
#include "udt_test_util.h"

using namespace udttest;

static const uint8_t kLoopback[4] = {127, 0, 0, 1};

#if defined(__SANITIZE_ADDRESS__)
static const uint64_t kBig = 64ull << 20; // one full-size transfer even under sanitizers
static const uint64_t kLossy = 8ull << 20;
#else
static const uint64_t kBig = 64ull << 20;
static const uint64_t kLossy = 64ull << 20;
#endif

PORTICO_SUITE_LABELS(UdtSocket, "threaded");

TEST(UdtSocket, LifeByState) {
    Start();
    UDTSocketStruct *s = nullptr;
    UDTSocket_Create(&s);
    EXPECT_EQ(UDTSocket_GetState(s), UDT_STATE_NEW);
    EXPECT_FALSE(UDTSocket_IsOpen(s));
    uint8_t address[4];
    int port = 0;
    EXPECT_FALSE(UDTSocket_GetSockName(s, address, &port));
    EXPECT_EQ(UDTSocket_GetLastError(s), 10057);
    EXPECT_FALSE(UDTSocket_Bind(s, kLoopback, 0)); // not opened
    EXPECT_EQ(UDTSocket_GetLastError(s), 10022);
    EXPECT_TRUE(UDTSocket_Open(s));
    EXPECT_FALSE(UDTSocket_Open(s));
    EXPECT_FALSE(UDTSocket_Listen(s)); // not bound
    EXPECT_EQ(UDTSocket_GetLastError(s), 10038);
    EXPECT_TRUE(UDTSocket_Bind(s, kLoopback, 0));
    EXPECT_EQ(UDTSocket_GetState(s), UDT_STATE_BOUND);
    EXPECT_FALSE(UDTSocket_SetReuseAddress(s, 0)); // only before Bind
    EXPECT_TRUE(UDTSocket_GetSockName(s, address, &port));
    EXPECT_GT(port, 0);
    EXPECT_TRUE(UDTSocket_Listen(s));
    EXPECT_TRUE(UDTSocket_Listen(s)); // already listening
    SocketStruct *channel = nullptr;
    EXPECT_TRUE(UDTSocket_GetChannelSocket(s, &channel));
    EXPECT_NE(channel, nullptr);

    // A second listener on the same port is refused.
    UDTSocketStruct *t = nullptr;
    UDTSocket_Create(&t);
    UDTSocket_Open(t);
    EXPECT_TRUE(UDTSocket_Bind(t, kLoopback, port)); // shares the port's multiplexer
    EXPECT_FALSE(UDTSocket_Listen(t));
    EXPECT_EQ(UDTSocket_GetLastError(t), 10048);
    UDTSocket_Destroy(&t);

    UDTSocket_SetBlocking(s, 0);
    UDTSocketStruct *accepted = nullptr;
    EXPECT_TRUE(UDTSocket_Accept(s, &accepted));
    EXPECT_EQ(UDTSocket_GetLastError(s), 10035);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_TRUE(UDTSocket_Close(s));
    EXPECT_EQ(UDTSocket_GetState(s), UDT_STATE_NEW);
    EXPECT_FALSE(UDTSocket_Accept(s, &accepted));
    EXPECT_EQ(UDTSocket_GetLastError(s), 10038);
    // A closed socket can be used again.
    EXPECT_TRUE(UDTSocket_Open(s));
    EXPECT_TRUE(UDTSocket_Bind(s, kLoopback, 0));
    UDTSocket_Destroy(&s);
    EXPECT_EQ(s, nullptr);
}

TEST(UdtSocket, ConnectAcceptExchangeClose) {
    int port = 0, error = 0;
    UDTSocketStruct *listener = Listen(&port);
    UDTSocketStruct *client = Connect(port, &error);
    ASSERT_NE(client, nullptr) << error;
    UDTSocketStruct *server = nullptr;
    ASSERT_TRUE(UDTSocket_Accept(listener, &server));
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(UDTSocket_IsAccepted(server));
    EXPECT_FALSE(UDTSocket_IsAccepted(client));
    EXPECT_EQ(UDTSocket_GetState(client), UDT_STATE_CONNECTED);
    uint8_t address[4];
    int peerPort = 0;
    EXPECT_TRUE(UDTSocket_GetPeerName(client, address, &peerPort));
    EXPECT_EQ(peerPort, port);
    char text[32];
    UDTSocket_GetAddressString(client, text, sizeof text);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(port));

    int n = 0;
    EXPECT_TRUE(UDTSocket_Write(client, "hello", 5, &n));
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(UDTSocket_Write(client, " world", 6, &n));
    char buffer[64];
    std::string got;
    while (got.size() < 11) {
        ASSERT_TRUE(UDTSocket_Read(server, buffer, sizeof buffer, &n));
        got.append(buffer, (size_t)n);
    }
    EXPECT_EQ(got, "hello world");

    // Select: the server is writable, not readable.
    UDTSelectStruct *readSet = nullptr, *writeSet = nullptr;
    UDTSelect_Create(&readSet);
    UDTSelect_Create(&writeSet);
    UDTSelect_Add(readSet, server);
    UDTSelect_Add(writeSet, server);
    int cancel = 0, count = 0;
    EXPECT_TRUE(UDTSocket_Wait(readSet, writeSet, nullptr, &cancel, 0, &count));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(UDTSelect_IsSet(readSet, server));
    EXPECT_TRUE(UDTSelect_IsSet(writeSet, server));
    EXPECT_FALSE(UDTSocket_Wait(readSet, writeSet, readSet, &cancel, 0, &count)); // error set
    EXPECT_EQ(UDTSocket_GetLastError(server), 10022);
    UDTSelect_Destroy(&readSet);
    UDTSelect_Destroy(&writeSet);

    // The client closes: the server reads what is left, then sees the close.
    EXPECT_TRUE(UDTSocket_Write(client, "tail", 4, &n));
    UDTSocket_SetLinger(client, 1, 10);
    EXPECT_TRUE(UDTSocket_Close(client));
    EXPECT_EQ(UDTSocket_GetState(client), UDT_STATE_NEW);
    for (const UDTTimerNode &timer : client->Timers) {
        EXPECT_FALSE(timer.Linked) << timer.Type; // none can fire after the close
    }
    std::string digest;
    EXPECT_EQ(ReceiveAll(server, &digest), 4u);
    EXPECT_EQ(UDTSocket_GetLastError(server), 10057);
    EXPECT_EQ(UDTSocket_GetState(server), UDT_STATE_BROKEN);
    EXPECT_FALSE(UDTSocket_Write(server, "x", 1, &n));
    EXPECT_EQ(UDTSocket_GetLastError(server), 10057);
    UDTSocket_Destroy(&server);
    UDTSocket_Destroy(&client);
    UDTSocket_Destroy(&listener);
}

TEST(UdtSocket, BacklogFullRefusesAndListenerCloseDestroysQueued) {
    int port = 0, error = 0;
    UDTSocketStruct *listener = Listen(&port, 1);
    UDTSocketStruct *first = Connect(port, &error);
    ASSERT_NE(first, nullptr);
    UDTSocketStruct *second = Connect(port, &error);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(error, 10061);
    // The queued connection is destroyed with the listener; its peer sees the close.
    UDTSocket_Destroy(&listener);
    char buffer[8];
    int n = 0;
    EXPECT_FALSE(UDTSocket_Read(first, buffer, sizeof buffer, &n));
    EXPECT_EQ(UDTSocket_GetLastError(first), 10057);
    UDTSocket_Destroy(&first);
}

TEST(UdtSocket, ConnectToSilentPortTimesOut) {
    Start();
    int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(silent, (struct sockaddr *)&sa, sizeof sa), 0);
    getsockname(silent, (struct sockaddr *)&sa, &len);
    // Long enough that the multiplexer's thread sends its requests before the
    // time-out however busy the machine is: the first is sent from there.
    UDTSocket_SetTestConnectTimes(3, 0.25);
    UDTSocketStruct *s = nullptr;
    UDTSocket_Create(&s);
    UDTSocket_Open(s);
    EXPECT_FALSE(UDTSocket_Connect(s, kLoopback, ntohs(sa.sin_port)));
    EXPECT_EQ(UDTSocket_GetLastError(s), 10060);
    EXPECT_EQ(UDTSocket_GetState(s), UDT_STATE_BOUND);
    UDTSocket_SetTestConnectTimes(0, 0);
    // The requests arrived as 48-byte handshakes addressed to socket id 0.
    uint8_t datagram[128];
    ssize_t got = recv(silent, datagram, sizeof datagram, MSG_DONTWAIT);
    EXPECT_EQ(got, 16 + 48);
    EXPECT_EQ(datagram[0], 0x80);
    UDTSocket_Destroy(&s);
    close(silent);
}

static void Transfer(uint64_t size) {
    int port = 0, error = 0;
    UDTSocketStruct *listener = Listen(&port);
    UDTSocketStruct *client = Connect(port, &error);
    ASSERT_NE(client, nullptr) << error;
    UDTSocketStruct *server = nullptr;
    ASSERT_TRUE(UDTSocket_Accept(listener, &server));
    uint64_t sent = 0;
    std::thread writer([&] { sent = SendPattern(client, size); });
    std::string digest;
    uint64_t received = ReceiveAll(server, &digest);
    writer.join();
    EXPECT_EQ(sent, size);
    EXPECT_EQ(received, size);
    EXPECT_EQ(digest, PatternDigest(size));
    UDTSocket_Destroy(&server);
    UDTSocket_Destroy(&client);
    UDTSocket_Destroy(&listener);
}

TEST(UdtSocket, Transfer64MiBWithCloseAfterLastWrite) {
    Transfer(kBig);
}

TEST(UdtSocket, TransferThroughTwoPercentLoss) {
    // PORTICO_UDT_DROP_SEED replays another choice of dropped datagrams.
    const char *env = getenv("PORTICO_UDT_DROP_SEED");
    uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 10) : 12345u;
    printf("drop seed %u\n", seed);
    Channel_SetTestDropRate(20, seed);
    Transfer(kLossy);
    Channel_SetTestDropRate(0, 0);
}

PORTICO_SUITE_LABELS(UdtMultiplexer, "threaded");

TEST(UdtMultiplexer, SharedPortsAndRelease) {
    Start();
    int before = UDTMultiplexer_GetCount();
    UDTSocketStruct *a = nullptr, *b = nullptr, *c = nullptr;
    for (UDTSocketStruct **s : {&a, &b, &c}) {
        UDTSocket_Create(s);
        UDTSocket_Open(*s);
    }
    UDTSocket_SetReuseAddress(a, 0); // a port of its own
    ASSERT_TRUE(UDTSocket_Bind(a, kLoopback, 0));
    uint8_t address[4];
    int port = 0;
    UDTSocket_GetSockName(a, address, &port);
    UDTSocket_Close(a);
    UDTSocket_Open(a);
    UDTSocket_SetReuseAddress(a, 1);
    ASSERT_TRUE(UDTSocket_Bind(a, kLoopback, port)); // the port is free again
    ASSERT_TRUE(UDTSocket_Bind(b, kLoopback, port));
    UDTSocket_SetReuseAddress(c, 0);
    ASSERT_TRUE(UDTSocket_Bind(c, kLoopback, 0));
    SocketStruct *sa = nullptr, *sb = nullptr, *sc = nullptr;
    UDTSocket_GetChannelSocket(a, &sa);
    UDTSocket_GetChannelSocket(b, &sb);
    UDTSocket_GetChannelSocket(c, &sc);
    EXPECT_EQ(sa, sb); // reuse allowed: one port, one worker
    EXPECT_NE(sa, sc);
    EXPECT_EQ(UDTMultiplexer_GetCount(), before + 2);
    // A datagram for a socket id nobody has is dropped.
    int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);
    uint32_t keepAlive[4] = {htonl(0x80010000u), 0, 0, htonl(12345)};
    sendto(raw, keepAlive, sizeof keepAlive, 0, (struct sockaddr *)&to, sizeof to);
    close(raw);
    UDTSocket_Destroy(&a);
    EXPECT_EQ(UDTMultiplexer_GetCount(), before + 2); // b still holds the port
    UDTSocket_Destroy(&b);
    UDTSocket_Destroy(&c);
    EXPECT_EQ(UDTMultiplexer_GetCount(), before);
}

TEST(UdtSocket, NonBlockingConnectAndReadTimeOut) {
    int port = 0;
    UDTSocketStruct *listener = Listen(&port);
    UDTSocketStruct *client = nullptr;
    UDTSocket_Create(&client);
    UDTSocket_Open(client);
    UDTSocket_SetBlocking(client, 0);
    ASSERT_TRUE(UDTSocket_Connect(client, kLoopback, port));
    int code = UDTSocket_GetLastError(client);
    EXPECT_TRUE(code == 10035 || code == 0);
    // Writable once no longer connecting; then Connect reports the outcome.
    UDTSelectStruct *writeSet = nullptr;
    UDTSelect_Create(&writeSet);
    UDTSelect_Add(writeSet, client);
    int cancel = 0, count = 0;
    EXPECT_TRUE(UDTSocket_Wait(nullptr, writeSet, nullptr, &cancel, 10000, &count));
    UDTSelect_Destroy(&writeSet);
    EXPECT_TRUE(UDTSocket_Connect(client, kLoopback, port));
    EXPECT_EQ(UDTSocket_GetLastError(client), 0);
    EXPECT_EQ(UDTSocket_GetState(client), UDT_STATE_CONNECTED);
    char buffer[16];
    int n = -1;
    EXPECT_TRUE(UDTSocket_Read(client, buffer, sizeof buffer, &n)); // nothing yet: would block
    EXPECT_EQ(n, 0);
    EXPECT_EQ(UDTSocket_GetLastError(client), 10035);

    // A blocking read with a receive time-out waits on while the connection lives
    // and ends with 10057 when the peer goes away.
    UDTSocketStruct *server = nullptr;
    ASSERT_TRUE(UDTSocket_Accept(listener, &server));
    UDTSocket_SetTimeouts(server, 20, -1, -1);
    int result = -1, error = 0;
    std::thread reader([&] {
        int got = 0;
        result = UDTSocket_Read(server, buffer, sizeof buffer, &got);
        error = UDTSocket_GetLastError(server);
    });
    UDTSocket_Close(client); // linger 0: the shutdown goes at once
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, 10057);
    UDTSocket_Destroy(&server);
    UDTSocket_Destroy(&client);
    UDTSocket_Destroy(&listener);
}
