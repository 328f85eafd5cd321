#!/usr/bin/env bash
# The cell's start-up waits for the board itself, not for a line: the board's log still holds the last
# run's ready line, the plain file under the mount point holds what a refused korvo left in it (bytes up
# to past the board's base port), and the board mounts its device two seconds late. korvo must find the
# board all the same, and the job must run.
#
#   tests/cell/delayed_start_test.sh SOURCE-DIR BUILD-DIR OUT-DIR
set -euo pipefail
src=${1:?source dir} build=${2:?build dir} out=${3:?output dir}
cd "$src"
. scripts/lib/mounts.sh

root=$(sed -n 's/^KORVO_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
imbed=$root/dev/imbed
fail() { echo "delayed_start: $*" >&2; exit 1; }

mkdir -p "$out/logs"
echo "kvboard: serving $imbed, control $root/var/kvboard/ctl" >"$out/logs/kvboard.log"
# Only ever the plain file: bytes written into a mounted board would be register accesses.
fuse_mounted "$imbed" && fail "$imbed is mounted: another cell or test of this ROOT is running"
mkdir -p "$(dirname "$imbed")"
head -c 1024 /dev/zero >"$imbed"

status=0
scripts/cell.sh --quick --ideal --no-build --mount-delay 2000 --check 0.02 --build-dir "$build" --out "$out" ||
    status=$?
grep -n "no korvo board" "$out/logs/korvo.log" && fail "korvo refused the board"
[ "$status" -eq 0 ] || fail "the cell failed (status $status); logs in $out/logs"
[ ! -s "$imbed" ] || fail "the plain file under the mount point is not empty after the run: $(stat -c %s "$imbed") bytes"
echo "delayed_start: the start-up waited for the board's mount; korvo found the board"
