// Registry and add-uninstaller commands against the real file-backed store (in
// the fixture's TempDir): writes of each kind, deletes with cleanup of emptied
// keys, refused words, repeated runs, and the uninstall entry.
#include "tests/patcher/installer_support.h"

#include "core/registry.h"

#include <climits>

namespace installertest {
namespace {

// Runs registry and uninstaller commands as installer lists and then opens the store directly to
// see what they left. The helpers only build command text; nothing is written until Run executes
// the list. Writes and deletes share one command, chosen by the DeleteKey word, and the
// uninstaller command uses the same store under the machine root. Because the store lasts for a
// whole test, later runs see earlier results, which is how repeated writes and deletes are
// checked.
std::string Registry(const std::string &path, const std::string &name, const std::string &value,
                     const std::string &type = "Char", const std::string &deleteKey = "false",
                     const std::string &cls = "User") {
    return Command("RegistryCommand", {{"Class", cls},
                                       {"Type", type},
                                       {"Path", path},
                                       {"Name", name},
                                       {"Value", value},
                                       {"DeleteKey", deleteKey}});
}

// DeleteKey set to true asks for the named value to be deleted, not the whole key; the key goes
// only when that leaves it empty. The value text plays no part, so it is empty.
std::string Delete(const std::string &path, const std::string &name,
                   const std::string &type = "Char") {
    return Registry(path, name, "", type, "true");
}

TEST_F(InstallerTest, RegistryWritesEachKindAndOverwrites) {
    // Text is written twice, but under different roots, so the two must not overwrite each other:
    // the user's ends as "a " plus the root path and the machine's as "b".
    std::string list = List(Registry("Software\\Vexil", "Text", "a {RootPath}") +
                            Registry("Software\\Vexil", "Expand", "%HOME%/x", "ExpandChar") +
                            Registry("Software\\Vexil", "Count", "12", "Dword") +
                            Registry("Software\\Vexil", "Big", "99999999999", "Dword") +
                            Registry("Software\\Vexil", "Small", "-99999999999", "Dword") +
                            Registry("Software\\Vexil", "Text", "b", "Char", "false", "Machine"));
    // Run twice: values are overwritten, the outcome is the same.
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(1, Run(list)) << Dump();
        RegistryStruct *key = nullptr;
        // Opened in another letter case than it was written in, since key names, like the value
        // name "text" below, compare case-blind.
        ASSERT_EQ(1, Registry_OpenExistingKey(&key, REGISTRY_ROOT_CURRENT_USER, "software\\VEXIL"));
        char text[320];
        EXPECT_EQ(1, Registry_GetString(key, "text", text, sizeof(text)));
        EXPECT_EQ("a " + root(), std::string(text));
        EXPECT_EQ(1, Registry_GetExpandString(key, "Expand", text, sizeof(text)));
        // Only names in braces are installer macros; %HOME% is stored as written and left for
        // whoever reads the value to expand.
        EXPECT_STREQ("%HOME%/x", text);
        int32_t number = 0;
        EXPECT_EQ(1, Registry_GetInt32(key, "Count", &number));
        EXPECT_EQ(12, number);
        EXPECT_EQ(1, Registry_GetInt32(key, "Big", &number));
        // 99999999999 does not fit 32 bits and is held at the largest value, 2147483647, rather
        // than wrapped; the negative one is held at the smallest in the same way.
        EXPECT_EQ(INT_MAX, number);
        EXPECT_EQ(1, Registry_GetInt32(key, "Small", &number));
        EXPECT_EQ(INT_MIN, number);
        int subkeys = 0, values = 0;
        Registry_GetKeyInfo(key, &subkeys, &values);
        // Text, Expand, Count, Big and Small. The count is the same after the second run, so
        // overwriting adds no duplicates, and the machine's Text is not among them.
        EXPECT_EQ(5, values);
        Registry_CloseKey(&key);
        ASSERT_EQ(1,
                  Registry_OpenExistingKey(&key, REGISTRY_ROOT_LOCAL_MACHINE, "Software\\Vexil"));
        EXPECT_EQ(1, Registry_GetString(key, "Text", text, sizeof(text)));
        EXPECT_STREQ("b", text);
        Registry_CloseKey(&key);
    }
}

TEST_F(InstallerTest, RegistryRefusesUnknownWordsAndUnsupportedKinds) {
    // The words are matched exactly, so "user" and "TRUE" are refused for their letter case alone.
    // The last two rows use type words that the command knows but cannot write, which give
    // messages of their own.
    struct {
        std::string command;
        std::string error;
        int code;
    } cases[] = {
        {Registry("S\\A", "n", "v", "Char", "false", "user"),
         "Unknown registry command Class type. [user]", 2},
        {Registry("S\\A", "n", "v", "String"), "Unknown registry command Type type. [String]", 2},
        {Registry("S\\A", "n", "v", "Char", "TRUE"),
         "Unknown registry process command DeleteKey type. [TRUE]", 2},
        {Registry("S\\A", "n", "v", "REGISTRY_TYPEBINARY"),
         "Binary registry keys are not currently supported.", 2},
        {Registry("S\\A", "n", "v", "REGISTRY_TYPEINTMSB"),
         "Multi String registry keys are not currently supported.", 2},
    };
    for (const auto &c : cases) {
        // Errors pile up over runs, so they are cleared for each row; otherwise the check for
        // exactly one error would fail from the second row on.
        errors.clear();
        EXPECT_EQ(0, Run(List(c.command))) << c.error;
        ASSERT_EQ(1u, errors.size()) << c.error;
        EXPECT_EQ(c.error, errors[0].second);
        EXPECT_EQ(c.code, errors[0].first);
    }
    // The refused writes created no key.
    EXPECT_EQ(0, Registry_KeyExists(REGISTRY_ROOT_CURRENT_USER, "S\\A"));
}

TEST_F(InstallerTest, RegistryDeleteCleansEmptiedKeysButNeverTopLevel) {
    // B holds a single value and A holds only B, so one delete empties both in turn. Other stays
    // filled and serves the second half of the test.
    ASSERT_EQ(1, Run(List(Registry("Software\\A\\B", "only", "1") +
                          Registry("Software\\Other", "keep", "1") + Registry("Top", "v", "1"))));
    // Names compare case-blind; the delete removes B, then the emptied A.
    ASSERT_EQ(1, Run(List(Delete("Software\\A\\B", "ONLY") + Delete("Top", "v")))) << Dump();
    EXPECT_EQ(0, Registry_KeyExists(REGISTRY_ROOT_CURRENT_USER, "Software\\A\\B"));
    EXPECT_EQ(0, Registry_KeyExists(REGISTRY_ROOT_CURRENT_USER, "Software\\A"));
    // The climb ends here: Software still holds Other, and it is a top-level key as well.
    EXPECT_EQ(1, Registry_KeyExists(REGISTRY_ROOT_CURRENT_USER, "Software"));
    EXPECT_EQ(1, Registry_KeyExists(REGISTRY_ROOT_CURRENT_USER, "Top")); // top-level key stays
    // The log repeats the name as the command gave it, not as it was stored.
    EXPECT_EQ(1, LogCount("Successfully delete [Path: Software\\A\\B, Name: ONLY]"));
    EXPECT_EQ(1, LogCount("Delete parent [Directory: Software\\A\\B]"));
    EXPECT_EQ(1, LogCount("Delete parent [Directory: Software\\A]"));
    // Deleting again: the key is gone, which counts as deleted.
    logs.clear();
    // Four deletes that find nothing they may remove: a missing key, a missing value, a value of
    // another kind and a kind that cannot be deleted. The run still returns 1, so an uninstall can
    // be repeated.
    ASSERT_EQ(1, Run(List(Delete("Software\\A\\B", "only") + Delete("Software\\Other", "missing") +
                          Delete("Software\\Other", "keep", "Dword") +
                          Delete("Software\\Other", "keep", "REGISTRY_TYPEBINARY"))))
        << Dump();
    // When the key itself is missing the line ends with the key's path; when only the value is
    // missing, as in the next check, the value's name is added.
    EXPECT_EQ(1, LogCount("Registry entry not deleted because it wasn't found. "
                          "[key: 1 - Software\\A\\B]"));
    EXPECT_EQ(1, LogCount("Registry entry not deleted because it wasn't found. "
                          "[key: 1 - Software\\Other\\missing]"));
    // A value of another kind is not the one asked for, and binary deletes are
    // refused: both leave the value and count as done.
    EXPECT_EQ(2, LogCount("Registry entry not deleted because it wasn't found. "
                          "[key: 1 - Software\\Other\\keep]"))
        << Dump();
    // An error is reported here although the run succeeded, so a reported error does not by itself
    // mean a failed run.
    EXPECT_EQ(1, ErrorCount("Binary registry keys are not currently supported."));
    // The key survives because its value "keep" was not deleted, and only emptied keys are cleaned
    // up.
    EXPECT_EQ(1, Registry_KeyExists(REGISTRY_ROOT_CURRENT_USER, "Software\\Other"));
}

std::string Uninstaller(const std::string &key, const std::string &remove) {
    return Command("AddUninstallerCommand", {{"ApplicationName", "Vexil Game"},
                                             {"UninstallerKey", key},
                                             {"UninstallerPath", "{RootPath}uninstall.sh"},
                                             {"Publisher", "Vexil"},
                                             {"DeleteUninstallKey", remove}});
}

// Ends in a separator so that an uninstaller key can be appended directly.
const char kUninstall[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

TEST_F(InstallerTest, UninstallerEntryAddedTwiceAndRemoved) {
    testsupport::WriteFile(work + "/installer.config.xml",
                           "<Config><Expanders><Expander><Key>Id</Key><Value>VexilGame</Value>"
                           "</Expander></Expanders></Config>");
    // A neighbour entry, used below to show that removing one program's entry leaves the others,
    // and the Uninstall key above them, in place.
    ASSERT_EQ(1, Run(List(Uninstaller("Other", "false"))));
    for (int run = 0; run < 2; run++)
        ASSERT_EQ(1, Run(List(Uninstaller("{Id}", "false")))) << Dump();
    RegistryStruct *key = nullptr;
    std::string path = std::string(kUninstall) + "VexilGame";
    // The entry is found under VexilGame, so the macro {Id} was expanded before the key path was
    // built.
    ASSERT_EQ(1, Registry_OpenExistingKey(&key, REGISTRY_ROOT_LOCAL_MACHINE, path.c_str()));
    char text[320];
    EXPECT_EQ(1, Registry_GetString(key, "DisplayName", text, sizeof(text)));
    EXPECT_STREQ("Vexil Game", text);
    EXPECT_EQ(1, Registry_GetString(key, "UninstallString", text, sizeof(text)));
    // The uninstaller's path is stored with its macro already expanded, since nothing expands
    // {RootPath} once the installer is gone.
    EXPECT_EQ(root() + "uninstall.sh", std::string(text));
    EXPECT_EQ(1, Registry_GetString(key, "Publisher", text, sizeof(text)));
    EXPECT_STREQ("Vexil", text);
    Registry_CloseKey(&key);

    // Only the flag differs from the adding command. Deleting the entry's values empties its key,
    // which is then removed like any other emptied key.
    ASSERT_EQ(1, Run(List(Uninstaller("{Id}", "true")))) << Dump();
    EXPECT_EQ(0, Registry_KeyExists(REGISTRY_ROOT_LOCAL_MACHINE, path.c_str()));
    EXPECT_EQ(1, Registry_KeyExists(REGISTRY_ROOT_LOCAL_MACHINE,
                                    (std::string(kUninstall) + "Other").c_str()));
    // Removing again: three "wasn't found" lines and success.
    logs.clear();
    ASSERT_EQ(1, Run(List(Uninstaller("VexilGame", "true"))));
    // One line for each value of the entry: DisplayName, UninstallString and Publisher. All three
    // name the key alone, because the key is already gone.
    EXPECT_EQ(
        3, LogCount("Registry entry not deleted because it wasn't found. [key: 4 - " + path + "]"));
}

TEST_F(InstallerTest, UninstallerRefusesBadKeysAndFlags) {
    // The key has to be one plain name. An empty one would mean the Uninstall key itself, and one
    // with separators could lead elsewhere: ..\..\Run climbs two levels up and would aim the
    // delete at another key.
    struct {
        std::string key, remove, error;
    } cases[] = {
        {"", "false", "Invalid uninstaller key. []"},
        {"..\\..\\Run", "true", "Invalid uninstaller key. [..\\..\\Run]"},
        {"a/b", "false", "Invalid uninstaller key. [a/b]"},
        {"Game", "yes", "Unknown add uninstaller command DeleteUninstallKey type. [yes]"},
    };
    for (const auto &c : cases) {
        errors.clear();
        EXPECT_EQ(0, Run(List(Uninstaller(c.key, c.remove)))) << c.key;
        // Only the first error is compared, so this row check allows further errors after it, but
        // an empty list has to stop the test before errors[0] is read.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(c.error, errors[0].second);
    }
    // The refusals come before any write: not even the parent key was created.
    EXPECT_EQ(0, Registry_KeyExists(REGISTRY_ROOT_LOCAL_MACHINE, kUninstall));
}

} // namespace
} // namespace installertest
