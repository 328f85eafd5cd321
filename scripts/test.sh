#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the sanitizer build (ASan + UBSan), then the fuzz targets.
#
#   scripts/test.sh                        everything, as CI runs it
#   scripts/test.sh --stress N [--build normal|sanitize|both] [--no-build]
#
# --stress N runs the integration tests (label `integration`) N times in a row in each chosen build (default:
# both), while a load generator keeps one core busy, and lists every test that failed at least once. Exit
# status 0 only when every run of every test passed.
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
        -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "test: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
[[ "$stress" =~ ^[0-9]+$ ]] || { echo "test: --stress takes a number of runs" >&2; exit 2; }

scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

dir_of() { [ "$1" = sanitize ] && echo build-asan || echo build; }

if [ "$stress" -eq 0 ]; then
    status=0
    for kind in "${builds[@]}"; do
        dir=$(dir_of "$kind")
        echo "==> $kind build in $dir"
        scripts/build.sh "$dir" "$kind"
        if ! ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300; then
            status=1
        fi
    done
    # Every fuzz target for a bounded time on its seed corpus (clang, ASan + UBSan).
    echo "==> fuzzing"
    if ! scripts/fuzz.sh 30; then
        status=1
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

declare -A failed=()
status=0
for kind in "${builds[@]}"; do
    dir=$(dir_of "$kind")
    if [ "$do_build" -eq 1 ]; then
        echo "==> $kind build in $dir"
        scripts/build.sh "$dir" "$kind"
    fi
    # One busy core: a shell loop that never sleeps, at normal priority.
    bash -c 'while :; do :; done' &
    load_pid=$!
    for ((run = 1; run <= stress; run++)); do
        echo "==> $kind build, integration run $run of $stress (one core busy, load pid $load_pid)"
        log=$dir/stress-run-$run.log
        if ctest --test-dir "$dir" -L integration --output-on-failure --timeout 300 >"$log" 2>&1; then
            tail -n 3 "$log"
            rm -f "$log"
        else
            status=1
            grep -E '^[[:space:]]*[0-9]+ - ' "$log" || true
            echo "(the failures' output: $log)"
            while read -r name; do
                failed["$kind: $name"]=$(( ${failed["$kind: $name"]:-0} + 1 ))
            done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|Not Run\).*/\1/p' "$log")
        fi
    done
    stop_load
done

echo "==> stress: ${#builds[@]} build(s) x $stress run(s) of the integration tests under load"
if [ "$status" -eq 0 ]; then
    echo "every integration test passed every run"
else
    echo "tests that failed at least once (build: test, failed runs of $stress):"
    for k in "${!failed[@]}"; do
        echo "  $k: ${failed[$k]}"
    done | sort
fi
exit $status
