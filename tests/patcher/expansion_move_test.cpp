// Putting a file that is not kept in place: on one file system a single rename
// (the installed file's inode becomes the source's), with the replaced file's
// mode kept and a new program made executable; across file systems a copy and
// a delete.
#include "core/stopflag.h"
#include "patcher/expansionhelper.h"
#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The result of stat() is not checked: for a missing path the zeroed struct comes back, so its
// inode and mode read as 0 and a comparison with a real file fails.
struct stat Stat(const std::string &path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info;
}

class ExpansionMoveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ExpansionHelper_Create(&helper_, nullptr, nullptr);
        ExpansionHelper_SetRetryPause(helper_, 0);
    }
    void TearDown() override { ExpansionHelper_Destroy(&helper_); }
    // Returns the helper's result, 1 on success; the last two arguments are fixed, so the tests
    // vary only the paths and copyMode.
    int Put(const std::string &destination, const std::string &source, int copyMode) {
        return ExpansionHelper_CopyFile(destination.c_str(), &stop_, helper_, source.c_str(),
                                        copyMode, 1, 0);
    }
    TempDir dir_;
    StopFlag stop_;
    ExpansionHelperStruct *helper_ = nullptr;
};

TEST_F(ExpansionMoveTest, OneRenameOnTheSameFileSystem) {
    struct Case {
        const char *name;
        bool installed; // a file of that name is installed (mode 0600)
        const char *content;
        int copyMode;
        int mode; // expected afterwards
    };
    // copyMode matters only where nothing is installed: replaced.sh passes 0 yet keeps 0600, while
    // a new file takes the source's 0640 with 0, or 0644 or 0755 by its content with 1.
    const Case cases[] = {
        {"replaced.dat", true, "new data", 1, 0600},
        {"replaced.sh", true, "#!/bin/sh\n", 0, 0600},
        {"new.dat", false, "data", 1, 0644},
        {"sub/new.sh", false, "#!/bin/sh\necho\n", 1, 0755},
        {"copied mode.dat", false, "data", 0, 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = dir_ / (std::string("out/") + c.name);
        std::string target = dir_ / (std::string("install/") + c.name);
        std::filesystem::create_directories(std::filesystem::path(source).parent_path());
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        WriteFile(source, c.content);
        // 0640 differs from the installed file's 0600 and from 0644 and 0755, so the final mode
        // shows which rule set it.
        chmod(source.c_str(), 0640);
        if (c.installed) {
            WriteFile(target, "old");
            chmod(target.c_str(), 0600);
        }
        // Read before the move, since the source name is gone afterwards.
        ino_t inode = Stat(source).st_ino;
        ASSERT_EQ(1, Put(target, source, c.copyMode));
        EXPECT_FALSE(FileExists(source));
        EXPECT_EQ(c.content, ReadFile(target));
        EXPECT_EQ(inode, Stat(target).st_ino) << "one rename, no copy";
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(c.mode, (int)(Stat(target).st_mode & 07777));
    }
}

// A file system of the test's own, a small tmpfs (mounting needs root, as CI
// runs), unmounted when the test ends.
class OwnTmpfs {
  public:
    // The mount point must exist before mount(), and errno is read right after a failure, before
    // another call can change it.
    explicit OwnTmpfs(const std::string &path) : path_(path) {
        std::filesystem::create_directories(path);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
        if (!mounted_)
            error_ = std::strerror(errno);
    }
    // MNT_DETACH detaches the mount even while something still uses it, so the folder below can be
    // removed.
    ~OwnTmpfs() {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    OwnTmpfs(const OwnTmpfs &) = delete;
    OwnTmpfs &operator=(const OwnTmpfs &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

  private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(ExpansionMoveTest, CopiesAndDeletesAcrossFileSystems) {
    if (geteuid() != 0)
        PORTICO_SKIP_FOR_MACHINE("needs root to mount a file system of its own");
    // Being a local, this is destroyed before the fixture's dir_, so the unmount comes before the
    // temporary folder goes.
    OwnTmpfs other(dir_ / "other");
    ASSERT_TRUE(other.mounted()) << "mount tmpfs: " << other.error();
    // Differing device numbers prove that a plain rename() between the two would fail with EXDEV.
    ASSERT_NE(Stat(dir_ / "other").st_dev, Stat(dir_.path()).st_dev);
    std::string source = dir_ / "other/big.dat";
    // 200000 bytes fit well within the 4 MiB mount.
    WriteFile(source, std::string(200000, 'x'));
    std::string target = dir_ / "big.dat";
    WriteFile(target, "old");
    chmod(target.c_str(), 0600);
    ASSERT_EQ(1, Put(target, source, 0));
    EXPECT_FALSE(FileExists(source));
    EXPECT_EQ(std::string(200000, 'x'), ReadFile(target));
    EXPECT_EQ(0600, (int)(Stat(target).st_mode & 07777));
}

} // namespace
