#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the sanitizer build (ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

status=0
for kind in normal sanitize; do
    dir=build
    [ "$kind" = sanitize ] && dir=build-asan
    echo "==> $kind build in $dir"
    scripts/build.sh "$dir" "$kind"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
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
