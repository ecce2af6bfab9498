// The program's side of the page bridge on WebKitGTK: the private socket and
// its connections (one GLib source each, allowed to recurse, reading without
// blocking), page calls handed to the ScriptDispatcher, page function calls
// matched to their results by id, and the view's loads, dialogs and crashes.
#include "frontend/scriptfacadewebkit.h"

#include "core/oshelper.h"
#include "core/zyl.h"
#include "frontend/bridgeframe.h"
#include "frontend/frontendlog.h"
#include "frontend/launchermodel.h"
#include "frontend/launcherview.h"
#include "frontend/scriptdispatcher.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

// One web process's connection.
struct BridgeConnection {
    // -1 once Close has run.
    int Fd = -1;
    // Close destroys and unreferences both sources; WatchFd returned them with a reference of
    // their own.
    GSource *Source = nullptr;      // reads
    GSource *WriteSource = nullptr; // while Outgoing is not empty
    BridgeReader Reader;
    // One element per datagram, sent from the front. A chunk leaves the queue only after it has
    // gone out whole.
    std::deque<std::vector<uint8_t>> Outgoing;
    // Set by the first message, which must be a BRIDGE_HELLO carrying the token; anything else
    // closes the connection.
    int Authenticated = 0;
    int Admitted = 0; // its current document has the page object
    // Outlives the removal from Connections: code further up the stack may still hold the object,
    // and the read, write and wait loops test this flag to stop.
    int Closed = 0;
};

namespace {

// The line that tells why a page function call to name came to nothing.
std::string OutcomeText(int outcome, const char *name) {
    // Each line must keep the words "ScriptFacadeWebKit::Execute() error.", which
    // IsCallFailureLine looks for. The default line leaves out the name, so calls made without a
    // page share one line and LogFailure logs it once.
    switch (outcome) {
    case BRIDGE_OUTCOME_OTHER:
        return std::string("ScriptFacadeWebKit::Execute() error.  improper return type [") + name +
               "]";
    case BRIDGE_OUTCOME_MISSING:
        return std::string("ScriptFacadeWebKit::Execute() error.  unable to get function [") +
               name + "]";
    case BRIDGE_OUTCOME_THREW:
        return std::string("ScriptFacadeWebKit::Execute() error.  invoke error [") + name + "]";
    default:
        return "ScriptFacadeWebKit::Execute() error.  unable to retrieve document";
    }
}

// The origin of an http or https URI as "scheme://host:port", or "".
std::string OriginOf(const char *uri) {
    GUri *parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr)
        return "";
    std::string origin;
    const char *scheme = g_uri_get_scheme(parsed);
    const char *host = g_uri_get_host(parsed);
    if (host != nullptr &&
        (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0)) {
        int port = g_uri_get_port(parsed);
        int https = g_ascii_strcasecmp(scheme, "https") == 0;
        if (port < 0)
            port = https ? 443 : 80;
        char *lower = g_ascii_strdown(host, -1);
        origin = std::string(https ? "https" : "http") + "://" + lower + ":" + std::to_string(port);
        g_free(lower);
    }
    g_uri_unref(parsed);
    return origin;
}

ScriptFacadeWebKit *FacadeOf(gpointer data) {
    return static_cast<ScriptFacadeWebKit *>(data);
}

// WebKit reports a finish after a failed load too, so OnLoadFailed only notes the error and
// OnLoadFinished judges the load.
void OnLoadChanged(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED)
        FacadeOf(data)->OnLoadStarted();
    else if (event == WEBKIT_LOAD_FINISHED)
        FacadeOf(data)->OnLoadFinished();
}

gboolean OnLoadFailedSignal(WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error,
                            gpointer data) {
    // A load replaced by another one has not failed: the other one goes on.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        FacadeOf(data)->OnLoadFailed(uri, error != nullptr ? error->message : "load failed");
    // FALSE lets the web view's own handling of the failure go on.
    return FALSE;
}

gboolean OnFirstLoadTimer(gpointer data) {
    // Returning G_SOURCE_REMOVE ends this source, so the called method must clear FirstLoadTimer
    // first and may then store the id of a new source there.
    FacadeOf(data)->OnFirstLoadDeadline();
    return G_SOURCE_REMOVE;
}

gboolean OnFirstLoadJudged(gpointer data) {
    FacadeOf(data)->OnFirstLoadLate();
    return G_SOURCE_REMOVE;
}

void OnTerminated(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
    FacadeOf(data)->OnWebProcessTerminated((int)reason);
}

gboolean OnDialog(WebKitWebView *, WebKitScriptDialog *dialog, gpointer data) {
    int type = SCRIPT_DIALOG_ALERT;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    // Leaving a page that asks for confirmation is put to the user as an ordinary confirm dialog.
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        type = SCRIPT_DIALOG_CONFIRM;
        break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        type = SCRIPT_DIALOG_PROMPT;
        break;
    default:
        break;
    }
    // Only a prompt dialog has a default text; WebKit's getter may not be called for the other
    // types.
    const char *defaultText =
        type == SCRIPT_DIALOG_PROMPT ? webkit_script_dialog_prompt_get_default_text(dialog) : "";
    std::string text;
    int confirmed = 0;
    FacadeOf(data)->OnScriptDialog(type, webkit_script_dialog_get_message(dialog), defaultText,
                                   &text, &confirmed);
    // The answer has to be set on the dialog before the handler returns. A cancelled prompt gets a
    // null text, which the script sees as null rather than as an empty string.
    if (type == SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, confirmed == 1);
    else if (type == SCRIPT_DIALOG_PROMPT)
        webkit_script_dialog_prompt_set_text(dialog, confirmed == 1 ? text.c_str() : nullptr);
    return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView *, WebKitPolicyDecision *decision,
                        WebKitPolicyDecisionType type, gpointer data) {
    // FALSE leaves ordinary navigation and responses to the web view's default decision. Only
    // requests for a new window are taken over: ignored here and handed to the user's programs.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (uri != nullptr)
        FacadeOf(data)->OnNewWindow(uri);
    return TRUE;
}

// window.open asks for a view of its own: the address goes to the user's browser.
GtkWidget *OnCreate(WebKitWebView *, WebKitNavigationAction *action, gpointer data) {
    WebKitURIRequest *request = webkit_navigation_action_get_request(action);
    const char *uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && uri[0] != 0)
        FacadeOf(data)->OnNewWindow(uri);
    // A null widget means that no new view is made.
    return nullptr;
}

// Connected to the context rather than to the view, so it cancels downloads of any view that
// shares the context.
void OnDownload(WebKitWebContext *, WebKitDownload *download, gpointer) {
    WebKitURIRequest *request = webkit_download_get_request(download);
    Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: download of [%s] cancelled",
                 request != nullptr ? webkit_uri_request_get_uri(request) : "");
    webkit_download_cancel(download);
}

void OnInitializeExtensions(WebKitWebContext *context, gpointer data) {
    // Runs when WebKit is about to start a web process. The socket path and the token travel to
    // the extension as its start data; Handle later expects that same token in the first message.
    auto *pair = static_cast<std::pair<std::string, std::string> *>(data);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(ss)", pair->first.c_str(), pair->second.c_str()));
}

gboolean OnListenReadable(gint, GIOCondition, gpointer data) {
    FacadeOf(data)->OnAccept();
    return G_SOURCE_CONTINUE;
}

// Raw pointers are enough here: Connections keeps the connection alive until Close, and Close
// destroys the sources that carry this record.
struct SourceData {
    ScriptFacadeWebKit *Facade;
    BridgeConnection *Connection;
};

gboolean OnConnectionReadable(gint, GIOCondition, gpointer data) {
    auto *source = static_cast<SourceData *>(data);
    source->Facade->OnReadable(source->Connection);
    return G_SOURCE_CONTINUE; // Close destroys the source
}

gboolean OnConnectionWritable(gint, GIOCondition, gpointer data) {
    auto *source = static_cast<SourceData *>(data);
    source->Facade->OnWritable(source->Connection);
    return G_SOURCE_CONTINUE;
}

GSource *WatchFd(int fd, GIOCondition condition, GUnixFDSourceFunc function, gpointer data,
                 GDestroyNotify destroy) {
    GSource *source = g_unix_fd_source_new(fd, condition);
    // Execute runs the main loop while it waits, possibly from inside a handler of this very
    // source. GLib blocks a source during its own dispatch unless it may recurse, and the awaited
    // result would then never be read.
    g_source_set_can_recurse(source, TRUE);
    g_source_set_callback(source, (GSourceFunc)(void (*)(void))function, data, destroy);
    g_source_attach(source, nullptr);
    // The caller owns the returned reference and must both destroy and unreference the source;
    // destroying it alone leaks it.
    return source;
}

void FreeSourceData(gpointer data) {
    // GLib holds the callback data until a running callback returns, so a Close from inside
    // OnReadable does not free the record while it is in use.
    delete static_cast<SourceData *>(data);
}

gboolean WakeUp(gpointer) {
    // Does nothing by itself: its firing ends a blocking main loop iteration, so Execute gets to
    // look at its deadline even when nothing else happens.
    return G_SOURCE_CONTINUE;
}

// The ports the web view will not connect to (the Fetch standard's "bad
// ports"): a load there never starts, so nothing would ever report it.
int IsRefusedPort(int port) {
    static const int kRefused[] = {
        1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
        42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
        111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
        465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
        587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 5060,
        5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};
    for (int refused : kRefused)
        if (port == refused)
            return 1;
    return 0;
}

// The port of an http or https URI when the web view refuses it, else 0.
int RefusedPortOf(const std::string &uri) {
    if (OriginOf(uri.c_str()).empty())
        return 0;
    GUri *parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    int port = parsed != nullptr ? g_uri_get_port(parsed) : -1;
    if (parsed != nullptr)
        g_uri_unref(parsed);
    return IsRefusedPort(port) ? port : 0;
}

} // namespace

ScriptFacadeWebKit::ScriptFacadeWebKit(CLauncherModelScriptable *model, const char *extensionFolder,
                                       WebKitWebContext *context)
    : ScriptFacade(model), Context(context != nullptr ? context : webkit_web_context_get_default()),
      Dispatcher(new ScriptDispatcher(this)) {
    // The program folder comes from the model, or from the module's directory when there is no
    // model or it names none.
    char folder[1024] = "";
    if (model != nullptr)
        model->GetWorkingDirectory(folder, sizeof(folder));
    if (folder[0] == 0)
        Zyl_GetModuleDirectory(folder, sizeof(folder));
    ProgramFolder = folder;
    // The closing slash matters twice: Admits compares the folder as a prefix, where "/opt/app"
    // would also match "/opt/app2", and a relative address resolves against the folder only if its
    // URI ends in a slash.
    if (ProgramFolder.empty() || ProgramFolder.back() != '/')
        ProgramFolder += '/';
    std::string extensions =
        extensionFolder != nullptr ? std::string(extensionFolder) : ProgramFolder + "webext";
    webkit_web_context_set_web_extensions_directory(Context, extensions.c_str());

    // Half the token's size, because each byte becomes two hex digits: 0xA7 adds "a7". A failure
    // from here on returns before the listener is set, and Initialize tells from Listener whether
    // the set-up got through.
    unsigned char secret[BRIDGE_TOKEN_SIZE / 2];
    if (getrandom(secret, sizeof(secret), 0) != (ssize_t)sizeof(secret)) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: getrandom failed (%d)", errno);
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char byte : secret) {
        Token += kHex[byte >> 4];
        Token += kHex[byte & 15];
    }
    const char *runtime = g_getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is passed over for the temporary folder.
    std::string base = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_tmp_dir();
    std::string pattern = base + "/portico-bridge-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
    std::vector<char> made(pattern.begin(), pattern.end());
    made.push_back(0);
    if (mkdtemp(made.data()) == nullptr) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: mkdtemp [%s] failed (%d)",
                     pattern.c_str(), errno);
        return;
    }
    Folder = made.data(); // mkdtemp makes it 0700
    Path = Folder + "/bridge";
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // >= keeps one byte for the terminating zero, which the copy below includes.
    if (Path.size() >= sizeof(address.sun_path)) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: socket path too long [%s]",
                     Path.c_str());
        return;
    }
    std::memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
    // SOCK_SEQPACKET keeps datagram bounds, so one chunk sent is one chunk received. SOCK_NONBLOCK
    // lets OnAccept empty the queue and stop at EAGAIN.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof(address)) != 0 ||
        listen(fd, 8) != 0) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: socket [%s] failed (%d)",
                     Path.c_str(), errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    Listener = fd;
    ListenSource = WatchFd(fd, G_IO_IN, OnListenReadable, this, nullptr);
    // Owned by the signal connection: the lambda below deletes it when the handler is
    // disconnected.
    auto *pair = new std::pair<std::string, std::string>(Path, Token);
    InitHandler = g_signal_connect_data(
        Context, "initialize-web-extensions", G_CALLBACK(OnInitializeExtensions), pair,
        [](gpointer data, GClosure *) {
            delete static_cast<std::pair<std::string, std::string> *>(data);
        },
        (GConnectFlags)0);
    DownloadHandler = g_signal_connect(Context, "download-started", G_CALLBACK(OnDownload), this);
}

ScriptFacadeWebKit::~ScriptFacadeWebKit() {
    // Set first, so anything the teardown still sets off finds the facade closing: Execute refuses
    // and no page is reloaded.
    ShuttingDown = 1;
    StopFirstLoadTimer();
    if (View != nullptr) {
        // Disconnected before the reference is dropped: the view may live on in its window and
        // must not call a deleted facade.
        for (unsigned long handler : Handlers)
            g_signal_handler_disconnect(View, handler);
        g_object_unref(View);
        View = nullptr;
    }
    if (InitHandler != 0)
        g_signal_handler_disconnect(Context, InitHandler);
    if (DownloadHandler != 0)
        g_signal_handler_disconnect(Context, DownloadHandler);
    // Close takes the connection out of the list, which is what ends this loop.
    while (!Connections.empty())
        Close(Connections.back().get(), nullptr);
    Live.reset();
    if (ListenSource != nullptr) {
        g_source_destroy((GSource *)ListenSource);
        g_source_unref((GSource *)ListenSource);
    }
    if (Listener >= 0)
        close(Listener);
    // The socket file goes first, because rmdir removes only an empty folder.
    if (!Path.empty())
        unlink(Path.c_str());
    if (!Folder.empty())
        rmdir(Folder.c_str());
    Dispatcher->Release();
}

int ScriptFacadeWebKit::Initialize() {
    return Listener >= 0 ? 1 : 0;
}

int ScriptFacadeWebKit::AttachView(WebKitWebView *view) {
    // One view for the facade's lifetime; a second one is refused. The reference taken below lasts
    // until the destructor, and the handler ids are kept so that it can disconnect them.
    if (View != nullptr)
        return 0;
    View = view;
    g_object_ref(View);
    Handlers.push_back(g_signal_connect(View, "load-changed", G_CALLBACK(OnLoadChanged), this));
    Handlers.push_back(g_signal_connect(View, "load-failed", G_CALLBACK(OnLoadFailedSignal), this));
    Handlers.push_back(
        g_signal_connect(View, "web-process-terminated", G_CALLBACK(OnTerminated), this));
    Handlers.push_back(g_signal_connect(View, "script-dialog", G_CALLBACK(OnDialog), this));
    Handlers.push_back(g_signal_connect(View, "decide-policy", G_CALLBACK(OnDecidePolicy), this));
    Handlers.push_back(g_signal_connect(View, "create", G_CALLBACK(OnCreate), this));
    return 1;
}

void ScriptFacadeWebKit::Shutdown() {
    // From now on Execute returns 0, page calls are no longer dispatched and WaitForDocument gives
    // up. The connections stay open until the destructor.
    ShuttingDown = 1;
    StopFirstLoadTimer();
}

int ScriptFacadeWebKit::WaitForDocument() {
    // Runs the main loop in place, so other events are handled meanwhile and this can be reached
    // again from one of them. Besides success, a failed first load, Shutdown and a closing model
    // end the wait.
    while (!HasCompletedDocument() && !FirstLoadFailed && !ShuttingDown &&
           (Model == nullptr || Model->IsClosing() == 0))
        g_main_context_iteration(nullptr, TRUE);
    return HasCompletedDocument();
}

int ScriptFacadeWebKit::IsCallFailureLine(const char *text) const {
    return std::strstr(text, "ScriptFacadeWebKit::Execute() error.") != nullptr;
}

void ScriptFacadeWebKit::LogFailure(int outcome, const char *name) {
    std::string line = OutcomeText(outcome, name);
    // insert tells whether the line is new, so a repeated failure is logged once. OnLoadFinished
    // empties the set, and the next document's failures are logged afresh.
    if (LoggedFailures.insert(line).second)
        Frontend_Log(FRONTEND_LOG_WARNING, "%s", line.c_str());
}

int64_t ScriptFacadeWebKit::NowMs() const {
    // The monotonic clock counts microseconds and ignores changes of the system time, which would
    // otherwise stretch or cut Execute's deadline.
    return g_get_monotonic_time() / 1000;
}

// ---- navigation

int ScriptFacadeWebKit::ComposeUri(const char *programFolder, const char *address,
                                   std::string *uri) {
    uri->clear();
    const char *why = nullptr;
    // The copy with forward slashes serves the checks and relative addresses; an http or https
    // address is passed on as given.
    std::string path = address;
    for (char &c : path)
        if (c == '\\')
            c = '/';
    // The first character that cannot belong to a scheme. It marks one only if it is a colon after
    // a leading letter: "file:x" stops at 4 and is refused, while "a/b:c" stops at the slash and
    // stays relative.
    size_t schemeEnd =
        path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-");
    int web =
        Zyl_StrStartsWithNoCase(address, "http://") || Zyl_StrStartsWithNoCase(address, "https://");
    // The first matching reason wins. The folder's length counts only for relative addresses, and
    // before escaping.
    if (path.empty())
        why = "empty";
    else if ((web ? 0 : std::strlen(programFolder)) + path.size() > SCRIPT_ADDRESS_MAX)
        why = "longer than 1023 bytes";
    else if (web)
        *uri = address;
    else if (path[0] == '/')
        why = "absolute path";
    else if (schemeEnd != std::string::npos && schemeEnd > 0 && path[schemeEnd] == ':' &&
             g_ascii_isalpha(path[0]))
        why = "scheme other than http or https";
    if (why == nullptr && !web) {
        char *base = g_filename_to_uri(programFolder, nullptr, nullptr);
        // Reserved characters and '%' pass through, so a query and existing escapes survive, while
        // a space is escaped: "a b.htm?x=1" becomes "a%20b.htm?x=1".
        char *escaped = g_uri_escape_string(path.c_str(), "!$&'()*+,;=:@/?#%", FALSE);
        char *resolved = base != nullptr
                             ? g_uri_resolve_relative(base, escaped, G_URI_FLAGS_NONE, nullptr)
                             : nullptr;
        if (resolved == nullptr)
            why = "not a URI reference";
        else
            *uri = resolved;
        // g_free takes null, so the failed cases need no branches of their own.
        g_free(resolved);
        g_free(escaped);
        g_free(base);
    }
    if (why != nullptr) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit::Navigate() refused [%.200s]: %s",
                     address, why);
        return 0;
    }
    return 1;
}

int ScriptFacadeWebKit::Navigate(const char *address, int external) {
    // The base class uses Model without a check, so the external case is refused here when there
    // is none.
    if (external == 1)
        return Model != nullptr ? ScriptFacade::Navigate(address, external) : 0;
    std::string folder = ProgramFolder;
    if (folder.size() > 1 && folder.back() != '/')
        folder += '/';
    std::string uri;
    if (ComposeUri(folder.c_str(), address, &uri) != 1)
        return 0;
    // Caught before loading: no load start would arm the deadline for such an address, and
    // WaitForDocument would wait on. Failing the first page here ends that wait.
    if (int port = RefusedPortOf(uri); port != 0) {
        std::string why = "port " + std::to_string(port) + " is one the web view refuses to use";
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit::Navigate() refused [%.200s]: %s",
                     uri.c_str(), why.c_str());
        // The first page: as a page that never comes, at once.
        if (!HasCompletedDocument() && !FirstLoadFailed) {
            FirstAddress = uri;
            FailFirstLoad(why.c_str());
        }
        return 0;
    }
    std::string origin = OriginOf(uri.c_str());
    if (!origin.empty()) {
        // Recorded before the load begins, because the page's BRIDGE_READY is judged by Admits
        // against this set. Origins add up over the navigations, so going back to an earlier site
        // is still admitted.
        Origins.insert(origin);
        if (Zyl_StrStartsWithNoCase(uri.c_str(), "http://"))
            Frontend_Log(FRONTEND_LOG_WARNING,
                         "ScriptFacadeWebKit::Navigate() page over plain http [%.200s]",
                         uri.c_str());
    }
    // The first page's deadline runs from its load's start (OnLoadStarted).
    if (!HasCompletedDocument() && !FirstLoadFailed && FirstLoadTimer == 0)
        FirstAddress = uri;
    // The model's view does the loading when there is one; otherwise the attached web view is
    // driven directly.
    ILauncherView *view = Model != nullptr ? Model->GetView() : nullptr;
    if (view != nullptr)
        view->Navigate(uri.c_str());
    else if (View != nullptr)
        webkit_web_view_load_uri(View, uri.c_str());
    return 1;
}

int ScriptFacadeWebKit::Admits(const std::string &uri) {
    if (Zyl_StrStartsWithNoCase(uri.c_str(), "file:")) {
        // The path is compared after decoding, so an escaped "%2e%2e" is seen as "..". With the
        // folder "/opt/app/", "/opt/app/a.html" is admitted and "/opt/app/../x" is not.
        char *path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        int under = path != nullptr && std::strstr(path, "/../") == nullptr &&
                    std::strncmp(path, ProgramFolder.c_str(), ProgramFolder.size()) == 0;
        g_free(path);
        return under;
    }
    std::string origin = OriginOf(uri.c_str());
    // Scheme, host and port must all match an origin that Navigate was given; the path plays no
    // part.
    return !origin.empty() && Origins.count(origin) == 1;
}

// ---- the view's events

void ScriptFacadeWebKit::OnLoadFinished() {
    std::string failed;
    // Taken and cleared in one step, so an old error cannot be held against the next load.
    failed.swap(LoadError);
    if (!HasCompletedDocument()) {
        // An error page is no document of ours.
        WebKitWebResource *resource =
            View != nullptr ? webkit_web_view_get_main_resource(View) : nullptr;
        WebKitURIResponse *response =
            resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
        // No response counts as status 0 and passes. A 404 answer finishes as a load but becomes
        // "HTTP status 404" and fails the first page. Once a document has completed, neither
        // errors nor status are looked at any more.
        guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
        if (failed.empty() && status >= 400)
            failed = "HTTP status " + std::to_string(status);
        // The first page was given up already; this is the late end of its load, which
        // FailFirstLoad may itself have caused by stopping it.
        if (FirstLoadFailed)
            return;
        if (!failed.empty()) {
            FailFirstLoad(failed.c_str());
            return;
        }
        StopFirstLoadTimer();
    }
    // Allows Recover one more reload.
    CompletedSinceReload = 1;
    LoggedFailures.clear();
    if (Model != nullptr)
        Model->OnDocumentComplete();
}

void ScriptFacadeWebKit::OnLoadFailed(const char *, const char *why) {
    // Only noted here; the finish that follows picks it up.
    LoadError = why;
}

void ScriptFacadeWebKit::OnLoadStarted() {
    // The web view can load now (its web process is up and has begun): the
    // time a busy machine takes to get it there is no page's fault.
    if (!HasCompletedDocument() && !FirstLoadFailed && FirstLoadTimer == 0 && !ShuttingDown)
        FirstLoadTimer = g_timeout_add_seconds((guint)FirstLoadLimitS, OnFirstLoadTimer, this);
}

void ScriptFacadeWebKit::OnFirstLoadDeadline() {
    // The timeout that called this removes itself, so its id must be forgotten. The field then
    // takes the idle source's id, so StopFirstLoadTimer can cancel either stage.
    FirstLoadTimer = 0;
    if (HasCompletedDocument() || FirstLoadFailed)
        return;
    // Judged once whatever waited meanwhile has been handled: a program held
    // up past its deadline (a busy machine) finds the page's end among them.
    FirstLoadTimer = g_idle_add_full(G_PRIORITY_LOW, OnFirstLoadJudged, this, nullptr);
}

void ScriptFacadeWebKit::OnFirstLoadLate() {
    // The idle source ends on return. With the id still set, FailFirstLoad would remove the source
    // that is running.
    FirstLoadTimer = 0;
    if (HasCompletedDocument() || FirstLoadFailed)
        return;
    std::string why = "no document within " + std::to_string(FirstLoadLimitS) + " s";
    FailFirstLoad(why.c_str());
}

void ScriptFacadeWebKit::StopFirstLoadTimer() {
    if (FirstLoadTimer != 0)
        g_source_remove(FirstLoadTimer);
    FirstLoadTimer = 0;
}

void ScriptFacadeWebKit::FailFirstLoad(const char *why) {
    if (FirstLoadFailed)
        return;
    // Set before the load is stopped: stopping can report a failure and a finish, and
    // OnLoadFinished must already see that the page was given up.
    FirstLoadFailed = 1;
    StopFirstLoadTimer();
    Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: the page [%.200s] did not load: %s",
                 FirstAddress.c_str(), why);
    // A load still under way ends here; its end is no document of ours.
    if (View != nullptr)
        webkit_web_view_stop_loading(View);
    // A handler, when set, takes the place of closing the program.
    if (FirstLoadFailureHandler) {
        FirstLoadFailureHandler(FirstAddress.c_str(), why);
        return;
    }
    if (Model != nullptr)
        Model->Close();
}

void ScriptFacadeWebKit::Recover(const char *why) {
    Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: %s", why);
    // Closed first, so that an Execute waiting on this connection ends at once instead of running
    // into its time limit.
    if (Live != nullptr)
        Close(Live.get(), nullptr);
    if (View == nullptr || ShuttingDown)
        return;
    // Once per failure: a page that fails again before it has loaded stays down.
    if (!CompletedSinceReload) {
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: page not reloaded again");
        return;
    }
    // Cleared until a load finishes. A crash after a finished load reloads the page; a second
    // crash before the reload has finished ends at the check above.
    CompletedSinceReload = 0;
    Reloads++;
    webkit_web_view_reload(View);
}

void ScriptFacadeWebKit::OnWebProcessTerminated(int reason) {
    // Also reached when Execute ends a process that did not answer in time, so a stuck page is
    // reloaded the same way as a crashed one.
    const char *why = reason == WEBKIT_WEB_PROCESS_CRASHED
                          ? "web process crashed; reloading the page"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "web process exceeded its memory limit; reloading the page"
                          : "web process terminated; reloading the page";
    Recover(why);
}

int ScriptFacadeWebKit::OnScriptDialog(int type, const char *message, const char *defaultText,
                                       std::string *text, int *confirmed) {
    int64_t start = NowMs();
    *confirmed = 0;
    if (DialogHook) {
        *confirmed = DialogHook(type, message, text);
    } else {
        // For a view outside any window the toplevel is not a GtkWindow, hence the type check; the
        // dialog then has no parent.
        GtkWidget *top = View != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(View)) : nullptr;
        GtkWindow *parent = top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
        GtkWidget *dialog = gtk_message_dialog_new(
            parent, GTK_DIALOG_MODAL,
            type == SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
            type == SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s", message);
        GtkWidget *entry = nullptr;
        if (type == SCRIPT_DIALOG_PROMPT) {
            entry = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(entry), defaultText != nullptr ? defaultText : "");
            // Enter in the field gives the dialog's default response, which is set to OK below.
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
            gtk_container_add(
                GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                entry);
            gtk_widget_show(entry);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        *confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
        // Copied before the dialog is destroyed, because the entry and its text go with it. The
        // text is filled even after a cancel; confirmed tells whether it counts.
        if (entry != nullptr)
            *text = gtk_entry_get_text(GTK_ENTRY(entry));
        gtk_widget_destroy(dialog);
    }
    // Adds up the time dialogs were open. Execute subtracts the growth during its wait, so a user
    // who thinks over an alert does not make the page look stuck.
    DialogMs += NowMs() - start;
    return 1;
}

void ScriptFacadeWebKit::OnNewWindow(const char *uri) {
    if (Model != nullptr)
        ScriptFacade::Navigate(uri, 1);
}

// ---- the socket

void ScriptFacadeWebKit::OnAccept() {
    // Takes every connection waiting, since one wake-up may stand for several, and returns when
    // accept4 would block.
    for (;;) {
        int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: accept failed (%d)", errno);
            if (errno == EINTR)
                continue;
            return;
        }
        // The kernel supplies these credentials, so the peer cannot choose them. They settle only
        // the user; which program it is, the token decides in Handle.
        struct ucred peer {};
        socklen_t size = sizeof(peer);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
            Frontend_Log(FRONTEND_LOG_WARNING,
                         "ScriptFacadeWebKit: connection of another user refused");
            close(fd);
            continue;
        }
        auto connection = std::make_shared<BridgeConnection>();
        connection->Fd = fd;
        connection->Source = WatchFd(fd, G_IO_IN, OnConnectionReadable,
                                     new SourceData{this, connection.get()}, FreeSourceData);
        Connections.push_back(connection);
    }
}

void ScriptFacadeWebKit::Close(BridgeConnection *connection, const char *why) {
    if (why != nullptr)
        Frontend_Log(FRONTEND_LOG_WARNING, "ScriptFacadeWebKit: connection closed: %s", why);
    // Holds the object until this function returns: the list may have had the last reference, and
    // connection is used below. A null why closes without a log line.
    std::shared_ptr<BridgeConnection> kept;
    for (size_t i = 0; i < Connections.size(); i++) {
        if (Connections[i].get() == connection) {
            kept = Connections[i];
            Connections.erase(Connections.begin() + (long)i);
            break;
        }
    }
    // A second Close ends here, so nested callers may close the same connection again.
    if (connection->Closed)
        return;
    connection->Closed = 1;
    // The sources go before the descriptor is closed; otherwise the main loop could poll a number
    // that a new file has since received.
    for (GSource **source : {&connection->Source, &connection->WriteSource}) {
        if (*source != nullptr) {
            g_source_destroy(*source);
            g_source_unref(*source);
            *source = nullptr;
        }
    }
    close(connection->Fd);
    connection->Fd = -1;
    connection->Outgoing.clear();
    if (Live.get() == connection) {
        Live.reset();
        Unanswered.clear(); // their answers cannot come any more
    }
}

void ScriptFacadeWebKit::OnReadable(BridgeConnection *connection) {
    // Keeps the connection alive across Handle, which may run the main loop and close it there.
    // The loop then still reads Closed from a live object.
    std::shared_ptr<BridgeConnection> kept;
    for (const auto &each : Connections)
        if (each.get() == connection)
            kept = each;
    if (kept == nullptr || connection->Closed)
        return;
    // A buffer for each call, not a shared one: while a message is handled, this method can be
    // entered again. It holds the largest permitted datagram.
    std::vector<uint8_t> buffer(BRIDGE_HEADER_SIZE + BRIDGE_CHUNK_MAX);
    while (!connection->Closed) {
        // MSG_DONTWAIT: a wait further up may have taken the datagram poll saw.
        ssize_t got = recv(connection->Fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // 0 means that the other end has closed, which is a normal end and is not logged.
        if (got <= 0) {
            Close(connection, got == 0 ? nullptr : "receive failed");
            return;
        }
        // MSG_TRUNC makes recv return the datagram's true length even when only part of it fitted,
        // so an oversized one shows here.
        if ((size_t)got > buffer.size()) {
            Close(connection, "datagram over the chunk size");
            return;
        }
        BridgeFeed fed = connection->Reader.Feed(buffer.data(), (size_t)got);
        if (fed == BRIDGE_FEED_ERROR) {
            Close(connection, connection->Reader.Error());
            return;
        }
        if (fed == BRIDGE_FEED_MESSAGE) {
            // A copy: handling can re-enter this method and feed the same Reader before Handle has
            // returned.
            BridgeMessage message = connection->Reader.Message();
            Handle(kept, message);
        }
    }
}

void ScriptFacadeWebKit::OnWritable(BridgeConnection *connection) {
    while (!connection->Closed && !connection->Outgoing.empty()) {
        const std::vector<uint8_t> &chunk = connection->Outgoing.front();
        ssize_t sent =
            send(connection->Fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        // The socket is full. The chunk stays at the front, and a write source, made only once,
        // calls back here when there is room.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (connection->WriteSource == nullptr)
                connection->WriteSource = WatchFd(connection->Fd, G_IO_OUT, OnConnectionWritable,
                                                  new SourceData{this, connection}, FreeSourceData);
            return;
        }
        if (sent != (ssize_t)chunk.size()) {
            Close(connection, "send failed");
            return;
        }
        connection->Outgoing.pop_front();
    }
    // The queue is empty, so the write source must go: a socket with room is always writable, and
    // the source would keep the main loop spinning.
    if (connection->WriteSource != nullptr) {
        g_source_destroy(connection->WriteSource);
        g_source_unref(connection->WriteSource);
        connection->WriteSource = nullptr;
    }
}

int ScriptFacadeWebKit::Send(BridgeConnection *connection, const BridgeMessage &message) {
    std::vector<std::vector<uint8_t>> chunks;
    // Encoded in full before anything is queued, so a message that cannot be encoded leaves no
    // part behind.
    if (connection->Closed || Bridge_Encode(message, &chunks) != 1)
        return 0;
    for (auto &chunk : chunks)
        connection->Outgoing.push_back(std::move(chunk));
    // With a write source pending, the new chunks simply wait behind the older ones. The write can
    // fail and close the connection, so the caller must hold a reference to it.
    if (connection->WriteSource == nullptr)
        OnWritable(connection);
    // 1 means queued or sent, not that the page has received it.
    return connection->Closed ? 0 : 1;
}

void ScriptFacadeWebKit::Handle(const std::shared_ptr<BridgeConnection> &connection,
                                const BridgeMessage &message) {
    BridgeConnection *c = connection.get();
    if (!c->Authenticated) {
        // Compared in constant time: the secret is all that tells the page's
        // process from another program of the same user.
        unsigned char differ = 1;
        // On a length mismatch differ stays 1. Otherwise each byte's difference is ORed in without
        // leaving the loop early, so the time does not depend on where the first difference lies.
        if (message.Name.size() == Token.size()) {
            differ = 0;
            for (size_t k = 0; k < Token.size(); k++)
                differ |= (unsigned char)(message.Name[k] ^ Token[k]);
        }
        if (message.Type != BRIDGE_HELLO || differ != 0) {
            Close(c, "not the page's process");
            return;
        }
        c->Authenticated = 1;
        return;
    }
    switch (message.Type) {
    case BRIDGE_READY: {
        BridgeMessage admit;
        admit.Type = BRIDGE_ADMIT;
        admit.Id = message.Id;
        // A new document starts without admission, whatever the one before it had on this
        // connection.
        c->Admitted = 0;
        // Only the page of the attached view counts. Its process takes over as Live even while an
        // older connection is still open; whether it may call is then decided by its address.
        if (View != nullptr && (uint64_t)message.Number == webkit_web_view_get_page_id(View)) {
            Live = connection;
            c->Admitted = Admits(message.Name);
        }
        admit.Code = (uint32_t)c->Admitted;
        Send(c, admit);
        return;
    }
    case BRIDGE_CALL:
        HandleCall(connection, message);
        return;
    // An id is looked up first among the calls that wait for an answer, then among those sent by
    // ExecuteNoResult.
    case BRIDGE_RESULT: {
        auto wait = Waits.find(message.Id);
        if (wait != Waits.end()) {
            // The record lives on the stack of the waiting Execute, which notices Done after its
            // current main loop iteration.
            wait->second->Done = 1;
            wait->second->Outcome = (int)message.Code;
            wait->second->Number = message.Number;
            return;
        }
        auto unanswered = Unanswered.find(message.Id);
        if (unanswered == Unanswered.end())
            return; // a late answer of a wait that gave up
        // Codes up to BRIDGE_OUTCOME_OTHER mean that the function ran. A caller that wants no
        // result accepts any return value, so only the codes above are logged.
        if (message.Code > BRIDGE_OUTCOME_OTHER)
            LogFailure((int)message.Code, unanswered->second.c_str());
        Unanswered.erase(unanswered);
        return;
    }
    default:
        Close(c, "message of the wrong direction");
        return;
    }
}

void ScriptFacadeWebKit::HandleCall(const std::shared_ptr<BridgeConnection> &connection,
                                    const BridgeMessage &message) {
    // An answer with the call's id goes back even when the call is refused because of shutdown, an
    // older connection or a page that was not admitted.
    BridgeMessage answer;
    answer.Type = BRIDGE_ANSWER;
    answer.Id = message.Id;
    if (!ShuttingDown && connection == Live && connection->Admitted) {
        // Sized once at the start: the values point into these strings, which must not move before
        // Invoke returns.
        std::vector<std::string> texts(message.Values.size());
        std::vector<ScriptPageValue> values(message.Values.size());
        for (size_t i = 0; i < message.Values.size(); i++) {
            const BridgeValue &value = message.Values[i];
            // The other kinds are passed with IsText 0, which ParseParameters refuses.
            int text = value.Kind == BRIDGE_VALUE_TEXT || value.Kind == BRIDGE_VALUE_LONG;
            if (text)
                texts[i] =
                    Bridge_ValidUtf8(value.Text.data(), value.Text.size(), value.Text.size());
            values[i] = ScriptPageValue{text, text ? texts[i].c_str() : nullptr};
        }
        int boolAnswer = 0;
        char text[SCRIPT_ANSWER_SIZE] = "";
        // Held for the length of the call, so the dispatcher outlasts Invoke even if another
        // reference is released meanwhile.
        Dispatcher->AddRef();
        Dispatcher->Invoke(SCRIPT_DISPID_RETURNBOOL + (int)message.Code, values.data(),
                           (int)values.size(), &boolAnswer, text, sizeof(text));
        Dispatcher->Release();
        answer.Code = boolAnswer == 1 ? 1 : 0;
        answer.Name = text;
    }
    Send(connection.get(), answer);
}

// ---- page functions

int ScriptFacadeWebKit::ExecuteWithResult(const char *name, const ScriptArgument *arguments,
                                          int count, ScriptResult *result) {
    return Execute(name, arguments, count, 1, result);
}

int ScriptFacadeWebKit::ExecuteNoResult(const char *name, const ScriptArgument *arguments,
                                        int count) {
    return Execute(name, arguments, count, 0, nullptr);
}

int ScriptFacadeWebKit::Execute(const char *name, const ScriptArgument *arguments, int count,
                                int wantResult, ScriptResult *result) {
    // Zeroed before the first return, so a failed call leaves an int 0. A caller that wants a
    // result must pass a place for it.
    if (result != nullptr)
        *result = ScriptResult{0, SCRIPT_VALUE_INT};
    if (ShuttingDown)
        return 0;
    // Live can change while the main loop runs below; this reference keeps the connection the call
    // was sent on, so its Closed flag stays readable.
    std::shared_ptr<BridgeConnection> connection = Live;
    if (connection == nullptr || !connection->Admitted) {
        LogFailure(BRIDGE_OUTCOME_NO_PAGE, name);
        return 0;
    }
    BridgeMessage invoke;
    invoke.Type = BRIDGE_INVOKE;
    invoke.Id = NextId++;
    invoke.Name = Bridge_ValidUtf8(name, std::strlen(name), 256);
    for (int i = 0; i < count; i++) {
        BridgeValue value;
        const ScriptArgument &argument = arguments[i];
        switch (argument.Type) {
        case SCRIPT_VALUE_INT:
            value.Kind = BRIDGE_VALUE_INT;
            value.Number = argument.Value.Int;
            break;
        case SCRIPT_VALUE_DOUBLE:
            value.Kind = BRIDGE_VALUE_DOUBLE;
            value.Double = argument.Value.Double;
            break;
        case SCRIPT_VALUE_NUMERIC:
            // Sent as decimal text, because a script number is a double and holds whole numbers
            // exactly only up to 2^53.
            value.Text = std::to_string(argument.Value.Numeric);
            break;
        case SCRIPT_VALUE_BOOL:
            // Only the value 1 counts as true.
            value.Text = argument.Value.Bool == 1 ? "TRUE" : "FALSE";
            break;
        default: {
            const char *text = argument.Value.Text != nullptr ? argument.Value.Text : "";
            value.Text = Bridge_ValidUtf8(text, std::strlen(text), BRIDGE_MESSAGE_MAX);
            break;
        }
        }
        invoke.Values.push_back(std::move(value));
    }
    if (Send(connection.get(), invoke) != 1) {
        Frontend_Log(FRONTEND_LOG_WARNING,
                     "ScriptFacadeWebKit::Execute() error.  invoke error [%s]", name);
        return 0;
    }
    if (!wantResult) {
        // Holds the table to 4096 entries when a page does not report back. For the entry dropped,
        // a later failure goes unlogged.
        if (Unanswered.size() >= 4096)
            Unanswered.erase(Unanswered.begin());
        Unanswered[invoke.Id] = name;
        return 1;
    }
    PendingWait wait;
    // Points to a local, so the entry must be erased before this method returns, whichever way the
    // wait ends.
    Waits[invoke.Id] = &wait;
    int64_t start = NowMs();
    int64_t dialogsBefore = DialogMs;
    guint timer = g_timeout_add(50, WakeUp, nullptr);
    int timedOut = 0;
    while (!wait.Done && !connection->Closed) {
        // Time spent in dialogs does not count: with start at 1000, now at 9000 and 6000 ms of
        // dialogs since, only 2000 ms are held against the limit.
        if (NowMs() - start - (DialogMs - dialogsBefore) >= WaitLimitMs) {
            timedOut = 1;
            break;
        }
        // Page calls, timers and even further Execute calls are handled in here. A nested call has
        // to finish before this one can return, even if its own result has come.
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(timer);
    Waits.erase(invoke.Id);
    if (timedOut) {
        Frontend_Log(FRONTEND_LOG_WARNING,
                     "ScriptFacadeWebKit::Execute() error.  no answer from [%s] within %d ms", name,
                     WaitLimitMs);
        // A script that does not answer is taken to be stuck, and its process is ended; the
        // termination signal then leads to Recover. Not done if another connection has become
        // Live, since that process is a newer one.
        if (View != nullptr && connection == Live)
            webkit_web_view_terminate_web_process(View);
        return 0;
    }
    // The connection closed before a result came. A result that arrived just before the close
    // still counts.
    if (!wait.Done) {
        Frontend_Log(FRONTEND_LOG_WARNING,
                     "ScriptFacadeWebKit::Execute() error.  page process lost during [%s]", name);
        return 0;
    }
    if (wait.Outcome == BRIDGE_OUTCOME_INT || wait.Outcome == BRIDGE_OUTCOME_BOOL) {
        result->Value = (int32_t)wait.Number;
        result->Type = wait.Outcome == BRIDGE_OUTCOME_INT ? SCRIPT_VALUE_INT : SCRIPT_VALUE_BOOL;
        return 1;
    }
    // The function ran with another type, threw or was missing; result keeps its zero.
    LogFailure(wait.Outcome, name);
    return 0;
}
