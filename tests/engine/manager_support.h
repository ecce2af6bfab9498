// Shared pieces of the download manager's tests: a manager made with the
// Alert log captured and the transports started, a clock the test moves, and
// plain client sockets on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/manager.h"
#include "tests/engine/transport_support.h"
#include "tests/support/log_capture.h"

namespace enginetest {

// Seconds the test sets; every reader sees the latest value.
struct TestClock {
    std::atomic<double> Now{1000.0};
    static double Read(void *context) { return static_cast<TestClock *>(context)->Now.load(); }
};

// A new manager that never maps ports on the gateway of the machine the tests
// run on. 1 on success.
inline int CreateManager(ManagerStruct **manager) {
    if (Manager_Create(manager) != 1)
        return 0;
    return Manager_SetTraversal(*manager, 0);
}

class ManagerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        StartTransports();
        testsupport::EnsureAlertLog();
        testsupport::CaptureAlerts();
        ASSERT_EQ(1, CreateManager(&manager_));
    }
    void TearDown() override {
        Manager_Destroy(&manager_);
        testsupport::StopAlertCapture();
    }
    void UseTestClock() { Manager_SetClock(manager_, &TestClock::Read, &clock_); }
    ManagerStruct *manager_ = nullptr;
    TestClock clock_;
};

// A TCP socket connected to 127.0.0.1:port (blocking); -1 on failure.
inline int ConnectLocal(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket of the type bound to a free port on all interfaces (listening when
// TCP); *port receives the port. -1 on failure.
inline int HoldPort(int type, int *port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    socklen_t length = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return fd;
}

// A UDP port held open whose TCP twin on 127.0.0.1 could be bound a moment
// ago: other tests' connections draw their local ports from the same range,
// so a UDP number alone says nothing of the TCP one.
inline int HoldUdpPortWithFreeTcpTwin(int *port) {
    for (int attempt = 0; attempt < 100; attempt++) {
        const int fd = HoldPort(SOCK_DGRAM, port);
        if (fd < 0)
            return -1;
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(*port));
        const bool free = bind(probe, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
        close(probe);
        if (free)
            return fd;
        close(fd);
    }
    return -1;
}

// 1 when both TCP and UDP could bind the port on every interface just now.
inline int PortIsFree(int port) {
    int free = 1;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = socket(AF_INET, type, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        free &= fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
        if (fd >= 0)
            close(fd);
    }
    return free;
}

// A port for a program the test starts to listen on, free a moment ago. It is
// drawn at random below the system's range of local ports for connections:
// the many connections of the tests running beside this one take their local
// ports from that range, and one released there is soon taken again, when the
// program would quietly listen on another port.
inline int FreePort() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    const int first = 10000;
    if (low - first >= 1000) {
        thread_local std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 100; attempt++) {
            const int port =
                first + static_cast<int>(random() % static_cast<unsigned>(low - first));
            if (PortIsFree(port))
                return port;
        }
    }
    int port = 0;
    close(HoldPort(SOCK_STREAM, &port));
    return port;
}

} // namespace enginetest
