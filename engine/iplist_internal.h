// The layout of IPListMemberStruct, IPListStruct, for engine/iplist.cpp; everyone else goes through
// engine/iplist.h.
#pragma once

#include "engine/iplist.h"

struct IPListMemberStruct {
    const char *Tag;
    uint8_t Address[4]; // network order
    uint32_t Key;       // the address read big-endian; sort key
    uint8_t PeerId[20];
    int Origin;
    int Valid;
    int State;
    int Port; // 0: none given
    int Hits;
    int Connections;
    int Attempts;
    int Answered;      // attempts whose connect the host answered, not left to time out
    int HandshakeType; // the connection type of its last handshake that completed; 0: none
    int64_t Totals[2];
    double LastAttempt; // 0: never
    double ConnectedSince;
    double ConnectedTime;
    double Added;
    double LastSeen; // last time the address was added again
    IPListMemberStruct *Next;
    IPListMemberStruct *AddressNext; // the next of its bucket in the list's ByAddress
    IPListMemberStruct *PeerIdNext;  // the next of its bucket in the list's ByPeerId
    IPListStruct *List;              // the list holding it
};

// The buckets of the members by address, newest first within each, and of
// those with a peer id by that id.
enum { IPLIST_ADDRESS_BUCKETS = 1024, IPLIST_PEER_ID_BUCKETS = 1024 };

struct IPListStruct {
    const char *Tag;
    MutexStruct *Mutex;
    int Verbose;
    int MaxAttempts;   // picked while attempts <= this
    int RetryInterval; // seconds between two attempts
    int ComparePorts;
    int ExpiryAge; // seconds
    int MaxMembers;
    PoolStruct *Pool;
    ListAStruct *Seek; // members by key, so adds start near their place
    int Count;
    IPListMemberStruct *Members; // ascending by key, equal keys in insertion order
    IPListMemberStruct *ByAddress[IPLIST_ADDRESS_BUCKETS]; // through their AddressNext
    IPListMemberStruct *ByPeerId[IPLIST_PEER_ID_BUCKETS];  // through their PeerIdNext
    int CheckCountdown; // debug builds: changes left before the next full check
    // Nothing is due before this time (0: not known). Set when a pick found
    // none, to the earliest retry; cleared by whatever may make one due.
    double QuietUntil;
    IPListClock Clock;
    void *ClockContext;
};
