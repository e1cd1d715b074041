#!/usr/bin/env bash
# Builds the third-party parts that Debian does not ship in the form Corvane needs, into a cache
# outside the work tree, one folder per part and version, so a changed version rebuilds and an
# unchanged one is reused at once:
#   openocd-linux   the bundled OpenOCD (third_party/openocd) for this machine, for the tests
#   openocd-win64   the same OpenOCD for Windows, static, with libusb, hidapi, jimtcl, libjaylink
#   qt-win64        Qt 6.4.2 qtbase for Windows as shared DLLs (Core, Gui, Widgets, Test)
# Windows parts use the posix-thread MinGW-w64 compilers. Sources of the libraries come from
# Debian's source packages (with Debian's patches applied), fetched through a private apt list so
# the machine's apt setup stays as it is.
#
# Usage: scripts/deps.sh PART...   (prints "PART=PREFIX" for each part on its last lines)
# CORVANE_DEPS_CACHE overrides the cache folder (default /var/cache/corvane).
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CORVANE_DEPS_CACHE:-/var/cache/corvane}
jobs=${CORVANE_DEPS_JOBS:-2}

QT_VERSION=6.4.2
OPENOCD_COMMIT=abbbc2e05e
OPENOCD_TARBALL=$root/third_party/openocd/openocd-$OPENOCD_COMMIT.tar.gz
LIBUSB_VERSION=1.0.26
HIDAPI_VERSION=0.13.1
JIMTCL_VERSION=0.81
LIBJAYLINK_VERSION=0.3.1
WIN_HOST=x86_64-w64-mingw32
with_jaylink=1

log() { printf '[deps %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# Runs "$@" with its output in $cache/logs, and says how long it took; on failure shows the
# end of that output.
timed() {
  local what=$1 start=$SECONDS
  shift
  local out=$cache/logs/${what//[^A-Za-z0-9.]/_}.log
  mkdir -p "$cache/logs"
  log "$what ..."
  if ! "$@" >"$out" 2>&1; then
    tail -n 40 "$out" >&2
    log "$what failed; the whole output is in $out"
    return 1
  fi
  log "$what: $((SECONDS - start)) s"
}

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get with a private source list of Debian's source packages, derived from the machine's
# own Debian entries (same mirrors, suites and keys), so nothing of the machine's apt changes.
private_apt() {
  local dir=$cache/apt
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/archives/partial"
  local src
  for src in /etc/apt/sources.list.d/*.sources; do
    [[ -f $src ]] || continue
    sed 's/^Types:.*/Types: deb-src/' "$src" >"$dir/sources.list.d/$(basename "$src")"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$dir/sources.list.d/list.list"
  fi
  apt-get -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources.list.d" \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache::Archives="$dir/archives" "$@"
}

apt_lists_ready=0
# Fetches and unpacks Debian's source package $1 (upstream version $2) into the cache, with
# Debian's patches applied; fails when the package cannot be fetched.
fetch_debian_source() {
  local pkg=$1 version=$2
  local work=$cache/src/$pkg-$version
  [[ -d $work/tree ]] && return 0
  if ((!apt_lists_ready)); then
    private_apt update -qq
    apt_lists_ready=1
  fi
  rm -rf "$work" && mkdir -p "$work/dl"
  (cd "$work/dl" && private_apt source --download-only -qq "$pkg" 2>&1) || return 1
  local dsc
  dsc=$(ls "$work/dl"/*.dsc)
  case $(basename "$dsc") in
    "${pkg}_$version"[-+~]* | "${pkg}_$version.dsc") ;;
    *) log "Debian's $pkg is $(basename "$dsc"), not $version: update the version here" && return 1 ;;
  esac
  dpkg-source --no-check -x "$dsc" "$work/tree" >/dev/null
}

# Copies the unpacked source of $1 (version $2) to $3, fetching it first.
debian_source() {
  fetch_debian_source "$1" "$2"
  rm -rf "$3" && mkdir -p "$(dirname "$3")"
  cp -a "$cache/src/$1-$2/tree" "$3"
}

finish() { touch "$1/.complete"; }
present() { [[ -f $1/.complete ]]; }

unpack_openocd() {
  local dest=$1
  (cd "$root/third_party/openocd" && sha256sum --quiet -c SHA256SUMS)
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$OPENOCD_TARBALL" -C "$dest" --strip-components=1
  (cd "$dest" && ./bootstrap nosubmodule >/dev/null 2>&1)
}

OPENOCD_ADAPTERS=(--enable-cmsis-dap --enable-cmsis-dap-v2 --enable-cmsis-dap-tcp
  --enable-remote-bitbang --enable-stlink --enable-jlink)
OPENOCD_OFF=(--disable-werror --disable-doxygen-html --disable-ftdi --disable-ftdi-cjtag
  --disable-usb-blaster-2 --disable-ti-icdi --disable-ulink --disable-angie --disable-ft232r
  --disable-vsllink --disable-xds110 --disable-osbdm --disable-opendous --disable-armjtagew
  --disable-rlink --disable-usbprog --disable-esp-usb-jtag --disable-nulink --disable-kitprog
  --disable-usb-blaster --disable-presto --disable-openjtag --disable-buspirate
  --disable-jtag_vpi --disable-vdebug --disable-jtag_dpi --disable-linuxgpiod
  --disable-sysfsgpio --disable-xlnx-pcie-xvc --disable-dummy --disable-rshim --disable-ch347
  --disable-dmem --disable-parport --disable-gw16012 --disable-cmsis-dap-v1-usb)

build_openocd_linux() {
  local prefix=$cache/openocd-$OPENOCD_COMMIT-linux
  if present "$prefix"; then echo "$prefix" && return; fi
  need_packages autoconf automake libtool pkg-config texinfo libjim-dev libjaylink-dev \
    libusb-1.0-0-dev libhidapi-dev
  local build=$cache/build/openocd-linux
  timed "OpenOCD $OPENOCD_COMMIT source" unpack_openocd "$build"
  (
    cd "$build"
    timed "OpenOCD for Linux: configure" ./configure --prefix="$prefix" \
      "${OPENOCD_ADAPTERS[@]}" --disable-werror
    timed "OpenOCD for Linux: build" make -j"$jobs"
    timed "OpenOCD for Linux: install" make install
  )
  rm -rf "$build"
  finish "$prefix"
  echo "$prefix"
}

# Static Windows libraries for OpenOCD, in one prefix with their pkg-config files.
build_win_libraries() {
  local prefix=$1 build=$cache/build/win-libs
  mkdir -p "$build"
  local cross=(--host=$WIN_HOST --prefix="$prefix" --enable-static --disable-shared)
  export CC=$WIN_HOST-gcc-posix CXX=$WIN_HOST-g++-posix AR=$WIN_HOST-ar RANLIB=$WIN_HOST-ranlib
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=

  debian_source libusb-1.0 "$LIBUSB_VERSION" "$build/libusb"
  (cd "$build/libusb" && timed "libusb $LIBUSB_VERSION" \
    sh -c "./configure -q ${cross[*]} && make -s -j$jobs && make -s install")

  debian_source hidapi "$HIDAPI_VERSION" "$build/hidapi"
  timed "hidapi $HIDAPI_VERSION" sh -c "cmake -S '$build/hidapi' -B '$build/hidapi/b' -G Ninja \
      -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC -DCMAKE_RC_COMPILER=$WIN_HOST-windres \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX='$prefix' &&
    cmake --build '$build/hidapi/b' && cmake --install '$build/hidapi/b'"

  debian_source jimtcl "$JIMTCL_VERSION" "$build/jimtcl"
  # jimtcl's configure builds a small host Tcl first, with the host's compiler.
  (cd "$build/jimtcl" && timed "jimtcl $JIMTCL_VERSION" sh -c "CC_FOR_BUILD=cc ./configure \
      --host=$WIN_HOST --prefix='$prefix' --disable-docs --without-ext=readline,sqlite3,ssl,zlib \
      --disable-ssl && make -s -j$jobs libjim.a && make -s install")

  if ((with_jaylink)); then
    debian_source libjaylink "$LIBJAYLINK_VERSION" "$build/libjaylink"
    (cd "$build/libjaylink" && timed "libjaylink $LIBJAYLINK_VERSION" \
      sh -c "{ [ -x configure ] || ./autogen.sh; } && ./configure -q ${cross[*]} &&
        make -s -j$jobs && make -s install")
  fi
  rm -rf "$build"
}

build_openocd_win64() {
  local prefix=$cache/openocd-$OPENOCD_COMMIT-win64
  if present "$prefix"; then echo "$prefix" && return; fi
  need_packages g++-mingw-w64-x86-64-posix autoconf automake libtool pkg-config texinfo dpkg-dev \
    cmake ninja-build
  # J-Link support needs libjaylink's source; where Debian's cannot be fetched, OpenOCD is built
  # without it and says so, rather than not at all.
  local jaylink=jaylink$LIBJAYLINK_VERSION jlink=--enable-jlink
  if ! fetch_debian_source libjaylink "$LIBJAYLINK_VERSION" >&2; then
    log "WARNING: libjaylink $LIBJAYLINK_VERSION source not available: OpenOCD for Windows without J-Link"
    with_jaylink=0 jaylink=nojaylink jlink=--disable-jlink
  fi
  local libs=$cache/win64-libs-usb$LIBUSB_VERSION-hid$HIDAPI_VERSION-jim$JIMTCL_VERSION-$jaylink
  if ! present "$libs"; then
    rm -rf "$libs"
    (build_win_libraries "$libs")
    finish "$libs"
  fi
  local build=$cache/build/openocd-win64
  timed "OpenOCD $OPENOCD_COMMIT source" unpack_openocd "$build"
  (
    cd "$build"
    export PKG_CONFIG_LIBDIR=$libs/lib/pkgconfig PKG_CONFIG_PATH=
    timed "OpenOCD for Windows: configure" ./configure -q --host=$WIN_HOST --prefix="$prefix" \
      CC=$WIN_HOST-gcc-posix CPPFLAGS="-I$libs/include" LDFLAGS="-static -L$libs/lib" \
      "${OPENOCD_ADAPTERS[@]}" "${OPENOCD_OFF[@]}" "$jlink"
    timed "OpenOCD for Windows: build" make -s -j"$jobs"
    timed "OpenOCD for Windows: install" make -s install-strip
  )
  copy_openocd_licences "$prefix/licenses"
  rm -rf "$build"
  finish "$prefix"
  echo "$prefix"
}

# OpenOCD's licence texts, and those of the libraries linked into it.
copy_openocd_licences() {
  local dest=$1
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$OPENOCD_TARBALL" -C "$dest" --strip-components=1 \
    "openocd-$OPENOCD_COMMIT/COPYING" "openocd-$OPENOCD_COMMIT/LICENSES"
  copy_library_licences "$dest"
}

# Each library's licence text, as its Debian source package records it.
copy_library_licences() {
  local dest=$1 pkg
  local pkgs=(libusb-1.0:$LIBUSB_VERSION hidapi:$HIDAPI_VERSION jimtcl:$JIMTCL_VERSION)
  ((with_jaylink)) && pkgs+=(libjaylink:$LIBJAYLINK_VERSION)
  for pkg in "${pkgs[@]}"; do
    local name=${pkg%%:*} version=${pkg#*:}
    local tree=$cache/src/$name-$version/tree
    cp "$tree/debian/copyright" "$dest/$name-copyright"
    for f in COPYING LICENSE LICENSE.txt LICENSE-bsd.txt LICENSE-gpl3.txt LICENSE-orig.txt; do
      if [[ -f $tree/$f ]]; then cp "$tree/$f" "$dest/$name-$f"; fi
    done
  done
}

build_qt_win64() {
  local prefix=$cache/qt-$QT_VERSION-win64
  if present "$prefix"; then echo "$prefix" && return; fi
  need_packages g++-mingw-w64-x86-64-posix qt6-base-dev-tools cmake ninja-build dpkg-dev
  local build=$cache/build/qt-win64
  debian_source qt6-base "$QT_VERSION" "$build/src"
  local toolchain=$build/toolchain.cmake
  cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $WIN_HOST-gcc-posix)
set(CMAKE_CXX_COMPILER $WIN_HOST-g++-posix)
set(CMAKE_RC_COMPILER $WIN_HOST-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$WIN_HOST $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  # Debian's source drops 3rdparty/wintab, and MinGW has no wintab.h: no tablet events.
  timed "Qt $QT_VERSION for Windows: configure" cmake -S "$build/src" -B "$build/b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_dbus=OFF -DFEATURE_icu=OFF \
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_libpng=OFF -DFEATURE_system_libjpeg=OFF \
    -DFEATURE_sql_sqlite=OFF
  timed "Qt $QT_VERSION for Windows: build" cmake --build "$build/b" -j "$jobs"
  timed "Qt $QT_VERSION for Windows: install" cmake --install "$build/b"
  # The MinGW runtime Qt's DLLs use, beside them, so programs run from the prefix find it.
  local dll
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$($WIN_HOST-g++-posix -print-file-name=$dll)" "$prefix/bin/"
  done
  mkdir -p "$prefix/licenses"
  cp "$build/src/LICENSES/"* "$prefix/licenses/" 2>/dev/null || true
  cp "$build/src/debian/copyright" "$prefix/licenses/qt6-base-copyright"
  rm -rf "$build"
  finish "$prefix"
  echo "$prefix"
}

mkdir -p "$cache"
(($#)) || {
  echo "usage: $0 openocd-linux|openocd-win64|qt-win64..." >&2
  exit 2
}
results=()
for part in "$@"; do
  # One build of a part at a time: a second run waits for it, then finds the part made.
  exec {lock}>"$cache/.lock-$part"
  flock "$lock"
  case $part in
    openocd-linux) results+=("$part=$(build_openocd_linux)") ;;
    openocd-win64) results+=("$part=$(build_openocd_win64)") ;;
    qt-win64) results+=("$part=$(build_qt_win64)") ;;
    *) echo "unknown part: $part" >&2 && exit 2 ;;
  esac
  exec {lock}>&- # the next part is locked on its own
done
printf '%s\n' "${results[@]}"
