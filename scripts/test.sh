#!/usr/bin/env bash
# Installs what is missing, builds Corvane with its tests and runs the whole suite.
# Usage: scripts/test.sh [preset]   (dev by default; asan and tsan build with sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
scripts/setup.sh
# Compiler results are kept in the dependency cache, under paths relative to the checkout, so a
# fresh clone elsewhere compiles only what changed.
export CCACHE_DIR=${CCACHE_DIR:-${CORVANE_DEPS_CACHE:-/var/cache/corvane}/ccache}
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The SWD end-to-end tests run the bundled OpenOCD; this builds it once into the cache.
upstream_openocd=$(scripts/deps.sh openocd-linux | sed -n 's/^openocd-linux=//p')
cmake --preset "$preset" -DCORVANE_UPSTREAM_OPENOCD="$upstream_openocd"
cmake --build --preset "$preset"
QT_QPA_PLATFORM=offscreen ctest --preset "$preset"
