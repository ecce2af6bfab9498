// Hole punching: builds and scrambles the ping and sends it when the
// download's interval has passed, on the manager's clock.
#include "engine/holepunch.h"

#include <atomic>
#include <cstring>

#include "core/mutex.h"
#include "core/random.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/holepunch_internal.h"
#include "engine/tracker.h"
#include "net/socket.h"

// Sends a small UDP datagram to the address a tracker supplies, no more often than the interval
// allows for that tracker. HolePunch_SendPing is the way in: it tests the active flag, socket and
// owner, takes the lock, and InternalSend then gathers the fields through the owner's hooks and
// has HolePunch_BuildPing fill the buffer. Until parent, socket and active flag are all set, a
// send returns 0. The last ping time is kept by the tracker, not here.
static const char kPunchTag[] = "HolePunchStruct";

int HolePunch_Create(HolePunchStruct **punch) {
    ZYL_CHECK_PTR(punch);
    HolePunchStruct *p = ZYL_NEW(HolePunchStruct);
    p->Tag = kPunchTag;
    p->Interval = 60.0;
    Mutex_Create(&p->Lock);
    Random_Create(&p->Random);
    *punch = p;
    return 1;
}

int HolePunch_Destroy(HolePunchStruct **punch) {
    ZYL_CHECK_PTR(punch);
    HolePunchStruct *p = *punch;
    if (p == nullptr)
        return 1;
    ZYL_CHECK_TAG(p, kPunchTag);
    *punch = nullptr;
    p->Active = 0;
    Random_Destroy(&p->Random);
    Mutex_Close(&p->Lock);
    p->Tag = Zyl_DeadTag;
    ZYL_FREE(p, sizeof(HolePunchStruct));
    return 1;
}

int HolePunch_SetParent(HolePunchStruct *punch, const HolePunchOwnerHooks *manager) {
    ZYL_CHECK_TAG(punch, kPunchTag);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(manager->User);
    ZYL_CHECK_PTR(manager->Now);
    ZYL_CHECK_PTR(manager->GetPort);
    ZYL_CHECK_PTR(manager->GetDownload);
    // Owner.User doubles as the mark that a parent is bound, so a null User is refused above.
    if (punch->Owner.User != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    punch->Owner = *manager;
    return 1;
}

int HolePunch_SetActive(HolePunchStruct *punch, int active) {
    ZYL_CHECK_TAG(punch, kPunchTag);
    // Only the value 1 switches pings on; 2 stores 0. The store is atomic because
    // HolePunch_SendPing reads the flag before taking the lock.
    std::atomic_ref<int>(punch->Active).store(active == 1 ? 1 : 0);
    return 1;
}

int HolePunch_GetActive(HolePunchStruct *punch, int *active) {
    ZYL_CHECK_TAG(punch, kPunchTag);
    ZYL_CHECK_PTR(active);
    *active = std::atomic_ref<int>(punch->Active).load();
    return 1;
}

int HolePunch_SetUDTSocket(HolePunchStruct *punch, SocketStruct *socket) {
    ZYL_CHECK_TAG(punch, kPunchTag);
    punch->Socket = socket;
    return 1;
}

// Writes v most significant byte first on any host: port 6881 (0x1AE1) becomes 00 00 1A E1.
static void InternalPutWord(uint8_t *at, uint32_t v) {
    at[0] = (uint8_t)(v >> 24);
    at[1] = (uint8_t)(v >> 16);
    at[2] = (uint8_t)(v >> 8);
    at[3] = (uint8_t)v;
}

// Bytes 0-3 are the seed and stay unchanged, so a second pass draws the same stream and restores
// the ping. Each later byte takes exactly one generator step, 32 in all; HolePunch_Descramble
// relies on that.
static void InternalScramble(RandomStruct *random, uint8_t *ping) {
    const uint32_t stamp = (uint32_t)ping[0] << 24 | (uint32_t)ping[1] << 16 |
                           (uint32_t)ping[2] << 8 | (uint32_t)ping[3];
    Random_Seed(random, stamp);
    for (int i = 4; i < HOLEPUNCH_PING_SIZE; i++)
        ping[i] ^= (uint8_t)Random_Next(random);
}

int HolePunch_BuildPing(RandomStruct *random, uint32_t stamp, const uint8_t hash[20],
                        const uint8_t address[4], int port, uint8_t ping[HOLEPUNCH_PING_SIZE]) {
    ZYL_CHECK_PTR(random);
    ZYL_CHECK_PTR(hash);
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(ping);
    InternalPutWord(ping, stamp);
    InternalPutWord(ping + 4, HOLEPUNCH_MAGIC);
    memcpy(ping + 8, hash, 20);
    memcpy(ping + 28, address, 4);
    InternalPutWord(ping + 32, (uint32_t)port);
    InternalScramble(random, ping);
    return 1;
}

int HolePunch_Descramble(RandomStruct *random, uint8_t ping[HOLEPUNCH_PING_SIZE]) {
    ZYL_CHECK_PTR(random);
    ZYL_CHECK_PTR(ping);
    InternalScramble(random, ping); // XOR with the same stream undoes it
    return 1;
}

static int InternalSend(BaseStruct *base, HolePunchStruct *p) {
    TrackerStruct *tracker = nullptr;
    ContentStruct *content = nullptr;
    if (!p->Owner.GetDownload(p->Owner.User, base, &tracker, &content))
        return 0;
    int report = 0, present = 0;
    Tracker_GetReportPrivateAddress(tracker, &report);
    const int port = p->Owner.GetPort(p->Owner.User);
    if (!Tracker_HasTraverseServer(tracker, &present) || !present)
        return 0;
    const double now = p->Owner.Now(p->Owner.User);
    double last = 0;
    Tracker_GetHolePunchTime(tracker, &last);
    // Both times come from the owner's clock, and 0 means no ping yet. With last 100 and interval
    // 60, a call at 130 returns 0 and one at 160 sends.
    if (last != 0 && now - last < p->Interval)
        return 0;
    uint8_t target[4], hash[20], lan[4] = {0, 0, 0, 0};
    int targetPort = 0;
    Tracker_GetTraverseAddress(tracker, target);
    Tracker_GetTraversePort(tracker, &targetPort);
    Content_GetInfoHash(content, hash);
    if (report == 1 && !Socket_GetPrivateHostAddress(lan))
        memset(lan, 0, sizeof lan);
    uint8_t ping[HOLEPUNCH_PING_SIZE];
    // The step through int64_t keeps the conversion defined past 32 bits; the stamp then wraps, so
    // 5,000,000,000 ms is stored as 705,032,704.
    HolePunch_BuildPing(p->Random, (uint32_t)(int64_t)(Zyl_GetSeconds() * 1000.0), hash, lan, port,
                        ping);
    Zyl_Print("Sending ping to %d.%d.%d.%d:%d\n", target[0], target[1], target[2], target[3],
              targetPort);
    int sent = 0;
    const int ok =
        Socket_WriteIP(p->Socket, target, targetPort, ping, HOLEPUNCH_PING_SIZE, &sent) &&
        sent == HOLEPUNCH_PING_SIZE;
    // Recorded whether or not the write worked, so a failing socket is tried once per interval,
    // not on every call.
    Tracker_SetHolePunchTime(tracker, now);
    return ok;
}

int HolePunch_SendPing(BaseStruct *base, HolePunchStruct *punch) {
    ZYL_CHECK_PTR(base);
    ZYL_CHECK_TAG(punch, kPunchTag);
    HolePunchStruct *p = punch;
    int active = 0;
    HolePunch_GetActive(p, &active);
    if (!active || p->Socket == nullptr || p->Owner.User == nullptr)
        return 0;
    // Held for the whole send: the generator must not be reseeded by another ping halfway through,
    // and the interval test and the new ping time belong together.
    if (!MUTEX_LOCK(p->Lock))
        return 0;
    const int result = InternalSend(base, p);
    MUTEX_UNLOCK(p->Lock);
    return result;
}
