#!/usr/bin/env bash
# package.sh [BUILD_DIR] — builds the Debian package of a real installation and prints its path.
#
# BUILD_DIR (default build-pkg) is configured, if it is not yet, as a real machine's build: empty
# KORVO_ROOT (the programs use the real absolute paths), prefix /usr, no tests. A tree configured with
# another ROOT is refused: its programs would look for everything below that ROOT. CMake's own
# CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
dir=${1:-build-pkg}

scripts/install-deps.sh >&2
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DKORVO_ROOT= -DKORVO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVO_WERROR=ON >&2
fi
root=$(sed -n 's/^KORVO_ROOT:[A-Z]*=//p' "$dir/CMakeCache.txt")
if [ -n "$root" ]; then
    echo "package: $dir is configured with KORVO_ROOT=$root; a package needs an empty KORVO_ROOT" >&2
    exit 1
fi
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >&2
rm -f "$dir"/package/*.deb
(cd "$dir" && cpack -G DEB -B "$PWD/package") >&2
deb=$(ls "$dir"/package/*.deb)
realpath "$deb"
