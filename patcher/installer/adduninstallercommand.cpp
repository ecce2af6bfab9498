// Add-uninstaller command: the uninstall entry of the installed application
// (DisplayName, UninstallString, Publisher) written or removed through the
// registry command under the store's machine root.
#include "patcher/installer/adduninstallercommand.h"

#include "core/zyl.h"
#include "patcher/installer/installer.h"
#include "patcher/installer/macro.h"
#include "patcher/installer/registrycommand.h"
#include "patcher/patcherlog.h"

#include <cstddef>

// Turns one installer record into three runs of the registry command. The property table drives
// creating, parsing, serializing, logging and macro expansion, so those methods only hand it to
// the shared Installer helpers. Execute works on an expanded copy: it reads the delete flag,
// checks the program when writing and the key name in both cases, builds the key path, then sets
// up one registry record and reuses it for DisplayName, UninstallString and Publisher. The checks
// come before that record is made, so a refused command leaves the registry as it was.
static const char kTag[] = "AddUninstallerCommandStruct";
static const char kTypeName[] = "AddUninstallerCommand";
// The trailing separator lets Execute append the key name directly: "MyApp" gives a path ending in
// "Uninstall\MyApp".
static const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Installer_NewRecord is given the tag but no offset for it, so Tag has to stay the first field.
struct AddUninstallerCommandStruct {
    const char *Tag;
    char ApplicationName[INSTALLER_TEXT_SIZE];
    char UninstallerKey[INSTALLER_TEXT_SIZE];
    // A whole command line, not only a path: it is written as UninstallString, and its first word
    // is what CheckProgram tests.
    char UninstallerPath[INSTALLER_TEXT_SIZE];
    char Publisher[INSTALLER_TEXT_SIZE];
    // Kept as text so that a macro can supply it; Execute turns it into a flag only after
    // expansion.
    char DeleteUninstallKey[INSTALLER_TEXT_SIZE];
};

// The property name is the field's own identifier, so renaming a field renames the property too.
// An entry gives no buffer size: each field listed is an INSTALLER_TEXT_SIZE array.
#define PROPERTY(name, def)                                                                        \
    { #name, def, offsetof(AddUninstallerCommandStruct, name) }
static const InstallerProperty kProperties[] = {
    PROPERTY(ApplicationName, ""),         PROPERTY(UninstallerKey, ""),
    PROPERTY(UninstallerPath, ""),         PROPERTY(Publisher, ""),
    PROPERTY(DeleteUninstallKey, "false"),
};
#undef PROPERTY
enum { kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]) };

static AddUninstallerCommandStruct *AddUninstallerCommand_Cast(void *record) {
    AddUninstallerCommandStruct *command = static_cast<AddUninstallerCommandStruct *>(record);
    ZYL_CHECK_TAG(command, kTag);
    return command;
}

int AddUninstallerCommand_SetDefaults(void **record, const char *typeName) {
    ZYL_CHECK_PTR(record);
    (void)typeName;
    *record =
        Installer_NewRecord(sizeof(AddUninstallerCommandStruct), kTag, kProperties, kPropertyCount);
    return 1;
}

int AddUninstallerCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node) {
    return Installer_ParseProperties(AddUninstallerCommand_Cast(record), kProperties,
                                     kPropertyCount, xml, node);
}

int AddUninstallerCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node) {
    return Installer_SerializeProperties(AddUninstallerCommand_Cast(record), kTypeName, kProperties,
                                         kPropertyCount, xml, node);
}

int AddUninstallerCommand_Log(void *record) {
    return Installer_LogProperties(AddUninstallerCommand_Cast(record),
                                   "Running [AddUninstaller] installer command.", kProperties,
                                   kPropertyCount);
}

int AddUninstallerCommand_Destroy(void **record) {
    // The size must be the one SetDefaults allocated with.
    return Installer_DestroyRecord(record, kTag, sizeof(AddUninstallerCommandStruct));
}

// Runs the registry command once for one value name (and value).
static int AddUninstallerCommand_Run(void *registry, const char *name, const char *value,
                                     MacroListStruct *macros, const StopFlag *stop) {
    // Name and Value are overwritten on each call, while the Class, Path and DeleteKey set by
    // Execute stay. Returning before Execute when either cannot be set keeps an earlier call's
    // value from being used under the new name.
    if (!RegistryCommand_SetProperty(registry, "Name", name) ||
        !RegistryCommand_SetProperty(registry, "Value", value))
        return 0;
    return RegistryCommand_Execute(registry, macros, stop);
}

// The entry's key must be one plain key name: a separator or an empty name
// would point the writes (and the cleanup) at other programs' keys.
static int AddUninstallerCommand_CheckKey(const char *key) {
    if (key[0] == 0 || Zyl_StrHasChar(key, '\\') || Zyl_StrHasChar(key, '/') ||
        Zyl_StrEqual(key, ".") || Zyl_StrEqual(key, "..")) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER, "Invalid uninstaller key. [%s]", key);
        return 0;
    }
    return 1;
}

// The program an uninstall entry starts (the first word of its command line)
// must be one of the installation's. An empty command line starts nothing.
static int AddUninstallerCommand_CheckProgram(MacroListStruct *macros, const char *commandLine) {
    char program[INSTALLER_TEXT_SIZE] = "";
    int count = 0;
    Zyl_ArgCount(commandLine, &count);
    if (commandLine[0] == 0 || count == 0)
        return 1;
    // When the first word cannot be taken out, program is emptied so that the path check below
    // judges the whole command line instead of a partial word.
    if (!Zyl_ArgGet(commandLine, 0, program, sizeof(program)))
        program[0] = 0;
    return Installer_CheckWritePath(macros, "uninstaller", program[0] ? program : commandLine);
}

int AddUninstallerCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop) {
    AddUninstallerCommandStruct *command = AddUninstallerCommand_Cast(record);
    // This copy has a null Tag, so it must not be passed to a function that goes through Cast.
    AddUninstallerCommandStruct expanded = {};
    if (!Installer_ExpandProperties(command, &expanded, kProperties, kPropertyCount, macros))
        return 0;
    int remove = 0;
    if (!Installer_ParseFlag(expanded.DeleteUninstallKey, &remove)) {
        Patcher_ReportError(PATCHER_ERROR_WORD,
                            "Unknown add uninstaller command DeleteUninstallKey type. [%s]",
                            expanded.DeleteUninstallKey);
        return 0;
    }
    // A removal skips this check, so an entry whose program lies outside the installation can
    // still be removed.
    if (!remove && !AddUninstallerCommand_CheckProgram(macros, expanded.UninstallerPath))
        return 0;
    char path[INSTALLER_TEXT_SIZE];
    Zyl_StrCopy(path, kUninstallKey, sizeof(path));
    if (!AddUninstallerCommand_CheckKey(expanded.UninstallerKey))
        return 0;
    // A path that did not take the whole key must not go further, as it would name a different
    // key.
    if (!Zyl_StrAppend(path, expanded.UninstallerKey, sizeof(path))) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER, "Invalid uninstaller key. [%s]",
                            expanded.UninstallerKey);
        return 0;
    }
    void *registry = nullptr;
    RegistryCommand_SetDefaults(&registry, "");
    RegistryCommand_SetProperty(registry, "Class", "Machine");
    RegistryCommand_SetProperty(registry, "Path", path);
    RegistryCommand_SetProperty(registry, "DeleteKey", remove ? "true" : "false");
    // The values already set are stored in the record verbatim: the macros were
    // expanded above, and the registry command expands again (a no-op without
    // braces).
    int result = 1;
    if (!AddUninstallerCommand_Run(registry, "DisplayName", expanded.ApplicationName, macros, stop))
        result = 0;
    // When writing, a failed DisplayName skips the other two values. When removing, all three are
    // tried whatever fails. In both cases a single failure makes the result 0.
    if (result || remove) {
        if (!AddUninstallerCommand_Run(registry, "UninstallString", expanded.UninstallerPath,
                                       macros, stop))
            result = 0;
        if (!AddUninstallerCommand_Run(registry, "Publisher", expanded.Publisher, macros, stop))
            result = 0;
    }
    // Every earlier return happens before the registry record is created, so this one call
    // releases it on success and on failure.
    RegistryCommand_Destroy(&registry);
    return result;
}
