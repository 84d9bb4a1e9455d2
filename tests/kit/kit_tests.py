#!/usr/bin/python3
"""The library authors' kit as an author meets it: installed into a prefix,
used through its CMake package by tests/sdk_project (MinGW-w64 and the MSVC
ABI) and by the template, with its shipping check and its Wine runner.

    kit_tests.py BUILD_DIR setup      install the kit from BUILD_DIR into BUILD_DIR/kit-test/prefix
    kit_tests.py BUILD_DIR cleanup    stop the runner's wineserver
    kit_tests.py BUILD_DIR GROUP...   run test groups (unittest class names)

Needs KIT_SOURCE_DIR (the repository) and KIT_CMAKE (cmake) in the environment.
"""
import glob
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from check_executable import codeview_record, pev_problems, profile_problems  # noqa: E402
from wine_prefix import prefix_environment, run_driver, stop_prefix  # noqa: E402

import check_fuzz  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
WORK = os.path.join(BUILD, "kit-test")
KIT = os.path.join(WORK, "prefix")
WINE_PREFIX = os.path.join(WORK, "wine-prefix")
# The kit tools' TMPDIR. The kept prefix's wineserver, started by the runner,
# has its socket under it: only a client with the same TMPDIR reaches it.
TEMPORARY = os.path.join(WORK, "tmp")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
TOOLCHAINS = os.path.join(KIT, "share", "GameLauncherKit", "toolchains")
MINGW_TOOLCHAIN = os.path.join(TOOLCHAINS, "i686-w64-mingw32.cmake")
MSVC_TOOLCHAIN = os.path.join(TOOLCHAINS, "i686-pc-windows-msvc.cmake")
MINGW_COMPILER = "i686-w64-mingw32-g++-win32"
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "msvcrt.dll", "advapi32.dll",
               "ole32.dll"}


def cmake():
    return os.environ.get("KIT_CMAKE", "cmake")


def source_dir():
    return os.environ["KIT_SOURCE_DIR"]


def run_quietly(command, log, cwd=None, timeout=600):
    """Runs a command with its output appended to `log`; yields the exit
    code and the output of this command."""
    with open(log, "ab") as output:
        start = output.tell()
        code = subprocess.run(command, cwd=cwd, timeout=timeout, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.STDOUT).returncode
    with open(log, "rb") as output:
        output.seek(start)
        return code, output.read().decode("latin-1")


def build_project(source, build, toolchain, *definitions):
    """Configures and builds a CMake project against the installed kit;
    yields the exit code of the first step that failed (or 0) and the output."""
    shutil.rmtree(build, ignore_errors=True)
    os.makedirs(build)
    log = os.path.join(build, "..", os.path.basename(build) + "-output.txt")
    if os.path.exists(log):
        os.remove(log)
    code, text = run_quietly([cmake(), "-S", source, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                              "-DCMAKE_PREFIX_PATH=" + KIT, "-DCMAKE_BUILD_TYPE=Release"] + list(definitions), log)
    if code != 0:
        return code, text
    code, more = run_quietly([cmake(), "--build", build], log)
    return code, text + more


def kit_tool(name, *arguments, timeout=300, cwd=None):
    """Runs an installed kit tool; yields its exit code and output."""
    # The runner's temporary and kept folders stay inside this build.
    os.makedirs(TEMPORARY, exist_ok=True)
    tool = os.path.join(KIT, "bin", name)
    with open(tool, "rb") as file:
        python = b"python" in file.readline()
    completed = subprocess.run(([sys.executable] if python else []) + [tool] + list(arguments),
                               timeout=timeout, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, cwd=cwd, env=dict(os.environ, TMPDIR=TEMPORARY))
    return completed.returncode, completed.stdout.decode("utf-8", "replace")


def check(*arguments, cwd=None):
    """game-kit-check, with a time-out short enough to show a walk that never ends."""
    return kit_tool("game-kit-check", *arguments, timeout=60, cwd=cwd)


def game_kit_run(folder, *arguments, check=False, keep=None):
    options = (["--check"] if check else []) + (["--keep", keep] if keep else [])
    return kit_tool("game-kit-run", *(options + ["--timeout", "30", "--prefix", WINE_PREFIX, folder]
                                      + list(arguments)))


def kept_folder(output):
    """Where game-kit-run kept what the game wrote into its folder, or ""."""
    match = re.search(r"^the game wrote into its folder \(kept out of .*, in (.*)\): ", output, re.MULTILINE)
    return match.group(1) if match else ""


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as file:
        return file.read().decode("latin-1").splitlines()


def exports_and_imports(path):
    library = pefile.PE(path)
    exports = [symbol.name.decode() for symbol in library.DIRECTORY_ENTRY_EXPORT.symbols]
    imports = {entry.dll.decode().lower() for entry in getattr(library, "DIRECTORY_ENTRY_IMPORT", [])}
    return library.FILE_HEADER.Machine, exports, imports


def folder_with(name, files):
    """A fresh folder under WORK/folders holding `files` ({name in the
    folder: path of the file to copy})."""
    folder = os.path.join(WORK, "folders", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for target, path in files.items():
        shutil.copy(path, os.path.join(folder, target))
    return folder


def setup():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    code, _ = run_quietly([cmake(), "--install", BUILD, "--prefix", KIT], os.path.join(WORK, "install-output.txt"))
    if code != 0:
        sys.exit("the kit did not install: see " + os.path.join(WORK, "install-output.txt"))
    print("1 passed, 0 failed")


def cleanup():
    if os.path.isdir(WINE_PREFIX):
        stop_prefix(prefix_environment(WINE_PREFIX, TMPDIR=TEMPORARY))
    # Nothing of the kept prefix may outlive the tests: a wineserver the
    # stop did not reach stays, with its Wine programs, until the machine
    # restarts.
    deadline = time.monotonic() + 30
    while wine_processes(WINE_PREFIX) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = wine_processes(WINE_PREFIX)
    if left:
        end_processes(WINE_PREFIX)
        print("0 passed, 1 failed: %d Wine process(es) of %s still ran after its wineserver was stopped"
              % (len(left), WINE_PREFIX))
        sys.exit(1)
    print("1 passed, 0 failed")


class Package(unittest.TestCase):
    """tests/sdk_project, an author's project, built with both toolchains from
    the installed package and run under the installed game.exe."""

    def test_libraries_from_the_package_meet_the_launcher_in_both_abis(self):
        # (toolchain, the DLLs a library may import): the MSVC-ABI build has
        # no run-time, so it imports only the KERNEL32 functions it calls.
        for toolchain, allowed_imports in ((MINGW_TOOLCHAIN, SYSTEM_DLLS), (MSVC_TOOLCHAIN, {"kernel32.dll"})):
            with self.subTest(toolchain=os.path.basename(toolchain)):
                build = os.path.join(WORK, "sdk-project-" + os.path.basename(toolchain)[:-6])
                code, output = build_project(os.path.join(source_dir(), "tests", "sdk_project"), build,
                                             toolchain)
                self.assertEqual(code, 0, output)
                # The check after each build ran and passed.
                self.assertIn("Main.dll: no problems found", output)
                self.assertIn("eh.dll: no problems found", output)
                folder = os.path.join(build, "game")
                for name, export in (("Main.dll", "runGame"), ("eh.dll", "runCode")):
                    path = os.path.join(folder, name)
                    machine, exports, imports = exports_and_imports(path)
                    self.assertEqual(machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
                    self.assertEqual(exports, [export])
                    self.assertLessEqual(imports, allowed_imports)
                    # The header profile of the kit's own images.
                    image = pefile.PE(path)
                    self.assertEqual(profile_problems(image, path) + pev_problems(image, path), [], name)
                    # The build's identity names the debug file kept in
                    # <build>/symbols, and a rebuild of the same sources
                    # keeps it (and every other byte).
                    debug_file = name + ".debug" if toolchain == MINGW_TOOLCHAIN else name[:-4] + ".pdb"
                    self.assertEqual(codeview_record(image)[1:], (1, debug_file))
                    self.assertTrue(os.path.isfile(os.path.join(build, "symbols", debug_file)), debug_file)
                with open(os.path.join(folder, "Main.dll"), "rb") as file:
                    first = file.read()
                os.utime(os.path.join(source_dir(), "tests", "sdk_project", "kit_game.cpp"))
                code, output = run_quietly([cmake(), "--build", build], os.path.join(build, "rebuild-output.txt"))
                self.assertEqual(code, 0, output)
                self.assertIn("Linking", output)
                with open(os.path.join(folder, "Main.dll"), "rb") as file:
                    self.assertEqual(file.read(), first)

                # game.exe was copied beside Main.dll: the folder runs as it is.
                # Main.dll's DllMain runs before game.exe loads eh.dll. The
                # text reaches the game in the ANSI code page (Windows-1252
                # here): "ñ" fits, the Cyrillic letters become "?".
                kept = build + "-kept"
                shutil.rmtree(kept, ignore_errors=True)
                code, output = game_kit_run(folder, "@4", "-L=kit ñ дом", keep=kept)
                self.assertEqual(code, 0, output)
                self.assertIn("exit code: 0", output)
                self.assertEqual(kept_folder(output), kept)
                self.assertEqual(read_lines(os.path.join(kept, "kit.log")), [
                    "DllMain: eh.dll loaded: no", "runCode enter", "runGame 4", "eh.dll loaded at runGame: yes",
                    "setOptionL kit \xf1 ???", "step 1", "step 2", "release", "runCode return"])

    def test_the_build_fails_on_wrong_exports_and_unshipped_imports(self):
        helper = ("add_library(helper SHARED %s/shipping_helper.cpp)\n"
                  "set_target_properties(helper PROPERTIES PREFIX \"\" RUNTIME_OUTPUT_DIRECTORY "
                  "${CMAKE_BINARY_DIR}/game)\n" % FIXTURES)
        elsewhere = ("add_library(helper SHARED %s/shipping_helper.cpp)\n"
                     "set_target_properties(helper PROPERTIES PREFIX \"\")\n" % FIXTURES)
        os.makedirs(os.path.join(WORK, "prebuilt"), exist_ok=True)
        prebuilt = mingw(os.path.join(WORK, "prebuilt", "prebuilt.dll"), os.path.join(FIXTURES, "shipping_helper.cpp"))
        # (case, CMake lines before, add_game_library arguments, definitions,
        #  the check's complaint or None when the build must succeed, lines
        #  the build output must hold, files the shipping folder must hold)
        cases = [
            ("extra-export", "", "", "EXTRA_EXPORT", "Main.dll exports more than runGame: gameVersion", [], []),
            ("misnamed", "", "", "MISNAMED", "Main.dll does not export runGame", [], []),
            ("unshipped-import", helper, "", "USES_HELPER",
             "Main.dll imports helper.dll, which is not a system DLL and not listed as shipped", [], []),
            ("shipped-import", helper, "SHIPPED_DLLS helper.dll", "USES_HELPER", None, [], ["helper.dll"]),
            # Named by its target, the DLL built elsewhere is copied beside Main.dll.
            ("shipped-target", elsewhere, "SHIPPED_DLLS helper", "USES_HELPER", None, [], ["helper.dll"]),
            ("shipped-file", "", "SHIPPED_DLLS " + prebuilt, "", None, [], ["prebuilt.dll"]),
            # A name alone that nothing puts there, one starting with "-" too:
            # the build warns, and the check still reads the library.
            ("shipped-missing", "", "SHIPPED_DLLS missing.dll -odd.dll", "", None, [
                "add_game_library: warning: missing.dll is named in SHIPPED_DLLS but is not in",
                "add_game_library: warning: -odd.dll is named in SHIPPED_DLLS but is not in",
                "Main.dll: no problems found"], []),
            # A file named by a relative path that is not there: the build
            # warns, naming the file it did not find.
            ("shipped-file-missing", "", "SHIPPED_DLLS libs/absent.dll", "", None, [
                "add_game_library: warning: absent.dll is named in SHIPPED_DLLS but is not in",
                "(no file %s/libs/absent.dll to copy)" % os.path.join(WORK, "projects",
                                                                      "faulty-shipped-file-missing")], []),
        ]
        for name, extra, arguments, definition, complaint, said, shipped in cases:
            with self.subTest(case=name):
                project = write_project("faulty-" + name, extra +
                                        "add_game_library(game SOURCES %s/shipping_game.cpp %s)\n"
                                        "target_compile_definitions(game PRIVATE %s)\n"
                                        % (FIXTURES, arguments, definition) +
                                        ("target_link_libraries(game PRIVATE helper)\n" if extra else ""))
                code, output = build_project(project, os.path.join(project, "build"), MINGW_TOOLCHAIN)
                if complaint is None:
                    self.assertEqual(code, 0, output)
                else:
                    self.assertNotEqual(code, 0, output)
                    self.assertIn(complaint, output)
                for line in said:
                    self.assertIn(line, output)
                for dll in shipped:
                    self.assertTrue(os.path.isfile(os.path.join(project, "build", "game", dll)), output)

    def test_the_guides_commands_by_hand_build_both_libraries(self):
        # The MinGW-w64 commands of the installed guide's "By hand", as an
        # author pastes them, with the fixtures for game.cpp and hand_off.cpp.
        with open(os.path.join(KIT, "share", "doc", "GameLauncherKit", "library-authors.md")) as file:
            guide = file.read()
        section = guide.split("### By hand", 1)[1].split("\n#", 1)[0]
        commands = [line.strip() for line in section.replace("\\\n", " ").splitlines()
                    if line.strip().startswith("i686-w64-mingw32-g++")]
        self.assertEqual(len(commands), 2, section)
        folder = os.path.join(WORK, "by-hand")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy(os.path.join(FIXTURES, "shipping_game.cpp"), os.path.join(folder, "game.cpp"))
        shutil.copy(os.path.join(FIXTURES, "shipping_hand_off.cpp"), os.path.join(folder, "hand_off.cpp"))
        for command in commands:
            arguments = shlex.split(command.replace("$KIT", KIT))
            arguments[0] = MINGW_COMPILER
            code, output = run_quietly(arguments, os.path.join(folder, "output.txt"), cwd=folder)
            self.assertEqual(code, 0, command + "\n" + output)
        for name, export in (("Main.dll", "runGame"), ("eh.dll", "runCode")):
            path = os.path.join(folder, name)
            self.assertEqual(exports_and_imports(path)[1], [export])
            self.assertEqual(profile_problems(pefile.PE(path), path), [], name)

    def test_libraries_that_would_replace_one_another_are_refused(self):
        game = "%s/shipping_game.cpp" % FIXTURES
        guard = "%s/shipping_hand_off.cpp" % FIXTURES
        # (case, add_game_library calls, what the configure error says)
        cases = [
            ("two Main.dll in one folder",
             "add_game_library(one SOURCES %s)\nadd_game_library(two SOURCES %s)\n" % (game, game),
             "add_game_library(two) puts Main.dll into "),
            ("the crash guard, then an eh.dll of one's own",
             "add_game_library(game WITH_CRASH_GUARD SOURCES %s)\n"
             "add_game_library(guard HAND_OFF SOURCES %s)\n" % (game, guard),
             "add_game_library(guard) puts eh.dll into "),
            ("an eh.dll of one's own, then the crash guard",
             "add_game_library(guard HAND_OFF SOURCES %s)\n"
             "add_game_library(game WITH_CRASH_GUARD SOURCES %s)\n" % (guard, game),
             "the kit's crash guard (WITH_CRASH_GUARD of add_game_library(game)) puts eh.dll into "),
        ]
        for name, calls, complaint in cases:
            with self.subTest(case=name):
                project = write_project("clash-" + name.replace(" ", "-").replace("'", ""), calls)
                code, output = build_project(project, os.path.join(project, "build"), MINGW_TOOLCHAIN)
                self.assertNotEqual(code, 0, output)
                self.assertIn(complaint, output.replace("\n  ", " "))
                self.assertIn("one shipping folder holds one", output.replace("\n  ", " "))

    def test_a_build_folder_with_a_comma_and_two_folders_keep_their_maps_apart(self):
        # Two Main.dll in two shipping folders of one project, built in a
        # folder whose name has a comma: each gets its own map file, and a
        # file named like the part before the comma is left alone.
        game = "%s/shipping_game.cpp" % FIXTURES
        project = write_project("comma", "add_game_library(first SOURCES %s)\n"
                                "add_game_library(second SOURCES %s OUTPUT_DIRECTORY other)\n" % (game, game))
        build = os.path.join(project, "build,one")
        bystander = os.path.join(project, "build")
        with open(bystander, "w") as file:
            file.write("not a map\n")
        code, output = build_project(project, build, MINGW_TOOLCHAIN)
        self.assertEqual(code, 0, output)
        self.assertEqual(read_lines(bystander), ["not a map"])
        for folder, map_file in (("game", "first.map"), ("other", "second.map")):
            self.assertTrue(os.path.isfile(os.path.join(build, folder, "Main.dll")), output)
            with open(os.path.join(build, map_file), "rb") as file:
                self.assertIn(b"runGame", file.read())

    def test_the_package_links_the_static_run_time_and_refuses_64_bit(self):
        # No MSVC run-time here shows /MD by a failing load: read the flags.
        build = os.path.join(WORK, "sdk-project-flags")
        code, output = build_project(os.path.join(source_dir(), "tests", "sdk_project"), build, MSVC_TOOLCHAIN,
                                     "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
        self.assertEqual(code, 0, output)
        with open(os.path.join(build, "compile_commands.json")) as file:
            commands = [entry["command"] for entry in json.load(file)]
        self.assertTrue(commands)
        for command in commands:
            self.assertRegex(command, r"[-/]MT(\s|$)")
            self.assertNotRegex(command, r"[-/]MDd?(\s|$)")
            # A C++-only project still keeps every caller's frame for the
            # stack walker.
            self.assertIn("/clang:-fno-optimize-sibling-calls", command)

        # A 64-bit configuration is refused when it is configured: by the
        # package's version file, and by add_game_library when the package
        # is read without it.
        wide = os.path.join(WORK, "x86_64-pc-windows-msvc.cmake")
        with open(MSVC_TOOLCHAIN) as file, open(wide, "w") as out:
            out.write(file.read().replace("i686-pc-windows-msvc", "x86_64-pc-windows-msvc")
                      .replace("CMAKE_SYSTEM_PROCESSOR X86", "CMAKE_SYSTEM_PROCESSOR AMD64"))
        config = os.path.join(KIT, "lib", "cmake", "GameLauncherKit", "GameLauncherKitConfig.cmake")
        for name, finding, refusal in (
                ("find_package", "", r"GameLauncherKitConfig\.cmake, version: 2\.\d+\.\d+ \(32bit\)"),
                ("the package read directly", "include(%s)\n" % config,
                 r"add_game_library\(game\): game\.exe is a 32-bit program and loads only 32-bit")):
            with self.subTest(case=name):
                project = write_project("wide-" + name.replace(" ", "-"), finding +
                                        "add_game_library(game SOURCES %s/shipping_game.cpp)\n" % FIXTURES,
                                        find=not finding)
                code, output = build_project(project, os.path.join(project, "build"), wide)
                self.assertNotEqual(code, 0, output)
                self.assertRegex(output.replace("\n  ", " "), refusal)

    def test_the_crash_report_settings_go_into_the_shipping_folder(self):
        # (case, add_game_library's sending arguments, the configure's complaint
        #  or None when crash-report.ini must be written)
        url = "https://crashes.example.com/api/5/minidump/?sentry_key=abc"
        cases = [
            ("written", "WITH_CRASH_GUARD CRASH_UPLOAD_URL \"%s\" PRODUCT_NAME \"Кошки, the game\" "
             "PRODUCT_VERSION 1.0.2" % url, None),
            ("not an address", "WITH_CRASH_GUARD CRASH_UPLOAD_URL crashes.example.com PRODUCT_NAME G "
             "PRODUCT_VERSION 1", "CRASH_UPLOAD_URL must be an http:// or https:// address"),
            ("the version missing", "WITH_CRASH_GUARD CRASH_UPLOAD_URL %s PRODUCT_NAME G" % url,
             "give all three of CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION"),
            ("the product missing", "WITH_CRASH_GUARD CRASH_UPLOAD_URL %s PRODUCT_VERSION 1" % url,
             "give all three of CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION"),
            ("the address missing", "WITH_CRASH_GUARD PRODUCT_NAME G PRODUCT_VERSION 1",
             "give all three of CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION"),
            ("no crash guard", "CRASH_UPLOAD_URL %s PRODUCT_NAME G PRODUCT_VERSION 1" % url,
             "CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION need WITH_CRASH_GUARD"),
            ("no host", "WITH_CRASH_GUARD CRASH_UPLOAD_URL https:///x PRODUCT_NAME G PRODUCT_VERSION 1",
             "CRASH_UPLOAD_URL must be an http:// or https:// address"),
            # A line break would start a setting of its own in the file.
            ("a line break", "WITH_CRASH_GUARD CRASH_UPLOAD_URL %s PRODUCT_NAME \"G\\nurl = http://else/\" "
             "PRODUCT_VERSION 1" % url, "the crash report settings must each be one line"),
        ]
        for name, arguments, complaint in cases:
            with self.subTest(case=name):
                project = os.path.join(WORK, "report-settings-" + name.replace(" ", "-"))
                shutil.rmtree(project, ignore_errors=True)
                os.makedirs(project)
                with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as file:
                    file.write("cmake_minimum_required(VERSION 3.25)\nproject(settings LANGUAGES CXX)\n"
                               "find_package(GameLauncherKit CONFIG REQUIRED)\n"
                               "add_game_library(game SOURCES %s/shipping_game.cpp %s)\n" % (FIXTURES, arguments))
                build = os.path.join(project, "build")
                code, output = build_project(project, build, MINGW_TOOLCHAIN)
                if complaint is not None:
                    self.assertNotEqual(code, 0, output)
                    self.assertIn(complaint, output.replace("\n  ", " "))
                    continue
                self.assertEqual(code, 0, output)
                with open(os.path.join(build, "game", "crash-report.ini"), encoding="utf-8") as file:
                    lines = file.read().splitlines()
                self.assertEqual(lines[1:], ["url = " + url, "product = Кошки, the game", "version = 1.0.2"])
                code, output = kit_tool("game-kit-check", os.path.join(build, "game"))
                self.assertEqual(code, 0, output)


def write_project(name, body, find=True):
    """A fresh CMake project under WORK that finds the kit and holds `body`."""
    project = os.path.join(WORK, "projects", name)
    shutil.rmtree(project, ignore_errors=True)
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as file:
        file.write("cmake_minimum_required(VERSION 3.25)\nproject(faulty LANGUAGES CXX)\n"
                   + ("find_package(GameLauncherKit 2 CONFIG REQUIRED)\n" if find else "") +
                   "if(NOT MSVC)\n  add_compile_options(-Wall -Werror)\nendif()\n" + body)
    return project


class Template(unittest.TestCase):
    """The template, copied from the installed kit, built with MinGW-w64 and
    run under game.exe."""

    def test_template_builds_runs_logs_and_reports_an_unknown_run_mode(self):
        project = os.path.join(WORK, "my-game")
        shutil.rmtree(project, ignore_errors=True)
        shutil.copytree(os.path.join(KIT, "share", "GameLauncherKit", "templates", "game"), project)
        code, output = build_project(project, os.path.join(project, "build"), MINGW_TOOLCHAIN)
        self.assertEqual(code, 0, output)
        folder = os.path.join(project, "build", "game")
        _, _, imports = exports_and_imports(os.path.join(folder, "Main.dll"))
        self.assertLessEqual(imports, SYSTEM_DLLS)
        # The kit's crash guard ships beside it; the map file stays in the build.
        self.assertEqual(sorted(os.listdir(folder)),
                         ["Main.dll", "crash-guard-wer.dll", "crash-handler.exe", "eh.dll", "game.exe"])
        self.assertTrue(os.path.isfile(os.path.join(project, "build", "my_game.map")))

        logs = glob.glob(os.path.join(WINE_PREFIX, "drive_c", "users", "*", "AppData", "Local", "MyGame",
                                      "game.log"))
        for log in logs:
            os.remove(log)
        code, output = game_kit_run(folder, "@1", "-L=hello frames=20", check=True)
        self.assertEqual(code, 0, output)
        self.assertIn("no problems found", output)
        self.assertIn("exit code: 0", output)
        logs = glob.glob(os.path.join(WINE_PREFIX, "drive_c", "users", "*", "AppData", "Local", "MyGame",
                                      "game.log"))
        self.assertEqual(len(logs), 1, "no log in the player's local application data")
        lines = [line.split("  ", 1)[1] for line in read_lines(logs[0])]
        self.assertRegex(lines[0], r"^runGame: run mode 1, DPI awareness: (per monitor|system)$")
        self.assertEqual(lines[1:], ['-L= text: "hello frames=20"', "release after 20 frames"])
        self.assertFalse(os.path.exists(os.path.join(folder, "game.log")))

        code, output = game_kit_run(folder, "@4")
        self.assertEqual(code, 1, output)
        self.assertIn('message box "Error": Can`t run game (look at log)', output)
        self.assertTrue(read_lines(logs[0])[-1].endswith(
            "runGame: run mode 4 is not supported; this game knows 0 (no option) and 1 (@1)"))

        # The word "crash": a report, read with the build's symbols, names
        # the frame and carries the game's note.
        kept = os.path.join(project, "kept")
        shutil.rmtree(kept, ignore_errors=True)
        code, output = game_kit_run(folder, "@1", "-L=crash", keep=kept)
        self.assertEqual(code, 1, output)
        self.assertIn("exit code: 0xC0000005", output)
        (dump,) = glob.glob(os.path.join(kept, "crashes", "*.dmp"))
        store = os.path.join(project, "store")
        code, output = kit_tool("game-kit-crash", "store", os.path.join(project, "build", "symbols"), store)
        self.assertEqual(code, 0, output)
        code, output = kit_tool("game-kit-crash", "read", dump, "--json", "--symbols", store)
        self.assertEqual(code, 0, output)
        report = json.loads(output)
        self.assertEqual(report["notes"], {"run mode": "1"})
        frames = [frame for frame in report["crashing_thread"] if frame["module"] == "Main.dll"]
        self.assertIn("MyGame::step", frames[0]["function"])
        self.assertTrue(frames[0]["file"].endswith("game.cpp"), frames[0])


    def test_an_ordinary_game_with_the_run_time_free_toolchain_is_refused_when_configured(self):
        project = os.path.join(WORK, "ordinary-msvc")
        shutil.rmtree(project, ignore_errors=True)
        shutil.copytree(os.path.join(KIT, "share", "GameLauncherKit", "templates", "game"), project)
        code, output = build_project(project, os.path.join(project, "build"), MSVC_TOOLCHAIN)
        self.assertNotEqual(code, 0, output)
        self.assertIn("Configuring incomplete", output)
        self.assertRegex(output.replace("\n  ", " "), r"add_game_library\(my_game\): src/game\.cpp includes "
                         r"<windows\.h>, which this toolchain does not have: .* builds run-time-free libraries "
                         r"only .* Build an ordinary game with MinGW-w64")

        # The run-time-free template with a source the build makes: it is
        # not there yet when the configure reads the sources' headers, and is
        # left to the compiler.
        generated = os.path.join(WORK, "generated-msvc")
        shutil.rmtree(generated, ignore_errors=True)
        shutil.copytree(os.path.join(KIT, "share", "GameLauncherKit", "templates", "runtime-free"), generated)
        with open(os.path.join(generated, "CMakeLists.txt"), encoding="utf-8") as file:
            lists = file.read()
        self.assertIn("SOURCES src/game.cpp)", lists)
        with open(os.path.join(generated, "CMakeLists.txt"), "w", encoding="utf-8") as file:
            file.write(lists.replace("SOURCES src/game.cpp)", "SOURCES src/game.cpp ${CMAKE_BINARY_DIR}/made.cpp)")
                       + "add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/made.cpp "
                       "COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/made.cpp)\n")
        code, output = build_project(generated, os.path.join(generated, "build"), MSVC_TOOLCHAIN)
        self.assertEqual(code, 0, output)

    def test_the_installed_signing_tools_sign_a_template_build(self):
        project = os.path.join(WORK, "signed-game")
        shutil.rmtree(project, ignore_errors=True)
        shutil.copytree(os.path.join(KIT, "share", "GameLauncherKit", "templates", "game"), project)
        code, output = build_project(project, os.path.join(project, "build"), MINGW_TOOLCHAIN)
        self.assertEqual(code, 0, output)
        folder = os.path.join(project, "build", "game")
        certificate = os.path.join(project, "certificate")
        code, output = kit_tool("game-kit-make-test-certificate", certificate)
        self.assertEqual(code, 0, output)
        sign = ["--pkcs12", os.path.join(certificate, "studio.p12"),
                "--password-file", os.path.join(certificate, "password.txt")]

        # Signed in part: the check names the image left out.
        code, output = kit_tool("game-kit-sign", *sign, *(os.path.join(folder, name) for name in (
            "game.exe", "Main.dll", "eh.dll")))
        self.assertEqual(code, 0, output)
        code, output = check(folder)
        self.assertEqual(code, 2, output)
        self.assertIn("warning: crash-handler.exe is not signed, but Main.dll, eh.dll, game.exe are: sign every "
                      "image that ships (game-kit-sign)", output)
        self.assertIn("warning: crash-guard-wer.dll is not signed, but Main.dll, eh.dll, game.exe are: sign every "
                      "image that ships (game-kit-sign)", output)

        code, output = kit_tool("game-kit-sign", *sign, os.path.join(folder, "crash-handler.exe"),
                                os.path.join(folder, "crash-guard-wer.dll"))
        self.assertEqual(code, 0, output)
        for name in ("game.exe", "Main.dll", "eh.dll", "crash-handler.exe", "crash-guard-wer.dll"):
            with self.subTest(image=name):
                verified = subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(
                    certificate, "certificate.pem"), "-in", os.path.join(folder, name)], stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
                self.assertEqual(verified.returncode, 0, verified.stdout.decode("utf-8", "replace"))
                self.assertIn(b"Signature verification: ok", verified.stdout)
        code, output = check(folder)
        self.assertEqual(code, 0, output)
        code, output = game_kit_run(folder, "@1", "-L=frames=5")
        self.assertEqual(code, 0, output)

    def test_the_runtime_free_template_builds_in_the_msvc_abi_and_runs(self):
        project = os.path.join(WORK, "runtime-free")
        shutil.rmtree(project, ignore_errors=True)
        shutil.copytree(os.path.join(KIT, "share", "GameLauncherKit", "templates", "runtime-free"), project)
        code, output = build_project(project, os.path.join(project, "build"), MSVC_TOOLCHAIN)
        self.assertEqual(code, 0, output)
        folder = os.path.join(project, "build", "game")
        self.assertEqual(sorted(os.listdir(folder)),
                         ["Main.dll", "crash-guard-wer.dll", "crash-handler.exe", "eh.dll", "game.exe"])
        _, exports, imports = exports_and_imports(os.path.join(folder, "Main.dll"))
        self.assertEqual((exports, imports), (["runGame"], {"kernel32.dll"}))

        logs = os.path.join(WINE_PREFIX, "drive_c", "users", "*", "AppData", "Local", "RuntimeFreeGame", "game.log")
        for log in glob.glob(logs):
            os.remove(log)
        code, output = game_kit_run(folder, "@20", check=True)
        self.assertEqual(code, 0, output)
        code, output = game_kit_run(folder, "@0")
        self.assertEqual(code, 1, output)
        self.assertIn('message box "Error": Can`t run game (look at log)', output)
        (log,) = glob.glob(logs)
        self.assertEqual(read_lines(log), ["runGame", "release",
                                           "runGame: the run mode is the number of frames, 1 to 1000 (@N)"])

        # The note runGame leaves reaches the report of a crash.
        kept = os.path.join(project, "kept")
        shutil.rmtree(kept, ignore_errors=True)
        code, output = game_kit_run(folder, "@37", "-L=crash", keep=kept)
        self.assertEqual(code, 1, output)
        self.assertIn("exit code: 0xC0000005", output)
        (dump,) = glob.glob(os.path.join(kept, "crashes", "*.dmp"))
        store = os.path.join(project, "store")
        code, output = kit_tool("game-kit-crash", "store", os.path.join(project, "build", "symbols"), store)
        self.assertEqual(code, 0, output)
        code, output = kit_tool("game-kit-crash", "read", dump, "--json", "--symbols", store)
        self.assertEqual(code, 0, output)
        report = json.loads(output)
        self.assertEqual(report["notes"], {"frames": "37"})
        self.assertEqual([frame["function"] for frame in report["crashing_thread"]
                          if frame["module"] == "Main.dll"][:1], ["`anonymous namespace'::RuntimeFreeGame::step"])


# The header profile's link options, as the guide gives them to an author
# who builds without the package.
PROFILE_FLAGS = ["-Wl,--dynamicbase", "-Wl,--nxcompat", "-Wl,--no-seh", "-Wl,--major-os-version,6",
                 "-Wl,--minor-os-version,0", "-Wl,--major-subsystem-version,6", "-Wl,--minor-subsystem-version,0"]


def mingw(output, *sources_and_flags, static=True, profile=True):
    """Builds a 32-bit DLL from the fixtures with MinGW-w64 directly, as an
    author without the package would (with the header profile's options
    unless `profile` is false)."""
    flags = ["-static", "-static-libgcc", "-static-libstdc++"] if static else []
    flags += PROFILE_FLAGS if profile else []
    command = [MINGW_COMPILER, "-shared", "-O1", "-DGAME_SDK_EXPORTS", "-I", os.path.join(KIT, "include",
               "GameLauncherKit"), "-o", output] + list(sources_and_flags) + flags
    code, text = run_quietly(command, os.path.join(WORK, "fixture-output.txt"))
    if code != 0:
        raise AssertionError("building %s failed:\n%s" % (output, text))
    return output


def import_library(output, dll, functions, delay=False):
    """An import library (MinGW's, or a delay-load one) for `functions` of `dll`."""
    definition = output + ".def"
    with open(definition, "w") as file:
        file.write('LIBRARY "%s"\nEXPORTS\n%s' % (dll, "".join("    %s\n" % name for name in functions)))
    code, text = run_quietly(["i686-w64-mingw32-dlltool", "-m", "i386", "-d", definition,
                              "-y" if delay else "-l", output], os.path.join(WORK, "fixture-output.txt"))
    if code != 0:
        raise AssertionError(text)
    return output


def forwarding_dll(output, name, forwards):
    """A DLL named `name` whose only exports are forwarders ({export: "Dll.function"})."""
    source, definition = output + ".cpp", output + ".def"
    with open(source, "w") as file:
        file.write("int forwardingOnly;\n")
    with open(definition, "w") as file:
        file.write('LIBRARY "%s"\nEXPORTS\n%s' % (name, "".join(
            "    %s = %s\n" % pair for pair in forwards.items())))
    return mingw(output, source, definition)


def mingw_runtime(name):
    return subprocess.run([MINGW_COMPILER, "-print-file-name=" + name], check=True, stdout=subprocess.PIPE,
                          timeout=60).stdout.decode().strip()


def shipping_fixtures():
    """The fixture libraries of tests/kit/fixtures, each built the way a real
    mistake builds it: {name: path}."""
    out = os.path.join(WORK, "shipping")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    game = os.path.join(FIXTURES, "shipping_game.cpp")
    hand_off = os.path.join(FIXTURES, "shipping_hand_off.cpp")
    built = {
        "game": mingw(os.path.join(out, "game.dll"), game),
        "refusing": mingw(os.path.join(out, "refusing.dll"), game, "-DREFUSES"),
        "crashing": mingw(os.path.join(out, "crashing.dll"), game, "-DCRASHES"),
        "by-run-mode": mingw(os.path.join(out, "by-run-mode.dll"), game, "-DBY_RUN_MODE"),
        "dynamic": mingw(os.path.join(out, "dynamic.dll"), game, static=False),
        "decorated": mingw(os.path.join(out, "decorated.dll"), game, "-DDECORATED"),
        "misnamed": mingw(os.path.join(out, "misnamed.dll"), game, "-DMISNAMED"),
        "extra": mingw(os.path.join(out, "extra.dll"), game, "-DEXTRA_EXPORT"),
        "hand-off": mingw(os.path.join(out, "hand-off.dll"), hand_off),
        "dynamic-hand-off": mingw(os.path.join(out, "dynamic-hand-off.dll"), hand_off, static=False),
        "helper": mingw(os.path.join(out, "helper.dll"), os.path.join(FIXTURES, "shipping_helper.cpp"),
                        static=False),
    }
    built["uses-helper"] = mingw(os.path.join(out, "uses-helper.dll"), game, "-DUSES_HELPER", built["helper"])
    built["unhardened"] = mingw(os.path.join(out, "unhardened.dll"), game, profile=False)
    # helper.dll importing runGame from Main.dll in turn: an import cycle.
    built["cycle-helper"] = mingw(os.path.join(out, "cycle-helper.dll"), os.path.join(FIXTURES, "shipping_helper.cpp"),
                                  "-DIMPORTS_GAME", import_library(os.path.join(out, "libmain.a"), "Main.dll",
                                                                   ["runGame"]))
    built["api-set"] = mingw(os.path.join(out, "api-set.dll"), game, "-DUSES_API_SET", import_library(
        os.path.join(out, "libapiset.a"), "ext-ms-win-ntuser-misc-l1-1-0.dll", ["apiSetValue"]))
    built["names-handler"] = mingw(os.path.join(out, "names-handler.dll"), hand_off, "-DNAMES_HANDLER")
    built["guard-functions"] = mingw(os.path.join(out, "guard-functions.dll"), hand_off, "-DGUARD_FUNCTIONS")
    built["forwards"] = forwarding_dll(os.path.join(out, "forwards.dll"), "Main.dll", {"runGame": "Other.runGame"})
    built["forwards-back"] = forwarding_dll(os.path.join(out, "forwards-back.dll"), "Other.dll",
                                            {"runGame": "Main.runGame"})
    # The fuzz run's Main.dll: small (stripped), and it yields a game only
    # when eh.dll was loaded, so a clean run shows that both loaded.
    built["needs-hand-off"] = mingw(os.path.join(out, "needs-hand-off.dll"), game, "-DNEEDS_HAND_OFF", "-s")
    debug_library = os.path.join(out, "libucrtbased.a")
    run_quietly(["i686-w64-mingw32-dlltool", "-m", "i386", "-d", os.path.join(FIXTURES, "ucrtbased.def"),
                 "-l", debug_library], os.path.join(WORK, "fixture-output.txt"))
    built["debug"] = mingw(os.path.join(out, "debug.dll"), game, "-DDEBUG_RUNTIME", debug_library)
    built["debug-helper"] = mingw(os.path.join(out, "debug-helper.dll"), os.path.join(FIXTURES, "shipping_helper.cpp"),
                                  "-DDEBUG_RUNTIME", debug_library)
    built["hand-off-uses-helper"] = mingw(os.path.join(out, "hand-off-uses-helper.dll"), hand_off, "-DUSES_HELPER",
                                          built["helper"])
    # A real x64 Main.dll, from clang in MSVC mode (MinGW-w64 here is i686
    # only), and a Main.dll that delay-loads helper.dll (MinGW's ld leaves
    # the delay-load table empty).
    helper_library = os.path.join(out, "helper.lib")
    with open(helper_library + ".def", "w") as file:
        file.write('LIBRARY "helper.dll"\nEXPORTS\n    helperValue\n')
    for key, target, machine, source, extra in (
            ("wide", "x86_64-pc-windows-msvc", "x64", "wide_game.cpp", []),
            ("delay-helper", "i686-pc-windows-msvc", "x86", "delay_game.cpp", ["/delayload:helper.dll",
                                                                                helper_library])):
        built_object = os.path.join(out, key + ".obj")
        built[key] = os.path.join(out, key + ".dll")
        for command in (["llvm-dlltool-14", "-m", "i386", "-d", helper_library + ".def", "-l", helper_library],
                        ["clang-cl-14", "--target=" + target, "/nologo", "/c", "/O2", "/GS-",
                         "-imsvc", os.path.join(KIT, "include", "GameLauncherKit"), "/DGAME_SDK_EXPORTS",
                         "/Fo" + built_object, "--", os.path.join(FIXTURES, source)],
                        ["lld-link-14", "/nologo", "/dll", "/machine:" + machine, "/NODEFAULTLIB",
                         "/ENTRY:DllMain", "/out:" + built[key], built_object] + extra):
            code, text = run_quietly(command, os.path.join(WORK, "fixture-output.txt"))
            if code != 0:
                raise AssertionError(text)
    return built


class ShippingCheck(unittest.TestCase):
    """game-kit-check on folders that are right and on folders with each
    fault, built the way the fault is really made."""

    @classmethod
    def setUpClass(cls):
        cls.built = shipping_fixtures()
        cls.game_exe = os.path.join(KIT, "bin", "game.exe")

    def folder(self, name, main=None, hand_off=None, **others):
        files = {"game.exe": self.game_exe}
        if main is not None:
            files["Main.dll"] = self.built[main]
        if hand_off is not None:
            files["eh.dll"] = self.built[hand_off]
        files.update(others)
        return folder_with(name, files)

    def assertReport(self, output, folder, status, lines):
        """The check said exactly `lines` (each the start of one line it
        printed, in any order) and its summary; nothing else."""
        said = output.splitlines()
        if status == 0:
            self.assertEqual(output, folder + ": no problems found\n")
            return
        for line in lines:
            self.assertEqual(len([text for text in said if text.startswith(line)]), 1,
                             "%r not said once in:\n%s" % (line, output))
        errors = len([line for line in lines if line.startswith("error: ")])
        self.assertEqual(said[-1], "%s: %d error(s), %d warning(s)" % (folder, errors, len(lines) - errors),
                         output)
        self.assertEqual(len(said), len(lines) + 1, output)

    def test_folders_and_what_the_check_says(self):
        stdcxx, libgcc = mingw_runtime("libstdc++-6.dll"), mingw_runtime("libgcc_s_dw2-1.dll")
        not_loaded = ": eh.dll will not load, and game.exe then runs without it and says nothing"
        # A 2 GiB Main.dll that takes no room: made in place, since a copy would fill it.
        sparse = self.folder("sparse")
        with open(os.path.join(sparse, "Main.dll"), "wb") as file:
            file.truncate(2 << 30)
        # Exactly the largest size read: read, and found to be no image.
        largest = self.folder("sparse-largest")
        with open(os.path.join(largest, "Main.dll"), "wb") as file:
            file.truncate(256 << 20)
        # (folder, exit status, lines the report holds, and nothing else)
        cases = [
            ("good", self.folder("good", "game", "hand-off"), 0, []),
            ("good without eh.dll", self.folder("good-no-eh", "game"), 0, []),
            # MinGW-w64's own run-time DLLs are linked without the profile.
            ("the run-time DLLs shipped", self.folder("shipped-runtime", "dynamic", **{
                "libstdc++-6.dll": stdcxx, "libgcc_s_dw2-1.dll": libgcc}), 2, [
                "warning: libgcc_s_dw2-1.dll is outside the header profile",
                "warning: libstdc++-6.dll is outside the header profile"]),
            ("a library linked without the header profile's options", self.folder("unhardened", "unhardened"), 2, [
                "warning: Main.dll is outside the header profile of game.exe and the kit's images: neither NO_SEH "
                "nor a table of safe exception handlers (link with -Wl,--no-seh; MSVC: /SAFESEH); operating-system "
                "version 4.0, not 6.0 (link with -Wl,--major-os-version,6 -Wl,--minor-os-version,0; MSVC: link.exe "
                "14 or later writes 6.0); subsystem version 4.0, not 6.0 (link with -Wl,--major-subsystem-version,6 "
                "-Wl,--minor-subsystem-version,0; MSVC: /SUBSYSTEM:WINDOWS,6.0)"]),
            ("an import cycle", self.folder("cycle", "uses-helper", **{"helper.dll": self.built["cycle-helper"]}),
             0, []),
            ("an ext-ms-win API set", self.folder("api-set", "api-set"), 0, []),
            ("runGame forwarded to a DLL that has it", self.folder("forwarded", "forwards", **{
                "Other.dll": self.built["game"]}), 0, []),
            ("Main.dll missing", self.folder("no-main"), 1, [
                "error: Main.dll is missing (the game library that game.exe imports: "
                "without it the system refuses to start game.exe)"]),
            ("built without -static", self.folder("dynamic", "dynamic"), 1, [
                "error: Main.dll needs libgcc_s_dw2-1.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it)",
                "error: Main.dll needs libstdc++-6.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it)"]),
            # helper.dll and libstdc++-6.dll both need libgcc_s_dw2-1.dll: said once.
            ("a dependency of a dependency missing", self.folder("transitive", "uses-helper", **{
                "helper.dll": self.built["helper"], "libstdc++-6.dll": stdcxx}), 1, [
                "error: helper.dll needs libgcc_s_dw2-1.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it) "
                "[game.exe -> Main.dll -> helper.dll -> libgcc_s_dw2-1.dll]",
                "warning: libstdc++-6.dll is outside the header profile"]),
            ("a function the shipped DLL lacks", self.folder("lacking", "uses-helper", **{
                "helper.dll": self.built["game"]}), 1, [
                "error: Main.dll imports helperValue from helper.dll, which helper.dll does not export"]),
            # Main.dll and eh.dll share a helper.dll built against the debug
            # run-time: said once, though both walks reach it.
            ("a debug-built DLL that Main.dll and eh.dll share", self.folder(
                "shared-debug", "uses-helper", "hand-off-uses-helper", **{"helper.dll": self.built["debug-helper"]}),
             1, ["error: helper.dll needs ucrtbased.dll, which is neither in the folder nor a system DLL",
                 "warning: helper.dll needs ucrtbased.dll, which is neither in the folder nor a system DLL",
                 "warning: helper.dll uses the debug run-time ucrtbased.dll"]),
            ("64-bit Main.dll", self.folder("wide", "wide"), 1, [
                "error: Main.dll is 64-bit x64; game.exe is a 32-bit x86 program and loads only 32-bit x86 DLLs"]),
            ("decorated export", self.folder("decorated", "decorated"), 1, [
                "error: Main.dll exports runGame under a decorated name (runGame@4), so the plain runGame "
                "is not found; declare it extern \"C\" GAME_SDK_API ... GAME_C_CALL as the kit's header does"]),
            ("missing export", self.folder("misnamed", "misnamed"), 1, ["error: Main.dll does not export runGame"]),
            ("eh.dll without runCode", self.folder("eh-misnamed", "game", **{"eh.dll": self.built["game"]}), 1,
             ["error: eh.dll does not export runCode"]),
            ("runGame forwarded to a missing DLL", self.folder("forwarded-nowhere", "forwards"), 1, [
                "error: Main.dll exports runGame, which Main.dll forwards to Other.dll!runGame, which is neither "
                "in the folder nor a system DLL"]),
            ("runGame forwarded in a loop", self.folder("forwarded-loop", "forwards", **{
                "Other.dll": self.built["forwards-back"]}), 1, [
                "error: Main.dll exports runGame, which Main.dll forwards to Other.dll!runGame, which Other.dll "
                "forwards to Main.dll!runGame, and so back in a loop the loader never leaves"]),
            ("extra exports", self.folder("extra", "extra"), 2,
             ["warning: Main.dll exports more than runGame: gameVersion"]),
            ("debug run-time", self.folder("debug", "debug"), 1, [
                "error: Main.dll needs ucrtbased.dll, which is neither in the folder nor a system DLL "
                "(the debug run-time: build the release configuration with /MT)",
                "warning: Main.dll uses the debug run-time ucrtbased.dll: a debug build, which players "
                "cannot run; ship a release build"]),
            ("a delay-loaded DLL missing", self.folder("delay", "delay-helper"), 2, [
                "warning: Main.dll delay-loads helper.dll, which is neither in the folder nor a system DLL: "
                "the first call into it fails"]),
            ("eh.dll needing a DLL from elsewhere", self.folder("eh-dynamic", "game", "dynamic-hand-off"), 2, [
                "warning: eh.dll needs libgcc_s_dw2-1.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it)" + not_loaded,
                "warning: eh.dll needs libstdc++-6.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it)" + not_loaded]),
            ("the kit's crash guard without its handler", self.folder("guard-alone", "game", "names-handler"), 2, [
                "warning: eh.dll is the kit's crash guard, but crash-handler.exe is not beside it: crashes are "
                "then reported only from inside the game's process"]),
            ("the kit's crash guard, known by its exports, without its handler", self.folder(
                "guard-exports-alone", "game", "guard-functions"), 2, [
                "warning: eh.dll is the kit's crash guard, but crash-handler.exe is not beside it"]),
            ("the kit's crash guard with its handler", self.folder("guard", "game", "names-handler", **{
                "crash-handler.exe": self.game_exe}), 0, []),
            ("a handler that is a DLL", self.folder("guard-dll-handler", "game", "names-handler", **{
                "crash-handler.exe": self.built["game"]}), 1, [
                "error: crash-handler.exe is damaged and the system loader refuses it: it is marked as a DLL, "
                "not as a program"]),
            ("not a DLL", self.folder("garbage", **{"Main.dll": os.path.join(FIXTURES, "ucrtbased.def")}), 1,
             ["error: Main.dll is not a Windows executable or DLL"]),
            # Said once: nothing more is read from an eh.dll that is no image.
            ("eh.dll not a DLL", self.folder("garbage-hand-off", "game", **{
                "eh.dll": os.path.join(FIXTURES, "ucrtbased.def")}), 1,
             ["error: eh.dll is not a Windows executable or DLL"]),
            ("a Main.dll of 256 MiB", largest, 1, ["error: Main.dll is not a Windows executable or DLL"]),
            ("a 2 GiB Main.dll", sparse, 1,
             ["error: Main.dll is larger than 256 MiB, more than a 32-bit game can load"]),
            ("crash report settings", self.folder("report-settings", "game", "hand-off", **{
                "crash-report.ini": os.path.join(FIXTURES, "crash-report-good.ini")}), 0, []),
            ("crash report settings with faults", self.folder("report-settings-faulty", "game", "hand-off", **{
                "crash-report.ini": os.path.join(FIXTURES, "crash-report-faulty.ini")}), 2, [
                "warning: crash-report.ini line 3: unknown key 'build' (known: url, product, version, hang_seconds, "
                "keep_recovered_hangs)",
                "warning: crash-report.ini has no version; the crash handler sends no report",
                "warning: crash-report.ini: url 'http://crashes.example.com/submit' sends reports unencrypted "
                "over the network; use https://"]),
            ("hang watch settings alone", self.folder("hang-settings", "game", "hand-off", **{
                "crash-report.ini": os.path.join(FIXTURES, "crash-report-hangs.ini")}), 2, [
                "warning: crash-report.ini line 3: hang_seconds '-5' is not a whole number of seconds up to 3600; "
                "the default (10) is used"]),
            ("crash report settings without an address", self.folder("report-settings-no-scheme", "game", **{
                "crash-report.ini": os.path.join(FIXTURES, "crash-report-no-scheme.ini")}), 2, [
                "warning: crash-report.ini is there but eh.dll is not: no crash handler reads it",
                "warning: crash-report.ini: url 'crashes.example.com/submit' is not an http:// or https:// "
                "address; the crash handler sends no report"]),
            ("crash report settings with a password in the address", self.folder(
                "report-settings-credentials", "game", "hand-off", **{
                    "crash-report.ini": os.path.join(FIXTURES, "crash-report-credentials.ini")}), 2, [
                "warning: crash-report.ini: url holds a user name or password (user:pass@host), which the crash "
                "handler refuses to send; the crash handler sends no report"]),
        ]
        for name, folder, status, lines in cases:
            with self.subTest(case=name):
                code, output = check(folder)
                self.assertEqual(code, status, output)
                self.assertReport(output, folder, status, lines)

    def test_each_gap_in_the_header_profile_is_named_with_its_option(self):
        # The good Main.dll (or game.exe) with one mark of the profile taken
        # away, as a link without that option leaves it.
        def flag_cleared(bit):
            def change(image):
                image.OPTIONAL_HEADER.DllCharacteristics &= ~bit
            return change

        def no_relocations(image):
            image.OPTIONAL_HEADER.DATA_DIRECTORY[5].VirtualAddress = image.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size = 0

        def code_writable(image):
            image.sections[0].Characteristics |= 0x80000000

        prefix = " is outside the header profile of game.exe and the kit's images: "
        for name, change, said in (
                ("Main.dll", flag_cleared(0x0040), "no ASLR (link with -Wl,--dynamicbase; MSVC: /DYNAMICBASE)"),
                ("Main.dll", no_relocations, "no relocations, so the system cannot move it for ASLR"),
                ("Main.dll", flag_cleared(0x0100), "no DEP (link with -Wl,--nxcompat; MSVC: /NXCOMPAT)"),
                ("Main.dll", code_writable, "section .text is both writable and executable"),
                ("game.exe", flag_cleared(0x8000),
                 "not terminal-server aware (link with -Wl,--tsaware; MSVC: /TSAWARE)")):
            with self.subTest(name=name, said=said):
                source = self.built["game"] if name == "Main.dll" else self.game_exe
                image = pefile.PE(source)
                change(image)
                changed = os.path.join(WORK, "profile-" + name)
                image.write(changed)
                image.close()
                folder = self.folder("profile", "game", **{name: changed})
                code, output = check(folder)
                self.assertEqual(code, 2, output)
                self.assertReport(output, folder, 2, ["warning: " + name + prefix + said])

    def test_what_must_not_ship_is_named(self):
        folder = self.folder("leftovers", "game", "hand-off")
        os.makedirs(os.path.join(folder, "crashes"))
        # Windows' names know no case: Crashes is the same folder.
        os.makedirs(os.path.join(folder, "data", "Crashes"))
        for name in ("crashes/crash-2026-12-13_04-00-00_pid7.dmp", "Main.pdb", "eh.dll.debug", "data/Main.map",
                     "game.log", "data/level.dat"):
            with open(os.path.join(folder, name), "wb") as file:
                file.write(b"x")
        code, output = check(folder)
        self.assertEqual(code, 2, output)
        self.assertReport(output, folder, 2, [
            "warning: crashes/ holds crash reports from runs on this machine (dumps with the command line and "
            "paths): remove it before shipping",
            "warning: data/Crashes/ holds crash reports from runs on this machine",
            "warning: Main.pdb is debug information (a program database): remove it before shipping",
            "warning: eh.dll.debug is debug information: remove it before shipping",
            "warning: data/Main.map is a linker map file: remove it before shipping",
            "warning: game.log is a log or crash dump from a run: remove it before shipping"])

    def test_images_the_loader_refuses_are_errors(self):
        """Each image cut or changed the way a broken copy, a bad tool or a
        hostile file does; the loader refuses each."""
        def header(data):
            return struct.unpack_from("<I", data, 0x3C)[0]

        def put(form, where, value):
            def change(data):
                data = bytearray(data)
                struct.pack_into(form, data, where(data), value(data) if callable(value) else value)
                return bytes(data)
            return change

        def cut_inside(section):
            def change(data):
                image = pefile.PE(data=data, fast_load=True)
                found = [s for s in image.sections if s.Name.rstrip(b"\0") == section][0]
                return data[:found.PointerToRawData + found.SizeOfRawData // 2]
            return change

        def read_only_bss(data):
            image = pefile.PE(data=data, fast_load=True)
            section = [s for s in image.sections if s.Name.rstrip(b"\0") == b".bss"][0]
            return put("<I", lambda _: section.get_file_offset() + 36, section.Characteristics & ~0x80000000)(data)

        def import_directory(data):
            return header(data) + 24 + 96 + 8

        def size_of_image(data):
            return struct.unpack_from("<I", data, header(data) + 24 + 56)[0]

        def first_import_name(data):
            image = pefile.PE(data=data, fast_load=True)
            return image.get_offset_from_rva(image.OPTIONAL_HEADER.DATA_DIRECTORY[1].VirtualAddress) + 12

        refused = "is damaged and the system loader refuses it: "
        # (case, image, change, what each error says after the image's name,
        #  or the whole line)
        cases = [
            ("Main.dll cut inside .reloc", "Main.dll", cut_inside(b".reloc"), "the data of section"),
            ("game.exe cut at 8,192 bytes", "game.exe", lambda data: data[:8192], "the data of section 4 (.rsrc)"),
            ("65,535 sections", "Main.dll", put("<H", lambda data: header(data) + 6, 0xFFFF),
             "its section table (65535 sections) runs past the end of the file"),
            ("a section off its alignment", "game.exe", put("<I", lambda data: header(data) + 24 + 224 + 12, 0x1001),
             "section 1 (.text) starts at 0x1001, not on the section alignment (0x1000)"),
            ("uninitialised data that cannot be written", "Main.dll", read_only_bss,
             "section 5 (.bss) has no data in the file and is not writable: it can only hold zeros"),
            ("Main.dll not marked as a DLL", "Main.dll", put("<H", lambda data: header(data) + 22, lambda data: (
                struct.unpack_from("<H", data, header(data) + 22)[0] & ~0x2000)), "it is not marked as a DLL"),
            ("a 64-bit optional header on an x86 image", "game.exe", put("<H", lambda data: header(data) + 24,
                                                                         0x20B),
             "its optional header is not that of a 32-bit image"),
            ("game.exe's first import naming nothing readable", "game.exe", put(
                "<I", first_import_name, 0x7FFFFFF0), "its tables point outside its sections"),
        ]
        for image in ("Main.dll", "game.exe"):
            for address in (0x7FFFFFF0, size_of_image, 0xFFFFFFFF):
                cases.append(("%s's import table at %s" % (image, "SizeOfImage" if callable(address) else hex(
                    address)), image, put("<I", import_directory, address), lambda data, address=address: (
                        "its import table (0x%X, %d bytes) lies outside the image" % (
                            address(data) if callable(address) else address,
                            struct.unpack_from("<I", data, import_directory(data) + 4)[0]))))

        # The loader leaves a delay-load table to the first call, but pefile
        # cannot read this one (its name table lies outside the image).
        def delay_names_nowhere(_):
            with open(self.built["delay-helper"], "rb") as file:
                data = bytearray(file.read())
            image = pefile.PE(data=bytes(data), fast_load=True)
            table = image.get_offset_from_rva(image.OPTIONAL_HEADER.DATA_DIRECTORY[13].VirtualAddress)
            struct.pack_into("<I", data, table + 16, 0x7FFFFFF0)
            return bytes(data)
        cases.append(("a delay-load table naming nothing readable", "Main.dll", delay_names_nowhere, (
            "its import or export table is damaged (Error parsing the import table. Invalid data",
            "its import or export table is damaged (Error parsing the Delay import directory")))

        def damaged_function_name(data):
            image = pefile.PE(data=data)
            return put("<B", lambda _: image.DIRECTORY_ENTRY_IMPORT[0].imports[0].name_offset + 2, 0xF0)(data)
        cases.append(("a function name damaged in the import table", "Main.dll", damaged_function_name,
                      "its import table asks "))

        # Loaded, but a call to runGame would run the headers.
        def run_game_in_the_headers(data):
            image = pefile.PE(data=data, fast_load=True)
            directory = image.get_offset_from_rva(image.OPTIONAL_HEADER.DATA_DIRECTORY[0].VirtualAddress)
            functions = struct.unpack_from("<I", data, directory + 28)[0]
            return put("<I", lambda _: image.get_offset_from_rva(functions), 0x10)(data)
        cases.append(("runGame pointing into the headers", "Main.dll", run_game_in_the_headers,
                      "error: Main.dll exports runGame at 0x10, which is not in the image's code"))

        for name, image, change, reason in cases:
            with self.subTest(case=name):
                folder = self.folder("refused", "game")
                path = os.path.join(folder, image)
                with open(path, "rb") as file:
                    data = change(file.read())
                with open(path, "wb") as file:
                    file.write(data)
                reasons = reason(data) if callable(reason) else reason
                code, output = check(folder)
                self.assertEqual(code, 1, output)
                self.assertReport(output, folder, 1, [
                    text if text.startswith("error: ") else "error: %s %s%s" % (image, refused, text)
                    for text in ((reasons,) if isinstance(reasons, str) else reasons)])

    def test_command_line_and_exit_status(self):
        folders = os.path.join(WORK, "folders")
        self.folder("-h", "game")
        library = folder_with("library", {"Main.dll": self.built["uses-helper"]})
        os.makedirs(os.path.join(library, "eh.dll"), exist_ok=True)
        named = folder_with("misnamed-library", {"Game.dll": self.built["game"]})
        main_dll = os.path.join(library, "Main.dll")
        pipe = folder_with("pipe-library", {})
        os.mkfifo(os.path.join(pipe, "Main.dll"))
        # (case, arguments, exit status, the first line said)
        cases = [
            ("--library, shipped names in another case", ["--library", main_dll, "--shipped", "Helper.DLL"], 0,
             main_dll + ": no problems found"),
            ("--library, an import not shipped", ["--library", main_dll], 1,
             "error: Main.dll imports helper.dll, which is not a system DLL and not listed as shipped"),
            ("a folder named -h, after --", ["--", "-h"], 0, "-h: no problems found"),
            ("--library naming a folder", ["--library", os.path.join(library, "eh.dll")], 3, "game-kit-check: "),
            ("--library naming no file", ["--library", os.path.join(library, "nowhere", "Main.dll")], 3,
             "game-kit-check: "),
            ("--library naming a pipe", ["--library", os.path.join(pipe, "Main.dll")], 3, "game-kit-check: "),
            ("--library naming another DLL", ["--library", os.path.join(named, "Game.dll")], 3, "game-kit-check: "),
            ("no folder", [], 3, "game-kit-check: "),
            ("an unknown option", ["--quick", library], 3, "game-kit-check: "),
            ("a folder and --library", [library, "--library", main_dll], 3, "game-kit-check: "),
            ("a file for the folder", [main_dll], 3, "game-kit-check: "),
            ("a folder that is not there", [os.path.join(folders, "nowhere")], 3, "game-kit-check: "),
        ]
        for name, arguments, status, first in cases:
            with self.subTest(case=name):
                code, output = check(*arguments, cwd=folders)
                self.assertEqual(code, status, output)
                self.assertTrue(output.startswith(first), output)
                if status == 3:
                    self.assertEqual(len(output.splitlines()), 1, output)

        # Anything unexpected is exit 3 and one line, never a traceback.
        module = check_fuzz.load_check(os.path.join(KIT, "bin", "game-kit-check"))

        def fails(*_, **__):
            raise MemoryError("planted")
        module.Folder.walk = fails
        status, output = check_fuzz.verdict(module, os.path.join(folders, "-h"))
        self.assertEqual((status, output), (3, "game-kit-check: the check failed unexpectedly (MemoryError: "
                                               "planted)\n"))

    def test_an_eh_dll_that_cannot_load_is_skipped_without_a_word(self):
        # The same eh.dll, once with its run-time linked in and once needing
        # MinGW's run-time DLLs, which the folder does not have.
        for hand_off, runs in (("hand-off", True), ("dynamic-hand-off", False)):
            with self.subTest(hand_off=hand_off):
                folder = self.folder("run-" + hand_off, "game", hand_off)
                code, output = game_kit_run(folder)
                self.assertEqual(code, 0, output)
                self.assertEqual(output.splitlines()[1], "exit code: 0")
                self.assertEqual(os.path.exists(os.path.join(kept_folder(output), "hand-off.log")), runs)

    def test_without_pefile_a_build_check_is_skipped_and_a_folder_check_refused(self):
        # -S keeps the system's packages, pefile among them, off the path.
        environment = dict(os.environ, GAME_KIT_REEXECUTED="1")
        check = os.path.join(KIT, "bin", "game-kit-check")
        for arguments, status, said in (
                (["--library", self.built["game"].replace("game.dll", "Main.dll")], 0,
                 "game-kit-check: skipped for Main.dll: the Python module pefile is not installed"),
                ([self.folder("good-without-pefile", "game")], 3,
                 "game-kit-check needs the Python module pefile")):
            completed = subprocess.run([sys.executable, "-S", check] + arguments, env=environment, timeout=60,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = completed.stdout.decode()
            self.assertEqual(completed.returncode, status, output)
            self.assertIn(said, output)


class CheckFuzz(unittest.TestCase):
    """game-kit-check on every cut and on seeded mutants of the three images
    of a good folder; the mutants it accepts, sampled, run under Wine, where
    the loader must take each."""

    # (image, every how many bytes a cut, mutants, accepted mutants run)
    PLAN = (("game.exe", 29, 700, 10), ("Main.dll", 257, 700, 10), ("eh.dll", 17, 700, 10))
    SEED = 20261213

    @classmethod
    def setUpClass(cls):
        out = os.path.join(WORK, "fuzz")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        files = {"game.exe": os.path.join(KIT, "bin", "game.exe"), "eh.dll": os.path.join(KIT, "bin", "eh.dll"),
                 "Main.dll": mingw(os.path.join(out, "Main.dll"), os.path.join(FIXTURES, "shipping_game.cpp"),
                                   "-DNEEDS_HAND_OFF", "-s")}
        handler = os.path.join(KIT, "bin", "crash-handler.exe")
        if os.path.exists(handler):
            files["crash-handler.exe"] = handler
        cls.good = folder_with("fuzz-good", files)
        cls.check = check_fuzz.load_check(os.path.join(KIT, "bin", "game-kit-check"))

    def test_no_image_cut_inside_its_data_is_accepted(self):
        self.assertEqual(check_fuzz.verdict(self.check, self.good)[0], 0)
        for image, step, _, _ in self.PLAN:
            with self.subTest(image=image):
                tally = check_fuzz.truncation_sweep(self.check, self.good, image, step)
                print("%s cuts: %s" % (image, tally))
                self.assertEqual(tally.certainly_wrong, 0, tally.wrong[:5])
                self.assertEqual(tally.unexpected, 0, tally.failures[:5])

    def test_the_loader_takes_the_mutants_the_check_accepts(self):
        for image, _, count, sample in self.PLAN:
            with self.subTest(image=image):
                tally = check_fuzz.mutation_run(self.check, self.good, image, count, self.SEED, sample)
                self.assertEqual(tally.certainly_wrong, 0, tally.wrong[:5])
                self.assertEqual(tally.unexpected, 0, tally.failures[:5])
                # A clean run shows that game.exe, Main.dll and eh.dll all
                # loaded: Main.dll yields no game (a message box) without eh.dll.
                folder = folder_with("fuzz-run", {name: os.path.join(self.good, name)
                                                  for name in os.listdir(self.good)})
                outcomes = {"clean": 0, "refused by the loader": 0, "ran otherwise": 0}
                for data in tally.samples:
                    with open(os.path.join(folder, image), "wb") as file:
                        file.write(data)
                    code, output = kit_tool("game-kit-run", "--timeout", "10", "--prefix", WINE_PREFIX, folder)
                    if code == 0:
                        outcomes["clean"] += 1
                    elif ("the system loader refused" in output or "could not be started" in output
                          or "Can`t run game" in output):
                        outcomes["refused by the loader"] += 1
                        print("refused: %s mutant %s" % (image, output.strip().replace("\n", " | ")))
                    else:
                        outcomes["ran otherwise"] += 1
                print("%s mutants: %s; of %d run: %s" % (image, tally, len(tally.samples), outcomes))
                self.assertEqual(outcomes["refused by the loader"], 0)


class Runner(unittest.TestCase):
    """game-kit-run on a good folder, a game that cannot start, a game that
    crashes, a folder the loader refuses, boxes, arguments, a game that never
    ends or leaves a process behind, with the fixtures above."""

    @classmethod
    def setUpClass(cls):
        cls.built = shipping_fixtures()
        cls.game_exe = os.path.join(KIT, "bin", "game.exe")

    def files(self, main):
        return {"game.exe": self.game_exe, "Main.dll": self.built[main]}

    def test_runs_and_what_the_runner_says(self):
        # (case, folder files, arguments, runner's exit status, lines it prints)
        cases = [
            ("good", self.files("game"), ["@1", "-L=two words"], 0, [
                'running: game.exe @1 "-L=two words"', "exit code: 0"]),
            ("the game cannot start", self.files("refusing"), ["@7"], 1, [
                'message box "Error": Can`t run game (look at log)', "exit code: 0"]),
            ("the game crashes", self.files("crashing"), ["@1"], 1, [
                "exit code: 0xC0000005 (access violation: the game crashed)"]),
            # The kit's crash guard tells the player in a box of its own; its
            # report is written into the copy the game ran from and kept.
            ("the game crashes under the crash guard",
             dict(self.files("crashing"), **{"eh.dll": os.path.join(KIT, "bin", "eh.dll"),
                                             "crash-handler.exe": os.path.join(KIT, "bin", "crash-handler.exe")}),
             ["@1"], 1, [
                 # The box's caption names the game by its folder.
                 'message box "run-the-game-crashes-under-the-crash-guard": The game stopped because of an error.',
                 "exit code: 0xC0000005 (access violation: the game crashed)",
                 "the game wrote into its folder (kept out of "]),
            ("an MSVC C++ exception", self.files("by-run-mode"), ["@7"], 1, [
                "exit code: 0xE06D7363 (a C++ exception of an MSVC-built library that nothing caught: "
                "the game crashed)"]),
            ("Main.dll missing", {"game.exe": self.game_exe}, [], 1, [
                "exit code: 0xC0000135 (a DLL was not found: the system loader refused to start game.exe)",
                "  loader: import_dll Library Main.dll (which is needed by"]),
            # Windows refuses it; Wine starts it with a stand-in that fails when called.
            ("runGame missing", self.files("misnamed"), ["@1"], 1, [
                "exit code: 0x80000100 (Wine's stand-in for an imported function that no DLL exports was called",
                "  missing: Main.dll does not export runGame, which the game calls"]),
            ("game.exe not a program", {"game.exe": os.path.join(FIXTURES, "ucrtbased.def"),
                                        "Main.dll": self.built["game"]}, [], 3, [
                "game-kit-run: game.exe could not be started (not started "]),
            # A Cyrillic folder name with a space and a comma reaches the
            # helper whole, and a box's Cyrillic text comes back.
            ("Игра, в папке", self.files("by-run-mode"), ["@6"], 1, [
                'message box "Игра": Сохранение не найдено', "exit code: 0"]),
            # Quoted as game.exe reads them: the text comes back whole.
            ("arguments with angle brackets, a bar and a quote", self.files("by-run-mode"), ["@5", "-L=a<b c|d"], 1, [
                'running: game.exe @5 "-L=a<b c|d"', 'message box "-L=": a<b c|d']),
            ("a quote in a bare argument", self.files("by-run-mode"), ["@5", '-L=say"hi"'], 1, [
                'message box "-L=": say"hi"']),
            ("a child process left behind", self.files("by-run-mode"), ["@8"], 1, [
                "exit code: 0",
                "1 process(es) the game started still ran after it ended; they were ended"]),
            # Wine's own desktop program, started from the system folder as
            # the game's child, stays with the prefix and is not the game's;
            # a program of the game's that shares its name is.
            ("Wine's explorer.exe started by the game", self.files("by-run-mode"), ["@12"], 0, [
                "exit code: 0"]),
            ("the game's own explorer.exe", dict(self.files("by-run-mode"), **{"explorer.exe": self.game_exe}),
             ["@11"], 1, ["exit code: 0",
                          "1 process(es) the game started still ran after it ended; they were ended"]),
            ("a system program that is not Wine's own", self.files("by-run-mode"), ["@13"], 1, [
                "exit code: 0", "1 process(es) the game started still ran after it ended; they were ended"]),
        ]
        for name, files, arguments, status, lines in cases:
            with self.subTest(case=name):
                folder = folder_with("run-" + name.replace(" ", "-"), files)
                before = sorted(os.listdir(folder))
                started = time.monotonic()
                code, output = game_kit_run(folder, *arguments)
                # A crash must not wait in a debugger until the time-out.
                self.assertLess(time.monotonic() - started, 25, output)
                self.assertEqual(code, status, output)
                for line in lines:
                    self.assertTrue(any(said.startswith(line) for said in output.splitlines()),
                                    "%r not in:\n%s" % (line, output))
                self.assertNotIn("still ran after", output.replace("ran after it ended", ""))
                self.assertEqual(sorted(os.listdir(folder)), before, "the run wrote into the shipping folder")
                leftovers = game_processes()
                end_processes(WINE_PREFIX + "-none")
                self.assertEqual(leftovers, [], "a process of the run is still there")

    def test_boxes_are_answered_with_the_button_asked_for(self):
        # The question box has Yes and No, No its default; the game writes
        # the answer it read into answer-<IDYES 6, IDNO 7, IDCANCEL 2>.txt.
        # (case, run mode, runner options, line the runner prints, the
        #  game's file or None)
        cases = [
            ("unasked", "@10", [], "  the box was closed unanswered (it asks a question", "answer-2.txt"),
            ("yes", "@10", ["--answer", "yes"], '  answered the box with "Yes" (--answer yes)', "answer-6.txt"),
            ("no", "@10", ["--answer", "no"], '  answered the box with "No" (--answer no)', "answer-7.txt"),
            ("default", "@10", ["--answer", "default"], '  answered the box with "No" (--answer default)',
             "answer-7.txt"),
            # A box without Yes falls back to its own default button.
            ("yes to an OK box", "@6", ["--answer", "yes"], '  answered the box with "OK" (--answer yes)', None),
            ("an OK box unasked", "@6", [], '  closed with "OK"', None),
        ]
        folder = folder_with("run-answers", self.files("by-run-mode"))
        for name, mode, options, line, written in cases:
            with self.subTest(case=name):
                kept = os.path.join(WORK, "answers-kept-" + name.replace(" ", "-"))
                shutil.rmtree(kept, ignore_errors=True)
                code, output = kit_tool("game-kit-run", *options, "--timeout", "30", "--prefix", WINE_PREFIX,
                                        "--keep", kept, folder, mode)
                self.assertEqual(code, 1, output)
                self.assertIn("\n" + line, output)
                self.assertEqual(output.count("message box "), 1, output)
                self.assertIn("exit code: 0", output)
                self.assertEqual(os.listdir(kept) if os.path.isdir(kept) else [], [written] if written else [])

    def test_the_crash_guards_send_box_is_answered_against_a_loopback_collector(self):
        collector = Collector()
        self.addCleanup(collector.stop)
        folder = folder_with("run-send-box", dict(
            self.files("crashing"), **{"eh.dll": os.path.join(KIT, "bin", "eh.dll"),
                                       "crash-handler.exe": os.path.join(KIT, "bin", "crash-handler.exe")}))
        with open(os.path.join(folder, "crash-report.ini"), "w") as file:
            file.write("[crash-report]\nurl = http://127.0.0.1:%d/submit\nproduct = Kit Test\nversion = 1.0\n"
                       % collector.port)
        # (case, runner options, the runner's line about the box, uploads)
        cases = [
            ("no answer", [], "  the crash guard's send box was closed unanswered", 0),
            ("no", ["--answer", "no"], "  answered the crash guard's send box with \"No\" (--answer no)", 0),
            ("yes", ["--answer", "yes"], "  answered the crash guard's send box with \"Yes\" (--answer yes)", 1),
        ]
        for name, options, line, uploads in cases:
            with self.subTest(case=name):
                collector.uploads.clear()
                code, output = kit_tool("game-kit-run", *options, "--timeout", "60", "--prefix", WINE_PREFIX,
                                        folder, "@1")
                self.assertEqual(code, 1, output)
                self.assertIn("\n" + line, output)
                self.assertIn("exit code: 0xC0000005", output)
                self.assertNotIn("still ran after", output)
                self.assertEqual(len(collector.uploads), uploads, output)
                if uploads:
                    self.assertIn(b'name="upload_file_minidump"', collector.uploads[0])

    def test_the_check_and_the_handler_read_crash_report_settings_alike(self):
        # Each file as the check reads it (its warnings) and as the crash
        # handler does: whether it asks the player to send (a question box).
        url = b"https://127.0.0.1:9/submit"
        longest_url = url + b"?" + b"u" * (1023 - len(url) - 1)

        def settings(url=url, product=b"Settings", version=b"1.0", tail=b""):
            return b"url = %s\nproduct = %s\nversion = %s\n%s" % (url, product, version, tail)

        exact = settings(longest_url, b"p" * 127, b"v" * 63)
        padding = settings(product=b"Padded")
        padding += b"#" * (4096 - len(padding) - 1) + b"\n"
        # (case, crash-report.ini, the check's warnings, whether the handler asks)
        cases = [
            ("values of exactly the limits", exact, [], True),
            ("a url one byte too long", settings(longest_url + b"u"), [
                "warning: crash-report.ini: url is 1024 bytes long, the limit is 1023; the crash handler sends "
                "no report"], False),
            ("a product one byte too long", settings(product=b"p" * 128), [
                "warning: crash-report.ini: product is 128 bytes long, the limit is 127"], False),
            # Bytes, not letters: 64 Cyrillic letters are 128 bytes.
            ("a product of 64 two-byte letters", settings(product="п".encode() * 64), [
                "warning: crash-report.ini: product is 128 bytes long, the limit is 127"], False),
            ("a version one byte too long", settings(version=b"v" * 64), [
                "warning: crash-report.ini: version is 64 bytes long, the limit is 63"], False),
            ("4096 bytes", padding, [], True),
            ("4097 bytes", padding + b"#", [
                "warning: crash-report.ini is larger than 4096 bytes; the crash handler sends no report"], False),
            ("an empty url", settings(url=b""), [
                "warning: crash-report.ini has no url; the crash handler sends no report"], False),
            # The handler stops at a NUL: what follows is not read.
            ("a NUL before the version", b"url = %s\nproduct = P\n\0version = 1\n" % url, [
                "warning: crash-report.ini holds a NUL byte (byte %d of the file): the crash handler reads "
                "nothing from there on" % (len(url) + 20),
                "warning: crash-report.ini has no version; the crash handler sends no report"], False),
            ("a NUL after the settings", settings(product=b"Nul", tail=b"\0url = nowhere\n"), [
                "warning: crash-report.ini holds a NUL byte"], True),
        ]
        for number, (name, content, warnings, asks) in enumerate(cases):
            with self.subTest(case=name):
                folder = folder_with("settings-%d" % number, dict(
                    self.files("crashing"), **{"eh.dll": os.path.join(KIT, "bin", "eh.dll"),
                                               "crash-handler.exe": os.path.join(KIT, "bin", "crash-handler.exe")}))
                with open(os.path.join(folder, "crash-report.ini"), "wb") as file:
                    file.write(content)
                code, output = check(folder)
                self.assertEqual(code, 2 if warnings else 0, output)
                said = [line for line in output.splitlines() if line.startswith("warning: ")]
                self.assertEqual(len(said), len(warnings), output)
                for line in warnings:
                    self.assertTrue(any(text.startswith(line) for text in said), "%r not in:\n%s" % (line, output))
                code, output = game_kit_run(folder, "@1")
                self.assertIn("exit code: 0xC0000005", output)
                self.assertEqual("the crash guard's send box was closed unanswered" in output, asks, output)
                self.assertEqual('closed with "OK"' in output, not asks, output)

    def test_what_cannot_be_run_is_refused_with_one_line(self):
        folder = folder_with("run-refused", self.files("game"))
        # (case, runner arguments, what it says)
        cases = [
            ("a quote that needs quoting", [folder, '-L=say "hi"'], "game.exe cannot receive the argument"),
            ("a leading quote", [folder, '"@1'], "game.exe cannot receive the argument"),
            ("a negative time-out", ["--timeout", "-100", folder], "is not a number of seconds above 0"),
            ("no time-out", ["--timeout", "0", folder], "is not a number of seconds above 0"),
            ("nan", ["--timeout", "nan", folder], "is not a number of seconds above 0"),
            ("inf", ["--timeout", "inf", folder], "is not a number of seconds above 0"),
            ("more than a day", ["--timeout", "86401", folder], "is not a number of seconds above 0"),
            ("an unknown answer", ["--answer", "maybe", folder], "invalid choice: 'maybe'"),
        ]
        for name, arguments, said in cases:
            with self.subTest(case=name):
                code, output = kit_tool("game-kit-run", "--prefix", WINE_PREFIX, *arguments)
                self.assertEqual(code, 2, output)
                self.assertIn(said, output)
                self.assertNotIn("Traceback", output)
                self.assertNotIn("running:", output)
        # The longest time-out there is runs.
        code, output = kit_tool("game-kit-run", "--prefix", WINE_PREFIX, "--timeout", "86400", folder)
        self.assertEqual(code, 0, output)

    def test_a_signal_ends_the_game_and_removes_the_temporary_folders(self):
        # A game that never ends, in a throw-away prefix and in a kept one.
        folder = folder_with("run-for-ever", self.files("by-run-mode"))
        for signal_number, kept_prefix in ((signal.SIGTERM, False), (signal.SIGINT, True)):
            with self.subTest(signal=signal_number.name, kept_prefix=kept_prefix):
                temporary = os.path.join(WORK, "temporary-" + signal_number.name)
                shutil.rmtree(temporary, ignore_errors=True)
                os.makedirs(temporary)
                self.assertEqual(game_processes(), [], "a game of an earlier run still runs")
                # What a failure leaves running must not spoil the cases after it.
                self.addCleanup(end_processes, temporary)
                prefix = ["--prefix", WINE_PREFIX] if kept_prefix else []
                output_path = os.path.join(temporary, "..", "output-" + signal_number.name + ".txt")
                with open(output_path, "wb") as output:
                    runner = subprocess.Popen(
                        [sys.executable, os.path.join(KIT, "bin", "game-kit-run"), "--timeout", "300", *prefix,
                         folder, "@9"], env=dict(os.environ, TMPDIR=temporary), stdin=subprocess.DEVNULL,
                        stdout=output, stderr=subprocess.STDOUT)
                try:
                    deadline = time.monotonic() + 120
                    while not game_processes() and time.monotonic() < deadline:
                        time.sleep(0.5)
                    self.assertTrue(game_processes(), "the game never started")
                    runner.send_signal(signal_number)
                    code = runner.wait(timeout=60)
                finally:
                    if runner.poll() is None:
                        runner.kill()
                        runner.wait()
                said = "\n".join(read_lines(output_path))
                self.assertEqual(code, 128 + signal_number, said)
                self.assertIn("game-kit-run: stopped by %s; the game was ended" % signal_number.name, said)
                deadline = time.monotonic() + 10
                while game_processes() and time.monotonic() < deadline:
                    time.sleep(0.5)
                self.assertEqual(game_processes(), [])
                # (Wine leaves a wine-XXXXXX folder of its own there on any run.)
                self.assertEqual([name for name in os.listdir(temporary) if name.startswith("game-kit-")], [])
                if not kept_prefix:
                    self.assertEqual(wine_processes(temporary), [])

    def test_check_first_stops_on_errors_only(self):
        # (case, folder files, exit status, lines the run prints)
        cases = [
            ("errors", {"game.exe": self.game_exe}, 1, [
                "error: Main.dll is missing", "game-kit-run: not started, the shipping check found errors"]),
            ("warnings only", self.files("extra"), 0, [
                "warning: Main.dll exports more than runGame: gameVersion", "running: game.exe", "exit code: 0"]),
        ]
        for name, files, status, lines in cases:
            with self.subTest(case=name):
                folder = folder_with("run-check-" + name.replace(" ", "-"), files)
                code, output = game_kit_run(folder, check=True)
                self.assertEqual(code, status, output)
                for line in lines:
                    self.assertTrue(any(said.startswith(line) for said in output.splitlines()),
                                    "%r not in:\n%s" % (line, output))
                if status:
                    self.assertNotIn("running:", output)


class Collector:
    """A crash report collector on 127.0.0.1: keeps each upload's body and
    answers 200."""

    def __init__(self):
        self.uploads = []
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if len(body) == length:
                    collector.uploads.append(body)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def wine_processes(prefix_under, named=b""):
    """Process ids of Wine processes whose WINEPREFIX lies under
    `prefix_under` and whose command line holds `named`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(os.path.join("/proc", entry, "environ"), "rb") as file:
                environment = file.read().split(b"\0")
            with open(os.path.join("/proc", entry, "cmdline"), "rb") as file:
                command = file.read()
        except OSError:
            continue
        if named.lower() in command.lower() and any(
                variable.startswith(b"WINEPREFIX=" + os.fsencode(prefix_under)) for variable in environment):
            found.append(int(entry))
    return found


def end_processes(prefix_under):
    """Kills, by id, the game.exe processes of this test's runs and every
    Wine process of the prefixes under `prefix_under`."""
    for pid in set(game_processes() + wine_processes(prefix_under)):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def game_processes():
    """Process ids of game.exe processes of this test's runs."""
    return wine_processes(WORK, b"game.exe")


def main():
    run_driver(globals(), __doc__, setup, cleanup)


if __name__ == "__main__":
    main()
