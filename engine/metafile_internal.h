// The layout of MetaFileMemberStructLinked, MetaFileMemberStruct, MetaFileStruct, for
// engine/metafile.cpp, engine/metafile_write.cpp and the neighbours that read its fields on hot or
// tagged paths (content_setup.cpp, dht_message.cpp, filelist_parse.cpp; see docs/engine.md);
// everyone else goes through engine/metafile.h.
#pragma once

#include "engine/metafile.h"

// The root members, with the last one for appends.
struct MetaFileMemberStructLinked {
    MetaFileMemberStruct *First;
    MetaFileMemberStruct *Last;
};

enum {
    // What follows a member's 16 bytes (MetaFileMemberStruct::Form).
    METAFILE_FORM_TEXT = 1,      // a parsed string or integer: its text and a zero byte
    METAFILE_FORM_CONTAINER = 2, // a parsed container: MetaFileMemberTail with its span
    METAFILE_FORM_BUILT = 3,     // a built member or a long parsed text: MetaFileMemberTail
    // Mark of every member, checked by each entry point (members carry no tag of
    // their own: a large metafile holds millions of them).
    METAFILE_MEMBER_MARK = 0x4D66,
};

// One value, 16 bytes, bumped out of the document's blocks with what its form
// says follows it; members are never freed one by one (see MetaFile_Clear).
// Read the children and the text through MetaFile_ChildOf and MetaFile_TextOf.
struct MetaFileMemberStruct {
    MetaFileMemberStruct *Next;
    int Length;    // string bytes, or characters of the integer text; 0 for containers
    uint8_t Type;  // METAFILE_TYPE_*
    uint8_t Form;  // METAFILE_FORM_*
    uint16_t Mark; // METAFILE_MEMBER_MARK
};
static_assert(sizeof(MetaFileMemberStruct) == 16, "members stay small");

// Follows a container or a built member.
struct MetaFileMemberTail {
    // A dictionary's children alternate key, value; a list's are its elements.
    MetaFileMemberStruct *First;
    union {
        // A built member's or long parsed text's data (a copy from the string
        // pool followed by a zero byte, or the bytes MetaFile_SetMemberData was
        // given); null until set.
        char *Data;
        // A parsed container's encoded bytes inside the document's retained
        // copy of the input, from its letter through its closing 'e', when
        // they are not what the writer would write for its members (a length
        // with leading zeros, a parse cut short); the digest is taken from
        // them on request. Null otherwise: the digest is taken from the
        // members written again, and the input is not kept for them.
        const uint8_t *Span;
    };
    int SpanLength;
};

// Hashes a parsed container written again from its members (engine/metafile_write.cpp).
int MetaFile_InternalDigest(MetaFileMemberStruct *container, Sha1Struct *sha1);

// A member's first child; null for texts and empty containers.
inline MetaFileMemberStruct *MetaFile_ChildOf(const MetaFileMemberStruct *m) {
    if (m->Form == METAFILE_FORM_TEXT)
        return nullptr;
    return reinterpret_cast<const MetaFileMemberTail *>(m + 1)->First;
}

// A member's text, followed by a zero byte that Length does not count; null for
// parsed containers and for built members whose data was never set.
inline const char *MetaFile_TextOf(const MetaFileMemberStruct *m) {
    if (m->Form == METAFILE_FORM_TEXT)
        return reinterpret_cast<const char *>(m + 1);
    if (m->Form == METAFILE_FORM_BUILT)
        return reinterpret_cast<const MetaFileMemberTail *>(m + 1)->Data;
    return nullptr;
}

struct MetaFileStruct {
    const char *Tag;
    char FileName[METAFILE_NAME_SIZE];
    char PathSeparator; // '\\' initially; joins path lists
    FileStruct *File;
    int Verbose;
    int Report;      // 1: open failures and a bad first byte are logged
    int Strict;      // 1: an unknown type byte fails the parse
    int MemberCount; // members added since the last clear
    // Spellings met by the current parse that the writer would not write again
    // the same (a length with leading zeros, an unknown type byte skipped).
    int Irregular;
    int SpansKept; // 1: a container's span points into the retained input
    MetaFileMemberStructLinked Root;
    // Blocks the members and their inline texts are bumped out of.
    MetaFileBlockRun Members;
    Sha1Struct *Sha1;
    PoolStruct *StringPool; // texts of built members and long parsed texts
    // The retained copy of the current load's input while some container's
    // span points into it (else freed at the end of the parse), at most its
    // length plus one byte; freed by a clear.
    uint8_t *Input;
    int64_t InputSize; // bytes allocated
};
