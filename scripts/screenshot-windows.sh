#!/usr/bin/env bash
# Opens the Windows program's window under Wine on a virtual display, in the light and the dark
# appearance of the desktop, and takes a screenshot of each: OUT/window-light.png and
# OUT/window-dark.png. Fails when the window does not show, the program does not end by itself
# (--seconds) with status 0, or it leaves a crash.log.
# Usage: scripts/screenshot-windows.sh RELEASE_FOLDER [OUT]   (Wine prefix from WINEPREFIX)
set -euo pipefail
folder=$(cd "$1" && pwd)
mkdir -p "${2:-build/windows/screenshots}"
out=$(cd "${2:-build/windows/screenshots}" && pwd)
wine=${CORVANE_WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
export WINEDEBUG=-all

number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x960x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$number"' EXIT
for _ in $(seq 1 100); do
  [[ -s $number ]] && break
  sleep 0.1
done
export DISPLAY=:$(cat "$number")

# Chinese text in Wine's own parts (title bar, message boxes): link its UI fonts to a CJK font.
cat >"$folder/cjk-fonts.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]
"Tahoma"=hex(7):77,71,79,2d,6d,69,63,72,6f,68,65,69,2e,74,74,63,2c,57,65,6e,51,75,61,6e,59,69,20,4d,69,63,72,6f,20,48,65,69,00,00
"Microsoft Sans Serif"=hex(7):77,71,79,2d,6d,69,63,72,6f,68,65,69,2e,74,74,63,2c,57,65,6e,51,75,61,6e,59,69,20,4d,69,63,72,6f,20,48,65,69,00,00
REG
(cd "$folder" && timeout 120 "$wine" regedit /S cjk-fonts.reg >/dev/null 2>&1) || true
rm -f "$folder/cjk-fonts.reg"

status=0
for appearance in light dark; do
  light=1
  [[ $appearance == dark ]] && light=0
  timeout 120 "$wine" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' \
    /v AppsUseLightTheme /t REG_DWORD /d $light /f >/dev/null 2>&1
  # Wine tells running programs of the change a moment later; a window that is starting up as it
  # arrives spins and never shows (reproduced under Wine 8), so the change settles first.
  sleep 3
  rm -f "$folder/crash.log"
  # --seconds closes it; the limit is for a Wine that hangs.
  (cd "$folder" && exec timeout 120 "$wine" corvane.exe --seconds 15) >/dev/null 2>&1 &
  program=$!
  shown=0
  for _ in $(seq 1 150); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"Corvane v'; then
      shown=1
      break
    fi
    sleep 0.2
  done
  if ((shown)); then
    sleep 3 # let it finish painting
    import -display "$DISPLAY" -window root "$out/window-$appearance.png"
    echo "screenshot: $out/window-$appearance.png"
  else
    echo "the window did not show ($appearance)" >&2
    status=1
  fi
  wait $program || {
    echo "corvane.exe ended with status $? ($appearance)" >&2
    status=1
  }
  if [[ -e $folder/crash.log ]]; then
    echo "corvane.exe wrote crash.log ($appearance):" >&2
    cat "$folder/crash.log" >&2
    status=1
  fi
done
exit $status
