// Shortcut command: a freedesktop ".desktop" launcher written atomically (mode
// 0755) and marked as this installation's, never replacing anything already
// there; deletion removes only such a marked launcher and the folders left
// empty, stopping at the well-known base folders of the macro list, and leaves
// anything else under that name. A desktop or menu that is no shortcut folder
// takes no launcher, and is no failure.
#include "patcher/installer/shortcutcommand.h"

#include "core/file.h"
#include "core/oshelper.h"
#include "core/zyl.h"
#include "patcher/installer/installer.h"
#include "patcher/installer/macro.h"
#include "patcher/patcherlog.h"
#include "patcher/pathsafety.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

static const char kTag[] = "ShortcutCommandStruct";
static const char kTypeName[] = "ShortcutCommand";

// Size of the launcher file's text: every field escaped at most doubles.
enum { kEntrySize = 16 * INSTALLER_TEXT_SIZE };
// A launcher larger than this was not written here.
enum { kMaxEntryRead = 64 * 1024 };
// The key that marks a launcher as made by an installation; its value is the
// installation folder (normal form, final '/').
static const char kOwnerKey[] = "X-Portico-Installation";
static const char kSuffix[] = ".desktop";

struct ShortcutCommandStruct {
    const char *Tag;
    char DeleteShortcut[INSTALLER_TEXT_SIZE];
    char TargetFile[INSTALLER_TEXT_SIZE];
    char Args[INSTALLER_TEXT_SIZE];
    char LinkFile[INSTALLER_TEXT_SIZE];
    char Description[INSTALLER_TEXT_SIZE];
    char CurrentDirectory[INSTALLER_TEXT_SIZE];
    char IconFile[INSTALLER_TEXT_SIZE];
    char ShowWindowCommand[INSTALLER_TEXT_SIZE];
    char IconIndex[INSTALLER_TEXT_SIZE];
};

#define PROPERTY(name, def)                                                                        \
    { #name, def, offsetof(ShortcutCommandStruct, name) }
static const InstallerProperty kProperties[] = {
    PROPERTY(TargetFile, ""),
    PROPERTY(Args, ""),
    PROPERTY(LinkFile, ""),
    PROPERTY(Description, ""),
    PROPERTY(ShowWindowCommand, "Normal"),
    PROPERTY(CurrentDirectory, ""),
    PROPERTY(IconFile, ""),
    PROPERTY(IconIndex, "1"),
    PROPERTY(DeleteShortcut, "false"),
};
static const InstallerProperty kLogOrder[] = {
    PROPERTY(DeleteShortcut, "false"),
    PROPERTY(TargetFile, ""),
    PROPERTY(Args, ""),
    PROPERTY(LinkFile, ""),
    PROPERTY(Description, ""),
    PROPERTY(CurrentDirectory, ""),
    PROPERTY(IconFile, ""),
    PROPERTY(ShowWindowCommand, "Normal"),
    PROPERTY(IconIndex, "1"),
};
#undef PROPERTY
enum { kPropertyCount = sizeof(kProperties) / sizeof(kProperties[0]) };

static ShortcutCommandStruct *ShortcutCommand_Cast(void *record) {
    ShortcutCommandStruct *command = static_cast<ShortcutCommandStruct *>(record);
    ZYL_CHECK_TAG(command, kTag);
    return command;
}

int ShortcutCommand_SetDefaults(void **record, const char *typeName) {
    ZYL_CHECK_PTR(record);
    (void)typeName;
    *record = Installer_NewRecord(sizeof(ShortcutCommandStruct), kTag, kProperties, kPropertyCount);
    return 1;
}

int ShortcutCommand_Parse(void *record, XmlStruct *xml, XmlNodeStruct *node) {
    return Installer_ParseProperties(ShortcutCommand_Cast(record), kProperties, kPropertyCount, xml,
                                     node);
}

int ShortcutCommand_Serialize(void *record, XmlStruct *xml, XmlNodeStruct *node) {
    return Installer_SerializeProperties(ShortcutCommand_Cast(record), kTypeName, kProperties,
                                         kPropertyCount, xml, node);
}

int ShortcutCommand_Log(void *record) {
    return Installer_LogProperties(ShortcutCommand_Cast(record),
                                   "Executing [Shortcut] installer command.", kLogOrder,
                                   kPropertyCount);
}

int ShortcutCommand_Destroy(void **record) {
    return Installer_DestroyRecord(record, kTag, sizeof(ShortcutCommandStruct));
}

// ---------------------------------------------------------------------------
// The launcher file
// ---------------------------------------------------------------------------

// Appends text with the Desktop Entry escapes of string values (\\ \n \t \r)
// and "%%" for a literal '%' when percent is 1. 0 when it does not fit.
static int ShortcutCommand_AppendEscaped(char *out, int size, const char *text, int percent) {
    int n = Zyl_StrLen(out);
    for (const char *p = text; *p; p++) {
        char pair[3] = {*p, 0, 0};
        if (*p == '\\' || *p == '\n' || *p == '\t' || *p == '\r') {
            pair[0] = '\\';
            pair[1] = *p == '\n' ? 'n' : *p == '\t' ? 't' : *p == '\r' ? 'r' : '\\';
        } else if (*p == '%' && percent) {
            pair[1] = '%';
        }
        int length = pair[1] ? 2 : 1;
        if (n + length >= size)
            return 0;
        out[n++] = pair[0];
        if (pair[1])
            out[n++] = pair[1];
    }
    out[n] = 0;
    return 1;
}

// One Exec argument, quoted when it holds a reserved character: inside the
// quotes '"', '`', '$' and '\' get a backslash (before the string escapes).
static int ShortcutCommand_AppendArgument(char *out, int size, const char *argument) {
    static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
    int quote = argument[0] == 0;
    for (const char *p = argument; *p && !quote; p++)
        quote = Zyl_StrHasChar(kReserved, *p);
    char quoted[2 * INSTALLER_TEXT_SIZE + 4];
    int n = 0;
    if (quote)
        quoted[n++] = '"';
    for (const char *p = argument; *p; p++) {
        if (quote && (*p == '"' || *p == '`' || *p == '$' || *p == '\\'))
            quoted[n++] = '\\';
        quoted[n++] = *p;
    }
    if (quote)
        quoted[n++] = '"';
    quoted[n] = 0;
    return ShortcutCommand_AppendEscaped(out, size, quoted, 1);
}

// "Exec=" with the target and each argument of Args (split by the core's
// quote-aware splitter) quoted for the launcher.
static int ShortcutCommand_AppendExec(char *out, int size, const ShortcutCommandStruct *command) {
    int ok = Zyl_StrAppend(out, "Exec=", size) &&
             ShortcutCommand_AppendArgument(out, size, command->TargetFile);
    int count = 0;
    Zyl_ArgCount(command->Args, &count);
    char argument[INSTALLER_TEXT_SIZE];
    for (int i = 0; ok && command->Args[0] != 0 && i < count; i++) {
        if (!Zyl_ArgGet(command->Args, i, argument, sizeof(argument)))
            break;
        ok = Zyl_StrAppend(out, " ", size) && ShortcutCommand_AppendArgument(out, size, argument);
    }
    return ok && Zyl_StrAppend(out, "\n", size);
}

// "Key=value\n" with the value escaped.
static int ShortcutCommand_AppendLine(char *out, int size, const char *key, const char *value) {
    return Zyl_StrAppend(out, key, size) && Zyl_StrAppend(out, "=", size) &&
           ShortcutCommand_AppendEscaped(out, size, value, 0) && Zyl_StrAppend(out, "\n", size);
}

// Builds the launcher text, marked with the installation folder. 0 when it
// does not fit.
static int ShortcutCommand_Format(char *out, int size, const ShortcutCommandStruct *command,
                                  int iconIndex, const char *installation) {
    char name[INSTALLER_TEXT_SIZE];
    Zyl_GetFileName(command->LinkFile, name, sizeof(name), 1);
    out[0] = 0;
    int ok = Zyl_StrAppend(out, "[Desktop Entry]\nType=Application\n", size) &&
             ShortcutCommand_AppendLine(out, size, "Name", name[0] ? name : command->TargetFile) &&
             ShortcutCommand_AppendExec(out, size, command);
    if (ok && command->CurrentDirectory[0])
        ok = ShortcutCommand_AppendLine(out, size, "Path", command->CurrentDirectory);
    if (ok && command->IconFile[0] && iconIndex >= 0)
        ok = ShortcutCommand_AppendLine(out, size, "Icon", command->IconFile);
    if (ok && command->Description[0])
        ok = ShortcutCommand_AppendLine(out, size, "Comment", command->Description);
    return ok && Zyl_StrAppend(out, "Terminal=false\n", size) &&
           ShortcutCommand_AppendLine(out, size, kOwnerKey, installation);
}

// A link name ending in ".lnk" (any case) becomes ".desktop". 0 when too long.
static int ShortcutCommand_MapLinkName(char *link) {
    int length = Zyl_StrLen(link);
    if (length >= 4 && Zyl_StrEqualNoCase(link + length - 4, ".lnk")) {
        link[length - 4] = 0;
        return Zyl_StrAppend(link, ".desktop", INSTALLER_TEXT_SIZE);
    }
    return 1;
}

// Reports a shortcut the command may not touch (code 9) and marks the run
// refused: the same document asks the same on every run. Returns 0.
static int ShortcutCommand_Refuse(MacroListStruct *macros, const char *why, const char *link) {
    Macro_MarkRefused(macros);
    Patcher_ReportError(PATCHER_ERROR_INSTALLER, "Refusing shortcut %s [%s]", why, link);
    return 0;
}

// 1 when some line of text starts with prefix (and, when whole is 1, is
// nothing more).
static int ShortcutCommand_HasLine(const char *text, const char *prefix, int whole) {
    int length = Zyl_StrLen(prefix);
    for (const char *line = text; *line; line++) {
        if (Zyl_StrEqualN(line, prefix, length) &&
            (!whole || line[length] == 0 || line[length] == '\n' || line[length] == '\r'))
            return 1;
        while (*line && *line != '\n')
            line++;
        if (*line == 0)
            break;
    }
    return 0;
}

// 1 when the launcher text was made by this installation: its owner key names
// the installation folder. A launcher without the key (written before there was
// one) counts as made here when the program it starts lies in the installation.
static int ShortcutCommand_IsOwnText(const char *text, const char *installation) {
    char line[4 * INSTALLER_TEXT_SIZE + 64];
    Zyl_FormatString(line, sizeof(line), "%s=", kOwnerKey);
    if (ShortcutCommand_HasLine(text, line, 0)) {
        line[0] = 0;
        if (!ShortcutCommand_AppendLine(line, (int)sizeof(line), kOwnerKey, installation))
            return 0;
        line[Zyl_StrLen(line) - 1] = 0; // without its line end
        return ShortcutCommand_HasLine(text, line, 1);
    }
    // The program as the writer put it: quoted when the folder holds a reserved
    // character (the folder ends in '/', so a final '"' is the closing quote);
    // otherwise bare, or quoted for a reserved character in the program's name.
    Zyl_StrCopy(line, "Exec=", sizeof(line));
    if (!ShortcutCommand_AppendArgument(line, (int)sizeof(line), installation))
        return 0;
    int length = Zyl_StrLen(line);
    if (line[length - 1] == '"') {
        line[length - 1] = 0;
        return ShortcutCommand_HasLine(text, line, 0);
    }
    if (ShortcutCommand_HasLine(text, line, 0))
        return 1;
    Zyl_StrCopy(line, "Exec=\"", sizeof(line));
    return ShortcutCommand_AppendEscaped(line, (int)sizeof(line), installation, 1) &&
           ShortcutCommand_HasLine(text, line, 0);
}

// 1 when link (found by lstat as info) is a regular file made by this
// installation (write folder 0).
static int ShortcutCommand_IsOwn(MacroListStruct *macros, const char *link,
                                 const struct stat *info) {
    char installation[MACRO_TEXT_SIZE];
    if (!S_ISREG(info->st_mode) || info->st_size > kMaxEntryRead ||
        !Macro_GetWriteFolder(macros, 0, installation))
        return 0;
    char *text = nullptr;
    int64_t length = 0;
    if (!File_ReadAll(link, kMaxEntryRead, &text, &length))
        return 0;
    int own = ShortcutCommand_IsOwnText(text, installation);
    ZYL_FREE(text, length + 1);
    return own;
}

// lstat of link: 1 when something is there, 0 when nothing is, -1 when it
// cannot be told (reported).
static int ShortcutCommand_Find(const char *link, struct stat *info) {
    if (lstat(link, info) == 0)
        return 1;
    int error = errno;
    if (error == ENOENT || error == ENOTDIR)
        return 0;
    char reason[160] = "";
    Zyl_GetErrorTextFor(error, reason, (int)sizeof(reason));
    Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                        "ShortcutCommand_Find() lstat failed [%s]: %s (%d)", link, reason, error);
    return -1;
}

static int ShortcutCommand_Create(const ShortcutCommandStruct *command, MacroListStruct *macros,
                                  int iconIndex) {
    const char *link = command->LinkFile;
    struct stat info;
    int found = ShortcutCommand_Find(link, &info);
    if (found < 0)
        return 0;
    if (found) {
        // Whoever made it (this installation, another installation of the
        // game, the user): it is left as it is, and the update goes on.
        Patcher_Log(PATCHER_LOG_INFO, "Shortcut not created because it already exists. [File: %s]",
                    link);
        return 1;
    }
    char folder[INSTALLER_TEXT_SIZE], installation[MACRO_TEXT_SIZE];
    Macro_GetWriteFolder(macros, 0, installation);
    Zyl_StrCopy(folder, link, sizeof(folder));
    int cut = 0;
    if (Zyl_StrFindLastChar(folder, '/', &cut))
        folder[cut + 1] = 0;
    else
        folder[0] = 0;
    if (folder[0] && !Zyl_CreateDirectory(folder, 0, 0)) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER, "Failed to create path [Shortcut: %s]",
                            folder);
        return 0;
    }
    char *text = static_cast<char *>(ZYL_ALLOC(kEntrySize));
    int ok = ShortcutCommand_Format(text, kEntrySize, command, iconIndex, installation) &&
             File_ReplaceAtomic(link, text, Zyl_StrLen(text)) && chmod(link, 0755) == 0;
    ZYL_FREE(text, kEntrySize);
    if (!ok) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                            "Failed to create the requested shortcut. [Shortcut: %s]", link);
        return 0;
    }
    return 1;
}

// 1 when folder (no trailing '/') is the value of one of the base macros, the
// file system root or the home folder: cleanup never removes those.
static int ShortcutCommand_IsBaseFolder(MacroListStruct *macros, const char *folder) {
    static const char *const kBaseKeys[] = {"Desktop",     "StartMenu",   "ProgramFiles",
                                            "UserAppData", "RootPath",    "CopyPath",
                                            "OutputPath",  "ProcessPath", "ApplicationPath"};
    if (folder[0] == 0)
        return 1;
    char value[MACRO_TEXT_SIZE];
    for (const char *key : kBaseKeys) {
        if (!Macro_Get(macros, key, value) || value[0] == 0)
            continue;
        Zyl_ToForwardSlashes(value);
        int length = Zyl_StrLen(value);
        while (length > 1 && value[length - 1] == '/')
            value[--length] = 0;
        if (Zyl_StrEqual(value, folder))
            return 1;
    }
    const char *home = getenv("HOME");
    if (home == nullptr)
        return 0;
    int length = Zyl_StrLen(home);
    while (length > 1 && home[length - 1] == '/')
        length--;
    return Zyl_StrLen(folder) == length && Zyl_StrEqualN(home, folder, length);
}

// 1 when path is a folder holding nothing but "." and "..".
static int ShortcutCommand_IsEmptyFolder(FileStruct *file, const char *path) {
    struct stat info;
    if (!Zyl_StatPath(path, &info) || !S_ISDIR(info.st_mode))
        return 0;
    int empty = 1;
    char name[FILE_NAME_SIZE];
    for (int more = File_FindFirst(file, 0, path); more && empty; more = File_FindNext(file)) {
        if (!File_GetFoundName(file, name, sizeof(name)) ||
            (!Zyl_StrEqual(name, ".") && !Zyl_StrEqual(name, "..")))
            empty = 0;
    }
    File_FindClose(file);
    return empty;
}

// Removes the folders left empty above the deleted link.
static void ShortcutCommand_CleanUp(FileStruct *file, MacroListStruct *macros, const char *link) {
    char folder[INSTALLER_TEXT_SIZE];
    Zyl_StrCopy(folder, link, sizeof(folder));
    for (;;) {
        int cut = 0;
        if (!Zyl_StrFindLastChar(folder, '/', &cut))
            return;
        folder[cut] = 0;
        if (ShortcutCommand_IsBaseFolder(macros, folder) ||
            !ShortcutCommand_IsEmptyFolder(file, folder))
            return;
        Patcher_Log(PATCHER_LOG_INFO, "Delete parent [Directory: %s]", folder);
        if (!File_Erase(file, folder))
            return;
    }
}

// 1 when the link is written through a shortcut folder macro ("{Desktop}",
// "{StartMenu}") whose folder is none of the run's write folders: the root,
// the home folder or a folder above it, or no folder at all.
static int ShortcutCommand_InNoShortcutFolder(const ShortcutCommandStruct *command,
                                              MacroListStruct *macros) {
    static const char *const kKeys[] = {"Desktop", "StartMenu"};
    char braced[MACRO_TEXT_SIZE], value[MACRO_TEXT_SIZE], normal[MACRO_TEXT_SIZE];
    char folder[MACRO_TEXT_SIZE];
    for (const char *key : kKeys) {
        Zyl_FormatString(braced, (int)sizeof(braced), "{%s}", key);
        if (!Zyl_StrStartsWith(command->LinkFile, braced))
            continue;
        if (!Macro_Get(macros, key, value) || value[0] == 0)
            return 1;
        Zyl_ToForwardSlashes(value);
        if (!PathSafety_NormalFolder(normal, value))
            return 1;
        for (int i = 0; Macro_GetWriteFolder(macros, i, folder); i++)
            if (Zyl_StrEqual(folder, normal))
                return 0;
        return 1;
    }
    return 0;
}

// Deletes the launcher when this installation made it. Anything else there
// (another installation's launcher of the same game, the player's own, a link,
// a folder) is left as it is with a warning, and the command succeeds: no run
// of this installation could ever delete it, and failing would hold the update
// for good. Nothing there counts as deleted.
static int ShortcutCommand_Delete(const ShortcutCommandStruct *command, MacroListStruct *macros) {
    const char *link = command->LinkFile;
    struct stat info;
    int found = ShortcutCommand_Find(link, &info);
    if (found <= 0) {
        if (found == 0)
            Patcher_Log(PATCHER_LOG_INFO, "File does not exist[File: %s]", link);
        return found == 0;
    }
    if (!ShortcutCommand_IsOwn(macros, link, &info)) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Shortcut not deleted because this installation did not make it. [File: %s]",
                    link);
        return 1;
    }
    if (unlink(link) != 0) {
        int error = errno;
        char reason[160] = "";
        Zyl_GetErrorTextFor(error, reason, (int)sizeof(reason));
        Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                            "Unable to delete shortcut: unlink() failed [%s]: %s (%d)", link,
                            reason, error);
        return 0;
    }
    Patcher_Log(PATCHER_LOG_INFO, "Successfully delete [File: %s]", link);
    FileStruct *file = nullptr;
    File_New(&file);
    ShortcutCommand_CleanUp(file, macros, link);
    File_Delete(&file);
    return 1;
}

int ShortcutCommand_Execute(void *record, MacroListStruct *macros, const StopFlag *stop) {
    ShortcutCommandStruct *command = ShortcutCommand_Cast(record);
    (void)stop;
    ShortcutCommandStruct expanded = {};
    if (!Installer_ExpandProperties(command, &expanded, kProperties, kPropertyCount, macros))
        return 0;
    Zyl_ToForwardSlashes(expanded.TargetFile);
    Zyl_ToForwardSlashes(expanded.LinkFile);
    Zyl_ToForwardSlashes(expanded.CurrentDirectory);
    Zyl_ToForwardSlashes(expanded.IconFile);
    int remove = 0;
    int show = 0;
    if (!Installer_ParseFlag(expanded.DeleteShortcut, &remove)) {
        Patcher_ReportError(PATCHER_ERROR_WORD,
                            "Unknown shortcut command DeleteShortcut type. [%s]",
                            expanded.DeleteShortcut);
        return 0;
    }
    if (!Installer_ParseShow(expanded.ShowWindowCommand, &show)) {
        Patcher_ReportError(PATCHER_ERROR_WORD,
                            "Unknown create shortcut command ShowWindow type. [%s]",
                            expanded.ShowWindowCommand);
        return 0;
    }
    if (expanded.LinkFile[0] == 0 || !ShortcutCommand_MapLinkName(expanded.LinkFile)) {
        Patcher_ReportError(PATCHER_ERROR_INSTALLER,
                            "Failed to create the requested shortcut. [Shortcut: %s]",
                            expanded.LinkFile);
        return 0;
    }
    // Nothing is written where no shortcut belongs; the rest of the update
    // goes on, as it does for a player without a desktop.
    if (ShortcutCommand_InNoShortcutFolder(command, macros)) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Shortcut skipped: its folder is no shortcut folder (the root, the home "
                    "folder, above it or none) [Shortcut: %s]",
                    expanded.LinkFile);
        return 1;
    }
    if (!Installer_CheckWritePath(macros, "shortcut", expanded.LinkFile))
        return 0;
    // Only launchers: a name such as "thesis.odt" or ".profile" is never one.
    int length = Zyl_StrLen(expanded.LinkFile), suffix = Zyl_StrLen(kSuffix);
    if (length <= suffix || expanded.LinkFile[length - suffix - 1] == '/' ||
        !Zyl_StrEqual(expanded.LinkFile + length - suffix, kSuffix))
        return ShortcutCommand_Refuse(macros, "that is not a \".desktop\" file", expanded.LinkFile);
    if (remove)
        return ShortcutCommand_Delete(&expanded, macros);
    return ShortcutCommand_Create(&expanded, macros, Installer_ParseDecimal(expanded.IconIndex));
}
