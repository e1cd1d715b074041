#!/usr/bin/env bash
# The Windows release, proven under Wine: builds the release zip (scripts/package-windows.sh),
# runs the Windows test suite (unit, command line, launcher, window offscreen), then unzips the
# release into a fresh folder and uses it as a Windows user would: the window on a virtual
# display in both appearances (screenshots in build/windows/screenshots), and every device
# operation through the bundled OpenOCD against the simulated chip on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$(scripts/package-windows.sh)

export WINEDEBUG=-all WINEPREFIX="$PWD/build/windows/wineprefix"
wine=$(sed -n 's/^CORVANE_WINE:FILEPATH=//p' build/windows/CMakeCache.txt)
wineserver="$(dirname "$wine")/wineserver"
# One Wine server for the whole run, with Wine's own services started here, before any test:
# a service that a test program brought up would inherit that test's output pipe, and CTest
# would wait for the pipe to close until the service ends.
"$wineserver" -p
trap '"$wineserver" -k || true' EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

# One test at a time: Wine's loader loses a starting process more often when two test programs,
# their children and Wine's server share the two cores.
ctest --preset windows -j1

# The simulated chip runs on this machine; the release's OpenOCD reaches it over TCP.
cmake --preset dev >/dev/null
cmake --build --preset dev --target gd32sim
export GD32SIM=$PWD/build/dev/tests/support/gd32sim/gd32sim CORVANE_WINE=$wine

release=$(mktemp -d "${TMPDIR:-/tmp}/corvane release.XXXXXX")
trap '"$wineserver" -k || true; rm -rf "$release"' EXIT
unzip -q "$zip" -d "$release"
folder=$(ls -d "$release"/corvane-*-win64)
scripts/windows-release-check.sh "$folder"
