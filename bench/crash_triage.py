#!/usr/bin/python3
"""How fast `game-kit-crash group` sorts a release's reports, against the
stack walker's own time over the same dumps.

    bench/crash_triage.py BUILD_DIR [COUNT]

Uses what the crash tool's tests leave in BUILD_DIR/crash-tool-test (run
`ctest --test-dir BUILD_DIR -R crash_tool_setup` first): the installed kit,
the real reports of the test game in four build types and their stores.
Makes COUNT (1000) distinct dumps from those reports (each a copy with its
own time and installation in the kit's stream, so each has its own content
and its own cache entry), then times:

  walker   minidump_stackwalk -m over every dump, one run after another;
  first    `group` of the folder with an empty cache;
  second   `group` of the same folder again, with the cache the first made.

A report, not a test: the figures depend on the machine and its load."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
WORK = os.path.join(BUILD, "crash-tool-test")
TOOL = os.path.join(WORK, "prefix", "bin", "game-kit-crash")
WALKER = os.path.join(WORK, "prefix", "share", "GameLauncherKit", "tools", "minidump_stackwalk")
BUILDS = ["a", "d", "r", "s"]
FAULTS = ["null-write", "runtime-error", "enemy-hit"]
KIT_STREAM = 0x474B0001


def with_records(data, records):
    """The dump with its kit stream's records of these names replaced: the
    stream is written again at the file's end and the directory points there."""
    count, directory = struct.unpack_from("<II", data, 8)
    entries = bytearray(data[directory:directory + count * 12])
    text = ""
    for index in range(count):
        kind, length, offset = struct.unpack_from("<III", entries, index * 12)
        if kind == KIT_STREAM:
            text = data[offset:offset + length].decode("utf-8")
    lines = [line for line in text.split("\n") if line and line.split("\t")[0] not in records]
    lines += ["%s\t%s" % (name, value) for name, value in records.items()]
    stream = ("\n".join(lines) + "\n").encode("utf-8")
    for index in range(count):
        if struct.unpack_from("<I", entries, index * 12)[0] == KIT_STREAM:
            struct.pack_into("<II", entries, index * 12 + 4, len(stream), len(data))
    out = bytearray(data + stream + entries)
    struct.pack_into("<II", out, 8, count, len(data) + len(stream))
    return bytes(out)


def timed(command):
    start = time.monotonic()
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return time.monotonic() - start, completed


def main():
    folder = tempfile.mkdtemp(prefix="triage-bench-")
    try:
        seeds = []
        for name in BUILDS:
            for fault in FAULTS:
                reports = os.path.join(WORK, "reports", "%s-%s" % (name, fault))
                dump = sorted(entry for entry in os.listdir(reports) if entry.endswith(".dmp"))[0]
                with open(os.path.join(reports, dump), "rb") as file:
                    seeds.append(file.read())
        dumps = os.path.join(folder, "reports")
        os.makedirs(dumps)
        for number in range(COUNT):
            data = with_records(seeds[number % len(seeds)], {
                "time": "2026-12-%02d %02d:%02d:00.000 UTC" % (1 + number % 28, number % 24, number % 60),
                "installation": "%032x" % (number % 97)})
            with open(os.path.join(dumps, "crash-%05d.dmp" % number), "wb") as file:
                file.write(data)
        paths = sorted(os.path.join(dumps, entry) for entry in os.listdir(dumps))

        start = time.monotonic()
        for path in paths:
            subprocess.run([WALKER, "-m", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        walker = time.monotonic() - start

        stores = [argument for name in BUILDS for argument in ("--symbols", os.path.join(WORK, "store-" + name))]
        cache = os.path.join(folder, "cache.sqlite")
        command = [sys.executable, TOOL, "group", dumps, "--cache", cache] + stores
        first, completed = timed(command)
        if completed.returncode != 0:
            sys.exit("group failed: " + completed.stderr.decode("utf-8", "replace"))
        summary = completed.stdout.decode("utf-8").splitlines()[-1]
        second, completed = timed(command)
        again = completed.stdout.decode("utf-8").splitlines()[-1]
        print("%d dumps (%d real reports, varied), %d cores" % (COUNT, len(seeds), len(os.sched_getaffinity(0))))
        print("walker alone, one dump after another: %6.2f s (%.1f ms a dump)" % (walker, 1000 * walker / COUNT))
        print("first group (empty cache):            %6.2f s (%.1f ms a report, %.2fx the walker)  [%s]" % (
            first, 1000 * first / COUNT, first / walker, summary))
        print("second group (cached):                %6.2f s (%.1f ms a report, %.2fx the walker)  [%s]" % (
            second, 1000 * second / COUNT, second / walker, again))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
