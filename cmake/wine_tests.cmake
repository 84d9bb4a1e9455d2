# Fixture libraries and the test driver for the end-to-end runs under Wine.
# They are test code: an ordinary MinGW build with its run-time linked in.
set(WINE_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/fixtures)

function(add_fixture target kind output_name folder)
  add_library(${target} ${kind} ${ARGN})
  if(kind STREQUAL "MODULE" OR kind STREQUAL "SHARED")
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll")
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${WINE_FIXTURES}/${folder}
    RUNTIME_OUTPUT_DIRECTORY ${WINE_FIXTURES}/${folder})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=0x0601)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  target_link_libraries(${target} PRIVATE ole32 user32)
endfunction()

add_fixture(recording_game SHARED Main game tests/wine/recording_game.cpp)
add_fixture(recording_hand_off MODULE eh eh-recording tests/wine/recording_hand_off.cpp)
target_compile_definitions(recording_hand_off PRIVATE RECORD_RUN_CODE)
add_fixture(hand_off_without_run_code MODULE eh eh-without-runcode tests/wine/recording_hand_off.cpp)

add_executable(launch tests/wine/launch.cpp)
set_target_properties(launch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${WINE_FIXTURES}/launch)
target_include_directories(launch PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(launch PRIVATE _WIN32_WINNT=0x0601)
target_link_options(launch PRIVATE -static -static-libgcc -static-libstdc++ -mconsole)
target_link_libraries(launch PRIVATE ole32 user32)

# One throw-away prefix and one wineserver for all cases; every case has a
# time-out of its own inside the driver, and ctest's own on top.
set(WINE_DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/wine/wine_tests.py ${CMAKE_CURRENT_BINARY_DIR})
add_test(NAME wine_setup COMMAND ${WINE_DRIVER} setup)
set_tests_properties(wine_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
add_test(NAME wine_cleanup COMMAND ${WINE_DRIVER} cleanup)
set_tests_properties(wine_cleanup PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)
foreach(group CommandLine HandOff FailureMessage)
  add_test(NAME wine_${group} COMMAND ${WINE_DRIVER} ${group})
  set_tests_properties(wine_${group} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900 RESOURCE_LOCK wine)
endforeach()
