// Peer-wire stream: message framing for the writers (4-byte big-endian length,
// id, big-endian integers), the whole-message check for the reader, and the two
// buffers' traffic with the transport. Used by the manager thread only.
#include "engine/stream.h"

#include "core/alert.h"
#include "core/zyl.h"
#include "engine/bufferio.h"
#include "engine/bufferio_internal.h"
#include "engine/stream_internal.h"
#include "engine/transport.h"
#include "net/socket.h"

#include <cstring>

// Turns each outgoing message into bytes in Out and finds whole incoming messages in In. Integer
// messages go through InternalSendIntegers to InternalSend, which appends and, when asked,
// flushes; bitfields and pieces reserve their room first and are then written in parts. For
// reading, the caller repeats Stream_Fill, Stream_HasMessage, Stream_Peek and
// Stream_ConsumeMessage, and the bytes stay in In until they are consumed. The transport and the
// owner are borrowed and may be null; without a transport, a fill or a flush of waiting bytes
// returns 0.
const char StreamTag[] = "StreamStruct";

// A Piece header is 13 bytes: length 4, id 1, index 4, begin 4.
enum { kLogLineSize = 160, kPieceHeaderSize = 13 };

// Shifts give the same bytes on any host order: 0x00004009 goes out as 00 00 40 09.
static void PutBig32(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// A message's first five bytes: the length of what follows it (the id and
// `payload` bytes), then the id.
static void PutHeader(uint8_t *at, int id, int payload) {
    // The length counts the id but not its own four bytes, so a Have with 4 bytes of payload
    // announces 5.
    PutBig32(at, (uint32_t)(1 + payload));
    at[4] = (uint8_t)id;
}

// The identity printed in the stream's lines: the transport's handle address, cut to 32 bits.
static unsigned InternalIdentity(StreamStruct *stream) {
    void *handle = nullptr;
    // Without a transport the handle stays null and the lines show 00000000.
    if (stream->Transport != nullptr)
        Transport_GetHandle(stream->Transport, &handle);
    return (unsigned)(uintptr_t)handle;
}

int Stream_Create(StreamStruct **stream) {
    ZYL_CHECK_PTR(stream);
    *stream = nullptr;
    StreamStruct *s = ZYL_NEW(StreamStruct);
    s->Tag = StreamTag;
    BufferIO_Create(&s->In);
    BufferIO_Create(&s->Out);
    // The cap is 131085 + 4 = 131089 bytes, so the longest message that Stream_HasMessage accepts
    // can still become whole. Out gets no limit here.
    BufferIO_SetLimit(s->In, STREAM_INPUT_LIMIT);
    *stream = s;
    return 1;
}

int Stream_Destroy(StreamStruct **stream) {
    ZYL_CHECK_PTR(stream);
    StreamStruct *s = *stream;
    if (s == nullptr)
        return 1;
    ZYL_CHECK_TAG(s, StreamTag);
    void *handle = nullptr;
    // An open transport is only reported, not closed: it is borrowed, and closing it is the work
    // of Stream_Close.
    if (s->Transport != nullptr && Transport_GetHandle(s->Transport, &handle) &&
        Transport_IsOpen(s->Transport) && s->Hooks.Log != nullptr)
        s->Hooks.Log(s->Owner, "Stream not closed on exit");
    // Must run before the buffers are destroyed, as it reads their capacities and the transport's
    // handle.
    Zyl_Print("%.8X: Buffer (In:%dk  Out:%dk)\n", InternalIdentity(s), s->In->Capacity / 1024,
              s->Out->Capacity / 1024);
    BufferIO_Destroy(&s->In);
    BufferIO_Destroy(&s->Out);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(StreamStruct));
    *stream = nullptr;
    return 1;
}

// Swaps the pointer only: the former transport is neither closed nor freed, and buffered bytes
// stay. The swarm relies on this when a connection gives way: it sets null here first, so that
// closing the peer leaves the transport open.
int Stream_SetTransport(StreamStruct *stream, TransportStruct *transport) {
    ZYL_CHECK_TAG(stream, StreamTag);
    stream->Transport = transport;
    return 1;
}

int Stream_SetOwner(StreamStruct *stream, BitPeerStruct *owner, const StreamLogHooks *hooks) {
    ZYL_CHECK_TAG(stream, StreamTag);
    stream->Owner = owner;
    // Null hooks become an empty pair, so the later tests of Log and LogMessage need no separate
    // check for missing hooks.
    stream->Hooks = hooks ? *hooks : StreamLogHooks{};
    return 1;
}

int Stream_Close(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    TransportStruct *t = stream->Transport;
    void *handle = nullptr;
    if (t != nullptr && Transport_GetHandle(t, &handle)) {
        int protocol = 0;
        Transport_GetProtocol(t, &protocol);
        if (protocol != 2)
            Transport_Close(t);
    }
    // Output still waiting is dropped, not sent; a caller that wants it delivered flushes before
    // closing. The transport pointer stays set.
    BufferIO_Reset(stream->In);
    BufferIO_Reset(stream->Out);
    return 1;
}

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------

// Both log entries of one written message; formatted only when a hook wants them.
static void InternalLog(StreamStruct *stream, int id, const char *line, const char *detail) {
    if (stream->Hooks.Log != nullptr)
        stream->Hooks.Log(stream->Owner, line);
    // A null detail keeps a message out of the message log (keep-alive, raw bytes), while an empty
    // string still makes an entry there.
    if (stream->Hooks.LogMessage != nullptr && detail != nullptr)
        stream->Hooks.LogMessage(stream->Owner, STREAM_DIRECTION_SENT, id, detail);
}

// Asked before any formatting, so that a stream without hooks pays nothing for its log texts.
static int InternalLogging(StreamStruct *stream) {
    return stream->Hooks.Log != nullptr || stream->Hooks.LogMessage != nullptr;
}

int Stream_Flush(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    // Nothing to send counts as success even with no transport; only waiting bytes need one.
    if (stream->Out->Used == 0)
        return 1;
    if (stream->Transport == nullptr) {
        Zyl_Print("Stream_Flush() no transport set\n");
        return 0;
    }
    return BufferIO_Flush(stream->Out, stream->Transport);
}

// Appends the header of `size` bytes (and flushes when asked).
static int InternalSend(StreamStruct *stream, const uint8_t *bytes, int size, int flush) {
    if (!BufferIO_Append(stream->Out, stream->Transport, bytes, size))
        return 0;
    // Bytes left unflushed keep their place in Out, so the next writer that flushes sends them
    // ahead of its own message.
    return flush ? Stream_Flush(stream) : 1;
}

// Length 1 + 4 * count, the id, then count big-endian integers.
static int InternalSendIntegers(StreamStruct *stream, int id, const uint32_t *values, int count,
                                int flush) {
    // Room for the 5-byte header and three integers (5 + 3 * 4 = 17), so count must not exceed 3.
    // A count of 0 gives a bare 5-byte message, and values may then be null.
    uint8_t header[17];
    PutHeader(header, id, 4 * count);
    // The integers start after the header, four bytes each: a Have of piece 7 becomes 00 00 00 05
    // 04 00 00 00 07.
    for (int k = 0; k < count; k++)
        PutBig32(header + 5 + 4 * k, values[k]);
    return InternalSend(stream, header, 5 + 4 * count, flush);
}

int Stream_WriteKeepAlive(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    InternalLog(stream, STREAM_ID_NONE, "[Write] Keep alive", nullptr);
    // A keep-alive is a zero length with no id after it. PutHeader cannot make one, since its
    // smallest length is 1.
    const uint8_t bytes[4] = {0, 0, 0, 0};
    return InternalSend(stream, bytes, 4, 1);
}

int Stream_WriteFlow(StreamStruct *stream, int flow) {
    ZYL_CHECK_TAG(stream, StreamTag);
    // The flow value is also the message id, so this order must follow STREAM_ID_CHOKE to
    // STREAM_ID_NOT_INTERESTED.
    static const char *const kNames[] = {"Choke", "Unchoke", "Interested", "Not Interested"};
    if (InternalLogging(stream)) {
        char line[kLogLineSize];
        Zyl_FormatString(line, sizeof line, "[Write] Flow [%d:%s]", flow,
                         flow >= 0 && flow <= 3 ? kNames[flow] : "Unknown");
        InternalLog(stream, flow, line, "");
    }
    return InternalSendIntegers(stream, flow, nullptr, 0, 1);
}

// Have, Suggest and Allow Fast: one index.
static int InternalWriteIndex(StreamStruct *stream, int id, ZylFormat<int> format,
                              ZylFormat<int> detail, uint32_t index, int flush) {
    if (InternalLogging(stream)) {
        char line[kLogLineSize];
        char text[kLogLineSize];
        (Zyl_FormatString)(line, sizeof line, format.Text, (int)index);
        (Zyl_FormatString)(text, sizeof text, detail.Text, (int)index);
        InternalLog(stream, id, line, text);
    }
    return InternalSendIntegers(stream, id, &index, 1, flush);
}

int Stream_WriteHave(StreamStruct *stream, uint32_t index) {
    ZYL_CHECK_TAG(stream, StreamTag);
    return InternalWriteIndex(stream, STREAM_ID_HAVE, "[Write] Have it [%d]", "Index %d", index, 1);
}

int Stream_AppendHave(StreamStruct *stream, uint32_t index) {
    ZYL_CHECK_TAG(stream, StreamTag);
    return InternalWriteIndex(stream, STREAM_ID_HAVE, "[Write] Have it [%d]", "Index %d", index, 0);
}

int Stream_WriteSuggest(StreamStruct *stream, uint32_t index) {
    ZYL_CHECK_TAG(stream, StreamTag);
    return InternalWriteIndex(stream, STREAM_ID_SUGGEST, "[Write] Suggest [%d]", "Index %d", index,
                              1);
}

int Stream_WriteAllowFast(StreamStruct *stream, uint32_t index) {
    ZYL_CHECK_TAG(stream, StreamTag);
    return InternalWriteIndex(stream, STREAM_ID_ALLOW_FAST, "[Write] Allow Fast [%d]", "%d", index,
                              1);
}

// Request, Cancel and Reject: index, begin, length.
static int InternalWriteTriple(StreamStruct *stream, int id, ZylFormat<int, int, int> format,
                               const uint32_t values[3], int flush) {
    if (InternalLogging(stream)) {
        char line[kLogLineSize];
        char text[kLogLineSize];
        (Zyl_FormatString)(line, sizeof line, format.Text, (int)values[0], (int)values[1],
                           (int)values[2]);
        // The message log's entry for a Reject leaves out the length; the connection's own log
        // line has all three values.
        if (id == STREAM_ID_REJECT)
            Zyl_FormatString(text, sizeof text, "%d/%d", (int)values[0], (int)values[1]);
        else
            Zyl_FormatString(text, sizeof text, "Index/Offset/Length %d/%d/%d", (int)values[0],
                             (int)values[1], (int)values[2]);
        InternalLog(stream, id, line, text);
    }
    return InternalSendIntegers(stream, id, values, 3, flush);
}

int Stream_WriteRequest(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length) {
    ZYL_CHECK_TAG(stream, StreamTag);
    const uint32_t values[3] = {index, begin, length};
    return InternalWriteTriple(stream, STREAM_ID_REQUEST, "[Write] Looking for [%d:%d:%d]", values,
                               0);
}

int Stream_WriteCancel(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length) {
    ZYL_CHECK_TAG(stream, StreamTag);
    const uint32_t values[3] = {index, begin, length};
    return InternalWriteTriple(stream, STREAM_ID_CANCEL, "[Write] Cancel [%d:%d:%d]", values, 0);
}

int Stream_WriteReject(StreamStruct *stream, uint32_t index, uint32_t begin, uint32_t length) {
    ZYL_CHECK_TAG(stream, StreamTag);
    const uint32_t values[3] = {index, begin, length};
    // Flushed at once, unlike Request and Cancel, so any of those still waiting in Out leave with
    // it.
    return InternalWriteTriple(stream, STREAM_ID_REJECT, "[Write] Send Reject (%d:%d:%d)", values,
                               1);
}

int Stream_WriteHaveAll(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    InternalLog(stream, STREAM_ID_HAVE_ALL, "[Write] Have all", "");
    return InternalSendIntegers(stream, STREAM_ID_HAVE_ALL, nullptr, 0, 1);
}

int Stream_WriteHaveNone(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    InternalLog(stream, STREAM_ID_HAVE_NONE, "[Write] Have none", "");
    return InternalSendIntegers(stream, STREAM_ID_HAVE_NONE, nullptr, 0, 1);
}

int Stream_WriteBitField(StreamStruct *stream, const uint8_t *bytes, int n, int pieces) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(bytes);
    // Ten pieces need (10 + 7) / 8 = 2 bytes. Requiring at least one piece also makes n at least
    // 1, which the read of bytes[n - 1] below depends on.
    if (pieces < 1 || n != (pieces + 7) / 8) {
        Zyl_Print("Stream_WriteBitField() %d bytes do not fit %d pieces\n", n, pieces);
        return 0;
    }
    if (InternalLogging(stream)) {
        char line[kLogLineSize];
        Zyl_FormatString(line, sizeof line, "[Write] BitField [%d]", n);
        InternalLog(stream, STREAM_ID_BITFIELD, line, "");
    }
    // Room for the whole message first, so a failure leaves no partial message.
    if (!BufferIO_EnsureRoom(stream->Out, 5 + n, stream->Transport))
        return 0;
    uint8_t header[5];
    PutHeader(header, STREAM_ID_BITFIELD, n);
    // The spare bits of the last byte go out as 0, whatever the caller held there.
    const int spare = n * 8 - pieces;
    // Pieces fill each byte from its high bit down. With 10 pieces in 2 bytes, spare is 6 and the
    // mask's low byte is 0xC0, which keeps the bits of pieces 8 and 9 and clears the other six.
    const uint8_t last = (uint8_t)(bytes[n - 1] & (0xFF << spare));
    // The room is already reserved, so no transport is passed. The last byte comes from the masked
    // copy, which leaves the caller's array unchanged; with 8 pieces or fewer the middle part is
    // empty.
    if (!BufferIO_Append(stream->Out, nullptr, header, 5) ||
        !BufferIO_Append(stream->Out, nullptr, bytes, n - 1) ||
        !BufferIO_Append(stream->Out, nullptr, &last, 1))
        return 0;
    return Stream_Flush(stream);
}

int Stream_WritePiece(StreamStruct *stream, uint32_t index, uint32_t begin, const void *block,
                      int n, int *sent) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(block);
    ZYL_CHECK_PTR(sent);
    *sent = 0;
    // The upper bound keeps header and block within the largest buffer and the sums below from
    // overflowing. A block of 0 bytes is accepted.
    if (n < 0 || n > (int)BUFFERIO_MAX_CAPACITY - (int)kPieceHeaderSize) {
        Zyl_Print("Stream_WritePiece() block length out of range (%d)\n", n);
        return 0;
    }
    if (InternalLogging(stream)) {
        char line[kLogLineSize];
        char text[kLogLineSize];
        Zyl_FormatString(line, sizeof line, "[Write] Send Piece (%d:%d:%d)", (int)index, (int)begin,
                         n);
        Zyl_FormatString(text, sizeof text, "Index/Offset %d/%d", (int)index, (int)begin);
        InternalLog(stream, STREAM_ID_PIECE, line, text);
    }
    // Room for the whole message: flush, then grow. A full buffer at its limit
    // is "try again later" (sent 0), only a failed transport is an error.
    BufferIOStruct *out = stream->Out;
    // Only the space behind the held bytes counts: with Capacity 16384, Head 1000 and Used 200 it
    // is 15184, too little for a 16384-byte block and its header.
    if (out->Capacity - out->Head - out->Used < kPieceHeaderSize + n) {
        if (stream->Transport != nullptr && !BufferIO_Flush(out, stream->Transport))
            return 0;
        // The flush was already tried, so no transport is passed and a refusal here means only
        // that there is no room. That is why it returns 1 with *sent still 0.
        if (!BufferIO_EnsureRoom(out, kPieceHeaderSize + n, nullptr))
            return 1;
    }
    uint8_t header[kPieceHeaderSize];
    // Payload is index, begin and block: for 16384 bytes the announced length is 1 + 8 + 16384 =
    // 16393.
    PutHeader(header, STREAM_ID_PIECE, 8 + n);
    PutBig32(header + 5, index);
    PutBig32(header + 9, begin);
    if (stream->Transport == nullptr) {
        if (!BufferIO_Append(out, nullptr, header, kPieceHeaderSize) ||
            !BufferIO_Append(out, nullptr, block, n))
            return 0;
        *sent = n;
        return Stream_Flush(stream);
    }
    // Header and block leave in one write, the block from the caller's memory.
    const int result =
        BufferIO_WriteGather(out, stream->Transport, header, kPieceHeaderSize, block, n);
    *sent = n;
    // *sent is n here even if the write failed, so callers must test the return value first.
    return result;
}

int Stream_WriteBuffer(StreamStruct *stream, const void *bytes, int n) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(bytes);
    if (InternalLogging(stream)) {
        char line[kLogLineSize];
        Zyl_FormatString(line, sizeof line, "[Write] Buffer [%d]", n);
        InternalLog(stream, STREAM_ID_NONE, line, nullptr);
    }
    // The bytes go out without a length or id, so the caller supplies any framing.
    return InternalSend(stream, static_cast<const uint8_t *>(bytes), n, 1);
}

// ---------------------------------------------------------------------------
// Reading side
// ---------------------------------------------------------------------------

int Stream_HasMessage(StreamStruct *stream, int *ready) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(ready);
    *ready = 0;
    BufferIOStruct *in = stream->In;
    // Too few bytes to know the length yet: returns 1 with *ready 0, meaning fill and ask again.
    if (in->Used < 4)
        return 1;
    const uint32_t length = Socket_ReadBigEndian32(in->Data + in->Head);
    // A longer message could never become whole within the input limit, so waiting for it would
    // never end. The 0 tells the caller that the input cannot go on.
    if (length > STREAM_MAX_MESSAGE_LENGTH) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "%.8X: Message too long (%u > %d)",
                  InternalIdentity(stream), length, STREAM_MAX_MESSAGE_LENGTH);
        return 0;
    }
    // The prefix is added in 64 bits. A length of 5 needs 9 buffered bytes; a keep-alive, length
    // 0, is ready at 4.
    if ((int64_t)in->Used >= (int64_t)length + 4)
        *ready = 1;
    return 1;
}

// Lends a pointer into In's own memory, to be used only until the next fill or consume. The count
// covers everything buffered, which may be several messages or part of one.
int Stream_Peek(StreamStruct *stream, uint8_t **data, int *n) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(data);
    ZYL_CHECK_PTR(n);
    *data = stream->In->Data + stream->In->Head;
    *n = stream->In->Used;
    return 1;
}

int Stream_ConsumeMessage(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    BufferIOStruct *in = stream->In;
    if (in->Used < 4)
        return 0;
    const uint32_t length = Socket_ReadBigEndian32(in->Data + in->Head);
    // Repeats the checks of Stream_HasMessage rather than trusting that it was called; on 0 the
    // buffer is unchanged.
    if (length > STREAM_MAX_MESSAGE_LENGTH || (int64_t)in->Used < (int64_t)length + 4)
        return 0;
    // The length is at most 131085 here, so the cast and the sum fit an int. A Have drops 5 + 4 =
    // 9 bytes.
    return BufferIO_Consume(in, (int)length + 4);
}

// Takes a plain byte count and knows nothing of framing: n must end where a message starts, or the
// next Stream_HasMessage reads its length from the wrong bytes.
int Stream_Consume(StreamStruct *stream, int n) {
    ZYL_CHECK_TAG(stream, StreamTag);
    return BufferIO_Consume(stream->In, n);
}

int Stream_Fill(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    if (stream->Transport == nullptr) {
        Zyl_Print("Stream_Fill() no transport set\n");
        return 0;
    }
    return BufferIO_Fill(stream->In, stream->Transport);
}

int Stream_HasOutput(StreamStruct *stream) {
    ZYL_CHECK_TAG(stream, StreamTag);
    // The swarm asks this to decide whether to wait for the transport to become writable, and
    // whether a connection may count as quiet.
    return stream->Out->Used > 0 ? 1 : 0;
}

// The buffer is lent: the stream still owns it and frees it in Stream_Destroy, so the pointer must
// not be kept beyond that. The swarm reads the input total this way.
int Stream_GetInBuffer(StreamStruct *stream, BufferIOStruct **buffer) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(buffer);
    *buffer = stream->In;
    return 1;
}

int Stream_GetOutBuffer(StreamStruct *stream, BufferIOStruct **buffer) {
    ZYL_CHECK_TAG(stream, StreamTag);
    ZYL_CHECK_PTR(buffer);
    *buffer = stream->Out;
    return 1;
}
