#!/usr/bin/env bash
# The labels the test files declare reach ctest: a suite's own, one test's
# own, the Interop naming rule, the subsystem's label beside them, and
# nothing for an unlabelled suite.
#   labels_test.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: labels_test.sh BUILD_DIR}
cd "$build"
failures=0
# expect LABEL REGEX WANT: whether a test matching REGEX carries LABEL (yes/no)
expect() {
  local found=no listed
  listed=$(ctest -N -L "$1" -R "$2")
  [[ "$listed" == *"Test #"* || "$listed" =~ Test\ +# ]] && found=yes
  if [ "$found" != "$3" ]; then
    echo "FAIL: label $1 on $2: expected $3, found $found"
    failures=$((failures + 1))
  fi
}
expect '^threaded$' '^SwarmTransfer\.' yes
expect '^engine$' '^SwarmTransfer\.' yes
expect '^threaded$' '^Types/HeadlessUpdateTest\.' yes
expect '^threaded$' '^UdtInterop\.' no
expect '^interop$' '^UdtInterop\.' yes
expect '^slow$' '^PeerHandshake\.SuperSeedingAnnouncesAboutFiveInAHundred$' yes
expect '^slow$' '^PeerHandshake\.' yes
expect '^slow$' '^XmlTest\.' no
expect '^threaded$' '^XmlTest\.' no
[ "$failures" -eq 0 ]
