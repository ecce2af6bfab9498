// The layout of StorageMemberStruct, StorageStruct, for engine/storage.cpp and the neighbours that
// read its fields on hot or tagged paths (cache.cpp; see docs/engine.md); everyone else goes
// through engine/storage.h.
#pragma once

#include "engine/storage.h"

// One open-file slot. A slot is free (Id 0, closed) or holds exactly one member.
struct StorageMemberStruct {
    const char *Tag;
    uint8_t Open;                 // 1 while File holds an open file
    int32_t Mode;                 // STORAGE_MODE_*; a write slot also serves reads
    char Path[STORAGE_PATH_SIZE]; // member path as the caller gave it, never the disk name
    uint32_t Id;                  // CRC-32 of Path folded to upper case; a fast pre-check only
    int64_t Position;             // where the file pointer stands; -1 = next access seeks
    int64_t Length;               // size at open, or the length last set; writes leave it
    int32_t ModifiedTime;         // minutes since 1970 (local after our own changes)
    FileStruct *File;             // owned by the slot
    double LastUse;               // clock seconds of the last acquisition; 0 = never used
    ReadRunStruct ReadRun;        // reads since the slot opened
    int32_t Sequential;           // 1 while the system is told reads are sequential
    int64_t Unwritten;            // bytes written since the system was last asked to write back
    StorageMemberStruct *Next;
};

// One per engine. The mutex guards every field below it and every file operation.
struct StorageStruct {
    const char *Tag;
    MutexStruct *Mutex;
    FileStruct *Lookup;                     // used to stat and rename by name; never opened
    char Extension[STORAGE_EXTENSION_SIZE]; // with its leading dot; empty = no partial files
    int SlotCount;                          // member files that may be open at once (at least 1)
    int OpenCount;                          // slots holding an open file
    StorageMemberStruct *Slots;             // newest first
    int MemberCount;                        // slots created; equals SlotCount
    StorageClock Clock;
    int RenameDelayMs; // wait between rename attempts (1000)
    StorageFaultHook Fault;
    void *FaultUser;
    StorageMemberStruct *Recent; // slot of the last acquisition (saves the CRC for runs)
};
