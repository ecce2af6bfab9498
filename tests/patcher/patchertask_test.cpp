// The update task on the scripted download client, started by its package
// controller from documents nginx serves: the states it walks and the events
// it sends, the version document at each milestone, restarts, resumed tasks,
// failed and cancelled downloads, pauses, held requests, and a real update of
// whole files and VCDIFF deltas from a patch store with installer commands.
#include "patcher/expansionhelper.h"
#include "tests/patcher/update_support.h"

#include "tests/patcher/installer_support.h"
#include "tests/patcher/store_fixture.h"
#include "tests/support/labels.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace updatetest;

namespace {

struct Stored {
    int version = -2;
    int32_t inProgress = -1;
    int state = -1;
    int performDelete = -1;
};

Stored ReadStored(const std::string &path) {
    Stored stored;
    PackageVersion *document = nullptr;
    PackageVersion_Create(&document);
    if (PackageVersion_LoadVersion(document, path.c_str())) {
        int32_t version = 0;
        PackageVersion_GetVersion(document, &version);
        stored.version = version;
        PackageVersion_GetInProgress(document, &stored.inProgress);
        PatcherTaskStatus *status = nullptr;
        PatcherTaskData *data = nullptr;
        PackageVersion_GetTaskStatus(document, &status);
        PatcherTaskStatus_GetData(status, &data);
        stored.state = data->PatcherState;
        stored.performDelete = data->PerformDelete;
    }
    PackageVersion_Destroy(&document);
    return stored;
}

struct Launch {
    std::string copyPath, outputPath, versionPath;
};
std::mutex gLaunchMutex;
std::vector<Launch> gLaunches;

int RecordLaunch(const char *copyPath, const char *outputPath, const char *versionPath) {
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    gLaunches.push_back({copyPath, outputPath, versionPath});
    return 1;
}

class TaskTest : public UpdateFixture {
  protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        ASSERT_TRUE(nginx_.ok()) << nginx_.error();
        {
            std::lock_guard<std::mutex> lock(gLaunchMutex);
            gLaunches.clear();
        }
        Patcher_SetLaunchUpdaterCallback(patcher, RecordLaunch);
    }
    void Add() {
        ASSERT_EQ(1, Patcher_AddPackage(patcher, 1, "game", BaseUrl().c_str(), install_.c_str(),
                                        nullptr));
    }
    bool Reached(int state) {
        return RunUntil([&] { return recorder.Saw("game", state); });
    }
    // The version document of a task to release v2 of "game" over game_2/,
    // with copying, that stopped in `state`; `more` sets what else it holds.
    void WriteStoppedTask(int state, int packageType,
                          const std::function<void(PatcherTaskData *)> &more) {
        WriteVersion(VersionPath("game"), 1, [&](PatcherTaskData *data) {
            data->PatcherState = state;
            data->TargetVersion = 2;
            Zyl_StrCopy(data->TargetName, "v2", PATCHER_SHORT_NAME_SIZE);
            Zyl_StrCopy(data->PackageName, "game", PATCHER_PATH_SIZE);
            data->PackageType = packageType;
            data->PerformCopy = 1;
            data->DeployStamp = 5;
            Zyl_StrCopy(data->BasePath, install_.c_str(), PATCHER_PATH_SIZE);
            Zyl_StrCopy(data->OutputPath, (install_ + "game_2/").c_str(), PATCHER_PATH_SIZE);
            Zyl_StrCopy(data->CopyPath, install_.c_str(), PATCHER_PATH_SIZE);
            more(data);
        });
    }
    // Drains for a while without moving the download on.
    void Idle(int passes = 20) {
        for (int i = 0; i < passes; i++) {
            Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

PORTICO_SUITE_LABELS(TaskTest, "threaded");

TEST_F(TaskTest, ANewTaskWalksEveryStateAndSavesItsMilestones) {
    Serve("game.package",
          PackageDocument("Incremental", {{1}, {2}}, "  <PerformExpand>0</PerformExpand>\n"));
    WriteVersion(VersionPath("game"), 1);
    autoDownload = false;
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_PREPARE)) << front.DumpLogs();
    Stored stored = ReadStored(VersionPath("game"));
    EXPECT_EQ(1, stored.inProgress);
    EXPECT_EQ(PATCHER_STATE_IDLE, stored.state);
    EXPECT_EQ(1, stored.version);
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] { return ScriptedClient_GetDownload(client, "game", &info) == 1; }));
    EXPECT_STREQ("game_2.torrent", info.Metafile); // PrependDirectory 0
    EXPECT_EQ(install_ + "game_2/", info.OutputPath);
    EXPECT_STREQ("http://127.0.0.1:9/skin", info.SkinSource);
    EXPECT_EQ(1, info.ElementOptions[PATCHER_ELEMENT_USE_CACHE]);
    EXPECT_EQ(0, info.ElementOptions[PATCHER_ELEMENT_ADD_FOLDER]); // files straight into the output
    recorder.preHold = 1; // the front end holds the pre-processing
    autoDownload = true;
    ASSERT_TRUE(Reached(PATCHER_STATE_PREPROCESS));
    Idle();
    stored = ReadStored(VersionPath("game"));
    EXPECT_EQ(1, stored.inProgress);
    EXPECT_EQ(PATCHER_STATE_WAITFORLIVE, stored.state); // saved after DOWNLOAD
    EXPECT_EQ(PATCHER_STATE_PREPROCESS, recorder.States("game").back());
    EXPECT_GE(recorder.preProcessCalls, 2); // asked again on every step
    recorder.preHold = 0;
    ASSERT_TRUE(Reached(PATCHER_STATE_TASKCOMPLETE)) << front.DumpLogs();
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_ALLTASKSCOMPLETE); }));
    std::vector<int> expected = {2, 3, 4, 5, 8, 9, 10, 11, 12};
    EXPECT_EQ(expected, recorder.States("game"));
    for (size_t i = 1; i < recorder.changes.size(); i++)
        EXPECT_EQ(recorder.changes[i - 1].record.NewState,
                  recorder.changes[i].record.PreviousState);
    stored = ReadStored(VersionPath("game"));
    EXPECT_EQ(2, stored.version);
    EXPECT_EQ(0, stored.inProgress);
    EXPECT_EQ(1, recorder.postProcessCalls);
    // STATUS events come with WAITFORLIVE and TASKCOMPLETE.
    bool sawComplete = false;
    for (const auto &status : recorder.statuses)
        sawComplete |= status.second.State == PATCHER_STATE_TASKCOMPLETE;
    EXPECT_TRUE(sawComplete);
    ScriptedClient_GetDownload(client, "game", &info);
    EXPECT_EQ(1, info.Removed);
}

// With the task's clock standing still no countdown ever runs out: the task
// goes on only when what it waits for tells it so (the front end's answers, a
// state whose work is due at once).
TEST_F(TaskTest, WithItsClockStillTheTaskGoesOnWhenWhatItWaitsForHappens) {
    using installertest::Command;
    std::string pre =
        "<PreProcessCommands>" +
        Command("CreateProcessCommand", {{"App", "/bin/sh"},
                                         {"Args", "-c \"echo try >> '{CopyPath}tries.txt'\""},
                                         {"ShowWindow", "true"},
                                         {"ExpectedReturnCode", "0"}}) +
        "</PreProcessCommands>";
    std::string post =
        "<PostProcessCommands>" +
        Command("CreateProcessCommand", {{"App", "/bin/sh"},
                                         {"Args", "-c \"echo post > '{CopyPath}post.txt'\""},
                                         {"ShowWindow", "true"},
                                         {"ExpectedReturnCode", "0"}}) +
        "</PostProcessCommands>";
    Serve("game.package", PackageDocument("Incremental", {{1}, {2}},
                                          "<PerformExpand>0</PerformExpand>" + pre + post));
    WriteVersion(VersionPath("game"), 1);
    gStep = 0;
    recorder.postHold = 1;
    Add();
    // Answered at once: the commands follow the answer, not a second later.
    ASSERT_TRUE(Reached(PATCHER_STATE_POSTPROCESS)) << front.DumpLogs();
    EXPECT_EQ("try\n", testsupport::ReadFile(install_ + "tries.txt"));
    Idle(30);
    EXPECT_FALSE(testsupport::FileExists(install_ + "post.txt")); // held by the front end
    recorder.postHold = 0;
    ASSERT_TRUE(Reached(PATCHER_STATE_TASKCOMPLETE)) << front.DumpLogs();
    EXPECT_EQ("post\n", testsupport::ReadFile(install_ + "post.txt"));
    EXPECT_EQ("try\n", testsupport::ReadFile(install_ + "tries.txt"));
    EXPECT_EQ(2, ReadStored(VersionPath("game")).version);
}

// A command that ran and failed, before or after the expansion, ends the task
// FAILED at once with the command's error, naming its result, as the one error
// of the task: it does not run again while the task's clock runs on (it ran
// about once a second for ever). The package's own error says when the release
// is tried again, after a pause that grows with each failure.
class FailedCommandTest : public TaskTest, public ::testing::WithParamInterface<const char *> {};

PORTICO_SUITE_LABELS(FailedCommandTest, "threaded");

TEST_P(FailedCommandTest, FailsTheTaskAndNeverRunsAgain) {
    using installertest::Command;
    const std::string list = GetParam();
    std::string commands = "<" + list + ">" +
                           Command("CreateProcessCommand",
                                   {{"App", "/bin/sh"},
                                    {"Args", "-c \"echo try >> '{CopyPath}tries.txt'; exit 3\""},
                                    {"ShowWindow", "true"},
                                    {"ExpectedReturnCode", "0"}}) +
                           "</" + list + ">";
    Serve("game.package", PackageDocument("Incremental", {{1}, {2}},
                                          "<PerformExpand>0</PerformExpand>" + commands));
    WriteVersion(VersionPath("game"), 1);
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_FAILED)) << front.DumpLogs();
    Idle(50); // every reading of the clock is a second later
    EXPECT_EQ("try\n", testsupport::ReadFile(install_ + "tries.txt"));
    std::vector<std::string> errors;
    for (const auto &line : front.logs)
        if (line.first >= 0)
            errors.push_back(line.second);
    ASSERT_EQ(2u, errors.size()) << front.DumpLogs();
    EXPECT_NE(std::string::npos, errors[0].find("Process returned wrong response code. "
                                                "[Expected: 0] [Actual: 3] [App: /bin/sh]"))
        << errors[0];
    EXPECT_EQ("[ERROR] Unable to update [game] to release 2 [v2]: an installer command failed; "
              "next try "
              "in 15 s",
              errors[1]);
    EXPECT_EQ(1, ReadStored(VersionPath("game")).version);
}

INSTANTIATE_TEST_SUITE_P(Lists, FailedCommandTest,
                         ::testing::Values("PreProcessCommands", "PostProcessCommands"));

TEST_F(TaskTest, ARestartRequiredAsksAndLaunchesTheUpdater) {
    Serve("game.package",
          PackageDocument("Incremental", {{1}, {2, "<RestartRequired>1</RestartRequired>"}}));
    WriteVersion(VersionPath("game"), 1);
    recorder.allow = 0; // refused first, asked again
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_ALLOWRESTART)) << front.DumpLogs();
    Idle();
    EXPECT_FALSE(recorder.Saw("game", PATCHER_STATE_PERFORMRESTART));
    EXPECT_GE(recorder.allowRestartCalls, 2);
    recorder.allow = 1;
    ASSERT_TRUE(RunUntil([&] { return recorder.performRestarts > 0; })) << front.DumpLogs();
    std::vector<int> expected = {2, 3, 4, 5, 6, 7};
    EXPECT_EQ(expected, recorder.States("game"));
    std::lock_guard<std::mutex> lock(gLaunchMutex);
    ASSERT_FALSE(gLaunches.empty());
    EXPECT_EQ(install_, gLaunches[0].copyPath);
    EXPECT_EQ(install_ + "game_2/", gLaunches[0].outputPath);
    EXPECT_EQ(VersionPath("game"), gLaunches[0].versionPath);
    EXPECT_EQ(PATCHER_STATE_ALLOWRESTART, ReadStored(VersionPath("game")).state);
}

TEST_F(TaskTest, ATaskResumedInProcessWithARestartSkipsTheExpansion) {
    Serve("game.package",
          PackageDocument("Incremental", {{1}, {2}}, "<DeployStamp>5</DeployStamp>"));
    // The updater left it: state PROCESS, files already expanded (none here),
    // a manifest to process.
    std::filesystem::create_directories(install_ + "game_2");
    testsupport::WriteFile(install_ + "game_2/new.txt", "must not be copied");
    testsupport::WriteFile(install_ + "game_2/remove.manifest", "# gone\r\nold.txt\r\n");
    testsupport::WriteFile(install_ + "old.txt", "old");
    WriteStoppedTask(PATCHER_STATE_PROCESS, PACKAGE_TYPE_INCREMENTAL, [](PatcherTaskData *data) {
        data->RestartRequired = 1;
        data->ProcessDeleteManifest = 1;
    });
    Add();
    // The last state follows the task's end at once: waited for too, so that
    // the list read is whole whichever events one drain brought.
    ASSERT_TRUE(Reached(PATCHER_STATE_ALLTASKSCOMPLETE)) << front.DumpLogs();
    std::vector<int> expected = {8, 9, 10, 11, 12};
    EXPECT_EQ(expected, recorder.States("game"));
    EXPECT_FALSE(testsupport::FileExists(install_ + "new.txt"));
    EXPECT_FALSE(testsupport::FileExists(install_ + "old.txt"));
    EXPECT_EQ(2, ReadStored(VersionPath("game")).version);
}

// A stored download of a plain tree that an earlier version put into a folder
// the engine did not make (which may be the game's own folder of that name)
// starts again in a folder of the engine (no file of the engine is put into
// it), and the other stays as it is.
TEST_F(TaskTest, AStoredDownloadInAFolderWithoutTheMarkStartsAgainInOneOfTheEngine) {
    Serve("game.package",
          PackageDocument("Incremental", {{1}, {2}}, "<DeployStamp>5</DeployStamp>"));
    std::filesystem::create_directories(install_ + "game_2");
    testsupport::WriteFile(install_ + "game_2/episode.dat", "the game's episode");
    testsupport::WriteFile(install_ + "game_2/mysave.sav", "the player's save");
    WriteStoppedTask(PATCHER_STATE_DOWNLOAD, PACKAGE_TYPE_INCREMENTAL, [&](PatcherTaskData *data) {
        Zyl_StrCopy(data->SkinSource, "http://127.0.0.1:9/skin", PATCHER_PATH_SIZE);
        Zyl_StrCopy(data->MetaFile, "game_2.torrent", PATCHER_PATH_SIZE);
    });
    autoDownload = false;
    Add();
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] {
        return ScriptedClient_GetDownload(client, "game", &info) == 1 && !info.Removed;
    })) << front.DumpLogs();
    EXPECT_EQ(install_ + "game_2_1/", std::string(info.OutputPath));
    EXPECT_TRUE(std::filesystem::is_empty(install_ + "game_2_1/"));
    EXPECT_FALSE(testsupport::FileExists(install_ + "game_2/" EXPANSION_DOWNLOAD_MARK));
    EXPECT_EQ("the game's episode", testsupport::ReadFile(install_ + "game_2/episode.dat"));
    EXPECT_EQ("the player's save", testsupport::ReadFile(install_ + "game_2/mysave.sav"));
}

TEST_F(TaskTest, AFailedOrCancelledDownloadFailsTheTask) {
    for (int downloadState :
         {(int)PATCHER_DOWNLOAD_STATE_FAILED, (int)PATCHER_DOWNLOAD_STATE_CANCELLED}) {
        SCOPED_TRACE(downloadState);
        recorder.changes.clear();
        Serve("game.package", PackageDocument("Incremental", {{1}, {2}}));
        WriteVersion(VersionPath("game"), 1);
        autoDownload = false;
        Add();
        ScriptedDownloadInfo info;
        ASSERT_TRUE(RunUntil([&] {
            return ScriptedClient_GetDownload(client, "game", &info) == 1 && !info.Removed;
        }));
        ScriptedClient_SetState(client, "game", PATCHER_DOWNLOAD_STATE_DOWNLOAD);
        ASSERT_TRUE(Reached(PATCHER_STATE_DOWNLOAD));
        ScriptedClient_SetState(client, "game", downloadState);
        ASSERT_TRUE(Reached(PATCHER_STATE_FAILED)) << front.DumpLogs();
        EXPECT_EQ(1, ReadStored(VersionPath("game")).version);
        ASSERT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
    }
}

TEST_F(TaskTest, AnInactiveTaskNeitherMovesNorReports) {
    Serve("game.package", PackageDocument("Incremental", {{1}, {2}}));
    WriteVersion(VersionPath("game"), 1);
    autoDownload = false;
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_PREPARE));
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] { return ScriptedClient_GetDownload(client, "game", &info) == 1; }));
    ASSERT_EQ(1, Patcher_SetPackageActive(patcher, 1, "game", 0));
    ScriptedClient_GetDownload(client, "game", &info);
    EXPECT_EQ(0, info.Active); // the download is paused with it
    ScriptedClient_SetState(client, "game", PATCHER_DOWNLOAD_STATE_DOWNLOAD);
    size_t changes = recorder.changes.size(), statuses = recorder.statuses.size();
    Idle(30);
    EXPECT_EQ(changes, recorder.changes.size());
    EXPECT_EQ(statuses, recorder.statuses.size());
    ASSERT_EQ(1, Patcher_SetPackageActive(patcher, 1, "game", 1));
    EXPECT_TRUE(Reached(PATCHER_STATE_DOWNLOAD));
}

// The metafile of a progressive VCDIFF update names the release it starts
// from: the installed one, or the baseline (0, or -1 without one) when the
// installed release is older than the releases kept available.
TEST_F(TaskTest, ProgressiveVcdiffMetafilesNameTheirStart) {
    struct Case {
        int installed;
        const char *baseLine;
        const char *metafile;
    };
    const Case cases[] = {
        {4, "1", "game_5_4to5.vexil"},
        {1, "1", "game_5_0to5.vexil"},
        {1, "0", "game_5_-1to5.vexil"},
    };
    autoDownload = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.metafile);
        Serve("game.package",
              PackageDocument("ProgressiveVcDiff",
                              {{5, "<AvailableReleases>2</AvailableReleases>"}},
                              std::string("<HasBaseLine>") + c.baseLine + "</HasBaseLine>"));
        WriteVersion(VersionPath("game"), c.installed);
        Add();
        ScriptedDownloadInfo info;
        ASSERT_TRUE(RunUntil([&] {
            return ScriptedClient_GetDownload(client, "game", &info) == 1 && !info.Removed;
        })) << front.DumpLogs();
        EXPECT_STREQ(c.metafile, info.Metafile);
        EXPECT_EQ(install_ + "game_p/", info.OutputPath);
        ASSERT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
    }
}

// The baseline step of a progressive VCDIFF update: made from the installation
// when nothing is installed yet (it fails the task without its patch store),
// and copied back over the installation when the installed release is older
// than the releases kept available.
TEST_F(TaskTest, TheBaselineIsMadeOrRevertedTo) {
    Serve("game.package",
          PackageDocument("ProgressiveVcDiff", {{5, "<AvailableReleases>2</AvailableReleases>"}},
                          "<HasBaseLine>1</HasBaseLine><PerformExpand>0</PerformExpand>"));
    // Nothing installed: version 0 with a baseline, and no store to take it from.
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_FAILED)) << front.DumpLogs();
    EXPECT_TRUE(recorder.Saw("game", PATCHER_STATE_PREPROCESS));
    int errors = 0;
    for (const auto &line : front.logs)
        errors +=
            line.first == 0 && line.second.find("Unable to create baseline") != std::string::npos;
    EXPECT_EQ(1, errors) << front.DumpLogs();
    ASSERT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));

    // Release 1 installed, 4 and 5 available: back to the baseline first.
    recorder.changes.clear();
    std::filesystem::create_directories(install_ + "game_p/baseline/sub");
    testsupport::WriteFile(install_ + "game_p/baseline/sub/base.txt", "baseline");
    testsupport::WriteFile(install_ + "sub/base.txt", "modified");
    WriteVersion(VersionPath("game"), 1);
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_TASKCOMPLETE)) << front.DumpLogs();
    EXPECT_EQ("baseline", testsupport::ReadFile(install_ + "sub/base.txt"));
    EXPECT_EQ(1, front.CountLog("[INFO] Performing revert to baseline"));
}

// 600 s of a download whose bytes left do not change give one warning; a
// change starts the count again.
TEST_F(TaskTest, AStalledDownloadIsReportedOncePerStall) {
    Serve("game.package", PackageDocument("Incremental", {{1}, {2}}));
    WriteVersion(VersionPath("game"), 1);
    autoDownload = false;
    Add();
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] { return ScriptedClient_GetDownload(client, "game", &info) == 1; }));
    PatcherDownloadStatus figures = info.Status;
    figures.FilesSize = 1000;
    figures.BytesLeft = 1000;
    ScriptedClient_SetFigures(client, "game", &figures);
    ScriptedClient_SetState(client, "game", PATCHER_DOWNLOAD_STATE_DOWNLOAD);
    ASSERT_TRUE(Reached(PATCHER_STATE_DOWNLOAD));
    const std::string warning =
        "[WARNING] No download sources have successfully contributed within warn interval";
    Idle(5);
    EXPECT_EQ(0, front.CountLog(warning));
    gStep = 100; // every step is 100 s from now on
    ASSERT_TRUE(RunUntil([&] { return front.CountLog(warning) == 1; }, 10)) << front.DumpLogs();
    Idle(20);
    EXPECT_EQ(1, front.CountLog(warning));
    figures.BytesLeft = 400;
    ScriptedClient_SetFigures(client, "game", &figures);
    ASSERT_TRUE(RunUntil([&] { return front.CountLog(warning) == 2; }, 10)) << front.DumpLogs();
    bool sawLeft = false;
    for (const auto &status : recorder.statuses)
        sawLeft |= status.second.DownloadBytesLeft == 400;
    EXPECT_TRUE(sawLeft);
}

TEST_F(TaskTest, AProgressivePackageKeepsItsFolder) {
    Serve("game.package", PackageDocument("Progressive", {{1}, {2}},
                                          "<PerformExpand>1</PerformExpand>"
                                          "<PerformPostExpandDelete>1</PerformPostExpandDelete>"));
    WriteVersion(VersionPath("game"), 1);
    autoDownload = false;
    Add();
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] { return ScriptedClient_GetDownload(client, "game", &info) == 1; }));
    std::filesystem::create_directories(install_ + "game_p");
    testsupport::WriteFile(install_ + "game_p/data.txt", "release 2");
    recorder.postHold = 1;
    autoDownload = true;
    ASSERT_TRUE(Reached(PATCHER_STATE_POSTPROCESS)) << front.DumpLogs();
    EXPECT_EQ(0, ReadStored(VersionPath("game")).performDelete); // saved after PREPROCESS
    recorder.postHold = 0;
    ASSERT_TRUE(Reached(PATCHER_STATE_TASKCOMPLETE)) << front.DumpLogs();
    EXPECT_EQ("release 2", testsupport::ReadFile(install_ + "data.txt"));
    EXPECT_TRUE(testsupport::FileExists(install_ + "game_p/data.txt"));
    EXPECT_EQ(1, front.CountLog("[WARNING] Forcing directory delete to false - progressive "
                                "packages are unable to delete temporary directory"));
}

// Whole files and VCDIFF deltas from a patch store, installer commands before
// and after, the delete manifest, the version recorded and the store removed.
TEST_F(TaskTest, AnIncrementalVcdiffUpdateIsAppliedForReal) {
    if (!testsupport::HaveProgram("xdelta3"))
        GTEST_SKIP() << "xdelta3 not installed";
    std::string oldData(40000, 'a'), newData;
    for (int i = 0; i < 40000; i++)
        newData += (char)('a' + (i * 7 % 13 == 0 ? 1 : 0));
    testsupport::WriteFile(install_ + "data.bin", oldData);
    testsupport::WriteFile(install_ + "stale.txt", "stale");
    testsupport::TempDir work;
    storefixture::Writer writer;
    writer.members = {storefixture::WholeMember("readme.txt", "release 2"),
                      storefixture::DeltaMember(work, "data.bin", oldData, newData)};
    writer.Layout();
    using installertest::Command;
    std::string pre =
        "<PreProcessCommands>" +
        Command("CreateProcessCommand", {{"App", "/bin/sh"},
                                         {"Args", "-c \"echo pre > '{CopyPath}pre.txt'\""},
                                         {"ShowWindow", "true"},
                                         {"ExpectedReturnCode", "0"}}) +
        "</PreProcessCommands>";
    std::string post =
        "<PostProcessCommands>" +
        Command("CreateProcessCommand",
                {{"App", "/bin/sh"},
                 {"Args", "-c \"cat '{CopyPath}readme.txt' > '{CopyPath}post.txt'\""},
                 {"ShowWindow", "true"},
                 {"ExpectedReturnCode", "0"}}) +
        "</PostProcessCommands>";
    Serve("game.package", PackageDocument("IncrementalVcDiff", {{1}, {2}},
                                          "<ProcessDeleteManifest>1</ProcessDeleteManifest>"
                                          "<PerformExpand>1</PerformExpand>"
                                          "<PerformPostExpandDelete>1</PerformPostExpandDelete>" +
                                              pre + post));
    WriteVersion(VersionPath("game"), 1);
    autoDownload = false;
    Add();
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] { return ScriptedClient_GetDownload(client, "game", &info) == 1; }))
        << front.DumpLogs();
    // What the download delivers: the store and the manifest.
    std::filesystem::create_directories(install_ + "game_2");
    writer.Write(install_ + "game_2", "game_2_1to2");
    testsupport::WriteFile(install_ + "game_2/remove.manifest", "stale.txt\n");
    ASSERT_TRUE(testsupport::FileExists(install_ + "game_2/remove.manifest"));
    autoDownload = true;
    ASSERT_TRUE(Reached(PATCHER_STATE_TASKCOMPLETE)) << front.DumpLogs();
    EXPECT_EQ("release 2", testsupport::ReadFile(install_ + "readme.txt"));
    EXPECT_EQ(newData, testsupport::ReadFile(install_ + "data.bin"));
    EXPECT_EQ("pre\n", testsupport::ReadFile(install_ + "pre.txt"));
    EXPECT_EQ("release 2", testsupport::ReadFile(install_ + "post.txt"));
    EXPECT_FALSE(testsupport::FileExists(install_ + "stale.txt"));
    EXPECT_FALSE(testsupport::FileExists(install_ + "game_2"));
    Stored stored = ReadStored(VersionPath("game"));
    EXPECT_EQ(2, stored.version);
    EXPECT_EQ(0, stored.inProgress);
    bool sawExpansion = false;
    for (const auto &status : recorder.statuses)
        sawExpansion |=
            status.second.State == PATCHER_STATE_PROCESS && status.second.ExpansionTotal > 0;
    EXPECT_TRUE(sawExpansion);
}

// A launcher left running while the site is mended: the task refused in its
// expansion gives itself up with its download (the version file names release
// 1 again, not in progress, and the release's folder is gone), and the
// controller's next try, after its pause, downloads the release anew and
// installs it, rather than expanding the refused store again.
TEST_F(TaskTest, ARefusedExpansionIsGivenUpAndTheNextTryDownloadsAnew) {
    testsupport::WriteFile(install_ + "game.dat", "release 1");
    storefixture::Writer hostile, mended;
    hostile.members = {storefixture::WholeMember("game.dat", "release 2"),
                       storefixture::WholeMember("..\\planted.txt", "planted")};
    hostile.Layout();
    mended.members = {storefixture::WholeMember("game.dat", "release 2")};
    mended.Layout();
    Serve("game.package", PackageDocument("IncrementalVcDiff", {{1}, {2}},
                                          "<DeployStamp>4</DeployStamp>"
                                          "<ProcessDeleteManifest>1</ProcessDeleteManifest>"
                                          "<PerformExpand>1</PerformExpand>"));
    WriteVersion(VersionPath("game"), 1);
    for (storefixture::Writer *writer : {&hostile, &mended}) {
        autoDownload = false;
        if (writer == &hostile)
            Add();
        ScriptedDownloadInfo info;
        // The release's download, handed out anew for the second try.
        ASSERT_TRUE(RunUntil(
            [&] {
                return ScriptedClient_GetDownload(client, "game", &info) == 1 && !info.Removed &&
                       info.Status.State == PATCHER_DOWNLOAD_STATE_INITIALIZE;
            },
            90))
            << front.DumpLogs();
        std::filesystem::create_directories(install_ + "game_2");
        writer->Write(install_ + "game_2", "game_2_1to2");
        testsupport::WriteFile(install_ + "game_2/remove.manifest", "");
        autoDownload = true;
        if (writer == &hostile) {
            ASSERT_TRUE(Reached(PATCHER_STATE_FAILED)) << front.DumpLogs();
            Stored stored = ReadStored(VersionPath("game"));
            EXPECT_EQ(1, stored.version);
            EXPECT_EQ(0, stored.inProgress);
            EXPECT_FALSE(testsupport::FileExists(install_ + "game_2"));
            EXPECT_EQ("release 1", testsupport::ReadFile(install_ + "game.dat"));
        }
    }
    ASSERT_TRUE(Reached(PATCHER_STATE_TASKCOMPLETE)) << front.DumpLogs();
    EXPECT_EQ("release 2", testsupport::ReadFile(install_ + "game.dat"));
    EXPECT_FALSE(testsupport::FileExists(dir_ / "planted.txt"));
    Stored stored = ReadStored(VersionPath("game"));
    EXPECT_EQ(2, stored.version);
    EXPECT_EQ(0, stored.inProgress);
    EXPECT_NE(std::string::npos,
              testsupport::ReadFile(VersionPath("game")).find("<DeployStamp>4</DeployStamp>"));
}

// A plain tree's copy stopped part way (a run ended in PROCESS: game.dat is
// release 2's already), then the player made a link in place of a folder the
// rest writes into. The resumed task is refused before any further change and
// stays stored in progress at PROCESS, as the files are partly release 2's;
// once the link is replaced by the folder, the next try goes on with the copy
// and ends at release 2.
TEST_F(TaskTest, ARefusedCopyOfATreePartlyInPlaceStaysInProgress) {
    Serve("game.package",
          PackageDocument("Incremental", {{1}, {2}}, "<DeployStamp>5</DeployStamp>"));
    for (const std::string &folder :
         {install_ + "game_2/Saves", install_ + "game_2/levels", dir_ / "elsewhere/Saves"})
        std::filesystem::create_directories(folder);
    testsupport::WriteFile(install_ + "game.dat", "release 2");
    testsupport::WriteFile(install_ + "game_2/Saves/default.sav", "save 2");
    testsupport::WriteFile(install_ + "game_2/levels/new.txt", "new");
    testsupport::WriteFile(dir_ / "elsewhere/Saves/default.sav", "save 1");
    ASSERT_EQ(0, symlink((dir_ / "elsewhere/Saves").c_str(), (install_ + "Saves").c_str()));
    WriteStoppedTask(PATCHER_STATE_PROCESS, PACKAGE_TYPE_INCREMENTAL, [](PatcherTaskData *) {});
    Add();
    ASSERT_TRUE(Reached(PATCHER_STATE_FAILED)) << front.DumpLogs();
    Stored stored = ReadStored(VersionPath("game"));
    EXPECT_EQ(1, stored.version);
    EXPECT_EQ(1, stored.inProgress);
    EXPECT_EQ(PATCHER_STATE_PROCESS, stored.state);
    EXPECT_FALSE(testsupport::FileExists(install_ + "levels/new.txt"));
    EXPECT_EQ("save 1", testsupport::ReadFile(dir_ / "elsewhere/Saves/default.sav"));
    std::filesystem::remove(install_ + "Saves");
    std::filesystem::rename(dir_ / "elsewhere/Saves", install_ + "Saves");
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_TASKCOMPLETE); }, 90))
        << front.DumpLogs();
    EXPECT_EQ("save 2", testsupport::ReadFile(install_ + "Saves/default.sav"));
    EXPECT_EQ("new", testsupport::ReadFile(install_ + "levels/new.txt"));
    EXPECT_EQ(2, ReadStored(VersionPath("game")).version);
}

} // namespace

namespace {

// SAVE removes the release's download: the store's files and the manifest,
// then the output folder when nothing else is in it. A folder of the game of
// the same name (or files the release put there) keeps the rest. A run that
// ended during the removal left the task recorded at SAVE: resumed, it
// removes what is left and records the release.
TEST_F(TaskTest, SaveRemovesOnlyTheDownloadFromItsOutputFolder) {
    const std::vector<std::string> download = {"game_2_1to2.tocstore", "game_2_1to2.0.store",
                                               "game_2_1to2.1.store", "remove.manifest"};
    const std::vector<std::string> others = {"level.dat", "game_2_1to3.0.store",
                                             "game_2_1to2.x.store", "maps/one.map"};
    struct Case {
        const char *name;
        bool gameFiles;
    } cases[] = {{"the download alone", false}, {"beside the game's files", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.changes.clear();
        std::filesystem::remove_all(install_ + "game_2");
        std::filesystem::create_directories(install_ + "game_2/maps");
        Serve("game.package",
              PackageDocument("IncrementalVcDiff", {{1}, {2}},
                              "<DeployStamp>5</DeployStamp>"
                              "<PerformPostExpandDelete>1</PerformPostExpandDelete>"));
        for (const std::string &name : download)
            testsupport::WriteFile(install_ + "game_2/" + name, "download");
        if (c.gameFiles)
            for (const std::string &name : others)
                testsupport::WriteFile(install_ + "game_2/" + name, "the game's");
        else
            std::filesystem::remove(install_ + "game_2/maps");
        for (const std::string &name : download)
            ASSERT_TRUE(testsupport::FileExists(install_ + "game_2/" + name)) << name;
        WriteStoppedTask(PATCHER_STATE_SAVE, PACKAGE_TYPE_INCREMENTAL_VCDIFF,
                         [](PatcherTaskData *data) { data->PerformDelete = 1; });
        Add();
        ASSERT_TRUE(Reached(PATCHER_STATE_ALLTASKSCOMPLETE)) << front.DumpLogs();
        Stored stored = ReadStored(VersionPath("game"));
        EXPECT_EQ(2, stored.version);
        EXPECT_EQ(0, stored.inProgress);
        for (const std::string &name : download)
            EXPECT_FALSE(testsupport::FileExists(install_ + "game_2/" + name)) << name;
        EXPECT_EQ(c.gameFiles, testsupport::FileExists(install_ + "game_2")) << front.DumpLogs();
        if (c.gameFiles) {
            for (const std::string &name : others)
                EXPECT_EQ("the game's", testsupport::ReadFile(install_ + "game_2/" + name)) << name;
        }
        ASSERT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
    }
}

} // namespace
