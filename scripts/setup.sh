#!/usr/bin/env bash
# Installs the Debian packages Corvane needs to build, test and benchmark. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libfmt-dev nlohmann-json3-dev libcli11-dev libsqlite3-dev
  # the probe listing (--list-probes, the window's probe drop-down)
  libusb-1.0-0-dev libhidapi-dev
  qt6-base-dev libgl-dev qt6-translations-l10n
  libgtest-dev libgmock-dev libbenchmark-dev
  openocd
  fonts-wqy-microhei
  # the Y-Modem tests: linked pseudo-terminals and lrzsz's rb as a standard receiver
  socat lrzsz
  # the bundled OpenOCD that the SWD end-to-end tests run (scripts/deps.sh openocd-linux)
  autoconf automake libtool texinfo libjim-dev libjaylink-dev
)
if [[ "${CORVANE_WINDOWS:-}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine64 googletest qt6-base-dev-tools
    tcl dpkg-dev xvfb xauth x11-utils imagemagick zip unzip)
fi
if [[ "${CORVANE_FUZZ:-}" == 1 ]]; then
  packages+=(clang libclang-rt-dev)
fi
if [[ "${CORVANE_BENCH:-}" == 1 ]]; then
  packages+=(hyperfine srecord python3)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
