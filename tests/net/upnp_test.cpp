// Tests of the UPnP client against a scripted gateway on 127.0.0.1 (device
// description, SCPD and SOAP control with exact request bytes) and of search
// answers from arbitrary LAN devices: duplicates, missing fields and the
// limits on what one answer may make us hold. The real gateway daemon is
// exercised by the port-mapping namespace test.
#include "net/upnp.h"
#include "net/upnp_internal.h" // the client's HTTP object and tree fields

#include "net/socket.h"

#include "core/xml.h"
#include "core/zyl.h"
#include "net/webget.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/scripted_server.h"
#include "tests/support/support.h"
#include "tests/support/upnp_replies.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using nettest::HttpReply;
using nettest::SoapResponse;
using nettest::UpnpData;

using nettest::ScriptedConnection;
using nettest::ScriptedServer;

// Serves `files` by path; POSTs to /ctl/IPConn get `soap` (by SOAPAction suffix).
struct Gateway {
    // Keyed by the request path with its leading slash. The value is the bare document, which the
    // handler wraps in a 200 reply; a path without an entry is answered 404.
    std::map<std::string, std::string> files;
    // Keyed by the bare action name, such as "AddPortMapping". An action without an entry gets a
    // 500 with a Fault, so a test makes an action fail by leaving it out.
    std::map<std::string, std::string> soap;
    // Declared after the two maps: members are destroyed in reverse order, so the server and its
    // handler are gone before the maps they read.
    ScriptedServer server;

    // The handler runs on the server's thread and reads the maps without a lock, so a test fills
    // them between client calls, not during one.
    Gateway()
        : server([this](ScriptedConnection &c, int) {
              std::string request = c.ReadRequest();
              if (request.empty())
                  return;
              // Takes the text between the first two spaces: in "GET /rootDesc.xml HTTP/1.1" start
              // is 4, the next space is at 17, and the 13 characters between them are the path.
              size_t start = request.find(' ') + 1;
              std::string path = request.substr(start, request.find(' ', start) - start);
              if (request.rfind("POST ", 0) == 0) {
                  for (const auto &entry : soap) {
                      // The "#" and the closing quote pin the whole action name inside the quoted
                      // SOAPAction value, so an entry for "AddPort" would not answer a call of
                      // "AddPortMapping".
                      if (request.find("#" + entry.first + "\"") != std::string::npos) {
                          c.Send(HttpReply(200, entry.second));
                          return;
                      }
                  }
                  c.Send(HttpReply(500, SoapResponse("Fault", "")));
                  return;
              }
              auto found = files.find(path);
              c.Send(found != files.end() ? HttpReply(200, found->second) : HttpReply(404, ""));
          }) {
        files["/rootDesc.xml"] = UpnpData("gateway.xml");
        files["/ipconn.xml"] = UpnpData("ipconn.xml");
    }
    std::string url(const std::string &path) { return server.url(path); }
};

// Each test gets a gateway and a client of its own. TearDown runs before the members are
// destroyed, so the client is gone while the gateway still stands.
class UpnpFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        Upnp_Create(&upnp);
        // With a single attempt a refused fetch or command fails at once instead of being repeated
        // against a gateway that would give the same answer again.
        WebGet_SetAttempts(upnp->Web, 1);
    }
    void TearDown() override { Upnp_Destroy(&upnp); }

    // The WANIPConnection service of the described gateway.
    void Describe() {
        // This call also meets the 404 for the first device's SCPD, so a test that wants that log
        // line starts its console capture before calling Describe.
        ASSERT_EQ(Upnp_AddLocation(upnp, gateway.url("/rootDesc.xml").c_str(), &base), 1);
        ASSERT_EQ(base->DeviceCount, 3);
        // Nested devices sit in one flat list in document order, so the third entry is the
        // innermost one, the WANConnectionDevice.
        device = base->Devices->Next->Next;
        ASSERT_EQ(Upnp_GetFirstService(upnp, device, &service), 1);
    }

    Gateway gateway;
    UpnpStruct *upnp = nullptr;
    // Describe sets these three. They point into the client's tree and are not freed by the
    // fixture; they hold until the base is removed or the client is destroyed.
    UpnpBaseStruct *base = nullptr;
    UpnpDeviceStruct *device = nullptr;
    UpnpServiceStruct *service = nullptr;
};

PORTICO_SUITE_LABELS(UpnpFixture, "threaded");

// Checks the tree from the top down: the base's own fields, the device list, a service without
// actions, then the actions, arguments and state variables of the service that Describe picked.
TEST_F(UpnpFixture, DescriptionBuildsTheTree) {
    testsupport::ConsoleCapture console;
    Describe();
    EXPECT_EQ(base->Described, 1);
    // XML text cannot hold a bare ampersand, so the document carries it escaped and the field must
    // hold it decoded.
    EXPECT_STREQ(base->FriendlyName, "Test Gateway & Router");
    EXPECT_STREQ(base->Manufacturer, "Example Works");
    EXPECT_STREQ(base->ModelNumber, "42");
    const uint8_t loopback[4] = {127, 0, 0, 1};
    uint8_t local[4];
    Upnp_GetBaseAddress(upnp, base, local);
    EXPECT_EQ(memcmp(local, loopback, 4), 0);
    // Nested devices join the base's list in document order.
    const char *types[] = {"InternetGatewayDevice", "WANDevice", "WANConnectionDevice"};
    UpnpDeviceStruct *d = nullptr;
    ASSERT_EQ(Upnp_GetFirstDevice(upnp, base, &d), 1);
    for (const char *type : types) {
        ASSERT_NE(d, nullptr);
        // A substring is enough because the full type is a URN with a prefix and a version around
        // this word, as in kIgd below.
        EXPECT_NE(std::string(d->DeviceType).find(type), std::string::npos);
        // The same pointer is input and output. Past the last device it becomes null, which ends
        // the walk: null inside the loop means too few devices, anything else after it too many.
        Upnp_GetNextDevice(upnp, d, &d);
    }
    EXPECT_EQ(d, nullptr);
    // The first device's SCPD is missing: the service stays without actions.
    EXPECT_EQ(base->Devices->ServiceCount, 1);
    // A failed SCPD fetch costs that service its actions but neither the service nor the rest of
    // the description: Describe still succeeded.
    EXPECT_EQ(base->Devices->Services->ActionCount, 0);
    EXPECT_TRUE(console.Contains("Failed to get service info ["));
    char text[UPNP_TEXT_SIZE];
    EXPECT_EQ(Upnp_GetServiceValue(upnp, service, "controlURL", text, sizeof text), 1);
    EXPECT_STREQ(text, "/ctl/IPConn");
    UpnpActionStruct *action = nullptr;
    // Asked for in lower case on purpose: action names match without regard to case.
    ASSERT_EQ(Upnp_FindAction(upnp, service, "getgenericportmappingentry", &action), 1);
    // One argument goes in, NewPortMappingIndex, and eight come out, the same eight that the
    // scripted reply in OutValuesComeFromTheResponse carries.
    EXPECT_EQ(action->ArgumentCount, 9);
    UpnpArgumentStruct *argument = nullptr;
    ASSERT_EQ(Upnp_FindArgument(upnp, action, "NewProtocol", &argument), 1);
    ASSERT_NE(argument->StateVariable, nullptr);
    EXPECT_EQ(Upnp_GetArgumentElementValue(upnp, argument, "direction", text, sizeof text), 1);
    EXPECT_STREQ(text, "out");
    ASSERT_EQ(Upnp_FindArgument(upnp, action, "NewPortMappingIndex", &argument), 1);
    EXPECT_EQ(argument->StateVariable, nullptr); // not in the state table
    // A lookup that finds nothing must also clear the pointer: action still holds the entry found
    // above, and the next check wants null.
    EXPECT_EQ(Upnp_FindAction(upnp, service, "DeletePortMapping", &action), 0);
    EXPECT_EQ(action, nullptr);
}

// Sends one command with a pair too few, a pair too many and a name in the wrong case, then reads
// the recorded request back to see exactly what went out.
TEST_F(UpnpFixture, ActionSendsInArgumentsOnly) {
    Describe();
    gateway.soap["AddPortMapping"] = SoapResponse("AddPortMapping", "");
    UpnpActionStruct *action = nullptr;
    ASSERT_EQ(Upnp_FindAction(upnp, service, "AddPortMapping", &action), 1);
    testsupport::ConsoleCapture console;
    // NewLeaseDuration is missing from the pairs; an unknown pair is ignored.
    ASSERT_EQ(Upnp_Command(upnp, base, device, service, action, 8, "newremotehost", "",
                           "NewExternalPort", "6881", "NewProtocol", "TCP", "NewInternalPort",
                           "6881", "NewInternalClient", "10.0.0.5", "NewEnabled", "1",
                           "NewPortMappingDescription", "a<b>&c", "Bogus", "x"),
              1);
    // An in argument without a pair is logged and left out of the body; the command is still sent
    // and still returns 1.
    EXPECT_TRUE(console.Contains(
        "Unable to find [NewLeaseDuration] in argument list for [AddPortMapping]\n"));
    // The descriptions were fetched earlier, so the last recorded request is the SOAP POST.
    std::string request = gateway.server.requests().back();
    EXPECT_EQ(request.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nSOAPAction: "
                           "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
    // The body starts after the blank line; the 4 skips its two line ends.
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    // Parsing the body rather than comparing raw text proves the escaping: "a<b>&c" comes back
    // whole only if its special characters were escaped on the way out.
    Xml_ParseBuffer(xml, body.c_str());
    XmlNodeStruct *call = nullptr;
    // Searched at any depth, because SOAP puts the call element inside an envelope and a body.
    ASSERT_EQ(Xml_Find(xml, "AddPortMapping", XML_NO_DEPTH_LIMIT, 0, nullptr, &call), 1);
    std::string sent;
    XmlNodeStruct *child = nullptr;
    // Flattens the children into "name=value;" in the order sent, so one comparison covers names,
    // values, order and absence.
    for (Xml_GetFirstChild(xml, call, &child); child != nullptr;
         Xml_GetNextSibling(xml, child, &child)) {
        const char *name = nullptr;
        const char *data = nullptr;
        Xml_GetName(xml, child, &name);
        Xml_GetData(xml, child, &data);
        sent += std::string(name) + "=" + data + ";";
    }
    // The name given as "newremotehost" goes out in the SCPD's spelling, and its empty value still
    // makes an element. NewLeaseDuration and Bogus are both absent.
    EXPECT_EQ(sent, "NewRemoteHost=;NewExternalPort=6881;NewProtocol=TCP;NewInternalPort=6881;"
                    "NewInternalClient=10.0.0.5;NewEnabled=1;NewPortMappingDescription=a<b>&c;");
    Xml_Destroy(&xml);
    EXPECT_NE(body.find("xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\""),
              std::string::npos);
    EXPECT_NE(body.find("s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""),
              std::string::npos);
}

// Follows values from the scripted replies back to the caller, first argument by argument and then
// through Upnp_GetMappingEntry, which collects a whole table row.
TEST_F(UpnpFixture, OutValuesComeFromTheResponse) {
    Describe();
    gateway.soap["GetExternalIPAddress"] = SoapResponse(
        "GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>");
    gateway.soap["GetGenericPortMappingEntry"] =
        SoapResponse("GetGenericPortMappingEntry",
                     "<NewRemoteHost></NewRemoteHost><NewExternalPort>6881</NewExternalPort>"
                     "<NewProtocol>UDP</NewProtocol><NewInternalPort>6882</NewInternalPort>"
                     "<NewInternalClient>10.0.0.5</NewInternalClient><NewEnabled>1</NewEnabled>"
                     "<NewPortMappingDescription>mine</NewPortMappingDescription>"
                     "<NewLeaseDuration>0</NewLeaseDuration>");
    UpnpActionStruct *action = nullptr;
    ASSERT_EQ(Upnp_FindAction(upnp, service, "GetExternalIPAddress", &action), 1);
    // The "x" is a decoy: if the caller's value were kept for an out argument, the checks below
    // would read it instead of the address.
    ASSERT_EQ(Upnp_Command(upnp, base, device, service, action, 1, "NewExternalIPAddress", "x"), 1);
    // An out argument is never sent, even when the caller names it.
    EXPECT_EQ(gateway.server.requests().back().find("<NewExternalIPAddress"), std::string::npos);
    UpnpArgumentStruct *argument = nullptr;
    ASSERT_EQ(Upnp_FindArgument(upnp, action, "NewExternalIPAddress", &argument), 1);
    char value[UPNP_VALUE_SIZE];
    ASSERT_EQ(
        Upnp_GetArgumentValue(upnp, base, device, service, action, argument, value, sizeof value),
        1);
    EXPECT_STREQ(value, "203.0.113.7");
    char small[5];
    Upnp_GetArgumentValue(upnp, base, device, service, action, argument, small, sizeof small);
    EXPECT_STREQ(small, "203.");
    UpnpMappingEntry entry;
    // Needs no action from the caller: it takes the service and an index, and runs
    // GetGenericPortMappingEntry itself.
    ASSERT_EQ(Upnp_GetMappingEntry(upnp, base, device, service, 0, &entry), 1);
    // An element that is present but empty gives an empty string, not a failure.
    EXPECT_STREQ(entry.RemoteHost, "");
    EXPECT_STREQ(entry.ExternalPort, "6881");
    EXPECT_STREQ(entry.Protocol, "UDP");
    EXPECT_STREQ(entry.InternalPort, "6882");
    EXPECT_STREQ(entry.Description, "mine");
    EXPECT_NE(gateway.server.requests().back().find("<NewPortMappingIndex>0</NewPortMappingIndex>"),
              std::string::npos);
}

// No soap entry is set, so the gateway answers 500. The lookup first proves that the service
// offers the action, which leaves the gateway's refusal as the cause of the failure.
TEST_F(UpnpFixture, FailedActionReportsFailure) {
    Describe();
    UpnpActionStruct *action = nullptr;
    ASSERT_EQ(Upnp_FindAction(upnp, service, "GetGenericPortMappingEntry", &action), 1);
    testsupport::ConsoleCapture console;
    UpnpMappingEntry entry;
    EXPECT_EQ(Upnp_GetMappingEntry(upnp, base, device, service, 7, &entry), 0);
    EXPECT_TRUE(console.Contains("Failed to process soap command [GetGenericPortMappingEntry]"));
}

// Feeds raw search answers straight to the client, without a socket. The result is 1 when an
// answer adds a base and 0 when it is dropped.
TEST_F(UpnpFixture, SearchAnswersBecomeDistinctBases) {
    testsupport::ConsoleCapture console;
    const uint8_t sender[4] = {192, 168, 1, 1};
    std::string a = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\n"
                    "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n";
    EXPECT_EQ(Upnp_AddSearchReply(upnp, sender, a.c_str(), (int)a.size()), 1);
    // Differs from the first answer in the case of the header name and of the scheme, and still
    // counts as the same location.
    std::string same = "HTTP/1.1 200 OK\r\nLocation: HTTP://192.168.1.1:5000/rootDesc.xml\r\n\r\n";
    EXPECT_EQ(Upnp_AddSearchReply(upnp, sender, same.c_str(), (int)same.size()), 0);
    EXPECT_TRUE(console.Contains("Duplicate Base object -- skipping"));
    std::string relative = "HTTP/1.1 200 OK\nLocation: /desc.xml\n\n";
    EXPECT_EQ(Upnp_AddSearchReply(upnp, sender, relative.c_str(), (int)relative.size()), 1);
    std::string none = "HTTP/1.1 200 OK\r\nST: x\r\n\r\n";
    EXPECT_EQ(Upnp_AddSearchReply(upnp, sender, none.c_str(), (int)none.size()), 0);
    // This location has 409 characters. It is dropped whole, since a shortened address would name
    // another document.
    std::string huge =
        "HTTP/1.1 200 OK\r\nLocation: http://h/" + std::string(400, 'x') + "\r\n\r\n";
    EXPECT_EQ(Upnp_AddSearchReply(upnp, sender, huge.c_str(), (int)huge.size()), 0);
    // Of the five answers, the first and the relative one were kept.
    ASSERT_EQ(upnp->BaseCount, 2);
    EXPECT_EQ(upnp->Bases->MaxAge, 1800);
    // A search answer brings no name; the placeholder stays until a description is read.
    EXPECT_STREQ(upnp->Bases->FriendlyName, "Unknown");
    UpnpBaseStruct *second = nullptr;
    ASSERT_EQ(Upnp_GetNextBase(upnp, upnp->Bases, &second), 1);
    EXPECT_STREQ(second->Location, "http://192.168.1.1/desc.xml");
    // Without a CACHE-CONTROL header the age is 0 and the log shows an empty value; the base is
    // kept all the same.
    EXPECT_EQ(second->MaxAge, 0);
    EXPECT_TRUE(console.Contains("Unable to decode timeout []\n"));
    // Forty distinct locations on top of the two held would make 42 bases, so the count has to
    // stop at the limit.
    for (int i = 0; i < 40; i++) {
        std::string r =
            "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1/" + std::to_string(i) + "\r\n\r\n";
        Upnp_AddSearchReply(upnp, sender, r.c_str(), (int)r.size());
    }
    EXPECT_EQ(upnp->BaseCount, UPNP_MAX_BASES);
    // It carries the proper tag but was never added, so the refusal has to come from the search of
    // the client's list.
    UpnpBaseStruct stranger{};
    stranger.Tag = UpnpBaseTag;
    EXPECT_EQ(Upnp_RemoveBase(upnp, &stranger), 0);
    EXPECT_TRUE(console.Contains("Unable to find base to remove [0x"));
    Upnp_RemoveAllBases(upnp);
    EXPECT_EQ(Upnp_GetFirstBase(upnp, &base), 0);
}

TEST_F(UpnpFixture, CancelledSearchSendsNothing) {
    // The callback is a plain function pointer, so its lambda cannot capture and counts in a
    // static instead.
    static int asked = 0;
    // A static keeps its value when the test is repeated in one process, so the count starts again
    // here.
    asked = 0;
    Upnp_SetCancel(
        upnp,
        [](void *) {
            asked++;
            return 1;
        },
        nullptr);
    testsupport::ConsoleCapture console;
    // Cancelling is not an error: the call still returns 1, with no query sent and no base added.
    EXPECT_EQ(Upnp_Discover(upnp, "urn:schemas-upnp-org:device:InternetGatewayDevice:1"), 1);
    EXPECT_TRUE(console.Contains("Discovering device ["));
    EXPECT_FALSE(console.Contains("Send [")) << console.Text();
    EXPECT_EQ(Upnp_GetFirstBase(upnp, &base), 0);
    // With no local address there is nothing to ask about.
    uint8_t any[4];
    if (Socket_GetHostAddress(0, any)) {
        EXPECT_GE(asked, 1);
    }
}

// Serves documents that are too deep, too wide or incomplete. The oversized ones are cut at a
// limit and still succeed; those without a usable device fail.
TEST_F(UpnpFixture, HostileDescriptionsAreBounded) {
    // Devices nested far deeper than any gateway, and far more of them.
    std::string deep = "<root><device><deviceType>d0</deviceType>";
    // Builds forty devices, d0 to d39, each inside the deviceList of the one before.
    for (int i = 1; i < 40; i++)
        deep += "<deviceList><device><deviceType>d" + std::to_string(i) + "</deviceType>";
    for (int i = 1; i < 40; i++)
        deep += "</device></deviceList>";
    deep += "</device></root>";
    gateway.files["/deep.xml"] = deep;
    std::string wide = "<root>";
    for (int i = 0; i < 200; i++)
        wide += "<device><deviceType>w</deviceType></device>";
    wide += "</root>";
    gateway.files["/wide.xml"] = wide;
    gateway.files["/notype.xml"] = "<root><device><friendlyName>n</friendlyName></device></root>";
    gateway.files["/noroot.xml"] = "<html><body>hello</body></html>";
    // Nesting far past the XML reader's depth limit is cut there, not followed.
    gateway.files["/nested.xml"] = "<root><device><deviceType>n</deviceType>" +
                                   std::string(20000 * 3, ' ') + "</device></root>";
    // The text before the blanks is exactly 40 characters long, so step i overwrites the three
    // blanks at 40 + 3 * i with "<a>". The 20000 tags are never closed.
    for (size_t i = 0; i < 20000; i++)
        gateway.files["/nested.xml"].replace(40 + i * 3, 3, "<a>");
    UpnpBaseStruct *b = nullptr;
    ASSERT_EQ(Upnp_AddLocation(upnp, gateway.url("/deep.xml").c_str(), &b), 1);
    // Depth counts from 0 for the outermost device, so a limit of n levels of nesting lets n + 1
    // devices in.
    EXPECT_EQ(b->DeviceCount, UPNP_MAX_DEVICE_DEPTH + 1);
    ASSERT_EQ(Upnp_AddLocation(upnp, gateway.url("/wide.xml").c_str(), &b), 1);
    EXPECT_EQ(b->DeviceCount, UPNP_MAX_DEVICES);
    EXPECT_EQ(Upnp_AddLocation(upnp, gateway.url("/notype.xml").c_str(), &b), 0);
    // A failed description still hands back its base, marked as not described, so b can be read
    // after a 0.
    EXPECT_EQ(b->Described, 0);
    EXPECT_EQ(Upnp_AddLocation(upnp, gateway.url("/noroot.xml").c_str(), &b), 0);
    testsupport::ConsoleCapture console;
    EXPECT_EQ(Upnp_AddLocation(upnp, gateway.url("/nested.xml").c_str(), &b), 1);
    EXPECT_TRUE(console.Contains("nesting deeper than 256 levels dropped"));
    // The device stands before the deep part, so cutting the nesting does not lose it.
    EXPECT_EQ(b->DeviceCount, 1);
    EXPECT_EQ(Upnp_AddLocation(upnp, gateway.url("/absent.xml").c_str(), &b), 0);
    EXPECT_STREQ(b->FriendlyName, "Unknown");
}

} // namespace

// ---------------------------------------------------------------------------
// Against miniupnpd in network namespaces (root only)
// ---------------------------------------------------------------------------

#include "tests/support/netns.h"

namespace {

const char kIgd[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The prefix keeps log lines apart from the "@ " lines that the parent test picks out of the same
// stream.
int LogToStdout(const char *text) {
    fputs("log: ", stdout);
    fputs(text, stdout);
    return 1;
}

// The first service of any discovered base that offers `name`.
bool FindService(UpnpStruct *upnp, const char *name, UpnpBaseStruct **base,
                 UpnpDeviceStruct **device, UpnpServiceStruct **service) {
    // The loops walk with the caller's own pointers, so on true all three name the match. On false
    // they are not usable: base is null, and the others may never have been set.
    for (Upnp_GetFirstBase(upnp, base); *base != nullptr; Upnp_GetNextBase(upnp, *base, base)) {
        for (Upnp_GetFirstDevice(upnp, *base, device); *device != nullptr;
             Upnp_GetNextDevice(upnp, *device, device)) {
            for (Upnp_GetFirstService(upnp, *device, service); *service != nullptr;
                 Upnp_GetNextService(upnp, *service, service)) {
                UpnpActionStruct *action = nullptr;
                if (Upnp_FindAction(upnp, *service, name, &action))
                    return true;
            }
        }
    }
    return false;
}

// Runs inside the lan namespace: discovers the gateway, reads its external
// address, then adds (args[0] "add") or deletes ("delete") TCP port 45001,
// and lists the mapping table. Results are printed as "@ ..." lines.
PORTICO_TEST_CHILD(upnp_lan) {
    Zyl_SetConsoleCallback(LogToStdout);
    UpnpStruct *upnp = nullptr;
    Upnp_Create(&upnp);
    WebGet_SetAttempts(upnp->Web, 1);
    // MX is the number of seconds a device may wait before it answers a search; 1 keeps each round
    // short.
    Upnp_SetMX(upnp, 1);
    UpnpBaseStruct *base = nullptr;
    UpnpDeviceStruct *device = nullptr;
    UpnpServiceStruct *service = nullptr;
    // On a busy machine the gateway's answer, or its description, can come
    // after a search's window: search again, as the launcher's next check would.
    bool found = false;
    for (int search = 0; search < 10 && !found; search++) {
        Upnp_Discover(upnp, kIgd);
        found = FindService(upnp, "AddPortMapping", &base, &device, &service);
    }
    if (!found) {
        printf("@ no gateway\n");
        Upnp_Destroy(&upnp);
        // 2 tells a missing gateway apart from 1, a command that failed.
        return 2;
    }
    uint8_t local[4];
    // The address this namespace uses towards the gateway. It becomes NewInternalClient below, so
    // the mapping leads back here.
    Upnp_GetBaseAddress(upnp, base, local);
    char client[32];
    Zyl_FormatString(client, sizeof client, "%d.%d.%d.%d", local[0], local[1], local[2], local[3]);
    printf("@ location %s client %s\n", base->Location, client);
    UpnpActionStruct *action = nullptr;
    UpnpArgumentStruct *argument = nullptr;
    char value[UPNP_VALUE_SIZE] = "";
    // The external line is printed when all four steps work; its absence is what the parent test
    // sees of a failure.
    if (Upnp_FindAction(upnp, service, "GetExternalIPAddress", &action) &&
        Upnp_Command(upnp, base, device, service, action, 0) &&
        Upnp_FindArgument(upnp, action, "NewExternalIPAddress", &argument) &&
        Upnp_GetArgumentValue(upnp, base, device, service, action, argument, value, sizeof value))
        printf("@ external %s\n", value);
    int result = 0;
    if (args.size() == 1 && args[0] == "add") {
        // The result needs no check: FindService chose this service because it offers
        // AddPortMapping. DeletePortMapping has no such promise, so its lookup is part of the
        // condition.
        Upnp_FindAction(upnp, service, "AddPortMapping", &action);
        result =
            Upnp_Command(upnp, base, device, service, action, 8, "NewRemoteHost", "",
                         "NewExternalPort", "45001", "NewProtocol", "TCP", "NewInternalPort",
                         "45001", "NewInternalClient", client, "NewEnabled", "1",
                         "NewPortMappingDescription", "portico-test", "NewLeaseDuration", "3600");
    } else if (args.size() == 1 && args[0] == "delete" &&
               Upnp_FindAction(upnp, service, "DeletePortMapping", &action)) {
        // Three values identify a mapping: remote host, external port and protocol. The client
        // address and the description are not needed to delete it.
        result = Upnp_Command(upnp, base, device, service, action, 3, "NewRemoteHost", "",
                              "NewExternalPort", "45001", "NewProtocol", "TCP");
    }
    printf("@ %s %d\n", args.empty() ? "none" : args[0].c_str(), result);
    // The table is read with a bound, whatever the gateway keeps answering.
    for (int i = 0; i < UPNP_MAX_MAPPING_ENTRIES; i++) {
        UpnpMappingEntry e;
        // Indexes run from 0 without gaps, so the first failure is taken as the end of the table.
        if (!Upnp_GetMappingEntry(upnp, base, device, service, i, &e))
            break;
        printf("@ entry %s %s %s:%s %s\n", e.Protocol, e.ExternalPort, e.InternalClient,
               e.InternalPort, e.Description);
    }
    Upnp_Destroy(&upnp);
    return result ? 0 : 1;
}

// The "@ " lines of a child's output.
std::string Results(const std::string &output) {
    // Trace: in "log: x\n@ add 1\n" the mark is at 7 and the line ends at 14, so the 5 characters
    // from 9 are kept and the result is "add 1\n".
    std::string lines;
    size_t at = 0;
    while ((at = output.find("@ ", at)) != std::string::npos) {
        if (at == 0 || output[at - 1] == '\n') {
            // A last line without a line end gives npos here: substr then runs to the end of the
            // text, and the next find from npos ends the loop.
            size_t end = output.find('\n', at);
            lines += output.substr(at + 2, end - at - 2) + "\n";
            at = end;
        } else {
            // A mark in the middle of a line is text, not a result, and is stepped over.
            at += 2;
        }
    }
    return lines;
}

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

PORTICO_SUITE_LABELS(UpnpGateway, "threaded");

// Two clients check each other on one gateway: upnpc adds a mapping that ours must list, ours adds
// one that upnpc must list, and then ours deletes its own and must leave the other alone.
TEST(UpnpGateway, AddListAndDeleteAgreeWithUpnpc) {
    nettest::GatewayNamespaces net;
    if (!net.ok())
        PORTICO_SKIP_FOR_MACHINE("port-mapping namespaces unavailable: " + net.why());
    // A mapping made by the reference client first: our listing must show it.
    std::string upnpc;
    // upnpc goes straight to the description (-u), skipping its own search.
    const std::string reference = "upnpc -u http://192.168.77.1:5000/rootDesc.xml ";
    ASSERT_EQ(net.RunInLan(reference + "-a 192.168.77.2 45002 45002 UDP", &upnpc), 0) << upnpc;
    std::string output;
    net.RunChildInLan("upnp_lan", "add 2>&1", &output);
    std::string results = Results(output);
    EXPECT_TRUE(Has(results, "location http://192.168.77.1:5000/rootDesc.xml client 192.168.77.2"))
        << output << net.log();
    EXPECT_TRUE(Has(results, std::string("external ") + net.kExternalAddress)) << output;
    // The 1 is the command's result as the child printed it; the line end keeps a longer number
    // from matching.
    EXPECT_TRUE(Has(results, "add 1\n")) << output << net.log();
    EXPECT_TRUE(Has(results, "entry UDP 45002 192.168.77.2:45002")) << output;
    EXPECT_TRUE(Has(results, "entry TCP 45001 192.168.77.2:45001 portico-test")) << output;
    // Asks the reference client, so that the mapping is confirmed by more than our own listing.
    net.RunInLan(reference + "-l", &upnpc);
    EXPECT_TRUE(Has(upnpc, std::string("ExternalIPAddress = ") + net.kExternalAddress)) << upnpc;
    EXPECT_TRUE(Has(upnpc, "TCP 45001->192.168.77.2:45001 'portico-test'")) << upnpc;

    output.clear();
    net.RunChildInLan("upnp_lan", "delete 2>&1", &output);
    results = Results(output);
    EXPECT_TRUE(Has(results, "delete 1\n")) << output << net.log();
    EXPECT_FALSE(Has(results, "entry TCP 45001")) << output;
    EXPECT_TRUE(Has(results, "entry UDP 45002")) << output;
    net.RunInLan(reference + "-l", &upnpc);
    // Searched without a protocol, so a mapping of port 45001 left under either TCP or UDP would
    // be found.
    EXPECT_FALSE(Has(upnpc, "45001->")) << upnpc;
    EXPECT_TRUE(Has(upnpc, "UDP 45002->192.168.77.2:45002")) << upnpc;
}

} // namespace
