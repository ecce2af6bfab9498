// The layout of WebBaseMemberStruct, WebBaseRedirectStruct, WebBaseRedirectListStruct,
// WebBaseStruct, for engine/webbase.cpp and the neighbours that read its fields on hot or tagged
// paths (webpeer.cpp; see docs/engine.md); everyone else goes through engine/webbase.h.
#pragma once

#include "engine/webbase.h"

struct WebBaseMemberStruct {
    const char *Tag;
    uint8_t InUse;       // iterations holding the member
    uint8_t Retired;     // freed by the next purge once not in use
    WebPeerStruct *Peer; // owned
    WebBaseMemberStruct *Next;
    WebBaseMemberStruct *Previous;
};

struct WebBaseRedirectStruct {
    uint32_t Crc;                 // CRC-32 of the key with letters upper-cased
    char Key[WEBBASE_TEXT_SIZE];  // the key as stored (compared case-folded)
    char Base[WEBBASE_TEXT_SIZE]; // the redirect's base URL
    WebBaseRedirectStruct *Next;
    WebBaseRedirectStruct *Previous;
};

struct WebBaseRedirectListStruct {
    const char *Tag; // "WebBaseRedirectStructLinked"
    WebBaseRedirectStruct *First;
    WebBaseRedirectStruct *Last;
    int Count;
};

struct WebBaseStruct {
    const char *Tag;
    int Active;
    MutexStruct *Mutex;   // guards members, counts and settings
    int Order;            // PIECE_ORDER_* for members created later; 2 at creation
    int PeerLogging;      // 1: web peers' lines also go to the Alert log
    int Staggered;        // 1: twins of a source take turns
    int ReserveMaxPieces; // whole pieces a web peer takes at once; at least 1
    // Totals of retired members.
    int64_t Sent;
    int64_t Received;
    int64_t Verified;
    int64_t Failed;
    int64_t Discarded;
    int64_t AddedCount; // members ever added
    double InCurrent, InAverage, InMaximum;
    double OutCurrent, OutAverage, OutMaximum;
    WebBaseMemberStruct *First; // newest first
    WebBaseRedirectListStruct Redirects;
    int LiveCount;
    int AllGivenUp; // every source has given up: written by the manager thread's pass, atomically
    char Status[WEBBASE_TEXT_SIZE];
    BaseStruct *Base;        // borrowed: the owning download
    ContentStruct *Content;  // borrowed; null until WebBase_SetOwnerHooks
    WebBaseOwnerHooks Owner; // all null until WebBase_SetOwnerHooks
};
