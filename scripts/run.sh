#!/usr/bin/env bash
# Installs what is missing, builds Corvane (release) and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release --target corvane >&2
exec build/release/src/corvane "$@"
