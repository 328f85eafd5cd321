#!/usr/bin/env bash
# install_test.sh TREE SCRATCH — `cmake --install` of a real machine's build (empty ROOT, prefix /usr) into
# the scratch DESTDIR SCRATCH: every piece at its fixed path with its mode, nothing else at the top, the
# programs built for the real paths, and every command of the units installed.
set -euo pipefail
tree=$1 scratch=$(realpath -m "$2")
rm -rf "$scratch"
DESTDIR="$scratch" cmake --install "$tree" >"$scratch.log" 2>&1 || { cat "$scratch.log"; exit 1; }

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# path, kind (f file, d directory), mode
while read -r path kind mode; do
    [ -z "$path" ] && continue
    p="$scratch/$path"
    if [ "$kind" = d ] && [ ! -d "$p" ]; then bad "$path: no directory"; continue; fi
    if [ "$kind" = f ] && [ ! -f "$p" ]; then bad "$path: no file"; continue; fi
    got=$(stat -c '%a' "$p")
    [ "$got" = "$mode" ] || bad "$path: mode $got, expected $mode"
done <<'TABLE'
usr/bin/korvo f 755
usr/bin/mhit f 755
usr/bin/xsrvr f 755
usr/bin/compd f 755
usr/bin/kvboard f 755
usr/bin/kvapp f 755
usr/bin/kvdata f 755
usr/bin/kvcell f 755
usr/bin/kvview f 755
usr/bin/kvcal f 755
usr/bin/XSRVR f 644
usr/bin/VTC_FTOK1 f 644
u/tmp d 3770
u/vx9/xeq d 755
u/vx9/xeq/mhit f 755
u/vx9/database d 755
u/vx9/database/eerrmsg.data f 644
u/vx9/database/eservo.data f 644
u/vx9/database/DBservo.data f 644
u/vx9/sys_data/files d 755
u/vx9/sys_data/files/syspar.bin f 644
u/vx9/sys_data/files/korvo.asc f 644
u/vx9/sys_data/files/compd.model f 644
u/vx9/sys_data/files/kvdme.tools f 644
var/kvboard d 2770
var/kvboard/scene f 644
usr/lib/systemd/system/xsrvr.service f 644
usr/lib/systemd/system/compd.service f 644
usr/lib/systemd/system/korvo@.service f 644
usr/lib/systemd/system/kvboard.service f 644
usr/lib/korvo/korvo-setup f 755
usr/share/korvo/real-board/rawio.conf f 644
usr/share/korvo/real-board/60-korvo-imbed.rules f 644
usr/share/kvview/index.html f 644
usr/share/doc/korvo/README.md f 644
usr/share/doc/korvo/docs d 755
usr/share/doc/korvo/docs/architecture.svg f 644
TABLE

# Nothing outside the three top directories of the installation.
top=$(cd "$scratch" && ls -A | tr '\n' ' ')
[ "$top" = "u usr var " ] || bad "top directories: $top"

# The programs were built for the real paths: no fixed path has a ROOT before it.
for prog in korvo xsrvr compd kvboard; do
    text=$(strings -n 6 "$scratch/usr/bin/$prog")
    rooted=$(grep -E '[A-Za-z0-9_.-](/u/vx9/|/u/tmp|/dev/imbed|/usr/bin/XSRVR|/usr/bin/VTC_FTOK1)' <<<"$text" || true)
    [ -z "$rooted" ] || bad "$prog: built with a ROOT: $rooted"
done

# Every program a unit starts is installed, executable.
for unit in "$scratch"/usr/lib/systemd/system/*.service; do
    while read -r cmd; do
        case "$cmd" in /usr/bin/*) ;; *) continue ;; esac
        [ -x "$scratch$cmd" ] || bad "$(basename "$unit"): $cmd not installed"
    done < <(sed -n 's/^ExecStart=[-+!@]*\([^ ]*\).*/\1/p' "$unit")
done

# The documentation: every page of docs/ with its pictures beside the front door, and every page a unit
# names as its documentation.
src=$(cd "$(dirname "$0")/../.." && pwd)
for f in "$src"/docs/*.md "$src"/docs/*.svg "$src"/docs/*.png; do
    [ -e "$f" ] || continue
    p=usr/share/doc/korvo/docs/$(basename "$f")
    if [ ! -f "$scratch/$p" ]; then bad "$p: not installed"; continue; fi
    [ "$(stat -c '%a' "$scratch/$p")" = 644 ] || bad "$p: mode $(stat -c '%a' "$scratch/$p"), expected 644"
done
for unit in "$scratch"/usr/lib/systemd/system/*.service; do
    for doc in $(sed -n 's/^Documentation=//p' "$unit"); do
        case "$doc" in
            file:*) [ -f "$scratch${doc#file:}" ] || bad "$(basename "$unit"): Documentation=$doc is not installed" ;;
        esac
    done
done

[ $fail -eq 0 ] && echo "installed layout: all pieces at their paths with their modes"
exit $fail
