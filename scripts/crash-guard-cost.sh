#!/usr/bin/env bash
# Reports what the crash guard (eh.dll) costs a run of the game that does not
# crash, for the eh.dll of both builds: bench/crash_guard_cost.exe, run under
# Wine, times the launcher's whole use of eh.dll against calling the game's
# routine directly. Needs both presets built (win32 first):
#   cmake --preset win32 && cmake --build --preset win32
#   cmake --preset win32-msvc && cmake --build --preset win32-msvc
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

runs=${1:-200}
export WINEPREFIX="$PWD/build/win32/cost-wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
[[ -d $WINEPREFIX ]] || wineboot -i >/dev/null 2>&1
for build in build/win32 build/win32-msvc; do
  # A file, not a pipe: Wine's helper processes keep inherited pipes open.
  output=$(mktemp)
  wine build/win32/bench/crash_guard_cost.exe "$(winepath -w "$build/crash_guard/eh.dll")" "$runs" \
    </dev/null >"$output" 2>&1
  tr -d '\r' <"$output"
  rm -f "$output"
done
wineserver -k 2>/dev/null || true
