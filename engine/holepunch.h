// Hole punching: a 36-byte ping from the engine's UDP socket toward the peer
// a download's tracker names, so that a NAT on either side opens a path for
// that peer's reliable-UDP connection. One ping per download per interval.
// The manager owns it and is reached only through the hooks it sets.
#pragma once

#include <cstdint>

struct BaseStruct;
struct ContentStruct;
struct MutexStruct;
struct RandomStruct;
struct SocketStruct;
struct TrackerStruct;
struct HolePunchStruct;

enum { HOLEPUNCH_PING_SIZE = 36 };
enum : uint32_t { HOLEPUNCH_MAGIC = 0x80450000u }; // bytes 4-7 of a ping, before scrambling

// What hole punching needs of its manager, set once (HolePunch_SetParent).
struct HolePunchOwnerHooks {
    void *User; // the manager
    double (*Now)(void *user);
    // The UDP port the pings announce: the mapped local port, else the
    // listening port (0 when neither is known).
    int (*GetPort)(void *user);
    // The tracker and content of one of the manager's downloads: 1 with both.
    int (*GetDownload)(void *user, BaseStruct *base, TrackerStruct **tracker,
                       ContentStruct **content);
};

// The ping of a download: time stamp T (ms, 32 bits) in the clear, then the
// constant, the info hash, the private address (or 0) and our port, all
// big-endian and XORed with the low bytes of the generator seeded with T.
// Returns 1.
int HolePunch_BuildPing(RandomStruct *random, uint32_t stamp, const uint8_t hash[20],
                        const uint8_t address[4], int port, uint8_t ping[HOLEPUNCH_PING_SIZE]);
// Undoes the scrambling in place (bytes 4-35), seeding with bytes 0-3. Returns 1.
int HolePunch_Descramble(RandomStruct *random, uint8_t ping[HOLEPUNCH_PING_SIZE]);

int HolePunch_Create(HolePunchStruct **punch);
int HolePunch_Destroy(HolePunchStruct **punch);
// Binds the manager through its hooks (User and every function set); a second
// call is fatal ("Parent handle already set").
int HolePunch_SetParent(HolePunchStruct *punch, const HolePunchOwnerHooks *manager);
int HolePunch_SetActive(HolePunchStruct *punch, int active);
int HolePunch_GetActive(HolePunchStruct *punch, int *active);
// The socket pings leave from; null when the UDT listener is closed.
int HolePunch_SetUDTSocket(HolePunchStruct *punch, SocketStruct *socket);
// The download's ping toward its tracker's ping target when one is due: 1 when
// sent; 0 when inactive, without socket or target, not due, or the send failed
// (the download's last ping time advances also then).
int HolePunch_SendPing(BaseStruct *base, HolePunchStruct *punch);
