#!/usr/bin/env bash
# Builds Corvane in release mode and measures it against what a user would otherwise run, in
# one run: prints the table and writes it to bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
CORVANE_BENCH=1 scripts/setup.sh >&2
cmake --preset release -DCORVANE_BENCH=ON -DCORVANE_GUI=ON >/dev/null
cmake --build --preset release >&2
build=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Inputs: a 64 KiB image to pad, an 8 KiB bootloader and a 48 KiB application to merge.
head -c 65536 /dev/urandom >"$work/fw.bin"
head -c 8192 /dev/urandom >"$work/bl.bin"
head -c 49152 /dev/urandom >"$work/app.bin"
# A program directory whose bundled OpenOCD is the stand-in, told to exit at once.
prog="$work/prog"
mkdir -p "$prog/toolchain/openocd/bin" "$prog/toolchain/openocd/openocd/scripts"
cp "$build/src/corvane" "$prog/"
cp "$build/tests/standin_openocd" "$prog/toolchain/openocd/bin/openocd.exe"
echo "exit 0" >"$prog/toolchain/openocd/bin/standin.txt"
ocd="$prog/toolchain/openocd/bin/openocd.exe"

measure() { # name, then the commands to time
    local name=$1
    shift
    hyperfine -N --warmup 5 --min-runs 40 --export-json "$work/$name.json" "$@" >&2
}
measure pad "$prog/corvane --pad $work/fw.bin -o $work/pad-out.bin" "cp $work/fw.bin $work/cp-out.bin"
measure merge "$prog/corvane --merge $work/bl.bin $work/app.bin -o $work/merge-out.bin" \
    "srec_cat ( $work/bl.bin -binary $work/app.bin -binary -offset 0x2000 -generate 0xFFFC 0x10000 -constant-l-e 0xEEEEEEEE 4 ) -fill 0xFF 0x0000 0x10000 -o $work/srec-out.bin -binary"
cmp "$work/merge-out.bin" "$work/srec-out.bin" # both must have made the same image
# A 1 MiB application as Intel HEX (16 bytes a record, as linkers write it), merged into a
# 1088 KiB image: reading and merging against copying the HEX file and against srec_cat.
head -c 1048576 /dev/urandom >"$work/app1m.bin"
srec_cat "$work/app1m.bin" -binary -offset 0x08002000 -o "$work/app1m.hex" -intel -obs=16
measure hex_merge \
    "$prog/corvane --merge $work/bl.bin $work/app1m.hex --flash-size 0x110000 --flag-addr 0x0810FFFC -o $work/hex-merge-out.bin" \
    "cp $work/app1m.hex $work/cp-out.hex" \
    "srec_cat ( $work/bl.bin -binary $work/app1m.hex -intel -offset -0x08000000 -generate 0x10FFFC 0x110000 -constant-l-e 0xEEEEEEEE 4 ) -fill 0xFF 0x0000 0x110000 -o $work/srec-hex-out.bin -binary"
cmp "$work/hex-merge-out.bin" "$work/srec-hex-out.bin"
# The system's Python, not a version manager's shim in front of it.
python=$(command -v /usr/bin/python3 || command -v python3)
measure help "$prog/corvane --help" "true" "$python -c pass"
measure detect "$prog/corvane --detect" \
    "$ocd -s $prog/toolchain/openocd/openocd/scripts -f interface/cmsis-dap.cfg -f target/gd32e23x.cfg -c 'adapter speed 4000' -c 'init; reset halt; flash list; exit'"
# Where the detect overhead goes: the same run with /bin/true as OpenOCD.
measure detect_true "$prog/corvane --detect --openocd /bin/true --scripts $work" "/bin/true"

# The job reader's rate as the command line prints it: 200 000 OpenOCD lines through corvane to
# a pipe, as text and as JSON events.
burst="$work/burst"
mkdir -p "$burst/toolchain/openocd/bin" "$burst/toolchain/openocd/openocd/scripts"
cp "$build/src/corvane" "$burst/"
cp "$build/tests/standin_openocd" "$burst/toolchain/openocd/bin/openocd.exe"
printf 'burst 200000\nexit 0\n' >"$burst/toolchain/openocd/bin/standin.txt"
measure output "$burst/corvane --reset" "$burst/corvane --reset --json"

"$build/bench/line_throughput" --benchmark_format=json --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true >"$work/lines.json"
window_json=""
if [[ -x "$build/bench/window_bench" ]]; then
    QT_QPA_PLATFORM=offscreen "$build/bench/window_bench" >"$work/window.json"
    window_json="$work/window.json"
fi

python3 bench/report.py "$work" "$window_json" | tee bench/RESULTS.md
