// Recursive delete and the delete manifest on real folders: trees go with their
// read-only files and links (never their targets), nothing at or above the given
// root is touched, manifest lines outside the installation are refused, and a
// failed last entry makes the whole manifest run again.
#include "core/alert.h"
#include "core/file.h"
#include "core/stopflag.h"
#include "patcher/deletehelper.h"
#include "patcher/patcher_types.h"
#include "patcher/taskstatus.h"
#include "tests/patcher/delta_support.h"
#include "tests/patcher/log_capture.h"
#include "tests/patcher/store_fixture.h"
#include "tests/support/support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

void Put(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFile(path, bytes);
}

bool Exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class DeleteTest : public ::testing::Test, public patchertest::PatcherLogCapture {
  protected:
    void SetUp() override {
        testsupport::EnsureAlertLog();
        StartCapture();
        DeleteHelper_SetRetryPause(0);
        PatcherTaskStatus_Create(&status_);
        PatcherTaskStatus_GetData(status_, &data_);
        install_ = dir_ / "install/";
        output_ = dir_ / "output/";
        Zyl_StrCopy(data_->CopyPath, install_.c_str(), PATCHER_PATH_SIZE);
        Zyl_StrCopy(data_->OutputPath, output_.c_str(), PATCHER_PATH_SIZE);
        std::filesystem::create_directories(install_);
        std::filesystem::create_directories(output_);
        Put(outside_ / "victim", "keep");
    }
    void TearDown() override {
        EXPECT_EQ("keep", ReadFile(outside_ / "victim"));
        PatcherTaskStatus_Destroy(&status_);
        StopCapture();
        DeleteHelper_SetRetryPause(250);
    }
    int Process(DeleteManifestCallback callback = nullptr, void *patcher = nullptr) {
        return DeleteHelper_ProcessDeleteManifest(callback, patcher, nullptr, status_, &stop_);
    }

    TempDir dir_, outside_;
    std::string install_, output_;
    PatcherTaskStatus *status_ = nullptr;
    PatcherTaskData *data_ = nullptr;
    StopFlag stop_;
};

PORTICO_SUITE_LABELS(DeleteTest, "threaded");

TEST_F(DeleteTest, DeletesTreesAndLinksButNeverTheirTargets) {
    std::string tree = install_ + "old_p";
    Put(tree + "/a.txt", "a");
    Put(tree + "/sub/deeper/b.txt", "b");
    Put(tree + "/sub/c.txt", "c");
    chmod((tree + "/sub/c.txt").c_str(), 0444);
    std::filesystem::create_directories(tree + "/empty");
    ASSERT_EQ(0, symlink(outside_.path().c_str(), (tree + "/sub/to_folder").c_str()));
    ASSERT_EQ(0, symlink((outside_ / "victim").c_str(), (tree + "/to_file").c_str()));
    EXPECT_EQ(1, DeleteHelper_DeleteDirectory(install_.c_str(), (tree + "/").c_str()));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(install_));

    // A folder that is itself a link loses the link only.
    ASSERT_EQ(0, symlink(outside_.path().c_str(), (install_ + "linked").c_str()));
    EXPECT_EQ(1, DeleteHelper_DeleteDirectory(install_.c_str(), (install_ + "linked").c_str()));
    EXPECT_FALSE(Exists(install_ + "linked"));
    // Missing counts as deleted.
    EXPECT_EQ(1, DeleteHelper_DeleteDirectory(install_.c_str(), (install_ + "gone").c_str()));
}

// A folder too large for one listing read, and a chain of folders deeper than
// a few levels with a link to a folder outside and a read-only file at its end.
TEST_F(DeleteTest, DeletesWideAndDeepTrees) {
    std::string tree = install_ + "wide";
    std::filesystem::create_directories(tree);
    for (int i = 0; i < 3000; i++)
        testsupport::WriteFile(tree + "/file_with_a_long_name_" + std::to_string(i), "w");
    std::string deep = tree;
    for (int level = 0; level < 40; level++)
        deep += "/d";
    Put(deep + "/last.txt", "x");
    chmod((deep + "/last.txt").c_str(), 0444);
    ASSERT_EQ(0, symlink(outside_.path().c_str(), (deep + "/out").c_str()));
    EXPECT_EQ(1, DeleteHelper_DeleteDirectory(install_.c_str(), tree.c_str()));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(install_));
}

TEST_F(DeleteTest, RefusesTheRootAndAnythingAboveOrBeside) {
    Put(install_ + "keep.txt", "k");
    std::string parent = dir_.path();
    std::string cases[] = {install_,
                           install_.substr(0, install_.size() - 1),
                           parent,
                           "/",
                           install_ + "..",
                           install_ + "a/../..",
                           "install/sub",
                           outside_.path(),
                           ""};
    for (const auto &path : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(0, DeleteHelper_DeleteDirectory(install_.c_str(), path.c_str()));
    }
    EXPECT_EQ("k", ReadFile(install_ + "keep.txt"));
    EXPECT_EQ(0, DeleteHelper_DeleteDirectory("relative/", "relative/sub"));
    EXPECT_EQ(0, DeleteHelper_DeleteDirectory("/", install_.c_str()));
}

// A release's download leaves its output folder: the store's table and data
// files (with ".deploy" where the package uses it), the manifest and, when
// asked, the baseline, or of a moved tree the manifest and the emptied
// folders; everything else stays, the folder with it. Links named
// like the store's files go as links. Folders at or outside the root are
// refused.
TEST_F(DeleteTest, RemovesOnlyTheDownloadFromItsFolder) {
    const std::string folder = install_ + "game_2/";
    struct Case {
        const char *name;
        int deploy, baseline;
        std::vector<std::string> gone, kept; // below the folder
    } cases[] = {
        {"the store alone",
         0,
         0,
         {"game_2_1to2.tocstore", "game_2_1to2.0.store", "game_2_1to2.12.store", "remove.manifest"},
         {}},
        {"beside the game's files",
         0,
         0,
         {"game_2_1to2.tocstore", "game_2_1to2.0.store", "remove.manifest"},
         {"level.dat", "maps/one.map", "game_2_1to2.store", "game_2_1to2..store",
          "game_2_1to2.0.store.deploy", "game_2_1to2.tocstore.deploy", "game_2_1to3.0.store",
          "game_2_1to2.0.stores", "baseline/base.dat", "game_2_1to2.x.store"}},
        {"deployed",
         1,
         0,
         {"game_2_1to2.tocstore.deploy", "game_2_1to2.0.store.deploy", "game_2_1to2.tocstore"},
         {"game_2_1to2.0.store.deployed"}},
        {"with its baseline", 0, 1, {"game_2_1to2.tocstore", "baseline/a/base.dat"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        for (const std::string &name : c.gone)
            Put(folder + name, "download");
        for (const std::string &name : c.kept)
            Put(folder + name, "the game's");
        EXPECT_EQ(1, DeleteHelper_RemoveDownload(install_.c_str(), folder.c_str(), "game_2_1to2",
                                                 c.deploy, c.baseline))
            << DumpLogs();
        for (const std::string &name : c.gone)
            EXPECT_FALSE(Exists(folder + name)) << name;
        for (const std::string &name : c.kept)
            EXPECT_EQ("the game's", ReadFile(folder + name)) << name;
        EXPECT_EQ(!c.kept.empty(), Exists(folder));
    }
    // A tree whose files were moved into the installation: the manifest and
    // the folders holding no file go; a file left, and a link, keep theirs.
    std::filesystem::remove_all(folder);
    Put(folder + "remove.manifest", "old.txt\n");
    Put(folder + "kept/deep/file.txt", "the game's");
    std::filesystem::create_directories(folder + "moved/deeper/deepest");
    std::filesystem::create_directories(folder + "kept/empty");
    ASSERT_EQ(0, symlink(outside_.path().c_str(), (folder + "link").c_str()));
    EXPECT_EQ(1, DeleteHelper_RemoveDownload(install_.c_str(), folder.c_str(), "", 0, 0));
    EXPECT_FALSE(Exists(folder + "remove.manifest"));
    EXPECT_FALSE(Exists(folder + "moved"));
    EXPECT_FALSE(Exists(folder + "kept/empty"));
    EXPECT_EQ("the game's", ReadFile(folder + "kept/deep/file.txt"));
    EXPECT_TRUE(Exists(folder + "link"));
    EXPECT_TRUE(Exists(outside_ / "victim"));
    std::filesystem::remove_all(folder + "kept");
    std::filesystem::remove(folder + "link");
    std::filesystem::create_directories(folder + "moved/deeper");
    Put(folder + "remove.manifest", "old.txt\n");
    EXPECT_EQ(1, DeleteHelper_RemoveDownload(install_.c_str(), folder.c_str(), "", 0, 0));
    EXPECT_FALSE(Exists(folder));
    // A link named like a store file goes as a link; its target stays.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(0, symlink((outside_ / "victim").c_str(), (folder + "game_2_1to2.0.store").c_str()));
    EXPECT_EQ(1,
              DeleteHelper_RemoveDownload(install_.c_str(), folder.c_str(), "game_2_1to2", 0, 0));
    EXPECT_FALSE(Exists(folder));
    // A folder that is itself a link is not entered; a missing one is removed.
    ASSERT_EQ(0, symlink(outside_.path().c_str(), (install_ + "game_3").c_str()));
    Put(outside_ / "game_3_2to3.tocstore", "keep");
    EXPECT_EQ(0, DeleteHelper_RemoveDownload(install_.c_str(), (install_ + "game_3/").c_str(),
                                             "game_3_2to3", 0, 0));
    EXPECT_EQ("keep", ReadFile(outside_ / "game_3_2to3.tocstore"));
    EXPECT_EQ(1, DeleteHelper_RemoveDownload(install_.c_str(), (install_ + "gone/").c_str(),
                                             "game_3_2to3", 0, 0));
    for (const std::string &path : {install_, dir_.path() + "/", outside_.path() + "/"})
        EXPECT_EQ(0,
                  DeleteHelper_RemoveDownload(install_.c_str(), path.c_str(), "game_2_1to2", 0, 0))
            << path;
    EXPECT_TRUE(Exists(install_));
}

TEST_F(DeleteTest, ManifestDeletesListedFilesOnly) {
    Put(install_ + "old.dll", "x");
    Put(install_ + "data/old.pak", "x");
    Put(install_ + "readonly.txt", "x");
    chmod((install_ + "readonly.txt").c_str(), 0444);
    Put(install_ + "stays.txt", "x");
    ASSERT_EQ(0, symlink(outside_.path().c_str(), (install_ + "linked").c_str()));
    Put(output_ + "remove.manifest", "# files the new release no longer has\r\n"
                                     "old.dll\r\n"
                                     "\r\n"
                                     "data\\old.pak\n"
                                     "readonly.txt\n"
                                     "../" +
                                         outside_.path().substr(1) + "/victim\n" + outside_.path() +
                                         "/victim\n"
                                         "linked/victim\n"
                                         ".\n"
                                         "never_there.txt\n");
    EXPECT_EQ(1, Process());
    EXPECT_FALSE(Exists(install_ + "old.dll"));
    EXPECT_FALSE(Exists(install_ + "data/old.pak"));
    EXPECT_FALSE(Exists(install_ + "readonly.txt"));
    EXPECT_TRUE(Exists(install_ + "stays.txt"));
    EXPECT_TRUE(Exists(install_ + "linked"));
    EXPECT_EQ(1, Count(logs, "Processing remove.manifest file. [" + output_ + "remove.manifest]"));
    EXPECT_EQ(1, Count(logs, "Unable to delete file [" + install_ +
                                 "never_there.txt] because it does not exist."))
        << DumpLogs();
    std::string refused[] = {"../" + outside_.path().substr(1) + "/victim",
                             outside_.path() + "/victim", "linked/victim", "."};
    for (const auto &line : refused) {
        EXPECT_EQ(1,
                  Count(logs, "Refusing remove.manifest entry [" + install_ + "] [" + line + "]"))
            << DumpLogs();
    }
    // Running it again changes nothing and still ends.
    EXPECT_EQ(1, Process());
    EXPECT_TRUE(Exists(install_ + "stays.txt"));
}

TEST_F(DeleteTest, CommentsOnlyAndStopEndAtOnce) {
    Put(output_ + "remove.manifest", "# nothing\n\n#\n");
    EXPECT_EQ(1, Process());
    unlink((output_ + "remove.manifest").c_str());
    StopFlag_Set(&stop_, 1);
    EXPECT_EQ(1, Process()); // a missing manifest is waited for only until the stop
}

struct Recorder {
    std::vector<std::string> lines;
    int failFirstLast = 1; // the last line fails this many times
    static int Handle(FileStruct *, void *patcher, void *, PatcherTaskStatus *, const char *line) {
        Recorder *r = static_cast<Recorder *>(patcher);
        r->lines.push_back(line);
        if (std::string(line) == "last" && r->failFirstLast > 0) {
            r->failFirstLast--;
            return 0;
        }
        return 1;
    }
};

TEST_F(DeleteTest, FailedLastEntryRunsTheWholeManifestAgain) {
    Put(output_ + "remove.manifest", "first\n#x\nmiddle\nlast\n");
    Recorder r;
    r.failFirstLast = 2;
    EXPECT_EQ(1, Process(Recorder::Handle, &r));
    std::vector<std::string> expect = {"first", "middle", "last",   "first", "middle",
                                       "last",  "first",  "middle", "last"};
    EXPECT_EQ(expect, r.lines);

    // A failure before the last entry does not repeat the manifest.
    Put(output_ + "remove.manifest", "last\nfirst\n");
    r.lines.clear();
    r.failFirstLast = 1;
    EXPECT_EQ(1, Process(Recorder::Handle, &r));
    EXPECT_EQ((std::vector<std::string>{"last", "first"}), r.lines);
}

// Stops the manifest processing from the Alert log once the entry was tried
// three times (the printer runs on the processing thread).
struct AttemptCounter {
    static int attempts;
    static StopFlag *stop;
    static void Print(int, int, const char *text) {
        if (std::string(text).rfind("Deleting file [", 0) == 0 && ++attempts == 3) {
            StopFlag_Set(stop, 1);
        }
    }
};
int AttemptCounter::attempts = 0;
StopFlag *AttemptCounter::stop = nullptr;

TEST_F(DeleteTest, EntryThatCannotBeDeletedIsRetriedUntilStopped) {
    // A non-empty folder listed as a file cannot be erased.
    Put(install_ + "busy/inner.txt", "x");
    Put(output_ + "remove.manifest", "busy\n");
    AttemptCounter::attempts = 0;
    AttemptCounter::stop = &stop_;
    Alert_SetPrinter(AttemptCounter::Print);
    EXPECT_EQ(1, Process());
    Alert_SetPrinter(nullptr);
    EXPECT_EQ(3, AttemptCounter::attempts);
    EXPECT_TRUE(Exists(install_ + "busy/inner.txt"));
    EXPECT_EQ(1, Count(logs, "Unable to delete file [" + install_ + "busy]."));
}

// One manifest entry on its own: done (1) when deleted, missing or refused,
// 0 only when it is there and cannot be deleted.
TEST_F(DeleteTest, OneManifestEntry) {
    Put(install_ + "plain.txt", "x");
    Put(install_ + "busy/inner.txt", "x"); // a non-empty folder listed as a file
    struct Case {
        const char *line;
        int result;
        const char *gone; // checked to be gone afterwards; null: nothing to check
    } cases[] = {
        {"plain.txt", 1, "plain.txt"},
        {"never-there.txt", 1, nullptr},
        {"../victim", 1, nullptr}, // outside the installation: refused, done
        {"busy", 0, nullptr},
    };
    FileStruct *file = nullptr;
    File_New(&file);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.result, DeleteHelper_DeleteManifestEntry(file, status_, c.line));
        if (c.gone) {
            EXPECT_FALSE(Exists(install_ + c.gone));
        }
    }
    // The recursive delete's per-entry callback: erases folder + name, and goes
    // on (1) also when there was nothing to erase.
    Put(install_ + "erase.txt", "x");
    EXPECT_EQ(1, DeleteHelper_EraseFileCallback(file, nullptr, 0, install_.c_str(), "erase.txt"));
    EXPECT_FALSE(Exists(install_ + "erase.txt"));
    EXPECT_EQ(1, DeleteHelper_EraseFileCallback(file, nullptr, 0, install_.c_str(), "erase.txt"));
    File_Delete(&file);
    EXPECT_TRUE(Exists(install_ + "busy/inner.txt"));
    EXPECT_EQ(1, Count(logs, "Unable to delete file [" + install_ + "busy]."));
}

// Every deleted entry is announced in the Alert log with its full path.
struct DeletedLines {
    static std::vector<std::string> lines;
    static void Print(int, int, const char *text) { lines.push_back(text); }
};
std::vector<std::string> DeletedLines::lines;

TEST_F(DeleteTest, EachDeletedEntryIsAnnouncedOnce) {
    Put(install_ + "top.txt", "x");
    Put(install_ + "sub/folder/inner.txt", "x");
    Put(install_ + "Mixed/Case.txt", "x");
    Put(output_ + "remove.manifest", "top.txt\nsub/folder/inner.txt\nmixed/case.TXT\n");
    DeletedLines::lines.clear();
    Alert_SetPrinter(DeletedLines::Print);
    EXPECT_EQ(1, Process());
    Alert_SetPrinter(nullptr);
    std::vector<std::string> expect = {"Deleting file [" + install_ + "top.txt].",
                                       "Deleting file [" + install_ + "sub/folder/inner.txt].",
                                       "Deleting file [" + install_ + "Mixed/Case.txt]."};
    EXPECT_EQ(expect, DeletedLines::lines);
    EXPECT_FALSE(Exists(install_ + "sub/folder/inner.txt"));
    EXPECT_FALSE(Exists(install_ + "Mixed/Case.txt"));
}

// A manifest line missing as written never takes, in another case, a file the
// release's patch store installs: the old name of a name changed only in case,
// or a twin, once the line's own file is gone (a manifest run again after its
// last entry failed). A file the store does not name is still found so.
TEST_F(DeleteTest, ALineInAnotherCaseNeverTakesAFileTheReleaseInstalls) {
    data_->PackageType = PACKAGE_TYPE_INCREMENTAL_VCDIFF;
    data_->CurrentVersion = 1;
    data_->TargetVersion = 2;
    Zyl_StrCopy(data_->PackageName, "game", PATCHER_PATH_SIZE);
    Zyl_StrCopy(data_->BasePath, install_.c_str(), PATCHER_PATH_SIZE);
    output_ = install_ + "game_2/";
    Zyl_StrCopy(data_->OutputPath, output_.c_str(), PATCHER_PATH_SIZE);
    storefixture::Writer store;
    store.members = {storefixture::WholeMember("README.txt", "new notes"),
                     storefixture::WholeMember("data\\level.dat", "level")};
    store.Layout();
    std::filesystem::create_directories(output_);
    store.Write(install_ + "game_2", "game_2_1to2");
    Put(install_ + "README.txt", "new notes");
    Put(install_ + "data/level.dat", "level");
    Put(install_ + "Mixed/Case.txt", "x");
    Put(output_ + "remove.manifest", "readme.txt\ndata\\Level.dat\nmixed/case.txt\n");
    for (const char *file : {"README.txt", "data/level.dat"}) {
        int removes = -1;
        EXPECT_EQ(1, DeleteHelper_ManifestRemoves(status_, (install_ + file).c_str(), &removes));
        EXPECT_EQ(0, removes) << file;
    }
    EXPECT_EQ(1, Process());
    EXPECT_EQ("new notes", ReadFile(install_ + "README.txt"));
    EXPECT_EQ("level", ReadFile(install_ + "data/level.dat"));
    EXPECT_FALSE(Exists(install_ + "Mixed/Case.txt"));

    // A plain tree's manifest (its files already moved into the installation)
    // takes its names as written only.
    data_->PackageType = PACKAGE_TYPE_INCREMENTAL;
    Put(install_ + "Mixed/Case.txt", "x");
    Put(output_ + "remove.manifest", "readme.txt\nmixed/case.txt\n");
    int removes = -1;
    EXPECT_EQ(1,
              DeleteHelper_ManifestRemoves(status_, (install_ + "README.txt").c_str(), &removes));
    EXPECT_EQ(0, removes);
    EXPECT_EQ(1, Process());
    EXPECT_EQ("new notes", ReadFile(install_ + "README.txt"));
    EXPECT_EQ("x", ReadFile(install_ + "Mixed/Case.txt"));
}

// Entries are deleted folder by folder (one open of a folder serves all of its
// entries): each folder's in manifest order, the folders in the order they
// first appear, then what that could not take (a name in another case) in
// manifest order.
TEST_F(DeleteTest, ManifestEntriesGoFolderByFolder) {
    for (const char *name : {"a/1", "b/1", "a/2", "top", "b/2", "Mixed/Case.txt", "a/kept"})
        Put(install_ + name, "x");
    Put(output_ + "remove.manifest", "a/1\nb/1\nmixed/case.txt\na/2\ntop\nb/2\n");
    DeletedLines::lines.clear();
    Alert_SetPrinter(DeletedLines::Print);
    EXPECT_EQ(1, Process());
    Alert_SetPrinter(nullptr);
    std::vector<std::string> expect;
    for (const char *name : {"a/1", "a/2", "b/1", "b/2", "top", "Mixed/Case.txt"}) {
        expect.push_back("Deleting file [" + install_ + name + "].");
        EXPECT_FALSE(Exists(install_ + name)) << name;
    }
    EXPECT_EQ(expect, DeletedLines::lines);
    EXPECT_TRUE(Exists(install_ + "a/kept"));
}

// A manifest longer than what is read ahead at once (65,536 entries), each
// line in another folder than the one before: every listed file goes and is
// announced once, whatever batch its line fell in.
TEST_F(DeleteTest, LongManifestOverManyFolders) {
    const int folders = 300, files = 65536 + 700;
    for (int d = 0; d < folders; d++)
        std::filesystem::create_directories(install_ + "folder_" + std::to_string(d));
    std::string manifest;
    for (int f = 0; f < files; f++) {
        std::string name = "folder_" + std::to_string(f % folders) + "/file_" + std::to_string(f);
        testsupport::WriteFile(install_ + name, "");
        manifest += name + "\n";
    }
    Put(install_ + "folder_7/unlisted", "x");
    Put(output_ + "remove.manifest", manifest);
    DeletedLines::lines.clear();
    Alert_SetPrinter(DeletedLines::Print);
    EXPECT_EQ(1, Process());
    Alert_SetPrinter(nullptr);
    std::set<std::string> announced(DeletedLines::lines.begin(), DeletedLines::lines.end());
    EXPECT_EQ((size_t)files, DeletedLines::lines.size());
    EXPECT_EQ((size_t)files, announced.size());
    for (int f : {0, 1, 299, 65535, 65536, files - 1}) {
        std::string name = "folder_" + std::to_string(f % folders) + "/file_" + std::to_string(f);
        EXPECT_EQ(1u, announced.count("Deleting file [" + install_ + name + "].")) << name;
    }
    for (int d = 0; d < folders; d++)
        EXPECT_TRUE(std::filesystem::is_empty(install_ + "folder_" + std::to_string(d)) || d == 7)
            << d;
    EXPECT_TRUE(Exists(install_ + "folder_7/unlisted"));
}

TEST_F(DeleteTest, AMissingManifestIsNothingToDelete) {
    Put(install_ + "old.dll", "x");
    EXPECT_EQ(1, Process());
    EXPECT_TRUE(Exists(install_ + "old.dll"));
    EXPECT_EQ(1, Count(logs, "No remove.manifest file. [" + output_ + "remove.manifest]"))
        << DumpLogs();
}

// Each manifest line against the files it may take.
TEST_F(DeleteTest, ManifestLinesAsTheyAreWritten) {
    struct Case {
        const char *line;
        std::vector<std::string> files; // in the installation before
        std::vector<std::string> gone;  // deleted by the line
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"blank.txt  \t", {"blank.txt"}, {"blank.txt"}, {}},
        {"Data\\OLD.Pak", {"data/old.pak", "data/other.pak"}, {"data/old.pak"}, {"data/other.pak"}},
        {"twice.txt", {"Twice.txt", "TWICE.txt"}, {}, {"Twice.txt", "TWICE.txt"}}, // ambiguous
        // Letters beyond ASCII fold too (UTF-8); bytes that are not UTF-8 compare as they are.
        {"Daten/Ärger.txt",
         {"daten/ärger.TXT", "daten/arger.txt"},
         {"daten/ärger.TXT"},
         {"daten/arger.txt"}},
        {"ωmega.dat", {"ΩMEGA.dat"}, {"ΩMEGA.dat"}, {}},
        {"ä.txt", {"Ä.txt", "ä.TXT"}, {}, {"Ä.txt", "ä.TXT"}}, // ambiguous
        {"\xC4\xFF.txt", {"\xC4\xFF.TXT", "\xE4\xFF.txt"}, {"\xC4\xFF.TXT"}, {"\xE4\xFF.txt"}},
        {"exact.txt", {"exact.txt", "EXACT.txt"}, {"exact.txt"}, {"EXACT.txt"}},
        {"link/x", {"real/x"}, {}, {"real/x"}}, // "link" points at "real"
        {"LINK/x", {"real/x"}, {}, {"real/x"}},
        {"deep/link/x", {"real/x"}, {}, {"real/x"}}, // so does "deep/link"
        {"link", {"real/x"}, {"link"}, {"real/x"}},  // the link itself goes
        {"a/b/c/d.txt", {"a/b/c/d.txt", "a/b/c/e.txt"}, {"a/b/c/d.txt"}, {"a/b/c/e.txt"}},
        {"a/./b//c.txt", {"a/b/c.txt"}, {"a/b/c.txt"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove_all(install_);
        std::filesystem::create_directories(install_);
        for (const auto &file : c.files)
            Put(install_ + file, "x");
        symlink((install_ + "real").c_str(), (install_ + "link").c_str());
        std::filesystem::create_directories(install_ + "deep");
        symlink((install_ + "real").c_str(), (install_ + "deep/link").c_str());
        Put(output_ + "remove.manifest", std::string(c.line) + "\r\n");
        EXPECT_EQ(1, Process());
        for (const auto &file : c.gone)
            EXPECT_FALSE(Exists(install_ + file)) << file;
        for (const auto &file : c.kept)
            EXPECT_TRUE(Exists(install_ + file)) << file;
    }
}

} // namespace
