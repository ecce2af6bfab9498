// The launcher's own files read by a name beside the program
// ("launcher.config.xml", "launcher.settings.xml", the language files) are read
// only when they are regular files: a FIFO never holds the launcher in open()
// or read(), and a folder is refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "frontend/config.h"
#include "frontend/language.h"
#include "frontend/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

// Reads args[1] with the reader named by args[0]; exit status 3 when it was
// refused with the reason, 1 when it was read, 2 when refused otherwise.
PORTICO_TEST_CHILD(read_launcher_file) {
    const std::string reader = args.at(0);
    const char *path = args.at(1).c_str();
    testsupport::ConsoleCapture console;
    int read = 0;
    if (reader == "config") {
        CConfig config;
        read = config.Read(path);
    } else if (reader == "settings") {
        CConfig config;
        CSettings settings;
        read = settings.Read(path, config);
    } else {
        CLanguageModule language;
        read = language.Load(path);
    }
    if (read == 1)
        return 1;
    return console.Contains("(not a regular file)") ? 3 : 2;
}

PORTICO_SUITE_LABELS(LauncherFiles, "threaded");

TEST(LauncherFiles, OnlyRegularFilesAreRead) {
    testsupport::TempDir dir;
    const std::string fifo = dir / "launcher.fifo.xml", folder = dir / "launcher.folder.xml";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    for (const char *reader : {"config", "settings", "language"}) {
        for (const std::string &path : {fifo, folder}) {
            SCOPED_TRACE(std::string(reader) + " " + path);
            EXPECT_EQ(3, testsupport::FinishChild(
                             testsupport::SpawnChild("read_launcher_file", {reader, path}), 60));
        }
    }
}

} // namespace
