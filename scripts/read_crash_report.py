#!/usr/bin/python3
"""Prints a crash report of the kit's eh.dll: its summary and the crashing
thread's stack with function names and source lines.

    read_crash_report.py STACKWALK REPORT.dmp [BUILD_FOLDER_OR_IMAGE ...]

The minidump is read by breakpad's tools: minidump_stackwalk (in its
machine-readable form) walks the stacks, minidump_dump gives each module's
code identifier. Each frame's module is looked for among the given files and
folders by file name and code identifier (time stamp and size of the image),
and the frame's address is handed to llvm-symbolizer-14, which reads DWARF
from MinGW images and, for MSVC ones, the PDB the image names.
"""
import collections
import hashlib
import os
import subprocess
import sys

import pefile

SYMBOLIZER = "llvm-symbolizer-14"
DEMANGLER = "llvm-cxxfilt-14"

Frame = collections.namedtuple("Frame", "index module offset")
Module = collections.namedtuple("Module", "name base size")


def walk(stackwalk, dump):
    """The crash reason, address, crashing thread's frames and modules."""
    completed = subprocess.run([stackwalk, "-m", dump], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               check=True, timeout=120)
    crash = None
    modules = {}
    threads = collections.defaultdict(list)
    for line in completed.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split("|")
        if fields[0] == "Crash" and len(fields) >= 4:
            crash = fields[1:4]
        elif fields[0] == "Module" and len(fields) >= 7:
            base, end = int(fields[5], 16), int(fields[6], 16)
            modules[fields[1].lower()] = Module(fields[1], base, end - base + 1)
        elif fields[0].isdigit() and len(fields) >= 7:
            offset = int(fields[6], 16) if fields[6] else 0
            threads[int(fields[0])].append(Frame(int(fields[1]), fields[2], offset))
    if crash is None:
        raise SystemExit("%s: the stack walker found no exception in it" % dump)
    thread = int(crash[2]) if crash[2].isdigit() else 0
    return crash, threads.get(thread, []), modules


def code_identifiers(dump_tool, dump):
    """Module file name (lower case) -> its code identifier as breakpad
    writes it: the image's time stamp (8 hex digits) and size."""
    completed = subprocess.run([dump_tool, dump], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    identifiers = {}
    name = None
    for line in completed.stdout.decode("utf-8", "replace").splitlines():
        field = line.strip()
        if field.startswith("(code_file)"):
            name = field.split("=", 1)[1].strip().strip('"').replace("/", "\\").rsplit("\\", 1)[-1].lower()
        elif field.startswith("(code_identifier)") and name is not None:
            identifiers.setdefault(name, field.split("=", 1)[1].strip().strip('"').upper())
            name = None
    return identifiers


def candidate_files(places):
    for place in places:
        if os.path.isdir(place):
            for folder, _, files in os.walk(place):
                for name in files:
                    yield os.path.join(folder, name)
        elif os.path.isfile(place):
            yield place


def find_images(places, modules, identifiers):
    """Module name -> (file with its debug information, preferred image base)
    for every module of the dump found among `places`: the same file name and
    the same code identifier (time stamp and size), or the same size when the
    dump has no identifier. A stripped image's DWARF is read from
    <image>.debug when that file is beside it."""
    found = {}
    first = {}  # module name -> the first matching image file and its sections' digest
    for path in candidate_files(places):
        key = os.path.basename(path).lower()
        module = modules.get(key)
        if module is None or not key.endswith((".dll", ".exe")):
            continue
        try:
            image = pefile.PE(path, fast_load=True)
        except pefile.PEFormatError:
            continue
        header = image.OPTIONAL_HEADER
        identifier = "%08X%X" % (image.FILE_HEADER.TimeDateStamp, header.SizeOfImage)
        if identifiers.get(key, identifier) != identifier or header.SizeOfImage != module.size:
            continue
        sections = hashlib.sha256(b"".join(section.get_data() for section in image.sections)).digest()
        if key in found:
            # A copy of the same image (a build folder holds the image and the
            # copies its runs made, signed or not) says nothing new. Two
            # different images linked in the same second with the same size:
            # the dump cannot tell them apart, so name the folders precisely.
            if sections != first[key][1]:
                print("(%s matches both %s and %s; the first is used)" % (module.name, first[key][0], path))
            elif found[key][0] == first[key][0] and os.path.isfile(path + ".debug"):
                found[key] = (path + ".debug", header.ImageBase)  # a copy with its debug information
            continue
        first[key] = (path, sections)
        # A stripped image's debug information may sit beside it.
        debug_file = path + ".debug"
        found[key] = (debug_file if os.path.isfile(debug_file) else path, header.ImageBase)
    return found


def symbolize(image, addresses):
    """(function, "file:line") for each address, in the image's own terms."""
    path, _ = image
    command = [SYMBOLIZER, "--obj=" + path, "--functions=linkage", "--demangle", "--inlining=false"]
    completed = subprocess.run(command + ["0x%x" % address for address in addresses], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=120)
    blocks = [block.splitlines() for block in completed.stdout.decode("utf-8", "replace").strip().split("\n\n")]
    answers = []
    for block in blocks:
        function = block[0] if block and block[0] != "??" else None
        where = block[1] if len(block) > 1 and not block[1].startswith("??") else None
        if where is not None and where.count(":") >= 2:
            where = where.rsplit(":", 1)[0]  # no column
        answers.append((function, where))
    answers += [(None, None)] * (len(addresses) - len(answers))
    # The symbolizer demangles only the MSVC scheme for PE images; the
    # Itanium names of MinGW builds go through the demangler.
    mangled = [function for function, _ in answers if function is not None]
    if mangled:
        completed = subprocess.run([DEMANGLER], input="\n".join(mangled).encode(), stdout=subprocess.PIPE,
                                   timeout=120, check=True)
        plain = iter(completed.stdout.decode("utf-8", "replace").splitlines())
        answers = [(next(plain) if function is not None else None, where) for function, where in answers]
    return answers


def main():
    if len(sys.argv) < 3:
        raise SystemExit("usage: read-crash-report.sh REPORT.dmp [BUILD_FOLDER_OR_IMAGE ...]")
    stackwalk, dump, places = sys.argv[1], sys.argv[2], sys.argv[3:]
    dump_tool = os.path.join(os.path.dirname(stackwalk), "minidump_dump")
    if not os.path.isfile(dump):
        raise SystemExit("%s: no such file" % dump)

    summary = os.path.splitext(dump)[0] + ".txt"
    print("== summary (%s)" % summary)
    if os.path.exists(summary):
        with open(summary, "rb") as file:
            sys.stdout.write(file.read().decode("utf-8", "replace").replace("\r\n", "\n"))
    else:
        print("(no summary beside the minidump)")

    (reason, address, thread), frames, modules = walk(stackwalk, dump)
    print("== crashing thread (stack walker: %s at %s, thread %s)" % (reason, address, thread))
    images = find_images(places, modules, code_identifiers(dump_tool, dump))
    # A frame above the first is a return address: the call is the byte before.
    wanted = collections.defaultdict(list)
    for frame in frames:
        image = images.get(frame.module.lower())
        if image is not None:
            wanted[frame.module.lower()].append(image[1] + frame.offset - (1 if frame.index > 0 else 0))
    names = {}
    for key, addresses in wanted.items():
        for address, answer in zip(addresses, symbolize(images[key], addresses)):
            names[(key, address)] = answer
    repeated = 0
    for position, frame in enumerate(frames):
        # A deep recursion (a stack overflow) shows each repeated frame once.
        if position > 0 and frame[1:] == frames[position - 1][1:]:
            repeated += 1
            continue
        if repeated:
            print("    (the frame above %d more times)" % repeated)
            repeated = 0
        line = "#%-2d %s+0x%x" % (frame.index, frame.module, frame.offset) if frame.module else \
            "#%-2d 0x%x (in no module)" % (frame.index, frame.offset)
        image = images.get(frame.module.lower())
        if image is not None:
            function, where = names[(frame.module.lower(), image[1] + frame.offset - (1 if frame.index > 0 else 0))]
            if function is not None:
                line += "  " + function
            if where is not None:
                line += "  " + where
        print(line)
    if repeated:
        print("    (the frame above %d more times)" % repeated)
    unmatched = sorted({frame.module for frame in frames if frame.module and frame.module.lower() not in images})
    if unmatched:
        print("(no image given for: %s)" % ", ".join(unmatched))


if __name__ == "__main__":
    main()
