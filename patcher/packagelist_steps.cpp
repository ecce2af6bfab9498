// The package list's periodic step (fetch the list document, add its first
// package) and its package-state step (follow the current package, move on to
// the next, report the list's state). Both run with the Patcher's API mutex
// held; only the transfer of the document runs without it.
#include "core/alert.h"
#include "core/oshelper.h"
#include "core/xml.h"
#include "core/zyl.h"
#include "patcher/documentfetch.h"
#include "patcher/packagelist.h"
#include "patcher/packagelist_private.h"
#include "patcher/patcher.h"
#include "patcher/patcher_types.h"
#include "patcher/patcherlog.h"
#include "patcher/pathsafety.h"
#include "patcher/taskstatus.h"

#include <cstring>

// Moves one list along through its state fields. The tick counts down and marks a fetch as
// pending; BeginFetch claims it, RunFetch transfers the document, and EndFetch parses it and
// returns the fetch state to idle, so that the next tick adds entry 0. From then on the tick has
// nothing to do: reported package states drive the list, removing the current package and adding
// the next. Current tells the phases apart: -1 before the first add, then an index, then
// EntryCount once past the end. State is changed here only together with queueing an event, and
// FAILED stops both steps.
static const char *const kTag = PackageList_Tag;

// List states reported in PACKAGELISTSTATUS events.
enum {
    PACKAGE_LIST_STATE_STARTING = 1,
    PACKAGE_LIST_STATE_WAITFORLIVE = 2,
    PACKAGE_LIST_STATE_UNDERWAY = 3,
    PACKAGE_LIST_STATE_FINISHED = 4,
    PACKAGE_LIST_STATE_FAILED = 5,
};
// Entries one document may list.
enum { PACKAGE_LIST_MAX_ENTRIES = 4096 };

int PackageList_GetState(PackageList *list, int32_t *state, int32_t *count) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(state);
    ZYL_CHECK_PTR(count);
    *state = list->State;
    *count = list->EntryCount;
    return 1;
}

// Stores the state and queues an event that carries it. The record is zeroed first, so PackageName
// stays empty when there is no current package.
static void PackageList_InternalReport(PackageList *list, int state) {
    list->State = state;
    PatcherPackageListStatusRecord record;
    memset(&record, 0, sizeof(record));
    Zyl_StrCopy(record.ListName, list->Name, sizeof(record.ListName));
    const PackageListEntry *current = PackageList_InternalCurrent(list);
    if (current != nullptr)
        Zyl_StrCopy(record.PackageName, current->Name, sizeof(record.PackageName));
    record.ListState = state;
    // STARTING wipes the stored status before it is copied into the record. Otherwise the event
    // after a move to the next package would pair the new package's name with the old one's
    // status.
    if (state == 0 || state == PACKAGE_LIST_STATE_STARTING)
        PatcherPackageStatus_Init(&list->Status);
    record.Status = list->Status;
    if (state == PACKAGE_LIST_STATE_FAILED)
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "PACKAGELIST_STATE_FAILED");
    Patcher_QueuePackageListStatus(list->Owner, &record);
}

// ---------------------------------------------------------------------------
// Document
// ---------------------------------------------------------------------------

static XmlNodeStruct *PackageList_InternalElement(XmlStruct *xml, XmlNodeStruct *node, int first) {
    // Returns the first child element of node, or its next sibling element when first is 0,
    // skipping nodes of other kinds; null at the end.
    XmlNodeStruct *next = nullptr;
    if (first)
        Xml_GetFirstChild(xml, node, &next);
    else
        Xml_GetNextSibling(xml, node, &next);
    while (next != nullptr) {
        int kind = 0;
        Xml_GetKind(xml, next, &kind);
        if (kind == XML_KIND_ELEMENT)
            return next;
        // The return value is checked as well as next: a call that failed and left next as it was
        // would otherwise repeat this loop forever.
        if (!Xml_GetNextSibling(xml, next, &next))
            return nullptr;
    }
    return nullptr;
}

static int PackageList_InternalHasControl(const char *text) {
    for (const char *p = text; *p != 0; p++) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would read as -61 and
        // be taken for a control character.
        if ((unsigned char)*p < 32 || *p == 127)
            return 1;
    }
    return 0;
}

// An entry installs below the current folder: its name is a plain name, its
// expansion path empty or a relative path that stays below.
static int PackageList_InternalIsSafeEntry(PackageListEntry *entry) {
    // Backslashes are changed in the entry itself and before the path is checked, so "..\x" is
    // judged as "../x" and the stored path is the one that was checked.
    for (char *p = entry->ExpansionPath; *p != 0; p++) {
        if (*p == '\\')
            *p = '/';
    }
    if (!PatcherTaskStatus_IsSafeName(entry->Name) || PackageList_InternalHasControl(entry->Url))
        return 0;
    // An empty expansion path is accepted and means the current folder itself.
    return entry->ExpansionPath[0] == 0 || PathSafety_IsSafeRelativePath(entry->ExpansionPath);
}

// Reads one "Package" element into entry. 1 when it is to be listed.
static int PackageList_InternalReadEntry(XmlStruct *xml, XmlNodeStruct *package,
                                         PackageListEntry *entry) {
    // The slot may still hold a refused entry, as the caller reuses it. Clearing it also leaves
    // members that the element lacks as empty strings.
    memset(entry, 0, sizeof(*entry));
    XmlNodeStruct *child = PackageList_InternalElement(xml, package, 1);
    if (child == nullptr) {
        Patcher_Log(PATCHER_LOG_WARNING, "PackageList.Package member has no children");
        return 0;
    }
    for (; child != nullptr; child = PackageList_InternalElement(xml, child, 0)) {
        const char *name = nullptr;
        const char *text = nullptr;
        Xml_GetName(xml, child, &name);
        Xml_GetData(xml, child, &text);
        // An element without data counts as an empty text, so the copies below never get a null.
        if (text == nullptr)
            text = "";
        if (Zyl_StrEqualNoCase(name, "Name"))
            Zyl_StrCopy(entry->Name, text, sizeof(entry->Name));
        else if (Zyl_StrEqualNoCase(name, "Url"))
            Zyl_StrCopy(entry->Url, text, sizeof(entry->Url));
        else if (Zyl_StrEqualNoCase(name, "ExpansionPath"))
            Zyl_StrCopy(entry->ExpansionPath, text, sizeof(entry->ExpansionPath));
        else
            Patcher_Log(PATCHER_LOG_WARNING, "Unknown PackageList member [%s]", name);
    }
    // Checked only after all members are read, so their order in the document does not matter. A
    // refused entry is left out; the rest of the list is still read.
    if (!PackageList_InternalIsSafeEntry(entry)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Refusing PackageList entry [%s] [%s]", entry->Name,
                    entry->ExpansionPath);
        return 0;
    }
    return 1;
}

static void PackageList_InternalFreeEntries(PackageList *list) {
    // The size freed is that of the allocation, so it must come from EntryCapacity: three
    // "Package" elements with one refused give capacity 3 but count 2.
    if (list->Entries != nullptr)
        ZYL_FREE(list->Entries, (int64_t)list->EntryCapacity * sizeof(PackageListEntry));
    list->Entries = nullptr;
    list->EntryCount = 0;
    list->EntryCapacity = 0;
}

// Appends the entries of one "Packages" element. 0 when it holds no "Package".
static int PackageList_InternalReadPackages(PackageList *list, XmlStruct *xml,
                                            XmlNodeStruct *packages) {
    // Two passes: the first counts the "Package" elements to size one allocation, the second fills
    // it. Only direct child elements count.
    int count = 0;
    for (XmlNodeStruct *child = PackageList_InternalElement(xml, packages, 1); child != nullptr;
         child = PackageList_InternalElement(xml, child, 0)) {
        const char *name = nullptr;
        Xml_GetName(xml, child, &name);
        count += Zyl_StrEqualNoCase(name, "Package");
    }
    if (count == 0)
        return 0;
    // The limit applies to the whole document, not to one "Packages" element: 4096 entries pass,
    // 4097 are refused. With 2 entries held and 3 more found, 5 slots are allocated; if one of the
    // three is refused, EntryCount ends at 4. Both refusals return before the held entries are
    // touched.
    int wanted = list->EntryCount + count;
    if (wanted > PACKAGE_LIST_MAX_ENTRIES) {
        Patcher_Log(PATCHER_LOG_WARNING, "PackageList holds too many packages [%d]", wanted);
        return 0;
    }
    auto *entries = static_cast<PackageListEntry *>(
        ZYL_ALLOC((int64_t)wanted * (int64_t)sizeof(PackageListEntry)));
    // The held entries must be copied, and their count saved in filled, before the old array is
    // freed, because freeing also sets EntryCount to 0.
    if (list->EntryCount > 0)
        memcpy(entries, list->Entries, (size_t)list->EntryCount * sizeof(PackageListEntry));
    int filled = list->EntryCount;
    PackageList_InternalFreeEntries(list);
    list->Entries = entries;
    list->EntryCapacity = wanted;
    for (XmlNodeStruct *child = PackageList_InternalElement(xml, packages, 1); child != nullptr;
         child = PackageList_InternalElement(xml, child, 0)) {
        const char *name = nullptr;
        Xml_GetName(xml, child, &name);
        if (Zyl_StrEqualNoCase(name, "Package") &&
            PackageList_InternalReadEntry(xml, child, &entries[filled]))
            filled++;
    }
    list->EntryCount = filled;
    return 1;
}

int PackageList_Parse(PackageList *list, const char *text) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(text);
    // Frees the old array at once, so entry pointers obtained earlier are invalid after this call,
    // even when parsing fails.
    PackageList_InternalFreeEntries(list);
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    XmlNodeStruct *root = nullptr;
    int result = Xml_ParseBuffer(xml, text) && Xml_FindPath(xml, "PackageList", &root);
    if (!result) {
        Patcher_ReportError(PATCHER_ERROR_WORD, "Unable to locate PackageList member");
    } else {
        // A missing version attribute is only logged; the packages are read all the same.
        if (!Xml_HasAttribute(xml, root, "PatcherVersion"))
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to locate PatcherVersion");
        // Several "Packages" elements are allowed and append in document order; the first that
        // fails ends the loop.
        for (XmlNodeStruct *child = PackageList_InternalElement(xml, root, 1);
             child != nullptr && result; child = PackageList_InternalElement(xml, child, 0)) {
            const char *name = nullptr;
            Xml_GetName(xml, child, &name);
            if (Zyl_StrEqualNoCase(name, "Packages"))
                result = PackageList_InternalReadPackages(list, xml, child);
        }
    }
    Xml_Destroy(&xml);
    return result;
}

// ---------------------------------------------------------------------------
// Fetch and tick
// ---------------------------------------------------------------------------

int PackageList_BeginFetch(PackageList *list) {
    ZYL_CHECK_TAG(list, kTag);
    // Only a pending fetch can be claimed, and claiming it changes the state under the mutex, so
    // each fetch that a tick asks for is run by one caller.
    if (list->FetchState != PACKAGE_LIST_FETCH_PENDING)
        return 0;
    list->FetchState = PACKAGE_LIST_FETCH_RUNNING;
    return 1;
}

int PackageList_RunFetch(PackageList *list) {
    ZYL_CHECK_TAG(list, kTag);
    // While this runs unlocked the fetch state is RUNNING, which makes the tick return early and
    // leave the list alone. Content left from before is freed first, since the fetch overwrites
    // the pointer.
    PatcherFetch_Free(&list->FetchContent, list->FetchSize);
    list->FetchResult =
        PatcherFetch_Get(list->Url, &list->FetchContent, &list->FetchSize, list->Owner);
    return list->FetchResult;
}

int PackageList_IsFetching(PackageList *list) {
    ZYL_CHECK_TAG(list, kTag);
    return list->FetchState == PACKAGE_LIST_FETCH_RUNNING;
}

int PackageList_EndFetch(PackageList *list, int filed) {
    ZYL_CHECK_TAG(list, kTag);
    // Back to idle whatever the outcome, or the tick would never act again. With filed 0 the
    // content is just dropped: nothing is parsed and no failure is counted.
    list->FetchState = PACKAGE_LIST_FETCH_IDLE;
    int fetched = list->FetchResult == 1 && list->FetchContent != nullptr;
    if (filed && fetched) {
        // A document that cannot be read counts as fetched with no entries.
        if (!PackageList_Parse(list, list->FetchContent))
            PackageList_InternalFreeEntries(list);
        // Fetched ends the retrieval for good. If the document gave no entries, the next tick
        // reports FINISHED, not FAILED.
        list->Fetched = 1;
        list->FailureCount = 0;
    }
    PatcherFetch_Free(&list->FetchContent, list->FetchSize);
    list->FetchResult = 0;
    if (!filed || fetched)
        return 1;
    // With a limit of 3, the first two failures leave the list in STARTING and the tick tries
    // again when the countdown runs out; the third reports FAILED, which ends the ticks' work.
    list->FailureCount++;
    if (list->FailureCount >= list->FailureLimit) {
        Patcher_ReportError(1, "Unable to retrieve [%s]", list->Url);
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_FAILED);
    }
    return 1;
}

// Adds entry index to the Patcher as the current package.
static void PackageList_InternalAdd(PackageList *list, int index) {
    // Set before anything can fail, so that a FAILED report names this package.
    list->Current = index;
    const PackageListEntry *entry = &list->Entries[index];
    char path[PATCHER_NAME_SIZE];
    // Each step runs only if the one before succeeded, so a path that does not fit is never passed
    // to the Patcher.
    int fits = Zyl_GetCurrentDirectory(path, sizeof(path)) &&
               Zyl_NormalizePath(path, 1, sizeof(path)) &&
               Zyl_StrAppend(path, entry->ExpansionPath, sizeof(path)) &&
               Zyl_NormalizePath(path, 1, sizeof(path));
    if (!fits ||
        !Patcher_AddPackage(list->Owner, 0, entry->Name, entry->Url, path, &list->Options)) {
        Patcher_Log(PATCHER_LOG_WARNING, "Unable to add listed package [%s]", entry->Name);
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_FAILED);
    }
}

int PackageList_Tick(double elapsed, PackageList *list) {
    ZYL_CHECK_TAG(list, kTag);
    if (list->State == PACKAGE_LIST_STATE_FAILED || list->FetchState != PACKAGE_LIST_FETCH_IDLE)
        return 1;
    if (!list->Fetched) {
        // Reported on every pass until the list is fetched, also while a
        // failed fetch waits for its next turn.
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_STARTING);
        // With 5 seconds left and ticks of 2, the countdown goes 3, 1, -1 and the third tick asks
        // for the fetch. It is reset to the full period at that moment and stands still until the
        // fetch ends, so a retry comes one period after a failure.
        list->Countdown -= elapsed;
        if (list->Countdown <= 0) {
            list->Countdown = list->RetrievalPeriod;
            list->FetchState = PACKAGE_LIST_FETCH_PENDING;
        }
        return 1;
    }
    // Also true past the last entry, where Current equals EntryCount, so a finished list is not
    // started again.
    if (list->Current != -1)
        return 1;
    // An empty list reports FINISHED once; the state test keeps later passes from queueing it
    // again.
    if (list->EntryCount > 0)
        PackageList_InternalAdd(list, 0);
    else if (list->State != PACKAGE_LIST_STATE_FINISHED)
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_FINISHED);
    return 1;
}

int PackageList_GetNextDue(PackageList *list, double *seconds) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(seconds);
    *seconds = -1;
    // These conditions mirror those of PackageList_Tick and must change with them, or the thread
    // sleeps through work or wakes for none. An overdue countdown gives 0, because a negative
    // value means waiting.
    if (list->State == PACKAGE_LIST_STATE_FAILED || list->FetchState != PACKAGE_LIST_FETCH_IDLE)
        return 1;
    if (!list->Fetched)
        *seconds = list->Countdown > 0 ? list->Countdown : 0;
    else if (list->Current == -1 &&
             (list->EntryCount > 0 || list->State != PACKAGE_LIST_STATE_FINISHED))
        *seconds = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Package state
// ---------------------------------------------------------------------------

static void PackageList_InternalMoveOn(PackageList *list) {
    // The removal comes first, while Current still leads to the old package's name. With 3
    // entries, Current 1 advances to 2; from 2 it becomes 3 and the list is finished.
    const PackageListEntry *current = PackageList_InternalCurrent(list);
    if (current != nullptr)
        Patcher_RemovePackage(list->Owner, 0, current->Name);
    // Forgotten so that the next package's first state is not taken for a repeat of this one's
    // last.
    list->LastPackageState = 0;
    if (list->Current + 1 >= list->EntryCount) {
        list->Current = list->EntryCount; // past the last: no current package
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_FINISHED);
        return;
    }
    list->Current++;
    // Reported before the add: if the add fails, its FAILED must be the last state set, not be
    // overwritten by STARTING.
    PackageList_InternalReport(list, PACKAGE_LIST_STATE_STARTING);
    PackageList_InternalAdd(list, list->Current);
}

int PackageList_OnPackageState(PackageList *list, const char *name,
                               const PatcherPackageStatus *status) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(status);
    const PackageListEntry *current = PackageList_InternalCurrent(list);
    // States are matched by name, so a late one from a package already removed is ignored, as is
    // anything after the list has failed.
    if (current == nullptr || !Zyl_StrEqual(current->Name, name) ||
        list->State == PACKAGE_LIST_STATE_FAILED)
        return 1;
    // Stored before any report below, since the report copies it into the event.
    list->Status = *status;
    int state = status->State;
    // The same state again still queues an event, with the list state unchanged, so that fresh
    // figures in the status reach the front end.
    if (state == list->LastPackageState) {
        PackageList_InternalReport(list, list->State);
        return 1;
    }
    if (state == PATCHER_STATE_ALLTASKSCOMPLETE) {
        PackageList_InternalMoveOn(list);
        return 1;
    }
    if (state == PATCHER_STATE_WAITFORLIVE &&
        status->PackageDescriptorType == 2 /* "Available": waits to go live */) {
        // Only the last entry may hold the list in WAITFORLIVE. An earlier one is removed and the
        // next added, so that one waiting package does not hold up the others.
        if (list->Current == list->EntryCount - 1)
            PackageList_InternalReport(list, PACKAGE_LIST_STATE_WAITFORLIVE);
        else
            PackageList_InternalMoveOn(list);
        return 1;
    }
    // Reporting STARTING clears the status stored above, so an idle package's event carries an
    // initial status.
    if (state == PATCHER_STATE_IDLE)
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_STARTING);
    else if (state == PATCHER_STATE_FAILED || state == 0)
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_FAILED);
    else
        PackageList_InternalReport(list, PACKAGE_LIST_STATE_UNDERWAY);
    list->LastPackageState = state;
    return 1;
}
