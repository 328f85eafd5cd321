#!/usr/bin/env bash
# soak.sh [minutes] [build dir] — runs korvo at RepRate 0 in a cell of its own for `minutes` (default 10)
# with commands, probe points and operator hits flowing, and prints RSS, open descriptors, CPU time per
# poll, commands answered and points delivered for the first and the last minute, then the totals. Fails
# when a point is lost or korvo ends. Needs FUSE, like the cell. Not part of CI (it takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
dir=${2:-build}
scripts/install-deps.sh
cmake -S . -B "$dir" -DKORVO_ROOT="$PWD/$dir/root" -DKORVO_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target reliability_soak >/dev/null
exec "$dir/tests/reliability_soak" "$minutes"
