# The library authors' kit as an installable CMake package:
#
#   cmake --install build/win32 --prefix DIR
#
# puts game.exe (and the crash guard eh.dll, when this build has one) in
# DIR/bin beside the two author tools game-kit-check and game-kit-run, the
# contract headers in DIR/include/GameLauncherKit, the guide and the toolchain
# files in DIR/share, and the package in DIR/lib/cmake/GameLauncherKit, which
# gives authors find_package(GameLauncherKit) and add_game_library().
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(GAME_KIT_VERSION 2.0.0)
set(GAME_KIT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/GameLauncherKit)
set(GAME_KIT_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/GameLauncherKit)
set(GAME_KIT_DATA_DIR ${CMAKE_INSTALL_DATADIR}/GameLauncherKit)

# The headers, as the one exported target GameLauncherKit::sdk.
add_library(game_sdk INTERFACE)
target_include_directories(game_sdk INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/sdk>
  $<INSTALL_INTERFACE:${GAME_KIT_INCLUDE_DIR}>)
set_target_properties(game_sdk PROPERTIES EXPORT_NAME sdk)

install(TARGETS game_sdk EXPORT GameLauncherKitTargets)
install(TARGETS game EXPORT GameLauncherKitTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT GameLauncherKitTargets NAMESPACE GameLauncherKit:: DESTINATION ${GAME_KIT_PACKAGE_DIR})
install(DIRECTORY sdk/ DESTINATION ${GAME_KIT_INCLUDE_DIR} FILES_MATCHING PATTERN "*.h")

# The crash guard eh.dll, its handler crash-handler.exe and Windows Error
# Reporting's module crash-guard-wer.dll, which ship together, built by this
# project when their sources are present.
if(TARGET crash_guard)
  install(TARGETS crash_guard crash_handler crash_guard_wer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The author tools; the runner's helper is a Windows program that it starts
# under Wine to read and close message boxes.
install(PROGRAMS kit/game-kit-check kit/game-kit-run kit/game-kit-sign kit/game-kit-make-test-certificate
  DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT MSVC)
  add_executable(game_kit_watch kit/watch.cpp)
  set_target_properties(game_kit_watch PROPERTIES OUTPUT_NAME game-kit-watch
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kit)
  # wmain: its one argument comes in wide characters.
  target_compile_options(game_kit_watch PRIVATE -municode)
  target_link_options(game_kit_watch PRIVATE -static -static-libgcc -static-libstdc++ -mconsole -municode
    ${CONSOLE_PROGRAM_PROFILE_LINK_OPTIONS})
  install(TARGETS game_kit_watch RUNTIME DESTINATION ${GAME_KIT_DATA_DIR})
endif()

install(FILES docs/library-authors.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/GameLauncherKit)
install(FILES cmake/i686-w64-mingw32.cmake cmake/i686-pc-windows-msvc.cmake
  DESTINATION ${GAME_KIT_DATA_DIR}/toolchains)
install(DIRECTORY templates/ DESTINATION ${GAME_KIT_DATA_DIR}/templates)

configure_package_config_file(cmake/package/GameLauncherKitConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/package/GameLauncherKitConfig.cmake
  INSTALL_DESTINATION ${GAME_KIT_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR GAME_KIT_DATA_DIR)
# Same major version; and the version file refuses a 64-bit consumer, since
# everything here is 32-bit.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/GameLauncherKitConfigVersion.cmake
  VERSION ${GAME_KIT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/package/GameLauncherKitConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/package/GameLauncherKitConfigVersion.cmake
  cmake/package/GameLauncherKitFunctions.cmake
  cmake/package/GameLauncherKitImageProfile.cmake
  scripts/stamp_image.py
  DESTINATION ${GAME_KIT_PACKAGE_DIR})

# The kit as an author meets it: installed into a prefix inside this build,
# tests/sdk_project built from it with both toolchains, the template built
# with MinGW-w64, the shipping check on right and faulty folders, the runner
# under Wine. It needs Linux tools: Python with pefile, MinGW-w64, clang-cl, Wine.
if(NOT CMAKE_HOST_WIN32 AND NOT MSVC)
  include(cmake/driver_tests.cmake)
  add_driver_tests(kit
    DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/kit/kit_tests.py ${CMAKE_BINARY_DIR}
    SETUP_TIMEOUT 300 TIMEOUT 900
    ENVIRONMENT KIT_SOURCE_DIR=${CMAKE_SOURCE_DIR} KIT_CMAKE=${CMAKE_COMMAND}
    GROUPS Package Template ShippingCheck CheckFuzz Runner)
endif()
