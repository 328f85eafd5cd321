#!/usr/bin/env bash
# verify_test.sh SCRATCH — `systemd-analyze verify` on the installed units (SCRATCH: the install test's
# DESTDIR). The programs are looked for where the units name them, so the units are verified with their
# commands pointed into SCRATCH; nothing else in them changes. Any message fails the test: systemd only
# warns about unknown or misspelt options.
set -euo pipefail
scratch=$(realpath "$1")
skip=77
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed (Debian package systemd; scripts/install-deps.sh installs it)"
    exit $skip
fi
if [ ! -e /lib/systemd/system/sysinit.target ]; then
    echo "SKIP: this machine has no systemd unit directory (/lib/systemd/system/sysinit.target), which verify needs"
    exit $skip
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for unit in "$scratch"/usr/lib/systemd/system/*.service; do
    sed "s#^\(Exec[A-Za-z]*=[-+!@]*\)/usr/bin/#\1$scratch/usr/bin/#" "$unit" >"$work/$(basename "$unit")"
done
units=("$work/xsrvr.service" "$work/compd.service" "$work/kvboard.service" "$work/korvo@7.service")
status=0
out=$(cd "$work" && systemd-analyze verify "${units[@]}" 2>&1) || status=$?
if [ -n "$out" ] || [ $status -ne 0 ]; then
    echo "$out"
    echo "FAIL: systemd-analyze verify (status $status)"
    exit 1
fi
echo "systemd-analyze verify: xsrvr.service compd.service kvboard.service korvo@7.service: no message"
