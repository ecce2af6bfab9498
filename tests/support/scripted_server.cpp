// Scripted TCP server for network tests (see scripted_server.h).
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

namespace {

// Accepts connections one after another on its own thread and hands each to the test's handler,
// which must return before the next is taken. The thread stores its server in tCurrent before the
// loop, so ReadRequest can record a request although a connection holds no pointer to its server.
// Recorded requests are shared with the test's thread under mutex_. A byte written to a pipe ends
// the loop, and the destructor joins the thread before it closes the descriptors polled there.
thread_local ScriptedServer *tCurrent = nullptr;

size_t BodyLength(const std::string &head) {
    std::string lower = head;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    // The leading line break keeps a longer name such as "x-content-length:" from matching. The
    // searched text is 16 characters long, so the number is read from at + 16.
    size_t at = lower.find("\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return (size_t)strtoull(lower.c_str() + at + 16, nullptr, 10);
}

} // namespace

void SetCurrentServer(ScriptedServer *server) {
    tCurrent = server;
}

std::string ScriptedConnection::ReadSome(int ms, size_t limit) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            break;
        ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, limit - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buffer, (size_t)n);
        // Only the first poll waits. Later rounds take what has already arrived and then return.
        ms = 0;
    }
    return out;
}

std::string ScriptedConnection::ReadRequest() {
    // Starts with what the previous call read too much, so requests sent back to back are split
    // correctly.
    std::string data = pending_;
    pending_.clear();
    char buffer[16384];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return "";
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        data.append(buffer, (size_t)n);
    }
    // With the blank line at 40 and a Content-Length of 10, total is 40 + 4 + 10 = 54. If 60 bytes
    // were read, the last 6 wait in pending_.
    size_t total = end + 4 + BodyLength(data.substr(0, end + 4));
    while (data.size() < total) {
        struct pollfd p = {fd_, POLLIN, 0};
        // A body cut short is still recorded and returned as far as it came, unlike an incomplete
        // head, which gives an empty string.
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, (size_t)n);
    }
    if (data.size() > total) {
        pending_ = data.substr(total);
        data.resize(total);
    }
    if (tCurrent != nullptr)
        tCurrent->Record(data);
    return data;
}

bool ScriptedConnection::Send(const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return. Otherwise SIGPIPE could end
        // the test program.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += (size_t)n;
    }
    return true;
}

void ScriptedConnection::Close() {
    if (fd_ >= 0)
        close(fd_);
    // Lets Run call Close again after a handler has already closed the connection.
    fd_ = -1;
}

ScriptedServer::ScriptedServer(Handler handler) : ScriptedServer(std::move(handler), "127.0.0.1") {}

ScriptedServer::ScriptedServer(Handler handler, const std::string &address)
    : address_(address), handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1)
        abort();
    if (bind(listener_, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(listener_, 64) != 0)
        abort();
    // The port was bound as 0, so the system chose one, which is read back here.
    socklen_t length = sizeof sa;
    getsockname(listener_, (struct sockaddr *)&sa, &length);
    port_ = ntohs(sa.sin_port);
    if (pipe(wake_) != 0)
        abort();
    // Started last, because Run uses the listener and the pipe at once.
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
    // Run looks at the pipe between connections, so the join waits for a handler still at work.
    if (write(wake_[1], "x", 1) != 1)
        abort();
    thread_.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

std::string ScriptedServer::url(const std::string &path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedServer::Record(const std::string &request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

ScriptedServer::Handler ScriptedServer::Reply(const std::string &reply, bool close) {
    return [reply, close](ScriptedConnection &c, int) {
        while (!c.ReadRequest().empty()) {
            c.Send(reply);
            if (close)
                return;
        }
    };
}

void ScriptedServer::Run() {
    SetCurrentServer(this);
    for (;;) {
        struct pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        // Checked before the listener, so a connection still queued is not served once the end was
        // asked for.
        if (p[1].revents != 0)
            return;
        if (p[0].revents == 0)
            continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ScriptedConnection connection(fd);
        handler_(connection, connections_.fetch_add(1));
        connection.Close();
    }
}

} // namespace nettest
