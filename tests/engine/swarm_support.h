// Engines that exchange a real content on 127.0.0.1: each one a manager with
// one download made from a metafile by mktorrent, listening on a free port,
// either complete (a seed) or starting from an empty folder.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/bitfield.h"
#include "engine/base.h"
#include "engine/content.h"
#include "engine/iplist.h"
#include "engine/kickstart.h"
#include "engine/manager.h"
#include "tests/engine/manager_support.h"
#include "tests/engine/transport_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace enginetest {

inline const uint8_t kLoopbackAddress[4] = {127, 0, 0, 1};

// The start of a swarm test that reads the engine's alerts: the transports
// ready and the alert log captured. False, with nothing started, when
// mktorrent (which makes the tests' metafiles) is missing.
inline bool StartAlertedSwarmTest() {
    if (!testsupport::HaveProgram("mktorrent"))
        return false;
    StartTransports();
    testsupport::EnsureAlertLog();
    testsupport::CaptureAlerts();
    return true;
}

// Deterministic bytes (a simple generator) for source files.
inline std::string MakeBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// One engine with one download.
struct Engine {
    ManagerStruct *Manager = nullptr;
    ManagerMemberStruct *Member = nullptr;
    BaseStruct *Base = nullptr;
    int Port = 0;
    int Types = -2;           // outgoing connection types; -2 keeps the manager's default
    std::atomic<int> Done{0}; // the completion callback ran (on the manager thread)

    static void OnComplete(BaseStruct *, void *user) { static_cast<Engine *>(user)->Done = 1; }

    // Opens the metafile over folder (complete or empty) and listens on a free
    // port; with a kick folder, the download's kick start is on over it.
    bool Open(const std::string &torrent, const std::string &folder,
              const std::string &kickFolder = "") {
        if (CreateManager(&Manager) != 1)
            return false;
        Manager_SetBindAddress(Manager, kLoopbackAddress);
        Port = testsupport::FreePort();
        Manager_SetListenPort(Manager, Port);
        if (Types != -2)
            Manager_SetOutgoingConnectionTypes(Manager, Types);
        if (!kickFolder.empty()) {
            KickStartStruct *kick = nullptr;
            Manager_GetKickStart(Manager, &kick);
            KickStart_SetEnabled(kick, 1);
            KickStart_SetBaseOnly(kick);
            KickStart_SetFolder(kick, kickFolder.c_str());
        }
        if (Manager_AddMember(Manager, &Member) != 1)
            return false;
        ManagerMember_GetBase(Member, &Base);
        Base_SetStatusCallback(Base, &Engine::OnComplete, this);
        ContentStruct *content = nullptr;
        Base_GetContent(Base, &content);
        Content_SetSource(content, torrent.c_str(), CONTENT_SOURCE_METAFILE);
        if (Content_Open(content) != 1)
            return false;
        Content_SetPath(content, folder.c_str());
        return Content_ScanExisting(content) == 1;
    }
    void Start() {
        Base_SetActive(Base, 1);
        Manager_SetActive(Manager, 1);
    }
    // Waits until the started engine listens on Port (its thread opens the
    // listener after Start returns; a peer contacting it before is refused).
    bool WaitListening(double seconds) {
        return testsupport::WaitUntil(
            [this] {
                int bound = 0;
                return Manager_GetLocalPort(Manager, &bound) == 1 && bound == Port;
            },
            seconds);
    }
    // Gives the download an address to connect to.
    void AddPeer(int port) {
        IPListStruct *list = nullptr;
        Base_GetIPList(Base, &list);
        IPListMemberStruct *entry = nullptr;
        IPList_AddMember(&entry, list, kLoopbackAddress, port);
    }
    // Before the engine starts (its thread writes the piece set).
    bool Complete() {
        ContentStruct *content = nullptr;
        BitfieldStruct *held = nullptr;
        Base_GetContent(Base, &content);
        return Content_GetBitfield(content, &held) && held && Bitfield_IsComplete(held);
    }
    // Waits for the completion report or until `seconds` pass.
    bool WaitComplete(double seconds) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        while (!Done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Done != 0;
    }
    void Close() {
        if (Manager)
            Manager_SetActive(Manager, 0);
        if (Member)
            Manager_ReleaseMember(Manager, &Member);
        Manager_Destroy(&Manager);
    }
};

// The info hash text of a metafile, read by our own content.
inline std::string TorrentHash(const std::string &torrent) {
    ContentStruct *content = nullptr;
    Content_Create(&content);
    Content_SetSource(content, torrent.c_str(), CONTENT_SOURCE_METAFILE);
    char text[64] = "";
    if (Content_Open(content) == 1)
        Content_GetInfoHashText(content, text, sizeof text);
    Content_Destroy(&content);
    return text;
}

// A source folder "pack" with files and its metafile (piece length 2^pieceBits).
// When mktorrent fails, *failure (if given) holds its status and output.
inline bool MakeTorrent(const testsupport::TempDir &dir, const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &files,
                        int pieceBits, std::string *torrent, std::string *failure = nullptr) {
    const std::string src = dir / "src";
    if (testsupport::RunCommand("mkdir -p '" + src + "/" + name + "'") != 0)
        return false;
    for (const auto &f : files)
        testsupport::WriteFile(src + "/" + name + "/" + f.first, f.second);
    *torrent = dir / (name + ".torrent");
    std::string output;
    const int status = testsupport::RunCommand(
        "cd '" + src + "' && mktorrent -l " + std::to_string(pieceBits) +
            " -a http://127.0.0.1:1/a -o '" + *torrent + "' " + name + " 2>&1",
        &output);
    if (status != 0 && failure != nullptr)
        *failure = "mktorrent failed with status " + std::to_string(status) + ":\n" + output;
    return status == 0;
}

// The metafile with a reliable source added at its root (after "info", keys
// stay sorted), as the content reads it.
inline bool AddReliable(const std::string &torrent, const std::string &url) {
    std::string bytes = testsupport::ReadFile(torrent);
    if (bytes.empty() || bytes.back() != 'e')
        return false;
    bytes.pop_back();
    bytes += "8:reliable" + std::to_string(url.size()) + ":" + url + "e";
    testsupport::WriteFile(torrent, bytes);
    return true;
}

// How long an outside program may take to start listening. Generous: on a
// machine running two sanitizer suites side by side, an interpreter or a
// client that reads its metafile first can take tens of seconds.
constexpr double kProgramStartSeconds = 120;

// An outside program started by the test, its output in a file, stopped by its pid.
struct Program {
    pid_t Pid = -1;
    std::string Output;
    int Status = -1;

    bool Start(const std::vector<std::string> &args, const std::string &output) {
        Output = output;
        Pid = fork();
        if (Pid == 0) {
            int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return Pid > 0;
    }
    std::string Text() const { return testsupport::ReadFile(Output); }
    // Waits until the output holds text or the program ended; false on time-out.
    bool WaitFor(const std::string &text, double seconds) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
        while (std::chrono::steady_clock::now() < end) {
            if (Text().find(text) != std::string::npos)
                return true;
            if (Exited())
                return Text().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool Exited() {
        if (Pid <= 0)
            return true;
        int status = 0;
        if (waitpid(Pid, &status, WNOHANG) == Pid) {
            Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            Pid = -1;
            return true;
        }
        return false;
    }
    void Stop() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            int status = 0;
            waitpid(Pid, &status, 0);
            Pid = -1;
        }
    }
    ~Program() { Stop(); }
};

// A hash in hex (two digits a byte) as a URL's query value: each byte escaped.
inline std::string EscapeHex(const std::string &hex) {
    std::string escaped;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        escaped += "%" + hex.substr(i, 2);
    return escaped;
}

// Announces url (a whole announce with its query) by curl until the tracker
// takes it (its answer has an interval); false when the tracker ended or the
// time ran out. *reply: the last answer.
inline bool AnnounceUntilTaken(Program *tracker, const std::string &url, double seconds,
                               std::string *reply) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(seconds * 1000));
    while (!tracker->Exited() && std::chrono::steady_clock::now() < end) {
        if (testsupport::RunCommand("curl -s -g '" + url + "'", reply) == 0 &&
            reply->find("interval") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits until opentracker (tracker, on 127.0.0.1:port) takes announces for a
// whitelisted hash (40 hex digits): it may take connections before its list
// is read, and an announce it refuses then ("not authorized") holds a
// client's next one back for a whole interval. The peer announced here (port
// 1) is taken out again at once (event=stopped, which the list does not
// govern). False when the tracker ended or the time ran out.
inline bool WaitForTrackerHash(Program *tracker, int port, const std::string &hex, double seconds) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            "/announce?info_hash=" + EscapeHex(hex) +
                            "&peer_id=-TT0001-abcdefghijkl&port=1&left=0&numwant=0&compact=1";
    std::string reply;
    return AnnounceUntilTaken(tracker, url, seconds, &reply) &&
           testsupport::RunCommand("curl -s -g '" + url + "&event=stopped'", &reply) == 0;
}

// Serves the download of engine, a seed, to reference leechers through
// opentracker: starts the tracker on 127.0.0.1:port with folder (below
// parent) whitelisting only that download, starts engine and announces it
// there, waiting until the tracker answers. The tracker changes root to
// folder and drops to an unprivileged user, so both folders are opened to it.
inline ::testing::AssertionResult StartTrackedSeed(Program *tracker, Engine *engine,
                                                   const std::string &parent,
                                                   const std::string &folder, int port,
                                                   const std::string &announce,
                                                   const std::string &trackerOutput) {
    ContentStruct *content = nullptr;
    Base_GetContent(engine->Base, &content);
    uint8_t hash[20];
    Content_GetInfoHash(content, hash);
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : hash) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    if (testsupport::RunCommand("mkdir -p '" + folder + "' && chmod 755 '" + parent + "' '" +
                                folder + "'") != 0)
        return ::testing::AssertionFailure() << "cannot open " << folder << " to the tracker";
    testsupport::WriteFile(folder + "/whitelist", hex + "\n");
    testsupport::RunCommand("chmod 644 '" + folder + "/whitelist'");
    if (!tracker->Start({"/usr/bin/opentracker", "-i", "127.0.0.1", "-p", std::to_string(port),
                         "-P", std::to_string(port), "-d", folder, "-w", "whitelist"},
                        trackerOutput))
        return ::testing::AssertionFailure() << "cannot start opentracker";
    engine->Start();
    const std::string url = announce + "?info_hash=" + EscapeHex(hex) +
                            "&peer_id=-TT0001-abcdefghijkl&port=" + std::to_string(engine->Port) +
                            "&uploaded=0&downloaded=0&left=0&event=started&compact=1";
    std::string reply;
    if (AnnounceUntilTaken(tracker, url, 5, &reply))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << reply << tracker->Text();
}

} // namespace enginetest
