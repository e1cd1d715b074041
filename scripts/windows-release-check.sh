#!/usr/bin/env bash
# Uses an unpacked Windows release folder under Wine as a user would, and fails on anything a
# user would call broken:
#   - the folder holds what the README's "Release folder" lists;
#   - corvane.com --version prints the bundled OpenOCD's version, found without --openocd;
#   - the window opens on a virtual display in both appearances with no crash.log
#     (scripts/screenshot-windows.sh; the pictures go to build/windows/screenshots);
#   - the bundled OpenOCD knows every adapter the probe table offers (J-Link, CMSIS-DAP,
#     ST-Link, remote_bitbang): each gets as far as looking for its probe;
#   - end to end: the bundled OpenOCD, started by corvane.com, reaches the simulated chip on
#     this machine: detect, flash a BIN, a HEX and an ELF (each read back and compared), erase,
#     reset, all with status 0 and the right bytes; one board through the production station,
#     which keeps its OpenOCD open and asks it over a loopback port.
# Usage: GD32SIM=path/to/gd32sim scripts/windows-release-check.sh RELEASE_FOLDER
# (the simulator built for this machine; the Wine prefix from WINEPREFIX)
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$(cd "$1" && pwd)
wine=${CORVANE_WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
export WINEDEBUG=-all
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "passed: $*"; }
# Every Wine call has a time limit: a hung Wine must fail the check, not hold CI until its end.
limit=300

# --- layout ----------------------------------------------------------------------------------
for f in corvane.exe corvane.com corvane_window.dll _internal/logo_flash.ico Qt6Core.dll \
  Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll toolchain/openocd/bin/openocd.exe \
  toolchain/openocd/openocd/scripts/interface/cmsis-dap.cfg \
  toolchain/openocd/openocd/scripts/interface/cmsis-dap-tcp.cfg \
  toolchain/openocd/openocd/scripts/target/gigadevice/gd32e23x.cfg licenses/SOURCES.txt \
  licenses/openocd/libjaylink-COPYING translations/qtbase_zh_CN.qm; do
  [[ -e $folder/$f ]] || fail "the release has no $f"
done
((failures)) || pass "release layout"

# --- the window --------------------------------------------------------------------------------
if scripts/screenshot-windows.sh "$folder" build/windows/screenshots; then
  pass "window in both appearances (build/windows/screenshots)"
else
  fail "the window did not open in both appearances"
fi

# --- the bundled OpenOCD's adapters ---------------------------------------------------------
# With no probe attached each driver stops where it looks for one; a driver left out of the
# build stops earlier, at "The specified debug interface was not found".
openocd=$folder/toolchain/openocd/bin/openocd.exe
for driver_and_words in "jlink|No J-Link device found" "cmsis-dap|CMSIS-DAP" \
  "st-link|open failed" "remote_bitbang|host/socket not specified"; do
  driver=${driver_and_words%%|*} words=${driver_and_words#*|}
  said=$(timeout "$limit" "$wine" "$openocd" -c "adapter driver $driver" -c "transport select swd" \
    -c "adapter speed 1000" -c init -c shutdown 2>&1 </dev/null | tr -d '\r' || true)
  if grep -q 'specified debug interface was not found' <<<"$said" || ! grep -qF "$words" <<<"$said"; then
    fail "the bundled OpenOCD's $driver adapter: $(tail -n 3 <<<"$said")"
  else
    pass "the bundled OpenOCD has the $driver adapter"
  fi
done

# --- end to end against the simulated chip -----------------------------------------------------
work=$folder/"测试 e2e"
mkdir -p "$work"
sim_log=$work/sim.log
coproc SIM { exec "${GD32SIM:?GD32SIM names the simulator program}" --adapter cmsis-dap-tcp \
  --port 0 --flash-file "$work/flash.bin" 2>"$sim_log"; }
trap 'kill "$SIM_PID" 2>/dev/null || true' EXIT
read -r _ port <&"${SIM[0]}"
sed "s/@PORT@/$port/g" tests/support/gd32sim/sim-cmsis-dap-tcp.cfg.in >"$work/sim.cfg"

python3 - "$work" <<'PY'
# A BIN, an Intel HEX and an ELF of distinct bytes at distinct addresses, with the flash image
# each must leave behind.
import struct, sys, pathlib
work = pathlib.Path(sys.argv[1])
def payload(n, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))
bin_data, hex_data, elf_data = payload(512, 1), payload(384, 2), payload(256, 3)
(work / "app.bin").write_bytes(bin_data)
def hex_file(addr, data):
    def rec(kind, a, body):
        raw = bytes([len(body), (a >> 8) & 0xFF, a & 0xFF, kind]) + body
        return ":" + raw.hex().upper() + "%02X" % ((-sum(raw)) & 0xFF) + "\n"
    out = rec(4, 0, struct.pack(">H", addr >> 16))
    for i in range(0, len(data), 16):
        out += rec(0, (addr + i) & 0xFFFF, data[i:i + 16])
    return out + rec(1, 0, b"")
(work / "app.hex").write_text(hex_file(0x08000400, hex_data))
def elf_file(addr, data):
    ehdr = struct.pack("<4sBBBB8xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 2, 40, 1, addr,
                       52, 0, 0x05000200, 52, 32, 1, 0, 0, 0)
    phdr = struct.pack("<IIIIIIII", 1, 84, addr, addr, len(data), len(data), 5, 4)
    return ehdr + phdr + data
(work / "app.elf").write_bytes(elf_file(0x08000800, elf_data))
(work / "hex.expect").write_bytes(hex_data)
(work / "elf.expect").write_bytes(elf_data)
PY

# The interface file as a Windows user names it: a drive path with Chinese and blanks in it.
interface="Z:${work//\//\\}\\sim.cfg"
corvane() {
  (cd "$work" && timeout "$limit" "$wine" ../corvane.com "$@" --interface "$interface" --flash-size 0x1000 \
    >>"$work/run.log" 2>&1)
}
check_dump() { # FILE OFFSET LENGTH: the dump holds FILE's bytes at OFFSET
  cmp -s -n "$3" "$work/$1" <(tail -c +"$(($2 + 1))" "$work/dump.bin")
}
run_step() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what (see $work/run.log)"; fi
}
run_step "detect" corvane --detect
run_step "erase" corvane --erase
run_step "flash BIN" corvane --flash app.bin --base 0x08000000 --no-reset
run_step "flash HEX" corvane --flash app.hex --no-erase --no-reset
run_step "flash ELF" corvane --flash app.elf --no-erase --no-reset
run_step "read" corvane --read dump.bin
run_step "BIN bytes read back" check_dump app.bin 0 512
run_step "HEX bytes read back" check_dump hex.expect 0x400 384
run_step "ELF bytes read back" check_dump elf.expect 0x800 256
run_step "reset" corvane --reset
run_step "erase after use" corvane --erase
run_step "read after erase" corvane --read erased.bin
run_step "erased flash reads 0xFF" cmp -s -n 4096 "$work/erased.bin" <(head -c 4096 /dev/zero | tr '\0' '\377')

# The production station keeps one OpenOCD open for the probe and asks it over its Tcl server
# on a loopback port: one board through it, with its row in the log.
station() {
  (cd "$work" && timeout "$limit" "$wine" ../corvane.com --production app.bin --base 0x08000000 \
    --count 1 --log boards.csv --interface "$interface" >>"$work/run.log" 2>&1)
}
run_step "production: one board through a kept-open OpenOCD" station
run_step "production: the board's PASS row in the log" grep -q ',PASS,' "$work/boards.csv"

# --- the command line finds its own OpenOCD --------------------------------------------------
version=$(cd "$folder" && timeout "$limit" "$wine" corvane.com --version 2>&1 </dev/null | tr -d '\r' || true)
if grep -q '^Open On-Chip Debugger 0.12.0+dev' <<<"$version"; then
  pass "corvane.com --version: $(grep '^Open On-Chip' <<<"$version")"
else
  fail "corvane.com --version printed: $version"
fi

if ((failures)); then
  echo "--- corvane output ---" >&2
  tail -n 60 "$work/run.log" >&2
  echo "$failures check(s) of the Windows release failed" >&2
  exit 1
fi
echo "The Windows release passed every check"
