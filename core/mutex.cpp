// The core runtime's mutex and manual-reset event on Linux futexes. The mutex is a
// non-recursive lock word (0 free, 1 held, 2 held with waiters) that a caller
// finding it taken polls for about a microsecond before it sleeps; it records the
// last locker's file and line for stall reports, unbalanced releases and a close
// while threads still wait, readable from any thread while a holder writes them.
#include <atomic>
#include <climits>
#include <ctime>
#include <new>

#include "core/mutex.h"
#include "core/zyl.h"
#include "platform/futex.h"

static const char kMutexTag[] = "MutexStruct";
static const char kEventTag[] = "EventStruct";

// Three cache lines: what every caller only reads, the lock word with what its
// holder writes, and the counts that sleeping waiters update, so that neither a
// caller's checks nor a waiter's counting takes the lock word's line from the holder.
enum { kCacheLine = 64 };

struct alignas(kCacheLine) MutexStruct {
    const char *Tag;
    void *Block;      // the allocation the record was aligned in
    int Statistics;   // log flag 0x4000 at creation
    int StallReports; // 1: report waits longer than StallMilliseconds
    int StallMilliseconds;
    alignas(kCacheLine) std::atomic<uint32_t> State; // 0 free, 1 held, 2 held and maybe waiters
    // The last locker, written by the holder only but read by any thread (a
    // waiter's stall report, an unbalanced release) while a new holder may be
    // recording itself: LastSequence is odd while the pair is being written,
    // so that a reader takes the file and line of one and the same call.
    std::atomic<uint32_t> LastSequence;
    std::atomic<const char *> LastFile;
    std::atomic<int> LastLine;
    alignas(kCacheLine) std::atomic<int> Waiting; // threads asleep in Mutex_Lock
    std::atomic<int64_t> LockCalls;               // counted with Statistics on
    std::atomic<int64_t> Retries;                 // sleeps of contended lock calls
    std::atomic<int64_t> Contended;               // lock calls that had to wait
};

struct EventStruct {
    const char *Tag;
    std::atomic<uint32_t> State; // bit 0: set; above it, a count of sets (generation)
    std::atomic<int> Waiting;
};

namespace {

// A lock call that waits this long prints a stall report naming the last locker.
const int kStallMilliseconds = 1000;
// A contended lock call polls the word this many times, kSpinPauses pause
// instructions apart (about 20 ns each on the machines measured), before it
// sleeps: a futex sleep and wake-up cost several microseconds of system calls,
// far more than the short sections this mutex guards. Longer polls measured slower
// with four threads on one mutex (mutex_contended): each poll takes a shared copy
// of the holder's line.
const int kSpinCount = 30;
const int kSpinPauses = 2;

int64_t NowMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Records the caller as the last locker; the holder's call only, so writers
// never overlap. On x86 these are plain stores to the lock word's line, which
// the holder has just taken.
inline void RecordLocker(MutexStruct *m, const char *file, int line) {
    uint32_t sequence = m->LastSequence.load(std::memory_order_relaxed);
    m->LastSequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m->LastFile.store(file, std::memory_order_relaxed);
    m->LastLine.store(line, std::memory_order_relaxed);
    m->LastSequence.store(sequence + 2, std::memory_order_release);
}

struct Locker {
    const char *File;
    int Line;
};

// The last locker as one pair, from any thread. A holder records itself in a
// few instructions; should the reader keep meeting writes (a preempted
// writer), it gives up after a while and takes the pair as it found it, which
// is still a file and a line that some call passed.
Locker LastLocker(const MutexStruct *m) {
    Locker seen = {nullptr, 0};
    for (int tries = 0; tries < 1000; tries++) {
        uint32_t before = m->LastSequence.load(std::memory_order_acquire);
        seen.File = m->LastFile.load(std::memory_order_relaxed);
        seen.Line = m->LastLine.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && m->LastSequence.load(std::memory_order_relaxed) == before)
            break;
        CpuRelax();
    }
    return seen;
}

// Polls a taken word for a short while; 1 when it took the lock. Taking it as 1
// leaves sleepers asleep only until their waker's next try: a woken waiter finding
// the word at 1 sets 2 again before it sleeps.
int LockSpin(MutexStruct *m) {
    for (int i = 0; i < kSpinCount; i++) {
        for (int pause = 0; pause < kSpinPauses; pause++)
            CpuRelax();
        uint32_t seen = m->State.load(std::memory_order_relaxed);
        if (seen == 0 && m->State.compare_exchange_weak(seen, 1, std::memory_order_acquire))
            return 1;
    }
    return 0;
}

// Polls, then waits in futex sleeps; 1 when locked, 0 when the time ran out.
// Kept out of line so that the uncontended path saves no registers.
__attribute__((noinline)) int LockSlow(MutexStruct *m, int milliseconds, const char *file,
                                       int line) {
    if (milliseconds == 0)
        return 0;
    int64_t start = -1; // read before the first sleep: most contended calls never sleep
    int64_t elapsed = 0;
    int64_t sleeps = 0;
    int stalled = 0;
    int locked = LockSpin(m);
    while (!locked) {
        // A word already at 2 is held: sleep without writing the holder's line.
        if (m->State.load(std::memory_order_relaxed) != 2 &&
            m->State.exchange(2, std::memory_order_acquire) == 0) {
            locked = 1;
            break;
        }
        int64_t wait = -1;
        if (milliseconds > 0) {
            wait = milliseconds - elapsed;
            if (wait <= 0)
                break;
        }
        if (m->StallReports && !stalled) {
            int64_t untilStall = m->StallMilliseconds - elapsed;
            if (untilStall < 1)
                untilStall = 1;
            if (wait < 0 || untilStall < wait)
                wait = untilStall;
        }
        if (start < 0)
            start = NowMilliseconds();
        // Counted around the sleep only, on a line of its own, for the check at
        // close and Mutex_GetWaiting; a release never reads it.
        m->Waiting.fetch_add(1, std::memory_order_relaxed);
        int result = Futex_Wait(&m->State, 2, wait);
        m->Waiting.fetch_sub(1, std::memory_order_relaxed);
        sleeps++;
        if (result != 0 && result != ETIMEDOUT && result != EINTR) {
            ZYL_FATAL_AT(file, line, "Unable to lock mutex (%d:%.8X) from %s/%d\n", result, result,
                         file, line);
        }
        elapsed = NowMilliseconds() - start;
        if (m->StallReports && !stalled && elapsed >= m->StallMilliseconds) {
            stalled = 1;
            Locker last = LastLocker(m);
            Zyl_Print("Mutex lock [0x%p] stall encountered (%d) %s/%d (previous %s/%d)\n",
                      (void *)m, (int)elapsed, file, line, last.File, last.Line);
        }
    }
    if (m->Statistics) {
        m->Contended.fetch_add(1, std::memory_order_relaxed);
        m->Retries.fetch_add(sleeps, std::memory_order_relaxed);
    }
    if (stalled) {
        Locker last = LastLocker(m);
        Zyl_Print("Mutex lock [0x%p] stall released (%d) %s/%d (previous %s/%d)\n", (void *)m,
                  (int)(NowMilliseconds() - start), file, line, last.File, last.Line);
    }
    return locked;
}

} // namespace

int Mutex_Create(MutexStruct **mutex) {
    ZYL_CHECK_PTR(mutex);
    // The heap gives 16-byte alignment: take a line more and align inside it.
    void *block = ZYL_ALLOC(sizeof(MutexStruct) + kCacheLine);
    uintptr_t aligned = ((uintptr_t)block + kCacheLine - 1) & ~(uintptr_t)(kCacheLine - 1);
    MutexStruct *m = new ((void *)aligned) MutexStruct();
    m->Block = block;
    m->Tag = kMutexTag;
    m->LastFile.store("Unknown", std::memory_order_relaxed);
    m->Statistics = (Zyl_GetLogFlags() & ZYL_LOG_MUTEX_STATS) != 0;
    m->StallReports = 1;
    m->StallMilliseconds = kStallMilliseconds;
    *mutex = m;
    return 1;
}

int Mutex_Lock(MutexStruct *mutex, int milliseconds, const char *file, int line) {
    ZYL_CHECK_TAG(mutex, kMutexTag);
    if (mutex->Statistics)
        mutex->LockCalls.fetch_add(1, std::memory_order_relaxed);
    uint32_t expected = 0;
    if (!mutex->State.compare_exchange_strong(expected, 1, std::memory_order_acquire) &&
        !LockSlow(mutex, milliseconds, file, line))
        return 0;
    RecordLocker(mutex, file, line);
    return 1;
}

int Mutex_Unlock(MutexStruct *mutex, const char *file, int line) {
    ZYL_CHECK_TAG(mutex, kMutexTag);
    // One exchange, not a compare loop: waiters keep setting 2 while the lock is
    // held, and each of those writes would fail a compare and cost another try.
    // Releasing a free mutex writes the 0 it already holds.
    uint32_t state = mutex->State.exchange(0, std::memory_order_seq_cst);
    if (state == 0) {
        Locker last = LastLocker(mutex);
        Zyl_Print("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n",
                  mutex->Waiting.load(), 1, 1, file, line, last.File, last.Line);
        return 0;
    }
    // Nothing of the record is read after the exchange: the thread that takes
    // the lock next may close the mutex at once. The wake-up only names the
    // word's address, which the kernel never reads through. A word at 2 may
    // have no sleeper left (the last one took the lock as 2): that costs one
    // wake-up call that finds nobody.
    if (state == 2)
        Futex_Wake(&mutex->State, 1);
    return 1;
}

int Mutex_SetStallReport(MutexStruct *mutex, int on, int milliseconds) {
    ZYL_CHECK_TAG(mutex, kMutexTag);
    mutex->StallReports = on ? 1 : 0;
    mutex->StallMilliseconds = milliseconds > 0 ? milliseconds : 1;
    return 1;
}

int Mutex_GetWaiting(MutexStruct *mutex) {
    ZYL_CHECK_TAG(mutex, kMutexTag);
    return mutex->Waiting.load();
}

int Mutex_Close(MutexStruct **mutex) {
    ZYL_CHECK_PTR(mutex);
    MutexStruct *m = *mutex;
    if (!m)
        return 1;
    ZYL_CHECK_TAG(m, kMutexTag);
    Locker last = LastLocker(m);
    if (m->Statistics) {
        int64_t contended = m->Contended.load();
        if (contended != 0)
            Zyl_Print("Mutex closed, total of %I64d locks (%I64d spins of %I64d loops avg) [last "
                      "call at %s/%d]\n",
                      m->LockCalls.load(), contended, m->Retries.load() / contended, last.File,
                      last.Line);
        else
            Zyl_Print("Mutex closed, total of %I64d locks (no spins) [last call at %s/%d]\n",
                      m->LockCalls.load(), last.File, last.Line);
    }
    int waiting = m->Waiting.load();
    if (waiting > 0) {
        ZYL_FATAL("Mutex closed while lock pending (%d) and active (%d) [last call at %s/%d]\n",
                  waiting, m->State.load() != 0 ? 1 : 0, last.File, last.Line);
    }
    m->Tag = Zyl_DeadTag;
    void *block = m->Block;
    ZYL_FREE(block, sizeof(MutexStruct) + kCacheLine);
    *mutex = nullptr;
    return 1;
}

int Event_Create(EventStruct **event) {
    ZYL_CHECK_PTR(event);
    EventStruct *e = ZYL_NEW(EventStruct);
    e->Tag = kEventTag;
    *event = e;
    return 1;
}

int Event_Set(EventStruct *event, int state) {
    ZYL_CHECK_TAG(event, kEventTag);
    if (state == 1) {
        // A new generation: a waiter that was asleep when the event was set is
        // released even if the event is reset before it runs. An event already
        // set has nobody asleep on it (a waiter sleeps only on a clear word, and
        // the set that set it woke every sleeper): its word is written back
        // unchanged, so that the thread clearing it still sees what this one
        // wrote before, and nobody is woken. A worker's flag raised on every
        // release of a lock thus costs no system call while it is up.
        uint32_t old = event->State.load(std::memory_order_relaxed);
        uint32_t next = 0;
        do
            next = (old & 1) ? old : (((old >> 1) + 1) << 1) | 1;
        while (!event->State.compare_exchange_weak(old, next));
        // Nothing of the record is read after the new generation shows: a
        // waiter it releases may close the event at once.
        if (next != old)
            Futex_Wake(&event->State, INT_MAX);
    } else {
        event->State.fetch_and(~1u);
    }
    return 1;
}

int Event_Wait(EventStruct *event, int *signalled, int milliseconds, const char *file, int line) {
    ZYL_CHECK_TAG(event, kEventTag);
    ZYL_CHECK_PTR(signalled);
    *signalled = 0;
    uint32_t seen = event->State.load();
    if (seen & 1) {
        *signalled = 1;
        return 1;
    }
    if (milliseconds == 0)
        return 1;
    event->Waiting.fetch_add(1);
    int64_t start = NowMilliseconds();
    int result = 1;
    for (;;) {
        uint32_t now = event->State.load();
        if ((now & 1) || (now >> 1) != (seen >> 1)) {
            *signalled = 1;
            break;
        }
        seen = now;
        int64_t wait = -1;
        if (milliseconds > 0) {
            wait = milliseconds - (NowMilliseconds() - start);
            if (wait <= 0)
                break;
        }
        int error = Futex_Wait(&event->State, seen, wait);
        if (error != 0 && error != ETIMEDOUT && error != EINTR) {
            if (milliseconds < 0) {
                ZYL_FATAL_AT(file, line, "Unable to get signal (%d 0x%.8X)\n", error, error);
            }
            result = 0;
            break;
        }
    }
    event->Waiting.fetch_sub(1);
    return result;
}

int Event_GetWaiting(EventStruct *event) {
    ZYL_CHECK_TAG(event, kEventTag);
    return event->Waiting.load();
}

int Event_Poll(EventStruct *event, int *signalled) {
    return Event_Wait(event, signalled, 0, __FILE__, __LINE__);
}

int Event_Close(EventStruct **event) {
    ZYL_CHECK_PTR(event);
    EventStruct *e = *event;
    if (!e)
        return 1;
    ZYL_CHECK_TAG(e, kEventTag);
    e->Tag = Zyl_DeadTag;
    ZYL_FREE(e, sizeof(EventStruct));
    *event = nullptr;
    return 1;
}
