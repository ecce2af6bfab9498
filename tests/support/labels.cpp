// The suites' CTest labels, registered by PORTICO_SUITE_LABELS at start-up and
// printed for the build's label step (tests/labels.cmake).
#include "tests/support/labels.h"

#include <cstdio>
#include <map>

namespace testsupport {
namespace {

// Suite name (or suite.test) -> labels joined by ';'. A function-local table: the
// registrations run from other files' static initialisers.
std::map<std::string, std::string> &Table() {
    static std::map<std::string, std::string> table;
    return table;
}

} // namespace

bool LabelSuite(const char *suite, const char *labels) {
    std::string &entry = Table()[suite];
    entry += entry.empty() ? labels : std::string(";") + labels;
    return true;
}

bool LabelTest(const char *suite, const char *test, const char *labels) {
    return LabelSuite((std::string(suite) + "." + test).c_str(), labels);
}

void PrintSuiteLabels() {
    for (const auto &[suite, labels] : Table())
        std::fprintf(stdout, "%s %s\n", suite.c_str(), labels.c_str());
}

} // namespace testsupport
