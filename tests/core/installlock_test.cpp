// The installation lock: counted holds of one process (whatever the spelling of
// the path), another process's hold seen as busy with its pid, the lock of a
// process killed outright taken over, and lock paths that are no regular file
// refused; a hold handed over to another process without a moment free.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

// A hold handed to a program that has not named itself yet, whose hander has
// ended (the self-updater once it started the launcher): the busy lock names
// the process that holds it now, not the one the file still names.
TEST(InstallLockTest, ABusyLockNamesTheProcessThatHoldsItNow) {
    testsupport::TempDir dir;
    const std::string versionFile = dir / "game.version";
    int told[2];
    ASSERT_EQ(0, pipe(told));
    pid_t hander = fork();
    if (hander == 0) {
        int holder = 0;
        if (InstallLock_Acquire(versionFile.c_str(), &holder) != INSTALLLOCK_HELD)
            _exit(1);
        pid_t handed = fork(); // shares the locked descriptor, as a program started with it
        if (handed == 0) {
            for (;;)
                pause();
        }
        _exit(write(told[1], &handed, sizeof(handed)) == sizeof(handed) ? 0 : 1);
    }
    ASSERT_GT(hander, 0);
    pid_t handed = 0;
    ASSERT_EQ((ssize_t)sizeof(handed), read(told[0], &handed, sizeof(handed)));
    close(told[0]);
    close(told[1]);
    EXPECT_EQ(0, testsupport::WaitChild(hander));
    ASSERT_EQ(std::to_string(hander) + "\n", testsupport::ReadFile(versionFile + ".lock"));
    int holder = 0;
    EXPECT_EQ(INSTALLLOCK_BUSY, InstallLock_Acquire(versionFile.c_str(), &holder));
    EXPECT_EQ(handed, holder);
    kill(handed, SIGKILL); // not our child: its end shows as the lock let go
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return InstallLock_Acquire(versionFile.c_str(), &holder) == INSTALLLOCK_HELD; }, 60));
    EXPECT_EQ(1, InstallLock_Release(versionFile.c_str()));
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
        if (kind == "folder") {
            ASSERT_EQ(0, mkdir(lock.c_str(), 0700));
        } else if (kind == "fifo") {
            ASSERT_EQ(0, mkfifo(lock.c_str(), 0600));
        } else {
            ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), lock.c_str()));
        }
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

// The hold passes to another process: that process (a child here, as a program
// started with the descriptor would be) takes it over with InstallLock_Adopt,
// names itself in the lock file, and its first Acquire takes that hold; this
// process forgets its own without removing the file, and from then on finds
// the installation busy, held by the other, until it gives it back.
TEST(InstallLockTest, AHoldHandedOverIsTakenOverWithoutAMomentFree) {
    testsupport::TempDir dir;
    const std::string versionFile = dir / "game.version";
    const std::string lock = versionFile + ".lock";
    int holder = 0;
    ASSERT_EQ(INSTALLLOCK_HELD, InstallLock_Acquire(versionFile.c_str(), &holder));
    int fd = InstallLock_Descriptor(versionFile.c_str());
    ASSERT_GE(fd, 3);
    EXPECT_EQ(-1, InstallLock_Descriptor((dir / "other.version").c_str()));
    // Kept across an exec: no close-on-exec, the variable names it; undone again.
    ASSERT_EQ(1, InstallLock_KeepAcrossExec(versionFile.c_str(), 1));
    EXPECT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_NE(nullptr, getenv(INSTALLLOCK_HANDED_OVER));
    EXPECT_EQ(std::to_string(fd), getenv(INSTALLLOCK_HANDED_OVER));
    ASSERT_EQ(1, InstallLock_KeepAcrossExec(versionFile.c_str(), 0));
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(nullptr, getenv(INSTALLLOCK_HANDED_OVER));

    int told[2], go[2];
    ASSERT_EQ(0, pipe(told));
    ASSERT_EQ(0, pipe(go));
    pid_t child = fork();
    if (child == 0) {
        // As after an exec: only the inherited descriptor, named in the environment.
        int inherited = dup(fd);
        InstallLock_Forget(versionFile.c_str());
        setenv(INSTALLLOCK_HANDED_OVER, std::to_string(inherited).c_str(), 1);
        char result = InstallLock_Adopt() == 1 && getenv(INSTALLLOCK_HANDED_OVER) == nullptr &&
                      (fcntl(inherited, F_GETFD) & FD_CLOEXEC) != 0 &&
                      InstallLock_IsHeld(versionFile.c_str()) == 1;
        if (write(told[1], &result, 1) != 1 || read(go[0], &result, 1) != 1)
            _exit(1);
        // The first Acquire takes the adopted hold: one Release gives it back.
        int busy = 0;
        result = InstallLock_Acquire(versionFile.c_str(), &busy) == INSTALLLOCK_HELD &&
                 InstallLock_Release(versionFile.c_str()) == 1 &&
                 InstallLock_IsHeld(versionFile.c_str()) == 0;
        _exit(result ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    char adopted = 0;
    ASSERT_EQ(1, read(told[0], &adopted, 1));
    EXPECT_EQ(1, adopted);
    EXPECT_EQ(std::to_string(child) + "\n", testsupport::ReadFile(lock));
    EXPECT_EQ(1, InstallLock_Forget(versionFile.c_str()));
    EXPECT_EQ(0, InstallLock_IsHeld(versionFile.c_str()));
    EXPECT_TRUE(testsupport::FileExists(lock));
    EXPECT_EQ(INSTALLLOCK_BUSY, InstallLock_Acquire(versionFile.c_str(), &holder));
    EXPECT_EQ(child, holder);
    char next = 1;
    ASSERT_EQ(1, write(go[1], &next, 1));
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int end : {told[0], told[1], go[0], go[1]})
        close(end);
    EXPECT_FALSE(testsupport::FileExists(lock));
    ASSERT_EQ(INSTALLLOCK_HELD, InstallLock_Acquire(versionFile.c_str(), &holder));
    EXPECT_EQ(1, InstallLock_Release(versionFile.c_str()));
}

// What is not a hold handed over is not taken over, and the variable goes
// either way: no variable, a text that is no descriptor, a descriptor of
// another file (left open), a lock file removed since (closed), a lock file
// another process holds (closed).
TEST(InstallLockTest, WhatIsNoHoldHandedOverIsNotTakenOver) {
    testsupport::TempDir dir;
    const std::string versionFile = dir / "game.version";
    unsetenv(INSTALLLOCK_HANDED_OVER);
    EXPECT_EQ(0, InstallLock_Adopt());
    setenv(INSTALLLOCK_HANDED_OVER, "3x", 1);
    EXPECT_EQ(0, InstallLock_Adopt());
    EXPECT_EQ(nullptr, getenv(INSTALLLOCK_HANDED_OVER));

    testsupport::WriteFile(dir / "other.txt", "not a lock\n");
    int other = open((dir / "other.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 3);
    setenv(INSTALLLOCK_HANDED_OVER, std::to_string(other).c_str(), 1);
    EXPECT_EQ(0, InstallLock_Adopt());
    EXPECT_EQ(nullptr, getenv(INSTALLLOCK_HANDED_OVER));
    EXPECT_NE(-1, fcntl(other, F_GETFD)); // still open
    close(other);

    testsupport::WriteFile(versionFile + ".lock", "");
    int removed = open((versionFile + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(removed, 3);
    ASSERT_EQ(0, unlink((versionFile + ".lock").c_str()));
    setenv(INSTALLLOCK_HANDED_OVER, std::to_string(removed).c_str(), 1);
    EXPECT_EQ(0, InstallLock_Adopt());
    EXPECT_EQ(-1, fcntl(removed, F_GETFD));

    pid_t child = HoldInChild(versionFile);
    ASSERT_GT(child, 0);
    int theirs = open((versionFile + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(theirs, 3);
    setenv(INSTALLLOCK_HANDED_OVER, std::to_string(theirs).c_str(), 1);
    EXPECT_EQ(0, InstallLock_Adopt());
    EXPECT_EQ(-1, fcntl(theirs, F_GETFD));
    EXPECT_EQ(0, InstallLock_IsHeld(versionFile.c_str()));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace
