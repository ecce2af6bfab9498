// Addresses that never answer a connect: a tracker answer that lists
// thousands of them with the one honest seed last must still let the fetch
// reach the seed and finish, and the outgoing connects in flight are kept to
// their bound while each that times out makes room for the next address.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/iplist.h"
#include "engine/swarm.h"
#include "tests/engine/swarm_support.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"
#include "tests/support/thread_network.h"

using enginetest::Engine;
using enginetest::Program;

namespace {

constexpr int kPieceBits = 16; // 64 KiB pieces
constexpr int kPieces = 32;
constexpr int kDeadAddresses = 2000;
// The seed listens above every dead address, so the list (kept in address
// order) holds it last.
const uint8_t kSeedAddress[4] = {127, 255, 255, 254};

// A listener whose accept queue is kept full: connects to its port on any
// 127/8 address get no answer and wait until their time-out.
struct DeadPort {
    int Listener = -1;
    int Port = 0;
    std::vector<int> Fillers;

    bool Open() {
        Listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        socklen_t size = sizeof local;
        if (Listener < 0 || bind(Listener, (sockaddr *)&local, sizeof local) != 0 ||
            listen(Listener, 0) != 0 || getsockname(Listener, (sockaddr *)&local, &size) != 0)
            return false;
        Port = ntohs(local.sin_port);
        for (int i = 0; i < 4; i++) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            sockaddr_in remote = {};
            remote.sin_family = AF_INET;
            remote.sin_port = htons((uint16_t)Port);
            inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
            connect(fd, (sockaddr *)&remote, sizeof remote);
            Fillers.push_back(fd);
        }
        return true;
    }
    ~DeadPort() {
        for (int fd : Fillers)
            close(fd);
        if (Listener >= 0)
            close(Listener);
    }
};

// A network namespace of the calling thread's own (testsupport::ThreadNetwork)
// where the SYNs sent to 127.64.0.0/10 are dropped: a connect to an address
// there is never answered, as a host that is gone.
class DeadNetwork {
  public:
    // False with the reason when the namespace or its rule could not be made.
    bool Enter(const std::string &folder, std::string *why) {
        return network_.Enter(folder,
                              "table ip dead {\n"
                              "  chain out {\n"
                              "    type filter hook output priority 0; policy accept;\n"
                              "    ip daddr 127.64.0.0/10 tcp flags & (syn | ack) == syn drop\n"
                              "  }\n"
                              "}\n",
                              why);
    }

    // The n-th dead address, each in a network (/24) of its own.
    static void Address(int n, uint8_t a[4]) {
        a[0] = 127;
        a[1] = (uint8_t)(64 + n / 256);
        a[2] = (uint8_t)(n % 256);
        a[3] = 1;
    }

  private:
    testsupport::ThreadNetwork network_;
};

// A listener that takes connections and reads them, never answering.
struct HoldingPort {
    int Listener = -1;
    int Port = 0;
    int Accepted = 0;
    std::vector<int> Taken;

    // On address:port (port 0: a free one). Programs started later do not
    // inherit it, so that closing it frees the port.
    bool Open(const uint8_t address[4], int port) {
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_port = htons((uint16_t)port);
        memcpy(&local.sin_addr, address, 4);
        socklen_t size = sizeof local;
        if (Listener < 0 || setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(Listener, (sockaddr *)&local, sizeof local) != 0 || listen(Listener, 16) != 0 ||
            getsockname(Listener, (sockaddr *)&local, &size) != 0)
            return false;
        fcntl(Listener, F_SETFL, fcntl(Listener, F_GETFL) | O_NONBLOCK);
        Port = ntohs(local.sin_port);
        return true;
    }
    // Takes and reads what has come; true once a peer has closed its connection.
    bool Watch() {
        for (int fd; (fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; Accepted++)
            Taken.push_back(fd);
        bool closed = false;
        for (int &fd : Taken) {
            char buffer[4096];
            ssize_t got = 0;
            while (fd >= 0 && (got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (fd >= 0 && (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
                close(fd);
                fd = -1;
            }
            closed = closed || fd < 0;
        }
        return closed;
    }
    void Close() {
        for (int &fd : Taken)
            if (fd >= 0)
                close(std::exchange(fd, -1));
        if (Listener >= 0)
            close(std::exchange(Listener, -1));
    }
    ~HoldingPort() { Close(); }
};

// Watches a swarm from a thread of its own until Stop: the most of its
// outgoing connects still connecting, and of its members, seen at once.
class ConnectWatch {
  public:
    explicit ConnectWatch(BitBaseStruct *swarm)
        : thread_([this, swarm] {
              while (!stop_) {
                  int connecting = 0, members = 0;
                  BitBase_GetActiveConnects(swarm, &connecting);
                  BitBase_GetConnectedCount(swarm, &members);
                  MostConnecting = std::max(MostConnecting.load(), connecting);
                  MostMembers = std::max(MostMembers.load(), members);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~ConnectWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    std::atomic<int> MostConnecting{0}, MostMembers{0};

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_; // last: it starts once the counts above exist
};

// The compact peer list: count dead addresses (address(i, a) fills the i-th;
// by default 127.1.x.y, 250 to a network) on deadPort, then the seed.
std::string AnswerBody(int deadPort, int seedPort, int count = kDeadAddresses,
                       void (*address)(int, uint8_t[4]) = nullptr) {
    std::string peers;
    auto add = [&](const uint8_t a[4], int port) {
        peers.append(reinterpret_cast<const char *>(a), 4);
        peers += (char)(port >> 8);
        peers += (char)(port & 255);
    };
    for (int i = 0; i < count; i++) {
        uint8_t a[4] = {127, 1, (uint8_t)(1 + i / 250), (uint8_t)(1 + i % 250)};
        if (address)
            address(i, a);
        add(a, deadPort);
    }
    add(kSeedAddress, seedPort);
    return "d8:intervali1800e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
}

std::string Hex(const std::string &bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

class DeadAddresses : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!enginetest::StartAlertedSwarmTest())
            GTEST_SKIP() << "mktorrent missing";
    }
    void TearDown() override {
        leech_.Close();
        seed_.Close();
        tracker_.Stop();
        testsupport::StopAlertCapture();
    }

    // A pack of kPieces pieces made from fill in *data, its metafile and the
    // seed of it (opened, complete, not started). False when a step failed.
    bool OpenSeed(int fill, std::string *data, std::string *torrent) {
        *data = enginetest::MakeBytes((size_t)kPieces << kPieceBits, fill);
        return enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", *data}}, kPieceBits, torrent) &&
               seed_.Open(*torrent, dir_ / "src/pack") && seed_.Complete();
    }

    // count addresses at port in the leecher's IP list, one per /24 from
    // 127.second.0.1 on (127.second.1.1, ..., 127.second+1.0.1 after 256).
    // False when the list refused one.
    bool AddAddresses(int second, int count, int port) {
        IPListStruct *list = nullptr;
        Base_GetIPList(leech_.Base, &list);
        for (int i = 0; i < count; i++) {
            const uint8_t a[4] = {127, (uint8_t)(second + i / 256), (uint8_t)(i % 256), 1};
            IPListMemberStruct *entry = nullptr;
            if (IPList_AddMember(&entry, list, a, port) != 1)
                return false;
        }
        return true;
    }

    // The leecher's copy of the metafile, announcing to a scripted tracker
    // started here that answers with body (the info hash is the seed's, which
    // keeps the metafile's unreachable tracker), and its empty folder "out".
    // Empty when the tracker did not start.
    std::string TrackedCopy(const std::string &torrent, const std::string &body) {
        const int trackerPort = testsupport::FreePort();
        const std::string announce =
            "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
        std::string bytes = testsupport::ReadFile(torrent);
        const std::string unreachable = "http://127.0.0.1:1/a";
        const std::string original = std::to_string(unreachable.size()) + ":" + unreachable;
        const size_t at = bytes.find(original);
        if (at == std::string::npos)
            return "";
        bytes.replace(at, original.size(), std::to_string(announce.size()) + ":" + announce);
        const std::string tracked = dir_ / "tracked.torrent";
        testsupport::WriteFile(tracked, bytes);
        testsupport::WriteFile(dir_ / "replies.json", "[{\"body\": \"" + Hex(body) + "\"}]");
        if (!tracker_.Start({"/usr/bin/python3",
                             std::string(PORTICO_SOURCE_DIR) + "/tests/engine/tracker_script.py",
                             std::to_string(trackerPort), dir_ / "replies.json",
                             dir_ / "requests.txt"},
                            dir_ / "tracker.txt"))
            return "";
        const bool up = testsupport::WaitUntil(
            [&] {
                const int fd = enginetest::ConnectLocal(trackerPort);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            },
            enginetest::kProgramStartSeconds);
        testsupport::RunCommand("mkdir -p '" + std::string(dir_ / "out") + "'");
        return up ? tracked : "";
    }

    // A pack of kPieces pieces (made from fill) in *data, seeded on
    // kSeedAddress, and its leecher, whose copy of the metafile announces to
    // a scripted tracker answering answer(the seed's port); both started.
    // The leecher's swarm, or null (with the failure noted) when a step failed.
    BitBaseStruct *StartBehindTracker(int fill, const std::function<std::string(int)> &answer,
                                      std::string *data) {
        std::string torrent;
        if (!OpenSeed(fill, data, &torrent)) {
            ADD_FAILURE() << "no seed\n" << testsupport::AlertText();
            return nullptr;
        }
        Manager_SetBindAddress(seed_.Manager, kSeedAddress);
        const std::string tracked = TrackedCopy(torrent, answer(seed_.Port));
        if (tracked.empty() || !leech_.Open(tracked, dir_ / "out")) {
            ADD_FAILURE() << "no leecher\n" << tracker_.Text() << testsupport::AlertText();
            return nullptr;
        }
        seed_.Start();
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(leech_.Base, &swarm);
        leech_.Start();
        return swarm;
    }

    // The seed and its leecher as StartBehindTracker starts them, the
    // tracker answering count addresses on dead's port (opened here), whose
    // connects are never answered, then the seed.
    BitBaseStruct *StartBehindDeadPort(DeadPort *dead, int fill, int count, std::string *data) {
        if (!dead->Open()) {
            ADD_FAILURE() << "no listener with a full accept queue";
            return nullptr;
        }
        return StartBehindTracker(
            fill, [&](int seedPort) { return AnswerBody(dead->Port, seedPort, count); }, data);
    }

    // First, so that the thread leaves the namespace after everything in it stopped.
    DeadNetwork net_;
    testsupport::TempDir dir_;
    Engine seed_, leech_;
    Program tracker_;
};

PORTICO_SUITE_LABELS(DeadAddresses, "threaded");

TEST_F(DeadAddresses, TheHonestSeedListedLastIsReachedWithFewConnectsInFlight) {
    if (!testsupport::HaveProgram("/usr/bin/python3")) // runs the scripted tracker
        GTEST_SKIP() << "/usr/bin/python3 missing";
    // The seed keeps the metafile's unreachable tracker; the leecher's copy
    // announces to the scripted one (the info hash is the same).
    DeadPort dead;
    std::string data;
    BitBaseStruct *swarm = StartBehindDeadPort(&dead, 77, kDeadAddresses, &data);
    ASSERT_NE(nullptr, swarm);
    // Watches the leecher's connects while it fetches.
    ConnectWatch watch(swarm);
    // Alone the fetch takes well under a second; the bound only allows for a
    // busy machine. Before the seed is reached the dead addresses hold the
    // connects, each for its whole time-out.
    const bool complete = leech_.WaitComplete(100);
    watch.Stop();
    EXPECT_TRUE(complete) << "members at most " << watch.MostMembers << "\n"
                          << testsupport::AlertText();
    if (complete) {
        EXPECT_EQ(testsupport::Sha1Hex(data),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    }
    EXPECT_LE(watch.MostConnecting.load(), BITBASE_CONNECTS_IN_FLIGHT);
    // The connecting ones, those closed in this cycle and the seed: the dead
    // addresses never pile up.
    EXPECT_LE(watch.MostMembers.load(), 2 * BITBASE_CONNECTS_IN_FLIGHT + 1);
    EXPECT_NE(std::string::npos, testsupport::ReadFile(dir_ / "requests.txt").find("announce"));
}

// Connects in flight to addresses that never answer are in the manager's wait
// and their time-outs are deadlines: with nothing else to do the wait sleeps
// until the next of them, not the 10 ms of work in flight. Four hundred
// connects woken every 10 ms were polled a hundred times a second each.
TEST_F(DeadAddresses, ConnectsInFlightLeaveTheWaitToTheirTimeOuts) {
    if (!testsupport::HaveProgram("/usr/bin/python3")) // runs the scripted tracker
        GTEST_SKIP() << "/usr/bin/python3 missing";
    DeadPort dead;
    std::string data;
    BitBaseStruct *swarm = StartBehindDeadPort(&dead, 78, 20, &data);
    ASSERT_NE(nullptr, swarm);
    ASSERT_TRUE(leech_.WaitComplete(100)) << testsupport::AlertText();
    // The dead addresses' connects wait out their time-out after the fetch.
    int connecting = 0, longest = 0;
    testsupport::WaitUntil(
        [&] {
            BitBase_GetActiveConnects(swarm, &connecting);
            ManagerWaitStatsStruct stats{};
            Manager_GetWaitStats(leech_.Manager, &stats);
            longest = std::max(longest, stats.TimeoutMs);
            return connecting == 0 || longest > MANAGER_IDLE_WAIT_MS;
        },
        10);
    EXPECT_GT(longest, MANAGER_IDLE_WAIT_MS) << "connects in flight: " << connecting;
}

// A thousand addresses that never answer a connect, each in a network of its
// own, with the honest seed last: the connects in flight are kept to their
// bound, yet the seed is reached within a minute or so, not after the
// thousand connect time-outs ten at a time (some half an hour).
TEST_F(DeadAddresses, TheSeedListedLastBehindDeadAddressesOfManyNetworksIsReached) {
    constexpr int kDead = 1000;
    if (!testsupport::HaveProgram("/usr/bin/python3")) // runs the scripted tracker
        GTEST_SKIP() << "/usr/bin/python3 missing";
    std::string why;
    if (!net_.Enter(dir_.path(), &why))
        PORTICO_SKIP_FOR_MACHINE(why);
    std::string data;
    BitBaseStruct *swarm = StartBehindTracker(
        81, [](int seedPort) { return AnswerBody(6881, seedPort, kDead, DeadNetwork::Address); },
        &data);
    ASSERT_NE(nullptr, swarm);
    ConnectWatch watch(swarm);
    const bool complete = leech_.WaitComplete(240);
    watch.Stop();
    int64_t accepted = 0, opened = 0;
    BitBase_GetMembersAdded(swarm, &accepted, &opened);
    ASSERT_TRUE(complete) << opened << " addresses tried\n" << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    EXPECT_LE(watch.MostConnecting.load(), BITBASE_CONNECTS_IN_FLIGHT);
}

// The honest seed's host takes the first connection and never answers it (as a
// seed does while it holds its peers' address off a while), then serves: the
// fetch tries it again once its retry interval has passed, not after the
// 2,000 dead addresses, each of which waits its whole connect time-out.
TEST_F(DeadAddresses, ASeedThatHeldTheFirstConnectIsTriedAgainBeforeTheDeadAddresses) {
    if (!testsupport::HaveProgram("/usr/bin/python3")) // runs the scripted tracker
        GTEST_SKIP() << "/usr/bin/python3 missing";
    std::string data, torrent;
    ASSERT_TRUE(OpenSeed(80, &data, &torrent)) << testsupport::AlertText();
    Manager_SetBindAddress(seed_.Manager, kSeedAddress);
    // Until the seed starts, its address and port take connections unread.
    HoldingPort holder;
    ASSERT_TRUE(holder.Open(kSeedAddress, seed_.Port));
    DeadPort dead;
    ASSERT_TRUE(dead.Open());
    const std::string tracked = TrackedCopy(torrent, AnswerBody(dead.Port, seed_.Port));
    ASSERT_FALSE(tracked.empty()) << tracker_.Text();
    ASSERT_TRUE(leech_.Open(tracked, dir_ / "out")) << testsupport::AlertText();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    BitBase_SetConnectTimeout(swarm, 3);
    IPListStruct *list = nullptr;
    Base_GetIPList(leech_.Base, &list);
    IPList_SetRetryInterval(list, 3);
    IPList_SetMaxAttempts(list, 20); // a retry that finds the seed not yet listening is no fault
    leech_.Start();
    const bool heldOff = testsupport::WaitUntil([&] { return holder.Watch(); }, 60);
    holder.Close();
    seed_.Start();
    ASSERT_TRUE(heldOff) << testsupport::AlertText();
    ASSERT_TRUE(seed_.WaitListening(30)) << testsupport::AlertText();
    // Behind the dead addresses (ten connects each 3 s) the seed would come
    // again after some ten minutes.
    const bool complete = leech_.WaitComplete(60);
    ASSERT_TRUE(complete) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
}

// A peer that takes the connection and never answers our handshake: the
// connection is closed once the connect time-out has passed, not held until
// the value time-out, and the fetch goes on with a seed added afterwards.
TEST_F(DeadAddresses, AHandshakeNeverAnsweredIsClosedAfterTheConnectTimeout) {
    std::string data, torrent;
    ASSERT_TRUE(OpenSeed(79, &data, &torrent)) << testsupport::AlertText();
    // Accepts, reads and answers nothing.
    HoldingPort silent;
    ASSERT_TRUE(silent.Open(enginetest::kLoopbackAddress, 0));
    testsupport::RunCommand("mkdir -p '" + std::string(dir_ / "out") + "'");
    leech_.Types = MANAGER_CONNECTION_NORMAL;
    ASSERT_TRUE(leech_.Open(torrent, dir_ / "out")) << testsupport::AlertText();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    BitBase_SetConnectTimeout(swarm, 3);
    leech_.AddPeer(silent.Port);
    leech_.Start();
    // Without a bound on the handshake the value time-out (300 s) or the
    // keep-alive silence (3 x 120 s) would be the first to close it.
    const bool gone = testsupport::WaitUntil([&] { return silent.Watch(); }, 90);
    const int acceptedThen = silent.Accepted;
    seed_.Start();
    leech_.AddPeer(seed_.Port);
    const bool complete = leech_.WaitComplete(180);
    silent.Close();
    EXPECT_GE(acceptedThen, 1);
    EXPECT_TRUE(gone) << testsupport::AlertText();
    ASSERT_TRUE(complete) << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
}

// Hosts that take the connect and never send a byte (a hung program, a port
// forwarded to nothing), more of them than the manager's handshake places,
// listed before the honest seed: they hold no handshake place, so the seed is
// reached at once, not after their connect time-out. Each gives way to the
// next connection type after BITBASE_HANDSHAKE_ANSWER_SECONDS, the last type
// keeping its connection (no address waits for a place here).
TEST_F(DeadAddresses, SilentPeersHoldNoHandshakePlaceBeforeTheSeed) {
    constexpr int kSilent = 60;
    std::string data, torrent;
    ASSERT_TRUE(OpenSeed(76, &data, &torrent)) << testsupport::AlertText();
    // Above every silent address, so that the list holds the seed last.
    Manager_SetBindAddress(seed_.Manager, kSeedAddress);
    // Takes connections on every loopback address, reads them, answers nothing.
    const uint8_t any[4] = {0, 0, 0, 0};
    HoldingPort silent;
    ASSERT_TRUE(silent.Open(any, 0));
    testsupport::RunCommand("mkdir -p '" + std::string(dir_ / "out") + "'");
    ASSERT_TRUE(leech_.Open(torrent, dir_ / "out")) << testsupport::AlertText();
    int places = 0;
    Manager_GetHandshakeConnectsLimit(leech_.Manager, &places);
    ASSERT_GT(kSilent, places + 10);
    ASSERT_TRUE(AddAddresses(3, kSilent, silent.Port));
    IPListStruct *list = nullptr;
    Base_GetIPList(leech_.Base, &list);
    IPListMemberStruct *entry = nullptr;
    ASSERT_EQ(1, IPList_AddMember(&entry, list, kSeedAddress, seed_.Port));
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    // Longer than the wait below: a silent connection that held a handshake
    // place would hold it past the end of the test.
    BitBase_SetConnectTimeout(swarm, 120);
    seed_.Start();
    ASSERT_TRUE(seed_.WaitListening(30)) << testsupport::AlertText();
    leech_.Start();
    // Alone the fetch takes well under a second; the 60 s only allow for a
    // busy machine (the handshake places held, the seed would wait 120 s).
    const bool complete = testsupport::WaitUntil(
        [&] {
            silent.Watch(); // keeps its accept queue free
            return leech_.Done != 0;
        },
        60);
    const int accepted = silent.Accepted;
    silent.Close();
    EXPECT_GE(accepted, places + 1);
    ASSERT_TRUE(complete) << accepted << " silent connections taken\n" << testsupport::AlertText();
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
}

// One host that takes the connect and never answers our handshake: each
// connection type gives way to the next after BITBASE_HANDSHAKE_ANSWER_SECONDS
// (a peer that waits for more bytes of a handshake form it does not know holds
// it until its own time-out), not after the connect time-out; the last type
// keeps its connection while no address waits for its place.
TEST_F(DeadAddresses, AnUnansweredHandshakeGivesWayToTheNextType) {
    const std::string data = enginetest::MakeBytes((size_t)kPieces << kPieceBits, 75);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", data}}, kPieceBits, &torrent));
    HoldingPort silent;
    ASSERT_TRUE(silent.Open(enginetest::kLoopbackAddress, 0));
    testsupport::RunCommand("mkdir -p '" + std::string(dir_ / "out") + "'");
    leech_.Types = MANAGER_CONNECTION_NORMAL | MANAGER_CONNECTION_MUNGE | MANAGER_CONNECTION_PE;
    ASSERT_TRUE(leech_.Open(torrent, dir_ / "out")) << testsupport::AlertText();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    BitBase_SetConnectTimeout(swarm, 120);
    leech_.AddPeer(silent.Port);
    leech_.Start();
    // Three types in some 6 s; the 60 s allow for a busy machine, while with
    // each type held to the connect time-out the second would come at 120 s.
    const bool allTried = testsupport::WaitUntil(
        [&] {
            silent.Watch();
            return silent.Accepted >= 3;
        },
        60);
    EXPECT_TRUE(allTried) << silent.Accepted << " connections taken\n" << testsupport::AlertText();
    // The last type is kept: its connection is still open a while later.
    usleep(3000000);
    silent.Watch();
    EXPECT_EQ(3, silent.Accepted);
    int open = 0;
    for (int fd : silent.Taken)
        open += fd >= 0;
    EXPECT_EQ(1, open);
}

// Addresses of as many networks that never answer: the passes start connects
// up to the bound at their pace, not one a pass, and a connect that timed out
// (after BITBASE_ANSWER_SECONDS while others wait, within the connect
// time-out of 10 s) leaves its place to the next address.
TEST_F(DeadAddresses, ConnectsFillTheirBoundAndTimedOutOnesMakeRoom) {
    constexpr int kAddresses = 3 * BITBASE_CONNECTS_IN_FLIGHT;
    const std::string data = enginetest::MakeBytes((size_t)kPieces << kPieceBits, 78);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", data}}, kPieceBits, &torrent));
    DeadPort dead;
    ASSERT_TRUE(dead.Open());
    testsupport::RunCommand("mkdir -p '" + std::string(dir_ / "out") + "'");
    ASSERT_TRUE(leech_.Open(torrent, dir_ / "out")) << testsupport::AlertText();
    ASSERT_TRUE(AddAddresses(2, kAddresses, dead.Port));
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(leech_.Base, &swarm);
    BitBase_SetConnectTimeout(swarm, 10);
    leech_.Start();
    ConnectWatch watch(swarm);
    // With one connect a pass and a pass every few seconds, no more than one
    // would ever wait at once here, and every address would be tried only
    // after a pass each.
    int64_t accepted = 0, opened = 0;
    const bool filled = testsupport::WaitUntil(
        [&] { return watch.MostConnecting.load() >= BITBASE_CONNECTS_IN_FLIGHT; }, 60);
    const bool allTried = testsupport::WaitUntil(
        [&] {
            BitBase_GetMembersAdded(swarm, &accepted, &opened);
            return opened >= kAddresses;
        },
        90);
    watch.Stop();
    EXPECT_TRUE(filled) << "at most " << watch.MostConnecting << " connecting";
    EXPECT_TRUE(allTried) << opened << " of " << kAddresses << " addresses tried";
    EXPECT_LE(watch.MostConnecting.load(), BITBASE_CONNECTS_IN_FLIGHT);
}

} // namespace
