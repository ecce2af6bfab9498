// Installer command "AddUninstallerCommand": writes or removes the uninstall entry
// (DisplayName, UninstallString, Publisher) in the registry store's machine root.
#pragma once

struct MacroListStruct;
struct StopFlag;
struct XmlStruct;
struct XmlNodeStruct;

// The operations of the command type (see installer.h). SetDefaults allocates
// the record with its defaults; Execute expands macros and does the work,
// returning 1 on success and 0 after reporting the failure.
int AddUninstallerCommand_SetDefaults(void **record, const char *typeName);
int AddUninstallerCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node);
int AddUninstallerCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop);
int AddUninstallerCommand_Log(void *record);
int AddUninstallerCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node);
int AddUninstallerCommand_Destroy(void **record);
