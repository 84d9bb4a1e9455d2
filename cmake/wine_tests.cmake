# Fixture libraries and the test driver for the end-to-end runs under Wine.
# They are test code written to need no C run-time, so that either toolchain
# builds them: MinGW-w64 links its run-time in all the same; an MSVC-mode
# build has none and takes the memory functions the compiler may call from
# tests/wine/no_runtime.cpp, the driver's start-up from console_start.cpp,
# and import libraries from .def files.
set(WINE_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/fixtures)

if(MSVC)
  add_import_library(fixture_kernel32 tests/wine/imports/KERNEL32.def)
  add_import_library(fixture_user32 tests/wine/imports/USER32.def)
  add_import_library(fixture_ole32 tests/wine/imports/ole32.def)
  add_library(fixture_runtime STATIC tests/wine/no_runtime.cpp)
  target_compile_options(fixture_runtime PRIVATE ${FIXTURE_COMPILE_FLAGS})
  set(FIXTURE_LIBRARIES fixture_runtime fixture_kernel32 fixture_user32 fixture_ole32)
else()
  set(FIXTURE_LIBRARIES ole32 user32)
endif()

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
  target_compile_options(${target} PRIVATE ${FIXTURE_COMPILE_FLAGS})
  target_link_options(${target} PRIVATE ${FIXTURE_DLL_LINK_OPTIONS})
  target_link_libraries(${target} PRIVATE ${FIXTURE_LIBRARIES})
endfunction()

add_fixture(recording_game SHARED Main game tests/wine/recording_game.cpp tests/wine/import_stand_ins.cpp)
add_fixture(recording_hand_off MODULE eh eh-recording tests/wine/recording_hand_off.cpp)
target_compile_definitions(recording_hand_off PRIVATE RECORD_RUN_CODE)
add_fixture(hand_off_without_run_code MODULE eh eh-without-runcode tests/wine/recording_hand_off.cpp)

add_executable(launch tests/wine/launch.cpp)
if(MSVC)
  target_sources(launch PRIVATE tests/wine/console_start.cpp)
endif()
set_target_properties(launch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${WINE_FIXTURES}/launch)
target_include_directories(launch PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(launch PRIVATE ${FIXTURE_COMPILE_FLAGS})
target_link_options(launch PRIVATE ${FIXTURE_PROGRAM_LINK_OPTIONS})
target_link_libraries(launch PRIVATE ${FIXTURE_LIBRARIES})

# One throw-away prefix and one wineserver for all cases.
include(cmake/driver_tests.cmake)
set(WINE_DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/wine/wine_tests.py ${CMAKE_CURRENT_BINARY_DIR})
add_driver_tests(wine DRIVER ${WINE_DRIVER} SETUP_TIMEOUT 600 TIMEOUT 900
  GROUPS CommandLine HandOff GameInterface FailureMessage Limits)

# The two ABIs meet: with CROSS_ABI_BUILD naming a build of the other
# toolchain (MinGW-w64 or MSVC mode), this build's game.exe runs the other's
# fixture libraries, and the other's game.exe runs this build's, through the
# same cases. That build must be built first.
set(CROSS_ABI_BUILD "" CACHE PATH "Build folder of the other toolchain, for the cross-ABI runs (empty: none)")
if(CROSS_ABI_BUILD)
  foreach(group CommandLine HandOff GameInterface FailureMessage)
    add_test(NAME wine_cross_abi_libraries_${group} COMMAND ${WINE_DRIVER} ${group})
    set_tests_properties(wine_cross_abi_libraries_${group} PROPERTIES
      ENVIRONMENT "WINE_TESTS_FIXTURE_BUILD=${CROSS_ABI_BUILD};WINE_TESTS_CASES=wine-cases-cross-abi-libraries"
      FIXTURES_REQUIRED wine TIMEOUT 900 RESOURCE_LOCK wine)
    add_test(NAME wine_cross_abi_launcher_${group} COMMAND ${WINE_DRIVER} ${group})
    set_tests_properties(wine_cross_abi_launcher_${group} PROPERTIES
      ENVIRONMENT "WINE_TESTS_GAME_BUILD=${CROSS_ABI_BUILD};WINE_TESTS_CASES=wine-cases-cross-abi-launcher"
      FIXTURES_REQUIRED wine TIMEOUT 900 RESOURCE_LOCK wine)
  endforeach()
endif()
