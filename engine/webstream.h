// Local HTTP streaming of a download's files through the manager's embedded
// server: a request names a file by its path and gets its bytes as far as the
// pieces under them are held, the missing piece asked for first. Runs on the
// manager thread, which polls the server (docs/webstream.md).
#pragma once

#include <cstdint>

struct BaseStruct;
struct BitfieldStruct;
struct FileListMemberStruct;
struct FileListStruct;
struct ManagerMemberStruct;
struct ManagerStruct;
struct PoolStruct;
struct WebServerRequestStruct;
struct WebServerStruct;
struct ConnectionStruct;
struct WebStreamStruct;

enum {
    WEBSTREAM_TEXT_SIZE = 320,
    WEBSTREAM_HOLD_SECONDS = 30, // a request for a file not found is retried this long
    WEBSTREAM_POOL_GROWTH = 25,  // connection records per pool chunk
    WEBSTREAM_FLV_HEADER_SIZE = 13,
};

// The manager's downloads and web server as the streaming reaches them, set by
// the manager (WebStream_SetParent); the functions keep the manager's member
// references (Manager_GetFirstMember and its kin).
struct WebStreamOwnerHooks {
    int (*GetWebServer)(ManagerStruct *manager, WebServerStruct **server);
    int (*GetFirstMember)(ManagerStruct *manager, ManagerMemberStruct **member);
    int (*GetNextMember)(ManagerStruct *manager, ManagerMemberStruct *member,
                         ManagerMemberStruct **next);
    int (*ReleaseMember)(ManagerStruct *manager, ManagerMemberStruct **member);
    int (*GetMemberBase)(ManagerMemberStruct *member, BaseStruct **base);
};

// Life. Create: 1 and *stream (initialised, unbound). Destroy: frees the pool
// and the record, clears *stream; accepts null. Close the server's connections
// first (their records are the pool's).
int WebStream_Create(WebStreamStruct **stream);
int WebStream_Destroy(WebStreamStruct **stream);
// Hold time 30 s and an empty connection pool. Returns 1.
int WebStream_Init(WebStreamStruct *stream);
// Frees the pool (records still in use are reported by it). Returns 1.
int WebStream_Deinit(WebStreamStruct *stream);
// Hold time back to 30 s. Returns 1.
int WebStream_Reset(WebStreamStruct *stream);
// Binds the manager with its hooks (copied; every function set) and registers
// the header, request, body, close and timer callbacks with its web server; a
// second call is fatal ("Parent handle already set"). Returns 1.
int WebStream_SetParent(ManagerStruct *manager, WebStreamStruct *stream,
                        const WebStreamOwnerHooks *owner);

// Finds the requested path among the active downloads' files (metafile names,
// ASCII case ignored) and fills the record, keeping an in-use reference on the
// download. 1 when found; 0 (record unchanged) otherwise.
int WebStream_FindMember(ConnectionStruct *connection, WebStreamStruct *stream);

// The server's callbacks (user value: the stream; slot: the connection record).
int WebStream_HeaderCallback(WebServerStruct *server, WebServerRequestStruct *request, void *user,
                             void **slot);
int WebStream_HandleRequest(WebServerStruct *server, WebServerRequestStruct *request, void *user,
                            void **slot);
int WebStream_BodyCallback(WebServerStruct *server, WebServerRequestStruct *request, void *user,
                           void **slot, int *done, char *buffer, int size, int *written);
void WebStream_CloseCallback(WebServerStruct *server, WebServerRequestStruct *request, void *user,
                             void **slot);
void WebStream_TimerCallback(WebServerStruct *server, void *user);
