// Start-up and shutdown of `portico`. The single-instance check runs right after
// the configuration is read and before the engine starts, so a second start
// writes nothing, starts nothing and only brings the first window forward.
#include "frontend/launcherapp.h"

#include "core/oshelper.h"
#include "core/zyl.h"
#include "frontend/config.h"
#include "frontend/dialogs.h"
#include "frontend/frontendlog.h"
#include "frontend/gtkhooks.h"
#include "frontend/launchermodelgtk.h"
#include "frontend/launcherwindow.h"
#include "frontend/scriptfacadewebkit.h"
#include "patcher/launcherlib.h"
#include "patcher/updaterjournal.h"
#include "platform/crashdump.h"
#include "platform/installlock.h"
#include "platform/psapi.h"
#include "platform/shfolder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set in the environment of the program started again after an undo of the
// launcher's own release, so that the run that goes on logs the undo.
const char kUndoneMark[] = "PORTICO_UNDID_SELF_UPDATE";

// The model of the program: the page's facade is the WebKit one, its
// extension in "webext" beside the program.
class CLauncherModelApp : public CLauncherModelGtk {
  public:
    explicit CLauncherModelApp(const char *programFolder) : CLauncherModelGtk(programFolder) {}
    ScriptFacade *CreateScriptFacade() override { return new ScriptFacadeWebKit(this); }
};

const int kEndSignals[3] = {SIGTERM, SIGINT, SIGHUP};

// How long a launcher holding its installation waits for the single instance
// held by a process that does not answer (a start on its way out lets go at once).
const int kInstanceWaitMs = 60 * 1000;
// How long a running holder of the single instance may take to answer: its
// window's loop answers between two events.
const int kInstanceAnswerMs = 3 * 1000;

// Until the window's loop or a dialog can take a signal, nothing the program
// keeps has changed (the settings are written as they change): a signal ends
// the program there and then, also in the middle of parsing a file.
void EndAtOnce(int) {
    static const char kText[] = "portico: asked to end by a signal\n";
    ssize_t written = write(STDERR_FILENO, kText, sizeof(kText) - 1);
    (void)written;
    _exit(APP_EXIT_OK);
}

// Ends every dialog shown as its close button would; the code that runs it
// goes on as after a close.
gboolean EndDialogs(gpointer) {
    GList *windows = gtk_window_list_toplevels();
    g_list_foreach(windows, (GFunc)(void (*)(void))g_object_ref, nullptr);
    for (GList *item = windows; item != nullptr; item = item->next)
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_DELETE_EVENT);
    g_list_free_full(windows, g_object_unref);
    return G_SOURCE_REMOVE;
}

// Once the program is ending, a dialog shown later is ended too, from the
// loop it runs (a response during its showing would come before it waits).
gboolean OnWidgetMapped(GSignalInvocationHint *, guint count, const GValue *values, gpointer) {
    if (count > 0 && GTK_IS_DIALOG(g_value_get_object(&values[0])))
        g_idle_add(EndDialogs, nullptr);
    return TRUE;
}

} // namespace

CLauncherApp::CLauncherApp(const char *programFolder) {
    char folder[CONFIG_TEXT_SIZE] = "";
    if (programFolder != nullptr && programFolder[0] != 0)
        Zyl_StrCopy(folder, programFolder, sizeof(folder));
    else
        Zyl_GetModuleDirectory(folder, sizeof(folder));
    Folder = folder;
    if (Folder.empty() || Folder.back() != '/')
        Folder += '/';
}

CLauncherApp::~CLauncherApp() {
    Shutdown();
}

void CLauncherApp::ShowError(const char *text) {
    // Before the engine starts the log is off: standard error keeps the reason.
    Frontend_Log(FRONTEND_LOG_WARNING, "%s", text);
    g_printerr("portico: %s\n", text);
    Zyl_MessageBox(View != nullptr ? View->GetWindow() : nullptr, text,
                   Model != nullptr ? Model->GetConfig().AppName : "portico");
}

int CLauncherApp::Run(int argc, char **argv) {
    // First of all: the installation lock the self-updater started us with is
    // ours before anything of the installation is read.
    InstallLock_Adopt();
    if (argc == 2 && std::strcmp(argv[1], "--check-config") == 0)
        return CheckConfig();
    // X11 first (XWayland under Wayland): the window's shape needs it.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(&argc, &argv)) {
        Frontend_Log(FRONTEND_LOG_WARNING, "portico: cannot open a display");
        return APP_EXIT_NO_DISPLAY;
    }
    GtkHooks_Install(nullptr);
    struct sigaction action = {};
    action.sa_handler = EndAtOnce;
    sigemptyset(&action.sa_mask);
    for (int number : kEndSignals)
        sigaction(number, &action, nullptr);
    Arguments = argv;
    int result = Start();
    if (result == APP_EXIT_OK && View != nullptr)
        View->RunLoop();
    if (result == APP_EXIT_OK)
        SayWhyClosed();
    Shutdown();
    if (Signalled)
        return APP_EXIT_OK;
    return result != APP_EXIT_OK ? result : ExitStatus;
}

void CLauncherApp::WatchSignals() {
    for (int i = 0; i < 3; i++)
        if (Signals[i] == 0)
            Signals[i] = g_unix_signal_add(kEndSignals[i], OnSignal, this);
}

gboolean CLauncherApp::OnSignal(gpointer self) {
    CLauncherApp *app = static_cast<CLauncherApp *>(self);
    Frontend_Log(FRONTEND_LOG_INFO, "portico: asked to end by a signal");
    app->Signalled = 1;
    // A dialog's own loop runs this: the dialog ends first, and any shown later.
    if (app->MapHook == 0)
        app->MapHook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
                                                  OnWidgetMapped, nullptr, nullptr);
    EndDialogs(nullptr);
    // The loop ends, then the settings are written and the engine stops.
    if (app->Model != nullptr)
        app->Model->Close();
    else if (app->View != nullptr)
        app->View->Close();
    return G_SOURCE_CONTINUE;
}

void CLauncherApp::OnPageFailed(const char *address, const char *why) {
    // A skin author's language file may lack the string: then the address leads.
    // A page of the program's own folder owes nothing to the network.
    const char *text =
        Language.Get(Zyl_StrStartsWithNoCase(address, "file:") ? LANGUAGE_STRING_LOCAL_PAGE_FAILED
                                                               : LANGUAGE_STRING_PAGE_FAILED);
    PageFailure = text != nullptr && text[0] != 0 ? std::string(text) + "\n\n" : "";
    PageFailure += std::string("[") + address + "]\n" + why;
    // Not over the licence agreement: once the start-up is through.
    if (Started == 1)
        EndForPage();
}

void CLauncherApp::EndForPage() {
    ExitStatus = APP_EXIT_REFUSED;
    if (Model != nullptr)
        Model->Close();
    // No empty window behind the message.
    if (View != nullptr)
        gtk_widget_hide(GTK_WIDGET(View->GetWindow()));
    Frontend_Log(FRONTEND_LOG_WARNING, "%s", PageFailure.c_str());
    g_printerr("portico: %s\n", PageFailure.c_str());
    Zyl_MessageBox(nullptr, PageFailure.c_str(),
                   Model != nullptr ? Model->GetConfig().AppName : "portico");
}

void CLauncherApp::SayWhyClosed() {
    if (Model == nullptr || Model->GetCloseReason().empty())
        return;
    ExitStatus = APP_EXIT_REFUSED;
    // No window without a page behind the message.
    if (View != nullptr)
        gtk_widget_hide(GTK_WIDGET(View->GetWindow()));
    const char *text = Model->GetCloseReason().c_str();
    g_printerr("portico: %s\n", text);
    Zyl_MessageBox(nullptr, text, Model->GetConfig().AppName);
}

int CLauncherApp::Start() {
    std::string name = CLanguageModule::FileNameFor(LanguageCode.c_str());
    if (Language.Load((Folder + name).c_str()) != 1) {
        char text[CONFIG_TEXT_SIZE + 64];
        Zyl_FormatString(text, sizeof(text), "Unable to load language module [%s]\n", name.c_str());
        ShowError(text);
        return APP_EXIT_REFUSED;
    }
    CConfig config;
    if (config.Read((Folder + "launcher.config.xml").c_str()) != 1) {
        ShowError(Language.Get(LANGUAGE_STRING_START_FAILED));
        return APP_EXIT_REFUSED;
    }
    if (int locked = LockInstallation(config); locked != APP_EXIT_OK || Arguments == nullptr)
        return locked;
    if (int recovered = RecoverOwnRelease(); recovered != APP_EXIT_OK || Arguments == nullptr)
        return recovered;
    // Read before the lock was taken, the strings and the configuration may be
    // of the release before one applied meanwhile: read again under the lock.
    if (!LockedVersionFile.empty() &&
        (Language.Load((Folder + name).c_str()) != 1 ||
         config.Read((Folder + "launcher.config.xml").c_str()) != 1)) {
        ShowError(Language.Get(LANGUAGE_STRING_START_FAILED));
        return APP_EXIT_REFUSED;
    }
    if (!LockedVersionFile.empty())
        RemoveFinishedUpdaterCopy();
    CrashDump_SetType(config.MiniDumpType);
    if (!TakeSingleInstance(config)) {
        Frontend_Log(FRONTEND_LOG_INFO, "portico: [%s] runs already; brought forward",
                     config.AppName);
        return APP_EXIT_OK;
    }
    if (access(Folder.c_str(), W_OK) != 0) {
        ShowError(Language.Get(LANGUAGE_STRING_NO_RIGHTS));
        return APP_EXIT_REFUSED;
    }

    // The facade sets up the web context before the first web view exists.
    Model = new CLauncherModelApp(Folder.c_str());
    Model->CreatePlatformObjects();
    View = new CLauncherView(Language);
    GtkHooks_SetOwner(View->GetWindow());
    View->SetModel(Model);
    auto *facade = static_cast<ScriptFacadeWebKit *>(Model->GetScriptFacade());
    if (facade != nullptr) {
        facade->AttachView(View->GetWebView());
        facade->SetFirstLoadLimit(config.LayoutLoadTimeout);
        facade->SetFirstLoadFailureHandler(
            [this](const char *address, const char *why) { OnPageFailed(address, why); });
    }
    Model->AddMacro("{LANG_CODE}", LanguageCode.c_str());
    Model->AddMacro("{LANG_ENVSTRING_1}", Language.Get(LANGUAGE_STRING_ENV_1));
    Model->AddMacro("{LANG_ENVSTRING_2}", Language.Get(LANGUAGE_STRING_ENV_2));
    if (Model->Initialize(View) != 1) {
        ShowError(Language.Get(LANGUAGE_STRING_START_FAILED));
        return APP_EXIT_REFUSED;
    }
    if (RecoveredRelease)
        Frontend_Log(FRONTEND_LOG_WARNING, "portico: undid an interrupted self-update in [%s]",
                     Folder.c_str());
    if (Model->GetScriptFacade() == nullptr) {
        // No page bridge: the page is shown as it is.
        char url[MODEL_MACRO_TEXT_SIZE];
        Zyl_StrCopy(url, Model->GetConfig().LayoutUrl, sizeof(url));
        Model->ExpandMacros(url);
        if (Zyl_StrStartsWithNoCase(url, "http://") || Zyl_StrStartsWithNoCase(url, "https://"))
            View->Navigate(url);
        else if (url[0] != 0)
            View->Navigate((Folder + url).c_str());
    }
    gtk_window_set_title(View->GetWindow(), Model->GetConfig().AppName);
    View->WatchInstanceSocket("the launcher of [" + Folder + "] (process " +
                              std::to_string(getpid()) + ")");
    // From here on dialogs and the window's loop take signals.
    WatchSignals();
    if (RunEulaGate() != 1)
        return APP_EXIT_REFUSED;
    ApplySkin();
    View->SetReady();
    Model->Start();
    View->StartTimer();
    Started = 1;
    if (!PageFailure.empty()) {
        EndForPage();
        return APP_EXIT_OK;
    }
    gtk_widget_show(GTK_WIDGET(View->GetWindow()));
    return APP_EXIT_OK;
}

int CLauncherApp::CheckConfig() {
    std::string path = Folder + "launcher.config.xml";
    CConfig config;
    if (config.Read(path.c_str()) != 1) {
        g_printerr("portico: the configuration [%s] does not load\n", path.c_str());
        return APP_EXIT_REFUSED;
    }
    return APP_EXIT_OK;
}

// Whether the program at the path this process was started from is no longer
// the one it runs (a release replaced it on disk); *program gets that path.
static int ProgramReplaced(std::string *program) {
    char path[4096];
    if (!ShFolder_GetProgramPath(path, sizeof(path)))
        return 0;
    *program = path;
    struct stat running, onDisk;
    return stat("/proc/self/exe", &running) == 0 && stat(path, &onDisk) == 0 &&
           (running.st_ino != onDisk.st_ino || running.st_dev != onDisk.st_dev);
}

// No launcher runs while another updater (the self-updater above all) works on
// its folder: the installation lock of the launcher's own package is taken
// before anything there is read or undone, and held for the program's life
// (the engine's task of that package runs under it). When another process
// holds it, a launcher that holds the single instance is brought forward;
// else the player is told in a message box that the installation is in use.
// Either way this start never takes the single instance: a launcher started
// meanwhile with the installation (the one the self-updater hands it to)
// would take it for a running launcher and give way to a start that ends.
// APP_EXIT_OK to go on (Arguments null when this process is to end quietly);
// else the exit status.
int CLauncherApp::LockInstallation(const CConfig &config) {
    if (!config.Launcher.IsPresent())
        return APP_EXIT_OK;
    std::string versionFile = Folder + config.Launcher.PackageName + ".version";
    int holder = 0;
    int result = InstallLock_Acquire(versionFile.c_str(), &holder);
    if (result == INSTALLLOCK_HELD) {
        LockedVersionFile = versionFile;
        return APP_EXIT_OK;
    }
    if (result == INSTALLLOCK_ERROR) {
        // A folder we may not write to is refused a little later, with its message.
        Frontend_Log(FRONTEND_LOG_WARNING, "portico: unable to lock the installation [%s.lock]: %s",
                     versionFile.c_str(), strerror(errno));
        return APP_EXIT_OK;
    }
    if (Zyl_BringSingleInstanceForward(config.AppName) == 1) {
        Frontend_Log(FRONTEND_LOG_INFO, "portico: [%s] runs already; brought forward",
                     config.AppName);
        Arguments = nullptr;
        return APP_EXIT_OK;
    }
    // The holder as it is now (none found: it ended meanwhile, or names no one).
    char text[CONFIG_TEXT_SIZE + 64];
    if (holder > 0)
        Zyl_FormatString(text, sizeof(text), "installation in use by process %d [%s]", holder,
                         Folder.c_str());
    else
        Zyl_FormatString(text, sizeof(text), "installation in use [%s]", Folder.c_str());
    Frontend_Log(FRONTEND_LOG_WARNING, "portico: %s", text);
    g_printerr("portico: %s\n", text);
    Zyl_MessageBox(nullptr, text, config.AppName);
    return APP_EXIT_REFUSED;
}

// The single instance, for a start that goes on: 1 when this process holds it,
// 0 when another launcher runs (brought forward). A launcher holding its
// installation's lock is the one launcher of it, but the name may be held by a
// launcher of another folder under the same name, or by one on its way out.
// A holder that answers runs its window (a launcher of another folder): it is
// brought forward at once, and the log says which. One that does not answer
// is on its way out: it is waited for, so that the launcher the self-updater
// starts again never gives way to a launcher that ends.
int CLauncherApp::TakeSingleInstance(const CConfig &config) {
    if (LockedVersionFile.empty())
        return LauncherLib_CheckSingleInstance(config.AppName) != 1;
    if (Zyl_LockSingleInstance(config.AppName, nullptr, nullptr, 0, 0, 0) != 1)
        return 1;
    char holder[CONFIG_TEXT_SIZE + 64];
    char text[2 * CONFIG_TEXT_SIZE + 128];
    if (Zyl_AskSingleInstance(config.AppName, holder, sizeof(holder), kInstanceAnswerMs) == 1) {
        Zyl_FormatString(text, sizeof(text), "[%s] is held by %s; brought forward", config.AppName,
                         holder);
        Frontend_Log(FRONTEND_LOG_INFO, "portico: %s", text);
        g_printerr("portico: %s\n", text);
        return 0;
    }
    Zyl_FormatString(text, sizeof(text),
                     "[%s] is held by a process that does not answer; waiting up to %d s for it "
                     "to end",
                     config.AppName, kInstanceWaitMs / 1000);
    Frontend_Log(FRONTEND_LOG_INFO, "portico: %s", text);
    g_printerr("portico: %s\n", text);
    return Zyl_LockSingleInstance(config.AppName, nullptr, nullptr, kInstanceWaitMs, 1, 0) != 1;
}

// A self-update stopped in the middle of expanding the launcher's own release
// left its undo journal: the release is undone before anything of the
// launcher runs, and when the running program is not the one on disk (one of
// the files put back, or of a release applied since this start), that program
// is started in its place, so the launcher never runs as a mix of two
// releases. While the self-updater's copy runs it is still at work and starts
// the launcher itself. APP_EXIT_OK to go on (Arguments null when this process
// is to end quietly); else the exit status.
int CLauncherApp::RecoverOwnRelease() {
    // Started again by itself after an undo: the undo is told by this run.
    if (getenv(kUndoneMark) != nullptr) {
        RecoveredRelease = 1;
        unsetenv(kUndoneMark);
    }
    if (!UpdaterJournal_IsArmed(Folder.c_str()))
        return RunProgramOnDisk(0);
    int pid = 0;
    if (Psapi_FindByPath((Folder + LauncherLib_UpdaterCopyName).c_str(), &pid)) {
        Frontend_Log(FRONTEND_LOG_INFO, "portico: the self-updater is applying a release");
        Arguments = nullptr;
        return APP_EXIT_OK;
    }
    int undone = 0;
    if (UpdaterJournal_Recover(Folder.c_str(), &undone) != 1) {
        Frontend_Log(FRONTEND_LOG_WARNING, "portico: unable to undo the self-update in [%s]",
                     Folder.c_str());
        ShowError(Language.Get(LANGUAGE_STRING_START_FAILED));
        return APP_EXIT_REFUSED;
    }
    // Told once the engine's log is open, with the start of the one running.
    if (undone)
        RecoveredRelease = 1;
    return RunProgramOnDisk(undone);
}

// The self-updater's copy is removed by the launcher it started once that
// launcher sees the release complete: one that ended before it did (killed
// within a second of recording the release) left the copy, which goes here,
// under the installation's lock and before the engine may start another.
void CLauncherApp::RemoveFinishedUpdaterCopy() {
    int removed = 0;
    std::string copy = Folder + LauncherLib_UpdaterCopyName;
    if (LauncherLib_RemoveFinishedUpdaterCopy(Folder.c_str(), LockedVersionFile.c_str(),
                                              &removed) != 1)
        Frontend_Log(FRONTEND_LOG_WARNING, "portico: unable to remove [%s]: %s", copy.c_str(),
                     strerror(errno));
    else if (removed)
        Frontend_Log(FRONTEND_LOG_INFO, "portico: removed [%s], left by a finished self-update",
                     copy.c_str());
}

// The program at the path this process was started from is the one that runs
// on the installation's files: when a release put another one there since this
// process started (a start that came while the self-updater worked, or a
// program put back by an undo), that program is started in its place, with the
// installation lock and the command line. APP_EXIT_OK to go on; else the exit
// status (message shown).
int CLauncherApp::RunProgramOnDisk(int undone) {
    std::string program;
    if (!ProgramReplaced(&program))
        return APP_EXIT_OK;
    Frontend_Log(FRONTEND_LOG_INFO, "portico: [%s] was replaced since this start; running it",
                 program.c_str());
    if (undone)
        setenv(kUndoneMark, "1", 1);
    int kept =
        !LockedVersionFile.empty() && InstallLock_KeepAcrossExec(LockedVersionFile.c_str(), 1);
    execv(program.c_str(), Arguments);
    int error = errno;
    if (kept)
        InstallLock_KeepAcrossExec(LockedVersionFile.c_str(), 0);
    unsetenv(kUndoneMark);
    // Nothing of the configuration failed: the message names the program and
    // the system's reason, which the log (the error output, as the engine's
    // log is not open yet) keeps too. A language file that lacks the string
    // leaves the program to lead.
    char line[CONFIG_TEXT_SIZE + 4096];
    Zyl_FormatString(line, sizeof(line), "execv() [%s] failed: %s", program.c_str(),
                     strerror(error));
    Frontend_Log(FRONTEND_LOG_WARNING, "portico: %s", line);
    g_printerr("portico: %s\n", line);
    const char *lead = Language.Get(LANGUAGE_STRING_PROGRAM_FAILED);
    std::string text = lead != nullptr && lead[0] != 0 ? std::string(lead) + "\n\n" : "";
    text += "[" + program + "]\n" + strerror(error);
    ShowError(text.c_str());
    return APP_EXIT_REFUSED;
}

int CLauncherApp::RunEulaGate() {
    const CConfig &config = Model->GetConfig();
    if (config.DisplayEULA != 1 || Model->GetSettings().EULAAccepted != 0)
        return 1;
    std::string name = "eula-" + LanguageCode + ".txt";
    std::string path = Folder + name;
    if (access(path.c_str(), R_OK) != 0) {
        // Without the agreement it could never be accepted.
        char text[CONFIG_TEXT_SIZE + 64];
        Zyl_FormatString(text, sizeof(text), "Unable to read the licence agreement [%s]",
                         name.c_str());
        ShowError(text);
        View->Close();
        return 0;
    }
    CEULADlg dialog(nullptr, Language);
    dialog.LoadAgreement(path.c_str());
    if (dialog.Run() != 1) {
        if (!Signalled)
            Frontend_Log(FRONTEND_LOG_INFO, "portico: licence agreement declined");
        View->Close();
        return 0;
    }
    CSettings settings = Model->GetSettings();
    settings.EULAAccepted = 1;
    Model->SetSettings(settings);
    return 1;
}

void CLauncherApp::ApplySkin() {
    const CConfig &config = Model->GetConfig();
    View->SetMinimizeToTray(config.MinimizeToTray);
    View->SetWindowSize(config.LayoutWidth, config.LayoutHeight);
    if (config.FrameBitmap[0] == 0)
        return;
    char path[CONFIG_TEXT_SIZE];
    Zyl_StrCopy(path, config.FrameBitmap, sizeof(path));
    Frontend_SlashPath(path);
    std::string full = path[0] == '/' ? std::string(path) : Folder + path;
    View->SetRegionEnabled(1);
    View->SetTransparencyColor(config.TransparencyColor[0], config.TransparencyColor[1],
                               config.TransparencyColor[2]);
    View->LoadBitmap(full.c_str());
}

void CLauncherApp::Shutdown() {
    for (guint &source : Signals) {
        if (source != 0)
            g_source_remove(source);
        source = 0;
    }
    if (MapHook != 0)
        g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), MapHook);
    MapHook = 0;
    if (View != nullptr)
        View->StopTimer();
    Language.Free();
    if (Model != nullptr) {
        Model->Shutdown();
        delete Model;
    }
    Model = nullptr;
    delete View;
    View = nullptr;
    if (!LockedVersionFile.empty())
        InstallLock_Release(LockedVersionFile.c_str());
    LockedVersionFile.clear();
    GtkHooks_Remove();
}
