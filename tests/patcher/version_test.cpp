// Version document and task status: fixture documents of each shape, save and
// load round trips, relative paths, refused and damaged documents, and a save
// that fails half-way leaving the previous document as it was.
#include "tests/patcher/document_support.h"

#include "core/oshelper.h"
#include "patcher/installer/installer.h"
#include "patcher/packageversion.h"
#include "patcher/patcher_types.h"
#include "patcher/taskstatus.h"

#include <csignal>
#include <filesystem>
#include <sys/resource.h>

namespace documenttest {
namespace {

// Everything a saved document holds, as text, for comparisons.
std::string Saved(PackageVersion *version, const std::string &path) {
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed save is
    // therefore recorded while the helper still returns whatever the file at path holds.
    EXPECT_EQ(1, PackageVersion_Save(version, path.c_str()));
    return testsupport::ReadFile(path);
}

// Returns the data inside the version's own status, not a copy: tests read and change the version
// through it. They never release it, and they use it only while version is alive.
PatcherTaskData *Data(PackageVersion *version) {
    PatcherTaskStatus *status = nullptr;
    PatcherTaskData *data = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    PatcherTaskStatus_GetData(status, &data);
    return data;
}

// Gives each test an empty version and a folder of its own. A test normally loads into version and
// creates further objects only to compare a second load with the first.
class VersionTest : public DocumentTest {
  protected:
    void SetUp() override {
        DocumentTest::SetUp();
        // The closing slash is part of the value. Tests append file names directly to base, and
        // compare base unchanged with BasePath, which the loader also ends in a slash.
        base = dir_.path() + "/";
        PackageVersion_Create(&version);
    }
    void TearDown() override {
        // Released before the base fixture is torn down, the reverse of SetUp. Tests that create
        // more versions destroy those themselves.
        PackageVersion_Destroy(&version);
        DocumentTest::TearDown();
    }
    // Copies a fixture into the TempDir and loads it from there.
    int LoadFixture(const std::string &name, const std::string &as = "game.version") {
        // Working on a copy makes relative paths resolve below base, and lets a test save over the
        // document without changing the fixture.
        testsupport::WriteFile(base + as, testsupport::ReadFile(Fixture(name)));
        return PackageVersion_LoadVersion(version, (base + as).c_str());
    }
    std::string base;
    PackageVersion *version = nullptr;
};

TEST_F(VersionTest, InstalledDocumentReadsAndSavesAgain) {
    ASSERT_EQ(1, LoadFixture("version_installed.version")) << Dump();
    // Both start at values the test does not expect (0 against 7, 1 against 0), so a getter that
    // writes nothing cannot pass.
    int32_t number = 0, inProgress = 1;
    const char *name = nullptr;
    PackageVersion_GetVersion(version, &number);
    PackageVersion_GetName(version, &name);
    PackageVersion_GetInProgress(version, &inProgress);
    EXPECT_EQ(7, number);
    EXPECT_STREQ("1.7", name);
    EXPECT_EQ(0, inProgress);
    // Not in progress: the status carries the installed release as both ends.
    PatcherTaskData *data = Data(version);
    EXPECT_EQ(7, data->CurrentVersion);
    EXPECT_EQ(7, data->TargetVersion);
    EXPECT_STREQ("1.7", data->CurrentName);
    EXPECT_STREQ("1.7", data->TargetName);
    int count = 0;
    Installer_GetCount(data->UninstallCommands, &count);
    EXPECT_EQ(1, count);

    std::string first = Saved(version, base + "again.version");
    // Compared byte for byte, so the fixture has to stay in exactly the layout the writer
    // produces, white space included. A change to the writer's format needs the fixture changed
    // with it.
    EXPECT_EQ(testsupport::ReadFile(Fixture("version_installed.version")), first);
    ExpectWellFormed(base + "again.version");
    EXPECT_EQ(1, Count(testsupport::CapturedAlerts(), "SaveVersion [7, FALSE] successful"));
}

TEST_F(VersionTest, InProgressDocumentKeepsEveryField) {
    ASSERT_EQ(1, LoadFixture("version_inprogress.version")) << Dump();
    PatcherTaskData *data = Data(version);
    EXPECT_EQ(PATCHER_STATE_PROCESS, data->PatcherState);
    EXPECT_EQ(3, data->CurrentVersion);
    EXPECT_EQ(4, data->TargetVersion);
    EXPECT_STREQ("1.4", data->TargetName);
    EXPECT_STREQ("game", data->PackageName);
    EXPECT_STREQ("-restart \"a b\"", data->RestartCommandLine);
    EXPECT_EQ(PACKAGE_TYPE_INCREMENTAL, data->PackageType);
    EXPECT_EQ(1, data->RestartRequired); // "TRUE" and "1" read alike
    EXPECT_EQ(1, data->PerformDelete);
    EXPECT_EQ(5, data->AvailableReleases);
    EXPECT_EQ(20261210, data->DeployStamp);
    EXPECT_STREQ("*.cfg;*.ini", data->AllowModifiedFiles);
    // The document was loaded from base, so base becomes BasePath. The relative game_4/ is joined
    // to it for OutputPath, and CopyPath comes out as the folder itself.
    EXPECT_EQ(base, data->BasePath);
    EXPECT_EQ(base + "game_4/", data->OutputPath);
    EXPECT_EQ(base, data->CopyPath);
    const char *type = nullptr;
    ASSERT_EQ(1, Installer_GetCommandType(data->PostProcessCommands, 0, &type));
    EXPECT_STREQ("CreateProcessCommand", type);

    // Saves over the very file the version was loaded from. CopyPath equals the base path, so
    // taking the base away leaves nothing and the element is written empty.
    std::string saved = Saved(version, base + "game.version");
    ExpectWellFormed(base + "game.version");
    // Paths below the folder are stored relative; flags are written as 1 or 0.
    EXPECT_NE(std::string::npos, saved.find("<OutputPath>game_4/</OutputPath>")) << saved;
    EXPECT_NE(std::string::npos, saved.find("<RestartRequired>1</RestartRequired>"));
    EXPECT_NE(std::string::npos, saved.find("<CopyPath />"));
    // Loading what was saved and saving again gives the same bytes.
    PackageVersion *again = nullptr;
    PackageVersion_Create(&again);
    ASSERT_EQ(1, PackageVersion_LoadVersion(again, (base + "game.version").c_str()));
    EXPECT_EQ(saved, Saved(again, base + "second.version"));
    PackageVersion_Destroy(&again);

    // Loaded from another folder, the relative paths move with the document.
    std::string other = base + "moved/";
    Zyl_CreateDirectory(other.c_str(), 0, 0);
    testsupport::WriteFile(other + "game.version", saved);
    PackageVersion_Create(&again);
    ASSERT_EQ(1, PackageVersion_LoadVersion(again, (other + "game.version").c_str()));
    // Only the folder differs between the two loads, so game_4/ must now resolve below moved/. An
    // absolute path in the saved text would still point at the first folder.
    EXPECT_EQ(other + "game_4/", Data(again)->OutputPath);
    PackageVersion_Destroy(&again);
}

TEST_F(VersionTest, EveryStateSurvivesSetSaveAndLoad) {
    PatcherTaskStatus *status = nullptr;
    PatcherTaskStatus_Create(&status);
    // Zeroing everything is what makes the later checks meaningful: the state starts as idle and
    // the command list pointers are null.
    PatcherTaskData values = {};
    values.CurrentVersion = 1;
    Zyl_StrCopy(values.CurrentName, "1.1", sizeof(values.CurrentName));
    values.TargetVersion = 2;
    Zyl_StrCopy(values.TargetName, "1.2", sizeof(values.TargetName));
    Zyl_StrCopy(values.PackageName, "game", sizeof(values.PackageName));
    Zyl_StrCopy(values.BasePath, base.c_str(), sizeof(values.BasePath));
    // Only a leading base path is taken away: this one holds it further in.
    std::string outside = "/elsewhere" + base + "out/";
    Zyl_StrCopy(values.OutputPath, outside.c_str(), sizeof(values.OutputPath));
    Zyl_StrCopy(values.CopyPath, base.c_str(), sizeof(values.CopyPath));
    values.PackageType = PACKAGE_TYPE_PROGRESSIVE_VCDIFF;
    values.PerformCopy = 7; // any non-zero flag is written as 1
    ASSERT_EQ(1, PatcherTaskStatus_Set(status, &values));
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    EXPECT_EQ(PATCHER_STATE_IDLE, data->PatcherState);
    EXPECT_NE(nullptr, data->PreProcessCommands); // null source lists leave empty lists

    // Walks the states by number, so it covers each one only while they stay contiguous from idle
    // to failed. A state added after failed needs the upper bound moved.
    for (int state = PATCHER_STATE_IDLE; state <= PATCHER_STATE_FAILED; state++) {
        // data points into status, so this assignment changes what SetFromTask reads on the next
        // line. The same version is overwritten on each pass.
        data->PatcherState = state;
        ASSERT_EQ(1, PackageVersion_SetFromTask(status, version, 1));
        std::string path = base + "game.version";
        std::string saved = Saved(version, path);
        ExpectWellFormed(path);
        PackageVersion *loaded = nullptr;
        PackageVersion_Create(&loaded);
        ASSERT_EQ(1, PackageVersion_LoadVersion(loaded, path.c_str())) << state << Dump();
        EXPECT_EQ(state, Data(loaded)->PatcherState);
        EXPECT_EQ(outside, Data(loaded)->OutputPath);
        EXPECT_EQ(1, Data(loaded)->PerformCopy);
        int32_t number = 0;
        PackageVersion_GetVersion(loaded, &number);
        // The document's version is the installed one, CurrentVersion 1, and not the target 2,
        // even while the task is in progress.
        EXPECT_EQ(1, number);
        EXPECT_EQ(saved, Saved(loaded, base + "again.version"));
        PackageVersion_Destroy(&loaded);
    }
    // This status was made by the test with PatcherTaskStatus_Create, so the test destroys it. One
    // obtained through PackageVersion_GetTaskStatus is left to its version.
    PatcherTaskStatus_Destroy(&status);
}

TEST_F(VersionTest, SavingInstalledDropsTaskFieldsButKeepsUninstallCommands) {
    ASSERT_EQ(1, LoadFixture("version_inprogress.version"));
    PatcherTaskData *data = Data(version);
    ASSERT_EQ(1, Installer_CopyCommands(data->UninstallCommands, data->PreProcessCommands));
    PatcherTaskStatus *status = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    // The status comes from the same version it is applied to, so SetFromTask has to cope with
    // source and target being one object. The last argument 0 marks the result as installed rather
    // than in progress.
    ASSERT_EQ(1, PackageVersion_SetFromTask(status, version, 0));
    std::string saved = Saved(version, base + "game.version");
    ExpectWellFormed(base + "game.version");
    EXPECT_NE(std::string::npos, saved.find("<InProgress>FALSE</InProgress>"));
    // Searching for the bare name, without angle brackets, also catches an empty element or a
    // closing tag.
    EXPECT_EQ(std::string::npos, saved.find("PatcherState")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("OutputPath"));
    // The line break and indentation in the search text tie the command to a place directly inside
    // UninstallCommands, so a command elsewhere in the document does not satisfy it.
    EXPECT_NE(std::string::npos, saved.find("<UninstallCommands>\n            <Command "
                                            "xsi:type=\"RegistryCommand\">"))
        << saved;
}

TEST_F(VersionTest, MissingOldAndIncompleteDocumentsAreNotRead) {
    // No document yet is the normal case of a first install: nothing is said.
    testsupport::ClearAlerts();
    EXPECT_EQ(0, PackageVersion_LoadVersion(version, (base + "none.version").c_str()));
    EXPECT_TRUE(testsupport::CapturedAlerts().empty()) << Dump();
    // A document that is there and cannot be read is named.
    std::filesystem::create_directories(base + "folder.version");
    EXPECT_EQ(0, PackageVersion_LoadVersion(version, (base + "folder.version").c_str()));
    EXPECT_EQ(1, Count(testsupport::CapturedAlerts(),
                       "Unable to load version [" + base + "folder.version]"))
        << Dump();
    int32_t number = 0;
    const char *name = nullptr;
    PackageVersion_GetVersion(version, &number);
    PackageVersion_GetName(version, &name);
    // Neither failed load has filled anything in: the version still reports -1 and "1.0".
    EXPECT_EQ(-1, number);
    EXPECT_STREQ("1.0", name);
    // The rows are a wrong root element, a root without PatcherVersion, a PatcherVersion that is
    // refused silently, and an accepted PatcherVersion whose command holds a 400-character file
    // name. In the last one the failure inside the list must fail the whole load.
    struct {
        std::string text;
        std::string alert; // expected Alert line, or "" for none
    } cases[] = {
        {"<Other/>", "Version document cut short [" + base + "bad.version]"},
        {"<PackageVersion><Version>2</Version></PackageVersion>",
         "Unable to locate PatcherVersion"},
        {"<PackageVersion PatcherVersion=\"1.0.0.9\"><Version>2</Version></PackageVersion>", ""},
        {"<PackageVersion PatcherVersion=\"2.0.8.5\"><InProgress>TRUE</InProgress>"
         "<PatcherTaskStatus><PreProcessCommands><Command xsi:type=\"ShellCommand\"><File>" +
             std::string(400, 'f') +
             "</File></Command></PreProcessCommands></PatcherTaskStatus>"
             "</PackageVersion>",
         "Unable to read member [PreProcessCommands]"},
    };
    // The same version object takes every refused document, and must still accept the good one
    // loaded after the loop. Alerts are cleared on each pass so that a count belongs to one row.
    for (const auto &c : cases) {
        testsupport::ClearAlerts();
        testsupport::WriteFile(base + "bad.version", c.text);
        EXPECT_EQ(0, PackageVersion_LoadVersion(version, (base + "bad.version").c_str())) << c.text;
        if (!c.alert.empty()) {
            EXPECT_EQ(1, Count(testsupport::CapturedAlerts(), c.alert)) << c.text << Dump();
        } else
            EXPECT_TRUE(testsupport::CapturedAlerts().empty()) << Dump();
    }
    // Unknown members are logged and skipped.
    testsupport::WriteFile(base + "odd.version",
                           "<PackageVersion PatcherVersion=\"2.0.8.5\"><Version>4</Version>"
                           "<Colour>red</Colour></PackageVersion>");
    EXPECT_EQ(1, PackageVersion_LoadVersion(version, (base + "odd.version").c_str()));
    EXPECT_EQ(1, Count(testsupport::CapturedAlerts(), "Unknown package version member [Colour]"));
}

// A status element with one member replaced.
std::string WithMember(const std::string &member, const std::string &value) {
    std::string text = testsupport::ReadFile(Fixture("version_inprogress.version"));
    size_t start = text.find("<" + member + ">");
    size_t end = text.find("</" + member + ">");
    // A member missing from the fixture, or written as an empty element, leaves the text
    // unchanged. A row expecting refusal then fails, because the plain fixture loads.
    if (start == std::string::npos || end == std::string::npos)
        return text;
    // Moves from the opening tag to the value: the name plus its two angle brackets, so 12 + 2 =
    // 14 characters for PatcherState. The tail starts at the closing tag, which is kept. The value
    // goes in without escaping.
    start += member.size() + 2;
    return text.substr(0, start) + value + text.substr(end);
}

TEST_F(VersionTest, HostileTaskStatusValuesAreRefused) {
    // Each row spoils one member of an otherwise loadable document, so the refusal can only come
    // from that member. The /tmp/ row tests an ancestor only while the test's folder lies below
    // /tmp.
    struct {
        const char *member;
        std::string value;
        const char *refused;
    } cases[] = {
        {"OutputPath", "../../home/user/", "OutputPath"},
        {"OutputPath", "a/../../b/", "OutputPath"},
        {"OutputPath", "/", "OutputPath"},
        {"OutputPath", "", "OutputPath"},      // the installation itself, deleted later
        {"OutputPath", "/tmp/", "OutputPath"}, // an ancestor of the installation
        {"OutputPath", "out\x01/", "OutputPath"},
        {"CopyPath", "/", "CopyPath"},
        {"CopyPath", "..", "CopyPath"},
        {"PackageName", "../game", "PackageName"},
        {"PackageName", "a:b", "PackageName"},
        {"TargetName", "1.4/../../x", "TargetName"},
        {"PatcherState", "99", "PatcherState"},
        {"PatcherState", "-1", "PatcherState"},
        {"PackageType", "6", "PackageType"},
    };
    for (const auto &c : cases) {
        testsupport::ClearAlerts();
        testsupport::WriteFile(base + "game.version", WithMember(c.member, c.value));
        EXPECT_EQ(0, PackageVersion_LoadVersion(version, (base + "game.version").c_str()))
            << c.member << "=" << c.value;
        EXPECT_EQ(1, Count(testsupport::CapturedAlerts(),
                           std::string("Refused task status member [") + c.refused + "]"))
            << c.member << "=" << c.value << "\n"
            << Dump();
    }
    // A destructive update writes into the installation itself: no delete
    // follows, so the installation is a fine output path there.
    std::string text = WithMember("OutputPath", "");
    size_t at = text.find("<DestructiveUpdate>0");
    // The 20 characters replaced are the tag's 19 and the digit after it. If the fixture no longer
    // holds that text, at is npos and replace throws, which fails the test.
    text.replace(at, 20, "<DestructiveUpdate>1");
    testsupport::WriteFile(base + "game.version", text);
    EXPECT_EQ(1, PackageVersion_LoadVersion(version, (base + "game.version").c_str())) << Dump();
    // Numbers too long for any integer saturate instead of stopping the program.
    testsupport::WriteFile(base + "game.version", WithMember("DeployStamp", std::string(100, '9')));
    EXPECT_EQ(1, PackageVersion_LoadVersion(version, (base + "game.version").c_str()));
    // The hundred nines come out as 2147483647, the largest value the field holds, and the
    // document still loads.
    EXPECT_EQ(INT32_MAX, Data(version)->DeployStamp);
}

TEST_F(VersionTest, TruncatedDocumentsNeverReadOutOfBounds) {
    std::string text = testsupport::ReadFile(Fixture("version_inprogress.version"));
    int loaded = 0;
    // Starts with an empty file and cuts every seventh byte, so the cuts fall inside tags, names
    // and values alike. The length stays below the full size; the whole text is loaded separately
    // afterwards.
    for (size_t length = 0; length < text.size(); length += 7) {
        PackageVersion *cut = nullptr;
        // A new version for each cut keeps one partial load from influencing the next.
        PackageVersion_Create(&cut);
        testsupport::WriteFile(base + "cut.version", text.substr(0, length));
        loaded += PackageVersion_LoadVersion(cut, (base + "cut.version").c_str());
        PackageVersion_Destroy(&cut);
    }
    // A document cut anywhere before its end tag is refused, never read as
    // if the missing part had nothing in it; the whole one reads.
    EXPECT_EQ(0, loaded);
    testsupport::WriteFile(base + "cut.version", text);
    PackageVersion *whole = nullptr;
    PackageVersion_Create(&whole);
    EXPECT_EQ(1, PackageVersion_LoadVersion(whole, (base + "cut.version").c_str()));
    PackageVersion_Destroy(&whole);
}

// Saves a large document with writes limited to `limit` bytes per file.
PORTICO_TEST_CHILD(version_save_limited) {
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // the write fails with an error instead, and the save gets to handle it.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {(rlim_t)std::stoul(args[1]), (rlim_t)std::stoul(args[1])};
    // The limit covers every file this process writes from here on, and the hard limit is lowered
    // too. That is why the save runs in a child and not in the test program.
    setrlimit(RLIMIT_FSIZE, &limit);
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    PatcherTaskStatus *status = nullptr;
    PackageVersion_GetTaskStatus(version, &status);
    PatcherTaskData *data = nullptr;
    PatcherTaskStatus_GetData(status, &data);
    data->CurrentVersion = 9;
    // Fills the command line to its full length to make the document large, leaving the last byte
    // for the terminator.
    for (int i = 0; i < (int)sizeof(data->RestartCommandLine) - 1; i++)
        data->RestartCommandLine[i] = 'r';
    // Saved as in progress, since an installed document drops the task fields and would be small
    // again.
    PackageVersion_SetFromTask(status, version, 1);
    int result = PackageVersion_Save(version, args[0].c_str());
    PackageVersion_Destroy(&version);
    // 3 stands for a save that reported failure. The test expects exactly that number, so a child
    // that ended in another way is not taken for a refused save.
    return result ? 0 : 3;
}

TEST_F(VersionTest, FailedSaveLeavesThePreviousDocument) {
    ASSERT_EQ(1, LoadFixture("version_installed.version"));
    std::string path = base + "game.version";
    // Saving first makes the file the writer's own output, and before is exactly what the failed
    // save must leave behind.
    std::string before = Saved(version, path);
    // The new document is larger than the limit: its write fails part-way.
    pid_t child = testsupport::SpawnChild("version_save_limited", {path, "1500"});
    EXPECT_EQ(3, testsupport::WaitChild(child));
    EXPECT_EQ(before, testsupport::ReadFile(path));
    // With room enough the same save replaces it.
    child = testsupport::SpawnChild("version_save_limited", {path, "1000000"});
    EXPECT_EQ(0, testsupport::WaitChild(child));
    // The successful run shows that the earlier failure came from the limit and not from the
    // document, as both children save the same content.
    EXPECT_NE(before, testsupport::ReadFile(path));
    ExpectWellFormed(path);
}

} // namespace
} // namespace documenttest
