# The real game.exe: 32-bit Windows, GUI subsystem, no C or C++ run-time.

# Nothing the compiler could call behind our back; anything that still slips
# in has no library to come from, so the link fails instead of the player.
# The flags for each toolchain are in toolchain_flags.cmake.
target_compile_options(scanner PRIVATE ${FREESTANDING_FLAGS})
target_compile_options(launcher_core PRIVATE ${FREESTANDING_FLAGS})

# Main.dll is closed: its import library comes from a definition file. So do
# those of the system DLLs in MSVC builds, which need no Windows SDK: each
# lists exactly the functions game.exe imports. MinGW-w64 brings its own.
add_import_library(main_import_library launcher/Main.def)
if(MSVC)
  add_import_library(kernel32_import_library launcher/KERNEL32.def)
  add_import_library(user32_import_library launcher/USER32.def)
  add_import_library(ole32_import_library launcher/ole32.def)
  set(SYSTEM_LIBRARIES kernel32_import_library user32_import_library ole32_import_library)
else()
  set(SYSTEM_LIBRARIES kernel32 user32 ole32)
endif()

# The default system libraries are named explicitly below, nothing more.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

add_executable(game WIN32 launcher/entry.cpp resources/game.rc)
target_compile_options(game PRIVATE ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS})
target_link_options(game PRIVATE ${GAME_LINK_OPTIONS})
target_link_libraries(game PRIVATE launcher_core scanner main_import_library ${SYSTEM_LIBRARIES})
set_target_properties(game PROPERTIES OUTPUT_NAME game)

# GNU ld makes any section named .rsrc writable, and has no option against
# it: the MinGW-w64 image gets the write bit cleared after the link, as the
# MSVC-ABI linkers leave it. (lld-link and link.exe make it read-only.)
#
# Its build identity: lld-link writes a CodeView record naming game.pdb, its
# GUID made from the image's content (/Brepro). GNU ld's record would cost
# game.exe a section of its own, 512 bytes it does not have: stamp_image.py
# puts the record into the unused end of .rdata instead, its GUID made from
# the image's bytes, naming game.exe itself, since the MinGW-w64 game.exe
# ships stripped and has no debug file. The header's time stamp stays 0.
if(NOT MSVC)
  find_program(PE_PYTHON python3 HINTS /usr/bin NO_CACHE REQUIRED)
  add_custom_command(TARGET game POST_BUILD
    COMMAND ${PE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/make_resources_read_only.py $<TARGET_FILE:game>
    COMMAND ${PE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/stamp_image.py --time-stamp-zero $<TARGET_FILE:game>
      $<TARGET_FILE_NAME:game>
    VERBATIM)
endif()

# Size: game.exe stays within 16 KiB, and every section is padded to 512
# bytes in the file, so a few bytes over a boundary cost a whole block.
# Whole-program optimisation lets the compiler see that the launcher never
# turns comments on and never reads lines, and drop that code; the code is
# then generated at the link, which with GCC therefore gets the code flags
# too (LINK_TIME_CODE_FLAGS; SIZE_FLAGS, both in toolchain_flags.cmake).
set_property(TARGET scanner launcher_core game PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
target_compile_options(scanner PRIVATE ${SIZE_FLAGS})
target_compile_options(launcher_core PRIVATE ${SIZE_FLAGS})
target_compile_options(game PRIVATE ${SIZE_FLAGS})
target_link_options(game PRIVATE ${LINK_TIME_CODE_FLAGS})

# A probe linked as game.exe is, from code that needs the compiler's helpers:
# the test below passes only when its link fails on exactly those symbols.
add_executable(link_guard_probe WIN32 EXCLUDE_FROM_ALL tests/link_guard_probe.cpp)
target_compile_options(link_guard_probe PRIVATE ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS} ${SIZE_FLAGS})
target_link_options(link_guard_probe PRIVATE ${GAME_LINK_OPTIONS})
target_include_directories(link_guard_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(link_guard_probe PRIVATE ${SYSTEM_LIBRARIES})
add_test(NAME link_fails_on_hidden_helpers
  COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target link_guard_probe)
set_tests_properties(link_fails_on_hidden_helpers PROPERTIES
  PASS_REGULAR_EXPRESSION "undefined (reference to .|symbol: )_*(chkstk|divdi3|alldiv)"
  TIMEOUT 300)

# The Makefile generators do not see what an .rc file pulls in.
set_property(SOURCE resources/game.rc APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resources/game.ico)

# The checks, the end-to-end runs and the signing need Linux tools: Python
# with pefile, bash, Wine, osslsigncode and openssl.
if(NOT CMAKE_HOST_WIN32)
  include(cmake/static_checks.cmake)
  include(cmake/wine_tests.cmake)
  include(cmake/signing_tests.cmake)
endif()

# eh.dll, the kit's crash guard, with its runs under Wine.
include(cmake/crash_guard.cmake)

# The library authors' kit: install rules, the CMake package, the author tools.
include(cmake/kit.cmake)

# game-kit-crash: its stack walker and the kit's own symbols, installed with the kit.
include(cmake/crash_tool.cmake)

# The demo and its tests (cmake/demo.cmake) use the MinGW-w64 C run-time and
# <windows.h>.
if(MSVC)
  return()
endif()

include(cmake/demo.cmake)
