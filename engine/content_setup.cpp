// Building a content: loading its metafile (file, URL or memory), reading the
// root and "info" keys, laying out files and pieces, and a plain download URL.
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/oshelper.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/content_internal.h"
#include "engine/filelist.h"
#include "engine/metafile.h"
#include "engine/metafile_internal.h"
#include "engine/storage.h"
#include "engine/urllist.h"

// Pieces above 64 MiB occur in no real metafile; a piece is requested and checked
// whole, so its size bounds the memory and work one piece may cost.
static const int64_t kMaxPieceLength = INT64_C(64) * 1024 * 1024;

extern const char Content_Tag[];

#define CONTENT_INFO(...) Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define CONTENT_WARN(...) Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define CONTENT_ERROR(...) Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, __VA_ARGS__)

// Lengths are compared before the text, so a key that merely starts with the name does not match.
// Case is ignored: "Info" and "info" are the same key here. A key that is not a string matches
// nothing and ends up in the caller's unknown-field warning.
static int InternalKeyIs(MetaFileMemberStruct *key, const char *name) {
    return key->Type == METAFILE_TYPE_STRING && key->Length == Zyl_StrLen(name) &&
           Zyl_StrEqualNoCase(MetaFile_TextOf(key), name);
}

// Gives "" instead of null, so callers can log, copy or parse the text of a member of any type
// without a check of their own.
static const char *InternalText(MetaFileMemberStruct *m) {
    const char *text = MetaFile_TextOf(m);
    return text ? text : "";
}

// The clock is read in whole minutes, so the result is a multiple of 60. The cast comes before the
// multiplication to keep the product from overflowing 32 bits.
static int64_t InternalNow(void) {
    int32_t minutes = 0;
    Zyl_GetLocalMinutes(&minutes);
    return (int64_t)minutes * 60;
}

// First step of Content_Setup. The creation date set here is only a default, which a "creation
// date" key replaces later. The piece length is left as it was, so a metafile without "piece
// length" is laid out with the earlier value.
int Content_Reset(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    content->CheckProgress = 0;
    content->BytesLeft = 0;
    content->BytesExcluded = 0;
    content->CreationDate = InternalNow();
    FileList_Reset(content->FileList);
    FileList_SetPieceLength(content->FileList, content->PieceLength);
    return 1;
}

// Sorts each piece into one of three cases: unwanted counts as excluded, even when held; wanted
// but not held counts as left; wanted and held counts as neither. With pieces of 262144, 262144
// and 1000 bytes, the first held and the last unwanted, left is 262144 and excluded is 1000.
int Content_Recount(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    // Bytes left is read for display from other threads: counted aside and
    // stored whole, never seen half-counted.
    int64_t left = 0, excluded = 0;
    for (int i = 0; i < content->PieceCount; i++) {
        int size = 0;
        Content_GetPieceSize(content, i, &size);
        if (!Bitfield_Test(content->Wanted, i))
            excluded += size;
        else if (!Bitfield_Test(content->Held, i))
            left += size;
    }
    content->BytesExcluded = excluded;
    __atomic_store_n(&content->BytesLeft, left, __ATOMIC_RELAXED);
    return 1;
}

// ---------------------------------------------------------------------------
// Metainfo keys
// ---------------------------------------------------------------------------

// "announce-list" and "reliable-list": a list of non-empty lists of URLs.
static int InternalReadUrlLists(MetaFileMemberStruct *value, URLListStruct *list,
                                ZylFormat<int, const char *> line, const char *failure) {
    // A value of another type is passed over and the metafile still loads, whereas an empty list
    // below refuses it.
    if (value->Type != METAFILE_TYPE_LIST)
        return 1;
    if (MetaFile_ChildOf(value) == nullptr) {
        CONTENT_ERROR("%s", failure);
        return 0;
    }
    for (MetaFileMemberStruct *inner = MetaFile_ChildOf(value); inner; inner = inner->Next) {
        // One bad or empty inner list refuses the whole metafile. URLs added before it stay in the
        // list until Content_ParseMetaInfo clears it at the next parse.
        if (inner->Type != METAFILE_TYPE_LIST || MetaFile_ChildOf(inner) == nullptr) {
            CONTENT_ERROR("%s", failure);
            return 0;
        }
        for (MetaFileMemberStruct *url = MetaFile_ChildOf(inner); url; url = url->Next) {
            // Entries that are not strings are skipped without failing. The grouping into inner
            // lists is not kept: the URLs of all groups go into the one list.
            if (url->Type != METAFILE_TYPE_STRING)
                continue;
            (Alert_Log)(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, line.Text, url->Length,
                        InternalText(url));
            URLList_Add(InternalText(url), list);
        }
    }
    return 1;
}

// "reliable-list-id": each inner list gives ids to the reliable entries in order.
static int InternalReadIdLists(ContentStruct *content, MetaFileMemberStruct *value) {
    // Ids are matched to entries by position alone, so the reliable list must already be filled
    // when this key is reached. Root keys are handled in the order the metafile holds them, and in
    // sorted order "reliable-list" does come before "reliable-list-id".
    if (value->Type != METAFILE_TYPE_LIST)
        return 1;
    if (MetaFile_ChildOf(value) == nullptr) {
        CONTENT_ERROR("Unable to get child for id list");
        return 0;
    }
    for (MetaFileMemberStruct *inner = MetaFile_ChildOf(value); inner; inner = inner->Next) {
        if (inner->Type != METAFILE_TYPE_LIST || MetaFile_ChildOf(inner) == nullptr) {
            CONTENT_ERROR("Unable to get child for id list");
            return 0;
        }
        // Each inner list starts again at the first reliable entry, so a second one sets ids on
        // the same entries as the first.
        URLListMemberStruct *entry = nullptr;
        URLList_GetFirst(content->ReliableList, &entry);
        // Ends when either side runs out: surplus ids are ignored and surplus entries get no id
        // from this list.
        for (MetaFileMemberStruct *id = MetaFile_ChildOf(inner); id && entry; id = id->Next) {
            URLListMember_SetId(entry, InternalText(id));
            URLListMember_GetNext(entry, &entry);
        }
    }
    return 1;
}

// Parses the value's text whatever its type and logs both the text and the number made of it.
// Returns 1 even when the text cannot be read as a flag, so a bad flag never refuses the metafile.
static int InternalReadFlag(MetaFileMemberStruct *value, ZylFormat<int, const char *, int> line,
                            int *flag) {
    Zyl_ParseBool(InternalText(value), flag, 0);
    (Alert_Log)(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, line.Text, value->Length,
                InternalText(value), *flag);
    return 1;
}

// The digests come as one string of 20 bytes per piece, in piece order: 60 bytes describe 3
// pieces, 50 bytes are refused. An empty string passes here and gives a piece count of 0, which
// Content_SetupFiles then compares with the total file length.
static int InternalReadPieces(ContentStruct *content, MetaFileMemberStruct *value) {
    CONTENT_INFO("Hash (%d pieces)", value->Length);
    if (value->Type != METAFILE_TYPE_STRING || value->Length % 20 != 0) {
        CONTENT_ERROR("Hash lookup size invalid (%d mod %d)", value->Length, 20);
        return 0;
    }
    // The table is allocated to exactly the value's length, and a failed allocation is fatal, so
    // the result is copied into without a null check.
    memcpy(Content_NewPieceTable(content, value->Length), MetaFile_TextOf(value),
           (size_t)value->Length);
    return 1;
}

// Reads the piece data and flags of the info dictionary. Its children form one chain in which keys
// and values alternate, so the loop moves two members at a time; a last key without a value ends
// it without an error.
static int InternalReadInfo(ContentStruct *content, MetaFileMemberStruct *info) {
    if (MetaFile_ChildOf(info) == nullptr) {
        CONTENT_ERROR("Unable to get child for peer list");
        return 0;
    }
    MetaFileMemberStruct *key = MetaFile_ChildOf(info);
    for (MetaFileMemberStruct *value = key->Next; key && value;
         key = value->Next, value = key ? key->Next : nullptr) {
        // These keys describe the files. They are skipped here to keep them out of the
        // unknown-field warning; Content_SetupFiles hands the whole metafile to the file list
        // afterwards.
        if (InternalKeyIs(key, "length") || InternalKeyIs(key, "md5sum") ||
            InternalKeyIs(key, "name") || InternalKeyIs(key, "files")) {
            continue;
        } else if (InternalKeyIs(key, "piece length")) {
            CONTENT_INFO("Piece Length %d:[%s]", value->Length, InternalText(value));
            int64_t length = 0;
            // The type is tested first, so only an integer's text is parsed. The accepted range is
            // 1 to 67108864: zero would break the division in Content_SetupFiles, and the upper
            // bound makes the cast to int below lossless.
            if (value->Type != METAFILE_TYPE_INTEGER ||
                !Zyl_ParseInt64(MetaFile_TextOf(value), &length) || length <= 0 ||
                length > kMaxPieceLength) {
                CONTENT_ERROR("Piece length invalid [%s]", InternalText(value));
                return 0;
            }
            Content_SetPieceLength(content, (int)length);
        } else if (InternalKeyIs(key, "pieces")) {
            if (!InternalReadPieces(content, value))
                return 0;
        } else if (InternalKeyIs(key, "private")) {
            InternalReadFlag(value, "Private %d:[%s (%d)]", &content->Private);
        } else if (InternalKeyIs(key, "closed")) {
            InternalReadFlag(value, "Closed %d:[%s (%d)]", &content->Closed);
        } else {
            // An unknown field is only logged, yet it still counts in the info hash, which is
            // taken over the encoded bytes of the whole dictionary.
            CONTENT_WARN("Unknown info field [T:%d] %d:[%s]", key->Type, key->Length,
                         InternalText(key));
        }
    }
    return 1;
}

static void InternalReadDate(ContentStruct *content, MetaFileMemberStruct *value) {
    content->CreationDate = Zyl_AtoI64(InternalText(value));
    int hour = 0, minute = 0, month = 0, day = 0, year = 0;
    char when[64] = "";
    int64_t minutes = content->CreationDate / 60;
    // The date is kept whatever its value; this only decides whether it can be shown. A negative
    // or too large minute count would not survive the cast to 32 bits, so the text then stays
    // empty.
    if (minutes >= 0 && minutes <= INT32_MAX &&
        Zyl_MinutesToDate((int32_t)minutes, &hour, &minute, &month, &day, &year)) {
        Zyl_FormatString(when, sizeof when, "%d-%d-%d %d:%d", year + 1900, month + 1, day, hour,
                         minute);
    }
    CONTENT_INFO("Creation date set to %I64d (%s)", content->CreationDate, when);
}

// One root key and its value; 0 refuses the metafile.
static int InternalReadRootKey(ContentStruct *content, MetaFileMemberStruct *key,
                               MetaFileMemberStruct *value, int *haveInfo) {
    // Taken before the value's type is known. Branches that need a certain type test it themselves
    // or leave that to the function they call.
    const char *text = InternalText(value);
    if (InternalKeyIs(key, "announce")) {
        if (value->Type == METAFILE_TYPE_STRING && value->Length > 0)
            URLList_Add(text, content->TrackerList);
        CONTENT_INFO("Announce URL %d:[%s]", value->Length, text);
    } else if (InternalKeyIs(key, "reliable")) {
        URLList_Add(text, content->ReliableList);
        CONTENT_INFO("Reliable URL %d:[%s]", value->Length, text);
        // Keeps the first "reliable" URL only; later ones join the list but do not replace it.
        // URLs from "reliable-list" never get here.
        if (content->FirstReliable[0] == 0)
            Zyl_StrCopy(content->FirstReliable, text, sizeof content->FirstReliable);
    } else if (InternalKeyIs(key, "reliable-id")) {
        URLListMemberStruct *last = nullptr;
        // The id goes to whichever reliable entry is last at this moment, so the key has to follow
        // the URL it belongs to. An empty id, or an id with no entry yet, is ignored.
        if (value->Length > 0 && URLList_GetLast(content->ReliableList, &last)) {
            URLListMember_SetId(last, text);
            const char *url = nullptr;
            URLListMember_GetURLPointer(last, &url);
            CONTENT_INFO("Reliable URL %d:[%s] id[%s]", value->Length, url, text);
        }
    } else if (InternalKeyIs(key, "creation date")) {
        InternalReadDate(content, value);
    } else if (InternalKeyIs(key, "comment")) {
        CONTENT_INFO("Comment %d:[%s]", value->Length, text);
    } else if (InternalKeyIs(key, "created by")) {
        CONTENT_INFO("Created By %d:[%s]", value->Length, text);
    } else if (InternalKeyIs(key, "announce-list")) {
        return InternalReadUrlLists(value, content->TrackerList, "Announcement List URL %d:[%s]",
                                    "Unable to get child for announce-list");
    } else if (InternalKeyIs(key, "reliable-list")) {
        return InternalReadUrlLists(value, content->ReliableList, "Reliable List URL %d:[%s]",
                                    "Unable to get child for reliable list");
    } else if (InternalKeyIs(key, "reliable-list-id")) {
        return InternalReadIdLists(content, value);
    } else if (InternalKeyIs(key, "info")) {
        // The info hash must name exactly the files that are read: one info
        // dictionary, taken from its encoded bytes.
        if (value->Type != METAFILE_TYPE_DICTIONARY || *haveInfo) {
            CONTENT_ERROR("%s",
                          *haveInfo ? "Duplicate info field" : "Info field is not a dictionary");
            return 0;
        }
        *haveInfo = 1;
        // Hashed before the dictionary is read. If reading then fails, the hash fields are already
        // filled, but the 0 returned makes the setup fail as a whole.
        MetaFile_GetMemberSHA1(value, content->InfoHash);
        Content_HashToText(content->InfoHash, content->InfoHashText, sizeof content->InfoHashText);
        return InternalReadInfo(content, value);
    } else {
        CONTENT_WARN("Unknown root field [T:%d] %d:[%s]", key->Type, key->Length,
                     InternalText(key));
    }
    return 1;
}

// Needs the metafile already loaded, as Content_Setup does first. Fills the URL lists, info hash,
// piece length and piece table, which Content_SetupFiles builds on.
int Content_ParseMetaInfo(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    // Emptied first so that a repeated setup does not add its URLs to those of the earlier one.
    URLList_Clear(content->TrackerList);
    URLList_Clear(content->ReliableList);
    content->FirstReliable[0] = 0;
    MetaFileMemberStruct *root = nullptr, *key = nullptr;
    if (!MetaFile_GetFirstMember(content->MetaFile, &root)) {
        CONTENT_ERROR("Unable to get first member from buffer");
        return 0;
    }
    if (root->Type != METAFILE_TYPE_DICTIONARY) {
        CONTENT_ERROR("Unexpected first member type [%d]", root->Type);
        return 0;
    }
    if (!MetaFile_GetFirstChild(root, &key)) {
        CONTENT_ERROR("Unable to get child");
        return 0;
    }
    int haveInfo = 0;
    for (MetaFileMemberStruct *value = key->Next; key && value;
         key = value->Next, value = key ? key->Next : nullptr) {
        if (!InternalReadRootKey(content, key, value, &haveInfo))
            return 0;
    }
    // Without an info dictionary there would be no new hash or piece table, and values from an
    // earlier setup could pass for this one's.
    if (!haveInfo) {
        CONTENT_ERROR("Metafile has no info dictionary");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Files and pieces
// ---------------------------------------------------------------------------

int Content_ResetPieceStates(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    // The piece count must be final before this call. Sizing comes before clearing and setting, so
    // that those act on fields of the new size.
    Bitfield_SetSize(content->Held, content->PieceCount);
    Bitfield_SetSize(content->Wanted, content->PieceCount);
    Bitfield_SetSize(content->Checked, content->PieceCount);
    Bitfield_SetSize(content->Aux, content->PieceCount);
    Bitfield_ClearAll(content->Held);
    Bitfield_ClearAll(content->Checked);
    Bitfield_ClearAll(content->Aux);
    Bitfield_SetAll(content->Wanted);
    return 1;
}

int Content_SetupFiles(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    // The number of digests sets the piece count; the file lengths are only checked against it
    // further down.
    content->PieceCount = content->PieceTableSize / 20;
    // A slice may not be larger than a piece: with pieces of 8192 bytes the default slice of 16384
    // drops to 8192. The field is written directly because Content_SetSliceSize refuses values
    // below 4096, which a very small piece length can require.
    if (content->PieceLength < content->SliceSize) {
        content->SliceSize = content->PieceLength;
        CONTENT_INFO("Slice size set to %d", content->SliceSize);
    }
    if (!FileList_ParseMetaFile(content->FileList, content->MetaFile))
        return 0;
    FileList_Dump(content->FileList);
    Content_ResetPieceStates(content);
    int64_t total = 0;
    FileList_GetTotalLength(content->FileList, &total);
    // Division rounded up, so a short last piece counts as one. With 600000 bytes and pieces of
    // 262144, two whole pieces leave 75712 bytes, so 3 are needed. A count that differs would
    // leave data without a digest or digests without data.
    int64_t needed = total / content->PieceLength + (total % content->PieceLength != 0);
    if (needed != content->PieceCount) {
        CONTENT_ERROR("Mismatch on partial left [%I64d != %d]", needed, content->PieceCount);
        return 0;
    }
    // A metafile that lists its files keeps its folder, even around one file.
    int count = 0;
    FileList_GetCount(content->FileList, &count);
    FileListMemberStruct *first = nullptr;
    // A lone file without a folder of its own is described by Name with an empty Path; anything
    // else by Path with an empty Name. Content_ScanExisting relies on this: a non-empty Name
    // replaces the path of the only member, an empty one leaves member paths alone.
    if (count == 1 && FileList_GetDirectoryOwned(content->FileList) == 0 &&
        FileList_FirstMember(content->FileList, &first)) {
        char path[FILELIST_TEXT_SIZE];
        FileList_GetMemberPath(first, path);
        Zyl_StrCopy(content->Name, path, sizeof content->Name);
        content->Path[0] = 0;
    } else {
        // The directory the metafile names (checked to be one plain name).
        char directory[CONTENT_TEXT_SIZE];
        FileList_GetDirectory(content->FileList, directory, sizeof directory);
        Content_SetPath(content, directory);
        content->Name[0] = 0;
    }
    // Runs last because it needs the piece count, the piece length and the fresh bit fields. With
    // every piece wanted and none held, bytes left starts at the full size and excluded at 0.
    return Content_Recount(content);
}

// The steps depend on each other: load the metafile, parse its keys, then lay out files and pieces
// from the parsed table and piece length. Any failure returns 0 at once without undoing the steps
// already done.
int Content_Setup(ContentStruct *content) {
    ZYL_CHECK_TAG(content, Content_Tag);
    Content_Reset(content);
    int ok = 0;
    switch (content->SourceType) {
    case CONTENT_SOURCE_METAFILE:
        Zyl_GetFileName(content->SourceText, content->SourceFileName,
                        sizeof content->SourceFileName, 0);
        ok = MetaFile_Load(content->MetaFile, content->SourceText);
        if (!ok)
            CONTENT_ERROR("Unable to load meta file [%s]", content->SourceText);
        break;
    case CONTENT_SOURCE_DIRECTORY:
        CONTENT_ERROR("You cannot initialize from a directory");
        break;
    case CONTENT_SOURCE_URL:
        ok = Content_LoadFromURL(content);
        break;
    // The caller's bytes are read here, so they must still be valid at this call. A null buffer is
    // refused before the loader sees it.
    case CONTENT_SOURCE_BUFFER:
        ok = content->SourceBuffer &&
             MetaFile_LoadBuffer(content->MetaFile, content->SourceBuffer, content->SourceLength);
        if (!ok)
            CONTENT_ERROR("Unable to load meta file buffer[%p]",
                          (const void *)content->SourceBuffer);
        break;
    // Type 5 also ends here: a plain download URL has no metafile to parse and is set up by
    // Content_SetupFromURL.
    default:
        CONTENT_ERROR("Unknown source type (%d)", content->SourceType);
        break;
    }
    if (!ok)
        return 0;
    CONTENT_INFO("Source filename set to %d:[%s]", content->SourceType, content->SourceFileName);
    char extension[STORAGE_EXTENSION_SIZE] = "";
    StorageStruct *storage = nullptr;
    FileList_GetStorage(content->FileList, &storage);
    if (storage && Storage_GetPartialExtension(storage, extension, sizeof extension) &&
        extension[0]) {
        CONTENT_INFO("Partial files will have extension [%s]", extension);
    }
    if (!Content_ParseMetaInfo(content)) {
        CONTENT_ERROR("Unable to process meta info");
        return 0;
    }
    if (!Content_SetupFiles(content)) {
        CONTENT_ERROR("Unable to setup filesystem");
        return 0;
    }
    // Hashes the 20 raw bytes of the info hash, not its hex text. This has to follow the parse
    // that fills them, and a failure here fails the setup.
    return Content_HashBuffer(content->InfoHash, content, content->InfoHashDigest, 20);
}

int Content_Open(ContentStruct *content) {
    return Content_Setup(content);
}
