// The manager's listeners, accept passes and pending handshakes over real
// sockets on 127.0.0.1 (the test stands in for the manager thread), and its
// shared services: the traffic wait list, the key-pair cache, the shared buffer
// and SHA-1.
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/bigint.h"
#include "engine/ipfilter.h"
#include "engine/manager.h"
#include "engine/transport.h"
#include "tests/engine/hostile_peer_support.h"
#include "tests/engine/manager_support.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

using enginetest::ConnectLocal;
using enginetest::HoldPort;
using enginetest::ManagerFixture;
using testsupport::AlertSeen;

namespace {

class ListenerTest : public ManagerFixture {
  protected:
    void TearDown() override {
        for (int fd : clients_)
            close(fd);
        if (member_)
            Manager_ReleaseMember(manager_, &member_);
        ManagerFixture::TearDown();
    }
    // Listens on a free port with one download, so accepted connections stay.
    int ListenWithDownload() {
        Manager_AddMember(manager_, &member_);
        EXPECT_EQ(1, Manager_Listen(manager_)) << testsupport::AlertText();
        int port = 0;
        Manager_GetListenPort(manager_, &port);
        return port;
    }
    // Connections from 127.0.0.1; more than one address may hold pending come
    // from 127.0.1.x, as many from each as it may hold. All from one address
    // when given.
    void Connect(int port, int count, const char *from = nullptr) {
        for (int i = 0; i < count; i++) {
            enginetest::Wire w;
            std::string address = from ? from : "127.0.0.1";
            if (from == nullptr && count > MANAGER_PENDING_PER_ADDRESS)
                address = "127.0.1." + std::to_string(1 + i / MANAGER_PENDING_PER_ADDRESS);
            ASSERT_TRUE(w.Connect(address.c_str(), port));
            clients_.push_back(w.Fd);
            w.Fd = -1;
        }
    }
    // 1 when the far end closed the client connection (within a few seconds).
    bool ClosedByUs(int fd) {
        enginetest::Wire w;
        w.Fd = dup(fd);
        return w.WaitClosed(10);
    }
    int Pending() {
        int count = -1;
        Manager_GetPendingCount(manager_, &count);
        return count;
    }
    std::vector<int> clients_;
    ManagerMemberStruct *member_ = nullptr;
};

PORTICO_SUITE_LABELS(ListenerTest, "threaded");

TEST_F(ListenerTest, BusyPortFallsBackAndUdtFollowsTheBoundPort) {
    int held = 0;
    int fd = HoldPort(SOCK_STREAM, &held);
    ASSERT_GE(fd, 0);
    Manager_SetListenPort(manager_, held);
    ASSERT_EQ(1, Manager_Listen(manager_)) << testsupport::AlertText();
    close(fd);
    EXPECT_TRUE(AlertSeen("Unable to TCP bind for listen (0.0.0.2:" + std::to_string(held) + ")"));
    EXPECT_FALSE(AlertSeen("- final"));
    int port = 0, udt = 0, local = 0;
    Manager_GetListenPort(manager_, &port);
    Manager_GetUDTPort(manager_, &udt);
    Manager_GetLocalPort(manager_, &local);
    EXPECT_NE(held, port);
    EXPECT_NE(0, port);
    EXPECT_EQ(port, local); // the bound port is written back
    EXPECT_EQ(port, udt);   // and tried first by the UDT listener
    EXPECT_TRUE(
        AlertSeen("Manager Listening on TCP, all interfaces, port " + std::to_string(port)));
    EXPECT_TRUE(
        AlertSeen("Manager Listening on UDT, all interfaces, port " + std::to_string(port)));
}

TEST_F(ListenerTest, RandomPortsThenTheSystemsChoice) {
    // A range of one busy port: three random attempts on it, then port 0.
    int held = 0;
    int fd = HoldPort(SOCK_STREAM, &held);
    ASSERT_GE(fd, 0);
    Manager_SetPortRange(manager_, held, held);
    const uint8_t zeroFirst[4] = {0, 9, 9, 9}; // a first byte 0 means all interfaces
    Manager_SetBindAddress(manager_, zeroFirst);
    ASSERT_EQ(1, Manager_Listen(manager_));
    close(fd);
    for (int attempt = 1; attempt <= 3; attempt++)
        EXPECT_TRUE(
            AlertSeen("Unable to TCP bind for listen (0.0.0.2:" + std::to_string(held) + ") [") &&
            AlertSeen("- attempt " + std::to_string(attempt)));
    int port = 0;
    Manager_GetListenPort(manager_, &port);
    EXPECT_NE(0, port);
    EXPECT_NE(held, port);
    EXPECT_TRUE(
        AlertSeen("Manager Listening on TCP, all interfaces, port " + std::to_string(port)));
}

TEST_F(ListenerTest, UdtUnableToBindLeavesTcpOnThePort) {
    int held = 0;
    int fd = enginetest::HoldUdpPortWithFreeTcpTwin(&held);
    ASSERT_GE(fd, 0);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    Manager_SetBindAddress(manager_, loopback);
    Manager_SetListenPort(manager_, held);
    EXPECT_EQ(1, Manager_Listen(manager_)) << testsupport::AlertText();
    close(fd);
    int local = 0, udt = 0;
    Manager_GetLocalPort(manager_, &local);
    Manager_GetUDTPort(manager_, &udt);
    EXPECT_EQ(held, local);
    EXPECT_NE(held, udt);
    EXPECT_TRUE(
        AlertSeen("Unable to UDT bind for listen (127.0.0.1:" + std::to_string(held) + ")"));
    EXPECT_TRUE(AlertSeen("Manager Listening on TCP, 127.0.0.1:" + std::to_string(held)));
    EXPECT_TRUE(AlertSeen("Manager Listening on UDT, 127.0.0.1:" + std::to_string(udt)));
}

TEST_F(ListenerTest, ABurstIsAcceptedElevenAtATime) {
    const int port = ListenWithDownload();
    Connect(port, 30);
    int accepted = 0;
    ASSERT_EQ(1, Manager_AcceptPasses(manager_, &accepted));
    EXPECT_EQ(11, accepted);
    EXPECT_EQ(11, Pending());
    EXPECT_TRUE(AlertSeen("Accept queue size of (11)"));
    Manager_AcceptPasses(manager_, &accepted);
    Manager_AcceptPasses(manager_, &accepted);
    EXPECT_EQ(30, Pending());
}

TEST_F(ListenerTest, RefusedConnectionsAreClosed) {
    struct Case {
        const char *name;
        const char *message; // "" when the refusal is silent
    } cases[] = {
        {"inbound off", ""},
        {"filter rule", "Socket filtered by IP rule"},
        {"no download", "No base object set"},
    };
    for (const Case &c : cases) {
        testsupport::ClearAlerts();
        ManagerStruct *m = manager_;
        int port = 0;
        if (std::string(c.name) == "no download") {
            ASSERT_EQ(1, Manager_Listen(m));
            Manager_GetListenPort(m, &port);
        } else {
            port = ListenWithDownload();
        }
        if (std::string(c.name) == "inbound off")
            Manager_SetInbound(m, 0);
        if (std::string(c.name) == "filter rule") {
            IPFilterStruct *filter = nullptr;
            Manager_GetIPFilter(m, &filter);
            const uint8_t local[4] = {127, 0, 0, 1};
            IPFilter_AddRule(filter, local, local, "test");
        }
        Connect(port, 1);
        int accepted = 0;
        Manager_AcceptPasses(m, &accepted);
        EXPECT_EQ(1, accepted) << c.name;
        EXPECT_EQ(0, Pending()) << c.name;
        char byte;
        EXPECT_EQ(0, read(clients_.back(), &byte, 1)) << c.name; // closed by the manager
        if (*c.message) {
            EXPECT_TRUE(AlertSeen(c.message)) << c.name;
        }
        // A fresh manager for the next case.
        for (int fd : clients_)
            close(fd);
        clients_.clear();
        if (member_)
            Manager_ReleaseMember(manager_, &member_);
        Manager_Destroy(&manager_);
        Manager_Create(&manager_);
    }
}

TEST_F(ListenerTest, PendingHandshakesAreCapped) {
    const int port = ListenWithDownload();
    Connect(port, MANAGER_MAX_PENDING + 5);
    for (int i = 0; i < 30; i++) {
        int accepted = 0;
        Manager_AcceptPasses(manager_, &accepted);
    }
    // The newest are kept: the oldest gave way.
    EXPECT_EQ(MANAGER_MAX_PENDING, Pending());
    EXPECT_TRUE(AlertSeen("Pending handshake limit hit (200), closing the oldest"));
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(ClosedByUs(clients_[(size_t)i])) << i;
    char byte;
    EXPECT_EQ(-1, recv(clients_.back(), &byte, 1, MSG_DONTWAIT));
}

TEST_F(ListenerTest, PendingHandshakesPerAddressAreCapped) {
    const int port = ListenWithDownload();
    Connect(port, MANAGER_PENDING_PER_ADDRESS + 2, "127.0.0.7");
    Connect(port, 1, "127.0.0.8");
    for (int i = 0; i < 5; i++) {
        int accepted = 0;
        Manager_AcceptPasses(manager_, &accepted);
    }
    EXPECT_EQ(MANAGER_PENDING_PER_ADDRESS + 1, Pending());
    EXPECT_TRUE(AlertSeen("Pending handshakes per address limit hit (8) [127.0.0.7], closing the "
                          "oldest"));
    EXPECT_TRUE(ClosedByUs(clients_[0]));
    EXPECT_TRUE(ClosedByUs(clients_[1]));
    char byte;
    EXPECT_EQ(-1, recv(clients_[2], &byte, 1, MSG_DONTWAIT));
}

// A storm of connections at a full table (or at one address's limit) logs the
// first closing of each second, then the count of those not logged: on the
// next such line, or a second after the last line when no other closing came.
TEST_F(ListenerTest, ClosingsForRoomAreLoggedOnceASecondWithTheirCount) {
    struct Case {
        const char *name;
        int connections;
        const char *from;
        std::string line;
        std::string report;
    };
    const Case cases[] = {
        {"table", MANAGER_MAX_PENDING + 5, nullptr,
         "Pending handshake limit hit (200), closing the oldest",
         "Since the last report, 3 more connections closed for the pending handshake limit"},
        {"address", MANAGER_PENDING_PER_ADDRESS + 5, "127.0.0.7",
         "Pending handshakes per address limit hit (8) [127.0.0.7], closing the oldest",
         "Since the last report, 3 more connections closed for the pending handshakes per "
         "address limit"},
    };
    for (const Case &c : cases) {
        UseTestClock();
        const int port = ListenWithDownload();
        Connect(port, c.connections, c.from);
        for (int i = 0; i < 30; i++) {
            int accepted = 0;
            Manager_AcceptPasses(manager_, &accepted);
        }
        auto lines = [&c](const std::string &tail) { // lines ending in the text and tail
            const std::string end = c.line + tail;
            int n = 0;
            for (const auto &line : testsupport::CapturedAlerts())
                n += line.second.size() >= end.size() &&
                     line.second.compare(line.second.size() - end.size(), end.size(), end) == 0;
            return n;
        };
        EXPECT_EQ(1, lines("")) << c.name << testsupport::AlertText();
        // A second later, the next closing is logged with the four before it.
        clock_.Now = clock_.Now + 1.0;
        Connect(port, 1, c.from ? c.from : "127.0.0.9");
        int accepted = 0;
        Manager_AcceptPasses(manager_, &accepted);
        EXPECT_EQ(1, lines(" [4 more since the last report]")) << c.name;
        EXPECT_EQ(c.from ? MANAGER_PENDING_PER_ADDRESS : MANAGER_MAX_PENDING, Pending()) << c.name;
        // Three more in the same second, and then none: their count comes a
        // second later, on the manager's pass.
        Connect(port, 3, c.from ? c.from : "127.0.0.9");
        for (int i = 0; i < 30; i++)
            Manager_AcceptPasses(manager_, &accepted);
        Manager_ProcessPending(manager_);
        EXPECT_FALSE(AlertSeen(c.report)) << c.name;
        clock_.Now = clock_.Now + 1.0;
        Manager_ProcessPending(manager_);
        EXPECT_TRUE(AlertSeen(c.report)) << c.name << testsupport::AlertText();
        for (int fd : clients_)
            close(fd);
        clients_.clear();
        Manager_ReleaseMember(manager_, &member_);
        Manager_Destroy(&manager_);
        Manager_Create(&manager_);
        testsupport::ClearAlerts();
    }
}

// Silent connections already polled wait for the next pass over the table;
// a connection accepted since is read in the cycle that takes it.
TEST_F(ListenerTest, NewConnectionsAreReadAtOnceAndSilentOnesEachPass) {
    UseTestClock();
    const int port = ListenWithDownload();
    Connect(port, 3);
    int accepted = 0;
    Manager_AcceptPasses(manager_, &accepted);
    ASSERT_EQ(3, Pending());
    Manager_ProcessPending(manager_); // a pass: all three silent
    // The oldest closes its end; a new one connects and closes its end too.
    ASSERT_EQ(0, shutdown(clients_[0], SHUT_WR));
    Connect(port, 1);
    ASSERT_EQ(0, shutdown(clients_.back(), SHUT_WR));
    Manager_AcceptPasses(manager_, &accepted);
    ASSERT_EQ(4, Pending());
    for (int i = 0; i < 1000 && Pending() == 4; i++) {
        Manager_ProcessPending(manager_);
        usleep(1000);
    }
    EXPECT_EQ(3, Pending());
    EXPECT_TRUE(ClosedByUs(clients_[3]));
    char byte;
    EXPECT_EQ(-1, recv(clients_[0], &byte, 1, MSG_DONTWAIT)); // not yet looked at
    clock_.Now = clock_.Now + (double)MANAGER_PENDING_POLL_MS / 1000.0;
    Manager_ProcessPending(manager_);
    EXPECT_EQ(2, Pending());
    EXPECT_TRUE(ClosedByUs(clients_[0]));
}

TEST_F(ListenerTest, SilentConnectionClosesAtTheDeadline) {
    UseTestClock();
    const int port = ListenWithDownload();
    Connect(port, 1);
    int accepted = 0;
    Manager_AcceptPasses(manager_, &accepted);
    ASSERT_EQ(1, Pending());
    Manager_ProcessPending(manager_);
    clock_.Now = clock_.Now + (double)MANAGER_PENDING_SECONDS - 0.1;
    Manager_ProcessPending(manager_);
    EXPECT_EQ(1, Pending());
    clock_.Now = clock_.Now + 0.1;
    Manager_ProcessPending(manager_);
    EXPECT_EQ(0, Pending());
    char byte;
    EXPECT_EQ(0, read(clients_[0], &byte, 1));
}

// Connections from one address that end unused one after another (here each
// silent until its deadline) make the address wait: its next connection is
// held unread and closed when the wait ends, another address's is taken as
// before, and once the wait is over the address is taken again.
TEST_F(ListenerTest, AnAddressWhoseConnectionsEndUnusedWaits) {
    UseTestClock();
    const int port = ListenWithDownload();
    int accepted = 0;
    for (int i = 0; i < MANAGER_STRIKES_TO_WAIT; i++) {
        Connect(port, 1, "127.0.0.7");
        Manager_AcceptPasses(manager_, &accepted);
        ASSERT_EQ(1, Pending()) << i;
        Manager_ProcessPending(manager_);
        clock_.Now = clock_.Now + (double)MANAGER_PENDING_SECONDS;
        Manager_ProcessPending(manager_);
        ASSERT_EQ(0, Pending()) << i;
    }
    EXPECT_TRUE(AlertSeen("Address [127.0.0.7] waits 2 s after 8 unused connections in a row"))
        << testsupport::AlertText();
    Connect(port, 1, "127.0.0.7");
    Connect(port, 1, "127.0.0.8");
    for (int i = 0; i < 5; i++)
        Manager_AcceptPasses(manager_, &accepted);
    EXPECT_EQ(1, Pending()); // 127.0.0.8's
    int parked = 0;
    Manager_GetParkedCount(manager_, &parked);
    EXPECT_EQ(1, parked);
    EXPECT_TRUE(AlertSeen("Address waits [127.0.0.7], connection held until the wait ends"));
    char byte;
    const int held = clients_[MANAGER_STRIKES_TO_WAIT];
    EXPECT_EQ(-1, recv(held, &byte, 1, MSG_DONTWAIT)); // open, unanswered
    clock_.Now = clock_.Now + (double)MANAGER_ADDRESS_WAIT_SECONDS;
    Manager_ProcessPending(manager_);
    EXPECT_TRUE(ClosedByUs(held));
    Manager_GetParkedCount(manager_, &parked);
    EXPECT_EQ(0, parked);
    Connect(port, 1, "127.0.0.7");
    for (int i = 0; i < 5; i++)
        Manager_AcceptPasses(manager_, &accepted);
    EXPECT_EQ(2, Pending());
}

TEST_F(ListenerTest, AHandshakeNoDownloadCanTakeIsRefused) {
    const int port = ListenWithDownload();
    // Without the encrypted type, unknown bytes are not taken for a key exchange.
    Manager_SetAcceptedConnectionTypes(manager_,
                                       MANAGER_CONNECTION_NORMAL | MANAGER_CONNECTION_MUNGE);
    Connect(port, 1);
    int accepted = 0;
    Manager_AcceptPasses(manager_, &accepted);
    ASSERT_EQ(1, Pending());
    std::string hello(48, 'x');
    ASSERT_EQ(24, write(clients_[0], hello.data(), 24));
    for (int i = 0; i < 50 && Pending() == 1; i++) {
        Manager_ProcessPending(manager_);
        usleep(1000);
    }
    EXPECT_EQ(1, Pending()); // half a handshake: waiting
    ASSERT_EQ(24, write(clients_[0], hello.data(), 24));
    for (int i = 0; i < 1000 && Pending() == 1; i++) {
        Manager_ProcessPending(manager_);
        usleep(1000);
    }
    EXPECT_EQ(0, Pending());
    EXPECT_TRUE(AlertSeen("Tagged to close/remove [127.0.0.1:"));
}

TEST_F(ListenerTest, TrafficListKeepsEveryTransportInKeyOrder) {
    ListenWithDownload(); // any open transport will do as the registered one
    const int many = 100; // well past the 64 a select set holds
    std::vector<TransportStruct *> transports(many + 1);
    for (TransportStruct *&t : transports) {
        Transport_Create(&t);
        Transport_SetType(t, TRANSPORT_TYPE_NORMAL);
    }
    for (int i = 0; i < many; i++)
        ASSERT_EQ(1, Manager_AddTrafficPeer(manager_, transports[i], (uint64_t)(i * 7 % many)));
    std::vector<uint64_t> keys(many + 8);
    int count = 0;
    Manager_GetTrafficKeys(manager_, keys.data(), (int)keys.size(), &count);
    ASSERT_EQ(many, count);
    for (int i = 0; i < count; i++)
        EXPECT_EQ((uint64_t)(many - 1 - i), keys[i]);
    EXPECT_EQ(1, Manager_RemoveTrafficPeer(manager_, transports[many - 1]));
    EXPECT_EQ(0, Manager_RemoveTrafficPeer(manager_, transports[many]));
    Manager_GetTrafficKeys(manager_, keys.data(), (int)keys.size(), &count);
    EXPECT_EQ(many - 1, count);
    Manager_WaitForTraffic(manager_);
    Manager_GetTrafficKeys(manager_, keys.data(), (int)keys.size(), &count);
    EXPECT_EQ(0, count);
    // Equal keys: the newer goes after the older.
    Manager_AddTrafficPeer(manager_, transports[0], 5);
    Manager_AddTrafficPeer(manager_, transports[1], 9);
    Manager_AddTrafficPeer(manager_, transports[2], 5);
    Manager_AddTrafficPeer(manager_, transports[3], 7);
    Manager_AddTrafficPeer(manager_, transports[4], 5);
    Manager_GetTrafficKeys(manager_, keys.data(), (int)keys.size(), &count);
    EXPECT_EQ((std::vector<uint64_t>{9, 7, 5, 5, 5}),
              std::vector<uint64_t>(keys.begin(), keys.begin() + count));
    Manager_WaitForTraffic(manager_);
    for (TransportStruct *&t : transports)
        Transport_Destroy(&t);
}

// The accept pass skips its poll of the TCP listener right after a wait that
// watched it quiet: the idle waits (which grow while nothing happens) and the
// traffic wait. A connection made since is still taken, by the next cycle.
TEST_F(ListenerTest, ConnectionsAfterQuietWaitsAreTaken) {
    const int port = ListenWithDownload();
    TransportStruct *idle = nullptr; // registered but unopened: the wait watches the listener
    Transport_Create(&idle);
    Transport_SetType(idle, TRANSPORT_TYPE_NORMAL);
    for (const bool traffic : {false, true}) {
        const int before = Pending();
        for (int i = 0; i < 6; i++) {
            if (traffic)
                Manager_AddTrafficPeer(manager_, idle, 1);
            Manager_WaitForTraffic(manager_);
        }
        Connect(port, 1);
        int accepted = 0;
        for (int i = 0; i < 2 && Pending() == before; i++)
            Manager_AcceptPasses(manager_, &accepted);
        EXPECT_EQ(before + 1, Pending()) << (traffic ? "traffic wait" : "idle waits");
        // A connection waiting when the idle wait starts ends it and is taken next.
        Connect(port, 1);
        Manager_WaitForTraffic(manager_);
        Manager_AcceptPasses(manager_, &accepted);
        EXPECT_EQ(1, accepted);
        EXPECT_EQ(before + 2, Pending());
    }
    Transport_Destroy(&idle);
}

// A connected pair of plain transports on 127.0.0.1, both non-blocking.
struct TransportPair {
    TransportStruct *Listener = nullptr;
    TransportStruct *Client = nullptr;
    TransportStruct *Server = nullptr;
    TransportPair() {
        const uint8_t loopback[4] = {127, 0, 0, 1};
        for (TransportStruct **t : {&Listener, &Client}) {
            Transport_Create(t);
            Transport_SetType(*t, TRANSPORT_TYPE_NORMAL);
            EXPECT_EQ(1, Transport_Open(*t));
        }
        EXPECT_EQ(1, Transport_Bind(Listener, loopback, 0));
        EXPECT_EQ(1, Transport_Listen(Listener));
        uint8_t address[4];
        int port = 0;
        Transport_GetSockName(Listener, address, &port);
        EXPECT_EQ(1, Transport_Connect(Client, loopback, port));
        EXPECT_EQ(1, Transport_Accept(Listener, &Server)); // blocking: waits for the connect
        EXPECT_NE(nullptr, Server);
    }
    ~TransportPair() {
        for (TransportStruct **t : {&Server, &Client, &Listener}) {
            if (*t && Transport_IsOpen(*t))
                Transport_Close(*t);
            Transport_Destroy(t);
        }
    }
};

// count connected pairs; none when one could not be made.
std::vector<std::unique_ptr<TransportPair>> TransportPairs(int count) {
    std::vector<std::unique_ptr<TransportPair>> pairs;
    for (int i = 0; i < count; i++) {
        pairs.push_back(std::make_unique<TransportPair>());
        if (pairs.back()->Server == nullptr)
            return {};
    }
    return pairs;
}

// A held connection whose peer sent its last bytes and closed is gone, and in
// a full held table it gives its place to the next connection of its address.
// A read that takes those bytes stops short of the close behind them: the
// look for a gone one took them for the signs of a live peer, and the next
// connection, with nowhere to go, was closed (a crowd that ended so was
// taken for a live one, and its address was made to wait).
TEST_F(ListenerTest, AHeldConnectionClosedAfterItsLastBytesMakesRoomInAFullTable) {
    const uint8_t address[4] = {127, 0, 0, 1};
    std::vector<std::unique_ptr<TransportPair>> pairs = TransportPairs((int)MANAGER_MAX_PARKED + 1);
    ASSERT_EQ((size_t)MANAGER_MAX_PARKED + 1, pairs.size());
    for (int i = 0; i < MANAGER_MAX_PARKED; i++) {
        ASSERT_EQ(1, Manager_HoldGivenWay(manager_, pairs[i]->Server, address)) << i;
        pairs[i]->Server = nullptr; // the manager's now
    }
    const char keepAlive[4] = {0, 0, 0, 0};
    std::vector<int> clients;
    for (int i = 0; i < MANAGER_MAX_PARKED; i++) {
        int written = 0;
        ASSERT_EQ(1, Transport_Write(pairs[i]->Client, keepAlive, 4, &written));
        ASSERT_EQ(4, written);
        clients.push_back(enginetest::TransportFd(pairs[i]->Client));
    }
    ASSERT_TRUE(testsupport::ShutDownUntilDelivered(clients, 30));
    for (int i = 0; i < MANAGER_MAX_PARKED; i++)
        Transport_Close(pairs[i]->Client);
    TransportPair &next = *pairs.back();
    EXPECT_EQ(1, Manager_HoldGivenWay(manager_, next.Server, address));
    next.Server = nullptr;
    int parked = 0;
    Manager_GetParkedCount(manager_, &parked);
    EXPECT_EQ(MANAGER_MAX_PARKED, parked);
}

// Connections held unread while their address waits, whose peers then went
// (a crowd that ended), give their places in a full held table: the next
// connection of their address takes one of them, and one of another waiting
// address has the whole table looked over, every gone one closed. They were
// never looked at: with the table full of them, each connection of a waiting
// address was closed, and a crowd that reopens what is closed came back at
// once, thousands of times a second beside a good peer's transfer.
TEST_F(ListenerTest, HeldConnectionsOfAWaitingAddressWhosePeersWentMakeRoom) {
    UseTestClock();
    const int port = ListenWithDownload();
    const uint8_t ended[4] = {127, 0, 3, 1};
    const uint8_t other[4] = {127, 0, 3, 2};
    for (int i = 0; i < MANAGER_STRIKES_TO_WAIT; i++) {
        Manager_NoteUnusedConnection(manager_, ended);
        Manager_NoteUnusedConnection(manager_, other);
    }
    int accepted = 0;
    auto parked = [&] {
        int count = 0;
        Manager_GetParkedCount(manager_, &count);
        return count;
    };
    std::vector<std::unique_ptr<enginetest::Wire>> crowd;
    while ((int)crowd.size() < MANAGER_MAX_PARKED) {
        for (int i = 0; i < 10 && (int)crowd.size() < MANAGER_MAX_PARKED; i++) {
            crowd.push_back(std::make_unique<enginetest::Wire>());
            ASSERT_TRUE(crowd.back()->Connect("127.0.3.1", port)) << crowd.size();
        }
        Manager_AcceptPasses(manager_, &accepted);
    }
    for (int i = 0; i < 100 && parked() < MANAGER_MAX_PARKED; i++)
        Manager_AcceptPasses(manager_, &accepted);
    ASSERT_EQ(MANAGER_MAX_PARKED, parked());
    std::vector<int> fds;
    for (const auto &wire : crowd)
        fds.push_back(wire->Fd);
    ASSERT_TRUE(testsupport::ShutDownUntilDelivered(fds, 30));
    crowd.clear(); // the crowd ends
    // Held, not closed: open and unanswered.
    auto held = [&](const char *from) {
        Connect(port, 1, from);
        for (int i = 0; i < 5; i++)
            Manager_AcceptPasses(manager_, &accepted);
        char byte;
        return recv(clients_.back(), &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    };
    EXPECT_TRUE(held("127.0.3.1"));
    EXPECT_EQ(MANAGER_MAX_PARKED, parked());
    EXPECT_TRUE(held("127.0.3.2"));
    EXPECT_EQ(2, parked());
}

ManagerWaitStatsStruct WaitStats(ManagerStruct *manager) {
    ManagerWaitStatsStruct stats{};
    Manager_GetWaitStats(manager, &stats);
    return stats;
}

// The traffic wait watches a registered connection for input it can take and,
// only when it has output queued, for room to write: an idle connection that
// could be written to does not end the wait.
TEST_F(ListenerTest, TrafficWaitWatchesWritesOnlyWithOutputQueued) {
    TransportPair pair;
    ASSERT_NE(nullptr, pair.Server);
    struct Case {
        const char *name;
        int watch;
        bool input; // the other end sent a byte
        int readers, writers, ready;
    } cases[] = {
        {"idle reader", MANAGER_WATCH_READ, false, 1, 0, 0},
        {"reader with input", MANAGER_WATCH_READ, true, 1, 0, 1},
        {"output queued", MANAGER_WATCH_READ | MANAGER_WATCH_WRITE, false, 1, 1, 1},
        {"held back by a rate limit", 0, true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        if (c.input) {
            int written = 0;
            ASSERT_EQ(1, Transport_Write(pair.Client, "x", 1, &written));
            TransportSelectStruct *set = nullptr;
            TransportSelect_Create(&set);
            TransportSelect_Bind(set, TRANSPORT_TYPE_NORMAL);
            Transport_SelectAdd(pair.Server, set);
            int ready = 0;
            Transport_Wait(set, nullptr, nullptr, 10000, &ready);
            TransportSelect_Destroy(&set);
        }
        Manager_WatchTraffic(manager_, pair.Server, 1, c.watch);
        Manager_WaitForTraffic(manager_);
        const ManagerWaitStatsStruct stats = WaitStats(manager_);
        EXPECT_EQ(c.readers, stats.Readers) << c.name;
        EXPECT_EQ(c.writers, stats.Writers) << c.name;
        EXPECT_EQ(c.ready, stats.Ready) << c.name;
        if (c.input) {
            char byte = 0;
            int read = 0;
            Transport_Read(pair.Server, &byte, 1, &read);
        }
    }
    // A peer registered the old way is watched both ways.
    Manager_AddTrafficPeer(manager_, pair.Server, 1);
    Manager_WaitForTraffic(manager_);
    EXPECT_EQ(1, WaitStats(manager_).Writers);
}

// The wait sleeps until the earliest deadline registered in the cycle (rounded
// up to the millisecond), never past the limit of what it does not watch: 10 ms
// with work in flight, 1 ms while a reliable-UDP transport is registered, doubling
// up to 200 ms while nobody connects (the downloads' timers are deadlines: a
// registered transport alone keeps no limit, and its input, which ends a wait
// at once, does not start the limit short again).
TEST_F(ListenerTest, TrafficWaitTimeOutIsTheEarliestDeadline) {
    UseTestClock();
    ListenWithDownload();
    TransportPair pair;
    ASSERT_NE(nullptr, pair.Server);
    struct Case {
        const char *name;
        std::vector<double> deadlines; // seconds after the clock's now
        int timeoutMs;
    } cases[] = {
        {"beyond the first limit", {0.5}, MANAGER_IDLE_WAIT_MS},
        {"one deadline", {0.004}, 4},
        {"earliest of several", {0.0305, 0.0021, 0.009}, 3},
        {"deadline passed", {0.002, -1.0}, 0},
        {"quiet waits doubled the limit", {0.5}, 16 * MANAGER_IDLE_WAIT_MS},
        {"no deadline", {}, MANAGER_IDLE_WAIT_MAX_MS},
    };
    const double now = clock_.Now.load();
    for (const Case &c : cases) {
        Manager_WatchTraffic(manager_, pair.Server, 1, MANAGER_WATCH_READ);
        for (double d : c.deadlines)
            Manager_WakeAt(manager_, now + d);
        Manager_WaitForTraffic(manager_);
        EXPECT_EQ(c.timeoutMs, WaitStats(manager_).TimeoutMs) << c.name;
    }
    // A transport the wait cannot watch (reliable UDP) is served every millisecond.
    TransportStruct *udt = nullptr;
    Transport_Create(&udt);
    Transport_SetType(udt, TRANSPORT_TYPE_UDT);
    Manager_WatchTraffic(manager_, udt, 2, MANAGER_WATCH_READ);
    Manager_WatchTraffic(manager_, pair.Server, 1, MANAGER_WATCH_READ);
    Manager_WakeAt(manager_, now + 0.004);
    Manager_WaitForTraffic(manager_);
    EXPECT_EQ(MANAGER_UNWATCHED_WAIT_MS, WaitStats(manager_).TimeoutMs);
    Transport_Destroy(&udt);
    // Idle: nothing registered, the listener quiet.
    std::vector<int> idle;
    for (int i = 0; i < 7; i++) {
        Manager_WaitForTraffic(manager_);
        idle.push_back(WaitStats(manager_).TimeoutMs);
    }
    EXPECT_EQ((std::vector<int>{10, 20, 40, 80, 160, 200, 200}), idle);
    // Input on a watched transport ends the wait at once and leaves the limit
    // where it was.
    int written = 0;
    ASSERT_EQ(1, Transport_Write(pair.Client, "x", 1, &written));
    Manager_WatchTraffic(manager_, pair.Server, 1, MANAGER_WATCH_READ);
    Manager_WaitForTraffic(manager_);
    EXPECT_EQ(1, WaitStats(manager_).Ready);
    Manager_WaitForTraffic(manager_);
    EXPECT_EQ(MANAGER_IDLE_WAIT_MAX_MS, WaitStats(manager_).TimeoutMs);
    // A deadline cuts an idle wait short too.
    Manager_WakeAt(manager_, now + 0.003);
    Manager_WaitForTraffic(manager_);
    EXPECT_EQ(3, WaitStats(manager_).TimeoutMs);
}

// However many connections register, the wait watches them all and sleeps
// until one is ready or its time-out, instead of polling every millisecond for
// those a fixed table left out: input on the last of a hundred ends it.
TEST_F(ListenerTest, TrafficWaitWatchesEveryRegisteredTransport) {
    UseTestClock();
    const int many = 100;
    const auto pairs = TransportPairs(many);
    ASSERT_EQ((size_t)many, pairs.size());
    const double now = clock_.Now.load();
    for (const bool input : {false, true}) {
        if (input) {
            int written = 0;
            ASSERT_EQ(1, Transport_Write(pairs.back()->Client, "x", 1, &written));
        }
        for (const auto &pair : pairs)
            Manager_WatchTraffic(manager_, pair->Server, 0, MANAGER_WATCH_READ);
        Manager_WakeAt(manager_, now + 0.05);
        Manager_WaitForTraffic(manager_);
        const ManagerWaitStatsStruct stats = WaitStats(manager_);
        EXPECT_EQ(many, stats.Readers) << input;
        EXPECT_EQ(MANAGER_IDLE_WAIT_MS, stats.TimeoutMs) << input;
        EXPECT_EQ(input ? 1 : 0, stats.Ready) << input;
    }
}

// A transport the peer goes on feeding while we sleep.
const int kInflow = MANAGER_WATCH_READ | MANAGER_WATCH_INFLOW;

// A cycle whose busiest transport moved only a trickle (a packet or two of a
// paced link) starts its wait with a millisecond's pause, within the time-out;
// a faster transfer, an idle one, a deadline due sooner or a transport with
// less than a batch on its way (an exchange of a few requests at a time, or a
// seed waiting for them) waits at once.
TEST_F(ListenerTest, TrafficWaitPausesAfterATrickle) {
    UseTestClock();
    TransportPair pair;
    ASSERT_NE(nullptr, pair.Server);
    struct Case {
        uint64_t moved;
        int watch;
        double deadline; // seconds after now; 0 = none
        int pauseMs, timeoutMs;
    } cases[] = {
        {0, kInflow, 0, 0, MANAGER_IDLE_WAIT_MS},
        {1448, kInflow, 0, MANAGER_TRICKLE_PAUSE_MS, MANAGER_IDLE_WAIT_MS},
        {MANAGER_TRICKLE_BYTES - 1, kInflow, 0.005, MANAGER_TRICKLE_PAUSE_MS, 5},
        {MANAGER_TRICKLE_BYTES, kInflow, 0, 0, MANAGER_IDLE_WAIT_MS},
        {1 << 20, kInflow, 0, 0, MANAGER_IDLE_WAIT_MS},
        {1448, kInflow, 0.001, 0, 1},
        {1448, kInflow, -1, 0, 0},
        {1448, MANAGER_WATCH_READ, 0, 0, MANAGER_IDLE_WAIT_MS},
        {49152, MANAGER_WATCH_READ | MANAGER_WATCH_WRITE, 0, 0, MANAGER_IDLE_WAIT_MS},
    };
    const double now = clock_.Now.load();
    int paused = 0;
    for (const Case &c : cases) {
        Manager_WatchTraffic(manager_, pair.Server, c.moved, c.watch);
        if (c.deadline != 0)
            Manager_WakeAt(manager_, now + c.deadline);
        Manager_WaitForTraffic(manager_);
        const ManagerWaitStatsStruct stats = WaitStats(manager_);
        EXPECT_EQ(c.pauseMs, stats.PauseMs) << c.moved << " " << c.watch << " " << c.deadline;
        EXPECT_EQ(c.timeoutMs, stats.TimeoutMs) << c.moved << " " << c.watch << " " << c.deadline;
        paused += c.pauseMs > 0;
    }
    EXPECT_EQ(paused, WaitStats(manager_).Paused);
}

// Many slow connections are judged together: forty peers each handing over a
// packet per cycle are a trickle that pauses once any of them has a batch on
// its way (a swarm marks its connections so when together they have one), and
// no longer one when together they move as much as a fast transfer.
TEST_F(ListenerTest, TrafficWaitJudgesManyConnectionsTogether) {
    UseTestClock();
    const auto pairs = TransportPairs(40);
    ASSERT_EQ((size_t)40, pairs.size());
    struct Case {
        const char *name;
        uint64_t moved; // by each connection
        bool inflow;    // the last connection registered with a batch on its way
        int pauseMs;
    } cases[] = {
        {"a packet each, a batch on its way", 1448, true, MANAGER_TRICKLE_PAUSE_MS},
        {"a packet each, nothing on its way", 1448, false, 0},
        {"together past the trickle", MANAGER_TRICKLE_BYTES / 40 + 1, true, 0},
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < pairs.size(); i++) {
            const bool last = i + 1 == pairs.size();
            Manager_WatchTraffic(manager_, pairs[i]->Server, c.moved,
                                 last && c.inflow ? kInflow : MANAGER_WATCH_READ);
        }
        Manager_WaitForTraffic(manager_);
        EXPECT_EQ(c.pauseMs, WaitStats(manager_).PauseMs) << c.name;
    }
}

// Forty paced connections, each with blocks on their way, are all read at
// every wake: the pause waits for a share of a batch for each, past the
// wait's 10 ms limit, yet never past a deadline. Eight wait as one does.
TEST_F(ListenerTest, TrafficWaitPausesLongerForManyTransportsWithInputOnTheirWay) {
    UseTestClock();
    const auto pairs = TransportPairs(40);
    ASSERT_EQ((size_t)40, pairs.size());
    // A packet a millisecond between them (1.4 MB/s); the first inflow have
    // blocks on their way.
    const auto cycle = [&](int inflow, double deadline) {
        clock_.Now = clock_.Now + 0.001;
        for (int i = 0; i < 40; i++)
            Manager_WatchTraffic(manager_, pairs[i]->Server, i == 0 ? 1448 : 0,
                                 i < inflow ? kInflow : MANAGER_WATCH_READ);
        if (deadline != 0)
            Manager_WakeAt(manager_, clock_.Now.load() + deadline);
        Manager_WaitForTraffic(manager_);
        return WaitStats(manager_);
    };
    for (int i = 0; i < MANAGER_PACE_WINDOW_MS * 2 + 2; i++)
        cycle(0, 0);
    struct Case {
        const char *name;
        int inflow;
        double deadline; // seconds after now; 0 = none
        int pauseMs;
    } cases[] = {
        {"forty with blocks on their way", 40, 0, MANAGER_TRICKLE_LONG_MS},
        {"a deadline sooner", 40, 0.015, 15},
        {"eight: one batch", 8, 0, MANAGER_TRICKLE_PAUSE_MAX_MS},
    };
    for (const Case &c : cases) {
        const ManagerWaitStatsStruct stats = cycle(c.inflow, c.deadline);
        EXPECT_EQ(c.pauseMs, stats.PauseMs) << c.name;
        EXPECT_EQ(c.pauseMs, stats.TimeoutMs) << c.name;
    }
}

// The trickle is judged by the transfers' pace, not by one cycle: a
// loopback transfer whose quick cycles each move less than the trickle keeps
// going without a pause, while a paced link's packets still collect in one.
TEST_F(ListenerTest, TrafficWaitPausesOnlyAtASlowPace) {
    UseTestClock();
    TransportPair pair;
    ASSERT_NE(nullptr, pair.Server);
    // Input waits unread, so each wait ends at once after its pause.
    int written = 0;
    ASSERT_EQ(1, Transport_Write(pair.Client, "x", 1, &written));
    struct Case {
        const char *name;
        uint64_t moved; // by the transfers in each cycle
        double cycleSeconds;
        int pauseMs; // once a window of that pace was measured
    } cases[] = {
        {"loopback: 16 KiB every 0.2 ms", 16384, 0.0002, 0},
        {"just above the trickle rate", 16384, 16384.0 / (double)MANAGER_TRICKLE_RATE * 0.9, 0},
        {"paced link: a packet every millisecond", 1448, 0.001, MANAGER_TRICKLE_PAUSE_MAX_MS},
        {"just below the trickle rate", 16384, 16384.0 / (double)MANAGER_TRICKLE_RATE * 1.1,
         MANAGER_TRICKLE_PAUSE_MS},
        {"8 MB/s: a batch arrives in 8.2 ms", 12000, 0.0015, 8},
    };
    for (const Case &c : cases) {
        const int cycles = (int)((double)MANAGER_PACE_WINDOW_MS / 1000.0 / c.cycleSeconds) * 2 + 2;
        for (int i = 0; i < cycles; i++) {
            clock_.Now = clock_.Now + c.cycleSeconds;
            Manager_WatchTraffic(manager_, pair.Server, c.moved, kInflow);
            Manager_WaitForTraffic(manager_);
        }
        EXPECT_EQ(c.pauseMs, WaitStats(manager_).PauseMs) << c.name;
    }
}

// At a measured slow pace the pause lasts until a batch has likely arrived,
// but never past a deadline: the pause is cut to the time-out.
TEST_F(ListenerTest, TrafficWaitPauseEndsByTheDeadline) {
    UseTestClock();
    TransportPair pair;
    ASSERT_NE(nullptr, pair.Server);
    int written = 0;
    ASSERT_EQ(1, Transport_Write(pair.Client, "x", 1, &written));
    const int cycles = MANAGER_PACE_WINDOW_MS * 2 + 2;
    for (int i = 0; i < cycles; i++) {
        clock_.Now = clock_.Now + 0.001;
        Manager_WatchTraffic(manager_, pair.Server, 1448, kInflow);
        Manager_WaitForTraffic(manager_);
    }
    ASSERT_EQ(MANAGER_TRICKLE_PAUSE_MAX_MS, WaitStats(manager_).PauseMs);
    struct Case {
        double deadline; // seconds after now
        int pauseMs, timeoutMs;
    } cases[] = {
        {0.006, 6, 6},
        {(double)MANAGER_TRICKLE_PAUSE_MS / 1000.0, 0, MANAGER_TRICKLE_PAUSE_MS},
    };
    for (const Case &c : cases) {
        Manager_WatchTraffic(manager_, pair.Server, 1448, kInflow);
        Manager_WakeAt(manager_, clock_.Now.load() + c.deadline);
        Manager_WaitForTraffic(manager_);
        EXPECT_EQ(c.pauseMs, WaitStats(manager_).PauseMs) << c.deadline;
        EXPECT_EQ(c.timeoutMs, WaitStats(manager_).TimeoutMs) << c.deadline;
    }
}

std::string Hex(BigIntStruct *value) {
    uint8_t bytes[128];
    int n = 0;
    BigInt_ToBytes(bytes, value, sizeof bytes, &n);
    std::string out;
    char pair[3];
    for (int i = 0; i < n; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out.empty() ? "0" : out;
}

TEST_F(ListenerTest, KeyPairsFillFiveSlotsThenReuse) {
    UseTestClock();
    BigIntStruct *priv = nullptr, *pub = nullptr, *prime = nullptr;
    BigInt_Create(&priv);
    BigInt_Create(&pub);
    BigInt_Create(&prime);
    std::vector<std::string> publics;
    for (int i = 0; i < 5; i++) {
        int slot = -1;
        ASSERT_EQ(1, Manager_GetKeyPair(manager_, priv, pub, prime, &slot));
        EXPECT_EQ(i, slot);
        publics.push_back(Hex(pub));
        if (i == 0 && testsupport::HaveProgramForCheck("python3")) {
            std::string out;
            ASSERT_EQ(0,
                      testsupport::RunCommand("python3 -c 'print(pow(2, 0x" + Hex(priv) + ", 0x" +
                                                  Hex(prime) + ") == 0x" + Hex(pub) + ")'",
                                              &out));
            EXPECT_EQ("True\n", out) << Hex(priv);
            EXPECT_EQ(192u, Hex(prime).size()); // 768 bits
        }
    }
    int slot = -1;
    Manager_GetKeyPair(manager_, priv, pub, prime, &slot);
    EXPECT_GE(slot, 0);
    EXPECT_LE(slot, 3);
    EXPECT_EQ(publics[slot], Hex(pub));
    // Past the longest life every slot is refilled in order again.
    clock_.Now = clock_.Now + 421;
    Manager_GetKeyPair(manager_, priv, pub, prime, &slot);
    EXPECT_EQ(0, slot);
    EXPECT_NE(publics[0], Hex(pub));
    BigInt_Destroy(&priv);
    BigInt_Destroy(&pub);
    BigInt_Destroy(&prime);
}

TEST_F(ListenerTest, SharedBufferGrowsAndShaOneHashes) {
    uint8_t *buffer = nullptr;
    ASSERT_EQ(1, Manager_LockSharedBuffer(manager_, 4096, &buffer));
    ASSERT_NE(nullptr, buffer);
    buffer[4095] = 7;
    Manager_UnlockSharedBuffer(manager_);
    EXPECT_TRUE(AlertSeen("Resizing shared buffer from 0k to 4k"));
    testsupport::ClearAlerts();
    ASSERT_EQ(1, Manager_LockSharedBuffer(manager_, 1024, &buffer));
    Manager_UnlockSharedBuffer(manager_);
    EXPECT_FALSE(AlertSeen("Resizing"));
    uint8_t digest[20];
    ASSERT_EQ(1, Manager_HashSHA1(manager_, "abc", 3, digest));
    EXPECT_EQ(testsupport::Sha1Bytes("abc"), std::string(reinterpret_cast<char *>(digest), 20));
    int count = -1;
    Manager_RemoveHandshake(manager_);
    Manager_GetHandshakeCount(manager_, &count);
    EXPECT_EQ(0, count); // never below 0
    Manager_AddHandshake(manager_);
    Manager_GetHandshakeCount(manager_, &count);
    EXPECT_EQ(1, count);
}

TEST_F(ListenerTest, HandshakeLimitRefusesAccepts) {
    const int port = ListenWithDownload();
    Manager_SetIncomingHandshakeLimit(manager_, 1);
    Manager_AddHandshake(manager_);
    Manager_AddHandshake(manager_);
    Connect(port, 1);
    int accepted = 0;
    Manager_AcceptPasses(manager_, &accepted);
    EXPECT_EQ(0, Pending());
    EXPECT_TRUE(AlertSeen("Incoming Handshake connects limit hit (2 > 1)"));
}

TEST_F(ListenerTest, UdtConnectionsAreAcceptedToo) {
    ListenWithDownload();
    int udt = 0;
    Manager_GetUDTPort(manager_, &udt);
    ASSERT_NE(0, udt);
    TransportStruct *client = nullptr;
    Transport_Create(&client);
    Transport_SetType(client, TRANSPORT_TYPE_UDT);
    ASSERT_EQ(1, Transport_Open(client));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    ASSERT_EQ(1, Transport_Connect(client, loopback, udt));
    int accepted = 0;
    for (int i = 0; i < 1000 && Pending() == 0; i++) {
        Manager_AcceptPasses(manager_, &accepted);
        usleep(1000);
    }
    EXPECT_EQ(1, Pending());
    EXPECT_TRUE(AlertSeen("/UDT]"));
    Transport_Close(client);
    Transport_Destroy(&client);
}

TEST_F(ListenerTest, AcceptShortOfDescriptorsIsLoggedOncePerSecond) {
    UseTestClock();
    const int port = ListenWithDownload();
    Connect(port, 3);
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler; // every descriptor below the limit taken
    for (int fd = dup(0); fd >= 0; fd = dup(0))
        filler.push_back(fd);
    int accepted = 0;
    for (int i = 0; i < 5; i++)
        Manager_AcceptPasses(manager_, &accepted);
    const int once = testsupport::Count(
        testsupport::CapturedAlerts(), "Unable to accept connection (10024) [Too many open files]");
    clock_.Now = clock_.Now + 1.0;
    Manager_AcceptPasses(manager_, &accepted);
    const int twice = testsupport::Count(
        testsupport::CapturedAlerts(), "Unable to accept connection (10024) [Too many open files]");
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(1, once) << testsupport::AlertText();
    EXPECT_EQ(2, twice);
    EXPECT_LE(accepted, 1); // a failed accept ends the cycle's passes
    EXPECT_EQ(0, Pending());
    for (int i = 0; i < 5 && Pending() < 3; i++)
        Manager_AcceptPasses(manager_, &accepted);
    EXPECT_EQ(3, Pending()); // descriptors back: the waiting connections are taken
}

} // namespace
