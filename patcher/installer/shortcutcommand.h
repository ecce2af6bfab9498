// Installer command "ShortcutCommand": writes a freedesktop ".desktop" launcher, or
// deletes one and removes the folders left empty up to the well-known folders.
#pragma once

struct MacroListStruct;
struct StopFlag;
struct XmlStruct;
struct XmlNodeStruct;

// The operations of the command type (see installer.h). SetDefaults allocates
// the record with its defaults; Execute expands macros and does the work,
// returning 1 on success and 0 after reporting the failure.
int ShortcutCommand_SetDefaults(void **record, const char *typeName);
int ShortcutCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node);
int ShortcutCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop);
int ShortcutCommand_Log(void *record);
int ShortcutCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node);
int ShortcutCommand_Destroy(void **record);
