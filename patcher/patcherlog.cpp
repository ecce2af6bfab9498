// The notification record and the engine's reporting calls that go through it.
// Receivers and contexts are atomic words, so any thread may report while the
// facade installs or removes the Patcher's receivers; a receiver is installed
// before the threads that report to it start and removed after they stopped.
#include "patcher/patcherlog.h"

#include "core/alert.h"
#include "core/zyl.h"

#include <atomic>
#include <mutex>

static const char kTag[] = "NotificationStruct";

// One receiver and the context it is called with.
struct NotificationTarget {
    std::atomic<void *> Callback;
    std::atomic<void *> Context;
};

struct NotificationStruct {
    const char *Tag;
    NotificationTarget Log;
    NotificationTarget Error;
};

static void Notification_InternalStore(NotificationTarget *target, void *callback, void *context) {
    target->Callback.store(nullptr);
    target->Context.store(context);
    target->Callback.store(callback);
}

static std::atomic<NotificationStruct *> gNotification{nullptr};

int Notification_Initialize(void) {
    if (gNotification.load() != nullptr)
        return 1;
    NotificationStruct *created = ZYL_NEW(NotificationStruct);
    created->Tag = kTag;
    gNotification.store(created);
    return 1;
}

int Notification_Shutdown(void) {
    NotificationStruct *doomed = gNotification.exchange(nullptr);
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(NotificationStruct));
    return 1;
}

int Notification_SetLogCallback(PatcherLogCallback callback, void *context) {
    NotificationStruct *record = gNotification.load();
    if (record == nullptr)
        return 0;
    Notification_InternalStore(&record->Log, reinterpret_cast<void *>(callback), context);
    return 1;
}

int Notification_SetErrorCallback(PatcherErrorCallback callback, void *context) {
    NotificationStruct *record = gNotification.load();
    if (record == nullptr)
        return 0;
    Notification_InternalStore(&record->Error, reinterpret_cast<void *>(callback), context);
    return 1;
}

int Notification_RemoveContext(void *context) {
    NotificationStruct *record = gNotification.load();
    if (record == nullptr)
        return 1;
    for (NotificationTarget *target : {&record->Log, &record->Error})
        if (target->Context.load() == context)
            Notification_InternalStore(target, nullptr, nullptr);
    return 1;
}

int Patcher_SetLogCallbacks(void *context, PatcherLogCallback log, PatcherErrorCallback error) {
    if (log == nullptr && error == nullptr)
        return Notification_Shutdown();
    Notification_Initialize();
    Notification_SetLogCallback(log, context);
    Notification_SetErrorCallback(error, context);
    return 1;
}

// What the errors this thread reports concern ("" nothing in particular).
thread_local char tErrorContext[PATCHER_LOG_LINE_SIZE];

int Patcher_SetErrorContext(const char *context) {
    Zyl_StrCopy(tErrorContext, context != nullptr ? context : "", sizeof(tErrorContext));
    return 1;
}

// Formats one line and hands it to the receiver, when there is one.
static int Patcher_InternalDeliver(int error, int value, const char *format, va_list args) {
    ZYL_CHECK_PTR(format);
    NotificationStruct *record = gNotification.load();
    if (record == nullptr)
        return 0;
    NotificationTarget *target = error ? &record->Error : &record->Log;
    void *callback = target->Callback.load();
    if (callback == nullptr)
        return 0;
    void *context = target->Context.load();
    char line[PATCHER_LOG_LINE_SIZE];
    Zyl_FormatStringV(line, sizeof(line), format, args);
    if (error && tErrorContext[0] != 0) {
        char text[PATCHER_LOG_LINE_SIZE];
        Zyl_FormatString(text, sizeof(text), "%s: %s", tErrorContext, line);
        Zyl_StrCopy(line, text, sizeof(line));
    }
    auto receiver = reinterpret_cast<int (*)(void *, int, const char *)>(callback);
    return receiver(context, value, line);
}

int Patcher_ReportErrorAround(int code, const char *head, const char *reason, const char *tail) {
    ZYL_CHECK_PTR(head);
    ZYL_CHECK_PTR(reason);
    ZYL_CHECK_PTR(tail);
    char escaped[PATCHER_LOG_LINE_SIZE];
    Zyl_StrEscapeControls(escaped, reason, sizeof(escaped));
    int context = Zyl_StrLen(tErrorContext);
    int room = PATCHER_ERROR_TEXT_MAX - Zyl_StrLen(head) - Zyl_StrLen(tail) -
               (context > 0 ? context + 2 : 0);
    char shortened[PATCHER_ERROR_TEXT_MAX + 1];
    Zyl_StrShortenMiddle(shortened, escaped,
                         room < 0                        ? 1
                         : room < (int)sizeof(shortened) ? room + 1
                                                         : (int)sizeof(shortened));
    return Patcher_ReportError(code, "%s%s%s", head, shortened, tail);
}

int Patcher_LogV(int level, const char *format, va_list args) {
    return Patcher_InternalDeliver(0, level, format, args);
}

int(Patcher_Log)(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = Patcher_LogV(level, format, args);
    va_end(args);
    return result;
}

int(Patcher_ReportError)(int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = Patcher_InternalDeliver(1, code, format, args);
    va_end(args);
    return result;
}

// What the forwarder sent lately: a ring of the texts' CRCs with when each was
// sent, and for each source (a text's shape) and each kind a window of one
// minute with the lines it sent in it.
namespace {
enum { kRecentTexts = 32, kSources = 64, kKinds = 2 };
const double kWindowSeconds = 60.0;
struct RecentText {
    uint32_t Crc;
    double At;
};
struct Window {
    uint32_t Crc; // the source's shape (sources only)
    double Start; // 0: unused
    int Lines;    // forwarded in this window
};
std::mutex gRecentLock; // taken only here, never while logging
RecentText gRecent[kRecentTexts];
int gRecentNext;
Window gSources[kSources];
Window gKinds[kKinds];
thread_local int tForwarding; // set while this thread forwards a line
} // namespace

// The CRC of the text's shape: its kind and the text with every run of digits
// as one '#', so that lines differing only in an address, a port or a count
// are one source.
static uint32_t Patcher_InternalShape(int kind, const char *text) {
    char shape[PATCHER_LOG_LINE_SIZE];
    int length = 0;
    shape[length++] = (char)('0' + kind);
    for (const char *c = text; *c != 0 && length < (int)sizeof(shape) - 1; c++) {
        int digit = *c >= '0' && *c <= '9';
        if (!digit || shape[length - 1] != '#')
            shape[length++] = digit ? '#' : *c;
    }
    shape[length] = 0;
    uint32_t crc = 0;
    Zyl_StrCrc32(shape, 1, &crc);
    return crc;
}

// Counts one line in the window, starting it anew once it is a minute old.
// Returns the lines counted in it, this one included.
static int Patcher_InternalCount(Window *window, double now) {
    if (window->Start <= 0 || now - window->Start >= kWindowSeconds) {
        window->Start = now > 0 ? now : 1e-9;
        window->Lines = 0;
    }
    return ++window->Lines;
}

// The window of the source with this shape: its own, else a free or expired
// one, else the one started longest ago.
static Window *Patcher_InternalSource(uint32_t crc, double now) {
    Window *chosen = &gSources[0];
    for (Window &source : gSources) {
        if (source.Start > 0 && source.Crc == crc)
            return &source;
        const bool free = source.Start <= 0 || now - source.Start >= kWindowSeconds;
        const bool older = chosen->Start > 0 && now - chosen->Start < kWindowSeconds &&
                           source.Start < chosen->Start;
        if (free || older)
            chosen = &source;
    }
    chosen->Crc = crc;
    chosen->Start = 0;
    return chosen;
}

namespace {
enum { kDrop = 0, kForward = 1, kForwardLastOfSource = 2, kForwardLastOfKind = 3 };
}

// Whether the line goes on (kForward, or one of the two "last" answers when it
// fills its source's or its kind's share of the minute) or not (kDrop).
static int Patcher_InternalAdmit(int kind, const char *text, double now) {
    uint32_t crc = 0;
    Zyl_StrCrc32(text, 1, &crc);
    uint32_t shape = Patcher_InternalShape(kind, text);
    std::lock_guard<std::mutex> guard(gRecentLock);
    for (const RecentText &recent : gRecent)
        if (recent.At > 0 && recent.Crc == crc && now - recent.At < kWindowSeconds)
            return kDrop;
    Window *source = Patcher_InternalSource(shape, now);
    Window *ofKind = &gKinds[kind == ALERT_KIND_ERROR];
    if (source->Start > 0 && now - source->Start < kWindowSeconds &&
        source->Lines >= PATCHER_FORWARD_SOURCE_LINES)
        return kDrop;
    if (ofKind->Start > 0 && now - ofKind->Start < kWindowSeconds &&
        ofKind->Lines >= PATCHER_FORWARD_KIND_LINES)
        return kDrop;
    gRecent[gRecentNext] = {crc, now > 0 ? now : 1e-9};
    gRecentNext = (gRecentNext + 1) % kRecentTexts;
    int kindLines = Patcher_InternalCount(ofKind, now);
    int sourceLines = Patcher_InternalCount(source, now);
    return kindLines == PATCHER_FORWARD_KIND_LINES       ? kForwardLastOfKind
           : sourceLines == PATCHER_FORWARD_SOURCE_LINES ? kForwardLastOfSource
                                                         : kForward;
}

// Whether text is a listen port the engine could not bind before it binds
// another ("Unable to TCP bind for listen (...) [...]", "... - attempt N"):
// the engine goes on listening, so the player has nothing to hear of it. Only
// the last try's failure (" - final") leaves it without a listener.
static int Patcher_InternalIsBindFallback(const char *text) {
    static const char *const kHeads[] = {"Unable to TCP bind for listen (",
                                         "Unable to UDT bind for listen ("};
    for (const char *head : kHeads)
        if (Zyl_StrStartsWith(text, head))
            return !Zyl_StrEndsWith(text, " - final");
    return 0;
}

void Patcher_ForwardAlertAt(int kind, int, const char *text, double now) {
    if (text == nullptr || (kind != ALERT_KIND_NOTICE && kind != ALERT_KIND_ERROR) || tForwarding)
        return;
    if (kind == ALERT_KIND_ERROR && Patcher_InternalIsBindFallback(text))
        kind = ALERT_KIND_NOTICE;
    int admitted = Patcher_InternalAdmit(kind, text, now);
    if (admitted == kDrop)
        return;
    tForwarding = 1;
    if (kind == ALERT_KIND_ERROR)
        Patcher_ReportError(PATCHER_ERROR_RETRIEVE, "**** %s", text);
    else
        Patcher_Log(PATCHER_LOG_WARNING, "++++ %s", text);
    // The line about a bound is information on the log, not a reason of its own
    // (patchctl names the last warning or error when it stalls).
    if (admitted == kForwardLastOfSource)
        Patcher_Log(PATCHER_LOG_INFO, "download engine: more lines like the one above are left "
                                      "out for a minute");
    else if (admitted == kForwardLastOfKind)
        Patcher_Log(PATCHER_LOG_INFO,
                    "download engine: %d %s within a minute, the rest of the minute's are left out",
                    PATCHER_FORWARD_KIND_LINES, kind == ALERT_KIND_ERROR ? "errors" : "warnings");
    tForwarding = 0;
}

void Patcher_ForwardAlert(int kind, int level, const char *text) {
    Patcher_ForwardAlertAt(kind, level, text, Zyl_GetTickSeconds());
}
