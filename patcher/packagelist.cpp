// The package list's record with its options and the forwarding of options and
// the active flag to its current package. Fetching the list document and
// working through its packages are in packagelist_steps.cpp.
#include "patcher/packagelist.h"

#include "core/zyl.h"
#include "patcher/documentfetch.h"
#include "patcher/packagelist_private.h"
#include "patcher/patcher.h"
#include "patcher/patcherlog.h"

#include <cstring>

// Builds and tears down a package list record and passes its settings to the patcher that owns the
// package. Options live in the record and are pushed to the current package when set, while the
// active flag is kept only by the patcher. Both paths find their target through
// PackageList_InternalCurrent(), and having no current package counts as success. Create must come
// first, since the other public calls check the tag it sets.
const char PackageList_Tag[] = "..\\..\\shared\\packagelist.c";
static const char *const kTag = PackageList_Tag;

// The list's current package, or null when none was added.
const PackageListEntry *PackageList_InternalCurrent(const PackageList *list) {
    // The result points into Entries, so it must not be used once that array is freed. With
    // EntryCount 2, indexes 0 and 1 pass, while -1 and 2 give null.
    if (list->Current < 0 || list->Current >= list->EntryCount)
        return nullptr;
    return &list->Entries[list->Current];
}

int PackageList_Create(PackageList **list, const char *name, const char *url,
                       const PackageOptions *options, Patcher *patcher) {
    ZYL_CHECK_PTR(list);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(patcher);
    *list = nullptr;
    PackageList *created = ZYL_NEW(PackageList);
    created->Tag = kTag;
    // A name or URL that does not fit rejects the whole list; *list is already null by then.
    if (!Zyl_StrCopy(created->Name, name, sizeof(created->Name)) ||
        !Zyl_StrCopy(created->Url, url, sizeof(created->Url))) {
        Patcher_Log(PATCHER_LOG_WARNING, "PackageList_Create(): text too long [%s]", name);
        created->Tag = Zyl_DeadTag;
        ZYL_FREE(created, sizeof(PackageList));
        return 0;
    }
    if (options != nullptr)
        created->Options = *options;
    else
        Patcher_InitPackageOptions(&created->Options);
    // Forces termination, as the caller's array may be full; a longer command is cut to the size
    // minus one.
    created->Options.RestartCommand[PACKAGE_OPTIONS_COMMAND_SIZE - 1] = 0;
    // The patcher is borrowed: Destroy calls it but does not free it.
    created->Owner = patcher;
    created->RetrievalPeriod = 1800;
    created->FailureLimit = 3;
    created->Current = -1;
    PatcherPackageStatus_Init(&created->Status);
    *list = created;
    return 1;
}

int PackageList_Destroy(PackageList **list) {
    ZYL_CHECK_PTR(list);
    PackageList *doomed = *list;
    // A null list succeeds, so destroying the same variable twice is allowed.
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    const PackageListEntry *current = PackageList_InternalCurrent(doomed);
    // Must run before Entries is freed, because current->Name lies inside that array.
    if (current != nullptr)
        Patcher_RemovePackage(doomed->Owner, 1, current->Name);
    // The size comes from the capacity, not from EntryCount, which may be smaller.
    if (doomed->Entries != nullptr)
        ZYL_FREE(doomed->Entries, (int64_t)doomed->EntryCapacity * sizeof(PackageListEntry));
    PatcherFetch_Free(&doomed->FetchContent, doomed->FetchSize);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(PackageList));
    *list = nullptr;
    return 1;
}

int PackageList_GetOptions(PackageList *list, PackageOptions *options) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(options);
    *options = list->Options;
    return 1;
}

int PackageList_SetOptions(PackageList *list, const PackageOptions *options) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(options);
    // Stored before forwarding, so the record keeps the new options even if the patcher call
    // fails.
    list->Options = *options;
    list->Options.RestartCommand[PACKAGE_OPTIONS_COMMAND_SIZE - 1] = 0;
    const PackageListEntry *current = PackageList_InternalCurrent(list);
    if (current == nullptr)
        return 1;
    return Patcher_SetPackageOptions(&list->Options, list->Owner, 0, current->Name);
}

int PackageList_GetActive(PackageList *list, int32_t *active) {
    ZYL_CHECK_TAG(list, kTag);
    ZYL_CHECK_PTR(active);
    *active = 1;
    const PackageListEntry *current = PackageList_InternalCurrent(list);
    if (current == nullptr)
        return 1;
    return Patcher_GetPackageActive(current->Name, 0, active, list->Owner);
}

int PackageList_SetActive(PackageList *list, int active) {
    ZYL_CHECK_TAG(list, kTag);
    const PackageListEntry *current = PackageList_InternalCurrent(list);
    // Without a current package the value is dropped, so PackageList_GetActive() still reports 1
    // after setting 0.
    if (current == nullptr)
        return 1;
    return Patcher_SetPackageActive(list->Owner, 0, current->Name, active);
}
