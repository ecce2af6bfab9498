// Installer command "ComRegisterCommand": COM servers do not exist on this platform;
// the command checks its properties, logs that and succeeds.
#pragma once

struct MacroListStruct;
struct StopFlag;
struct XmlStruct;
struct XmlNodeStruct;

// The operations of the command type (see installer.h). SetDefaults allocates
// the record with its defaults; Execute expands macros and does the work,
// returning 1 on success and 0 after reporting the failure.
int ComRegisterCommand_SetDefaults(void **record, const char *typeName);
int ComRegisterCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node);
int ComRegisterCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop);
int ComRegisterCommand_Log(void *record);
int ComRegisterCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node);
int ComRegisterCommand_Destroy(void **record);
