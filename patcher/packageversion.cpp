// Version document: reads and writes ".version" with the core's XML reader and
// its atomic file writer; the nested task status carries an interrupted update
// across restarts and between the launcher and the self-updater.
#include "patcher/packageversion.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/oshelper.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "patcher/installer/installer.h"
#include "patcher/patcher_types.h"
#include "patcher/taskstatus.h"

#include <cerrno>
#include <sys/stat.h>

// Largest version document read (bytes); real ones are a few kilobytes.
static const int64_t kMaxDocumentSize = 16 * 1024 * 1024;

static const char kTag[] = "PackageVersion";
// Oldest document version this reader understands.
static const double kOldestReadable = 1.008;
// The "xsi" prefix of the command lists' "xsi:type" attributes.
static const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

struct PackageVersion {
    const char *Tag;
    int32_t Version;
    char Name[PACKAGEVERSION_NAME_SIZE];
    int32_t InProgress;
    int32_t InstalledStamp; // read from the document, until its task status is complete
    // "ReleaseDigest" and "TargetDigest" read from the document, as InstalledStamp.
    char InstalledDigest[PATCHER_DIGEST_SIZE];
    char TargetDigest[PATCHER_DIGEST_SIZE];
    int32_t Forgotten;             // the Version ForgetVersion set aside; -1 when none
    PatcherTaskStatus *TaskStatus; // owned
};

int PackageVersion_Create(PackageVersion **version) {
    ZYL_CHECK_PTR(version);
    PackageVersion *created = ZYL_NEW(PackageVersion);
    created->Tag = kTag;
    created->Version = -1;
    created->Forgotten = -1;
    Zyl_StrCopy(created->Name, "1.0", sizeof(created->Name));
    PatcherTaskStatus_Create(&created->TaskStatus);
    *version = created;
    return 1;
}

int PackageVersion_Destroy(PackageVersion **version) {
    ZYL_CHECK_PTR(version);
    PackageVersion *doomed = *version;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    *version = nullptr;
    PatcherTaskStatus_Destroy(&doomed->TaskStatus);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(PackageVersion));
    return 1;
}

int PackageVersion_GetVersion(PackageVersion *version, int32_t *number) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(number);
    *number = version->Version;
    return 1;
}

int PackageVersion_GetName(PackageVersion *version, const char **name) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(name);
    *name = version->Name;
    return 1;
}

int PackageVersion_GetInProgress(PackageVersion *version, int32_t *inProgress) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(inProgress);
    *inProgress = version->InProgress;
    return 1;
}

int PackageVersion_GetTaskStatus(PackageVersion *version, PatcherTaskStatus **status) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(status);
    *status = version->TaskStatus;
    return 1;
}

int PackageVersion_ResetVersion(PackageVersion *version) {
    ZYL_CHECK_TAG(version, kTag);
    version->Version = 0;
    return 1;
}

int PackageVersion_ForgetVersion(PackageVersion *version) {
    ZYL_CHECK_TAG(version, kTag);
    if (version->Version >= 0)
        version->Forgotten = version->Version;
    version->Version = -1;
    return 1;
}

int PackageVersion_GetForgottenVersion(PackageVersion *version, int32_t *number) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(number);
    *number = version->Forgotten;
    return 1;
}

int PackageVersion_GetInstalledStamp(PackageVersion *version, int32_t *stamp) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(stamp);
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(version->TaskStatus, &data);
    *stamp = data->InstalledStamp;
    return 1;
}

int PackageVersion_GetInstalledDigest(PackageVersion *version, const char **digest) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(digest);
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(version->TaskStatus, &data);
    *digest = data->InstalledDigest;
    return 1;
}

int PackageVersion_SetFromTask(PatcherTaskStatus *status, PackageVersion *version,
                               int32_t inProgress) {
    ZYL_CHECK_TAG(version, kTag);
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    version->Version = data->CurrentVersion;
    Zyl_StrCopy(version->Name, data->CurrentName, sizeof(version->Name));
    version->InProgress = inProgress;
    return PatcherTaskStatus_Copy(version->TaskStatus, status);
}

// ---------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------

// A digest member: kept when it is one, else passed over (the release is then
// taken as it is, as one installed before digests were recorded).
static void PackageVersion_ReadDigest(char digest[PATCHER_DIGEST_SIZE], const char *text,
                                      const char *name) {
    if (PatcherTaskStatus_IsDigest(text))
        Zyl_StrCopy(digest, text, PATCHER_DIGEST_SIZE);
    else
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Ignored package version member [%s]",
                  name);
}

// The children of "PackageVersion". Returns 0 when the task status is refused.
static int PackageVersion_ReadMembers(PackageVersion *version, XmlStruct *xml,
                                      XmlNodeStruct *element, const char *basePath) {
    XmlNodeStruct *child = nullptr;
    for (Xml_GetFirstChild(xml, element, &child); child != nullptr;) {
        int kind = 0;
        const char *name = nullptr;
        const char *text = nullptr;
        Xml_GetKind(xml, child, &kind);
        Xml_GetName(xml, child, &name);
        Xml_GetData(xml, child, &text);
        if (kind != XML_KIND_ELEMENT) {
            // attributes and comments are no members
        } else if (Zyl_StrEqualNoCase(name, "Version")) {
            version->Version = Installer_ParseDecimal(text);
        } else if (Zyl_StrEqualNoCase(name, "Name")) {
            Zyl_StrCopy(version->Name, text, sizeof(version->Name));
        } else if (Zyl_StrEqualNoCase(name, "InProgress")) {
            Zyl_ParseBool(text, &version->InProgress, 0);
        } else if (Zyl_StrEqualNoCase(name, "DeployStamp")) {
            version->InstalledStamp = Installer_ParseDecimal(text);
        } else if (Zyl_StrEqualNoCase(name, "ReleaseDigest")) {
            PackageVersion_ReadDigest(version->InstalledDigest, text, name);
        } else if (Zyl_StrEqualNoCase(name, "TargetDigest")) {
            PackageVersion_ReadDigest(version->TargetDigest, text, name);
        } else if (Zyl_StrEqualNoCase(name, "PatcherTaskStatus")) {
            if (!PatcherTaskStatus_Read(xml, basePath, version->TaskStatus))
                return 0;
        } else {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unknown package version member [%s]",
                      name);
        }
        if (!Xml_GetNextSibling(xml, child, &child))
            break;
    }
    return 1;
}

// Finds "PackageVersion", checks its "PatcherVersion" and reads the members.
static int PackageVersion_Parse(PackageVersion *version, XmlStruct *xml, const char *basePath) {
    XmlNodeStruct *element = nullptr;
    if (!Xml_Find(xml, "PackageVersion", XML_NO_DEPTH_LIMIT, 0, nullptr, &element)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to locate PackageVersion member");
        return 0;
    }
    char patcherVersion[320];
    if (!Xml_HasAttribute(xml, element, "PatcherVersion")) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to locate PatcherVersion");
        return 0;
    }
    Xml_GetAttribute(xml, element, "PatcherVersion", patcherVersion, sizeof(patcherVersion));
    if (Zyl_AtoF(patcherVersion) < kOldestReadable)
        return 0;
    version->InstalledStamp = PATCHER_STAMP_UNKNOWN;
    version->InstalledDigest[0] = 0;
    version->TargetDigest[0] = 0;
    if (!PackageVersion_ReadMembers(version, xml, element, basePath))
        return 0;
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(version->TaskStatus, &data);
    data->InstalledStamp = version->InstalledStamp;
    Zyl_StrCopy(data->InstalledDigest, version->InstalledDigest, sizeof(data->InstalledDigest));
    Zyl_StrCopy(data->TargetDigest,
                version->InProgress ? version->TargetDigest : version->InstalledDigest,
                sizeof(data->TargetDigest));
    if (!version->InProgress) {
        data->CurrentVersion = version->Version;
        data->TargetVersion = version->Version;
        Zyl_StrCopy(data->CurrentName, version->Name, sizeof(data->CurrentName));
        Zyl_StrCopy(data->TargetName, version->Name, sizeof(data->TargetName));
    }
    return 1;
}

// 1 when the document ends (blanks aside) with the end tag of its root element.
static int PackageVersion_IsWhole(const char *text, int64_t length) {
    static const char kEnd[] = "</PackageVersion>";
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' ||
                          text[length - 1] == '\r' || text[length - 1] == '\n'))
        length--;
    int64_t tag = (int64_t)sizeof(kEnd) - 1;
    return length >= tag && Zyl_MemEqual(text + length - tag, kEnd, tag);
}

int PackageVersion_LoadVersion(PackageVersion *version, const char *path) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(path);
    // The base path is the document's folder; only '/' separates folders here.
    char basePath[320];
    if (!Zyl_StrCopy(basePath, path, sizeof(basePath))) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Version path too long [%s]", path);
        return 0;
    }
    int cut = 0;
    basePath[Zyl_StrFindLastChar(basePath, '/', &cut) ? cut + 1 : 0] = 0;
    version->Forgotten = -1;
    char *text = nullptr;
    int64_t length = 0;
    struct stat info;
    if (lstat(path, &info) != 0 && errno == ENOENT) {
        return 0; // nothing installed yet: the normal case of a first install, no warning
    }
    if (!File_ReadAll(path, kMaxDocumentSize, &text, &length)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to load version [%s]", path);
        return 0;
    }
    int result = 0;
    if (!PackageVersion_IsWhole(text, length)) {
        // The XML reader takes a cut document as if it ended there, and a cut task
        // status would read as one with nothing left to do.
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Version document cut short [%s]", path);
    } else {
        XmlStruct *xml = nullptr;
        Xml_Create(&xml);
        if (Xml_ParseBuffer(xml, text))
            result = PackageVersion_Parse(version, xml, basePath);
        else
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to load version [%s]", path);
        Xml_Destroy(&xml);
    }
    ZYL_FREE(text, length + 1);
    return result;
}

// ---------------------------------------------------------------------------
// Save
// ---------------------------------------------------------------------------

static int PackageVersion_AddText(XmlStruct *xml, XmlNodeStruct *parent, const char *name,
                                  const char *text) {
    XmlNodeStruct *node = nullptr;
    return Xml_AddElement(xml, parent, nullptr, &node, name) && Xml_SetData(xml, node, text);
}

// Builds the whole document. 0 when the task status could not be written.
static int PackageVersion_Build(PackageVersion *version, XmlStruct *xml) {
    XmlNodeStruct *declaration = nullptr;
    XmlNodeStruct *root = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &declaration, "xml");
    Xml_SetKind(xml, declaration, XML_KIND_DECLARATION);
    Xml_AddAttribute(xml, declaration, "version", "1.0");
    Xml_AddElement(xml, nullptr, nullptr, &root, "PackageVersion");
    Xml_AddAttribute(xml, root, "PatcherVersion", PACKAGEVERSION_PATCHER_VERSION);
    Xml_AddAttribute(xml, root, "xmlns:xsi", kXsiNamespace);
    char number[16];
    Zyl_FormatString(number, sizeof(number), "%d", (int)version->Version);
    int ok =
        PackageVersion_AddText(xml, root, "Version", number) &&
        PackageVersion_AddText(xml, root, "Name", version->Name) &&
        PackageVersion_AddText(xml, root, "InProgress", version->InProgress ? "TRUE" : "FALSE");
    if (!ok)
        return 0;
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(version->TaskStatus, &data);
    if (data->InstalledStamp != PATCHER_STAMP_UNKNOWN) {
        Zyl_FormatString(number, sizeof(number), "%d", (int)data->InstalledStamp);
        if (!PackageVersion_AddText(xml, root, "DeployStamp", number))
            return 0;
    }
    // The content of the release in "Version" and, while in progress, of the
    // one the task installs: a site that serves another release under that
    // number (a release pulled and published again) is told apart by them.
    // A task that lays the installation anew records the installed release
    // until its download is complete: its whole status is kept beside it, so
    // that a later run finds that download and removes it when no task takes
    // it up.
    int downloading =
        data->PatcherState >= PATCHER_STATE_IDLE && data->PatcherState <= PATCHER_STATE_DOWNLOAD;
    // So is a plain tree's download that a refused task gave up before its
    // copy moved anything (recorded at PROCESS, not in progress): the next task
    // of that release takes its folder up, a run with nothing to update
    // removes it.
    int givenUp = !version->InProgress && data->PatcherState == PATCHER_STATE_PROCESS &&
                  data->PackageType == PACKAGE_TYPE_INCREMENTAL && data->OutputMade == 1;
    if (data->InstalledDigest[0] != 0 &&
        !PackageVersion_AddText(xml, root, "ReleaseDigest", data->InstalledDigest))
        return 0;
    if (version->InProgress && data->TargetDigest[0] != 0 &&
        !PackageVersion_AddText(xml, root, "TargetDigest", data->TargetDigest))
        return 0;
    if (version->InProgress || downloading || givenUp)
        return PatcherTaskStatus_Write(xml, version->TaskStatus, root);
    return PatcherTaskStatus_WriteUninstall(xml, version->TaskStatus, root);
}

int PackageVersion_Save(PackageVersion *version, const char *path) {
    ZYL_CHECK_TAG(version, kTag);
    ZYL_CHECK_PTR(path);
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    int result = PackageVersion_Build(version, xml);
    if (result && !Xml_SaveFile(xml, path)) {
        const char *call = "";
        int error = Xml_GetFileError(xml, &call);
        char reason[160] = "";
        if (error != 0)
            Zyl_GetErrorTextFor(error, reason, (int)sizeof(reason));
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Unable to save xml buffer: %s() failed [%s]: %s (%d)",
                  call[0] != 0 ? call : "write", path, error != 0 ? reason : "not written", error);
        result = 0;
    }
    Xml_Destroy(&xml);
    if (result)
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "SaveVersion [%d, %s] successful",
                  (int)version->Version, version->InProgress ? "TRUE" : "FALSE");
    return result;
}
