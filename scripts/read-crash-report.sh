#!/usr/bin/env bash
# Reads a crash report of the kit's eh.dll on Linux:
#
#   bash scripts/read-crash-report.sh REPORT.dmp [BUILD_FOLDER_OR_IMAGE ...]
#
# prints the summary written beside the minidump and the crashing thread's
# stack, with function names and source lines for every frame whose module
# is found among the given unstripped builds (folders are searched; DWARF in
# MinGW images, for MSVC ones the PDB each image names). The stack walker is
# minidump_stackwalk from the npm package "minidump", installed on first use
# into build/tools/minidump; names and lines come from llvm-symbolizer-14.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

tools=$root/build/tools/minidump
walker=$tools/node_modules/minidump/bin/linux-x64/minidump_stackwalk
if [[ ! -x $walker ]]; then
  mkdir -p "$tools"
  [[ -f $tools/package.json ]] || echo '{"private": true}' >"$tools/package.json"
  # The package's install script wants a source checkout; its prebuilt
  # binaries are all that is used here.
  (cd "$tools" && npm install --ignore-scripts --no-audit --no-fund --loglevel=error minidump@0.26.0 >&2)
fi

exec /usr/bin/python3 "$root/scripts/read_crash_report.py" "$walker" "$@"
