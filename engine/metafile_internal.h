// The layout of MetaFileMemberStructLinked, MetaFileMemberChildren, MetaFileMemberStruct,
// MetaFileStruct, for engine/metafile.cpp, engine/metafile_write.cpp and the neighbours that read
// its fields on hot or tagged paths (content_setup.cpp, dht_message.cpp, filelist_parse.cpp; see
// docs/engine.md); everyone else goes through engine/metafile.h.
#pragma once

#include "engine/metafile.h"

// The root members, with the last one for appends.
struct MetaFileMemberStructLinked {
    MetaFileMemberStruct *First;
    MetaFileMemberStruct *Last;
};

// A container's children. No last link: a parse appends through the tail it
// keeps, a built member after the one given or at the end of a short walk.
struct MetaFileMemberChildren {
    MetaFileMemberStruct *First;
};

// One value, 56 bytes; members are never freed one by one (see MetaFile_Clear).
struct MetaFileMemberStruct {
    const char *Tag;
    int Type;   // METAFILE_TYPE_*
    int Length; // string bytes, or characters of the integer text; 0 for containers
    // Text of a string or integer member, always followed by a zero byte that
    // Length does not count; null for containers.
    char *Data;
    // A dictionary's children alternate key, value; a list's are its elements.
    MetaFileMemberChildren Children;
    MetaFileMemberStruct *Next;
    // A parsed container's encoded bytes inside the document's retained copy of
    // the input, from its letter through its closing 'e'; the digest is taken
    // from them on request. Null (and 0) for every other member.
    const uint8_t *Span;
    int SpanLength;
};

struct MetaFileStruct {
    const char *Tag;
    char FileName[METAFILE_NAME_SIZE];
    char PathSeparator; // '\\' initially; joins path lists
    FileStruct *File;
    int Verbose;
    int Report;      // 1: open failures and a bad first byte are logged
    int Strict;      // 1: an unknown type byte fails the parse
    int MemberCount; // members added since the last clear
    MetaFileMemberStructLinked Root;
    // Blocks the members are bumped out of.
    MetaFileBlockRun Members;
    Sha1Struct *Sha1;
    PoolStruct *StringPool; // texts of built members
    // The retained copy of the current load's input (the container spans point
    // into it), at most its length plus one byte; freed by a clear.
    uint8_t *Input;
    int64_t InputSize; // bytes allocated
    // Blocks parsed texts are packed into (texts too long for a block go to the
    // string pool).
    MetaFileBlockRun Texts;
};
