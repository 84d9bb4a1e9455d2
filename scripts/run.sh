#!/usr/bin/env bash
# Builds game.exe and runs it under Wine beside the sample game library, with
# the launch options given here (default: @1 -L=hello), then shows the
# sample's log: the run mode and "-L=" text it received and its steps.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-dependencies.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target game sample_game

stage=build/win32/run
rm -rf "$stage"
mkdir -p "$stage"
cp build/win32/game.exe build/win32/sample/Main.dll "$stage"

export WINEPREFIX="$PWD/build/win32/wine-run-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if (($# == 0)); then set -- @1 -L=hello; fi
echo "running: game.exe $*"
status=0
(cd "$stage" && timeout 300 wine game.exe "$@" </dev/null >wine-output.txt 2>&1) || status=$?
wineserver -k 2>/dev/null || true
echo "exit code: $status"
echo "--- $stage/sample-game.log"
cat "$stage/sample-game.log"
exit "$status"
