// The layout of TrackerStruct, for engine/tracker.cpp; everyone else goes through engine/tracker.h.
#pragma once

#include "engine/tracker.h"

struct TransportStruct;

struct TrackerStruct {
    const char *Tag;
    int Verbose;
    uint8_t Phase;        // TRACKER_PHASE_*
    uint8_t RequestState; // TRACKER_REQUEST_*
    int Contacted;        // 1 once a reply to "started" was handled
    int Private;          // the reply's "private" flag; kept only
    URLListMemberStruct *Current;
    int ReportPrivateAddress; // 1: announces carry this host's LAN address
    int UseFast;              // the last reply's parameters held "UseFast"
    int Interval;             // seconds between announces
    double LastContact;       // manager clock seconds
    int TraversePresent;
    double HolePunchTime; // the hole-punch service's own value
    uint8_t TraverseAddress[4];
    int TraversePort;
    char Params[TRACKER_TEXT_SIZE]; // "X-TrackerParam": words separated by ','
    char FailureReason[TRACKER_TEXT_SIZE];
    int Failures;
    int MaxFailures;   // 3
    int RetryInterval; // seconds; 30
    char UserAgent[TRACKER_AGENT_SIZE];
    uint8_t TrackerId[TRACKER_TEXT_SIZE];
    int TrackerIdLength;
    char Status[TRACKER_TEXT_SIZE];
    int MessageCount;
    void *CallbackUser;
    TrackerMessageCallback Callback;
    MutexStruct *Lock;
    BaseStruct *Base;               // owning download (borrowed)
    TrackerOwnerHooks Owner;        // all null until Tracker_SetOwnerHooks
    WebGetStruct *Web;              // owned
    TransportStruct *Transport;     // owned: lends the request's socket to the manager's wait
    int Watched;                    // 1 once the owner's wait has watched it
    MetaFileStruct *Reply;          // owned; reloaded from every reply
    int HoldActive;                 // test hook: 1 reports an announce under way
    char LastURL[TRACKER_URL_SIZE]; // the last announce sent, for logs and tests
};
