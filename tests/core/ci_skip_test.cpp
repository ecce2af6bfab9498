// The test programs' CI rule on skips: under CI a test that skips because a
// tool is missing or for a reason of the machine fails, naming itself and the
// reason, and a check left out for a missing tool fails its test; outside CI
// they only skip or leave the check out, and a skip for any other reason (a
// processor feature this machine lacks) stays a skip. The probe below is run
// by the test in a child test program with the environment it needs.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "tests/support/missing_tool.h"
#include "tests/support/support.h"

namespace {

// Does what PORTICO_SKIP_PROBE asks: "tool" skips for a program that does not
// exist, "machine" for a reason of the machine, "other" for neither, and
// "check" leaves out a check whose program does not exist.
class SkipProbe : public testing::Test {
  public:
    explicit SkipProbe(std::string mode) : mode_(std::move(mode)) {}
    void TestBody() override {
        if (mode_ == "tool" && !testsupport::HaveProgram("portico-absent-tool"))
            GTEST_SKIP() << "portico-absent-tool missing";
        if (mode_ == "machine")
            PORTICO_SKIP_FOR_MACHINE("no such device here");
        if (mode_ == "other")
            GTEST_SKIP() << "not here";
        if (mode_ == "check") {
            EXPECT_FALSE(testsupport::HaveProgramForCheck("portico-absent-tool"));
        }
    }

  private:
    std::string mode_;
};

// The probe exists only in the child runs: an ordinary run has no test in it
// that checks nothing.
const bool g_probeRegistered = [] {
    const char *mode = std::getenv("PORTICO_SKIP_PROBE");
    if (mode == nullptr)
        return false;
    testing::RegisterTest(
        "CiSkipProbe", "SkipsAsAsked", nullptr, nullptr, __FILE__, __LINE__,
        [probe = std::string(mode)]() -> testing::Test * { return new SkipProbe(probe); });
    return true;
}();

TEST(CiSkip, MissingToolsAndMachineReasonsFailOnlyUnderCi) {
    struct Case {
        const char *env;
        int status;
        const char *shows;
    } cases[] = {
        {"CI=true PORTICO_SKIP_PROBE=tool", 1,
         "CiSkipProbe.SkipsAsAsked skipped under CI for a missing tool (portico-absent-tool)"},
        {"CI= PORTICO_SKIP_PROBE=tool", 0, "[  SKIPPED ] CiSkipProbe.SkipsAsAsked"},
        {"CI=false PORTICO_SKIP_PROBE=tool", 0, "[  SKIPPED ] CiSkipProbe.SkipsAsAsked"},
        {"CI=true PORTICO_SKIP_PROBE=machine", 1, "skipped under CI: no such device here"},
        {"CI= PORTICO_SKIP_PROBE=machine", 0, "[  SKIPPED ] CiSkipProbe.SkipsAsAsked"},
        {"CI=true PORTICO_SKIP_PROBE=check", 1,
         "portico-absent-tool is missing, so a check of this test did not run under CI"},
        {"CI= PORTICO_SKIP_PROBE=check", 0, "[       OK ] CiSkipProbe.SkipsAsAsked"},
        {"CI=true PORTICO_SKIP_PROBE=other", 0, "[  SKIPPED ] CiSkipProbe.SkipsAsAsked"},
    };
    for (const Case &c : cases) {
        std::string output;
        const int status =
            testsupport::RunCommand(std::string("env ") + c.env + " '" + testsupport::SelfPath() +
                                        "' --gtest_filter=CiSkipProbe.* 2>&1",
                                    &output);
        EXPECT_EQ(c.status, status) << c.env << "\n" << output;
        EXPECT_NE(std::string::npos, output.find(c.shows)) << c.env << "\n" << output;
    }
    // Without the probe's variable the program holds no probe at all.
    std::string listed;
    ASSERT_EQ(0, testsupport::RunCommand("env -u PORTICO_SKIP_PROBE '" + testsupport::SelfPath() +
                                             "' --gtest_list_tests",
                                         &listed));
    EXPECT_EQ(std::string::npos, listed.find("CiSkipProbe")) << listed;
}

} // namespace
