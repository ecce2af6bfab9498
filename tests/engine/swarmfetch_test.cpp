// The swarmfetch program as a swarm of them uses it: a download that finds its
// only seed through the DHT node given with --dht (its own node on the port
// given with --dht-port), a multi-file seed kept in the folder that holds
// the content's folder, fetched by a member that stays after its completion
// and prints its totals when stopped, and the benchmarks' libtorrent seed
// still serving loopback after it was told its own address. Peers are started
// by the test and stopped by their pid.
#include <gtest/gtest.h>

#include "tests/engine/swarm_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

using enginetest::Program;

namespace {

const char kPython[] = "/usr/bin/python3";

// A number of the "totals received N sent M" line; -1 without the line.
long long Total(const std::string &text, const std::string &name) {
    const size_t line = text.find("totals received ");
    if (line == std::string::npos)
        return -1;
    const size_t at = text.find(name + " ", line);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 1));
}

class SwarmFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::HaveProgram("mktorrent"))
            GTEST_SKIP() << "mktorrent missing";
    }
    testsupport::TempDir dir_;
};

PORTICO_SUITE_LABELS(SwarmFetch, "threaded;slow;interop");

TEST_F(SwarmFetch, FindsItsOnlySeedThroughTheDHTNodeGiven) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    const std::string script = std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_dht.py";
    const std::string data = enginetest::MakeBytes(2u << 20, 21);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", data}}, 16, &torrent));
    Program router, seed, fetch;
    const int routerPort = testsupport::FreePort();
    ASSERT_TRUE(
        router.Start({kPython, script, "router", std::to_string(routerPort)}, dir_ / "router.txt"));
    ASSERT_TRUE(router.WaitFor("listening", enginetest::kProgramStartSeconds)) << router.Text();
    const int seedPort = testsupport::FreePort();
    ASSERT_TRUE(seed.Start({kPython, script, "seed", torrent, dir_ / "src",
                            std::to_string(seedPort), std::to_string(routerPort)},
                           dir_ / "seed.txt"));
    ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();
    ASSERT_TRUE(router.WaitFor("announce 127.0.0.1 " + std::to_string(seedPort), 60))
        << router.Text() << seed.Text();
    const int dhtPort = testsupport::FreePort();
    ASSERT_TRUE(fetch.Start({PORTICO_SWARMFETCH, torrent, dir_ / "out", "--types", "1", "--dht",
                             "127.0.0.1:" + std::to_string(routerPort), "--dht-port",
                             std::to_string(dhtPort), "--timeout", "120"},
                            dir_ / "fetch.txt"));
    ASSERT_TRUE(fetch.WaitFor("complete", 150)) << fetch.Text() << router.Text();
    EXPECT_TRUE(router.WaitFor("127.0.0.1:" + std::to_string(dhtPort), 60)) << router.Text();
    for (int i = 0; i < 100 && !fetch.Exited(); i++)
        usleep(100000);
    EXPECT_EQ(0, fetch.Status) << fetch.Text();
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
}

TEST_F(SwarmFetch, AMultiFileSeedFromTheParentFolderAndAMemberThatStays) {
    const std::string a = enginetest::MakeBytes(700000, 1), b = enginetest::MakeBytes(300000, 2);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "pack", {{"a.bin", a}, {"b.bin", b}}, 16, &torrent));
    Program seed, member;
    const int port = testsupport::FreePort();
    // The folder given holds the content's folder "pack", as other clients keep it.
    ASSERT_TRUE(seed.Start({PORTICO_SWARMFETCH, torrent, dir_ / "src", "--seed", "--port",
                            std::to_string(port), "--types", "1"},
                           dir_ / "seed.txt"));
    ASSERT_TRUE(seed.WaitFor("complete", 60)) << seed.Text();
    ASSERT_TRUE(member.Start({PORTICO_SWARMFETCH, torrent, dir_ / "out", "--peer",
                              "127.0.0.1:" + std::to_string(port), "--types", "1", "--stay"},
                             dir_ / "member.txt"));
    ASSERT_TRUE(member.WaitFor("complete", 120)) << member.Text() << seed.Text();
    EXPECT_EQ(testsupport::Sha1Hex(a),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack/a.bin")));
    EXPECT_EQ(testsupport::Sha1Hex(b),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack/b.bin")));
    // It seeds on after its completion until stopped, then prints its totals
    // (a member that ended by itself would print none).
    member.Stop();
    seed.Stop();
    EXPECT_GE(Total(member.Text(), "received"), (long long)(a.size() + b.size())) << member.Text();
    EXPECT_EQ(0, Total(seed.Text(), "received")) << seed.Text();
    EXPECT_GE(Total(seed.Text(), "sent"), (long long)(a.size() + b.size())) << seed.Text();
}

// The benchmarks' libtorrent seed (bench/paced_lt.py) on an address of its
// own, told that address by peer exchange (a libtorrent fetcher's message
// names the peers it holds, the seed among them): it dials itself, sees its own peer id and bans
// the peer of that connection's far end, 127.0.0.1. With one peer a host,
// every later fetch from 127.0.0.1 was closed at its accept and never got a
// byte (the late crowd case's fetch that ran out its ten minutes).
TEST_F(SwarmFetch, TheBenchSeedServesLoopbackAfterItDialedItself) {
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing";
    const std::string top = PORTICO_SOURCE_DIR;
    const std::string data = enginetest::MakeBytes(1u << 20, 22);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir_, "pack", {{"pack.bin", data}}, 16, &torrent));
    const int port = testsupport::FreePort();
    const std::string seedAt = "127.255.255.254:" + std::to_string(port);
    const std::string alerts = dir_ / "alerts.txt";
    Program seed, pex, fetch;
    ASSERT_TRUE(seed.Start({"/usr/bin/env", "PORTICO_LT_ALERTS=" + alerts, kPython,
                            top + "/bench/paced_lt.py", "seed", torrent, dir_ / "src",
                            "127.255.255.254", std::to_string(port)},
                           dir_ / "seed.txt"));
    ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();
    ASSERT_TRUE(pex.Start({kPython, top + "/tests/engine/pex_peer.py", torrent, seedAt, seedAt},
                          dir_ / "pex.txt"));
    ASSERT_TRUE(pex.WaitFor("sent 1", 60)) << pex.Text() << testsupport::ReadFile(alerts);
    // The seed dials the address it was given at once, from 127.0.0.1.
    for (int i = 0; i < 600; i++) {
        if (testsupport::ReadFile(alerts).find("connected to ourselves") != std::string::npos)
            break;
        usleep(100000);
    }
    ASSERT_NE(std::string::npos, testsupport::ReadFile(alerts).find("connected to ourselves"))
        << testsupport::ReadFile(alerts);
    ASSERT_TRUE(fetch.Start({PORTICO_SWARMFETCH, torrent, dir_ / "out", "--peer", seedAt, "--types",
                             "1", "--timeout", "30"},
                            dir_ / "fetch.txt"));
    for (int i = 0; i < 600 && !fetch.Exited(); i++)
        usleep(100000);
    EXPECT_EQ(0, fetch.Status) << fetch.Text() << testsupport::ReadFile(alerts);
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/pack.bin")));
}

} // namespace
