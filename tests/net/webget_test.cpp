// Tests of the HTTP client against real servers on 127.0.0.1: a scripted
// server for exact request bytes and malformed replies, and nginx for the
// ordinary web (ranges, chunked replies, redirects, cookies, keep-alive, slow
// bodies). Bodies are compared by SHA-1.
#include "net/webget.h"

#include "net/webget_internal.h"
#include "tests/net/webget_hostile.h"

#include "core/zyl.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using nettest::NginxServer;
using nettest::ScriptedConnection;
using nettest::ScriptedServer;
using webgettest::Client;
using webgettest::Gate;
using webgettest::GateGuard;
using webgettest::ManualClock;
using webgettest::MemoryCheck;
using webgettest::RedirectTo;
using webgettest::Reply200;

// The seed fixes the sequence, because the standard defines the output of mt19937 exactly: the
// same size and seed give the same bytes on every run, and a failing comparison can be repeated.
// One generator call is spent on each byte and only its low 8 bits are kept.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = (char)(generator() & 0xFF);
    return bytes;
}

// A whole header line with its CRLF, so that it can be joined between other lines of an expected
// request.
const char *kAgent = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n";

// ---------------------------------------------------------------------------
// Request text
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(WebGetRequest, "threaded");

// The request is compared as one string, so the order and spelling of the headers count as much as
// their values. The host is given in upper case and has to arrive in lower case in the Host line,
// while the path keeps its capital: "/Dir/f.txt".
TEST(WebGetRequest, DefaultGetSendsExactBytes) {
    ScriptedServer server(ScriptedServer::Reply(Reply200("hello")));
    Client client;
    std::string url = "http://LOCALHOST:" + std::to_string(server.port()) + "/Dir/f.txt?q=1";
    ASSERT_EQ(1, client.Get(url));
    EXPECT_EQ(200, client.Status());
    EXPECT_EQ("hello", client.Content());
    int64_t length = 0;
    EXPECT_EQ(1, WebGet_GetContentLength(client.w, &length));
    EXPECT_EQ(5, length);
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("GET /Dir/f.txt?q=1 HTTP/1.0\r\n"
              "Accept: */*\r\n"
              "Accept-Language: en-us\r\n" +
                  std::string(kAgent) + "Host: localhost:" + std::to_string(server.port()) +
                  "\r\n"
                  "Connection: close\r\n"
                  "Pragma: no-cache\r\n\r\n",
              server.requests()[0]);
    // The name is the last part of the path without the query: "/Dir/f.txt?q=1" gives "f.txt".
    char name[64];
    WebGet_GetFileName(client.w, name, sizeof name);
    EXPECT_STREQ("f.txt", name);
}

// All the setters run before the one request, whose text then shows their joint effect. Standard
// headers keep their places when replaced, and the extra X-One comes last. The Authorization value
// is the base64 form of the user, a colon and the password.
TEST(WebGetRequest, ExtraHeadersRangeCredentialsAndKeepAlive) {
    ScriptedServer server(ScriptedServer::Reply(Reply200("x")));
    Client client;
    WebGet_AddHeader(client.w, "user-agent", "");       // removes the standard header
    WebGet_AddHeader(client.w, "Accept", "text/plain"); // replaces in place
    WebGet_AddHeader(client.w, "X-One", "1");
    WebGet_AddHeader(client.w, "X-One", "2"); // replaced, not repeated
    WebGet_SetRange(client.w, 10, 19);
    WebGet_SetCredentials(client.w, "joe", "secret");
    WebGet_SetKeepAlive(client.w, 1);
    // Nothing here sets the version directly: turning keep-alive on raised it from the 1.0 of a
    // default request to 1.1.
    EXPECT_EQ(1.1, client.w->Settings.HTTPVersion);
    // The result is not looked at. The server answers 200 although a range was asked for, and only
    // the request text matters here.
    client.Get(server.url("/a"));
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ("GET /a HTTP/1.1\r\n"
              "Accept: text/plain\r\n"
              "Accept-Language: en-us\r\n"
              "Range: bytes=10-19\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Connection: Keep-Alive\r\n"
                  "Pragma: no-cache\r\n"
                  "Authorization: Basic am9lOnNlY3JldA==\r\n"
                  "X-One: 2\r\n\r\n",
              server.requests()[0]);
    // The range is used once; version 1.0 turns keep-alive off.
    WebGet_SetHTTPVersion(client.w, 1.0);
    EXPECT_EQ(0, client.w->Settings.KeepAlive);
}

// Clearing the headers tells the owner, which may put back the ones it always
// sends; the next request carries only those.
TEST(WebGetRequest, ClearingHeadersRunsTheOwnersCallback) {
    ScriptedServer server(ScriptedServer::Reply(Reply200("x")));
    Client client;
    int calls = 0;
    // The lambda captures nothing, so it converts to a plain function pointer; the counter reaches
    // it through the user pointer instead. The header it adds must survive the clearing, which
    // holds only if the callback runs once the old list is gone.
    WebGet_SetHeadersClearedCallback(client.w, &calls, [](WebGetStruct *web, void *user) {
        ++*static_cast<int *>(user);
        WebGet_AddHeader(web, "X-Kept", "1");
    });
    WebGet_AddHeader(client.w, "X-Gone", "1");
    WebGet_ClearHeaders(client.w);
    // Exactly one call: adding X-Gone before did not run the callback, and neither did adding
    // X-Kept from inside it.
    EXPECT_EQ(1, calls);
    client.Get(server.url("/a"));
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ(std::string::npos, server.requests()[0].find("X-Gone")) << server.requests()[0];
    // The CRLF on both sides makes this a match of the complete line, so a longer name or value
    // ending or starting the same way would not pass.
    EXPECT_NE(std::string::npos, server.requests()[0].find("\r\nX-Kept: 1\r\n"))
        << server.requests()[0];
}

// The reply announces 1000 bytes and sends none. A client that took the length as the promise of a
// body would wait for them instead of returning 1; for HEAD the length is only reported.
TEST(WebGetRequest, HeadLeavesOutAcceptEncodingAndEndsAfterTheHead) {
    ScriptedServer server(
        ScriptedServer::Reply("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", false));
    Client client;
    WebGet_SetRequestType(client.w, WEBGET_HEAD);
    WebGet_AddHeader(client.w, "Accept-Encoding", "gzip");
    ASSERT_EQ(1, client.Get(server.url("/h")));
    EXPECT_EQ("", client.Content());
    int64_t length = 0;
    EXPECT_EQ(1, WebGet_GetContentLength(client.w, &length));
    EXPECT_EQ(1000, length);
    ASSERT_EQ(1u, server.requests().size());
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "starts with".
    EXPECT_EQ(0u, server.requests()[0].rfind("HEAD /h HTTP/1.0\r\n", 0));
    EXPECT_EQ(std::string::npos, server.requests()[0].find("Accept-Encoding"));
}

// Two POSTs from one client. The first sends the 7 bytes of the buffer. The second sets no new
// buffer and its query moves out of the request line into the body: "/q?x=9" becomes "POST /q"
// with the 3 bytes "x=9".
TEST(WebGetRequest, PostBodiesFromBufferAndFromQuery) {
    ScriptedServer server(ScriptedServer::Reply(Reply200("ok")));
    Client client;
    std::string body = "a=1&b=2";
    WebGet_SetRequestType(client.w, WEBGET_POST);
    WebGet_SetPostData(client.w, body.data(), (int)body.size());
    // The buffer serves one request only. Were it kept, the next request would send "a=1&b=2"
    // again and not its query.
    ASSERT_EQ(1, client.Get(server.url("/p")));
    // Without a body buffer the query becomes the body.
    ASSERT_EQ(1, client.Get(server.url("/q?x=9")));
    auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    // The lines that both requests share, from after the request line up to Content-Length. The
    // Content-Type stands between the standard Accept lines and the agent.
    std::string common = "Accept: */*\r\nAccept-Language: en-us\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n" +
                         std::string(kAgent) + "Host: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\n";
    EXPECT_EQ("POST /p HTTP/1.0\r\n" + common +
                  "Content-Length: 7\r\nConnection: close\r\nPragma: no-cache\r\n\r\na=1&b=2",
              requests[0]);
    // The first request's URL is now sent as the Referer.
    EXPECT_EQ("POST /q HTTP/1.0\r\n" + common +
                  "Content-Length: 3\r\nConnection: close\r\nPragma: no-cache\r\n"
                  "Referer: " +
                  server.url("/p") + "\r\n\r\nx=9",
              requests[1]);
}

// The server decides by the request alone, so the statuses 401, 200, 401 follow what the client
// sends: no credentials, the right ones, and then no longer those.
TEST(WebGetRequest, CredentialsClearedByEmptyTexts) {
    const std::string good = "Authorization: Basic am9lOnNlY3JldA==";
    // The handler holds a reference to the expected header line. That text is declared before the
    // server, so it is destroyed after it and stays valid for as long as a handler can run.
    ScriptedServer server([&](ScriptedConnection &c, int) {
        std::string request = c.ReadRequest();
        if (request.find(good) != std::string::npos)
            c.Send(Reply200("welcome"));
        else
            c.Send("HTTP/1.0 401 Authorization Required\r\nContent-Length: 0\r\n\r\n");
    });
    Client client;
    EXPECT_EQ(0, client.Get(server.url("/secret")));
    EXPECT_EQ(401, client.Status());
    WebGet_SetCredentials(client.w, "joe", "secret");
    EXPECT_EQ(1, client.Get(server.url("/secret")));
    EXPECT_EQ("welcome", client.Content());
    WebGet_SetCredentials(client.w, "", "");
    EXPECT_EQ(0, client.Get(server.url("/secret")));
    EXPECT_EQ(401, client.Status());
    char text[64];
    WebGet_GetStatusText(client.w, text, sizeof text);
    // This is the client's own wording for 401, with a small "r"; the server's status line said
    // "Authorization Required".
    EXPECT_STREQ("Authorization required", text);
}

// ---------------------------------------------------------------------------
// Malformed and unusual replies
// ---------------------------------------------------------------------------

struct ReplyCase {
    // Shown by SCOPED_TRACE when a row fails, since the rows share the same assertions.
    const char *name;
    std::string reply;
    // Either the server's status or one of the client's own results from the 950s and 960s: in
    // this table 953 for a head that can't be used, 955 for broken chunk framing and 962 for a
    // body that ended short.
    int status;
    // What Client::Get returns. It is not the same as having content: the 404 row fails and still
    // delivers "nope".
    int success;
    // Compared only when not empty, so a row with "" makes no statement about the content.
    std::string content;
};

PORTICO_SUITE_LABELS(WebGetReply, "threaded");

// Each row gets a new server and a new client, so nothing such as a cookie or an open connection
// carries over from the row before.
TEST(WebGetReply, MalformedRepliesTable) {
    // A well-formed head whose one long line of 12000 characters is more than the client accepts;
    // the table expects 953 for it.
    const std::string bigHead = "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(12000, 'p') + "\r\n\r\n";
    // Some rows need care. The size 1A is hexadecimal, 26 bytes. In "2\n\r\rd" the size line ends
    // with LF CR, and the second CR is already data, so the chunk is "\rd" and the content
    // "abc\rd". The 13-character size line stands for 1 and is refused for its length alone. In
    // "abXY" the two announced bytes are delivered before the missing line end is noticed, so the
    // content is "ab" although the request fails.
    const ReplyCase cases[] = {
        {"truncated body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", 962, 0, "hello"},
        {"chunk 1A",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(26, 'c') +
             "\r\n0\r\n\r\n",
         200, 1, std::string(26, 'c')},
        {"chunk lines ending in LF CR",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\n\rabc\n\r2\n\r\rd\n\r0\n\r\n\r",
         200, 1, "abc\rd"},
        {"chunk lines ending in LF",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", 200, 1, "abc"},
        {"chunk extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\n"
         "T: v\r\n\r\n",
         200, 1, "abcde"},
        {"long cookie name", Reply200("c", "Set-Cookie: " + std::string(1500, 'n') + "=1\r\n"), 200,
         1, "c"},
        {"long trailer line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: " +
             std::string(300, 't') + "\r\n\r\n",
         200, 1, "ok"},
        {"chunk size line of 13",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0000000000001\r\nx\r\n0\r\n\r\n",
         955, 0, ""},
        {"bad chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 955, 0,
         ""},
        {"missing CRLF after chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY\r\n0\r\n\r\n", 955, 0,
         "ab"},
        {"oversized head", bigHead, 953, 0, ""},
        {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nhello", 953, 0, ""},
        {"text length", "HTTP/1.0 200 OK\r\nContent-Length: ten\r\n\r\nhello", 953, 0, ""},
        {"no status line", "hello there\r\n\r\nbody", 953, 0, ""},
        {"closed without reply", "", 953, 0, ""},
        {"body until close", "HTTP/1.0 200 OK\r\n\r\nall of it", 200, 1, "all of it"},
        {"LF only head", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", 200, 1, "hi"},
        {"bytes past the length", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA", 200, 1,
         "hi"},
        {"interim 100",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nk", 200, 1, "k"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, 1, ""},
        {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, 0, "nope"},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(ScriptedServer::Reply(c.reply));
        Client client;
        EXPECT_EQ(c.success, client.Get(server.url("/m")));
        EXPECT_EQ(c.status, client.Status());
        // An empty expectation means "not compared", see the content field.
        if (!c.content.empty()) {
            EXPECT_EQ(c.content, client.Content());
        }
        // One connection even for the rows that fail: by default a request has a single attempt,
        // so a bad reply is not asked for again.
        EXPECT_EQ(1, server.connections());
    }
}

// Reads served from a fixed reply in pieces of `split` bytes, in place of the
// socket's, so that every way of cutting the reply is walked through.
struct SplitReply {
    std::string bytes;
    // Offset of the next byte to hand out. It never goes past the end, because each read is cut to
    // what is left.
    size_t position = 0;
    int split = 1;
    // Takes the place of the client's plain read. It returns 1 with the number of bytes, or 0 with
    // a count of 0 when the reply is used up. A piece is the smallest of the split, the room in
    // the caller's buffer and the rest: with a split of 40 and 5 bytes left it hands out 5.
    static int Read(WebGetStruct *, void *user, void *buffer, int length, int *count) {
        SplitReply *r = static_cast<SplitReply *>(user);
        *count = 0;
        if (r->position >= r->bytes.size())
            return 0; // as a closed connection
        // std::min over a braced list needs one common type, hence the casts of the two ints.
        size_t n = std::min({(size_t)r->split, (size_t)length, r->bytes.size() - r->position});
        memcpy(buffer, r->bytes.data() + r->position, n);
        r->position += n;
        *count = (int)n;
        return 1;
    }
};

// Runs 3 replies with 40 piece sizes each, 120 requests. A size of 1 puts a cut between any two
// bytes, such as between CR and LF or inside "1A"; the larger sizes put the end of one part and
// the start of the next into the same read.
TEST(WebGetReply, AnySplitOfTheReplyGivesTheSameResult) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
                                "5;ext=1\r\nhello\r\n1A\r\n" +
                                std::string(26, 'z') + "\r\n0\r\nTrailer: x\r\n\r\n";
    // The same chunks with their lines ended by LF CR.
    const std::string lfcr = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5;ext=1\n\rhello\n\r1A\n\r" +
                             std::string(26, 'z') + "\n\r0\n\r\n\r";
    const std::string sized = "HTTP/1.0 200 OK\nContent-Length: 12\n\nhello, world";
    // The braced list holds copies of the three strings, so "reply" is told apart below by its
    // text and not by its address.
    for (const std::string &reply : {chunked, lfcr, sized}) {
        for (int split = 1; split <= 40; split++) {
            SCOPED_TRACE(split);
            // Only the reading is replaced, so the client still connects and writes to a real
            // server. This one takes the request and answers nothing.
            ScriptedServer server([](ScriptedConnection &c, int) {
                c.ReadRequest();
                c.ReadSome(10000); // until the client closes
            });
            SplitReply source;
            source.bytes = reply;
            source.split = split;
            Client client;
            // Set before the request starts and with the source outliving it: the client calls
            // Read with this pointer until the reply is complete.
            client.w->Plain.Read = SplitReply::Read;
            client.w->Plain.User = &source;
            ASSERT_EQ(1, client.Get(server.url("/split")));
            EXPECT_EQ(reply == sized ? "hello, world" : "hello" + std::string(26, 'z'),
                      client.Content());
        }
    }
}

// The first row has no Content-Disposition, so the name comes from the URL. "a%2520b.bin" is
// decoded once to "a%20b.bin"; decoding twice would give a blank. The slash in "?x=/y" must not
// count as a path separator. In the other rows whatever stands before the last slash or backslash
// is dropped, and a bare ".." leaves an empty name.
TEST(WebGetReply, FileNamesFromTheServerStayInTheirFolder) {
    const struct {
        const char *disposition;
        const char *name;
    } cases[] = {
        {"", "a%20b.bin"},
        {"Content-Disposition: attachment; filename=\"x y.zip\"; size=3\r\n", "x y.zip"},
        {"Content-Disposition: attachment; filename=plain.txt\r\n", "plain.txt"},
        {"Content-Disposition: attachment; filename=\"../../etc/passwd\"\r\n", "passwd"},
        {"Content-Disposition: attachment; filename=\"..\\..\\win.ini\"\r\n", "win.ini"},
        {"Content-Disposition: attachment; filename=..\r\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disposition);
        ScriptedServer server(ScriptedServer::Reply(Reply200("f", c.disposition)));
        Client client;
        ASSERT_EQ(1, client.Get(server.url("/dir/a%2520b.bin?x=/y")));
        char name[128];
        WebGet_GetFileName(client.w, name, sizeof name);
        EXPECT_STREQ(c.name, name);
    }
}

// The index counts the server's connections from 0: the first reply ends after 5 of its 10 bytes
// and the second is whole. The 5 bytes of the failed attempt must be dropped, or the content would
// be "hello0123456789".
TEST(WebGetReply, IncompleteBodyIsRetried) {
    ScriptedServer server([](ScriptedConnection &c, int index) {
        c.ReadRequest();
        if (index == 0)
            c.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello");
        else
            c.Send(Reply200("0123456789"));
    });
    Client client;
    // One more attempt than is needed, so that the two connections counted below also show that
    // the client stops after the first success.
    client.Configure([&](WebGetSettingsStruct &s) { s.Attempts = 3; });
    EXPECT_EQ(1, client.Get(server.url("/r")));
    EXPECT_EQ("0123456789", client.Content());
    EXPECT_EQ(2, server.connections());
}

// The time-out tests run the client on the test's clock, one step per call:
// time passes only where the test moves it.

TEST(WebGetReply, StalledReplyEndsWithIOTimeout) {
    // Sends 4 of the 100 announced bytes and then stays connected. Closing here would end the body
    // as incomplete and not by a time-out.
    ScriptedServer server([](ScriptedConnection &c, int) {
        c.ReadRequest();
        c.Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npart");
        c.ReadSome(10000); // until the client gives up and closes
    });
    Client client;
    client.UseManualClock();
    WebGet_SetURL(client.w, server.url("/stall").c_str());
    // All four bytes must be in before the clock moves. The pause is measured from the last
    // progress, so a byte read later would start it anew.
    ASSERT_TRUE(client.StepUntil([&] { return client.w->ContentCount == 4; }));
    ManualClock::Advance(14.9); // within the 15 s I/O time-out
    ASSERT_EQ(1, client.Step());
    // After 14.9 s the body phase goes on; 0.2 s more make 15.1 s, just past the limit. The two
    // checks hold the time-out between these values.
    EXPECT_EQ(WEBGET_PHASE_BODY, client.Phase());
    ManualClock::Advance(0.2);
    // The capture starts before the step that notices the time-out, because the message is logged
    // in that step.
    testsupport::ConsoleCapture console;
    EXPECT_EQ(0, client.Finish());
    EXPECT_EQ(961, client.Status());
    EXPECT_TRUE(console.Contains("WebGet timeout on socket IO for request"));
}

TEST(WebGetReply, SteadySlowBodyOutlastsTheIdleTimeout) {
    // 20 pieces 10 s apart: the whole body takes longer than the idle
    // time-out, no pause does (the minimum rate is off here).
    Gate gate;
    // Piece i is sent only after i + 1 releases of the gate, so the server can't run ahead of the
    // clock. The loop also ends when the gate stops waiting without a release.
    ScriptedServer server([&gate](ScriptedConnection &c, int) {
        c.ReadRequest();
        c.Send("HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n");
        for (int i = 0; i < 20 && gate.Wait(i + 1); i++)
            c.Send(std::string(10, (char)('a' + i)));
    });
    // Declared after the server and so destroyed before it, also when an ASSERT leaves the test
    // early: at that moment the handler may still be waiting at the gate. The gate itself is
    // declared first and outlives both.
    GateGuard guard{gate};
    Client client;
    client.UseManualClock();
    client.Configure([](WebGetSettingsStruct &s) { s.MinRate = 0; });
    WebGet_SetURL(client.w, server.url("/steady").c_str());
    ASSERT_TRUE(client.StepUntil([&] { return client.Phase() == WEBGET_PHASE_BODY; }));
    for (int i = 0; i < 20; i++) {
        // The clock moves before the gate opens, so that the client sees a full pause of 10 s,
        // less than the 15 s allowed. Waiting for 10 * (i + 1) bytes then makes sure the piece has
        // been read before the next pause begins.
        ManualClock::Advance(10.0);
        gate.Release();
        ASSERT_TRUE(client.StepUntil([&] { return client.w->ContentCount == 10 * (i + 1); }))
            << i << " " << client.Status();
    }
    EXPECT_EQ(1, client.Finish());
    EXPECT_EQ(200u, client.Content().size());
    double seconds = 0;
    WebGet_GetTransferTime(client.w, &seconds);
    // The manual clock keeps running across the tests of one process: its
    // sums of 10 s steps are exact only to the last bits of a double.
    EXPECT_GE(seconds, 200.0 - 1e-6);
}

TEST(WebGetRequest, BodyToAServerThatDoesNotReadEndsWithIOTimeout) {
    Gate gate;
    // Accepts the connection and reads nothing, holding it open until the gate lets go.
    ScriptedServer server([&gate](ScriptedConnection &, int) { gate.Wait(1); });
    GateGuard guard{gate};
    Client client;
    client.UseManualClock();
    // 16 MiB, meant to be far more than the socket buffers of both ends take, so that sending has
    // to stall part of the way.
    std::string body(16 << 20, 'p');
    WebGet_SetRequestType(client.w, WEBGET_POST);
    WebGet_SetPostData(client.w, body.data(), (int)body.size());
    WebGet_SetURL(client.w, server.url("/sink").c_str());
    // Steps until the socket takes no more: the server's window is full.
    ASSERT_TRUE(client.StepUntil([&] {
        // The handle exists only once the socket is open, so the phase and the handle are checked
        // before the poll. With a time-out of 0 poll returns at once, and 0 means that the socket
        // can't be written to now.
        int fd = -1;
        if (client.Phase() != WEBGET_PHASE_REQUEST || !Socket_GetHandle(client.w->Socket, &fd))
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 0;
    }));
    // A round in which the socket took nothing ends the request.
    for (int round = 0; round < 30 && client.Phase() == WEBGET_PHASE_REQUEST; round++) {
        // 15.1 s is just past the I/O time-out. Several rounds may be needed: if the socket still
        // took some bytes, that was progress and the pause starts again. The bound of 30 keeps a
        // failure from looping for ever.
        ManualClock::Advance(15.1);
        client.Step();
    }
    EXPECT_EQ(0, client.Finish());
    EXPECT_EQ(961, client.Status());
    // Shows that the request ended in the middle of the body and not while waiting for a reply.
    EXPECT_LT(client.w->BodySent, (int)body.size());
}

// One client makes all the requests, and each step changes a single setting, so the change of
// result can be put down to it.
TEST(WebGetReply, SizeLimitAndSinkDecisions) {
    ScriptedServer server(ScriptedServer::Reply(Reply200(std::string(100, 'b'))));
    Client client;
    client.Configure([](WebGetSettingsStruct &s) { s.SizeLimit = 10; });
    EXPECT_EQ(0, client.Get(server.url("/big")));
    EXPECT_EQ(959, client.Status());
    EXPECT_EQ("", client.Content()); // the announced length alone refuses the body
    // 0 means no limit: the same 100 bytes pass in the next request.
    client.Configure([](WebGetSettingsStruct &s) { s.SizeLimit = 0; });

    // The sink gets every byte; its acceptance flag decides success.
    struct Sink {
        // Grows over all requests that use the sink; it is compared only after the first, while it
        // holds one body.
        std::string bytes;
        int accept = 1;
        int result = 1;
    } sink;
    // The sink has two separate answers. Clearing *accepted lets the transfer run to its end with
    // status 200, but the request counts as failed. Returning 0 breaks it off with 956. When the
    // data is accepted the flag is left as the client set it.
    auto collect = [](WebGetStruct *, void *user, const void *data, int length, int *accepted) {
        Sink *s = static_cast<Sink *>(user);
        s->bytes.append(static_cast<const char *>(data), (size_t)length);
        if (!s->accept)
            *accepted = 0;
        return s->result;
    };
    WebGet_SetContentCallback(client.w, &sink, collect);
    EXPECT_EQ(1, client.Get(server.url("/big")));
    EXPECT_EQ(std::string(100, 'b'), sink.bytes);
    sink.accept = 0;
    EXPECT_EQ(0, client.Get(server.url("/big")));
    EXPECT_EQ(200, client.Status());
    sink.accept = 1;
    sink.result = 0;
    EXPECT_EQ(0, client.Get(server.url("/big")));
    EXPECT_EQ(956, client.Status());

    // The content veto after the head ends the request with 956.
    WebGet_SetContentCallback(client.w, nullptr, nullptr);
    WebGet_SetAcceptCallback(client.w, nullptr, [](WebGetStruct *, void *) { return 0; });
    EXPECT_EQ(0, client.Get(server.url("/big")));
    EXPECT_EQ(956, client.Status());
}

// Both replies are HTTP/1.1 with a length. Without a Connection header the connection stays open
// and carries all three requests; with "Connection: close" each request needs a new one, although
// the client asked for keep-alive every time.
TEST(WebGetReply, KeepAliveFollowsTheReply) {
    const char *kept = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const char *closing = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    for (const char *reply : {kept, closing}) {
        SCOPED_TRACE(reply);
        // The list holds the two pointers themselves, so comparing addresses is enough to tell the
        // replies apart. The server closes after the second kind only, as its header announces.
        ScriptedServer server(ScriptedServer::Reply(reply, reply == closing));
        {
            // The client lives in a block of its own, so it is gone before the connections and
            // requests are counted.
            Client client;
            WebGet_SetKeepAlive(client.w, 1);
            EXPECT_EQ(1, client.Get(server.url("/1")));
            EXPECT_EQ(1, client.Get(server.url("/2")));
            EXPECT_EQ(1, client.Get(server.url("/3")));
        }
        EXPECT_EQ(reply == kept ? 1 : 3, server.connections());
        EXPECT_EQ(3u, server.requests().size());
    }
}

// Compression hooks that "decompress" by turning letters to upper case, and
// fail on the byte '!'.
struct UpperHooks {
    // Counts the calls of End, which the test expects once for each reply that was decompressed,
    // whether it succeeded or not.
    int ended = 0;
    // Claims a reply by its Content-Encoding. The value is compared only if the header was found,
    // as the buffer is not filled otherwise.
    static int Detect(WebGetStruct *web, void *) {
        char value[64];
        return WebGet_GetHeaderValue(web, "Content-Encoding", value, sizeof value) &&
               Zyl_StrEqual(value, "x-upper");
    }
    // One byte of input makes one byte of output, so the amount is the smaller of the input and
    // the room, and used and made are equal. On '!' it returns 0 before either count is set; a
    // caller must not read them after a failure.
    static int Decompress(WebGetStruct *, void *, const void *input, int length, int *used,
                          void *output, int size, int *made) {
        int n = length < size ? length : size;
        for (int i = 0; i < n; i++) {
            char c = static_cast<const char *>(input)[i];
            if (c == '!')
                return 0;
            // toupper is defined only for values of unsigned char and EOF, hence the cast: a plain
            // char may be negative.
            static_cast<char *>(output)[i] = (char)toupper((unsigned char)c);
        }
        *used = *made = n;
        return 1;
    }
    static void End(WebGetStruct *, void *user) { static_cast<UpperHooks *>(user)->ended++; }
};

TEST(WebGetReply, DecompressionHooks) {
    ScriptedServer server([](ScriptedConnection &c, int index) {
        c.ReadRequest();
        c.Send(Reply200(index == 0 ? "quiet words" : "bad!", "Content-Encoding: x-upper\r\n"));
    });
    UpperHooks hooks;
    // The order is detect, decompress, end and the user pointer. The hooks object is declared
    // before the client, so the pointer stays valid until the client is gone.
    WebGetCompressionOps ops = {UpperHooks::Detect, UpperHooks::Decompress, UpperHooks::End,
                                &hooks};
    Client client;
    WebGet_SetCompression(client.w, &ops);
    ASSERT_EQ(1, client.Get(server.url("/z")));
    EXPECT_EQ("QUIET WORDS", client.Content());
    EXPECT_EQ(1, hooks.ended);
    // The second reply holds the '!', so the hook fails and the request ends with 960. End has
    // still run, which is why the count goes from 1 to 2.
    EXPECT_EQ(0, client.Get(server.url("/z")));
    EXPECT_EQ(960, client.Status());
    EXPECT_EQ(2, hooks.ended);
}

// The name "far.invalid" can't be looked up, since that top-level domain is reserved to stay
// without hosts. Success therefore shows that only the proxy was contacted. The request line
// carries the full URL, while Host still names the target.
TEST(WebGetRequest, ProxyGetsTheWholeURLAndItsCredentials) {
    ScriptedServer proxy(ScriptedServer::Reply(Reply200("via proxy")));
    Client client;
    std::string proxyUrl = "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port());
    ASSERT_EQ(1, WebGet_SetProxy(client.w, proxyUrl.c_str()));
    ASSERT_EQ(1, client.Get("http://far.invalid/doc.xml"));
    EXPECT_EQ("via proxy", client.Content());
    ASSERT_EQ(1u, proxy.requests().size());
    const std::string request = proxy.requests()[0];
    EXPECT_EQ(0u, request.rfind("GET http://far.invalid/doc.xml HTTP/1.0\r\n", 0)) << request;
    EXPECT_NE(std::string::npos, request.find("\r\nHost: far.invalid\r\n"));
    // The user and password come from the proxy URL, "pu:pp" in base64. They go into
    // Proxy-Authorization, apart from credentials meant for the target.
    EXPECT_NE(std::string::npos, request.find("\r\nProxy-Authorization: Basic cHU6cHA=\r\n"));
    // An empty text switches the proxy off again.
    WebGet_SetProxy(client.w, "");
    EXPECT_EQ(0, client.w->UseProxy);
}

// A "secure" transport that counts its calls and moves plain bytes.
struct CountingTransport {
    // Each function gets this object through the user pointer and counts there before passing the
    // call on.
    int connects = 0, reads = 0, writes = 0;
    // Opens the client's own socket, so the checks on that socket work as they do for plain http.
    static int Connect(WebGetStruct *web, void *user, const uint8_t address[4], int port) {
        static_cast<CountingTransport *>(user)->connects++;
        return Socket_Connect(web->Socket, address, port);
    }
    // Reports ready at once, because there is no handshake to wait for.
    static int Ready(WebGetStruct *, void *) { return 1; }
    static int Read(WebGetStruct *web, void *user, void *buffer, int length, int *count) {
        static_cast<CountingTransport *>(user)->reads++;
        return Socket_Read(web->Socket, buffer, length, count);
    }
    static int Write(WebGetStruct *web, void *user, const void *data, int length, int *count) {
        static_cast<CountingTransport *>(user)->writes++;
        return Socket_Write(web->Socket, data, length, count);
    }
};

// The transport adds no encryption, so the ordinary scripted server can answer an https URL. What
// is tested is the way through the four hooks.
TEST(WebGetRequest, HttpsGoesThroughTheInstalledTransport) {
    ScriptedServer server(ScriptedServer::Reply(Reply200("sealed")));
    CountingTransport counts;
    WebGetTransportOps ops = {CountingTransport::Connect, CountingTransport::Ready,
                              CountingTransport::Read, CountingTransport::Write, &counts};
    Client client;
    WebGet_SetSecureTransport(client.w, &ops);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/s";
    // Refused although a transport is installed: both the transport and the setting are needed.
    // The single connect counted below shows that this attempt did not reach the transport.
    EXPECT_EQ(0, client.Get(url)); // https not allowed yet
    EXPECT_EQ(952, client.Status());
    client.Configure([&](WebGetSettingsStruct &s) { s.HttpsAllowed = 1; });
    ASSERT_EQ(1, client.Get(url));
    EXPECT_EQ("sealed", client.Content());
    EXPECT_EQ(1, counts.connects);
    EXPECT_GT(counts.reads, 0);
    EXPECT_GT(counts.writes, 0);
    char absolute[128];
    // The scheme and the explicit port of the current URL are kept for a path that starts with a
    // slash.
    WebGet_MakeAbsoluteURL(client.w, "/next", absolute, sizeof absolute);
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(server.port()) + "/next",
              std::string(absolute));
}

PORTICO_SUITE_LABELS(WebGetMachine, "threaded");

TEST(WebGetMachine, IdleKeptConnectionIsClosedAndMemoryReturns) {
    // Declared outside the inner block, so that it outlives the client and the server and can
    // judge the memory after both are gone.
    MemoryCheck memory;
    {
        ScriptedServer server(
            ScriptedServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
        Client client;
        // Only the clock is replaced; it stands still during the request, so no time-out can
        // strike before the test moves it.
        WebGet_SetClock(client.w, ManualClock::Read);
        WebGet_SetKeepAlive(client.w, 1);
        // The header and the cookie give the client more to hold, and so more that has to be given
        // back at the end.
        WebGet_AddHeader(client.w, "X-A", "1");
        WebGet_SetCookie(client.w, "c", "1", "/", "", 0);
        ASSERT_EQ(1, client.Get(server.url("/k")));
        EXPECT_EQ(1, Socket_IsOpen(client.w->Socket));
        int success = 1;
        // The request has ended, so this returns 0, but the call still looks after the kept
        // connection. The idle time is judged here and not by a timer of its own, so an owner has
        // to keep calling to get the connection closed.
        EXPECT_EQ(0, WebGet_Process(client.w, &success)); // still within the idle time
        EXPECT_EQ(1, Socket_IsOpen(client.w->Socket));
        ManualClock::Advance(15.1); // idle past the I/O time-out
        testsupport::ConsoleCapture console;
        EXPECT_EQ(0, WebGet_Process(client.w, &success));
        EXPECT_EQ(0, success);
        EXPECT_EQ(0, Socket_IsOpen(client.w->Socket));
        EXPECT_TRUE(console.Contains("Closing peristent connection due to timeout"));
        WebGet_ClearHeaders(client.w);
    }
}

// ---------------------------------------------------------------------------
// Redirects
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(WebGetRedirect, "threaded");

// Two loops are caught in two ways. Two addresses that point to each other are stopped by the cap
// on redirects, and a page that points to itself is stopped before it is asked for again.
TEST(WebGetRedirect, LoopsEndWithBlockedRedirection) {
    // A to B to A for ever: capped.
    ScriptedServer pingPong([](ScriptedConnection &c, int) {
        std::string request = c.ReadRequest();
        c.Send(RedirectTo(request.rfind("GET /a ", 0) == 0 ? "/b" : "/a"));
    });
    Client client;
    testsupport::ConsoleCapture console;
    EXPECT_EQ(0, client.Get(pingPong.url("/a")));
    EXPECT_EQ(957, client.Status());
    EXPECT_TRUE(console.Contains("HTTP Redirect loop detected"));
    // The first request plus one for each redirect followed; the redirect that exceeds the cap is
    // not requested. With a cap of 5 there would be 6 connections.
    EXPECT_EQ(WEBGET_MAX_REDIRECTS + 1, pingPong.connections());

    // A to A: the loop is seen at once.
    ScriptedServer self(ScriptedServer::Reply(RedirectTo("/self")));
    // The first loop logged the same words, so the old text has to go before the next check.
    console.Clear();
    EXPECT_EQ(0, client.Get(self.url("/self")));
    EXPECT_EQ(957, client.Status());
    EXPECT_TRUE(console.Contains("HTTP Redirect loop detected [" + self.url("/self") + "]"));
    EXPECT_EQ(1, self.connections());
}

TEST(WebGetRedirect, FollowsRelativeLocationsAndHonoursTheVeto) {
    // Other paths are answered with their own method and path: the search from position 4 skips
    // "GET " and finds the blank behind the path. The client's content thus shows which URL was
    // asked for. "next/../final.txt" from "/dir/start" has to arrive as "/dir/final.txt", already
    // shortened.
    ScriptedServer server([](ScriptedConnection &c, int) {
        std::string request = c.ReadRequest();
        if (request.rfind("GET /dir/start ", 0) == 0)
            c.Send(RedirectTo("next/../final.txt", 307));
        else
            c.Send(Reply200(request.substr(0, request.find(' ', 4))));
    });
    Client client;
    EXPECT_EQ(1, client.Get(server.url("/dir/start")));
    EXPECT_EQ("GET /dir/final.txt", client.Content());
    EXPECT_EQ(1, client.w->Redirects);

    // A refusal by the owner ends with 956, unlike a redirect stopped by a policy or a loop, which
    // ends with 957.
    WebGet_SetRedirectCallback(client.w, nullptr,
                               [](WebGetStruct *, void *, const char *) { return 0; });
    EXPECT_EQ(0, client.Get(server.url("/dir/start")));
    EXPECT_EQ(956, client.Status());
}

struct PolicyCase {
    int policy;
    const char *location;
    // 1 if the policy must end the request with 957. The request fails in the other rows too, so
    // only the status tells them apart.
    int blocked;
};

TEST(WebGetRedirect, PoliciesTable) {
    // Allowed redirects go on to a lookup or connect that fails (no such
    // server); blocked ones end with 957 before any of that.
    const PolicyCase cases[] = {
        {WEBGET_REDIRECT_ANY, "http://other.invalid/", 0},
        {WEBGET_REDIRECT_SAME_DOMAIN, "http://sub.localhost:1/", 0},
        {WEBGET_REDIRECT_SAME_DOMAIN, "http://evillocalhost/", 1},
        {WEBGET_REDIRECT_SAME_DOMAIN, "http://127.0.0.1/", 1},
        {WEBGET_REDIRECT_SAME_TLD, "http://x.localhost:1/", 0},
        {WEBGET_REDIRECT_SAME_TLD, "http://evillocalhost/", 1},
        {WEBGET_REDIRECT_NONE, "/elsewhere", 1},
    };
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.location);
        ScriptedServer server(ScriptedServer::Reply(RedirectTo(c.location)));
        Client client;
        client.Configure([&](WebGetSettingsStruct &s) { s.RedirectPolicy = c.policy; });
        // Built by hand with the name "localhost", because server.url() gives the numeric address
        // and the domain rules need a name.
        EXPECT_EQ(0, client.Get("http://localhost:" + std::to_string(server.port()) + "/start"));
        if (c.blocked) {
            EXPECT_EQ(957, client.Status());
        } else {
            EXPECT_NE(957, client.Status());
        }
    }
}

// ---------------------------------------------------------------------------
// Cookies
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(WebGetCookies, "threaded");

// Of the four cookies two come back. The one for "other.example" is not kept, as the reply came
// from another host, and the secure one is not sent over plain http. The last header is written in
// lower case and its domain starts with a dot; both must be understood.
TEST(WebGetCookies, SetByRepliesAndSentBack) {
    ScriptedServer server([](ScriptedConnection &c, int index) {
        c.ReadRequest();
        if (index == 0)
            c.Send(Reply200("set", "Set-Cookie: a=1; path=/\r\n"
                                   "Set-Cookie: b=2; domain=other.example\r\n"
                                   "Set-Cookie: s=3; secure\r\n"
                                   "set-cookie: c=4; Domain=.localhost\r\n"));
        else
            c.Send(Reply200("again"));
    });
    Client client;
    // The name is needed here: Domain=.localhost would not fit a request to 127.0.0.1.
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
    ASSERT_EQ(1, client.Get(url));
    ASSERT_EQ(1, client.Get(url));
    ASSERT_EQ(2u, server.requests().size());
    EXPECT_NE(std::string::npos, server.requests()[1].find("\r\nCookie: a=1; c=4\r\n"))
        << server.requests()[1];
    EXPECT_EQ(1, WebGet_HasCookieForHost(client.w, "www.localhost"));
    EXPECT_EQ(0, WebGet_HasCookieForHost(client.w, "other.example"));
}

TEST(WebGetCookies, DomainMatchingTable) {
    Client client;
    WebGet_SetCookie(client.w, "n", "v", "/", "example.com", 0);
    WebGet_SetCookie(client.w, "N", "w", "/", "EXAMPLE.com", 0); // same name and domain: replaced
    const struct {
        const char *host;
        int match;
    } cases[] = {{"example.com", 1},
                 {"www.example.com", 1},
                 {"badexample.com", 0},
                 {"example.com.evil", 0},
                 {"com", 0},
                 {"WWW.Example.Com:8080", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.match, WebGet_HasCookieForHost(client.w, c.host)) << c.host;
    WebGet_SetURL(client.w, "http://www.example.com/");
    char header[128];
    EXPECT_EQ(1, WebGet_GetCookieHeader(client.w, header, sizeof header));
    // One cookie and not two: the second call replaced both the value and the spelling of the
    // name.
    EXPECT_STREQ("N=w", header);
    std::string longHost(5000, 'h'); // longer than every host buffer
    EXPECT_EQ(0, WebGet_HasCookieForHost(client.w, longHost.c_str()));
    // With this setting the domain is no longer compared, so an unrelated host matches too.
    client.Configure([&](WebGetSettingsStruct &s) { s.CookiesToAllHosts = 1; });
    EXPECT_EQ(1, WebGet_HasCookieForHost(client.w, "anything.org"));
}

// ---------------------------------------------------------------------------
// Phase machine
// ---------------------------------------------------------------------------

TEST(WebGetMachine, SteppingModeMakesOneStepPerCall) {
    ScriptedServer server(ScriptedServer::Reply(Reply200("stepped")));
    Client client;
    // Without this WebGet_Process would run the request to its end in one call and the phases
    // between could not be seen.
    WebGet_SetBlocking(client.w, 0);
    WebGet_SetURL(client.w, server.url("/s").c_str());
    std::vector<int> phases;
    int success = 0;
    int calls = 0;
    // Process returns 1 while there is more to do. The cap on the calls ends the loop if the
    // machine gets stuck.
    while (WebGet_Process(client.w, &success) == 1 && calls < 100000) {
        calls++;
        int phase = 0;
        WebGet_GetPhase(client.w, &phase);
        // A phase may last for many calls, so only changes are recorded.
        if (phases.empty() || phases.back() != phase)
            phases.push_back(phase);
    }
    EXPECT_EQ(1, success);
    EXPECT_EQ("stepped", client.Content());
    const std::vector<int> expected = {
        WEBGET_PHASE_STARTUP, WEBGET_PHASE_LOOKUP, WEBGET_PHASE_CONNECT,  WEBGET_PHASE_REQUEST,
        WEBGET_PHASE_HEADER,  WEBGET_PHASE_BODY,   WEBGET_PHASE_EVALUATE, WEBGET_PHASE_CLEANUP};
    // Drops phases outside the expected eight, which may or may not show up at a step. The eight
    // must still come in this order and without a return to an earlier one.
    std::vector<int> seen;
    for (int phase : phases) {
        if (std::find(expected.begin(), expected.end(), phase) != expected.end())
            seen.push_back(phase);
    }
    EXPECT_EQ(expected, seen);
    int phase = 0;
    WebGet_GetPhase(client.w, &phase);
    EXPECT_EQ(WEBGET_PHASE_DONE, phase);
    EXPECT_EQ(0, WebGet_Process(client.w, &success)); // ended: nothing more
    // The success of a request is reported once, by the call that ended it. A later call sets 0,
    // so a caller has to keep the first value.
    EXPECT_EQ(0, success);
    double seconds = -1;
    EXPECT_EQ(1, WebGet_GetPhaseTime(client.w, WEBGET_PHASE_CONNECT, &seconds));
    EXPECT_GE(seconds, 0.0);
    EXPECT_EQ(0, WebGet_GetPhaseTime(client.w, WEBGET_PHASE_DONE, &seconds)); // still running
}

// A body read that takes less than the receive buffer holds emptied the
// socket and says so; a full buffer does not (more may be waiting). A caller
// stops reading at a drained socket instead of trying a read that would block.
TEST(WebGetMachine, ReadsTellWhetherTheyEmptiedTheSocket) {
    const std::string body = RandomBytes(300000, 7);
    const size_t first = 200000; // more than one read may take, then a pause
    Gate gate;
    // The handler sends the head with the first 200000 bytes and then waits, so the socket really
    // runs dry at a known place. The body and the gate are declared before the server and outlive
    // it.
    ScriptedServer server([&](ScriptedConnection &c, int) {
        c.ReadRequest();
        c.Send("HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + body.substr(0, first));
        if (gate.Wait(1))
            c.Send(body.substr(first));
    });
    GateGuard guard{gate};
    Client client;
    WebGet_SetBlocking(client.w, 0);
    WebGet_SetURL(client.w, server.url("/drain").c_str());
    // The condition also does the checking: after each step that has read body bytes, the drained
    // flag must agree with the size of that read. With a buffer of 1000 bytes, a read of 999 gives
    // 1 and a read of 1000 gives 0.
    ASSERT_TRUE(client.StepUntil([&] {
        if (client.Phase() == WEBGET_PHASE_BODY && client.w->LastRead > 0) {
            EXPECT_EQ(client.w->LastRead < client.w->ReceiveSize ? 1 : 0,
                      WebGet_IsDrained(client.w))
                << client.w->LastRead;
        }
        return client.w->ContentCount == (int64_t)first;
    }));
    EXPECT_EQ(1, WebGet_IsDrained(client.w)); // nothing more until the server goes on
    gate.Release();
    EXPECT_EQ(1, client.Finish());
    EXPECT_EQ(body, client.Content());
}

TEST(WebGetMachine, TraceLogsPhasesAttemptsAndTotals) {
    ScriptedServer server(ScriptedServer::Reply(Reply200(std::string(3000, 't'))));
    Client client;
    WebGet_SetTrace(client.w, 1);
    client.Configure([&](WebGetSettingsStruct &s) { s.HeaderDump = 1; });
    client.Configure([&](WebGetSettingsStruct &s) { s.ProgressLog = 1; });
    testsupport::ConsoleCapture console;
    ASSERT_EQ(1, client.Get(server.url("/t")));
    // Parts of log lines that must appear somewhere in the output, in any order. The 3000 bytes
    // are shown in units of 1024: 3000 / 1024 is 2.93, so "2.9k".
    for (const char *line :
         {"Phase changed from [Queued] to [Startup]", "Attempt 1 (of 1) : 0 [0]",
          "HTTP Return value [200][v1.0]", "WebGet Transfer [2.9k]", "Total Read [",
          "Successful (200)", "Connection close forced [1.0:0:]", "Total      : "}) {
        EXPECT_TRUE(console.Contains(line)) << line << "\n" << console.Text();
    }
}

TEST(WebGetMachine, RefusedConnectsUseEveryAttemptWithTheDelay) {
    nettest::RefusingPort refusing;
    // Without a port to refuse connections the rest would test nothing, so the test stops here.
    ASSERT_NE(0, refusing.port());
    int port = refusing.port();
    Client client;
    client.UseManualClock();
    client.Configure([](WebGetSettingsStruct &s) {
        s.Attempts = 5;
        s.RetryDelay = 5.0;
    });
    std::vector<double> starts;
    // Notes the clock at each call of the start callback, so the gaps between the entries are the
    // delays. Returning 1 lets the attempt go on.
    WebGet_SetStartCallback(client.w, &starts, [](WebGetStruct *, void *user) {
        static_cast<std::vector<double> *>(user)->push_back(ManualClock::now);
        return 1;
    });
    testsupport::ConsoleCapture console;
    // Each step moves the clock by 0.25 s: the retry delay is waited out on it.
    WebGet_SetURL(client.w, ("http://127.0.0.1:" + std::to_string(port) + "/x").c_str());
    // The condition is never true, so StepUntil runs until the request has ended and then returns
    // false. A delay of 5 s takes 20 steps of 0.25 s.
    EXPECT_FALSE(client.StepUntil([] {
        ManualClock::Advance(0.25);
        return false;
    }));
    EXPECT_EQ(0, client.w->Success);
    EXPECT_EQ(950, client.Status());
    EXPECT_EQ(SOCKET_ERROR_REFUSED, Socket_GetLastError(client.w->Socket));
    EXPECT_TRUE(console.Contains("Unable to connect [Connection refused]"));
    ASSERT_EQ(6u, starts.size()); // five attempts and the final check
    for (size_t i = 1; i < starts.size(); i++)
        EXPECT_GE(starts[i] - starts[i - 1], 5.0) << i;
}

TEST(WebGetMachine, StartCallbackRefusalAndStop) {
    Client client;
    // The owner may refuse before anything is sent; the result is 956, as for the other callbacks
    // that say no.
    WebGet_SetStartCallback(client.w, nullptr, [](WebGetStruct *, void *) { return 0; });
    EXPECT_EQ(0, client.Get("http://127.0.0.1:1/"));
    EXPECT_EQ(956, client.Status());
    WebGet_Stop(client.w);
    int phase = 0;
    WebGet_GetPhase(client.w, &phase);
    EXPECT_EQ(WEBGET_PHASE_IDLE, phase);
    EXPECT_STREQ("Idle", WebGet_PhaseName(phase));
    // A number without a phase of its own still gets a text, so the result can be printed without
    // a check.
    EXPECT_STREQ("Unknown", WebGet_PhaseName(14));
}

// 951 covers a name that can't be found and also a port above 65535, which is refused before any
// connect. 952 covers schemes the client can't use: ftp, and https as long as it is neither
// allowed nor given a transport.
TEST(WebGetMachine, LookupFailuresAndUnsupportedSchemes) {
    Client client;
    EXPECT_EQ(0, client.Get("http://no-such-host.invalid/"));
    EXPECT_EQ(951, client.Status());
    EXPECT_EQ(0, client.Get("http://127.0.0.1:70000/")); // port out of range
    EXPECT_EQ(951, client.Status());
    EXPECT_EQ(0, client.Get("https://127.0.0.1/"));
    EXPECT_EQ(952, client.Status());
    EXPECT_EQ(0, client.Get("ftp://127.0.0.1/"));
    EXPECT_EQ(952, client.Status());
}

// ---------------------------------------------------------------------------
// Text utilities
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(WebGetText, "threaded");

TEST(WebGetText, UrlFunctionsTable) {
    Client client;
    // ".." can't climb above the root: "/a/b/../../../x" gives "/x". The session part from ';' up
    // to the '?' is removed. The query stays as it is, even with "../" in it, and a URL without a
    // path gets none.
    const struct {
        const char *in, *out;
    } normalize[] = {
        {"http://h/a/./b/../c.txt", "http://h/a/c.txt"},
        {"http://h/a/b/../../../x", "http://h/x"},
        {"http://h/a;jsessionid=1?x=../y", "http://h/a?x=../y"},
        {"http://h", "http://h"},
        {"http://h/dir/.", "http://h/dir/"},
    };
    for (const auto &c : normalize) {
        // The function rewrites the text in place, so each literal is copied first.
        char buffer[256];
        Zyl_StrCopy(buffer, c.in, sizeof buffer);
        WebGet_NormalizePath(buffer, sizeof buffer);
        EXPECT_STREQ(c.out, buffer) << c.in;
    }

    WebGet_SetURL(client.w, "Example.COM\\dir\\file.bin?a\\b");
    EXPECT_STREQ("http://Example.COM/dir/file.bin?a\\b", client.w->URL);
    EXPECT_STREQ("example.com", client.w->Host);
    EXPECT_STREQ("http://Example.COM/dir/", client.w->BaseURL);
    EXPECT_STREQ("file.bin", client.w->FileName);

    // These results depend on the URL set above. A path from the root is joined to the lower-case
    // host, and its blank becomes '+'. "//cdn/y" takes over only the scheme. "sub/../z" is joined
    // to BaseURL, so the capitals of the host remain. "mailto:" has a scheme of its own and stays
    // unchanged.
    const struct {
        const char *location, *out;
    } absolute[] = {
        {"http://other/x", "http://other/x"},           {"mailto:me", "mailto:me"},
        {"/root file", "http://example.com/root+file"}, {"//cdn/y", "http://cdn/y"},
        {"sub/../z", "http://Example.COM/dir/z"},
    };
    for (const auto &c : absolute) {
        char buffer[256];
        EXPECT_EQ(1, WebGet_MakeAbsoluteURL(client.w, c.location, buffer, sizeof buffer));
        EXPECT_STREQ(c.out, buffer) << c.location;
    }

    char buffer[64];
    EXPECT_EQ(1, WebGet_EscapeURL(client.w, "a b\\c?d\\e f", buffer, sizeof buffer));
    EXPECT_STREQ("a%20b/c?d\\e%20f", buffer);
    // "a%20b" takes 5 characters and the final zero, so 4 bytes are too few and the call reports
    // 0.
    EXPECT_EQ(0, WebGet_EscapeURL(client.w, "a b", buffer, 4));
    // The length is passed because the input is bytes and not a text: 13 counts the byte 0xFF at
    // the end. A blank becomes '+', so a real '+' has to become %2B to stay distinct.
    EXPECT_EQ(1, WebGet_FormEncode("Az09*-._@ +&\xff", 13, buffer, sizeof buffer));
    EXPECT_STREQ("Az09*-._@+%2B%26%FF", buffer);
    // "%26%26" is 6 characters long and needs a seventh byte for the final zero.
    EXPECT_EQ(0, WebGet_FormEncode("&&", 2, buffer, 6));

    // The name is found without regard to case, and the blanks around the name and the value are
    // cut off.
    EXPECT_EQ(1, WebGet_FindListValue("a=1; Name = two ;c=3", "name", buffer, sizeof buffer));
    EXPECT_STREQ("two", buffer);
    EXPECT_EQ(0, WebGet_FindListValue("a=1", "b", buffer, sizeof buffer));
}

// Two codes may share a text: 206 from a server and the client's own 962 both read "Partial
// content". A code without a text of its own, such as 418, gets its number instead.
TEST(WebGetText, ResultTexts) {
    const struct {
        int code;
        const char *text;
    } cases[] = {{200, "OK"},
                 {404, "Object not found"},
                 {206, "Partial content"},
                 {962, "Partial content"},
                 {957, "Blocked redirection"},
                 {961, "Timeout on I/O"},
                 {500, "Internal server error"},
                 {416, "Range not satisfiable"},
                 {429, "Too many requests"},
                 {504, "Gateway timeout"},
                 {418, "HTTP status 418"},
                 {599, "HTTP status 599"}};
    for (const auto &c : cases) {
        char text[64];
        WebGet_ResultText(c.code, text, sizeof text);
        EXPECT_STREQ(c.text, text);
    }
}

// ---------------------------------------------------------------------------
// nginx
// ---------------------------------------------------------------------------

const char *kNginxLocations = R"(
    location /chunked/ { ssi on; ssi_types *; }
    location = /r301 { return 301 /files/data.bin; }
    location = /r302 { return 302 /files/data.bin; }
    location = /r307 { return 307 /r302; }
    location = /setcookie { add_header Set-Cookie "k=v1; Path=/"; return 200 "set"; }
    location = /echocookie { return 200 "[$http_cookie]"; }
    location = /connection { return 200 "$connection"; }
    location /gappy/ { limit_rate_after 2k; limit_rate 1; }
)";

class WebGetNginx : public ::testing::Test {
  protected:
    // Runs before each test, as GoogleTest makes a new fixture object every time, so each test has
    // its own nginx and files. A machine on which the server can't be started skips the test, and
    // that is checked before the root folder is used.
    void SetUp() override {
        server_ = std::make_unique<NginxServer>(kNginxLocations);
        if (!server_->ok())
            PORTICO_SKIP_FOR_MACHINE(server_->error());
        // 1 MiB with a fixed seed, so the expected bytes are the same in every run.
        data_ = RandomBytes(1 << 20, 20261210);
        std::string root = server_->root();
        for (const char *dir : {"/files", "/chunked", "/gappy"})
            mkdir((root + dir).c_str(), 0755);
        testsupport::WriteFile(root + "/files/data.bin", data_);
        // With ssi on nginx may change the text while sending and so can't announce a length; to
        // an HTTP/1.1 client it sends chunks.
        testsupport::WriteFile(root + "/chunked/page.txt", data_.substr(0, 300000));
        // 2048 of the 8192 bytes come at once. The other 6144 would take more than an hour and a
        // half at a byte a second, so the body can't end within the test.
        testsupport::WriteFile(root + "/gappy/file.bin", data_.substr(0, 8192));
    }
    // A pointer, because the server is started in SetUp and not when the fixture is constructed.
    std::unique_ptr<NginxServer> server_;
    std::string data_;
};

PORTICO_SUITE_LABELS(WebGetNginx, "threaded");

TEST_F(WebGetNginx, WholeFileRangesAndHead) {
    Client client;
    ASSERT_EQ(1, client.Get(server_->url("/files/data.bin")));
    // Digests keep the message short when a comparison of 1 MiB fails.
    EXPECT_EQ(testsupport::Sha1Hex(data_), testsupport::Sha1Hex(client.Content()));
    EXPECT_EQ(1, client.w->AcceptRanges);

    // Both ends are included: 100 to 199 is 100 bytes.
    WebGet_SetRange(client.w, 100, 199);
    ASSERT_EQ(1, client.Get(server_->url("/files/data.bin")));
    EXPECT_EQ(206, client.Status());
    EXPECT_EQ(data_.substr(100, 100), client.Content());

    // An explicit range is sent even when it is the first byte alone.
    ASSERT_EQ(1, WebGet_SetByteRange(client.w, 0, 0));
    ASSERT_EQ(1, client.Get(server_->url("/files/data.bin")));
    EXPECT_EQ(206, client.Status());
    EXPECT_EQ(data_.substr(0, 1), client.Content());
    // An end before the start is refused.
    EXPECT_EQ(0, WebGet_SetByteRange(client.w, 5, 4));

    // An end of 0 means "up to the end of the file" here, 48576 bytes of the 1048576. That is why
    // the first byte alone needs WebGet_SetByteRange.
    WebGet_SetRange(client.w, 1000000, 0);
    ASSERT_EQ(1, client.Get(server_->url("/files/data.bin")));
    EXPECT_EQ(206, client.Status());
    EXPECT_EQ(testsupport::Sha1Hex(data_.substr(1000000)), testsupport::Sha1Hex(client.Content()));

    // The range was used up by the request before, so HEAD reports the length of the whole file.
    WebGet_SetRequestType(client.w, WEBGET_HEAD);
    ASSERT_EQ(1, client.Get(server_->url("/files/data.bin")));
    EXPECT_EQ("", client.Content());
    int64_t length = 0;
    EXPECT_EQ(1, WebGet_GetContentLength(client.w, &length));
    EXPECT_EQ((int64_t)data_.size(), length);

    // The request type stays set from one request to the next, unlike the range, and has to be put
    // back.
    WebGet_SetRequestType(client.w, WEBGET_GET);
    EXPECT_EQ(0, client.Get(server_->url("/files/missing.bin")));
    EXPECT_EQ(404, client.Status());
}

TEST_F(WebGetNginx, ChunkedReplyOverKeepAlive) {
    Client client;
    // Keep-alive also raises the version to 1.1, which the server needs to see before it answers
    // in chunks.
    WebGet_SetKeepAlive(client.w, 1);
    ASSERT_EQ(1, client.Get(server_->url("/chunked/page.txt")));
    EXPECT_EQ(1, client.w->Chunked);
    EXPECT_EQ(testsupport::Sha1Hex(data_.substr(0, 300000)),
              testsupport::Sha1Hex(client.Content()));
    int64_t length = 0;
    // A chunked reply has no Content-Length, so there is no length to give even after the whole
    // body has arrived.
    EXPECT_EQ(0, WebGet_GetContentLength(client.w, &length));
    // The chunk framing was consumed to its end: the connection carries on.
    ASSERT_EQ(1, client.Get(server_->url("/chunked/page.txt")));
    EXPECT_EQ(1, client.w->ConnectionCount);
    EXPECT_EQ(testsupport::Sha1Hex(data_.substr(0, 300000)),
              testsupport::Sha1Hex(client.Content()));
}

TEST_F(WebGetNginx, RedirectsOfEachKind) {
    for (const char *path : {"/r301", "/r302", "/r307"}) {
        SCOPED_TRACE(path);
        Client client;
        ASSERT_EQ(1, client.Get(server_->url(path)));
        EXPECT_EQ(200, client.Status());
        EXPECT_EQ(testsupport::Sha1Hex(data_), testsupport::Sha1Hex(client.Content()));
        // "/r307" leads to "/r302" and from there to the file, so it counts 2 redirects.
        EXPECT_EQ(std::string(path) == "/r307" ? 2 : 1, client.w->Redirects);
        // CurrentURL is the address the content came from in the end, not the one asked for.
        EXPECT_EQ(server_->url("/files/data.bin"), std::string(client.w->CurrentURL));
    }
}

// The first request shows that a new client sends no cookie: the brackets are empty. The cookie
// set by the second reply has the path "/", so it also goes to "/echocookie".
TEST_F(WebGetNginx, CookiesComeBack) {
    Client client;
    ASSERT_EQ(1, client.Get(server_->url("/echocookie")));
    EXPECT_EQ("[]", client.Content());
    ASSERT_EQ(1, client.Get(server_->url("/setcookie")));
    ASSERT_EQ(1, client.Get(server_->url("/echocookie")));
    EXPECT_EQ("[k=v1]", client.Content());
}

// nginx answers with the serial number of the connection, so equal texts mean the same connection.
// The client's own count is checked beside it.
TEST_F(WebGetNginx, KeepAliveReusesOneConnection) {
    Client client;
    WebGet_SetKeepAlive(client.w, 1);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(1, client.Get(server_->url("/connection")));
        ids.push_back(client.Content());
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(1, client.w->ConnectionCount);

    // Without keep-alive every request has a connection of its own.
    WebGet_SetKeepAlive(client.w, 0);
    ASSERT_EQ(1, client.Get(server_->url("/connection")));
    ASSERT_EQ(1, client.Get(server_->url("/connection")));
    // One from before and two new ones: even the first request after the switch did not use the
    // connection that had been kept.
    EXPECT_EQ(3, client.w->ConnectionCount);
}

TEST_F(WebGetNginx, RateLimitedBodyWithPausesPastTheIdleTimeout) {
    // nginx sends the first 2 KiB, then about a byte a second. On the test's
    // clock each round is 16 s: a round in which no byte came ends the body.
    Client gappy;
    gappy.UseManualClock();
    WebGet_SetURL(gappy.w, server_->url("/gappy/file.bin").c_str());
    // The clock stands still until the first 2048 bytes are in, so no time-out can come before
    // them.
    ASSERT_TRUE(gappy.StepUntil([&] { return gappy.w->ContentCount >= 2048; }));
    testsupport::ConsoleCapture console;
    // Each round makes a step and then moves the clock past the 15 s limit. A byte that arrived in
    // between starts the pause anew, so the number of rounds varies. Step returns 0 once the
    // request has ended.
    for (int round = 0; round < 30 && gappy.Step(); round++)
        ManualClock::Advance(16.0);
    EXPECT_EQ(0, gappy.Finish());
    EXPECT_EQ(961, gappy.Status());
    EXPECT_TRUE(console.Contains("WebGet timeout on socket IO for request"));
    EXPECT_GE(gappy.w->ContentCount, 2048);
}

} // namespace
