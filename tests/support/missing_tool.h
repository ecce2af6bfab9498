// Tests that need an outside program skip themselves where it is missing; a
// continuous-integration run must not pass that way. Every missing program a
// check finds is noted here, and under CI (the CI environment variable set,
// neither empty, "0" nor "false") a test that skips after such a note fails,
// naming itself and the programs.
#pragma once

#include <string>

namespace testsupport {

// Notes a program (or module) a test looked for and did not find.
void NoteMissingTool(const std::string &name);

// For a check inside a test that needs an outside program: true when the
// program is on PATH. When it is not, the check cannot run: under CI the test
// fails, naming the program; elsewhere the caller leaves the check out and the
// rest of the test goes on.
bool HaveProgramForCheck(const std::string &name);

// True when python3 can import the libtorrent binding; notes it when not.
bool HaveLibtorrent();

// For a case inside a test that needs the libtorrent binding (a row of a
// table the test goes on without): as HaveLibtorrent, and under CI the test
// fails, naming the module.
bool HaveLibtorrentForCheck();

// True when this run is a CI run (see above).
bool UnderCi();

// Installs the check as a GoogleTest listener (once, from main).
void InstallMissingToolCheck();

} // namespace testsupport

// Skips the running test (or returns from its fixture's set-up) for a reason
// of the machine it runs on: not root, no namespaces, no loop device. CI runs
// as root with namespaces, so there no such reason may hold: the test fails
// instead, naming the reason.
#define PORTICO_SKIP_FOR_MACHINE(reason)                                                           \
    do {                                                                                           \
        if (!testsupport::UnderCi())                                                               \
            GTEST_SKIP() << (reason);                                                              \
        GTEST_FAIL() << "skipped under CI: " << (reason);                                          \
    } while (0)
