// Tests of the file list: offsets and piece ranges, reads and writes across
// real files, reading metafiles (and refusing hostile ones), preparing files
// without losing bytes already there, completion and erasing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/mutex.h"
#include "core/zyl.h"
#include "engine/cache.h"
#include "engine/filelist.h"
#include "engine/filelist_internal.h"
#include "engine/metafile.h"
#include "engine/storage.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

using testsupport::AlertSeen;
using testsupport::AlertText;
using testsupport::CaptureAlerts;

namespace {

// Bencodes a string: S("a") gives "1:a". The length comes from size(), so a text with a zero byte
// inside keeps its full length, which one of the hostile cases relies on.
std::string S(const std::string &text) {
    return std::to_string(text.size()) + ":" + text;
}
// Bencodes an integer: I(-5) gives "i-5e".
std::string I(long long value) {
    return "i" + std::to_string(value) + "e";
}

// Gives -1 for a path that can't be examined, so a missing file is told apart from an empty one,
// whose size is 0.
int64_t FileSize(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (int64_t)info.st_size : -1;
}

// Gives each test an empty file list, a metafile reader and a temporary folder. Tests fill the
// list either by hand, with AddFile followed by FileList_UpdateOffsets, or from bencoded text with
// Parse.
class FileListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CaptureAlerts();
        FileList_Create(&list_);
        MetaFile_Create(&doc_);
    }
    void TearDown() override {
        FileList_Destroy(&list_);
        MetaFile_Destroy(&doc_);
    }
    // Sets the same text as name and path. Offsets and piece ranges are not set here: a test that
    // needs them calls FileList_UpdateOffsets after its last AddFile.
    void AddFile(const char *path, int64_t length) {
        FileListMemberStruct *m = nullptr;
        FileList_AddMember(&m, list_);
        FileList_SetMemberName(m, path);
        FileList_SetMemberPath(m, path);
        FileList_SetMemberLength(m, length);
    }
    // Returns -1 when the text doesn't load as a metafile at all, and otherwise the file list's
    // own verdict. A test that expects 0 thus proves that the file list refused the document, not
    // the loader. The reset lets one test parse many documents in turn, and the piece length is
    // set by hand because most of them carry none.
    int Parse(const std::string &bencode, int pieceLength = 16384) {
        FileList_Reset(list_);
        FileList_SetPieceLength(list_, pieceLength);
        if (!MetaFile_LoadBuffer(doc_, bencode.data(), (int64_t)bencode.size()))
            return -1;
        return FileList_ParseMetaFile(list_, doc_);
    }
    FileListStruct *list_ = nullptr;
    MetaFileStruct *doc_ = nullptr;
    testsupport::TempDir dir_;
};

TEST_F(FileListTest, OffsetsPiecesAndReadsAcrossFiles) {
    FileList_SetPieceLength(list_, 256);
    AddFile("one.bin", 100);
    AddFile("empty.bin", 0);
    AddFile("sub\\three.bin", 300);
    ASSERT_EQ(1, FileList_UpdateOffsets(list_));
    int64_t total = 0;
    FileList_GetTotalLength(list_, &total);
    EXPECT_EQ(400, total);
    // The third file covers bytes 100 to 399, so with pieces of 256 it runs from piece 100 / 256 =
    // 0 to piece 399 / 256 = 1. The empty file takes no bytes: it shares offset 100 with its
    // successor and has piece 0 as both first and last.
    const int64_t offsets[] = {0, 100, 100};
    const int firsts[] = {0, 0, 0}, lasts[] = {0, 0, 1};
    FileListMemberStruct *m = nullptr;
    int i = 0;
    for (int ok = FileList_FirstMember(list_, &m); ok; ok = FileList_NextMember(m, &m), i++) {
        int64_t offset = 0;
        int first = 0, last = 0;
        FileList_GetMemberOffset(m, &offset);
        FileList_GetMemberPieces(m, &first, &last);
        EXPECT_EQ(offsets[i], offset) << i;
        EXPECT_EQ(firsts[i], first) << i;
        EXPECT_EQ(lasts[i], last) << i;
    }
    FileList_SetDirectory(dir_.path().c_str(), list_);
    std::string data;
    // The pattern repeats after 26 bytes and the first file ends at 100, which is no multiple of
    // 26. The third file therefore starts with 'a' + 22 = 'w', and a write that began the data
    // anew for that file would show.
    for (int k = 0; k < 400; k++)
        data += (char)('a' + k % 26);
    ASSERT_EQ(1, FileList_Write(list_, data.data(), 0, 400));
    FileList_UnlockAll(list_);
    EXPECT_EQ(data.substr(0, 100), testsupport::ReadFile(dir_ / "one.bin"));
    // Paths in the list are split by backslashes, but on disk "sub" is a real folder.
    EXPECT_EQ(data.substr(100), testsupport::ReadFile(dir_ / "sub/three.bin"));
    // 50 bytes at offset 90: 10 from the first file and 40 from the third.
    char buffer[400];
    ASSERT_EQ(1, FileList_Read(list_, buffer, 90, 50));
    EXPECT_EQ(data.substr(90, 50), std::string(buffer, 50));
    // The bounds at the end of the content: a read of no bytes succeeds, the last byte at 399 can
    // be read, and one byte more makes 399 + 2 = 401, past the total of 400. A negative offset is
    // refused as well.
    ASSERT_EQ(1, FileList_Read(list_, buffer, 0, 0));
    ASSERT_EQ(1, FileList_Read(list_, buffer, 399, 1));
    EXPECT_EQ(0, FileList_Read(list_, buffer, 399, 2));
    EXPECT_TRUE(AlertSeen("Location exceeds total size (401 > 400)")) << AlertText();
    EXPECT_EQ(0, FileList_Read(list_, buffer, -1, 2));
    // Reading inside one file is bounded by that file.
    FileList_FindMemberByPath(list_, "SUB\\THREE.BIN", &m);
    ASSERT_NE(nullptr, m);
    // The offset counts from the start of the member, not of the content: 290 here is content
    // offset 100 + 290 = 390. Ten bytes from 290 end exactly at the file's 300; from 291 they
    // would end at 301.
    ASSERT_EQ(1, FileList_ReadMember(list_, m, buffer, 290, 10));
    EXPECT_EQ(data.substr(390, 10), std::string(buffer, 10));
    EXPECT_EQ(0, FileList_ReadMember(list_, m, buffer, 291, 10));
    EXPECT_TRUE(AlertSeen("Length beyond file size (10 > (300 - 291)")) << AlertText();
    // Piece 1 lies in the third file only; the empty file is never chosen.
    ASSERT_EQ(1, FileList_FindMemberByPiece(list_, &m, 1));
    EXPECT_STREQ("sub\\three.bin", m->Path);
    FileList_FirstMember(list_, &m);
    FileListMemberStruct *next = nullptr;
    ASSERT_EQ(1, FileList_NextMemberWithData(m, &next));
    EXPECT_STREQ("sub\\three.bin", next->Path);
}

// The patcher reads member paths through the getter: a fresh member has an
// empty one, a set one reads back whole.
TEST_F(FileListTest, MemberFieldsReadBackThroughTheirGetters) {
    FileListMemberStruct *m = nullptr;
    ASSERT_EQ(1, FileList_AddMember(&m, list_));
    // Filled beforehand so that the check proves the getter writes the empty string, and doesn't
    // just leave the buffer alone.
    char path[FILELIST_TEXT_SIZE] = "stale";
    FileList_GetMemberPath(m, path);
    EXPECT_STREQ("", path);
    FileList_SetMemberPath(m, "sub/a.bin");
    EXPECT_EQ(1, FileList_GetMemberPath(m, path));
    EXPECT_STREQ("sub/a.bin", path);
    // Offsets past 4 GiB and piece ranges keep every bit.
    EXPECT_EQ(1, FileList_SetMemberOffset(m, 0x123456789ALL));
    EXPECT_EQ(1, FileList_SetMemberPieces(m, 70000, 70123));
    int64_t offset = 0;
    int first = 0, last = 0;
    FileList_GetMemberOffset(m, &offset);
    FileList_GetMemberPieces(m, &first, &last);
    EXPECT_EQ(0x123456789ALL, offset);
    EXPECT_EQ(70000, first);
    EXPECT_EQ(70123, last);
    // The storage getter gives what was bound (none here).
    StorageStruct *storage = reinterpret_cast<StorageStruct *>(1);
    EXPECT_EQ(1, FileList_GetStorage(list_, &storage));
    EXPECT_EQ(nullptr, storage);
}

// Members and their names share blocks freed by a reset: many files with names
// of every length (to the 319-character cut) read back whole, a file list of
// 20,000 short paths holds under 100 bytes a file, and a reset frees them all.
TEST_F(FileListTest, ManyFilesKeepTheirNamesInFewBytes) {
    int64_t blocks = 0, empty = 0, held = 0;
    // The baseline is taken with the fixture's empty list and reader already allocated, so the
    // differences below count the members alone.
    Zyl_MemoryGetUsage(&blocks, &empty);
    for (int i = 0; i < 20000; i++)
        AddFile(("dir" + std::to_string(i / 1000) + "\\file" + std::to_string(i)).c_str(), i);
    Zyl_MemoryGetUsage(&blocks, &held);
    // AddFile stores each text twice, as name and as path, and the longest, "dir19\file19999", has
    // 15 characters. Two fixed buffers of FILELIST_TEXT_SIZE would need 640 bytes a file, far over
    // the 100 allowed here.
    EXPECT_LE(held - empty, 20000 * 100);
    FileList_Reset(list_);
    Zyl_MemoryGetUsage(&blocks, &held);
    // Compared for equality, not with a margin: a single block left behind by the reset fails the
    // test.
    EXPECT_EQ(empty, held);

    // Name lengths run from 0 to 399 again and again, so those from 320 up are cut to 319
    // characters. The path is set after the name and checked with it, so that a write running over
    // into a neighbour's text would be noticed.
    for (int i = 0; i < 3000; i++) {
        FileListMemberStruct *m = nullptr;
        FileList_AddMember(&m, list_);
        FileList_SetMemberName(m, std::string((size_t)(i % 400), (char)('a' + i % 26)).c_str());
        FileList_SetMemberPath(m, ("p" + std::to_string(i)).c_str());
    }
    FileListMemberStruct *m = nullptr;
    FileList_FirstMember(list_, &m);
    for (int i = 0; i < 3000; i++, FileList_NextMember(m, &m)) {
        ASSERT_NE(nullptr, m);
        char name[FILELIST_TEXT_SIZE], path[FILELIST_TEXT_SIZE];
        FileList_GetMemberName(m, name, sizeof name);
        FileList_GetMemberPath(m, path);
        // For i = 399 the name set has 399 characters, and what comes back is 319 times 'a' + 399
        // % 26, which is 'j'.
        ASSERT_EQ(
            std::string((size_t)std::min(i % 400, FILELIST_TEXT_SIZE - 1), (char)('a' + i % 26)),
            name)
            << i;
        ASSERT_EQ("p" + std::to_string(i), path) << i;
    }
}

// The folder exists and only the file is absent. The read must fail with the system's "No such
// file" text, which also shows that opening for a read doesn't create the file.
TEST_F(FileListTest, ReadOfAMissingFileFails) {
    AddFile("gone.bin", 10);
    FileList_UpdateOffsets(list_);
    FileList_SetDirectory(dir_.path().c_str(), list_);
    char buffer[10];
    EXPECT_EQ(0, FileList_Read(list_, buffer, 0, 10));
    EXPECT_TRUE(
        AlertSeen("open() failed [" + dir_.path() + "/gone.bin]: No such file or directory"))
        << AlertText();
}

// A block write that the system refuses is logged once, by the storage where
// write() failed, naming the call, the path and the system's text; the cache
// and the file list above it pass the failure up without a line of their own.
// The file is a link to /dev/full, whose writes fail with ENOSPC as those of
// a full disk do. Written through (no cache buffer) and written back (the
// failure comes with the flush).
TEST_F(FileListTest, AFailedBlockWriteIsLoggedOnceWhereTheCallFailed) {
    const std::string path = dir_ / "full.bin";
    ASSERT_EQ(0, symlink("/dev/full", path.c_str()));
    AddFile("full.bin", 100000);
    FileList_UpdateOffsets(list_);
    FileList_SetDirectory(dir_.path().c_str(), list_);
    const std::string expected =
        "write() failed [" + path + "]: No space left on device (" + std::to_string(ENOSPC) + ")";
    // Buffer 0 makes FileList_Write itself return the failure. With 1 MiB the 16384-byte block
    // fits in the cache, so the write reports success and the error surfaces in FileList_FlushAll.
    for (int64_t buffer : {int64_t(0), int64_t(1) << 20}) {
        SCOPED_TRACE("cache buffer " + std::to_string(buffer));
        StorageStruct *storage = nullptr;
        CacheStruct *cache = nullptr;
        Storage_Create(&storage);
        Cache_Create(&cache);
        Cache_SetParent(cache, nullptr, storage);
        ASSERT_EQ(1, Cache_SetBufferSize(cache, buffer));
        FileList_SetStorage(list_, cache, storage);
        // Drops the lines of the set-up and of the previous round, so the count below covers this
        // one write.
        testsupport::ClearAlerts();
        std::string block(16384, 'b');
        int written = FileList_Write(list_, block.data(), 0, (int64_t)block.size());
        if (buffer > 0) {
            EXPECT_EQ(1, written); // held by the cache until flushed
            EXPECT_EQ(0, FileList_FlushAll(list_));
        } else {
            EXPECT_EQ(0, written);
        }
        int errors = 0;
        // Only lines of the error kind are counted; other kinds may appear without failing the
        // test.
        for (const auto &line : testsupport::CapturedAlerts())
            errors += line.first == ALERT_KIND_ERROR ? 1 : 0;
        EXPECT_EQ(1, errors) << AlertText();
        EXPECT_TRUE(AlertSeen(expected)) << AlertText();
        // The list outlives both objects, so it has to let go of them before they are destroyed;
        // TearDown would otherwise work on a list with dangling pointers. The cache goes before
        // the storage, which it was given as its parent.
        FileList_SetStorage(list_, nullptr, nullptr);
        Cache_SetBufferSize(cache, 0); // gives up the unwritable block
        Cache_Destroy(&cache);
        Storage_Destroy(&storage);
    }
}

TEST_F(FileListTest, ReadsOneFileAndMultiFileMetafiles) {
    // 40000 bytes in pieces of 16384 make three pieces, hence 60 bytes of hashes at 20 each, and a
    // last piece of 39999 / 16384 = 2. The checksum is given with 40 characters and must be kept
    // as 32. The unknown key is logged but doesn't make the parse fail.
    ASSERT_EQ(1, Parse("d8:announce" + S("http://t/a") + "4:infod6:length" + I(40000) + "6:md5sum" +
                       S(std::string(40, 'f')) + "4:name" + S("game.pak") + "12:piece length" +
                       I(16384) + "6:pieces" + S(std::string(60, 'p')) + "5:fancy" + I(1) + "ee"));
    int count = 0;
    FileList_GetCount(list_, &count);
    ASSERT_EQ(1, count);
    FileListMemberStruct *m = nullptr;
    FileList_FirstMember(list_, &m);
    char name[FILELIST_TEXT_SIZE];
    FileList_GetMemberName(m, name, sizeof name);
    EXPECT_STREQ("game.pak", name);
    EXPECT_EQ(40000, m->Length);
    EXPECT_EQ(2, m->LastPiece);
    EXPECT_EQ(0, list_->DirectoryOwned);
    EXPECT_EQ(std::string(32, 'f'), list_->Md5);
    EXPECT_TRUE(AlertSeen("Unknown info field [T:1] 5:[fancy]")) << AlertText();

    // Lengths 5, 0 and 20000 add up to 20005. The last file starts at offset 5 and ends in piece
    // 20004 / 16384 = 1.
    ASSERT_EQ(1, Parse("d4:infod5:filesld6:length" + I(5) + "4:pathl" + S("a") + S("x.bin") +
                       "eed6:length" + I(0) + "4:pathl" + S("empty") + "eed6:length" + I(20000) +
                       "4:pathl" + S("b.bin") + "eee4:name" + S("pack") + "ee"));
    FileList_GetCount(list_, &count);
    EXPECT_EQ(3, count);
    // The torrent's name becomes the folder, stored with a trailing backslash. DirectoryOwned
    // marks that folder as the content's own, which is what lets FileList_Erase remove it once it
    // is empty.
    EXPECT_STREQ("pack\\", list_->Directory);
    EXPECT_EQ(1, list_->DirectoryOwned);
    int64_t total = 0;
    FileList_GetTotalLength(list_, &total);
    EXPECT_EQ(20005, total);
    FileList_FirstMember(list_, &m);
    EXPECT_STREQ("a\\x.bin", m->Path);
    // Two steps, past the empty file: the parser keeps it as a member like the others.
    FileList_NextMember(m, &m);
    FileList_NextMember(m, &m);
    EXPECT_EQ(5, m->Offset);
    EXPECT_EQ(0, m->FirstPiece);
    EXPECT_EQ(1, m->LastPiece);
    int active = 0;
    // Members are active straight after parsing, without a call to select them.
    FileList_AllActive(list_, &active);
    EXPECT_EQ(1, active);

    // Two paths that differ only in case are two files, each found by its own path.
    ASSERT_EQ(1, Parse("d4:infod5:filesld6:length" + I(5) + "4:pathl" + S("a") + S("B") +
                       "eed6:length" + I(7) + "4:pathl" + S("A") + S("b") + "eee4:name" +
                       S("pack") + "ee"));
    FileList_GetCount(list_, &count);
    EXPECT_EQ(2, count);
    for (const char *path : {"a\\B", "A\\b"}) {
        ASSERT_EQ(1, FileList_FindMemberByPath(list_, path, &m));
        EXPECT_STREQ(path, m->Path);
    }

    // A list of files named "." or "" has no folder of its own: the files go
    // straight into the output folder, which the content never erases.
    for (const std::string &noFolder : {std::string("."), std::string("")}) {
        SCOPED_TRACE("name [" + noFolder + "]");
        ASSERT_EQ(1, Parse("d4:infod5:filesld6:length" + I(5) + "4:pathl" + S("a") + S("x.bin") +
                           "eed6:length" + I(7) + "4:pathl" + S("b.bin") + "eee4:name" +
                           S(noFolder) + "ee"));
        FileList_GetCount(list_, &count);
        EXPECT_EQ(2, count);
        EXPECT_STREQ("", list_->Directory);
        EXPECT_EQ(0, list_->DirectoryOwned);
        FileList_FirstMember(list_, &m);
        EXPECT_STREQ("a\\x.bin", m->Path);
    }
}

// One info dictionary that must be refused, with a piece of the log line that names the reason.
// Checking the reason as well as the result keeps a case from passing because some other check
// turned it down.
struct HostileCase {
    const char *name;
    std::string info; // the info dictionary's inner keys
    const char *logged;
};

TEST_F(FileListTest, RefusesHostileMetafiles) {
    // Wraps bencoded entries into a "files" list and adds a valid name, so the entries are the
    // only thing wrong.
    auto files = [](const std::string &entries) {
        return "5:filesl" + entries + "e4:name" + S("pack");
    };
    // The path is passed already bencoded, which lets a case put something other than a list of
    // strings there, such as S("x").
    auto entry = [](const std::string &path, long long length) {
        return "d6:length" + I(length) + "4:path" + path + "e";
    };
    // 1000 files of 10^16 - 1 bytes: more than a signed 64-bit total holds.
    std::string many;
    // Each length fits in 64 bits by itself and only the sum is too large. The limit of about 9.22
    // * 10^18 is passed with the 923rd file, so the total has to be checked while it is being
    // added up.
    for (int k = 0; k < 1000; k++)
        many += entry("l" + S("f" + std::to_string(k)) + "e", 9999999999999999LL);
    // Components are tested one by one after decoding, so a separator inside a component is as bad
    // as "..". In "path too long" both components fit alone, but joined they need 200 + 1 + 200 =
    // 401 characters against a limit of 319. The text with the zero byte is built with an explicit
    // length of 3, because a plain literal would end at the zero.
    const HostileCase cases[] = {
        {"parent in path", files(entry("l" + S("..") + S("x") + "e", 1)), "component invalid"},
        {"dot in path", files(entry("l" + S(".") + "e", 1)), "component invalid"},
        {"empty component", files(entry("l" + S("a") + S("") + "e", 1)), "component invalid"},
        {"separator in component", files(entry("l" + S("a/../../b") + "e", 1)),
         "component invalid"},
        {"backslash in component", files(entry("l" + S("..\\b") + "e", 1)), "component invalid"},
        {"absolute component", files(entry("l" + S("/etc") + S("passwd") + "e", 1)),
         "component invalid"},
        {"drive component", files(entry("l" + S("C:") + S("x") + "e", 1)), "component invalid"},
        {"zero byte in component", files(entry("l" + S(std::string("a\0b", 3)) + "e", 1)),
         "component invalid"},
        {"empty path", files(entry("le", 1)), "File path invalid"},
        {"path not a list", files(entry(S("x"), 1)), "File path invalid"},
        {"path element not a string", files(entry("l" + I(3) + "e", 1)),
         "Invalid member type in path"},
        {"path too long",
         files(entry("l" + S(std::string(200, 'a')) + S(std::string(200, 'b')) + "e", 1)),
         "Out of path space"},
        {"duplicate path",
         files(entry("l" + S("a") + S("B") + "e", 1) + entry("l" + S("a") + S("B") + "e", 1)),
         "Duplicate file path"},
        {"negative file length", files(entry("l" + S("a") + "e", -5)), "File length invalid"},
        {"length not a number", files("d6:length" + S("12") + "4:pathl" + S("a") + "ee"),
         "File length invalid"},
        {"overflowing total", files(many), "Total length overflows"},
        {"entry without length", files("d4:pathl" + S("a") + "ee"), "File entry without length"},
        {"entry without path", files("d6:length" + I(1) + "e"), "File entry without path"},
        {"entry not a dictionary", files(I(1)), "Unable to get child for file list"},
        {"empty files", "5:filesle4:name" + S("x"), "Unable to get child for file list"},
        {"name parent", "6:length" + I(1) + "4:name" + S(".."), "File name invalid"},
        {"name absolute", "6:length" + I(1) + "4:name" + S("/etc/passwd"), "File name invalid"},
        {"name empty", "6:length" + I(1) + "4:name" + S(""), "File name invalid"},
        {"one-file name dot", "6:length" + I(1) + "4:name" + S("."), "File name invalid [.]"},
        {"multi-file name with separator",
         "5:filesl" + entry("l" + S("a") + "e", 1) + "e4:name" + S("x/.."), "File name invalid"},
        {"multi-file name climbing",
         "5:filesl" + entry("l" + S("a") + "e", 1) + "e4:name" + S("..\\x"), "File name invalid"},
        {"name missing", "6:length" + I(1), "Metafile has no name"},
        {"multi-file name parent", "5:filesl" + entry("l" + S("a") + "e", 1) + "e4:name" + S(".."),
         "File name invalid"},
        {"one-file negative length", "6:length" + I(-1) + "4:name" + S("a"), "File length invalid"},
        {"one-file without length", "4:name" + S("a"), "File entry without length"},
        {"empty info", "", "Unable to get child for peer list"},
    };
    for (const HostileCase &c : cases) {
        // Capturing starts anew for each case, so that a line logged by an earlier one can't
        // satisfy the check.
        CaptureAlerts();
        EXPECT_EQ(0, Parse("d4:infod" + c.info + "ee")) << c.name;
        EXPECT_TRUE(AlertSeen(c.logged)) << c.name << "\n" << AlertText();
    }
    // These cases break the document around the info dictionary, so each gives its whole text.
    // With two info keys both dictionaries are valid alone; the second must be refused, not
    // silently replace or extend the first.
    const struct {
        const char *name;
        std::string doc;
        const char *logged;
    } roots[] = {
        {"info is a list", "d4:infol" + I(1) + "ee", "Info field is not a dictionary"},
        {"info is a string", "d4:info" + S("x") + "e", "Info field is not a dictionary"},
        {"two info keys",
         "d4:infod6:length" + I(1) + "4:name" + S("a") + "e4:infod6:length" + I(1) + "4:name" +
             S("b") + "ee",
         "Duplicate info field"},
        {"no info", "d8:announce" + S("x") + "e", "Metafile has no info dictionary"},
        {"root a list", "l" + I(1) + "e", "Unexpected first member type [4]"},
        {"empty root", "de", "Unable to get child"},
    };
    for (const auto &c : roots) {
        CaptureAlerts();
        EXPECT_EQ(0, Parse(c.doc)) << c.name;
        EXPECT_TRUE(AlertSeen(c.logged)) << c.name << "\n" << AlertText();
    }
    // A last key without its value ends the walk safely.
    EXPECT_EQ(1, Parse("d4:infod6:length" + I(1) + "4:name" + S("a") + "e7:dangling" + "e"));
}

// Laid end to end, the files cover 0-250, 250-500, 500-600 and 600-1000, with the empty one at
// 1000. They are a complete file, one to be extended, one to be cut and two to be created.
TEST_F(FileListTest, PrepareKeepsExistingBytes) {
    FileList_SetPieceLength(list_, 100);
    AddFile("full.bin", 250);       // pieces 0-2
    AddFile("short.bin", 250);      // pieces 2-4, 60 bytes already there
    AddFile("long.bin", 100);       // pieces 5-5, 150 bytes there
    AddFile("d\\missing.bin", 400); // pieces 6-9
    AddFile("empty.bin", 0);
    FileList_UpdateOffsets(list_);
    FileList_SetDirectory(dir_.path().c_str(), list_);
    testsupport::WriteFile(dir_ / "full.bin", std::string(250, 'F'));
    testsupport::WriteFile(dir_ / "short.bin", std::string(60, 'S'));
    testsupport::WriteFile(dir_ / "long.bin", std::string(150, 'L'));
    BitfieldStruct *fresh = nullptr;
    Bitfield_Create(&fresh);
    Bitfield_SetSize(fresh, 10);
    int progress = 0, existing = 0;
    ASSERT_EQ(1, FileList_PrepareFiles(list_, fresh, &progress, &existing));
    // Counts the files found on disk whatever their size: full, short and long. The two that had
    // to be created don't count.
    EXPECT_EQ(3, existing);
    EXPECT_EQ(10, progress); // the piece of the last file's first byte: the content's end
    EXPECT_EQ(std::string(250, 'F'), testsupport::ReadFile(dir_ / "full.bin"));
    // The missing 190 bytes are filled with zeros after the old 60, which stay as they were.
    EXPECT_EQ(std::string(60, 'S') + std::string(190, '\0'),
              testsupport::ReadFile(dir_ / "short.bin"));
    // A file longer than its member is cut to the member's length, keeping its first bytes.
    EXPECT_EQ(std::string(100, 'L'), testsupport::ReadFile(dir_ / "long.bin"));
    EXPECT_EQ(400, FileSize(dir_ / "d/missing.bin"));
    EXPECT_EQ(0, FileSize(dir_ / "empty.bin"));
    // Fresh bytes: short.bin from content offset 310 to 500 (piece 4 only; piece
    // 3 holds old bytes), missing.bin 600-1000 (pieces 6-9).
    std::string bits;
    // A bit is set only if the whole piece lies in newly added bytes. Piece 3 spans 300 to 399 and
    // its first ten bytes come from the old short.bin, so marking it would hide data that was
    // already there. Piece 5 is the old content of long.bin.
    for (int i = 0; i < 10; i++)
        bits += Bitfield_Test(fresh, i) ? '1' : '0';
    EXPECT_EQ("0000101111", bits);
    Bitfield_Destroy(&fresh);
}

TEST_F(FileListTest, PrepareStopsWhenAsked) {
    AddFile("a.bin", 10);
    FileList_UpdateOffsets(list_);
    FileList_SetDirectory(dir_.path().c_str(), list_);
    EventStruct *stop = nullptr;
    Event_Create(&stop);
    // Set before the call, so the stop must be noticed ahead of the first file: a.bin may not even
    // be created. No bitfield is passed, which FileList_PrepareFiles accepts.
    Event_Set(stop, 1);
    FileList_SetStopEvent(list_, stop);
    int progress = 0, existing = 0;
    EXPECT_EQ(0, FileList_PrepareFiles(list_, nullptr, &progress, &existing));
    EXPECT_TRUE(AlertSeen("FileList creation aborted"));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "a.bin"));
    Event_Close(&stop);
}

// With pieces of 100, a.bin covers bytes 0-149 and b.bin 150-249, so the two share piece 1.
// Holding that piece alone completes neither.
TEST_F(FileListTest, CompletesFilesOnceWhenAllTheirPiecesAreHeld) {
    FileList_SetPieceLength(list_, 100);
    AddFile("a.bin", 150); // pieces 0-1
    AddFile("b.bin", 100); // pieces 1-2
    FileList_UpdateOffsets(list_);
    BitfieldStruct *held = nullptr;
    Bitfield_Create(&held);
    Bitfield_SetSize(held, 3);
    Bitfield_Set(held, 0);
    Bitfield_Set(held, 1);
    // A third argument of 0 checks the files without regard to the piece number that follows; with
    // 1, only files that contain that piece are looked at.
    FileList_CheckCompleted(list_, held, 0, 0);
    FileListMemberStruct *a = nullptr, *b = nullptr;
    FileList_FirstMember(list_, &a);
    FileList_NextMember(a, &b);
    EXPECT_EQ(1, a->Completed);
    EXPECT_EQ(0, b->Completed);
    int all = 0;
    FileList_AllCompleted(list_, &all);
    EXPECT_EQ(0, all);
    Bitfield_Set(held, 2);
    // Restarted after a.bin was completed, so that a line about it found below could only come
    // from a second completion.
    CaptureAlerts();
    // By now b.bin has both its pieces, but piece 0 is not one of them, so the call passes it
    // over. The next call names piece 2 and completes it.
    FileList_CheckCompleted(list_, held, 1, 0); // only files holding piece 0
    EXPECT_EQ(0, b->Completed);
    FileList_CheckCompleted(list_, held, 1, 2);
    EXPECT_EQ(1, b->Completed);
    EXPECT_TRUE(AlertSeen("File [b.bin] now marked as completed"));
    EXPECT_FALSE(AlertSeen("File [a.bin]")) << "a file is completed once";
    FileList_AllCompleted(list_, &all);
    EXPECT_EQ(1, all);
    Bitfield_Destroy(&held);
}

// The list is built by hand, so DirectoryOwned is still 0 in the first erase. The folders inside
// the root go as they empty, "a/b" before "a", while the root itself is left for the second half.
TEST_F(FileListTest, EraseRemovesFilesAndTheirEmptiedFolders) {
    AddFile("a\\b\\c.bin", 10);
    AddFile("a\\d.bin", 10);
    AddFile("top.bin", 10);
    FileList_UpdateOffsets(list_);
    std::string root = dir_ / "dl";
    FileList_SetDirectory(root.c_str(), list_);
    int progress = 0, existing = 0;
    // Creates the three files and their folders on disk, so that there is something to erase.
    ASSERT_EQ(1, FileList_PrepareFiles(list_, nullptr, &progress, &existing));
    // One foreign file sits inside the root and one beside it. Erasing goes by the list's members,
    // so both must survive.
    testsupport::WriteFile(dir_ / "dl/keep.txt", "not ours");
    testsupport::WriteFile(dir_ / "outside.txt", "not ours");
    ASSERT_EQ(1, FileList_Erase(list_));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "dl/a/b/c.bin"));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "dl/a/b"));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "dl/a"));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "dl/top.bin"));
    EXPECT_TRUE(testsupport::FileExists(dir_ / "dl/keep.txt"));
    EXPECT_TRUE(testsupport::FileExists(dir_ / "outside.txt"));
    // An owned directory is removed once empty.
    testsupport::WriteFile(dir_ / "dl/keep.txt", "");
    ::unlink((dir_ / "dl/keep.txt").c_str());
    // Set directly, as parsing a multi-file torrent with a folder name would do. The member files
    // are already gone at this point, and the second erase must still reach the root and remove
    // it.
    list_->DirectoryOwned = 1;
    FileList_Erase(list_);
    EXPECT_FALSE(testsupport::FileExists(dir_ / "dl"));
}

} // namespace
