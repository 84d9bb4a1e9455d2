#!/usr/bin/env bash
# Runs every test: the host unit tests under the sanitizers, the fuzz targets
# for a bounded time, static analysis of the product code, then the real
# game.exe's checks and end-to-end runs under Wine, for the MinGW-w64 build
# and for the MSVC-ABI build, which also meets the MinGW-w64 one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-dependencies.sh

jobs=$(nproc)
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

# Both fuzz targets for a bounded time on the committed seed corpus, side by
# side; then cppcheck and clang-tidy over the product code.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
bash scripts/static_analysis.sh

cmake --preset win32
cmake --build --preset win32 -j "$jobs"
ctest --preset win32

# The same launcher built in the MSVC ABI, with the same checks, and the
# cross-ABI runs against the win32 build above.
cmake --preset win32-msvc
cmake --build --preset win32-msvc -j "$jobs"
ctest --preset win32-msvc

echo "game.exe sizes:"
stat -c '  %n: %s bytes' build/win32/game.exe build/win32-msvc/game.exe
echo "crash guard sizes (eh.dll, crash-handler.exe, crash-guard-wer.dll):"
stat -c '  %n: %s bytes' build/win32/crash_guard/eh.dll build/win32-msvc/crash_guard/eh.dll \
  build/win32/crash_guard/crash-handler.exe build/win32-msvc/crash_guard/crash-handler.exe \
  build/win32/crash_guard/crash-guard-wer.dll build/win32-msvc/crash_guard/crash-guard-wer.dll
