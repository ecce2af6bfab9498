// The layout of BaseStruct, for engine/base.cpp; everyone else goes through engine/base.h.
#pragma once

#include "engine/base.h"

struct BaseStruct {
    const char *Tag;
    int Active; // atomic: written under the lock, read by any thread
    int Verbose;
    MutexStruct *Lock;
    EventStruct *StopEvent;
    RandomStruct *Random;
    DHTObjectStruct *DHTObject; // registered with the manager's node while active
    int Order;                  // piece order mode
    int PeerEnabled;            // atomic
    int WebEnabled;             // atomic
    int Accelerate;
    int CompleteAnnounce;
    double StartTime; // manager clock seconds; 0 = not yet
    double CompletionTime;
    double StopTime;
    int RateLimitSet;
    double DownloadLimit; // bytes per second
    double UploadLimit;
    char StatusLine[BASE_TEXT_SIZE];
    int StatusCount;
    BaseStatusCallback StatusCallback;
    void *StatusUser;
    BaseCompletionCallback CompletionCallback;
    void *CompletionUser;
    BaseFileCallback FileCallback;
    void *FileUser;
    PieceStruct *Picker;
    ManagerStruct *Parent;
    BaseOwnerHooks Owner; // the manager's services; all null before Base_SetParent
    ContentStruct *Content;
    IPListStruct *IPList;
    TrackerStruct *Tracker;
    BitBaseStruct *Swarm;
    WebBaseStruct *Web;
    TrafficShapeStruct *OwnShaper; // null unless the download shapes its own traffic
    // What the sources counted before they last started again (each counts
    // from 0 when it starts), and what the web peers still showed of it then:
    // they drop it at their first step, which clears this. Under the lock.
    TransferTotalsStruct Earlier;
    TransferTotalsStruct WebStale;
    char PeerClass[BASE_CLASS_SIZE];
    AssociativeListStruct *WebClasses; // key -> class
};
