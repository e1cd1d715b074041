#!/usr/bin/env bash
# Renders the main window, the pad and merge dialogs and the about box to PNG files, in the
# light and the dark appearance, without a display.
# Usage: scripts/screenshot.sh [out-dir]   (default: build/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
scripts/setup.sh
cmake --preset dev -DCORVANE_GUI=ON >/dev/null
cmake --build --preset dev --target gui_screenshot
QT_QPA_PLATFORM=offscreen build/dev/tests/gui/gui_screenshot "$out"
