#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers (Intel HEX, S-records, ELF, numeric text, settings
# file) with clang under AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a
# bounded time from the seed corpus in tests/fuzz/corpus/. A finding stops the script with a
# failure and leaves the input under build/fuzz/artifacts/; turn it into a test case.
# Usage: scripts/fuzz.sh [seconds per target]   (60 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CORVANE_FUZZ=1 scripts/setup.sh >&2
out=build/fuzz
mkdir -p "$out/artifacts"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=all -Isrc)
# Each library source is compiled once, instrumented for the fuzzer, and linked where needed.
objects() { # sources -> their object files
  for src in "$@"; do echo "$out/obj/$(basename "${src%.cpp}").o"; done
}
library=(src/common/text.cpp src/common/file_io.cpp src/common/platform.cpp src/common/cause.cpp
         src/fw_image/image.cpp src/fw_image/image_read.cpp src/fw_image/parse_int.cpp
         src/fw_image/chip.cpp src/config/config.cpp)
mkdir -p "$out/obj"
# Two compilers at a time; every one is waited for by its id, so a failed compile stops the
# script even when it ended before the others (a stale object would be linked otherwise).
pids=()
for src in "${library[@]}"; do
  if ((${#pids[@]} >= 2)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
  clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$(objects "$src")" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
for target in hex srec elf parse_int settings; do
  # shellcheck disable=SC2046 # one object file a word
  clang++ "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/${target}_fuzz.cpp" \
    $(objects "${library[@]}") -lfmt -o "$out/${target}_fuzz"
done

for target in hex srec elf parse_int settings; do
  # New inputs go to the first directory, so the seeds in the tree stay as they are.
  mkdir -p "$out/corpus/$target"
  echo "== $target: ${seconds} s" >&2
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/${target}-" \
    "$out/corpus/$target" "tests/fuzz/corpus/$target"
done
