// The page bridge against WebKit's own calls into the page, on one view under
// Xvfb, same run, best of five rounds each, interleaved:
//   call:   10,000 page calls of ReturnBool timed in the page, against 10,000
//           page calls of a script message handler that replies (each awaited
//           before the next), timed in the page the same way;
//   invoke: 10,000 calls of a 21-argument page function until the page has
//           counted them, against webkit_web_view_call_async_javascript_function
//           doing the same. Both from the program's first send to the page's count.
// Usage: bench_bridge call|invoke EXTENSION_FOLDER. Prints "OURS REFERENCE" in
// nanoseconds per call; exits 1 when a side did not complete its calls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/oshelper.h"
#include "core/zyl.h"
#include "frontend/scriptfacadewebkit.h"

namespace {

// Passed to the page as the number of calls to make or count, and used again as the divisor of
// each round's time, so the two stay in step when it changes.
const int kCalls = 10000;
const int kRounds = 5;

// Does nothing but keep its timer source alive. Because it never removes the source itself, the id
// is still valid when PumpUntil removes it.
gboolean WakeUp(gpointer) {
    return G_SOURCE_CONTINUE;
}

// Turns the default main loop until done() holds or the given seconds have passed. Each iteration
// may block until an event arrives, so a 50 ms timer wakes it and the deadline is noticed even
// when WebKit is silent. The result is a fresh done() test, so a condition met by the very last
// iteration still counts as success.
template <typename Done> bool PumpUntil(Done done, int seconds = 120) {
    int64_t end = g_get_monotonic_time() + (int64_t)seconds * 1000000;
    guint timer = g_timeout_add(50, WakeUp, nullptr);
    while (!done() && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
    return done();
}

// Answers every page call true at once (no command table: the bridge alone is
// measured); "done" marks the end of an invocation round.
class BenchFacade : public ScriptFacadeWebKit {
  public:
    explicit BenchFacade(const char *extensions) : ScriptFacadeWebKit(nullptr, extensions) {}
    // Runs for the timed pings of benchCalls as well as for the page's "done" message. The name
    // comparison is therefore part of the measured cost of a ping.
    int ReceiveScriptBool(const ScriptEvent *event) override {
        if (std::strcmp(event->Name, "done") == 0)
            done = 1;
        return 1;
    }
    void OnLoadFinished() override { loads++; }
    // Both fields are polled by PumpUntil conditions. loads only grows, while done is put back to
    // 0 by ResetCount before each invocation round.
    int loads = 0;
    int done = 0;
};

// Both timing functions return whole microseconds, or -1 unless every answer was true. The
// counting function accepts only calls that arrive with all 21 arguments, so a call that lost one
// leaves the count short. It reports "done" when the count equals the target set by reset.
const char kPage[] = R"(<!DOCTYPE html><html><head><script>
function benchCalls(n) {
  var start = performance.now(), yes = 0;
  for (var i = 0; i < n; i++) yes += QTRLauncher.XRBLauncher_ReturnBool('ping', 'int:1') ? 1 : 0;
  var elapsed = performance.now() - start;
  return yes === n ? Math.round(elapsed * 1000) : -1;
}
async function benchReplies(n) {
  var handler = window.webkit.messageHandlers.benchReply, start = performance.now(), yes = 0;
  for (var i = 0; i < n; i++) yes += (await handler.postMessage('ping')) === true ? 1 : 0;
  var elapsed = performance.now() - start;
  return yes === n ? Math.round(elapsed * 1000) : -1;
}
var counted = 0, target = 0;
function reset(n) { counted = 0; target = n; return 1; }
function __Patcher_reportpackageListStatus() {
  if (arguments.length === 21) counted++;
  if (counted === target) QTRLauncher.XRBLauncher_ReturnBool('done');
}
</script></head><body></body></html>)";

// Completion state shared with the asynchronous callbacks. ReplyRound uses Pending as a flag for
// its single call; AsyncFunctionRound counts it down from kCalls and collects errors in Failed.
struct Round {
    int Pending = 0;
    int Failed = 0;
};

// Answers every "benchReply" message true at once.
gboolean ReplyTrue(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                   gpointer) {
    // The answer must belong to the JavaScript context of the message. The reply keeps what it
    // needs, so the local reference is dropped afterwards, and TRUE tells WebKit that the message
    // was handled.
    JSCValue *yes = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
    webkit_script_message_reply_return_value(reply, yes);
    g_object_unref(yes);
    return TRUE;
}

// The page's own timing of 10,000 awaited "benchReply" messages, each answered
// by ReplyTrue. Nanoseconds per call.
double ReplyRound(WebKitWebView *view) {
    Round round;
    round.Pending = 1;
    // Stays negative when the call fails or yields no number, which the check after the wait then
    // treats as a failed round.
    double micros = -1;
    struct Call {
        Round *R;
        double *Micros;
    } call{&round, &micros};
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "n", "i", kCalls);
    // One asynchronous call starts the whole page loop. The function body awaits the promise of
    // benchReplies, so the callback receives the final number and not a promise. It runs from the
    // main loop turned by PumpUntil, which also serves the ReplyTrue signals that the page loop is
    // waiting for.
    webkit_web_view_call_async_javascript_function(
        view, "return await benchReplies(n);", -1, g_variant_dict_end(&arguments), nullptr, nullptr,
        nullptr,
        [](GObject *object, GAsyncResult *result, gpointer data) {
            auto *c = static_cast<Call *>(data);
            JSCValue *value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(object), result, nullptr);
            if (value != nullptr && jsc_value_is_number(value))
                *c->Micros = jsc_value_to_double(value);
            if (value != nullptr)
                g_object_unref(value);
            c->R->Pending = 0;
        },
        &call);
    if (!PumpUntil([&] { return round.Pending == 0; }) || micros <= 0)
        return -1;
    // Microseconds for the round become nanoseconds per call: 25 ms is reported as 25,000, and
    // 25,000 * 1000 / 10,000 gives 2,500 ns.
    return micros * 1000.0 / kCalls;
}

// The page's own timing of 10,000 ReturnBool calls. Nanoseconds per call.
double CallRound(BenchFacade *facade) {
    ScriptArgument count{};
    count.Type = SCRIPT_VALUE_INT;
    count.Value.Int = kCalls;
    ScriptResult result{};
    // The -1 that benchCalls returns for a wrong answer fails the same test as a call that could
    // not be executed.
    if (facade->ExecuteWithResult("benchCalls", &count, 1, &result) != 1 || result.Value <= 0)
        return -1;
    return (double)result.Value * 1000.0 / kCalls;
}

// The status record's 21 arguments as the model passes them.
void StatusArguments(ScriptArgument *arguments) {
    // The texts are handed out in turn to the string arguments only, starting again after the
    // fourth. The arguments keep pointers to these literals, which outlive the function.
    static const char *const kTexts[] = {"list", "game", "current", "target"};
    const int types[21] = {0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 4, 3, 3, 3, 3, 3, 2, 2, 2, 3, 3};
    int text = 0;
    for (int i = 0; i < 21; i++) {
        // Clears the whole value first, since only one member of it is set below. Types without a
        // branch of their own, bool included, take their index as an integer.
        arguments[i] = ScriptArgument{};
        arguments[i].Type = types[i];
        if (types[i] == SCRIPT_VALUE_STRING)
            arguments[i].Value.Text = kTexts[text++ % 4];
        else if (types[i] == SCRIPT_VALUE_DOUBLE)
            arguments[i].Value.Double = 1234.5;
        else if (types[i] == SCRIPT_VALUE_NUMERIC)
            arguments[i].Value.Numeric = 123456789012LL;
        else
            arguments[i].Value.Int = i;
    }
}

// Prepares an invocation round on both sides. done is cleared before the page is reset, so the end
// of an earlier round cannot finish this one. The return value is the status of the execution,
// with 1 for success, and not the 1 that the page function returns.
int ResetCount(BenchFacade *facade) {
    ScriptArgument n{};
    n.Type = SCRIPT_VALUE_INT;
    n.Value.Int = kCalls;
    ScriptResult result{};
    facade->done = 0;
    return facade->ExecuteWithResult("reset", &n, 1, &result);
}

double InvokeRound(BenchFacade *facade) {
    ScriptArgument arguments[21];
    StatusArguments(arguments);
    if (ResetCount(facade) != 1)
        return -1;
    // The clock starts after the reset, so that round trip is not part of the figure.
    int64_t start = g_get_monotonic_time();
    for (int i = 0; i < kCalls; i++)
        facade->ExecuteNoResult("__Patcher_reportpackageListStatus", arguments, 21);
    // The sends report nothing here, so completion is judged by the page alone. If one call is
    // lost the count never reaches 10,000, the wait runs out after 120 seconds and the round
    // fails.
    if (!PumpUntil([&] { return facade->done == 1; }))
        return -1;
    return (double)(g_get_monotonic_time() - start) * 1000.0 / kCalls;
}

// The same 21 values as WebKit's call arguments (names a0..a20).
GVariant *StatusVariant() {
    ScriptArgument arguments[21];
    StatusArguments(arguments);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (int i = 0; i < 21; i++) {
        char key[8];
        Zyl_FormatString(key, sizeof(key), "a%d", i);
        const ScriptArgument &a = arguments[i];
        // Numeric values travel as decimal text and bools as the text "TRUE", while the other
        // types keep a native variant type.
        GVariant *value = a.Type == SCRIPT_VALUE_STRING   ? g_variant_new_string(a.Value.Text)
                          : a.Type == SCRIPT_VALUE_DOUBLE ? g_variant_new_double(a.Value.Double)
                          : a.Type == SCRIPT_VALUE_NUMERIC
                              ? g_variant_new_string(std::to_string(a.Value.Numeric).c_str())
                          : a.Type == SCRIPT_VALUE_BOOL ? g_variant_new_string("TRUE")
                                                        : g_variant_new_int32(a.Value.Int);
        g_variant_builder_add(&builder, "{sv}", key, value);
    }
    // A new variant is floating and would be consumed by its first user. Sinking it gives the
    // caller a real reference, so one dictionary can serve every call of every round until main
    // releases it.
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

double AsyncFunctionRound(BenchFacade *facade, WebKitWebView *view, GVariant *values) {
    // The parameter names must match the keys made by StatusVariant, because WebKit binds the
    // dictionary entries to the body by name.
    static const char kBody[] =
        "__Patcher_reportpackageListStatus(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, "
        "a13, a14, a15, a16, a17, a18, a19, a20); return 1;";
    if (ResetCount(facade) != 1)
        return -1;
    Round round;
    round.Pending = kCalls;
    int64_t start = g_get_monotonic_time();
    for (int i = 0; i < kCalls; i++) {
        webkit_web_view_call_async_javascript_function(
            view, kBody, -1, values, nullptr, nullptr, nullptr,
            [](GObject *object, GAsyncResult *result, gpointer data) {
                auto *r = static_cast<Round *>(data);
                JSCValue *value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(object), result, nullptr);
                // A null value means that the call failed or the script threw. One such call is
                // enough to reject the whole round.
                r->Failed |= value == nullptr;
                if (value != nullptr)
                    g_object_unref(value);
                r->Pending--;
            },
            &round);
    }
    // Waits for the page's count and also for every completion callback, since each of them writes
    // to the local round. The measured time ends when both have happened.
    if (!PumpUntil([&] { return facade->done == 1 && round.Pending == 0; }) || round.Failed)
        return -1;
    return (double)(g_get_monotonic_time() - start) * 1000.0 / kCalls;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || (std::strcmp(argv[1], "call") != 0 && std::strcmp(argv[1], "invoke") != 0)) {
        std::fprintf(stderr, "usage: bench_bridge call|invoke EXTENSION_FOLDER\n");
        return 2;
    }
    Zyl_Init("bench.log", ZYL_LOG_NO_MESSAGE_BOX);
    gtk_init(nullptr, nullptr);
    char folder[1024] = "";
    Zyl_GetModuleDirectory(folder, sizeof(folder));
    std::string pageFolder = std::string(folder) + "/bridge_page";
    g_mkdir_with_parents(pageFolder.c_str(), 0700);
    if (!g_file_set_contents((pageFolder + "/index.html").c_str(), kPage, -1, nullptr)) {
        std::fprintf(stderr, "bench_bridge: cannot write the page\n");
        return 1;
    }
    // Sinking the floating reference keeps the view owned here until the window takes it, which is
    // why the failure path below must release it.
    WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(view);
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::benchReply",
                     G_CALLBACK(ReplyTrue), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, "benchReply", nullptr)) {
        std::fprintf(stderr, "bench_bridge: cannot register the reply handler\n");
        g_object_unref(view);
        return 1;
    }
    auto *facade = new BenchFacade(argv[2]);
    GtkWidget *window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_unref(view); // the window holds it now
    gtk_widget_show_all(window);
    facade->AttachView(view);
    int status = 1;
    // The steps depend on each other and stop at the first failure. The rounds may start only
    // after the load has finished, because they call functions that the page's script defines.
    if (facade->Initialize() == 1 && facade->Navigate("bridge_page/index.html", 0) == 1 &&
        PumpUntil([&] { return facade->loads > 0; }, 60)) {
        int call = std::strcmp(argv[1], "call") == 0;
        GVariant *values = StatusVariant();
        // Larger than any real time, so the first round always replaces it. A failed round's -1
        // can also end up in the minimum, but then nothing is printed.
        double ours = 1e300, reference = 1e300;
        int failed = 0;
        for (int round = 0; round < kRounds && !failed; round++) {
            double o = call ? CallRound(facade) : InvokeRound(facade);
            double r = call ? ReplyRound(view) : AsyncFunctionRound(facade, view, values);
            failed = o <= 0 || r <= 0;
            ours = std::min(ours, o);
            reference = std::min(reference, r);
        }
        g_variant_unref(values);
        if (!failed) {
            std::printf("%.1f %.1f\n", ours, reference);
            status = 0;
        } else {
            std::fprintf(stderr, "bench_bridge %s: a round did not complete its calls\n", argv[1]);
        }
    } else {
        std::fprintf(stderr, "bench_bridge: the page did not load\n");
    }
    // Deleted before the window is destroyed, so the view it was attached to still exists while
    // its destructor runs.
    delete facade;
    gtk_widget_destroy(window);
    return status;
}
