#!/usr/bin/env bash
# Starts a Windows test program under Wine for CTest: wine-start.sh WINE PROGRAM [ARG...].
# Now and then Wine's loader dies before the program's main runs: it fails within moments and
# nothing at all is printed (a test program prints its first line before any test runs). Only
# then is the program started again, at most twice more, and that is said on stderr; a program
# that printed anything ran, and its status stands as it is.
set -uo pipefail
wine=$1
shift
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  # Files, not pipes: a Wine service the program brings up may keep a pipe open after it ends.
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if ((status == 0)) || [[ -s $out || -s $err ]] || ((attempt == 3)); then
    break
  fi
  echo "wine-start.sh: $1 did not start under Wine (status $status, no output); starting it again" >&2
done
cat "$out"
cat "$err" >&2
exit "$status"
