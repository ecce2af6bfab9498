// Kick-start resume files of a stopped manager's download (two files from
// mktorrent): the round trip through a new scan, a table of tampered files that
// must be refused without touching the piece map, auto-deletion while pieces
// are missing, a hostile content name, and saves killed part-way.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/bitfield.h"
#include "engine/kickstart.h"
#include "engine/kickstart_internal.h"
#include "tests/engine/swarm_support.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

namespace {

// Saves what a download holds to a file in a cache folder, then checks when a later load may use
// it instead of hashing the data. The fixture builds a two-file torrent, and Open adds a download
// over its finished source folder, so a first scan finds every piece. Tests then save through
// kick_, change the file, the data or the live piece map held_, load again, and judge by the
// captured alerts and the number of set bits. The last test does this with two running engines,
// one after the other, sharing an output and a cache folder.
class KickStartTest : public enginetest::ManagerFixture {
  protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        // GTEST_SKIP returns from SetUp but TearDown still runs, so the base fixture must be set
        // up first and member_ must be tested for null later.
        if (!testsupport::HaveProgram("mktorrent"))
            GTEST_SKIP() << "mktorrent missing";
        // The sizes make the last piece short and let piece 5 span both files: a.bin ends 100
        // bytes into it and b.bin fills the rest.
        a_ = enginetest::MakeBytes(5 * 32768 + 100, 4);
        b_ = enginetest::MakeBytes(3 * 32768, 5);
        ASSERT_TRUE(
            enginetest::MakeTorrent(dir_, "kick", {{"a.bin", a_}, {"b.bin", b_}}, 15, &torrent_));
        // The kick start belongs to the manager here, so the fixture never destroys it. It keeps
        // its settings when Open replaces the member.
        Manager_GetKickStart(manager_, &kick_);
        KickStart_SetEnabled(kick_, 1);
        KickStart_SetFolder(kick_, (dir_ / "cache").c_str());
        ASSERT_EQ(0, testsupport::RunCommand("mkdir -p '" + (dir_ / "cache") + "'"));
    }
    void TearDown() override {
        if (member_)
            Manager_ReleaseMember(manager_, &member_);
        ManagerFixture::TearDown();
    }
    // A download over the complete folder; scanned (hashed or accelerated).
    void Open() {
        // A second call drops the old member first, which leaves base_, content_ and held_ stale
        // until they are fetched again below. kick_ stays, so the new scan can find a file saved
        // for the old member.
        if (member_) {
            Manager_CloseMember(manager_, member_);
            Manager_ReleaseMember(manager_, &member_);
        }
        ASSERT_EQ(1, Manager_AddMember(manager_, &member_));
        ManagerMember_GetBase(member_, &base_);
        Base_GetContent(base_, &content_);
        Content_SetSource(content_, torrent_.c_str(), CONTENT_SOURCE_METAFILE);
        ASSERT_EQ(1, Content_Open(content_)) << testsupport::AlertText();
        // The path points at the data the torrent was made from, so the scan has a complete copy
        // to find. It has to be set before the scan.
        Content_SetPath(content_, (dir_ / "src/kick").c_str());
        ASSERT_EQ(1, Content_ScanExisting(content_)) << testsupport::AlertText();
        Content_GetBitfield(content_, &held_);
    }
    std::string KickPath() {
        char path[KICKSTART_PATH_SIZE];
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void.
        EXPECT_EQ(1, KickStart_GetFileName(kick_, base_, path));
        return path;
    }
    int Held() {
        int n = 0;
        Bitfield_GetSetCount(held_, &n);
        return n;
    }
    // Moves a member file's modification time by `seconds`.
    void Touch(const std::string &name, int seconds) {
        // Only whole seconds are written back, for both times. The access time keeps its second,
        // and a later call with the negated value undoes the shift.
        struct stat st = {};
        const std::string path = dir_ / ("src/kick/" + name);
        ASSERT_EQ(0, stat(path.c_str(), &st));
        timeval times[2] = {{st.st_atime, 0}, {st.st_mtime + seconds, 0}};
        ASSERT_EQ(0, utimes(path.c_str(), times));
    }
    // Changes the first match only, so with "<Include>TRUE</Include>" just the first file's entry
    // is flipped. When the text is missing, the ASSERT returns before replace could be given npos.
    static void Replace(std::string &text, const std::string &from, const std::string &to) {
        const size_t at = text.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        text.replace(at, from.size(), to);
    }

    testsupport::TempDir dir_;
    std::string a_, b_, torrent_;
    KickStartStruct *kick_ = nullptr;
    ManagerMemberStruct *member_ = nullptr;
    // Borrowed through member_ and valid only until it is released; each Open fetches all three
    // again.
    BaseStruct *base_ = nullptr;
    ContentStruct *content_ = nullptr;
    BitfieldStruct *held_ = nullptr;
};

TEST_F(KickStartTest, ARoundTripSkipsTheCheck) {
    Open();
    const int pieces = Held();
    ASSERT_GT(pieces, 0);
    ASSERT_EQ(1, KickStart_SaveBaseAccelerator(kick_, base_)) << testsupport::AlertText();
    const std::string path = KickPath();
    // A separate XML parser reads the file, so well-formedness does not rest on the loader that
    // the test is about.
    EXPECT_EQ(0, testsupport::RunCommand("xmllint --noout '" + path + "'"));
    const std::string text = testsupport::ReadFile(path);
    // The bit field's Size counts bytes: 9 pieces need 9 bits, which take 2 bytes.
    for (const char *element : {"<OutputPath>", "<Name>a.bin</Name>", "<Modified>0x",
                                "<Include>TRUE</Include>", "<BitField Size=\"2\">", "<InfoHash>"})
        EXPECT_NE(std::string::npos, text.find(element)) << element << "\n" << text;
    // The first scan hashed the data and may have left "Check block:" lines, which would fail the
    // check for their absence below.
    testsupport::ClearAlerts();
    Open();
    EXPECT_TRUE(testsupport::AlertSeen("Base accelerator used")) << testsupport::AlertText();
    EXPECT_FALSE(testsupport::AlertSeen("Check block:"));
    EXPECT_TRUE(testsupport::AlertSeen("Autodeletion skipped due to completed content"));
    EXPECT_EQ(pieces, Held());
    // Starts at -1 so that a call that sets nothing cannot pass for 0 bytes left.
    int64_t left = -1;
    Content_GetBytesLeft(content_, &left);
    EXPECT_EQ(0, left);
}

TEST_F(KickStartTest, TamperedFilesAreRefusedAndLeaveThePieceMap) {
    Open();
    const int pieces = Held();
    // 163940 + 98304 = 262244 bytes in pieces of 32768 fill 8 pieces and leave 100 bytes for a
    // ninth.
    ASSERT_EQ(9, pieces);
    ASSERT_EQ(1, KickStart_SaveBaseAccelerator(kick_, base_));
    const std::string path = KickPath(), saved = testsupport::ReadFile(path);
    uint8_t hash[20];
    Content_GetInfoHash(content_, hash);
    struct Case {
        const char *Name;
        std::function<void(std::string &)> Edit; // on the file's text
        int TouchSeconds;
        int Result;
        const char *Alert;
    };
    // These offsets hold for every case because each one edits a fresh copy of saved.
    const size_t field = saved.find("<BitField");
    const size_t hashAt = saved.find("<InfoHash>");
    // The two touch cases bracket the allowed drift: 300 seconds still passes and 360 does not.
    // The size case needs a.bin's exact length, 5 * 32768 + 100 = 163940, so changing the
    // fixture's sizes means changing this text too.
    const Case cases[] = {
        {"untouched", nullptr, 0, 1, "Base accelerator used"},
        {"touched 5 minutes later", nullptr, 300, 1, "Base accelerator used"},
        {"touched 6 minutes later", nullptr, 360, 0, "Last modified does not match on [a.bin]"},
        {"size", [&](std::string &t) { Replace(t, "<Size>163940</Size>", "<Size>163941</Size>"); },
         0, 0, "Filesizes do not match [a.bin]"},
        {"include flipped",
         [&](std::string &t) { Replace(t, "<Include>TRUE</Include>", "<Include>FALSE</Include>"); },
         0, 0, "Include does not match on [a.bin] [1 != 0]"},
        {"wrong info hash",
         [&](std::string &t) {
             // Skips the 10 characters of the tag to reach the first character of the hash.
             // Swapping between A and B makes sure that it changes whatever it was.
             const size_t at = t.find("<InfoHash>") + 10;
             t[at] = t[at] == 'A' ? 'B' : 'A';
         },
         0, 0, "Info hash mismatch - skipping accelerator"},
        {"no bitfield", [&](std::string &t) { t.erase(field, t.find("</BitField>") + 11 - field); },
         0, 0, "Accelerator incomplete (bitfield 0, hash 1"},
        {"no info hash",
         [&](std::string &t) { t.erase(hashAt, t.find("</InfoHash>") + 11 - hashAt); }, 0, 0,
         "Accelerator incomplete (bitfield 1, hash 0"},
        {"a member left out",
         [&](std::string &t) {
             // The search runs forward from 40 characters before the name, to land on the <File>
             // tag of b.bin and not that of a.bin. This relies on the tag standing within that
             // distance of the name.
             const size_t at = t.find("<File>", t.find("b.bin") - 40);
             t.erase(at, t.find("</File>", at) + 7 - at);
         },
         0, 0, "Accelerator incomplete (bitfield 1, hash 1, files 1 of 2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text = saved;
        if (c.Edit)
            c.Edit(text);
        testsupport::WriteFile(path, text);
        if (c.TouchSeconds)
            Touch("a.bin", c.TouchSeconds);
        testsupport::ClearAlerts();
        // Starting from an empty map tells the outcomes apart: 9 bits can only have come from the
        // file, and 0 shows that a refused file set none.
        Bitfield_ClearAll(held_);
        EXPECT_EQ(c.Result, KickStart_LoadBase(kick_, base_, path.c_str()));
        EXPECT_TRUE(testsupport::AlertSeen(c.Alert)) << testsupport::AlertText();
        // A refused file changes nothing; a used one gives the whole map.
        EXPECT_EQ(c.Result ? pieces : 0, Held());
        // Puts the time back, or the cases after this one would be refused for a.bin's date and
        // not for their own edit.
        if (c.TouchSeconds)
            Touch("a.bin", -c.TouchSeconds);
    }
}

TEST_F(KickStartTest, AutoDeletionOnlyWhilePiecesAreMissing) {
    Open();
    // Leaves 8 of 9 pieces set in the saved map, hence the "1 pieces remaining" expected after the
    // load.
    Bitfield_Clear(held_, 2);
    ASSERT_EQ(1, KickStart_SaveBaseAccelerator(kick_, base_));
    const std::string path = KickPath();
    testsupport::ClearAlerts();
    Bitfield_ClearAll(held_);
    ASSERT_EQ(1, KickStart_LoadBaseAccelerator(kick_, base_));
    EXPECT_TRUE(testsupport::AlertSeen("Base accelerator cleared (1 pieces remaining)"));
    EXPECT_FALSE((access(path.c_str(), F_OK) == 0));
    // Loading is not allowed without the per-download mode: the full check runs.
    Bitfield_SetAll(held_);
    ASSERT_EQ(1, KickStart_SaveBaseAccelerator(kick_, base_));
    // Uses the same folder, where a file has just been saved. kick_ loads that file afterwards, so
    // the refusal here is due to this object and not to a bad file.
    KickStartStruct *other = nullptr;
    KickStart_Create(&other);
    KickStart_SetFolder(other, (dir_ / "cache").c_str());
    other->Mode = KICKSTART_MODE_MANAGER;
    EXPECT_EQ(0, KickStart_LoadBaseAccelerator(other, base_));
    KickStart_Destroy(&other);
    ASSERT_EQ(1, KickStart_LoadBaseAccelerator(kick_, base_));
    EXPECT_TRUE((access(path.c_str(), F_OK) == 0)); // complete: kept
}

TEST_F(KickStartTest, AHostileContentNameStaysInTheFolder) {
    Open();
    // The names try climbing out of the folder, a bare parent reference, and both kinds of slash.
    for (const char *name : {"../../x", "..", "a/b\\c"}) {
        SCOPED_TRACE(name);
        Content_SetName(content_, name);
        const std::string path = KickPath();
        const std::string folder = dir_ / "cache/";
        // An ASSERT, since the next check searches from folder.size() and means something only if
        // the path starts with the folder.
        ASSERT_EQ(folder, path.substr(0, folder.size()));
        EXPECT_EQ(std::string::npos, path.find('/', folder.size())) << path;
        EXPECT_EQ(1, KickStart_SaveBaseAccelerator(kick_, base_));
        EXPECT_TRUE((access(path.c_str(), F_OK) == 0));
    }
    // Each slash becomes an underscore and the dots stay: "../../x" gives ".._.._x.kick". The name
    // is set again because the loop ended on another one.
    EXPECT_EQ(dir_ / "cache/.._.._x.kick", [&] {
        Content_SetName(content_, "../../x");
        return KickPath();
    }());
}

TEST_F(KickStartTest, ASaveKilledPartWayLeavesALoadableFile) {
    Open();
    const int pieces = Held();
    // Leaves one whole file before the first kill, so a child stopped during its very first save
    // still has a good file behind it.
    ASSERT_EQ(1, KickStart_SaveBaseAccelerator(kick_, base_));
    const std::string path = KickPath();
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        // The child works on its own copy of the memory and loops until it is killed, so it never
        // returns into the test runner.
        if (child == 0) {
            for (;;)
                KickStart_SaveBase(kick_, base_, path.c_str());
        }
        // The delay grows from 2 ms in round 0 to 18.5 ms in round 11, so that the kills land at
        // different points of a save.
        usleep(2000 + 1500 * round);
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so nothing is writing the file while it is loaded,
        // and no zombie is left.
        waitpid(child, &status, 0);
        Bitfield_ClearAll(held_);
        EXPECT_EQ(1, KickStart_LoadBase(kick_, base_, path.c_str())) << testsupport::AlertText();
        EXPECT_EQ(pieces, Held());
    }
}

} // namespace

namespace {

// A running engine whose kick start is on (Open with a kick folder).
struct KickEngine : enginetest::Engine {
    // The pieces held, read under the download's lock: while the engine runs,
    // its thread sets them in the download's step, which holds that lock.
    int Held() {
        ContentStruct *content = nullptr;
        BitfieldStruct *held = nullptr;
        Base_GetContent(Base, &content);
        Content_GetBitfield(content, &held);
        int n = 0;
        // A failed lock counts as no pieces, so a caller that polls for a number just tries again.
        if (!Base_Lock(Base))
            return 0;
        Bitfield_GetSetCount(held, &n);
        Base_Unlock(Base);
        return n;
    }
};

PORTICO_SUITE_LABELS(KickStartResume, "threaded");

TEST(KickStartResume, HalfADownloadFromALibtorrentSeedResumesWithoutACheck) {
    // There is no fixture here, so the test starts the transports and the alert capture itself.
    enginetest::StartTransports();
    testsupport::EnsureAlertLog();
    testsupport::CaptureAlerts();
    if (!testsupport::HaveProgram("mktorrent") || !testsupport::HaveLibtorrent())
        GTEST_SKIP() << "mktorrent or python3-libtorrent missing";
    testsupport::TempDir dir;
    const std::string data = enginetest::MakeBytes(8u << 20, 33);
    std::string torrent;
    ASSERT_TRUE(enginetest::MakeTorrent(dir, "half", {{"half.bin", data}}, 16, &torrent));
    const int port = testsupport::FreePort();
    enginetest::Program seed;
    ASSERT_TRUE(seed.Start({"/usr/bin/python3",
                            std::string(PORTICO_SOURCE_DIR) + "/tests/engine/libtorrent_peer.py",
                            "seed", torrent, dir / "src", std::to_string(port)},
                           dir / "lt-seed.txt"));
    // The port answers only once the seed listens, so no engine is given the peer before that.
    ASSERT_TRUE(seed.WaitFor("listening", enginetest::kProgramStartSeconds)) << seed.Text();
    const std::string out = dir / "out", cache = dir / "cache";
    ASSERT_EQ(0, testsupport::RunCommand("mkdir -p '" + out + "' '" + cache + "'"));
    // 8 MiB in pieces of 2^16 = 65536 bytes. It must follow the data size and the 16 passed to
    // MakeTorrent.
    const int pieces = 128;
    {
        // The block ends the first engine before the second opens the same output and cache
        // folders.
        KickEngine first;
        ASSERT_TRUE(first.Open(torrent, out, cache)) << testsupport::AlertText();
        Manager_SetOutgoingConnectionTypes(first.Manager, MANAGER_CONNECTION_NORMAL);
        // At 1 MiB a second half the data takes about 4 s, which leaves time to close before the
        // download completes; the check for fewer than 128 pieces later depends on that.
        Base_SetRateLimit(first.Base, 1 << 20, 0); // about 8 s for the whole
        first.AddPeer(port);
        first.Start();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return first.Held() >= pieces / 2; }, 60))
            << testsupport::AlertText();
        first.Close(); // saves the kick file of what it holds
    }
    testsupport::ClearAlerts();
    KickEngine second;
    ASSERT_TRUE(second.Open(torrent, out, cache)) << testsupport::AlertText();
    EXPECT_TRUE(testsupport::AlertSeen("Base accelerator used")) << testsupport::AlertText();
    // The map is incomplete, so the load that uses the file also deletes it.
    EXPECT_TRUE(testsupport::AlertSeen("Base accelerator cleared")) << testsupport::AlertText();
    // Read before Start and AddPeer, so these pieces come from the resume and not from the seed.
    // There may be more than 64, as pieces can still arrive between the wait and the close.
    EXPECT_GE(second.Held(), pieces / 2);
    EXPECT_LT(second.Held(), pieces);
    Manager_SetOutgoingConnectionTypes(second.Manager, MANAGER_CONNECTION_NORMAL);
    second.AddPeer(port);
    second.Start();
    ASSERT_TRUE(second.WaitComplete(120)) << seed.Text() << testsupport::AlertText();
    second.Close();
    seed.Stop();
    // Compares the whole file on disk, which covers the pieces taken over from the first engine as
    // well as those fetched by the second.
    EXPECT_EQ(testsupport::Sha1Hex(data),
              testsupport::Sha1Hex(testsupport::ReadFile(out + "/half.bin")));
    testsupport::StopAlertCapture();
}

} // namespace
