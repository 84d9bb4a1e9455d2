#!/usr/bin/env bash
# Reports what the crash guard costs a game, for the guard of both builds:
# bench/crash_guard_cost.exe, run under Wine, runs game.exe with a game
# library that works for about 200 ms, side by side from a folder with the
# guard (eh.dll, crash-handler.exe) and one without, and prints the medians:
# start to runGame, the whole run, the game's memory, the handler's CPU time
# and memory, the time from a crash to the game's end, and the whole run of a
# 3 s game with a window with the handler's hang watch on and off (a third
# folder whose crash-report.ini says hang_seconds = 0). Needs both presets
# built (win32 first):
#   cmake --preset win32 && cmake --build --preset win32
#   cmake --preset win32-msvc && cmake --build --preset win32-msvc
# Argument: runs of each kind (default 40).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs=${1:-40}
export WINEPREFIX="$PWD/build/win32/cost-wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[[ -d $WINEPREFIX ]] || wineboot -i >/dev/null 2>&1
stage=build/win32/cost-folders
for build in build/win32 build/win32-msvc; do
  rm -rf "$stage"
  mkdir -p "$stage/guarded" "$stage/plain" "$stage/watch-off"
  for folder in guarded plain watch-off; do
    cp "$build/game.exe" build/win32/bench/bench-game/Main.dll "$stage/$folder"
  done
  for folder in guarded watch-off; do
    cp "$build/crash_guard/eh.dll" "$build/crash_guard/crash-handler.exe" "$build/crash_guard/crash-guard-wer.dll" \
      "$stage/$folder"
  done
  printf 'hang_seconds = 0\n' >"$stage/watch-off/crash-report.ini"
  echo "== the guard of $build"
  # A file, not a pipe: Wine's helper processes keep inherited pipes open.
  output=$(mktemp)
  timeout 1800 wine build/win32/bench/crash_guard_cost.exe "$(winepath -w "$stage/guarded")" \
    "$(winepath -w "$stage/plain")" "$runs" "$(winepath -w "$stage/watch-off")" </dev/null >"$output" 2>&1 || true
  tr -d '\r' <"$output"
  rm -f "$output"
done
wineserver -k 2>/dev/null || true
