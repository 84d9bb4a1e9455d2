// eh.dll, the kit's crash guard: runCode runs the launcher's main routine, and
// an exception that nothing in the game handles, on any thread, becomes a
// minidump and a summary, one message box, and the end of the process with
// the exception code as its exit code.
//
// The report is written by a thread of its own, started before the routine
// and waiting on an event: the crashing thread may have no stack left (a
// stack overflow) or hold a lock the report would need, so it only hands over
// the exception and waits. After a crash nothing is loaded or allocated.
#define GAME_SDK_EXPORTS
#include "sdk/hand_off.h"

#include "crash_guard/player_box.h"
#include "crash_guard/report.h"

namespace {

// Who owns the guard: nobody yet, the first crash, or runCode stopping it.
enum : long { Idle = 0, Reporting = 1, Stopping = 2 };

struct Guard {
    ReportSetup setup;
    HANDLE wake;            // set once: a crash to report, or time to stop
    HANDLE reporter;        // the reporter thread
    DWORD reporterId;
    volatile long owner;    // Idle, Reporting or Stopping, changed only from Idle
    EXCEPTION_POINTERS* exception;
    DWORD crashingThreadId;
};

constinit Guard guard = {};

[[noreturn]] void endProcess(DWORD exitCode) {
    TerminateProcess(GetCurrentProcess(), exitCode);
    for (;;) WaitForSingleObject(GetCurrentProcess(), INFINITE);  // TerminateProcess does not return
}

DWORD WINAPI reporterMain(void*) {
    WaitForSingleObject(guard.wake, INFINITE);
    if (guard.owner != Reporting) return 0;  // the routine returned: a normal run

    static wchar_t folderUsed[MAX_PATH];
    writeReport(guard.setup, guard.exception, guard.crashingThreadId, folderUsed);
    tellPlayer(folderUsed, guard.setup.executableName, false);
    // Terminate rather than exit: no library's detach code runs in a process
    // whose state nobody can trust any more, and no debugger is asked.
    endProcess(guard.exception->ExceptionRecord->ExceptionCode);
}

// The process's last word on an exception nothing else handled. It runs on
// the crashing thread, possibly at the end of its stack: it claims the guard,
// hands the exception to the reporter and waits for it to end the process.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (InterlockedCompareExchange(&guard.owner, Reporting, Idle) != Idle) {
        // A second crash. On the reporter itself the report cannot go on; on
        // another thread, the first report is finishing and ends the process
        // (this wait only returns should the reporter be gone).
        if (GetCurrentThreadId() != guard.reporterId && guard.owner == Reporting) {
            WaitForSingleObject(guard.reporter, INFINITE);
        }
        endProcess(code);
    }
    guard.exception = exception;
    guard.crashingThreadId = GetCurrentThreadId();
    SetEvent(guard.wake);
    WaitForSingleObject(guard.reporter, INFINITE);
    endProcess(code);
}

void releaseGuard() {
    if (guard.reporter != nullptr) CloseHandle(guard.reporter);
    if (guard.wake != nullptr) CloseHandle(guard.wake);
    guard.reporter = nullptr;
    guard.wake = nullptr;
    releaseReport(guard.setup);
}

// Loads dbghelp, names the folders and starts the waiting reporter; false,
// with everything released again, when any of it fails.
bool startGuard() {
    guard.owner = Idle;
    guard.exception = nullptr;
    if (!prepareReport(guard.setup)) {
        releaseGuard();
        return false;
    }
    guard.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The report lives in fixed buffers; 64 KiB of the reporter's stack are
    // committed now, so that writing it does not depend on growing the stack
    // after a crash (it may still grow up to the executable's reserve).
    if (guard.wake != nullptr) {
        guard.reporter = CreateThread(nullptr, 64 * 1024, reporterMain, nullptr, 0, &guard.reporterId);
    }
    if (guard.reporter == nullptr) {
        releaseGuard();
        return false;
    }
    return true;
}

// After a normal run: wakes the reporter to let it end, joins it and releases
// everything, since the launcher unloads eh.dll straight away. Should a crash
// on another thread have claimed the guard meanwhile, its report ends the
// process and this wait never returns.
void stopGuard() {
    // Only an idle guard is woken here: a crash that claimed it wakes the
    // reporter itself once the exception is handed over.
    if (InterlockedCompareExchange(&guard.owner, Stopping, Idle) == Idle) SetEvent(guard.wake);
    WaitForSingleObject(guard.reporter, INFINITE);
    releaseGuard();
}

}  // namespace

extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine) {
    if (routine == nullptr) return;
    // Without its reporter the guard could promise nothing: the game runs
    // unguarded rather than not at all.
    if (!startGuard()) {
        routine();
        return;
    }
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandledException);
    routine();
    SetUnhandledExceptionFilter(previous);
    stopGuard();
}

extern "C" BOOL WINAPI DllMain(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
