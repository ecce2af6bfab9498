// The model's Linux services: working directory, process start with
// posix_spawn, the game watched through a pidfd at each tick, every other child
// reaped in the background, and xdg-open for external addresses.
#include "frontend/launchermodelgtk.h"

#include "core/oshelper.h"
#include "core/zyl.h"
#include "frontend/frontendlog.h"
#include "frontend/interoplibrary.h"
#include "frontend/launcherview.h"
#include "frontend/scriptfacade.h"
#include "patcher/launcherlib.h"
#include "platform/createprocess.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Starts programs as child processes and follows at most one of them, the game, from tick to tick.
// ProcessLaunch is the shared path from a command line to a pid for Play and LaunchProcess, while
// OpenExternalUrl spawns xdg-open itself. A pid that comes back is either kept in GamePid, which
// Tick polls, or handed to CreateProcess_Abandon. WorkingDirectory anchors relative names, so the
// constructor or CreatePlatformObjects has to fill it before anything is started. A command line
// gives at most 64 arguments, each read through a 1024-byte buffer.
enum { kArgumentsMax = 64, kArgumentSize = 1024 };

// A null or empty folder leaves WorkingDirectory empty, which CreatePlatformObjects takes as the
// sign to look up the program's own folder.
CLauncherModelGtk::CLauncherModelGtk(const char *programFolder) {
    if (programFolder != nullptr && programFolder[0] != 0) {
        // Bounded one byte short of the buffer, so the slash added below still has room:
        // "/opt/app" becomes "/opt/app/". The test above rules out an empty string, which keeps
        // the index length - 1 from going below zero.
        Zyl_StrCopy(WorkingDirectory, programFolder, sizeof(WorkingDirectory) - 1);
        int length = Zyl_StrLen(WorkingDirectory);
        if (WorkingDirectory[length - 1] != '/')
            Zyl_StrAppend(WorkingDirectory, "/", sizeof(WorkingDirectory));
    }
}

CLauncherModelGtk::~CLauncherModelGtk() {
    // A game still running is left to run; it is reaped when it ends.
    if (GamePid > 0)
        CreateProcess_Abandon(GamePid);
    GamePid = -1;
}

int CLauncherModelGtk::CreatePlatformObjects() {
    if (WorkingDirectory[0] == 0)
        Zyl_GetModuleDirectory(WorkingDirectory, sizeof(WorkingDirectory));
    // The folder must be final before the interop library is made, since it is passed to that
    // constructor. Both objects are made only while their pointers are null, so a second call
    // keeps the existing ones.
    Frontend_SlashPath(WorkingDirectory);
    if (Interop == nullptr)
        Interop = new InteropLibraryPosix(this, WorkingDirectory);
    if (Facade == nullptr)
        Facade = CreateScriptFacade();
    return 1;
}

int CLauncherModelGtk::Initialize(ILauncherView *view) {
    if (CLauncherModelScriptable::Initialize(view) != 1)
        return 0;
    // The facade is reached only once the base has succeeded. A null facade counts as success,
    // because CreateScriptFacade may return none.
    if (Facade != nullptr && Facade->Initialize() != 1)
        return 0;
    return 1;
}

int CLauncherModelGtk::GetWorkingDirectory(char *buffer, int size) {
    Zyl_StrCopy(buffer, WorkingDirectory, size);
    return 1;
}

// An empty path means "stay where we are" and succeeds without a chdir.
int CLauncherModelGtk::SetCurrentDirectory(const char *path) {
    if (path[0] == 0 || chdir(path) == 0)
        return 1;
    // Saved at once, because the calls that follow may overwrite errno.
    int error = errno;
    char reason[256];
    Zyl_GetErrorTextFor(error, reason, sizeof(reason));
    Frontend_Log(FRONTEND_LOG_WARNING, "chdir [%s] failed: %s (%d)", path, reason, error);
    return 0;
}

// The interpreter a "#!" script names (its first word), or "" when path is no
// such script or cannot be read.
static std::string ScriptInterpreter(const std::string &path) {
    char head[kArgumentSize] = "";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    // Reads one byte less than the buffer holds, so the terminator written at head[got] stays
    // inside it.
    ssize_t got = read(fd, head, sizeof(head) - 1);
    close(fd);
    if (got < 2 || head[0] != '#' || head[1] != '!')
        return "";
    head[got] = 0;
    // Blanks after "#!" are skipped and the word ends at the next blank or line end: "#!
    // /usr/bin/env python3" gives "/usr/bin/env", without its argument.
    const char *start = head + 2;
    while (*start == ' ' || *start == '\t')
        start++;
    const char *end = start;
    while (*end != 0 && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r')
        end++;
    return std::string(start, end);
}

// Why program (as started: a path, or a bare name looked up on PATH) did not
// start with error (posix_spawn's errno), in words with the path, followed by
// the system's text in parentheses.
static void ExplainStartFailure(const std::string &program, int error, char *reason, int size) {
    char text[256];
    Zyl_GetErrorTextFor(error, text, sizeof(text));
    std::string why;
    struct stat info {};
    // A name that still has no slash is one ProcessLaunch left for the PATH search. It can't be
    // checked with stat, which would look in the current directory instead.
    if (program.find('/') == std::string::npos)
        why = "no program " + program + " in the launcher's folder or on PATH";
    else if (stat(program.c_str(), &info) != 0)
        why = program + " is missing";
    else if (S_ISDIR(info.st_mode))
        why = program + " is a folder";
    else if (error == ENOENT || error == EACCES) {
        // The system reports ENOENT for an existing script whose interpreter is absent, so the
        // file itself has to be opened to tell that case from a missing loader or library.
        std::string interpreter = ScriptInterpreter(program);
        if (access(program.c_str(), X_OK) != 0)
            why = program + " is not executable";
        else if (!interpreter.empty() && access(interpreter.c_str(), F_OK) != 0)
            why = "the interpreter " + interpreter + " of " + program + " is missing";
        else if (!interpreter.empty())
            why = "the interpreter " + interpreter + " of " + program + " cannot run";
        else
            why = "a loader or library " + program + " needs is missing";
    } else if (error == ENOEXEC)
        why = program + " is not a program of this system";
    // Errors outside the cases above leave why empty, and the system's text then stands alone.
    if (why.empty())
        Zyl_StrCopy(reason, text, size);
    else
        Zyl_FormatString(reason, size, "%s (%s)", why.c_str(), text);
}

int CLauncherModelGtk::ProcessLaunch(int show, int *pid, const char *commandLine, char *error,
                                     int size, int searchPath) {
    (void)show; // no window of ours to show or hide
    *pid = -1;
    int count = 0;
    Zyl_ArgCount(commandLine, &count);
    std::vector<std::string> arguments;
    char argument[kArgumentSize];
    for (int i = 0; i < count && i < kArgumentsMax; i++) {
        if (Zyl_ArgGet(commandLine, i, argument, sizeof(argument)) != 1)
            break;
        arguments.emplace_back(argument);
    }
    // This text is reported when the command line yields no program name, as no spawn is tried
    // then.
    char reason[320] = "No such file or directory";
    if (!arguments.empty() && !arguments[0].empty()) {
        // A relative name is the program's folder's file, whatever state that
        // file is in: a bare name reaches PATH only when searchPath allows it
        // and the folder has no file of that name, so a program on PATH never
        // stands in for one of the folder's that cannot start.
        std::string &program = arguments[0];
        // With the folder "/opt/app/", "bin/game" always becomes "/opt/app/bin/game"; "game" stays
        // bare only if searchPath is nonzero and lstat finds no such entry. lstat doesn't follow
        // links, so a dangling link still counts as the folder's file. As program is a reference,
        // argv[0] changes with it.
        if (program[0] != '/') {
            std::string local = std::string(WorkingDirectory) + program;
            struct stat info {};
            if (searchPath == 0 || program.find('/') != std::string::npos ||
                lstat(local.c_str(), &info) == 0)
                program = local;
        }
        // The entries point into the strings of arguments, so that vector must not change until
        // the spawn has returned. The extra slot holds the closing null.
        std::vector<char *> argv;
        argv.reserve(arguments.size() + 1);
        for (std::string &each : arguments)
            argv.push_back(each.data());
        argv.push_back(nullptr);
        int code = CreateProcess_Spawn(argv.data(), nullptr, 1, pid);
        if (code == 0)
            return 1;
        ExplainStartFailure(program, code, reason, sizeof(reason));
    }
    if (error != nullptr)
        Zyl_StrCopy(error, reason, size);
    Frontend_Log(FRONTEND_LOG_WARNING, "ProcessLaunch [%s] fails with error '%s'", commandLine,
                 reason);
    *pid = -1;
    return 0;
}

int CLauncherModelGtk::LaunchProcess(const char *commandLine, int show) {
    int pid = -1;
    if (ProcessLaunch(show, &pid, commandLine, nullptr, 0, 1) != 1)
        return 0;
    // Nobody waits for this program, so its pid is handed over for reaping and not returned.
    CreateProcess_Abandon(pid);
    return 1;
}

int CLauncherModelGtk::OpenExternalUrl(const char *text) {
    std::string address = text;
    // Text with no scheme and no leading slash is a file of the program's folder:
    // "help/index.html" becomes "/opt/app/help/index.html".
    if (address.find("://") == std::string::npos && address[0] != '/')
        address = std::string(WorkingDirectory) + address;
    char program[] = "xdg-open";
    char *argv[] = {program, address.data(), nullptr};
    int pid = -1;
    int code = CreateProcess_Spawn(argv, nullptr, 1, &pid);
    // A failed start is only logged; the caller gets 1 either way.
    if (code != 0) {
        char reason[256];
        Zyl_GetErrorTextFor(code, reason, sizeof(reason));
        Frontend_Log(FRONTEND_LOG_WARNING, "xdg-open [%s] fails with error '%s'", address.c_str(),
                     reason);
        return 1;
    }
    CreateProcess_Abandon(pid);
    return 1;
}

int CLauncherModelGtk::Play() {
    if (IsEngineRunning() != 1)
        return 0;
    // In package list mode, list states 2 and 4 allow play. States 1 and 3 allow it only for
    // descriptor type 2 outside the preprocess, process and postprocess states. Otherwise the
    // request is ignored with 1, which isn't reported as a failure.
    if (Config.Updater.Mode == CONFIG_MODE_PACKAGE_LIST) {
        int state = ListStatus.ListState;
        const PatcherPackageStatus &status = ListStatus.Status;
        int allowed = state == 2 || state == 4;
        if (state == 1 || state == 3)
            allowed =
                status.PackageDescriptorType == 2 && status.State != PATCHER_STATE_PREPROCESS &&
                status.State != PATCHER_STATE_PROCESS && status.State != PATCHER_STATE_POSTPROCESS;
        if (!allowed)
            return 1;
    }
    // With no game configured, Play just closes the launcher.
    if (Config.OnPlayRelativePath[0] == 0)
        return Close();
    int pid = -1;
    char reason[320] = "";
    // The game is the program folder's file only, never one found on PATH.
    if (ProcessLaunch(1, &pid, Config.OnPlayRelativePath, reason, sizeof(reason), 0) != 1) {
        char text[1024];
        Zyl_FormatString(text, sizeof(text), "ProcessLaunch [%s] fails with error '%s'\n",
                         Config.OnPlayRelativePath, reason);
        char date[320] = "";
        LauncherLib_FormatDate(date);
        LauncherLib_Log(FRONTEND_LOG_WARNING, "%s", text);
        OnFatalError(MODEL_ERROR_PLAY, date, text);
        return 0;
    }
    // Only this mode watches the game. The target is stopped after the start has succeeded, so a
    // failed start leaves it running, and a game watched earlier is handed over before its pid is
    // overwritten.
    if (Settings.OptionalPatchDownload == CONFIG_PLAY_RESUME) {
        if (View != nullptr)
            View->Minimize();
        StopTarget();
        Playing = 1;
        if (GamePid > 0)
            CreateProcess_Abandon(GamePid);
        GamePid = pid;
        return 1;
    }
    CreateProcess_Abandon(pid);
    if (Settings.OptionalPatchDownload == CONFIG_PLAY_CONTINUE) {
        if (View != nullptr)
            View->Minimize();
        return 1;
    }
    return Close();
}

int CLauncherModelGtk::Tick() {
    if (IsEngineRunning() != 1)
        return 0;
    if (Playing == 1 && GamePid > 0) {
        // The handler gets a separate copy, so changes it makes to ListStatus can't alter the
        // record it is working on.
        PatcherPackageListStatusRecord stored = ListStatus;
        OnPackageListStatus(stored);
        int exitCode = -1;
        // A zero result means the game still runs. Anything else ends the watch, brings the window
        // back and restarts the target that Play stopped; the exit code isn't used.
        if (CreateProcess_Wait(GamePid, 0, &exitCode) != 0) {
            Playing = 0;
            GamePid = -1;
            if (View != nullptr)
                View->Restore();
            StartTarget();
        }
    }
    int result = CLauncherModel::Tick();
    // The cast relies on Interop being the kind of object CreatePlatformObjects makes.
    if (Interop != nullptr)
        static_cast<InteropLibraryPosix *>(Interop)->RunPending();
    return result;
}

int CLauncherModelGtk::OnNavigateComplete() {
    return 1;
}
