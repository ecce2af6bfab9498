// The library facade: process-wide start-up flags, the forwarding of the front
// end's requests to the one Patcher, and the start of the self-updater.
#include "patcher/launcherlib.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/oshelper.h"
#include "core/process.h"
#include "core/thread.h"
#include "core/zyl.h"
#include "patcher/packageversion.h"
#include "patcher/patcherlog.h"
#include "patcher/taskstatus.h"
#include "patcher/updaterhold.h"
#include "platform/createprocess.h"
#include "platform/fileio.h"
#include "platform/psapi.h"
#include "platform/shfolder.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

// Starts and stops the process-wide libraries around one Patcher, passes the front end's calls on
// to it, and starts a separate updater program when the launcher itself must be replaced.
// LauncherLib_Initialize has to succeed before a guarded call is made, and LauncherLib_Shutdown
// takes the layers down again. The Patcher reaches LauncherLib_LaunchUpdater through a callback;
// that function copies the updater under a second name and starts the copy. A failed start is
// recorded through UpdaterHold, and a failure handed over by the updater is reported at the next
// start. The two removal functions clear the copy away afterwards.
const char LauncherLib_Version[] = "2.0.8.5";
const char LauncherLib_UpdaterName[] = "upkeep";
const char LauncherLib_UpdaterCopyName[] = "upkeep_tmp";

enum {
    LAUNCHERLIB_COMMAND_SIZE = 1024,
    LAUNCHERLIB_COPY_BLOCK = 65536,
    LAUNCHERLIB_REASON_SIZE = 256,
    LAUNCHERLIB_ERROR_UPDATER = 1,  // an error code the launcher stays open for
    LAUNCHERLIB_TOLD_PATH_MAX = 96, // bytes of a path an error tells before its reason
};

// Written only by Initialize and Shutdown on the front end's thread.
static struct {
    // Becomes 1 only once Engine is created and its updater callback set, and drops to 0 before
    // Engine is destroyed, so a call that passes the guard finds a usable Engine. A failed start
    // leaves it at 0.
    int Initialized;
    Patcher *Engine;
} gLauncherLib;
// Each flag is 0 or 1 and belongs to its own layer. LauncherLib_Initialize raises both itself, so
// it must not follow a direct VexilLib_Initialize without a VexilLib_Shutdown in between: the
// second start would trip the assertion.
static int gVexilLib;
static int gPatcherLibDecode;

// The do-while wrapper makes the check a single statement, so it takes a semicolon and can stand
// under an if without braces.
#define LAUNCHERLIB_GUARD()                                                                        \
    do {                                                                                           \
        if (gLauncherLib.Initialized != 1)                                                         \
            ZYL_FATAL("Assertion failed (LauncherLib.Initialized == TRUE)\n"                       \
                      "LauncherLib not initialized\n");                                            \
    } while (0)

// The Alert log's lines through the core log, marked by their kind.
static void LauncherLib_InternalPrintAlert(int kind, int level, const char *text) {
    (void)level;
    // A text from the network (a tracker's failure text) stays one line.
    char safe[2048];
    Zyl_StrEscapeControls(safe, text, sizeof(safe));
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it stands.
    if (kind == ALERT_KIND_NOTICE)
        Zyl_Print("++++ %s\n", safe);
    else if (kind == ALERT_KIND_ERROR)
        Zyl_Print("**** %s\n", safe);
    else
        Zyl_Print("%s\n", safe);
}

// Writes to descriptor 2, standard error. The outcome of the write is not looked at and the result
// is 1 regardless, so a closed or full console does not stop the logging.
int VexilLib_DebugOutputSink(const char *text) {
    ZYL_CHECK_PTR(text);
    int64_t written = 0;
    FileIo_WriteAll(2, text, Zyl_StrLen(text), &written);
    return 1;
}

// The log and its console sink come first, then memory, alerts and threads, and the client's
// Startup hook last, so the hook runs with all of them up. The flag is set after the hook returns;
// VexilLib_Shutdown mirrors this order, so a step added here needs its counterpart at the mirrored
// place there.
int VexilLib_Initialize(void) {
    if (gVexilLib != 0)
        ZYL_FATAL("Assertion failed (VexilLib.Initialized == FALSE)\n"
                  "LauncherLib previously initialized\n");
    Zyl_Init("launcher.lib.developer.log", ZYL_LOG_TIMESTAMP | ZYL_LOG_FORMAT_ALWAYS);
    Zyl_SetConsoleCallback(VexilLib_DebugOutputSink);
    Zyl_MemoryInit(0x7FFFFFFF);
    Alert_Create();
    Thread_Init();
    const PatcherClientOperations *operations = PatcherClient_GetOperations();
    // The client's table and its hooks are both optional: a null one means there is no client work
    // to do.
    if (operations != nullptr && operations->Startup != nullptr)
        operations->Startup();
    gVexilLib = 1;
    return 1;
}

// A call without a matching start returns 1 quietly, unlike PatcherLibDecode_Shutdown, which
// treats that as fatal. The client's hook goes first, while threads, alerts, memory and the log
// still exist, and the log closes last.
int VexilLib_Shutdown(void) {
    if (gVexilLib != 1)
        return 1;
    gVexilLib = 0;
    const PatcherClientOperations *operations = PatcherClient_GetOperations();
    if (operations != nullptr && operations->Shutdown != nullptr)
        operations->Shutdown();
    Thread_Remove();
    Alert_Destroy();
    Zyl_MemoryRemove();
    Zyl_SetConsoleCallback(nullptr);
    Zyl_CloseLog();
    return 1;
}

// This layer holds nothing but its flag; the pair only enforces that starts and stops alternate.
int PatcherLibDecode_Initialize(void) {
    if (gPatcherLibDecode != 0)
        ZYL_FATAL("Assertion failed (PatcherLibDecode.Initialized == FALSE)\n"
                  "PatcherLibDecode previously initialized\n");
    gPatcherLibDecode = 1;
    return 1;
}

int PatcherLibDecode_Shutdown(void) {
    if (gPatcherLibDecode != 1)
        ZYL_FATAL("Assertion failed (PatcherLibDecode.Initialized == TRUE)\n"
                  "PatcherLibDecode not initialized\n");
    gPatcherLibDecode = 0;
    return 1;
}

// Started again by the self-updater after it failed: the failure it handed
// over is held in memory (also when its record could not be written) and told
// to the page as an error the launcher stays open for, with its reason.
static void LauncherLib_InternalTakeHandedHold(void) {
    int32_t target = -1;
    char versionFile[FILE_PATH_SIZE];
    char reason[UPDATERHOLD_REASON_SIZE];
    // The path and the reason are not set beforehand, so they may be read only after the import
    // reports that a failure was handed over.
    if (!UpdaterHold_Import(&target, versionFile, reason, sizeof(reason)))
        return;
    // The reason comes whole but for its middle, after the document's path
    // (as long as the launcher's folder is deep) shortened the same way.
    char document[LAUNCHERLIB_TOLD_PATH_MAX + 1];
    // The buffer holds 96 bytes and the terminator, so a path of 300 bytes loses part of its
    // middle and keeps both its ends.
    Zyl_StrShortenMiddle(document, versionFile, sizeof(document));
    char head[PATCHER_LOG_LINE_SIZE];
    Zyl_FormatString(head, sizeof(head),
                     "The self-updater failed to apply release %d of [%s]: ", target, document);
    Patcher_ReportErrorAround(LAUNCHERLIB_ERROR_UPDATER, head,
                              reason[0] != 0 ? reason : "no reason given", "");
}

// Returns 1 when the Patcher is running and 0 when it could not be created. VexilLib_Initialize
// must precede Alert_SetPrinter, because it creates the alert log the printer is attached to. A
// second call without a shutdown is fatal.
int LauncherLib_Initialize(const char *registryPath, const PatcherOptions *options,
                           const char *settingsUrl) {
    if (gLauncherLib.Initialized != 0)
        ZYL_FATAL("Assertion failed (LauncherLib.Initialized == FALSE)\n"
                  "LauncherLib previously initialized\n");
    ZYL_CHECK_PTR(registryPath);
    ZYL_CHECK_PTR(settingsUrl);
    VexilLib_Initialize();
    Patcher_ReadDebugOptions(registryPath);
    Alert_SetPrinter(LauncherLib_InternalPrintAlert);
    PatcherLibDecode_Initialize();
    Notification_Initialize();
    // On failure the layers started so far are taken down in reverse order. All flags are then
    // back at 0, so the front end may call LauncherLib_Initialize again.
    if (Patcher_Create(&gLauncherLib.Engine, registryPath, settingsUrl, options) != 1) {
        Notification_Shutdown();
        PatcherLibDecode_Shutdown();
        VexilLib_Shutdown();
        return 0;
    }
    // Set before the guard opens, so the front end cannot drive the Patcher through
    // LauncherLib_ProcessEvents while it has no way to start the updater.
    Patcher_SetLaunchUpdaterCallback(gLauncherLib.Engine, LauncherLib_LaunchUpdater);
    // The download engine's warnings and errors reach the log events too, not
    // only the developer's log.
    Alert_SetListener(Patcher_ForwardAlert);
    Patcher_Log(PATCHER_LOG_INFO, "Vexil LauncherLib [%s] initializing...", LauncherLib_Version);
    gLauncherLib.Initialized = 1;
    // Comes after the flag is set: a handler reached from this report may call guarded functions
    // without tripping the assertion.
    LauncherLib_InternalTakeHandedHold();
    return 1;
}

// May be called twice; the second call returns 1 and does nothing. The flag is cleared first, so
// during the teardown LauncherLib_GetPatcher already gives null and guarded calls are refused.
int LauncherLib_Shutdown(void) {
    if (gLauncherLib.Initialized != 1)
        return 1;
    gLauncherLib.Initialized = 0;
    int stopped = Patcher_Destroy(&gLauncherLib.Engine);
    // Removed only after the Patcher has been stopped, so alerts raised while it stops are still
    // forwarded, and before VexilLib_Shutdown destroys the alert log.
    Alert_SetListener(nullptr);
    Zyl_Print("Vexil LauncherLib exiting...\n");
    // A Patcher thread that did not end may still report: its record stays.
    if (stopped == 1)
        Notification_Shutdown();
    PatcherLibDecode_Shutdown();
    VexilLib_Shutdown();
    return 1;
}

int LauncherLib_IsInitialized(void) {
    return gLauncherLib.Initialized;
}

// The pointer is lent, not given: it becomes invalid with LauncherLib_Shutdown, and the caller
// must be ready for null before the start is complete.
Patcher *LauncherLib_GetPatcher(void) {
    return gLauncherLib.Initialized == 1 ? gLauncherLib.Engine : nullptr;
}

// Has no guard, so asking before LauncherLib_Initialize does not trip the assertion.
int LauncherLib_CheckSingleInstance(const char *name) {
    ZYL_CHECK_PTR(name);
    return Zyl_LockSingleInstance(name, nullptr, nullptr, 0, 1, 0);
}

// The parentheses around the name keep a function-like macro of the same name, should one be
// defined, from expanding in this definition.
int(LauncherLib_Log)(int level, const char *format, ...) {
    LAUNCHERLIB_GUARD();
    va_list args;
    va_start(args, format);
    int result = Patcher_LogV(level, format, args);
    va_end(args);
    return result;
}

// Patcher_ReportError takes its own variable arguments and cannot accept a va_list, so the line is
// formatted here first. It is then passed through "%s": a finished text such as "stopped at 50%
// done" is not read as a format a second time.
int(LauncherLib_ReportError)(int code, const char *format, ...) {
    LAUNCHERLIB_GUARD();
    ZYL_CHECK_PTR(format);
    char line[PATCHER_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(line, sizeof(line), format, args);
    va_end(args);
    return Patcher_ReportError(code, "%s", line);
}

int LauncherLib_ProcessEvents(void) {
    LAUNCHERLIB_GUARD();
    Patcher_ProcessEvents(gLauncherLib.Engine);
    return 1;
}

int LauncherLib_AddPackage(const char *name, const char *url, const char *path,
                           const PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_AddPackage(gLauncherLib.Engine, 1, name, url, path, options);
}

int LauncherLib_RemovePackage(const char *name) {
    LAUNCHERLIB_GUARD();
    return Patcher_RemovePackage(gLauncherLib.Engine, 1, name);
}

// Left without a guard because the options are an argument of LauncherLib_Initialize and have to
// be filled in before it runs.
int LauncherLib_InitPatcherOptions(PatcherOptions *options) {
    return Patcher_InitOptions(options);
}

int LauncherLib_SetPatcherOptions(const PatcherOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetOptions(gLauncherLib.Engine, options);
}

// Guarded although no engine is passed on, so package options, unlike Patcher options, can be
// prepared only after the start.
int LauncherLib_InitPackageOptions(PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_InitPackageOptions(options);
}

// The Patcher functions take engine, name and options in differing orders. Check the declaration
// of the target when adding a forwarder like these; the pointer types differ, so swapped arguments
// fail to compile.
int LauncherLib_GetPackageOptions(const char *name, PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_GetPackageOptions(options, gLauncherLib.Engine, name);
}

int LauncherLib_SetPackageOptions(const char *name, const PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetPackageOptions(options, gLauncherLib.Engine, 1, name);
}

int LauncherLib_GetPackageActive(const char *name, int32_t *active) {
    LAUNCHERLIB_GUARD();
    return Patcher_GetPackageActive(name, 1, active, gLauncherLib.Engine);
}

int LauncherLib_SetPackageActive(const char *name, int active) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetPackageActive(gLauncherLib.Engine, 1, name, active);
}

int LauncherLib_AddPackageList(const char *name, const char *url, const PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_AddPackageList(gLauncherLib.Engine, name, url, options);
}

int LauncherLib_RemovePackageList(const char *name) {
    LAUNCHERLIB_GUARD();
    return Patcher_RemovePackageList(name, gLauncherLib.Engine);
}

int LauncherLib_GetPackageListOptions(const char *name, PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_GetPackageListOptions(name, options, gLauncherLib.Engine);
}

int LauncherLib_SetPackageListOptions(const char *name, const PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetPackageListOptions(name, gLauncherLib.Engine, options);
}

int LauncherLib_GetPackageListActive(const char *name, int32_t *active) {
    LAUNCHERLIB_GUARD();
    return Patcher_GetPackageListActive(name, active, gLauncherLib.Engine);
}

int LauncherLib_SetPackageListActive(const char *name, int active) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetPackageListActive(name, gLauncherLib.Engine, active);
}

int LauncherLib_AddDownload(const char *name, const char *metafile, const char *outputPath,
                            const char *skinSource, const PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_AddDownload(gLauncherLib.Engine, name, metafile, outputPath, skinSource,
                               options);
}

int LauncherLib_RemoveDownload(const char *name) {
    LAUNCHERLIB_GUARD();
    return Patcher_RemoveDownload(name, gLauncherLib.Engine);
}

int LauncherLib_GetDownloadOptions(const char *name, PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_GetDownloadOptions(name, options, gLauncherLib.Engine);
}

int LauncherLib_SetDownloadOptions(const char *name, const PackageOptions *options) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetDownloadOptions(name, gLauncherLib.Engine, options);
}

int LauncherLib_GetDownloadActive(const char *name, int32_t *active) {
    LAUNCHERLIB_GUARD();
    return Patcher_GetDownloadActive(name, active, gLauncherLib.Engine);
}

int LauncherLib_SetDownloadActive(const char *name, int active) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetDownloadActive(name, gLauncherLib.Engine, active);
}

// No size is passed along, so the caller's buffer must have room for the whole text that
// Patcher_FormatDate writes.
int LauncherLib_FormatDate(char *text) {
    return Patcher_FormatDate(text);
}

int LauncherLib_SetUserData(void *userData) {
    LAUNCHERLIB_GUARD();
    return Patcher_SetUserData(gLauncherLib.Engine, userData);
}

// Defines one guarded forwarder for each use: the first one below becomes
// LauncherLib_SetStateChangeCallback, taking a PatcherStateChangeFunc and calling
// Patcher_SetStateChangeCallback with the engine. Because of the guard, events raised during
// LauncherLib_Initialize cannot reach a callback set this way.
#define LAUNCHERLIB_SETTER(function, type, target)                                                 \
    int function(type callback) {                                                                  \
        LAUNCHERLIB_GUARD();                                                                       \
        return target(gLauncherLib.Engine, callback);                                              \
    }

LAUNCHERLIB_SETTER(LauncherLib_SetStateChangeCallback, PatcherStateChangeFunc,
                   Patcher_SetStateChangeCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetStatusCallback, PatcherStatusFunc, Patcher_SetStatusCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetVersionCheckCallback, PatcherVersionCheckFunc,
                   Patcher_SetVersionCheckCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetAllowRestartCallback, PatcherAllowRestartFunc,
                   Patcher_SetAllowRestartCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetPerformRestartCallback, PatcherPerformRestartFunc,
                   Patcher_SetPerformRestartCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetPreProcessCallback, PatcherProcessFunc,
                   Patcher_SetPreProcessCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetPostProcessCallback, PatcherProcessFunc,
                   Patcher_SetPostProcessCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetLogCallback, PatcherLogFunc, Patcher_SetLogCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetErrorCallback, PatcherErrorFunc, Patcher_SetErrorCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetPackageListStatusCallback, PatcherPackageListStatusFunc,
                   Patcher_SetPackageListStatusCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetMaintenanceCallback, PatcherMaintenanceFunc,
                   Patcher_SetMaintenanceCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetDownloadStatusCallback, PatcherDownloadStatusFunc,
                   Patcher_SetDownloadStatusCallback)
LAUNCHERLIB_SETTER(LauncherLib_SetClientSettingsCallback, PatcherClientSettingsFunc,
                   Patcher_SetClientSettingsCallback)

#undef LAUNCHERLIB_SETTER

// Copies source to target through a replacement beside it that takes the
// source's mode bits and is renamed into place only once complete, so that a
// half-written copy is never started. 1 when copied; failures are logged by the
// file object.
static int LauncherLib_InternalCopy(const char *source, const char *target) {
    // Anything but a regular file is refused before its mode bits are used for the copy.
    struct stat info;
    if (!Zyl_StatPath(source, &info) || !S_ISREG(info.st_mode))
        return 0;
    // Both objects exist before the first step that can fail, so every later path goes through the
    // same closing and deleting at the end.
    FileStruct *input = nullptr;
    FileStruct *output = nullptr;
    File_New(&input);
    File_New(&output);
    File_SetOpenRetries(input, 1);
    // The mask keeps the permission bits and drops the file type: a mode of 0100755 becomes 0755.
    // The copy needs the execute bits, since it is started as a program.
    int result = File_Open(input, source, FILE_MODE_READ | FILE_MODE_SHARE_READ) &&
                 File_OpenReplacement(output, target, "", (int)(info.st_mode & 07777));
    // The block may stay unfilled because only the bytes counted by a read are written out. After
    // a failed open it stays null, and the loop tests the result before touching it.
    char *block =
        result ? static_cast<char *>(ZYL_ALLOC_UNFILLED(LAUNCHERLIB_COPY_BLOCK)) : nullptr;
    int count = 0;
    // A file of 150000 bytes takes blocks of 65536, 65536 and 18928 bytes when each read fills its
    // block. A failed write clears the result and ends the loop before the next read.
    while (result && File_Read(input, block, LAUNCHERLIB_COPY_BLOCK, &count) == 1) {
        int written = 0;
        result = File_Write(output, block, count, &written);
    }
    // The loop also ends when a read fails, which looks the same as the end of the file there. The
    // input's last error tells the two apart, so a copy cut short is discarded and not renamed
    // into place.
    if (result && File_GetLastError(input) != 0)
        result = 0;
    if (block != nullptr)
        ZYL_FREE(block, LAUNCHERLIB_COPY_BLOCK);
    File_Close(input);
    // The commit can fail too, and its outcome becomes the function's result.
    if (result)
        result = File_CommitReplacement(output);
    else
        File_DiscardReplacement(output);
    File_Delete(&input);
    File_Delete(&output);
    return result;
}

// Why the updater at path cannot be started, into reason: it is missing, no
// regular file, or not executable. 1 when it can be; 0 with the reason.
static int LauncherLib_InternalCheckUpdater(const char *path, char *reason, int size) {
    struct stat info;
    // stat follows symbolic links, so a link to a program is accepted. The second test runs only
    // if the first passed, so errno belongs to the one that failed and is read before another call
    // can change it.
    if (stat(path, &info) != 0 || access(path, X_OK) != 0) {
        Zyl_GetErrorTextFor(errno, reason, size);
        return 0;
    }
    // A folder with search permission passes the execute test above, so the file type needs its
    // own check.
    if (!S_ISREG(info.st_mode)) {
        Zyl_StrCopy(reason, "not a regular file", size);
        return 0;
    }
    return 1;
}

// A start of the updater failed: told once to the log and the page (as an error
// the launcher stays open for) and recorded as a failed self-update of the
// release under way, so the launcher holds its restart as after a failed
// updater, instead of trying again at once.
static int LauncherLib_InternalLaunchFailed(const char *program, const char *reason,
                                            const char *versionFilePath) {
    Patcher_ReportError(LAUNCHERLIB_ERROR_UPDATER, "Unable to start the self-updater [%s]: %s",
                        program, reason);
    // These values stay in the record when the version file cannot be read: the failure is still
    // recorded, with -1 as its release.
    int32_t target = -1;
    int32_t stamp = 0;
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    PatcherTaskStatus *status = nullptr;
    PatcherTaskData *data = nullptr;
    // Each step needs the one before it. The two numbers are copied out here because data was
    // reached through version, which is destroyed right after.
    if (PackageVersion_LoadVersion(version, versionFilePath) == 1 &&
        PackageVersion_GetTaskStatus(version, &status) == 1 &&
        PatcherTaskStatus_GetData(status, &data) == 1) {
        target = data->TargetVersion;
        stamp = data->DeployStamp;
    }
    PackageVersion_Destroy(&version);
    char why[UPDATERHOLD_REASON_SIZE];
    Zyl_FormatString(why, sizeof(why), "unable to start the self-updater [%s]: %s", program,
                     reason);
    // Zero is returned in every case, so callers can return this function's result directly as
    // their own failure.
    UpdaterHold_Record(versionFilePath, target, stamp, (int64_t)time(nullptr), why);
    return 0;
}

// Returns 1 when a copy is running or was just started, and 0 after the failure has been reported
// and recorded. Everything that can be refused is checked before the copy is made, and the program
// started is the copy, so the updater's own file is not the one being run.
int LauncherLib_LaunchUpdater(const char *copyPath, const char *outputPath,
                              const char *versionFilePath) {
    ZYL_CHECK_PTR(copyPath);
    ZYL_CHECK_PTR(outputPath);
    ZYL_CHECK_PTR(versionFilePath);
    char folder[FILE_PATH_SIZE];
    char self[FILE_PATH_SIZE];
    char updater[FILE_PATH_SIZE];
    char copy[FILE_PATH_SIZE];
    // Only measured against the limit; the process gets its arguments separately. A length of 1023
    // or more is refused, and the fixed text takes 23 bytes, so the launcher's path and the
    // version file's path may have 999 bytes together.
    char command[LAUNCHERLIB_COMMAND_SIZE];
    // A path or command line cut to fit would name another file: refused whole.
    if (!Zyl_GetModuleDirectory(folder, sizeof(folder)) ||
        !ShFolder_GetProgramPath(self, sizeof(self)) ||
        !Zyl_StrCopy(updater, folder, sizeof(updater)) ||
        !Zyl_StrAppend(updater, LauncherLib_UpdaterName, sizeof(updater)) ||
        !Zyl_StrCopy(copy, folder, sizeof(copy)) ||
        !Zyl_StrAppend(copy, LauncherLib_UpdaterCopyName, sizeof(copy)) ||
        Zyl_FormatString(command, sizeof(command), "/App \"%s\" /VersionFile \"%s\"", self,
                         versionFilePath) >= (int)sizeof(command) - 1)
        return LauncherLib_InternalLaunchFailed(LauncherLib_UpdaterCopyName, "path too long",
                                                versionFilePath);
    // Called again on every pass of the task: the copy already started.
    int pid = 0;
    // Must come before the copying, so that the file of a running updater is not replaced. The
    // process number is not kept between passes, which is why the copy is looked up by its path.
    if (Psapi_FindByPath(copy, &pid))
        return 1;
    char reason[LAUNCHERLIB_REASON_SIZE];
    if (!LauncherLib_InternalCheckUpdater(updater, reason, sizeof(reason)))
        return LauncherLib_InternalLaunchFailed(updater, reason, versionFilePath);
    // The updater starts the launcher again from its path once done: without a
    // program there the launcher would end for good, and say nothing.
    if (!LauncherLib_InternalCheckUpdater(self, reason, sizeof(reason))) {
        char text[(int)FILE_PATH_SIZE + (int)LAUNCHERLIB_REASON_SIZE];
        Zyl_FormatString(text, sizeof(text), "the launcher [%s] could not be started again: %s",
                         self, reason);
        return LauncherLib_InternalLaunchFailed(updater, text, versionFilePath);
    }
    // Made afresh for each start, so a copy left from an earlier run is replaced by the updater as
    // it is now.
    if (!LauncherLib_InternalCopy(updater, copy)) {
        Zyl_FormatString(reason, sizeof(reason), "unable to copy it to [%s]", copy);
        return LauncherLib_InternalLaunchFailed(updater, reason, versionFilePath);
    }
    // Each path is an element of its own, so blanks in it need no quotes. The list must end with a
    // null pointer.
    char *argv[] = {copy,
                    const_cast<char *>("/App"),
                    self,
                    const_cast<char *>("/VersionFile"),
                    const_cast<char *>(versionFilePath),
                    nullptr};
    // The error number is the return value, so the reason is taken from it and not from errno.
    int error = CreateProcess_Spawn(argv, nullptr, 1, &pid);
    if (error != 0) {
        Zyl_GetErrorTextFor(error, reason, sizeof(reason));
        return LauncherLib_InternalLaunchFailed(copy, reason, versionFilePath);
    }
    // Nothing here waits for the updater, which has to go on after the launcher ends.
    CreateProcess_Abandon(pid);
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "[%s] successfully launched", copy);
    return 1;
}

// Returns 1 when the name is gone, whether it was removed now or was not there, and 0 when the
// path does not fit or the removal fails.
int LauncherLib_RemoveUpdaterCopy(void) {
    char copy[FILE_PATH_SIZE];
    if (!Zyl_GetModuleDirectory(copy, sizeof(copy)) ||
        !Zyl_StrAppend(copy, LauncherLib_UpdaterCopyName, sizeof(copy)))
        return 0;
    // A copy still ending its run keeps its program: only the name goes.
    if (unlink(copy) == 0) {
        Patcher_Log(PATCHER_LOG_INFO, "Removed the self-updater's copy [%s]", copy);
        return 1;
    }
    if (errno == ENOENT)
        return 1;
    char reason[LAUNCHERLIB_REASON_SIZE];
    Zyl_GetErrorTextFor(errno, reason, sizeof(reason));
    Patcher_Log(PATCHER_LOG_WARNING, "Unable to remove [%s]: %s", copy, reason);
    return 0;
}

// The folder must end with its separator, because the name is appended directly: "/opt/app/" gives
// "/opt/app/upkeep_tmp". The result is 0 only when the removal itself fails; a copy that is absent
// or has to stay gives 1 with removed at 0.
int LauncherLib_RemoveFinishedUpdaterCopy(const char *folder, const char *versionFile,
                                          int *removed) {
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(removed);
    *removed = 0;
    char copy[FILE_PATH_SIZE];
    struct stat info;
    // lstat looks at the name itself, so a symbolic link whose target is missing still counts as
    // present, and the link is what gets removed.
    if (!Zyl_StrCopy(copy, folder, sizeof(copy)) ||
        !Zyl_StrAppend(copy, LauncherLib_UpdaterCopyName, sizeof(copy)) || lstat(copy, &info) != 0)
        return 1;
    int pid = 0;
    // A running copy is still at work and keeps its file.
    if (Psapi_FindByPath(copy, &pid))
        return 1;
    PackageVersion *version = nullptr;
    // Starts at 1 so that a version file that cannot be loaded counts as an update still under
    // way, and the copy stays.
    int32_t inProgress = 1;
    if (PackageVersion_Create(&version) && PackageVersion_LoadVersion(version, versionFile))
        PackageVersion_GetInProgress(version, &inProgress);
    PackageVersion_Destroy(&version);
    if (inProgress != 0)
        return 1;
    // The copy may have vanished since the lstat; that is a success, but removed stays 0 because
    // this call did not delete it.
    if (unlink(copy) != 0)
        return errno == ENOENT;
    *removed = 1;
    return 1;
}
