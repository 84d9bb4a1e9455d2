# Host build: the core against a recording fake platform, under the sanitizers.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(scanner_tests tests/spans_test.cpp tests/numbers_test.cpp)
target_link_libraries(scanner_tests PRIVATE scanner GTest::gtest_main)
gtest_discover_tests(scanner_tests)

add_executable(launcher_tests tests/launcher_test.cpp tests/startup_test.cpp tests/fake_platform.cpp)
target_link_libraries(launcher_tests PRIVATE launcher_core GTest::gtest_main)
gtest_discover_tests(launcher_tests)

add_executable(limits_tests tests/limits_test.cpp tests/fake_platform.cpp)
target_link_libraries(limits_tests PRIVATE launcher_core GTest::gtest_main)
gtest_discover_tests(limits_tests)

# The crash guard's text builder, which is header-only.
add_executable(report_text_tests tests/crash_guard/report_text_test.cpp)
target_include_directories(report_text_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(report_text_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(report_text_tests)

# The player's names taken out of reports: plain code over bytes, compiled
# into the test with the two Win32 text functions it calls faked.
add_executable(private_names_tests tests/crash_guard/private_names_test.cpp)
target_include_directories(private_names_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(private_names_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(private_names_tests)

# The cost of reading a command line (scripts/bench.sh runs them in a Release
# build). Built here too, so that they keep compiling; not run as tests.
find_package(benchmark REQUIRED)
add_executable(options_bench bench/options_bench.cpp bench/heap_platform.cpp)
target_link_libraries(options_bench PRIVATE launcher_core benchmark::benchmark)
add_executable(count_instructions bench/count_instructions.cpp bench/heap_platform.cpp)
target_link_libraries(count_instructions PRIVATE launcher_core)
