// The kit's own minidump stream (its format is described in studio_stream.h):
// written from what the crash block, the exception record and the game's
// module headers say. The game's memory is read with ReadProcessMemory only,
// from the handler or from the game itself: a bad pointer in a crashed game
// makes a read fail, never a second crash.
#include "crash_guard/common/studio_stream.h"

#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/game_memory.h"
#include "crash_guard/common/text.h"

namespace {

// A NUL-terminated text of the game's, cut to `size` with its NUL; false
// when not even its first byte can be read.
bool readGameText(HANDLE process, uintptr_t address, char* text, DWORD size) {
    DWORD length = 0;
    for (; length + 1 < size; ++length) {
        if (!readGame(process, address + length, &text[length], 1)) break;
        if (text[length] == '\0') return true;
    }
    text[length] = '\0';
    return length > 0;
}

void record(Text<char>& text, const char* name) {
    text.escape(false);
    text.ascii(name);
}

void field(Text<char>& text, const char* part) {
    text.escape(false);
    text.put('\t');
    text.escape(true);
    text.ascii(part);
    text.escape(false);
}

// A value in hexadecimal, "0x" first or not.
void hexValue(Text<char>& text, DWORD number, int digits, bool prefixed = false) {
    text.put('\t');
    if (prefixed) text.ascii("0x");
    text.hexDigits(number, digits);
}

void endRecord(Text<char>& text) {
    text.escape(false);
    text.put('\n');
}

// ".?AVruntime_error@std@@" (a class; ".?AU" a struct) as "std::runtime_error";
// false for any other form (templates, ...), which is then left decorated.
bool undecorateTypeName(const char* decorated, char* plain, DWORD size) {
    if (decorated[0] != '.' || decorated[1] != '?' || decorated[2] != 'A' ||
        (decorated[3] != 'V' && decorated[3] != 'U')) {
        return false;
    }
    const char* parts = decorated + 4;
    DWORD end = 0;
    while (parts[end] != '\0' && !(parts[end] == '@' && parts[end + 1] == '@')) {
        if (parts[end] == '?' || parts[end] == '$') return false;
        ++end;
    }
    if (parts[end] == '\0' || end == 0) return false;
    // The names come innermost first, each ended by '@': write them outermost first.
    Text<char> text(plain, size);
    DWORD stop = end;
    while (stop > 0) {
        DWORD start = stop;
        while (start > 0 && parts[start - 1] != '@') --start;
        for (DWORD i = start; i < stop; ++i) text.put(parts[i]);
        if (start > 0) text.ascii("::");
        stop = start > 0 ? start - 1 : 0;
    }
    return true;
}

// An MSVC-ABI C++ exception (0xE06D7363): the type the throw information
// names first (the thrown type itself), and the what() text when one of its
// types is std::exception, whose object holds the text's address after its
// virtual table.
void describeMsvcException(Text<char>& text, const CrashedGame& game) {
    const EXCEPTION_RECORD& exception = *game.record;
    if (exception.NumberParameters < 3 || exception.ExceptionInformation[0] != 0x19930520) return;
    bool ok = true;
    const uintptr_t throwInfo = exception.ExceptionInformation[2];
    const uintptr_t catchableTypes = readWord(game.process, throwInfo + 12, ok);
    const DWORD count = readWord(game.process, catchableTypes, ok);
    if (!ok || count == 0) return;
    static char typeName[256];
    static char plainName[256];
    static char message[512];
    bool isStandardException = false;
    bool named = false;
    for (DWORD i = 0; i < count && i < 16; ++i) {
        const uintptr_t catchable = readWord(game.process, catchableTypes + 4 + 4 * i, ok);
        const uintptr_t descriptor = readWord(game.process, catchable + 4, ok);
        if (!ok || !readGameText(game.process, descriptor + 8, typeName, sizeof typeName)) return;
        if (i == 0) {
            record(text, "cxx_type_decorated");
            field(text, typeName);
            endRecord(text);
            record(text, "cxx_type");
            field(text, undecorateTypeName(typeName, plainName, sizeof plainName) ? plainName : typeName);
            endRecord(text);
            named = true;
        }
        const char standard[] = ".?AVexception@std@@";
        DWORD same = 0;
        while (same < sizeof standard && typeName[same] == standard[same]) ++same;
        if (same == sizeof standard) isStandardException = true;
    }
    if (!named || !isStandardException) return;
    const uintptr_t whatText = readWord(game.process, exception.ExceptionInformation[1] + 4, ok);
    if (ok && readGameText(game.process, whatText, message, sizeof message)) {
        record(text, "cxx_message");
        field(text, message);
        endRecord(text);
    }
}

// The kit's routed exception: which last resort it came from.
void describeRoute(Text<char>& text, const EXCEPTION_RECORD& exception) {
    if (exception.ExceptionCode == HangExceptionCode) {
        record(text, "route");
        field(text, "hang");
        endRecord(text);
        return;
    }
    if (exception.ExceptionCode != 0xE0474B54 || exception.NumberParameters < 1) return;
    const ULONG_PTR route = exception.ExceptionInformation[0];
    const char* name = route == 1 ? "terminate" : route == 2 ? "abort" : route == 3 ? "purecall"
                     : route == 4 ? "invalid_parameter" : nullptr;
    if (name == nullptr) return;
    record(text, "route");
    field(text, name);
    endRecord(text);
}

void describeEscapingException(Text<char>& text, const EscapingException& escaping) {
    if (escaping.recorded != 1) return;
    static EscapingException copy;
    // One copy of what the game wrote, its texts ended whatever it holds.
    const BYTE* from = reinterpret_cast<const BYTE*>(&escaping);
    BYTE* to = reinterpret_cast<BYTE*>(&copy);
    for (DWORD i = 0; i < sizeof copy; ++i) to[i] = from[i];
    copy.type[sizeof copy.type - 1] = '\0';
    copy.message[sizeof copy.message - 1] = '\0';
    if (copy.type[0] != '\0') {
        record(text, "cxx_type");
        field(text, copy.type);
        endRecord(text);
    }
    if (copy.message[0] != '\0') {
        record(text, "cxx_message");
        field(text, copy.message);
        endRecord(text);
    }
    for (DWORD i = 0; i < copy.thrownFromCount && i < ThrownFromCount; ++i) {
        record(text, "thrown_from");
        hexValue(text, copy.thrownFrom[i], 8, true);
        endRecord(text);
    }
}

void describeNotes(Text<char>& text, const CrashBlock& block) {
    static CrashNote note;
    for (const CrashNote& stored : block.notes) {
        const BYTE* from = reinterpret_cast<const BYTE*>(&stored);
        BYTE* to = reinterpret_cast<BYTE*>(&note);
        for (DWORD i = 0; i < sizeof note; ++i) to[i] = from[i];
        note.key[sizeof note.key - 1] = '\0';
        note.value[sizeof note.value - 1] = '\0';
        if (note.key[0] == '\0') continue;
        record(text, "note");
        field(text, note.key);
        field(text, note.value);
        endRecord(text);
    }
}

// A module's identity from its headers in the game's memory: time stamp,
// image size and, when its debug directory has one, its CodeView (RSDS)
// record's GUID, age and file name.
void describeModule(Text<char>& text, HANDLE process, const MODULEENTRY32W& module) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(module.modBaseAddr);
    bool ok = true;
    const DWORD headers = base + readWord(process, base + 0x3C, ok);
    const DWORD timeStamp = readWord(process, headers + 8, ok);
    const DWORD imageSize = readWord(process, headers + 24 + 56, ok);
    record(text, "module");
    text.put('\t');
    text.escape(true);
    text.wide(module.szModule);
    text.escape(false);
    hexValue(text, ok ? timeStamp : 0, 8);
    hexValue(text, ok ? imageSize : module.modBaseSize, 1);
    hexValue(text, base, 8);

    // The debug directory: data directory 6 of a 32-bit optional header.
    const DWORD debugRva = readWord(process, headers + 24 + 96 + 6 * 8, ok);
    const DWORD debugSize = readWord(process, headers + 24 + 96 + 6 * 8 + 4, ok);
    static char pdbName[260];
    for (DWORD entry = 0; ok && debugRva != 0 && entry < debugSize / 28 && entry < 16; ++entry) {
        const uintptr_t at = base + debugRva + 28 * entry;
        if (readWord(process, at + 12, ok) != 2 /* IMAGE_DEBUG_TYPE_CODEVIEW */) continue;
        const uintptr_t data = base + readWord(process, at + 20, ok);
        BYTE codeView[24];
        if (!ok || !readGame(process, data, codeView, sizeof codeView) || codeView[0] != 'R' || codeView[1] != 'S' ||
            codeView[2] != 'D' || codeView[3] != 'S') {
            continue;
        }
        // GUID: a 32-bit, two 16-bit fields (little-endian), then 8 bytes.
        text.put('\t');
        text.hexDigits(codeView[4] | codeView[5] << 8 | codeView[6] << 16 | static_cast<DWORD>(codeView[7]) << 24, 8);
        text.hexDigits(codeView[8] | codeView[9] << 8, 4);
        text.hexDigits(codeView[10] | codeView[11] << 8, 4);
        for (int i = 12; i < 20; ++i) text.hexDigits(codeView[i], 2);
        text.hexDigits(codeView[20] | codeView[21] << 8 | codeView[22] << 16 | static_cast<DWORD>(codeView[23]) << 24, 1);
        if (!readGameText(process, data + 24, pdbName, sizeof pdbName)) pdbName[0] = '\0';
        field(text, pdbName);
        endRecord(text);
        return;
    }
    text.ascii("\t\t");
    endRecord(text);
}

}  // namespace

DWORD describeForStudio(char* buffer, DWORD size, const CrashedGame& game, const SYSTEMTIME& now,
                        HANDLE moduleSnapshot, const char* reportId, const char* installation) {
    Text<char> text(buffer, size);
    record(text, "format\t1");
    endRecord(text);
    record(text, "time\t");
    text.dateTimeMilliseconds(now);
    text.ascii(" UTC");
    endRecord(text);
    record(text, "command_line\t");
    text.escape(true);
    maskedCommandLine(text, game.commandLine);
    endRecord(text);
    record(text, "exception");
    hexValue(text, game.record->ExceptionCode, 8, true);
    field(text, exceptionName(game.record->ExceptionCode));
    endRecord(text);
    record(text, "report_id");
    field(text, reportId);
    endRecord(text);
    describeRoute(text, *game.record);
    if (game.block != nullptr) describeEscapingException(text, game.block->escaping);
    if (game.record->ExceptionCode == 0xE06D7363) describeMsvcException(text, game);
    if (game.block != nullptr) describeNotes(text, *game.block);
    if (installation != nullptr && installation[0] != '\0') {
        record(text, "installation");
        field(text, installation);
        endRecord(text);
    }

    static MODULEENTRY32W module;
    module.dwSize = sizeof module;
    if (moduleSnapshot != INVALID_HANDLE_VALUE) {
        for (BOOL more = Module32FirstW(moduleSnapshot, &module); more; more = Module32NextW(moduleSnapshot, &module)) {
            describeModule(text, game.process, module);
        }
    }
    return text.length();
}
