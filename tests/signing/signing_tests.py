#!/usr/bin/python3
"""Tests of scripts/sign.sh on the images of one build, with throw-away
certificates made by scripts/make_test_certificate.sh.

    signing_tests.py BUILD_DIR Signing      sign, verify and un-sign game.exe and
                                            Main.dll; failures change nothing
    signing_tests.py BUILD_DIR sign-copy    sign a copy of game.exe into
                                            BUILD_DIR/signed/ for the Wine runs

No network here: signing with a time-stamping service is shown only to fail
cleanly when the service cannot be reached.
"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from wine_prefix import run_test_groups  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.getcwd()
GAME = os.path.join(BUILD, "game.exe")
LIBRARY = os.path.join(BUILD, "fixtures", "game", "Main.dll")
SCRATCH = os.path.join(BUILD, "signing-tests")
SIGN = os.path.join(SOURCE, "scripts", "sign.sh")
MAKE_CERTIFICATE = os.path.join(SOURCE, "scripts", "make_test_certificate.sh")


def make_certificate(folder, *options):
    subprocess.run(["bash", MAKE_CERTIFICATE, folder, *options], check=True, stdin=subprocess.DEVNULL)
    return folder


def sign(certificate, *images, password_file=None, options=(), cwd=None, path=None):
    """Runs sign.sh; `path`: a folder of stand-in tools put first on PATH."""
    command = ["bash", SIGN, "--pkcs12", os.path.join(certificate, "studio.p12"),
               "--password-file", password_file or os.path.join(certificate, "password.txt"), *options,
               "--", *images]
    environment = dict(os.environ, PATH=path + os.pathsep + os.environ["PATH"]) if path else None
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          cwd=cwd, env=environment)


def stand_in(folder, tool, on_call, action):
    """A folder holding a stand-in for `tool` that does `action` (shell text,
    $IMAGE being the image osslsigncode reads) on its `on_call`-th call and
    then runs the real tool; yields the folder."""
    os.makedirs(folder, exist_ok=True)
    real = shutil.which(tool)
    script = os.path.join(folder, tool)
    with open(script, "w") as file:
        file.write('#!/bin/bash\n'
                   'count=$(( $(cat "%(counter)s" 2>/dev/null || echo 0) + 1 )); echo $count >"%(counter)s"\n'
                   'IMAGE=""; previous=""\n'
                   'for argument in "$@"; do [[ $previous == -in ]] && IMAGE=$argument; previous=$argument; done\n'
                   'if [[ $count == %(on_call)d && ( %(tool)s != osslsigncode || $1 == sign ) ]]; then %(action)s; fi\n'
                   'exec %(real)s "$@"\n' % dict(counter=script + ".calls", on_call=on_call, tool=tool,
                                                 action=action, real=real))
    os.chmod(script, 0o755)
    return folder


def read(path):
    with open(path, "rb") as file:
        return file.read()


def without_checksum(image):
    """The image with its PE header checksum zeroed: signing may fill it in."""
    (header,) = struct.unpack_from("<I", image, 0x3C)
    offset = header + 4 + 20 + 64  # signature, file header, then CheckSum in the optional header
    return image[:offset] + b"\0\0\0\0" + image[offset + 4:]


def without_signature_fields(image):
    """The image with its checksum and certificate table entry zeroed: what
    signing changes in the headers."""
    (header,) = struct.unpack_from("<I", image, 0x3C)
    entry = header + 4 + 20 + 96 + 4 * 8
    image = without_checksum(image)
    return image[:entry] + bytes(8) + image[entry + 8:]


def certificate_table(image):
    """(file offset, size) of the Authenticode certificate table of a PE32 image."""
    (header,) = struct.unpack_from("<I", image, 0x3C)
    return struct.unpack_from("<II", image, header + 4 + 20 + 96 + 4 * 8)  # data directory 4


class Signing(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        cls.valid = make_certificate(os.path.join(SCRATCH, "valid"))
        cls.expired = make_certificate(os.path.join(SCRATCH, "expired"), "--expired")
        cls.future = make_certificate(os.path.join(SCRATCH, "future"), "--not-yet-valid")
        cls.legacy = make_certificate(os.path.join(SCRATCH, "legacy"), "--legacy")


    def copy_images(self, name, *sources):
        folder = os.path.join(SCRATCH, name)
        os.makedirs(folder)
        copies = []
        for source in sources:
            shutil.copy(source, folder)
            copies.append(os.path.join(folder, os.path.basename(source)))
        return folder, copies

    def test_signed_images_verify_run_unchanged_and_unsign_to_the_originals(self):
        # The throw-away certificate's secrets are written for their owner alone.
        for name in ("studio.p12", "password.txt"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.valid, name)).st_mode), 0o600, name)
        readable = os.path.join(SCRATCH, "readable")
        shutil.copytree(self.valid, readable)
        os.chmod(os.path.join(readable, "password.txt"), 0o644)
        group_readable = os.path.join(SCRATCH, "group-readable")
        shutil.copytree(self.valid, group_readable)
        os.chmod(os.path.join(group_readable, "studio.p12"), 0o640)
        # (case, certificate, whether sign.sh warns about its files' mode)
        cases = [("certificate", self.valid, False), ("legacy PKCS#12 (RC2, 3DES)", self.legacy, False),
                 ("password file readable by others", readable, True),
                 ("group-readable certificate", group_readable, True)]
        for name, certificate, warns in cases:
            with self.subTest(name):
                self.check_signing(name.split(" ")[0], certificate, warns)

    def check_signing(self, name, certificate, warns):
        # Named relative to the folder, one name starting with "-" and
        # holding a comma, a space and Cyrillic letters; mode and owner of
        # each image are kept.
        folder, _ = self.copy_images("signed-" + name)
        shutil.copy(GAME, os.path.join(folder, "game.exe"))
        shutil.copy(LIBRARY, os.path.join(folder, "-Main, дом.dll"))
        names = ["game.exe", "-Main, дом.dll"]
        images = [os.path.join(folder, image) for image in names]
        for image in images:
            os.chmod(image, 0o750)
            os.chown(image, 4321, 4322)
        originals = [read(image) for image in images]
        result = sign(certificate, *names, cwd=folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual("can be read by other users" in result.stderr, warns, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), sorted(names), "temporary files left behind")

        for image, original in zip(images, originals):
            with self.subTest(image=os.path.basename(image)):
                signed = read(image)
                offset, size = certificate_table(signed)
                # The table goes at the end, after zeros up to an 8-byte boundary.
                self.assertEqual((offset, offset + size), ((len(original) + 7) // 8 * 8, len(signed)),
                                 "the signature is not appended after the original image")
                # Before the table: the original image, with the header pointing to it.
                self.assertEqual(without_signature_fields(signed[:len(original)]), without_checksum(original))
                status = os.stat(image)
                self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid, status.st_gid), (0o750, 4321, 4322))
                verified = subprocess.run(
                    ["osslsigncode", "verify", "-CAfile", os.path.join(certificate, "certificate.pem"), "-in", image],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
                self.assertIn("Throw-away Studio", verified.stdout)
                digests = [line.split(":", 1)[1].strip() for line in verified.stdout.splitlines()
                           if line.startswith("Message digest algorithm")]
                self.assertEqual(set(digests), {"SHA256"}, verified.stdout)

                unsigned = os.path.join(SCRATCH, "unsigned-" + name)
                subprocess.run(["osslsigncode", "remove-signature", "-in", image, "-out", unsigned],
                               check=True, capture_output=True, timeout=60)
                # Byte for byte the original, apart from the checksum; an image
                # whose length is not a multiple of 8 (the test Main.dll, not
                # game.exe) keeps the zeros that aligned the table.
                padding = bytes(-len(original) % 8)
                self.assertEqual(without_checksum(read(unsigned)), without_checksum(original) + padding)
                os.remove(unsigned)

    def test_failures_change_no_image(self):
        wrong_password = os.path.join(SCRATCH, "wrong-password.txt")
        with open(wrong_password, "w") as file:
            file.write("not the password\n")
        two_lines = os.path.join(SCRATCH, "two-lines.txt")
        carriage_return = os.path.join(SCRATCH, "carriage-return.txt")
        with open(os.path.join(self.valid, "password.txt")) as file:
            password = file.read()
        with open(two_lines, "w") as out:
            out.write(password + "a second line\n")
        with open(carriage_return, "w") as out:
            out.write(password.rstrip("\n") + "\r\n")
        missing = os.path.join(SCRATCH, "missing")
        os.makedirs(os.path.join(SCRATCH, "folder-certificate", "studio.p12"))
        cases = [
            # (name, certificate folder, password file or None for its own,
            #  options, what else the folder holds (see below), message)
            ("wrong-password", self.valid, wrong_password, (), None, "wrong password"),
            ("missing-certificate", missing, os.path.join(self.valid, "password.txt"), (), None,
             "no readable certificate file"),
            # A folder where the certificate file should be: readable, but no file.
            ("certificate-is-a-folder", os.path.join(SCRATCH, "folder-certificate"),
             os.path.join(self.valid, "password.txt"), (), None, "no readable certificate file"),
            ("missing-password-file", self.valid, os.path.join(missing, "password.txt"), (), None,
             "no readable password file"),
            # openssl would take the first line, osslsigncode the whole file.
            ("password-file-of-two-lines", self.valid, two_lines, (), None, "one line"),
            ("password-file-with-a-carriage-return", self.valid, carriage_return, (), None,
             "without a carriage return"),
            ("expired", self.expired, None, (), None, "certificate expired on"),
            ("not-yet-valid", self.future, None, (), None, "certificate is not valid before"),
            ("missing-image", self.valid, None, (), "missing", "no writable image"),
            ("one-image-not-pe", self.valid, None, (), "not PE", "notes.exe is not a Windows image"),
            # Cut inside its sections, as a copy still being written is.
            ("one-image-cut-short", self.valid, None, (), "cut short", r"cut\.dll is cut short: its section"),
            ("a-symbolic-link", self.valid, None, (), "symbolic link", r"link\.exe is a symbolic link"),
            ("a-hard-link", self.valid, None, (), "hard link", r"game\.exe has 2 hard links"),
            # The same image by two names: signed twice, the second would seal the first.
            ("named-twice", self.valid, None, (), "twice", r"game\.exe is named twice"),
            # Something writes game.exe while it is being signed.
            ("written-while-signing", self.valid, None, (), "written",
             r"game\.exe changed while it was being signed"),
            # Nothing listens there: the time stamp, and with it the signing, fails.
            ("timestamp-unreachable", self.valid, None, ("--timestamp", "http://127.0.0.1:9/"), None,
             "signing .*game.exe failed"),
            # osslsigncode signs, but the signature it wrote is broken.
            ("broken-signature", self.valid, None, (), "broken", r"the signature of .*game\.exe does not verify"),
        ]
        for name, certificate, password_file, options, extra, message in cases:
            with self.subTest(name):
                folder, images = self.copy_images("failure-" + name, GAME)
                game = images[0]
                listed, path = [game], None
                if extra == "missing":
                    listed.append(os.path.join(missing, "game.exe"))
                elif extra == "not PE":
                    with open(os.path.join(folder, "notes.exe"), "wb") as file:
                        file.write(b"MZ but nothing more\n")
                    listed.append(os.path.join(folder, "notes.exe"))
                elif extra == "cut short":
                    with open(os.path.join(folder, "cut.dll"), "wb") as file:
                        file.write(read(LIBRARY)[:len(read(LIBRARY)) // 2])
                    listed.append(os.path.join(folder, "cut.dll"))
                elif extra == "symbolic link":
                    # Only the link is named: its target would stay unsigned.
                    os.symlink("game.exe", os.path.join(folder, "link.exe"))
                    listed = [os.path.join(folder, "link.exe")]
                elif extra == "twice":
                    listed.append(os.path.join(folder, "..", os.path.basename(folder), "game.exe"))
                elif extra == "hard link":
                    os.link(game, os.path.join(folder, "linked.exe"))
                elif extra == "written":
                    path = stand_in(os.path.join(folder, "..", "tools-" + name), "osslsigncode", 1,
                                    'printf more >>"$IMAGE"')
                elif extra == "broken":
                    # Signs for real, then flips a byte of the RSA signature
                    # value near the end of the signed file.
                    path = stand_in(os.path.join(folder, "..", "tools-" + name), "osslsigncode", 1,
                                    '"%s" "$@"; status=$?; OUT=""; p=""; '
                                    'for a in "$@"; do [[ $p == -out ]] && OUT=$a; p=$a; done; '
                                    '/usr/bin/python3 -c "import sys; d = bytearray(open(sys.argv[1], \'rb\').read()); '
                                    'd[-40] ^= 0xFF; open(sys.argv[1], \'wb\').write(d)" "$OUT"; exit $status'
                                    % shutil.which("osslsigncode"))
                present = sorted(os.listdir(folder))
                before = {image: read(os.path.join(folder, image)) for image in present}
                if extra == "written":
                    before["game.exe"] += b"more"
                result = sign(certificate, *listed, password_file=password_file, options=options, path=path)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stderr, message)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual({image: read(os.path.join(folder, image)) for image in present}, before)
                self.assertEqual(sorted(os.listdir(folder)), present, "temporary files left behind")
                if extra == "symbolic link":
                    self.assertEqual(os.readlink(os.path.join(folder, "link.exe")), "game.exe")

    def test_a_wrong_command_line_is_a_usage_error(self):
        certificate = os.path.join(self.valid, "studio.p12")
        password = os.path.join(self.valid, "password.txt")
        # (case, arguments, what it says on standard error)
        cases = [
            ("unknown option", ["--pkcs12", certificate, "--password-file", password, "--sign-all", GAME],
             "unknown option --sign-all"),
            ("no image", ["--pkcs12", certificate, "--password-file", password], "usage: game-kit-sign"),
            ("no certificate", ["--password-file", password, GAME], "usage: game-kit-sign"),
            ("an option without its value", ["--pkcs12"], "usage: game-kit-sign"),
        ]
        for name, arguments, said in cases:
            with self.subTest(name):
                result = subprocess.run(["bash", SIGN, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)

    def test_a_second_run_over_the_same_folder_stops_at_once(self):
        folder, images = self.copy_images("two-at-once", GAME, LIBRARY)
        marker = os.path.join(SCRATCH, "two-at-once-signing")
        # The first run's first signing waits until the second run is over.
        tools = stand_in(folder + "-tools", "osslsigncode", 1,
                         'touch "%s"; while [[ -e "%s" ]]; do sleep 0.1; done' % (marker, marker))
        command = ["bash", SIGN, "--pkcs12", os.path.join(self.valid, "studio.p12"), "--password-file",
                   os.path.join(self.valid, "password.txt"), "--", *images]
        first = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(marker) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(marker), "the first run never signed")
            second = sign(self.valid, images[1])
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertIn("another game-kit-sign is signing in " + folder, second.stderr)
        finally:
            if os.path.exists(marker):
                os.remove(marker)
            out, err = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, err)
        self.assertEqual(sorted(os.listdir(folder)), sorted(os.path.basename(image) for image in images))

    def test_a_signal_leaves_all_or_nothing_and_the_next_run_finishes(self):
        # Six images; the signal comes while the third is being signed, or
        # when the third signed file replaces its original.
        cases = [
            # (signal, stand-in tool, exit status)
            ("SIGTERM", "mv", 143),
            ("SIGINT", "osslsigncode", 130),
            ("SIGHUP", "mv", 129),
            # SIGKILL cannot be caught: what it leaves, the next run clears.
            ("SIGKILL", "osslsigncode", -9),
            ("SIGKILL", "mv", -9),
        ]
        for signal_name, tool, status in cases:
            with self.subTest(signal=signal_name, during=tool):
                folder = os.path.join(SCRATCH, "signal-%s-%s" % (signal_name, tool))
                os.makedirs(folder)
                names = []
                for index in range(3):
                    for source in (GAME, LIBRARY):
                        names.append("%d-%s" % (index, os.path.basename(source)))
                        shutil.copy(source, os.path.join(folder, names[-1]))
                before = {name: read(os.path.join(folder, name)) for name in names}
                tools = stand_in(folder + "-tools", tool, 3, "kill -%s $PPID" % signal_name[3:])
                result = sign(self.valid, *names, cwd=folder, path=tools)
                self.assertEqual(result.returncode, status, result.stderr)
                if signal_name != "SIGKILL":
                    self.assertIn("stopped by %s: no image changed" % signal_name, result.stderr)
                    self.assertEqual({name: read(os.path.join(folder, name)) for name in names}, before)
                    self.assertEqual(sorted(os.listdir(folder)), sorted(names), "temporary files left behind")
                elif tool == "osslsigncode":
                    # Killed before any replacement: every original is there.
                    self.assertEqual({name: read(os.path.join(folder, name)) for name in names}, before)
                # A killed run's osslsigncode may still finish its file (and
                # holds the folder) for a moment.
                deadline = time.monotonic() + 30
                again = sign(self.valid, *names, cwd=folder)
                while "another game-kit-sign is signing" in again.stderr and time.monotonic() < deadline:
                    time.sleep(0.5)
                    again = sign(self.valid, *names, cwd=folder)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(sorted(os.listdir(folder)), sorted(names), "temporary files left behind")
                for name in names:
                    self.assertNotEqual(certificate_table(read(os.path.join(folder, name)))[1], 0, name)


def sign_copy():
    """Signs a copy of game.exe into BUILD/signed/, for the Wine runs."""
    folder = os.path.join(BUILD, "signed")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    certificate = make_certificate(os.path.join(folder, "certificate"))
    copy = os.path.join(folder, "game.exe")
    shutil.copy(GAME, copy)
    result = sign(certificate, copy)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0 or certificate_table(read(copy))[1] == 0:
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    for needed in (GAME, LIBRARY):
        if not os.path.isfile(needed):
            sys.exit("missing %s: build it first" % needed)
    if sys.argv[2] == "sign-copy":
        sys.exit(sign_copy())
    run_test_groups(globals(), sys.argv[2:])


if __name__ == "__main__":
    main()
