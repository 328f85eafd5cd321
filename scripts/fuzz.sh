#!/usr/bin/env bash
# fuzz.sh [--build-only | --no-build] [seconds per target] — builds the libFuzzer targets with clang (ASan +
# UBSan) and runs each one for a bounded time (default 30 s) on its seed corpus, one after the other: they
# share the fuzz tree's ROOT (its files and System V keys). A crash fails the run and leaves the reproducer in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
run=1
case "${1:-}" in
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
esac
secs=${1:-30}
dir=build-fuzz
if [ "$build" -eq 1 ]; then
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DKORVO_ROOT="$PWD/$dir/root" -DKORVO_FUZZ=ON -DKORVO_SANITIZE=ON \
        -DKORVO_TESTS=OFF -DKORVO_WERROR=ON >/dev/null
    cmake --build "$dir" -j"$(nproc)" --target fuzz_all korvo_root_tree
fi
[ "$run" -eq 1 ] || exit 0

mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0
failed=0
for bin in "$dir"/fuzz/*; do
    [ -f "$bin" ] && [ -x "$bin" ] || continue
    name=$(basename "$bin")
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    echo "==> fuzzing $name for ${secs}s"
    # -timeout: one input running that long is a hang; -close_fd_mask=1: the targets' console texts stay out
    # of the log, the sanitizers' reports (standard error) stay in it.
    if "$bin" -max_total_time="$secs" -timeout=25 -close_fd_mask=1 -print_final_stats=0 \
        -artifact_prefix="$dir/artifacts/$name-" "$corpus" > "$dir/$name.log" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "fuzz: $name FAILED; log: $dir/$name.log"
        tail -n 40 "$dir/$name.log"
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
