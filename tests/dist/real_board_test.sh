#!/usr/bin/env bash
# real_board_test.sh SRC channel|port
#
# channel: the board server reaches the board only as the kernel's port device is reached: the device
#   channel (board/channel.cpp) opens the device file, seeks to the port and reads or writes one byte, and
#   nothing of the server (core, board, comp, ipc, support, textdb, geometry) uses the simulated board, FUSE
#   or any other access to the device (mmap, ioctl, positional or wider reads and writes, port instructions).
# port: this kernel's port device, if it has one, opens and seeks as the device channel needs (no byte is
#   read or written: this is a shared machine and the ports are real).
set -euo pipefail
src=$1 what=$2
skip=77
fail=0
bad() { echo "FAIL: $*"; fail=1; }

case "$what" in
channel)
    chan="$src/board/channel.cpp"
    calls=$(grep -oE '\bsys->[a-z]+\(' "$chan" | sort -u | tr '\n' ' ')
    [ "$calls" = "sys->close( sys->lseek( sys->open( sys->read( sys->write( " ] \
        || bad "channel: calls $calls"
    while read -r line; do
        grep -qE 'sys->(read|write)\(fd, &[a-z]+, 1\)' <<<"$line" || bad "channel: not one byte: $line"
    done < <(grep -E 'sys->(read|write)\(' "$chan")
    # The platform calls of the channel sit in one place each: one ::read and one ::write, of the count given.
    [ "$(grep -cE '::(read|write)\(' "$chan")" = 2 ] || bad "channel: more platform reads or writes than the seam"
    server_dirs=(core board comp ipc support textdb geometry)
    for d in "${server_dirs[@]}"; do
        hits=$(grep -rnE '#include *[<"](fuse|suite/|kvboard)' "$src/$d" || true)
        [ -z "$hits" ] || bad "server includes the simulator: $hits"
        hits=$(grep -rnE 'FUSE|kvboard' "$src/$d"/CMakeLists.txt || true)
        [ -z "$hits" ] || bad "server links the simulator: $hits"
        hits=$(grep -rnwE 'mmap|ioctl|pread|pwrite|preadv|pwritev|ioperm|iopl|inb|outb|inw|outw|inl|outl' \
            --include='*.cpp' --include='*.h' "$src/$d" | grep -v '^\S*:[0-9]*: *//' || true)
        [ -z "$hits" ] || bad "other access than the channel's: $hits"
    done
    [ $fail -eq 0 ] && echo "device channel: open, lseek and one-byte read/write only; no simulator in the server"
    ;;
port)
    if [ ! -e /dev/port ]; then
        echo "SKIP: this kernel has no /dev/port (the kernel's port device, CONFIG_DEVPORT, x86 and a few others;" \
             "containers do not expose it): korvo cannot reach a real board here"
        exit $skip
    fi
    [ -c /dev/port ] && [ "$(stat -c '%t:%T' /dev/port)" = "1:4" ] || bad "/dev/port is not the port device (1:4)"
    if ! err=$( { exec 3<>/dev/port; } 2>&1 ); then
        echo "SKIP: /dev/port is there but cannot be opened read-write here ($err): it needs CAP_SYS_RAWIO and" \
             "a kernel not locked down"
        exit $skip
    fi
    [ $fail -eq 0 ] && echo "/dev/port opens read-write: korvo can run on a real board here with ROOT/dev/imbed linked to it"
    ;;
*) echo "usage: $0 SRC channel|port" >&2; exit 2 ;;
esac
exit $fail
