// The diagnostics log: targets and names (dated, per thread, error file), the flag
// word's effects, separators, hex dumps, the fatal report and its hook.
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "core/zyl.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

using testing::ExitedWithCode;

// 7 December 2026 12:34:56 UTC.
int64_t FixedTime() {
    // The value is 20794 whole days plus 45296 seconds, and 45296 is 12 * 3600 + 34 * 60 + 56.
    // Tests that expect a date in a file name or a timestamp depend on it.
    return 1796646896;
}

// Points the log at a file for one test and restores the test program's settings.
class LogFile {
  public:
    // The current options are read before they are replaced, so the destructor can put them back.
    // The zone is forced to UTC so that the fixed time prints the same on every machine.
    LogFile(const std::string &path, int flags) {
        setenv("TZ", "UTC", 1);
        tzset();
        Zyl_SetLogTimeSource(FixedTime);
        Zyl_GetLogOptions(savedPath_, sizeof(savedPath_), &savedFlags_);
        Zyl_SetLogOptions(path.c_str(), flags);
    }
    // Tests hold this object in an inner block so that the settings are restored before the
    // results are read. TZ stays at UTC for the rest of the process.
    ~LogFile() {
        Zyl_SetLogOptions(savedPath_, savedFlags_);
        Zyl_SetLogTimeSource(nullptr);
    }

  private:
    char savedPath_[ZYL_PATH_SIZE + 1];
    int savedFlags_ = 0;
};

PORTICO_SUITE_LABELS(ZylLog, "threaded");

TEST(ZylLog, WritesLinesToTheFileAndTruncatesOnlyOnce) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "debug.log", "old content\n");
    {
        LogFile log(dir / "debug.log", ZYL_LOG_FILE);
        Zyl_Print("first %d\n", 1);
        Zyl_PrintIndented(2, "second\n");
        Zyl_PrintRaw("raw\n");
    }
    // The old content is gone but all three prints are present, so only the first write truncates
    // the file. Indent level 2 gives eight spaces, four per level.
    EXPECT_EQ(testsupport::ReadFile(dir / "debug.log"), "first 1\n        second\nraw\n");
}

TEST(ZylLog, TimestampPrefixAndBellReplacement) {
    testsupport::TempDir dir;
    {
        LogFile log(dir / "t.log", ZYL_LOG_FILE | ZYL_LOG_TIMESTAMP | ZYL_LOG_NO_BEL);
        Zyl_Print("ring\a\n");
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "t.log"), "12/07/2026 12:34:56 ring \n");
}

TEST(ZylLog, DatedAndPerThreadNames) {
    testsupport::TempDir dir;
    int thread = 0;
    {
        // Append is passed along with the per-thread flag because the log refuses the second
        // without the first, as StartUpFaults shows.
        LogFile log(dir / "debug.log",
                    ZYL_LOG_FILE | ZYL_LOG_DATED_NAME | ZYL_LOG_PER_THREAD | ZYL_LOG_APPEND);
        Zyl_Print("main\n");
        std::thread other([&thread] {
            // The file name carries the kernel's thread number, so it has to be read inside the
            // thread. The join makes the value safe to use afterwards.
            thread = (int)syscall(SYS_gettid);
            Zyl_Print("other\n");
        });
        other.join();
    }
    // The date goes before the extension as month, day and year. The main thread's file carries no
    // thread number.
    EXPECT_EQ(testsupport::ReadFile(dir / "debug-120726.log"), "main\n");
    EXPECT_EQ(testsupport::ReadFile(dir / ("debug-120726-" + std::to_string(thread) + ".log")),
              "other\n");
}

TEST(ZylLog, OnlyFormatFlagReachesTheCallbackButNoFile) {
    testsupport::TempDir dir;
    testsupport::ConsoleCapture capture;
    {
        // The path is set without the file flag, so the text is formatted for the callback while
        // the file is never created.
        LogFile log(dir / "quiet.log", ZYL_LOG_FORMAT_ALWAYS);
        Zyl_Print("to callback %s\n", "only");
    }
    EXPECT_TRUE(capture.Contains("to callback only\n"));
    EXPECT_FALSE(testsupport::FileExists(dir / "quiet.log"));
}

TEST(ZylLog, NothingIsFormattedWithLoggingOff) {
    testsupport::ConsoleCapture capture;
    {
        LogFile log("/nonexistent/x.log", 0);
        Zyl_Print("silent\n");
        Zyl_PrintRaw("silent\n");
    }
    EXPECT_EQ(capture.Text(), "");
}

TEST(ZylLog, SeparatorsAreSeventyNineCharacters) {
    testsupport::ConsoleCapture capture;
    Zyl_PrintSeparator("Memory Init");
    Zyl_PrintSeparator(nullptr);
    Zyl_PrintSeparator(std::string(100, 'x').c_str());
    // The title line is 4 + 1 + 11 + 1 = 17 characters, plus 62 signs to make 79. The overlong
    // title is cut to 74 after the five opening characters and loses its closing bracket.
    std::string expected = "====[Memory Init]" + std::string(62, '=') + "\n" +
                           std::string(79, '=') + "\n" + "====[" + std::string(74, 'x') + "\n";
    EXPECT_EQ(capture.Text(), expected);
}

TEST(ZylLog, HexDump) {
    testsupport::ConsoleCapture capture;
    const uint8_t bytes[] = {'a', 0x01, 'z', 0xFF};
    // With both leading arguments set, a row of characters is printed above the hex digits, two
    // columns per byte, with blanks for 0x01 and 0xFF. With both at zero only the digits appear,
    // without a newline.
    Zyl_PrintHex(1, 1, bytes, sizeof(bytes));
    Zyl_PrintHex(0, 0, bytes, 2);
    EXPECT_EQ(capture.Text(), "a   z   \n61017AFF\n6101");
}

// Zyl_LogMessageV takes a va_list, so this variadic wrapper builds one and keeps the result until
// va_end has run.
int LogError(const char *prefix, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = Zyl_LogMessageV(1, 0, prefix, "where.cpp", 33, format, args);
    va_end(args);
    return result;
}

TEST(ZylLog, ErrorMessagesCarryPrefixAndLocation) {
    testsupport::ConsoleCapture capture;
    EXPECT_EQ(LogError("WARNING: ", "value %d\n", 5), 1);
    EXPECT_EQ(capture.Text(), "\n\nWARNING: value 5\n       (where.cpp/33)\n");
    capture.Clear();
    Zyl_PrintUnlocked("unlocked %s\n", "line");
    EXPECT_EQ(capture.Text(), "unlocked line\n");
}

TEST(ZylLog, OverlongMessageIsCutAndNoticed) {
    testsupport::ConsoleCapture capture;
    std::string big(5000, 'y');
    Zyl_Print("%s", big.c_str());
    std::string text = capture.Text();
    // The two searches fix the cut exactly: 4095 characters in a row are there, 4096 are not.
    EXPECT_NE(text.find(std::string(4095, 'y')), std::string::npos);
    EXPECT_EQ(text.find(std::string(4096, 'y')), std::string::npos);
    EXPECT_NE(text.find("***** Last string too large for debug buffer"), std::string::npos);
}

TEST(ZylLog, UnwritableLogIsReportedOnceUntilAWriteSucceeds) {
    testsupport::TempDir dir;
    {
        // The report latch is process-wide: an earlier test may have left it set.
        LogFile log(dir / "good.log", ZYL_LOG_FILE);
        Zyl_Print("ok\n");
    }
    std::string errors = dir / "stderr.txt";
    // The complaint is written to descriptor 2, so the descriptor itself is redirected to a file.
    // The duplicate kept in saved restores it before the file is read.
    int saved = dup(2);
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    {
        // The directory does not exist, so opening the log fails. The first print is reported and
        // the second is silent; the good write in the next block re-arms the report, so "three"
        // shows up again.
        LogFile log(dir / "missing/debug.log", ZYL_LOG_FILE);
        Zyl_Print("one\n");
        Zyl_Print("two\n");
    }
    {
        LogFile log(dir / "good.log", ZYL_LOG_FILE);
        Zyl_Print("ok\n");
    }
    {
        LogFile log(dir / "missing/debug.log", ZYL_LOG_FILE);
        Zyl_Print("three\n");
    }
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = testsupport::ReadFile(errors);
    size_t first = text.find("Unable to create log file [");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("-- String [one\n]"), std::string::npos);
    EXPECT_EQ(text.find("-- String [two"), std::string::npos);
    EXPECT_NE(text.find("-- String [three"), std::string::npos);
}

TEST(ZylLog, FullDiskIsReportedOnce) {
    testsupport::TempDir dir;
    {
        LogFile log(dir / "good.log", ZYL_LOG_FILE); // a success re-arms the report
        Zyl_Print("ok\n");
    }
    std::string errors = dir / "stderr.txt";
    int saved = dup(2);
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    {
        // On Linux /dev/full opens normally but fails each write with error 28, no space left.
        // This reaches the write failure instead of the create failure tested above, and comparing
        // the whole text proves that the second print added nothing.
        LogFile log("/dev/full", ZYL_LOG_FILE | ZYL_LOG_APPEND);
        Zyl_Print("one\n");
        Zyl_Print("two\n");
    }
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = testsupport::ReadFile(errors);
    EXPECT_EQ(text, "Unable to write log file [/dev/full] due to error [28]\n");
}

TEST(ZylLog, OptionsRoundTrip) {
    char path[ZYL_PATH_SIZE + 1];
    int flags = 0;
    {
        LogFile log("/tmp/some.log", ZYL_LOG_FORMAT_ALWAYS | ZYL_LOG_TIMESTAMP);
        Zyl_GetLogOptions(path, sizeof(path), &flags);
        EXPECT_STREQ(path, "/tmp/some.log");
        EXPECT_EQ(flags, ZYL_LOG_FORMAT_ALWAYS | ZYL_LOG_TIMESTAMP);
        EXPECT_EQ(Zyl_GetLogFlags(), flags);
    }
}

std::string ProgramDirectory() {
    std::string self = testsupport::SelfPath();
    // The slash is kept so that a file name can be appended directly.
    return self.substr(0, self.rfind('/') + 1);
}

// Starts the log afresh with name in a child and exits 0 when its path is expected.
void ExpectInitPath(const char *name, int flags, const std::string &expected) {
    // The statement runs in a child process, so closing and restarting the log there leaves the
    // parent's log untouched. A path mismatch exits with 2, which fails the expectation.
    EXPECT_EXIT(
        {
            Zyl_CloseLog(); // ends the log, so a fresh Zyl_Init is allowed in the child
            Zyl_Init(name, flags);
            char path[ZYL_PATH_SIZE + 1];
            int got = 0;
            Zyl_GetLogOptions(path, sizeof(path), &got);
            _exit(expected == path ? 0 : 2);
        },
        ExitedWithCode(0), "")
        << name;
}

TEST(ZylLogDeath, InitResolvesTheLogPath) {
    struct Case {
        const char *Name;
        int Flags;
        std::string Expected;
    } cases[] = {
        {"x", ZYL_LOG_FORMAT_ALWAYS, ProgramDirectory() + "debug.log"}, // too short a name
        {"named.log", 0, ProgramDirectory() + "named.log"},             // beside the program
        {"/abs/a.log", 0, "/abs/a.log"},
    };
    for (const Case &c : cases)
        ExpectInitPath(c.Name, c.Flags, c.Expected);
}

TEST(ZylLogDeath, StartUpFaults) {
    // The test program has already started the log, so a second start without closing it first
    // ends the process.
    EXPECT_EXIT(Zyl_Init("x", 0), ExitedWithCode(1), "ABORT: Rizozed already initialized\n");
    EXPECT_EXIT(Zyl_SetLogOptions(nullptr, ZYL_LOG_PER_THREAD), ExitedWithCode(1),
                "ABORT: Threaded logging requires append to be on\n");
}

TEST(ZylLogDeath, BannerAtSetOptions) {
    EXPECT_EXIT(
        {
            Zyl_SetLogOptions(nullptr, ZYL_LOG_CONSOLE | ZYL_LOG_BANNERS);
            _exit(0);
        },
        ExitedWithCode(0), "RizOzed v0.51\n");
}

// args: log path. Ends through the fatal path with an error line.
PORTICO_TEST_CHILD(fatal_to_error_file) {
    // No LogFile guard is used because the child ends inside the fatal call and has nothing to
    // restore.
    Zyl_SetLogTimeSource(FixedTime);
    setenv("TZ", "UTC", 1);
    tzset();
    Zyl_SetLogOptions(args[0].c_str(),
                      ZYL_LOG_FILE | ZYL_LOG_ERROR_FILE | ZYL_LOG_APPEND | ZYL_LOG_NO_MESSAGE_BOX);
    Zyl_Print("before\n");
    ZYL_FATAL_AT("here.cpp", 12, "broken %s\n", "thing");
}

TEST(ZylLog, ErrorLinesGoToTheErrorFileWithATimestamp) {
    testsupport::TempDir dir;
    EXPECT_EQ(
        testsupport::WaitChild(testsupport::SpawnChild("fatal_to_error_file", {dir / "debug.log"})),
        1);
    EXPECT_EQ(testsupport::ReadFile(dir / "debug.log"), "before\n");
    // The error file takes the log's name with the extension changed to err. Its line is stamped
    // although the timestamp flag was not given, and the stamp stands alone because the message
    // itself begins with two newlines.
    EXPECT_EQ(testsupport::ReadFile(dir / "debug.err"),
              "12/07/2026 12:34:56 \n\nABORT: broken thing\n       (here.cpp/12)\n");
    // A log name without an extension has nothing to replace, so the errors go to error.log in the
    // same directory.
    EXPECT_EQ(
        testsupport::WaitChild(testsupport::SpawnChild("fatal_to_error_file", {dir / "debuglog"})),
        1);
    EXPECT_NE(testsupport::ReadFile(dir / "error.log").find("ABORT: broken thing"),
              std::string::npos);
}

// args: log path. Closes the log, then prints again: the file is re-opened for
// appending, without the lock.
PORTICO_TEST_CHILD(print_after_close) {
    // Append is left out on purpose: if the reopened log truncated again, "one" would be lost.
    Zyl_SetLogOptions(args[0].c_str(), ZYL_LOG_FILE);
    Zyl_Print("one\n");
    Zyl_CloseLog();
    Zyl_Print("two\n");
    // The bypass is cleared before the explicit locking, so the nested calls below work on the
    // real lock. Each lock is paired with its own unlock.
    Zyl_SetLogLockBypass(0);
    Zyl_LockLog();
    Zyl_LockLog(); // recursive for its owner
    Zyl_Print("three\n");
    Zyl_UnlockLog();
    Zyl_UnlockLog();
    char path[ZYL_PATH_SIZE + 1];
    int flags = 0;
    Zyl_GetLogOptions(path, sizeof(path), &flags);
    // The flag was not requested above, so finding it set shows that the log switched itself to
    // append.
    return (flags & ZYL_LOG_APPEND) ? 0 : 3;
}

TEST(ZylLog, PrintAfterCloseAppends) {
    testsupport::TempDir dir;
    EXPECT_EQ(testsupport::WaitChild(testsupport::SpawnChild("print_after_close", {dir / "c.log"})),
              0);
    EXPECT_EQ(testsupport::ReadFile(dir / "c.log"), "one\ntwo\nthree\n");
}

// Writes straight to descriptor 2, where the death test looks for its pattern, without passing
// through the log.
void ShoutingHook(const char *text) {
    std::string line = std::string("HOOK<") + text + ">";
    (void)!write(2, line.data(), line.size());
}

TEST(ZylLogDeath, FatalHookRunsUnlessMessageBoxesAreOff) {
    EXPECT_EXIT(
        {
            Zyl_SetLogOptions(nullptr, ZYL_LOG_FORMAT_ALWAYS);
            Zyl_SetFatalHook(ShoutingHook);
            Zyl_Fatal("boom\n");
        },
        ExitedWithCode(1), "HOOK<ABORT: boom\n");
    // The child inherits the test program's options. The pattern allows no letter H after the
    // report, so any HOOK< output there would fail the match.
    EXPECT_EXIT(
        {
            Zyl_SetFatalHook(ShoutingHook);
            Zyl_Fatal("quiet\n");
            // test program runs with 0x10: only the plain report
        },
        ExitedWithCode(1), "^\\s*ABORT: quiet\n[^H]*$");
}

} // namespace
