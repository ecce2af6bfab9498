// The file list's disk work: reads and writes split at file boundaries (through
// the disk cache and storage when bound, else one file kept open between calls),
// preparing files without touching bytes already there, completing and erasing.
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/file.h"
#include "core/mutex.h"
#include "core/zyl.h"
#include "engine/cache.h"
#include "engine/filelist.h"
#include "engine/filelist_internal.h"
#include "engine/storage.h"

// Turns byte ranges of the whole content into ranges within single files. Reads and writes meet in
// one transfer loop, which finds the first file by offset and then follows the list, so members
// must stand in ascending offset order with their offsets and piece ranges already set. Bytes go
// to the cache, else to storage, else through IoFile, whose state is IoMember and IoWritable; the
// second handle, File, serves sizing, stat and erase. Preparation reports grown pieces, and the
// completion check later flushes and finalizes files whose pieces are held. No lock is taken here,
// so callers must not use one list's handles from two threads at once.
extern const char FileList_Tag[];
extern const char FileListMember_Tag[];

// Largest chunk moved by one file call.
enum { kMaxChunk = 1 << 30 };

#define FILELIST_INFO(...) Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define FILELIST_ERROR(...) Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Reads and writes
// ---------------------------------------------------------------------------

// Writes the file's cached data and closes it without renaming. 0 when cached
// data could not be written or the file could not be closed.
int FileList_CloseFile(FileListStruct *list, FileListMemberStruct *member) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    int ok = 1;
    if (list->IoMember == member) {
        ok = File_Close(list->IoFile);
        // Forgotten even when the close failed, so that a later open does not take the handle for
        // a usable one.
        list->IoMember = nullptr;
        list->IoWritable = 0;
    }
    char path[FILELIST_TEXT_SIZE];
    if ((list->Cache || list->Storage) && FileList_GetMemberDiskPath(list, member, path)) {
        // The cache is flushed before storage finalizes, because cached data is written down into
        // storage. Each call stands before "&& ok" so that it still runs after an earlier failure.
        if (list->Cache)
            ok = Cache_FlushFile(list->Cache, path) && ok;
        if (list->Storage)
            ok = Storage_Finalize(list->Storage, path, 0) && ok;
    }
    return ok;
}

// Opens the member's file for reading, or for reading and writing (created
// when missing, never emptied), reusing the open file when it will do.
static int InternalOpen(FileListStruct *list, FileListMemberStruct *m, int writable) {
    // A handle opened for writing also serves reads, but one opened for reading is closed and
    // opened again when a write comes.
    if (list->IoMember == m && (list->IoWritable || !writable))
        return 1;
    if (list->IoMember)
        FileList_CloseFile(list, list->IoMember);
    char path[FILELIST_TEXT_SIZE];
    if (!FileList_GetMemberDiskPath(list, m, path))
        return 0;
    int mode = writable ? (FILE_MODE_READ | FILE_MODE_WRITE) : FILE_MODE_READ;
    if (!File_Open(list->IoFile, path, mode | FILE_MODE_SHARE_READ | FILE_MODE_SHARE_WRITE))
        return 0;
    // Recorded only after the open succeeded. The previous member was cleared by the close above,
    // so a failed open leaves no member tied to the handle.
    list->IoMember = m;
    list->IoWritable = writable;
    return 1;
}

// Moves one chunk within one file. 0 (logged once, where the call failed: by
// the storage below the cache, or here for the file list's own file) otherwise.
static int InternalMove(FileListStruct *list, FileListMemberStruct *m, int64_t at, uint8_t *bytes,
                        int length, int write) {
    // With a cache or storage bound, the list's own handle stays out of the transfer: files are
    // addressed by disk path, and the cache is preferred when both are there.
    if (list->Cache || list->Storage) {
        char path[FILELIST_TEXT_SIZE];
        int ok = FileList_GetMemberDiskPath(list, m, path);
        if (ok && list->Cache)
            ok = write ? Cache_Write(list->Cache, path, at, bytes, length)
                       : Cache_Read(list->Cache, path, at, bytes, length);
        else if (ok)
            ok = write ? Storage_Write(list->Storage, path, at, bytes, length)
                       : Storage_Read(list->Storage, path, at, bytes, length);
        return ok;
    }
    int count = 0;
    int ok = InternalOpen(list, m, write) && File_SetPosition(list->IoFile, at);
    if (ok && write)
        ok = File_Write(list->IoFile, bytes, length, &count);
    else if (ok)
        ok = File_Read(list->IoFile, bytes, length, &count) && count == length;
    if (!ok) {
        char path[FILELIST_TEXT_SIZE];
        // The error is taken from the handle before the close below. With no error code, as a
        // short read may leave it, the general message is logged instead.
        if (File_GetLastError(list->IoFile) != 0 && FileList_GetMemberDiskPath(list, m, path))
            Storage_LogFileFailure(list->IoFile, path);
        else
            FILELIST_ERROR("I/O failed (%s) (%d)", m->Path, length);
        // Closing drops the handle after a failure, so the next transfer opens the file afresh.
        FileList_CloseFile(list, m);
    }
    return ok;
}

// Finds the file that holds the byte at offset and the position within it. The range may run on
// into later files; it only has to end within the total length. An offset equal to the total with
// length 0 passes the range check but lies in no file, so it still gives 0.
int FileList_Locate(FileListStruct *list, int64_t offset, int64_t length,
                    FileListMemberStruct **member, int64_t *memberOffset) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(member);
    ZYL_CHECK_PTR(memberOffset);
    *member = nullptr;
    *memberOffset = 0;
    // Compared by subtraction because offset + length could overflow. With a total of 100 and
    // offset 90, a length of 10 passes and 11 fails.
    if (offset < 0 || length < 0 || offset > list->TotalLength ||
        length > list->TotalLength - offset) {
        FILELIST_ERROR("Location exceeds total size (%I64d > %I64d)", offset + length,
                       list->TotalLength);
        return 0;
    }
    // Sequential access mostly continues in the open file: start there when it
    // does not lie beyond the offset.
    FileListMemberStruct *m = list->First;
    // Files before the open one end at or before its offset, so none of them can hold the wanted
    // byte and the walk may skip them.
    if (list->IoMember && list->IoMember->Offset <= offset)
        m = list->IoMember;
    for (; m; m = m->Next) {
        // Empty files hold no byte and are passed over. The end is exclusive: for a file at 0 with
        // length 100, offset 99 matches and offset 100 belongs to a later file.
        if (m->Length > 0 && m->Offset + m->Length > offset) {
            *member = m;
            *memberOffset = offset - m->Offset;
            return 1;
        }
    }
    FILELIST_ERROR("Unable to find member for IO (%I64d:%I64d)", offset, length);
    return 0;
}

// Shared loop of reads and writes. With files of 100 and 50 bytes, offset 90 and length 30 move 10
// bytes at position 90 of the first file, then 20 at position 0 of the second. A failure returns
// at once, and chunks already moved are not undone.
static int InternalTransfer(FileListStruct *list, uint8_t *bytes, int64_t offset, int64_t length,
                            int write) {
    // Must come before the lookup, which finds no file for an empty range at the very end of the
    // content.
    if (length == 0)
        return 1;
    FileListMemberStruct *m = nullptr;
    int64_t at = 0;
    if (!FileList_Locate(list, offset, length, &m, &at))
        return 0;
    while (length > 0) {
        int64_t chunk = m->Length - at;
        if (chunk > length)
            chunk = length;
        // Keeps the chunk within an int for the cast below. A larger rest of the same file takes
        // further turns of the loop, with the position moving on.
        if (chunk > kMaxChunk)
            chunk = kMaxChunk;
        if (!InternalMove(list, m, at, bytes, (int)chunk, write))
            return 0;
        bytes += chunk;
        length -= chunk;
        at += chunk;
        // Steps on only while bytes remain, since a transfer that ends exactly at the end of the
        // last file has no next file to move to.
        if (length > 0 && at >= m->Length) {
            if (!FileList_NextMemberWithData(m, &m)) {
                FILELIST_ERROR("Unable to move to next member (%I64d)", length);
                return 0;
            }
            at = 0;
        }
    }
    return 1;
}

int FileList_Read(FileListStruct *list, void *buffer, int64_t offset, int64_t length) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(buffer);
    return InternalTransfer(list, static_cast<uint8_t *>(buffer), offset, length, 0);
}

int FileList_Write(FileListStruct *list, const void *buffer, int64_t offset, int64_t length) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(buffer);
    // The bytes are only read on this path.
    return InternalTransfer(list, static_cast<uint8_t *>(const_cast<void *>(buffer)), offset,
                            length, 1);
}

// Reads within one member, with offset counted from its start. The bounds are checked here because
// FileList_Read would carry on into the next file.
int FileList_ReadMember(FileListStruct *list, FileListMemberStruct *member, void *buffer,
                        int64_t offset, int64_t length) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_TAG(member, FileListMember_Tag);
    // Also refuses an offset past the end: for a length of 100 and offset 120 the right side is
    // -20, which even a length of 0 exceeds.
    if (offset < 0 || length < 0 || length > member->Length - offset) {
        FILELIST_ERROR("Length beyond file size (%I64d > (%I64d - %I64d)", length, member->Length,
                       offset);
        return 0;
    }
    // Set before the read, so a read that fails counts as well.
    list->LastReadTime = Zyl_GetTickSeconds();
    return FileList_Read(list, buffer, member->Offset + offset, length);
}

// ---------------------------------------------------------------------------
// Start, completion and end
// ---------------------------------------------------------------------------

// Sets pieces that lie wholly inside content bytes [from, to).
static void InternalMarkFresh(FileListStruct *list, BitfieldStruct *pieces, int64_t from,
                              int64_t to) {
    // Held in 64 bits so that the piece arithmetic below is not done in int.
    int64_t pieceLength = list->PieceLength;
    if (pieces == nullptr || pieceLength <= 0 || to <= from)
        return;
    int bits = 0;
    Bitfield_GetSize(pieces, &bits);
    // Starts at the first piece beginning at or after from. With pieces of 100 and the range [250,
    // 620), pieces 3 to 5 are set. Piece 6 is set only if the content ends at 620, because its end
    // is then cut to the total. A piece that spans two files is not set, even when both files are
    // new, as each file is handled alone.
    for (int64_t i = (from + pieceLength - 1) / pieceLength; i < bits; i++) {
        int64_t end = (i + 1) * pieceLength;
        if (end > list->TotalLength)
            end = list->TotalLength;
        if (end > to)
            break;
        Bitfield_Set(pieces, (int)i);
    }
}

// A poll that fails counts as a stop; a null event never stops the preparation.
static int InternalStopped(FileListStruct *list) {
    int set = 0;
    if (list->StopEvent && (!Event_Poll(list->StopEvent, &set) || set)) {
        FILELIST_ERROR("FileList creation aborted");
        return 1;
    }
    return 0;
}

// Creates the file when missing and gives it exactly its length in one step.
static int InternalSetLength(FileListStruct *list, FileListMemberStruct *m, const char *path) {
    if (list->Storage) {
        // Marked sparse before the length is set, so that the range added by growing need not take
        // up disk space.
        return Storage_SetSparse(list->Storage, path) &&
               Storage_SetLength(list->Storage, path, m->Length);
    }
    // Lets go of the list's own handle on this file before the other handle changes its size.
    FileList_CloseFile(list, m);
    // The length is set by moving to it and truncating there, which cuts or extends the file.
    // Opening for writing creates a missing file.
    int ok = File_Open(list->File, path, FILE_MODE_READ | FILE_MODE_WRITE) &&
             File_SetSparse(list->File) && File_SetPosition(list->File, m->Length) &&
             File_Truncate(list->File);
    // The file can be open although a later step failed, so it is closed in either case, and a
    // failed close also fails the call.
    if (File_IsOpen(list->File))
        ok = File_Close(list->File) && ok;
    if (!ok)
        Storage_LogFileFailure(list->File, path);
    return ok;
}

// Brings one file to its length. The size is set with one truncate call: a
// shorter file grows from its end (sparse), a longer one is cut, bytes
// already there stay as they are.
static int InternalPrepareOne(FileListStruct *list, FileListMemberStruct *m, BitfieldStruct *pieces,
                              int *existing) {
    char path[FILELIST_TEXT_SIZE], real[FILELIST_TEXT_SIZE];
    if (!FileList_GetMemberDiskPath(list, m, path))
        return 0;
    // Storage may keep the file under another name on disk; the size has to be read from that one.
    // Without such a name the path itself is used.
    if (!list->Storage || !Storage_GetDiskName(list->Storage, path, real, sizeof real))
        Zyl_StrCopy(real, path, sizeof real);
    // Stays 0 when the file does not exist, so a missing file is treated like an empty one.
    int64_t size = 0;
    if (File_Stat(list->File, real)) {
        if (File_IsDirectory(list->File)) {
            FILELIST_ERROR("Failure writing to [%s/%s]", path, real);
            return 0;
        }
        File_GetSize(list->File, &size);
    }
    if (size > 0)
        (*existing)++;
    // The test for 0 makes sure that a listed file of length 0 is created too. A file already at
    // its full, nonzero length is not touched.
    if (size != m->Length || size == 0) {
        if (!InternalSetLength(list, m, path))
            return 0; // logged where the call failed
        // Only growth adds fresh bytes. For a length of 1000, a size of 400 marks pieces within
        // the last 600 bytes, while a size of 1500 is cut and marks none.
        if (size < m->Length)
            InternalMarkFresh(list, pieces, m->Offset + size, m->Offset + m->Length);
    }
    if (list->Cache)
        Cache_SetFileInfo(list->Cache, path, m->Length, list->PieceLength);
    return 1;
}

// Brings the files to their lengths in list order. progress receives the first piece of the file
// at hand, not a percentage, and existing counts the files that already had bytes, whether or not
// their size matched. pieces may be null when fresh pieces are of no interest.
int FileList_PrepareFiles(FileListStruct *list, BitfieldStruct *pieces, int *progress,
                          int *existing) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(progress);
    ZYL_CHECK_PTR(existing);
    *existing = 0;
    int result = 1;
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        // Read for display while the preparation runs: written whole.
        __atomic_store_n(progress, m->FirstPiece, __ATOMIC_RELAXED);
        // A failure does not end the loop: later files are still prepared and the result stays 0.
        // While the stop event is set, files are passed over.
        if (InternalStopped(list) || !InternalPrepareOne(list, m, pieces, existing))
            result = 0;
    }
    return result;
}

// Marks active files as completed once held has their whole piece range. With one equal to 1, only
// files touching piece index are looked at: a file over pieces 2 to 4 is checked for index 3 but
// not for 5. The result is 1 even when a file could not be finished, so callers must look at
// Completed.
int FileList_CheckCompleted(FileListStruct *list, BitfieldStruct *held, int one, int index) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(held);
    int bits = 0;
    Bitfield_GetSize(held, &bits);
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        if (m->Active != 1 || m->Completed)
            continue;
        if (one == 1 && (index < m->FirstPiece || index > m->LastPiece))
            continue;
        int all = 1;
        // Pieces beyond the bitfield count as not held and are never tested. An empty file has one
        // piece in its range and waits for that piece.
        for (int i = m->FirstPiece; i <= m->LastPiece && all; i++)
            all = i < bits && Bitfield_Test(held, i);
        if (!all)
            continue;
        // A file counts as completed only once its data is on disk under its
        // final name; otherwise a later check tries again.
        char path[FILELIST_TEXT_SIZE];
        int ok = FileList_GetMemberDiskPath(list, m, path);
        // Cached data must be down before storage gives the file its final name; each step runs
        // only if the one before succeeded.
        if (ok && list->Cache)
            ok = Cache_FlushFile(list->Cache, path);
        if (ok && list->Storage)
            ok = Storage_Finalize(list->Storage, path, 1);
        if (ok && list->IoMember == m)
            ok = FileList_CloseFile(list, m);
        if (!ok)
            continue;
        FILELIST_INFO("File [%s] now marked as completed", m->Path);
        m->Completed = 1;
    }
    return 1;
}

// Removes the emptied folders of one file below the directory, deepest first.
static void InternalErasePath(FileListStruct *list, char *folder, char *previous) {
    int base = Zyl_StrLen(list->Directory);
    int cut = -1;
    for (int i = 0; folder[i]; i++)
        if (folder[i] == '/' || folder[i] == '\\')
            cut = i;
    // A path without a separator has no folder to remove.
    if (cut < 0)
        return;
    folder[cut] = 0;
    // A file directly in the directory leaves nothing to erase here. Comparing with the folder of
    // the file before saves repeated work when neighbours share one.
    if (cut <= base || Zyl_StrEqualNoCase(folder, previous))
        return;
    Zyl_StrCopy(previous, folder, FILELIST_TEXT_SIZE);
    // Climbs one folder per turn. With the directory "Dir\" (base 4) and the path "Dir\a\b\f", it
    // erases "Dir\a\b", then "Dir\a", and stops at "Dir", whose length 3 is not above 4.
    while (Zyl_StrLen(folder) > base) {
        FILELIST_INFO("Erase path [%s]", folder);
        File_Erase(list->File, folder);
        cut = -1;
        for (int i = 0; folder[i]; i++)
            if (folder[i] == '/' || folder[i] == '\\')
                cut = i;
        if (cut < 0)
            break;
        folder[cut] = 0;
    }
}

// Erases files first, then their folders, then the directory, since a folder shared by several
// files is empty only after the last of them is gone. The result is 1 whatever the single erases
// did.
int FileList_Erase(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    char path[FILELIST_TEXT_SIZE], real[FILELIST_TEXT_SIZE];
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        // The handle is closed and the cache entry removed before the file itself is erased.
        FileList_CloseFile(list, m);
        if (FileList_GetMemberDiskPath(list, m, path)) {
            if (list->Cache)
                Cache_RemoveFile(list->Cache, path);
            if (!list->Storage || !Storage_GetDiskName(list->Storage, path, real, sizeof real))
                Zyl_StrCopy(real, path, sizeof real);
            FILELIST_INFO("Erase file [%s]", real);
            File_Erase(list->File, real);
        }
        // Makes the file eligible again for FileList_CheckCompleted.
        m->Completed = 0;
    }
    char previous[FILELIST_TEXT_SIZE] = "";
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        if (FileList_GetMemberDiskPath(list, m, path))
            InternalErasePath(list, path, previous);
    }
    // Erased last, and only when the directory came from the metafile; otherwise it is not the
    // content's to remove.
    if (list->DirectoryOwned == 1 && list->Directory[0]) {
        FILELIST_INFO("Erase directory [%s]", list->Directory);
        File_Erase(list->File, list->Directory);
    }
    return 1;
}

// Closes each file, which also flushes its cached data, before the lock flag is cleared. Does
// nothing when the list is not locked.
int FileList_UnlockAll(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    if (!list->Locked)
        return 1;
    for (FileListMemberStruct *m = list->First; m; m = m->Next)
        FileList_CloseFile(list, m);
    list->Locked = 0;
    FILELIST_INFO("All files %s", "Unlocked");
    return 1;
}

// ---------------------------------------------------------------------------
// Disk-cache passes
// ---------------------------------------------------------------------------

typedef void (*CachePass)(CacheStruct *cache, const char *path, void *user);

// Runs one cache call for every file's disk path; nothing without a cache.
static void InternalEachFile(FileListStruct *list, CachePass pass, void *user) {
    char path[FILELIST_TEXT_SIZE];
    for (FileListMemberStruct *m = list->First; list->Cache && m; m = m->Next) {
        if (FileList_GetMemberDiskPath(list, m, path))
            pass(list->Cache, path, user);
    }
}

// Only ever clears the flag, so one failure decides the result while the remaining files are still
// flushed.
static void InternalFlush(CacheStruct *cache, const char *path, void *user) {
    if (!Cache_FlushFile(cache, path))
        *static_cast<int *>(user) = 0;
}

int FileList_FlushAll(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    int ok = 1;
    InternalEachFile(list, InternalFlush, &ok);
    return ok;
}

static void InternalRelease(CacheStruct *cache, const char *path, void *) {
    Cache_RemoveFile(cache, path);
}

int FileList_ReleaseCacheFiles(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    // The list's own handle is not covered by the cache pass below, which does nothing without a
    // cache.
    if (list->IoMember)
        FileList_CloseFile(list, list->IoMember);
    InternalEachFile(list, InternalRelease, nullptr);
    return 1;
}

static void InternalPrint(CacheStruct *cache, const char *path, void *) {
    Cache_PrintFileStatistics(cache, path);
}

int FileList_PrintCacheStatistics(FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    InternalEachFile(list, InternalPrint, nullptr);
    return 1;
}

// Sums over the files, filled by InternalTotals through the pass's user pointer. Efficiency is a
// sum too, not an average: files at 40 and 60 give 100.
struct CacheTotals {
    double Efficiency;
    int64_t Usage;
    int Failures;
};

static void InternalTotals(CacheStruct *cache, const char *path, void *user) {
    CacheTotals *totals = static_cast<CacheTotals *>(user);
    // Start at 0 so that a query that leaves them unset adds nothing.
    double efficiency = 0;
    int64_t usage = 0;
    int failures = 0;
    Cache_GetFileUtilization(cache, path, &efficiency, &usage);
    Cache_GetIOFailures(cache, path, &failures);
    totals->Efficiency += efficiency;
    totals->Usage += usage;
    totals->Failures += failures;
}

int FileList_GetCacheTotals(FileListStruct *list, double *efficiency, int64_t *usage) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(efficiency);
    ZYL_CHECK_PTR(usage);
    CacheTotals totals = {0, 0, 0};
    InternalEachFile(list, InternalTotals, &totals);
    *efficiency = totals.Efficiency;
    *usage = totals.Usage;
    return 1;
}

// Uses the same pass as FileList_GetCacheTotals and keeps only the failures; without a cache the
// count is 0.
int FileList_GetWriteFailures(FileListStruct *list, int *count) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(count);
    CacheTotals totals = {0, 0, 0};
    InternalEachFile(list, InternalTotals, &totals);
    *count = totals.Failures;
    return 1;
}

// Writes the cached data of every file the piece touches, over the piece's
// bytes within each file.
int FileList_FlushPiece(int index, FileListStruct *list) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    if (list->Cache == nullptr || index < 0 || list->PieceLength <= 0)
        return 1;
    // Widened before multiplying: piece 3000 of 1048576 bytes starts at 3145728000, beyond a
    // 32-bit int.
    int64_t start = (int64_t)index * list->PieceLength;
    int64_t end = start + list->PieceLength;
    int ok = 1;
    char path[FILELIST_TEXT_SIZE];
    for (FileListMemberStruct *m = list->First; m; m = m->Next) {
        // Cuts the piece to this file. With pieces of 100, piece 2 is [200, 300); a file at offset
        // 250 with length 500 gives [250, 300).
        int64_t from = start > m->Offset ? start : m->Offset;
        int64_t to = end < m->Offset + m->Length ? end : m->Offset + m->Length;
        // An empty overlap, as with an empty or untouched file, is skipped. The range is passed
        // relative to the file with an inclusive end, so the example above flushes bytes 0 to 49.
        if (from < to && FileList_GetMemberDiskPath(list, m, path))
            ok = Cache_FlushRange(list->Cache, path, from - m->Offset, to - m->Offset - 1) && ok;
    }
    return ok;
}
