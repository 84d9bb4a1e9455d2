// The CodeView records of a minidump's module list, for dumps whose writer
// left them out. A module's record is read from its headers in the game's
// memory (the debug directory's entry of type 2), as Windows' dbghelp reads
// it; the dump file is then changed in place: each record appended at its
// end, and the module's CvRecord location pointed at it.
#include "crash_guard/reports/module_records.h"

#include "crash_guard/common/win32_send.h"

namespace {

bool readGame(HANDLE process, uintptr_t address, void* buffer, DWORD size) {
    SIZE_T done = 0;
    return address != 0 && ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, size, &done) &&
           done == size;
}

DWORD readWord(HANDLE process, uintptr_t address, bool& ok) {
    DWORD value = 0;
    if (!readGame(process, address, &value, sizeof value)) ok = false;
    return value;
}

DWORD wordAt(const BYTE* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
}

void putWord(BYTE* bytes, DWORD value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
}

// Positioned reads and writes: a synchronous handle takes the offset from
// the OVERLAPPED record.
struct FileOffset {
    ULONG_PTR internal, internalHigh;
    DWORD offset, offsetHigh;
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
