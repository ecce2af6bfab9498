// The content record: life, settings, piece geometry, piece data through the
// file list, and piece verification against the metafile's SHA-1 table.
#include "engine/content.h"

#include <cstdarg>
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/file.h"
#include "core/oshelper.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/content_internal.h"
#include "engine/filelist.h"
#include "engine/metafile.h"
#include "engine/urllist.h"

// Ties one download's objects together under a single record: metafile, file list, SHA-1 context,
// bitfields and URL lists. Piece reads and writes turn an index and a begin into one linear offset
// and go on to the file list. Authentication compares a piece's digest with its entry in the piece
// table, then sets its bit in Held, lowers BytesLeft and flushes the piece. Once no piece is
// missing, and again at teardown, the accelerator is saved through the owner's hooks, after the
// files have been synced. Hashing shares one SHA-1 context and one buffer per content, so hash
// calls on the same content must not overlap.
extern const char Content_Tag[] = "ContentStruct";

// Allocates and tags the record before Content_Init, which checks the tag. The caller's pointer is
// set only once the record is complete; whatever it held before is overwritten, not freed.
int Content_Create(ContentStruct **content) {
    ZYL_CHECK_PTR(content);
    ContentStruct *c = ZYL_NEW(ContentStruct);
    c->Tag = Content_Tag;
    Content_Init(c);
    *content = c;
    return 1;
}

// Sets only what must not start as zero, so the record has to arrive cleared: Content_SetParent
// tests Base, and Content_Deinit tests PieceTable and HashBuffer, none of which are set here.
int Content_Init(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->PieceLength = CONTENT_DEFAULT_PIECE_LENGTH;
    content->SliceSize = CONTENT_DEFAULT_SLICE_SIZE;
    content->Verify = 1;
    MetaFile_Create(&content->MetaFile);
    FileList_Create(&content->FileList);
    // The file list keeps a piece length of its own, so it is given the default here, as
    // Content_SetPieceLength gives it later values.
    FileList_SetPieceLength(content->FileList, content->PieceLength);
    Sha1_Create(&content->Sha1);
    Bitfield_Create(&content->Held);
    Bitfield_Create(&content->Wanted);
    Bitfield_Create(&content->Checked);
    Bitfield_Create(&content->Aux);
    URLList_Create(&content->TrackerList);
    URLList_Create(&content->ReliableList);
    return 1;
}

// Frees the piece table; an empty table still holds one allocated byte.
static void InternalFreeTable(ContentStruct *content) {
    if (content->PieceTable)
        ZYL_FREE(content->PieceTable, content->PieceTableSize > 0 ? content->PieceTableSize : 1);
    // Cleared after the free, which needs the size the table was allocated with.
    content->PieceTableSize = 0;
}

// Replaces the piece table and returns the new one for the caller to fill. The size is in bytes at
// 20 per piece, so 100 pieces take 2000. PieceCount is not touched: the caller must keep
// PieceCount * 20 within the size, because verification bounds an index by PieceCount alone.
uint8_t *Content_NewPieceTable(ContentStruct *content, int size) {
    ZYL_CHECK_TAG(content, Content_Tag);
    InternalFreeTable(content);
    content->PieceTableSize = size;
    content->PieceTable = static_cast<uint8_t *>(ZYL_ALLOC(size > 0 ? size : 1));
    return content->PieceTable;
}

// Tears down what Content_Init built, along with the piece table and hash buffer, but not the
// record itself, which Content_Destroy frees.
int Content_Deinit(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    FileList_ReleaseCacheFiles(content->FileList);
    // Must come before the destroy calls below: saving reads Held and walks the file list to sync
    // its files.
    Content_SaveAccelerator(content);
    InternalFreeTable(content);
    if (content->HashBuffer)
        ZYL_FREE(content->HashBuffer, content->HashBufferSize);
    content->HashBufferSize = 0;
    URLList_Destroy(&content->TrackerList);
    URLList_Destroy(&content->ReliableList);
    Bitfield_Destroy(&content->Held);
    Bitfield_Destroy(&content->Wanted);
    Bitfield_Destroy(&content->Checked);
    Bitfield_Destroy(&content->Aux);
    Sha1_Destroy(&content->Sha1);
    FileList_Destroy(&content->FileList);
    MetaFile_Destroy(&content->MetaFile);
    return 1;
}

// Accepts a null content, so a second call through the same pointer does nothing and returns 1.
int Content_Destroy(ContentStruct **content) {
    ZYL_CHECK_PTR(content);
    ContentStruct *c = *content;
    if (c == nullptr)
        return 1;
    *content = nullptr;
    // The caller's pointer is already null here, so an owner hook called while the accelerator is
    // saved cannot reach the half-destroyed content through it.
    Content_Deinit(c);
    // Retagged before the free so that a stale pointer fails the tag checks for as long as the
    // memory keeps its contents.
    c->Tag = Zyl_DeadTag;
    ZYL_FREE(c, sizeof(ContentStruct));
    return 1;
}

// Compares the tag's address, not its text. Null gives 0, but any other pointer must lead to
// memory that can be read as a ContentStruct.
int Content_IsContent(void *pointer) {
    return pointer && static_cast<ContentStruct *>(pointer)->Tag == Content_Tag ? 1 : 0;
}

// Can be set once only; the file list is bound to the same base, and its result is what the caller
// gets.
int Content_SetParent(ContentStruct *content, BaseStruct *base) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(base);
    if (content->Base != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    content->Base = base;
    return FileList_SetParent(base, content->FileList);
}

// Copies the hooks, so the caller's struct may be temporary, but what User points to must last as
// long as the content, since Content_Deinit may still call them. All three hooks are required,
// which lets Content_CanAccelerate test just one of them to know that they are set.
int Content_SetOwnerHooks(ContentStruct *content, const ContentOwnerHooks *hooks) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(hooks);
    ZYL_CHECK_PTR(hooks->CanAccelerate);
    ZYL_CHECK_PTR(hooks->SaveAccelerator);
    ZYL_CHECK_PTR(hooks->LoadAccelerator);
    content->Owner = *hooks;
    return 1;
}

// The event is borrowed: content and file list both keep the pointer, and Content_Deinit does not
// free it.
int Content_SetStopEvent(ContentStruct *content, EventStruct *event) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->StopEvent = event;
    return FileList_SetStopEvent(content->FileList, event);
}

// A null callback turns reporting off. The callback runs inside Content_Log on the logging thread
// and is handed LastLine itself, which the next logged line overwrites, so it must copy any text
// it wants to keep.
int Content_SetLogCallback(ContentStruct *content, ContentLogCallback callback, void *user) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->LogCallback = callback;
    content->LogUser = user;
    return 1;
}

// The parentheses around the name keep a function-like macro of the same name from expanding here.
// The line is formatted once into LastLine, then goes to the Alert log when Verbose is set and to
// the callback when there is one.
int(Content_Log)(ContentStruct *content, const char *format, ...) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(format);
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(content->LastLine, sizeof content->LastLine, format, args);
    va_end(args);
    // Counted before the callback runs, so the callback gets the number of the very line it is
    // handed.
    content->LineCounter++;
    if (content->Verbose) {
        char shortName[20];
        Zyl_StrCopy(shortName, content->SourceFileName, sizeof shortName);
        // The finished line is passed as an argument and not as the format, so a percent sign in
        // it is printed as it stands.
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "%10s: %s", shortName, content->LastLine);
    }
    if (content->LogCallback)
        content->LogCallback(content, content->LogUser, content->LineCounter, content->LastLine);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings and queries
// ---------------------------------------------------------------------------

int Content_SetSource(ContentStruct *content, const char *text, int type) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(text);
    Zyl_StrCopy(content->SourceText, text, sizeof content->SourceText);
    content->SourceType = type;
    // Everything left from an earlier source is reset, so a switch from a buffer to a path cannot
    // leave the old buffer pointer behind.
    content->SourceFileName[0] = 0;
    content->SourceBuffer = nullptr;
    content->SourceLength = 0;
    if (type == CONTENT_SOURCE_DIRECTORY)
        Zyl_NormalizePath(content->SourceText, 1, sizeof content->SourceText);
    else if (type == CONTENT_SOURCE_METAFILE)
        Zyl_NormalizePath(content->SourceText, 0, sizeof content->SourceText);
    return 1;
}

// Keeps the pointer without copying the bytes: the caller must keep them alive for as long as the
// content may read its source.
int Content_SetSourceBuffer(ContentStruct *content, const void *bytes, int64_t length) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(bytes);
    // Has to come first, because Content_SetSource clears the buffer and length that are set next.
    Content_SetSource(content, "", CONTENT_SOURCE_BUFFER);
    content->SourceBuffer = static_cast<const uint8_t *>(bytes);
    content->SourceLength = length;
    return 1;
}

// For a buffer source the type is still filled in, but the text is empty and the result is 0. The
// text must have room for CONTENT_TEXT_SIZE bytes, as no size is passed; Content_GetName and
// Content_GetPath ask the same.
int Content_GetSource(ContentStruct *content, int *type, char *text) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(type);
    ZYL_CHECK_PTR(text);
    *type = content->SourceType;
    text[0] = 0;
    if (content->SourceType == CONTENT_SOURCE_BUFFER)
        return 0;
    Zyl_StrCopy(text, content->SourceText, CONTENT_TEXT_SIZE);
    return 1;
}

int Content_GetSourceFileName(ContentStruct *content, char *text, int size) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(text);
    Zyl_StrCopy(text, content->SourceFileName, size);
    return 1;
}

int Content_SetName(ContentStruct *content, const char *name) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(name);
    Zyl_StrCopy(content->Name, name, sizeof content->Name);
    return 1;
}

int Content_GetName(ContentStruct *content, char *name) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(name);
    Zyl_StrCopy(name, content->Name, CONTENT_TEXT_SIZE);
    return 1;
}

int Content_SetPath(ContentStruct *content, const char *path) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(content->Path, path, sizeof content->Path);
    Zyl_NormalizePath(content->Path, 1, sizeof content->Path);
    return 1;
}

int Content_GetPath(ContentStruct *content, char *path) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(path, content->Path, CONTENT_TEXT_SIZE);
    return 1;
}

// Each use expands to a whole function, hence no semicolon after it. The value is a plain read,
// unlike the atomic ones of Content_GetBytesLeft and Content_GetCheckProgress.
#define CONTENT_GETTER(Name, Field)                                                                \
    int Content_Get##Name(ContentStruct *content, int *value) {                                    \
        ZYL_CHECK_TAG(content, Content_Tag);                                                       \
        ZYL_CHECK_PTR(value);                                                                      \
        *value = content->Field;                                                                   \
        return 1;                                                                                  \
    }

CONTENT_GETTER(SliceSize, SliceSize)
CONTENT_GETTER(PieceLength, PieceLength)
CONTENT_GETTER(PieceCount, PieceCount)
CONTENT_GETTER(FailedCount, FailedCount)
CONTENT_GETTER(Checking, Checking)
CONTENT_GETTER(Closed, Closed)

int Content_SetSliceSize(ContentStruct *content, int size) {
    ZYL_CHECK_TAG(content, Content_Tag);
    // Both limits are themselves allowed; a refused size leaves the old one in place.
    if (size < CONTENT_MIN_SLICE_SIZE || size > CONTENT_MAX_SLICE_SIZE) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Slice size is invalid (%d | %d | %d)",
                  CONTENT_MIN_SLICE_SIZE, size, CONTENT_MAX_SLICE_SIZE);
        return 0;
    }
    content->SliceSize = size;
    return 1;
}

// The value is stored unchecked, and Content_GetPieceSize refuses every piece while it is 0 or
// less. Content and file list must agree on it, so it is changed through this call and not in the
// field alone.
int Content_SetPieceLength(ContentStruct *content, int length) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->PieceLength = length;
    return FileList_SetPieceLength(content->FileList, length);
}

int Content_SetPrivate(ContentStruct *content, int flag) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->Private = flag;
    return 1;
}

// Only a stored 1 counts as private; any other value reads back as 0.
int Content_GetPrivate(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    return content->Private == 1 ? 1 : 0;
}

int Content_SetClosed(ContentStruct *content, int flag) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->Closed = flag;
    return 1;
}

int Content_SetVerbose(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->Verbose = 1;
    return 1;
}

// From here on verification passes every piece without reading or hashing it, so authentication
// marks pieces as held on their index alone.
int Content_DisableVerify(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->Verify = 0;
    return 1;
}

int Content_GetInfoHash(ContentStruct *content, uint8_t hash[20]) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(hash);
    memcpy(hash, content->InfoHash, 20);
    return 1;
}

int Content_GetInfoHashDigest(ContentStruct *content, uint8_t digest[20]) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(digest);
    memcpy(digest, content->InfoHashDigest, 20);
    return 1;
}

int Content_GetInfoHashText(ContentStruct *content, char *text, int size) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(text);
    Zyl_StrCopy(text, content->InfoHashText, size);
    return 1;
}

// Twenty bytes make 40 hex digits, so the whole text needs 41 bytes with its NUL.
int Content_HashToText(const uint8_t digest[20], char *text, int size) {
    ZYL_CHECK_PTR(digest);
    ZYL_CHECK_PTR(text);
    return Zyl_BytesToHex(digest, 20, text, size);
}

// Restarts the content's one SHA-1 context on each call, so nothing carries over from an earlier
// hash, but a second thread hashing on the same content would mix its data into this one.
int Content_HashBuffer(const void *buffer, ContentStruct *content, uint8_t digest[20],
                       int64_t length) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(buffer);
    ZYL_CHECK_PTR(digest);
    Sha1_Init(content->Sha1);
    Sha1_Update(content->Sha1, buffer, length);
    Sha1_Final(content->Sha1);
    return Sha1_GetDigest(content->Sha1, digest, 20);
}

// The two figures that move while a download runs are read for display from
// other threads, so they are written and read whole.
int Content_GetBytesLeft(ContentStruct *content, int64_t *left) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(left);
    *left = __atomic_load_n(&content->BytesLeft, __ATOMIC_RELAXED);
    return 1;
}

int Content_GetCheckProgress(ContentStruct *content, int *progress) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(progress);
    *progress = __atomic_load_n(&content->CheckProgress, __ATOMIC_RELAXED);
    return 1;
}

int Content_GetFileListSize(ContentStruct *content, int64_t *size) {
    ZYL_CHECK_TAG(content, Content_Tag);
    return FileList_GetTotalLength(content->FileList, size);
}

int Content_GetFileCount(ContentStruct *content, int *count) {
    ZYL_CHECK_TAG(content, Content_Tag);
    return FileList_GetCount(content->FileList, count);
}

// Hands out the content's own object, not a copy: the caller must not destroy it, and it is gone
// after Content_Deinit. Name and field can differ, as with Content_GetBitfield, which returns
// Held.
#define CONTENT_OBJECT(Name, Type, Field)                                                          \
    int Content_Get##Name(ContentStruct *content, Type **object) {                                 \
        ZYL_CHECK_TAG(content, Content_Tag);                                                       \
        ZYL_CHECK_PTR(object);                                                                     \
        *object = content->Field;                                                                  \
        return 1;                                                                                  \
    }

CONTENT_OBJECT(MetaFile, MetaFileStruct, MetaFile)
CONTENT_OBJECT(FileList, FileListStruct, FileList)
CONTENT_OBJECT(TrackerList, URLListStruct, TrackerList)
CONTENT_OBJECT(ReliableList, URLListStruct, ReliableList)
CONTENT_OBJECT(Bitfield, BitfieldStruct, Held)
CONTENT_OBJECT(WantedBitfield, BitfieldStruct, Wanted)
CONTENT_OBJECT(CheckedBitfield, BitfieldStruct, Checked)
CONTENT_OBJECT(AuxBitfield, BitfieldStruct, Aux)

int Content_GetPieceSize(ContentStruct *content, int index, int *size) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(size);
    *size = 0;
    int64_t total = 0;
    FileList_GetTotalLength(content->FileList, &total);
    // Widened before multiplying: with pieces of 262144 bytes, index 8192 already starts at
    // 2147483648, one past the largest int.
    int64_t start = (int64_t)index * content->PieceLength;
    if (index < 0 || content->PieceLength <= 0 || start >= total)
        return 0;
    // Every piece is full-sized but perhaps the last. With a total of 1000000 and pieces of
    // 262144, piece 3 starts at 786432 and gets the remaining 213568 bytes; piece 4 would start at
    // 1048576 and was refused above.
    int64_t rest = total - start;
    *size = rest < content->PieceLength ? (int)rest : content->PieceLength;
    return 1;
}

// ---------------------------------------------------------------------------
// Piece data and verification
// ---------------------------------------------------------------------------

static int InternalRange(ContentStruct *content, int index, int begin, int length,
                         int64_t *offset) {
    *offset = (int64_t)index * content->PieceLength + begin;
    // The offset is linear over the whole content: piece 2, begin 16384 with pieces of 262144
    // gives 540672. Only negative values are refused here; begin plus length is not compared with
    // the piece's end.
    if (index < 0 || begin < 0 || length < 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Block outside content (%d:%d:%d)", index,
                  begin, length);
        return 0;
    }
    return 1;
}

int Content_Read(void *buffer, ContentStruct *content, int index, int begin, int length) {
    ZYL_CHECK_TAG(content, Content_Tag);
    int64_t offset = 0;
    return InternalRange(content, index, begin, length, &offset) &&
           FileList_Read(content->FileList, buffer, offset, length);
}

int Content_Write(const void *buffer, ContentStruct *content, int index, int begin, int length) {
    ZYL_CHECK_TAG(content, Content_Tag);
    int64_t offset = 0;
    return InternalRange(content, index, begin, length, &offset) &&
           FileList_Write(content->FileList, buffer, offset, length);
}

// The buffer must hold the piece's full size, which is PieceLength except for a shorter last
// piece.
int Content_ReadPiece(void *buffer, ContentStruct *content, int index) {
    ZYL_CHECK_TAG(content, Content_Tag);
    int size = 0;
    if (!Content_GetPieceSize(content, index, &size)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Piece outside content [%d]", index);
        return 0;
    }
    return Content_Read(buffer, content, index, 0, size);
}

int Content_HashPiece(int index, ContentStruct *content, uint8_t digest[20]) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(digest);
    int size = 0;
    if (!Content_GetPieceSize(content, index, &size)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Piece outside content [%d]", index);
        return 0;
    }
    // The buffer only ever grows and is kept until Content_Deinit, so checking many pieces
    // allocates once, and a short last piece reuses it. HashBufferSize must stay the allocated
    // size, since the free is given it.
    if (content->HashBufferSize < size) {
        if (content->HashBuffer)
            ZYL_FREE(content->HashBuffer, content->HashBufferSize);
        content->HashBuffer = static_cast<uint8_t *>(ZYL_ALLOC(size));
        content->HashBufferSize = size;
    }
    if (!Content_Read(content->HashBuffer, content, index, 0, size))
        return 0;
    return Content_HashBuffer(content->HashBuffer, content, digest, size);
}

// Checks the piece's digest: of data (the piece's whole bytes) when given,
// else of the piece read back from the files.
static int InternalVerifyPiece(ContentStruct *content, int index, const uint8_t *data) {
    // Tested before anything else, so with verification off neither the index, the data nor the
    // piece table is looked at.
    if (content->Verify == 0)
        return CONTENT_PIECE_OK;
    uint8_t digest[20];
    int size = 0, hashed = 0;
    if (data != nullptr)
        hashed = Content_GetPieceSize(content, index, &size) &&
                 Content_HashBuffer(data, content, digest, size);
    else
        hashed =
            index >= 0 && index < content->PieceCount && Content_HashPiece(index, content, digest);
    // A piece that cannot be read counts as failed, just like one with a wrong digest.
    if (!hashed) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to get hash value for index [%d]",
                  index);
        return CONTENT_PIECE_FAILED;
    }
    // Digests lie back to back, 20 bytes each: piece 3 uses bytes 60 to 79. The index is in range
    // here because the read-back path tested it against PieceCount above, and
    // InternalAuthenticatePiece did so before passing data.
    const uint8_t *expected = content->PieceTable + (int64_t)index * 20;
    if (memcmp(digest, expected, 20) == 0)
        return CONTENT_PIECE_OK;
    char want[48], got[48];
    Content_HashToText(expected, want, sizeof want);
    Content_HashToText(digest, got, sizeof got);
    // FailedCount is printed as it was before this failure; InternalAuthenticatePiece raises it
    // afterwards, while a plain Content_VerifyPiece leaves it alone.
    Content_Log(content, "Piece failed (%d) integrity check [%d] [%s != %s]", content->FailedCount,
                index, want, got);
    return CONTENT_PIECE_FAILED;
}

// Only checks: Held, BytesLeft and FailedCount stay as they are.
int Content_VerifyPiece(ContentStruct *content, int index) {
    ZYL_CHECK_TAG(content, Content_Tag);
    return InternalVerifyPiece(content, index, nullptr);
}

static int InternalAuthenticatePiece(ContentStruct *content, int index, const uint8_t *data,
                                     int *failed) {
    ZYL_CHECK_TAG(content, Content_Tag);
    ZYL_CHECK_PTR(failed);
    *failed = 0;
    // An index out of range sets *failed but does not add to FailedCount, which counts only pieces
    // that failed verification.
    if (index < 0 || index >= content->PieceCount) {
        Content_Log(content, "Piece outside content [%d]", index);
        *failed = 1;
        return 0;
    }
    // A piece already held succeeds without a new check. Going on would subtract its size from
    // BytesLeft a second time.
    if (Bitfield_Test(content->Held, index)) {
        Content_Log(content, "Piece authenticated already [%d]", index);
        return 1;
    }
    if (InternalVerifyPiece(content, index, data) == CONTENT_PIECE_FAILED) {
        content->FailedCount++;
        *failed = 1;
        return 0;
    }
    int size = 0;
    Content_GetPieceSize(content, index, &size);
    // The bit is set before the unset count is taken and before FileList_CheckCompleted gets Held,
    // so both already include this piece.
    Bitfield_Set(content->Held, index);
    // Atomic because other threads read the figure for display. Relaxed order keeps the value
    // whole but does not tie it to the bit in Held, so a reader may briefly see one change without
    // the other.
    __atomic_fetch_sub(&content->BytesLeft, (int64_t)size, __ATOMIC_RELAXED);
    int missing = 0;
    Bitfield_GetUnsetCount(content->Held, &missing);
    Content_Log(content, "Piece passes authentication [%d] [%d left] [%I64dk]", index, missing,
                content->BytesLeft / 1024);
    FileList_FlushPiece(index, content->FileList);
    FileList_CheckCompleted(content->FileList, content->Held, 1, index);
    // The last missing piece has just arrived, so the full state is saved at once and not left to
    // Content_Deinit.
    if (missing == 0)
        Content_SaveAccelerator(content);
    return 1;
}

int Content_AuthenticatePiece(ContentStruct *content, int index, int *failed) {
    return InternalAuthenticatePiece(content, index, nullptr, failed);
}

// Saves reading the piece back when its bytes are still in memory. The data must be the whole
// piece, as Content_GetPieceSize gives it, since no length is passed. It is only hashed, not
// stored: the same bytes must also go through Content_Write.
int Content_AuthenticatePieceData(ContentStruct *content, int index, const void *data,
                                  int *failed) {
    ZYL_CHECK_PTR(data);
    return InternalAuthenticatePiece(content, index, static_cast<const uint8_t *>(data), failed);
}

int Content_CanAccelerate(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    // A download being taken down no longer names its content: nothing to save.
    return content->Owner.CanAccelerate != nullptr &&
           content->Owner.CanAccelerate(content->Owner.User, content);
}

// Writes the cached data of every file, then syncs it: a kick file must never
// record pieces that a crash could still lose.
static int InternalSyncFiles(ContentStruct *content) {
    FileListStruct *list = content->FileList;
    FileStruct *file = nullptr;
    File_New(&file);
    int ok = 1;
    FileListMemberStruct *member = nullptr;
    for (FileList_FirstMember(list, &member); member; FileList_NextMember(member, &member)) {
        if (!FileList_MemberHasData(member))
            continue;
        // With storage bound, closing the file syncs it; without, it is synced here.
        ok = FileList_CloseFile(list, member) && ok;
        char path[FILELIST_TEXT_SIZE];
        StorageStruct *storage = nullptr;
        FileList_GetStorage(list, &storage);
        if (storage == nullptr && FileList_GetMemberDiskPath(list, member, path) &&
            File_Stat(file, path)) {
            ok = File_Open(file, path,
                           FILE_MODE_READ | FILE_MODE_SHARE_READ | FILE_MODE_SHARE_WRITE) &&
                 File_Flush(file) && ok;
            File_Close(file);
        }
    }
    File_Delete(&file);
    return ok;
}

// Returns 1 also when there is nothing to save or earlier write failures rule it out; 0 means that
// the sync failed or the owner's hook reported it.
int Content_SaveAccelerator(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    if (!Content_CanAccelerate(content) || content->Held == nullptr)
        return 1;
    int held = 0, failures = 0;
    Bitfield_GetSetCount(content->Held, &held);
    if (held == 0)
        return 1; // nothing stored yet
    FileList_GetWriteFailures(content->FileList, &failures);
    if (failures > 0) {
        Content_Log(content, "Acceleration skipped due to write failures (%d)", failures);
        return 1;
    }
    // Comes before the owner's hook, so that the saved state never runs ahead of the data on disk.
    if (!InternalSyncFiles(content)) {
        Content_Log(content, "Acceleration skipped: the files could not be synced");
        return 0;
    }
    return content->Owner.SaveAccelerator(content->Owner.User);
}
