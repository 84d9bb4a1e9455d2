#!/usr/bin/python3
"""Static checks of the finished game.exe, and of the header profile of every
image that ships or stands for one.

Usage: /usr/bin/python3 check_executable.py [--entry-realigns-stack] --debug-file NAME path/to/game.exe
       /usr/bin/python3 check_executable.py --profile IMAGE...

--debug-file NAME: the debug file the build identity (the CodeView record)
must name: game.pdb from lld-link, game.exe itself from MinGW-w64, where
game.exe ships stripped and has no debug file.

--entry-realigns-stack: the build's compiler assumes a 16-byte aligned stack
(GCC), so the entry point, which the system enters with 4-byte alignment
only, must align it before it calls anything.

Reads the executable with pefile and checks what the build promises about it:
a 32-bit GUI program with one header profile whatever the toolchain (ASLR,
DEP, no SEH, terminal-server aware, Windows 6.0, read-only resources), no C or
C++ run-time behind it, only the four DLLs it really uses, one icon group of
three classic BMP icons, a build identity (a CodeView record), and no time
stamps that would make two builds of the same source differ. (Its
size is measured by scripts/size_report.py, not checked here.)

--profile checks only the header profile of each IMAGE (game.exe, eh.dll,
crash-handler.exe, a game library): ASLR with its relocations, DEP, no SEH
handlers (NO_SEH, and then no code that registers one) or only the safe ones
of a SafeSEH table, terminal-server aware for a program and not for a DLL,
Windows 6.0 as operating-system and subsystem version, no section both
writable and executable, read-only resources. Each image is read twice: with
pefile, and with pev's pesec and readpe, an independent reader.

Prints one "ok: ..." or "FAIL: ..." line per check and exits 1 if any failed.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys

import pefile

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16

ICON_GROUP_ID = 1000
RUSSIAN = 0x0419  # LANGID 1049: LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA
ICON_SIZES = (48, 32, 16)

# The header profile of both builds. NO_SEH: the image has no exception
# handlers at all. No GUARD_CF: Control Flow Guard is not adopted.
DLL_CHARACTERISTICS = {
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
    "NO_SEH": 0x0400,
    "TERMINAL_SERVER_AWARE": 0x8000,
}
WINDOWS_VERSION = (6, 0)
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000

ALLOWED_DLLS = {"kernel32.dll", "user32.dll", "ole32.dll", "main.dll"}
# Paths go through the wide-character forms: the ANSI ones lose what the code
# page cannot hold.
KERNEL32_IMPORTS = {"ExitProcess", "FreeLibrary", "GetCommandLineA", "GetLastError", "GetModuleFileNameW",
                    "GetProcAddress", "GetProcessHeap", "HeapAlloc", "HeapFree", "LoadLibraryExW"}
RUNTIME_PREFIXES = ("msvcr", "msvcp", "libgcc", "libstdc++", "ucrt", "api-ms-", "vcruntime")

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Report:
    def __init__(self):
        self.failures = 0

    def check(self, name, passed, detail=""):
        if passed:
            print(f"ok: {name}")
        else:
            self.failures += 1
            print(f"FAIL: {name}" + (f" ({detail})" if detail else ""))
        return passed


def row_bytes(width, bits):
    """Bytes in one bitmap row: rows are padded to a multiple of 4 bytes."""
    return (width * bits + 31) // 32 * 4


def language_id(entry):
    return (entry.data.sublang << 10) | entry.data.lang


def check_headers(pe, report):
    report.check("machine is i386", pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
                 f"machine 0x{pe.FILE_HEADER.Machine:04x}")
    report.check("PE32 optional header (not PE32+)", pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE,
                 f"magic 0x{pe.OPTIONAL_HEADER.Magic:03x}")
    report.check("subsystem is Windows GUI",
                 pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
                 f"subsystem {pe.OPTIONAL_HEADER.Subsystem}")
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    others = flags & ~sum(DLL_CHARACTERISTICS.values())
    report.check("DllCharacteristics has no other flag", others == 0, f"also 0x{others:04x}")
    header = pe.OPTIONAL_HEADER
    report.check("entry point is set", pe.OPTIONAL_HEADER.AddressOfEntryPoint != 0)

    # A checksum is optional for a program, but one that is there must be
    # right: a step after the link that changes the image recomputes it.
    report.check("header checksum is 0 or correct", header.CheckSum in (0, pe.generate_checksum()),
                 f"0x{header.CheckSum:08x}, computed 0x{pe.generate_checksum():08x}")

    tls = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"]]
    report.check("no TLS directory", tls.VirtualAddress == 0 and tls.Size == 0,
                 f"directory at 0x{tls.VirtualAddress:x}, {tls.Size} bytes")

    report.check("header TimeDateStamp is 0", pe.FILE_HEADER.TimeDateStamp == 0,
                 f"0x{pe.FILE_HEADER.TimeDateStamp:08x}")


def profile_problems(pe, path):
    """What keeps the image at `path` (read into `pe`, data directories
    parsed) outside the header profile, in words; empty when nothing does."""
    problems = []
    header = pe.OPTIONAL_HEADER
    flags = header.DllCharacteristics
    program = not pe.is_dll()
    for flag_name in ("DYNAMIC_BASE", "NX_COMPAT"):
        if not flags & DLL_CHARACTERISTICS[flag_name]:
            problems.append(f"DllCharacteristics 0x{flags:04x} lacks {flag_name}")
    tsaware = flags & DLL_CHARACTERISTICS["TERMINAL_SERVER_AWARE"]
    if program and not tsaware:
        problems.append(f"DllCharacteristics 0x{flags:04x} lacks TERMINAL_SERVER_AWARE (a program)")
    if not program and tsaware:
        problems.append(f"DllCharacteristics 0x{flags:04x} has TERMINAL_SERVER_AWARE (a DLL)")

    # Without base relocations the loader cannot move the image, and
    # DYNAMIC_BASE is an empty promise.
    relocations = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    stripped = pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    if not relocations.VirtualAddress or not relocations.Size or stripped:
        problems.append(f"no relocations (directory at 0x{relocations.VirtualAddress:x}, {relocations.Size} "
                        f"bytes, RELOCS_STRIPPED {'set' if stripped else 'clear'})")

    # No exception handler the system could be made to call: none at all
    # (NO_SEH), or only those a SafeSEH table lists.
    if flags & DLL_CHARACTERISTICS["NO_SEH"]:
        registrations = seh_registrations(path)
        if registrations:
            problems.append("NO_SEH, but its code registers an exception handler: " + "; ".join(registrations[:3]))
    else:
        load_config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
        if not load_config or not getattr(load_config.struct, "SEHandlerTable", 0):
            problems.append(f"DllCharacteristics 0x{flags:04x} lacks NO_SEH and there is no SafeSEH table")

    for what, version in (("operating-system", (header.MajorOperatingSystemVersion,
                                                 header.MinorOperatingSystemVersion)),
                          ("subsystem", (header.MajorSubsystemVersion, header.MinorSubsystemVersion))):
        if version != WINDOWS_VERSION:
            problems.append(f"{what} version {version[0]}.{version[1]}, not "
                            f"{WINDOWS_VERSION[0]}.{WINDOWS_VERSION[1]}")

    # Nothing the loader maps may be both written and run, and the resources
    # (read through the system, never changed) are read-only.
    resources = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("ascii", "replace")
        flags = section.Characteristics
        if flags & IMAGE_SCN_MEM_WRITE and flags & IMAGE_SCN_MEM_EXECUTE:
            problems.append(f"section {name} is writable and executable (0x{flags:08x})")
        if resources.Size and section.contains_rva(resources.VirtualAddress) and flags & IMAGE_SCN_MEM_WRITE:
            problems.append(f"resource section {name} is writable (0x{flags:08x})")
    return problems


def seh_registrations(path):
    """The instructions of the image's code that store into fs:[0], the head
    of the thread's chain of exception registrations: the way x86 code
    registers an SEH handler."""
    objdump = shutil.which("i686-w64-mingw32-objdump") or "objdump"
    listing = subprocess.run([objdump, "-d", path], capture_output=True, text=True, timeout=120,
                             check=True).stdout
    return [line.strip() for line in listing.splitlines() if re.search(r",%fs:0x0\s*$", line)]


def pev_problems(pe, path):
    """The same profile as pev's pesec and readpe see it: where they disagree
    with what it should be. (pesec's "SEH: no" means NO_SEH.)"""
    problems = []
    pesec = json.loads(subprocess.run(["pesec", "-f", "json", path], capture_output=True, text=True,
                                      timeout=60, check=True).stdout)
    no_seh = bool(pe.OPTIONAL_HEADER.DllCharacteristics & DLL_CHARACTERISTICS["NO_SEH"])
    for key, wanted in (("ASLR", "yes"), ("DEP/NX", "yes"), ("SEH", "no" if no_seh else "yes")):
        if pesec.get(key) != wanted:
            problems.append(f"pesec says {key}: {pesec.get(key)}, not {wanted}")
    optional = json.loads(subprocess.run(["readpe", "-h", "optional", "-f", "json", path], capture_output=True,
                                         text=True, timeout=60, check=True).stdout)["Optional/Image header"]
    names = set(optional.get("DLL characteristics names", []))
    wanted = {"IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT"}
    if not pe.is_dll():
        wanted.add("IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE")
    if not wanted <= names:
        problems.append("readpe lacks " + ", ".join(sorted(wanted - names)))
    for what in ("OS", "subsystem"):
        version = (optional.get(f"Major version of {'required OS' if what == 'OS' else what}"),
                   optional.get(f"Minor version of {'required OS' if what == 'OS' else what}"))
        if version != ("6", "0"):
            problems.append(f"readpe gives the {what} version as {version}")
    return problems


def codeview_record(pe):
    """(GUID bytes, age, debug file name) of the image's one CodeView (RSDS)
    record, or the reason there is none."""
    entries = [entry for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])
               if entry.struct.Type == pefile.DEBUG_TYPE["IMAGE_DEBUG_TYPE_CODEVIEW"]]
    if len(entries) != 1:
        return f"{len(entries)} CodeView debug directory entries, not 1"
    record = pe.get_data(entries[0].struct.AddressOfRawData, entries[0].struct.SizeOfData)
    if len(record) < 25 or record[:4] != b"RSDS" or not record.endswith(b"\0"):
        return f"not an RSDS record ending in a name: {record[:32]!r}"
    guid, age = record[4:20], struct.unpack_from("<I", record, 20)[0]
    return guid, age, record[24:-1].decode("utf-8", "replace")


def check_identity(pe, report, debug_file):
    """The build identity: one CodeView record, a GUID that is not zero, an
    age, and the debug file's name (never empty: Wine's dbghelp faults on
    that)."""
    record = codeview_record(pe)
    if not report.check("one CodeView (RSDS) record", not isinstance(record, str), record):
        return
    guid, age, name = record
    report.check("CodeView GUID is not zero and age is 1", any(guid) and age == 1, f"{guid.hex()}, age {age}")
    report.check(f"CodeView record names {debug_file}", name == debug_file, repr(name))


def check_profile(pe, report, path):
    name = path
    problems = profile_problems(pe, path)
    report.check(f"{name} has the header profile", not problems, "; ".join(problems))
    problems = pev_problems(pe, path)
    report.check(f"{name} has the header profile as pesec and readpe read it", not problems, "; ".join(problems))


def check_imports(pe, report):
    modules = list(getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    modules += getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
    names = [module.dll.decode("ascii", "replace") for module in modules]
    lowered = {name.lower() for name in names}

    report.check("imports only from KERNEL32.dll, USER32.dll, ole32.dll, Main.dll", lowered <= ALLOWED_DLLS,
                 "unexpected: " + ", ".join(sorted(name for name in names if name.lower() not in ALLOWED_DLLS)))
    report.check("imports from each of KERNEL32.dll, USER32.dll, ole32.dll, Main.dll", ALLOWED_DLLS <= lowered,
                 "missing: " + ", ".join(sorted(ALLOWED_DLLS - lowered)))
    runtime = [name for name in names if name.lower().startswith(RUNTIME_PREFIXES)]
    report.check("no C or C++ run-time DLL imported", not runtime, ", ".join(runtime))

    from_main = [entry for module in modules if module.dll.decode("ascii", "replace").lower() == "main.dll"
                 for entry in module.imports]
    imported = [entry.name.decode("ascii", "replace") if entry.name else f"ordinal {entry.ordinal}"
                for entry in from_main]
    report.check("Main.dll provides only runGame, by name", imported == ["runGame"], ", ".join(imported) or "nothing")

    from_kernel32 = {entry.name.decode("ascii", "replace") if entry.name else f"ordinal {entry.ordinal}"
                     for module in modules if module.dll.decode("ascii", "replace").lower() == "kernel32.dll"
                     for entry in module.imports}
    report.check("KERNEL32.dll provides exactly " + ", ".join(sorted(KERNEL32_IMPORTS)),
                 from_kernel32 == KERNEL32_IMPORTS,
                 "missing: " + (", ".join(sorted(KERNEL32_IMPORTS - from_kernel32)) or "none") +
                 "; unexpected: " + (", ".join(sorted(from_kernel32 - KERNEL32_IMPORTS)) or "none"))


def resource_directories(directory):
    """Every directory table in the resource tree, root first."""
    yield directory.struct
    for entry in directory.entries:
        if hasattr(entry, "directory"):
            yield from resource_directories(entry.directory)


def single_language(entry):
    """The one language leaf under a named resource, or None if there isn't exactly one."""
    leaves = entry.directory.entries
    return leaves[0] if len(leaves) == 1 and hasattr(leaves[0], "data") else None


def check_icon_image(pe, report, image_entry, width, height, group_bit_count, group_byte_count):
    label = f"icon {width}x{height} (RT_ICON {image_entry.id})"
    leaf = single_language(image_entry)
    if not report.check(f"{label} has one language, 1049", leaf is not None and language_id(leaf) == RUSSIAN,
                        ", ".join(str(language_id(x)) for x in image_entry.directory.entries)):
        return
    data = pe.get_data(leaf.data.struct.OffsetToData, leaf.data.struct.Size)

    if not report.check(f"{label} is a BMP, not a PNG",
                        not data.startswith(PNG_SIGNATURE) and len(data) >= 40
                        and struct.unpack_from("<I", data)[0] == 40,
                        f"starts with {data[:8].hex()}"):
        return
    (_, bi_width, bi_height, planes, bit_count, compression,
     _, _, _, colours_used, _) = struct.unpack_from("<IiiHHIIiiII", data)
    report.check(f"{label} header: {width} wide, {2 * height} high (colour + mask), 24-bit, uncompressed",
                 (bi_width, bi_height, planes, bit_count, compression, colours_used)
                 == (width, 2 * height, 1, 24, 0, 0),
                 f"width {bi_width}, height {bi_height}, planes {planes}, bits {bit_count}, "
                 f"compression {compression}, colours used {colours_used}")
    report.check(f"{label} group entry says 24-bit", group_bit_count == 24, f"{group_bit_count} bits")

    expected = 40 + height * row_bytes(width, 24) + height * row_bytes(width, 1)
    report.check(f"{label} holds {expected} bytes: header, 24-bit colour and 1-bit mask rows",
                 len(data) == expected and group_byte_count == expected,
                 f"resource {len(data)} bytes, group entry says {group_byte_count}")


def check_resources(pe, report):
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if not report.check("resource directory present", root is not None):
        return

    report.check("resource directory TimeDateStamps are 0",
                 all(table.TimeDateStamp == 0 for table in resource_directories(root)),
                 ", ".join(f"0x{t.TimeDateStamp:08x}" for t in resource_directories(root) if t.TimeDateStamp))

    types = {entry.id if entry.name is None else str(entry.name): entry for entry in root.entries}
    report.check("no RT_VERSION resource", RT_VERSION not in types)
    report.check("resource types are exactly RT_GROUP_ICON and RT_ICON",
                 sorted(types, key=str) == sorted([RT_ICON, RT_GROUP_ICON], key=str) and len(root.entries) == 2,
                 "types: " + ", ".join(str(t) for t in types))
    if RT_GROUP_ICON not in types or RT_ICON not in types:
        return

    groups = types[RT_GROUP_ICON].directory.entries
    if not report.check("one icon group, id 1000", len(groups) == 1 and groups[0].id == ICON_GROUP_ID
                        and groups[0].name is None,
                        "ids: " + ", ".join(str(g.id if g.name is None else g.name) for g in groups)):
        return
    group_leaf = single_language(groups[0])
    if not report.check("icon group has one language, 1049",
                        group_leaf is not None and language_id(group_leaf) == RUSSIAN,
                        ", ".join(str(language_id(x)) for x in groups[0].directory.entries)):
        return

    group = pe.get_data(group_leaf.data.struct.OffsetToData, group_leaf.data.struct.Size)
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if not report.check("icon group header: an icon directory of 3 images, sized to match",
                        (reserved, kind, count) == (0, 1, 3) and len(group) == 6 + 14 * count,
                        f"reserved {reserved}, type {kind}, count {count}, {len(group)} bytes"):
        return
    # GRPICONDIRENTRY: width, height, colours, reserved, planes, bit count, bytes, id.
    listed = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    sizes = [(w or 256, h or 256) for w, h, *_ in listed]
    report.check("icon group lists 48x48, 32x32 and 16x16", sorted(sizes) == sorted((s, s) for s in ICON_SIZES),
                 ", ".join(f"{w}x{h}" for w, h in sizes))

    images = {entry.id: entry for entry in types[RT_ICON].directory.entries}
    listed_ids = sorted(entry[7] for entry in listed)
    report.check("exactly three RT_ICON images, the ones the group lists",
                 len(types[RT_ICON].directory.entries) == 3 and sorted(images) == listed_ids,
                 f"RT_ICON ids {sorted(images, key=str)}, group lists {listed_ids}")
    for (width, height, _, _, _, bit_count, byte_count, image_id), (w, h) in zip(listed, sizes):
        if image_id in images:
            check_icon_image(pe, report, images[image_id], w, h, bit_count, byte_count)


def check_entry(pe, report, path):
    """The entry point aligns the stack to 16 bytes (an `and esp` with a
    mask that clears at least the low four bits) before its first call: code
    GCC compiles, the launcher's and a game library's SSE code alike, relies
    on that alignment, and the system guarantees only 4 bytes."""
    objdump = shutil.which("i686-w64-mingw32-objdump") or "objdump"
    entry = pe.OPTIONAL_HEADER.ImageBase + pe.OPTIONAL_HEADER.AddressOfEntryPoint
    listing = subprocess.run([objdump, "-d", "--start-address=0x%x" % entry, "--stop-address=0x%x" % (entry + 64),
                              path], capture_output=True, text=True, timeout=60, check=True).stdout
    instructions = [line.split("\t")[2].strip() for line in listing.splitlines() if line.count("\t") >= 2]
    aligned = False
    for instruction in instructions:
        if instruction.startswith("call"):
            break
        mask = re.fullmatch(r"and\s+\$0x([0-9a-f]+),%esp", instruction)
        if mask and int(mask.group(1), 16) >= 0x80000000 and int(mask.group(1), 16) & 0xF == 0:
            aligned = True
            break
    report.check("entry point aligns the stack to 16 bytes before its first call", aligned,
                 "; ".join(instructions[:8]))


def read_image(path, report):
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories()
    except (OSError, pefile.PEFormatError) as error:
        report.check(f"{path} is a readable PE file", False, str(error))
        return None
    return pe


def run_parts(parts, pe, report):
    for part in parts:
        try:
            part(pe, report)
        except Exception as error:  # a malformed structure is a failure, not a crash
            report.check(f"{getattr(part, '__name__', 'check')} ran to the end", False,
                         f"{type(error).__name__}: {error}")


def main():
    arguments = sys.argv[1:]
    report = Report()
    if arguments[:1] == ["--profile"]:
        if len(arguments) < 2:
            print("usage: check_executable.py --profile IMAGE...", file=sys.stderr)
            return 2
        for path in arguments[1:]:
            pe = read_image(path, report)
            if pe is not None:
                run_parts([lambda pe, report: check_profile(pe, report, path)], pe, report)
    else:
        realigns = arguments[:1] == ["--entry-realigns-stack"]
        if realigns:
            arguments = arguments[1:]
        if len(arguments) != 3 or arguments[0] != "--debug-file":
            print("usage: check_executable.py [--entry-realigns-stack] --debug-file NAME path/to/game.exe",
                  file=sys.stderr)
            return 2
        debug_file, path = arguments[1], arguments[2]
        pe = read_image(path, report)
        if pe is None:
            return 1
        parts = [check_headers, lambda pe, report: check_profile(pe, report, path), check_imports,
                 check_resources, lambda pe, report: check_identity(pe, report, debug_file)]
        if realigns:
            parts.append(lambda pe, report: check_entry(pe, report, path))
        run_parts(parts, pe, report)
    print(f"{report.failures} checks failed" if report.failures else "all checks passed")
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
