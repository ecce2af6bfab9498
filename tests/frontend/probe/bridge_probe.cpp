// The page bridge on a real WebKitGTK view (run under xvfb-run and
// dbus-run-session): the WebKit facade with a scripted responder and a model
// without an engine, test pages from a temporary program folder and from nginx.
// Prints one line per check and "N passed, N failed"; exits 1 on a failure.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/zyl.h"
#include "frontend/bridgeframe.h"
#include "frontend/launchermodelgtk.h"
#include "frontend/launcherview.h"
#include "frontend/scriptfacadewebkit.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

// Running totals of Check. They are printed at the end, and main answers 0 only while g_failed is
// still 0.
int g_passed = 0;
int g_failed = 0;

// A failed check is counted and the run goes on, so a step that cannot continue has to return by
// itself, as FramesAndOrigins does without nginx. detail is printed for failures only, but the
// caller builds it either way: an Eval passed as detail runs in the page even when the check
// passes.
void Check(bool good, const std::string &what, const std::string &detail = "") {
    if (good) {
        g_passed++;
        std::printf("ok - %s\n", what.c_str());
    } else {
        g_failed++;
        std::printf("FAIL - %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    // Flushed line by line, so that the results so far are visible even if a later step hangs or
    // the program dies with stdout going to a pipe.
    std::fflush(stdout);
}

// Wakes the main context up, so that PumpUntil looks again.
gboolean WakeUp(gpointer) {
    // Keeps the timer alive until PumpUntil removes it; a source that had ended itself would no
    // longer be there for g_source_remove.
    return G_SOURCE_CONTINUE;
}

// The bound of a wait for something the page, the web process or nginx does:
// only a real hang reaches it, however busy the machine (a check fails then).
const int kWaitSeconds = 120;

// Runs the main context until done() or seconds pass; true when done.
template <typename Done> bool PumpUntil(Done done, int seconds = kWaitSeconds) {
    // The clock counts microseconds. The cast comes before the multiplication because in 32 bits
    // the product would overflow from 2148 seconds on.
    int64_t end = g_get_monotonic_time() + (int64_t)seconds * 1000000;
    // The loop below blocks until some source is ready. This tick every 20 ms makes it return, so
    // that a condition without an event of its own, and the deadline, are looked at again.
    guint timer = g_timeout_add(20, WakeUp, nullptr);
    // The condition is tested before the first iteration, so one that already holds returns
    // without handling any event. done() may run many times and may itself pump the context, as
    // the conditions calling Eval do.
    while (!done() && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
    // Asked once more after the loop, so that a condition met in the last iteration counts
    // although the time is up.
    return done();
}

// Writes a call as one line, for instance yesParams(S:a,I:5,B:1). ArgumentShapes and the first
// check of FirstScriptAndVersion compare these texts literally, so a change of format has to be
// made there too.
std::string Describe(const ScriptEvent *event) {
    std::string text = std::string(event->Name) + "(";
    for (int i = 0; i < event->Count; i++) {
        const ScriptParameter &p = event->Parameters[i];
        text += i ? "," : "";
        if (p.Type == SCRIPT_VALUE_INT)
            text += "I:" + std::to_string(p.Value.Int);
        else if (p.Type == SCRIPT_VALUE_BOOL)
            text += "B:" + std::to_string(p.Value.Bool);
        else if (p.Type == SCRIPT_VALUE_STRING)
            text += "S:" + std::string(p.Value.Text);
        else
            text += "?";
    }
    return text + ")";
}

// The facade with a scripted responder in place of the command table: calls
// whose name starts with "yes" answer true; "yesDown" with int n calls the
// page function level(n + 1) while n < 3.
class ProbeFacade : public ScriptFacadeWebKit {
  public:
    ProbeFacade(CLauncherModelScriptable *model, const char *extensions)
        : ScriptFacadeWebKit(model, extensions) {}
    // Records each call and answers by its name. "yesDown" is kept out of the record as a call; it
    // leaves only the outcome of its nested page call.
    int ReceiveScriptBool(const ScriptEvent *event) override {
        std::string name = event->Name;
        if (name == "yesDown" && event->Count == 1 &&
            event->Parameters[0].Type == SCRIPT_VALUE_INT) {
            int level = event->Parameters[0].Value.Int;
            if (level < 3) {
                ScriptArgument next{};
                next.Type = SCRIPT_VALUE_INT;
                next.Value.Int = level + 1;
                ScriptResult result{};
                // Calls back into the page while the page still waits for the answer to this very
                // call. The page's level() then calls "yesDown" again, so this method is entered
                // recursively, with 1, 2 and 3 when the chain starts at level 1.
                int made = ExecuteWithResult("level", &next, 1, &result);
                // Pushed after the nested call has returned, so the deepest level is recorded
                // first: "level3=30", then "level2=20".
                events.push_back("level" + std::to_string(level + 1) + "=" +
                                 (made ? std::to_string(result.Value) : "failed"));
            }
            return 1;
        }
        events.push_back(Describe(event));
        // rfind with position 0 looks at the start of the name only, which makes it a test for the
        // prefix.
        return name.rfind("yes", 0) == 0 ? 1 : 0;
    }
    int ReceiveScriptSettings(const ScriptEvent *, char *answer, int size) override {
        // The text ends in characters of two and three UTF-8 bytes, so ArgumentShapes also sees
        // whether an answer keeps multi-byte text whole.
        Zyl_StrCopy(answer, "settings:\xC3\xA9\xE2\x82\xAC", size);
        return 1;
    }
    int ReceiveScriptString(const ScriptEvent *event, char *answer, int size) override {
        // Sends the method name back, so the page's result shows which call got here.
        Zyl_FormatString(answer, size, "string:%s", event->Name);
        return 1;
    }
    int ReceiveScriptPackageOptions(const ScriptEvent *, char *answer, int size) override {
        Zyl_StrCopy(answer, "options:1:0", size);
        return 1;
    }
    // Load and the reload checks note this count beforehand and wait for it to grow. The base
    // class's handling still has to run after it.
    void OnLoadFinished() override {
        loads++;
        ScriptFacadeWebKit::OnLoadFinished();
    }
    // Clears the flag of the base class, so that VersionCheck can put several pages through one
    // facade and have each of them tested.
    void ResetVersionCheck() { VersionChecked = 0; }

    std::vector<std::string> events;
    int loads = 0;
};

// Answers the model's window requests with fixed values; only Navigate does real work. view is
// null until main has created the web view, so nothing may navigate before that.
class ProbeView : public ILauncherView {
  public:
    IBrowserControl *GetBrowserControl() override { return nullptr; }
    int Navigate(const char *address) override {
        webkit_web_view_load_uri(view, address);
        return 1;
    }
    int Close() override { return 1; }
    int Minimize() override { return 1; }
    int Restore() override { return 1; }
    int BeginMoveWindow() override { return 1; }
    int SetWindowSize(int, int) override { return 1; }
    int OpenNativeLogPage() override { return 1; }
    int OpenNativeDirectoryBrowserPage(const char *, char *, int) override { return 0; }
    WebKitWebView *view = nullptr;
};

// Keeps fatal errors and external addresses in lists for the checks, where a real launcher would
// show or open them. Both pointers are borrowed: the extension folder's text and the view must
// outlive the model.
class ProbeModel : public CLauncherModelGtk {
  public:
    ProbeModel(const char *folder, const char *extensions, ProbeView *view)
        : CLauncherModelGtk(folder), Extensions(extensions), View(view) {}
    // main never deletes the facade itself: it deletes the model and then expects the facade's
    // socket folder to be gone.
    ScriptFacade *CreateScriptFacade() override { return new ProbeFacade(this, Extensions); }
    ILauncherView *GetView() override { return View; }
    int OnFatalError(int32_t code, const char *, const char *text) override {
        // Code and text are joined as in "18:Unable to test version", the form the table in
        // VersionCheck compares with.
        fatal.push_back(std::to_string(code) + ":" + text);
        return 1;
    }
    int OpenExternalUrl(const char *text) override {
        external.push_back(text);
        return 1;
    }
    std::vector<std::string> fatal;
    std::vector<std::string> external;

  private:
    const char *Extensions;
    ProbeView *View;
};

// Carries the outcome from the callback to Eval. Done is separate from Text because an empty text
// is a valid result, as in ShutdownAnswers.
struct Evaluation {
    int Done = 0;
    std::string Text;
};

// The page's value of script as text ("<error>" when it threw).
std::string Eval(WebKitWebView *view, const char *script) {
    Evaluation evaluation;
    // The null world name runs the script in the page's own world, where it sees the page's
    // variables and QTRLauncher. The lambda captures nothing, as it has to convert to a plain C
    // callback; its state travels through the data pointer.
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject *object, GAsyncResult *result, gpointer data) {
            auto *e = static_cast<Evaluation *>(data);
            JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object),
                                                                         result, nullptr);
            if (value != nullptr) {
                // Converts as JavaScript's String() does, so a missing variable reads "undefined"
                // and a boolean "true". The text is allocated for the caller and freed here, and
                // the value's reference is dropped after it.
                char *text = jsc_value_to_string(value);
                e->Text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                e->Text = "<error>";
            }
            e->Done = 1;
        },
        &evaluation);
    // Other events are handled during this wait, so page calls, dialogs and ends of loads can all
    // reach the facade inside an Eval.
    PumpUntil([&] { return evaluation.Done == 1; });
    return evaluation.Text;
}

ScriptArgument Int(int value) {
    ScriptArgument a{};
    a.Type = SCRIPT_VALUE_INT;
    a.Value.Int = value;
    return a;
}

// The web processes of this program (children named WebKitWebProcess: /proc
// keeps the first 15 characters of a name).
std::vector<int> WebProcesses() {
    std::vector<int> pids;
    for (const auto &child : testsupport::ChildProcesses()) {
        if (child.Name == "WebKitWebProces")
            pids.push_back(child.Pid);
    }
    return pids;
}

const char kCommonScript[] = R"(<script>
window.calls = [];
function kinds(args) {
  return Array.from(args).map(function (a) {
    if (typeof a === 'number') return Number.isInteger(a) ? 'I' : 'D';
    if (a === 'TRUE' || a === 'FALSE') return 'B';
    return /^-?[0-9]+$/.test(a) ? 'N' : 'S';
  }).join('');
}
var answers = {__Patcher_reportpackageUpdateAvailable: 7, __Patcher_reportpackageAllowRestart: true,
               __Patcher_reportpackageMaintenance: false};
['__Launcher_reportlauncherSettingsChanged', '__Launcher_reportlauncherLog',
 '__Launcher_reportlauncherError', '__Patcher_reportpackageUpdateAvailable',
 '__Patcher_reportpackageAllowRestart', '__Patcher_reportpackagePerformRestart',
 '__Patcher_reportpackageMaintenance', '__Patcher_reportpackageStatus',
 '__Patcher_reportpackageListStatus', '__Downloader_reportdownloadStatus'].forEach(function (n) {
  window[n] = function () { calls.push(n + ':' + kinds(arguments)); return answers[n]; };
});
window.seenAtStart = typeof QTRLauncher + ' ' + typeof document.QTRLauncher;
window.firstCall = QTRLauncher.XRBLauncher_ReturnBool('yesFirst');
function shapes() {
  var Q = QTRLauncher;
  window.shapeResults = [Q.XRBLauncher_ReturnBool(), Q.XRBLauncher_ReturnBool('yesNoParams'),
    Q.XRBLauncher_ReturnBool('yesParams', 'string:a|int:5|bool:yes'),
    Q.XRBLauncher_ReturnBool('yesA', 'b', 'c'), Q.XRBLauncher_ReturnBool(5),
    Q.XRBLauncher_ReturnBool('yesNum', 7),
    Q.XRBLauncher_ReturnBool('yesLong', 'string:' + 'x'.repeat(70000)),
    Q.XRBLauncher_ReturnBool('yesUtf', 'string:caf\u00e9\u20ac\ud83d\ude00'),
    Q.XRBLauncher_ReturnBool('no')].join(',');
  window.textResults = [Q.XRBLauncher_ReturnSettings('getSettings'),
    Q.XRBLauncher_ReturnString('openNativeDirectoryBrowserPage', 'string:/x'),
    Q.XRBLauncher_ReturnPackageOptions('getPackageOptions', 'string:p'),
    Q.XRBLauncher_ReturnString(), typeof Q.XRBLauncher_ReturnString('x')].join('|');
  return 1;
}
function aInt() { return 5; }
function aTrue() { return true; }
function aFalse() { return false; }
function aText() { return '5'; }
function aFraction() { return 2.5; }
function aNothing() {}
function aOver() { return 2147483648; }
function aLowest() { return -2147483648; }
function aThrow() { throw new Error('thrown'); }
function aHang() { for (;;) {} }
function level(n) { return QTRLauncher.XRBLauncher_ReturnBool('yesDown', 'int:' + n) ? n * 10 : -1; }
function pageStart() { window.pageChain = level(1); }
function dialogs() {
  alert('hello');
  var c = confirm('sure?');
  var p = prompt('name?', 'default');
  window.dialogResult = c + ':' + p;
  return 7;
}
function echo() { window.echoed = kinds(arguments) + ':' + Array.from(arguments).join('|'); return 1; }
</script>)";

// version is pasted in as a JavaScript expression: 5 makes the page answer a number, '5' in quotes
// a text, and an empty string leaves the function out altogether. VersionCheck relies on all
// three.
std::string Page(const std::string &version, const std::string &body = "") {
    std::string versionScript =
        version.empty()
            ? ""
            : "<script>function __Launcher_getVersion() { return " + version + "; }</script>";
    return "<!DOCTYPE html><html><head><meta charset='utf-8'>" + std::string(kCommonScript) +
           versionScript + "</head><body>" + body + "</body></html>";
}

// The state all steps share. They run one after the other on the same view and facade, so each
// inherits the page, the events and the wait limit its predecessor left. The model is deleted by
// main while view, which it points to, is still alive.
struct Probe {
    testsupport::TempDir folder;
    ProbeView view;
    ProbeModel *model = nullptr;
    ProbeFacade *facade = nullptr;
    testsupport::ConsoleCapture log;

    // Loads address through the facade and waits for its document.
    bool Load(const char *address) {
        // Read before navigating, so that a load that ends quickly is not missed. The loading
        // state is asked as well, because an earlier, cancelled load may still report its end
        // while the new one is under way.
        int before = facade->loads;
        if (facade->Navigate(address, 0) != 1)
            return false;
        return PumpUntil(
            [&] { return facade->loads > before && !webkit_web_view_is_loading(view.view); });
    }
    // Answers 1 when the page function gave a usable result and 0 otherwise; result is meaningful
    // only with 1.
    int Call(const char *name, ScriptResult *result, const ScriptArgument *arguments = nullptr,
             int count = 0) {
        return facade->ExecuteWithResult(name, arguments, count, result);
    }
};

// Has to come first: it expects the event list to begin with the call made by the first page's
// inline script.
void FirstScriptAndVersion(Probe &p) {
    Check(p.Load("skin/index.html"), "the skin page loads");
    WebKitWebView *view = p.view.view;
    Check(Eval(view, "window.seenAtStart") == "object object",
          "the first inline script sees QTRLauncher on the window and the document",
          Eval(view, "window.seenAtStart"));
    // The emptiness test guards the access to the first event. Both ends are checked: the page got
    // true, and the responder saw a call without parameters.
    Check(Eval(view, "String(window.firstCall)") == "true" && !p.facade->events.empty() &&
              p.facade->events[0] == "yesFirst()",
          "a call from the first inline script reaches the responder");
    Check(p.model->fatal.empty(), "version 5 is accepted",
          p.model->fatal.empty() ? "" : p.model->fatal[0]);
}

// The page makes all the calls in one go and keeps the answers in two variables. They are read
// with Eval afterwards because a page function can hand back only an int or a bool.
void ArgumentShapes(Probe &p) {
    p.facade->events.clear();
    ScriptResult result{};
    Check(p.Call("shapes", &result) == 1, "the page function making every call shape answers");
    std::string shapes = Eval(p.view.view, "window.shapeResults");
    // In the order of the calls: no argument at all, a name alone, a name with parameters, three
    // arguments, a number as name, a number as parameters, the over-long text, the UTF-8 text, and
    // a well-shaped call which the responder itself refuses. The last false therefore differs from
    // the others: that call did arrive.
    Check(shapes == "false,true,true,false,false,false,true,true,false",
          "0 to 3 arguments, non-strings, over-long and UTF-8 texts get their answers", shapes);
    std::string seen;
    for (const std::string &e : p.facade->events)
        seen += e + ";";
    // An over-long text arrives cut to its first 127 bytes.
    Check(seen == "yesNoParams();yesParams(S:a,I:5,B:1);yesLong(S:" + std::string(127, 'x') +
                      ");yesUtf(S:caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80);no();",
          "only well-shaped calls reach the responder, long texts cut, UTF-8 intact", seen);
    std::string texts = Eval(p.view.view, "window.textResults");
    // The empty field before the last bar is the answer to the call without arguments. The last
    // field is the result of typeof, which shows that a name alone still gets a text.
    Check(texts == "settings:\xC3\xA9\xE2\x82\xAC|string:openNativeDirectoryBrowserPage|options:1:"
                   "0||string",
          "the three string methods answer their texts, a bad shape answers \"\"", texts);
}

// Runs one page function per kind of answer. Type and Value matter only in rows with Made 1.
// Nothing is converted to fit: the text '5' and the fraction 2.5 are refused, and so is
// 2147483648, one above the largest int, while the lowest int is accepted.
void AnswerTypes(Probe &p) {
    const struct {
        const char *Name;
        int Made;
        int Type;
        int Value;
    } cases[] = {
        {"aInt", 1, SCRIPT_VALUE_INT, 5},     {"aTrue", 1, SCRIPT_VALUE_BOOL, 1},
        {"aFalse", 1, SCRIPT_VALUE_BOOL, 0},  {"aLowest", 1, SCRIPT_VALUE_INT, INT_MIN},
        {"aText", 0, SCRIPT_VALUE_INT, 0},    {"aFraction", 0, SCRIPT_VALUE_INT, 0},
        {"aNothing", 0, SCRIPT_VALUE_INT, 0}, {"aOver", 0, SCRIPT_VALUE_INT, 0},
        {"aThrow", 0, SCRIPT_VALUE_INT, 0},   {"aMissing", 0, SCRIPT_VALUE_INT, 0},
    };
    for (const auto &c : cases) {
        ScriptResult result{};
        int made = p.Call(c.Name, &result);
        // The result is compared only if the call was made; the detail shows it in both cases.
        Check(made == c.Made && (!made || (result.Type == c.Type && result.Value == c.Value)),
              std::string("answer of ") + c.Name,
              std::to_string(made) + " " + std::to_string(result.Type) + " " +
                  std::to_string(result.Value));
    }
    Check(p.log.Contains("ScriptFacadeWebKit::Execute() error.  improper return type [aText]"),
          "a text answer logs an improper return type");
    Check(p.log.Contains("ScriptFacadeWebKit::Execute() error.  invoke error [aThrow]"),
          "a throwing function logs an invoke error");
    Check(p.log.Contains("ScriptFacadeWebKit::Execute() error.  unable to get function [aMissing]"),
          "a missing function logs that it is missing");
    // This call does not wait for the page, so its log line has to be waited for. The name differs
    // from aMissing above, whose line is already in the log and would meet the condition at once.
    p.facade->ExecuteNoResult("aMissingLater", nullptr, 0);
    Check(PumpUntil([&] {
              return p.log.Contains(
                  "ScriptFacadeWebKit::Execute() error.  unable to get function [aMissingLater]");
          }),
          "a missing function called without a wanted result is logged when the page answers");
    // Only the first element is given here; the other four start zeroed and are filled in below,
    // one for each remaining type.
    ScriptArgument arguments[5] = {Int(-3)};
    arguments[1].Type = SCRIPT_VALUE_DOUBLE;
    arguments[1].Value.Double = 1.5;
    arguments[2].Type = SCRIPT_VALUE_BOOL;
    arguments[2].Value.Bool = 1;
    arguments[3].Type = SCRIPT_VALUE_NUMERIC;
    arguments[3].Value.Numeric = 1234567890123LL;
    arguments[4].Type = SCRIPT_VALUE_STRING;
    // The byte FF can never occur in UTF-8. It is expected to arrive as the replacement character
    // U+FFFD, the bytes EF BF BD, with the valid letter before it untouched.
    arguments[4].Value.Text = "caf\xC3\xA9 \xFF";
    ScriptResult result{};
    p.Call("echo", &result, arguments, 5);
    std::string echoed = Eval(p.view.view, "window.echoed");
    Check(echoed == "IDBNS:-3|1.5|TRUE|1234567890123|caf\xC3\xA9 \xEF\xBF\xBD",
          "arguments arrive as int, double, \"TRUE\", decimal text and valid UTF-8", echoed);
}

// Follows one chain from both ends: level(1) asks "yesDown" with 1, the responder calls level(2),
// that asks with 2, the responder calls level(3), and the answer to 3 ends it. On the way back the
// levels return 30, 20 and 10.
void Reentrancy(Probe &p) {
    p.facade->events.clear();
    ScriptResult result{};
    ScriptArgument one = Int(1);
    int made = p.Call("level", &result, &one, 1);
    std::string seen;
    for (const std::string &e : p.facade->events)
        seen += e + ";";
    Check(made == 1 && result.Value == 10 && seen == "level3=30;level2=20;",
          "program -> page -> program three levels deep",
          std::to_string(result.Value) + " " + seen);
    p.facade->events.clear();
    // Started without waiting, so the page's first call comes in from the main loop and not from
    // within a waiting ExecuteWithResult as above. pageChain is set when the whole chain has
    // returned.
    p.facade->ExecuteNoResult("pageStart", nullptr, 0);
    PumpUntil([&] { return Eval(p.view.view, "String(window.pageChain)") == "10"; });
    seen.clear();
    for (const std::string &e : p.facade->events)
        seen += e + ";";
    Check(Eval(p.view.view, "String(window.pageChain)") == "10" && seen == "level3=30;level2=20;",
          "page -> program -> page three levels deep", seen);
}

void Dialogs(Probe &p) {
    // A limit the page's own work stays well within on a busy machine; the
    // dialogs are held open until the call has lasted longer than it, which
    // they may, as time in a dialog does not count against the wait.
    const int limit = 20000;
    std::vector<std::string> shown;
    // Set right before the call below; the hook measures from it.
    int64_t called = 0;
    // Takes the place of a user. The types are recorded as numbers, 0 for alert, 1 for confirm and
    // 2 for prompt; returning 1 accepts, and the text given for the prompt is what the page gets
    // back.
    p.facade->SetDialogHook([&](int type, const char *message, std::string *text) {
        shown.push_back(std::to_string(type) + ":" + message);
        if (type == SCRIPT_DIALOG_PROMPT)
            *text = "typed";
        // Measured from the start of the call and not of the dialog: the alert is held until 20.5
        // seconds have passed, and the two later dialogs then return at once.
        PumpUntil([&] { return g_get_monotonic_time() - called > (limit + 500) * 1000LL; });
        return 1;
    });
    p.facade->SetWaitLimit(limit);
    ScriptResult result{};
    called = g_get_monotonic_time();
    int made = p.Call("dialogs", &result);
    // Back to the limit main has set, for the steps that follow.
    p.facade->SetWaitLimit(kWaitSeconds * 1000);
    std::string seen;
    for (const std::string &s : shown)
        seen += s + ";";
    // The 7 is returned after the last dialog, so getting it shows that the call was not given up
    // although it outlasted the limit.
    Check(made == 1 && result.Value == 7 && seen == "0:hello;1:sure?;2:name?;",
          "alert, confirm and prompt during a wait are answered natively", seen);
    Check(Eval(p.view.view, "window.dialogResult") == "true:typed",
          "the page gets the dialogs' answers", Eval(p.view.view, "window.dialogResult"));
}

// Drives the model as the engine would, one report after the other. The page's stubs note what
// arrives, and one comparison at the end covers names, order and argument types together.
void PageFunctions(Probe &p) {
    // Drops the calls noted since the page was loaded, as the wait below counts to exactly ten.
    Eval(p.view.view, "window.calls = []; 0");
    ProbeModel &m = *p.model;
    m.OnLog("12:00", "log text");
    m.OnError(1, "12:01", "error text");
    PatcherVersionCheckRecord check{};
    check.PackageType = 1;
    Zyl_StrCopy(check.CurrentName, "old", sizeof(check.CurrentName));
    check.CurrentVersion = 3;
    Zyl_StrCopy(check.TargetName, "new", sizeof(check.TargetName));
    check.TargetVersion = 4;
    // Passed by pointer and overwritten with the page's answer: it goes in as 4 and comes back as
    // 7.
    int32_t target = 4;
    m.OnPackageUpdateAvailable("game", &target, check);
    int32_t allow = 1;
    m.OnPackageAllowRestart("game", &allow);
    m.OnPackagePerformRestart();
    PatcherMaintenanceRecord maintenance{};
    Zyl_StrCopy(maintenance.MaintenanceUrl, "http://maintenance.example/",
                sizeof(maintenance.MaintenanceUrl));
    Zyl_StrCopy(maintenance.AdditionalInfo, "info", sizeof(maintenance.AdditionalInfo));
    m.OnPackageMaintenance("game", maintenance);
    PatcherPackageStatus status{};
    status.State = 2;
    Zyl_StrCopy(status.CurrentName, "cur", sizeof(status.CurrentName));
    Zyl_StrCopy(status.TargetName, "tgt", sizeof(status.TargetName));
    // The rates are fractions on purpose: the page would class a whole value such as 2.0 as I, and
    // the expected DDD would not match.
    status.PeakRate = 1.5;
    status.AverageRate = 2.5;
    status.CurrentRate = 3.5;
    m.ReportPackageStatus("game", status);
    PatcherPackageListStatusRecord list{};
    Zyl_StrCopy(list.ListName, "list", sizeof(list.ListName));
    Zyl_StrCopy(list.PackageName, "game", sizeof(list.PackageName));
    list.Status = status;
    m.ReportPackageListStatus(list);
    PatcherDownloadStatus download{};
    download.PeakRate = 1.5;
    download.AverageRate = 2.5;
    download.CurrentRate = 3.5;
    m.ReportDownloadStatus("dl", download);
    // Changes one setting and hands the record back, which brings the tenth and last page call.
    CSettings settings = m.GetSettings();
    settings.P2PEnabled = 1;
    m.SetSettings(settings);
    // Calls that do not wait for the page may still be on their way when the model's methods have
    // returned, so all ten are awaited before the list is read.
    PumpUntil([&] { return Eval(p.view.view, "String(calls.length)") == "10"; });
    std::string calls = Eval(p.view.view, "calls.join(';')");
    Check(calls == "__Launcher_reportlauncherLog:SS;__Launcher_reportlauncherError:ISS;"
                   "__Patcher_reportpackageUpdateAvailable:SISISI;"
                   "__Patcher_reportpackageAllowRestart:S;__Patcher_reportpackagePerformRestart:;"
                   "__Patcher_reportpackageMaintenance:SSS;"
                   "__Patcher_reportpackageStatus:SISISIIIBNNNNNDDDNN;"
                   "__Patcher_reportpackageListStatus:SSIISISIIIBNNNNNDDDNN;"
                   "__Downloader_reportdownloadStatus:SIINNDDDNNN;"
                   "__Launcher_reportlauncherSettingsChanged:BBBNN",
          "every page function gets its argument types", calls);
    Check(target == 7 && allow == 1, "the update and restart answers reach the model",
          std::to_string(target) + " " + std::to_string(allow));
}

// Moves from the skin folder to a local server and looks at each stage at who gets the object. It
// leaves the view away from the skin pages; VersionCheck loads its own.
void FramesAndOrigins(Probe &p) {
    Check(p.Load("skin/frames.html"), "a page with an iframe loads");
    // The inner frame reports through a posted message, which may arrive after the outer page has
    // finished loading.
    PumpUntil([&] { return Eval(p.view.view, "String(window.innerSeen)") != "undefined"; });
    Check(Eval(p.view.view, "window.innerSeen") == "inner:undefined" &&
              Eval(p.view.view, "typeof QTRLauncher") == "object",
          "the object is in the main frame only", Eval(p.view.view, "String(window.innerSeen)"));
    Eval(p.view.view, "window.open('https://example.org/new'); 1");
    // The list is tested for emptiness before its last entry is read. The last entry is compared
    // because the link check below adds a second one.
    Check(PumpUntil([&] {
              return !p.model->external.empty() &&
                     p.model->external.back() == "https://example.org/new";
          }),
          "window.open opens the address in the user's browser instead");
    Eval(p.view.view, "var a = document.createElement('a'); a.href = 'https://example.org/link';"
                      " a.target = '_blank'; document.body.appendChild(a); a.click(); 1");
    Check(PumpUntil([&] {
              return !p.model->external.empty() &&
                     p.model->external.back() == "https://example.org/link";
          }),
          "a link to a new window opens in the user's browser instead");
    // Files below /files/ are sent as attachments of a binary type, which makes the view start a
    // download instead of showing a page.
    nettest::NginxServer nginx("location /files/ { default_type application/octet-stream;"
                               " add_header Content-Disposition attachment; }");
    if (!nginx.ok()) {
        Check(false, "nginx starts", nginx.error());
        return;
    }
    testsupport::WriteFile(nginx.root() + "/page.html", Page("5"));
    std::string own = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/page.html";
    Check(p.Load(own.c_str()), "a page of a navigated origin loads");
    Check(Eval(p.view.view, "typeof QTRLauncher") == "object",
          "a page of an origin the program navigated to has the object");
    Check(p.log.Contains("ScriptFacadeWebKit::Navigate() page over plain http [" + own + "]"),
          "a page over plain http is logged");
    // The same server and port under another host name. Origins compare the host as written, so
    // localhost is a different origin from 127.0.0.1.
    std::string other = "http://localhost:" + std::to_string(nginx.port()) + "/page.html";
    int before = p.facade->loads;
    // Loaded through WebKit directly. Going through the facade's Navigate would make this an
    // origin the program has navigated to, and the page would rightly get the object.
    webkit_web_view_load_uri(p.view.view, other.c_str());
    PumpUntil([&] {
        // The address is compared too, so that the question below is put to the new page and not
        // to the one before it.
        return p.facade->loads > before && !webkit_web_view_is_loading(p.view.view) &&
               other == webkit_web_view_get_uri(p.view.view);
    });
    Check(Eval(p.view.view, "typeof QTRLauncher") == "undefined",
          "a page of another origin has no object");
    ScriptResult result{};
    Check(p.Call("aInt", &result) == 0, "no page function is called on another origin");
    // Last: the cancelled load may still report its end while the next one starts.
    g_mkdir_with_parents((nginx.root() + "/files").c_str(), 0700);
    testsupport::WriteFile(nginx.root() + "/files/setup.bin", std::string(4096, 'x'));
    std::string file = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/files/setup.bin";
    webkit_web_view_load_uri(p.view.view, file.c_str());
    Check(PumpUntil([&] { return p.log.Contains("download of [" + file + "] cancelled"); }),
          "a download is cancelled and logged");
    // Lets the view come to rest, so that the next step's load does not overlap with the cancelled
    // one.
    PumpUntil([&] { return !webkit_web_view_is_loading(p.view.view); });
}

// Loads one page per kind of version answer and compares the first fatal error. In "[4/5]" the
// page's version comes first, then the expected one. The accepted page stands last, which leaves
// HangAndCrash with a working page.
void VersionCheck(Probe &p) {
    const struct {
        const char *Page;
        const char *Fatal;
    } cases[] = {
        {"skin/v4.html", "18:ScriptFacade version mismatch [4/5]"},
        {"skin/vtext.html", "18:Unable to test version"},
        {"skin/vnone.html", "18:Unable to test version"},
        {"skin/index.html", ""},
    };
    for (const auto &c : cases) {
        p.model->fatal.clear();
        // Without this the check would not be made anew for each page of the table.
        p.facade->ResetVersionCheck();
        p.Load(c.Page);
        std::string fatal = p.model->fatal.empty() ? "" : p.model->fatal[0];
        Check(fatal == c.Fatal, std::string("version check of ") + c.Page, fatal);
    }
}

void HangAndCrash(Probe &p) {
    // Short, because the hanging call below uses up the whole limit.
    p.facade->SetWaitLimit(1500);
    ScriptResult result{};
    int64_t start = g_get_monotonic_time();
    // Taken before the call, so that the reload is counted even if it ends before the wait for it
    // begins.
    int loadsBefore = p.facade->loads;
    int made = p.Call("aHang", &result);
    int64_t waited = (g_get_monotonic_time() - start) / 1000;
    // Given up by the program's own timer: no sooner than the limit, and the
    // bound above it is one only a program that never gives up reaches.
    Check(made == 0 && waited >= 1500 && waited < kWaitSeconds * 1000,
          "a page function that never returns fails after the limit",
          std::to_string(waited) + " ms");
    // The count of reloads is cumulative: 1 here and 2 after the crash below. A reload caused by
    // an earlier step would upset both checks.
    Check(PumpUntil([&] { return p.facade->loads > loadsBefore; }) &&
              p.facade->GetReloadCount() == 1,
          "the hung page is reloaded once", std::to_string(p.facade->GetReloadCount()));
    // The short limit was for the hang alone; the fresh page may need longer to answer on a busy
    // machine.
    p.facade->SetWaitLimit(kWaitSeconds * 1000);
    Check(p.Call("aInt", &result) == 1 && result.Value == 5, "the reloaded page answers");

    std::vector<int> pids = WebProcesses();
    Check(pids.size() >= 1, "the web process is found");
    loadsBefore = p.facade->loads;
    // All web processes of this program are killed, as the list does not tell which of them serves
    // the view. SIGKILL cannot be caught, so the process gets no chance to say goodbye on the
    // socket.
    for (int pid : pids)
        kill(pid, SIGKILL);
    Check(PumpUntil([&] { return p.facade->loads > loadsBefore; }) &&
              p.facade->GetReloadCount() == 2,
          "a killed web process's page is reloaded", std::to_string(p.facade->GetReloadCount()));
    Check(p.Call("aInt", &result) == 1 && result.Value == 5, "the page answers after the crash");
}

// A stand-in for a web process on the facade's socket.
class FakePageProcess {
  public:
    explicit FakePageProcess(const std::string &path) {
        // A sequenced packet socket keeps message boundaries: each send below arrives as one
        // packet, and one recv takes one packet.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies the ending zero as well; the path together with it has to fit into sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected = connect(fd, (sockaddr *)&address, sizeof(address)) == 0;
    }
    ~FakePageProcess() { close(fd); }
    // A copy would hold the same descriptor and close it a second time.
    FakePageProcess(const FakePageProcess &) = delete;
    FakePageProcess &operator=(const FakePageProcess &) = delete;
    // A message may be encoded into several chunks, each sent as a packet of its own. MSG_NOSIGNAL
    // matters because the facade may already have closed the connection: the send then fails
    // instead of ending the program with SIGPIPE.
    void Send(const BridgeMessage &message) {
        std::vector<std::vector<uint8_t>> chunks;
        Bridge_Encode(message, &chunks);
        for (const auto &chunk : chunks)
            send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    }
    // Goes around the encoder, for frames it would not produce.
    void SendRaw(const std::vector<uint8_t> &bytes) {
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Runs the main context until a message or the end of the connection
    // arrives (kWaitSeconds at most). 1 with a message, 0 closed, -1 nothing.
    int Receive(BridgeMessage *message) {
        int result = -1;
        // Room for the largest packet, a header and a full chunk; the part of a packet that does
        // not fit the buffer is lost.
        std::vector<uint8_t> buffer(BRIDGE_HEADER_SIZE + BRIDGE_CHUNK_MAX);
        PumpUntil([&] {
            // Must not block: the facade answers from the main context this same thread runs, so a
            // blocking recv would wait for an answer that could never be written.
            ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0)
                result = 0;
            // A packet that does not complete a message leaves the result at -1, and the wait goes
            // on.
            if (got > 0 && reader.Feed(buffer.data(), (size_t)got) == BRIDGE_FEED_MESSAGE) {
                *message = reader.Message();
                result = 1;
            }
            return result != -1;
        });
        return result;
    }

    int fd = -1;
    bool connected = false;
    BridgeReader reader;
};

BridgeMessage OfType(uint8_t type, uint32_t id = 0, const std::string &name = "") {
    BridgeMessage message;
    message.Type = type;
    message.Id = id;
    message.Name = name;
    return message;
}

// Connects to the facade's socket beside the real page, first without the secret and then with it,
// and ends by asking the live page again to show that none of this disturbed it.
void Socket(Probe &p) {
    const std::string &path = p.facade->GetSocketPath();
    std::string folder = path.substr(0, path.rfind('/'));
    struct stat info {};
    // The mask drops the file type bits and leaves the permissions.
    Check(stat(folder.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700,
          "the socket's folder is the user's alone");
    BridgeMessage message;
    std::string wrong = p.facade->GetToken();
    // Changes the first character only, so the length stays right and the secret is wrong by its
    // content alone.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    int closed = 0;
    // Three ways to open a connection badly: a wrong secret, none at all, and a call before any
    // greeting. Each has to end in a closed connection, hence the 3 below.
    for (const BridgeMessage &first :
         {OfType(BRIDGE_HELLO, 0, wrong), OfType(BRIDGE_HELLO), OfType(BRIDGE_CALL)}) {
        FakePageProcess rogue(path);
        rogue.Send(first);
        closed += rogue.connected && rogue.Receive(&message) == 0;
    }
    Check(closed == 3 && p.log.Contains("connection closed: not the page's process"),
          "a process without the secret is shut out");
    FakePageProcess broken(path);
    // The secret is right this time, so it is the frame sent next that closes the connection.
    broken.Send(OfType(BRIDGE_HELLO, 0, p.facade->GetToken()));
    broken.SendRaw({9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    Check(broken.Receive(&message) == 0 &&
              p.log.Contains("connection closed: unknown message type"),
          "a malformed frame closes its connection");
    FakePageProcess other(path);
    other.Send(OfType(BRIDGE_HELLO, 0, p.facade->GetToken()));
    BridgeMessage call = OfType(BRIDGE_CALL, 7);
    call.Code = BRIDGE_METHOD_BOOL;
    call.Values.resize(1);
    // The responder would answer true to a name starting with "yes", so the 0 below shows that the
    // call did not get that answer. The id 7 comes back with it and ties the answer to the call.
    call.Values[0].Text = "yesFromElsewhere";
    other.Send(call);
    Check(other.Receive(&message) == 1 && message.Type == BRIDGE_ANSWER && message.Id == 7 &&
              message.Code == 0,
          "a call from a process that is not the view's live one answers false");
    BridgeMessage ready = OfType(BRIDGE_READY, 8, "file:///etc/passwd");
    // Offset from the id of the view's own page, so that it names a different one.
    ready.Number = (int64_t)webkit_web_view_get_page_id(p.view.view) + 1000;
    other.Send(ready);
    Check(other.Receive(&message) == 1 && message.Type == BRIDGE_ADMIT && message.Code == 0,
          "a document of another page is not admitted");
    other.Send(OfType(BRIDGE_INVOKE, 9, "f"));
    Check(other.Receive(&message) == 0 &&
              p.log.Contains("connection closed: message of the wrong direction"),
          "a message only the program sends closes the connection");
    ScriptResult result{};
    Check(p.Call("aInt", &result) == 1 && result.Value == 5, "the live page goes on answering");
}

// Has to be the last step, as from here on neither side gets a real answer. The page is still
// loaded and keeps its object, so both directions can be tried.
void ShutdownAnswers(Probe &p) {
    p.facade->Shutdown();
    ScriptResult result{};
    Check(p.Call("aInt", &result) == 0, "no page function is called during shutdown");
    Check(Eval(p.view.view, "String(QTRLauncher.XRBLauncher_ReturnBool('yesLate'))") == "false" &&
              Eval(p.view.view, "QTRLauncher.XRBLauncher_ReturnString('x')") == "",
          "page calls during shutdown answer false and \"\"");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bridge_probe EXTENSION_FOLDER\n");
        // Distinct from 1, which stands for failed checks.
        return 2;
    }
    Zyl_Init("bridge_probe.log", ZYL_LOG_FORMAT_ALWAYS | ZYL_LOG_NO_MESSAGE_BOX);
    gtk_init(nullptr, nullptr);
    {
        // The block ends the life of the temporary folder, the log capture and the rest of Probe
        // before the totals are printed.
        Probe p;
        std::string skin = p.folder / "skin";
        g_mkdir_with_parents(skin.c_str(), 0700);
        testsupport::WriteFile(skin + "/index.html", Page("5"));
        testsupport::WriteFile(skin + "/v4.html", Page("4"));
        testsupport::WriteFile(skin + "/vtext.html", Page("'5'"));
        testsupport::WriteFile(skin + "/vnone.html", Page(""));
        testsupport::WriteFile(skin + "/frames.html",
                               Page("5", "<iframe src='inner.html'></iframe><script>"
                                         "addEventListener('message', function (e) {"
                                         " window.innerSeen = e.data; });</script>"));
        testsupport::WriteFile(
            skin + "/inner.html",
            "<script>parent.postMessage('inner:' + typeof QTRLauncher, '*');</script>");
        // The model gets the view object while its web view pointer is still null; it is filled in
        // below, before the first navigation.
        p.model = new ProbeModel(p.folder.path().c_str(), argv[1], &p.view);
        p.model->CreatePlatformObjects();
        // The cast holds because ProbeModel's CreateScriptFacade makes a ProbeFacade.
        p.facade = static_cast<ProbeFacade *>(p.model->GetScriptFacade());
        GtkWidget *window = gtk_offscreen_window_new();
        p.view.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        // Pages may open windows without a click, so the new-window rule is reached.
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(p.view.view), TRUE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(p.view.view));
        gtk_widget_show_all(window);
        // Attached and initialized before the first load, since the very first inline script
        // already expects the object.
        p.facade->AttachView(p.view.view);
        Check(p.facade->Initialize() == 1, "the bridge's socket is open");
        // A page function's answer is waited for as long as any other event
        // here: the launcher's own limit is for pages, not busy machines.
        p.facade->SetWaitLimit(kWaitSeconds * 1000);

        // The order matters: the first step needs an untouched event list, the steps up to
        // PageFunctions use the page it loads, VersionCheck brings a skin page back after the
        // server's pages, and the shutdown ends the bridge.
        FirstScriptAndVersion(p);
        ArgumentShapes(p);
        AnswerTypes(p);
        Reentrancy(p);
        Dialogs(p);
        PageFunctions(p);
        FramesAndOrigins(p);
        VersionCheck(p);
        HangAndCrash(p);
        Socket(p);
        ShutdownAnswers(p);

        // Copied before the model is deleted, since the facade can no longer be asked afterwards.
        // Cutting at the last slash leaves the folder.
        std::string socketFolder = p.facade->GetSocketPath();
        socketFolder.resize(socketFolder.rfind('/'));
        delete p.model;
        struct stat info {};
        Check(stat(socketFolder.c_str(), &info) != 0, "the socket's folder goes with the facade");
        // The window, and the web view in it, go after the model, so the view outlives the facade
        // attached to it.
        gtk_widget_destroy(window);
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
