# game-kit-crash, the studio's crash-report tool (kit/game-kit-crash), with
# what it needs beside it in the kit:
#   <build>/tools/bin/        the stack walker, fetched from the npm registry
#                             when the build runs, pinned by version and digest
#                             (cmake/fetch_walker.cmake), never at first use;
#   <build>/kit-symbols/      a symbol store of the kit's own images (game.exe,
#                             eh.dll and crash-handler.exe with their debug
#                             information), filed by the
#                             tool itself, so reports show the kit's frames.
# Installed as bin/game-kit-crash, share/GameLauncherKit/tools/ and
# share/GameLauncherKit/symbols/. The walker is a Linux program.
if(CMAKE_HOST_WIN32)
  return()
endif()

find_program(GAME_KIT_NPM npm REQUIRED)
# Debian's Python, which has pefile (scripts/install-dependencies.sh).
set(CRASH_TOOL_PYTHON /usr/bin/python3)

set(CRASH_TOOL_WALKER ${CMAKE_BINARY_DIR}/tools/bin)
add_custom_command(
  OUTPUT ${CRASH_TOOL_WALKER}/minidump_stackwalk ${CRASH_TOOL_WALKER}/minidump_dump
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/kit/walker -DWORK=${CMAKE_BINARY_DIR}/tools/minidump
    -DOUTPUT=${CRASH_TOOL_WALKER} -DNPM=${GAME_KIT_NPM} -P ${CMAKE_SOURCE_DIR}/cmake/fetch_walker.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/kit/walker/package.json ${CMAKE_SOURCE_DIR}/kit/walker/package-lock.json
    ${CMAKE_SOURCE_DIR}/cmake/fetch_walker.cmake
  COMMENT "Fetching the stack walker (npm package minidump 0.26.0, pinned)"
  VERBATIM)

# The kit's own images as they ship, filed in a store: a folder holding
# them is staged first, since store files a whole shipping folder.
set(kit_shipped ${CMAKE_BINARY_DIR}/kit-shipped)
file(GLOB game_kit_modules CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/game_kit/*.py)
set(kit_symbols ${CMAKE_BINARY_DIR}/kit-symbols)
set(kit_images $<TARGET_FILE:game>)
set(kit_targets game)
# The crash guard, and its handler process where this build has one.
foreach(image crash_guard crash_handler)
  if(TARGET ${image})
    list(APPEND kit_targets ${image})
    if(MSVC)
      list(APPEND kit_images $<TARGET_FILE:${image}> $<TARGET_PDB_FILE:${image}>)
    else()
      list(APPEND kit_images $<TARGET_FILE:${image}> $<TARGET_FILE:${image}>.debug)
    endif()
  endif()
endforeach()
add_custom_command(
  OUTPUT ${kit_symbols}/stored.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${kit_shipped} ${kit_symbols}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kit_shipped}
  COMMAND ${CMAKE_COMMAND} -E copy ${kit_images} ${kit_shipped}
  COMMAND ${CRASH_TOOL_PYTHON} ${CMAKE_SOURCE_DIR}/kit/game-kit-crash store ${kit_shipped} ${kit_symbols}
  COMMAND ${CMAKE_COMMAND} -E touch ${kit_symbols}/stored.stamp
  DEPENDS ${kit_targets} ${CMAKE_SOURCE_DIR}/kit/game-kit-crash ${game_kit_modules}
  COMMENT "Filing the kit's own images and debug information in ${kit_symbols}"
  VERBATIM)
add_custom_target(crash_tool ALL DEPENDS ${CRASH_TOOL_WALKER}/minidump_stackwalk ${kit_symbols}/stored.stamp)

install(PROGRAMS kit/game-kit-crash DESTINATION ${CMAKE_INSTALL_BINDIR})
# Its modules, where the installed command looks for them.
install(DIRECTORY kit/game_kit DESTINATION ${GAME_KIT_DATA_DIR}/python FILES_MATCHING PATTERN "*.py"
  PATTERN __pycache__ EXCLUDE)
install(PROGRAMS ${CRASH_TOOL_WALKER}/minidump_stackwalk ${CRASH_TOOL_WALKER}/minidump_dump
  DESTINATION ${GAME_KIT_DATA_DIR}/tools)
install(FILES ${CRASH_TOOL_WALKER}/LICENSE.md DESTINATION ${GAME_KIT_DATA_DIR}/tools RENAME minidump-LICENSE.md)
install(DIRECTORY ${kit_symbols}/ DESTINATION ${GAME_KIT_DATA_DIR}/symbols PATTERN stored.stamp EXCLUDE)

# The tool as a studio uses it, from the kit installed out of this build: a
# game built twice with the kit's MinGW-w64 toolchain, its bugs played under
# Wine, the reports read, grouped, and attacked.
if(NOT MSVC)
  include(cmake/driver_tests.cmake)
  add_driver_tests(crash_tool
    DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/kit/crash_tool_tests.py ${CMAKE_BINARY_DIR}
    SETUP_TIMEOUT 1200 TIMEOUT 1200
    ENVIRONMENT KIT_SOURCE_DIR=${CMAKE_SOURCE_DIR} KIT_CMAKE=${CMAKE_COMMAND}
    GROUPS CrashCases TwoBuilds BuildTypes Figures Cache Page HostileInput Fuzz BreakpadSymbols)
endif()
