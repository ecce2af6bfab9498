// The transport layer over real sockets on 127.0.0.1: TCP and reliable-UDP
// echoes through the wrappers, waits over descriptors above 1024, a refused
// connect, writes to a reset peer, datagrams, what a traffic wait found, and
// the fatal type checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/transport.h"
#include "engine/transport_internal.h"
#include "net/socket.h"
#include "net/udt.h"
#include "tests/engine/transport_support.h"
#include "tests/support/leak_check.h"
#include "tests/support/support.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// The transport has a type and handle but is not open yet. The caller owns it and releases it with
// Transport_Destroy.
TransportStruct *Make(int type) {
    TransportStruct *t = nullptr;
    Transport_Create(&t);
    EXPECT_EQ(1, Transport_SetType(t, type));
    return t;
}

// An open, bound, listening transport on a free port of 127.0.0.1.
TransportStruct *Listen(int type, int *port) {
    // Address reuse must be set between open and bind, as it affects the bind. Binding to port 0
    // lets the system pick a free port, so the real number can be read back only afterwards,
    // through GetSockName.
    TransportStruct *t = Make(type);
    EXPECT_EQ(1, Transport_Open(t));
    EXPECT_EQ(1, Transport_SetReuseAddress(t));
    EXPECT_EQ(1, Transport_Bind(t, kLoopback, 0));
    EXPECT_EQ(1, Transport_SetBacklog(t));
    EXPECT_EQ(1, Transport_Listen(t));
    uint8_t address[4];
    EXPECT_EQ(1, Transport_GetSockName(t, address, port));
    return t;
}

// Waits (up to 10 s) until t is readable or, with `writable`, writable; 1 when it is.
int WaitReady(TransportStruct *t, TransportSelectStruct *set, bool writable) {
    // The set is bound to the transport's type before anything is added, because adding a member
    // of another type ends the program. Binding and clearing on each call lets one set serve
    // different transports in turn. A time-out counts as a successful wait with `ready` at 0, so
    // the result here rests on the count and on the membership test, not on what the wait returns.
    int type = 0;
    Transport_GetType(t, &type);
    TransportSelect_Bind(set, type);
    Transport_SelectClear(set);
    Transport_SelectAdd(t, set);
    int ready = 0;
    Transport_Wait(writable ? nullptr : set, writable ? set : nullptr, nullptr, 10000, &ready);
    return ready > 0 && Transport_SelectIsSet(t, set);
}

// Before an accept or a read.
int WaitReadable(TransportStruct *t, TransportSelectStruct *set) {
    return WaitReady(t, set, false);
}

// The outcome is dropped: after a time-out the caller simply tries the write again, and its own
// limit on rounds ends the attempts.
void WaitWritable(TransportStruct *t, TransportSelectStruct *set) {
    WaitReady(t, set, true);
}

// Sends all bytes, waiting whenever the transport would block.
void SendAll(TransportStruct *t, const std::string &bytes) {
    TransportSelectStruct *set = nullptr;
    TransportSelect_Create(&set);
    size_t done = 0;
    // A write may take part of what it is offered, so the next round starts at `done`. A
    // successful write of 0 bytes means there is no room at the moment, and waiting then avoids a
    // busy loop. The limit on rounds keeps a stuck peer from holding the test for good.
    for (int rounds = 0; done < bytes.size() && rounds < 10000; rounds++) {
        int written = 0;
        ASSERT_EQ(1, Transport_Write(t, bytes.data() + done, (int)(bytes.size() - done), &written))
            << Transport_GetLastErrorString(t);
        done += (size_t)written;
        if (written == 0)
            WaitWritable(t, set);
    }
    TransportSelect_Destroy(&set);
    // Catches the case where the rounds ran out with bytes left. A failed ASSERT leaves this
    // helper only; the calling test continues.
    ASSERT_EQ(bytes.size(), done);
}

// Ends early when nothing arrives within the wait or a read fails, and returns what it has, so
// callers compare the result with what they expect. A read is bounded by the buffer, not by the
// bytes still wanted: data queued beyond `size` could come along, so a test lets the peer send
// exactly the bytes it then asks for.
std::string ReceiveAll(TransportStruct *t, TransportSelectStruct *set, size_t size) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < size && WaitReadable(t, set)) {
        int count = 0;
        if (Transport_Read(t, buffer, sizeof buffer, &count) != 1)
            break;
        bytes.append(buffer, (size_t)count);
    }
    return bytes;
}

// Connects a client to the listener and accepts the other end.
void ConnectPair(int type, TransportStruct *listener, int port, TransportStruct **client,
                 TransportStruct **server, TransportSelectStruct *set) {
    *client = Make(type);
    // The connect runs before the client is switched over below, so it has finished when it
    // returns. It needs no accept at that point: over TCP the system completes the connection and
    // queues it on the listener, which lets a single thread play both sides.
    ASSERT_EQ(1, Transport_Open(*client));
    ASSERT_EQ(1, Transport_Connect(*client, kLoopback, port))
        << Transport_GetLastErrorString(*client);
    // After this call an operation that cannot proceed returns at once instead of waiting, as the
    // accept without a pending connection in TypesNamesAndHandles shows. The wait that follows is
    // therefore needed before the accept.
    ASSERT_EQ(1, Transport_SetBlocking(listener));
    // The listener turns readable once a connection waits to be accepted.
    ASSERT_TRUE(WaitReadable(listener, set));
    ASSERT_EQ(1, Transport_Accept(listener, server));
    // An accept with nothing pending also returns 1 but hands back no transport, so the pointer
    // has to be checked as well.
    ASSERT_NE(nullptr, *server);
    EXPECT_EQ(1, Transport_IsAccepted(*server));
    EXPECT_EQ(0, Transport_IsAccepted(*client));
    ASSERT_EQ(1, Transport_SetBlocking(*server));
    ASSERT_EQ(1, Transport_SetBlocking(*client));
}

// The parameter is the transport type, so one body runs over both plain TCP and reliable UDP.
class TransportEcho : public ::testing::TestWithParam<int> {};

PORTICO_SUITE_LABELS(TransportEcho, "threaded");

TEST_P(TransportEcho, EchoesThroughTheWrappers) {
    enginetest::StartTransports();
    int type = GetParam();
    int port = 0;
    TransportStruct *listener = Listen(type, &port);
    TransportSelectStruct *set = nullptr;
    TransportSelect_Create(&set);
    TransportStruct *client = nullptr, *server = nullptr;
    ConnectPair(type, listener, port, &client, &server, set);

    // The pattern makes shifted data visible. Since 7 * 256 vanishes in a byte, i * 7 alone would
    // repeat every 256 bytes; adding i / 251 moves it on, so position 0 holds 0 and position 256
    // holds 1. A lost or doubled block of 256 bytes would show.
    std::string message;
    for (int i = 0; i < 200000; i++)
        message.push_back((char)(i * 7 + i / 251));
    // The whole message is sent before the other end reads, in one thread. The buffers of the two
    // ends have to hold these 200,000 bytes; a much larger message would leave SendAll waiting for
    // room that nobody makes.
    SendAll(client, message);
    std::string got = ReceiveAll(server, set, message.size());
    ASSERT_EQ(message.size(), got.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
    EXPECT_TRUE(got == message);
    SendAll(server, got);
    EXPECT_TRUE(ReceiveAll(client, set, message.size()) == message);
    // A gather write: head then body, as one stream of bytes; the rest of what
    // the transport did not take follows through plain writes.
    const std::string head = "header", body = message.substr(0, 5000);
    int written = 0;
    ASSERT_EQ(1, Transport_WriteGather(client, head.data(), (int)head.size(), body.data(),
                                       (int)body.size(), &written));
    // Must hold before the cast: a negative count would turn into a huge offset and substr would
    // throw.
    ASSERT_GE(written, 0);
    // The split can fall anywhere. If 3 bytes were taken, the rest starts in the middle of
    // "header"; if all 5,006 were, substr yields an empty string and SendAll has nothing to do.
    SendAll(client, (head + body).substr((size_t)written));
    EXPECT_TRUE(ReceiveAll(server, set, head.size() + body.size()) == head + body);

    uint8_t address[4];
    int peerPort = 0, localPort = 0;
    // Both ends have to agree: the client's peer is the listening port, and the server's remote
    // port is the client's local one.
    ASSERT_EQ(1, Transport_GetPeerName(client, address, &peerPort));
    EXPECT_EQ(port, peerPort);
    ASSERT_EQ(1, Transport_GetRemoteAddress(server, address, &peerPort));
    ASSERT_EQ(1, Transport_GetSockName(client, address, &localPort));
    EXPECT_EQ(localPort, peerPort);
    char text[TRANSPORT_ADDRESS_STRING_SIZE];
    ASSERT_EQ(1, Transport_GetAddressString(client, text));
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), text);
    double receive = -1, send = -1;
    EXPECT_EQ(1, Transport_GetCurrentRates(client, &receive, &send));
    EXPECT_EQ(1, Transport_SetRateLimits(client, 0, 0));

    // Destroying works on a transport that is already closed, like the client, as well as on the
    // open server and listener.
    Transport_Close(client);
    Transport_Destroy(&client);
    Transport_Destroy(&server);
    Transport_Destroy(&listener);
    TransportSelect_Destroy(&set);
    EXPECT_EQ(nullptr, set);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, TransportEcho,
                         ::testing::Values(TRANSPORT_TYPE_NORMAL, TRANSPORT_TYPE_UDT));

PORTICO_SUITE_LABELS(Transport, "threaded");

// A select() bit set ends at descriptor 1023 on the usual platforms, so a wait built on it could
// not watch these sockets. The system hands out the lowest free number, and 1,100 open files push
// the sockets created afterwards above that mark.
TEST(Transport, WaitsOverDescriptorsAbove1024) {
    enginetest::StartTransports();
    std::vector<int> filler;
    filler.reserve(1100);
    for (int i = 0; i < 1100; i++)
        filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // An open beyond the process's descriptor limit returns -1, so this also stops the test where
    // the limit is too low to prove anything.
    ASSERT_GT(filler.back(), 1024);
    int port = 0;
    TransportStruct *listener = Listen(TRANSPORT_TYPE_NORMAL, &port);
    TransportSelectStruct *set = nullptr;
    TransportSelect_Create(&set);
    TransportStruct *client = nullptr, *server = nullptr;
    ConnectPair(TRANSPORT_TYPE_NORMAL, listener, port, &client, &server, set);
    EXPECT_GT(enginetest::TransportFd(server), 1024);

    // Nothing to read yet: the wait times out with no member ready.
    Transport_SelectClear(set);
    // The set is still bound to the plain type from the waits in ConnectPair, so it can take the
    // server directly. The new write set further down has to be bound first.
    Transport_SelectAdd(server, set);
    int ready = -1;
    // With a time-out of 0 the wait polls once. `ready` starts at -1 to show that the count is
    // really written.
    ASSERT_EQ(1, Transport_Wait(set, nullptr, nullptr, 0, &ready));
    EXPECT_EQ(0, ready);
    SendAll(client, "ping");
    EXPECT_EQ("ping", ReceiveAll(server, set, 4));
    // The write set reports the client writable.
    TransportSelectStruct *writeSet = nullptr;
    TransportSelect_Create(&writeSet);
    TransportSelect_Bind(writeSet, TRANSPORT_TYPE_NORMAL);
    Transport_SelectAdd(client, writeSet);
    Transport_SelectClear(set);
    // The read set was just emptied, so the single ready member can only be the client in the
    // write set. A wait accepts both sets together because they are bound to the same type.
    ASSERT_EQ(1, Transport_Wait(set, writeSet, nullptr, 1000, &ready));
    EXPECT_EQ(1, ready);
    EXPECT_NE(0, Transport_SelectIsSet(client, writeSet));
    int capacity = 0;
    Transport_SelectGetCapacity(set, &capacity);
    EXPECT_EQ(64, capacity);

    Transport_Destroy(&client);
    Transport_Destroy(&server);
    Transport_Destroy(&listener);
    TransportSelect_Destroy(&set);
    TransportSelect_Destroy(&writeSet);
    // Gives the low numbers back, since later tests run in the same process.
    for (int fd : filler)
        close(fd);
}

TEST(Transport, RefusedConnectFails) {
    enginetest::StartTransports();
    int port = 0;
    // A port that was bound a moment ago is very likely free once the listener is gone, while a
    // fixed number might be in use by another program.
    TransportStruct *gone = Listen(TRANSPORT_TYPE_NORMAL, &port);
    Transport_Destroy(&gone); // nothing listens on the port now
    TransportStruct *client = Make(TRANSPORT_TYPE_NORMAL);
    ASSERT_EQ(1, Transport_Open(client));
    EXPECT_EQ(0, Transport_Connect(client, kLoopback, port));
    EXPECT_EQ(SOCKET_ERROR_REFUSED, Transport_GetLastError(client));
    EXPECT_STRNE("", Transport_GetLastErrorString(client));
    Transport_Destroy(&client);
}

// What a traffic wait found of a transport holds for that wait and the socket
// it watched only: the swarm takes it for a poll of connections in set-up, so
// a socket opened since (the next connection type of the same address), or a
// later wait, must not inherit it, whatever descriptor number comes back.
TEST(Transport, AWaitsFindingsHoldForThatWaitAndSocketAlone) {
    enginetest::StartTransports();
    int port = 0;
    // The connection is never accepted here. The system completes it on the listener's queue,
    // which is enough for a connected client that has received nothing.
    TransportStruct *listener = Listen(TRANSPORT_TYPE_NORMAL, &port);
    TransportStruct *client = Make(TRANSPORT_TYPE_NORMAL);
    ASSERT_EQ(1, Transport_Open(client));
    ASSERT_EQ(1, Transport_Connect(client, kLoopback, port));
    SocketPollStruct *poll = nullptr;
    ASSERT_EQ(1, SocketPoll_Create(&poll));
    // `at` is the client's place in the poll, and the queries after the wait use it to ask for
    // this entry.
    int at = -1, ready = 0;
    ASSERT_EQ(1, Transport_PollAdd(client, poll, SOCKET_POLL_READ, &at));
    ASSERT_EQ(1, SocketPoll_Wait(poll, 0, &ready));
    EXPECT_EQ(0, ready); // nothing sent to the client
    EXPECT_EQ(SOCKET_POLL_READ, SocketPoll_GetWatched(poll, at));
    // Stores the result under the wait's number, here 7, which a later question has to name again.
    ASSERT_EQ(1, Transport_NoteWait(client, 7, SocketPoll_GetWatched(poll, at),
                                    SocketPoll_GetReady(poll, at)));
    int watched = -1, found = -1;
    // The return value says whether there is a finding at all; `found` may still be 0. That
    // separates "watched, nothing there" from "not part of that wait".
    EXPECT_EQ(1, Transport_GetWaitFound(client, 7, &watched, &found));
    EXPECT_EQ(SOCKET_POLL_READ, watched);
    EXPECT_EQ(0, found);
    EXPECT_EQ(0, Transport_GetWaitFound(client, 8, &watched, &found)) << "a later wait";
    // Listed twice in one wait: what either listing found.
    ASSERT_EQ(1, Transport_NoteWait(client, 7, SOCKET_POLL_WRITE, SOCKET_POLL_WRITE));
    // The second note is merged into the first instead of replacing it: read is still among the
    // watched events although it was noted earlier, and found is 0 joined with write.
    EXPECT_EQ(1, Transport_GetWaitFound(client, 7, &watched, &found));
    EXPECT_EQ(SOCKET_POLL_READ | SOCKET_POLL_WRITE, watched);
    EXPECT_EQ(SOCKET_POLL_WRITE, found);
    // The same transport on a new socket, most likely on the same number.
    ASSERT_EQ(1, Transport_Close(client));
    EXPECT_EQ(0, Transport_GetWaitFound(client, 7, &watched, &found)) << "closed";
    ASSERT_EQ(1, Transport_Open(client));
    // The system reuses the lowest free number, so the new socket usually has the old one's
    // descriptor. Matching by number would revive the old finding; closing the transport must drop
    // it.
    EXPECT_EQ(0, Transport_GetWaitFound(client, 7, &watched, &found)) << "a socket opened since";
    // A reliable-UDP transport is in no wait of the list.
    TransportStruct *udt = Make(TRANSPORT_TYPE_UDT);
    ASSERT_EQ(1, Transport_Open(udt));
    // The refusal is reported with 0 and nothing is stored, so the query after it finds nothing
    // either.
    EXPECT_EQ(0, Transport_NoteWait(udt, 7, SOCKET_POLL_READ, 0));
    EXPECT_EQ(0, Transport_GetWaitFound(udt, 7, &watched, &found));
    Transport_Destroy(&udt);
    SocketPoll_Destroy(&poll);
    Transport_Destroy(&client);
    Transport_Destroy(&listener);
}

TEST(Transport, WriteToAResetPeerFailsWithoutASignal) {
    enginetest::StartTransports();
    int port = 0;
    TransportStruct *listener = Listen(TRANSPORT_TYPE_NORMAL, &port);
    TransportSelectStruct *set = nullptr;
    TransportSelect_Create(&set);
    TransportStruct *client = nullptr, *server = nullptr;
    ConnectPair(TRANSPORT_TYPE_NORMAL, listener, port, &client, &server, set);
    // Linger 0 makes the close send a reset.
    ASSERT_EQ(1, Transport_Ops[0].SetLinger(server->Handle, 1, 0));
    // Sends the reset prepared by the linger setting. That setting goes through the operations
    // table, which takes the inner handle, not the transport.
    Transport_Close(server);
    std::string block(65536, 'x');
    int result = 1;
    // The first writes may still succeed if the reset has not been noticed, so writing goes on
    // until one fails. A write to a broken connection raises SIGPIPE by default, which would end
    // the test program; getting past this loop is therefore part of the check.
    for (int i = 0; i < 1000 && result == 1; i++) {
        int written = 0;
        result = Transport_Write(client, block.data(), (int)block.size(), &written);
        if (result == 1 && written == 0)
            WaitWritable(client, set);
    }
    EXPECT_EQ(0, result);
    int error = Transport_GetLastError(client);
    EXPECT_TRUE(error == SOCKET_ERROR_RESET || error == SOCKET_ERROR_ABORTED) << error;
    Transport_Destroy(&client);
    Transport_Destroy(&server);
    Transport_Destroy(&listener);
    TransportSelect_Destroy(&set);
}

TEST(Transport, DatagramsOfAnAdoptedPlainSocket) {
    enginetest::StartTransports();
    SocketStruct *a = nullptr, *b = nullptr;
    Socket_Create(&a);
    Socket_Create(&b);
    ASSERT_EQ(1, Socket_Open(a, SOCKET_PROTOCOL_UDP));
    ASSERT_EQ(1, Socket_Open(b, SOCKET_PROTOCOL_UDP));
    // Only the receiver needs a port in advance. The system gives the unbound sender one with its
    // first datagram, which is why the receiver sees a source port above 0.
    ASSERT_EQ(1, Socket_Bind(b, kLoopback, 0));
    uint8_t address[4];
    int portB = 0;
    Socket_GetSockName(b, address, &portB);
    TransportStruct *ta = Make(TRANSPORT_TYPE_NORMAL);
    TransportStruct *tb = Make(TRANSPORT_TYPE_NORMAL);
    // Attaching hands the socket over: `a` is released along with its transport and not destroyed
    // here. `b` is detached before its transport goes, so it stays open and the test has to
    // destroy it.
    ASSERT_EQ(1, Transport_AttachSocket(ta, a));
    ASSERT_EQ(1, Transport_AttachSocket(tb, b));
    int protocol = 0;
    // The protocol comes from the adopted socket, not from the transport's type, which is the same
    // one used for TCP.
    Transport_GetProtocol(ta, &protocol);
    EXPECT_EQ(SOCKET_PROTOCOL_UDP, protocol);
    int sent = 0;
    ASSERT_EQ(1, Transport_WriteTo(ta, kLoopback, portB, "punch", 5, &sent));
    EXPECT_EQ(5, sent);
    char buffer[16];
    int port = 0, received = 0;
    ASSERT_EQ(1, Transport_ReadFrom(tb, address, &port, buffer, sizeof buffer, &received));
    // The datagram carries 5 bytes and no terminator, so the string is built from the received
    // count.
    EXPECT_EQ("punch", std::string(buffer, (size_t)received));
    EXPECT_GT(port, 0);
    // A detached socket is left to its new owner.
    Transport_DetachSocket(tb);
    Transport_Destroy(&tb);
    EXPECT_EQ(1, Socket_IsOpen(b));
    Socket_Destroy(&b);
    Transport_Destroy(&ta);
}

TEST(Transport, TypesNamesAndHandles) {
    enginetest::StartTransports();
    TransportStruct *t = nullptr;
    Transport_Create(&t);
    char name[8];
    EXPECT_EQ(0, Transport_GetName(t, name, sizeof name));
    Transport_SetType(t, TRANSPORT_TYPE_UDT);
    void *handle = t->Handle;
    EXPECT_EQ(1, Transport_SetType(t, TRANSPORT_TYPE_UDT)); // same type keeps the handle
    EXPECT_EQ(handle, t->Handle);
    Transport_GetName(t, name, sizeof name);
    EXPECT_STREQ("UDT", name);
    int protocol = 0;
    EXPECT_EQ(1, Transport_GetProtocol(t, &protocol));
    EXPECT_EQ(1, protocol);
    void *udt = nullptr;
    EXPECT_EQ(1, Transport_GetUDTSocket(t, &udt));
    EXPECT_EQ(handle, udt);
    // The value 1 is a marker that is never dereferenced. It shows that the failing call
    // overwrites the pointer with null instead of leaving it as it was. The accept below uses the
    // same trick.
    SocketStruct *socket = reinterpret_cast<SocketStruct *>(1);
    EXPECT_EQ(0, Transport_GetSocket(t, &socket)); // not a plain socket
    EXPECT_EQ(nullptr, socket);
    SocketStruct *plain = nullptr;
    Socket_Create(&plain);
    EXPECT_EQ(0, Transport_AttachSocket(t, plain)); // plain sockets only
    // The refused attach did not take the socket, so it is still the test's to destroy.
    Socket_Destroy(&plain);

    // A non-blocking listener with nothing pending: success and no record.
    EXPECT_EQ(1, Transport_Open(t));
    EXPECT_EQ(1, Transport_Bind(t, kLoopback, 0));
    EXPECT_EQ(1, Transport_Listen(t));
    EXPECT_EQ(1, Transport_SetBlocking(t));
    TransportStruct *accepted = reinterpret_cast<TransportStruct *>(1);
    // The result alone does not tell whether a connection came in; callers have to look at the
    // pointer.
    EXPECT_EQ(1, Transport_Accept(t, &accepted));
    EXPECT_EQ(nullptr, accepted);

    Transport_SetType(t, TRANSPORT_TYPE_NORMAL); // a new type: a fresh handle
    // The listener opened above went with the old handle, so the transport is closed again and the
    // earlier `handle` must not be used from here on.
    EXPECT_EQ(0, Transport_IsOpen(t));
    // A size of 4 leaves room for three characters and the terminator, so the name is cut off but
    // still ended properly.
    Transport_GetName(t, name, 4);
    EXPECT_STREQ("Nor", name);
    EXPECT_EQ(0, Transport_GetUDTSocket(t, &udt));
    EXPECT_EQ(1, Transport_GetSocket(t, &socket));
    EXPECT_EQ(t->Handle, socket);
    Transport_Destroy(&t);
    EXPECT_EQ(nullptr, t);

    const uint8_t a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t b[12];
    memcpy(b, a, sizeof b);
    EXPECT_EQ(1, Transport_SameBinding(a, b));
    // Changes the last byte alone, which shows that the comparison runs through all twelve.
    b[11] = 0;
    EXPECT_EQ(0, Transport_SameBinding(a, b));
}

// Each EXPECT_DEATH runs its call in a child process, so the objects here survive and can be
// shared by the checks and released at the end. The transport is never opened; the messages name
// its type, 2 for reliable UDP against 1 for a plain set.
TEST(TransportDeath, MisuseIsFatal) {
    enginetest::StartTransports();
    TransportStruct *udt = Make(TRANSPORT_TYPE_UDT);
    TransportSelectStruct *plainSet = nullptr, *udtSet = nullptr;
    TransportSelect_Create(&plainSet);
    TransportSelect_Create(&udtSet);
    TransportSelect_Bind(plainSet, TRANSPORT_TYPE_NORMAL);
    TransportSelect_Bind(udtSet, TRANSPORT_TYPE_UDT);
    int ready = 0, sent = 0;
    EXPECT_DEATH(Transport_Wait(plainSet, udtSet, nullptr, 0, &ready),
                 "Transport type mismatch in wait");
    EXPECT_DEATH(Transport_SelectAdd(udt, plainSet), "Transport type mismatch \\(2 != 1\\)");
    EXPECT_DEATH(Transport_WriteTo(udt, kLoopback, 1, "x", 1, &sent),
                 "Plain-socket call on a transport that is not an open plain socket \\(type 2\\)");
    EXPECT_DEATH(Transport_SetType(udt, 3), "Unknown transport type 3");
    EXPECT_DEATH(Transport_Wait(nullptr, nullptr, nullptr, 0, &ready),
                 "Transport_Wait\\(\\) without a read or a write set");
    Transport_Destroy(&udt);
    TransportSelect_Destroy(&plainSet);
    TransportSelect_Destroy(&udtSet);
}

// Runs in a process of its own. The other tests share layers that stay up for the life of the test
// program, and a shut-down there would take them away from the tests that follow.
PORTICO_TEST_CHILD(transport_start_stop) {
    Transport_Startup();
    TransportStruct *t = Make(TRANSPORT_TYPE_UDT);
    Transport_Destroy(&t);
    Transport_Shutdown();
    return 0;
}

TEST(Transport, StartsAndStopsBothLayers) {
    // The name has to match the one given to PORTICO_TEST_CHILD. A crash while stopping the layers
    // shows up as a result other than 0.
    pid_t child = testsupport::SpawnChild("transport_start_stop", {});
    EXPECT_EQ(0, testsupport::WaitChild(child));
}

} // namespace
