// The document fetch shared by the package controller and the package list:
// every call has a client of its own, so fetches of different objects never
// share a connection, and the content is copied out before the client goes.
#include "patcher/documentfetch.h"

#include "core/zyl.h"
#include "net/socket.h"
#include "net/webget.h"
#include "patcher/patcher.h"
#include "patcher/patcherlog.h"

#include <cstring>
#include <poll.h>

// The request's start callback: a Patcher that is being destroyed ends it.
static int PatcherFetch_InternalStart(WebGetStruct *, void *patcher) {
    return patcher == nullptr || Patcher_IsStopping(static_cast<Patcher *>(patcher)) == 0;
}

// A step does not wait: after one that emptied the socket of a reply, waits
// until more arrives (at most PATCHER_FETCH_WAIT_MS, so that a stop is seen
// soon); briefly while connecting; not at all while a reply streams in.
static void PatcherFetch_InternalWait(WebGetStruct *web) {
    int phase = 0;
    WebGet_GetPhase(web, &phase);
    if (phase != WEBGET_PHASE_HEADER && phase != WEBGET_PHASE_BODY) {
        Zyl_SleepMilliseconds(2);
        return;
    }
    SocketStruct *socket = nullptr;
    int handle = -1;
    if (!WebGet_IsDrained(web) || !WebGet_GetSocket(web, &socket) || socket == nullptr ||
        !Socket_GetHandle(socket, &handle) || handle < 0)
        return;
    struct pollfd ready = {handle, POLLIN, 0};
    poll(&ready, 1, PATCHER_FETCH_WAIT_MS);
}

// One request to the end, stepped so that a Patcher being destroyed ends it at
// once, even while a reply trickles in or the server is silent. A transfer
// still running after PATCHER_FETCH_SLOW_SECONDS is named once in each such
// span (a warning with its address, its bytes so far and its age). 1 on a 2xx
// reply within the limit.
static int PatcherFetch_InternalRequest(WebGetStruct *web, const char *url, Patcher *patcher,
                                        int emptyCredentials) {
    WebGet_ClearHeaders(web);
    if (emptyCredentials)
        WebGet_AddHeader(web, "Authorization", "Basic Og==");
    WebGet_SetURL(web, url);
    int success = 0;
    const double start = Zyl_GetTickSeconds();
    double named = start;
    while (WebGet_Process(web, &success) == 1) {
        if (patcher != nullptr && Patcher_IsStopping(patcher) != 0) {
            WebGet_Stop(web);
            return 0;
        }
        double now = Zyl_GetTickSeconds();
        if (now - named >= PATCHER_FETCH_SLOW_SECONDS) {
            named = now;
            Patcher_Log(PATCHER_LOG_WARNING, "Slow transfer of [%s]: %I64d bytes in %d s", url,
                        WebGet_GetContentCount(web), (int)(now - start));
        }
        PatcherFetch_InternalWait(web);
    }
    return success;
}

// The failure's one warning: the status, and for a refused redirect where it
// pointed and why (a code alone left the operator guessing at a server's
// set-up).
static void PatcherFetch_InternalLogFailure(WebGetStruct *web, const char *url) {
    char target[WEBGET_URL_SIZE];
    uint8_t address[4];
    const char *reason = nullptr;
    if (WebGet_GetStatus(web) == WEBGET_STATUS_REDIRECT &&
        WebGet_GetRefusedRedirect(web, target, sizeof(target), &reason)) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Error retrieving [%s] ErrorCode %d: refused its redirect to [%s]: %s", url,
                    WEBGET_STATUS_REDIRECT, target, reason);
        return;
    }
    if (WebGet_GetStatus(web) == WEBGET_STATUS_REDIRECT &&
        WebGet_GetBlockedRedirect(web, target, sizeof(target), address)) {
        Patcher_Log(PATCHER_LOG_WARNING,
                    "Error retrieving [%s] ErrorCode %d: refused its redirect into the local "
                    "network, to [%s] at %d.%d.%d.%d",
                    url, WEBGET_STATUS_REDIRECT, target, address[0], address[1], address[2],
                    address[3]);
        return;
    }
    Patcher_Log(PATCHER_LOG_WARNING, "Error retrieving [%s] ErrorCode %d", url,
                WebGet_GetStatus(web));
}

int PatcherFetch_Get(const char *url, char **content, int64_t *size, Patcher *patcher) {
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(content);
    ZYL_CHECK_PTR(size);
    *content = nullptr;
    *size = 0;
    WebGetStruct *web = nullptr;
    WebGet_Create(&web);
    WebGetSettingsStruct settings;
    WebGet_GetSettings(web, &settings);
    settings.Method = WEBGET_GET;
    settings.Blocking = 0;
    settings.IOTimeout = 10;
    settings.SizeLimit = PATCHER_DOCUMENT_LIMIT;
    // The callers retry on their own schedule; a fetch never holds the
    // Patcher's thread through retries of its own.
    settings.Attempts = 1;
    // The redirect policy of trackers and web seeds: a document on a public
    // server may not send the request into the local network.
    settings.RedirectPolicy = WEBGET_REDIRECT_PUBLIC;
    WebGet_Configure(web, &settings);
    WebGet_SetStartCallback(web, patcher, PatcherFetch_InternalStart);
    int success = PatcherFetch_InternalRequest(web, url, patcher, 0);
    if (!success && WebGet_GetStatus(web) == 401) {
        // Servers that protect their documents with Basic authentication
        // accept the empty user and password.
        success = PatcherFetch_InternalRequest(web, url, patcher, 1);
    }
    const char *text = nullptr;
    int64_t length = 0;
    if (success)
        WebGet_GetContent(web, &text, &length);
    if (!success || text == nullptr || length > PATCHER_DOCUMENT_LIMIT) {
        PatcherFetch_InternalLogFailure(web, url);
        WebGet_Destroy(&web);
        return 0;
    }
    char *copy = static_cast<char *>(ZYL_ALLOC(length + 1));
    memcpy(copy, text, (size_t)length);
    copy[length] = 0;
    WebGet_Destroy(&web);
    *content = copy;
    *size = length;
    return 1;
}

int PatcherFetch_Free(char **content, int64_t size) {
    ZYL_CHECK_PTR(content);
    if (*content != nullptr)
        ZYL_FREE(*content, size + 1);
    *content = nullptr;
    return 1;
}
