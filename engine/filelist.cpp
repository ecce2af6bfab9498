// The file list's records, settings and lookups, and the reading of a
// metafile's "info" keys into files with offsets and piece ranges. Every name
// from the metafile is checked so that no file can lie outside the folder.
#include "engine/filelist.h"

#include <cstring>

#include "core/alert.h"
#include "core/file.h"
#include "core/hashtable.h"
#include "core/oshelper.h"
#include "core/zyl.h"
#include "engine/filelist_internal.h"
#include "engine/metafile.h"

// Keeps a download's files as a singly linked list of tagged records, with the records and their
// texts carved out of large blocks that are only given back together by a reset. Creation runs the
// init, which makes the two file handles and then resets the list to its defaults. Callers append
// members and give them lengths; a pass over the list in order then derives offsets, inclusive
// piece ranges and the total. The lookups by piece and the total length are only as fresh as that
// last pass, since the setters store a value and recompute nothing.
extern const char FileList_Tag[] = "FileListStruct";
// A namespace-scope const is private to its source file in C++ unless it is declared extern, which
// lets other sources use the same tag.
extern const char FileListMember_Tag[] = "FileListMemberStruct";

// Blocks stay below the C library's mapping threshold, so a new list reuses
// heap pages instead of new ones.
enum { kBlockBytes = 65536 - 64 - (int)sizeof(FileListBlockStruct) };

// Data starts right behind the header, so a header size that is no multiple of 16 would shift
// everything taken from the block.
static_assert(sizeof(FileListBlockStruct) % 16 == 0, "block bytes stay aligned");
// InternalTake does not check a request against a new block's size, so the largest record and the
// longest text must fit into an empty one.
static_assert(sizeof(FileListMemberStruct) + FILELIST_TEXT_SIZE < kBlockBytes, "a member fits");

// n bytes (8-aligned) bumped out of the newest block, or of a new one when
// they do not fit there; unfilled.
static void *InternalTake(FileListStruct *list, int n) {
    // Rounds up to a multiple of 8, so Used stays aligned for the next record: 13 becomes 20 and
    // then 16.
    n = (n + 7) & ~7;
    FileListBlockStruct *block = list->Blocks;
    // Only the newest block is tried. The unused tail of an older block stays idle until the
    // reset.
    if (block == nullptr || block->Used + n > block->Size) {
        block = static_cast<FileListBlockStruct *>(
            ZYL_ALLOC_UNFILLED((int64_t)sizeof(FileListBlockStruct) + kBlockBytes));
        block->Next = list->Blocks;
        block->Size = kBlockBytes;
        block->Used = 0;
        list->Blocks = block;
    }
    void *bytes = reinterpret_cast<uint8_t *>(block + 1) + block->Used;
    block->Used += n;
    return bytes;
}

#define FILELIST_LOG(kind, ...) Alert_Log((kind), ALERT_LEVEL_NORMAL, __VA_ARGS__)

int FileList_Create(FileListStruct **list) {
    ZYL_CHECK_PTR(list);
    FileListStruct *l = ZYL_NEW(FileListStruct);
    // The tag has to be in place before the init, which checks it first.
    l->Tag = FileList_Tag;
    FileList_Init(l);
    *list = l;
    return 1;
}

int FileList_Init(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    list->ZeroFillLimit = FILELIST_ZERO_FILL_LIMIT;
    // Both files' failed calls are logged once by the file list's own code.
    File_New(&list->File);
    File_SetOpenRetries(list->File, 1);
    File_SetReportErrors(list->File, 0);
    File_New(&list->IoFile);
    File_SetOpenRetries(list->IoFile, 1);
    File_SetReportErrors(list->IoFile, 0);
    // The reset below walks First and Blocks. Only Blocks is cleared here, so First must already
    // be null when the init is called.
    list->Blocks = nullptr;
    return FileList_Reset(list);
}

int FileList_Deinit(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    // Must come before the handles are deleted: the reset closes the members' files and also still
    // changes a setting on IoFile.
    FileList_Reset(list);
    File_Delete(&list->IoFile);
    File_Delete(&list->File);
    return 1;
}

int FileList_Destroy(FileListStruct **list) {
    ZYL_CHECK_PTR(list);
    FileListStruct *l = *list;
    // Destroying an already cleared handle counts as success, so a second call through the same
    // variable does nothing.
    if (l == nullptr)
        return 1;
    *list = nullptr;
    FileList_Deinit(l);
    l->Tag = Zyl_DeadTag;
    ZYL_FREE(l, sizeof(FileListStruct));
    return 1;
}

int FileList_Reset(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    // Members are closed one by one but not freed, because their memory belongs to the blocks
    // released below. Base, Cache, Storage, StopEvent and ZeroFillLimit are not touched by a
    // reset.
    while (list->First) {
        FileListMemberStruct *m = list->First;
        FileList_CloseFile(list, m);
        list->First = m->Next;
        m->Tag = Zyl_DeadTag;
    }
    // From here on every member pointer and every text taken from this list is invalid, so callers
    // must not keep them across a reset.
    while (list->Blocks) {
        FileListBlockStruct *block = list->Blocks;
        list->Blocks = block->Next;
        // The size given back must match the one allocated in InternalTake: the header plus the
        // block's data bytes.
        ZYL_FREE(block, (int64_t)sizeof(FileListBlockStruct) + block->Size);
    }
    list->Last = nullptr;
    list->Count = 0;
    list->TotalLength = 0;
    list->DirectoryOwned = 0;
    list->Locked = 1;
    list->PieceLength = FILELIST_DEFAULT_PIECE_LENGTH;
    list->Directory[0] = 0;
    list->Md5[0] = 0;
    File_SetCreatePath(list->IoFile, 1);
    return 1;
}

int FileList_SetParent(BaseStruct *base, FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(base);
    // A reset does not clear Base, so a list that is emptied and filled again stays bound to the
    // same download and must not be bound anew.
    if (list->Base != nullptr) {
        ZYL_FATAL("Base handle already set\n");
    }
    list->Base = base;
    return 1;
}

int FileList_SetStorage(FileListStruct *list, CacheStruct *cache, StorageStruct *storage) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    // The member in IoMember is closed while the old cache and storage are still bound; after the
    // assignments below it would be closed against the new ones.
    if (list->IoMember)
        FileList_CloseFile(list, list->IoMember);
    list->Cache = cache;
    list->Storage = storage;
    return 1;
}

// The return value is the flag itself, so 0 is an answer here and not a failure.
int FileList_GetDirectoryOwned(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    return list->DirectoryOwned;
}

int FileList_GetStorage(FileListStruct *list, StorageStruct **storage) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(storage);
    *storage = list->Storage;
    return 1;
}

int FileList_SetStopEvent(FileListStruct *list, EventStruct *event) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    list->StopEvent = event;
    return 1;
}

int FileList_SetDirectory(const char *path, FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(list->Directory, path, sizeof list->Directory);
    if (list->Directory[0])
        Zyl_NormalizePath(list->Directory, 1, sizeof list->Directory);
    // Setting a directory always drops ownership, so code that wants the folder owned has to set
    // the flag after this call.
    list->DirectoryOwned = 0;
    return 1;
}

int FileList_GetDirectory(FileListStruct *list, char *path, int size) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(path, list->Directory, size);
    return 1;
}

// Ranges already computed keep the old piece length until FileList_UpdateOffsets runs again.
int FileList_SetPieceLength(FileListStruct *list, int length) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    list->PieceLength = length;
    return 1;
}

int FileList_GetCount(FileListStruct *list, int *count) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(count);
    *count = list->Count;
    return 1;
}

// The total comes from the last successful FileList_UpdateOffsets; adding a member or changing a
// length does not move it.
int FileList_GetTotalLength(FileListStruct *list, int64_t *length) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(length);
    *length = list->TotalLength;
    return 1;
}

int FileList_AllCompleted(FileListStruct *list, int *flag) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(flag);
    *flag = 1;
    // An empty list counts as completed. Inactive files are not skipped, so one that is unfinished
    // also gives 0.
    for (FileListMemberStruct *m = list->First; m; m = m->Next)
        if (!m->Completed)
            *flag = 0;
    return 1;
}

int FileList_AllActive(FileListStruct *list, int *flag) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(flag);
    *flag = 1;
    // As with completion, a list without files answers 1.
    for (FileListMemberStruct *m = list->First; m; m = m->Next)
        if (m->Active != 1)
            *flag = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------

int FileList_FirstMember(FileListStruct *list, FileListMemberStruct **member) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(member);
    *member = list->First;
    return *member ? 1 : 0;
}

int FileList_NextMember(FileListMemberStruct *member, FileListMemberStruct **next) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(next);
    *next = member->Next;
    return *next ? 1 : 0;
}

int FileList_NextMemberWithData(FileListMemberStruct *member, FileListMemberStruct **next) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(next);
    FileListMemberStruct *m = member->Next;
    // The search starts behind member, so member itself is never returned and may be an empty
    // file.
    while (m && m->Length <= 0)
        m = m->Next;
    *next = m;
    return m ? 1 : 0;
}

int FileList_FindMemberByPiece(FileListStruct *list, FileListMemberStruct **member, int index) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(member);
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        // Empty files carry a piece number but hold no bytes, so they are passed over. When files
        // share a piece, the first one wins: with 65536-byte pieces, files of 100000 and 50000
        // bytes cover pieces 0-1 and 1-2, and index 1 gives the first file.
        if (m->Length > 0 && index >= m->FirstPiece && index <= m->LastPiece) {
            *member = m;
            return 1;
        }
    }
    *member = nullptr;
    return 0;
}

int FileList_FindMemberByPath(FileListStruct *list, const char *path,
                              FileListMemberStruct **member) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(member);
    // The member of that exact path, else the first one ignoring case: a list
    // may hold two paths that differ only in case.
    FileListMemberStruct *other = nullptr;
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        if (Zyl_StrEqual(m->Path, path)) {
            *member = m;
            return 1;
        }
        // A match by case alone is only remembered, as an exact one may still follow: "a.txt"
        // sought among "A.TXT" and "a.txt" gives the second.
        if (other == nullptr && Zyl_StrEqualNoCase(m->Path, path))
            other = m;
    }
    *member = other;
    return other != nullptr;
}

int FileList_AddMember(FileListMemberStruct **member, FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(member);
    FileListMemberStruct *m =
        static_cast<FileListMemberStruct *>(InternalTake(list, sizeof(FileListMemberStruct)));
    // Bytes from InternalTake are unfilled, so the zero defaults of the member depend on this.
    memset(m, 0, sizeof(FileListMemberStruct));
    m->Tag = FileListMember_Tag;
    m->Owner = list;
    // Both texts start as an empty literal and not null, because InternalKeepText measures the
    // other text even when it was never set.
    m->MetaName = m->Path = "";
    m->Active = 1;
    // Appending at the end keeps the metafile's order, from which the offsets are derived.
    if (list->Last)
        list->Last->Next = m;
    else
        list->First = m;
    list->Last = m;
    list->Count++;
    *member = m;
    return 1;
}

// A copy of text (cut below FILELIST_TEXT_SIZE characters) in the owner's
// blocks; the member's other text when it is the same.
static const char *InternalKeepText(FileListMemberStruct *member, const char *text,
                                    const char *other) {
    int length = Zyl_StrLen(text);
    // Longer text is cut without an error: 400 characters become 319 plus the terminator.
    if (length >= FILELIST_TEXT_SIZE)
        length = FILELIST_TEXT_SIZE - 1;
    if (length == 0)
        return "";
    // Sharing is possible because both texts live as long as the list's blocks. Equal lengths are
    // required first, so the comparison stays inside both texts.
    if (Zyl_StrLen(other) == length && memcmp(other, text, (size_t)length) == 0)
        return other;
    char *copy = static_cast<char *>(InternalTake(member->Owner, length + 1));
    memcpy(copy, text, (size_t)length);
    copy[length] = 0;
    return copy;
}

int FileList_SetMemberName(FileListMemberStruct *member, const char *name) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(name);
    // Replacing a name only moves this pointer. A path sharing the old text is unaffected, and the
    // old copy stays in its block until the reset.
    member->MetaName = InternalKeepText(member, name, member->Path);
    return 1;
}

int FileList_GetMemberName(FileListMemberStruct *member, char *name, int size) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(name);
    Zyl_StrCopy(name, member->MetaName, size);
    return 1;
}

int FileList_SetMemberPath(FileListMemberStruct *member, const char *path) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(path);
    member->Path = InternalKeepText(member, path, member->MetaName);
    return 1;
}

int FileList_GetMemberPath(FileListMemberStruct *member, char *path) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(path);
    path[0] = '\0';
    if (member->Path == nullptr)
        return 0;
    return Zyl_StrCopy(path, member->Path, FILELIST_TEXT_SIZE);
}

int FileList_SetMemberLength(FileListMemberStruct *member, int64_t length) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    // No range check is made here; a negative length is refused later by FileList_UpdateOffsets.
    member->Length = length;
    return 1;
}

int FileList_GetMemberLength(FileListMemberStruct *member, int64_t *length) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(length);
    *length = member->Length;
    return 1;
}

int FileList_SetMemberOffset(FileListMemberStruct *member, int64_t offset) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    // An offset set by hand lasts only until the next FileList_UpdateOffsets, which overwrites it
    // along with the piece range.
    member->Offset = offset;
    return 1;
}

int FileList_GetMemberOffset(FileListMemberStruct *member, int64_t *offset) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(offset);
    *offset = member->Offset;
    return 1;
}

int FileList_SetMemberPieces(FileListMemberStruct *member, int first, int last) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    member->FirstPiece = first;
    member->LastPiece = last;
    return 1;
}

int FileList_GetMemberPieces(FileListMemberStruct *member, int *first, int *last) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(first);
    ZYL_CHECK_PTR(last);
    *first = member->FirstPiece;
    *last = member->LastPiece;
    return 1;
}

int FileList_GetMemberActive(FileListMemberStruct *member, int *active) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(active);
    *active = member->Active;
    return 1;
}

int FileList_MemberHasData(FileListMemberStruct *member) {
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    return member->Length > 0 ? 1 : 0;
}

int FileList_GetMemberDiskPath(FileListStruct *list, FileListMemberStruct *member, char *path) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    ZYL_CHECK_PTR(path);
    // The two parts are joined with nothing between them, so a non-empty directory must already
    // end in a separator.
    if (!Zyl_StrCopy(path, list->Directory, FILELIST_TEXT_SIZE) ||
        !Zyl_StrAppend(path, member->Path, FILELIST_TEXT_SIZE)) {
        FILELIST_LOG(ALERT_KIND_ERROR, "Path too long [%s%s]", list->Directory, member->Path);
        path[0] = 0;
        return 0;
    }
    // Runs after the join, so backslashes in the directory are turned as well as those in the
    // member's path.
    for (char *p = path; *p; p++)
        if (*p == '\\')
            *p = '/';
    return 1;
}

// Piece range of a file at offset with length (the first piece for an empty file).
static void InternalSetPieces(FileListStruct *list, FileListMemberStruct *m) {
    // A piece length of zero or less counts as 1, which keeps the divisions below from dividing by
    // zero.
    int64_t pieceLength = list->PieceLength > 0 ? list->PieceLength : 1;
    m->FirstPiece = (int)(m->Offset / pieceLength);
    // The last piece is inclusive, hence the - 1: 65536 bytes at offset 65536 end at byte 131071,
    // which is piece 1 and not 2. An empty file at the very end of the content can get a number
    // one past the last piece.
    m->LastPiece = m->Length > 0 ? (int)((m->Offset + m->Length - 1) / pieceLength) : m->FirstPiece;
}

int FileList_UpdateOffsets(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    int64_t offset = 0;
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        // The room left is compared instead of the sum, since adding first could overflow. On
        // refusal, earlier members already have their new offsets while TotalLength keeps its old
        // value.
        if (m->Length < 0 || m->Length > INT64_MAX - offset) {
            FILELIST_LOG(ALERT_KIND_ERROR, "File length invalid [%s] [%I64d]", m->Path, m->Length);
            return 0;
        }
        m->Offset = offset;
        InternalSetPieces(list, m);
        offset += m->Length;
    }
    list->TotalLength = offset;
    return 1;
}

int FileList_Dump(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    Zyl_Print("Active path: %s\n", list->Directory);
    Zyl_Print("Files:\n");
    int number = 1;
    for (FileListMemberStruct *m = list->First; m; m = m->Next, number++) {
        // The piece count is last - first + 1, so an empty file is printed with 1 piece.
        Zyl_Print("%3d %d:[%6d - %6d] [%6d] [%I64d] %s\n", number, m->Active, m->FirstPiece,
                  m->LastPiece, m->LastPiece - m->FirstPiece + 1, m->Length, m->Path);
    }
    // The division drops the remainder: 5000000 bytes are shown as 4M.
    Zyl_Print("Total: %I64dM (%d files)\n\n", list->TotalLength / 1048576, list->Count);
    return 1;
}
