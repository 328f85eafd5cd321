#!/usr/bin/env bash
# Runs the simulated measuring cell. Until every program of the cell exists this builds everything and
# runs what exists.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build normal
echo "cell: built into build/bin with ROOT build/root"
ls build/bin
