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
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from wine_prefix import prefix_environment, run_driver, stop_prefix  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
WORK = os.path.join(BUILD, "kit-test")
KIT = os.path.join(WORK, "prefix")
WINE_PREFIX = os.path.join(WORK, "wine-prefix")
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


def kit_tool(name, *arguments, timeout=300):
    """Runs an installed kit tool; yields its exit code and output."""
    # The runner's temporary and kept folders stay inside this build.
    temporary = os.path.join(WORK, "tmp")
    os.makedirs(temporary, exist_ok=True)
    completed = subprocess.run([sys.executable, os.path.join(KIT, "bin", name)] + list(arguments),
                               timeout=timeout, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=dict(os.environ, TMPDIR=temporary))
    return completed.returncode, completed.stdout.decode("utf-8", "replace")


def game_kit_run(folder, *arguments, check=False):
    options = ["--check"] if check else []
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
        stop_prefix(prefix_environment(WINE_PREFIX))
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
                    machine, exports, imports = exports_and_imports(os.path.join(folder, name))
                    self.assertEqual(machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
                    self.assertEqual(exports, [export])
                    self.assertLessEqual(imports, allowed_imports)

                # game.exe was copied beside Main.dll: the folder runs as it is.
                # Main.dll's DllMain runs before game.exe loads eh.dll. The
                # text reaches the game in the ANSI code page (Windows-1252
                # here): "ñ" fits, the Cyrillic letters become "?".
                code, output = game_kit_run(folder, "@4", "-L=kit ñ дом")
                self.assertEqual(code, 0, output)
                self.assertIn("exit code: 0", output)
                self.assertEqual(read_lines(os.path.join(kept_folder(output), "kit.log")), [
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
            self.assertEqual(exports_and_imports(os.path.join(folder, name))[1], [export])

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
        self.assertEqual(sorted(os.listdir(folder)), ["Main.dll", "eh.dll", "game.exe"])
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


def mingw(output, *sources_and_flags, static=True):
    """Builds a 32-bit DLL from the fixtures with MinGW-w64 directly, as an
    author without the package would."""
    flags = ["-static", "-static-libgcc", "-static-libstdc++"] if static else []
    command = [MINGW_COMPILER, "-shared", "-O1", "-DGAME_SDK_EXPORTS", "-I", os.path.join(KIT, "include",
               "GameLauncherKit"), "-o", output] + list(sources_and_flags) + flags
    code, text = run_quietly(command, os.path.join(WORK, "fixture-output.txt"))
    if code != 0:
        raise AssertionError("building %s failed:\n%s" % (output, text))
    return output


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
    debug_library = os.path.join(out, "libucrtbased.a")
    run_quietly(["i686-w64-mingw32-dlltool", "-m", "i386", "-d", os.path.join(FIXTURES, "ucrtbased.def"),
                 "-l", debug_library], os.path.join(WORK, "fixture-output.txt"))
    built["debug"] = mingw(os.path.join(out, "debug.dll"), game, "-DDEBUG_RUNTIME", debug_library)
    # A real x64 Main.dll, from clang in MSVC mode (MinGW-w64 here is i686 only).
    wide_object = os.path.join(out, "wide.obj")
    built["wide"] = os.path.join(out, "wide.dll")
    for command in (["clang-cl-14", "--target=x86_64-pc-windows-msvc", "/nologo", "/c", "/O2", "/GS-",
                     "-imsvc", os.path.join(KIT, "include", "GameLauncherKit"), "/DGAME_SDK_EXPORTS",
                     "/Fo" + wide_object, "--", os.path.join(FIXTURES, "wide_game.cpp")],
                    ["lld-link-14", "/nologo", "/dll", "/machine:x64", "/NODEFAULTLIB", "/ENTRY:DllMain",
                     "/out:" + built["wide"], wide_object]):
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

    def test_folders_and_what_the_check_says(self):
        stdcxx, libgcc = mingw_runtime("libstdc++-6.dll"), mingw_runtime("libgcc_s_dw2-1.dll")
        # (folder, exit status, lines the report must hold)
        cases = [
            ("good", self.folder("good", "game", "hand-off"), 0, []),
            ("good without eh.dll", self.folder("good-no-eh", "game"), 0, []),
            ("the run-time DLLs shipped", self.folder("shipped-runtime", "dynamic", **{
                "libstdc++-6.dll": stdcxx, "libgcc_s_dw2-1.dll": libgcc}), 0, []),
            ("Main.dll missing", self.folder("no-main"), 1, [
                "error: Main.dll is missing (the game library that game.exe imports: "
                "without it the system refuses to start game.exe)"]),
            ("built without -static", self.folder("dynamic", "dynamic"), 1, [
                "error: Main.dll needs libgcc_s_dw2-1.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it)",
                "error: Main.dll needs libstdc++-6.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it)"]),
            ("a dependency of a dependency missing", self.folder("transitive", "uses-helper", **{
                "helper.dll": self.built["helper"], "libstdc++-6.dll": stdcxx}), 1, [
                "error: helper.dll needs libgcc_s_dw2-1.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it) "
                "[game.exe -> Main.dll -> helper.dll -> libgcc_s_dw2-1.dll]"]),
            ("64-bit Main.dll", self.folder("wide", "wide"), 1, [
                "error: Main.dll is 64-bit x64; game.exe is a 32-bit x86 program and loads only 32-bit x86 DLLs"]),
            ("decorated export", self.folder("decorated", "decorated"), 1, [
                "error: Main.dll exports runGame under a decorated name (runGame@4), so the plain runGame "
                "is not found; declare it extern \"C\" GAME_SDK_API ... GAME_C_CALL as the kit's header does"]),
            ("missing export", self.folder("misnamed", "misnamed"), 1, ["error: Main.dll does not export runGame"]),
            ("eh.dll without runCode", self.folder("eh-misnamed", "game", **{"eh.dll": self.built["game"]}), 1,
             ["error: eh.dll does not export runCode"]),
            ("extra exports", self.folder("extra", "extra"), 2,
             ["warning: Main.dll exports more than runGame: gameVersion"]),
            ("debug run-time", self.folder("debug", "debug"), 1, [
                "warning: Main.dll uses the debug run-time ucrtbased.dll: a debug build, which players "
                "cannot run; ship a release build",
                "error: Main.dll needs ucrtbased.dll, which is neither in the folder nor a system DLL "
                "(the debug run-time: build the release configuration with /MT)"]),
            ("eh.dll needing a DLL from elsewhere", self.folder("eh-dynamic", "game", "dynamic-hand-off"), 2, [
                "warning: eh.dll needs libgcc_s_dw2-1.dll, which is neither in the folder nor a system DLL "
                "(MinGW's run-time: link with -static -static-libgcc -static-libstdc++, or ship it): "
                "eh.dll will not load, and game.exe then runs without it and says nothing"]),
            ("not a DLL", self.folder("garbage", **{"Main.dll": os.path.join(FIXTURES, "ucrtbased.def")}), 1,
             ["error: Main.dll is not a Windows executable or DLL"]),
        ]
        for name, folder, status, lines in cases:
            with self.subTest(case=name):
                code, output = kit_tool("game-kit-check", folder)
                self.assertEqual(code, status, output)
                if status == 0:
                    self.assertEqual(output, folder + ": no problems found\n")
                for line in lines:
                    self.assertTrue(any(said.startswith(line) for said in output.splitlines()),
                                    "%r not in:\n%s" % (line, output))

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
             dict(self.files("crashing"), **{"eh.dll": os.path.join(KIT, "bin", "eh.dll")}), ["@1"], 1, [
                 'message box "game": The game stopped because of an error.',
                 "exit code: 0xC0000005 (access violation: the game crashed)",
                 "the game wrote into its folder (kept out of "]),
            ("an MSVC C++ exception", self.files("by-run-mode"), ["@7"], 1, [
                "exit code: 0xE06D7363 (a C++ exception of an MSVC-built library that nothing caught: "
                "the game crashed)"]),
            ("Main.dll missing", {"game.exe": self.game_exe}, [], 1, [
                "exit code: 0xC0000135 (a DLL was not found: the system loader refused to start game.exe)",
                "  loader: import_dll Library Main.dll (which is needed by"]),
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
        ]
        for name, arguments, said in cases:
            with self.subTest(case=name):
                code, output = kit_tool("game-kit-run", "--prefix", WINE_PREFIX, *arguments)
                self.assertEqual(code, 2, output)
                self.assertIn(said, output)
                self.assertNotIn("Traceback", output)
                self.assertNotIn("running:", output)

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
