#!/bin/sh
# korvo-setup: the accounts and shared directories of an installed korvo suite.
#
# Creates the group `korvo` (every member of the suite runs in it, so that the 0660 System V objects and
# files work across them) and the system user `korvo` that the units run as, and gives the shared
# directories to the group. Run it as root once after `cmake --install`; the Debian package runs it as its
# postinst. Running it again changes nothing. Honours DPKG_ROOT (an installation below another root).
set -eu

case "${1:-configure}" in
configure | reconfigure) ;;
*) exit 0 ;;
esac

root="${DPKG_ROOT:-}"
if [ -n "$root" ]; then
    set -- --prefix "$root"
else
    set --
fi

# An account is looked up in the system's databases, or in the files below DPKG_ROOT.
has() {
    if [ -z "$root" ]; then getent "$1" korvo >/dev/null; else grep -q '^korvo:' "$root/etc/$1"; fi
}
if ! has group; then
    groupadd --system "$@" korvo
fi
if ! has passwd; then
    useradd --system "$@" --gid korvo --no-create-home --home-dir /nonexistent \
        --shell /usr/sbin/nologin --comment "korvo measuring suite" korvo
fi
if [ -z "$root" ]; then
    gid=$(getent group korvo | cut -d: -f3)
else
    gid=$(awk -F: '$1 == "korvo" { print $3 }' "$root/etc/group")
fi

# The shared temporary directory (scan file, marker files): the group's, setgid so that what a member
# creates stays the group's, sticky so that members cannot remove each other's files.
# The simulated board's state directory (socket, pid file, memory bit): written by the board as korvo.
for spec in u/tmp:3770 var/kvboard:2770; do
    dir="$root/${spec%%:*}"
    mkdir -p "$dir"
    chown "0:$gid" "$dir"
    chmod "${spec##*:}" "$dir"
done
