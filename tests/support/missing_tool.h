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

// True when python3 can import the libtorrent binding; notes it when not.
bool HaveLibtorrent();

// True when this run is a CI run (see above).
bool UnderCi();

// Installs the check as a GoogleTest listener (once, from main).
void InstallMissingToolCheck();

} // namespace testsupport
