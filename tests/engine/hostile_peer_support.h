// Scripted hostile peers for the engine tests, written from the wire protocol:
// plain sockets on 127.0.0.x that connect or listen, send a handshake and then
// whatever a case scripts, and see what our engine sends back and when it
// closes the connection.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace enginetest {

// One TCP connection of a scripted peer (closed with the record).
struct Wire {
    int Fd = -1;

    Wire() = default;
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    ~Wire() { Close(); }
    void Close() {
        if (Fd >= 0)
            close(Fd);
        Fd = -1;
    }
    // Connects from address `from` (any 127.x.y.z) to 127.0.0.1:port.
    bool Connect(const char *from, int port) {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote = {};
        remote.sin_family = AF_INET;
        remote.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        return Fd >= 0 && bind(Fd, (sockaddr *)&local, sizeof local) == 0 &&
               connect(Fd, (sockaddr *)&remote, sizeof remote) == 0;
    }
    bool Send(const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(Fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += (size_t)n;
        }
        return true;
    }
    // Exactly n bytes within `seconds`; false on a close, an error or the time limit.
    bool Read(size_t n, std::string *out, double seconds = 30) {
        out->clear();
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        while (out->size() < n) {
            pollfd p = {Fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() >= end || poll(&p, 1, 50) < 0)
                return false;
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t got = recv(Fd, buffer, std::min(sizeof buffer, n - out->size()), 0);
            if (got <= 0)
                return false;
            out->append(buffer, (size_t)got);
        }
        return true;
    }
    // Reads and drops whatever comes until the far end closes (true) or
    // `seconds` pass (false).
    bool WaitClosed(double seconds) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {Fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = recv(Fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return true;
        }
        return false;
    }
};

// A listening socket on address:any port for a scripted seed; *port its port.
inline int ListenOn(const char *address, int *port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    socklen_t size = sizeof local;
    if (fd < 0 || bind(fd, (sockaddr *)&local, sizeof local) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (sockaddr *)&local, &size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(local.sin_port);
    return fd;
}

// The next connection on a listening socket within `seconds`; -1 when none came.
inline int AcceptWithin(int listener, double seconds) {
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, (int)(seconds * 1000)) <= 0)
        return -1;
    return accept(listener, nullptr, nullptr);
}

// The 68-byte plain handshake (no extension bits).
inline std::string PlainHandshake(const uint8_t hash[20], const std::string &peerId) {
    std::string h(1, (char)19);
    h += "BitTorrent protocol";
    h += std::string(8, '\0');
    h.append(reinterpret_cast<const char *>(hash), 20);
    h += peerId.substr(0, 20);
    return h;
}

} // namespace enginetest
