#!/usr/bin/env bash
# Installs what is missing, builds Corvane with its tests and runs the whole suite.
# Usage: scripts/test.sh [preset]   (dev by default; asan and tsan build with sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
scripts/setup.sh
source scripts/ccache-env.sh
# The SWD end-to-end tests run the bundled OpenOCD; this builds it once into the cache.
upstream_openocd=$(scripts/deps.sh openocd-linux | sed -n 's/^openocd-linux=//p')
cmake --preset "$preset" -DCORVANE_UPSTREAM_OPENOCD="$upstream_openocd"
cmake --build --preset "$preset"
QT_QPA_PLATFORM=offscreen ctest --preset "$preset"
