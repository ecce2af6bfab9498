// Our engine against reference peers on 127.0.0.1: it downloads a 64 MiB
// content from a libtorrent seed and from an aria2c seed, and a libtorrent
// leecher and an aria2c leecher download it from our seed. The peers are black
// boxes started by the test and stopped by their pid; the files must equal the
// source by SHA-1.
#include <gtest/gtest.h>

#include "engine/iplist.h"
#include "engine/swarm.h"
#include "engine/transfertotals.h"
#include "tests/engine/swarm_support.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

using enginetest::Engine;
using enginetest::Program;

namespace {

const char kPython[] = "/usr/bin/python3";
const char kAria2[] = "/usr/bin/aria2c";

std::string PeerScript() {
    return std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py";
}

class SwarmInterop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::HaveProgram("mktorrent"))
            return;
        dir_ = new testsupport::TempDir();
        data_ = new std::string(enginetest::MakeBytes(64u << 20, 7));
        torrent_ = new std::string();
        failure_ = new std::string();
        if (!enginetest::MakeTorrent(*dir_, "big", {{"big.bin", *data_}}, 18, torrent_, failure_))
            torrent_->clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete data_;
        delete torrent_;
        delete failure_;
        dir_ = nullptr;
    }
    void SetUp() override {
        enginetest::StartTransports();
        testsupport::EnsureAlertLog();
        testsupport::CaptureAlerts();
        if (dir_ == nullptr)
            GTEST_SKIP() << "mktorrent missing";
        // A tool that is there and fails is a failure of the test, not a skip.
        ASSERT_FALSE(torrent_->empty()) << *failure_;
    }
    void TearDown() override {
        peer_.Stop();
        ours_.Close();
        testsupport::StopAlertCapture();
    }
    // A fresh empty folder for a leecher.
    std::string Empty() {
        std::string out = *dir_ / ("out" + std::to_string(++outs_));
        testsupport::RunCommand("rm -rf '" + out + "' && mkdir -p '" + out + "'");
        return out;
    }
    std::string Seeded() const { return *dir_ / "src/big"; }
    void ExpectSame(const std::string &file) {
        EXPECT_EQ(testsupport::Sha1Hex(*data_), testsupport::Sha1Hex(testsupport::ReadFile(file)));
    }
    // Our engine leeches from the peer listening on port.
    void LeechFrom(int port) {
        const std::string out = Empty();
        ours_.Types = MANAGER_CONNECTION_NORMAL; // reference peers know no Munge handshake
        ASSERT_TRUE(ours_.Open(*torrent_, out)) << testsupport::AlertText();
        ours_.AddPeer(port);
        ours_.Start();
        ASSERT_TRUE(ours_.WaitComplete(120)) << peer_.Text() << testsupport::AlertText();
        ours_.Close();
        ExpectSame(out + "/big.bin");
    }

    static testsupport::TempDir *dir_;
    static std::string *data_;
    static std::string *torrent_;
    static std::string *failure_; // why the metafile could not be made
    int outs_ = 0;
    Engine ours_;
    Program peer_;
};

testsupport::TempDir *SwarmInterop::dir_ = nullptr;
std::string *SwarmInterop::data_ = nullptr;
std::string *SwarmInterop::torrent_ = nullptr;
std::string *SwarmInterop::failure_ = nullptr;
PORTICO_SUITE_LABELS(SwarmInterop, "slow");

TEST_F(SwarmInterop, DownloadsFromALibtorrentSeed) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    const int port = testsupport::FreePort();
    ASSERT_TRUE(
        peer_.Start({kPython, PeerScript(), "seed", *torrent_, *dir_ / "src", std::to_string(port)},
                    *dir_ / "lt-seed.txt"));
    ASSERT_TRUE(peer_.WaitFor("listening", enginetest::kProgramStartSeconds)) << peer_.Text();
    LeechFrom(port);
}

// A libtorrent seed (stream encryption off) closes our connection in the
// middle of the fetch (its program ends and starts again on the same port):
// the reconnect starts with the handshake that worked, not with the usual
// order (encrypted, then Munge, which the seed leaves unanswered until its own
// handshake time-out of 10 s, then plain). With all three types allowed the
// first connection finds the plain one. A connect refused while the seed is
// down changes nothing. The reconnects are held while the new seed checks its
// files: it resets connections then, and on a busy machine a reset may come
// late enough to pass for a handshake left unanswered.
TEST_F(SwarmInterop, AReconnectToALibtorrentSeedStartsWithTheHandshakeThatWorked) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    const int port = testsupport::FreePort();
    const std::vector<std::string> seed = {kPython,   PeerScript(),  "seed",
                                           *torrent_, *dir_ / "src", std::to_string(port)};
    // Paced, so that the fetch is under way when the seed goes.
    setenv("PORTICO_LT_UPLOAD_LIMIT", "2097152", 1);
    const bool started = peer_.Start(seed, *dir_ / "lt-seed.txt");
    unsetenv("PORTICO_LT_UPLOAD_LIMIT");
    ASSERT_TRUE(started);
    ASSERT_TRUE(peer_.WaitFor("listening", enginetest::kProgramStartSeconds)) << peer_.Text();
    const std::string out = Empty();
    ours_.Types = MANAGER_CONNECTION_NORMAL | MANAGER_CONNECTION_MUNGE | MANAGER_CONNECTION_PE;
    ASSERT_TRUE(ours_.Open(*torrent_, out)) << testsupport::AlertText();
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(ours_.Base, &swarm);
    BitBase_SetVerbose(swarm, 1); // logs each connect's type
    IPListStruct *list = nullptr;
    Base_GetIPList(ours_.Base, &list);
    IPList_SetRetryInterval(list, 1);
    IPList_SetMaxAttempts(list, 50); // refused while the seed is down: no fault
    ours_.AddPeer(port);
    ours_.Start();
    const bool flowing = testsupport::WaitUntil(
        [&] {
            TransferTotalsStruct totals = {};
            BitBase_GetTransferTotals(swarm, &totals);
            return totals.Received >= (1u << 20);
        },
        60);
    ASSERT_TRUE(flowing) << peer_.Text() << testsupport::AlertText();
    ASSERT_FALSE(ours_.Done);
    const bool plainFirst = testsupport::AlertSeen("trying [Normal]");
    testsupport::ClearAlerts();
    peer_.Stop();
    ASSERT_TRUE(
        testsupport::WaitUntil([] { return testsupport::AlertSeen("Contacting peer"); }, 60))
        << testsupport::AlertText();
    IPList_SetRetryInterval(list, 3600);
    ASSERT_TRUE(peer_.Start(seed, *dir_ / "lt-seed2.txt"));
    ASSERT_TRUE(peer_.WaitFor("listening", enginetest::kProgramStartSeconds)) << peer_.Text();
    IPList_SetRetryInterval(list, 1);
    ASSERT_TRUE(ours_.WaitComplete(120)) << peer_.Text() << testsupport::AlertText();
    ours_.Close();
    ExpectSame(out + "/big.bin");
    EXPECT_TRUE(plainFirst) << "the first connection never came to the plain handshake";
    // Every connect after the close was plain, none tried another type.
    const std::string after = testsupport::AlertText();
    EXPECT_NE(std::string::npos, after.find("Attempting connection type [Normal]")) << after;
    EXPECT_EQ(std::string::npos, after.find("Attempting connection type [PE]")) << after;
    EXPECT_EQ(std::string::npos, after.find("trying [")) << after;
}

TEST_F(SwarmInterop, DownloadsFromAnAria2Seed) {
    if (!testsupport::HaveProgram("aria2c"))
        GTEST_SKIP() << "aria2c missing";
    const int port = testsupport::FreePort();
    ASSERT_TRUE(
        peer_.Start({kAria2, "--dir=" + (*dir_ / "src"), "--listen-port=" + std::to_string(port),
                     "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                     "--enable-peer-exchange=false", "--seed-ratio=0.0",
                     "--bt-seed-unverified=true", "--check-integrity=false", "--summary-interval=0",
                     "--bt-stop-timeout=0", "--console-log-level=notice", *torrent_},
                    *dir_ / "aria2-seed.txt"));
    ASSERT_TRUE(peer_.WaitFor("IPv4 BitTorrent: listening", enginetest::kProgramStartSeconds))
        << peer_.Text();
    LeechFrom(port);
}

TEST_F(SwarmInterop, ALibtorrentLeecherDownloadsFromOurSeed) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    ASSERT_TRUE(ours_.Open(*torrent_, Seeded())) << testsupport::AlertText();
    ASSERT_TRUE(ours_.Complete());
    ours_.Start();
    const std::string out = Empty();
    ASSERT_TRUE(
        peer_.Start({kPython, PeerScript(), "leech", *torrent_, out,
                     std::to_string(testsupport::FreePort()), std::to_string(ours_.Port), "120"},
                    *dir_ / "lt-leech.txt"));
    ASSERT_TRUE(peer_.WaitFor("complete", 130)) << peer_.Text() << testsupport::AlertText();
    ExpectSame(out + "/big/big.bin");
}

// aria2c finds our seed through opentracker, to which the test announces us.
// aria2c sends its whole piece set again in place of a run of Haves, which
// must not end the connection.
TEST_F(SwarmInterop, AnAria2LeecherDownloadsFromOurSeed) {
    if (!testsupport::HaveProgram("aria2c") || !testsupport::HaveProgram("opentracker") ||
        !testsupport::HaveProgram("curl"))
        GTEST_SKIP() << "aria2c, opentracker or curl missing";
    const int trackerPort = testsupport::FreePort();
    const std::string torrent = *dir_ / "tracked.torrent";
    const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    ASSERT_EQ(0, testsupport::RunCommand("cd '" + (*dir_ / "src") + "' && mktorrent -l 18 -a " +
                                         announce + " -o '" + torrent + "' big >/dev/null"));
    ASSERT_TRUE(ours_.Open(torrent, Seeded())) << testsupport::AlertText();
    Program tracker;
    ASSERT_TRUE(enginetest::StartTrackedSeed(&tracker, &ours_, dir_->path(), *dir_ / "tracker",
                                             trackerPort, announce, *dir_ / "tracker.txt"));
    const std::string out = Empty();
    ASSERT_TRUE(peer_.Start(
        {kAria2, "--dir=" + out, "--listen-port=" + std::to_string(testsupport::FreePort()),
         "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--seed-time=0", "--bt-stop-timeout=120",
         "--summary-interval=0", "--console-log-level=notice", torrent},
        *dir_ / "aria2-leech.txt"));
    for (int i = 0; i < 1800 && !peer_.Exited(); i++)
        usleep(100000);
    ASSERT_EQ(0, peer_.Status) << peer_.Text() << testsupport::AlertText();
    tracker.Stop();
    ExpectSame(out + "/big/big.bin");
}

} // namespace
