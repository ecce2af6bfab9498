// FFS archive reader. Every count, position and size read from the archive is
// checked against the file's size before use; archives are small settings
// containers, so records are read whole with plain positioned reads.
#include "patcher/delta/ffscontainer.h"

#include "core/file.h"
#include "core/zyl.h"

#include <cstring>
#include <zlib.h>

// Looks up files in an archive by a hash of their path and returns their bytes, decoded by the
// first registered codec that recognises them or copied as stored. FfsContainer_Open locates the
// archive, loads its table of hashes and positions and can verify a checksum; FfsContainer_GetSize
// and FfsContainer_Load then share the same hashing, record search and codec detection. An empty
// path opens a bypass mode in which both read ordinary files below the base folder instead. The
// calls share one file position, which sequential lookup relies on, so calls on a container must
// not overlap. Codecs and the base folder outlast a reopening but not FfsContainer_Close.
static const char kFfsTag[] = "ffscntnr";

enum {
    kHeaderSize = 24,
    kFlagSequential = 0x1, // records may be read in table order
    kFlagUpperCase = 0x2,  // paths are upper-cased before hashing
    // A codec has to recognise its data and report the decoded size from this many leading bytes,
    // or fewer for a shorter record.
    kPeekSize = 16,
    kNameSize = 80,
    kPathSize = 320,
    kMaxDecodedSize = 0x4000000, // a stored file never decodes to more (callers allocate it)
};

struct FfsCodecEntry {
    char Name[kNameSize];
    char Version[kNameSize];
    void *Context;
    FfsCodecDetect Detect;
    FfsCodecGetSize GetSize;
    FfsCodecDecompress Decompress;
    FfsCodecCreateContext CreateContext;
    FfsCodecDestroyContext DestroyContext;
    FfsCodecEntry *Next;
};

// One table row, stored as two little-endian words. Position is an absolute file offset to a
// record: the hash again, the stored size, then the data.
struct FfsEntry {
    int32_t Hash;
    int32_t Position;
};

struct FfsContainer {
    const char *Tag;
    FileStruct *File;
    // Taken from the header at each open; the sequential bit is cleared in memory once a lookup
    // finds the records out of order.
    int Flags;
    int32_t DataSize;   // Z
    int32_t EntryCount; // N
    int64_t Start;      // offset of the "FFS!" tag
    int64_t FileSize;
    FfsEntry *Table;
    FfsCodecEntry *Codecs;
    // Stays 0 in bypass mode, so the bypass test has to come before the test of this field.
    int Open;   // 1 while an archive is open
    int Bypass; // 1 after opening with an empty path
    char Path[kPathSize];
    char BaseFolder[kPathSize];
};

static int32_t Ffs_InternalLe32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// Reads exactly length bytes at offset; 0 (buffer zeroed) when fewer are there.
static int Ffs_InternalReadAt(FfsContainer *c, int64_t offset, void *buffer, int length) {
    if (length > 0) {
        memset(buffer, 0, (size_t)length); // a failed read leaves zeros, never stale bytes
    }
    // Subtracting in 64 bits also refuses a file shorter than length, since the limit then falls
    // below zero.
    if (offset < 0 || length < 0 || offset > c->FileSize - length) {
        return 0;
    }
    int count = 0;
    if (!File_SetPosition(c->File, offset)) {
        return 0;
    }
    if (length == 0) {
        return 1;
    }
    return File_Read(c->File, buffer, length, &count) && count == length;
}

int FfsContainer_Create(FfsContainer **container) {
    ZYL_CHECK_PTR(container);
    FfsContainer *c = ZYL_NEW(FfsContainer);
    c->Tag = kFfsTag;
    File_New(&c->File);
    File_SetOpenRetries(c->File, 1);
    *container = c;
    return 1;
}

int FfsContainer_Destroy(FfsContainer **container) {
    ZYL_CHECK_PTR(container);
    FfsContainer *c = *container;
    if (c == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(c, kFfsTag);
    // Closing comes first because it still needs the live tag, the file object and the codec list.
    FfsContainer_Close(c);
    File_Delete(&c->File);
    c->Tag = Zyl_DeadTag;
    ZYL_FREE(c, sizeof(FfsContainer));
    *container = nullptr;
    return 1;
}

static void Ffs_InternalCloseFile(FfsContainer *c) {
    if (File_IsOpen(c->File)) {
        File_Close(c->File);
    }
    // The size passed to the free comes from EntryCount, so the count may be cleared only
    // afterwards.
    if (c->Table != nullptr) {
        ZYL_FREE(c->Table, (int64_t)c->EntryCount * (int64_t)sizeof(FfsEntry));
    }
    c->EntryCount = 0;
    c->Open = 0;
    c->Bypass = 0;
}

int FfsContainer_Close(FfsContainer *c) {
    ZYL_CHECK_TAG(c, kFfsTag);
    // Each entry is unlinked before its context is destroyed and its memory freed. A container
    // used again after this needs its codecs added and its base folder set once more.
    while (c->Codecs != nullptr) {
        FfsCodecEntry *codec = c->Codecs;
        c->Codecs = codec->Next;
        if (codec->DestroyContext != nullptr) {
            codec->DestroyContext(&codec->Context);
        }
        ZYL_FREE(codec, sizeof(FfsCodecEntry));
    }
    Ffs_InternalCloseFile(c);
    c->BaseFolder[0] = 0;
    Zyl_Print("Flat/Fast File System Removed...\n");
    return 1;
}

int FfsContainer_SetBaseFolder(FfsContainer *c, const char *folder) {
    ZYL_CHECK_TAG(c, kFfsTag);
    c->BaseFolder[0] = 0;
    // The folder is later joined to paths without a separator: "data/" and "a.ini" give
    // "data/a.ini", but "data" would give "dataa.ini".
    if (folder != nullptr && !Zyl_StrCopy(c->BaseFolder, folder, kPathSize)) {
        c->BaseFolder[0] = 0;
        Zyl_Print("FfsContainer_SetBaseFolder() folder too long [%s]\n", folder);
        return 0;
    }
    return 1;
}

int FfsContainer_AddCodec(FfsContainer *c, const char *name, const char *version,
                          FfsCodecCreateContext create, FfsCodecDestroyContext destroy,
                          FfsCodecDecompress decompress, FfsCodecGetSize getSize,
                          FfsCodecDetect detect) {
    ZYL_CHECK_TAG(c, kFfsTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(version);
    ZYL_CHECK_PTR(decompress);
    ZYL_CHECK_PTR(getSize);
    ZYL_CHECK_PTR(detect);
    FfsCodecEntry *codec = ZYL_NEW(FfsCodecEntry);
    Zyl_StrCopy(codec->Name, name, kNameSize);
    Zyl_StrCopy(codec->Version, version, kNameSize);
    codec->Detect = detect;
    codec->GetSize = getSize;
    codec->Decompress = decompress;
    codec->CreateContext = create;
    codec->DestroyContext = destroy;
    // Both context functions are optional, for codecs that keep no state; the other three are
    // required.
    if (create != nullptr) {
        create(&codec->Context);
    }
    // Appending keeps the order of registration, which is also the order of detection: when two
    // codecs accept the same data, the one added first gets it.
    FfsCodecEntry **tail = &c->Codecs;
    while (*tail != nullptr) {
        tail = &(*tail)->Next;
    }
    *tail = codec;
    return 1;
}

// ---------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------

// Finds the "FFS!" tag at tagOffset or through the trailer.
static int Ffs_InternalFindStart(FfsContainer *c, int64_t tagOffset) {
    uint8_t tag[4];
    // A negative or too large tagOffset simply fails this read and leads to the trailer.
    if (Ffs_InternalReadAt(c, tagOffset, tag, 4) && memcmp(tag, "FFS!", 4) == 0) {
        c->Start = tagOffset;
        return 1;
    }
    uint8_t word[4];
    int32_t start = 0;
    // The trailer word sits 8 bytes before the end of the file, at offset 992 of a 1000-byte file,
    // and gives the absolute offset of the tag. If it cannot be read, start stays 0 and is refused
    // below.
    if (Ffs_InternalReadAt(c, c->FileSize - 8, word, 4)) {
        start = Ffs_InternalLe32(word);
    }
    if (start <= 0 || start >= c->FileSize) {
        Zyl_Print("File '%s' doesn't contain FFS data!\n", c->Path);
        return 0;
    }
    if (!Ffs_InternalReadAt(c, start, tag, 4) || memcmp(tag, "FFS!", 4) != 0) {
        Zyl_Print("FFS Does not contain proper tag (Read %d from %d)!!!\n", Ffs_InternalLe32(tag),
                  start);
        return 0;
    }
    c->Start = start;
    return 1;
}

static int Ffs_InternalReadHeader(FfsContainer *c) {
    uint8_t h[kHeaderSize];
    if (!Ffs_InternalReadAt(c, c->Start, h, kHeaderSize)) {
        Zyl_Print("File '%s' doesn't contain FFS data!\n", c->Path);
        return 0;
    }
    int32_t n = Ffs_InternalLe32(h + 4), notN = Ffs_InternalLe32(h + 8);
    int32_t z = Ffs_InternalLe32(h + 12), notZ = Ffs_InternalLe32(h + 16);
    // Each number is stored with its bitwise complement to expose damage: a count of 3 must be
    // followed by -4.
    if (n != ~notN) {
        Zyl_Print("FFS: CMatch Fail %d != %d\n", n, ~notN);
        return 0;
    }
    if (z != ~notZ) {
        Zyl_Print("FFS: SMatch Fail %d != %d\n", z, ~notZ);
        return 0;
    }
    // The 64-bit sum keeps a huge count from wrapping round to an end that seems to fit.
    int64_t tableEnd = c->Start + kHeaderSize + (int64_t)n * (int64_t)sizeof(FfsEntry);
    if (n < 0 || tableEnd > c->FileSize) {
        Zyl_Print("FFS: entry count %d does not fit the file '%s'\n", n, c->Path);
        return 0;
    }
    // The count is stored only once it is known to fit, because the table allocation and its later
    // release are both sized by it.
    c->EntryCount = n;
    c->DataSize = z;
    c->Flags = Ffs_InternalLe32(h + 20);
    return 1;
}

static int Ffs_InternalReadTable(FfsContainer *c) {
    int64_t bytes = (int64_t)c->EntryCount * 8;
    // An archive without entries has no table; the binary search then starts with hi = -1 and
    // never touches it.
    if (bytes == 0) {
        return 1;
    }
    uint8_t *raw = static_cast<uint8_t *>(ZYL_ALLOC(bytes));
    int ok = Ffs_InternalReadAt(c, c->Start + kHeaderSize, raw, (int)bytes);
    c->Table = static_cast<FfsEntry *>(ZYL_ALLOC(c->EntryCount * (int64_t)sizeof(FfsEntry)));
    for (int32_t i = 0; ok && i < c->EntryCount; i++) {
        c->Table[i].Hash = Ffs_InternalLe32(raw + i * 8);
        c->Table[i].Position = Ffs_InternalLe32(raw + i * 8 + 4);
        // Eight bytes must remain after each position for the record's hash and stored size. The
        // order of the hashes is not checked here, although the binary search depends on it.
        if (c->Table[i].Position < 0 || c->Table[i].Position > c->FileSize - 8) {
            Zyl_Print("FFS: Pos Fail %x outside the file\n", c->Table[i].Position);
            ok = 0;
        }
    }
    ZYL_FREE(raw, bytes);
    return ok;
}

// CRC-32 of Z - 4 bytes from verifyStart against the int32 at verifyStart + Z + 4.
static int Ffs_InternalVerify(FfsContainer *c, int64_t verifyStart) {
    int64_t length = (int64_t)c->DataSize - 4;
    uint8_t word[4];
    // For Z = 100 the checksum covers bytes 0 to 95 from verifyStart and is compared with the word
    // at 104. Being able to read that word also proves that the checked range lies inside the
    // file.
    if (length < 0 || !Ffs_InternalReadAt(c, verifyStart + c->DataSize + 4, word, 4)) {
        Zyl_Print("FFS: CMatch2 Fail %d != %d\n", 0, c->DataSize);
        return 0;
    }
    int32_t expected = Ffs_InternalLe32(word);
    uint32_t crc = 0;
    uint8_t block[512];
    // Reading the expected value moved the file, so it has to return to the start of the range.
    File_SetPosition(c->File, verifyStart);
    for (int64_t done = 0; done < length;) {
        int n = length - done < 512 ? (int)(length - done) : 512;
        int count = 0;
        if (!File_Read(c->File, block, n, &count) || count != n) {
            Zyl_Print("FFS: CMatch2 Fail %d != %d\n", 0, expected);
            return 0;
        }
        // Passing the previous result back in makes the blocks count as one continuous run of
        // bytes.
        crc = (uint32_t)crc32(crc, block, (uInt)n);
        done += n;
    }
    if ((int32_t)crc != expected) {
        Zyl_Print("FFS: CMatch2 Fail %d != %d\n", (int32_t)crc, expected);
        return 0;
    }
    return 1;
}

int FfsContainer_Open(FfsContainer *c, const char *path, int tagOffset, int verifyStart,
                      int verify) {
    ZYL_CHECK_TAG(c, kFfsTag);
    ZYL_CHECK_PTR(path);
    // The previous archive goes first, even if this open then fails, so an old table is never used
    // with a new file.
    Ffs_InternalCloseFile(c);
    if (path[0] == 0) {
        Zyl_Print("Flat/Fast File System Bypassed...\n");
        c->Bypass = 1;
        return 1;
    }
    if (!Zyl_StrCopy(c->Path, path, kPathSize) || !File_OpenDocument(c->File, path)) {
        Zyl_Print("Couldn't open flat file '%s'!\n", path);
        c->Path[0] = 0;
        return 0;
    }
    File_GetSize(c->File, &c->FileSize);
    int ok = 1;
    // This is checked even when no verification is asked for.
    if (verifyStart < 0 || c->FileSize < verifyStart) {
        Zyl_Print("Offset too large for flat file '%s' (%d < %d)!\n", path, (int)c->FileSize,
                  verifyStart);
        ok = 0;
    }
    // The order matters: the header is read from the start just found, and the table needs the
    // header's count. The first failure skips the rest.
    ok = ok && Ffs_InternalFindStart(c, tagOffset) && Ffs_InternalReadHeader(c) &&
         Ffs_InternalReadTable(c);
    ok = ok && (!verify || Ffs_InternalVerify(c, verifyStart));
    if (!ok) {
        Ffs_InternalCloseFile(c);
        return 0;
    }
    c->Open = 1;
    // Leaves the file just after the table, where a sequential lookup expects the first record;
    // verification may have moved it.
    File_SetPosition(c->File, c->Start + kHeaderSize + (int64_t)c->EntryCount * 8);
    return 1;
}

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The path as the archive's writer hashed it: backslashes, "." and ".."
// resolved, no trailing backslash, upper-cased when the flag says so.
static int Ffs_InternalHash(FfsContainer *c, const char *path, int32_t *hash) {
    char norm[kPathSize];
    int len = 0;
    // Works part by part on either kind of slash: "a/./b//../c/" builds "a", "a\b", back to "a",
    // then "a\c". Empty and "." parts add nothing.
    for (const char *p = path; *p != 0;) {
        const char *end = p;
        while (*end != 0 && *end != '/' && *end != '\\') {
            end++;
        }
        int n = (int)(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            // Drops the last part and the backslash before it; at the top of the path ".." has no
            // effect.
            while (len > 0 && norm[len - 1] != '\\') {
                len--;
            }
            len = len > 0 ? len - 1 : 0;
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            // The 2 leaves room for a separator and the final zero. A path that is too long fails,
            // and callers treat it as a file that is not there.
            if (len + n + 2 > kPathSize) {
                return 0;
            }
            // A part gets a backslash before it unless it begins the path, so "/a" becomes "\a"
            // and hashes differently from "a".
            if (len > 0 || p != path) {
                norm[len++] = '\\';
            }
            memcpy(norm + len, p, (size_t)n);
            len += n;
        }
        p = *end != 0 ? end + 1 : end;
    }
    norm[len] = 0;
    // Must happen before hashing; with the flag set, names differing only in ASCII case lead to
    // the same record.
    if (c->Flags & kFlagUpperCase) {
        Zyl_StrUpper(norm);
    }
    *hash = (int32_t)Zyl_Crc32(norm, len);
    return 1;
}

// Positions the file at the record's data. 1 and *stored when found.
static int Ffs_InternalFind(FfsContainer *c, int32_t hash, int64_t *dataAt, int32_t *stored) {
    uint8_t rec[8];
    int64_t here = 0;
    // Tries the record at the current file position first. Asking for files in archive order thus
    // needs no search, as loading one record leaves the file at the end of its data.
    if ((c->Flags & kFlagSequential) && File_Tell(c->File, &here)) {
        if (Ffs_InternalReadAt(c, here, rec, 8) && Ffs_InternalLe32(rec) == hash) {
            *stored = Ffs_InternalLe32(rec + 4);
            *dataAt = here + 8;
            return *stored > 0 && *stored <= c->FileSize - *dataAt;
        }
        // One miss turns sequential lookup off until the next open, and this call goes on with the
        // table.
        c->Flags &= ~kFlagSequential;
    }
    int lo = 0, hi = c->EntryCount - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        // The hashes compare as signed numbers, so the table must be in signed order: 0xFFFFFFFF
        // counts as -1 and comes before 1.
        if (c->Table[mid].Hash == hash) {
            int64_t at = c->Table[mid].Position;
            // The record repeats its hash, which catches a table entry that points to the wrong
            // place.
            if (!Ffs_InternalReadAt(c, at, rec, 8) || Ffs_InternalLe32(rec) != hash) {
                Zyl_Print("FFS: Pos Fail %x != %x\n", Ffs_InternalLe32(rec), hash);
                return 0;
            }
            *stored = Ffs_InternalLe32(rec + 4);
            *dataAt = at + 8;
            // This limit also bounds the buffer that FfsContainer_Load allocates for the stored
            // bytes.
            if (*stored < 0 || *stored > c->FileSize - *dataAt) {
                Zyl_Print("FFS: stored size %d outside the file\n", *stored);
                return 0;
            }
            // A record with no data is reported as not found.
            return *stored > 0;
        }
        if (c->Table[mid].Hash < hash) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return 0;
}

static FfsCodecEntry *Ffs_InternalDetect(FfsContainer *c, const uint8_t *data, int length) {
    for (FfsCodecEntry *codec = c->Codecs; codec != nullptr; codec = codec->Next) {
        if (codec->Detect(codec->Context, data, length)) {
            return codec;
        }
    }
    // Null means that the bytes are taken as stored, without compression.
    return nullptr;
}

static int Ffs_InternalBypassPath(FfsContainer *c, const char *path, char *full) {
    // A result length other than the sum of both parts means that the joined path did not fit.
    // full must have room for kPathSize characters.
    if (Zyl_FormatString(full, kPathSize, "%s%s", c->BaseFolder, path) !=
        Zyl_StrLen(c->BaseFolder) + Zyl_StrLen(path)) {
        Zyl_Print("Unable to read from file '%s'\n", path);
        return 0;
    }
    return 1;
}

int FfsContainer_GetSize(FfsContainer *c, const char *path, int *size) {
    ZYL_CHECK_TAG(c, kFfsTag);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(size);
    *size = 0;
    char full[kPathSize];
    if (c->Bypass) {
        FileStruct *file = nullptr;
        int64_t bytes = 0;
        File_New(&file);
        // The size has to fit an int. An empty file succeeds here with size 0, unlike an empty
        // archive record.
        int ok = Ffs_InternalBypassPath(c, path, full) && File_Stat(file, full) &&
                 File_GetSize(file, &bytes) && bytes <= 0x7FFFFFFF;
        File_Delete(&file);
        *size = ok ? (int)bytes : 0;
        return ok;
    }
    int32_t hash = 0, stored = 0;
    int64_t at = 0;
    if (!c->Open || !Ffs_InternalHash(c, path, &hash)) {
        return 0;
    }
    Zyl_Print("Size [%.8X] [%s]\n", hash, path);
    if (!Ffs_InternalFind(c, hash, &at, &stored)) {
        return 0;
    }
    uint8_t peek[kPeekSize];
    int n = stored < kPeekSize ? stored : kPeekSize;
    if (!Ffs_InternalReadAt(c, at, peek, n)) {
        Zyl_Print("Unable to peek into compressed data\n");
        return 0;
    }
    // Going back to the record's header lets a following FfsContainer_Load of the same path find
    // it sequentially.
    File_SetPosition(c->File, at - 8); // the peek does not move the reader
    FfsCodecEntry *codec = Ffs_InternalDetect(c, peek, n);
    if (codec == nullptr) {
        *size = stored;
        return 1;
    }
    // The decoded size is only the archive's claim, so it is limited before a caller allocates
    // that much.
    if (!codec->GetSize(codec->Context, peek, n, size) || *size < 0 || *size > kMaxDecodedSize) {
        Zyl_Print("[%s] Unable to get size\n", codec->Name);
        *size = 0;
        return 0;
    }
    return 1;
}

static int Ffs_InternalLoadBypass(FfsContainer *c, const char *path, uint8_t *buffer, int size) {
    char full[kPathSize];
    if (!Ffs_InternalBypassPath(c, path, full)) {
        return 0;
    }
    FileStruct *file = nullptr;
    File_New(&file);
    File_SetOpenRetries(file, 1);
    int count = 0;
    int64_t bytes = -1;
    // The file must have exactly the size asked for; a larger one is refused, not cut. An empty
    // file needs no read.
    int ok = File_Open(file, full, FILE_MODE_READ | FILE_MODE_SHARE_READ) &&
             File_GetSize(file, &bytes) && bytes == size &&
             (size == 0 || (File_Read(file, buffer, size, &count) && count == size));
    File_Close(file);
    File_Delete(&file);
    if (!ok) {
        Zyl_Print("Unable to read from file '%s'\n", full);
    }
    return ok;
}

static int Ffs_InternalDecode(FfsContainer *c, const uint8_t *data, int stored, uint8_t *buffer,
                              int size) {
    // Detection now sees the whole record. A codec must decide as it did on the leading bytes, or
    // the size reported earlier will not match.
    FfsCodecEntry *codec = Ffs_InternalDetect(c, data, stored);
    if (codec == nullptr) {
        if (stored != size) {
            Zyl_Print("Incompatible sizes (%d != %d)\n", stored, size);
            return 0;
        }
        memcpy(buffer, data, (size_t)size);
        return 1;
    }
    int decoded = 0;
    if (!codec->GetSize(codec->Context, data, stored, &decoded)) {
        Zyl_Print("[%s] Unable to get size\n", codec->Name);
        return 0;
    }
    // Checked before decoding because the codec writes into a buffer of exactly size bytes.
    if (decoded != size) {
        Zyl_Print("[%s] Memory size not same (%d != %d)\n", codec->Name, decoded, size);
        return 0;
    }
    if (!codec->Decompress(codec->Context, data, stored, buffer, size)) {
        Zyl_Print("[%s] Failed to decompress\n", codec->Name);
        return 0;
    }
    return 1;
}

int FfsContainer_Load(FfsContainer *c, const char *path, uint8_t *buffer, int size) {
    ZYL_CHECK_TAG(c, kFfsTag);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(buffer);
    if (size < 0) {
        return 0;
    }
    if (c->Bypass) {
        return Ffs_InternalLoadBypass(c, path, buffer, size);
    }
    int32_t hash = 0, stored = 0;
    int64_t at = 0;
    if (!c->Open || !Ffs_InternalHash(c, path, &hash)) {
        return 0;
    }
    Zyl_Print("Load [%.8X] [%s]\n", hash, path);
    if (!Ffs_InternalFind(c, hash, &at, &stored)) {
        return 0;
    }
    // The whole stored record is held in memory while it is decoded, and released on success and
    // failure alike. After a failure the caller's buffer may be partly written.
    uint8_t *data = static_cast<uint8_t *>(ZYL_ALLOC(stored));
    int ok = Ffs_InternalReadAt(c, at, data, stored);
    if (!ok) {
        Zyl_Print("Unable to read from file '%s'\n", path);
    }
    ok = ok && Ffs_InternalDecode(c, data, stored, buffer, size);
    ZYL_FREE(data, stored);
    return ok;
}
