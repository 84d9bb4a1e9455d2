#!/usr/bin/env bash
# Builds game.exe and, from MinGW-w64, the crash guard (eh.dll,
# crash-handler.exe and their .debug files) a second time from a copy of the
# sources in another folder, into a fresh build folder, and compares them
# byte for byte with the ones already built beside REFERENCE_EXE. Any
# difference means something in the build depends on time, on the folders
# it ran in, or on what was left over from an earlier build.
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
# The copy: the sources without build trees or version control, in a folder
# whose path has another length than the original's, with spaces in it.
copy="$scratch/another source folder"
build="$scratch/build"
mkdir -p "$copy"
# Any build tree (a folder with a CMakeCache.txt) stays out, and so does the
# scratch folder itself when it lies inside the sources.
excludes=(--exclude=./.git --exclude-tag-all=CMakeCache.txt)
if [[ $scratch == "$source_dir"/* ]]; then
  excludes+=("--exclude=./${scratch#"$source_dir"/}")
fi
tar -C "$source_dir" "${excludes[@]}" -cf - . | tar -C "$copy" -xf -
# The toolchain file of the copy, when it comes with the sources.
if [[ $toolchain == "$source_dir"/* ]]; then
  toolchain="$copy/${toolchain#"$source_dir"/}"
fi
if ! "$cmake" -S "$copy" -B "$build" -G "$generator" \
     --toolchain "$toolchain" \
     -DCMAKE_BUILD_TYPE=MinSizeRel >"$log" 2>&1 ||
   ! "$cmake" --build "$build" --target game crash_guard crash_handler >>"$log" 2>&1; then
  cat "$log"
  echo "FAIL: second build in $build from $copy"
  exit 1
fi

reference_dir=$(dirname "$reference")
names=(game.exe)
# The crash guard too: from MinGW-w64 with its .debug files; in the MSVC ABI
# the images, which name their PDBs by file name alone (a PDB holds the
# folders' paths, as PDBs do).
if [[ -e $reference_dir/crash_guard/eh.dll.debug ]]; then
  names+=(crash_guard/eh.dll crash_guard/crash-handler.exe crash_guard/eh.dll.debug crash_guard/crash-handler.exe.debug)
elif [[ -e $reference_dir/crash_guard/eh.pdb ]]; then
  names+=(crash_guard/eh.dll crash_guard/crash-handler.exe)
fi
failed=0
for name in "${names[@]}"; do
  first="$reference_dir/$name" second="$build/$name"
  if cmp -s "$first" "$second"; then
    echo "ok: $second is byte for byte the same as $first ($(stat -c %s "$first") bytes)"
    continue
  fi
  failed=1
  echo "FAIL: $second differs from $first"
  echo "sizes: $(stat -c %s "$first" 2>/dev/null) and $(stat -c %s "$second" 2>/dev/null) bytes"
  echo "first differing bytes (offset, octal values):"
  cmp -l "$first" "$second" | head -20 || true
done
if ((failed)); then
  echo "the second build is left in $scratch for a closer look"
  exit 1
fi
rm -rf "$scratch"
