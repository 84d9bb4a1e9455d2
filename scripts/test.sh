#!/usr/bin/env bash
# Runs every test: the host unit tests under the sanitizers, then the real
# game.exe's checks and end-to-end runs under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-dependencies.sh

jobs=$(nproc)
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"

cmake --preset win32
cmake --build --preset win32 -j "$jobs"
ctest --preset win32
