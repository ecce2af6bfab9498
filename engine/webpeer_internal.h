// The layout of WebPeerStruct, for engine/webpeer.cpp and the neighbours that read its fields on
// hot or tagged paths (webbase.cpp; see docs/engine.md); everyone else goes through
// engine/webpeer.h.
#pragma once

#include "engine/webpeer.h"

struct WebPeerStruct {
    const char *Tag;
    int Log;   // 1: lines also go to the Alert log (when the manager's per-peer logging is on)
    int Order; // PIECE_ORDER_*; 0 after a server proves range-less
    // Written on the manager's thread, read by the download's other callers
    // (status and statistics) under the web-seed manager's lock only:
    // SharedField_ access.
    int64_t BytesSent;
    int64_t BytesReceived;
    int64_t Delivered;      // content bytes of the current request so far
    int64_t RequestOffset;  // file offset of the current request
    int64_t RequestSize;    // bytes asked for by the current request
    int64_t VerifiedBytes;  // bytes of pieces that passed their check
    int64_t FailedBytes;    // bytes of pieces that failed it
    int64_t DiscardedBytes; // bytes past the range asked for, thrown away
    double StartTime;       // manager clock, seconds
    double LastData;
    int State;
    uint32_t SocketId; // identity of the client's socket in log lines
    int Errors;
    int ContactFailures;
    double RetryDelay;  // seconds; 0 = never retry
    double LastAttempt; // manager clock, seconds
    int FailedPieces;
    int VerifiedPieces;
    char URL[WEBPEER_TEXT_SIZE];
    char URLSuffix[WEBPEER_TEXT_SIZE]; // copied to twins
    char ID[WEBPEER_ID_SIZE];
    char Status[WEBPEER_TEXT_SIZE]; // the last log line
    int LogCount;
    int CurrentPiece;
    int FirstBegin; // begin of the first queued block of the current piece
    int Continued;  // the picker's last continued flag
    SliceStruct *Queue;
    int64_t QueuedLength;
    FileListMemberStruct *CurrentFile; // borrowed; null between files
    uint8_t *Buffer;                   // owned: one piece
    int BufferFill;
    int BufferSize;
    WebGetStruct *Client;       // owned
    ManagerStruct *Manager;     // borrowed
    BaseStruct *Base;           // borrowed
    WebBaseStruct *WebBase;     // borrowed
    ContentStruct *Content;     // borrowed
    FileListStruct *Files;      // borrowed
    TransportStruct *Transport; // owned record over the client's socket (not owning it): rates
    int64_t StreamOffset;       // content offset of the next byte the reply brings
    int64_t FileStart;          // content offset of the requested file
    int64_t BufferBase;         // content offset of the buffer's first byte
    int PieceLength;
    int ReplyStatus; // a refused reply's HTTP status (0 when none)
    int ReplyRanged;
    int IndexPassed; // a whole-file reply went past the piece wanted: ask again // 1 when the reply
                     // holds only the range asked for
    int TwinWoken;
    int RangesSupported;
    WebPeerStruct *NextTwin; // ring link; null outside a ring
    // The current request as sent, and what names it as trickling: when it
    // was issued, and the start of the span it is judged over (manager clock,
    // seconds) with the bytes delivered by then.
    char RequestURL[WEBPEER_REQUEST_URL_SIZE];
    double RequestStarted;
    double SlowSince;
    int64_t SlowDelivered;
};
