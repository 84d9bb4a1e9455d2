// crash-handler.exe, the crash guard's handler process: started by eh.dll
// before the game runs, it waits for the game to crash, stop or end.
//
// - A crash (the wake event set, the block owned by a crash): it stops the
//   game's threads, writes the minidump of the game from outside and the
//   summary, ends the game with the exception code, and only then shows the
//   player's box.
// - A normal stop (the wake event set by runCode returning): it ends.
// - The game ending by itself: with an error status (a fail-fast, a crash
//   the game's own filter swallowed, ...) it writes a summary-only report and
//   tells the player; with any other exit code it ends without a trace.
//
// While it waits, its hang watch (hang_watch.h) looks at the game about once
// a second and writes a hang report when it stops answering.
//
// With sending settings beside game.exe (sender.h), the box asks whether to
// send the report, and reports the player agreed to send earlier and that
// are still waiting go out on a thread of the handler's own at its start.
//
// It never outlives the game but for the report, the player's box and an
// upload the player asked for (of a waiting report, for at most
// SendingGraceMilliseconds after the game's normal end).
#include "crash_guard/common/snapshot.h"
#include "crash_guard/handler/hang_watch.h"
#include "crash_guard/reports/report.h"
#include "crash_guard/upload/sender.h"
#include "crash_guard/common/shared_block.h"

namespace {

// Reads a decimal number at `text`, moving past it; false when there is none.
bool readNumber(const wchar_t*& text, uintptr_t& value) {
    while (*text == L' ' || *text == L'\t') ++text;
    if (*text < L'0' || *text > L'9') return false;
    value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) value = value * 10 + static_cast<uintptr_t>(*text - L'0');
    return true;
}

// The handles eh.dll handed over, from "<program> <mapping> <game> <wake>".
bool readHandles(HANDLE& mapping, HANDLE& game, HANDLE& wake) {
    const wchar_t* text = GetCommandLineW();
    // The program path: quoted, or up to the first white space.
    if (*text == L'"') {
        for (++text; *text != L'\0' && *text != L'"'; ++text) {
        }
        if (*text == L'"') ++text;
    } else {
        while (*text != L'\0' && *text != L' ' && *text != L'\t') ++text;
    }
    uintptr_t values[3];
    for (uintptr_t& value : values) {
        if (!readNumber(text, value)) return false;
    }
    mapping = reinterpret_cast<HANDLE>(values[0]);
    game = reinterpret_cast<HANDLE>(values[1]);
    wake = reinterpret_cast<HANDLE>(values[2]);
    return true;
}

// Suspends every thread of the game's process, so that none of them runs on
// while (and after) its minidump is taken: pass after pass over the system's
// list until a pass finds no thread still running, since a thread may start
// another while a pass runs. A thread the game starts from the moment it
// handed the crash over waits in eh.dll before its own code, so the passes
// end. `processId` is the kernel's id of the handle the handler was given,
// never a number from the shared block.
constexpr int SuspendPassLimit = 16;

void suspendGame(DWORD processId) {
    for (int pass = 0; pass < SuspendPassLimit; ++pass) {
        const HANDLE snapshot = takeSnapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        bool stoppedOne = false;
        THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != processId) continue;
            const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            const DWORD previous = SuspendThread(thread);
            if (previous == 0) {
                stoppedOne = true;  // it was running
            } else if (previous != static_cast<DWORD>(-1) && pass > 0) {
                ResumeThread(thread);  // stopped already: keep its count as it was
            }
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
        if (!stoppedOne) return;
    }
}

// The shared block as the game left it, copied once its threads are stopped:
// the game can write anything into the shared view (a wild pointer is enough),
// so every field is checked on this copy, and only this copy is used.
CrashBlock seen;

void copyBlock(const volatile CrashBlock* shared) {
    const volatile BYTE* from = reinterpret_cast<const volatile BYTE*>(shared);
    BYTE* to = reinterpret_cast<BYTE*>(&seen);
    for (DWORD i = 0; i < sizeof seen; ++i) to[i] = from[i];
}

template <typename Character>
bool endsWithin(const Character* text, DWORD size) {
    for (DWORD i = 0; i < size; ++i) {
        if (text[i] == 0) return true;
    }
    return false;
}

bool sameBytes(const void* left, const void* right, DWORD count) {
    const BYTE* a = static_cast<const BYTE*>(left);
    const BYTE* b = static_cast<const BYTE*>(right);
    for (DWORD i = 0; i < count; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Does thread `threadId` belong to process `processId`? Asked of the kernel.
bool isThreadOf(DWORD threadId, DWORD processId) {
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return false;
    const DWORD owner = GetProcessIdOfThread(thread);
    CloseHandle(thread);
    return owner != 0 && owner == processId;
}

// The parts of the copied block that a report about the game's end (no
// exception) reads: its size and the command line. What fails is named.
const char* checkBlockFrame(DWORD gameId) {
    if (seen.size != sizeof(CrashBlock)) return "its size";
    if (seen.gameProcessId != gameId) return "the game's process id";
    if (!endsWithin(seen.commandLine, CommandLineLength)) return "the command line's end";
    return nullptr;
}

const char* checkBlockTexts();

// Everything a crash report reads from the copied block, checked against
// the kernel and the game's own memory: the crashing thread is the game's,
// the exception pointers lead to the very record and context the block
// holds, every count is within its array and every text ends in its place.
// Null when all holds; otherwise the check that failed.
const char* checkCrashBlock(HANDLE game, DWORD gameId) {
    if (const char* failed = checkBlockFrame(gameId)) return failed;
    if (GetProcessId(game) != gameId) return "the handle to the game";
    if (seen.owner != GuardReporting) return "its owner";
    if (!isThreadOf(seen.crashingThreadId, gameId)) return "the crashing thread";
    if (seen.record.NumberParameters > ExceptionParameterCount) return "the exception's parameter count";
    if (seen.reportedFromOutside == 1) {
        // Windows Error Reporting's module copied the exception in: there are
        // no pointers in the game to hold the copies against, and the record
        // names no further record.
        seen.record.ExceptionRecord = nullptr;
        return checkBlockTexts();
    }
    static EXCEPTION_POINTERS pointers;
    static EXCEPTION_RECORD record;
    static BYTE context[ContextSize];
    size_t done = 0;
    if (!ReadProcessMemory(game, reinterpret_cast<const void*>(static_cast<uintptr_t>(seen.exceptionPointers)), &pointers,
                           sizeof pointers, &done) ||
        done != sizeof pointers ||
        !ReadProcessMemory(game, pointers.ExceptionRecord, &record, sizeof record, &done) || done != sizeof record ||
        !ReadProcessMemory(game, pointers.ContextRecord, context, sizeof context, &done) || done != sizeof context) {
        return "the exception pointers";
    }
    if (!sameBytes(&record, &seen.record, sizeof record) || !sameBytes(context, seen.context, sizeof context)) {
        return "the exception record";
    }
    return checkBlockTexts();
}

// The texts and counts of the copied block: each ends in its place, each
// count is within its array.
const char* checkBlockTexts() {
    if (!endsWithin(seen.executable, GamePathLength)) return "the executable's path";
    if (!endsWithin(seen.filterReplacedBy, sizeof seen.filterReplacedBy / sizeof(wchar_t))) {
        return "the replacing filter's module";
    }
    for (const CrashNote& note : seen.notes) {
        // cppcheck-suppress useStlAlgorithm ; no standard library here
        if (!endsWithin(note.key, sizeof note.key) || !endsWithin(note.value, sizeof note.value)) return "a note";
    }
    const EscapingException& escaping = seen.escaping;
    if (escaping.recorded == 1 &&
        (escaping.thrownFromCount > ThrownFromCount || !endsWithin(escaping.type, sizeof escaping.type) ||
         !endsWithin(escaping.message, sizeof escaping.message))) {
        return "the escaping exception";
    }
    return nullptr;
}

SendSettings sendSettings;
bool sending = false;
HANDLE sender = nullptr;

// How long the handler of a game that ended normally lets an upload of a
// waiting report finish; what it cuts short stays waiting for the next start.
constexpr DWORD SendingGraceMilliseconds = 30000;

// How long the handler waits, once it has ended the game, for the game's
// process to be gone before it shows the player's box: TerminateProcess only
// starts the end, and on a busy machine the game's windows could otherwise
// still be up under the box.
constexpr DWORD GameEndWaitMilliseconds = 5000;
// Without a handle that can end the game, its crashing thread ends it after
// waiting 10 s for the handler: the box waits a little longer than that.
constexpr DWORD OwnEndWaitMilliseconds = 12000;

// How long the minidump may take once the game's threads are stopped. The
// crashing thread's own bound cannot act then, so past this the handler ends
// the game itself, whatever dbghelp is doing (an antivirus scanning the new
// file, a hook on memory reads, a slow disk): the player is never left with
// a frozen game. The report is finished when dbghelp returns.
constexpr DWORD DumpBoundMilliseconds = 15000;

struct DumpWatch {
    HANDLE game;    // with the right to end it
    DWORD code;     // its exit code: the exception's
    HANDLE done;    // set once the minidump is written
};

DWORD WINAPI endTheGamePastTheDumpBound(void* parameter) {
    const DumpWatch& watch = *static_cast<const DumpWatch*>(parameter);
    if (WaitForSingleObject(watch.done, DumpBoundMilliseconds) == WAIT_TIMEOUT) {
        TerminateProcess(watch.game, watch.code);
    }
    return 0;
}

void finishSending() {
    if (sender != nullptr) WaitForSingleObject(sender, SendingGraceMilliseconds);
}

// The reports still waiting to be sent, from both report folders.
DWORD WINAPI sendWaitingReports(void* setup) {
    const ReportSetup& folders = *static_cast<const ReportSetup*>(setup);
    const wchar_t* const list[2] = {folders.besideExecutable, folders.fallback};
    sendPendingReports(sendSettings, list, folders.fallback[0] != L'\0' ? 2 : 1);
    return 0;
}

bool isSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// An exit status the watch reports: an error status (both severity bits set)
// that names a crash the guard knows (an access violation, a stack overflow,
// heap corruption, a fail-fast, ...). A plain exit code (exit(-1) is
// 0xFFFFFFFF), an error code nobody can name, or the end of a console
// program by Ctrl+C or its window closing is no crash, and leaves nothing.
bool isCrashStatus(DWORD status) {
    constexpr DWORD ControlCExit = 0xC000013A;
    return (status & 0xC0000000) == 0xC0000000 && status != ControlCExit && hasExceptionName(status);
}

// Should the handler itself crash (in dbghelp, say), it ends at once: no
// system debugger or error box holds it, the game's crashing thread sees it
// gone and writes its report itself.
LONG WINAPI onHandlerFault(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// DLLs the system loads for the handler by name (the box's theme, and
// whatever those load) come from the system folder only: a version.dll,
// winmm.dll or uxtheme.dll that a mod loader or a stray install left beside
// the game is never loaded into the handler. Looked up, since Windows 7
// has the call only with an update; without it the system's own order holds.
void searchLibrariesInTheSystemFolderOnly() {
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD flags);
    constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto restrict = kernel32 != nullptr ? reinterpret_cast<SetDefaultDllDirectoriesFunction>(
                                                    GetProcAddress(kernel32, "SetDefaultDllDirectories"))
                                              : nullptr;
    if (restrict != nullptr) restrict(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

DWORD runHandler() {
    SetUnhandledExceptionFilter(onHandlerFault);
    searchLibrariesInTheSystemFolderOnly();
    HANDLE mapping = nullptr;
    HANDLE game = nullptr;
    HANDLE wake = nullptr;
    if (!readHandles(mapping, game, wake)) return 1;
    // Who the game is comes from the kernel, through the handle eh.dll gave:
    // its id and its executable, never from the block the game can write.
    const DWORD gameId = GetProcessId(game);
    if (gameId == 0) return 1;
    static wchar_t executable[GamePathLength];
    DWORD executableLength = GamePathLength;
    if (!QueryFullProcessImageNameW(game, 0, executable, &executableLength)) return 1;
    // The view must hold a whole block; what is in it is checked only once
    // there is something to report, on a copy.
    auto* block = static_cast<CrashBlock*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    MEMORY_BASIC_INFORMATION view;
    if (block == nullptr || VirtualQuery(block, &view, sizeof view) != sizeof view || view.RegionSize < sizeof(CrashBlock)) {
        return 1;
    }

    static ReportSetup setup;
    if (!prepareReport(setup, executable)) return 1;
    sending = loadSendSettings(setup.gameFolder, sendSettings);
    if (sending) {
        installationId(sendSettings, setup.installation);
        sender = CreateThread(nullptr, 0, sendWaitingReports, &setup, 0, nullptr);
    }

    static HangSettings hangSettings;
    loadHangSettings(setup.gameFolder, hangSettings);
    static HangWatch hangWatch;
    startHangWatch(hangWatch, hangSettings, setup, *block, game, gameId);
    const HANDLE events[2] = {wake, game};
    while (WaitForMultipleObjects(2, events, FALSE, hangWatchWait(hangWatch)) == WAIT_TIMEOUT) lookAtGame(hangWatch);

    static ReportPlace place;
    if (isSet(wake) && block->owner == GuardStopping) {
        dropHangReport(hangWatch);
        finishSending();
        return 0;
    }
    if (isSet(wake) && block->owner == GuardReporting && !isSet(game)) {
        dropHangReport(hangWatch);  // the crash report tells the rest
        // The handle with the rights to read, stop and end the game, put into
        // this process's table by the crashing thread: it must name the game.
        // Windows Error Reporting's module hands over no handle: the rights
        // are then asked of the system, for the game the kernel names.
        HANDLE crashed = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(block->crashAccessHandle));
        if (block->reportedFromOutside == 1 && GetProcessId(crashed) != gameId) {
            crashed = OpenProcess(CrashAccess, FALSE, gameId);
        }
        const bool canEnd = GetProcessId(crashed) == gameId;
        suspendGame(gameId);
        copyBlock(block);
        seen.crashAccessHandle = static_cast<DWORD>(reinterpret_cast<uintptr_t>(crashed));
        const bool fromOutside = seen.reportedFromOutside == 1;
        const DWORD code = seen.record.ExceptionCode;
        if (const char* failed = checkCrashBlock(crashed, gameId)) {
            // Nothing the block says is trusted: no minidump from it, only
            // what the kernel tells, and the game ends all the same (by the
            // crashing thread's own bound when the handle cannot end it).
            if (canEnd) TerminateProcess(crashed, code);
            writeUncheckedCrashReport(setup, gameId, code, failed, place);
            if (!canEnd) WaitForSingleObject(game, OwnEndWaitMilliseconds);
        } else {
            // The exception as the crashing thread recorded it: the pointers
            // are the game's, which dbghelp reads from there. From Windows
            // Error Reporting's module, the copies in the block are all.
            static EXCEPTION_POINTERS copies;
            copies.ExceptionRecord = &seen.record;
            copies.ContextRecord = reinterpret_cast<CONTEXT*>(seen.context);
            const CrashedGame crashedGame = {
                crashed,
                gameId,
                seen.crashingThreadId,
                fromOutside ? &copies : reinterpret_cast<EXCEPTION_POINTERS*>(static_cast<uintptr_t>(seen.exceptionPointers)),
                fromOutside ? FALSE : TRUE,
                &seen.record,
                seen.commandLine,
                &seen};
            static DumpWatch watch;
            watch = {crashed, code, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
            const HANDLE watcher = watch.done != nullptr
                                       ? CreateThread(nullptr, 64 * 1024, endTheGamePastTheDumpBound, &watch, 0, nullptr)
                                       : nullptr;
            writeReport(setup, crashedGame, crashed, place);
            if (watcher != nullptr) {
                SetEvent(watch.done);
                WaitForSingleObject(watcher, 1000);  // it returns at once now
                CloseHandle(watcher);
            }
        }
        WaitForSingleObject(game, GameEndWaitMilliseconds);
        tellPlayerAndSend(sending ? &sendSettings : nullptr, place.folder, place.stem, setup.gameName, code);
        return 0;
    }
    // The game ended by itself (or while a crash was being recorded).
    DWORD status = 0;
    WaitForSingleObject(game, INFINITE);
    const bool gotStatus = GetExitCodeProcess(game, &status);
    // Ended while not answering (by the player, or by Windows when the
    // player closed a window that did not answer): the hang report is final.
    if (finishHangReport(hangWatch, status)) {
        tellPlayerAndSend(sending ? &sendSettings : nullptr, hangWatch.place.folder, hangWatch.place.stem,
                          setup.gameName, HangExceptionCode);
        return 0;
    }
    if (!gotStatus || !isCrashStatus(status)) {
        finishSending();
        return 0;
    }
    copyBlock(block);
    const bool frameHolds = checkBlockFrame(gameId) == nullptr;
    const bool filterNamed = endsWithin(seen.filterReplacedBy, sizeof seen.filterReplacedBy / sizeof(wchar_t));
    writeExitReport(setup, gameId, status, frameHolds ? seen.commandLine : L"",
                    frameHolds && filterNamed ? seen.filterReplacedBy : nullptr, place);
    tellPlayerAndSend(sending ? &sendSettings : nullptr, place.folder, place.stem, setup.gameName, status);
    return 0;
}

}  // namespace

// The entry point: no run-time to start, and Windows only promises a 4-byte
// aligned stack here (GCC assumes 16; MSVC and clang in MSVC mode assume 4
// and align what needs more themselves).
#if defined(_MSC_VER)
#define ENTRY_POINT_STACK_ALIGNMENT
#else
#define ENTRY_POINT_STACK_ALIGNMENT __attribute__((force_align_arg_pointer))
#endif
extern "C" ENTRY_POINT_STACK_ALIGNMENT void WINAPI handlerEntry() { ExitProcess(runHandler()); }
