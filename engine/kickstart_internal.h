// The layout of KickStartStruct, for engine/kickstart.cpp; everyone else goes through
// engine/kickstart.h.
#pragma once

#include "engine/kickstart.h"

struct KickStartStruct {
    const char *Tag;
    int Enabled;               // 0 at creation; read by the manager and the download client
    int AutoDelete;            // 1: a used file is erased while pieces remain to be fetched
    int Mode;                  // KICKSTART_MODE_* bits, both at creation
    int NameType;              // 1: files named after the content name; 0: after the metafile's
    MutexStruct *BaseMutex;    // around every per-download load, save and check
    FileStruct *File;          // stats member files, erases kick files
    XmlStruct *BaseDocument;   // owned
    MutexStruct *ManagerMutex; // around manager-file saves
    XmlStruct *ManagerDocument;
    char Folder[KICKSTART_PATH_SIZE]; // with its trailing '/'
    uint8_t *Buffer;                  // piece-map scratch, owned, BufferSize bytes
    int BufferSize;                   // never shrinks
    KickStartOwnerHooks Owner;        // null functions until KickStart_SetOwnerHooks
};
