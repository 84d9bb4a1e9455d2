#!/usr/bin/python3
"""Makes the resource section of a linked PE image read-only, in place.

Usage: /usr/bin/python3 make_resources_read_only.py path/to/image.exe

GNU ld always gives a section named .rsrc the write bit, whatever its input
sections say, and objcopy, writing through the same library, puts it back:
so the MinGW-w64 build clears it after the link. The header checksum is
recomputed when the linker filled it in, and left 0 when it did not. The
result depends only on the input bytes, so rebuilds stay byte-identical;
a second run changes nothing.
"""
import sys

import pefile

IMAGE_SCN_MEM_WRITE = 0x80000000


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    pe = pefile.PE(path, fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    section = pe.get_section_by_rva(directory.VirtualAddress) if directory.Size else None
    if section is None:
        return 0  # no resources: nothing to make read-only
    if not section.Characteristics & IMAGE_SCN_MEM_WRITE:
        return 0
    section.Characteristics &= ~IMAGE_SCN_MEM_WRITE
    if pe.OPTIONAL_HEADER.CheckSum != 0:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    data = pe.write()
    pe.close()
    with open(path, "wb") as image:
        image.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
