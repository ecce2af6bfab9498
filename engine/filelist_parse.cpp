// Reads a metafile's root and "info" keys into the file list. Untrusted input:
// lengths are checked for sign and overflow, names and path components must be
// plain names, and two files may not share a path (ignoring case).
#include <cstring>

#include "core/alert.h"
#include "core/zyl.h"
#include "engine/filelist.h"
#include "engine/filelist_internal.h"
#include "engine/metafile.h"
#include "engine/metafile_internal.h"

extern const char FileList_Tag[];

#define FILELIST_INFO(...) Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define FILELIST_WARN(...) Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define FILELIST_ERROR(...) Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, __VA_ARGS__)

// A path already listed: the hash of its text and the metafile's path
// list it was joined from (the tree does not change during the walk).
struct ListedPath {
    uint32_t Hash;
    MetaFileMemberStruct *List; // null: free slot
};

struct ParseState {
    FileListStruct *List;
    MetaFileStruct *Doc;
    char Name[FILELIST_TEXT_SIZE];
    int HaveName;
    int NoFolder; // the name was "." or empty: a multi-file content without a folder
    int64_t OneLength;
    int HaveLength;
    int HaveFiles;
    int HaveInfo;
    // Paths already listed, by the hash of their text: open addressing, at most
    // seven eighths full, probed linearly (a probe compares hashes only, four
    // slots to a cache line).
    ListedPath *Listed;
    int ListedCapacity; // a power of two
    int ListedCount;
};

// A member's text, or "" for containers.
static const char *InternalText(MetaFileMemberStruct *m) {
    const char *text = MetaFile_TextOf(m);
    return text ? text : "";
}

static int InternalKeyIs(MetaFileMemberStruct *key, const char *name) {
    return key->Type == METAFILE_TYPE_STRING && key->Length == Zyl_StrLen(name) &&
           Zyl_StrEqualNoCase(MetaFile_TextOf(key), name);
}

// A plain name: not empty, not "." or "..", no separator, drive colon or zero byte.
static int InternalValidName(const char *text, int length) {
    if (length <= 0 || Zyl_StrLen(text) != length)
        return 0;
    if (Zyl_StrEqual(text, ".") || Zyl_StrEqual(text, ".."))
        return 0;
    for (int i = 0; i < length; i++) {
        if (text[i] == '/' || text[i] == '\\' || text[i] == ':')
            return 0;
    }
    return 1;
}

// A non-negative decimal length from an integer member.
static int InternalReadLength(MetaFileMemberStruct *value, int64_t *length) {
    *length = 0;
    if (value->Type != METAFILE_TYPE_INTEGER || !Zyl_ParseInt64(MetaFile_TextOf(value), length) ||
        *length < 0) {
        FILELIST_ERROR("File length invalid [%s]", InternalText(value));
        return 0;
    }
    return 1;
}

static void InternalUnknown(const char *what, MetaFileMemberStruct *key) {
    FILELIST_WARN("Unknown %s field [T:%d] %d:[%s]", what, key->Type, key->Length,
                  InternalText(key));
}

static uint32_t InternalHash(const char *text) {
    return Zyl_HashSpread(Zyl_StrFnv1a(text)); // the low bits pick the slot
}

// Makes room for `more` paths besides those listed, keeping the table at most
// seven eighths full.
static void InternalReserve(ParseState *s, int more) {
    int64_t wanted = ((int64_t)s->ListedCount + more) * 8 / 7 + 1;
    if (wanted <= s->ListedCapacity)
        return;
    int capacity = 16;
    while (capacity < wanted)
        capacity *= 2;
    ListedPath *table =
        static_cast<ListedPath *>(ZYL_ALLOC((int64_t)capacity * sizeof(ListedPath)));
    for (int i = 0; i < s->ListedCapacity; i++) {
        if (s->Listed[i].List == nullptr)
            continue;
        uint32_t at = s->Listed[i].Hash & (uint32_t)(capacity - 1);
        while (table[at].List)
            at = (at + 1) & (uint32_t)(capacity - 1);
        table[at] = s->Listed[i];
    }
    if (s->Listed)
        ZYL_FREE(s->Listed, (int64_t)s->ListedCapacity * sizeof(ListedPath));
    s->Listed = table;
    s->ListedCapacity = capacity;
}

// Lists the path joined from list; 0 when an equal one is listed already. The
// names hold no separator, so equal paths are equal texts; letters keep their
// case: two names that differ only in case are two files on this system's disks.
static int InternalListPath(ParseState *s, MetaFileMemberStruct *list, const char *path) {
    InternalReserve(s, 1);
    uint32_t hash = InternalHash(path);
    uint32_t mask = (uint32_t)(s->ListedCapacity - 1);
    uint32_t at = hash & mask;
    for (; s->Listed[at].List; at = (at + 1) & mask) {
        if (s->Listed[at].Hash != hash)
            continue;
        char other[FILELIST_TEXT_SIZE];
        MetaFile_GetPath(s->Doc, s->Listed[at].List, other); // joined once before: fits
        if (Zyl_StrEqual(other, path))
            return 0;
    }
    s->Listed[at].Hash = hash;
    s->Listed[at].List = list;
    s->ListedCount++;
    return 1;
}

// The path list of one "files" entry: every component a plain name, the joined
// text within its buffer and not listed before.
static int InternalReadPath(ParseState *s, MetaFileMemberStruct *value, char *path) {
    if (value->Type != METAFILE_TYPE_LIST || MetaFile_ChildOf(value) == nullptr) {
        FILELIST_ERROR("File path invalid [T:%d]", value->Type);
        return 0;
    }
    for (MetaFileMemberStruct *c = MetaFile_ChildOf(value); c; c = c->Next) {
        if (c->Type == METAFILE_TYPE_STRING && !InternalValidName(MetaFile_TextOf(c), c->Length)) {
            FILELIST_ERROR("File path component invalid [%s]", MetaFile_TextOf(c));
            return 0;
        }
    }
    if (!MetaFile_GetPath(s->Doc, value, path))
        return 0;
    FILELIST_INFO("Path name [%s]", path);
    if (!InternalListPath(s, value, path)) {
        FILELIST_ERROR("Duplicate file path [%s]", path);
        return 0;
    }
    return 1;
}

static int InternalReadFileEntry(ParseState *s, MetaFileMemberStruct *entry) {
    FileListStruct *list = s->List;
    if (entry->Type != METAFILE_TYPE_DICTIONARY || MetaFile_ChildOf(entry) == nullptr) {
        FILELIST_ERROR("Unable to get child for file list");
        return 0;
    }
    FileListMemberStruct *m = nullptr;
    FileList_AddMember(&m, list);
    int haveLength = 0, havePath = 0;
    MetaFileMemberStruct *key = MetaFile_ChildOf(entry);
    for (MetaFileMemberStruct *value = key->Next; key && value;
         key = value->Next, value = key ? key->Next : nullptr) {
        if (InternalKeyIs(key, "length")) {
            FILELIST_INFO("File Length %d:[%s]", value->Length, InternalText(value));
            if (!InternalReadLength(value, &m->Length))
                return 0;
            if (m->Length > INT64_MAX - list->TotalLength) {
                FILELIST_ERROR("Total length overflows [%s]", MetaFile_TextOf(value));
                return 0;
            }
            m->Offset = list->TotalLength;
            list->TotalLength += m->Length;
            haveLength = 1;
        } else if (InternalKeyIs(key, "md5sum")) {
            FILELIST_INFO("MD5 Sum %d:[%s]", value->Length, InternalText(value));
        } else if (InternalKeyIs(key, "path")) {
            char path[FILELIST_TEXT_SIZE];
            if (!InternalReadPath(s, value, path))
                return 0;
            FileList_SetMemberName(m, path);
            FileList_SetMemberPath(m, path);
            havePath = 1;
        } else {
            InternalUnknown("files", key);
        }
    }
    if (!haveLength || !havePath) {
        FILELIST_ERROR("File entry without %s", haveLength ? "path" : "length");
        return 0;
    }
    return 1;
}

static int InternalReadFiles(ParseState *s, MetaFileMemberStruct *value) {
    if (value->Type != METAFILE_TYPE_LIST)
        return 1;
    if (MetaFile_ChildOf(value) == nullptr) {
        FILELIST_ERROR("Unable to get child for file list");
        return 0;
    }
    s->HaveFiles = 1;
    int entries = 0;
    for (MetaFileMemberStruct *entry = MetaFile_ChildOf(value); entry; entry = entry->Next)
        entries++;
    InternalReserve(s, entries);
    for (MetaFileMemberStruct *entry = MetaFile_ChildOf(value); entry; entry = entry->Next) {
        if (!InternalReadFileEntry(s, entry))
            return 0;
    }
    // Piece ranges once the offsets are known.
    return FileList_UpdateOffsets(s->List);
}

static int InternalReadInfo(ParseState *s, MetaFileMemberStruct *info) {
    if (MetaFile_ChildOf(info) == nullptr) {
        FILELIST_ERROR("Unable to get child for peer list");
        return 0;
    }
    MetaFileMemberStruct *key = MetaFile_ChildOf(info);
    for (MetaFileMemberStruct *value = key->Next; key && value;
         key = value->Next, value = key ? key->Next : nullptr) {
        const char *text = InternalText(value);
        if (InternalKeyIs(key, "piece length") || InternalKeyIs(key, "pieces") ||
            InternalKeyIs(key, "private")) {
            continue;
        } else if (InternalKeyIs(key, "length")) {
            FILELIST_INFO("File Length %d:[%s]", value->Length, text);
            if (!InternalReadLength(value, &s->OneLength))
                return 0;
            s->HaveLength = 1;
        } else if (InternalKeyIs(key, "md5sum")) {
            FILELIST_INFO("MD5 Sum %d:[%s]", value->Length, text);
            Zyl_StrCopy(s->List->Md5, text, sizeof s->List->Md5);
        } else if (InternalKeyIs(key, "name")) {
            FILELIST_INFO("File name %d:[%s]", value->Length, text);
            // "." or nothing: the files go straight into the output folder
            // (allowed only for a list of files, checked at the end).
            s->NoFolder = value->Type == METAFILE_TYPE_STRING &&
                          Zyl_StrLen(text) == value->Length &&
                          (value->Length == 0 || Zyl_StrEqual(text, "."));
            if (s->NoFolder) {
                s->HaveName = 1;
                s->Name[0] = 0;
                continue;
            }
            if (value->Type != METAFILE_TYPE_STRING || !InternalValidName(text, value->Length) ||
                !Zyl_StrCopy(s->Name, text, sizeof s->Name)) {
                FILELIST_ERROR("File name invalid [%s]", text);
                return 0;
            }
            s->HaveName = 1;
        } else if (InternalKeyIs(key, "files")) {
            if (!InternalReadFiles(s, value))
                return 0;
        } else {
            InternalUnknown("info", key);
        }
    }
    return 1;
}

static int InternalReadRoot(ParseState *s, MetaFileMemberStruct *root) {
    static const char *const skipped[] = {"announce",    "creation date", "comment",
                                          "created by",  "announce-list", "reliable",
                                          "reliable-id", "reliable-list", "reliable-list-id"};
    MetaFileMemberStruct *key = MetaFile_ChildOf(root);
    for (MetaFileMemberStruct *value = key->Next; key && value;
         key = value->Next, value = key ? key->Next : nullptr) {
        int skip = 0;
        for (const char *name : skipped)
            skip |= InternalKeyIs(key, name);
        if (skip)
            continue;
        if (!InternalKeyIs(key, "info")) {
            InternalUnknown("root", key);
            continue;
        }
        if (value->Type != METAFILE_TYPE_DICTIONARY || s->HaveInfo) {
            FILELIST_ERROR("%s",
                           s->HaveInfo ? "Duplicate info field" : "Info field is not a dictionary");
            return 0;
        }
        s->HaveInfo = 1;
        if (!InternalReadInfo(s, value))
            return 0;
    }
    return 1;
}

// After the walk: the directory of a multi-file content, or its one file.
static int InternalFinish(ParseState *s) {
    FileListStruct *list = s->List;
    if (!s->HaveInfo || !s->HaveName) {
        FILELIST_ERROR("Metafile has no %s", s->HaveInfo ? "name" : "info dictionary");
        return 0;
    }
    if (s->HaveFiles && s->NoFolder) {
        list->Directory[0] = 0;
        list->DirectoryOwned = 0; // the output folder is not the content's to erase
        return 1;
    }
    if (s->NoFolder) {
        FILELIST_ERROR("File name invalid [.]");
        return 0;
    }
    if (s->HaveFiles) {
        Zyl_StrCopy(list->Directory, s->Name, sizeof list->Directory);
        if (!Zyl_StrAppend(list->Directory, "\\", sizeof list->Directory)) {
            FILELIST_ERROR("File name invalid [%s]", s->Name);
            return 0;
        }
        list->DirectoryOwned = 1;
        return 1;
    }
    if (!s->HaveLength) {
        FILELIST_ERROR("File entry without length");
        return 0;
    }
    FileListMemberStruct *m = nullptr;
    FileList_AddMember(&m, list);
    FileList_SetMemberName(m, s->Name);
    FileList_SetMemberPath(m, s->Name);
    m->Length = s->OneLength;
    return FileList_UpdateOffsets(list);
}

int FileList_ParseMetaFile(FileListStruct *list, MetaFileStruct *doc) {
    ZYL_CHECK_TAG(list, FileList_Tag);
    ZYL_CHECK_PTR(doc);
    list->TotalLength = 0;
    MetaFileMemberStruct *root = nullptr, *child = nullptr;
    if (!MetaFile_GetFirstMember(doc, &root)) {
        FILELIST_ERROR("Unable to get first member from buffer");
        return 0;
    }
    if (root->Type != METAFILE_TYPE_DICTIONARY) {
        FILELIST_ERROR("Unexpected first member type [%d]", root->Type);
        return 0;
    }
    if (!MetaFile_GetFirstChild(root, &child)) {
        FILELIST_ERROR("Unable to get child");
        return 0;
    }
    ParseState *s = ZYL_NEW(ParseState);
    s->List = list;
    s->Doc = doc;
    int result = InternalReadRoot(s, root) && InternalFinish(s);
    if (s->Listed)
        ZYL_FREE(s->Listed, (int64_t)s->ListedCapacity * sizeof(ListedPath));
    ZYL_FREE(s, sizeof(ParseState));
    return result;
}
