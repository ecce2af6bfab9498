// The program `portico`: start-up in a fixed order (crash dumps, display,
// language strings, configuration, one instance, rights, model and engine,
// licence agreement, skin, timer), the main loop, and shutdown once the loop
// has ended. Every start-up refusal shows its message and ends the program
// without leaving a window behind.
#pragma once

#include <glib.h>
#include <string>

#include "frontend/language.h"

class CConfig;
class CLauncherView;
class CLauncherModelGtk;

enum {
    APP_EXIT_OK = 0,
    APP_EXIT_REFUSED = 1, // a start-up check ended the program (message shown)
    APP_EXIT_NO_DISPLAY = 2,
};

class CLauncherApp {
  public:
    // programFolder: where the configuration, strings and skin are (null: the
    // program's own folder).
    explicit CLauncherApp(const char *programFolder = nullptr);
    ~CLauncherApp();
    CLauncherApp(const CLauncherApp &) = delete;
    CLauncherApp &operator=(const CLauncherApp &) = delete;

    // Runs the program; returns its exit status (APP_EXIT_*). A second instance
    // returns APP_EXIT_OK at once. With the one argument "--check-config" it
    // only loads its configuration, as a start does, without a display:
    // APP_EXIT_OK when it loads, else APP_EXIT_REFUSED (the self-updater asks
    // this of a new release before it records it).
    int Run(int argc, char **argv);

  private:
    int Start();
    int CheckConfig();
    int RecoverOwnRelease();
    int RunProgramOnDisk(int undone);
    void RemoveFinishedUpdaterCopy();
    int LockInstallation(const CConfig &config);
    int TakeSingleInstance(const CConfig &config);
    int RunEulaGate();
    void ApplySkin();
    void ShowError(const char *text);
    void Shutdown();
    // SIGTERM, SIGINT and SIGHUP close the program as its close command does,
    // ending any dialog shown, once dialogs and the window's loop can take
    // them (before that they end the program at once: nothing is unsaved).
    void WatchSignals();
    static gboolean OnSignal(gpointer self);
    // The first page did not load: the message, then the end (exit status 1).
    void OnPageFailed(const char *address, const char *why);
    void EndForPage();
    // After the loop: an error that closed the window is said in a message box,
    // and the program ends with APP_EXIT_REFUSED.
    void SayWhyClosed();

    std::string Folder;            // with a trailing '/'
    char **Arguments = nullptr;    // the command line, to start the program again
    int RecoveredRelease = 0;      // an interrupted self-update was undone at the start
    std::string LockedVersionFile; // whose installation lock this program holds, "" none
    std::string LanguageCode = "en";
    CLanguageModule Language;
    CLauncherView *View = nullptr;      // owned
    CLauncherModelGtk *Model = nullptr; // owned
    guint Signals[3] = {0, 0, 0};
    gulong MapHook = 0;      // ends dialogs shown after a signal
    int32_t Signalled = 0;   // a signal ends the program (exit status 0)
    int32_t Started = 0;     // Start has shown the window
    std::string PageFailure; // the message about the first page, "" when none
    int ExitStatus = APP_EXIT_OK;
};
