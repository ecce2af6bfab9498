// DHT node: the message decoder on hostile datagrams, replies and the handling
// of replies against a remote played by a UDP socket, the routing tree and the
// send schedule under an injected clock, and two nodes finding each other.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/alert.h"
#include "core/sha1.h"
#include "engine/dht.h"
#include "engine/dht_internal.h"
#include "engine/ipfilter.h"
#include "engine/manager.h"
#include "engine/manager_internal.h"
#include "tests/engine/dht_support.h"
#include "tests/engine/transport_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

using namespace dhttest;
using testsupport::AlertSeen;
using testsupport::AlertText;
using testsupport::CaptureAlerts;

namespace {

// Returns the double behind the context pointer, so the node and, in one test, a manager run on
// the fixture's now and see a deadline pass only when the test moves it.
double Clock(void *context) {
    return *static_cast<double *>(context);
}

// Each test gets a fresh active node on loopback with its clock stopped at 1000. Tests reach it in
// two ways: DHT_HandleDatagram feeds the decoder directly, while a Remote sends through a real
// socket, which the node reads in DHT_Pump. Time for the schedule is injected, but datagrams still
// need real time to arrive, hence Pump for the first and PumpSoon for the second.
class DHTTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CaptureAlerts();
        DHT_Create(&dht);
        DHT_SetVerbose(dht, 0);
        DHT_SetClock(dht, Clock, &now);
        DHT_SetListen(dht, kLoopback, 0);
        DHT_SetActive(dht, 1);
        // Port 0 lets the system choose, so the port is read back after this pump with the node
        // active.
        DHT_Pump(dht);
        ASSERT_EQ(1, DHT_GetPort(dht, &port));
        DHT_GetNodeId(dht, id);
    }
    void TearDown() override { DHT_Destroy(&dht); }
    // The clock moves before the pump, so work that falls due within the step is done by this very
    // call.
    void Pump(double seconds = 0) {
        now += seconds;
        DHT_Pump(dht);
    }
    // Pumps until the node has read what the remotes sent.
    void PumpSoon() {
        // The sleep is real time for the loopback datagrams to arrive. The injected clock stands
        // still, so waiting here makes no retry or expiry due.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Pump();
    }
    int Transactions() {
        int n = 0;
        DHT_GetTransactionCount(dht, &n);
        return n;
    }
    // Puts a contact straight into the routing tree, without the ping and reply that a contact
    // learned from the network goes through first.
    DHTNodeStruct *AddNode(const std::string &nodeId, int a, int port) {
        uint8_t address[4] = {10, 0, 0, (uint8_t)a};
        DHTNodeStruct *node = nullptr;
        EXPECT_EQ(1,
                  DHT_InternalAddNode(dht, (const uint8_t *)nodeId.data(), address, port, &node));
        return node;
    }
    // The caller holds a reference on the returned object and gives it back with
    // DHT_ReleaseObject, before DHT_RemoveObject takes the object away.
    DHTObjectStruct *AddObject(const std::string &hash) {
        DHTObjectStruct *object = nullptr;
        DHT_AddObject(dht, &object);
        DHT_SetObjectInfoHash(object, (const uint8_t *)hash.data());
        return object;
    }
    DHTStruct *dht = nullptr;
    double now = 1000;
    int port = 0;
    uint8_t id[20];
};

// ---------------------------------------------------------------------------
// Decoding hostile datagrams
// ---------------------------------------------------------------------------

TEST_F(DHTTest, MalformedDatagramsAreLoggedAndDropped) {
    // Each row names a datagram and a part of the error it must log. Numbers in the errors come
    // from the row: "garbage" is 7 bytes long, and an id of 21 bytes exceeds the 20-byte buffer.
    const struct {
        const char *name;
        std::string packet;
        const char *error;
    } cases[] = {
        {"not bencode", "garbage", "Unable to load transaction buffer (7)"},
        {"empty", "", "Unable to load transaction buffer (0)"},
        {"list at the top", "li1ee", "Unexpected first member type [4]"},
        {"empty dictionary", "de", "Unable to get child"},
        {"query without arguments", "d1:q4:ping1:t2:aa1:y1:qe",
         "Query doesn't contain arguments field"},
        {"arguments not a dictionary", "d1:a3:abc1:q4:ping1:t2:aa1:y1:qe",
         "Query doesn't contain arguments field"},
        {"response without reply", "d1:t2:aa1:y1:re", "Response doesn't contain response field"},
        {"unknown type", "d1:t2:aa1:y1:xe", "Unknown transaction type (0)"},
        {"query without id", Query("ping", "1:x1:y"), "Unable to find 'id'"},
        {"id too short", Query("ping", "2:id5:abcde"), "Value of 'id' is 5 bytes, not 20"},
        {"id too long", Query("ping", "2:id21:" + std::string(21, 'x')),
         "Output buffer for 'id' too small (20 < 21)"},
        {"id not a string", Query("ping", "2:idi5e"), "Unable to find pair for 'id'"},
        {"unbound reply", Reply("2:id" + B(Id('R')), B("zz")), "Unbound message (2)"},
        {"error message", "d1:eli201e4:oopse1:t2:aa1:y1:ee", "DHT error reported"},
    };
    for (const auto &c : cases) {
        // Several rows can expect the same text, as the two about the arguments field do, so an
        // alert left from the row before would hide a missing one.
        testsupport::ClearAlerts();
        EXPECT_EQ(0,
                  DHT_HandleDatagram(dht, kLoopback, 7000, c.packet.data(), (int)c.packet.size()))
            << c.name;
        EXPECT_TRUE(AlertSeen(c.error)) << c.name << "\n" << AlertText();
        // A rejected datagram must leave no transaction behind, or a stream of bad packets would
        // use up the limited pool.
        EXPECT_EQ(0, Transactions()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Replies we give
// ---------------------------------------------------------------------------

TEST_F(DHTTest, IntegerTransactionIdIsEchoedAsInteger) {
    Remote remote;
    // The last argument replaces the default string id with the bencoded integer i42e, and the
    // whole reply is compared, so a conversion to a string such as 2:42 would show.
    remote.Send(port, Query("ping", "2:id" + B(Id('R')), "i42e"));
    PumpSoon();
    EXPECT_EQ("d1:rd2:id20:" + Bytes(id, 20) + "e1:ti42e1:y1:re", remote.Receive());
    // The unknown sender is pinged in turn, after the reply.
    EXPECT_NE(std::string::npos, remote.Receive().find("4:ping"));
}

TEST_F(DHTTest, GetPeersRepliesCarrySortedKeys) {
    Remote remote;
    // With one contact and no known peer for the hash, the reply has to fall back on "nodes".
    AddNode(Id('K'), 1, 5000);
    remote.Send(port, Query("get_peers", "2:id" + B(Id('R')) + "9:info_hash" + B(Id('H'))));
    PumpSoon();
    std::string reply = remote.Receive();
    // One entry is 26 bytes: a 20-byte id, a 4-byte address and a 2-byte port. Bencode wants
    // dictionary keys in sorted order, so id, nodes and token must follow one another like this.
    const std::string nodes = "5:nodes26:" + CompactNode(Id('K'), 10, 0, 0, 1, 5000);
    ASSERT_EQ(0u, reply.find("d1:rd2:id20:" + Bytes(id, 20) + nodes + "5:token20:")) << reply;
    EXPECT_EQ("e1:t2:aa1:y1:re", reply.substr(reply.size() - 15));
    // The node also pings the unknown sender. That ping has to be read away, or the next Receive
    // would return it instead of the second reply.
    remote.Drain();

    DHTObjectStruct *object = AddObject(Id('H'));
    const uint8_t peer[4] = {10, 1, 2, 3};
    DHT_InternalAddPeer(dht, object, peer, 6881);
    remote.Send(port, Query("get_peers", "2:id" + B(Id('R')) + "9:info_hash" + B(Id('H'))));
    PumpSoon();
    reply = remote.Receive();
    const size_t token = reply.find("5:token20:");
    ASSERT_NE(std::string::npos, token) << reply;
    // The marker "5:token20:" is 10 characters and the token 20 bytes, so "values" must begin
    // exactly 30 past the marker. Once a peer is known, the reply carries values and no nodes.
    EXPECT_EQ(token + 10 + 20, reply.find("6:valuesl6:" + CompactPeer(10, 1, 2, 3, 6881) + "e"));
    EXPECT_EQ(std::string::npos, reply.find("5:nodes"));
    DHT_ReleaseObject(dht, object);
    DHT_RemoveObject(&object, dht);
}

TEST_F(DHTTest, ManyPeersAreCutToFitThePacket) {
    Remote remote;
    DHTObjectStruct *object = AddObject(Id('H'));
    // A peer takes 8 bytes in the list, "6:" and 6 bytes of address and port. 120 of them need 960
    // bytes, well over the 512 allowed for the whole reply.
    for (int i = 0; i < 120; i++) {
        const uint8_t peer[4] = {10, 9, (uint8_t)(i / 200), (uint8_t)(i % 200 + 1)};
        DHT_InternalAddPeer(dht, object, peer, 6881);
    }
    // The 20-byte transaction id is echoed in the reply, so the cut has to leave room for it as
    // well.
    remote.Send(port, Query("get_peers", "2:id" + B(Id('R')) + "9:info_hash" + B(Id('H')),
                            B(std::string(20, 't'))));
    PumpSoon();
    const std::string reply = remote.Receive();
    ASSERT_FALSE(reply.empty()) << AlertText();
    EXPECT_LE(reply.size(), 512u);
    size_t values = 0;
    // A step of 8 goes from one element to the next. The key "6:values" is also 8 characters long
    // and is counted once, which the loose bounds below absorb.
    for (size_t at = reply.find("6:"); at != std::string::npos; at = reply.find("6:", at + 8))
        values++;
    EXPECT_GT(values, 20u);
    EXPECT_LT(values, 120u);
    DHT_ReleaseObject(dht, object);
    DHT_RemoveObject(&object, dht);
}

TEST_F(DHTTest, AnnouncePeerGetsNoReplyAndStoresNothing) {
    Remote remote;
    DHTObjectStruct *object = AddObject(Id('H'));
    remote.Send(port, Query("announce_peer", "2:id" + B(Id('R')) + "9:info_hash" + B(Id('H')) +
                                                 "4:porti6881e5:token" + B(Id('T'))));
    PumpSoon();
    EXPECT_TRUE(AlertSeen("Unhandled incoming query type (4:Announce Peer)")) << AlertText();
    // The node may still ping the unknown sender, so silence is not required; what must not come
    // is a packet of type "r". The loop ends when a read times out and returns an empty string.
    for (std::string packet = remote.Receive(); !packet.empty(); packet = remote.Receive())
        EXPECT_EQ(std::string::npos, packet.find("1:y1:r")) << packet;
    // Starting from -1 tells a count of zero written by the call from a variable it never touched.
    int peers = -1;
    DHT_GetObjectPeerCount(dht, object, &peers);
    EXPECT_EQ(0, peers);
    DHT_ReleaseObject(dht, object);
    DHT_RemoveObject(&object, dht);
}

TEST_F(DHTTest, FindNodeForAKnownContactAnswersWithIt) {
    Remote remote;
    for (int i = 0; i < 12; i++)
        AddNode(Id((char)('A' + i)), i + 1, 5000 + i);
    remote.Send(port, Query("find_node", "2:id" + B(Id('r')) + "6:target" + B(Id('E'))));
    PumpSoon();
    const std::string reply = remote.Receive();
    EXPECT_NE(std::string::npos, reply.find("5:nodes26:" + CompactNode(Id('E'), 10, 0, 0, 5, 5004)))
        << reply;

    // An unknown target gets the closest contacts.
    remote.Drain();
    remote.Send(port, Query("find_node", "2:id" + B(Id('r')) + "6:target" + B(Id('z'))));
    PumpSoon();
    // 208 bytes are 8 entries of 26, so 8 of the 12 contacts are returned.
    EXPECT_NE(std::string::npos, remote.Receive().find("5:nodes208:"));
}

TEST_F(DHTTest, ReceivedQueriesAreDroppedOverTheTransactionLimit) {
    for (int i = 0; i < 300; i++) {
        const std::string q = Query("ping", "2:id" + B(Id('R')), "i" + std::to_string(i) + "e");
        uint8_t from[4] = {10, 0, (uint8_t)(i / 250), (uint8_t)(i % 250 + 1)};
        DHT_HandleDatagram(dht, from, 7000, q.data(), (int)q.size());
        ASSERT_LE(Transactions(), 200);
    }
    // The pool stays full at exactly 200: queries over the limit are dropped and do not push out
    // earlier ones.
    EXPECT_EQ(200, Transactions());
}

// ---------------------------------------------------------------------------
// Replies to our queries
// ---------------------------------------------------------------------------

TEST_F(DHTTest, ReplyFromAnotherPortIsDropped) {
    Remote remote, other;
    // The ping opens a transaction bound to the remote's port. Its 4-byte id is copied from the
    // packet, so the reply from the other socket is wrong in its source port alone.
    DHT_SendPing(dht, kLoopback, remote.port, nullptr);
    Pump();
    const std::string ping = remote.Receive();
    const std::string t = ValueAfter(ping, "t", 4);
    ASSERT_EQ(4u, t.size()) << ping;
    other.Send(port, Reply("2:id" + B(Id('R')), B(t)));
    PumpSoon();
    const std::string expected =
        "Differing address for transaction (127.0.0.1:" + std::to_string(remote.port) +
        " != 127.0.0.1:" + std::to_string(other.port) + ")";
    EXPECT_TRUE(AlertSeen(expected)) << AlertText();
    int nodes = -1;
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_EQ(0, nodes);

    // The same id is accepted from the right port, which shows that the dropped reply neither
    // closed nor damaged the transaction. A stranger who answers first cannot use it up.
    remote.Send(port, Reply("2:id" + B(Id('R')), B(t)));
    PumpSoon();
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_EQ(1, nodes);
    DHTNodeStruct *node = nullptr;
    EXPECT_EQ(1, DHT_InternalFindNode(dht, (const uint8_t *)Id('R').data(), &node));
    EXPECT_EQ(remote.port, node->Port);
}

TEST_F(DHTTest, GetPeersReplyIsReadForValuesBesideNodesWithoutToken) {
    Remote remote, named;
    const std::string bootstrap = "127.0.0.1:" + std::to_string(remote.port);
    // The tree is empty, so the bootstrap address is the one place DHT_FindPeers can send its
    // query.
    ASSERT_EQ(1, DHT_AddBootstrap(dht, bootstrap.c_str()));
    DHTObjectStruct *object = AddObject(Id('H'));
    DHT_FindPeers(object, dht);
    DHT_ReleaseObject(dht, object);
    Pump();
    const std::string query = remote.Receive();
    ASSERT_NE(std::string::npos, query.find("9:get_peers")) << query;
    EXPECT_EQ(Id('H'), ValueAfter(query, "info_hash", 20));
    const std::string values = "6:valuesl" + B(CompactPeer(10, 1, 1, 1, 6881)) +
                               B(CompactPeer(10, 1, 1, 2, 6882)) + B("abc") +
                               "e"; // the short element is skipped
    // The 4 bytes of "tail" are no full 26-byte entry. The reader has to take the one whole entry
    // before them and stop.
    const std::string nodes = CompactNode(Id('N'), 127, 0, 0, 1, named.port) + "tail";
    remote.Send(port, Reply("2:id" + B(Id('R')) + "5:nodes" + B(nodes) + values,
                            B(ValueAfter(query, "t", 4))));
    PumpSoon();
    int peers = 0;
    DHT_GetObjectPeerCount(dht, object, &peers);
    // Of the three elements two have the 6 bytes of a compact peer. They are stored although the
    // reply has no token and lists nodes as well.
    EXPECT_EQ(2, peers) << AlertText();
    // The contact named by "nodes" is pinged before it enters the tree.
    EXPECT_NE(std::string::npos, named.Receive().find("4:ping"));
    DHT_RemoveObject(&object, dht);
}

TEST_F(DHTTest, NewContactIsAskedForEveryObject) {
    Remote remote;
    DHTObjectStruct *object = AddObject(Id('H'));
    DHT_ReleaseObject(dht, object);
    // The path under test is: a considered address is pinged, its reply makes it a contact, and
    // the new contact is at once sent get_peers for the object that was already there.
    DHT_InternalConsider(dht, kLoopback, remote.port);
    Pump();
    const std::string ping = remote.Receive();
    remote.Send(port, Reply("2:id" + B(Id('R')), B(ValueAfter(ping, "t", 4))));
    PumpSoon();
    int nodes = 0;
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_EQ(1, nodes);
    const std::string ask = remote.Receive();
    EXPECT_NE(std::string::npos, ask.find("9:get_peers")) << ask;
    DHT_RemoveObject(&object, dht);
}

// ---------------------------------------------------------------------------
// Routing tree
// ---------------------------------------------------------------------------

std::string IdWith(uint8_t first, uint8_t second) {
    std::string s(20, '\0');
    s[0] = (char)first;
    s[1] = (char)second;
    return s;
}

// Counts the splits on the longest path below r. A route without Below is taken for a leaf, which
// relies on a split creating Below and Above together.
int Depth(DHTRouteStruct *r) {
    if (r == nullptr || r->Below == nullptr)
        return 0;
    return 1 + std::max(Depth(r->Below), Depth(r->Above));
}

TEST_F(DHTTest, LeafSplitsAtItsNinthContact) {
    // First bytes 0, 32 and so on to 224 fill the root with 8 contacts. The ninth, 0xF1, forces
    // the split: 0, 32, 64 and 96 go below, the other five above.
    for (int i = 0; i < 8; i++)
        AddNode(IdWith((uint8_t)(i * 32), 0), i + 1, 5000);
    EXPECT_EQ(nullptr, dht->Root->Below);
    AddNode(IdWith(0xF1, 0), 9, 5000);
    ASSERT_NE(nullptr, dht->Root->Below);
    EXPECT_EQ(0x80, dht->Root->Low[0]); // split point 80 00 .. 00
    EXPECT_EQ(4, dht->Root->Below->NodeCount);
    EXPECT_EQ(5, dht->Root->Above->NodeCount);
    DHT_CheckInvariants(dht);
}

TEST_F(DHTTest, LeafSplitsAgainWhenAllIdsLieInOneHalf) {
    // The ids are 00 00 to 00 08. Halving cannot part them within the first byte, so one insertion
    // must split again and again. Just the 13th halving, at 00 08, separates the last id from the
    // other eight.
    for (int i = 0; i < 9; i++)
        AddNode(IdWith(0, (uint8_t)i), i + 1, 5000);
    DHT_CheckInvariants(dht); // no leaf holds more than 8
    EXPECT_GE(Depth(dht->Root), 8);
    int nodes = 0;
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_EQ(9, nodes);
}

TEST_F(DHTTest, ContactCapRefusesFurtherContacts) {
    // A fixed seed gives the same ids on every run. All contacts share one address and port, so
    // here it is their number that meets the cap.
    std::mt19937 rng(7);
    uint8_t address[4] = {10, 0, 0, 1};
    for (int i = 0; i < DHT_MAX_CONTACTS; i++) {
        uint8_t nodeId[20];
        for (uint8_t &b : nodeId)
            b = (uint8_t)rng();
        DHTNodeStruct *node = nullptr;
        ASSERT_EQ(1, DHT_InternalAddNode(dht, nodeId, address, 5000, &node));
    }
    DHTNodeStruct *node = nullptr;
    EXPECT_EQ(0, DHT_InternalAddNode(dht, (const uint8_t *)Id('x').data(), address, 5000, &node));
    DHT_CheckInvariants(dht);
    // With the tree full, a new address is refused before a ping is spent on it.
    EXPECT_EQ(0, DHT_InternalConsider(dht, kLoopback, 6000));
}

TEST_F(DHTTest, ClosestContactsWalkOutFromTheLeaf) {
    uint8_t target[20] = {0x10};
    DHTNodeStruct *found[DHT_CLOSEST];
    int count = 0;
    // A tree without contacts has no route, and the call must report failure instead of returning
    // a stale count.
    EXPECT_EQ(0, DHT_InternalClosestNodes(dht, target, found, &count));
    EXPECT_TRUE(AlertSeen("Unable to find route for hash"));
    // First bytes go up in steps of 12 to 228. After the splits the leaf around 0x10 holds the six
    // from 0 to 60, so the remaining places must be filled from outside it.
    for (int i = 0; i < 20; i++)
        AddNode(IdWith((uint8_t)(i * 12), 0), i + 1, 5000);
    DHTRouteStruct *leaf = nullptr;
    ASSERT_EQ(1, DHT_InternalFindRoute(dht, target, &leaf));
    // Without this the leaf alone could fill the result, and the walk to the neighbours would go
    // untested.
    ASSERT_LT(leaf->NodeCount, DHT_CLOSEST);
    ASSERT_EQ(1, DHT_InternalClosestNodes(dht, target, found, &count));
    EXPECT_EQ(DHT_CLOSEST, count);
    // The leaf's contacts come first, then those of the neighbouring subtrees.
    for (int i = 0; i < DHT_CLOSEST; i++)
        EXPECT_EQ(i < leaf->NodeCount, found[i]->Id[0] < leaf->High[0]) << i;
    // A walk that visits a subtree twice would return the same contact twice, so all pairs are
    // compared.
    for (int i = 0; i < DHT_CLOSEST; i++)
        for (int j = 0; j < i; j++)
            EXPECT_NE(found[i], found[j]);
}

// ---------------------------------------------------------------------------
// Schedule
// ---------------------------------------------------------------------------

TEST_F(DHTTest, ContactsAreRefreshedAndExpire) {
    Remote remote;
    uint8_t a[4] = {127, 0, 0, 1};
    DHTNodeStruct *node = nullptr;
    // The contact lies on loopback, so the remote sees the pings meant for it. It never answers,
    // and its time without a response counts from this insertion.
    DHT_InternalAddNode(dht, (const uint8_t *)Id('C').data(), a, remote.port, &node);
    Pump(899);
    EXPECT_EQ(0, remote.Drain());
    // The clock is now 915 s past the insertion. One pump queues the ping and the next, with no
    // time added, sends it.
    Pump(16); // past 900 s without a query: an audit queues a ping
    Pump();
    EXPECT_NE(std::string::npos, remote.Receive().find("4:ping"));
    int nodes = 0;
    // At 2315 s the contact must still be there; the step after it, to 2415 s, is the one that
    // drops it.
    Pump(1400);
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_EQ(1, nodes);
    Pump(100); // 2415 s without a response
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_EQ(0, nodes);
    EXPECT_TRUE(AlertSeen("Expiring node")) << AlertText();
    // Expiry has to take the contact's open queries with it, so nothing stays behind that refers
    // to a removed contact.
    EXPECT_EQ(0, Transactions());
}

TEST_F(DHTTest, UnansweredPingIsRetriedThenSkipListed) {
    Remote remote;
    ASSERT_EQ(1, DHT_InternalConsider(dht, kLoopback, remote.port));
    Pump();
    int sends = remote.Drain();
    // Steps of 61 s are just over the 60 s retry time. The first send and three resends make 4;
    // the last step sends nothing and expires the transaction.
    for (int i = 0; i < 4; i++) {
        Pump(61);
        sends += remote.Drain();
    }
    EXPECT_EQ(4, sends);
    EXPECT_TRUE(
        AlertSeen("New transaction expired (Ping) to 127.0.0.1:" + std::to_string(remote.port)))
        << AlertText();
    EXPECT_EQ(0, IPFilter_Check(dht->Filter, kLoopback, remote.port));
    EXPECT_EQ(0, DHT_InternalConsider(dht, kLoopback, remote.port));
    // The entry is temporary: a contact that was merely offline can be tried again after the
    // reset.
    Pump(7200); // the filter reset empties the skip list
    EXPECT_EQ(1, IPFilter_Check(dht->Filter, kLoopback, remote.port));
}

// The DHT tells the manager's wait when its own work is due, here the resend
// of an unanswered ping 60 s on: an idle engine's wait ends then (rounded up,
// a millisecond past the retry time), and the remote sees the resend then and
// not before.
TEST_F(DHTTest, TheManagersWaitEndsWhenAnUnansweredPingIsResent) {
    enginetest::StartTransports();
    ManagerStruct *manager = nullptr;
    ASSERT_EQ(1, Manager_Create(&manager));
    // Both sides must read the same clock, because the manager turns the DHT's due time into a
    // wait from its own now.
    Manager_SetClock(manager, Clock, &now);
    const DHTOwnerHooks hooks = Manager_DHTHooks(manager);
    DHT_SetManager(dht, &hooks);
    Remote remote;
    ASSERT_EQ(1, DHT_InternalConsider(dht, kLoopback, remote.port));
    Pump();
    EXPECT_EQ(1, remote.Drain());
    Manager_WaitForTraffic(manager); // the first cycle's deadlines
    ManagerWaitStatsStruct stats = {};
    Pump(59.996);
    Manager_WaitForTraffic(manager);
    Manager_GetWaitStats(manager, &stats);
    // At 59.996 s there are 4 ms left until the resend, and the extra millisecond makes 5. A wait
    // that ended early would find nothing due and have to wait again.
    EXPECT_EQ(5, stats.TimeoutMs);
    EXPECT_EQ(0, remote.Drain());
    // This brings the clock to 60.001 s, just past the retry time.
    Pump(0.005);
    EXPECT_EQ(1, remote.Drain());
    // The node lives until TearDown, longer than the manager, so the hooks are cleared first and
    // no call goes to a destroyed manager.
    const DHTOwnerHooks none = {};
    DHT_SetManager(dht, &none);
    Manager_Destroy(&manager);
}

TEST_F(DHTTest, PacketBudgetHoldsFifteenASecond) {
    Remote remote;
    // 40 pings leave as 15, 0, 15 and 10. A ping over the budget stays queued for a later second
    // and is not lost.
    for (int i = 0; i < 40; i++)
        DHT_SendPing(dht, kLoopback, remote.port, nullptr);
    Pump(0.2);
    EXPECT_EQ(15, remote.Drain());
    Pump(0.1);
    EXPECT_EQ(0, remote.Drain());
    Pump(1);
    EXPECT_EQ(15, remote.Drain());
    Pump(1);
    EXPECT_EQ(10, remote.Drain());
}

TEST_F(DHTTest, RemovedObjectFreesItsPendingQueries) {
    Remote remote;
    const std::string bootstrap = "127.0.0.1:" + std::to_string(remote.port);
    ASSERT_EQ(1, DHT_AddBootstrap(dht, bootstrap.c_str()));
    // An entry without a port and one with a port above 65535 are both refused.
    EXPECT_EQ(0, DHT_AddBootstrap(dht, "127.0.0.1"));
    EXPECT_EQ(0, DHT_AddBootstrap(dht, "127.0.0.1:99999"));
    DHTObjectStruct *object = AddObject(Id('H'));
    DHT_FindPeers(object, dht);
    DHT_ReleaseObject(dht, object);
    // Nothing has been pumped, so the query to the bootstrap address is still waiting when the
    // object is removed.
    EXPECT_EQ(1, Transactions());
    DHT_RemoveObject(&object, dht);
    EXPECT_EQ(nullptr, object);
    EXPECT_EQ(0, Transactions());
    int objects = 0;
    DHT_GetObjectCount(dht, &objects);
    EXPECT_EQ(0, objects);
    // Removal has two stages. The object disappears from DHT_GetObjectCount and the caller's
    // pointer is cleared at once, while the structure stays in the node's own count until a later
    // pump purges it.
    EXPECT_EQ(1, dht->ObjectCount);
    Pump(16); // the purge frees it
    EXPECT_EQ(0, dht->ObjectCount);
}

TEST_F(DHTTest, InstallationIdGivesTheNodeId) {
    uint8_t other[20];
    DHTStruct *second = nullptr;
    DHT_Create(&second);
    DHT_GetNodeId(second, other);
    EXPECT_NE(Bytes(id, 20), Bytes(other, 20)); // random per node without one
    DHT_SetInstallationId(dht, "install-1");
    DHT_SetInstallationId(second, "install-1");
    DHT_GetNodeId(dht, id);
    DHT_GetNodeId(second, other);
    EXPECT_EQ(Bytes(id, 20), Bytes(other, 20));
    EXPECT_EQ(0, DHT_SetInstallationId(second, ""));
    DHT_Destroy(&second);

    // The manager's unique text names its node.
    enginetest::StartTransports();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    Manager_SetUniqueID(manager, "install-1");
    DHTStruct *owned = nullptr;
    // This node comes from the manager and is not destroyed here; its id has to be read before
    // Manager_Destroy.
    Manager_GetDHT(manager, &owned);
    DHT_GetNodeId(owned, other);
    Manager_Destroy(&manager);
    Sha1Struct *sha1 = nullptr;
    Sha1_Create(&sha1);
    Sha1_Update(sha1, "install-1", 9);
    Sha1_Final(sha1);
    uint8_t digest[20];
    Sha1_GetDigest(sha1, digest, 20);
    Sha1_Destroy(&sha1);
    // The id is the plain SHA-1 of the text, whose 20 bytes are the length of a node id. The same
    // text must give the same id whether it is set on the node or through the manager.
    EXPECT_EQ(Bytes(digest, 20), Bytes(other, 20));
    EXPECT_EQ(Bytes(id, 20), Bytes(other, 20));
}

TEST_F(DHTTest, PacketLogsTakePacketsOnlyWhenSwitchedOnAndStayCapped) {
    testsupport::TempDir dir;
    char saved[512];
    int flags = 0;
    // The log options are set without any node handle, so they outlast this test. The old ones are
    // kept and put back at the end.
    Zyl_GetLogOptions(saved, sizeof saved, &flags);
    // The packet logs are written beside the core log, so moving that into the temporary directory
    // moves them too.
    Zyl_SetLogOptions((dir / "core.log").c_str(), flags);
    Remote remote;
    const std::string ping = Query("ping", "2:id" + B(Id('R')));
    remote.Send(port, ping);
    PumpSoon();
    EXPECT_EQ("", testsupport::ReadFile(dir / "input.log"));

    DHT_SetPacketLog(dht, 1);
    remote.Send(port, ping);
    PumpSoon();
    const std::string in = testsupport::ReadFile(dir / "input.log");
    const std::string head =
        "127.0.0.1:" + std::to_string(remote.port) + " [" + std::to_string(ping.size()) + "] ";
    EXPECT_NE(std::string::npos, in.find(head + ping + "\r\n")) << in;
    EXPECT_NE(std::string::npos, testsupport::ReadFile(dir / "output.log").find("1:y1:re\r\n"));

    const std::string junk(2000, 'x');
    // The packets alone exceed the limit by about 100 times 2000 bytes, even before the address
    // and size written ahead of each.
    for (int i = 0; i < DHT_PACKET_LOG_LIMIT / 2000 + 100; i++)
        DHT_HandleDatagram(dht, kLoopback, 7000, junk.data(), (int)junk.size());
    const size_t size = testsupport::ReadFile(dir / "input.log").size();
    EXPECT_LE(size, (size_t)DHT_PACKET_LOG_LIMIT);
    // An entry here is a little over 2000 bytes, so a log that stops at the first one that does
    // not fit ends less than 4096 below the limit. A log emptied and started again would usually
    // be shorter.
    EXPECT_GT(size, (size_t)DHT_PACKET_LOG_LIMIT - 4096);
    Zyl_SetLogOptions(saved, flags);
}

// ---------------------------------------------------------------------------
// Hostile traffic
// ---------------------------------------------------------------------------

TEST_F(DHTTest, FloodOfRandomAndMutatedDatagramsKeepsBounds) {
    const unsigned seed = 20261211;
    // The seed is constant and is printed with a failure, so a failing sequence of packets can be
    // repeated.
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    testsupport::StopAlertCapture();
    // This level holds for the whole process and is raised again after the loop, or later tests
    // would miss their alerts.
    Alert_SetMaxLevel(ALERT_LEVEL_NORMAL - 1); // 50,000 error lines are not the point
    DHTObjectStruct *object = AddObject(Id('H'));
    const uint8_t peer[4] = {10, 1, 2, 3};
    DHT_InternalAddPeer(dht, object, peer, 6881);
    // Starting from valid messages of the main kinds, a few edits get past the outer checks and
    // into the handlers, which purely random bytes seldom reach.
    const std::vector<std::string> valid = {
        Query("ping", "2:id" + B(Id('R'))),
        Query("find_node", "2:id" + B(Id('R')) + "6:target" + B(Id('T'))),
        Query("get_peers", "2:id" + B(Id('R')) + "9:info_hash" + B(Id('H'))),
        Reply("2:id" + B(Id('S')) + "5:nodes" + B(CompactNode(Id('N'), 127, 0, 0, 1, 9)), B("ab")),
        Reply("2:id" + B(Id('S')) + "5:token2:xx6:valuesl6:abcdefe", "i7e"),
        "d1:eli201e4:oopse1:t2:aa1:y1:ee",
    };
    Remote remote;
    int maxTransactions = 0;
    for (int i = 0; i < 50000; i++) {
        std::string packet;
        if (rng() % 4 == 0) {
            packet.resize(rng() % 600);
            for (char &c : packet)
                c = (char)rng();
        } else {
            packet = valid[rng() % valid.size()];
            const int edits = 1 + (int)(rng() % 4);
            // An erase can leave the packet empty, and then rng() % packet.size() would divide by
            // zero, so the loop checks before each edit.
            for (int e = 0; e < edits && !packet.empty(); e++) {
                const size_t at = rng() % packet.size();
                switch (rng() % 3) {
                case 0:
                    packet[at] = (char)rng();
                    break;
                case 1:
                    packet.erase(at, 1 + rng() % 8);
                    break;
                default:
                    // Inserts one to four copies of a character that has a meaning in bencode,
                    // which upsets lengths and nesting more often than a random byte would.
                    packet.insert(at, std::string(1 + rng() % 4, "de0123456789:il"[rng() % 15]));
                }
            }
        }
        uint8_t from[4] = {127, 0, (uint8_t)(rng() % 4), (uint8_t)(1 + rng() % 250)};
        if (i % 10 == 0) // through the socket and the pump's read
            remote.Send(port, packet.substr(0, 1400));
        else
            DHT_HandleDatagram(dht, from, 1 + (int)(rng() % 65535), packet.data(),
                               (int)packet.size());
        maxTransactions = std::max(maxTransactions, Transactions());
        // The clock moves 1 s per 100 datagrams, about 500 s in all. Transactions therefore also
        // expire and are replaced during the flood instead of merely filling the pool once.
        if (i % 100 == 0)
            Pump(1);
    }
    Alert_SetMaxLevel(INT_MAX);
    EXPECT_LE(maxTransactions, 200);
    int nodes = 0;
    DHT_GetNodeCount(dht, &nodes);
    EXPECT_LE(nodes, DHT_MAX_CONTACTS);
    // Checks the whole structure once at the end, since damage to the tree need not show in the
    // counts.
    DHT_CheckInvariants(dht);
    DHT_ReleaseObject(dht, object);
    DHT_RemoveObject(&object, dht);
}

// ---------------------------------------------------------------------------
// Two nodes on 127.0.0.1
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(DHTPair, "threaded");

// No clock is injected here, so both nodes run on their own time and one thread pumps them in
// turn. A asks B for the hash and gets the peer from B's reply, which also makes B a contact of A;
// B pings the unknown sender and enters A once it answers.
TEST(DHTPair, NodesFindEachOtherAndThePeersOfAHash) {
    testsupport::CaptureAlerts();
    DHTStruct *a = nullptr, *b = nullptr;
    DHT_Create(&a);
    DHT_Create(&b);
    for (DHTStruct *d : {a, b}) {
        DHT_SetVerbose(d, 0);
        DHT_SetListen(d, kLoopback, 0);
        DHT_SetActive(d, 1);
        DHT_Pump(d);
    }
    int portB = 0;
    ASSERT_EQ(1, DHT_GetPort(b, &portB));
    const std::string hash = Id('H');
    // B learned a peer for the hash; A only knows B's address.
    DHTObjectStruct *objectB = nullptr, *objectA = nullptr;
    DHT_AddObject(b, &objectB);
    DHT_SetObjectInfoHash(objectB, (const uint8_t *)hash.data());
    const uint8_t peer[4] = {10, 20, 30, 40};
    DHT_InternalAddPeer(b, objectB, peer, 6881);
    DHT_ReleaseObject(b, objectB);
    ASSERT_EQ(1, DHT_AddBootstrap(a, ("127.0.0.1:" + std::to_string(portB)).c_str()));
    DHT_AddObject(a, &objectA);
    DHT_SetObjectInfoHash(objectA, (const uint8_t *)hash.data());
    DHT_FindPeers(objectA, a);
    DHT_ReleaseObject(a, objectA);

    int peers = 0, nodesA = 0, nodesB = 0;
    // Stops as soon as all three counts are non-zero and gives up after 500 rounds of 10 ms, about
    // 5 s.
    for (int i = 0; i < 500 && (peers == 0 || nodesA == 0 || nodesB == 0); i++) {
        DHT_Pump(a);
        DHT_Pump(b);
        DHT_GetObjectPeerCount(a, objectA, &peers);
        DHT_GetNodeCount(a, &nodesA);
        DHT_GetNodeCount(b, &nodesB);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1, peers) << AlertText();
    EXPECT_EQ(1, nodesA);
    EXPECT_EQ(1, nodesB);
    // Objects are removed through the node they belong to, so this comes before the nodes are
    // destroyed.
    DHT_RemoveObject(&objectA, a);
    DHT_RemoveObject(&objectB, b);
    DHT_Destroy(&a);
    DHT_Destroy(&b);
}

} // namespace
