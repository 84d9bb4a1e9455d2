#!/usr/bin/python3
"""Runs of game.exe with the demo game library and the example eh.dll, under
Wine's X11 driver on a virtual display.

    demo_tests.py BUILD_DIR setup      start Xvfb, make a throw-away prefix, start one wineserver
    demo_tests.py BUILD_DIR cleanup    stop that wineserver and Xvfb
    demo_tests.py BUILD_DIR GROUP...   run test groups (unittest class names)

setup keeps the display number and the Xvfb process id in BUILD_DIR/demo-x/,
so every group talks to the same display and cleanup stops what setup began.
"""
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from wine_prefix import (make_prefix, prefix_environment, run_driver,  # noqa: E402
                         stop_prefix, windows_path)

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
DEMO = os.path.join(BUILD, "demo")
LAUNCH = os.path.join(BUILD, "fixtures", "launch", "launch.exe")
STATE = os.path.join(BUILD, "demo-x")
PREFIX = os.path.join(BUILD, "demo-wine-prefix")
CASES = os.path.join(BUILD, "demo-cases")
RUN_TIMEOUT_SECONDS = 60
WINDOW_TIMEOUT_SECONDS = 30

NOT_SUPPORTED = ("runGame: run mode %d is not supported; "
                 "this game knows 0 (no option), 1 (@1) and 2 (#)")


def read_state(name):
    with open(os.path.join(STATE, name)) as file:
        return file.read().strip()


def display():
    return ":" + read_state("display")


def wine_environment(**extra):
    return prefix_environment(PREFIX, DISPLAY=display(), **extra)


def stop_xvfb():
    """Stops the Xvfb that an earlier setup started, if it still runs."""
    try:
        pid = int(read_state("xvfb.pid"))
    except (OSError, ValueError):
        return
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as file:
            if b"Xvfb" not in file.read():
                return  # the number now belongs to some other process
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass


def start_xvfb():
    """Starts Xvfb on a free display, which it picks and reports itself."""
    os.makedirs(STATE, exist_ok=True)
    reader, writer = os.pipe()
    with open(os.path.join(STATE, "xvfb.log"), "wb") as log:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(writer), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(writer,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True)
    os.close(writer)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([reader], [], [], 1)
        if ready:
            chunk = os.read(reader, 16)
            if not chunk:
                break
            number += chunk
    os.close(reader)
    if not number.strip().isdigit():
        server.kill()
        sys.exit("Xvfb did not report a display")
    with open(os.path.join(STATE, "xvfb.pid"), "w") as file:
        file.write(str(server.pid))
    with open(os.path.join(STATE, "display"), "w") as file:
        file.write(number.decode().strip())


def setup():
    stop_xvfb()
    shutil.rmtree(CASES, ignore_errors=True)
    shutil.rmtree(STATE, ignore_errors=True)
    start_xvfb()
    make_prefix(wine_environment())
    print("1 passed, 0 failed")


def cleanup():
    if os.path.isdir(PREFIX):
        stop_prefix(prefix_environment(PREFIX))
    stop_xvfb()
    print("1 passed, 0 failed")


def prepare_case(name, game_library=os.path.join(DEMO, "game", "Main.dll"), hand_off=None):
    """A fresh folder holding game.exe, `game_library` as Main.dll and,
    when given, `hand_off` as eh.dll."""
    case = os.path.join(CASES, name)
    shutil.rmtree(case, ignore_errors=True)
    os.makedirs(case)
    shutil.copy(os.path.join(BUILD, "game.exe"), case)
    shutil.copy(game_library, os.path.join(case, "Main.dll"))
    if hand_off is not None:
        shutil.copy(hand_off, os.path.join(case, "eh.dll"))
    return case


def start_game(case, arguments):
    # Wine's own helper processes inherit the output handles and outlive the
    # run: a pipe here would never reach its end, so the output goes to a file.
    output = open(os.path.join(case, "wine-output.txt"), "wb")
    try:
        return subprocess.Popen(["wine", "game.exe"] + arguments, cwd=case, env=wine_environment(),
                                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    finally:
        output.close()


@contextlib.contextmanager
def running_game(case, arguments):
    """start_game for a `with` block, which kills the run should it still be
    going when the block is left (by a failed check, say)."""
    game = start_game(case, arguments)
    try:
        yield game
    finally:
        if game.poll() is None:
            game.kill()
            game.wait()


def finish(process, timeout=RUN_TIMEOUT_SECONDS):
    """The exit code of a run, killed when it outlasts `timeout` seconds."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as file:
        return file.read().decode("latin-1").splitlines()


def x_tool(*arguments, check=True):
    """Runs an X client (xdotool, import, convert) against the test display."""
    completed = subprocess.run(list(arguments), env=dict(os.environ, DISPLAY=display()), timeout=60,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if check and completed.returncode != 0:
        raise AssertionError("%s failed: %s" % (arguments[0], completed.stderr.decode(errors="replace")))
    return completed.stdout.decode(errors="replace").strip()


def wait_for_window(title, process):
    """The X window whose name is exactly `title`, while `process` runs."""
    deadline = time.monotonic() + WINDOW_TIMEOUT_SECONDS
    while time.monotonic() < deadline and process.poll() is None:
        for window in x_tool("xdotool", "search", "--name", "^Demo game", check=False).split():
            if x_tool("xdotool", "getwindowname", window, check=False) == title:
                return window
        time.sleep(0.05)
    raise AssertionError("no window named %r" % title)


def close_window(window, process):
    """Closes the window as a player would, with Alt+F4 (the window then gets
    WM_CLOSE), and yields the exit code of the run. The keys go to the window
    with the input focus, so they are sent again should the first press
    arrive before the window has it."""
    for _ in range(3):
        x_tool("xdotool", "windowfocus", "--sync", window, check=False)
        x_tool("xdotool", "key", "--clearmodifiers", "alt+F4")
        try:
            return process.wait(10)
        except subprocess.TimeoutExpired:
            pass
    return finish(process, 10)


def window_geometry(window):
    """(x, y, width, height) of an X window, from xdotool's shell output."""
    values = dict(line.split("=", 1) for line in
                  x_tool("xdotool", "getwindowgeometry", "--shell", window).splitlines())
    return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


# What the demo draws, as RGB triples: the banner's background and text, the
# playing field below it, and the balls in the order run modes add them (run
# mode n shows n + 1 balls).
BANNER_HEIGHT = 100
BANNER = (44, 52, 74)
TEXT = (235, 235, 235)
FIELD = (24, 28, 40)
BALLS = [(240, 80, 60), (60, 200, 90), (70, 130, 250)]


def screenshot(path, geometry):
    """Saves the window's area of the screen to `path`."""
    x, y, width, height = geometry
    x_tool("/usr/bin/import", "-window", "root", path)
    x_tool("/usr/bin/convert", path, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
           "-alpha", "off", path)


def colours(path, region):
    """{(r, g, b): pixel count} inside `region` (width, height, x, y) of a picture."""
    histogram = x_tool("/usr/bin/convert", path, "-crop", "%dx%d+%d+%d" % region, "+repage",
                       "-alpha", "off", "-depth", "8", "-format", "%c", "histogram:info:-")
    counts = {}
    for line in histogram.splitlines():
        match = re.match(r"\s*(\d+):\s*\(\s*(\d+),\s*(\d+),\s*(\d+)\)", line)
        if match is None:
            raise AssertionError("unexpected histogram line %r" % line)
        counts[tuple(int(value) for value in match.groups()[1:])] = int(match.group(1))
    return counts


def extent(path, colour):
    """The bounding box (width, height, x, y) of the pixels of `colour`."""
    colour_text = "rgb(%d,%d,%d)" % colour
    box = x_tool("/usr/bin/convert", path, "-alpha", "off", "-fill", "black", "+opaque", colour_text,
                 "-fill", "white", "-opaque", colour_text, "-format", "%@", "info:")
    match = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", box)
    if match is None:
        raise AssertionError("no box of %s: %r" % (colour_text, box))
    return tuple(int(value) for value in match.groups())


class Window(unittest.TestCase):
    """The demo's window: its title, a picture that moves, closing it."""

    def test_window_shows_options_moves_and_ends_the_run_when_closed(self):
        case = prepare_case("window")
        with running_game(case, ["@1", "-L=hello"]) as game:
            window = wait_for_window("Demo game - run mode 1 - -L=hello", game)
            geometry = window_geometry(window)
            self.assertEqual(geometry[2:], (640, 360))
            time.sleep(0.5)
            first, second = os.path.join(case, "first.png"), os.path.join(case, "second.png")
            screenshot(first, geometry)
            time.sleep(0.3)
            screenshot(second, geometry)
            width, height = geometry[2:]

            # The banner holds text: every pixel there is the banner's colour,
            # the text's, or (text smoothed or not) a blend of the two.
            banner = colours(first, (width, BANNER_HEIGHT, 0, 0))
            self.assertIn(BANNER, banner)
            text = [colour for colour in banner if colour != BANNER]
            self.assertTrue(text, "no text in the banner")
            for colour in text:
                self.assertTrue(all(min(low, high) <= value <= max(low, high)
                                    for value, low, high in zip(colour, BANNER, TEXT)),
                                "%s is neither the banner's colour nor its text's" % (colour,))
            self.assertTrue(any(all(abs(value - wanted) <= 40 for value, wanted in zip(colour, TEXT))
                                for colour in text), "no pixel of the text is near its colour")
            # The field below shows the two balls of run mode 1 and nothing
            # else, and each ball moved between the two pictures.
            field = (width, height - BANNER_HEIGHT, 0, BANNER_HEIGHT)
            self.assertEqual(set(colours(first, field)), {FIELD, BALLS[0], BALLS[1]})
            self.assertEqual(set(colours(second, field)), {FIELD, BALLS[0], BALLS[1]})
            for ball in BALLS[:2]:
                self.assertNotEqual(extent(first, ball)[2:], extent(second, ball)[2:],
                                    "ball %s did not move" % (ball,))

            self.assertEqual(close_window(window, game), 0)
        log = read_lines(os.path.join(case, "demo-game.log"))
        self.assertEqual(log[:2], ["runGame: run mode 1", 'setOptionL: "hello"'])
        self.assertRegex(log[2], r"^release: [1-9]\d* frames, window closed$")
        self.assertEqual(len(log), 3)

    def test_title_and_frame_limit_from_the_options(self):
        # (arguments, window title, log of the run): each run ends by itself.
        cases = [
            (["-L=frames=90"], "Demo game - run mode 0 - -L=frames=90",
             ["runGame: run mode 0", 'setOptionL: "frames=90" (with a frame limit)',
              "release: 90 frames, frame limit reached"]),
            (["#", "-L=two words frames=60"], "Demo game - run mode 2 - -L=two words frames=60",
             ["runGame: run mode 2", 'setOptionL: "two words frames=60" (with a frame limit)',
              "release: 60 frames, frame limit reached"]),
        ]
        for index, (arguments, title, expected_log) in enumerate(cases):
            with self.subTest(arguments=arguments):
                case = prepare_case("title-%d" % index)
                with running_game(case, arguments) as game:
                    wait_for_window(title, game)
                    self.assertEqual(finish(game), 0)
                self.assertEqual(read_lines(os.path.join(case, "demo-game.log")), expected_log)

    def test_text_that_is_no_frame_limit_keeps_the_game_running(self):
        for index, text in enumerate(["frames=0", "frames=12x", "xframes=12"]):
            with self.subTest(text=text):
                case = prepare_case("no-limit-%d" % index)
                with running_game(case, ["-L=" + text]) as game:
                    window = wait_for_window("Demo game - run mode 0 - -L=" + text, game)
                    time.sleep(0.5)  # well past a limit of 12 frames
                    self.assertIsNone(game.poll())
                    self.assertEqual(close_window(window, game), 0)
                self.assertEqual(read_lines(os.path.join(case, "demo-game.log"))[1],
                                 'setOptionL: "%s"' % text)


class FailureMessage(unittest.TestCase):
    """A run mode the demo does not know: its log says why, and the
    launcher's message box sends the player there."""

    def test_unsupported_run_mode_is_logged_and_the_message_box_shown(self):
        for run_mode in (3, -1):
            with self.subTest(run_mode=run_mode):
                case = prepare_case("unsupported-%d" % run_mode)
                command_file = os.path.join(case, "command-line.bin")
                with open(command_file, "wb") as file:
                    file.write(b"game.exe @%d -L=x" % run_mode)
                driver_log = os.path.join(case, "launch.log")
                # launch.exe logs the message box of game.exe, presses its OK
                # button and hands back game.exe's exit code.
                with open(os.path.join(case, "wine-output.txt"), "wb") as output:
                    completed = subprocess.run(
                        ["wine", LAUNCH, windows_path(os.path.join(case, "game.exe")),
                         windows_path(command_file), "20000"],
                        cwd=case, env=wine_environment(LAUNCHER_TEST_LOG=windows_path(driver_log)),
                        timeout=RUN_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, stdout=output,
                        stderr=subprocess.STDOUT)
                self.assertEqual(completed.returncode, 0)
                self.assertEqual(read_lines(os.path.join(case, "demo-game.log")),
                                 [NOT_SUPPORTED % run_mode])
                shown = read_lines(driver_log)
                self.assertIn("box caption [%s] owner none" % b"Error".hex(), shown)
                self.assertIn("box control Static id 65535 text [%s]" %
                              b"Can`t run game (look at log)".hex(), shown)
                self.assertEqual(shown[-2:], ["box press OK button", "exit 0"])


def main():
    run_driver(globals(), __doc__, setup, cleanup)


if __name__ == "__main__":
    main()
