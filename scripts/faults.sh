#!/usr/bin/env bash
# faults.sh [build dir] [rounds] — injects every fault into the simulated cell and prints the fault table:
# fault, expected, observed, result. Builds the tree first (default `build`, ROOT inside it); the random
# SIGTERM rounds default to 50 (the test suite runs 6). Needs FUSE, like the cell. Exit status 1 when a
# fault was not survived as expected.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
rounds=${2:-50}
scripts/install-deps.sh
scripts/build.sh "$dir" normal >/dev/null

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for prog in reliability_fault_tests reliability_peer_fault_tests reliability_server_fault_tests; do
    if ! KORVO_FAULT_ROUNDS=$rounds "$dir/tests/$prog" >>"$log" 2>&1; then
        status=1
    fi
done

# Each test prints "fault-row|fault|expected|observed" and then gtest's verdict for it.
awk -F'|' '
    /^fault-row\|/ { fault = $2; expected = $3; observed = $4; next }
    /^\[       OK \]/ && fault != "" { printf "%s\n  expected: %s\n  observed: %s\n  result:   PASS\n\n", fault, expected, observed; fault = "" }
    /^\[  FAILED  \] [A-Za-z]+\.[A-Za-z]+ \(/ {
        if (fault != "") printf "%s\n  expected: %s\n  observed: %s\n  result:   FAIL\n\n", fault, expected, observed
        else printf "%s\n  result:   FAIL (no row printed)\n\n", $0
        fault = ""
    }
' "$log"
if [ "$status" -ne 0 ]; then
    echo "faults: failures; the full output:"
    grep -v '^fault-row' "$log" | grep -E 'Failure|Expected|Actual|Which is|FAILED' || true
fi
passed=$(grep -c '^\[       OK \]' "$log" || true)
failed=$(grep -cE '^\[  FAILED  \] [A-Za-z]+\.[A-Za-z]+ \(' "$log" || true)
echo "faults: $passed passed, $failed failed"
exit $status
