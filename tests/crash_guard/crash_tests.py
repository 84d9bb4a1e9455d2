#!/usr/bin/python3
"""Runs of the kit's crash guard, eh.dll, under Wine: the real game.exe with a
game library that crashes in the way its environment asks.

    crash_tests.py BUILD_DIR setup      make a throw-away prefix, start one wineserver
    crash_tests.py BUILD_DIR cleanup    stop that wineserver
    crash_tests.py BUILD_DIR GROUP...   run test groups (unittest class names)

game.exe, eh.dll and the test libraries come from BUILD_DIR; with
CRASH_TESTS_OTHER_BUILD naming the build folder of the other toolchain, the
crash table also runs this build's eh.dll with the other's libraries and the
other's eh.dll with this build's libraries.

Each case copies game.exe, eh.dll and Main.dll into a folder of its own and
runs launch.exe (tests/wine), which starts game.exe, logs and closes any
message box and hands back the exit code. The prefix's debugger (AeDebug)
is a recorder that leaves a file behind, so a test sees whether the system
would have started a debugger.
"""
import datetime
import getpass
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "wine"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
from check_executable import codeview_record, pev_problems, profile_problems  # noqa: E402
from wine_prefix import (headless_environment, make_prefix, quietly, run_driver,  # noqa: E402
                         stop_prefix, windows_path)

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
OTHER = os.environ.get("CRASH_TESTS_OTHER_BUILD") or None
PREFIX = os.path.join(BUILD, "crash-wine-prefix")
CASES = os.path.join(BUILD, "crash-cases")
DEBUGGER_MARK = os.path.join(PREFIX, "drive_c", "debugger-started.txt")
READER = os.path.join(SOURCE, "kit", "game-kit-crash")
WALKER = os.path.join(BUILD, "tools", "bin", "minidump_stackwalk")
# The test libraries of both builds, filed by the reader's own store command.
SYMBOLS = os.path.join(BUILD, "crash-symbols")
RUN_TIMEOUT_SECONDS = 90
LAUNCH_TIMEOUT_MS = 30000
# The time a report was made, and its id: a random UUID (version 4).
REPORT_ID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
REPORT_NAME = re.compile(r"crash-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_(%s)$" % REPORT_ID)


def wine_environment(**extra):
    return headless_environment(PREFIX, **extra)


def setup():
    shutil.rmtree(CASES, ignore_errors=True)
    environment = wine_environment()
    make_prefix(environment, graphics_driver="null")
    # The system's debugger for unhandled crashes: a recorder, started at once.
    key = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"
    quietly(["wine", "reg", "add", key, "/v", "Debugger", "/d",
             r"cmd /c echo %ld %ld > C:\debugger-started.txt", "/f"], environment, timeout=120, check=True)
    quietly(["wine", "reg", "add", key, "/v", "Auto", "/d", "1", "/f"], environment, timeout=120, check=True)
    # The build fetched the reader's stack walker and filed the kit's images.
    if not os.path.exists(WALKER):
        sys.exit("the stack walker is missing: build the crash_tool target")
    shutil.rmtree(SYMBOLS, ignore_errors=True)
    for build in [BUILD] + ([OTHER] if OTHER else []):
        for library in ("crashing-game", "throwing-game", "hanging-game"):
            folder = os.path.join(build, "fixtures", library)
            if os.path.isdir(folder):
                subprocess.run(["/usr/bin/python3", READER, "store", folder, SYMBOLS], stdout=subprocess.DEVNULL,
                               timeout=120, check=True)
    print("1 passed, 0 failed")


def cleanup():
    stop_prefix(wine_environment())
    print("1 passed, 0 failed")


class Run:
    """One run of game.exe: exit code, the driver's and library's log, and
    the folder holding game.exe."""

    def __init__(self, exit_code, log, game_folder):
        self.exit_code = exit_code
        self.log = log
        self.game_folder = game_folder

    def box_texts(self):
        """Caption and texts of the message box, decoded."""
        texts = []
        for line in self.log:
            found = re.match(r"box (?:caption|control \S+ id -?\d+ text) \[([0-9a-f]*)\]", line)
            if found:
                texts.append(bytes.fromhex(found.group(1)).decode("latin-1"))
        return texts


def run_game(name, crash_kind=None, hand_off_build=BUILD, library_build=BUILD, library="crashing-game",
             prepare=None, command_line=b"game.exe @1", folder_name="game", cases=CASES, to_windows=windows_path,
             launch_timeout_ms=LAUNCH_TIMEOUT_MS, **environment):
    """Runs game.exe with eh.dll of `hand_off_build` and the Main.dll of
    `library_build`'s fixture folder `library`; `prepare(game_folder)` may add
    files first. The case's folder is made in `cases`, which `to_windows`
    names as Windows programs see it."""
    command, game_folder, log_file, output_file, environment = prepare_case(
        name, crash_kind, hand_off_build, library_build, library, prepare, command_line, folder_name, environment,
        launch_timeout_ms=launch_timeout_ms, cases=cases, to_windows=to_windows)
    with open(output_file, "wb") as output:
        completed = subprocess.run(command, cwd=game_folder, env=environment,
                                   timeout=RUN_TIMEOUT_SECONDS + launch_timeout_ms // 1000, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT)
    return finished_run(completed.returncode, log_file, game_folder)


def prepare_case(name, crash_kind, hand_off_build, library_build, library, prepare, command_line, folder_name,
                 environment, launch_timeout_ms=LAUNCH_TIMEOUT_MS, cases=CASES, to_windows=windows_path):
    """The case's folder with game.exe and its files: the launch command,
    the game's folder, the log, the Wine output file and the environment."""
    case = os.path.join(cases, name)
    shutil.rmtree(case, ignore_errors=True)
    game_folder = os.path.join(case, folder_name)
    os.makedirs(game_folder)
    shutil.copy(os.path.join(BUILD, "game.exe"), game_folder)
    for image in ("eh.dll", "crash-handler.exe"):
        shutil.copy(os.path.join(hand_off_build, "crash_guard", image), game_folder)
    shutil.copy(os.path.join(library_build, "fixtures", library, "Main.dll"), game_folder)
    if prepare is not None:
        prepare(game_folder)
    command_file = os.path.join(case, "command-line.bin")
    with open(command_file, "wb") as file:
        file.write(command_line)
    if os.path.exists(DEBUGGER_MARK):
        os.remove(DEBUGGER_MARK)

    log_file = os.path.join(case, "log.txt")
    if crash_kind is not None:
        environment["CRASH_KIND"] = crash_kind
    command = ["wine", os.path.join(BUILD, "fixtures", "launch", "launch.exe"),
               to_windows(os.path.join(game_folder, "game.exe")), to_windows(command_file), str(launch_timeout_ms)]
    return (command, game_folder, log_file, os.path.join(case, "wine-output.txt"),
            wine_environment(LAUNCHER_TEST_LOG=to_windows(log_file), **environment))


def read_log(log_file):
    if not os.path.exists(log_file):
        return []
    with open(log_file, "rb") as file:
        return file.read().decode("latin-1").splitlines()


def finished_run(return_code, log_file, game_folder):
    log = read_log(log_file)
    exit_lines = [line for line in log if line.startswith("exit ")]
    exit_code = int(exit_lines[-1].split()[1]) if exit_lines else return_code
    return Run(exit_code, log, game_folder)


def report_files(folder):
    """The stems of the reports in `folder`: {stem: set of extensions}."""
    reports = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        stem, extension = os.path.splitext(name)
        reports.setdefault(stem, set()).add(extension)
    return reports


def read_summary(path):
    with open(path, "rb") as file:
        return file.read().decode("utf-8").split("\r\n")


def dump_streams(dump):
    """The minidump's streams: {type: bytes}, from its header and directory."""
    with open(dump, "rb") as file:
        data = file.read()
    signature, _, count, directory = struct.unpack_from("<4sIII", data)
    if signature != b"MDMP":
        raise ValueError("%s is not a minidump" % dump)
    streams = {}
    for index in range(count):
        kind, size, offset = struct.unpack_from("<III", data, directory + 12 * index)
        streams[kind] = data[offset:offset + size]
    return streams


def dump_threads(dump):
    """The minidump's threads as (id, suspend count), from its thread list."""
    threads = dump_streams(dump)[3]
    count = struct.unpack_from("<I", threads)[0]
    # MINIDUMP_THREAD: id, suspend count, ..., 48 bytes each.
    return [struct.unpack_from("<II", threads, 4 + 48 * index) for index in range(count)]


def studio_records(dump):
    """The kit's own stream of the minidump: [(name, [values])], unescaped."""
    text = dump_streams(dump)[0x474B0001].decode("utf-8")
    escapes = {"\\\\": "\\", "\\t": "\t", "\\r": "\r", "\\n": "\n"}
    records = []
    for line in text.split("\n")[:-1]:
        fields = [re.sub(r"\\[\\trn]", lambda found: escapes[found.group(0)], field) for field in line.split("\t")]
        records.append((fields[0], fields[1:]))
    return records


def read_report(dump):
    """The reading command's output for a report, with the test libraries'
    store and the kit's own symbols of both builds."""
    stores = [SYMBOLS] + [os.path.join(build, "kit-symbols") for build in [BUILD] + ([OTHER] if OTHER else [])]
    command = ["/usr/bin/python3", READER, "read", dump]
    for store in stores:
        command += ["--symbols", store]
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300,
                          env=dict(os.environ, GAME_KIT_CRASH_TOOLS=os.path.dirname(WALKER))
                          ).stdout.decode("utf-8", "replace")


def group_reports(dumps):
    """The grouping command's groups (--json) for these reports."""
    stores = [SYMBOLS] + [os.path.join(build, "kit-symbols") for build in [BUILD] + ([OTHER] if OTHER else [])]
    command = ["/usr/bin/python3", READER, "group", "--json"] + dumps
    for store in stores:
        command += ["--symbols", store]
    output = subprocess.run(command, stdout=subprocess.PIPE, timeout=600,
                            env=dict(os.environ, GAME_KIT_CRASH_TOOLS=os.path.dirname(WALKER))).stdout
    return json.loads(output.decode("utf-8"))


def stack_walk(dump):
    """The stack walker's crash line and the crashing thread's frames."""
    output = subprocess.run([WALKER, "-m", dump], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            timeout=120, check=True).stdout.decode("utf-8", "replace").splitlines()
    crash = next(line.split("|") for line in output if line.startswith("Crash|"))
    frames = [line.split("|") for line in output if line.startswith(crash[3] + "|")]
    return crash, frames


class Crashes(unittest.TestCase):
    """Each kind of crash, guard and game library of either toolchain mixed:
    a minidump and summary in "crashes" beside game.exe that the stack walker
    and the reading command understand, one message box naming the folder,
    the exception code as exit code, and no debugger."""

    # (CRASH_KIND, on a second thread, exception code, the stack walker's
    #  reason, the function the reading command must name, summary line)
    kinds = [
        ("read", False, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_READ", "crashByReading",
         "access violation: reading address 0x00000010"),
        ("write", False, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_WRITE", "crashByWriting",
         "access violation: writing address 0x00000020"),
        # The jump to 0x30 leaves no frame of its own for the stack walker:
        # the first frame with a name is the function that called it.
        ("execute", False, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_EXEC", "CrashingGame::step",
         "access violation: executing address 0x00000030"),
        ("stack-overflow", False, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "overflowStack", None),
        ("divide-by-zero", False, 0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO", "crashByDividing", None),
        ("illegal-instruction", False, 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION", "crashByIllegalInstruction",
         None),
        ("breakpoint", False, 0x80000003, "EXCEPTION_BREAKPOINT", "crashByBreakpoint", None),
        ("raise", False, 0xE0474D45, "0xe0474d45", "crashByRaising", "parameters: 0x00000011 0x00000022"),
        ("cpp-exception", False, 0xE06D7363, "Unhandled C++ Exception", "crashByCppException", None),
        ("write", True, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_WRITE", "crashByWriting", None),
        ("stack-overflow", True, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", "overflowStack", None),
        ("cpp-exception", True, 0xE06D7363, "Unhandled C++ Exception", "crashByCppException", None),
    ]

    def combinations(self):
        """(name, eh.dll build, Main.dll build) pairs this run covers."""
        yield "same", BUILD, BUILD
        if OTHER is not None:
            yield "other-libraries", BUILD, OTHER
            yield "other-guard", OTHER, BUILD

    def check_report(self, run, hand_off_build, library_build, code, reason, function, detail):
        folder = os.path.join(run.game_folder, "crashes")
        reports = report_files(folder)
        self.assertEqual(len(reports), 1, reports)
        stem, extensions = next(iter(reports.items()))
        self.assertRegex(stem, REPORT_NAME)
        self.assertEqual(extensions, {".txt", ".dmp"})
        summary = read_summary(os.path.join(folder, stem + ".txt"))
        self.assertRegex(summary[2], r"^exception: 0x%08X \S" % code)
        if detail is not None:
            self.assertIn(detail, summary)
        address = re.fullmatch(r"address: 0x([0-9A-F]{8}) (?:(\S+)\+0x([0-9A-F]+)|\(in no module\))", summary[3])
        self.assertTrue(address, summary[3])
        self.assertIn("command line: game.exe @1", summary)
        self.assertTrue([line for line in summary if line.endswith("\\Main.dll") and line.startswith("  0x")])
        self.assertEqual(summary[-2], "minidump: %s.dmp" % stem)

        # The minidump alone is a whole report: the summary as its comment,
        # the kit's stream with the same facts and every module's identity.
        dump = os.path.join(folder, stem + ".dmp")
        streams = dump_streams(dump)
        self.assertEqual(streams[11].decode("utf-16-le").rstrip("\0").split("\r\n"), summary[:-2] + [""])
        records = studio_records(dump)
        self.assertEqual(records[0], ("format", ["1"]))
        self.assertEqual(records[1], ("time", [summary[1][len("time: "):]]))
        self.assertEqual(records[2], ("command_line", ["game.exe @1"]))
        self.assertEqual(records[3], ("exception", ["0x%08X" % code, summary[2].split(" ", 2)[2]]))
        modules = {values[0].lower(): values for name, values in records if name == "module"}
        main_dll = pefile.PE(os.path.join(run.game_folder, "Main.dll"), fast_load=True)
        self.assertEqual(modules["main.dll"][1:3], ["%08X" % main_dll.FILE_HEADER.TimeDateStamp,
                                                   "%X" % main_dll.OPTIONAL_HEADER.SizeOfImage])
        # A module with a CodeView record (the MSVC-ABI eh.dll names its
        # PDB) has its GUID and age as symbol servers name them, and its file.
        guard = pefile.PE(os.path.join(run.game_folder, "eh.dll"))
        code_views = [entry.entry for entry in getattr(guard, "DIRECTORY_ENTRY_DEBUG", []) if entry.struct.Type == 2]
        self.assertEqual(modules["eh.dll"][4:], ["%08X%04X%04X%02X%02X%s%X" % (
            view.Signature_Data1, view.Signature_Data2, view.Signature_Data3, view.Signature_Data4,
            view.Signature_Data5, view.Signature_Data6.hex().upper(), view.Age) for view in code_views[:1]] +
            [view.PdbFileName.rstrip(b"\0").decode() for view in code_views[:1]] or ["", ""])

        # The stack walker reads the same reason, module and offset.
        crash, frames = stack_walk(dump)
        self.assertTrue(crash[1].startswith(reason), crash)
        self.assertEqual(int(crash[2], 16), int(address.group(1), 16) if code != 0xC0000005
                         else int(summary[4].rsplit(" ", 1)[1], 16))
        if address.group(2) is not None:
            self.assertEqual(frames[0][2].lower(), address.group(2).lower(), frames[0])
            self.assertEqual(int(frames[0][6], 16), int(address.group(3), 16), frames[0])

        # The reading command names the function that crashed, with its file,
        # from the stores of the test libraries and of the kit's own images.
        reader = read_report(dump)
        stack = reader.split("crashing thread:", 1)[-1]
        self.assertRegex(stack, r"Main\.dll\+0x[0-9a-f]+  %s\S*  \S*crashing_game\.cpp:\d+" % re.escape(function), reader)
        self.assertNotIn("two different images", reader)
        if "eh.dll+" in stack:  # a crash on the main thread, under runCode
            self.assertRegex(stack, r"eh\.dll\+0x[0-9a-f]+  runCode  \S*crash_guard\.cpp:\d+", reader)

        # The game has ended before the player's box: one box, with no
        # owner, naming the folder.
        self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
        self.assertLess(run.log.index("exit %d" % code), [line.startswith("box caption") for line in run.log].index(True))
        self.assertIn("box caption [%s] owner none" % b"game".hex(), run.log)
        self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" +
                      windows_path(folder), run.box_texts())
        self.assertEqual(run.exit_code, code)
        self.assertFalse(os.path.exists(DEBUGGER_MARK), "a debugger was started")

    def test_each_crash_kind_leaves_a_report_and_ends_the_process(self):
        for combination, hand_off_build, library_build in self.combinations():
            for kind, second_thread, code, reason, function, detail in self.kinds:
                with self.subTest(combination=combination, kind=kind, second_thread=second_thread):
                    name = "%s-%s%s" % (combination, kind, "-thread" if second_thread else "")
                    run = run_game(name, kind, hand_off_build, library_build,
                                   CRASH_THREAD="1" if second_thread else "0")
                    self.assertIn("crash on %s thread" % ("second" if second_thread else "main"), run.log)
                    self.check_report(run, hand_off_build, library_build, code, reason, function, detail)

    def test_an_msvc_exception_names_its_type_and_text(self):
        for combination, hand_off_build, library_build in self.combinations():
            with self.subTest(combination=combination):
                run = run_game(combination + "-typed", "cpp-exception-typed", hand_off_build, library_build)
                self.assertEqual(run.exit_code, 0xE06D7363)
                folder = os.path.join(run.game_folder, "crashes")
                stem = next(iter(report_files(folder)))
                values = dict(studio_records(os.path.join(folder, stem + ".dmp")))
                self.assertEqual(values["cxx_type_decorated"], [".?AVruntime_error@std@@"])
                self.assertEqual(values["cxx_type"], ["std::runtime_error"])
                self.assertEqual(values["cxx_message"], ["profile not found: alice"])

    def test_an_address_just_past_a_module_is_in_no_module(self):
        run = run_game("module-end", "module-end")
        self.assertEqual(run.exit_code, 0xC0000005)
        folder = os.path.join(run.game_folder, "crashes")
        summary = read_summary(os.path.join(folder, next(iter(report_files(folder))) + ".txt"))
        main_dll = pefile.PE(os.path.join(run.game_folder, "Main.dll"), fast_load=True)
        self.assertNotIn("Main.dll+0x%X" % main_dll.OPTIONAL_HEADER.SizeOfImage, summary[3])
        self.assertRegex(summary[3], r"^address: 0x[0-9A-F]{8} ")

    def test_a_dbghelp_planted_beside_the_game_is_never_loaded(self):
        def plant(folder):
            shutil.copy(os.path.join(BUILD, "fixtures", "planted-dbghelp", "dbghelp.dll"), folder)
        # Wine takes its own dbghelp.dll whatever the search finds, unless
        # told to prefer one found on the search path, as Windows does.
        run = run_game("planted-dbghelp", "write", prepare=plant, WINEDLLOVERRIDES="mscoree,mshtml=;dbghelp=n,b")
        self.assertEqual(run.exit_code, 0xC0000005)
        self.assertFalse([line for line in run.log if line.startswith("FAULT")], run.log)
        folder = os.path.join(run.game_folder, "crashes")
        self.assertEqual(list(report_files(folder).values()), [{".txt", ".dmp"}])

    def test_second_crash_while_reporting_ends_the_process_without_a_second_report(self):
        # The main thread reads at 0x10; 20 ms later a second thread writes
        # at 0x20, while the first report is being written.
        run = run_game("twice", "twice")
        self.assertEqual(run.exit_code, 0xC0000005)
        folder = os.path.join(run.game_folder, "crashes")
        reports = report_files(folder)
        self.assertEqual(list(reports.values()), [{".txt", ".dmp"}], reports)
        summary = read_summary(os.path.join(folder, next(iter(reports)) + ".txt"))
        self.assertIn("access violation: reading address 0x00000010", summary)
        self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
        self.assertFalse(os.path.exists(DEBUGGER_MARK))

    def test_without_the_guard_the_debugger_would_start(self):
        # The recorder works: a crash with no eh.dll beside game.exe reaches it.
        run = run_game("unguarded", "write", prepare=lambda folder: os.remove(os.path.join(folder, "eh.dll")))
        self.assertIn("crash on main thread", run.log)
        self.assertTrue(os.path.exists(DEBUGGER_MARK))
        self.assertFalse(os.path.exists(os.path.join(run.game_folder, "crashes")))


def no_handler(folder):
    """Takes crash-handler.exe out of a case's game folder."""
    os.remove(os.path.join(folder, "crash-handler.exe"))


def only_report(test, folder):
    """The stem and extensions of the one report in `folder`."""
    reports = report_files(folder)
    test.assertEqual(len(reports), 1, reports)
    stem, extensions = next(iter(reports.items()))
    test.assertRegex(stem, REPORT_NAME)
    return stem, extensions


SAVED_IN = "The game stopped because of an error.\n\nA report about it was saved in this folder:\n"


def box_folder(test, run, drive_c=os.path.join(PREFIX, "drive_c")):
    """The folder the player's box names, on the prefix's drive C:, each of
    its parts matched without regard to case, as Windows does."""
    shown = [text[len(SAVED_IN):] for text in run.box_texts() if text.startswith(SAVED_IN)]
    test.assertEqual(len(shown), 1, run.box_texts())
    test.assertRegex(shown[0], r"^[Cc]:\\", shown[0])
    path = drive_c
    for part in shown[0][3:].split("\\"):
        names = {name.lower(): name for name in os.listdir(path)} if os.path.isdir(path) else {}
        path = os.path.join(path, names.get(part.lower(), part))
    return path


MAX_PATH_LENGTH = 260

# The local application data folder of the prefix's user (Wine's profile is
# the Unix user's).
LOCAL_APPLICATION_DATA = os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), "AppData", "Local")


def fallback_folders(name):
    """The fallback report folders of games in folders named `name`:
    <name>-<8 hexadecimal digits of their path's hash>."""
    pattern = re.compile(re.escape(name) + r"-[0-9A-F]{8}")
    found = os.listdir(LOCAL_APPLICATION_DATA) if os.path.isdir(LOCAL_APPLICATION_DATA) else []
    return [os.path.join(LOCAL_APPLICATION_DATA, entry) for entry in found if pattern.fullmatch(entry)]


def summary_time(summary):
    """The summary's "time:" line as 100 ns units since 1601, to the millisecond."""
    line = next(line for line in summary if line.startswith("time: "))
    moment = datetime.datetime.strptime(line[len("time: "):], "%Y-%m-%d %H:%M:%S.%f UTC")
    return (moment - datetime.datetime(1601, 1, 1)) // datetime.timedelta(milliseconds=1) * 10000


class HardCrashes(unittest.TestCase):
    """Crashes that make writing a report in the crashed process hang or fail:
    the report is taken from outside by the handler all the same, the game's
    threads stop when its minidump is taken, and a game that dies where no
    filter sees it still leaves a summary naming its exit status."""

    # (CRASH_KIND, exit code (None: the system's choice), the stack walker's
    #  reason (None: any), the module it names)
    locked = [
        ("heap-lock-held", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_WRITE", "Main.dll"),
        ("heap-lock-other-thread", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_WRITE", "Main.dll"),
        ("loader-lock-other-thread", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION_WRITE", "Main.dll"),
        ("heap-corrupted", None, None, None),
    ]

    def combinations(self):
        yield "same", BUILD, BUILD
        if OTHER is not None:
            yield "other-libraries", BUILD, OTHER
            yield "other-guard", OTHER, BUILD

    def check_minidump_report(self, run, code):
        folder = os.path.join(run.game_folder, "crashes")
        stem, extensions = only_report(self, folder)
        self.assertEqual(extensions, {".txt", ".dmp"})
        summary = read_summary(os.path.join(folder, stem + ".txt"))
        self.assertEqual(summary[-2], "minidump: %s.dmp" % stem)
        self.assertEqual(int(summary[2].split()[1], 16), run.exit_code, summary[2])
        if code is not None:
            self.assertEqual(run.exit_code, code)
        self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
        self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" +
                      windows_path(folder), run.box_texts())
        self.assertRegex(run.log[-1], r"^started processes ended \d+ ms after the exit$")
        self.assertFalse(os.path.exists(DEBUGGER_MARK), "a debugger was started")
        return summary, stack_walk(os.path.join(folder, stem + ".dmp"))

    def test_locks_held_and_a_corrupted_heap_still_give_a_report(self):
        for combination, hand_off_build, library_build in self.combinations():
            for kind, code, reason, module in self.locked:
                with self.subTest(combination=combination, kind=kind):
                    run = run_game("%s-%s" % (combination, kind), kind, hand_off_build, library_build)
                    summary, (crash, frames) = self.check_minidump_report(run, code)
                    if reason is not None:
                        self.assertTrue(crash[1].startswith(reason), crash)
                    if module is not None:
                        self.assertEqual(frames[0][2].lower(), module.lower(), frames[0])

    def test_no_game_thread_runs_on_after_the_minidump_is_taken(self):
        # A thread that keeps saving; threads that each start the next one
        # and save once, so that a new one is always starting.
        for kind in ("saving-thread", "thread-chain"):
            with self.subTest(kind=kind):
                run = run_game(kind, kind)
                summary, _ = self.check_minidump_report(run, 0xC0000005)
                with open(os.path.join(run.game_folder, "save.txt"), "rb") as file:
                    saves = [int(line, 16) for line in file.read().split()]
                self.assertGreater(len(saves), 10)
                # A save's time is taken before it is written: a save written
                # after the threads were stopped would carry a later time.
                self.assertLessEqual(max(saves) // 10000 * 10000, summary_time(summary))

    def test_an_end_no_filter_saw_leaves_a_summary_naming_the_exit_status(self):
        # Wine hands int 0x29 to the filters as an ordinary exception, where
        # Windows ends the process at once: either way the report names it.
        for kind, status, name in (("fail-fast", 0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"),
                                   ("raise-fail-fast", 0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"),
                                   ("own-filter", 0xC0000005, "EXCEPTION_ACCESS_VIOLATION")):
            with self.subTest(kind=kind):
                run = run_game(kind, kind)
                self.assertEqual(run.exit_code, status)
                folder = os.path.join(run.game_folder, "crashes")
                stem, extensions = only_report(self, folder)
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                if extensions == {".txt"}:
                    self.assertEqual(summary[2], "exit status: 0x%08X %s" % (status, name))
                    self.assertEqual(summary[-2], "no minidump: the game ended before the guard could see the exception")
                    self.assertIn("command line: game.exe @1", summary)
                    self.assertRegex(summary[1], r"^time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC$")
                else:
                    self.assertEqual(kind, "fail-fast", extensions)
                    self.assertEqual(summary[2], "exception: 0x%08X %s" % (status, name))
                self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
                self.assertRegex(run.log[-1], r"^started processes ended \d+ ms after the exit$")

    def test_a_crash_while_the_handler_starts_waits_for_it(self):
        # The guard starts its handler beside the game; a crash in runGame
        # comes before it is up, and the report is still the handler's: no
        # box from the game's own process, no dbghelp loaded in the game.
        run = run_game("crash-at-start", "write", CRASH_IN_RUN_GAME="1")
        self.assertEqual(run.exit_code, 0xC0000005)
        self.assertNotIn("box icon error", run.log)
        summary, _ = self.check_minidump_report(run, 0xC0000005)
        self.assertFalse([line for line in summary if line.lower().endswith("\\dbghelp.dll")], summary)

    def test_a_wild_write_into_the_shared_block_gives_a_summary_only_report(self):
        # A thread of the game's keeps writing one field of the block while
        # the game crashes. The handler acts only on the process and thread
        # the kernel names (the launcher, whose ids are written, runs on) and
        # reports nothing the block says but the exception code.
        for kind, check in (("wild-process-id", "the game's process id"),
                            ("wild-thread-id", "the crashing thread"),
                            ("wild-thread-id-of-none", "the crashing thread"),
                            ("wild-size", "its size"),
                            ("wild-parameter-count", "the exception's parameter count"),
                            ("wild-thrown-from-count", "the escaping exception"),
                            ("wild-command-line", "the command line's end")):
            with self.subTest(kind=kind):
                # The wild write must land between the guard's record of the
                # crash and the handler's copy of it. On a busy machine the
                # writing thread may get no time in between: the block is then
                # whole, and a whole report is right. Such a run says nothing,
                # and the case runs again, five times at most; a handler that
                # ignored the check would write a minidump every time.
                for attempt in range(5):
                    run = run_game(kind, kind)
                    self.assertNotIn("launch timeout", run.log)
                    self.assertFalse([line for line in run.log if line.startswith("FAULT")], run.log)
                    self.assertEqual(run.exit_code, 0xC0000005)
                    folder = os.path.join(run.game_folder, "crashes")
                    stem, extensions = only_report(self, folder)
                    if extensions == {".txt"}:
                        break
                    print("\n%s: the wild write landed too late (attempt %d)" % (kind, attempt + 1))
                self.assertEqual(extensions, {".txt"})
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                self.assertEqual(summary[2], "exception: 0xC0000005 EXCEPTION_ACCESS_VIOLATION")
                self.assertEqual(summary[-2], "no minidump: the crash guard's record of the crash failed a check: " + check)
                self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
                self.assertLess(run.log.index("exit %d" % 0xC0000005),
                                [line.startswith("box caption") for line in run.log].index(True))

    def test_only_an_exit_status_that_names_a_crash_leaves_a_report(self):
        # (exit code, a summary expected): exit(-1), an error code nobody
        # names, Ctrl+C, a warning and a plain code leave nothing; a named
        # error status does.
        for code, reported in ((0xFFFFFFFF, False), (0xC0001234, False), (0xC000013A, False), (0x80000003, False),
                               (1, False), (0xC0000374, True)):
            with self.subTest(code=hex(code)):
                run = run_game("exit-%08x" % code, "exit", EXIT_CODE=str(code - (1 << 32) if code >= 1 << 31 else code))
                self.assertEqual(run.exit_code, code)
                folder = os.path.join(run.game_folder, "crashes")
                boxes = [line for line in run.log if line.startswith("box caption")]
                if not reported:
                    self.assertFalse(os.path.exists(folder), os.listdir(folder) if os.path.exists(folder) else None)
                    self.assertEqual(boxes, [], run.log)
                    continue
                stem, extensions = only_report(self, folder)
                self.assertEqual(extensions, {".txt"})
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                self.assertEqual(summary[2], "exit status: 0xC0000374 STATUS_HEAP_CORRUPTION")
                self.assertEqual(len(boxes), 1, run.log)

    def fallback_run(self, name, kind, prepare=no_handler, **environment):
        """A run whose report is written in the game, in a game folder of its
        own name (so that its local folder holds its reports alone): the run
        and the folder the box names, which must be in the player's local
        application data and hold the one report, while nothing is written
        beside the game."""
        folder_name = "in-game " + name
        for old in fallback_folders(folder_name):
            shutil.rmtree(old, ignore_errors=True)
        run = run_game(name, kind, prepare=prepare, folder_name=folder_name, **environment)
        folder = box_folder(self, run)
        self.addCleanup(shutil.rmtree, os.path.dirname(folder), True)
        self.assertEqual([os.path.dirname(folder)], fallback_folders(folder_name))
        self.assertFalse(os.path.exists(os.path.join(run.game_folder, "crashes")), os.listdir(run.game_folder))
        return run, folder

    def test_without_a_handler_the_report_goes_to_the_local_folder_the_box_names(self):
        # A game without a manifest under Program Files has its writes beside
        # itself redirected elsewhere: the report written in the game goes to
        # the player's local application data, where the box says it is.
        for name, kind, prepare in (("handler-killed", "handler-killed", None),
                                    ("handler-missing", "write", no_handler)):
            with self.subTest(case=name):
                run, folder = self.fallback_run(name, kind, prepare)
                if kind == "handler-killed":
                    self.assertIn("handlers killed 1", run.log)
                stem, extensions = only_report(self, folder)
                self.assertEqual(extensions, {".txt", ".dmp"})
                self.assertEqual(run.exit_code, 0xC0000005)
                crash, frames = stack_walk(os.path.join(folder, stem + ".dmp"))
                self.assertTrue(crash[1].startswith("EXCEPTION_ACCESS_VIOLATION_WRITE"), crash)
                self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
                self.assertIn("box icon error", run.log)
                self.assertFalse(os.path.exists(DEBUGGER_MARK), "a debugger was started")

    def test_without_a_handler_no_game_thread_runs_on_behind_the_box(self):
        # A thread of the game's saves every 2 ms. The box is held 15 s (the
        # game's output pipe ends only with the game): a thread left running
        # would save all that time. The game ends once the box is closed.
        run, folder = self.fallback_run("saving-thread", "saving-thread", LAUNCH_PIPE="1")
        self.assertEqual(run.exit_code, 0xC0000005)
        stem, extensions = only_report(self, folder)
        self.assertEqual(extensions, {".txt", ".dmp"})
        written = os.stat(os.path.join(folder, stem + ".dmp")).st_mtime
        ended = os.stat(os.path.join(os.path.dirname(run.game_folder), "log.txt")).st_mtime
        self.assertGreater(ended - written, 12, "the box was not held")
        with open(os.path.join(run.game_folder, "save.txt"), "rb") as file:
            saves = [int(line, 16) for line in file.read().split()]
        self.assertGreater(len(saves), 10)
        last_save = (max(saves) - 116444736000000000) / 1e7  # 100 ns units since 1601
        self.assertLess(last_save, written + 5, (last_save - written, ended - written))
        presses = [index for index, line in enumerate(run.log) if line.startswith("box press")]
        self.assertEqual(len(presses), 1, run.log)
        self.assertLess(presses[0], run.log.index("exit %d" % 0xC0000005), run.log)

    def test_without_a_handler_a_report_that_cannot_be_written_still_ends_the_game(self):
        # The report written in the game waits for the heap lock for ever:
        # the crashing thread gives it 10 s, then ends the process.
        run = run_game("handler-killed-heap-locked", "handler-killed-heap-locked")
        self.assertIn("handlers killed 1", run.log)
        self.assertEqual(run.exit_code, 0xC0000005)
        self.assertFalse([line for line in run.log if line.startswith("box caption")], run.log)

    def test_a_game_without_its_handler_still_runs(self):
        run = run_game("handler-missing-normal",
                       prepare=lambda folder: os.remove(os.path.join(folder, "crash-handler.exe")))
        self.assertEqual([line for line in run.log if not line.startswith("process detach: handles")],
                         ["runGame", "release", "process detach: threads started 0 ended 0, filter the game's", "exit 0"])

    def test_unknown_arguments_are_masked_in_every_file(self):
        run = run_game("masked", "write",
                       command_line=b'"C:\\Users\\Alice\\game.exe" @1 -AUTH=hunter2secret "-L=a b" sessiontoken99 #')
        folder = os.path.join(run.game_folder, "crashes")
        stem, extensions = only_report(self, folder)
        self.assertEqual(extensions, {".txt", ".dmp"})
        summary = read_summary(os.path.join(folder, stem + ".txt"))
        self.assertIn('command line: game.exe @1 -AUTH=*** "-L=a b" *** # (2 arguments masked)', summary)
        for extension in extensions:
            with open(os.path.join(folder, stem + extension), "rb") as file:
                content = file.read()
            for secret in ("hunter2secret", "sessiontoken99", "Alice"):
                for encoding in ("ascii", "utf-16-le"):
                    self.assertNotIn(secret.encode(encoding), content, (extension, secret, encoding))


def stamp_image(*arguments):
    return subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "stamp_image.py")] + list(arguments),
                          capture_output=True, text=True, timeout=60)


class Image(unittest.TestCase):
    """eh.dll and crash-handler.exe as shipped: 32-bit images that import only
    system DLLs (dbghelp.dll is loaded at run time, not imported); eh.dll
    exports runCode and the two functions of sdk/crash_guard.h; the handler is a GUI program with a manifest that
    runs it as the player, with no file virtualisation."""

    def images(self):
        for build in [BUILD] + ([OTHER] if OTHER else []):
            for name in ("eh.dll", "crash-handler.exe"):
                path = os.path.join(build, "crash_guard", name)
                yield build, name, pefile.PE(path), path

    def test_imports_only_system_libraries_and_has_the_header_profile(self):
        for build, name, image, path in self.images():
            with self.subTest(build=build, image=name):
                self.assertEqual(image.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
                self.assertEqual(image.is_dll(), name == "eh.dll")
                self.assertEqual(sorted(entry.dll.decode().upper() for entry in image.DIRECTORY_ENTRY_IMPORT),
                                 ["KERNEL32.DLL", "USER32.DLL"])
                # ASLR with relocations, DEP, no SEH handlers, Windows 6.0, a
                # program terminal-server aware, nothing writable and
                # executable, read-only resources: as pefile and as pev read it.
                self.assertEqual(profile_problems(image, path), [])
                self.assertEqual(pev_problems(image, path), [])
                # Both toolchains mark these images NO_SEH: neither has a handler.
                self.assertTrue(image.OPTIONAL_HEADER.DllCharacteristics
                                & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NO_SEH"])
                # A stamp of the build, not 0 and not the time of the link.
                self.assertNotEqual(image.FILE_HEADER.TimeDateStamp, 0)

    def test_build_identity_names_the_debug_file(self):
        # The CodeView record names the debug file the build leaves beside
        # the image (MinGW-w64: <image>.debug; MSVC ABI: its PDB), with a
        # GUID and the age 1; Wine's dbghelp faults on an empty name.
        for build, name, image, path in self.images():
            with self.subTest(build=build, image=name):
                mingw = os.path.exists(path + ".debug")
                debug_file = name + ".debug" if mingw else os.path.splitext(name)[0] + ".pdb"
                self.assertTrue(os.path.isfile(os.path.join(build, "crash_guard", debug_file)))
                record = codeview_record(image)
                self.assertNotIsInstance(record, str, record)
                guid, age, named = record
                self.assertEqual((named, age), (debug_file, 1))
                self.assertNotEqual(guid, bytes(16))
                # Its entry carries the image's time stamp, as lld-link writes
                # it, and nothing in the fields reserved or left 0.
                entry = [entry for entry in image.DIRECTORY_ENTRY_DEBUG if entry.struct.Type == 2][0].struct
                self.assertEqual(entry.TimeDateStamp, image.FILE_HEADER.TimeDateStamp)
                self.assertEqual((entry.Characteristics, entry.MajorVersion, entry.MinorVersion), (0, 0, 0))

    def test_the_stamp_follows_the_content(self):
        # stamp_image.py on a copy of the MinGW-w64 eh.dll: a second run
        # changes nothing; one byte of code changed gives another stamp and
        # another GUID; an image it cannot give a record is left as it was.
        original = os.path.join(BUILD, "crash_guard", "eh.dll")
        if not os.path.exists(original + ".debug"):
            self.skipTest("the MSVC-ABI images are stamped by lld-link")
        folder = os.path.join(BUILD, "stamp-cases")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

        def stamped(name, change=None):
            path = os.path.join(folder, name)
            with open(original, "rb") as file:
                data = bytearray(file.read())
            if change:
                change(data)
            with open(path, "wb") as file:
                file.write(data)
            completed = stamp_image(path, "eh.dll.debug")
            with open(path, "rb") as file:
                return completed, bytes(data), file.read()

        def identity(data):
            image = pefile.PE(data=data)
            return image.FILE_HEADER.TimeDateStamp, codeview_record(image)

        completed, before, after = stamped("again.dll")
        self.assertEqual((completed.returncode, after), (0, before))
        text = pefile.PE(original).sections[0].PointerToRawData

        def one_byte(data):
            data[text + 0x10] ^= 0xFF
        completed, _, changed = stamped("changed.dll", one_byte)
        self.assertEqual(completed.returncode, 0)
        (stamp, record), (changed_stamp, changed_record) = identity(before), identity(changed)
        self.assertNotEqual(stamp, changed_stamp)
        self.assertNotEqual(record[0], changed_record[0])
        self.assertEqual(changed_record[1:], (1, "eh.dll.debug"))

        # Another debug link CRC (the same code built in another folder,
        # whose debug file names other paths): the same identity, for names
        # that fill their last four bytes and names that do not.
        for name in ("eh.dll", "crash-handler.exe"):
            with self.subTest(image=name):
                path = os.path.join(folder, "elsewhere-" + name)
                with open(os.path.join(BUILD, "crash_guard", name), "rb") as file:
                    before = file.read()
                link = (name + ".debug").encode() + b"\0"
                at = before.rindex(link) + (len(link) + 3) // 4 * 4  # the debug link, the last section
                with open(path, "wb") as file:
                    file.write(before[:at] + bytes(4 - index for index in range(4)) + before[at + 4:])
                self.assertEqual(stamp_image(path, name + ".debug").returncode, 0)
                with open(path, "rb") as file:
                    elsewhere = file.read()
                self.assertNotEqual(elsewhere, before)
                self.assertEqual(identity(elsewhere), identity(before))

        # game.exe's record, in the unused end of .rdata: taken out again and
        # stamped anew, the same file; nothing of .rdata's own data moved.
        game = os.path.join(BUILD, "game.exe")
        image = pefile.PE(game)
        directory = image.OPTIONAL_HEADER.DATA_DIRECTORY[6]
        place, length = directory.VirtualAddress, 28 + 24 + len(b"game.exe\0")
        section = image.get_section_by_rva(place)
        image.set_bytes_at_rva(place, bytes(length))
        section.Misc_VirtualSize = place - section.VirtualAddress
        directory.VirtualAddress = directory.Size = 0
        bare = os.path.join(folder, "game.exe")
        image.write(bare)
        self.assertEqual(stamp_image("--time-stamp-zero", bare, "game.exe").returncode, 0)
        with open(bare, "rb") as again, open(game, "rb") as file:
            self.assertEqual(again.read(), file.read())

        # The time stamp alone, made 0; without pefile, nothing but a message.
        path = os.path.join(folder, "time-stamp-only.dll")
        shutil.copy(original, path)
        self.assertEqual(stamp_image("--time-stamp-zero", path).returncode, 0)
        self.assertEqual(pefile.PE(path).FILE_HEADER.TimeDateStamp, 0)
        self.assertEqual(codeview_record(pefile.PE(path)), codeview_record(pefile.PE(original)))
        shutil.copy(original, path)
        completed = subprocess.run(["/usr/bin/python3", "-S", os.path.join(SOURCE, "scripts", "stamp_image.py"),
                                    path, "eh.dll.debug"], capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, STAMP_IMAGE_REEXECUTED="1"))
        self.assertEqual(completed.returncode, 0)
        self.assertIn("skipped for %s: the Python module pefile is not installed" % path, completed.stdout)
        with open(path, "rb") as copy, open(original, "rb") as file:
            self.assertEqual(copy.read(), file.read())

        def foreign_directory(data):
            image = pefile.PE(data=bytes(data), fast_load=True)
            directory = image.OPTIONAL_HEADER.DATA_DIRECTORY[6]
            offset = directory.get_file_offset()
            data[offset + 4:offset + 8] = struct.pack("<I", 2 * 28)
        for name, change, said in (("foreign.dll", foreign_directory, "not one this build writes"),):
            completed, before, after = stamped(name, change)
            self.assertEqual(completed.returncode, 1)
            self.assertIn(said, completed.stderr)
            self.assertEqual(after, before)

    def test_exports_and_manifest(self):
        for build, name, image, _ in self.images():
            with self.subTest(build=build, image=name):
                if name == "eh.dll":
                    # runCode for game.exe; the notes, the escaping
                    # exception and the alive count for sdk/crash_guard.h.
                    self.assertEqual(sorted(symbol.name for symbol in image.DIRECTORY_ENTRY_EXPORT.symbols),
                                     [b"crashGuardRecordAlive", b"crashGuardRecordException", b"crashGuardRecordNote",
                                      b"runCode"])
                    continue
                self.assertFalse(hasattr(image, "DIRECTORY_ENTRY_EXPORT"))
                self.assertEqual(image.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
                manifests = [entry for entry in image.DIRECTORY_ENTRY_RESOURCE.entries if entry.id == 24]
                self.assertEqual(len(manifests), 1)
                data = manifests[0].directory.entries[0].directory.entries[0].data.struct
                manifest = image.get_data(data.OffsetToData, data.Size)
                self.assertIn(b'requestedExecutionLevel level="asInvoker"', manifest)
                # The box sharp at any scale and in the current look, and the
                # system answering as itself from Windows 7 to 11.
                root = xml.etree.ElementTree.fromstring(manifest)
                supported = {element.get("Id") for element in root.iter(
                    "{urn:schemas-microsoft-com:compatibility.v1}supportedOS")}
                self.assertEqual(supported, {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                                             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                                             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
                awareness = [element.text for element in root.iter(
                    "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")]
                self.assertEqual(awareness, ["PerMonitorV2, PerMonitor"])
                controls = [element.attrib for element in root.iter("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")]
                self.assertEqual([(c["name"], c["version"]) for c in controls],
                                 [("Microsoft.Windows.Common-Controls", "6.0.0.0")])


class NormalRun(unittest.TestCase):
    """A run that does not crash: runCode runs the game once and returns,
    leaving no file, no thread and no filter of its own behind."""

    def test_normal_run_writes_nothing_and_leaves_nothing_running(self):
        run = run_game("normal")
        self.assertEqual(run.exit_code, 0)
        # As many handles are left as in a run without the guard: the guard
        # closed every one it opened (the guard opens six). Wine keeps one
        # handle of its own, in some runs, for a thread that started a
        # process: one more is allowed, never two.
        unguarded = run_game("normal-unguarded", prepare=lambda folder: [
            os.remove(os.path.join(folder, name)) for name in ("eh.dll", "crash-handler.exe")])
        handles = [line for line in unguarded.log if line.startswith("process detach: handles")]
        self.assertEqual(len(handles), 1, unguarded.log)
        left = int(run.log[2].rsplit(" ", 1)[1]) - int(handles[0].rsplit(" ", 1)[1])
        self.assertIn(left, (0, 1), run.log)
        # The guard's one thread, which starts the handler beside the game,
        # came and went; the filter the game set before runCode is back, and
        # the handler ended with the game.
        self.assertEqual(run.log[:2] + run.log[3:5], ["runGame", "release",
                         "process detach: threads started 1 ended 1, filter the game's", "exit 0"])
        self.assertRegex(run.log[5], r"^started processes ended \d+ ms after the exit$")
        self.assertEqual(len(run.log), 6, run.log)
        self.assertEqual(sorted(os.listdir(run.game_folder)), ["Main.dll", "crash-handler.exe", "eh.dll", "game.exe"])
        self.assertFalse(os.path.exists(DEBUGGER_MARK))

    def test_a_wild_write_of_the_owner_word_does_not_hold_up_the_games_end(self):
        # The block's word says a crash is being reported, and there is none:
        # runCode returns and the game ends as after any normal run.
        run = run_game("wild-owner", "wild-owner")
        self.assertEqual(run.exit_code, 0, run.log)
        self.assertEqual([line for line in run.log if not line.startswith("process detach: handles")][:5],
                         ["runGame", "crash on main thread", "release",
                          "process detach: threads started 1 ended 1, filter the game's", "exit 0"])
        self.assertFalse(os.path.exists(os.path.join(run.game_folder, "crashes")))


class Handles(unittest.TestCase):
    """What the handler holds of the game and the game of the handler: one
    handle to the game that can only wait and name it until a crash, none of
    the game's pipes or files, and nothing a process the game starts inherits;
    a launcher's job that ends with the game does not take the box with it
    where the job lets the handler out."""

    def test_the_handler_holds_a_handle_that_can_only_wait_until_a_crash(self):
        run = run_game("handler-rights", "handler-rights")
        self.assertEqual(run.exit_code, 0, run.log)
        self.assertIn("the handler holds 1 handles to the game", run.log)
        access = int(next(line for line in run.log if line.startswith("the handler's handle to the game grants ")
                          ).rsplit(" ", 1)[1])
        # SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION, nothing more.
        self.assertEqual(access & ~(0x100000 | 0x1000), 0, hex(access))
        self.assertTrue(access & 0x100000, hex(access))

    def test_a_process_the_game_starts_inherits_nothing_of_the_guard(self):
        guarded = run_game("inheritance", "inheritance")
        unguarded = run_game("inheritance-unguarded", "inheritance", prepare=lambda folder: [
            os.remove(os.path.join(folder, name)) for name in ("eh.dll", "crash-handler.exe")])
        counts = [[line for line in run.log if line.startswith("a process the game started holds")]
                  for run in (guarded, unguarded)]
        self.assertEqual(len(counts[1]), 1, unguarded.log)
        self.assertEqual(counts[0], counts[1])

    def test_a_launcher_reading_the_games_output_sees_it_end_with_the_game(self):
        # The launcher holds the box until the pipe ends (or 15 s): only a
        # handler holding the pipe's writing end would keep it open.
        run = run_game("pipe", "write", LAUNCH_PIPE="1")
        self.assertEqual(run.exit_code, 0xC0000005)
        self.assertIn("pipe ended", run.log)
        boxes = [index for index, line in enumerate(run.log) if line.startswith("box caption")]
        self.assertEqual(len(boxes), 1, run.log)
        self.assertLess(run.log.index("pipe ended"), boxes[0], run.log)
        self.assertEqual(list(report_files(os.path.join(run.game_folder, "crashes")).values()), [{".txt", ".dmp"}])

    def test_a_job_that_ends_with_the_game(self):
        # Where the job lets processes leave it, the handler is out of it, the
        # report is whole and the player sees the box; where not, the handler
        # starts in it all the same and is ended with the game: the report
        # was begun before the game ended (the minidump may be left as its
        # .partial file), and there is no box.
        for mode, box in (("breakaway", True), ("contained", False)):
            with self.subTest(mode=mode):
                run = run_game("job-" + mode, "write", LAUNCH_JOB=mode)
                self.assertFalse([line for line in run.log if "refused" in line], run.log)
                self.assertEqual(run.exit_code, 0xC0000005)
                self.assertIn("job closed", run.log)
                reports = list(report_files(os.path.join(run.game_folder, "crashes")).values())
                if box:
                    self.assertEqual(reports, [{".txt", ".dmp"}])
                else:
                    self.assertEqual(len(reports), 1, reports)
                    self.assertIn(".txt", reports[0])
                self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), int(box), run.log)


class ReportFolders(unittest.TestCase):
    """Where reports go, and how many stay."""

    def test_fallback_folder_when_crashes_beside_the_game_cannot_be_made(self):
        # Named after the game's folder, whole: dots, a comma and Cyrillic.
        name = "Моя игра, v1.2"
        local = LOCAL_APPLICATION_DATA
        for old in fallback_folders(name):
            shutil.rmtree(old, ignore_errors=True)

        def plain_file(folder):
            with open(os.path.join(folder, "crashes"), "wb") as file:
                file.write(b"not a folder")
        # The folder's path reaches Wine in UTF-8 only with a UTF-8 locale
        # (en_US.UTF-8 is not generated on every machine; C.UTF-8 always is).
        run = run_game("fallback", "write", prepare=plain_file, folder_name=name, LC_ALL="C.UTF-8")
        parent, = fallback_folders(name)
        folder = os.path.join(parent, "crashes")
        reports = report_files(folder)
        self.assertEqual([extensions for extensions in reports.values()], [{".txt", ".dmp"}], reports)
        self.assertEqual(run.exit_code, 0xC0000005)
        with open(os.path.join(run.game_folder, "crashes"), "rb") as file:
            self.assertEqual(file.read(), b"not a folder")
        # The summary names the game's modules by their whole paths, in UTF-8.
        summary = read_summary(os.path.join(folder, next(iter(reports)) + ".txt"))
        self.assertTrue([line for line in summary if line.endswith("\\%s\\Main.dll" % name)], summary)
        # The box is read through the ANSI code page, which has no Cyrillic:
        # each letter's place is kept, one mark each.
        shown = "C:\\" + os.path.relpath(folder, os.path.join(PREFIX, "drive_c")).replace("/", "\\")
        ansi = re.sub(r"[^\x00-\xff]", "?", shown)
        self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" + ansi,
                      run.box_texts())

    def test_eleventh_report_removes_the_oldest(self):
        old = ["crash-2020-01-0%d_10-00-00_pid%d" % (day, 100 + day) for day in range(1, 10)] + \
              ["crash-2019-12-31_23-59-59_pid99"]

        def ten_old_reports(folder):
            crashes = os.path.join(folder, "crashes")
            os.makedirs(crashes)
            for stem in old:
                for extension in (".txt", ".dmp"):
                    with open(os.path.join(crashes, stem + extension), "wb") as file:
                        file.write(b"old")
                    # A report's age is its file's: as old as its name says.
                    written = datetime.datetime.strptime(stem[6:25], "%Y-%m-%d_%H-%M-%S")
                    moment = written.replace(tzinfo=datetime.timezone.utc).timestamp()
                    os.utime(os.path.join(crashes, stem + extension), (moment, moment))
            with open(os.path.join(crashes, "notes.txt"), "wb") as file:
                file.write(b"not a report")
        run = run_game("eleventh", "read", prepare=ten_old_reports)
        self.assertEqual(run.exit_code, 0xC0000005)
        reports = report_files(os.path.join(run.game_folder, "crashes"))
        new = [stem for stem in reports if stem not in old and stem != "notes"]
        self.assertEqual(len(new), 1, reports)
        self.assertEqual(sorted(reports), sorted(old[:9] + new + ["notes"]))
        self.assertTrue(all(extensions == {".txt", ".dmp"} for stem, extensions in reports.items()
                            if stem != "notes"), reports)


class PlayerNames(unittest.TestCase):
    """A game installed in the player's profile folder: the user name is in
    the path of every module, yet no file that may be uploaded holds it, in
    8-bit text or UTF-16, in any case. The profile is named in lower case, the
    game is started through an upper-case path: Windows compares paths without
    regard to case, and so does the guard. A prefix of its own, whose user
    profile is C:\\users\\<USER>."""

    USER = "ZebQuistPlayer"
    PREFIX = os.path.join(BUILD, "crash-wine-prefix-player")

    @classmethod
    def setUpClass(cls):
        cls.environment = headless_environment(cls.PREFIX)
        make_prefix(cls.environment, graphics_driver="null")
        # The session's own start rewrites the volatile values: let it
        # happen before they are set.
        quietly(["wine", "cmd", "/c", "exit"], cls.environment, timeout=120, check=True)
        profile = "C:\\users\\" + cls.USER.lower()
        values = [(r"HKCU\Volatile Environment", "USERPROFILE", profile),
                  (r"HKCU\Volatile Environment", "HOMEPATH", profile[2:]),
                  (r"HKCU\Volatile Environment", "APPDATA", profile + r"\AppData\Roaming"),
                  (r"HKCU\Volatile Environment", "LOCALAPPDATA", profile + r"\AppData\Local"),
                  (r"HKCU\Volatile Environment", "USERNAME", cls.USER),
                  (r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-21-0-0-0-1000",
                   "ProfileImagePath", profile)]
        for key, name, value in values:
            quietly(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"], cls.environment, timeout=120,
                    check=True)
        seen = os.path.join(cls.PREFIX, "profile.txt")
        quietly(["wine", "cmd", "/c", "echo %USERPROFILE%> " + windows_path(seen)], cls.environment, timeout=120)
        with open(seen, "rb") as file:
            if file.read().strip() != profile.encode():
                raise unittest.SkipTest("this Wine does not take the profile folder from the registry")
        cls.drive = os.path.join(cls.PREFIX, "drive_c")
        cls.games = os.path.join(cls.drive, "users", cls.USER, "Games")
        os.makedirs(os.path.join(cls.drive, "users", cls.USER, "AppData", "Local"), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        stop_prefix(cls.environment)

    def in_profile(self, path):
        """The path on drive C:, the profile's folder written in upper case."""
        inside = os.path.relpath(path, self.drive).replace("/", "\\")
        return "C:\\" + inside.replace(self.USER, self.USER.upper())

    def occurrences(self, data):
        """How often the user name is in `data`: 8-bit, UTF-16; any case."""
        lowered = data.lower()
        name = self.USER.lower()
        return lowered.count(name.encode("ascii")), lowered.count(name.encode("utf-16-le"))

    def placeholders(self, data):
        marks = "*" * len(self.USER)
        return data.count(marks.encode("ascii")), data.count(marks.encode("utf-16-le"))

    def test_no_uploaded_file_holds_the_player_name(self):
        for name, kind, prepare in (("handler", "paths-on-stack", None), ("in-game", "paths-on-stack", no_handler),
                                    ("summary-only", "raise-fail-fast", None)):
            with self.subTest(case=name):
                run = run_game(name, kind, prepare=prepare, cases=self.games, to_windows=self.in_profile,
                               WINEPREFIX=self.PREFIX)
                # Written in the game, the report is in the player's local
                # application data, under the profile's folder too.
                folder = box_folder(self, run, self.drive) if prepare else os.path.join(run.game_folder, "crashes")
                if prepare:
                    self.addCleanup(shutil.rmtree, os.path.dirname(folder), True)
                reports = report_files(folder)
                self.assertEqual(len(reports), 1, reports)
                stem, extensions = next(iter(reports.items()))
                self.assertEqual(extensions, {".txt"} if kind == "raise-fail-fast" else {".txt", ".dmp"})
                for extension in sorted(extensions):
                    with open(os.path.join(folder, stem + extension), "rb") as file:
                        data = file.read()
                    print("%s %s: the name %s (8-bit, UTF-16), placeholders %s" % (
                        name, extension, self.occurrences(data), self.placeholders(data)), file=sys.stderr)
                    self.assertEqual(self.occurrences(data), (0, 0), extension)
                # Where the name was, a placeholder of its length: the paths
                # keep their shape.
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                if kind != "raise-fail-fast":
                    masked = "C:\\users\\%s\\Games\\%s\\game\\Main.dll" % ("*" * len(self.USER), name)
                    self.assertTrue([line for line in summary if line.lower().endswith(masked.lower())], summary)
                    # The module list, the comment and the stack's two copies of the path.
                    dump = os.path.join(folder, stem + ".dmp")
                    with open(dump, "rb") as file:
                        eight_bit, utf16 = self.placeholders(file.read())
                    self.assertGreaterEqual(eight_bit, 1)
                    self.assertGreaterEqual(utf16, 3 + 3 + 1)
                    # The stack walker and the reading command read it as before.
                    crash, frames = stack_walk(dump)
                    self.assertTrue(crash[1].startswith("EXCEPTION_ACCESS_VIOLATION_WRITE"), crash)
                    self.assertEqual(frames[0][2].lower(), "main.dll", frames[0])
                    self.assertRegex(read_report(dump), r"Main\.dll\+0x[0-9a-f]+  crashByWriting")
                else:
                    self.assertEqual(summary[2], "exit status: 0xC0000602 STATUS_FAIL_FAST_EXCEPTION")


class ErrorReporting(unittest.TestCase):
    """An end past every filter (a fail-fast, a heap Windows found corrupt)
    goes to Windows Error Reporting: the guard turns WER's dialog off for the
    game and registers crash-guard-wer.dll, which WER loads into its own
    process and which hands the exception to the handler for a full report.
    Wine never loads such a module: wer-stand-in.exe plays WER's part, with
    the context the guard registered, read from Wine's note of the call."""

    REGISTERED = re.compile(r'WerRegisterRuntimeExceptionModule \(L"(.*?)", ?(?:0x)?([0-9a-fA-F]+)\)')

    def test_the_module_exports_the_three_callbacks_and_imports_only_kernel32(self):
        for build in [BUILD] + ([OTHER] if OTHER else []):
            with self.subTest(build=build):
                image = pefile.PE(os.path.join(build, "crash_guard", "crash-guard-wer.dll"))
                self.assertTrue(image.is_dll())
                self.assertEqual(sorted(symbol.name for symbol in image.DIRECTORY_ENTRY_EXPORT.symbols),
                                 [b"OutOfProcessExceptionEventCallback",
                                  b"OutOfProcessExceptionEventDebuggerLaunchCallback",
                                  b"OutOfProcessExceptionEventSignatureCallback"])
                self.assertEqual([entry.dll.decode().upper() for entry in image.DIRECTORY_ENTRY_IMPORT],
                                 ["KERNEL32.DLL"])
                # The header profile of the guard's other DLL: relocatable, no
                # execution of data, no SEH handlers.
                self.assertEqual(image.OPTIONAL_HEADER.DllCharacteristics, 0x540)

    def hand_over(self, name, hand_off_build=BUILD, library_build=BUILD, kind="wait-for-error-reporting",
                  stand_in_arguments=(), **environment):
        """Runs a game that stands still after the guard registered the
        module, calls the module as WER would, and returns the game's run,
        the module's path as registered, the game's thread and the
        stand-in's log."""
        result = {}
        case = os.path.join(CASES, name)
        game = threading.Thread(target=lambda: result.setdefault("run", run_game(
            name, kind, hand_off_build, library_build, launch_timeout_ms=90000, WINEDEBUG="fixme+all",
            prepare=lambda folder: shutil.copy(os.path.join(hand_off_build, "crash_guard", "crash-guard-wer.dll"),
                                               folder), **environment)))
        game.start()
        waiting = registered = None
        deadline = time.monotonic() + RUN_TIMEOUT_SECONDS
        while time.monotonic() < deadline and game.is_alive() and (waiting is None or registered is None):
            time.sleep(0.2)
            log = os.path.join(case, "log.txt")
            if waiting is None and os.path.exists(log):
                with open(log, "rb") as file:
                    waiting = re.search(rb"waiting for error reporting: process (\d+) thread (\d+)", file.read())
            output = os.path.join(case, "wine-output.txt")
            if registered is None and os.path.exists(output):
                with open(output, "rb") as file:
                    registered = self.REGISTERED.search(file.read().decode("latin-1"))
        self.assertIsNotNone(waiting, "the game never stood still")
        self.assertIsNotNone(registered, "the guard registered no module")
        stand_in_log = os.path.join(case, "stand-in-log.txt")
        stand_in = subprocess.run(
            ["wine", os.path.join(BUILD, "fixtures", "wer-stand-in", "wer-stand-in.exe"),
             registered.group(1).replace("\\\\", "\\"), waiting.group(1).decode(), waiting.group(2).decode(),
             registered.group(2), *stand_in_arguments],
            env=wine_environment(LAUNCHER_TEST_LOG=windows_path(stand_in_log)), timeout=RUN_TIMEOUT_SECONDS,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        game.join(RUN_TIMEOUT_SECONDS + 90)
        self.assertEqual(stand_in.returncode, 0)
        with open(stand_in_log, "rb") as file:
            calls = file.read().decode("latin-1").splitlines()
        return result["run"], registered.group(1), int(waiting.group(2)), calls

    def test_a_fail_fast_handed_over_by_the_module_gives_a_full_report(self):
        # Also with the record of systems before the report id: 12 bytes shorter.
        cases = [(name, hand_off, library, ()) for name, hand_off, library in Crashes.combinations(self)]
        cases.append(("older-record", BUILD, BUILD, ("size", "808")))
        for name, hand_off_build, library_build, stand_in_arguments in cases:
            with self.subTest(combination=name):
                run, module, thread, calls = self.hand_over("wer-" + name, hand_off_build, library_build,
                                                            stand_in_arguments=stand_in_arguments)
                # The module beside eh.dll, called as WER calls it: never
                # claiming the crash for Windows' own report, holding WER
                # until the handler had ended the game, and asking for no
                # debugger of its own.
                self.assertTrue(module.replace("\\\\", "\\").endswith("\\game\\crash-guard-wer.dll"), module)
                self.assertEqual(calls, ["callback 0 claimed 0", "the game has ended",
                                         "debugger 0 custom 0 autolaunch 0", "signature 0"])
                self.assertNotIn("the game ends by itself", run.log)
                self.assertEqual(run.exit_code, 0xC0000409)
                reports = report_files(os.path.join(run.game_folder, "crashes"))
                self.assertEqual(list(reports.values()), [{".txt", ".dmp"}], run.log)
                stem = next(iter(reports))
                summary = read_summary(os.path.join(run.game_folder, "crashes", stem + ".txt"))
                self.assertIn("exception: 0xC0000409 STATUS_STACK_BUFFER_OVERRUN", summary)
                exception = dump_streams(os.path.join(run.game_folder, "crashes", stem + ".dmp"))[6]
                thread_id, _, code = struct.unpack_from("<III", exception)
                self.assertEqual((thread_id, code), (thread, 0xC0000409))
                self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)

    def test_the_module_leaves_alone_what_it_cannot_take(self):
        # A record shorter than any system's, and a block the guard already
        # reports from: the module returns at once, the handler is not woken,
        # and the game (ending by itself here) leaves no report.
        for name, kind, stand_in_arguments in (("short-record", "wait-for-error-reporting", ("size", "807")),
                                               ("owned-block", "wait-for-error-reporting-owned", ())):
            with self.subTest(case=name):
                run, _, _, calls = self.hand_over("wer-" + name, kind=kind, stand_in_arguments=stand_in_arguments,
                                                  WAIT_SECONDS="25")
                self.assertEqual(calls[:2], ["callback 0 claimed 0", "the game still runs"])
                self.assertIn("the game ends by itself", run.log)
                self.assertEqual(run.exit_code, 0)
                self.assertEqual(report_files(os.path.join(run.game_folder, "crashes")), {})
                self.assertFalse([line for line in run.log if line.startswith("box caption")], run.log)


class FilterTakenOver(unittest.TestCase):
    """Another module (an overlay, a capture tool, middleware) loaded while
    the game runs puts its own unhandled-exception filter in the guard's
    place: the guard notices at the game's next note and at the end, leaves
    that filter alone, and the report of a crash that then ends the game
    names the module."""

    def test_a_crash_under_another_modules_filter_names_the_module(self):
        for name, hand_off_build, library_build in Crashes.combinations(self):
            with self.subTest(combination=name):
                run = run_game("filter-taken-" + name, "filter-replaced", hand_off_build, library_build,
                               prepare=lambda folder: shutil.copy(
                                   os.path.join(library_build, "fixtures", "overlay-filter", "overlay.dll"), folder))
                self.assertIn("the overlay's filter ends the game", run.log)
                self.assertEqual(run.exit_code, 0xC0000005)
                reports = report_files(os.path.join(run.game_folder, "crashes"))
                self.assertEqual(list(reports.values()), [{".txt"}], run.log)
                summary = read_summary(os.path.join(run.game_folder, "crashes", next(iter(reports)) + ".txt"))
                self.assertIn("the crash guard's exception filter had been replaced by: overlay.dll", summary)

    def test_while_the_guards_filter_is_in_place_no_report_names_another(self):
        run = run_game("filter-kept", "write")
        reports = report_files(os.path.join(run.game_folder, "crashes"))
        summary = read_summary(os.path.join(run.game_folder, "crashes", next(iter(reports)) + ".txt"))
        self.assertFalse([line for line in summary if "replaced by" in line], summary)


class ReportNames(unittest.TestCase):
    """Each report is named after its time and a random id of its own, which
    its minidump's kit stream carries too; a collector tells reports apart by
    it, whatever process ids the system reused."""

    def test_each_report_has_an_id_of_its_own_in_its_name_and_stream(self):
        first = run_game("named-first", "write")
        crashes = os.path.join(first.game_folder, "crashes")
        second = run_game("named-second", "write",
                          prepare=lambda folder: shutil.copytree(crashes, os.path.join(folder, "crashes")))
        ended = run_game("named-exit", "raise-fail-fast",
                         prepare=lambda folder: shutil.copytree(crashes, os.path.join(folder, "crashes")))
        (first_stem, _), = report_files(crashes).items()
        ids = [REPORT_NAME.fullmatch(first_stem).group(1)]
        self.assertEqual(dict(studio_records(os.path.join(crashes, first_stem + ".dmp")))["report_id"], ids)
        for run, kinds in ((second, {".txt", ".dmp"}), (ended, {".txt"})):
            reports = report_files(os.path.join(run.game_folder, "crashes"))
            self.assertEqual(reports.pop(first_stem), {".txt", ".dmp"})
            (stem, extensions), = reports.items()
            self.assertEqual(extensions, kinds)
            ids.append(REPORT_NAME.fullmatch(stem).group(1))
            if ".dmp" in extensions:
                values = dict(studio_records(os.path.join(run.game_folder, "crashes", stem + ".dmp")))
                self.assertEqual(values["report_id"], [ids[-1]])
        self.assertEqual(len(set(ids)), 3, ids)


class ReportTrimming(unittest.TestCase):
    """Which reports stay when a new one is written: the newest ten with a
    minidump and, apart from them, the newest ten summaries alone; a report's
    age is its file's time, not its name, and the new report always stays,
    whatever the clock did."""

    DAY = 24 * 3600

    def old_reports(self, reports):
        """prepare() for run_game: writes `reports` [(stem, with a minidump,
        age in seconds, negative for a time to come)] into "crashes"."""
        def prepare(folder):
            crashes = os.path.join(folder, "crashes")
            os.makedirs(crashes)
            now = datetime.datetime.now(datetime.timezone.utc).timestamp()
            for stem, with_dump, age in reports:
                for extension in (".txt", ".dmp") if with_dump else (".txt",):
                    path = os.path.join(crashes, stem + extension)
                    with open(path, "wb") as file:
                        file.write(b"old")
                    os.utime(path, (now - age, now - age))
        return prepare

    @staticmethod
    def stem(index, date="2020-01-01_10-00-00"):
        return "crash-%s_%08x-0000-4000-8000-%012x" % (date, index, index)

    def check(self, name, kind, reports, removed):
        run = run_game(name, kind, prepare=self.old_reports(reports))
        folder = os.path.join(run.game_folder, "crashes")
        found = report_files(folder)
        new = [stem for stem in found if stem not in [report[0] for report in reports]]
        self.assertEqual(len(new), 1, found)
        self.assertEqual(found[new[0]], {".txt"} if kind == "raise-fail-fast" else {".txt", ".dmp"})
        kept = sorted(stem for stem, _, _ in reports if stem not in removed)
        self.assertEqual(sorted(stem for stem in found if stem != new[0]), kept)
        for stem, with_dump, _ in reports:
            if stem in found:
                self.assertEqual(found[stem], {".txt", ".dmp"} if with_dump else {".txt"}, stem)
        # The box names the folder the new report is in.
        self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" +
                      windows_path(folder), run.box_texts())

    def test_the_oldest_file_goes_whatever_the_names_say(self):
        # Names from the future (a clock once set ahead): the oldest by
        # file time goes, never the new report, whose name sorts first.
        future = [(self.stem(i, "2099-%02d-01_00-00-00" % (i + 1)), True, self.DAY * (i + 1)) for i in range(10)]
        self.check("future-names", "write", future, {future[9][0]})
        # Every file from the future (the clock was put back): the new report
        # looks oldest, and stays; the oldest of the others goes.
        ahead = [(self.stem(i), True, -self.DAY * (i + 1)) for i in range(10)]
        self.check("future-times", "write", ahead, {ahead[0][0]})
        # An older guard's name, after its process id, ages the same way.
        named = [("crash-2030-01-01_00-00-00_pid7", True, self.DAY * 20)] + \
                [(self.stem(i), True, self.DAY) for i in range(9)]
        self.check("older-names", "write", named, {named[0][0]})

    def test_summaries_alone_never_push_out_a_minidump(self):
        dumps = [(self.stem(i), True, self.DAY * (20 - i)) for i in range(10)]
        # Summaries alone, all older than any minidump report.
        alone = [(self.stem(100 + i), False, self.DAY * (40 - i)) for i in range(10)]
        for name, kind, removed in (("exit-status", "raise-fail-fast", alone[0][0]),
                                    ("minidump", "write", dumps[0][0])):
            with self.subTest(kind=kind):
                self.check("kinds-" + name, kind, dumps + alone, {removed})
        # Fewer than ten of a kind: nothing of it goes.
        self.check("kinds-few", "raise-fail-fast", dumps + alone[:9], set())


class FaultyDbghelp(unittest.TestCase):
    """The system's dbghelp.dll as it can fail, from a stand-in put in the
    prefix's system folder for one run. Once the handler has stopped the
    game's threads, the crashing thread cannot end the game any more: should
    the minidump stall (an antivirus scanning the new file, a slow disk), the
    handler ends the game itself within its bound, and finishes the report
    when dbghelp returns. An older dbghelp that refuses the thread
    information is asked again for the plain minidump, into an empty file."""

    def run_with(self, name, fault, **arguments):
        system = os.path.join(PREFIX, "drive_c", "windows", "system32")
        original = os.path.join(CASES, "dbghelp-original.dll")
        os.makedirs(CASES, exist_ok=True)
        shutil.copy(os.path.join(system, "dbghelp.dll"), original)
        try:
            shutil.copy(os.path.join(BUILD, "fixtures", "faulty-dbghelp", "dbghelp.dll"), system)
            return run_game(name, "write", WINEDLLOVERRIDES="mscoree,mshtml=;dbghelp=n", DBGHELP_FAULT=fault,
                            **arguments)
        finally:
            shutil.copy(original, os.path.join(system, "dbghelp.dll"))

    def test_a_stalled_minidump_does_not_leave_the_game_frozen(self):
        run = self.run_with("stalled-dump", "stall", launch_timeout_ms=90000, STALL_SECONDS="40")
        self.assertIn("the minidump stalls", run.log)
        self.assertEqual(run.exit_code, 0xC0000005)
        # The game was ended while the minidump still stalled; the handler
        # went on and told the player once dbghelp returned.
        ended = next(index for index, line in enumerate(run.log) if line.startswith("exit "))
        self.assertLess(ended, run.log.index("the minidump's stall is over"), run.log)
        self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)

    def test_a_refused_minidump_type_is_asked_again_plain(self):
        run = self.run_with("refused-type", "no-thread-info")
        self.assertEqual(run.exit_code, 0xC0000005)
        calls = [line for line in run.log if line.startswith("the minidump type") or line.startswith("the plain")]
        self.assertEqual(calls, ["the minidump type 4096 is refused",
                                 "the plain minidump is asked for, its file holding 0 bytes"], run.log)
        reports = report_files(os.path.join(run.game_folder, "crashes"))
        self.assertEqual(list(reports.values()), [{".txt"}], run.log)
        summary = read_summary(os.path.join(run.game_folder, "crashes", next(iter(reports)) + ".txt"))
        self.assertIn("minidump: none (MiniDumpWriteDump failed, error 8)", summary)


class PlantedLibraries(unittest.TestCase):
    """A DLL under a system DLL's name left beside the game (a mod loader's
    version.dll or winmm.dll, a stray uxtheme.dll) is never loaded into the
    crash handler: what the system loads for it by name comes from the
    system folder only. (Wine loads uxtheme.dll for the player's box.)"""

    NAMES = ("uxtheme.dll", "winmm.dll")

    def test_the_handler_loads_no_library_planted_beside_it(self):
        def plant(folder):
            for name in self.NAMES:
                shutil.copy(os.path.join(BUILD, "fixtures", "planted-library", "planted.dll"),
                            os.path.join(folder, name))
        overrides = "mscoree,mshtml=;" + ",".join(name[:-4] for name in self.NAMES) + "=n,b"
        run = run_game("planted-libraries", "write", prepare=plant, WINEDLLOVERRIDES=overrides)
        self.assertEqual(run.exit_code, 0xC0000005)
        self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
        loaded = [line for line in run.log if line.startswith("planted library ")]
        self.assertFalse([line for line in loaded if line.endswith("\\crash-handler.exe")], loaded)


class StackOverflow(unittest.TestCase):
    """A stack overflow leaves the crashing thread only what lies below the
    guard page: the guard asks the system to keep 16 KiB there for the game's
    main thread, and a game whose frames are big (64 KiB each, the compiler's
    stack probe meeting the guard page) still gets its full report."""

    def test_the_main_thread_keeps_stack_for_the_guards_filter(self):
        run = run_game("stack-guarantee", "stack-guarantee")
        self.assertEqual(run.exit_code, 0, run.log)
        sizes = [int(line.split()[2]) for line in run.log if line.startswith("stack guarantee ")]
        self.assertEqual(len(sizes), 1, run.log)
        self.assertGreaterEqual(sizes[0], 16 * 1024)

    def test_an_overflow_in_big_frames_gives_a_full_report(self):
        # The MinGW-w64 library: the MSVC-mode one has no stack probe.
        library = next((build for build in [BUILD] + ([OTHER] if OTHER else [])
                        if os.path.exists(os.path.join(build, "fixtures", "throwing-game", "Main.dll"))), None)
        if library is None:
            self.skipTest("no MinGW-w64 build of the crashing game here")
        run = run_game("big-frame-overflow", "big-frame-stack-overflow", library_build=library)
        self.assertEqual(run.exit_code, 0xC00000FD)
        reports = report_files(os.path.join(run.game_folder, "crashes"))
        self.assertEqual(list(reports.values()), [{".txt", ".dmp"}], run.log)
        crash, frames = stack_walk(os.path.join(run.game_folder, "crashes", next(iter(reports)) + ".dmp"))
        self.assertIn("EXCEPTION_STACK_OVERFLOW", crash[1])


class FolderNamesAndLengths(unittest.TestCase):
    """Games whose folders share a name keep their fallback reports apart, and
    a game folder longer than MAX_PATH still gets its reports."""

    @staticmethod
    def unwritable(folder):
        with open(os.path.join(folder, "crashes"), "wb") as file:
            file.write(b"not a folder")

    def test_two_games_in_folders_of_one_name_never_share_reports(self):
        for old in fallback_folders("bin"):
            shutil.rmtree(old)
        # Eleven crashes of one game would trim the other's report, were
        # their reports in one folder: two of the first, one of the other,
        # and ten old reports of the first.
        first = run_game("one-name-a", "write", prepare=self.unwritable, folder_name="bin")
        folders = fallback_folders("bin")
        self.assertEqual(len(folders), 1, folders)
        first_folder = os.path.join(folders[0], "crashes")
        for index in range(10):
            for extension in (".txt", ".dmp"):
                path = os.path.join(first_folder, "crash-2020-01-01_00-00-00_%08x-0000-4000-8000-%012x%s" % (
                    index, index, extension))
                with open(path, "wb") as file:
                    file.write(b"old")
                os.utime(path, (1.6e9, 1.6e9))
        other = run_game("one-name-b", "write", prepare=self.unwritable, folder_name="bin")
        again = run_game("one-name-a", "read", prepare=self.unwritable, folder_name="bin")
        self.assertEqual((first.exit_code, other.exit_code, again.exit_code), (0xC0000005,) * 3)
        folders = fallback_folders("bin")
        self.assertEqual(len(folders), 2, folders)
        other_folder = next(os.path.join(folder, "crashes") for folder in folders
                            if os.path.join(folder, "crashes") != first_folder)
        self.assertEqual([len(report_files(first_folder)), len(report_files(other_folder))], [10, 1])
        shown = "C:\\" + os.path.relpath(other_folder, os.path.join(PREFIX, "drive_c")).replace("/", "\\")
        self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" + shown,
                      other.box_texts())

    def test_reports_whose_paths_are_longer_than_max_path_are_written(self):
        # Wine starts no program whose path is MAX_PATH or longer; a game
        # folder just short of it has reports' paths well over it.
        for name, prepare in (("long-handler", None),):
            with self.subTest(case=name):
                case = windows_path(os.path.join(CASES, name))
                deep = "x" * (MAX_PATH_LENGTH - len("\\game.exe") - len(case) - 3)
                # The test's own files (log, command line) stay in the short case folder.
                for earlier in fallback_folders(deep):
                    shutil.rmtree(earlier)  # an earlier run's report there
                run = run_game(name, "write", prepare=prepare, folder_name=deep)
                self.assertEqual(run.exit_code, 0xC0000005, run.log)
                # Beside the game when the handler wrote it; in the player's
                # local folder when the game did (Wine cannot start the
                # handler from a folder this long). The box names which.
                shown = [text[len(SAVED_IN):] for text in run.box_texts() if text.startswith(SAVED_IN)]
                self.assertEqual(len(shown), 1, run.box_texts())
                folder = box_folder(self, run) if shown[0][:2].upper() == "C:" else \
                    shown[0][2:].replace("\\", "/")
                self.assertTrue(os.path.isdir(folder), shown)
                stem, extensions = only_report(self, folder)
                self.assertEqual(extensions, {".txt", ".dmp"})
                self.assertGreater(len(windows_path(os.path.join(folder, stem + ".dmp"))), MAX_PATH_LENGTH)
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                self.assertEqual(summary[-2], "minidump: %s.dmp" % stem)
                crash, frames = stack_walk(os.path.join(folder, stem + ".dmp"))
                self.assertTrue(crash[1].startswith("EXCEPTION_ACCESS_VIOLATION_WRITE"), crash)
                self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" +
                              shown[0], run.box_texts())


class TerminateRoute(unittest.TestCase):
    """sdk/crash_guard.h in a MinGW library with its C++ run-time: an escaping
    exception and abort become reports."""

    def library_build(self):
        """The build with the MinGW library: this one, or the other."""
        for build in [BUILD] + ([OTHER] if OTHER else []):
            if os.path.exists(os.path.join(build, "fixtures", "throwing-game", "Main.dll")):
                return build
        self.fail("no build has the throwing game library")

    def test_escaping_exception_and_abort_become_reports(self):
        library_build = self.library_build()
        # The walker, without unwind tables, loses the frames of the throw
        # itself; the step it escaped from is named.
        for kind, function in (("escape", "ThrowingGame::step"), ("abort", "throwOutOfStep")):
            with self.subTest(kind=kind):
                run = run_game("terminate-" + kind, library_build=library_build, library="throwing-game",
                               THROW_KIND=kind)
                self.assertEqual(run.exit_code, 0xE0474B54)
                folder = os.path.join(run.game_folder, "crashes")
                reports = report_files(folder)
                self.assertEqual(len(reports), 1, reports)
                stem = next(iter(reports))
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                self.assertEqual(summary[2], "exception: 0xE0474B54 std::terminate (routed by routeTerminateToCrashGuard)")
                self.assertIn("parameters: 0x%08X" % (1 if kind == "escape" else 2), summary)
                dump = os.path.join(folder, stem + ".dmp")
                reader = read_report(dump)
                self.assertRegex(reader.split("crashing thread:", 1)[-1],
                                 r"Main\.dll\+0x[0-9a-f]+  [^\n]*%s[^\n]*  \S*throwing_game\.cpp:\d+" % re.escape(function), reader)
                self.assertFalse(os.path.exists(DEBUGGER_MARK))
                # The minidump holds the route, the game's notes and, for the
                # escaping exception, its type, text and throwing stack.
                records = studio_records(dump)
                values = {name: fields for name, fields in records}
                self.assertEqual(values["route"], ["terminate" if kind == "escape" else "abort"])
                notes = [fields for name, fields in records if name == "note"]
                self.assertEqual(sorted(notes), [["channel", "beta"], ["level", "3-2"], ["long", "x" * 127]])
                if kind == "escape":
                    self.assertEqual(values["cxx_type"], ["std::runtime_error"])
                    self.assertEqual(values["cxx_message"], ["nothing catches this"])
                    thrown = [int(fields[0], 16) for name, fields in records if name == "thrown_from"]
                    main_dll = next(fields for name, fields in records if name == "module" and fields[0] == "Main.dll")
                    base, size = int(main_dll[3], 16), int(main_dll[2], 16)
                    self.assertGreater(len([address for address in thrown if base <= address < base + size]), 2)
                else:
                    self.assertNotIn("cxx_type", values)

    def test_without_the_route_an_escaping_exception_leaves_no_report(self):
        run = run_game("terminate-unrouted", library_build=self.library_build(), library="throwing-game",
                       THROW_UNROUTED="1")
        self.assertEqual(run.exit_code, 3)
        self.assertFalse(os.path.exists(os.path.join(run.game_folder, "crashes")))

def settings_file(text):
    """A `prepare` that writes crash-report.ini beside game.exe."""
    def write(folder):
        with open(os.path.join(folder, "crash-report.ini"), "wb") as file:
            file.write(text.encode("utf-8"))
    return write


def filetime_of(line):
    """A fixture's "<words> <high> <low>" time as 100 ns units since 1601."""
    high, low = line.split()[-2:]
    return (int(high) << 32) | int(low)


class Hangs(unittest.TestCase):
    """The handler's hang watch: a game that stops answering gets a report
    while it still runs; ended while hung, the report is final and the
    player's box says so; a game that answers again, or all the time, leaves
    nothing. The watch runs with hang_seconds = 3 to keep the runs short."""

    THRESHOLD = 3
    # How long a report may take after the hang's start: the threshold, the
    # looks and the minidump, on a busy machine.
    REPORT_BOUND_SECONDS = 60

    # (HANG_KIND, the function on the hung thread, another thread's function
    #  the reading command shows too)
    hung = [
        ("spin", "spinForEver", None),
        ("deadlock", "waitForTheWorkersLock", "waitForTheMainThreadsLock"),
        ("heap-lock", "spinHoldingTheHeapLock", None),
        # The thread that said it was alive, not the main thread, is named.
        ("alive", "spinWithoutSayingAlive", None),
    ]
    times = []

    def start(self, name, kind, settings):
        command, game_folder, log_file, output_file, environment = prepare_case(
            name, None, BUILD, BUILD, "hanging-game", settings_file(settings), b"game.exe @1", "game",
            {"HANG_KIND": kind}, launch_timeout_ms=240000)
        output = open(output_file, "wb")
        self.addCleanup(output.close)
        process = subprocess.Popen(command, cwd=game_folder, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process, game_folder, log_file, environment

    def wait_for_report(self, folder, log_file):
        """The stem of the hang report once its summary is whole, polled."""
        deadline = time.monotonic() + self.REPORT_BOUND_SECONDS + 60
        while time.monotonic() < deadline:
            for stem, extensions in report_files(folder).items():
                if ".txt" in extensions and any(line.startswith("minidump: ")
                                                for line in read_summary(os.path.join(folder, stem + ".txt"))):
                    return stem
            self.assertFalse([line for line in read_log(log_file) if line.startswith("exit ")], "the game ended")
            time.sleep(0.5)
        self.fail("no hang report within %d s: %s" % (self.REPORT_BOUND_SECONDS + 60, read_log(log_file)))

    def test_a_hang_after_one_the_game_recovered_from_is_reported(self):
        # The first stall's report goes when the game answers again; the
        # hang that follows gets a report of its own.
        process, game_folder, log_file, environment = self.start(
            "hang-after-recovery", "twice-then-spin", "hang_seconds = %d\n" % self.THRESHOLD)
        folder = os.path.join(game_folder, "crashes")
        deadline = time.monotonic() + self.REPORT_BOUND_SECONDS + 60
        while len([line for line in read_log(log_file) if line.startswith("hang start ")]) < 2:
            self.assertLess(time.monotonic(), deadline, read_log(log_file))
            time.sleep(0.5)
        started = filetime_of([line for line in read_log(log_file) if line.startswith("hang start ")][1])
        # A whole report of the second hang, written after it started.
        stem = None
        while stem is None:
            self.assertLess(time.monotonic(), deadline, (report_files(folder), read_log(log_file)))
            for name, extensions in report_files(folder).items():
                summary = read_summary(os.path.join(folder, name + ".txt")) if ".txt" in extensions else []
                if any(line.startswith("minidump: ") for line in summary) and summary_time(summary) > started:
                    stem = name
                    break
            else:
                time.sleep(0.5)
        seconds = (summary_time(summary) - started) / 1e7
        self.assertTrue(self.THRESHOLD - 1.1 <= seconds < self.REPORT_BOUND_SECONDS, (seconds, summary))
        pid = next(line for line in read_log(log_file) if line.startswith("pid ")).split()[1]
        quietly(["wine", "taskkill", "/F", "/PID", pid], environment, timeout=120)
        process.wait(timeout=240)
        self.assertEqual(only_report(self, folder), (stem, {".txt", ".dmp"}))

    def test_a_wild_write_over_the_blocks_command_line_is_left_out_of_the_hang_report(self):
        # The game wrote letters over its command line in the shared block,
        # past its end, then hung: the report is whole, without the block's
        # texts.
        process, game_folder, log_file, environment = self.start(
            "hang-wild-command-line", "wild-command-line", "hang_seconds = %d\n" % self.THRESHOLD)
        folder = os.path.join(game_folder, "crashes")
        stem = self.wait_for_report(folder, log_file)
        log = read_log(log_file)
        self.assertFalse([line for line in log if line.startswith("FAULT")], log)
        summary = read_summary(os.path.join(folder, stem + ".txt"))
        self.assertEqual(summary[2], "exception: 0xE0474B48 hang (the game stopped answering)")
        self.assertRegex(summary[-2], r"^minidump: crash-")
        self.assertIn("command line: ", summary)
        self.assertFalse([line for line in summary if "AAAA" in line], summary)
        pid = next(line for line in log if line.startswith("pid ")).split()[1]
        quietly(["wine", "taskkill", "/F", "/PID", pid], environment, timeout=120)
        process.wait(timeout=240)
        self.assertEqual(only_report(self, folder), (stem, {".txt", ".dmp"}))

    def test_a_hung_game_gets_a_report_while_it_runs_made_final_when_it_is_ended(self):
        dumps = {}
        for kind, function, other in self.hung:
            with self.subTest(kind=kind):
                process, game_folder, log_file, environment = self.start(
                    "hang-" + kind, kind, "hang_seconds = %d\n" % self.THRESHOLD)
                folder = os.path.join(game_folder, "crashes")
                stem = self.wait_for_report(folder, log_file)
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                log = read_log(log_file)
                # Still running, with its report: written between the
                # threshold and a bound after the hang's start (the last
                # answer may come up to a look, a second, before it).
                self.assertFalse([line for line in log if line.startswith("exit ")], log)
                started = filetime_of(next(line for line in log if line.startswith("hang start ")))
                seconds = (summary_time(summary) - started) / 1e7
                Hangs.times.append((kind, BUILD, seconds))
                self.assertGreaterEqual(seconds, self.THRESHOLD - 1.1, summary)
                self.assertLess(seconds, self.REPORT_BOUND_SECONDS, summary)
                answered = re.fullmatch(r"The game stopped answering for (\d+) s\.", summary[0])
                self.assertTrue(answered, summary[0])
                self.assertGreaterEqual(int(answered.group(1)), self.THRESHOLD)
                self.assertEqual(summary[2], "exception: 0xE0474B48 hang (the game stopped answering)")
                self.assertIn("command line: game.exe @1", summary)  # from the shared block
                self.assertRegex(summary[-2], r"^minidump: crash-")

                # Ended by another process, as the system ends a game that
                # does not answer: the report is final, then the box.
                pid = next(line for line in log if line.startswith("pid ")).split()[1]
                quietly(["wine", "taskkill", "/F", "/PID", pid], environment, timeout=120)
                process.wait(timeout=240)
                run = finished_run(process.returncode, log_file, game_folder)
                self.assertEqual(only_report(self, folder), (stem, {".txt", ".dmp"}))
                summary = read_summary(os.path.join(folder, stem + ".txt"))
                self.assertRegex(summary[-2], r"^ended while not answering, exit status 0x[0-9A-F]{8}, after \d+ s$")
                boxes = [index for index, line in enumerate(run.log) if line.startswith("box caption")]
                self.assertEqual(len(boxes), 1, run.log)
                self.assertLess(run.log.index("exit %d" % run.exit_code), boxes[0])
                self.assertIn("The game stopped answering and was ended.\n\nA report about it was saved in this "
                              "folder:\n" + windows_path(folder), run.box_texts())
                self.assertFalse(os.path.exists(DEBUGGER_MARK), "a debugger was started")

                # The minidump names the hang and the thread that did not
                # answer; the reading command shows its function first.
                dump = os.path.join(folder, stem + ".dmp")
                dumps[kind] = (dump, function)
                # Taken with every thread of the game stopped, so that its
                # threads and memory agree.
                threads = dump_threads(dump)
                self.assertTrue(threads and all(suspended >= 1 for _, suspended in threads), threads)
                thread = int(re.fullmatch(r"thread: (\d+) \(the thread that stopped answering\)",
                                          next(line for line in summary if line.startswith("thread: "))).group(1))
                # The hang's two parameters: its seconds, then its thread.
                self.assertIn("parameters: 0x%08X 0x%08X" % (int(answered.group(1)), thread), summary)
                crash, frames = stack_walk(dump)
                self.assertTrue(crash[1].lower().startswith("0xe0474b48"), crash)
                self.assertEqual(dict(studio_records(dump))["route"], ["hang"])
                reader = read_report(dump)
                self.assertIn("route: hang", reader)
                self.assertIn("hung thread (id %d):" % thread, reader)
                hung_thread = reader.split("hung thread (id %d):" % thread, 1)[1].split("other threads:", 1)[0]
                self.assertRegex(hung_thread, r"Main\.dll\+0x[0-9a-f]+  %s\S*  \S*hanging_game\.cpp:\d+" %
                                 function, reader)
                if other is not None:
                    self.assertRegex(reader.split("other threads:", 1)[-1], r"Main\.dll\+0x[0-9a-f]+  %s" % other,
                                     reader)

        # Grouped apart from a crash, each hang by the hung thread's top
        # game frames.
        crash = run_game("hang-group-crash", "read")
        crash_folder = os.path.join(crash.game_folder, "crashes")
        crash_dump = os.path.join(crash_folder, only_report(self, crash_folder)[0] + ".dmp")
        groups = group_reports([dump for dump, _ in dumps.values()] + [crash_dump])
        by_report = {report: entry["signature"] for entry in groups for report in entry["reports"]}
        self.assertEqual(len(groups), len(dumps) + 1, groups)
        self.assertTrue(by_report[crash_dump].startswith("0xC0000005 | crashByReading"), by_report)
        for dump, function in dumps.values():
            self.assertRegex(by_report[dump], r"^0xE0474B48 \| hang \| %s\b" % function, by_report)

    def test_a_game_that_answers_again_or_all_the_time_leaves_nothing(self):
        # (HANG_KIND, settings, the threshold of the reports kept as
        #  recovered, or None: nothing is left; the shortest stall)
        cases = [
            ("stall", "hang_seconds = %d\n" % self.THRESHOLD, None, 15),
            ("stall", "hang_seconds=%d\nkeep_recovered_hangs = yes\n" % self.THRESHOLD, self.THRESHOLD, 15),
            ("answer", "hang_seconds = %d\n" % self.THRESHOLD, None, 15),
            # Not a number of seconds: the default, 10, within the 15 s stall.
            ("stall", "hang_seconds = 3s\nkeep_recovered_hangs = true\n", 10, 15),
            # The watch off: a stall well past the default leaves nothing.
            ("stall", "hang_seconds = 0\nkeep_recovered_hangs = 1\n", None, 15),
            # Two hangs, one report each.
            ("twice", "hang_seconds = %d\nkeep_recovered_hangs = 1\n" % self.THRESHOLD, self.THRESHOLD, 7),
        ]
        for index, (kind, settings, kept, stall) in enumerate(cases):
            with self.subTest(kind=kind, settings=settings):
                run = run_game("answers-%d-%s" % (index, kind), library="hanging-game",
                               prepare=settings_file(settings), HANG_KIND=kind)
                self.assertEqual(run.exit_code, 0, run.log)
                self.assertFalse([line for line in run.log if line.startswith("box")], run.log)
                reports = report_files(os.path.join(run.game_folder, "crashes"))
                if kept is None:
                    self.assertEqual(reports, {}, run.log)
                    continue
                starts = [filetime_of(line) for line in run.log if line.startswith("hang start ")]
                self.assertEqual(len(reports), len(starts), reports)
                for (stem, extensions), started in zip(sorted(reports.items()), starts):
                    self.assertRegex(stem, REPORT_NAME)
                    self.assertEqual(extensions, {".txt", ".dmp"})
                    summary = read_summary(os.path.join(run.game_folder, "crashes", stem + ".txt"))
                    recovered = re.fullmatch(r"recovered after (\d+) s", summary[-2])
                    self.assertTrue(recovered, summary)
                    self.assertTrue(stall - 1 <= int(recovered.group(1)) <= 60, summary)
                    seconds = (summary_time(summary) - started) / 1e7
                    self.assertTrue(kept - 1.1 <= seconds < kept + 4.5, (seconds, summary))

    @classmethod
    def tearDownClass(cls):
        if cls.times:
            print("\nhang start to report (s), hang_seconds = %d:" % cls.THRESHOLD)
            for kind, build, seconds in cls.times:
                print("  %-10s %-40s %.1f" % (kind, os.path.basename(build), seconds))


def main():
    run_driver(globals(), __doc__, setup, cleanup)


if __name__ == "__main__":
    main()
