#!/usr/bin/env bash
# Installs what is missing, builds Corvane with its tests and runs the whole suite.
# Usage: scripts/test.sh [preset]   (dev by default; asan and tsan build with sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
QT_QPA_PLATFORM=offscreen ctest --preset "$preset"
