// Traffic shaper: rate set-up, borrowing and denial, allowances, spans across
// midnight, the per-leaf refill remainder, and the configuration loader. Time
// comes from an injected clock; nothing sleeps.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "core/xml.h"
#include "engine/trafficshape.h"
#include "engine/trafficshape_internal.h"

namespace {

// The direction is a type of its own: AllowSend takes (direction, handle) and
// the allowance calls (handle, direction), so a swapped pair must not compile.
static_assert(std::is_invocable_v<decltype(TrafficShape_AllowSend), TrafficShapeStruct *,
                                  TrafficShapeDirection, int, int64_t>);
// The refusal comes from the second argument: a plain int has no implicit conversion to the
// direction type. The next assertion, with two ints, pins that down by itself, so a bare number
// cannot stand in for a direction either.
static_assert(!std::is_invocable_v<decltype(TrafficShape_AllowSend), TrafficShapeStruct *, int,
                                   TrafficShapeDirection, int64_t>);
static_assert(!std::is_invocable_v<decltype(TrafficShape_AllowSend), TrafficShapeStruct *, int, int,
                                   int64_t>);
static_assert(std::is_invocable_v<decltype(TrafficShape_SetAllowance), TrafficShapeStruct *, int,
                                  TrafficShapeDirection, int64_t>);
static_assert(!std::is_invocable_v<decltype(TrafficShape_SetAllowance), TrafficShapeStruct *,
                                   TrafficShapeDirection, int, int64_t>);
static_assert(!std::is_invocable_v<decltype(TrafficShape_GetAllowance), TrafficShapeStruct *,
                                   TrafficShapeDirection, int, int64_t *>);

// The two readings are independent. Moving `seconds` drives refills and leaves the time of day at
// noon; setting `minuteOfDay` drives the choice of rule set and earns no tokens.
struct FakeClock {
    double seconds = 1000.0;
    int minuteOfDay = 12 * 60;
};

// The context is the fixture's `clock`, handed over in SetUp, so a test changes what the shaper
// reads by assigning to that member.
double Tick(void *context) {
    return static_cast<FakeClock *>(context)->seconds;
}
int Day(void *context) {
    return static_cast<FakeClock *>(context)->minuteOfDay;
}

// Google Test builds a new fixture object for each test, so a shaper, its rule sets and the clock
// start afresh. Tests that loop over cases share one shaper and have to clear the rule sets
// themselves.
class Shaper : public ::testing::Test {
  protected:
    void SetUp() override {
        TrafficShape_Create(&shaper);
        TrafficShape_SetClock(shaper, Tick, Day, &clock);
    }
    void TearDown() override { TrafficShape_Destroy(&shaper); }

    // A root of `rootBytes` per second with two leaves "a" and "b".
    RuleSetStruct *TwoLeaves(int64_t rootBytes, int64_t ceilingA, int64_t ceilingB) {
        // Handles count up from the root: 1 is the root, 2 is "a" and 3 is "b", and the tests use
        // these numbers directly. The ceilings are percentages of the parent. Recalculate turns
        // them into bytes per second, so it has to follow the last rate that is set.
        RuleSetStruct *set = TrafficShape_RuleSetCreate(shaper, "outgoing");
        TrafficShape_RuleSetCreateRoot(set, "root");
        TrafficShape_RuleSetBandwidth(set, 1, rootBytes);
        int a = TrafficShape_RuleCreate(set, 1, "a");
        int b = TrafficShape_RuleCreate(set, 1, "b");
        TrafficShape_RuleSetCeilingRate(set, a, ceilingA);
        TrafficShape_RuleSetCeilingRate(set, b, ceilingB);
        TrafficShape_RuleSetRecalculate(set);
        TrafficShape_RuleSetSetActive(shaper, set, 1);
        TrafficShape_SetEnabled(shaper, 1);
        return set;
    }

    // Works for leaves only; an inner rule such as the root is not found. A failed lookup records
    // a test failure and returns 0, which is no rule's handle, because rules count from 1.
    int Handle(const char *id) {
        int handle = 0;
        EXPECT_EQ(1,
                  TrafficShape_GetLookupHandleFromID(shaper, TRAFFICSHAPE_OUTGOING, id, &handle));
        return handle;
    }

    // Adds the same difference to the rule and to its ancestors, which keeps an inner rule equal
    // to the sum of its leaves. From zero, setting "a" to 800 takes the root to 800, and setting
    // "b" to 1000 then takes it to 1800. Lowering a count works the same way with a negative
    // difference. An unknown id changes nothing.
    void SetTokens(RuleSetStruct *set, const char *id, int64_t tokens) {
        // Refill through the tick so that the inner sums stay consistent.
        for (int h = 1; h <= set->RuleCount; h++) {
            TSRuleStruct *rule = TrafficShape_RuleSetGetRule(set, h);
            if (std::string(rule->ID) == id) {
                int64_t difference = tokens - rule->Tokens;
                for (TSRuleStruct *r = rule; r; r = r->Parent)
                    r->Tokens += difference;
            }
        }
    }

    TrafficShapeStruct *shaper = nullptr;
    FakeClock clock;
};

// Two leaves at 50 percent get 51,200 of 102,400 each. At 100 percent each they ask for twice the
// root's rate, so the percentages are scaled by their sum and the result is the same 51,200.
TEST_F(Shaper, CeilingsSharePercentagesOfTheRoot) {
    RuleSetStruct *half = TwoLeaves(102400, 50, 50);
    EXPECT_EQ(51200, TrafficShape_RuleSetGetRule(half, 2)->CeilingRate);
    EXPECT_EQ(51200, TrafficShape_RuleSetGetRule(half, 3)->CeilingRate);
    TrafficShape_ClearRuleSets(shaper);
    RuleSetStruct *full = TwoLeaves(102400, 100, 100);
    EXPECT_EQ(51200, TrafficShape_RuleSetGetRule(full, 2)->CeilingRate);
    EXPECT_EQ(51200, TrafficShape_RuleSetGetRule(full, 3)->CeilingRate);
}

// In three seconds a leaf at 10,000 bytes per second would earn 30,000, but its count stops at one
// second's worth. The root shows 20,000, the sum of the two full leaves.
TEST_F(Shaper, RefillHoldsAtMostOneSecond) {
    RuleSetStruct *set = TwoLeaves(20000, 50, 50);
    TrafficShape_Process(shaper);
    clock.seconds += 3;
    TrafficShape_Process(shaper);
    EXPECT_EQ(10000, TrafficShape_RuleSetGetRule(set, 2)->Tokens);
    EXPECT_EQ(20000, TrafficShape_RuleSetGetRule(set, 1)->Tokens);
}

// A limit as high as a 64-bit count goes (a page may ask for any rate) fills
// the leaves to their ceiling and holds them there, on short and long ticks.
TEST_F(Shaper, TheHighestRateFillsWithoutOverflow) {
    struct Case {
        const char *name;
        std::vector<int64_t> percents; // the leaves' ceilings; none: the root alone
    } const cases[] = {{"root alone", {}}, {"one leaf", {100}}, {"two leaves", {100, 100}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The shaper is shared by the cases, and the first set that qualifies wins. A set left
        // over from the case before would stay in force and the new one would not be refilled.
        TrafficShape_ClearRuleSets(shaper);
        RuleSetStruct *set = TrafficShape_RuleSetCreate(shaper, "outgoing");
        TrafficShape_RuleSetCreateRoot(set, "root");
        TrafficShape_RuleSetBandwidth(set, 1, INT64_MAX);
        for (size_t i = 0; i < c.percents.size(); i++) {
            int leaf = TrafficShape_RuleCreate(set, 1, i == 0 ? "a" : "b");
            TrafficShape_RuleSetCeilingRate(set, leaf, c.percents[i]);
        }
        TrafficShape_RuleSetRecalculate(set);
        TrafficShape_RuleSetSetActive(shaper, set, 1);
        TrafficShape_SetEnabled(shaper, 1);
        // Handle 1 is the root, which is its own leaf when it has no children; otherwise handle 2
        // is the first leaf.
        TSRuleStruct *leaf = TrafficShape_RuleSetGetRule(set, c.percents.empty() ? 1 : 2);
        // Guards the checks below. If the rate had wrapped or been cut down, the tokens could
        // still equal that small ceiling and the test would pass. With two leaves the share is
        // about half of INT64_MAX, well above this bound.
        ASSERT_GT(leaf->CeilingRate, INT64_MAX / 4);
        TrafficShape_Process(shaper);
        // A short first step fills the leaf partly, so this looks at the sign of a partial refill
        // before the count reaches its ceiling.
        clock.seconds += 0.05;
        TrafficShape_Process(shaper);
        EXPECT_GT(leaf->Tokens, 0);
        // The order matters. Three seconds at this rate is more than 64 bits can hold, so the
        // first step tests the product. The short steps after it add to a count already at its
        // ceiling, where a plain sum would overflow for the root alone. The last is a very long
        // pause.
        for (double step : {3.0, 0.05, 0.6, 1000.0}) {
            clock.seconds += step;
            TrafficShape_Process(shaper);
            EXPECT_EQ(leaf->CeilingRate, leaf->Tokens) << step;
        }
        EXPECT_EQ(1, TrafficShape_CheckInvariants(shaper));
    }
}

// No tick runs in this test, so token counts change only through SetTokens and AllowSend. The
// first send needs 1000 with 800 in "a": the missing 200 comes from "b", leaving 0 and 800. In the
// second round "b" has nothing to lend and the send is refused.
TEST_F(Shaper, BorrowFromIdleSiblingOrDeny) {
    RuleSetStruct *set = TwoLeaves(102400, 50, 50);
    int a = Handle("a");
    SetTokens(set, "a", 800);
    SetTokens(set, "b", 1000);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, a, 1000));
    EXPECT_EQ(0, TrafficShape_RuleSetGetRule(set, 2)->Tokens);
    EXPECT_EQ(800, TrafficShape_RuleSetGetRule(set, 3)->Tokens);

    SetTokens(set, "a", 800);
    SetTokens(set, "b", 0);
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, a, 1000));
    EXPECT_EQ(800, TrafficShape_RuleSetGetRule(set, 2)->Tokens); // a deny changes nothing
    EXPECT_EQ(1000, shaper->BytesDropped);

    // Both attempts count as requested, 2 times 1000, but only the one that went through counts as
    // allowed.
    int64_t allowed = 0, requested = 0;
    TrafficShape_GetLookupCounters(shaper, a, &allowed, &requested);
    EXPECT_EQ(1000, allowed);
    EXPECT_EQ(2000, requested);
    EXPECT_EQ(1, TrafficShape_CheckInvariants(shaper)); // borrowing kept the sums
}

TEST_F(Shaper, InnerTokensThatAreNotTheLeavesSumStopTheProgram) {
    RuleSetStruct *set = TwoLeaves(102400, 50, 50);
    SetTokens(set, "a", 800);
    EXPECT_EQ(1, TrafficShape_CheckInvariants(shaper));
    // Breaks the sum by hand: "a" holds 800 and "b" 0, while the root now claims 500. The expected
    // message shows matching child counts, so the token totals alone cause the stop.
    TrafficShape_RuleSetGetRule(set, 1)->Tokens = 500;
    EXPECT_DEATH(
        TrafficShape_CheckInvariants(shaper),
        "Shaper totals mismatch \\[root\\] \\(children 2 != 2, linked 1, tokens 800 != 500\\)");
    // EXPECT_DEATH runs its statement in a child process. This process goes on with the broken
    // root, so the sum is put back before the fixture is torn down.
    TrafficShape_RuleSetGetRule(set, 1)->Tokens = 800;
}

// With 200 tokens and an allowance of 500 the leaf can cover up to 700, so a send of 600 passes
// although "b" has nothing to lend. The whole length is charged to the leaf: 200 - 600 = -400,
// which stays above -500.
TEST_F(Shaper, AllowanceLetsALeafGoIntoDebt) {
    RuleSetStruct *set = TwoLeaves(102400, 50, 50);
    int a = Handle("a");
    SetTokens(set, "a", 200);
    ASSERT_EQ(1, TrafficShape_SetAllowance(shaper, a, TRAFFICSHAPE_OUTGOING, 500));
    int64_t allowance = 0;
    TrafficShape_GetAllowance(shaper, a, TRAFFICSHAPE_OUTGOING, &allowance);
    EXPECT_EQ(500, allowance);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, a, 600));
    EXPECT_EQ(-400, TrafficShape_RuleSetGetRule(set, 2)->Tokens);
}

// A refused transfer learns when the tick will have refilled enough for it: the
// deficit at the leaf's rate, counted from the last tick.
TEST_F(Shaper, RefillDelayOfARefusedTransfer) {
    RuleSetStruct *set = TwoLeaves(20000, 50, 50); // 10,000 bytes per second per leaf
    int a = Handle("a");
    // Sets LastTick before the tokens are put in place; a tick after them would refill the counts
    // the cases rely on.
    TrafficShape_Process(shaper);
    SetTokens(set, "a", -3000);
    SetTokens(set, "b", 0);
    struct Case {
        double sinceTick;
        int64_t allowance, length;
        double seconds;
    } cases[] = {
        {0, 0, 1000, 0.4},     // 4,000 bytes short
        {0.1, 0, 1000, 0.3},   // a tenth of a second since the tick counts
        {0, 3500, 1000, 0.05}, // the allowance lets it go 500 short
        {0.5, 0, 1000, 0},     // due already: the next tick lets it through
    };
    for (const Case &c : cases) {
        // The time is set relative to the last tick and no tick runs inside the loop. The leaf
        // therefore stays at -3,000 and the cases do not affect one another. In the last case half
        // a second is worth 5,000 bytes, more than the 4,000 missing, and the delay is 0 rather
        // than negative.
        clock.seconds = shaper->LastTick + c.sinceTick;
        TrafficShape_SetAllowance(shaper, a, TRAFFICSHAPE_OUTGOING, c.allowance);
        // Starts at -1 so that an expected delay of 0 shows the call really wrote its result.
        double seconds = -1;
        EXPECT_EQ(
            1, TrafficShape_GetRefillDelay(shaper, TRAFFICSHAPE_OUTGOING, a, c.length, &seconds));
        EXPECT_NEAR(c.seconds, seconds, 1e-9) << c.sinceTick << " " << c.allowance;
    }
    // After the delay (rounded up to the millisecond, as the manager's wait
    // does) the tick has refilled enough and the transfer goes.
    TrafficShape_SetAllowance(shaper, a, TRAFFICSHAPE_OUTGOING, 0);
    clock.seconds = shaper->LastTick;
    double seconds = 0;
    TrafficShape_GetRefillDelay(shaper, TRAFFICSHAPE_OUTGOING, a, 1000, &seconds);
    EXPECT_EQ(0, TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, a, 1000));
    // A delay of 0.4 s plus one millisecond earns about 4,010 bytes and takes the leaf from -3,000
    // to about 1,010. The extra millisecond leaves some ten bytes of room for rounding in the
    // floating-point time.
    clock.seconds += seconds + 0.001;
    TrafficShape_Process(shaper);
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, a, 1000));
    // No rule behind the handle, or the shaper off: nothing to wait for.
    seconds = -1;
    // The return value tells "no rule to wait for" apart from "due now", since the delay is 0 in
    // both.
    EXPECT_EQ(0, TrafficShape_GetRefillDelay(shaper, TRAFFICSHAPE_OUTGOING, 99, 1000, &seconds));
    EXPECT_EQ(0, seconds);
    TrafficShape_SetEnabled(shaper, 0);
    EXPECT_EQ(0, TrafficShape_GetRefillDelay(shaper, TRAFFICSHAPE_OUTGOING, a, 1000, &seconds));
}

TEST_F(Shaper, DisabledOrUnboundTrafficPasses) {
    RuleSetStruct *set = TwoLeaves(1000, 50, 50);
    int a = Handle("a");
    TrafficShape_SetEnabled(shaper, 0);
    // 1 << 20 is 1,048,576 bytes, far beyond the 500 per second of a leaf here, so a pass means
    // the shaper stood aside. The request is not counted either.
    EXPECT_EQ(1, TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, a, 1 << 20));
    EXPECT_EQ(0, TrafficShape_RuleSetGetRule(set, 2)->BytesRequested);
    TrafficShape_SetEnabled(shaper, 1);
    EXPECT_EQ(1,
              TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, 99, 1 << 20)); // unknown handle
    EXPECT_EQ(1,
              TrafficShape_AllowSend(shaper, TRAFFICSHAPE_INCOMING, a, 1 << 20)); // no incoming set
    int handle = 0;
    EXPECT_EQ(0, TrafficShape_GetLookupHandleFromID(shaper, TRAFFICSHAPE_OUTGOING, "root",
                                                    &handle)); // not a leaf
    EXPECT_EQ(0,
              TrafficShape_GetLookupHandleFromID(shaper, TRAFFICSHAPE_OUTGOING, "nope", &handle));
    // Neither failed lookup put a handle into the variable.
    EXPECT_EQ(0, handle);
    // A rule under a parent that does not exist is not created; the 0 returned is no valid handle.
    EXPECT_EQ(0, TrafficShape_RuleCreate(set, 42, "orphan"));
}

// A span includes its start and excludes its end, in minutes of the day. 22:00 to 06:00 is 1320 to
// 360 and wraps over midnight: 1410 and 359 are inside, 360 is not. An end of 24:00 is 1440 and so
// takes in the last minute, 1439, which 23:59 leaves out. Equal start and end make an empty span,
// not a full day.
TEST_F(Shaper, TimeSpans) {
    struct Case {
        const char *start, *end;
        int minute;
        bool active;
    } cases[] = {
        {"22:00", "06:00", 23 * 60 + 30, true},  {"22:00", "06:00", 5 * 60 + 59, true},
        {"22:00", "06:00", 6 * 60, false},       {"00:00", "24:00", 23 * 60 + 59, true},
        {"00:00", "23:59", 23 * 60 + 59, false}, {"10:00", "10:00", 10 * 60, false},
        {"22:00", "", 23 * 60 + 59, true},       {"22:00", "", 21 * 60, false},
    };
    for (const Case &c : cases) {
        TrafficShape_ClearRuleSets(shaper);
        RuleSetStruct *set = TwoLeaves(1000, 50, 50);
        TrafficShape_RuleSetSetTimeSpan(set, c.start, c.end);
        clock.minuteOfDay = c.minute;
        // TwoLeaves has already activated the set before it gets its span, so the tick is what
        // compares the span with the minute set just above.
        TrafficShape_Process(shaper);
        EXPECT_EQ(c.active, shaper->ActiveSet[0] == set)
            << c.start << "-" << c.end << " at minute " << c.minute;
    }
    // Without a span a set holds all day, also in its last minute.
    TrafficShape_ClearRuleSets(shaper);
    RuleSetStruct *allDay = TwoLeaves(1000, 50, 50);
    clock.minuteOfDay = 23 * 60 + 59;
    TrafficShape_Process(shaper);
    EXPECT_EQ(allDay, shaper->ActiveSet[0]);
}

// Neither set has a time span, so both qualify and the order of creation decides. The choice is
// made again inside the SetActive call: no tick runs, yet switching the first set off brings the
// second into force at once.
TEST_F(Shaper, FirstQualifyingSetWins) {
    RuleSetStruct *first = TwoLeaves(1000, 50, 50);
    RuleSetStruct *second = TrafficShape_RuleSetCreate(shaper, "second");
    TrafficShape_RuleSetSetActive(shaper, second, 1);
    EXPECT_EQ(first, shaper->ActiveSet[0]);
    TrafficShape_RuleSetSetActive(shaper, first, 0);
    EXPECT_EQ(second, shaper->ActiveSet[0]);
}

// At 500 bytes per second a one-millisecond tick earns half a byte. Rounding each tick down would
// give the leaf nothing; carrying the remainder gives one byte every second tick, 5,000 over the
// ten seconds simulated.
TEST_F(Shaper, SlowLeafGetsItsRateOnMillisecondTicks) {
    RuleSetStruct *set = TrafficShape_RuleSetCreate(shaper, "outgoing");
    TrafficShape_RuleSetCreateRoot(set, "root");
    TrafficShape_RuleSetBandwidth(set, 1, 500);
    TrafficShape_RuleSetCeilingRate(set, TrafficShape_RuleCreate(set, 1, "slow"), 100);
    TrafficShape_RuleSetRecalculate(set);
    TrafficShape_SetEnabled(shaper, 1);
    int slow = Handle("slow");
    int64_t sent = 0;
    TrafficShape_Process(shaper);
    for (int tick = 0; tick < 10000; tick++) {
        clock.seconds += 0.001;
        TrafficShape_Process(shaper);
        // Takes out whatever the tick added, so the one-second ceiling never cuts off earnings.
        // The loop ends only on a refusal: with the shaper disabled or the handle unknown, sends
        // pass without limit and it would not finish.
        while (TrafficShape_AllowSend(shaper, TRAFFICSHAPE_OUTGOING, slow, 1))
            sent++;
    }
    // The sum of 10,000 steps of 0.001 is not exact in binary, so the last byte may fall on either
    // side of the end.
    EXPECT_NEAR(5000, sent, 1);
}

TEST_F(Shaper, LoadsConfiguration) {
    const char *text = R"(<Application><TrafficShape>
        <enabled>yes</enabled>
        <Bogus>1</Bogus>
        <Rules><RuleSet ID="ignored"><RuleRoot ID="r" Bandwidth="1"/></RuleSet></Rules>
        <Rules>
          <ruleset ID="skipped"/>
          <RuleSet ID="outgoing">
            <RuleRoot ID="root" Bandwidth="100">
              <Rule ID="peers" CeilingRate="50" AssuredRate="10"/>
              <Rule ID="web" CeilingRate="50" AllowBorrow="no"><Rule CeilingRate="5"/></Rule>
            </RuleRoot>
            <TimeSpan><StartTime>25:00</StartTime><EndTime>10:60</EndTime></TimeSpan>
            <Direction>incoming</Direction>
          </RuleSet>
          <RuleSet ID="hostile"><RuleRoot ID="x" Bandwidth="-5"><Rule ID="y" CeilingRate="99999999999"/></RuleRoot></RuleSet>
        </Rules>
      </TrafficShape></Application>)";
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    ASSERT_EQ(1, Xml_ParseBuffer(xml, text));
    ASSERT_EQ(1, TrafficShape_LoadConfig(shaper, xml));
    EXPECT_EQ(1, shaper->Enabled);
    // "outgoing" and "hostile" remain. The second Rules element takes the place of the first, and
    // the lower-case "ruleset" is passed over because element names are matched by case.
    EXPECT_EQ(2, TrafficShape_GetRuleSetCount(shaper));
    RuleSetStruct *set = TrafficShape_FindRuleSet(shaper, "outgoing");
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(nullptr, TrafficShape_FindRuleSet(shaper, "ignored"));
    // The configuration gives bandwidth in units of 1,024 bytes: 100 becomes 102,400 bytes per
    // second.
    EXPECT_EQ(102400, set->Root->CeilingRate);
    EXPECT_EQ(3, set->RuleCount); // the rule without ID is dropped
    // Handles follow document order, so "web" is 3 after the root and "peers".
    EXPECT_EQ(0, TrafficShape_RuleSetGetRule(set, 3)->AllowBorrow);
    // The direction comes from the Direction element; the set's ID, "outgoing", has no say in it.
    EXPECT_EQ(TRAFFICSHAPE_INCOMING, set->Direction);
    EXPECT_EQ(0, set->StartMinute);     // 25:00 is refused and read as 00:00
    EXPECT_EQ(11 * 60, set->EndMinute); // 10:60 carries into 11:00
    RuleSetStruct *hostile = TrafficShape_FindRuleSet(shaper, "hostile");
    ASSERT_NE(nullptr, hostile);
    // A negative bandwidth is read as 0, and the huge percentage on the leaf below does not keep
    // the set from loading.
    EXPECT_EQ(0, hostile->Root->CeilingRate);

    // A document without a TrafficShape element is reported with 0.
    XmlStruct *none = nullptr;
    Xml_Create(&none);
    Xml_ParseBuffer(none, "<Application/>");
    EXPECT_EQ(0, TrafficShape_LoadConfig(shaper, none));
    Xml_Destroy(&none);
    Xml_Destroy(&xml);
}

TEST_F(Shaper, SurvivesDeeplyNestedConfiguration) {
    std::string text = "<Application><TrafficShape><Rules><RuleSet ID=\"deep\"><RuleRoot ID=\"0\" "
                       "Bandwidth=\"10\">";
    for (int i = 1; i < 2000; i++)
        text += "<Rule ID=\"" + std::to_string(i) + "\" CeilingRate=\"100\">";
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    // The tags are never closed, so the text is not well formed and the parse result is left
    // unchecked. What matters is that the part that was read still loads, with far fewer rules
    // than the 2,000 written.
    Xml_ParseBuffer(xml, text.c_str());
    EXPECT_EQ(1, TrafficShape_LoadConfig(shaper, xml));
    RuleSetStruct *set = TrafficShape_FindRuleSet(shaper, "deep");
    ASSERT_NE(nullptr, set);
    EXPECT_LE(set->RuleCount, 300); // bounded by the reader's depth limit
    Xml_Destroy(&xml);
}

} // namespace
