#!/usr/bin/python3
"""End-to-end runs of the real game.exe under Wine against recording fixtures.

    wine_tests.py BUILD_DIR setup      make a throw-away prefix, start one wineserver
    wine_tests.py BUILD_DIR cleanup    stop that wineserver
    wine_tests.py BUILD_DIR GROUP...   run test groups (unittest class names)

game.exe and the fixtures come from BUILD_DIR, unless WINE_TESTS_GAME_BUILD or
WINE_TESTS_FIXTURE_BUILD names another build folder to take them from: so a
launcher built with one toolchain meets libraries built with the other. The
prefix stays in BUILD_DIR; WINE_TESTS_CASES names the folder for the cases.

Each case copies game.exe and the fixtures it needs into a folder of its own,
writes the exact command line to a file and runs launch.exe, which starts
game.exe with those bytes, presses OK on any message box and hands back the
exit code. The fixtures append every call they see to one log, read here.
"""
import os
import shutil
import subprocess
import sys
import unittest

from wine_prefix import headless_environment, make_prefix, run_driver, stop_prefix, windows_path

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
GAME = os.path.join(os.path.abspath(os.environ.get("WINE_TESTS_GAME_BUILD", BUILD)), "game.exe")
FIXTURES = os.path.join(os.path.abspath(os.environ.get("WINE_TESTS_FIXTURE_BUILD", BUILD)), "fixtures")
PREFIX = os.path.join(BUILD, "wine-prefix")
CASES = os.path.join(BUILD, os.environ.get("WINE_TESTS_CASES", "wine-cases"))
RUN_TIMEOUT_SECONDS = 60
LAUNCH_TIMEOUT_MS = 20000


def wine_environment(**extra):
    return headless_environment(PREFIX, **extra)


def setup():
    shutil.rmtree(CASES, ignore_errors=True)
    make_prefix(wine_environment(), graphics_driver="null")
    print("1 passed, 0 failed")


def cleanup():
    stop_prefix(wine_environment())
    print("1 passed, 0 failed")


class Run:
    """One run of game.exe: its exit code and the lines of the log."""

    def __init__(self, exit_code, log):
        self.exit_code = exit_code
        self.log = log

    def game_calls(self):
        """The log without the lines of the hand-off library and the driver."""
        return [line for line in self.log
                if not line.startswith(("eh.dll", "box", "exit", "Main.dll detach"))]


def hexed(data):
    return data.hex()


def run_game(name, command_line, hand_off=None, working_folder=None, steps=3, fail=False,
             extra_environment=None, game_folder="game", planted=()):
    """Runs game.exe with the exact bytes of `command_line`.

    hand_off: None, or the fixture folder whose eh.dll goes beside game.exe.
    working_folder: None (the game's own folder), or a folder name to run from.
    game_folder: the folder of the case that game.exe and Main.dll go into.
    planted: folders of the case that get a copy of the recording eh.dll.
    """
    case = os.path.join(CASES, name)
    shutil.rmtree(case, ignore_errors=True)
    game_folder = os.path.join(case, game_folder)
    os.makedirs(game_folder)
    shutil.copy(GAME, game_folder)
    shutil.copy(os.path.join(FIXTURES, "game", "Main.dll"), game_folder)
    if hand_off is not None:
        shutil.copy(os.path.join(FIXTURES, hand_off, "eh.dll"), game_folder)
    for folder in planted:
        os.makedirs(os.path.join(case, folder), exist_ok=True)
        shutil.copy(os.path.join(FIXTURES, "eh-recording", "eh.dll"), os.path.join(case, folder))
    current = game_folder
    if working_folder is not None:
        current = os.path.join(case, working_folder)
        os.makedirs(current, exist_ok=True)

    command_file = os.path.join(case, "command-line.bin")
    with open(command_file, "wb") as file:
        file.write(command_line)
    log_file = os.path.join(case, "log.txt")
    environment = wine_environment(
        LAUNCHER_TEST_LOG=windows_path(log_file),
        GAME_FIXTURE_STEPS=str(steps),
        GAME_FIXTURE_FAIL="1" if fail else "0",
        **(extra_environment or {}))
    # Wine's own helper processes inherit the output handles and outlive the
    # run: a pipe here would never reach its end, so the output goes to a file.
    with open(os.path.join(case, "wine-output.txt"), "wb") as output:
        completed = subprocess.run(
            ["wine", os.path.join(FIXTURES, "launch", "launch.exe"),
             windows_path(os.path.join(game_folder, "game.exe")), windows_path(command_file),
             str(LAUNCH_TIMEOUT_MS)],
            cwd=current, env=environment, timeout=RUN_TIMEOUT_SECONDS,
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    log = []
    if os.path.exists(log_file):
        with open(log_file, "rb") as file:
            log = file.read().decode("utf-8", "replace").splitlines()
    return Run(completed.returncode, log)


def loop_calls(steps):
    return ["isRunning 1", "step"] * steps + ["isRunning 0", "release"]


class CommandLine(unittest.TestCase):
    """Run mode and "-L=" text, from exact command-line bytes to the game."""

    def test_run_mode_and_text(self):
        long_text = b"x" * 297
        fits = b"-L=" + b"y" * 252  # 255 characters: the longest argument kept
        cases = [
            # (command line, run mode, "-L=" text or None)
            (b"game.exe", 0, None),
            (b"game.exe @1 -L=abc", 1, b"abc"),
            (b"game.exe @", 1, None),
            (b"game.exe @-3", -3, None),
            (b"game.exe @0x1F", 31, None),
            (b"game.exe @0X1F", 0, None),
            (b"game.exe @abc", 1, None),
            (b'game.exe "@ 5"', 5, None),
            (b"game.exe # @5", 5, None),
            (b"game.exe @5 #", 2, None),
            (b"game.exe -L=one -L=two", 0, b"two"),
            (b"game.exe -L=", 0, b""),
            (b'game.exe "-L=a b"', 0, b"a b"),
            (b'game.exe -L="a b"', 0, b'"a'),
            (b"game.exe -l=x -Lx", 0, None),
            (b'game.exe @5 "" @7', 5, None),
            (b"game.exe @5 |x @7", 5, None),
            (b"game.exe @5<x @7", 5, None),
            (b'"C:\\My Games\\game.exe" @3', 3, None),
            (b"@5 @6", 6, None),
            (b"game.exe @3 -L=" + long_text + b" @4", 4, None),
            (b"game.exe " + fits + b" @2", 2, fits[3:]),
            (b'game.exe "-L=a\r\nb\tc"', 0, b"a\r\nb\tc"),
            (b"game.exe -L=caf\xe9", 0, b"caf\xe9"),
        ]
        for index, (command_line, run_mode, text) in enumerate(cases):
            with self.subTest(command_line=command_line):
                run = run_game("command-line-%d" % index, command_line, steps=1)
                self.assertEqual(run.exit_code, 0)
                expected = ["runGame %d apartment STA" % run_mode]
                if text is not None:
                    expected.append("setOptionL [%s]" % hexed(text))
                self.assertEqual(run.game_calls(), expected + loop_calls(1))


class HandOff(unittest.TestCase):
    """COM, the optional eh.dll and the exit code around the game."""

    def test_without_hand_off_library_the_game_runs_directly(self):
        run = run_game("direct", b"game.exe @7", steps=2)
        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.log, ["runGame 7 apartment STA"] + loop_calls(2) +
                         ["Main.dll detach apartment none", "exit 0"])

    def test_game_runs_inside_run_code_and_library_is_released_after(self):
        run = run_game("hand-off", b"game.exe @2 -L=z", hand_off="eh-recording", steps=1)
        self.assertEqual(run.exit_code, 0)
        self.assertTrue(run.log[0].startswith("eh.dll attach "), run.log)
        self.assertEqual(run.log[1:], [
            "runCode enter",
            "runGame 2 apartment STA", "setOptionL [7a]"] + loop_calls(1) + [
            "runCode return",
            # COM is still up when the library goes, and down at the exit.
            "eh.dll detach FreeLibrary apartment STA",
            "Main.dll detach apartment none",
            "exit 0"])

    def test_library_without_run_code_is_released_and_game_runs_directly(self):
        run = run_game("no-run-code", b"game.exe", hand_off="eh-without-runcode", steps=0)
        self.assertEqual(run.exit_code, 0)
        self.assertTrue(run.log[0].startswith("eh.dll attach "), run.log)
        self.assertEqual(run.log[1:], [
            "runGame 0 apartment STA", "isRunning 0", "release",
            "eh.dll detach FreeLibrary apartment STA",
            "Main.dll detach apartment none",
            "exit 0"])

    def test_library_in_current_folder_or_path_is_not_loaded(self):
        # The run starts in one folder that holds eh.dll, with another on PATH;
        # a bare-name load with no search flags would find either.
        run = run_game("planted", b"game.exe @1", working_folder="current", steps=0, planted=("current", "on-path"),
                       extra_environment={"WINEPATH": windows_path(os.path.join(CASES, "planted", "on-path"))})
        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.log, ["runGame 1 apartment STA", "isRunning 0", "release",
                                   "Main.dll detach apartment none", "exit 0"])

    def test_fallback_loads_only_the_library_beside_the_executable(self):
        """A system that refuses the search flags with error 87 (the fixture
        Main.dll makes game.exe's LoadLibraryExW do so): eh.dll is then
        loaded by the full path of game.exe's folder, and from nowhere else."""
        # What the fallback does with the path it builds.
        loads, missing, not_tried = "loads", "missing", "not tried"
        # A folder name in Cyrillic under an English locale: the ANSI code page
        # is then 1252, which has no Cyrillic letters. (en_US.UTF-8 is not
        # generated on every machine; C.UTF-8 always is, and Wine treats it as
        # English too.)
        english = {"LC_ALL": "C.UTF-8"}
        fills = self.folder_of_length("fallback-fills-buffer", 1017)
        passes = self.folder_of_length("fallback-past-buffer", 1018)
        cases = [
            # (name, game.exe's folder, eh.dll beside it, other folders of the
            #  case with eh.dll, the path Main.dll tells game.exe is its own:
            #  None for its real one, or (folder, file name, with forward
            #  slashes), what the fallback does, extra environment)
            ("fallback-beside", "game", True, (), None, loads, {}),
            ("fallback-everywhere", "game", True, ("current", "on-path"), None, loads, {}),
            ("fallback-elsewhere-only", "game", False, ("current", "on-path"), None, missing, {}),
            ("fallback-none", "game", False, (), None, missing, {}),
            ("fallback-cyrillic", "игра", True, (), None, loads, english),
            # Paths Wine never reports itself: with forward slashes (Wine
            # turns them into backslashes), and in folders past MAX_PATH
            # (Wine cannot start a program there). "eh.dll" and its NUL fill
            # the launcher's path buffer of 1024 characters to its end, or
            # would pass it by one.
            ("fallback-forward-slashes", "game", True, (), ("game", "game.exe", True), loads, {}),
            ("fallback-fills-buffer", "game", False, (fills,), (fills, "ga.exe", False), loads, {}),
            ("fallback-past-buffer", "game", False, (passes,), (passes, "g.exe", False), not_tried, {}),
        ]
        for name, game_folder, beside, planted, told, outcome, environment in cases:
            with self.subTest(name):
                case = os.path.join(CASES, name)
                environment = dict(environment, GAME_FIXTURE_REFUSE_SEARCH_FLAGS="1",
                                   WINEPATH=windows_path(os.path.join(case, "on-path")))
                expected = ["Main.dll refuses the search flags"]
                library_folder, file_name, slashes = told or (game_folder, "game.exe", False)
                path = windows_path(os.path.join(case, library_folder, file_name))
                if slashes:
                    path = path.replace("\\", "/")
                if told is not None:
                    environment["GAME_FIXTURE_EXECUTABLE_PATH"] = path
                    expected.append("Main.dll reports the executable's path")
                built = path[:-len(file_name)] + "eh.dll"  # what the launcher should load
                run = run_game(name, b"game.exe @1", hand_off="eh-recording" if beside else None, steps=0,
                               game_folder=game_folder, planted=planted,
                               working_folder="current" if "current" in planted else None,
                               extra_environment=environment)

                expected.append("load eh.dll flags %d refused 87" % 0xA00)  # application folder | system folder
                game = ["runGame 1 apartment STA", "isRunning 0", "release"]
                if outcome == loads:
                    on_disk = windows_path(os.path.join(case, library_folder, "eh.dll"))
                    expected += ["eh.dll attach " + on_disk, "load %s flags 0 loaded" % built, "runCode enter"] + \
                        game + ["runCode return", "eh.dll detach FreeLibrary apartment STA"]
                elif outcome == missing:
                    expected += ["load %s flags 0 failed" % built] + game
                else:
                    expected += game
                self.assertEqual(run.exit_code, 0)
                self.assertEqual(run.log, expected + ["Main.dll detach apartment none", "exit 0"])

    @staticmethod
    def folder_of_length(name, length):
        """A folder inside the case `name` whose Windows path, with the
        separator after it, is `length` characters long."""
        remaining = length - len(windows_path(os.path.join(CASES, name)) + "\\")
        count = -(-remaining // 201)  # names of at most 200 characters, each with its separator
        letters = remaining - count
        return os.path.join(*("f" * (letters // count + (1 if index < letters % count else 0))
                              for index in range(count)))


class GameInterface(unittest.TestCase):
    """The Game object as a library of either compiler may hand it over."""

    def test_is_running_answer_is_read_from_its_low_byte_only(self):
        run = run_game("wide-answer", b"game.exe @4 -L=w", steps=2,
                       extra_environment={"GAME_FIXTURE_WIDE_ANSWER": "1"})
        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.game_calls(), ["runGame 4 apartment STA", "setOptionL [77]"] + loop_calls(2))


class FailureMessage(unittest.TestCase):
    """No game: the message box, shown for real, and still exit code 0."""

    def check_message_box(self, run):
        boxes = [line for line in run.log if line.startswith("box")]
        self.assertEqual(boxes, [
            "box icon error",
            "box caption [%s] owner none" % hexed(b"Error"),
            # Wine's box: the icon, the OK button and the text, in its order.
            "box control Static id 1088 text []",
            "box control Button id 1 text [%s]" % hexed(b"OK"),
            "box control Static id 65535 text [%s]" % hexed(b"Can`t run game (look at log)"),
            "box press OK button",
        ])
        self.assertEqual(run.exit_code, 0)
        self.assertEqual(run.log[-1], "exit 0")

    def test_message_box_and_no_further_game_calls(self):
        run = run_game("failure", b"game.exe @9 -L=abc", fail=True)
        self.check_message_box(run)
        self.assertEqual(run.game_calls(), ["runGame 9 apartment STA", "runGame failed"])

    def test_message_box_inside_run_code(self):
        run = run_game("failure-hand-off", b"game.exe", hand_off="eh-recording", fail=True)
        self.check_message_box(run)
        self.assertLess(run.log.index("box press OK button"), run.log.index("runCode return"))
        self.assertIn("eh.dll detach FreeLibrary apartment STA", run.log)


class Limits(unittest.TestCase):
    """Command lines at the edges, through the system's own hand-over."""

    # Windows hands a process at most 32767 characters with the terminating NUL.
    LONGEST = 32766

    @staticmethod
    def padded(head, filler, tail, length):
        line = head
        while len(line) + len(tail) < length:
            line += filler
        return line[:length - len(tail)] + tail

    def check(self, name, command_line, run_mode, text):
        run = run_game(name, command_line, steps=0)
        self.assertEqual(run.exit_code, 0)
        expected = ["runGame %d apartment STA" % run_mode]
        if text is not None:
            expected.append("setOptionL [%s]" % hexed(text))
        self.assertEqual(run.game_calls(), expected + loop_calls(0))

    def test_longest_command_lines(self):
        cases = [
            ("limits-many-options", self.padded(b"game.exe", b" @1 -L=x #", b" @7 -L=end", self.LONGEST), 7, b"end"),
            ("limits-one-quoted", self.padded(b'game.exe "-L=', b"a b ", b'" @3', self.LONGEST), 3, None),
            ("limits-unclosed-quote", self.padded(b'"game.exe', b" @1 -L=x", b" @5 -L=last", self.LONGEST), 5, b"last"),
        ]
        for name, command_line, run_mode, text in cases:
            with self.subTest(name):
                self.assertEqual(len(command_line), self.LONGEST)
                self.check(name, command_line, run_mode, text)

    def test_one_character_more_is_refused_before_game_exe_starts(self):
        # The limit above is the system's: a longer line never reaches game.exe.
        line = self.padded(b"game.exe", b" @1 -L=x #", b" @7", self.LONGEST + 1)
        run = run_game("limits-too-long", line, steps=0)
        self.assertEqual(run.exit_code, 200)
        self.assertEqual(run.game_calls(), ["launch failed 87"])  # ERROR_INVALID_PARAMETER

    def test_arguments_around_the_buffer_size(self):
        for length in (254, 255, 256, 5000):
            text = b"t" * (length - 3)
            for quoted in (False, True):
                argument = b"-L=" + text
                if quoted:
                    argument = b'"' + argument + b'"'
                with self.subTest(length=length, quoted=quoted):
                    self.check("limits-argument-%d-%s" % (length, "quoted" if quoted else "bare"),
                               b"game.exe -L=before " + argument + b" @3", 3,
                               text if length <= 255 else b"before")

    def test_unclosed_quote_at_the_very_start(self):
        self.check("limits-unclosed-start", b'"game.exe @5 -L=x', 5, b"x")

    def test_every_byte_value_inside_quotes(self):
        low = bytes(value for value in range(1, 128) if value != ord('"'))
        high = bytes(range(128, 256))
        for name, text in (("limits-bytes-low", low), ("limits-bytes-high", high)):
            with self.subTest(name):
                self.check(name, b'game.exe "-L=' + text + b'" @3', 3, text)


def main():
    run_driver(globals(), __doc__, setup, cleanup, needed=(GAME, os.path.join(FIXTURES, "game", "Main.dll")))


if __name__ == "__main__":
    main()
