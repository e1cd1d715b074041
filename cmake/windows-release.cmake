# The Windows release folder, as `cmake --install` lays it out, and its zip (cpack):
#   corvane.exe, corvane.com, corvane_window.dll     the program, its console launcher, the window
#   Qt6*.dll, platforms/, styles/, imageformats/     Qt as shared DLLs (LGPL: users may replace them)
#   lib*.dll                                         the MinGW runtime that Qt's DLLs need
#   translations/qtbase_zh_CN.qm                     Qt's own texts (menus, file dialogs) in Chinese
#   _internal/logo_flash.ico                         the window icon
#   toolchain/openocd/bin/openocd.exe                the bundled OpenOCD (static, no DLLs)
#   toolchain/openocd/openocd/scripts/               its whole scripts tree
#   licenses/                                        the licences and where the sources came from
set(CORVANE_OPENOCD_WIN64 "" CACHE PATH "OpenOCD for Windows built by scripts/deps.sh openocd-win64")

install(TARGETS corvane corvane_launcher RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/logos/logo_flash.ico DESTINATION _internal)

if(CORVANE_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets) # its targets are not visible from app_gui
  install(TARGETS corvane_window LIBRARY DESTINATION . RUNTIME DESTINATION .)
  foreach(module Core Gui Widgets)
    install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION .)
  endforeach()
  # Qt looks for its plugins in these folders beside the program.
  foreach(plugin_and_dir QWindowsIntegrationPlugin|platforms QWindowsVistaStylePlugin|styles
                         QICOPlugin|imageformats)
    string(REPLACE "|" ";" pair ${plugin_and_dir})
    list(GET pair 0 plugin)
    list(GET pair 1 dir)
    if(TARGET Qt6::${plugin})
      install(FILES $<TARGET_FILE:Qt6::${plugin}> DESTINATION ${dir})
    endif()
  endforeach()
  # Qt's DLLs use the shared MinGW runtime; our own programs link it statically.
  foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime_path}")
      message(FATAL_ERROR "${runtime} of the MinGW runtime was not found")
    endif()
    install(FILES ${runtime_path} DESTINATION .)
  endforeach()
  install(DIRECTORY ${CORVANE_QT_WIN64}/licenses/ DESTINATION licenses/qt)
  # Qt's translations are data, the same for every platform: Debian's (qt6-translations-l10n,
  # of the same Qt version) serve. Without a qt.conf Qt looks for them in translations/ beside
  # the program.
  set(CORVANE_QT_TRANSLATIONS /usr/share/qt6/translations CACHE PATH "Qt's .qm translation files")
  if(NOT EXISTS ${CORVANE_QT_TRANSLATIONS}/qtbase_zh_CN.qm)
    message(FATAL_ERROR "qtbase_zh_CN.qm is not in ${CORVANE_QT_TRANSLATIONS} (Debian package qt6-translations-l10n)")
  endif()
  install(FILES ${CORVANE_QT_TRANSLATIONS}/qtbase_zh_CN.qm DESTINATION translations)
endif()

if(CORVANE_OPENOCD_WIN64)
  install(PROGRAMS ${CORVANE_OPENOCD_WIN64}/bin/openocd.exe DESTINATION toolchain/openocd/bin)
  install(DIRECTORY ${CORVANE_OPENOCD_WIN64}/share/openocd/scripts
          DESTINATION toolchain/openocd/openocd)
  install(DIRECTORY ${CORVANE_OPENOCD_WIN64}/licenses/ DESTINATION licenses/openocd)
  install(DIRECTORY ${CORVANE_SQLITE_WIN64}/licenses/ DESTINATION licenses/sqlite)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/SOURCES.txt.in ${PROJECT_BINARY_DIR}/SOURCES.txt @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/SOURCES.txt DESTINATION licenses)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
