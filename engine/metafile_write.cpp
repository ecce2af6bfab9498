// The bencode writer (to a file through a 2048-byte buffer, into a 512-byte
// caller buffer for DHT messages, or into a digest for the parsed containers
// whose input was not kept) and the tree dump. Members are written in stored
// order; dictionary keys are never re-sorted.
#include <cstring>

#include "core/alert.h"
#include "core/file.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/metafile.h"
#include "engine/metafile_internal.h"

// Turns a member tree into bencode with one recursive walk that appends through a shared
// WriteState. The sink set in that state decides where the bytes go: a file or a digest drains the
// buffer whenever it fills, while with neither the buffer itself is the destination and running
// out of room ends the walk. When streaming, the entry points must flush once more after the walk,
// because the tail is still in the buffer. A failure returns 0 through every level, and bytes
// already passed on are not taken back. The dump walks the same tree on its own and only prints.
enum { kWriteReserve = 100, kFileBuffer = 2048, kDigestBuffer = 16384 };

struct WriteState {
    char *Buffer;
    int Capacity;
    int Position;
    FileStruct *File; // null: buffer or digest mode
    Sha1Struct *Sha1; // digest mode: full buffers go to it
};

// 1 when a full buffer can be passed on (to the file or the digest).
static int InternalStreams(const WriteState *w) {
    return w->File != nullptr || w->Sha1 != nullptr;
}

// Needs a sink, so callers test InternalStreams first. The digest is tried before the file because
// File is null in digest mode, and Position goes back to 0 only after the bytes were taken.
static int InternalFlush(WriteState *w) {
    if (w->Sha1) {
        Sha1_Update(w->Sha1, w->Buffer, w->Position);
        w->Position = 0;
        return 1;
    }
    int count = 0;
    if (w->Position > 0 && !File_Write(w->File, w->Buffer, w->Position, &count))
        return 0;
    w->Position = 0;
    return 1;
}

// Appends n bytes. In file mode a full buffer goes to the file first and bytes
// that cannot fit the buffer go straight to the file; in buffer mode running
// out of room fails.
static int InternalPut(WriteState *w, const void *bytes, int n) {
    // With 2000 of 2048 file buffer bytes used, 48 remain: 30 bytes are copied in, 60 cause a
    // flush and then start the buffer afresh, and 5000 cause a flush and go to the file directly.
    // The flush must come first in both cases, or later bytes would overtake earlier ones.
    int remaining = w->Capacity - w->Position;
    if (n <= remaining) {
        memcpy(w->Buffer + w->Position, bytes, (size_t)n);
        w->Position += n;
        return 1;
    }
    if (!InternalStreams(w)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Out of buffer space (%d <= %d)", remaining,
                  n);
        return 0;
    }
    if (!InternalFlush(w))
        return 0;
    if (n > w->Capacity && w->Sha1)
        return Sha1_Update(w->Sha1, bytes, n);
    if (n > w->Capacity) {
        int count = 0;
        return File_Write(w->File, bytes, n, &count);
    }
    memcpy(w->Buffer, bytes, (size_t)n);
    w->Position = n;
    return 1;
}

static int MetaFile_InternalWrite(WriteState *w, MetaFileMemberStruct *m) {
    for (; m; m = m->Next) {
        int remaining = w->Capacity - w->Position;
        // Tested before each member, not before a closing 'e'. In the 512-byte buffer a member may
        // start at position 411 (101 left) but not at 412, although one already started may run to
        // the very end.
        if (remaining <= kWriteReserve) {
            if (!InternalStreams(w)) {
                Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Out of buffer space (%d <= %d)",
                          remaining, kWriteReserve);
                return 0;
            }
            if (!InternalFlush(w))
                return 0;
        }
        char head[24];
        int ok = 1;
        switch (m->Type) {
        case METAFILE_TYPE_STRING: {
            int n = Zyl_FormatString(head, sizeof head, "%d:", m->Length);
            ok = InternalPut(w, head, n) && InternalPut(w, MetaFile_TextOf(m), m->Length);
            break;
        }
        case METAFILE_TYPE_INTEGER:
            ok = InternalPut(w, "i", 1) && InternalPut(w, MetaFile_TextOf(m), m->Length) &&
                 InternalPut(w, "e", 1);
            break;
        case METAFILE_TYPE_DICTIONARY:
        case METAFILE_TYPE_LIST:
            // The recursion covers the children only, so the brackets are put around it here; an
            // empty container has a null child and comes out as "de" or "le".
            ok = InternalPut(w, m->Type == METAFILE_TYPE_LIST ? "l" : "d", 1) &&
                 MetaFile_InternalWrite(w, MetaFile_ChildOf(m)) && InternalPut(w, "e", 1);
            break;
        // A member whose type was never set writes nothing, and its siblings are still written.
        default:
            break;
        }
        if (!ok)
            return 0;
    }
    return 1;
}

int MetaFile_Save(MetaFileStruct *doc) {
    ZYL_CHECK_TAG(doc, MetaFile_Tag);
    if (doc->FileName[0] == 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "No filename specified!");
        return 0;
    }
    if (!File_Open(doc->File, doc->FileName, FILE_MODE_WRITE)) {
        if (doc->Report)
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to open [%s]", doc->FileName);
        return 0;
    }
    int result = 0;
    if (doc->Root.First == nullptr) {
        Zyl_Print("MetaFile is empty\n");
    } else {
        char buffer[kFileBuffer];
        WriteState w = {buffer, kFileBuffer, 0, doc->File, nullptr};
        result = MetaFile_InternalWrite(&w, doc->Root.First) && InternalFlush(&w);
        // Reached only after the last flush, so a failed write leaves the truncation out.
        if (result)
            result = File_Truncate(doc->File);
    }
    // The file is closed on every path once it is open, and a failed close turns a good write into
    // a 0.
    if (!File_Close(doc->File))
        result = 0;
    return result;
}

int MetaFile_SaveBuffer(MetaFileStruct *doc, char *buffer, int *size) {
    ZYL_CHECK_TAG(doc, MetaFile_Tag);
    ZYL_CHECK_PTR(buffer);
    ZYL_CHECK_PTR(size);
    *size = 0;
    if (doc->Root.First == nullptr)
        return 0;
    WriteState w = {buffer, METAFILE_SAVE_BUFFER_SIZE, 0, nullptr, nullptr};
    int result = MetaFile_InternalWrite(&w, doc->Root.First);
    *size = w.Position;
    return result;
}

// Puts the container's own letters here instead of handing the container to the walk, which would
// follow its Next pointer and hash its siblings too. It only feeds sha1; starting and finishing
// the hash is up to the caller.
int MetaFile_InternalDigest(MetaFileMemberStruct *container, Sha1Struct *sha1) {
    char buffer[kDigestBuffer];
    WriteState w = {buffer, kDigestBuffer, 0, nullptr, sha1};
    return InternalPut(&w, container->Type == METAFILE_TYPE_LIST ? "l" : "d", 1) &&
           MetaFile_InternalWrite(&w, MetaFile_ChildOf(container)) && InternalPut(&w, "e", 1) &&
           InternalFlush(&w);
}

static void InternalDump(MetaFileMemberStruct *m, int depth) {
    for (; m; m = m->Next) {
        // The low 32 bits of the address, enough to tell members apart by eye in a listing.
        unsigned id = (unsigned)(uintptr_t)m;
        if (m->Type == METAFILE_TYPE_DICTIONARY || m->Type == METAFILE_TYPE_LIST) {
            uint8_t digest[20];
            char hex[48];
            // Each level hashes its whole subtree again, so deep trees cost far more to dump than
            // to write.
            MetaFile_GetMemberSHA1(m, digest);
            Zyl_BytesToHex(digest, 20, hex, sizeof hex);
            Zyl_PrintIndented(depth, "[%.8X] %d:%7d SHA1:%s\n", id, m->Type, m->Length, hex);
            InternalDump(MetaFile_ChildOf(m), depth + 1);
        } else if (m->Length > 999 || MetaFile_TextOf(m) == nullptr) {
            Zyl_PrintIndented(depth, "[%.8X] %d:%7d\n", id, m->Type, m->Length);
        } else {
            Zyl_PrintIndented(depth, "[%.8X] %d:%7d[%s]\n", id, m->Type, m->Length,
                              MetaFile_TextOf(m));
        }
    }
}

int MetaFile_Dump(MetaFileStruct *doc) {
    ZYL_CHECK_TAG(doc, MetaFile_Tag);
    if (doc->Root.First == nullptr) {
        Zyl_Print("MetaFile is empty\n");
        return 0;
    }
    Zyl_Print("\nListing of [%s] ----\n", doc->FileName);
    InternalDump(doc->Root.First, 0);
    return 1;
}
