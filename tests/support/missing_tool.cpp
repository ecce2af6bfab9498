// The CI check on skipped tests: a listener that fails, under CI, a test that
// skipped after a tool was found missing.
#include "tests/support/missing_tool.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

#include "tests/support/support.h"

namespace testsupport {
namespace {

std::mutex g_mutex;
// Every tool found missing in this process: a fixture may have looked once
// for the whole suite, so a note is not cleared between tests.
std::set<std::string> g_missing;

std::string MissingList() {
    std::lock_guard<std::mutex> hold(g_mutex);
    std::string list;
    for (const std::string &name : g_missing)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

class MissingToolCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo &test) override {
        if (!UnderCi() || !test.result()->Skipped())
            return;
        const std::string missing = MissingList();
        if (missing.empty())
            return;
        ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                      << " skipped under CI for a missing tool (" << missing
                      << "): tools/setup installs it";
    }
};

} // namespace

void NoteMissingTool(const std::string &name) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_missing.insert(name);
}

bool HaveProgramForCheck(const std::string &name) {
    if (HaveProgram(name))
        return true;
    if (UnderCi())
        ADD_FAILURE() << name << " is missing, so a check of this test did not run under CI: "
                      << "tools/setup installs it";
    return false;
}

bool HaveLibtorrent() {
    if (RunCommand("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null") == 0)
        return true;
    NoteMissingTool("python3-libtorrent");
    return false;
}

bool HaveLibtorrentForCheck() {
    if (HaveLibtorrent())
        return true;
    if (UnderCi())
        ADD_FAILURE() << "python3-libtorrent is missing, so a case of this test did not run under "
                      << "CI: tools/setup installs it";
    return false;
}

bool UnderCi() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && ci[0] != '\0' && std::strcmp(ci, "0") != 0 &&
           std::strcmp(ci, "false") != 0;
}

void InstallMissingToolCheck() {
    testing::UnitTest::GetInstance()->listeners().Append(new MissingToolCheck);
}

} // namespace testsupport
