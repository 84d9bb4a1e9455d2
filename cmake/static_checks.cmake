# Checks of the finished game.exe that need no Windows: its PE headers,
# imports and resources, and that a second build from the same source gives
# the same bytes. Included from the Windows build once the target game exists.

# GCC assumes a 16-byte aligned stack, which the entry point must make
# itself; MSVC assumes 4 bytes and aligns what needs more on its own.
# The CodeView record names game.pdb in the MSVC ABI, and game.exe itself
# from MinGW-w64 (windows.cmake says why).
set(entry_check "")
set(debug_file game.pdb)
if(NOT MSVC)
  set(entry_check --entry-realigns-stack)
  set(debug_file game.exe)
endif()
add_test(NAME executable_static_checks
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/check_executable.py ${entry_check}
    --debug-file ${debug_file} $<TARGET_FILE:game>)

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

# The header profile of every image the build links that ships or stands for
# one that does: the kit's images, the fixtures, the demo and the tools. Added
# once the whole project is read, so that every target exists by then.
function(_add_image_profile_test)
  set(images "")
  foreach(target game crash_guard crash_handler recording_game recording_hand_off hand_off_without_run_code
                 launch crashing_game planted_dbghelp throwing_game send_fixture demo_game game_kit_watch
                 bench_game crash_guard_cost)
    if(TARGET ${target})
      list(APPEND images $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  add_test(NAME images_header_profile
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/check_executable.py --profile ${images})
  set_tests_properties(images_header_profile PROPERTIES TIMEOUT 300)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _add_image_profile_test)
