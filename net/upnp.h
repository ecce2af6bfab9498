// UPnP Internet gateway devices: SSDP search, device and service descriptions
// read into a tree (bases, devices, services, actions, arguments) and SOAP
// actions posted to a service's control URL. Every answer comes from any device
// on the LAN, so every text is bounded and every list has a count limit.
#pragma once

#include <cstdint>

struct XmlStruct;
struct XmlNodeStruct;
struct UrlStruct;
struct WebGetStruct;
struct UpnpStruct;
struct UpnpBaseStruct;
struct UpnpDeviceStruct;
struct UpnpServiceStruct;
struct UpnpActionStruct;
struct UpnpArgumentStruct;

enum {
    UPNP_TEXT_SIZE = 320,  // Location, search target, names, device types
    UPNP_VALUE_SIZE = 320, // argument values read from responses
    UPNP_DEFAULT_MX = 3,   // seconds
    UPNP_SSDP_PORT = 1900,
    UPNP_SEARCH_BUFFER = 2048,
    UPNP_COMMAND_BUFFER = 4096,
    UPNP_BUFFER_STEP = 1024,
    // Limits of what one gateway's answers may make us hold.
    UPNP_MAX_BASES = 16,
    UPNP_MAX_DEVICES = 32,       // per base, nested devices included
    UPNP_MAX_DEVICE_DEPTH = 6,   // nesting of deviceList
    UPNP_MAX_SERVICES = 16,      // per device
    UPNP_MAX_ACTIONS = 128,      // per service
    UPNP_MAX_ARGUMENTS = 32,     // per action
    UPNP_MAX_DOCUMENT = 1048576, // bytes of a description or action response
    UPNP_FETCH_DEADLINE = 30,    // seconds for one description or action request
    // Entries a caller reads from a gateway's mapping table in one listing,
    // restarts included (GetGenericPortMappingEntry).
    UPNP_MAX_MAPPING_ENTRIES = 256,
};

// Asked between the waits of a search: non-zero ends the search early.
typedef int (*UpnpCancel)(void *argument);

// A name and value given to an action.
struct UpnpPair {
    const char *Name;
    const char *Value;
};

// One entry of a gateway's port-mapping table (texts empty when absent).
struct UpnpMappingEntry {
    char RemoteHost[UPNP_VALUE_SIZE];
    char ExternalPort[UPNP_VALUE_SIZE];
    char Protocol[UPNP_VALUE_SIZE];
    char InternalClient[UPNP_VALUE_SIZE];
    char InternalPort[UPNP_VALUE_SIZE];
    char Enabled[UPNP_VALUE_SIZE];
    char Description[UPNP_VALUE_SIZE];
    char LeaseDuration[UPNP_VALUE_SIZE];
};

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

// A context with an HTTP/1.1 client (retry delay 1 s) into *context; returns 1.
int Upnp_Create(UpnpStruct **context);
// Frees every base, the buffer, the URL object, both documents and the client;
// clears *context. Accepts null. Returns 1.
int Upnp_Destroy(UpnpStruct **context);
int Upnp_SetMX(UpnpStruct *context, int seconds);
// A question asked every 100 ms of a search (and before each local address):
// when it answers non-zero the search ends with what it has. Null removes it.
// Returns 1.
int Upnp_SetCancel(UpnpStruct *context, UpnpCancel cancel, void *argument);

// ---------------------------------------------------------------------------
// Discovery and description
// ---------------------------------------------------------------------------

// Searches every local address for `searchTarget` for MX + 1 seconds (less
// when the cancel question says so), adds a base per new Location and
// describes the new bases. Returns 1 even when no
// gateway answered; 0 when the search socket cannot be opened.
int Upnp_Discover(UpnpStruct *context, const char *searchTarget);
// Takes one search answer (an HTTP response head) from `sender`: a new
// Location (made absolute against the sender) becomes a base, not yet
// described. Returns 1 when a base was added; 0 for a duplicate, an answer
// without a usable Location, or past the base limit.
int Upnp_AddSearchReply(UpnpStruct *context, const uint8_t sender[4], const char *reply,
                        int length);
// Adds a base for a known Location and describes it. 1 when described.
int Upnp_AddLocation(UpnpStruct *context, const char *location, UpnpBaseStruct **base);
// Fetches and reads a base's description and its services' SCPDs. 1 when the
// description was read (a service whose SCPD cannot be fetched is left without
// actions); 0 leaves the base undescribed.
int Upnp_DescribeBase(UpnpStruct *context, UpnpBaseStruct *base);

// ---------------------------------------------------------------------------
// The tree: each gives 1 and the item, or 0 and null when there is none.
// ---------------------------------------------------------------------------

int Upnp_GetFirstBase(UpnpStruct *context, UpnpBaseStruct **base);
int Upnp_GetNextBase(UpnpStruct *context, UpnpBaseStruct *base, UpnpBaseStruct **next);
// The local address on which the base was reached.
int Upnp_GetBaseAddress(UpnpStruct *context, UpnpBaseStruct *base, uint8_t address[4]);
int Upnp_GetFirstDevice(UpnpStruct *context, UpnpBaseStruct *base, UpnpDeviceStruct **device);
int Upnp_GetNextDevice(UpnpStruct *context, UpnpDeviceStruct *device, UpnpDeviceStruct **next);
int Upnp_GetFirstService(UpnpStruct *context, UpnpDeviceStruct *device,
                         UpnpServiceStruct **service);
int Upnp_GetNextService(UpnpStruct *context, UpnpServiceStruct *service, UpnpServiceStruct **next);
// Names compare without regard to case.
int Upnp_FindAction(UpnpStruct *context, UpnpServiceStruct *service, const char *name,
                    UpnpActionStruct **action);
int Upnp_FindArgument(UpnpStruct *context, UpnpActionStruct *action, const char *name,
                      UpnpArgumentStruct **argument);
// The text of a named child of a service element ("serviceType", "controlURL"
// ...), cut to size. 0 with an empty text when absent.
int Upnp_GetServiceValue(UpnpStruct *context, UpnpServiceStruct *service, const char *name,
                         char *buffer, int size);
// The same for an argument element ("name", "direction" ...).
int Upnp_GetArgumentElementValue(UpnpStruct *context, UpnpArgumentStruct *argument,
                                 const char *name, char *buffer, int size);

// Frees every base with everything below it. Returns 1.
int Upnp_RemoveAllBases(UpnpStruct *context);
// Frees one base; 0 ("Unable to find base to remove") when it is not listed.
int Upnp_RemoveBase(UpnpStruct *context, UpnpBaseStruct *base);

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------

// Posts the action with the caller's in arguments (pairs by name, any case;
// missing ones are left out, out arguments are never sent). 1 when the gateway
// answered with success and the response was read.
int Upnp_SendCommand(UpnpStruct *context, UpnpBaseStruct *base, UpnpDeviceStruct *device,
                     UpnpServiceStruct *service, UpnpActionStruct *action, int count,
                     const UpnpPair *pairs);
// The same with `count` name and value texts as trailing arguments.
int Upnp_Command(UpnpStruct *context, UpnpBaseStruct *base, UpnpDeviceStruct *device,
                 UpnpServiceStruct *service, UpnpActionStruct *action, int count, ...);
// The value of an out argument in the last response, cut to size. 0 with an
// empty text when the response lacks it.
int Upnp_GetArgumentValue(UpnpStruct *context, UpnpBaseStruct *base, UpnpDeviceStruct *device,
                          UpnpServiceStruct *service, UpnpActionStruct *action,
                          UpnpArgumentStruct *argument, char *buffer, int size);
// GetGenericPortMappingEntry at `index`: 1 with the entry; 0 past the end of
// the table (or when the service lacks the action).
int Upnp_GetMappingEntry(UpnpStruct *context, UpnpBaseStruct *base, UpnpDeviceStruct *device,
                         UpnpServiceStruct *service, int index, UpnpMappingEntry *entry);
