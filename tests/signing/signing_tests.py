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


def sign(certificate, *images, password_file=None, options=()):
    command = ["bash", SIGN, "--pkcs12", os.path.join(certificate, "studio.p12"),
               "--password-file", password_file or os.path.join(certificate, "password.txt"), *options, *images]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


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

    def copy_images(self, name, *sources):
        folder = os.path.join(SCRATCH, name)
        os.makedirs(folder)
        copies = []
        for source in sources:
            shutil.copy(source, folder)
            copies.append(os.path.join(folder, os.path.basename(source)))
        return folder, copies

    def test_signed_images_verify_run_unchanged_and_unsign_to_the_originals(self):
        folder, images = self.copy_images("signed", GAME, LIBRARY)
        originals = [read(image) for image in images]
        result = sign(self.valid, *images)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), sorted(os.path.basename(image) for image in images),
                         "temporary files left behind")

        for image, original in zip(images, originals):
            with self.subTest(image=os.path.basename(image)):
                signed = read(image)
                offset, size = certificate_table(signed)
                # The table goes at the end, after zeros up to an 8-byte boundary.
                self.assertEqual((offset, offset + size), ((len(original) + 7) // 8 * 8, len(signed)),
                                 "the signature is not appended after the original image")
                # Before the table: the original image, with the header pointing to it.
                self.assertEqual(without_signature_fields(signed[:len(original)]), without_checksum(original))
                self.assertTrue(os.stat(image).st_mode & stat.S_IXUSR, "image lost its executable mode")
                verified = subprocess.run(
                    ["osslsigncode", "verify", "-CAfile", os.path.join(self.valid, "certificate.pem"), "-in", image],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
                self.assertIn("Throw-away Studio", verified.stdout)

                unsigned = image + ".unsigned"
                subprocess.run(["osslsigncode", "remove-signature", "-in", image, "-out", unsigned],
                               check=True, capture_output=True, timeout=60)
                # Byte for byte the original, apart from the checksum; an image
                # whose length is not a multiple of 8 (the test Main.dll, not
                # game.exe) keeps the zeros that aligned the table.
                padding = bytes(-len(original) % 8)
                self.assertEqual(without_checksum(read(unsigned)), without_checksum(original) + padding)

    def test_failures_change_no_image(self):
        wrong_password = os.path.join(SCRATCH, "wrong-password.txt")
        with open(wrong_password, "w") as file:
            file.write("not the password\n")
        two_lines = os.path.join(SCRATCH, "two-lines.txt")
        with open(os.path.join(self.valid, "password.txt")) as file, open(two_lines, "w") as out:
            out.write(file.read() + "a second line\n")
        missing = os.path.join(SCRATCH, "missing")
        cases = [
            # (name, certificate folder, password file or None for its own,
            #  options, a second image: None, "missing" or "not PE", message)
            ("wrong-password", self.valid, wrong_password, (), None, "wrong password"),
            ("missing-certificate", missing, os.path.join(self.valid, "password.txt"), (), None,
             "no readable certificate file"),
            ("missing-password-file", self.valid, os.path.join(missing, "password.txt"), (), None,
             "no readable password file"),
            # openssl would take the first line, osslsigncode the whole file.
            ("password-file-of-two-lines", self.valid, two_lines, (), None, "one line"),
            ("expired", self.expired, None, (), None, "certificate expired on"),
            ("missing-image", self.valid, None, (), "missing", "no writable image"),
            # The first image signs and verifies; the second cannot be signed,
            # so neither is replaced.
            ("one-image-not-pe", self.valid, None, (), "not PE", "signing .*notes.exe failed"),
            # Nothing listens there: the time stamp, and with it the signing, fails.
            ("timestamp-unreachable", self.valid, None, ("--timestamp", "http://127.0.0.1:9/"), None,
             "signing .*game.exe failed"),
        ]
        for name, certificate, password_file, options, second_image, message in cases:
            with self.subTest(name):
                folder, images = self.copy_images("failure-" + name, GAME)
                if second_image == "not PE":
                    with open(os.path.join(folder, "notes.exe"), "wb") as file:
                        file.write(b"MZ but nothing more\n")
                present = [*images, *([os.path.join(folder, "notes.exe")] if second_image == "not PE" else [])]
                listed = [*present, *([os.path.join(missing, "game.exe")] if second_image == "missing" else [])]
                before = {image: read(image) for image in present}
                result = sign(certificate, *listed, password_file=password_file, options=options)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stderr, message)
                self.assertEqual({image: read(image) for image in present}, before)
                self.assertEqual(sorted(os.listdir(folder)), sorted(os.path.basename(image) for image in present),
                                 "temporary files left behind")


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
