// Folder listings of an update task (see folderlistings.h). A listing maps each
// name, case-folded, to how many names of the folder share it and the first of
// them; folders and names are keyed in a normal form (no empty or "." parts, no
// trailing '/') so that a note and a look-up of one folder meet.
#include "patcher/folderlistings.h"

#include "core/hashtable.h"
#include "core/zyl.h"
#include "patcher/pathsafety.h"
#include "platform/casefold.h"

#include <cstring>
#include <dirent.h>

static const char kTag[] = "FolderListings";

// One allocation of FolderName_Size(name): the record, then its name, so that
// a folder of many files costs about its names' length, not a path buffer each.
struct FolderName {
    int Count;  // names of the folder equal to this one ignoring case
    char *Name; // the first of them, as on disk (just after the record)
};

static int64_t FolderName_Size(const char *name) {
    return (int64_t)sizeof(FolderName) + Zyl_StrLen(name) + 1;
}

struct FolderListingsStruct {
    const char *Tag;
    HashTableStruct *Folders; // normal folder path -> HashTableStruct of FolderName, owned
    int Reads;                // listings made over the record's life
};

// The normal form of path into out (PATHSAFETY_PATH_SIZE): absolute paths keep
// their leading '/'. 0 when it does not fit.
static int FolderListings_InternalNormal(char *out, const char *path) {
    int length = 0;
    if (path[0] == '/')
        out[length++] = '/';
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char *start = p;
        while (*p && *p != '/')
            p++;
        int part = (int)(p - start);
        if (part == 0 || (part == 1 && start[0] == '.'))
            continue;
        if (length > 0 && out[length - 1] != '/')
            out[length++] = '/';
        if (length + part >= PATHSAFETY_PATH_SIZE)
            return 0;
        memcpy(out + length, start, (size_t)part);
        length += part;
    }
    if (length == 0)
        out[length++] = '.'; // the current folder
    out[length] = 0;
    return 1;
}

// name folded as a drive that ignores case compares it (platform/casefold.h:
// letters beyond ASCII too); a name too long to fold whole is kept as far as
// it fit.
static void FolderListings_InternalFold(char *out, const char *name) {
    CaseFold_Name(out, PATHSAFETY_PATH_SIZE, name);
}

static void FolderListings_InternalFreeNames(HashTableStruct **names) {
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(*names, &node); more;
         more = HashTable_GetNextNode(*names, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        ZYL_FREE(value, FolderName_Size(static_cast<FolderName *>(value)->Name));
    }
    HashTable_Destroy(names);
}

static void FolderListings_InternalAddName(HashTableStruct *names, const char *name) {
    char lower[PATHSAFETY_PATH_SIZE];
    FolderListings_InternalFold(lower, name);
    void *value = nullptr;
    if (HashTable_Get(&value, lower, names)) {
        FolderName *entry = static_cast<FolderName *>(value);
        // Two or more stay ambiguous whatever is added; one becomes two only
        // when the new name is another spelling.
        if (entry->Count == 1 && !Zyl_StrEqual(entry->Name, name))
            entry->Count = 2;
        return;
    }
    const int64_t size = FolderName_Size(name);
    FolderName *entry = static_cast<FolderName *>(ZYL_ALLOC(size));
    entry->Count = 1;
    entry->Name = reinterpret_cast<char *>(entry + 1);
    memcpy(entry->Name, name, (size_t)(size - (int64_t)sizeof(FolderName)));
    if (!HashTable_Set(names, lower, entry))
        ZYL_FREE(entry, size);
}

// The kept listing of the folder (normal form), null when none is kept.
static HashTableStruct *FolderListings_InternalKept(FolderListingsStruct *listings,
                                                    const char *folder) {
    void *value = nullptr;
    return HashTable_Get(&value, folder, listings->Folders) ? static_cast<HashTableStruct *>(value)
                                                            : nullptr;
}

// Reads the folder (normal form) into a new kept listing; null when it cannot be read.
static HashTableStruct *FolderListings_InternalRead(FolderListingsStruct *listings,
                                                    const char *folder) {
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return nullptr;
    HashTableStruct *names = nullptr;
    HashTable_Create(&names);
    for (struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (!Zyl_StrEqual(entry->d_name, ".") && !Zyl_StrEqual(entry->d_name, ".."))
            FolderListings_InternalAddName(names, entry->d_name);
    }
    closedir(dir);
    listings->Reads++;
    HashTable_Set(listings->Folders, folder, names);
    return names;
}

int FolderListings_Create(FolderListingsStruct **listings) {
    ZYL_CHECK_PTR(listings);
    FolderListingsStruct *l = ZYL_NEW(FolderListingsStruct);
    l->Tag = kTag;
    HashTable_Create(&l->Folders);
    *listings = l;
    return 1;
}

int FolderListings_Clear(FolderListingsStruct *listings) {
    ZYL_CHECK_TAG(listings, kTag);
    HashTableNodeStruct *node = nullptr;
    for (int more = HashTable_GetFirstNode(listings->Folders, &node); more;
         more = HashTable_GetNextNode(listings->Folders, &node, node)) {
        const char *key = nullptr;
        void *value = nullptr;
        HashTable_GetNodeData(&key, node, &value);
        HashTableStruct *names = static_cast<HashTableStruct *>(value);
        FolderListings_InternalFreeNames(&names);
    }
    HashTable_Clear(listings->Folders);
    return 1;
}

int FolderListings_Destroy(FolderListingsStruct **listings) {
    ZYL_CHECK_PTR(listings);
    FolderListingsStruct *l = *listings;
    if (l == nullptr)
        return 1;
    ZYL_CHECK_TAG(l, kTag);
    FolderListings_Clear(l);
    HashTable_Destroy(&l->Folders);
    l->Tag = Zyl_DeadTag;
    ZYL_FREE(l, sizeof(FolderListingsStruct));
    *listings = nullptr;
    return 1;
}

int FolderListings_Forget(FolderListingsStruct *listings, const char *folder) {
    ZYL_CHECK_TAG(listings, kTag);
    ZYL_CHECK_PTR(folder);
    char normal[PATHSAFETY_PATH_SIZE];
    if (!FolderListings_InternalNormal(normal, folder))
        return 1;
    HashTableStruct *names = FolderListings_InternalKept(listings, normal);
    if (names != nullptr) {
        HashTable_Remove(listings->Folders, normal);
        FolderListings_InternalFreeNames(&names);
    }
    return 1;
}

// The entry of name's folded spelling in the listing of folder (read on
// its first look-up; its normal form into normal); null when there is none or
// the folder cannot be read.
static const FolderName *FolderListings_InternalEntry(FolderListingsStruct *listings,
                                                      const char *folder, const char *name,
                                                      char *normal) {
    char lower[PATHSAFETY_PATH_SIZE];
    if (!FolderListings_InternalNormal(normal, folder))
        return nullptr;
    HashTableStruct *names = FolderListings_InternalKept(listings, normal);
    if (names == nullptr)
        names = FolderListings_InternalRead(listings, normal);
    if (names == nullptr)
        return nullptr;
    FolderListings_InternalFold(lower, name);
    void *value = nullptr;
    return HashTable_Get(&value, lower, names) ? static_cast<const FolderName *>(value) : nullptr;
}

int FolderListings_FindNoCase(FolderListingsStruct *listings, const char *folder, const char *name,
                              char *found) {
    ZYL_CHECK_TAG(listings, kTag);
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(found);
    found[0] = 0;
    char normal[PATHSAFETY_PATH_SIZE];
    const FolderName *entry = FolderListings_InternalEntry(listings, folder, name, normal);
    if (entry == nullptr || entry->Count != 1)
        return 0;
    Zyl_StrCopy(found, entry->Name, PATHSAFETY_PATH_SIZE);
    return 1;
}

int FolderListings_Lists(FolderListingsStruct *listings, const char *folder, const char *name) {
    ZYL_CHECK_TAG(listings, kTag);
    ZYL_CHECK_PTR(folder);
    ZYL_CHECK_PTR(name);
    char normal[PATHSAFETY_PATH_SIZE], path[PATHSAFETY_PATH_SIZE];
    const FolderName *entry = FolderListings_InternalEntry(listings, folder, name, normal);
    if (entry == nullptr)
        return 0;
    if (entry->Count == 1)
        return Zyl_StrEqual(entry->Name, name);
    // Names of several spellings live only where the drive tells them apart:
    // there a name found is that name.
    return PathSafety_Join(path, normal, name) && PathSafety_Exists(path);
}

int FolderListings_Added(FolderListingsStruct *listings, const char *path) {
    ZYL_CHECK_TAG(listings, kTag);
    ZYL_CHECK_PTR(path);
    char normal[PATHSAFETY_PATH_SIZE], parent[PATHSAFETY_PATH_SIZE], part[PATHSAFETY_PATH_SIZE];
    if (!FolderListings_InternalNormal(normal, path))
        return 1;
    // Every folder on the way may be new too: each part goes into the listing
    // of the folder before it, where that one is kept.
    for (int i = 0; normal[i]; i++) {
        if (normal[i] != '/' || normal[i + 1] == 0)
            continue;
        Zyl_StrCopy(parent, normal, i == 0 ? 2 : i + 1);
        HashTableStruct *names = FolderListings_InternalKept(listings, parent);
        if (names == nullptr)
            continue;
        const char *end = strchr(normal + i + 1, '/');
        int length = end != nullptr ? (int)(end - (normal + i + 1)) : Zyl_StrLen(normal + i + 1);
        memcpy(part, normal + i + 1, (size_t)length);
        part[length] = 0;
        FolderListings_InternalAddName(names, part);
    }
    return 1;
}

int FolderListings_Removed(FolderListingsStruct *listings, const char *path) {
    ZYL_CHECK_TAG(listings, kTag);
    ZYL_CHECK_PTR(path);
    char normal[PATHSAFETY_PATH_SIZE], parent[PATHSAFETY_PATH_SIZE], lower[PATHSAFETY_PATH_SIZE];
    if (!FolderListings_InternalNormal(normal, path))
        return 1;
    const char *last = strrchr(normal, '/');
    if (last == nullptr || last[1] == 0)
        return 1;
    Zyl_StrCopy(parent, normal, PATHSAFETY_PATH_SIZE);
    parent[last == normal ? 1 : last - normal] = 0;
    HashTableStruct *names = FolderListings_InternalKept(listings, parent);
    if (names == nullptr)
        return 1;
    FolderListings_InternalFold(lower, last + 1);
    void *value = nullptr;
    if (!HashTable_Get(&value, lower, names))
        return 1;
    FolderName *entry = static_cast<FolderName *>(value);
    if (entry->Count == 1 && Zyl_StrEqual(entry->Name, last + 1)) {
        HashTable_Remove(names, lower);
        ZYL_FREE(entry, FolderName_Size(entry->Name));
    } else if (entry->Count != 1) {
        // Which spelling is left is not kept: the folder is read again when asked.
        FolderListings_Forget(listings, parent);
    }
    return 1;
}

int FolderListings_GetReadCount(FolderListingsStruct *listings, int *count) {
    ZYL_CHECK_TAG(listings, kTag);
    ZYL_CHECK_PTR(count);
    *count = listings->Reads;
    return 1;
}
