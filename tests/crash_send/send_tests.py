#!/usr/bin/python3
"""Sending crash reports under Wine, against an HTTP server on 127.0.0.1 that
this driver starts and whose multipart parsing is Python's `email` package.

    send_tests.py BUILD_DIR setup      make a throw-away prefix and a real report
    send_tests.py BUILD_DIR cleanup    stop that wineserver
    send_tests.py BUILD_DIR GROUP...   run test groups (unittest class names)

setup runs the real game.exe with eh.dll, crash-handler.exe and a crashing
game library once and keeps its report (summary and minidump). Most cases
copy that report into a folder of their own beside send-report.exe
(tests/crash_send/send_fixture.cpp, which makes the crash handler's two calls
into the sender) and a crash-report.ini naming the server, then run it
through launch.exe, which answers the box with Yes, No or OK. The group
GameAndHandler runs the real game.exe, eh.dll and crash-handler.exe instead.
"""
import email.parser
import email.policy
import email.utils
import getpass
import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "wine"))
from wine_prefix import headless_environment, make_prefix, run_driver, stop_prefix, windows_path  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
PREFIX = os.path.join(BUILD, "send-wine-prefix")
CASES = os.path.join(BUILD, "send-cases")
TEMPLATE = os.path.join(CASES, "template")
LOCAL = os.path.join(PREFIX, "drive_c", "users", getpass.getuser(), "AppData", "Local")
LAUNCH = os.path.join(BUILD, "fixtures", "launch", "launch.exe")
SENDER = os.path.join(BUILD, "fixtures", "send-report", "send-report.exe")
GAME_IMAGES = [os.path.join(BUILD, "game.exe"), os.path.join(BUILD, "crash_guard", "eh.dll"),
               os.path.join(BUILD, "crash_guard", "crash-handler.exe"),
               os.path.join(BUILD, "fixtures", "crashing-game", "Main.dll")]
# The stack walker the build fetches for game-kit-crash.
WALKER = os.path.join(BUILD, "tools", "bin", "minidump_stackwalk")
RUN_TIMEOUT_SECONDS = 240
LAUNCH_TIMEOUT_MS = 60000
HOUR = 3600 * 10**7  # in FILETIME's units
FILETIME_EPOCH_OFFSET = 11644473600  # seconds from 1601 to 1970

ENGLISH_STOPPED = "The game stopped because of an error."
ENGLISH_ASK = ("Send the report to the game's developers? It holds what the game was doing when it stopped: "
               "the error, the game's modules and part of its memory.")
ENGLISH_BUTTONS = ["&Yes", "&No", "No, ne&ver ask again"]
RUSSIAN_STOPPED = "Игра остановилась из-за ошибки."
RUSSIAN_ASK = ("Отправить отчёт разработчикам игры? В нём то, что делала игра в момент остановки: ошибка, "
               "модули игры и часть её памяти.")


def wine_environment(**extra):
    # English unless a case asks otherwise. en_US.UTF-8 is not generated on
    # every machine, and without a UTF-8 locale Wine cannot name a Cyrillic
    # file; C.UTF-8 always is, and Wine takes it for English.
    extra.setdefault("LC_ALL", "C.UTF-8")
    return headless_environment(PREFIX, **extra)


def setup():
    shutil.rmtree(CASES, ignore_errors=True)
    environment = wine_environment()
    make_prefix(environment, graphics_driver="null")
    if not os.path.exists(WALKER):
        sys.exit("the stack walker is not in the build (%s): build the project first" % WALKER)
    # One real report: game.exe, eh.dll and a game library that writes to 0x20.
    game = os.path.join(TEMPLATE, "game")
    os.makedirs(game)
    for image in GAME_IMAGES:
        shutil.copy(image, game)
    command = os.path.join(TEMPLATE, "command-line.bin")
    with open(command, "wb") as file:
        file.write(b"game.exe @1")
    subprocess.run(["wine", LAUNCH, windows_path(os.path.join(game, "game.exe")), windows_path(command),
                    str(LAUNCH_TIMEOUT_MS)], cwd=game, env=wine_environment(CRASH_KIND="write"),
                   timeout=RUN_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    crashes = os.path.join(game, "crashes")
    names = sorted(os.listdir(crashes)) if os.path.isdir(crashes) else []
    if len(names) != 2 or not names[0].endswith(".dmp"):
        sys.exit("the crashing game left no report: %s" % names)
    print("1 passed, 0 failed")


def cleanup():
    stop_prefix(wine_environment())
    print("1 passed, 0 failed")


def template_stem():
    names = sorted(os.listdir(os.path.join(TEMPLATE, "game", "crashes")))
    return os.path.splitext(names[0])[0]


REPORT_ID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def sibling_stem(stem, number):
    """Another report's name beside `stem`: the same time, another id (or,
    for a name with a process id, another process id)."""
    if REPORT_ID.search(stem):
        return stem[:-12] + "%012x" % number
    return stem.replace("_pid", "_pid%d" % number)


def stem_without_id(stem):
    """The report's name without its random id: what the time alone names."""
    return REPORT_ID.sub("", stem).rstrip("_")


def main_library_build(dump):
    """(debug file, ID) of Main.dll as the stack walker reads the dump, or None."""
    walked = subprocess.run([WALKER, "-m", dump], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120,
                            check=True).stdout.decode("utf-8", "replace")
    found = re.search(r"(?m)^Module\|Main\.dll\|[^|]*\|([^|]+)\|([0-9A-Fa-f]+)\|", walked)
    return (found.group(1).replace("\\", "/").split("/")[-1], found.group(2)) if found else None


def image_codeview_id(path):
    """The CodeView ID of a PE image as Breakpad writes it, or None."""
    import pefile
    image = pefile.PE(path)
    for entry in getattr(image, "DIRECTORY_ENTRY_DEBUG", []):
        data = getattr(entry, "entry", None)
        if data is not None and getattr(data, "CvSignature", b"") == b"RSDS":
            tail = bytes([data.Signature_Data4, data.Signature_Data5]) + bytes(data.Signature_Data6)
            return "%08X%04X%04X%s%x" % (data.Signature_Data1, data.Signature_Data2, data.Signature_Data3,
                                         tail.hex().upper(), data.Age)
    return None


def with_main_library_record(dump, record):
    """The dump with `record` as Main.dll's CodeView record: appended at its
    end, the module's entry pointed at it."""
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
            if data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le").lower().endswith("\\main.dll"):
                struct.pack_into("<II", data, entry + 76, len(record), len(data))
                return bytes(data + record)
    raise AssertionError("the dump has no Main.dll")


# ---- the crash server -----------------------------------------------------------


class CrashServer:
    """An HTTP server on 127.0.0.1 that takes the multipart crash upload.

    `answers` is a list of what to do with each request in turn (the last
    repeats): an HTTP status; ("slow", seconds, status) to answer late;
    ("retry-after", status, value) to answer with a Retry-After header;
    ("redirect", status, location) to answer with a Location; "drip", which
    reads the body and then answers one byte a second (until the test ends);
    or "stall", which reads no body and never answers (until the test ends).
    `uploads` holds every request whose body arrived whole, parsed."""

    def __init__(self, answers=(200,), port=0):
        self.answers = list(answers)
        self.uploads = []
        self.requests = 0
        self.release = threading.Event()
        self.late_answers = []  # when each ("slow", ...) answer went out (time.monotonic)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_POST(self):
                answer = server.answers[min(server.requests, len(server.answers) - 1)]
                server.requests += 1
                if answer == "stall":
                    server.release.wait(300)
                    return
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if len(body) != length:
                    return
                # The path as the request line has it: the handler's own path
                # folds a leading "//" into one.
                server.uploads.append(parse_upload(self.requestline.split(" ")[1], self.headers, body))
                if answer == "drip":
                    response = b"HTTP/1.1 200 OK\r\nX-Drip: " + b"a" * 400
                    try:
                        for byte in response:
                            if server.release.wait(1):
                                return
                            self.wfile.write(bytes([byte]))
                            self.wfile.flush()
                    except OSError:
                        pass  # the sender gave up
                    return
                status, headers = answer, {}
                if isinstance(answer, tuple) and answer[0] == "slow":
                    time.sleep(answer[1])
                    status = answer[2]
                    server.late_answers.append(time.monotonic())
                elif isinstance(answer, tuple) and answer[0] == "retry-after":
                    status, headers = answer[1], {"Retry-After": answer[2]}
                elif isinstance(answer, tuple) and answer[0] == "redirect":
                    status, headers = answer[1], {"Location": answer[2]}
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def parse_upload(path, headers, body):
    """The request as the server saw it: path, headers, and the multipart
    form parsed by the email package: {name: (filename or None, content
    type, bytes)}."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + headers["Content-Type"].encode("ascii") + b"\r\n\r\n" + body)
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        fields[name] = (part.get_filename(), part.get_content_type(), part.get_payload(decode=True))
    return {"path": path, "headers": dict(headers), "fields": fields, "defects": message.defects,
            "multipart": message.is_multipart(), "size": len(body)}


def free_port():
    """A loopback port with nothing listening on it."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


# ---- a game folder and its runs ---------------------------------------------------


class Game:
    """A folder with send-report.exe, crash-report.ini (unless `settings` is
    None) and a copy of the real report in "crashes". The case's own files
    (the log) stay in a folder with a plain name, which the fixtures' log
    can open in any code page."""

    def __init__(self, name, settings, folder_name="game"):
        self.case = os.path.join(CASES, name)
        shutil.rmtree(self.case, ignore_errors=True)
        self.folder = os.path.join(self.case, folder_name)
        self.crashes = os.path.join(self.folder, "crashes")
        shutil.copytree(os.path.join(TEMPLATE, "game", "crashes"), self.crashes)
        shutil.copy(SENDER, self.folder)
        for image in GAME_IMAGES:
            shutil.copy(image, self.folder)
        self.stem = template_stem()
        self.runs = 0
        if settings is not None:
            with open(os.path.join(self.folder, "crash-report.ini"), "wb") as file:
                file.write(settings.encode("utf-8") if isinstance(settings, str) else settings)

    def add_report(self, stem):
        """A second report: the same files under a later name."""
        for extension in (".txt", ".dmp"):
            shutil.copy(os.path.join(self.crashes, self.stem + extension), os.path.join(self.crashes, stem + extension))

    def state(self, stem=None):
        """The report's sending state: the marker beside it, or None."""
        states = [extension for extension in (".pending", ".sent", ".declined", ".failed")
                  if os.path.exists(os.path.join(self.crashes, (stem or self.stem) + extension))]
        self.assert_one(states)
        return states[0] if states else None

    def marker(self, state, stem=None):
        """The state file's lines as a dictionary."""
        with open(os.path.join(self.crashes, (stem or self.stem) + state), "rb") as file:
            return dict(line.split("=", 1) for line in file.read().decode("utf-8").splitlines() if "=" in line)

    def make_pending(self, stem=None):
        with open(os.path.join(self.crashes, (stem or self.stem) + ".pending"), "wb") as file:
            file.write(b"exception_code=0xC0000005\r\n")

    @staticmethod
    def assert_one(states):
        if len(states) > 1:
            raise AssertionError("more than one state: %s" % states)

    def start(self, mode, answer=None, stem=None, code="C0000005", timeout_ms=LAUNCH_TIMEOUT_MS, wait=True,
              program=b"send-report.exe", **environment):
        """Runs send-report.exe; returns the Run, or with wait=False the
        Popen and a function that makes the Run."""
        self.runs += 1
        run_folder = os.path.join(self.case, "run%d" % self.runs)
        os.makedirs(run_folder)
        command = os.path.join(run_folder, "command-line.bin")
        with open(command, "wb") as file:
            file.write(program)
        log = os.path.join(run_folder, "log.txt")
        environment.update(SEND_MODE=mode, SEND_STEM=stem or self.stem, SEND_CODE=code,
                           LAUNCHER_TEST_LOG=windows_path(log))
        if answer is not None:
            environment["LAUNCH_BOX_ANSWER"] = answer
        output = open(os.path.join(run_folder, "wine-output.txt"), "wb")
        process = subprocess.Popen(
            ["wine", LAUNCH, windows_path(os.path.join(self.folder, program.split()[0].decode())), windows_path(command),
             str(timeout_ms)], cwd=self.folder, env=wine_environment(**environment),
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)

        def finish():
            try:
                process.wait(timeout=RUN_TIMEOUT_SECONDS)
            finally:
                output.close()
            lines = []
            if os.path.exists(log):
                with open(log, "rb") as file:
                    lines = file.read().decode("latin-1").splitlines()
            with open(os.path.join(run_folder, "wine-output.txt"), "rb") as file:
                wine_output = file.read().decode("utf-8", "replace")
            return Run(lines, wine_output)
        return finish() if wait else (process, finish)

    def crash(self, answer, **arguments):
        return self.start("crash", answer, **arguments)

    def play(self, crash_kind=None, answer=None, wait=True, timeout_ms=LAUNCH_TIMEOUT_MS, **environment):
        """Runs the real game.exe (with eh.dll and crash-handler.exe); a
        CRASH_KIND makes the game library crash."""
        if crash_kind is not None:
            environment["CRASH_KIND"] = crash_kind
        return self.start("game", answer, wait=wait, timeout_ms=timeout_ms, program=b"game.exe @1", **environment)


class Run:
    def __init__(self, log, wine_output):
        self.log = log
        self.wine_output = wine_output

    def exit_code(self):
        codes = [int(line.split()[1]) for line in self.log if line.startswith("exit ")]
        return codes[-1] if codes else None

    def box(self, encoding="cp1252"):
        """The box's caption, its texts and its buttons, decoded."""
        texts, buttons = [], []
        for line in self.log:
            found = re.match(r"box (caption|control (\S+) id (-?\d+) text) \[([0-9a-f]*)\]", line)
            if found:
                text = bytes.fromhex(found.group(4)).decode(encoding)
                (buttons if found.group(2) == "Button" else texts).append(text)
        return texts, buttons


def box_layout(run):
    """The box's place on the screen, its client size, its controls (class,
    id, left, top, right, bottom, button type, whether an icon is set, the
    width and height of its text in the dialog's font, extended style) and
    the id of the control with the focus, from LAUNCH_BOX_LAYOUT's lines."""
    layout = {"controls": []}
    for line in run.log:
        fields = line.split()
        if line.startswith("layout box "):
            layout["box"] = [int(value) for value in fields[2:6]]
            layout["screen"] = [int(value) for value in fields[7:9]]
        elif line.startswith("layout client "):
            layout["client"] = [int(value) for value in fields[2:4]]
        elif line.startswith("layout control "):
            layout["controls"].append((fields[2], int(fields[4]), *(int(value) for value in fields[5:9]),
                                       int(fields[10]), fields[12] == "1", int(fields[14]), int(fields[15]),
                                       int(fields[17])))
        elif line.startswith("layout units "):
            layout["units"] = [int(value) for value in fields[2:4]]
        elif line.startswith("layout focus id "):
            layout["focus"] = int(fields[3])
    return layout


def assert_box_laid_out(test, run, message_lines):
    """The send box as a player sees it: the error icon in the corner, the
    text beside it, tall enough for its `message_lines` lines, and under
    both, right-aligned, Yes, No and "never", Yes the default with the
    focus; one margin all round, and the box in the middle of the screen."""
    layout = box_layout(run)
    width, height = layout["client"]
    icons = [control for control in layout["controls"] if control[0] == "Static" and control[7]]
    texts = [control for control in layout["controls"] if control[0] == "Static" and not control[7]]
    buttons = sorted((control for control in layout["controls"] if control[0] == "Button"), key=lambda c: c[2])
    test.assertEqual((len(icons), len(texts)), (1, 1), layout)
    _, _, icon_left, icon_top, icon_right, icon_bottom, _, _, _, _, _ = icons[0]
    _, _, text_left, text_top, text_right, text_bottom, _, _, text_width, text_height, _ = texts[0]
    # Plain controls: no frame or edge of their own.
    test.assertEqual([control[10] for control in layout["controls"]], [0] * len(layout["controls"]), layout)
    margin = icon_left
    test.assertGreater(margin, 0)
    test.assertEqual(icon_top, margin)
    test.assertEqual(icon_right - icon_left, icon_bottom - icon_top)
    test.assertGreaterEqual(icon_right - icon_left, 16)
    test.assertEqual((text_left, text_top), (icon_right + margin, margin))

    test.assertEqual([button[1] for button in buttons], [6, 7, 0x100])  # Yes, No, never, left to right
    test.assertEqual([button[6] for button in buttons], [1, 0, 0])  # Yes is the default button
    test.assertEqual(layout["focus"], 6)
    button_height = buttons[0][5] - buttons[0][3]
    test.assertGreater(button_height, 0)
    test.assertEqual({(button[3], button[5]) for button in buttons},
                     {(max(text_bottom, icon_bottom) + margin, height - margin)})
    gaps = {right[2] - left[4] for left, right in zip(buttons, buttons[1:])}
    test.assertEqual(len(gaps), 1, buttons)
    test.assertTrue(0 < gaps.pop() < margin, buttons)
    test.assertEqual(buttons[-1][4], width - margin)
    # The wider of the text and the buttons sets the width.
    test.assertGreaterEqual(buttons[0][2], margin)
    test.assertLessEqual(text_right, width - margin)
    test.assertIn(margin, (buttons[0][2], width - text_right), layout)

    # The text takes its place whole in the dialog's font, a line for each of
    # its lines at least (a line is 8 dialog units high, a button 14); each
    # label fits its button with a margin either side, the longest exactly,
    # the others in the smallest width.
    test.assertEqual((text_width, text_height), (text_right - text_left, text_bottom - text_top), layout)
    test.assertGreaterEqual(text_height, message_lines * button_height * 8 // 14, layout)
    widths = [button[4] - button[2] for button in buttons]
    needed = [button[8] + 2 * margin for button in buttons]
    test.assertTrue(all(width >= need for width, need in zip(widths, needed)), layout)
    test.assertEqual(widths[2], needed[2], layout)
    test.assertEqual(widths[0], widths[1], layout)

    # In dialog units, as a Windows dialog is laid out: a margin of 7, 4
    # between buttons, buttons 14 high and at least 50 wide, the text wrapped
    # at 280.
    across, down = layout["units"]

    def dialog_units(count, base, per):
        return (count * base + per // 2) // per

    test.assertEqual(margin, dialog_units(7, across, 4), layout)
    test.assertEqual(buttons[1][2] - buttons[0][4], dialog_units(4, down, 8), layout)
    test.assertEqual(button_height, dialog_units(14, down, 8), layout)
    test.assertEqual(widths[0], max(needed[0], dialog_units(50, across, 4)), layout)
    test.assertLessEqual(text_width, dialog_units(280, down, 8), layout)

    left, top, right, bottom = layout["box"]
    screen_width, screen_height = layout["screen"]
    test.assertLessEqual(abs(left + right - screen_width), 1, layout)
    test.assertLessEqual(abs(top + bottom - screen_height), 1, layout)


def installation_record(product):
    path = os.path.join(LOCAL, product, "crash-upload.txt")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read().decode("ascii")


def write_installation_record(product, hours_ago, extra=""):
    """A record with attempts made `hours_ago` (negative: in the future)."""
    state = os.path.join(LOCAL, product)
    os.makedirs(state, exist_ok=True)
    now = time.time()
    with open(os.path.join(state, "crash-upload.txt"), "w") as file:
        file.write("id=0123456789ABCDEF0123456789ABCDEF\r\n")
        for hours in hours_ago:
            file.write("upload=%016X\r\n" % filetime(now - hours * 3600))
        file.write(extra)


def recorded_hours_ago(product):
    """The record's attempt times, as hours before now (rounded)."""
    now = filetime(time.time())
    return sorted(round((now - int(value, 16)) / HOUR, 1)
                  for value in re.findall(r"upload=([0-9A-F]{16})", installation_record(product) or ""))


def let_hours_pass(product, hours):
    """Moves every time in the installation's record back by `hours`: for the
    sender, that much time has passed."""
    path = os.path.join(LOCAL, product, "crash-upload.txt")
    if not os.path.exists(path):
        return
    with open(path) as file:
        record = file.read()
    record = re.sub(r"(upload=|retry_after=)([0-9A-F]{16})",
                    lambda found: "%s%016X" % (found.group(1), int(found.group(2), 16) - int(hours * HOUR)), record)
    with open(path, "w") as file:
        file.write(record)


def filetime(seconds_since_1970):
    return int((seconds_since_1970 + FILETIME_EPOCH_OFFSET) * 10**7)


def settings_for(server_port, product, extra=""):
    return ("# crash-report.ini\n[crash-report]\nurl = http://127.0.0.1:%d/submit?key=abc\nproduct = %s\n"
            "version = 1.2.3-beta\n%s" % (server_port, product, extra))


class ServerCase(unittest.TestCase):
    """A server for each test, stopped at its end; a product name of its own
    so that each test has an installation of its own."""

    answers = (200,)

    def setUp(self):
        self.server = CrashServer(self.answers)
        self.product = "Игра, test %s" % self._testMethodName[-40:]
        shutil.rmtree(os.path.join(LOCAL, self.product), ignore_errors=True)

    def tearDown(self):
        self.server.stop()

    def game(self, name, settings=None, port=None, folder_name="game"):
        return Game(name, settings_for(port or self.server.port, self.product) if settings is None else settings,
                    folder_name)

    def report_bytes(self, game, extension, stem=None):
        with open(os.path.join(game.crashes, (stem or game.stem) + extension), "rb") as file:
            return file.read()


class Consent(ServerCase):
    """Yes sends once, as the established servers read it; No, and no
    settings, never send."""

    def test_yes_sends_the_report_once_with_the_documented_fields(self):
        game = self.game("yes")
        run = game.crash("yes", WINEDEBUG="+loaddll", LAUNCH_BOX_LAYOUT="1")
        texts, buttons = run.box()
        self.assertEqual(buttons, ENGLISH_BUTTONS)
        self.assertEqual(texts[0], "game")  # the caption: the game's name
        self.assertIn("%s\n\nA report about it was saved in this folder:\n%s\n\n%s" % (
            ENGLISH_STOPPED, windows_path(game.crashes), ENGLISH_ASK), texts)
        assert_box_laid_out(self, run, 7)
        self.assertEqual(run.exit_code(), 0)
        self.assertIn("winhttp.dll", run.wine_output)  # what the test without settings looks for
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(), ".sent")

        upload = self.server.uploads[0]
        print("\nthe upload as the server saw it: %s, %d bytes, Content-Type %s" % (
            upload["path"], upload["size"], upload["headers"]["Content-Type"]))
        for name, (filename, content_type, data) in upload["fields"].items():
            print("  %-20s %-40s %s" % (name, filename or "", data[:60] if filename is None else
                                        "%s, %d bytes" % (content_type, len(data))))
        self.assertTrue(upload["multipart"])
        self.assertEqual(upload["defects"], [])
        self.assertEqual(upload["path"], "/submit?key=abc")
        fields = upload["fields"]
        # Main.dll's build goes with it where the dump names one (an image
        # with a CodeView record).
        build = main_library_build(os.path.join(game.crashes, game.stem + ".dmp"))
        # The handler wrote each module's CodeView record into the dump, where
        # the image has one (Wine's dbghelp writes none).
        self.assertEqual(build and build[1], image_codeview_id(GAME_IMAGES[-1]))
        build_fields = {"main_dll_debug_file": build[0].encode(), "main_dll_debug_id": build[1].encode()} \
            if build else {}
        # The report's own id, where its name carries one.
        named = REPORT_ID.search(game.stem)
        id_field = {"report_id": named.group(0).encode()} if named else {}
        self.assertEqual(list(fields), ["prod", "ver", "ProductName", "Version", "guid"] + list(id_field) +
                         list(build_fields) + ["exception_code", "upload_file_minidump", "attachment_summary"])
        product = self.product.encode("utf-8")
        plain = {name: value[2] for name, value in fields.items() if value[0] is None}
        self.assertEqual(plain, dict({"prod": product, "ver": b"1.2.3-beta", "ProductName": product,
                                      "Version": b"1.2.3-beta", "guid": plain["guid"],
                                      "exception_code": b"0xC0000005"}, **build_fields, **id_field))
        self.assertRegex(plain["guid"], rb"^[0-9A-F]{32}$")
        self.assertEqual(installation_record(self.product).splitlines()[0], "id=" + plain["guid"].decode())
        self.assertEqual(fields["upload_file_minidump"][:2], (game.stem + ".dmp", "application/octet-stream"))
        self.assertEqual(fields["upload_file_minidump"][2], self.report_bytes(game, ".dmp"))
        self.assertEqual(fields["attachment_summary"][:2], (game.stem + ".txt", "text/plain"))
        self.assertEqual(fields["attachment_summary"][2], self.report_bytes(game, ".txt"))

        # The received dump reads with the stack walker: the game's crash.
        received = os.path.join(game.case, "received.dmp")
        with open(received, "wb") as file:
            file.write(fields["upload_file_minidump"][2])
        walked = subprocess.run([WALKER, "-m", received], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=120, check=True).stdout.decode("utf-8", "replace")
        self.assertRegex(walked, r"(?m)^Crash\|EXCEPTION_ACCESS_VIOLATION_WRITE\|0x20\|")
        self.assertRegex(walked, r"(?m)^Module\|Main\.dll\|")

        # Sent is sent: a later start sends nothing again.
        game.start("start")
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(), ".sent")

    def test_no_is_remembered_and_never_sends(self):
        game = self.game("no")
        run = game.crash("no")
        self.assertEqual(run.box()[1], ENGLISH_BUTTONS)
        self.assertEqual(game.state(), ".declined")
        game.start("start")
        self.assertEqual(game.state(), ".declined")
        self.assertEqual(self.server.requests, 0)

    def test_never_ask_again_at_an_installations_first_crash_is_kept(self):
        # No folder for the product yet: the answer makes it.
        game = self.game("never-first")
        game.crash(str(0x100))
        self.assertEqual(game.state(), ".declined")
        self.assertTrue(os.path.exists(os.path.join(LOCAL, self.product, "never-ask.txt")))

    def test_never_ask_again_declines_holds_back_and_is_undone_by_removing_its_file(self):
        game = self.game("never")
        pending, after = (sibling_stem(game.stem, number) for number in (8, 9))
        game.add_report(pending)
        game.add_report(after)
        game.make_pending(pending)  # an earlier Yes, not sent yet
        write_installation_record(self.product, [0.2])  # so it waits for a later start
        run = game.crash(str(0x100))
        self.assertEqual(run.box()[1], ENGLISH_BUTTONS)
        self.assertEqual(game.state(), ".declined")
        never = os.path.join(LOCAL, self.product, "never-ask.txt")
        self.assertTrue(os.path.exists(never))
        # Not asked again, and nothing goes, even what an earlier Yes left.
        let_hours_pass(self.product, 2)
        game.start("start")
        run = game.crash("yes", stem=after)
        self.assertEqual(run.box()[1], ["OK"])
        self.assertEqual((game.state(pending), game.state(after)), (".pending", None))
        self.assertEqual(self.server.requests, 0)
        # Without the file the player is asked again.
        os.remove(never)
        run = game.crash("yes", stem=after)
        self.assertEqual(run.box()[1], ENGLISH_BUTTONS)
        self.assertEqual(game.state(after), ".sent")

    def test_a_box_closed_without_an_answer_sends_nothing(self):
        # Esc and the close button send IDCANCEL: no answer, never consent.
        game = self.game("closed")
        run = game.crash("2")
        self.assertEqual(run.box()[1], ENGLISH_BUTTONS)
        self.assertEqual(run.exit_code(), 0)
        self.assertEqual(game.state(), None)
        game.start("start")
        self.assertEqual(self.server.requests, 0)
        self.assertFalse(os.path.exists(os.path.join(LOCAL, self.product, "never-ask.txt")))

    def test_without_settings_the_box_is_as_before_and_no_socket_opens(self):
        # Wine's loader trace lists every library a process loads: neither
        # WinHTTP nor the socket library ever is.
        game = self.game("no-settings", settings=b"")
        os.remove(os.path.join(game.folder, "crash-report.ini"))
        for mode in ("crash", "start"):
            with self.subTest(mode=mode):
                run = game.start(mode, WINEDEBUG="+loaddll")
                self.assertIn("user32.dll", run.wine_output.lower())  # the trace is there
                self.assertNotIn("winhttp", run.wine_output.lower())
                self.assertNotIn("ws2_32", run.wine_output.lower())
                if mode == "crash":
                    texts, buttons = run.box()
                    self.assertEqual(buttons, ["OK"])
                    self.assertIn("%s\n\nA report about it was saved in this folder:\n%s" % (
                        ENGLISH_STOPPED, windows_path(game.crashes)), texts)
        self.assertEqual(game.state(), None)
        self.assertEqual(self.server.requests, 0)

    def test_the_upload_names_the_game_librarys_build_as_the_dump_does(self):
        guid = bytes(range(0xA0, 0xB0))
        cases = [  # (case, CodeView record, the fields sent)
            ("full path", b"RSDS" + guid + struct.pack("<I", 0x2C) + b"C:\\build\\Main.pdb\0", True),
            ("plain name", b"RSDS" + guid + struct.pack("<I", 1) + b"Main.dll.debug\0", True),
            ("all eight digits of age", b"RSDS" + guid + struct.pack("<I", 0x9ABCDEF1) + b"Main.pdb\0", True),
            ("the longest name", b"RSDS" + guid + struct.pack("<I", 1) + b"M" * 255 + b".pdb\0", True),
            ("a quote in the name", b"RSDS" + guid + struct.pack("<I", 1) + b'Ma"in.pdb\0', False),
            ("no NUL", b"RSDS" + guid + struct.pack("<I", 1) + b"Main.pdb", False),
            ("not RSDS", b"NB10" + guid + struct.pack("<I", 1) + b"Main.pdb\0", False),
            ("too short", b"RSDS" + guid[:8], False),
        ]
        for case, record, sent in cases:
            with self.subTest(case):
                # A product of its own: one upload an hour per installation.
                game = self.game("build-" + case.replace(" ", "-"), settings_for(self.server.port,
                                                                                 self.product + " " + case))
                dump = os.path.join(game.crashes, game.stem + ".dmp")
                with open(dump, "rb") as file:
                    crafted = with_main_library_record(file.read(), record)
                with open(dump, "wb") as file:
                    file.write(crafted)
                uploads = len(self.server.uploads)
                game.crash("yes")
                fields = self.server.uploads[uploads]["fields"]
                build = main_library_build(dump) if sent else None
                self.assertEqual(("main_dll_debug_file" in fields, "main_dll_debug_id" in fields), (sent, sent))
                if sent:
                    self.assertEqual((fields["main_dll_debug_file"][2].decode(),
                                      fields["main_dll_debug_id"][2].decode()), build)

    def test_settings_that_turn_sending_off_leave_the_box_as_before(self):
        port = self.server.port
        long_value = "x" * 200
        cases = [
            ("no url", "product = P\nversion = 1\n"),
            ("empty url", "url =\nproduct = P\nversion = 1\n"),
            ("not http", "url = ftp://127.0.0.1:%d/\nproduct = P\nversion = 1\n" % port),
            ("no product", "url = http://127.0.0.1:%d/\nversion = 1\n" % port),
            ("no version", "url = http://127.0.0.1:%d/\nproduct = P\n" % port),
            ("product too long", "url = http://127.0.0.1:%d/\nproduct = %s\nversion = 1\n" % (port, long_value)),
            # One byte over each limit: a value that fills its buffer to the end.
            ("product of 128 bytes", "url = http://127.0.0.1:%d/\nproduct = %s\nversion = 1\n" % (port, "p" * 128)),
            ("version of 64 bytes", "url = http://127.0.0.1:%d/\nproduct = P\nversion = %s\n" % (port, "v" * 64)),
            ("url of 1024 bytes", "url = http://127.0.0.1:%d/%s\nproduct = P\nversion = 1\n" % (
                port, "u" * (1024 - len("http://127.0.0.1:%d/" % port)))),
            ("not UTF-8", b"url = http://127.0.0.1:%d/\nproduct = \xff\xfe\nversion = 1\n" % port),
            ("too large", "url = http://127.0.0.1:%d/\nproduct = P\nversion = 1\n# %s\n" % (port, "x" * 5000)),
        ]
        for name, settings in cases:
            with self.subTest(name):
                game = Game("off-" + name.replace(" ", "-"), settings)
                run = game.crash("yes")
                texts, buttons = run.box()
                self.assertEqual(buttons, ["OK"])
                self.assertIn("%s\n\nA report about it was saved in this folder:\n%s" % (
                    ENGLISH_STOPPED, windows_path(game.crashes)), texts)
                self.assertEqual(game.state(), None)
        self.assertEqual(self.server.requests, 0)

    def test_values_one_byte_under_their_limits_are_sent_whole(self):
        prefix = "http://127.0.0.1:%d/" % self.server.port
        path = "u" * (1023 - len(prefix))
        product = "p" * 127
        settings = "url = %s%s\nproduct = %s\nversion = %s\n" % (prefix, path, product, "v" * 63)
        shutil.rmtree(os.path.join(LOCAL, product), ignore_errors=True)
        game = self.game("limits-exact", settings)
        game.crash("yes")
        self.assertEqual(game.state(), ".sent")
        upload = self.server.uploads[0]
        self.assertEqual(upload["path"], "/" + path)
        self.assertEqual(upload["fields"]["prod"][2], product.encode())
        self.assertEqual(upload["fields"]["ver"][2], b"v" * 63)

    def test_an_address_with_a_user_name_or_password_is_refused(self):
        port = self.server.port
        for url, refused in (("http://user:secret@127.0.0.1:%d/submit" % port, True),
                             ("http://user@127.0.0.1:%d/submit" % port, True),
                             ("http://127.0.0.1:%d/submit?to=crash@example.com" % port, False)):
            with self.subTest(url=url):
                shutil.rmtree(os.path.join(LOCAL, self.product), ignore_errors=True)
                game = self.game("credentials-%s" % refused, "url = %s\nproduct = %s\nversion = 1\n" % (
                    url, self.product))
                before = self.server.requests
                run = game.crash("yes")
                if refused:
                    self.assertEqual(run.box()[1], ["OK"])
                    self.assertEqual(game.state(), ".failed")
                    self.assertIn("user name or password", game.marker(".failed")["reason"])
                    self.assertNotIn("secret", game.marker(".failed")["reason"])
                    self.assertEqual(self.server.requests, before)
                else:
                    self.assertEqual(game.state(), ".sent")
                    self.assertEqual(self.server.uploads[-1]["path"], "/submit?to=crash@example.com")

    def test_the_report_id_in_its_file_name_goes_with_it(self):
        game = self.game("report-id")
        uuid = "7C9E6679-7425-40DE-944B-E07FC1F90AE7"
        base = stem_without_id(game.stem)
        cases = [  # (stem, report_id sent)
            (base + "_" + uuid, uuid.lower()),
            (base.replace("crash-", "crash-%s_" % uuid), uuid.lower()),
            (base + "_" + uuid + "0", None),  # a longer run of digits is no UUID
            (base + "_" + uuid[:-1], None),
        ]
        for stem, report_id in cases:
            with self.subTest(stem=stem):
                shutil.rmtree(os.path.join(LOCAL, self.product), ignore_errors=True)  # no hourly limit
                game.add_report(stem)
                game.crash("yes", stem=stem)
                self.assertEqual(game.state(stem), ".sent")
                fields = self.server.uploads[-1]["fields"]
                self.assertEqual(fields["report_id"][2] if "report_id" in fields else None,
                                 report_id and report_id.encode())
                self.assertEqual(fields["upload_file_minidump"][0], stem + ".dmp")

    def test_settings_with_a_byte_order_mark_comments_and_odd_spacing_turn_sending_on(self):
        settings = ("\ufeff; comment\r\n[crash-report]\r\n  url\t=  http://127.0.0.1:%d/up  \r\n"
                    "unknown = ignored\r\nproduct=%s\r\nversion = 7\r\nno equals sign here\r\n" % (
                        self.server.port, self.product))
        game = self.game("on-odd", settings)
        game.crash("yes")
        self.assertEqual(game.state(), ".sent")
        self.assertEqual(self.server.uploads[0]["path"], "/up")
        self.assertEqual(self.server.uploads[0]["fields"]["ver"][2], b"7")

    def test_an_address_without_a_path_posts_to_the_root(self):
        for index, path in enumerate(("", "/")):
            with self.subTest(path=path):
                # A product of its own for each: a second report within the
                # hour would wait.
                product = "%s %d" % (self.product, index)
                shutil.rmtree(os.path.join(LOCAL, product), ignore_errors=True)
                game = self.game("root-%d" % index, "[crash-report]\nurl = http://127.0.0.1:%d%s\nproduct = %s\n"
                                 "version = 1\n" % (self.server.port, path, product))
                game.crash("yes")
                self.assertEqual(game.state(), ".sent")
                self.assertEqual(self.server.uploads[index]["path"], "/")

    def test_a_minidump_holding_the_boundarys_fixed_text_arrives_whole(self):
        # Lines that would end the part, and the form, if the boundary were
        # its fixed text alone: its random part keeps it out of any dump.
        game = self.game("boundary-text")
        dump = os.path.join(game.crashes, game.stem + ".dmp")
        with open(dump, "ab") as file:
            file.write(b"\r\n------crash-report-\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nx"
                       b"\r\n------crash-report---\r\n")
        game.make_pending()
        game.start("start")
        self.assertEqual(game.state(), ".sent")
        upload = self.server.uploads[0]
        self.assertEqual(upload["defects"], [])
        self.assertEqual(upload["fields"]["upload_file_minidump"][2], self.report_bytes(game, ".dmp"))
        self.assertEqual(upload["fields"]["attachment_summary"][2], self.report_bytes(game, ".txt"))


class Retries(ServerCase):
    """What was not sent is sent at a later start, once."""

    def test_server_down_then_up(self):
        # In a folder whose name has a space, a comma and Cyrillic letters.
        port = free_port()
        game = self.game("down-up", port=port, folder_name="my game, игра")
        game.crash("yes")
        self.assertEqual(game.state(), ".pending")
        server = CrashServer(port=port)
        try:
            # The failed attempt counts: nothing goes within the hour.
            game.start("start")
            self.assertEqual(server.requests, 0)
            let_hours_pass(self.product, 1.5)
            game.start("start")
            game.start("start")
            self.assertEqual(len(server.uploads), 1)
            self.assertEqual(server.uploads[0]["fields"]["exception_code"][2], b"0xC0000005")
        finally:
            server.stop()
        self.assertEqual(game.state(), ".sent")

    def test_error_answers_and_redirects_leave_it_pending(self):
        # A redirect names a second loopback server, which must never be asked.
        elsewhere = CrashServer()
        self.addCleanup(elsewhere.stop)
        target = "http://127.0.0.1:%d/elsewhere" % elsewhere.port
        for answer in (500, 503, 408, ("redirect", 302, target), ("redirect", 307, target)):
            with self.subTest(answer=answer):
                self.server.answers = [answer, 200]
                self.server.requests = 0
                self.server.uploads.clear()
                shutil.rmtree(os.path.join(LOCAL, self.product), ignore_errors=True)
                game = self.game("status-%s" % (answer if isinstance(answer, int) else answer[1]))
                game.crash("yes")
                self.assertEqual(game.state(), ".pending")
                self.assertEqual(game.marker(".pending")["attempts"], "1")
                let_hours_pass(self.product, 1.5)
                game.start("start")
                game.start("start")
                self.assertEqual(self.server.requests, 2)
                self.assertEqual(game.state(), ".sent")
        self.assertEqual(elsewhere.requests, 0)

    def test_an_https_address_speaks_tls_and_a_failed_handshake_leaves_it_pending(self):
        # A listener that records the first bytes of each connection and
        # closes it: https:// must open with a TLS handshake record (0x16).
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(30)
        first_bytes = []

        def accept():
            try:
                connection, _ = listener.accept()
                connection.settimeout(10)
                hello = b""
                while len(hello) < 11:
                    more = connection.recv(11 - len(hello))
                    if not more:
                        break
                    hello += more
                first_bytes.append(hello)
                connection.close()
            except OSError:
                pass
        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        settings = settings_for(0, self.product).replace(
            "http://127.0.0.1:0/", "https://127.0.0.1:%d/" % listener.getsockname()[1])
        game = self.game("https", settings)
        game.crash("yes")
        thread.join(30)
        listener.close()
        self.assertEqual(len(first_bytes), 1)
        self.assertEqual(first_bytes[0][:1], b"\x16", first_bytes)
        # A ClientHello (1) offering TLS 1.2 at least: 3.3, the version a 1.3
        # hello names too.
        self.assertEqual(first_bytes[0][5:6], b"\x01", first_bytes)
        self.assertEqual(first_bytes[0][9:11], b"\x03\x03", first_bytes)
        self.assertEqual(game.state(), ".pending")

    def test_slow_server(self):
        # Answers after 5 s: within the time-out, so sent; the time it took
        # the sender is reported, not asserted.
        self.server.answers = [("slow", 5, 200)]
        game = self.game("slow")
        started = time.monotonic()
        game.crash("yes")
        print("\nsending to a server that answers after 5 s took the sender %.1f s" % (time.monotonic() - started))
        self.assertEqual(game.state(), ".sent")

    def test_a_pending_report_whose_minidump_is_gone_fails_and_the_next_goes(self):
        game = self.game("dump-gone")
        newer = sibling_stem(game.stem, 9)
        game.add_report(newer)
        os.remove(os.path.join(game.crashes, newer + ".dmp"))
        game.make_pending(newer)
        game.make_pending()
        game.start("start")
        self.assertEqual((game.state(newer), game.state()), (".failed", ".sent"))
        self.assertIn("minidump", game.marker(".failed", newer)["reason"])
        self.assertEqual(len(self.server.uploads), 1)

    def test_the_yes_gives_up_waiting_for_another_sender_and_leaves_it_pending(self):
        # A sender at the next start holds the installation's lock while it
        # uploads to a server that never answers; the Yes of another crash
        # waits for it, but not for long: it ends, its report pending, while
        # the other still holds the lock.
        self.server.answers = ["stall"]
        game = self.game("lock")
        later = sibling_stem(game.stem, 9)
        game.add_report(later)
        game.make_pending()
        holder, finish_holder = game.start("start", wait=False, timeout_ms=100000, CRASH_GUARD_UPLOAD_SECONDS="90")
        deadline = time.monotonic() + 60
        while self.server.requests == 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.server.requests, 1)
        run = game.crash("yes", stem=later, timeout_ms=50000)
        self.assertIsNone(holder.poll(), "the lock was let go before the Yes gave up")
        self.assertNotIn("launch timeout", run.log)
        self.assertEqual(game.state(later), ".pending")
        self.assertEqual(game.marker(".pending", later).get("attempts"), "0")
        self.server.release.set()
        finish_holder()
        self.assertEqual(self.server.requests, 1)

    def test_a_407_leaves_the_report_pending_without_using_up_an_attempt(self):
        # 407 is the player's proxy asking for a log-in the sender cannot
        # give: the player's network, not the report. (Wine's WinHTTP takes
        # no proxy from the user's settings, so the server answers it here.)
        self.server.answers = [407, 407, 200]
        game = self.game("proxy")
        game.crash("yes")
        self.assertEqual(game.state(), ".pending")
        self.assertEqual(game.marker(".pending")["attempts"], "0")
        self.assertEqual(game.marker(".pending")["last"], "the proxy asked for a log-in (407)")
        for _ in range(2):
            let_hours_pass(self.product, 1.5)
            game.start("start")
        self.assertEqual(self.server.requests, 3)
        self.assertEqual(game.state(), ".sent")

    def test_sender_killed_mid_upload(self):
        # The server reads no body and never answers; launch.exe kills the
        # sender after 30 s. The report stays pending and goes at the next start.
        self.server.answers = ["stall", 200]
        game = self.game("killed")
        run = game.crash("yes", timeout_ms=30000)
        self.assertIn("launch timeout", run.log)
        self.assertEqual(self.server.requests, 1)
        self.assertEqual(game.state(), ".pending")
        self.assertEqual(len(self.server.uploads), 0)
        # The killed attempt was counted before it was made.
        self.assertEqual(game.marker(".pending")["attempts"], "1")
        let_hours_pass(self.product, 1.5)
        game.start("start")
        game.start("start")
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(), ".sent")

    def test_two_starts_at_once_send_one_pending_report_once(self):
        self.server.answers = [("slow", 2, 200)]
        game = self.game("two-at-once")
        with open(os.path.join(game.crashes, game.stem + ".pending"), "wb") as file:
            file.write(b"exception_code=0xC0000005\r\n")
        first = game.start("start", wait=False)
        second = game.start("start", wait=False)
        first[1]()
        second[1]()
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(), ".sent")


class Answers(ServerCase):
    """What each kind of server answer does to a report over several starts
    hours apart: refused for good, retried within the limits and the
    server's Retry-After, or failed after five attempts."""

    def test_each_kind_of_answer_over_starts_and_hours(self):
        # (server, requests over the crash's Yes and six starts 1.5 hours
        # apart, the report's state then, its reason)
        cases = [
            (400, 1, ".failed", "the server answered 400"),
            (401, 1, ".failed", "the server answered 401"),
            (404, 1, ".failed", "the server answered 404"),
            (413, 1, ".failed", "the server answered 413"),
            (("retry-after", 429, "7200"), 4, ".pending", "the server answered 429"),
            (500, 5, ".failed", "5 attempts failed, the last: the server answered 500"),
            (503, 5, ".failed", "5 attempts failed, the last: the server answered 503"),
            ("drip", 5, ".failed", "5 attempts failed, the last: no answer within the upload's 4 s"),
            # The test's bound as the sender reads it: each digit counts.
            ("stall", 5, ".failed", "5 attempts failed, the last: no answer within the upload's 9 s"),
        ]
        print("\nrequests per server kind, over a crash's Yes, a start at once and six starts 1.5 hours apart:")
        for answer, requests, state, reason in cases:
            name = answer if not isinstance(answer, tuple) else "%d Retry-After %s" % (answer[1], answer[2])
            with self.subTest(answer=name):
                server = CrashServer([answer])
                self.addCleanup(server.stop)
                product = "%s %s" % (self.product, name)
                shutil.rmtree(os.path.join(LOCAL, product), ignore_errors=True)
                game = Game("answer-%s" % str(name).replace(" ", "-"), settings_for(server.port, product))
                counts = []
                bound = "9" if answer == "stall" else "4"
                runs = [game.crash("yes", CRASH_GUARD_UPLOAD_SECONDS=bound)]
                counts.append(server.requests)
                runs.append(game.start("start", CRASH_GUARD_UPLOAD_SECONDS=bound))  # within the hour
                counts.append(server.requests)
                for _ in range(6):
                    let_hours_pass(product, 1.5)
                    runs.append(game.start("start", CRASH_GUARD_UPLOAD_SECONDS=bound))
                    counts.append(server.requests)
                print("  %-22s %s" % (name, counts))
                for run in runs:
                    self.assertNotIn("launch timeout", run.log)
                self.assertEqual(counts[:2], [1, 1])
                self.assertEqual(server.requests, requests)
                self.assertEqual(game.state(), state)
                self.assertEqual(game.marker(state).get("reason" if state == ".failed" else "last"), reason)
                self.assertEqual(game.marker(state)["exception_code"], "0xC0000005")
                # Only a Retry-After the server gave holds the next start back.
                self.assertEqual("retry_after=" in (installation_record(product) or ""),
                                 isinstance(answer, tuple), installation_record(product))

    def test_a_retry_after_in_seconds_or_as_a_date_is_recorded_as_its_time(self):
        # (the header, or for a date the hours from the run to it; the hours
        #  it asks for, or None when nothing is recorded)
        cases = [
            ("5400", 1.5),
            ("  600", 600 / 3600),
            (3, 3),
            (30, 24),  # a day at most
            (-1, None),  # already past
            ("soon", None),
        ]
        for index, (value, hours) in enumerate(cases):
            with self.subTest(retry_after=value):
                server = CrashServer()
                self.addCleanup(server.stop)
                product = "%s %d" % (self.product, index)
                shutil.rmtree(os.path.join(LOCAL, product), ignore_errors=True)
                game = Game("retry-after-%d" % index, settings_for(server.port, product))
                # A date is made just before the run: an earlier case's run
                # must not eat into the bound below.
                before = time.time()
                server.answers = [("retry-after", 503, value if isinstance(value, str) else
                                   email.utils.formatdate(before + value * 3600, usegmt=True))]
                game.crash("yes")
                after = time.time()
                self.assertEqual(server.requests, 1)
                self.assertEqual(game.state(), ".pending")
                recorded = re.search(r"(?m)^retry_after=([0-9A-F]{16})\r?$", installation_record(product) or "")
                if hours is None:
                    self.assertIsNone(recorded, installation_record(product))
                    continue
                # A date has whole seconds, and the sender rounds up by a
                # few seconds at most.
                self.assertTrue(filetime(before + hours * 3600 - 10) <= int(recorded.group(1), 16) <=
                                filetime(after + hours * 3600 + 10), installation_record(product))

    def test_a_retry_after_beyond_a_day_counts_as_a_day(self):
        self.server.answers = [("retry-after", 503, "99999999"), 200]
        game = self.game("retry-after-long")
        game.crash("yes")
        let_hours_pass(self.product, 23)
        game.start("start")
        self.assertEqual(self.server.requests, 1)
        let_hours_pass(self.product, 1.1)
        game.start("start")
        self.assertEqual(self.server.requests, 2)
        self.assertEqual(game.state(), ".sent")


class Limits(ServerCase):
    """One upload an hour and five a day per installation; the rest stay
    pending and go once the limits allow."""

    def test_uploads_recorded_earlier_hold_a_pending_report_back(self):
        # (hours ago of the recorded uploads, sent now?)
        cases = [
            ([], True),
            ([0.5], False),
            ([1.5], True),
            ([2, 3, 4, 5, 6], False),
            ([2, 3, 4, 5, 25], True),
            ([2, 3, 4, 5, 13], False),  # the day is 24 hours, not 12
            ([2, 3, 4, 5, 23.5], False),
            ([-2], False),  # recorded a little in the future: the clock went back
            ([-30, -40], True),  # more than a day ahead: dropped
            ([30, 31, 32, 33, 34, 0.5, 2], False),  # more than five lines: the newest count
            ([30, 31, 32, 33, 34, 35, 36, 2], True),
        ]
        for hours_ago, sent in cases:
            with self.subTest(hours_ago=hours_ago):
                game = self.game("limit-%s" % "-".join(str(hours) for hours in hours_ago))
                write_installation_record(self.product, hours_ago)
                game.make_pending()
                before = len(self.server.uploads)
                game.start("start")
                self.assertEqual(len(self.server.uploads) - before, 1 if sent else 0)
                self.assertEqual(game.state(), ".sent" if sent else ".pending")
                # What the record keeps: the newest five of those read and
                # not ahead by more than a day, and the new attempt.
                kept = sorted(hours_ago)
                if sent or min(hours_ago, default=0) < -24:
                    kept = sorted(hours for hours in hours_ago if hours >= -24)[:5]
                if sent:
                    kept = sorted([0.0] + kept)[:5]
                self.assertEqual(recorded_hours_ago(self.product), [round(hours, 1) for hours in kept])

    def test_a_damaged_installation_record_or_marker_is_started_afresh(self):
        # A record that reads as nothing (binary junk, over-long) and an
        # empty pending marker: the report is sent, without an exception
        # code, and the record is rewritten with a new id.
        recent = filetime(time.time() - 60)
        for name, record in (("junk", b"\x00\xffid=12\r\nupload=XYZ\r\n"), ("too long", b"upload=0\r\n" * 100),
                             # A recent time with a digit too many, and one cut short: neither reads.
                             ("digits", b"upload=%016X5\r\nupload=%015X\r\n" % (recent, recent >> 4))):
            with self.subTest(name):
                shutil.rmtree(os.path.join(LOCAL, self.product), ignore_errors=True)
                os.makedirs(os.path.join(LOCAL, self.product))
                with open(os.path.join(LOCAL, self.product, "crash-upload.txt"), "wb") as file:
                    file.write(record)
                game = self.game("damaged-" + name.replace(" ", "-"))
                open(os.path.join(game.crashes, game.stem + ".pending"), "wb").close()
                before = len(self.server.uploads)
                game.start("start")
                self.assertEqual(len(self.server.uploads), before + 1)
                self.assertNotIn("exception_code", self.server.uploads[-1]["fields"])
                self.assertRegex(installation_record(self.product), r"^id=[0-9A-F]{32}\r\nupload=[0-9A-F]{16}\r\n$")
                self.assertEqual(game.state(), ".sent")

    def test_the_second_report_within_the_hour_stays_pending_until_the_hour_is_over(self):
        game = self.game("hourly")
        # Another id: its last digit changed.
        later = game.stem[:-1] + ("0" if game.stem[-1] != "0" else "1")
        game.add_report(later)
        game.crash("yes")
        game.crash("yes", stem=later)
        self.assertEqual((game.state(), game.state(later)), (".sent", ".pending"))
        game.start("start")
        self.assertEqual(len(self.server.uploads), 1)
        # An hour later (the recorded upload moved back by one), it goes.
        path = os.path.join(LOCAL, self.product, "crash-upload.txt")
        with open(path) as file:
            record = file.read()
        upload = re.search(r"upload=([0-9A-F]{16})", record).group(1)
        with open(path, "w") as file:
            file.write(record.replace(upload, "%016X" % (int(upload, 16) - HOUR - 10**7)))
        game.start("start")
        self.assertEqual(len(self.server.uploads), 2)
        self.assertEqual(game.state(later), ".sent")
        self.assertEqual(self.server.uploads[1]["fields"]["upload_file_minidump"][0], later + ".dmp")


class Language(ServerCase):
    """The box in Russian under a Russian UI language, with Yes and No."""

    def test_russian_box_with_yes_and_no(self):
        for answer, state in (("yes", ".sent"), ("no", ".declined")):
            with self.subTest(answer=answer):
                game = self.game("russian-" + answer)
                run = game.crash(answer, LANG="ru_RU.UTF-8", LC_ALL="ru_RU.UTF-8", LAUNCH_BOX_LAYOUT="1")
                texts, buttons = run.box("cp1251")
                self.assertIn("%s\n\nОтчёт о ней сохранён в этой папке:\n%s\n\n%s" % (
                    RUSSIAN_STOPPED, windows_path(game.crashes), RUSSIAN_ASK), texts)
                self.assertEqual(buttons, ["&Да", "&Нет", "Нет, &больше не спрашивать"])
                assert_box_laid_out(self, run, 7)
                self.assertEqual(game.state(), state)
        self.assertEqual(len(self.server.uploads), 1)

    def test_report_that_could_not_be_saved_in_either_language(self):
        for language, expected in (("en_US.UTF-8", "No report about it could be saved."),
                                   ("ru_RU.UTF-8", "Сохранить отчёт о ней не удалось.")):
            with self.subTest(language=language):
                game = self.game("unsaved-" + language[:2])
                run = game.start("crash-unsaved", LANG=language, LC_ALL=language)
                texts, buttons = run.box("cp1251" if language.startswith("ru") else "cp1252")
                self.assertEqual(len(buttons), 1, buttons)  # OK, spelt in the language
                self.assertTrue(any(text.endswith(expected) for text in texts), texts)


class GameAndHandler(ServerCase):
    """The real game.exe, eh.dll and crash-handler.exe: the box after a crash
    is the handler's, the upload too, and a pending report goes at the next
    start of the game while the game runs."""

    def reports(self, game):
        return sorted(os.path.splitext(name)[0] for name in os.listdir(game.crashes) if name.endswith(".dmp"))

    def test_a_crash_with_yes_sends_the_handlers_dump_once(self):
        game = self.game("handler-yes")
        shutil.rmtree(game.crashes)
        run = game.play("write", "yes")
        self.assertEqual(run.exit_code(), 0xC0000005)
        self.assertEqual(run.box()[1], ENGLISH_BUTTONS)
        stem = self.reports(game)[0]
        self.assertEqual(game.state(stem), ".sent")
        self.assertEqual(len(self.server.uploads), 1)
        fields = self.server.uploads[0]["fields"]
        self.assertEqual(fields["upload_file_minidump"][2], self.report_bytes(game, ".dmp", stem))
        self.assertEqual(fields["exception_code"][2], b"0xC0000005")
        received = os.path.join(game.case, "received.dmp")
        with open(received, "wb") as file:
            file.write(fields["upload_file_minidump"][2])
        walked = subprocess.run([WALKER, "-m", received], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=120, check=True).stdout.decode("utf-8", "replace")
        self.assertRegex(walked, r"(?m)^Crash\|EXCEPTION_ACCESS_VIOLATION_WRITE\|0x20\|")
        # The next start of the game sends nothing again.
        game.play()
        self.assertEqual(len(self.server.uploads), 1)

    def test_the_handlers_dump_names_the_sending_installation(self):
        # The id exists from an earlier upload; the report carries it in the
        # kit's stream, so the studio counts installations, sent or not.
        game = self.game("handler-installation")
        shutil.rmtree(game.crashes)
        state = os.path.join(LOCAL, self.product)
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "crash-upload.txt"), "w") as file:
            file.write("id=0123456789ABCDEF0123456789ABCDEF\r\n")
        run = game.play("write", "no")
        self.assertEqual(run.exit_code(), 0xC0000005)
        dump = self.report_bytes(game, ".dmp", self.reports(game)[0])
        self.assertIn(b"\ninstallation\t0123456789ABCDEF0123456789ABCDEF\n", dump)

    def test_without_settings_the_handler_opens_no_socket(self):
        # Wine's loader trace of the game and its handler: the handler runs,
        # and neither WinHTTP nor the socket library is ever loaded.
        game = self.game("handler-no-settings", settings=b"")
        os.remove(os.path.join(game.folder, "crash-report.ini"))
        shutil.rmtree(game.crashes)
        run = game.play("write", WINEDEBUG="+loaddll")
        self.assertEqual(run.exit_code(), 0xC0000005)
        self.assertEqual(run.box()[1], ["OK"])
        self.assertIn("crash-handler.exe", run.wine_output)
        self.assertNotIn("winhttp", run.wine_output.lower())
        self.assertNotIn("ws2_32", run.wine_output.lower())
        self.assertEqual(self.server.requests, 0)

    def test_a_crash_with_no_sends_nothing_then_or_later(self):
        game = self.game("handler-no")
        shutil.rmtree(game.crashes)
        game.play("write", "no")
        stem = self.reports(game)[0]
        self.assertEqual(game.state(stem), ".declined")
        game.play()
        self.assertEqual(self.server.requests, 0)

    def test_a_pending_report_goes_at_the_next_start_without_delaying_the_game(self):
        # The server answers after 8 s. The game's own run (launch.exe's
        # "exit") is measured with and without the report to send; the
        # handler finishes the upload after the game has ended.
        self.server.answers = [("slow", 8, 200)]
        times = {}
        for case in ("nothing pending", "one pending"):
            game = self.game("handler-start-" + case.replace(" ", "-"))
            if case == "one pending":
                with open(os.path.join(game.crashes, game.stem + ".pending"), "wb") as file:
                    file.write(b"exception_code=0xC0000005\r\n")
            started = time.monotonic()
            run = game.play()
            finished = time.monotonic()
            total = finished - started
            after = [int(re.search(r"ended (\d+) ms after", line).group(1)) for line in run.log
                     if "after the exit" in line]
            times[case] = (total - sum(after) / 1000, sum(after) / 1000)
            self.assertEqual(run.exit_code(), 0)
            if case == "one pending":
                # The game had ended before the server answered: the upload
                # went on in the handler, after the game, whatever the
                # machine's speed. (launch.exe ends right after the last
                # process of the family, which the log times from the exit.)
                self.assertEqual(len(after), 1, run.log)
                game_ended = finished - after[0] / 1000
                self.assertEqual(len(self.server.late_answers), 1)
                self.assertLess(game_ended, self.server.late_answers[0])
        print("\nthe game's run with a server that answers after 8 s (seconds, under Wine):")
        for case, (game_seconds, handler_seconds) in times.items():
            print("  %-16s game.exe ran %.2f s; its handler ended %.2f s after it" % (
                case, game_seconds, handler_seconds))
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(), ".sent")

    def test_killed_mid_upload_then_sent_at_the_next_start(self):
        # The handler uploads after Yes; the server never answers; launch.exe
        # ends the game's family after 60 s.
        self.server.answers = ["stall", 200]
        game = self.game("handler-killed")
        shutil.rmtree(game.crashes)
        # 60 s: time enough for the report, the box and the Yes on a busy
        # machine, and well within the upload's own two minutes.
        run = game.play("write", "yes", timeout_ms=60000)
        self.assertIn("launch timeout", run.log)
        self.assertEqual(self.server.requests, 1)
        stem = self.reports(game)[0]
        self.assertEqual(game.state(stem), ".pending")
        let_hours_pass(self.product, 1.5)
        # Wine may end the killed handler (and close its lock) only after the
        # next start has looked: the report then goes at the start after.
        for _ in range(3):
            game.play()
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(stem), ".sent")

    def test_the_handler_is_gone_within_the_upload_bound_against_a_drip_server(self):
        # The server takes the report and then answers a byte a second for
        # 400 s; the handler, with the product's own bound, ends by itself.
        self.server.answers = ["drip"]
        game = self.game("handler-drip")
        shutil.rmtree(game.crashes)
        run = game.play("write", "yes", timeout_ms=220000)
        self.assertNotIn("launch timeout", run.log)
        after = [int(re.search(r"ended (\d+) ms after", line).group(1)) for line in run.log
                 if "after the exit" in line]
        print("\nthe handler against a drip server: gone %.1f s after the game's exit (box, Yes, upload)" % (
            after[0] / 1000))
        self.assertEqual(len(after), 1)
        self.assertLess(after[0], 150000)  # the upload's 120 s, its 5 s to give up, the box and the lock
        stem = self.reports(game)[0]
        self.assertEqual(game.state(stem), ".pending")
        self.assertEqual(game.marker(".pending", stem)["last"], "no answer within the upload's 120 s")
        self.assertEqual(self.server.requests, 1)

    def test_two_games_started_at_once_send_a_pending_report_once(self):
        self.server.answers = [("slow", 2, 200)]
        game = self.game("handler-two")
        with open(os.path.join(game.crashes, game.stem + ".pending"), "wb") as file:
            file.write(b"exception_code=0xC0000005\r\n")
        runs = [game.play(wait=False) for _ in range(2)]
        for _, finish in runs:
            self.assertEqual(finish().exit_code(), 0)
        self.assertEqual(len(self.server.uploads), 1)
        self.assertEqual(game.state(), ".sent")


def main():
    run_driver(globals(), __doc__, setup, cleanup, needed=(SENDER, LAUNCH))


if __name__ == "__main__":
    main()
