// The installation lock: counted holds of one process (whatever the spelling of
// the path), another process's hold seen as busy with its pid, the lock of a
// process killed outright taken over, and lock paths that are no regular file
// refused.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/installlock.h"
#include "tests/support/support.h"

namespace {

// A child process that takes the lock of versionFile and then waits to be
// killed: its pid once it holds the lock, else -1.
pid_t HoldInChild(const std::string &versionFile) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int holder = 0;
        char result = InstallLock_Acquire(versionFile.c_str(), &holder) == INSTALLLOCK_HELD;
        if (write(ready[1], &result, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char result = 0;
    ssize_t got = pid > 0 ? read(ready[0], &result, 1) : 0;
    close(ready[0]);
    if (got != 1 || result != 1) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

TEST(InstallLockTest, HoldsAreCountedPerProcessWhateverThePathsSpelling) {
    testsupport::TempDir dir;
    const std::string versionFile = dir / "game.version";
    const std::string otherSpelling = dir.path() + "//./game.version";
    int holder = -1;
    ASSERT_EQ(INSTALLLOCK_HELD, InstallLock_Acquire(versionFile.c_str(), &holder));
    EXPECT_EQ(0, holder);
    EXPECT_EQ(std::to_string(getpid()) + "\n", testsupport::ReadFile(versionFile + ".lock"));
    EXPECT_EQ(INSTALLLOCK_HELD, InstallLock_Acquire(otherSpelling.c_str(), &holder));
    EXPECT_EQ(1, InstallLock_IsHeld(otherSpelling.c_str()));
    EXPECT_EQ(1, InstallLock_Release(versionFile.c_str()));
    EXPECT_TRUE(testsupport::FileExists(versionFile + ".lock"));
    EXPECT_EQ(1, InstallLock_Release(otherSpelling.c_str()));
    // The last hold removes the file; a release more is refused.
    EXPECT_FALSE(testsupport::FileExists(versionFile + ".lock"));
    EXPECT_EQ(0, InstallLock_IsHeld(versionFile.c_str()));
    EXPECT_EQ(0, InstallLock_Release(versionFile.c_str()));
}

TEST(InstallLockTest, AnotherProcesssHoldIsBusyUntilItDiesThenItIsTakenOver) {
    testsupport::TempDir dir;
    const std::string versionFile = dir / "game.version";
    pid_t child = HoldInChild(versionFile);
    ASSERT_GT(child, 0);
    int holder = 0;
    EXPECT_EQ(INSTALLLOCK_BUSY, InstallLock_Acquire(versionFile.c_str(), &holder));
    EXPECT_EQ(child, holder);
    EXPECT_EQ(0, InstallLock_IsHeld(versionFile.c_str()));
    EXPECT_EQ(0, InstallLock_ClearStale(versionFile.c_str()));
    // Killed outright: the file stays, naming the dead process.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(std::to_string(child) + "\n", testsupport::ReadFile(versionFile + ".lock"));
    EXPECT_EQ(INSTALLLOCK_HELD, InstallLock_Acquire(versionFile.c_str(), &holder));
    EXPECT_EQ(std::to_string(getpid()) + "\n", testsupport::ReadFile(versionFile + ".lock"));
    EXPECT_EQ(1, InstallLock_Release(versionFile.c_str()));

    // Left by a process killed outright and cleared by the next look, with no
    // update to run.
    child = HoldInChild(versionFile);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(testsupport::FileExists(versionFile + ".lock"));
    EXPECT_EQ(1, InstallLock_ClearStale(versionFile.c_str()));
    EXPECT_FALSE(testsupport::FileExists(versionFile + ".lock"));
    EXPECT_EQ(1, InstallLock_ClearStale(versionFile.c_str()));
}

TEST(InstallLockTest, ALockPathThatIsNoRegularFileIsRefused) {
    testsupport::TempDir dir;
    const std::string versionFile = dir / "game.version";
    const std::string lock = versionFile + ".lock";
    const struct {
        const char *name;
        int error;
    } cases[] = {{"folder", EISDIR}, {"fifo", EINVAL}, {"link", ELOOP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string kind = c.name;
        if (kind == "folder")
            ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
        else if (kind == "fifo")
            ASSERT_EQ(0, mkfifo(lock.c_str(), 0600));
        else
            ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), lock.c_str()));
        int holder = -1;
        errno = 0;
        EXPECT_EQ(INSTALLLOCK_ERROR, InstallLock_Acquire(versionFile.c_str(), &holder));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(0, InstallLock_IsHeld(versionFile.c_str()));
        EXPECT_FALSE(testsupport::FileExists(dir / "elsewhere"));
        if (kind == "folder")
            rmdir(lock.c_str());
        else
            unlink(lock.c_str());
    }
}

} // namespace
