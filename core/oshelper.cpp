// OS helpers of the core runtime: folders with a trailing '/', path normalisation,
// recursive folder creation, error texts, the single-instance lock and the hooks
// through which the front end supplies windows, dialogs and its message pump.
#include "core/oshelper.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "core/zyl.h"
#include "platform/instancelock.h"
#include "platform/shfolder.h"

// Folder getters take a raw path from the ShFolder calls and pass it through Zyl_StoreFolder,
// which checks the size and adds the final '/'. Path functions edit local copies of kPathMax bytes
// and write back only a result that fits. Window functions forward to g_hooks and have a fallback
// for a null member. g_hooks and g_installRoot are shared without a lock, so set them before other
// threads use them. The single-instance calls find the lock by runtime folder and caption, so
// processes that should meet must pass the same caption; the holder then polls, answers and
// finally unlocks.
enum { kPathMax = 4096, kDialogSize = 320, kMaxFilterPairs = 32 };

// The same bytes, newline included, go out from Zyl_LockSingleInstance,
// Zyl_BringSingleInstanceForward and Zyl_AskSingleInstance, so the holder cannot tell from the
// text which of them sent it.
const char ZYL_INSTANCE_BRING_FORWARD[] = "BRING-FORWARD\n";

static ZylWindowHooks g_hooks;            // members set by the front end; null = default
// Zyl_SetInstallRoot stores the root with forward slashes but without forcing a final '/';
// Zyl_StoreFolder adds that on each read.
static char g_installRoot[kPathMax] = ""; // "Program Files"; empty = ~/.local/opt

// ---------------------------------------------------------------------------
// Start-up and errors
// ---------------------------------------------------------------------------

int Zyl_ComInit(void) {
    // There is nothing to start here; the constant 1 lets callers that test the result go on.
    return 1;
}

int Zyl_ComUninit(void) {
    return 1;
}

// The buffer receives text in both outcomes when size is positive: the system's message with 1, or
// "Unknown" with 0.
int Zyl_GetErrorTextFor(int error, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    if (size <= 0)
        return 0;
    char scratch[256];
    // The GNU form may return a pointer to a constant string and leave scratch untouched, so only
    // the returned pointer may be read.
    const char *text = strerror_r(error, scratch, sizeof(scratch)); // GNU form
    // For a number it does not know, glibc still builds a text such as "Unknown error 9999"; the
    // prefix test turns that into the failure case.
    if (text == nullptr || text[0] == 0 || Zyl_StrStartsWith(text, "Unknown error")) {
        Zyl_StrCopy(buffer, "Unknown", size);
        return 0;
    }
    Zyl_StrCopy(buffer, text, size);
    int length = Zyl_StrLen(buffer);
    // Trims trailing blanks and control characters such as line ends. The cast matters where char
    // is signed: bytes of 128 and above, as in UTF-8 text, would be negative there and be cut off
    // as well.
    while (length > 0 && (unsigned char)buffer[length - 1] <= 32)
        buffer[--length] = 0;
    return 1;
}

int Zyl_GetErrorText(char *buffer, int size) {
    // errno is read before any call can change it and put back afterwards, so a caller can still
    // test or print the same error once it has the text.
    int error = errno;
    int result = Zyl_GetErrorTextFor(error, buffer, size);
    errno = error;
    return result;
}

int Zyl_PumpMessages(void) {
    // With no front end there are no messages to handle, so a waiting loop that calls this gives
    // up its time slice instead. sched_yield does not sleep, so such a loop still uses the
    // processor.
    if (g_hooks.PumpMessages != nullptr)
        return g_hooks.PumpMessages();
    sched_yield();
    return 1;
}

// ---------------------------------------------------------------------------
// Folders and paths
// ---------------------------------------------------------------------------

// Copies folder to buffer with one final '/'. 1, or 0 with "" when it does not fit.
static int Zyl_StoreFolder(const char *folder, char *buffer, int size) {
    int length = Zyl_StrLen(folder);
    int slash = (length > 0 && folder[length - 1] == '/') ? 0 : 1;
    // Counts the text, the slash if one is missing and the final null. "/tmp" needs 4 + 1 + 1 = 6
    // bytes, so a size of 6 fits and 5 fails with an empty buffer, not a shortened path that would
    // name another folder.
    if (length + slash + 1 > size) {
        Zyl_Print("Zyl_StoreFolder() folder does not fit %d [%s]\n", size, folder);
        buffer[0] = 0;
        return 0;
    }
    Zyl_StrCopy(buffer, folder, size);
    if (slash)
        Zyl_StrAppend(buffer, "/", size);
    return 1;
}

// Cuts a file path after its last '/' and stores the folder.
static int Zyl_StoreParentFolder(char *file, char *buffer, int size) {
    // The cut is made in the caller's string, so pass a scratch copy. "/usr/bin/app" has its last
    // '/' at 8, the null goes to 9 and "/usr/bin/" is stored; keeping the slash makes "/app" give
    // "/" and not an empty string.
    int position = 0;
    if (!Zyl_StrFindLastChar(file, '/', &position)) {
        buffer[0] = 0;
        return 0;
    }
    file[position + 1] = 0;
    return Zyl_StoreFolder(file, buffer, size);
}

int Zyl_GetModuleDirectory(char *buffer, int size) {
    return Zyl_GetModulePath(nullptr, buffer, size);
}

// The buffer is emptied before the lookup, so it holds "" after a failure. The full file path is
// read into a local array first, which means size has to hold only the folder part.
int Zyl_GetModulePath(const void *address, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    char file[kPathMax];
    if (!ShFolder_GetModuleFile(address, file, sizeof(file))) {
        Zyl_Print("Zyl_GetModulePath() unable to read the module path\n");
        return 0;
    }
    return Zyl_StoreParentFolder(file, buffer, size);
}

// Shared by the getters whose folder is used as ShFolder_Get reports it; those that need a child
// folder go through Zyl_GetSubFolder.
static int Zyl_GetShFolder(int kind, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    char folder[kPathMax];
    if (!ShFolder_Get(kind, folder, sizeof(folder))) {
        Zyl_Print("Zyl_GetShFolder() unable to find folder %d\n", kind);
        return 0;
    }
    return Zyl_StoreFolder(folder, buffer, size);
}

int Zyl_GetTempDirectory(char *buffer, int size) {
    return Zyl_GetShFolder(SHFOLDER_TEMP, buffer, size);
}

int Zyl_GetCurrentDirectory(char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    char folder[kPathMax];
    if (!ShFolder_GetCurrent(folder, sizeof(folder))) {
        Zyl_Print("Zyl_GetCurrentDirectory() getcwd failed %d\n", errno);
        return 0;
    }
    return Zyl_StoreFolder(folder, buffer, size);
}

// Null or an empty string goes back to the default root. The folder is neither created nor checked
// for existence here.
int Zyl_SetInstallRoot(const char *root) {
    if (root == nullptr || root[0] == 0) {
        g_installRoot[0] = 0;
        return 1;
    }
    // Leaves room for the slash added later as well as the null: the longest root accepted is 4094
    // characters, which with both fills 4096 bytes exactly. A root that is refused leaves the
    // earlier setting in place.
    if (Zyl_StrLen(root) >= kPathMax - 1) {
        Zyl_Print("Zyl_SetInstallRoot() root too long [%s]\n", root);
        return 0;
    }
    Zyl_StrCopy(g_installRoot, root, sizeof(g_installRoot));
    return Zyl_ToForwardSlashes(g_installRoot);
}

// "Program Files": the configured install root, else ~/.local/opt.
static int Zyl_GetProgramFiles(char *buffer, int size) {
    if (g_installRoot[0] != 0)
        return Zyl_StoreFolder(g_installRoot, buffer, size);
    char home[kPathMax];
    // A failed lookup and a path too long for home end the same way, with an empty buffer and 0;
    // nothing is logged here.
    if (!ShFolder_Get(SHFOLDER_HOME, home, sizeof(home)) ||
        !Zyl_StrAppend(home, "/.local/opt", sizeof(home))) {
        buffer[0] = 0;
        return 0;
    }
    return Zyl_StoreFolder(home, buffer, size);
}

// A folder below an XDG base folder, e.g. $XDG_DATA_HOME/applications.
static int Zyl_GetSubFolder(int kind, const char *child, char *buffer, int size) {
    char folder[kPathMax];
    // child must bring its own leading '/', since the two strings are joined as they are.
    if (!ShFolder_Get(kind, folder, sizeof(folder)) ||
        !Zyl_StrAppend(folder, child, sizeof(folder))) {
        buffer[0] = 0;
        return 0;
    }
    return Zyl_StoreFolder(folder, buffer, size);
}

// Several ids share one folder, because the per-user and the common variants are not kept apart: a
// file written for ZYL_FOLDER_COMMON_DESKTOP lands on the same desktop as one for
// ZYL_FOLDER_DESKTOP. The folder's existence is not checked here, so call Zyl_CreateDirectory
// before writing to it.
int Zyl_GetSpecialFolder(int folder, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    switch (folder) {
    case ZYL_FOLDER_DESKTOP:
    case ZYL_FOLDER_DESKTOPDIRECTORY:
    case ZYL_FOLDER_COMMON_DESKTOP:
        return Zyl_GetShFolder(SHFOLDER_DESKTOP, buffer, size);
    case ZYL_FOLDER_PERSONAL:
        return Zyl_GetShFolder(SHFOLDER_DOCUMENTS, buffer, size);
    case ZYL_FOLDER_PROGRAMS:
    case ZYL_FOLDER_STARTMENU:
    case ZYL_FOLDER_COMMON_STARTMENU:
    case ZYL_FOLDER_COMMON_PROGRAMS:
        return Zyl_GetSubFolder(SHFOLDER_DATA, "/applications", buffer, size);
    case ZYL_FOLDER_STARTUP:
        return Zyl_GetSubFolder(SHFOLDER_CONFIG, "/autostart", buffer, size);
    case ZYL_FOLDER_APPDATA:
        return Zyl_GetShFolder(SHFOLDER_CONFIG, buffer, size);
    case ZYL_FOLDER_LOCAL_APPDATA:
    case ZYL_FOLDER_COMMON_APPDATA:
        return Zyl_GetShFolder(SHFOLDER_DATA, buffer, size);
    case ZYL_FOLDER_INTERNET_CACHE:
        return Zyl_GetShFolder(SHFOLDER_CACHE, buffer, size);
    case ZYL_FOLDER_PROGRAM_FILES:
    case ZYL_FOLDER_PROGRAM_FILES_X86:
        return Zyl_GetProgramFiles(buffer, size);
    default:
        // EINVAL appears only in the log line; errno is not set for the caller.
        Zyl_Print("Unable to get special folder (%d : %.8X)\n", folder, EINVAL);
        return 0;
    }
}

// Appends the part [start, end) of a path to out; "./" parts are dropped and a
// "../" removes the folder before it when there is one.
static void Zyl_AppendPathPart(char *out, int *length, const char *start, int partLength,
                               int withSlash) {
    // Only a part followed by '/' is resolved. A last part "." or ".." without a slash is copied
    // like a name, so "a/.." stays as it is.
    if (withSlash && partLength == 1 && start[0] == '.')
        return;
    if (withSlash && partLength == 2 && start[0] == '.' && start[1] == '.') {
        // The folder before it: out ends with '/', its name starts after the '/' before.
        int end = *length - 1;
        int begin = end;
        while (begin > 0 && out[begin - 1] != '/')
            begin--;
        // With out "a/b/" and length 4, end is 3 and begin stops at 2, so the name is "b" and
        // cutting at 2 leaves "a/". A ".." already in out is not a name to remove: "../../x" must
        // keep both steps up.
        int nameLength = end - begin;
        int isParent = nameLength == 2 && out[begin] == '.' && out[begin + 1] == '.';
        if (*length > 0 && nameLength > 0 && !isParent) {
            *length = begin;
            out[*length] = 0;
            return;
        }
        // Here out is just "/", and the parent of the root is the root, so the part is dropped.
        // With out empty, as for a leading "../", the code falls through and keeps the part.
        if (*length > 0 && nameLength == 0 && begin == 0)
            return; // "/../" is the root itself
    }
    // memcpy is given the length because the part points into the whole path and has no null of
    // its own. There is no bounds check: out must be as large as the text being split, which holds
    // since each part adds at most its own characters and slash.
    memcpy(out + *length, start, (size_t)partLength);
    *length += partLength;
    if (withSlash)
        out[(*length)++] = '/';
    out[*length] = 0;
}

int Zyl_ToForwardSlashes(char *path) {
    ZYL_CHECK_PTR(path);
    for (char *c = path; *c; c++)
        if (*c == '\\')
            *c = '/';
    return 1;
}

// Rewrites path in place. trailing 1 forces a final '/', 0 removes one, and other values leave the
// end as it is. An empty path stays empty even with trailing 1, so it does not turn into the root.
// On failure path is unchanged.
int Zyl_NormalizePath(char *path, int trailing, int size) {
    ZYL_CHECK_PTR(path);
    int length = Zyl_StrLen(path);
    if (length == 0)
        return 1;
    // The first test reserves a byte in work for a slash that may be added, besides the null. The
    // second requires the given path to fit its own buffer; whether the result fits is tested at
    // the end, as "a/../bc" can shrink while an added slash can make a path grow.
    if (length + 2 > kPathMax || length + 1 > size) {
        Zyl_Print("Zyl_NormalizePath() path too long [%s]\n", path);
        return 0;
    }
    char work[kPathMax] = {};
    for (int i = 0; i <= length; i++)
        work[i] = path[i] == '\\' ? '/' : path[i];
    if (trailing == 1 && work[length - 1] != '/') {
        work[length++] = '/';
        work[length] = 0;
    } else if (trailing == 0 && length > 1 && work[length - 1] == '/') {
        // The length test keeps "/" whole; without it the root would become an empty path.
        work[--length] = 0;
    }
    char out[kPathMax];
    int outLength = 0;
    out[0] = 0;
    const char *part = work;
    // Splits at each '/' and at the null. "/a/./b" gives the parts "", "a", "." and "b"; the empty
    // first part with its slash writes the leading '/', "." is dropped, and the result is "/a/b".
    // The null must be handled before the loop ends, or the last name would be lost.
    for (const char *c = work;; c++) {
        if (*c == '/' || *c == 0) {
            Zyl_AppendPathPart(out, &outLength, part, (int)(c - part), *c == '/');
            if (*c == 0)
                break;
            part = c + 1;
        }
    }
    // Needed for the added slash: "abc" in a buffer of 4 passes the first check, but "abc/" needs
    // 5 bytes and is refused.
    if (outLength + 1 > size) {
        Zyl_Print("Zyl_NormalizePath() path does not fit %d [%s]\n", size, path);
        return 0;
    }
    memcpy(path, out, (size_t)outLength + 1);
    return 1;
}

int Zyl_StatPath(const char *path, struct stat *info) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(info);
    // The record is zeroed on each failing path, so a caller that reads it without testing the
    // result sees a size and mode of 0, not old data.
    memset(info, 0, sizeof(*info));
    char work[kPathMax];
    if (!Zyl_StrCopy(work, path, sizeof(work)))
        return 0;
    Zyl_ToForwardSlashes(work);
    int length = Zyl_StrLen(work);
    // stat refuses a regular file's name that ends in '/', so one final slash is taken off first.
    // The root "/" is kept.
    if (length > 1 && work[length - 1] == '/')
        work[length - 1] = 0;
    if (stat(work, info) != 0) {
        memset(info, 0, sizeof(*info));
        return 0;
    }
    return 1;
}

static int Zyl_IsDirectory(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates path (a '/' path without trailing separator) after its parents.
static int Zyl_CreateDirectoryTree(char *path, int verbose) {
    int length = Zyl_StrLen(path);
    // Ends the recursion: an empty path, a bare drive such as "C:" and a folder that is already
    // there count as done. For "/x/a/b" with only "/x" present, the calls go down to "/x", then
    // "a" and after it "b" are made on the way back.
    if (length == 0 || (length == 2 && path[1] == ':') || Zyl_IsDirectory(path))
        return 1;
    int position = 0;
    if (Zyl_StrFindLastChar(path, '/', &position) && position > 0) {
        // The string is cut in place to name the parent and mended before the result is tested, so
        // every level above gets its full path back even after a failure. position 0 means the
        // parent is the root, which needs no call.
        path[position] = 0;
        int parent = Zyl_CreateDirectoryTree(path, verbose);
        path[position] = '/';
        if (!parent)
            return 0;
    }
    if (mkdir(path, 0755) == 0) {
        if (verbose == 1)
            Zyl_Print("Create Dir = %s\n", path);
        return 1;
    }
    // Saved at once, because the directory test and the log call below may change errno.
    int error = errno;
    if (error == EEXIST && Zyl_IsDirectory(path))
        return 1; // made by another process meanwhile
    Zyl_Print("Unable to create [%d:%.8X] Dir = %s\n", error, error, path);
    return 0;
}

// stripName 1 means path names a file and only the folder holding it is made: "a/b/c.txt" creates
// "a" and "a/b". Otherwise the whole path is taken as a folder. The caller's string is not
// changed, as the tree function edits its path while it runs.
int Zyl_CreateDirectory(const char *path, int stripName, int verbose) {
    ZYL_CHECK_PTR(path);
    char work[kPathMax];
    if (!Zyl_StrCopy(work, path, sizeof(work))) {
        Zyl_Print("Zyl_CreateDirectory() path too long [%s]\n", path);
        return 0;
    }
    Zyl_ToForwardSlashes(work);
    int length = Zyl_StrLen(work);
    if (stripName == 1) {
        int position = 0;
        if (!Zyl_StrFindLastChar(work, '/', &position))
            return 1; // a bare file name lives in the current folder
        work[position] = 0;
        length = position;
    }
    if (verbose == 1)
        Zyl_Print("Check dir [%s]\n", work);
    // The tree function expects no final slash. Repeated ones go too, and a lone "/" is kept.
    while (length > 1 && work[length - 1] == '/')
        work[--length] = 0;
    return Zyl_CreateDirectoryTree(work, verbose);
}

// Takes what follows the last '/', '\\' or ':', so a path ending in a separator gives an empty
// name and still 1.
int Zyl_GetFileName(const char *path, char *buffer, int size, int stripExtension) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(buffer);
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    const char *name = path;
    for (const char *c = path; *c; c++)
        if (*c == '/' || *c == '\\' || *c == ':')
            name = c + 1;
    int length = Zyl_StrLen(name);
    if (stripExtension == 1) {
        int position = 0;
        // Cuts at the last dot only: "a.tar.gz" becomes "a.tar", and ".profile" becomes an empty
        // name. Searching name and not path keeps a dot in a folder's name out of it.
        if (Zyl_StrFindLastChar(name, '.', &position))
            length = position;
    }
    if (length + 1 > size) {
        Zyl_Print("Zyl_GetFileName() name does not fit %d [%s]\n", size, path);
        return 0;
    }
    memcpy(buffer, name, (size_t)length);
    buffer[length] = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Hooks: dialogs and windows
// ---------------------------------------------------------------------------

int Zyl_SetWindowHooks(const ZylWindowHooks *hooks) {
    // The table is copied, so the caller's record may go out of scope, but what its function
    // pointers refer to must stay valid. Null puts every default back; a new table replaces the
    // old one whole, so members left null lose their earlier hook.
    if (hooks == nullptr)
        memset(&g_hooks, 0, sizeof(g_hooks));
    else
        g_hooks = *hooks;
    return 1;
}

int Zyl_MessageBox(void *owner, const char *text, const char *caption) {
    ZYL_CHECK_PTR(text);
    // A null caption becomes "" here, so the hook does not have to handle one. Without a hook the
    // text goes to the log and to standard error, and the call returns at once without waiting for
    // a user.
    if (g_hooks.MessageBox != nullptr)
        return g_hooks.MessageBox(owner, text, caption ? caption : "");
    Zyl_Print("%s: %s\n", caption ? caption : "", text);
    char line[1024];
    int length = Zyl_FormatString(line, sizeof(line), "%s: %s\n", caption ? caption : "", text);
    ssize_t ignored = write(2, line, (size_t)length);
    (void)ignored;
    return 1;
}

// After pairCount come that many pairs of strings, a label and then a pattern. directory and
// fileName are input and output, and both must have room for kDialogSize (320) bytes whatever they
// hold on entry. They are written only after every step has worked, so a cancelled dialog leaves
// them as they were.
int Zyl_SaveFileDialog(void *owner, const char *title, char *directory, char *fileName, int flags,
                       int pairCount, ...) {
    ZYL_CHECK_PTR(directory);
    ZYL_CHECK_PTR(fileName);
    if (pairCount < 0 || pairCount > kMaxFilterPairs) {
        Zyl_Print("Zyl_SaveFileDialog() too many filters %d\n", pairCount);
        return 0;
    }
    // One pair more than the limit, for the "All Files" entry: with 32 pairs passed it goes to
    // indexes 64 and 65, the last of the 66.
    const char *pairs[2 * (kMaxFilterPairs + 1)] = {};
    va_list args;
    va_start(args, pairCount);
    for (int i = 0; i < 2 * pairCount; i++)
        pairs[i] = va_arg(args, const char *);
    va_end(args);
    int count = pairCount;
    if (flags & ZYL_SAVE_ALL_FILES) {
        pairs[2 * count] = "All Files (*.*)";
        pairs[2 * count + 1] = "*.*";
        count++;
    }
    char extension[64] = "";
    int position = 0;
    // The default extension comes from the first pair's pattern: "*.txt" gives "txt". The test
    // uses pairCount, not count, so the added "*.*" entry never supplies it.
    if (pairCount > 0 && pairs[1] != nullptr && Zyl_StrFindLastChar(pairs[1], '.', &position))
        Zyl_StrCopy(extension, pairs[1] + position + 1, sizeof(extension));
    char preselected[80];
    Zyl_StrCopy(preselected, fileName, sizeof(preselected)); // its first 79 characters
    if (g_hooks.SaveFileDialog == nullptr)
        return 0;
    char chosen[kDialogSize];
    chosen[0] = 0;
    if (!g_hooks.SaveFileDialog(owner, title, directory, preselected, flags, count, pairs,
                                extension, chosen, sizeof(chosen)) ||
        chosen[0] == 0)
        return 0;
    char name[kDialogSize];
    char folder[kDialogSize];
    if (!Zyl_GetFileName(chosen, name, sizeof(name), 0) ||
        !Zyl_StrCopy(folder, chosen, sizeof(folder)))
        return 0;
    // name is the tail of chosen, so the difference in length is where the folder ends: "/a/b.txt"
    // has 8 characters and "b.txt" 5, which leaves the first 3, "/a/".
    folder[Zyl_StrLen(chosen) - Zyl_StrLen(name)] = 0;
    if (!Zyl_NormalizePath(folder, 1, sizeof(folder)))
        return 0;
    Zyl_StrCopy(fileName, name, kDialogSize);
    Zyl_StrCopy(directory, folder, kDialogSize);
    return 1;
}

// path is input and output: a folder already in it is offered to the hook, an empty one is passed
// as null. It needs room for kDialogSize bytes and changes only when a folder was chosen.
int Zyl_BrowseForFolder(void *owner, const char *title, char *path, const char *startFolder) {
    ZYL_CHECK_PTR(path);
    if (g_hooks.BrowseForFolder == nullptr)
        return 0;
    char start[kDialogSize] = "";
    if (startFolder != nullptr && Zyl_StrCopy(start, startFolder, sizeof(start))) {
        int length = Zyl_StrLen(start);
        if (length > 1 && (start[length - 1] == '/' || start[length - 1] == '\\'))
            start[length - 1] = 0;
    }
    char chosen[kDialogSize];
    chosen[0] = 0;
    if (!g_hooks.BrowseForFolder(owner, title, path[0] ? path : nullptr, start, chosen,
                                 sizeof(chosen)) ||
        chosen[0] == 0)
        return 0;
    // Gives the result the final '/' that the folder getters also return.
    if (!Zyl_NormalizePath(chosen, 1, sizeof(chosen)))
        return 0;
    Zyl_StrCopy(path, chosen, kDialogSize);
    return 1;
}

// *window is null unless the hook sets it, so callers may use it without testing the result.
int Zyl_FindWindow(const char *className, const char *title, void **window) {
    ZYL_CHECK_PTR(window);
    *window = nullptr;
    if (g_hooks.FindWindow == nullptr)
        return 0;
    return g_hooks.FindWindow(className, title, window);
}

int Zyl_KeepWindowOnScreen(void *window, int x, int y, int width, int height) {
    int left = 0, top = 0, screenWidth = 0, screenHeight = 0;
    if (g_hooks.GetScreenRect != nullptr &&
        g_hooks.GetScreenRect(&left, &top, &screenWidth, &screenHeight)) {
        int windowWidth = width, windowHeight = height;
        int wx = 0, wy = 0;
        // A width or height that is not positive means "keep the size", so the real size is read
        // for the position sums only; the values passed on to MoveWindow stay the caller's.
        if ((windowWidth <= 0 || windowHeight <= 0) && g_hooks.GetWindowRect != nullptr)
            g_hooks.GetWindowRect(window, &wx, &wy, &windowWidth, &windowHeight);
        if (x < left)
            x = left;
        if (x > screenWidth - left)
            x = screenWidth - left - windowWidth;
        if (y < top)
            y = top;
        if (y > screenHeight - top)
            y = screenHeight - top - windowHeight;
    }
    if (g_hooks.MoveWindow == nullptr)
        return 1;
    // The last argument tells the hook whether width and height are a new size, which is so only
    // when both are positive; otherwise it should just move the window.
    return g_hooks.MoveWindow(window, x, y, width, height, width > 0 && height > 0);
}

int Zyl_CenterWindow(void *window, void *parent) {
    if (g_hooks.GetWindowRect == nullptr)
        return 1;
    int x = 0, y = 0, width = 0, height = 0;
    int px = 0, py = 0, pw = 0, ph = 0;
    if (!g_hooks.GetWindowRect(window, &x, &y, &width, &height))
        return 0;
    // Without a parent the screen's rectangle takes its place. A hook that is missing here or
    // fails ends the call with 0 and the window where it was.
    int haveParent = parent != nullptr ? g_hooks.GetWindowRect(parent, &px, &py, &pw, &ph)
                                       : (g_hooks.GetScreenRect != nullptr &&
                                          g_hooks.GetScreenRect(&px, &py, &pw, &ph));
    if (!haveParent)
        return 0;
    // Half of the spare space goes on each side: a parent at 100 that is 800 wide and a window of
    // 300 give 100 + 250 = 350. The two zeros keep the window's size.
    return Zyl_KeepWindowOnScreen(window, px + (pw - width) / 2, py + (ph - height) / 2, 0, 0);
}

// ---------------------------------------------------------------------------
// Single instance
// ---------------------------------------------------------------------------

int Zyl_LockSingleInstance(const char *caption, const char *title, const char *className,
                           int milliseconds, int bringForward, int showMessage) {
    // Returns 1 when another process holds the lock, so the caller should quit, and 0 when this
    // process may go on. 0 also covers a lock that could not be tried, after a message to the
    // user.
    ZYL_CHECK_PTR(caption);
    char folder[kPathMax];
    int state = INSTANCELOCK_ERROR;
    if (!ShFolder_Get(SHFOLDER_RUNTIME, folder, sizeof(folder)))
        Zyl_Print("Zyl_LockSingleInstance() no runtime folder [%s]\n", caption);
    else
        state = InstanceLock_Acquire(folder, caption, milliseconds);
    // Kept for the reports below, since the log calls may change errno.
    int error = errno;
    if (state == INSTANCELOCK_ERROR) {
        if (folder[0] != 0)
            Zyl_Print("Zyl_LockSingleInstance() lock failed [%s/%s] %d\n", folder, caption, error);
        Zyl_MessageBox(nullptr, "Unable to lock instance count", caption);
        return 0;
    }
    if (state == INSTANCELOCK_HELD) {
        // Having no socket does not undo the lock: this process is still the single instance, but
        // others cannot send it messages.
        if (InstanceLock_GetSocket() < 0)
            Zyl_Print("Zyl_LockSingleInstance() no message socket [%s/%s] %d\n", folder, caption,
                      error);
        return 0;
    }
    void *window = nullptr;
    Zyl_FindWindow(className, title, &window);
    // Uses both ways: a message that the holder acts on itself, and the window hook when a window
    // was found. A failure of the first is only logged and does not stop the second.
    if (bringForward == 1) {
        if (!InstanceLock_Send(folder, caption, ZYL_INSTANCE_BRING_FORWARD))
            Zyl_Print("Zyl_LockSingleInstance() message to the holder failed [%s/%s] %d\n", folder,
                      caption, errno);
        if (window != nullptr && g_hooks.BringToFront != nullptr)
            g_hooks.BringToFront(window);
    }
    if (showMessage == 1)
        Zyl_MessageBox(window, "Only a single instance of this application can run", caption);
    return 1;
}

int Zyl_BringSingleInstanceForward(const char *caption) {
    ZYL_CHECK_PTR(caption);
    char folder[kPathMax];
    if (!ShFolder_Get(SHFOLDER_RUNTIME, folder, sizeof(folder)))
        return 0;
    // Only the holder binds the socket, and its end removes it or leaves it
    // refusing: a message delivered is one a running holder will read.
    return InstanceLock_Send(folder, caption, ZYL_INSTANCE_BRING_FORWARD);
}

// Sends the bring-forward message like Zyl_BringSingleInstanceForward, but also takes a reply,
// which the holder gives through Zyl_AnswerSingleInstance. answer is emptied first and so needs at
// least one byte; without a runtime folder it stays "".
int Zyl_AskSingleInstance(const char *caption, char *answer, int size, int milliseconds) {
    ZYL_CHECK_PTR(caption);
    ZYL_CHECK_PTR(answer);
    char folder[kPathMax];
    answer[0] = 0;
    if (!ShFolder_Get(SHFOLDER_RUNTIME, folder, sizeof(folder)))
        return 0;
    return InstanceLock_Ask(folder, caption, ZYL_INSTANCE_BRING_FORWARD, answer, size,
                            milliseconds);
}

int Zyl_AnswerSingleInstance(const char *text) {
    ZYL_CHECK_PTR(text);
    return InstanceLock_Answer(text);
}

// A negative value means there is no socket, as Zyl_LockSingleInstance also tests; check for it
// before waiting on the descriptor.
int Zyl_GetSingleInstanceSocket(void) {
    return InstanceLock_GetSocket();
}

int Zyl_PollSingleInstanceMessage(char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    return InstanceLock_Poll(buffer, size);
}

int Zyl_UnlockSingleInstance(void) {
    return InstanceLock_Release();
}
