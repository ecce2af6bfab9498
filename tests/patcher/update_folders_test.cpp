// The output folders of an update end to end: tools/publish makes a site of
// three releases (of either package type), nginx serves it and patchctl (with a home folder of its
// own) updates an installation of release 1 to 3 and then checks the package once more with nothing
// to update. The installation ends with exactly release 3's files and its version file: every
// release's download is removed once it is installed, and folders of the game named like download
// folders ("game_1/", "game_2/", "game_3/"), which the deltas of later releases read, stay through
// every update and every check.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using updatetest::ReadInstalledVersion;

// Relative path -> content.
using Tree = std::map<std::string, std::string>;

std::string Bytes(std::mt19937 *random, size_t size) {
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>((*random)() & 0xFF);
    return bytes;
}

// Three releases of a game; with folders, it ships "game_1/", "game_2/" and
// "game_3/" from release 1 on, and releases 2 and 3 change files in them by
// deltas (a file added to one as well).
std::vector<Tree> MakeReleases(bool folders) {
    std::mt19937 random(75);
    Tree v1;
    v1["game.dat"] = Bytes(&random, 40000);
    if (folders) {
        v1["game_1/level a.dat"] = Bytes(&random, 30000);
        v1["game_2/level b.dat"] = Bytes(&random, 30000);
        v1["game_3/level c.dat"] = Bytes(&random, 30000);
    }
    Tree v2 = v1, v3;
    v2["game.dat"].replace(100, 8, "release2");
    if (folders) {
        v2["game_2/level b.dat"].replace(200, 8, "release2");
        v2["game_2/new.txt"] = "added in release 2\n";
    }
    v3 = v2;
    v3["game.dat"].replace(300, 8, "release3");
    if (folders) {
        v3["game_1/level a.dat"].replace(400, 8, "release3");
        v3["game_3/level c.dat"].replace(500, 8, "release3");
    }
    return {v1, v2, v3};
}

// Every file below top as relative path -> content.
Tree Files(const std::string &top) {
    Tree files;
    for (const auto &entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), top).string()] = testsupport::ReadFile(entry.path());
    return files;
}

// One run: the package type tools/publish makes, and whether the game ships
// folders named like download folders (a patch store's package only: the copy
// of an incremental package takes its download folder whole).
struct FoldersRun {
    const char *type;
    bool folders;
};

class UpdateFoldersTest : public ::testing::TestWithParam<FoldersRun> {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        install_ = dir_ / "install/";
        log_ = dir_ / "patchctl.out";
    }

    void Publish() {
        nginx_ = std::make_unique<nettest::NginxServer>();
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
        releases_ = MakeReleases(GetParam().folders);
        std::string command = std::string(PORTICO_SOURCE_DIR) + "/tools/publish --type " +
                              GetParam().type + " --install " + install_ + " " + nginx_->url("/") +
                              " " + nginx_->root();
        for (size_t v = 0; v < releases_.size(); v++) {
            std::string top = dir_ / ("trees/v" + std::to_string(v + 1));
            for (const auto &[name, content] : releases_[v]) {
                fs::create_directories(fs::path(top + "/" + name).parent_path());
                testsupport::WriteFile(top + "/" + name, content);
            }
            command += " " + top;
        }
        std::string output;
        ASSERT_EQ(0, testsupport::RunCommand(command + " 2>&1", &output)) << output;
    }

    // Runs patchctl on the site until it exits; its exit status.
    int Update() {
        fs::remove(log_);
        pid_t pid = testsupport::SpawnLogged({PORTICO_PATCHCTL_PATH, "--registry",
                                              "Software\\Vexil\\UpdateFoldersTest", "--package",
                                              "game", nginx_->url("/"), install_},
                                             log_);
        return pid > 0 ? testsupport::FinishChild(pid, 180) : -3;
    }
    std::string Output() const { return testsupport::ReadFile(log_); }

    // The installation holds release 3's files and its version file, nothing
    // more.
    void ExpectRelease3Alone() {
        EXPECT_EQ(3, ReadInstalledVersion(install_ + "game.version"));
        Tree expected = releases_[2];
        Tree found = Files(install_);
        found.erase("game.version");
        for (const auto &[name, content] : found) {
            auto want = expected.find(name);
            if (want == expected.end())
                ADD_FAILURE() << "left in the installation: " << name;
            else
                EXPECT_TRUE(want->second == content) << "not release 3's: " << name;
        }
        for (const auto &[name, content] : expected)
            EXPECT_NE(found.end(), found.find(name)) << "missing: " << name;
        if (!GetParam().folders) {
            for (const char *folder : {"game_1", "game_2", "game_3"})
                EXPECT_FALSE(fs::exists(install_ + folder)) << folder;
        }
    }

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    std::unique_ptr<nettest::NginxServer> nginx_;
    std::string install_, log_;
    std::vector<Tree> releases_;
};

PORTICO_SUITE_LABELS(UpdateFoldersTest, "threaded;slow");

TEST_P(UpdateFoldersTest, TheDownloadsGoAndTheGamesFoldersStay) {
    Publish();
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0, Update()) << Output();
    EXPECT_NE(std::string::npos, Output().find("VERSIONCHECK [game] 2 [v2] -> 3 [v3]")) << Output();
    ExpectRelease3Alone();
    // A check with nothing to update changes nothing.
    ASSERT_EQ(0, Update()) << Output();
    EXPECT_EQ(std::string::npos, Output().find("VERSIONCHECK")) << Output();
    ExpectRelease3Alone();
}

INSTANTIATE_TEST_SUITE_P(Trees, UpdateFoldersTest,
                         ::testing::Values(FoldersRun{"IncrementalVcDiff", false},
                                           FoldersRun{"IncrementalVcDiff", true},
                                           FoldersRun{"Incremental", false}),
                         [](const ::testing::TestParamInfo<FoldersRun> &info) {
                             return std::string(info.param.type) +
                                    (info.param.folders ? "_GameFoldersNamedLikeDownloads"
                                                        : "_PlainGame");
                         });

} // namespace
