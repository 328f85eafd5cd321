#!/usr/bin/env bash
# cell.sh — the simulated measuring cell, end to end, in one command.
#
# Builds korvo and the suite (build dir `build`, ROOT build/root), brings up the system server, the
# simulated board with the cell's scene on the machine with errors, the compensation process correcting
# from the machine's calibration map, and korvo, runs the measuring job
# (kvcell: touches on a reference sphere and a block, fits, a scan), converts the scan file to CSV, and
# shuts everything down in order: control code -99 to korvo, then the board, compd and the system server,
# which removes its objects. It cleans up the same way when interrupted, and checks that no process,
# mount or IPC object of the cell is left: anything left behind is listed, removed, and fails the run
# (exit status 1), also when the job itself succeeded.
#
#   scripts/cell.sh [--quick] [--out DIR] [--build-dir DIR] [--no-build] [--check MM] [--view [--port N]]
#                   [--ideal] [--dme [--dme-port N]] [--seed N] [--recalibrate] [--mount-delay MS]
#                   [--room T] [--drift D]
#   scripts/cell.sh --acceptance [--json FILE] [--out DIR] [--build-dir DIR] [--no-build] [--seed N]
#                   [--recalibrate] [--room T] [--drift D]
#
# --quick: fewer points and a faster scan. --check MM: fail unless the measured features lie within MM of
# the part file's nominal (the CI test uses it). --no-build: run what --build-dir holds. --view: start the live view
# kvview beside the cell (http://127.0.0.1:8470/, or port N), print its URL, and after the job keep the
# cell running for the operator until Ctrl-C. --dme: no job; the I++ DME server kvdme serves a measuring
# program on 127.0.0.1:1294 (or port N; 0 picks a free one) until Ctrl-C, which shuts the cell down.
#
# The machine is data/machine/bridge.errors (its scales read 10000 counts per mm, the system parameters of
# suite/cell/cell.syspar.txt), compensated by compd from the map ROOT/u/vx9/sys_data/files/compd.map
# (compd's model suite/cell/cell.model). kvcal makes that map once, when ROOT has none (or the machine file
# is newer than it), and later runs keep it, as a shop keeps its map; --recalibrate makes a new one. The
# installed syspar.bin and compd.model are put back at the shutdown.
# --seed N: the run seed (unsigned 64-bit; default a fresh one from /dev/urandom, printed). Every random
# draw of the run comes from it (the artefacts' true sizes, the probe's repeatability, a new
# calibration's instrument set-up, whose seed is the run seed's stream "calibration"), so the same seed
# and the same map replay a run exactly. The report names the run seed and the seed of the calibration
# that made the map.
# --ideal: ideal axes with the installed resolution and compd model, as the cell ran before its machine
# had errors. --mount-delay MS: the board mounts its device MS milliseconds late (kvboard's test option;
# the start-up must wait for it).
#
# Each program counts as started by its state, not by a line that may be old: its log is emptied before
# it starts; xsrvr, compd, kvview and kvdme are ready once their log shows their ready line; the board
# once its device is mounted at ROOT/dev/imbed (listed as a FUSE mount, not the plain file under it),
# identifies there as the board and its control socket answers; korvo once it has started its child mhit,
# which it does only after it found the board.
# --acceptance: run the machine's acceptance tests (kvcell acceptance: E0 on the certificate's gauges
# and the probing error; no compensation, the map alone, the map and the thermal compensation) instead of
# the measuring job; --json FILE: their results as JSON too.
# --room T: the lab's air conditioning set to T degrees C (default: the machine file's room, 20 C) and
# --drift D: the air drifting D K per lab hour from then on (default 0). The calibration runs first, in
# the room at 20 C, steady; then the board's room is set (`kvboard ctl room T drift D soak`: the
# machine, the table and the artefacts have stood in it long enough to take its temperature) before the
# job, the acceptance or kvdme starts. The board's thermal clock runs faster than the wall clock (one
# wall second is a lab minute), so a drift shows in a run of minutes.
#
# Output: a table on the terminal; DIR (default cell-out) holds report.txt, points.csv, scan.csv, cell.svg
# and logs/ with each program's output.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

quick=()
check=()
out=cell-out
build_dir=build
do_build=1
view=0
view_port=8470
ideal=0
dme=0
dme_port=1294
acceptance=0
json=()
seed=
recalibrate=0
board_delay=()
room=
drift=
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=(--quick) ;;
        --check) check=(--check "${2:?--check needs a tolerance in mm}"); shift ;;
        --out) out=${2:?--out needs a directory}; shift ;;
        --build-dir) build_dir=${2:?--build-dir needs a directory}; shift ;;
        --no-build) do_build=0 ;;
        --view) view=1 ;;
        --port) view_port=${2:?--port needs a number}; shift ;;
        --ideal) ideal=1 ;;
        --dme) dme=1 ;;
        --dme-port) dme_port=${2:?--dme-port needs a number}; shift ;;
        --acceptance) acceptance=1 ;;
        --mount-delay) board_delay=(--mount-delay "${2:?--mount-delay needs milliseconds}"); shift ;;
        --json) json=(--json "$(realpath -m "${2:?--json needs a file}")"); shift ;;
        --seed) seed=${2:?--seed needs a number}; shift ;;
        --recalibrate) recalibrate=1 ;;
        --room) room=${2:?--room needs a temperature in degrees C}; shift ;;
        --drift) drift=${2:?--drift needs K per lab hour}; shift ;;
        -h|--help) usage; exit 0 ;;
        *) echo "cell: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
out=$(realpath -m "$out")
build_dir=$(realpath -m "$build_dir")
cd "$(dirname "$0")/.."
repo=$PWD

# shellcheck source=scripts/lib/mounts.sh
. scripts/lib/mounts.sh

say() { echo "cell: $*"; }
die() { echo "cell: $*" >&2; exit 1; }

# The run seed: a whole number of at most 20 digits (kvboard and kvcell refuse one above 2^64 - 1).
if [ -z "$seed" ]; then
    seed=$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')
fi
[[ "$seed" =~ ^[0-9]{1,20}$ ]] || die "--seed takes an unsigned 64-bit integer, not '$seed'"
# The room's setting goes to the board as words of a request: plain decimal numbers only.
number='^[+-]?[0-9]+([.][0-9]+)?$'
[ -z "$room" ] || [[ "$room" =~ $number ]] || die "--room takes a temperature in degrees C (a number), not '$room'"
[ -z "$drift" ] || [[ "$drift" =~ $number ]] || die "--drift takes K per lab hour (a number), not '$drift'"

# The simulated board is a FUSE file system. Say plainly why it cannot run before building anything.
check_fuse() {
    local why="the simulated board serves the board device through FUSE"
    [ -e /dev/fuse ] || die "$why, and this machine has no /dev/fuse (load the fuse kernel module; in a container, start it with --device /dev/fuse --cap-add SYS_ADMIN)."
    [ "$(id -u)" -eq 0 ] && return 0
    if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
        local mode hint="ask for read and write access to it, or run as root"
        mode=$(stat -c %a /dev/fuse)
        [ $((8#$mode & 8#060)) -eq $((8#060)) ] && hint="join its group $(stat -c %G /dev/fuse), or run as root"
        die "$why, and user $(id -un) may not open /dev/fuse (mode $mode, owner $(stat -c %U:%G /dev/fuse)): $hint."
    fi
    local fm
    fm=$(command -v fusermount3 || true)
    [ -n "$fm" ] || die "$why, and fusermount3 is missing, which a user who is not root needs to mount (as root: apt-get install fuse3)."
    [ -u "$fm" ] || die "$why, and $fm is not setuid root, so user $(id -un) cannot mount (as root: chmod u+s $fm, or run as root)."
}

if [ "$do_build" -eq 1 ]; then
    scripts/install-deps.sh
    check_fuse
    say "building into $build_dir"
    # build.sh takes the directory relative to the repository (its ROOT is "$PWD/DIR/root").
    scripts/build.sh "$(realpath -m --relative-to="$repo" "$build_dir")" normal
else
    check_fuse
fi

bin=$build_dir/bin
for p in xsrvr compd kvboard korvo mhit kvapp kvcell kvdata $([ "$view" -eq 1 ] && echo kvview) \
    $([ "$ideal" -eq 0 ] && echo kvcal) $([ "$dme" -eq 1 ] && echo kvdme); do
    [ -x "$bin/$p" ] || die "$bin/$p is missing: build first (scripts/cell.sh without --no-build)"
done
root=$(sed -n 's/^KORVO_ROOT:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ -n "$root" ] || die "$build_dir has an empty KORVO_ROOT (a real installation); the cell runs in a build tree's ROOT"
scene=$repo/suite/cell/cell.scene  # the simulated machine's truth: only kvboard reads it
part=$repo/suite/cell/cell.part    # the job's nominal data (and cell.cert beside it)
avnum=1
mkdir -p "$out/logs"
rm -f "$out"/report.txt "$out"/points.csv "$out"/scan.csv "$out"/cell.svg

# ---- the machine: with errors and compensated from its map, or ideal axes (--ideal) ----

# For the run on the machine with errors, ROOT's system parameters and compd's model become the cell's
# (korvo, kvboard and compd read them from their fixed paths at start-up); the installed files are kept
# aside under .cell-saved (or an empty .cell-absent when there was none) and put back by the shutdown, so
# that other programs and tests of this ROOT find the installation as it was. The map is the
# installation's own and stays.
files=$root/u/vx9/sys_data/files
cell_files=(syspar.bin compd.model)
machine_file=$repo/data/machine/bridge.errors
map=$files/compd.map
machine_args=()
machine_note=()
map_note=()
if [ "$ideal" -eq 0 ]; then
    machine_args=(--machine "$machine_file")
    machine_note=(--machine "$(basename "$machine_file")" --map "$map")
    map_note=(--map "$map")
fi

# Puts back the installed files kept aside, also those a killed run left; 1 when one could not be.
put_back_installed() {
    local f rc=0
    for f in "${cell_files[@]}"; do
        if [ -e "$files/$f.cell-saved" ]; then
            mv -f "$files/$f.cell-saved" "$files/$f" || rc=1
        elif [ -e "$files/$f.cell-absent" ]; then
            rm -f "$files/$f" && rm -f "$files/$f.cell-absent" || rc=1
        fi
    done
    return $rc
}

# Keeps the installed files aside and puts the cell's in their place.
install_cell_files() {
    local f
    for f in "${cell_files[@]}"; do
        if [ -e "$files/$f" ]; then
            cp -p "$files/$f" "$files/$f.cell-saved"
        else
            : >"$files/$f.cell-absent"
        fi
    done
    "$bin/kvdata" build syspar "$repo/suite/cell/cell.syspar.txt" "$files/syspar.bin" >/dev/null
    cp "$repo/suite/cell/cell.model" "$files/compd.model.cell-new"
    mv -f "$files/compd.model.cell-new" "$files/compd.model"
}

# The machine's map: kvcal measures it through the running board when ROOT has none, when the machine
# file changed since (a map of another machine would leave its errors in every figure) or when
# --recalibrate asks for a new calibration; otherwise the map is kept. A new calibration is a new set-up
# of the instruments, seeded from the run seed's stream "calibration". kvcal writes the map under a
# temporary name, so a calibration cut short leaves no map.
calibrate() {
    local why="ROOT has no map"
    if [ -e "$map" ]; then
        if [ "$recalibrate" -eq 1 ]; then
            why="--recalibrate"
        elif [ "$machine_file" -nt "$map" ]; then
            why="$(basename "$machine_file") is newer than the map"
        else
            say "map: $map (kept from $(date -r "$map" '+%Y-%m-%d %H:%M:%S'))"
            return 0
        fi
    fi
    local cal_seed
    cal_seed=$("$bin/kvcell" seed "$seed" calibration)
    say "calibrating the machine: $why; kvcal (seed $cal_seed) measures it into $map"
    "$bin/kvcal" --out "$map" --seed "$cal_seed" >"$out/logs/kvcal.log" 2>&1 ||
        { cat "$out/logs/kvcal.log" >&2; die "the calibration failed (log: $out/logs/kvcal.log)"; }
    say "$(head -n 1 "$out/logs/kvcal.log")"
}

# ---- the processes of the cell ----

declare -A pids=()
# What the shutdown found left behind (and then removed); any entry makes the run fail.
leftovers=()
mhit_pid=
kvcell_pid=
hold_pid=

# start NAME SECONDS READY... -- PROGRAM ARGS...: starts the program in a session of its own (a Ctrl-C at
# the terminal reaches this script, which then stops everything in order) and waits until the command
# READY... tells that it is ready. The program's log is emptied here, before the program starts, so that
# what READY finds in it was written by this run, never by the last one.
start() {
    local name=$1 secs=$2
    shift 2
    local ready=()
    while [ "$1" != -- ]; do
        ready+=("$1")
        shift
    done
    shift
    local log=$out/logs/$name.log
    : >"$log"
    setsid "$@" >>"$log" 2>&1 < /dev/null &
    pids[$name]=$!
    local i
    for ((i = 0; i < secs * 20; i++)); do
        if "${ready[@]}"; then
            return 0
        fi
        if ! kill -0 "${pids[$name]}" 2>/dev/null; then
            cat "$log" >&2
            unset "pids[$name]"
            die "$name ended at start-up (log: $log)"
        fi
        sleep 0.05
    done
    die "$name did not get ready within ${secs}s (log: $log)"
}

# logged NAME TEXT: the program's log (of this run: start empties it first) holds the text.
logged() { grep -q -- "$2" "$out/logs/$1.log" 2>/dev/null; }

# board_ready: the board's device is mounted at its path (not the plain file under it), reads there as a
# board's identification ("E" or "M", inverted, at port 768), and the control socket, which kvboard opens
# after the mount, answers.
board_ready() {
    local imbed=$root/dev/imbed raw
    fuse_mounted "$imbed" || return 1
    raw=$(dd if="$imbed" bs=1 skip=768 count=1 status=none 2>/dev/null | od -An -tu1 | tr -d ' ')
    [ "$raw" = 186 ] || [ "$raw" = 178 ] || return 1
    "$bin/kvboard" ctl state >/dev/null 2>&1
}

alive() { [ -n "${pids[$1]:-}" ] && kill -0 "${pids[$1]}" 2>/dev/null; }

# stop NAME SIGNAL SECONDS: signals the process and waits for it; kills it when the bound runs out.
stop() {
    local name=$1 sig=$2 secs=$3 i
    alive "$name" || { unset "pids[$name]"; return 0; }
    [ "$sig" = none ] || kill "-$sig" "${pids[$name]}" 2>/dev/null || true
    for ((i = 0; i < secs * 20; i++)); do
        alive "$name" || break
        sleep 0.05
    done
    if alive "$name"; then
        echo "cell: $name did not end within ${secs}s; killing it" >&2
        kill -KILL "${pids[$name]}" 2>/dev/null || true
        leftovers+=("process $name (${pids[$name]}), which did not end within ${secs}s")
    fi
    wait "${pids[$name]}" 2>/dev/null || true
    unset "pids[$name]"
}

cleaned=0
cleanup() {
    [ "$cleaned" -eq 1 ] && return 0
    cleaned=1
    trap - INT TERM EXIT
    set +e
    if [ -n "$kvcell_pid" ] && kill -0 "$kvcell_pid" 2>/dev/null; then
        kill -TERM "$kvcell_pid" 2>/dev/null
        wait "$kvcell_pid" 2>/dev/null
    fi
    [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
    stop kvdme TERM 10
    stop kvview TERM 10
    # korvo first, with control code -99 on the system queue; it ends mhit and resets the board.
    if alive korvo; then
        if alive xsrvr && "$bin/kvapp" send -99 >/dev/null 2>>"$out/logs/kvapp.log"; then
            stop korvo none 10
        else
            stop korvo TERM 10
        fi
    fi
    # korvo ends its child on the way out; a child that outlived it is a leak of the shutdown.
    if [ -n "$mhit_pid" ] && kill -0 "$mhit_pid" 2>/dev/null; then
        echo "cell: mhit ($mhit_pid) outlived korvo" >&2
        leftovers+=("process mhit ($mhit_pid), which outlived korvo")
        kill -TERM "$mhit_pid" 2>/dev/null
    fi
    stop kvboard TERM 10
    stop compd TERM 10
    stop xsrvr TERM 10
    if ! put_back_installed; then
        echo "cell: could not put back ROOT's installed ${cell_files[*]} (kept aside in $files)" >&2
        leftovers+=("the cell's ${cell_files[*]} in $files")
    fi

    if fuse_mounted "$root/dev/imbed"; then
        echo "cell: the board device $root/dev/imbed is still mounted; unmounting it" >&2
        fusermount3 -u "$root/dev/imbed" 2>/dev/null || umount "$root/dev/imbed" 2>/dev/null
        leftovers+=("mount $root/dev/imbed")
    fi
    if ! "$bin/kvcell" ipc-check --remove >&2; then
        echo "cell: removed the IPC objects listed above" >&2
        leftovers+=("IPC objects of the system server or compd (listed above)")
    fi
    if [ -n "$mhit_pid" ] && kill -0 "$mhit_pid" 2>/dev/null; then
        echo "cell: mhit ($mhit_pid) did not end on SIGTERM; killing it" >&2
        kill -KILL "$mhit_pid" 2>/dev/null
    fi
    if [ "${#leftovers[@]}" -eq 0 ]; then
        say "stopped in order; no process, mount or IPC object of the cell is left"
    else
        echo "cell: the shutdown left behind:" >&2
        printf 'cell:   %s\n' "${leftovers[@]}" >&2
    fi
    return 0
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; [ "${#leftovers[@]}" -eq 0 ] || exit 1' EXIT

say "ROOT $root; output in $out"
say "run seed $seed (scripts/cell.sh --seed $seed replays this run)"
# A run that was killed may have left the cell's files in place of the installed ones.
if compgen -G "$files/*.cell-saved" >/dev/null || compgen -G "$files/*.cell-absent" >/dev/null; then
    say "putting back ROOT's installed files that an interrupted run kept aside in $files"
    put_back_installed || die "cannot put back ROOT's installed ${cell_files[*]} (kept aside in $files)"
fi
if [ "$ideal" -eq 0 ]; then
    install_cell_files
    say "machine: $(basename "$machine_file") (scales 10000 counts per mm)," \
        "compensated from map $(basename "$map")"
else
    say "machine: ideal axes (installed resolution and compd model)"
fi
start xsrvr 10 logged xsrvr "ready on key" -- "$bin/xsrvr"
start kvboard 15 board_ready -- "$bin/kvboard" --scene "$scene" --seed "$seed" "${machine_args[@]}" "${board_delay[@]}"
[ "$ideal" -eq 1 ] || calibrate
# The lab's air conditioning, once the calibration (at 20 C) is done.
if [ -n "$room" ] || [ -n "$drift" ]; then
    reply=$("$bin/kvboard" ctl room "${room:-20}" drift "${drift:-0}" soak 2>&1) ||
        die "the board did not take the room setting: $reply"
    say "room: ${room:-20} C, drifting ${drift:-0} K per lab hour, soaked ($reply)"
fi
start compd 10 logged compd "serving queue" -- "$bin/compd"
start korvo 10 logged korvo "avname=" -- "$bin/korvo" "$avnum"
for _ in $(seq 1 40); do
    mhit_pid=$(pgrep -P "${pids[korvo]}" || true)
    [ -n "$mhit_pid" ] && break
    alive korvo || break
    sleep 0.05
done
alive korvo || { cat "$out/logs/korvo.log" >&2; die "korvo ended at start-up (log: $out/logs/korvo.log)"; }
say "running: xsrvr ${pids[xsrvr]}, compd ${pids[compd]}, kvboard ${pids[kvboard]}, korvo ${pids[korvo]}, mhit ${mhit_pid:-?}"
if [ "$view" -eq 1 ]; then
    start kvview 10 logged kvview "http://127.0.0.1:" -- "$bin/kvview" --port "$view_port"
    say "live view: $(grep -o 'http://127.0.0.1:[0-9]*/' "$out/logs/kvview.log" | head -1)"
fi

# ---- --dme: the cell serves a measuring program through kvdme until Ctrl-C ----
# The client is the measuring program, so the job does not run: kvcell and kvdme would take each other's
# reports and points from korvo.
if [ "$dme" -eq 1 ]; then
    start kvdme 10 logged kvdme "attached to the system server" -- "$bin/kvdme" --port "$dme_port"
    dme_port=$(sed -n 's/^kvdme: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/logs/kvdme.log" | head -1)
    say "kvdme (I++ DME 1.4.3) listens on 127.0.0.1:$dme_port; $(grep -m1 -o 'travel (tip centre).*' "$out/logs/kvdme.log")"
    say "connect: nc -C 127.0.0.1 $dme_port   (lines end with CR LF), then for example: 00001 StartSession()"
    say "the cell runs until Ctrl-C"
    # Ctrl-C (or SIGTERM) ends the session: the wait returns, and the cell shuts down as after a job.
    dme_stop=0
    trap 'dme_stop=1' INT TERM
    while [ "$dme_stop" -eq 0 ] && alive kvdme; do
        wait "${pids[kvdme]}" 2>/dev/null || true
    done
    trap 'cleanup; exit 130' INT
    trap 'cleanup; exit 143' TERM
    [ "$dme_stop" -eq 1 ] || echo "cell: kvdme ended by itself (log: $out/logs/kvdme.log)" >&2
    cleanup
    [ "$dme_stop" -eq 1 ] || die "kvdme ended by itself; logs in $out/logs"
    [ "${#leftovers[@]}" -eq 0 ] || die "the shutdown was not clean (${#leftovers[@]} item(s) left behind, listed above); logs in $out/logs"
    exit 0
fi

# The job runs in the background so that a signal to this script is handled at once (a trap waits for a
# foreground command to end first).
status=0
if [ "$acceptance" -eq 1 ]; then
    "$bin/kvcell" acceptance --part "$part" --out "$out" --avnum 2 --seed "$seed" "${map_note[@]}" \
        "${json[@]}" &
else
    "$bin/kvcell" run --part "$part" --out "$out" --avnum 2 --seed "$seed" "${quick[@]}" "${check[@]}" \
        "${machine_note[@]}" &
fi
kvcell_pid=$!
wait "$kvcell_pid" || status=$?
kvcell_pid=
if [ "$status" -eq 0 ] && [ "$acceptance" -eq 0 ]; then
    "$bin/kvdata" dump points "$root/u/tmp/KVScanPts" "$out/scan.csv" || status=$?
fi

if [ "$view" -eq 1 ] && [ "$status" -eq 0 ]; then
    say "the job is done; the cell keeps running for the view at $(grep -o 'http://127.0.0.1:[0-9]*/' "$out/logs/kvview.log" | head -1) until Ctrl-C"
    # The wait returns at once when a signal comes; the INT and TERM traps stop the cell.
    sleep infinity &
    hold_pid=$!
    wait "$hold_pid" || true
fi
cleanup
if [ "$status" -ne 0 ]; then
    die "the measuring job failed (status $status); logs in $out/logs"
fi
if [ "${#leftovers[@]}" -ne 0 ]; then
    die "the shutdown was not clean (${#leftovers[@]} item(s) left behind, listed above); logs in $out/logs"
fi
if [ "$acceptance" -eq 1 ]; then
    say "files: $out/acceptance.txt $out/acceptance.csv $out/acceptance.svg ${json[1]:-}"
else
    say "files: $out/report.txt $out/points.csv $out/scan.csv $out/cell.svg"
fi
