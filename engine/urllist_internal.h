// The layout of URLListMemberStruct, URLListStruct, for engine/urllist.cpp alone;
// everyone else goes through engine/urllist.h.
#pragma once

#include "engine/urllist.h"

struct URLListMemberStruct {
    const char *Tag;
    int RetryCount; // 0 when added
    int Enabled;    // 1 when added
    char URL[URLLIST_TEXT_SIZE];
    char Id[URLLIST_TEXT_SIZE]; // empty when added
    URLListMemberStruct *Next;
};

struct URLListStruct {
    const char *Tag;
    PoolStruct *Pool;
    URLListMemberStruct *Head;
    int Count;
};
