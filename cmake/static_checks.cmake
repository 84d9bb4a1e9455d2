# Checks of the finished game.exe that need no Windows: its PE headers,
# imports and resources, and that a second build from the same source gives
# the same bytes. Included from the Windows build once the target game exists.

# GCC assumes a 16-byte aligned stack, which the entry point must make
# itself; MSVC assumes 4 bytes and aligns what needs more on its own.
set(entry_check "")
if(NOT MSVC)
  set(entry_check --entry-realigns-stack)
endif()
add_test(NAME executable_static_checks
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/check_executable.py ${entry_check} $<TARGET_FILE:game>)

# A whole second configure and build of the project, in a folder of its own
# inside this build tree; the script empties it first.
add_test(NAME executable_reproducible
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/check_reproducible.sh
    ${CMAKE_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/reproducible-build
    $<TARGET_FILE:game>
    ${CMAKE_COMMAND}
    ${CMAKE_GENERATOR}
    ${CMAKE_TOOLCHAIN_FILE})
set_tests_properties(executable_reproducible PROPERTIES TIMEOUT 900)
