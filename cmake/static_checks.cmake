# Checks of the finished game.exe that need no Windows: its PE headers,
# imports and resources, and that a second build from the same source gives
# the same bytes. Included from the Windows build once the target game exists.

add_test(NAME executable_static_checks
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/check_executable.py $<TARGET_FILE:game>)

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
