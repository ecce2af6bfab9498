// The layout of AssociativeListMemberStruct, AssociativeListStruct, for engine/assoclist.cpp;
// everyone else goes through engine/assoclist.h.
#pragma once

#include "engine/assoclist.h"

struct AssociativeListMemberStruct {
    const char *Tag;
    char Key[ASSOCLIST_TEXT_SIZE];
    char Value[ASSOCLIST_TEXT_SIZE];
    AssociativeListMemberStruct *Next;
};

struct AssociativeListStruct {
    const char *Tag;
    PoolStruct *Pool;
    int Count;
    AssociativeListMemberStruct *Head;
};
