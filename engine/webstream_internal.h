// The layout of ConnectionStruct, WebStreamStruct, for engine/webstream.cpp; everyone else goes
// through engine/webstream.h.
#pragma once

#include "engine/webstream.h"

// One request being served; lives from its head to its connection's close (or
// keep-alive reset). Owned by the stream's pool.
struct ConnectionStruct {
    const char *Tag;
    char ErrorText[WEBSTREAM_TEXT_SIZE]; // when not empty, the whole response body
    char Path[WEBSTREAM_TEXT_SIZE];      // the request path without its '/', URL-decoded
    int64_t Position;                    // file bytes served so far, or the start offset
    int64_t FileLength;
    int PieceLength;
    int64_t FileOffset;          // the file's first byte in the content
    ManagerMemberStruct *Member; // an in-use reference, released at close
    BaseStruct *Base;
    BitfieldStruct *Held; // the content's held pieces
    FileListStruct *Files;
    FileListMemberStruct *File;
    int StartGiven;    // 1: the FLV header goes before the first body bytes
    int BitfieldQuery; // 1: the answer is the held-piece text
    int64_t StartOffset;
    int AskedPiece;     // the piece last put first in the download's queue; -1 none
    char *BitfieldText; // the held-piece answer, made at the first body call
    int BitfieldTextSize;
    int BitfieldTextLength;
};

struct WebStreamStruct {
    const char *Tag;
    int HoldTime;              // seconds, WEBSTREAM_HOLD_SECONDS
    int WebSeedSwitch;         // 1: finding a file also starts its download's web sources
    PoolStruct *Pool;          // ConnectionStruct records
    ManagerStruct *Manager;    // borrowed
    WebStreamOwnerHooks Owner; // all null until WebStream_SetParent
    WebServerStruct *Server;   // the manager's, borrowed
};
