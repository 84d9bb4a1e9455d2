// The crash report: its folders and dbghelp, the summary and minidump files
// and the trimming of old reports. The code uses fixed buffers and plain
// Win32 calls, no heap of its own; the system calls
// it makes (files, dbghelp) do take the process heap and loader locks, which
// is why the crash handler process, not the crashed game, normally runs it.
#include "crash_guard/reports/report.h"

#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/studio_stream.h"
#include "crash_guard/common/text.h"

namespace {

constexpr wchar_t ReportFolderName[] = L"crashes";
constexpr wchar_t ReportPrefix[] = L"crash-";
constexpr int KeptReports = 10;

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
    {HangExceptionCode, "hang (the game stopped answering)"},
};

}  // namespace

const char* exceptionName(DWORD code) {
    for (const ExceptionName& entry : exceptionNames) {
        // cppcheck-suppress useStlAlgorithm
        if (entry.code == code) return entry.name;
    }
    return "unknown status";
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
    const wchar_t* const stop = commandLine + CommandLineLength;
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

// The report's file name without its extension: "crash-" with the date and
// time (UTC, fixed width, so names sort as the reports were made) and the
// game's process id, so that no two reports share a name.
void reportStem(wchar_t (&stem)[64], const SYSTEMTIME& now, DWORD processId) {
    Text<wchar_t> text(stem, 64);
    text.wide(ReportPrefix);
    text.dateTime(now, '-', '_', '-');
    text.ascii("_pid");
    text.decimal(processId);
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

// The summary: what happened, where, in which process, among which modules.
DWORD describeCrash(char* buffer, DWORD size, const CrashedGame& game, const SYSTEMTIME& now, HANDLE snapshot) {
    const EXCEPTION_RECORD& record = *game.record;
    Text<char> text(buffer, size);
    const bool hang = record.ExceptionCode == HangExceptionCode && record.NumberParameters >= 2;
    if (hang) {
        // No exception: the handler found the game not answering.
        text.ascii("The game stopped answering for ");
        text.decimal(record.ExceptionInformation[0]);
        text.ascii(" s.");
        describeStart(text, "", now);
    } else {
        describeStart(text, "The game stopped because of an exception that nothing handled.", now);
    }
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
    if (hang) text.ascii(" (the thread that stopped answering)");
    text.ascii("\r\n");
    describeProcess(text, game.processId, game.commandLine);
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

// Creates the summary file of a new report: in the folder beside the
// executable, made if need be, else in the fallback folder. A folder is taken
// once a summary can be created in it. Fills `place` (its folder empty when
// neither can be written).
HANDLE createSummary(const ReportSetup& setup, const SYSTEMTIME& now, DWORD processId, ReportPlace& place) {
    static wchar_t path[MAX_PATH];
    reportStem(place.stem, now, processId);
    CreateDirectoryW(setup.besideExecutable, nullptr);
    const wchar_t* folder = setup.besideExecutable;
    HANDLE summaryFile = createReportFile(folder, place.stem, L".txt", path);
    if (summaryFile == INVALID_HANDLE_VALUE && setup.fallback[0] != L'\0') {
        CreateDirectoryW(setup.fallbackParent, nullptr);
        CreateDirectoryW(setup.fallback, nullptr);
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

bool prepareReport(ReportSetup& setup, const wchar_t* executable) {
    setup.dbghelp = nullptr;
    setup.writeDump = nullptr;
    setup.fallbackParent[0] = L'\0';
    setup.fallback[0] = L'\0';
    setup.gameName[0] = L'\0';

    // dbghelp from the system folder by its full path, never by bare name: a
    // dbghelp.dll planted beside the game or on PATH is not loaded.
    static wchar_t dbghelpPath[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(dbghelpPath, MAX_PATH);
    Path dbghelp = {dbghelpPath, systemLength};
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
    static wchar_t folder[MAX_PATH];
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

    // %LOCALAPPDATA%\<game's name>\crashes, for a game installed where it
    // may not write.
    const DWORD localLength = GetEnvironmentVariableW(L"LOCALAPPDATA", setup.fallbackParent, MAX_PATH);
    if (localLength == 0 || localLength >= MAX_PATH) {
        setup.fallbackParent[0] = L'\0';
        return true;
    }
    Path parent = {setup.fallbackParent, localLength};
    Path fallback = pathIn(setup.fallback, L"");
    if (!parent.append(L"\\") || !parent.append(setup.gameName) || !fallback.append(setup.fallbackParent) ||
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

void writeReport(const ReportSetup& setup, const CrashedGame& game, HANDLE processToEnd, ReportPlace& place) {
    static wchar_t path[MAX_PATH];
    static char summary[64 * 1024];
    // One reading of the clock, so the file name and the summary agree.
    SYSTEMTIME now;
    GetSystemTime(&now);
    const HANDLE summaryFile = createSummary(setup, now, game.processId, place);
    // The summary's text first: it is quick, and the module list must be
    // taken while the game still runs. The minidump carries the same in two
    // streams of its own, so that it is a whole report alone: the summary as
    // its comment, and the kit's stream for the studio's tool.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, game.processId);
    const DWORD summaryLength = describeCrash(summary, sizeof summary, game, now, snapshot);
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
    streams[1].BufferSize = describeForStudio(studio, sizeof studio, game, now, snapshot);
    streams[1].Buffer = studio;
    streamList.UserStreamCount = 2;
    streamList.UserStreamArray = streams;
    if (snapshot != INVALID_HANDLE_VALUE) CloseHandle(snapshot);

    static char outcomeBuffer[512];
    Text<char> outcome(outcomeBuffer, sizeof outcomeBuffer);
    outcome.ascii("minidump: ");
    const HANDLE dumpFile = setup.writeDump != nullptr && summaryFile != INVALID_HANDLE_VALUE
                                ? createReportFile(place.folder, place.stem, L".dmp", path)
                                : INVALID_HANDLE_VALUE;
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
        if (setup.writeDump(game.process, game.processId, dumpFile, MiniDumpWithThreadInfo, &information, &streamList,
                            nullptr)) {
            outcome.wide(place.stem);
            outcome.ascii(".dmp");
        } else {
            outcome.ascii("none (MiniDumpWriteDump failed, error ");
            outcome.decimal(GetLastError());
            outcome.put(')');
        }
        CloseHandle(dumpFile);
    }
    outcome.ascii("\r\n");
    // Nothing of the game's runs on once its minidump is taken.
    if (processToEnd != nullptr) TerminateProcess(processToEnd, game.record->ExceptionCode);

    if (summaryFile == INVALID_HANDLE_VALUE) return;
    writeText(summaryFile, summary, summaryLength);
    writeText(summaryFile, outcomeBuffer, outcome.length());
    CloseHandle(summaryFile);
    keepNewestReports(place.folder);
}

void writeExitReport(const ReportSetup& setup, DWORD processId, DWORD exitStatus, const wchar_t* commandLine,
                     ReportPlace& place) {
    static char summary[16 * 1024];
    SYSTEMTIME now;
    GetSystemTime(&now);
    const HANDLE summaryFile = createSummary(setup, now, processId, place);
    if (summaryFile == INVALID_HANDLE_VALUE) return;
    Text<char> text(summary, sizeof summary);
    describeStart(text, "The game ended with an error status, and no exception reached the crash guard.", now);
    text.ascii("exit status: ");
    text.hex(exitStatus, 8);
    text.put(' ');
    text.ascii(exceptionName(exitStatus));
    text.ascii("\r\n");
    describeProcess(text, processId, commandLine);
    text.ascii("no minidump: the game ended before the guard could see the exception\r\n");
    writeText(summaryFile, summary, text.length());
    CloseHandle(summaryFile);
    keepNewestReports(place.folder);
}
