#!/usr/bin/env bash
# The cost of reading a command line, and the size of game.exe:
#   1. Google Benchmark: the option walk over lines of 1, 8 and 32 KiB of
#      each shape (bench/command_lines.h), in bytes per second;
#   2. callgrind: instructions per byte of the same walks, a count that does
#      not depend on the machine's load: in all, and in the launcher and
#      scanners alone (without the heap calls, malloc here, HeapAlloc on Windows);
#   3. the size of game.exe, of its sections, its code and its icon images.
# Builds in Release with whole-program optimisation, as game.exe is built.
# BENCH_BUILD_DIR and WIN32_BUILD_DIR choose the build folders.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-dependencies.sh
bench_build=${BENCH_BUILD_DIR:-build/bench}
win32_build=${WIN32_BUILD_DIR:-build/win32}
jobs=$(nproc)

cmake --preset bench -B "$bench_build" >/dev/null
cmake --build "$bench_build" -j "$jobs" --target options_bench count_instructions >/dev/null
"$bench_build/options_bench"

# Instructions of one walk, in all and without the heap calls (the inclusive
# cost of HeapAlloc and HeapFree, which callgrind counts only inside the walk).
count() {
  local shape=$1 bytes=$2 out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*measuredWalk*' \
    "$bench_build/count_instructions" "$shape" "$bytes" 2>/dev/null
  local all heap
  all=$(awk '/^summary:/ {print $2}' "$out")
  heap=$(callgrind_annotate --inclusive=yes --threshold=100 "$out" |
         awk '/:Heap(Alloc|Free)/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
  rm -f "$out"
  awk -v all="$all" -v heap="$heap" -v bytes="$bytes" \
    'BEGIN { printf " %8.1f / %5.1f", all / bytes, (all - heap) / bytes }'
}

echo
echo "instructions per byte (callgrind): in all / launcher and scanners alone"
printf "%-16s %16s %16s %16s\n" shape "1 KiB" "8 KiB" "32 KiB"
for shape in typical long_quoted unclosed_quote; do
  row=$(printf "%-16s" "$shape")
  for bytes in 1024 8192 32768; do
    row+=$(count "$shape" "$bytes")
  done
  echo "$row"
done

echo
cmake --preset win32 -B "$win32_build" >/dev/null
cmake --build "$win32_build" -j "$jobs" --target game >/dev/null
/usr/bin/python3 scripts/size_report.py "$win32_build/game.exe"
