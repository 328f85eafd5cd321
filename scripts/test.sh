#!/usr/bin/env bash
# Builds and runs every test: the normal build and the sanitizer build (ASan + UBSan), and the fuzz targets.
#
#   scripts/test.sh                        everything, as CI runs it
#   scripts/test.sh --stress N [--build normal|sanitize|both] [--no-build]
#
# The trees are built one after the other and then tested at the same time, with the fuzz targets running
# one at a time beside them: each tree has its own ROOT, so its own board mount, key files and IPC objects,
# and the integration tests spend most of their time in korvo's own pauses, not on a core. The fuzz targets
# keep one core busy, the load that --stress proves the integration tests stand.
#
# Every skipped test is listed per tree with its reason (scripts/skips.sh), and a skip that
# tests/skip-allow.txt does not allow for that tree fails the run, as a failed test does.
#
# --stress N runs the integration tests (label `integration`) of each chosen build (default: both, at the
# same time) N times in a row, while a load generator keeps one core busy, and lists every test that failed
# at least once, and every skip. Exit status 0 only when, in every run, every test passed or made an
# allowed skip.
set -euo pipefail
cd "$(dirname "$0")/.."

stress=0
builds=(normal sanitize)
do_build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --stress) stress=${2:?--stress needs a number of runs}; shift ;;
        --build)
            case "${2:?--build needs normal, sanitize or both}" in
                both) builds=(normal sanitize) ;;
                normal|sanitize) builds=("$2") ;;
                *) echo "test: --build takes normal, sanitize or both" >&2; exit 2 ;;
            esac
            shift ;;
        --no-build) do_build=0 ;;
        -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "test: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
[[ "$stress" =~ ^[0-9]+$ ]] || { echo "test: --stress takes a number of runs" >&2; exit 2; }

scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

dir_of() { [ "$1" = sanitize ] && echo build-asan || echo build; }

if [ "$stress" -eq 0 ] || [ "$do_build" -eq 1 ]; then
    for kind in "${builds[@]}"; do
        echo "==> $kind build in $(dir_of "$kind")"
        scripts/build.sh "$(dir_of "$kind")" "$kind"
    done
fi

# The part of an ftok() key that comes from the key file: the device's low byte and the inode's low 16 bits.
key_bits() {
    local dev ino
    read -r dev ino < <(stat -c '%d %i' "$1")
    echo $(( ((dev & 0xff) << 16) | (ino & 0xffff) ))
}

# trees_apart DIR...: whether these trees can run side by side: no key file of one tree gives the System V
# keys of a key file of another (every key of the suite is ftok() of one of the two key files).
trees_apart() {
    local -A owner=()
    local dir file bits
    for dir in "$@"; do
        for file in XSRVR VTC_FTOK1; do
            bits=$(key_bits "$dir/root/usr/bin/$file")
            [ "${owner[$bits]:-$dir}" = "$dir" ] || return 1
            owner[$bits]=$dir
        done
    done
}

dirs=()
for kind in "${builds[@]}"; do
    dirs+=("$(dir_of "$kind")")
done

# run_trees NAME CTEST-ARGS...: ctest in every chosen tree, side by side, each into DIR/NAME.log, with the
# record of every test, skipped ones with their output, in DIR/NAME.xml (JUnit, which scripts/skips.sh reads).
# Sets `failed_trees` to the kinds whose run failed.
run_trees() {
    local name=$1 kind together=1
    shift
    if ! trees_apart "${dirs[@]}"; then
        echo "test: the trees' key files give the same System V keys, so their tests run one after the other"
        together=0
    fi
    local -A pids=()
    failed_trees=()
    for kind in "${builds[@]}"; do
        rm -f "$(dir_of "$kind")/$name.xml"
        # A relative --output-junit lands in the test directory.
        ctest --test-dir "$(dir_of "$kind")" --timeout 300 --output-junit "$name.xml" "$@" \
            >"$(dir_of "$kind")/$name.log" 2>&1 &
        pids[$kind]=$!
        if [ "$together" -eq 0 ]; then
            wait "${pids[$kind]}" || failed_trees+=("$kind")
            unset "pids[$kind]"
        fi
    done
    for kind in "${!pids[@]}"; do
        wait "${pids[$kind]}" || failed_trees+=("$kind")
    done
}

if [ "$stress" -eq 0 ]; then
    # Every fuzz target for a bounded time on its seed corpus (clang, ASan + UBSan), beside the tests unless
    # the fuzz tree's keys could meet a test tree's.
    echo "==> fuzz build in build-fuzz"
    scripts/fuzz.sh --build-only
    # What runs in the background ends with this script.
    trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT
    trap 'kill $(jobs -p) 2>/dev/null; exit 143' TERM
    fuzz_pid=
    if trees_apart "${dirs[@]}" build-fuzz; then
        echo "==> fuzz targets, one at a time, beside the tests (build-fuzz/fuzz.log)"
        scripts/fuzz.sh --no-build 30 >build-fuzz/fuzz.log 2>&1 &
        fuzz_pid=$!
    fi
    echo "==> tests of the ${builds[*]} build(s), side by side"
    run_trees ctest --output-on-failure -j"$(nproc)"
    status=0
    [ ${#failed_trees[@]} -eq 0 ] || status=1
    for kind in "${builds[@]}"; do
        echo "==> $kind build: tests ($(dir_of "$kind")/ctest.log)"
        cat "$(dir_of "$kind")/ctest.log"
    done
    echo "==> skipped tests (allowed: tests/skip-allow.txt)"
    for kind in "${builds[@]}"; do
        scripts/skips.sh "$kind" "$(dir_of "$kind")/ctest.xml" || status=1
    done
    if [ -n "$fuzz_pid" ]; then
        wait "$fuzz_pid" || status=1
        echo "==> fuzzing (build-fuzz/fuzz.log)"
        cat build-fuzz/fuzz.log
    else
        echo "==> fuzzing (the fuzz tree's key files give a test tree's System V keys, so it runs after the tests)"
        scripts/fuzz.sh --no-build 30 || status=1
    fi
    exit $status
fi

# ---- stress: the integration tests N times with one core kept busy ----
load_pid=
stop_load() {
    if [ -n "$load_pid" ]; then
        kill "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=
    fi
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT
trap 'stop_load; exit 143' TERM

# One busy core: a shell loop that never sleeps, at normal priority.
bash -c 'while :; do :; done' &
load_pid=$!
declare -A failed=()
declare -A skip_runs=()
status=0
any_failed=0
for ((run = 1; run <= stress; run++)); do
    echo "==> integration run $run of $stress, ${builds[*]} side by side (one core busy, load pid $load_pid)"
    run_trees "stress-run-$run" -L integration --output-on-failure
    for kind in "${builds[@]}"; do
        log=$(dir_of "$kind")/stress-run-$run.log
        junit=$(dir_of "$kind")/stress-run-$run.xml
        if ! scripts/skips.sh "$kind" "$junit"; then
            status=1
            skip_runs[$kind]=$(( ${skip_runs[$kind]:-0} + 1 ))
        fi
        if [[ " ${failed_trees[*]} " != *" $kind "* ]]; then
            echo "$kind: $(grep -E 'tests passed' "$log" || echo 'passed')"
            rm -f "$log" "$junit"
            continue
        fi
        status=1
        any_failed=1
        echo "$kind:"
        grep -E '^[[:space:]]*[0-9]+ - ' "$log" || true
        echo "(the failures' output: $log)"
        while read -r name; do
            failed["$kind: $name"]=$(( ${failed["$kind: $name"]:-0} + 1 ))
        done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Not Run\).*/\1/p' "$log")
    done
done
stop_load

echo "==> stress: ${#builds[@]} build(s) x $stress run(s) of the integration tests under load"
if [ "$status" -eq 0 ]; then
    echo "every integration test passed every run"
fi
if [ "$any_failed" -eq 1 ]; then
    echo "tests that failed at least once (build: test, failed runs of $stress):"
    for k in "${!failed[@]}"; do
        echo "  $k: ${failed[$k]}"
    done | sort
fi
for kind in "${!skip_runs[@]}"; do
    echo "$kind: a skip that tests/skip-allow.txt does not allow, in ${skip_runs[$kind]} run(s) of $stress" \
         "(listed above)"
done
exit $status
