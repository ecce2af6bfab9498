// The per-direction byte accounting both sockets report through, driven by an
// explicit clock: averages from the reset, limits and the wait they impose.
#include "net/rateaccount.h"

#include <gtest/gtest.h>

namespace {

TEST(RateAccountPair, AveragesCountFromTheResetAfterFourSeconds) {
    struct Case {
        double start, now;
        int result;
        double receive, send;
    } cases[] = {
        {0.0, 100.0, 0, 0.0, 0.0},   // never reset
        {100.0, 103.5, 1, 0.0, 0.0}, // under four seconds
        {100.0, 104.0, 1, 1000.0, 250.0},
        {100.0, 108.0, 1, 500.0, 125.0},
    };
    for (const Case &c : cases) {
        RateAccount received = {}, sent = {};
        RateAccount_Reset(&received, 100.0);
        RateAccount_Reset(&sent, 100.0);
        RateAccount_Count(&received, 4000, 100.5);
        RateAccount_Count(&sent, 1000, 100.5);
        double receive = -1, send = -1;
        EXPECT_EQ(c.result,
                  RateAccount_AverageRates(&received, &sent, c.start, c.now, &receive, &send))
            << c.start << " " << c.now;
        EXPECT_DOUBLE_EQ(c.receive, receive) << c.now;
        EXPECT_DOUBLE_EQ(c.send, send) << c.now;
    }
}

TEST(RateAccountPair, PeaksCurrentRatesAndLimitsOfBothDirections) {
    RateAccount received = {}, sent = {};
    RateAccount_Reset(&received, 10.0);
    RateAccount_Reset(&sent, 10.0);
    RateAccount_Count(&received, 300, 10.2);
    RateAccount_Count(&sent, 70, 10.2);
    RateAccount_Count(&received, 100, 11.1); // closes second 10
    RateAccount_Count(&sent, 10, 11.1);
    double receive = 0, send = 0;
    RateAccount_CurrentRates(&received, &sent, 11.5, &receive, &send);
    EXPECT_DOUBLE_EQ(300.0, receive);
    EXPECT_DOUBLE_EQ(70.0, send);
    RateAccount_CurrentRates(&received, &sent, 16.0, &receive, &send); // idle: 0
    EXPECT_DOUBLE_EQ(0.0, receive);
    EXPECT_DOUBLE_EQ(0.0, send);
    RateAccount_PeakRates(&received, &sent, &receive, &send);
    EXPECT_DOUBLE_EQ(300.0, receive);
    EXPECT_DOUBLE_EQ(70.0, send);
    int in = 0, out = 0;
    RateAccount_SetLimits(&received, &sent, 500, 0);
    RateAccount_GetLimits(&received, &sent, &in, &out);
    EXPECT_EQ(500, in);
    EXPECT_EQ(0, out);
}

TEST(RateAccountPair, DelayHoldsOnlyWhileTheSecondsLimitIsReached) {
    struct Case {
        int limit, bytes;
        double now;
        int result, ms;
    } cases[] = {
        {0, 5000, 20.25, 0, 0},   // no limit
        {1000, 999, 20.25, 0, 0}, // under the limit
        {1000, 1000, 20.25, 1, 750},
        {1000, 1000, 20.9995, 0, 0}, // less than a whole ms left
    };
    for (const Case &c : cases) {
        RateAccount account = {};
        RateAccount_Reset(&account, 20.0);
        account.Limit = c.limit;
        RateAccount_Count(&account, c.bytes, 20.1);
        int ms = -1;
        EXPECT_EQ(c.result, RateAccount_DelayMs(&account, c.now, &ms)) << c.bytes << " " << c.now;
        EXPECT_EQ(c.ms, ms) << c.bytes << " " << c.now;
    }
}

} // namespace
