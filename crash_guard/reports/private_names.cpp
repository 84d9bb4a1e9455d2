// The player's names taken out of a report's texts and minidump (the rules
// are in private_names.h). Fixed buffers only: it runs in the crash handler
// and, without one, in the crashed game.
#include "crash_guard/reports/private_names.h"

namespace {

constexpr DWORD LocaleInvariant = 0x7F;
constexpr DWORD MapLowerCase = 0x100;
constexpr DWORD MapUpperCase = 0x200;
constexpr UINT AnsiCodePage = 0;           // CP_ACP
constexpr DWORD NoBestFitCharacters = 0x400;

bool samePattern(const PrivatePattern& left, const PrivatePattern& right) {
    if (left.unitSize != right.unitSize || left.length != right.length) return false;
    for (DWORD i = 0; i < left.length; ++i) {
        if (left.upper[i] != right.upper[i] || left.lower[i] != right.lower[i]) return false;
    }
    return true;
}

// Keeps the pattern being built at `names.patterns[names.count]` unless an
// equal one is already there.
void keepNewPattern(PrivateNames& names) {
    const PrivatePattern& candidate = names.patterns[names.count];
    for (DWORD i = 0; i < names.count; ++i) {
        if (samePattern(names.patterns[i], candidate)) return;
    }
    ++names.count;
}

// The name in one 8-bit code page: one pattern when its upper- and lower-case
// forms encode to as many bytes (the usual case), else one for each form.
// False when the code page cannot write the name or it does not fit.
bool addEncoded(PrivateNames& names, UINT codePage, const wchar_t* upper, const wchar_t* lower, int length) {
    static char upperBytes[PrivateNameUnits];
    static char lowerBytes[PrivateNameUnits];
    BOOL upperDefault = FALSE;
    BOOL lowerDefault = FALSE;
    const bool ansi = codePage == AnsiCodePage;
    const DWORD flags = ansi ? NoBestFitCharacters : 0;
    const int upperLength = WideCharToMultiByte(codePage, flags, upper, length, upperBytes, sizeof upperBytes, nullptr,
                                                ansi ? &upperDefault : nullptr);
    const int lowerLength = WideCharToMultiByte(codePage, flags, lower, length, lowerBytes, sizeof lowerBytes, nullptr,
                                                ansi ? &lowerDefault : nullptr);
    // A name the code page cannot write appears there as "?" marks, which
    // name nobody.
    if (upperDefault || lowerDefault) return true;
    if (upperLength <= 0 || lowerLength <= 0) return false;
    const bool sameLength = upperLength == lowerLength;
    for (int form = 0; form < (sameLength ? 1 : 2); ++form) {
        if (names.count == PrivatePatternCount) return false;
        PrivatePattern& pattern = names.patterns[names.count];
        const char* first = form == 0 ? upperBytes : lowerBytes;
        const char* second = sameLength ? lowerBytes : first;
        pattern.length = static_cast<DWORD>(form == 0 ? upperLength : lowerLength);
        pattern.unitSize = 1;
        for (DWORD i = 0; i < pattern.length; ++i) {
            pattern.upper[i] = static_cast<BYTE>(first[i]);
            pattern.lower[i] = static_cast<BYTE>(second[i]);
        }
        keepNewPattern(names);
    }
    return true;
}

WORD unitAt(const BYTE* bytes, DWORD at, DWORD unitSize) {
    return unitSize == 1 ? bytes[at] : static_cast<WORD>(bytes[at] | bytes[at + 1] << 8);
}

bool isSeparator(WORD unit) { return unit == '\\' || unit == '/'; }

// What may follow a whole name: the end of its path component, of its text
// or of its quoted or listed path.
bool endsName(WORD unit) {
    return isSeparator(unit) || unit == 0 || unit == '"' || unit == '\'' || unit == ' ' || unit == '\t' ||
           unit == '\r' || unit == '\n' || unit == '.' || unit == ',' || unit == ';';
}

DWORD scrubPattern(const PrivatePattern& pattern, BYTE* bytes, DWORD size) {
    const DWORD unit = pattern.unitSize;
    const DWORD span = pattern.length * unit;
    if (pattern.length == 0 || span + unit > size) return 0;
    DWORD replaced = 0;
    for (DWORD at = unit; at + span <= size; ++at) {
        if (!isSeparator(unitAt(bytes, at - unit, unit))) continue;
        DWORD i = 0;
        for (; i < pattern.length; ++i) {
            const WORD found = unitAt(bytes, at + i * unit, unit);
            if (found != pattern.upper[i] && found != pattern.lower[i]) break;
        }
        if (i < pattern.length) continue;
        if (at + span < size && !endsName(unitAt(bytes, at + span, unit))) continue;
        for (DWORD j = 0; j < span; ++j) bytes[at + j] = (unit == 1 || j % 2 == 0) ? '*' : 0;
        ++replaced;
        at += span - 1;
    }
    return replaced;
}

// A minidump read with every offset checked against its size.
struct Dump {
    BYTE* bytes;
    DWORD size;
    const PrivateNames& names;
    DWORD replaced;

    DWORD word(DWORD at, bool& ok) const {
        if (at > size || size - at < 4) {
            ok = false;
            return 0;
        }
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<DWORD>(bytes[at + 3]) << 24;
    }
    // A 64-bit offset or size that must fit in 32 bits.
    DWORD wide(DWORD at, bool& ok) const {
        const DWORD low = word(at, ok);
        if (word(at + 4, ok) != 0) ok = false;
        return low;
    }
    void scrub(DWORD at, DWORD length) {
        if (at <= size && length <= size - at) replaced += scrubPrivateNames(names, bytes + at, length);
    }
    // A MINIDUMP_STRING: its length in bytes, then its UTF-16 text.
    void scrubString(DWORD at) {
        bool ok = true;
        const DWORD length = word(at, ok);
        if (ok) scrub(at + 4, length);
    }
    // A MINIDUMP_LOCATION_DESCRIPTOR: size, then offset.
    void scrubLocation(DWORD at) {
        bool ok = true;
        const DWORD length = word(at, ok);
        const DWORD offset = word(at + 4, ok);
        if (ok) scrub(offset, length);
    }
    // A list of `entrySize`-byte entries after a 32-bit count at `at`.
    DWORD entries(DWORD at, DWORD streamSize, DWORD headerSize, DWORD entrySize, bool& ok) const {
        const DWORD count = word(at, ok);
        if (!ok || streamSize < headerSize || count > (streamSize - headerSize) / entrySize) ok = false;
        return ok ? count : 0;
    }
};

// Stream types of the minidump format.
constexpr DWORD ThreadListStream = 3;
constexpr DWORD ModuleListStream = 4;
constexpr DWORD MemoryListStream = 5;
constexpr DWORD ThreadExListStream = 8;
constexpr DWORD Memory64ListStream = 9;
constexpr DWORD CommentStreamA = 10;
constexpr DWORD CommentStreamW = 11;
constexpr DWORD UnloadedModuleListStream = 14;
constexpr DWORD ThreadNamesStream = 24;
constexpr DWORD LastReservedStream = 0xFFFF;

void scrubStream(Dump& dump, DWORD type, DWORD at, DWORD size) {
    bool ok = true;
    switch (type) {
    case ThreadListStream:
    case ThreadExListStream: {
        // Each thread: its stack's memory descriptor at 24, context at 40.
        const DWORD entrySize = type == ThreadListStream ? 48 : 64;
        const DWORD count = dump.entries(at, size, 4, entrySize, ok);
        for (DWORD i = 0; i < count; ++i) {
            dump.scrubLocation(at + 4 + i * entrySize + 32);
            if (type == ThreadExListStream) dump.scrubLocation(at + 4 + i * entrySize + 56);
        }
        break;
    }
    case ModuleListStream: {
        // Each module: its name's offset at 20, the CodeView and misc records at 76 and 84.
        const DWORD count = dump.entries(at, size, 4, 108, ok);
        for (DWORD i = 0; i < count; ++i) {
            const DWORD module = at + 4 + i * 108;
            const DWORD name = dump.word(module + 20, ok);
            if (ok) dump.scrubString(name);
            dump.scrubLocation(module + 76);
            dump.scrubLocation(module + 84);
        }
        break;
    }
    case MemoryListStream: {
        const DWORD count = dump.entries(at, size, 4, 16, ok);
        for (DWORD i = 0; i < count; ++i) dump.scrubLocation(at + 4 + i * 16 + 8);
        break;
    }
    case Memory64ListStream: {
        // A 64-bit count and the offset of all ranges' memory, one after another.
        const DWORD count = dump.wide(at, ok);
        DWORD offset = dump.wide(at + 8, ok);
        if (!ok || size < 16 || count > (size - 16) / 16) break;
        for (DWORD i = 0; i < count && ok; ++i) {
            const DWORD length = dump.wide(at + 16 + i * 16 + 8, ok);
            if (!ok) break;
            dump.scrub(offset, length);
            if (length > 0xFFFFFFFF - offset) break;
            offset += length;
        }
        break;
    }
    case UnloadedModuleListStream: {
        // A header of its own size and entry size, then entries naming their module at 20.
        const DWORD headerSize = dump.word(at, ok);
        const DWORD entrySize = dump.word(at + 4, ok);
        const DWORD count = dump.word(at + 8, ok);
        if (!ok || entrySize < 24 || headerSize > size || count > (size - headerSize) / entrySize) break;
        for (DWORD i = 0; i < count; ++i) {
            const DWORD name = dump.word(at + headerSize + i * entrySize + 20, ok);
            if (ok) dump.scrubString(name);
        }
        break;
    }
    case ThreadNamesStream: {
        const DWORD count = dump.entries(at, size, 4, 12, ok);
        for (DWORD i = 0; i < count; ++i) {
            const DWORD name = dump.wide(at + 4 + i * 12 + 4, ok);
            if (ok) dump.scrubString(name);
        }
        break;
    }
    case CommentStreamA:
    case CommentStreamW:
        dump.scrub(at, size);
        break;
    default:
        // The streams a writer adds of its own (the kit's among them) are text.
        if (type > LastReservedStream) dump.scrub(at, size);
        break;
    }
}

}  // namespace

bool addPrivateName(PrivateNames& names, const wchar_t* name, DWORD length) {
    static wchar_t upper[PrivateNameUnits];
    static wchar_t lower[PrivateNameUnits];
    if (length == 0) return true;
    if (length > 256 || names.count == PrivatePatternCount) return false;
    const int count = static_cast<int>(length);
    if (LCMapStringW(LocaleInvariant, MapUpperCase, name, count, upper, PrivateNameUnits) != count ||
        LCMapStringW(LocaleInvariant, MapLowerCase, name, count, lower, PrivateNameUnits) != count) {
        return false;
    }
    PrivatePattern& wide = names.patterns[names.count];
    wide.length = length;
    wide.unitSize = 2;
    for (DWORD i = 0; i < length; ++i) {
        wide.upper[i] = static_cast<WORD>(upper[i]);
        wide.lower[i] = static_cast<WORD>(lower[i]);
    }
    keepNewPattern(names);
    const bool utf8 = addEncoded(names, CP_UTF8, upper, lower, count);
    const bool ansi = addEncoded(names, AnsiCodePage, upper, lower, count);
    return utf8 && ansi;
}

DWORD scrubPrivateNames(const PrivateNames& names, BYTE* bytes, DWORD size) {
    DWORD replaced = 0;
    for (DWORD i = 0; i < names.count; ++i) replaced += scrubPattern(names.patterns[i], bytes, size);
    return replaced;
}

// NOLINTNEXTLINE(readability-non-const-parameter): the Dump writes through it
bool scrubMinidump(const PrivateNames& names, BYTE* bytes, DWORD size, DWORD& replaced) {
    Dump dump = {bytes, size, names, 0};
    replaced = 0;
    bool ok = true;
    const DWORD signature = dump.word(0, ok);
    const DWORD streamCount = dump.word(8, ok);
    const DWORD directory = dump.word(12, ok);
    if (!ok || signature != 0x504D444D /* "MDMP" */ || directory > size || streamCount > (size - directory) / 12) {
        return false;
    }
    for (DWORD i = 0; i < streamCount; ++i) {
        const DWORD entry = directory + 12 * i;
        const DWORD type = dump.word(entry, ok);
        const DWORD length = dump.word(entry + 4, ok);
        const DWORD at = dump.word(entry + 8, ok);
        if (at > size || length > size - at) continue;
        scrubStream(dump, type, at, length);
    }
    replaced = dump.replaced;
    return true;
}
