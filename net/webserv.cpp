// The embedded HTTP server's record: creation with the built-in MIME table,
// settings, activation and its thread, the listener, accepting (capped, paused
// after a failure), one pass over every connection, the wait between passes,
// and the text helpers (status texts, MIME types, dates). Tuned for a few local
// clients: non-blocking sockets, a thread that sleeps until there is work.
#include "net/webserv.h"

#include "core/mutex.h"
#include "core/pool.h"
#include "core/thread.h"
#include "core/zyl.h"
#include "net/webserv_internal.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Drives HTTP connections through an alternation of passes and waits. A pass applies changed
// listen settings, fixes the time, accepts new sockets, lets WebServer_ProcessConnection advance
// each connection in the list and finally runs the timer. The wait then derives its poll time-out
// from the same stored times that the passes compare, so a new kind of deadline has to be added on
// both sides. Connections form a doubly linked list with the newest at the head, and closing one
// returns its blocks to small spare lists. Other threads reach the server through the stop event,
// the wake eventfd and two fields that are read atomically. A server is created, configured,
// activated and then passed over; stopping waits for the thread first and tears down the
// connections afterwards.
const char WebServerTag[] = "webserv";
const char WebServerRequestTag[] = "WebServerRequestStruct";

// Now in seconds: the server's clock, or the tick clock.
static double WebServer_Now(WebServerStruct *server);

namespace {

// Extensions are written without the dot. Row order has no effect on lookups, because
// WebServer_AddMimeType sorts by CRC as WebServer_Create feeds the rows in. An extension may
// appear only once: a second row with the same CRC ends in ZYL_FATAL while the server is being
// created.
const struct {
    const char *Extension;
    const char *Type;
    const char *Subtype;
} kMimeTable[] = {
    {"asc", "text", "plain"},
    {"c", "text", "plain"},
    {"cpp", "text", "plain"},
    {"css", "text", "css"},
    {"etx", "text", "x-setext"},
    {"h", "text", "plain"},
    {"hpp", "text", "plain"},
    {"htm", "text", "html"},
    {"html", "text", "html"},
    {"nfo", "text", "plain"},
    {"rtf", "text", "rtf"},
    {"rtx", "text", "richtext"},
    {"sgm", "text", "sgml"},
    {"sgml", "text", "sgml"},
    {"shtm", "text", "html"},
    {"shtml", "text", "html"},
    {"tsv", "text", "tab-separated-values"},
    {"txt", "text", "plain"},
    {"xml", "text", "xml"},
    {"bmp", "image", "bmp"},
    {"cgm", "image", "cgm"},
    {"cmx", "image", "x-cmx"},
    {"gif", "image", "gif"},
    {"ief", "image", "ief"},
    {"jfif", "image", "jpeg"},
    {"jpe", "image", "jpeg"},
    {"jpeg", "image", "jpeg"},
    {"jpg", "image", "jpeg"},
    {"pbm", "image", "x-portable-bitmap"},
    {"pgm", "image", "x-portable-graymap"},
    {"pnm", "image", "x-portable-anymap"},
    {"png", "image", "png"},
    {"ppm", "image", "x-portable-pixmap"},
    {"ras", "image", "x-cmu-raster"},
    {"rgb", "image", "x-rgb"},
    {"tif", "image", "tiff"},
    {"tiff", "image", "tiff"},
    {"xbm", "image", "x-xbitmap"},
    {"xpm", "image", "x-xpixmap"},
    {"xwd", "image", "x-xwindowdump"},
    {"aif", "audio", "x-aiff"},
    {"aifc", "audio", "x-aiff"},
    {"aiff", "audio", "x-aiff"},
    {"au", "audio", "basic"},
    {"kar", "audio", "midi"},
    {"m3u", "audio", "x-mpegurl"},
    {"mid", "audio", "midi"},
    {"midi", "audio", "midi"},
    {"mp2", "audio", "mpeg"},
    {"mp3", "audio", "mpeg"},
    {"mp3url", "audio", "x-mpegurl"},
    {"mpga", "audio", "mpeg"},
    {"pls", "audio", "x-scpls"},
    {"ra", "audio", "x-pn-realaudio"},
    {"rm", "audio", "x-pn-realaudio"},
    {"ram", "audio", "x-pn-realaudio"},
    {"rpm", "audio", "x-pn-realaudio-plugin"},
    {"stream", "audio", "x-qt-stream"},
    {"snd", "audio", "basic"},
    {"wav", "audio", "x-wav"},
    {"wax", "audio", "x-ms-wax"},
    {"wma", "audio", "x-ms-wma"},
    {"asf", "video", "x-ms-asf"},
    {"asx", "video", "x-ms-asf"},
    {"avi", "video", "x-msvideo"},
    {"mov", "video", "quicktime"},
    {"movie", "video", "x-sgi-movie"},
    {"mpe", "video", "mpeg"},
    {"mpeg", "video", "mpeg"},
    {"mpg", "video", "mpeg"},
    {"mv", "video", "x-sgi-movie"},
    {"qt", "video", "quicktime"},
    {"viv", "video", "vnd.vivo"},
    {"vx", "video", "x-rad-screenplay"},
    {"wm", "video", "x-ms-wm"},
    {"wmv", "video", "x-ms-wmv"},
    {"wmx", "video", "x-ms-wmx"},
    {"wvx", "video", "x-ms-wvx"},
    {"a", "application", "octet-stream"},
    {"aam", "application", "x-authorware-map"},
    {"aas", "application", "x-authorware-seg"},
    {"ai", "application", "postscript"},
    {"atom", "application", "atom+xml"},
    {"bat", "application", "x-msdownload"},
    {"bcpio", "application", "x-bcpio"},
    {"bin", "application", "octet-stream"},
    {"cdf", "application", "x-netcdf"},
    {"cip", "application", "x-cip"},
    {"class", "application", "octet-stream"},
    {"cpio", "application", "x-cpio"},
    {"cpt", "application", "mac-compactpro"},
    {"csh", "application", "x-csh"},
    {"dcr", "application", "x-director"},
    {"dir", "application", "x-director"},
    {"dll", "application", "x-msdownload"},
    {"dmg", "application", "octet-stream"},
    {"dms", "application", "octet-stream"},
    {"doc", "application", "msword"},
    {"dump", "application", "octet-stream"},
    {"dvi", "application", "x-dvi"},
    {"dxr", "application", "x-director"},
    {"eps", "application", "postscript"},
    {"exe", "application", "octet-stream"},
    {"ez", "application", "andrew-inset"},
    {"fgd", "application", "x-director"},
    {"gram", "application", "srgs"},
    {"grxml", "application", "srgs+xml"},
    {"gtar", "application", "x-gtar"},
    {"gz", "application", "x-gzip"},
    {"hdf", "application", "x-hdf"},
    {"hqx", "application", "mac-binhex40"},
    {"iv", "application", "x-inventor"},
    {"js", "application", "x-javascript"},
    {"latex", "application", "x-latex"},
    {"lha", "application", "octet-stream"},
    {"lzh", "application", "octet-stream"},
    {"man", "application", "x-troff-man"},
    {"mathml", "application", "mathml+xml"},
    {"me", "application", "x-troff-me"},
    {"mif", "application", "vnd.mif"},
    {"ms", "application", "x-troff-ms"},
    {"nc", "application", "x-netcdf"},
    {"o", "application", "octet-stream"},
    {"oda", "application", "oda"},
    {"ogg", "application", "ogg"},
    {"pac", "application", "x-ns-proxy-autoconfig"},
    {"pdf", "application", "pdf"},
    {"pgn", "application", "x-chess-pgn"},
    {"phtml", "application", "x-httpd-php"},
    {"phps", "application", "x-httpd-php-source"},
    {"ppt", "application", "vnd.ms-powerpoint"},
    {"ps", "application", "postscript"},
    {"rdf", "application", "rdf+xml"},
    {"roff", "application", "x-troff"},
    {"sea", "application", "x-sea"},
    {"sh", "application", "x-sh"},
    {"shar", "application", "x-shar"},
    {"sit", "application", "x-stuffit"},
    {"skd", "application", "x-koan"},
    {"skm", "application", "x-koan"},
    {"skp", "application", "x-koan"},
    {"skt", "application", "x-koan"},
    {"smi", "application", "smil"},
    {"smil", "application", "smil"},
    {"so", "application", "octet-stream"},
    {"spl", "application", "x-futuresplash"},
    {"spr", "application", "x-sprite"},
    {"sprite", "application", "x-sprite"},
    {"src", "application", "x-wais-source"},
    {"sv4cpio", "application", "x-sv4cpio"},
    {"sv4crc", "application", "x-sv4crc"},
    {"swf", "application", "x-shockwave-flash"},
    {"t", "application", "x-troff"},
    {"tar", "application", "x-tar"},
    {"tcl", "application", "x-tcl"},
    {"tex", "application", "x-tex"},
    {"texi", "application", "x-texinfo"},
    {"texinfo", "application", "x-texinfo"},
    {"tr", "application", "x-troff"},
    {"tsp", "application", "dsptype"},
    {"ustar", "application", "x-ustar"},
    {"vcd", "application", "x-cdlink"},
    {"vmd", "application", "vocaltec-media-desc"},
    {"vmf", "application", "vocaltec-media-file"},
    {"wg", "application", "x-wg"},
    {"wmd", "application", "x-ms-wmd"},
    {"wmp", "application", "x-ms-wmp"},
    {"wmz", "application", "x-ms-wmz"},
    {"wp", "application", "wordperfect"},
    {"wp5", "application", "wordperfect5.1"},
    {"wp6", "application", "wordperfect6.0"},
    {"wsrc", "application", "x-wais-source"},
    {"xls", "application", "vnd.ms-excel"},
    {"xul", "application", "vnd.mozilla.xul+xml"},
    {"z", "application", "x-compress"},
    {"zip", "application", "zip"},
    {"mime", "message", "rfc822"},
    {"igs", "model", "iges"},
    {"iges", "model", "iges"},
    {"mesh", "model", "mesh"},
    {"msh", "model", "mesh"},
    {"silo", "model", "mesh"},
    {"vrml", "model", "vrml"},
    {"wrl", "model", "vrml"},
};

// Searched from the top by WebServer_StatusText, so the order is only for reading. A code without
// a row here gets the text of 500.
const struct {
    int Code;
    const char *Text;
} kStatusTexts[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

// Indexed by tm_wday, where Sunday is 0, and kMonths by tm_mon, where January is 0. Fixed English
// names keep the date text independent of the process locale.
const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// kThreadWaitMs is five minutes, the longest that Deactivate waits for the thread to end.
// kListenBacklog is a request to the system, which may apply a lower limit of its own.
enum {
    kMimePerChunk = 50,
    kListenBacklog = 1000,
    kThreadWaitMs = 300000,
    kAcceptsPerPass = 64, // then the connections get their turn
    // Spares kept after their connection is done (all freed with the last
    // connection): enough for a few keep-alive clients without the heap.
    kSpareHeaders = 64,
    kSpareRecords = 16,
    kSpareBuffers = 8,
    kSpareLargeBuffers = 1,
};

// Deadlines compare with '>' (a time-out is over once more than its seconds
// have passed): waits end this much after them.
const double kPastDeadline = 0.001;

uint32_t ThreadMain(void *argument);

// Fields read by other threads while the passes write them.
void StoreShared(int *field, int value) {
    // Relaxed order guarantees that a reader sees a whole value, old or new, and nothing about
    // other fields. That is enough for a port or a count read by itself; a field whose value
    // announces that other data is ready would need stronger ordering.
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
int LoadShared(const int *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// Empties a spare list. A spare block stores the pointer to the next spare in its own first bytes,
// so the link has to be copied out before the block is freed.
void FreeSpares(WebServerSpareList *list) {
    while (list->Head != nullptr) {
        void *block = list->Head;
        memcpy(&list->Head, block, sizeof(void *));
        ZYL_FREE(block, list->Size);
    }
    list->Count = 0;
}

// Sets up an empty list whose blocks all have one size. That size is used for both allocation and
// freeing, so it must not change while blocks are in use, and it must be at least the size of a
// pointer to hold the link.
void InitSpares(WebServerSpareList *list, int size, int limit) {
    list->Head = nullptr;
    list->Count = 0;
    list->Size = size;
    list->Limit = limit;
}

// Closes one connection: unlink, close callback, socket, headers, record.
// The last one to close takes the spares with it.
void CloseConnection(WebServerStruct *server, WebServerRequestStruct *request) {
    // A connection without a predecessor is the head of the list, so the list's own pointer moves
    // on instead of a neighbour's.
    if (request->Previous != nullptr)
        request->Previous->Next = request->Next;
    else
        server->Connections = request->Next;
    if (request->Next != nullptr)
        request->Next->Previous = request->Previous;
    // The count drops before the close callback runs, so a callback that asks for the connection
    // count no longer finds this connection in it.
    StoreShared(&server->ConnectionCount, server->ConnectionCount - 1);
    // The callback comes before the socket and the headers are released, so it can still look at
    // the request. It receives the address of Slot, not just its value, and can therefore change
    // the field.
    if (server->CloseCallback != nullptr)
        server->CloseCallback(server, request, server->CloseUser, &request->Slot);
    Socket_Destroy(&request->Socket);
    WebServer_FreeHeaders(server, &request->RequestHeaders);
    WebServer_FreeHeaders(server, &request->ResponseHeaders);
    WebServer_FreeOutBuffer(server, request);
    request->Tag = Zyl_DeadTag;
    // Must follow the other releases: giving the block back overwrites its first bytes with the
    // list link, and a full spare list frees it outright. The request may not be touched after
    // this.
    WebServer_GiveBlock(&server->Records, request);
    // Checked last so that the record just given back, and whatever the releases above put among
    // the spares, is freed too.
    if (server->ConnectionCount == 0)
        WebServer_ReleaseSpares(server);
}

// Zeroing BoundPort along with the close makes WebServer_GetListenPort report that nothing is
// listening, also while Listen is between the old port and the new one.
void CloseListener(WebServerStruct *server) {
    Socket_Close(server->Listener);
    StoreShared(&server->BoundPort, 0);
}

// Opens the listener on the configured address and port; 1 when listening
// (or when inbound connections are switched off).
int Listen(WebServerStruct *server) {
    // The old listener goes first whatever happens next. If a later step fails, the server is left
    // without a listener and BoundPort stays 0, rather than staying on the previous port.
    CloseListener(server);
    if (!server->Inbound) {
        Zyl_Print("WebServer Listening (inbound) port disabled for connections\n");
        return 1;
    }
    uint8_t any[4] = {0, 0, 0, 2};
    const uint8_t *address = server->BindAddress[0] != 0 ? server->BindAddress : any;
    // A port below 1 becomes 0, which lets the system choose a free one. With -1 configured, the
    // bind asks for 0 and Socket_GetSockName further down finds out which port was given.
    int port = server->Port < 1 ? 0 : server->Port;
    if (!Socket_Open(server->Listener, SOCKET_PROTOCOL_TCP))
        return 0;
    Socket_SetBacklog(server->Listener, kListenBacklog);
    if (!Socket_Bind(server->Listener, address, port)) {
        Zyl_Print("Unable to bind for listen (%d.%d.%d.%d:%d) [%s]\n", address[0], address[1],
                  address[2], address[3], port, Socket_GetLastErrorString(server->Listener));
        Socket_Close(server->Listener);
        return 0;
    }
    if (!Socket_Listen(server->Listener)) {
        Zyl_Print("Unable to listen on (%d.%d.%d.%d:%d)\n", address[0], address[1], address[2],
                  address[3], port);
        Socket_Close(server->Listener);
        return 0;
    }
    // AcceptOne is called until nothing is waiting. On a blocking listener that last call would
    // hold up the whole pass, and the open connections with it.
    if (!Socket_SetBlocking(server->Listener, 0)) {
        Zyl_Print("Unable to set listening port to non-blocking\n");
        Socket_Close(server->Listener);
        return 0;
    }
    uint8_t bound[4];
    int boundPort = 0;
    if (!Socket_GetSockName(server->Listener, bound, &boundPort)) {
        Zyl_Print("Unable to read the listening port's address\n");
        Socket_Close(server->Listener);
        return 0;
    }
    // Kept for WebServer_GetListenPort, which other threads call while the
    // server's thread accepts on the listener.
    StoreShared(&server->BoundPort, boundPort);
    if (server->BindAddress[0] != 0)
        Zyl_Print("WebServer Listening on %d.%d.%d.%d:%d\n", address[0], address[1], address[2],
                  address[3], port);
    else
        Zyl_Print("WebServer Listening on all interfaces, port %d\n", port);
    return 1;
}

// Listens again when the listen settings differ from the ones in use.
void CheckListener(WebServerStruct *server) {
    // Compares the settings with the copy taken at the last attempt. The setters only store
    // values, so a port changed from 8080 to 8081 on a running server takes effect here on the
    // next pass; a thread asleep in poll gets there sooner if WebServer_Wake is called.
    if (server->ListenValid && server->ListenInbound == server->Inbound &&
        memcmp(server->ListenAddress, server->BindAddress, 4) == 0 &&
        server->ListenPort == server->Port)
        return;
    server->ListenInbound = server->Inbound;
    memcpy(server->ListenAddress, server->BindAddress, 4);
    server->ListenPort = server->Port;
    // Marked as tried before the result is known. A port that can't be bound is therefore not
    // tried again on each pass, but only after a setting changes or the server is activated again.
    server->ListenValid = 1;
    if (!Listen(server))
        Zyl_Print("Unable to listen for inbound connections\n");
}

// Makes room for a new connection at the cap by closing the one waiting
// longest for a request head; 0 when every connection is busy.
int MakeRoom(WebServerStruct *server) {
    WebServerRequestStruct *oldest = nullptr;
    for (WebServerRequestStruct *r = server->Connections; r != nullptr; r = r->Next) {
        // Only connections waiting for a request head qualify. One that is receiving a body,
        // answering or being held until a later time is passed over, so making room does not cut
        // off a request in progress.
        if (r->Phase != WEBSERVER_PHASE_HEADER || server->ServerTime < r->HoldUntil)
            continue;
        // Newest first in the list: '<=' makes the earliest accepted win a tie.
        if (oldest == nullptr || r->LastActivity <= oldest->LastActivity)
            oldest = r;
    }
    if (oldest == nullptr)
        return 0;
    Zyl_Print("0x%p: Closing the connection idle longest (%.1f s) to make room\n",
              (void *)oldest->Socket, server->ServerTime - oldest->LastActivity);
    CloseConnection(server, oldest);
    return 1;
}

// Accepts one waiting connection; 0 when none was waiting or accept failed.
// A failure (descriptors or memory ran out) pauses accepting: the listener
// stays readable meanwhile, and retrying at once would only spin.
int AcceptOne(WebServerStruct *server) {
    SocketStruct *socket = nullptr;
    if (!Socket_Accept(server->Listener, &socket)) {
        int error = Socket_GetLastError(server->Listener);
        Zyl_Print("WebServer_Process() accept failed (%d) [%s]; accepting again in %d ms\n", error,
                  Socket_GetErrorString(error), WEBSERVER_ACCEPT_PAUSE_MS);
        // AcceptAll skips accepting and FillPollSet leaves the listener out until this time, while
        // NextDeadline makes the wait end when it arrives. The connections already open go on
        // being served during the pause.
        server->AcceptPauseUntil = server->ServerTime + (double)WEBSERVER_ACCEPT_PAUSE_MS / 1000.0;
        return 0;
    }
    if (socket == nullptr)
        return 0;
    uint8_t address[4];
    int port = 0;
    Socket_GetRemoteAddress(socket, address, &port);
    Zyl_Print("0x%p: WebServer Accept [%d.%d.%d.%d:%d]\n", (void *)socket, address[0], address[1],
              address[2], address[3], port);
    // One thread serves all the connections, so a read or write that blocked on this socket would
    // stall the others. A socket that can't be switched is dropped, but 1 is returned because the
    // queue may hold more.
    if (!Socket_SetBlocking(socket, 0)) {
        Zyl_Print("0x%p: Unable to set blocking\n", (void *)socket);
        Socket_Destroy(&socket);
        return 1;
    }
    // With Nagle's algorithm off, a short piece of a response goes out at once instead of waiting
    // for the client to acknowledge earlier data.
    if (!Socket_SetNagle(socket, 0)) {
        Zyl_Print("0x%p: Unable to disable nagel\n", (void *)socket);
        Socket_Destroy(&socket);
        return 1;
    }
    // With a cap of 8 and 8 connections open, MakeRoom closes one and the new one brings the count
    // back to 8. If all 8 are busy, the newcomer is closed before a record is taken for it.
    if (server->ConnectionCount >= server->MaxConnections && !MakeRoom(server)) {
        Zyl_Print("0x%p: All %d connections busy; closing the new one\n", (void *)socket,
                  server->ConnectionCount);
        Socket_Destroy(&socket);
        return 1;
    }
    // No output buffer yet: one is taken when there is a response to send.
    WebServerRequestStruct *request =
        static_cast<WebServerRequestStruct *>(WebServer_TakeBlock(&server->Records));
    // A recycled record still holds the spare link and the last connection's data. Clearing it
    // also leaves Previous null, which is what CloseConnection expects of the head of the list.
    memset(request, 0, sizeof(WebServerRequestStruct));
    request->Tag = WebServerRequestTag;
    request->Next = server->Connections;
    WebServer_ResetRequest(server, request);
    request->Socket = socket;
    request->AcceptTime = server->ServerTime;
    request->LastActivity = server->ServerTime;
    if (server->Connections != nullptr)
        server->Connections->Previous = request;
    // New connections go in at the head. MakeRoom relies on this newest-first order to settle
    // ties, so appending at the tail would change which connection it closes.
    server->Connections = request;
    StoreShared(&server->ConnectionCount, server->ConnectionCount + 1);
    if (server->ConnectionCount > server->ConnectionPeak)
        server->ConnectionPeak = server->ConnectionCount;
    return 1;
}

void AcceptAll(WebServerStruct *server) {
    if (!Socket_IsOpen(server->Listener) || server->ServerTime < server->AcceptPauseUntil)
        return;
    // Counts the sockets taken off the queue, including those closed again at once. After 64 the
    // loop stops, and what is left keeps the listener readable, so the next wait returns
    // immediately and the following pass goes on with the queue.
    int accepted = 0;
    while (accepted < kAcceptsPerPass && AcceptOne(server))
        accepted++;
    if (accepted > 1)
        Zyl_Print("Accept queue size of (%d)\n", accepted);
}

// Refreshes the date text when the wall-clock second changed.
void UpdateDate(WebServerStruct *server) {
    int64_t now = (int64_t)time(nullptr);
    // Several passes within one second reuse the text. The test for an empty text makes the first
    // call format it whatever DateSecond holds.
    if (now == server->DateSecond && server->DateText[0] != '\0')
        return;
    server->DateSecond = now;
    WebServer_FormatDate(now, server->DateText, sizeof(server->DateText));
}

void RunTimer(WebServerStruct *server) {
    double now = server->ServerTime;
    if (now - server->LastSecond > 1.0)
        server->LastSecond = now;
    // The interval runs from the start of the pass that last ran the callback. With an interval of
    // 60 and a last run at 100, a pass at 160.0 does nothing and one at 160.001 runs it. Intervals
    // missed during a long pass are not made up: the callback runs once.
    if (server->TimerCallback != nullptr && now - server->TimerLastRun > server->TimerInterval) {
        server->TimerCallback(server, server->TimerUser);
        server->TimerLastRun = now;
    }
}

// Closes the listener and every connection; the server becomes inactive.
void Stop(WebServerStruct *server) {
    // Deactivate calls this after it has waited for the thread, because the connection list and
    // the listener belong to the passes while the thread runs.
    if (server->Verbose)
        Zyl_Print("WebServer shutting down\n");
    double now = WebServer_Now(server);
    server->StopTime = now;
    CloseListener(server);
    server->ListenValid = 0;
    // CloseConnection unlinks the head, so taking the head again each time reaches the end of the
    // list. The close callback runs for each connection, just as in a normal close.
    while (server->Connections != nullptr) {
        WebServerRequestStruct *request = server->Connections;
        Zyl_Print("0x%p: Cleanup %d:[%d] (%.1f)\n", (void *)request->Socket, request->Phase,
                  request->OutCount - request->OutPosition, now - request->LastActivity);
        CloseConnection(server, request);
    }
    if (server->Verbose) {
        char text[128];
        Zyl_FormatDuration(server->StopTime - server->StartTime, 3068, text, sizeof(text));
        Zyl_Print("WebServer ran for %s\n", text);
    }
    server->Active = 0;
    // Resets the event that Deactivate set. Left set, it would make the thread of the next
    // activation leave its loop before its first pass.
    Event_Set(server->StopEvent, 0);
}

int Activate(WebServerStruct *server) {
    if (server->Verbose)
        Zyl_Print("WebServer starting up\n");
    Zyl_Print("%d active MIME types\n", server->MimeCount);
    double now = WebServer_Now(server);
    server->StartTime = now;
    server->StopTime = 0;
    server->TimerLastRun = now;
    server->LastSecond = now;
    // Gives ServerTime a valid value before the first pass. The zero pause below lets that pass
    // accept at once.
    server->ServerTime = now;
    server->AcceptPauseUntil = 0;
    // Listening here rather than on the first pass lets the owner learn the
    // port (and a bind failure) as soon as activation returns.
    server->ListenValid = 0;
    // A failed bind is printed but does not make activation fail. The owner recognises it by
    // WebServer_GetListenPort returning 0.
    CheckListener(server);
    // Set before the thread starts, because WebServer_Process and an endless WebServer_Wait both
    // return at once on an inactive server and the thread would loop without sleeping.
    server->Active = 1;
    if (server->Threaded) {
        if (server->Verbose)
            Zyl_Print("Starting manager thread\n");
        // If the thread can't be created, the steps above are undone, so the server is inactive
        // with its port closed and activation can be tried again. Without the threaded setting
        // this is skipped, and the owner calls WebServer_Process and WebServer_Wait itself.
        if (!Thread_Create(&server->Thread, server, ThreadMain)) {
            Zyl_Print("Unable to create Process thread (%d)\n", errno);
            server->Active = 0;
            CloseListener(server);
            server->ListenValid = 0;
            return 0;
        }
    }
    return 1;
}

void Deactivate(WebServerStruct *server) {
    if (server->Verbose)
        Zyl_Print("Shutting down manager thread\n");
    // The event is set before the wake. In the other order the thread could wake, find no stop
    // request and go back to sleep until its next deadline.
    Event_Set(server->StopEvent, 1);
    WebServer_Wake(server);
    if (server->Thread != nullptr) {
        if (Thread_Wait(server->Thread, kThreadWaitMs))
            Zyl_Print("WebServer thread shut down successful\n");
        else
            Zyl_Print("Timeout waiting on manager thread shutdown\n");
        Thread_Close(&server->Thread);
    }
    Stop(server);
}

// The server's thread: a pass, then a sleep in poll until the listener or a
// connection waiting for I/O is ready, the wake eventfd is written (stop, or
// the owner made a held answer or a body piece ready), or the nearest deadline
// (idle time-out, head deadline, hold, accept pause, timer) is due. An idle
// server therefore wakes only for its timer.
uint32_t ThreadMain(void *argument) {
    WebServerStruct *server = static_cast<WebServerStruct *>(argument);
    Zyl_Print("WebServer thread running\n");
    for (;;) {
        int stop = 0;
        // A stop request that arrives after this check is not lost: its wake leaves the eventfd
        // readable, so the wait below returns at once and the loop comes back here.
        Event_Poll(server->StopEvent, &stop);
        if (stop)
            break;
        // Runs ExtraPasses + 1 passes before sleeping, so a value of 0 means a single pass and 2
        // means three.
        for (int pass = 0; pass <= server->ExtraPasses; pass++)
            WebServer_Process(server);
        WebServer_Wait(server, -1);
    }
    return 0;
}

// Seconds from `now` until the next deadline of the timer, the accept pause or
// a connection (0 when one is due or a connection has work left); -1 for none.
double NextDeadline(WebServerStruct *server, double now) {
    double next = -1;
    // Keeps the shortest wait seen so far, with -1 standing for none yet. A time already past
    // counts as 0: at a `now` of 130, a deadline at 125 gives 0 and one at 160 gives 30, and the 0
    // wins.
    auto consider = [&](double at) {
        double wait = at > now ? at - now : 0;
        if (next < 0 || wait < next)
            next = wait;
    };
    if (server->TimerCallback != nullptr)
        consider(server->TimerLastRun + server->TimerInterval + kPastDeadline);
    // No extra millisecond here or for a hold: those are compared with '<', so they are over at
    // the very moment they name.
    if (now < server->AcceptPauseUntil)
        consider(server->AcceptPauseUntil);
    for (WebServerRequestStruct *r = server->Connections; r != nullptr; r = r->Next) {
        // The connection has work that no socket event would announce, so the wait must not sleep
        // at all.
        if (r->RunAgain) {
            consider(now);
        } else if (now < r->HoldUntil) {
            // While a hold lasts it replaces the idle deadline. Considering both could wake the
            // thread for a time-out that does not count yet.
            consider(r->HoldUntil);
        } else {
            consider(r->LastActivity + server->IdleTimeout + kPastDeadline);
            // The head has a limit of its own, counted from HeadStart rather than from the last
            // activity. Both are considered because either may come first.
            if (r->Phase == WEBSERVER_PHASE_HEADER)
                consider(r->HeadStart + server->IdleTimeout + kPastDeadline);
        }
    }
    return next;
}

// Room in the poll set for `count` descriptors.
void ReservePollSet(WebServerStruct *server, int count) {
    if (count <= server->PollCapacity)
        return;
    // Grows straight to the size for a full server, so ordinary growth in connections needs no
    // further allocation. With a cap of 8 that is 10 entries; a count above 10 gets exactly what
    // it asks for.
    int capacity = count > server->MaxConnections + 2 ? count : server->MaxConnections + 2;
    // The old entries are not copied, since FillPollSet writes the set anew for each wait. The
    // size given to the free must match the allocation, which is why PollCapacity changes only
    // together with PollSet.
    if (server->PollSet != nullptr)
        ZYL_FREE(server->PollSet, (int64_t)server->PollCapacity * (int64_t)sizeof(pollfd));
    server->PollSet = static_cast<pollfd *>(ZYL_ALLOC((int64_t)capacity * (int64_t)sizeof(pollfd)));
    server->PollCapacity = capacity;
}

// Fills the poll set: the wake eventfd, the listener unless accepting is
// paused, and each connection waiting for its socket (output to send: writable;
// reading a head or a request body: readable). Connections waiting for their
// owner or a hold are left out. Returns the count.
int FillPollSet(WebServerStruct *server, double now) {
    // Two more than the connections: one entry for the wake eventfd and one for the listener.
    ReservePollSet(server, server->ConnectionCount + 2);
    pollfd *fds = server->PollSet;
    int count = 0;
    // The wake eventfd has to stay the first entry, because WebServer_Wait looks for it at index
    // 0.
    fds[count++] = {server->WakeFd, POLLIN, 0};
    int handle = -1;
    // During an accept pause the listener would still be readable and end each poll at once, so it
    // is left out until the pause is over.
    if (server->Active && now >= server->AcceptPauseUntil &&
        Socket_GetHandle(server->Listener, &handle) && handle >= 0)
        fds[count++] = {handle, POLLIN, 0};
    for (WebServerRequestStruct *r = server->Connections; r != nullptr; r = r->Next) {
        short events = 0;
        // Pending output takes precedence over reading. Watching for input as well would keep
        // waking the thread for data it won't read until the output is gone.
        if (r->OutPosition < r->OutCount)
            events = POLLOUT;
        else if (r->Phase == WEBSERVER_PHASE_HEADER || r->Phase == WEBSERVER_PHASE_REQUEST_BODY)
            events = POLLIN;
        if (events != 0 && Socket_GetHandle(r->Socket, &handle) && handle >= 0)
            fds[count++] = {handle, events, 0};
    }
    return count;
}

double TickClock() {
    return Zyl_GetTickSeconds();
}

} // namespace

static double WebServer_Now(WebServerStruct *server) {
    return server->Clock != nullptr ? server->Clock() : TickClock();
}

void *WebServer_TakeBlock(WebServerSpareList *list) {
    // A fresh or recycled block comes with undefined contents, so the caller has to initialise it,
    // as AcceptOne does with memset.
    if (list->Head == nullptr)
        return ZYL_ALLOC(list->Size);
    void *block = list->Head;
    memcpy(&list->Head, block, sizeof(void *));
    list->Count--;
    return block;
}

void WebServer_GiveBlock(WebServerSpareList *list, void *block) {
    // At the limit the block goes back to the heap. With a limit of 1, the first large buffer
    // given back is kept and a second one is freed.
    if (list->Count >= list->Limit) {
        ZYL_FREE(block, list->Size);
        return;
    }
    // The link is written with memcpy over the block's first bytes, so the list needs no memory of
    // its own and the block's real type doesn't matter. The last block given is the first one
    // taken again.
    memcpy(block, &list->Head, sizeof(void *));
    list->Head = block;
    list->Count++;
}

// Frees only blocks lying unused in the lists; those held by a connection are not in them. The
// lists stay usable, and the next block taken simply comes from the heap.
void WebServer_ReleaseSpares(WebServerStruct *server) {
    FreeSpares(&server->Headers);
    FreeSpares(&server->Records);
    FreeSpares(&server->Buffers);
    FreeSpares(&server->LargeBuffers);
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int WebServer_Create(WebServerStruct **server) {
    ZYL_CHECK_PTR(server);
    *server = nullptr;
    WebServerStruct *s = ZYL_NEW(WebServerStruct);
    s->Tag = WebServerTag;
    s->Threaded = 1;
    s->TimerInterval = 60.0;
    s->Inbound = 1;
    s->Port = WEBSERVER_DEFAULT_PORT;
    s->IdleTimeout = WEBSERVER_IDLE_TIMEOUT;
    s->MaxConnections = WEBSERVER_MAX_CONNECTIONS;
    // Non-blocking, so that reading an already drained counter or writing to a full one returns an
    // error instead of stalling the caller. It is created before the event, the pool and the
    // listener, so a failure has only the record itself to free.
    s->WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->WakeFd < 0) {
        Zyl_Print("WebServer_Create() eventfd failed %d\n", errno);
        s->Tag = Zyl_DeadTag;
        ZYL_FREE(s, sizeof(WebServerStruct));
        return 0;
    }
    Zyl_StrCopy(s->DefaultDocument, "default.htm", sizeof(s->DefaultDocument));
    Event_Create(&s->StopEvent);
    // The pool needs its member size before the MIME table is loaded below, because each
    // WebServer_AddMimeType call takes a record from it.
    POOL_CREATE(s->MimePool);
    Pool_SetMemberSize(s->MimePool, sizeof(WebServerMimeRecord));
    Pool_SetMembersPerChunk(s->MimePool, kMimePerChunk);
    InitSpares(&s->Headers, sizeof(WebServerHeaderRecord), kSpareHeaders);
    InitSpares(&s->Records, sizeof(WebServerRequestStruct), kSpareRecords);
    InitSpares(&s->Buffers, WEBSERVER_OUT_SIZE, kSpareBuffers);
    InitSpares(&s->LargeBuffers, WEBSERVER_LARGE_OUT_SIZE, kSpareLargeBuffers);
    ReservePollSet(s, s->MaxConnections + 2);
    Socket_Create(&s->Listener);
    for (const auto &row : kMimeTable)
        WebServer_AddMimeType(s, row.Extension, row.Type, row.Subtype);
    *server = s;
    return 1;
}

int WebServer_Destroy(WebServerStruct **server) {
    ZYL_CHECK_PTR(server);
    WebServerStruct *s = *server;
    if (s == nullptr)
        return 1;
    ZYL_CHECK_TAG(s, WebServerTag);
    // Ends the thread and closes the connections first, since both use the memory and descriptors
    // released below.
    if (s->Active)
        Deactivate(s);
    while (s->MimeList != nullptr) {
        WebServerMimeRecord *row = s->MimeList;
        s->MimeList = row->Next;
        POOL_FREE(s->MimePool, row, sizeof(WebServerMimeRecord));
    }
    // Needed even though the last connection to close already frees the spares: the lists must be
    // empty before the server record that holds them goes away.
    WebServer_ReleaseSpares(s);
    Pool_Destroy(&s->MimePool);
    ZYL_FREE(s->PollSet, (int64_t)s->PollCapacity * (int64_t)sizeof(pollfd));
    Socket_Destroy(&s->Listener);
    Event_Close(&s->StopEvent);
    close(s->WakeFd);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(WebServerStruct));
    *server = nullptr;
    return 1;
}

int WebServer_StartThread(WebServerStruct *server, int active) {
    ZYL_CHECK_TAG(server, WebServerTag);
    // Only the value 1 starts the server; any other value stops it. Repeating a call in the state
    // already reached does nothing and returns 1.
    if (active == 1)
        return server->Active ? 1 : Activate(server);
    if (server->Active)
        Deactivate(server);
    return 1;
}

int WebServer_Process(WebServerStruct *server) {
    ZYL_CHECK_TAG(server, WebServerTag);
    if (!server->Active)
        return 1;
    CheckListener(server);
    // Read once, so the whole pass measures deadlines against the same moment. Connections
    // accepted in this pass are already in the list when the loop below runs, so they get their
    // first turn without another wait.
    server->ServerTime = WebServer_Now(server);
    UpdateDate(server);
    AcceptAll(server);
    WebServerRequestStruct *next = nullptr;
    for (WebServerRequestStruct *request = server->Connections; request != nullptr;
         request = next) {
        // Taken before the connection is handled, because CloseConnection gives the record away
        // and its Next can't be read afterwards.
        next = request->Next;
        if (!WebServer_ProcessConnection(server, request) || request->Closed) {
            Zyl_Print("0x%p: Close (%.1f)\n", (void *)request->Socket,
                      server->ServerTime - request->LastActivity);
            CloseConnection(server, request);
        }
    }
    RunTimer(server);
    return 1;
}

// Sleeps for at most `ms` milliseconds, or without a limit of its own when negative. Returns 1
// when a descriptor is ready or a deadline is due, and 0 when the caller's time ran out, poll
// failed or was interrupted, or an inactive server was asked to wait endlessly.
int WebServer_Wait(WebServerStruct *server, int ms) {
    ZYL_CHECK_TAG(server, WebServerTag);
    double now = WebServer_Now(server);
    double deadline = server->Active ? NextDeadline(server, now) : -1;
    int timeout = ms;
    int due = 0; // the time-out is a deadline's, not the caller's
    if (deadline >= 0) {
        // Rounded up, because 0.0004 s cut down to 0 ms would make the thread spin until the
        // deadline. The limit of 1e9 ms keeps a distant deadline within the range of int.
        double limit = ceil(deadline * 1000.0);
        int deadlineMs = limit < 1e9 ? (int)limit : 1000000000;
        // With `ms` at 500 and a deadline in 0.25 s, poll gets 250 and its expiry counts as work
        // to do. With `ms` at 100 it gets 100, and its expiry returns 0. On a tie the deadline
        // wins.
        if (timeout < 0 || deadlineMs <= timeout) {
            timeout = deadlineMs;
            due = 1;
        }
    }
    if (!server->Active && timeout < 0)
        return 0;
    int count = FillPollSet(server, now);
    int ready = poll(server->PollSet, (nfds_t)count, timeout);
    if (ready < 0) {
        if (errno != EINTR)
            Zyl_Print("WebServer_Wait() poll failed %d\n", errno);
        return 0;
    }
    // One read resets the counter to zero however many wakes were written, so they merge into one.
    // Without it the eventfd would stay readable and no later poll would sleep.
    if (server->PollSet[0].revents & POLLIN) {
        uint64_t counter = 0;
        if (read(server->WakeFd, &counter, sizeof counter) < 0)
            counter = 0; // drained by another wait already
    }
    return ready > 0 || due;
}

int WebServer_Wake(WebServerStruct *server) {
    ZYL_CHECK_TAG(server, WebServerTag);
    uint64_t one = 1;
    // EAGAIN means the counter is full. The eventfd is readable then anyway, so the wake still
    // takes effect.
    if (write(server->WakeFd, &one, sizeof one) < 0 && errno != EAGAIN)
        Zyl_Print("WebServer_Wake() write(eventfd) failed %d\n", errno);
    return 1;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

int WebServer_SetPort(WebServerStruct *server, int port) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->Port = port;
    return 1;
}

int WebServer_SetBindAddress(WebServerStruct *server, const uint8_t address[4]) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(address);
    memcpy(server->BindAddress, address, 4);
    return 1;
}

int WebServer_SetDefaultDocument(WebServerStruct *server, const char *document) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(document);
    // Rejects a name that would leave no byte for the terminator, and keeps the previous document
    // rather than storing a shortened name.
    if (Zyl_StrLen(document) >= (int)sizeof(server->DefaultDocument))
        return 0;
    Zyl_StrCopy(server->DefaultDocument, document, sizeof(server->DefaultDocument));
    return 1;
}

int WebServer_SetThreaded(WebServerStruct *server, int threaded) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->Threaded = threaded;
    return 1;
}

int WebServer_SetVerbose(WebServerStruct *server, int verbose) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->Verbose = verbose;
    return 1;
}

int WebServer_SetKeepAlive(WebServerStruct *server, int allowed) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->KeepAlive = allowed;
    return 1;
}

int WebServer_SetMaxConnections(WebServerStruct *server, int count) {
    ZYL_CHECK_TAG(server, WebServerTag);
    // The cap is at least 1. Lowering it closes nothing here, since AcceptOne applies it when the
    // next socket arrives. The poll set is enlarged in advance and never shrinks.
    server->MaxConnections = count < 1 ? 1 : count;
    ReservePollSet(server, server->MaxConnections + 2);
    return 1;
}

int WebServer_SetClock(WebServerStruct *server, WebServerClock clock) {
    ZYL_CHECK_TAG(server, WebServerTag);
    // The clock should be in place before activation. Stored times such as LastActivity and
    // TimerLastRun come from it, and values from two different clocks can't be compared.
    server->Clock = clock;
    return 1;
}

int WebServer_SetHeaderCallback(WebServerStruct *server, void *user,
                                WebServerHeaderCallback callback) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->HeaderCallback = callback;
    server->HeaderUser = user;
    return 1;
}

int WebServer_SetRequestCallback(WebServerStruct *server, void *user,
                                 WebServerRequestCallback callback) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->RequestCallback = callback;
    server->RequestUser = user;
    return 1;
}

int WebServer_SetBodyCallback(WebServerStruct *server, void *user, WebServerBodyCallback callback) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->BodyCallback = callback;
    server->BodyUser = user;
    return 1;
}

int WebServer_SetCloseCallback(WebServerStruct *server, void *user,
                               WebServerCloseCallback callback) {
    ZYL_CHECK_TAG(server, WebServerTag);
    server->CloseCallback = callback;
    server->CloseUser = user;
    return 1;
}

int WebServer_SetTimerCallback(WebServerStruct *server, void *user,
                               WebServerTimerCallback callback) {
    ZYL_CHECK_TAG(server, WebServerTag);
    // TimerLastRun is not reset here. A callback installed ten minutes after activation, with none
    // before it and the interval of 60 s, is due on the very next pass.
    server->TimerCallback = callback;
    server->TimerUser = user;
    return 1;
}

int WebServer_GetListenPort(WebServerStruct *server, int *port) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(port);
    *port = LoadShared(&server->BoundPort);
    // Returns 0, with *port set to 0, when nothing is listening: before activation, after a stop,
    // after a failed bind or with inbound connections switched off.
    return *port != 0;
}

int WebServer_GetConnectionCount(WebServerStruct *server, int *count) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(count);
    *count = LoadShared(&server->ConnectionCount);
    return 1;
}

int WebServer_GetActive(WebServerStruct *server, int *active) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(active);
    *active = server->Active;
    return 1;
}

int WebServer_GetServerTime(WebServerStruct *server, double *seconds) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = server->ServerTime;
    return 1;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

const char *WebServer_StatusText(int code) {
    for (const auto &row : kStatusTexts) {
        if (row.Code == code)
            return row.Text;
    }
    // Only the text falls back. The caller's numeric code is not changed, and the printed line
    // shows which code lacks a row.
    Zyl_Print("Bad status message (%d)\n", code);
    return "Internal Server Error";
}

int WebServer_AddMimeType(WebServerStruct *server, const char *extension, const char *type,
                          const char *subtype) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(extension);
    ZYL_CHECK_PTR(type);
    ZYL_CHECK_PTR(subtype);
    WebServerMimeRecord *row = static_cast<WebServerMimeRecord *>(
        POOL_ALLOC(server->MimePool, sizeof(WebServerMimeRecord)));
    Zyl_StrCopy(row->Extension, extension, sizeof(row->Extension));
    Zyl_StrCopy(row->Type, type, sizeof(row->Type));
    Zyl_StrCopy(row->Subtype, subtype, sizeof(row->Subtype));
    // Computed from the stored copy with the same arguments as in WebServer_GetMimeType, so equal
    // extensions give equal values on both sides.
    Zyl_StrCrc32(row->Extension, 0, &row->Crc);
    WebServerMimeRecord *after = nullptr;
    for (WebServerMimeRecord *r = server->MimeList; r != nullptr && r->Crc <= row->Crc;
         r = r->Next) {
        // Lookups compare only the CRC, so two rows may not share one. This also means that a
        // built-in extension can't be redefined by adding it again.
        if (r->Crc == row->Crc) {
            ZYL_FATAL("Matching quick CRC's (%s) and (%s)\n", r->Extension, row->Extension);
        }
        after = r;
    }
    // Points at whichever pointer must lead to the new row. With CRCs 10 and 30 in the list, 20
    // goes behind 10; 5 finds no smaller row and becomes the new head.
    WebServerMimeRecord **link = after != nullptr ? &after->Next : &server->MimeList;
    row->Next = *link;
    *link = row;
    server->MimeCount++;
    return 1;
}

int WebServer_GetMimeType(WebServerStruct *server, const char *path, const char **type,
                          const char **subtype) {
    ZYL_CHECK_TAG(server, WebServerTag);
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(type);
    ZYL_CHECK_PTR(subtype);
    *type = "application";
    *subtype = "octet-stream";
    // Walks back from the end to the last dot. For "/a/page.htm" it stops at i = 8, where "htm"
    // starts. In "/a.b/readme" the slash comes first, so the dot in the directory name doesn't
    // count. The path must come without a query, since everything after the last dot is taken as
    // the extension.
    int i = Zyl_StrLen(path);
    while (i > 0 && path[i - 1] != '.') {
        char c = path[i - 1];
        if (c == '/' || c == ':' || c == '\\')
            return 0;
        i--;
    }
    // No dot at all, or a dot as the last character as in "file.". The default type set above
    // stands, so the caller has a usable pair even when 0 is returned.
    if (i == 0 || path[i] == '\0')
        return 0;
    if (server->Verbose)
        Zyl_Print("Extension = %s\n", path + i);
    char extension[WEBSERVER_PATH_SIZE];
    Zyl_StrCopy(extension, path + i, sizeof(extension));
    uint32_t crc = 0;
    Zyl_StrCrc32(extension, 0, &crc);
    // The list is in ascending CRC order, so the search can stop at the first larger value. The
    // pointers handed out refer to the record itself and stay valid until the server is destroyed.
    for (WebServerMimeRecord *r = server->MimeList; r != nullptr && r->Crc <= crc; r = r->Next) {
        if (r->Crc == crc) {
            *type = r->Type;
            *subtype = r->Subtype;
            return 1;
        }
    }
    return 0;
}

int WebServer_FormatDate(int64_t seconds, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    time_t t = (time_t)seconds;
    struct tm parts;
    // Gives the fields defined values in case the conversion fails, which gmtime_r can do for a
    // year beyond the range of int.
    memset(&parts, 0, sizeof(parts));
    gmtime_r(&t, &parts);
    const char *weekday =
        parts.tm_wday >= 0 && parts.tm_wday < 7 ? kWeekdays[parts.tm_wday] : "Unk";
    const char *month = parts.tm_mon >= 0 && parts.tm_mon < 12 ? kMonths[parts.tm_mon] : "Unk";
    // Produces the date form used in HTTP headers, always in UTC: 784111777 becomes "Sun, 06 Nov
    // 1994 08:49:37 GMT". The precision in %.2d pads the day and the times to two digits, and
    // tm_year counts from 1900.
    Zyl_FormatString(buffer, size, "%s, %.2d %s %d %.2d:%.2d:%.2d GMT", weekday, parts.tm_mday,
                     month, parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return 1;
}
