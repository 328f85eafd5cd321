#!/usr/bin/env bash
# build.sh <build dir> [normal|sanitize] — configures and builds one tree whose ROOT lies inside it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
kind=${2:-normal}
san=OFF
[ "$kind" = sanitize ] && san=ON
cmake -S . -B "$dir" -DKORVO_ROOT="$PWD/$dir/root" -DKORVO_SANITIZE=$san -DKORVO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
