// Good transfers beside hostile peers: each case runs a real fetch between two
// of our engines on 127.0.0.1 while a scripted peer on another loopback
// address misbehaves (a flood of keep-alives, connections that never finish a
// handshake, corrupt pieces, an encryption answer that selects what was not
// offered), and checks that the fetch completes with the right bytes and that
// the hostile peer was closed or blocked, by which rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/rc4.h"
#include "engine/bigint.h"
#include "engine/iplist.h"
#include "engine/iplist_internal.h"
#include "engine/peer.h"
#include "engine/swarm.h"
#include "engine/transport.h"
#include "tests/engine/hostile_peer_support.h"
#include "tests/engine/peer_support.h"
#include "tests/engine/swarm_support.h"
#include "tests/support/wakeups.h"

using enginetest::Engine;
using enginetest::Message;
using enginetest::Wire;
using enginetest::Word;

namespace {

constexpr int kPieceBits = 16; // 64 KiB pieces
constexpr int kPieceSize = 1 << kPieceBits;
constexpr int kPieces = 64;

class HostilePeers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!enginetest::StartAlertedSwarmTest())
            GTEST_SKIP() << "mktorrent missing";
        data_ = enginetest::MakeBytes((size_t)kPieces * kPieceSize, 43);
        ASSERT_TRUE(
            enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", data_}}, kPieceBits, &torrent_));
        ASSERT_TRUE(seed_.Open(torrent_, dir_ / "src/pack")) << testsupport::AlertText();
        ASSERT_TRUE(seed_.Complete());
        ContentStruct *content = nullptr;
        Base_GetContent(seed_.Base, &content);
        Content_GetInfoHash(content, hash_);
        testsupport::RunCommand("mkdir -p '" + std::string(dir_ / "out") + "'");
    }
    void TearDown() override {
        leech_.Close();
        seed_.Close();
        testsupport::StopAlertCapture();
    }
    // Opens the leecher over an empty folder, pointed at our seed.
    void OpenLeecher() {
        ASSERT_TRUE(leech_.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
        leech_.AddPeer(seed_.Port);
    }
    // Adds a scripted peer's address to the leecher's list.
    void AddAddress(const uint8_t address[4], int port) {
        IPListStruct *list = nullptr;
        Base_GetIPList(leech_.Base, &list);
        IPListMemberStruct *entry = nullptr;
        IPList_AddMember(&entry, list, address, port);
    }
    int AddressState(const uint8_t address[4], int port) {
        IPListStruct *list = nullptr;
        Base_GetIPList(leech_.Base, &list);
        IPListMemberStruct *entry = nullptr;
        if (!IPList_Find(address, list, &entry, 1, port) || entry == nullptr)
            return -1;
        return entry->State;
    }
    // Starts the leecher, waits for its completion and checks its bytes.
    void FetchToCompletion() {
        leech_.Start();
        ASSERT_TRUE(leech_.WaitComplete(180)) << testsupport::AlertText();
        EXPECT_EQ(testsupport::Sha1Hex(data_),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    }
    // Starts the seed and waits until it listens.
    void StartSeed() {
        seed_.Start();
        int port = 0;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return Manager_GetLocalPort(seed_.Manager, &port) == 1; }, 60));
    }
    std::string Handshake(const char *id) const { return enginetest::PlainHandshake(hash_, id); }
    // The leecher's tries of the seed so far, from its peer list (-1: none).
    int SeedAttempts(Engine &leech) const {
        IPListStruct *list = nullptr;
        Base_GetIPList(leech.Base, &list);
        IPListMemberStruct *entry = nullptr;
        uint8_t loopback[4] = {127, 0, 0, 1};
        return IPList_Find(loopback, list, &entry, 1, seed_.Port) && entry ? entry->Attempts : -1;
    }
    // Connects to the seed from 127.0.0.1 and sends a handshake with `id`,
    // then `after`; with `answered`, reads the seed's handshake.
    ::testing::AssertionResult Join(Wire &w, const char *id, const std::string &after,
                                    bool answered) const {
        if (!w.Connect("127.0.0.1", seed_.Port) || !w.Send(Handshake(id) + after))
            return ::testing::AssertionFailure() << id << " could not connect";
        std::string reply;
        if (answered && !w.Read(68, &reply))
            return ::testing::AssertionFailure() << id << " was not answered\n"
                                                 << testsupport::AlertText();
        return ::testing::AssertionSuccess();
    }

    testsupport::TempDir dir_;
    std::string data_, torrent_;
    uint8_t hash_[20] = {};
    Engine seed_, leech_;
};

// Reads the messages behind a handshake off a stream of bytes as they come.
struct MessageReader {
    std::string Pending;
    int64_t KeepAlives = 0;
    void Take(const char *bytes, size_t n) {
        Pending.append(bytes, n);
        size_t at = 0;
        while (Pending.size() - at >= 4) {
            const uint32_t length = enginetest::WordAt(Pending, at);
            if (Pending.size() - at - 4 < length)
                break;
            if (length == 0)
                KeepAlives++;
            at += 4 + length;
        }
        Pending.erase(0, at);
    }
};

// Sends `unit` over and over as fast as the socket takes it, reading what
// comes back, until the far end closes or `stop` is set. Returns 1 when it was
// closed.
int Flood(Wire &w, const std::string &unit, MessageReader *reader, const std::atomic<bool> &stop) {
    fcntl(w.Fd, F_SETFL, fcntl(w.Fd, F_GETFL) | O_NONBLOCK);
    std::string burst;
    while (burst.size() + unit.size() <= 65536)
        burst += unit;
    while (!stop) {
        pollfd p = {w.Fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t got = recv(w.Fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN))
                return 1;
            if (got > 0)
                reader->Take(buffer, (size_t)got);
        }
        if ((p.revents & POLLOUT) && send(w.Fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0 &&
            errno != EAGAIN)
            return 1;
    }
    return 0;
}

int FloodKeepAlives(Wire &w, MessageReader *reader, const std::atomic<bool> &stop) {
    return Flood(w, std::string(4, '\0'), reader, stop);
}

PORTICO_SUITE_LABELS(HostilePeers, "threaded;slow");

TEST_F(HostilePeers, AKeepAliveFloodIsNeverEchoedAndItsPeerIsClosed) {
    OpenLeecher();
    StartSeed();
    Wire w;
    ASSERT_TRUE(w.Connect("127.0.0.2", seed_.Port));
    ASSERT_TRUE(w.Send(Handshake("-HS0001-keepaliveflo")));
    std::string reply;
    ASSERT_TRUE(w.Read(68, &reply)) << testsupport::AlertText();
    MessageReader reader;
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::thread flood([&] { closed = FloodKeepAlives(w, &reader, stop); });
    FetchToCompletion();
    for (int i = 0; i < 600 && !closed; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    flood.join();
    EXPECT_EQ(1, closed.load()) << testsupport::AlertText();
    EXPECT_EQ(0, reader.KeepAlives); // not one echoed
    EXPECT_TRUE(testsupport::AlertSeen("Peer [127.0.0.2:")) << testsupport::AlertText();
    EXPECT_TRUE(testsupport::AlertSeen("closed: Messages without progress"));
}

// Messages that change nothing but are not keep-alives count toward the same
// rule: a Port message after the first, interest or choke flipped back and
// forth with nothing moving in between, Haves of pieces already announced.
// Each flood meets a seed of ours from an address of its own and is closed.
TEST_F(HostilePeers, FloodsOfMessagesThatChangeNothingAreClosed) {
    StartSeed();
    const struct {
        const char *Name;
        const char *From;
        std::string Unit;
    } cases[] = {
        {"port messages", "127.0.0.21", Message(9, std::string("\x1A\xE1", 2))},
        {"interest flips", "127.0.0.22", Message(2) + Message(3)},
        {"choke flips", "127.0.0.23", Message(1) + Message(0)},
        {"haves of a known piece", "127.0.0.24", Message(4, Word(5))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Wire w;
        ASSERT_TRUE(w.Connect(c.From, seed_.Port));
        ASSERT_TRUE(w.Send(Handshake("-HS0001-changenothin")));
        std::string reply;
        ASSERT_TRUE(w.Read(68, &reply)) << testsupport::AlertText();
        MessageReader reader;
        std::atomic<bool> stop{false};
        std::atomic<int> closed{0};
        std::thread flood([&] { closed = Flood(w, c.Unit, &reader, stop); });
        sockaddr_in local = {};
        socklen_t size = sizeof local;
        getsockname(w.Fd, (sockaddr *)&local, &size);
        const std::string rule = std::string("Peer [") + c.From + ":" +
                                 std::to_string(ntohs(local.sin_port)) +
                                 "] closed: Messages without progress";
        const bool seen = testsupport::WaitUntil(
            [&] { return closed.load() == 1 && testsupport::AlertSeen(rule); }, 60);
        stop = true;
        flood.join();
        EXPECT_TRUE(seen) << testsupport::AlertText();
    }
}

// Reads what comes until the far end sends a keep-alive (true), closes or
// `seconds` pass (false).
bool ReadUntilKeepAlive(Wire &w, MessageReader *reader, double seconds) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
    while (reader->KeepAlives == 0 && std::chrono::steady_clock::now() < end) {
        pollfd p = {w.Fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[65536];
        const ssize_t got = recv(w.Fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        reader->Take(buffer, (size_t)got);
    }
    return reader->KeepAlives > 0;
}

// A peer that goes silent after its handshake meets the swarm's timers with
// nothing else to do: our keep-alive once we wrote nothing for the interval,
// and the close once it said nothing for three. The manager sleeps until those
// deadlines instead of looking every few milliseconds.
TEST_F(HostilePeers, ASilentPeerMeetsOurTimersWhileTheEngineSleeps) {
    const auto earlier = testsupport::ThreadWakeUps();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(seed_.Base, &swarm);
    BitBase_SetKeepAliveInterval(swarm, 1);
    BitBase_SetConnectInterval(swarm, 0); // a pass every cycle, as swarmfetch seeds: no deadline
    StartSeed();
    Wire w;
    ASSERT_TRUE(w.Connect("127.0.0.3", seed_.Port));
    ASSERT_TRUE(w.Send(Handshake("-HS0001-silentpeer00")));
    std::string reply;
    ASSERT_TRUE(w.Read(68, &reply)) << testsupport::AlertText();
    const auto before = testsupport::ThreadWakeUps();
    ManagerWaitStatsStruct waits{};
    Manager_GetWaitStats(seed_.Manager, &waits);
    const auto start = std::chrono::steady_clock::now();
    MessageReader reader;
    EXPECT_TRUE(ReadUntilKeepAlive(w, &reader, 30)) << testsupport::AlertText();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long wakeUps = testsupport::WakeUpsBetween(before, testsupport::ThreadWakeUps(), earlier);
    ManagerWaitStatsStruct after{};
    Manager_GetWaitStats(seed_.Manager, &after);
    // Looking every 10 ms would be a hundred a second; a deadline already
    // passed would make the waits return at once, without a wake-up.
    EXPECT_LT((double)wakeUps, 30.0 * (seconds + 1)) << wakeUps << " in " << seconds << " s";
    EXPECT_LT((double)(after.Waits - waits.Waits), 30.0 * (seconds + 1)) << seconds << " s";
    EXPECT_TRUE(w.WaitClosed(30)) << testsupport::AlertText();
}

TEST_F(HostilePeers, HalfOpenConnectionsGiveWayToAGoodPeer) {
    OpenLeecher();
    StartSeed();
    std::vector<std::unique_ptr<Wire>> wires;
    auto open = [&](const std::string &from) {
        wires.push_back(std::make_unique<Wire>());
        return wires.back()->Connect(from.c_str(), seed_.Port);
    };
    // One more than an address may hold: its oldest goes.
    for (int i = 0; i <= MANAGER_PENDING_PER_ADDRESS; i++)
        ASSERT_TRUE(open("127.0.0.9"));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] {
            return testsupport::AlertSeen("Pending handshakes per address limit hit (8) "
                                          "[127.0.0.9], closing the oldest");
        },
        60))
        << testsupport::AlertText();
    // More than the table holds, from many addresses: the oldest go.
    const size_t firstOfMany = wires.size();
    for (int a = 10; wires.size() - firstOfMany < MANAGER_MAX_PENDING + 40; a++)
        for (int k = 0; k < MANAGER_PENDING_PER_ADDRESS; k++)
            ASSERT_TRUE(open("127.0.0." + std::to_string(a)));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] {
            return testsupport::AlertSeen("Pending handshake limit hit (" +
                                          std::to_string(MANAGER_MAX_PENDING) +
                                          "), closing the oldest");
        },
        60))
        << testsupport::AlertText();
    FetchToCompletion();
    EXPECT_TRUE(wires[0]->WaitClosed(30));           // the address's oldest
    EXPECT_TRUE(wires[firstOfMany]->WaitClosed(30)); // the table's oldest
    // None of them ever finishes its handshake: each is closed at its deadline.
    for (auto &w : wires)
        EXPECT_TRUE(w->WaitClosed(60));
}

// A host holding many handshaken, interested connections that ask for
// nothing: the seed takes no more of them than the cap, the rest are refused
// and held unanswered (reopened at once they would keep the manager busy),
// and the good peer from another address is served.
TEST_F(HostilePeers, ManyIdleConnectionsFromOneHostLeaveTheGoodPeerServed) {
    OpenLeecher();
    StartSeed();
    std::vector<std::unique_ptr<Wire>> wires;
    for (int i = 0; i < 100; i++) {
        wires.push_back(std::make_unique<Wire>());
        const std::string id = "-HS0001-idle" + std::to_string(100000000 + i).substr(1);
        if (!wires.back()->Connect("127.0.0.2", seed_.Port))
            continue; // held off once the address waits: the connect may fail
        wires.back()->Send(Handshake(id.c_str()) + Message(2));
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return testsupport::AlertSeen("Too many connections from [127.0.0.2] (8)"); }, 60))
        << testsupport::AlertText();
    FetchToCompletion();
    EXPECT_TRUE(
        testsupport::AlertSeen("Address [127.0.0.2] holds its cap, refused connection held"))
        << testsupport::AlertText();
}

// The same idle connections from the good leecher's own address, as many as
// the address may hold: once they have moved nothing for a while, one of them
// gives way to the leecher's connection, which is served, and stays though
// more of them come. Before, the leecher was refused for as long as they
// stayed (0 of 101 pieces in 40 s).
TEST_F(HostilePeers, IdleConnectionsGiveWayToAGoodPeerOfTheirAddress) {
    OpenLeecher();
    StartSeed();
    std::vector<std::unique_ptr<Wire>> wires;
    auto open = [&](int i) {
        wires.push_back(std::make_unique<Wire>());
        const std::string id = "-HS0001-same" + std::to_string(100000000 + i).substr(1);
        if (wires.back()->Connect("127.0.0.1", seed_.Port))
            wires.back()->Send(Handshake(id.c_str()) + Message(2));
    };
    for (int i = 0; i < BITBASE_ACCEPTED_PER_ADDRESS; i++)
        open(i);
    auto taken = [] {
        const std::string text = testsupport::AlertText(), taken = "Inheriting peer [127.0.0.1:";
        int count = 0;
        for (size_t at = text.find(taken); at != std::string::npos; at = text.find(taken, at + 1))
            count++;
        return count;
    };
    ASSERT_TRUE(testsupport::WaitUntil([&] { return taken() == BITBASE_ACCEPTED_PER_ADDRESS; }, 60))
        << testsupport::AlertText();
    // The cap is full of connections that moved nothing past the give-way time.
    std::this_thread::sleep_for(std::chrono::seconds(BITBASE_GIVE_WAY_SECONDS + 1));
    leech_.Start();
    // More idle ones come while the leecher fetches: they never push it out.
    for (int i = 0; i < 4; i++)
        open(100 + i);
    ASSERT_TRUE(leech_.WaitComplete(180)) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data_),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    EXPECT_TRUE(
        testsupport::AlertSeen("closed: Idle, gives way to a new connection from its address"))
        << testsupport::AlertText();
}

// A crowd behind the good leecher's own address: the benchmark's idle peer
// holds 500 connections from 127.0.0.1, each a handshake and Interested and
// then nothing, and opens each one closed again a second later. The leecher's
// connection is neither held with the crowd's nor outrun by its reopened
// connections for the slot an idle one gives way: it fetches everything.
// Before, the connections refused for room made the address wait, each wait
// twice the last, and the leecher's connection was held and closed with the
// crowd's (the leecher tries plain connections only, as the benchmark's
// fetch does, so no second connection type is tried at once after a close).
TEST_F(HostilePeers, AGoodPeerIsServedBesideACrowdOfIdleConnectionsOfItsAddress) {
    const char python[] = "/usr/bin/python3";
    if (!testsupport::HaveProgram(python))
        GTEST_SKIP() << python << " missing";
    leech_.Types = MANAGER_CONNECTION_NORMAL;
    OpenLeecher();
    StartSeed();
    char hex[41];
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02x", hash_[i]);
    const std::string log = dir_ / "idle.log";
    const pid_t crowd = testsupport::SpawnLogged(
        {python, std::string(PORTICO_SOURCE_DIR) + "/bench/hostile_peer.py", "idle",
         std::to_string(seed_.Port), hex, "127.0.0.1"},
        log);
    ASSERT_GT(crowd, 0);
    const bool ready = testsupport::WaitUntil(
        [&] { return testsupport::ReadFile(log).find("ready") != std::string::npos; }, 120);
    if (ready)
        FetchToCompletion();
    kill(crowd, SIGTERM);
    testsupport::FinishChild(crowd, 30);
    ASSERT_TRUE(ready) << testsupport::ReadFile(log);
    EXPECT_TRUE(
        testsupport::AlertSeen("closed: Idle, gives way to a new connection from its address"))
        << testsupport::AlertText();
    EXPECT_TRUE(
        testsupport::AlertSeen("Address [127.0.0.1] holds its cap, refused connection held"))
        << testsupport::AlertText();
}

// The connections refused for room (held) since the alerts were cleared, from
// the rate-limited lines, the counts they carry and the reports of those no
// later line carried.
int HeldForRoom() {
    const std::string text = testsupport::AlertText();
    const std::string line = "Address [127.0.0.1] holds its cap, refused connection held";
    const std::string report = "Since the last report, ";
    const std::string what = " more connections refused for room and held";
    int count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        count++;
        const size_t more = at + line.size();
        if (text.compare(more, 2, " [") == 0)
            count += (int)strtol(text.c_str() + more + 2, nullptr, 10);
    }
    for (size_t at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) {
        char *end = nullptr;
        const long more = strtol(text.c_str() + at + report.size(), &end, 10);
        if (text.compare((size_t)(end - text.c_str()), what.size(), what) == 0)
            count += (int)more;
    }
    return count;
}

// The same crowd, round after round of one long-lived seed as in the
// benchmark, each round's crowd held for room nearly whole before its host
// ends it. A crowd that ended leaves its held connections until their hold
// ends; the next crowd's refused connections take their places in the held
// table instead of being counted against the address once it is full, so
// that the address never waits while its crowd runs and the good leecher of
// each round is served. Before, from the third crowd on, each refused
// connection was a strike: the address waited again and again (4, 8, 16,
// 32 s), and a leecher's connection that came meanwhile was held with the
// crowd's for each wait and closed at its end.
TEST_F(HostilePeers, ACrowdThatEndedLeavesNoRoomProblemForTheNextCrowdOfItsAddress) {
    const char python[] = "/usr/bin/python3";
    if (!testsupport::HaveProgram(python))
        GTEST_SKIP() << python << " missing";
    StartSeed();
    char hex[41];
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02x", hash_[i]);
    // Four crowds of 500 hold well more than the held table's places.
    static_assert(3 * 450 > MANAGER_MAX_PARKED, "the crowds must fill the held table");
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::ClearAlerts();
        const std::string log = dir_ / ("idle" + std::to_string(round) + ".log");
        const pid_t crowd = testsupport::SpawnLogged(
            {python, std::string(PORTICO_SOURCE_DIR) + "/bench/hostile_peer.py", "idle",
             std::to_string(seed_.Port), hex, "127.0.0.1"},
            log);
        ASSERT_GT(crowd, 0);
        const bool held = testsupport::WaitUntil(
            [&] {
                return testsupport::ReadFile(log).find("ready") != std::string::npos &&
                       HeldForRoom() >= 450;
            },
            120);
        const int heldCount = HeldForRoom();
        Engine leech;
        leech.Types = MANAGER_CONNECTION_NORMAL;
        const std::string out = dir_ / ("beside" + std::to_string(round));
        testsupport::RunCommand("mkdir -p '" + out + "'");
        bool complete = false;
        if (held && leech.Open(torrent_, out)) {
            leech.AddPeer(seed_.Port);
            leech.Start();
            complete = leech.WaitComplete(180);
        }
        leech.Close();
        const bool waited = testsupport::AlertSeen("Address [127.0.0.1] waits ");
        kill(crowd, SIGTERM);
        testsupport::FinishChild(crowd, 30);
        ASSERT_TRUE(held) << heldCount << testsupport::ReadFile(log);
        EXPECT_FALSE(waited) << testsupport::AlertText();
        ASSERT_TRUE(complete) << testsupport::AlertText();
        EXPECT_EQ(testsupport::Sha1Hex(data_),
                  testsupport::Sha1Hex(testsupport::ReadFile(out + "/pack.bin")));
    }
}

// A host with connections of its address held for its cap (a crowd behind a
// NAT) opens many more at once, faster than their handshakes come: past the
// address's pending handshakes the oldest is given up. It is held with the
// others, not closed: the benchmark's crowd opened each one closed again a
// second later, a storm of some 500 connections a second for as long as it
// ran, in which a good leecher's connection behind the same address was
// given up before its handshake was read (and the leecher tried again only
// 30 s later).
TEST_F(HostilePeers, ConnectionsPastThePendingCapOfACrowdedAddressAreHeldNotClosed) {
    StartSeed();
    Wire members[BITBASE_ACCEPTED_PER_ADDRESS];
    for (int i = 0; i < BITBASE_ACCEPTED_PER_ADDRESS; i++) {
        char id[21];
        snprintf(id, sizeof id, "-HI0001-idlecrowd%03d", i);
        ASSERT_TRUE(Join(members[i], id, Message(2), true));
    }
    Wire refused;
    ASSERT_TRUE(refused.Connect("127.0.0.1", seed_.Port));
    ASSERT_TRUE(refused.Send(Handshake("-HI0001-idlecrowd100") + Message(2)));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] {
            return testsupport::AlertSeen(
                "Address [127.0.0.1] holds its cap, refused connection held");
        },
        60))
        << testsupport::AlertText();
    // A burst of connections whose handshakes have not come yet.
    constexpr int kBurst = 3 * MANAGER_PENDING_PER_ADDRESS;
    Wire burst[kBurst];
    for (Wire &w : burst)
        ASSERT_TRUE(w.Connect("127.0.0.1", seed_.Port));
    auto accepted = [] {
        const std::string text = testsupport::AlertText(), line = "Accept [127.0.0.1:";
        int count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            count++;
        return count;
    };
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return accepted() >= BITBASE_ACCEPTED_PER_ADDRESS + 1 + kBurst; }, 60))
        << testsupport::AlertText();
    EXPECT_FALSE(testsupport::AlertSeen(
        "Pending handshakes per address limit hit (8) [127.0.0.1], closing the oldest"))
        << testsupport::AlertText();
    for (int i = 0; i < kBurst; i++) {
        char byte = 0;
        EXPECT_EQ(-1, recv(burst[i].Fd, &byte, 1, MSG_DONTWAIT)) << i;
    }
}

// The good leecher's connection comes just after fresh idle connections of its
// address took every place: refused and held, it is offered a place again and
// taken once one of them may give way, not closed when its hold ends (64 s)
// with no new connection ever making room. Its own handshake time-out is set
// long, so that it does not reconnect meanwhile.
TEST_F(HostilePeers, AGoodPeerRefusedJustAfterItsAddressFilledIsTakenOnceAMemberMayGiveWay) {
    leech_.Types = MANAGER_CONNECTION_NORMAL;
    ASSERT_TRUE(leech_.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    BitBase_SetConnectTimeout(swarm, 600);
    StartSeed();
    leech_.Start();
    Wire crowd[BITBASE_ACCEPTED_PER_ADDRESS];
    for (int i = 0; i < BITBASE_ACCEPTED_PER_ADDRESS; i++) {
        char id[21];
        snprintf(id, sizeof id, "-HI0001-idlecrowd%03d", i);
        ASSERT_TRUE(Join(crowd[i], id, Message(2), true));
    }
    leech_.AddPeer(seed_.Port);
    ASSERT_TRUE(testsupport::WaitUntil(
        [] {
            return testsupport::AlertSeen(
                "Address [127.0.0.1] holds its cap, refused connection held");
        },
        60))
        << testsupport::AlertText();
    // Well under the hold of MANAGER_ADDRESS_WAIT_MAX; the bound only allows
    // for a busy machine.
    ASSERT_TRUE(leech_.WaitComplete(40)) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data_),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    EXPECT_TRUE(
        testsupport::AlertSeen("closed: Idle, gives way to a new connection from its address"))
        << testsupport::AlertText();
}

// 1 when the far end of w has closed it (what it sent before is read and
// dropped); 0 while it is open.
bool ClosedByPeer(Wire &w) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(w.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return true;
        if (got < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The benchmark's crowd of idle connections from the fetcher's own address,
// scripted: its host reopens each connection we close. Its members have moved
// nothing for a while when fresh ones of the crowd come, and each takes the
// place of one that gives way; the good leecher's connection, come just after,
// is refused for room and held. The members that gave way are held too, not
// closed, so their host has nothing to reopen, and the leecher's connection is
// the one offered the next place: it is served by its first try. Before, they
// were closed, their host reopened them at once, and those fresh connections,
// refused and held after the leecher's, were offered each place as it opened
// (the leecher's counted as having had its turn): its handshake went
// unanswered until it gave up and tried again 30 s later.
TEST_F(HostilePeers, IdleMembersThatGiveWayAreHeldSoTheirHostCannotOutrunAGoodPeer) {
    StartSeed();
    int serial = 0;
    auto join = [&](Wire &w, bool answered = false) {
        char id[21];
        snprintf(id, sizeof id, "-HI0001-givenway%04d", serial++);
        ASSERT_TRUE(Join(w, id, Message(2), answered));
    };
    auto joinAnswered = [&](Wire &w) { join(w, true); };
    Wire first[BITBASE_ACCEPTED_PER_ADDRESS];
    for (Wire &w : first)
        joinAnswered(w);
    // They have moved nothing past the give-way time when fresh ones come.
    std::this_thread::sleep_for(std::chrono::seconds(BITBASE_GIVE_WAY_SECONDS + 1));
    Wire fresh[BITBASE_ACCEPTED_PER_ADDRESS];
    for (Wire &w : fresh)
        joinAnswered(w);
    testsupport::ClearAlerts();
    leech_.Types = MANAGER_CONNECTION_NORMAL;
    OpenLeecher();
    leech_.Start();
    ASSERT_TRUE(testsupport::WaitUntil(
        [] {
            return testsupport::AlertSeen(
                "Address [127.0.0.1] holds its cap, refused connection held");
        },
        60))
        << testsupport::AlertText();
    // The crowd's host reopens each of its connections that was closed.
    int closed = 0;
    std::vector<std::unique_ptr<Wire>> reopened;
    for (Wire &w : first) {
        if (!ClosedByPeer(w))
            continue;
        closed++;
        reopened.push_back(std::make_unique<Wire>());
        join(*reopened.back());
    }
    EXPECT_EQ(0, closed) << testsupport::AlertText();
    const bool complete = leech_.WaitComplete(180);
    const int attempts = SeedAttempts(leech_);
    ASSERT_TRUE(complete) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data_),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    EXPECT_EQ(1, attempts) << testsupport::AlertText();
    // The member that gave way to the leecher was held as the others were.
    EXPECT_TRUE(testsupport::AlertSeen("Address [127.0.0.1] idle connection gave way, held"))
        << testsupport::AlertText();
}

// The benchmark's fetch alone right after a crowd of its own address ended:
// the crowd's idle connections, closed all at once by their host, are a run of
// unused connections and the address waits; the leecher's connection, come
// meanwhile, is held until the wait ends. It is then taken on and served,
// round after round of one long-lived seed. Before, it was closed when the
// wait ended, and the leecher fetched only when it tried the seed again, 30 s
// after its first try. The leecher's connection, used, ends the address's
// run: each round's crowd makes it wait as the first did. Before, the run went
// on across rounds, so that the next crowd's first close brought a wait twice
// the last at once (2, 4, 8 ... 64 s), the leecher held through each.
TEST_F(HostilePeers, AGoodPeerHeldWhileItsAddressWaitsAfterACrowdEndedIsServedByItsFirstTry) {
    StartSeed();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(seed_.Base, &swarm);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The last round's leecher is gone from the seed.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                int members = -1;
                return BitBase_GetConnectedCount(swarm, &members) && members == 0;
            },
            60))
            << testsupport::AlertText();
        testsupport::ClearAlerts();
        {
            Wire crowd[BITBASE_ACCEPTED_PER_ADDRESS];
            for (int i = 0; i < BITBASE_ACCEPTED_PER_ADDRESS; i++) {
                char id[21];
                snprintf(id, sizeof id, "-HI0001-crowd%d%06d", round, i);
                ASSERT_TRUE(Join(crowd[i], id, "", true));
            }
        } // the crowd's host ends: every connection closes at once
        ASSERT_TRUE(testsupport::WaitUntil(
            [] { return testsupport::AlertSeen("Address [127.0.0.1] waits "); }, 60))
            << testsupport::AlertText();
        EXPECT_TRUE(testsupport::AlertSeen(
            "Address [127.0.0.1] waits " + std::to_string(MANAGER_ADDRESS_WAIT_SECONDS) +
            " s after " + std::to_string(MANAGER_STRIKES_TO_WAIT) + " unused connections in a row"))
            << testsupport::AlertText();
        Engine leech;
        leech.Types = MANAGER_CONNECTION_NORMAL;
        const std::string out = dir_ / ("alone" + std::to_string(round));
        testsupport::RunCommand("mkdir -p '" + out + "'");
        ASSERT_TRUE(leech.Open(torrent_, out)) << testsupport::AlertText();
        leech.AddPeer(seed_.Port);
        leech.Start();
        const bool complete = leech.WaitComplete(180);
        const int attempts = SeedAttempts(leech);
        leech.Close();
        ASSERT_TRUE(complete) << testsupport::AlertText();
        EXPECT_EQ(testsupport::Sha1Hex(data_),
                  testsupport::Sha1Hex(testsupport::ReadFile(out + "/pack.bin")));
        // Served by its first connection, not refused for good and tried again.
        EXPECT_EQ(1, attempts) << testsupport::AlertText();
    }
}

// A storm of connections that each send a handshake and close: once its run
// of unused connections is long enough the address waits, its next
// connections are held unanswered, and the good peer is served meanwhile; the
// newest held one is answered once the wait ends.
TEST_F(HostilePeers, AReconnectStormMakesItsAddressWait) {
    OpenLeecher();
    StartSeed();
    int sent = 0;
    for (; sent < 10 * MANAGER_STRIKES_TO_WAIT &&
           !testsupport::AlertSeen("Address [127.0.0.5] waits ");
         sent++) {
        Wire w;
        if (!w.Connect("127.0.0.5", seed_.Port))
            continue;
        w.Send(Handshake("-HS0001-stormstormst"));
        std::string reply;
        w.Read(68, &reply, 5); // our handshake, or the close of a held one
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return testsupport::AlertSeen("Address [127.0.0.5] waits "); }, 60))
        << testsupport::AlertText();
    Wire held;
    ASSERT_TRUE(held.Connect("127.0.0.5", seed_.Port));
    ASSERT_TRUE(held.Send(Handshake("-HS0001-stormstormst")));
    ASSERT_TRUE(testsupport::WaitUntil(
        [] {
            return testsupport::AlertSeen(
                "Address waits [127.0.0.5], connection held until the wait ends");
        },
        60))
        << testsupport::AlertText();
    FetchToCompletion();
    // When its wait ends it is taken on as a new connection would be: a good
    // peer come meanwhile is not closed and left to try again much later.
    std::string reply;
    EXPECT_TRUE(held.Read(68, &reply, MANAGER_ADDRESS_WAIT_MAX + 30)) << testsupport::AlertText();
    EXPECT_TRUE(
        testsupport::AlertSeen("Address [127.0.0.5] waited, its newest held connection taken on"))
        << testsupport::AlertText();
}

// A seed on 127.0.0.3 (or Address) claiming every piece that answers each
// request with what `Answer` gives for it (the empty string: no answer), by
// default bytes of its own.
struct CorruptSeed {
    const char *Address = "127.0.0.3";
    int Listener = -1;
    int Port = 0;
    std::atomic<bool> Stop{false};
    std::atomic<int> Connections{0};
    std::atomic<int64_t> BlocksSent{0};
    std::function<std::string(uint32_t index, uint32_t begin, uint32_t size)> Answer =
        [](uint32_t, uint32_t, uint32_t size) { return std::string(size, 'x'); };
    std::thread Thread;

    bool Start(const std::string &handshake) {
        Listener = enginetest::ListenOn(Address, &Port);
        if (Listener < 0)
            return false;
        Thread = std::thread([this, handshake] {
            while (!Stop) {
                const int fd = enginetest::AcceptWithin(Listener, 0.1);
                if (fd < 0)
                    continue;
                Connections++;
                Wire w;
                w.Fd = fd;
                Serve(w, handshake);
            }
        });
        return true;
    }
    void Serve(Wire &w, const std::string &handshake) {
        std::string bytes;
        if (!w.Read(68, &bytes) ||
            !w.Send(handshake + Message(5, std::string(kPieces / 8, '\xFF')) + Message(1)))
            return;
        while (!Stop && w.Read(4, &bytes, 60)) {
            const uint32_t length = enginetest::WordAt(bytes, 0);
            if (length == 0)
                continue;
            if (length > 1 << 20 || !w.Read(length, &bytes, 60))
                return;
            if (bytes[0] != 6 || length != 13)
                continue;
            const uint32_t size = enginetest::WordAt(bytes, 9);
            if (size > 16384)
                return;
            const std::string block =
                Answer(enginetest::WordAt(bytes, 1), enginetest::WordAt(bytes, 5), size);
            if (block.empty())
                continue;
            if (!w.Send(Message(7, bytes.substr(1, 8) + block)))
                return;
            BlocksSent++;
        }
    }
    ~CorruptSeed() {
        Stop = true;
        if (Thread.joinable())
            Thread.join();
        if (Listener >= 0)
            close(Listener);
    }
};

// The hostile seed comes first and alone, so that every piece it serves is
// its own; the good seed joins once it is blocked.
TEST_F(HostilePeers, ASeedOfCorruptPiecesIsBlockedAfterTwo) {
    leech_.Types = MANAGER_CONNECTION_NORMAL; // the scripted seed speaks plain only
    ASSERT_TRUE(leech_.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
    CorruptSeed hostile;
    ASSERT_TRUE(hostile.Start(Handshake("-HS0001-corruptpiece")));
    const uint8_t address[4] = {127, 0, 0, 3};
    AddAddress(address, hostile.Port);
    StartSeed();
    leech_.Start();
    const std::string rule =
        "Peer [127.0.0.3:" + std::to_string(hostile.Port) + "] blocked: Corrupt pieces";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::AlertSeen(rule); }, 120))
        << testsupport::AlertText();
    leech_.AddPeer(seed_.Port);
    ASSERT_TRUE(leech_.WaitComplete(180)) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data_),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    EXPECT_EQ(IPLIST_STATE_BLOCKED, AddressState(address, hostile.Port));
    EXPECT_EQ(1, hostile.Connections.load()); // never asked again
    TransferTotalsStruct totals = {};
    Base_GetDownloadTotals(leech_.Base, &totals);
    EXPECT_LE(totals.Corrupt, 2u * kPieceSize);
    EXPECT_GE(totals.Corrupt, 2u * kPieceSize);
}

// Give-ups of requests ("Gave up ..." in a connection's log) on the fetching
// engine's connections to 127.0.0.3, the holding seed's address.
std::atomic<int> gHolderGiveUps{0};

void OnHolderLog(BaseStruct *, BitPeerStruct *peer, int, int, const char *line) {
    TransportStruct *transport = nullptr;
    uint8_t address[4] = {};
    int port = 0;
    if (strncmp(line, "Gave up ", 8) == 0 && BitPeer_GetTransport(peer, &transport) &&
        transport != nullptr && Transport_GetRemoteAddress(transport, address, &port) &&
        address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 3)
        gHolderGiveUps++;
}

void OnHolderMember(BitBaseStruct *, BitPeerStruct *peer, void *, int added) {
    if (added)
        BitPeer_SetLogCallback(peer, OnHolderLog, 0);
}

// A seed that answers some requests of each piece and leaves the others
// unanswered, beside a seed of our script that answers every request at a slow,
// steady pace: the requests the first holds are given up (a Cancel each) past
// its own pace or once it answered later ones, it is asked nothing more while
// it holds them, and the third time it is closed; the steady seed, slow as it
// is, is never counted. The good seed then fetches the rest. Before, those
// requests waited for the swarm's slice time-out, only after the grace time of
// a new connection.
TEST_F(HostilePeers, ASeedHoldingRequestsIsGivenUpOnAndClosed) {
    const struct {
        const char *Name;
        std::function<bool(uint32_t begin, uint32_t size)> Answers;
    } cases[] = {
        {"the first block of each piece", [](uint32_t begin, uint32_t) { return begin == 0; }},
        {"all but the last block of each piece",
         [](uint32_t begin, uint32_t size) { return begin + size < (uint32_t)kPieceSize; }},
    };
    StartSeed();
    const uint8_t address[4] = {127, 0, 0, 3}, steadyAddress[4] = {127, 0, 0, 4};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::RunCommand("rm -rf '" + std::string(dir_ / "out") + "' && mkdir '" +
                                std::string(dir_ / "out") + "'");
        Engine leech;
        leech.Types = MANAGER_CONNECTION_NORMAL; // the scripted seeds speak plain only
        ASSERT_TRUE(leech.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
        gHolderGiveUps = 0;
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(leech.Base, &swarm);
        BitBase_SetMemberCallback(swarm, OnHolderMember, nullptr);
        CorruptSeed hostile, steady;
        hostile.Answer = [&](uint32_t index, uint32_t begin, uint32_t size) {
            if (!c.Answers(begin, size))
                return std::string();
            return data_.substr((size_t)index * kPieceSize + begin, size);
        };
        steady.Address = "127.0.0.4";
        steady.Answer = [&](uint32_t index, uint32_t begin, uint32_t size) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return data_.substr((size_t)index * kPieceSize + begin, size);
        };
        ASSERT_TRUE(hostile.Start(Handshake("-HS0001-holdsrequest")));
        ASSERT_TRUE(steady.Start(Handshake("-HS0001-steadyseed00")));
        IPListStruct *list = nullptr;
        Base_GetIPList(leech.Base, &list);
        IPListMemberStruct *entry = nullptr;
        IPList_AddMember(&entry, list, address, hostile.Port);
        IPList_AddMember(&entry, list, steadyAddress, steady.Port);
        leech.Start();
        const std::string rule = "Peer [127.0.0.3:" + std::to_string(hostile.Port) +
                                 "] closed: Requests left unanswered";
        ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::AlertSeen(rule); }, 60))
            << testsupport::AlertText();
        // Each give-up cancels what it takes back. Whether the seed reads
        // those Cancels is not the leecher's to say: its thread answers the
        // requests before them in turn, and when the connection closes while
        // it is still at those, its next write fails and it stops reading,
        // the Cancels left in its socket. So the give-ups are counted where
        // they are made.
        EXPECT_GE(gHolderGiveUps.load(), (int)BITPEER_HOLD_LIMIT);
        EXPECT_GT(hostile.BlocksSent.load(), 0);
        EXPECT_GT(steady.BlocksSent.load(), 0);
        EXPECT_FALSE(
            testsupport::AlertSeen("Peer [127.0.0.4:" + std::to_string(steady.Port) + "] closed"))
            << testsupport::AlertText();
        leech.AddPeer(seed_.Port);
        ASSERT_TRUE(leech.WaitComplete(180)) << testsupport::AlertText();
        leech.Close();
        EXPECT_EQ(testsupport::Sha1Hex(data_),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    }
}

// A seed that is our only source and goes quiet for seconds now and then, as a
// loaded machine's peer does: what it holds is asked of it again, never
// counted against it, and the download completes from it alone. Before, the
// third pause within a minute closed it as a seed holding requests, and the
// download stalled with no one left to ask.
TEST_F(HostilePeers, AnOnlySeedThatPausesIsAskedAgainNotClosed) {
    leech_.Types = MANAGER_CONNECTION_NORMAL;
    ASSERT_TRUE(leech_.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
    CorruptSeed pausing;
    std::atomic<int> answered{0};
    pausing.Answer = [&](uint32_t index, uint32_t begin, uint32_t size) {
        if (++answered % 64 == 0) // four pauses over the 256 blocks
            std::this_thread::sleep_for(std::chrono::seconds(3));
        return data_.substr((size_t)index * kPieceSize + begin, size);
    };
    ASSERT_TRUE(pausing.Start(Handshake("-HS0001-pausingseed0")));
    const uint8_t address[4] = {127, 0, 0, 3};
    AddAddress(address, pausing.Port);
    leech_.Start();
    ASSERT_TRUE(leech_.WaitComplete(120)) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data_),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    EXPECT_FALSE(testsupport::AlertSeen("closed: Requests left unanswered"))
        << testsupport::AlertText();
}

// The closing summaries ("Piece results [...]") of the leecher's connections to
// peers other than the scripted ones (whose ids start "-HS0001-"), past the
// handshake; and the failed pieces traced to the scripted ones.
std::mutex gSummariesLock;
std::vector<std::string> gHonestSummaries;
std::vector<std::string> gHostileFailures;

void OnSummaryLog(BaseStruct *, BitPeerStruct *peer, int, int, const char *line) {
    if (peer->PeerId[0] == 0)
        return;
    const bool scripted = memcmp(peer->PeerId, "-HS0001-", 8) == 0;
    std::lock_guard<std::mutex> hold(gSummariesLock);
    if (scripted && strstr(line, " failed its check: ") != nullptr)
        gHostileFailures.push_back(line);
    else if (!scripted && strncmp(line, "Piece results ", 14) == 0)
        gHonestSummaries.push_back(line);
}

void OnSummaryMember(BitBaseStruct *, BitPeerStruct *peer, void *, int added) {
    if (added)
        BitPeer_SetLogCallback(peer, OnSummaryLog, 0);
}

// A seed that sends one corrupt block of each piece (the first) and leaves the
// rest to the good seed, which joins once the first blocks came: every piece
// it touches fails with blocks of both. Each such piece is fetched again whole
// from the good seed, and the hostile one is blocked once two of them pass
// with its block changed: no piece fails more than once, and the good seed,
// whose blocks were right, has no failed piece on its record.
// Before, a failed piece of several suppliers went back to the picker, where
// the hostile seed could be asked its block again (it was blocked after 9 and
// 24 failed pieces), and each failure counted as a corrupt piece and an error
// on the connection that wrote the last block, often the good seed.
TEST_F(HostilePeers, ASeedCorruptingOneBlockPerPieceIsBlocked) {
    {
        std::lock_guard<std::mutex> hold(gSummariesLock);
        gHonestSummaries.clear();
        gHostileFailures.clear();
    }
    leech_.Types = MANAGER_CONNECTION_NORMAL;
    ASSERT_TRUE(leech_.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    BitBase_SetMemberCallback(swarm, OnSummaryMember, nullptr);
    CorruptSeed hostile;
    hostile.Answer = [](uint32_t, uint32_t begin, uint32_t size) {
        return begin == 0 ? std::string(size, 'x') : std::string();
    };
    ASSERT_TRUE(hostile.Start(Handshake("-HS0001-corruptblock")));
    const uint8_t address[4] = {127, 0, 0, 3};
    AddAddress(address, hostile.Port);
    StartSeed();
    leech_.Start();
    // The good seed joins once the hostile one has sent its first blocks.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return hostile.BlocksSent.load() > 0; }, 60))
        << testsupport::AlertText();
    leech_.AddPeer(seed_.Port);
    const std::string rule =
        "Peer [127.0.0.3:" + std::to_string(hostile.Port) + "] blocked: Corrupt pieces";
    ASSERT_TRUE(leech_.WaitComplete(180)) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data_),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::AlertSeen(rule); }, 60))
        << testsupport::AlertText();
    EXPECT_EQ(IPLIST_STATE_BLOCKED, AddressState(address, hostile.Port));
    EXPECT_FALSE(testsupport::AlertSeen("Peer [127.0.0.1:" + std::to_string(seed_.Port) + "]"))
        << testsupport::AlertText();
    // Each failed piece counts its bytes once, shared among its suppliers, and
    // no piece fails twice: a corrupt block fails one piece at most (those in
    // flight before the first verdict fail too, on a busy machine more than
    // the two that block it).
    TransferTotalsStruct totals = {};
    Base_GetDownloadTotals(leech_.Base, &totals);
    EXPECT_LE(totals.Corrupt, (uint64_t)hostile.BlocksSent.load() * kPieceSize)
        << hostile.BlocksSent.load() << " blocks sent";
    leech_.Close(); // each connection writes its summary
    std::lock_guard<std::mutex> hold(gSummariesLock);
    ASSERT_FALSE(gHonestSummaries.empty());
    for (const std::string &line : gHonestSummaries)
        EXPECT_NE(std::string::npos, line.find(" Corrupt:0 ")) << line;
    // Blocked at the second failed piece traced to it (pieces whose blocks came
    // before that verdict fail too, as the totals above allow).
    std::string traced;
    for (const std::string &line : gHostileFailures)
        traced += line + "\n";
    int most = 0;
    for (const std::string &line : gHostileFailures) {
        int piece = 0, count = 0;
        ASSERT_EQ(2, sscanf(line.c_str(), "Piece (%d) failed its check: %d", &piece, &count))
            << line;
        most = std::max(most, count);
    }
    EXPECT_EQ((int)BITPEER_CORRUPT_SUPPLY_LIMIT, most)
        << traced << hostile.Connections.load() << " connections";
}

// ---------------------------------------------------------------------------
// The encryption handshake's method selection
// ---------------------------------------------------------------------------

const char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000"
    "000000090563";

// Big-endian bytes of a number, left-padded to n.
std::string Padded(const BigIntStruct *value, int n) {
    uint8_t bytes[128] = {};
    int count = 0;
    BigInt_ToBytes(bytes, value, sizeof bytes, &count);
    return std::string((size_t)(n - count), '\0') + std::string((const char *)bytes, (size_t)count);
}

// An RC4 stream keyed with SHA-1(label, S, info hash), past its first 1024 bytes.
Rc4Struct *StreamKey(const std::string &label, const std::string &secret, const uint8_t hash[20]) {
    const std::string key =
        testsupport::Sha1Bytes(label + secret + std::string((const char *)hash, 20));
    Rc4Struct *rc4 = nullptr;
    Rc4_Create(&rc4);
    Rc4_SetKey(rc4, key.data(), 20);
    std::string discard(1024, '\0');
    Rc4_Crypt(rc4, discard.data(), 1024);
    return rc4;
}

// The receiving side of the encrypted handshake up to its selection, which
// it answers with `select`. Returns 1 when the handshake got that far.
int AnswerWithSelection(Wire &w, const uint8_t hash[20], uint32_t select) {
    BigIntStruct *prime = nullptr, *generator = nullptr, *secret = nullptr, *ours = nullptr,
                 *theirs = nullptr, *shared = nullptr;
    for (BigIntStruct **v : {&prime, &generator, &secret, &ours, &theirs, &shared})
        BigInt_Create(v);
    BigInt_FromHex(prime, kPrimeHex);
    BigInt_SetWord(generator, 2);
    BigInt_FromHex(secret, "1234567890ABCDEF1234567890ABCDEF12345678");
    BigInt_ModExp(ours, generator, secret, prime);
    std::string key, tail, req1;
    int ok = w.Read(96, &key) && w.Send(Padded(ours, 96));
    if (ok) {
        BigInt_FromBytes(96, theirs, (const uint8_t *)key.data());
        BigInt_ModExp(shared, theirs, secret, prime);
        const std::string s = Padded(shared, 96);
        req1 = testsupport::Sha1Bytes("req1" + s);
        // PadA, then HASH('req1', S) and HASH('req2') ^ HASH('req3') (20 bytes).
        std::string seen, byte;
        while (ok && (seen.size() < 40 || seen.compare(seen.size() - 40, 20, req1) != 0))
            ok = seen.size() < 512 + 40 && w.Read(1, &byte) && (seen += byte, true);
        Rc4Struct *in = StreamKey("keyA", s, hash), *out = StreamKey("keyB", s, hash);
        std::string offer;
        ok = ok && w.Read(14, &offer);
        if (ok) {
            Rc4_Crypt(in, offer.data(), 14); // VC, crypto_provide, len(PadC)
            const int padC = (uint8_t)offer[12] << 8 | (uint8_t)offer[13];
            ok = w.Read((size_t)padC + 2, &tail);
            if (ok) {
                Rc4_Crypt(in, tail.data(), (int64_t)tail.size());
                const int ia = (uint8_t)tail[tail.size() - 2] << 8 | (uint8_t)tail.back();
                ok = ia == 0 || w.Read((size_t)ia, &tail);
            }
        }
        std::string answer = std::string(8, '\0') + Word(select) + std::string(2, '\0');
        Rc4_Crypt(out, answer.data(), (int64_t)answer.size());
        ok = ok && w.Send(answer);
        Rc4_Destroy(&in);
        Rc4_Destroy(&out);
    }
    for (BigIntStruct **v : {&prime, &generator, &secret, &ours, &theirs, &shared})
        BigInt_Destroy(v);
    return ok;
}

// A peer that answers our offer of RC4 alone with anything but that one
// method is closed; the fetch then goes on from the seed.
TEST_F(HostilePeers, AnEncryptionAnswerSelectingOtherThanTheOfferCloses) {
    const struct {
        const char *Name;
        uint32_t Select;
        const char *Text;
    } cases[] = {
        {"every method", 0xFFFFFFFFu, "FFFFFFFF"},
        {"plaintext and RC4", 0x3u, "00000003"},
        {"plaintext, not offered", 0x1u, "00000001"},
        {"none", 0x0u, "00000000"},
    };
    int port = 0;
    const int listener = enginetest::ListenOn("127.0.0.4", &port);
    ASSERT_GE(listener, 0);
    const uint8_t address[4] = {127, 0, 0, 4};
    StartSeed();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::RunCommand("rm -rf '" + std::string(dir_ / "out") + "' && mkdir '" +
                                std::string(dir_ / "out") + "'");
        Engine leech;
        leech.Types = MANAGER_CONNECTION_PE; // offers RC4 alone
        ASSERT_TRUE(leech.Open(torrent_, dir_ / "out")) << testsupport::AlertText();
        IPListStruct *list = nullptr;
        Base_GetIPList(leech.Base, &list);
        IPListMemberStruct *entry = nullptr;
        IPList_AddMember(&entry, list, address, port);
        leech.Start();
        Wire w;
        w.Fd = enginetest::AcceptWithin(listener, 60);
        ASSERT_GE(w.Fd, 0) << testsupport::AlertText();
        EXPECT_EQ(1, AnswerWithSelection(w, hash_, c.Select));
        EXPECT_TRUE(w.WaitClosed(60));
        leech.AddPeer(seed_.Port);
        EXPECT_TRUE(leech.WaitComplete(180)) << testsupport::AlertText();
        leech.Close();
        EXPECT_EQ(testsupport::Sha1Hex(data_),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
        EXPECT_TRUE(testsupport::AlertSeen(std::string("Peer [127.0.0.4:") + std::to_string(port) +
                                           "] closed: encryption method " + c.Text +
                                           " selected, not the one offered"))
            << testsupport::AlertText();
    }
    close(listener);
}

} // namespace
