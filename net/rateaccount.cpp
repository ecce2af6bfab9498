// Per-second byte accounting shared by the TCP and UDT sockets. Seconds come
// from the owner's clock, so tests can drive it; no call reads the time itself.
#include "net/rateaccount.h"

#include <cmath>

// Counts bytes per whole second of the caller's clock and derives rates and throttling from the
// counts. One account serves one direction. Count adds transferred bytes and, when a later second
// begins, turns the finished one into Rate and Peak. Allowance and Wait compare the running second
// with Limit but charge nothing, so the owner has to report each transfer through Count.
static int64_t RateAccount_WholeSecond(double now) {
    return (int64_t)floor(now);
}

// Limit is left as it is, so a reset keeps the throttling.
void RateAccount_Reset(RateAccount *account, double now) {
    account->Total = 0;
    account->SecondBytes = 0;
    account->Rate = 0.0;
    account->Peak = 0.0;
    account->Second = RateAccount_WholeSecond(now);
}

void RateAccount_Count(RateAccount *account, int n, double now) {
    int64_t current = RateAccount_WholeSecond(now);
    account->Total += (uint64_t)n;
    if (current == account->Second) {
        account->SecondBytes += n;
        return;
    }
    // A clock that steps back keeps the last rate rather than inventing one.
    if (current > account->Second) {
        account->Rate = (double)account->SecondBytes;
        if (account->Rate > account->Peak)
            account->Peak = account->Rate;
        // Peak is updated before this test, so a burst followed by a pause still counts: 3000
        // bytes in second 10 and the next in second 15 give Peak 3000, Rate 0.
        if (current - account->Second > 4)
            account->Rate = 0.0;
    }
    account->SecondBytes = n;
    account->Second = current;
}

int RateAccount_Allowance(const RateAccount *account, int length, double now) {
    if (account->Limit < 1)
        return length;
    // SecondBytes belongs to the stored second; in any other the full limit is free. With limit
    // 1000 and 700 used, a length of 500 is cut to 300.
    int64_t allowed = RateAccount_WholeSecond(now) == account->Second
                          ? account->Limit - account->SecondBytes
                          : account->Limit;
    if (allowed < 0)
        allowed = 0;
    return length < allowed ? length : (int)allowed;
}

double RateAccount_Wait(const RateAccount *account, double now) {
    if (account->Limit < 1 || account->SecondBytes < account->Limit)
        return 0.0;
    // At 10.25 in second 10 this gives 0.75; once that second is over it turns negative and
    // becomes 0.
    double wait = 1.0 - (now - (double)account->Second);
    return wait > 0.0 ? wait : 0.0;
}

double RateAccount_CurrentRate(RateAccount *account, double now) {
    // Without new bytes Count does not run, so an idle rate has to be cleared here.
    if (RateAccount_WholeSecond(now) - account->Second > 4)
        account->Rate = 0.0;
    return account->Rate;
}

int RateAccount_AverageRates(const RateAccount *received, const RateAccount *sent, double start,
                             double now, double *receive, double *send) {
    *receive = *send = 0.0;
    if (start <= 0.0)
        return 0;
    double elapsed = now - start;
    // Below 4 seconds the averages stay 0 although the call returns 1.
    if (elapsed >= 4.0) {
        *receive = (double)received->Total / elapsed;
        *send = (double)sent->Total / elapsed;
    }
    return 1;
}

void RateAccount_PeakRates(const RateAccount *received, const RateAccount *sent, double *receive,
                           double *send) {
    *receive = received->Peak;
    *send = sent->Peak;
}

void RateAccount_CurrentRates(RateAccount *received, RateAccount *sent, double now, double *receive,
                              double *send) {
    *receive = RateAccount_CurrentRate(received, now);
    *send = RateAccount_CurrentRate(sent, now);
}

void RateAccount_GetLimits(const RateAccount *received, const RateAccount *sent, int *receive,
                           int *send) {
    *receive = received->Limit;
    *send = sent->Limit;
}

// A limit below 1 means unlimited.
void RateAccount_SetLimits(RateAccount *received, RateAccount *sent, int receive, int send) {
    received->Limit = receive;
    sent->Limit = send;
}

int RateAccount_DelayMs(const RateAccount *account, double now, int *milliseconds) {
    *milliseconds = (int)(RateAccount_Wait(account, now) * 1000.0);
    return *milliseconds > 0;
}
