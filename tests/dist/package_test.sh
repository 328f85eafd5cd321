#!/usr/bin/env bash
# package_test.sh TREE — the Debian package that scripts/package.sh built in TREE: its control fields, its
# contents with their modes and owners, and its postinst, run against a scratch root (DPKG_ROOT): it creates
# the group korvo and the user korvo, gives the shared directories to the group, and changes nothing when run
# again.
set -euo pipefail
tree=$1
skip=77
debs=("$tree"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single package in $tree/package"; exit 1; }
deb=${debs[0]}
fail=0
bad() { echo "FAIL: $*"; fail=1; }

info=$(dpkg-deb -I "$deb")
for field in 'Package: korvo' 'Architecture: ' 'Depends: .*passwd' 'Recommends: fuse3'; do
    grep -q "^ *$field" <<<"$info" || bad "control: no '$field'"
done
grep -qw postinst <<<"$info" || bad "control: no postinst"

# Mode, owner and path of each entry, as dpkg-deb -c lists them.
listing=$(dpkg-deb -c "$deb")
while read -r mode path; do
    [ -z "$mode" ] && continue
    line=$(awk -v p="./$path" '$6 == p || $6 == p "/"' <<<"$listing")
    if [ -z "$line" ]; then bad "contents: no $path"; continue; fi
    read -r got owner _ <<<"$line"
    [ "$got" = "$mode" ] || bad "contents: $path is $got, expected $mode"
    [ "$owner" = "root/root" ] || bad "contents: $path owned by $owner"
done <<'TABLE'
-rwxr-xr-x usr/bin/korvo
-rwxr-xr-x usr/bin/xsrvr
-rwxr-xr-x usr/bin/compd
-rwxr-xr-x usr/bin/kvboard
-rw-r--r-- usr/bin/XSRVR
-rw-r--r-- usr/bin/VTC_FTOK1
-rwxr-xr-x u/vx9/xeq/mhit
-rw-r--r-- u/vx9/database/eerrmsg.data
-rw-r--r-- u/vx9/sys_data/files/syspar.bin
drwxrws--T u/tmp
drwxrws--- var/kvboard
-rw-r--r-- usr/lib/systemd/system/korvo@.service
-rw-r--r-- usr/lib/systemd/system/xsrvr.service
-rw-r--r-- usr/lib/systemd/system/compd.service
-rw-r--r-- usr/lib/systemd/system/kvboard.service
-rwxr-xr-x usr/lib/korvo/korvo-setup
TABLE

# The postinst, run twice against a scratch root with the account files of a fresh system.
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP (after the content checks passed: $fail failures): the postinst needs root to create accounts"
    [ $fail -eq 0 ] && exit $skip || exit 1
fi
host_groups=$(grep -c '^korvo:' /etc/group || true)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -e "$deb" "$root/control"
mkdir -p "$root/etc" "$root/u/tmp" "$root/var/kvboard"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::\n' >"$root/etc/gshadow"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
chmod 640 "$root/etc/shadow" "$root/etc/gshadow"
for run in 1 2; do
    DPKG_ROOT="$root" "$root/control/postinst" configure >"$root/postinst.log" 2>&1 \
        || { cat "$root/postinst.log"; bad "postinst run $run failed"; break; }
    [ "$(grep -c '^korvo:' "$root/etc/group")" = 1 ] || bad "run $run: group korvo not there once"
    [ "$(grep -c '^korvo:' "$root/etc/passwd")" = 1 ] || bad "run $run: user korvo not there once"
done
gid=$(awk -F: '$1 == "korvo" { print $3 }' "$root/etc/group")
ugid=$(awk -F: '$1 == "korvo" { print $4 }' "$root/etc/passwd")
[ -n "$gid" ] && [ "$gid" = "$ugid" ] || bad "user korvo is not in group korvo ($ugid, $gid)"
[ "$(stat -c '%g %a' "$root/u/tmp")" = "$gid 3770" ] || bad "u/tmp: $(stat -c '%g %a' "$root/u/tmp")"
[ "$(stat -c '%g %a' "$root/var/kvboard")" = "$gid 2770" ] || bad "var/kvboard: $(stat -c '%g %a' "$root/var/kvboard")"
[ "$(grep -c '^korvo:' /etc/group || true)" = "$host_groups" ] || bad "the postinst changed this machine's /etc/group"

[ $fail -eq 0 ] && echo "package $(basename "$deb"): control, contents and postinst as expected"
exit $fail
