// eh.dll, the kit's crash guard: runCode runs the launcher's main routine, and
// an exception that nothing in the game handles, on any thread, becomes a
// minidump and a summary, one message box, and the end of the process with
// the exception code as its exit code.
//
// The report is taken from outside: runCode starts the crash handler process
// (crash-handler.exe, beside this library) and shares a small block with it.
// The crashing thread may hold the heap or loader lock, or have no stack
// left, so it only records where the exception is, wakes the handler and
// waits; the handler writes the minidump, ends this process and tells the
// player. Without a handler the report is written in this process by a
// thread of its own, bounded in time: a report if possible, never a hang.
// That report goes to the player's local application data first, and the
// game's other threads are stopped before its box.
#define GAME_SDK_EXPORTS
#include "sdk/hand_off.h"

#include "crash_guard/player/player_box.h"
#include "crash_guard/reports/report.h"
#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/snapshot.h"
#include "crash_guard/common/text.h"
#include "crash_guard/common/wer.h"

namespace {

// How long the crashing thread waits for the handler to end the process, and
// for a report written in this process when there is no handler: past these
// the process ends with the exception code, report or not.
constexpr DWORD HandlerWaitMilliseconds = 10000;
constexpr DWORD FallbackWaitMilliseconds = 10000;
// How long the box of a report written in this process stays up: the game's
// other threads are stopped while it is, and the process ends then, answered
// or not.
constexpr DWORD FallbackBoxMilliseconds = 5 * 60 * 1000;
// How long a crash waits for the guard's thread that is starting the handler
// (it does not hold up the game's start); past this the report is written in
// the game, as without a handler. runCode's end waits as long for it.
constexpr DWORD HandlerStartWaitMilliseconds = 5000;
// How long a note waits for another thread's note (one that crashed while
// changing the notes never lets go): then the note is dropped.
constexpr DWORD NoteWaitMilliseconds = 100;

struct Guard {
    // Who owns the guard (GuardIdle, GuardReporting or GuardStopping), in
    // this library's own memory: the shared block's word only tells the
    // handler, and the game can overwrite that with a stray pointer.
    volatile LONG owner;
    DWORD crashCode;         // the first crash's exception code
    DWORD crashingThreadId;  // the first crash's thread
    volatile LONG notesBusy; // 1 while a thread changes the notes
    HMODULE self;            // eh.dll
    CrashBlock* block;       // the shared view, or `localBlock` without a handler
    HANDLE mapping;          // the shared block's mapping, or null
    HANDLE wake;             // set once: a crash to report, or time to stop
    HANDLE handler;          // the handler process, or null
    HANDLE starter;          // the thread starting the handler, or null
    HANDLE startTried;       // set by it once the handler's start has been tried
    HANDLE handed[3];        // what the handler inherits: the mapping, the game, the wake event
    DWORD fallbackThreadId;  // the thread writing a report in this process
    HANDLE fallbackWritten;  // set by it once the report is written
    volatile LONG parkNewThreads;  // 1 while the handler stops this process's threads
};

constinit Guard guard = {};
constinit CrashBlock localBlock = {};
constinit ReportSetup fallbackSetup = {};
constinit ReportPlace fallbackPlace = {};

[[noreturn]] void endProcess(DWORD exitCode) {
    TerminateProcess(GetCurrentProcess(), exitCode);
    for (;;) WaitForSingleObject(GetCurrentProcess(), INFINITE);  // TerminateProcess does not return
}

void copyBytes(void* target, const void* source, DWORD count) {
    auto* to = static_cast<volatile BYTE*>(target);
    const auto* from = static_cast<const BYTE*>(source);
    for (DWORD i = 0; i < count; ++i) to[i] = from[i];
}

// Copies UTF-8 text, cut to fit `size` with its NUL, never in the middle of
// a character.
void copyUtf8(char* target, DWORD size, const char* source) {
    DWORD end = 0;
    while (source[end] != '\0' && end + 1 < size) ++end;
    if (source[end] != '\0') {
        while (end > 0 && (static_cast<BYTE>(source[end]) & 0xC0) == 0x80) --end;  // a continuation byte
    }
    for (DWORD i = 0; i < end; ++i) target[i] = source[i];
    target[end] = '\0';
}

bool sameText(const char* stored, const char* key, DWORD size) {
    DWORD i = 0;
    for (; i + 1 < size && stored[i] != '\0' && stored[i] == key[i]; ++i) {
    }
    // A key longer than the place is stored cut: it matches its cut form.
    return stored[i] == key[i] || (i + 1 == size && stored[i] == '\0');
}

void copyText(wchar_t* target, DWORD size, const wchar_t* source) {
    DWORD i = 0;
    for (; source != nullptr && source[i] != L'\0' && i + 1 < size; ++i) target[i] = source[i];
    target[i] = L'\0';
}

// A report written in this process goes to the player's local application
// data folder first, the folder beside the game second. game.exe has no
// manifest: installed where the player may not write (Program Files), its
// writes beside itself are silently redirected to a per-user VirtualStore,
// and a box naming the folder beside the game would name one the files are
// not in. The folders are prepareReport's; the report takes the first one a
// summary can be created in, so here they only change places.
void putLocalFolderFirst(ReportSetup& setup) {
    static_assert(sizeof setup.besideExecutable == sizeof setup.fallback, "the folders change places whole");
    if (setup.fallback[0] == L'\0') return;
    static FilePathFor<ReportPathLength> folder;
    CreateDirectoryW(folder.of(setup.fallbackParent), nullptr);
    CreateDirectoryW(folder.of(setup.fallback), nullptr);
    for (DWORD i = 0; i < sizeof setup.fallback / sizeof setup.fallback[0]; ++i) {
        const wchar_t beside = setup.besideExecutable[i];
        setup.besideExecutable[i] = setup.fallback[i];
        setup.fallback[i] = beside;
    }
}

// How many times the threads are listed again while the last pass still
// found one running: a thread may start another as it is being stopped.
constexpr int StopPasses = 8;

// Stops every thread of this process but the calling one and `spared` (the
// crashing thread, which only waits to end the process): no game thread
// saves, renders or plays on behind the player's box. A thread stopped here
// stays stopped, since the process ends after the box.
void stopOtherThreads(DWORD spared) {
    const DWORD self = GetCurrentThreadId();
    const DWORD process = GetCurrentProcessId();
    for (int pass = 0; pass < StopPasses; ++pass) {
        const HANDLE snapshot = takeSnapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        bool foundRunning = false;
        THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self || entry.th32ThreadID == spared) {
                continue;
            }
            const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            // The previous count: 0 means it was running until now.
            if (SuspendThread(thread) == 0) foundRunning = true;
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
        if (!foundRunning) return;
    }
}

// The report written in this process: the handler could not be started or
// has gone. It runs on a thread of its own (the crashing one may have no
// stack left), and the crashing thread waits for it, bounded. The game's
// other threads run on while the report is written (one of them may hold the
// heap or loader lock the report needs, and lets it go) and are stopped
// before the box.
DWORD WINAPI fallbackReporter(void*) {
    CrashBlock& block = *guard.block;
    EXCEPTION_POINTERS* exception = reinterpret_cast<EXCEPTION_POINTERS*>(block.exceptionPointers);
    const CrashedGame game = {GetCurrentProcess(), GetCurrentProcessId(),       block.crashingThreadId,
                              exception,           FALSE,                       exception->ExceptionRecord,
                              block.commandLine,   &block};
    fallbackPlace.folder[0] = L'\0';
    if (prepareReport(fallbackSetup, block.executable, true)) {
        putLocalFolderFirst(fallbackSetup);
        writeReport(fallbackSetup, game, nullptr, fallbackPlace);
    }
    stopOtherThreads(guard.crashingThreadId);
    SetEvent(guard.fallbackWritten);
    // No question to send from here: only the handler process sends.
    tellPlayer(fallbackPlace.folder, fallbackSetup.gameName, false);
    endProcess(guard.crashCode);
}

[[noreturn]] void reportInThisProcess(DWORD code) {
    guard.parkNewThreads = 0;  // the threads waiting in DllMain run on: the reporter's start needs the loader lock
    guard.fallbackWritten = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE reporter = guard.fallbackWritten != nullptr
                                ? CreateThread(nullptr, 64 * 1024, fallbackReporter, nullptr, 0, &guard.fallbackThreadId)
                                : nullptr;
    // The report is bounded; the player's box, once it is up, waits for the
    // player, bounded too: the process ends as soon as the box is closed.
    if (reporter != nullptr && WaitForSingleObject(guard.fallbackWritten, FallbackWaitMilliseconds) == WAIT_OBJECT_0) {
        WaitForSingleObject(reporter, FallbackBoxMilliseconds);
    }
    endProcess(code);
}

// The process's last word on an exception nothing else handled. It runs on
// the crashing thread, possibly at the end of its stack or holding a lock:
// it claims the guard, records the exception, wakes the handler and waits
// for it to end the process.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
    CrashBlock& block = *guard.block;
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (InterlockedCompareExchange(&guard.owner, GuardReporting, GuardIdle) != GuardIdle) {
        // A second crash, or one after runCode stopped the guard. The first
        // report ends the process (this sleep only ends should it not); a
        // crash of the in-process reporter itself ends it now.
        if (guard.owner == GuardReporting && GetCurrentThreadId() != guard.fallbackThreadId) {
            Sleep(HandlerWaitMilliseconds + FallbackWaitMilliseconds);
        }
        endProcess(guard.owner == GuardReporting ? guard.crashCode : code);
    }
    guard.crashCode = code;
    guard.crashingThreadId = GetCurrentThreadId();
    block.owner = GuardReporting;
    block.crashingThreadId = GetCurrentThreadId();
    block.exceptionPointers = reinterpret_cast<uintptr_t>(exception);
    copyBytes(&block.record, exception->ExceptionRecord, sizeof block.record);
    copyBytes(block.context, exception->ContextRecord, ContextSize);
    // A crash in the first moments: the handler may still be starting. (Its
    // thread's end is no sign: a thread's end waits for the loader lock,
    // which the crash may hold.)
    if (guard.startTried != nullptr && WaitForSingleObject(guard.startTried, HandlerStartWaitMilliseconds) != WAIT_OBJECT_0) {
        reportInThisProcess(code);
    }
    if (guard.handler != nullptr) {
        // The rights to read, stop and end this process, for the handler
        // alone and only now: one system call, no lock.
        HANDLE granted = nullptr;
        block.crashAccessHandle =
            DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), guard.handler, &granted, CrashAccess, FALSE, 0)
                ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(granted))
                : 0;
        // From here on a thread the game starts waits before its own code
        // (see DllMain): the handler's passes over the threads then end,
        // even while a thread keeps starting others.
        guard.parkNewThreads = 1;
        SetEvent(guard.wake);
        // The handler ends this process once the minidump is taken; the wait
        // returns only when the handler has gone, or is stuck.
        if (WaitForSingleObject(guard.handler, HandlerWaitMilliseconds) != WAIT_OBJECT_0) endProcess(code);
    }
    reportInThisProcess(code);
}

// "crash-handler.exe <mapping> <game> <wake>", the handles in decimal.
struct HandlerCommandLine {
    wchar_t text[64];
    DWORD length = 0;

    void put(const wchar_t* piece) {
        for (; *piece != L'\0' && length + 1 < sizeof text / sizeof text[0]; ++piece) text[length++] = *piece;
        text[length] = L'\0';
    }
    void putNumber(uintptr_t value) {
        wchar_t digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        put(L" ");
        while (count > 0 && length + 1 < sizeof text / sizeof text[0]) text[length++] = digits[--count];
        text[length] = L'\0';
    }
};

void closeHandle(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

// <this library's folder>\<name> into `path` (GamePathLength characters);
// false when it does not fit.
bool besideThisLibrary(const wchar_t* name, wchar_t* path) {
    const DWORD length = GetModuleFileNameW(guard.self, path, GamePathLength);
    if (length == 0 || length >= GamePathLength) return false;
    DWORD end = length;
    while (end > 0 && path[end - 1] != L'\\' && path[end - 1] != L'/') --end;
    for (; *name != L'\0'; ++name) {
        if (end + 1 >= GamePathLength) return false;
        path[end++] = *name;
    }
    path[end] = L'\0';
    return true;
}

// Starts the handler with `commandLine`, letting it inherit `handles` and no
// other handle of the game's (its pipes, files and sockets stay the game's
// alone). Out of the game's job where the job allows it, so that a launcher
// that ends the game's job does not take the player's box with it; where the
// job refuses, in the job. Without the list attribute (an older system) the
// handler inherits every inheritable handle of the game's.
bool startHandler(const wchar_t* path, wchar_t* commandLine, HANDLE* handles, DWORD handleCount) {
    static STARTUPINFOEXW startup;
    static PROCESS_INFORMATION started;
    alignas(8) static BYTE attributeSpace[256];
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    // No busy cursor for the player because of a program that shows nothing,
    // and no standard handles: the game's may be a launcher's pipe.
    startup.StartupInfo.dwFlags = STARTF_FORCEOFFFEEDBACK | STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = nullptr;
    startup.StartupInfo.hStdError = nullptr;
    startup.lpAttributeList = nullptr;
    DWORD flags = CREATE_NO_WINDOW;
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    if (attributeSize != 0 && attributeSize <= sizeof attributeSpace &&
        InitializeProcThreadAttributeList(attributeSpace, 1, 0, &attributeSize)) {
        if (UpdateProcThreadAttribute(attributeSpace, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                      handleCount * sizeof(HANDLE), nullptr, nullptr)) {
            startup.lpAttributeList = attributeSpace;
            startup.StartupInfo.cb = sizeof startup;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        } else {
            DeleteProcThreadAttributeList(attributeSpace);
        }
    }
    BOOL done = CreateProcessW(path, commandLine, nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                               nullptr, &startup.StartupInfo, &started);
    if (!done && GetLastError() == ERROR_ACCESS_DENIED) {
        done = CreateProcessW(path, commandLine, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup.StartupInfo,
                              &started);
    }
    if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(attributeSpace);
    if (!done) return false;
    CloseHandle(started.hThread);
    guard.handler = started.hProcess;
    return true;
}

wchar_t handlerPath[GamePathLength];
wchar_t handlerCommandLine[64];

// Starts the handler, with the three handles inheritable for that moment
// only: a process the game starts later gets none of them. (One the game
// starts with inheritance in that very moment, a few milliseconds at its
// start, would get them too: the list attribute only limits the handler.)
void startHandlerNow() {
    for (HANDLE handle : guard.handed) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    startHandler(handlerPath, handlerCommandLine, guard.handed, 3);
    for (HANDLE handle : guard.handed) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    closeHandle(guard.handed[1]);  // the handler's copy is its own
}

DWORD WINAPI startingThread(void* pinned) {
    startHandlerNow();
    SetEvent(guard.startTried);
    FreeLibraryAndExitThread(static_cast<HMODULE>(pinned), 0);
    return 0;
}

// Shares the block and starts the handler beside this library, handing it
// the block, a handle to this process that can only wait and the wake event,
// inherited for the moment of its start only. Without the handler (not
// shipped, or it cannot start) the guard reports from this process; the
// game is not held up either way: nothing here waits for the handler.
void startGuard() {
    guard.block = &localBlock;
    guard.handler = nullptr;
    guard.starter = nullptr;
    guard.startTried = nullptr;
    guard.handed[1] = nullptr;
    guard.fallbackThreadId = 0;

    guard.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CrashBlock), nullptr);
    if (guard.mapping != nullptr) {
        guard.block = static_cast<CrashBlock*>(MapViewOfFile(guard.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (guard.block == nullptr) guard.block = &localBlock;
    }
    CrashBlock& block = *guard.block;
    guard.owner = GuardIdle;
    guard.notesBusy = 0;
    block.owner = GuardIdle;
    block.gameProcessId = GetCurrentProcessId();
    const DWORD executableLength = GetModuleFileNameW(nullptr, block.executable, GamePathLength);
    if (executableLength == 0 || executableLength >= GamePathLength) block.executable[0] = L'\0';
    copyText(block.commandLine, CommandLineLength, GetCommandLineW());
    block.size = sizeof(CrashBlock);
    if (guard.block == &localBlock) return;

    if (!besideThisLibrary(CrashHandlerFileName, handlerPath)) return;
    constexpr DWORD NoSuchFile = 0xFFFFFFFF;  // INVALID_FILE_ATTRIBUTES
    if (GetFileAttributesW(handlerPath) == NoSuchFile) return;  // not shipped

    guard.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE game = nullptr;
    if (guard.wake == nullptr ||
        !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &game, WatchAccess, FALSE, 0)) {
        return;
    }
    block.mappingInGame = static_cast<DWORD>(reinterpret_cast<uintptr_t>(guard.mapping));
    block.wakeInGame = static_cast<DWORD>(reinterpret_cast<uintptr_t>(guard.wake));
    guard.handed[0] = guard.mapping;
    guard.handed[1] = game;
    guard.handed[2] = guard.wake;
    HandlerCommandLine commandLine;
    commandLine.put(CrashHandlerFileName);
    for (HANDLE handle : guard.handed) commandLine.putNumber(reinterpret_cast<uintptr_t>(handle));
    copyText(handlerCommandLine, sizeof handlerCommandLine / sizeof handlerCommandLine[0], commandLine.text);
    // Starting a process takes milliseconds: a thread of the guard's does it
    // while the game starts. It holds a reference to this library until it
    // has ended, so that it never runs in an unloaded library.
    HMODULE pinned = nullptr;
    guard.startTried = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (guard.startTried != nullptr && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<const wchar_t*>(&startingThread),
                           &pinned)) {
        guard.starter = CreateThread(nullptr, 64 * 1024, startingThread, pinned, 0, nullptr);
        if (guard.starter == nullptr) FreeLibrary(pinned);
    }
    if (guard.starter == nullptr) startHandlerNow();
}

// After a normal run: tells the handler to end and releases everything, since
// the launcher unloads eh.dll straight away. A handler still starting is
// waited for (bounded): past the bound its handles are left to it. Should a
// crash on another thread have claimed the guard meanwhile, its report ends
// the process within the crash path's bounds; past them this thread ends it.
void stopGuard() {
    if (InterlockedCompareExchange(&guard.owner, GuardStopping, GuardIdle) != GuardIdle) {
        Sleep(HandlerWaitMilliseconds + FallbackWaitMilliseconds + FallbackBoxMilliseconds);
        endProcess(guard.crashCode);
    }
    guard.block->owner = GuardStopping;
    if (guard.wake != nullptr) SetEvent(guard.wake);
    if (guard.starter != nullptr) {
        const bool started = WaitForSingleObject(guard.starter, HandlerStartWaitMilliseconds) == WAIT_OBJECT_0;
        closeHandle(guard.starter);
        if (!started) return;
    }
    closeHandle(guard.startTried);
    closeHandle(guard.handler);
    closeHandle(guard.wake);
    if (guard.block != &localBlock) UnmapViewOfFile(guard.block);
    guard.block = &localBlock;
    closeHandle(guard.mapping);
}

// Whether another module's unhandled-exception filter has taken the guard's
// place (an overlay, a capture tool, middleware loaded after runCode): the
// system keeps one filter, and the last to set it wins. The other filter is
// left in place (it may well pass crashes on to the guard's), and its
// module's file name goes into the block, for the report to say why a crash
// reached the guard late or not at all. Asked at each note and at the end;
// it takes the loader lock, so never on the crash path.
void noticeFilterReplaced() {
    CrashBlock& block = *guard.block;
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(onUnhandledException);
    if (current == onUnhandledException) {
        block.filterReplacedBy[0] = L'\0';
        return;
    }
    SetUnhandledExceptionFilter(current);
    static wchar_t path[MAX_PATH];
    HMODULE module = nullptr;
    const DWORD length =
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<const wchar_t*>(current), &module)
            ? GetModuleFileNameW(module, path, MAX_PATH)
            : 0;
    DWORD name = length < MAX_PATH ? length : 0;
    while (name > 0 && path[name - 1] != L'\\' && path[name - 1] != L'/') --name;
    copyText(block.filterReplacedBy, sizeof block.filterReplacedBy / sizeof(wchar_t),
             length != 0 && length < MAX_PATH ? path + name : L"(code in no module)");
}

// Windows Error Reporting while the guard runs. An end that skips every
// filter (a fail-fast, a heap Windows found corrupt, the MSVC run-time's
// abort paths) goes to WER, not to onUnhandledException: its "has stopped
// working" dialog is turned off for this process (WerSetFlags, which, unlike
// the error mode, no process the game starts inherits), and WER is asked to
// load crash-guard-wer.dll from beside this library, which hands the
// exception to the handler. WER loads a module only when the game's
// installer listed it under the machine's or the player's
// ...\Windows Error Reporting\RuntimeExceptionHelperModules key; without
// that, or on a system without these calls, the handler's process watch
// still writes the summary.
struct ErrorReporting {
    HMODULE kernel32;
    DWORD previousFlags;
    bool flagsSet;
    bool registered;
    wchar_t module[GamePathLength];
};
constinit ErrorReporting errorReporting = {};

void startErrorReporting() {
    ErrorReporting& wer = errorReporting;
    wer.flagsSet = false;
    wer.registered = false;
    wer.kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (wer.kernel32 == nullptr) return;
    const auto getFlags = reinterpret_cast<WerGetFlagsFunction>(GetProcAddress(wer.kernel32, "WerGetFlags"));
    const auto setFlags = reinterpret_cast<WerSetFlagsFunction>(GetProcAddress(wer.kernel32, "WerSetFlags"));
    if (getFlags != nullptr && setFlags != nullptr) {
        if (getFlags(GetCurrentProcess(), &wer.previousFlags) != S_OK) wer.previousFlags = 0;
        wer.flagsSet = setFlags(wer.previousFlags | WER_FAULT_REPORTING_NO_UI) == S_OK;
    }
    // Only with a handler started or starting: the module wakes it through
    // the block.
    const auto registerModule = reinterpret_cast<WerRegisterRuntimeExceptionModuleFunction>(
        GetProcAddress(wer.kernel32, "WerRegisterRuntimeExceptionModule"));
    if (registerModule == nullptr || (guard.handler == nullptr && guard.starter == nullptr) ||
        !besideThisLibrary(WerModuleFileName, wer.module)) {
        return;
    }
    wer.registered = registerModule(wer.module, guard.block) == S_OK;
}

void stopErrorReporting() {
    ErrorReporting& wer = errorReporting;
    if (wer.kernel32 == nullptr) return;
    if (wer.registered) {
        const auto unregisterModule = reinterpret_cast<WerUnregisterRuntimeExceptionModuleFunction>(
            GetProcAddress(wer.kernel32, "WerUnregisterRuntimeExceptionModule"));
        if (unregisterModule != nullptr) unregisterModule(wer.module, guard.block);
    }
    const auto setFlags = reinterpret_cast<WerSetFlagsFunction>(GetProcAddress(wer.kernel32, "WerSetFlags"));
    if (wer.flagsSet && setFlags != nullptr) setFlags(wer.previousFlags);
}

// The stack the game's main thread keeps for dispatching its own stack
// overflow: the guard's filter then runs on what is left below the guard
// page, and claims the guard, records the exception, hands the handler a
// handle, sets an event and waits. The system's default on x86 is about a
// page; a game's big frames can leave less than the filter needs. Other
// threads are the game's own to set (SetThreadStackGuarantee).
constexpr DWORD CrashStackGuarantee = 16 * 1024;

void guaranteeStackForTheFilter() {
    using SetThreadStackGuaranteeFunction = BOOL(WINAPI*)(DWORD* size);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto guarantee = kernel32 != nullptr ? reinterpret_cast<SetThreadStackGuaranteeFunction>(
                                                     GetProcAddress(kernel32, "SetThreadStackGuarantee"))
                                               : nullptr;
    DWORD size = CrashStackGuarantee;
    if (guarantee != nullptr) guarantee(&size);
}

}  // namespace

extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine) {
    if (routine == nullptr) return;
    guaranteeStackForTheFilter();
    startGuard();
    startErrorReporting();
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandledException);
    routine();
    noticeFilterReplaced();
    SetUnhandledExceptionFilter(previous);
    stopErrorReporting();
    stopGuard();
}

// A note for the next report (crashGuardNote in sdk/crash_guard.h): a later
// note with the same key replaces the value, an empty value removes it. The
// notes live in the shared block; a thread that changes them holds a small
// spin lock of this library's, so notes from two threads never mix, and
// waits for it at most NoteWaitMilliseconds; the handler reads them from
// outside without it, since a thread may crash holding it.
extern "C" GAME_SDK_API void GAME_C_CALL crashGuardRecordNote(const char* key, const char* value) {
    if (key == nullptr || key[0] == '\0' || guard.block == nullptr) return;
    // cppcheck-suppress constVariable ; the notes are written through `place`
    CrashBlock& block = *guard.block;
    for (DWORD waited = 0; InterlockedCompareExchange(&guard.notesBusy, 1, 0) != 0; ++waited) {
        if (waited == NoteWaitMilliseconds) return;
        Sleep(1);
    }
    CrashNote* place = nullptr;
    for (CrashNote& note : block.notes) {
        if (sameText(note.key, key, sizeof note.key)) {
            place = &note;
            break;
        }
        if (place == nullptr && note.key[0] == '\0') place = &note;
    }
    if (place != nullptr) {
        if (value == nullptr || value[0] == '\0') {
            place->key[0] = '\0';
        } else {
            place->value[0] = '\0';  // never a key with another note's value
            copyUtf8(place->key, sizeof place->key, key);
            copyUtf8(place->value, sizeof place->value, value);
        }
    }
    InterlockedCompareExchange(&guard.notesBusy, 0, 1);
    if (guard.owner == GuardIdle) noticeFilterReplaced();
}

// What the terminate route hands over just before it raises the kit's
// exception: the escaping C++ exception's type and text, and its stack. Only
// the first one counts.
extern "C" GAME_SDK_API void GAME_C_CALL crashGuardRecordException(const char* type, const char* message,
                                                                     const void* const* frames, unsigned long count) {
    if (guard.block == nullptr) return;
    EscapingException& escaping = guard.block->escaping;
    if (InterlockedCompareExchange(&escaping.recorded, 2, 0) != 0) return;  // 2: being written
    copyUtf8(escaping.type, sizeof escaping.type, type != nullptr ? type : "");
    copyUtf8(escaping.message, sizeof escaping.message, message != nullptr ? message : "");
    DWORD kept = 0;
    for (; frames != nullptr && kept < count && kept < ThrownFromCount; ++kept) {
        escaping.thrownFrom[kept] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(frames[kept]));
    }
    escaping.thrownFromCount = kept;
    InterlockedCompareExchange(&escaping.recorded, 1, 2);
}

// crashGuardAlive() in sdk/crash_guard.h: the game says it is alive, for the
// handler's hang watch, which reads the count from the shared block. Cheap
// enough for every frame: two stores, no lock, no call into the system but
// for the thread's id.
extern "C" GAME_SDK_API void GAME_C_CALL crashGuardRecordAlive() {
    CrashBlock* const block = guard.block;
    if (block == nullptr) return;
    block->aliveThreadId = GetCurrentThreadId();
    block->aliveCount = block->aliveCount + 1;
}

// A thread started while the handler stops the game's threads waits here,
// before its own code runs, until the process ends (the handler ends it once
// the minidump is taken, the crashing thread within its bounds). It waits
// under the loader lock, which nothing on the handler's way needs; should the
// handler go, the report written in this process lets it run on first.
constexpr DWORD ParkStepMilliseconds = 10;
constexpr DWORD ParkSteps = (HandlerWaitMilliseconds + FallbackWaitMilliseconds) / ParkStepMilliseconds;

extern "C" BOOL WINAPI DllMain(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) guard.self = module;
    if (reason == DLL_THREAD_ATTACH) {
        for (DWORD step = 0; guard.parkNewThreads != 0 && step < ParkSteps; ++step) Sleep(ParkStepMilliseconds);
    }
    return TRUE;
}
