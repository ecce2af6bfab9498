// Kick-start resume files. A file is checked whole before anything of it is
// applied: the piece map is decoded into scratch and taken only once every
// member, the map and the info hash matched. Saves replace the file atomically.
#include "engine/kickstart.h"

#include <cstring>

#include "core/alert.h"
#include "core/base64.h"
#include "core/bitfield.h"
#include "core/file.h"
#include "core/mutex.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/filelist.h"
#include "engine/kickstart_internal.h"
#include "engine/metafile.h"
#include "engine/storage.h"

// Saves and restores the progress of downloads as XML files, so that a restart can take over a
// piece map instead of starting from nothing. A save walks the content's file list, adds the map
// and the info hash, and writes the document; a load reads it back, compares each element with the
// download and the disk, and only then hands the map to the content's bitfield. The per-download
// calls share one document, one file object and one scratch buffer, all used under BaseMutex. The
// manager file lists the downloads and has a document and mutex of its own. The owner hooks must
// be set before anything is saved or loaded.
static const char kKickTag[] = "KickStartStruct";

// Bytes of an info hash. In Base64 they make 28 characters.
enum { kHashBytes = 20 };

#define KICK_INFO(...) Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define KICK_WARN(...) Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, __VA_ARGS__)
#define KICK_ERROR(...) Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, __VA_ARGS__)

// Makes the two documents, their two mutexes, the file object and the scratch buffer. The new
// object works in both modes, names files after the content (NameType 1) and erases a resume file
// once it is used while pieces are still missing. *kick is set last, when the object is complete.
int KickStart_Create(KickStartStruct **kick) {
    ZYL_CHECK_PTR(kick);
    KickStartStruct *k = ZYL_NEW(KickStartStruct);
    k->Tag = kKickTag;
    k->AutoDelete = 1;
    k->Mode = KICKSTART_MODE_BASE | KICKSTART_MODE_MANAGER;
    k->NameType = 1;
    Mutex_Create(&k->BaseMutex);
    Mutex_Create(&k->ManagerMutex);
    File_New(&k->File);
    // A resume file or member that is not there is an ordinary outcome here, and the callers log
    // their own message for it.
    File_SetReportErrors(k->File, 0);
    Xml_Create(&k->BaseDocument);
    Xml_Create(&k->ManagerDocument);
    k->BufferSize = KICKSTART_INITIAL_BUFFER;
    // BufferSize must stay the size of this allocation: ZYL_FREE is given it in
    // InternalEnsureBuffer and in KickStart_Destroy.
    k->Buffer = static_cast<uint8_t *>(ZYL_ALLOC(k->BufferSize));
    *kick = k;
    return 1;
}

// Accepts a pointer to null and returns 1 for it. Otherwise the caller's pointer is cleared first,
// and the parts are freed after both mutexes have been taken once.
int KickStart_Destroy(KickStartStruct **kick) {
    ZYL_CHECK_PTR(kick);
    KickStartStruct *k = *kick;
    if (k == nullptr)
        return 1;
    ZYL_CHECK_TAG(k, kKickTag);
    *kick = nullptr;
    // Taking the mutex and giving it straight back waits for a save that is holding it, so that
    // its document is not freed under it. The base mutex below does the same for the buffer, the
    // file object and the base document.
    if (MUTEX_LOCK(k->ManagerMutex))
        MUTEX_UNLOCK(k->ManagerMutex);
    else
        KICK_ERROR("Unable to lock Kickstart Manager mutex");
    if (MUTEX_LOCK(k->BaseMutex))
        MUTEX_UNLOCK(k->BaseMutex);
    else
        KICK_ERROR("Unable to lock Kickstart mutex");
    Mutex_Close(&k->ManagerMutex);
    Mutex_Close(&k->BaseMutex);
    ZYL_FREE(k->Buffer, k->BufferSize);
    Xml_Destroy(&k->BaseDocument);
    Xml_Destroy(&k->ManagerDocument);
    File_Delete(&k->File);
    // After this the tag no longer equals kKickTag, which is what the tag checks at the start of
    // the calls look for.
    k->Tag = Zyl_DeadTag;
    ZYL_FREE(k, sizeof(KickStartStruct));
    return 1;
}

// Copies the hooks, so the caller's structure need not outlive the call. All three are required:
// GetContent serves every per-download call, GetActive and ForEachDownload serve the manager file.
int KickStart_SetOwnerHooks(KickStartStruct *kick, const KickStartOwnerHooks *hooks) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(hooks);
    ZYL_CHECK_PTR(hooks->GetContent);
    ZYL_CHECK_PTR(hooks->GetActive);
    ZYL_CHECK_PTR(hooks->ForEachDownload);
    kick->Owner = *hooks;
    return 1;
}

int KickStart_SetEnabled(KickStartStruct *kick, int enabled) {
    ZYL_CHECK_TAG(kick, kKickTag);
    kick->Enabled = enabled ? 1 : 0;
    return 1;
}

int KickStart_GetEnabled(KickStartStruct *kick, int *enabled) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(enabled);
    *enabled = kick->Enabled;
    return 1;
}

// Drops the manager mode, after which KickStart_SaveManager returns 1 without writing.
// KickStart_SaveManagerTo does not look at the mode and still writes.
int KickStart_SetBaseOnly(KickStartStruct *kick) {
    ZYL_CHECK_TAG(kick, kKickTag);
    kick->Mode = KICKSTART_MODE_BASE;
    return 1;
}

// Stores the folder with forward slashes and one at its end, because file names are formed by
// plain joining: "C:\kick" becomes "C:/kick/".
int KickStart_SetFolder(KickStartStruct *kick, const char *folder) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(folder);
    // One byte less than the array is offered, which keeps room for the slash appended below.
    Zyl_StrCopy(kick->Folder, folder, sizeof kick->Folder - 1);
    for (char *c = kick->Folder; *c; c++)
        if (*c == '\\')
            *c = '/';
    // An empty folder stays empty. With a slash added, the names would start at the root instead
    // of being relative to the current directory.
    if (kick->Folder[0] && !Zyl_StrEndsWith(kick->Folder, "/"))
        Zyl_StrAppend(kick->Folder, "/", sizeof kick->Folder);
    return 1;
}

int KickStart_GetFolder(KickStartStruct *kick, char *folder, int size) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(folder);
    Zyl_StrCopy(folder, kick->Folder, size);
    return 1;
}

// The name as one harmless path component.
static void InternalSafeComponent(char *name) {
    // The cast matters where char is signed: bytes of 128 and up, as in UTF-8 names, would be
    // negative, count as below 32 and be replaced. Separators become underscores, so "a/b" turns
    // into "a_b" and cannot lead into another folder.
    for (char *c = name; *c; c++)
        if (*c == '/' || *c == '\\' || (unsigned char)*c < 32 || *c == 127)
            *c = '_';
    // Checked after the replacement, on the whole name only: "../a" has already become ".._a", a
    // plain name. The copy needs two bytes, which both "." and ".." have.
    if (Zyl_StrEqual(name, ".") || Zyl_StrEqual(name, ".."))
        Zyl_StrCopy(name, "_", 2);
}

// The download's content, through the manager's hooks (set before any
// per-download call: a kick start without them is a programming error).
static ContentStruct *InternalContent(KickStartStruct *k, BaseStruct *base) {
    ZYL_CHECK_PTR(k->Owner.GetContent);
    return k->Owner.GetContent(base);
}

// Builds the resume file's path from the folder, a name chosen by NameType and ".kick". The
// caller's name must hold KICKSTART_PATH_SIZE bytes and is left empty on failure. Saving and
// loading both come through here, so a change to the rule makes files saved earlier impossible to
// find.
int KickStart_GetFileName(KickStartStruct *kick, BaseStruct *base, char *name) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(base);
    ZYL_CHECK_PTR(name);
    name[0] = 0;
    char text[KICKSTART_PATH_SIZE] = "";
    ContentStruct *content = InternalContent(kick, base);
    if (kick->NameType == 1) {
        // A content of several files has no name of its own here: its info
        // hash names it instead.
        Content_GetName(content, text);
        if (text[0] == 0)
            Content_GetInfoHashText(content, text, sizeof text);
    } else if (kick->NameType == 0) {
        MetaFileStruct *meta = nullptr;
        char source[KICKSTART_PATH_SIZE] = "";
        if (!Content_GetMetaFile(content, &meta) || meta == nullptr ||
            !MetaFile_GetFileName(meta, source, sizeof source) || source[0] == 0) {
            KICK_ERROR("Unable to get source filename");
            return 0;
        }
        // Keeps what follows the last separator of either kind. For a source of "/in/x.torrent"
        // slash ends at "x.torrent", and with the folder "k/" the result is "k/x.torrent.kick".
        const char *slash = source;
        for (const char *c = source; *c; c++)
            if (*c == '/' || *c == '\\')
                slash = c + 1;
        Zyl_StrCopy(text, slash, sizeof text);
    } else {
        KICK_ERROR("Unknown kickstart nametype");
        return 0;
    }
    // Also reached when the source path ends in a separator, which leaves nothing after it. Going
    // on would give each such download the same name, ".kick".
    if (text[0] == 0) {
        KICK_ERROR("Unable to get source filename");
        return 0;
    }
    InternalSafeComponent(text);
    // Larger than the result may be, so that a path that does not fit shows by its length and is
    // refused below. Cut to size, it could lose its ending or name another download's file.
    char path[KICKSTART_PATH_SIZE + 8];
    Zyl_FormatString(path, sizeof path, "%s%s.kick", kick->Folder, text);
    if ((int)Zyl_StrLen(path) >= KICKSTART_PATH_SIZE) {
        KICK_ERROR("Kick file name too long [%s]", path);
        return 0;
    }
    Zyl_StrCopy(name, path, KICKSTART_PATH_SIZE);
    return 1;
}

// Makes the scratch buffer hold at least size bytes. It grows but never shrinks, and growing
// throws the old contents away, so it must be called before the buffer is filled. The caller holds
// BaseMutex.
static int InternalEnsureBuffer(KickStartStruct *k, int size) {
    if (size <= k->BufferSize)
        return 1;
    ZYL_FREE(k->Buffer, k->BufferSize);
    k->BufferSize = size;
    k->Buffer = static_cast<uint8_t *>(ZYL_ALLOC(size));
    return 1;
}

// Adds a child element with a text under parent. *out is set only on success, so a caller that
// goes on to use the node starts it at null.
static int InternalAddText(XmlStruct *xml, XmlNodeStruct *parent, const char *name,
                           const char *text, XmlNodeStruct **out = nullptr) {
    XmlNodeStruct *node = nullptr;
    if (!Xml_AddElement(xml, parent, nullptr, &node, name) || !Xml_SetData(xml, node, text))
        return 0;
    if (out)
        *out = node;
    return 1;
}

// Must run on an empty document, before the root is added: XML allows the declaration only at the
// very start.
static void InternalDeclaration(XmlStruct *xml) {
    XmlNodeStruct *declaration = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &declaration, "xml");
    Xml_SetKind(xml, declaration, XML_KIND_DECLARATION);
    Xml_AddAttribute(xml, declaration, "version", "1.0");
}

// The member's file as it lies on disk (a partial name while it is one).
static int InternalDiskName(FileListStruct *list, FileListMemberStruct *member, char *path) {
    char plain[FILELIST_TEXT_SIZE];
    if (!FileList_GetMemberDiskPath(list, member, plain))
        return 0;
    StorageStruct *storage = nullptr;
    FileList_GetStorage(list, &storage);
    if (storage == nullptr) {
        Zyl_StrCopy(path, plain, FILELIST_TEXT_SIZE);
        return 1;
    }
    // The caller's path must hold FILELIST_TEXT_SIZE bytes, the size passed on here and in the
    // copy above.
    return Storage_GetDiskName(storage, plain, path, FILELIST_TEXT_SIZE);
}

// Base64 of n bytes as a text owned by the document.
static int InternalEncode(XmlStruct *xml, const uint8_t *bytes, int n, char **text) {
    int size = 0, length = 0;
    Base64_GetEncodedSize(n, &size);
    // Room beyond the computed size. The same total is given to the allocation and to the encoder,
    // so the two must change together.
    size += 10;
    if (!Xml_AllocText(xml, text, size))
        return 0;
    return Base64_Encode(bytes, n, *text, size, &length);
}

// ---------------------------------------------------------------------------
// Per-download files
// ---------------------------------------------------------------------------

static int InternalWriteBaseXml(KickStartStruct *k, BaseStruct *base) {
    // Fills the cleared base document: OutputPath, one File for each member, BitField and
    // InfoHash. InternalVerifyBase reads these same names back, so a change to one side needs the
    // other. Returns 0, and nothing is written to disk, when the content has no files or the map
    // cannot be encoded.
    XmlStruct *xml = k->BaseDocument;
    ContentStruct *content = InternalContent(k, base);
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(content, &held);
    int bytes = 0;
    Bitfield_GetByteLength(held, &bytes);
    // Sized here, before the walk over the files; nothing in between resizes the buffer, so the
    // map's bytes fit when they are copied in below.
    InternalEnsureBuffer(k, bytes);
    InternalDeclaration(xml);
    XmlNodeStruct *root = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &root, "Base");
    char folder[CONTENT_TEXT_SIZE];
    Content_GetPath(content, folder);
    InternalAddText(xml, root, "OutputPath", folder);
    FileListStruct *list = nullptr;
    Content_GetFileList(content, &list);
    FileListMemberStruct *member = nullptr;
    if (list == nullptr || !FileList_FirstMember(list, &member) || member == nullptr) {
        KICK_ERROR("Unable to find any files");
        return 0;
    }
    for (; member; FileList_NextMember(member, &member)) {
        XmlNodeStruct *file = nullptr;
        Xml_AddElement(xml, root, nullptr, &file, "File");
        char name[FILELIST_TEXT_SIZE], disk[FILELIST_TEXT_SIZE], text[32];
        FileList_GetMemberPath(member, name);
        InternalAddText(xml, file, "Name", name);
        KICK_INFO("Add '%s' to '%s'", name, folder);
        int64_t length = 0, size = 0;
        FileList_GetMemberLength(member, &length);
        if (InternalDiskName(list, member, disk) && File_Stat(k->File, disk)) {
            int32_t minutes = 0;
            File_GetModifiedTime(k->File, &minutes);
            File_GetSize(k->File, &size);
            // Eight hexadecimal digits of the unsigned value: 29000000 is written as 0x01BA8140. A
            // member whose file cannot be found gets no Modified at all, and loading then refuses
            // it if it is included.
            Zyl_FormatString(text, sizeof text, "0x%.8X", (uint32_t)minutes);
            InternalAddText(xml, file, "Modified", text);
            if (size != length)
                KICK_WARN("Filesizes do NOT match (%I64d != %I64d)", size, length);
        } else {
            KICK_WARN("Unable to stat [%s]", disk);
        }
        // The length the content gives, not the one found on disk. Loading compares it with both,
        // so an included file whose size still differs then makes the whole resume file be
        // refused.
        Zyl_FormatString(text, sizeof text, "%I64d", length);
        InternalAddText(xml, file, "Size", text);
        int active = 0;
        FileList_GetMemberActive(member, &active);
        // Members left out of the download are recorded too, so that loading can tell when the
        // selection has changed since the save.
        InternalAddText(xml, file, "Include", active ? "TRUE" : "FALSE");
    }
    Bitfield_GetBytes(held, k->Buffer, bytes);
    char *encoded = nullptr;
    if (!InternalEncode(xml, k->Buffer, bytes, &encoded)) {
        KICK_ERROR("Unable to encode bitfield (%d / %d / %d)", bytes, k->BufferSize, 0);
        return 0;
    }
    XmlNodeStruct *field = nullptr;
    InternalAddText(xml, root, "BitField", encoded, &field);
    char count[16];
    // Counts the map's raw bytes, not the characters of its text: a map of 13 bytes has 20
    // characters of Base64 and a Size of 13.
    Zyl_FormatString(count, sizeof count, "%d", bytes);
    Xml_AddAttribute(xml, field, "Size", count);
    uint8_t hash[kHashBytes];
    Content_GetInfoHash(content, hash);
    if (InternalEncode(xml, hash, kHashBytes, &encoded))
        InternalAddText(xml, root, "InfoHash", encoded);
    else
        KICK_WARN("Unable to encode InfoHash");
    return 1;
}

// Builds the whole document under BaseMutex and saves it only if that worked, so a failed build
// leaves an existing file as it was.
int KickStart_SaveBase(KickStartStruct *kick, BaseStruct *base, const char *path) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(base);
    ZYL_CHECK_PTR(path);
    if (!MUTEX_LOCK(kick->BaseMutex)) {
        KICK_ERROR("Unable to lock Kickstart mutex");
        return 0;
    }
    Xml_Clear(kick->BaseDocument);
    int ok = InternalWriteBaseXml(kick, base);
    if (ok) {
        KICK_INFO("Save '%s'", path);
        ok = Xml_SaveFile(kick->BaseDocument, path);
        if (ok)
            KICK_INFO("Base accelerator saved");
        else
            KICK_ERROR("Unable to save base file %s", path);
    }
    // Cleared on failure as well. Each holder of BaseMutex leaves the document empty for the next,
    // and the encoded texts it owns go with it.
    Xml_Clear(kick->BaseDocument);
    MUTEX_UNLOCK(kick->BaseMutex);
    return ok;
}

int KickStart_SaveBaseAccelerator(KickStartStruct *kick, BaseStruct *base) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(base);
    // Having nothing to do counts as success when saving. KickStart_LoadBaseAccelerator returns 0
    // in the same case, since no map was loaded.
    if ((kick->Mode & KICKSTART_MODE_BASE) == 0)
        return 1;
    char path[KICKSTART_PATH_SIZE];
    if (!KickStart_GetFileName(kick, base, path))
        return 0;
    return KickStart_SaveBase(kick, base, path);
}

// What the check found; nothing reaches the download before the end.
struct KickCheck {
    // Set once the map has the right length and lies decoded in the scratch buffer.
    int SawMap;
    // Set once the saved info hash equals the content's.
    int SawHash;
    // How many bytes at the start of the buffer are the map. The buffer itself may be larger, so
    // its size cannot stand in for this.
    int MapBytes;
    int Members; // included members matched
};

// Compares one File element with the member of the same path and with the disk. Returns 0 when
// something disagrees, which ends the whole load. Only an included member that passes everything
// raises check->Members.
static int InternalCheckFile(KickStartStruct *k, XmlStruct *xml, XmlNodeStruct *node,
                             FileListStruct *list, KickCheck *check) {
    XmlNodeStruct *child = nullptr;
    if (!Xml_GetFirstChild(xml, node, &child)) {
        KICK_ERROR("Unable to child for file");
        return 1;
    }
    char name[FILELIST_TEXT_SIZE] = "";
    // The -1 values stand for elements that are not there and make an included member fail further
    // down. A missing Include, in contrast, is read as included.
    int64_t modified = -1, size = -1;
    int include = 1;
    for (; child; Xml_GetNextSibling(xml, child, &child)) {
        const char *tag = nullptr, *data = nullptr;
        Xml_GetNodeInfo(xml, child, nullptr, &tag, &data);
        if (Zyl_StrEqualNoCase(tag, "Name"))
            Xml_DecodeText(data ? data : "", name, sizeof name);
        else if (Zyl_StrEqualNoCase(tag, "Modified"))
            Zyl_ParseInt64(data, &modified);
        else if (Zyl_StrEqualNoCase(tag, "Size"))
            Zyl_ParseInt64(data, &size);
        else if (Zyl_StrEqualNoCase(tag, "Include"))
            Zyl_ParseBool(data, &include, 1);
        else
            KICK_WARN("Unknown base accelerator member [%s]", tag);
    }
    FileListMemberStruct *member = nullptr;
    if (!FileList_FindMemberByPath(list, name, &member) || member == nullptr) {
        KICK_ERROR("Unable to find list member for [%s]", name);
        return 0;
    }
    int active = 0;
    FileList_GetMemberActive(member, &active);
    // Both sides are reduced to 0 or 1 first, so that two different non-zero values still count as
    // equal.
    if ((active ? 1 : 0) != (include ? 1 : 0)) {
        KICK_ERROR("Include does not match on [%s] [%d != %d]", name, active, include);
        return 0;
    }
    // A member left out of the download needs no file on disk. It is not counted either, in step
    // with InternalVerifyBase, which counts only active members as required.
    if (!active)
        return 1;
    int64_t length = 0, disk = 0;
    FileList_GetMemberLength(member, &length);
    // The saved size must equal the content's length here and the file's size on disk below, so
    // all three agree before the member counts.
    if (length != size) {
        KICK_ERROR("Filesizes do not match [%s] (%I64d != %I64d)", name, length, size);
        return 0;
    }
    char path[FILELIST_TEXT_SIZE];
    if (!InternalDiskName(list, member, path) || !File_Stat(k->File, path)) {
        KICK_ERROR("Unable to stat [%s]", name);
        return 0;
    }
    int32_t minutes = 0;
    File_GetModifiedTime(k->File, &minutes);
    // Goes through uint32_t as it did when saved, so a time with its top bit set stays positive,
    // and is then subtracted in 64 bits.
    const int64_t gap = (int64_t)(uint32_t)minutes - modified;
    // The time may be off by the slack in either direction: with 1000 saved, 1000 plus the slack
    // still passes and one more fails. The test for a negative value comes first because a missing
    // Modified, held as -1, could otherwise lie within the slack of a very small time.
    if (modified < 0 || gap > KICKSTART_MODIFIED_SLACK || gap < -KICKSTART_MODIFIED_SLACK) {
        KICK_ERROR("Last modified does not match on [%s] [%.8X != %.8X]", name, (uint32_t)minutes,
                   (uint32_t)modified);
        return 0;
    }
    File_GetSize(k->File, &disk);
    if (disk != size) {
        KICK_ERROR("Actual filesizes don't match [%s] (%I64d != %I64d)", name, disk, size);
        return 0;
    }
    check->Members++;
    return 1;
}

// Decodes a Base64 element text into out (size bytes); *count bytes.
static int InternalDecode(const char *data, uint8_t *out, int size, int *count) {
    *count = 0;
    return Base64_Decode(data ? data : "", out, size, count);
}

// Decodes the map into the scratch buffer and leaves it there for KickStart_LoadBase. Nothing may
// resize or refill the buffer between the two.
static int InternalCheckMap(KickStartStruct *k, XmlStruct *xml, XmlNodeStruct *node,
                            BitfieldStruct *held, KickCheck *check) {
    char attribute[32];
    if (!Xml_GetAttribute(xml, node, "Size", attribute, sizeof attribute)) {
        KICK_ERROR("Unable to locate BitField size");
        return 0;
    }
    int bytes = 0;
    Bitfield_GetByteLength(held, &bytes);
    int64_t declared = 0;
    // The declared size must be that of the content's own map, which refuses a map made for a
    // different number of bytes before any decoding.
    if (!Zyl_ParseInt64(attribute, &declared) || declared != bytes) {
        KICK_ERROR("Bit sizes do not match (%d != %d)", bytes, (int)declared);
        return 0;
    }
    const char *data = nullptr;
    Xml_GetData(xml, node, &data);
    int decoded = 0;
    // Sized from the text actually present rather than from the Size attribute, so the buffer fits
    // whatever the element holds.
    Base64_GetDecodedSize((int)Zyl_StrLen(data ? data : ""), &decoded);
    decoded += 10;
    InternalEnsureBuffer(k, decoded);
    int count = 0;
    if (!InternalDecode(data, k->Buffer, k->BufferSize, &count)) {
        KICK_ERROR("Unable to decode bitfield (%d / %d)", k->BufferSize, count);
        return 0;
    }
    // KickStart_LoadBase will read exactly this many bytes from the buffer. With fewer decoded,
    // the rest would be left over from earlier use.
    if (count != bytes) {
        KICK_ERROR("Unable to read bitfield");
        return 0;
    }
    check->SawMap = 1;
    check->MapBytes = bytes;
    return 1;
}

static int InternalCheckHash(XmlStruct *xml, XmlNodeStruct *node, ContentStruct *content,
                             KickCheck *check) {
    const char *data = nullptr;
    Xml_GetData(xml, node, &data);
    uint8_t decoded[64];
    int count = 0;
    // A decode that comes out short is refused before the comparison, which reads kHashBytes bytes
    // of an array that starts out unset.
    if (!InternalDecode(data, decoded, sizeof decoded, &count) || count < kHashBytes) {
        KICK_ERROR("Unable to decode hash - skipping accelerator");
        return 0;
    }
    uint8_t hash[kHashBytes];
    Content_GetInfoHash(content, hash);
    if (memcmp(hash, decoded, kHashBytes) != 0) {
        KICK_WARN("Info hash mismatch - skipping accelerator");
        return 0;
    }
    KICK_INFO("Hash check passed on accelerator");
    check->SawHash = 1;
    return 1;
}

// Checks the loaded document against the download and the disk; on success the
// decoded piece map is left in the buffer. Applies nothing.
static int InternalVerifyBase(KickStartStruct *k, BaseStruct *base, KickCheck *check) {
    // Takes the elements in whatever order they come and stops at the first that disagrees.
    // Unknown ones are only logged. What must be present is settled after the walk, because an
    // element that is missing never gets a turn in it.
    XmlStruct *xml = k->BaseDocument;
    XmlNodeStruct *node = nullptr;
    if (!Xml_FindPathChildren(xml, "Base", &node) || node == nullptr) {
        KICK_ERROR("Unable to locate base member");
        return 0;
    }
    ContentStruct *content = InternalContent(k, base);
    FileListStruct *list = nullptr;
    BitfieldStruct *held = nullptr;
    Content_GetFileList(content, &list);
    Content_GetBitfield(content, &held);
    char folder[CONTENT_TEXT_SIZE];
    Content_GetPath(content, folder);
    for (; node; Xml_GetNextSibling(xml, node, &node)) {
        const char *tag = nullptr, *data = nullptr;
        Xml_GetNodeInfo(xml, node, nullptr, &tag, &data);
        int ok = 1;
        if (Zyl_StrEqualNoCase(tag, "OutputPath")) {
            char saved[KICKSTART_PATH_SIZE];
            Xml_DecodeText(data ? data : "", saved, sizeof saved);
            KICK_INFO("Accelerator Save Path [%s]", saved);
            // The saved folder must be the one the content uses now, letter case aside. A download
            // that has been moved therefore does not take up the old map.
            if (!Zyl_StrEqualNoCase(saved, folder)) {
                KICK_ERROR("Save path mismatch [%s != %s] - skipping accelerator", saved, folder);
                ok = 0;
            }
        } else if (Zyl_StrEqualNoCase(tag, "File")) {
            ok = InternalCheckFile(k, xml, node, list, check);
        } else if (Zyl_StrEqualNoCase(tag, "BitField")) {
            ok = InternalCheckMap(k, xml, node, held, check);
        } else if (Zyl_StrEqualNoCase(tag, "InfoHash")) {
            ok = InternalCheckHash(xml, node, content, check);
        } else {
            KICK_WARN("Unknown base accelerator member [%s]", tag);
        }
        if (!ok)
            return 0;
    }
    // Every fact is required: a file that leaves one out proves nothing.
    int included = 0;
    FileListMemberStruct *member = nullptr;
    for (FileList_FirstMember(list, &member); member; FileList_NextMember(member, &member)) {
        int active = 0;
        FileList_GetMemberActive(member, &active);
        // With five members of which three are active, three is the number of matched files
        // required; File elements of the other two are checked for their Include but add nothing
        // to Members.
        included += active ? 1 : 0;
    }
    if (!check->SawMap || !check->SawHash || check->Members < included) {
        KICK_ERROR("Accelerator incomplete (bitfield %d, hash %d, files %d of %d) - skipping "
                   "accelerator",
                   check->SawMap, check->SawHash, check->Members, included);
        return 0;
    }
    return 1;
}

// Returns 1 only when the map was applied. The mutex is held from reading the file to handing over
// the map, as the document, the file object and the buffer are all in use for that time. A file
// that is refused stays on disk.
int KickStart_LoadBase(KickStartStruct *kick, BaseStruct *base, const char *path) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(base);
    ZYL_CHECK_PTR(path);
    if (!MUTEX_LOCK(kick->BaseMutex)) {
        KICK_ERROR("Unable to lock Kickstart mutex");
        return 0;
    }
    int result = 0;
    Xml_Clear(kick->BaseDocument);
    KickCheck check = {0, 0, 0, 0};
    if (!File_Stat(kick->File, path) || !Xml_LoadFile(kick->BaseDocument, path)) {
        KICK_WARN("Unable to load base file %s - skipping accelerator", path);
    } else if (InternalVerifyBase(kick, base, &check)) {
        BitfieldStruct *held = nullptr;
        Content_GetBitfield(InternalContent(kick, base), &held);
        // The first change to the download, made after all checks have passed; a return of 0 means
        // that its bitfield was not touched.
        Bitfield_SetBytes(held, kick->Buffer, check.MapBytes);
        KICK_INFO("Base accelerator used");
        int missing = 0;
        Bitfield_GetUnsetCount(held, &missing);
        // While pieces are missing the download goes on and the saved map falls behind, so the
        // file is used once and erased. With nothing missing it is kept and can serve the next
        // start. Failing to erase it does not alter the result.
        if (kick->AutoDelete && missing > 0) {
            if (File_Erase(kick->File, path))
                KICK_INFO("Base accelerator cleared (%d pieces remaining)", missing);
        } else if (kick->AutoDelete) {
            KICK_INFO("Autodeletion skipped due to completed content");
        }
        result = 1;
    }
    Xml_Clear(kick->BaseDocument);
    MUTEX_UNLOCK(kick->BaseMutex);
    return result;
}

int KickStart_LoadBaseAccelerator(KickStartStruct *kick, BaseStruct *base) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(base);
    if ((kick->Mode & KICKSTART_MODE_BASE) == 0)
        return 0;
    char path[KICKSTART_PATH_SIZE];
    if (!KickStart_GetFileName(kick, base, path))
        return 0;
    KICK_INFO("Load accelerator '%s'", path);
    return KickStart_LoadBase(kick, base, path);
}

// Reads only the saved output folder, without comparing anything with the download.
// KickStart_LoadBase refuses a file whose folder differs from the content's, so this is the way to
// learn the saved one. The caller's path must hold KICKSTART_PATH_SIZE bytes and is empty when 0
// is returned.
int KickStart_LoadOutputPath(char *path, KickStartStruct *kick, BaseStruct *base) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(base);
    path[0] = 0;
    if ((kick->Mode & KICKSTART_MODE_BASE) == 0)
        return 0;
    char name[KICKSTART_PATH_SIZE];
    if (!KickStart_GetFileName(kick, base, name))
        return 0;
    KICK_INFO("Load accelerator output path'%s'", name);
    if (!MUTEX_LOCK(kick->BaseMutex))
        return 0;
    int ok = 0;
    XmlNodeStruct *node = nullptr;
    // Loads without clearing first, relying on the rule that each holder of BaseMutex leaves the
    // document empty.
    if (!File_Stat(kick->File, name) || !Xml_LoadFile(kick->BaseDocument, name)) {
        KICK_ERROR("Unable to load base file %s - skipping accelerator", name);
    } else if (!Xml_FindPath(kick->BaseDocument, "Base.OutputPath", &node) || node == nullptr) {
        KICK_ERROR("Unable to locate base member");
    } else {
        const char *data = nullptr;
        Xml_GetData(kick->BaseDocument, node, &data);
        Xml_DecodeText(data ? data : "", path, KICKSTART_PATH_SIZE);
        ok = 1;
    }
    Xml_Clear(kick->BaseDocument);
    MUTEX_UNLOCK(kick->BaseMutex);
    return ok;
}

// ---------------------------------------------------------------------------
// The manager file
// ---------------------------------------------------------------------------

struct ManagerXml {
    // These three travel through ForEachDownload as its context. Objects is the element under
    // which each download's Base is added.
    KickStartStruct *Kick;
    XmlStruct *Xml;
    XmlNodeStruct *Objects;
};

// One download's element of the manager file; 0 (which ends the walk) when it
// has no files.
static int InternalWriteManagerBase(void *context, BaseStruct *base) {
    // Uses neither the file object nor the scratch buffer. Those belong to BaseMutex, while this
    // runs under ManagerMutex, so a manager save can go on beside a per-download one.
    ManagerXml *w = static_cast<ManagerXml *>(context);
    XmlStruct *xml = w->Xml;
    KickStartStruct *k = w->Kick;
    int ok = 1;
    ContentStruct *content = InternalContent(k, base);
    XmlNodeStruct *node = nullptr;
    Xml_AddElement(xml, w->Objects, nullptr, &node, "Base");
    char text[KICKSTART_PATH_SIZE] = "";
    MetaFileStruct *meta = nullptr;
    if (Content_GetMetaFile(content, &meta) && meta)
        MetaFile_GetFileName(meta, text, sizeof text);
    InternalAddText(xml, node, "MetaFile", text);
    Content_GetPath(content, text);
    InternalAddText(xml, node, "Path", text);
    FileListStruct *list = nullptr;
    FileListMemberStruct *member = nullptr;
    Content_GetFileList(content, &list);
    if (list == nullptr || !FileList_FirstMember(list, &member) || member == nullptr) {
        KICK_ERROR("Unable to find any files");
        ok = 0;
    }
    for (; ok && member; FileList_NextMember(member, &member)) {
        XmlNodeStruct *file = nullptr;
        Xml_AddElement(xml, node, nullptr, &file, "File");
        char original[FILELIST_TEXT_SIZE] = "", path[FILELIST_TEXT_SIZE] = "";
        FileList_GetMemberName(member, original, sizeof original);
        FileList_GetMemberPath(member, path);
        InternalAddText(xml, file, "OriginalName", original);
        // Name is added only when the member's path differs from its original name, letter case
        // aside: "a.bin" stored as "b.bin" gets both elements, an unchanged one only OriginalName.
        if (!Zyl_StrEqualNoCase(original, path))
            InternalAddText(xml, file, "Name", path);
        int active = 0;
        FileList_GetMemberActive(member, &active);
        InternalAddText(xml, file, "Include", active ? "TRUE" : "FALSE");
    }
    InternalAddText(xml, node, "Active", k->Owner.GetActive(base) ? "TRUE" : "FALSE");
    return ok;
}

// Sets up the declaration, the root and Objects, then lets the owner walk its downloads. The
// walk's result is passed on and decides whether KickStart_SaveManagerTo writes the file.
static int InternalWriteManagerXml(KickStartStruct *k, ManagerStruct *manager) {
    ZYL_CHECK_PTR(k->Owner.ForEachDownload);
    XmlStruct *xml = k->ManagerDocument;
    InternalDeclaration(xml);
    XmlNodeStruct *root = nullptr;
    ManagerXml w = {k, xml, nullptr};
    Xml_AddElement(xml, nullptr, nullptr, &root, "Manager");
    Xml_AddElement(xml, root, nullptr, &w.Objects, "Objects");
    return k->Owner.ForEachDownload(manager, InternalWriteManagerBase, &w);
}

// Saves to a given path in whatever mode is set. The document is built completely before the file
// is written, so a walk that returns 0 leaves an existing manager file alone.
int KickStart_SaveManagerTo(KickStartStruct *kick, ManagerStruct *manager, const char *path) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(path);
    if (!MUTEX_LOCK(kick->ManagerMutex))
        return 0;
    Xml_Clear(kick->ManagerDocument);
    int ok = InternalWriteManagerXml(kick, manager);
    if (ok) {
        ok = Xml_SaveFile(kick->ManagerDocument, path);
        if (ok)
            KICK_INFO("Manager accelerator saved");
        else
            KICK_ERROR("Unable to save manager file %s", path);
    }
    Xml_Clear(kick->ManagerDocument);
    MUTEX_UNLOCK(kick->ManagerMutex);
    return ok;
}

int KickStart_SaveManager(KickStartStruct *kick, ManagerStruct *manager) {
    ZYL_CHECK_TAG(kick, kKickTag);
    ZYL_CHECK_PTR(manager);
    if ((kick->Mode & KICKSTART_MODE_MANAGER) == 0)
        return 1;
    // The extra 16 bytes take "manager.kick", 12 characters and the terminator, after the folder.
    char path[KICKSTART_PATH_SIZE + 16];
    Zyl_FormatString(path, sizeof path, "%smanager.kick", kick->Folder);
    return KickStart_SaveManagerTo(kick, manager, path);
}
