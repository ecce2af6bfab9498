// The UPnP client's records and the functions shared by its files (search and
// tree in upnp.cpp, descriptions and SOAP actions in upnp_action.cpp). Not for
// other callers: they walk the tree through the functions of net/upnp.h.
#pragma once

#include "net/upnp.h"

extern const char UpnpTag[];         // "upnp"
extern const char UpnpBaseTag[];     // "UpnpBaseStruct"
extern const char UpnpDeviceTag[];   // "UpnpDeviceStruct"
extern const char UpnpServiceTag[];  // "UpnpServiceStruct"
extern const char UpnpActionTag[];   // "UpnpActionStruct"
extern const char UpnpArgumentTag[]; // "UpnpArgumentStruct"

// An argument of an action, with the state variable it relates to.
struct UpnpArgumentStruct {
    const char *Tag;
    UpnpArgumentStruct *Next;
    XmlNodeStruct *Element; // in the service's SCPD
    XmlStruct *Owner;       // that SCPD (owned by the service)
    char Name[UPNP_TEXT_SIZE];
    XmlNodeStruct *StateVariable; // null when the table has none of that name
};

struct UpnpActionStruct {
    const char *Tag;
    UpnpActionStruct *Next;
    XmlNodeStruct *Element;
    char Name[UPNP_TEXT_SIZE]; // "Unknown" until set
    UpnpArgumentStruct *Arguments;
    int ArgumentCount;
};

struct UpnpServiceStruct {
    const char *Tag;
    UpnpServiceStruct *Next;
    XmlNodeStruct *Element; // in the base's device description
    XmlStruct *Owner;       // that description (owned by the base)
    XmlStruct *Document;    // the SCPD
    UpnpActionStruct *Actions;
    int ActionCount;
};

struct UpnpDeviceStruct {
    const char *Tag;
    UpnpDeviceStruct *Next;
    XmlNodeStruct *Element;
    char DeviceType[UPNP_TEXT_SIZE];
    UpnpServiceStruct *Services;
    int ServiceCount;
};

// One answering device description (one per distinct Location).
struct UpnpBaseStruct {
    const char *Tag;
    UpnpBaseStruct *Next;
    XmlStruct *Document;
    int Described;
    double DiscoveryTime; // tick seconds
    int MaxAge;           // seconds from "Cache-control", 0 when absent
    uint8_t ServerAddress[4];
    uint8_t LocalAddress[4]; // our side of the connection that fetched the description
    char Location[UPNP_TEXT_SIZE];
    char FriendlyName[UPNP_TEXT_SIZE];
    char Manufacturer[UPNP_TEXT_SIZE];
    char ManufacturerURL[UPNP_TEXT_SIZE];
    char ModelName[UPNP_TEXT_SIZE];
    char ModelNumber[UPNP_TEXT_SIZE];
    UpnpDeviceStruct *Devices;
    int DeviceCount;
};

struct UpnpStruct {
    const char *Tag;
    int Trace;           // 1: log documents and trace lines
    XmlStruct *Request;  // SOAP request being built
    XmlStruct *Response; // last SOAP response
    UrlStruct *Url;
    WebGetStruct *Web;
    char SearchTarget[UPNP_TEXT_SIZE];
    UpnpBaseStruct *Bases;
    int BaseCount;
    int MX;            // seconds, 3
    UpnpCancel Cancel; // null: searches run their whole time
    void *CancelArgument;
    char *Buffer;
    int BufferSize;
};

// Grows the message buffer to at least `size` bytes in steps of 1024, keeping
// its content.
void Upnp_GrowBuffer(UpnpStruct *context, int size);
