// The test programs' CI rule on skips: under CI a test that skips because a
// tool is missing fails, naming itself and the tool; outside CI it only skips,
// and a skip for any other reason stays a skip. The probe below is run by the
// test in a child test program with the environment it needs.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/support.h"

namespace {

// Passes in an ordinary run; with PORTICO_SKIP_PROBE=tool it skips for a
// program that does not exist, with PORTICO_SKIP_PROBE=other for no tool.
TEST(CiSkipProbe, SkipsAsAsked) {
    const char *mode = std::getenv("PORTICO_SKIP_PROBE");
    if (mode == nullptr)
        return;
    if (std::string(mode) == "tool" && !testsupport::HaveProgram("portico-absent-tool"))
        GTEST_SKIP() << "portico-absent-tool missing";
    if (std::string(mode) == "other")
        GTEST_SKIP() << "not here";
}

TEST(CiSkip, AMissingToolFailsOnlyUnderCi) {
    struct Case {
        const char *env;
        int status;
        const char *shows;
    } cases[] = {
        {"CI=true PORTICO_SKIP_PROBE=tool", 1,
         "CiSkipProbe.SkipsAsAsked skipped under CI for a missing tool (portico-absent-tool)"},
        {"CI= PORTICO_SKIP_PROBE=tool", 0, "[  SKIPPED ] CiSkipProbe.SkipsAsAsked"},
        {"CI=false PORTICO_SKIP_PROBE=tool", 0, "[  SKIPPED ] CiSkipProbe.SkipsAsAsked"},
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
}

} // namespace
