// The embedded HTTP server's records and the functions shared by its two files
// (the record, listener and passes; the connection phases). Not for other
// callers: they go through the functions of net/webserv.h.
#pragma once

#include "net/webserv.h"

struct PoolStruct;
struct EventStruct;
struct pollfd;
struct ThreadStruct;
struct WebServerMimeRecord;

// A header line, pooled; names compare without regard to case.
struct WebServerHeaderRecord {
    WebServerHeaderRecord *Next;
    char Name[WEBSERVER_HEADER_TEXT_SIZE];
    char Value[WEBSERVER_HEADER_TEXT_SIZE];
};

// One accepted connection and the request it is serving. Owned by the server;
// callbacks read it through the WebServer_Get* functions.
struct WebServerRequestStruct {
    const char *Tag;
    WebServerRequestStruct *Previous;
    WebServerRequestStruct *Next;
    // Request bytes: In[0..InCount) received and not yet consumed.
    char In[WEBSERVER_HEAD_SIZE];
    int InCount;
    int HeadLength; // bytes of the parsed head (with its empty line), 0 until complete
    // Response bytes: Out[OutPosition..OutCount) still to send. Out holds
    // OutSize bytes (WEBSERVER_OUT_SIZE or WEBSERVER_LARGE_OUT_SIZE) from the
    // answer until the response is sent; null (OutSize 0) otherwise.
    char *Out;
    int OutSize;
    int OutPosition;
    int OutCount;
    char Method[WEBSERVER_TOKEN_SIZE];
    char Version[WEBSERVER_TOKEN_SIZE];
    char URL[WEBSERVER_URL_SIZE];   // raw, without the query
    char Query[WEBSERVER_URL_SIZE]; // after the first '?'
    char Path[WEBSERVER_PATH_SIZE];
    WebServerHeaderRecord *RequestHeaders; // in arrival order
    WebServerHeaderRecord *ResponseHeaders;
    int RequestHeaderCount;
    int ResponseCode; // 0 = not set
    int64_t ResponseLength;
    int64_t ContentLength; // request body bytes announced (POST)
    int64_t BodyReceived;
    int Phase;
    int KeepAlive;
    int Closed;    // 1: closed at the end of this pass
    int NoBody;    // 1: the response has a head only (HEAD)
    int BadHead;   // 1: answered 400 without asking the owner
    int BodyEnded; // 1: the body callback asked to close after its piece
    int RunAgain;  // 1: the pass stopped at its round limit with work left
    SocketStruct *Socket;
    double AcceptTime;   // server time at accept
    double LastActivity; // server time of the last I/O
    double HeadStart;    // server time the connection began waiting for this head
    double HoldUntil;    // server time; no time-out and no answer before it
    void *Slot;          // the owner's value for this connection
};

// Blocks of one size kept for reuse after their connection is done with them:
// at most Limit, all freed when the last connection closes.
struct WebServerSpareList {
    void *Head; // each block's first bytes link to the next
    int Count;
    int Limit;
    int Size;
};

// Fields marked "field" have no setter: owners write them before activation.
struct WebServerStruct {
    const char *Tag;
    int Verbose;
    int Active;
    int Threaded;    // 1 (default): activation starts the server's thread
    int HeaderDump;  // field: print request and response heads
    int KeepAlive;   // 0: one request per connection (WebServer_SetKeepAlive)
    int ExtraPasses; // field: extra passes per loop of the thread
    ThreadStruct *Thread;
    PoolStruct *MimePool;
    WebServerSpareList Headers;      // header records
    WebServerSpareList Records;      // connection records
    WebServerSpareList Buffers;      // output buffers of WEBSERVER_OUT_SIZE
    WebServerSpareList LargeBuffers; // output buffers of WEBSERVER_LARGE_OUT_SIZE
    EventStruct *StopEvent;
    int WakeFd; // eventfd: stop, or the owner made something ready (WebServer_Wake)
    char DefaultDocument[WEBSERVER_PATH_SIZE]; // "default.htm"
    double ServerTime;                         // clock seconds of this pass
    char DateText[WEBSERVER_DATE_SIZE];        // HTTP date of this pass
    int64_t DateSecond;                        // wall-clock second of DateText
    double TimerLastRun;
    double TimerInterval; // field, seconds, 60
    int MimeCount;
    WebServerMimeRecord *MimeList; // ascending CRC
    WebServerRequestStruct *Connections;
    int ConnectionCount; // written by the passes only; read anywhere (atomic access)
    int ConnectionPeak;
    int MaxConnections; // WEBSERVER_MAX_CONNECTIONS (WebServer_SetMaxConnections)
    WebServerHeaderCallback HeaderCallback;
    void *HeaderUser;
    WebServerRequestCallback RequestCallback;
    void *RequestUser;
    WebServerBodyCallback BodyCallback;
    void *BodyUser;
    WebServerCloseCallback CloseCallback;
    void *CloseUser;
    WebServerTimerCallback TimerCallback;
    void *TimerUser;
    WebServerBodySink BodySink; // field; none: request bodies are discarded
    void *BodySinkUser;
    double StartTime;
    double StopTime;
    double LastSecond;
    // Listen settings in use, compared with the configured ones each pass.
    int ListenInbound;
    uint8_t ListenAddress[4];
    int ListenPort;
    int ListenValid;        // 0: listen again on the next pass
    int Inbound;            // field, 1: listen for connections
    uint8_t BindAddress[4]; // first byte 0 = all interfaces
    int Port;
    SocketStruct *Listener;
    int BoundPort;           // port of the open listener, 0 when none (atomic access)
    double AcceptPauseUntil; // server time; no accepting before it (after a failure)
    struct pollfd *PollSet;  // WebServer_Wait's descriptors: wake, listener, connections
    int PollCapacity;
    int IdleTimeout; // seconds, 60
    WebServerClock Clock;
};

// A MIME row, pooled, listed by ascending CRC.
struct WebServerMimeRecord {
    WebServerMimeRecord *Next;
    uint32_t Crc; // CRC-32 of the upper-cased extension
    char Extension[10];
    char Type[40];
    char Subtype[86];
};

// webserv_request.cpp
// Runs the connection's phases until its phase stops changing. 0 when the
// connection must be closed now (I/O failure, time-out).
int WebServer_ProcessConnection(WebServerStruct *server, WebServerRequestStruct *request);
// Empties a connection for a new request: phase 1, headers freed, texts
// cleared; unconsumed request bytes are kept.
void WebServer_ResetRequest(WebServerStruct *server, WebServerRequestStruct *request);
// Gives the connection's output buffer back (none: nothing); Out becomes null.
void WebServer_FreeOutBuffer(WebServerStruct *server, WebServerRequestStruct *request);
// Gives every record of *list back and clears *list.
void WebServer_FreeHeaders(WebServerStruct *server, WebServerHeaderRecord **list);

// webserv.cpp
// A block of list->Size bytes: a spare one (old bytes kept) or a new, zeroed one.
void *WebServer_TakeBlock(WebServerSpareList *list);
// Keeps the block as a spare while fewer than Limit are kept, else frees it.
void WebServer_GiveBlock(WebServerSpareList *list, void *block);
// Frees every spare block of the server (blocks in use are not spares).
void WebServer_ReleaseSpares(WebServerStruct *server);
