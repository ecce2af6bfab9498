// The self-updater end to end: the real program, copied into a temporary
// installation beside a stand-in launcher script, finishes a prepared update
// (store with whole files and a delta, the launcher itself replaced), records
// PROCESS and restarts the launcher; it waits while the launcher still runs;
// failures leave the document and files as they were and restart the launcher
// whenever it can. Also the command-line and log-option parsing in process.
#include "core/mutex.h"
#include "core/zyl.h"
#include "net/udt.h"
#include "patcher/packageversion.h"
#include "patcher/patcher_types.h"
#include "patcher/taskstatus.h"
#include "patcher/updaterhold.h"
#include "patcher/updaterjournal.h"
#include "platform/durable.h"
#include "platform/installlock.h"
#include "tests/patcher/store_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"
#include "updater/upkeep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using storefixture::DeltaMember;
using storefixture::WholeMember;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::SpawnLogged;
using testsupport::TempDir;

namespace {

std::string UpkeepPath() {
    const char *fromEnvironment = getenv("PORTICO_UPKEEP");
    if (fromEnvironment && *fromEnvironment)
        return fromEnvironment;
#ifdef PORTICO_UPKEEP_PATH
    return PORTICO_UPKEEP_PATH;
#else
    // The test program is <build>/tests/updater_tests, the program <build>/upkeep.
    auto self = std::filesystem::path(testsupport::SelfPath());
    return (self.parent_path().parent_path() / "upkeep").string();
#endif
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteFile(path, bytes);
}

void MakeExecutable(const std::string &path) {
    ASSERT_EQ(0, chmod(path.c_str(), 0755)) << path;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until predicate holds; the wait is for an event of another process,
// never for a timer, and its bound (120 s) only a real hang reaches.
template <typename Predicate> bool Eventually(Predicate predicate) {
    return testsupport::WaitUntil(predicate, 120);
}

// The fields of a version document the tests vary.
struct Doc {
    int state = PATCHER_STATE_ALLOWRESTART;
    int packageType = PACKAGE_TYPE_INCREMENTAL_VCDIFF;
    int performCopy = 1;
    bool inProgress = true;
    std::string restart = "-restarted \"a b\" c";

    std::string Text() const {
        std::string x = "<?xml version=\"1.0\"?>\n<PackageVersion PatcherVersion=\"2.0.8.5\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
                        "    <Version>1</Version>\n    <Name>1.1</Name>\n";
        x += std::string("    <InProgress>") + (inProgress ? "TRUE" : "FALSE") + "</InProgress>\n";
        if (!inProgress)
            return x + "    <PatcherTaskStatus>\n        <UninstallCommands />\n"
                       "    </PatcherTaskStatus>\n</PackageVersion>\n";
        x += "    <PatcherTaskStatus>\n";
        x += "        <PatcherState>" + std::to_string(state) + "</PatcherState>\n";
        x += "        <CurrentName>1.1</CurrentName>\n        <CurrentVersion>1</CurrentVersion>\n"
             "        <TargetName>1.2</TargetName>\n        <TargetVersion>2</TargetVersion>\n"
             "        <PackageName>game</PackageName>\n"
             "        <SkinSource>http://cdn.example.test/game/</SkinSource>\n"
             "        <MetaFile>game_2.vexil</MetaFile>\n";
        x += "        <RestartCommandLine>" + restart + "</RestartCommandLine>\n";
        x += "        <PackageType>" + std::to_string(packageType) + "</PackageType>\n";
        x += "        <PrependDirectory>1</PrependDirectory>\n"
             "        <DestructiveUpdate>0</DestructiveUpdate>\n"
             "        <UseDeployExtension>0</UseDeployExtension>\n"
             "        <ProcessDeleteManifest>1</ProcessDeleteManifest>\n"
             "        <HasBaseLine>0</HasBaseLine>\n"
             "        <PackageDescriptorType>2</PackageDescriptorType>\n"
             "        <RestartRequired>TRUE</RestartRequired>\n"
             "        <AvailableReleases>0</AvailableReleases>\n";
        x += "        <PerformCopy>" + std::to_string(performCopy) + "</PerformCopy>\n";
        x += "        <PerformDelete>1</PerformDelete>\n"
             "        <OutputPath>game_2/</OutputPath>\n        <CopyPath></CopyPath>\n"
             "        <AllowModifiedFiles></AllowModifiedFiles>\n"
             "        <DeployStamp>7</DeployStamp>\n"
             "        <PreProcessCommands />\n        <PostProcessCommands />\n"
             "        <UninstallCommands />\n    </PatcherTaskStatus>\n</PackageVersion>\n";
        return x;
    }
};

// A stand-in launcher: records its arguments, one "[word]" a line, in
// started.txt beside itself (written whole, then renamed into place).
std::string LauncherScript(const std::string &marker) {
    return "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "{ echo \"" +
           marker +
           "\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$d/started.tmp\"\n"
           "mv \"$d/started.tmp\" \"$d/started.txt\"\n";
}

// A temporary installation: the launcher (unique name, so no other process of
// the machine counts as it), its version document, a prepared store in
// game_2/, and a copy of the self-updater beside them, as the launcher leaves
// it before it exits.
class UpkeepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        base_ = dir_.path() + "/";
        app_ = "portico-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        upkeep_ = base_ + "upkeep_tmp";
        std::string program = UpkeepPath();
        ASSERT_TRUE(FileExists(program)) << "the upkeep program is not built: " << program;
        std::filesystem::copy_file(program, upkeep_);
        MakeExecutable(upkeep_);
        WriteFile(base_ + app_, LauncherScript("v1"));
        MakeExecutable(base_ + app_);
        oldMain_ = std::string(3000, 'm') + "old main data\n" + std::string(3000, 'n');
        newMain_ = std::string(3000, 'm') + "new main data, longer\n" + std::string(3100, 'n');
        WriteFile(base_ + "main.dat", oldMain_);
        WriteFile(base_ + "keep.txt", "not in the update\n");
    }

    // The update 1 -> 2: a delta of main.dat, a new file in a new folder and a
    // new launcher.
    std::vector<storefixture::Member> Members() {
        return {DeltaMember(dir_, "main.dat", oldMain_, newMain_),
                WholeMember("data/added.txt", "added in 1.2\n"),
                WholeMember(app_, LauncherScript("v2"))};
    }
    void WriteStore(std::vector<storefixture::Member> members,
                    const std::function<void(storefixture::Writer &)> &damage = nullptr) {
        storefixture::Writer w;
        w.members = std::move(members);
        w.Layout();
        if (damage)
            damage(w);
        std::filesystem::create_directories(base_ + "game_2");
        w.Write(base_ + "game_2", "game_2_1to2");
    }
    void WriteVersion(const Doc &doc) { WriteFile(VersionPath(), doc.Text()); }
    // Runs the update 1 -> 2 with `launcher` as release 2's launcher (and the
    // removal manifest, when given) from the version document doc.
    int RunWithLauncher(const std::string &launcher, const Doc &doc,
                        const char *manifest = nullptr) {
        auto members = Members();
        members[2] = WholeMember(app_, launcher);
        WriteStore(members);
        if (manifest)
            WriteFile(base_ + "game_2/remove.manifest", manifest);
        WriteVersion(doc);
        return Run(Arguments());
    }
    std::string VersionPath() const { return base_ + "game.version"; }

    // Runs the self-updater with the arguments (after the program path).
    int Run(const std::vector<std::string> &arguments) { return WaitExit(Start(arguments)); }
    pid_t Start(const std::vector<std::string> &arguments) {
        std::vector<std::string> args{upkeep_};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return SpawnLogged(args, base_ + "upkeep.stderr");
    }
    // The launcher running until it is killed: a copy of sleep put in the
    // launcher's place.
    pid_t StartRunningLauncher() {
        std::filesystem::copy_file("/bin/sleep", base_ + app_,
                                   std::filesystem::copy_options::overwrite_existing);
        MakeExecutable(base_ + app_);
        launcherBefore_ = ReadFile(base_ + app_);
        return SpawnLogged({base_ + app_, "600"}, base_ + "running.log");
    }
    // Another program of the launcher's file name, in another folder.
    pid_t StartNamesake() {
        std::string running = base_ + "elsewhere/" + app_;
        std::filesystem::create_directories(base_ + "elsewhere");
        std::filesystem::copy_file("/bin/sleep", running);
        MakeExecutable(running);
        return SpawnLogged({running, "600"}, base_ + "running.log");
    }
    std::vector<std::string> Arguments() const {
        return {"/App", base_ + app_, "/VersionFile", VersionPath()};
    }
    std::string Log() const { return ReadFile(base_ + "upkeep.log"); }
    bool LogHas(const std::string &line) const { return Log().find(line) != std::string::npos; }
    // The stand-in launcher's record once it ran (bounded wait), else "".
    std::string Started() const {
        Eventually([&] { return FileExists(base_ + "started.txt"); });
        return FileExists(base_ + "started.txt") ? ReadFile(base_ + "started.txt") : "";
    }
    // The document as saved by the version document code with the task in
    // PROCESS: what the self-updater must leave.
    std::string ExpectedProcessDocument(const Doc &doc) {
        std::string path = dir_ / "expected.version";
        WriteFile(path, doc.Text());
        PackageVersion *version = nullptr;
        PackageVersion_Create(&version);
        EXPECT_EQ(1, PackageVersion_LoadVersion(version, path.c_str()));
        PatcherTaskStatus *status = nullptr;
        PatcherTaskData *data = nullptr;
        PackageVersion_GetTaskStatus(version, &status);
        PatcherTaskStatus_GetData(status, &data);
        data->PatcherState = PATCHER_STATE_PROCESS;
        EXPECT_EQ(1, PackageVersion_Save(version, path.c_str()));
        PackageVersion_Destroy(&version);
        std::string text = ReadFile(path);
        std::filesystem::remove(path);
        return text;
    }
    // Every installed file as it was before the update.
    void ExpectInstallationUnchanged() {
        EXPECT_EQ(oldMain_, ReadFile(base_ + "main.dat"));
        EXPECT_EQ(launcherBefore_, ReadFile(base_ + app_));
        EXPECT_FALSE(FileExists(base_ + "data/added.txt"));
        EXPECT_EQ("not in the update\n", ReadFile(base_ + "keep.txt"));
    }
    void ExpectInstallationUpdated() {
        EXPECT_EQ(newMain_, ReadFile(base_ + "main.dat"));
        EXPECT_EQ(LauncherScript("v2"), ReadFile(base_ + app_));
        EXPECT_EQ("added in 1.2\n", ReadFile(base_ + "data/added.txt"));
        EXPECT_EQ("not in the update\n", ReadFile(base_ + "keep.txt"));
        std::string out;
        testsupport::RunCommand("find " + dir_.path() + " -name '*.expanding'", &out);
        EXPECT_EQ("", out);
    }

    TempDir dir_;
    std::string base_, app_, upkeep_, oldMain_, newMain_;
    std::string launcherBefore_ = LauncherScript("v1");
};

PORTICO_SUITE_LABELS(UpkeepTest, "threaded");

TEST_F(UpkeepTest, FinishesTheUpdateRecordsProcessAndRestartsTheNewLauncher) {
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string expected = ExpectedProcessDocument(doc);
    // A program of the same name elsewhere is not the launcher: no wait for it.
    pid_t namesake = StartNamesake();
    ASSERT_GT(namesake, 0);
    ASSERT_TRUE(
        Eventually([&] { return Upkeep_IsAppRunning((base_ + "elsewhere/" + app_).c_str()); }));

    int code = Run(Arguments());
    kill(namesake, SIGTERM);
    WaitExit(namesake);
    ASSERT_EQ(0, code) << Log();
    EXPECT_FALSE(LogHas("Waiting for")) << Log();
    EXPECT_TRUE(
        LogHas("Parameters\nApp [" + base_ + app_ + "]\nVersionFile [" + VersionPath() + "]\n"))
        << Log();
    ExpectInstallationUpdated();
    EXPECT_EQ(expected, ReadFile(VersionPath()));
    // The new launcher runs, with exactly the stored restart command line.
    EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started()) << Log();
    for (const char *line :
         {"Vexil Upkeep Version 2.0.8.5", "UPDATE_STATE_CHECKRUNNING complete",
          "UPDATE_STATE_LOAD complete", "UPDATE_STATE_EXPANSION complete",
          "UPDATE_STATE_SAVE complete", "UPDATE_STATE_RESTART complete", "Successful Exit [0]..."})
        EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
}

TEST_F(UpkeepTest, WithoutCopyGoesStraightToSaveAndStillRecordsProcess) {
    Doc doc;
    doc.performCopy = 0;
    WriteVersion(doc);
    ASSERT_EQ(0, Run(Arguments())) << Log();
    ExpectInstallationUnchanged();
    EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
    EXPECT_EQ("v1\n[-restarted]\n[a b]\n[c]\n", Started());
}

TEST_F(UpkeepTest, WaitsWhileTheLauncherRunsAndChangesNothingUntilItExits) {
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string before = ReadFile(VersionPath());
    pid_t launcher = StartRunningLauncher();
    ASSERT_GT(launcher, 0);
    pid_t upkeep = Start(Arguments());
    ASSERT_GT(upkeep, 0);

    ASSERT_TRUE(Eventually([&] { return LogHas("Waiting for [" + base_ + app_ + "] to exit"); }))
        << Log();
    // Some more looks at the process list: still nothing read or changed.
    usleep(600 * 1000);
    EXPECT_FALSE(LogHas("UPDATE_STATE_LOAD complete")) << Log();
    EXPECT_FALSE(LogHas("UPDATE_STATE_CHECKRUNNING complete")) << Log();
    ExpectInstallationUnchanged();
    EXPECT_EQ(before, ReadFile(VersionPath()));
    EXPECT_FALSE(FileExists(base_ + "started.txt"));

    kill(launcher, SIGTERM);
    WaitExit(launcher);
    EXPECT_EQ(0, WaitExit(upkeep)) << Log();
    ExpectInstallationUpdated();
    EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
    EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started());
}

TEST_F(UpkeepTest, FailedExpansionIsUndoneDiscardsTheDownloadAndCanBeRetried) {
    // The delta's old file is not the installed one: the expansion stops there,
    // after the launcher and the new file were put in place.
    auto members = Members();
    members[0] = DeltaMember(dir_, "main.dat", "some other old file\n", newMain_);
    std::rotate(members.begin(), members.begin() + 1, members.end());
    WriteStore(members);
    Doc doc;
    WriteVersion(doc);

    EXPECT_EQ(1, Run(Arguments()));
    EXPECT_TRUE(LogHas("Error encountered - Upkeep_PerformExpansion()")) << Log();
    EXPECT_FALSE(LogHas("UPDATE_STATE_SAVE complete"));
    EXPECT_TRUE(LogHas("Successful Exit [1]..."));
    // Release 1 as it was, the old launcher started again with its arguments.
    ExpectInstallationUnchanged();
    EXPECT_FALSE(FileExists(base_ + "data")) << Log();
    EXPECT_EQ("v1\n[-restarted]\n[a b]\n[c]\n", Started());
    // The download is discarded and the document holds no task: a later
    // attempt fetches the release again. The failed release (version 2, deploy
    // 7) is recorded, so it is not offered again within the pause.
    EXPECT_FALSE(FileExists(base_ + "game_2")) << Log();
    int32_t inProgress = -1;
    EXPECT_EQ(1, updatetest::ReadInstalledVersion(VersionPath(), &inProgress));
    EXPECT_EQ(0, inProgress);
    int64_t left = 0;
    int64_t failedAt = 0;
    int64_t now = (int64_t)time(nullptr);
    EXPECT_EQ(1, UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, now, UPDATERHOLD_PAUSE,
                                           &left, &failedAt))
        << Log();
    EXPECT_GT(left, UPDATERHOLD_PAUSE - 600);
    EXPECT_LE(failedAt, now);
    EXPECT_TRUE(LogHas("Recorded the failed update of [" + VersionPath() + "] to version 2"))
        << Log();

    // Fetched again, whole: the update is applied.
    std::filesystem::remove(base_ + "started.txt");
    WriteStore(Members());
    WriteVersion(doc);
    ASSERT_EQ(0, Run(Arguments())) << Log();
    ExpectInstallationUpdated();
    EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
    EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started());
    EXPECT_FALSE(FileExists(base_ + "upkeep_undo"));
    // Done: nothing is held any more.
    EXPECT_FALSE(FileExists(VersionPath() + ".failed"));
}

// A self-updater killed in the middle of its expansion leaves its journal: the
// next start (the launcher's, or the self-updater's before it journals its own
// run) undoes what was expanded unless the document records the release as
// applied, and a journal that cannot be read is never taken for done.
TEST_F(UpkeepTest, JournalOfAKilledExpansionIsUndoneUnlessTheReleaseWasRecorded) {
    const struct {
        const char *name;
        int packageType;
        int savedState; // the task's state in the document at the kill
        bool undone;
    } cases[] = {
        {"killed while expanding", PACKAGE_TYPE_INCREMENTAL_VCDIFF, PATCHER_STATE_ALLOWRESTART,
         true},
        {"killed after the document recorded the release", PACKAGE_TYPE_INCREMENTAL_VCDIFF,
         PATCHER_STATE_PROCESS, false},
        {"killed while copying a tree", PACKAGE_TYPE_INCREMENTAL, PATCHER_STATE_ALLOWRESTART, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(base_ + "main.dat", oldMain_);
        WriteFile(base_ + app_, LauncherScript("v1"));
        std::filesystem::remove_all(base_ + "data");
        std::filesystem::remove_all(base_ + "game_2");
        if (c.packageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF) {
            WriteStore(Members());
        } else {
            WriteFile(base_ + "game_2/main.dat", newMain_);
            WriteFile(base_ + "game_2/" + app_, LauncherScript("v2"));
            std::filesystem::create_directories(base_ + "game_2/data");
            WriteFile(base_ + "game_2/data/added.txt", "added in 1.2\n");
        }
        Doc doc;
        doc.packageType = c.packageType;
        WriteVersion(doc);
        PackageVersion *version = nullptr;
        PackageVersion_Create(&version);
        ASSERT_EQ(1, PackageVersion_LoadVersion(version, VersionPath().c_str()));
        PatcherTaskStatus *status = nullptr;
        PatcherTaskData *data = nullptr;
        PackageVersion_GetTaskStatus(version, &status);
        PatcherTaskStatus_GetData(status, &data);
        ASSERT_EQ(1, UpdaterJournal_Arm(VersionPath().c_str(), data));
        EXPECT_EQ(0, UpdaterJournal_Arm(VersionPath().c_str(), data)); // armed already
        PackageVersion_Destroy(&version);
        // What the expansion did before the kill: the launcher and the new
        // file put in place, the data file not yet.
        WriteFile(base_ + app_ + ".new", LauncherScript("v2"));
        std::filesystem::rename(base_ + app_ + ".new", base_ + app_);
        std::filesystem::create_directories(base_ + "data");
        WriteFile(base_ + "data/added.txt", "added in 1.2\n");
        doc.state = c.savedState;
        WriteVersion(doc);
        ASSERT_TRUE(UpdaterJournal_IsArmed(base_.c_str()));

        int undone = -1;
        EXPECT_EQ(1, UpdaterJournal_Recover(base_.c_str(), &undone));
        EXPECT_EQ(c.undone ? 1 : 0, undone);
        EXPECT_FALSE(UpdaterJournal_IsArmed(base_.c_str()));
        EXPECT_FALSE(FileExists(base_ + "upkeep_undo"));
        if (c.undone) {
            ExpectInstallationUnchanged();
            EXPECT_FALSE(FileExists(base_ + "data"));
        } else {
            EXPECT_EQ(LauncherScript("v2"), ReadFile(base_ + app_));
            EXPECT_EQ("added in 1.2\n", ReadFile(base_ + "data/added.txt"));
        }
        // Nothing armed: a start has nothing to do.
        EXPECT_EQ(1, UpdaterJournal_Recover(base_.c_str(), &undone));
        EXPECT_EQ(0, undone);
    }
    // A journal cut short is no journal to trust: nothing is removed or undone.
    std::filesystem::create_directories(base_ + "upkeep_undo");
    WriteFile(base_ + "upkeep_undo/journal", "T 2");
    int undone = -1;
    EXPECT_EQ(0, UpdaterJournal_Recover(base_.c_str(), &undone));
    EXPECT_EQ(0, undone);
    EXPECT_TRUE(UpdaterJournal_IsArmed(base_.c_str()));
}

// Documents the program refuses: exit 1, the document and the files as they
// were, the launcher started again (with the stored arguments when they could
// be read).
TEST_F(UpkeepTest, RefusedDocumentsChangeNothing) {
    WriteStore(Members());
    Doc progressive;
    progressive.packageType = PACKAGE_TYPE_PROGRESSIVE_VCDIFF;
    Doc installed;
    installed.inProgress = false;
    const struct {
        const char *name;
        std::string text; // "" : no document at all
        const char *line;
        const char *started;
    } cases[] = {
        {"missing", "", "Error encountered - PackageVersion_LoadVersion()", "v1\n"},
        {"not a version document", "<Package><Version>1</Version></Package>\n",
         "Error encountered - PackageVersion_LoadVersion()", "v1\n"},
        // Cut short where the expansion switch would follow: the reader takes the
        // rest as absent, which would read as "nothing to expand".
        {"cut", Doc().Text().substr(0, Doc().Text().find("<PerformCopy>")),
         "**** Version document cut short [", "v1\n"},
        {"progressive vcdiff", progressive.Text(),
         "**** PACKAGE_TYPE_PROGRESSIVE_VCDIFF not supported in restartable packages",
         "v1\n[-restarted]\n[a b]\n[c]\n"},
        {"nothing in progress", installed.Text(), "**** No update in progress in [", "v1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(VersionPath());
        std::filesystem::remove(base_ + "started.txt");
        if (!c.text.empty())
            WriteFile(VersionPath(), c.text);
        EXPECT_EQ(1, Run(Arguments()));
        EXPECT_TRUE(LogHas(c.line)) << Log();
        EXPECT_FALSE(LogHas("UPDATE_STATE_EXPANSION complete"));
        EXPECT_EQ(c.text.empty(), !FileExists(VersionPath()));
        if (!c.text.empty()) {
            EXPECT_EQ(c.text, ReadFile(VersionPath()));
        }
        ExpectInstallationUnchanged();
        EXPECT_EQ(c.started, Started());
    }
}

// A version file that is a FIFO (or a folder) is refused at once instead of
// holding the self-updater in open() for ever; the launcher starts again.
TEST_F(UpkeepTest, AVersionFileThatIsNotARegularFileIsRefusedAtOnce) {
    WriteStore(Members());
    for (const char *kind : {"fifo", "folder"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(VersionPath());
        std::filesystem::remove(base_ + "started.txt");
        if (std::string(kind) == "fifo") {
            ASSERT_EQ(0, mkfifo(VersionPath().c_str(), 0600));
        } else {
            std::filesystem::create_directories(VersionPath());
        }
        EXPECT_EQ(1, testsupport::FinishChild(Start(Arguments()), 60)) << Log();
        EXPECT_TRUE(LogHas("Error encountered - PackageVersion_LoadVersion()")) << Log();
        EXPECT_FALSE(LogHas("UPDATE_STATE_EXPANSION complete"));
        ExpectInstallationUnchanged();
        EXPECT_EQ("v1\n", Started());
        // Nothing is written beside what is no version file.
        EXPECT_FALSE(FileExists(VersionPath() + ".failed")) << Log();
        std::filesystem::remove(VersionPath() + ".failed");
        std::filesystem::remove(VersionPath());
    }
}

// Command lines the program refuses: exit 1 with the reason, the thread never
// started, nothing touched and the launcher (maybe still closing) not started.
TEST_F(UpkeepTest, RefusedCommandLinesChangeNothing) {
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string before = ReadFile(VersionPath());
    std::string app = base_ + app_;
    const std::string noVersion = "Incorrect Parameters\nApp [" + app + "]\nVersionFile []\n";
    const std::string noApp = "Incorrect Parameters\nApp []\nVersionFile [" + VersionPath() + "]\n";
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{}, "**** Incorrect parameters [] exiting...\n"},
        {{"/App"}, "**** Incorrect parameters [/App] exiting...\n"},
        {{"/App", "a b"}, "Incorrect Parameters\nApp [a b]\nVersionFile []\n"},
        {{"/App", app}, noVersion},
        {{"/App", app, "/Version", VersionPath()}, noVersion},
        {{"/VersionFile", VersionPath(), "/App"}, noApp},
        {{"/App", std::string(400, 'a'), "/VersionFile", VersionPath()}, noApp},
        // Refused whole, like a missing path: cut, the words could name other files.
        {{"/App", app, "/VersionFile", VersionPath(), std::string(1000, 'x')},
         "**** Command line longer than 1023 characters\nIncorrect Parameters\nApp []\n"
         "VersionFile []\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(1, Run(c.arguments));
        EXPECT_TRUE(LogHas(c.line)) << Log();
        EXPECT_FALSE(LogHas("UPDATE_STATE_CHECKRUNNING complete")) << Log();
        EXPECT_TRUE(LogHas("Successful Exit [1]..."));
    }
    EXPECT_EQ(before, ReadFile(VersionPath()));
    ExpectInstallationUnchanged();
    EXPECT_FALSE(FileExists(base_ + "started.txt"));
}

// Log words count after '-' or '/' and before a blank or the end: "append"
// keeps the previous run's log, which is otherwise replaced.
TEST_F(UpkeepTest, LogWordsOfTheCommandLineSetTheLogFlags) {
    const struct {
        const char *word;
        bool appends;
    } cases[] = {
        {"-append", true},  {"/APPEND", true}, {"-Append", true},  {"-appendx", false},
        {"x-append", true}, {"append", false}, {"+append", false}, {"-appen", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        std::filesystem::remove(base_ + "upkeep.log");
        EXPECT_EQ(1, Run({}));
        ASSERT_TRUE(LogHas("Incorrect parameters [] exiting...")) << Log();
        EXPECT_EQ(1, Run({c.word}));
        EXPECT_TRUE(LogHas(std::string("Incorrect parameters [") + c.word + "] exiting..."))
            << Log();
        EXPECT_EQ(c.appends, LogHas("Incorrect parameters [] exiting...")) << Log();
    }
}

TEST_F(UpkeepTest, LauncherThatCannotBeStartedFailsAfterRecordingTheExpansion) {
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string missing = base_ + "no-such-launcher";
    EXPECT_EQ(1, Run({"-App", missing, "-VersionFile", VersionPath(), "-debug"}));
    ExpectInstallationUpdated();
    // The files are in place, so the document says so; the launcher, started
    // by hand, finishes the task.
    EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
    EXPECT_TRUE(LogHas("**** Unable to launch [" + missing + " -restarted \"a b\" c]")) << Log();
}

// A self-updater that may not read the launcher's executable link (another
// user's process) knows it by its program name, and waits for it all the same.
TEST_F(UpkeepTest, LauncherOfAnotherUserIsKnownByItsName) {
    if (getuid() != 0 || !FileExists("/usr/bin/setpriv"))
        PORTICO_SKIP_FOR_MACHINE("needs root and setpriv to run the self-updater as another user");
    Doc doc;
    doc.performCopy = 0;
    WriteVersion(doc);
    pid_t launcher = StartRunningLauncher();
    ASSERT_GT(launcher, 0);
    // The installation open to the other user, who writes the log there.
    for (const std::string &path : {dir_.path(), VersionPath()})
        ASSERT_EQ(0, chmod(path.c_str(), 0777)) << path;
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", upkeep_};
    for (const auto &a : Arguments())
        args.push_back(a);
    pid_t upkeep = SpawnLogged(args, base_ + "upkeep.stderr");
    ASSERT_GT(upkeep, 0);
    bool waited = Eventually([&] { return LogHas("Waiting for [" + base_ + app_ + "] to exit"); });
    kill(launcher, SIGTERM);
    WaitExit(launcher);
    EXPECT_TRUE(waited) << Log();
    EXPECT_EQ(0, WaitExit(upkeep)) << Log();
    EXPECT_TRUE(LogHas("UPDATE_STATE_CHECKRUNNING complete")) << Log();
}

TEST_F(UpkeepTest, SegmentationSignalWhileWaitingLeavesItsDump) {
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string before = ReadFile(VersionPath());
    pid_t launcher = StartRunningLauncher();
    ASSERT_GT(launcher, 0);
    pid_t upkeep = Start(Arguments());
    ASSERT_GT(upkeep, 0);
    ASSERT_TRUE(Eventually([&] { return LogHas("Waiting for [" + base_ + app_ + "] to exit"); }))
        << Log();
    kill(upkeep, SIGSEGV);
    int status = 0;
    ASSERT_EQ(upkeep, waitpid(upkeep, &status, 0));
    kill(launcher, SIGTERM);
    WaitExit(launcher);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     std::string(PORTICO_DUMPREADER_PATH) + " " + upkeep_ + ".dmp", &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("signal 11 (SIGSEGV) code 0\nsent by process " +
                                          std::to_string(getpid()) + "\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("program " + upkeep_ + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("type normal\n")) << out;
    EXPECT_EQ(before, ReadFile(VersionPath()));
}

// ---------------------------------------------------------------------------
// In process: the wait for the launcher with a driven clock
// ---------------------------------------------------------------------------

struct Completion {
    EventStruct *done = nullptr;
    std::atomic<int> code{-1};
    std::atomic<int> calls{0};
    Completion() { Event_Create(&done); }
    ~Completion() { Event_Close(&done); }
    static void Receive(int code, void *context) {
        auto *self = static_cast<Completion *>(context);
        self->code.store(code);
        self->calls++;
        Event_Set(self->done, 1);
    }
    bool Wait() {
        int signalled = 0;
        return Event_Wait(done, &signalled, 60000, __FILE__, __LINE__) && signalled;
    }
};

// The update object in this process, on the fixture's installation.
UpkeepStruct *StartInProcess(const std::string &app, const std::string &versionFile,
                             Completion *completion) {
    UpkeepStruct *upkeep = nullptr;
    EXPECT_EQ(1, Upkeep_Create(&upkeep, Completion::Receive, completion));
    EXPECT_EQ(1, Upkeep_SetApp(upkeep, app.c_str()));
    EXPECT_EQ(1, Upkeep_SetVersionFile(upkeep, versionFile.c_str()));
    EXPECT_EQ(1, Upkeep_Start(upkeep));
    return upkeep;
}

TEST_F(UpkeepTest, DestroyDuringTheWaitEndsTheThreadWithOneFailedCompletion) {
    testsupport::CaptureAlerts();
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string before = ReadFile(VersionPath());
    pid_t launcher = StartRunningLauncher();
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(Eventually([&] { return Upkeep_IsAppRunning((base_ + app_).c_str()); }));

    Completion completion;
    UpkeepStruct *upkeep = StartInProcess(base_ + app_, VersionPath(), &completion);
    ASSERT_TRUE(Eventually([&] {
        return testsupport::AlertText().find("Waiting for [" + base_ + app_ + "] to exit") !=
               std::string::npos;
    }));
    EXPECT_EQ(0, completion.calls.load());
    EXPECT_EQ(1, Upkeep_Destroy(&upkeep));
    EXPECT_EQ(nullptr, upkeep);
    testsupport::StopAlertCapture();
    kill(launcher, SIGTERM);
    WaitExit(launcher);

    EXPECT_EQ(1, completion.code.load());
    EXPECT_EQ(1, completion.calls.load());
    std::string alerts = testsupport::AlertText();
    EXPECT_EQ(std::string::npos, alerts.find("UPDATE_STATE_CHECKRUNNING complete")) << alerts;
    EXPECT_EQ(std::string::npos, alerts.find("Restarted")) << alerts;
    EXPECT_EQ(before, ReadFile(VersionPath()));
    ExpectInstallationUnchanged();
    EXPECT_FALSE(FileExists(base_ + "started.txt"));
}

// A damaged store: the update ends with one completion (1), the document as it
// was, and the old launcher, never replaced by damaged bytes, started again
// with its stored arguments.
TEST_F(UpkeepTest, DamagedStoreCompletesOnceAndRestartsTheOldLauncher) {
    const struct {
        const char *name;
        std::function<void(storefixture::Writer &)> damage;
    } cases[] = {
        {"launcher's digest wrong",
         [](storefixture::Writer &w) { w.members.back().resultHash = std::string(40, 'a'); }},
        {"last data file cut short",
         [](storefixture::Writer &w) { w.dataFiles.back().resize(w.dataFiles.back().size() / 2); }},
        {"last data file's bytes changed",
         [](storefixture::Writer &w) {
             std::string &data = w.dataFiles.back();
             for (size_t i = data.size() / 2; i < data.size(); i += 7)
                 data[i] = (char)(data[i] ^ 0x5A);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(base_ + "game_2");
        std::filesystem::remove(base_ + "started.txt");
        // The launcher is the last member, so the damage reaches it.
        WriteStore(Members(), c.damage);
        Doc doc;
        WriteVersion(doc);
        std::string before = ReadFile(VersionPath());

        testsupport::CaptureAlerts();
        Completion completion;
        UpkeepStruct *upkeep = StartInProcess(base_ + app_, VersionPath(), &completion);
        EXPECT_TRUE(completion.Wait());
        EXPECT_EQ(1, Upkeep_Destroy(&upkeep));
        testsupport::StopAlertCapture();

        EXPECT_EQ(1, completion.code.load());
        EXPECT_EQ(1, completion.calls.load());
        std::string alerts = testsupport::AlertText();
        EXPECT_EQ(std::string::npos, alerts.find("UPDATE_STATE_SAVE complete")) << alerts;
        // What the members before the damage changed is undone: release 1
        // whole, the broken download gone and the task abandoned, so that the
        // next attempt fetches the release again.
        ExpectInstallationUnchanged();
        EXPECT_FALSE(FileExists(base_ + "data")) << alerts;
        EXPECT_FALSE(FileExists(base_ + "upkeep_undo")) << alerts;
        EXPECT_FALSE(FileExists(base_ + "game_2")) << alerts;
        int32_t inProgress = -1;
        EXPECT_EQ(1, updatetest::ReadInstalledVersion(VersionPath(), &inProgress));
        EXPECT_EQ(0, inProgress);
        int64_t left = 0, failedAt = 0;
        EXPECT_EQ(1, UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, (int64_t)time(nullptr),
                                               UPDATERHOLD_PAUSE, &left, &failedAt));
        EXPECT_EQ("v1\n[-restarted]\n[a b]\n[c]\n", Started()) << alerts;
        (void)before;
    }
}

// The launcher's question whether a release's self-update is held: only by a
// readable record of that release (or of an unread one), made within the
// pause before now, while the document holds the update in progress.
TEST_F(UpkeepTest, FailedReleaseIsHeldOnlyWithinThePauseAndOnlyForThatRelease) {
    const int64_t now = 1800000000;
    const int64_t pause = UPDATERHOLD_PAUSE;
    const struct {
        const char *name;
        const char *record; // nullptr: none
        bool inProgress;
        int held;
        int64_t left;
    } cases[] = {
        {"no record", nullptr, true, 0, 0},
        {"the same release just failed", "2 7 1799999990\n", true, 1, pause - 10},
        {"the same release, pause almost over", "2 7 1799996401\n", true, 1, 1},
        {"the same release, pause over", "2 7 1799996400\n", true, 0, 0},
        {"another target version", "3 7 1799999990\n", true, 0, 0},
        {"another deploy of the release", "2 8 1799999990\n", true, 0, 0},
        {"a release that could not be read", "-1 0 1799999990\n", true, 1, pause - 10},
        {"a failure in the future (clock went back)", "2 7 1800000100\n", true, 0, 0},
        {"no update in progress", "2 7 1799999990\n", false, 0, 0},
        {"two numbers only", "2 7\n", true, 0, 0},
        {"a word instead of a number", "2 seven 1799999990\n", true, 0, 0},
        {"four numbers", "2 7 1799999990 1\n", true, 0, 0},
        {"empty", "", true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Doc doc;
        doc.inProgress = c.inProgress;
        WriteVersion(doc);
        std::filesystem::remove(VersionPath() + ".failed");
        if (c.record != nullptr)
            WriteFile(VersionPath() + ".failed", c.record);
        int64_t left = -1;
        int64_t failedAt = -1;
        EXPECT_EQ(c.held, UpdaterHold_IsHeld(VersionPath().c_str(), now, pause, &left, &failedAt));
        EXPECT_EQ(c.left, left);
    }
    // Written as read, and cleared (twice: nothing left is no failure).
    ASSERT_EQ(1, UpdaterHold_Record(VersionPath().c_str(), 2, 7, now - 5, ""));
    Doc doc;
    WriteVersion(doc);
    int64_t left = 0;
    int64_t failedAt = 0;
    EXPECT_EQ(1, UpdaterHold_IsHeld(VersionPath().c_str(), now, pause, &left, &failedAt));
    EXPECT_EQ(now - 5, failedAt);
    EXPECT_EQ(1, UpdaterHold_Clear(VersionPath().c_str()));
    EXPECT_EQ(1, UpdaterHold_Clear(VersionPath().c_str()));
    EXPECT_EQ(0, UpdaterHold_IsHeld(VersionPath().c_str(), now, pause, &left, &failedAt));
}

int FailRename(void *user, int step, const char *path) {
    (void)user;
    (void)path;
    return step == DURABLE_STEP_RENAME ? EIO : 0;
}

TEST_F(UpkeepTest, FailedSaveLeavesTheDocumentByteIdentical) {
    testsupport::CaptureAlerts();
    Doc doc;
    WriteVersion(doc);
    std::string before = ReadFile(VersionPath());
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    ASSERT_EQ(1, PackageVersion_LoadVersion(version, VersionPath().c_str()));
    Durable_SetFaultHook(FailRename, nullptr);
    EXPECT_EQ(0, Upkeep_SaveVersion(version, VersionPath().c_str()));
    Durable_SetFaultHook(nullptr, nullptr);
    testsupport::StopAlertCapture();
    EXPECT_EQ(before, ReadFile(VersionPath()));
    std::string out;
    testsupport::RunCommand("ls -a " + base_, &out);
    EXPECT_EQ(std::string::npos, out.find("game.version.")) << out;
    EXPECT_EQ(1, Upkeep_SaveVersion(version, VersionPath().c_str()));
    EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
    PackageVersion_Destroy(&version);
}

PORTICO_SUITE_LABELS(UpkeepObjectTest, "threaded");

TEST(UpkeepObjectTest, StartNeedsBothPathsAndDestroyBeforeStartFailsTheUpdate) {
    Completion completion;
    UpkeepStruct *upkeep = nullptr;
    ASSERT_EQ(1, Upkeep_Create(&upkeep, Completion::Receive, &completion));
    EXPECT_EQ(0, Upkeep_Start(upkeep));
    EXPECT_EQ(1, Upkeep_SetApp(upkeep, "/nonexistent/portico"));
    EXPECT_EQ(0, Upkeep_Start(upkeep));
    EXPECT_EQ(0, Upkeep_SetVersionFile(upkeep, std::string(320, 'v').c_str()));
    EXPECT_EQ(0, Upkeep_Start(upkeep));
    EXPECT_EQ(1, Upkeep_Destroy(&upkeep));
    EXPECT_EQ(1, Upkeep_Destroy(&upkeep)); // null accepted
    EXPECT_EQ(1, completion.code.load());
    EXPECT_EQ(1, completion.calls.load());
}

// ---------------------------------------------------------------------------
// Command line and log options
// ---------------------------------------------------------------------------

PORTICO_SUITE_LABELS(UpkeepCommandLineTest, "threaded");

TEST(UpkeepCommandLineTest, PathsFollowTheirWordsWhateverTheSwitchCharacter) {
    const std::string longPath(330, 'p');
    const struct {
        std::string line;
        int result;
        const char *app, *versionFile;
    } cases[] = {
        {"up /App \"/opt/a b/portico\" /VersionFile \"/opt/a b/game.version\"", 1,
         "/opt/a b/portico", "/opt/a b/game.version"},
        {"up -versionfile v.version -APP p", 1, "p", "v.version"},
        {"up xApp p +VersionFile v -debug", 1, "p", "v"},
        {"up /App p", 0, "p", ""},
        {"up /App", 0, "", ""},
        {"up /Apps p /VersionFile v", 0, "", "v"},
        {"up /App " + longPath + " /VersionFile v", 0, "", "v"},
        // The program's own path is never read as a word.
        {"/App /VersionFile v", 0, "", "v"},
    };
    for (const auto &c : cases) {
        int count = 0;
        Zyl_ArgCount(c.line.c_str(), &count);
        char app[UPKEEP_PATH_SIZE] = "old";
        char versionFile[UPKEEP_PATH_SIZE] = "old";
        EXPECT_EQ(c.result, Upkeep_ParseCommandLine(app, c.line.c_str(), count, versionFile))
            << c.line;
        EXPECT_STREQ(c.app, app) << c.line;
        EXPECT_STREQ(c.versionFile, versionFile) << c.line;
    }
}

TEST(UpkeepCommandLineTest, JoinedArgumentsSplitBackIntoTheSameWords) {
    const char *argv[] = {"/opt/up keep", "/App", "a \"quoted\" path", "", "-x", "tab\there", "\""};
    char line[UPKEEP_COMMAND_LINE_SIZE];
    ASSERT_EQ(1, Upkeep_JoinArguments(line, sizeof(line), 7, argv));
    // Words without blanks or quotes stand bare, so switch words count as such.
    EXPECT_STREQ("\"/opt/up keep\" /App \"a \"\"quoted\"\" path\" \"\" -x \"tab\there\" \"\"\"\"",
                 line);
    int count = 0;
    Zyl_ArgCount(line, &count);
    ASSERT_EQ(7, count) << line;
    for (int i = 0; i < 7; i++) {
        char word[UPKEEP_COMMAND_LINE_SIZE];
        EXPECT_EQ(1, Zyl_ArgGet(line, i, word, sizeof(word)));
        EXPECT_STREQ(argv[i], word);
    }
    std::string big(UPKEEP_COMMAND_LINE_SIZE, 'x');
    const char *tooLong[] = {"up", big.c_str()};
    EXPECT_EQ(0, Upkeep_JoinArguments(line, sizeof(line), 2, tooLong));
    EXPECT_STREQ("", line);
}

// The program starts the reliable-UDP transport beside the socket layer and
// stops it again: a second start, or a stop of a stopped transport, is fatal.
PORTICO_SUITE_LABELS(UpkeepTransports, "threaded");

TEST(UpkeepTransports, StartsAndStopsTheReliableTransport) {
    ASSERT_EQ(1, Upkeep_StartTransports());
    EXPECT_DEATH(UDTSocket_Init(), "more then once");
    ASSERT_EQ(1, Upkeep_StopTransports());
    EXPECT_DEATH(UDTSocket_Remove(), "if you have not called UDTSocket_Init");
}

// The installation's lock: held by another updater, the self-updater ends at
// once, naming it, and changes nothing; held by a launcher, it is waited for
// as the launcher is; given back at the end.
TEST_F(UpkeepTest, InstallationLockOfAnotherUpdaterEndsTheRunAndALaunchersIsWaitedFor) {
    WriteStore(Members());
    Doc doc;
    WriteVersion(doc);
    std::string before = ReadFile(VersionPath());
    const std::string lock = VersionPath() + ".lock";
    int holder = 0;
    ASSERT_EQ(INSTALLLOCK_HELD, InstallLock_Acquire(VersionPath().c_str(), &holder));
    EXPECT_EQ(1, Run(Arguments())) << Log();
    EXPECT_TRUE(LogHas("installation in use by process " + std::to_string(getpid()))) << Log();
    EXPECT_FALSE(LogHas("UPDATE_STATE_CHECKRUNNING complete")) << Log();
    EXPECT_EQ(before, ReadFile(VersionPath()));
    ExpectInstallationUnchanged();
    EXPECT_FALSE(FileExists(base_ + "started.txt"));
    EXPECT_FALSE(FileExists(VersionPath() + ".failed"));

    // The lock named as a running launcher's: waited for until it is given back.
    pid_t launcher = StartRunningLauncher();
    ASSERT_GT(launcher, 0);
    WriteFile(lock, std::to_string(launcher) + "\n");
    pid_t upkeep = Start(Arguments());
    ASSERT_GT(upkeep, 0);
    ASSERT_TRUE(Eventually([&] { return LogHas("Waiting for [" + base_ + app_ + "] to exit"); }))
        << Log();
    usleep(600 * 1000); // some more looks: still waiting
    EXPECT_FALSE(LogHas("UPDATE_STATE_CHECKRUNNING complete")) << Log();
    EXPECT_EQ(1, InstallLock_Release(VersionPath().c_str()));
    kill(launcher, SIGTERM);
    WaitExit(launcher);
    EXPECT_EQ(0, WaitExit(upkeep)) << Log();
    ExpectInstallationUpdated();
    // The launcher started again was handed the lock; it is free once that ended.
    EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started()) << Log();
    EXPECT_TRUE(Eventually([&] {
        if (InstallLock_Acquire(VersionPath().c_str(), &holder) != INSTALLLOCK_HELD)
            return false;
        return InstallLock_Release(VersionPath().c_str()) == 1;
    }));
    EXPECT_FALSE(FileExists(lock));
}

// A stand-in launcher that records, once the self-updater that started it has
// ended, how it was handed the installation's lock: the descriptor its
// environment names, the file that descriptor is, and whether another opening
// of the lock file finds it held (status 9) or free (0).
std::string HandOverScript(const std::string &marker) {
    return "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "n=0\n"
           "while kill -0 $PPID 2>/dev/null && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\n"
           "{ echo \"" +
           marker +
           "\"; echo \"fd=$" INSTALLLOCK_HANDED_OVER "\"; readlink /proc/$$/fd/3; "
           "flock -n -E 9 \"$d/game.version.lock\" true; echo \"held=$?\"; } > \"$d/started.tmp\"\n"
           "mv \"$d/started.tmp\" \"$d/started.txt\"\n";
}

// The installation's lock goes from the self-updater to the launcher it starts
// again with no moment between: the launcher inherits the locked descriptor,
// named in its environment, and still holds it after the self-updater has
// ended; after a failed update as after a done one. No second start of the
// launcher in between finds the installation free.
TEST_F(UpkeepTest, TheLauncherStartedAgainInheritsTheInstallationLock) {
    const struct {
        const char *what;
        bool broken;
        int code;
    } cases[] = {{"applied", false, 0}, {"failed and undone", true, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(base_ + "game_2");
        std::filesystem::remove(base_ + "started.txt");
        std::filesystem::remove(VersionPath() + ".failed");
        WriteFile(base_ + "main.dat", oldMain_);
        WriteFile(base_ + app_, HandOverScript("v1"));
        MakeExecutable(base_ + app_);
        std::vector<storefixture::Member> members = Members();
        members.back() = WholeMember(app_, HandOverScript("v2"));
        // Broken: the new launcher's digest does not match, so the expansion fails.
        std::function<void(storefixture::Writer &)> damage;
        if (c.broken)
            damage = [](storefixture::Writer &w) {
                w.members.back().resultHash = std::string(40, 'a');
            };
        WriteStore(members, damage);
        Doc doc;
        WriteVersion(doc);
        EXPECT_EQ(c.code, Run(Arguments())) << Log();
        const std::string lock = VersionPath() + ".lock";
        EXPECT_EQ(std::string(c.broken ? "v1" : "v2") + "\nfd=3\n" + lock + "\nheld=9\n", Started())
            << Log();
        int holder = 0;
        EXPECT_TRUE(Eventually([&] {
            if (InstallLock_Acquire(VersionPath().c_str(), &holder) != INSTALLLOCK_HELD)
                return false;
            return InstallLock_Release(VersionPath().c_str()) == 1;
        }));
    }
}

// A stand-in launcher that answers the configuration check ("--check-config")
// with status, and otherwise records its start as LauncherScript does.
std::string CheckingScript(const std::string &marker, int status) {
    return "#!/bin/sh\n"
           "if [ \"$1\" = --check-config ]; then exit " +
           std::to_string(status) + "; fi\n" + LauncherScript(marker).substr(10);
}

// A launcher that reads a configuration: the release is recorded only when its
// own program loads the configuration it leaves; else the release is undone,
// held with that reason and release 1 started again.
TEST_F(UpkeepTest, ReleaseIsRecordedOnlyWhenItsProgramLoadsTheConfiguration) {
    WriteFile(base_ + "launcher.config.xml", "<Config />\n");
    for (int status : {1, 0}) {
        SCOPED_TRACE(status);
        std::filesystem::remove(base_ + "started.txt");
        Doc doc;
        int code = RunWithLauncher(CheckingScript("v2", status), doc);
        if (status != 0) {
            EXPECT_EQ(1, code) << Log();
            EXPECT_TRUE(LogHas("launcher.config.xml) does not load: [" + base_ + app_ +
                               " --check-config] ended with 1"))
                << Log();
            ExpectInstallationUnchanged();
            EXPECT_EQ("v1\n[-restarted]\n[a b]\n[c]\n", Started());
            int64_t left = 0, failedAt = 0;
            EXPECT_EQ(1, UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, time(nullptr),
                                                   UPDATERHOLD_PAUSE, &left, &failedAt));
        } else {
            EXPECT_EQ(0, code) << Log();
            EXPECT_EQ(CheckingScript("v2", 0), ReadFile(base_ + app_));
            EXPECT_EQ(newMain_, ReadFile(base_ + "main.dat"));
            EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
            EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started());
        }
    }
}

// A release whose remove.manifest deletes the launcher's configuration (any
// spelling the deletion finds it by) is refused before it is recorded: the
// launcher started again would delete it and never start again. It is undone,
// held with that reason, and release 1 starts again with its configuration.
// A manifest that leaves the configuration passes.
TEST_F(UpkeepTest, ReleaseWhoseDeletionsRemoveTheConfigurationIsRefused) {
    const std::string config = "<Config />\n";
    const struct {
        const char *manifest;
        bool refused;
    } cases[] = {
        {"# gone in 1.2\nkeep.txt\nlauncher.config.xml\n", true},
        {"LAUNCHER.Config.xml  \n", true},
        {"./launcher.config.xml\n", true},
        {"keep.txt\nlauncher.config.xml.old\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.manifest);
        std::filesystem::remove(base_ + "started.txt");
        std::filesystem::remove(VersionPath() + ".failed");
        WriteFile(base_ + "launcher.config.xml", config);
        WriteFile(base_ + app_, LauncherScript("v1"));
        WriteFile(base_ + "main.dat", oldMain_);
        std::filesystem::remove_all(base_ + "data");
        Doc doc;
        int code = RunWithLauncher(CheckingScript("v2", 0), doc, c.manifest);
        int64_t left = 0, failedAt = 0;
        int held = UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, time(nullptr),
                                             UPDATERHOLD_PAUSE, &left, &failedAt);
        EXPECT_EQ(config, ReadFile(base_ + "launcher.config.xml"));
        if (c.refused) {
            EXPECT_EQ(1, code) << Log();
            EXPECT_TRUE(LogHas("the release deletes the launcher's configuration "
                               "(launcher.config.xml): its remove.manifest names [" +
                               base_ + "launcher.config.xml]"))
                << Log();
            ExpectInstallationUnchanged();
            EXPECT_EQ("v1\n[-restarted]\n[a b]\n[c]\n", Started());
            EXPECT_EQ(1, held);
            EXPECT_FALSE(FileExists(base_ + "game_2"));
        } else {
            EXPECT_EQ(0, code) << Log();
            EXPECT_EQ(newMain_, ReadFile(base_ + "main.dat"));
            EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started());
            EXPECT_EQ(0, held);
        }
    }
}

// A stand-in launcher whose configuration check is killed by SIGKILL the first
// kills times it runs, then says the configuration loads.
std::string KilledCheckScript(const std::string &marker, int kills) {
    return "#!/bin/sh\n"
           "if [ \"$1\" = --check-config ]; then\n"
           "  c=\"$(dirname \"$0\")/checks.txt\"; echo run >> \"$c\"\n"
           "  [ \"$(wc -l < \"$c\")\" -gt " +
           std::to_string(kills) +
           " ] && exit 0\n"
           "  kill -KILL $$\nfi\n" +
           LauncherScript(marker).substr(10);
}

// A check killed by a signal said nothing of the configuration: it is run
// again, and the release recorded once a check says it loads. A check that
// never runs to its end holds the release with what happened, not as a
// configuration that does not load.
TEST_F(UpkeepTest, ConfigurationCheckKilledByASignalIsRunAgain) {
    WriteFile(base_ + "launcher.config.xml", "<Config />\n");
    for (int kills : {1, (int)UPKEEP_CHECK_TRIES}) {
        SCOPED_TRACE(kills);
        std::filesystem::remove(base_ + "started.txt");
        std::filesystem::remove(base_ + "checks.txt");
        WriteFile(base_ + app_, LauncherScript("v1"));
        WriteFile(base_ + "main.dat", oldMain_);
        std::filesystem::remove_all(base_ + "data");
        Doc doc;
        int code = RunWithLauncher(KilledCheckScript("v2", kills), doc);
        EXPECT_TRUE(LogHas("[" + base_ + app_ +
                           " --check-config] did not run to its end (signal 9), try 1 of 3"))
            << Log();
        EXPECT_FALSE(LogHas("does not load")) << Log();
        int64_t left = 0, failedAt = 0;
        int held = UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, time(nullptr),
                                             UPDATERHOLD_PAUSE, &left, &failedAt);
        if (kills < UPKEEP_CHECK_TRIES) {
            EXPECT_EQ(0, code) << Log();
            std::string checks = ReadFile(base_ + "checks.txt");
            EXPECT_EQ(kills + 1, (int)std::count(checks.begin(), checks.end(), '\n'));
            EXPECT_EQ(newMain_, ReadFile(base_ + "main.dat"));
            EXPECT_EQ(ExpectedProcessDocument(doc), ReadFile(VersionPath()));
            EXPECT_EQ("v2\n[-restarted]\n[a b]\n[c]\n", Started());
            EXPECT_EQ(0, held);
        } else {
            EXPECT_EQ(1, code) << Log();
            EXPECT_TRUE(LogHas("never ran to its end: [" + base_ + app_ +
                               " --check-config] did not finish in 3 tries (the last ended by "
                               "signal 9)"))
                << Log();
            ExpectInstallationUnchanged();
            EXPECT_EQ("v1\n[-restarted]\n[a b]\n[c]\n", Started());
            EXPECT_EQ(1, held);
        }
    }
}

// The failure record cannot be written (a folder in its place): the failure
// goes to the launcher started again in its environment, with its reason, and
// held there in memory, so the release is not handed straight back.
TEST_F(UpkeepTest, FailureThatCannotBeRecordedIsHandedToTheLauncherStartedAgain) {
    auto members = Members();
    members[0] = DeltaMember(dir_, "main.dat", "some other old file\n", newMain_);
    members[2] = WholeMember(app_, "#!/bin/sh\nexit 0\n");
    WriteStore(members);
    Doc doc;
    WriteVersion(doc);
    std::filesystem::create_directories(VersionPath() + ".failed");
    // Release 1's launcher records what it was handed.
    WriteFile(base_ + app_,
              "#!/bin/sh\nprintf '%s' \"$PORTICO_UPDATER_HOLD\" > \"$(dirname \"$0\")/held.tmp\"\n"
              "mv \"$(dirname \"$0\")/held.tmp\" \"$(dirname \"$0\")/held.txt\"\n");
    launcherBefore_ = ReadFile(base_ + app_);
    EXPECT_EQ(1, Run(Arguments())) << Log();
    EXPECT_TRUE(LogHas("is held in memory only")) << Log();
    Eventually([&] { return FileExists(base_ + "held.txt"); });
    std::string handed = ReadFile(base_ + "held.txt");
    ASSERT_NE("", handed) << Log();
    EXPECT_EQ(0u, handed.rfind("2 7 ", 0)) << handed;
    EXPECT_NE(std::string::npos, handed.find("\n" + VersionPath() + "\n")) << handed;

    // Taken as the launcher takes it: held, though no record can be read.
    int64_t left = 0, failedAt = 0;
    int64_t now = (int64_t)time(nullptr);
    EXPECT_EQ(0, UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, now, UPDATERHOLD_PAUSE,
                                           &left, &failedAt));
    ASSERT_EQ(0, setenv("PORTICO_UPDATER_HOLD", handed.c_str(), 1));
    int32_t target = 0;
    char path[UPDATERHOLD_REASON_SIZE];
    char reason[UPDATERHOLD_REASON_SIZE];
    ASSERT_EQ(1, UpdaterHold_Import(&target, path, reason, sizeof(reason)));
    EXPECT_EQ(nullptr, getenv("PORTICO_UPDATER_HOLD"));
    EXPECT_EQ(2, target);
    EXPECT_EQ(VersionPath(), path);
    EXPECT_NE(std::string::npos, std::string(reason).find("main.dat")) << reason;
    EXPECT_EQ(1, UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 7, now, UPDATERHOLD_PAUSE,
                                           &left, &failedAt));
    EXPECT_EQ(0, UpdaterHold_IsReleaseHeld(VersionPath().c_str(), 2, 8, now, UPDATERHOLD_PAUSE,
                                           &left, &failedAt));
}

} // namespace
