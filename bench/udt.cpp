// Reliable UDP over loopback: 64 MiB (UDT_BENCH_MIB) from one socket to another,
// ours against the UDT4 reference library in the same run, our sender to the
// reference's receiver, and the CPU time an idle connected pair costs over 10 s
// (each side measured in a process of its own by filter).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <udt/udt.h>

#include "core/zyl.h"
#include "net/socket.h"
#include "net/udt.h"

namespace {

// Bytes of one transfer: UDT_BENCH_MIB MiB (1 to 4096), 64 by default.
int64_t TransferBytes() {
    const char *text = getenv("UDT_BENCH_MIB");
    char *end = nullptr;
    long long mib = text != nullptr ? strtoll(text, &end, 10) : 64;
    if (text != nullptr && (*end != 0 || mib < 1 || mib > 4096)) {
        fprintf(stderr, "bench_udt: UDT_BENCH_MIB=%s is not 1 to 4096; 64 it is\n", text);
        mib = 64;
    }
    return (int64_t)mib << 20;
}

const int64_t kBytes = TransferBytes();
const uint8_t kLoopback[4] = {127, 0, 0, 1};
const int kSendBuffer = 8192 * 1456; // bytes

UDTSocketStruct *OurSocket(int reuse) {
    UDTSocketStruct *s = nullptr;
    UDTSocket_Create(&s);
    UDTSocket_Open(s);
    UDTSocket_SetReuseAddress(s, reuse);
    return s;
}

// Listener, connected client and accepted server of our own, each end on its own port.
void OurPair(UDTSocketStruct **listener, UDTSocketStruct **client, UDTSocketStruct **server) {
    *listener = OurSocket(0);
    UDTSocket_Bind(*listener, kLoopback, 0);
    UDTSocket_Listen(*listener);
    uint8_t address[4];
    int port = 0;
    UDTSocket_GetSockName(*listener, address, &port);
    *client = OurSocket(0);
    // The reference's default send buffer (8192 packets): a sender can only have
    // one buffer in flight per 10 ms acknowledgement period, and our default of
    // 1 MB would cap the transfer at 100 MB/s by itself.
    UDTSocket_SetSendBufferSize(*client, kSendBuffer);
    UDTSocket_Connect(*client, kLoopback, port);
    UDTSocket_Accept(*listener, server);
}

// Writes kBytes to our connected socket, then closes it, lingering up to
// linger seconds until they are delivered.
void OurWriteAndClose(UDTSocketStruct *client, int linger) {
    std::vector<char> chunk(1 << 16, 'u');
    UDTSocket_SetLinger(client, 1, linger);
    for (int64_t done = 0; done < kBytes;) {
        int n = 0;
        int want = (int)std::min<int64_t>((int64_t)chunk.size(), kBytes - done);
        if (!UDTSocket_Write(client, chunk.data(), want, &n)) {
            break;
        }
        done += n;
    }
    UDTSocket_Close(client);
}

void BM_OursLoopback(benchmark::State &state) {
    for (auto _ : state) {
        UDTSocketStruct *listener, *client, *server = nullptr;
        OurPair(&listener, &client, &server);
        std::thread writer([&] { OurWriteAndClose(client, 60); });
        std::vector<char> buffer(1 << 16);
        int64_t total = 0;
        for (int n = 0; UDTSocket_Read(server, buffer.data(), (int)buffer.size(), &n);) {
            total += n;
        }
        writer.join();
        if (total != kBytes) {
            state.SkipWithError("short transfer");
        }
        UDTSocket_Destroy(&server);
        UDTSocket_Destroy(&client);
        UDTSocket_Destroy(&listener);
    }
}
BENCHMARK(BM_OursLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

sockaddr_in Loopback(int port) {
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    return sa;
}

// A reference listener on 127.0.0.1; *sa gets its address.
UDTSOCKET ReferenceListener(sockaddr_in *sa) {
    UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    *sa = Loopback(0);
    UDT::bind(listener, (sockaddr *)sa, sizeof *sa);
    UDT::listen(listener, 4);
    int len = sizeof *sa;
    UDT::getsockname(listener, (sockaddr *)sa, &len);
    return listener;
}

UDTSOCKET ReferenceAccept(UDTSOCKET listener) {
    sockaddr_in peer;
    int peerLen = sizeof peer;
    return UDT::accept(listener, (sockaddr *)&peer, &peerLen);
}

// Reads from a reference socket until the peer's close; returns the bytes read.
int64_t ReferenceReadAll(UDTSOCKET server) {
    std::vector<char> buffer(1 << 16);
    int64_t total = 0;
    for (;;) {
        int n = UDT::recv(server, buffer.data(), (int)buffer.size(), 0);
        if (n == UDT::ERROR || n <= 0) {
            return total;
        }
        total += n;
    }
}

void ReferencePair(UDTSOCKET *listener, UDTSOCKET *client, UDTSOCKET *server) {
    sockaddr_in sa;
    *listener = ReferenceListener(&sa);
    *client = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::connect(*client, (sockaddr *)&sa, sizeof sa);
    *server = ReferenceAccept(*listener);
}

void BM_ReferenceLoopback(benchmark::State &state) {
    std::vector<char> chunk(1 << 16, 'u');
    for (auto _ : state) {
        UDTSOCKET listener, client, server;
        ReferencePair(&listener, &client, &server);
        std::thread writer([&] {
            for (int64_t done = 0; done < kBytes;) {
                int want = (int)std::min<int64_t>((int64_t)chunk.size(), kBytes - done);
                int n = UDT::send(client, chunk.data(), want, 0);
                if (n == UDT::ERROR) {
                    break;
                }
                done += n;
            }
            UDT::close(client); // lingers until delivered
        });
        int64_t total = ReferenceReadAll(server);
        writer.join();
        if (total != kBytes) {
            state.SkipWithError("short transfer");
        }
        UDT::close(server);
        UDT::close(listener);
    }
}
BENCHMARK(BM_ReferenceLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our sender to the reference's receiver: beside BM_ReferenceLoopback, the same
// receiver with the reference's sender.
void BM_OurSenderToReference(benchmark::State &state) {
    for (auto _ : state) {
        sockaddr_in sa;
        UDTSOCKET listener = ReferenceListener(&sa);
        UDTSocketStruct *client = OurSocket(1);
        UDTSocket_SetSendBufferSize(client, kSendBuffer);
        std::thread writer([&] {
            if (UDTSocket_Connect(client, kLoopback, ntohs(sa.sin_port))) {
                OurWriteAndClose(client, 600);
            }
        });
        UDTSOCKET server = ReferenceAccept(listener);
        int64_t total = ReferenceReadAll(server);
        writer.join();
        if (total != kBytes) {
            state.SkipWithError("short transfer");
        }
        UDTSocket_Destroy(&client);
        UDT::close(server);
        UDT::close(listener);
    }
}
BENCHMARK(BM_OurSenderToReference)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Percent of one core the process spends while a connected pair sits idle for
// 10 s; echo must then carry one byte across the pair, or the run is an error
// (a pair that never connected, or dropped, would idle for free).
template <typename Echo, typename Close>
void IdleCpu(benchmark::State &state, Echo echo, Close close) {
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        sleep(10);
        state.counters["cpu_percent"] = (ProcessCpuSeconds() - before) * 10.0;
    }
    if (!echo())
        state.SkipWithError("the pair did not stay connected");
    close();
}

void BM_IdleOurs(benchmark::State &state) {
    UDTSocketStruct *listener, *client, *server = nullptr;
    OurPair(&listener, &client, &server);
    IdleCpu(
        state,
        [&] {
            char byte = 'x';
            int n = 0;
            return server != nullptr && UDTSocket_Write(client, &byte, 1, &n) && n == 1 &&
                   UDTSocket_Read(server, &byte, 1, &n) && n == 1;
        },
        [&] {
            UDTSocket_Destroy(&server);
            UDTSocket_Destroy(&client);
            UDTSocket_Destroy(&listener);
        });
}
BENCHMARK(BM_IdleOurs)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleReference(benchmark::State &state) {
    UDTSOCKET listener, client, server;
    ReferencePair(&listener, &client, &server);
    IdleCpu(
        state,
        [&] {
            char byte = 'x';
            return server != UDT::INVALID_SOCK && UDT::send(client, &byte, 1, 0) == 1 &&
                   UDT::recv(server, &byte, 1, 0) == 1;
        },
        [&] {
            UDT::close(server);
            UDT::close(client);
            UDT::close(listener);
        });
}
BENCHMARK(BM_IdleReference)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
    Zyl_Init("bench_udt.log", ZYL_LOG_NO_MESSAGE_BOX);
    Zyl_MemoryInit(INT_MAX);
    Socket_Init();
    UDTSocket_Init();
    UDT::startup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    UDT::cleanup();
    UDTSocket_Remove();
    return 0;
}
