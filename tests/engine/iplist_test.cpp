// IP list (attempts, retries, expiry and the cap, with an injected clock) and
// IP filter (checked against a brute-force oracle on random overlapping ranges).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/ipfilter.h"
#include "engine/ipfilter_internal.h"
#include "engine/iplist.h"
#include "engine/iplist_internal.h"
#include "net/socket.h"
#include "tests/support/log_capture.h"

namespace {

double Now(void *context) {
    return *static_cast<double *>(context);
}

class IPListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IPList_Create(&list);
        IPList_SetClock(list, Now, &now);
    }
    void TearDown() override { IPList_Destroy(&list); }
    IPListMemberStruct *Add(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int port) {
        uint8_t address[4] = {a, b, c, d};
        IPListMemberStruct *member = nullptr;
        EXPECT_EQ(1, IPList_AddMember(&member, list, address, port));
        return member;
    }
    IPListStruct *list = nullptr;
    double now = 100.0;
};

TEST_F(IPListTest, DuplicatesKeepOrReplaceThePort) {
    IPListMemberStruct *m = Add(10, 0, 0, 1, 6881);
    EXPECT_EQ(m, Add(10, 0, 0, 1, 0));
    EXPECT_EQ(6881, m->Port);
    IPListMemberStruct *picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(1, m->Attempts);
    EXPECT_EQ(m, Add(10, 0, 0, 1, 7000));
    EXPECT_EQ(7000, m->Port);
    EXPECT_EQ(0, m->Attempts);
    EXPECT_EQ(3, m->Hits);

    IPList_SetComparePorts(list, 1);
    EXPECT_NE(m, Add(10, 0, 0, 1, 8000)); // another port is another member now
    int count = 0;
    IPList_GetCount(list, &count);
    EXPECT_EQ(2, count);
    IPListMemberStruct *found = nullptr;
    uint8_t address[4] = {10, 0, 0, 1};
    ASSERT_EQ(1, IPList_Find(address, list, &found, 1, 8000));
    EXPECT_EQ(8000, found->Port);
    ASSERT_EQ(1, IPList_Find(address, list, &found, 1, 0)); // any port: the first listed
    EXPECT_EQ(m, found);
}

// Clear unlinks every member: none is found or pending afterwards, and the
// list takes new members as a fresh one does.
TEST_F(IPListTest, ClearLeavesAnEmptyListThatStillWorks) {
    for (int i = 1; i <= 40; i++)
        Add(10, 0, 1, (uint8_t)i, 6881);
    ASSERT_EQ(1, IPList_Clear(list));
    int count = -1;
    IPList_GetCount(list, &count);
    EXPECT_EQ(0, count);
    IPListMemberStruct *found = nullptr;
    uint8_t address[4] = {10, 0, 1, 7};
    EXPECT_EQ(0, IPList_Find(address, list, &found, 0, 0));
    EXPECT_EQ(0, IPList_GetNextPending(list, &found));
    IPListMemberStruct *again = Add(10, 0, 1, 7, 7000);
    ASSERT_EQ(1, IPList_GetNextPending(list, &found));
    EXPECT_EQ(again, found);
    IPList_GetCount(list, &count);
    EXPECT_EQ(1, count);
}

TEST_F(IPListTest, RetriesAreBoundedAndSpaced) {
    IPListMemberStruct *m = Add(10, 0, 0, 2, 1);
    IPListMemberStruct *picked = nullptr;
    int picks = 0;
    for (int step = 0; step < 20; step++) {
        if (IPList_GetNextPending(list, &picked)) {
            picks++;
            IPList_SetState(list, IPLIST_STATE_FAILED, picked); // the connect failed
        }
        now += 31;
    }
    EXPECT_EQ(4, picks);
    // A pick inside the retry interval is refused.
    IPList_ResetStates(list);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    IPList_SetState(list, IPLIST_STATE_FAILED, m);
    now += 10;
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
    // A normally closed member is not picked again.
    now += 30;
    IPList_SetState(list, IPLIST_STATE_CLOSED, m);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
}

// Once a pick has found nothing due, the list says so without a walk until
// its earliest retry, unless something since could make an address due: one
// added, a state set (an accepted connection that failed is due at once), a
// setting changed.
TEST_F(IPListTest, NothingDueHoldsUntilTheEarliestRetryOrAChange) {
    IPListMemberStruct *tried = Add(10, 0, 0, 1, 1);
    IPListMemberStruct *picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    IPList_SetState(list, IPLIST_STATE_FAILED, tried);
    now += 10;
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(0, IPList_MayHaveDue(list));
    IPListMemberStruct *added = Add(10, 0, 0, 2, 1);
    EXPECT_EQ(1, IPList_MayHaveDue(list));
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(added, picked);
    IPList_SetState(list, IPLIST_STATE_CONNECTED, added);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(0, IPList_MayHaveDue(list));
    IPListMemberStruct *accepted = Add(10, 0, 0, 3, 1);
    IPList_SetState(list, IPLIST_STATE_CONTACT, accepted);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
    IPList_SetState(list, IPLIST_STATE_FAILED, accepted);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(accepted, picked);
    IPList_SetState(list, IPLIST_STATE_CONNECTED, accepted);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
    IPList_SetRetryInterval(list, 5);
    EXPECT_EQ(1, IPList_MayHaveDue(list));
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(tried, picked);
    IPList_SetState(list, IPLIST_STATE_FAILED, tried);
    EXPECT_EQ(0, IPList_GetNextPending(list, &picked));
    now += 5;
    EXPECT_EQ(0, IPList_MayHaveDue(list)); // the retry interval has to be passed
    now += 0.5;
    EXPECT_EQ(1, IPList_MayHaveDue(list));
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(tried, picked);
}

TEST_F(IPListTest, NeverTriedFirstThenFewestAttempts) {
    IPListMemberStruct *a = Add(10, 0, 0, 1, 1);
    IPListMemberStruct *picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(a, picked);
    IPList_SetState(list, IPLIST_STATE_FAILED, a);
    now += 60;
    IPListMemberStruct *b = Add(10, 0, 0, 9, 1);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(b, picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(a, picked);
}

// Only the attempts a host left to their time-out count against it: a host
// that took the connection and failed the handshake (busy, or holding its
// peers off a while) goes again, once its retry interval has passed, as one
// never tried; one that never answered waits behind every untried address.
TEST_F(IPListTest, AnAddressThatAnsweredIsNotLeftBehindUntriedOnes) {
    IPListMemberStruct *live = Add(10, 0, 0, 1, 1);
    IPListMemberStruct *silent = Add(10, 0, 0, 2, 1);
    IPListMemberStruct *untried = Add(10, 0, 0, 3, 1);
    IPListMemberStruct *picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    ASSERT_EQ(live, picked);
    IPList_SetAnswered(live, list);
    IPList_SetState(list, IPLIST_STATE_FAILED, live);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    ASSERT_EQ(silent, picked);
    IPList_SetState(list, IPLIST_STATE_FAILED, silent);
    now += 60;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(live, picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(untried, picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(silent, picked);
}

// Among addresses never tried, those of a network (/24) with none on its way
// or failed go first: a run of one network's addresses that never answer does
// not hold up an address listed after them. Once every network has one, the
// fewest of them wins, then list order.
TEST_F(IPListTest, ConnectsSpreadOverNetworksBeforeRetryingOne) {
    std::vector<IPListMemberStruct *> first, second;
    for (uint8_t d = 1; d <= 3; d++) {
        first.push_back(Add(10, 0, 1, d, 1));
        second.push_back(Add(10, 0, 2, d, 1));
    }
    IPListMemberStruct *last = Add(10, 9, 9, 9, 1);
    IPListMemberStruct *picked = nullptr;
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked)); // on its way
    EXPECT_EQ(first[0], picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(second[0], picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(last, picked);
    // Every network has one on its way; the one that connected no longer counts.
    IPList_SetConnected(second[0], list);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(second[1], picked);
    // A failed one counts like one on its way: first has one, second one.
    IPList_SetState(list, IPLIST_STATE_FAILED, first[0]);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(first[1], picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(second[2], picked);
    ASSERT_EQ(1, IPList_GetNextPending(list, &picked));
    EXPECT_EQ(first[2], picked);
}

// The verbose expiry line names the peer by its id's printable form: the
// leading printable characters, a blank, and the whole id in hexadecimal.
TEST_F(IPListTest, VerboseExpiryShowsThePeerIdInPrintableForm) {
    testsupport::EnsureAlertLog();
    testsupport::CaptureAlerts();
    list->Verbose = 1;
    IPListMemberStruct *m = Add(10, 0, 0, 7, 6881);
    const uint8_t id[20] = {'-',  'V', 'X',  '0', '0', '8', '1', '-', 'a', 'b',
                            0x01, 'c', 0xFF, 0,   0,   0,   0,   0,   0,   0x7F};
    IPList_SetPeerId(m, id);
    IPList_SetState(list, IPLIST_STATE_FAILED, m);
    now += 3601;
    testsupport::ClearAlerts();
    IPList_Expire(list);
    EXPECT_TRUE(testsupport::AlertSeen("[10.0.0.7:6881 (6881)]")) << testsupport::AlertText();
    EXPECT_TRUE(testsupport::AlertSeen("[-VX0081-ab 2D5658303038312D61620163FF0000000000007F]"))
        << testsupport::AlertText();
    testsupport::StopAlertCapture();
}

TEST_F(IPListTest, ExpirySparesConnectedMembers) {
    IPListMemberStruct *connected = Add(10, 0, 0, 1, 1);
    IPList_SetConnected(connected, list);
    Add(10, 0, 0, 2, 1); // never tried
    IPListMemberStruct *tried = Add(10, 0, 0, 3, 1);
    IPList_SetState(list, IPLIST_STATE_FAILED, tried);
    now += 3599;
    IPList_Expire(list);
    int count = 0;
    IPList_GetCount(list, &count);
    EXPECT_EQ(3, count);
    now += 2;
    IPList_Expire(list);
    IPList_GetCount(list, &count);
    EXPECT_EQ(1, count);
    uint8_t address[4] = {10, 0, 0, 1};
    IPListMemberStruct *found = nullptr;
    EXPECT_EQ(1, IPList_Find(address, list, &found, 1, 0));
    // The list still works after removals (its seek index was rebuilt).
    Add(10, 0, 0, 0, 1);
    Add(10, 0, 0, 5, 1);
    IPList_GetCount(list, &count);
    EXPECT_EQ(3, count);
    EXPECT_EQ(0, list->Members->Address[3]);
}

TEST_F(IPListTest, FloodStaysUnderTheCapAndSorted) {
    IPList_SetMaxMembers(list, 1000);
    IPListMemberStruct *keep = Add(1, 2, 3, 4, 1);
    IPList_SetConnected(keep, list);
    std::mt19937 rng(7);
    // Every third member learns a peer id, one of 500 (so several members
    // share one); some learn another later, or none again.
    auto idOf = [](uint32_t n) {
        std::array<uint8_t, 20> id = {'-', 'T', 'T'};
        memcpy(id.data() + 16, &n, 4);
        return id;
    };
    std::vector<IPListMemberStruct *> named;
    for (int i = 0; i < 20000; i++) {
        uint32_t value = rng();
        IPListMemberStruct *member = nullptr;
        uint8_t address[4];
        Socket_HostToNet32(address, &value);
        ASSERT_EQ(1, IPList_AddMember(&member, list, address, 1));
        if (i % 3 == 0)
            IPList_SetPeerId(member, idOf(rng() % 500).data());
        if (i % 50 == 0) {
            named.clear();
            for (IPListMemberStruct *m = list->Members; m; m = m->Next)
                named.push_back(m);
            IPListMemberStruct *renamed = named[rng() % named.size()];
            const std::array<uint8_t, 20> none = {};
            IPList_SetPeerId(renamed, i % 100 == 0 ? none.data() : idOf(rng() % 500).data());
        }
    }
    int count = 0;
    IPList_GetCount(list, &count);
    EXPECT_LE(count, 1000);
    uint8_t address[4] = {1, 2, 3, 4};
    IPListMemberStruct *found = nullptr;
    EXPECT_EQ(1, IPList_Find(address, list, &found, 1, 0));
    int seen = 0;
    for (IPListMemberStruct *m = list->Members; m && m->Next; m = m->Next, seen++)
        ASSERT_LE(m->Key, m->Next->Key);
    EXPECT_EQ(count - 1, seen);
    // Every member left is found by its address, and only those are indexed;
    // by its peer id the first listed of that id is.
    EXPECT_EQ(1, IPList_CheckInvariants(list));
    int identified = 0;
    for (IPListMemberStruct *m = list->Members; m; m = m->Next) {
        ASSERT_EQ(1, IPList_Find(m->Address, list, &found, 1, 0));
        ASSERT_EQ(m->Key, found->Key);
        if (m->PeerId[0] == 0)
            continue;
        identified++;
        IPListMemberStruct *first = list->Members;
        while (memcmp(first->PeerId, m->PeerId, 20) != 0)
            first = first->Next;
        ASSERT_EQ(1, IPList_FindByPeerId(m->PeerId, list, &found));
        ASSERT_EQ(first, found);
    }
    EXPECT_GT(identified, 100);
    EXPECT_EQ(0, IPList_FindByPeerId(idOf(500).data(), list, &found));
}

TEST_F(IPListTest, CountThatDisagreesWithTheMembersStopsTheProgram) {
    Add(10, 0, 0, 2, 1);
    Add(10, 0, 0, 1, 1);
    EXPECT_EQ(1, IPList_CheckInvariants(list));
    list->Count = 3;
    EXPECT_DEATH(IPList_CheckInvariants(list),
                 "IP list totals mismatch \\(count 2 != 3, ordered 1\\)");
    list->Count = 2;
}

struct Range {
    uint32_t start, end;
};

TEST(IPFilter, MatchesBruteForceOracle) {
    std::random_device device;
    unsigned seed = device();
    printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    IPFilterStruct *filter = nullptr;
    IPFilter_Create(&filter);
    std::vector<Range> ranges;
    for (int i = 0; i < 300; i++) {
        uint32_t start = rng() % 100000, width = (i % 10 == 0) ? rng() % 50000 : rng() % 500;
        ranges.push_back({start, start + width});
        uint8_t a[4], b[4];
        Socket_HostToNet32(a, &ranges.back().start);
        Socket_HostToNet32(b, &ranges.back().end);
        IPFilter_AddRule(filter, a, b, "random");
    }
    for (int probe = 0; probe < 20000; probe++) {
        uint32_t key = rng() % 160000;
        bool covered = false;
        for (const Range &r : ranges)
            covered |= r.start <= key && key <= r.end;
        uint8_t address[4];
        Socket_HostToNet32(address, &key);
        ASSERT_EQ(covered ? 0 : 1, IPFilter_Check(filter, address, 0))
            << "key " << key << " seed " << seed;
    }
    IPFilter_Destroy(&filter);
}

TEST(IPFilter, RulesAndLocalAddresses) {
    IPFilterStruct *filter = nullptr;
    IPFilter_Create(&filter);
    uint8_t one[4] = {192, 0, 2, 7}, next[4] = {192, 0, 2, 8};
    EXPECT_EQ(1, IPFilter_Check(filter, one, 0)); // no rules: allowed
    IPFilter_AddRule(filter, one, one, "single");
    IPFilter_AddRule(filter, one, one, "again");
    EXPECT_EQ(1, filter->RuleCount);
    EXPECT_EQ(0, IPFilter_Check(filter, one, 0));
    EXPECT_EQ(1, IPFilter_Check(filter, next, 0));
    IPFilter_AddLocalIP(filter);
    uint8_t local[4];
    for (int n = 0; Socket_GetHostAddress(n, local); n++)
        EXPECT_EQ(0, IPFilter_Check(filter, local, 0));
    IPFilter_Clear(filter);
    EXPECT_EQ(1, IPFilter_Check(filter, one, 0));
    IPFilter_Destroy(&filter);
}

} // namespace
