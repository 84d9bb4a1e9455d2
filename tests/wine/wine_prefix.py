"""A throw-away Wine prefix for a test run, with one wineserver kept alive
across its cases until the run's cleanup stops it.

Wine's helper processes inherit the output handles and outlive a run, so every
command here sends its output to /dev/null, never to a pipe it would wait on.
"""
import os
import shutil
import subprocess
import sys
import unittest


def prefix_environment(prefix, **extra):
    """The environment for running Wine in `prefix`, quietly and without the
    Mono and Gecko installers."""
    environment = dict(os.environ)
    environment.update(
        WINEPREFIX=prefix,
        WINEDEBUG="-all",
        WINEDLLOVERRIDES="mscoree,mshtml=",
        LANG="en_US.UTF-8",
    )
    environment.update(extra)
    return environment


def headless_environment(prefix, **extra):
    """prefix_environment for a prefix with Wine's null display driver: no X
    display is needed, and none is passed on."""
    environment = prefix_environment(prefix, **extra)
    environment.pop("DISPLAY", None)
    return environment


def quietly(command, environment, timeout, check=False):
    return subprocess.run(command, env=environment, timeout=timeout, check=check,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)


def make_prefix(environment, graphics_driver=None):
    """Replaces the prefix of `environment` with a new one and leaves one
    persistent wineserver running for it. `graphics_driver`, e.g. "null",
    replaces the default X11 driver."""
    prefix = environment["WINEPREFIX"]
    if os.path.isdir(prefix):
        stop_prefix(environment)
    shutil.rmtree(prefix, ignore_errors=True)
    quietly(["wineboot", "-i"], environment, timeout=300, check=True)
    if graphics_driver is not None:
        quietly(["wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics",
                 "/d", graphics_driver, "/f"], environment, timeout=120, check=True)
    quietly(["wineserver", "-w"], environment, timeout=120)
    subprocess.Popen(["wineserver", "-p"], env=environment, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_prefix(environment):
    quietly(["wineserver", "-k"], environment, timeout=60)


def windows_path(path):
    """The path as a Windows program sees it through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_driver(namespace, usage, setup, cleanup, needed=()):
    """The command line of a test driver: BUILD_DIR setup, BUILD_DIR cleanup,
    or BUILD_DIR GROUP... (unittest classes found in `namespace`), which first
    stops with a message when a file in `needed` has not been built."""
    if len(sys.argv) < 3:
        sys.exit(usage)
    command = sys.argv[2]
    if command == "setup":
        setup()
    elif command == "cleanup":
        cleanup()
    else:
        for path in needed:
            if not os.path.isfile(path):
                sys.exit("missing %s: build it first" % path)
        run_test_groups(namespace, sys.argv[2:])


def run_test_groups(namespace, groups):
    """Runs the unittest classes named in `groups`, found in `namespace` (a
    module's globals), and exits 0 only when every test passed."""
    suite = unittest.TestSuite()
    for group in groups:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(namespace[group]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
