"""Hostile images for game-kit-check: every cut of an image and seeded
mutations of it, each put into a copy of a good shipping folder and checked
in this process through the check's own entry point.

A verdict "accepted" is what lets a folder ship: no error (exit 0 or 2). An
accepted image whose section data runs past its end is a certain wrong
verdict: the loader refuses such an image. The section table is read here
with a few lines of its own, apart from the check's reading. Accepted
mutants are sampled for the loader, except those with a changed name of a
function imported from a system DLL, which only the system can judge.

    python3 check_fuzz.py CHECK FOLDER NAME [COUNT [SEED]]

prints the truncation sweep's and the mutation run's counts for the image
NAME of FOLDER, as the check at the path CHECK answers them.
"""
import contextlib
import importlib.machinery
import io
import os
import random
import shutil
import struct
import sys
import tempfile
import time
import types

import pefile


def load_check(path):
    """The check script as a module (it has no .py suffix)."""
    loader = importlib.machinery.SourceFileLoader("game_kit_check_%d" % abs(hash(path)), path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


def verdict(check, folder):
    """The check's exit status and output for `folder`."""
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        status = check.main([folder])
    return status, output.getvalue()


def data_end(data):
    """The end of the furthest section data the section table names, or
    None when there is no section table to read."""
    try:
        header = struct.unpack_from("<I", data, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
        table = header + 24 + optional_size
        end = 0
        for index in range(sections):
            raw_size, raw_pointer = struct.unpack_from("<II", data, table + 40 * index + 16)
            if raw_size:
                end = max(end, raw_pointer + raw_size)
        return end
    except struct.error:
        return None


class Trial:
    """A copy of a good folder in which one image is replaced at will."""

    def __init__(self, folder, name):
        self.folder = tempfile.mkdtemp(prefix="check-fuzz-")
        for entry in os.listdir(folder):
            if os.path.isfile(os.path.join(folder, entry)):
                shutil.copy(os.path.join(folder, entry), self.folder)
        self.path = os.path.join(self.folder, name)
        with open(self.path, "rb") as file:
            self.original = file.read()

    def check(self, check, data):
        with open(self.path, "wb") as file:
            file.write(data)
        started = time.monotonic()
        status, output = verdict(check, self.folder)
        return status, output, time.monotonic() - started

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def system_import_names(data, is_system_dll):
    """The file ranges of the names of functions the image imports from
    system DLLs. A change there is for the loader to judge: without the
    system's own DLLs no check can know that DuplicateHandLe is not one of
    KERNEL32's functions."""
    image = pefile.PE(data=data)
    return [(symbol.name_offset, symbol.name_offset + len(symbol.name))
            for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", []) if is_system_dll(entry.dll.decode("latin-1"))
            for symbol in entry.imports if symbol.name and symbol.name_offset is not None]


class Tally:
    def __init__(self, sample=0, seed=0, original=None, is_system_dll=None):
        self.checked = self.accepted = self.certainly_wrong = self.unexpected = 0
        self.slowest = 0.0
        self.samples = []  # up to `sample` accepted images, drawn evenly from all, for the loader
        self.sample, self.rng = sample, random.Random(seed)
        self.original = original
        self.unjudged = system_import_names(original, is_system_dll) if original is not None else []
        self.left_to_the_loader = 0
        self.wrong = []    # (what, output) of the first certain wrong verdicts
        self.failures = []  # outputs of exits 3

    def add(self, what, data, status, output, seconds):
        self.checked += 1
        self.slowest = max(self.slowest, seconds)
        if status == 3:
            self.unexpected += 1
            self.failures.append("%s: %s" % (what, output.strip()))
        if status in (0, 2):
            self.accepted += 1
            end = data_end(data)
            if any(data[start:end] != self.original[start:end] for start, end in self.unjudged):
                self.left_to_the_loader += 1
                return
            # Reservoir sampling: each accepted image is kept with the same chance.
            if len(self.samples) < self.sample:
                self.samples.append(data)
            elif self.sample and self.rng.randrange(self.accepted - self.left_to_the_loader) < self.sample:
                self.samples[self.rng.randrange(self.sample)] = data
            if end is None or end > len(data):
                self.certainly_wrong += 1
                self.wrong.append("%s: %s" % (what, output.strip()))

    def __str__(self):
        return ("%d checked, %d accepted, %d of them cut inside section data, %d with a system function's "
                "name changed, %d exits 3, slowest %.2f s" % (self.checked, self.accepted, self.certainly_wrong,
                                                              self.left_to_the_loader, self.unexpected, self.slowest))


def truncation_sweep(check, folder, name, step=1):
    """Every `step`-th cut of the image, from nothing to all but one byte."""
    trial, tally = Trial(folder, name), Tally()
    try:
        for length in range(0, len(trial.original), step):
            data = trial.original[:length]
            tally.add("cut at %d" % length, data, *trial.check(check, data))
    finally:
        trial.close()
    return tally


INTERESTING = (0, 1, 0x7FFFFFF0, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x1000)


def mutate(original, rng):
    """One mutant of the image: a cut, a header or table field set to a
    value that breaks loaders, or a few flipped bits."""
    data = bytearray(original)
    header = struct.unpack_from("<I", data, 0x3C)[0]
    size_of_image = struct.unpack_from("<I", data, header + 24 + 56)[0]
    values = INTERESTING + (size_of_image, len(data), size_of_image - 4, rng.getrandbits(32))
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(data[:rng.randrange(len(data))])
    if kind in (1, 2):
        # A field of the headers (the first 1 KiB holds all of them).
        where = rng.randrange(0, min(len(data), 0x400) - 4) & ~(1 if kind == 1 else 3)
        if kind == 1:
            struct.pack_into("<H", data, where, rng.choice(values) & 0xFFFF)
        else:
            struct.pack_into("<I", data, where, rng.choice(values))
    elif kind == 3:
        # A field of a data directory's table: imports, exports, relocations.
        directory = rng.choice((0, 1, 5, 12, 13))
        address, length = struct.unpack_from("<II", data, header + 24 + 96 + 8 * directory)
        offset = file_offset(data, header, address)
        if offset is None or length < 4:
            return mutate(original, rng)
        where = min(offset + rng.randrange(length) & ~3, len(data) - 4)
        struct.pack_into("<I", data, where, rng.choice(values))
    else:
        for _ in range(rng.randrange(1, 9)):
            where = rng.randrange(len(data))
            data[where] ^= 1 << rng.randrange(8)
    return bytes(data)


def file_offset(data, header, address):
    sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
    table = header + 24 + optional_size
    for index in range(sections):
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", data, table + 40 * index + 8)
        if virtual_address <= address < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + address - virtual_address
    return None


def mutation_run(check, folder, name, count, seed, sample=0):
    """`count` mutants from the seed; `sample` of those accepted are kept."""
    trial, rng = Trial(folder, name), random.Random(seed)
    tally = Tally(sample, seed, trial.original, check.is_system_dll)
    try:
        for number in range(count):
            data = mutate(trial.original, rng)
            tally.add("mutant %d" % number, data, *trial.check(check, data))
    finally:
        trial.close()
    return tally


def main():
    check, folder, name = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    module = load_check(check)
    for title, tally in (("cuts", truncation_sweep(module, folder, name, step=16)),
                         ("mutants", mutation_run(module, folder, name, count, seed))):
        print("%s %s: %s" % (name, title, tally))
        for line in tally.wrong[:3] + tally.failures[:3]:
            print("  " + line[:300])


if __name__ == "__main__":
    main()
