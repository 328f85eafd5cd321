#!/usr/bin/env bash
# Installs what building and running korvo needs, from Debian's packages.
# As root it installs what is missing; otherwise it prints the exact command to run.
set -euo pipefail

# A test that finds what it needs missing skips, and scripts/test.sh fails on such a skip; so everything the
# tests use is here, each with the test that needs it.
packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libfuse3-dev fuse3
    clang libclang-rt-14-dev
    libcpp-httplib-dev nlohmann-json3-dev
    libcli11-dev
    chromium   # the live view's browser test (kvview_integration_tests)
    systemd    # systemd-analyze and the unit directory (dist.units_verify)
    dpkg       # dpkg-deb (dist.package_contents)
    dpkg-dev   # dpkg-shlibdeps for the package's dependencies (dist.package_build)
    passwd     # the postinst's groupadd and useradd (dist.package_contents)
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "Run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi
