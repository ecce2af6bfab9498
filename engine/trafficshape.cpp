// The traffic shaper: rule sets of token-bucket rules per direction, rate set-up
// from percentages of the root, per-transfer decisions with borrowing from
// relatives, and the tick that refills leaves and rolls per-second rates.
#include "engine/trafficshape.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

#include "core/alert.h"
#include "core/file.h"
#include "core/mutex.h"
#include "core/oshelper.h"
#include "core/zyl.h"
#include "engine/trafficshape_internal.h"

// Each record's first check is its Tag pointer: the public calls compare it through ZYL_CHECK_TAG
// on entry, and the destroy code overwrites it with Zyl_DeadTag before freeing, so a stale pointer
// can be told from a live record.
static const char kShaperTag[] = "TrafficShapeStruct";
static const char kRuleSetTag[] = "RuleSetStruct";
static const char kRuleTag[] = "TSRuleStruct";

enum { kLogLineSize = 1024 };

// ---------------------------------------------------------------------------
// Status log file
// ---------------------------------------------------------------------------

// The first line written in the life of the process erases an older file.
static int gStatusLogStarted = 0;

// Opens, writes and closes the file again for every line, so no handle is held between lines and
// the text is handed over before the call returns. If the module directory cannot be found or the
// path does not fit, the line is dropped silently.
static void InternalWriteStatusLog(const char *text) {
    char path[320];
    if (!Zyl_GetModuleDirectory(path, sizeof path) ||
        !Zyl_StrAppend(path, "trafficshape.log", sizeof path))
        return;
    FileStruct *file = nullptr;
    File_New(&file);
    File_SetOpenRetries(file, 1);
    if (!gStatusLogStarted) {
        // Set before the erase and the open are tried, so the start-over happens once per process
        // even if either fails. The flag is shared by all shapers in the process, which therefore
        // write to one file.
        gStatusLogStarted = 1;
        File_Erase(file, path);
        if (File_Open(file, path, 0x32)) {
            File_Print(file, "%s", "TrafficShape_PrintInternal::First\n");
            File_Close(file);
        }
    }
    if (File_Open(file, path, 0x32)) {
        File_Print(file, "%s", text);
        File_Close(file);
    }
    File_Delete(&file);
}

// Plain lines need Logging; verbose lines need Logging and Verbose.
static void InternalLog(TrafficShapeStruct *shaper, int verbose, const char *format, ...) {
    // Tested before any formatting, so a switched-off log costs only this test. Verbose alone
    // prints nothing.
    if (!shaper->Logging || (verbose && !shaper->Verbose))
        return;
    char line[kLogLineSize];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(line, sizeof line, format, args);
    va_end(args);
    InternalWriteStatusLog(line);
}
// The macro has to come after the function, or it would expand inside the definition above. The
// arguments go first to the format check and then to the real function, whose name in parentheses
// is not taken as a macro call.
#define InternalLog(shaper, verbose, ...)                                                          \
    (ZYL_FORMAT_CHECK(__VA_ARGS__), (InternalLog)(shaper, verbose, __VA_ARGS__))

// ---------------------------------------------------------------------------
// Clocks
// ---------------------------------------------------------------------------

static double InternalNow(TrafficShapeStruct *shaper) {
    // A clock set through TrafficShape_SetClock replaces the system's for every time the shaper
    // reads, so a caller can drive the ticks and the refill delays with its own time.
    if (shaper->TickClock != nullptr)
        return shaper->TickClock(shaper->ClockContext);
    return Zyl_GetTickSeconds();
}

// The system's minute count is reduced to the minute of the day here, while a DayClock's result is
// used as it is and must already lie in that range for InternalSpanHolds to compare it.
static int InternalMinuteOfDay(TrafficShapeStruct *shaper) {
    if (shaper->DayClock != nullptr)
        return shaper->DayClock(shaper->ClockContext);
    int32_t minutes = 0;
    Zyl_GetLocalMinutes(&minutes);
    return (int)(minutes % TRAFFICSHAPE_END_OF_DAY);
}

// ---------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------

static void InternalCopyId(char *dst, uint32_t *crc, const char *id) {
    // The checksum is taken from the copy in dst, after any cut to TRAFFICSHAPE_ID_SIZE, so
    // checksum and stored text agree. A null id becomes the empty string.
    Zyl_StrCopy(dst, id ? id : "", TRAFFICSHAPE_ID_SIZE);
    Zyl_StrCrc32(dst, 1, crc);
}

// Links the new rule into two structures: last in its parent's child list, and at the end of the
// set's Rules array, whose position gives the handle. A parent must exist before its child, so it
// stands earlier in the array. Fields not set here count on ZYL_NEW returning zeroed memory.
static TSRuleStruct *InternalRuleCreate(RuleSetStruct *set, TSRuleStruct *parent, const char *id) {
    TSRuleStruct *rule = ZYL_NEW(TSRuleStruct);
    rule->Tag = kRuleTag;
    rule->Owner = set->Owner;
    rule->Parent = parent;
    rule->AllowBorrow = 1;
    rule->Regulated = 1;
    InternalCopyId(rule->ID, &rule->IDCrc, id);
    if (parent != nullptr) {
        TSRuleStruct **link = &parent->FirstChild;
        while (*link != nullptr)
            link = &(*link)->NextSibling;
        *link = rule;
        parent->ChildCount++;
    }
    // The array doubles from 8: with 8 rules in 8 slots the ninth allocates 16. Only the pointers
    // are moved, so rule addresses held by parents, children and handle caches stay valid.
    if (set->RuleCount == set->RuleCapacity) {
        int capacity = set->RuleCapacity ? set->RuleCapacity * 2 : 8;
        TSRuleStruct **grown =
            static_cast<TSRuleStruct **>(ZYL_ALLOC((int64_t)capacity * sizeof(TSRuleStruct *)));
        if (set->Rules != nullptr) {
            memcpy(grown, set->Rules, (size_t)set->RuleCount * sizeof(TSRuleStruct *));
            ZYL_FREE(set->Rules, (int64_t)set->RuleCapacity * sizeof(TSRuleStruct *));
        }
        set->Rules = grown;
        set->RuleCapacity = capacity;
    }
    set->Rules[set->RuleCount++] = rule;
    return rule;
}

TSRuleStruct *TrafficShape_RuleSetGetRule(RuleSetStruct *set, int handle) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    // Handles count from 1, so 0 can mean "no rule" for callers. Handle 1 is slot 0, and handle
    // RuleCount is the last valid one.
    if (handle < 1 || handle > set->RuleCount)
        return nullptr;
    return set->Rules[handle - 1];
}

// Moves the tokens of a rule and of every ancestor by the same difference, so an
// inner rule's tokens stay the sum of its leaves'.
static void TrafficShape_RuleSetTokens(TSRuleStruct *rule, int64_t tokens) {
    // With leaves at 100 and 200 under a root at 300, setting the first leaf to 40 gives a
    // difference of -60 and brings the root to 240. Changing Tokens directly on a leaf would break
    // the sums that InternalCheckRule tests.
    int64_t difference = tokens - rule->Tokens;
    for (TSRuleStruct *r = rule; r != nullptr; r = r->Parent)
        r->Tokens += difference;
}

int64_t TrafficShape_RuleGetAvailableTokens(const TSRuleStruct *rule) {
    ZYL_CHECK_TAG(rule, kRuleTag);
    // A rule with AllowBorrow at 0 lends nothing, and since the sums below go through this call,
    // it also hides its whole subtree from the ancestors above it.
    if (!rule->AllowBorrow)
        return 0;
    int assuredBorrow = rule->Owner->AllowAssuredBorrow;
    int64_t available;
    if (rule->FirstChild == nullptr) {
        // A leaf keeps back its assured rate and lends what exceeds it. With assured borrowing on,
        // a leaf that asked for less keeps only what it asked for: with 600 tokens, assured 500
        // and requested 200 it lends 400, otherwise 100. Negative results count as 0.
        if (assuredBorrow && rule->RequestedRate < rule->AssuredRateBytes)
            available = rule->Tokens - rule->RequestedRate;
        else
            available = rule->Tokens - rule->AssuredRateBytes;
        return available > 0 ? available : 0;
    }
    int64_t sum = 0;
    for (const TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling)
        sum += TrafficShape_RuleGetAvailableTokens(c);
    // An inner rule normally holds back its own assured rate on top of what its children held
    // back. With assured borrowing on, the root, or a rule asking for less than its assured rate,
    // passes the children's sum up unreduced.
    if (assuredBorrow && (rule->Parent == nullptr || rule->RequestedRate < rule->AssuredRateBytes))
        return sum;
    available = sum - rule->AssuredRateBytes;
    return available > 0 ? available : 0;
}

const char *TrafficShape_RuleGetStatus(const TSRuleStruct *rule) {
    ZYL_CHECK_TAG(rule, kRuleTag);
    // With assured 100 and ceiling 400, a rate of 100 is Green, 101 to 400 is Yellow and 401 is
    // Red. Borrowed bytes count in Rate, so a leaf can pass its own ceiling and turn Red.
    if (rule->Rate > rule->CeilingRate)
        return "Red";
    if (rule->Rate > rule->AssuredRateBytes)
        return "Yellow";
    return "Green";
}

// ---------------------------------------------------------------------------
// Rate set-up
// ---------------------------------------------------------------------------

// A byte count worked out in floating point, held to what an int64_t holds: a
// rate may be as high as the 64-bit count goes.
static int64_t InternalToBytes(long double value) {
    // The test is >= because INT64_MAX may round up to 2^63 when long double is no wider than
    // double, and converting that value back to int64_t would be undefined.
    if (value >= (long double)INT64_MAX)
        return INT64_MAX;
    if (value <= (long double)INT64_MIN)
        return INT64_MIN;
    return (int64_t)value;
}

// Percentages are of the root's rate; 0.01 is taken in single precision.
static int64_t InternalPercentOf(int64_t rootRate, int64_t percent) {
    // 0.01f lies slightly below 0.01, and rounding up makes good the loss at moderate rates: 25
    // percent of 1000000 gives about 249999.99 and becomes 250000. At 100000000, 50 percent gives
    // 49999999, one byte short of the exact half.
    long double value = (long double)rootRate * (long double)percent * (long double)0.01f;
    return InternalToBytes(ceill(value));
}

// Scales the children's ceilings so that together they fill the parent's, up as well as down.
// Under a parent of 1000, two children at 600 become 500 each, while 200 and 300 become 400 and
// 600. Assured rates take the same factor, so 300 beside the 600s becomes 250.
static void TrafficShape_RuleNormalize(TSRuleStruct *rule) {
    float sum = 0;
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling)
        sum += (float)c->CeilingRate;
    // When the children's ceilings add up to 0 they are left as they are, which also avoids
    // dividing by zero.
    if (sum > 0) {
        for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling) {
            c->CeilingRate =
                InternalToBytes((double)c->CeilingRate / sum * (double)rule->CeilingRate);
            c->AssuredRateBytes =
                InternalToBytes((double)c->AssuredRateBytes / sum * (double)rule->CeilingRate);
        }
    }
    // Going down comes after the scaling, because each child's new ceiling is the total that its
    // own children are fitted to.
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling)
        TrafficShape_RuleNormalize(c);
}

// Works from the leaves up, since each rule needs its children's final figures. An inner rule's
// assured rate is raised to the children's sum and then held to its ceiling: configured 100,
// children 300 and 200, ceiling 450 gives 450. Leaves keep their own figure.
static void TrafficShape_RuleSumAssured(TSRuleStruct *rule) {
    if (rule->FirstChild == nullptr)
        return;
    int64_t sum = 0;
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling) {
        TrafficShape_RuleSumAssured(c);
        sum += c->AssuredRateBytes;
    }
    if (sum > rule->AssuredRateBytes)
        rule->AssuredRateBytes = sum;
    if (rule->AssuredRateBytes > rule->CeilingRate)
        rule->AssuredRateBytes = rule->CeilingRate;
}

// Turns the configured figures into working rates; the setters only store, so changes to
// percentages take effect here. The root's figures are bytes per second, and every other rule's
// are percentages of the root's rate, not of its parent's. Takes no lock itself.
int TrafficShape_RuleSetRecalculate(RuleSetStruct *set) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    TSRuleStruct *root = set->Root;
    if (root == nullptr)
        return 1;
    int64_t rate = root->ConfiguredRate;
    for (int i = 0; i < set->RuleCount; i++) {
        TSRuleStruct *rule = set->Rules[i];
        // All rules of the set go to 0 together, so the sums stay right without going through
        // TrafficShape_RuleSetTokens. Tokens earned so far are lost, and the leaves fill again
        // from the next ticks.
        rule->Tokens = 0;
        rule->RefillCarry = 0;
        if (rule == root) {
            rule->CeilingRate = rate;
            rule->AssuredRateBytes = rule->ConfiguredAssured;
        } else {
            rule->CeilingRate = InternalPercentOf(rate, rule->ConfiguredRate);
            rule->AssuredRateBytes = InternalPercentOf(rate, rule->ConfiguredAssured);
        }
    }
    // The ceilings must be final before the assured rates are summed, because the summing holds
    // each inner rule to its normalized ceiling.
    TrafficShape_RuleNormalize(root);
    TrafficShape_RuleSumAssured(root);
    return 1;
}

// ---------------------------------------------------------------------------
// Rule sets
// ---------------------------------------------------------------------------

RuleSetStruct *TrafficShape_RuleSetCreate(TrafficShapeStruct *shaper, const char *id) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    RuleSetStruct *set = ZYL_NEW(RuleSetStruct);
    set->Tag = kRuleSetTag;
    set->Owner = shaper;
    set->Active = 1;
    InternalCopyId(set->ID, &set->IDCrc, id);
    // A set without a time span holds all day.
    set->StartMinute = 0;
    set->EndMinute = TRAFFICSHAPE_END_OF_DAY;
    // New sets go to the end of the list, and selection takes the first one that fits, so when two
    // spans of a direction overlap the set created earlier wins.
    RuleSetStruct **link = &shaper->Sets;
    while (*link != nullptr)
        link = &(*link)->Next;
    *link = set;
    return set;
}

// Frees the rules through the array, which lists each one once, so the tree needs no walk. The
// shaper's list, ActiveSet and the cached rules still point here afterwards;
// TrafficShape_ClearRuleSets resets them.
static void InternalRuleSetDestroy(RuleSetStruct *set) {
    for (int i = 0; i < set->RuleCount; i++) {
        set->Rules[i]->Tag = Zyl_DeadTag;
        ZYL_FREE(set->Rules[i], sizeof(TSRuleStruct));
    }
    if (set->Rules != nullptr)
        ZYL_FREE(set->Rules, (int64_t)set->RuleCapacity * sizeof(TSRuleStruct *));
    set->Tag = Zyl_DeadTag;
    ZYL_FREE(set, sizeof(RuleSetStruct));
}

int TrafficShape_GetRuleSetCount(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    int count = 0;
    for (RuleSetStruct *s = shaper->Sets; s != nullptr; s = s->Next)
        count++;
    return count;
}

RuleSetStruct *TrafficShape_FindRuleSet(TrafficShapeStruct *shaper, const char *id) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    ZYL_CHECK_PTR(id);
    uint32_t crc = 0;
    Zyl_StrCrc32(id, 1, &crc);
    for (RuleSetStruct *s = shaper->Sets; s != nullptr; s = s->Next) {
        // The checksum rules out most sets cheaply, and the text comparison settles equal
        // checksums. Among sets with the same id, the one created first is returned.
        if (s->IDCrc == crc && Zyl_StrEqual(s->ID, id))
            return s;
    }
    return nullptr;
}

// The start is included and the end is not. A start after the end runs over midnight: 22:00 to
// 06:00 is 1320 to 360, which holds at 1380 and at 300 but not at 360. Equal ends hold at no
// minute, so a whole day is written 00:00 to 24:00.
static int InternalSpanHolds(const RuleSetStruct *set, int minute) {
    if (set->StartMinute == set->EndMinute)
        return 0;
    if (set->StartMinute < set->EndMinute)
        return minute >= set->StartMinute && minute < set->EndMinute;
    return minute >= set->StartMinute || minute < set->EndMinute;
}

// Chooses the first active set of each direction whose span holds now; a change
// makes every handle look its rule up again.
static void TrafficShape_SelectActiveRuleSets(TrafficShapeStruct *shaper) {
    int minute = InternalMinuteOfDay(shaper);
    for (int direction = 0; direction < 2; direction++) {
        RuleSetStruct *chosen = nullptr;
        for (RuleSetStruct *s = shaper->Sets; s != nullptr && chosen == nullptr; s = s->Next) {
            if (s->Active && s->Direction == direction && InternalSpanHolds(s, minute))
                chosen = s;
        }
        // The cached rules belong to the set that was active, so they are dropped only when the
        // choice changes. With no fitting set the direction has none, and TrafficShape_AllowSend
        // lets its transfers through.
        if (chosen != shaper->ActiveSet[direction]) {
            shaper->ActiveSet[direction] = chosen;
            for (int i = 0; i < shaper->LookupCount; i++)
                shaper->Lookups[i]->Cached[direction] = nullptr;
        }
    }
}

int TrafficShape_RuleSetSetActive(TrafficShapeStruct *shaper, RuleSetStruct *set, int value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    ZYL_CHECK_TAG(set, kRuleSetTag);
    set->Active = value;
    // Choosing again right away makes the change count before the next tick. No lock is taken
    // here, though the active sets and the handle caches may change.
    TrafficShape_SelectActiveRuleSets(shaper);
    return 1;
}

int TrafficShape_RuleSetSetDirection(RuleSetStruct *set, TrafficShapeDirection direction) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    // Stored only: the active sets are not chosen again here, so the change shows at the next
    // selection, such as the one in TrafficShape_Process.
    set->Direction = direction;
    return 1;
}

// Minute of the day of an "hh:mm" text; an end of 24:00 is the end of the day.
static int InternalParseMinuteOfDay(const char *text, int isEnd, int *minute) {
    int32_t minutes = 0;
    int ok = TrafficShape_ParseTime(text, &minutes);
    int hour = 0, min = 0, month = 0, day = 0, year = 0;
    Zyl_MinutesToDate(minutes, &hour, &min, &month, &day, &year);
    *minute = hour * 60 + min;
    // Minute 0 can come from 00:00 or from 24:00, so the hour is read from the text again. An end
    // of 00:00 stays 0, and a span from 08:00 to 00:00 then wraps, holding from minute 480 to
    // midnight.
    if (ok && isEnd && *minute == 0) {
        int colon = 0;
        if (Zyl_StrFindChar(text, ':', &colon) && (Zyl_AtoI(text) & 0xFF) == 24)
            *minute = TRAFFICSHAPE_END_OF_DAY;
    }
    return ok;
}

int TrafficShape_RuleSetSetTimeSpan(RuleSetStruct *set, const char *start, const char *end) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    // Both texts are parsed and both minutes stored even when the first one fails; the result is 1
    // only if both were read. A null text is treated as an empty one.
    int ok = InternalParseMinuteOfDay(start ? start : "", 0, &set->StartMinute);
    ok &= InternalParseMinuteOfDay(end ? end : "", 1, &set->EndMinute);
    return ok;
}

int TrafficShape_RuleSetCreateRoot(RuleSetStruct *set, const char *id) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    // A second call keeps the existing root, with its first id, and still returns 1.
    if (set->Root == nullptr)
        set->Root = InternalRuleCreate(set, nullptr, id);
    return 1;
}

int TrafficShape_RuleSetGetRootHandle(RuleSetStruct *set) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    // The root is handle 1 because every other rule needs a parent in the set, so nothing can be
    // added before it. 0 means there is no root yet.
    return set->Root != nullptr ? 1 : 0;
}

int TrafficShape_RuleCreate(RuleSetStruct *set, int parentHandle, const char *id) {
    ZYL_CHECK_TAG(set, kRuleSetTag);
    TSRuleStruct *parent = TrafficShape_RuleSetGetRule(set, parentHandle);
    if (parent == nullptr) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to find parent rule");
        return 0;
    }
    InternalRuleCreate(set, parent, id);
    // The new rule was just put last in the array, so the count is its handle. It stays valid as
    // long as the set, since rules are not removed one by one.
    return set->RuleCount;
}

static TSRuleStruct *InternalRuleByHandle(RuleSetStruct *set, int handle) {
    TSRuleStruct *rule = TrafficShape_RuleSetGetRule(set, handle);
    if (rule == nullptr)
        Zyl_Print("TrafficShape rule handle %d not in set '%s'\n", handle, set->ID);
    return rule;
}

int TrafficShape_RuleSetBandwidth(RuleSetStruct *set, int handle, int64_t bytesPerSecond) {
    TSRuleStruct *rule = InternalRuleByHandle(set, handle);
    if (rule == nullptr)
        return 0;
    // The unit depends on the rule: bytes per second for the root, a percentage of the root's rate
    // for others. TrafficShape_RuleSetCeilingRate stores into this same field, so the later of the
    // two calls wins.
    rule->ConfiguredRate = bytesPerSecond;
    // The old working ceiling is void until TrafficShape_RuleSetRecalculate sets a new one. A leaf
    // with ceiling 0 earns nothing, and the next tick takes away tokens it still holds.
    rule->CeilingRate = 0;
    return 1;
}

int TrafficShape_RuleSetCeilingRate(RuleSetStruct *set, int handle, int64_t percent) {
    return TrafficShape_RuleSetBandwidth(set, handle, percent);
}

int TrafficShape_RuleSetAssuredRate(RuleSetStruct *set, int handle, int64_t percentOrBytes) {
    TSRuleStruct *rule = InternalRuleByHandle(set, handle);
    if (rule == nullptr)
        return 0;
    // Bytes per second for the root, a percentage of the root's rate for the other rules; the
    // working value follows at the next recalculation.
    rule->ConfiguredAssured = percentOrBytes;
    return 1;
}

int TrafficShape_RuleSetAllowBorrow(RuleSetStruct *set, int handle, int value) {
    TSRuleStruct *rule = InternalRuleByHandle(set, handle);
    if (rule == nullptr)
        return 0;
    // Governs lending, not taking: at 0 nobody gets tokens from this rule or, through it, from its
    // children, while a leaf set this way can still borrow from its ancestors.
    rule->AllowBorrow = value;
    return 1;
}

int TrafficShape_RuleSetRegulated(RuleSetStruct *set, int handle, int value) {
    TSRuleStruct *rule = InternalRuleByHandle(set, handle);
    if (rule == nullptr)
        return 0;
    // At 0, TrafficShape_AllowSend lets the rule's transfers pass without charging tokens or
    // counting bytes. The leaf still earns tokens and can lend them.
    rule->Regulated = value;
    return 1;
}

int TrafficShape_ClearRuleSets(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    while (shaper->Sets != nullptr) {
        RuleSetStruct *next = shaper->Sets->Next;
        InternalRuleSetDestroy(shaper->Sets);
        shaper->Sets = next;
    }
    // These pointers led into the freed sets and must be reset with them. The lookup entries stay,
    // so handles given out earlier remain valid and find their class by id in whatever sets are
    // created next.
    shaper->ActiveSet[0] = shaper->ActiveSet[1] = nullptr;
    for (int i = 0; i < shaper->LookupCount; i++)
        shaper->Lookups[i]->Cached[0] = shaper->Lookups[i]->Cached[1] = nullptr;
    return 1;
}

static const char *TrafficShape_DirectionName(TrafficShapeDirection direction) {
    if (direction == TRAFFICSHAPE_OUTGOING)
        return "Outgoing";
    if (direction == TRAFFICSHAPE_INCOMING)
        return "Incoming";
    return "Unknown";
}

int TrafficShape_ParseDirection(const char *text, TrafficShapeDirection *direction) {
    ZYL_CHECK_PTR(text);
    ZYL_CHECK_PTR(direction);
    if (Zyl_StrEqualNoCase(text, "Outgoing")) {
        *direction = TRAFFICSHAPE_OUTGOING;
        return 1;
    }
    if (Zyl_StrEqualNoCase(text, "Incoming")) {
        *direction = TRAFFICSHAPE_INCOMING;
        return 1;
    }
    // Unknown text leaves *direction unchanged, so the caller must look at the result before using
    // it.
    return 0;
}

// ---------------------------------------------------------------------------
// Shaper life and switches
// ---------------------------------------------------------------------------

int TrafficShape_Create(TrafficShapeStruct **shaper) {
    ZYL_CHECK_PTR(shaper);
    TrafficShapeStruct *s = ZYL_NEW(TrafficShapeStruct);
    s->Tag = kShaperTag;
    s->Verbose = 1;
    s->StatusInterval = 5.0;
    Mutex_Create(&s->Mutex);
    *shaper = s;
    return 1;
}

// A null pointer or an already cleared handle counts as done. The rule sets and lookups go first
// with the mutex held, then the mutex is released and closed, and only then the record that holds
// its pointer is freed. No other thread may still use the shaper.
int TrafficShape_Destroy(TrafficShapeStruct **shaper) {
    if (shaper == nullptr || *shaper == nullptr)
        return 1;
    TrafficShapeStruct *s = *shaper;
    ZYL_CHECK_TAG(s, kShaperTag);
    if (!Mutex_Lock(s->Mutex, -1, __FILE__, __LINE__))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to lock TrafficShape mutex");
    TrafficShape_ClearRuleSets(s);
    for (int i = 0; i < s->LookupCount; i++)
        ZYL_FREE(s->Lookups[i], sizeof(TSLookupStruct));
    if (s->Lookups != nullptr)
        ZYL_FREE(s->Lookups, (int64_t)s->LookupCapacity * sizeof(TSLookupStruct *));
    Mutex_Unlock(s->Mutex, __FILE__, __LINE__);
    Mutex_Close(&s->Mutex);
    s->Tag = Zyl_DeadTag;
    ZYL_FREE(s, sizeof(TrafficShapeStruct));
    *shaper = nullptr;
    return 1;
}

// Starts a new second in a tree: each leaf's last-second rates become its
// current counts, which move into the totals.
static void TrafficShape_RuleRollRates(TSRuleStruct *rule) {
    // Only leaves count bytes, so only they roll over; an inner rule gets its rates from
    // InternalRuleSumRates at the next tick. Until the next roll, Rate and RequestedRate describe
    // the second that ended.
    if (rule->FirstChild == nullptr) {
        rule->Rate = rule->BytesAllowed;
        rule->RequestedRate = rule->BytesRequested;
        rule->TotalAllowed += rule->BytesAllowed;
        rule->TotalRequested += rule->BytesRequested;
        rule->BytesAllowed = rule->BytesRequested = 0;
        return;
    }
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling)
        TrafficShape_RuleRollRates(c);
}

static void InternalRollActiveTrees(TrafficShapeStruct *shaper) {
    for (int d = 0; d < 2; d++) {
        if (shaper->ActiveSet[d] != nullptr && shaper->ActiveSet[d]->Root != nullptr)
            TrafficShape_RuleRollRates(shaper->ActiveSet[d]->Root);
    }
}

int TrafficShape_SetEnabled(TrafficShapeStruct *shaper, int value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    shaper->Enabled = value;
    if (value)
        InternalRollActiveTrees(shaper);
    return 1;
}

int TrafficShape_SetLogging(TrafficShapeStruct *shaper, int value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    shaper->Logging = value;
    return 1;
}

int TrafficShape_SetVerbose(TrafficShapeStruct *shaper, int value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    shaper->Verbose = value;
    return 1;
}

int TrafficShape_SetAllowAssuredBorrow(TrafficShapeStruct *shaper, int value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    shaper->AllowAssuredBorrow = value;
    return 1;
}

int TrafficShape_SetStatusInterval(TrafficShapeStruct *shaper, double seconds) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    shaper->StatusInterval = seconds;
    return 1;
}

int TrafficShape_SetClock(TrafficShapeStruct *shaper, TrafficShapeTickClock tick,
                          TrafficShapeDayClock day, void *context) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    // The context is passed to both clocks. A null function brings back the system clock for that
    // part only.
    shaper->TickClock = tick;
    shaper->DayClock = day;
    shaper->ClockContext = context;
    return 1;
}

int TrafficShape_Lock(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    return Mutex_Lock(shaper->Mutex, -1, __FILE__, __LINE__);
}

int TrafficShape_Unlock(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    return Mutex_Unlock(shaper->Mutex, __FILE__, __LINE__);
}

int TrafficShape_Restart(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    // A disabled shaper reports success and does nothing. An enabled one picks its sets and starts
    // a new second at once instead of at the next tick, keeping the tokens already earned.
    if (!shaper->Enabled)
        return 1;
    if (!TrafficShape_Lock(shaper))
        return 0;
    TrafficShape_SelectActiveRuleSets(shaper);
    InternalRollActiveTrees(shaper);
    TrafficShape_Unlock(shaper);
    return 1;
}

// ---------------------------------------------------------------------------
// The tick
// ---------------------------------------------------------------------------

static void TrafficShape_PrintDirection(TrafficShapeStruct *shaper,
                                        TrafficShapeDirection direction);

// Inner rules' rates are the sums of their children's.
static void InternalRuleSumRates(TSRuleStruct *rule) {
    if (rule->FirstChild == nullptr)
        return;
    int64_t rate = 0;
    float requested = 0;
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling) {
        // The child's sums must be up to date before they are added, so the walk goes from the
        // leaves up.
        InternalRuleSumRates(c);
        rate += c->Rate;
        requested += (float)c->RequestedRate;
    }
    rule->Rate = rate;
    rule->RequestedRate = (int64_t)ceilf(requested);
}

// Leaves earn ceiling x elapsed bytes, the fraction carried to the next tick,
// and never hold more than one second's worth.
static void TrafficShape_RuleRefill(TSRuleStruct *rule, double elapsed) {
    if (rule->FirstChild != nullptr) {
        for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling)
            TrafficShape_RuleRefill(c, elapsed);
        return;
    }
    // At ceiling 1000 and ticks of 0.0125 s a leaf earns 12.5 bytes: the first tick credits 12 and
    // carries 0.5, the next makes 13. Without the carry, short ticks would lose part of the rate.
    double earned = (double)rule->CeilingRate * elapsed + rule->RefillCarry;
    double whole = floor(earned);
    // Compared before adding: near the 64-bit limit the sum would overflow.
    if (whole >= (double)rule->CeilingRate - (double)rule->Tokens) {
        rule->RefillCarry = 0;
        TrafficShape_RuleSetTokens(rule, rule->CeilingRate);
        return;
    }
    rule->RefillCarry = earned - whole;
    TrafficShape_RuleSetTokens(rule, rule->Tokens + (int64_t)whole);
}

// Lock held. Fatal at the first rule whose links or sums are wrong.
static void InternalCheckRule(const TSRuleStruct *rule) {
    int children = 0;
    int linked = 1;
    int64_t tokens = 0;
    for (const TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling) {
        children++;
        linked &= c->Parent == rule;
        tokens += c->Tokens;
        InternalCheckRule(c);
    }
    // Leaves have no children to compare, so their tokens are not judged; an inner rule's must
    // equal the sum exactly, which works because tokens are whole numbers. Children are checked
    // before their parent, so the deepest mismatch is reported first.
    if (children != rule->ChildCount || !linked || (children > 0 && tokens != rule->Tokens)) {
        ZYL_FATAL(
            "Shaper totals mismatch [%s] (children %d != %d, linked %d, tokens %lld != %lld)\n",
            rule->ID, children, rule->ChildCount, linked, (long long)tokens,
            (long long)rule->Tokens);
    }
}

static void InternalCheck(TrafficShapeStruct *shaper) {
    // Covers every set, not just the active ones, since an inactive set keeps its tokens and may
    // be chosen again.
    for (RuleSetStruct *set = shaper->Sets; set != nullptr; set = set->Next)
        if (set->Root != nullptr)
            InternalCheckRule(set->Root);
}

int TrafficShape_CheckInvariants(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    if (!TrafficShape_Lock(shaper))
        return 0;
    InternalCheck(shaper);
    TrafficShape_Unlock(shaper);
    return 1;
}

int TrafficShape_Process(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    if (!shaper->Enabled)
        return 1;
    if (!TrafficShape_Lock(shaper))
        return 0;
    // The sets are chosen before the refill, so this tick's tokens go to the set that holds now.
    // Inactive sets earn nothing.
    TrafficShape_SelectActiveRuleSets(shaper);
    double now = InternalNow(shaper);
    // The first tick has no earlier time and credits nothing, so leaves start earning at the
    // second. After a long pause the whole gap counts, but the refill still stops at one second's
    // worth.
    double elapsed = shaper->LastTick > 0 ? now - shaper->LastTick : 0;
    // A clock that went back, for instance after another one was set, counts as no time passed
    // instead of taking tokens away.
    if (elapsed < 0)
        elapsed = 0;
    shaper->LastTick = now;
    for (int d = 0; d < 2; d++) {
        RuleSetStruct *set = shaper->ActiveSet[d];
        if (set != nullptr && set->Root != nullptr) {
            // The inner rates have to be summed from the leaves first, because lending compares an
            // inner rule's RequestedRate with its assured rate. They show the last roll, so a roll
            // later in this tick reaches them at the next one.
            InternalRuleSumRates(set->Root);
            TrafficShape_RuleRefill(set->Root, elapsed);
        }
    }
    shaper->StatusAccumulator += elapsed;
    if (shaper->StatusAccumulator > shaper->StatusInterval) {
        TrafficShape_PrintDirection(shaper, TRAFFICSHAPE_OUTGOING);
        TrafficShape_PrintDirection(shaper, TRAFFICSHAPE_INCOMING);
        // Both directions share these counters, so they are cleared only after both have been
        // printed. They are cleared at each interval even when logging is off.
        shaper->BytesSent = shaper->BytesDropped = 0;
        shaper->StatusAccumulator -= shaper->StatusInterval;
    }
    shaper->SecondAccumulator += elapsed;
    if (shaper->SecondAccumulator > 1.0) {
        InternalRollActiveTrees(shaper);
        // Subtracting keeps the surplus: at 1.03 the next second starts with 0.03 already counted.
        // At most one roll is made per tick, so after a longer gap the following ticks catch up.
        shaper->SecondAccumulator -= 1.0;
    }
#ifndef NDEBUG
    InternalCheck(shaper);
#endif
    TrafficShape_Unlock(shaper);
    return 1;
}

// ---------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------

static TSLookupStruct *InternalLookup(TrafficShapeStruct *shaper, int handle) {
    // Entries are only added and stay until the shaper is destroyed, so a handle once given out
    // keeps its meaning. 0 is no handle.
    if (handle < 1 || handle > shaper->LookupCount)
        return nullptr;
    return shaper->Lookups[handle - 1];
}

static TSRuleStruct *InternalFindClass(RuleSetStruct *set, uint32_t crc, const char *id) {
    for (int i = 0; i < set->RuleCount; i++) {
        if (set->Rules[i]->IDCrc == crc && Zyl_StrEqual(set->Rules[i]->ID, id))
            return set->Rules[i];
    }
    return nullptr;
}

// The rule a handle stands for in the active set of a direction (cached).
static TSRuleStruct *InternalRuleOfHandle(TrafficShapeStruct *shaper, int direction, int handle) {
    TSLookupStruct *entry = InternalLookup(shaper, handle);
    if (entry == nullptr || direction < 0 || direction > 1)
        return nullptr;
    // Looked up on first use after a change of set. A class missing from the active set stays null
    // and is searched for again at every call. The rule found may have children in this set, so
    // callers test FirstChild themselves.
    if (entry->Cached[direction] == nullptr && shaper->ActiveSet[direction] != nullptr)
        entry->Cached[direction] =
            InternalFindClass(shaper->ActiveSet[direction], entry->ClassCrc, entry->ClassID);
    return entry->Cached[direction];
}

int TrafficShape_GetLookupHandleFromID(TrafficShapeStruct *shaper, TrafficShapeDirection direction,
                                       const char *classId, int *handle) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    ZYL_CHECK_PTR(classId);
    ZYL_CHECK_PTR(handle);
    *handle = 0;
    if (direction < 0 || direction > 1)
        return 0;
    if (!TrafficShape_Lock(shaper))
        return 0;
    int result = 0;
    // Chosen afresh so the class is looked up in the set that holds now, even before the first
    // tick.
    TrafficShape_SelectActiveRuleSets(shaper);
    RuleSetStruct *set = shaper->ActiveSet[direction];
    char id[TRAFFICSHAPE_ID_SIZE];
    uint32_t crc = 0;
    // Cut and checksummed exactly like a rule's own id, so a long name still finds its rule.
    InternalCopyId(id, &crc, classId);
    TSRuleStruct *rule = set ? InternalFindClass(set, crc, id) : nullptr;
    if (set == nullptr) {
        // No active set for the direction: nothing to bind to.
    } else if (rule == nullptr) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "TrafficShape unable to find class '%s' for RuleSet '%s'", classId, set->ID);
    } else if (rule->FirstChild != nullptr) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "TrafficShape cannot bind class '%s' - is not a leaf", classId);
    } else {
        // Asking again for the same class returns the same handle, whatever the direction, so all
        // its users share one entry and its byte counters.
        for (int i = 0; i < shaper->LookupCount && *handle == 0; i++) {
            if (shaper->Lookups[i]->ClassCrc == crc &&
                Zyl_StrEqual(shaper->Lookups[i]->ClassID, id))
                *handle = i + 1;
        }
        if (*handle == 0) {
            if (shaper->LookupCount == shaper->LookupCapacity) {
                int capacity = shaper->LookupCapacity ? shaper->LookupCapacity * 2 : 8;
                TSLookupStruct **grown = static_cast<TSLookupStruct **>(
                    ZYL_ALLOC((int64_t)capacity * sizeof(TSLookupStruct *)));
                if (shaper->Lookups != nullptr) {
                    memcpy(grown, shaper->Lookups,
                           (size_t)shaper->LookupCount * sizeof(TSLookupStruct *));
                    ZYL_FREE(shaper->Lookups,
                             (int64_t)shaper->LookupCapacity * sizeof(TSLookupStruct *));
                }
                shaper->Lookups = grown;
                shaper->LookupCapacity = capacity;
            }
            TSLookupStruct *entry = ZYL_NEW(TSLookupStruct);
            Zyl_StrCopy(entry->ClassID, id, sizeof entry->ClassID);
            entry->ClassCrc = crc;
            shaper->Lookups[shaper->LookupCount++] = entry;
            *handle = shaper->LookupCount;
        }
        result = 1;
    }
    TrafficShape_Unlock(shaper);
    return result;
}

// Charges `amount` to the lendable tokens of a rule's children other than the
// borrowing leaf, in proportion to what each can lend.
static void TrafficShape_RuleChargeTokens(TSRuleStruct *rule, int64_t amount, TSRuleStruct *leaf) {
    if (amount <= 0)
        return;
    float childAmount = 0;
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling) {
        if (c != leaf)
            childAmount += (float)TrafficShape_RuleGetAvailableTokens(c);
    }
    if (childAmount <= 0)
        return;
    for (TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling) {
        // The borrower is skipped at every level: when a higher ancestor lends, this walk comes
        // down again into the branch that holds the leaf.
        if (c == leaf)
            continue;
        float part = (float)TrafficShape_RuleGetAvailableTokens(c) / childAmount;
        int64_t share = (int64_t)floor((double)part * (double)amount);
        if (c->FirstChild != nullptr) {
            TrafficShape_RuleChargeTokens(c, share, leaf);
        } else if (share > 0) {
            TrafficShape_RuleSetTokens(c, c->Tokens - share);
            InternalLog(rule->Owner, 1, "TrafficShape '%s'\tBorrow\t'%s'\t%d\n", leaf->ID, c->ID,
                        (int)share);
        }
    }
}

static void TrafficShape_RuleBorrowTokens(TSRuleStruct *leaf, int64_t deficit,
                                          TSRuleStruct *lender) {
    // Takes from close relatives first. With a deficit of 700 and a parent that can lend 200, the
    // parent's children pay 200 and the next level is asked for 500. The lender ends the walk,
    // even if the charges below have reduced what it can lend.
    for (TSRuleStruct *r = leaf->Parent; r != nullptr && deficit > 0; r = r->Parent) {
        int64_t available = TrafficShape_RuleGetAvailableTokens(r);
        if (available >= deficit || r == lender) {
            TrafficShape_RuleChargeTokens(r, deficit, leaf);
            return;
        }
        TrafficShape_RuleChargeTokens(r, available, leaf);
        deficit -= available;
    }
}

// The nearest ancestor of a leaf that can lend more than `deficit` bytes, or null.
static TSRuleStruct *TrafficShape_RuleFindLender(TSRuleStruct *leaf, int64_t deficit) {
    TSRuleStruct *lender = leaf->Parent;
    // The comparison is strict: for a deficit of 700 an ancestor that can lend 700 is passed over
    // and one with 701 is taken. Nothing is charged here, so a failed search leaves the siblings
    // untouched.
    while (lender != nullptr && TrafficShape_RuleGetAvailableTokens(lender) <= deficit)
        lender = lender->Parent;
    return lender;
}

// Grants the whole length or nothing: first from the leaf's own tokens, then with help from
// relatives, otherwise it refuses and puts the tokens back. The caller holds the lock.
static int TrafficShape_InternalAllowSend(TrafficShapeStruct *shaper, TSRuleStruct *leaf,
                                          int64_t length) {
    // Counted before the decision, so refused bytes show in RequestedRate too, which in turn
    // decides how much the leaf holds back from borrowers.
    leaf->BytesRequested += length;
    // The allowance lets a leaf overdraw: with 100 tokens and an allowance of 50, a length of 140
    // passes and leaves -40, which later refills must earn back.
    if (leaf->Tokens + leaf->Allowance >= length) {
        TrafficShape_RuleSetTokens(leaf, leaf->Tokens - length);
        leaf->BytesAllowed += length;
        shaper->BytesSent += length;
        InternalLog(shaper, 0, "TrafficShape_InternalAllowSend leaf success '%s' Length %d\n",
                    leaf->ID, (int)length);
        return 1;
    }
    int64_t tokens = leaf->Tokens;
    // With 300 tokens and a length of 1000, the leaf gives 300 and 700 must be borrowed. A leaf at
    // -40 asked for 100 gives -40, so 140 is borrowed and its debt is settled as well.
    int64_t own = tokens < length ? tokens : length;
    int64_t deficit = length - own;
    // The leaf's own tokens count as spent while lenders are looked for.
    TrafficShape_RuleSetTokens(leaf, tokens - own);
    TSRuleStruct *lender = TrafficShape_RuleFindLender(leaf, deficit);
    if (lender == nullptr) {
        TrafficShape_RuleSetTokens(leaf, tokens);
        shaper->BytesDropped += length;
        InternalLog(shaper, 0, "TrafficShape_InternalAllowSend leaf fail '%s' Length %d\n",
                    leaf->ID, (int)length);
        return 0;
    }
    TrafficShape_RuleBorrowTokens(leaf, deficit, lender);
    leaf->BytesAllowed += length;
    shaper->BytesSent += length;
    InternalLog(shaper, 0, "TrafficShape_InternalAllowSend borrow success '%s' '%s' Length %d\n",
                leaf->ID, lender->ID, (int)length);
    return 1;
}

int TrafficShape_AllowSend(TrafficShapeStruct *shaper, TrafficShapeDirection direction, int handle,
                           int64_t length) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    if (length <= 0)
        return 1;
    if (!TrafficShape_Lock(shaper))
        return 0;
    // Transfers pass unless a rule says otherwise: a disabled shaper, a direction without an
    // active set, an unknown class, an unregulated rule and a rule with children all let them
    // through. A failed lock, by contrast, refuses.
    int allowed = 1;
    TSRuleStruct *rule = nullptr;
    if (shaper->Enabled && direction >= 0 && direction < 2 && shaper->ActiveSet[direction]) {
        rule = InternalRuleOfHandle(shaper, direction, handle);
        if (rule == nullptr)
            InternalLog(shaper, 0, "TrafficShape_AllowSend() Unable to find rule size [%d]\n",
                        (int)length);
    }
    if (rule != nullptr && rule->Regulated && rule->FirstChild == nullptr) {
        // InternalLog makes the same test, but testing here first saves formatting the time for
        // every transfer when nothing is written.
        if (shaper->Logging && shaper->Verbose) {
            char when[64];
            Zyl_FormatDuration(InternalNow(shaper), 0xBFC, when, sizeof when);
            InternalLog(shaper, 1, "TR,%s,%d,%s\n", rule->ID, (int)length, when);
        }
        // Cannot be null here, because the rule was found through this same handle.
        TSLookupStruct *entry = InternalLookup(shaper, handle);
        entry->BytesRequested += length;
        allowed = TrafficShape_InternalAllowSend(shaper, rule, length);
        if (allowed)
            entry->BytesAllowed += length;
    }
    TrafficShape_Unlock(shaper);
    return allowed;
}

// Tells how long until the leaf's own refill covers the length, without counting what it might
// borrow. A result of 0 means no delay could be worked out, and *seconds is then 0 as well, so the
// result must be looked at first.
int TrafficShape_GetRefillDelay(TrafficShapeStruct *shaper, TrafficShapeDirection direction,
                                int handle, int64_t length, double *seconds) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = 0;
    if (!TrafficShape_Lock(shaper))
        return 0;
    int found = 0;
    TSRuleStruct *rule = nullptr;
    if (shaper->Enabled && direction >= 0 && direction < 2 && shaper->ActiveSet[direction])
        rule = InternalRuleOfHandle(shaper, direction, handle);
    // The ceiling is the divisor below, so a rule without one gives no answer.
    if (rule != nullptr && rule->FirstChild == nullptr && rule->CeilingRate > 0) {
        // The tick credits what the leaf earned since the last one.
        const int64_t deficit = length - rule->Tokens - rule->Allowance;
        // For a length of 1500 with 500 tokens, no allowance and a ceiling of 2000, the deficit of
        // 1000 takes 0.5 s from the last tick; 0.2 s after that tick, 0.3 s are left. Counting
        // from LastTick matters because tokens are credited only by ticks.
        const double due = shaper->LastTick + (double)deficit / (double)rule->CeilingRate;
        const double left = due - InternalNow(shaper);
        *seconds = left > 0 ? left : 0;
        found = 1;
    }
    TrafficShape_Unlock(shaper);
    return found;
}

int TrafficShape_SetAllowance(TrafficShapeStruct *shaper, int handle,
                              TrafficShapeDirection direction, int64_t value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    if (!TrafficShape_Lock(shaper))
        return 0;
    // The allowance is kept on the rule of the currently active set, not on the handle. After a
    // change of set the handle leads to another rule with its own allowance, so it has to be set
    // again there.
    TSRuleStruct *rule = InternalRuleOfHandle(shaper, direction, handle);
    if (rule != nullptr)
        rule->Allowance = value;
    TrafficShape_Unlock(shaper);
    return rule != nullptr;
}

int TrafficShape_GetAllowance(TrafficShapeStruct *shaper, int handle,
                              TrafficShapeDirection direction, int64_t *value) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    ZYL_CHECK_PTR(value);
    *value = 0;
    TSRuleStruct *rule = InternalRuleOfHandle(shaper, direction, handle);
    if (rule == nullptr)
        return 0;
    *value = rule->Allowance;
    return 1;
}

// Running totals of the handle's regulated transfers, refused ones included in the requested
// figure. They belong to the handle, so they go on across changes of rule set.
int TrafficShape_GetLookupCounters(TrafficShapeStruct *shaper, int handle, int64_t *allowed,
                                   int64_t *requested) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    ZYL_CHECK_PTR(allowed);
    ZYL_CHECK_PTR(requested);
    *allowed = *requested = 0;
    if (!TrafficShape_Lock(shaper))
        return 0;
    TSLookupStruct *entry = InternalLookup(shaper, handle);
    if (entry != nullptr) {
        *allowed = entry->BytesAllowed;
        *requested = entry->BytesRequested;
    }
    TrafficShape_Unlock(shaper);
    return entry != nullptr;
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

static void InternalStatusLine(const char *text) {
    InternalWriteStatusLog(text);
    Zyl_Print("%s", text);
}

static void InternalPrintRule(TrafficShapeStruct *shaper, const TSRuleStruct *rule, int depth) {
    char line[kLogLineSize];
    int at = 0;
    // One tab per level, stopped at 64 so that a deep tree cannot use up the line buffer.
    for (int i = 0; i < depth && at < 64; i++)
        line[at++] = '\t';
    line[at] = '\0';
    int64_t lendable = TrafficShape_RuleGetAvailableTokens(rule);
    // The percentage is left out when nothing was requested, since it would divide by zero. A rate
    // of 750 out of 1000 requested prints as 75.00%.
    if (rule->RequestedRate > 0) {
        double percent = (double)rule->Rate / (double)rule->RequestedRate * 100.0;
        Zyl_AppendFormat(line, sizeof line,
                         "ID '%s' CR/AR(%I64d/%I64d) CT/AT(%I64d/%I64d) Rate-%I64d/%I64d-%.2f%% "
                         "%I64d/%I64d M-%s",
                         rule->ID, rule->CeilingRate, rule->AssuredRateBytes, rule->Tokens,
                         lendable, rule->Rate, rule->RequestedRate, percent, rule->TotalAllowed,
                         rule->TotalRequested, TrafficShape_RuleGetStatus(rule));
    } else {
        Zyl_AppendFormat(line, sizeof line,
                         "ID '%s' CR/AR(%I64d/%I64d) CT/AT(%I64d/%I64d) Rate-%I64d/%I64d "
                         "%I64d/%I64d M-%s",
                         rule->ID, rule->CeilingRate, rule->AssuredRateBytes, rule->Tokens,
                         lendable, rule->Rate, rule->RequestedRate, rule->TotalAllowed,
                         rule->TotalRequested, TrafficShape_RuleGetStatus(rule));
    }
    Zyl_StrAppend(line, rule->Regulated ? "\n" : " Unregulated\n", sizeof line);
    InternalStatusLine(line);
    for (const TSRuleStruct *c = rule->FirstChild; c != nullptr; c = c->NextSibling)
        InternalPrintRule(shaper, c, depth + 1);
}

static void TrafficShape_PrintDirection(TrafficShapeStruct *shaper,
                                        TrafficShapeDirection direction) {
    RuleSetStruct *set = shaper->ActiveSet[direction];
    // The status lines do not pass through InternalLog, so both switches are tested here. The
    // caller holds the lock, which keeps the set and its rules in place while they are printed.
    if (!shaper->Logging || !shaper->Verbose || set == nullptr || set->Root == nullptr)
        return;
    char line[kLogLineSize];
    Zyl_FormatString(line, sizeof line,
                     "'%s' Direction %s Rate %I64d/%I64d Bytes sent %I64d Bytes dropped %I64d\n",
                     set->ID, TrafficShape_DirectionName(direction), set->Root->Rate,
                     set->Root->RequestedRate, shaper->BytesSent, shaper->BytesDropped);
    InternalStatusLine(line);
    // A disabled shaper prints only the heading line, without the rules.
    if (shaper->Enabled)
        InternalPrintRule(shaper, set->Root, 0);
}

int TrafficShape_Print(TrafficShapeStruct *shaper) {
    ZYL_CHECK_TAG(shaper, kShaperTag);
    if (!TrafficShape_Lock(shaper))
        return 0;
    // Prints the current figures without clearing the sent and dropped counters, so a call between
    // ticks does not disturb the regular status output.
    TrafficShape_PrintDirection(shaper, TRAFFICSHAPE_OUTGOING);
    TrafficShape_PrintDirection(shaper, TRAFFICSHAPE_INCOMING);
    TrafficShape_Unlock(shaper);
    return 1;
}
