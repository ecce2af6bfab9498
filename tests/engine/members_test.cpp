// The manager's member list: references that keep a closed download alive,
// trackers that hold it, iteration past tagged members, the per-cycle step and
// the statistics, and the stop's bound on a tracker that never finishes.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "engine/base.h"
#include "engine/manager.h"
#include "engine/tracker.h"
#include "tests/engine/manager_support.h"
#include "tests/support/support.h"

using enginetest::ManagerFixture;
using testsupport::AlertSeen;

namespace {

// The tests take members through add, close, release and close pass, then ask the manager by
// address whether each is still listed. Closing only tags a member. A later pass frees it once its
// references are given back and its tracker is idle, or once the pass is forced. That pass is
// called directly, reached through the per-cycle step, or run during a stop. The last two tests
// stop the manager from a second thread, so the test thread can watch the wait and end it through
// the clock or the tracker.
class MemberTest : public ManagerFixture {
  protected:
    // Goes from member to base to tracker without checking either call, so the member must still
    // be in the list when this is used.
    TrackerStruct *TrackerOf(ManagerMemberStruct *member) {
        BaseStruct *base = nullptr;
        ManagerMember_GetBase(member, &base);
        TrackerStruct *tracker = nullptr;
        Base_GetTracker(base, &tracker);
        return tracker;
    }
    // Starts at -1 so that a call which writes nothing cannot pass for an empty list.
    int Count() {
        int count = -1;
        Manager_GetMemberCount(manager_, &count);
        return count;
    }
};

PORTICO_SUITE_LABELS(MemberTest, "threaded");

TEST_F(MemberTest, AClosedMemberStaysWhileHeld) {
    ManagerMemberStruct *member = nullptr;
    ASSERT_EQ(1, Manager_AddMember(manager_, &member));
    BaseStruct *base = nullptr;
    ASSERT_EQ(1, ManagerMember_GetBase(member, &base));
    ManagerStruct *parent = nullptr;
    Base_GetParent(base, &parent);
    EXPECT_EQ(manager_, parent);
    ASSERT_EQ(1, Manager_CloseMember(manager_, member));
    Manager_CloseTaggedMembers(manager_, 0);
    EXPECT_EQ(1, Manager_IsMember(manager_, member)); // the adder still holds it
    ManagerMemberStruct *first = nullptr;
    EXPECT_EQ(0, Manager_GetFirstMember(manager_, &first)); // but iteration skips it
    // Releasing sets the caller's pointer to null, so the address is copied first. After the next
    // pass it serves only as a value to look up and must not be dereferenced.
    ManagerMemberStruct *held = member;
    Manager_ReleaseMember(manager_, &member);
    EXPECT_EQ(nullptr, member);
    Manager_CloseTaggedMembers(manager_, 0);
    EXPECT_EQ(0, Manager_IsMember(manager_, held));
    EXPECT_EQ(0, Count());
}

TEST_F(MemberTest, AnActiveTrackerHoldsAClosedMemberUntilForced) {
    struct Case {
        int force;
        int idleFirst; // the tracker finishes before the close pass
        int freed;
        bool forcedLine;
    } cases[] = {{0, 0, 0, false}, {0, 1, 1, false}, {1, 0, 1, true}};
    // In the case {0, 1, 1, false} the tracker goes idle before an unforced pass, so the member is
    // gone, 1 - 0 gives freed = 1, and no forced line is logged.
    for (const Case &c : cases) {
        // Keeps the forced-line check below to the alerts of its own case.
        testsupport::ClearAlerts();
        ManagerMemberStruct *member = nullptr;
        Manager_AddMember(manager_, &member);
        Tracker_SetHoldActive(TrackerOf(member), 1);
        ManagerMemberStruct *held = member;
        Manager_CloseMember(manager_, member);
        if (c.idleFirst)
            Tracker_SetHoldActive(TrackerOf(member), 0);
        Manager_ReleaseMember(manager_, &member);
        Manager_CloseTaggedMembers(manager_, c.force);
        EXPECT_EQ(c.freed, 1 - Manager_IsMember(manager_, held)) << c.force << c.idleFirst;
        EXPECT_EQ(c.forcedLine, AlertSeen("Forced close on [")) << c.force << c.idleFirst;
        // The member is still listed in this branch, which is why its tracker can be reached
        // through the saved address.
        if (!c.freed) {
            // Idle at last: the next cycle's close pass frees it.
            Tracker_SetHoldActive(TrackerOf(held), 0);
            int trackers = -1;
            Manager_ProcessMembers(manager_, &trackers, 0);
            EXPECT_EQ(0, trackers);
            EXPECT_EQ(0, Manager_IsMember(manager_, held));
        }
    }
    EXPECT_EQ(0, Count());
}

TEST_F(MemberTest, IterationSkipsTaggedMembers) {
    std::vector<ManagerMemberStruct *> members(5);
    for (ManagerMemberStruct *&m : members)
        Manager_AddMember(manager_, &m);
    Manager_CloseMember(manager_, members[1]);
    Manager_CloseMember(manager_, members[3]);
    std::vector<ManagerMemberStruct *> seen;
    ManagerMemberStruct *m = nullptr;
    // The walk holds the member it stands on and passes that hold along at each step, so a loop
    // run to its end has nothing to release.
    for (int more = Manager_GetFirstMember(manager_, &m); more;
         more = Manager_GetNextMember(manager_, m, &m))
        seen.push_back(m);
    EXPECT_EQ((std::vector<ManagerMemberStruct *>{members[0], members[2], members[4]}), seen);
    // Stopping early: the held member is released by hand.
    ASSERT_EQ(1, Manager_GetFirstMember(manager_, &m));
    Manager_ReleaseMember(manager_, &m);
    for (ManagerMemberStruct *&member : members)
        Manager_ReleaseMember(manager_, &member);
    // Members 1 and 3 are tagged, so 5 - 2 = 3 remain. A reference left on either would keep it
    // listed.
    Manager_CloseTaggedMembers(manager_, 0);
    EXPECT_EQ(3, Count()); // every reference was given back
    int trackers = -1;
    EXPECT_EQ(1, Manager_ProcessMembers(manager_, &trackers, 0));
    EXPECT_EQ(0, trackers);
}

TEST_F(MemberTest, StatisticsOnlyForActiveDownloads) {
    testsupport::ConsoleCapture console;
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager_, &member);
    Manager_PrintStatistics(manager_);
    // This check has to come before the download is made active, because the capture is not
    // cleared between the two prints.
    EXPECT_FALSE(console.Contains("Active connections"));
    BaseStruct *base = nullptr;
    ManagerMember_GetBase(member, &base);
    Base_SetActive(base, 1);
    Manager_PrintStatistics(manager_);
    EXPECT_TRUE(console.Contains("Active connections [In: 0] [Out: 0]\n"));
    EXPECT_TRUE(console.Contains("Bandwidth Incoming [Cur: 0] [Avg: 0] [Max: 0]\n"));
    EXPECT_TRUE(console.Contains("Bandwidth Outgoing [Cur: 0] [Avg: 0] [Max: 0]\n"));
    Manager_ReleaseMember(manager_, &member);
}

TEST_F(MemberTest, AMemberHeldAtDestructionIsReportedAndFreed) {
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager_, &member);
    // The member is freed along with the manager, so the local pointer must not be used or
    // released afterwards.
    Manager_Destroy(&manager_); // the adder never released it
    EXPECT_TRUE(AlertSeen("Manager member instance still in use ("));
    EXPECT_TRUE(AlertSeen(" - 1:1)"));
}

TEST_F(MemberTest, StopDoesNotWaitPastTheBoundForABusyTracker) {
    // With the test clock the bound runs out only when the test moves the time, not while the real
    // sleeps pass.
    UseTestClock();
    Manager_SetVerbose(manager_);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager_, &member);
    Tracker_SetHoldActive(TrackerOf(member), 1); // never finishes its stop announce
    ManagerMemberStruct *held = member;
    Manager_CloseMember(manager_, member);
    Manager_ReleaseMember(manager_, &member);
    ASSERT_EQ(1, Manager_SetActive(manager_, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, Manager_IsMember(manager_, held)); // kept while the tracker works
    // The stop blocks while it waits for the tracker, so it needs its own thread.
    std::thread stopper([this] { Manager_SetActive(manager_, 0); });
    // Polls for up to about five seconds. The clock may move only after the wait has begun, or the
    // bound would be counted from the later time and the stop would not end.
    for (int i = 0; i < 5000 && !AlertSeen("Waiting for active trackers shutdown"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, Manager_IsMember(manager_, held)); // still waiting within the bound
    clock_.Now = clock_.Now + (double)MANAGER_TRACKER_STOP_SECONDS;
    stopper.join();
    EXPECT_TRUE(AlertSeen("Timeout waiting on active trackers shutdown (1)"));
    EXPECT_TRUE(AlertSeen("Forced close on ["));
    EXPECT_EQ(0, Manager_IsMember(manager_, held));
}

TEST_F(MemberTest, StopWaitsForTheStopAnnounces) {
    UseTestClock();
    Manager_SetVerbose(manager_);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager_, &member);
    // Fetched before the release below, which sets the member pointer to null. The member is never
    // closed, so it stays listed and its tracker remains usable.
    TrackerStruct *tracker = TrackerOf(member);
    Tracker_SetHoldActive(tracker, 1);
    Manager_ReleaseMember(manager_, &member);
    ASSERT_EQ(1, Manager_SetActive(manager_, 1));
    // Atomic because the stopper thread writes it while this thread reads it.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        Manager_SetActive(manager_, 0);
        stopped = true;
    });
    for (int i = 0; i < 5000 && !AlertSeen("Waiting for active trackers shutdown"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(stopped.load()); // the announce is still under way
    // The clock stands still in this test, so the tracker going idle is what ends the wait, and no
    // timeout line may appear.
    Tracker_SetHoldActive(tracker, 0);
    stopper.join();
    EXPECT_FALSE(AlertSeen("Timeout waiting on active trackers shutdown"));
    EXPECT_EQ(1, Count()); // paused, not closed: it stays for the next start
}

} // namespace
