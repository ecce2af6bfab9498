// The torrent helper on a real download manager: the command-line options, job
// starts from metafiles made by mktorrent (save place, duplicate and invalid
// contents, the overwrite and disk-space questions, the DHT switch) and the
// autodelete rules of a stop.
#include "core/bitfield.h"
#include "core/oshelper.h"
#include "engine/base.h"
#include "engine/base_internal.h"
#include "engine/content.h"
#include "engine/dht.h"
#include "engine/kickstart.h"
#include "engine/manager.h"
#include "engine/swarm.h"
#include "engine/swarm_internal.h"
#include "engine/tracker.h"
#include "engine/tracker_internal.h"
#include "patcher/torrenthelper.h"
#include "tests/engine/manager_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Deterministic bytes.
std::string Bytes(size_t n, uint32_t seed) {
    // The same n and seed give the same bytes in every run, and a shorter call gives a prefix of a
    // longer one with the same seed. Tests count on this when they put the right data on disk
    // ahead of a start.
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) {
        // Unsigned arithmetic wraps modulo 2^32, so the overflow here is well defined and part of
        // the generator.
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, because the low bits of such a generator repeat after
        // a few steps. With seed 1 the first state is 1103527590 (0x41C67EA6), so the first byte
        // is 0xC6.
        out[i] = (char)(seed >> 16);
    }
    return out;
}

// What the prompt and the dialogs were asked, and the prompt's answer.
struct Asked {
    // One entry per prompt, in order. Comparing the whole vector with a one-element vector
    // therefore checks both which question came and that it came once.
    std::vector<int> styles;
    int answer = 0;
    int dialogs = 0;
};
// Global because the hooks are plain functions with no link to the fixture. SetUp replaces it with
// a fresh value, so counts never carry over from one test to the next, but they do add up over
// several starts within a test.
Asked g_asked;

// Stands in for the user at a message box: it notes the style and returns whatever answer the test
// has set, which is 0 unless changed.
int RecordPrompt(void *, const char *, const char *, int style, void *) {
    g_asked.styles.push_back(style);
    return g_asked.answer;
}
// Returning 0 without touching the output buffer is how a dialog reports that the user cancelled.
// The call is still counted, so a test can tell a cancelled dialog from one that never opened.
int CancelSave(void *, const char *, const char *, const char *, int, int, const char *const *,
               const char *, char *, int) {
    g_asked.dialogs++;
    return 0;
}
int CancelFolder(void *, const char *, const char *, const char *, char *, int) {
    g_asked.dialogs++;
    return 0;
}
// Dialogs that pick g_pick (a file or a folder) and record where they opened.
std::string g_pick, g_openedIn;
// Returning 1 with a path in chosen is an accepted dialog. The directory argument is kept so that
// a test can check where the dialog opened.
int PickSave(void *, const char *, const char *directory, const char *, int, int,
             const char *const *, const char *, char *chosen, int size) {
    g_asked.dialogs++;
    g_openedIn = directory;
    Zyl_StrCopy(chosen, g_pick.c_str(), size);
    return 1;
}
int PickFolder(void *, const char *, const char *, const char *start, char *chosen, int size) {
    g_asked.dialogs++;
    g_openedIn = start;
    Zyl_StrCopy(chosen, g_pick.c_str(), size);
    return 1;
}
// Ten bytes is less than the content of any metafile these tests build, so a start with this
// function in place runs into the disk-space question.
int TenBytesFree(const char *, int64_t *bytes) {
    *bytes = 10;
    return 1;
}

// The fixture drives one job at a time through member_: Start fills it, the Content helpers read
// through it, and TorrentHelper_StopJob sets it back to null. A test that starts a second job on
// member_ has to stop the first one before that.
class TorrentHelperTest : public enginetest::ManagerFixture {
  protected:
    void SetUp() override {
        ManagerFixture::SetUp();
        // GTEST_SKIP returns from SetUp at once, yet TearDown still runs. That is harmless for
        // job_, which has no values at this point, because member_ is still null and so no stop is
        // attempted.
        if (!testsupport::HaveProgram("mktorrent"))
            GTEST_SKIP() << "mktorrent is not installed (tools/setup)";
        Manager_DisableWebServer(manager_);
        g_asked = Asked();
        ZylWindowHooks hooks = {};
        // Cancelling is the default for both dialogs, so a dialog that a test did not expect shows
        // up in the dialogs count instead of silently choosing a place. Tests that want a choice
        // install the Pick functions over these.
        hooks.SaveFileDialog = CancelSave;
        hooks.BrowseForFolder = CancelFolder;
        Zyl_SetWindowHooks(&hooks);
        TorrentHelper_ResetPrompt();
        TorrentHelper_SetFreeSpaceFunction(nullptr);
        // Has to come before the assignments below, since it fills the whole job and would
        // overwrite them.
        TorrentHelperJob_SetDefaults(&job_);
        job_.AskForLocation = 0;
        job_.ListenPort = testsupport::FreePort();
        // The trailing slash is part of the value: the tests expect content paths that end in one,
        // such as "out/" or "out/pack/".
        Zyl_StrCopy(job_.OutputPath, (dir_ / "out/").c_str(), TORRENTHELPER_PATH_SIZE);
        // The / operator binds tighter than +, so each dir_ / "..." is a complete path before the
        // quotes are joined on. The quotes keep the shell from splitting a temporary path that has
        // spaces.
        testsupport::RunCommand("mkdir -p '" + dir_ / "out" + "' '" + dir_ / "src" + "'");
    }
    void TearDown() override {
        // A non-null member_ means that the test ended with its job running, perhaps through a
        // failed assertion. The stop needs both manager_ and the job, so it goes ahead of the base
        // class's TearDown.
        if (member_ != nullptr)
            TorrentHelper_StopJob(&job_, manager_, &member_);
        // The hooks, the prompt and the free-space function are set for the whole process, not per
        // manager, so they are put back here or the next test would inherit them.
        Zyl_SetWindowHooks(nullptr);
        TorrentHelper_ResetPrompt();
        TorrentHelper_SetFreeSpaceFunction(nullptr);
        ManagerFixture::TearDown();
    }
    // A one-file metafile of data named name (source in src/), piece 2^15.
    std::string OneFile(const std::string &name, const std::string &data) {
        // The data is cut into pieces of 32768 bytes, the last one shorter. For example 100000
        // bytes make 4 pieces: three full ones (98304 bytes) and one of 1696.
        WriteFile(dir_ / "src/" + name, data);
        std::string torrent = dir_ / (name + ".torrent");
        // Running inside src/ makes the metafile record the bare name and not a path. The check is
        // an EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a
        // failed mktorrent therefore shows up again in the start that follows.
        EXPECT_EQ(0, testsupport::RunCommand("cd '" + dir_ / "src" + "' && mktorrent -l 15 -a " +
                                             "http://127.0.0.1:1/a -o '" + torrent + "' " + name +
                                             " >/dev/null"));
        return torrent;
    }
    // A metafile of the folder src/name holding a.bin and sub/b.bin.
    std::string Folder(const std::string &name) {
        testsupport::RunCommand("mkdir -p '" + dir_ / "src/" + name + "/sub'");
        // The two files total 120000 bytes, which is 4 pieces. The border between them, at byte
        // 50000, falls inside the second piece, so that piece needs data from both files.
        WriteFile(dir_ / "src/" + name + "/a.bin", Bytes(50000, 1));
        WriteFile(dir_ / "src/" + name + "/sub/b.bin", Bytes(70000, 2));
        std::string torrent = dir_ / (name + ".torrent");
        EXPECT_EQ(0, testsupport::RunCommand("cd '" + dir_ / "src" + "' && mktorrent -l 15 -a " +
                                             "http://127.0.0.1:1/a -o '" + torrent + "' " + name +
                                             " >/dev/null"));
        return torrent;
    }
    // The parser takes argument 0 as the program and skips it, so a word has to stand in front of
    // the options. The result is 1 on success and 0 on failure, with the reason then in
    // TorrentHelper_GetError.
    int Start(const std::string &arguments) {
        std::string line = "vexilnm " + arguments;
        return TorrentHelper_StartJob(line.c_str(), manager_, &job_, &member_);
    }
    // Goes from the member to its base and from there to the content. Call it only after a
    // successful Start, as it does not check member_ for null.
    ContentStruct *Content() {
        BaseStruct *base = nullptr;
        ContentStruct *content = nullptr;
        ManagerMember_GetBase(member_, &base);
        Base_GetContent(base, &content);
        return content;
    }
    std::string ContentPath() {
        char path[CONTENT_TEXT_SIZE];
        Content_GetPath(Content(), path);
        return path;
    }
    std::string ContentName() {
        char name[CONTENT_TEXT_SIZE];
        Content_GetName(Content(), name);
        return name;
    }
    // Counts the set bits of the content's bitfield, one per piece held. The tests call
    // Content_ScanExisting first, since that is what looks at the data on disk.
    int HeldPieces() {
        BitfieldStruct *held = nullptr;
        int count = 0;
        Content_GetBitfield(Content(), &held);
        Bitfield_GetSetCount(held, &count);
        return count;
    }

    TempDir dir_;
    // Has no initial values of its own; SetUp fills it in before a test body can use it.
    TorrentHelperJob job_;
    ManagerMemberStruct *member_ = nullptr;
};

PORTICO_SUITE_LABELS(TorrentHelperTest, "threaded");

// The owner's message texts win over the built-in ones; a key it does not know,
// or no callback at all, gives the built-in text.
TEST(TorrentHelperMessages, TheOwnersTextsWinOverTheBuiltInOnes) {
    // The lambda captures nothing, which lets it convert to the plain function pointer the
    // callback needs. Returning 0 hands the choice back to the built-in text.
    TorrentHelper_SetMessageCallback([](const char *key, char *out, int size) {
        static const char text[] = "Replace %s?";
        // sizeof counts the terminating zero too, so the buffer must have room for 12 bytes: the
        // 11 characters and the end of the string, which the copy below carries along.
        if (std::string(key) != "MessageOverwrite" || size < (int)sizeof text)
            return 0;
        memcpy(out, text, sizeof text);
        return 1;
    });
    char out[TORRENTHELPER_MESSAGE_SIZE];
    struct Case {
        const char *Key;
        const char *Expected;
    } cases[] = {{"MessageOverwrite", "Replace %s?"}, {"MessageDiskSpace", "built-in"}};
    for (const Case &c : cases) {
        EXPECT_EQ(1, TorrentHelper_GetMessage("built-in", out, c.Key));
        EXPECT_STREQ(c.Expected, out) << c.Key;
    }
    // The callback is process-wide as well. Removing it both sets up the last check and keeps it
    // from answering in later tests.
    TorrentHelper_SetMessageCallback(nullptr);
    TorrentHelper_GetMessage("built-in", out, "MessageOverwrite");
    EXPECT_STREQ("built-in", out);
}

TEST_F(TorrentHelperTest, OptionTable) {
    ManagerMemberStruct *member = nullptr;
    ASSERT_EQ(1, Manager_AddMember(manager_, &member));
    BaseStruct *base = nullptr;
    BitBaseStruct *swarm = nullptr;
    TrackerStruct *tracker = nullptr;
    ManagerMember_GetBase(member, &base);
    Base_GetBitBase(base, &swarm);
    Base_GetTracker(base, &tracker);
    // Switched off beforehand so that the 1 expected after the parse can only come from the
    // option.
    BitBase_SetHaveSuppression(swarm, 0);
    TorrentHelperCommand c;
    ASSERT_EQ(1, TorrentHelper_ParseCommandLine(
                     "vexilnm /notpuresource /Filename \"a b.bin\" /Path /tmp/save "
                     "/TorrentAgent Agent/1.0 /MetaFile /m/a.torrent /Port 7301 /IP 127.0.0.9 "
                     "/RateLimit 1000 2000 /Order 0 /HaveSuppression /MaxPeers 7 "
                     "/NoStrictEnforcement /NoReliable /NoPeer /Unknown word",
                     manager_, base, &c));
    // An option counts once however many values it takes, so /RateLimit with its two numbers adds
    // 1. The unknown option and the loose word after it add nothing and do not fail the parse.
    EXPECT_EQ(14, c.Options);
    EXPECT_EQ(0, swarm->PureSource);
    EXPECT_EQ(1, swarm->HaveSuppression);
    EXPECT_STREQ("a b.bin", c.FileName);
    EXPECT_STREQ("/tmp/save", c.Path);
    EXPECT_STREQ("Agent/1.0", c.Agent);
    // The agent goes to two places: the command structure and, because a base was passed, that
    // base's tracker.
    EXPECT_STREQ("Agent/1.0", tracker->UserAgent);
    EXPECT_EQ(CONTENT_SOURCE_METAFILE, c.SourceType);
    EXPECT_STREQ("/m/a.torrent", c.Source);
    int port = 0;
    Manager_GetListenPort(manager_, &port);
    EXPECT_EQ(7301, port);
    uint8_t address[4];
    Manager_GetBindAddress(manager_, address);
    EXPECT_EQ(9, address[3]);
    EXPECT_EQ(1000.0, base->DownloadLimit);
    EXPECT_EQ(2000.0, base->UploadLimit);
    EXPECT_EQ(0, Base_GetChunkSelection(base));
    EXPECT_EQ(1, c.NoStrict);
    EXPECT_EQ(0, Base_GetWebEnabled(base));
    EXPECT_EQ(0, Base_GetPeerEnabled(base));

    // The last source named wins; each source option gives its type.
    const struct {
        const char *line;
        int type;
        const char *source;
    } sources[] = {
        {"x /METAURL http://h/a.torrent", CONTENT_SOURCE_URL, "http://h/a.torrent"},
        {"x /DownloadURL http://h/f.bin", CONTENT_SOURCE_DOWNLOAD_URL, "http://h/f.bin"},
        {"x /MetaFile a /MetaURL http://h/b", CONTENT_SOURCE_URL, "http://h/b"},
        {"x", 0, ""},
        {"/MetaFile a", 0, ""}, // argument 0 is the program
    };
    // Manager and base are null here, which the parser accepts: it then just fills the command.
    // The same c is used for every row, so the rows that expect 0 and an empty source also show
    // that a parse clears what the last one left. Option names match in any case, as /METAURL and
    // /MetaURL show.
    for (const auto &s : sources) {
        SCOPED_TRACE(s.line);
        ASSERT_EQ(1, TorrentHelper_ParseCommandLine(s.line, nullptr, nullptr, &c));
        EXPECT_EQ(s.type, c.SourceType);
        EXPECT_STREQ(s.source, c.Source);
    }

    // While the engine runs, the port and address stay.
    Manager_SetActive(manager_, 1);
    // The parse still succeeds: a port given while the manager is active is passed over, not
    // treated as an error.
    ASSERT_EQ(1, TorrentHelper_ParseCommandLine("x /Port 7302 /IP 127.0.0.10", manager_, base, &c));
    Manager_GetListenPort(manager_, &port);
    EXPECT_EQ(7301, port);
    Manager_SetActive(manager_, 0);
    Manager_ReleaseMember(manager_, &member);
}

TEST_F(TorrentHelperTest, AnArgumentThatCannotBeReadEndsTheParse) {
    const struct {
        std::string line;
        // The index of the argument that could not be read, counting the program as 0. In "x
        // /NoPeer /RateLimit 5" the 5 is argument 3, so the missing second limit is 4; /NoPeer was
        // already counted, the incomplete /RateLimit was not.
        int field;
        int options;
    } cases[] = {
        {"x /Path", 2, 0},
        {"x /NoPeer /RateLimit 5", 4, 1},
        {"x /Filename " + std::string(5000, 'n') + " /NoPeer", 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // Needed for each row, because the first and the last expect the same message and an old
        // alert would satisfy the check.
        testsupport::ClearAlerts();
        TorrentHelperCommand command;
        EXPECT_EQ(0, TorrentHelper_ParseCommandLine(c.line.c_str(), nullptr, nullptr, &command));
        EXPECT_EQ(c.options, command.Options);
        EXPECT_TRUE(testsupport::AlertSeen("Couldn't get field (" + std::to_string(c.field) + ")"))
            << testsupport::AlertText();
    }
}

TEST_F(TorrentHelperTest, WithoutAskingTheFilesGoToTheOutputPathAndNothingIsShown) {
    std::string data = Bytes(100000, 3);
    std::string torrent = OneFile("one.bin", data);
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "out/", ContentPath());
    EXPECT_EQ("one.bin", ContentName());
    EXPECT_TRUE(testsupport::AlertSeen("Save file [" + dir_ / "out/one.bin]"));
    EXPECT_TRUE(testsupport::AlertSeen("Save path [" + dir_ / "out/]"));
    TorrentHelper_StopJob(&job_, manager_, &member_);
    EXPECT_EQ(nullptr, member_);

    // Several files go into the content's own folder, made when missing.
    std::string pack = Folder("pack");
    ASSERT_EQ(1, Start("/MetaFile \"" + pack + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "out/pack/", ContentPath());
    EXPECT_TRUE(FileExists(dir_ / "out/pack"));
    // Scanning succeeds although nothing has been downloaded yet.
    ASSERT_EQ(1, Content_ScanExisting(Content()));
    EXPECT_EQ(0, g_asked.dialogs);
    EXPECT_TRUE(g_asked.styles.empty());
}

// A metafile made from a folder that holds one file lists that file under
// the folder's name: the file is saved inside that folder, as with several.
TEST_F(TorrentHelperTest, AFolderHoldingOneFileKeepsItsFolder) {
    testsupport::RunCommand("mkdir -p '" + dir_ / "src/solo" + "'");
    std::string data = Bytes(100000, 4);
    WriteFile(dir_ / "src/solo/a.bin", data);
    std::string torrent = dir_ / "solo.torrent";
    ASSERT_EQ(0,
              testsupport::RunCommand("cd '" + dir_ / "src" + "' && mktorrent -l 15 -a " +
                                      "http://127.0.0.1:1/a -o '" + torrent + "' solo >/dev/null"));
    // The complete data is put where the job should look. The scan below can find all 4 pieces
    // only if the job really uses out/solo/ and not out/ itself.
    testsupport::RunCommand("mkdir -p '" + dir_ / "out/solo" + "'");
    WriteFile(dir_ / "out/solo/a.bin", data);
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "out/solo/", ContentPath());
    // Content in a folder of its own has an empty name and carries the folder in its path; for a
    // single file the name is the file's.
    EXPECT_EQ("", ContentName());
    EXPECT_FALSE(testsupport::AlertSeen("Save file ["));
    ASSERT_EQ(1, Content_ScanExisting(Content()));
    int pieces = 0;
    Content_GetPieceCount(Content(), &pieces);
    EXPECT_EQ(pieces, HeldPieces());
    EXPECT_FALSE(FileExists(dir_ / "out/a.bin"));
}

TEST_F(TorrentHelperTest, AskingForTheLocationTakesThePlaceTheUserPicks) {
    ZylWindowHooks hooks = {};
    hooks.SaveFileDialog = PickSave;
    hooks.BrowseForFolder = PickFolder;
    Zyl_SetWindowHooks(&hooks);
    job_.AskForLocation = 1;

    // One file: the save dialog opens on the output path; a picked name ending
    // in the partial extension loses it.
    std::string torrent = OneFile("one.bin", Bytes(40000, 8));
    testsupport::RunCommand("mkdir -p '" + dir_ / "chosen" + "'");
    // The extension is in capitals on purpose: it is removed whatever its case, leaving
    // "renamed.bin".
    g_pick = dir_ / "chosen/renamed.bin.PARTIAL";
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "out/", g_openedIn);
    EXPECT_EQ(dir_ / "chosen/", ContentPath());
    EXPECT_EQ("renamed.bin", ContentName());
    EXPECT_TRUE(testsupport::AlertSeen("Partial extension removed from save file [renamed.bin]"));
    TorrentHelper_StopJob(&job_, manager_, &member_);

    // Several files: the folder dialog opens on the default folder (made for
    // it); another folder gets the content's folder name, and the unused
    // default folder is removed again.
    std::string pack = Folder("pack");
    // This folder does not exist yet; the job still accepts it and adds the content's folder name,
    // giving "elsewhere/pack/".
    g_pick = dir_ / "elsewhere";
    ASSERT_EQ(1, Start("/MetaFile \"" + pack + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "out/pack", g_openedIn);
    EXPECT_EQ(dir_ / "elsewhere/pack/", ContentPath());
    EXPECT_FALSE(FileExists(dir_ / "out/pack"));
    TorrentHelper_StopJob(&job_, manager_, &member_);

    // Picking the default folder takes it as it is.
    g_pick = dir_ / "out/pack";
    ASSERT_EQ(1, Start("/MetaFile \"" + pack + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "out/pack/", ContentPath());
    EXPECT_TRUE(FileExists(dir_ / "out/pack"));
    // One dialog for each of the three starts, so neither the partial extension nor the choice of
    // folder led to a second question.
    EXPECT_EQ(3, g_asked.dialogs);
}

TEST_F(TorrentHelperTest, AResumedDownloadKeepsTheFolderItWasSavedToWithoutAsking) {
    KickStartStruct *kick = nullptr;
    ASSERT_EQ(1, Manager_GetKickStart(manager_, &kick));
    KickStart_SetFolder(kick, (dir_ / "kick/").c_str());
    KickStart_SetEnabled(kick, 1);
    KickStart_SetBaseOnly(kick);
    std::string torrent = OneFile("one.bin", Bytes(40000, 9));
    testsupport::RunCommand("mkdir -p '" + dir_ / "elsewhere" + "'");
    // Saves to a folder other than the job's output path. Otherwise the second start, which gives
    // no /Path, would end up in the right place even without the saved state.
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\" /Path \"" + dir_ / "elsewhere" + "\""));
    ASSERT_EQ(1, Content_ScanExisting(Content()));
    BaseStruct *base = nullptr;
    ManagerMember_GetBase(member_, &base);
    // Has to happen while the job is still there, since the saved state is taken from its base.
    ASSERT_EQ(1, KickStart_SaveBaseAccelerator(kick, base)) << testsupport::AlertText();
    TorrentHelper_StopJob(&job_, manager_, &member_);
    Manager_CloseTaggedMembers(manager_, 1);

    // With asking switched on and the dialogs set to cancel, a start that did ask would be counted
    // and would not get its folder from the saved state.
    job_.AskForLocation = 1;
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\"")) << testsupport::AlertText();
    EXPECT_EQ(dir_ / "elsewhere/", ContentPath());
    EXPECT_EQ(0, g_asked.dialogs);
}

TEST_F(TorrentHelperTest, ASecondJobForTheSameContentAndAnInvalidMetafileFail) {
    std::string torrent = OneFile("one.bin", Bytes(40000, 4));
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\""));
    ManagerMemberStruct *second = nullptr;
    // A different save path shows that the duplicate is recognised by its content and not by where
    // it would be stored.
    std::string line = "vexilnm /MetaFile \"" + torrent + "\" /Path \"" + dir_ / "other" + "\"";
    EXPECT_EQ(0, TorrentHelper_StartJob(line.c_str(), manager_, &job_, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(TORRENTHELPER_ERROR_ALREADYDOWNLOADING, TorrentHelper_GetError());
    char name[320] = "unchanged";
    EXPECT_EQ(1, TorrentHelper_GetErrorName(TorrentHelper_GetError(), name));
    EXPECT_STREQ("TORRENTHELPER_ERROR_ALREADYDOWNLOADING", name);
    // For a code it does not know, the function returns 0 and leaves the buffer alone, so the name
    // from the call before is still there.
    EXPECT_EQ(0, TorrentHelper_GetErrorName(7, name));
    EXPECT_STREQ("TORRENTHELPER_ERROR_ALREADYDOWNLOADING", name);

    // This is well-formed bencoding, a dictionary whose "info" is the integer 1 where a metafile
    // needs a dictionary. The refusal therefore comes from the contents and not from a syntax
    // error.
    WriteFile(dir_ / "bad.torrent", "d4:infoi1ee");
    line = "vexilnm /MetaFile \"" + dir_ / "bad.torrent" + "\"";
    EXPECT_EQ(0, TorrentHelper_StartJob(line.c_str(), manager_, &job_, &second));
    EXPECT_EQ(TORRENTHELPER_ERROR_INVALIDMETAFILE, TorrentHelper_GetError());
    line = "vexilnm /MetaFile \"" + dir_ / "missing.torrent" + "\"";
    EXPECT_EQ(0, TorrentHelper_StartJob(line.c_str(), manager_, &job_, &second));
    EXPECT_EQ(TORRENTHELPER_ERROR_INVALIDMETAFILE, TorrentHelper_GetError());

    testsupport::ClearAlerts();
    EXPECT_EQ(0, TorrentHelper_StartJob("vexilnm /NoPeer", manager_, &job_, &second));
    EXPECT_TRUE(testsupport::AlertSeen("No source specified"));
    // Only the first job is left in the manager.
    int members = 0;
    // Clears out members that are marked for closing before counting, so that the count shows what
    // the failed starts really left behind.
    Manager_CloseTaggedMembers(manager_, 1);
    Manager_GetMemberCount(manager_, &members);
    EXPECT_EQ(1, members);
}

TEST_F(TorrentHelperTest, OverwriteRefusedThenTheChoiceCancelledGivesUserAbort) {
    std::string torrent = OneFile("one.bin", Bytes(40000, 5));
    WriteFile(dir_ / "out/one.bin", "other bytes");
    TorrentHelper_SetPrompt(RecordPrompt, nullptr);
    // Answering no leads on to the save dialog for another name. CancelSave then cancels that, and
    // this second step is what makes the result a user abort.
    g_asked.answer = TORRENTHELPER_ANSWER_NO;
    EXPECT_EQ(0, Start("/MetaFile \"" + torrent + "\""));
    EXPECT_EQ(TORRENTHELPER_ERROR_USERABORT, TorrentHelper_GetError());
    EXPECT_EQ(std::vector<int>{TORRENTHELPER_STYLE_OVERWRITE}, g_asked.styles);
    EXPECT_EQ(1, g_asked.dialogs);
    EXPECT_EQ("other bytes", ReadFile(dir_ / "out/one.bin"));

    // The default prompt answers 0: the overwrite counts as yes.
    TorrentHelper_ResetPrompt();
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\""));
    // Still the one dialog from the first start: taking the overwrite as agreed opens none.
    EXPECT_EQ(1, g_asked.dialogs);
}

// A drive without room for the download (the notice only acknowledged) is
// said as such, with the folder and the bytes needed and free, never as the
// user's cancel; cancelling the choice of another place is the user's.
TEST_F(TorrentHelperTest, TooLittleFreeSpaceIsNamedAndRemovesTheFolderMadeForIt) {
    std::string pack = Folder("pack");
    TorrentHelper_SetFreeSpaceFunction(TenBytesFree);
    TorrentHelper_SetPrompt(RecordPrompt, nullptr);
    // The recorded answer is still 0 here, which only acknowledges the notice. No dialog opens,
    // and the error names the lack of space.
    EXPECT_EQ(0, Start("/MetaFile \"" + pack + "\""));
    EXPECT_EQ(TORRENTHELPER_ERROR_NOTENOUGHSPACE, TorrentHelper_GetError());
    EXPECT_EQ(std::vector<int>{TORRENTHELPER_STYLE_DISKSPACE}, g_asked.styles);
    EXPECT_FALSE(FileExists(dir_ / "out/pack"));
    EXPECT_TRUE(testsupport::AlertSeen("Not enough free space for the download in [" +
                                       dir_ / "out/pack/]: ") &&
                testsupport::AlertSeen(" bytes needed, 10 free"))
        << testsupport::AlertText();
    EXPECT_TRUE(testsupport::AlertSeen("Removing temp [" + dir_ / "out/pack/]"))
        << testsupport::AlertText();

    // An answer other than 0 opens the folder dialog; cancelling it is the user's cancel.
    g_asked.answer = 1;
    EXPECT_EQ(0, Start("/MetaFile \"" + pack + "\""));
    EXPECT_EQ(TORRENTHELPER_ERROR_USERABORT, TorrentHelper_GetError());
    EXPECT_EQ(1, g_asked.dialogs);
}

TEST_F(TorrentHelperTest, TheDHTIsSetFromTheJobAtEveryStart) {
    DHTStruct *dht = nullptr;
    ASSERT_EQ(1, Manager_GetDHT(manager_, &dht));
    // Switched on first, against the job's default of off, so that the start has something to
    // change.
    DHT_SetActive(dht, 1);
    std::string torrent = OneFile("one.bin", Bytes(40000, 6));
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\""));
    // Neither on nor off, so a getter that failed to write the value could not pass the check.
    int active = -1;
    DHT_GetActive(dht, &active);
    EXPECT_EQ(0, active);
    TorrentHelper_StopJob(&job_, manager_, &member_);
    job_.DHTOn = 1;
    ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\""));
    DHT_GetActive(dht, &active);
    EXPECT_EQ(1, active);
    DHT_SetActive(dht, 0);
}

TEST_F(TorrentHelperTest, AStopAppliesTheAutodeleteRulesToTheContentsFilesOnly) {
    std::string data = Bytes(200000, 7);
    std::string torrent = OneFile("one.bin", data);
    WriteFile(dir_ / "out/keep.txt", "mine");
    struct Case {
        const char *name;
        int threshold, whenEmpty, deleteMetafile;
        size_t present; // bytes of the right data on disk before the start
        // erased is about the content's files, metafileGone about the metafile the job was started
        // from. The two are independent: the metafile goes only for a complete download, so the
        // empty row keeps it although deleteMetafile is set.
        bool erased, metafileGone;
    } const cases[] = {
        {"complete, metafile deleted", 0, 0, 1, data.size(), false, true},
        {"complete, metafile kept", 0, 0, 0, data.size(), false, false},
        {"empty and autodelete when empty", 0, 1, 1, 0, true, false},
        {"empty, kept", 0, 0, 0, 0, false, false},
        {"half, below the threshold", 90, 0, 0, 100000, true, false},
        {"half, above the threshold", 40, 0, 0, 100000, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = dir_ / "copy.torrent";
        // Each row works on its own copy because a stop may delete the metafile it was given. The
        // original must survive for the rows that follow.
        WriteFile(copy, ReadFile(torrent));
        // An unfinished download's file carries the partial extension.
        unlink((dir_ / "out/one.bin").c_str());
        unlink((dir_ / "out/one.bin.partial").c_str());
        if (c.present == data.size())
            WriteFile(dir_ / "out/one.bin", data);
        else if (c.present > 0)
            WriteFile(dir_ / "out/one.bin.partial", data.substr(0, c.present));
        job_.AutodeleteThreshold = c.threshold;
        job_.AutodeleteWhenEmpty = c.whenEmpty;
        job_.DeleteMetafileOnSuccess = c.deleteMetafile;
        ASSERT_EQ(1, Start("/MetaFile \"" + copy + "\"")) << testsupport::AlertText();
        ASSERT_EQ(1, Content_ScanExisting(Content()));
        int pieces = 0;
        Content_GetPieceCount(Content(), &pieces);
        // 200000 bytes make 7 pieces. The half rows have 100000 bytes, which cover 100000 / 32768
        // = 3 whole pieces; the 1696 bytes beyond them do not count. That is a share below the
        // threshold of 90 but above 40, hence erased in one row and kept in the other.
        EXPECT_EQ(c.present == data.size() ? pieces : (int)(c.present / 32768), HeldPieces());
        testsupport::ClearAlerts();
        ASSERT_EQ(1, TorrentHelper_StopJob(&job_, manager_, &member_));
        EXPECT_EQ(nullptr, member_);
        EXPECT_EQ(c.erased, testsupport::AlertSeen("Autodelete activated"));
        // Either name will do, since it depends on whether the download was complete. The row
        // "empty, kept" also expects a file although none was put there, so the job itself must
        // have made it.
        bool present = FileExists(dir_ / "out/one.bin") || FileExists(dir_ / "out/one.bin.partial");
        EXPECT_EQ(!c.erased, present);
        EXPECT_EQ(c.metafileGone, !FileExists(copy));
        EXPECT_EQ("mine", ReadFile(dir_ / "out/keep.txt"));
        EXPECT_TRUE(FileExists(torrent));
        Manager_CloseTaggedMembers(manager_, 1);
    }
}

// Auto-delete erases the whole content: a file that completed, under its
// final name, goes with the unfinished ones and their folders.
TEST_F(TorrentHelperTest, AutodeleteErasesCompletedFilesUnderTheirFinalNames) {
    testsupport::RunCommand("mkdir -p '" + dir_ / "src/two/sub" + "'");
    const std::string a = Bytes(65536, 5); // pieces 0 and 1 exactly
    WriteFile(dir_ / "src/two/a.bin", a);
    WriteFile(dir_ / "src/two/sub/b.bin", Bytes(70000, 6));
    std::string torrent = dir_ / "two.torrent";
    ASSERT_EQ(0,
              testsupport::RunCommand("cd '" + dir_ / "src" + "' && mktorrent -l 15 -a " +
                                      "http://127.0.0.1:1/a -o '" + torrent + "' two >/dev/null"));
    // The finished file found under its final name, or completed from its
    // partial file (then renamed).
    for (const char *present : {"a.bin", "a.bin.partial"}) {
        SCOPED_TRACE(present);
        // Starts from an empty folder each time, so that what the first round left cannot be
        // mistaken for the second round's file.
        testsupport::RunCommand("rm -rf '" + dir_ / "out/two" + "' && mkdir -p '" +
                                dir_ / "out/two" + "'");
        WriteFile(dir_ / "out/two/" + present, a);
        job_.AutodeleteThreshold = 90;
        ASSERT_EQ(1, Start("/MetaFile \"" + torrent + "\"")) << testsupport::AlertText();
        ASSERT_EQ(1, Content_ScanExisting(Content()));
        // a.bin ends exactly at byte 65536, so its two pieces need nothing from sub/b.bin and it
        // can be complete alone. The whole is 135536 bytes or 5 pieces, so 2 held is well under
        // the threshold of 90 and the stop erases the content.
        EXPECT_EQ(2, HeldPieces());
        testsupport::ClearAlerts();
        ASSERT_EQ(1, TorrentHelper_StopJob(&job_, manager_, &member_));
        EXPECT_TRUE(testsupport::AlertSeen("Autodelete activated"));
        EXPECT_FALSE(FileExists(dir_ / "out/two/a.bin")) << testsupport::AlertText();
        EXPECT_FALSE(FileExists(dir_ / "out/two/a.bin.partial"));
        EXPECT_FALSE(FileExists(dir_ / "out/two/sub/b.bin.partial"));
        EXPECT_FALSE(FileExists(dir_ / "out/two/sub"));
        Manager_CloseTaggedMembers(manager_, 1);
    }
}

} // namespace
