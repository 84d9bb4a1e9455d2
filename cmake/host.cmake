# Host build: the core against a recording fake platform, under the sanitizers.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(scanner_tests tests/spans_test.cpp tests/numbers_test.cpp)
target_link_libraries(scanner_tests PRIVATE scanner GTest::gtest_main)
gtest_discover_tests(scanner_tests)

add_executable(launcher_tests tests/launcher_test.cpp tests/startup_test.cpp tests/fake_platform.cpp)
target_link_libraries(launcher_tests PRIVATE launcher_core GTest::gtest_main)
gtest_discover_tests(launcher_tests)
