#!/usr/bin/env bash
# Times flashing a 64 KiB image on the simulated GD32E230 through the real OpenOCD, on both
# probe paths: the normal flash against programming only the changed pages, with and without
# progress blocks. Prints a Markdown table of hyperfine medians.
#   bench/pages.sh BUILD_DIR BUNDLED_OPENOCD_PREFIX [RUNS_JTAG] [RUNS_SWD]
# BUILD_DIR is a build configured with -DCORVANE_BENCH=ON in which page_script_line and gd32sim
# are built; the prefix is the bundled OpenOCD's (Debian's /usr/bin/openocd drives JTAG).
set -euo pipefail
build=$(realpath "$1")
bundled=$(realpath "$2")
runs_jtag=${3:-3}
runs_swd=${4:-10}
cd "$(dirname "$0")/.."
src=$(pwd)
work=$(mktemp -d)
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The old firmware, the new one (one byte changed in page 10) and an erased chip.
head -c 65536 /dev/urandom >"$work/old.bin"
cp "$work/old.bin" "$work/new.bin"
printf '\x5a' | dd of="$work/new.bin" bs=1 seek=$((10 * 1024 + 7)) conv=notrunc status=none
head -c 65536 /dev/zero | tr '\0' '\377' >"$work/blank.bin"

median() { python3 -c "import json,sys; print('%.3f' % json.load(open(sys.argv[1]))['results'][0]['median'])" "$1"; }

bench_path() { # name, adapter, OpenOCD, scripts, interface template, runs
    local name=$1 adapter=$2 openocd=$3 scripts=$4 template=$5 runs=$6
    local dir="$work/$name"
    mkdir -p "$dir"
    cp "$work/blank.bin" "$dir/flash.bin"
    coproc SIM { "$build/tests/support/gd32sim/gd32sim" --port 0 --flash-file "$dir/flash.bin" \
        --adapter "$adapter" 2>/dev/null; }
    sim_pid=$SIM_PID
    local line
    read -r line <&"${SIM[0]}"
    sed "s/@PORT@/${line#port }/" "$template" >"$dir/interface.cfg"

    local variant
    for variant in "full new" "changed new" "changed new 65536" "compare new"; do
        set -- $variant
        mkdir -p "$dir/plan-$1-${3:-blocks}"
        "$build/bench/page_script_line" "$openocd" "$scripts" "$dir/interface.cfg" "$1" \
            "$work/$2.bin" "$dir/plan-$1-${3:-blocks}" ${3:+"$3"} >"$dir/$1-${3:-blocks}.sh"
    done
    # The simulator writes its flash back when a session ends: let it finish before the seed.
    seed() { echo "sleep 0.3; cp $work/$1.bin $dir/flash.bin"; }
    time_it() { # label, seed, command file
        hyperfine -N --runs "$runs" --prepare "sh -c '$(seed "$2")'" --export-json "$dir/$1.json" \
            "sh $dir/$3.sh" >&2
        echo "| $name | $1 | $(median "$dir/$1.json") |"
    }
    time_it "full flash (write_image erase + verify_image)" old full-blocks
    time_it "only changed, image unchanged" new changed-blocks
    time_it "only changed, image unchanged, one block" new changed-65536
    time_it "only changed, one page changed" old changed-blocks
    time_it "only changed, blank chip, 4 KiB blocks" blank changed-blocks
    time_it "only changed, blank chip, one block" blank changed-65536
    time_it "compare, one page differs" old compare-blocks
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

echo "| path | operation (64 KiB image) | median s |"
echo "|---|---|---|"
bench_path jtag remote_bitbang /usr/bin/openocd /usr/share/openocd/scripts \
    "$src/tests/support/gd32sim/sim-interface.cfg.in" "$runs_jtag"
bench_path swd cmsis-dap-tcp "$bundled/bin/openocd" "$bundled/share/openocd/scripts" \
    "$src/tests/support/gd32sim/sim-cmsis-dap-tcp.cfg.in" "$runs_swd"
