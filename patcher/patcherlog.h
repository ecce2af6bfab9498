// The patch engine's two reporting calls: information and warnings through
// Patcher_Log, coded errors through Patcher_ReportError. Both format into a
// 1024-byte line and hand it to the receivers of the notification record, which
// the Patcher fills with its LOG and ERROR queueing functions.
#pragma once

#include "core/zyl_formatcheck.h"
#include <cstdarg>

// Levels of Patcher_Log. A level may carry PATCHER_LOG_FILE_ONLY: the line goes
// to "patcher_lib.log" under its level's word and to the core log, but is not
// queued as a LOG event, so the front end and patchctl never show it (the patch
// store's per-section lines of every clean update).
enum { PATCHER_LOG_WARNING = 0, PATCHER_LOG_INFO = 1, PATCHER_LOG_FILE_ONLY = 0x100 };
// Error codes of Patcher_ReportError used by the applying side.
enum {
    PATCHER_ERROR_EXPAND = 0,    // expansion and copy failures
    PATCHER_ERROR_RETRIEVE = 1,  // a document or content cannot be retrieved (the launcher
                                 // shows it and stays open); also the download engine's errors
    PATCHER_ERROR_WORD = 2,      // unknown word in a property, unsupported value kind
    PATCHER_ERROR_MISMATCH = 8,  // a delta's old file is neither expected nor finished
    PATCHER_ERROR_INSTALLER = 9, // installer command and command-list failures
};
enum {
    PATCHER_LOG_LINE_SIZE = 1024,
    // Bytes of an error's text that reach the front end whole: its ERROR event
    // holds "[ERROR] " and the text in 320 bytes (patcher/patcherevents.h).
    PATCHER_ERROR_TEXT_MAX = 311,
};

// Receivers: (context, level or code, formatted text without line end). Their
// result becomes the result of the reporting call.
typedef int (*PatcherLogCallback)(void *context, int level, const char *text);
typedef int (*PatcherErrorCallback)(void *context, int code, const char *text);

// The notification record: one per process, created empty by
// Notification_Initialize (a second call keeps the record) and freed by
// Notification_Shutdown (accepts none). Both return 1. Create it before the
// engine's threads start and free it after they stopped.
int Notification_Initialize(void);
int Notification_Shutdown(void);
// Install a receiver with its context (null callback: none). 0 when the record
// does not exist, else 1. Safe beside reporting calls on other threads.
int Notification_SetLogCallback(PatcherLogCallback callback, void *context);
int Notification_SetErrorCallback(PatcherErrorCallback callback, void *context);
// Removes each receiver whose context is the given one (its owner is going
// away), leaving others in place. Returns 1.
int Notification_RemoveContext(void *context);

// For programs and tests without the library facade: creates the record when a
// receiver is given and installs both with one context; with both receivers
// null frees the record again. Returns 1.
int Patcher_SetLogCallbacks(void *context, PatcherLogCallback log, PatcherErrorCallback error);
// Formats (at most 1023 characters) and passes the line on. Returns the
// receiver's result, 0 when the record or its receiver is missing. Safe from
// any thread.
int Patcher_Log(int level, const char *format, ...);
#define Patcher_Log(level, ...) (ZYL_FORMAT_CHECK(__VA_ARGS__), (Patcher_Log)(level, __VA_ARGS__))
int Patcher_LogV(int level, const char *format, va_list args);
int Patcher_ReportError(int code, const char *format, ...);
// Reports the error head + reason + tail so that all of it reaches the front
// end: when it is longer than PATCHER_ERROR_TEXT_MAX (with this thread's error
// context), the reason, its control characters written out, loses its middle
// (Zyl_StrShortenMiddle), never the head or the tail, which the caller keeps
// short enough. Returns the receiver's result, as Patcher_ReportError.
int Patcher_ReportErrorAround(int code, const char *head, const char *reason, const char *tail);
// The errors this thread reports from now on concern what context names (a
// document and where it came from): each is given as "<context>: <text>", cut
// to the line's size. Null or "" ends it. Returns 1.
int Patcher_SetErrorContext(const char *context);
#define Patcher_ReportError(code, ...)                                                             \
    (ZYL_FORMAT_CHECK(__VA_ARGS__), (Patcher_ReportError)(code, __VA_ARGS__))

// The download engine's warnings and errors in the patch engine's log: the
// Alert log's listener that the library facade installs. A warning (Alert
// kind 1) becomes a Patcher_Log warning "++++ text"; an error (kind 2) an error
// of the log, Patcher_ReportError(PATCHER_ERROR_RETRIEVE, "**** text"), so it
// reaches the ERROR events, "patcher_lib.log" and the page's log as an error;
// other kinds stay in the Alert log. An error that the engine's listen port
// could not be bound, followed by a try on another port (any but the " - final"
// one), is forwarded as a warning: the engine goes on listening. What is forwarded is bounded,
// within one minute: the same text is not forwarded again; lines that differ only in their numbers
// (a peer's address and port, a count) count as one source, which sends at most
// PATCHER_FORWARD_SOURCE_LINES; each kind sends at most PATCHER_FORWARD_KIND_LINES. When a bound is
// reached one information line says so. Safe from any thread; a line logged while forwarding is not
// forwarded.
enum { PATCHER_FORWARD_SOURCE_LINES = 5, PATCHER_FORWARD_KIND_LINES = 60 };
void Patcher_ForwardAlert(int kind, int level, const char *text);
// The same, at the time now (seconds of a clock that never goes back; the
// listener passes Zyl_GetTickSeconds).
void Patcher_ForwardAlertAt(int kind, int level, const char *text, double now);
