// The CodeView records of a minidump's module list, for dumps whose writer
// left them out. A module's record is read from its headers in the game's
// memory (the debug directory's entry of type 2), as Windows' dbghelp reads
// it; the dump file is then changed in place: each record appended at its
// end, and the module's CvRecord location pointed at it.
#include "crash_guard/reports/module_records.h"

#include "crash_guard/common/game_memory.h"
#include "crash_guard/common/win32_send.h"

namespace {

DWORD wordAt(const BYTE* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

void putWord(BYTE* bytes, DWORD value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

// Positioned reads and writes: a synchronous handle takes the offset from
// the OVERLAPPED record.
// The system's OVERLAPPED layout: only the offset is set here.
struct FileOffset {
    // cppcheck-suppress unusedStructMember
    ULONG_PTR internal, internalHigh;
    // cppcheck-suppress unusedStructMember
    DWORD offset, offsetHigh;
    // cppcheck-suppress unusedStructMember
    HANDLE event;
};

bool readAt(HANDLE file, DWORD offset, void* bytes, DWORD size) {
    FileOffset at = {0, 0, offset, 0, nullptr};
    DWORD done = 0;
    return ReadFile(file, bytes, size, &done, &at) && done == size;
}

bool writeAt(HANDLE file, DWORD offset, const void* bytes, DWORD size) {
    FileOffset at = {0, 0, offset, 0, nullptr};
    DWORD done = 0;
    return WriteFile(file, bytes, size, &done, &at) && done == size;
}

constexpr DWORD ModuleListStream = 4;
constexpr DWORD ModuleEntrySize = 108;
constexpr DWORD CvRecordAt = 76;  // in a module entry: after the base, sizes, name and VS_FIXEDFILEINFO

}  // namespace

DWORD readCodeViewRecord(HANDLE process, uintptr_t base, BYTE (&record)[MaxCodeViewRecord]) {
    bool ok = true;
    const uintptr_t headers = base + readWord(process, base + 0x3C, ok);
    if (!ok || readWord(process, headers, ok) != 0x00004550 /* "PE\0\0" */) return 0;
    // The debug directory: data directory 6 of a 32-bit optional header.
    const DWORD debugRva = readWord(process, headers + 24 + 96 + 6 * 8, ok);
    const DWORD debugSize = readWord(process, headers + 24 + 96 + 6 * 8 + 4, ok);
    for (DWORD entry = 0; ok && debugRva != 0 && entry < debugSize / 28 && entry < 16; ++entry) {
        const uintptr_t at = base + debugRva + 28 * entry;
        if (readWord(process, at + 12, ok) != 2 /* IMAGE_DEBUG_TYPE_CODEVIEW */) continue;
        const DWORD size = readWord(process, at + 16, ok);
        const uintptr_t data = base + readWord(process, at + 20, ok);
        if (!ok || size < 25 || !readGame(process, data, record, 24) || wordAt(record) != 0x53445352 /* "RSDS" */) {
            continue;
        }
        // The file name, up to its NUL, within the entry and the buffer.
        DWORD length = 24;
        while (length < size && length < MaxCodeViewRecord) {
            if (!readGame(process, data + length, &record[length], 1)) break;
            if (record[length++] == 0) return length > 25 ? length : 0;
        }
        return 0;
    }
    return 0;
}

void collectModuleRecords(ModuleRecords& records, HANDLE process, HANDLE moduleSnapshot) {
    records.count = 0;
    if (moduleSnapshot == INVALID_HANDLE_VALUE) return;
    static MODULEENTRY32W module;
    module.dwSize = sizeof module;
    for (BOOL more = Module32FirstW(moduleSnapshot, &module); more && records.count < MaxRecordedModules;
         more = Module32NextW(moduleSnapshot, &module)) {
        ModuleRecord& record = records.modules[records.count];
        record.base = reinterpret_cast<uintptr_t>(module.modBaseAddr);
        record.length = readCodeViewRecord(process, record.base, record.codeView);
        if (record.length != 0) ++records.count;
    }
}

DWORD addModuleRecords(HANDLE dumpFile, const ModuleRecords& records) {
    BYTE header[32];
    if (records.count == 0 || !readAt(dumpFile, 0, header, sizeof header) || wordAt(header) != 0x504D444D /* "MDMP" */) {
        return 0;
    }
    DWORD high = 0;
    DWORD end = GetFileSize(dumpFile, &high);
    if (end == 0xFFFFFFFF || high != 0) return 0;
    const DWORD streams = wordAt(header + 8);
    const DWORD directory = wordAt(header + 12);
    DWORD added = 0;
    for (DWORD stream = 0; stream < streams && stream < 256; ++stream) {
        BYTE entry[12];
        if (!readAt(dumpFile, directory + 12 * stream, entry, sizeof entry)) return added;
        if (wordAt(entry) != ModuleListStream) continue;
        const DWORD list = wordAt(entry + 8);
        BYTE countBytes[4];
        if (!readAt(dumpFile, list, countBytes, sizeof countBytes)) return added;
        const DWORD count = wordAt(countBytes);
        if (wordAt(entry + 4) < 4 || count > (wordAt(entry + 4) - 4) / ModuleEntrySize) return added;
        for (DWORD index = 0; index < count; ++index) {
            const DWORD at = list + 4 + ModuleEntrySize * index;
            BYTE module[ModuleEntrySize];
            if (!readAt(dumpFile, at, module, sizeof module)) return added;
            // A record the writer gave is kept; the base's high half is 0 in
            // a 32-bit process.
            if (wordAt(module + CvRecordAt) != 0 || wordAt(module + 4) != 0) continue;
            const DWORD base = wordAt(module);
            const ModuleRecord* found = nullptr;
            for (DWORD i = 0; i < records.count && found == nullptr; ++i) {
                if (records.modules[i].base == base) found = &records.modules[i];
            }
            if (found == nullptr) continue;
            // Appended on a 4-byte boundary, then pointed at: a failure half-way
            // leaves at most unreferenced bytes past the dump's streams.
            const DWORD aligned = (end + 3) & ~3UL;
            static const BYTE padding[4] = {0, 0, 0, 0};
            if ((aligned != end && !writeAt(dumpFile, end, padding, aligned - end)) ||
                !writeAt(dumpFile, aligned, found->codeView, found->length)) {
                return added;
            }
            end = aligned + found->length;
            BYTE location[8];
            putWord(location, found->length);
            putWord(location + 4, aligned);
            if (!writeAt(dumpFile, at + CvRecordAt, location, sizeof location)) return added;
            ++added;
        }
    }
    return added;
}

DWORD addModuleRecords(const wchar_t* dumpPath, const ModuleRecords& records) {
    if (records.count == 0) return 0;
    const HANDLE file = CreateFileW(dumpPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    const DWORD added = addModuleRecords(file, records);
    CloseHandle(file);
    return added;
}

namespace {

wchar_t lowerCase(wchar_t character) {
    return character >= L'A' && character <= L'Z' ? static_cast<wchar_t>(character - L'A' + L'a') : character;
}

// Whether the module name at `nameRva` (a MINIDUMP_STRING: its length in
// bytes, then UTF-16) ends in "\<moduleName>" or is `moduleName`.
bool namedModule(HANDLE file, DWORD nameRva, const wchar_t* moduleName) {
    static wchar_t name[MAX_PATH];
    BYTE lengthBytes[4];
    if (!readAt(file, nameRva, lengthBytes, sizeof lengthBytes)) return false;
    const DWORD characters = wordAt(lengthBytes) / 2;
    if (characters == 0 || characters >= MAX_PATH || !readAt(file, nameRva + 4, name, characters * 2)) return false;
    DWORD wanted = 0;
    while (moduleName[wanted] != L'\0') ++wanted;
    if (wanted > characters) return false;
    const DWORD start = characters - wanted;
    if (start > 0 && name[start - 1] != L'\\' && name[start - 1] != L'/') return false;
    for (DWORD i = 0; i < wanted; ++i) {
        if (lowerCase(name[start + i]) != lowerCase(moduleName[i])) return false;
    }
    return true;
}

void hexDigits(char*& out, DWORD value, int digits, const char* alphabet = "0123456789ABCDEF") {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out++ = alphabet[(value >> shift) & 0xF];
}

// The identity from a CodeView record; false when it is not a whole RSDS
// record with a printable file name.
bool identityFrom(const BYTE* record, DWORD length, ModuleIdentity& identity) {
    if (length < 25 || wordAt(record) != 0x53445352 || record[length - 1] != 0) return false;
    char* id = identity.debugId;
    hexDigits(id, wordAt(record + 4), 8);
    hexDigits(id, record[8] | record[9] << 8, 4);
    hexDigits(id, record[10] | record[11] << 8, 4);
    for (int i = 12; i < 20; ++i) hexDigits(id, record[i], 2);
    // The age without leading zeros, in small letters as Breakpad writes it.
    const DWORD age = wordAt(record + 20);
    int digits = 1;
    while (digits < 8 && (age >> (4 * digits)) != 0) ++digits;
    hexDigits(id, age, digits, "0123456789abcdef");
    *id = '\0';
    DWORD start = 24;
    for (DWORD i = 24; record[i] != 0; ++i) {
        if (record[i] < 0x20 || record[i] == 0x7F || record[i] == '"') return false;
        if (record[i] == '\\' || record[i] == '/') start = i + 1;
    }
    DWORD out = 0;
    for (DWORD i = start; record[i] != 0 && out + 1 < sizeof identity.debugFile; ++i) {
        identity.debugFile[out++] = static_cast<char>(record[i]);
    }
    identity.debugFile[out] = '\0';
    return out > 0;
}

}  // namespace

bool readModuleIdentity(const wchar_t* dumpPath, const wchar_t* moduleName, ModuleIdentity& identity) {
    identity.debugFile[0] = identity.debugId[0] = '\0';
    const HANDLE file = CreateFileW(dumpPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // cppcheck-suppress variableScope ; one buffer for every stream, kept off the stack
    static BYTE record[MaxCodeViewRecord];
    bool found = false;
    BYTE header[32];
    if (readAt(file, 0, header, sizeof header) && wordAt(header) == 0x504D444D) {
        const DWORD streams = wordAt(header + 8);
        for (DWORD stream = 0; stream < streams && stream < 256 && !found; ++stream) {
            BYTE entry[12];
            BYTE countBytes[4];
            if (!readAt(file, wordAt(header + 12) + 12 * stream, entry, sizeof entry)) break;
            if (wordAt(entry) != ModuleListStream || !readAt(file, wordAt(entry + 8), countBytes, 4)) continue;
            const DWORD count = wordAt(countBytes);
            for (DWORD index = 0; index < count && index < 4096 && !found; ++index) {
                BYTE module[ModuleEntrySize];
                if (!readAt(file, wordAt(entry + 8) + 4 + ModuleEntrySize * index, module, sizeof module)) break;
                if (!namedModule(file, wordAt(module + 20), moduleName)) continue;
                const DWORD length = wordAt(module + CvRecordAt);
                found = length <= MaxCodeViewRecord && readAt(file, wordAt(module + CvRecordAt + 4), record, length) &&
                        identityFrom(record, length, identity);
                break;
            }
        }
    }
    CloseHandle(file);
    if (!found) identity.debugFile[0] = identity.debugId[0] = '\0';
    return found;
}
