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
import getpass
import os
import re
import shutil
import subprocess
import sys
import unittest

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "wine"))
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
REPORT_NAME = re.compile(r"crash-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_pid\d+")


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
        for library in ("crashing-game", "throwing-game"):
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
             prepare=None, **environment):
    """Runs game.exe with eh.dll of `hand_off_build` and the Main.dll of
    `library_build`'s fixture folder `library`; `prepare(game_folder)` may add
    files first."""
    case = os.path.join(CASES, name)
    shutil.rmtree(case, ignore_errors=True)
    game_folder = os.path.join(case, "game")
    os.makedirs(game_folder)
    shutil.copy(os.path.join(BUILD, "game.exe"), game_folder)
    shutil.copy(os.path.join(hand_off_build, "crash_guard", "eh.dll"), game_folder)
    shutil.copy(os.path.join(library_build, "fixtures", library, "Main.dll"), game_folder)
    if prepare is not None:
        prepare(game_folder)
    command_file = os.path.join(case, "command-line.bin")
    with open(command_file, "wb") as file:
        file.write(b"game.exe @1")
    if os.path.exists(DEBUGGER_MARK):
        os.remove(DEBUGGER_MARK)

    log_file = os.path.join(case, "log.txt")
    if crash_kind is not None:
        environment["CRASH_KIND"] = crash_kind
    with open(os.path.join(case, "wine-output.txt"), "wb") as output:
        completed = subprocess.run(
            ["wine", os.path.join(BUILD, "fixtures", "launch", "launch.exe"),
             windows_path(os.path.join(game_folder, "game.exe")), windows_path(command_file),
             str(LAUNCH_TIMEOUT_MS)],
            cwd=game_folder, env=wine_environment(LAUNCHER_TEST_LOG=windows_path(log_file), **environment),
            timeout=RUN_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    log = []
    if os.path.exists(log_file):
        with open(log_file, "rb") as file:
            log = file.read().decode("latin-1").splitlines()
    exit_lines = [line for line in log if line.startswith("exit ")]
    exit_code = int(exit_lines[-1].split()[1]) if exit_lines else completed.returncode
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

        # The stack walker reads the same reason, module and offset.
        dump = os.path.join(folder, stem + ".dmp")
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

        # One box, with no owner, naming the folder; then the exit.
        self.assertEqual(len([line for line in run.log if line.startswith("box caption")]), 1, run.log)
        self.assertIn("box caption [%s] owner none" % b"game".hex(), run.log)
        self.assertIn("box icon error", run.log)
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


class Image(unittest.TestCase):
    """eh.dll as shipped: a 32-bit DLL that exports runCode alone and imports
    only system DLLs (dbghelp.dll is loaded at run time, not imported)."""

    def test_exports_run_code_and_imports_only_system_libraries(self):
        for build in [BUILD] + ([OTHER] if OTHER else []):
            with self.subTest(build=build):
                image = pefile.PE(os.path.join(build, "crash_guard", "eh.dll"))
                self.assertEqual(image.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
                self.assertTrue(image.is_dll())
                self.assertEqual([symbol.name for symbol in image.DIRECTORY_ENTRY_EXPORT.symbols], [b"runCode"])
                self.assertEqual(sorted(entry.dll.decode().upper() for entry in image.DIRECTORY_ENTRY_IMPORT),
                                 ["KERNEL32.DLL", "USER32.DLL"])
                characteristics = image.OPTIONAL_HEADER.DllCharacteristics
                self.assertTrue(characteristics & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"])
                self.assertTrue(characteristics & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"])


class NormalRun(unittest.TestCase):
    """A run that does not crash: runCode runs the game once and returns,
    leaving no file, no thread and no filter of its own behind."""

    def test_normal_run_writes_nothing_and_leaves_nothing_running(self):
        run = run_game("normal")
        self.assertEqual(run.exit_code, 0)
        # The reporter thread came and went before the process ended, and the
        # filter the game set before runCode is back.
        self.assertEqual(run.log, ["runGame", "release",
                                   "process detach: threads started 1 ended 1, filter the game's", "exit 0"])
        self.assertEqual(sorted(os.listdir(run.game_folder)), ["Main.dll", "eh.dll", "game.exe"])
        self.assertFalse(os.path.exists(DEBUGGER_MARK))


class ReportFolders(unittest.TestCase):
    """Where reports go, and how many stay."""

    def test_fallback_folder_when_crashes_beside_the_game_cannot_be_made(self):
        # Wine sets LOCALAPPDATA from the prefix's user profile.
        local = os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), "AppData", "Local")
        shutil.rmtree(os.path.join(local, "game"), ignore_errors=True)

        def plain_file(folder):
            with open(os.path.join(folder, "crashes"), "wb") as file:
                file.write(b"not a folder")
        run = run_game("fallback", "write", prepare=plain_file)
        folder = os.path.join(local, "game", "crashes")
        reports = report_files(folder)
        self.assertEqual([extensions for extensions in reports.values()], [{".txt", ".dmp"}], reports)
        shown = "C:\\" + os.path.relpath(folder, os.path.join(PREFIX, "drive_c")).replace("/", "\\")
        self.assertIn("The game stopped because of an error.\n\nA report about it was saved in this folder:\n" +
                      shown, run.box_texts())
        self.assertEqual(run.exit_code, 0xC0000005)
        with open(os.path.join(run.game_folder, "crashes"), "rb") as file:
            self.assertEqual(file.read(), b"not a folder")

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

    def test_without_the_route_an_escaping_exception_leaves_no_report(self):
        run = run_game("terminate-unrouted", library_build=self.library_build(), library="throwing-game",
                       THROW_UNROUTED="1")
        self.assertEqual(run.exit_code, 3)
        self.assertFalse(os.path.exists(os.path.join(run.game_folder, "crashes")))


def main():
    run_driver(globals(), __doc__, setup, cleanup)


if __name__ == "__main__":
    main()
