// Installer command "ShellCommand": starts an executable without waiting, or hands a
// file, address or folder to the desktop's opener (xdg-open).
#pragma once

struct MacroListStruct;
struct StopFlag;
struct XmlStruct;
struct XmlNodeStruct;

// The operations of the command type (see installer.h). SetDefaults allocates
// the record with its defaults; Execute expands macros and does the work,
// returning 1 on success and 0 after reporting the failure.
int ShellCommand_SetDefaults(void **record, const char *typeName);
int ShellCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node);
int ShellCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop);
int ShellCommand_Log(void *record);
int ShellCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node);
int ShellCommand_Destroy(void **record);
