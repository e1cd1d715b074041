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

# The main window as it opens on common screens: width, height and scaling in per cent.
config=$(mktemp)
trap 'rm -f "$config"' EXIT
for screen in 1366x768x100 1280x720x100 1920x1080x125 1920x1080x150 1600x1000x200 2560x1440x200; do
    IFS=x read -r width height scale <<<"$screen"
    printf '{"screens": [{"name": "s", "x": 0, "y": 0, "width": %d, "height": %d}]}' \
        "$width" "$height" >"$config"
    QT_QPA_PLATFORM="offscreen:configfile=$config" \
        QT_SCALE_FACTOR=$(awk "BEGIN { print $scale / 100 }") \
        build/dev/tests/gui/gui_screenshot "$out" "main-${width}x${height}-${scale}"
done
