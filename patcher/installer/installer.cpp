// Installer command list: a singly linked list of typed command records, its XML
// form, deep copies through XML, and the run of a list with its macro list.
// Lists are short (a handful of commands); appends walk to the tail.
#include "patcher/installer/installer.h"

#include "core/oshelper.h"
#include "core/stopflag.h"
#include "core/xml.h"
#include "core/xmlhelper.h"
#include "core/zyl.h"
#include "patcher/installer/adduninstallercommand.h"
#include "patcher/installer/comregistercommand.h"
#include "patcher/installer/createprocesscommand.h"
#include "patcher/installer/macro.h"
#include "patcher/installer/registrycommand.h"
#include "patcher/installer/shellcommand.h"
#include "patcher/installer/shortcutcommand.h"
#include "patcher/patcherlog.h"
#include "patcher/pathsafety.h"
#include "platform/shfolder.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Keeps installer commands as tagged list nodes, each pairing a record with the table row of
// functions that can handle it. Parsing picks the row by the element's type name, lets it build
// and fill a record, and appends the result; copying serializes one list and parses it into
// another. A run builds one macro list that carries the text macros, the write folders and the
// refused mark, then logs and executes the commands in order until one fails or a stop is seen.
// The property helpers at the end let command types describe their text fields by offset instead
// of hand-written parse, log and serialize code.
static const char kListTag[] = "InstallerCommandList";
static const char kNodeTag[] = "InstallerCommandNode";

// One link of the list. The node owns its record but only borrows Type, so freeing a node must go
// through Type->Destroy for the record first and must leave the type row alone.
struct InstallerCommandNode {
    const char *Tag;
    void *Record; // owned; freed by Type->Destroy
    const InstallerCommandType *Type;
    InstallerCommandNode *Next;
};

// First and Last are both null for an empty list and both set otherwise. Append and clear change
// them together with Count; code that unlinks or inserts nodes must do the same, or the next
// append writes through a stale Last.
struct InstallerCommandList {
    const char *Tag;
    InstallerCommandNode *First;
    InstallerCommandNode *Last; // appends without a walk
    int Count;                  // at most INSTALLER_MAX_COMMANDS
};

// Pastes the prefix onto the operation names, so RegistryCommand yields RegistryCommand_Parse and
// so on. The initializer is positional: its order must match the fields of InstallerCommandType.
// Log and Destroy differ only in their parameter, but Serialize shares its signature with no
// neighbour, so most swaps fail to compile.
#define INSTALLER_TYPE(name, prefix)                                                               \
    {                                                                                              \
        name, prefix##_SetDefaults, prefix##_Parse, prefix##_Execute, prefix##_Log,                \
            prefix##_Serialize, prefix##_Destroy                                                   \
    }

// The set of types a document can name. The two CreateProcess rows share the same functions and
// differ in Name only, which is why the alias needs its own name passed along when its record is
// built.
static const InstallerCommandType kTypes[] = {
    INSTALLER_TYPE("RegistryCommand", RegistryCommand),
    INSTALLER_TYPE("CreateProcessCommand", CreateProcessCommand),
    INSTALLER_TYPE("DXCreateProcessCommand", CreateProcessCommand),
    INSTALLER_TYPE("ShellCommand", ShellCommand),
    INSTALLER_TYPE("ComRegisterCommand", ComRegisterCommand),
    INSTALLER_TYPE("ShortcutCommand", ShortcutCommand),
    INSTALLER_TYPE("AddUninstallerCommand", AddUninstallerCommand),
};
// The two indexes are positions in kTypes and must move with the rows. Inserting a row at the top
// without changing them would make legacy elements build a registry record.
enum { kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]), kCreateProcessType = 1, kDxType = 2 };

int Installer_Create(InstallerCommandList **list) {
    ZYL_CHECK_PTR(list);
    InstallerCommandList *created = ZYL_NEW(InstallerCommandList);
    // Only the tag is set here. An empty list also needs First, Last and Count at zero, which this
    // code leaves to ZYL_NEW.
    created->Tag = kListTag;
    *list = created;
    return 1;
}

int Installer_Destroy(InstallerCommandList **list) {
    ZYL_CHECK_PTR(list);
    InstallerCommandList *doomed = *list;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kListTag);
    *list = nullptr;
    // Runs while the list still has its live tag, because ClearCommands checks that tag; the dead
    // tag may be written only afterwards.
    Installer_ClearCommands(doomed);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(InstallerCommandList));
    return 1;
}

// Detaches the chain from the list before destroying anything, so the list already reads as empty
// while the records go. The list itself stays usable for new appends.
int Installer_ClearCommands(InstallerCommandList *list) {
    ZYL_CHECK_TAG(list, kListTag);
    InstallerCommandNode *node = list->First;
    list->First = nullptr;
    list->Last = nullptr;
    list->Count = 0;
    while (node != nullptr) {
        ZYL_CHECK_TAG(node, kNodeTag);
        // Next is read before the node is freed, since the node's memory is gone by the time the
        // loop advances.
        InstallerCommandNode *next = node->Next;
        node->Type->Destroy(&node->Record);
        node->Tag = Zyl_DeadTag;
        ZYL_FREE(node, sizeof(InstallerCommandNode));
        node = next;
    }
    return 1;
}

int Installer_GetCount(InstallerCommandList *list, int *count) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(count);
    *count = list->Count;
    return 1;
}

int Installer_GetCommandType(InstallerCommandList *list, int index, const char **typeName) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(typeName);
    *typeName = nullptr;
    InstallerCommandNode *node = list->First;
    // A negative index skips this loop and leaves node at the first command, so the test after it
    // has to reject index < 0 as well as a walk past the end. With two commands, index 2 walks to
    // null and gives 0.
    for (int i = 0; node != nullptr && i < index; i++)
        node = node->Next;
    if (node == nullptr || index < 0)
        return 0;
    *typeName = node->Type->Name;
    return 1;
}

// Takes over the record: from here on the list destroys it through type. The record must have been
// built by that same type. The command limit is not tested here but in Installer_ParseCommands.
int Installer_AppendCommand(InstallerCommandList *list, const InstallerCommandType *type,
                            void *record) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(type);
    ZYL_CHECK_PTR(record);
    InstallerCommandNode *node = ZYL_NEW(InstallerCommandNode);
    node->Tag = kNodeTag;
    node->Record = record;
    node->Type = type;
    // An empty list has no Last, so the new node becomes First; otherwise it is hung behind the
    // old tail. Last must be moved after this link is made, or the old tail would be lost.
    if (list->Last != nullptr)
        list->Last->Next = node;
    else
        list->First = node;
    list->Last = node;
    list->Count++;
    return 1;
}

int Installer_CreateCommand(const InstallerCommandType *type, const char *typeNameArgument,
                            InstallerCommandList *list, XmlStruct *xml, XmlNodeStruct *node) {
    ZYL_CHECK_PTR(type);
    ZYL_CHECK_PTR(typeNameArgument);
    ZYL_CHECK_TAG(list, kListTag);
    void *record = nullptr;
    if (!type->SetDefaults(&record, typeNameArgument))
        return 0;
    // The record is not in the list yet, so a failed parse has to destroy it here. That keeps a
    // half-filled command from ever being run.
    if (!type->Parse(record, xml, node)) {
        type->Destroy(&record);
        return 0;
    }
    return Installer_AppendCommand(list, type, record);
}

// Legacy elements carry the program path as their own text and have no property children, so the
// type's Parse is bypassed and App is set by name. All other properties keep their defaults.
int Installer_CreateLegacyCommand(XmlStruct *xml, XmlNodeStruct *element,
                                  InstallerCommandList *list) {
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_PTR(element);
    ZYL_CHECK_TAG(list, kListTag);
    const InstallerCommandType *type = &kTypes[kCreateProcessType];
    const char *app = nullptr;
    Xml_GetData(xml, element, &app);
    void *record = nullptr;
    if (!type->SetDefaults(&record, ""))
        return 0;
    // Fails when the path is longer than 319 characters. The record is still owned here at that
    // point and has to be destroyed before returning.
    if (!CreateProcessCommand_SetProperty(record, "App", app)) {
        type->Destroy(&record);
        return 0;
    }
    return Installer_AppendCommand(list, type, record);
}

// Returns the address of the table row itself, or null for an unknown name. Callers may therefore
// compare the result with a row's address, as the alias test in Installer_ParseCommandElement
// does.
static const InstallerCommandType *Installer_FindType(const char *name) {
    for (int i = 0; i < kTypeCount; i++) {
        if (Zyl_StrEqual(kTypes[i].Name, name))
            return &kTypes[i];
    }
    return nullptr;
}

// One "Command" element. Returns 0 only when a known type failed to build.
static int Installer_ParseCommandElement(InstallerCommandList *list, XmlStruct *xml,
                                         XmlNodeStruct *child, int index) {
    char typeName[XMLHELPER_TEXT_SIZE];
    if (!XmlHelper_GetXsiType(typeName, xml, child)) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Command node found with no command \"type\" node. [Command Index: %i]. "
                    "Skipping...",
                    index);
        return 1;
    }
    // An unknown type is only logged and counts as handled, so one unfamiliar command does not
    // stop the rest of the document from loading. A known type that fails to build does end the
    // parse.
    const InstallerCommandType *type = Installer_FindType(typeName);
    if (type == nullptr) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Unknown command type. [Command Index: %i] [Type: %s]. Skipping...", index,
                    typeName);
        return 1;
    }
    // Both CreateProcess rows call the same SetDefaults, so the name is the only way to tell it
    // that the alias was asked for.
    const char *argument = type == &kTypes[kDxType] ? type->Name : "";
    if (!Installer_CreateCommand(type, argument, list, xml, child)) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                            "Command failed to execute. Aborting install. [Command Index: %i]",
                            index);
        return 0;
    }
    return 1;
}

int Installer_ParseCommands(InstallerCommandList *list, XmlStruct *xml,
                            XmlNodeStruct *listElement) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_PTR(listElement);
    // Old commands go first, so after a failed parse the list holds the newly built commands up to
    // the failing one and none of the previous ones.
    Installer_ClearCommands(list);
    XmlNodeStruct *child = nullptr;
    Xml_GetFirstChild(xml, listElement, &child);
    // The index counts elements, including skipped ones, and serves the messages only. For a
    // command, an XML comment and a command it runs 0, then 1 taken back to 0, then 1 for the
    // second command.
    for (int index = 0; child != nullptr; index++) {
        int kind = 0;
        const char *name = nullptr;
        Xml_GetKind(xml, child, &kind);
        Xml_GetName(xml, child, &name);
        if (kind != XML_KIND_ELEMENT) {
            index--; // comments and declarations are no commands
        } else if (list->Count >= INSTALLER_MAX_COMMANDS) {
            Patcher_Log(PATCHER_LOG_WARNING, "Too many commands. [Command Index: %i]. Skipping...",
                        index);
        } else if (Zyl_StrEqual(name, "PreProcessCommand") ||
                   Zyl_StrEqual(name, "PostProcessCommand")) {
            // A legacy element that cannot be built is skipped with a warning, unlike a typed
            // command, whose failure ends the parse.
            if (!Installer_CreateLegacyCommand(xml, child, list))
                Patcher_Log(PATCHER_LOG_WARNING,
                            "Unable to create backwards compatible command. [Command Index: %i]. "
                            "Skipping...",
                            index);
        } else if (Zyl_StrEqual(name, "Command")) {
            if (!Installer_ParseCommandElement(list, xml, child, index))
                return 0;
        } else {
            Patcher_Log(PATCHER_LOG_WARNING,
                        "Unknown command name. [Command Index: %i] [Name: %s]. Skipping...", index,
                        name);
        }
        if (!Xml_GetNextSibling(xml, child, &child))
            break;
    }
    return 1;
}

int Installer_SerializeCommands(InstallerCommandList *list, XmlNodeStruct *listElement,
                                XmlStruct *xml) {
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(listElement);
    ZYL_CHECK_PTR(xml);
    int result = 1;
    // The loop goes on after a failed command so the rest is still written; the failure shows only
    // in the result. Commands read from legacy elements are written as "Command" elements too, so
    // they do not come back in their old form.
    for (InstallerCommandNode *node = list->First; node != nullptr; node = node->Next) {
        XmlNodeStruct *element = nullptr;
        Xml_AddElement(xml, listElement, nullptr, &element, "Command");
        if (!node->Type->Serialize(node->Record, xml, element))
            result = 0;
    }
    return result;
}

int Installer_CopyCommands(InstallerCommandList *target, InstallerCommandList *source) {
    ZYL_CHECK_TAG(target, kListTag);
    ZYL_CHECK_TAG(source, kListTag);
    // A list copied onto itself is already equal to its source, so the XML round trip is skipped.
    if (target == source)
        return 1;
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    XmlNodeStruct *temp = nullptr;
    // A throwaway parent element: the parser reads the children of a list element, and the
    // serializer needs one to append to.
    Xml_AddElement(xml, nullptr, nullptr, &temp, "Temp");
    Installer_SerializeCommands(source, temp, xml);
    Installer_ClearCommands(target);
    int result = Installer_ParseCommands(target, xml, temp);
    Xml_Destroy(&xml);
    return result;
}

// ---------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------

// Adds a special folder's path as a macro (empty when the folder is unknown).
static void Installer_SetFolderMacro(MacroListStruct *macros, const char *key, int folder) {
    char path[MACRO_TEXT_SIZE];
    if (!Zyl_GetSpecialFolder(folder, path, sizeof(path)))
        path[0] = 0;
    Macro_Set(macros, key, path);
}

// 1 when folder (normal form, final '/') holds the home folder: the file
// system root, the home folder itself or a folder above it, by name or once
// links are resolved. A home folder that cannot be found counts as held.
static int Installer_HoldsHome(const char *folder) {
    char home[MACRO_TEXT_SIZE], normal[MACRO_TEXT_SIZE];
    // The name test relies on the final '/' of both paths. With home "/home/user/", the folder
    // "/home/" is a prefix and is held, while "/home/user/Desktop/" is not.
    if (Zyl_StrEqual(folder, "/") || !ShFolder_Get(SHFOLDER_HOME, home, sizeof(home)) ||
        !PathSafety_NormalFolder(normal, home) || Zyl_StrStartsWith(normal, folder))
        return 1;
    char realFolder[PATH_MAX], realHome[PATH_MAX];
    if (realpath(folder, realFolder) == nullptr || realpath(home, realHome) == nullptr)
        return 0; // a folder not made yet is judged by its name
    // realpath returns paths without a final '/', so one is added to both before comparing.
    // Without it "/home/us" would pass as a folder above "/home/user".
    return Zyl_StrAppend(realFolder, "/", sizeof(realFolder)) &&
           Zyl_StrAppend(realHome, "/", sizeof(realHome)) &&
           Zyl_StrStartsWith(realHome, realFolder);
}

// The folders the commands may write in: the installation (always write folder
// 0), the desktop and the applications menu, taken from the system rather than
// from the macros. A desktop that is the home folder (what the user-folders
// tool writes once ~/Desktop is gone) or the root would open ~/.profile,
// ~/.config/autostart or any file to shortcut commands: such a folder is no
// shortcut folder, and a command aimed at it is refused as outside. Without the
// installation no folder is open.
static void Installer_SetWriteFolders(MacroListStruct *macros, const char *rootPath) {
    static const int kShortcutFolders[] = {ZYL_FOLDER_DESKTOPDIRECTORY, ZYL_FOLDER_STARTMENU};
    // The installation has to be added first to get index 0. If it is not accepted, the shortcut
    // folders are left out too and every write check of the run fails.
    if (!Macro_AddWriteFolder(macros, rootPath))
        return;
    char path[MACRO_TEXT_SIZE], normal[MACRO_TEXT_SIZE];
    for (int folder : kShortcutFolders) {
        // A folder that is unknown or has no normal form is passed over on its own; the other one
        // is still tried.
        if (!Zyl_GetSpecialFolder(folder, path, sizeof(path)) || path[0] == 0 ||
            !PathSafety_NormalFolder(normal, path))
            continue;
        if (Installer_HoldsHome(normal))
            Patcher_Log(PATCHER_LOG_INFO,
                        "Not a shortcut folder: the root, the home folder or above it [%s]", path);
        else
            Macro_AddWriteFolder(macros, normal);
    }
}

// 1 when path lies in write folder index (or is that folder) and reaches it
// through no ".." part and no symbolic link on the way.
static int Installer_IsInWriteFolder(MacroListStruct *macros, int index, const char *path) {
    char folder[MACRO_TEXT_SIZE], joined[PATHSAFETY_PATH_SIZE];
    Macro_GetWriteFolder(macros, index, folder);
    int length = Zyl_StrLen(folder);
    // The folder text ends in '/', so length - 1 compares without it. For "/opt/app/" (9
    // characters) the path "/opt/app" (8) is the folder itself, while "/opt/app2/x" fails here and
    // also fails the prefix test below.
    if (Zyl_StrLen(path) == length - 1 && Zyl_StrEqualN(path, folder, length - 1))
        return 1;
    if (!Zyl_StrStartsWith(path, folder))
        return 0;
    const char *relative = path + length;
    const char *reason = nullptr;
    if (relative[0] == 0)
        return 1;
    return PathSafety_IsSafeRelativePath(relative) &&
           PathSafety_JoinInsideWhy(joined, folder, relative, &reason);
}

int Installer_CheckWritePath(MacroListStruct *macros, const char *what, const char *path) {
    ZYL_CHECK_PTR(what);
    ZYL_CHECK_PTR(path);
    char normal[MACRO_TEXT_SIZE];
    // A path that does not fit the buffer or is empty is refused rather than checked in a
    // shortened form, since a cut path could name a different place.
    int ok = Zyl_StrCopy(normal, path, sizeof(normal)) && normal[0] != 0;
    if (ok) {
        Zyl_ToForwardSlashes(normal);
        // Only absolute paths go on. The part after the leading '/' must pass the relative path
        // test, so a ".." is rejected before any folder is compared.
        ok = normal[0] == '/' && (normal[1] == 0 || PathSafety_IsSafeRelativePath(normal + 1));
    }
    char folder[MACRO_TEXT_SIZE];
    int found = 0;
    // Stops at the first folder that holds the path, or when Macro_GetWriteFolder has no folder at
    // index i. With no write folders at all, nothing is found and the path is refused.
    for (int i = 0; ok && !found && Macro_GetWriteFolder(macros, i, folder); i++)
        found = Installer_IsInWriteFolder(macros, i, normal);
    if (found)
        return 1;
    // The mark outlives this call in the macro list, which is how Installer_ExecuteChecked can
    // tell a refusal from an ordinary failure once the command has returned 0.
    Macro_MarkRefused(macros);
    Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                        "Refusing %s outside the installation and the shortcut folders [%s]", what,
                        path);
    return 0;
}

// The built-in macros in their documented order, then the expanders.
static void Installer_BuildMacros(MacroListStruct *macros, const char *rootPath,
                                  const char *applicationPath, const char *outputPath,
                                  const char *processPath) {
    Installer_SetFolderMacro(macros, "Desktop", ZYL_FOLDER_DESKTOPDIRECTORY);
    Installer_SetFolderMacro(macros, "ProgramFiles", ZYL_FOLDER_PROGRAM_FILES);
    Installer_SetFolderMacro(macros, "StartMenu", ZYL_FOLDER_STARTMENU);
    Installer_SetFolderMacro(macros, "UserAppData", ZYL_FOLDER_APPDATA);
    Macro_Set(macros, "DownloadPath", outputPath);
    Macro_Set(macros, "OutputPath", outputPath);
    Macro_Set(macros, "ProcessPath", processPath);
    Macro_Set(macros, "RootPath", rootPath);
    Macro_Set(macros, "CopyPath", rootPath);
    Macro_Set(macros, "ApplicationPath", applicationPath);
    Macro_LoadExpanders(macros);
}

int Installer_Execute(const char *rootPath, const char *applicationPath, InstallerCommandList *list,
                      const char *outputPath, const char *processPath, const StopFlag *stop) {
    // The refused answer is dropped here; callers that need to know whether a retry makes sense
    // use Installer_ExecuteChecked.
    int refused = 0;
    return Installer_ExecuteChecked(rootPath, applicationPath, list, outputPath, processPath, stop,
                                    &refused);
}

int Installer_ExecuteChecked(const char *rootPath, const char *applicationPath,
                             InstallerCommandList *list, const char *outputPath,
                             const char *processPath, const StopFlag *stop, int *refused) {
    ZYL_CHECK_PTR(refused);
    *refused = 0;
    ZYL_CHECK_PTR(rootPath);
    ZYL_CHECK_PTR(applicationPath);
    ZYL_CHECK_TAG(list, kListTag);
    ZYL_CHECK_PTR(outputPath);
    ZYL_CHECK_PTR(processPath);
    Patcher_Log(PATCHER_LOG_INFO, "Installer execute starting.");
    MacroListStruct *macros = nullptr;
    Macro_Create(&macros);
    Installer_BuildMacros(macros, rootPath, applicationPath, outputPath, processPath);
    // Must come before the first command, because Installer_CheckWritePath finds its folders in
    // this macro list.
    Installer_SetWriteFolders(macros, rootPath);
    const InstallerCommandNode *failed = nullptr;
    int index = 0;
    int stopped = 0;
    for (InstallerCommandNode *node = list->First; node != nullptr; node = node->Next, index++) {
        // The flag is tested between commands, so a stop raised while the last one runs does not
        // undo its success. A null stop means the run cannot be stopped here. If a command itself
        // returns 0 because of the flag, the run is reported as failed, not as stopped.
        if (stop != nullptr && StopFlag_Test(stop) != 0) {
            stopped = 1;
            break;
        }
        node->Type->Log(node->Record);
        if (!node->Type->Execute(node->Record, macros, stop)) {
            failed = node;
            break;
        }
    }
    *refused = Macro_IsRefused(macros);
    // The refused mark lives in the macro list and has to be read before the list is destroyed.
    Macro_Destroy(&macros);
    if (stopped) {
        // The list did not run to its end: the task runs all of it again later.
        Patcher_Log(PATCHER_LOG_INFO, "Installer execute stopped.");
        return 0;
    }
    if (failed != nullptr) {
        // The command reported its own error with its result: the one error
        // event of the failure. This line only says where the run ended.
        Patcher_Log(PATCHER_LOG_WARNING, "Installer failed. [Command %d of %d: %s]", index + 1,
                    list->Count, failed->Type->Name);
        return 0;
    }
    Patcher_Log(PATCHER_LOG_INFO, "Installer execute complete.");
    return 1;
}

// ---------------------------------------------------------------------------
// Property tables
// ---------------------------------------------------------------------------

static char *Installer_Field(void *record, const InstallerProperty *property) {
    // Offset counts bytes from the start of the record, so a property table may be used only with
    // the struct its offsets were taken from, and the field there must hold INSTALLER_TEXT_SIZE
    // characters.
    return static_cast<char *>(record) + property->Offset;
}

static const char *Installer_ConstField(const void *record, const InstallerProperty *property) {
    return static_cast<const char *>(record) + property->Offset;
}

// The tag is written to the first bytes of the record, so each record struct must begin with its
// tag pointer. The caller owns the result and frees it through Installer_DestroyRecord with the
// same size.
void *Installer_NewRecord(size_t size, const char *tag, const InstallerProperty *properties,
                          int count) {
    ZYL_CHECK_PTR(tag);
    ZYL_CHECK_PTR(properties);
    void *record = ZYL_ALLOC(size);
    *static_cast<const char **>(record) = tag;
    for (int i = 0; i < count; i++)
        Zyl_StrCopy(Installer_Field(record, &properties[i]), properties[i].Default,
                    INSTALLER_TEXT_SIZE);
    return record;
}

int Installer_SetProperty(XmlNodeStruct *node, const InstallerProperty *property, XmlStruct *xml,
                          void *record) {
    ZYL_CHECK_PTR(node);
    ZYL_CHECK_PTR(property);
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_PTR(record);
    XmlNodeStruct *child = nullptr;
    if (!XmlHelper_FindChild(node, property->Name, &child, xml))
        return 1;
    const char *text = nullptr;
    Xml_GetData(xml, child, &text);
    // The text is copied into the record, so the XML document may be destroyed after parsing, as
    // Installer_CopyCommands does. When it does not fit, the field is emptied so that neither a
    // cut value nor the default remains.
    if (!Zyl_StrCopy(Installer_Field(record, property), text, INSTALLER_TEXT_SIZE)) {
        Installer_Field(record, property)[0] = 0;
        Patcher_ReportError(PATCHER_ERROR_INSTALLER, "Failed to set property for command. [%s]",
                            property->Name);
        return 0;
    }
    return 1;
}

int Installer_WriteProperty(XmlStruct *xml, XmlNodeStruct *node, const char *name,
                            const char *value) {
    ZYL_CHECK_PTR(xml);
    ZYL_CHECK_PTR(node);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(value);
    XmlNodeStruct *child = nullptr;
    // When the element is added but its text cannot be set, the element stays in the document;
    // only the result tells the caller.
    if (!Xml_AddElement(xml, node, nullptr, &child, name) || !Xml_SetData(xml, child, value)) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                            "Failed to write node for command. [Node: %s] [Value: %s]", name,
                            value);
        return 0;
    }
    return 1;
}

int Installer_ParseProperties(void *record, const InstallerProperty *properties, int count,
                              XmlStruct *xml, XmlNodeStruct *node) {
    int result = 1;
    // Each property is tried even after a failure, so one pass reports every value that does not
    // fit.
    for (int i = 0; i < count; i++) {
        if (!Installer_SetProperty(node, &properties[i], xml, record))
            result = 0;
    }
    return result;
}

int Installer_SerializeProperties(const void *record, const char *typeName,
                                  const InstallerProperty *properties, int count, XmlStruct *xml,
                                  XmlNodeStruct *node) {
    ZYL_CHECK_PTR(record);
    ZYL_CHECK_PTR(typeName);
    // This attribute is what Installer_ParseCommandElement reads to find the type again, so
    // typeName must match a Name in kTypes for the command to survive a copy.
    XmlHelper_SetAttribute(xml, "xsi:type", node, typeName);
    int result = 1;
    for (int i = 0; i < count; i++) {
        if (!Installer_WriteProperty(xml, node, properties[i].Name,
                                     Installer_ConstField(record, &properties[i])))
            result = 0;
    }
    return result;
}

int Installer_LogProperties(const void *record, const char *header,
                            const InstallerProperty *properties, int count) {
    ZYL_CHECK_PTR(record);
    ZYL_CHECK_PTR(header);
    // The header goes through "%s" so that a percent sign in it is printed and not taken as a
    // format.
    Patcher_Log(PATCHER_LOG_INFO, "%s", header);
    for (int i = 0; i < count; i++)
        Patcher_Log(PATCHER_LOG_INFO, "%s: [%s]", properties[i].Name,
                    Installer_ConstField(record, &properties[i]));
    return 1;
}

// The leading field every installer record shares.
struct InstallerRecordHead {
    const char *Tag;
};

// The tag is checked before anything changes, so a record of another type is not freed with the
// wrong size. The caller's pointer is cleared before the memory goes.
int Installer_DestroyRecord(void **record, const char *tag, size_t size) {
    ZYL_CHECK_PTR(record);
    if (*record == nullptr)
        return 1;
    InstallerRecordHead *doomed = static_cast<InstallerRecordHead *>(*record);
    ZYL_CHECK_TAG(doomed, tag);
    *record = nullptr;
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, size);
    return 1;
}

int Installer_SetNamedProperty(void *record, const InstallerProperty *properties, int count,
                               const char *name, const char *value) {
    ZYL_CHECK_PTR(record);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(value);
    for (int i = 0; i < count; i++) {
        if (Zyl_StrEqual(properties[i].Name, name)) {
            // Checked ahead of the copy so that a value that is too long leaves the old one
            // untouched. 319 characters fit with their NUL; 320 do not.
            if (Zyl_StrLen(value) >= INSTALLER_TEXT_SIZE)
                return 0;
            return Zyl_StrCopy(Installer_Field(record, &properties[i]), value, INSTALLER_TEXT_SIZE);
        }
    }
    return 0;
}

// Writes into a second record, so the source keeps its unexpanded macros and can be run again with
// other values. Both must have the layout the table describes. It stops at the first failure,
// leaving target partly filled and not fit for use.
int Installer_ExpandProperties(const void *source, void *target,
                               const InstallerProperty *properties, int count,
                               MacroListStruct *macros) {
    ZYL_CHECK_PTR(source);
    ZYL_CHECK_PTR(target);
    for (int i = 0; i < count; i++) {
        if (!Macro_Expand(macros, Installer_ConstField(source, &properties[i]),
                          Installer_Field(target, &properties[i])))
            return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Words
// ---------------------------------------------------------------------------

int Installer_ParseFlag(const char *text, int *flag) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(flag);
    *flag = 0;
    if (Zyl_StrEqual(text, "true")) {
        *flag = 1;
        return 1;
    }
    return Zyl_StrEqual(text, "false");
}

int Installer_ParseShow(const char *text, int *show) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(show);
    static const char *const kWords[] = {"Hide", "Normal", "Minimized", "Maximized"};
    *show = 0;
    // The position in kWords is the value handed out, so the order of the words is part of the
    // result. An unknown word leaves 0, the same as "Hide", and differs only by the return value.
    for (int i = 0; i < 4; i++) {
        if (Zyl_StrEqual(text, kWords[i])) {
            *show = i;
            return 1;
        }
    }
    return 0;
}

int Installer_ParseDecimal(const char *text) {
    ZYL_CHECK_PTR(text);
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    int negative = 0;
    // Steps over either sign and remembers only a minus. For " -7x" the blank is skipped, negative
    // becomes 1, the digit loop reads 7 and stops at x, and the result is -7.
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // The cap is one above INT_MAX so that -2147483648 can still be reached exactly.
        // "3000000000" is capped at 2147483648 and returned as 2147483647. Capping at every digit
        // also keeps the 64-bit value from overflowing, however long the text is.
        if (value > (int64_t)INT_MAX + 1)
            value = (int64_t)INT_MAX + 1; // saturated; further digits change nothing
    }
    if (negative)
        return (int)(-value < INT_MIN ? INT_MIN : -value);
    return (int)(value > INT_MAX ? INT_MAX : value);
}
