#!/usr/bin/env bash
# Makes the Windows release zip in one command: installs what is missing, builds Qt, OpenOCD and
# SQLite for Windows (and the USB libraries) into the dependency cache (once per version; see scripts/deps.sh), cross-builds
# Corvane with its window, lays out the release folder (cmake --install) and zips it (cpack).
# Prints the zip's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
CORVANE_WINDOWS=1 scripts/setup.sh >&2
source scripts/ccache-env.sh
deps=$(scripts/deps.sh qt-win64 openocd-win64 sqlite-win64 usb-win64)
CORVANE_QT_WIN64=$(sed -n 's/^qt-win64=//p' <<<"$deps")
CORVANE_OPENOCD_WIN64=$(sed -n 's/^openocd-win64=//p' <<<"$deps")
CORVANE_SQLITE_WIN64=$(sed -n 's/^sqlite-win64=//p' <<<"$deps")
CORVANE_USB_WIN64=$(sed -n 's/^usb-win64=//p' <<<"$deps")
export CORVANE_QT_WIN64 CORVANE_OPENOCD_WIN64 CORVANE_SQLITE_WIN64 CORVANE_USB_WIN64
cmake --preset windows >&2
cmake --build --preset windows >&2
(cd build/windows && cpack -C Release >&2)
zip=$(ls build/windows/package/corvane-*-win64.zip)
echo "$zip ($(du -h "$zip" | cut -f1))" >&2
echo "$zip"
