// crash-guard-wer.dll, the guard's runtime exception module: Windows Error
// Reporting loads it into its own process when the game ends past every
// exception filter (a fail-fast, a heap the system found corrupt, the MSVC
// run-time's abort and invalid-parameter paths). It does from outside what
// the game's crashing thread would have done: it claims the block the game
// shares with the crash handler, copies the exception into it, wakes the
// handler and waits, bounded, for the handler to have taken the minidump and
// ended the game. It never claims the crash for Windows' own report, whose
// dialog eh.dll has turned off for the game.
//
// Everything read from the game is hostile input: the block's address comes
// from the game's registration, its handles are the game's to name, and each
// is checked against what the kernel says before it is used.
#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/wer.h"

namespace {

// How long Windows Error Reporting is held while the handler writes the
// report; past it, Windows goes on ending the game.
constexpr DWORD HandOverWaitMilliseconds = 15000;

constexpr DWORD EVENT_MODIFY_STATE = 0x2;

void copyBytes(void* target, const void* source, DWORD count) {
    auto* to = static_cast<volatile BYTE*>(target);
    const auto* from = static_cast<const BYTE*>(source);
    for (DWORD i = 0; i < count; ++i) to[i] = from[i];
}

// A handle of the game's, opened in this process with `access`; null when
// the game has no such handle.
HANDLE openGameHandle(HANDLE game, DWORD valueInGame, DWORD access) {
    HANDLE opened = nullptr;
    if (valueInGame == 0 ||
        !DuplicateHandle(game, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(valueInGame)), GetCurrentProcess(),
                         &opened, access, FALSE, 0)) {
        return nullptr;
    }
    return opened;
}

// Hands the exception to the crash handler and waits, bounded, for it to end
// the game; does nothing unless every check holds and the block is the
// guard's to claim.
void handOver(const void* blockInGame, const WER_RUNTIME_EXCEPTION_INFORMATION& exception) {
    const HANDLE game = exception.hProcess;
    const DWORD gameId = GetProcessId(game);
    if (blockInGame == nullptr || gameId == 0) return;
    static CrashBlock copy;  // the block as the game left it: its handles and its size
    size_t done = 0;
    if (!ReadProcessMemory(game, blockInGame, &copy, sizeof copy, &done) || done != sizeof copy ||
        copy.size != sizeof(CrashBlock) || copy.gameProcessId != gameId) {
        return;
    }
    const HANDLE mapping = openGameHandle(game, copy.mappingInGame, FILE_MAP_READ | FILE_MAP_WRITE);
    if (mapping == nullptr) return;
    auto* block = static_cast<CrashBlock*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    CloseHandle(mapping);
    if (block == nullptr) return;
    bool woken = false;
    // The view must be the block itself (the one the handler reads), and
    // nobody must own it yet: a crash the guard already reports, or a game
    // that stopped the guard, is left alone.
    if (block->size == sizeof(CrashBlock) && block->gameProcessId == gameId &&
        InterlockedCompareExchange(&block->owner, GuardReporting, GuardIdle) == GuardIdle) {
        block->crashingThreadId = GetThreadId(exception.hThread);
        block->exceptionPointers = 0;  // no pointers in the game: the copies below are the exception
        block->reportedFromOutside = 1;
        copyBytes(&block->record, &exception.exceptionRecord, sizeof block->record);
        block->record.ExceptionRecord = nullptr;  // a pointer into the game, meaningless here
        copyBytes(block->context, exception.context, ContextSize);
        const HANDLE wake = openGameHandle(game, copy.wakeInGame, EVENT_MODIFY_STATE);
        woken = wake != nullptr && SetEvent(wake);
        if (wake != nullptr) CloseHandle(wake);
    }
    UnmapViewOfFile(block);
    // The handler ends the game once the minidump is written.
    if (woken) WaitForSingleObject(game, HandOverWaitMilliseconds);
}

}  // namespace

extern "C" HRESULT WINAPI OutOfProcessExceptionEventCallback(
    void* context, const WER_RUNTIME_EXCEPTION_INFORMATION* exception, BOOL* ownershipClaimed, wchar_t*, DWORD*,
    DWORD*) {
    if (ownershipClaimed != nullptr) *ownershipClaimed = FALSE;
    // Systems before the report id's fields hand a record without its last three.
    if (exception != nullptr && exception->dwSize >= sizeof(WER_RUNTIME_EXCEPTION_INFORMATION) - 3 * sizeof(DWORD)) {
        handOver(context, *exception);
    }
    return S_OK;
}

// Called only for a crash this module claims, which it never does.
extern "C" HRESULT WINAPI OutOfProcessExceptionEventSignatureCallback(
    void*, const WER_RUNTIME_EXCEPTION_INFORMATION*, DWORD, wchar_t*, DWORD*, wchar_t*, DWORD*) {
    return S_OK;
}

extern "C" HRESULT WINAPI OutOfProcessExceptionEventDebuggerLaunchCallback(
    void*, const WER_RUNTIME_EXCEPTION_INFORMATION*, BOOL* customDebugger, wchar_t*, DWORD*, BOOL* autoLaunch) {
    if (customDebugger != nullptr) *customDebugger = FALSE;
    if (autoLaunch != nullptr) *autoLaunch = FALSE;
    return S_OK;
}

extern "C" BOOL WINAPI DllMain(HMODULE module, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}
