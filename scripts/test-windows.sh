#!/usr/bin/env bash
# Installs what is missing, cross-builds Corvane for Windows with MinGW-w64 (the core, the
# command line, corvane.com and the tests) and runs the unit and command-line tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
CORVANE_WINDOWS=1 scripts/setup.sh
cmake --preset windows # also makes the Wine prefix, build/windows/wineprefix

export WINEDEBUG=-all WINEPREFIX="$PWD/build/windows/wineprefix"
wine=$(sed -n 's/^CORVANE_WINE:FILEPATH=//p' build/windows/CMakeCache.txt)
wineserver="$(dirname "$wine")/wineserver"
# One Wine server for the whole run, with Wine's own services started here, before any test:
# a service that a test program brought up would inherit that test's output pipe, and CTest
# would wait for the pipe to close until the service ends.
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

cmake --build --preset windows
# Wine itself now and then fails a process start or shifts its own handles; a test that fails
# twice in a row is a real failure.
ctest --preset windows --repeat until-pass:2
