// The browser-independent half of the facade: navigation, the version check,
// and the four receive operations of the page's scripting object (each a look-up
// in the responder's command table).
#include "frontend/scriptfacade.h"

#include "core/zyl.h"
#include "frontend/frontendlog.h"
#include "frontend/launchermodel.h"
#include "frontend/launcherview.h"
#include "frontend/scriptresponder.h"
#include "patcher/launcherlib.h"

#include <string>

// The responder receives this facade before any derived constructor has run, so it may keep the
// pointer but cannot rely on the derived part yet.
ScriptFacade::ScriptFacade(CLauncherModelScriptable *model)
    : Model(model), Responder(new ScriptResponder(this)) {}

ScriptFacade::~ScriptFacade() {
    delete Responder;
}

int ScriptFacade::Initialize() {
    return 1;
}

int ScriptFacade::OnDocumentComplete() {
    if (VersionChecked == 0) {
        // Set before the check, because the check calls into the page and an implementation may
        // run the main loop while it waits. A second document completing meanwhile must not start
        // another check.
        VersionChecked = 1;
        CheckVersion();
    }
    return 1;
}

int ScriptFacade::IsCallFailureLine(const char *) const {
    return 0;
}

// Two failures end in one report: no usable answer, or an answer that is not the int 5. An int 4
// gives "[4/5]"; a bool true is refused too, as "[1/5]". The same text goes to the log and to the
// model.
int ScriptFacade::CheckVersion() {
    ScriptResult result{};
    char text[SCRIPT_ANSWER_SIZE];
    if (ExecuteWithResult("__Launcher_getVersion", nullptr, 0, &result) == 1) {
        if (result.Type == SCRIPT_VALUE_INT && result.Value == SCRIPT_PAGE_VERSION)
            return 1;
        Zyl_FormatString(text, sizeof(text), "ScriptFacade version mismatch [%d/%d]", result.Value,
                         (int)SCRIPT_PAGE_VERSION);
    } else {
        Zyl_StrCopy(text, "Unable to test version", sizeof(text));
    }
    Frontend_Log(FRONTEND_LOG_WARNING, "%s", text);
    char date[320] = "";
    LauncherLib_FormatDate(date);
    Model->OnFatalError(SCRIPT_ERROR_VERSION, date, text);
    return 0;
}

int ScriptFacade::Navigate(const char *address, int external) {
    std::string composed;
    if (Zyl_StrStartsWithNoCase(address, "http://") ||
        Zyl_StrStartsWithNoCase(address, "https://")) {
        composed = address;
    } else {
        char folder[320] = "";
        Model->GetWorkingDirectory(folder, sizeof(folder));
        composed = std::string(folder) + address;
    }
    // The composed length counts even for an external address, although that one is handed on as
    // given. Exactly 1023 bytes still pass.
    if (composed.size() > SCRIPT_ADDRESS_MAX) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacade::Navigate() address too long [%.64s...]",
                     address);
        return 0;
    }
    if (external == 1)
        return Model->OpenExternalUrl(address);
    // Without a view nothing is shown, and the answer is still 1.
    ILauncherView *view = Model->GetView();
    if (view != nullptr)
        view->Navigate(composed.c_str());
    return 1;
}

int ScriptFacade::ReceiveScriptBool(const ScriptEvent *event) {
    // The outside library is asked first; the command table sees only events it did not answer
    // with 1.
    if (Model->SendInteropEvent(event) == 1)
        return 1;
    if (Responder->HandleBoolEvent(event) == 1)
        return 1;
    Frontend_Log(FRONTEND_LOG_WARNING, "Unhandled event [%s]", event->Name);
    return 0;
}

int ScriptFacade::ReceiveScriptString(const ScriptEvent *event, char *answer, int size) {
    return ReceiveText(SCRIPT_METHOD_STRING, event, answer, size);
}

int ScriptFacade::ReceiveScriptSettings(const ScriptEvent *event, char *answer, int size) {
    return ReceiveText(SCRIPT_METHOD_SETTINGS, event, answer, size);
}

int ScriptFacade::ReceiveScriptPackageOptions(const ScriptEvent *event, char *answer, int size) {
    return ReceiveText(SCRIPT_METHOD_PACKAGE_OPTIONS, event, answer, size);
}

int ScriptFacade::ReceiveText(int method, const ScriptEvent *event, char *answer, int size) {
    if (size > 0)
        answer[0] = 0;
    // Any result but SCRIPT_RESPONSE_UNKNOWN goes back unchanged, so a known command's own failure
    // is not logged as an unhandled event.
    int result = Responder->Respond((ScriptMethod)method, event, answer, size);
    if (result != SCRIPT_RESPONSE_UNKNOWN)
        return result;
    Frontend_Log(FRONTEND_LOG_WARNING, "Unhandled event [%s]", event->Name);
    return 0;
}
