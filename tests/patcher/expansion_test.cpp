// Expansion helper against real stores (fixture writer), xdelta3 deltas and
// real folders: whole files and deltas land verified, a wrong old file or a bad
// digest leaves the installed file as it was, reruns are harmless, hostile
// names and links never lead outside, and output trees copy with their rules.
#include "core/stopflag.h"
#include "patcher/expansionhelper.h"
#include "patcher/patcher_types.h"
#include "patcher/taskstatus.h"
#include "platform/durable.h"
#include "tests/patcher/delta_support.h"
#include "tests/patcher/log_capture.h"
#include "tests/patcher/store_fixture.h"
#include "tests/support/support.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using storefixture::DeltaMember;
using storefixture::M;
using storefixture::WholeMember;
using storefixture::Writer;
using testsupport::ConsoleCapture;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Writes a file, creating its folders.
void WriteFile(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFile(path, bytes);
}

std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) {
        c = (char)('a' + rng() % 20);
    }
    return s;
}

struct Progress {
    std::vector<std::pair<std::string, uint64_t>> calls;
    static void Receive(const char *name, void *context, uint32_t low, uint32_t high) {
        static_cast<Progress *>(context)->calls.emplace_back(name, ((uint64_t)high << 32) | low);
    }
};

class ExpansionTest : public ::testing::Test, public patchertest::PatcherLogCapture {
  protected:
    void SetUp() override {
        testsupport::EnsureAlertLog();
        StartCapture();
        ExpansionHelper_Create(&helper_, Progress::Receive, &progress_);
        ExpansionHelper_SetRetryPause(helper_, 0);
        PatcherTaskStatus_Create(&status_);
        PatcherTaskStatus_GetData(status_, &data_);
        base_ = dir_.path() + "/";
        Zyl_StrCopy(data_->BasePath, base_.c_str(), PATCHER_PATH_SIZE);
        Zyl_StrCopy(data_->PackageName, "game", PATCHER_PATH_SIZE);
        data_->PackageType = PACKAGE_TYPE_INCREMENTAL_VCDIFF;
        data_->CurrentVersion = 1;
        data_->TargetVersion = 2;
        Zyl_StrCopy(data_->OutputPath, (base_ + "game_2/").c_str(), PATCHER_PATH_SIZE);
        Zyl_StrCopy(data_->CopyPath, base_.c_str(), PATCHER_PATH_SIZE);
        mkdir((base_ + "game_2").c_str(), 0755);
    }
    void TearDown() override {
        ExpansionHelper_Destroy(&helper_);
        EXPECT_EQ(nullptr, helper_);
        PatcherTaskStatus_Destroy(&status_);
        StopCapture();
    }
    // Writes the store under the name the status gives ("game_2_1to2").
    void WriteStore(std::vector<storefixture::Member> members) {
        Writer w;
        w.members = std::move(members);
        w.Layout();
        w.Write(base_ + "game_2", "game_2_1to2");
        total_ = 0;
        for (const auto &m : w.members) {
            total_ += m.resultSize >= 0 ? m.resultSize : (int64_t)m.content.size();
        }
    }
    int Expand() { return ExpansionHelper_Expand(helper_, &stop_, &first_, status_, &second_); }
    bool HasError(int code, const std::string &text) const {
        for (const auto &e : errors) {
            if (e.first == code && e.second == text) {
                return true;
            }
        }
        return false;
    }
    // No file produced beside an installed one is left behind.
    void ExpectNoLeftovers() {
        std::string out;
        testsupport::RunCommand("find " + dir_.path() + " -name '*.expanding'", &out);
        EXPECT_EQ("", out);
    }

    TempDir dir_;
    std::string base_;
    ExpansionHelperStruct *helper_ = nullptr;
    PatcherTaskStatus *status_ = nullptr;
    PatcherTaskData *data_ = nullptr;
    Progress progress_;
    StopFlag stop_;
    int64_t first_ = -1, second_ = -1, total_ = 0;
};

TEST(ExpansionNames, DiffNamesAndOutputPaths) {
    struct {
        int type, from, target, baseline, available;
        const char *expect;
    } names[] = {
        {4, 2, 10, 1, 5, "game_10_0to10"}, {4, 2, 10, 0, 5, "game_10_-1to10"},
        {4, 2, 10, 1, 0, "game_10_2to10"}, {4, 6, 10, 1, 5, "game_10_6to10"},
        {4, 5, 10, 1, 5, "game_10_0to10"}, {3, 2, 10, 1, 5, "game_10_2to10"},
        {3, 9, 10, 0, 1, "game_10_9to10"},
    };
    for (const auto &c : names) {
        char name[EXPANSION_PATH_SIZE];
        EXPECT_EQ(1, ExpansionHelper_GenerateDiffName(name, "game", c.type, c.from, c.target,
                                                      c.baseline, c.available));
        EXPECT_STREQ(c.expect, name) << c.type << " " << c.from << " " << c.available;
    }
    testsupport::EnsureAlertLog();
    struct {
        int type;
        const char *package;
        int result;
        const char *expect;
    } paths[] = {
        {1, "game", 1, "/i/game_p/"}, {4, "game", 1, "/i/game_p/"},
        {2, "game", 1, "/i/game_7/"}, {3, "game", 1, "/i/game_7/"},
        {0, "game", 0, ""},           {5, "game", 0, ""},
        {3, "../up", 0, ""},          {1, "a/b", 0, ""},
    };
    for (const auto &c : paths) {
        ConsoleCapture console;
        char path[EXPANSION_PATH_SIZE] = "junk";
        EXPECT_EQ(c.result, PatcherTask_GenerateOutputPath(path, "/i/", c.package, c.type, 7));
        EXPECT_STREQ(c.expect, path);
        if (c.type == 0 || c.type == 5) {
            EXPECT_TRUE(console.Contains("invalid type for PatcherTask_GenerateOutputPath()"));
        }
    }
}

// The skip list starts as {"remove.manifest"} and matches anywhere in a text;
// IsNotSkipped is its negation.
TEST(ExpansionNames, SkipListMatchesAnySubstring) {
    ExpansionHelperStruct *helper = nullptr;
    ExpansionHelper_Create(&helper, nullptr, nullptr);
    struct {
        const char *text;
        int skipped;
    } cases[] = {
        {"remove.manifest", 1}, {"sub/remove.manifest", 1}, {"remove.manifest.old", 1},
        {"remove.manifes", 0},  {"data/file.bin", 0},       {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.skipped, ExpansionHelper_IsSkipped(helper, c.text)) << c.text;
        EXPECT_EQ(!c.skipped, ExpansionHelper_IsNotSkipped(helper, c.text)) << c.text;
    }
    ExpansionHelper_Destroy(&helper);
}

// Files are produced under names of their own run only: a link planted at the
// name a produced file once had is neither followed nor removed, and a
// delta's result may not pass the member's size.
TEST_F(ExpansionTest, PlantedLinksAreNotFollowedAndResultsStopAtTheirSize) {
    WriteFile(dir_ / "outside", "not yours");
    WriteFile(dir_ / "a.txt", "old a");
    ASSERT_EQ(0, symlink((dir_ / "outside").c_str(), (dir_ / "a.txt.expanding").c_str()));
    WriteStore({WholeMember("a.txt", "new a")});
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ("new a", ReadFile(dir_ / "a.txt"));
    EXPECT_EQ("not yours", ReadFile(dir_ / "outside"));
    struct stat info;
    EXPECT_EQ(0, lstat((dir_ / "a.txt.expanding").c_str(), &info));
    unlink((dir_ / "a.txt.expanding").c_str());

    if (!testsupport::HaveProgram("xdelta3")) {
        GTEST_SKIP() << "xdelta3 not installed";
    }
    std::string oldC = Bytes(5000, 1), newC = Bytes(9000, 2);
    WriteFile(dir_ / "c.dat", oldC);
    storefixture::Member delta = DeltaMember(dir_, "c.dat", oldC, newC);
    delta.resultSize = (int64_t)newC.size() - 1; // the table says one byte less
    WriteStore({delta});
    ConsoleCapture console;
    EXPECT_EQ(0, Expand());
    EXPECT_TRUE(console.Contains("target window passes the expected size")) << console.Text();
    EXPECT_EQ(oldC, ReadFile(dir_ / "c.dat"));
    ExpectNoLeftovers();
}

TEST_F(ExpansionTest, ExpandsWholeFilesAndDeltasAndRunsAgain) {
    if (!testsupport::HaveProgram("xdelta3")) {
        GTEST_SKIP() << "xdelta3 not installed";
    }
    std::string oldC = Bytes(50000, 1), newC = oldC.substr(0, 30000) + "changed" + Bytes(9000, 2);
    std::string doneD = Bytes(3000, 3);
    std::string big = Bytes(20000, 4); // several sections, across data files
    WriteFile(dir_ / "c.dat", oldC);
    WriteFile(dir_ / "d.dat", doneD);
    WriteFile(dir_ / "a.txt", "old a");
    chmod((dir_ / "a.txt").c_str(), 0555); // read-only programs are replaced and stay programs
    WriteStore({WholeMember("a.txt", "new a"), WholeMember("sub/b.bin", big),
                DeltaMember(dir_, "c.dat", oldC, newC),
                DeltaMember(dir_, "d.dat", Bytes(3000, 5), doneD),
                WholeMember("bin/run.sh", "#!/bin/sh\necho hi\n"),
                WholeMember("bin/game", std::string("\x7f"
                                                    "ELF\x02\x01",
                                                    6) +
                                            Bytes(100, 6))});
    ConsoleCapture console;
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ("new a", ReadFile(dir_ / "a.txt"));
    struct stat info;
    ASSERT_EQ(0, stat((dir_ / "a.txt").c_str(), &info));
    EXPECT_EQ(0555u, info.st_mode & 0777);
    EXPECT_EQ(big, ReadFile(dir_ / "sub/b.bin"));
    // New files: programs (script or ELF image) may be run, data may not.
    mode_t mask = umask(022);
    umask(mask);
    const std::pair<const char *, mode_t> modes[] = {
        {"bin/run.sh", 0755}, {"bin/game", 0755}, {"sub/b.bin", 0644}};
    for (const auto &[name, mode] : modes) {
        ASSERT_EQ(0, stat((dir_ / name).c_str(), &info)) << name;
        EXPECT_EQ(mode & ~mask, info.st_mode & 0777) << name;
    }
    EXPECT_EQ(newC, ReadFile(dir_ / "c.dat"));
    EXPECT_EQ(doneD, ReadFile(dir_ / "d.dat"));
    EXPECT_EQ(total_, first_);
    EXPECT_EQ(total_, second_);
    EXPECT_TRUE(console.Contains(
        "ExpansionHelper_InternalVerifySource() file already complete - skipping expansion"));
    EXPECT_EQ(1, Count(logs, "Expand [c.dat] diff[1] from [game_2_1to2]")) << DumpLogs();
    EXPECT_EQ(1, Count(logs, "Successfully expanded [sub/b.bin] 20000"));
    ASSERT_EQ(12u, progress_.calls.size()); // twice per member: 0 before, the size after
    for (size_t i = 0; i + 1 < progress_.calls.size(); i += 2) {
        EXPECT_EQ(progress_.calls[i].first, progress_.calls[i + 1].first);
        EXPECT_EQ(0u, progress_.calls[i].second);
    }
    auto b = std::find(progress_.calls.begin(), progress_.calls.end(),
                       std::make_pair(std::string("sub/b.bin"), (uint64_t)0));
    ASSERT_NE(progress_.calls.end(), b);
    EXPECT_EQ(20000u, (b + 1)->second);
    EXPECT_TRUE(errors.empty()) << DumpLogs();
    ExpectNoLeftovers();

    // The task retries whole steps: a second run finds every delta complete.
    console.Clear();
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ(newC, ReadFile(dir_ / "c.dat"));
    EXPECT_EQ("new a", ReadFile(dir_ / "a.txt"));
    EXPECT_TRUE(errors.empty()) << DumpLogs();
}

TEST_F(ExpansionTest, RefusedMembersLeaveInstalledFilesAsTheyWere) {
    if (!testsupport::HaveProgram("xdelta3")) {
        GTEST_SKIP() << "xdelta3 not installed";
    }
    std::string oldC = Bytes(8000, 6), newC = oldC + "tail";
    storefixture::Member badDigest = WholeMember("a.txt", "new a");
    badDigest.resultHash = testsupport::Sha1Hex("something else");
    storefixture::Member delta = DeltaMember(dir_, "c.dat", oldC, newC);
    storefixture::Member badDelta = delta;
    badDelta.resultHash = testsupport::Sha1Hex("not what the delta gives");
    storefixture::Member cutDelta = delta;
    cutDelta.content.resize(cutDelta.content.size() - 10);
    struct Case {
        const char *name;
        storefixture::Member member;
        std::string installed; // content of the installed file; "" = missing
        int code;
        std::string error;
    } cases[] = {
        {"whole file digest", badDigest, "old a", 0, "Expansion verify error [a.txt]"},
        {"delta against another file", delta, "modified by the user", 8,
         "Unable to verify source for expansion [" + base_ + "c.dat]"},
        {"delta against a missing file", delta, "", 8,
         "Unable to verify source for expansion [" + base_ + "c.dat]"},
        {"delta result digest", badDelta, oldC, 0, "Expansion verify error [c.dat]"},
        {"cut delta", cutDelta, oldC, 0, "Unable to inflate buffer [c.dat]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        // A helper reports each text once: a fresh one per case, as per task.
        ExpansionHelper_Destroy(&helper_);
        ExpansionHelper_Create(&helper_, nullptr, nullptr);
        ExpansionHelper_SetRetryPause(helper_, 0);
        std::string target = dir_ / c.member.name;
        unlink(target.c_str());
        if (!c.installed.empty()) {
            WriteFile(target, c.installed);
        }
        WriteStore({c.member, WholeMember("later.txt", "later")});
        EXPECT_EQ(0, Expand());
        EXPECT_TRUE(HasError(c.code, c.error)) << DumpLogs();
        // The store read back whole and every file read and wrote cleanly: no
        // later pass can change it, so it is final, reported once.
        char refusal[PATCHER_LOG_LINE_SIZE];
        EXPECT_EQ(1, ExpansionHelper_GetRefusal(helper_, refusal, (int)sizeof(refusal)));
        EXPECT_EQ(c.error, std::string(refusal));
        EXPECT_EQ(1u, errors.size()) << DumpLogs();
        EXPECT_EQ(!c.installed.empty(), FileExists(target));
        if (!c.installed.empty()) {
            EXPECT_EQ(c.installed, ReadFile(target));
        }
        EXPECT_FALSE(FileExists(dir_ / "later.txt")); // the expansion stopped there
        ExpectNoLeftovers();
    }
}

TEST_F(ExpansionTest, ARunRemovesReplacementsThatAKilledRunLeft) {
    WriteFile(dir_ / "a.txt", "old a");
    // Left by runs killed before their renames (pids above any pid_max, so no
    // process has them); the others are not ours, or a live process's.
    const std::vector<std::string> leftovers = {"a.txt.99999999-0.expanding",
                                                "sub/b.bin.99999998-3.expanding"};
    const std::vector<std::string> kept = {"a.txt.x-1.expanding.keep", "a.txt.4242.done",
                                           "a.txtz.1-2.expanding",
                                           "a.txt." + std::to_string(getpid()) + "-900.expanding"};
    for (const std::string &name : leftovers)
        WriteFile(dir_ / name, "partial");
    for (const std::string &name : kept)
        WriteFile(dir_ / name, "other");
    WriteStore({WholeMember("a.txt", "new a"), WholeMember("sub/b.bin", "b")});
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ("new a", ReadFile(dir_ / "a.txt"));
    EXPECT_EQ("b", ReadFile(dir_ / "sub/b.bin"));
    for (const std::string &name : leftovers)
        EXPECT_FALSE(FileExists(dir_ / name)) << name;
    for (const std::string &name : kept)
        EXPECT_EQ("other", ReadFile(dir_ / name)) << name;
}

// A delta needs its source: one installed in another case is taken when it
// is the only match. A whole file is written under its own name, beside
// installed files of another case (the player's, or the release's kept ones).
TEST_F(ExpansionTest, OnlyADeltaFindsItsInstalledFileInAnotherCase) {
    std::string oldNotes = Bytes(3000, 3), newNotes = Bytes(3500, 4);
    std::string oldMap = Bytes(2000, 5), newMap = Bytes(2500, 6);
    WriteFile(dir_ / "Data/README.txt", oldNotes);
    WriteFile(dir_ / "Ärger/ΩMEGA.map", oldMap); // found by a delta in UTF-8 case
    WriteFile(dir_ / "Notes.txt", "the player's notes");
    WriteFile(dir_ / "Saves/slot1.dat", "the player's save");
    WriteFile(dir_ / "data2/level.dat", "the kept level");
    WriteFile(dir_ / "Two/a.TXT", "first");
    WriteFile(dir_ / "Two/A.txt", "second");
    WriteStore({DeltaMember(dir_, "data/readme.txt", oldNotes, newNotes),
                DeltaMember(dir_, "ärger/ωmega.map", oldMap, newMap),
                WholeMember("notes.txt", "the release's notes"),
                WholeMember("saves/slot1.dat", "the default slot"),
                WholeMember("data2/Level.dat", "a new level"), WholeMember("two/a.txt", "third")});
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_TRUE(ReadFile(dir_ / "Data/README.txt") == newNotes);
    EXPECT_FALSE(FileExists(dir_ / "data"));
    EXPECT_TRUE(ReadFile(dir_ / "Ärger/ΩMEGA.map") == newMap);
    EXPECT_FALSE(FileExists(dir_ / "ärger"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Notes.txt", "the player's notes"},
        {"notes.txt", "the release's notes"},
        {"Saves/slot1.dat", "the player's save"},
        {"saves/slot1.dat", "the default slot"},
        {"data2/level.dat", "the kept level"},
        {"data2/Level.dat", "a new level"},
        {"Two/a.TXT", "first"},
        {"Two/A.txt", "second"},
        {"two/a.txt", "third"}};
    for (const auto &[name, content] : expected)
        EXPECT_EQ(content, ReadFile(dir_ / name)) << name;
}

// A release's names are exact: a member is never written into a file or
// folder of another case that the release names itself, whether an earlier
// member of the same pass made it (twins of two cases) or it is installed and
// the manifest removes it (a name changed only in case), nor into one the
// release does not name.
TEST_F(ExpansionTest, NamesTheReleaseGivesAreNeverTakenForOneAnother) {
    WriteFile(dir_ / "Two/kept.txt", "kept");
    WriteFile(dir_ / "readme.txt", "old notes");
    WriteFile(dir_ / "data/Level.dat", "level");
    WriteFile(dir_ / "Other/File.txt", "old other");
    WriteFile(dir_ / "game_2/remove.manifest", "readme.txt\ndata\\Level.dat\n");
    WriteStore({WholeMember("New/Deep/File.txt", "first"), WholeMember("Two/b.txt", "one"),
                WholeMember("new/deep/file.TXT", "second"), WholeMember("two/B.TXT", "two"),
                WholeMember("README.txt", "new notes"), WholeMember("data/level.dat", "level"),
                WholeMember("other/file.txt", "new other")});
    ASSERT_EQ(1, Expand()) << DumpLogs();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"New/Deep/File.txt", "first"}, {"new/deep/file.TXT", "second"},
        {"Two/b.txt", "one"},           {"two/B.TXT", "two"},
        {"Two/kept.txt", "kept"},       {"README.txt", "new notes"},
        {"readme.txt", "old notes"},    {"data/level.dat", "level"},
        {"data/Level.dat", "level"},    {"Other/File.txt", "old other"},
        {"other/file.txt", "new other"}};
    for (const auto &[name, content] : expected)
        EXPECT_EQ(content, ReadFile(dir_ / name)) << name;
}

TEST_F(ExpansionTest, CutStoreOrStopLeavesOldFiles) {
    WriteFile(dir_ / "a.txt", "old a");
    std::string big = Bytes(60000, 7);
    Writer w;
    w.members = {WholeMember("a.txt", big)};
    w.Layout();
    w.Write(base_ + "game_2", "game_2_1to2");
    std::string data = w.DataPath(base_ + "game_2", "game_2_1to2", 1);
    ASSERT_TRUE(FileExists(data));
    WriteFile(data, ReadFile(data).substr(0, 100)); // the second data file is cut
    EXPECT_EQ(0, Expand());
    EXPECT_EQ("old a", ReadFile(dir_ / "a.txt"));
    ExpectNoLeftovers();

    w.Write(base_ + "game_2", "game_2_1to2");
    StopFlag_Set(&stop_, 1);
    EXPECT_EQ(0, Expand());
    EXPECT_EQ("old a", ReadFile(dir_ / "a.txt"));
    StopFlag_Set(&stop_, 0);
    EXPECT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ(big, ReadFile(dir_ / "a.txt"));
}

TEST_F(ExpansionTest, NothingLeadsOutsideTheInstallation) {
    TempDir outside;
    WriteFile(outside / "victim", "keep");
    ASSERT_EQ(0, symlink(outside.path().c_str(), (dir_ / "linked").c_str()));
    WriteStore({WholeMember("linked/victim", "overwritten")});
    EXPECT_EQ(0, Expand());
    EXPECT_EQ("keep", ReadFile(outside / "victim"));

    struct {
        const char *field;
        std::string value;
    } bad[] = {
        {"package", "../game"},  {"base", "relative/"},          {"base", "/"},
        {"copy", base_ + "../"}, {"output", base_ + "a/../../"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.value);
        PatcherTaskData saved = *data_;
        char *field = Zyl_StrEqual(c.field, "package") ? data_->PackageName
                      : Zyl_StrEqual(c.field, "base")  ? data_->BasePath
                      : Zyl_StrEqual(c.field, "copy")  ? data_->CopyPath
                                                       : data_->OutputPath;
        Zyl_StrCopy(field, c.value.c_str(), PATCHER_PATH_SIZE);
        errors.clear();
        EXPECT_EQ(0, Expand());
        EXPECT_FALSE(errors.empty());
        *data_ = saved;
    }
}

TEST_F(ExpansionTest, RefusalsNoRetryCanChangeAreFinalAndNamed) {
    TempDir outside;
    WriteFile(outside / "levels/one.txt", "outside one");
    WriteFile(outside / "file.txt", "outside file");
    struct Case {
        const char *name;
        std::vector<storefixture::Member> members;
        std::function<void()> plant;
        std::string refusal;
    } cases[] = {
        {"unsafe member name",
         {WholeMember("..\\outside\\planted.txt", "planted"), WholeMember("a.txt", "a")},
         [] {},
         "Refusing [..\\outside\\planted.txt]: unsafe name"},
        {"folder through a link",
         {WholeMember("levels\\one.txt", "new one")},
         [&] { symlink((outside / "levels").c_str(), (dir_ / "levels").c_str()); },
         "Refusing [levels\\one.txt]: path through a symbolic link"},
        {"target is a link",
         {WholeMember("file.txt", "new file")},
         [&] { symlink((outside / "file.txt").c_str(), (dir_ / "file.txt").c_str()); },
         "Refusing [" + base_ + "file.txt]: a symbolic link, not a regular file"},
        {"target is a folder",
         {WholeMember("data", "new data")},
         [&] { std::filesystem::create_directories(dir_ / "data/keep"); },
         "Refusing [" + base_ + "data]: not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpansionHelper_Destroy(&helper_);
        ExpansionHelper_Create(&helper_, nullptr, nullptr);
        ExpansionHelper_SetRetryPause(helper_, 0);
        errors.clear();
        c.plant();
        WriteStore(c.members);
        EXPECT_EQ(0, Expand());
        char refusal[PATCHER_LOG_LINE_SIZE];
        EXPECT_EQ(1, ExpansionHelper_GetRefusal(helper_, refusal, (int)sizeof(refusal)));
        EXPECT_EQ(c.refusal, std::string(refusal));
        EXPECT_TRUE(HasError(0, c.refusal)) << DumpLogs();
        EXPECT_EQ("outside one", ReadFile(outside / "levels/one.txt"));
        EXPECT_EQ("outside file", ReadFile(outside / "file.txt"));
        EXPECT_FALSE(FileExists(dir_ / "a.txt"));
        EXPECT_FALSE(FileExists(outside / "planted.txt"));
        ExpectNoLeftovers();
        std::filesystem::remove(dir_ / "levels");
        std::filesystem::remove(dir_ / "file.txt");
    }
    // A failure that may pass (the store is not there yet) is no refusal, and
    // a run that succeeds clears an earlier one.
    unlink((base_ + "game_2/game_2_1to2.tocstore").c_str());
    char refusal[PATCHER_LOG_LINE_SIZE];
    EXPECT_EQ(0, Expand());
    EXPECT_EQ(0, ExpansionHelper_GetRefusal(helper_, refusal, (int)sizeof(refusal)));
    EXPECT_STREQ("", refusal);
}

TEST_F(ExpansionTest, StoreEdgeCases) {
    WriteStore({});
    EXPECT_EQ(1, Expand());
    EXPECT_EQ(0, first_);

    Zyl_StrCopy(data_->OutputPath, data_->CopyPath, PATCHER_PATH_SIZE);
    EXPECT_EQ(0, Expand());
    EXPECT_TRUE(HasError(0, "Source/destination directories cannot match when using "
                            "PACKAGE_TYPE_INCREMENTAL_VCDIFF"));

    Zyl_StrCopy(data_->OutputPath, (base_ + "game_2/").c_str(), PATCHER_PATH_SIZE);
    data_->TargetVersion = 3; // game_3 does not exist
    EXPECT_EQ(0, Expand());
    EXPECT_TRUE(HasError(0, "Source path [" + base_ + "game_3/] does not exist"));
    data_->TargetVersion = 2;
    unlink((base_ + "game_2/game_2_1to2.tocstore").c_str());
    EXPECT_EQ(0, Expand());
    EXPECT_TRUE(HasError(0, "Unable to open [" + base_ + "game_2/game_2_1to2]")) << DumpLogs();
}

// A write the system refuses is reported once, naming the call, the file and
// the system's text; the file object adds no line of its own. The refusal is
// real: a file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) makes write()
// fail with EFBIG past 64 KiB, as a full disk fails it with ENOSPC.
TEST_F(ExpansionTest, AFailedWriteIsReportedOnceWithItsCallAndPath) {
    WriteFile(dir_ / "big.bin", "old");
    WriteStore({WholeMember("big.bin", std::string(300000, 'z'))});
    ConsoleCapture console;
    struct rlimit before {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    struct rlimit limited = before;
    limited.rlim_cur = 65536;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    int result = Expand();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(0, result);
    ASSERT_EQ(1u, errors.size()) << DumpLogs();
    const std::string &text = errors[0].second;
    EXPECT_EQ(0u, text.find("File write error BytesRead, ")) << text;
    EXPECT_NE(std::string::npos, text.find(": write() failed [" + base_ + "big.bin]")) << text;
    EXPECT_NE(std::string::npos, text.find("]: File too large (" + std::to_string(EFBIG) + ")"))
        << text;
    EXPECT_FALSE(console.Contains("Failed on File_Write")) << console.Text();
    char refusal[PATCHER_LOG_LINE_SIZE];
    EXPECT_EQ(0, ExpansionHelper_GetRefusal(helper_, refusal, (int)sizeof(refusal)));
    EXPECT_EQ("old", ReadFile(dir_ / "big.bin"));
    ExpectNoLeftovers();
}

// A pass that fails part-way (here a write refused past 64 KiB, as a full disk
// refuses it) is tried again by the task: what the earlier pass put in place
// and checked is kept (the same file, not written again, no line about it),
// the progress starts where the earlier pass stopped rather than from the
// total again, and the member that failed is tried without its lines again.
TEST_F(ExpansionTest, APassKeepsWhatAnEarlierPassPutInPlace) {
    std::vector<storefixture::Member> members = {WholeMember("data.pak", std::string(300000, 'z'))};
    for (int i = 0; i < 8; i++)
        members.push_back(WholeMember("small" + std::to_string(i) + ".txt", Bytes(100, i)));
    WriteStore(members);
    struct rlimit before {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    struct rlimit limited = before;
    limited.rlim_cur = 65536;
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
    int first = Expand();
    int64_t leftAfterFirst = second_;
    std::map<std::string, ino_t> produced;
    for (int i = 0; i < 8; i++) {
        struct stat info;
        std::string name = "small" + std::to_string(i) + ".txt";
        if (stat((dir_ / name).c_str(), &info) == 0)
            produced[name] = info.st_ino;
    }
    size_t logsAfterFirst = logs.size();
    progress_.calls.clear();
    int second = Expand();
    int64_t leftAfterSecond = second_;
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    // The store's walk order put some small members before the big one.
    ASSERT_FALSE(produced.empty()) << DumpLogs();
    ASSERT_LT(produced.size(), 8u) << DumpLogs();
    int64_t producedBytes = 100 * (int64_t)produced.size();
    // Each pass starts its count of what is left from what earlier passes kept
    // (the progress receiver counts down from there).
    EXPECT_EQ(total_, leftAfterFirst);
    EXPECT_EQ(total_ - producedBytes, leftAfterSecond);
    // The second pass reported only the member it tried, and wrote no line.
    ASSERT_EQ(1u, progress_.calls.size());
    EXPECT_EQ(std::make_pair(std::string("data.pak"), (uint64_t)0), progress_.calls[0]);
    EXPECT_EQ(logsAfterFirst, logs.size()) << DumpLogs();
    char refusal[PATCHER_LOG_LINE_SIZE];
    EXPECT_EQ(0, ExpansionHelper_GetRefusal(helper_, refusal, (int)sizeof(refusal)));

    // With room again the pass completes; what was kept is still the same file.
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ(std::string(300000, 'z'), ReadFile(dir_ / "data.pak"));
    for (const auto &[name, inode] : produced) {
        struct stat info;
        ASSERT_EQ(0, stat((dir_ / name).c_str(), &info)) << name;
        EXPECT_EQ(inode, info.st_ino) << name << " was written again";
        EXPECT_EQ(1, Count(logs, "Successfully expanded [" + name + "] 100")) << DumpLogs();
    }
    for (int i = 0; i < 8; i++) {
        std::string name = "small" + std::to_string(i) + ".txt";
        EXPECT_EQ(Bytes(100, i), ReadFile(dir_ / name)) << name;
        EXPECT_EQ(1, Count(logs, "Expand [" + name + "] diff[0] from [game_2_1to2]")) << name;
    }
    EXPECT_EQ(1, Count(logs, "Expand [data.pak] diff[0] from [game_2_1to2]")) << DumpLogs();
    ExpectNoLeftovers();
}

int CountScans(void *user, int step, const char *path) {
    if (step == DURABLE_STEP_SCAN)
        (*static_cast<std::map<std::string, int> *>(user))[path]++;
    return 0;
}

// Replacing many files of one folder lists that folder once for what killed
// runs left, not once per file (which made a large folder quadratic), on the
// named way (no O_TMPFILE) as on the unnamed one, for store members as for
// copied files; leftovers anywhere in the folder still go.
TEST_F(ExpansionTest, EachFolderIsListedOnceForLeftovers) {
    std::vector<storefixture::Member> members;
    for (int i = 0; i < 40; i++) {
        members.push_back(WholeMember("many/f" + std::to_string(i), "new"));
        members.push_back(WholeMember("other/g" + std::to_string(i), "new"));
    }
    WriteFile(dir_ / "many/f7.99999999-0.expanding", "partial");
    WriteFile(dir_ / "many/unrelated.99999998-1.expanding", "partial");
    WriteStore(members);
    for (int unnamed : {1, 0}) {
        SCOPED_TRACE(unnamed);
        ExpansionHelper_Destroy(&helper_);
        ExpansionHelper_Create(&helper_, nullptr, nullptr);
        std::map<std::string, int> scans;
        Durable_SetUnnamed(unnamed);
        Durable_SetFaultHook(CountScans, &scans);
        int result = Expand();
        Durable_SetFaultHook(nullptr, nullptr);
        Durable_SetUnnamed(1);
        ASSERT_EQ(1, result) << DumpLogs();
        std::map<std::string, int> once = {{base_ + "many", 1}, {base_ + "other", 1}};
        EXPECT_EQ(once, scans);
        EXPECT_FALSE(FileExists(dir_ / "many/f7.99999999-0.expanding"));
        EXPECT_FALSE(FileExists(dir_ / "many/unrelated.99999998-1.expanding"));
        ExpectNoLeftovers();
    }
    // Copied files (the baseline's and the plain packages' way) likewise.
    for (int i = 0; i < 30; i++)
        WriteFile(dir_ / ("from/h" + std::to_string(i)), "copied");
    std::map<std::string, int> scans;
    Durable_SetFaultHook(CountScans, &scans);
    int copied = ExpansionHelper_CopyTree(helper_, (base_ + "to").c_str(), (base_ + "from").c_str(),
                                          0, 0, 0, 0, &stop_);
    Durable_SetFaultHook(nullptr, nullptr);
    EXPECT_EQ(1, copied) << DumpLogs();
    EXPECT_EQ((std::map<std::string, int>{{base_ + "to", 1}}), scans);
}

TEST_F(ExpansionTest, ErrorsAreReportedOncePerHelper) {
    ExpansionHelper_ReportError(helper_, 0, "Unable to copy file [%s] [%s]", "a", "b");
    ExpansionHelper_ReportError(helper_, 0, "Unable to copy file [%s] [%s]", "a", "b");
    ExpansionHelper_ReportError(helper_, 8, "Unable to copy file [%s] [%s]", "a", "c");
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ(8, errors[1].first);
}

struct RetryCounter {
    int calls = 0, succeedAt = 1000, result = 0;
    StopFlag *stopAt = nullptr;
    static int Run(ExpansionHelperStruct *, void *argument, StopFlag *) {
        RetryCounter *c = static_cast<RetryCounter *>(argument);
        c->calls++;
        if (c->stopAt != nullptr) {
            StopFlag_Set(c->stopAt, 1);
        }
        return c->calls >= c->succeedAt ? 1 : c->result;
    }
};

TEST_F(ExpansionTest, RetriesFiftyTimesUnlessStoppedOrRefused) {
    struct {
        int succeedAt, result, stop, expect, calls;
    } cases[] = {
        {3, 0, 0, 1, 3},     {51, 0, 0, 1, 51},  {1000, 0, 0, 0, 51},
        {1000, -1, 0, 0, 1}, {1000, 2, 0, 0, 1}, {1000, 0, 1, 0, 1},
    };
    for (const auto &c : cases) {
        RetryCounter counter;
        counter.succeedAt = c.succeedAt;
        counter.result = c.result;
        StopFlag stop;
        counter.stopAt = c.stop ? &stop : nullptr;
        EXPECT_EQ(c.expect, ExpansionHelper_Retry(&stop, helper_, RetryCounter::Run, &counter));
        EXPECT_EQ(c.calls, counter.calls) << c.succeedAt << " " << c.result << " " << c.stop;
    }
}

TEST_F(ExpansionTest, PerformCopyAppliesSkipDeployAndDelete) {
    data_->PackageType = PACKAGE_TYPE_PROGRESSIVE;
    data_->UseDeployExtension = 1;
    data_->PerformDelete = 1;
    std::string out = base_ + "game_p/", install = base_ + "install/";
    Zyl_StrCopy(data_->OutputPath, out.c_str(), PATCHER_PATH_SIZE);
    Zyl_StrCopy(data_->CopyPath, install.c_str(), PATCHER_PATH_SIZE);
    WriteFile(out + "b.dll.deploy", "library");
    WriteFile(out + "readme.txt", "text");
    WriteFile(out + "remove.manifest", "old.txt\n");
    WriteFile(out + "data/levels/one.lvl", std::string(1000, 'L'));
    // The name the engine once marked its download folders with is a name
    // like any other: the release's file, at the top as further down.
    WriteFile(out + EXPANSION_DOWNLOAD_MARK, "top");
    WriteFile(out + "data/" EXPANSION_DOWNLOAD_MARK, "shipped");
    chmod((out + "readme.txt").c_str(), 0750);
    mkdir(install.c_str(), 0755);
    WriteFile(install + "b.dll", "old library");
    int64_t size = 0;
    ExpansionHelper_GetDirectorySize(&size, helper_, out.c_str(), &stop_);
    EXPECT_EQ(7 + 4 + 1000 + 3 + 7, size); // remove.manifest not counted
    ASSERT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ(size, first_);
    EXPECT_EQ("library", ReadFile(install + "b.dll"));
    EXPECT_EQ("text", ReadFile(install + "readme.txt"));
    struct stat info;
    ASSERT_EQ(0, stat((install + "readme.txt").c_str(), &info));
    EXPECT_EQ(0750u, info.st_mode & 0777);
    EXPECT_EQ(std::string(1000, 'L'), ReadFile(install + "data/levels/one.lvl"));
    EXPECT_EQ("shipped", ReadFile(install + "data/" EXPANSION_DOWNLOAD_MARK));
    EXPECT_EQ("top", ReadFile(install + EXPANSION_DOWNLOAD_MARK));
    EXPECT_FALSE(FileExists(install + "remove.manifest"));
    EXPECT_FALSE(FileExists(install + "b.dll.deploy"));
    EXPECT_TRUE(FileExists(out + "remove.manifest")); // skipped files stay
    EXPECT_FALSE(FileExists(out + "b.dll.deploy"));
    EXPECT_FALSE(FileExists(out + "data/levels/one.lvl"));
    EXPECT_EQ(1, Count(logs, "Perform copy [" + out + "] to [" + install + "] delete [1]"));
    ExpectNoLeftovers();

    // Run again after the sources were consumed: nothing to do, still fine.
    EXPECT_EQ(1, Expand()) << DumpLogs();
    EXPECT_EQ("library", ReadFile(install + "b.dll"));
    // A destructive update never deletes the output.
    WriteFile(out + "c.txt", "c");
    data_->DestructiveUpdate = 1;
    EXPECT_EQ(1, Expand());
    EXPECT_TRUE(FileExists(out + "c.txt"));
}

TEST_F(ExpansionTest, CopyTreeRefusals) {
    std::string src = base_ + "src/";
    WriteFile(src + "a.txt", "a");
    struct {
        std::string destination, source;
        std::string error;
    } cases[] = {
        {src + "inner/", src,
         "The dest path [" + src + "inner/] cannot contain the source path [" + src + "]"},
        {src, src, "The dest path [" + src + "] cannot contain the source path [" + src + "]"},
        {base_ + "dst/", base_ + "missing/", "Source path [" + base_ + "missing/] does not exist"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, ExpansionHelper_CopyTree(helper_, c.destination.c_str(), c.source.c_str(), 1,
                                              0, 0, 0, &stop_));
        EXPECT_TRUE(HasError(0, c.error)) << DumpLogs();
    }
    // Links in the output are never followed.
    TempDir outside;
    WriteFile(outside / "secret", "secret");
    ASSERT_EQ(0, symlink((outside / "secret").c_str(), (src + "link").c_str()));
    mkdir((base_ + "dst").c_str(), 0755);
    EXPECT_EQ(0, ExpansionHelper_CopyTree(helper_, (base_ + "dst/").c_str(), src.c_str(), 0, 0, 0,
                                          1, &stop_));
    EXPECT_FALSE(FileExists(base_ + "dst/link"));
    EXPECT_EQ("a", ReadFile(base_ + "dst/a.txt"));
    EXPECT_EQ(1, Count(logs, "Copy file [" + src + "a.txt] to [" + base_ + "dst/a.txt]"));
}

TEST_F(ExpansionTest, CopyStoreSourcesTakesOnlyDeltaMembers) {
    std::string store = base_ + "store/", baseline = base_ + "baseline/";
    mkdir(store.c_str(), 0755);
    Writer w;
    w.members = {M("x.dat", "dx", true, std::string(40, '1'), std::string(40, '2')),
                 WholeMember("whole.txt", "w"),
                 M("sub/y.dat", "dy", true, std::string(40, '1'), std::string(40, '2'))};
    w.Layout();
    w.Write(base_ + "store", "s");
    WriteFile(dir_ / "x.dat", "installed x");
    WriteFile(dir_ / "sub/y.dat", "installed y");
    WriteFile(dir_ / "whole.txt", "installed w");
    EXPECT_EQ(1, ExpansionHelper_CopyStoreSources(baseline.c_str(), &stop_, helper_, status_,
                                                  base_.c_str(), store.c_str(), "s"))
        << DumpLogs();
    EXPECT_EQ("installed x", ReadFile(baseline + "x.dat"));
    EXPECT_EQ("installed y", ReadFile(baseline + "sub/y.dat"));
    EXPECT_FALSE(FileExists(baseline + "whole.txt"));
    EXPECT_EQ(0, ExpansionHelper_CopyStoreSources(baseline.c_str(), &stop_, helper_, status_,
                                                  base_.c_str(), store.c_str(), "nothing"));
    EXPECT_TRUE(HasError(0, "Unable to open [nothing]"));
    unlink((dir_ / "x.dat").c_str());
    EXPECT_EQ(0, ExpansionHelper_CopyStoreSources(baseline.c_str(), &stop_, helper_, status_,
                                                  base_.c_str(), store.c_str(), "s"));
    EXPECT_TRUE(HasError(0, "Unable to copy file [" + base_ + "x.dat] [" + baseline + "x.dat]"))
        << DumpLogs();
}

TEST(ExpansionDeath, WrongObjectStops) {
    EXPECT_DEATH(ExpansionHelper_Log(nullptr, 1, "x"), "Pointer is NULL");
}

} // namespace
