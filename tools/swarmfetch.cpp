// One download of our engine from a metafile into a folder, for tests and
// benchmarks: it seeds a complete folder until SIGTERM, or fetches from the
// peers given and exits 0 once every piece is verified, printing the transfer
// time from the first connect to the last piece verified, and the time from
// the start of the download (web sources need no connect) as "elapsed"; then,
// as "complete", the time from the start until the download counted as
// complete, its finished files synced to disk.
//   swarmfetch METAFILE FOLDER [--peer A.B.C.D:PORT]... [--port N] [--types N]
//              [--accept N] [--transports N] [--seed] [--stay] [--timeout SECONDS]
//              [--dht HOST:PORT]... [--dht-port N] [--log FILE] [--web-reserve N]
//              [--wait-stats] [--hold]
// FOLDER holds the content as other clients keep it: the file itself for a
// single-file metafile, the content's own folder (named in the metafile) for
// one that lists several files. With --stay (or --seed) it prints the
// completion and goes on seeding until SIGTERM, then prints the transfer
// totals. --dht turns our DHT node on with that node to start from; --dht-port
// is the node's own UDP port (it runs on a port of the system's choice when
// only --dht is given). With --log the core log goes to FILE, with the swarm's
// status lines and one log per connection in "peers/" beside it. With
// --wait-stats it looks at the manager's traffic wait every 100 ms until the
// download completes and prints what it saw as "wait": the number of waits,
// how many began with a pause, the looks, how many found a 1 ms time-out, and
// the median time-out and number of transports read. With --hold the
// download runs and listens but is given its peers only once a line comes on
// the standard input, and its times count from then (a benchmark's hostile
// peers attack it meanwhile); it prints "held" once it waits for that line.
// A fetch prints "discarded BYTES", the block bytes that came and were
// thrown away by then (copies of blocks already in, answers to requests it
// had cancelled), and, last, "accepted N": the connections it accepted that
// entered its swarm (through their handshake).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/content.h"
#include "engine/dht.h"
#include "engine/iplist.h"
#include "engine/manager.h"
#include "engine/swarm.h"
#include "engine/transport.h"
#include "engine/webbase.h"

namespace {

// Set by the signal handler, which may run on any of the threads: a lock-free
// atomic, which a handler may store to, rather than a volatile word.
std::atomic<int> g_stop{0};
std::atomic<double> g_first{0};
std::atomic<double> g_verified{0};
std::atomic<double> g_done{0};
// Posted by the signal handler and the completion, so that the main thread
// sleeps until one of them instead of looking in now and then (the process's
// processor time is what the paced benchmarks measure).
sem_t g_wake;

void OnSignal(int) {
    g_stop = 1;
    sem_post(&g_wake);
}

void OnMember(BitBaseStruct *, BitPeerStruct *, void *, int added) {
    double none = 0;
    if (added)
        g_first.compare_exchange_strong(none, Zyl_GetTickSeconds());
}

// The content logs each piece that passes its check, after taking its bytes
// off the bytes left and before it syncs a finished file.
void OnContentLine(ContentStruct *content, void *, int, const char *) {
    int64_t left = 1;
    double none = 0;
    if (Content_GetBytesLeft(content, &left) && left == 0)
        g_verified.compare_exchange_strong(none, Zyl_GetTickSeconds());
}

void OnComplete(BaseStruct *, void *) {
    g_done = Zyl_GetTickSeconds();
    sem_post(&g_wake);
}

// Sleeps until the semaphore is posted or, when limited, the monotonic clock
// reaches the limit. 0 once the limit has passed.
int WaitForWake(const timespec *limit) {
    if (limit == nullptr)
        return sem_wait(&g_wake) == 0 || errno == EINTR;
    return sem_clockwait(&g_wake, CLOCK_MONOTONIC, limit) == 0 || errno != ETIMEDOUT;
}

struct Options {
    const char *Metafile = nullptr;
    const char *Folder = nullptr;
    std::vector<std::pair<std::string, int>> Peers;
    int Port = 0;
    int Types = -2;
    int Accept = -2;
    int Transports = -2;
    bool Seed = false;
    bool Stay = false;
    std::vector<std::string> DHTNodes;
    int DHTPort = -1;
    double Timeout = 600;
    const char *Log = nullptr;
    int WebReserve = 0; // whole pieces a web source asks for at once; 0 keeps the default
    bool WaitStats = false;
    bool Hold = false;
};

bool Parse(int argc, char **argv, Options *o) {
    if (argc < 3)
        return false;
    o->Metafile = argv[1];
    o->Folder = argv[2];
    for (int i = 3; i < argc; i++) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seed") {
            o->Seed = true;
        } else if (a == "--stay") {
            o->Stay = true;
        } else if (a == "--dht" && more) {
            o->DHTNodes.emplace_back(argv[++i]);
        } else if (a == "--dht-port" && more) {
            o->DHTPort = Zyl_AtoI(argv[++i]);
            if (o->DHTPort < 0 || o->DHTPort > 65535)
                return false;
        } else if (a == "--peer" && more) {
            const std::string p = argv[++i];
            const size_t colon = p.rfind(':');
            if (colon == std::string::npos)
                return false;
            o->Peers.emplace_back(p.substr(0, colon), Zyl_AtoI(p.c_str() + colon + 1));
        } else if (a == "--port" && more) {
            o->Port = Zyl_AtoI(argv[++i]);
        } else if (a == "--types" && more) {
            o->Types = Zyl_AtoI(argv[++i]);
        } else if (a == "--accept" && more) {
            o->Accept = Zyl_AtoI(argv[++i]);
        } else if (a == "--transports" && more) {
            o->Transports = Zyl_AtoI(argv[++i]);
        } else if (a == "--timeout" && more) {
            o->Timeout = Zyl_AtoF(argv[++i]);
        } else if (a == "--web-reserve" && more) {
            o->WebReserve = Zyl_AtoI(argv[++i]);
        } else if (a == "--wait-stats") {
            o->WaitStats = true;
        } else if (a == "--hold") {
            o->Hold = true;
        } else if (a == "--log" && more) {
            o->Log = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// The manager's traffic wait as looks at its statistics find it.
struct WaitLooks {
    std::vector<int> TimeoutMs;
    std::vector<int> Readers;
    int Waits = 0;
    int Paused = 0;

    void Look(ManagerStruct *manager) {
        ManagerWaitStatsStruct stats = {};
        Manager_GetWaitStats(manager, &stats);
        TimeoutMs.push_back(stats.TimeoutMs);
        Readers.push_back(stats.Readers);
        Waits = stats.Waits;
        Paused = stats.Paused;
    }
    static int Median(std::vector<int> values) {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    void Print() const {
        const long shortest = std::count(TimeoutMs.begin(), TimeoutMs.end(), 1);
        printf("wait waits %d paused %d looks %zu timeout-1ms %ld median-timeout-ms %d "
               "median-readers %d\n",
               Waits, Paused, TimeoutMs.size(), shortest, Median(TimeoutMs), Median(Readers));
        fflush(stdout);
    }
};

// Sleeps as WaitForWake, looking at the manager's wait every 100 ms when
// asked: each look wakes the process, whose processor time is measured.
int WaitForWakeLooking(const timespec *limit, ManagerStruct *manager, WaitLooks *looks) {
    if (looks == nullptr)
        return WaitForWake(limit);
    timespec next = {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    next.tv_nsec += 100000000L;
    if (next.tv_nsec >= 1000000000L) {
        next.tv_sec++;
        next.tv_nsec -= 1000000000L;
    }
    const bool beyond =
        limit != nullptr && (next.tv_sec > limit->tv_sec ||
                             (next.tv_sec == limit->tv_sec && next.tv_nsec >= limit->tv_nsec));
    if (sem_clockwait(&g_wake, CLOCK_MONOTONIC, beyond ? limit : &next) == 0)
        return 1;
    if (errno != ETIMEDOUT)
        return 1;
    looks->Look(manager);
    return beyond ? 0 : 1;
}

bool ParseAddress(const std::string &text, uint8_t address[4]) {
    size_t at = 0;
    for (int i = 0; i < 4; i++) {
        const size_t dot = i < 3 ? text.find('.', at) : text.size();
        if (dot == std::string::npos || dot == at)
            return false;
        const int part = Zyl_AtoI(text.substr(at, dot - at).c_str());
        if (part < 0 || part > 255)
            return false;
        address[i] = (uint8_t)part;
        at = dot + 1;
    }
    return true;
}

// The folder the content's files are in: FOLDER itself for one file, else
// the content's folder (its name in the metafile) below it, made when missing.
bool ContentFolder(ContentStruct *content, const char *folder, std::string *path) {
    int files = 0;
    if (!Content_GetFileCount(content, &files))
        return false;
    *path = folder;
    if (files <= 1)
        return true;
    // Opening the metafile set the path to its folder name, checked to be one
    // plain name.
    char name[CONTENT_TEXT_SIZE] = "";
    if (!Content_GetPath(content, name) || name[0] == 0) {
        fprintf(stderr, "swarmfetch: the metafile names no usable folder\n");
        return false;
    }
    *path += "/";
    *path += name;
    // Each missing folder of the path, from the top.
    for (size_t at = 1; at != std::string::npos; at = path->find('/', at + 1)) {
        const std::string part = path->substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "swarmfetch: cannot make %s: %s\n", part.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

// Turns our DHT node on, on its own port when given, with the nodes to start from.
bool StartDHT(ManagerStruct *manager, const Options &o) {
    if (o.DHTNodes.empty() && o.DHTPort < 0)
        return true;
    DHTStruct *dht = nullptr;
    Manager_GetDHT(manager, &dht);
    const uint8_t any[4] = {0, 0, 0, 0};
    if (dht == nullptr || !DHT_SetListen(dht, any, o.DHTPort > 0 ? o.DHTPort : 0))
        return false;
    for (const std::string &node : o.DHTNodes) {
        if (!DHT_AddBootstrap(dht, node.c_str())) {
            fprintf(stderr, "swarmfetch: bad DHT node %s\n", node.c_str());
            return false;
        }
    }
    return DHT_SetActive(dht, 1) == 1;
}

void PrintCompletion(double start) {
    const double first = g_first.load();
    const double verified = g_verified.load() > 0 ? g_verified.load() : g_done.load();
    printf("transfer %.3f s\n", first > 0 ? verified - first : 0.0);
    printf("elapsed %.3f s\n", verified - start);
    printf("complete %.3f s\n", g_done.load() - start);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: swarmfetch METAFILE FOLDER [--peer A.B.C.D:PORT]... [--port N] "
                "[--types N] [--accept N] [--transports N] [--seed] [--stay] [--timeout S] "
                "[--dht HOST:PORT]... [--dht-port N] [--log FILE] [--web-reserve N] [--wait-stats] "
                "[--hold]\n"
                "FOLDER holds the file of a single-file metafile, or the content's folder\n"
                "(as named in the metafile) when it lists several files. --stay and --seed\n"
                "print the completion, seed until stopped and print the transfer totals.\n");
        return 2;
    }
    if (o.Log) {
        Zyl_Init(o.Log, ZYL_LOG_NO_MESSAGE_BOX | ZYL_LOG_FILE | ZYL_LOG_TIMESTAMP);
        Alert_Create(); // the engine's messages go to the same file
    } else {
        Zyl_Init("swarmfetch.log", ZYL_LOG_NO_MESSAGE_BOX);
    }
    Zyl_MemoryInit(INT_MAX);
    sem_init(&g_wake, 0, 0);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    Transport_Startup();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    Manager_DisableWebServer(manager);
    Manager_SetTraversal(manager, 0); // its peers are named: nothing to map on a gateway
    if (o.Port > 0)
        Manager_SetListenPort(manager, o.Port);
    if (o.Types != -2)
        Manager_SetOutgoingConnectionTypes(manager, o.Types);
    if (o.Accept != -2)
        Manager_SetAcceptedConnectionTypes(manager, o.Accept);
    if (o.Transports != -2)
        Manager_SetOutgoingTransports(manager, o.Transports);
    ManagerMemberStruct *member = nullptr;
    Manager_AddMember(manager, &member);
    BaseStruct *base = nullptr;
    ManagerMember_GetBase(member, &base);
    ContentStruct *content = nullptr;
    Base_GetContent(base, &content);
    Content_SetSource(content, o.Metafile, CONTENT_SOURCE_METAFILE);
    Content_SetLogCallback(content, OnContentLine, nullptr);
    std::string folder;
    if (!Content_Open(content) || !ContentFolder(content, o.Folder, &folder) ||
        !Content_SetPath(content, folder.c_str()) || !Content_ScanExisting(content)) {
        fprintf(stderr, "swarmfetch: cannot open the download\n");
        return 1;
    }
    BitBaseStruct *swarm = nullptr;
    Base_GetBitBase(base, &swarm);
    BitBase_SetMemberCallback(swarm, OnMember, nullptr);
    BitBase_SetVerbose(swarm, o.Log ? 1 : 0);
    BitBase_SetPeerLogging(swarm, o.Log ? 1 : 0);
    BitBase_SetConnectInterval(swarm, 0);
    // As the launcher's downloads do: a peer is told of no piece it holds.
    BitBase_SetHaveSuppression(swarm, 1);
    WebBaseStruct *web = nullptr;
    if (o.WebReserve > 0 && Base_GetWebBase(base, &web) && web)
        WebBase_SetReserveMaxPieces(web, o.WebReserve);
    IPListStruct *list = nullptr;
    Base_GetIPList(base, &list);
    std::vector<std::array<uint8_t, 4>> addresses(o.Peers.size());
    for (size_t i = 0; i < o.Peers.size(); i++) {
        if (!ParseAddress(o.Peers[i].first, addresses[i].data())) {
            fprintf(stderr, "swarmfetch: bad peer %s:%d\n", o.Peers[i].first.c_str(),
                    o.Peers[i].second);
            return 2;
        }
    }
    auto addPeers = [&] {
        for (size_t i = 0; i < o.Peers.size(); i++) {
            IPListMemberStruct *entry = nullptr;
            if (!IPList_AddMember(&entry, list, addresses[i].data(), o.Peers[i].second))
                return false;
        }
        return true;
    };
    if (!o.Hold && !addPeers()) {
        fprintf(stderr, "swarmfetch: cannot add the peers\n");
        return 1;
    }
    if (!StartDHT(manager, o)) {
        fprintf(stderr, "swarmfetch: cannot start the DHT node\n");
        return 2;
    }
    Base_SetStatusCallback(base, OnComplete, nullptr);
    // A download complete from the start (a seed) reports no completion later.
    BitfieldStruct *held = nullptr;
    const bool completeAtStart =
        Content_GetBitfield(content, &held) && held && Bitfield_IsComplete(held);
    double start = Zyl_GetTickSeconds();
    if (completeAtStart)
        g_done = start;
    Base_SetActive(base, 1);
    Manager_SetActive(manager, 1);
    int port = 0;
    for (int i = 0; i < 5000 && port == 0; i++) {
        Manager_GetLocalPort(manager, &port);
        usleep(1000);
    }
    printf("listening %d\n", port);
    fflush(stdout);
    if (o.Hold) {
        printf("held\n");
        fflush(stdout);
        char line[64];
        if (fgets(line, sizeof line, stdin) == nullptr && !feof(stdin)) {
            fprintf(stderr, "swarmfetch: cannot read the standard input\n");
            return 1;
        }
        start = Zyl_GetTickSeconds();
        g_first = 0;
        if (!addPeers()) {
            fprintf(stderr, "swarmfetch: cannot add the peers\n");
            return 1;
        }
    }
    timespec limit = {};
    clock_gettime(CLOCK_MONOTONIC, &limit);
    const double whole = (double)(int64_t)o.Timeout;
    limit.tv_sec += (time_t)whole;
    limit.tv_nsec += (long)((o.Timeout - whole) * 1e9);
    if (limit.tv_nsec >= 1000000000L) {
        limit.tv_sec++;
        limit.tv_nsec -= 1000000000L;
    }
    int status = 0;
    const bool stay = o.Stay || o.Seed;
    // The completion callback stamps the time and wakes this thread. A seed
    // waits for its completion without a time limit.
    WaitLooks looks;
    while (!g_stop && g_done.load() == 0 &&
           WaitForWakeLooking(o.Seed ? nullptr : &limit, manager, o.WaitStats ? &looks : nullptr)) {
    }
    if (g_done.load() > 0) {
        PrintCompletion(start);
        if (o.WaitStats)
            looks.Print();
        TransferTotalsStruct totals = {};
        Base_GetTransferTotals(base, &totals);
        printf("discarded %llu\n", (unsigned long long)totals.Discarded);
        int64_t accepted = 0, opened = 0;
        BitBase_GetMembersAdded(swarm, &accepted, &opened);
        printf("accepted %lld\n", (long long)accepted);
        fflush(stdout);
    } else if (!g_stop) {
        printf("incomplete\n");
        fflush(stdout);
        status = 1;
    }
    if (stay && status == 0) {
        while (!g_stop)
            WaitForWake(nullptr);
        TransferTotalsStruct totals = {};
        Base_GetTransferTotals(base, &totals);
        printf("totals received %lld sent %lld\n", (long long)totals.Received,
               (long long)totals.Sent);
        fflush(stdout);
    }
    Manager_ReleaseMember(manager, &member);
    Manager_SetActive(manager, 0);
    Manager_Destroy(&manager);
    Transport_Shutdown();
    if (o.Log)
        Alert_Destroy();
    return status;
}
