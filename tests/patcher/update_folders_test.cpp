// The output folders and names of an update end to end: tools/publish makes a site of three
// releases (of either package type), nginx serves it and patchctl (with a home folder of its own)
// updates an installation of release 1 to 3, or installs a folder that holds nothing, and then
// checks the package once more with nothing to update. The installation ends with exactly release
// 3's files, its version file and the player's own files where the player put them: every
// release's download is removed once it is installed; folders of the game named like download
// folders ("game_1/", "game_2/", "game_3/"), which the deltas of later releases read or the copy
// of a later tree writes to, stay through every update and every check with the player's files in
// them; names a release changes only in case, or ships twice in different cases, are kept
// exactly as the release names them, as are new names beside installed ones of another case (the
// player's files and the release's kept ones stay as they are); and the name the engine once
// marked its download folders with (".portico-download") is installed as any other, at the top as
// a folder or a file and in the game's "game_3/". On a drive that does not tell names apart by
// case (an exFAT image mounted through exfat-fuse, as root), names and folders changed only in
// case (in letters beyond ASCII too) end as the release spells them; a release the drive cannot
// hold (twins), or a new file that would replace a file the release does not name, fails the
// update naming both files, with nothing of the player's lost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/patcher/patcher_fixture.h"
#include "tests/patcher/update_support.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using updatetest::ReadInstalledVersion;

using updatetest::Bytes;
using updatetest::Tree;

// What the releases of a run ship besides "game.dat".
enum class Game {
    Plain,
    // "game_1/", "game_2/" and "game_3/" from release 1 on; releases 2 and 3
    // change files in them (a file added to one as well).
    FoldersNamedLikeDownloads,
    // Release 2 changes names only in case ("readme.txt" to "README.txt" with
    // new text, "data/Level.dat" to "data/level.dat" with the same bytes);
    // release 3 ships twins ("data/A.txt" and "data/a.txt").
    NamesInAnotherCase,
    // The player keeps "Notes.txt" and "Saves/slot1.dat"; release 2 adds
    // "notes.txt" and "saves/slot1.dat", release 3 "readme.txt" beside the
    // kept "README.txt" and "data/Level.dat" beside the kept "data/level.dat".
    NewNamesBesideOld,
    // Release 2 turns "readme.txt" into "README.txt" (new text), release 3
    // renames the folder "data/" to "Data/" (its files unchanged).
    RenamesByCase,
    // The name the engine once marked its download folders with, shipped by
    // the game: in its "game_3/" from release 1 on, and at the top from
    // release 2 on, as a folder or as a file (changed in release 3).
    MarkNameAsFolder,
    MarkNameAsFile,
    // NamesInAnotherCase in letters beyond ASCII: release 2 turns "Ärger.txt"
    // into "ärger.txt" (new text) and "data/Ωmega.dat" into "data/ωmega.dat";
    // release 3 ships twins ("data/Ä.txt" and "data/ä.txt").
    NonAsciiNames,
};

std::vector<Tree> MakeReleases(Game game) {
    std::mt19937 random(75);
    Tree v1;
    v1["game.dat"] = Bytes(&random, 40000);
    if (game == Game::FoldersNamedLikeDownloads) {
        v1["game_1/level a.dat"] = Bytes(&random, 30000);
        v1["game_2/level b.dat"] = Bytes(&random, 30000);
        v1["game_2/README.txt"] = "the second episode\n";
        v1["game_3/level c.dat"] = Bytes(&random, 30000);
    } else if (game == Game::MarkNameAsFolder || game == Game::MarkNameAsFile) {
        v1["game_3/.portico-download"] = "the game's own file of that name\n";
        v1["game_3/g3.dat"] = Bytes(&random, 20000);
    } else if (game == Game::NamesInAnotherCase) {
        v1["readme.txt"] = "release one's notes\n";
        v1["data/Level.dat"] = Bytes(&random, 30000);
    } else if (game == Game::NewNamesBesideOld) {
        v1["README.txt"] = "release one's readme\n";
        v1["data/level.dat"] = Bytes(&random, 30000);
    } else if (game == Game::RenamesByCase) {
        v1["readme.txt"] = "release one's notes\n";
        v1["data/a.bin"] = Bytes(&random, 30000);
        v1["data/b.txt"] = "release one's b\n";
    } else if (game == Game::NonAsciiNames) {
        v1["Ärger.txt"] = "release one's Ärger\n";
        v1["data/Ωmega.dat"] = Bytes(&random, 30000);
    }
    Tree v2 = v1, v3;
    v2["game.dat"].replace(100, 8, "release2");
    if (game == Game::FoldersNamedLikeDownloads) {
        v2["game_2/level b.dat"].replace(200, 8, "release2");
        v2["game_2/new.txt"] = "added in release 2\n";
    } else if (game == Game::MarkNameAsFolder) {
        v2[".portico-download/inner.txt"] = "release 2's file in a folder of that name\n";
    } else if (game == Game::MarkNameAsFile) {
        v2[".portico-download"] = "release 2's file of that name\n";
    } else if (game == Game::NamesInAnotherCase) {
        v2.erase("readme.txt");
        v2["README.txt"] = "release two's notes\n";
        v2["data/level.dat"] = v2["data/Level.dat"];
        v2.erase("data/Level.dat");
    } else if (game == Game::NewNamesBesideOld) {
        v2["notes.txt"] = "the release's notes\n";
        v2["saves/slot1.dat"] = "the release's default slot\n";
    } else if (game == Game::RenamesByCase) {
        v2.erase("readme.txt");
        v2["README.txt"] = "release two's notes\n";
    } else if (game == Game::NonAsciiNames) {
        v2.erase("Ärger.txt");
        v2["ärger.txt"] = "release two's ärger\n";
        v2["data/ωmega.dat"] = v2["data/Ωmega.dat"];
        v2.erase("data/Ωmega.dat");
    }
    v3 = v2;
    v3["game.dat"].replace(300, 8, "release3");
    if (game == Game::FoldersNamedLikeDownloads) {
        v3["game_1/level a.dat"].replace(400, 8, "release3");
        v3["game_3/level c.dat"].replace(500, 8, "release3");
    } else if (game == Game::MarkNameAsFolder || game == Game::MarkNameAsFile) {
        v3["game_3/g3.dat"].replace(600, 8, "release3");
        for (auto &[name, content] : v3)
            if (name.rfind(".portico-download", 0) == 0)
                content = "release 3's " + content;
    } else if (game == Game::NamesInAnotherCase) {
        v3["data/A.txt"] = "upper case twin\n";
        v3["data/a.txt"] = "lower case twin, longer\n";
    } else if (game == Game::NonAsciiNames) {
        v3["data/Ä.txt"] = "upper case twin\n";
        v3["data/ä.txt"] = "lower case twin, longer\n";
    } else if (game == Game::NewNamesBesideOld) {
        v3["readme.txt"] = "release three's second readme\n";
        v3["data/Level.dat"] = "release three's level\n"; // 22 bytes
    } else if (game == Game::RenamesByCase) {
        for (const char *name : {"a.bin", "b.txt"}) {
            v3["Data/" + std::string(name)] = v3["data/" + std::string(name)];
            v3.erase("data/" + std::string(name));
        }
    }
    return {v1, v2, v3};
}

// The player's own files in an installation of release 1 (in the game's
// folders that are named like download folders, too).
Tree PlayerFiles(Game game) {
    Tree files = {{"mysave.sav", "the player's save at the root\n"}};
    if (game == Game::FoldersNamedLikeDownloads) {
        files["game_2/mysave.sav"] = "the player's save in game_2\n";
        files["game_3/notes.txt"] = "the player's notes in game_3\n";
    } else if (game == Game::MarkNameAsFolder || game == Game::MarkNameAsFile) {
        files["game_3/notes.txt"] = "the player's notes in game_3\n";
    } else if (game == Game::NamesInAnotherCase) {
        files["data/LEVEL.DAT.bak"] = "the player's copy\n";
    } else if (game == Game::NewNamesBesideOld) {
        files["Notes.txt"] = "the player's notes\n";
        files["Saves/slot1.dat"] = "the player's save\n";
    }
    return files;
}

// Every file below top as relative path -> content.
Tree Files(const std::string &top) {
    Tree files;
    for (const auto &entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), top).string()] = testsupport::ReadFile(entry.path());
    return files;
}

// One run: the package type tools/publish makes, what the game ships, and
// whether the folder is installed from nothing (else it holds release 1 and
// the player's files).
struct FoldersRun {
    const char *type;
    Game game;
    bool fromNothing;
    bool exfat = false; // the installation on a drive that does not tell case apart
    // patchctl's download client: the download engine, or ("web") plain HTTP
    // fetches of the metafile's files.
    const char *client = "engine";
};

// A release the run's drive cannot hold as published: the release (2 or 3)
// whose update fails, and the pairs of names its error may give (the first
// file met of such a pair is refused); release 0 when every release installs.
struct Refusal {
    int release;
    std::vector<std::pair<std::string, std::string>> pairs;
};

Refusal RefusalOf(const FoldersRun &run) {
    if (!run.exfat)
        return {0, {}};
    if (run.game == Game::NamesInAnotherCase) // twins
        return {3, {{"data/a.txt", "data/A.txt"}}};
    if (run.game == Game::NonAsciiNames)
        return {3, {{"data/ä.txt", "data/Ä.txt"}}};
    if (run.game == Game::NewNamesBesideOld && !run.fromNothing) // the player's files
        return {2, {{"notes.txt", "Notes.txt"}, {"saves/slot1.dat", "Saves/slot1.dat"}}};
    if (run.game == Game::NewNamesBesideOld) // the release's kept files
        return {3, {{"readme.txt", "README.txt"}, {"data/Level.dat", "data/level.dat"}}};
    return {0, {}};
}

// An exFAT image file mounted through exfat-fuse on a loop device (as root
// exfat-fuse mounts block devices only), unmounted and freed on destruction.
class ExfatDrive {
  public:
    // Mounts a new 64 MiB image below work at work/drive; why says what was missing.
    bool Mount(const std::string &work, std::string *why) {
        for (const char *tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup"}) {
            if (!testsupport::HaveProgram(tool)) {
                testsupport::NoteMissingTool(tool);
                *why = std::string(tool) + " not installed";
                return false;
            }
        }
        image_ = work + "/exfat.img";
        mount_ = work + "/drive";
        fs::create_directories(mount_);
        std::string made, attached, mounted;
        if (testsupport::RunCommand(
                "truncate -s 64M '" + image_ + "' && mkfs.exfat '" + image_ + "' 2>&1", &made) !=
            0) {
            *why = "mkfs.exfat failed: " + made;
            return false;
        }
        if (testsupport::RunCommand("losetup -f --show '" + image_ + "' 2>&1", &attached) != 0 ||
            attached.rfind("/dev/", 0) != 0) {
            *why = "no loop device: " + attached;
            return false;
        }
        device_ = attached.substr(0, attached.find('\n'));
        if (testsupport::RunCommand("mount.exfat-fuse '" + device_ + "' '" + mount_ + "' 2>&1",
                                    &mounted) != 0) {
            *why = "exfat-fuse cannot mount here (no /dev/fuse?): " + mounted;
            return false;
        }
        mounted_ = true;
        return true;
    }
    ~ExfatDrive() {
        if (mounted_)
            testsupport::RunCommand("umount '" + mount_ + "' 2>&1");
        if (!device_.empty())
            testsupport::RunCommand("losetup -d '" + device_ + "' 2>&1");
    }
    const std::string &path() const { return mount_; }

  private:
    std::string image_, mount_, device_;
    bool mounted_ = false;
};

class UpdateFoldersTest : public ::testing::TestWithParam<FoldersRun> {
  protected:
    void SetUp() override {
        environment_.SetHome(dir_);
        install_ = dir_ / "install/";
        log_ = dir_ / "patchctl.out";
        if (GetParam().exfat) {
            std::string why;
            drive_ = std::make_unique<ExfatDrive>();
            if (getuid() != 0 || !drive_->Mount(dir_.path(), &why))
                PORTICO_SKIP_FOR_MACHINE("no exFAT drive to install on: " +
                                         (getuid() != 0 ? std::string("not root") : why));
            install_ = drive_->path() + "/install/";
        }
    }
    void TearDown() override { drive_.reset(); }

    void Publish() {
        nginx_ = std::make_unique<nettest::NginxServer>();
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
        releases_ = MakeReleases(GetParam().game);
        std::string command = std::string(PORTICO_SOURCE_DIR) + "/tools/publish --type " +
                              GetParam().type + " " + nginx_->url("/") + " " + nginx_->root();
        if (GetParam().fromNothing)
            fs::create_directories(install_);
        else
            command += " --install " + install_;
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
        if (!GetParam().fromNothing) {
            player_ = PlayerFiles(GetParam().game);
            for (const auto &[name, content] : player_) {
                fs::create_directories(fs::path(install_ + name).parent_path());
                testsupport::WriteFile(install_ + name, content);
            }
        }
    }

    // Runs patchctl on the site until it exits; its exit status.
    int Update() {
        fs::remove(log_);
        pid_t pid = testsupport::SpawnLogged({PORTICO_PATCHCTL_PATH, "--client", GetParam().client,
                                              "--registry", "Software\\Vexil\\UpdateFoldersTest",
                                              "--package", "game", nginx_->url("/"), install_},
                                             log_);
        return pid > 0 ? testsupport::FinishChild(pid, 180) : -3;
    }
    std::string Output() const { return testsupport::ReadFile(log_); }

    // The installation holds release 3's files (as its digest list says), its
    // version file and the player's files, nothing more.
    void ExpectRelease3Alone() {
        EXPECT_EQ(3, ReadInstalledVersion(install_ + "game.version"));
        std::string output;
        EXPECT_EQ(0, testsupport::RunCommand("cd '" + install_ + "' && sha1sum --quiet -c '" +
                                                 nginx_->root() + "/game_3.sha1' 2>&1",
                                             &output))
            << output;
        Tree expected = releases_[2];
        expected.insert(player_.begin(), player_.end());
        Tree found = Files(install_);
        found.erase("game.version");
        for (const auto &[name, content] : found) {
            auto want = expected.find(name);
            if (want == expected.end())
                ADD_FAILURE() << "left in the installation: " << name;
            else
                EXPECT_TRUE(want->second == content) << "not release 3's or the player's: " << name;
        }
        for (const auto &[name, content] : expected)
            EXPECT_NE(found.end(), found.find(name)) << "missing: " << name;
        // No download folder is left, nor an empty one: every folder at the
        // top is one that release 3 or the player has.
        for (const auto &entry : fs::directory_iterator(install_)) {
            std::string name = entry.path().filename().string();
            if (entry.is_directory() &&
                std::none_of(expected.begin(), expected.end(), [&](const auto &file) {
                    return file.first.rfind(name + "/", 0) == 0;
                }))
                ADD_FAILURE() << "folder left in the installation: " << name;
        }
    }

    testsupport::TempDir dir_;
    patchertest::ScopedEnvironment environment_;
    std::unique_ptr<nettest::NginxServer> nginx_;
    std::string install_, log_;
    std::vector<Tree> releases_;
    Tree player_;
    std::unique_ptr<ExfatDrive> drive_;
};

PORTICO_SUITE_LABELS(UpdateFoldersTest, "threaded;slow");

TEST_P(UpdateFoldersTest, TheDownloadsGoAndTheGamesFilesStay) {
    Publish();
    if (HasFatalFailure())
        return;
    const Refusal refusal = RefusalOf(GetParam());
    if (refusal.release != 0) {
        // The update to that release fails naming both files; the release
        // before stays the installed one, each of its files holding its bytes
        // or the refused release's (files put in place before the refusal),
        // and the player's files stay as they were.
        EXPECT_EQ(1, Update()) << Output();
        const std::string output = Output();
        EXPECT_NE(std::string::npos, output.find("-> PATCHER_STATE_FAILED")) << output;
        bool named = false;
        for (const auto &[name, other] : refusal.pairs)
            named |= output.find("[" + name + "]") != std::string::npos &&
                     output.find("[" + other + "]") != std::string::npos;
        EXPECT_TRUE(named) << output;
        EXPECT_NE(std::string::npos, output.find("does not tell names apart by case")) << output;
        EXPECT_EQ(refusal.release - 1, ReadInstalledVersion(install_ + "game.version"));
        const Tree &before = releases_[refusal.release - 2],
                   &refused = releases_[refusal.release - 1];
        for (const auto &[name, content] : before) {
            const std::string found = testsupport::ReadFile(install_ + name);
            auto after = refused.find(name);
            EXPECT_TRUE(found == content || (after != refused.end() && found == after->second))
                << "neither release's: " << name;
        }
        for (const auto &[name, content] : player_)
            EXPECT_EQ(content, testsupport::ReadFile(install_ + name)) << name;
        return;
    }
    ASSERT_EQ(0, Update()) << Output();
    EXPECT_NE(std::string::npos, Output().find("VERSIONCHECK [game] 2 [v2] -> 3 [v3]")) << Output();
    ExpectRelease3Alone();
    // A check with nothing to update changes nothing.
    ASSERT_EQ(0, Update()) << Output();
    EXPECT_EQ(std::string::npos, Output().find("VERSIONCHECK")) << Output();
    ExpectRelease3Alone();
}

std::vector<FoldersRun> Runs() {
    std::vector<FoldersRun> runs = {{"IncrementalVcDiff", Game::Plain, false},
                                    {"Incremental", Game::Plain, false}};
    for (const char *type : {"IncrementalVcDiff", "Incremental"})
        for (Game game :
             {Game::FoldersNamedLikeDownloads, Game::NamesInAnotherCase, Game::NewNamesBesideOld,
              Game::MarkNameAsFolder, Game::MarkNameAsFile, Game::NonAsciiNames})
            for (bool fromNothing : {false, true})
                runs.push_back({type, game, fromNothing});
    return runs;
}

// The installation on an exFAT drive.
std::vector<FoldersRun> ExfatRuns() {
    std::vector<FoldersRun> runs;
    for (const char *type : {"IncrementalVcDiff", "Incremental"})
        for (Game game : {Game::RenamesByCase, Game::NamesInAnotherCase, Game::NewNamesBesideOld,
                          Game::NonAsciiNames})
            for (bool fromNothing : {false, true})
                runs.push_back({type, game, fromNothing, true});
    // A plain tree's twins meet in its download folder, on the same drive: the
    // download is refused before any file is made, whichever client fetches it.
    runs.push_back({"Incremental", Game::NamesInAnotherCase, false, true, "web"});
    return runs;
}

std::string RunName(const ::testing::TestParamInfo<FoldersRun> &info) {
    static const char *const kGames[] = {"_PlainGame",          "_GameFoldersNamedLikeDownloads",
                                         "_NamesInAnotherCase", "_NewNamesBesideOld",
                                         "_RenamesByCase",      "_MarkNameAsFolder",
                                         "_MarkNameAsFile",     "_NonAsciiNames"};
    return std::string(info.param.type) + kGames[static_cast<int>(info.param.game)] +
           (info.param.fromNothing ? "_FromNothing" : "") +
           (std::string(info.param.client) == "web" ? "_WebClient" : "");
}

INSTANTIATE_TEST_SUITE_P(Trees, UpdateFoldersTest, ::testing::ValuesIn(Runs()), RunName);
INSTANTIATE_TEST_SUITE_P(Exfat, UpdateFoldersTest, ::testing::ValuesIn(ExfatRuns()), RunName);

} // namespace
