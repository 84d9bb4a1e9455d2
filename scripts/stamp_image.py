#!/usr/bin/python3
"""Gives a linked PE image its build identity, made from its own bytes, in
place: a time stamp and, given a debug file's name, a CodeView record.

Usage: /usr/bin/python3 stamp_image.py [--time-stamp-zero] path/to/image.dll [DEBUG_FILE_NAME]

The time stamp and size in the file header are the older half of a build's
identity; the CodeView (RSDS) record of the debug directory, a GUID, an age
and the name of the debug file, is what symbol stores, crash servers and
minidump readers match a module by. GNU ld can leave the stamp 0 (the same
for every build) and objcopy writes the time it ran (a new one for every
rebuild of the same source). So, as lld-link's /Brepro does, both come from
the SHA-256 of the image with the stamp, the checksum and the GUID zeroed:
the stamp is its first four bytes, the GUID the next sixteen, the age 1. The
same source gives the same bytes, and any change to the code another stamp
and another GUID.

DEBUG_FILE_NAME (a plain file name, "eh.dll.debug") goes into the record:
Wine's dbghelp faults on a record with an empty name, and a server looks the
symbols up by it. The record needs room: the section ld's --build-id adds
(.buildid, its own record there is replaced), or else the unused end of a
read-only data section's file data (game.exe has no room for a section of
its own). Without either, the script stops with a message and the image is
left as it was.

--time-stamp-zero leaves the header's time stamp 0 (game.exe's, in both
toolchains) and stamps only the CodeView record.

The header checksum is recomputed when the linker filled it in. A second
run changes nothing. Without the Python module pefile (under a Python other
than the system's, which is tried next) the image is left as linked, with a
message: as the kit's shipping check is skipped then.
"""
import hashlib
import os
import struct
import sys

try:
    import pefile
except ImportError:
    if os.environ.get("STAMP_IMAGE_REEXECUTED") != "1" and os.path.isfile("/usr/bin/python3") and \
            os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execve("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv,
                  dict(os.environ, STAMP_IMAGE_REEXECUTED="1"))
    print("stamp_image.py: skipped for %s: the Python module pefile is not installed, so the image has no "
          "build identity (pip install pefile, or on Debian apt-get install python3-pefile)"
          % (sys.argv[-1] if len(sys.argv) > 1 else "the image"))
    sys.exit(0)

DEBUG_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]
IMAGE_DEBUG_TYPE_CODEVIEW = 2
DIRECTORY_ENTRY_SIZE = 28   # IMAGE_DEBUG_DIRECTORY
RECORD_HEADER_SIZE = 24     # "RSDS", GUID, age
AGE = 1

IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_MEM_DISCARDABLE = 0x02000000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_READ = 0x40000000
IMAGE_SCN_MEM_WRITE = 0x80000000


class StampError(Exception):
    pass


def record_place(pe, needed):
    """(section, RVA) where a debug directory entry and its record of
    `needed` bytes in all go."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DEBUG_DIRECTORY]
    if directory.Size:
        # One entry, ld's own (in .buildid) or one this script wrote before:
        # it is rewritten where it is. Anything else came from another tool.
        section = pe.get_section_by_rva(directory.VirtualAddress)
        if directory.Size != DIRECTORY_ENTRY_SIZE or section is None:
            raise StampError("it already has a debug directory of %d bytes that is not one this build writes"
                             % directory.Size)
        if section.VirtualAddress + section.SizeOfRawData < directory.VirtualAddress + needed:
            raise StampError("its debug directory's section %s has no room for a record of %d bytes"
                             % (section_name(section), needed))
        return section, directory.VirtualAddress
    for section in pe.sections:
        flags = section.Characteristics
        if section_name(section) in (".rsrc", ".reloc") or flags & (
                IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_DISCARDABLE) or \
                (flags & (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ)) != \
                (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ):
            continue
        start = section.VirtualAddress + (section.Misc_VirtualSize + 3) // 4 * 4
        if start + needed <= section.VirtualAddress + section.SizeOfRawData:
            return section, start
    raise StampError("no room for a CodeView record of %d bytes: no .buildid section (link with "
                     "-Wl,--build-id) and no read-only data section with that much unused" % needed)


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def stamp(path, debug_file=None, time_stamp_zero=False):
    pe = pefile.PE(path, fast_load=True)
    checksum_filled = pe.OPTIONAL_HEADER.CheckSum != 0
    pe.FILE_HEADER.TimeDateStamp = 0
    pe.OPTIONAL_HEADER.CheckSum = 0
    guid_offset = entry_offset = None
    if debug_file is not None:
        name = debug_file.encode("utf-8") + b"\0"
        if not debug_file or "/" in debug_file or "\\" in debug_file or b"\0" in name[:-1]:
            raise StampError("the debug file's name must be a plain file name, not %r" % debug_file)
        needed = DIRECTORY_ENTRY_SIZE + RECORD_HEADER_SIZE + len(name)
        section, rva = record_place(pe, needed)
        entry_offset = pe.get_offset_from_rva(rva)
        record_offset = entry_offset + DIRECTORY_ENTRY_SIZE
        guid_offset = record_offset + 4
        entry = struct.pack("<IIHHIIII", 0, 0, 0, 0, IMAGE_DEBUG_TYPE_CODEVIEW, RECORD_HEADER_SIZE + len(name),
                            rva + DIRECTORY_ENTRY_SIZE, record_offset)
        record = b"RSDS" + bytes(16) + struct.pack("<I", AGE) + name
        # What the section held after the place (ld's own record, or a
        # longer name written before) is cleared.
        previous = section.Misc_VirtualSize
        used = rva + needed - section.VirtualAddress
        clear = max(0, min(previous, section.SizeOfRawData) - used)
        pe.set_bytes_at_offset(entry_offset, entry + record + bytes(clear))
        section.Misc_VirtualSize = max(previous, used)
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DEBUG_DIRECTORY]
        directory.VirtualAddress, directory.Size = rva, DIRECTORY_ENTRY_SIZE
    digest = hashlib.sha256(pe.write()).digest()
    # A stamp of 0 means "none" to some tools: keep it non-zero.
    time_stamp = 0 if time_stamp_zero else struct.unpack("<I", digest[:4])[0] or 1
    pe.FILE_HEADER.TimeDateStamp = time_stamp
    if guid_offset is not None:
        pe.set_bytes_at_offset(entry_offset + 4, struct.pack("<I", time_stamp))
        pe.set_bytes_at_offset(guid_offset, digest[4:20])
    if checksum_filled:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    data = pe.write()
    pe.close()
    with open(path, "wb") as image:
        image.write(data)


def main():
    arguments = sys.argv[1:]
    time_stamp_zero = arguments[:1] == ["--time-stamp-zero"]
    if time_stamp_zero:
        arguments = arguments[1:]
    if len(arguments) not in (1, 2):
        sys.exit(__doc__)
    try:
        stamp(arguments[0], arguments[1] if len(arguments) == 2 else None, time_stamp_zero)
    except (StampError, pefile.PEFormatError, OSError) as error:
        sys.exit("stamp_image.py: %s: %s" % (arguments[0], error))
    return 0


if __name__ == "__main__":
    sys.exit(main())
