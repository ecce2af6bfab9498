// A download job of the torrent helper that really downloads: the metafile comes
// from nginx ("/MetaURL"), its web sources are switched off ("/NoReliable"), and
// the content comes from a python3-libtorrent seed found through opentracker.
#include "core/bitfield.h"
#include "engine/base.h"
#include "engine/content.h"
#include "engine/manager.h"
#include "patcher/torrenthelper.h"
#include "tests/engine/swarm_support.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using enginetest::TorrentHash;

// Two tests run a complete download job inside the test process, one fed only by a peer and one
// only by a web server. Each puts its servers and metafile in place before TorrentHelper_StartJob,
// because the job begins from the metafile's URL. It then scans the output folder, sets the status
// callback and activates the base and the manager, whose thread does the work while the test
// waits. After the manager is stopped, the downloaded files are compared with the originals by
// digest.
const char kPython[] = "/usr/bin/python3";

using testsupport::WaitUntil;

PORTICO_SUITE_LABELS(TorrentHelperSwarm, "threaded");

TEST(TorrentHelperSwarm, AJobFromAMetafileUrlCompletesFromALibtorrentPeer) {
    if (!testsupport::HaveProgram("opentracker") || !testsupport::HaveProgram("mktorrent") ||
        !testsupport::HaveProgram("nginx"))
        GTEST_SKIP() << "opentracker, mktorrent or nginx missing (tools/setup)";
    if (!testsupport::HaveLibtorrent())
        GTEST_SKIP() << "python3-libtorrent missing (tools/setup)";
    enginetest::StartTransports();
    testsupport::EnsureAlertLog();
    testsupport::CaptureAlerts();
    testsupport::TempDir dir;
    nettest::NginxServer web;
    ASSERT_TRUE(web.ok()) << web.error();

    // The content, its metafile (announced to opentracker) on nginx.
    const int trackerPort = testsupport::FreePort();
    // The tracker's port is chosen before the tracker runs, because the announce address is built
    // into the metafile.
    const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    const std::string data = enginetest::MakeBytes(1u << 20, 25);
    // The slash binds tighter than the plus, so each path is complete before it is joined into the
    // command.
    testsupport::RunCommand("mkdir -p '" + dir / "src/pack" + "' '" + dir / "out" + "'");
    testsupport::WriteFile(dir / "src/pack/a.bin", data);
    // With 65536-byte pieces (-l 16), a.bin fills exactly 16 and the 300000 bytes of b.bin need 5
    // more, the last one short.
    testsupport::WriteFile(dir / "src/pack/b.bin", data.substr(0, 300000));
    const std::string torrent = dir / "pack.torrent";
    // Running inside src makes "pack" the content's top folder, which is why the results are read
    // from out/pack later.
    ASSERT_EQ(0, testsupport::RunCommand("cd '" + dir / "src" + "' && mktorrent -l 16 -a '" +
                                         announce + "' -o '" + torrent + "' pack >/dev/null"));
    testsupport::WriteFile(web.root() + "/pack.torrent", testsupport::ReadFile(torrent));
    const std::string hash = TorrentHash(torrent);
    // A SHA-1 info hash is 20 bytes, so 40 hex digits. Checking it here stops a bad hash from
    // turning into a whitelist that rejects the torrent.
    ASSERT_EQ(40u, hash.size());

    // opentracker in whitelist mode, read after it drops its rights.
    testsupport::WriteFile(dir / "whitelist", hash + "\n");
    // Once it has given up its rights, the tracker must still be able to enter the folder and read
    // the list.
    testsupport::RunCommand("chmod 755 '" + dir.path() + "' && chmod 644 '" + dir / "whitelist" +
                            "'");
    enginetest::Program tracker;
    const std::string port = std::to_string(trackerPort);
    // The whitelist path is written as seen from inside the folder given with -d, hence
    // "/whitelist" and not the full path.
    ASSERT_TRUE(tracker.Start({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", port, "-P", port,
                               "-w", "/whitelist", "-d", dir.path()},
                              dir / "opentracker.txt"));
    // The tracker must accept connections before the seed starts, or the seed's first announce
    // would find nobody.
    ASSERT_TRUE(WaitUntil([&] { return enginetest::ConnectLocal(trackerPort) >= 0; }, 10));

    const int seedPort = testsupport::FreePort();
    enginetest::Program seed;
    ASSERT_TRUE(
        seed.Start({kPython, std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py",
                    "seed", torrent, dir / "src", std::to_string(seedPort)},
                   dir / "lt.txt"));
    // Waiting for the seed's own message ensures that it can take connections before the job looks
    // for peers.
    ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();

    ManagerStruct *manager = nullptr;
    ASSERT_EQ(1, enginetest::CreateManager(&manager));
    Manager_DisableWebServer(manager);
    Manager_SetOutgoingConnectionTypes(manager, MANAGER_CONNECTION_NORMAL);
    TorrentHelperJob job;
    TorrentHelperJob_SetDefaults(&job);
    job.AskForLocation = 0;
    job.ListenPort = testsupport::FreePort();
    memcpy(job.BindAddress, enginetest::kLoopbackAddress, 4);
    job.ConnectInterval = 0;
    job.TrackerRetryInterval = 1;
    Zyl_StrCopy(job.OutputPath, (dir / "out").c_str(), TORRENTHELPER_PATH_SIZE);
    TorrentHelper_ResetPrompt();
    const std::string line = "vexilnm /METAURL " + web.url("/pack.torrent") + " /NoReliable";
    ManagerMemberStruct *member = nullptr;
    ASSERT_EQ(1, TorrentHelper_StartJob(line.c_str(), manager, &job, &member))
        << TorrentHelper_GetError() << "\n"
        << testsupport::AlertText();
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    ManagerMember_GetBase(member, &base);
    Base_GetContent(base, &content);
    // Shows that "/NoReliable" reached the base. With web sources off, the seed is the only place
    // the content can come from.
    EXPECT_EQ(0, Base_GetWebEnabled(base));
    // The scan runs on the test's thread, so it comes before activation, after which the pieces
    // belong to the manager's thread.
    ASSERT_EQ(1, Content_ScanExisting(content));
    // The pieces are the manager thread's: completion is learnt from its report.
    static std::atomic<int> done;
    // The callback is a lambda without captures, so the flag it sets has to be static. A static
    // keeps its value between runs, hence the reset before each use.
    done = 0;
    // Registered before activation so that an early report cannot be missed. Any report sets the
    // flag, so the bitfield is checked for completeness afterwards.
    Base_SetStatusCallback(
        base, [](BaseStruct *, void *) { done = 1; }, nullptr);
    Base_SetActive(base, 1);
    Manager_SetActive(manager, 1);
    // Not an ASSERT: after a timeout the job, manager and helper programs must still be shut down
    // below.
    EXPECT_TRUE(WaitUntil([&] { return done.load() != 0; }, 90))
        << testsupport::AlertText() << seed.Text();
    // The manager is stopped first, so that its thread is no longer changing the pieces when the
    // bitfield is read here.
    Manager_SetActive(manager, 0);
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(content, &held);
    EXPECT_EQ(1, Bitfield_IsComplete(held));
    job.DeleteMetafileOnSuccess = 1;
    TorrentHelper_StopJob(&job, manager, &member);
    // Comparing digests keeps a failure message to 40 digits instead of a megabyte of data.
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir / "out/pack/a.bin")));
    EXPECT_EQ(testsupport::Sha1Hex(data.substr(0, 300000)),
              testsupport::Sha1Hex(testsupport::ReadFile(dir / "out/pack/b.bin")));
    Manager_Destroy(&manager);
    seed.Stop();
    tracker.Stop();
    testsupport::StopAlertCapture();
}

// The web source alone: the metafile on nginx names the content's folder on the
// same server as its reliable source.
TEST(TorrentHelperSwarm, AJobFromAMetafileUrlFillsTheOutputFolderFromTheWebSource) {
    if (!testsupport::HaveProgram("mktorrent") || !testsupport::HaveProgram("nginx"))
        GTEST_SKIP() << "mktorrent or nginx missing (tools/setup)";
    enginetest::StartTransports();
    testsupport::EnsureAlertLog();
    testsupport::CaptureAlerts();
    testsupport::TempDir dir;
    // The extra configuration line makes nginx log its requests in a file that the last check of
    // this test reads.
    nettest::NginxServer web("access_log " + dir / "access.log" + ";\n");
    ASSERT_TRUE(web.ok()) << web.error();
    // 300000 is not a multiple of any power of two above 32, so with the usual piece lengths the
    // end of a.bin falls inside a piece that also needs bytes from b.bin.
    const std::string a = enginetest::MakeBytes(300000, 30), b = enginetest::MakeBytes(70001, 31);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir, "pack", {{"a.bin", a}, {"b.bin", b}}, 15, &torrent));
    ASSERT_EQ(0, testsupport::RunCommand("cp -r '" + dir / "src/pack" + "' '" + web.root() + "/'"));
    // The metafile is changed in place, so this has to precede the copy to the server; otherwise
    // the job would fetch one without a web source.
    ASSERT_TRUE(enginetest::AddReliable(torrent, web.url("/pack/")));
    ASSERT_EQ(0, testsupport::RunCommand("cp '" + torrent + "' '" + web.root() + "/pack.torrent'"));

    ManagerStruct *manager = nullptr;
    ASSERT_EQ(1, enginetest::CreateManager(&manager));
    Manager_DisableWebServer(manager);
    TorrentHelperJob job;
    TorrentHelperJob_SetDefaults(&job);
    job.AskForLocation = 0;
    job.ListenPort = testsupport::FreePort();
    memcpy(job.BindAddress, enginetest::kLoopbackAddress, 4);
    Zyl_StrCopy(job.OutputPath, (dir / "out").c_str(), TORRENTHELPER_PATH_SIZE);
    TorrentHelper_ResetPrompt();
    // "/NoPeer" is the mirror image of the first test: no tracker or seed runs here, so the
    // content has to come from nginx.
    const std::string line = "vexilnm /METAURL " + web.url("/pack.torrent") + " /NoPeer";
    ManagerMemberStruct *member = nullptr;
    ASSERT_EQ(1, TorrentHelper_StartJob(line.c_str(), manager, &job, &member))
        << TorrentHelper_GetError() << "\n"
        << testsupport::AlertText();
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    ManagerMember_GetBase(member, &base);
    Base_GetContent(base, &content);
    ASSERT_EQ(1, Content_ScanExisting(content));
    static std::atomic<int> done;
    // This flag is separate from the first test's, although it has the same name, and is cleared
    // for the same reason.
    done = 0;
    Base_SetStatusCallback(
        base, [](BaseStruct *, void *) { done = 1; }, nullptr);
    Base_SetActive(base, 1);
    Manager_SetActive(manager, 1);
    EXPECT_TRUE(WaitUntil([&] { return done.load() != 0; }, 90)) << testsupport::AlertText();
    Manager_SetActive(manager, 0);
    TorrentHelper_StopJob(&job, manager, &member);
    EXPECT_EQ(testsupport::Sha1Hex(a),
              testsupport::Sha1Hex(testsupport::ReadFile(dir / "out/pack/a.bin")));
    EXPECT_EQ(testsupport::Sha1Hex(b),
              testsupport::Sha1Hex(testsupport::ReadFile(dir / "out/pack/b.bin")));
    // nginx writes the status after the quoted request, so this text finds an answer of 206,
    // Partial Content. At least one request must therefore have asked for a byte range.
    EXPECT_NE(std::string::npos, testsupport::ReadFile(dir / "access.log").find("\" 206 "));
    Manager_Destroy(&manager);
    testsupport::StopAlertCapture();
}

} // namespace
