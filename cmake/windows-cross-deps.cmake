# Dependencies of the MinGW cross build (cmake/mingw-w64.cmake). find_package would only see
# the build host's libraries, which are Linux builds, so instead:
# - nlohmann-json, CLI11 and {fmt} come from the host's Debian packages as headers only, through
#   a build-local include directory that holds just their folders (adding the host's
#   /usr/include itself would let Linux system headers shadow MinGW's); {fmt} is used in its
#   header-only mode;
# - GoogleTest is compiled for Windows from the sources of Debian's googletest package;
# - test programs run under Wine, in a prefix of their own inside the build directory.

set(CORVANE_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where the host's header-only packages (nlohmann-json3-dev, libcli11-dev, libfmt-dev) are")
set(CORVANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources (Debian package googletest)")

set(_corvane_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_corvane_headers})
foreach(_dir_and_probe IN ITEMS "nlohmann|json.hpp" "CLI|CLI.hpp" "fmt|format-inl.h")
  string(REPLACE "|" ";" _pair ${_dir_and_probe})
  list(GET _pair 0 _dir)
  list(GET _pair 1 _probe)
  if(NOT EXISTS ${CORVANE_HOST_INCLUDE_DIR}/${_dir}/${_probe})
    message(FATAL_ERROR "${CORVANE_HOST_INCLUDE_DIR}/${_dir}/${_probe} is missing; "
                        "scripts/setup.sh installs the packages")
  endif()
  if(NOT EXISTS ${_corvane_headers}/${_dir})
    file(CREATE_LINK ${CORVANE_HOST_INCLUDE_DIR}/${_dir} ${_corvane_headers}/${_dir} SYMBOLIC)
  endif()
endforeach()

# SQLite (the production ledger) is a static library built by scripts/deps.sh sqlite-win64.
set(CORVANE_SQLITE_WIN64 "" CACHE PATH "SQLite for Windows built by scripts/deps.sh sqlite-win64")
if(NOT EXISTS ${CORVANE_SQLITE_WIN64}/lib/libsqlite3.a)
  message(FATAL_ERROR "SQLite for Windows is missing (CORVANE_SQLITE_WIN64='${CORVANE_SQLITE_WIN64}'); "
                      "scripts/deps.sh sqlite-win64 builds it")
endif()
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
                      IMPORTED_LOCATION ${CORVANE_SQLITE_WIN64}/lib/libsqlite3.a
                      INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_SQLITE_WIN64}/include)

# libusb and hidapi (the probe listing) are the static builds OpenOCD for Windows links, made by
# scripts/deps.sh usb-win64. Both load what they need of Windows at run time: kernel32 is all
# they link.
set(CORVANE_USB_WIN64 "" CACHE PATH "libusb and hidapi for Windows built by scripts/deps.sh usb-win64")
foreach(_lib IN ITEMS libusb-1.0.a libhidapi.a)
  if(NOT EXISTS ${CORVANE_USB_WIN64}/lib/${_lib})
    message(FATAL_ERROR "${_lib} for Windows is missing (CORVANE_USB_WIN64='${CORVANE_USB_WIN64}'); "
                        "scripts/deps.sh usb-win64 builds it")
  endif()
endforeach()
add_library(Corvane::libusb STATIC IMPORTED)
set_target_properties(Corvane::libusb PROPERTIES
                      IMPORTED_LOCATION ${CORVANE_USB_WIN64}/lib/libusb-1.0.a
                      INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_USB_WIN64}/include/libusb-1.0)
add_library(Corvane::hidapi STATIC IMPORTED)
set_target_properties(Corvane::hidapi PROPERTIES
                      IMPORTED_LOCATION ${CORVANE_USB_WIN64}/lib/libhidapi.a
                      INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_USB_WIN64}/include/hidapi)

# Imported targets: their headers count as system headers, so our warning flags stay on our code.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${_corvane_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_corvane_headers})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_corvane_headers}
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

if(CORVANE_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gmock and their _main variants, as find_package would.
  add_subdirectory(${CORVANE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # CTest and gtest_discover_tests start every test program through this emulator. The
  # prefix is made once at configure time, so that parallel build steps never race to make it.
  find_program(CORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
  if(CORVANE_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(_prefix ${CMAKE_BINARY_DIR}/wineprefix)
    set(_wine_env ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${_prefix} WINEARCH=win64)
    if(CORVANE_QT_WIN64)
      # Test programs of the window find Qt's DLLs (and through them its plugins) in its prefix.
      string(REPLACE "/" "\\" _qt_bin "Z:${CORVANE_QT_WIN64}/bin")
      list(APPEND _wine_env "WINEPATH=${_qt_bin}")
    endif()
    if(NOT EXISTS ${_prefix}/system.reg)
      message(STATUS "Creating the Wine prefix for the tests")
      execute_process(COMMAND ${_wine_env} ${CORVANE_WINE} wineboot -i
                      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "wineboot failed (${_rc})")
      endif()
    endif()
    # wine-start.sh starts a program again only when Wine's loader lost it before it ran.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_wine_env} ${PROJECT_SOURCE_DIR}/cmake/wine-start.sh
                                      ${CORVANE_WINE})
  elseif(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(WARNING "Wine was not found: the Windows tests can be built but not run here")
  endif()
endif()
