// The layout of FileListMemberStruct, FileListStruct, for engine/filelist.cpp,
// engine/filelist_parse.cpp and engine/filelist_io.cpp alone; everyone else
// goes through engine/filelist.h.
#pragma once

#include "engine/filelist.h"

// Bytes the members and their texts are bumped out of (the bytes follow the
// header); freed all at once by a reset.
struct FileListBlockStruct {
    FileListBlockStruct *Next; // older block
    int Size;                  // bytes after the header
    int Used;
};

struct FileListMemberStruct {
    const char *Tag;
    FileListStruct *Owner;
    // Texts of the owner's blocks (below FILELIST_TEXT_SIZE characters; "" at
    // creation), valid until the list is reset; one text when both are equal.
    const char *MetaName; // the path as the metafile gives it
    const char *Path;     // below the directory, used on disk
    int64_t Length;
    int Active;     // 1 at creation; only active files are completed
    int Completed;  // 0 at creation
    int64_t Offset; // content offset of the first byte
    int FirstPiece;
    int LastPiece; // the first piece for an empty file
    FileListMemberStruct *Next;
};

struct FileListStruct {
    const char *Tag;
    BaseStruct *Base;
    CacheStruct *Cache;     // null until the disk cache is bound: direct file I/O
    StorageStruct *Storage; // null until storage is bound
    FileStruct *File;       // existence, size and erase
    int ZeroFillLimit;
    int PieceLength;
    int DirectoryOwned; // 1: the directory came from a multi-file metafile
    int Locked;
    double LastReadTime; // seconds of the last FileList_ReadMember
    FileListMemberStruct *Last;
    FileListMemberStruct *First;
    int Count;
    char Directory[FILELIST_TEXT_SIZE]; // ends in a separator when not empty
    char Md5[33];
    int64_t TotalLength;
    FileListBlockStruct *Blocks; // newest first: the members, their names and paths
    // Direct I/O: one open file at a time, kept open between calls.
    FileStruct *IoFile;
    FileListMemberStruct *IoMember;
    int IoWritable;
    EventStruct *StopEvent; // set when a start-up preparation must stop; may be null
};
