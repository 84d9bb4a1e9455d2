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
#define GAME_SDK_EXPORTS
#include "sdk/hand_off.h"

#include "crash_guard/report.h"
#include "crash_guard/shared_block.h"

namespace {

// How long the crashing thread waits for the handler to end the process, and
// for a report written in this process when there is no handler: past these
// the process ends with the exception code, report or not.
constexpr DWORD HandlerWaitMilliseconds = 10000;
constexpr DWORD FallbackWaitMilliseconds = 10000;

struct Guard {
    HMODULE self;            // eh.dll
    CrashBlock* block;       // the shared view, or `localBlock` without a handler
    HANDLE mapping;          // the shared block's mapping, or null
    HANDLE wake;             // set once: a crash to report, or time to stop
    HANDLE handler;          // the handler process, or null
    DWORD fallbackThreadId;  // the thread writing a report in this process
    HANDLE fallbackWritten;  // set by it once the report is written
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

void copyText(wchar_t* target, DWORD size, const wchar_t* source) {
    DWORD i = 0;
    for (; source != nullptr && source[i] != L'\0' && i + 1 < size; ++i) target[i] = source[i];
    target[i] = L'\0';
}

// The report written in this process: the handler could not be started or
// has gone. It runs on a thread of its own (the crashing one may have no
// stack left), and the crashing thread waits for it, bounded.
DWORD WINAPI fallbackReporter(void*) {
    CrashBlock& block = *guard.block;
    EXCEPTION_POINTERS* exception = reinterpret_cast<EXCEPTION_POINTERS*>(block.exceptionPointers);
    const CrashedGame game = {GetCurrentProcess(),  GetCurrentProcessId(), block.crashingThreadId, exception, FALSE,
                              exception->ExceptionRecord, block.commandLine};
    fallbackPlace.folder[0] = L'\0';
    if (prepareReport(fallbackSetup, block.executable)) writeReport(fallbackSetup, game, nullptr, fallbackPlace);
    SetEvent(guard.fallbackWritten);
    tellPlayer(fallbackSetup, fallbackPlace);
    return 0;
}

[[noreturn]] void reportInThisProcess(DWORD code) {
    guard.fallbackWritten = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE reporter = guard.fallbackWritten != nullptr
                                ? CreateThread(nullptr, 64 * 1024, fallbackReporter, nullptr, 0, &guard.fallbackThreadId)
                                : nullptr;
    // The report is bounded; the player's box, once it is up, waits for the
    // player.
    if (reporter != nullptr && WaitForSingleObject(guard.fallbackWritten, FallbackWaitMilliseconds) == WAIT_OBJECT_0) {
        WaitForSingleObject(reporter, INFINITE);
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
    if (InterlockedCompareExchange(&block.owner, GuardReporting, GuardIdle) != GuardIdle) {
        // A second crash, or one after runCode stopped the guard. The first
        // report ends the process (this sleep only ends should it not); a
        // crash of the in-process reporter itself ends it now.
        if (block.owner == GuardReporting && GetCurrentThreadId() != guard.fallbackThreadId) {
            Sleep(HandlerWaitMilliseconds + FallbackWaitMilliseconds);
        }
        endProcess(block.owner == GuardReporting ? block.record.ExceptionCode : code);
    }
    block.crashingThreadId = GetCurrentThreadId();
    block.exceptionPointers = reinterpret_cast<uintptr_t>(exception);
    copyBytes(&block.record, exception->ExceptionRecord, sizeof block.record);
    copyBytes(block.context, exception->ContextRecord, ContextSize);
    if (guard.handler != nullptr) {
        SetEvent(guard.wake);
        // The handler ends this process once the minidump is taken; the wait
        // returns only when the handler has gone, or is stuck.
        if (WaitForSingleObject(guard.handler, HandlerWaitMilliseconds) != WAIT_OBJECT_0) endProcess(code);
    }
    reportInThisProcess(code);
}

void closeHandle(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

// Shares the block and starts the handler beside this library, handing it
// the block, this process and the wake event as inherited handles. Without
// the handler (not shipped, or it cannot start) the guard reports from this
// process; the game is not held up either way: nothing here waits for the
// handler.
void startGuard() {
    guard.block = &localBlock;
    guard.handler = nullptr;
    guard.fallbackThreadId = 0;

    static wchar_t handlerPath[MAX_PATH];
    static wchar_t commandLine[MAX_PATH + 64];
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    guard.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0, sizeof(CrashBlock), nullptr);
    if (guard.mapping != nullptr) {
        guard.block = static_cast<CrashBlock*>(MapViewOfFile(guard.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (guard.block == nullptr) guard.block = &localBlock;
    }
    CrashBlock& block = *guard.block;
    block.owner = GuardIdle;
    block.gameProcessId = GetCurrentProcessId();
    const DWORD executableLength = GetModuleFileNameW(nullptr, block.executable, MAX_PATH);
    if (executableLength == 0 || executableLength >= MAX_PATH) block.executable[0] = L'\0';
    copyText(block.commandLine, CommandLineLength, GetCommandLineW());
    block.size = sizeof(CrashBlock);
    if (guard.block == &localBlock) return;

    // <this library's folder>\crash-handler.exe
    const DWORD length = GetModuleFileNameW(guard.self, handlerPath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    DWORD nameStart = length;
    while (nameStart > 0 && handlerPath[nameStart - 1] != L'\\' && handlerPath[nameStart - 1] != L'/') --nameStart;
    DWORD end = nameStart;
    for (const wchar_t* name = CrashHandlerFileName; *name != L'\0'; ++name) {
        if (end + 1 >= MAX_PATH) return;
        handlerPath[end++] = *name;
    }
    handlerPath[end] = L'\0';

    HANDLE game = nullptr;
    guard.wake = CreateEventW(&inherited, TRUE, FALSE, nullptr);
    if (guard.wake == nullptr ||
        !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &game,
                         SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION |
                             PROCESS_DUP_HANDLE | PROCESS_SUSPEND_RESUME,
                         TRUE, 0)) {
        return;
    }
    // "crash-handler.exe <mapping> <game> <wake>"
    DWORD at = 0;
    auto put = [&](const wchar_t* text) {
        for (; *text != L'\0' && at + 1 < sizeof commandLine / sizeof commandLine[0]; ++text) commandLine[at++] = *text;
        commandLine[at] = L'\0';
    };
    auto putNumber = [&](uintptr_t value) {
        wchar_t digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<wchar_t>(L'0' + value % 10);
            value /= 10;
        } while (value != 0);
        wchar_t text[14] = {L' '};
        for (int i = 0; i < count; ++i) text[1 + i] = digits[count - 1 - i];
        text[1 + count] = L'\0';
        put(text);
    };
    put(CrashHandlerFileName);
    putNumber(reinterpret_cast<uintptr_t>(guard.mapping));
    putNumber(reinterpret_cast<uintptr_t>(game));
    putNumber(reinterpret_cast<uintptr_t>(guard.wake));

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (CreateProcessW(handlerPath, commandLine, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &started)) {
        CloseHandle(started.hThread);
        guard.handler = started.hProcess;
    }
    // Processes the game starts later inherit none of these.
    CloseHandle(game);
    SetHandleInformation(guard.mapping, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(guard.wake, HANDLE_FLAG_INHERIT, 0);
}

// After a normal run: tells the handler to end and releases everything, since
// the launcher unloads eh.dll straight away. Should a crash on another thread
// have claimed the guard meanwhile, its report ends the process, within the
// crash path's bounds, and this wait never returns.
void stopGuard() {
    if (InterlockedCompareExchange(&guard.block->owner, GuardStopping, GuardIdle) != GuardIdle) {
        WaitForSingleObject(GetCurrentProcess(), INFINITE);
    }
    if (guard.wake != nullptr) SetEvent(guard.wake);
    closeHandle(guard.handler);
    closeHandle(guard.wake);
    if (guard.block != &localBlock) UnmapViewOfFile(guard.block);
    guard.block = &localBlock;
    closeHandle(guard.mapping);
}

}  // namespace

extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine) {
    if (routine == nullptr) return;
    startGuard();
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandledException);
    routine();
    SetUnhandledExceptionFilter(previous);
    stopGuard();
}

extern "C" BOOL WINAPI DllMain(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        guard.self = module;
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
