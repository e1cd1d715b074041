#!/usr/bin/env bash
# Builds the third-party parts that Debian does not ship in the form Corvane needs, into a cache
# outside the work tree:
#   openocd-linux   the bundled OpenOCD (third_party/openocd) for this machine, for the tests
#   openocd-win64   the same OpenOCD for Windows, static, with libusb, hidapi, jimtcl, libjaylink
#   qt-win64        Qt 6.4.2 qtbase for Windows as shared DLLs (Core, Gui, Widgets, Test)
#   sqlite-win64    SQLite for Windows as a static library (the production ledger)
#   usb-win64       OpenOCD's static libusb and hidapi for Windows (with jimtcl and libjaylink),
#                   which Corvane links to list the attached probes
# Each part's folder is named after a hash of everything that goes into it (source checksums,
# Debian versions, flags and the shell functions that build it), so any change rebuilds that part
# and what depends on it, and nothing else. A part is built into a staging folder and renamed into
# place when complete; a half-built part is never taken.
# Windows parts use the posix-thread MinGW-w64 compilers. Sources of the libraries come from
# Debian's source packages (with Debian's patches applied), fetched through a private apt list so
# the machine's apt setup stays as it is; libjaylink, which that mirror lacks, is vendored.
#
# Usage: scripts/deps.sh PART...
# Standard output carries only the results, one "PART=PREFIX" line per part; every step's own
# output goes to its log in the cache, and progress to standard error.
# CORVANE_DEPS_CACHE overrides the cache folder (default /var/cache/corvane).
set -euo pipefail
shopt -s inherit_errexit
# Nothing a step prints may reach the results: callers read standard output as PART=PREFIX.
exec {results_fd}>&1 1>&2
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${CORVANE_DEPS_CACHE:-/var/cache/corvane}
jobs=${CORVANE_DEPS_JOBS:-2}

QT_VERSION=6.4.2
QT_DEBIAN=6.4.2+dfsg-10
OPENOCD_COMMIT=abbbc2e05e
OPENOCD_TARBALL=$root/third_party/openocd/openocd-$OPENOCD_COMMIT.tar.gz
LIBJAYLINK_COMMIT=5699ab7
LIBJAYLINK_TARBALL=$root/third_party/libjaylink/libjaylink-$LIBJAYLINK_COMMIT.tar.gz
OPENOCD_SUMS=$root/third_party/openocd/SHA256SUMS
LIBJAYLINK_SUMS=$root/third_party/libjaylink/SHA256SUMS
LIBUSB_DEBIAN=2:1.0.26-1
HIDAPI_DEBIAN=0.13.1-1
JIMTCL_DEBIAN=0.81+dfsg0-2
SQLITE_DEBIAN=3.40.1-2+deb12u2
WIN_HOST=x86_64-w64-mingw32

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
# Fetches and unpacks Debian's source package $1 at exactly Debian version $2 (with its epoch,
# if it has one) into the cache,
# with Debian's patches applied; fails when that version cannot be fetched. The tree counts as
# there only once it is whole.
fetch_debian_source() {
  local pkg=$1 version=$2
  local work=$cache/src/$pkg-$version
  [[ -f $work/.complete ]] && return 0
  if ((!apt_lists_ready)); then
    private_apt update -qq
    apt_lists_ready=1
  fi
  rm -rf "$work" && mkdir -p "$work/dl"
  if ! (cd "$work/dl" && private_apt source --download-only -qq "$pkg=$version"); then
    log "Debian's $pkg $version cannot be fetched (a newer revision may have replaced it: update the version here)"
    return 1
  fi
  # The file names leave out the epoch ("2:" of libusb's "2:1.0.26-1").
  dpkg-source --no-check -x "$work/dl/${pkg}_${version#*:}.dsc" "$work/tree" >/dev/null
  touch "$work/.complete"
}

# Copies the unpacked source of Debian's $1 (version $2) to $3, fetching it first.
debian_source() {
  fetch_debian_source "$1" "$2"
  rm -rf "$3" && mkdir -p "$(dirname "$3")"
  cp -a "$cache/src/$1-$2/tree" "$3"
}

# Unpacks a vendored tarball ($1, checked against the SHA256SUMS beside it) into $2.
unpack_vendored() {
  local tarball=$1 dest=$2
  (cd "$(dirname "$tarball")" && sha256sum --quiet -c SHA256SUMS)
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$tarball" -C "$dest" --strip-components=1
}

unpack_openocd() {
  unpack_vendored "$OPENOCD_TARBALL" "$1"
  (cd "$1" && ./bootstrap nosubmodule >/dev/null 2>&1)
}

# The cache folder of a part: its name, then a hash of its inputs ($@: the functions that build
# it and the variables they read, by name; files, such as a vendored tarball's checksums, by
# path; or any other text).
keyed_prefix() {
  local part=$1 name hash
  shift
  hash=$(
    for name in "$@"; do
      if declare -F "$name" >/dev/null; then
        declare -f "$name"
      elif declare -p "$name" >/dev/null 2>&1; then
        declare -p "$name"
      elif [[ -f $name ]]; then
        cat "$name"
      else
        printf '%s\n' "$name"
      fi
    done
  )
  printf '%s/%s-%s\n' "$cache" "$part" "$(sha256sum <<<"$hash" | cut -c1-16)"
}

present() { [[ -f $1/.complete ]]; }

# Runs "$@" (an install under $prefix that honours DESTDIR) into a fresh staging folder, then
# renames the staged prefix into place and marks it complete.
install_staged() {
  local prefix=$1 stage=$1.stage
  shift
  rm -rf "$stage" "$prefix"
  DESTDIR=$stage "$@"
  mv "$stage$prefix" "$prefix"
  rm -rf "$stage"
  touch "$prefix/.complete"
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

# A bundled OpenOCD without an adapter the probe table offers is a broken release, whatever
# configure concluded: each one is checked in its summary (the log of the configure step $1).
require_adapters() {
  local summary=$cache/logs/${1//[^A-Za-z0-9.]/_}.log adapter
  for adapter in 'CMSIS-DAP v1 compliant dongle \(HID\)' 'CMSIS-DAP v2 compliant dongle \(USB bulk\)' \
    'CMSIS-DAP v2 compliant dongle \(TCP\)' 'SEGGER J-Link Programmer' 'ST-Link Programmer' \
    'Remote Bitbang driver'; do
    if ! grep -E "^$adapter +yes" "$summary" >/dev/null; then
      log "OpenOCD was configured without '$adapter' (see $summary)"
      return 1
    fi
  done
}

openocd_linux() {
  need_packages autoconf automake libtool pkg-config texinfo libjim-dev libjaylink-dev \
    libusb-1.0-0-dev libhidapi-dev
  local prefix=$1 build=$cache/build/openocd-linux
  timed "OpenOCD $OPENOCD_COMMIT source" unpack_openocd "$build"
  (
    cd "$build"
    timed "OpenOCD for Linux: configure" ./configure --prefix="$prefix" \
      "${OPENOCD_ADAPTERS[@]}" --disable-werror
    require_adapters "OpenOCD for Linux: configure"
    timed "OpenOCD for Linux: build" make -j"$jobs"
    install_staged "$prefix" timed "OpenOCD for Linux: install" make install
  )
  rm -rf "$build"
}

build_openocd_linux() {
  local prefix
  prefix=$(keyed_prefix openocd-linux openocd_linux install_staged require_adapters \
    unpack_openocd unpack_vendored OPENOCD_COMMIT OPENOCD_ADAPTERS "$OPENOCD_SUMS")
  present "$prefix" || openocd_linux "$prefix"
  result=$prefix
}

# Static Windows libraries for OpenOCD, in one prefix with their pkg-config files.
win_libraries() {
  local prefix=$1 build=$cache/build/win-libs
  rm -rf "$prefix" "$build" && mkdir -p "$build"
  local cross=(--host=$WIN_HOST --prefix="$prefix" --enable-static --disable-shared)
  export CC=$WIN_HOST-gcc-posix CXX=$WIN_HOST-g++-posix AR=$WIN_HOST-ar RANLIB=$WIN_HOST-ranlib
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=

  debian_source libusb-1.0 "$LIBUSB_DEBIAN" "$build/libusb"
  (cd "$build/libusb" && timed "libusb $LIBUSB_DEBIAN" \
    sh -c "./configure -q ${cross[*]} && make -s -j$jobs && make -s install")

  debian_source hidapi "$HIDAPI_DEBIAN" "$build/hidapi"
  timed "hidapi $HIDAPI_DEBIAN" sh -c "cmake -S '$build/hidapi' -B '$build/hidapi/b' -G Ninja \
      -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC -DCMAKE_RC_COMPILER=$WIN_HOST-windres \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX='$prefix' &&
    cmake --build '$build/hidapi/b' && cmake --install '$build/hidapi/b'"

  debian_source jimtcl "$JIMTCL_DEBIAN" "$build/jimtcl"
  # jimtcl's configure builds a small host Tcl first, with the host's compiler.
  (cd "$build/jimtcl" && timed "jimtcl $JIMTCL_DEBIAN" sh -c "CC_FOR_BUILD=cc ./configure \
      --host=$WIN_HOST --prefix='$prefix' --disable-docs --without-ext=readline,sqlite3,ssl,zlib \
      --disable-ssl && make -s -j$jobs libjim.a && make -s install")

  unpack_vendored "$LIBJAYLINK_TARBALL" "$build/libjaylink"
  (cd "$build/libjaylink" && timed "libjaylink $LIBJAYLINK_COMMIT" \
    sh -c "./autogen.sh && ./configure -q ${cross[*]} && make -s -j$jobs && make -s install")
  rm -rf "$build"
  touch "$prefix/.complete"
}

win_libraries_prefix() {
  keyed_prefix win64-libs win_libraries unpack_vendored fetch_debian_source \
    LIBUSB_DEBIAN HIDAPI_DEBIAN JIMTCL_DEBIAN LIBJAYLINK_COMMIT WIN_HOST "$LIBJAYLINK_SUMS"
}

# The same static libraries OpenOCD for Windows links, for Corvane's own probe listing.
build_usb_win64() {
  need_packages g++-mingw-w64-x86-64-posix autoconf automake libtool pkg-config dpkg-dev \
    cmake ninja-build
  result=$(win_libraries_prefix)
  present "$result" || (win_libraries "$result")
}

openocd_win64() {
  local prefix=$1 libs=$2
  local build=$cache/build/openocd-win64
  timed "OpenOCD $OPENOCD_COMMIT source" unpack_openocd "$build"
  (
    cd "$build"
    export PKG_CONFIG_LIBDIR=$libs/lib/pkgconfig PKG_CONFIG_PATH=
    timed "OpenOCD for Windows: configure" ./configure --host=$WIN_HOST --prefix="$prefix" \
      CC=$WIN_HOST-gcc-posix CPPFLAGS="-I$libs/include" LDFLAGS="-static -L$libs/lib" \
      "${OPENOCD_ADAPTERS[@]}" "${OPENOCD_OFF[@]}"
    require_adapters "OpenOCD for Windows: configure"
    timed "OpenOCD for Windows: build" make -s -j"$jobs"
    install_staged "$prefix" install_openocd_win64
  )
  rm -rf "$build"
}

install_openocd_win64() {
  timed "OpenOCD for Windows: install" make -s install-strip
  copy_openocd_licences "$DESTDIR$prefix/licenses"
}

build_openocd_win64() {
  need_packages g++-mingw-w64-x86-64-posix autoconf automake libtool pkg-config texinfo dpkg-dev \
    cmake ninja-build
  local libs prefix
  libs=$(win_libraries_prefix)
  prefix=$(keyed_prefix openocd-win64 openocd_win64 install_openocd_win64 install_staged \
    require_adapters copy_openocd_licences copy_library_licences unpack_openocd \
    OPENOCD_COMMIT OPENOCD_ADAPTERS OPENOCD_OFF "$OPENOCD_SUMS" "$libs")
  if ! present "$prefix"; then
    present "$libs" || (win_libraries "$libs")
    openocd_win64 "$prefix" "$libs"
  fi
  result=$prefix
}

# OpenOCD's licence texts, and those of the libraries linked into it.
copy_openocd_licences() {
  local dest=$1
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xzf "$OPENOCD_TARBALL" -C "$dest" --strip-components=1 \
    "openocd-$OPENOCD_COMMIT/COPYING" "openocd-$OPENOCD_COMMIT/LICENSES"
  copy_library_licences "$dest"
}

# Each library's licence text: as its Debian source package records it, and libjaylink's own.
copy_library_licences() {
  local dest=$1 pkg f
  for pkg in libusb-1.0:$LIBUSB_DEBIAN hidapi:$HIDAPI_DEBIAN jimtcl:$JIMTCL_DEBIAN; do
    local name=${pkg%%:*} version=${pkg#*:}
    fetch_debian_source "$name" "$version"
    local tree=$cache/src/$name-$version/tree
    cp "$tree/debian/copyright" "$dest/$name-copyright"
    for f in COPYING LICENSE LICENSE.txt LICENSE-bsd.txt LICENSE-gpl3.txt LICENSE-orig.txt; do
      if [[ -f $tree/$f ]]; then cp "$tree/$f" "$dest/$name-$f"; fi
    done
  done
  tar -xzf "$LIBJAYLINK_TARBALL" -O "libjaylink-$LIBJAYLINK_COMMIT/COPYING" \
    >"$dest/libjaylink-COPYING"
}

qt_win64() {
  need_packages g++-mingw-w64-x86-64-posix qt6-base-dev-tools cmake ninja-build dpkg-dev
  local prefix=$1 build=$cache/build/qt-win64
  debian_source qt6-base "$QT_DEBIAN" "$build/src"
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
  install_staged "$prefix" install_qt_win64 "$build"
  rm -rf "$build"
}

install_qt_win64() {
  local build=$1 dest=$DESTDIR$prefix
  timed "Qt $QT_VERSION for Windows: install" cmake --install "$build/b"
  # The MinGW runtime Qt's DLLs use, beside them, so programs run from the prefix find it.
  local dll
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    cp "$($WIN_HOST-g++-posix -print-file-name=$dll)" "$dest/bin/"
  done
  mkdir -p "$dest/licenses"
  cp "$build/src/LICENSES/"* "$dest/licenses/"
  cp "$build/src/debian/copyright" "$dest/licenses/qt6-base-copyright"
}

build_qt_win64() {
  local prefix
  prefix=$(keyed_prefix qt-win64 qt_win64 install_qt_win64 install_staged fetch_debian_source \
    debian_source QT_VERSION QT_DEBIAN WIN_HOST)
  present "$prefix" || qt_win64 "$prefix"
  result=$prefix
}

# SQLite's amalgamation (one C file) is generated from Debian's source tree by its own Tcl
# scripts, with the host's compiler for the generators; only the amalgamation is compiled for
# Windows.
sqlite_win64() {
  need_packages g++-mingw-w64-x86-64-posix tcl dpkg-dev
  local prefix=$1 build=$cache/build/sqlite-win64
  debian_source sqlite3 "$SQLITE_DEBIAN" "$build/src"
  (
    cd "$build/src"
    timed "SQLite $SQLITE_DEBIAN amalgamation" sh -c "./configure -q && make -s sqlite3.c"
    timed "SQLite $SQLITE_DEBIAN for Windows: build" $WIN_HOST-gcc-posix -c -O2 \
      -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=1 \
      sqlite3.c -o sqlite3.o
  )
  install_staged "$prefix" install_sqlite_win64 "$build/src"
  rm -rf "$build"
}

install_sqlite_win64() {
  local src=$1 dest=$DESTDIR$prefix
  mkdir -p "$dest/include" "$dest/lib" "$dest/licenses"
  $WIN_HOST-ar rcs "$dest/lib/libsqlite3.a" "$src/sqlite3.o"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$dest/include/"
  cp "$src/debian/copyright" "$dest/licenses/sqlite3-copyright"
}

build_sqlite_win64() {
  local prefix
  prefix=$(keyed_prefix sqlite-win64 sqlite_win64 install_sqlite_win64 install_staged \
    fetch_debian_source debian_source SQLITE_DEBIAN WIN_HOST)
  present "$prefix" || sqlite_win64 "$prefix"
  result=$prefix
}

mkdir -p "$cache"
(($#)) || {
  echo "usage: $0 openocd-linux|openocd-win64|qt-win64|sqlite-win64|usb-win64..." >&2
  exit 2
}
results=()
for part in "$@"; do
  # One build of a part at a time: a second run waits for it, then finds the part made.
  exec {lock}>"$cache/.lock-$part"
  flock "$lock"
  case $part in
    openocd-linux) build_openocd_linux ;;
    openocd-win64) build_openocd_win64 ;;
    qt-win64) build_qt_win64 ;;
    sqlite-win64) build_sqlite_win64 ;;
    usb-win64) build_usb_win64 ;;
    *) echo "unknown part: $part" >&2 && exit 2 ;;
  esac
  results+=("$part=$result")
  exec {lock}>&- # the next part is locked on its own
done
printf '%s\n' "${results[@]}" >&"$results_fd"
