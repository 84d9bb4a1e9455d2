#!/usr/bin/python3
"""game-kit-crash as a studio uses it, from the installed kit: a game with
planted bugs (tests/kit/fixtures/crash_game) built twice with one line
changed, each bug played under Wine with game-kit-run, the builds filed with
`store`, the reports read and grouped; and what players can send instead of a
report: hostile files, and a seeded fuzz run over real reports.

    crash_tool_tests.py BUILD_DIR setup      install the kit, build both games, play the bugs
    crash_tool_tests.py BUILD_DIR cleanup    stop the wineserver
    crash_tool_tests.py BUILD_DIR GROUP...   run test groups (unittest class names)

Needs KIT_SOURCE_DIR (the repository) and KIT_CMAKE (cmake) in the environment.
"""
import importlib.machinery
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from wine_prefix import prefix_environment, run_driver, stop_prefix  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
SOURCE = os.environ.get("KIT_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
WORK = os.path.join(BUILD, "crash-tool-test")
KIT = os.path.join(WORK, "prefix")
WINE_PREFIX = os.path.join(WORK, "wine-prefix")
REPORTS = os.path.join(WORK, "reports")
TOOL = os.path.join(KIT, "bin", "game-kit-crash")
GAME_SOURCE = os.path.join(SOURCE, "tests", "kit", "fixtures", "crash_game")
# The one line the second build changes.
CHANGED_LINE = ("static const int waveBonus = 10;", "static const int waveBonus = 20;")
# The builds, (toolchain, build type): a and b with MinGW-w64, one line
# apart; m in the MSVC ABI and o its sources one line apart; c and n the
# sources of a and m built again in another folder (and a test builds them
# again from nothing); d, r and s the sources of a in the other build types,
# where the compiler inlines and clones functions differently; w those of a
# with DWARF 4.
MINGW, MSVC = "i686-w64-mingw32.cmake", "i686-pc-windows-msvc.cmake"
BUILDS = {"a": (MINGW, "Release"), "b": (MINGW, "Release"), "m": (MSVC, "Release"), "c": (MINGW, "Release"),
          "n": (MSVC, "Release"), "o": (MSVC, "Release"), "d": (MINGW, "Debug"), "r": (MINGW, "RelWithDebInfo"),
          "s": (MINGW, "MinSizeRel"), "w": (MINGW, "Release")}
CHANGED = {"b": "crash_game.cpp", "o": "crash_game_msvc.cpp"}
EXTRA_OPTIONS = {"w": ["-DCMAKE_CXX_FLAGS=-gdwarf-4"]}
BUILD_TYPES = ["a", "d", "r", "s"]
# The faults played in every build type.
EVERY_TYPE = ["null-write", "runtime-error", "enemy-hit"]
# (build, the bug's "-L=" text) played in setup.
PLAYS = [("a", "null-write"), ("a", "wave-record"), ("a", "menu-record"), ("a", "runtime-error"),
         ("a", "save-error"), ("a", "vector-at"), ("a", "recursion"), ("a", "enemy-hit"), ("b", "null-write"),
         ("m", "msvc-exception"), ("a", "tail-call"), ("m", "tail-call"), ("m", "null-write"), ("m", "recursion"),
         ("w", "null-write")] + \
    [(name, bug) for name in BUILD_TYPES[1:] for bug in EVERY_TYPE]
FUZZ_SEED = 20261213
FUZZ_READS = 150          # mutated reports read whole, stack walker included
FUZZ_PARSES = 20000       # mutated inputs of the tool's own parsers, in this process


def cmake():
    return os.environ.get("KIT_CMAKE", "cmake")


def quiet(command, log, **options):
    with open(log, "ab") as output:
        return subprocess.run(command, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                              **options).returncode


def game_build(name):
    return os.path.join(WORK, "build-" + name)


def store_of(name):
    return os.path.join(WORK, "store-" + name)


def report_path(build, bug):
    folder = os.path.join(REPORTS, "%s-%s" % (build, bug))
    dumps = sorted(entry for entry in os.listdir(folder) if entry.endswith(".dmp"))
    return os.path.join(folder, dumps[0])


def setup():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(REPORTS)
    log = os.path.join(WORK, "setup-output.txt")
    if quiet([cmake(), "--install", BUILD, "--prefix", KIT], log, timeout=300) != 0:
        sys.exit("the kit did not install: see " + log)
    for name, (toolchain, build_type) in sorted(BUILDS.items()):
        toolchain = os.path.join(KIT, "share", "GameLauncherKit", "toolchains", toolchain)
        source = os.path.join(WORK, "source-" + name)
        shutil.copytree(GAME_SOURCE, source)
        if name in CHANGED:
            path = os.path.join(source, CHANGED[name])
            with open(path) as file:
                text = file.read()
            assert CHANGED_LINE[0] in text
            with open(path, "w") as file:
                file.write(text.replace(*CHANGED_LINE))
        build = game_build(name)
        if quiet([cmake(), "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=" + build_type,
                  "-DCMAKE_PREFIX_PATH=" + KIT, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain] + EXTRA_OPTIONS.get(name, []),
                 log, timeout=300) != 0 or \
                quiet([cmake(), "--build", build], log, timeout=600) != 0:
            sys.exit("the test game did not build: see " + log)
    for name, bug in PLAYS:
        # The runner plays a copy of the folder and keeps what the game
        # wrote there (the report) where it is told.
        kept = os.path.join(WORK, "kept", "%s-%s" % (name, bug))
        quiet([sys.executable, os.path.join(KIT, "bin", "game-kit-run"), "--timeout", "30", "--prefix", WINE_PREFIX,
               "--keep", kept, os.path.join(game_build(name), "game"), "@1", "-L=" + bug], log, timeout=180)
        if not os.path.isdir(os.path.join(kept, "crashes")):
            sys.exit("%s of build %s left no report: see %s" % (bug, name, log))
        shutil.move(os.path.join(kept, "crashes"), os.path.join(REPORTS, "%s-%s" % (name, bug)))
    # Every group reads the builds' stores: filed here, so that each group
    # runs alone and in any order.
    for name in BUILDS:
        status, output, errors = crash_tool("store", os.path.join(game_build(name), "symbols"), store_of(name))
        if status != 0:
            sys.exit("store of build %s failed: %s" % (name, output + errors))
    print("1 passed, 0 failed")


def cleanup():
    if os.path.isdir(WINE_PREFIX):
        stop_prefix(prefix_environment(WINE_PREFIX))
    print("1 passed, 0 failed")


def crash_tool(*arguments, timeout=300, environment=None):
    """Runs the installed game-kit-crash: (exit status, standard output,
    standard error), both decoded."""
    completed = subprocess.run([sys.executable, TOOL] + list(arguments), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                               env=dict(os.environ, **(environment or {})))
    return completed.returncode, completed.stdout.decode("utf-8"), completed.stderr.decode("utf-8")


def read_json(dump, *stores):
    arguments = ["read", dump, "--json"]
    for store in stores:
        arguments += ["--symbols", store]
    status, output, errors = crash_tool(*arguments)
    return status, json.loads(output), errors


def plain_name(function):
    """A function's name without its parameters, a `(.cold)` part or an
    anonymous namespace (as either ABI writes it)."""
    if not function:
        return function
    return re.sub(r"\(.*", "", re.sub(r"^(`anonymous namespace'|\(anonymous namespace\))::", "", function)).strip()


def game_frames(frames):
    return [frame for frame in frames if frame["module"] == "Main.dll"]


CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f\x80-\x9f\u200e\u200f\u202a-\u202e\u2066-\u2069]")


class CrashCases(unittest.TestCase):
    """Each bug's report, read from the store of its build: the function,
    file and line (inlined frames too), the C++ type and text, the command
    line, the route."""

    # (build, bug, exception code, innermost game frames as (function,
    #  inlined), route, C++ type and text)
    cases = [
        ("a", "null-write", "0xC0000005", [("awardScore", True), ("updateWave", False), ("playWave", False),
                                           ("CrashGame::step", False)], None, None),
        ("a", "runtime-error", "0xE0474B54", [("loadProfile", False), ("CrashGame::step", False)], "terminate",
         ("std::runtime_error", "profile not found: alice")),
        ("a", "vector-at", "0xE0474B54", [("pickLevel", False), ("CrashGame::step", False)], "terminate",
         ("std::out_of_range", "vector::_M_range_check: __n (which is 7) >= this->size() (which is 3)")),
        ("m", "msvc-exception", "0xE06D7363", [("loadProfile", False), ("CrashGame::step", False)], None,
         ("std::runtime_error", "profile not found: alice")),
        # A function whose last act is a call keeps its frame: the caller is read.
        ("a", "tail-call", "0xC0000005", [("writeThroughNull", False), ("stepOnTrap", False),
                                          ("CrashGame::step", False)], None, None),
        ("m", "tail-call", "0xC0000005", [("writeThroughNull", False), ("stepOnTrap", False),
                                          ("CrashGame::step", False)], None, None),
    ]

    def test_each_bug_read_from_the_dump(self):
        alone = os.path.join(WORK, "alone")
        shutil.rmtree(alone, ignore_errors=True)
        os.makedirs(alone)
        for build, bug, code, expected, route, cxx in self.cases:
            with self.subTest(build=build, bug=bug):
                # The .dmp alone, without the summary written beside it.
                dump = os.path.join(alone, "%s-%s.dmp" % (build, bug))
                shutil.copy(report_path(build, bug), dump)
                status, report, errors = read_json(dump, store_of(build))
                self.assertEqual(status, 0, errors)
                self.assertEqual(errors, "")
                self.assertTrue(report["kit_stream"])
                self.assertEqual(report["summary_source"], "minidump")
                self.assertEqual(report["exception"]["code"], code)
                self.assertEqual(report["route"], route)
                self.assertIn("-L=" + bug, report["command_line"] or "")
                # An escaping exception: where it was thrown, from the
                # throwing stack where the run-time's unwinder gives one, else
                # from the crashing thread; below the run-time's own frames.
                if route is not None:
                    self.assertNotEqual(report["thrown_from"], [])
                frames = game_frames(report["thrown_from"] or report["crashing_thread"])
                named = [(plain_name(frame["function"]), frame["inlined"]) for frame in frames]
                start = next((position for position, (function, _) in enumerate(named)
                              if function == expected[0][0]), None)
                self.assertIsNotNone(start, named)
                self.assertEqual(named[start:start + len(expected)], expected)
                for frame in frames[start:start + len(expected)]:
                    self.assertTrue(frame["file"].endswith((".cpp")), frame)
                    self.assertIsInstance(frame["line"], int)
                    self.assertGreater(frame["line"], 0)
                if build != "m":  # the MSVC-ABI game has no run-time to call the header's notes with
                    self.assertEqual(report["notes"], {"channel": "nightly", "level": "wave 3"})
                if cxx is None:
                    self.assertIsNone(report["cxx_exception"])
                else:
                    self.assertEqual(report["cxx_exception"]["type"], cxx[0])
                    if cxx[1] is not None:
                        self.assertEqual(report["cxx_exception"]["message"], cxx[1])
                main = [module for module in report["modules"] if module["name"] == "Main.dll"]
                self.assertEqual([module["found"] for module in main], [True])
                for module in report["modules"]:
                    if module["name"] in ("game.exe", "eh.dll"):
                        self.assertTrue(module["found"], module)  # the kit's own symbols

    def test_a_stack_overflow_shows_the_recursion_once(self):
        status, report, errors = read_json(report_path("a", "recursion"), store_of("a"))
        self.assertEqual(status, 0, errors)
        self.assertEqual(report["exception"]["code"], "0xC00000FD")
        frames = game_frames(report["crashing_thread"])
        self.assertEqual([plain_name(frame["function"]) for frame in frames[:2]], ["descend", "descend"])
        self.assertGreater(frames[1].get("repeated", 0), 100)
        self.assertLess(len(report["crashing_thread"]), 20)
        status, output, _ = crash_tool("read", report_path("a", "recursion"), "--symbols", store_of("a"))
        self.assertRegex(output, r"\(the frame above %d more times\)" % frames[1]["repeated"])
        self.assertLess(output.count("descend"), 4)
        self.assertTrue(report["crashing_thread_cut"])
        self.assertIn("(the walk stopped after 1024 frames)", output)

    def test_a_dump_without_the_kits_stream_names_builds_by_their_codeview_records(self):
        # As another writer's dump: the kit's stream's type made one no reader
        # knows. Main.dll's build then comes from its own CodeView record.
        dump = os.path.join(WORK, "no-kit-stream.dmp")
        with open(report_path("a", "null-write"), "rb") as file:
            data = bytearray(file.read())
        count, directory = struct.unpack_from("<II", data, 8)
        kit = [at for at in range(directory, directory + 12 * count, 12)
               if struct.unpack_from("<I", data, at)[0] == 0x474B0001]
        self.assertEqual(len(kit), 1)
        struct.pack_into("<I", data, kit[0], 0xFFFF)
        with open(dump, "wb") as file:
            file.write(data)
        status, report, errors = read_json(dump, store_of("a"))
        self.assertEqual(status, 0, errors)
        self.assertFalse(report["kit_stream"])
        main = next(module for module in report["modules"] if module["name"] == "Main.dll")
        self.assertEqual((main["found"], main["debug_id"]), (True, main_library_id("a")))
        self.assertEqual(plain_name(game_frames(report["crashing_thread"])[0]["function"]), "awardScore")

    def test_text_output_names_the_inlined_function_and_its_caller(self):
        status, output, errors = crash_tool("read", report_path("a", "null-write"), "--symbols", store_of("a"))
        self.assertEqual(status, 0, errors)
        self.assertRegex(output, r"#0 +Main\.dll\+0x[0-9a-f]+  awardScore  \S*crash_game\.cpp:\d+  "
                                 r"\(inlined\)\n +updateWave\(Player&, int\)  \S*crash_game\.cpp:\d+\n")
        self.assertIn("command line: game.exe @1 -L=null-write", output)
        self.assertIn("access violation: writing 0x00000000\n", output)
        # An escaping exception: the terminate route's and the run-time's
        # frames on one line, then the function that threw. (The store
        # named in the option's other spelling.)
        status, output, errors = crash_tool("read", report_path("a", "runtime-error"), "--symbols=" + store_of("a"))
        self.assertEqual(status, 0, errors)
        thrown = output[output.index("thrown from:\n"):]
        self.assertRegex(thrown, r"^thrown from:\n  #0-#(\d+) \d+ run-time and guard frames: [^\n]*__cxa_throw\n"
                                 r"  #\d+ +Main\.dll\+0x[0-9a-f]+  loadProfile\(")
        # The crashing thread of the terminate route: the system's, the
        # guard's and the run-time's frames, then the game's.
        self.assertRegex(output, r"crashing thread:\n  #0-#\d+ \d+ run-time and guard frames: kernelbase\.dll\+0x"
                                 r"[^\n]*\n  #\d+ +Main\.dll\+0x[0-9a-f]+  CrashGame::step\(\)")


class TwoBuilds(unittest.TestCase):
    """Two builds of one game, one line apart: grouping by bug across builds,
    the other build's store, store's checks."""

    def test_group_joins_one_bug_of_two_builds_and_splits_two_bugs_at_one_address(self):
        wave, menu = (read_json(report_path("a", bug), store_of("a"))[1] for bug in ("wave-record", "menu-record"))
        # What makes the second half hard: the same code and crash address.
        self.assertEqual(wave["exception"]["code"], menu["exception"]["code"])
        self.assertEqual(wave["exception"]["address"], menu["exception"]["address"])
        builds = [read_json(report_path(name, "null-write"), store_of(name))[1] for name in ("a", "b")]
        self.assertNotEqual(*[[module["build"] for module in build["modules"] if module["name"] == "Main.dll"]
                              for build in builds])

        two_builds = [play for play in PLAYS if play[0] in ("a", "b")]
        minidumps = [os.path.join(REPORTS, "%s-%s" % play) for play in two_builds]
        status, output, errors = crash_tool("group", *minidumps, "--symbols", store_of("a"), "--symbols",
                                            store_of("b"), "--json")
        self.assertEqual(status, 0, errors)
        groups = json.loads(output)
        by_report = {os.path.basename(os.path.dirname(path)): index for index, group in enumerate(groups)
                     for path in group["reports"]}
        self.assertEqual(sorted(by_report), sorted("%s-%s" % play for play in two_builds))
        self.assertEqual(by_report["a-null-write"], by_report["b-null-write"])
        self.assertNotEqual(by_report["a-wave-record"], by_report["a-menu-record"])
        self.assertNotEqual(by_report["a-runtime-error"], by_report["a-vector-at"])
        # One exception type thrown from two places: two bugs.
        self.assertNotEqual(by_report["a-runtime-error"], by_report["a-save-error"])
        self.assertEqual(len(groups), len(set(by_report.values())))
        joined = groups[by_report["a-null-write"]]
        self.assertEqual(joined["count"], 2)
        self.assertIn("awardScore", joined["signature"])
        self.assertEqual(sorted(joined["builds"].values()), [1, 1])
        self.assertTrue(all(build.startswith("Main.dll ") for build in joined["builds"]), joined["builds"])

        # The table a QA engineer reads.
        status, output, _ = crash_tool("group", *minidumps, "--symbols", store_of("a"), "--symbols", store_of("b"))
        self.assertEqual(status, 0)
        self.assertIn("bug 1: 2 reports", output)
        self.assertIn("%d reports in %d groups" % (len(two_builds), len(groups)), output)

    def test_read_with_only_the_other_builds_store_says_so_and_fails(self):
        status, report_b, errors = read_json(report_path("b", "null-write"), store_of("a"))
        self.assertEqual(status, 3)
        build = next(module["build"] for module in report_b["modules"] if module["name"] == "Main.dll")
        self.assertIn("Main.dll: this report is from build %s; the store holds other builds only" % build, errors)
        self.assertEqual([frame["function"] for frame in game_frames(report_b["crashing_thread"])][:1], [None])
        status, output, _ = crash_tool("read", report_path("b", "null-write"), "--symbols", store_of("a"))
        self.assertEqual(status, 3)
        self.assertIn("Main.dll: this report is from build %s; the store holds other builds only" % build, output)

    def test_store_refuses_a_debug_file_of_another_build(self):
        folder = os.path.join(WORK, "mismatched")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy(os.path.join(game_build("a"), "symbols", "Main.dll"), folder)
        shutil.copy(os.path.join(game_build("b"), "symbols", "Main.dll.debug"), folder)
        target = os.path.join(WORK, "store-mismatched")
        shutil.rmtree(target, ignore_errors=True)
        status, output, errors = crash_tool("store", folder, target)
        self.assertEqual(status, 1)
        self.assertEqual(errors.count("\n"), 1)
        self.assertRegex(errors, r"Main\.dll: \S+Main\.dll\.debug does not belong to this image")
        self.assertEqual([files for _, _, files in os.walk(target) if files], [])

    def test_store_lookups_check_the_image_itself(self):
        """A store is a folder anyone can copy into: the image's own header
        decides, and two different images of one build are reported."""
        a_image = os.path.join(game_build("a"), "symbols", "Main.dll")
        a_report = read_json(report_path("a", "null-write"), store_of("a"))[1]
        key = next(module["build"] for module in a_report["modules"] if module["name"] == "Main.dll").replace("/", "")

        # B's image put where A's build belongs: its time stamp gives it away.
        renamed = os.path.join(WORK, "store-renamed")
        shutil.rmtree(renamed, ignore_errors=True)
        os.makedirs(os.path.join(renamed, "Main.dll", key))
        shutil.copy(os.path.join(game_build("b"), "symbols", "Main.dll"), os.path.join(renamed, "Main.dll", key))
        status, report_a, errors = read_json(report_path("a", "null-write"), renamed)
        self.assertEqual(status, 3)
        self.assertIn("this report is from build", errors)
        self.assertIn("its image is of build", errors)

        # A store entry that is a link to an image outside the store is not
        # followed.
        linked = os.path.join(WORK, "store-linked")
        shutil.rmtree(linked, ignore_errors=True)
        os.makedirs(os.path.join(linked, "Main.dll", key))
        os.symlink(a_image, os.path.join(linked, "Main.dll", key, "Main.dll"))
        status, _, errors = read_json(report_path("a", "null-write"), linked)
        self.assertEqual(status, 3)
        self.assertIn("is in no symbol store given", errors)

        # A copy of A's image with one byte of code changed: same header, a
        # different image. `store` will not file it over A's; `read` with
        # both stores names both.
        patched = os.path.join(WORK, "patched")
        shutil.rmtree(patched, ignore_errors=True)
        os.makedirs(patched)
        with open(a_image, "rb") as file:
            data = bytearray(file.read())
        text_start = struct.unpack_from("<I", data, data.find(b".text\0\0\0") + 20)[0]
        data[text_start + 16] ^= 0xFF
        with open(os.path.join(patched, "Main.dll"), "wb") as file:
            file.write(data)
        shutil.copy(os.path.join(game_build("a"), "symbols", "Main.dll.debug"), patched)
        holding_a = os.path.join(WORK, "store-holding-a")
        shutil.rmtree(holding_a, ignore_errors=True)
        shutil.copytree(store_of("a"), holding_a)
        status, output, errors = crash_tool("store", patched, holding_a)
        self.assertEqual(status, 1)
        self.assertIn("the store already holds a different image of build %s" % key, errors)
        second = os.path.join(WORK, "store-patched")
        shutil.rmtree(second, ignore_errors=True)
        self.assertEqual(crash_tool("store", patched, second)[0], 0)
        status, report_a, errors = read_json(report_path("a", "null-write"), store_of("a"), second)
        self.assertEqual(status, 0)
        self.assertIn("two different images of build", errors)

        # A's image with B's debug file beside it, and a copy of A's image
        # whose header names another size: neither is A's build.
        key_folder = os.path.join("Main.dll", key)
        for case in ("debug of another build", "image of another size"):
            with self.subTest(case=case):
                changed = os.path.join(WORK, "store-changed")
                shutil.rmtree(changed, ignore_errors=True)
                os.makedirs(os.path.join(changed, key_folder))
                shutil.copy(a_image, os.path.join(changed, key_folder))
                shutil.copy(os.path.join(game_build("b" if case.startswith("debug") else "a"), "symbols",
                                         "Main.dll.debug"), os.path.join(changed, key_folder))
                if case == "image of another size":
                    image = os.path.join(changed, key_folder, "Main.dll")
                    with open(image, "rb") as file:
                        data = bytearray(file.read())
                    size_at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 56  # OptionalHeader.SizeOfImage
                    struct.pack_into("<I", data, size_at, struct.unpack_from("<I", data, size_at)[0] + 0x1000)
                    with open(image, "wb") as file:
                        file.write(data)
                status, report_a, errors = read_json(report_path("a", "null-write"), changed)
                self.assertEqual(status, 3, errors)
                self.assertIn("is not this image's" if case.startswith("debug") else "its image is of build", errors)
                self.assertEqual({frame["function"] for frame in game_frames(report_a["crashing_thread"])}, {None})

    def test_two_stores_at_once_into_one_store(self):
        target = os.path.join(WORK, "store-twice")
        shutil.rmtree(target, ignore_errors=True)
        results = []
        runs = [threading.Thread(target=lambda name=name: results.append(
            crash_tool("store", os.path.join(game_build(name), "symbols"), target))) for name in ("a", "b", "a")]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        self.assertEqual([result[0] for result in results], [0, 0, 0], results)
        for name in ("a", "b"):
            status, _, errors = read_json(report_path(name, "null-write"), target)
            self.assertEqual(status, 0, errors)
        self.assertEqual([name for _, _, files in os.walk(target) for name in files if name.startswith(".")], [])


def group_json(*arguments, environment=None):
    status, output, errors = crash_tool("group", *arguments, "--json", environment=environment)
    return status, json.loads(output) if output else None, errors


def symbols_arguments(*names):
    return [argument for name in names for argument in ("--symbols", store_of(name))]


class BuildTypes(unittest.TestCase):
    """The same three faults built Debug, Release, RelWithDebInfo and
    MinSizeRel, where the compiler inlines, clones and names them
    differently: one group each; without a build's symbols, its reports kept
    apart and said."""

    # (fault, the functions of its signature)
    faults = [("null-write", "awardScore < updateWave < playWave"), ("runtime-error", "loadProfile < CrashGame::step"),
              ("enemy-hit", "awardPoints < hitEnemy < CrashGame::step")]

    def reports(self):
        return [os.path.join(REPORTS, "%s-%s" % (name, fault)) for name in BUILD_TYPES for fault, _ in self.faults]

    def test_one_group_for_each_fault_across_the_build_types(self):
        status, groups, errors = group_json(*self.reports(), *symbols_arguments(*BUILD_TYPES))
        self.assertEqual(status, 0, errors)
        self.assertEqual(errors, "")
        print("\n".join("%d  %s  %s" % (group["count"], group["signature"], sorted(group["builds"]))
                        for group in groups))
        self.assertEqual(len(groups), len(self.faults), [group["signature"] for group in groups])
        for group in groups:
            self.assertEqual(group["count"], len(BUILD_TYPES))
            self.assertEqual(sorted(group["builds"].values()), [1] * len(BUILD_TYPES))
            names = group["signature"].split(" | ")[-1]
            self.assertNotRegex(names, r"[(\\[]|\.constprop|\.isra|\.part|\.cold|anonymous", group["signature"])
        self.assertEqual(sorted(group["signature"].split(" | ")[-1] for group in groups),
                         sorted(functions for _, functions in self.faults))
        # The escaping exception's signature is its throw site's, below the
        # terminate route and the run-time.
        thrown = next(group for group in groups if "loadProfile" in group["signature"])
        self.assertTrue(thrown["signature"].endswith("| loadProfile < CrashGame::step"), thrown["signature"])

    def test_reports_without_their_builds_symbols_are_kept_apart_and_said(self):
        # s's store left out: its three reports, and two throw sites of one
        # exception type without any symbols.
        without = [os.path.join(REPORTS, "a-save-error")]
        status, groups, errors = group_json(*self.reports(), *without, *symbols_arguments(*BUILD_TYPES[:-1]))
        self.assertEqual(status, 3, errors)
        s_build = next(module["build"] for module in read_json(report_path("s", "null-write"))[1]["modules"]
                       if module["name"] == "Main.dll")
        a_build = next(module["build"] for module in read_json(report_path("a", "null-write"))[1]["modules"]
                       if module["name"] == "Main.dll")
        self.assertEqual(sorted(errors.splitlines()), [
            "no symbols for Main.dll build %s: 3 reports, grouped by module and offset" % s_build])
        by_report = {os.path.basename(os.path.dirname(path)): group for group in groups for path in group["reports"]}
        for fault, _ in self.faults:
            alone = by_report["s-" + fault]
            self.assertEqual(alone["count"], 1, alone)
            self.assertIn("Main.dll+0x", alone["signature"])
            self.assertIn("(build %s)" % s_build, alone["signature"])
            self.assertEqual(by_report["a-" + fault]["count"], len(BUILD_TYPES) - 1)
        # A store holding neither: two throw sites of one type, two groups.
        status, groups, errors = group_json(os.path.join(REPORTS, "a-runtime-error"), *without)
        self.assertEqual(status, 3)
        self.assertEqual(errors, "no symbols for Main.dll build %s: 2 reports, grouped by module and offset\n"
                         % a_build)
        self.assertEqual([group["count"] for group in groups], [1, 1])

    def test_names_normalise_every_spelling_of_a_function(self):
        sys.path.insert(0, os.path.join(KIT, "share", "GameLauncherKit", "python"))
        from game_kit import names
        for spelling, expected in (
                ("(anonymous namespace)::awardPoints((anonymous namespace)::Enemy&, int)", "awardPoints"),
                ("`anonymous namespace'::awardPoints", "awardPoints"),
                ("awardScore(Player&, int) (.cold)", "awardScore"), ("hitEnemy(int) [clone .part.0]", "hitEnemy"),
                ("hitEnemy(int) (.constprop.0.isra.0)", "hitEnemy"), ("hitEnemy.isra.1", "hitEnemy"),
                ("int pickLevel<int>(std::vector<int, std::allocator<int> > const&)", "pickLevel<int>"),
                ("std::vector<std::pair<int, int> > collect<int>(int)", "collect<int>"),
                ("void collect<std::pair<int, int> >(int)", "collect<std::pair<int, int> >"),
                ("public: virtual void __thiscall CrashGame::step(void)", "CrashGame::step"),
                ("Scores::operator()(int) const", "Scores::operator()"), ("operator new(unsigned int)", "operator new"),
                ("bool operator< <int>(int, int)", "operator< <int>"), ("Scores::operator int() const",
                                                                         "Scores::operator int"),
                ("f(void (*)(int))", "f"), ("CrashGame::step()::{lambda(int)#1}::operator()(int) const",
                                            "CrashGame::step()::{lambda(int)#1}::operator()"),
                ("std::__cxx11::basic_string<char>::size[abi:cxx11]() const", "std::__cxx11::basic_string<char>::size"),
                (None, None)):
            with self.subTest(spelling=spelling):
                self.assertEqual(names.normalise(spelling), expected)
        self.assertTrue(names.is_runtime("__cxa_throw"))
        self.assertFalse(names.is_runtime("loadProfile"))

    def test_a_recursion_counts_once(self):
        status, groups, errors = group_json(os.path.join(REPORTS, "a-recursion"), *symbols_arguments("a"))
        self.assertEqual(status, 0, errors)
        self.assertEqual(groups[0]["signature"].split(" | ")[-1], "descend")


class Figures(unittest.TestCase):
    """What a group tells: its figures from reports of two builds, two days
    and two installations, its distinct messages; strings as the game had
    them in JSON, escaped on the terminal."""

    def test_figures_of_a_folder_across_builds_days_and_installations(self):
        folder = fresh_folder("figures")
        with open(report_path("a", "null-write"), "rb") as file:
            a = file.read()
        with open(report_path("b", "null-write"), "rb") as file:
            b = file.read()
        with open(report_path("a", "runtime-error"), "rb") as file:
            thrown = file.read()
        one, two = "1" * 32, "2" * 32
        for name, data, time, installation in (
                ("1.dmp", a, "2026-12-13 23:59:58.000 UTC", one), ("2.dmp", b, "2026-12-14 00:00:02.500 UTC", two),
                ("3.dmp", a, "2026-12-14 09:00:00.000 UTC", one)):
            write_file(os.path.join(folder, name), with_records(data, {"time": [time], "installation": [installation]}))
        for name, message in (("4.dmp", "profile not found: bob"), ("5.dmp", "profile not found: alice")):
            write_file(os.path.join(folder, name), with_records(thrown, {"cxx_message": [message]}))
        status, groups, errors = group_json(folder, *symbols_arguments("a", "b"))
        self.assertEqual(status, 0, errors)
        self.assertEqual([list(group) for group in groups], [[
            "signature", "count", "reports", "builds", "first_seen", "last_seen", "installations", "messages",
            "example"]] * 2)
        crash, thrown_group = groups
        builds = {name: next(module["build"] for module in read_json(report_path(name, "null-write"))[1]["modules"]
                             if module["name"] == "Main.dll") for name in ("a", "b")}
        self.assertEqual((crash["count"], crash["builds"]), (3, {"Main.dll " + builds["a"]: 2,
                                                                 "Main.dll " + builds["b"]: 1}))
        self.assertEqual(list(crash["builds"]), ["Main.dll " + builds["a"], "Main.dll " + builds["b"]])
        self.assertEqual((crash["first_seen"], crash["last_seen"]), ("2026-12-13T23:59:58.000Z",
                                                                     "2026-12-14T09:00:00.000Z"))
        self.assertEqual(crash["installations"], 2)
        self.assertEqual(crash["messages"], {})
        self.assertIn(crash["example"], crash["reports"])
        self.assertEqual(sorted(os.path.basename(path) for path in crash["reports"]), ["1.dmp", "2.dmp", "3.dmp"])
        self.assertEqual(thrown_group["count"], 2)
        self.assertEqual(thrown_group["messages"], {"profile not found: bob": 1, "profile not found: alice": 1})
        self.assertEqual(thrown_group["installations"], 0)
        # The same in the table.
        status, output, errors = crash_tool("group", folder, *symbols_arguments("a", "b"))
        self.assertEqual(status, 0, errors)
        self.assertIn("bug 1: 3 reports\n", output)
        self.assertIn("  builds: Main.dll %s (2), Main.dll %s (1)\n" % (builds["a"], builds["b"]), output)
        self.assertIn("  first seen: 2026-12-13T23:59:58.000Z, last seen: 2026-12-14T09:00:00.000Z\n", output)
        self.assertIn("  installations: 2\n", output)
        self.assertIn("  message (1): profile not found: bob\n", output)

    def test_strings_round_trip_in_json_and_are_escaped_on_the_terminal(self):
        folder = fresh_folder("round-trip")
        hostile = "C:\\Games\\дом, 1\\save.dat\r\n<b>bold</b>\t\u202eevil\u2066 \x1b[31mred\x85 \U0001f600"
        with open(report_path("a", "runtime-error"), "rb") as file:
            dump = write_file(os.path.join(folder, "hostile.dmp"), with_records(file.read(), {
                "cxx_message": [hostile], "command_line": [hostile], "note": ["key\r\n", hostile]}))
        status, output, errors = crash_tool("read", dump, "--json", *symbols_arguments("a"))
        self.assertEqual(status, 0, errors)
        self.assertIsNone(CONTROL.search(output), repr(output))
        report = json.loads(output)
        self.assertEqual(report["cxx_exception"]["message"], hostile)
        self.assertEqual(report["command_line"], hostile)
        self.assertEqual(report["notes"], {"key\r\n": hostile})
        self.assertEqual(report["report"], dump)
        status, groups, errors = group_json(dump, *symbols_arguments("a"))
        self.assertEqual(list(groups[0]["messages"]), [hostile])
        status, output, errors = crash_tool("read", dump, *symbols_arguments("a"))
        self.assertEqual(status, 0, errors)
        self.assertIsNone(CONTROL.search(output.replace("\n", "")), repr(output))
        self.assertIn("C++ exception: std::runtime_error: C:\\\\Games\\\\дом, 1\\\\save.dat\\x0d\\x0a<b>bold</b>\\x09"
                      "\\u202eevil\\u2066 \\x1bred\\x85 \U0001f600\n".replace("\\x1bred", "\\x1b[31mred"), output)


class Cache(unittest.TestCase):
    """Each report read once: a second run reads nothing again, a changed
    store reads again, two runs share one cache."""

    def broken_walker(self):
        tools = fresh_folder("broken-walker")
        with open(os.path.join(tools, "minidump_stackwalk"), "w") as file:
            file.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(tools, "minidump_stackwalk"), 0o755)
        return {"GAME_KIT_CRASH_TOOLS": tools}

    def test_a_second_run_reads_nothing_again_and_a_changed_store_is_read_again(self):
        store = os.path.join(WORK, "store-cached")
        shutil.rmtree(store, ignore_errors=True)
        shutil.copytree(store_of("a"), store)
        places = [os.path.join(REPORTS, "a-" + fault) for fault in ("null-write", "runtime-error", "enemy-hit")]
        status, output, errors = crash_tool("group", *places, "--symbols", store)
        self.assertEqual(status, 0, errors)
        self.assertTrue(output.endswith("3 reports in 3 groups; 3 read from the dump, 0 from the cache\n"), output)
        self.assertTrue(os.path.isfile(os.path.join(store, "triage-cache.sqlite")))
        first = group_json(*places, "--symbols", store)[1]
        # The walker broken: what the cache holds needs no walker.
        status, output, errors = crash_tool("group", *places, "--symbols", store, environment=self.broken_walker())
        self.assertEqual(status, 0, errors)
        self.assertTrue(output.endswith("3 reports in 3 groups; 0 read from the dump, 3 from the cache\n"), output)
        self.assertEqual(group_json(*places, "--symbols", store, environment=self.broken_walker())[1], first)
        # The store's debug information written again: every report that
        # used it is read again (and the broken walker shows it). The store
        # files it by time stamp and size and by CodeView ID: both copies.
        debugs = [os.path.join(root, name) for root, _, files in os.walk(store) for name in files
                  if name == "Main.dll.debug"]
        self.assertTrue(debugs)
        for debug in debugs:
            shutil.copy(os.path.join(game_build("a"), "symbols", "Main.dll.debug"), debug)
            os.utime(debug, ns=(os.stat(debug).st_atime_ns, os.stat(debug).st_mtime_ns + 10 ** 9))
        status, output, errors = crash_tool("group", *places, "--symbols", store, environment=self.broken_walker())
        self.assertEqual(status, 1)
        self.assertEqual(errors.count("the stack walker could not read"), 3, errors)
        status, output, errors = crash_tool("group", *places, "--symbols", store)
        self.assertTrue(output.endswith("3 read from the dump, 0 from the cache\n"), output)

    def test_two_runs_share_one_cache(self):
        cache = os.path.join(WORK, "shared-cache.sqlite")
        for ending in ("", "-wal", "-shm"):
            if os.path.exists(cache + ending):
                os.remove(cache + ending)
        places = [os.path.join(REPORTS, "%s-%s" % play) for play in PLAYS if play[0] != "m"]
        results = []
        runs = [threading.Thread(target=lambda: results.append(group_json(
            *places, *symbols_arguments(*BUILD_TYPES, "b"), "--cache", cache))) for _ in range(2)]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        self.assertEqual([result[0] for result in results], [0, 0], results)
        self.assertEqual(results[0][1], results[1][1])
        status, output, errors = crash_tool("group", *places, *symbols_arguments(*BUILD_TYPES, "b"), "--cache", cache,
                                            environment=self.broken_walker())
        self.assertEqual(status, 0, errors)
        self.assertIn("0 read from the dump, %d from the cache" % len(places), output)

    def test_a_cache_that_is_not_one_is_said_and_the_run_goes_on(self):
        cache = write_file(os.path.join(WORK, "not-a-cache", "cache.sqlite"), b"not a database" * 100)
        status, groups, errors = group_json(os.path.join(REPORTS, "a-null-write"), *symbols_arguments("a"),
                                            "--cache", cache)
        self.assertEqual(status, 0, errors)
        self.assertEqual(groups[0]["count"], 1)
        self.assertEqual(errors.count("\n"), 1, errors)
        self.assertIn("could not be used", errors)


class Page(unittest.TestCase):
    """The HTML page in a real browser: headless Chromium loads it; the test
    reads the DOM it built, checks that nothing was fetched and keeps a
    screenshot (crash-tool-test/page.png in the build)."""

    def test_the_page_in_headless_chromium(self):
        import html.parser
        import http.server
        requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *arguments):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        address = "http://127.0.0.1:%d" % server.server_address[1]
        hostile = ('<b>bold</b><script>fetch("%s/script")</script><img src="%s/image">'
                   '<link rel="stylesheet" href="%s/style">' % (address, address, address))
        folder = fresh_folder("page-reports")
        for name in BUILD_TYPES:
            for fault in BuildTypes.faults:
                shutil.copy(report_path(name, fault[0]), os.path.join(folder, "%s-%s.dmp" % (name, fault[0])))
        with open(report_path("a", "save-error"), "rb") as file:
            write_file(os.path.join(folder, "hostile.dmp"), with_records(file.read(), {
                "cxx_message": [hostile], "time": ["2026-12-15 10:00:00.000 UTC"]}))
        page = os.path.join(WORK, "page.html")
        status, groups, errors = group_json(folder, *symbols_arguments(*BUILD_TYPES), "--html", page)
        self.assertEqual(status, 0, errors)
        self.assertEqual(os.stat(page).st_mode & 0o777, 0o644)  # readable by whoever serves or opens it

        profile = fresh_folder("chromium-profile")
        browser = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                   "--no-first-run", "--window-size=1200,2400"]
        dom = subprocess.run(browser + ["--dump-dom", "file://" + page], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=180).stdout.decode("utf-8")

        class Reader(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.tags, self.text, self.fetching = [], [], []

            def handle_starttag(self, tag, attributes):
                self.tags.append(tag)
                self.fetching += [(tag, name) for name, value in attributes if name in ("src", "href") and value]

            def handle_data(self, data):
                self.text.append(data)

        reader = Reader()
        reader.feed(dom)
        text = "".join(reader.text)
        # The day chart of the hostile report's group: its one day, once.
        self.assertEqual(reader.text.count("2026-12-15"), 1, reader.text)
        self.assertIn("Crash reports: %d in %d groups" % (len(BUILD_TYPES) * len(BuildTypes.faults) + 1, len(groups)),
                      text)
        self.assertIn("Bug 1: 4 reports", text)
        for group in groups:
            self.assertIn(group["signature"].split(" | ")[-1].split(" < ")[0], text)
        self.assertIn(hostile, text)
        self.assertNotIn("b", [tag for tag in reader.tags])
        self.assertNotIn("script", reader.tags)
        self.assertNotIn("img", reader.tags)
        self.assertEqual(reader.fetching, [])
        self.assertEqual(reader.tags.count("svg"), 2 * len(groups))

        screenshot = os.path.join(WORK, "page.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        subprocess.run(browser + ["--screenshot=" + screenshot, "file://" + page], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=180)
        with open(screenshot, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(requests, [])
        print("screenshot: " + screenshot)

    def test_a_single_groups_page_in_its_parts(self):
        import collections
        import html.parser
        sys.path.insert(0, os.path.join(KIT, "share", "GameLauncherKit", "python"))
        from game_kit import page
        build = "1.0.0-a-build-named-far-too-long-for-its-chart-label"
        frame = {"index": 0, "module": "Main.dll", "offset": 0x1234, "function": "awardScore(Player&, int)",
                 "file": "crash_game.cpp", "line": 12}
        report = {"exception": None, "thrown_from": [], "crashing_thread": [frame]}
        days = collections.Counter({"2026-12-13": 1, "2026-12-14": 4, "2026-12-15": 2})
        entry = {"example_report": report, "count": 1, "signature": "s", "frames": [],
                 "first_seen": "2026-12-13 08:00", "last_seen": None, "installations": {"i", "j"},
                 "builds": collections.Counter({build: 1}), "days": days,
                 "messages": collections.Counter({"profile not found": 2}), "example": "crash-1.dmp"}
        text = page.render([entry])

        # Every element the page opens it closes, in order.
        class Balance(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.open, self.faults = [], []

            def handle_starttag(self, tag, attributes):
                if tag not in ("meta", "br"):
                    self.open.append(tag)

            def handle_endtag(self, tag):
                if not self.open or self.open.pop() != tag:
                    self.faults.append(tag)

        balance = Balance()
        balance.feed(text)
        self.assertEqual((balance.open, balance.faults), ([], []))
        self.assertIn("<tr><td>reports</td><td>1</td></tr><tr><td>first seen</td><td>2026-12-13 08:00</td></tr>"
                      "<tr><td>last seen</td><td>?</td></tr><tr><td>installations</td><td>2</td></tr>",
                      text.replace("\n", ""))
        self.assertIn("<title>Crash reports: 1 in 1 group</title>", text)
        self.assertIn("<h1>Crash reports: 1 in 1 group</h1>", text)
        self.assertIn("<h2>Bug 1: 1 report</h2>", text)
        self.assertIn('<h3>Messages</h3><ul class="messages"><li>profile not found <small>(2)</small></li></ul>', text)
        self.assertIn("<h3>Example report</h3><p><code>crash-1.dmp</code></p>", text)
        self.assertIn('<h4>Crashing thread</h4><pre class="stack">#0   Main.dll+0x1234  awardScore(Player&amp;, int)  '
                      'crash_game.cpp:12</pre>', text)
        # A label over 40 characters is cut to 39 and an ellipsis; one of 40 is kept whole.
        self.assertIn(">%s\u2026<" % build[:39], text)
        whole = build[:40]
        self.assertIn(">%s<" % whole, page.render([dict(entry, builds=collections.Counter({whole: 1}))]))
        self.assertIn(">%s\u2026<" % build[:39], page.bar_chart("Reports per build", [(build[:41], 1)]))
        # The day chart: a visible bar a day, as long as its count says,
        # one under the other, inside the picture, each count right of its bar.
        chart = page.bar_chart("Reports per day", sorted(days.items()))
        height = int(re.search(r'<svg [^>]*height="(\d+)"', chart).group(1))
        picture_width = int(re.search(r'<svg [^>]*width="(\d+)"', chart).group(1))
        bars = [tuple(map(int, found)) for found in
                re.findall(r'<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)">', chart)]
        counts = [(int(x), int(y)) for x, y in re.findall(r'<text x="(\d+)" y="(\d+)">\d+</text>', chart)]
        self.assertEqual(len(bars), 3)
        widths = [width for _, _, width, _ in bars]
        self.assertEqual(widths[1], max(widths))
        self.assertEqual([round(4 * width / widths[1]) for width in widths], [1, 4, 2])
        for (x, y, width, bar_height), (next_x, next_y, _, _) in zip(bars, bars[1:] + [(0, height, 0, 0)]):
            self.assertGreaterEqual(x, 200)  # right of the labels
            self.assertGreater(bar_height, 0)
            self.assertLessEqual(y + bar_height, next_y)
        self.assertEqual(len(counts), len(bars))
        for (x, _, width, _), (text_x, _) in zip(bars, counts):
            self.assertGreater(text_x, x + width)
            self.assertLessEqual(text_x + 30, picture_width)  # room for the count's digits
        # A page that cannot take its place leaves no half-written file behind.
        folder = fresh_folder("page-in-the-way")
        os.makedirs(os.path.join(folder, "page.html"))
        with self.assertRaises(OSError):
            page.write_page(os.path.join(folder, "page.html"), [entry])
        self.assertEqual(os.listdir(folder), ["page.html"])
        # One report beside thousands still has a bar to see.
        few = re.findall(r'<rect [^>]*width="(\d+)"', page.bar_chart("Reports per day", [("a", 1), ("b", 5000)]))
        self.assertGreaterEqual(int(few[0]), 1)


def breakpad_folder(name, *stores):
    """OUT of `breakpad` for each store, in one folder; (folder, statuses, output)."""
    out = os.path.join(WORK, "breakpad-" + name)
    shutil.rmtree(out, ignore_errors=True)
    statuses, output = [], ""
    for store in stores:
        status, written, errors = crash_tool("breakpad", store, out)
        statuses.append(status)
        output += written + errors
    return out, statuses, output


def walk(dump, symbols):
    """The stack walker's machine output for `dump` with Breakpad symbols
    only: (crashing thread's frames as (module, function, file, line),
    modules as {name: (debug file, ID)})."""
    walked = subprocess.run([os.path.join(KIT, "share", "GameLauncherKit", "tools", "minidump_stackwalk"), "-m", dump,
                             symbols], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
                            check=True).stdout.decode("utf-8", "replace")
    crashed, frames, modules = None, [], {}
    for line in walked.splitlines():
        fields = line.split("|")
        if fields[0] == "Crash" and len(fields) >= 4:
            crashed = fields[3]
        elif fields[0] == "Module" and len(fields) >= 5:
            modules[fields[1]] = (re.split(r"[\\/]", fields[3])[-1], fields[4])
        elif fields[0] == crashed and len(fields) >= 7:
            frames.append((fields[2], fields[3], fields[4], int(fields[5]) if fields[5].isdigit() else None))
    return frames, modules


def with_module_record(dump, module_name, record):
    """The dump with `record` as the CodeView record of its module named
    `module_name`: appended at its end, the module's entry pointed at it."""
    data = bytearray(dump)
    count, directory = struct.unpack_from("<II", data, 8)
    for index in range(count):
        kind, _, rva = struct.unpack_from("<III", data, directory + 12 * index)
        if kind != 4:
            continue
        for module in range(struct.unpack_from("<I", data, rva)[0]):
            entry = rva + 4 + 108 * module
            name_rva = struct.unpack_from("<I", data, entry + 20)[0]
            length = struct.unpack_from("<I", data, name_rva)[0]
            name = data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le")
            if re.split(r"[\\/]", name)[-1].lower() == module_name.lower():
                struct.pack_into("<II", data, entry + 76, len(record), len(data))
                return bytes(data + record)
    raise AssertionError("the dump has no " + module_name)


def sym_module_line(out, debug_file, identifier):
    stem = debug_file[:-4] if debug_file.lower().endswith(".pdb") else debug_file
    path = os.path.join(out, debug_file, identifier, stem + ".sym")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as file:
        return file.readline().rstrip("\n")


def main_library_id(build):
    import pefile
    image = pefile.PE(os.path.join(game_build(build), "symbols", "Main.dll"))
    for entry in getattr(image, "DIRECTORY_ENTRY_DEBUG", []):
        data = getattr(entry, "entry", None)
        if data is not None and getattr(data, "CvSignature", b"") == b"RSDS":
            tail = bytes([data.Signature_Data4, data.Signature_Data5]) + bytes(data.Signature_Data6)
            return "%08X%04X%04X%s%x" % (data.Signature_Data1, data.Signature_Data2, data.Signature_Data3,
                                         tail.hex().upper(), data.Age)
    return None


class BreakpadSymbols(unittest.TestCase):
    """`breakpad` as a crash server uses it: the stack walker, given a dump
    and the Breakpad folder alone, names what `read` names, and the dump's
    module list carries the ids the .sym files have."""

    @classmethod
    def setUpClass(cls):
        kit_symbols = os.path.join(KIT, "share", "GameLauncherKit", "symbols")
        cls.out = {}
        for build in ("a", "m"):
            out, statuses, output = breakpad_folder(build, store_of(build), kit_symbols)
            assert statuses[0] == 0 or main_library_id(build) is None, output
            cls.out[build] = out

    def needs_an_id(self, build):
        """A toolchain whose images carry no CodeView record gives no server
        anything to match: its cases wait for the record."""
        if main_library_id(build) is None:
            self.skipTest("the %s images of this kit carry no CodeView record" % BUILDS[build][0])

    # (build, bug, the game's innermost functions as `read` names them)
    cases = [
        ("a", "null-write", ["awardScore", "updateWave", "playWave", "CrashGame::step"]),
        ("a", "runtime-error", ["loadProfile", "CrashGame::step"]),
        ("a", "recursion", ["descend", "descend"]),
        ("m", "null-write", ["awardScore", "updateWave", "playWave", "CrashGame::step"]),
        ("m", "msvc-exception", ["loadProfile", "CrashGame::step"]),
        ("m", "recursion", ["descend", "descend"]),
    ]

    def test_the_walker_names_each_crash_from_the_breakpad_folder_alone(self):
        for build, bug, expected in self.cases:
            with self.subTest(build=build, bug=bug):
                self.needs_an_id(build)
                dump = report_path(build, bug)
                frames, modules = walk(dump, self.out[build])
                game = [(plain_name(function), source, line) for module, function, source, line in frames
                        if module == "Main.dll"]
                start = next((i for i, frame in enumerate(game) if frame[0] == expected[0]), None)
                self.assertIsNotNone(start, frames[:8])
                self.assertEqual([frame[0] for frame in game[start:start + len(expected)]], expected)
                for function, source, line in game[start:start + len(expected)]:
                    self.assertTrue(source.endswith((".cpp")), source)
                    self.assertGreater(line or 0, 0)
                # The same function, file and line as `read` finds with the store.
                status, report, errors = read_json(dump, store_of(build))
                self.assertEqual(status, 0, errors)
                read = [(plain_name(frame["function"]), frame["file"], frame["line"])
                        for frame in game_frames(report["thrown_from"] + report["crashing_thread"])]
                self.assertIn(game[start], read)

                # Every module of the game the dump names a build of has its .sym there.
                self.assertIn("Main.dll", modules)
                for name, (debug_file, identifier) in modules.items():
                    if identifier:
                        line = sym_module_line(self.out[build], debug_file, identifier)
                        if name == "Main.dll" or line is not None:
                            self.assertEqual(line, "MODULE windows x86 %s %s" % (identifier, debug_file), name)
                self.assertEqual(modules["Main.dll"][1], main_library_id(build))

    def test_dwarf_symbols_walk_mingw_crashes_through_their_call_frame_information(self):
        """The DWARF side whatever the toolchain writes today: build a's
        Main.dll given one CodeView ID in its .sym and in each dump."""
        sys.path.insert(0, os.path.join(KIT, "share", "GameLauncherKit", "python"))
        from game_kit import breakpad
        guid = uuid.UUID("0123abcd-4567-89ef-0123-456789abcdef")
        identifier = "0123ABCD456789EF0123456789ABCDEF2"
        record = b"RSDS" + guid.bytes_le + struct.pack("<I", 2) + b"Main.dll.debug\0"
        for build, bug, expected in (("a", "null-write", ["awardScore", "updateWave", "playWave", "CrashGame::step"]),
                                     ("a", "runtime-error", ["loadProfile", "CrashGame::step"]),
                                     ("a", "recursion", ["descend", "descend", "descend"]),
                                     ("w", "null-write", ["awardScore", "updateWave", "playWave"])):
            with self.subTest(build=build, bug=bug):
                # Symbols of this build under the made-up ID.
                folder = os.path.join(game_build(build), "symbols")
                image = breakpad.read_image(os.path.join(folder, "Main.dll"))._replace(
                    codeview=(identifier, "Main.dll.debug"))
                debug_sections = breakpad.read_image(os.path.join(folder, "Main.dll.debug")).sections
                if build == "w":  # the game's own code in DWARF 4: the older line tables and file numbering
                    self.assertIn(4, [cu.header.version for cu in breakpad.dwarf_info(debug_sections, image.base)
                                      .iter_CUs() if cu.get_top_DIE().attributes["DW_AT_name"].value
                                      .endswith(b"crash_game.cpp")])
                symbols = breakpad.Symbols()
                breakpad.from_dwarf(symbols, image, debug_sections)
                out = os.path.join(WORK, "breakpad-dwarf-" + build)
                shutil.rmtree(out, ignore_errors=True)
                breakpad.write_atomically(breakpad.sym_path(out, "Main.dll.debug", identifier),
                                          symbols.text(image, "Main.dll"))
                dump = os.path.join(WORK, "dwarf-%s-%s.dmp" % (build, bug))
                with open(report_path(build, bug), "rb") as file:
                    crafted = with_module_record(file.read(), "Main.dll", record)
                with open(dump, "wb") as file:
                    file.write(crafted)
                frames, modules = walk(dump, out)
                self.assertEqual(modules["Main.dll"], ("Main.dll.debug", identifier))
                game = [(plain_name(function), source, line) for module, function, source, line in frames
                        if module == "Main.dll"]
                start = next((i for i, frame in enumerate(game) if frame[0] == expected[0]), None)
                self.assertIsNotNone(start, frames[:8])
                self.assertEqual([frame[0] for frame in game[start:start + len(expected)]], expected)
                status, report, errors = read_json(report_path(build, bug), store_of(build))
                read = [(plain_name(frame["function"]), frame["file"], frame["line"])
                        for frame in game_frames(report["thrown_from"] + report["crashing_thread"])]
                self.assertIn(game[start], read)
        # Frames below the first are found by the call frame information.
        walked = subprocess.run([os.path.join(KIT, "share", "GameLauncherKit", "tools", "minidump_stackwalk"),
                                 os.path.join(WORK, "dwarf-a-null-write.dmp"), os.path.join(WORK, "breakpad-dwarf-a")],
                                stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=120, check=True).stdout.decode()
        self.assertRegex(walked, r"Main\.dll!playWave[^\n]*\n(?:[^\n]*\n){0,3}\s*Found by: call frame info")

    @staticmethod
    def rebuilt(build):
        """The ID of Main.dll after its build folder is built again from nothing."""
        log = os.path.join(WORK, "rebuild-output.txt")
        assert quiet([cmake(), "--build", game_build(build), "--clean-first"], log, timeout=600) == 0, log
        return main_library_id(build)

    def test_ids_follow_the_sources_and_two_builds_write_two_folders(self):
        ids = {build: main_library_id(build) for build in BUILDS}
        self.assertIsNotNone(ids["m"])
        self.assertNotEqual(ids["m"], ids["o"])  # one line changed
        self.assertEqual(ids["n"], self.rebuilt("n"))  # the same sources built again
        self.needs_an_id("a")
        self.assertEqual(ids["a"], ids["c"])
        self.assertEqual(ids["c"], self.rebuilt("c"))
        self.assertNotEqual(ids["a"], ids["b"])  # one line changed
        self.assertNotEqual(ids["a"], ids["r"])  # another build type
        both = os.path.join(WORK, "store-a-and-b")
        shutil.rmtree(both, ignore_errors=True)
        for build in ("a", "b"):
            self.assertEqual(crash_tool("store", os.path.join(game_build(build), "symbols"), both)[0], 0)
        out, statuses, output = breakpad_folder("a-and-b", both)
        self.assertEqual(statuses, [0], output)
        written = sorted(os.path.relpath(os.path.join(root, name), out) for root, _, files in os.walk(out)
                         for name in files)
        debug_file = modules_debug_file = walk(report_path("a", "null-write"), out)[1]["Main.dll"][0]
        self.assertEqual(written, sorted(os.path.join(modules_debug_file, ids[build], debug_file + ".sym")
                                         for build in ("a", "b")))
        # An MSVC-ABI build's id follows its build folder as well (lld-link
        # makes it from the PDB, which names the folders): m and n differ,
        # and a rebuild in the same folder keeps its id (above).

    def test_release_and_relwithdebinfo_of_one_game_both_stored_each_report_matched(self):
        self.needs_an_id("a")
        both = os.path.join(WORK, "store-two-configurations")
        shutil.rmtree(both, ignore_errors=True)
        for build in ("a", "r"):
            status, output, errors = crash_tool("store", os.path.join(game_build(build), "symbols"), both)
            self.assertEqual(status, 0, output + errors)
        for build in ("a", "r"):
            with self.subTest(build=build):
                status, report, errors = read_json(report_path(build, "null-write"), both)
                self.assertEqual(status, 0, errors)
                self.assertNotIn("two different images", errors)
                main = next(module for module in report["modules"] if module["name"] == "Main.dll")
                self.assertEqual((main["found"], main["debug_id"]), (True, main_library_id(build)))
                self.assertEqual(plain_name(game_frames(report["crashing_thread"])[0]["function"]), "awardScore")

    def test_images_it_cannot_describe_are_skipped_with_one_line_each(self):
        store = os.path.join(WORK, "store-crafted")
        shutil.rmtree(store, ignore_errors=True)
        shutil.copytree(store_of("m"), store)
        image = next(os.path.join(root, name) for root, _, files in os.walk(store) for name in files
                     if name == "Main.dll")
        with open(image, "rb") as file:
            data = bytearray(file.read())
        pdb_name = os.path.basename(next(name for name in os.listdir(os.path.dirname(image))
                                         if name.endswith(".pdb"))).encode()
        crafted = {
            "truncated": bytes(data[:300]),
            "a path in its record": bytes(data).replace(b"\\" + pdb_name + b"\0", b"/..\\" + pdb_name[:-3] + b"x\0"),
            "not an image": b"MZ" + b"\0" * 100,
        }
        for name, content in crafted.items():
            folder = os.path.join(store, "Crafted %s, дом.dll" % name, "1234")
            os.makedirs(folder)
            with open(os.path.join(folder, "Crafted %s, дом.dll" % name), "wb") as file:
                file.write(content)
        out, statuses, output = breakpad_folder("crafted, дом", store)
        self.assertEqual(statuses, [1])
        self.assertEqual(output.count("skipped: "), len(crafted), output)
        self.assertNotIn("Traceback", output)
        self.assertIsNone(CONTROL.search(output.replace("\n", "")), repr(output))
        written = [os.path.join(root, name) for root, _, files in os.walk(out) for name in files]
        self.assertEqual(len(written), 1, written)  # the real image's, and nothing outside OUT
        self.assertEqual([entry for entry in os.listdir(WORK) if entry.startswith("x")], [])
        status, _, errors = crash_tool("breakpad", store)
        self.assertEqual((status, "usage" in errors), (2, True), errors)
        status, _, errors = crash_tool("breakpad", os.path.join(WORK, "no such store"), out)
        self.assertEqual((status, errors.count("\n")), (1, 1), errors)
        self.assertIn("no such symbol store", errors)


def hostile_dumps(folder):
    """(name, path, what the message must say) of files a player could send
    instead of a report; None where the stack walker may still make sense of
    what is left."""
    real = report_path("a", "null-write")
    with open(real, "rb") as file:
        good = file.read()
    made = []

    def write(name, data, expect):
        path = os.path.join(folder, name)
        with open(path, "wb") as file:
            file.write(data)
        made.append((name, path, expect))

    count, directory = struct.unpack_from("<II", good, 8)
    write("empty.dmp", b"", "empty")
    write("short.dmp", good[:31], "too short")
    write("random.dmp", random.Random(1).randbytes(5000), "not a minidump")
    write("text.dmp", b"crash-2026-12-13_04-00-00_pid1.txt\r\nexception: 0xC0000005\r\n", "not a minidump")
    write("truncated.dmp", good[:len(good) // 3], None)
    write("version.dmp", good[:4] + b"\x00\x00" + good[6:], "unknown version")
    write("streams.dmp", good[:8] + struct.pack("<I", 0x7FFFFFFF) + good[12:], "more than fit")
    write("directory.dmp", good[:12] + struct.pack("<I", len(good) - 4) + good[16:], "outside the file")
    # Each stream's size made absurd in turn (the module list and memory
    # list counts run past the file).
    for index in range(count):
        kind = struct.unpack_from("<I", good, directory + index * 12)[0]
        if kind in (3, 4, 5):
            data = bytearray(good)
            rva = struct.unpack_from("<I", good, directory + index * 12 + 8)[0]
            struct.pack_into("<I", data, rva, 0xFFFFFFFF)
            write("count-%d.dmp" % kind, bytes(data), "module list says it holds 4294967295 modules, more than fit"
                  if kind == 4 else None)
    write("spaces, commas and дом.dmp", b"MDMP" + b"\0" * 60, "spaces, commas and дом.dmp: a minidump of an unknown")
    os.mkdir(os.path.join(folder, "a folder.dmp"))
    made.append(("folder", os.path.join(folder, "a folder.dmp"), "not a regular file"))
    os.symlink(real, os.path.join(folder, "link.dmp"))
    made.append(("symlink", os.path.join(folder, "link.dmp"), "symbolic link"))
    os.mkfifo(os.path.join(folder, "pipe.dmp"))
    made.append(("fifo", os.path.join(folder, "pipe.dmp"), "not a regular file"))
    made.append(("missing", os.path.join(folder, "missing.dmp"), "No such file"))
    return made, good


def with_kit_stream(good, text):
    """A real dump whose kit stream holds `text`: the dump's own kit stream
    pointed at it, or one more stream when the dump has none."""
    count, directory = struct.unpack_from("<II", good, 8)
    stream = text.encode("utf-8")
    entries = bytearray(good[directory:directory + count * 12])
    for index in range(count):
        if struct.unpack_from("<I", entries, index * 12)[0] == 0x474B0001:
            struct.pack_into("<II", entries, index * 12 + 4, len(stream), len(good))
            break
    else:
        entries += struct.pack("<III", 0x474B0001, len(stream), len(good))
        count += 1
    data = bytearray(good + stream + entries)
    struct.pack_into("<II", data, 8, count, len(good) + len(stream))
    return bytes(data)


def kit_stream_of(good):
    count, directory = struct.unpack_from("<II", good, 8)
    for index in range(count):
        kind, length, offset = struct.unpack_from("<III", good, directory + index * 12)
        if kind == 0x474B0001:
            return good[offset:offset + length].decode("utf-8")
    return ""


def with_records(good, records):
    """A real dump whose kit stream has the records named in `records`
    (name -> list of values) in place of its own of those names."""
    def escape(value):
        return value.replace("\\", "\\\\").replace("\t", "\\t").replace("\r", "\\r").replace("\n", "\\n")
    lines = [line for line in kit_stream_of(good).split("\n") if line and line.split("\t")[0] not in records]
    lines += ["\t".join([name] + [escape(value) for value in values]) for name, values in records.items()]
    return with_kit_stream(good, "\n".join(lines) + "\n")


def with_module_name(good, ending, name):
    """A real dump whose module whose path ends with `ending` is named
    `name` (a new string at the file's end)."""
    data = bytearray(good)
    count, directory = struct.unpack_from("<II", data, 8)
    for index in range(count):
        kind, _, offset = struct.unpack_from("<III", data, directory + index * 12)
        if kind != 4:
            continue
        for module in range(struct.unpack_from("<I", data, offset)[0]):
            entry = offset + 4 + module * 108
            name_at = struct.unpack_from("<I", data, entry + 20)[0]
            length = struct.unpack_from("<I", data, name_at)[0]
            if data[name_at + 4:name_at + 4 + length].decode("utf-16-le").endswith(ending):
                struct.pack_into("<I", data, entry + 20, len(data))
                encoded = name.encode("utf-16-le")
                data += struct.pack("<I", len(encoded)) + encoded + b"\0\0"
    return bytes(data)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)
    return path


def fresh_folder(*parts):
    folder = os.path.join(WORK, *parts)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


class HostileInput(unittest.TestCase):
    """Files a player could send: one clear line and exit status 1, never a
    traceback, a hang, a control character, a file outside the stores or a
    command run."""

    def check_one_line(self, status, output, errors, expect=""):
        self.assertEqual(status, 1, output + errors)
        self.assertEqual(errors.count("\n"), 1, errors)
        self.assertTrue(errors.startswith("game-kit-crash: "), errors)
        self.assertIn(expect, errors)
        self.assertNotIn("Traceback", output + errors)
        self.assertIsNone(CONTROL.search(output + errors.rstrip("\n")), repr(output + errors))

    def test_broken_and_crafted_files(self):
        folder = os.path.join(WORK, "hostile")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        made, good = hostile_dumps(folder)
        for name, path, expect in made:
            with self.subTest(name=name):
                status, output, errors = crash_tool("read", path, timeout=150)
                if expect is None and status in (0, 3):
                    self.assertIsNone(CONTROL.search(output), repr(output))
                else:
                    self.check_one_line(status, output, errors, expect or "")

    def test_a_summary_beside_the_dump_that_is_a_link_is_not_read(self):
        """A dump of an older guard, without the comment stream, takes its
        summary from the .txt beside it: a plain file, never a link."""
        folder = os.path.join(WORK, "linked-summary")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        with open(report_path("a", "null-write"), "rb") as file:
            data = bytearray(file.read())
        count, directory = struct.unpack_from("<II", data, 8)
        for index in range(count):
            if struct.unpack_from("<I", data, directory + index * 12)[0] == 11:  # the comment stream
                struct.pack_into("<I", data, directory + index * 12, 0)  # now unused
        secret = os.path.join(WORK, "secret.txt")
        with open(secret, "w") as file:
            file.write("command line: SECRET-OUTSIDE-THE-FOLDER\n")
        # A FIFO would block a plain open; a folder cannot be read at all.
        for name, place in (("plain", shutil.copy), ("link", os.symlink), ("fifo", lambda _, path: os.mkfifo(path)),
                            ("folder", lambda _, path: os.mkdir(path))):
            with self.subTest(summary=name):
                with open(os.path.join(folder, name + ".dmp"), "wb") as file:
                    file.write(data)
                place(secret, os.path.join(folder, name + ".txt"))
                status, output, errors = crash_tool("read", os.path.join(folder, name + ".dmp"), "--json",
                                                    "--symbols", store_of("a"))
                self.assertEqual(status, 0, errors)
                self.assertEqual("SECRET" in output, name == "plain")
                self.assertEqual(json.loads(output)["summary_source"], "summary file" if name == "plain" else None)

    def test_a_module_named_with_dots_stays_with_the_games_modules(self):
        folder = fresh_folder("dotted-module")
        with open(report_path("a", "null-write"), "rb") as file:
            dump = write_file(os.path.join(folder, "dotted.dmp"), with_module_name(file.read(), "Main.dll",
                                                                                   "..\\..\\x"))
        status, report, errors = read_json(dump, store_of("a"))
        self.assertEqual(status, 3, errors)
        dotted = [module for module in report["modules"] if module["path"] == "..\\..\\x"]
        self.assertEqual([module["game"] for module in dotted], [True], report["modules"])
        self.assertEqual(report["symbols_missing"], [dotted[0]["name"]])
        status, output, _ = crash_tool("read", dump, "--symbols", store_of("a"))
        self.assertRegex(output, r"game modules:\n(  .*\n)*  %s +build " % re.escape(dotted[0]["name"]))

    def test_a_throwing_stack_record_that_is_no_address_is_left_out(self):
        folder = fresh_folder("bad-thrown-from")
        with open(report_path("a", "runtime-error"), "rb") as file:
            dump = write_file(os.path.join(folder, "bad.dmp"), with_records(file.read(), {"thrown_from": ["0xZZ"]}))
        status, report, errors = read_json(dump, store_of("a"))
        self.assertEqual(status, 0, errors)
        self.assertEqual(report["thrown_from"], [])

    def test_the_walker_crashing_or_hanging_is_a_clear_line(self):
        tools = os.path.join(WORK, "bad-walkers")
        # A walker that needs more than 2 GiB of address space fails.
        greedy = "exec /usr/bin/python3 -c 'bytearray(3 << 30); print(\"Crash|X|0x0|0\")'"
        for behaviour, expect in (("kill -SEGV $$", "crashed (SIGSEGV)"), ("exit 1", "could not read"),
                                  ("exec sleep 600", "took longer than"), (greedy, "could not read")):
            with self.subTest(behaviour=behaviour):
                shutil.rmtree(tools, ignore_errors=True)
                os.makedirs(tools)
                for name in ("minidump_stackwalk", "minidump_dump"):
                    with open(os.path.join(tools, name), "w") as file:
                        file.write("#!/bin/sh\n%s\n" % behaviour)
                    os.chmod(os.path.join(tools, name), 0o755)
                status, output, errors = crash_tool("read", report_path("a", "null-write"), timeout=120, environment={
                    "GAME_KIT_CRASH_TOOLS": tools, "GAME_KIT_CRASH_TIME_LIMIT": "3"})
                self.check_one_line(status, output, errors, expect)

    def test_paths_with_spaces_commas_and_cyrillic(self):
        folder = os.path.join(WORK, "reports, дом 1")
        store = os.path.join(WORK, "symbols, дом 1")
        for path in (folder, store):
            shutil.rmtree(path, ignore_errors=True)
        os.makedirs(folder)
        dump = os.path.join(folder, "crash 1, копия.dmp")
        shutil.copy(report_path("a", "null-write"), dump)
        self.assertEqual(crash_tool("store", os.path.join(game_build("a"), "symbols"), store)[0], 0)
        status, output, errors = crash_tool("read", dump, "--symbols", store)
        self.assertEqual(status, 0, errors)
        self.assertIn("awardScore", output)
        status, output, errors = crash_tool("group", folder, "--symbols", store, "--json")
        self.assertEqual(status, 0, errors)
        self.assertEqual(json.loads(output)[0]["reports"], [dump])

    def test_usage_errors(self):
        for arguments, expect in ((["read"], "usage"), (["read", "a.dmp", "--symbols"], "needs a store"),
                                  (["read", "a.dmp", "--symbols", "/nonexistent"], "no such symbol store"),
                                  (["eat"], "unknown command"), (["read", "a.dmp", "--frobnicate"], "unknown option"),
                                  (["store", "one"], "usage")):
            with self.subTest(arguments=arguments):
                status, _, errors = crash_tool(*arguments)
                self.assertEqual(status, 2)
                self.assertIn(expect, errors)
                self.assertNotIn("Traceback", errors)


class Fuzz(unittest.TestCase):
    """A bounded, seeded fuzz run seeded from the real reports: the tool's
    own parsers in this process, then whole reads with the stack walker."""

    @staticmethod
    def mutate(rng, data):
        data = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            choice = rng.random()
            position = rng.randrange(max(1, len(data)))
            if choice < 0.5 and data:
                data[position] ^= 1 << rng.randrange(8)
            elif choice < 0.7 and len(data) >= 4:
                struct.pack_into("<I", data, min(position, max(0, len(data) - 4)),
                                 rng.choice([0, 0xFFFFFFFF, 0x7FFFFFFF, len(data), rng.getrandbits(32)]))
            elif choice < 0.85:
                del data[position:position + rng.randint(1, 4096)]
            else:
                data[position:position] = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64)))
        return bytes(data)

    def seeds(self):
        seeds = []
        for name, bug in PLAYS:
            with open(report_path(name, bug), "rb") as file:
                seeds.append(file.read())
        seeds.append(with_kit_stream(seeds[0], "format\t1\ncommand_line\tgame.exe @1\nthrown_from\t0x10001000\n"
                                                "note\tlevel\t3\nmodule\tMain.dll\t6B1E09DE\t13F000\t10000000\t\n"))
        return seeds

    def test_parsers_in_process(self):
        tool = importlib.machinery.SourceFileLoader("game_kit_crash", TOOL).load_module()
        rng = random.Random(FUZZ_SEED)
        seeds = self.seeds()
        walker = subprocess.run([os.path.join(KIT, "share", "GameLauncherKit", "tools", "minidump_stackwalk"), "-m",
                                 report_path("a", "null-write")], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=60).stdout
        counts = {"read": 0, "refused": 0}
        import io
        for _ in range(FUZZ_PARSES):
            data = self.mutate(rng, rng.choice(seeds))
            try:
                dump = tool.Dump(io.BytesIO(data), len(data), "fuzz.dmp")
                dump.exception()
                dump.comment()
                dump.kit_records()
                dump.modules()
                counts["read"] += 1
            except tool.ToolError as error:
                self.assertNotIn("\n", str(error))
                counts["refused"] += 1
            tool.parse_kit_stream(self.mutate(rng, b"format\t1\nnote\tk\tv\\t\\\\\nmodule\ta\tb\n"))
            text = self.mutate(rng, walker).decode("utf-8", "replace")
            tool.parse_walker(text)
        print("fuzz, parsers: %d inputs (seed %d): %d read, %d refused with one line, 0 other errors" %
              (FUZZ_PARSES, FUZZ_SEED, counts["read"], counts["refused"]))

    def test_whole_reads(self):
        rng = random.Random(FUZZ_SEED + 1)
        seeds = self.seeds()
        folder = os.path.join(WORK, "fuzz")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        counts = {"read": 0, "refused": 0, "walker crashed": 0, "walker stopped": 0}
        for number in range(FUZZ_READS):
            path = os.path.join(folder, "mutated-%03d.dmp" % number)
            with open(path, "wb") as file:
                file.write(self.mutate(rng, rng.choice(seeds)))
            status, output, errors = crash_tool("read", path, "--json", "--symbols", store_of("a"), timeout=150)
            with self.subTest(number=number):
                self.assertNotIn("Traceback", errors)
                self.assertIsNone(CONTROL.search(output + errors.replace("\n", "")))
                if status in (0, 3):
                    json.loads(output)
                    counts["read"] += 1
                else:
                    self.assertEqual(status, 1, errors)
                    self.assertEqual(errors.count("\n"), 1, errors)
                    counts["refused"] += 1
                    counts["walker crashed"] += "crashed" in errors
                    counts["walker stopped"] += "took longer" in errors
                    continue
            os.remove(path)
        print("fuzz, whole reads: %d mutated reports (seed %d): %d read, %d refused with one line "
              "(the stack walker crashed on %d, was stopped on %d)" % (
                  FUZZ_READS, FUZZ_SEED + 1, counts["read"], counts["refused"], counts["walker crashed"],
                  counts["walker stopped"]))


def main():
    run_driver(globals(), __doc__, setup, cleanup, needed=[TOOL])


if __name__ == "__main__":
    main()
