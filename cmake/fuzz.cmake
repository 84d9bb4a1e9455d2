# Fuzz build: clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer
# over the product sources. Each target runs as a test for FUZZ_SECONDS on
# the committed seed corpus; what it finds goes to fuzz-work/<target>/.
set(FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs as a test, in seconds")
set(FUZZ_MAX_LEN 4096 CACHE STRING "Longest input libFuzzer makes, in bytes")

set(FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# The product libraries get the coverage instrumentation, the targets the
# fuzzer's own main as well.
target_compile_options(scanner PRIVATE -fsanitize=fuzzer-no-link ${FUZZ_SANITIZERS})
target_compile_options(launcher_core PRIVATE -fsanitize=fuzzer-no-link ${FUZZ_SANITIZERS})

foreach(name scanner options)
  set(target ${name}_fuzz)
  add_executable(${target} fuzz/${name}_fuzz.cpp fuzz/recording_platform.cpp)
  target_link_libraries(${target} PRIVATE launcher_core)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${FUZZ_SANITIZERS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer ${FUZZ_SANITIZERS})

  # New inputs go to a corpus of the build's own; the committed seeds are
  # only read.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-work/${name})
  file(MAKE_DIRECTORY ${work}/corpus ${work}/artifacts)
  add_test(NAME fuzz_${name}
    COMMAND ${target} -max_total_time=${FUZZ_SECONDS} -max_len=${FUZZ_MAX_LEN} -timeout=10
      -print_final_stats=1 -artifact_prefix=${work}/artifacts/
      ${work}/corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  math(EXPR limit "${FUZZ_SECONDS} + 300")
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT ${limit})
endforeach()
