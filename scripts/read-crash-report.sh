#!/usr/bin/env bash
# game-kit-crash (kit/game-kit-crash) run from this repository's win32 build
# (cmake --build --preset win32 fetches its stack walker and files the kit's
# own symbols): bash scripts/read-crash-report.sh read REPORT.dmp [--symbols STORE]...
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd); GAME_KIT_CRASH_TOOLS=$root/build/win32/tools/bin GAME_KIT_CRASH_SYMBOLS=$root/build/win32/kit-symbols exec /usr/bin/python3 "$root/kit/game-kit-crash" "$@"
