// Hostile servers against the HTTP client: scripted replies that announce or
// stream more than the limit, endless interim heads and trailers, bodies that
// drip, redirects that carry credentials away or lead inside, and replies
// framed two ways. Each must end in bounded time and memory with its exact
// status. The dripping servers run on the test's clock (stepping mode).
#include "net/upnp.h"
#include "net/upnp_internal.h" // the client's HTTP object and tree fields
#include "net/webget.h"

#include "core/zyl.h"
#include "net/webget_internal.h"
#include "tests/net/webget_hostile.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using nettest::ScriptedConnection;
using nettest::ScriptedServer;
using webgettest::Client;
using webgettest::Endless;
using webgettest::Gate;
using webgettest::GateGuard;
using webgettest::ManualClock;
using webgettest::MemoryCheck;
using webgettest::RedirectTo;
using webgettest::Reply200;

// One row of a table for RunCases: what the server does, and how the client must end.
struct HostileCase {
    const char *name;
    ScriptedServer::Handler handler;
    // 200 means that the request must succeed with the given content; with any other status it
    // must fail.
    int status;
    // An empty message skips the log check.
    const char *message; // in the log
    std::string content; // expected content when the request succeeds
};

// Runs each case with a fresh server, log capture and client, so no state passes from one row to
// the next.
void RunCases(const std::vector<HostileCase> &cases, int64_t sizeLimit) {
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared first and so destroyed last: it compares the memory count after the client, the
        // capture and the server are gone.
        MemoryCheck memory;
        ScriptedServer server(c.handler);
        testsupport::ConsoleCapture console;
        {
            // The client lives in a block of its own, so its shutdown is also over before the log
            // is checked.
            Client client;
            client.Configure([&](WebGetSettingsStruct &s) { s.SizeLimit = sizeLimit; });
            int success = client.Get(server.url("/h"));
            EXPECT_EQ(c.status, client.Status());
            EXPECT_EQ(c.status == 200 ? 1 : 0, success);
            if (c.status == 200) {
                EXPECT_EQ(c.content, client.Content());
            }
            // Holds for failed requests too: a body that is cut off must not have grown past the
            // limit before the client noticed.
            EXPECT_LE(client.w->ContentCount, sizeLimit);
        }
        if (c.message[0] != '\0') {
            EXPECT_TRUE(console.Contains(c.message)) << console.Text();
        }
    }
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Builds count complete interim heads. Without pad each is just the status line and a blank line;
// with it, one X-Pad header makes the head larger.
std::string Interim(int count, size_t pad = 0) {
    std::string heads;
    for (int i = 0; i < count; i++) {
        heads += "HTTP/1.1 100 Continue\r\n";
        if (pad > 0)
            heads += "X-Pad: " + std::string(pad, 'p') + "\r\n";
        heads += "\r\n";
    }
    return heads;
}

// ---------------------------------------------------------------------------
// Size limit
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(WebGetHostile, "threaded");

TEST(WebGetHostile, SizeLimitHoldsForAnnouncedAndStreamedBodies) {
    const int64_t limit = 65536;
    // The limit is inclusive: 65536 announced bytes pass and 65537 fail. The two endless bodies
    // announce no length, so the client has to count while reading. "400" is hexadecimal for 1024,
    // so 64 chunks fill the limit exactly and the next one goes past it.
    const std::vector<HostileCase> cases = {
        {"announced above the limit, refused before the body",
         Endless("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n", "x"), 959,
         "Content-Length 100000000000 above the size limit 65536", ""},
        {"announced one above the limit",
         ScriptedServer::Reply(Reply200(std::string(limit + 1, 'y'))), 959, "above the size limit",
         ""},
        {"announced at the limit", ScriptedServer::Reply(Reply200(std::string(limit, 'z'))), 200,
         "", std::string(limit, 'z')},
        {"endless chunked body", Endless(kChunkedHead, "400\r\n" + std::string(1024, 'c') + "\r\n"),
         959, "Limit hit (", ""},
        {"endless body until close", Endless("HTTP/1.0 200 OK\r\n\r\n", "u"), 959, "Limit hit", ""},
    };
    RunCases(cases, limit);
}

TEST(WebGetHostile, AnnouncedLengthIsRefusedBeforeAnyBodyByteIsRead) {
    // Up to 8 MiB of body follow the head at once, so there is plenty to read if the client does
    // not stop at the announced length.
    ScriptedServer server(
        Endless("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", "b", 8u << 20));
    Client client;
    client.Configure([](WebGetSettingsStruct &s) { s.SizeLimit = 1000; });
    EXPECT_EQ(0, client.Get(server.url("/big")));
    EXPECT_EQ(959, client.Status());
    // Both counters must be 0: nothing stored as content, and nothing taken in as raw body either.
    EXPECT_EQ(0, client.w->ContentCount);
    EXPECT_EQ(0, client.w->RawCount);
    // Content kept in memory is held to the memory limit even without a size limit.
    client.Configure([](WebGetSettingsStruct &s) { s.SizeLimit = 0; });
    // A SizeLimit of 0 means no limit of its own, and then the memory limit is the one that
    // counts.
    EXPECT_EQ(WEBGET_MEMORY_LIMIT, WebGet_EffectiveLimit(client.w));
}

// ---------------------------------------------------------------------------
// Interim heads and trailers
// ---------------------------------------------------------------------------

TEST(WebGetHostile, InterimHeadsAndTrailersAreCapped) {
    const std::string final200 = Reply200("k");
    // One chunk "ok" and the closing zero chunk, without the final blank line: whatever a case
    // appends is read as trailer.
    const std::string trailerEnd = "2\r\nok\r\n0\r\n";
    // Interim heads are bounded in two ways, by number and by total size. Three heads padded with
    // 4000 bytes are few enough, but at 4034 bytes each they make 12102 together, and the head
    // never counts as finished.
    const std::vector<HostileCase> cases = {
        {"interim heads up to the cap",
         ScriptedServer::Reply(Interim(WEBGET_MAX_INTERIM) + final200), 200, "", "k"},
        {"one interim head past the cap",
         ScriptedServer::Reply(Interim(WEBGET_MAX_INTERIM + 1) + final200), 953,
         "Too many interim replies (5)", ""},
        {"a thousand interim heads", ScriptedServer::Reply(Interim(1000) + final200), 953,
         "Too many interim replies", ""},
        {"interim heads past the head limit together",
         ScriptedServer::Reply(Interim(3, 4000) + final200), 953,
         "Unable to find termination to header", ""},
        {"endless interim heads", Endless("", Interim(1)), 953, "Too many interim replies", ""},
        {"trailer within the limit",
         ScriptedServer::Reply(kChunkedHead + trailerEnd + "T: " + std::string(900, 't') +
                               "\r\n\r\n"),
         200, "", "ok"},
        {"trailer lines past the limit",
         ScriptedServer::Reply(kChunkedHead + trailerEnd +
                               [] {
                                   // Each line has 906 or 907 bytes, so the twelfth crosses 10240:
                                   // eleven make 9967, twelve 10874. The single line of 905 bytes
                                   // in the case before stays well below.
                                   std::string lines;
                                   for (int i = 0; i < 20; i++)
                                       lines += "T" + std::to_string(i) + ": " +
                                                std::string(900, 't') + "\r\n";
                                   // The closing blank line makes the trailer complete, so its
                                   // length is the sole reason to refuse it.
                                   return lines + "\r\n";
                               }()),
         955, "Chunked trailer longer than 10240 bytes", ""},
        {"endless trailer", Endless(kChunkedHead + trailerEnd, "T: v\r\n"), 955,
         "Chunked trailer longer than 10240 bytes", ""},
    };
    // A limit of 1 MiB is far above the one or two bytes of content here, so the size limit plays
    // no part in these results.
    RunCases(cases, 1 << 20);
}

// The same endless heads, met through the UPnP client: the cap in the HTTP client must also end a
// description fetch, and the UPnP client must report the failure as 0.
TEST(WebGetHostile, UpnpDescriptionWithEndlessInterimHeadsEnds) {
    ScriptedServer server(Endless("", Interim(1)));
    UpnpStruct *upnp = nullptr;
    Upnp_Create(&upnp);
    // One attempt and no delay, so that the server is asked once and the test does not wait.
    WebGet_SetAttempts(upnp->Web, 1);
    WebGet_SetRetryDelay(upnp->Web, 0);
    testsupport::ConsoleCapture console;
    UpnpBaseStruct *base = nullptr;
    EXPECT_EQ(0, Upnp_AddLocation(upnp, server.url("/desc.xml").c_str(), &base));
    EXPECT_TRUE(console.Contains("Too many interim replies")) << console.Text();
    // Its requests have a deadline of their own, and a size limit.
    WebGetSettingsStruct settings;
    // Read from the client's own HTTP object, without this test having set either value, so they
    // are the ones the UPnP client works with.
    WebGet_GetSettings(upnp->Web, &settings);
    EXPECT_EQ((double)UPNP_FETCH_DEADLINE, settings.Deadline);
    EXPECT_EQ(UPNP_MAX_DOCUMENT, settings.SizeLimit);
    Upnp_Destroy(&upnp);
}

// ---------------------------------------------------------------------------
// Dripping servers, on the test's clock
// ---------------------------------------------------------------------------

// A server that sends its head, then `piece` each time the test opens the gate.
ScriptedServer::Handler Drip(Gate &gate, const std::string &head, const std::string &piece) {
    // The gate is held by reference and must outlive the server; the two strings are copied, since
    // the handler runs after this function has returned.
    return [&gate, head, piece](ScriptedConnection &c, int) {
        c.ReadRequest();
        c.Send(head);
        // Piece i waits for the i-th release. The loop ends when the client has gone, or when the
        // gate is closed and the released pieces are used up.
        for (int i = 1; gate.Wait(i) && c.Send(piece); i++) {
        }
    };
}

// Moves the clock by `step` seconds and lets one piece go, until the request
// ends; returns the seconds it ran on the test's clock.
double DripUntilEnd(Client &client, Gate &gate, double step, int most) {
    double start = ManualClock::now;
    // At most this many rounds, so a client that never gives up fails the test instead of hanging
    // it.
    for (int i = 0; i < most; i++) {
        // The clock moves before the piece is released, so to the client the pause comes first and
        // the data after it.
        ManualClock::Advance(step);
        gate.Release();
        // Cannot miss the new piece: the client reads only while this thread steps it, which
        // happens in the next statement.
        int64_t count = client.w->ContentCount;
        // Waits until the piece has arrived before the clock moves again, which ties each piece to
        // one step of time. It stops when the request ends or leaves the body phase.
        if (!client.StepUntil([&] { return client.w->ContentCount > count; }) ||
            client.Phase() != WEBGET_PHASE_BODY)
            break;
    }
    return ManualClock::now - start;
}

TEST(WebGetHostile, ByteEveryTenSecondsFailsAsStalled) {
    // The order of these declarations matters. On the way out the client goes first, then the
    // guard closes the gate, which frees the waiting handler, and then the server can join its
    // thread.
    Gate gate;
    ScriptedServer server(
        Drip(gate, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", std::string(1, 'd')));
    GateGuard guard{gate};
    Client client;
    client.UseManualClock();
    testsupport::ConsoleCapture console;
    WebGet_SetURL(client.w, server.url("/drip").c_str());
    // Gets the head read while time stands still, so the clock starts to move with the body.
    ASSERT_TRUE(client.StepUntil([&] { return client.Phase() == WEBGET_PHASE_BODY; }));
    // Every pause is within the 15 s I/O time-out; 64 bytes a second over 30 s is not met.
    double ran = DripUntilEnd(client, gate, 10.0, 100);
    // Checked before Finish, which loops until the request ends and would wait on a gate that
    // nobody opens any more.
    ASSERT_NE(WEBGET_PHASE_BODY, client.Phase()) << "still reading after " << ran << " s";
    EXPECT_EQ(0, client.Finish());
    EXPECT_EQ(961, client.Status());
    // The clock moves in steps of 10 s, so a window of 30 s may be noticed one step late.
    EXPECT_LE(ran, 40.0);
    EXPECT_TRUE(console.Contains("WebGet transfer stalled")) << console.Text();
}

TEST(WebGetHostile, SteadyBodyEndsAtTheDeadline) {
    Gate gate;
    ScriptedServer server(
        Drip(gate, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", std::string(4096, 'd')));
    GateGuard guard{gate};
    Client client;
    client.UseManualClock();
    // 100 rounds bring at most 409600 of the 100000000 announced bytes, so the body cannot end
    // before the deadline does.
    client.Configure([](WebGetSettingsStruct &s) { s.Deadline = 60.0; });
    testsupport::ConsoleCapture console;
    WebGet_SetURL(client.w, server.url("/steady").c_str());
    double start = ManualClock::now;
    ASSERT_TRUE(client.StepUntil([&] { return client.Phase() == WEBGET_PHASE_BODY; }));
    // 4 KiB every 10 s is above the minimum rate: only the deadline ends it.
    DripUntilEnd(client, gate, 10.0, 100);
    ASSERT_NE(WEBGET_PHASE_BODY, client.Phase()) << "still reading";
    EXPECT_EQ(0, client.Finish());
    EXPECT_EQ(961, client.Status());
    // At 60 s the deadline is reached but not passed; the next step, at 70 s, is the first one
    // beyond it.
    EXPECT_GT(ManualClock::now - start, 60.0);
    EXPECT_LE(ManualClock::now - start, 70.0);
    EXPECT_TRUE(console.Contains("WebGet deadline of 60.0 s passed")) << console.Text();
    EXPECT_FALSE(console.Contains("WebGet transfer stalled"));
}

// ---------------------------------------------------------------------------
// Redirects
// ---------------------------------------------------------------------------

TEST(WebGetHostile, CredentialsStayWithTheOriginOfTheURL) {
    // A second server on another port of the same machine, which makes it another origin.
    ScriptedServer other(ScriptedServer::Reply(Reply200("other")));
    std::string otherUrl = other.url("/landing");
    ScriptedServer server([&](ScriptedConnection &c, int) {
        std::string request = c.ReadRequest();
        // "GET /start?" is 11 characters long, so the target is the text from 11 up to the next
        // space. This lets each case name its own redirect in the URL.
        if (request.rfind("GET /start?", 0) == 0)
            c.Send(RedirectTo(request.substr(11, request.find(' ', 11) - 11)));
        else
            c.Send(Reply200("here"));
    });
    const std::string same = "http://localhost:" + std::to_string(server.port());
    const struct {
        std::string location;
        bool kept;
    } cases[] = {
        {"/next", true},                                                    // same origin
        {same + "/again", true},                                            // spelled out
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/", false}, // another host
        {otherUrl, false},                                                  // another port
    };
    const std::string basic = "Authorization: Basic am9lOnNlY3JldA==\r\n";
    const std::string extra = "Authorization: Bearer token\r\n";
    for (const auto &c : cases) {
        // Credentials can be given as a name and password or as a ready header; both must follow
        // the same rule.
        for (bool asHeader : {false, true}) {
            SCOPED_TRACE(c.location + (asHeader ? " (extra header)" : " (credentials)"));
            Client client;
            if (asHeader)
                WebGet_AddHeader(client.w, "Authorization", "Bearer token");
            else
                WebGet_SetCredentials(client.w, "joe", "secret");
            // Both servers keep their requests over all the cases, so the count is taken relative
            // to this point.
            size_t before = server.requests().size() + other.requests().size();
            ASSERT_EQ(1, client.Get(same + "/start?" + c.location));
            EXPECT_EQ(1, client.w->Redirects);
            std::vector<std::string> all = server.requests();
            for (const std::string &r : other.requests())
                all.push_back(r);
            // Exactly two more requests: the original and the redirected one.
            ASSERT_EQ(before + 2, all.size());
            // The original always went to server. It is the last one there if the redirect went to
            // the other server, and the last but one if both requests came here.
            const std::string &line = asHeader ? extra : basic;
            // The first request always carries it; the redirected one only at home.
            std::string first =
                server.requests()[server.requests().size() - (c.location == otherUrl ? 1 : 2)];
            EXPECT_NE(std::string::npos, first.find(line)) << first;
            std::string second =
                c.location == otherUrl ? other.requests().back() : server.requests().back();
            EXPECT_EQ(c.kept, second.find(line) != std::string::npos) << second;
        }
    }
}

TEST(WebGetHostile, PublicPolicyKeepsRedirectsOutOfInternalAddresses) {
    // The URL as set is a public address reached through a proxy (the
    // scripted server), so the redirect targets are judged as a client out on
    // the internet would see them.
    ScriptedServer proxy([](ScriptedConnection &c, int) {
        std::string request = c.ReadRequest();
        // A client sends a proxy the whole URL in its request line, so the prefix holds scheme and
        // host. What follows "go?" is the redirect target.
        const std::string prefix = "GET http://203.0.113.7/go?";
        if (request.rfind(prefix, 0) == 0)
            c.Send(RedirectTo(
                request.substr(prefix.size(), request.find(' ', prefix.size()) - prefix.size())));
        else
            c.Send(Reply200("reached"));
    });
    // A refused redirect is told with its target and the address it has (the
    // caller names them); a later request of the same client starts clean.
    const struct {
        const char *location;
        int status;
        const char *address; // of a refused target
    } cases[] = {
        {"http://192.168.1.1/admin", 957, "192.168.1.1"},
        {"http://10.0.0.1/", 957, "10.0.0.1"},
        {"http://172.20.0.5:8080/", 957, "172.20.0.5"},
        {"http://169.254.169.254/latest/meta-data", 957, "169.254.169.254"},
        {"http://127.0.0.1:1/", 957, "127.0.0.1"},
        {"http://localhost/", 957, "127.0.0.1"},
        {"http://0.0.0.0/", 957, "0.0.0.0"},
        {"http://203.0.113.9/fine", 200, ""},
        {"http://172.32.0.1/", 200, ""}, // just outside 172.16/12
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        Client client;
        WebGet_SetProxy(client.w, ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
        client.Configure(
            [](WebGetSettingsStruct &s) { s.RedirectPolicy = WEBGET_REDIRECT_PUBLIC; });
        testsupport::ConsoleCapture console;
        client.Get(std::string("http://203.0.113.7/go?") + c.location);
        EXPECT_EQ(c.status, client.Status());
        // Compared in both directions: the message must appear for a refused target and must be
        // absent for one that was followed.
        EXPECT_EQ(
            c.status == 957,
            console.Contains("HTTP Redirect blocked because it leads to an internal address"));
        // Filled with other values first, so the checks show that the call writes both outputs
        // even when nothing was blocked: an empty target and 0.0.0.0.
        char target[WEBGET_URL_SIZE] = "x";
        uint8_t at[4] = {1, 1, 1, 1};
        EXPECT_EQ(c.status == 957 ? 1 : 0,
                  WebGet_GetBlockedRedirect(client.w, target, sizeof(target), at));
        EXPECT_EQ(c.status == 957 ? c.location : "", std::string(target));
        char dotted[16];
        snprintf(dotted, sizeof(dotted), "%d.%d.%d.%d", at[0], at[1], at[2], at[3]);
        EXPECT_EQ(c.status == 957 ? c.address : "0.0.0.0", std::string(dotted));
        if (c.status == 957) {
            // The same client again, with a target that is allowed: its success must clear the
            // record of the refused one.
            client.Get("http://203.0.113.7/go?http://203.0.113.9/fine");
            EXPECT_EQ(200, client.Status());
            EXPECT_EQ(0, WebGet_GetBlockedRedirect(client.w, target, sizeof(target), at));
            EXPECT_STREQ("", target);
        }
    }
    // A request that starts inside may stay inside.
    ScriptedServer local([](ScriptedConnection &c, int) {
        std::string request = c.ReadRequest();
        // The space after the path ends the match, so a longer path beginning with /first would
        // not be redirected.
        c.Send(request.rfind("GET /first ", 0) == 0 ? RedirectTo("/second") : Reply200("inside"));
    });
    Client client;
    client.Configure([](WebGetSettingsStruct &s) { s.RedirectPolicy = WEBGET_REDIRECT_PUBLIC; });
    EXPECT_EQ(1, client.Get(local.url("/first")));
    EXPECT_EQ("inside", client.Content());
}

// ---------------------------------------------------------------------------
// Framing
// ---------------------------------------------------------------------------

TEST(WebGetHostile, RepliesFramedTwoWaysFail) {
    const std::string chunkedBody = "2\r\nok\r\n0\r\n\r\n";
    // Each head brings its own blank line and body. The line end added here lies after the body,
    // so the accepted replies also show that bytes beyond the framed length stay out of the
    // content.
    auto reply = [](const std::string &head) {
        return ScriptedServer::Reply("HTTP/1.1 200 OK\r\n" + head + "\r\n");
    };
    // The rows that fail could be read in two ways: with lengths 2 and 9 the body is "ok" or
    // "okEXTRA12". Equal lengths agree and pass. Chunked is accepted as the sole coding, in any
    // case and with blanks around it, and it wins over a Content-Length beside it: the 99 is
    // ignored.
    const std::vector<HostileCase> cases = {
        {"differing Content-Length",
         reply("Content-Length: 2\r\nContent-Length: 9\r\n\r\nokEXTRA12"), 953,
         "Differing Content-Length values [2][9]", ""},
        {"equal Content-Length twice", reply("Content-Length: 2\r\ncontent-length: 2\r\n\r\nok"),
         200, "", "ok"},
        {"chunked after gzip", reply("Transfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody), 953,
         "Unsupported Transfer-Encoding [gzip, chunked]", ""},
        {"chunked then identity",
         reply("Transfer-Encoding: chunked, identity\r\n\r\n" + chunkedBody), 953,
         "Unsupported Transfer-Encoding", ""},
        {"a word holding chunked", reply("Transfer-Encoding: xchunked\r\n\r\n" + chunkedBody), 953,
         "Unsupported Transfer-Encoding [xchunked]", ""},
        {"identity", reply("Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok"), 953,
         "Unsupported Transfer-Encoding [identity]", ""},
        {"two Transfer-Encoding lines",
         reply("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody),
         953, "Unsupported Transfer-Encoding", ""},
        {"chunked in capitals", reply("Transfer-Encoding:  Chunked \r\n\r\n" + chunkedBody), 200,
         "", "ok"},
        {"chunked beside a length",
         reply("Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody), 200, "",
         "ok"},
    };
    RunCases(cases, 1 << 20);
}

} // namespace
