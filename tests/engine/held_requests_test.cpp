// Fetches from several seeds that answer in their own way: libtorrent seeds
// answering requests in whatever order their disk reads finish, a seed that
// claims every piece and answers nothing, one that flips its piece set, and a
// slow honest one holding the end of a download. Each case checks that the
// honest seeds are never counted against, that the hostile one is closed by
// its rule, and that the fetch completes with the right bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/swarm.h"
#include "engine/swarm_internal.h"
#include "tests/engine/hostile_peer_support.h"
#include "tests/engine/peer_support.h"
#include "tests/engine/swarm_support.h"
#include "tests/support/labels.h"
#include "tests/support/missing_tool.h"

using enginetest::Engine;
using enginetest::Message;
using enginetest::Program;
using enginetest::Wire;
using enginetest::WordAt;

namespace {

constexpr int kPieceBits = 16; // 64 KiB pieces of four blocks
constexpr int kPieceSize = 1 << kPieceBits;
constexpr int kPieces = 64;

// Give-ups of requests on the fetching engines' connections, counted from
// their logs (every connection of every swarm: a test running fetches side by
// side counts them per round of fetches).
std::atomic<int> gGiveUps{0};
// Requests cancelled as another connection delivered the block first.
std::atomic<int> gDuplicatesCancelled{0};

// Bytes of blocks that came and were thrown away (a copy already in, or an
// answer to a request cancelled), and hand-offs of requests between connections.
std::atomic<int64_t> gDiscardedBytes{0};
std::atomic<int> gHandoffs{0};

void OnPeerLog(BaseStruct *, BitPeerStruct *, int, int, const char *line) {
    int bytes = 0;
    if (strncmp(line, "Gave up ", 8) == 0)
        gGiveUps++;
    if (strncmp(line, "Cancelled ", 10) == 0 && strstr(line, "delivered first"))
        gDuplicatesCancelled++;
    if (sscanf(line, "Receiver discarding %d bytes", &bytes) == 1)
        gDiscardedBytes += bytes;
    if (strncmp(line, "Piece handoff ", 14) == 0)
        gHandoffs++;
}

// Requests written on each connection and not yet answered, cancelled or
// rejected, read from the connections' logs; a request written again while
// its block is still outstanding there is counted as asked twice. Blocks
// cancelled on each connection too, with the Cancel's time: one asked there
// again within the floor of a connection's answer limit (BITPEER_HOLD_FLOOR)
// was taken back and then given back to the same peer while its answer could
// still be on its way. Later the peer's answer has come or never will, and a
// block may go back (on a busy machine capped seeds passed their last blocks
// round four connections in 2.2 s, back to the first).
using Block = std::tuple<int, int, int>;
std::mutex gOutstandingLock;
std::map<const BitPeerStruct *, std::set<Block>> gOutstanding;
std::map<const BitPeerStruct *, std::map<Block, std::chrono::steady_clock::time_point>> gCancelled;
std::atomic<int> gAskedTwice{0};
std::string gAskedTwiceExample;
std::atomic<int> gAskedAfterCancel{0};
std::string gAskedAfterCancelExample;

// The block named in `line` after `prefix` ("[I:B:L]" or "I:B:L"); false
// when the line does not start so.
bool BlockOf(const char *line, const char *prefix, Block *block) {
    const size_t n = strlen(prefix);
    int i = 0, b = 0, l = 0;
    if (strncmp(line, prefix, n) != 0 || sscanf(line + n, "%d:%d:%d", &i, &b, &l) != 3)
        return false;
    *block = {i, b, l};
    return true;
}

// Among libtorrent seeds (slow: their upload capped) and our own seed (fast),
// with gWatchSlowAsks set: the slow connections' requests of a block another
// slow connection still owes, made while a fast connection that has answered
// sat idle (nothing outstanding, not choking us). The fast one should have
// been asked instead. Every connection's lines are kept, each with its time
// and a short name, to show what led to the first such request.
std::atomic<bool> gWatchSlowAsks{false};
std::set<const BitPeerStruct *> gAnswered, gChoking;
int gSlowAskedBesideIdleFast = 0;
#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer our own seed, which runs in the test's process, answers
// several times slower than it does natively (10-20 ms a round of three blocks
// on a busy machine): no longer twice as quick as the capped seeds, which is
// what leaves their debts to it. There only the rules that hold at any pace
// are checked, in fewer fetches.
constexpr bool kOurSeedIsQuick = false;
#else
constexpr bool kOurSeedIsQuick = true;
#endif
size_t gFirstSlowAskLine = 0, gFirstAfterCancelLine = 0;
std::vector<std::string> gLines;
std::map<const BitPeerStruct *, int> gNames;
std::chrono::steady_clock::time_point gWatchStart;

bool IsSlow(const BitPeerStruct *peer) {
    return memcmp(peer->PeerId, "-LT", 3) == 0;
}

// Under gOutstandingLock.
bool FastOneIdle() {
    for (const BitPeerStruct *p : gAnswered)
        if (!IsSlow(p) && !gChoking.count(p) && gOutstanding[p].empty())
            return true;
    return false;
}

// Under gOutstandingLock: notes the line, and a slow connection's request of
// a block another slow one owes while a fast one is idle.
void WatchSlowAsks(const BitPeerStruct *peer, const char *line) {
    // Numbered as first seen; slow or fast once the peer's id is known.
    const int number = gNames.emplace(peer, (int)gNames.size()).first->second;
    const std::string name = (IsSlow(peer) ? "slow" : "FAST") + std::to_string(number);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gWatchStart)
            .count();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%9.1f ms ", ms);
    gLines.push_back(stamp + name + ": " + line);
    Block block;
    if (!IsSlow(peer) || !BlockOf(line, "[Write] Looking for [", &block) || !FastOneIdle())
        return;
    for (const auto &[other, outstanding] : gOutstanding)
        if (other != peer && IsSlow(other) && outstanding.count(block)) {
            if (gSlowAskedBesideIdleFast++ == 0)
                gFirstSlowAskLine = gLines.size() - 1;
            return;
        }
}

// Under gOutstandingLock: the lines kept up to the one numbered `last` (and a
// few after), from some 1,500 before it: enough to show how the blocks came
// to be where they were.
std::string LinesUpTo(size_t last) {
    std::string text;
    for (size_t i = last > 1500 ? last - 1500 : 0; i <= last + 20 && i < gLines.size(); i++)
        text += gLines[i] + "\n";
    return text;
}

void TrackRequests(const BitPeerStruct *peer, const char *line) {
    Block block;
    std::lock_guard<std::mutex> hold(gOutstandingLock);
    if (gWatchSlowAsks)
        WatchSlowAsks(peer, line);
    auto &outstanding = gOutstanding[peer];
    if (BlockOf(line, "[Write] Looking for [", &block)) {
        if (!outstanding.insert(block).second && gAskedTwice++ == 0)
            gAskedTwiceExample = line;
        const auto cancelled = gCancelled[peer].find(block);
        if (cancelled != gCancelled[peer].end() &&
            std::chrono::steady_clock::now() - cancelled->second <
                std::chrono::seconds(BITPEER_HOLD_FLOOR) &&
            gAskedAfterCancel++ == 0) {
            gAskedAfterCancelExample = line;
            gFirstAfterCancelLine = gLines.size();
        }
    } else if (BlockOf(line, "[Write] Cancel [", &block)) {
        outstanding.erase(block);
        gCancelled[peer][block] = std::chrono::steady_clock::now();
    } else if (BlockOf(line, "Received ", &block) ||
               BlockOf(line, "[Read] Fast-HaveReject (Successful ", &block)) {
        outstanding.erase(block);
        gAnswered.insert(peer);
    } else if (strncmp(line, "[Read]  Choke (Successful", 25) == 0) {
        outstanding.clear(); // a choke without the fast extension drops every request
        gChoking.insert(peer);
    } else if (strncmp(line, "[Read]  Unchoke (Successful", 27) == 0) {
        gChoking.erase(peer);
    }
}

void OnPeerLogTracked(BaseStruct *base, BitPeerStruct *peer, int user, int count,
                      const char *line) {
    OnPeerLog(base, peer, user, count, line);
    TrackRequests(peer, line);
}

void OnMember(BitBaseStruct *, BitPeerStruct *peer, void *, int added) {
    if (added) {
        BitPeer_SetLogCallback(peer, OnPeerLogTracked, 0);
    } else {
        std::lock_guard<std::mutex> hold(gOutstandingLock);
        gOutstanding.erase(peer);
        gCancelled.erase(peer);
        gAnswered.erase(peer);
        gChoking.erase(peer);
        gNames.erase(peer);
    }
}

void CountGiveUps(Engine *engine) {
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(engine->Base, &swarm);
    BitBase_SetMemberCallback(swarm, OnMember, nullptr);
}

// A scripted seed on its own loopback address, written from the wire
// protocol: it announces every piece, unchokes, and answers each request with
// what Answer gives (the empty string: no answer), after Delay. It notes which
// blocks it was asked for and how many Cancels came.
struct ScriptedSeed {
    const char *Address = "127.0.0.3";
    int Listener = -1;
    int Port = 0;
    std::chrono::milliseconds Delay{0};
    // Answers the requests that came together last first, as a seed whose
    // disk reads finish in any order does.
    bool Reverse = false;
    std::function<std::string(uint32_t index, uint32_t begin, uint32_t size)> Answer;
    std::atomic<bool> Stop{false};
    std::atomic<int64_t> RequestsRead{0}, CancelsRead{0}, BlocksSent{0};
    // Requests of a block that came less than half a second after its Cancel
    // (a give-up pauses the peer for two seconds at least).
    std::atomic<int64_t> AskedAgainAtOnce{0};
    std::mutex Lock;
    std::set<std::pair<uint32_t, uint32_t>> Asked; // (index, begin) of every request
    std::map<std::pair<uint32_t, uint32_t>, std::chrono::steady_clock::time_point> CancelledAt;
    std::thread Thread;

    bool Start(const std::string &handshake) {
        Listener = enginetest::ListenOn(Address, &Port);
        if (Listener < 0)
            return false;
        Thread = std::thread([this, handshake] {
            while (!Stop) {
                Wire w;
                w.Fd = enginetest::AcceptWithin(Listener, 0.1);
                if (w.Fd >= 0)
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
        std::vector<std::string> batch; // the triples of requests to answer
        while (!Stop) {
            pollfd ready = {w.Fd, POLLIN, 0};
            if (!batch.empty() && poll(&ready, 1, 20) == 0) {
                if (!AnswerAll(w, &batch)) // nothing more came for now
                    return;
                continue;
            }
            if (!w.Read(4, &bytes, 60))
                break;
            const uint32_t length = WordAt(bytes, 0);
            if (length == 0)
                continue;
            if (length > 1 << 20 || !w.Read(length, &bytes, 60))
                return;
            const auto now = std::chrono::steady_clock::now();
            if (bytes[0] == 8 && length == 13) {
                CancelsRead++;
                std::lock_guard<std::mutex> hold(Lock);
                CancelledAt[{WordAt(bytes, 1), WordAt(bytes, 5)}] = now;
            }
            if (bytes[0] != 6 || length != 13)
                continue;
            RequestsRead++;
            {
                std::lock_guard<std::mutex> hold(Lock);
                const std::pair<uint32_t, uint32_t> block = {WordAt(bytes, 1), WordAt(bytes, 5)};
                Asked.insert(block);
                const auto cancelled = CancelledAt.find(block);
                if (cancelled != CancelledAt.end() &&
                    now - cancelled->second < std::chrono::milliseconds(500))
                    AskedAgainAtOnce++;
            }
            batch.push_back(bytes.substr(1, 12));
            if (Reverse && batch.size() < 32)
                continue; // more may be on their way
            if (!AnswerAll(w, &batch))
                return;
        }
        AnswerAll(w, &batch);
    }
    bool AnswerAll(Wire &w, std::vector<std::string> *batch) {
        if (Reverse)
            std::reverse(batch->begin(), batch->end());
        for (const std::string &triple : *batch) {
            const std::string block =
                Answer ? Answer(WordAt(triple, 0), WordAt(triple, 4), WordAt(triple, 8))
                       : std::string();
            if (block.empty())
                continue;
            std::this_thread::sleep_for(Delay);
            if (!w.Send(Message(7, triple.substr(0, 8) + block)))
                return false;
            BlocksSent++;
        }
        batch->clear();
        return true;
    }
    std::set<std::pair<uint32_t, uint32_t>> AskedBlocks() {
        std::lock_guard<std::mutex> hold(Lock);
        return Asked;
    }
    ~ScriptedSeed() {
        Stop = true;
        if (Thread.joinable())
            Thread.join();
        if (Listener >= 0)
            close(Listener);
    }
};

class HeldRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!enginetest::StartAlertedSwarmTest())
            GTEST_SKIP() << "mktorrent missing";
        gGiveUps = 0;
        gDuplicatesCancelled = 0;
        gAskedTwice = 0;
        gAskedAfterCancel = 0;
        gDiscardedBytes = 0;
        gHandoffs = 0;
        data_ = enginetest::MakeBytes((size_t)kPieces * kPieceSize, 47);
        ASSERT_TRUE(
            enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", data_}}, kPieceBits, &torrent_));
        ContentStruct *content = nullptr;
        ASSERT_TRUE(seed_.Open(torrent_, dir_ / "src/pack")) << testsupport::AlertText();
        ASSERT_TRUE(seed_.Complete());
        Base_GetContent(seed_.Base, &content);
        Content_GetInfoHash(content, hash_);
    }
    void TearDown() override {
        leech_.Close();
        seed_.Close();
        testsupport::StopAlertCapture();
    }
    // Opens the leecher (plain connections: the scripted seeds speak no
    // other) over an empty folder ("out" unless named), counting its give-ups.
    void OpenLeecher(Engine *leech = nullptr, const std::string &torrent = "",
                     const std::string &folder = "out") {
        if (leech == nullptr)
            leech = &leech_;
        const std::string out = dir_ / folder;
        testsupport::RunCommand("rm -rf '" + out + "' && mkdir -p '" + out + "'");
        leech->Types = MANAGER_CONNECTION_NORMAL;
        ASSERT_TRUE(leech->Open(torrent.empty() ? torrent_ : torrent, out))
            << testsupport::AlertText();
        CountGiveUps(leech);
    }
    void AddAddress(const char *dotted, int port, Engine *leech = nullptr) {
        uint8_t address[4] = {};
        inet_pton(AF_INET, dotted, address);
        IPListStruct *list = nullptr;
        Base_GetIPList((leech ? leech : &leech_)->Base, &list);
        IPListMemberStruct *entry = nullptr;
        IPList_AddMember(&entry, list, address, port);
    }
    void StartSeed() {
        seed_.Start();
        int port = 0;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return Manager_GetLocalPort(seed_.Manager, &port) == 1; }, 60));
    }
    void ExpectFetched() {
        EXPECT_EQ(testsupport::Sha1Hex(data_),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
    }
    std::string Handshake(const char *id) const { return enginetest::PlainHandshake(hash_, id); }
    // Starts a scripted seed under the peer id and gives the leecher its
    // address. 0 when it could not listen.
    bool StartScripted(ScriptedSeed *seed, const char *id) {
        if (!seed->Start(Handshake(id)))
            return false;
        AddAddress(seed->Address, seed->Port);
        return true;
    }
    // Has a scripted seed answer every request with the torrent's bytes.
    void AnswerHonestly(ScriptedSeed *seed) {
        seed->Answer = [this](uint32_t index, uint32_t begin, uint32_t size) {
            return data_.substr((size_t)index * kPieceSize + begin, size);
        };
    }
    // Starts three libtorrent seeds of the metafile, each on its own address
    // as in a real swarm (127.0.0.11-13), their upload capped at `limit`
    // bytes a second (0: none), and waits until they listen.
    void StartLibtorrentSeeds(const std::string &torrent, int limit, Program (&seeds)[3],
                              int (&ports)[3]) {
        for (int i = 0; i < 3; i++)
            ASSERT_NO_FATAL_FAILURE(StartLibtorrentSeed(&seeds[i], kSeedAddresses[i], limit,
                                                        torrent, &ports[i],
                                                        "lt-seed" + std::to_string(i) + ".txt"));
        for (Program &seed : seeds)
            ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();
    }
    // Starts one libtorrent seed of the metafile on `address` and a free port
    // (*port), its upload capped at `limit` bytes a second (0: none), its
    // output in `log`; its caller waits until it listens.
    void StartLibtorrentSeed(Program *seed, const std::string &address, int limit,
                             const std::string &torrent, int *port, const std::string &log) {
        *port = testsupport::FreePort();
        ASSERT_TRUE(seed->Start(
            {"/usr/bin/env", "PORTICO_LT_ADDRESS=" + address,
             "PORTICO_LT_UPLOAD_LIMIT=" + (limit > 0 ? std::to_string(limit) : std::string()),
             "/usr/bin/python3",
             std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py", "seed", torrent,
             dir_ / "src", std::to_string(*port)},
            dir_ / log));
    }
    // One fetch of the metafile into "out" from the three seeds' addresses;
    // checks the bytes.
    void FetchFromSeeds(const std::string &torrent, const std::string &content,
                        const int (&ports)[3]) {
        Engine leech;
        OpenLeecher(&leech, torrent);
        for (int i = 0; i < 3; i++)
            AddAddress(kSeedAddresses[i], ports[i], &leech);
        leech.Start();
        ASSERT_TRUE(leech.WaitComplete(180)) << testsupport::AlertText();
        leech.Close();
        EXPECT_EQ(testsupport::Sha1Hex(content),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/big.bin")));
    }
    // Our own seed of a new file of `size` bytes (drawn from `seed`, in pieces
    // of 256 KiB) in "src/big", started and listening: *bytes and *torrent are
    // the file and its metafile.
    void StartBigSeed(Engine *fast, size_t size, uint32_t seed, std::string *bytes,
                      std::string *torrent) {
        *bytes = enginetest::MakeBytes(size, seed);
        ASSERT_TRUE(enginetest::MakeTorrent(dir_, "big", {{"big.bin", *bytes}}, 18, torrent));
        ASSERT_TRUE(fast->Open(*torrent, dir_ / "src/big")) << testsupport::AlertText();
        ASSERT_TRUE(fast->Complete());
        fast->Start();
        ASSERT_TRUE(fast->WaitListening(60)) << testsupport::AlertText();
    }
    // Eight libtorrent seeds whose upload is capped at 200 to 800 KiB/s (home
    // lines), each on its own address (127.0.0.20-27), fetched from `fetches`
    // times (8 MiB in pieces of 256 KiB), our own seed `fast` (null: none) named
    // after them: once our seed's connection is idle, what the capped seeds still
    // owe goes to it, never to another capped seed, and no block is asked again
    // of a connection soon after its Cancel there (gCancelled). The first such
    // request of a capped connection is shown with the lines of every
    // connection that led to it.
    void FetchFromCappedSeeds(int fetches, const std::string &big, const std::string &torrent,
                              Engine *fast) {
        constexpr int kCapped = 8;
        Program capped[kCapped];
        int ports[kCapped] = {};
        for (int i = 0; i < kCapped; i++)
            ASSERT_NO_FATAL_FAILURE(StartLibtorrentSeed(
                &capped[i], "127.0.0." + std::to_string(20 + i), 204800 + i * 87776, torrent,
                &ports[i], "lt-capped" + std::to_string(i) + ".txt"));
        for (Program &seed : capped)
            ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();
        for (int fetch = 0; fetch < fetches; fetch++) {
            SCOPED_TRACE("fetch " + std::to_string(fetch));
            {
                std::lock_guard<std::mutex> hold(gOutstandingLock);
                gOutstanding.clear(); // a new engine's connections may reuse the old ones' places
                gCancelled.clear();
                gAnswered.clear();
                gChoking.clear();
                gLines.clear();
                gNames.clear();
                gSlowAskedBesideIdleFast = 0;
                gWatchStart = std::chrono::steady_clock::now();
            }
            gWatchSlowAsks = true;
            Engine leech;
            OpenLeecher(&leech, torrent);
            for (int i = 0; i < kCapped; i++)
                AddAddress(("127.0.0." + std::to_string(20 + i)).c_str(), ports[i], &leech);
            if (fast != nullptr)
                leech.AddPeer(fast->Port);
            leech.Start();
            const bool complete = leech.WaitComplete(120);
            gWatchSlowAsks = false; // before its connections go
            leech.Close();
            ASSERT_TRUE(complete) << testsupport::AlertText();
            EXPECT_EQ(testsupport::Sha1Hex(big),
                      testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/big.bin")));
            std::lock_guard<std::mutex> hold(gOutstandingLock);
            EXPECT_EQ(0, gAskedAfterCancel.exchange(0)) << "the first:\n"
                                                        << LinesUpTo(gFirstAfterCancelLine);
            if (kOurSeedIsQuick) {
                EXPECT_EQ(0, gSlowAskedBesideIdleFast)
                    << "requests of capped connections for blocks another capped one owed "
                       "while our seed's connection was idle; the first:\n"
                    << LinesUpTo(gFirstSlowAskLine);
            }
        }
        EXPECT_EQ(0, gAskedTwice.load()) << gAskedTwiceExample;
    }
    static constexpr const char *kSeedAddresses[3] = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};

    // The swarm's own time-out for a peer that holds its requests, which the
    // cases keep out of reach: only the rules under test may end a wait.
    void NoSliceTimeout(Engine *leech = nullptr) {
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase((leech ? leech : &leech_)->Base, &swarm);
        swarm->SliceTimeout = 3600; // before the engine starts
    }

    testsupport::TempDir dir_;
    std::string data_, torrent_;
    uint8_t hash_[20] = {};
    Engine seed_, leech_;
};

PORTICO_SUITE_LABELS(HeldRequests, "threaded;slow");

// Three libtorrent seeds, each on its own address as in a real swarm, answer
// our requests in whatever order their disk reads finish, a block often after
// blocks asked later. Each sends at most 3 MB/s, so that every fetch has two
// or three of them delivering at once (on loopback one seed alone ends 16 MiB
// before the next connection is made, and nothing is given up where no other
// connection could take the blocks). That is no sign of holding: in 20
// fetches from the three of them no request is given up and no seed is
// closed. Before, a request overtaken by eight later answers was given up
// while another seed delivered, and the third give-up closed the seed as one
// leaving requests unanswered.
TEST_F(HeldRequests, LibtorrentSeedsAnsweringInTheirOwnOrderAreNeverGivenUpOn) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    // 16 MiB in pieces of sixteen blocks: many requests outstanding on each seed.
    const std::string big = enginetest::MakeBytes(16u << 20, 53);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "big", {{"big.bin", big}}, 18, &torrent));
    Program seeds[3];
    int ports[3] = {};
    StartLibtorrentSeeds(torrent, 3000000, seeds, ports);
    if (HasFatalFailure())
        return;
    std::string givenUp; // the fetches that gave requests up, and how many times
    for (int fetch = 0; fetch < 20; fetch++) {
        SCOPED_TRACE("fetch " + std::to_string(fetch));
        const int before = gGiveUps.load();
        FetchFromSeeds(torrent, big, ports);
        if (HasFatalFailure())
            return;
        if (gGiveUps.load() > before)
            givenUp +=
                " fetch " + std::to_string(fetch) + ": " + std::to_string(gGiveUps.load() - before);
    }
    EXPECT_EQ(0, gGiveUps.load()) << givenUp;
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(testsupport::AlertSeen("Peer [" + std::string(kSeedAddresses[i]) + ":" +
                                            std::to_string(ports[i]) + "] closed"))
            << testsupport::AlertText();
}

// Three libtorrent seeds at full speed, ten fetches: at the end of each the
// last blocks may be asked of a second seed, but a block taken from a
// connection is never asked of it again, and no fetch throws away more than
// 1 MiB in answers that came for nothing (about the request depth, 20 blocks,
// of each of the three connections asked twice at the end). Before, two
// connections took the last piece's blocks from each other every few
// milliseconds, each taking them as soon as the other's answer was a round
// trip late (four times a pace measured in a stream of answers), the answer
// on its way thrown away: up to the whole file again from honest seeds.
TEST_F(HeldRequests, LibtorrentSeedsAreNotMadeToSendTheEndTwice) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    const std::string big = enginetest::MakeBytes(16u << 20, 61);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "big", {{"big.bin", big}}, 18, &torrent));
    Program seeds[3];
    int ports[3] = {};
    StartLibtorrentSeeds(torrent, 0, seeds, ports);
    if (HasFatalFailure())
        return;
    int64_t worst = 0;
    for (int fetch = 0; fetch < 10; fetch++) {
        SCOPED_TRACE("fetch " + std::to_string(fetch));
        const int64_t before = gDiscardedBytes.load();
        FetchFromSeeds(torrent, big, ports);
        if (HasFatalFailure())
            return;
        worst = std::max(worst, gDiscardedBytes.load() - before);
    }
    printf("%d hand-offs, %d blocks asked again after their Cancel, %lld bytes discarded "
           "(at most %lld in a fetch)\n",
           gHandoffs.load(), gAskedAfterCancel.load(), (long long)gDiscardedBytes.load(),
           (long long)worst);
    EXPECT_EQ(0, gAskedAfterCancel.load());
    EXPECT_LE(worst, 1 << 20);
    EXPECT_EQ(0, gAskedTwice.load()) << gAskedTwiceExample;
}

// The same with two scripted seeds that answer each run of requests last
// first, every time: a block comes after all those asked after it, and no
// request is given up. Before, the eighth later answer gave a request up at
// once, and the third time the seed was closed.
TEST_F(HeldRequests, SeedsAnsweringLastRequestsFirstAreNeverGivenUpOn) {
    OpenLeecher();
    ScriptedSeed first, second;
    first.Address = "127.0.0.8";
    second.Address = "127.0.0.9";
    for (ScriptedSeed *seed : {&first, &second}) {
        seed->Reverse = true;
        seed->Delay = std::chrono::milliseconds(30); // both are asked for most of the fetch
        AnswerHonestly(seed);
    }
    ASSERT_TRUE(StartScripted(&first, "-HS0001-lastfirst001"));
    ASSERT_TRUE(StartScripted(&second, "-HS0001-lastfirst002"));
    leech_.Start();
    ASSERT_TRUE(leech_.WaitComplete(180)) << testsupport::AlertText();
    ExpectFetched();
    EXPECT_GT(first.BlocksSent.load(), 0);
    EXPECT_GT(second.BlocksSent.load(), 0);
    EXPECT_EQ(0, gGiveUps.load());
    EXPECT_FALSE(testsupport::AlertSeen("closed: Requests left unanswered"))
        << testsupport::AlertText();
}

// A seed that claims every piece, unchokes and answers nothing (or its first
// block, then nothing), asked first, then a good seed beside it: once the good
// seed delivered for a few seconds with nothing from the silent one, its
// requests are given up and fetched from the good seed, and it is asked
// nothing more for a while. The swarm's slice time-out is out of reach here.
// Before, a peer that had never answered kept its requests until that
// time-out (120 s by default) or until the good seed had been idle for 30 s,
// and a request given up went straight back to the peer that held it, in the
// same millisecond.
TEST_F(HeldRequests, ASilentSeedsRequestsGoToTheGoodSeed) {
    const struct {
        const char *Name;
        int Answers; // requests answered before it goes silent
    } cases[] = {{"never answers", 0}, {"answers its first request, then nothing", 1}};
    StartSeed();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        gGiveUps = 0;
        Engine leech;
        OpenLeecher(&leech);
        NoSliceTimeout(&leech);
        ScriptedSeed silent;
        std::atomic<int> answered{0};
        silent.Answer = [&](uint32_t index, uint32_t begin, uint32_t size) {
            if (answered++ >= c.Answers)
                return std::string();
            return data_.substr((size_t)index * kPieceSize + begin, size);
        };
        ASSERT_TRUE(silent.Start(Handshake("-HS0001-silentseed00")));
        AddAddress(silent.Address, silent.Port, &leech);
        leech.Start();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.RequestsRead.load() > 0; }, 60))
            << testsupport::AlertText();
        const auto start = std::chrono::steady_clock::now();
        leech.AddPeer(seed_.Port);
        ASSERT_TRUE(leech.WaitComplete(600)) << testsupport::AlertText();
        printf("%s: fetched once the good seed came in %.1f s\n", c.Name,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        leech.Close();
        ExpectFetched();
        EXPECT_GE(gGiveUps.load(), 1);
        EXPECT_GT(silent.CancelsRead.load(), 0);
        // A round of asking for each give-up, not a request given back and
        // asked again at once.
        EXPECT_EQ(0, silent.AskedAgainAtOnce.load());
        EXPECT_LE(silent.RequestsRead.load(), 3 * 64) << silent.CancelsRead.load() << " cancels";
        EXPECT_FALSE(testsupport::AlertSeen("Peer [127.0.0.1:" + std::to_string(seed_.Port) + "]"))
            << testsupport::AlertText();
    }
}

// Two libtorrent seeds, each on its own address behind a relay that plays a
// home line: 2 Mbit/s from the seed, 100 ms each way, the second one also
// stalled (by default for 1.5 s on 2% of its chunks) as a lost segment stalls
// a stream. The relays' random choices follow seeds printed at the start.
struct LossySeeds {
    static constexpr int kCount = 2;
    const char *SeedAddress[kCount] = {"127.0.0.31", "127.0.0.32"};
    const char *RelayAddress[kCount] = {"127.0.0.41", "127.0.0.42"};
    Program Seed[kCount], Relay[kCount];
    int RelayPort[kCount] = {};
    std::string StallProbability = "0.02", StallMs = "1500"; // of the second relay

    ::testing::AssertionResult Start(const std::string &torrent, const std::string &folder,
                                     const std::string &outputs) {
        std::random_device random;
        for (int i = 0; i < kCount; i++) {
            const int port = testsupport::FreePort();
            const std::string n = std::to_string(i);
            if (!Seed[i].Start(
                    {"/usr/bin/env", std::string("PORTICO_LT_ADDRESS=") + SeedAddress[i],
                     "PORTICO_LT_REPORT_UPLOAD=1", "/usr/bin/python3",
                     std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py", "seed",
                     torrent, folder, std::to_string(port)},
                    outputs + "/lt-seed" + n + ".txt"))
                return ::testing::AssertionFailure() << "cannot start seed " << n;
            std::vector<std::string> relay = {"/usr/bin/python3",
                                              std::string(PORTICO_SOURCE_DIR) +
                                                  "/tests/support/link_relay.py",
                                              std::to_string(port),
                                              "--target-host",
                                              SeedAddress[i],
                                              "--listen-host",
                                              RelayAddress[i],
                                              "--rate",
                                              "250000",
                                              "--delay-ms",
                                              "100",
                                              "--seed",
                                              std::to_string(random() & 0x7FFFFFFF)};
            if (i == 1)
                relay.insert(relay.end(),
                             {"--stall-prob", StallProbability, "--stall-ms", StallMs});
            if (!Relay[i].Start(relay, outputs + "/relay" + n + ".txt"))
                return ::testing::AssertionFailure() << "cannot start relay " << n;
        }
        for (int i = 0; i < kCount; i++) {
            if (!Seed[i].WaitFor("listening", enginetest::kProgramStartSeconds) ||
                !Relay[i].WaitFor("seed ", enginetest::kProgramStartSeconds))
                return ::testing::AssertionFailure() << Seed[i].Text() << Relay[i].Text();
            unsigned relaySeed = 0;
            sscanf(Relay[i].Text().c_str(), "port %d seed %u", &RelayPort[i], &relaySeed);
            printf("relay %d to %s: seed %u\n", i, SeedAddress[i], relaySeed);
        }
        return ::testing::AssertionSuccess();
    }
    // The block bytes seed i sent in all, once no peer is connected to it
    // (what was on its way when our side closed is counted by then); -1
    // when it still had one after two minutes.
    int64_t Uploaded(int i) {
        int64_t bytes = -1;
        testsupport::WaitUntil(
            [&] {
                const std::string text = Seed[i].Text();
                const size_t at = text.rfind("uploaded ");
                long long total = 0;
                int peers = -1;
                if (at != std::string::npos &&
                    sscanf(text.c_str() + at, "uploaded %lld peers %d", &total, &peers) == 2 &&
                    peers == 0)
                    bytes = total;
                return bytes >= 0;
            },
            120);
        return bytes;
    }
    std::string ClosedNotice(int i) const {
        return "Peer [" + std::string(RelayAddress[i]) + ":" + std::to_string(RelayPort[i]) +
               "] closed";
    }
};

// What fetches from the lossy seeds showed.
struct LossyFetchResults {
    int64_t Uploaded = 0; // block bytes the seeds sent in all
    std::string Closed;   // the rounds of fetches in which a seed was closed, and which
};

class LossyLink : public HeldRequests {
  protected:
    // Fetches run side by side, each its own engine over its own folder, all
    // from the same two seeds. Each connection through a relay has a link of
    // its own (rate, delay and stalls are per connection), and the seeds have
    // no upload cap and unchoke up to eight peers, so a fetch meets the same
    // slow, lossy link beside others as alone.
    static constexpr int kLanes = 5;

    // The engines of a round of fetches, closed however the round ends.
    struct Round {
        Engine Leech[kLanes];
        ~Round() {
            for (Engine &leech : Leech)
                leech.Close();
        }
    };

    // Fetches a file of `size` bytes from the lossy seeds `fetches` times, in
    // rounds of up to kLanes fetches at once, each from an empty folder. What
    // the seeds sent and whether a seed was closed are known per round, not
    // per fetch: a seed's upload total is complete only once no peer is
    // connected to it, and a seed is closed under its relay's address, the
    // same for every fetch of the round.
    void Fetch(size_t size, int fetches, LossyFetchResults *results) {
        if (!testsupport::HaveLibtorrent())
            GTEST_SKIP() << "python3-libtorrent missing";
        const std::string bytes = enginetest::MakeBytes(size, 61);
        std::string torrent;
        ASSERT_TRUE(enginetest::MakeTorrent(dir_, "lossy", {{"lossy.bin", bytes}}, 18, &torrent));
        ASSERT_TRUE(seeds_.Start(torrent, dir_ / "src", dir_ / ""));
        int64_t before[LossySeeds::kCount] = {};
        for (int first = 0; first < fetches; first += kLanes) {
            const int lanes = std::min(kLanes, fetches - first);
            const std::string name =
                "fetches " + std::to_string(first) + "-" + std::to_string(first + lanes - 1);
            SCOPED_TRACE(name);
            testsupport::CaptureAlerts();
            Round round;
            for (int lane = 0; lane < lanes; lane++) {
                ASSERT_NO_FATAL_FAILURE(
                    OpenLeecher(&round.Leech[lane], torrent, "out" + std::to_string(lane)));
                for (int i = 0; i < LossySeeds::kCount; i++)
                    AddAddress(seeds_.RelayAddress[i], seeds_.RelayPort[i], &round.Leech[lane]);
            }
            for (int lane = 0; lane < lanes; lane++)
                round.Leech[lane].Start();
            std::string incomplete; // the fetches not complete in time
            for (int lane = 0; lane < lanes; lane++)
                if (!round.Leech[lane].WaitComplete(600))
                    incomplete += " " + std::to_string(first + lane);
            for (int lane = 0; lane < lanes; lane++)
                round.Leech[lane].Close();
            ASSERT_EQ("", incomplete) << testsupport::AlertText();
            for (int lane = 0; lane < lanes; lane++)
                EXPECT_EQ(testsupport::Sha1Hex(bytes),
                          testsupport::Sha1Hex(testsupport::ReadFile(
                              dir_ / ("out" + std::to_string(lane) + "/lossy.bin"))))
                    << "fetch " << first + lane;
            int64_t sent = 0;
            for (int i = 0; i < LossySeeds::kCount; i++) {
                const int64_t total = seeds_.Uploaded(i);
                ASSERT_GE(total, 0) << seeds_.Seed[i].Text();
                sent += total - before[i];
                before[i] = total;
                if (testsupport::AlertSeen(seeds_.ClosedNotice(i)))
                    results->Closed += " " + name + ": seed " + std::to_string(i);
            }
            printf("%s: the seeds sent %.3f times the file per fetch; %d give-ups\n", name.c_str(),
                   (double)sent / (double)size / lanes, gGiveUps.exchange(0));
            fflush(stdout);
            results->Uploaded += sent;
        }
    }

    LossySeeds seeds_;
};

PORTICO_SUITE_LABELS(LossyLink, "threaded;slow;interop");

// At the end of each fetch the blocks one slow seed still owes are asked of
// the other as well; each block is asked at most once of a connection until
// it is answered, cancelled or rejected, and what one seed delivered first is
// cancelled on the other, so the seeds together send little more than the
// file. Before, a connection taking over a holding seed's queue put the
// blocks it had already asked for back to be asked again: the same blocks
// went out every few milliseconds with no cancel between, each answered, and
// the seeds sent 1.74 times the file.
TEST_F(LossyLink, EndGameAsksABlockOnceOfEachSeed) {
    LossyFetchResults results;
    const size_t size = 8u << 20;
    const int fetches = 3;
    Fetch(size, fetches, &results);
    EXPECT_EQ(0, gAskedTwice.load()) << gAskedTwiceExample;
    EXPECT_LE((double)results.Uploaded, 1.05 * (double)size * fetches);
}

// A seed whose link stalls now and then delivers late, in order: a request
// sent behind a batch waits for the requests ahead of it when it was sent,
// and a stall past the seed's answer limit has its requests given up, whose
// blocks then come after all. Here the stalls last 2.5 s, on 5% of the
// chunks, so that each fetch meets them. In 15 fetches neither seed is closed
// as one leaving requests unanswered. Before, a request's allowance was the
// peer's pace times the requests outstanding when it was looked at, so after
// a give-up (the peer asked nothing new while a batch drained) the last
// requests of each batch were given up while the seed's blocks still came
// every 100 ms, and the third time the seed was closed: in 3 of 6 fetches.
TEST_F(LossyLink, ASeedOnAStallingLinkIsNotClosed) {
    LossyFetchResults results;
    seeds_.StallProbability = "0.05";
    seeds_.StallMs = "2500";
    Fetch(4u << 20, 15, &results);
    EXPECT_EQ("", results.Closed);
}

// Sends an empty and a full piece set in turn as fast as the socket takes
// them, until the far end closes (1) or `seconds` pass (0).
int FlipPieceSets(Wire &w, double seconds) {
    fcntl(w.Fd, F_SETFL, fcntl(w.Fd, F_GETFL) | O_NONBLOCK);
    std::string burst;
    while (burst.size() < 65536)
        burst += Message(5, std::string(kPieces / 8, '\0')) +
                 Message(5, std::string(kPieces / 8, '\xFF'));
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
    size_t at = 0;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {w.Fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t got = recv(w.Fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN))
                return 1;
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = send(w.Fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                return 1;
            if (n > 0)
                at = (at + (size_t)n) % burst.size();
        }
    }
    return 0;
}

// A seed flipping an empty and a full piece set at full speed takes back the
// pieces it announced, which the protocol has no message for: it is closed
// at its first such set, and the fetch goes on from the good seed. Before,
// every set was merged into the pieces announced (419,340 in 40 s) and the
// connection was never closed.
TEST_F(HeldRequests, ASeedFlippingItsPieceSetIsClosed) {
    OpenLeecher();
    int port = 0;
    const int listener = enginetest::ListenOn("127.0.0.5", &port);
    ASSERT_GE(listener, 0);
    AddAddress("127.0.0.5", port);
    StartSeed();
    leech_.Start();
    Wire w;
    w.Fd = enginetest::AcceptWithin(listener, 60);
    close(listener);
    ASSERT_GE(w.Fd, 0) << testsupport::AlertText();
    std::string bytes;
    ASSERT_TRUE(w.Read(68, &bytes)) << testsupport::AlertText();
    ASSERT_TRUE(w.Send(Handshake("-HS0001-flippingsets")));
    EXPECT_EQ(1, FlipPieceSets(w, 60)) << testsupport::AlertText();
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
            return testsupport::AlertSeen("Peer [127.0.0.5:" + std::to_string(port) +
                                          "] closed: Piece set taken back");
        },
        60))
        << testsupport::AlertText();
    leech_.AddPeer(seed_.Port);
    ASSERT_TRUE(leech_.WaitComplete(180)) << testsupport::AlertText();
    ExpectFetched();
}

// A slow honest seed (the right bytes, a block every 300 ms) beside a fast
// one (a block every 5 ms): once the fast seed has nothing left to pick, the blocks the slow one
// still owes are asked of the fast one too, and whichever comes first is kept
// while the other request is cancelled. The slow seed is never counted
// against. Before, the fast seed sat idle while the slow one held the last
// pieces of the download.
TEST_F(HeldRequests, ASlowSeedsLastBlocksAreAlsoAskedOfAFastOne) {
    OpenLeecher();
    NoSliceTimeout();
    ScriptedSeed slow, fast;
    slow.Address = "127.0.0.6";
    slow.Delay = std::chrono::milliseconds(300);
    fast.Address = "127.0.0.7";
    // Paced too, so that the fetch outlasts the slow seed's first answer on a
    // fast machine as on a busy one: alone the fast seed takes about 1.3 s.
    fast.Delay = std::chrono::milliseconds(5);
    for (ScriptedSeed *seed : {&slow, &fast})
        AnswerHonestly(seed);
    ASSERT_TRUE(StartScripted(&slow, "-HS0001-slowseed0000"));
    ASSERT_TRUE(StartScripted(&fast, "-HS0001-fastseed0000"));
    leech_.Start();
    ASSERT_TRUE(leech_.WaitComplete(600)) << testsupport::AlertText();
    ExpectFetched();
    const auto slowAsked = slow.AskedBlocks(), fastAsked = fast.AskedBlocks();
    int both = 0;
    for (const auto &block : slowAsked)
        both += fastAsked.count(block) > 0;
    EXPECT_GT(slow.BlocksSent.load(), 0);
    EXPECT_GT(both, 0) << slowAsked.size() << " blocks asked of the slow seed";
    EXPECT_GT(gDuplicatesCancelled.load(), 0);
    EXPECT_EQ(0, gGiveUps.load());
    EXPECT_FALSE(testsupport::AlertSeen("Peer [127.0.0.6:" + std::to_string(slow.Port) + "]"))
        << testsupport::AlertText();
}

// Our own seed beside the eight capped seeds (FetchFromCappedSeeds), in
// twelve fetches.
TEST_F(HeldRequests, WhatCappedSeedsStillOweIsLeftToAFastOne) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    std::string big, torrent;
    Engine fast;
    ASSERT_NO_FATAL_FAILURE(StartBigSeed(&fast, 8u << 20, 67, &big, &torrent)); // 32 pieces
    FetchFromCappedSeeds(kOurSeedIsQuick ? 12 : 4, big, torrent, &fast);
    fast.Close();
}

// The eight capped seeds alone, in four fetches. Their bursty answers (a
// rate limit's allowance at once, then a block a tenth of a second) make
// them hand blocks off to each other; a connection whose blocks went on that
// way asked them again as second asks at the end, just after its Cancel there.
TEST_F(HeldRequests, CappedSeedsAloneAreNotAskedAgainForWhatTheyLost) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    const std::string big = enginetest::MakeBytes(8u << 20, 67);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "big", {{"big.bin", big}}, 18, &torrent));
    FetchFromCappedSeeds(4, big, torrent, nullptr);
}

// A slow seed (one of a table: a tarpit answering one right block a second,
// or a libtorrent seed whose upload is capped at 800 KiB/s, a home line) has
// our requests on their way when our own seed comes in. Our seed is asked
// three blocks at a time and answers each round at once: the manager's wait
// must not pause while its answers are in, or every round waits out a pause
// and the fetch goes at the pace of the pauses (with the slow peer holding a
// batch of blocks, the waits took a pause for about every three blocks our
// seed sent). The fetch ends with the right bytes, most of them from our
// seed.
TEST_F(HeldRequests, AFastSeedsRoundsAreNotPausedForASlowSeedsHeldRequests) {
    std::string big, torrent;
    Engine fast;
    ASSERT_NO_FATAL_FAILURE(StartBigSeed(&fast, 16u << 20, 59, &big, &torrent)); // 64 pieces
    ContentStruct *content = nullptr;
    Base_GetContent(fast.Base, &content);
    uint8_t hash[20] = {};
    Content_GetInfoHash(content, hash);
    const struct {
        const char *Name;
        bool Libtorrent;
    } cases[] = {{"a tarpit answering a block a second", false},
                 {"a libtorrent seed capped at 800 KiB/s", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Libtorrent && !testsupport::HaveLibtorrentForCheck()) {
            printf("%s: skipped, python3-libtorrent missing\n", c.Name);
            continue;
        }
        Engine leech;
        OpenLeecher(&leech, torrent);
        NoSliceTimeout(&leech);
        BitBaseStruct *swarm = nullptr;
        Base_GetBitBase(leech.Base, &swarm);
        BitBase_SetConnectInterval(swarm, 0); // our seed as soon as it is named
        ScriptedSeed tarpit;
        tarpit.Delay = std::chrono::milliseconds(1000);
        tarpit.Answer = [&big](uint32_t index, uint32_t begin, uint32_t size) {
            return big.substr(((size_t)index << 18) + begin, size);
        };
        Program slow;
        if (c.Libtorrent) {
            const int port = testsupport::FreePort();
            ASSERT_TRUE(
                slow.Start({"/usr/bin/env", "PORTICO_LT_ADDRESS=127.0.0.14",
                            "PORTICO_LT_UPLOAD_LIMIT=819200", "/usr/bin/python3",
                            std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py",
                            "seed", torrent, dir_ / "src", std::to_string(port)},
                           dir_ / "lt-slow.txt"));
            ASSERT_TRUE(slow.WaitFor("listening", enginetest::kProgramStartSeconds)) << slow.Text();
            AddAddress("127.0.0.14", port, &leech);
        } else {
            ASSERT_TRUE(tarpit.Start(enginetest::PlainHandshake(hash, "-HS0001-tarpitseed00")));
            AddAddress(tarpit.Address, tarpit.Port, &leech);
        }
        leech.Start();
        // The slow seed's first blocks are in: it has the rest of its
        // requests on their way.
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] {
                TransferTotalsStruct totals = {};
                Base_GetTransferTotals(leech.Base, &totals);
                return totals.Received > 0;
            },
            60))
            << testsupport::AlertText();
        ManagerWaitStatsStruct before = {}, after = {};
        Manager_GetWaitStats(leech.Manager, &before);
        TransferTotalsStruct served = {};
        Base_GetTransferTotals(fast.Base, &served);
        const uint64_t sentBefore = served.Sent;
        leech.AddPeer(fast.Port);
        ASSERT_TRUE(leech.WaitComplete(600)) << testsupport::AlertText();
        Manager_GetWaitStats(leech.Manager, &after);
        Base_GetTransferTotals(fast.Base, &served);
        leech.Close();
        EXPECT_EQ(testsupport::Sha1Hex(big),
                  testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/big.bin")));
        const int64_t blocks = (int64_t)(served.Sent - sentBefore) / 16384;
        const int paused = after.Paused - before.Paused;
        printf("%s: %lld blocks from our seed, %d of %d waits paused\n", c.Name, (long long)blocks,
               paused, after.Waits - before.Waits);
        EXPECT_GE(blocks * 4, 3 * (int64_t)(big.size() / 16384));
        // A pause now and then (a second after our seed last answered a
        // round at once), not one for every round.
        EXPECT_LE(paused * 30, blocks) << paused << " pauses for " << blocks << " blocks";
    }
    fast.Close();
}

} // namespace
