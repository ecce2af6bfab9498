// Task status record and its "PatcherTaskStatus" XML element: a table of fields
// drives writing (in the document's order) and reading (by name, ignoring
// case); values read back are checked like values from a server.
#include "patcher/taskstatus.h"

#include "core/alert.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "patcher/installer/installer.h"
#include "patcher/patcher_types.h"

#include <cstddef>

// Keeps one task's settings, state and command lists behind a tagged handle and moves them to and
// from XML. One field table pairs XML names with places in the data record and ways to convert
// them, so writing, reading and text termination run off the same rows. A handle must be created
// first, because copying and reading fill the lists made at creation. Reading stores the base
// path, then the child elements, and checks the completed record last. Paths below the base path
// are written relative to it and joined to it again on reading.
static const char kTag[] = "PatcherTaskStatus";

// The handle owns the three command lists that Data points to; they are made in
// PatcherTaskStatus_Create and released in PatcherTaskStatus_Destroy.
struct PatcherTaskStatus {
    const char *Tag;
    PatcherTaskData Data;
};

// How a field is written and read.
enum { kInt, kFlag, kText, kPath, kList };

// Kind decides how the bytes at Offset are interpreted: kInt and kFlag as an int32_t, kText and
// kPath as a character buffer, kList as a pointer to a command list. A row whose kind does not
// match its member would read or overwrite the wrong bytes.
struct TaskField {
    const char *Key;
    int Kind;
    size_t Offset;
    int Size; // texts: buffer size
};

// The key is the member's own name turned into text, so renaming a member in PatcherTaskData also
// renames its XML element and stops older documents from filling it.
#define FIELD(name, kind)                                                                          \
    { #name, kind, offsetof(PatcherTaskData, name), 0 }
// The size comes from sizeof on the member, which therefore has to be an array in the record; a
// pointer member would yield the pointer's size.
#define TEXT(name, kind)                                                                           \
    { #name, kind, offsetof(PatcherTaskData, name), sizeof(PatcherTaskData::name) }
// The document's order.
static const TaskField kFields[] = {
    FIELD(PatcherState, kInt),        TEXT(CurrentName, kText),
    FIELD(CurrentVersion, kInt),      TEXT(TargetName, kText),
    FIELD(TargetVersion, kInt),       TEXT(PackageName, kText),
    TEXT(SkinSource, kText),          TEXT(MetaFile, kText),
    TEXT(RestartCommandLine, kText),  FIELD(PackageType, kInt),
    FIELD(PrependDirectory, kInt),    FIELD(DestructiveUpdate, kInt),
    FIELD(UseDeployExtension, kInt),  FIELD(ProcessDeleteManifest, kInt),
    FIELD(HasBaseLine, kInt),         FIELD(PackageDescriptorType, kInt),
    FIELD(RestartRequired, kFlag),    FIELD(AvailableReleases, kInt),
    FIELD(PerformCopy, kFlag),        FIELD(PerformDelete, kFlag),
    TEXT(OutputPath, kPath),          TEXT(CopyPath, kPath),
    TEXT(AllowModifiedFiles, kText),  FIELD(DeployStamp, kInt),
    FIELD(OutputMade, kFlag),         FIELD(OutputEarlier, kFlag),
    FIELD(PreProcessCommands, kList), FIELD(PostProcessCommands, kList),
    FIELD(UninstallCommands, kList),
};
#undef FIELD
#undef TEXT
enum { kFieldCount = sizeof(kFields) / sizeof(kFields[0]) };

int PatcherTaskStatus_Create(PatcherTaskStatus **status) {
    ZYL_CHECK_PTR(status);
    PatcherTaskStatus *created = ZYL_NEW(PatcherTaskStatus);
    created->Tag = kTag;
    Installer_Create(&created->Data.PreProcessCommands);
    Installer_Create(&created->Data.PostProcessCommands);
    Installer_Create(&created->Data.UninstallCommands);
    *status = created;
    return 1;
}

// The caller's pointer is cleared, so a second call with the same variable finds null and returns
// 1.
int PatcherTaskStatus_Destroy(PatcherTaskStatus **status) {
    ZYL_CHECK_PTR(status);
    PatcherTaskStatus *doomed = *status;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    *status = nullptr;
    Installer_Destroy(&doomed->Data.PreProcessCommands);
    Installer_Destroy(&doomed->Data.PostProcessCommands);
    Installer_Destroy(&doomed->Data.UninstallCommands);
    // The tag is replaced before the memory is released, so the record no longer carries kTag when
    // it is freed.
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(PatcherTaskStatus));
    return 1;
}

// The pointer refers into the handle and is valid until PatcherTaskStatus_Destroy. Its list
// pointers still belong to the handle.
int PatcherTaskStatus_GetData(PatcherTaskStatus *status, PatcherTaskData **data) {
    ZYL_CHECK_TAG(status, kTag);
    ZYL_CHECK_PTR(data);
    *data = &status->Data;
    return 1;
}

// Copies the record's values, keeping the destination's lists, and deep-copies
// the source lists into them (a null source list empties the list).
static int PatcherTaskStatus_CopyRecord(PatcherTaskData *to, const PatcherTaskData *from) {
    // Both sets of list pointers are saved before the record assignment, which overwrites the
    // destination's. Without putting them back, two handles would share the source's lists, both
    // would destroy them, and the destination's own would leak.
    InstallerCommandList *lists[3] = {to->PreProcessCommands, to->PostProcessCommands,
                                      to->UninstallCommands};
    InstallerCommandList *sources[3] = {from->PreProcessCommands, from->PostProcessCommands,
                                        from->UninstallCommands};
    if (to != from)
        *to = *from;
    to->PreProcessCommands = lists[0];
    to->PostProcessCommands = lists[1];
    to->UninstallCommands = lists[2];
    // Texts may come from a caller's record: keep them terminated.
    for (const TaskField &field : kFields) {
        // The kind test matters because the other rows have Size 0, and Size - 1 would then
        // address the byte before the field.
        if (field.Kind == kText || field.Kind == kPath)
            (reinterpret_cast<char *>(to) + field.Offset)[field.Size - 1] = 0;
    }
    // BasePath has no row in kFields, so the loop does not reach it.
    to->BasePath[sizeof(to->BasePath) - 1] = 0;
    int result = 1;
    // A list that fails to copy does not stop the others. On 0 the plain values are already
    // replaced and some lists may be too.
    for (int i = 0; i < 3; i++) {
        if (sources[i] == nullptr)
            Installer_ClearCommands(lists[i]);
        else if (!Installer_CopyCommands(lists[i], sources[i]))
            result = 0;
    }
    return result;
}

// The incoming PatcherState is discarded and the task starts idle, whereas PatcherTaskStatus_Copy
// carries the source's state over.
int PatcherTaskStatus_Set(PatcherTaskStatus *status, const PatcherTaskData *values) {
    ZYL_CHECK_TAG(status, kTag);
    ZYL_CHECK_PTR(values);
    int result = PatcherTaskStatus_CopyRecord(&status->Data, values);
    status->Data.PatcherState = PATCHER_STATE_IDLE;
    return result;
}

int PatcherTaskStatus_Copy(PatcherTaskStatus *destination, PatcherTaskStatus *source) {
    ZYL_CHECK_TAG(destination, kTag);
    ZYL_CHECK_TAG(source, kTag);
    if (destination == source)
        return 1;
    return PatcherTaskStatus_CopyRecord(&destination->Data, &source->Data);
}

// ---------------------------------------------------------------------------
// Write
// ---------------------------------------------------------------------------

// The path without a leading base path (only at its start).
static const char *PatcherTaskStatus_Relative(const char *path, const char *base) {
    // The result points into path, nothing is copied. With base "/game/", "/game/data/x" becomes
    // "data/x", and the base path itself becomes an empty text, which PatcherTaskStatus_ReadPath
    // turns back into the base path.
    int length = Zyl_StrLen(base);
    if (length > 0 && Zyl_StrEqualN(path, base, length))
        return path + length;
    return path;
}

static int PatcherTaskStatus_WriteText(XmlStruct *xml, XmlNodeStruct *parent, const char *key,
                                       const char *text) {
    XmlNodeStruct *node = nullptr;
    return Xml_AddElement(xml, parent, nullptr, &node, key) && Xml_SetData(xml, node, text);
}

static int PatcherTaskStatus_WriteField(XmlStruct *xml, XmlNodeStruct *element,
                                        const PatcherTaskData *data, const TaskField *field) {
    const char *at = reinterpret_cast<const char *>(data) + field->Offset;
    if (field->Kind == kList) {
        XmlNodeStruct *node = nullptr;
        // The record holds a pointer to the list, so the field's address is a pointer to that
        // pointer.
        InstallerCommandList *list = *reinterpret_cast<InstallerCommandList *const *>(at);
        return Xml_AddElement(xml, element, nullptr, &node, field->Key) &&
               Installer_SerializeCommands(list, node, xml);
    }
    if (field->Kind == kText)
        return PatcherTaskStatus_WriteText(xml, element, field->Key, at);
    if (field->Kind == kPath)
        return PatcherTaskStatus_WriteText(xml, element, field->Key,
                                           PatcherTaskStatus_Relative(at, data->BasePath));
    // The longest value, "-2147483648", needs 11 characters and a terminator.
    char number[16];
    int32_t value = *reinterpret_cast<const int32_t *>(at);
    // Flags are reduced to 0 or 1, so a stored 5 is written as "1"; kInt fields keep their number.
    if (field->Kind == kFlag)
        value = value != 0;
    Zyl_FormatString(number, sizeof(number), "%d", (int)value);
    return PatcherTaskStatus_WriteText(xml, element, field->Key, number);
}

int PatcherTaskStatus_Write(XmlStruct *xml, PatcherTaskStatus *status, XmlNodeStruct *parent) {
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_TAG(status, kTag);
    ZYL_CHECK_PTR(parent);
    XmlNodeStruct *element = nullptr;
    if (!Xml_AddElement(xml, parent, nullptr, &element, "PatcherTaskStatus"))
        return 0;
    int result = 1;
    // A failing field does not end the loop. The element and the fields that succeeded stay in the
    // document even when the result is 0.
    for (const TaskField &field : kFields) {
        if (!PatcherTaskStatus_WriteField(xml, element, &status->Data, &field))
            result = 0;
    }
    return result;
}

// The element has the same name as the full one, so PatcherTaskStatus_Read accepts it too; the
// members it lacks then keep the values they had in the handle.
int PatcherTaskStatus_WriteUninstall(XmlStruct *xml, PatcherTaskStatus *status,
                                     XmlNodeStruct *parent) {
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_TAG(status, kTag);
    ZYL_CHECK_PTR(parent);
    XmlNodeStruct *element = nullptr;
    XmlNodeStruct *list = nullptr;
    return Xml_AddElement(xml, parent, nullptr, &element, "PatcherTaskStatus") &&
           Xml_AddElement(xml, element, nullptr, &list, "UninstallCommands") &&
           Installer_SerializeCommands(status->Data.UninstallCommands, list, xml);
}

// ---------------------------------------------------------------------------
// Checks of values read back
// ---------------------------------------------------------------------------

static int PatcherTaskStatus_HasControl(const char *text) {
    for (const char *p = text; *p; p++) {
        // The cast keeps bytes of 128 and above, as in UTF-8 names, from turning negative where
        // char is signed and passing for control characters.
        if ((unsigned char)*p < 32 || *p == 127)
            return 1;
    }
    return 0;
}

// 1 when a '/' or '\' separated component of path is "..".
static int PatcherTaskStatus_HasParentStep(const char *path) {
    const char *part = path;
    for (const char *p = path;; p++) {
        // The terminator closes a component just as a separator does, so a trailing ".." is found.
        // "a/../b" gives 1, while "a..b/c" gives 0 because its components are "a..b" and "c".
        if (*p == 0 || *p == '/' || *p == '\\') {
            if (p - part == 2 && part[0] == '.' && part[1] == '.')
                return 1;
            if (*p == 0)
                return 0;
            part = p + 1;
        }
    }
}

// Accepts a text that can stand as a single path component. Empty text fails, so
// PatcherTaskStatus_Check tests for it first and lets an unset name pass.
int PatcherTaskStatus_IsSafeName(const char *name) {
    ZYL_CHECK_PTR(name);
    return name[0] != 0 && !Zyl_StrHasChar(name, '/') && !Zyl_StrHasChar(name, '\\') &&
           !Zyl_StrHasChar(name, ':') && !PatcherTaskStatus_HasControl(name) &&
           !Zyl_StrEqual(name, ".") && !Zyl_StrEqual(name, "..");
}

// PATCHER_DIGEST_SIZE counts the terminator, hence the - 1. Hex digits of either case are taken,
// and an empty or shorter text fails on the length.
int PatcherTaskStatus_IsDigest(const char *digest) {
    ZYL_CHECK_PTR(digest);
    int length = 0;
    for (; digest[length] != 0; length++) {
        char c = digest[length];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return 0;
    }
    return length == PATCHER_DIGEST_SIZE - 1;
}

// Length of path without its trailing separators.
static int PatcherTaskStatus_TrimmedLength(const char *path) {
    int length = Zyl_StrLen(path);
    // "/game//" gives 5, and a path made up of separators, such as "/", gives 0, which the callers
    // treat as empty or root.
    while (length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\'))
        length--;
    return length;
}

// 1 when folder is base itself or one of its ancestors (or a root).
static int PatcherTaskStatus_IsBaseOrAncestor(const char *folder, const char *base) {
    int length = PatcherTaskStatus_TrimmedLength(folder);
    int baseLength = PatcherTaskStatus_TrimmedLength(base);
    // This return covers two outcomes: 1 for an empty or root folder, 0 for one that is longer
    // than the base or differs from it.
    if (length == 0 || length > baseLength || !Zyl_StrEqualN(folder, base, length))
        return length == 0;
    // The prefix must end at a component boundary. With base "/opt/game/", "/opt" matches because
    // base[4] is '/', while "/opt/ga" does not because base[7] is 'm'.
    return length == baseLength || base[length] == '/' || base[length] == '\\';
}

// Refuses what a later step could turn against files outside the installation.
static int PatcherTaskStatus_Check(const PatcherTaskData *data, int havePaths) {
    const char *refused = nullptr;
    // A state of 0 passes besides the range from PATCHER_STATE_IDLE to PATCHER_STATE_FAILED. The
    // chain stops at the first refused member, and that one is named in the log.
    if (data->PatcherState != 0 &&
        (data->PatcherState < PATCHER_STATE_IDLE || data->PatcherState > PATCHER_STATE_FAILED))
        refused = "PatcherState";
    else if (data->PackageType < 0 || data->PackageType > PACKAGE_TYPE_MAINTENANCE)
        refused = "PackageType";
    else if (data->PackageName[0] && !PatcherTaskStatus_IsSafeName(data->PackageName))
        refused = "PackageName";
    else if (data->CurrentName[0] && !PatcherTaskStatus_IsSafeName(data->CurrentName))
        refused = "CurrentName";
    else if (data->TargetName[0] && !PatcherTaskStatus_IsSafeName(data->TargetName))
        refused = "TargetName";
    // The path checks run for paths that came from the document, as marked by
    // PatcherTaskStatus_ReadField; an OutputPath or CopyPath already in the record is not judged
    // here.
    if (refused == nullptr && (havePaths & 1)) {
        const char *out = data->OutputPath;
        // With PerformDelete set and DestructiveUpdate clear, the output folder may not be the
        // base path or a folder above it. For base "/opt/game/", "/opt" and "/opt/game" are
        // refused and "/opt/game/new" passes.
        int deleted = data->PerformDelete != 0 && data->DestructiveUpdate == 0;
        if (PatcherTaskStatus_TrimmedLength(out) == 0 || PatcherTaskStatus_HasParentStep(out) ||
            PatcherTaskStatus_HasControl(out) ||
            (deleted && PatcherTaskStatus_IsBaseOrAncestor(out, data->BasePath)))
            refused = "OutputPath";
    }
    if (refused == nullptr && (havePaths & 2)) {
        const char *copy = data->CopyPath;
        int length = PatcherTaskStatus_TrimmedLength(copy);
        if (length == 0 || PatcherTaskStatus_HasParentStep(copy) ||
            PatcherTaskStatus_HasControl(copy) ||
            (PatcherTaskStatus_IsBaseOrAncestor(copy, data->BasePath) &&
             length != PatcherTaskStatus_TrimmedLength(data->BasePath)))
            refused = "CopyPath";
    }
    if (refused != nullptr) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Refused task status member [%s]", refused);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Read
// ---------------------------------------------------------------------------

// A path read back: relative texts are taken below the base path.
static int PatcherTaskStatus_ReadPath(char *out, const char *base, const char *text) {
    // A text starting with '/' is taken as absolute, and with no base path there is nothing to
    // join.
    if (text[0] == '/' || base[0] == 0)
        return Zyl_StrCopy(out, text, PATCHER_PATH_SIZE);
    // The parts are joined without adding a separator, so the base path has to end in one:
    // "/game/" and "data" give "/game/data". A length below the sum of both parts means the result
    // was cut off, and the read fails.
    return Zyl_FormatString(out, PATCHER_PATH_SIZE, "%s%s", base, text) ==
           Zyl_StrLen(base) + Zyl_StrLen(text);
}

// One child element. Returns 0 for a value that cannot be taken; *paths gets
// bit 1 for OutputPath and bit 2 for CopyPath.
static int PatcherTaskStatus_ReadField(XmlStruct *xml, XmlNodeStruct *node, const char *name,
                                       PatcherTaskData *data, int *paths) {
    for (int i = 0; i < kFieldCount; i++) {
        const TaskField *field = &kFields[i];
        // Rows are matched by name, not position, so the children may come in any order. A
        // repeated number, flag or text overwrites the earlier one.
        if (!Zyl_StrEqualNoCase(field->Key, name))
            continue;
        char *at = reinterpret_cast<char *>(data) + field->Offset;
        const char *text = nullptr;
        Xml_GetData(xml, node, &text);
        switch (field->Kind) {
        case kList:
            return Installer_ParseCommands(*reinterpret_cast<InstallerCommandList **>(at), xml,
                                           node);
        // Numbers are stored without a range test and do not fail here; PatcherTaskStatus_Check
        // later limits PatcherState and PackageType.
        case kInt:
            *reinterpret_cast<int32_t *>(at) = Installer_ParseDecimal(text);
            return 1;
        case kFlag:
            Zyl_ParseBool(text, reinterpret_cast<int32_t *>(at), 0);
            return 1;
        // A path row other than OutputPath is marked as CopyPath, so a further kPath row would
        // need its own bit here and its own test in PatcherTaskStatus_Check.
        case kPath:
            *paths |= field->Offset == offsetof(PatcherTaskData, OutputPath) ? 1 : 2;
            return PatcherTaskStatus_ReadPath(at, data->BasePath, text);
        default:
            // kText is the one kind left. A text that does not fit its buffer fails the whole read
            // instead of being shortened.
            return Zyl_StrCopy(at, text, field->Size);
        }
    }
    // An element without a row is logged and skipped, so extra members do not make a document
    // unreadable.
    Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unknown member [%s]", name);
    return 1;
}

int PatcherTaskStatus_Read(XmlStruct *xml, const char *basePath, PatcherTaskStatus *status) {
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_PTR(basePath);
    ZYL_CHECK_TAG(status, kTag);
    PatcherTaskData *data = &status->Data;
    // The base path has to be stored before the children are read, because relative paths are
    // joined to it and the final check compares against it.
    if (!Zyl_StrCopy(data->BasePath, basePath, sizeof(data->BasePath))) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Base path too long [%s]", basePath);
        // Clears whatever the failed copy may have left, so no partial base path stays in the
        // record.
        data->BasePath[0] = 0;
        return 0;
    }
    XmlNodeStruct *element = nullptr;
    if (!Xml_Find(xml, "PatcherTaskStatus", XML_NO_DEPTH_LIMIT, 0, nullptr, &element)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Unable to locate PatcherTaskStatus member");
        return 0;
    }
    int paths = 0;
    XmlNodeStruct *child = nullptr;
    for (Xml_GetFirstChild(xml, element, &child); child != nullptr;) {
        int kind = 0;
        const char *name = nullptr;
        Xml_GetKind(xml, child, &kind);
        Xml_GetName(xml, child, &name);
        // Children that are not elements, such as text between the tags, are passed over without
        // being looked up.
        if (kind == XML_KIND_ELEMENT &&
            !PatcherTaskStatus_ReadField(xml, child, name, data, &paths)) {
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to read member [%s]", name);
            return 0;
        }
        if (!Xml_GetNextSibling(xml, child, &child))
            break;
    }
    // The check waits for the last child because the OutputPath rule depends on PerformDelete and
    // DestructiveUpdate, which may follow it in the document. Values are stored as they are read,
    // so after a 0 the handle can hold refused or incomplete data and should not be used as a
    // task.
    return PatcherTaskStatus_Check(data, paths);
}
