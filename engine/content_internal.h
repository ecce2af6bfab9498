// The layout of ContentStruct, for engine/content.cpp, engine/content_setup.cpp,
// engine/content_scan.cpp, engine/content_web.cpp; everyone else goes through engine/content.h.
#pragma once

#include "engine/content.h"

struct ContentStruct {
    const char *Tag;
    char LastLine[CONTENT_TEXT_SIZE];
    int LineCounter;
    ContentLogCallback LogCallback;
    void *LogUser;
    URLListStruct *TrackerList;
    URLListStruct *ReliableList;
    int Verbose;
    int Private;
    int Closed;
    char FirstReliable[CONTENT_TEXT_SIZE];
    uint8_t InfoHash[20];
    uint8_t InfoHashDigest[20]; // SHA-1 of the 20 info-hash bytes
    char InfoHashText[80];      // 40 upper-case hex digits
    char Name[CONTENT_TEXT_SIZE];
    char Path[CONTENT_TEXT_SIZE];
    char SourceText[CONTENT_SOURCE_SIZE];
    char SourceFileName[CONTENT_TEXT_SIZE];
    const uint8_t *SourceBuffer; // the caller's, for source type 4
    int64_t SourceLength;
    int SourceType;
    int CheckProgress; // next piece of the start-up check; the piece count when done
    int Checking;
    Sha1Struct *Sha1;
    uint8_t *PieceTable; // 20 bytes per piece
    int PieceTableSize;  // bytes
    int FailedCount;
    int Verify;
    int SliceSize;
    int PieceLength;
    int PieceCount;
    int64_t CreationDate; // seconds since 1970
    int64_t BytesLeft;
    int64_t BytesExcluded;
    FileListStruct *FileList;
    BitfieldStruct *Held;
    BitfieldStruct *Wanted;
    BitfieldStruct *Checked;
    BitfieldStruct *Aux;
    MetaFileStruct *MetaFile;
    ManagerStruct *Manager;
    BaseStruct *Base;
    ContentOwnerHooks Owner; // all null until Content_SetOwnerHooks
    // Piece hashing buffer (grown to the piece length) until the manager's
    // shared buffer is bound, and the download's stop event.
    uint8_t *HashBuffer;
    int HashBufferSize;
    EventStruct *StopEvent;
};
