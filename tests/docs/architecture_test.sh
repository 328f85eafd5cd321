#!/usr/bin/env bash
# architecture_test.sh SOURCE_DIR — docs/architecture.svg carries the SHA-256 of docs/architecture.dot as
# scripts/render-architecture.sh stamped it: the picture was drawn from the source as it is now. Needs no
# Graphviz, so it holds whatever version of dot drew the picture.
set -euo pipefail
docs=$1/docs
want=$(sha256sum "$docs/architecture.dot" | cut -d' ' -f1)
got=$(sed -n 's/^<!-- source: docs\/architecture.dot sha256 \([0-9a-f]\{64\}\) -->$/\1/p' "$docs/architecture.svg")
if [ -z "$got" ]; then
    echo "FAIL: docs/architecture.svg has no source stamp; run scripts/render-architecture.sh"
    exit 1
fi
if [ "$got" != "$want" ]; then
    echo "FAIL: docs/architecture.svg was drawn from another docs/architecture.dot (stamp $got, source $want);"
    echo "      run scripts/render-architecture.sh and commit both"
    exit 1
fi
grep -q '<svg ' "$docs/architecture.svg" || { echo "FAIL: docs/architecture.svg holds no picture"; exit 1; }
echo "docs/architecture.svg is current (source sha256 $want)"
