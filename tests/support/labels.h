// CTest labels of test suites, declared beside the suite in its test file and
// read by the build (the test program prints them when run with
// --portico-labels), so ctest -L selects suites without lists kept elsewhere.
#pragma once

#include <string>

namespace testsupport {

// Labels a suite (the first name of TEST, TEST_F, TEST_P or TYPED_TEST) with
// one or more of:
//   "threaded"  starts threads or programs: also run under ThreadSanitizer
//   "slow"      takes long enough to leave out of the edit-test loop
//   "interop"   talks to another implementation (libtorrent, aria2, UDT, ...)
//   "window"    needs a display (Xvfb) and the window toolkit
// A suite whose name ends in "Interop" carries "interop" without saying so.
// Returns true (for a static initialiser).
bool LabelSuite(const char *suite, const char *labels);

// Labels one test of a suite only (by its name without a parameter suffix).
bool LabelTest(const char *suite, const char *test, const char *labels);

// Writes "<suite> <label>;<label>" and "<suite>.<test> <label>;<label>" lines for every labelled
// suite to standard output; test_main calls it for --portico-labels.
void PrintSuiteLabels();

} // namespace testsupport

// PORTICO_SUITE_LABELS(SwarmTransfer, "threaded;slow");
// PORTICO_TEST_LABELS(PeerHandshake, SuperSeedingAnnouncesAboutFiveInAHundred, "slow");
#define PORTICO_TEST_LABELS(suite, test, labels)                                                   \
    [[maybe_unused]] static const bool PorticoTestLabels_##suite##_##test =                        \
        testsupport::LabelTest(#suite, #test, labels)

#define PORTICO_SUITE_LABELS(suite, labels)                                                        \
    [[maybe_unused]] static const bool PorticoSuiteLabels_##suite =                                \
        testsupport::LabelSuite(#suite, labels)
