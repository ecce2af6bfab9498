// Why an update cannot go on, as the operator sees it through the headless
// driver: a site made by tools/publish and served by nginx, whose release is
// broken in one way per test, updated by a copy of patchctl in a folder of its
// own (so that its "patcher_lib.log" is this test's). Checked: the download
// engine's reason on the error output, time-stamped, and in the patch engine's
// log file; the driver ending with its failure status when every source of a
// release has given up, or with its stall status and that reason when nothing
// progresses; no tracker warning where no tracker is listed; and a
// file system that fails every call (an ext4 image shut down by the
// EXT4_IOC_SHUTDOWN ioctl, mounted over the download's folder in a mount
// namespace of the driver's own) named once, with the call, the path and the
// system's text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/patcher/patcher_fixture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

const int kStallSeconds = 15;
// The stall of runs that end stalled by design after one awaited event (a
// failed piece, a tracker's answer): such a run always lasts this long, and
// on a busy machine the event alone may take many seconds to come.
const int kSlowStallSeconds = 30;
const int kExitFailed = 1;
const int kExitStalled = 3;

std::string Random(unsigned seed, size_t size) {
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Lines of text that contain part.
std::vector<std::string> LinesWith(const std::string &text, const std::string &part) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class PatchctlReasonsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        install_ = dir_ / "install/";
        fs::create_directories(dir_ / "bin");
        driver_ = dir_ / "bin/patchctl";
        fs::copy_file(PORTICO_PATCHCTL_PATH, driver_);
        chmod(driver_.c_str(), 0755);
    }

    // Releases 1 and 2 of a package whose release 2 brings a new file of 1 MiB
    // (32 pieces), as a patch store; the installation is at release 1.
    void Publish(const std::string &tracker = "") {
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
        const std::string v1 = dir_ / "trees/v1", v2 = dir_ / "trees/v2";
        fs::create_directories(v1);
        fs::create_directories(v2);
        testsupport::WriteFile(v1 + "/game.dat", "release one\n");
        testsupport::WriteFile(v2 + "/game.dat", "release two\n");
        testsupport::WriteFile(v2 + "/levels.pak", Random(7, 1 << 20));
        std::string output;
        ASSERT_EQ(0,
                  testsupport::RunCommand(std::string(PORTICO_SOURCE_DIR) +
                                              "/tools/publish --type IncrementalVcDiff "
                                              "--piece-length 15 " +
                                              (tracker.empty() ? "" : "--tracker " + tracker) +
                                              " --install " + install_ + " " + nginx_->url("/") +
                                              " " + nginx_->root() + " " + v1 + " " + v2 + " 2>&1",
                                          &output))
            << output;
    }

    // The largest file of release 2's download folder.
    // Corrupts the largest file of release 2 on the server (its metafile intact).
    void CorruptTheStore() {
        std::string store = LargestReleaseFile();
        std::string bytes = testsupport::ReadFile(store);
        ASSERT_GT(bytes.size(), 600000u) << store;
        for (size_t at = 200000; at < 600000; at++)
            bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        testsupport::WriteFile(store, bytes);
    }

    std::string LargestReleaseFile() const {
        std::string largest;
        uintmax_t size = 0;
        for (const auto &entry :
             fs::recursive_directory_iterator(nginx_->root() + "/releases/game/2"))
            if (entry.is_regular_file() && entry.file_size() > size) {
                size = entry.file_size();
                largest = entry.path().string();
            }
        return largest;
    }

    // Runs the driver until it ends (through wrapper, a command that runs the
    // command line following it); its exit status.
    int Run(const std::string &wrapper = "", int stallSeconds = kStallSeconds,
            const std::string &options = "") {
        std::string command = "timeout -s KILL 600 " + wrapper + "'" + driver_ +
                              "' --registry 'Software\\Vexil\\PatchctlReasons' --stall " +
                              std::to_string(stallSeconds) + " " + options + "--package game " +
                              nginx_->url("/") + " " + install_ + " >'" + (dir_ / "out.txt") +
                              "' 2>'" + (dir_ / "err.txt") + "'";
        return testsupport::RunCommand(command);
    }
    std::string Out() const { return testsupport::ReadFile(dir_ / "out.txt"); }
    std::string Err() const { return testsupport::ReadFile(dir_ / "err.txt"); }
    std::string Both() const { return "---- stdout\n" + Out() + "---- stderr\n" + Err(); }

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    std::unique_ptr<nettest::NginxServer> nginx_ = std::make_unique<nettest::NginxServer>();
    std::string install_;
    std::string driver_;
};

PORTICO_SUITE_LABELS(PatchctlReasonsTest, "threaded;slow");

// A store corrupted on the server (its metafile intact): the download engine
// gives up on it ("integrity corrupt"), and with no other source the download
// is given up and the task fails, said with its reason and next try: the
// driver ends with its failure status rather than waiting for a stall. The
// reason reaches the error output and "patcher_lib.log", and since the
// metafile lists no tracker, no tracker warning appears.
TEST_F(PatchctlReasonsTest, ACorruptStoreIsNamedAndFailsTheTask) {
    Publish();
    CorruptTheStore();

    EXPECT_EQ(kExitFailed, Run()) << Both();
    const std::string err = Err();
    std::vector<std::string> reasons =
        LinesWith(err, "**** Failed to retrieve content, integrity corrupt");
    ASSERT_FALSE(reasons.empty()) << Both();
    // One line each, time-stamped as the patch engine's events are.
    EXPECT_TRUE(std::regex_search(reasons[0], std::regex("^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d ")))
        << reasons[0];
    EXPECT_NE(std::string::npos, err.find("Download given up [game_2.torrent]")) << Both();
    EXPECT_NE(std::string::npos, Out().find("Unable to update [game] to release 2 [v2]: its "
                                            "download failed; next try in 15 s"))
        << Both();
    EXPECT_NE(std::string::npos, Out().find("patchctl: failed")) << Both();
    std::string log = testsupport::ReadFile(dir_ / "bin/patcher_lib.log");
    EXPECT_NE(std::string::npos, log.find("integrity corrupt")) << log;
    EXPECT_EQ(std::string::npos, Both().find("Unable to contact a valid tracker")) << Both();
    for (const std::string &line : LinesWith(log, "[WARNING]"))
        EXPECT_EQ(std::string::npos, line.find("racker")) << line;
}

// A clean update shows no warning on the error output and no store line in the
// events (the page's log gets the same events): the patch store's per-section
// lines stay in "patcher_lib.log", as warnings, as they were.
TEST_F(PatchctlReasonsTest, ACleanUpdateShowsNoWarning) {
    Publish();
    ASSERT_EQ(0, Run()) << Both();
    // A listen port another program holds (tests run side by side) is a
    // warning of the engine's, which then listens on another port.
    for (const std::string &line : LinesWith(Err(), "")) {
        if (line.find(" bind for listen (") == std::string::npos) {
            EXPECT_EQ(std::string::npos, line.find("[WARNING]")) << line;
        }
    }
    EXPECT_EQ(std::string::npos, Out().find("PatcherStore_InternalReadSection")) << Both();
    std::string log = testsupport::ReadFile(dir_ / "bin/patcher_lib.log");
    EXPECT_FALSE(
        LinesWith(log, " [WARNING] PatcherStore_InternalReadSection() successful [").empty())
        << log;
    EXPECT_FALSE(LinesWith(log, " [WARNING] PatcherStore_InternalReadSection() [").empty()) << log;
}

// A tracker's failure text with line ends and terminal escapes: printed with
// them written out on the error output, the output and "patcher_lib.log", so
// it forges no line and reaches no terminal; and it is an error of the log.
TEST_F(PatchctlReasonsTest, ATrackersFailureTextIsPrintedEscaped) {
    const std::string text =
        "denied\n01/01/2030 00:00 update complete\nSTATECHANGE [game] "
        "PATCHER_STATE_DOWNLOAD -> PATCHER_STATE_ALLTASKSCOMPLETE\x1b[2J\x1b[H";
    // The store never comes, so that the tracker is heard before the run
    // ends, whichever of the two sources the engine asks first.
    nettest::SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    nginx_ = std::make_unique<nettest::NginxServer>(
        "location /releases/ { proxy_pass http://127.0.0.1:" + std::to_string(silent.port()) +
        "; proxy_read_timeout 600s; }\n");
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    testsupport::WriteFile(nginx_->root() + "/announce",
                           "d14:failure reason" + std::to_string(text.size()) + ":" + text + "e");
    Publish(nginx_->url("/announce"));
    EXPECT_EQ(kExitStalled, Run("", kSlowStallSeconds)) << Both();
    const std::string shown = "denied\\n01/01/2030 00:00 update complete\\nSTATECHANGE [game] "
                              "PATCHER_STATE_DOWNLOAD -> PATCHER_STATE_ALLTASKSCOMPLETE"
                              "\\x1B[2J\\x1B[H";
    std::string log = testsupport::ReadFile(dir_ / "bin/patcher_lib.log");
    std::vector<std::string> named = LinesWith(Err(), "Tracker request failed");
    ASSERT_FALSE(named.empty()) << Both();
    EXPECT_NE(std::string::npos, named[0].find("[ERROR] **** Tracker request failed")) << named[0];
    EXPECT_NE(std::string::npos, named[0].find(shown)) << named[0];
    EXPECT_FALSE(LinesWith(log, shown).empty()) << log;
    // Every line that holds the forged words is the escaped text itself.
    for (const std::string &output : {Out(), Err(), log}) {
        EXPECT_EQ(std::string::npos, output.find('\x1b'));
        EXPECT_EQ(LinesWith(output, "01/01/2030").size(), LinesWith(output, shown).size())
            << output;
    }
}

// A web source that takes the requests for content and never answers (nginx
// hands them to a socket that stays silent): the stalled request is named on
// the error output as soon as it failed, long before the source is given up,
// and the driver's stall status carries it as the last reason.
TEST_F(PatchctlReasonsTest, AStalledTransferIsNamed) {
    nettest::SilentPort silent;
    ASSERT_GT(silent.port(), 0);
    nginx_ = std::make_unique<nettest::NginxServer>(
        "location /releases/ { proxy_pass http://127.0.0.1:" + std::to_string(silent.port()) +
        "; proxy_read_timeout 600s; }\n");
    Publish();
    // Two attempts of 15 s each fail a request; the stall time leaves a
    // second request's worth of margin before the driver gives up.
    EXPECT_EQ(kExitStalled, Run("", 90)) << Both();
    std::vector<std::string> stalled = LinesWith(Err(), "++++ Request to reliable source failed (");
    EXPECT_FALSE(stalled.empty()) << Both();
    EXPECT_NE(std::string::npos, Err().find("last reason: ")) << Both();
}

// A package document that trickles in (nginx sends it 8 bytes a second, so it
// would take minutes): the reply is no failure, yet nothing progresses. The
// stall's reason names the slow transfer (not "none reported"), and the driver
// ends at its deadline though the fetch is still in flight, rather than when
// the fetch ends.
TEST_F(PatchctlReasonsTest, ATricklingReplyIsNamedAndTheRunEndsAtTheDeadline) {
    nginx_ = std::make_unique<nettest::NginxServer>("location ~ \\.package$ { limit_rate 8; }\n");
    Publish();
    ASSERT_GT(fs::file_size(nginx_->root() + "/game.package"), 400u);
    const std::string bound = "timeout -s KILL " + std::to_string(kStallSeconds + 10) + " ";
    EXPECT_EQ(kExitStalled, Run(bound)) << Both();
    const std::string err = Err();
    size_t reason = err.find("patchctl: no progress for " + std::to_string(kStallSeconds) +
                             " s; last reason: ");
    ASSERT_NE(std::string::npos, reason) << Both();
    EXPECT_NE(std::string::npos,
              err.find("Slow transfer of [" + nginx_->url("/game.package") + "]: ", reason))
        << Both();
    EXPECT_EQ(std::string::npos, err.find("none reported")) << Both();
}

// A store that trickles in (nginx sends it 2 bytes a second): no piece ever
// completes, so no figure moves, yet nothing fails either. The stall's reason
// names the transfer that trickles, with its address and what came so far,
// rather than "none reported".
TEST_F(PatchctlReasonsTest, ATricklingStoreIsNamedAsTheStallsReason) {
    nginx_ = std::make_unique<nettest::NginxServer>("location /releases/ { limit_rate 2; }\n");
    Publish();
    EXPECT_EQ(kExitStalled, Run()) << Both();
    const std::string err = Err();
    size_t reason = err.find("patchctl: no progress for " + std::to_string(kStallSeconds) +
                             " s; last reason: ");
    ASSERT_NE(std::string::npos, reason) << Both();
    const std::string line = err.substr(reason, err.find('\n', reason) - reason);
    const size_t slow = line.find("Slow transfer of [" + nginx_->url("/releases/game/2/game_2_"));
    ASSERT_NE(std::string::npos, slow) << Both();
    // What came of what was asked for, and in how long.
    EXPECT_TRUE(std::regex_search(line.substr(slow),
                                  std::regex("^Slow transfer of \\[[^\\]]+\\]: \\d+ of [1-9]\\d* "
                                             "bytes in [1-9]\\d* s$")))
        << line;
    EXPECT_EQ(std::string::npos, err.find("none reported")) << Both();
}

// An update held at the front end's consent (--hold) waits without a warning
// or an error: the stall's reason is what each package was doing, its state
// and the bytes left of its download. So it is when the next run takes the
// held task up again ("Restart previous"), held before any status comes.
TEST_F(PatchctlReasonsTest, AStallWithoutAWarningNamesWhatEachPackageWasDoing) {
    Publish();
    for (const char *pass : {"first run", "task taken up again"}) {
        // A listen port that another program took first (tests run side by
        // side, and the port is one of the system's ephemeral ports) is an
        // error the engine logs before it listens on another: such a run had
        // a warning, and runs again.
        for (int run = 1; run <= 3; run++) {
            EXPECT_EQ(kExitStalled, Run("", kStallSeconds, "--hold ")) << pass << "\n" << Both();
            if (Err().find(" bind for listen (") == std::string::npos)
                break;
        }
        const std::string err = Err();
        EXPECT_TRUE(std::regex_search(
            err, std::regex("patchctl: no progress for " + std::to_string(kStallSeconds) +
                            " s; last reason: package \\[game\\] PATCHER_STATE_[A-Z_]+, \\d+ of "
                            "\\d+ bytes left\n")))
            << pass << "\n"
            << Both();
        EXPECT_EQ(std::string::npos, err.find("none reported")) << pass << "\n" << Both();
    }
}

// A package document nobody serves: nothing ever progresses, and the driver
// ends with its stall status after the given time rather than never.
TEST_F(PatchctlReasonsTest, NothingServedEndsWithTheStallStatus) {
    ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    fs::create_directories(install_);
    EXPECT_EQ(kExitStalled, Run()) << Both();
    EXPECT_NE(std::string::npos, Err().find("patchctl: no progress for")) << Both();
}

// A file system that fails every call with EIO under the download's folder: the
// failing calls are named once each, with the call, the path and the system's
// text, before the patch engine's "Failure in check of existing files" (which
// was all the operator saw of it).
TEST_F(PatchctlReasonsTest, AFailingFileSystemNamesTheCallThePathAndTheError) {
    Publish();
    const std::string image = dir_ / "broken.img", mount = install_ + "game_2";
    fs::create_directories(mount);
    std::string output;
    ASSERT_EQ(0, testsupport::RunCommand("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" +
                                             image + "' 2>&1",
                                         &output))
        << output;
    // Mounted and shut down in a mount namespace of the driver's own, so that
    // nothing of it outlives the driver; a machine that refuses loop mounts
    // there skips.
    const std::string script = dir_ / "broken.sh";
    testsupport::WriteFile(
        script, "image=$1; folder=$2; shift 2\n"
                "mount -o loop \"$image\" \"$folder\" || exit 90\n"
                "[ \"$1\" = probe ] && exit 0\n"
                "python3 -c 'import fcntl, os, sys; fcntl.ioctl(os.open(sys.argv[1], os.O_RDONLY), "
                "0x8004587d, (2).to_bytes(4, \"little\"))' \"$folder\" || exit 91\n"
                "\"$@\"; status=$?\n"
                "umount \"$folder\"\n"
                "exit $status\n");
    const std::string wrapper =
        "unshare -m --propagation private sh '" + script + "' '" + image + "' '" + mount + "' ";
    if (testsupport::RunCommand(wrapper + "probe 2>&1", &output) != 0)
        PORTICO_SKIP_FOR_MACHINE("no loop mount in a mount namespace here: " + output);
    int status = Run(wrapper);
    EXPECT_TRUE(status == kExitStalled || status == 1) << status << "\n" << Both();
    const std::string err = Err();
    size_t summary = err.find("Failure in check of existing files");
    ASSERT_NE(std::string::npos, summary) << Both();
    std::string before = err.substr(0, summary);
    // Each failed call once (the check goes on through every file), each
    // naming its call, its path and the system's text.
    std::vector<std::string> named = LinesWith(before, "Input/output error");
    ASSERT_FALSE(named.empty()) << Both();
    std::set<std::string> seen;
    for (const std::string &line : named) {
        EXPECT_NE(std::string::npos, line.find("**** ")) << line;
        size_t call = line.find("() failed [" + mount + "/");
        ASSERT_NE(std::string::npos, call) << line;
        EXPECT_NE(std::string::npos, line.find("]: Input/output error (5)")) << line;
        EXPECT_TRUE(seen.insert(line.substr(call)).second) << "logged twice: " << line;
    }
}

} // namespace

// A source whose copy of the store changed under the download (a release
// republished meanwhile): the first reply of store data fails its piece's
// check, and every later request for store data is held unanswered, so the
// run ends at its stall time. The store's table is served as it is: a piece
// may span the table and the data, and the failed piece must be whole to be
// checked. The failed piece is said as a reason, and the stall names the last
// reason said: that piece, or the held request's time-out where a busy
// machine let that come first; never "none reported".
TEST_F(PatchctlReasonsTest, AFailedPieceBeforeAStallIsTheLastReason) {
    std::string root;
    bool answered = false; // touched by the source's thread only
    nettest::ScriptedServer source([&root, &answered](nettest::ScriptedConnection &c, int) {
        const std::string request = c.ReadRequest();
        if (request.rfind("GET /releases/", 0) != 0)
            return; // not the proxy's (a stray connection from a neighbouring test)
        const size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        const bool table = path.size() > 9 && path.compare(path.size() - 9, 9, ".tocstore") == 0;
        if (!table && answered) {
            c.ReadSome(60000); // held until the driver gives up
            return;
        }
        // The bytes asked for, as the file now holds them but for the first
        // ones of the first data asked for.
        const std::string bytes = testsupport::ReadFile(root + path);
        if (bytes.empty())
            return;
        size_t from = 0, to = bytes.size() - 1;
        const size_t range = request.find("Range: bytes=");
        if (range != std::string::npos) {
            from = std::stoul(request.substr(range + 13));
            const size_t dash = request.find('-', range + 13);
            if (dash + 1 < request.size() && isdigit(static_cast<unsigned char>(request[dash + 1])))
                to = std::min<size_t>(to, std::stoul(request.substr(dash + 1)));
        }
        std::string body = bytes.substr(from, to - from + 1);
        if (!table) {
            answered = true;
            for (size_t i = 0; i < body.size() && i < 64; i++)
                body[i] = static_cast<char>(body[i] ^ 0x5a);
        }
        c.Send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
               "-" + std::to_string(to) + "/" + std::to_string(bytes.size()) +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
    });
    nginx_ = std::make_unique<nettest::NginxServer>(
        "location /releases/ { proxy_pass http://127.0.0.1:" + std::to_string(source.port()) +
        "; proxy_read_timeout 600s; proxy_buffering off; }\n");
    root = nginx_->root();
    Publish();
    EXPECT_EQ(kExitStalled, Run("", kSlowStallSeconds)) << Both();
    nginx_.reset(); // ends the requests held by the source
    const std::string err = Err();
    const std::string stall =
        "patchctl: no progress for " + std::to_string(kSlowStallSeconds) + " s; last reason: ";
    const size_t reason = err.find(stall);
    ASSERT_NE(std::string::npos, reason) << Both();
    const std::vector<std::string> failed =
        LinesWith(err.substr(0, reason), "from reliable source failed its check (1 of 3 allowed)");
    EXPECT_EQ(1u, failed.size()) << Both();
    // Each reason is said on a line of its own after its stamp; the stall
    // repeats the last one.
    const std::vector<std::string> said = LinesWith(err.substr(0, reason), " [");
    ASSERT_FALSE(said.empty()) << Both();
    const std::string last = said.back().substr(said.back().find(" [") + 1);
    EXPECT_EQ(stall + last, err.substr(reason, err.find('\n', reason) - reason)) << Both();
    EXPECT_EQ(std::string::npos, err.find("none reported")) << Both();
}
