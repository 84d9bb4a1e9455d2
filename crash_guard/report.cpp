// The crash report: the folders and dbghelp prepared before the game runs;
// after a crash, the summary and minidump files and the trimming of old
// reports. The after-crash code uses no heap and no library it did not load
// before: fixed buffers and plain Win32 calls.
#include "crash_guard/report.h"

namespace {

constexpr wchar_t ReportFolderName[] = L"crashes";
constexpr wchar_t ReportPrefix[] = L"crash-";
constexpr int KeptReports = 10;

// A Windows path under construction; `append` fails rather than cut it short.
struct Path {
    wchar_t* text;
    DWORD length;

    bool append(const wchar_t* piece) {
        DWORD end = length;
        for (; *piece != L'\0'; ++piece) {
            if (end + 1 >= MAX_PATH) return false;
            text[end++] = *piece;
        }
        text[end] = L'\0';
        length = end;
        return true;
    }
};

Path pathIn(wchar_t (&buffer)[MAX_PATH], const wchar_t* start) {
    buffer[0] = L'\0';
    Path path = {buffer, 0};
    if (!path.append(start)) buffer[0] = L'\0';
    return path;
}

// Negative, zero or positive as `left` sorts before, with or after `right`.
int compareWideText(const wchar_t* left, const wchar_t* right) {
    while (*left != L'\0' && *left == *right) {
        ++left;
        ++right;
    }
    return static_cast<int>(*left) - static_cast<int>(*right);
}

// Text for a file or a message box, built in a buffer of fixed size. What
// does not fit is left out; the text always ends with a NUL.
template <typename Character>
class Text {
public:
    Text(Character* buffer, DWORD size) : buffer_(buffer), size_(size), used_(0) { buffer_[0] = 0; }

    void put(Character character) {
        if (used_ + 1 >= size_) return;
        buffer_[used_++] = character;
        buffer_[used_] = 0;
    }
    void ascii(const char* text) {
        while (*text != '\0') put(static_cast<Character>(*text++));
    }
    // "0x" and at least `minimumDigits` hexadecimal digits.
    void hex(DWORD value, int minimumDigits) {
        static const char digitNames[] = "0123456789ABCDEF";
        ascii("0x");
        int digits = 1;
        while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
        if (digits < minimumDigits) digits = minimumDigits;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            put(static_cast<Character>(digitNames[(value >> shift) & 15]));
        }
    }
    void decimal(DWORD value, int minimumDigits = 1) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < minimumDigits);
        while (count > 0) put(static_cast<Character>(digits[--count]));
    }
    // A wide text: as it is into a wide text, as UTF-8 into an 8-bit one, a
    // character (or surrogate pair) at a time so that nothing is cut in half.
    void wide(const wchar_t* text, DWORD limit = 0xFFFFFFFF) {
        for (DWORD count = 0; *text != L'\0' && count < limit; ++count) {
            if constexpr (sizeof(Character) == sizeof(wchar_t)) {
                put(*text++);
            } else {
                const int units = (*text >= 0xD800 && *text < 0xDC00 && text[1] != L'\0') ? 2 : 1;
                char encoded[8];
                const int encodedLength =
                    WideCharToMultiByte(CP_UTF8, 0, text, units, encoded, sizeof encoded, nullptr, nullptr);
                text += units;
                if (encodedLength <= 0 || used_ + static_cast<DWORD>(encodedLength) + 1 > size_) continue;
                for (int i = 0; i < encodedLength; ++i) put(encoded[i]);
            }
        }
    }
    // "YYYY<d>MM<d>DD<between>hh<t>mm<t>ss", every field of fixed width.
    void dateTime(const SYSTEMTIME& time, char dateSeparator, char between, char timeSeparator) {
        decimal(time.wYear, 4);
        put(static_cast<Character>(dateSeparator));
        decimal(time.wMonth, 2);
        put(static_cast<Character>(dateSeparator));
        decimal(time.wDay, 2);
        put(static_cast<Character>(between));
        decimal(time.wHour, 2);
        put(static_cast<Character>(timeSeparator));
        decimal(time.wMinute, 2);
        put(static_cast<Character>(timeSeparator));
        decimal(time.wSecond, 2);
    }
    DWORD length() const { return used_; }

private:
    Character* buffer_;
    DWORD size_;
    DWORD used_;
};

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
    {0xE06D7363, "C++ exception (MSVC run-time)"},
    {0xE0474B54, "std::terminate (routed by routeTerminateToCrashGuard)"},
};

const char* exceptionName(DWORD code) {
    for (const ExceptionName& entry : exceptionNames) {
        // cppcheck-suppress useStlAlgorithm
        if (entry.code == code) return entry.name;
    }
    return "unknown exception";
}

// The module holding `address`, from a snapshot of the process's modules.
bool findModule(HANDLE snapshot, uintptr_t address, MODULEENTRY32W& found) {
    found.dwSize = sizeof found;
    for (BOOL more = Module32FirstW(snapshot, &found); more; more = Module32NextW(snapshot, &found)) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(found.modBaseAddr);
        if (address >= base && address - base < found.modBaseSize) return true;
    }
    return false;
}

// The report's file name without its extension: "crash-" with the date and
// time (UTC, fixed width, so names sort as the reports were made) and the
// process id, so that no two reports share a name.
void reportStem(wchar_t (&stem)[64], const SYSTEMTIME& now) {
    Text<wchar_t> text(stem, 64);
    text.wide(ReportPrefix);
    text.dateTime(now, '-', '_', '-');
    text.ascii("_pid");
    text.decimal(GetCurrentProcessId());
}

// The file <folder>\<stem><extension>, created new; INVALID_HANDLE_VALUE when
// the folder does not exist or cannot be written.
HANDLE createReportFile(const wchar_t* folder, const wchar_t* stem, const wchar_t* extension,
                        wchar_t (&path)[MAX_PATH]) {
    Path name = pathIn(path, folder);
    if (!name.append(L"\\") || !name.append(stem) || !name.append(extension)) return INVALID_HANDLE_VALUE;
    return CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeText(HANDLE file, const char* text, DWORD length) {
    DWORD written = 0;
    WriteFile(file, text, length, &written, nullptr);
}

// The summary: what happened, where, in which process, among which modules.
DWORD describeCrash(char* buffer, DWORD size, const EXCEPTION_RECORD& record, DWORD threadId,
                    const SYSTEMTIME& now) {
    Text<char> text(buffer, size);
    text.ascii("The game stopped because of an exception that nothing handled.\r\n");
    text.ascii("time: ");
    text.dateTime(now, '-', ' ', ':');
    text.ascii(" UTC\r\nexception: ");
    text.hex(record.ExceptionCode, 8);
    text.put(' ');
    text.ascii(exceptionName(record.ExceptionCode));
    text.ascii("\r\naddress: ");
    const uintptr_t address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    text.hex(address, 8);

    static MODULEENTRY32W module;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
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
    text.decimal(threadId);
    text.ascii("\r\nprocess: ");
    text.decimal(GetCurrentProcessId());
    text.ascii("\r\ncommand line: ");
    text.wide(GetCommandLineW(), 4096);
    text.ascii("\r\nmodules:\r\n");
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
        CloseHandle(snapshot);
    } else {
        text.ascii("  (the list could not be taken)\r\n");
    }
    return text.length();
}

// Removes the oldest reports of `folder` until KeptReports are left. A report
// is its summary "crash-*.txt" with the minidump of the same name; their
// names sort by the time they were made.
void keepNewestReports(const wchar_t* folder) {
    static wchar_t pattern[MAX_PATH];
    static wchar_t oldest[MAX_PATH];
    static wchar_t victim[MAX_PATH];
    static WIN32_FIND_DATAW found;
    Path search = pathIn(pattern, folder);
    if (!search.append(L"\\") || !search.append(ReportPrefix) || !search.append(L"*.txt")) return;

    for (;;) {
        int count = 0;
        oldest[0] = L'\0';
        const HANDLE listing = FindFirstFileW(pattern, &found);
        if (listing == INVALID_HANDLE_VALUE) return;
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            ++count;
            if (oldest[0] == L'\0' || compareWideText(found.cFileName, oldest) < 0) pathIn(oldest, found.cFileName);
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
        if (count <= KeptReports) return;

        // "crash-....txt" less its extension, then with each of the two.
        DWORD stemLength = 0;
        while (oldest[stemLength] != L'\0') ++stemLength;
        oldest[stemLength - 4] = L'\0';
        Path dump = pathIn(victim, folder);
        if (!dump.append(L"\\") || !dump.append(oldest) || !dump.append(L".dmp")) return;
        DeleteFileW(victim);
        victim[dump.length - 4] = L'\0';
        dump.length -= 4;
        dump.append(L".txt");
        if (!DeleteFileW(victim)) return;  // never loop on a file that stays
    }
}

}  // namespace

bool prepareReport(ReportSetup& setup) {
    setup.dbghelp = nullptr;
    setup.writeDump = nullptr;
    setup.fallbackParent[0] = L'\0';
    setup.fallback[0] = L'\0';

    // dbghelp from the system folder by its full path, never by bare name: a
    // dbghelp.dll planted beside the game or on PATH is not loaded.
    static wchar_t dbghelpPath[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(dbghelpPath, MAX_PATH);
    Path dbghelp = {dbghelpPath, systemLength};
    if (systemLength > 0 && systemLength < MAX_PATH && dbghelp.append(L"\\dbghelp.dll")) {
        setup.dbghelp = LoadLibraryExW(dbghelpPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (setup.dbghelp != nullptr) {
            setup.writeDump = reinterpret_cast<MiniDumpWriteDumpFunction>(GetProcAddress(setup.dbghelp, "MiniDumpWriteDump"));
        }
    }

    // <executable's folder>\crashes, and the executable's name without its
    // extension.
    static wchar_t executable[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, executable, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    DWORD nameStart = length;
    while (nameStart > 0 && executable[nameStart - 1] != L'\\' && executable[nameStart - 1] != L'/') --nameStart;
    DWORD nameEnd = length;
    for (DWORD i = nameStart; i < length; ++i) {
        if (executable[i] == L'.') nameEnd = i;
    }
    Path name = pathIn(setup.executableName, L"");
    for (DWORD i = nameStart; i < nameEnd; ++i) {
        const wchar_t character[2] = {executable[i], L'\0'};
        name.append(character);
    }
    executable[nameStart] = L'\0';
    Path beside = pathIn(setup.besideExecutable, executable);
    if (!beside.append(ReportFolderName)) return false;

    // %LOCALAPPDATA%\<executable's name>\crashes, for a game installed where
    // it may not write.
    const DWORD localLength = GetEnvironmentVariableW(L"LOCALAPPDATA", setup.fallbackParent, MAX_PATH);
    if (localLength == 0 || localLength >= MAX_PATH) {
        setup.fallbackParent[0] = L'\0';
        return true;
    }
    Path parent = {setup.fallbackParent, localLength};
    Path fallback = pathIn(setup.fallback, L"");
    if (!parent.append(L"\\") || !parent.append(setup.executableName) || !fallback.append(setup.fallbackParent) ||
        !fallback.append(L"\\") || !fallback.append(ReportFolderName)) {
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

void writeReport(const ReportSetup& setup, EXCEPTION_POINTERS* exception, DWORD threadId,
                 wchar_t (&folderUsed)[MAX_PATH]) {
    static wchar_t stem[64];
    static wchar_t path[MAX_PATH];
    static char summary[64 * 1024];
    // One reading of the clock, so the file name and the summary agree.
    SYSTEMTIME now;
    GetSystemTime(&now);
    reportStem(stem, now);

    // The folder beside the executable, made if need be; else the fallback.
    // A folder is taken once a summary can be created in it.
    CreateDirectoryW(setup.besideExecutable, nullptr);
    const wchar_t* folder = setup.besideExecutable;
    HANDLE summaryFile = createReportFile(folder, stem, L".txt", path);
    if (summaryFile == INVALID_HANDLE_VALUE && setup.fallback[0] != L'\0') {
        CreateDirectoryW(setup.fallbackParent, nullptr);
        CreateDirectoryW(setup.fallback, nullptr);
        folder = setup.fallback;
        summaryFile = createReportFile(folder, stem, L".txt", path);
    }
    if (summaryFile == INVALID_HANDLE_VALUE) {
        folderUsed[0] = L'\0';
        return;
    }
    pathIn(folderUsed, folder);

    // The summary first: it is quick and needs nothing but this library.
    writeText(summaryFile, summary,
              describeCrash(summary, sizeof summary, *exception->ExceptionRecord, threadId, now));

    Text<char> outcome(summary, sizeof summary);
    outcome.ascii("minidump: ");
    const HANDLE dumpFile =
        setup.writeDump != nullptr ? createReportFile(folder, stem, L".dmp", path) : INVALID_HANDLE_VALUE;
    if (setup.writeDump == nullptr) {
        outcome.ascii("none (dbghelp.dll or its MiniDumpWriteDump could not be loaded)");
    } else if (dumpFile == INVALID_HANDLE_VALUE) {
        outcome.ascii("none (the file could not be created, error ");
        outcome.decimal(GetLastError());
        outcome.put(')');
    } else {
        const MINIDUMP_EXCEPTION_INFORMATION information = {threadId, exception, FALSE};
        // The normal minidump (every thread's stack, the module list, the
        // exception) with each thread's times and start address.
        if (setup.writeDump(GetCurrentProcess(), GetCurrentProcessId(), dumpFile, MiniDumpWithThreadInfo,
                            &information, nullptr, nullptr)) {
            outcome.wide(stem);
            outcome.ascii(".dmp");
        } else {
            outcome.ascii("none (MiniDumpWriteDump failed, error ");
            outcome.decimal(GetLastError());
            outcome.put(')');
        }
        CloseHandle(dumpFile);
    }
    outcome.ascii("\r\n");
    writeText(summaryFile, summary, outcome.length());
    CloseHandle(summaryFile);

    keepNewestReports(folder);
}
