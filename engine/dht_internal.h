// Shared by the DHT node and its message code: log levels and small helpers.
#pragma once

#include "core/alert.h"
#include "engine/dht.h"

#include <cstdint>

// A contact of the routing tree.
struct DHTNodeStruct {
    const char *Tag;
    double FirstSeen, LastQuery, LastResponse; // seconds
    double ReplyTimeSum;                       // seconds, over Responses
    int Responses;
    int Failures;
    uint8_t Version[4]; // "v" of its first message that had one
    uint8_t Id[DHT_ID_SIZE];
    uint8_t Address[4]; // network order
    int Port;
    DHTNodeStruct *Next;
};

// A leaf covers [Low, High); an inner route has Low = High = its split point
// and no contacts.
struct DHTRouteStruct {
    const char *Tag;
    uint8_t Low[DHT_ID_SIZE];
    uint8_t High[DHT_ID_SIZE];
    DHTRouteStruct *Below;
    DHTRouteStruct *Above;
    DHTRouteStruct *Parent;
    DHTNodeStruct *Nodes;
    int NodeCount;
};

struct DHTPeerStruct {
    const char *Tag;
    double FirstSeen, LastSeen;
    uint8_t Address[4];
    int Port;
    DHTPeerStruct *Next;
};

// One active download. The node owns it; the download holds it between Add and
// Remove, and it is freed by the purge once removed and no longer in use.
struct DHTObjectStruct {
    const char *Tag;
    int InUse;
    int Removed;
    BaseStruct *Base; // borrowed, null for objects without a download
    uint8_t Hash[DHT_ID_SIZE];
    DHTPeerStruct *Peers; // newest first
    int PeerCount;
    DHTObjectStruct *Next;
};

// A query we sent (pending its reply) or a query received (waiting for ours).
struct DHTTransactionStruct {
    const char *Tag;
    double Created;
    double LastSent; // 0: not sent yet
    int Sends;
    uint8_t Address[4];
    int Port;
    int64_t NumericId;       // when IdLength is 0
    uint8_t Id[DHT_ID_SIZE]; // transaction id bytes
    int IdLength;            // 0: the id is the number
    uint8_t Version[4];
    int VersionLength;
    uint8_t Type;            // DHT_TYPE_*
    uint8_t Method;          // DHT_METHOD_*
    uint8_t Direction;       // DHT_DIRECTION_*
    DHTNodeStruct *Node;     // null for a query to a new contact
    DHTObjectStruct *Object; // for get_peers
    uint8_t Packet[DHT_BUFFER_SIZE];
    int Length;
    DHTTransactionStruct *Next;
};

struct DHTStruct {
    const char *Tag;
    int Verbose;
    int Active;
    Sha1Struct *Sha1;
    MutexStruct *Mutex;
    RandomStruct *Random;
    DHTOwnerHooks Owner; // all null until DHT_SetManager
    DHTClock Clock;
    void *ClockContext;
    int RepingKnown;   // 1: ping an address also when it is in the tree
    int NodeExpiry;    // seconds of silence before a contact is removed
    int NodeRefresh;   // seconds before a contact is queried again
    int RetryInterval; // seconds between two sends of a query
    int Retries;       // sends after the first
    uint8_t NodeId[DHT_ID_SIZE];
    char TokenSecret[80];
    IPFilterStruct *Filter;  // local addresses and the skip list
    int FilterResetInterval; // seconds
    double LastFilterReset;
    MetaFileStruct *Input;
    MetaFileStruct *Output;
    double StartTime, StopTime, LastStatistics, LastAudit;
    int Audits;
    int AppliedEnabled;
    uint8_t AppliedAddress[4];
    int AppliedPort;
    int WantedEnabled;
    uint8_t WantedAddress[4];
    int WantedPort;
    int NeedStart; // ping the bootstrap contacts after the next bind
    SocketStruct *Socket;
    SocketSelectStruct *Select;
    double Now;
    int LargestPacket;
    int PacketsPerSecond;
    double PacketsThisSecond;
    double CountedSecond;
    // Bootstrap contacts: DHT_FindPeers asks them, and they are pinged at start.
    uint8_t SeedAddress[DHT_MAX_BOOTSTRAP][4];
    int SeedPort[DHT_MAX_BOOTSTRAP];
    int SeedCount;
    DHTObjectStruct *Objects;
    int ObjectCount;
    DHTRouteStruct *Root;
    int NodeCount;
    DHTTransactionStruct *Transactions;
    int TransactionLimit;
    PoolStruct *NodePool;
    PoolStruct *PeerPool;
    PoolStruct *RoutePool;
    PoolStruct *TransactionPool;
    int64_t PacketsSent, PacketsReceived, PacketsDropped;
    int PacketLog;       // 1: packets are appended to the packet logs (debugging)
    double DumpSecond;   // the second whose hex dumps are counted
    int DumpsThisSecond; // hex dumps written in it
    int DumpsSkipped;    // left out since the last dump written
};

// Information, warning and error lines; the verbose ones only when the node is.
#define DHT_INFO(...) Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_DETAIL, __VA_ARGS__)
#define DHT_WARN(...) Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define DHT_ERROR(...) Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define DHT_VERBOSE(dht, ...)                                                                      \
    do {                                                                                           \
        if ((dht)->Verbose)                                                                        \
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_VERBOSE, __VA_ARGS__);                       \
    } while (0)

extern const char DHT_Tag[];
extern const char DHTNode_Tag[];
extern const char DHTObject_Tag[];
extern const char DHTTransaction_Tag[];

// Writes the transaction's packet to the debug log in hex, at most
// DHT_DUMPS_PER_SECOND packets a second.
void DHT_InternalHexDump(DHTStruct *dht, const DHTTransactionStruct *t);
// The 20 bytes as 40 hex digits.
void DHT_IdText(const uint8_t id[DHT_ID_SIZE], char text[2 * DHT_ID_SIZE + 1]);
int DHT_IdEqual(const uint8_t *a, const uint8_t *b);
int DHT_TransactionsInUse(DHTStruct *dht);
// A fresh transaction from the pool (zeroed, tagged, created now), not linked.
DHTTransactionStruct *DHT_InternalNewTransaction(DHTStruct *dht);
// Links t at the head (received queries) or the end (our queries) of the list.
void DHT_InternalQueueFirst(DHTStruct *dht, DHTTransactionStruct *t);
void DHT_InternalQueueLast(DHTStruct *dht, DHTTransactionStruct *t);
// Queues get_peers for the object to the closest contacts of its hash (and the
// bootstrap contacts when seeds is 1), within the transaction limit.
void DHT_InternalAskClosest(DHTStruct *dht, DHTObjectStruct *object, int seeds);
