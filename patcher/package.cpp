// Package document reader: walks the "Package" element of a fetched ".package"
// text once, growing the release lists as releases parse (bounded), refusing
// unsafe release names, then sorts both lists by version.
#include "patcher/package.h"

#include "core/alert.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "patcher/installer/installer.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/taskstatus.h"

#include <algorithm>

// Turns the text of a package document into a Package that answers which release is newest, next
// or of a given version. A load drops the former document, parses the text into a temporary XML
// tree, settles the package type, then passes each child element through the member readers. A bad
// release is dropped alone, while an unknown type, unreadable commands or a forbidden option pair
// refuse the whole document. Lookups search the list the type selects and need the ascending order
// made at the end of the load. Results are lent pointers into the Package, so they must not
// outlive the next load.
static const char kTag[] = "Package";

// A growable list of releases.
struct ReleaseList {
    PackageRelease *Items;
    // Items in use. They stay in document order until Package_Sort runs at the end of a load.
    int Count;
    // Slots allocated. The block is freed with a size worked out from this field, so it has to
    // match the allocation exactly.
    int Capacity;
    int Refused; // releases dropped past the limit (logged once)
};

// The tag marks a live Package and is tested by the public functions. Package_Reset decides which
// fields start afresh with each document, so a new field belongs either there or among those kept
// across loads.
struct Package {
    const char *Tag;
    // 0 until a document's type has been read, then 1 to 5 as Package_MapType numbers the words.
    // It chooses which of the two release lists the lookups use.
    int32_t Type;
    int32_t PrependDirectory;
    int32_t DestructiveUpdate;
    int32_t UseDeployExtension;
    int32_t ProcessDeleteManifest;
    int32_t HasBaseLine;
    char MinimumRuntime[PACKAGE_RUNTIME_SIZE];
    // Both lists can be filled by one document through "Releases", but the lookups see just the
    // one that matches Type.
    ReleaseList Incremental;
    ReleaseList Progressive;
    InstallerCommandList *PreProcessCommands;
    InstallerCommandList *PostProcessCommands;
    InstallerCommandList *UninstallCommands;
    // Kept across loads when a later document omits them.
    PackageMaintenance Maintenance;
    int32_t PerformExpand;
    int32_t PerformPostExpandDelete;
    char AllowModifiedFiles[PACKAGE_TEXT_SIZE];
    int32_t DeployStamp;
};

// Frees the block and puts the counters back to zero, so the list can be filled again.
// Package_AddRelease also uses it while growing, and therefore has to save Count beforehand.
static void Package_FreeReleases(ReleaseList *list) {
    if (list->Items != nullptr)
        ZYL_FREE(list->Items, (int64_t)list->Capacity * (int64_t)sizeof(PackageRelease));
    list->Count = 0;
    list->Capacity = 0;
    list->Refused = 0;
}

// Back to the state before any document, except the fields kept across loads.
static void Package_Reset(Package *package) {
    Package_FreeReleases(&package->Incremental);
    Package_FreeReleases(&package->Progressive);
    package->Type = 0;
    package->PrependDirectory = 1;
    package->DestructiveUpdate = 0;
    package->UseDeployExtension = 0;
    package->ProcessDeleteManifest = 0;
    package->HasBaseLine = 0;
    package->MinimumRuntime[0] = 0;
    // The command lists are emptied, not destroyed: the same three objects serve the Package from
    // Package_Create to Package_Destroy, so pointers lent by the getters still name the same list
    // after a reload.
    Installer_ClearCommands(package->PreProcessCommands);
    Installer_ClearCommands(package->PostProcessCommands);
    Installer_ClearCommands(package->UninstallCommands);
}

// Gives the caller ownership of a new Package, to be released with Package_Destroy. It holds no
// document yet, so lookups on it find nothing.
int Package_Create(Package **package) {
    ZYL_CHECK_PTR(package);
    Package *created = ZYL_NEW(Package);
    created->Tag = kTag;
    Installer_Create(&created->PreProcessCommands);
    Installer_Create(&created->PostProcessCommands);
    Installer_Create(&created->UninstallCommands);
    // Runs after the three command lists exist because it clears them. It also reads the release
    // lists' Items pointers, so it counts on ZYL_NEW having started them as null.
    Package_Reset(created);
    *package = created;
    return 1;
}

// Accepts a pointer that is already null and returns 1. The caller's pointer is set to null before
// anything is freed, so a second call through the same variable does nothing.
int Package_Destroy(Package **package) {
    ZYL_CHECK_PTR(package);
    Package *doomed = *package;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    *package = nullptr;
    Package_FreeReleases(&doomed->Incremental);
    Package_FreeReleases(&doomed->Progressive);
    Installer_Destroy(&doomed->PreProcessCommands);
    Installer_Destroy(&doomed->PostProcessCommands);
    Installer_Destroy(&doomed->UninstallCommands);
    // Replaces the live tag before the memory goes back, so that a leftover pointer no longer
    // shows kTag when a public function checks it.
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(Package));
    return 1;
}

// Appends a parsed release, growing the list. 0 (logged) past the limit.
static int Package_AddRelease(ReleaseList *list, const PackageRelease *release) {
    // Tested before the capacity, so the growth below runs only while at least one more slot is
    // allowed. The refusal count goes back to zero with the next load, and the warning can then
    // appear again.
    if (list->Count >= PACKAGE_MAX_RELEASES) {
        if (list->Refused++ == 0)
            Patcher_Log(PATCHER_LOG_WARNING, "Too many releases, release [%d] ignored",
                        (int)release->Version);
        return 0;
    }
    if (list->Count == list->Capacity) {
        // Capacity goes 8, 16, 32 and so on: the ninth release finds Count 8 equal to Capacity 8
        // and moves the list to 16 slots.
        int capacity = list->Capacity ? list->Capacity * 2 : 8;
        // Clipping the doubled size still leaves room for the new release, since Count is known to
        // be below the limit here.
        if (capacity > PACKAGE_MAX_RELEASES)
            capacity = PACKAGE_MAX_RELEASES;
        PackageRelease *items =
            static_cast<PackageRelease *>(ZYL_ALLOC((int64_t)capacity * sizeof(PackageRelease)));
        // Saved because Package_FreeReleases sets Count to zero. The old items must also be copied
        // before that call, as it releases the block they are in.
        int count = list->Count;
        for (int i = 0; i < count; i++)
            items[i] = list->Items[i];
        Package_FreeReleases(list);
        list->Items = items;
        list->Capacity = capacity;
        list->Count = count;
    }
    list->Items[list->Count++] = *release;
    return 1;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

static const char *Package_Text(XmlStruct *xml, XmlNodeStruct *node) {
    const char *text = nullptr;
    Xml_GetData(xml, node, &text);
    return text;
}

// Finds bytes 1 to 31 and 127. The cast to unsigned keeps UTF-8 bytes from looking negative where
// char is signed: 0xC3 would otherwise read as -61 and count as a control character.
static int Package_HasControl(const char *text) {
    for (const char *p = text; *p; p++) {
        if ((unsigned char)*p < 32 || *p == 127)
            return 1;
    }
    return 0;
}

// A text member of a release: must fit and hold no control character.
static int Package_ReadReleaseText(char *out, const char *text, const char *name) {
    // The text may already be partly in out when this refuses it, which does no harm because a 0
    // makes the caller discard the whole release. Each out buffer must hold PACKAGE_TEXT_SIZE
    // bytes.
    if (!Zyl_StrCopy(out, text, PACKAGE_TEXT_SIZE) || Package_HasControl(text)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refused release member [%s]", name);
        return 0;
    }
    return 1;
}

// One child of a "Release". Returns 0 when the release cannot be offered.
static int Package_ReadReleaseMember(PackageRelease *release, XmlStruct *xml, XmlNodeStruct *node,
                                     const char *name) {
    const char *text = Package_Text(xml, node);
    // Member names and the type words are compared without regard to case, so "version" and
    // "Version" are the same member. When a member is repeated, the later one overwrites the
    // earlier.
    if (Zyl_StrEqualNoCase(name, "Type")) {
        if (Zyl_StrEqualNoCase(text, "Min")) {
            release->DescriptorType = PACKAGE_DESCRIPTOR_MIN;
        } else if (Zyl_StrEqualNoCase(text, "Available")) {
            release->DescriptorType = PACKAGE_DESCRIPTOR_AVAILABLE;
        } else {
            Patcher_ReportError(PATCHER_ERROR_WORD, "Invalid package descriptor type [%s] [%s]",
                                name, text);
            return 0;
        }
    } else if (Zyl_StrEqualNoCase(name, "Version")) {
        release->Version = Installer_ParseDecimal(text);
    } else if (Zyl_StrEqualNoCase(name, "Name")) {
        if (!Package_ReadReleaseText(release->Name, text, name))
            return 0;
        // An empty name passes: the release is then known by its version alone. Any other name
        // must satisfy PatcherTaskStatus_IsSafeName or the release is dropped.
        if (text[0] && !PatcherTaskStatus_IsSafeName(text)) {
            Patcher_Log(PATCHER_LOG_WARNING, "Refused release name [%s]", text);
            return 0;
        }
    } else if (Zyl_StrEqualNoCase(name, "SkinSource")) {
        return Package_ReadReleaseText(release->SkinSource, text, name);
    } else if (Zyl_StrEqualNoCase(name, "MetaFile")) {
        return Package_ReadReleaseText(release->MetaFile, text, name);
    } else if (Zyl_StrEqualNoCase(name, "RestartRequired")) {
        Zyl_ParseBool(text, &release->RestartRequired, 0);
    } else if (Zyl_StrEqualNoCase(name, "AvailableReleases")) {
        release->AvailableReleases = Installer_ParseDecimal(text);
    } else {
        // An unknown member is logged but does not cost the release, so documents can carry
        // additional members.
        Patcher_Log(PATCHER_LOG_WARNING, "Unknown Package member [%s]", name);
    }
    return 1;
}

// Reads one "Release" element and appends it to list when it parsed.
static void Package_ReadRelease(ReleaseList *list, XmlStruct *xml, XmlNodeStruct *element) {
    // Starts zeroed, so members that are absent stay 0 or empty. A release without "Type" counts
    // as a Min descriptor because of the next assignment.
    PackageRelease release = {};
    release.DescriptorType = PACKAGE_DESCRIPTOR_MIN;
    XmlNodeStruct *child = nullptr;
    int members = 0;
    // The loop has no step of its own: Xml_GetNextSibling at the bottom moves child on, and either
    // its 0 or a null child ends the walk.
    for (Xml_GetFirstChild(xml, element, &child); child != nullptr;) {
        int kind = 0;
        const char *name = nullptr;
        Xml_GetKind(xml, child, &kind);
        Xml_GetName(xml, child, &name);
        if (kind == XML_KIND_ELEMENT) {
            // Counts elements only, so a "Release" holding nothing but text is treated as empty
            // and reported below.
            members++;
            // Leaving here means the half-filled release is never appended. The caller goes on
            // with the next one, so one bad release does not hide the others.
            if (!Package_ReadReleaseMember(&release, xml, child, name))
                return; // never offered
        }
        if (!Xml_GetNextSibling(xml, child, &child))
            break;
    }
    if (members == 0) {
        Patcher_ReportError(PATCHER_ERROR_WORD, "Package child does not contain base");
        return;
    }
    // An attribute, not a member: readers before it pass it over in silence.
    char digest[PATCHER_PATH_SIZE] = "";
    if (Xml_HasAttribute(xml, element, "Digest")) {
        Xml_GetAttribute(xml, element, "Digest", digest, sizeof(digest));
        // A malformed digest is logged and the release is still offered, with Digest left empty
        // just as if the attribute were absent.
        if (PatcherTaskStatus_IsDigest(digest))
            Zyl_StrCopy(release.Digest, digest, sizeof(release.Digest));
        else
            Patcher_Log(PATCHER_LOG_WARNING, "Ignored the digest [%s] of release %d", digest,
                        release.Version);
    }
    Package_AddRelease(list, &release);
}

// The element's first child element, or null.
static XmlNodeStruct *Package_FirstElement(XmlStruct *xml, XmlNodeStruct *node) {
    // Passes over nodes that are not elements. Together with Package_NextElement it lets the
    // readers below loop over child elements alone.
    XmlNodeStruct *child = nullptr;
    for (Xml_GetFirstChild(xml, node, &child); child != nullptr;) {
        int kind = 0;
        Xml_GetKind(xml, child, &kind);
        if (kind == XML_KIND_ELEMENT)
            return child;
        if (!Xml_GetNextSibling(xml, child, &child))
            break;
    }
    return nullptr;
}

// The next sibling element of node, or null.
static XmlNodeStruct *Package_NextElement(XmlStruct *xml, XmlNodeStruct *node) {
    XmlNodeStruct *next = node;
    // Reads from and writes to the same variable, so each pass steps on from the node just
    // rejected. The loop stops on a 0 or on a null sibling.
    while (Xml_GetNextSibling(xml, next, &next) && next != nullptr) {
        int kind = 0;
        Xml_GetKind(xml, next, &kind);
        if (kind == XML_KIND_ELEMENT)
            return next;
    }
    return nullptr;
}

// "Incremental" or "Progressive" below "Releases": appends its releases.
static void Package_ReadReleaseGroup(ReleaseList *list, XmlStruct *xml, XmlNodeStruct *group) {
    for (XmlNodeStruct *child = Package_FirstElement(xml, group); child != nullptr;
         child = Package_NextElement(xml, child)) {
        const char *name = nullptr;
        Xml_GetName(xml, child, &name);
        if (Zyl_StrEqualNoCase(name, "Release"))
            Package_ReadRelease(list, xml, child);
        else
            Patcher_Log(PATCHER_LOG_WARNING, "Unknown PackageDescriptor member [%s]", name);
    }
}

// Fills either list whatever the package type is. Releases found here are appended to the same
// lists that direct "Release" children of the package use, and both kinds are sorted together
// later.
static void Package_ReadReleases(Package *package, XmlStruct *xml, XmlNodeStruct *element) {
    XmlNodeStruct *child = Package_FirstElement(xml, element);
    if (child == nullptr)
        Patcher_Log(PATCHER_LOG_WARNING, "Releases member has no children");
    for (; child != nullptr; child = Package_NextElement(xml, child)) {
        const char *name = nullptr;
        Xml_GetName(xml, child, &name);
        if (Zyl_StrEqualNoCase(name, "Incremental"))
            Package_ReadReleaseGroup(&package->Incremental, xml, child);
        else if (Zyl_StrEqualNoCase(name, "Progressive"))
            Package_ReadReleaseGroup(&package->Progressive, xml, child);
        else
            Patcher_Log(PATCHER_LOG_WARNING, "Unknown PackageDescriptor member [%s]", name);
    }
}

// Writes only the texts the element contains, so one that is missing keeps its value from an
// earlier document. Children with other names are passed over without a log line.
static void Package_ReadMaintenance(Package *package, XmlStruct *xml, XmlNodeStruct *element) {
    XmlNodeStruct *child = Package_FirstElement(xml, element);
    if (child == nullptr)
        Patcher_Log(PATCHER_LOG_WARNING, "MaintenanceOptions member has no children");
    for (; child != nullptr; child = Package_NextElement(xml, child)) {
        const char *name = nullptr;
        Xml_GetName(xml, child, &name);
        if (Zyl_StrEqualNoCase(name, "MaintenanceUrl"))
            Zyl_StrCopy(package->Maintenance.MaintenanceUrl, Package_Text(xml, child),
                        PACKAGE_TEXT_SIZE);
        else if (Zyl_StrEqualNoCase(name, "AdditionalInfo"))
            Zyl_StrCopy(package->Maintenance.AdditionalInfo, Package_Text(xml, child),
                        PACKAGE_TEXT_SIZE);
    }
}

// The command lists' element names and their failure lines.
static int Package_ReadCommands(Package *package, XmlStruct *xml, XmlNodeStruct *node,
                                const char *name, int *handled) {
    // The names, the failure lines and the lists below are matched by index, so all three must
    // keep the same order and length.
    static const char *const kNames[] = {"PreProcessCommands", "PostProcessCommands",
                                         "UninstallCommands"};
    static const char *const kFailures[] = {"Unable to deserialize preprocess commands",
                                            "Unable to deserialize postprocess commands",
                                            "Unable to deserialize uninstall commands"};
    InstallerCommandList *lists[] = {package->PreProcessCommands, package->PostProcessCommands,
                                     package->UninstallCommands};
    *handled = 0;
    for (int i = 0; i < 3; i++) {
        if (!Zyl_StrEqualNoCase(name, kNames[i]))
            continue;
        *handled = 1;
        // A command list that cannot be parsed refuses the whole document, unlike a bad release.
        // The 0 travels up through Package_ReadMember and Package_Read to Package_LoadBuffer.
        if (!Installer_ParseCommands(lists[i], xml, node)) {
            Patcher_Log(PATCHER_LOG_WARNING, "%s", kFailures[i]);
            return 0;
        }
    }
    return 1;
}

// A switch: "1"/"0", "TRUE"/"FALSE", ... ; other texts give the default.
static int Package_ReadSwitch(Package *package, XmlStruct *xml, XmlNodeStruct *node,
                              const char *name) {
    // Built on each call because the rows point into this Package. Default applies to a switch
    // that is present with unreadable text, not to an absent one: without "PrependDirectory" the
    // field keeps the 1 from Package_Reset, but an unreadable value makes it 0.
    struct Switch {
        const char *Name;
        int32_t *Field;
        int Default;
    } switches[] = {
        {"PrependDirectory", &package->PrependDirectory, 0},
        {"DestructiveUpdate", &package->DestructiveUpdate, 0},
        {"UseDeployExtension", &package->UseDeployExtension, 0},
        {"ProcessDeleteManifest", &package->ProcessDeleteManifest, 0},
        {"HasBaseLine", &package->HasBaseLine, 0},
        {"PerformExpand", &package->PerformExpand, 1},
        {"PerformPostExpandDelete", &package->PerformPostExpandDelete, 0},
    };
    for (const Switch &s : switches) {
        if (Zyl_StrEqualNoCase(name, s.Name)) {
            Zyl_ParseBool(Package_Text(xml, node), s.Field, s.Default);
            // Reports that the name was recognised, even when the text gave only the default, so
            // the caller does not go on to log it as unknown.
            return 1;
        }
    }
    return 0;
}

// The type's own list for direct "Release" children; null for maintenance.
static ReleaseList *Package_TypeList(Package *package, int type) {
    // The VCDIFF types share the list of their plain counterparts. Types outside these four,
    // including the 0 of a Package without a document, get null as well, which callers must allow
    // for.
    if (type == PACKAGE_TYPE_PROGRESSIVE || type == PACKAGE_TYPE_PROGRESSIVE_VCDIFF)
        return &package->Progressive;
    if (type == PACKAGE_TYPE_INCREMENTAL || type == PACKAGE_TYPE_INCREMENTAL_VCDIFF)
        return &package->Incremental;
    return nullptr;
}

// One child of "Package". Returns 0 when the document must be refused.
static int Package_ReadMember(Package *package, XmlStruct *xml, XmlNodeStruct *node,
                              const char *name) {
    int handled = 0;
    // Commands and switches are tried first, and the handled flag tells "not a command list" from
    // "parsed well", since both return 1. Only a failed command list makes this function return 0.
    if (!Package_ReadCommands(package, xml, node, name, &handled))
        return 0;
    if (handled || Package_ReadSwitch(package, xml, node, name))
        return 1;
    const char *text = Package_Text(xml, node);
    if (Zyl_StrEqualNoCase(name, "Type")) {
        // read before the walk
    } else if (Zyl_StrEqualNoCase(name, "MinimumRuntime")) {
        Zyl_StrCopy(package->MinimumRuntime, text, sizeof(package->MinimumRuntime));
    } else if (Zyl_StrEqualNoCase(name, "AllowModifiedFiles")) {
        Zyl_StrCopy(package->AllowModifiedFiles, text, sizeof(package->AllowModifiedFiles));
    } else if (Zyl_StrEqualNoCase(name, "DeployStamp")) {
        package->DeployStamp = Installer_ParseDecimal(text);
    } else if (Zyl_StrEqualNoCase(name, "Release")) {
        // Needs package->Type, which Package_Read has set before the walk, so a "Release" may
        // stand ahead of "Type" in the document.
        ReleaseList *list = Package_TypeList(package, package->Type);
        if (list != nullptr)
            Package_ReadRelease(list, xml, node);
        else
            Patcher_Log(PATCHER_LOG_WARNING, "Release ignored in a maintenance package");
    } else if (Zyl_StrEqualNoCase(name, "Releases")) {
        Package_ReadReleases(package, xml, node);
    } else if (Zyl_StrEqualNoCase(name, "MaintenanceOptions")) {
        Package_ReadMaintenance(package, xml, node);
    } else {
        Patcher_Log(PATCHER_LOG_WARNING, "Unknown Packages member [%s]", name);
    }
    return 1;
}

// Leaves *type unchanged when no word matches.
static int Package_MapType(const char *text, int32_t *type) {
    static const char *const kWords[] = {"Progressive", "Incremental", "IncrementalVcDiff",
                                         "ProgressiveVcDiff", "Maintenance"};
    // The number is the word's position plus one, so the order of kWords has to agree with the
    // PACKAGE_TYPE_ constants. "incrementalvcdiff" matches at i = 2 and gives 3.
    for (int i = 0; i < 5; i++) {
        if (Zyl_StrEqualNoCase(text, kWords[i])) {
            *type = i + 1;
            return 1;
        }
    }
    return 0;
}

// The stable sort keeps releases of equal version in document order. Versions 5, 3, 5 become 3, 5,
// 5: Package_FindRelease then returns the 5 listed first and Package_GetLatestRelease the one
// listed last.
static void Package_Sort(ReleaseList *list) {
    if (list->Count > 1)
        std::stable_sort(
            list->Items, list->Items + list->Count,
            [](const PackageRelease &a, const PackageRelease &b) { return a.Version < b.Version; });
}

// Returns 0 as soon as the document must be refused, without undoing what was already read:
// Package_LoadBuffer clears that.
static int Package_Read(Package *package, XmlStruct *xml) {
    XmlNodeStruct *element = nullptr;
    XmlNodeStruct *typeNode = nullptr;
    if (!Xml_FindPath(xml, "Package", &element) || !Xml_FindPath(xml, "Package.Type", &typeNode)) {
        Patcher_ReportError(PATCHER_ERROR_WORD, "Unable to locate Package member");
        return 0;
    }
    // A missing PatcherVersion is only logged, and reading goes on.
    if (!Xml_HasAttribute(xml, element, "PatcherVersion"))
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to locate PatcherVersion");
    const char *typeText = Package_Text(xml, typeNode);
    if (!Package_MapType(typeText, &package->Type)) {
        Patcher_ReportError(PATCHER_ERROR_WORD, "Invalid PackageType [%s]", typeText);
        return 0;
    }
    for (XmlNodeStruct *child = Package_FirstElement(xml, element); child != nullptr;
         child = Package_NextElement(xml, child)) {
        const char *name = nullptr;
        Xml_GetName(xml, child, &name);
        if (!Package_ReadMember(package, xml, child, name))
            return 0;
    }
    Package_Sort(&package->Incremental);
    Package_Sort(&package->Progressive);
    // Checked after the walk because "DestructiveUpdate" may be anywhere among the children. The
    // pair refuses the document even though all its releases parsed.
    if (package->DestructiveUpdate && (package->Type == PACKAGE_TYPE_INCREMENTAL_VCDIFF ||
                                       package->Type == PACKAGE_TYPE_PROGRESSIVE_VCDIFF)) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Destructive update cannot be used with Vcdiff update types");
        return 0;
    }
    return 1;
}

// Returns 1 when the document was accepted. The former releases and commands are dropped before
// parsing begins, so a failed load leaves the Package empty instead of bringing the previous
// document back.
int Package_LoadBuffer(Package *package, const char *text) {
    ZYL_CHECK_TAG(package, kTag);
    ZYL_CHECK_PTR(text);
    Package_Reset(package);
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    // Package_Read runs only on text that parsed. The result is kept in a variable so that the XML
    // tree is destroyed on success and failure alike.
    int result = Xml_ParseBuffer(xml, text) && Package_Read(package, xml);
    Xml_Destroy(&xml);
    // Removes releases, commands and switches read before the refusal, so lookups cannot return
    // entries of a refused document.
    if (!result)
        Package_Reset(package);
    return result;
}

// ---------------------------------------------------------------------------
// Accessors and release lookup
// ---------------------------------------------------------------------------

#define PACKAGE_GETTER(function, type, expression)                                                 \
    int function(Package *package, type *out) {                                                    \
        ZYL_CHECK_TAG(package, kTag);                                                              \
        ZYL_CHECK_PTR(out);                                                                        \
        *out = expression;                                                                         \
        return 1;                                                                                  \
    }
// Getters for texts, maintenance data and command lists hand out pointers into the Package, not
// copies. A reload changes what they point to, and Package_Destroy ends their life.
PACKAGE_GETTER(Package_GetType, int32_t, package->Type)
PACKAGE_GETTER(Package_GetPrependDirectory, int32_t, package->PrependDirectory)
PACKAGE_GETTER(Package_GetDestructiveUpdate, int32_t, package->DestructiveUpdate)
PACKAGE_GETTER(Package_GetUseDeployExtension, int32_t, package->UseDeployExtension)
PACKAGE_GETTER(Package_GetProcessDeleteManifest, int32_t, package->ProcessDeleteManifest)
PACKAGE_GETTER(Package_GetHasBaseLine, int32_t, package->HasBaseLine)
PACKAGE_GETTER(Package_GetPerformExpand, int32_t, package->PerformExpand)
PACKAGE_GETTER(Package_GetPerformPostExpandDelete, int32_t, package->PerformPostExpandDelete)
PACKAGE_GETTER(Package_GetDeployStamp, int32_t, package->DeployStamp)
PACKAGE_GETTER(Package_GetMinimumRuntime, const char *, package->MinimumRuntime)
PACKAGE_GETTER(Package_GetAllowModifiedFiles, const char *, package->AllowModifiedFiles)
PACKAGE_GETTER(Package_GetMaintenance, const PackageMaintenance *, &package->Maintenance)
PACKAGE_GETTER(Package_GetPreProcessCommands, InstallerCommandList *, package->PreProcessCommands)
PACKAGE_GETTER(Package_GetPostProcessCommands, InstallerCommandList *, package->PostProcessCommands)
PACKAGE_GETTER(Package_GetUninstallCommands, InstallerCommandList *, package->UninstallCommands)
#undef PACKAGE_GETTER

int Package_InternalGetPackageDescriptorList(const PackageRelease **list, Package *package,
                                             int *count, int type) {
    ZYL_CHECK_PTR(list);
    ZYL_CHECK_TAG(package, kTag);
    ZYL_CHECK_PTR(count);
    // Uses the type argument, not the Package's own, so either list can be asked for. A type
    // without a list gives null and a count of 0, and the call still returns 1.
    ReleaseList *releases = Package_TypeList(package, type);
    *list = releases != nullptr && releases->Count > 0 ? releases->Items : nullptr;
    *count = releases != nullptr ? releases->Count : 0;
    return 1;
}

// Takes the last item of the sorted list. name must have room for PATCHER_SHORT_NAME_SIZE bytes.
int Package_GetLatestRelease(Package *package, int32_t *version, char *name,
                             const PackageRelease **release) {
    ZYL_CHECK_TAG(package, kTag);
    ZYL_CHECK_PTR(version);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(release);
    const PackageRelease *list = nullptr;
    int count = 0;
    Package_InternalGetPackageDescriptorList(&list, package, &count, package->Type);
    // With no releases, as in a maintenance package, the outputs are still filled: version -1,
    // name "1.0" and a null release. The 0 returned tells this apart from a real release.
    if (count <= 0 || list == nullptr) {
        *version = -1;
        Zyl_StrCopy(name, "1.0", PATCHER_SHORT_NAME_SIZE);
        *release = nullptr;
        return 0;
    }
    *release = &list[count - 1];
    *version = list[count - 1].Version;
    Zyl_StrCopy(name, list[count - 1].Name, PATCHER_SHORT_NAME_SIZE);
    return 1;
}

// Finds the step that follows an installed version. With releases 3, 5 and 9, version 4 gives 5,
// version 5 gives 9, and version 9 gives 0 with a null release.
int Package_FindNextRelease(Package *package, int32_t version, const PackageRelease **release) {
    ZYL_CHECK_TAG(package, kTag);
    ZYL_CHECK_PTR(release);
    *release = nullptr;
    const PackageRelease *list = nullptr;
    int count = 0;
    Package_InternalGetPackageDescriptorList(&list, package, &count, package->Type);
    for (int i = 0; i < count; i++) {
        // The first match is the smallest newer version only because the list is in ascending
        // order. On an unsorted list this could skip over steps in between.
        if (list[i].Version > version) {
            *release = &list[i];
            return 1;
        }
    }
    return 0;
}

// Needs an exact version, and returns 0 with *release null when the list has none. Only the list
// of the Package's own type is searched, so a release held in the other list is not found.
int Package_FindRelease(Package *package, int32_t version, const PackageRelease **release) {
    ZYL_CHECK_TAG(package, kTag);
    ZYL_CHECK_PTR(release);
    *release = nullptr;
    const PackageRelease *list = nullptr;
    int count = 0;
    Package_InternalGetPackageDescriptorList(&list, package, &count, package->Type);
    for (int i = 0; i < count; i++) {
        if (list[i].Version == version) {
            *release = &list[i];
            return 1;
        }
    }
    return 0;
}
