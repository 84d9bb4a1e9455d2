#!/usr/bin/env bash
# Builds game.exe a second time from the same source, in a fresh folder, and
# compares it byte for byte with the one already built. Any difference means
# something in the build depends on time, on the folder it ran in, or on what
# was left over from an earlier build.
#
# Usage: check_reproducible.sh SOURCE_DIR SCRATCH_DIR REFERENCE_EXE CMAKE GENERATOR TOOLCHAIN_FILE
set -euo pipefail

if (($# != 6)); then
  echo "usage: $0 SOURCE_DIR SCRATCH_DIR REFERENCE_EXE CMAKE GENERATOR TOOLCHAIN_FILE" >&2
  exit 2
fi
source_dir=$1 scratch=$2 reference=$3 cmake=$4 generator=$5 toolchain=$6

# The scratch folder is removed whole, so refuse anything but a dedicated,
# absolute folder below some parent.
case $scratch in
  /*/*) ;;
  *) echo "FAIL: scratch folder must be an absolute path below some folder: '$scratch'" >&2; exit 2 ;;
esac
if [[ $scratch == "$source_dir" || $scratch == "$source_dir/" ]]; then
  echo "FAIL: scratch folder is the source folder" >&2
  exit 2
fi

rm -rf "$scratch"
mkdir -p "$scratch"
log="$scratch/reproducible.log"
if ! "$cmake" -S "$source_dir" -B "$scratch" -G "$generator" \
     --toolchain "$toolchain" \
     -DCMAKE_BUILD_TYPE=MinSizeRel >"$log" 2>&1 ||
   ! "$cmake" --build "$scratch" --target game >>"$log" 2>&1; then
  cat "$log"
  echo "FAIL: second build of game.exe in $scratch"
  exit 1
fi

second="$scratch/game.exe"
if cmp -s "$reference" "$second"; then
  echo "ok: $second is byte for byte the same as $reference ($(stat -c %s "$reference") bytes)"
  rm -rf "$scratch"
  exit 0
fi

echo "FAIL: $second differs from $reference"
echo "sizes: $(stat -c %s "$reference") and $(stat -c %s "$second") bytes"
echo "first differing bytes (offset, octal values):"
cmp -l "$reference" "$second" | head -20 || true
echo "the second build is left in $scratch for a closer look"
exit 1
