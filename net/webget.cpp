// The HTTP client's record: creation with its defaults, settings, extra headers
// and cookies, results and the text utilities. The request and reply head are
// in webget_request.cpp, the phase machine and body in webget_transfer.cpp.
#include "net/webget.h"

#include "core/base64.h"
#include "core/pool.h"
#include "core/zyl.h"
#include "net/webget_internal.h"

#include <atomic>
#include <cstring>

// Keeps the state of one HTTP transfer in a single record that the setters fill, the transfer code
// works on and the getters read back. Settings, callbacks and operation tables are stored as given
// and take effect when the transfer code reads them; WebGet_SetURL then queues the request. The
// record owns its buffers, socket and pools, and the header and cookie lists draw their members
// from those pools. Setters mostly return 1, or 0 when they refuse a value. The address policy is
// the one piece of state shared by all records.
const char WebGetTag[] = "webget";

namespace {

// The error text is read from the socket for the message before the socket is closed. After a
// failure the socket is closed, so the caller has nothing left to clean up for this attempt.
int PlainConnect(WebGetStruct *web, void *, const uint8_t address[4], int port) {
    if (Socket_Connect(web->Socket, address, port))
        return 1;
    Zyl_Print("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n",
              Socket_GetLastErrorString(web->Socket), address[0], address[1], address[2],
              address[3], port);
    Socket_Close(web->Socket);
    return 0;
}

// A plain connection has no handshake of its own, so it is ready as soon as it is connected.
int PlainReady(WebGetStruct *, void *) {
    return 1;
}

int PlainWrite(WebGetStruct *web, void *, const void *data, int length, int *count) {
    return Socket_Write(web->Socket, data, length, count);
}

// 1 when the cookie goes with a request to `host` (without port).
int CookieMatches(WebGetStruct *web, const WebGetCookieRecord *c, const char *host) {
    if (c->Secure)
        return 0;
    // A cookie stored without a domain matches any host, and CookiesToAllHosts gives the same
    // reach to cookies that have one.
    if (c->Domain[0] == '\0' || web->Settings.CookiesToAllHosts)
        return 1;
    return WebGet_DomainCovers(c->Domain, host);
}

// Searched by code from the top, so the order of the rows does not matter. Codes from 950 up are
// the client's own results and lie outside the HTTP status range. 206 and 962 share one text, so a
// text does not identify its code.
const struct {
    int Code;
    const char *Text;
} kResultTexts[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No content"},
    {206, "Partial content"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {304, "Not modified"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authentication required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Content too large"},
    {414, "URI too long"},
    {415, "Unsupported media type"},
    {416, "Range not satisfiable"},
    {417, "Expectation failed"},
    {421, "Misdirected request"},
    {422, "Unprocessable content"},
    {426, "Upgrade required"},
    {428, "Precondition required"},
    {429, "Too many requests"},
    {431, "Request header fields too large"},
    {451, "Unavailable for legal reasons"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {950, "Unable to connect"},
    {951, "No DNS entry found for host"},
    {952, "Unable to establish transport"},
    {953, "Socket error"},
    {954, "Byte range failure"},
    {955, "Chunked error"},
    {956, "User abort"},
    {957, "Blocked redirection"},
    {958, "Reset"},
    {959, "Exceeded size limit"},
    {960, "Error decompressing content"},
    {961, "Timeout on I/O"},
    {962, "Partial content"},
};

} // namespace

int WebGet_PlainRead(WebGetStruct *web, void *, void *buffer, int length, int *count) {
    return Socket_Read(web->Socket, buffer, length, count);
}

// Names compare without regard to case, as HTTP header names do. The result points into the list
// and goes stale when the headers are cleared or the record is destroyed.
WebGetHeaderRecord *WebGet_FindExtraHeader(WebGetStruct *web, const char *name) {
    for (WebGetHeaderRecord *h = web->Headers; h != nullptr; h = h->Next) {
        if (Zyl_StrEqualNoCase(h->Name, name))
            return h;
    }
    return nullptr;
}

// Returns a pointer into `text` and the length up to the line's end; nothing is copied or
// terminated, so callers must use the length. For a space, a tab, "abc", a space and CR LF the
// result points at 'a' with length 3. A blank value gives length 0.
const char *WebGet_TrimValue(const char *text, int *length) {
    while (*text == ' ' || *text == '\t')
        text++;
    int n = 0;
    while (text[n] != '\0' && text[n] != '\r' && text[n] != '\n')
        n++;
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    *length = n;
    return text;
}

// Code that measures time through this function follows a clock set with WebGet_SetClock, which
// lets a caller control the passing of time.
double WebGet_Now(WebGetStruct *web) {
    return web->Clock != nullptr ? web->Clock() : Zyl_GetSeconds();
}

// A result of 0 means no limit, which is possible just when a content callback takes the data.
// Without one the content gathers in memory, so a SizeLimit of 0 or one above WEBGET_MEMORY_LIMIT
// becomes WEBGET_MEMORY_LIMIT, while a smaller one is kept. Negative limits count as 0.
int64_t WebGet_EffectiveLimit(WebGetStruct *web) {
    int64_t limit = web->Settings.SizeLimit > 0 ? web->Settings.SizeLimit : 0;
    if (web->ContentCallback == nullptr && (limit == 0 || limit > WEBGET_MEMORY_LIMIT))
        limit = WEBGET_MEMORY_LIMIT;
    return limit;
}

// One hook for the whole process; atomic, so it can be exchanged while another thread is checking
// an address.
static std::atomic<WebGetAddressPolicy> gAddressPolicy{nullptr};

int WebGet_SetAddressPolicyHook(WebGetAddressPolicy hook) {
    gAddressPolicy.store(hook);
    return 1;
}

int WebGet_IsInternalAddress(const uint8_t address[4]) {
    // Loaded once into a local, so that the null test and the call see the same hook even if it is
    // exchanged in between.
    const WebGetAddressPolicy hook = gAddressPolicy.load();
    // A hook replaces the built-in ranges entirely; an address it answers 0 for is not checked
    // against them.
    if (hook != nullptr)
        return hook(address) ? 1 : 0;
    const uint8_t a = address[0];
    const uint8_t b = address[1];
    return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 100 && b >= 64 && b <= 127) || a >= 224;
}

// The buffer may move, so pointers into HeaderBuffer taken before the call must be computed again
// afterwards. A request that already fits changes nothing.
int WebGet_GrowHeaderBuffer(WebGetStruct *web, int needed) {
    if (needed <= web->HeaderSize)
        return 1;
    int size = web->HeaderSize;
    // Grows in whole steps: from one step, a need of one step plus one byte gives two steps.
    while (size < needed)
        size += WEBGET_BUFFER_STEP;
    char *grown = static_cast<char *>(ZYL_ALLOC(size));
    memcpy(grown, web->HeaderBuffer, (size_t)web->HeaderSize);
    // HeaderSize must still hold the old size here, because the block is freed with the size it
    // was allocated with; it is updated last.
    ZYL_FREE(web->HeaderBuffer, web->HeaderSize);
    web->HeaderBuffer = grown;
    web->HeaderSize = size;
    return 1;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int WebGet_Create(WebGetStruct **web) {
    // The caller's pointer is written at the very end, when the record is complete. WebGet_Destroy
    // releases what is set up here.
    ZYL_CHECK_PTR(web);
    WebGetStruct *w = ZYL_NEW(WebGetStruct);
    w->Tag = WebGetTag;
    WebGet_InitSettings(&w->Settings);
    w->Accepted = 1;
    w->HeaderSize = WEBGET_BUFFER_STEP;
    w->HeaderBuffer = static_cast<char *>(ZYL_ALLOC(w->HeaderSize));
    w->ReceiveSize = WEBGET_RECEIVE_SIZE;
    w->ReceiveBuffer = static_cast<char *>(ZYL_ALLOC(w->ReceiveSize));
    w->ContentSize = WEBGET_BUFFER_STEP;
    w->Content = static_cast<char *>(ZYL_ALLOC(w->ContentSize));
    Socket_Create(&w->Socket);
    SocketSelect_Create(&w->ReadSet);
    SocketSelect_Create(&w->WriteSet);
    POOL_CREATE(w->HeaderPool);
    // The member size has to agree with the size given to POOL_ALLOC and POOL_FREE for this pool.
    Pool_SetMemberSize(w->HeaderPool, sizeof(WebGetHeaderRecord));
    Pool_SetMembersPerChunk(w->HeaderPool, 10);
    POOL_CREATE(w->CookiePool);
    Pool_SetMemberSize(w->CookiePool, sizeof(WebGetCookieRecord));
    Pool_SetMembersPerChunk(w->CookiePool, 10);
    // This call checks the record's tag, so the tag must have been set before.
    WebGet_SetPlainTransport(w, nullptr);
    // Transport points into the record itself, so a record must not be copied or moved as a plain
    // struct: the copy would go on using the original's table.
    w->Transport = &w->Plain;
    w->Phase = WEBGET_PHASE_IDLE;
    *web = w;
    return 1;
}

// The head moves on before the record is freed, because the link to the next one is stored in it.
static void FreeCookies(WebGetStruct *web) {
    while (web->Cookies != nullptr) {
        WebGetCookieRecord *c = web->Cookies;
        web->Cookies = c->Next;
        POOL_FREE(web->CookiePool, c, sizeof(WebGetCookieRecord));
    }
}

static void FreeHeaders(WebGetStruct *web) {
    while (web->Headers != nullptr) {
        WebGetHeaderRecord *h = web->Headers;
        web->Headers = h->Next;
        POOL_FREE(web->HeaderPool, h, sizeof(WebGetHeaderRecord));
    }
}

// Accepts a pointer to a null record and sets the caller's pointer to null, so a second call
// through the same pointer does nothing.
int WebGet_Destroy(WebGetStruct **web) {
    ZYL_CHECK_PTR(web);
    WebGetStruct *w = *web;
    if (w == nullptr)
        return 1;
    ZYL_CHECK_TAG(w, WebGetTag);
    // A transfer can be abandoned in the middle of a compressed body; the decompressor is then
    // ended here. It receives the record, so this comes before any part of it is freed.
    if (w->Decompressing && w->Compression.End != nullptr)
        w->Compression.End(w, w->Compression.User);
    // Headers and cookies go back to their pools first, while the pools still exist.
    FreeHeaders(w);
    FreeCookies(w);
    Pool_Destroy(&w->HeaderPool);
    Pool_Destroy(&w->CookiePool);
    Socket_Destroy(&w->Socket);
    SocketSelect_Destroy(&w->ReadSet);
    SocketSelect_Destroy(&w->WriteSet);
    ZYL_FREE(w->HeaderBuffer, w->HeaderSize);
    ZYL_FREE(w->ReceiveBuffer, w->ReceiveSize);
    ZYL_FREE(w->Content, w->ContentSize);
    // WebGet_Create does not allocate this buffer, so it may still be null.
    if (w->DecompressBuffer != nullptr)
        ZYL_FREE(w->DecompressBuffer, w->DecompressSize);
    // The dead tag makes a tag check through a stale pointer fail for as long as the memory has
    // not been reused.
    w->Tag = Zyl_DeadTag;
    ZYL_FREE(w, sizeof(WebGetStruct));
    *web = nullptr;
    return 1;
}

// Starts a new request on the record: the outcome of the last one is reset and the phase set to
// queued, while settings, extra headers and cookies stay as they are.
int WebGet_SetURL(WebGetStruct *web, const char *url) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(url);
    Zyl_StrCopy(web->URL, url, sizeof web->URL);
    // The cleaning works on CurrentURL, so the address goes there first and the cleaned text is
    // copied back. URL and CurrentURL then start out equal, and the split below sees the cleaned
    // form.
    Zyl_StrCopy(web->CurrentURL, web->URL, sizeof web->CurrentURL);
    WebGet_CleanCurrentURL(web);
    Zyl_StrCopy(web->URL, web->CurrentURL, sizeof web->URL);
    WebGet_SplitURL(web, web->URL);
    web->Status = 0;
    web->Success = 0;
    // Queued last, once the address and its parts are in place.
    WebGet_SetPhase(web, WEBGET_PHASE_QUEUED);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int WebGet_InitSettings(WebGetSettingsStruct *settings) {
    ZYL_CHECK_PTR(settings);
    // Fields not named below start at 0, which for SizeLimit means no limit set by the caller and
    // for KeepAlive means off.
    memset(settings, 0, sizeof *settings);
    settings->Blocking = 1;
    // Goes with KeepAlive at 0; WebGet_Configure refuses keep-alive with a version below 1.1.
    settings->HTTPVersion = 1.0;
    settings->CookiesEnabled = 1;
    settings->RetryIncomplete = 1;
    settings->Attempts = 5;
    settings->RetryDelay = 5.0;
    settings->IOTimeout = 15.0;
    settings->ConnectTimeout = 15.0;
    settings->Method = WEBGET_GET;
    settings->ReportBlockedRedirect = 1;
    settings->MaxRedirects = WEBGET_MAX_REDIRECTS;
    settings->Deadline = 600.0;
    // A minimum rate needs a RateWindow above 0 to pass WebGet_Configure, so change these two
    // together.
    settings->MinRate = 64;
    settings->RateWindow = 30.0;
    return 1;
}

// Hands out a copy. To change a few fields, get the settings, edit them and pass them to
// WebGet_Configure.
int WebGet_GetSettings(WebGetStruct *web, WebGetSettingsStruct *settings) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(settings);
    *settings = web->Settings;
    return 1;
}

// Takes all the settings or none: when a check fails, the reason is printed, 0 is returned and the
// record keeps its former settings. The checks form one chain, so just the first problem found is
// named.
int WebGet_Configure(WebGetStruct *web, const WebGetSettingsStruct *settings) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(settings);
    const WebGetSettingsStruct *s = settings;
    const char *bad = nullptr;
    // The first attempt counts too, so 1 means no retries and 0 would mean no request at all.
    if (s->Attempts < 1)
        bad = "attempts below 1";
    else if (s->RetryDelay < 0.0 || s->IOTimeout < 0.0 || s->ConnectTimeout < 0.0 ||
             s->Deadline < 0.0 || s->RateWindow < 0.0)
        bad = "a negative time";
    else if (s->MinRate < 0 || s->RateLimit < 0)
        bad = "a negative rate";
    else if (s->MinRate > 0 && s->RateWindow <= 0.0)
        bad = "a minimum rate without a window";
    else if (s->Method < WEBGET_GET || s->Method > WEBGET_HEAD)
        bad = "an unknown method";
    else if (s->RedirectPolicy < WEBGET_REDIRECT_ANY || s->RedirectPolicy > WEBGET_REDIRECT_PUBLIC)
        bad = "an unknown redirect policy";
    else if (s->MaxRedirects < 0)
        bad = "a negative redirect limit";
    else if (s->KeepAlive && s->HTTPVersion < 1.1)
        bad = "keep-alive below HTTP/1.1";
    // The method and policy checks above compare against the first and last constants of their
    // lists, so a value added beyond either end is refused until its check is widened.
    if (bad != nullptr) {
        Zyl_Print("WebGet_Configure() settings refused: %s\n", bad);
        return 0;
    }
    // The whole struct is replaced, so `settings` must be complete; fill it with
    // WebGet_InitSettings or WebGet_GetSettings first.
    web->Settings = *s;
    return 1;
}

// A null clock brings back Zyl_GetSeconds. Times already stored in the record came from the
// earlier clock, so change it between requests.
int WebGet_SetClock(WebGetStruct *web, WebGetClock clock) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Clock = clock;
    return 1;
}

int WebGet_SetRequestType(WebGetStruct *web, int method) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.Method = method;
    return 1;
}

int WebGet_SetAttempts(WebGetStruct *web, int attempts) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.Attempts = attempts;
    return 1;
}

int WebGet_SetRetryDelay(WebGetStruct *web, int seconds) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.RetryDelay = seconds;
    return 1;
}

int WebGet_SetIOTimeout(WebGetStruct *web, int seconds) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.IOTimeout = seconds;
    return 1;
}

// Together with WebGet_SetKeepAlive this keeps the pair consistent, and the later call wins:
// asking for 1.0 after turning keep-alive on turns it off again.
int WebGet_SetHTTPVersion(WebGetStruct *web, double version) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.HTTPVersion = version;
    if (version < 1.1)
        web->Settings.KeepAlive = 0;
    return 1;
}

int WebGet_SetKeepAlive(WebGetStruct *web, int keepAlive) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.KeepAlive = keepAlive;
    // Turning keep-alive on raises the version to 1.1; turning it off leaves the version alone.
    if (keepAlive == 1)
        web->Settings.HTTPVersion = 1.1;
    return 1;
}

int WebGet_SetBlocking(WebGetStruct *web, int blocking) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.Blocking = blocking;
    return 1;
}

int WebGet_SetTrace(WebGetStruct *web, int trace) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->Settings.Trace = trace;
    return 1;
}

// An empty URL turns the proxy off. The old proxy and its credentials are cleared first, so a URL
// that is too long also leaves the proxy off.
int WebGet_SetProxy(WebGetStruct *web, const char *url) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(url);
    web->ProxyCredentials[0] = '\0';
    web->UseProxy = 0;
    web->ProxyURL[0] = '\0';
    if (url[0] != '\0') {
        if (!Zyl_StrCopy(web->ProxyURL, url, sizeof web->ProxyURL)) {
            Zyl_Print("WebGet_SetProxy() proxy URL too long [%s]\n", url);
            web->ProxyURL[0] = '\0';
            return 0;
        }
        web->UseProxy = 1;
        char user[256];
        char password[256];
        char host[WEBGET_HOST_SIZE];
        int port = 0;
        // Parts passed as null with size 0 are not wanted. The URL is parsed here for its user and
        // password; credentials are stored when at least one of them is present.
        if (Socket_ParseURL(url, nullptr, 0, host, sizeof host, &port, nullptr, 0, nullptr, 0, user,
                            sizeof user, password, sizeof password) &&
            (user[0] != '\0' || password[0] != '\0')) {
            // Large enough for both parts: 255 + 1 for the colon + 255 + 1 for the terminator is
            // 512.
            char pair[520];
            int length = 0;
            Zyl_FormatString(pair, sizeof pair, "%s:%s", user, password);
            // Base64 of "user:password" is the form that HTTP Basic authentication sends.
            Base64_Encode(pair, Zyl_StrLen(pair), web->ProxyCredentials,
                          sizeof web->ProxyCredentials, &length);
        }
    }
    if (web->Settings.Trace)
        Zyl_Print("Proxy is currently -> %s:[%s]\n", web->UseProxy ? "Enabled" : "Disabled",
                  web->ProxyURL);
    return 1;
}

// Passing two empty strings removes the credentials. The old ones are cleared before any check, so
// a refused pair does not leave them in use.
int WebGet_SetCredentials(WebGetStruct *web, const char *user, const char *password) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(user);
    ZYL_CHECK_PTR(password);
    web->Credentials[0] = '\0';
    if (user[0] == '\0' && password[0] == '\0')
        return 1;
    char pair[380];
    // The 2 covers the colon and the terminator: user and password may have 378 characters
    // together, which fills the 380 bytes exactly.
    if (Zyl_StrLen(user) + Zyl_StrLen(password) + 2 > (int)sizeof pair) {
        Zyl_Print("WebGet_SetCredentials() credentials too long (%d)\n",
                  Zyl_StrLen(user) + Zyl_StrLen(password));
        return 0;
    }
    Zyl_FormatString(pair, sizeof pair, "%s:%s", user, password);
    int length = 0;
    if (!Base64_Encode(pair, Zyl_StrLen(pair), web->Credentials, sizeof web->Credentials,
                       &length)) {
        // Whatever a failed encoding may have written is dropped, so the record holds either the
        // full value or none.
        web->Credentials[0] = '\0';
        return 0;
    }
    return 1;
}

// The data is not copied: the caller must keep it alive and unchanged until the request, including
// its retries, is over. Null data or a length of 0 or less gives an empty body.
int WebGet_SetPostData(WebGetStruct *web, const void *data, int length) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->PostData = data;
    web->PostLength = data != nullptr && length > 0 ? length : 0;
    return 1;
}

int WebGet_SetRange(WebGetStruct *web, int64_t start, int64_t end) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->RangeStart = start;
    web->RangeEnd = end;
    web->RangeSet = 0;
    return 1;
}

int WebGet_SetByteRange(WebGetStruct *web, int64_t start, int64_t end) {
    ZYL_CHECK_TAG(web, WebGetTag);
    // Equal ends are accepted. A refused range leaves the earlier one in place.
    if (start < 0 || end < start)
        return 0;
    web->RangeStart = start;
    web->RangeEnd = end;
    web->RangeSet = 1;
    return 1;
}

int WebGet_SetFilePath(WebGetStruct *web, const char *path) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(path);
    Zyl_StrCopy(web->FilePath, path, sizeof web->FilePath);
    return 1;
}

int WebGet_SetStartCallback(WebGetStruct *web, void *user, WebGetStartCallback callback) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->StartCallback = callback;
    web->StartUser = user;
    return 1;
}

// Setting a callback also changes other results: WebGet_GetContent reports size 0, and
// WebGet_EffectiveLimit no longer imposes the memory limit.
int WebGet_SetContentCallback(WebGetStruct *web, void *user, WebGetContentCallback callback) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->ContentCallback = callback;
    web->ContentUser = user;
    return 1;
}

int WebGet_SetRedirectCallback(WebGetStruct *web, void *user, WebGetRedirectCallback callback) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->RedirectCallback = callback;
    web->RedirectUser = user;
    return 1;
}

int WebGet_SetAcceptCallback(WebGetStruct *web, void *user, WebGetAcceptCallback callback) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->AcceptCallback = callback;
    web->AcceptUser = user;
    return 1;
}

int WebGet_SetHeadersClearedCallback(WebGetStruct *web, void *user,
                                     WebGetHeadersClearedCallback callback) {
    ZYL_CHECK_TAG(web, WebGetTag);
    web->HeadersClearedCallback = callback;
    web->HeadersClearedUser = user;
    return 1;
}

// The table is copied, so the caller's struct may go away afterwards, but what its pointers refer
// to must stay valid. Null empties the table.
int WebGet_SetSecureTransport(WebGetStruct *web, const WebGetTransportOps *ops) {
    ZYL_CHECK_TAG(web, WebGetTag);
    memset(&web->Secure, 0, sizeof web->Secure);
    if (ops != nullptr)
        web->Secure = *ops;
    return 1;
}

// Changes the table in place, so a Transport that points at Plain uses the new operations at once.
// Null restores the built-in socket functions.
int WebGet_SetPlainTransport(WebGetStruct *web, const WebGetTransportOps *ops) {
    ZYL_CHECK_TAG(web, WebGetTag);
    if (ops != nullptr) {
        web->Plain = *ops;
        return 1;
    }
    // Clears first, so that operations from an earlier custom table do not linger in slots the
    // built-in transport does not fill.
    memset(&web->Plain, 0, sizeof web->Plain);
    web->Plain.Connect = PlainConnect;
    web->Plain.Ready = PlainReady;
    web->Plain.Read = WebGet_PlainRead;
    web->Plain.Write = PlainWrite;
    return 1;
}

// The table is copied; null removes decompression support. WebGet_Destroy calls the End stored
// here, so it must belong to the decompressor that is running.
int WebGet_SetCompression(WebGetStruct *web, const WebGetCompressionOps *ops) {
    ZYL_CHECK_TAG(web, WebGetTag);
    memset(&web->Compression, 0, sizeof web->Compression);
    if (ops != nullptr)
        web->Compression = *ops;
    return 1;
}

// ---------------------------------------------------------------------------
// Headers and cookies
// ---------------------------------------------------------------------------

int WebGet_AddHeader(WebGetStruct *web, const char *name, const char *value) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(value);
    // Adding a name that is already listed, in whatever case, replaces its value and keeps its
    // place and original spelling.
    WebGetHeaderRecord *h = WebGet_FindExtraHeader(web, name);
    if (h == nullptr) {
        h = static_cast<WebGetHeaderRecord *>(POOL_ALLOC(web->HeaderPool, sizeof *h));
        // Next has to be null, because the new record becomes the end of the list.
        memset(h, 0, sizeof *h);
        Zyl_StrCopy(h->Name, name, sizeof h->Name);
        // Walks the links rather than the records, so an empty list needs no special case.
        // Appending keeps the headers in the order they were added.
        WebGetHeaderRecord **tail = &web->Headers;
        while (*tail != nullptr)
            tail = &(*tail)->Next;
        *tail = h;
    }
    Zyl_StrCopy(h->Value, value, sizeof h->Value);
    return 1;
}

int WebGet_ClearHeaders(WebGetStruct *web) {
    ZYL_CHECK_TAG(web, WebGetTag);
    FreeHeaders(web);
    // Called after the list has been emptied, so headers the callback adds remain.
    if (web->HeadersClearedCallback != nullptr)
        web->HeadersClearedCallback(web, web->HeadersClearedUser);
    return 1;
}

int WebGet_SetCookie(WebGetStruct *web, const char *name, const char *value, const char *path,
                     const char *domain, int secure) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(value);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(domain);
    WebGetCookieRecord *c = web->Cookies;
    // Name and domain together identify a cookie, without regard to case. The path does not count:
    // the same name and domain with another path overwrites the record.
    while (c != nullptr &&
           !(Zyl_StrEqualNoCase(c->Name, name) && Zyl_StrEqualNoCase(c->Domain, domain)))
        c = c->Next;
    const char *verb = "reset";
    if (c == nullptr) {
        verb = "set";
        c = static_cast<WebGetCookieRecord *>(POOL_ALLOC(web->CookiePool, sizeof *c));
        memset(c, 0, sizeof *c);
        WebGetCookieRecord **tail = &web->Cookies;
        while (*tail != nullptr)
            tail = &(*tail)->Next;
        *tail = c;
    }
    Zyl_StrCopy(c->Name, name, sizeof c->Name);
    Zyl_StrCopy(c->Value, value, sizeof c->Value);
    Zyl_StrCopy(c->Path, path, sizeof c->Path);
    Zyl_StrCopy(c->Domain, domain, sizeof c->Domain);
    c->Secure = secure ? 1 : 0;
    if (web->Settings.Trace)
        Zyl_Print("Cookie %s [%s][%s](%s)(%s)[%d]\n", verb, name, value, path, domain, c->Secure);
    return 1;
}

int WebGet_HasCookieForHost(WebGetStruct *web, const char *host) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(host);
    char name[WEBGET_HOST_SIZE];
    // CookieMatches expects a host without a port, so the port is taken off first.
    WebGet_HostWithoutPort(host, name, sizeof name);
    for (WebGetCookieRecord *c = web->Cookies; c != nullptr; c = c->Next) {
        if (CookieMatches(web, c, name))
            return 1;
    }
    return 0;
}

// Builds the value for the current HostName in the order the cookies were set, such as "a=1; b=2".
// Returns 0 with an empty text when no cookie matches, so the caller can tell whether there is
// anything to send.
int WebGet_GetCookieHeader(WebGetStruct *web, char *buffer, int size) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(buffer);
    if (size > 0)
        buffer[0] = '\0';
    int found = 0;
    for (WebGetCookieRecord *c = web->Cookies; c != nullptr; c = c->Next) {
        if (!CookieMatches(web, c, web->HostName))
            continue;
        // The separator goes before each match but the first, so skipped cookies leave no stray ";
        // ".
        if (found)
            Zyl_StrAppend(buffer, "; ", size);
        Zyl_StrAppend(buffer, c->Name, size);
        Zyl_StrAppend(buffer, "=", size);
        Zyl_StrAppend(buffer, c->Value, size);
        found = 1;
    }
    return found;
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

int WebGet_GetStatus(WebGetStruct *web) {
    ZYL_CHECK_TAG(web, WebGetTag);
    return web->Status;
}

int WebGet_ResultText(int status, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    // A listed text returns the result of Zyl_StrCopy, which is 0 when the text does not fit. A
    // code without a row, such as 418, comes out as "HTTP status 418".
    for (const auto &row : kResultTexts) {
        if (row.Code == status)
            return Zyl_StrCopy(buffer, row.Text, size);
    }
    // A status without a text of its own is named as what it is: calling a
    // client error (a 4xx) a server error sends the operator to the wrong side.
    Zyl_FormatString(buffer, size, "HTTP status %d", status);
    return 1;
}

int WebGet_GetStatusText(WebGetStruct *web, char *buffer, int size) {
    ZYL_CHECK_TAG(web, WebGetTag);
    return WebGet_ResultText(web->Status, buffer, size);
}

// The content still belongs to the record: the pointer is lent, and must not be freed or used
// after WebGet_Destroy. With a content callback the data went there, so the size is 0;
// WebGet_GetContentCount still gives the count.
int WebGet_GetContent(WebGetStruct *web, const char **content, int64_t *size) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(content);
    ZYL_CHECK_PTR(size);
    *content = web->Content;
    *size = web->ContentCallback != nullptr ? 0 : web->ContentCount;
    return 1;
}

int WebGet_GetContentLength(WebGetStruct *web, int64_t *length) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(length);
    *length = 0;
    // While a body is being decompressed, the server's length counts compressed bytes and says
    // nothing about the size of the result, so it is reported as unknown.
    if (!web->HasContentLength || web->Decompressing)
        return 0;
    *length = web->ContentLength;
    return 1;
}

int WebGet_IsPartialContent(WebGetStruct *web) {
    ZYL_CHECK_TAG(web, WebGetTag);
    return web->Status == 206 && web->AcceptRanges ? 1 : 0;
}

// Scans the stored head line by line, and the first line with the name decides. Returns 0 both
// when the header is absent and when its value is blank.
int WebGet_GetHeaderValue(WebGetStruct *web, const char *name, char *buffer, int size) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(buffer);
    if (size > 0)
        buffer[0] = '\0';
    int nameLength = Zyl_StrLen(name);
    // The name may be given with its colon: "Content-Type:" and "Content-Type" find the same line.
    if (nameLength > 0 && name[nameLength - 1] == ':')
        nameLength--;
    const char *line = web->HeaderBuffer;
    while (line != nullptr && *line != '\0') {
        // The colon must follow directly, so that "Content" does not match "Content-Type". Reading
        // line[nameLength] is in bounds, because the compare has already matched that many
        // characters.
        if (Zyl_StrEqualNNoCase(line, name, nameLength) && line[nameLength] == ':') {
            int n = 0;
            const char *value = WebGet_TrimValue(line + nameLength + 1, &n);
            if (n == 0)
                return 0;
            if (size > 0) {
                // A value that is too long is cut and still returns 1: with size 8, a value of 10
                // characters yields its first 7 and the terminator. With size 0 the call just
                // tests for the header.
                int copy = n < size - 1 ? n : size - 1;
                memcpy(buffer, value, (size_t)copy);
                buffer[copy] = '\0';
            }
            return 1;
        }
        line = strchr(line, '\n');
        if (line != nullptr)
            line++;
    }
    return 0;
}

// Finds name=value in a list separated by semicolons. In "text/html; charset = utf-8 ; q=1" the
// item for "charset" is 16 characters long, its value starts at offset 10, and the 6 characters
// left lose their trailing space to give "utf-8".
int WebGet_FindListValue(const char *list, const char *name, char *buffer, int size) {
    ZYL_CHECK_PTR(list);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(buffer);
    if (size > 0)
        buffer[0] = '\0';
    int nameLength = Zyl_StrLen(name);
    const char *item = list;
    while (*item != '\0') {
        while (*item == ' ' || *item == ';')
            item++;
        const char *end = strchr(item, ';');
        int itemLength = end != nullptr ? (int)(end - item) : Zyl_StrLen(item);
        // The item must be longer than the name to have room for "=".
        if (itemLength > nameLength && Zyl_StrEqualNNoCase(item, name, nameLength)) {
            const char *rest = item + nameLength;
            while (*rest == ' ')
                rest++;
            // Also rejects names that merely begin alike: "char" against "charset=x" stops at 's'.
            if (*rest == '=') {
                rest++;
                while (*rest == ' ')
                    rest++;
                int n = (int)(item + itemLength - rest);
                while (n > 0 && rest[n - 1] == ' ')
                    n--;
                if (size > 0) {
                    int copy = n < size - 1 ? n : size - 1;
                    memcpy(buffer, rest, (size_t)(copy > 0 ? copy : 0));
                    buffer[copy > 0 ? copy : 0] = '\0';
                }
                // A name with nothing after its "=" counts as found, with an empty value;
                // WebGet_GetHeaderValue in contrast reports a blank value as missing.
                return 1;
            }
        }
        // The last item has no semicolon after it, so the search ends here.
        if (end == nullptr)
            break;
        item = end + 1;
    }
    return 0;
}

int WebGet_GetFileName(WebGetStruct *web, char *buffer, int size) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(buffer);
    return Zyl_StrCopy(buffer, web->FileName, size);
}

int WebGet_GetServerAddress(WebGetStruct *web, uint8_t address[4]) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(address);
    memcpy(address, web->Server.Address, 4);
    return 1;
}

int WebGet_GetBlockedRedirect(WebGetStruct *web, char *url, int size, uint8_t address[4]) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(address);
    if (size > 0)
        url[0] = 0;
    // The results are cleared before the test, so a return of 0 leaves an empty URL and an address
    // of zeros instead of the caller's old data.
    memset(address, 0, 4);
    if (!web->Blocked)
        return 0;
    Zyl_StrCopy(url, web->BlockedURL, size);
    memcpy(address, web->BlockedAddress, 4);
    return 1;
}

// The reason is lent, not copied, and is null when no redirect was refused.
int WebGet_GetRefusedRedirect(WebGetStruct *web, char *url, int size, const char **reason) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(reason);
    if (size > 0)
        url[0] = 0;
    *reason = web->RefusedReason;
    if (web->RefusedReason == nullptr)
        return 0;
    Zyl_StrCopy(url, web->RefusedURL, size);
    return 1;
}

int WebGet_GetLocalAddress(WebGetStruct *web, uint8_t address[4]) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(address);
    memcpy(address, web->LocalAddress, 4);
    return 1;
}

// The socket stays the property of the record, which destroys it; the caller must not.
int WebGet_GetSocket(WebGetStruct *web, SocketStruct **socket) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(socket);
    *socket = web->Socket;
    return 1;
}

// Tells a caller that drives the transfer itself how long it can sleep before the next attempt. It
// is 0 outside the startup and retry phases and before the first attempt.
int WebGet_GetRetryWait(WebGetStruct *web, double *seconds) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = 0.0;
    if ((web->Phase != WEBGET_PHASE_STARTUP && web->Phase != WEBGET_PHASE_RETRY) ||
        web->Attempt < 1)
        return 1;
    // The delay runs from the later of the two starts, not from the moment of failure. With starts
    // at 90 and 100 and a delay of 5, the wait is 3 at time 102 and 0 at 106, when the attempt
    // itself outlasted the delay.
    const double last =
        web->ConnectStart > web->RequestStart ? web->ConnectStart : web->RequestStart;
    const double wait = last + web->Settings.RetryDelay - WebGet_Now(web);
    if (wait > 0.0)
        *seconds = wait;
    return 1;
}

int WebGet_GetConnectionCount(WebGetStruct *web) {
    ZYL_CHECK_TAG(web, WebGetTag);
    return web->ConnectionCount;
}

int64_t WebGet_GetContentCount(WebGetStruct *web) {
    ZYL_CHECK_TAG(web, WebGetTag);
    return web->ContentCount;
}

int WebGet_IsDrained(WebGetStruct *web) {
    ZYL_CHECK_TAG(web, WebGetTag);
    return web->Drained;
}

int WebGet_GetPhaseTime(WebGetStruct *web, int phase, double *seconds) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = 0.0;
    // WEBGET_PHASE_IDLE serves as the upper bound, so idle time cannot be asked for. The current
    // phase is refused too, as it has not ended yet.
    if (phase < 0 || phase >= WEBGET_PHASE_IDLE || phase == web->Phase)
        return 0;
    *seconds = web->PhaseTimes[phase];
    return 1;
}

// Counts from ConnectStart, whereas WebGet_GetTotalTime counts from RequestStart. Both give 0
// until End is set.
int WebGet_GetTransferTime(WebGetStruct *web, double *seconds) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = web->End > 0.0 ? web->End - web->ConnectStart : 0.0;
    return 1;
}

int WebGet_GetTotalTime(WebGetStruct *web, double *seconds) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = web->End > 0.0 ? web->End - web->RequestStart : 0.0;
    return 1;
}

// ---------------------------------------------------------------------------
// Text utilities
// ---------------------------------------------------------------------------

int WebGet_FormEncode(const void *data, int length, char *buffer, int size) {
    // Works on bytes with a given length, so zero bytes are encoded too. "a b&" becomes "a+b%26",
    // which needs 7 bytes with the terminator.
    ZYL_CHECK_PTR(data);
    ZYL_CHECK_PTR(buffer);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    int used = 0;
    if (size > 0)
        buffer[0] = '\0';
    for (int i = 0; i < length; i++) {
        uint8_t b = bytes[i];
        int plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                    b == '*' || b == '-' || b == '.' || b == '_' || b == '@';
        int need = plain || b == ' ' ? 1 : 3;
        // The comparison keeps one byte for the terminator. When space runs out, the buffer holds
        // the complete, terminated encoding of the bytes before, without a partial %XX.
        if (used + need >= size)
            return 0;
        if (plain)
            buffer[used] = (char)b;
        else if (b == ' ')
            buffer[used] = '+';
        else
            Zyl_FormatString(buffer + used, 4, "%%%.2X", (unsigned)b);
        used += need;
        buffer[used] = '\0';
    }
    return 1;
}

// Changes spaces and backslashes and nothing else, so a %XX already in the address is not escaped
// twice. A backslash becomes a slash before the first "?" and is kept in the query, where it is
// data.
int WebGet_EscapeURL(WebGetStruct *web, const char *source, char *buffer, int size) {
    ZYL_CHECK_TAG(web, WebGetTag);
    ZYL_CHECK_PTR(source);
    ZYL_CHECK_PTR(buffer);
    int used = 0;
    int inQuery = 0;
    if (size > 0)
        buffer[0] = '\0';
    for (const char *p = source; *p != '\0'; p++) {
        if (*p == '?')
            inQuery = 1;
        int need = *p == ' ' ? 3 : 1;
        // As in WebGet_FormEncode, one byte stays free for the terminator, and a failure leaves
        // the part converted so far.
        if (used + need >= size)
            return 0;
        if (*p == ' ') {
            memcpy(buffer + used, "%20", 3);
        } else {
            buffer[used] = *p == '\\' && !inQuery ? '/' : *p;
        }
        used += need;
        buffer[used] = '\0';
    }
    return 1;
}
