#!/usr/bin/env bash
# Static analysis of the product code (scanner/, launcher/, sdk/ and
# crash_guard/): cppcheck, and clang-tidy with the checks in .clang-tidy. Each
# source is analysed as game.exe is built (32-bit Windows, freestanding) and
# as the host tests build it. Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

sources=(scanner/*.cpp launcher/*.cpp crash_guard/*/*.cpp)  # crash_guard/ is the guard: Windows only
host_sources=(scanner/*.cpp launcher/launcher.cpp launcher/startup.cpp)  # entry.cpp is Windows only
status=0

echo "cppcheck $(cppcheck --version | cut -d' ' -f2)"
# MB_OK is 0: "MB_OK | MB_ICONERROR" spells the message box style out on purpose.
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --inline-suppr --error-exitcode=1 --quiet -I . \
  --suppress=missingIncludeSystem --suppress=badBitmaskCheck:launcher/launcher.cpp \
  scanner launcher sdk crash_guard || status=1

run_tidy() {
  local label=$1
  shift
  local flags=("$@")
  for source in "${sources_for_run[@]}"; do
    local output
    if ! output=$(clang-tidy-14 --quiet "$source" -- -std=c++20 -I. -fno-exceptions -fno-rtti "${flags[@]}" 2>&1); then
      grep -vE "warnings? (generated|treated as errors?)" <<<"$output" || true
      echo "clang-tidy ($label): findings in $source"
      status=1
    fi
  done
}

echo "clang-tidy $(clang-tidy-14 --version | awk '/version/ {print $NF}')"
sources_for_run=("${sources[@]}")
run_tidy "32-bit Windows" --target=i686-w64-mingw32 -ffreestanding
sources_for_run=("${host_sources[@]}")
run_tidy host

if ((status == 0)); then
  echo "static analysis: no findings"
fi
exit "$status"
