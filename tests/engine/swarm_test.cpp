// The swarm of a stopped manager's download, stepped by hand on a clock the
// test moves: admission ("Already connected", "Connect override", ports
// compared or not), the connection-type and transport orders, a failing
// outgoing connection tried as PE, Munge and Normal, "Close all" and the
// departed totals, the purge; the choke ranking, keep-alives and time-outs,
// the have queue and the availability counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <thread>

#include "core/bitfield.h"
#include "core/random.h"
#include "engine/iplist.h"
#include "engine/peer_internal.h"
#include "engine/slice.h"
#include "engine/swarm_internal.h"
#include "tests/engine/peer_support.h"

using enginetest::Message;
using enginetest::Word;

namespace {

class SwarmTest : public enginetest::PeerFixture {
  protected:
    // An accepted connection admitted to the swarm; its far end is raw_.
    BitPeerStruct *Admit(int expected = 1) {
        BitPeerStruct *peer = Connect(false);
        EXPECT_EQ(expected, BitBase_Contact(swarm_, peer));
        if (expected != 1) {
            BitPeer_Destroy(&peer);
            return nullptr;
        }
        BitPeer_SetLogCallback(peer, &PeerFixture::OnLine, 0);
        return peer;
    }
    // Admitted and in state Good, interested in us.
    BitPeerStruct *Good() {
        BitPeerStruct *p = Admit();
        BitPeer_SetState(p, BITPEER_STATE_GOOD);
        p->PeerInterested = 1;
        return p;
    }
    void Step(int n = 1) {
        for (int i = 0; i < n; i++)
            BitBase_Process(swarm_);
    }
    int Members() {
        int n = 0;
        BitBase_GetMemberCount(swarm_, &n);
        return n;
    }
    double Now() const { return clock_.Now.load(); }
    void Advance(double seconds) { clock_.Now = clock_.Now.load() + seconds; }
    // Good members from addresses 10 on (eight accepted connections an
    // address at most): each one's connection and far end.
    std::vector<std::pair<BitPeerStruct *, TransportStruct *>> JoinCrowd(int count) {
        std::vector<std::pair<BitPeerStruct *, TransportStruct *>> crowd;
        for (int i = 0; i < count; i++) {
            ConnectFrom(10 + i);
            BitPeerStruct *p = Good();
            if (p == nullptr)
                break;
            crowd.push_back({p, raw_});
        }
        return crowd;
    }
    // A crowd of `count` members all quiet, just after a pass over every
    // member (empty when it did not come to that).
    std::vector<std::pair<BitPeerStruct *, TransportStruct *>> QuietCrowdJustPassed(int count) {
        auto crowd = JoinCrowd(count);
        if ((int)crowd.size() != count ||
            !StepUntil([&] { return swarm_->QuietMembers == count; }, 8))
            return {};
        const double firstPass = swarm_->QuietPassAt;
        if (!StepUntil([&] { return swarm_->QuietPassAt != firstPass; }, 1.5))
            return {};
        return crowd;
    }
    // Steps of 20 ms (the clock's) until done, at most `limit` seconds of it.
    template <typename Done> bool StepUntil(Done done, double limit) {
        for (const double start = Now(); !done() && Now() - start < limit;) {
            Step();
            Advance(0.02);
            usleep(1000);
        }
        return done();
    }
};

TEST_F(SwarmTest, AlreadyConnectedAndConnectOverride) {
    Open(true);
    Manager_SetIPListComparePorts(manager_, 0); // one member per address
    BitPeerStruct *first = Good();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, Members());
    Admit(0);
    EXPECT_TRUE(testsupport::AlertSeen("Already connected [127.0.0.1:"))
        << testsupport::AlertText();
    EXPECT_TRUE(testsupport::AlertSeen("] [7:Good]"));
    // Still in Contact: the new connection replaces it.
    BitPeer_SetState(first, BITPEER_STATE_CONTACT);
    BitPeerStruct *second = Admit();
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(testsupport::AlertSeen("Overriding existing connection [127.0.0.1:"));
    EXPECT_EQ(BITPEER_STATE_CLOSE, first->State);
    EXPECT_TRUE(Logged("Closing at [Connect override]")) << Lines();
    EXPECT_EQ(1, Members());
    // Ports compared: another port of the address is another member.
    Manager_SetIPListComparePorts(manager_, 1);
    BitPeer_SetState(second, BITPEER_STATE_GOOD);
    ASSERT_NE(nullptr, Admit());
    EXPECT_EQ(2, Members());
    int64_t accepted = 0, opened = 0;
    BitBase_GetMembersAdded(swarm_, &accepted, &opened);
    EXPECT_EQ(3, accepted);
    EXPECT_EQ(0, opened);
}

TEST_F(SwarmTest, ConnectionAndTransportOrders) {
    Open(true);
    auto order = [&]() {
        std::vector<int> types;
        int type = 0;
        while (BitBase_NextConnectionType(type, swarm_, &type))
            types.push_back(type);
        return types;
    };
    EXPECT_EQ((std::vector<int>{8, 2, 1}), order()); // the default 11: never PlainText
    Manager_SetOutgoingConnectionTypes(manager_, -1);
    EXPECT_EQ((std::vector<int>{8, 2, 4, 1}), order());
    Content_SetClosed(content_, 1);
    EXPECT_EQ((std::vector<int>{8}), order());
    Content_SetClosed(content_, 0);
    int next = 0;
    EXPECT_EQ(1, BitBase_NextTransportType(&next, swarm_, 0));
    EXPECT_EQ(TRANSPORT_TYPE_NORMAL, next);
    EXPECT_EQ(0, BitBase_NextTransportType(&next, swarm_, TRANSPORT_TYPE_NORMAL));
    Manager_SetOutgoingTransports(manager_, 3);
    EXPECT_EQ(1, BitBase_NextTransportType(&next, swarm_, TRANSPORT_TYPE_NORMAL));
    EXPECT_EQ(TRANSPORT_TYPE_UDT, next);
}

TEST_F(SwarmTest, AFailingConnectionIsTriedAsPEThenMungeThenNormal) {
    Open(true);
    // A listener that takes every connection and closes it at once.
    int port = 0;
    const int fd = enginetest::HoldPort(SOCK_STREAM, &port);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                int c = accept(fd, nullptr, nullptr);
                if (c >= 0)
                    close(c);
            }
        }
    });
    IPListStruct *list = nullptr;
    Base_GetIPList(base_, &list);
    IPListMemberStruct *entry = nullptr;
    IPList_AddMember(&entry, list, enginetest::kLoopbackAddress, port);
    Base_SetActive(base_, 1);
    for (int i = 0; i < 3000 && !testsupport::AlertSeen("[Munge], trying [Normal]"); i++) {
        Step();
        usleep(1000);
    }
    for (int i = 0; i < 3000 && Members() > 0; i++) {
        Step();
        usleep(1000);
    }
    stop = true;
    closer.join();
    close(fd);
    EXPECT_TRUE(testsupport::AlertSeen("Attempting connection type [PE]"));
    EXPECT_TRUE(testsupport::AlertSeen("Failed to connect using [PE], trying [Munge]"));
    EXPECT_TRUE(testsupport::AlertSeen("Failed to connect using [Munge], trying [Normal]"))
        << testsupport::AlertText();
    EXPECT_FALSE(testsupport::AlertSeen("PlainText"));
    EXPECT_EQ(0, Members()); // given up after Normal, removed
    Base_SetActive(base_, 0);
}

// An outgoing connection turns Good in the step that reads its peer's
// handshake, which also runs its first Good step and registers it for the
// manager's wait: it asks for no cycle at once (among 2,000 peers one for
// each handshake was half the cycles).
TEST_F(SwarmTest, AHandshakeThatTurnsGoodAsksForNoCycleAtOnce) {
    Open(false);
    Manager_SetOutgoingConnectionTypes(manager_, BITPEER_TYPE_NORMAL);
    int port = 0;
    const int fd = enginetest::HoldPort(SOCK_STREAM, &port);
    ASSERT_GE(fd, 0);
    IPListStruct *list = nullptr;
    Base_GetIPList(base_, &list);
    IPListMemberStruct *entry = nullptr;
    IPList_AddMember(&entry, list, enginetest::kLoopbackAddress, port);
    Base_SetActive(base_, 1);
    // Each cycle: the swarm's step, then the wait, whose time-out shows what
    // the step registered (the test's clock stands still: 0 is a cycle at once).
    auto cycle = [&] {
        Step();
        Manager_WaitForTraffic(manager_);
        ManagerWaitStatsStruct stats{};
        Manager_GetWaitStats(manager_, &stats);
        return stats.TimeoutMs;
    };
    int far = -1;
    for (int i = 0; i < 200 && far < 0; i++) {
        cycle();
        far = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    }
    ASSERT_GE(far, 0) << testsupport::AlertText();
    std::string got;
    for (int i = 0; i < 200 && got.size() < 68; i++) {
        cycle();
        char buffer[128];
        const ssize_t n = recv(far, buffer, sizeof buffer, 0);
        if (n > 0)
            got.append(buffer, (size_t)n);
    }
    ASSERT_EQ(68u, got.size()) << testsupport::AlertText();
    uint8_t hash[20];
    Content_GetInfoHash(content_, hash);
    const std::string answer =
        std::string(1, '\x13') + "BitTorrent protocol" + std::string(8, '\0') +
        std::string(reinterpret_cast<const char *>(hash), 20) + "-XX0001-answering123";
    ASSERT_EQ((ssize_t)answer.size(), send(far, answer.data(), answer.size(), 0));
    auto good = [&] {
        for (BitBaseMemberStruct *m = swarm_->Members; m; m = m->Next)
            if (m->Port == port && m->Connection && m->Connection->State == BITPEER_STATE_GOOD)
                return true;
        return false;
    };
    int timeout = -1;
    for (int i = 0; i < 200 && !good(); i++)
        timeout = cycle();
    ASSERT_TRUE(good()) << testsupport::AlertText();
    EXPECT_GT(timeout, 0);
    close(far);
    close(fd);
    Base_SetActive(base_, 0);
}

TEST_F(SwarmTest, PauseClosesAllAndARestartClearsTheDepartedTotals) {
    Open(true);
    Base_SetActive(base_, 1);
    Step();
    BitPeerStruct *p = Good();
    p->BytesReceived = 1000;
    p->BytesSent = 300;
    Base_SetActive(base_, 0);
    Step();
    EXPECT_TRUE(Logged("Closing at [Close all]")) << Lines();
    Step();
    EXPECT_EQ(0, Members());
    TransferTotalsStruct t = {};
    BitBase_GetTransferTotals(swarm_, &t);
    EXPECT_EQ(1000u, t.Received);
    EXPECT_EQ(300u, t.Sent);
    Base_SetActive(base_, 1);
    Step();
    BitBase_GetTransferTotals(swarm_, &t);
    EXPECT_EQ(0u, t.Received);
    EXPECT_EQ(0u, t.Sent);
    Base_SetActive(base_, 0);
}

TEST_F(SwarmTest, PurgeFreesARemovedMemberOnlyWhenUnused) {
    Open(true);
    Admit();
    BitBaseMemberStruct *m = nullptr;
    ASSERT_EQ(1, BitBase_GetFirstMember(swarm_, &m));
    BitBase_RemoveMember(swarm_, m);
    BitBase_RemoveMember(swarm_, m); // counted once
    EXPECT_EQ(0, Members());
    BitBase_Purge(swarm_, 0);
    EXPECT_EQ(m, swarm_->Members); // still held
    BitBaseMemberStruct *next = nullptr;
    EXPECT_EQ(0, BitBase_GetNextMember(m, swarm_, &next)); // drops the use
    BitBase_Purge(swarm_, 0);
    EXPECT_EQ(nullptr, swarm_->Members);
}

// Top ten of the eligible members but the optimistic one, by bytes received.
TEST_F(SwarmTest, TwelveDownloadingPeersRankedWithOneOptimisticPick) {
    Open(true);
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(content_, &held);
    Bitfield_Clear(held, 9); // downloading: ranked by bytes received
    RandomStruct *random = nullptr;
    Base_GetRandom(base_, &random);
    std::vector<BitPeerStruct *> peers;
    for (int i = 0; i < 12; i++) {
        ConnectFrom(10 + i); // more than one address may hold
        BitPeerStruct *p = Good();
        p->BytesReceived = (i + 1) * 1000;
        peers.push_back(p);
    }
    for (uint32_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        Random_Seed(random, seed);
        Advance(30);
        for (BitPeerStruct *p : peers)
            p->LastSentTime = Now(); // each served lately: none idle in its slot
        ASSERT_EQ(1, BitBase_EvaluateChoke(swarm_));
        ASSERT_NE(nullptr, swarm_->Slots[10]);
        BitPeerStruct *optimistic = swarm_->Slots[10]->Connection;
        std::vector<BitPeerStruct *> rest;
        for (BitPeerStruct *p : peers)
            if (p != optimistic)
                rest.push_back(p);
        std::sort(rest.begin(), rest.end(), [](BitPeerStruct *a, BitPeerStruct *b) {
            return a->BytesReceived > b->BytesReceived;
        });
        std::vector<BitPeerStruct *> slotted;
        for (int i = 0; i < 10; i++) {
            ASSERT_NE(nullptr, swarm_->Slots[i]);
            slotted.push_back(swarm_->Slots[i]->Connection);
        }
        for (int i = 0; i < 10; i++)
            EXPECT_NE(slotted.end(), std::find(slotted.begin(), slotted.end(), rest[i]));
        EXPECT_EQ(1, rest[10]->ChokingPeer); // the one left out
        for (BitPeerStruct *p : slotted)
            EXPECT_EQ(0, p->ChokingPeer);
        EXPECT_EQ(0, optimistic->ChokingPeer);
    }
    EXPECT_TRUE(testsupport::AlertSeen("Potentially 12 members (12 total, "));
}

TEST_F(SwarmTest, SeedingRanksByTheEarliestUnchoke) {
    Open(true);
    std::vector<BitPeerStruct *> peers;
    for (int i = 0; i < 12; i++) {
        ConnectFrom(10 + i);
        BitPeerStruct *p = Good();
        p->LastUnchokeTime = i == 5 ? 0 : 100 + i; // peer 5 was never unchoked
        peers.push_back(p);
    }
    Advance(30);
    BitBase_EvaluateChoke(swarm_);
    EXPECT_EQ(0, peers[5]->ChokingPeer);
    int choked = 0;
    for (BitPeerStruct *p : peers)
        choked += p->ChokingPeer;
    EXPECT_EQ(1, choked);
    // Left out: the latest unchoked, or the next latest when that was the optimistic pick.
    EXPECT_TRUE(peers[11]->ChokingPeer || peers[10]->ChokingPeer);
    // Due every 30 seconds only.
    const int before = swarm_->LogCount;
    Advance(10);
    BitBase_EvaluateChoke(swarm_);
    EXPECT_EQ(before, swarm_->LogCount);
}

// A host of many connections holds no more members than a few peers would:
// its accepted connections past the cap are refused, another address's are
// still taken.
TEST_F(SwarmTest, AcceptedConnectionsFromOneAddressAreCapped) {
    Open(true);
    for (int i = 0; i < BITBASE_ACCEPTED_PER_ADDRESS; i++)
        ASSERT_NE(nullptr, Admit());
    Admit(0);
    EXPECT_TRUE(testsupport::AlertSeen("Too many connections from [127.0.0.1] (8)"))
        << testsupport::AlertText();
    ConnectFrom(2);
    ASSERT_NE(nullptr, Admit());
    EXPECT_EQ(BITBASE_ACCEPTED_PER_ADDRESS + 1, Members());
}

// Ten unchoked peers that ask for nothing hold every slot. Once they have
// been idle that long, an interested peer never unchoked takes the slot of
// one of them within the second, without waiting for the next round; and a
// slot left free goes at once to a peer waiting for one.
TEST_F(SwarmTest, AnIdleUnchokedPeerGivesItsSlotToOneNeverUnchoked) {
    Open(true);
    Base_SetActive(base_, 1);
    std::vector<BitPeerStruct *> idle;
    for (int i = 0; i < 10; i++) {
        ConnectFrom(10 + i);
        idle.push_back(Good());
    }
    Advance(30);
    Step(); // the round unchokes all ten
    for (BitPeerStruct *p : idle)
        ASSERT_EQ(0, p->ChokingPeer);
    ConnectFrom(30);
    BitPeerStruct *fresh = Good();
    Advance(1);
    Step();
    EXPECT_EQ(1, fresh->ChokingPeer); // none idle long enough yet
    Advance(BITBASE_IDLE_UNCHOKED_SECONDS);
    Step();
    EXPECT_EQ(0, fresh->ChokingPeer);
    BitPeerStruct *out = nullptr;
    int choked = 0;
    for (BitPeerStruct *p : idle)
        if (p->ChokingPeer) {
            out = p;
            choked++;
        }
    ASSERT_EQ(1, choked);
    // Once unchoked, it is not taken for a peer never served: no swap back.
    Advance(1);
    Step();
    EXPECT_EQ(1, out->ChokingPeer);
    EXPECT_EQ(0, fresh->ChokingPeer);
    // One of the others leaves: its slot goes to the one waiting.
    BitPeer_Close(idle[out == idle[0] ? 1 : 0], "test", 0);
    Advance(1);
    Step();
    EXPECT_EQ(0, out->ChokingPeer);
    Base_SetActive(base_, 0);
}

TEST_F(SwarmTest, KeepAliveAtTheIntervalAndCloseAtThreeIntervals) {
    Open(true);
    BitPeerStruct *p = Good();
    swarm_->LastKeepAliveCheck = Now();
    Advance(119);
    BitBase_CheckKeepAlive(swarm_);
    EXPECT_EQ(0, p->KeepAlivePending);
    Advance(1);
    BitBase_CheckKeepAlive(swarm_);
    EXPECT_EQ(1, p->KeepAlivePending);
    EXPECT_EQ(Word(0), Received());
    Advance(240);
    BitBase_CheckKeepAlive(swarm_);
    EXPECT_EQ(BITPEER_STATE_FAILURE, p->State);
    EXPECT_TRUE(Logged("Closing at [KeepAlive timeout]")) << Lines();
}

// Our keep-alive follows our own silence: a peer silent for the interval gets
// none while we wrote to it lately.
TEST_F(SwarmTest, OurKeepAliveFollowsOurOwnSilenceNotThePeers) {
    Open(true);
    BitPeerStruct *p = Good();
    swarm_->LastKeepAliveCheck = Now();
    Advance(100);
    ASSERT_EQ(1, BitPeer_SetFlow(p, BITPEER_FLOW_UNCHOKE));
    EXPECT_EQ(Message(1), Received());
    Advance(20);
    BitBase_CheckKeepAlive(swarm_);
    EXPECT_EQ(0, p->KeepAlivePending);
    EXPECT_EQ("", Received());
    Advance(120);
    BitBase_CheckKeepAlive(swarm_);
    EXPECT_EQ(1, p->KeepAlivePending);
    EXPECT_EQ(Word(0), Received());
}

TEST_F(SwarmTest, AContactPastTheTimeoutMovesToUdtOnlyWhenAllowed) {
    Open(true);
    for (int transports : {1, 3}) {
        SCOPED_TRACE(transports);
        Manager_SetOutgoingTransports(manager_, transports);
        int port = 0;
        const int fd = enginetest::HoldPort(SOCK_STREAM, &port);
        TransportStruct *t = nullptr;
        Transport_Create(&t);
        Transport_SetType(t, TRANSPORT_TYPE_NORMAL);
        ASSERT_EQ(1, BitBase_Connect(t, enginetest::kLoopbackAddress, swarm_, port));
        BitBaseMemberStruct *m = swarm_->Members;
        BitPeerStruct *p = m->Connection;
        BitPeer_SetLogCallback(p, &PeerFixture::OnLine, 0);
        lines_.clear();
        EXPECT_EQ(1, BitBase_CheckMemberTimeouts(swarm_, m, Now() + 19));
        const int result = BitBase_CheckMemberTimeouts(swarm_, m, Now() + 21);
        EXPECT_TRUE(Logged("Closing at [Connect timeout]")) << Lines();
        int type = 0;
        Transport_GetType(p->Transport, &type);
        if (transports == 3) {
            EXPECT_EQ(1, result);
            EXPECT_EQ(TRANSPORT_TYPE_UDT, type);
            EXPECT_EQ(BITPEER_STATE_CONTACT, p->State);
            EXPECT_TRUE(testsupport::AlertSeen("Failed to connect using [Normal], trying [UDT]"));
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(TRANSPORT_TYPE_NORMAL, type);
        }
        BitPeer_Close(p, "Done", 0);
        BitBase_RemoveMember(swarm_, m);
        BitBase_Purge(swarm_, 0);
        close(fd);
    }
}

TEST_F(SwarmTest, SliceAndValueTimeoutsBothWaysAfterTheGrace) {
    Open(true);
    struct {
        const char *Name;
        int SeedMode;
        bool Requests;  // our requests outstanding
        bool Responses; // the peer's requests queued
        double Unchoked;
        const char *Line;
        const char *Reason;
    } cases[] = {
        {"client slice", 0, true, false, 0, "No slice activity (client) in 301/120 secs (2 slices)",
         "Slice timeout"},
        {"client value", 0, false, false, 0, "No actual transfer activity (client) in 301/300 secs",
         "Value timeout"},
        {"seed slice", 1, false, true, 0, "No slice activity (seed) in 301/120 secs (1 slices)",
         "Slice timeout"},
        {"seed value", 1, false, false, 1, "No actual transfer activity (seed) in 301/300 secs",
         "Value timeout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        swarm_->SeedModeOn = c.SeedMode;
        BitPeerStruct *p = Good();
        BitBaseMemberStruct *m = swarm_->Members;
        const double start = Now();
        p->ReceiveMark = p->LastBlockTime = p->LastSentTime = start;
        p->LastMessageTime = start + 300; // not silent
        swarm_->LastKeepAliveCheck = start + 300;
        p->LastUnchokeTime = c.Unchoked;
        if (c.Requests)
            Slice_AddPiece(p->Requests, 3);
        if (c.Responses)
            Slice_Add(p->Responses, 2, 0, 16384);
        lines_.clear();
        // The grace: nothing closes within 300 s of the last state change.
        EXPECT_EQ(1, BitBase_CheckMemberTimeouts(swarm_, m, start + 299));
        EXPECT_EQ(0, BitBase_CheckMemberTimeouts(swarm_, m, start + 301));
        EXPECT_TRUE(Logged(c.Line)) << Lines();
        EXPECT_TRUE(Logged(std::string("Closing at [") + c.Reason + "]")) << Lines();
        BitBase_RemoveMember(swarm_, m);
        BitBase_Purge(swarm_, 0);
    }
}

TEST_F(SwarmTest, TheHaveFlushSkipsPiecesOlderThanTheConnection) {
    Open(true);
    BitBase_QueueHave(swarm_, 1); // before the connection reached Good
    Advance(10);
    BitPeerStruct *p = Good();
    (void)p;
    Advance(10);
    BitBase_QueueHave(swarm_, 2);
    BitBase_FlushHaveQueue(swarm_);
    EXPECT_EQ(Message(4, Word(2)), Received());
    EXPECT_TRUE(testsupport::AlertSeen("Performing queued flush of 2 members: 1 2"));
    EXPECT_EQ(0, swarm_->HaveQueueCount);
    BitBase_SetHaveQueueSize(0, swarm_); // a job value below 1: one entry
    EXPECT_EQ(1, swarm_->HaveQueueSize);
    EXPECT_TRUE(testsupport::AlertSeen("Have queue must be at least 1 (0)"));
    BitBase_QueueHave(swarm_, 3); // a queue of one flushes at once
    EXPECT_EQ(Message(4, Word(3)), Received());
}

// Each connection is told a flush's Haves in one write: with hundreds of
// connections (a crowd that handshakes and then stays silent), a write per
// piece per connection was most of a fetch's processor time. What goes on the
// wire is unchanged: every queued Have, in order, to every Good connection.
TEST_F(SwarmTest, TheHaveFlushTellsEachConnectionInOneWrite) {
    Open(true);
    struct Member {
        BitPeerStruct *Peer;
        TransportStruct *FarEnd;
        long Before;
    };
    std::vector<Member> members;
    for (int i = 0; i < 3; i++) {
        BitPeerStruct *p = Good();
        ASSERT_NE(nullptr, p);
        members.push_back({p, raw_, 0});
    }
    Advance(10);
    std::string haves;
    for (Member &m : members) {
        m.Before = enginetest::SegmentsOut(m.Peer);
        ASSERT_GE(m.Before, 0);
    }
    for (int piece = 0; piece < kPieces; piece++) {
        BitBase_QueueHave(swarm_, piece);
        haves += Message(4, Word((uint32_t)piece));
    }
    BitBase_FlushHaveQueue(swarm_);
    for (size_t i = 0; i < members.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(haves, Received(members[i].FarEnd));
        EXPECT_EQ(members[i].Before + 1, enginetest::SegmentsOut(members[i].Peer));
    }
}

// A cycle whose poll finds nothing to read on a connection leaves its socket
// alone: the start of a message held meanwhile waits there and is completed by
// the next bytes, and two whole messages that come in one read are both
// handled in their cycle.
TEST_F(SwarmTest, AMessageSplitAcrossQuietCyclesIsReadWhole) {
    Open(false);
    Base_SetActive(base_, 1);
    BitPeerStruct *p = Good();
    ASSERT_NE(nullptr, p);
    auto held = [&] {
        uint8_t *data = nullptr;
        int n = 0;
        Stream_Peek(p->Stream, &data, &n);
        return n;
    };
    const std::string have = Message(4, Word(3));
    Send(have.substr(0, 6), p);
    Step(3);
    EXPECT_EQ(6, held());
    EXPECT_FALSE(Bitfield_Test(p->PeerPieces, 3));
    Send(have.substr(6), p);
    Step();
    EXPECT_EQ(0, held());
    EXPECT_TRUE(Bitfield_Test(p->PeerPieces, 3));
    // Two whole messages in one read: the step handles both at once.
    Send(Message(4, Word(5)) + Message(4, Word(6)), p);
    Step();
    EXPECT_TRUE(Bitfield_Test(p->PeerPieces, 5));
    EXPECT_TRUE(Bitfield_Test(p->PeerPieces, 6));
    EXPECT_EQ(BITPEER_STATE_GOOD, p->State);
    Base_SetActive(base_, 0);
}

// With more than 20 members, the quiet ones (nothing to read or do) are
// polled together every few cycles, and those found with nothing to read are
// left unstepped while none of their time-outs is due: a Have from one of
// them is still read, a far end that closes still takes its member out, and
// a time-out shortened since their last step still acts within a second. The
// cycles between polls step the members not quiet: a newcomer's Have is read
// at once.
TEST_F(SwarmTest, QuietMembersOfACrowdAreReadClosedAndTimedOut) {
    Open(false);
    Base_SetActive(base_, 1);
    constexpr int kCrowd = 70; // past a poll list's own epoll set
    const auto crowd = JoinCrowd(kCrowd);
    ASSERT_EQ(kCrowd, (int)crowd.size());
    auto stepUntil = [&](auto done) { return StepUntil(done, 8); }; // 400 steps at most
    // The awake list holds the members not quiet, and only those.
    auto awakeListed = [&] {
        int awake = 0, quiet = 0, listed = 0;
        for (BitBaseMemberStruct *m = swarm_->Members; m; m = m->Next)
            (m->Quiet ? quiet : awake)++;
        for (BitBaseMemberStruct *m = swarm_->Awake; m; m = m->AwakeNext)
            listed += m->Quiet ? 1000 : 1;
        return listed == awake && quiet == swarm_->QuietMembers;
    };
    ASSERT_TRUE(stepUntil([&] { return swarm_->QuietMembers == kCrowd; })) << swarm_->QuietMembers;
    EXPECT_TRUE(awakeListed());
    // A newcomer is stepped by the cycles that leave the quiet ones out (the
    // clock stands still from this poll of the quiet ones to their next).
    Step();
    ConnectFrom(90);
    BitPeerStruct *newcomer = Good();
    ASSERT_NE(nullptr, newcomer);
    const std::string have = Message(4, Word(3));
    int written = 0;
    ASSERT_EQ(1, Transport_Write(raw_, have.data(), (int)have.size(), &written));
    for (int i = 0; i < 20 && !Bitfield_Test(newcomer->PeerPieces, 3); i++) {
        usleep(1000);
        Step();
    }
    EXPECT_TRUE(Bitfield_Test(newcomer->PeerPieces, 3));
    EXPECT_TRUE(awakeListed());
    Transport_Close(raw_);
    ASSERT_TRUE(stepUntil([&] { return Members() == kCrowd; })) << Members();
    BitPeerStruct *speaker = crowd[7].first;
    TransportStruct *speakerEnd = crowd[7].second;
    ASSERT_EQ(1, Transport_Write(speakerEnd, have.data(), (int)have.size(), &written));
    ASSERT_EQ((int)have.size(), written);
    EXPECT_TRUE(stepUntil([&] { return Bitfield_Test(speaker->PeerPieces, 3) != 0; }));
    EXPECT_TRUE(awakeListed());
    Transport_Close(crowd[12].second);
    EXPECT_TRUE(stepUntil([&] { return Members() == kCrowd - 1; })) << Members();
    EXPECT_TRUE(Logged("Closing at [Read Handler]")) << Lines();
    EXPECT_TRUE(awakeListed());
    // Their next time-out was five minutes off at their last step.
    swarm_->ValueTimeout = 1;
    const double shortened = Now();
    EXPECT_TRUE(stepUntil([&] { return Members() == 0; })) << Members();
    EXPECT_LT(Now() - shortened, 2.5);
    EXPECT_TRUE(Logged("Closing at [Value timeout]")) << Lines();
    Base_SetActive(base_, 0);
}

// Between the passes over every member, a crowd of quiet members costs a poll
// of their sockets, not a visit to each: with nothing arriving no pass comes
// until a second after the last, while a Have from one of them is read within
// a poll's interval, and so is one from a member that turned quiet after the
// last pass.
TEST_F(SwarmTest, AQuietCrowdIsPassedOverOnlyForInputOrOnceASecond) {
    Open(false);
    Base_SetActive(base_, 1);
    constexpr int kCrowd = 70;
    const auto crowd = QuietCrowdJustPassed(kCrowd);
    ASSERT_EQ(kCrowd, (int)crowd.size());
    // Just after a pass: none for the next half second, nothing arriving.
    const double pass = swarm_->QuietPassAt;
    StepUntil([] { return false; }, 0.5);
    EXPECT_EQ(pass, swarm_->QuietPassAt);
    EXPECT_GT(swarm_->QuietLookAt, pass);
    // A Have from a quiet member: a pass within the next looks reads it.
    const std::string have = Message(4, Word(3));
    int written = 0;
    ASSERT_EQ(1, Transport_Write(crowd[7].second, have.data(), (int)have.size(), &written));
    double sent = Now();
    EXPECT_TRUE(StepUntil([&] { return Bitfield_Test(crowd[7].first->PeerPieces, 3) != 0; }, 0.2));
    EXPECT_LT(Now() - sent, 0.2);
    // A newcomer that turns quiet between passes is polled as well.
    ASSERT_TRUE(StepUntil([&] { return swarm_->QuietMembers == kCrowd; }, 1));
    const double before = swarm_->QuietPassAt;
    ConnectFrom(90);
    BitPeerStruct *newcomer = Good();
    ASSERT_NE(nullptr, newcomer);
    ASSERT_TRUE(StepUntil([&] { return swarm_->QuietMembers == kCrowd + 1; }, 0.2));
    ASSERT_EQ(before, swarm_->QuietPassAt);
    ASSERT_EQ(1, Transport_Write(raw_, have.data(), (int)have.size(), &written));
    sent = Now();
    EXPECT_TRUE(StepUntil([&] { return Bitfield_Test(newcomer->PeerPieces, 3) != 0; }, 0.2));
    EXPECT_LT(Now() - sent, 0.2);
    EXPECT_LT(Now() - before, (double)BITBASE_QUIET_STEP_MS / 1000.0);
    Base_SetActive(base_, 0);
}

// A member that turns quiet while its swarm is 20 members or fewer is not
// listed for the looks: the first cycle of a crowd again is a pass that lists
// it, so its input is read at the next look, not at the pass a second on.
TEST_F(SwarmTest, AQuietCrowdAgainPollsMembersThatTurnedQuietInBetween) {
    Open(false);
    Base_SetActive(base_, 1);
    const int crowd = BITBASE_QUIET_MEMBERS + 1;
    const auto members = QuietCrowdJustPassed(crowd);
    ASSERT_EQ(crowd, (int)members.size());
    // Two far ends close: no crowd. One connects and turns quiet then, and
    // another makes a crowd again well within a second of the last pass.
    const double lastPass = swarm_->QuietPassAt;
    Transport_Close(members[0].second);
    Transport_Close(members[1].second);
    ASSERT_TRUE(StepUntil([&] { return Members() == crowd - 2; }, 0.3)) << Members();
    ConnectFrom(60);
    BitPeerStruct *between = Good();
    ASSERT_NE(nullptr, between);
    TransportStruct *betweenEnd = raw_;
    ASSERT_TRUE(StepUntil([&] { return swarm_->QuietMembers == crowd - 1; }, 0.3));
    ConnectFrom(61);
    ASSERT_NE(nullptr, Good());
    Step();
    // Its input is found by the next look, not by the next pass a second on.
    const std::string have = Message(4, Word(3));
    int written = 0;
    ASSERT_EQ(1, Transport_Write(betweenEnd, have.data(), (int)have.size(), &written));
    const double sent = Now();
    ASSERT_LT(sent - lastPass, 0.6);
    EXPECT_TRUE(StepUntil([&] { return Bitfield_Test(between->PeerPieces, 3) != 0; }, 0.2));
    EXPECT_LT(Now() - sent, 0.2);
    Base_SetActive(base_, 0);
}

TEST_F(SwarmTest, AvailabilityCountsAndHalvesAt251) {
    Open(true);
    BitPeerStruct *seed = Admit();
    Bitfield_SetAll(seed->PeerPieces);
    BitPeerStruct *some = Admit();
    Bitfield_Set(some->PeerPieces, 0);
    Admit(); // holds nothing
    uint8_t counts[10];
    ASSERT_EQ(1, BitBase_GetAvailability(swarm_, counts, 10));
    EXPECT_EQ(2, counts[0]);
    EXPECT_EQ(1, counts[1]);
    // The picker's hook adds to what it is given: 249 + 2 reaches 251, so all halve.
    uint8_t table[10];
    memset(table, 249, sizeof table);
    table[5] = 1;
    ASSERT_EQ(1, BitBase_AddPieceFrequency(swarm_, table, 10));
    EXPECT_EQ(125, table[0]); // 251 / 2
    EXPECT_EQ(125, table[1]); // 250 / 2
    EXPECT_EQ(1, table[5]);   // 2 -> 1
    EXPECT_EQ(0, BitBase_GetAvailability(swarm_, counts, 9));
    EXPECT_TRUE(testsupport::AlertSeen("Scarcity failed on bit comparision (10 != 9)"));
    int available = 0;
    BitBase_GetSwarmPieceCount(swarm_, &available);
    EXPECT_EQ(10, available);
}

TEST_F(SwarmTest, AvailabilityOfARunOfSeedsHalvesAsOneAtATime) {
    Open(true);
    // Walked newest first: one holding piece 0, five seeds, one holding
    // piece 1. The fifth seed takes pieces 2 to 9 to 251 and halves all;
    // taken together before or after the two, the seeds would leave piece 1
    // or piece 0 one count apart.
    ConnectFrom(10);
    Bitfield_Set(Admit()->PeerPieces, 1);
    for (int i = 0; i < 5; i++) {
        ConnectFrom(20 + i);
        Bitfield_SetAll(Admit()->PeerPieces);
    }
    ConnectFrom(30);
    Bitfield_Set(Admit()->PeerPieces, 0);
    uint8_t counts[10];
    memset(counts, 246, sizeof counts);
    counts[0] = counts[1] = 235;
    ASSERT_EQ(1, BitBase_AddPieceFrequency(swarm_, counts, 10));
    const uint8_t expected[10] = {120, 121, 125, 125, 125, 125, 125, 125, 125, 125};
    EXPECT_EQ(0, memcmp(expected, counts, sizeof counts))
        << testing::PrintToString(std::vector<int>(counts, counts + 10));
}

} // namespace
