// The peer-wire stream over real TCP pairs on 127.0.0.1 through the transport
// layer: each writer's bytes, logs and flush rule, the whole-message check at
// the length limits, a peer that stops reading, an RC4 exchange in both
// directions checked against the core's cipher, and the reset of the cipher.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/rc4.h"
#include "core/rc4_internal.h"
#include "engine/bufferio.h"
#include "engine/bufferio_internal.h"
#include "engine/stream.h"
#include "engine/transport.h"
#include "net/socket.h"
#include "tests/engine/transport_support.h"
#include "tests/support/labels.h"
#include "tests/support/leak_check.h"
#include "tests/support/log_capture.h"

using testsupport::AlertSeen;
using testsupport::AlertText;
using testsupport::CaptureAlerts;

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

std::string Hex(const uint8_t *bytes, int n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int k = 0; k < n; k++) {
        if (k)
            text += ' ';
        text += kDigits[bytes[k] >> 4];
        text += kDigits[bytes[k] & 15];
    }
    return text;
}

std::string OutHex(StreamStruct *s) {
    BufferIOStruct *out = nullptr;
    Stream_GetOutBuffer(s, &out);
    uint8_t *data = nullptr;
    int used = 0;
    BufferIO_GetData(out, &data);
    BufferIO_GetUsed(out, &used);
    return Hex(data, used);
}

// What the owner's log hooks received.
struct Logs {
    std::vector<std::string> Lines;
    std::vector<std::string> Messages; // "<direction> <id> <detail>"
};

void RecordLine(BitPeerStruct *owner, const char *text) {
    reinterpret_cast<Logs *>(owner)->Lines.push_back(text);
}

void RecordMessage(BitPeerStruct *owner, int direction, int id, const char *detail) {
    reinterpret_cast<Logs *>(owner)->Messages.push_back(std::to_string(direction) + " " +
                                                        std::to_string(id) + " " + detail);
}

// Two connected, non-blocking plain transports with a stream on each end.
class StreamPair : public ::testing::Test {
  protected:
    void SetUp() override {
        enginetest::StartTransports();
        TransportStruct *listener = nullptr;
        Transport_Create(&listener);
        Transport_SetType(listener, TRANSPORT_TYPE_NORMAL);
        ASSERT_EQ(1, Transport_Open(listener));
        ASSERT_EQ(1, Transport_Bind(listener, kLoopback, 0));
        ASSERT_EQ(1, Transport_Listen(listener));
        uint8_t address[4];
        int port = 0;
        ASSERT_EQ(1, Transport_GetSockName(listener, address, &port));
        Transport_Create(&a_);
        Transport_SetType(a_, TRANSPORT_TYPE_NORMAL);
        ASSERT_EQ(1, Transport_Open(a_));
        ASSERT_EQ(1, Transport_Connect(a_, kLoopback, port)) << Transport_GetLastErrorString(a_);
        // The listener is blocking: the accept waits for the connection.
        ASSERT_EQ(1, Transport_Accept(listener, &b_));
        ASSERT_NE(nullptr, b_);
        Transport_Destroy(&listener);
        ASSERT_EQ(1, Transport_SetBlocking(a_));
        ASSERT_EQ(1, Transport_SetBlocking(b_));
        Stream_Create(&sa_);
        Stream_Create(&sb_);
        Stream_SetTransport(sa_, a_);
        Stream_SetTransport(sb_, b_);
        const StreamLogHooks hooks = {RecordLine, RecordMessage};
        Stream_SetOwner(sa_, reinterpret_cast<BitPeerStruct *>(&logs_), &hooks);
        TransportSelect_Create(&set_);
    }

    void TearDown() override {
        Stream_Close(sa_);
        Stream_Close(sb_);
        Stream_Destroy(&sa_);
        Stream_Destroy(&sb_);
        Transport_Destroy(&a_);
        Transport_Destroy(&b_);
        TransportSelect_Destroy(&set_);
    }

    // Waits up to 10 s for t to turn readable (or writable).
    bool Wait(TransportStruct *t, bool writable) {
        TransportSelect_Bind(set_, TRANSPORT_TYPE_NORMAL);
        Transport_SelectClear(set_);
        Transport_SelectAdd(t, set_);
        int ready = 0;
        Transport_Wait(writable ? nullptr : set_, writable ? set_ : nullptr, nullptr, 10000,
                       &ready);
        return ready > 0;
    }

    // Fills sb_ until it holds at least n bytes (or the wait times out).
    std::string Receive(int n) {
        uint8_t *data = nullptr;
        int used = 0;
        for (;;) {
            Stream_Peek(sb_, &data, &used);
            if (used >= n || !Wait(b_, false))
                break;
            if (!Stream_Fill(sb_))
                break;
        }
        return Hex(data, used);
    }

    // Takes everything from sb_'s input.
    void DrainInput() {
        uint8_t *data = nullptr;
        int used = 0;
        Stream_Peek(sb_, &data, &used);
        Stream_Consume(sb_, used);
    }

    TransportStruct *a_ = nullptr;
    TransportStruct *b_ = nullptr;
    StreamStruct *sa_ = nullptr;
    StreamStruct *sb_ = nullptr;
    TransportSelectStruct *set_ = nullptr;
    Logs logs_;
};

struct WriterCase {
    const char *Name;
    std::function<int(StreamStruct *)> Write;
    const char *Bytes; // hex
    bool Flushed;
    const char *Line;
    const char *Message; // null: no message-log entry
};

PORTICO_SUITE_LABELS(StreamPair, "threaded");

TEST_F(StreamPair, WritersFrameLogAndFlushAsTheTableSays) {
    const uint8_t bits[2] = {0xA5, 0xFF};
    const uint8_t raw[3] = {0x13, 'B', 'T'};
    const std::vector<WriterCase> cases = {
        {"keep-alive", [](StreamStruct *s) { return Stream_WriteKeepAlive(s); }, "00 00 00 00",
         true, "[Write] Keep alive", nullptr},
        {"choke", [](StreamStruct *s) { return Stream_WriteFlow(s, 0); }, "00 00 00 01 00", true,
         "[Write] Flow [0:Choke]", "2 0 "},
        {"not interested", [](StreamStruct *s) { return Stream_WriteFlow(s, 3); }, "00 00 00 01 03",
         true, "[Write] Flow [3:Not Interested]", "2 3 "},
        {"have 258", [](StreamStruct *s) { return Stream_WriteHave(s, 258); },
         "00 00 00 05 04 00 00 01 02", true, "[Write] Have it [258]", "2 4 Index 258"},
        {"bitfield of 12 pieces",
         [&](StreamStruct *s) { return Stream_WriteBitField(s, bits, 2, 12); },
         "00 00 00 03 05 A5 F0", true, "[Write] BitField [2]", "2 5 "},
        {"request", [](StreamStruct *s) { return Stream_WriteRequest(s, 1, 16384, 16384); },
         "00 00 00 0D 06 00 00 00 01 00 00 40 00 00 00 40 00", false,
         "[Write] Looking for [1:16384:16384]", "2 6 Index/Offset/Length 1/16384/16384"},
        {"cancel", [](StreamStruct *s) { return Stream_WriteCancel(s, 2, 0, 9); },
         "00 00 00 0D 08 00 00 00 02 00 00 00 00 00 00 00 09", false, "[Write] Cancel [2:0:9]",
         "2 8 Index/Offset/Length 2/0/9"},
        {"piece",
         [](StreamStruct *s) {
             int sent = 0;
             return Stream_WritePiece(s, 3, 16, "ab", 2, &sent) && sent == 2;
         },
         "00 00 00 0B 07 00 00 00 03 00 00 00 10 61 62", true, "[Write] Send Piece (3:16:2)",
         "2 7 Index/Offset 3/16"},
        {"suggest", [](StreamStruct *s) { return Stream_WriteSuggest(s, 7); },
         "00 00 00 05 0D 00 00 00 07", true, "[Write] Suggest [7]", "2 13 Index 7"},
        {"have all", [](StreamStruct *s) { return Stream_WriteHaveAll(s); }, "00 00 00 01 0E", true,
         "[Write] Have all", "2 14 "},
        {"have none", [](StreamStruct *s) { return Stream_WriteHaveNone(s); }, "00 00 00 01 0F",
         true, "[Write] Have none", "2 15 "},
        {"reject", [](StreamStruct *s) { return Stream_WriteReject(s, 1, 16384, 16384); },
         "00 00 00 0D 10 00 00 00 01 00 00 40 00 00 00 40 00", true,
         "[Write] Send Reject (1:16384:16384)", "2 16 1/16384"},
        {"allow fast", [](StreamStruct *s) { return Stream_WriteAllowFast(s, 0xFFFFFFFF); },
         "00 00 00 05 11 FF FF FF FF", true, "[Write] Allow Fast [-1]", "2 17 -1"},
        {"raw buffer", [&](StreamStruct *s) { return Stream_WriteBuffer(s, raw, 3); }, "13 42 54",
         true, "[Write] Buffer [3]", nullptr},
    };
    for (const WriterCase &c : cases) {
        SCOPED_TRACE(c.Name);
        logs_ = Logs();
        ASSERT_EQ(1, c.Write(sa_));
        if (c.Flushed) {
            EXPECT_EQ(0, Stream_HasOutput(sa_));
        } else {
            // Only appended: the bytes wait in the output buffer for a flush.
            EXPECT_EQ(1, Stream_HasOutput(sa_));
            EXPECT_EQ(c.Bytes, OutHex(sa_));
            ASSERT_EQ(1, Stream_Flush(sa_));
            EXPECT_EQ(0, Stream_HasOutput(sa_));
        }
        EXPECT_EQ(c.Bytes, Receive((int)(strlen(c.Bytes) + 1) / 3));
        DrainInput();
        ASSERT_EQ(1u, logs_.Lines.size());
        EXPECT_EQ(c.Line, logs_.Lines[0]);
        if (c.Message) {
            ASSERT_EQ(1u, logs_.Messages.size());
            EXPECT_EQ(c.Message, logs_.Messages[0]);
        } else {
            EXPECT_TRUE(logs_.Messages.empty());
        }
    }
    // A bit field whose size does not match the piece count is refused.
    EXPECT_EQ(0, Stream_WriteBitField(sa_, bits, 2, 17));
    EXPECT_EQ(0, Stream_HasOutput(sa_));
}

// Appends bytes to sb_'s input as if they had arrived.
void Arrive(StreamStruct *s, const std::vector<uint8_t> &bytes) {
    BufferIOStruct *in = nullptr;
    Stream_GetInBuffer(s, &in);
    ASSERT_EQ(1, BufferIO_Append(in, nullptr, bytes.data(), (int)bytes.size()));
}

std::vector<uint8_t> Prefix(uint32_t length, size_t total) {
    std::vector<uint8_t> bytes(total, 0x5A);
    for (int k = 0; k < 4 && k < (int)total; k++)
        bytes[k] = (uint8_t)(length >> (24 - 8 * k));
    return bytes;
}

TEST_F(StreamPair, HasMessageAtTheLengthLimits) {
    struct Case {
        const char *Name;
        uint32_t Length;
        size_t Buffered;
        int Result;
        int Ready;
        const char *Alert;
    };
    const Case cases[] = {
        {"three bytes", 0, 3, 1, 0, nullptr},
        {"keep-alive", 0, 4, 1, 1, nullptr},
        {"have, one byte short", 5, 8, 1, 0, nullptr},
        {"have", 5, 9, 1, 1, nullptr},
        {"longest, prefix only", 131085, 4, 1, 0, nullptr},
        {"longest, one byte short", 131085, 131088, 1, 0, nullptr},
        {"longest, whole", 131085, 131089, 1, 1, nullptr},
        {"one past the longest", 131086, 4, 0, 0, "Message too long (131086 > 131085)"},
        {"top bit set", 0x80000000u, 4, 0, 0, "Message too long (2147483648 > 131085)"},
        {"all ones", 0xFFFFFFFFu, 20, 0, 0, "Message too long (4294967295 > 131085)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CaptureAlerts();
        Stream_Close(sb_);
        Arrive(sb_, Prefix(c.Length, c.Buffered));
        int ready = -1;
        EXPECT_EQ(c.Result, Stream_HasMessage(sb_, &ready));
        EXPECT_EQ(c.Ready, ready);
        EXPECT_EQ(c.Ready, Stream_ConsumeMessage(sb_));
        uint8_t *data = nullptr;
        int used = 0;
        Stream_Peek(sb_, &data, &used);
        EXPECT_EQ(c.Ready ? (int)(c.Buffered - 4 - c.Length) : (int)c.Buffered, used);
        if (c.Alert) {
            EXPECT_TRUE(AlertSeen(c.Alert)) << AlertText();
        } else
            EXPECT_TRUE(AlertText().empty()) << AlertText();
    }
    // The input buffer never grows past one longest message with its prefix.
    Stream_Close(sb_);
    BufferIOStruct *in = nullptr;
    Stream_GetInBuffer(sb_, &in);
    std::vector<uint8_t> more(STREAM_INPUT_LIMIT + 1, 0);
    EXPECT_EQ(0, BufferIO_Append(in, nullptr, more.data(), (int)more.size()));
    EXPECT_EQ(1, BufferIO_Append(in, nullptr, more.data(), STREAM_INPUT_LIMIT));
}

TEST_F(StreamPair, RefusesAnOverlongHeaderBeforeTheBufferGrows) {
    CaptureAlerts();
    // Enough for several fills; the peer announces 2 GiB.
    std::vector<uint8_t> bytes = Prefix(0x80000000u, 60000);
    int done = 0;
    while (done < (int)bytes.size()) {
        int written = 0;
        ASSERT_EQ(1, Transport_Write(a_, bytes.data() + done, (int)bytes.size() - done, &written));
        done += written;
    }
    ASSERT_TRUE(Wait(b_, false));
    int ready = 0;
    int result = 1;
    // The reader's loop: fill, then check; the check refuses at the header.
    for (int round = 0; round < 100 && result; round++) {
        ASSERT_EQ(1, Stream_Fill(sb_));
        result = Stream_HasMessage(sb_, &ready);
    }
    EXPECT_EQ(0, result);
    EXPECT_EQ(0, ready);
    BufferIOStruct *in = nullptr;
    Stream_GetInBuffer(sb_, &in);
    int capacity = 0;
    BufferIO_GetCapacity(in, &capacity);
    EXPECT_EQ(BUFFERIO_INITIAL_CAPACITY, capacity);
    EXPECT_TRUE(AlertSeen("Message too long (2147483648 > 131085)")) << AlertText();
}

TEST_F(StreamPair, InputDoublesForAPeerThatKeepsItFull) {
    // More than the doubling steps read together, queued before the first fill.
    std::vector<uint8_t> bytes(512 * 1024, 0x3C);
    int done = 0;
    for (int round = 0; round < 1000 && done < (int)bytes.size(); round++) {
        int written = 0;
        ASSERT_EQ(1, Transport_Write(a_, bytes.data() + done, (int)bytes.size() - done, &written));
        done += written;
        if (written == 0) {
            ASSERT_TRUE(Wait(a_, true));
        }
    }
    ASSERT_EQ((int)bytes.size(), done);
    ASSERT_TRUE(Wait(b_, false));
    BufferIOStruct *in = nullptr;
    Stream_GetInBuffer(sb_, &in);
    // A fill that fills the initial area gives the next the busy one, and
    // one that fills that doubles it: 20480, 40960, 81920, then the limit.
    // Fills that end short (the window lets the bytes in a little at a time)
    // leave it as it is.
    const int expected[] = {BUFFERIO_INITIAL_CAPACITY,  BUFFERIO_BUSY_CAPACITY,
                            2 * BUFFERIO_BUSY_CAPACITY, 4 * BUFFERIO_BUSY_CAPACITY,
                            STREAM_INPUT_LIMIT,         STREAM_INPUT_LIMIT};
    for (int capacity : expected) {
        int now = 0, used = 0;
        for (int round = 0; round < 1000 && used < capacity; round++) {
            ASSERT_EQ(1, Stream_Fill(sb_));
            BufferIO_GetCapacity(in, &now);
            BufferIO_GetUsed(in, &used);
            ASSERT_EQ(capacity, now);
            if (used < capacity) {
                ASSERT_TRUE(Wait(b_, false));
            }
        }
        EXPECT_EQ(capacity, used);
        DrainInput();
    }
    // Reset keeps the area; the next fill starts without a doubling pending.
    Stream_Close(sb_);
    int capacity = 0;
    BufferIO_GetCapacity(in, &capacity);
    EXPECT_EQ(STREAM_INPUT_LIMIT, capacity);
}

TEST_F(StreamPair, PieceToAPeerThatDoesNotReadAnswersTryLaterAtTheLimit) {
    std::vector<uint8_t> block(16384, 0xC3);
    BufferIOStruct *out = nullptr;
    Stream_GetOutBuffer(sa_, &out);
    Stream_SetOwner(sa_, nullptr, nullptr);
    int sent = 1;
    int rounds = 0;
    // The kernel's socket buffers take a few MiB before the stream's buffer
    // fills, and acknowledgements still on their way can make room there a
    // moment after a write found none: the output is full once a write after
    // a pause still finds no room.
    for (int full = 0; rounds < 100000 && full < 2; rounds++) {
        ASSERT_EQ(1, Stream_WritePiece(sa_, 0, (uint32_t)rounds, block.data(), 16384, &sent));
        full = sent == 0 ? full + 1 : 0;
        if (full == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(0, sent) << "the output never filled in " << rounds << " writes";
    int used = 0, capacity = 0;
    BufferIO_GetUsed(out, &used);
    BufferIO_GetCapacity(out, &capacity);
    EXPECT_LE(capacity, BUFFERIO_MAX_CAPACITY);
    EXPECT_GT(used + 13 + 16384, BUFFERIO_MAX_CAPACITY);
    uint8_t *data = nullptr;
    BufferIO_GetData(out, &data);
    const std::vector<uint8_t> before(data, data + used);
    // Again: still no room, and the buffer is as it was.
    ASSERT_EQ(1, Stream_WritePiece(sa_, 0, 0, block.data(), 16384, &sent));
    EXPECT_EQ(0, sent);
    int after = 0;
    BufferIO_GetUsed(out, &after);
    BufferIO_GetData(out, &data);
    ASSERT_EQ(used, after);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), data));
    // A short block that still fits goes out.
    if (used + 13 + 1 <= BUFFERIO_MAX_CAPACITY) {
        ASSERT_EQ(1, Stream_WritePiece(sa_, 0, 0, block.data(), 1, &sent));
        EXPECT_EQ(1, sent);
    }
}

double gFakeSeconds = 0;
double FakeSeconds() {
    return gFakeSeconds;
}

// The socket layer's rate clock, driven by the test, for the test's length.
struct SocketClockHook {
    SocketClockHook() { Socket_SetClock(FakeSeconds); }
    ~SocketClockHook() { Socket_SetClock(nullptr); }
};

// A piece goes to the transport in one write of header and block. The send
// limit cuts that write at every byte of the header and the block, with the
// output buffer empty (the block leaves from the caller's memory) and behind a
// queued request (appended and flushed): what did not go stays held in order,
// and the next flush completes the wire bytes. A marker byte written first
// takes the limit's first byte, so the cut can also fall before the message.
TEST_F(StreamPair, PieceWriteCutAtEveryByteKeepsTheRestInOrder) {
    SocketClockHook clock;
    Stream_SetOwner(sa_, nullptr, nullptr);
    BufferIOStruct *out = nullptr;
    Stream_GetOutBuffer(sa_, &out);
    std::vector<uint8_t> block(20);
    for (size_t k = 0; k < block.size(); k++)
        block[k] = (uint8_t)(0x61 + k);
    const std::string request = "00 00 00 0D 06 00 00 00 01 00 00 00 02 00 00 00 03";
    const std::string piece = "00 00 00 1D 07 00 00 00 05 00 00 00 06 " + Hex(block.data(), 20);
    const uint8_t marker = 0xEE;
    int64_t total = 0;
    for (bool queued : {false, true}) {
        std::string wire = queued ? request + " " : "";
        wire += piece;
        const int length = (int)(wire.size() + 1) / 3;
        for (int cut = 0; cut <= length; cut++) {
            SCOPED_TRACE((queued ? "behind a request, cut " : "cut ") + std::to_string(cut));
            gFakeSeconds += 1; // a new second: the whole limit is free again
            memset(out->Data, 0xAB, (size_t)out->Capacity);
            ASSERT_EQ(1, Transport_SetRateLimits(a_, 0, 1 + cut));
            int written = 0;
            ASSERT_EQ(1, Transport_Write(a_, &marker, 1, &written));
            ASSERT_EQ(1, written);
            if (queued) {
                ASSERT_EQ(1, Stream_WriteRequest(sa_, 1, 2, 3));
            }
            int sent = 0;
            ASSERT_EQ(1, Stream_WritePiece(sa_, 5, 6, block.data(), 20, &sent));
            EXPECT_EQ(20, sent);
            EXPECT_EQ(cut < length ? wire.substr((size_t)cut * 3) : "", OutHex(sa_));
            if (!queued && cut == length) {
                // Taken whole: never copied into the output buffer.
                EXPECT_EQ(0xAB, out->Data[0]);
                EXPECT_EQ(0xAB, out->Data[13]);
            }
            EXPECT_EQ("EE" + (cut > 0 ? " " + wire.substr(0, (size_t)cut * 3 - 1) : ""),
                      Receive(1 + cut));
            ASSERT_EQ(1, Transport_SetRateLimits(a_, 0, 0));
            ASSERT_EQ(1, Stream_Flush(sa_));
            EXPECT_EQ(0, Stream_HasOutput(sa_));
            EXPECT_EQ("EE " + wire, Receive(1 + length));
            DrainInput();
            total += length;
            int64_t counted = 0;
            BufferIO_GetTotal(out, &counted);
            EXPECT_EQ(total, counted);
        }
    }
}

// Block contents both ends compute: a window into a table of seeded bytes.
struct Pattern {
    explicit Pattern(uint32_t seed) : Bytes(2 * 16384) {
        std::mt19937 random(seed);
        for (uint8_t &b : Bytes)
            b = (uint8_t)random();
    }
    const uint8_t *Block(uint32_t index) const { return Bytes.data() + index * 40503u % 16384; }
    std::vector<uint8_t> Bytes;
};

// One direction of the exchange: a message plan both ends replay from the seed.
struct Plan {
    explicit Plan(uint32_t seed) : Contents(seed), Random(seed) {}
    Pattern Contents;
    std::mt19937 Random;
    uint32_t Index = 0;
    // Next message: kind 0 Piece of 1..16384 bytes (mostly 16384), 1 Have, 2 keep-alive.
    void Next(int *kind, int *length) {
        const uint32_t r = Random();
        *kind = r % 16 < 13 ? 0 : (int)(r % 2) + 1;
        *length = r % 5 == 0 ? (int)(r >> 8) % 16384 + 1 : 16384;
        Index++;
    }
};

struct Side {
    Side(StreamStruct *stream, TransportStruct *transport, uint32_t sendSeed, uint32_t expectSeed)
        : Stream(stream), Transport(transport), Send(sendSeed), Expect(expectSeed) {}
    StreamStruct *Stream;
    TransportStruct *Transport;
    Plan Send;
    Plan Expect;
    int64_t SentBytes = 0;
    int64_t ReceivedBytes = 0;
    bool Pending = false; // a planned message not yet accepted
    int PendingKind = 0;
    int PendingLength = 0;
};

// A full output buffer at its limit refuses a small message as an error (only a
// piece has "try again later"): the pair's other side reads between pumps, so a
// small message waits for room as a piece does.
bool RoomForSmallMessage(StreamStruct *stream) {
    if (Stream_Flush(stream) != 1)
        return false;
    BufferIOStruct *out = nullptr;
    Stream_GetOutBuffer(stream, &out);
    int used = 0;
    BufferIO_GetUsed(out, &used);
    return used + 9 <= out->Limit;
}

// Writes planned messages until the stream says "later" or `limit` bytes went out.
void Pump(Side *s, int64_t limit) {
    while (s->SentBytes < limit) {
        if (!s->Pending) {
            s->Send.Next(&s->PendingKind, &s->PendingLength);
            s->Pending = true;
        }
        const uint32_t index = s->Send.Index;
        if (s->PendingKind != 0 && !RoomForSmallMessage(s->Stream))
            return;
        int ok = 0;
        if (s->PendingKind == 0) {
            int sent = 0;
            ok = Stream_WritePiece(s->Stream, index, 7, s->Send.Contents.Block(index),
                                   s->PendingLength, &sent);
            ASSERT_EQ(1, ok);
            if (sent == 0)
                return;
            s->SentBytes += 13 + s->PendingLength;
        } else if (s->PendingKind == 1) {
            ASSERT_EQ(1, Stream_WriteHave(s->Stream, index));
            s->SentBytes += 9;
        } else {
            ASSERT_EQ(1, Stream_WriteKeepAlive(s->Stream));
            s->SentBytes += 4;
        }
        s->Pending = false;
    }
}

// Reads and checks every whole message buffered.
void Drain(Side *s) {
    ASSERT_EQ(1, Stream_Fill(s->Stream));
    for (;;) {
        int ready = 0;
        ASSERT_EQ(1, Stream_HasMessage(s->Stream, &ready));
        if (!ready)
            return;
        uint8_t *data = nullptr;
        int n = 0;
        Stream_Peek(s->Stream, &data, &n);
        int kind = 0, length = 0;
        s->Expect.Next(&kind, &length);
        const uint32_t index = s->Expect.Index;
        const uint32_t prefix =
            (uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3];
        if (kind == 0) {
            ASSERT_EQ((uint32_t)length + 9, prefix);
            ASSERT_EQ(STREAM_ID_PIECE, data[4]);
            ASSERT_EQ(index, (uint32_t)data[5] << 24 | (uint32_t)data[6] << 16 |
                                 (uint32_t)data[7] << 8 | data[8]);
            ASSERT_EQ(0, memcmp(s->Expect.Contents.Block(index), data + 13, (size_t)length))
                << "message " << index;
        } else if (kind == 1) {
            ASSERT_EQ(5u, prefix);
            ASSERT_EQ(STREAM_ID_HAVE, data[4]);
        } else {
            ASSERT_EQ(0u, prefix);
        }
        s->ReceivedBytes += 4 + prefix;
        ASSERT_EQ(1, Stream_ConsumeMessage(s->Stream));
    }
}

TEST_F(StreamPair, ExchangesMessagesIntactWithRc4BothWays) {
    const char *fixed = std::getenv("PORTICO_TEST_SEED"); // repeats a printed seed
    const uint32_t seed =
        fixed ? (uint32_t)std::strtoul(fixed, nullptr, 10) : (uint32_t)std::random_device{}();
    std::printf("random seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Stream_SetOwner(sa_, nullptr, nullptr);
    // Key A->B and key B->A, as the encryption setup sets them.
    uint8_t keys[2][BUFFERIO_KEY_SIZE];
    for (int k = 0; k < BUFFERIO_KEY_SIZE; k++) {
        keys[0][k] = (uint8_t)(seed >> (k % 4 * 8)) ^ (uint8_t)k;
        keys[1][k] = (uint8_t)(0xA0 + k);
    }
    BufferIOStruct *buffers[4] = {};
    Stream_GetOutBuffer(sa_, &buffers[0]);
    Stream_GetInBuffer(sb_, &buffers[1]);
    Stream_GetOutBuffer(sb_, &buffers[2]);
    Stream_GetInBuffer(sa_, &buffers[3]);
    for (int k = 0; k < 4; k++) {
        BufferIO_SetKey(buffers[k], keys[k / 2]);
        BufferIO_SetCipher(buffers[k], 1);
    }
    // 32 MiB each way, 64 MiB in all.
    const int64_t each = 32 << 20;
    Side a(sa_, a_, seed, seed ^ 0x9E3779B9u);
    Side b(sb_, b_, seed ^ 0x9E3779B9u, seed);
    TransportSelectStruct *reads = nullptr;
    TransportSelectStruct *writes = nullptr;
    TransportSelect_Create(&reads);
    TransportSelect_Create(&writes);
    TransportSelect_Bind(reads, TRANSPORT_TYPE_NORMAL);
    TransportSelect_Bind(writes, TRANSPORT_TYPE_NORMAL);
    for (int round = 0; a.ReceivedBytes < b.SentBytes || b.ReceivedBytes < a.SentBytes ||
                        a.SentBytes < each || b.SentBytes < each;
         round++) {
        ASSERT_LT(round, 10000000);
        ASSERT_NO_FATAL_FAILURE(Pump(&a, each));
        ASSERT_NO_FATAL_FAILURE(Pump(&b, each));
        ASSERT_EQ(1, Stream_Flush(sa_));
        ASSERT_EQ(1, Stream_Flush(sb_));
        ASSERT_NO_FATAL_FAILURE(Drain(&a));
        ASSERT_NO_FATAL_FAILURE(Drain(&b));
        // Sleep until either end can move bytes again.
        Transport_SelectClear(reads);
        Transport_SelectClear(writes);
        Transport_SelectAdd(a_, reads);
        Transport_SelectAdd(b_, reads);
        if (Stream_HasOutput(sa_))
            Transport_SelectAdd(a_, writes);
        if (Stream_HasOutput(sb_))
            Transport_SelectAdd(b_, writes);
        int ready = 0;
        Transport_Wait(reads, writes, nullptr, 1000, &ready);
    }
    EXPECT_EQ(a.SentBytes, b.ReceivedBytes);
    EXPECT_EQ(b.SentBytes, a.ReceivedBytes);
    int64_t total = 0;
    BufferIO_GetTotal(buffers[0], &total);
    EXPECT_EQ(a.SentBytes, total);
    BufferIO_GetTotal(buffers[1], &total);
    EXPECT_EQ(a.SentBytes, total);
    TransportSelect_Destroy(&reads);
    TransportSelect_Destroy(&writes);
}

TEST_F(StreamPair, CipherOnTheWireIsTheCoreRc4Stream) {
    const uint8_t key[BUFFERIO_KEY_SIZE] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    BufferIOStruct *out = nullptr;
    Stream_GetOutBuffer(sa_, &out);
    BufferIO_SetKey(out, key);
    // The encryption setup drops the first 1024 key-stream bytes by hand.
    Rc4Struct *state = nullptr;
    BufferIO_GetCipher(out, &state);
    std::vector<uint8_t> discard(1024, 0);
    Rc4_Crypt(state, discard.data(), 1024);
    BufferIO_SetCipher(out, 1);
    ASSERT_EQ(1, Stream_WriteHave(sa_, 258));
    ASSERT_EQ(1, Stream_WriteRequest(sa_, 1, 16384, 16384));
    ASSERT_EQ(1, Stream_Flush(sa_));

    uint8_t expected[26] = {0, 0, 0, 5, 4, 0, 0, 1,    2, 0, 0, 0,    13,
                            6, 0, 0, 0, 1, 0, 0, 0x40, 0, 0, 0, 0x40, 0};
    Rc4Struct *reference = nullptr;
    Rc4_Create(&reference);
    Rc4_SetKey(reference, key, BUFFERIO_KEY_SIZE);
    std::vector<uint8_t> skip(1024, 0);
    Rc4_Crypt(reference, skip.data(), 1024);
    Rc4_Crypt(reference, expected, sizeof expected);
    Rc4_Destroy(&reference);
    // sb_ has no cipher: it sees the wire.
    EXPECT_EQ(Hex(expected, sizeof expected), Receive(sizeof expected));
}

TEST_F(StreamPair, CloseResetsBuffersAndRestoresTheCipherState) {
    const uint8_t key[BUFFERIO_KEY_SIZE] = {9};
    BufferIOStruct *buffers[2] = {};
    Stream_GetOutBuffer(sa_, &buffers[0]);
    Stream_GetInBuffer(sa_, &buffers[1]);
    Rc4Struct *fresh = nullptr;
    Rc4_Create(&fresh);
    for (BufferIOStruct *b : buffers) {
        BufferIO_SetKey(b, key);
        BufferIO_SetCipher(b, 1);
        ASSERT_EQ(1, BufferIO_Append(b, nullptr, "some bytes", 10));
    }
    ASSERT_EQ(1, Stream_Close(sa_));
    EXPECT_EQ(0, Transport_IsOpen(a_));
    for (BufferIOStruct *b : buffers) {
        int used = -1;
        int64_t total = -1;
        BufferIO_GetUsed(b, &used);
        BufferIO_GetTotal(b, &total);
        EXPECT_EQ(0, used);
        EXPECT_EQ(0, total);
        EXPECT_EQ(0, b->Cipher);
        Rc4Struct *state = nullptr;
        BufferIO_GetCipher(b, &state);
        EXPECT_EQ(0, memcmp(fresh->S, state->S, 256));
        EXPECT_EQ(0, state->I);
        EXPECT_EQ(0, state->J);
        // Keyed again it produces the stream a fresh one does.
        BufferIO_SetKey(b, key);
        BufferIO_SetCipher(b, 1);
        ASSERT_EQ(1, BufferIO_Append(b, nullptr, "some bytes", 10));
        uint8_t expected[10];
        memcpy(expected, "some bytes", 10);
        Rc4Struct *reference = nullptr;
        Rc4_Create(&reference);
        Rc4_SetKey(reference, key, BUFFERIO_KEY_SIZE);
        Rc4_Crypt(reference, expected, 10);
        Rc4_Destroy(&reference);
        uint8_t *data = nullptr;
        BufferIO_GetData(b, &data);
        EXPECT_EQ(Hex(expected, 10), Hex(data, 10));
    }
    Rc4_Destroy(&fresh);
}

TEST_F(StreamPair, FillKeepsWhatArrivedBeforeThePeerClosed) {
    ASSERT_EQ(1, Stream_WriteHave(sb_, 9));
    Transport_Close(b_);
    ASSERT_TRUE(Wait(a_, false));
    int result = 1;
    for (int round = 0; round < 1000 && result; round++)
        result = Stream_Fill(sa_);
    EXPECT_EQ(0, result);
    int ready = 0;
    ASSERT_EQ(1, Stream_HasMessage(sa_, &ready));
    EXPECT_EQ(1, ready);
    uint8_t *data = nullptr;
    int n = 0;
    Stream_Peek(sa_, &data, &n);
    EXPECT_EQ("00 00 00 05 04 00 00 00 09", Hex(data, n));
}

TEST_F(StreamPair, DestroyNamesAStreamLeftOpen) {
    Stream_Destroy(&sa_);
    EXPECT_EQ(nullptr, sa_);
    ASSERT_EQ(1u, logs_.Lines.size());
    EXPECT_EQ("Stream not closed on exit", logs_.Lines[0]);
    Stream_Create(&sa_); // for TearDown
}

PORTICO_SUITE_LABELS(Stream, "threaded");

TEST(Stream, CloseLeavesADatagramTransportOpen) {
    enginetest::StartTransports();
    SocketStruct *socket = nullptr;
    Socket_Create(&socket);
    ASSERT_EQ(1, Socket_Open(socket, SOCKET_PROTOCOL_UDP));
    TransportStruct *t = nullptr;
    Transport_Create(&t);
    Transport_SetType(t, TRANSPORT_TYPE_NORMAL);
    ASSERT_EQ(1, Transport_AttachSocket(t, socket));
    StreamStruct *s = nullptr;
    Stream_Create(&s);
    Stream_SetTransport(s, t);
    BufferIOStruct *out = nullptr;
    Stream_GetOutBuffer(s, &out);
    BufferIO_SetCipher(out, 1);
    ASSERT_EQ(1, Stream_Close(s));
    EXPECT_EQ(1, Transport_IsOpen(t));
    EXPECT_EQ(0, out->Cipher);
    Stream_Destroy(&s);
    EXPECT_EQ(nullptr, s);
    Transport_Destroy(&t);
}

} // namespace
