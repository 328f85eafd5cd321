#!/usr/bin/env bash
# bench.sh — the board server's benchmarks: builds korvo_bench (and what it starts) and runs it.
#
#   scripts/bench.sh [--quick] [--json FILE] [--build-dir DIR] [--no-build]
#
# Each figure is printed with its baseline and their ratio, both measured in one run (see
# bench/core/korvo_bench.cpp and docs/performance.md); --json also writes them all to FILE, to hold
# one run against another. The program starts its own system server, compd and simulated board on the
# build's ROOT, so nothing else (scripts/cell.sh, the integration tests) may use that build meanwhile. The
# simulated board needs FUSE, as for scripts/cell.sh.
set -euo pipefail

args=()
build_dir=build
do_build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) args+=(--quick) ;;
        --json) args+=(--json "$(realpath -m "${2:?--json needs a file}")"); shift ;;
        --build-dir) build_dir=${2:?--build-dir needs a directory}; shift ;;
        --no-build) do_build=0 ;;
        -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "bench: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
build_dir=$(realpath -m "$build_dir")
cd "$(dirname "$0")/.."

if [ "$do_build" -eq 1 ]; then
    scripts/install-deps.sh
    cmake -S . -B "$build_dir" -DKORVO_ROOT="$build_dir/root" -DKORVO_WERROR=ON >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" --target korvo_bench
fi
[ -x "$build_dir/bench/korvo_bench" ] || { echo "bench: $build_dir/bench/korvo_bench is missing" >&2; exit 1; }
if [ ! -e /dev/fuse ]; then
    echo "bench: the simulated board serves the board device through FUSE, and this machine has no /dev/fuse" >&2
    exit 1
fi
exec "$build_dir/bench/korvo_bench" "${args[@]}"
