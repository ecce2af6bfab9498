// Mutex and event: timed and unlimited waits, unbalanced releases, stall reports,
// statistics, a close while threads wait, and exclusion under contention.
#include <atomic>
#include <cstddef>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/mutex.h"
#include "core/zyl.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"

namespace {

using testing::ExitedWithCode;

void WaitUntilWaiting(MutexStruct *mutex, int count) {
    while (Mutex_GetWaiting(mutex) < count)
        std::this_thread::yield();
}

// A mutex that reports any lock call waiting 1 ms, held from file/line.
MutexStruct *HeldStallReporting(const char *file, int line) {
    MutexStruct *mutex = nullptr;
    Mutex_Create(&mutex);
    Mutex_SetStallReport(mutex, 1, 1);
    Mutex_Lock(mutex, -1, file, line);
    return mutex;
}

PORTICO_SUITE_LABELS(Mutex, "threaded");

TEST(Mutex, TimedLockOnAHeldMutexFails) {
    MutexStruct *mutex = nullptr;
    ASSERT_EQ(Mutex_Create(&mutex), 1);
    EXPECT_EQ(MUTEX_LOCK(mutex), 1);
    EXPECT_EQ(Mutex_Lock(mutex, 0, __FILE__, __LINE__), 0);
    EXPECT_EQ(Mutex_Lock(mutex, 3, __FILE__, __LINE__), 0); // the holder is not admitted again
    std::thread other([mutex] { EXPECT_EQ(Mutex_Lock(mutex, 2, __FILE__, __LINE__), 0); });
    other.join();
    EXPECT_EQ(Mutex_GetWaiting(mutex), 0);
    EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
    EXPECT_EQ(Mutex_Lock(mutex, 0, __FILE__, __LINE__), 1);
    EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
    Mutex_Close(&mutex);
    EXPECT_EQ(mutex, nullptr);
    EXPECT_EQ(Mutex_Close(&mutex), 1); // null is accepted
}

TEST(Mutex, UnlimitedLockWaitsForTheRelease) {
    MutexStruct *mutex = nullptr;
    Mutex_Create(&mutex);
    Mutex_SetStallReport(mutex, 0, 1);
    MUTEX_LOCK(mutex);
    std::atomic<int> got{0};
    std::thread waiter([&] {
        got = MUTEX_LOCK(mutex);
        MUTEX_UNLOCK(mutex);
    });
    WaitUntilWaiting(mutex, 1);
    EXPECT_EQ(got.load(), 0);
    MUTEX_UNLOCK(mutex);
    waiter.join();
    EXPECT_EQ(got.load(), 1);
    Mutex_Close(&mutex);
}

TEST(Mutex, UnbalancedReleaseIsReportedAndChangesNothing) {
    testsupport::ConsoleCapture capture;
    MutexStruct *mutex = nullptr;
    Mutex_Create(&mutex);
    MUTEX_LOCK(mutex);
    MUTEX_UNLOCK(mutex);
    EXPECT_EQ(Mutex_Unlock(mutex, "caller.cpp", 77), 0);
    EXPECT_TRUE(capture.Contains("Unbalanced mutex release (0:1:1) from caller.cpp/77 (previous "
                                 "tests/core/mutex_test.cpp/"));
    EXPECT_EQ(Mutex_Lock(mutex, 0, __FILE__, __LINE__), 1);
    EXPECT_EQ(Mutex_Lock(mutex, 0, __FILE__, __LINE__), 0);
    MUTEX_UNLOCK(mutex);
    Mutex_Close(&mutex);
}

TEST(Mutex, StallReportNamesBothSides) {
    testsupport::ConsoleCapture capture;
    MutexStruct *mutex = HeldStallReporting("holder.cpp", 10);
    std::thread waiter([mutex] {
        Mutex_Lock(mutex, -1, "waiter.cpp", 20);
        MUTEX_UNLOCK(mutex);
    });
    while (!capture.Contains("stall encountered"))
        std::this_thread::yield();
    MUTEX_UNLOCK(mutex);
    waiter.join();
    std::string text = capture.Text();
    EXPECT_NE(text.find("stall encountered ("), std::string::npos);
    EXPECT_NE(text.find(") waiter.cpp/20 (previous holder.cpp/10)\n"), std::string::npos);
    EXPECT_NE(text.find("stall released ("), std::string::npos);
    EXPECT_EQ(text.find("stall encountered"), text.rfind("stall encountered")); // once
    Mutex_Close(&mutex);
}

// A waiter's stall report names the last locker while that locker may still be
// recording itself: here the lock passes to a holder after the waiter's call
// began, and nothing orders the holder's record before the report (the main
// thread learns that the holder has the lock through a relaxed flag, as an
// unrelated thread would come along). ThreadSanitizer reports the record's
// write and the report's read as a race unless the record is shared safely.
TEST(Mutex, AStallReportNamesAHolderThatCameAfterTheWaitBegan) {
    testsupport::ConsoleCapture capture;
    MutexStruct *mutex = HeldStallReporting("first.cpp", 1);
    std::atomic<int> holding{0};
    std::atomic<int> release{0};
    std::thread holder([&] {
        Mutex_Lock(mutex, -1, "holder.cpp", 10);
        holding.store(1, std::memory_order_relaxed);
        while (release.load() == 0)
            std::this_thread::yield();
        Mutex_Unlock(mutex, "holder.cpp", 11);
    });
    WaitUntilWaiting(mutex, 1);
    Mutex_Unlock(mutex, "first.cpp", 2);
    while (holding.load(std::memory_order_relaxed) == 0)
        std::this_thread::yield();
    std::thread waiter([mutex] {
        Mutex_Lock(mutex, -1, "waiter.cpp", 20);
        Mutex_Unlock(mutex, "waiter.cpp", 21);
    });
    while (!capture.Contains("waiter.cpp/20"))
        std::this_thread::yield();
    release = 1;
    holder.join();
    waiter.join();
    EXPECT_TRUE(capture.Contains(") waiter.cpp/20 (previous holder.cpp/10)\n")) << capture.Text();
    Mutex_Close(&mutex);
}

// Short sections are mostly won by polling; a holder that yields now and then
// sends the others to sleep, so releases must wake them (a lost wake-up hangs).
TEST(Mutex, ExclusionUnderContention) {
    for (int yieldEvery : {0, 64}) {
        SCOPED_TRACE(yieldEvery);
        MutexStruct *mutex = nullptr;
        Mutex_Create(&mutex);
        int64_t counter = 0;
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; i++) {
                    MUTEX_LOCK(mutex);
                    counter++;
                    if (yieldEvery != 0 && i % yieldEvery == 0)
                        std::this_thread::yield();
                    MUTEX_UNLOCK(mutex);
                }
            });
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(counter, 80000);
        EXPECT_EQ(Mutex_GetWaiting(mutex), 0);
        Mutex_Close(&mutex);
    }
}

// The thread that takes the mutex next may close it at once: the release must
// not touch the record after the lock word is free. ThreadSanitizer reports a
// read after that point against the close's free.
TEST(Mutex, TheNextHolderMayCloseItRightAfterTheRelease) {
    for (int round = 0; round < 200; round++) {
        MutexStruct *mutex = nullptr;
        Mutex_Create(&mutex);
        MUTEX_LOCK(mutex);
        std::thread next([mine = mutex]() mutable {
            MUTEX_LOCK(mine);
            MUTEX_UNLOCK(mine);
            Mutex_Close(&mine);
        });
        WaitUntilWaiting(mutex, 1);
        MUTEX_UNLOCK(mutex);
        next.join();
    }
}

TEST(MutexDeath, StatisticsAtClose) {
    EXPECT_EXIT(
        {
            Zyl_SetLogOptions(nullptr, ZYL_LOG_CONSOLE | ZYL_LOG_MUTEX_STATS);
            MutexStruct *mutex = nullptr;
            Mutex_Create(&mutex);
            for (int i = 0; i < 3; i++) {
                Mutex_Lock(mutex, -1, "stats.cpp", 5);
                Mutex_Unlock(mutex, "stats.cpp", 6);
            }
            Mutex_Close(&mutex);
            _exit(0);
        },
        ExitedWithCode(0),
        "Mutex closed, total of 3 locks \\(no spins\\) \\[last call at stats.cpp/5\\]");
}

TEST(MutexDeath, CloseWhileAThreadWaitsIsFatal) {
    EXPECT_EXIT(
        {
            MutexStruct *mutex = nullptr;
            Mutex_Create(&mutex);
            Mutex_Lock(mutex, -1, "owner.cpp", 3);
            std::thread([mutex] { Mutex_Lock(mutex, -1, "late.cpp", 4); }).detach();
            WaitUntilWaiting(mutex, 1);
            Mutex_Close(&mutex);
        },
        ExitedWithCode(1),
        "ABORT: Mutex closed while lock pending \\(1\\) and active \\(1\\) \\[last call at "
        "owner.cpp/3\\]");
}

TEST(MutexDeath, ClosedMutexFailsItsCheck) {
    EXPECT_EXIT(
        {
            MutexStruct *mutex = nullptr;
            Mutex_Create(&mutex);
            Mutex_Close(&mutex);
            MUTEX_LOCK(mutex);
        },
        ExitedWithCode(1), "ABORT: Pointer is NULL");
}

// From here on any futex call kills the process (the caller must be a child of
// its own): a path that sleeps or wakes nobody shows it by living on.
void ForbidFutexCalls() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        _exit(2);
}

PORTICO_SUITE_LABELS(Event, "threaded");

TEST(Event, ManualResetSemantics) {
    EventStruct *event = nullptr;
    ASSERT_EQ(Event_Create(&event), 1);
    int signalled = -1;
    EXPECT_EQ(EVENT_WAIT(event, &signalled, 2), 1);
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(Event_Poll(event, &signalled), 1);
    EXPECT_EQ(signalled, 0);
    Event_Set(event, 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(EVENT_WAIT(event, &signalled, -1), 1);
        EXPECT_EQ(signalled, 1);
    }
    Event_Set(event, 0);
    EXPECT_EQ(Event_Poll(event, &signalled), 1);
    EXPECT_EQ(signalled, 0);
    Event_Close(&event);
    EXPECT_EQ(event, nullptr);
}

// Raising an event that is already up (a worker's flag raised on every release
// of a shared lock) must not cost a wake-up call: nobody can be asleep on it.
TEST(Event, SettingASetEventWakesNobody) {
    EXPECT_EXIT(
        {
            EventStruct *event = nullptr;
            Event_Create(&event);
            Event_Set(event, 1);
            ForbidFutexCalls();
            for (int i = 0; i < 3; i++)
                Event_Set(event, 1);
            int signalled = 0;
            EVENT_WAIT(event, &signalled, -1);
            _exit(signalled == 1 ? 0 : 3);
        },
        ExitedWithCode(0), "");
}

TEST(Event, SetWakesEveryWaiter) {
    EventStruct *event = nullptr;
    Event_Create(&event);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    waiters.reserve(3);
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            int signalled = 0;
            EVENT_WAIT(event, &signalled, -1);
            woken += signalled;
        });
    Event_Set(event, 1);
    for (auto &thread : waiters)
        thread.join();
    EXPECT_EQ(woken.load(), 3);
    Event_Close(&event);
}

TEST(Event, ASetDuringTheWaitIsSeenEvenIfResetAtOnce) {
    EventStruct *event = nullptr;
    Event_Create(&event);
    int signalled = -1;
    std::thread waiter([&] { EVENT_WAIT(event, &signalled, -1); });
    while (Event_GetWaiting(event) == 0)
        std::this_thread::yield();
    Event_Set(event, 1);
    Event_Set(event, 0);
    waiter.join();
    EXPECT_EQ(signalled, 1);
    Event_Close(&event);
}

// As with the mutex: a waiter that the set releases may close the event at once.
TEST(Event, AReleasedWaiterMayCloseItRightAfterTheSet) {
    for (int round = 0; round < 200; round++) {
        EventStruct *event = nullptr;
        Event_Create(&event);
        std::thread waiter([mine = event]() mutable {
            int signalled = 0;
            EVENT_WAIT(mine, &signalled, -1);
            EXPECT_EQ(signalled, 1);
            Event_Close(&mine);
        });
        while (Event_GetWaiting(event) == 0)
            std::this_thread::yield();
        Event_Set(event, 1);
        waiter.join();
    }
}

} // namespace
