// Case folding of UTF-8 names: letters beyond ASCII fold as ASCII ones do, the
// Turkic dotted and dotless i stay apart from "i", invalid UTF-8 stays as its
// bytes; names cut where a buffer ends; twins in a file list (file against
// file, file against a folder on another's way); and the drive probe on a
// drive that tells case apart, in a folder still to be made.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/casefold.h"
#include "tests/support/support.h"

namespace {

TEST(CaseFold, FoldsAndSwapsLettersOfEveryScript) {
    struct Case {
        const char *name, *folded, *swapped;
        int letters; // CaseFold_Swap's result
    };
    const Case cases[] = {
        {"ReadMe.TXT", "readme.txt", "rEADmE.txt", 1},
        {"Ärger/Straße", "ärger/straße", "äRGER/sTRAßE", 1},
        {"ΩMEGA", "ωmega", "ωmega", 1},
        {"ſ", "s", "S", 1},            // the long s is an s
        {"\xE2\x84\xAA", "k", "k", 1}, // so is the Kelvin sign a k
        {"İı", "İı", "İı", 0},         // Turkic letters: no simple folding
        {"123_-.", "123_-.", "123_-.", 0},
        {"Ⱥ", "ⱥ", "ⱥ", 1}, // 2 bytes, 3 folded
        // Not UTF-8 (a cut sequence, Latin-1, an overlong '/'): bytes as they are.
        {"A\xC3", "a\xC3", "a\xC3", 1},
        {"\xC4\xFF.TXT", "\xC4\xFF.txt", "\xC4\xFF.txt", 1},
        {"\xC0\xAF", "\xC0\xAF", "\xC0\xAF", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        EXPECT_EQ(1, CaseFold_Name(out, sizeof(out), c.name));
        EXPECT_EQ(std::string(c.folded), out);
        EXPECT_EQ(c.letters, CaseFold_Swap(out, sizeof(out), c.name));
        EXPECT_EQ(std::string(c.swapped), out);
    }
    char small[4];
    EXPECT_EQ(0, CaseFold_Name(small, sizeof(small), "ABÄ")); // cut before the 2-byte letter
    EXPECT_EQ(std::string("ab"), small);
}

TEST(CaseFold, FindsTwinsOfFilesAndFolders) {
    struct Case {
        std::vector<const char *> names;
        int found;
        const char *first, *second; // first: the one listed later
    };
    const Case cases[] = {
        {{"data/A.txt", "data/b.txt", "data/a.txt"}, 1, "data/a.txt", "data/A.txt"},
        {{"data/Ä.txt", "data/ä.txt"}, 1, "data/ä.txt", "data/Ä.txt"},
        {{"Data/x", "data/y"}, 0, "", ""}, // one folder: both files fit
        {{"a.txt", "A.TXT/inner"}, 1, "A.TXT", "a.txt"},
        {{"ı.txt", "İ.txt", "i.txt"}, 0, "", ""},
        {{"\xC4\xFF", "\xE4\xFF"}, 0, "", ""},
        {{}, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names.empty() ? "" : c.names[0]);
        char first[64], second[64];
        EXPECT_EQ(c.found, CaseFold_FindTwins(c.names.data(), (int)c.names.size(), first, second,
                                              sizeof(first)));
        EXPECT_EQ(std::string(c.first), first);
        EXPECT_EQ(std::string(c.second), second);
    }
}

TEST(CaseFold, ProbesTheDriveOfAFolderNotMadeYet) {
    testsupport::TempDir dir;
    int ignores = 1, error = -1;
    const std::string folder = dir.path() + "/not/made/yet/";
    ASSERT_EQ(1, CaseFold_DriveIgnoresCase(folder.c_str(), &ignores, &error));
    EXPECT_EQ(0, ignores); // the test folder's drive tells case apart
    EXPECT_EQ(0, error);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())); // the probe is gone
}

} // namespace
