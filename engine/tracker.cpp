// The tracker client: the announce machine (phase and request state), the
// announce URL, and the reply parser that feeds the download's IP list. One
// step per manager pass; the HTTP client is stepped, never waited on.
#include "engine/tracker.h"

#include <atomic>
#include <cstdarg>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/zyl.h"
#include "engine/content.h"
#include "engine/ipfilter.h"
#include "engine/iplist.h"
#include "engine/metafile.h"
#include "engine/swarm.h"
#include "engine/tracker_internal.h"
#include "engine/transport.h"
#include "engine/urllist.h"
#include "engine/webbase.h"
#include "net/webget.h"

// Announces a download to one tracker of its list at a time and feeds the peers of each reply into
// its IP list. Tracker_Process drives it under the tracker's lock: an idle request falls due once
// Interval seconds have passed since LastContact, is built, stepped without blocking, and its
// reply evaluated. Two states run side by side: the phase decides which event is reported, the
// request state follows the one request under way. Failures and replies steer the next selection
// by changing Interval, the phase and the list entry's counters. Until a base is set, a pass does
// nothing.
static const char kTrackerTag[] = "TrackerStruct";
enum {
    // The three intervals are seconds: the floor for what a tracker may ask, the value used when
    // no interval is known, and the pause after the whole list failed or turned out empty.
    kMinInterval = 30,
    kDefaultInterval = 1800,
    kExhaustedInterval = 3600,
    kReplyLimit = 1 << 20,
    kIOTimeout = 15,
    kMaxRedirects = 5, // redirects an announce follows
    kSourceTracker = 2,
    kStateFiltered = 4,
};

// Spec levels 0, 1 and 2 of the Alert log: message, notice, error.
static const int kAlertKind[3] = {ALERT_KIND_MESSAGE, ALERT_KIND_NOTICE, ALERT_KIND_ERROR};
// The level indexes kAlertKind directly and is not range checked, so it has to be 0, 1 or 2.
#define TRACKER_ALERT(level, ...) Alert_Log(kAlertKind[level], ALERT_LEVEL_NORMAL, __VA_ARGS__)

// The clock that LastContact, Interval and the wake-up times are measured on. The tick clock
// serves only until the hooks are set.
static double InternalNow(TrackerStruct *t) {
    if (t->Owner.Now)
        return t->Owner.Now(t->Owner.Manager);
    return Zyl_GetTickSeconds();
}

// The download's parts; all null before the owner binds the tracker.
static TrackerPartsStruct InternalParts(TrackerStruct *t) {
    TrackerPartsStruct parts = {};
    // The hook needs the base, so both have to be there. Otherwise the zeroed struct goes back,
    // and callers test the parts they use for null.
    if (t->Base && t->Owner.GetParts)
        t->Owner.GetParts(t->Base, &parts);
    return parts;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int Tracker_Create(TrackerStruct **tracker) {
    ZYL_CHECK_PTR(tracker);
    TrackerStruct *t = ZYL_NEW(TrackerStruct);
    t->Tag = kTrackerTag;
    t->ReportPrivateAddress = 1;
    t->MaxFailures = 3;
    t->RetryInterval = kMinInterval;
    Zyl_StrCopy(t->Status, "Initialized", sizeof t->Status);
    Mutex_Create(&t->Lock);
    MetaFile_Create(&t->Reply);
    WebGet_Create(&t->Web);
    // The present settings are read first and only the named ones changed, so the request's other
    // defaults stay as they were.
    WebGetSettingsStruct settings;
    WebGet_GetSettings(t->Web, &settings);
    // One attempt per announce: repeating is decided here, by InternalCountFailure and
    // RetryInterval, which also move on to another tracker.
    settings.Attempts = 1;
    settings.IOTimeout = kIOTimeout;
    // Tracker_Process steps the request with the lock held, so a blocking request would stall the
    // manager's pass and the threads that want the lock.
    settings.Blocking = 0;
    settings.SizeLimit = kReplyLimit;
    // A tracker on a public server may not send our announces into the local
    // network, nor round a loop of redirects.
    settings.RedirectPolicy = WEBGET_REDIRECT_PUBLIC;
    settings.MaxRedirects = kMaxRedirects;
    WebGet_Configure(t->Web, &settings);
    Transport_Create(&t->Transport);
    Transport_SetType(t->Transport, TRANSPORT_TYPE_NORMAL);
    // The transport is a record around the request's own socket. It exists so that the manager can
    // put that socket in its wait (InternalWatchRequest).
    SocketStruct *socket = nullptr;
    WebGet_GetSocket(t->Web, &socket);
    if (socket)
        Transport_AttachSocket(t->Transport, socket);
    *tracker = t;
    return 1;
}

// Returns 0 when there is nothing to destroy. The caller's pointer is cleared first, so a second
// call through the same pointer ends at the check above.
int Tracker_Destroy(TrackerStruct **tracker) {
    if (tracker == nullptr || *tracker == nullptr)
        return 0;
    TrackerStruct *t = *tracker;
    ZYL_CHECK_TAG(t, kTrackerTag);
    *tracker = nullptr;
    // Taking the lock once lets a thread that is still inside a locked call finish before the
    // mutex is closed. A failed lock is only logged and the teardown goes on.
    if (!MUTEX_LOCK(t->Lock))
        TRACKER_ALERT(1, "Unable to lock tracker mutex");
    else
        MUTEX_UNLOCK(t->Lock);
    Mutex_Close(&t->Lock);
    MetaFile_Destroy(&t->Reply);
    // The manager may still hold the transport from an earlier Watch, so it has to forget it
    // before the transport is destroyed. Watched is set only through the hooks, so Forget is
    // present here.
    if (t->Watched)
        t->Owner.Forget(t->Owner.Manager, t->Transport);
    // The socket belongs to the request: the transport only lends it a record.
    Transport_DetachSocket(t->Transport);
    Transport_Destroy(&t->Transport);
    WebGet_Destroy(&t->Web);
    t->Tag = Zyl_DeadTag;
    ZYL_FREE(t, sizeof(TrackerStruct));
    return 1;
}

// ---------------------------------------------------------------------------
// Settings and read-outs
// ---------------------------------------------------------------------------

int Tracker_SetBase(TrackerStruct *tracker, BaseStruct *base) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(base);
    // The base is bound once for the tracker's life; a second call is fatal, even with the same
    // base.
    if (tracker->Base != nullptr)
        ZYL_FATAL("Parent handle already set\n");
    tracker->Base = base;
    return 1;
}

// Copies the whole table after checking that each of these six hooks is present. Later code relies
// on that: Watch and Forget are called without a null test. Manager and RequestPoll are not
// checked here.
int Tracker_SetOwnerHooks(TrackerStruct *tracker, const TrackerOwnerHooks *owner) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(owner);
    ZYL_CHECK_PTR(owner->Now);
    ZYL_CHECK_PTR(owner->WakeAt);
    ZYL_CHECK_PTR(owner->Watch);
    ZYL_CHECK_PTR(owner->Forget);
    ZYL_CHECK_PTR(owner->GetIdentity);
    ZYL_CHECK_PTR(owner->GetParts);
    tracker->Owner = *owner;
    return 1;
}

int Tracker_SetVerbose(TrackerStruct *tracker) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    tracker->Verbose = 1;
    return 1;
}

// The user pointer and the callback change together under the lock, so a pass never pairs one with
// the other's old value. Messages of a pass are delivered with the lock held, so the callback must
// not wait for a thread that needs this tracker's lock.
int Tracker_SetMessageCallback(TrackerStruct *tracker, void *user,
                               TrackerMessageCallback callback) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    if (!MUTEX_LOCK(tracker->Lock))
        return 0;
    tracker->CallbackUser = user;
    tracker->Callback = callback;
    MUTEX_UNLOCK(tracker->Lock);
    return 1;
}

// Seconds from the start of a failed announce to the next one. The value is taken as given: the 30
// second floor for tracker intervals is not applied to it.
int Tracker_SetRetryInterval(TrackerStruct *tracker, int seconds) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    tracker->RetryInterval = seconds;
    return 1;
}

int Tracker_SetUserAgent(TrackerStruct *tracker, const char *agent) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(agent);
    Zyl_StrCopy(tracker->UserAgent, agent, TRACKER_AGENT_SIZE);
    return 1;
}

// The number of failed announces in a row after which a tracker is given up for the next. With 3,
// the third failure moves on.
int Tracker_SetMaxFailures(TrackerStruct *tracker, int count) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    tracker->MaxFailures = count;
    return 1;
}

// The phase is written under the tracker's lock and read without it by
// Tracker_IsActive, so every write is atomic.
static void InternalSetPhase(TrackerStruct *t, int phase) {
    std::atomic_ref<uint8_t>(t->Phase).store((uint8_t)phase);
}

// Only asks for the change; the passes of Tracker_Process carry it out. A start counts only from
// idle, so a start during a stop leaves the stop running, and a stop of an idle tracker does
// nothing. Values other than 0 and 1 set the stopping phase whatever the phase was.
int Tracker_SetActive(TrackerStruct *tracker, int active) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    if (!MUTEX_LOCK(tracker->Lock))
        return 0;
    if (active == 0) {
        if (tracker->Phase != TRACKER_PHASE_IDLE) {
            // With an interval of 0 the time test in InternalSelect passes at once, so the stop
            // announce does not wait for the next regular one.
            tracker->Interval = 0;
            InternalSetPhase(tracker, TRACKER_PHASE_STOPPING);
        }
    } else if (active == 1) {
        if (tracker->Phase == TRACKER_PHASE_IDLE) {
            // Makes the first announce due in the next pass. It also means that a first reply
            // naming no interval gets the default of 1800 seconds.
            tracker->Interval = 0;
            InternalSetPhase(tracker, TRACKER_PHASE_STARTING);
        }
    } else {
        tracker->Interval = 0;
        InternalSetPhase(tracker, TRACKER_PHASE_STOPPING);
    }
    MUTEX_UNLOCK(tracker->Lock);
    return 1;
}

// The phase is written by the manager thread and read by the threads that
// start and stop downloads; the hold by a test's thread.
int Tracker_IsActive(TrackerStruct *tracker, int *active) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(active);
    // Read atomically and without the lock, so a caller never waits for a pass in progress. A
    // tracker still stopping counts as active until its phase is idle.
    const int phase = std::atomic_ref<uint8_t>(tracker->Phase).load();
    *active = phase != TRACKER_PHASE_IDLE || std::atomic_ref<int>(tracker->HoldActive).load();
    return 1;
}

int Tracker_GetPhase(TrackerStruct *tracker, int *phase) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(phase);
    *phase = std::atomic_ref<uint8_t>(tracker->Phase).load();
    return 1;
}

// Makes the interval count from zero on the clock: once the clock itself reads more than Interval,
// the next selection finds an announce due.
int Tracker_ResetContactTime(TrackerStruct *tracker) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    tracker->LastContact = 0;
    return 1;
}

// The reason belongs to the last reply that was walked; the walk clears it first, so it is empty
// when that reply carried none.
int Tracker_GetFailureReason(TrackerStruct *tracker, char reason[TRACKER_TEXT_SIZE]) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(reason);
    Zyl_StrCopy(reason, tracker->FailureReason, TRACKER_TEXT_SIZE);
    return 1;
}

// Follows the UseFast word of the tracker's parameters. It is atomic because the manager's pass
// writes it while other threads may read.
int Tracker_GetUseFast(TrackerStruct *tracker, int *useFast) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(useFast);
    *useFast = std::atomic_ref<int>(tracker->UseFast).load();
    return 1;
}

int Tracker_GetReportPrivateAddress(TrackerStruct *tracker, int *report) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(report);
    *report = tracker->ReportPrivateAddress;
    return 1;
}

int Tracker_HasTraverseServer(TrackerStruct *tracker, int *present) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(present);
    *present = tracker->TraversePresent;
    return 1;
}

// Meaningful only while Tracker_HasTraverseServer reports 1. A reply without a server clears that
// flag but leaves the old address and port in place.
int Tracker_GetTraverseAddress(TrackerStruct *tracker, uint8_t address[4]) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(address);
    for (int i = 0; i < 4; i++)
        address[i] = tracker->TraverseAddress[i];
    return 1;
}

int Tracker_GetTraversePort(TrackerStruct *tracker, int *port) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(port);
    *port = tracker->TraversePort;
    return 1;
}

int Tracker_SetHolePunchTime(TrackerStruct *tracker, double seconds) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    tracker->HolePunchTime = seconds;
    return 1;
}

int Tracker_GetHolePunchTime(TrackerStruct *tracker, double *seconds) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = tracker->HolePunchTime;
    return 1;
}

// The seconds between announces now in force: the tracker's own value, the retry interval after a
// failure, or 0 when an announce was asked for at once.
int Tracker_GetInterval(TrackerStruct *tracker, int *seconds) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = tracker->Interval;
    return 1;
}

// Copies under the lock because a pass rewrites the status text with every message, and an
// unlocked reader could get half of two lines.
int Tracker_GetStatus(TrackerStruct *tracker, char *text, int size) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(text);
    if (!MUTEX_LOCK(tracker->Lock))
        return 0;
    Zyl_StrCopy(text, tracker->Status, size);
    MUTEX_UNLOCK(tracker->Lock);
    return 1;
}

// The last announce built, whether or not it was sent or answered. BuildAnnounce writes the URL
// piece by piece in this same buffer, hence the lock.
int Tracker_GetLastURL(TrackerStruct *tracker, char *url, int size) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(url);
    if (!MUTEX_LOCK(tracker->Lock))
        return 0;
    Zyl_StrCopy(url, tracker->LastURL, size);
    MUTEX_UNLOCK(tracker->Lock);
    return 1;
}

// Makes Tracker_IsActive report 1 even in the idle phase. The phase and the announces are not
// affected.
int Tracker_SetHoldActive(TrackerStruct *tracker, int hold) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    std::atomic_ref<int>(tracker->HoldActive).store(hold ? 1 : 0);
    return 1;
}

// Sets the status line, then passes it on. It does not take the lock itself: during a pass
// Tracker_Process already holds it. The callback also gets a running count, so it can tell two
// equal texts apart.
int Tracker_InternalMessage(TrackerStruct *tracker, const char *format, ...) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(tracker->Status, sizeof tracker->Status, format, args);
    va_end(args);
    tracker->MessageCount++;
    if (tracker->Verbose == 1)
        TRACKER_ALERT(0, "%s", tracker->Status);
    if (tracker->Callback)
        tracker->Callback(tracker->Base, tracker, tracker->CallbackUser, tracker->MessageCount,
                          tracker->Status);
    return 1;
}

// Within a pass the state goes idle, due, running, ready and back to idle. A failed or dropped
// request returns from running straight to idle.
int Tracker_InternalSetRequestState(TrackerStruct *tracker, int state) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    tracker->RequestState = (uint8_t)state;
    return 1;
}

// ---------------------------------------------------------------------------
// Announce
// ---------------------------------------------------------------------------

int Tracker_PercentEncode(const void *data, int length, char *buffer, int size) {
    // Writes letters, digits and the four marks below as they are and every other byte as % and
    // two hex digits, so the byte 0x2F becomes %2F. The result is complete or empty: 0 is returned
    // when it does not fit.
    ZYL_CHECK_PTR(data);
    ZYL_CHECK_PTR(buffer);
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    int used = 0;
    if (size <= 0)
        return 0;
    buffer[0] = '\0';
    for (int i = 0; i < length; i++) {
        const uint8_t b = bytes[i];
        const int plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                          (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
        const int need = plain ? 1 : 3;
        // The comparison includes equality to keep a place for the terminator. One escaped byte
        // needs a size of 4: 0 + 3 >= 4 is false and it fits, while with a size of 3 the buffer is
        // emptied.
        if (used + need >= size) {
            buffer[0] = '\0';
            return 0;
        }
        if (plain) {
            buffer[used++] = (char)b;
        } else {
            buffer[used++] = '%';
            buffer[used++] = kHex[b >> 4];
            buffer[used++] = kHex[b & 15];
        }
    }
    buffer[used] = '\0';
    return 1;
}

// Params is a comma-separated list of words a tracker sent in its X-TrackerParam header; case does
// not matter.
static int InternalHasWord(TrackerStruct *t, const char *word) {
    return Zyl_StrFindWordNoCase(t->Params, ',', word);
}

// Appends one formatted piece to the announce URL (cut at its size).
static void InternalAppend(char *url, const char *format, ...) {
    // The piece is as large as a whole URL because the first one carries the tracker's base
    // address. The url argument must be a buffer of TRACKER_URL_SIZE, since that is the bound the
    // append uses.
    char piece[TRACKER_URL_SIZE];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(piece, sizeof piece, format, args);
    va_end(args);
    Zyl_StrAppend(url, piece, TRACKER_URL_SIZE);
}

static void InternalAppendStatistics(TrackerStruct *t, char *url, BitBaseStruct *swarm,
                                     WebBaseStruct *web, const TransferTotalsStruct &bit) {
    // The extra statistics go only to a tracker that asked for them, word by word. With Params at
    // "InConn" and three accepted connections added so far, the URL gains "&inconn=3" and nothing
    // else.
    if (t->Params[0] == '\0')
        return;
    // A missing swarm or web source reports zeros: a parameter that was asked for is still sent.
    int64_t in = 0, out = 0;
    if (swarm)
        BitBase_GetConnectionCounts(swarm, &in, &out);
    TransferTotalsStruct reliable = {};
    if (web)
        WebBase_GetTransferTotals(web, &reliable);
    struct {
        const char *Word;
        const char *Format;
        int64_t Value;
    } const items[] = {
        {"InConn", "&inconn=%I64d", in},
        {"OutConn", "&outconn=%I64d", out},
        {"BitConfirm", "&bitconfirm=%I64d", (int64_t)bit.Confirmed},
        {"BitCorrupt", "&bitcorrupt=%I64d", (int64_t)bit.Corrupt},
        {"BitDiscard", "&bitdiscard=%I64d", (int64_t)bit.Discarded},
        {"ReliableRead", "&reliableread=%I64d", (int64_t)reliable.Received},
        {"ReliableConfirm", "&reliableconfirm=%I64d", (int64_t)reliable.Confirmed},
        {"ReliableCorrupt", "&reliablecorrupt=%I64d", (int64_t)reliable.Corrupt},
        {"ReliableDiscard", "&reliablediscard=%I64d", (int64_t)reliable.Discarded},
    };
    for (const auto &item : items) {
        if (InternalHasWord(t, item.Word))
            InternalAppend(url, item.Format, item.Value);
    }
    if (InternalHasWord(t, "HttpOnly")) {
        int webActive = 0;
        if (web)
            WebBase_GetActive(web, &webActive);
        // Reads 1 only when the web source is active and the swarm is absent or inactive, that is
        // when the data comes over HTTP alone.
        const int httpOnly = (swarm == nullptr || !BitBase_GetActive(swarm)) && webActive == 1;
        InternalAppend(url, "&httponly=%d", httpOnly ? 1 : 0);
    }
}

// Prepares an announce without sending it: collects the download's figures, settles the event from
// the phase, writes the URL in LastURL and configures the request. The steps of
// InternalStepRequest then send it. The entry must not be null; InternalSelect makes a request due
// only with one.
int Tracker_BuildAnnounce(TrackerStruct *tracker, URLListMemberStruct *entry) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(entry);
    TrackerStruct *t = tracker;
    WebGet_ClearHeaders(t->Web);
    // The interval counts from here, not from the reply, so the time a slow tracker takes is part
    // of it. The retry interval after a failure counts from here too.
    t->LastContact = InternalNow(t);

    const TrackerPartsStruct parts = InternalParts(t);
    ContentStruct *content = parts.Content;
    BitBaseStruct *swarm = parts.Swarm;
    WebBaseStruct *web = parts.Web;
    TransferTotalsStruct bit = {};
    if (swarm)
        BitBase_GetTransferTotals(swarm, &bit);
    BitfieldStruct *held = nullptr;
    int64_t left = 0;
    uint8_t hash[20] = {};
    Content_GetBitfield(content, &held);
    Content_GetBytesLeft(content, &left);
    Content_GetInfoHash(content, hash);
    TrackerIdentityStruct self = {};
    if (t->Owner.GetIdentity)
        t->Owner.GetIdentity(t->Owner.Manager, &self);

    // A 20 byte hash takes at most 60 characters escaped, which fits in 80 with its terminator. An
    // identifier too long for its buffer comes out empty, and the trackerid parameter is then left
    // out.
    char hashText[80], idText[80], trackerId[TRACKER_TEXT_SIZE] = "";
    Tracker_PercentEncode(hash, 20, hashText, sizeof hashText);
    Tracker_PercentEncode(self.PeerID, TRACKER_PEER_ID_SIZE, idText, sizeof idText);
    if (t->TrackerIdLength > 0)
        Tracker_PercentEncode(t->TrackerId, t->TrackerIdLength, trackerId, sizeof trackerId);

    const int port = self.Port;
    const uint32_t key = self.Key;

    // The first announce after the last piece arrives reports the completion. The phase stays
    // completed until a good reply moves it to seeding, so an announce that fails is repeated with
    // the same event. A download already complete at its start goes from starting to seeding and
    // never passes here.
    if (t->Phase == TRACKER_PHASE_LEECHING && held && Bitfield_IsComplete(held))
        InternalSetPhase(t, TRACKER_PHASE_COMPLETED);
    const char *event = "";
    const char *name = "";
    switch (t->Phase) {
    case TRACKER_PHASE_STARTING:
        event = "started";
        name = "Starting";
        t->TrackerIdLength = 0;
        break;
    case TRACKER_PHASE_LEECHING:
        name = "Leeching";
        break;
    case TRACKER_PHASE_COMPLETED:
        event = "completed";
        name = "Completed";
        break;
    case TRACKER_PHASE_SEEDING:
        name = "Seeding";
        break;
    case TRACKER_PHASE_STOPPING:
        event = "stopped";
        name = "Stopping";
        break;
    // Idle ends up here as well. Tracker_InternalProcess returns before building anything in that
    // phase, and other callers have to keep to that.
    default:
        ZYL_FATAL("Unknown phase in tracker (%d)\n", (int)t->Phase);
    }
    Tracker_InternalMessage(t, "Contacting tracker, notify of status '%s'...", name);
    WebGet_SetTrace(t->Web, t->Verbose == 1);

    // A URL that already holds a query goes on with '&'; nothing is added
    // after a final '?' or '&'.
    const char *base = nullptr;
    URLListMember_GetURLPointer(entry, &base);
    // The URL is built in LastURL itself, so Tracker_GetLastURL shows what the request was given.
    char *url = t->LastURL;
    url[0] = '\0';
    const int length = Zyl_StrLen(base);
    const char last = length > 0 ? base[length - 1] : '\0';
    // A base ending in "announce" goes on with "?info_hash=", one ending in "announce?id=5" with
    // "&info_hash=", and one ending in "announce?" with "info_hash=" alone.
    if (last == '?' || last == '&')
        InternalAppend(url, "%sinfo_hash=%s", base, hashText);
    else if (Zyl_StrHasChar(base, '?'))
        InternalAppend(url, "%s&info_hash=%s", base, hashText);
    else
        InternalAppend(url, "%s?info_hash=%s", base, hashText);
    InternalAppend(url, "&peer_id=%s&port=%d", idText, port);
    InternalAppend(url, "&uploaded=%I64d&downloaded=%I64d", (int64_t)bit.Sent,
                   (int64_t)bit.Received);
    InternalAppend(url, "&left=%I64d", left);
    // The key is padded to eight hex digits: 0x1A2B is sent as 00001A2B.
    InternalAppend(url, "&key=%.8X&compact=1&externalport=1", key);
    uint8_t lan[4];
    if (t->ReportPrivateAddress == 1 && Socket_GetPrivateHostAddress(lan))
        InternalAppend(url, "&ip=%d.%d.%d.%d", lan[0], lan[1], lan[2], lan[3]);
    if (trackerId[0] != '\0')
        InternalAppend(url, "&trackerid=%s", trackerId);
    // Leeching and seeding leave the event empty, and a regular announce then carries no event
    // parameter at all.
    if (event[0] != '\0')
        InternalAppend(url, "&event=%s", event);
    InternalAppendStatistics(t, url, swarm, web, bit);

    // The agent is taken from the owner's identity anew for each announce; an empty one adds no
    // header here.
    Zyl_StrCopy(t->UserAgent, self.Agent, sizeof t->UserAgent);
    if (t->UserAgent[0] != '\0')
        WebGet_AddHeader(t->Web, "User-Agent", t->UserAgent);
    WebGet_SetProxy(t->Web, self.Proxy);
    WebGet_SetRequestType(t->Web, WEBGET_GET);
    WebGet_SetBlocking(t->Web, 0);
    WebGet_SetURL(t->Web, url);
    return 1;
}

// ---------------------------------------------------------------------------
// Reply
// ---------------------------------------------------------------------------

// Adds one peer address to the download's IP list as a tracker source.
static void InternalAddPeer(IPListStruct *list, IPFilterStruct *filter, const uint8_t address[4],
                            int port) {
    IPListMemberStruct *member = nullptr;
    // Without a list, or when the list yields no member for the address, the peer is dropped
    // quietly and the rest of the reply is still read.
    if (list == nullptr || !IPList_AddMember(&member, list, address, port) || member == nullptr)
        return;
    IPList_SetOrigin(member, kSourceTracker);
    // A check result of 0 means the filter rejects the address. The member stays in the list,
    // marked filtered, instead of being left out.
    if (filter && IPFilter_Check(filter, address, port) == 0)
        IPList_SetState(list, kStateFiltered, member);
}

// What one parse carries from key to key. It starts zeroed for each reply, so without a base and
// identity hook there is no filter and no own address to compare with.
struct ParseContext {
    IPListStruct *List;
    IPFilterStruct *Filter;
    uint8_t Bind[4];
    int ListenPort;
    // Peer entries seen, including our own address and those with an unusable port, so it can
    // exceed the number handed to the list.
    int Count;
    // Tells a reply that named an interval from one that did not, which Interval alone cannot show
    // as it keeps its earlier value.
    int IntervalSeen;
};

// Our own entry in the reply: address and listening port must both match. Another client at the
// same address with a different port is still a peer.
static int InternalIsLocal(const ParseContext &c, const uint8_t address[4], int port) {
    return address[0] == c.Bind[0] && address[1] == c.Bind[1] && address[2] == c.Bind[2] &&
           address[3] == c.Bind[3] && port == c.ListenPort;
}

// The outputs are set to an empty text before the read, so that a read which fails without
// touching them leaves callers who ignore the result a usable string.
static int InternalText(MetaFileMemberStruct *m, const char **data, int *length) {
    *data = "";
    *length = 0;
    return MetaFile_GetMemberData(m, data, length) && *data != nullptr;
}

// Reads an optional minus sign and the digits after it, stopping at the first other character. No
// text or no digits gives 0.
static int64_t InternalInteger(MetaFileMemberStruct *m) {
    const char *data = nullptr;
    int length = 0;
    if (!InternalText(m, &data, &length))
        return 0;
    int64_t value = 0;
    int negative = 0;
    int i = 0;
    if (length > 0 && data[0] == '-') {
        negative = 1;
        i = 1;
    }
    for (; i < length && data[i] >= '0' && data[i] <= '9'; i++) {
        // Stops before the multiplication could overflow. Any value that passes, times ten plus
        // nine, still fits in 64 bits; for longer numbers the digits read so far are the result.
        if (value > (INT64_MAX - 9) / 10)
            break;
        value = value * 10 + (data[i] - '0');
    }
    return negative ? -value : value;
}

// Reads the long form, a list with one dictionary per peer. An entry that is no dictionary, or an
// empty one, fails the whole reply, though peers added before it stay in the list.
static int InternalParseListPeers(TrackerStruct *t, ParseContext &c, MetaFileMemberStruct *list) {
    MetaFileMemberStruct *peer = nullptr;
    MetaFile_GetFirstChild(list, &peer);
    if (peer == nullptr)
        TRACKER_ALERT(0, "Peer list section is empty!");
    for (; peer != nullptr; MetaFile_GetNextMember(peer, &peer)) {
        MetaFileMemberStruct *key = nullptr;
        int type = 0;
        MetaFile_GetMemberType(peer, &type);
        if (type != METAFILE_TYPE_DICTIONARY || !MetaFile_GetFirstChild(peer, &key) ||
            key == nullptr) {
            TRACKER_ALERT(2, "Unable to get child for peer list");
            return 0;
        }
        c.Count++;
        uint8_t address[4] = {};
        int port = 0, externalPort = 0;
        char peerId[TRACKER_TEXT_SIZE] = "";
        // The children of a dictionary are one chain of keys and values in turn: the value is the
        // key's next member and the next key is the value's. A key without a value ends this peer,
        // which is still judged by the fields read so far.
        while (key != nullptr) {
            MetaFileMemberStruct *value = nullptr;
            MetaFile_GetNextMember(key, &value);
            const char *name = nullptr;
            int nameLength = 0;
            InternalText(key, &name, &nameLength);
            if (value == nullptr)
                break;
            const char *data = nullptr;
            int length = 0;
            if (Zyl_StrEqualNoCase(name, "ip")) {
                char text[64] = "";
                InternalText(value, &data, &length);
                // The size given includes the terminator: a text of 8 characters is copied with 9,
                // and a longer one is cut to the 64 byte buffer.
                Zyl_StrCopy(text, data, length + 1 < (int)sizeof text ? length + 1 : sizeof text);
                Zyl_ParseIPv4(text, address);
            } else if (Zyl_StrEqualNoCase(name, "peer id")) {
                InternalText(value, &data, &length);
                Tracker_PercentEncode(data, length, peerId, sizeof peerId);
            } else if (Zyl_StrEqualNoCase(name, "port")) {
                port = (int)InternalInteger(value);
            } else if (Zyl_StrEqualNoCase(name, "external port")) {
                externalPort = (int)InternalInteger(value);
            } else {
                int valueType = 0;
                MetaFile_GetMemberType(value, &valueType);
                TRACKER_ALERT(1, "Unknown peer list field [T:%d] %d:[%s]", valueType, nameLength,
                              name);
            }
            MetaFile_GetNextMember(value, &key);
        }
        Zyl_Print("Type1 [%d.%d.%d.%d:%d - %d] [%s]\n", address[0], address[1], address[2],
                  address[3], port, externalPort, peerId);
        // Compared by the listening port, before the external port may take its place below.
        if (InternalIsLocal(c, address, port)) {
            TRACKER_ALERT(1, "Local IP - skipping...");
            continue;
        }
        // With a traverse server a peer's external port, when given, replaces its own port. The
        // range test then drops 0, negative numbers and anything above 65535.
        const int used = t->TraversePresent && externalPort != 0 ? externalPort : port;
        if (used > 0 && used < 65536)
            InternalAddPeer(c.List, c.Filter, address, used);
    }
    return 1;
}

// Reads the packed form, a run of fixed-size entries: four address bytes, two port bytes, high
// byte first, and two more port bytes when the reply names a traverse server.
static void InternalParseCompactPeers(TrackerStruct *t, ParseContext &c,
                                      MetaFileMemberStruct *value) {
    const char *data = nullptr;
    int length = 0;
    InternalText(value, &data, &length);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data);
    const int step = t->TraversePresent ? 8 : 6;
    // Only whole entries are read: a value of 20 bytes in steps of 6 gives three peers, and the
    // last 2 bytes are ignored.
    for (int at = 0; at + step <= length; at += step) {
        const uint8_t *e = bytes + at;
        // The bytes 0x1A and 0xE1 give 26 * 256 + 225 = 6881. Two bytes cannot exceed 65535, so
        // only a port of 0 has to be refused below.
        const int port = (e[4] << 8) | e[5];
        const int externalPort = step == 8 ? (e[6] << 8) | e[7] : 0;
        c.Count++;
        Zyl_Print("Type2 [%d.%d.%d.%d:%d - %d] [%s]\n", e[0], e[1], e[2], e[3], port, externalPort,
                  "");
        if (InternalIsLocal(c, e, port)) {
            TRACKER_ALERT(0, "Local IP - skipping...");
            continue;
        }
        if (port > 0)
            InternalAddPeer(c.List, c.Filter, e, port);
    }
}

// Has to run before the reply's keys are walked: the peers key may come ahead of this one, and
// whether a traverse server is present decides the size of a packed peer entry.
static void InternalReadTraverse(TrackerStruct *t) {
    MetaFileMemberStruct *key = nullptr;
    if (!MetaFile_Find(t->Reply, nullptr, "traverse server", 1, &key) || key == nullptr)
        return;
    MetaFileMemberStruct *value = nullptr;
    MetaFile_GetNextMember(key, &value);
    const char *data = nullptr;
    int length = 0;
    if (value == nullptr || !InternalText(value, &data, &length))
        return;
    // A value too short to hold an address and a port is no server.
    if (length < 6) {
        TRACKER_ALERT(1, "Traverse server value too short (%d bytes)", length);
        return;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(data);
    for (int i = 0; i < 4; i++)
        t->TraverseAddress[i] = b[i];
    t->TraversePort = (b[4] << 8) | b[5];
    t->TraversePresent = 1;
    // An address beginning with 0 names no host, so the address of the server that answered the
    // request is used with the port just read.
    if (t->TraverseAddress[0] == 0)
        WebGet_GetServerAddress(t->Web, t->TraverseAddress);
    Zyl_Print("Traverse Server set to %d.%d.%d.%d:%d\n", t->TraverseAddress[0],
              t->TraverseAddress[1], t->TraverseAddress[2], t->TraverseAddress[3], t->TraversePort);
}

// One root key of the reply; 0 ends the parse as failed.
static int InternalParseKey(TrackerStruct *t, ParseContext &c, MetaFileMemberStruct *key,
                            MetaFileMemberStruct *value) {
    const char *name = nullptr;
    int nameLength = 0;
    InternalText(key, &name, &nameLength);
    const char *data = nullptr;
    int length = 0;
    InternalText(value, &data, &length);
    int type = 0;
    MetaFile_GetMemberType(value, &type);
    if (Zyl_StrEqualNoCase(name, "failure reason")) {
        // A non-empty reason is also what tells Tracker_InternalHandleReply that the tracker
        // refused the download, apart from a reply that could not be read.
        Zyl_StrCopy(t->FailureReason, data, sizeof t->FailureReason);
        TRACKER_ALERT(2, "Tracker request failed %d:[%s]", length, t->FailureReason);
        return 0;
    }
    if (Zyl_StrEqualNoCase(name, "warning message")) {
        TRACKER_ALERT(1, "Tracker reported a warning %d:[%s]", length, data);
    } else if (Zyl_StrEqualNoCase(name, "interval")) {
        const int64_t seconds = InternalInteger(value);
        TRACKER_ALERT(0, "Contact interval set to %d seconds", (int)seconds);
        c.IntervalSeen = 1;
        // Clamped to between 30 seconds and a day: 10 becomes 30 and 100000 becomes 86400. This
        // also makes the narrowing to int harmless.
        t->Interval =
            seconds < kMinInterval ? kMinInterval : (seconds > 86400 ? 86400 : (int)seconds);
    } else if (Zyl_StrEqualNoCase(name, "traverse server")) {
        // Read before the walk.
    } else if (Zyl_StrEqualNoCase(name, "tracker id")) {
        // Kept as raw bytes with a length, since an identifier may contain zero bytes. It can fill
        // the whole array, so it has no terminator and must be read through TrackerIdLength.
        const int n = length < TRACKER_TEXT_SIZE ? length : TRACKER_TEXT_SIZE;
        for (int i = 0; i < n; i++)
            t->TrackerId[i] = (uint8_t)data[i];
        t->TrackerIdLength = n;
        TRACKER_ALERT(0, "Tracker ID set to (%d)[%s]", n, data);
    } else if (Zyl_StrEqualNoCase(name, "private")) {
        t->Private = InternalInteger(value) >= 1 ? 1 : 0;
    } else if (Zyl_StrEqualNoCase(name, "complete")) {
        TRACKER_ALERT(0, "Number of seed peers [%s]", data);
    } else if (Zyl_StrEqualNoCase(name, "incomplete")) {
        TRACKER_ALERT(0, "Number of leechers peers [%s]", data);
    } else if (Zyl_StrEqualNoCase(name, "peers")) {
        // Trackers answer with either form whatever was asked for, so the value's type decides.
        // Only the list form can fail the parse.
        if (type == METAFILE_TYPE_LIST)
            return InternalParseListPeers(t, c, value);
        InternalParseCompactPeers(t, c, value);
    } else {
        // Unknown keys are logged and passed over, so a tracker may add fields without breaking
        // the reply.
        TRACKER_ALERT(1, "Unknown tracker field [T:%d] %d:[%s]", type, nameLength, name);
    }
    return 1;
}

// Loads the body, checks that its root is a dictionary with content, and walks the keys in the
// order they came. It returns 0 for a body it cannot read, a failure reason or a bad peer list.
// What was stored before the failing key stays stored.
int Tracker_ParseReply(TrackerStruct *tracker, const char *buffer, int size) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    ZYL_CHECK_PTR(buffer);
    TrackerStruct *t = tracker;
    Tracker_InternalMessage(t, "Processing tracker data...");
    ParseContext c = {};
    c.List = InternalParts(t).List;
    if (t->Base && t->Owner.GetIdentity) {
        TrackerIdentityStruct self = {};
        t->Owner.GetIdentity(t->Owner.Manager, &self);
        c.Filter = self.Filter;
        for (int i = 0; i < 4; i++)
            c.Bind[i] = self.Bind[i];
        c.ListenPort = self.ListenPort;
    }
    if (!MetaFile_LoadBuffer(t->Reply, buffer, size)) {
        TRACKER_ALERT(2, "Unable to get load buffer");
        Zyl_Print("Metafile contents (%d) --\n", size);
        Zyl_PrintHex(1, 1, buffer, size < 4096 ? size : 4096);
        Zyl_Print("\n\n");
        return 0;
    }
    MetaFileMemberStruct *root = nullptr, *key = nullptr;
    int type = 0;
    MetaFile_GetFirstMember(t->Reply, &root);
    if (root)
        MetaFile_GetMemberType(root, &type);
    if (root == nullptr || type != METAFILE_TYPE_DICTIONARY) {
        TRACKER_ALERT(2, "Unexpected first member type [%d]", type);
        return 0;
    }
    if (!MetaFile_GetFirstChild(root, &key) || key == nullptr) {
        TRACKER_ALERT(2, "Unable to get child");
        return 0;
    }
    // Both are cleared before the walk, so a reason found after it came from this reply, and a
    // traverse server that the tracker no longer names is dropped.
    t->FailureReason[0] = '\0';
    t->TraversePresent = 0;
    InternalReadTraverse(t);
    while (key != nullptr) {
        MetaFileMemberStruct *value = nullptr;
        MetaFile_GetNextMember(key, &value);
        if (value == nullptr) {
            const char *name = nullptr;
            int length = 0;
            InternalText(key, &name, &length);
            TRACKER_ALERT(1, "No content member for [%s]", name);
            break;
        }
        if (!InternalParseKey(t, c, key, value))
            return 0;
        MetaFile_GetNextMember(value, &key);
    }
    // A reply without an interval keeps the one before, or the default.
    if (!c.IntervalSeen)
        t->Interval = t->Interval <= 0 ? kDefaultInterval
                                       : (t->Interval < kMinInterval ? kMinInterval : t->Interval);
    if (c.Count > 0)
        Tracker_InternalMessage(t, "Received %d peer%s.", c.Count, c.Count == 1 ? "" : "s");
    else
        Tracker_InternalMessage(t, "Peer list is empty!");
    return 1;
}

// Reports 0 as well when the download has no content or no bitfield yet, so such a download starts
// out as leeching.
static int InternalBitfieldComplete(TrackerStruct *t) {
    ContentStruct *content = InternalParts(t).Content;
    BitfieldStruct *held = nullptr;
    return content && Content_GetBitfield(content, &held) && held && Bitfield_IsComplete(held);
}

// Takes a finished request to the next phase. A return of 0, for an empty body as for an
// unreadable one, makes InternalReply count a failure.
int Tracker_InternalHandleReply(TrackerStruct *tracker) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    TrackerStruct *t = tracker;
    const char *body = nullptr;
    int64_t size = 0;
    if (!WebGet_GetContent(t->Web, &body, &size) || body == nullptr || size <= 0)
        return 0;
    char params[TRACKER_TEXT_SIZE] = "";
    // A reply without the header keeps the parameters of an earlier one; they are dropped when the
    // tracker is given up.
    if (WebGet_GetHeaderValue(t->Web, "X-TrackerParam", params, sizeof params)) {
        Zyl_StrCopy(t->Params, params, sizeof t->Params);
        TRACKER_ALERT(0, "Tracker params set to [%s]", t->Params);
    }
    std::atomic_ref<int>(t->UseFast).store(InternalHasWord(t, "UseFast") ? 1 : 0);
    // While stopping, the body is not read: the download wants no more peers, and the arrival of
    // the reply is enough.
    if (t->Phase != TRACKER_PHASE_STOPPING) {
        // The parse may already have stored a new interval before it failed. The old one is put
        // back, at least 30, and the failure message then names it as the interval that was
        // replaced.
        const int before = t->Interval;
        if (!Tracker_ParseReply(t, body, (int)size)) {
            Tracker_InternalMessage(t, "Unable to decode tracker data...");
            t->Interval = before < kMinInterval ? kMinInterval : before;
            if (t->FailureReason[0] != '\0') {
                Tracker_InternalMessage(t, "Tracker forced to idle...");
                // After a refusal the tracker counts as never contacted, so a stop that follows
                // goes idle without a stop announce.
                t->Contacted = 0;
            }
            return 0;
        }
    }
    switch (t->Phase) {
    case TRACKER_PHASE_IDLE:
        Tracker_InternalMessage(t, "Tracker idle...");
        break;
    case TRACKER_PHASE_STARTING:
        // From now on the tracker knows the download, and Tracker_InternalProcess will no longer
        // skip the stop announce.
        t->Contacted = 1;
        InternalSetPhase(t, InternalBitfieldComplete(t) ? TRACKER_PHASE_SEEDING
                                                        : TRACKER_PHASE_LEECHING);
        break;
    case TRACKER_PHASE_COMPLETED:
        // The completed event has been answered, so it is not sent again; later announces are
        // regular ones.
        InternalSetPhase(t, TRACKER_PHASE_SEEDING);
        break;
    case TRACKER_PHASE_STOPPING:
        Tracker_InternalMessage(t, "Tracker idle...");
        InternalSetPhase(t, TRACKER_PHASE_IDLE);
        t->Contacted = 0;
        break;
    default:
        break;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Tick
// ---------------------------------------------------------------------------

static void InternalExhausted(TrackerStruct *t, double now, const char *line) {
    // Restarts the clock with an interval of 3600 seconds, reported as 60 minutes, so a list that
    // failed as a whole is not tried again every pass.
    t->LastContact = now;
    t->Interval = kExhaustedInterval;
    TRACKER_ALERT(2, "%s (%d)", line, t->MaxFailures);
    Tracker_InternalMessage(t, "Unable to contact a valid tracker - retry set to %d minutes.",
                            t->Interval / 60);
}

// Picks the tracker for the next announce once the interval is over. It ends with the request due,
// or with an hour's pause when the list is empty or used up.
static void InternalSelect(TrackerStruct *t, double now) {
    if (now - t->LastContact < t->Interval)
        return;
    ContentStruct *content = InternalParts(t).Content;
    URLListStruct *list = nullptr;
    if (content)
        Content_GetTrackerList(content, &list);
    URLListMemberStruct *entry = nullptr;
    if (list) {
        URLList_Dump(list);
        URLList_Select(list, &entry);
    }
    // Kept for the whole request, because the reply or failure is booked on this entry. It may be
    // null, which the code after a request allows for.
    t->Current = entry;
    int listed = 0;
    if (list)
        URLList_GetCount(list, &listed);
    if (listed == 0) {
        // A metafile without trackers: nothing failed, so nothing is reported;
        // the download's other sources carry on alone.
        t->LastContact = now;
        t->Interval = kExhaustedInterval;
        return;
    }
    // The list has entries but none could be selected. All of them are enabled again, so that
    // those switched off after refusals get another chance after the pause.
    if (entry == nullptr) {
        InternalExhausted(t, now, "All trackers failed");
        URLListMemberStruct *m = nullptr;
        if (list)
            URLList_GetFirst(list, &m);
        for (; m; URLListMember_GetNext(m, &m))
            URLListMember_SetEnabled(m, 1);
        return;
    }
    int retries = 0;
    URLListMember_GetRetryCount(entry, &retries);
    // A retry count above 0 means this entry was already given up since its last good reply. Being
    // offered it again is taken as the whole list having had its turn, so the counts are reset for
    // the round after the pause.
    if (retries > 0) {
        InternalExhausted(t, now, "Exceeded retry count on all trackers");
        URLListMemberStruct *m = nullptr;
        for (URLList_GetFirst(list, &m); m; URLListMember_GetNext(m, &m))
            URLListMember_SetRetryCount(m, 0);
        return;
    }
    Tracker_InternalSetRequestState(t, TRACKER_REQUEST_DUE);
}

// Counts one failed announce; at max failures the walk moves on.
static void InternalCountFailure(TrackerStruct *t, int refused) {
    // Refused is 1 when a reply came but was no use, 0 when the request itself failed. Either way
    // the next announce waits RetryInterval, counted from the start of this one.
    const char *plural = t->Failures == 1 ? "" : "s";
    if (refused)
        Tracker_InternalMessage(t,
                                "Tracker returned failure (%d time%s) interval changed from %d "
                                "secs to %d secs.",
                                t->Failures, plural, t->Interval, t->RetryInterval);
    else
        Tracker_InternalMessage(t,
                                "Failed to contact tracker (%d time%s) interval changed from %d "
                                "secs to %d secs.",
                                t->Failures, plural, t->Interval, t->RetryInterval);
    t->Failures++;
    t->Interval = t->RetryInterval;
    if (refused)
        TRACKER_ALERT(2, "Tracker returned failure %d (max %d)", t->Failures, t->MaxFailures);
    else
        TRACKER_ALERT(2, "Tracker failure %d (max %d)", t->Failures, t->MaxFailures);
    // Failures was raised just above: with a maximum of 3, the first two failures return here and
    // the third goes on to give up the tracker.
    if (t->Failures < t->MaxFailures || t->Current == nullptr)
        return;
    int retries = 0;
    URLListMember_GetRetryCount(t->Current, &retries);
    Zyl_Print("Hitting tracker list (%d)\n", retries + 1);
    // Marks the entry as used in this round; InternalSelect reads the mark to see when the list is
    // through.
    URLListMember_SetRetryCount(t->Current, retries + 1);
    // A tracker that answers but refuses is switched off until the whole list has failed. One that
    // could not be reached stays enabled.
    if (refused)
        URLListMember_SetEnabled(t->Current, 0);
    t->Failures = 0;
    // The tracker chosen next may not know this download, so it gets a started event, and the
    // parameters that the old tracker set do not apply to it.
    InternalSetPhase(t, TRACKER_PHASE_STARTING);
    t->Params[0] = '\0';
}

// Books the result of an answered request. A good reply wipes both the failures in a row and the
// entry's retry mark; in either case the request is idle again and the interval decides when the
// next begins.
static void InternalReply(TrackerStruct *t) {
    if (Tracker_InternalHandleReply(t)) {
        t->Failures = 0;
        if (t->Current)
            URLListMember_SetRetryCount(t->Current, 0);
    } else {
        InternalCountFailure(t, 1);
    }
    Tracker_InternalSetRequestState(t, TRACKER_REQUEST_IDLE);
}

// Steps the request on while each step moves it to another phase: setting
// up, looking up the address, connecting, sending and evaluating the reply
// follow each other in the cycle that got there, where one step a manager
// cycle left a new request and a reply that came waiting 10 ms a step (the
// steps off a socket are polled). A step that must wait ends the cycle's
// steps. The bound passes a whole request (some ten steps, when its reply is
// in before the cycle ends) and a redirect's few. Returns as WebGet_Process:
// 0 once the request ended.
static int InternalStepRequest(TrackerStruct *t, int *success) {
    const int kSteps = 32;
    for (int i = 0; i < kSteps; i++) {
        int before = 0, after = 0;
        WebGet_GetPhase(t->Web, &before);
        if (!WebGet_Process(t->Web, success))
            return 0;
        WebGet_GetPhase(t->Web, &after);
        // An unchanged phase means the request is waiting for something, so looping on would only
        // spin.
        if (after == before)
            return 1;
    }
    return 1;
}

// One step of the announce cycle (tracker lock held).
static int Tracker_InternalProcess(TrackerStruct *t) {
    // The checks below run in sequence, not as alternatives, so one call can select a tracker,
    // build the announce, run it and evaluate the reply if nothing has to wait.
    const double now = InternalNow(t);
    if (t->Phase == TRACKER_PHASE_IDLE || t->Base == nullptr)
        return 1;
    if (t->Phase == TRACKER_PHASE_STOPPING && t->Contacted == 0) {
        // No stop announce for a download that never got a reply, and no wait
        // for its first announce either: a request still under way (looking
        // up, connecting, pausing before another try or awaiting the reply) is
        // dropped, or it would hold a shutdown for seconds.
        if (t->RequestState == TRACKER_REQUEST_RUNNING)
            WebGet_Stop(t->Web);
        Tracker_InternalMessage(t, "Never contacted tracker - set to idle...");
        InternalSetPhase(t, TRACKER_PHASE_IDLE);
        Tracker_InternalSetRequestState(t, TRACKER_REQUEST_IDLE);
        return 1;
    }
    if (t->RequestState == TRACKER_REQUEST_IDLE)
        InternalSelect(t, now);
    if (t->RequestState == TRACKER_REQUEST_DUE) {
        Tracker_BuildAnnounce(t, t->Current);
        Tracker_InternalSetRequestState(t, TRACKER_REQUEST_RUNNING);
    }
    if (t->RequestState == TRACKER_REQUEST_RUNNING) {
        int success = 0;
        // Not finished yet: the request stays running and the next pass goes on with it. The
        // success flag is read only once the request has ended.
        if (InternalStepRequest(t, &success))
            return 1;
        if (success) {
            Tracker_InternalSetRequestState(t, TRACKER_REQUEST_READY);
        } else if (t->Phase != TRACKER_PHASE_STOPPING) {
            // A failed request never reaches the reply code, so the failure is counted here as
            // unreachable, which leaves the tracker enabled.
            InternalCountFailure(t, 0);
            Tracker_InternalSetRequestState(t, TRACKER_REQUEST_IDLE);
        } else {
            // A stop announce that fails is not repeated. The tracker goes idle with its counters
            // cleared, so a dead tracker cannot hold up the end of a download.
            Tracker_InternalMessage(t, "Tracker forced to idle...");
            InternalSetPhase(t, TRACKER_PHASE_IDLE);
            t->Contacted = 0;
            t->Failures = 0;
            if (t->Current)
                URLListMember_SetRetryCount(t->Current, 0);
            Tracker_InternalSetRequestState(t, TRACKER_REQUEST_IDLE);
        }
    }
    if (t->RequestState == TRACKER_REQUEST_READY)
        InternalReply(t);
    return 1;
}

// While a request runs: its socket goes in the manager's wait (its reply, and
// its connect or request while they are under way), and a request waiting to
// try again wakes the wait when it may. Otherwise (name look-up, evaluation)
// the request is looked at every 10 ms.
static void InternalWatchRequest(TrackerStruct *t, double now) {
    int phase = 0;
    double retry = 0;
    WebGet_GetPhase(t->Web, &phase);
    if (WebGet_GetRetryWait(t->Web, &retry) && retry > 0) {
        // The extra millisecond puts the wake-up just after the pause ends; waking a moment early
        // would find nothing to do.
        t->Owner.WakeAt(t->Owner.Manager, now + retry + 0.001);
        return;
    }
    // Only the phases from connect to body wait on the socket. Outside them, or with no open
    // socket, there is nothing to signal progress, so the request is polled.
    if (phase < WEBGET_PHASE_CONNECT || phase > WEBGET_PHASE_BODY ||
        !Transport_IsOpen(t->Transport)) {
        t->Owner.WakeAt(t->Owner.Manager, now + t->Owner.RequestPoll);
        return;
    }
    // A socket shows a finished connect, and room for the request, by becoming writable. Asking
    // for that while only the reply is awaited would wake the manager without need.
    const int writing = phase == WEBGET_PHASE_CONNECT || phase == WEBGET_PHASE_REQUEST;
    // Remembered for Tracker_Destroy, which must then withdraw the transport from the manager.
    t->Watched = 1;
    t->Owner.Watch(t->Owner.Manager, t->Transport, 0, writing);
}

// Tells the manager's wait when this tracker next has work: the next announce
// while it waits for one, its request's socket while one runs, and at once
// when a reply just came (its peers are contacted in the next cycle).
static void InternalRegisterDeadline(TrackerStruct *t, int before, double now) {
    // WakeAt stands for the whole hook table here, as Tracker_SetOwnerHooks accepts the hooks only
    // together.
    if (t->Phase == TRACKER_PHASE_IDLE || t->Base == nullptr || t->Owner.WakeAt == nullptr)
        return;
    if (t->RequestState != TRACKER_REQUEST_IDLE)
        InternalWatchRequest(t, now);
    else if (before != TRACKER_REQUEST_IDLE)
        t->Owner.WakeAt(t->Owner.Manager, now);
    else
        t->Owner.WakeAt(t->Owner.Manager, t->LastContact + t->Interval);
}

// The manager's entry point, once per pass. Selection, request steps, reply and message callbacks
// all run under the lock; if it cannot be taken, the pass does nothing and returns 0.
int Tracker_Process(TrackerStruct *tracker) {
    ZYL_CHECK_TAG(tracker, kTrackerTag);
    TrackerStruct *t = tracker;
    if (!MUTEX_LOCK(t->Lock))
        return 0;
    // Noted before the step, so that a request which ended during it can be told from a tracker
    // that was idle all along.
    const int before = t->RequestState;
    const int result = Tracker_InternalProcess(t);
    // The clock is read again because the step itself took time, and the wake-up should count from
    // now.
    InternalRegisterDeadline(t, before, InternalNow(t));
    MUTEX_UNLOCK(t->Lock);
    return result;
}
