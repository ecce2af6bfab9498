// The deployed reference library (UDT4) as the peer of our reliable-UDP sockets:
// 64 MiB each way on 127.0.0.1, with equal SHA-1 and a clean close.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <udt/udt.h>

#include "core/mutex.h"
#include "net/udt.h"
#include "net/udt_internal.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"
#include "tests/support/thread_network.h"
#include "udt_test_util.h"

using namespace udttest;

static const uint64_t kSize = 64ull << 20;

static sockaddr_in Loopback(int port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    return sa;
}

// Reference client: sends the pattern, closes (lingering until delivered).
static uint64_t ReferenceSend(int port, uint64_t n) {
    UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(port);
    if (UDT::connect(u, (sockaddr *)&sa, sizeof sa) == UDT::ERROR) {
        ADD_FAILURE() << "reference connect: " << UDT::getlasterror().getErrorMessage();
        UDT::close(u);
        return 0;
    }
    std::vector<uint8_t> chunk(1 << 16);
    uint64_t done = 0;
    while (done < n) {
        int len = (int)std::min<uint64_t>(chunk.size(), n - done);
        FillPattern(chunk.data(), len, done);
        for (int off = 0; off < len;) {
            int sent = UDT::send(u, (const char *)chunk.data() + off, len - off, 0);
            if (sent == UDT::ERROR) {
                UDT::close(u);
                return done + (uint64_t)off;
            }
            off += sent;
        }
        done += (uint64_t)len;
    }
    UDT::close(u);
    return done;
}

// 1 once the socket's receive buffer is full and no data has come for a second
// (the peer stopped at the window, past which the ACK's floor of 2 let two
// packets it can no longer store), or it has stayed full for three seconds
// (the peer resends those two at each of its expiry periods, which our
// keep-alives leave to pass), reading nothing meanwhile, as an application
// busy elsewhere would; 0 when neither happened within a minute.
static bool WaitUntilFullAndQuiet(UDTSocketStruct *s) {
    uint64_t seen = 0;
    int quiet = 0, full = 0;
    for (int i = 0; i < 6000 && quiet < 100 && full < 300; i++) {
        MUTEX_LOCK(s->Mutex);
        bool filled = s->RecvBuffer != nullptr && RecvBuffer_GetFree(s->RecvBuffer) == 0;
        uint64_t received = s->PacketsReceived;
        MUTEX_UNLOCK(s->Mutex);
        full = filled ? full + 1 : 0;
        quiet = filled && received == seen ? quiet + 1 : 0;
        seen = received;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return quiet >= 100 || full >= 300;
}

// The reference sends 64 MiB to our listener. With readerFallsBehind our reader
// starts only once the reference has filled our receive buffer and been stopped
// by its window: the reference then waits for our word that there is room again.
static void ReferenceClientToOurListener(bool readerFallsBehind) {
    UDT::startup();
    int port = 0;
    UDTSocketStruct *listener = Listen(&port);
    uint64_t sent = 0;
    std::thread client([&] { sent = ReferenceSend(port, kSize); });
    UDTSocketStruct *server = nullptr;
    EXPECT_TRUE(UDTSocket_Accept(listener, &server));
    std::string digest;
    uint64_t received = 0;
    if (server != nullptr) {
        if (readerFallsBehind) {
            EXPECT_TRUE(WaitUntilFullAndQuiet(server)) << "the buffer never filled";
        }
        received = ReceiveAll(server, &digest);
        EXPECT_EQ(UDTSocket_GetLastError(server), 10057); // the reference's close was seen
    }
    client.join();
    EXPECT_EQ(sent, kSize);
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(digest, PatternDigest(kSize));
    UDTSocket_Destroy(&server);
    UDTSocket_Destroy(&listener);
    UDT::cleanup();
}

TEST(UdtInterop, ReferenceClientToOurListener) {
    ReferenceClientToOurListener(false);
}

TEST(UdtInterop, ReferenceClientToOurReaderThatFellBehind) {
    ReferenceClientToOurListener(true);
}

// The reference's last packets are lost and it has nothing more to send: only
// its own expiry resends them, once a period (a round trip, at least a few
// tenths of a second) passes without a word from us, and every packet of ours
// starts that period again. Our keep-alives, every 10 ms on loopback, kept it
// from ever passing; 3 s into the silence we took the reference for dead and
// broke the connection, its last 64 KiB undelivered (under loss, or a busy
// machine dropping datagrams, about a transfer in twelve). Here the whole last
// write is dropped on its way to us, in a namespace of the test's own, and the
// way opened again 0.3 s later.
TEST(UdtInterop, TheReferencesLostLastPacketsAreResentNotTakenForADeadPeer) {
    testsupport::TempDir dir;
    testsupport::ThreadNetwork network;
    std::string why;
    if (!network.Enter(dir.path(),
                       "table ip tail {\n  chain in {\n    type filter hook input "
                       "priority 0; policy accept;\n  }\n}\n",
                       &why))
        PORTICO_SKIP_FOR_MACHINE(why);
    const uint64_t size = 8u << 20, last = 64u << 10;
    UDT::startup();
    int port = 0;
    UDTSocketStruct *listener = Listen(&port);
    std::mutex lock;
    std::condition_variable changed;
    int step = 0; // 1: drop what comes to our port; 2: dropped; 3: the way is open again
    auto await = [&](int wanted) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return step >= wanted; });
    };
    auto reach = [&](int next) {
        std::lock_guard<std::mutex> hold(lock);
        step = std::max(step, next);
        changed.notify_all();
    };
    bool allSent = false;
    std::thread client([&] {
        UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = Loopback(port);
        if (UDT::connect(u, (sockaddr *)&sa, sizeof sa) == UDT::ERROR) {
            ADD_FAILURE() << "reference connect: " << UDT::getlasterror().getErrorMessage();
            reach(3);
            UDT::close(u);
            return;
        }
        std::vector<uint8_t> chunk(last);
        bool ok = true;
        for (uint64_t done = 0; ok && done < size; done += last) {
            if (done + last == size) {
                reach(1);
                await(2);
            }
            FillPattern(chunk.data(), (int)last, done);
            ok = UDT::send(u, (const char *)chunk.data(), (int)last, 0) == (int)last;
            // Paced, so that our side's round-trip estimate settles on loopback's
            // (a fraction of a millisecond) from its starting 100 ms: our expiry
            // timer then fires every 10 ms or so, as in a long transfer.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reach(1); // a failed write ends the loop early
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reach(3);
        UDT::close(u); // lingers until every byte is acknowledged
        allSent = ok;
    });
    UDTSocketStruct *server = nullptr;
    EXPECT_TRUE(UDTSocket_Accept(listener, &server));
    await(1);
    EXPECT_TRUE(
        network.Apply("add rule ip tail in udp dport " + std::to_string(port) + " drop\n", &why))
        << why;
    reach(2);
    await(3);
    EXPECT_TRUE(network.Apply("flush chain ip tail in\n", &why)) << why;
    std::string digest;
    const uint64_t received = server != nullptr ? ReceiveAll(server, &digest) : 0;
    client.join();
    EXPECT_TRUE(allSent);
    EXPECT_EQ(received, size);
    EXPECT_EQ(digest, PatternDigest(size));
    UDTSocket_Destroy(&server);
    UDTSocket_Destroy(&listener);
    UDT::cleanup();
}

TEST(UdtInterop, OurClientToReferenceListener) {
    UDT::startup();
    UDTSOCKET l = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(0);
    ASSERT_NE(UDT::bind(l, (sockaddr *)&sa, sizeof sa), UDT::ERROR);
    ASSERT_NE(UDT::listen(l, 4), UDT::ERROR);
    int len = sizeof sa;
    UDT::getsockname(l, (sockaddr *)&sa, &len);
    uint64_t received = 0;
    std::string digest;
    std::thread server([&] {
        sockaddr_in peer;
        int peerLen = sizeof peer;
        UDTSOCKET s = UDT::accept(l, (sockaddr *)&peer, &peerLen);
        if (s == UDT::INVALID_SOCK) {
            return;
        }
        Digest d;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            int n = UDT::recv(s, buffer.data(), (int)buffer.size(), 0);
            if (n == UDT::ERROR || n <= 0) {
                break;
            }
            d.Update(buffer.data(), n);
            received += (uint64_t)n;
        }
        digest = d.Final();
        UDT::close(s);
    });
    int error = 0;
    UDTSocketStruct *client = Connect(ntohs(sa.sin_port), &error);
    EXPECT_NE(client, nullptr) << error;
    uint64_t sent = client ? SendPattern(client, kSize) : 0;
    if (client == nullptr) {
        UDT::close(l); // ends the accept
    }
    server.join();
    EXPECT_EQ(sent, kSize);
    EXPECT_EQ(received, kSize);
    EXPECT_EQ(digest, PatternDigest(kSize));
    UDTSocket_Destroy(&client);
    UDT::close(l);
    UDT::cleanup();
}
