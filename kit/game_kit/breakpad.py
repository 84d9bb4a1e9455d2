"""Breakpad text symbols for the images of a symbol store.

A crash server (and any Breakpad stack walker) matches a module of a minidump
by the CodeView record its module list carries: the debug file's name and
its id (the GUID and age in hexadecimal). It looks the module's symbols up
as OUT/<debug file>/<ID>/<debug file less ".pdb">.sym, a text file of
records:

    MODULE windows x86 <ID> <debug file>
    INFO CODE_ID <TIMESTAMP><SIZEOFIMAGE> <image>
    FILE <n> <source path>
    INLINE_ORIGIN <n> <function>
    FUNC <rva> <size> <parameter size> <function>
    INLINE <depth> <call line> <call file> <origin> <rva> <size>...
    <rva> <size> <line> <file>                  (the function's lines)
    PUBLIC <rva> <parameter size> <export>
    STACK CFI INIT <rva> <size> <register>: <rule> ...
    STACK CFI <rva> <register>: <rule> ...

Addresses are relative to the image's base, numbers hexadecimal without
"0x" (lines and depths decimal).

Where the text comes from:
  MinGW-w64 images: the DWARF of <image>.debug, read with pyelftools
    (functions, their inlined calls, the line tables, .debug_frame), and
    the image's own .eh_frame (what unwinds a frame without a frame
    pointer).
  clang-cl images: the PDB, read with LLVM's llvm-pdbutil (functions, line
    tables, the code ranges of inlined calls) and llvm-symbolizer (which
    function, file and line each of those ranges is, inlined calls
    resolved). Both are LLVM 14's, the same project whose linker wrote the
    PDB. The PDB's frame data is not turned into STACK records: the kit's
    clang-cl builds keep frame pointers (/Oy-), which every walker follows.
  Both: PUBLIC records for the image's exports, read with pefile.
"""
import collections
import json
import os
import re
import struct
import subprocess
import tempfile

PDB_READER = "llvm-pdbutil-14"
SYMBOLIZER = "llvm-symbolizer-14"
DEMANGLER = "llvm-cxxfilt-14"
HELPER_SECONDS = 300

# DWARF's register numbers for i386 and the names Breakpad's x86 walker uses.
REGISTERS = {0: "$eax", 1: "$ecx", 2: "$edx", 3: "$ebx", 4: "$esp", 5: "$ebp", 6: "$esi", 7: "$edi"}
RETURN_ADDRESS = 8


class SymbolError(Exception):
    """An image whose symbols cannot be written, told in one line."""


# ---------------------------------------------------------------- the image

def section_name(image, section):
    """A section's name; GNU tools write a name longer than 8 characters
    (".debug_info") as "/N", an offset into the COFF string table."""
    name = section.Name.rstrip(b"\0")
    if not re.fullmatch(rb"/\d{1,7}", name):
        return name.decode("latin-1")
    header = image.FILE_HEADER
    table = header.PointerToSymbolTable + header.NumberOfSymbols * 18
    data = image.__data__
    start = table + int(name[1:])
    if header.PointerToSymbolTable == 0 or start >= len(data):
        return name.decode("latin-1")
    end = data.find(b"\0", start, start + 256)
    return bytes(data[start:end if end >= 0 else start + 256]).decode("latin-1")


Image = collections.namedtuple("Image", "base timestamp size codeview sections exports")


def read_image(path):
    """The parts of a PE image the symbols need: its base, time stamp and
    size, its CodeView record (ID, debug file name) or None, its sections
    {name: (rva, bytes)} and exports [(rva, name)]."""
    import pefile
    try:
        image = pefile.PE(path, fast_load=True)
        image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"],
                                                  pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    except (pefile.PEFormatError, OSError, struct.error, ValueError, AttributeError) as error:
        raise SymbolError("%s: not a PE image (%s)" % (path, error))
    try:
        if image.FILE_HEADER.Machine != 0x14C:
            raise SymbolError("%s: not a 32-bit x86 image" % path)
        codeview = None
        for entry in getattr(image, "DIRECTORY_ENTRY_DEBUG", []):
            data = getattr(entry, "entry", None)
            if data is not None and getattr(data, "CvSignature", b"") == b"RSDS":
                tail = bytes([data.Signature_Data4, data.Signature_Data5]) + bytes(data.Signature_Data6)
                # The age in small letters: the folder Breakpad's walker looks in.
                identifier = "%08X%04X%04X%s%x" % (data.Signature_Data1, data.Signature_Data2, data.Signature_Data3,
                                                    tail.hex().upper(), data.Age)
                name = data.PdbFileName.split(b"\0", 1)[0].decode("utf-8", "replace")
                # The record may name a full path; servers go by its last part.
                codeview = (identifier, re.split(r"[\\/]", name)[-1])
        sections = {}
        for section in image.sections:
            # The file's copy is padded to the file alignment: its virtual
            # size is where the section's bytes end.
            data = section.get_data()
            if 0 < section.Misc_VirtualSize < len(data):
                data = data[:section.Misc_VirtualSize]
            sections.setdefault(section_name(image, section), (section.VirtualAddress, data))
        exports = []
        for symbol in getattr(getattr(image, "DIRECTORY_ENTRY_EXPORT", None), "symbols", []):
            if symbol.name and symbol.address and not symbol.forwarder:
                exports.append((symbol.address, symbol.name.decode("utf-8", "replace")))
        return Image(image.OPTIONAL_HEADER.ImageBase, image.FILE_HEADER.TimeDateStamp,
                     image.OPTIONAL_HEADER.SizeOfImage, codeview, sections, sorted(exports))
    finally:
        image.close()


# ---------------------------------------------------------------- what the symbols hold

class Symbols:
    """What goes into one .sym file, gathered from either kind of debug
    information, then written in the format's order."""

    def __init__(self):
        self.files = {}              # path -> number
        self.origins = {}            # name -> number
        self.functions = []          # [rva, size, name, [(depth, line, file, origin, [(rva, size)])], [lines]]
        self.cfi = []                # (rva, size, [(rva, {register: rule})])

    def file(self, path):
        return self.files.setdefault(path, len(self.files))

    def origin(self, name):
        return self.origins.setdefault(name, len(self.origins))

    def text(self, image, code_file):
        identifier, debug_file = image.codeview
        out = ["MODULE windows x86 %s %s" % (identifier, debug_file),
               "INFO CODE_ID %08X%X %s" % (image.timestamp, image.size, code_file)]
        out += ["FILE %d %s" % (number, path) for path, number in sorted(self.files.items(), key=lambda i: i[1])]
        out += ["INLINE_ORIGIN %d %s" % (number, name)
                for name, number in sorted(self.origins.items(), key=lambda i: i[1])]
        taken = set()
        for rva, size, name, inlines, lines in sorted(self.functions, key=lambda f: (f[0], -f[1])):
            if size == 0 or rva in taken:
                continue  # one function an address: the walker takes the first it finds
            taken.add(rva)
            out.append("FUNC %x %x 0 %s" % (rva, size, name))
            for depth, line, file, origin, ranges in inlines:
                out.append("INLINE %d %d %d %d %s" % (depth, line, file, origin, " ".join(
                    "%x %x" % (start, length) for start, length in ranges)))
            out += ["%x %x %d %d" % line for line in joined_lines(lines)]
        out += ["PUBLIC %x 0 %s" % (rva, name) for rva, name in image.exports]
        for rva, size, rows in sorted(self.cfi):
            for position, (row_rva, rules) in enumerate(rows):
                text = " ".join("%s: %s" % (register, rules[register]) for register in
                                sorted(rules, key=lambda r: (r != ".cfa", r != ".ra", r)))
                out.append("STACK CFI INIT %x %x %s" % (rva, size, text) if position == 0 else
                           "STACK CFI %x %s" % (row_rva, text))
        return "\n".join(out) + "\n"


def joined_lines(lines):
    """Line records with each run of adjacent ones of one line and file made one."""
    out = []
    for address, size, line, file in sorted(lines):
        if out and out[-1][0] + out[-1][1] == address and out[-1][2:] == (line, file):
            out[-1] = (out[-1][0], out[-1][1] + size, line, file)
        else:
            out.append((address, size, line, file))
    return out


def clip_lines(rows, start, end):
    """The (address, size, line, file) rows inside [start, end), cut to it."""
    out = []
    for address, size, line, file in rows:
        low, high = max(address, start), min(address + size, end)
        if low < high:
            out.append((low, high - low, line, file))
    return out


def demangled(names):
    """{mangled: plain} for the Itanium names among `names`."""
    mangled = sorted({name for name in names if name.startswith("_Z")})
    if not mangled:
        return {}
    completed = subprocess.run([DEMANGLER], input="\n".join(mangled).encode(), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=HELPER_SECONDS, check=False)
    return dict(zip(mangled, completed.stdout.decode("utf-8", "replace").splitlines()))


# ---------------------------------------------------------------- DWARF (MinGW-w64)

def dwarf_info(sections, base):
    """pyelftools' reader over the DWARF sections of a PE file."""
    import io
    from elftools.dwarf.dwarfinfo import DWARFInfo, DebugSectionDescriptor, DwarfConfig

    def descriptor(name):
        if name not in sections:
            return None
        rva, data = sections[name]
        return DebugSectionDescriptor(io.BytesIO(data), name, None, len(data), base + rva)

    names = ["info", "aranges", "abbrev", "frame", None, "str", "loc", "ranges", "line", "pubtypes", "pubnames",
             "addr", "str_offsets", "line_str", "loclists", "rnglists", "sup", None]
    parts = [descriptor(".debug_" + name) if name else None for name in names]
    parts[4] = descriptor(".eh_frame")
    return DWARFInfo(DwarfConfig(little_endian=True, machine_arch="x86", default_address_size=4), *parts)


def die_ranges(die, dwarf, cu_base):
    """A DIE's code as [(start, end)] addresses."""
    attributes = die.attributes
    if "DW_AT_low_pc" in attributes and "DW_AT_high_pc" in attributes:
        low = attributes["DW_AT_low_pc"].value
        high = attributes["DW_AT_high_pc"]
        end = low + high.value if high.form.startswith("DW_FORM_data") or high.form == "DW_FORM_implicit_const" \
            else high.value
        return [(low, end)] if end > low else []
    if "DW_AT_ranges" in attributes:
        ranges = dwarf.range_lists()
        if ranges is None:
            return []
        out, base = [], cu_base
        # The unit says which section and form its lists are in: DWARF 4's
        # .debug_ranges or DWARF 5's .debug_rnglists (one image holds both
        # when its parts were compiled apart).
        entries = ranges.get_range_list_at_offset(attributes["DW_AT_ranges"].value, cu=die.cu)
        for entry in entries:
            kind = type(entry).__name__
            if kind == "BaseAddressEntry":
                base = entry.base_address
            elif getattr(entry, "is_absolute", False):
                out.append((entry.begin_offset, entry.end_offset))
            elif hasattr(entry, "begin_offset"):
                out.append((base + entry.begin_offset, base + entry.end_offset))
        return [(start, end) for start, end in out if end > start]
    return []


def die_name(die, depth=0):
    """(linkage name or None, plain qualified name) of a function DIE,
    following the declaration it completes and its abstract origin."""
    attributes = die.attributes
    for key in ("DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
        if key in attributes:
            return attributes[key].value.decode("utf-8", "replace"), None
    if depth < 4:
        for key in ("DW_AT_specification", "DW_AT_abstract_origin"):
            if key in attributes:
                linkage, plain = die_name(die.get_DIE_from_attribute(key), depth + 1)
                if linkage or plain:
                    return linkage, plain
    if "DW_AT_name" not in attributes:
        return None, None
    parts = [attributes["DW_AT_name"].value.decode("utf-8", "replace")]
    parent = die.get_parent()
    while parent is not None and parent.tag in ("DW_TAG_namespace", "DW_TAG_class_type", "DW_TAG_structure_type"):
        name = parent.attributes.get("DW_AT_name")
        parts.insert(0, name.value.decode("utf-8", "replace") if name else "(anonymous namespace)")
        parent = parent.get_parent()
    return None, "::".join(parts)


def line_program_files(dwarf, cu, program):
    """The line program's file table as full paths, indexed as the program
    and DW_AT_call_file index it (from 1 before DWARF 5, from 0 since)."""
    top = cu.get_top_DIE()
    comp_dir = top.attributes["DW_AT_comp_dir"].value.decode("utf-8", "replace") \
        if "DW_AT_comp_dir" in top.attributes else ""
    directories = [entry.decode("utf-8", "replace") if isinstance(entry, bytes) else
                   entry.DW_LNCT_path.decode("utf-8", "replace") for entry in program["include_directory"]]
    version = program["version"]
    files = {}
    for index, entry in enumerate(program["file_entry"]):
        name = entry.name.decode("utf-8", "replace")
        directory_index = entry.dir_index
        if version >= 5:
            directory = directories[directory_index] if directory_index < len(directories) else ""
        else:
            directory = directories[directory_index - 1] if 0 < directory_index <= len(directories) else comp_dir
        path = name if name.startswith("/") or re.match(r"[A-Za-z]:[\\/]", name) else \
            os.path.join(directory, name) if directory else name
        if not (path.startswith("/") or re.match(r"[A-Za-z]:[\\/]", path)) and comp_dir:
            path = os.path.join(comp_dir, path)
        files[index if version >= 5 else index + 1] = os.path.normpath(path) if path.startswith("/") else path
    return files


def from_dwarf(symbols, image, debug_sections):
    base = image.base
    dwarf = dwarf_info(debug_sections, base)
    functions = []   # (start, end, linkage, plain, [(depth, call line, call file path, linkage, plain, ranges)])
    rows = []        # (address, size, line, file path)
    for cu in dwarf.iter_CUs():
        top = cu.get_top_DIE()
        cu_base = top.attributes["DW_AT_low_pc"].value if "DW_AT_low_pc" in top.attributes else 0
        program = dwarf.line_program_for_CU(cu)
        files = line_program_files(dwarf, cu, program) if program is not None else {}
        if program is not None:
            previous = None
            for entry in program.get_entries():
                state = entry.state
                if state is None:
                    continue
                if previous is not None and state.address > previous.address:
                    rows.append((previous.address, state.address - previous.address, previous.line,
                                 files.get(previous.file, "?")))
                previous = None if state.end_sequence else state

        def inlined(die, depth):
            found = []
            for child in die.iter_children():
                if child.tag == "DW_TAG_inlined_subroutine":
                    linkage, plain = die_name(child)
                    call_file = child.attributes.get("DW_AT_call_file")
                    call_line = child.attributes.get("DW_AT_call_line")
                    ranges = die_ranges(child, dwarf, cu_base)
                    if ranges:
                        found.append((depth, call_line.value if call_line else 0,
                                      files.get(call_file.value, "?") if call_file else "?", linkage, plain, ranges))
                    found += inlined(child, depth + 1)
                elif child.tag == "DW_TAG_lexical_block":
                    found += inlined(child, depth)
            return found

        def walk(die):
            for child in die.iter_children():
                if child.tag == "DW_TAG_subprogram":
                    ranges = die_ranges(child, dwarf, cu_base)
                    if ranges:
                        linkage, plain = die_name(child)
                        calls = inlined(child, 0)
                        for start, end in ranges:
                            functions.append((start, end, linkage, plain, calls))
                elif child.tag in ("DW_TAG_namespace", "DW_TAG_class_type", "DW_TAG_structure_type"):
                    walk(child)
        walk(top)

    plain_names = demangled([f[2] for f in functions if f[2]] +
                            [call[3] for f in functions for call in f[4] if call[3]])

    def name_of(linkage, plain):
        if linkage:
            return plain_names.get(linkage, linkage)
        return plain or "<name omitted>"

    rows.sort()
    for start, end, linkage, plain, calls in functions:
        if not base <= start < end:
            continue  # discarded by the linker: an address of 0
        inlines = []
        for depth, line, file, call_linkage, call_plain, ranges in calls:
            inside = [(max(s, start) - base, min(e, end) - max(s, start)) for s, e in ranges if s < end and e > start]
            if inside:
                inlines.append((depth, line, symbols.file(file), symbols.origin(name_of(call_linkage, call_plain)),
                                inside))
        lines = [(address - base, size, line, symbols.file(file))
                 for address, size, line, file in clip_lines(rows, start, end)]
        symbols.functions.append([start - base, end - start, name_of(linkage, plain), inlines, lines])

    # Call frame information: the image's .eh_frame (kept in the image,
    # since the run-time unwinds with it) and the debug file's .debug_frame.
    for source, entries in (("image", lambda: dwarf_info(image.sections, base).EH_CFI_entries()
                             if ".eh_frame" in image.sections else []),
                            ("debug", lambda: dwarf.CFI_entries() if dwarf.has_CFI() else [])):
        for entry in entries():
            add_cfi(symbols, entry, base)


def cfi_rule(rule, for_cfa=False):
    """A DWARF rule as Breakpad's postfix text, or None where it has none."""
    from elftools.dwarf.callframe import RegisterRule
    if for_cfa:
        if rule.expr is not None or rule.reg not in REGISTERS:
            return None
        return "%s %d +" % (REGISTERS[rule.reg], rule.offset)
    if rule.type == RegisterRule.OFFSET:
        return ".cfa %d + ^" % rule.arg
    if rule.type == RegisterRule.VAL_OFFSET:
        return ".cfa %d +" % rule.arg
    if rule.type == RegisterRule.REGISTER and rule.arg in REGISTERS:
        return REGISTERS[rule.arg]
    return None


def add_cfi(symbols, entry, base):
    from elftools.dwarf.callframe import FDE, RegisterRule
    if not isinstance(entry, FDE):
        return
    start, size = entry.header["initial_location"], entry.header["address_range"]
    if not (base <= start and size > 0):
        return
    try:
        table = entry.get_decoded().table
    except (KeyError, ValueError, IndexError, TypeError):
        return
    rows, previous = [], {}
    for row in table:
        cfa = cfi_rule(row["cfa"], for_cfa=True) if "cfa" in row else None
        if cfa is None:
            continue
        rules = {".cfa": cfa}
        for register, rule in row.items():
            if register in ("pc", "cfa"):
                continue
            if register == RETURN_ADDRESS:
                text = cfi_rule(rule)
                if text:
                    rules[".ra"] = text
            elif register in REGISTERS:
                if rule.type == RegisterRule.SAME_VALUE:
                    rules[REGISTERS[register]] = REGISTERS[register]
                else:
                    text = cfi_rule(rule)
                    if text:
                        rules[REGISTERS[register]] = text
        if ".ra" not in rules:
            continue
        # The first row whole; each later row the rules it changes.
        changed = rules if not rows else {key: value for key, value in rules.items() if previous.get(key) != value}
        if changed:
            rows.append((row["pc"] - base, changed))
        previous = rules
    if rows:
        symbols.cfi.append((start - base, size, rows))


# ---------------------------------------------------------------- PDB (clang-cl)

def helper(command, what):
    try:
        completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, timeout=HELPER_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SymbolError("%s could not be run (%s)" % (what, error))
    if completed.returncode != 0:
        raise SymbolError("%s failed on %s" % (what, command[-1]))
    return completed.stdout.decode("utf-8", "replace")


def from_pdb(symbols, image, image_path, pdb_path, section_rvas):
    """Functions and their code ranges from the PDB, then each range's
    function, file and line (inlined calls resolved) from the symbolizer."""
    def rva(segment, offset):
        if not 0 < segment <= len(section_rvas):
            return None
        return section_rvas[segment - 1] + offset

    functions, boundaries = [], collections.defaultdict(set)
    current = None
    for line in helper([PDB_READER, "dump", "-symbols", pdb_path], "the PDB reader").splitlines():
        procedure = re.match(r"\s*\d+ \| S_[GL]PROC32(?:_ID)? \[size = \d+\] `(.*)`$", line)
        if procedure:
            current = [procedure.group(1)]
            continue
        where = re.match(r"\s*parent = \d+, end = \d+, addr = ([0-9A-Fa-f]{4}):(\d+), code size = (\d+)", line)
        if where and current is not None:
            start = rva(int(where.group(1), 16), int(where.group(2)))
            if start is not None and int(where.group(3)) > 0:
                current += [start, int(where.group(3))]
                functions.append(current)
                boundaries[start].add(start)
            current = None
            continue
        # An inlined call's annotations: code offsets from its function's start.
        annotation = re.search(r"code (?:end |length )?0x([0-9A-Fa-f]+)", line)
        if annotation and functions and "code" in line:
            function_start = functions[-1][1]
            boundaries[function_start].add(function_start + int(annotation.group(1), 16))

    # The line tables' rows are boundaries too.
    block = None
    for line in helper([PDB_READER, "dump", "-l", pdb_path], "the PDB reader").splitlines():
        range_line = re.match(r"\s*([0-9A-Fa-f]{4}):([0-9A-Fa-f]{8})-([0-9A-Fa-f]{8}), line/addr entries", line)
        if range_line:
            block = int(range_line.group(1), 16)
            continue
        if block is not None and re.match(r"\s*\d+ [0-9A-Fa-f]{8}", line):
            for offset in re.findall(r"\d+ ([0-9A-Fa-f]{8})", line):
                address = rva(block, int(offset, 16))
                for name, start, size in functions:
                    if address is not None and start <= address < start + size:
                        boundaries[start].add(address)

    points = sorted({point for values in boundaries.values() for point in values})
    chains = dict(zip(points, symbolize_chains(image_path, [image.base + point for point in points])))
    for name, start, size in functions:
        starts = sorted(point for point in boundaries[start] if start <= point < start + size)
        spans = [(point, (starts[i + 1] if i + 1 < len(starts) else start + size) - point)
                 for i, point in enumerate(starts)]
        full_name = name
        lines, inline_spans = [], []
        for point, length in spans:
            chain = chains.get(point) or []
            if not chain:
                continue
            full_name = chain[-1][0] if point == start and chain[-1][0] else full_name
            function, file, line = chain[0]
            if line:
                lines.append((point, length, line, symbols.file(file)))
            # The chain is innermost first: depth 0 is the call in the function itself.
            outer_first = list(reversed(chain))
            for depth in range(len(outer_first) - 1):
                caller, callee = outer_first[depth], outer_first[depth + 1]
                # One inlined call: the same callers down to it, from the same lines.
                key = tuple(outer_first[:depth + 1]) + (callee[0],)
                inline_spans.append((depth, caller[2], caller[1], callee[0], key, point, length))
        inlines = []
        for depth, line, file, origin, key, point, length in inline_spans:
            last = inlines[-1] if inlines else None
            if last is not None and last[5] == key and last[4][-1][0] + last[4][-1][1] == point:
                last[4][-1] = (last[4][-1][0], last[4][-1][1] + length)
                continue
            merged = next((record for record in reversed(inlines) if record[5] == key and
                           record[4][-1][0] + record[4][-1][1] == point), None)
            if merged is not None:
                merged[4][-1] = (merged[4][-1][0], merged[4][-1][1] + length)
                continue
            inlines.append([depth, line or 0, symbols.file(file), symbols.origin(origin), [(point, length)], key])
        symbols.functions.append([start, size, full_name, [record[:5] for record in inlines], lines])


def symbolize_chains(image_path, addresses):
    """For each address, [(function, file, line)] innermost first."""
    if not addresses:
        return []
    with tempfile.TemporaryFile() as listing:
        listing.write("\n".join("0x%x" % address for address in addresses).encode())
        listing.seek(0)
        completed = subprocess.run([SYMBOLIZER, "--obj=" + image_path, "--output-style=JSON", "--inlines",
                                    "--functions=linkage", "--demangle"], stdin=listing, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, timeout=HELPER_SECONDS, check=False)
    # Addresses read from standard input are answered one JSON object a line.
    try:
        answers = [json.loads(line) for line in completed.stdout.decode("utf-8", "replace").splitlines()
                   if line.strip()]
    except ValueError:
        raise SymbolError("the symbolizer's answer for %s could not be read" % image_path)
    chains = []
    for answer in answers:
        chain = []
        for frame in answer.get("Symbol") or [] if isinstance(answer, dict) else []:
            if frame.get("FunctionName"):
                chain.append((frame["FunctionName"], frame.get("FileName") or "?",
                              frame.get("Line") if isinstance(frame.get("Line"), int) else 0))
        chains.append(chain)
    return chains + [[] for _ in range(len(addresses) - len(chains))]


# ---------------------------------------------------------------- one image, a whole store

def debug_information(image_path, image):
    """(.debug file or None, PDB or None) beside an image: the file its
    CodeView record names, else <image>.debug."""
    folder = os.path.dirname(image_path)
    named = os.path.join(folder, image.codeview[1]) if image.codeview and safe_part(image.codeview[1]) else None
    plain = lambda path: path is not None and os.path.isfile(path) and not os.path.islink(path)
    if plain(named) and named.lower().endswith(".pdb"):
        return None, named
    if plain(named):
        return named, None
    return (image_path + ".debug" if plain(image_path + ".debug") else None), None


def symbols_for(image_path):
    """(debug file, ID, the .sym text) of one image with the debug
    information beside it: a .debug file of DWARF, or a PDB."""
    image = read_image(image_path)
    if image.codeview is None:
        raise SymbolError("%s has no CodeView record, so no crash server could match it (rebuild it with the "
                          "kit's toolchain files)" % os.path.basename(image_path))
    debug_path, pdb_path = debug_information(image_path, image)
    symbols = Symbols()
    if pdb_path is not None:
        import pefile
        pe = pefile.PE(image_path, fast_load=True)
        section_rvas = [section.VirtualAddress for section in pe.sections]
        pe.close()
        from_pdb(symbols, image, image_path, pdb_path, section_rvas)
    else:
        debug_sections = read_image(debug_path).sections if debug_path is not None else image.sections
        if ".debug_info" not in debug_sections:
            raise SymbolError("%s: no debug information beside it (%s)" % (image_path, image.codeview[1]))
        from_dwarf(symbols, image, debug_sections)
    identifier, debug_file = image.codeview
    return debug_file, identifier, symbols.text(image, os.path.basename(image_path))


def sym_path(out, debug_file, identifier):
    """OUT/<debug file>/<ID>/<debug file less .pdb>.sym, as walkers look it up."""
    stem = debug_file[:-4] if debug_file.lower().endswith(".pdb") else debug_file
    return os.path.join(out, debug_file, identifier, stem + ".sym")


def safe_part(name):
    return bool(name) and name not in (".", "..") and len(name) <= 255 and \
        not any(character in name for character in "/\\\0:") and name.isprintable()


def store_images(store):
    """Every image a store holds, as FOLDER/BUILD/IMAGE (the store files an
    image by its name and time stamp and by its CodeView ID, so most are
    there twice; the ID says which are one)."""
    for name in sorted(os.listdir(store)):
        folder = os.path.join(store, name)
        if not os.path.isdir(folder) or os.path.islink(folder):
            continue
        for build in sorted(os.listdir(folder)):
            inner = os.path.join(folder, build)
            if not os.path.isdir(inner) or os.path.islink(inner):
                continue
            for entry in sorted(os.listdir(inner)):
                path = os.path.join(inner, entry)
                if entry.lower().endswith((".dll", ".exe")) and os.path.isfile(path) and not os.path.islink(path):
                    yield path


def write_atomically(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".incoming-")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", newline="\n") as output:
            output.write(text)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def write_store(store, out, report=print, warn=print):
    """Writes the .sym file of every image of `store` under `out`; returns
    (written, failed)."""
    written = failed = 0
    done = set()
    for image in store_images(store):
        try:
            codeview = read_image(image).codeview
            if codeview is not None and codeview in done:
                continue  # the same build, filed under another name
            debug_file, identifier, text = symbols_for(image)
            if not safe_part(debug_file) or not re.fullmatch(r"[0-9A-F]{32}[0-9a-f]{1,8}", identifier):
                raise SymbolError("%s: its CodeView record names %r, which cannot be a folder" % (image, debug_file))
            target = sym_path(out, debug_file, identifier)
            write_atomically(target, text)
            done.add(codeview)
            report("wrote %s" % os.path.relpath(target, out))
            written += 1
        except SymbolError as error:
            warn("skipped: %s" % error)
            failed += 1
    return written, failed
