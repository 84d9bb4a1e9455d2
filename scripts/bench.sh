#!/usr/bin/env bash
# The cost of reading a command line, and the size of game.exe:
#   1. callgrind: instructions per byte of the option walk over lines of 1, 8
#      and 32 KiB of each shape (bench/command_lines.h), a count that does not
#      depend on the machine's load: in all, and in the launcher and scanners
#      alone (without the heap calls, malloc here, HeapAlloc on Windows).
#      First as game.exe is compiled: i686, GCC 12 at -Os with the product,
#      freestanding and size flags and whole-program optimisation (preset
#      bench-i686); then, as a second row, an x86-64 host build at -O3;
#   2. Google Benchmark: the same walks in bytes per second, x86-64 build
#      (the benchmark library is installed for x86-64 only);
#   3. the size of both game.exe builds, unsigned and signed.
# BENCH_BUILD_DIR, BENCH_I686_BUILD_DIR, WIN32_BUILD_DIR and
# WIN32_MSVC_BUILD_DIR choose the build folders.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-dependencies.sh
bench_i686_build=${BENCH_I686_BUILD_DIR:-build/bench-i686}
bench_build=${BENCH_BUILD_DIR:-build/bench}
win32_build=${WIN32_BUILD_DIR:-build/win32}
win32_msvc_build=${WIN32_MSVC_BUILD_DIR:-build/win32-msvc}
jobs=$(nproc)

cmake --preset bench-i686 -B "$bench_i686_build" >/dev/null
cmake --build "$bench_i686_build" -j "$jobs" --target count_instructions >/dev/null
cmake --preset bench -B "$bench_build" >/dev/null
cmake --build "$bench_build" -j "$jobs" --target options_bench count_instructions >/dev/null

# Instructions of one walk, in all and without the heap calls (the inclusive
# cost of HeapAlloc and HeapFree, which callgrind counts only inside the walk).
count() {
  local build=$1 shape=$2 bytes=$3 out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*measuredWalk*' \
    "$build/count_instructions" "$shape" "$bytes" 2>/dev/null
  local all heap
  all=$(awk '/^summary:/ {print $2}' "$out")
  heap=$(callgrind_annotate --inclusive=yes --threshold=100 "$out" |
         awk '/:Heap(Alloc|Free)/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
  rm -f "$out"
  awk -v all="$all" -v heap="$heap" -v bytes="$bytes" \
    'BEGIN { printf " %8.1f / %5.1f", all / bytes, (all - heap) / bytes }'
}

count_table() {
  local build=$1
  printf "%-16s %16s %16s %16s\n" shape "1 KiB" "8 KiB" "32 KiB"
  for shape in typical long_quoted unclosed_quote; do
    local row
    row=$(printf "%-16s" "$shape")
    for bytes in 1024 8192 32768; do
      row+=$(count "$build" "$shape" "$bytes")
    done
    echo "$row"
  done
}

echo "instructions per byte (callgrind): in all / launcher and scanners alone"
echo
echo "i686, as game.exe is compiled (g++ 12 -m32 -Os, freestanding and size flags, whole-program):"
count_table "$bench_i686_build"
echo
echo "x86-64 host build (g++ 12 -O3, whole-program), for comparison:"
count_table "$bench_build"

echo
echo "bytes per second (Google Benchmark), x86-64 host build:"
"$bench_build/options_bench"

echo
cmake --preset win32 -B "$win32_build" >/dev/null
cmake --build "$win32_build" -j "$jobs" --target game >/dev/null
cmake --preset win32-msvc -B "$win32_msvc_build" >/dev/null
cmake --build "$win32_msvc_build" -j "$jobs" --target game >/dev/null
status=0
/usr/bin/python3 scripts/size_report.py "$win32_build/game.exe" || status=1
echo
/usr/bin/python3 scripts/size_report.py "$win32_msvc_build/game.exe" || status=1
exit "$status"
