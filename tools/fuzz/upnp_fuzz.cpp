// libFuzzer target for the UPnP client's discovery and SOAP replies: the input
// up to its first NUL is a search answer from 127.0.0.1; the rest is the HTTP
// reply the gateway gives to every action. The gateway's description and its
// WANIPConnection service come from a stand-in transport, so the client finds
// the service and posts GetExternalIPAddress and GetGenericPortMappingEntry
// without a network.
#include "core/zyl.h"
#include "net/upnp.h"
#include "net/upnp_internal.h" // the client's HTTP object and tree fields
#include "net/webget.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Served for GET /desc.xml. Its SCPDURL and controlURL are bare paths, so the client has to join
// them to the address it fetched the description from. The first must stay /scpd.xml, because
// FakeRead compares the request line with that path.
const char kDescription[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
    "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL>"
    "</service></serviceList></device></root>";

// Builds one argument element by joining adjacent string literals, so all three parameters must be
// literals and not variables.
#define UPNP_FUZZ_ARG(name, direction, variable)                                                   \
    "<argument><name>" name "</name><direction>" direction                                         \
    "</direction><relatedStateVariable>" variable "</relatedStateVariable></argument>"

// Each variable an argument names has its own entry in the state table at the end. The action and
// argument names must match the ones LLVMFuzzerTestOneInput looks up, or that lookup ends in the
// trap.
const char kScpd[] =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>"
    "<action><name>GetExternalIPAddress</name><argumentList>" UPNP_FUZZ_ARG(
        "NewExternalIPAddress", "out",
        "ExternalIPAddress") "</argumentList></action>"
                             "<action><name>GetGenericPortMappingEntry</"
                             "name><argumentList>" UPNP_FUZZ_ARG(
                                 "NewPortMappingIndex", "in",
                                 "Entries") UPNP_FUZZ_ARG("NewExternalPort", "out", "ExternalPort")
                                 UPNP_FUZZ_ARG("NewProtocol", "out", "Protocol") UPNP_FUZZ_ARG(
                                     "NewInternalClient", "out",
                                     "Client") "</argumentList></action>"
                                               "</actionList><serviceStateTable>"
                                               "<stateVariable><name>ExternalIPAddress</"
                                               "name><dataType>string</dataType></stateVariable>"
                                               "<stateVariable><name>Entries</name><dataType>ui2</"
                                               "dataType></stateVariable>"
                                               "<stateVariable><name>ExternalPort</"
                                               "name><dataType>ui2</dataType></stateVariable>"
                                               "<stateVariable><name>Protocol</"
                                               "name><dataType>string</dataType></stateVariable>"
                                               "<stateVariable><name>Client</"
                                               "name><dataType>string</dataType></stateVariable>"
                                               "</serviceStateTable></scpd>";

// One exchange of the stand-in transport: the request written so far, then the
// reply chosen by its first line.
struct Gateway {
    // Grows over several writes and is emptied by the next connect.
    std::string request;
    std::string reply;
    // Offset in reply of the next byte to hand out.
    size_t position;
    // Set once the reply is chosen, so later reads continue it instead of choosing again.
    int replied;
    // Points into the fuzzer's input and is not owned. The bytes may hold further NULs, so
    // soapSize alone marks their end.
    const uint8_t *soap;
    size_t soapSize;
};

// The length comes from strlen, so it matches the body exactly as long as the text holds no NUL.
std::string Document(const char *text) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: ") +
           std::to_string(strlen(text)) + "\r\nConnection: close\r\n\r\n" + text;
}

// Resets the exchange but leaves soap and soapSize alone, so every connection that posts an action
// gets the same bytes. The address and port are ignored.
int FakeConnect(WebGetStruct *, void *user, const uint8_t[4], int) {
    Gateway *g = static_cast<Gateway *>(user);
    g->request.clear();
    g->reply.clear();
    g->position = 0;
    g->replied = 0;
    return 1;
}

int FakeReady(WebGetStruct *, void *) {
    return 1;
}

// Accepts the whole length at once; appending lets a head written in parts still be recognised by
// FakeRead.
int FakeWrite(WebGetStruct *, void *user, const void *data, int length, int *count) {
    Gateway *g = static_cast<Gateway *>(user);
    g->request.append(static_cast<const char *>(data), (size_t)length);
    *count = length;
    return 1;
}

// Returns 1 with a count of 0 while there is nothing to read yet, and 0 once the reply is used up.
int FakeRead(WebGetStruct *, void *user, void *buffer, int length, int *count) {
    Gateway *g = static_cast<Gateway *>(user);
    *count = 0;
    if (!g->replied) {
        // Only the blank line after the head is awaited; a POST body may still be unwritten when
        // the reply is chosen.
        if (g->request.find("\r\n\r\n") == std::string::npos)
            return 1; // the request is not complete yet
        g->replied = 1;
        // Both compared prefixes are 14 characters long, and the trailing space makes the path
        // match whole. Any other request, such as a POST to /ctl, gets the input's bytes verbatim,
        // status line and headers included.
        if (g->request.compare(0, 14, "GET /desc.xml ") == 0)
            g->reply = Document(kDescription);
        else if (g->request.compare(0, 14, "GET /scpd.xml ") == 0)
            g->reply = Document(kScpd);
        else
            g->reply.assign(reinterpret_cast<const char *>(g->soap), g->soapSize);
    }
    // An empty SOAP part closes here on the first read after the head. This test also keeps the
    // subtraction below above zero.
    if (g->position >= g->reply.size())
        return 0; // the gateway closed
    size_t n = g->reply.size() - g->position;
    if (n > (size_t)length)
        n = (size_t)length;
    // With a large enough buffer, a 1500-byte reply arrives as 700, 700 and 100 bytes, then the
    // close.
    if (n > 700)
        n = 700; // replies arrive in pieces
    memcpy(buffer, g->reply.data() + g->position, n);
    g->position += n;
    *count = (int)n;
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Zyl_Init("upnp_fuzz.log", ZYL_LOG_NO_MESSAGE_BOX);
    Zyl_MemoryInit(INT_MAX);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // For the five bytes A, B, NUL, C, D, answerSize is 2 and soapSize is 5 - 2 - 1 = 2, leaving C
    // and D as the reply. Without a NUL the whole input is the search answer and the reply is
    // empty.
    const uint8_t *split = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t answerSize = split != nullptr ? (size_t)(split - data) : size;
    Gateway gateway = {};
    gateway.soap = split != nullptr ? split + 1 : data + size;
    gateway.soapSize = split != nullptr ? size - answerSize - 1 : 0;

    UpnpStruct *upnp = nullptr;
    Upnp_Create(&upnp);
    // The transport works on this local gateway through the pointer, so gateway has to outlive the
    // client, which is destroyed before the return.
    WebGetTransportOps ops = {FakeConnect, FakeReady, FakeRead, FakeWrite, &gateway};
    WebGet_SetPlainTransport(upnp->Web, &ops);
    WebGetSettingsStruct settings;
    WebGet_GetSettings(upnp->Web, &settings);
    // One attempt without a delay keeps a bad reply from costing repeated exchanges or waiting
    // time.
    settings.Attempts = 1;
    settings.RetryDelay = 0.0;
    WebGet_Configure(upnp->Web, &settings);

    static const uint8_t sender[4] = {127, 0, 0, 1};
    // The copy adds the terminating NUL that the raw input lacks.
    std::string answer(reinterpret_cast<const char *>(data), answerSize);
    Upnp_AddSearchReply(upnp, sender, answer.c_str(), (int)answer.size());
    Upnp_AddSearchReply(upnp, sender, answer.c_str(), (int)answer.size()); // a duplicate
    // Drops whatever the answers added, so the steps below depend only on the fixed description.
    Upnp_RemoveAllBases(upnp);

    UpnpBaseStruct *base = nullptr;
    UpnpDeviceStruct *device = nullptr;
    UpnpServiceStruct *service = nullptr;
    UpnpActionStruct *action = nullptr;
    UpnpArgumentStruct *argument = nullptr;
    // Each step needs the handle the one before it filled in, and && stops at the first failure.
    // No input byte is served up to this point, only the two fixed documents, which is why a
    // failure here traps.
    if (Upnp_AddLocation(upnp, "http://127.0.0.1:5000/desc.xml", &base) &&
        Upnp_GetFirstDevice(upnp, base, &device) && Upnp_GetFirstService(upnp, device, &service) &&
        Upnp_FindAction(upnp, service, "GetExternalIPAddress", &action) &&
        Upnp_FindArgument(upnp, action, "NewExternalIPAddress", &argument)) {
        char value[UPNP_VALUE_SIZE];
        // The input decides whether the command succeeds, so failure is an ordinary result and
        // value is filled only after success.
        if (Upnp_Command(upnp, base, device, service, action, 0))
            Upnp_GetArgumentValue(upnp, base, device, service, action, argument, value,
                                  sizeof(value));
        UpnpMappingEntry entry;
        // Posts the second action for index 0 and gets the same input bytes back; its result is
        // ignored for the same reason.
        Upnp_GetMappingEntry(upnp, base, device, service, 0, &entry);
    } else {
        __builtin_trap(); // the fixed description must always be read
    }
    Upnp_Destroy(&upnp);
    return 0;
}
