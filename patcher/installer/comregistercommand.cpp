// COM-register command: there is no COM registration on this platform. The
// command checks its switch and the regsvr32 arguments it would build, logs
// that it has nothing to do and succeeds, so packages made for both platforms
// do not stall their updates.
#include "patcher/installer/comregistercommand.h"

#include "core/zyl.h"
#include "patcher/installer/installer.h"
#include "patcher/installer/macro.h"
#include "patcher/patcherlog.h"

#include <cstddef>

// Checks a COM registration request and logs the command line it stands for, without starting a
// process. The property table feeds the shared Installer helpers that create, parse, serialize,
// log and expand the record. Execute expands the macros into a local copy, then validates the
// switch and the path, so a malformed package still fails here although nothing would be
// registered.
static const char kTag[] = "ComRegisterCommandStruct";
static const char kTypeName[] = "ComRegisterCommand";

struct ComRegisterCommandStruct {
    const char *Tag;
    char Path[INSTALLER_TEXT_SIZE];
    // Text until Execute parses it, so it may hold a macro; "false" by default, which means
    // register.
    char Unregister[INSTALLER_TEXT_SIZE];
};

#define PROPERTY(name, def)                                                                        \
    { #name, def, offsetof(ComRegisterCommandStruct, name) }
static const InstallerProperty kProperties[] = {PROPERTY(Path, ""), PROPERTY(Unregister, "false")};
#undef PROPERTY
// Derived from the table, so a new property needs only its field and its PROPERTY entry.
enum { kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]) };

static ComRegisterCommandStruct *ComRegisterCommand_Cast(void *record) {
    ComRegisterCommandStruct *command = static_cast<ComRegisterCommandStruct *>(record);
    ZYL_CHECK_TAG(command, kTag);
    return command;
}

int ComRegisterCommand_SetDefaults(void **record, const char *typeName) {
    // typeName is ignored because Serialize writes the fixed kTypeName.
    ZYL_CHECK_PTR(record);
    (void)typeName;
    *record =
        Installer_NewRecord(sizeof(ComRegisterCommandStruct), kTag, kProperties, kPropertyCount);
    return 1;
}

int ComRegisterCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node) {
    return Installer_ParseProperties(ComRegisterCommand_Cast(record), kProperties, kPropertyCount,
                                     xml, node);
}

int ComRegisterCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node) {
    return Installer_SerializeProperties(ComRegisterCommand_Cast(record), kTypeName, kProperties,
                                         kPropertyCount, xml, node);
}

int ComRegisterCommand_Log(void *record) {
    return Installer_LogProperties(ComRegisterCommand_Cast(record),
                                   "Running [ComRegister] installer command.", kProperties,
                                   kPropertyCount);
}

int ComRegisterCommand_Destroy(void **record) {
    return Installer_DestroyRecord(record, kTag, sizeof(ComRegisterCommandStruct));
}

int ComRegisterCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop) {
    ComRegisterCommandStruct *command = ComRegisterCommand_Cast(record);
    (void)stop;
    // Macros are expanded into this copy, which leaves the record's own text as parsed for a later
    // Serialize or Log.
    ComRegisterCommandStruct expanded = {};
    if (!Installer_ExpandProperties(command, &expanded, kProperties, kPropertyCount, macros))
        return 0;
    int unregister = 0;
    if (!Installer_ParseFlag(expanded.Unregister, &unregister)) {
        Patcher_ReportError(PATCHER_ERROR_WORD,
                            "Unknown add com register command Unregister type. [%s]",
                            expanded.Unregister);
        return 0;
    }
    char arguments[INSTALLER_TEXT_SIZE];
    // "/s /u " and the path must fit the argument text.
    int fit = Zyl_StrLen(expanded.Path) + 6 < (int)sizeof(arguments);
    // The longest path accepted is sizeof(arguments) - 7 characters: with the 6 of "/s /u " that
    // makes sizeof(arguments) - 1, leaving one for the terminator. An empty path is refused with
    // the same error.
    if (!fit || Zyl_StrLen(expanded.Path) == 0) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER, "Regsvr32 Failed. [%s]", expanded.Path);
        return 0;
    }
    // For "a.dll" this gives "/s /u a.dll" when unregistering and "/s  a.dll", with two spaces,
    // when registering. The text is used only in the log line below.
    Zyl_FormatString(arguments, sizeof(arguments), "/s %s %s", unregister ? "/u" : "",
                     expanded.Path);
    Patcher_Log(PATCHER_LOG_INFO, "regsvr32 %s", arguments);
    Patcher_Log(PATCHER_LOG_INFO, "COM registration not supported on this platform");
    return 1;
}
