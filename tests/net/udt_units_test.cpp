// Unit tests of the reliable UDP transport's parts: sequence arithmetic, packets,
// loss lists, buffers, windows and congestion control.
#include <gtest/gtest.h>

#include <cstring>

#include "core/zyl.h"
#include "net/udt_buffer.h"
#include "net/udt_ccc.h"
#include "net/udt_losslist.h"
#include "net/udt_packet.h"
#include "net/udt_seq.h"
#include "net/udt_window.h"
#include "tests/support/labels.h"
#include "udt_test_util.h"

PORTICO_SUITE_LABELS(UdtSeq, "threaded");

TEST(UdtSeq, ArithmeticAtTheWrap) {
    // Numbers run from 0 to 0x7FFFFFFE; 0x7FFFFFFF is not a sequence number, so the successor of
    // 0x7FFFFFFE is 0.
    EXPECT_EQ(UDTSeq_Increment(0x7FFFFFFE), 0);
    EXPECT_EQ(UDTSeq_Decrement(0), 0x7FFFFFFE);
    // Just after the wrap 0 counts as later than 0x7FFFFFFE, the opposite of a plain integer
    // comparison.
    EXPECT_GT(UDTSeq_Compare(0, 0x7FFFFFFE), 0);
    EXPECT_LT(UDTSeq_Compare(0x7FFFFFFE, 0), 0);
    EXPECT_EQ(UDTSeq_Compare(5, 5), 0);
    EXPECT_LT(UDTSeq_Compare(5, 9), 0);
    // Length counts both ends, so 3 to 10 is 8 numbers and a range across the wrap holds
    // 0x7FFFFFFE and 0.
    EXPECT_EQ(UDTSeq_Length(0x7FFFFFFE, 0), 2);
    EXPECT_EQ(UDTSeq_Length(3, 3), 1);
    EXPECT_EQ(UDTSeq_Length(3, 10), 8);
    EXPECT_EQ(UDTSeq_Offset(0x7FFFFFFE, 0), 1);
    EXPECT_EQ(UDTSeq_Offset(0, 0x7FFFFFFE), -1);
    EXPECT_EQ(UDTSeq_Offset(10, 4), -6);
    // 14 steps reach 0x7FFFFFFE, one more reaches 0 and five more reach 5: 20. Offset is signed
    // and leaves out the starting number, unlike Length.
    EXPECT_EQ(UDTSeq_Offset(0x7FFFFFF0, 5), 20);
    // Wire values with the flag bit or out-of-range numbers never overflow.
    EXPECT_EQ(UDTSeq_FromWire(0x80000006u), 6);
    (void)UDTSeq_Compare(0x7FFFFFFF, 0);
    (void)UDTSeq_Offset(0, 0x7FFFFFFF);
}

PORTICO_SUITE_LABELS(UdtPacket, "threaded");

TEST(UdtPacket, ControlRoundTripAndDataUntouched) {
    UDTPacketStruct *p = nullptr;
    Packet_Create(&p);
    Packet_SetPayloadSize(p, 64);
    Packet_SetControlType(p, 6);
    // The top bit marks a control packet and the type sits from bit 16 up, so type 6 gives
    // 0x80060000.
    EXPECT_EQ(p->Header[0], 0x80060000u);
    Packet_SetControlType(p, 3);
    Packet_SetAckSequence(p, 77);
    Packet_SetDestination(p, 12345);
    uint32_t words[3] = {7, 0x8000000Au, 12};
    memcpy(p->Payload, words, sizeof words);
    p->PayloadLength = 12;
    // Three rounds show that the two conversions undo each other exactly, so a packet can be
    // converted for sending again and again without its contents drifting.
    for (int round = 0; round < 3; round++) {
        Packet_ToNetwork(p);
        // The first payload word is 7, and big-endian order puts its low byte last, at index 3.
        EXPECT_EQ(p->Payload[3], 7); // big-endian on the wire
        Packet_ToHost(p);
    }
    EXPECT_TRUE(Packet_IsControl(p));
    EXPECT_EQ(Packet_GetControlType(p), 3);
    EXPECT_EQ(Packet_GetAckSequence(p), 77);
    EXPECT_EQ(Packet_GetDestination(p), 12345);
    EXPECT_EQ(memcmp(p->Payload, words, sizeof words), 0);

    // Setting a sequence number turns the same packet from control into data, which IsControl
    // confirms below.
    Packet_SetSequence(p, 42);
    memcpy(p->Payload, "abcd", 4);
    p->PayloadLength = 4;
    Packet_ToNetwork(p);
    // A data payload is the user's bytes and keeps its order; only control payloads are swapped
    // word by word. Four bytes make one whole word, so a swap would show.
    EXPECT_EQ(memcmp(p->Payload, "abcd", 4), 0);
    Packet_ToHost(p);
    EXPECT_FALSE(Packet_IsControl(p));
    EXPECT_EQ(Packet_GetSequence(p), 42);
    Packet_Destroy(&p);
    EXPECT_EQ(p, nullptr);
}

PORTICO_SUITE_LABELS(UdtPacketDeath, "threaded");

TEST(UdtPacketDeath, SecondSizing) {
    // The statement runs in a child process, so the packet it creates never exists in this one.
    // The second call stops the program even though the size is the same.
    EXPECT_DEATH(
        {
            UDTPacketStruct *p = nullptr;
            Packet_Create(&p);
            Packet_SetPayloadSize(p, 8);
            Packet_SetPayloadSize(p, 8);
        },
        "Do not call Packet_SetPayloadSize\\(\\) more then once");
}

static std::vector<uint32_t> Report(UDTLossListStruct *l, int max = 64) {
    std::vector<uint32_t> w(max);
    // The vector shrinks to the number of words written, so the comparisons below check the length
    // as well as the contents.
    w.resize(LossList_Report(l, w.data(), max));
    return w;
}

PORTICO_SUITE_LABELS(UdtLossList, "threaded");

TEST(UdtLossList, InsertMergeAndRemove) {
    UDTLossListStruct *l = nullptr;
    LossList_Create(&l);
    int added = 0;
    LossList_Insert(l, 6, 8, &added);
    EXPECT_EQ(added, 3);
    LossList_Insert(l, 20, 20, &added);
    LossList_Insert(l, 12, 14, &added);
    // A range takes two words, its first number with the top bit set and then its last; a single
    // number takes one plain word. The list is ordered although 20 went in before 12.
    EXPECT_EQ(Report(l), (std::vector<uint32_t>{0x80000006u, 8, 0x8000000Cu, 14, 20}));
    // Overlapping insert widens and merges following ranges, counting only new numbers.
    LossList_Insert(l, 7, 13, &added);
    EXPECT_EQ(added, 3); // 9, 10, 11
    EXPECT_EQ(Report(l), (std::vector<uint32_t>{0x80000006u, 14, 20}));
    // Adjacent ranges stay separate.
    LossList_Insert(l, 15, 15, &added);
    EXPECT_EQ(Report(l), (std::vector<uint32_t>{0x80000006u, 14, 15, 20}));
    // 6 to 14 is nine numbers, and 15 and 20 make eleven. Count is numbers lost, not ranges.
    EXPECT_EQ(l->Count, 11);
    // Remove one splits a range.
    EXPECT_TRUE(LossList_RemoveOne(l, 7));
    // Taking 7 out of 6 to 14 leaves 6 alone, now reported as a single, and the range 8 to 14.
    EXPECT_EQ(Report(l), (std::vector<uint32_t>{6, 0x80000008u, 14, 15, 20}));
    EXPECT_FALSE(LossList_RemoveOne(l, 30));
    // Report stops before a range that does not fit.
    EXPECT_EQ(Report(l, 2), (std::vector<uint32_t>{6}));
    // The bound is inclusive: 6 goes, and 8 to 14 is cut to start at 11.
    LossList_RemoveUpTo(l, 10);
    EXPECT_EQ(Report(l), (std::vector<uint32_t>{0x8000000Bu, 14, 15, 20}));
    int32_t seq = 0;
    EXPECT_TRUE(LossList_PopFirst(l, &seq));
    EXPECT_EQ(seq, 11);
    LossList_RemoveUpTo(l, 100);
    EXPECT_TRUE(LossList_IsEmpty(l));
    EXPECT_FALSE(LossList_PopFirst(l, &seq));
    // Ranges across the wrap.
    LossList_Insert(l, 0x7FFFFFFD, 1, &added);
    // The four numbers are 0x7FFFFFFD, 0x7FFFFFFE, 0 and 1.
    EXPECT_EQ(added, 4);
    LossList_Insert(l, 0x7FFFFFFC, 0, &added);
    // Only 0x7FFFFFFC is new. The end stays at 1, because an insert that ends inside a range must
    // not shorten it.
    EXPECT_EQ(added, 1);
    EXPECT_EQ(Report(l), (std::vector<uint32_t>{0xFFFFFFFCu, 1}));
    LossList_Destroy(&l);
}

PORTICO_SUITE_LABELS(UdtLossListDeathTest, "threaded");

TEST(UdtLossListDeathTest, TotalsThatDisagreeWithTheRangesStopTheProgram) {
    UDTLossListStruct *l = nullptr;
    LossList_Create(&l);
    int added = 0;
    LossList_Insert(l, 6, 8, &added);
    LossList_Insert(l, 12, 12, &added);
    EXPECT_EQ(1, LossList_CheckInvariants(l));
    // The ranges hold 6, 7, 8 and 12, so a recount gives 4 against the 3 forced here, while the
    // two ranges still agree.
    l->Count = 3;
    EXPECT_DEATH(LossList_CheckInvariants(l),
                 "Loss list totals mismatch \\(count 4 != 3, ranges 2 != 2, ordered 1\\)");
    // The death check ran in a child process, so the wrong total is still in this one and is put
    // back before the list is destroyed.
    l->Count = 4;
    LossList_Destroy(&l);
}

PORTICO_SUITE_LABELS(UdtSendBuffer, "threaded");

TEST(UdtSendBuffer, CoalescesSmallWritesAndReleases) {
    UDTSendBufferStruct *b = nullptr;
    SendBuffer_Create(&b);
    SendBuffer_Open(b, 100, 1000); // 10 packets
    char data[2000];
    memset(data, 'x', sizeof data);
    int taken = 0, sendable = 0;
    SendBuffer_Append(b, data, 10, &taken, &sendable);
    EXPECT_EQ(taken, 10);
    // sendable is 1 when the write started a new packet and 0 when it only topped up one already
    // waiting, as the next write does.
    EXPECT_EQ(sendable, 1);
    SendBuffer_Append(b, data, 20, &taken, &sendable);
    EXPECT_EQ(sendable, 0);
    EXPECT_EQ(b->Count, 1);
    UDTPacketStruct *p = SendBuffer_NextUnsent(b);
    ASSERT_NE(p, nullptr);
    // The writes of 10 and 20 bytes share one packet.
    EXPECT_EQ(p->PayloadLength, 30);
    EXPECT_EQ(SendBuffer_NextUnsent(b), nullptr);
    // A sent packet is never topped up.
    SendBuffer_Append(b, data, 5, &taken, &sendable);
    EXPECT_EQ(sendable, 1);
    EXPECT_EQ(b->Count, 2);
    // Two of the ten packets are in use. The first is sent and its 70 spare bytes are lost; the
    // second holds 5 and can take 95 more.
    EXPECT_EQ(SendBuffer_GetRoom(b), 8 * 100 + 95);
    SendBuffer_Append(b, data, 2000, &taken, &sendable);
    // A write larger than the room is cut, not refused: 800 + 95 bytes are taken out of 2000.
    EXPECT_EQ(taken, 895);
    EXPECT_EQ(SendBuffer_GetRoom(b), 0);
    // 30 sent but not released, plus 5 and 895.
    EXPECT_EQ(SendBuffer_GetPending(b), 930);
    EXPECT_EQ(SendBuffer_GetSent(b, 0), p);
    EXPECT_EQ(SendBuffer_GetSent(b, 1), nullptr); // not sent yet
    SendBuffer_Release(b, 1);
    EXPECT_EQ(SendBuffer_GetPending(b), 900);
    // Releasing the 30-byte packet gives back a whole packet of room, 100 bytes, because capacity
    // is counted in packets.
    EXPECT_EQ(SendBuffer_GetRoom(b), 100);
    SendBuffer_Destroy(&b);
}

PORTICO_SUITE_LABELS(UdtSendBufferDeath, "threaded");

TEST(UdtSendBufferDeath, DefaultsAndChecks) {
    UDTSendBufferStruct *b = nullptr;
    SendBuffer_Create(&b);
    SendBuffer_Open(b, 1456, 1000000);
    // 1000000 / 1456 is 686.8, rounded down so that the packets stay within the limit.
    EXPECT_EQ(b->Capacity, 686);
    SendBuffer_Destroy(&b);
    EXPECT_DEATH(
        {
            SendBuffer_Create(&b);
            SendBuffer_Open(b, 100, 0);
        },
        "Limit \\(0\\) is not positive");
}

static UDTPacketStruct *DataPacket(const char *text) {
    UDTPacketStruct *p = nullptr;
    Packet_Create(&p);
    Packet_SetPayloadSize(p, 16);
    // The terminating zero is not counted or copied. The text must fit in the 16 bytes sized
    // above, and the caller owns the packet until a buffer takes it.
    p->PayloadLength = (int)strlen(text);
    memcpy(p->Payload, text, (size_t)p->PayloadLength);
    return p;
}

PORTICO_SUITE_LABELS(UdtRecvBuffer, "threaded");

TEST(UdtRecvBuffer, StoresOutOfOrderAndReadsAcknowledged) {
    UDTRecvBufferStruct *b = nullptr;
    RecvBuffer_Create(&b);
    RecvBuffer_Open(b, 4); // 3 usable slots
    EXPECT_EQ(RecvBuffer_GetFree(b), 3);
    UDTPacketStruct *p = DataPacket("cc");
    EXPECT_FALSE(RecvBuffer_Store(b, &p, 3)); // offset == free slots: dropped
    // A refused Store leaves the packet with the caller, so the same one is offered again here; a
    // successful Store takes it and sets the pointer to null.
    EXPECT_TRUE(RecvBuffer_Store(b, &p, 2));
    EXPECT_EQ(p, nullptr);
    p = DataPacket("bb");
    EXPECT_TRUE(RecvBuffer_IsFilled(b, 2));
    EXPECT_TRUE(RecvBuffer_Store(b, &p, 1));
    p = DataPacket("dup");
    EXPECT_FALSE(RecvBuffer_Store(b, &p, 1));
    // The duplicate was refused, so it is still this test's to destroy.
    Packet_Destroy(&p);
    p = DataPacket("aa");
    RecvBuffer_Store(b, &p, 0);
    char out[8] = {0};
    int n = 0;
    RecvBuffer_Read(b, out, sizeof out, &n);
    EXPECT_EQ(n, 0); // nothing acknowledged yet
    RecvBuffer_Acknowledge(b, 3);
    EXPECT_EQ(RecvBuffer_GetReadable(b), 3);
    // Acknowledged packets that have not been read still occupy their slots.
    EXPECT_EQ(RecvBuffer_GetFree(b), 0);
    RecvBuffer_Read(b, out, 3, &n);
    // A read crosses packet borders and may stop inside one: it takes "aa" and the first byte of
    // "bb", and the next read goes on with the second.
    EXPECT_EQ(std::string(out, 3), "aab");
    RecvBuffer_Read(b, out, sizeof out, &n);
    EXPECT_EQ(std::string(out, (size_t)n), "bcc");
    EXPECT_EQ(RecvBuffer_GetFree(b), 3);
    RecvBuffer_Destroy(&b);
}

PORTICO_SUITE_LABELS(UdtAckWindow, "threaded");

TEST(UdtAckWindow, LookupDiscardsOlder) {
    UDTAckWindowStruct *w = nullptr;
    AckWindow_Create(&w);
    for (int i = 1; i <= 5; i++) {
        AckWindow_Store(w, i, 100 + i, i * 0.5);
    }
    int32_t ack = 0;
    double t = 0;
    EXPECT_TRUE(AckWindow_Lookup(w, 3, &ack, &t));
    // Record i was stored with sequence 100 + i and time i * 0.5, so 3 gives 103 and 1.5.
    EXPECT_EQ(ack, 103);
    EXPECT_EQ(t, 1.5);
    EXPECT_FALSE(AckWindow_Lookup(w, 2, &ack, &t)); // discarded with the match
    // A failed lookup resets the output, so the 103 from before does not linger.
    EXPECT_EQ(ack, 0);
    EXPECT_TRUE(AckWindow_Lookup(w, 5, &ack, &t));
    // A full ring loses its oldest record.
    for (int i = 0; i < UDT_ACK_WINDOW_SIZE + 1; i++) {
        AckWindow_Store(w, 1000 + i, i, 0);
    }
    EXPECT_FALSE(AckWindow_Lookup(w, 1000, &ack, &t));
    EXPECT_FALSE(AckWindow_Lookup(w, 1001, &ack, &t)); // the ring keeps size - 1
    EXPECT_TRUE(AckWindow_Lookup(w, 1002, &ack, &t));
    AckWindow_Destroy(&w);
}

PORTICO_SUITE_LABELS(UdtArrivalWindow, "threaded");

TEST(UdtArrivalWindow, RateAndCapacity) {
    UDTArrivalWindowStruct *w = nullptr;
    ArrivalWindow_Create(&w, 0.0);
    double now = 0;
    for (int seq = 0; seq < 64 * 16; seq++) {
        // One gap in sixteen is short, the one between the packets whose numbers leave 0 and 1
        // modulo 16.
        now += (seq % 16 == 1) ? 0.0001 : 0.001; // probe pairs 0.1 ms apart
        ArrivalWindow_OnArrival(w, seq, now);
    }
    int rate = ArrivalWindow_GetReceiveRate(w);
    // The ordinary gap of 1 ms gives 1000 packets/s. A plain average would be 16 packets in 15.1
    // ms, about 1060 and outside the tolerance, so the short gaps must not pull the rate up.
    EXPECT_NEAR(rate, 1000, 20);
    // Capacity comes from the probe pairs alone: 1 / 0.0001 s is 10000 packets/s.
    EXPECT_NEAR(ArrivalWindow_GetCapacity(w), 10000, 200);
    ArrivalWindow_Destroy(&w);
}

PORTICO_SUITE_LABELS(UdtCongestion, "threaded");

// A controller at time 10 s, current sequence 99, MSS 1500, no rate measured,
// RTT 0 and link capacity 1.
static UDTCongestionStruct *NewController(int flowWindow) {
    UDTCongestionStruct *cc = nullptr;
    Congestion_Create(&cc);
    Congestion_SetCurrentSequence(cc, 99);
    Congestion_SetReceiveRate(cc, 0);
    Congestion_SetRtt(cc, 0);
    Congestion_SetLinkCapacity(cc, 1);
    // The last argument is the controller's clock at the start; the times passed to OnAck in the
    // tests follow on from 10.0.
    Congestion_Init(cc, 1500, flowWindow, 10.0);
    return cc;
}

TEST(UdtCongestion, SlowStartRateControlAndLoss) {
    UDTCongestionStruct *cc = NewController(8);
    EXPECT_EQ(Congestion_GetWindow(cc), 8);
    EXPECT_EQ(Congestion_GetPeriod(cc), 0.000001);
    Congestion_OnAck(cc, 105, 10.005); // within 0.01 s: nothing
    EXPECT_EQ(Congestion_GetWindow(cc), 8);
    Congestion_OnAck(cc, 105, 10.02); // adds 7: above the flow window of 8
    // The window became 8 + 7 = 15, past the flow window, which ends slow start. The same 15 is
    // the divisor in the period expected below.
    EXPECT_EQ(cc->SlowStart, 0);
    // Receive rate 0: the period spreads the window over RTT + 0.01 s.
    // (then shortened a little by the same step's rate increase)
    EXPECT_NEAR(Congestion_GetPeriod(cc), 0.01 / 15, 1e-6);

    // The fields are set directly to get round numbers, and 50 puts the last decrease before the
    // loss at 120, so that the loss slows the sender.
    cc->Period = 0.000008;
    cc->LastDecreaseSeq = 50;
    Congestion_SetCurrentSequence(cc, 200);
    Congestion_OnLoss(cc, 120);
    // The loss lengthens the period by an eighth: 8 us * 1.125 = 9 us.
    EXPECT_NEAR(Congestion_GetPeriod(cc), 0.000009, 1e-12);
    EXPECT_EQ(cc->LastDecreaseSeq, 200);
    EXPECT_GE(cc->DecreaseInterval, 1);
    Congestion_OnAck(cc, 130, 10.04); // clears the loss flag only
    EXPECT_NEAR(Congestion_GetPeriod(cc), 0.000009, 1e-12);
    Congestion_SetLinkCapacity(cc, 100000);
    Congestion_OnAck(cc, 140, 10.06);
    // With the loss flag cleared by the previous acknowledgement and spare link capacity reported,
    // this one shortens the period again.
    EXPECT_LT(Congestion_GetPeriod(cc), 0.000009);
    Congestion_Destroy(&cc);
}

TEST(UdtCongestion, WindowIsWhatTheReceiverTakesInOverARoundTrip) {
    UDTCongestionStruct *cc = NewController(8192);
    Congestion_OnLoss(cc, 100); // leaves slow start
    // 20,000 packets/s over 0.01 s, and 16 more (a tenth of it would cap a
    // sender at a tenth of what the receiver reports).
    Congestion_SetReceiveRate(cc, 20000);
    Congestion_OnAck(cc, 110, 10.02);
    // 20000 * (0 + 0.01) + 16 = 216.
    EXPECT_EQ(Congestion_GetWindow(cc), 216);
    Congestion_SetRtt(cc, 1);
    Congestion_OnAck(cc, 120, 10.04);
    // With an RTT of 1 s it is 20000 * 1.01 + 16 = 20216. The flow window of 8192 given at the
    // start does not cap this value.
    EXPECT_EQ(Congestion_GetWindow(cc), 20216);
    Congestion_Destroy(&cc);
}

PORTICO_SUITE_LABELS(UdtPeerHistory, "threaded");

TEST(UdtPeerHistory, LeastRecentlyStoredIsReplacedWhenFull) {
    udttest::Start(); // the live layer's history: whatever it holds is stored before these
    auto address = [](int i, uint8_t a[4]) {
        a[0] = 10;
        a[1] = (uint8_t)(i >> 16);
        a[2] = (uint8_t)(i >> 8);
        a[3] = (uint8_t)i;
    };
    uint8_t a[4];
    // Twice the history's size is stored, so the second half pushes out the first half and
    // anything held earlier. Each capacity equals its index, which lets a lookup show whose record
    // it found.
    for (int i = 0; i < 2 * UDT_PEER_HISTORY_SIZE; i++) {
        address(i, a);
        PeerHistory_Store(a, 0.5, i);
    }
    EXPECT_EQ(PeerHistory_GetCount(), UDT_PEER_HISTORY_SIZE);
    double rtt = 0;
    int capacity = 0;
    address(UDT_PEER_HISTORY_SIZE - 1, a);
    EXPECT_FALSE(PeerHistory_Lookup(a, &rtt, &capacity)); // stored before the last 1024
    address(UDT_PEER_HISTORY_SIZE, a);
    EXPECT_TRUE(PeerHistory_Lookup(a, &rtt, &capacity));
    EXPECT_EQ(capacity, UDT_PEER_HISTORY_SIZE);
    PeerHistory_Store(a, 0.25, 77); // stored again: updated in place, and now the newest
    EXPECT_EQ(PeerHistory_GetCount(), UDT_PEER_HISTORY_SIZE);
    address(2 * UDT_PEER_HISTORY_SIZE, a);
    // A new address in a full history has to replace one. Index UDT_PEER_HISTORY_SIZE would have
    // been the oldest, but storing it again moved it to the newest end, so the one after it goes.
    PeerHistory_Store(a, 0.5, 1);
    address(UDT_PEER_HISTORY_SIZE, a);
    EXPECT_TRUE(PeerHistory_Lookup(a, &rtt, &capacity));
    EXPECT_EQ(rtt, 0.25);
    EXPECT_EQ(capacity, 77);
    address(UDT_PEER_HISTORY_SIZE + 1, a); // the oldest left: replaced by the last store
    EXPECT_FALSE(PeerHistory_Lookup(a, &rtt, &capacity));
}
