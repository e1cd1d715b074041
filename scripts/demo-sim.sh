#!/usr/bin/env bash
# Starts the simulated GD32E230 and tells how to point Corvane at it, so every device
# operation can be tried without a board. Ctrl-C stops it; its flash is kept in
# build/sim-demo/flash.bin between runs.
# Usage: scripts/demo-sim.sh [gd32sim options]   e.g. --adapter cmsis-dap-tcp --flash-kib 16
#   (--adapter cmsis-dap-tcp is SWD through a simulated CMSIS-DAP probe, with the bundled
#   OpenOCD; the default is JTAG over remote_bitbang with the system's OpenOCD)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset dev >/dev/null
cmake --build --preset dev --target gd32sim corvane >&2
demo="$PWD/build/sim-demo"
mkdir -p "$demo"
template=tests/support/gd32sim/sim-interface.cfg.in
openocd=$(command -v openocd)
scripts=/usr/share/openocd/scripts
if [[ " $* " == *" cmsis-dap-tcp "* || " $* " == *"=cmsis-dap-tcp "* ]]; then
  template=tests/support/gd32sim/sim-cmsis-dap-tcp.cfg.in
  prefix=$(scripts/deps.sh openocd-linux | sed -n 's/^openocd-linux=//p')
  openocd=$prefix/bin/openocd
  scripts=$prefix/share/openocd/scripts
fi
# A flash file of another size than the one asked for is refused: start afresh then.
coproc SIM { exec build/dev/tests/support/gd32sim/gd32sim --port 0 --flash-file "$demo/flash.bin" "$@"; }
read -r _ port <&"${SIM[0]}" || { echo "gd32sim did not start (a flash file of another size? remove $demo/flash.bin)" >&2; exit 1; }
sed "s/@PORT@/$port/g" "$template" >"$demo/sim-interface.cfg"
cat <<MSG
Simulated GD32E230 listening on 127.0.0.1:$port (flash kept in $demo/flash.bin).

Command line:
  build/dev/src/corvane --detect --openocd $openocd --scripts $scripts --interface $demo/sim-interface.cfg
  build/dev/src/corvane --flash app.bin --openocd $openocd --scripts $scripts --interface $demo/sim-interface.cfg
  (likewise --erase, --read dump.bin, --reset)

Window (build/dev/src/corvane without arguments):
  OpenOCD 路径 = $openocd, 脚本目录 = $scripts,
  烧录器 = Custom, Interface = $demo/sim-interface.cfg, then use the buttons.

Keep images at 4 KiB or so over JTAG: OpenOCD's bit-banging adapter writes about 5 KiB/s.
Press Ctrl-C to stop the simulator.
MSG
trap 'kill "$SIM_PID" 2>/dev/null' INT TERM EXIT
wait "$SIM_PID"
