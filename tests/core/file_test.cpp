// File object on real files in a temporary folder: the mode table, folder
// creation, locks, data calls, rename and erase, the wildcard table, listings,
// the walk order, and atomic replace surviving SIGKILL.
#include "core/file.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "platform/durable.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The console callback receives only the text, with no user pointer, so the captured lines have to
// live in a global. The text stays readable until the next LogCapture clears it.
std::string g_fileLog;
int CaptureFileLog(const char *text) {
    g_fileLog += text;
    return 1;
}

// Captures console output for the lifetime of the object. Construction empties the shared text and
// destruction sets the callback to null instead of restoring an earlier one, so two captures must
// not overlap: the inner one would wipe the outer one's text and then end its capture. That is why
// the tests put short captures in their own blocks.
struct LogCapture {
    LogCapture() {
        g_fileLog.clear();
        Zyl_SetConsoleCallback(CaptureFileLog);
    }
    ~LogCapture() { Zyl_SetConsoleCallback(nullptr); }
    bool Has(const std::string &text) const { return g_fileLog.find(text) != std::string::npos; }
};

// Gives each test its own temporary folder and one closed file object. TearDown closes and deletes
// whatever the test leaves in the member, and the delete must set the pointer to null, so a test
// that deletes the object itself has to create another one before it ends.
struct FileFixture : ::testing::Test {
    TempDir dir;
    FileStruct *file = nullptr;
    void SetUp() override { ASSERT_EQ(1, File_New(&file)); }
    void TearDown() override {
        File_Close(file);
        File_Delete(&file);
        EXPECT_EQ(nullptr, file);
    }
    // Writes at the current position and returns the result of File_Write. On success the reported
    // count must equal the full length; on failure the count is compared with itself, so tests
    // that care about it call File_Write directly.
    int Write(const std::string &text) {
        int count = -1;
        int result = File_Write(file, text.data(), (int)text.size(), &count);
        EXPECT_EQ(result ? (int)text.size() : count, count);
        return result;
    }
};

// Every row starts again from a file holding "hello", so the final content shows both whether
// opening emptied it and where the write landed. Writing "ab" at 0 over the five letters gives
// "abllo", at 5 it gives "helloab", and after emptying it gives "ab".
TEST_F(FileFixture, ModeTable) {
    struct Case {
        int mode;
        const char *write; // written right after opening
        const char *expected;
        int64_t position; // after opening
    } cases[] = {
        {0x2, "ab", "ab", 0},       // write: emptied
        {0x12, "ab", "ab", 0},      // text write: the same bytes
        {0x22, "ab", "helloab", 5}, // write + append: kept, at the end
        {0x32, "ab", "helloab", 5}, // rotating-log mode
        {0x3, "ab", "abllo", 0},    // read-write: never cut, at 0
        {0x13, "ab", "abllo", 0},   // read-write text
        {0x23, "ab", "helloab", 5}, // read-write append
        {0xC3, "ab", "abllo", 0},   // shared read-write
        {0x1, "", "hello", 0},      // read only
        {0x41, "", "hello", 0},     // read, others may read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = dir / "mode.dat";
        WriteFile(path, "hello");
        ASSERT_EQ(1, File_Open(file, path.c_str(), c.mode));
        // The position is read before the write, because afterwards it would include the two new
        // bytes and could no longer tell an append mode from an overwriting one.
        int64_t position = -1;
        File_Tell(file, &position);
        EXPECT_EQ(c.position, position);
        // The read-only rows carry an empty text and skip the write; for them the content must
        // simply survive an open and a close.
        if (c.write[0]) {
            EXPECT_EQ(1, Write(c.write));
        }
        ASSERT_EQ(1, File_Close(file));
        EXPECT_EQ(c.expected, ReadFile(path));
    }
    LogCapture log;
    // 0x10 is the text bit of the 0x12 and 0x13 rows without either of the low read and write
    // bits, so there is nothing to open for. The log shows the mode in decimal, hence 16.
    EXPECT_EQ(0, File_Open(file, (dir / "mode.dat").c_str(), 0x10));
    EXPECT_TRUE(log.Has("Unknown mode [16]"));
    EXPECT_EQ(0, File_IsOpen(file));
}

TEST_F(FileFixture, ReadOnlyOpenRefusesWritesAndReadsToTheEnd) {
    std::string path = dir / "r.dat";
    WriteFile(path, "0123456789");
    ASSERT_EQ(1, File_Open(file, path.c_str(), 0x1));
    int64_t size = 0;
    File_GetSize(file, &size);
    EXPECT_EQ(10, size);
    {
        LogCapture log;
        // The count starts at -1 so that the 0 below proves the refused write really stored a
        // count.
        int count = -1;
        EXPECT_EQ(0, File_Write(file, "x", 1, &count));
        EXPECT_EQ(0, count);
        EXPECT_TRUE(log.Has("Failed on File_Write [")) << g_fileLog;
    }
    char buffer[8];
    int count = 0;
    // Ten bytes read through an eight-byte buffer come as 8, then 2, then nothing. The short read
    // still counts as success; only the read that gets no byte at all returns 0, so a loop must
    // use the count and not assume full buffers.
    EXPECT_EQ(1, File_Read(file, buffer, 8, &count));
    EXPECT_EQ(8, count);
    EXPECT_EQ(1, File_Read(file, buffer, 8, &count));
    EXPECT_EQ(2, count);
    LogCapture log;
    EXPECT_EQ(0, File_Read(file, buffer, 8, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ("", g_fileLog) << "end of file is silent";
}

TEST_F(FileFixture, WritingCreatesMissingFoldersUnlessSwitchedOff) {
    std::string path = dir.path() + "\\x\\y\\z.dat"; // '\' accepted
    ASSERT_EQ(1, File_Open(file, path.c_str(), 0x2));
    EXPECT_EQ(1, Write("data"));
    File_Close(file);
    EXPECT_EQ("data", ReadFile(dir / "x/y/z.dat"));

    // The switch belongs to the file object and outlasts a close, so it applies to the later opens
    // here until it is set back.
    File_SetCreatePath(file, 0);
    LogCapture log;
    EXPECT_EQ(0, File_Open(file, (dir / "p/q/r.dat").c_str(), 0x2));
    EXPECT_TRUE(log.Has("Unable to open file [")) << g_fileLog;
    EXPECT_FALSE(testsupport::FileExists(dir / "p"));
    // A missing file to read fails after the quick attempts, creating nothing.
    File_SetCreatePath(file, 1);
    // Folder creation is on again at this point, so this shows that opening for reading creates no
    // folder whatever the switch says.
    EXPECT_EQ(0, File_Open(file, (dir / "s/t.dat").c_str(), 0x1));
    EXPECT_FALSE(testsupport::FileExists(dir / "s"));
}

TEST_F(FileFixture, OpeningWhileOpenIsRefusedAndDeleteClosesWithALine) {
    std::string path = dir / "a.dat";
    ASSERT_EQ(1, File_Open(file, path.c_str(), 0x2));
    {
        LogCapture log;
        // The refused open must leave the first file attached: the message on delete further down
        // still names a.dat, not b.dat.
        EXPECT_EQ(0, File_Open(file, (dir / "b.dat").c_str(), 0x2));
        EXPECT_TRUE(log.Has("Previous file [" + path + "] must be closed before opening ["));
        // Changing the path is refused too while a file is open, even to the very same path.
        EXPECT_EQ(0, File_SetPath(file, path.c_str()));
    }
    LogCapture log;
    File_Delete(&file);
    EXPECT_TRUE(log.Has("File not properly closed on delete [" + path + "]"));
    // The delete above consumed the fixture's object, and TearDown needs a live one to close and
    // delete.
    File_New(&file);
}

// Both objects belong to the same process, so the locks have to conflict between separate opens
// and not just between processes. The steps go from compatible readers to a refused writer, then
// to an open that ignores locks, and finally to the writer again once the locks are gone.
TEST_F(FileFixture, ExclusiveModesLockAgainstOurOwnOpens) {
    std::string path = dir / "locked.dat";
    WriteFile(path, "keep me");
    FileStruct *other = nullptr;
    File_New(&other);
    // A refused open is tried again a number of times; a low number keeps the expected refusal
    // below short.
    File_SetOpenRetries(other, 2);

    ASSERT_EQ(1, File_Open(file, path.c_str(), 0x41)); // reader denying writers
    EXPECT_EQ(1, File_Open(other, path.c_str(), 0x41)) << "two such readers share";
    File_Close(other);
    {
        LogCapture log;
        EXPECT_EQ(0, File_Open(other, path.c_str(), 0x2)) << "exclusive writer refused";
        EXPECT_TRUE(log.Has("Unable to open file [" + path + "]"));
    }
    // Mode 0x2 empties the file when it succeeds, so the untouched text shows that the cut must
    // come only after the lock has been won.
    EXPECT_EQ("keep me", ReadFile(path)) << "a refused open never empties the file";
    // The first object still holds its lock here, so success means this mode neither takes a lock
    // nor is stopped by one.
    EXPECT_EQ(1, File_Open(other, path.c_str(), 0xC1)) << "share-all takes no lock";
    File_Close(other);
    File_Close(file);
    // With both readers closed the same exclusive open that failed above now succeeds, which shows
    // that closing releases the lock.
    EXPECT_EQ(1, File_Open(other, path.c_str(), 0x2));
    File_Close(other);
    File_Delete(&other);
}

TEST_F(FileFixture, PrintCutsLongTextAndReportsFailedWrites) {
    std::string path = dir / "print.txt";
    ASSERT_EQ(1, File_Open(file, path.c_str(), 0x32));
    EXPECT_EQ(1, File_Print(file, "line %d [%s]\n", 7, "x"));
    // One print keeps at most 4095 characters of formatted text. The rest is dropped and the call
    // still returns 1, so the file ends up with the 11 bytes of the first line plus 4095 letters,
    // 4106 in all.
    std::string longText(5000, 'p');
    EXPECT_EQ(1, File_Print(file, "%s", longText.c_str()));
    File_Close(file);
    EXPECT_EQ("line 7 [x]\n" + std::string(4095, 'p'), ReadFile(path));
    {
        LogCapture log;
        // The path stays in the object after the close, which is how the message can name the file
        // that is no longer open.
        EXPECT_EQ(0, File_Print(file, "closed"));
        EXPECT_TRUE(log.Has("File not opened for print [" + path + "](closed)"));
    }
    // Opening /dev/full works but every write to it fails with ENOSPC, which gives a failed write
    // without filling a disk. The 7 in the expected message is the length of "no room".
    ASSERT_EQ(1, File_Open(file, "/dev/full", 0xC2)); // shared: no lock on a device
    File_SetReportErrors(file, 1);
    LogCapture log;
    EXPECT_EQ(0, File_Print(file, "no room"));
    EXPECT_TRUE(log.Has("Failed on write [/dev/full](7)")) << g_fileLog;
    EXPECT_FALSE(log.Has("Failed on File_Write")) << g_fileLog; // one line per failure
    int count = -1;
    EXPECT_EQ(0, File_Write(file, "abc", 3, &count));
    EXPECT_EQ(0, count);
}

// A failed call leaves its name and errno for an owner that logs it itself;
// with reporting off the file object writes no line of its own.
TEST_F(FileFixture, FailedCallsAreNamedForTheOwnerAndSilentWhenNotReported) {
    File_SetReportErrors(file, 0);
    LogCapture log;
    const std::string missing = dir / "missing";
    EXPECT_EQ(0, File_Open(file, missing.c_str(), FILE_MODE_READ));
    EXPECT_STREQ("open", File_GetLastCall(file));
    EXPECT_EQ(ENOENT, File_GetLastError(file));
    // A successful open clears the call name left by the failed one, so an owner can read it after
    // any of these calls without meeting an older failure.
    ASSERT_EQ(1, File_Open(file, "/dev/full", 0xC2));
    EXPECT_STREQ("", File_GetLastCall(file));
    int count = -1;
    // The device accepts the open and refuses the data, so the recorded call changes from empty to
    // "write" and the error to ENOSPC.
    EXPECT_EQ(0, File_Write(file, "abc", 3, &count));
    EXPECT_STREQ("write", File_GetLastCall(file));
    EXPECT_EQ(ENOSPC, File_GetLastError(file));
    EXPECT_EQ(0, File_Truncate(file)); // a device has no length to cut
    EXPECT_STREQ("ftruncate", File_GetLastCall(file));
    // A call that succeeds resets both the name and the errno. An owner that wants to log a
    // failure has to fetch them before its next call on the object.
    EXPECT_EQ(1, File_SetPosition(file, 0));
    EXPECT_STREQ("", File_GetLastCall(file));
    EXPECT_EQ(0, File_GetLastError(file));
    File_Close(file);
    EXPECT_EQ("", g_fileLog);
}

// Follows one file through its positions: ten bytes are written, the position goes to 4 and the
// file is cut there, one back from the new end is 3, and ten forward from there is 13.
TEST_F(FileFixture, SeekTellTruncateAndInformation) {
    std::string path = dir / "seek.dat";
    ASSERT_EQ(1, File_Open(file, path.c_str(), 0x3));
    Write("0123456789");
    EXPECT_EQ(1, File_SetPosition(file, 4));
    EXPECT_EQ(1, File_Truncate(file));
    EXPECT_EQ(1, File_SeekEnd(file, -1));
    int64_t position = 0;
    File_Tell(file, &position);
    EXPECT_EQ(3, position);
    // The last argument picks the origin, 1 for the current position and 0 for the start. Seeking
    // past the end is allowed and does not lengthen the file, as the "0123" read back later
    // confirms.
    EXPECT_EQ(1, File_Seek(file, 10, 1));
    File_Tell(file, &position);
    EXPECT_EQ(13, position);
    {
        LogCapture log;
        // A target before the start of the file is refused. The message gives the origin first and
        // then the offset.
        EXPECT_EQ(0, File_Seek(file, -100, 0));
        EXPECT_TRUE(log.Has("Failed to seek [" + path + "] (0:-100)"));
    }
    EXPECT_EQ(1, File_Flush(file));
    EXPECT_EQ(1, File_SetSparse(file));
    File_Close(file);
    EXPECT_EQ("0123", ReadFile(path));
    {
        LogCapture log;
        // Without an open file the call fails and also stores 0, replacing the 13 left in the
        // variable by the earlier seek.
        EXPECT_EQ(0, File_Tell(file, &position));
        EXPECT_EQ(0, position);
        EXPECT_TRUE(log.Has("No file handle is open - cannot tell"));
    }

    // Information can be fetched with no file open. It is kept in the object, and the size, folder
    // and time getters below read it from there.
    EXPECT_EQ(1, File_Stat(file, path.c_str()));
    int64_t size = 0;
    File_GetSize(file, &size);
    EXPECT_EQ(4, size);
    EXPECT_EQ(0, File_IsDirectory(file));
    int32_t minutes = 0;
    File_GetModifiedTime(file, &minutes);
    struct stat info;
    stat(path.c_str(), &info);
    // Times are whole minutes since the epoch with the seconds dropped, so 125 seconds would give
    // 2.
    EXPECT_EQ((int32_t)(info.st_mtime / 60), minutes);
    // Setting the path also loads the information for it: the next check already sees a folder
    // although File_Stat was not called for it.
    EXPECT_EQ(1, File_SetPath(file, dir.path().c_str()));
    EXPECT_EQ(1, File_IsDirectory(file));
    // A failed lookup must clear the earlier information, otherwise the folder flag from the
    // previous path would still be reported.
    EXPECT_EQ(0, File_Stat(file, (dir / "nothing").c_str()));
    EXPECT_EQ(0, File_IsDirectory(file));
}

// A plain POSIX rename silently replaces an existing file, so the refusal is a rule that
// File_Rename itself has to keep. Both files must come through the refused call unchanged.
TEST_F(FileFixture, RenameRefusesAnExistingTarget) {
    WriteFile(dir / "a", "A");
    WriteFile(dir / "b", "B");
    {
        LogCapture log;
        EXPECT_EQ(0, File_Rename(file, (dir / "a").c_str(), (dir / "b").c_str()));
        EXPECT_TRUE(log.Has("Unable to rename file [")) << g_fileLog;
    }
    EXPECT_EQ("A", ReadFile(dir / "a"));
    EXPECT_EQ("B", ReadFile(dir / "b"));
    mkdir((dir / "sub").c_str(), 0755);
    EXPECT_EQ(1, File_Rename(file, (dir / "a").c_str(), (dir.path() + "\\sub\\c").c_str()));
    EXPECT_EQ("A", ReadFile(dir / "sub/c"));
    // The same rule holds for a folder moved onto an existing file; the next line shows that the
    // folder can be moved once the new name is free.
    EXPECT_EQ(0, File_Rename(file, (dir / "sub").c_str(), (dir / "b").c_str()));
    EXPECT_EQ(1, File_Rename(file, (dir / "sub").c_str(), (dir / "sub2").c_str()));
}

TEST_F(FileFixture, EraseFilesFoldersAndLinksWithoutFollowing) {
    WriteFile(dir / "f", "x");
    mkdir((dir / "empty").c_str(), 0755);
    mkdir((dir / "full").c_str(), 0755);
    WriteFile(dir / "full/inside", "y");
    ASSERT_EQ(0, symlink((dir / "full").c_str(), (dir / "link").c_str()));
    EXPECT_EQ(1, File_Erase(file, (dir / "f").c_str()));
    // A trailing slash on a folder path is accepted.
    EXPECT_EQ(1, File_Erase(file, (dir / "empty/").c_str()));
    // The link points to a folder with content. Only the link itself goes; resolving it first
    // would aim the erase at the folder behind it.
    EXPECT_EQ(1, File_Erase(file, (dir / "link").c_str()));
    EXPECT_EQ("y", ReadFile(dir / "full/inside")) << "the link's target is untouched";
    LogCapture log;
    // Erasing is not recursive, so a folder that still holds a file is refused.
    EXPECT_EQ(0, File_Erase(file, (dir / "full").c_str()));
    EXPECT_TRUE(log.Has("Unable to erase directory [" + dir.path() + "/full]"));
    // The file was already erased above. A missing path counts as a failure, not as work already
    // done.
    EXPECT_EQ(0, File_Erase(file, (dir / "f").c_str()));
    EXPECT_TRUE(log.Has("Unable to get info to erase [" + dir.path() + "/f]"));
}

// Matching ignores case and must cover the whole name. A final ".*" also accepts a name without a
// dot, so "file.*" takes "file" but not "files". "*." does not match "abc" here, although
// File_Walk treats that pattern as everything. The last row has to fail even after the star has
// tried every position in a long name.
TEST(FileWildcard, Table) {
    struct Case {
        const char *pattern;
        const char *name;
        int match;
    } cases[] = {
        {"*", "anything", 1},
        {"*", ".", 1},
        {"*.*", "noext", 1},
        {"*.*", "a.b", 1},
        {"*.txt", "A.TXT", 1},
        {"*.txt", "a.txt.bak", 0},
        {"*.TxT", "notes.txt", 1},
        {"?.log", "a.log", 1},
        {"?.log", "ab.log", 0},
        {"a*b*c", "aXbYbZc", 1},
        {"a*b*c", "aXbYbZ", 0},
        {"file.*", "file", 1},
        {"file.*", "files", 0},
        {"*.", "abc", 0},
        {"data??.bin", "data01.bin", 1},
        {"", "", 1},
        {"", "x", 0},
        {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.match, File_MatchWildcard(c.pattern, c.name))
            << "[" << c.pattern << "] [" << c.name << "]";
    }
}

TEST_F(FileFixture, ListingsAreSortedWithDotsAndCarryEntryAttributes) {
    WriteFile(dir / "b.txt", "12345");
    WriteFile(dir / "A.txt", "1");
    WriteFile(dir / ".hidden", "");
    mkdir((dir / "c_dir").c_str(), 0755);
    std::vector<std::string> names;
    char name[FILE_NAME_SIZE];
    // With the second argument 0 the path is a folder to list in full; with 1, as further down,
    // its last part is a pattern. FindFirst already holds the first entry, so the body runs before
    // FindNext is called.
    for (int more = File_FindFirst(file, 0, dir.path().c_str()); more; more = File_FindNext(file)) {
        ASSERT_EQ(1, File_GetFoundName(file, name, sizeof(name)));
        names.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{".", "..", ".hidden", "A.txt", "b.txt", "c_dir"}), names);

    ASSERT_EQ(1, File_FindFirst(file, 1, (dir / "*.TXT").c_str()));
    File_GetFoundName(file, name, sizeof(name));
    EXPECT_STREQ("A.txt", name);
    EXPECT_EQ(0, File_IsDirectory(file));
    // The pattern ignores case and matches both text files, so the next entry is b.txt and its
    // five bytes prove that the size moved on with the entry.
    ASSERT_EQ(1, File_FindNext(file));
    int64_t size = 0;
    File_GetFoundSize(file, &size);
    EXPECT_EQ(5, size);
    EXPECT_EQ(0, File_FindNext(file));
    File_FindClose(file);

    ASSERT_EQ(1, File_FindFirst(file, 1, (dir.path() + "\\c_*").c_str()));
    EXPECT_EQ(1, File_IsDirectory(file)) << "the first entry carries its own flags";
    // The listing above was not closed, so starting a new search on the same object has to replace
    // the running one.
    ASSERT_EQ(1, File_FindFirst(file, 1, (dir / ".h*").c_str()));
    int flags = 0;
    File_GetAttributes(file, &flags);
    // The mask limits the check to two flags, so others such as read-only cannot disturb it:
    // hidden must be set and folder must not.
    EXPECT_EQ(FILE_ATTR_HIDDEN, flags & (FILE_ATTR_HIDDEN | FILE_ATTR_DIRECTORY));
    EXPECT_EQ(0, File_FindFirst(file, 1, (dir / "*.none").c_str()));
    EXPECT_EQ(0, File_FindFirst(file, 0, (dir / "missing").c_str()));
    // After a search that failed there is no current entry, and the name of an earlier one must
    // not be handed out.
    EXPECT_EQ(0, File_GetFoundName(file, name, sizeof(name)));
}

// The read-only flag of each entry in folder, by File_Stat and by a listing
// (both must agree), as "name:flag" texts in the order given.
std::vector<std::string> ReadOnlyFlags(const std::string &folder,
                                       const std::vector<std::string> &names) {
    FileStruct *file = nullptr;
    EXPECT_EQ(1, File_New(&file));
    std::vector<std::string> shown;
    for (const std::string &name : names) {
        // The value -1 means no answer. If just one of the two lookups fails, the values differ
        // and the comparison below reports the name.
        int byStat = -1, byListing = -1;
        if (File_Stat(file, (folder + "/" + name).c_str()))
            File_GetAttributes(file, &byStat);
        // The name holds no wildcard, so the pattern search finds exactly this entry.
        if (File_FindFirst(file, 1, (folder + "/" + name).c_str()))
            File_GetAttributes(file, &byListing);
        File_FindClose(file);
        EXPECT_EQ(byStat, byListing) << name;
        shown.push_back(name + ":" + ((byStat & FILE_ATTR_READONLY) ? "1" : "0"));
    }
    File_Delete(&file);
    return shown;
}

PORTICO_SUITE_LABELS(FileAttributes, "threaded");

// The read-only flag follows the caller's right to write. Root may write
// everything, so the same program looks again as the unprivileged "nobody"
// (this test run once more under setpriv, told the folder in the environment).
TEST(FileAttributes, ReadOnlyFollowsTheCallersRightToWrite) {
    const std::vector<std::string> names = {"root-only.txt", "everyone.txt", "root-folder"};
    // This branch runs only in the second process, where the variable is set. It checks the folder
    // prepared by root and returns before the setup below, which also keeps it from starting a
    // third process.
    if (const char *folder = getenv("PORTICO_READONLY_FOLDER")) {
        EXPECT_EQ((std::vector<std::string>{"root-only.txt:1", "everyone.txt:0", "root-folder:1"}),
                  ReadOnlyFlags(folder, names));
        return;
    }
    if (getuid() != 0 || !testsupport::FileExists("/usr/bin/setpriv"))
        PORTICO_SKIP_FOR_MACHINE("needs root and setpriv to look as another user");
    TempDir dir;
    // The other user must be able to enter the folder, otherwise its lookups would fail before any
    // permission of a file is considered.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    WriteFile(dir / "root-only.txt", "r");
    WriteFile(dir / "everyone.txt", "e");
    // The modes are set explicitly because the umask can remove bits when a file is created. Root
    // owns all three entries, so 0644 and 0755 give others no write access while 0666 does.
    ASSERT_EQ(0, chmod((dir / "root-only.txt").c_str(), 0644));
    ASSERT_EQ(0, chmod((dir / "everyone.txt").c_str(), 0666));
    ASSERT_EQ(0, mkdir((dir / "root-folder").c_str(), 0755));
    // For root no entry is read-only, not even the one with mode 0644. The unprivileged run
    // expects 1, 0, 1 for the same three names.
    EXPECT_EQ((std::vector<std::string>{"root-only.txt:0", "everyone.txt:0", "root-folder:0"}),
              ReadOnlyFlags(dir.path(), names));
    char self[4096] = "";
    // readlink does not terminate its result, so one byte is kept free for the zero stored below.
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    std::string output;
    // The supplementary groups are cleared along with the user and group ids, so no group right of
    // root remains to make a file writable.
    int status = testsupport::RunCommand(
        "PORTICO_READONLY_FOLDER='" + dir.path() +
            "' /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
            "' --gtest_filter=FileAttributes.ReadOnlyFollowsTheCallersRightToWrite 2>&1",
        &output);
    EXPECT_EQ(0, status) << output;
    // An exit status of 0 alone is not enough, since it would also come from a run in which the
    // test was skipped. The summary line shows that one test really passed.
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

// Passed as the user pointer to both callbacks. They append to the same list, so the order of
// folder and entry calls relative to each other can be compared. An empty skip or stop text
// disables that feature.
struct WalkRecord {
    std::vector<std::string> events;
    std::string skip; // folder name not entered
    std::string stop; // entry name that stops
};

// Records the folder before deciding, so a skipped folder still appears once. Returning 0 keeps
// the walk out of it. The skip text is searched for in the whole path, not just in the last name.
int WalkFolder(FileStruct *, void *user, int depth, const char *folder) {
    WalkRecord *record = static_cast<WalkRecord *>(user);
    std::string text(folder);
    record->events.push_back("D" + std::to_string(depth) + " " + text);
    return record->skip.empty() || text.find(record->skip) == std::string::npos;
}

int WalkEntry(FileStruct *file, void *user, int depth, const char *folder, const char *name) {
    WalkRecord *record = static_cast<WalkRecord *>(user);
    // The folder text ends in a slash, so the search starts one character before it to find the
    // slash ahead of the last name. For "/tmp/t/root/" of length 12 it starts at 10, finds 6 and
    // keeps "root/".
    std::string last =
        std::string(folder).substr(std::string(folder).rfind('/', strlen(folder) - 2) + 1);
    // The slash added for folders makes the entry's own flags visible in the list. A link to a
    // folder gets none, so it counts as a plain entry.
    record->events.push_back("F" + std::to_string(depth) + " " + last + name +
                             (File_IsDirectory(file) ? "/" : ""));
    return record->stop != name;
}

struct WalkFixture : FileFixture {
    void SetUp() override {
        FileFixture::SetUp();
        for (const char *folder : {"root", "root/sub1", "root/sub1/deep", "root/sub2"}) {
            mkdir((dir / folder).c_str(), 0755);
        }
        for (const char *path : {"root/a.txt", "root/b.log", "root/c.bin", "root/sub1/x.txt",
                                 "root/sub1/deep/y.log", "root/sub2/z.txt", "root/sub2/w.log"}) {
            WriteFile(dir / path, path);
        }
        // The link leads back to the root, so a walk that entered links would go round in a
        // circle. Its name ends in .txt so that it still turns up as an ordinary match.
        symlink((dir / "root").c_str(), (dir / "root/sub2/loop.txt").c_str());
    }
    std::string Root() { return dir / "root"; }
};

TEST_F(WalkFixture, DeepestFoldersFirstThenEachPatternInTurn) {
    WalkRecord record;
    LogCapture log;
    EXPECT_EQ(1, File_Walk(file, Root().c_str(), "*.txt;*.log", &record, WalkFolder, WalkEntry));
    EXPECT_EQ("", g_fileLog) << "a walk that succeeds logs nothing";
    std::string root = Root() + "/";
    // A folder is announced with the depth of its parent, and its entries come one deeper: "D0
    // sub1/" goes with "F1 sub1/x.txt". The entries of a folder come after all its subfolders, and
    // the root is not announced at all. Within sub2 both .txt names precede w.log because each
    // pattern makes its own pass. c.bin matches neither pattern.
    std::vector<std::string> expected{"D0 " + root + "sub1/", "D1 " + root + "sub1/deep/",
                                      "F2 deep/y.log",        "F1 sub1/x.txt",
                                      "D0 " + root + "sub2/", "F1 sub2/loop.txt",
                                      "F1 sub2/z.txt",        "F1 sub2/w.log",
                                      "F0 root/a.txt",        "F0 root/b.log"};
    EXPECT_EQ(expected, record.events);
}

TEST_F(WalkFixture, FolderCallbackSkipsAndEntryCallbackStopsOnePattern) {
    WalkRecord record;
    record.skip = "sub1";
    record.stop = "z.txt";
    // A comma with a space separates patterns just as the semicolon does. Returning 0 for z.txt
    // makes the whole result 0 but ends only the "*.txt" pass in sub2; the same pattern still
    // finds a.txt in the root. The folder deep is never announced, because sub1 above it was
    // skipped.
    EXPECT_EQ(0, File_Walk(file, Root().c_str(), "*.txt, *.log", &record, WalkFolder, WalkEntry));
    std::string root = Root() + "/";
    std::vector<std::string> expected{"D0 " + root + "sub1/", "D0 " + root + "sub2/",
                                      "F1 sub2/loop.txt",     "F1 sub2/z.txt",
                                      "F1 sub2/w.log", // the other pattern still runs
                                      "F0 root/a.txt",        "F0 root/b.log"};
    EXPECT_EQ(expected, record.events);
}

TEST_F(WalkFixture, StarDotMatchesAllAndLinksAreNeverEntered) {
    WalkRecord record;
    // The folder callback may be null. The link is listed once like a file, and nothing from
    // behind it appears.
    EXPECT_EQ(1, File_Walk(file, (Root() + "/sub2").c_str(), "*.", &record, nullptr, WalkEntry));
    EXPECT_EQ((std::vector<std::string>{"F0 sub2/loop.txt", "F0 sub2/w.log", "F0 sub2/z.txt"}),
              record.events);
    record.events.clear();
    LogCapture log;
    // A root that cannot be opened is logged with its errno, 2 for ENOENT, yet the walk returns 1
    // and calls neither callback. The log is the only sign that nothing was walked.
    EXPECT_EQ(1, File_Walk(file, (dir / "missing").c_str(), "*", &record, WalkFolder, WalkEntry));
    EXPECT_TRUE(log.Has("File_Walk() opendir failed [" + dir.path() + "/missing/] (2)"))
        << g_fileLog;
    EXPECT_TRUE(record.events.empty());
}

TEST_F(FileFixture, PathsThatDoNotFitAreRefusedNotCut) {
    // The name alone fills FILE_PATH_SIZE, so with the folder in front the path cannot fit. A
    // shortened path would name a different file, and a writing call would then create or replace
    // the wrong one.
    std::string longPath = dir.path() + "/" + std::string(FILE_PATH_SIZE, 'n');
    LogCapture log;
    EXPECT_EQ(0, File_Open(file, longPath.c_str(), 0x2));
    EXPECT_TRUE(log.Has("File_Open() path too long"));
    EXPECT_EQ(0, File_ReplaceAtomic(longPath.c_str(), "x", 1));
    EXPECT_EQ(0, File_Stat(file, longPath.c_str()));
}

TEST(FileWhole, ReplaceAtomicKeepsModeAndLeavesNoTemporary) {
    TempDir dir;
    std::string path = dir / "doc/state.xml";
    ASSERT_EQ(1, File_ReplaceAtomic(path.c_str(), "first", 5)); // folder created
    chmod(path.c_str(), 0640);
    // The replacement is a new file put in place by a rename, so the 0640 set on the first one
    // survives only if its mode is carried over.
    ASSERT_EQ(1, File_ReplaceAtomic((dir.path() + "\\doc\\state.xml").c_str(), "second!", 7));
    EXPECT_EQ("second!", ReadFile(path));
    struct stat info;
    stat(path.c_str(), &info);
    EXPECT_EQ(0640u, info.st_mode & 0777);
    std::string listing;
    // The -A option also shows names that begin with a dot, so a hidden temporary file would be
    // noticed as well.
    testsupport::RunCommand("ls -A " + dir.path() + "/doc", &listing);
    EXPECT_EQ("state.xml\n", listing);

    WriteFile(dir / "plainfile", "p");
    LogCapture log;
    // The parent in this path is a regular file, so the folder cannot be created and that file
    // must not be touched.
    EXPECT_EQ(0, File_ReplaceAtomic((dir / "plainfile/x.xml").c_str(), "x", 1));
    EXPECT_EQ("p", ReadFile(dir / "plainfile"));
    mkdir((dir / "target_is_folder").c_str(), 0755);
    WriteFile(dir / "target_is_folder/keep", "k");
    // A folder is no valid target. The call must fail and, as the listing below checks, clean up
    // its own temporary file.
    EXPECT_EQ(0, File_ReplaceAtomic((dir / "target_is_folder").c_str(), "x", 1));
    listing.clear();
    testsupport::RunCommand("ls -A " + dir.path(), &listing);
    EXPECT_EQ("doc\nplainfile\ntarget_is_folder\n", listing) << "no temporary left behind";
}

// Fails every step named in the record, and plants a link at the temporary name.
struct ReplaceFaults {
    // The value 0 matches no step, so the planted-link rows run without an injected error.
    int failStep = 0;
    std::string linkTo; // planted at the temporary name when not empty
    // Called before each step with the path it concerns. A non-zero return is the errno the step
    // then fails with, and 0 lets it go ahead.
    static int Hook(void *user, int step, const char *path) {
        ReplaceFaults *faults = static_cast<ReplaceFaults *>(user);
        // The link has to exist before the file is created, and this is the moment when the
        // temporary name is known.
        if (step == DURABLE_STEP_CREATE && !faults->linkTo.empty()) {
            symlink(faults->linkTo.c_str(), path);
        }
        return step == faults->failStep ? EIO : 0;
    }
    // The object registers its own address, so it must stay where it is until the destructor
    // removes the hook. The hook is shared by the whole process, and leaving it set would make
    // later replacements fail.
    ReplaceFaults() { Durable_SetFaultHook(Hook, this); }
    ~ReplaceFaults() { Durable_SetFaultHook(nullptr, nullptr); }
};

// Every failure before the rename leaves the old content and no temporary file;
// a link planted at the temporary name is refused, never followed or removed.
TEST(FileWhole, ReplaceFailuresKeepTheOldFile) {
    TempDir dir;
    std::string path = dir / "state.xml";
    std::string outside = dir / "outside";
    struct Case {
        const char *name;
        int step;
        bool plant;
        const char *logged;
        int unnamed; // 1: the new file has no name until the commit (O_TMPFILE)
    } cases[] = {
        {"create refused", DURABLE_STEP_CREATE, false, "File_ReplaceAtomic() open failed [", 0},
        {"sync fails", DURABLE_STEP_SYNC, false, "File_ReplaceAtomic() fsync failed [", 0},
        {"rename fails", DURABLE_STEP_RENAME, false, "File_ReplaceAtomic() rename failed [", 0},
        {"planted link", 0, true, "File_ReplaceAtomic() open failed [", 0},
        {"unnamed, create refused", DURABLE_STEP_CREATE, false,
         "File_ReplaceAtomic() open failed [", 1},
        {"unnamed, sync fails", DURABLE_STEP_SYNC, false, "File_ReplaceAtomic() fsync failed [", 1},
        {"unnamed, rename fails", DURABLE_STEP_RENAME, false,
         "File_ReplaceAtomic() rename failed [", 1},
        // Nothing is opened by name: the link planted at the name the file
        // would take refuses the commit, and is neither followed nor removed.
        {"unnamed, planted link", 0, true, "File_ReplaceAtomic() linkat failed [", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // This switch is also shared by the whole process and chooses between a named temporary
        // file and one without a name. It is set back to 1 after the loop for the tests that
        // follow.
        Durable_SetUnnamed(c.unnamed);
        // Both files are written afresh for each row, so damage done by one case cannot be taken
        // for the result of the next.
        WriteFile(path, "old");
        WriteFile(outside, "not yours");
        LogCapture log;
        {
            ReplaceFaults faults;
            faults.failStep = c.step;
            faults.linkTo = c.plant ? outside : "";
            EXPECT_EQ(0, File_ReplaceAtomic(path.c_str(), "new", 3));
        }
        EXPECT_TRUE(log.Has(c.logged)) << g_fileLog;
        EXPECT_EQ("old", ReadFile(path));
        EXPECT_EQ("not yours", ReadFile(outside));
        std::string listing;
        // Only regular files are counted, because the planted link is expected to remain. The
        // links are then deleted so that the next row starts without them.
        testsupport::RunCommand("find " + dir.path() + " -type f -name 'state.xml.*'", &listing);
        EXPECT_EQ("", listing);
        testsupport::RunCommand("find " + dir.path() + " -type l -delete");
    }
    Durable_SetUnnamed(1);
    // A failed folder sync comes after the rename: the new content is in place,
    // and the caller still hears that it may not be durable.
    LogCapture log;
    {
        ReplaceFaults faults;
        faults.failStep = DURABLE_STEP_FOLDER;
        // A result of 0 therefore does not prove that the old content is still there. A caller
        // that gets it has to look at the file if the difference matters.
        EXPECT_EQ(0, File_ReplaceAtomic(path.c_str(), "new", 3));
    }
    EXPECT_TRUE(log.Has("File_ReplaceAtomic() fsync folder failed [")) << g_fileLog;
    EXPECT_EQ("new", ReadFile(path));
}

// A replacement written through the file object: invisible until committed,
// removed when discarded or closed, and never opened through a planted link.
TEST(FileWhole, ReplacementsAppearWholeOrNotAtAll) {
    TempDir dir;
    std::string target = dir / "game.dat";
    WriteFile(target, "old");
    // An uncommon mode is used on purpose: a file created with default permissions would hardly
    // have it by chance, so finding it after the commit means it was copied.
    chmod(target.c_str(), 0751);
    FileStruct *file = nullptr;
    File_New(&file);
    int written = 0;
    char temporary[FILE_PATH_SIZE];
    Durable_SetUnnamed(0); // the named way, as where the file system has no O_TMPFILE
    // The abandoned round comes first. The target then still holds "old" when the committing round
    // starts, so the check inside the loop is valid for both.
    for (int commit : {0, 1}) {
        SCOPED_TRACE(commit);
        ASSERT_EQ(1, File_OpenReplacement(file, target.c_str(), ".part", -1));
        ASSERT_EQ(1, File_GetPath(file, temporary, FILE_PATH_SIZE));
        // A position of 0 means the temporary path begins with the target path and a dot. It
        // therefore lies in the same folder and on the same file system, as an atomic rename
        // requires.
        EXPECT_EQ(0u, std::string(temporary).find(target + "."));
        ASSERT_EQ(1, File_Write(file, "new", 3, &written));
        EXPECT_EQ("old", ReadFile(target));
        EXPECT_EQ("new", ReadFile(temporary));
        if (commit) {
            ASSERT_EQ(1, File_CommitReplacement(file));
        } else {
            File_Close(file); // abandoned: the temporary file goes
        }
        EXPECT_FALSE(testsupport::FileExists(temporary));
    }
    EXPECT_EQ("new", ReadFile(target));
    struct stat info;
    ASSERT_EQ(0, stat(target.c_str(), &info));
    EXPECT_EQ(0751u, info.st_mode & 0777) << "the target's permission bits are kept";

    std::string outside = dir / "outside";
    WriteFile(outside, "not yours");
    LogCapture log;
    {
        ReplaceFaults faults;
        faults.linkTo = outside;
        // The named file is created exclusively, so an existing name, even a link, ends in error
        // 17, EEXIST. The message shows the target with the suffix rather than the actual
        // temporary name.
        EXPECT_EQ(0, File_OpenReplacement(file, target.c_str(), ".part", -1));
    }
    EXPECT_TRUE(log.Has("File_OpenReplacement() open failed [" + target + ".part] (17)"))
        << g_fileLog;
    // A failed open must leave the object closed and ready for another use.
    EXPECT_EQ(0, File_IsOpen(file));
    EXPECT_EQ("not yours", ReadFile(outside));
    Durable_SetUnnamed(1);
    File_Delete(&file);
}

// Where the file system allows, a replacement has no name in the folder until
// it is committed: abandoned, or its process killed, it leaves nothing.
TEST(FileWhole, AnUnnamedReplacementLeavesNothingBehind) {
    TempDir dir;
    std::string target = dir / "game.dat";
    WriteFile(target, "old");
    // Lists the folder with hidden names included; a result of just "game.dat" means no other
    // entry exists at all.
    auto names = [&] {
        std::string listing;
        testsupport::RunCommand("ls -A " + dir.path(), &listing);
        return listing;
    };
    FileStruct *file = nullptr;
    File_New(&file);
    int written = 0;
    char temporary[FILE_PATH_SIZE];
    for (int commit : {0, 1}) {
        SCOPED_TRACE(commit);
        // This test does not choose the mode itself. It relies on unnamed files being switched on,
        // which is why the other tests set the switch back to 1.
        ASSERT_EQ(1, File_OpenReplacement(file, target.c_str(), ".part", -1));
        ASSERT_EQ(1, File_Write(file, "new", 3, &written));
        EXPECT_EQ("game.dat\n", names()) << "no name while it is written";
        // Even without a name in the folder the object reports a path under which the open file
        // can be read.
        ASSERT_EQ(1, File_GetPath(file, temporary, FILE_PATH_SIZE));
        EXPECT_EQ("new", ReadFile(temporary)) << "readable through its path meanwhile";
        if (commit) {
            ASSERT_EQ(1, File_CommitReplacement(file));
        } else {
            File_Close(file);
        }
        EXPECT_EQ("game.dat\n", names());
    }
    EXPECT_EQ("new", ReadFile(target));
    File_Delete(&file);
    // Killed while writing: nothing is left, whatever the moment.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child uses an object of its own and kills itself after a successful write, with the
    // replacement open and uncommitted, so no cleanup code can run.
    if (child == 0) {
        FileStruct *doomed = nullptr;
        File_New(&doomed);
        int n = 0;
        if (File_OpenReplacement(doomed, target.c_str(), ".part", -1) &&
            File_Write(doomed, "partial", 7, &n))
            raise(SIGKILL);
        // Reached only if a call failed. _exit skips destructors and the rest of the test run, so
        // the child cannot remove the folder its parent still uses, and the normal exit makes the
        // WIFSIGNALED check fail.
        _exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ("game.dat\n", names());
    // The target keeps what the committed round stored; the child's "partial" never reached it.
    EXPECT_EQ("new", ReadFile(target));
}

// Where a file system has no O_TMPFILE, the names that killed processes left
// beside a target go when the same target is next replaced; those of live
// processes, of other targets and other kinds stay.
TEST(FileWhole, NamedLeftoversOfDeadProcessesGoAtTheNextReplacement) {
    TempDir dir;
    std::string target = dir / "game.dat";
    WriteFile(target, "old");
    // Process ids above any pid_max: no process has them.
    const std::vector<std::string> leftovers = {"game.dat.99999999-0.part",
                                                "game.dat.99999998-12.part"};
    // Each name breaks one condition for removal: a process that is alive, a different suffix, a
    // different target, and a text where the process id should be.
    const std::vector<std::string> kept = {"game.dat." + std::to_string(getpid()) + "-900.part",
                                           "game.dat.99999999-0.tmp", "other.dat.99999999-0.part",
                                           "game.dat.x-1.part"};
    for (const std::string &name : leftovers)
        WriteFile(dir / name, "partial");
    for (const std::string &name : kept)
        WriteFile(dir / name, "other");
    // Replacements through unnamed files must clear old names too, so that leftovers from named
    // ones do not stay for ever.
    for (int unnamed : {0, 1}) {
        SCOPED_TRACE(unnamed);
        Durable_SetUnnamed(unnamed);
        FileStruct *file = nullptr;
        File_New(&file);
        int written = 0;
        ASSERT_EQ(1, File_OpenReplacement(file, target.c_str(), ".part", -1));
        ASSERT_EQ(1, File_Write(file, "new", 3, &written));
        ASSERT_EQ(1, File_CommitReplacement(file));
        File_Delete(&file);
        for (const std::string &name : leftovers)
            EXPECT_FALSE(testsupport::FileExists(dir / name)) << name;
        for (const std::string &name : kept)
            EXPECT_EQ("other", ReadFile(dir / name)) << name;
        // The replacement just removed these files, so they are planted again for the next round.
        for (const std::string &name : leftovers)
            WriteFile(dir / name, "partial");
    }
    Durable_SetUnnamed(1);
}

TEST(FileWhole, ReadAllBoundsTheSize) {
    TempDir dir;
    // The zero in the middle shows that the length comes from the file size and not from searching
    // for a terminator.
    WriteFile(dir / "data", std::string("a\0b", 3));
    char *data = nullptr;
    int64_t length = 0;
    // The limit is inclusive: three bytes pass with a limit of 3, and the same file is refused
    // below with 2.
    ASSERT_EQ(1, File_ReadAll((dir / "data").c_str(), 3, &data, &length));
    ASSERT_EQ(3, length);
    EXPECT_EQ(std::string("a\0b", 3), std::string(data, 3));
    // One zero byte is stored after the content and does not count in the length. The block is
    // therefore length + 1 bytes long, which is the size to pass when the caller frees it.
    EXPECT_EQ(0, data[3]);
    ZYL_FREE(data, length + 1);
    LogCapture log;
    EXPECT_EQ(0, File_ReadAll((dir / "data").c_str(), 2, &data, &length));
    // A failed read sets the pointer to null, so the address freed above cannot be taken for new
    // data.
    EXPECT_EQ(nullptr, data);
    EXPECT_TRUE(log.Has("File_ReadAll() file too large"));
    EXPECT_EQ(0, File_ReadAll((dir / "none").c_str(), 10, &data, &length));
    EXPECT_EQ(0, File_ReadAll(dir.path().c_str(), 10, &data, &length));
    WriteFile(dir / "empty", "");
    // An empty file is a success with length 0, and the caller still has a one-byte block to free.
    ASSERT_EQ(1, File_ReadAll((dir / "empty").c_str(), 10, &data, &length));
    EXPECT_EQ(0, length);
    ZYL_FREE(data, length + 1);
}

// Saves two documents in turn for ever; the parent kills it at a random moment.
PORTICO_TEST_CHILD(replace_loop) {
    const std::string &path = args.at(0);
    // The two documents differ in both letter and size, so a mixture or a partly written file
    // equals neither. The parent builds the same two texts to compare with.
    std::string a(100000, 'A');
    std::string b(300000, 'B');
    // Even rounds save a, odd rounds save b. The loop ends only if a replacement fails, and the
    // exit code 3 then differs from death by signal.
    for (unsigned i = 0;; i++) {
        const std::string &doc = (i % 2) ? b : a;
        if (!File_ReplaceAtomic(path.c_str(), doc.data(), (int64_t)doc.size())) {
            return 3;
        }
    }
}

TEST(FileWhole, ReplaceInterruptedBySigkillLeavesOldOrNew) {
    TempDir dir;
    std::string path = dir / "saved.doc";
    std::string a(100000, 'A');
    std::string b(300000, 'B');
    // The file stays in place between rounds, so from the second round on each child starts by
    // replacing a complete document.
    for (int round = 0; round < 5; round++) {
        pid_t child = testsupport::SpawnChild("replace_loop", {path});
        ASSERT_GT(child, 0);
        // Wait until both documents have been seen, so the kill lands mid-loop.
        bool sawA = false, sawB = false;
        // The number of reads is limited so that a child that stops early makes the test fail
        // instead of hanging it.
        for (int reads = 0; !(sawA && sawB) && reads < 2000000; reads++) {
            // Before the first replacement of the first round the file does not exist and counts
            // as empty. Any other text than the two complete documents is a torn read.
            std::string now = testsupport::FileExists(path) ? ReadFile(path) : "";
            sawA |= now == a;
            sawB |= now == b;
            ASSERT_TRUE(now.empty() || now == a || now == b) << "torn read " << now.size();
        }
        ASSERT_TRUE(sawA && sawB);
        kill(child, SIGKILL);
        // The value -1 stands for a child ended by a signal, so it was still saving when it was
        // killed and had not left with 3.
        EXPECT_EQ(-1, testsupport::WaitChild(child));
        std::string last = ReadFile(path);
        EXPECT_TRUE(last == a || last == b) << "round " << round << " size " << last.size();
    }
}

// Opens each reader of a document named by a user or a server on args[0]; the
// number of them that refused it (a FIFO must never hold one in open()).
PORTICO_TEST_CHILD(open_documents) {
    const char *path = args.at(0).c_str();
    int refused = 0;
    char *data = nullptr;
    int64_t length = 0;
    // Each reader adds 1 if it refuses the path, so the result is between 0 and 3.
    refused += File_ReadAll(path, 1 << 20, &data, &length) == 0;
    // A block exists only if the read succeeded, and it includes the extra zero byte.
    if (data != nullptr)
        ZYL_FREE(data, length + 1);
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    refused += Xml_LoadFile(xml, path) == 0;
    Xml_Destroy(&xml);
    FileStruct *file = nullptr;
    File_New(&file);
    refused += File_OpenDocument(file, path) == 0;
    File_Close(file);
    File_Delete(&file);
    // The count becomes the exit status, which is how the parent learns the result.
    return refused;
}

PORTICO_SUITE_LABELS(FileDocument, "threaded");

TEST(FileDocument, OnlyRegularFilesAreOpenedAsDocuments) {
    TempDir dir;
    std::string fifo = dir / "fifo", folder = dir / "folder", regular = dir / "doc.xml";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // The content has to be well-formed XML, because the XML reader also parses what it opens and
    // would otherwise count as a refusal.
    WriteFile(regular, "<Doc>text</Doc>");
    for (const std::string &path : {fifo, folder, dir / "missing"}) {
        SCOPED_TRACE(path);
        // The readers run in a child with a limit of 60, so one that blocks while opening the FIFO
        // fails the test instead of stopping the whole run. The expected 3 means that all three
        // refused.
        EXPECT_EQ(3,
                  testsupport::FinishChild(testsupport::SpawnChild("open_documents", {path}), 60));
    }
    // The counter-check: with a regular file none of the readers may refuse, so the results above
    // come from the kind of path and not from readers that always fail.
    EXPECT_EQ(0,
              testsupport::FinishChild(testsupport::SpawnChild("open_documents", {regular}), 60));
}

} // namespace
