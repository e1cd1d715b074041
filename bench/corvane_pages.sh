#!/usr/bin/env bash
# Times Corvane itself (process start to exit) flashing a 64 KiB image on the simulated GD32E230
# over the SWD path (the bundled OpenOCD, CMSIS-DAP over TCP): a normal --flash against
# --flash --only-changed, what the page scripts' progress costs, and what Corvane adds to the
# OpenOCD run it starts. Prints a Markdown table of hyperfine medians.
#   bench/corvane_pages.sh BUILD_DIR BUNDLED_OPENOCD_PREFIX [RUNS]
# BUILD_DIR is a build configured with -DCORVANE_BENCH=ON in which corvane, page_script_line and
# gd32sim are built.
set -euo pipefail
build=$(realpath "$1")
bundled=$(realpath "$2")
runs=${3:-10}
cd "$(dirname "$0")/.."
src=$(pwd)
work=$(mktemp -d)
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

head -c 65536 /dev/urandom >"$work/old.bin"
cp "$work/old.bin" "$work/new.bin"
printf '\x5a' | dd of="$work/new.bin" bs=1 seek=$((10 * 1024 + 7)) conv=notrunc status=none
head -c 65536 /dev/zero | tr '\0' '\377' >"$work/blank.bin"

median() { python3 -c "import json,sys; print('%.3f' % json.load(open(sys.argv[1]))['results'][0]['median'])" "$1"; }

openocd="$bundled/bin/openocd"
scripts="$bundled/share/openocd/scripts"
cp "$work/blank.bin" "$work/flash.bin"
coproc SIM { "$build/tests/support/gd32sim/gd32sim" --port 0 --flash-file "$work/flash.bin" \
    --adapter cmsis-dap-tcp 2>/dev/null; }
sim_pid=$SIM_PID
read -r line <&"${SIM[0]}"
sed "s/@PORT@/${line#port }/" "$src/tests/support/gd32sim/sim-cmsis-dap-tcp.cfg.in" \
    >"$work/interface.cfg"

corvane="$build/src/corvane --openocd $openocd --scripts $scripts --interface $work/interface.cfg"
# The same OpenOCD runs without Corvane: the command a normal flash prints, and the page
# script as Corvane builds it, with 4 KiB progress blocks and with one block.
$corvane --json --flash "$work/new.bin" | python3 -c "
import json, shlex, sys
for line in sys.stdin:
    event = json.loads(line)
    if event['event'] == 'start':
        print(' '.join(shlex.quote(a) for a in event['command']))" >"$work/full-direct.sh"
for block in 4096 65536; do
    mkdir -p "$work/plan-$block"
    "$build/bench/page_script_line" "$openocd" "$scripts" "$work/interface.cfg" changed \
        "$work/new.bin" "$work/plan-$block" "$block" >"$work/changed-$block.sh"
done

# The simulator writes its flash back when a session ends: let it finish before the seed.
seed() { echo "sleep 0.3; cp $work/$1.bin $work/flash.bin"; }
time_it() { # label, seed, command
    local name
    name=$(echo "$1" | tr -c 'a-z0-9' '_')
    hyperfine -N --runs "$runs" --prepare "sh -c '$(seed "$2")'" --export-json "$work/$name.json" \
        "$3" >&2
    echo "| $1 | $(median "$work/$name.json") |"
}

echo "| run (64 KiB image, SWD) | median s |"
echo "|---|---|"
time_it "corvane --flash" new "$corvane --flash $work/new.bin"
time_it "corvane --flash --only-changed, image unchanged" new \
    "$corvane --flash $work/new.bin --only-changed"
time_it "corvane --flash --only-changed, one page changed" old \
    "$corvane --flash $work/new.bin --only-changed"
time_it "corvane --flash --only-changed, blank chip, text (stderr no terminal)" blank \
    "$corvane --flash $work/new.bin --only-changed"
time_it "corvane --flash --only-changed, blank chip, --json (progress events)" blank \
    "$corvane --json --flash $work/new.bin --only-changed"
time_it "OpenOCD alone: page script, blank chip, 4 KiB blocks" blank "sh $work/changed-4096.sh"
time_it "OpenOCD alone: page script, blank chip, one block" blank "sh $work/changed-65536.sh"
time_it "OpenOCD alone: page script, image unchanged, 4 KiB blocks" new "sh $work/changed-4096.sh"
time_it "OpenOCD alone: the command corvane --flash prints" new "sh $work/full-direct.sh"
