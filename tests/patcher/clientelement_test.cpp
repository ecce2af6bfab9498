// The download client's element on a real engine: server options from a
// settings container on nginx, the job from the metafile address, the check of
// existing files and the download from a libtorrent seed found through
// opentracker, with every state change reported once; and the start's failures.
#include "core/registry.h"
#include "core/stopflag.h"
#include "engine/base.h"
#include "engine/content.h"
#include "engine/manager.h"
#include "engine/webbase.h"
#include "patcher/clientelement.h"
#include "patcher/engineclient.h"
#include "patcher/patcher_types.h"
#include "tests/engine/swarm_support.h"
#include "tests/patcher/ffs_fixture.h"
#include "tests/patcher/log_capture.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using enginetest::TorrentHash;

const char kPython[] = "/usr/bin/python3";

using testsupport::WaitUntil;

// Packs the given text, unescaped, inside the User element of settings.xml, the archive's one
// record. Callers pass XML fragments, so user = "<AllowWebBase>1</AllowWebBase>" becomes an
// element of its own rather than plain text.
std::string Container(const std::string &user) {
    ffstest::Archive a;
    a.records["settings.xml"] =
        ffstest::Comp1Literal("<Application><User>" + user + "</User></Application>");
    return a.Build();
}

// The states reported through the callback, in order (called under the lock).
std::vector<int> g_states;
// Keeps the state and drops the other arguments, so g_states shows order and repeats but not which
// element reported. A test that builds a second element clears the list first.
int RecordState(PatcherClient *, void *, const char *, const char *, const char *,
                const PatcherDownloadStatus *status, const ServerOptions *) {
    g_states.push_back(status->State);
    return 1;
}

// Gives a test its own folder, web server and engine manager. The element is not made here: a test
// publishes a metafile, writes skin.ffs under the web root, then calls Create and starts the
// element itself.
class ElementTest : public ::testing::Test, public patchertest::PatcherLogCapture {
  protected:
    void SetUp() override {
        if (!testsupport::HaveProgram("nginx") || !testsupport::HaveProgram("mktorrent"))
            GTEST_SKIP() << "nginx or mktorrent missing (tools/setup)";
        enginetest::StartTransports();
        testsupport::EnsureAlertLog();
        testsupport::CaptureAlerts();
        StartCapture();
        // The settings containers are cached below the test's own folder.
        const char *old = getenv("XDG_CACHE_HOME");
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        oldCache_ = old != nullptr ? old : "";
        // Kept apart from the text so that TearDown can tell a variable that was unset from one
        // that was set to an empty string; the first has to be removed again, not set to "".
        hadCache_ = old != nullptr;
        setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        // The machine identity goes to the test's own registry store.
        const char *config = getenv("XDG_CONFIG_HOME");
        oldConfig_ = config != nullptr ? config : "";
        hadConfig_ = config != nullptr;
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        g_states.clear();
        ASSERT_TRUE(web_.ok()) << web_.error();
        // The / binds tighter than +, so each folder path is built before the quotes are joined
        // around it. src/pack holds what is published and seeded, out is where the download lands,
        // so a file found in out was not put there by Publish.
        testsupport::RunCommand("mkdir -p '" + dir_ / "src/pack" + "' '" + dir_ / "out" + "'");
        ASSERT_EQ(1, enginetest::CreateManager(&manager_));
        Manager_DisableWebServer(manager_);
        Manager_SetOutgoingConnectionTypes(manager_, MANAGER_CONNECTION_NORMAL);
        Manager_SetBindAddress(manager_, enginetest::kLoopbackAddress);
        Manager_SetListenPort(manager_, testsupport::FreePort());
    }
    // GoogleTest runs this even when SetUp skipped or failed part way. The element goes before the
    // manager it was created with, and the cache and config variables change back after both are
    // gone, so neither is torn down under another folder.
    void TearDown() override {
        PatcherClientElement_Destroy(&element_);
        // The manager is still null when SetUp ended before creating it.
        if (manager_ != nullptr)
            Manager_SetActive(manager_, 0);
        Manager_Destroy(&manager_);
        if (hadCache_)
            setenv("XDG_CACHE_HOME", oldCache_.c_str(), 1);
        else
            unsetenv("XDG_CACHE_HOME");
        if (hadConfig_)
            setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        StopCapture();
        testsupport::StopAlertCapture();
    }
    // The metafile of src/pack (a.bin) announced to announce, served as pack.torrent.
    std::string Publish(const std::string &data, const std::string &announce) {
        testsupport::WriteFile(dir_ / "src/pack/a.bin", data);
        std::string torrent = dir_ / "pack.torrent";
        // The cd makes "pack" the name stored in the metafile instead of a full path. The option
        // -l 16 sets pieces of 2^16 = 65536 bytes, the length that the test of the file check
        // expects as kPiece; change both together.
        EXPECT_EQ(0, testsupport::RunCommand("cd '" + dir_ / "src" + "' && mktorrent -l 16 -a '" +
                                             announce + "' -o '" + torrent + "' pack >/dev/null"));
        // The copy under the web root is what the element fetches. The returned path is the local
        // one, used for the torrent's hash and by the seed.
        testsupport::WriteFile(web_.root() + "/pack.torrent", testsupport::ReadFile(torrent));
        return torrent;
    }
    // The ASSERT in here ends this helper but not the calling test, which goes on with whatever
    // element_ then holds. A test that calls this twice destroys the first element before the
    // second call, since element_ is overwritten.
    void Create(const std::string &skin, const std::string &metafile) {
        const int32_t switches[PATCHER_SWITCH_COUNT] = {1, 1};
        const int32_t options[PATCHER_ELEMENT_OPTION_COUNT] = {0, 1, 0, 1};
        // The address of dummy_ merely fills the client argument: no PatcherClient exists in these
        // tests, and RecordState ignores the one it is handed.
        ASSERT_EQ(1, PatcherClientElement_Create(&element_, "pack", skin.c_str(), metafile.c_str(),
                                                 reinterpret_cast<PatcherClient *>(&dummy_),
                                                 RecordState, nullptr, switches, options, manager_,
                                                 (dir_ / "out").c_str()));
    }
    // Returns null when the manager has no member. The member is released before returning, so the
    // base is a borrowed pointer that holds nothing alive; use it while the element that owns the
    // download still exists.
    BaseStruct *FirstBase() {
        ManagerMemberStruct *member = nullptr;
        BaseStruct *base = nullptr;
        if (Manager_GetFirstMember(manager_, &member)) {
            ManagerMember_GetBase(member, &base);
            Manager_ReleaseMember(manager_, &member);
        }
        return base;
    }

    testsupport::TempDir dir_;
    nettest::NginxServer web_;
    ManagerStruct *manager_ = nullptr;
    PatcherClientElement *element_ = nullptr;
    int dummy_ = 0;
    std::string oldCache_, oldConfig_;
    bool hadCache_ = false, hadConfig_ = false;
};

PORTICO_SUITE_LABELS(ElementTest, "threaded");

TEST_F(ElementTest, DownloadsFromALibtorrentPeerAndTurnsCompleteOnceTheEngineFreedTheMember) {
    if (!testsupport::HaveProgram("opentracker") || !testsupport::HaveLibtorrent())
        GTEST_SKIP() << "opentracker or python3-libtorrent missing (tools/setup)";
    // The port is picked before anything starts because it goes both into the metafile's announce
    // address and onto the tracker's command line.
    const int trackerPort = testsupport::FreePort();
    // 1u << 20 is 1048576 bytes, which makes 16 pieces of 65536.
    const std::string data = enginetest::MakeBytes(1u << 20, 26);
    const std::string torrent =
        Publish(data, "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");
    testsupport::WriteFile(dir_ / "whitelist", TorrentHash(torrent) + "\n");
    // opentracker gives up its rights when it is started as root, so other users must be able to
    // enter the folder and read the list.
    testsupport::RunCommand("chmod 755 '" + dir_.path() + "' && chmod 644 '" + dir_ / "whitelist" +
                            "'");
    enginetest::Program tracker;
    const std::string port = std::to_string(trackerPort);
    // The folder given with -d becomes the tracker's root, which is why the list is named
    // /whitelist here although it was written to dir_/whitelist.
    ASSERT_TRUE(tracker.Start({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", port, "-P", port,
                               "-w", "/whitelist", "-d", dir_.path()},
                              dir_ / "opentracker.txt"));
    // The tracker has to accept connections before the seed starts, or the seed's first announce
    // could fail and the peers would find each other late or not at all.
    ASSERT_TRUE(WaitUntil([&] { return enginetest::ConnectLocal(trackerPort) >= 0; }, 10));
    enginetest::Program seed;
    ASSERT_TRUE(
        seed.Start({kPython, std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py",
                    "seed", torrent, dir_ / "src", std::to_string(testsupport::FreePort())},
                   dir_ / "lt.txt"));
    ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();

    // The web sources are off by the server's word, whatever the user's switch.
    testsupport::WriteFile(
        web_.root() + "/skin.ffs",
        Container("<TorrentBase>" + web_.url("/") +
                  "</TorrentBase>"
                  "<AllowBitBase>1</AllowBitBase><AllowWebBase>0</AllowWebBase>"));
    // The metafile is a bare name here, so the address is made from the TorrentBase in the
    // settings, the web server's root.
    Create(web_.url("/skin.ffs"), "pack.torrent");
    StopFlag stop;
    ASSERT_EQ(1, PatcherClientElement_Start(element_, &stop))
        << DumpLogs() << testsupport::AlertText();
    BaseStruct *base = FirstBase();
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(0, Base_GetWebEnabled(base));
    EXPECT_EQ(1, Base_GetPeerEnabled(base));
    PatcherDownloadStatus status;
    // No engine client runs in this test, so the loop must call Process itself to move the element
    // on; the status is read after that call in the same pass.
    EXPECT_TRUE(WaitUntil(
        [&] {
            PatcherClientElement_Process(element_, &stop);
            PatcherClientElement_GetStatus(&status, element_);
            return status.State == PATCHER_DOWNLOAD_STATE_COMPLETE;
        },
        90))
        << testsupport::AlertText() << seed.Text();
    // Compared as a whole list, so a state reported again by one of the many Process calls above
    // would fail the test just like a missing one.
    EXPECT_EQ((std::vector<int>{PATCHER_DOWNLOAD_STATE_SCAN, PATCHER_DOWNLOAD_STATE_DOWNLOAD,
                                PATCHER_DOWNLOAD_STATE_COMPLETE}),
              g_states);
    EXPECT_EQ((int64_t)data.size(), status.FilesSize);
    EXPECT_EQ(0, status.BytesLeft);
    // With the web sources off and nothing in the output folder, all the content has to arrive
    // from the peer, so at least its full size is counted as received.
    EXPECT_GE(status.BytesIn, (int64_t)data.size());
    // A content of one file is saved as that file in the output folder.
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/a.bin")));
    EXPECT_TRUE(testsupport::AlertSeen("PatcherClient [pack.torrent] transition from state "
                                       "[PATCHER_DOWNLOAD_STATE_DOWNLOAD] to state "
                                       "[PATCHER_DOWNLOAD_STATE_COMPLETE]"));
    seed.Stop();
    tracker.Stop();
}

// Runs the same download through a PatcherClient, which has a manager of its own; the fixture's
// manager_ and element_ stay unused. The wait for completion just reads the status, because the
// client drives its elements itself.
TEST_F(ElementTest, TheEngineClientRunsADownloadByNameToComplete) {
    if (!testsupport::HaveProgram("opentracker") || !testsupport::HaveLibtorrent())
        GTEST_SKIP() << "opentracker or python3-libtorrent missing (tools/setup)";
    const int trackerPort = testsupport::FreePort();
    const std::string data = enginetest::MakeBytes(1u << 20, 28);
    const std::string torrent =
        Publish(data, "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce");
    testsupport::WriteFile(dir_ / "whitelist", TorrentHash(torrent) + "\n");
    testsupport::RunCommand("chmod 755 '" + dir_.path() + "' && chmod 644 '" + dir_ / "whitelist" +
                            "'");
    enginetest::Program tracker;
    const std::string port = std::to_string(trackerPort);
    ASSERT_TRUE(tracker.Start({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", port, "-P", port,
                               "-w", "/whitelist", "-d", dir_.path()},
                              dir_ / "opentracker.txt"));
    ASSERT_TRUE(WaitUntil([&] { return enginetest::ConnectLocal(trackerPort) >= 0; }, 10));
    enginetest::Program seed;
    ASSERT_TRUE(
        seed.Start({kPython, std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py",
                    "seed", torrent, dir_ / "src", std::to_string(testsupport::FreePort())},
                   dir_ / "lt.txt"));
    ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();
    testsupport::WriteFile(
        web_.root() + "/skin.ffs",
        Container("<TorrentBase>" + web_.url("/") +
                  "</TorrentBase>"
                  "<AllowBitBase>1</AllowBitBase><AllowWebBase>0</AllowWebBase>"));

    // No settings container: the first pass still applies the options.
    const int listen = testsupport::FreePort();
    PatcherOptions options = {};
    // First and last are the same port, so the range leaves one choice and the listen port can be
    // compared exactly further down.
    options.PortRangeFirst = options.PortRangeLast = listen;
    // The operations are set without naming a client, so they are shared by the process: they must
    // be in place before the client is created, and they are reset to null once it is destroyed.
    PatcherClient_SetOperations(&EngineClient_Operations);
    PatcherClient *client = nullptr;
    ASSERT_EQ(1, PatcherClient_Create(&client, "Software/Portico", "", &options));
    ManagerStruct *manager = nullptr;
    ASSERT_EQ(1, EngineClient_GetManager(client, &manager));
    Manager_SetTraversal(manager, 0); // no mappings on the test machine's gateway
    Manager_SetOutgoingConnectionTypes(manager, MANAGER_CONNECTION_NORMAL);
    // The options are applied by the client's own pass, not by Create, so the listen port and the
    // stored identity are read after the client says it has started.
    ASSERT_TRUE(WaitUntil([&] { return EngineClient_IsStarted(client) == 1; }, 10));
    int listenPort = 0;
    Manager_GetListenPort(manager, &listenPort);
    EXPECT_EQ(listen, listenPort);
    // The machine's identity was made once and kept.
    RegistryStruct *key = nullptr;
    char machine[80] = "";
    ASSERT_EQ(1, Registry_OpenExistingKey(&key, REGISTRY_ROOT_LOCAL_MACHINE, "Software/Portico"));
    EXPECT_EQ(1, Registry_GetString(key, "UM", machine, sizeof machine));
    Registry_CloseKey(&key);
    // A GUID in braces: 32 digits, 4 hyphens and 2 braces make 38 characters. The brace is at
    // index 0 and the first 8 digits at 1 to 8, so the first hyphen is at index 9.
    EXPECT_EQ(38u, strlen(machine)) << machine;
    EXPECT_EQ('{', machine[0]);
    EXPECT_EQ('-', machine[9]);

    const int32_t switches[PATCHER_SWITCH_COUNT] = {1, 1};
    const int32_t elementOptions[PATCHER_ELEMENT_OPTION_COUNT] = {0, 1, 0, 1};
    const std::string skin = web_.url("/skin.ffs"), out = dir_ / "out";
    ASSERT_EQ(1, PatcherClient_AddDownload(client, switches, "pack", skin.c_str(), "pack.torrent",
                                           out.c_str(), RecordState, nullptr, elementOptions));
    // Downloads are told apart by name: a second "pack" is refused although its metafile differs,
    // and the first one keeps running.
    EXPECT_EQ(0, PatcherClient_AddDownload(client, switches, "pack", skin.c_str(), "other",
                                           out.c_str(), RecordState, nullptr, elementOptions));
    EXPECT_EQ(1, Count(logs, "PatcherClient_Add(): already added"));
    PatcherDownloadStatus status;
    // An unknown name returns 0 but still fills in the status, so a caller that looks at the state
    // alone sees INITIALIZE and cannot tell it from a download that has not begun.
    EXPECT_EQ(0, PatcherClient_GetDownloadStatus("unknown", client, &status));
    EXPECT_EQ(PATCHER_DOWNLOAD_STATE_INITIALIZE, status.State);
    EXPECT_EQ(0, PatcherClient_SetDownloadActive(client, "unknown", 0));
    EXPECT_TRUE(WaitUntil(
        [&] {
            PatcherClient_GetDownloadStatus("pack", client, &status);
            return status.State == PATCHER_DOWNLOAD_STATE_COMPLETE;
        },
        90))
        << testsupport::AlertText() << seed.Text();
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(dir_ / "out/a.bin")));

    // A removed download goes on the next pass.
    EXPECT_EQ(1, PatcherClient_RemoveDownload(client, "pack"));
    // Removal is finished by a later pass, so the sign to wait for is the lookup by name failing,
    // as it does for an unknown download.
    EXPECT_TRUE(WaitUntil(
        [&] { return PatcherClient_GetDownloadStatus("pack", client, &status) == 0; }, 10));
    PatcherClient_Stop(&client);
    PatcherClient_Destroy(&client);
    PatcherClient_SetOperations(nullptr);
    seed.Stop();
    tracker.Stop();
}

TEST_F(ElementTest, ServerWordsAndAFailedJobStart) {
    // Nothing is meant to answer on port 1: this test looks at how the start ends and which
    // sources it enables, so no peer is needed.
    Publish(enginetest::MakeBytes(100000, 27), "http://127.0.0.1:1/announce");
    // Without AllowBitBase the peers are off whatever the switch says; an empty
    // TorrentBase leaves the metafile address as the URL.
    testsupport::WriteFile(web_.root() + "/skin.ffs", Container("<AllowWebBase>1</AllowWebBase>"));
    Create(web_.url("/skin.ffs"), web_.url("/pack.torrent"));
    ASSERT_EQ(1, PatcherClientElement_Start(element_, nullptr)) << DumpLogs();
    BaseStruct *base = FirstBase();
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(0, Base_GetPeerEnabled(base));
    EXPECT_EQ(1, Base_GetWebEnabled(base));
    ServerOptions options;
    PatcherClientElement_GetServerOptions(&options, element_);
    // A setting left out of the container reads as 0, which is what turned the peers off above.
    EXPECT_EQ(0, options.AllowBitBase);
    // A second start does nothing.
    EXPECT_EQ(1, PatcherClientElement_Start(element_, nullptr));
    // Works once the job exists; the same call on an element that has not been started returns 0,
    // as checked below.
    EXPECT_EQ(1, PatcherClientElement_SetActive(0, element_));
    PatcherClientElement_Destroy(&element_);

    // A metafile that is not there fails the start.
    g_states.clear();
    Create(web_.url("/skin.ffs"), web_.url("/missing.torrent"));
    EXPECT_EQ(0, PatcherClientElement_SetActive(0, element_));
    EXPECT_EQ(0, PatcherClientElement_Start(element_, nullptr));
    // FAILED is the whole list: without a metafile the start ends before SCAN, and the failure is
    // reported once.
    EXPECT_EQ(std::vector<int>{PATCHER_DOWNLOAD_STATE_FAILED}, g_states);
    EXPECT_EQ(1, Count(logs, "Download failed [TORRENTHELPER_ERROR_INVALIDMETAFILE]"))
        << DumpLogs();
    EXPECT_EQ(1, Count(logs, "Attempt to retrieve metafile[" + web_.url("/missing.torrent") + "]"));

    // A raised stop flag ends the start before anything is fetched; a removed
    // element reports nothing more.
    PatcherClientElement_Destroy(&element_);
    g_states.clear();
    Create(web_.url("/skin.ffs"), web_.url("/pack.torrent"));
    StopFlag stop;
    StopFlag_Set(&stop, 1);
    // A stopped start also returns 0, but unlike the missing metafile it reports no FAILED state;
    // the empty list at the end of the test checks this.
    EXPECT_EQ(0, PatcherClientElement_Start(element_, &stop));
    PatcherClientElement_MarkRemoved(element_);
    int removed = 0;
    PatcherClientElement_IsRemoved(&removed, element_);
    EXPECT_EQ(1, removed);
    EXPECT_EQ(0, PatcherClient_InternalApplySettings(element_, (const int32_t[]){1, 1}));
    EXPECT_TRUE(g_states.empty());
}

TEST_F(ElementTest, TheWebSourceOptionsOfTheSettingsReachTheWebBase) {
    Publish(enginetest::MakeBytes(100000, 28), "http://127.0.0.1:1/announce");
    struct Case {
        const char *user;
        // The first case gives the values used when the settings name neither option: no
        // staggering and a reserve of 1.
        int stagger, reserve;
    } cases[] = {
        {"<AllowWebBase>1</AllowWebBase>", 0, 1},
        {"<AllowWebBase>1</AllowWebBase><ReliableSource_Stagger>1</ReliableSource_Stagger>"
         "<ReliableReserveMaxPieces>4</ReliableReserveMaxPieces>",
         1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        testsupport::WriteFile(web_.root() + "/skin.ffs", Container(c.user));
        Create(web_.url("/skin.ffs"), web_.url("/pack.torrent"));
        ASSERT_EQ(1, PatcherClientElement_Start(element_, nullptr)) << DumpLogs();
        WebBaseStruct *web = nullptr;
        ASSERT_NE(nullptr, FirstBase());
        Base_GetWebBase(FirstBase(), &web);
        ASSERT_NE(nullptr, web);
        EXPECT_EQ(c.stagger, WebBase_GetStaggeredRequests(web));
        EXPECT_EQ(c.reserve, WebBase_GetReserveMaxPieces(web));
        // The user's switches applied again keep them.
        EXPECT_EQ(1, PatcherClient_InternalApplySettings(element_, (const int32_t[]){1, 1}));
        EXPECT_EQ(c.stagger, WebBase_GetStaggeredRequests(web));
        EXPECT_EQ(c.reserve, WebBase_GetReserveMaxPieces(web));
        PatcherClientElement_Destroy(&element_);
        // Destroying the element does not mean the engine has let go of its member yet. Without
        // this wait the next round's FirstBase could return the old download and check the wrong
        // options.
        ASSERT_TRUE(WaitUntil([this] { return FirstBase() == nullptr; }, 60));
    }
}

// Holds the check of existing files at one piece: the content's log line for
// that piece waits on the start sequence's thread until the test lets it go.
struct CheckHold {
    ManagerStruct *manager = nullptr;
    // Zero-based index of the piece to stop at. The pieces before it are done by then, so 5 means
    // pieces 0 to 4 were checked.
    int at = 0;
    std::mutex lock;
    std::condition_variable changed;
    // Both are guarded by lock. held tells the test that the check has stopped; released lets it
    // go on and is not reset, so a hold works once.
    bool held = false, released = false;

    // Runs on the thread that writes the log line, so blocking here blocks the check itself. Lines
    // with another text or another piece number return at once.
    static void OnLine(ContentStruct *, void *user, int, const char *line) {
        auto *hold = static_cast<CheckHold *>(user);
        int index = -1;
        if (sscanf(line, "Check block: %d/", &index) != 1 || index != hold->at)
            return;
        std::unique_lock<std::mutex> guard(hold->lock);
        hold->held = true;
        hold->changed.notify_all();
        // Waiting gives up the lock, which lets the test see held and lets Release set its flag.
        // The condition also covers a Release that came first: the wait then ends immediately.
        hold->changed.wait(guard, [hold] { return hold->released; });
    }
    // The state callback: on entering SCAN, before the check begins, the
    // download's content gets the line hook.
    static int OnState(PatcherClient *, void *user, const char *, const char *, const char *,
                       const PatcherDownloadStatus *status, const ServerOptions *) {
        auto *hold = static_cast<CheckHold *>(user);
        g_states.push_back(status->State);
        ManagerMemberStruct *member = nullptr;
        // The state is tested first, so in other states no member is fetched and there is none to
        // release on the early return.
        if (status->State != PATCHER_DOWNLOAD_STATE_SCAN ||
            Manager_GetFirstMember(hold->manager, &member) != 1 || member == nullptr)
            return 1;
        BaseStruct *base = nullptr;
        ContentStruct *content = nullptr;
        ManagerMember_GetBase(member, &base);
        Base_GetContent(base, &content);
        Content_SetLogCallback(content, OnLine, hold);
        Manager_ReleaseMember(hold->manager, &member);
        return 1;
    }
    // May be called when nothing is held; a check that reaches the piece later then passes
    // straight through.
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// While the start sequence checks the files already on disk, the status
// follows the check: held at one piece, it reports that piece as the progress,
// the bytes of the pieces before it as held, and the content's size and pieces.
TEST_F(ElementTest, StatusFollowsTheCheckOfExistingFiles) {
    // The size is 8 * 65536 - 1000 = 523288 bytes, so the last piece is short (64536). A status
    // that multiplied pieces by piece length would report 524288 and fail.
    const int kPiece = 65536, kPieces = 8;
    const std::string data = enginetest::MakeBytes(kPieces * kPiece - 1000, 29);
    Publish(data, "http://127.0.0.1:1/announce");
    testsupport::WriteFile(dir_ / "out/a.bin", data);
    testsupport::WriteFile(web_.root() + "/skin.ffs",
                           Container("<TorrentBase>" + web_.url("/") +
                                     "</TorrentBase><AllowWebBase>1</AllowWebBase>"));
    CheckHold hold;
    hold.manager = manager_;
    hold.at = 5;
    const int32_t switches[PATCHER_SWITCH_COUNT] = {1, 1};
    const int32_t options[PATCHER_ELEMENT_OPTION_COUNT] = {0, 1, 0, 1, 0};
    // Create is not used because this element needs the hold's own callback and the hold as its
    // user pointer.
    ASSERT_EQ(1, PatcherClientElement_Create(
                     &element_, "pack", web_.url("/skin.ffs").c_str(), "pack.torrent",
                     reinterpret_cast<PatcherClient *>(&dummy_), CheckHold::OnState, &hold,
                     switches, options, manager_, (dir_ / "out").c_str()));
    StopFlag stop;
    int started = -1;
    // Start does not return while the check is held, so it needs a thread of its own; started is
    // read after the join.
    std::thread start([&] { started = PatcherClientElement_Start(element_, &stop); });
    bool held = false;
    {
        std::unique_lock<std::mutex> guard(hold.lock);
        // The result is kept rather than asserted here: a fatal assertion would leave the test
        // with the thread still joinable, and its destructor would end the whole process. The
        // assertion follows the join.
        held = hold.changed.wait_for(guard, std::chrono::seconds(60), [&] { return hold.held; });
    }
    PatcherDownloadStatus status;
    // Read before Release, while the start thread is stopped inside the check. GetStatus therefore
    // must not wait for the start sequence to finish, or this test would hang.
    PatcherClientElement_GetStatus(&status, element_);
    hold.Release();
    start.join();
    ASSERT_TRUE(held) << DumpLogs() << testsupport::AlertText();
    EXPECT_EQ(PATCHER_DOWNLOAD_STATE_SCAN, status.State);
    EXPECT_EQ(hold.at, status.PiecesChecked);
    EXPECT_EQ(kPieces, status.PieceCount);
    EXPECT_EQ(kPiece, status.PieceLength);
    EXPECT_EQ((int64_t)data.size(), status.FilesSize);
    // 523288 - 5 * 65536 = 195608 bytes are left: piece 5 is being checked and does not count as
    // held yet.
    EXPECT_EQ((int64_t)data.size() - (int64_t)hold.at * kPiece, status.BytesLeft);

    // The check done, every piece was found on disk.
    EXPECT_EQ(1, started) << DumpLogs();
    PatcherClientElement_GetStatus(&status, element_);
    // All bytes are there, yet the state is DOWNLOAD: this test makes no Process call, and
    // COMPLETE is not part of what Start reports.
    EXPECT_EQ(PATCHER_DOWNLOAD_STATE_DOWNLOAD, status.State);
    EXPECT_EQ(kPieces, status.PiecesChecked);
    EXPECT_EQ(0, status.BytesLeft);
    EXPECT_EQ((std::vector<int>{PATCHER_DOWNLOAD_STATE_SCAN, PATCHER_DOWNLOAD_STATE_DOWNLOAD}),
              g_states);
}

} // namespace

namespace {

// A tracker's status message is a warning only when it says a tracker failed;
// its progress is information.
TEST(ElementTrackerLevel, OnlyFailuresAreWarnings) {
    // Some pairs differ by little: "Tracker idle..." is information but "Tracker forced to
    // idle..." a warning, and "Contacting tracker" is progress but "Unable to contact" a failure.
    // Matching on a word such as "idle" or "contact" would mix them up.
    const struct {
        const char *message;
        int level;
    } cases[] = {
        {"Contacting tracker, notify of status 'Starting'...", PATCHER_LOG_INFO},
        {"Processing tracker data...", PATCHER_LOG_INFO},
        {"Tracker idle...", PATCHER_LOG_INFO},
        {"Never contacted tracker - set to idle...", PATCHER_LOG_INFO},
        {"Unable to contact a valid tracker - retry set to 60 minutes.", PATCHER_LOG_WARNING},
        {"Failed to contact tracker (1 time) interval changed from 1800 secs to 30 secs.",
         PATCHER_LOG_WARNING},
        {"Tracker returned failure (2 times) interval changed from 30 secs to 30 secs.",
         PATCHER_LOG_WARNING},
        {"Unable to decode tracker data...", PATCHER_LOG_WARNING},
        {"Tracker forced to idle...", PATCHER_LOG_WARNING},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.level, PatcherClientElement_TrackerLevel(c.message)) << c.message;
}

} // namespace
