#!/usr/bin/env bash
# fuzz.sh [seconds per target] — builds the libFuzzer targets with clang (ASan + UBSan) and runs each one for a
# bounded time on its seed corpus, as many at once as the machine has cores. A crash fails the run and leaves
# the reproducer in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DKORVO_ROOT="$PWD/$dir/root" -DKORVO_FUZZ=ON -DKORVO_SANITIZE=ON \
    -DKORVO_TESTS=OFF -DKORVO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_all korvo_root_tree

mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target for its time: -timeout says one input running that long is a hang; -close_fd_mask=1 keeps the
# targets' console texts out of the log and the sanitizers' reports (standard error) in it.
fuzz_one() {
    local bin=$1 name corpus
    name=$(basename "$bin")
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
    "$bin" -max_total_time="$secs" -timeout=25 -close_fd_mask=1 -print_final_stats=0 \
        -artifact_prefix="$dir/artifacts/$name-" "$corpus" > "$dir/$name.log" 2>&1
}

declare -A running=()   # pid -> target
passed=0
failed=0
# Waits for one running target and counts its outcome.
reap_one() {
    local pid name
    if wait -n -p pid "${!running[@]}"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        name=${running[$pid]}
        echo "fuzz: $name FAILED; log: $dir/$name.log"
        tail -n 40 "$dir/$name.log"
    fi
    unset "running[$pid]"
}

for bin in "$dir"/fuzz/*; do
    [ -f "$bin" ] && [ -x "$bin" ] || continue
    [ ${#running[@]} -lt "$(nproc)" ] || reap_one
    echo "==> fuzzing $(basename "$bin") for ${secs}s"
    fuzz_one "$bin" &
    running[$!]=$(basename "$bin")
done
while [ ${#running[@]} -gt 0 ]; do
    reap_one
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
