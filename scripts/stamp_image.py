#!/usr/bin/python3
"""Gives a linked PE image a time stamp made from its own bytes, in place.

Usage: /usr/bin/python3 stamp_image.py path/to/image.dll

The time stamp in the file header is half of a build's identity: symbol
stores and crash-report readers tell builds of one image apart by it and the
image size. GNU ld can leave it 0 (the same for every build) and objcopy
writes the time it ran (a new one for every rebuild of the same source). So,
as lld-link's /Brepro does, the stamp becomes the first four bytes of the
SHA-256 of the image with its stamp and checksum zeroed: the same source
gives the same bytes, and any change to the code a different stamp. The
header checksum is recomputed when the linker filled it in. A second run
changes nothing.
"""
import hashlib
import struct
import sys

import pefile


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    pe = pefile.PE(path, fast_load=True)
    pe.FILE_HEADER.TimeDateStamp = 0
    checksum_filled = pe.OPTIONAL_HEADER.CheckSum != 0
    pe.OPTIONAL_HEADER.CheckSum = 0
    digest = hashlib.sha256(pe.write()).digest()
    # A stamp of 0 means "none" to some tools: keep it non-zero.
    pe.FILE_HEADER.TimeDateStamp = struct.unpack("<I", digest[:4])[0] or 1
    if checksum_filled:
        pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    data = pe.write()
    pe.close()
    with open(path, "wb") as image:
        image.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
