// The crash report: its folders and dbghelp, the summary and minidump files
// and the trimming of old reports. The code uses fixed buffers and plain
// Win32 calls, no heap of its own; the system calls
// it makes (files, dbghelp) do take the process heap and loader locks, which
// is why the crash handler process, not the crashed game, normally runs it.
#include "crash_guard/reports/report.h"

#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/snapshot.h"
#include "crash_guard/common/studio_stream.h"
#include "crash_guard/common/text.h"
#include "crash_guard/common/win32_send.h"
#include "crash_guard/reports/module_records.h"
#include "crash_guard/reports/report_name.h"

namespace {

constexpr wchar_t ReportFolderName[] = L"crashes";
constexpr wchar_t ReportPrefix[] = L"crash-";
constexpr int KeptReports = 10;
// A minidump until it is cleared of the player's names.
constexpr wchar_t PartialDump[] = L".partial";

struct ExceptionName {
    DWORD code;
    const char* name;
};

// The codes a game is likely to meet, by their names in the Windows headers.
constexpr ExceptionName exceptionNames[] = {
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000001, "EXCEPTION_GUARD_PAGE"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xE06D7363, "C++ exception (MSVC run-time)"},
    {0xE0474B54, "std::terminate (routed by routeTerminateToCrashGuard)"},
};

}  // namespace

const char* exceptionName(DWORD code) {
    for (const ExceptionName& entry : exceptionNames) {
        // cppcheck-suppress useStlAlgorithm
        if (entry.code == code) return entry.name;
    }
    return "unknown status";
}

bool hasExceptionName(DWORD code) {
    for (const ExceptionName& entry : exceptionNames) {
        // cppcheck-suppress useStlAlgorithm
        if (entry.code == code) return true;
    }
    return false;
}

namespace {

bool isSpace(wchar_t character) {
    return character == L' ' || character == L'\t' || character == L'\r' || character == L'\n';
}

// Whether `argument` (its quotes still in it) starts with `prefix`, quotes
// skipped: ‹"-L=a b"› starts with "-L=".
bool startsWith(const wchar_t* argument, const wchar_t* end, const char* prefix) {
    for (; *prefix != '\0'; ++prefix) {
        while (argument < end && *argument == L'"') ++argument;
        if (argument == end || *argument != static_cast<wchar_t>(*prefix)) return false;
        ++argument;
    }
    return true;
}

}  // namespace

// Of an argument other than the program and the launcher's options, the value
// after "=" of ‹-NAME=value›, or the whole of any other argument, becomes
// "***", since a launcher may pass a log-in token. Arguments are split as
// game.exe splits them: at white space, with double quotes grouping.
void maskedCommandLine(Text<char>& text, const wchar_t* commandLine) {
    const wchar_t* position = commandLine;
    // The line ends at its NUL or at the block's length, whichever comes first.
    DWORD length = 0;
    while (length < CommandLineLength && commandLine[length] != L'\0') ++length;
    // cppcheck-suppress pointerOutOfBoundsCond ; `length` stops at the text's NUL
    const wchar_t* const stop = commandLine + length;
    DWORD masked = 0;
    bool first = true;
    for (;;) {
        while (position < stop && *position != L'\0' && isSpace(*position)) ++position;
        if (position == stop || *position == L'\0') break;
        const wchar_t* const start = position;
        bool quoted = false;
        while (position < stop && *position != L'\0' && (quoted || !isSpace(*position))) {
            if (*position == L'"') quoted = !quoted;
            ++position;
        }
        if (!first) text.put(' ');
        if (first) {
            // The file name: what follows the last separator, quotes left out.
            const wchar_t* name = start;
            for (const wchar_t* at = start; at < position; ++at) {
                if (*at == L'\\' || *at == L'/') name = at + 1;
            }
            while (name < position) name = *name == L'"' ? name + 1 : text.wideCharacter(name, position);
            first = false;
        } else if (startsWith(start, position, "@") || startsWith(start, position, "#") ||
                   startsWith(start, position, "-L=")) {
            for (const wchar_t* at = start; at < position;) at = text.wideCharacter(at, position);
        } else {
            const wchar_t* equals = start;
            while (equals < position && *equals != L'=') ++equals;
            if (equals < position) {
                for (const wchar_t* at = start; at <= equals;) at = text.wideCharacter(at, equals + 1);
            }
            text.ascii("***");
            ++masked;
        }
    }
    if (masked > 0) {
        text.ascii(" (");
        text.decimal(masked);
        text.ascii(masked == 1 ? " argument masked)" : " arguments masked)");
    }
}

namespace {

// The module holding `address`, from a snapshot of the process's modules.
bool findModule(HANDLE snapshot, uintptr_t address, MODULEENTRY32W& found) {
    found.dwSize = sizeof found;
    for (BOOL more = Module32FirstW(snapshot, &found); more; more = Module32NextW(snapshot, &found)) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(found.modBaseAddr);
        if (address >= base && address - base < found.modBaseSize) return true;
    }
    return false;
}

using SystemRandomFunction = BYTE(WINAPI*)(void* buffer, DWORD size);
using BCryptRandomFunction = LONG(WINAPI*)(void* algorithm, BYTE* buffer, DWORD size, DWORD flags);
constexpr DWORD BCryptUseSystemPreferredRng = 2;

HMODULE systemLibrary(const wchar_t* name);

// `size` bytes from the system's random source: RtlGenRandom (advapi32's
// SystemFunction036), else BCryptGenRandom. False when neither answers.
bool systemRandom(BYTE* buffer, DWORD size) {
    bool filled = false;
    const HMODULE advapi = systemLibrary(L"advapi32.dll");
    if (advapi != nullptr) {
        const auto generate = reinterpret_cast<SystemRandomFunction>(GetProcAddress(advapi, "SystemFunction036"));
        filled = generate != nullptr && generate(buffer, size) != 0;
        FreeLibrary(advapi);
    }
    if (filled) return true;
    const HMODULE bcrypt = systemLibrary(L"bcrypt.dll");
    if (bcrypt != nullptr) {
        const auto generate = reinterpret_cast<BCryptRandomFunction>(GetProcAddress(bcrypt, "BCryptGenRandom"));
        filled = generate != nullptr && generate(nullptr, buffer, size, BCryptUseSystemPreferredRng) == 0;
        FreeLibrary(bcrypt);
    }
    return filled;
}

// A new report id: a random UUID (version 4), in small letters. Should the
// system give no random bytes, the id is made of the time in 100 ns units,
// the process id and the tick count: unique on this machine, not unguessable.
void newReportId(char (&id)[ReportIdLength + 1], DWORD processId) {
    BYTE bytes[16];
    if (!systemRandom(bytes, sizeof bytes)) {
        FILETIME time;
        GetSystemTimeAsFileTime(&time);
        const DWORD words[4] = {time.dwLowDateTime, time.dwHighDateTime, processId, GetTickCount()};
        for (DWORD i = 0; i < 16; ++i) bytes[i] = static_cast<BYTE>(words[i / 4] >> (8 * (i % 4)));
    }
    bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);  // the variant of RFC 4122
    static const char digits[] = "0123456789abcdef";
    DWORD at = 0;
    for (DWORD i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id[at++] = '-';
        id[at++] = digits[bytes[i] >> 4];
        id[at++] = digits[bytes[i] & 15];
    }
    id[at] = '\0';
}

// The report's file name without its extension (report_name.h): "crash-"
// with the date and time and a new id.
void reportStem(wchar_t (&stem)[64], const SYSTEMTIME& now, DWORD processId) {
    char id[ReportIdLength + 1];
    newReportId(id, processId);
    Text<wchar_t> text(stem, 64);
    text.wide(ReportPrefix);
    text.dateTime(now, '-', '_', '-');
    text.put(L'_');
    text.ascii(id);
}

using FilePath = FilePathFor<ReportPathLength>;

// The file <folder>\<stem><extension>, created new; INVALID_HANDLE_VALUE when
// the folder does not exist or cannot be written.
HANDLE createReportFile(const wchar_t* folder, const wchar_t* stem, const wchar_t* extension,
                        wchar_t (&path)[ReportPathLength], DWORD access = GENERIC_WRITE) {
    static FilePath file;
    Path name = pathIn(path, folder);
    if (!name.append(L"\\") || !name.append(stem) || !name.append(extension)) return INVALID_HANDLE_VALUE;
    return CreateFileW(file.of(path), access, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Clears the written minidump `file` of the player's names in place; false
// (with the system's error) when it cannot be read back whole.
bool scrubDumpFile(HANDLE file, const PrivateNames& names, DWORD& error) {
    DWORD high = 0;
    const DWORD size = GetFileSize(file, &high);
    if (size == 0xFFFFFFFF || high != 0 || size == 0) {
        error = size == 0 ? 0 : GetLastError();
        return false;
    }
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    BYTE* view = mapping != nullptr ? static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    error = view == nullptr ? GetLastError() : 0;
    DWORD replaced = 0;
    const bool scrubbed = view != nullptr && scrubMinidump(names, view, size, replaced);
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    return scrubbed;
}

void writeText(HANDLE file, const char* text, DWORD length) {
    DWORD written = 0;
    WriteFile(file, text, length, &written, nullptr);
}

// The summary's first lines, common to both kinds of report.
void describeStart(Text<char>& text, const char* headline, const SYSTEMTIME& now) {
    text.ascii(headline);
    text.ascii("\r\ntime: ");
    text.dateTimeMilliseconds(now);
    text.ascii(" UTC\r\n");
}

void describeProcess(Text<char>& text, DWORD processId, const wchar_t* commandLine) {
    text.ascii("process: ");
    text.decimal(processId);
    text.ascii("\r\ncommand line: ");
    maskedCommandLine(text, commandLine);
    text.ascii("\r\n");
}

// Another module's unhandled-exception filter in the guard's place, as the
// game's eh.dll last saw it: why a crash reached the guard late, or only as
// an exit status.
void describeReplacedFilter(Text<char>& text, const wchar_t* filterReplacedBy) {
    if (filterReplacedBy == nullptr || filterReplacedBy[0] == L'\0') return;
    text.ascii("the crash guard's exception filter had been replaced by: ");
    text.wide(filterReplacedBy);
    text.ascii("\r\n");
}

// The summary: what happened, where, in which process, among which modules.
DWORD describeCrash(char* buffer, DWORD size, const CrashedGame& game, const SYSTEMTIME& now, HANDLE snapshot) {
    const EXCEPTION_RECORD& record = *game.record;
    Text<char> text(buffer, size);
    describeStart(text, "The game stopped because of an exception that nothing handled.", now);
    text.ascii("exception: ");
    text.hex(record.ExceptionCode, 8);
    text.put(' ');
    text.ascii(exceptionName(record.ExceptionCode));
    text.ascii("\r\naddress: ");
    const uintptr_t address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    text.hex(address, 8);

    static MODULEENTRY32W module;
    const bool snapshotTaken = snapshot != INVALID_HANDLE_VALUE;
    if (snapshotTaken && findModule(snapshot, address, module)) {
        text.put(' ');
        text.wide(module.szModule);
        text.put('+');
        text.hex(address - reinterpret_cast<uintptr_t>(module.modBaseAddr), 1);
    } else {
        text.ascii(" (in no module)");
    }

    // Access violations and in-page errors say how memory was touched, and where.
    if ((record.ExceptionCode == 0xC0000005 || record.ExceptionCode == 0xC0000006) && record.NumberParameters >= 2) {
        const ULONG_PTR how = record.ExceptionInformation[0];
        text.ascii(record.ExceptionCode == 0xC0000005 ? "\r\naccess violation: " : "\r\nin-page error: ");
        text.ascii(how == 0 ? "reading" : how == 1 ? "writing" : how == 8 ? "executing" : "touching");
        text.ascii(" address ");
        text.hex(record.ExceptionInformation[1], 8);
    }
    if (record.NumberParameters > 0 && record.ExceptionCode != 0xC0000005 && record.ExceptionCode != 0xC0000006) {
        text.ascii("\r\nparameters:");
        for (DWORD i = 0; i < record.NumberParameters && i < 15; ++i) {
            text.put(' ');
            text.hex(record.ExceptionInformation[i], 8);
        }
    }
    text.ascii("\r\nthread: ");
    text.decimal(game.threadId);
    text.ascii("\r\n");
    describeProcess(text, game.processId, game.commandLine);
    if (game.block != nullptr) describeReplacedFilter(text, game.block->filterReplacedBy);
    text.ascii("modules:\r\n");
    if (snapshotTaken) {
        module.dwSize = sizeof module;
        for (BOOL more = Module32FirstW(snapshot, &module); more; more = Module32NextW(snapshot, &module)) {
            text.ascii("  ");
            text.hex(reinterpret_cast<uintptr_t>(module.modBaseAddr), 8);
            text.put(' ');
            text.hex(module.modBaseSize, 8);
            text.put(' ');
            text.wide(module.szExePath);
            text.ascii("\r\n");
        }
    } else {
        text.ascii("  (the list could not be taken)\r\n");
    }
    return text.length();
}

// Whether file time `left` is before `right`.
bool earlier(const FILETIME& left, const FILETIME& right) {
    return left.dwHighDateTime != right.dwHighDateTime ? left.dwHighDateTime < right.dwHighDateTime
                                                       : left.dwLowDateTime < right.dwLowDateTime;
}

// The oldest report of one kind found so far: its stem and its summary's
// time, with how many of that kind there are.
struct OldestReport {
    int count;
    FILETIME time;
    wchar_t stem[ReportPathLength];

    void consider(const wchar_t* stem, const FILETIME& written, bool removable) {
        ++count;
        if (!removable) return;
        if (this->stem[0] == L'\0' || earlier(written, time) ||
            (!earlier(time, written) && compareWideText(stem, this->stem) < 0)) {
            time = written;
            pathIn(this->stem, stem);
        }
    }
};

// Removes the files of the report `stem` of `folder`: the minidump (or its
// partial form) first, the summary last; false when the summary stays.
bool removeReport(const wchar_t* folder, const wchar_t* stem) {
    static wchar_t path[ReportPathLength];
    static FilePath file;
    const wchar_t* const extensions[] = {PartialDump, L".dmp", L".txt"};
    bool removed = false;
    for (const wchar_t* extension : extensions) {
        Path name = pathIn(path, folder);
        if (!name.append(L"\\") || !name.append(stem) || !name.append(extension)) return false;
        removed = DeleteFileW(file.of(path)) != 0;
    }
    return removed;
}

// Keeps the newest KeptReports reports with a minidump and, apart from them,
// the newest KeptReports summaries alone (of games that ended with an error
// status), so that those never push out a minidump. A report is its summary
// "crash-*.txt" with the minidump of the same name; its age is its summary's
// time of writing, whatever its name says, and the report `justWritten` is
// never removed, even when the clock has been put back and every other
// report looks newer.
void keepNewestReports(const wchar_t* folder, const wchar_t* justWritten) {
    static wchar_t pattern[ReportPathLength];
    static wchar_t dump[ReportPathLength];
    static wchar_t stem[ReportPathLength];
    static FilePath file;
    static WIN32_FIND_DATAW found;
    static OldestReport withDump;
    static OldestReport summaryOnly;
    Path search = pathIn(pattern, folder);
    if (!search.append(L"\\") || !search.append(ReportPrefix) || !search.append(L"*.txt")) return;

    for (;;) {
        withDump.count = 0;
        withDump.stem[0] = L'\0';
        summaryOnly.count = 0;
        summaryOnly.stem[0] = L'\0';
        const HANDLE listing = FindFirstFileW(file.of(pattern), &found);
        if (listing == INVALID_HANDLE_VALUE) return;
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            // "crash-<...>.txt" exactly (a pattern's extension may also match
            // a longer one through its short name), less its extension.
            DWORD length = 0;
            while (found.cFileName[length] != L'\0') ++length;
            if (length <= 4 || compareWideText(found.cFileName + length - 4, L".txt") != 0) continue;
            pathIn(stem, found.cFileName);
            stem[length - 4] = L'\0';
            Path dumpPath = pathIn(dump, folder);
            if (!dumpPath.append(L"\\") || !dumpPath.append(stem) || !dumpPath.append(L".dmp")) continue;
            const bool hasDump = GetFileAttributesW(file.of(dump)) != INVALID_FILE_ATTRIBUTES;
            (hasDump ? withDump : summaryOnly)
                .consider(stem, found.ftLastWriteTime, compareWideText(stem, justWritten) != 0);
        } while (FindNextFileW(listing, &found));
        FindClose(listing);

        OldestReport* const over = withDump.count > KeptReports      ? &withDump
                                   : summaryOnly.count > KeptReports ? &summaryOnly
                                                                     : nullptr;
        if (over == nullptr || over->stem[0] == L'\0') return;
        if (!removeReport(folder, over->stem)) return;  // never loop on a file that stays
    }
}

// Creates the summary file of a new report: in the folder beside the
// executable, made if need be, else in the fallback folder. A folder is taken
// once a summary can be created in it. Fills `place` (its folder empty when
// neither can be written).
HANDLE createSummary(const ReportSetup& setup, const SYSTEMTIME& now, DWORD processId, ReportPlace& place) {
    static wchar_t path[ReportPathLength];
    static FilePath file;
    reportStem(place.stem, now, processId);
    CreateDirectoryW(file.of(setup.besideExecutable), nullptr);
    const wchar_t* folder = setup.besideExecutable;
    HANDLE summaryFile = createReportFile(folder, place.stem, L".txt", path);
    if (summaryFile == INVALID_HANDLE_VALUE && setup.fallback[0] != L'\0') {
        CreateDirectoryW(file.of(setup.fallbackParent), nullptr);
        CreateDirectoryW(file.of(setup.fallback), nullptr);
        folder = setup.fallback;
        summaryFile = createReportFile(folder, place.stem, L".txt", path);
    }
    if (summaryFile == INVALID_HANDLE_VALUE) {
        place.folder[0] = L'\0';
    } else {
        pathIn(place.folder, folder);
    }
    return summaryFile;
}

}  // namespace

namespace {

// The system's layout, read by shell32.
struct GUID {
    // cppcheck-suppress unusedStructMember
    DWORD data1;
    // cppcheck-suppress unusedStructMember
    WORD data2, data3;
    // cppcheck-suppress unusedStructMember
    BYTE data4[8];
};
constexpr GUID ProfileFolder = {0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
constexpr GUID LocalApplicationDataFolder = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
constexpr DWORD KnownFolderDontVerify = 0x4000;
using KnownFolderPathFunction = LONG(WINAPI*)(const GUID& folder, DWORD flags, HANDLE token, wchar_t** path);
using TaskMemoryFreeFunction = void(WINAPI*)(void* memory);
using UserNameFunction = BOOL(WINAPI*)(wchar_t* name, DWORD* size);

constexpr DWORD FolderPathLength = 1024;

// A library of the system folder by its full path: one planted beside the
// game or on PATH is never loaded.
HMODULE systemLibrary(const wchar_t* name) {
    static wchar_t path[MAX_PATH];
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    Path full = {path, length, MAX_PATH};
    if (length == 0 || length >= MAX_PATH || !full.append(L"\\") || !full.append(name)) return nullptr;
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The shell's known folders, through shell32 and ole32 loaded for the
// question and released after.
struct KnownFolders {
    HMODULE shell;
    HMODULE ole;
    KnownFolderPathFunction path;
    TaskMemoryFreeFunction free;

    // `loadedOnly`: the libraries only when this process has them already.
    bool open(bool loadedOnly) {
        shell = loadedOnly ? GetModuleHandleW(L"shell32.dll") : systemLibrary(L"shell32.dll");
        ole = loadedOnly ? GetModuleHandleW(L"ole32.dll") : systemLibrary(L"ole32.dll");
        if (loadedOnly) {
            // Held while asked: the game's own threads may be unloading them.
            shell = shell != nullptr ? systemLibrary(L"shell32.dll") : nullptr;
            ole = ole != nullptr ? systemLibrary(L"ole32.dll") : nullptr;
        }
        path = shell != nullptr ? reinterpret_cast<KnownFolderPathFunction>(GetProcAddress(shell, "SHGetKnownFolderPath"))
                                : nullptr;
        free = ole != nullptr ? reinterpret_cast<TaskMemoryFreeFunction>(GetProcAddress(ole, "CoTaskMemFree")) : nullptr;
        return path != nullptr && free != nullptr;
    }
    // The folder's path into `out`; false when the system has none or it
    // does not fit (`out` is empty then).
    bool get(const GUID& folder, DWORD flags, wchar_t (&out)[FolderPathLength]) const {
        out[0] = L'\0';
        wchar_t* found = nullptr;
        if (path == nullptr || free == nullptr || path(folder, flags, nullptr, &found) != 0 || found == nullptr) {
            return false;
        }
        DWORD length = 0;
        while (found[length] != L'\0' && length + 1 < FolderPathLength) {
            out[length] = found[length];
            ++length;
        }
        const bool whole = found[length] == L'\0';
        out[whole ? length : 0] = L'\0';
        free(found);
        return whole && length > 0;
    }
    void close() {
        if (shell != nullptr) FreeLibrary(shell);
        if (ole != nullptr) FreeLibrary(ole);
    }
};

// The last component of `path`, trailing separators left out: its start and length.
const wchar_t* lastComponent(const wchar_t* path, DWORD& length) {
    DWORD end = 0;
    while (path[end] != L'\0') ++end;
    while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) --end;
    DWORD start = end;
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/' && path[start - 1] != L':') --start;
    length = end - start;
    return path + start;
}

void addLastComponent(PrivateNames& names, const wchar_t* path) {
    DWORD length = 0;
    const wchar_t* name = lastComponent(path, length);
    addPrivateName(names, name, length);
}

// The profile folder `path`'s name in its long and short forms.
void addProfileNames(PrivateNames& names, const wchar_t* path) {
    static wchar_t shortPath[FolderPathLength];
    if (path[0] == L'\0') return;
    addLastComponent(names, path);
    const DWORD shortLength = GetShortPathNameW(path, shortPath, FolderPathLength);
    if (shortLength > 0 && shortLength < FolderPathLength) addLastComponent(names, shortPath);
}

// The names that identify the player in paths: the profile folder's name as
// the shell and as %USERPROFILE% give it (a game builds its paths from
// either), in its long and short forms, and the account's user name, which
// may differ from it, as the system and as %USERNAME% give it.
void gatherPrivateNames(PrivateNames& names, const KnownFolders& folders) {
    static wchar_t profile[FolderPathLength];
    static wchar_t user[257];
    names.count = 0;
    folders.get(ProfileFolder, KnownFolderDontVerify, profile);
    addProfileNames(names, profile);
    const DWORD profileLength = GetEnvironmentVariableW(L"USERPROFILE", profile, FolderPathLength);
    if (profileLength > 0 && profileLength < FolderPathLength) addProfileNames(names, profile);

    const HMODULE advapi = systemLibrary(L"advapi32.dll");
    const auto userName =
        advapi != nullptr ? reinterpret_cast<UserNameFunction>(GetProcAddress(advapi, "GetUserNameW")) : nullptr;
    DWORD size = sizeof user / sizeof user[0];
    if (userName != nullptr && userName(user, &size)) addLastComponent(names, user);
    if (advapi != nullptr) FreeLibrary(advapi);
    const DWORD userLength = GetEnvironmentVariableW(L"USERNAME", user, sizeof user / sizeof user[0]);
    if (userLength > 0 && userLength < sizeof user / sizeof user[0]) addLastComponent(names, user);
}

// Eight hexadecimal digits of the FNV-1a hash of `folder` as Windows
// compares paths: in upper case, with one kind of separator and none at the
// end, so that one folder, however written, has one hash.
void folderHash(const wchar_t* folder, wchar_t (&hash)[9]) {
    static wchar_t upper[ReportPathLength];
    DWORD length = 0;
    while (folder[length] != L'\0') ++length;
    while (length > 0 && (folder[length - 1] == L'\\' || folder[length - 1] == L'/')) --length;
    const int mapped = length > 0 ? LCMapStringW(0x7F /* LOCALE_INVARIANT */, 0x200 /* LCMAP_UPPERCASE */, folder,
                                                 static_cast<int>(length), upper, ReportPathLength)
                                  : 0;
    DWORD value = 0x811C9DC5;
    for (int i = 0; i < mapped; ++i) {
        const wchar_t character = upper[i] == L'/' ? L'\\' : upper[i];
        value = (value ^ (character & 0xFF)) * 0x01000193;
        value = (value ^ (character >> 8)) * 0x01000193;
    }
    Text<wchar_t> text(hash, 9);
    text.hexDigits(value, 8);
}

}  // namespace

bool prepareReport(ReportSetup& setup, const wchar_t* executable, bool inCrashedGame) {
    setup.dbghelp = nullptr;
    setup.writeDump = nullptr;
    setup.fallbackParent[0] = L'\0';
    setup.fallback[0] = L'\0';
    setup.gameName[0] = L'\0';
    setup.installation[0] = '\0';
    setup.privateNames.count = 0;

    static KnownFolders known;
    static wchar_t localApplicationData[FolderPathLength];
    known.open(inCrashedGame);
    gatherPrivateNames(setup.privateNames, known);
    if (!known.get(LocalApplicationDataFolder, 0, localApplicationData) && inCrashedGame) {
        const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", localApplicationData, FolderPathLength);
        if (length == 0 || length >= FolderPathLength) localApplicationData[0] = L'\0';
    }
    known.close();

    // dbghelp from the system folder by its full path, never by bare name: a
    // dbghelp.dll planted beside the game or on PATH is not loaded.
    static wchar_t dbghelpPath[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(dbghelpPath, MAX_PATH);
    Path dbghelp = {dbghelpPath, systemLength, MAX_PATH};
    if (systemLength > 0 && systemLength < MAX_PATH && dbghelp.append(L"\\dbghelp.dll")) {
        setup.dbghelp = LoadLibraryExW(dbghelpPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (setup.dbghelp != nullptr) {
            setup.writeDump = reinterpret_cast<MiniDumpWriteDumpFunction>(GetProcAddress(setup.dbghelp, "MiniDumpWriteDump"));
            // A minidump needs no symbols: dbghelp may load them only when
            // asked (Wine's otherwise reads every module's debug information
            // before it writes the dump, a second or more).
            const auto getOptions = reinterpret_cast<SymGetOptionsFunction>(GetProcAddress(setup.dbghelp, "SymGetOptions"));
            const auto setOptions = reinterpret_cast<SymSetOptionsFunction>(GetProcAddress(setup.dbghelp, "SymSetOptions"));
            if (getOptions != nullptr && setOptions != nullptr) setOptions(getOptions() | SYMOPT_DEFERRED_LOADS);
        }
    }

    // <executable's folder>\crashes, and the name of that folder: every game
    // built on the kit has a game.exe, but each has a folder of its own.
    static wchar_t folder[ReportPathLength];
    Path folderPath = pathIn(folder, executable);
    if (folderPath.length == 0) return false;
    DWORD nameStart = folderPath.length;
    while (nameStart > 0 && folder[nameStart - 1] != L'\\' && folder[nameStart - 1] != L'/') --nameStart;
    if (nameStart == 0) return false;
    folder[nameStart] = L'\0';
    Path beside = pathIn(setup.besideExecutable, folder);
    if (!beside.append(ReportFolderName)) return false;
    DWORD folderStart = nameStart - 1;
    while (folderStart > 0 && folder[folderStart - 1] != L'\\' && folder[folderStart - 1] != L'/') --folderStart;
    folder[nameStart - 1] = L'\0';
    pathIn(setup.gameFolder, folder);
    // A game at the root of a drive ("C:\game.exe") is named "game".
    const bool atRoot = folder[folderStart] == L'\0' || (nameStart >= 2 && folder[nameStart - 2] == L':');
    pathIn(setup.gameName, atRoot ? L"game" : folder + folderStart);

    // <local application data>\<game's name>-<hash of its folder>\crashes,
    // for a game installed where it may not write: the folder's name for the
    // player to recognise, the hash so that two games in folders of one
    // name ("bin") never share, and trim, each other's reports.
    if (localApplicationData[0] == L'\0') return true;
    wchar_t hash[9];
    folderHash(setup.gameFolder, hash);
    Path parent = pathIn(setup.fallbackParent, localApplicationData);
    Path fallback = pathIn(setup.fallback, L"");
    if (!parent.append(L"\\") || !parent.append(setup.gameName) || !parent.append(L"-") || !parent.append(hash) ||
        !fallback.append(setup.fallbackParent) || !fallback.append(L"\\") || !fallback.append(ReportFolderName)) {
        setup.fallbackParent[0] = L'\0';
        setup.fallback[0] = L'\0';
    }
    return true;
}

void releaseReport(ReportSetup& setup) {
    if (setup.dbghelp != nullptr) FreeLibrary(setup.dbghelp);
    setup.dbghelp = nullptr;
    setup.writeDump = nullptr;
}

void writeReport(const ReportSetup& setup, const CrashedGame& game, HANDLE processToEnd, ReportPlace& place) {
    static wchar_t path[ReportPathLength];
    static char summary[64 * 1024];
    // One reading of the clock, so the file name and the summary agree.
    SYSTEMTIME now;
    GetSystemTime(&now);
    const HANDLE summaryFile = createSummary(setup, now, game.processId, place);
    // The summary's text first: it is quick, and the module list must be
    // taken while the game still runs. The minidump carries the same in two
    // streams of its own, so that it is a whole report alone: the summary as
    // its comment, and the kit's stream for the studio's tool.
    const HANDLE snapshot = takeSnapshot(TH32CS_SNAPMODULE, game.processId);
    const DWORD summaryLength = describeCrash(summary, sizeof summary, game, now, snapshot);
    scrubPrivateNames(setup.privateNames, reinterpret_cast<BYTE*>(summary), summaryLength);
    static char studio[32 * 1024];
    static wchar_t comment[sizeof summary];
    static MINIDUMP_USER_STREAM streams[2];
    static MINIDUMP_USER_STREAM_INFORMATION streamList;
    const int commentLength = MultiByteToWideChar(CP_UTF8, 0, summary, static_cast<int>(summaryLength), comment,
                                                  sizeof comment / sizeof comment[0] - 1);
    comment[commentLength > 0 ? commentLength : 0] = L'\0';
    streams[0].Type = CommentStreamW;
    streams[0].BufferSize = (static_cast<DWORD>(commentLength > 0 ? commentLength : 0) + 1) * sizeof(wchar_t);
    streams[0].Buffer = comment;
    streams[1].Type = StudioStreamType;
    char reportId[ReportIdLength + 1];
    reportIdOf(place.stem, reportId);
    streams[1].BufferSize = describeForStudio(studio, sizeof studio, game, now, snapshot, reportId,
                                              setup.installation);
    scrubPrivateNames(setup.privateNames, reinterpret_cast<BYTE*>(studio), streams[1].BufferSize);
    streams[1].Buffer = studio;
    streamList.UserStreamCount = 2;
    streamList.UserStreamArray = streams;
    static ModuleRecords moduleRecords;
    collectModuleRecords(moduleRecords, game.process, snapshot);
    if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);

    static char outcomeBuffer[512];
    // cppcheck-suppress variableScope ; static, off the stack, whatever block uses it
    static wchar_t dumpPath[ReportPathLength];
    static FilePath from;
    static FilePath to;
    Text<char> outcome(outcomeBuffer, sizeof outcomeBuffer);
    outcome.ascii("minidump: ");
    // Written under a name no reader of reports looks at, cleared of the
    // player's names, then renamed: no minidump with them is ever a report.
    const HANDLE dumpFile = setup.writeDump != nullptr && summaryFile != INVALID_HANDLE_VALUE
                                ? createReportFile(place.folder, place.stem, PartialDump, path,
                                                   GENERIC_READ | GENERIC_WRITE)
                                : INVALID_HANDLE_VALUE;
    bool written = false;
    if (setup.writeDump == nullptr) {
        outcome.ascii("none (dbghelp.dll or its MiniDumpWriteDump could not be loaded)");
    } else if (dumpFile == INVALID_HANDLE_VALUE) {
        outcome.ascii("none (the file could not be created, error ");
        outcome.decimal(GetLastError());
        outcome.put(')');
    } else {
        const MINIDUMP_EXCEPTION_INFORMATION information = {game.threadId, game.exception, game.clientPointers};
        // The normal minidump (every thread's stack, the module list, the
        // exception) with each thread's times and start address: no heap or
        // other memory of the game's beyond the stacks.
        written = setup.writeDump(game.process, game.processId, dumpFile, MiniDumpWithThreadInfo, &information,
                                  &streamList, nullptr);
        // An older dbghelp knows no thread information and refuses the type:
        // the plain minidump then, into the file made empty again.
        if (!written && SetFilePointer(dumpFile, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(dumpFile)) {
            written = setup.writeDump(game.process, game.processId, dumpFile, MiniDumpNormal, &information, &streamList,
                                      nullptr);
        }
        if (!written) {
            outcome.ascii("none (MiniDumpWriteDump failed, error ");
            outcome.decimal(GetLastError());
            outcome.put(')');
        }
    }
    // Nothing of the game's runs on once its minidump is taken.
    if (processToEnd != nullptr) TerminateProcess(processToEnd, game.record->ExceptionCode);

    if (dumpFile != INVALID_HANDLE_VALUE) {
        // Each module's build identity, where dbghelp left it out of the list.
        if (written) addModuleRecords(dumpFile, moduleRecords);
        DWORD error = 0;
        if (written && !scrubDumpFile(dumpFile, setup.privateNames, error)) {
            written = false;
            outcome.ascii("none (the minidump could not be cleared of the player's names, error ");
            outcome.decimal(error);
            outcome.put(')');
        }
        CloseHandle(dumpFile);
        Path finalPath = pathIn(dumpPath, place.folder);
        if (written && finalPath.append(L"\\") && finalPath.append(place.stem) && finalPath.append(L".dmp") &&
            MoveFileExW(from.of(path), to.of(dumpPath), MOVEFILE_WRITE_THROUGH)) {
            outcome.wide(place.stem);
            outcome.ascii(".dmp");
        } else {
            if (written) {
                outcome.ascii("none (the minidump could not be renamed, error ");
                outcome.decimal(GetLastError());
                outcome.put(')');
            }
            DeleteFileW(from.of(path));
        }
    }
    outcome.ascii("\r\n");

    if (summaryFile == INVALID_HANDLE_VALUE) return;
    writeText(summaryFile, summary, summaryLength);
    writeText(summaryFile, outcomeBuffer, outcome.length());
    CloseHandle(summaryFile);
    keepNewestReports(place.folder, place.stem);
}

namespace {

// A summary with no minidump: the headline, the status the game ended with,
// the process, and why there is no minidump.
void writeSummaryOnly(const ReportSetup& setup, DWORD processId, const char* headline, const char* statusLabel,
                      DWORD status, const wchar_t* commandLine, const char* noMinidump, const char* detail,
                      const wchar_t* filterReplacedBy, ReportPlace& place) {
    static char summary[16 * 1024];
    SYSTEMTIME now;
    GetSystemTime(&now);
    const HANDLE summaryFile = createSummary(setup, now, processId, place);
    if (summaryFile == INVALID_HANDLE_VALUE) return;
    Text<char> text(summary, sizeof summary);
    describeStart(text, headline, now);
    text.ascii(statusLabel);
    text.hex(status, 8);
    text.put(' ');
    text.ascii(exceptionName(status));
    text.ascii("\r\n");
    describeProcess(text, processId, commandLine);
    describeReplacedFilter(text, filterReplacedBy);
    text.ascii(noMinidump);
    if (detail != nullptr) text.ascii(detail);
    text.ascii("\r\n");
    scrubPrivateNames(setup.privateNames, reinterpret_cast<BYTE*>(summary), text.length());
    writeText(summaryFile, summary, text.length());
    CloseHandle(summaryFile);
    keepNewestReports(place.folder, place.stem);
}

}  // namespace

void writeExitReport(const ReportSetup& setup, DWORD processId, DWORD exitStatus, const wchar_t* commandLine,
                     const wchar_t* filterReplacedBy, ReportPlace& place) {
    writeSummaryOnly(setup, processId, "The game ended with an error status, and no exception reached the crash guard.",
                     "exit status: ", exitStatus, commandLine,
                     "no minidump: the game ended before the guard could see the exception", nullptr, filterReplacedBy,
                     place);
}

void writeUncheckedCrashReport(const ReportSetup& setup, DWORD processId, DWORD exceptionCode, const char* failedCheck,
                               ReportPlace& place) {
    writeSummaryOnly(setup, processId, "The game stopped because of an exception that nothing handled.",
                     "exception: ", exceptionCode, L"",
                     "no minidump: the crash guard's record of the crash failed a check: ", failedCheck, nullptr,
                     place);
}
