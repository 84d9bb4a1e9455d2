#!/usr/bin/python3
"""Prints the size of game.exe, of each of its sections, of its code and of
its icon images, and the size of a copy signed with a throw-away certificate.

Usage: /usr/bin/python3 scripts/size_report.py path/to/game.exe

Exits 1 when the unsigned image is over the 16 KiB budget. The signature
comes on top of the budget: its size depends on the studio's certificate
chain (here one self-signed 2048-bit RSA certificate, SHA-256, no time stamp).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pefile

SCRIPTS = os.path.dirname(os.path.abspath(__file__))

RT_ICON = 3
RT_GROUP_ICON = 14
LIMIT = 16 * 1024


def resource_sizes(pe, type_id):
    """(id, bytes) of every resource of one type, all languages together."""
    sizes = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries:
        if entry.id != type_id:
            continue
        for item in entry.directory.entries:
            sizes.append((item.id, sum(leaf.data.struct.Size for leaf in item.directory.entries)))
    return sizes


def signed_size(path):
    """The size of a copy of `path` signed by scripts/sign.sh, or None with a
    message when signing was not possible."""
    with tempfile.TemporaryDirectory() as folder:
        certificate = os.path.join(folder, "certificate")
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy(path, copy)
        try:
            subprocess.run(["bash", os.path.join(SCRIPTS, "make_test_certificate.sh"), certificate],
                           check=True, capture_output=True)
            subprocess.run(["bash", os.path.join(SCRIPTS, "sign.sh"),
                            "--pkcs12", os.path.join(certificate, "studio.p12"),
                            "--password-file", os.path.join(certificate, "password.txt"), copy],
                           check=True, capture_output=True, text=True)
        except (OSError, subprocess.CalledProcessError) as error:
            print(f"signed: not measured ({getattr(error, 'stderr', None) or error})".rstrip())
            return None
        return os.path.getsize(copy)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    pe = pefile.PE(path)
    size = len(pe.__data__)
    print(f"{path}: {size} bytes ({'within' if size <= LIMIT else 'OVER'} the {LIMIT}-byte limit)")
    print(f"  headers  {pe.OPTIONAL_HEADER.SizeOfHeaders:6d} bytes in the file")
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("ascii", "replace")
        print(f"  {name:8s} {section.SizeOfRawData:6d} bytes in the file, {section.Misc_VirtualSize:6d} used")
    code = sum(s.Misc_VirtualSize for s in pe.sections if s.Characteristics & 0x20)  # IMAGE_SCN_CNT_CODE
    print(f"code: {code} bytes")
    icons = resource_sizes(pe, RT_ICON)
    groups = resource_sizes(pe, RT_GROUP_ICON)
    listed = ", ".join(f"id {icon_id}: {icon_size}" for icon_id, icon_size in icons)
    print(f"icon images: {sum(s for _, s in icons)} bytes ({listed}); icon group directory: "
          f"{sum(s for _, s in groups)} bytes")
    signed = signed_size(path)
    if signed is not None:
        print(f"signed with a throw-away certificate: {signed} bytes (the signature adds {signed - size})")
    return 0 if size <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
