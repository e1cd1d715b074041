#!/usr/bin/env bash
# Everything the Windows release and its tests need from the dependency cache: Qt and OpenOCD
# for Windows, and the same OpenOCD for this machine (see scripts/deps.sh).
exec "$(dirname "$0")/deps.sh" qt-win64 openocd-win64 openocd-linux
