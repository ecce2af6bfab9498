// The package controller against nginx: which release it offers and when it
// fetches again, the front end's answers, resumed and abandoned updates,
// maintenance notices, the failure schedules of fetches and of tasks (a
// failed task is said with its reason and next try, and tried again after a
// growing pause) and Basic authentication; and
// that neither a slow fetch nor a consent callback keeps the API mutex.
#include "tests/patcher/update_support.h"

#include "net/webget.h"
#include "patcher/documentfetch.h"
#include "patcher/packagecontroller.h"
#include "tests/patcher/log_capture.h"
#include "tests/support/labels.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_server.h"

#include <fstream>
#include <sys/stat.h>

using namespace updatetest;

namespace {

class ControllerTest : public UpdateFixture {
  protected:
    void Add(const std::string &name = "game") {
        ASSERT_EQ(1, Patcher_AddPackage(patcher, 1, name.c_str(), BaseUrl().c_str(),
                                        install_.c_str(), nullptr));
    }
    int CountLike(const std::string &text) const {
        int count = 0;
        for (const auto &line : front.logs)
            count += line.second.find(text) != std::string::npos;
        return count;
    }
    bool Logged(const std::string &text) const { return CountLike(text) > 0; }
    // The package added again to a run that only offers: the first offer made
    // from the version file as it now stands, with this run's logs alone.
    void OfferAgain() {
        recorder.offers.clear();
        recorder.changes.clear();
        autoDownload = false;
        recorder.chooseTarget = [](const PatcherVersionCheckRecord &) { return 0; };
        Patcher_RemovePackage(patcher, 1, "game");
        front.logs.clear();
        Add();
        ASSERT_TRUE(RunUntil([&] { return !recorder.offers.empty(); })) << front.DumpLogs();
    }
};

PORTICO_SUITE_LABELS(ControllerTest, "threaded");

TEST_F(ControllerTest, OffersTheNextReleaseAndFetchesAgainAfterItCompletes) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Incremental", {{5}, {3}, {4}}, "  <PerformExpand>0</PerformExpand>\n"));
    WriteVersion(VersionPath("game"), 3);
    Add();
    ASSERT_TRUE(RunUntil([&] { return recorder.offers.size() >= 2; })) << front.DumpLogs();
    EXPECT_EQ(3, recorder.offers[0].CurrentVersion);
    EXPECT_EQ(4, recorder.offers[0].TargetVersion);
    EXPECT_STREQ("v4", recorder.offers[0].TargetName);
    EXPECT_EQ(PACKAGE_TYPE_INCREMENTAL, recorder.offers[0].PackageType);
    // Installed 4 by the first task, the immediate fetch offers 5.
    EXPECT_EQ(4, recorder.offers[1].CurrentVersion);
    EXPECT_EQ(5, recorder.offers[1].TargetVersion);
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_ALLTASKSCOMPLETE); }));
    EXPECT_EQ(5, ReadInstalledVersion(VersionPath("game")));
    EXPECT_TRUE(Logged("Version retrieved [game] 5/3 [v5]/[v3] type [PACKAGE_TYPE_INCREMENTAL]"));
}

// A check of the package never deletes anything: folders named like the
// output folders of the installed releases and of newer ones (a game may ship
// "game_1/" and "game_2/") stay, whatever the package says of deleting its
// downloads. The task removes its own download when it saves the release.
TEST_F(ControllerTest, FoldersNamedLikeOutputFoldersSurviveEveryCheck) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    const std::vector<std::string> names = {"game_1",  "game_2",  "game_3", "game_2x",
                                            "gamer_1", "other_2", "game_"};
    for (const char *deleteSwitch : {"TRUE", "FALSE"}) {
        SCOPED_TRACE(deleteSwitch);
        for (const std::string &name : names) {
            std::filesystem::create_directories(install_ + name);
            testsupport::WriteFile(install_ + name + "/level.dat", "the game's");
            testsupport::WriteFile(install_ + name + "/game_2_1to2.tocstore", "left");
        }
        Serve("game.package", PackageDocument("IncrementalVcDiff", {{1}, {2}},
                                              std::string("  <PerformPostExpandDelete>") +
                                                  deleteSwitch + "</PerformPostExpandDelete>\n"));
        WriteVersion(VersionPath("game"), 2);
        recorder.changes.clear();
        Add();
        ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_ALLTASKSCOMPLETE); }))
            << front.DumpLogs();
        for (const std::string &name : names) {
            EXPECT_EQ("the game's", testsupport::ReadFile(install_ + name + "/level.dat")) << name;
            EXPECT_TRUE(testsupport::FileExists(install_ + name + "/game_2_1to2.tocstore")) << name;
        }
        ASSERT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
    }
}

TEST_F(ControllerTest, LoweredTargetWithoutReleaseStartsNoTask) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package", PackageDocument("Incremental", {{1}, {5}}));
    WriteVersion(VersionPath("game"), 1);
    recorder.chooseTarget = [](const PatcherVersionCheckRecord &) { return 3; };
    Add();
    ASSERT_TRUE(RunUntil([&] { return Logged("Unable to locate specified version"); }))
        << front.DumpLogs();
    ScriptedClientInfo info;
    ScriptedClient_GetInfo(client, &info);
    EXPECT_EQ(0, info.AddCalls);
    EXPECT_TRUE(recorder.changes.empty());
}

TEST_F(ControllerTest, ATargetBelowTheInstalledSuppressesTheUpdate) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package", PackageDocument("Incremental", {{2}, {3}}));
    WriteVersion(VersionPath("game"), 2);
    recorder.chooseTarget = [](const PatcherVersionCheckRecord &) { return -4; };
    Add();
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_ALLTASKSCOMPLETE); }));
    EXPECT_TRUE(Logged("Update suppressed due to event request [2/3,0]"));
    EXPECT_EQ(PATCHER_STATE_IDLE, recorder.changes[0].record.PreviousState);
    EXPECT_EQ(2, recorder.changes[0].record.Status.CurrentVersion);
}

TEST_F(ControllerTest, AProgressivePackageKeepsTheOfferedTarget) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Progressive", {{2}, {3}}, "  <PerformExpand>0</PerformExpand>\n"));
    WriteVersion(VersionPath("game"), 1);
    recorder.chooseTarget = [](const PatcherVersionCheckRecord &) { return 3; };
    autoDownload = false;
    Add();
    ASSERT_TRUE(RunUntil([&] {
        ScriptedDownloadInfo info;
        return ScriptedClient_GetDownload(client, "game", &info) == 1;
    })) << front.DumpLogs();
    ScriptedDownloadInfo info;
    ScriptedClient_GetDownload(client, "game", &info);
    EXPECT_STREQ("game_2.torrent", info.Metafile);
    EXPECT_EQ(1, front.CountLog("[WARNING] Target version cannot be changed using update type "
                                "[PACKAGE_TYPE_PROGRESSIVE]"))
        << front.DumpLogs();
}

TEST_F(ControllerTest, MaintenanceCarriesBothTexts) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Maintenance", {},
                          "  <MaintenanceOptions><MaintenanceUrl>http://status/</MaintenanceUrl>"
                          "<AdditionalInfo>Back at noon</AdditionalInfo></MaintenanceOptions>\n"));
    Add();
    ASSERT_TRUE(RunUntil([&] { return !recorder.maintenance.empty(); })) << front.DumpLogs();
    EXPECT_EQ("game", recorder.maintenance[0].first);
    EXPECT_STREQ("http://status/", recorder.maintenance[0].second.MaintenanceUrl);
    EXPECT_STREQ("Back at noon", recorder.maintenance[0].second.AdditionalInfo);
    EXPECT_TRUE(recorder.offers.empty());
}

// A version document left in progress at state 8 with deploy stamp 7.
void InProgress(PatcherTaskData *data, const std::string &install, int stamp) {
    data->PatcherState = PATCHER_STATE_PROCESS;
    data->TargetVersion = 4;
    Zyl_StrCopy(data->TargetName, "v4", PATCHER_SHORT_NAME_SIZE);
    Zyl_StrCopy(data->PackageName, "game", PATCHER_PATH_SIZE);
    Zyl_StrCopy(data->SkinSource, "http://127.0.0.1:9/skin", PATCHER_PATH_SIZE);
    data->PackageType = PACKAGE_TYPE_INCREMENTAL;
    data->PackageDescriptorType = 1;
    data->DeployStamp = stamp;
    Zyl_StrCopy(data->BasePath, install.c_str(), PATCHER_PATH_SIZE);
    Zyl_StrCopy(data->OutputPath, (install + "game_4/").c_str(), PATCHER_PATH_SIZE);
    Zyl_StrCopy(data->CopyPath, install.c_str(), PATCHER_PATH_SIZE);
}

TEST_F(ControllerTest, AnUpdateWithTheSameDeployStampIsResumed) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Incremental", {{3}, {4}}, "  <DeployStamp>7</DeployStamp>\n"));
    WriteVersion(VersionPath("game"), 3,
                 [&](PatcherTaskData *data) { InProgress(data, install_, 7); });
    Add();
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_TASKCOMPLETE); }))
        << front.DumpLogs();
    EXPECT_TRUE(Logged("Restart previous"));
    ASSERT_FALSE(recorder.changes.empty());
    EXPECT_EQ(PATCHER_STATE_PROCESS, recorder.changes[0].record.NewState);
    EXPECT_EQ(PATCHER_STATE_IDLE, recorder.changes[0].record.PreviousState);
    EXPECT_TRUE(recorder.offers.empty());
    EXPECT_EQ(4, ReadInstalledVersion(VersionPath("game")));
}

// Not yet applied (still downloading): the task of another publication is
// abandoned and the new publication's release offered.
TEST_F(ControllerTest, AnUpdateWithAnotherDeployStampIsAbandoned) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Incremental", {{3}, {4}}, "  <DeployStamp>8</DeployStamp>\n"));
    WriteVersion(VersionPath("game"), 3, [&](PatcherTaskData *data) {
        InProgress(data, install_, 7);
        data->PatcherState = PATCHER_STATE_DOWNLOAD;
    });
    autoDownload = false;
    Add();
    ASSERT_TRUE(RunUntil([&] { return !recorder.offers.empty(); })) << front.DumpLogs();
    EXPECT_TRUE(Logged("Abandon previous (non-matching deploy stamps [7,8])"));
    EXPECT_EQ(3, recorder.offers[0].CurrentVersion);
    EXPECT_EQ(4, recorder.offers[0].TargetVersion);
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_PREPARE); }));
    EXPECT_EQ(PATCHER_STATE_PREPARE, recorder.changes[0].record.NewState);
    EXPECT_EQ(PATCHER_STATE_IDLE, recorder.changes[0].record.PreviousState);
}

// Applied (PROCESS or later), the task of another publication is finished:
// its files are the stored release's, so it records that release with its
// publication. The site's deltas apply to its own publication's files only, so
// the next offer installs the package anew from the first release.
TEST_F(ControllerTest, AnAppliedUpdateWithAnotherDeployStampIsFinishedFirst) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Incremental", {{3}, {4}, {5}}, "  <DeployStamp>8</DeployStamp>\n"));
    WriteVersion(VersionPath("game"), 3,
                 [&](PatcherTaskData *data) { InProgress(data, install_, 7); });
    autoDownload = false;
    Add();
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_TASKCOMPLETE); }))
        << front.DumpLogs();
    EXPECT_TRUE(Logged("Finish previous (applied; deploy stamps [7,8] differ)"));
    EXPECT_FALSE(Logged("Abandon previous"));
    EXPECT_EQ(4, ReadInstalledVersion(VersionPath("game")));
    // Then release 3, the first, is offered over no release.
    ASSERT_TRUE(RunUntil([&] { return !recorder.offers.empty(); })) << front.DumpLogs();
    EXPECT_TRUE(Logged("Release 4 of [game] came from publication 7, the site serves publication "
                       "8: it is installed anew from the first release"))
        << front.DumpLogs();
    EXPECT_EQ(-1, recorder.offers[0].CurrentVersion);
    EXPECT_EQ(3, recorder.offers[0].TargetVersion);
}

// The publication an installed release came from is kept in its version file:
// the same publication updates from the installed release, an installation
// whose files proved not to be its release is installed anew from the first.
TEST_F(ControllerTest, TheInstalledReleasesPublicationDecidesWhereTheUpdateStarts) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package", PackageDocument("IncrementalVcDiff", {{1}, {2}, {3}},
                                          "  <DeployStamp>8</DeployStamp>\n"));
    for (int32_t stamp : {8, (int32_t)PATCHER_STAMP_UNKNOWN, (int32_t)PATCHER_STAMP_UNVERIFIED}) {
        SCOPED_TRACE(stamp);
        std::string path = VersionPath("game");
        testsupport::WriteFile(path, "<?xml version=\"1.0\"?>\n<PackageVersion "
                                     "PatcherVersion=\"2.0.8.5\"><Version>2</Version><Name>v2"
                                     "</Name><InProgress>FALSE</InProgress><DeployStamp>" +
                                         std::to_string(stamp) +
                                         "</DeployStamp></PackageVersion>\n");
        // Read and written again, the publication stays (written only when known).
        PackageVersion *version = nullptr;
        PackageVersion_Create(&version);
        ASSERT_EQ(1, PackageVersion_LoadVersion(version, path.c_str()));
        int32_t read = -5;
        PackageVersion_GetInstalledStamp(version, &read);
        EXPECT_EQ(stamp, read);
        ASSERT_EQ(1, PackageVersion_Save(version, path.c_str()));
        PackageVersion_Destroy(&version);
        EXPECT_EQ(stamp != PATCHER_STAMP_UNKNOWN,
                  testsupport::ReadFile(path).find("<DeployStamp>" + std::to_string(stamp)) !=
                      std::string::npos)
            << testsupport::ReadFile(path);
        recorder.offers.clear();
        autoDownload = false;
        recorder.chooseTarget = [](const PatcherVersionCheckRecord &) { return 0; };
        Patcher_RemovePackage(patcher, 1, "game");
        Add();
        ASSERT_TRUE(RunUntil([&] { return !recorder.offers.empty(); })) << front.DumpLogs();
        EXPECT_EQ(stamp == PATCHER_STAMP_UNVERIFIED ? -1 : 2, recorder.offers[0].CurrentVersion);
        EXPECT_EQ(stamp == PATCHER_STAMP_UNVERIFIED ? 1 : 3, recorder.offers[0].TargetVersion);
    }
    EXPECT_TRUE(Logged("The files of [game] did not verify as release 2: it is installed anew "
                       "from the first release"));
}

// The content of the installed release is kept in its version file beside its
// publication: a site that serves another release under the same number (one
// pulled and published again; adding releases keeps the stamp) has the
// installation laid anew from the first release, while the same release, a
// site that publishes no digest or a version file that records none (written
// before digests were) updates from the installed release. A digest that is
// none is passed over.
TEST_F(ControllerTest, TheInstalledReleasesContentDecidesWhereTheUpdateStarts) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    const std::string ours(40, 'a'), theirs(40, 'b');
    const struct {
        std::string name, recorded, served;
        bool anew;
    } cases[] = {
        {"the same release", ours, ours, false},
        {"another release under the number", ours, theirs, true},
        {"the same in capitals", ours, std::string(40, 'A'), false},
        {"no digest recorded", "", theirs, false},
        {"no digest served", ours, "", false},
        {"a recorded digest that is none", "a-digest-that-is-none", theirs, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string served = c.served.empty() ? "" : " Digest=\"" + c.served + "\"";
        Serve("game.package", PackageDocument("IncrementalVcDiff", {{1}, {2, "", served}, {3}},
                                              "  <DeployStamp>8</DeployStamp>\n"));
        std::string path = VersionPath("game");
        std::string recorded =
            c.recorded.empty() ? "" : "<ReleaseDigest>" + c.recorded + "</ReleaseDigest>";
        testsupport::WriteFile(path, "<?xml version=\"1.0\"?>\n<PackageVersion "
                                     "PatcherVersion=\"2.0.8.5\"><Version>2</Version><Name>v2"
                                     "</Name><InProgress>FALSE</InProgress><DeployStamp>8"
                                     "</DeployStamp>" +
                                         recorded + "</PackageVersion>\n");
        // Read and written again, a digest stays (written only when it is one).
        PackageVersion *version = nullptr;
        PackageVersion_Create(&version);
        ASSERT_EQ(1, PackageVersion_LoadVersion(version, path.c_str()));
        ASSERT_EQ(1, PackageVersion_Save(version, path.c_str()));
        PackageVersion_Destroy(&version);
        EXPECT_EQ(c.recorded.size() == 40, testsupport::ReadFile(path).find(
                                               "<ReleaseDigest>" + c.recorded) != std::string::npos)
            << testsupport::ReadFile(path);
        OfferAgain();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(c.anew ? -1 : 2, recorder.offers[0].CurrentVersion);
        EXPECT_EQ(c.anew ? 1 : 3, recorder.offers[0].TargetVersion);
        EXPECT_EQ(c.anew, Logged("Release 2 of [game] is not the one the site serves under that "
                                 "number (content " +
                                 ours + ", the site's " + theirs +
                                 "): it is installed anew from the first release"))
            << front.DumpLogs();
    }
}

// A download stored half done for a release the site no longer serves under
// its number is abandoned: its store is the other release's. Applied, it is
// finished, and records the content it installed, so the next offer lays the
// installation anew.
TEST_F(ControllerTest, AStoredUpdateToAPulledReleaseIsAbandonedOrFinished) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    const std::string pulled(40, 'c'), served(40, 'd');
    Serve("game.package",
          PackageDocument("Incremental", {{3}, {4, "", " Digest=\"" + served + "\""}, {5}},
                          "  <DeployStamp>7</DeployStamp>\n"));
    for (int applied : {0, 1}) {
        SCOPED_TRACE(applied ? "applied" : "downloading");
        WriteVersion(VersionPath("game"), 3, [&](PatcherTaskData *data) {
            InProgress(data, install_, 7);
            Zyl_StrCopy(data->TargetDigest, pulled.c_str(), PATCHER_DIGEST_SIZE);
            if (!applied)
                data->PatcherState = PATCHER_STATE_DOWNLOAD;
        });
        ASSERT_NE(std::string::npos,
                  testsupport::ReadFile(VersionPath("game")).find("<TargetDigest>" + pulled));
        OfferAgain();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(!applied, Logged("Abandon previous (release 4 is not the one its task began: "
                                   "content " +
                                   pulled + ", the site's " + served + ")"))
            << front.DumpLogs();
        EXPECT_EQ(applied ? -1 : 3, recorder.offers[0].CurrentVersion);
        EXPECT_EQ(applied ? 3 : 4, recorder.offers[0].TargetVersion);
        if (applied) {
            EXPECT_NE(std::string::npos,
                      testsupport::ReadFile(VersionPath("game"))
                          .find("<ReleaseDigest>" + pulled + "</ReleaseDigest>"));
        }
    }
}

TEST_F(ControllerTest, AStoredTaskThatNamesNothingToFetchIsAbandoned) {
    // Saved from a cut release: the same deploy stamp, but neither a
    // SkinSource nor a MetaFile. The repaired document is offered instead.
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Incremental", {{3}, {4}}, "  <DeployStamp>7</DeployStamp>\n"));
    WriteVersion(VersionPath("game"), 3, [&](PatcherTaskData *data) {
        InProgress(data, install_, 7);
        data->PatcherState = PATCHER_STATE_PREPARE;
        data->SkinSource[0] = 0;
        data->MetaFile[0] = 0;
    });
    autoDownload = false;
    Add();
    ASSERT_TRUE(RunUntil([&] { return !recorder.offers.empty(); })) << front.DumpLogs();
    EXPECT_TRUE(Logged("Abandon previous (the stored task names no SkinSource and no MetaFile)"))
        << front.DumpLogs();
    EXPECT_FALSE(Logged("Restart previous"));
    EXPECT_EQ(3, recorder.offers[0].CurrentVersion);
    EXPECT_EQ(4, recorder.offers[0].TargetVersion);
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_PREPARE); }));
    ScriptedDownloadInfo info;
    ASSERT_TRUE(RunUntil([&] { return ScriptedClient_GetDownload(client, "game", &info) == 1; }));
    EXPECT_STREQ("http://127.0.0.1:9/skin", info.SkinSource);
}

// The controller ticked by the test itself (not filed in the Patcher), so
// that the test's elapsed seconds drive its countdown.
class ScheduleTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        ASSERT_EQ(
            1, PackageController_Create(BaseUrl().c_str(), install_.c_str(), &controller_, "game"));
        PackageController_SetPatcher(controller_, patcher);
    }
    void TearDown() override {
        PackageController_Destroy(&controller_);
        ControllerTest::TearDown();
    }
    // Ticks once; the number of fetches it made.
    int Tick(double seconds) {
        int before = Attempts();
        Patcher_Lock(patcher);
        PackageController_TickAndFetch(seconds, controller_);
        Patcher_Unlock(patcher);
        return Attempts() - before;
    }
    int Attempts() {
        Drain();
        return front.CountLog("[INFO] Attempt to retrieve package [" + BaseUrl() + "game.package]");
    }
    int Errors() {
        Drain();
        return CountLike("Unable to retrieve version [" + BaseUrl() + "game.package]");
    }
    PackageControllerStruct *controller_ = nullptr;
};

PORTICO_SUITE_LABELS(ScheduleTest, "threaded");

TEST_F(ScheduleTest, FailuresWaitThirtySecondsTwiceThenAPeriodAndASuccessResets) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    EXPECT_EQ(1, Tick(0)); // 404
    EXPECT_EQ(0, Tick(29.5));
    EXPECT_EQ(1, Tick(0.5));
    EXPECT_EQ(0, Errors());
    EXPECT_EQ(1, Tick(30));
    EXPECT_EQ(1, Errors());
    EXPECT_EQ(0, Tick(1799));
    EXPECT_EQ(1, Tick(1));
    EXPECT_EQ(2, Errors());
    Serve("game.package", PackageDocument("Incremental", {{1}}));
    WriteVersion(VersionPath("game"), 1);
    EXPECT_EQ(1, Tick(1800));
    EXPECT_EQ(2, Errors());
    ASSERT_EQ(0, unlink((nginx_.root() + "/game.package").c_str()));
    EXPECT_EQ(1, Tick(1800));
    EXPECT_EQ(0, Tick(29));
    EXPECT_EQ(1, Tick(1)); // after a success the count started again
    EXPECT_EQ(2, Errors());
    EXPECT_EQ(1, front.CountLog("[WARNING] Error retrieving [" + BaseUrl() +
                                "game.package] ErrorCode 404") > 0);
}

TEST_F(ScheduleTest, AnUnreadableDocumentCountsAsAFailedFetch) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package", "<Package PatcherVersion=\"1\"><Type>Sideways</Type></Package>");
    EXPECT_EQ(1, Tick(0));
    EXPECT_EQ(0, Tick(29));
    EXPECT_EQ(1, Tick(1));
    EXPECT_GE(CountLike("Invalid PackageType [Sideways]"), 2);
    EXPECT_TRUE(recorder.offers.empty());
}

TEST(RetryPauseTest, EachFailureInARowDoublesThePauseUpToTheRetrievalPeriod) {
    const std::vector<std::pair<int, int>> cases = {{0, 15},   {1, 15},      {2, 30},
                                                    {3, 60},   {7, 960},     {8, 1800},
                                                    {9, 1800}, {1000, 1800}, {INT32_MAX, 1800}};
    for (const auto &[failures, pause] : cases)
        EXPECT_EQ(pause, PackageController_RetryPause(failures)) << failures;
}

// A task whose download fails is reported as an error that keeps the front
// end open, naming the package, the release, the reason and the next try; the
// task is tried again (resumed: the same publication) after 15 s, then 30 s,
// and once one completes a later failure waits 15 s again.
TEST_F(ScheduleTest, AFailedTaskIsSaidAndTriedAgainAfterAGrowingPause) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package", PackageDocument("Incremental", {{1}, {2}, {3}}));
    WriteVersion(VersionPath("game"), 1);
    autoDownload = false;
    // Starts the download of the task under way and fails it; true once the
    // failure is said with the pause.
    auto failTask = [&](int release, int pause) {
        ScriptedDownloadInfo info;
        bool started = RunUntil([&] {
            return ScriptedClient_GetDownload(client, "game", &info) == 1 && !info.Removed;
        });
        EXPECT_TRUE(started) << front.DumpLogs();
        ScriptedClient_SetState(client, "game", PATCHER_DOWNLOAD_STATE_FAILED);
        std::string said = "Unable to update [game] to release " + std::to_string(release) + " [v" +
                           std::to_string(release) + "]: its download failed; next try in " +
                           std::to_string(pause) + " s";
        return started && RunUntil([&] {
                   for (const auto &line : front.logs)
                       if (line.first == 1 && line.second.find(said) != std::string::npos)
                           return true;
                   return false;
               });
    };
    EXPECT_EQ(1, Tick(0));
    Patcher_Lock(patcher);
    PackageController_ProcessTaskRequests(controller_);
    Patcher_Unlock(patcher);
    ASSERT_TRUE(failTask(2, 15)) << front.DumpLogs();
    EXPECT_EQ(0, Tick(0)); // the failed task is put away
    EXPECT_EQ(0, Tick(14.5));
    EXPECT_EQ(1, Tick(0.5));
    EXPECT_TRUE(Logged("Restart previous")) << front.DumpLogs();
    ASSERT_TRUE(failTask(2, 30)) << front.DumpLogs();
    EXPECT_EQ(0, Tick(0));
    EXPECT_EQ(0, Tick(29.5));
    EXPECT_EQ(1, Tick(0.5));
    // This time the download completes and the task with it (its pre- and
    // post-processing answered here): the next release is offered at once.
    ASSERT_TRUE(RunUntil([&] {
        Patcher_Lock(patcher);
        PackageController_ProcessTaskRequests(controller_);
        Patcher_Unlock(patcher);
        ScriptedDownloadInfo info;
        if (ScriptedClient_GetDownload(client, "game", &info) == 1 && !info.Removed &&
            info.Status.State < PATCHER_DOWNLOAD_STATE_COMPLETE)
            ScriptedClient_SetState(client, "game", info.Status.State + 1);
        return recorder.Saw("game", PATCHER_STATE_TASKCOMPLETE);
    })) << front.DumpLogs();
    EXPECT_EQ(1, Tick(0));
    Patcher_Lock(patcher);
    PackageController_ProcessTaskRequests(controller_);
    Patcher_Unlock(patcher);
    ASSERT_TRUE(failTask(3, 15)) << front.DumpLogs();
    EXPECT_EQ(2, ReadInstalledVersion(VersionPath("game")));
}

PORTICO_SUITE_LABELS(ControllerAuthTest, "threaded");

// nginx refuses empty credentials too: one fetch, two requests, both 401.
TEST(ControllerAuthTest, BasicAuthenticationIsAskedOnceMoreWithEmptyCredentials) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "users", "reader:{PLAIN}secret\n");
    nettest::NginxServer nginx("location /secure/ { auth_basic \"docs\"; auth_basic_user_file " +
                               (dir / "users") + "; access_log " + (dir / "access.log") + "; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    std::filesystem::create_directories(nginx.root() + "/secure");
    testsupport::WriteFile(nginx.root() + "/secure/game.package",
                           PackageDocument("Incremental", {{1}}));
    char *content = nullptr;
    int64_t size = 0;
    EXPECT_EQ(
        0, PatcherFetch_Get(nginx.url("/secure/game.package").c_str(), &content, &size, nullptr));
    // nginx writes a request's line once the reply went out.
    std::string log;
    testsupport::WaitUntil(
        [&] {
            log = testsupport::ReadFile(dir / "access.log");
            return std::count(log.begin(), log.end(), '\n') >= 2;
        },
        60);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = testsupport::ReadFile(dir / "access.log");
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n')) << log;
    size_t first = log.find("\" 401 ");
    EXPECT_NE(std::string::npos, first) << log;
    EXPECT_NE(std::string::npos, log.find("\" 401 ", first + 1)) << log;
}

// A server that takes the empty user and password hands the document over.
TEST(ControllerAuthTest, TheSecondRequestCarriesEmptyBasicCredentials) {
    nettest::ScriptedServer server([](nettest::ScriptedConnection &connection, int) {
        std::string request = connection.ReadRequest();
        if (request.find("Authorization: Basic Og==\r\n") == std::string::npos)
            connection.Send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic "
                            "realm=\"docs\"\r\nContent-Length: 0\r\n\r\n");
        else
            connection.Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    char *content = nullptr;
    int64_t size = 0;
    ASSERT_EQ(1, PatcherFetch_Get(server.url("/game.package").c_str(), &content, &size, nullptr));
    EXPECT_STREQ("hello", content);
    PatcherFetch_Free(&content, size);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(std::string::npos, requests[0].find("Authorization"));
}

PORTICO_SUITE_LABELS(ControllerFetchTest, "threaded");

TEST(ControllerFetchTest, ADocumentOverSixteenMebibytesIsAFailedFetch) {
    nettest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    testsupport::WriteFile(nginx.root() + "/big.package",
                           std::string((size_t)PATCHER_DOCUMENT_LIMIT + 1, 'x'));
    testsupport::WriteFile(nginx.root() + "/edge.package",
                           std::string((size_t)PATCHER_DOCUMENT_LIMIT, 'x'));
    char *content = nullptr;
    int64_t size = 0;
    EXPECT_EQ(0, PatcherFetch_Get(nginx.url("/big.package").c_str(), &content, &size, nullptr));
    EXPECT_EQ(nullptr, content);
    ASSERT_EQ(1, PatcherFetch_Get(nginx.url("/edge.package").c_str(), &content, &size, nullptr));
    EXPECT_EQ(PATCHER_DOCUMENT_LIMIT, size);
    PatcherFetch_Free(&content, size);
}

// The address policy as these tests see it: 127.0.0.1 stands for a public
// server, every other address for the local network.
int OnlyLoopbackOneIsPublic(const uint8_t address[4]) {
    return !(address[0] == 127 && address[1] == 0 && address[2] == 0 && address[3] == 1);
}

// A package document on a public server may not send the fetch into the local
// network, however the address is spelt (the policy trackers and web seeds
// follow); a document in the local network may redirect within it.
TEST(ControllerFetchTest, ARedirectFromAPublicServerIntoTheLocalNetworkIsRefused) {
    nettest::ScriptedServer inside(
        [](nettest::ScriptedConnection &connection, int) {
            std::string request = connection.ReadRequest();
            if (request.rfind("GET /moved ", 0) == 0)
                connection.Send("HTTP/1.0 302 Found\r\nLocation: /game.package\r\n"
                                "Content-Length: 0\r\n\r\n");
            else
                connection.Send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ninside");
        },
        "127.0.0.2");
    const std::string port = std::to_string(inside.port());
    nettest::ScriptedServer outside([](nettest::ScriptedConnection &connection, int) {
        std::string request = connection.ReadRequest();
        const std::string prefix = "GET /go?";
        std::string location =
            request.substr(prefix.size(), request.find(' ', prefix.size()) - prefix.size());
        connection.Send("HTTP/1.0 302 Found\r\nLocation: " + location +
                        "\r\nContent-Length: 0\r\n\r\n");
    });
    // Each refusal is one warning naming the redirect's target and the
    // address it has (it said "ErrorCode 957" alone), or, for a target the
    // fetch cannot reach at all, why it was refused (it said "ErrorCode 951",
    // the code of a failed look-up, alone).
    const struct {
        std::string target, address;
        std::string reason = ""; // for a target refused for what it names
    } targets[] = {
        {"http://10.0.0.1:" + port + "/game.package", "10.0.0.1"},
        {"http://0.0.0.0:" + port + "/game.package", "0.0.0.0"},
        {"http://2130706434:" + port + "/game.package", "127.0.0.2"}, // as one number
        {"http://0x7f000002:" + port + "/game.package", "127.0.0.2"}, // and in hexadecimal
        {"http://127.2:" + port + "/game.package", "127.0.0.2"},      // and shortened
        {"http://127.0.0.2:" + port + "/game.package", "127.0.0.2"},
        {"http://[::1]:" + port + "/game.package", "",
         "an IPv6 address, which the fetch does not reach (it connects over IPv4 only)"},
        {"file:///etc/passwd", "", "not an http or https address"},
        {"FILE:///etc/passwd", "", "not an http or https address"},
        {"ftp://127.0.0.2:" + port + "/game.package", "", "not an http or https address"},
    };
    WebGet_SetAddressPolicyHook(&OnlyLoopbackOneIsPublic);
    for (const auto &c : targets) {
        SCOPED_TRACE(c.target);
        testsupport::ConsoleCapture console;
        patchertest::PatcherLogCapture capture;
        capture.StartCapture();
        char *content = nullptr;
        int64_t size = 0;
        const std::string url = outside.url("/go?" + c.target);
        EXPECT_EQ(0, PatcherFetch_Get(url.c_str(), &content, &size, nullptr));
        capture.StopCapture();
        EXPECT_EQ(nullptr, content);
        PatcherFetch_Free(&content, size);
        EXPECT_TRUE(console.Contains(c.reason.empty()
                                         ? "HTTP Redirect blocked because it leads to an "
                                           "internal address"
                                         : "HTTP Redirect blocked because it is " + c.reason))
            << console.Text();
        ASSERT_EQ(1u, capture.logs.size()) << capture.DumpLogs();
        EXPECT_EQ(PATCHER_LOG_WARNING, capture.logs[0].first);
        EXPECT_EQ("Error retrieving [" + url + "] ErrorCode 957: refused its redirect " +
                      (c.reason.empty()
                           ? "into the local network, to [" + c.target + "] at " + c.address
                           : "to [" + c.target + "]: " + c.reason),
                  capture.logs[0].second);
    }
    EXPECT_EQ(0u, inside.requests().size()); // never reached
    char *content = nullptr;
    int64_t size = 0;
    const int local = PatcherFetch_Get(inside.url("/moved").c_str(), &content, &size, nullptr);
    WebGet_SetAddressPolicyHook(nullptr);
    ASSERT_EQ(1, local);
    EXPECT_STREQ("inside", content);
    PatcherFetch_Free(&content, size);
}

// A fetch that waits on a server holding its reply keeps no lock: calls that
// take the API mutex return at once, and removing the package waits only for
// the fetch to return before it is destroyed.
TEST_F(ControllerTest, ASlowFetchKeepsNoLock) {
    std::atomic<bool> release{false};
    std::atomic<int> requests{0};
    nettest::ScriptedServer server([&](nettest::ScriptedConnection &connection, int) {
        if (connection.ReadRequest().empty())
            return;
        requests++;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        connection.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    ASSERT_EQ(1, Patcher_AddPackage(patcher, 1, "game", server.url("/").c_str(), install_.c_str(),
                                    nullptr));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1, requests.load());
    auto start = std::chrono::steady_clock::now();
    PackageOptions options;
    EXPECT_EQ(1, Patcher_GetPackageOptions(&options, patcher, "game"));
    EXPECT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
    Drain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    release = true;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Logged("ErrorCode 404") && std::chrono::steady_clock::now() < deadline) {
        Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Logged("ErrorCode 404"));
    EXPECT_FALSE(Logged("Unable to retrieve version")); // removed: no evaluation
}

TEST_F(ControllerTest, AConsentCallbackMayCallLockingFunctions) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    Serve("game.package",
          PackageDocument("Incremental", {{1}, {2}}, "  <PerformExpand>0</PerformExpand>\n"));
    WriteVersion(VersionPath("game"), 1);
    int calls = 0;
    recorder.duringConsent = [&] {
        int32_t active = 0;
        EXPECT_EQ(1, Patcher_GetPackageActive("game", 1, &active, patcher));
        EXPECT_EQ(1, active);
        calls++;
    };
    Add();
    ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", PATCHER_STATE_TASKCOMPLETE); }))
        << front.DumpLogs();
    EXPECT_GE(calls, 2); // the version choice and the pre-process request
}

// Removing the package while its task waits in a state that reads the front
// end's answer under the API mutex.
TEST_F(ControllerTest, RemovingAPackageWhoseTaskWaitsForAnAnswerReturnsPromptly) {
    ASSERT_TRUE(nginx_.ok()) << nginx_.error();
    struct Case {
        int state;
        const char *extra;
    };
    const Case cases[] = {
        {PATCHER_STATE_PREPROCESS, ""},
        {PATCHER_STATE_ALLOWRESTART, "<RestartRequired>1</RestartRequired>"},
        {PATCHER_STATE_POSTPROCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        recorder.changes.clear();
        recorder.preHold = c.state == PATCHER_STATE_PREPROCESS;
        recorder.allow = c.state != PATCHER_STATE_ALLOWRESTART;
        recorder.postHold = c.state == PATCHER_STATE_POSTPROCESS;
        Serve("game.package", PackageDocument("Incremental", {{1}, {2, c.extra}},
                                              "  <PerformExpand>0</PerformExpand>\n"));
        WriteVersion(VersionPath("game"), 1);
        Add();
        ASSERT_TRUE(RunUntil([&] { return recorder.Saw("game", c.state); })) << front.DumpLogs();
        for (int i = 0; i < 5; i++)
            RunUntil([] { return false; }, 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(1, Patcher_RemovePackage(patcher, 1, "game"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(c.state, recorder.changes.back().record.NewState);
    }
}

} // namespace
