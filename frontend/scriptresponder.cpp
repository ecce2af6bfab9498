// The one table of the page's commands, boolean and text alike. Each command
// names the method it answers through and its parameter types; a wrong count
// or type is logged and answered as its method answers wrong parameters (true
// for ReturnBool, so the page's script goes on). Commands that reach the engine
// answer 0 once the engine is gone or a close was asked for.
#include "frontend/scriptresponder.h"

#include "core/cgi.h"
#include "core/zyl.h"
#include "frontend/frontendlog.h"
#include "frontend/launchermodel.h"
#include "frontend/launcherview.h"
#include "frontend/scriptfacade.h"
#include "patcher/launcherlib.h"

#include <cstdint>
#include <string>

const char *ScriptParameter_Text(const ScriptParameter *parameter) {
    return parameter->Type == SCRIPT_VALUE_STRING ? parameter->Value.Text : "";
}

namespace {

enum { kCommandLineSize = 320 };

// What a command is given: the facade, its model, the event's parameters and,
// for a text command, where its answer goes (Size bytes).
struct Call {
    ScriptFacade *Facade;
    CLauncherModelScriptable *Model;
    const ScriptEvent *Event;
    char *Answer;
    int Size;

    const char *S(int i) const { return ScriptParameter_Text(&Event->Parameters[i]); }
    int32_t B(int i) const { return Event->Parameters[i].Value.Bool; }
    int32_t I(int i) const { return Event->Parameters[i].Value.Int; }
    ILauncherView *View() const { return Model->GetView(); }
};

// Defaults with the peer-to-peer and web switches from parameters p and w.
PackageOptions OptionsFrom(const Call &c, int p, int w) {
    PackageOptions options;
    LauncherLib_InitPackageOptions(&options);
    options.PeerToPeer = c.B(p);
    options.Web = c.B(w);
    return options;
}

// A page names a package's folder relative to the launcher's folder, or whole.
std::string ExpansionPath(const Call &c, int i) {
    const char *path = c.S(i);
    if (path[0] == '/' || path[0] == 0)
        return path;
    char folder[MODEL_PATH_SIZE] = "";
    c.Model->GetWorkingDirectory(folder, sizeof(folder));
    std::string whole = folder;
    if (!whole.empty() && whole.back() != '/')
        whole += '/';
    return whole + path;
}

int64_t Rate(const char *text) {
    uint64_t value = Frontend_ParseUInt64(text);
    return value > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)value;
}

int SetSettings(const Call &c) {
    const CConfig &config = c.Model->GetConfig();
    CSettings settings = c.Model->GetSettings();
    settings.P2PEnabled = c.B(0);
    settings.WebEnabled = c.B(1);
    settings.RateLimitEnabled = c.B(2);
    settings.RateLimitUp = Rate(c.S(3));
    settings.RateLimitDown = Rate(c.S(4));
    settings.OptionalPatchDownload = config.OptionalPatchDownloadDefault;
    // Not held to the configured maxima here: those bound the stored settings
    // when the launcher starts.
    c.Model->SetSettings(settings);
    return 1;
}

int LaunchProcess(const Call &c) {
    char commandLine[kCommandLineSize] = "";
    Cgi_UrlDecode(c.S(0), commandLine, sizeof(commandLine), 0);
    return c.Model->LaunchProcess(commandLine, c.B(1));
}

int SendLog(const Call &c) {
    Frontend_Log(FRONTEND_LOG_INFO, "%s", c.S(0));
    return 1;
}

int SendError(const Call &c) {
    if (LauncherLib_IsInitialized() == 1)
        LauncherLib_ReportError(c.I(0), "%s", c.S(1));
    else
        Frontend_Log(FRONTEND_LOG_WARNING, "Error %d: %s", c.I(0), c.S(1));
    return 1;
}

int GetActive(int (*getter)(const char *, int32_t *), const char *name) {
    int32_t active = 0;
    return getter(name, &active) == 1 && active != 0;
}

int SetPackageListOptions(const Call &c) {
    PackageOptions options;
    if (LauncherLib_GetPackageListOptions(c.S(0), &options) != 1)
        return 0;
    options.PeerToPeer = c.B(1);
    options.Web = c.B(2);
    return LauncherLib_SetPackageListOptions(c.S(0), &options);
}

int OpenFolderPicker(const Call &c) {
    if (c.View() != nullptr)
        c.View()->OpenNativeDirectoryBrowserPage(c.S(0), c.Answer, c.Size);
    return 1;
}

int GetSettings(const Call &c) {
    const CSettings &s = c.Model->GetSettings();
    Zyl_FormatString(c.Answer, c.Size, "%d:%d:%d:%I64d:%I64d", s.P2PEnabled, s.WebEnabled,
                     s.RateLimitEnabled, s.RateLimitUp, s.RateLimitDown);
    return 1;
}

// The P2P and web flags of the named item as "%d:%d" (both 0 when unknown).
int GetOptions(const Call &c, int (*getter)(const char *, PackageOptions *)) {
    PackageOptions options{};
    getter(c.S(0), &options);
    Zyl_FormatString(c.Answer, c.Size, "%d:%d", options.PeerToPeer, options.Web);
    return 1;
}

// How a method answers a call with the wrong parameters: who the count's
// warning names as its speaker, and the answer.
struct MethodRule {
    ScriptMethod Method;
    const char *Speaker;
    int WrongAnswer;
};

const MethodRule kMethodRules[] = {
    {SCRIPT_METHOD_BOOL, "ScriptResponder::", 1},
    {SCRIPT_METHOD_STRING, "ScriptResponder::", 1},
    {SCRIPT_METHOD_SETTINGS, "ScriptResponder::", 1},
    {SCRIPT_METHOD_PACKAGE_OPTIONS, "ScriptFacade::ReceiveScriptPackageOptions()", 0},
};

// A command: its exact name, the method it answers through (which makes its
// result true/false or a text), its parameter types ('s' string, 'b' bool, 'i'
// int, '?' any type, or "*" for any parameters at all), whether it reaches the
// engine's tables, and its work.
struct Command {
    const char *Name;
    ScriptMethod Method;
    const char *Types;
    int Engine;
    int (*Run)(const Call &c);
};

constexpr ScriptMethod kBool = SCRIPT_METHOD_BOOL;
constexpr ScriptMethod kString = SCRIPT_METHOD_STRING;
constexpr ScriptMethod kSettings = SCRIPT_METHOD_SETTINGS;
constexpr ScriptMethod kOptions = SCRIPT_METHOD_PACKAGE_OPTIONS;

const Command kCommands[] = {
    {"setSettings", kBool, "bbbss", 1, SetSettings},
    {"launchProcess", kBool, "sb", 0, LaunchProcess},
    // False when the game could not be started.
    {"play", kBool, "", 1, [](const Call &c) { return c.Model->Play(); }},
    {"setWindowSize", kBool, "ii", 0,
     [](const Call &c) { return c.View() ? c.View()->SetWindowSize(c.I(0), c.I(1)), 1 : 1; }},
    {"sendInteropEvent", kBool, "*", 0,
     [](const Call &c) { return c.Model->SendInteropEvent(c.Event), 1; }},
    {"sendAnalyticsEvent", kBool, "i", 0,
     [](const Call &) { return Frontend_Log(FRONTEND_LOG_WARNING, "Unimplemented"), 1; }},
    {"sendLog", kBool, "s", 0, SendLog},
    {"sendError", kBool, "is", 0, SendError},
    {"beginMoveWindow", kBool, "", 0,
     [](const Call &c) { return c.View() ? c.View()->BeginMoveWindow(), 1 : 1; }},
    {"minimize", kBool, "", 0,
     [](const Call &c) { return c.View() ? c.View()->Minimize(), 1 : 1; }},
    {"close", kBool, "", 0, [](const Call &c) { return c.View() ? c.View()->Close(), 1 : 1; }},
    {"navigate", kBool, "sb", 0,
     [](const Call &c) { return c.Facade->Navigate(c.S(0), c.B(1)), 1; }},
    {"openNativeLogPage", kBool, "", 0,
     [](const Call &c) { return c.View() ? c.View()->OpenNativeLogPage(), 1 : 1; }},
    {"addDownload", kBool, "ssss", 1,
     [](const Call &c) {
         return LauncherLib_AddDownload(c.S(0), c.S(1), c.S(2), c.S(3), nullptr);
     }},
    {"addDownloadOptions", kBool, "ssssbb", 1,
     [](const Call &c) {
         PackageOptions options = OptionsFrom(c, 4, 5);
         return LauncherLib_AddDownload(c.S(0), c.S(1), c.S(2), c.S(3), &options);
     }},
    {"removeDownload", kBool, "s", 1,
     [](const Call &c) { return LauncherLib_RemoveDownload(c.S(0)); }},
    {"setDownloadOptions", kBool, "sbb", 1,
     [](const Call &c) {
         PackageOptions options = OptionsFrom(c, 1, 2);
         return LauncherLib_SetDownloadOptions(c.S(0), &options);
     }},
    {"getDownloadActive", kBool, "s", 1,
     [](const Call &c) { return GetActive(LauncherLib_GetDownloadActive, c.S(0)); }},
    {"setDownloadActive", kBool, "sb", 1,
     [](const Call &c) { return LauncherLib_SetDownloadActive(c.S(0), c.B(1)); }},
    {"addPackage", kBool, "sss", 1,
     [](const Call &c) {
         return LauncherLib_AddPackage(c.S(0), c.S(1), ExpansionPath(c, 2).c_str(), nullptr);
     }},
    {"addPackageOptions", kBool, "sssbb", 1,
     [](const Call &c) {
         PackageOptions options = OptionsFrom(c, 3, 4);
         return LauncherLib_AddPackage(c.S(0), c.S(1), ExpansionPath(c, 2).c_str(), &options);
     }},
    {"removePackage", kBool, "s", 1,
     [](const Call &c) { return LauncherLib_RemovePackage(c.S(0)); }},
    {"setPackageOptions", kBool, "sbb", 1,
     [](const Call &c) {
         PackageOptions options = OptionsFrom(c, 1, 2);
         return LauncherLib_SetPackageOptions(c.S(0), &options);
     }},
    {"getPackageActive", kBool, "s", 1,
     [](const Call &c) { return GetActive(LauncherLib_GetPackageActive, c.S(0)); }},
    {"setPackageActive", kBool, "sb", 1,
     [](const Call &c) { return LauncherLib_SetPackageActive(c.S(0), c.B(1)); }},
    // A list is known by its address, which is also its name.
    {"addPackageList", kBool, "ss", 1,
     [](const Call &c) { return LauncherLib_AddPackageList(c.S(1), c.S(1), nullptr); }},
    {"addPackageListOptions", kBool, "ssbb", 1,
     [](const Call &c) {
         PackageOptions options = OptionsFrom(c, 2, 3);
         return LauncherLib_AddPackageList(c.S(1), c.S(1), &options);
     }},
    {"removePackageList", kBool, "s", 1,
     [](const Call &c) { return LauncherLib_RemovePackageList(c.S(0)); }},
    {"setPackageListOptions", kBool, "sbb", 1, SetPackageListOptions},
    {"getPackageListActive", kBool, "s", 1,
     [](const Call &c) { return GetActive(LauncherLib_GetPackageListActive, c.S(0)); }},
    {"setPackageListActive", kBool, "sb", 1,
     [](const Call &c) { return LauncherLib_SetPackageListActive(c.S(0), c.B(1)); }},
    // Text answers.
    {"openNativeDirectoryBrowserPage", kString, "?", 0, OpenFolderPicker},
    {"getSettings", kSettings, "*", 0, GetSettings},
    {"getDownloadOptions", kOptions, "?", 1,
     [](const Call &c) { return GetOptions(c, LauncherLib_GetDownloadOptions); }},
    {"getPackageOptions", kOptions, "?", 1,
     [](const Call &c) { return GetOptions(c, LauncherLib_GetPackageOptions); }},
    {"getPackageListOptions", kOptions, "?", 1,
     [](const Call &c) { return GetOptions(c, LauncherLib_GetPackageListOptions); }},
};

ScriptValueType TypeOf(char code) {
    return code == 'b' ? SCRIPT_VALUE_BOOL : code == 'i' ? SCRIPT_VALUE_INT : SCRIPT_VALUE_STRING;
}

const MethodRule &RuleOf(ScriptMethod method) {
    for (const MethodRule &rule : kMethodRules)
        if (rule.Method == method)
            return rule;
    return kMethodRules[0];
}

// 1 when the event's parameters fit command; else logs why and gives 0.
int CheckParameters(const Command &command, const ScriptEvent *event) {
    if (command.Types[0] == '*')
        return 1;
    if (event->Count != Zyl_StrLen(command.Types)) {
        Frontend_Log(FRONTEND_LOG_WARNING, "%s incorrect # parameters %s()",
                     RuleOf(command.Method).Speaker, command.Name);
        return 0;
    }
    for (int i = 0; i < event->Count; i++) {
        if (command.Types[i] != '?' && event->Parameters[i].Type != TypeOf(command.Types[i])) {
            Frontend_Log(FRONTEND_LOG_WARNING, "ScriptResponder:: incorrect parameters (%d)", i);
            return 0;
        }
    }
    return 1;
}

} // namespace

int ScriptResponder::Respond(ScriptMethod method, const ScriptEvent *event, char *answer,
                             int size) {
    for (const Command &command : kCommands) {
        if (command.Method != method || !Zyl_StrEqual(event->Name, command.Name))
            continue;
        if (CheckParameters(command, event) != 1)
            return RuleOf(method).WrongAnswer;
        CLauncherModelScriptable *model = Facade->GetModel();
        if (command.Engine && model->IsEngineRunning() != 1)
            return 0;
        Call call = {Facade, model, event, answer, size};
        return command.Run(call) == 1 ? 1 : 0;
    }
    return SCRIPT_RESPONSE_UNKNOWN;
}

int ScriptResponder::HandleBoolEvent(const ScriptEvent *event) {
    return Respond(SCRIPT_METHOD_BOOL, event, nullptr, 0) == 1 ? 1 : 0;
}

int ScriptResponder::HandleStringEvent(const ScriptEvent *event, char *answer, int size) {
    return Respond(SCRIPT_METHOD_STRING, event, answer, size) == SCRIPT_RESPONSE_UNKNOWN ? 0 : 1;
}
