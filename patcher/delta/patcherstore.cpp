// Patch store reader. The table of contents is read whole into a dictionary of
// member records; member data is read strictly sequentially, one section at a
// time into a fixed buffer, crossing from one data file to the next. Every size,
// index and name that comes from the store is checked before it is used.
#include "patcher/delta/patcherstore.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/hashtable.h"
#include "core/oshelper.h"
#include "core/stopflag.h"
#include "core/thread.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "patcher/delta/zlibcompress.h"

#include <cstring>

// Parses a patch store's XML table of contents into records keyed by file name, then inflates one
// member at a time from the numbered data files. A caller opens the store, walks the members,
// opens one, inflates sections until the length comes back as 0, and closes that member before
// opening the next. The read cursor (data file, its number, position and section count) belongs to
// the store, not to the member, so two members cannot be read side by side. Ordinary failures
// return 0; misuse, such as a wrong buffer size, is fatal.
static const char kPatcherStoreTag[] = "patcherstore";

enum {
    kPathSize = 320,
    kTextSize = 4096,
    kStoreFileLimit = 2000000000,
    // With the delay below, a file that cannot be opened is tried 51 times with 50 sleeps, about
    // 12.5 seconds of waiting.
    kDefaultOpenRetries = 50,
    kRetryDelayMs = 250,
};

// One member of the table of contents (72 bytes in the stored form).
struct PatcherStoreMemberStruct {
    // Number of the data file that holds the first section; later sections may lie in the files
    // that follow it.
    int32_t FileIndex;
    int32_t DifferenceFile;
    uint8_t SourceHash[20];
    uint8_t ResultHash[20];
    // Position of the first section record, counted from the start of the data file, so it cannot
    // lie inside the header.
    int64_t Offset;
    int64_t FileSize;
    int32_t SectionCount;
};

// Owns the member records, the compressed buffer and the current data file. Folder and Name are
// the common prefix from which the table and data file paths are built.
struct PatcherStoreStruct {
    const char *Tag;
    char Folder[kPathSize];
    char Name[kPathSize];
    int Writable;              // never set when opened for reading
    HashTableStruct *Members;  // FileName -> PatcherStoreMemberStruct
    int StoreCount;            // data files listed in StoreList
    int64_t ListedSections;    // sections listed in StoreList (kept for reports)
    uint8_t *CompressedBuffer; // 2 x SectionSize bytes
    int CompressedBufferSize;
    int SectionSize;
    int64_t StoreFileLimit;
    FileStruct *DataFile; // current data file, null when none
    int DataFileNumber;
    int64_t DataFileSize;
    // Kept in step by hand with each read, and compared with DataFileSize to see when the next
    // data file is due.
    int64_t DataFilePosition;
    // Reset by MemberOpen and raised after each inflated section; the member is complete once it
    // reaches SectionCount.
    int SectionsRead; // of the current member
    int OpenRetries;
    PatcherStoreCallback ErrorCallback;
    void *ErrorData;
    PatcherStoreCallback LogCallback;
    void *LogData;
    int Deploy;
    char RefusedName[kPathSize]; // a member name the last open refused as unsafe; "" for none
};

// ---------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------

static void PatcherStore_InternalError(PatcherStoreStruct *s, const char *format, ...) {
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(text, (int)sizeof(text), format, args);
    va_end(args);
    if (s->ErrorCallback != nullptr) {
        s->ErrorCallback(s, s->ErrorData, text);
    } else {
        Zyl_Print("%s\n", text);
    }
}
// Defined after the function, so the definition itself is not expanded. The parentheses around the
// name in the body make the call reach the function, after ZYL_FORMAT_CHECK has seen the same
// arguments.
#define PatcherStore_InternalError(s, ...)                                                         \
    (ZYL_FORMAT_CHECK(__VA_ARGS__), (PatcherStore_InternalError)(s, __VA_ARGS__))

static void PatcherStore_InternalLog(PatcherStoreStruct *s, const char *format, ...) {
    // Leaves before any formatting, so the log lines written for each section cost little when
    // nobody listens.
    if (s->LogCallback == nullptr) {
        return;
    }
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(text, (int)sizeof(text), format, args);
    va_end(args);
    s->LogCallback(s, s->LogData, text);
}
#define PatcherStore_InternalLog(s, ...)                                                           \
    (ZYL_FORMAT_CHECK(__VA_ARGS__), (PatcherStore_InternalLog)(s, __VA_ARGS__))

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int PatcherStore_Create(PatcherStoreStruct **store) {
    ZYL_CHECK_PTR(store);
    // Fields not set here must start as zero: MemberClose and InternalFreeBuffers decide by null
    // pointers whether there is something to release. The compressed buffer comes only with Open,
    // once the section size is known.
    PatcherStoreStruct *s = ZYL_NEW(PatcherStoreStruct);
    s->Tag = kPatcherStoreTag;
    HashTable_Create(&s->Members);
    s->SectionSize = PATCHERSTORE_DEFAULT_SECTION_SIZE;
    s->StoreFileLimit = kStoreFileLimit;
    s->OpenRetries = kDefaultOpenRetries;
    *store = s;
    return 1;
}

// The member record a node of the member table holds.
static PatcherStoreMemberStruct *PatcherStore_InternalNodeRecord(HashTableNodeStruct *node) {
    const char *key = nullptr;
    void *value = nullptr;
    HashTable_GetNodeData(&key, node, &value);
    return static_cast<PatcherStoreMemberStruct *>(value);
}

static void PatcherStore_InternalFreeMembers(PatcherStoreStruct *s) {
    // The table holds plain pointers to the records, so each record is freed through its node
    // before the table is cleared. After the clear there would be no way left to reach them.
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(s->Members, &node); more;
         more = HashTable_GetNextNode(s->Members, &node, node)) {
        PatcherStoreMemberStruct *m = PatcherStore_InternalNodeRecord(node);
        ZYL_FREE(m, sizeof(PatcherStoreMemberStruct));
    }
    HashTable_Clear(s->Members);
    // The table reader counts upwards from the present values, so a second Open would add to the
    // old totals without this reset.
    s->StoreCount = 0;
    s->ListedSections = 0;
}

static void PatcherStore_InternalFreeBuffers(PatcherStoreStruct *s) {
    if (s->CompressedBuffer != nullptr) {
        ZYL_FREE(s->CompressedBuffer, s->CompressedBufferSize);
    }
    s->CompressedBufferSize = 0;
}

int PatcherStore_Destroy(PatcherStoreStruct **store) {
    ZYL_CHECK_PTR(store);
    PatcherStoreStruct *s = *store;
    if (s == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // The data file is closed and the records are freed while the table still exists; destroying
    // the table first would lose the nodes that lead to the records.
    PatcherStore_MemberClose(s);
    PatcherStore_InternalFreeMembers(s);
    HashTable_Destroy(&s->Members);
    PatcherStore_InternalFreeBuffers(s);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(PatcherStoreStruct));
    *store = nullptr;
    return 1;
}

int PatcherStore_SetErrorCallback(PatcherStoreStruct *s, PatcherStoreCallback callback,
                                  void *data) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // A null callback is allowed: errors then go to Zyl_Print.
    s->ErrorCallback = callback;
    s->ErrorData = data;
    return 1;
}

int PatcherStore_SetLogCallback(PatcherStoreStruct *s, PatcherStoreCallback callback, void *data) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // A null callback switches logging off.
    s->LogCallback = callback;
    s->LogData = data;
    return 1;
}

int PatcherStore_SetOpenRetries(PatcherStoreStruct *s, int retries) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // Negative counts become 0, which still means one attempt to open, without a wait.
    s->OpenRetries = retries < 0 ? 0 : retries;
    return 1;
}

// ---------------------------------------------------------------------------
// Table of contents
// ---------------------------------------------------------------------------

// The element's text without surrounding blanks, in buffer.
static int PatcherStore_InternalText(XmlStruct *xml, XmlNodeStruct *node, char *buffer, int size) {
    const char *data = nullptr;
    buffer[0] = 0;
    Xml_GetData(xml, node, &data);
    // Leading blanks are skipped before the copy, so they do not count against the buffer size.
    // Indentation in front of a value can therefore be of any length.
    while (*data == ' ' || *data == '\t' || *data == '\r' || *data == '\n') {
        data++;
    }
    if (!Zyl_StrCopy(buffer, data, size)) {
        return 0;
    }
    int n = Zyl_StrLen(buffer);
    // Trailing blanks are cut only after the copy, so they do count against the size. Text of
    // blanks alone ends up empty.
    while (n > 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t' || buffer[n - 1] == '\r' ||
                     buffer[n - 1] == '\n')) {
        buffer[--n] = 0;
    }
    return 1;
}

static int PatcherStore_InternalNumber(XmlStruct *xml, XmlNodeStruct *node, int64_t *value) {
    // Text too long for this buffer fails like text that is no number; the caller then refuses the
    // whole member.
    char text[64];
    return PatcherStore_InternalText(xml, node, text, (int)sizeof(text)) &&
           Zyl_ParseInt64(text, value);
}

static int PatcherStore_InternalIsElement(XmlStruct *xml, XmlNodeStruct *node, const char **name) {
    // The name is fetched whatever the kind is. The list readers use the result to step over nodes
    // that are not elements.
    int kind = 0;
    Xml_GetKind(xml, node, &kind);
    Xml_GetName(xml, node, name);
    return kind == XML_KIND_ELEMENT;
}

// 1 when the member name stays inside the store's base folder: not empty, not
// absolute, no drive letter or other ':', no control characters, and ".." never
// climbs above the top.
static int PatcherStore_InternalSafeName(const char *name) {
    if (name[0] == 0 || name[0] == '/' || name[0] == '\\' || Zyl_StrHasChar(name, ':')) {
        return 0;
    }
    // Counts how many folders below the base the name has reached. "a/../b" goes 1, 0, 1 and is
    // accepted; "a/../../b" goes 1, 0, -1 and is refused at the second "..", even though a later
    // part would climb down again.
    int depth = 0;
    for (const char *p = name; *p != 0;) {
        const char *end = p;
        while (*end != 0 && *end != '/' && *end != '\\') {
            // The cast keeps bytes of 0x80 and above from turning negative where char is signed,
            // which would make them look like control characters.
            if ((unsigned char)*end < 0x20) {
                return 0;
            }
            end++;
        }
        int n = (int)(end - p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0) {
                return 0;
            }
        } else if (n > 0 && !(n == 1 && p[0] == '.')) {
            depth++;
        }
        // Steps over the separator but stays on the terminator, so the loop ends there. An empty
        // part, as in "a//b", leaves the depth unchanged, and so does a single dot.
        p = *end != 0 ? end + 1 : end;
    }
    // A depth of 0 means the name resolves to the base folder itself, as "." or "a/.." do, and
    // that is no file.
    return depth > 0;
}

static int PatcherStore_InternalHash(const char *text, uint8_t *hash) {
    int count = 0;
    if (text[0] == 0) {
        return 1; // missing: 20 zero bytes
    }
    // Exactly 40 hex digits make the 20 bytes; a shorter or longer text is refused, not padded or
    // cut.
    return Zyl_StrLen(text) == 40 && Zyl_HexToBytes(text, 40, hash, 20, &count) && count == 20;
}

// Fills one member field from a child element of "File".
static int PatcherStore_InternalMemberField(XmlStruct *xml, XmlNodeStruct *child, const char *field,
                                            PatcherStoreMemberStruct *m, char *fileName) {
    char text[kPathSize];
    int64_t v = 0;
    // Field names are compared without regard to case. A 0 returned from here refuses the member,
    // and with it the whole table.
    if (Zyl_StrEqualNoCase(field, "FileName")) {
        return PatcherStore_InternalText(xml, child, fileName, PATCHERSTORE_NAME_SIZE);
    }
    if (Zyl_StrEqualNoCase(field, "DifferenceFile")) {
        PatcherStore_InternalText(xml, child, text, (int)sizeof(text));
        int flag = 0;
        // The results of the copy and the parse are not tested, so unlike the hashes and numbers
        // this field cannot refuse a member.
        Zyl_ParseBool(text, &flag, 0);
        m->DifferenceFile = flag;
        return 1;
    }
    if (Zyl_StrEqualNoCase(field, "SourceHash") || Zyl_StrEqualNoCase(field, "ResultHash")) {
        uint8_t *hash = Zyl_StrEqualNoCase(field, "SourceHash") ? m->SourceHash : m->ResultHash;
        return PatcherStore_InternalText(xml, child, text, (int)sizeof(text)) &&
               PatcherStore_InternalHash(text, hash);
    }
    int isNumber = Zyl_StrEqualNoCase(field, "FileIndex") || Zyl_StrEqualNoCase(field, "Offset") ||
                   Zyl_StrEqualNoCase(field, "FileSize") ||
                   Zyl_StrEqualNoCase(field, "SectionCount");
    // Decided before parsing, so an unused field with ordinary text in it does not fail as a bad
    // number.
    if (!isNumber) {
        return 1; // other fields of a File are not used
    }
    if (!PatcherStore_InternalNumber(xml, child, &v)) {
        return 0;
    }
    // Offset and FileSize keep the full 64 bits; the range test further down applies to the two
    // 32-bit fields. A value of 3000000000 is thus fine as an Offset but refused as a
    // SectionCount.
    if (Zyl_StrEqualNoCase(field, "Offset")) {
        m->Offset = v;
    } else if (Zyl_StrEqualNoCase(field, "FileSize")) {
        m->FileSize = v;
    } else if (v < INT32_MIN || v > INT32_MAX) {
        return 0;
    } else if (Zyl_StrEqualNoCase(field, "FileIndex")) {
        m->FileIndex = (int32_t)v;
    } else {
        m->SectionCount = (int32_t)v;
    }
    return 1;
}

static int PatcherStore_InternalReadTOCFile(PatcherStoreStruct *s, XmlStruct *xml,
                                            XmlNodeStruct *file) {
    PatcherStoreMemberStruct *m = ZYL_NEW(PatcherStoreMemberStruct);
    // -1 marks a value the table did not give. MemberOpen refuses a negative index, count or
    // offset, so a member with such gaps can be listed but not read.
    m->FileIndex = -1;
    m->Offset = -1;
    m->FileSize = -1;
    m->SectionCount = -1;
    char fileName[PATCHERSTORE_NAME_SIZE] = "";
    XmlNodeStruct *child = nullptr;
    int ok = 1;
    for (int more = Xml_GetFirstChild(xml, file, &child); more && ok;
         more = Xml_GetNextSibling(xml, child, &child)) {
        const char *field = nullptr;
        if (PatcherStore_InternalIsElement(xml, child, &field)) {
            ok = PatcherStore_InternalMemberField(xml, child, field, m, fileName);
        }
    }
    // The member's data starts in one of the listed data files: an index past
    // them (or one that would overflow when the member continues) is refused.
    if (ok && m->FileIndex >= s->StoreCount) {
        // With 3 data files the indexes 0 to 2 pass. A missing index, still -1, also gets through
        // here and is left for MemberOpen to refuse.
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadTOCFile() FileIndex %d outside %d data files [%s]",
            m->FileIndex, s->StoreCount, fileName);
        ok = 0;
    }
    void *old = nullptr;
    // Only an unsafe name is remembered for GetRefusedName; a bad field, a bad index or a
    // duplicate leaves RefusedName empty.
    if (ok && !PatcherStore_InternalSafeName(fileName)) {
        Zyl_StrCopy(s->RefusedName, fileName, kPathSize);
    }
    // The lookup comes before the insert, so a second member of the same name is refused and does
    // not displace the first record. The table takes over the record only when the insert
    // succeeds; in the other cases it is freed below.
    if (!ok || !PatcherStore_InternalSafeName(fileName) ||
        HashTable_Get(&old, fileName, s->Members) || !HashTable_Set(s->Members, fileName, m)) {
        PatcherStore_InternalError(s, "PatcherStore_InternalReadTOCFileList() refused member [%s]",
                                   fileName);
        ZYL_FREE(m, sizeof(PatcherStoreMemberStruct));
        return 0;
    }
    return 1;
}

static int PatcherStore_InternalReadTOCFileList(PatcherStoreStruct *s, XmlStruct *xml) {
    XmlNodeStruct *list = nullptr, *child = nullptr;
    // An absent list is accepted as a store without members, while an absent StoreList fails the
    // open.
    if (!Xml_FindPath(xml, "PatcherStore.FileList", &list)) {
        return 1; // no members
    }
    for (int more = Xml_GetFirstChild(xml, list, &child); more;
         more = Xml_GetNextSibling(xml, child, &child)) {
        const char *name = nullptr;
        if (!PatcherStore_InternalIsElement(xml, child, &name)) {
            continue;
        }
        if (!Zyl_StrEqualNoCase(name, "File")) {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unknown member [%s]", name);
        } else if (!PatcherStore_InternalReadTOCFile(s, xml, child)) {
            // One refused member ends the reading. Open then frees the members that were already
            // added.
            return 0;
        }
    }
    return 1;
}

static int PatcherStore_InternalReadTOCSectionList(PatcherStoreStruct *s, XmlStruct *xml,
                                                   XmlNodeStruct *store) {
    XmlNodeStruct *list = nullptr, *child = nullptr;
    // Section elements are only counted. Where a member's data lies comes from its File element,
    // and the section sizes come from the records in the data files.
    if (!Xml_FindChild(xml, store, "SectionList", 0, &list)) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadTOCSectionList() Unable to locate SectionList member");
        return 0;
    }
    if (!Xml_GetFirstChild(xml, list, &child)) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadTOCSectionList() Unable to locate children");
        return 0;
    }
    // The first child was already fetched by the test above, so the loop starts with it in hand.
    for (int more = 1; more; more = Xml_GetNextSibling(xml, child, &child)) {
        const char *name = nullptr;
        if (!PatcherStore_InternalIsElement(xml, child, &name)) {
            continue;
        }
        if (Zyl_StrEqualNoCase(name, "Section")) {
            s->ListedSections++;
        } else if (!Zyl_StrEqualNoCase(name, "SectionCount")) {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unknown member [%s]", name);
        }
    }
    return 1;
}

static int PatcherStore_InternalReadTOCStoreList(PatcherStoreStruct *s, XmlStruct *xml) {
    XmlNodeStruct *list = nullptr, *child = nullptr;
    if (!Xml_FindPath(xml, "PatcherStore.StoreList", &list)) {
        PatcherStore_InternalError(s, "Unable to locate PatcherStore.StoreList member");
        return 0;
    }
    for (int more = Xml_GetFirstChild(xml, list, &child); more;
         more = Xml_GetNextSibling(xml, child, &child)) {
        const char *name = nullptr;
        if (!PatcherStore_InternalIsElement(xml, child, &name)) {
            continue;
        }
        if (Zyl_StrEqualNoCase(name, "Store")) {
            if (!PatcherStore_InternalReadTOCSectionList(s, xml, child)) {
                return 0;
            }
            // The number of data files is taken from the Store elements themselves; a StoreCount
            // element is accepted but its value is not read.
            s->StoreCount++;
        } else if (!Zyl_StrEqualNoCase(name, "StoreCount")) {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unknown member [%s]", name);
        }
    }
    return 1;
}

static int PatcherStore_InternalReadTOCDetails(PatcherStoreStruct *s, XmlStruct *xml) {
    XmlNodeStruct *root = nullptr;
    if (!Xml_FindPath(xml, "PatcherStore", &root)) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadTOCDetails() Unable to locate PatcherStore member");
        return 0;
    }
    char text[64];
    int64_t size = PATCHERSTORE_DEFAULT_SECTION_SIZE;
    // The parse and the range test run only when the attribute is present; without it the default
    // size stands. The limits also keep the cast to int below from losing anything.
    if (Xml_GetAttribute(xml, root, "SectionSize", text, (int)sizeof(text)) &&
        (!Zyl_ParseInt64(text, &size) || size < PATCHERSTORE_MIN_SECTION_SIZE ||
         size > PATCHERSTORE_MAX_SECTION_SIZE)) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadTOCDetails() SectionSize [%s] refused", text);
        return 0;
    }
    s->SectionSize = (int)size;
    // The stores must be read first, because each member's FileIndex is checked against
    // StoreCount, which would still be 0 the other way round.
    return PatcherStore_InternalReadTOCStoreList(s, xml) &&
           PatcherStore_InternalReadTOCFileList(s, xml);
}

static int PatcherStore_InternalTocPath(PatcherStoreStruct *s, char *path) {
    int n = Zyl_FormatString(path, kPathSize, "%s%s.tocstore%s", s->Folder, s->Name,
                             s->Deploy ? ".deploy" : "");
    // The path is good only if its length is the sum of its parts, which exposes a cut-off path.
    // ".tocstore" has 9 characters and ".deploy" 7, so a folder of 5 and a name of 4 must give 18,
    // or 25 with deploy set.
    return n == Zyl_StrLen(s->Folder) + Zyl_StrLen(s->Name) + 9 + (s->Deploy ? 7 : 0);
}

int PatcherStore_Open(PatcherStoreStruct *s, const char *folder, const char *name, int deploy) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(name);
    // The old contents go before anything can fail, so after a failed open the store has no
    // members rather than those of the previous store.
    PatcherStore_MemberClose(s);
    PatcherStore_InternalFreeMembers(s);
    s->RefusedName[0] = 0;
    s->Deploy = deploy ? 1 : 0;
    s->SectionSize = PATCHERSTORE_DEFAULT_SECTION_SIZE;
    char toc[kPathSize];
    // Folder is normalised before the path is built, because the paths join Folder and Name with
    // nothing in between. A folder, name or path that does not fit its buffer ends the open here.
    if (!Zyl_StrCopy(s->Folder, folder, kPathSize) || !Zyl_NormalizePath(s->Folder, 1, kPathSize) ||
        !Zyl_StrCopy(s->Name, name, kPathSize) || !PatcherStore_InternalTocPath(s, toc)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to open[%s] writable[%d]", name,
                  0);
        return 0;
    }
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    if (!Xml_LoadFile(xml, toc)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to open[%s] writable[%d]", toc, 0);
        const char *call = "";
        int error = Xml_GetFileError(xml, &call);
        // With an error code of 0 there is no failed file call to describe, and the notice above
        // is all that is reported.
        if (error != 0) {
            char reason[160] = "";
            Zyl_GetErrorTextFor(error, reason, (int)sizeof(reason));
            PatcherStore_InternalError(s, "PatcherStore_Open() %s() failed [%s]: %s (%d)", call,
                                       toc, reason, error);
        }
        Xml_Destroy(&xml);
        return 0;
    }
    int ok = PatcherStore_InternalReadTOCDetails(s, xml);
    // The document can go at once: the records hold numbers and hash bytes of their own, and the
    // names were read into a local buffer.
    Xml_Destroy(&xml);
    if (!ok) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to open toc for [%s]", toc);
        PatcherStore_InternalFreeMembers(s);
        return 0;
    }
    s->Writable = 0;
    PatcherStore_InternalFreeBuffers(s);
    // Sized only now, because SectionSize comes from the table. Data that does not compress can
    // grow, so twice the section size is allowed for; InternalReadSection refuses a compressed
    // size beyond it.
    s->CompressedBufferSize = 2 * s->SectionSize;
    s->CompressedBuffer = static_cast<uint8_t *>(ZYL_ALLOC(s->CompressedBufferSize));
    return 1;
}

int PatcherStore_GetRefusedName(PatcherStoreStruct *s, char *buffer, int size) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    ZYL_CHECK_PTR(buffer);
    Zyl_StrCopy(buffer, s->RefusedName, size);
    // The result tells whether there was a refused name, not whether it fitted the buffer. The
    // next Open clears it.
    return s->RefusedName[0] != 0;
}

int PatcherStore_Close(PatcherStoreStruct *s) {
    // Nothing is released here: the members stay listed until the next Open or Destroy, and an
    // open data file stays open until MemberClose or one of those two.
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    return 1;
}

// ---------------------------------------------------------------------------
// Members
// ---------------------------------------------------------------------------

int PatcherStore_MemberFirst(PatcherStoreMember **member, PatcherStoreStruct *s) {
    ZYL_CHECK_PTR(member);
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // The member handle is the table's own node, so handles from a walk must not be used after the
    // next Open or Destroy, which empty the table.
    return HashTable_GetFirstNode(s->Members, member);
}

int PatcherStore_MemberNext(PatcherStoreMember **next, PatcherStoreMember *current,
                            PatcherStoreStruct *s) {
    ZYL_CHECK_PTR(next);
    ZYL_CHECK_PTR(current);
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    return HashTable_GetNextNode(s->Members, next, current);
}

// The member's record and name, looked up again by the node's key.
static PatcherStoreMemberStruct *
PatcherStore_InternalRecord(PatcherStoreStruct *s, PatcherStoreMember *member, const char **name) {
    ZYL_CHECK_PTR(member);
    const char *key = nullptr;
    void *value = nullptr;
    // The key is looked up again in this store's table and must lead to the same record. A node
    // from another store fails the test even if both stores have a member of that name, since the
    // record pointers differ.
    HashTable_GetNodeData(&key, member, &value);
    void *found = nullptr;
    if (!HashTable_Get(&found, key, s->Members) || found != value) {
        return nullptr;
    }
    *name = key;
    return static_cast<PatcherStoreMemberStruct *>(found);
}

// Record of a member given by the walk; a programming error when it is not one.
static PatcherStoreMemberStruct *
PatcherStore_InternalMember(PatcherStoreStruct *s, PatcherStoreMember *member, const char **name) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    PatcherStoreMemberStruct *m = PatcherStore_InternalRecord(s, member, name);
    // The getters treat a foreign member as a programming error, while MemberOpen and
    // MemberInflateBuffer call InternalRecord directly and return 0.
    ZYL_CHECK_PTR(m);
    return m;
}

int PatcherStore_MemberGetName(PatcherStoreStruct *s, PatcherStoreMember *member, char *buffer,
                               int size) {
    ZYL_CHECK_PTR(buffer);
    const char *name = nullptr;
    PatcherStore_InternalMember(s, member, &name);
    return Zyl_StrCopy(buffer, name, size);
}

int PatcherStore_MemberGetDifferenceFile(PatcherStoreStruct *s, PatcherStoreMember *member,
                                         int *difference) {
    ZYL_CHECK_PTR(difference);
    const char *name = nullptr;
    *difference = PatcherStore_InternalMember(s, member, &name)->DifferenceFile;
    return 1;
}

int PatcherStore_MemberGetSourceHash(PatcherStoreStruct *s, PatcherStoreMember *member,
                                     const uint8_t **hash) {
    // The caller gets a pointer into the record, not a copy: it ends with the next Open or
    // Destroy. A hash the table did not give reads as 20 zero bytes.
    ZYL_CHECK_PTR(hash);
    const char *name = nullptr;
    *hash = PatcherStore_InternalMember(s, member, &name)->SourceHash;
    return 1;
}

int PatcherStore_MemberGetResultHash(PatcherStoreStruct *s, PatcherStoreMember *member,
                                     const uint8_t **hash) {
    ZYL_CHECK_PTR(hash);
    const char *name = nullptr;
    *hash = PatcherStore_InternalMember(s, member, &name)->ResultHash;
    return 1;
}

int PatcherStore_MemberGetFileSize(PatcherStoreStruct *s, PatcherStoreMember *member,
                                   int64_t *size) {
    // The size is passed on as the table gave it, so it is -1 for a member without one.
    ZYL_CHECK_PTR(size);
    const char *name = nullptr;
    *size = PatcherStore_InternalMember(s, member, &name)->FileSize;
    return 1;
}

int PatcherStore_GetSectionSize(PatcherStoreStruct *s, int *size) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    ZYL_CHECK_PTR(size);
    *size = s->SectionSize;
    return 1;
}

int PatcherStore_GetTotalFileSize(PatcherStoreStruct *s, int64_t *size) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    ZYL_CHECK_PTR(size);
    *size = 0;
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(s->Members, &node); more;
         more = HashTable_GetNextNode(s->Members, &node, node)) {
        // Unknown sizes, held as -1, add nothing: members of 100, -1 and 50 bytes give 150.
        int64_t fileSize = PatcherStore_InternalNodeRecord(node)->FileSize;
        *size += fileSize > 0 ? fileSize : 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Data files
// ---------------------------------------------------------------------------

static int PatcherStore_InternalOpenWithRetries(PatcherStoreStruct *s, FileStruct *file,
                                                const char *path, StopFlag *stop) {
    // Attempts count from 0, so OpenRetries of 2 gives three tries with two sleeps between them.
    for (int attempt = 0;; attempt++) {
        if (File_Open(file, path, FILE_MODE_READ | FILE_MODE_SHARE_READ)) {
            return 1;
        }
        // The stop flag is tested after each failed try and before the sleep, so a stop request
        // waits for at most one delay and the try after it. Without a flag the retries run to
        // their end.
        if (attempt >= s->OpenRetries || (stop != nullptr && StopFlag_Test(stop) == 1)) {
            return 0;
        }
        Thread_Sleep(kRetryDelayMs);
    }
}

static int PatcherStore_InternalCheckHeader(PatcherStoreStruct *s, FileStruct *file,
                                            const char *path) {
    uint8_t h[PATCHERSTORE_HEADER_SIZE];
    int count = 0;
    if (!File_Read(file, h, PATCHERSTORE_HEADER_SIZE, &count) ||
        count != PATCHERSTORE_HEADER_SIZE) {
        PatcherStore_InternalError(s, "PatcherStore_InternalReadHeader() header read failure [%s]",
                                   path);
        return 0;
    }
    // The ten bytes not listed are zero and are compared as well, so the header must have zeros
    // after the name.
    static const uint8_t kMagic[16] = {'.', 's', 't', 'o', 'r', 'e'};
    int32_t version = (int32_t)((uint32_t)h[16] | (uint32_t)h[17] << 8 | (uint32_t)h[18] << 16 |
                                (uint32_t)h[19] << 24);
    int64_t headerSize = 0;
    // Builds the little-endian 64-bit value at offset 24 from its highest byte down. With bytes 00
    // 01 followed by zeros the value stays 0 until i is 1, becomes 1, and ends as 256.
    for (int i = 7; i >= 0; i--) {
        headerSize = (int64_t)((uint64_t)headerSize << 8 | h[24 + i]);
    }
    if (memcmp(h, kMagic, sizeof(kMagic)) != 0 || version != 1 ||
        headerSize != PATCHERSTORE_HEADER_SIZE) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadHeader() version failure [%d,%I64d] expected [%d,%d] ",
            version, headerSize, 1, PATCHERSTORE_HEADER_SIZE);
        return 0;
    }
    return 1;
}

// Opens data file n and checks its header; the file is then at its first section.
static int PatcherStore_InternalReadHeader(PatcherStoreStruct *s, int n, StopFlag *stop) {
    char path[kPathSize];
    int want = Zyl_StrLen(s->Folder) + Zyl_StrLen(s->Name);
    char number[16];
    Zyl_FormatString(number, (int)sizeof(number), "%d", n);
    // Expected length, to detect a cut-off path: 1 for the dot, the digits of the number, 6 for
    // ".store" and 7 for ".deploy". A folder of 5, a name of 4 and data file 12 give 5 + 4 + 1 + 2
    // + 6 = 18.
    want += 1 + Zyl_StrLen(number) + 6 + (s->Deploy ? 7 : 0);
    if (n < 0 || Zyl_FormatString(path, kPathSize, "%s%s.%s%s%s", s->Folder, s->Name, number,
                                  ".store", s->Deploy ? ".deploy" : "") != want) {
        PatcherStore_InternalError(s, "PatcherStore_InternalReadHeader() open file failure [%s]",
                                   s->Name);
        return 0;
    }
    FileStruct *file = nullptr;
    File_New(&file);
    // The long wait is left to InternalOpenWithRetries, which can be stopped between tries.
    File_SetOpenRetries(file, 1);
    if (!PatcherStore_InternalOpenWithRetries(s, file, path, stop)) {
        PatcherStore_InternalError(s, "PatcherStore_InternalReadHeader() open file failure [%s]",
                                   path);
        File_Delete(&file);
        return 0;
    }
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
              "PatcherStore_InternalReadHeader() StoreFile[%d]", n);
    // Sections are read strictly in order: ask for the larger read-ahead, so a
    // store on a disk with a cold cache streams rather than waits per section.
    File_SetAccessPattern(file, FILE_ACCESS_SEQUENTIAL);
    if (!PatcherStore_InternalCheckHeader(s, file, path)) {
        File_Close(file);
        File_Delete(&file);
        return 0;
    }
    // The store takes over the file only once the header has passed; until then the failure paths
    // here delete it. DataFile must be null on entry, or the earlier file would be lost, so
    // callers close first.
    s->DataFile = file;
    s->DataFileNumber = n;
    File_GetSize(file, &s->DataFileSize);
    // The header check has just read this many bytes, so the count agrees with the real file
    // position.
    s->DataFilePosition = PATCHERSTORE_HEADER_SIZE;
    return 1;
}

int PatcherStore_MemberClose(PatcherStoreStruct *s) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // May be called with nothing open, which lets Open and Destroy call it unconditionally. The
    // section count is left alone, as MemberOpen resets it.
    if (s->DataFile != nullptr) {
        File_Close(s->DataFile);
        File_Delete(&s->DataFile);
    }
    return 1;
}

int PatcherStore_MemberOpen(StopFlag *stop, PatcherStoreStruct *s, PatcherStoreMember *member) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    // A member left open is a programming error, because opening another would overwrite the
    // cursor and lose the file.
    if (s->DataFile != nullptr) {
        ZYL_FATAL("PatcherStore_MemberOpen() previous member still open\n");
    }
    const char *name = nullptr;
    PatcherStoreMemberStruct *m = member ? PatcherStore_InternalRecord(s, member, &name) : nullptr;
    if (m == nullptr) {
        PatcherStore_InternalLog(s, "PatcherStore_MemberOpen() Unable to retrieve from dictionary");
        return 0;
    }
    // Reset before the early return, so an empty member works without a data file: the first
    // inflate call finds 0 sections read of 0 and reports completion.
    s->SectionsRead = 0;
    if (m->SectionCount == 0) {
        return 1; // nothing to read
    }
    // An offset inside the header would make header bytes pass for a section record; this also
    // catches the -1 of a missing value.
    if (m->FileIndex < 0 || m->SectionCount < 0 || m->Offset < PATCHERSTORE_HEADER_SIZE) {
        PatcherStore_InternalError(s, "PatcherStore_MemberOpen() bad location [%s] %d %I64d %d",
                                   name, m->FileIndex, m->Offset, m->SectionCount);
        return 0;
    }
    if (!PatcherStore_InternalReadHeader(s, m->FileIndex, stop)) {
        return 0;
    }
    // An offset equal to the file size is allowed: the first inflate call then finds this file
    // used up and goes on to the next one.
    if (m->Offset > s->DataFileSize || !File_SetPosition(s->DataFile, m->Offset)) {
        PatcherStore_InternalError(s, "PatcherStore_MemberOpen() offset beyond [%s] %I64d", name,
                                   m->Offset);
        // Closed here so that the caller can open another member after the failure without meeting
        // the fatal check above.
        PatcherStore_MemberClose(s);
        return 0;
    }
    s->DataFilePosition = m->Offset;
    return 1;
}

// Reads exactly length bytes from the current data file.
static int PatcherStore_InternalRead(PatcherStoreStruct *s, void *buffer, int length, int *count) {
    *count = 0;
    // Succeeds without touching the file, as for a section whose compressed size is 0.
    if (length == 0) {
        return 1;
    }
    File_Read(s->DataFile, buffer, length, count);
    // Advances by the bytes that really arrived, so the position stays right after a short read.
    // Success is judged by the count alone.
    s->DataFilePosition += *count;
    return *count == length;
}

static int32_t PatcherStore_InternalLe32(const uint8_t *p) {
    // Each byte is widened to unsigned before the shift, so a high top byte cannot overflow a
    // signed int. Bytes 10 27 00 00 give 0x2710, or 10000; a set top bit gives a negative number,
    // which the size checks refuse.
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// Reads one section of the member and inflates it into output (SectionSize bytes).
static int PatcherStore_InternalReadSection(PatcherStoreStruct *s, const char *name,
                                            uint8_t *output, int *length) {
    PatcherStore_InternalLog(s,
                             "PatcherStore_InternalReadSection() [%s] StoreFile[%d] "
                             "Section(Total)[%d]",
                             name, s->DataFileNumber, s->SectionsRead);
    // Each section starts with a record: compressed size at 0, uncompressed size at 4, both
    // little-endian, and the member's name from 8 on.
    uint8_t record[PATCHERSTORE_RECORD_SIZE];
    int count = 0;
    int ok = PatcherStore_InternalRead(s, record, PATCHERSTORE_RECORD_SIZE, &count);
    char recordName[PATCHERSTORE_NAME_SIZE + 1];
    memcpy(recordName, record + 8, PATCHERSTORE_NAME_SIZE);
    // A stored name that fills its whole field has no terminator, so one is added behind it.
    recordName[PATCHERSTORE_NAME_SIZE] = 0;
    // The name must be that of the member being read. A wrong offset or section count that leads
    // into another member's data is caught here, before its sizes are used.
    if (!ok || !Zyl_StrEqual(recordName, name)) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadSection() read failure [%d,%s] [%d,%s]", count, name,
            PATCHERSTORE_RECORD_SIZE, recordName);
        return 0;
    }
    int32_t compressed = PatcherStore_InternalLe32(record);
    int32_t uncompressed = PatcherStore_InternalLe32(record + 4);
    // Both sizes are bounded before anything is read: the compressed one by the buffer, the other
    // by the section size, which is the length of output. An uncompressed size of 0 is refused,
    // since a length of 0 tells the caller that the member is complete.
    if (compressed < 0 || compressed > s->CompressedBufferSize || uncompressed <= 0 ||
        uncompressed > s->SectionSize) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadSection() section sizes refused [%s] [%d/%d]", name,
            compressed, uncompressed);
        return 0;
    }
    if (!PatcherStore_InternalRead(s, s->CompressedBuffer, compressed, &count)) {
        PatcherStore_InternalError(
            s, "PatcherStore_InternalReadSection() CompressedSize read failure");
        return 0;
    }
    if (!ZlibCompress_Inflate(output, s->CompressedBuffer, compressed, uncompressed)) {
        PatcherStore_InternalError(s, "PatcherStore_InternalReadSection() decompress failure");
        return 0;
    }
    // Counted only after a successful inflate. A failure leaves the file position already moved
    // on, so repeating the call would not read the same section; the member has to be closed and
    // opened again.
    s->SectionsRead++;
    *length = uncompressed;
    PatcherStore_InternalLog(s, "PatcherStore_InternalReadSection() successful [%s] Size[%d/%d]",
                             name, compressed, uncompressed);
    return 1;
}

int PatcherStore_MemberInflateBuffer(PatcherStoreStruct *s, PatcherStoreMember *member,
                                     uint8_t *buffer, int bufferSize, int *length, StopFlag *stop) {
    ZYL_CHECK_TAG(s, kPatcherStoreTag);
    ZYL_CHECK_PTR(buffer);
    ZYL_CHECK_PTR(length);
    *length = 0;
    // Checked for equality, not just for enough room, since a section may fill the buffer to its
    // last byte.
    if (bufferSize != s->SectionSize) {
        ZYL_FATAL("Assertion failed (BufferSize == PatcherStore->SectionSize)\nSection/buffer size "
                  "must match");
    }
    const char *name = nullptr;
    PatcherStoreMemberStruct *m = member ? PatcherStore_InternalRecord(s, member, &name) : nullptr;
    if (m == nullptr) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "PatcherStore_MemberInflateBuffer() unable to retrieve [%s]", "");
        return 0;
    }
    // The end of a member is a success with length 0. It is tested before the data file, so an
    // empty member, for which none was opened, ends here too.
    if (s->SectionsRead >= m->SectionCount) {
        return 1; // complete
    }
    if (s->DataFile == nullptr) {
        PatcherStore_InternalError(s, "PatcherStore_MemberInflateBuffer() member not open [%s]",
                                   name);
        return 0;
    }
    // The move to the next data file happens only between sections, so a section lies whole in one
    // file. With 3 data files, a member that uses up file 1 goes on in file 2, but after file 2
    // the test 3 >= 3 refuses it.
    if (s->DataFilePosition >= s->DataFileSize) {
        if (s->DataFileNumber + 1 >= s->StoreCount) {
            PatcherStore_InternalError(
                s, "PatcherStore_MemberInflateBuffer() member [%s] runs past the last data file",
                name);
            return 0;
        }
        int next = s->DataFileNumber + 1;
        // The old file must be closed first, because InternalReadHeader overwrites DataFile. If
        // the next one cannot be opened, no file is left open and a further call reports the
        // member as not open.
        PatcherStore_MemberClose(s);
        if (!PatcherStore_InternalReadHeader(s, next, stop)) {
            return 0;
        }
    }
    // Inflated straight into the caller's buffer, which is a section long.
    return PatcherStore_InternalReadSection(s, name, buffer, length);
}
