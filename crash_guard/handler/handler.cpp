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
// while (and after) its minidump is taken. Twice over: a thread started while
// the first pass ran is caught by the second.
void suspendGame(DWORD processId) {
    for (int pass = 0; pass < 2; ++pass) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != processId) continue;
            const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            if (pass == 0) SuspendThread(thread);
            else if (SuspendThread(thread) > 0) ResumeThread(thread);  // already stopped: keep its count at one
            CloseHandle(thread);
        }
        CloseHandle(snapshot);
    }
}

SendSettings sendSettings;
bool sending = false;
HANDLE sender = nullptr;

// How long the handler of a game that ended normally lets an upload of a
// waiting report finish; what it cuts short stays waiting for the next start.
constexpr DWORD SendingGraceMilliseconds = 30000;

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

bool isErrorStatus(DWORD status) { return (status & 0xC0000000) == 0xC0000000; }

// Should the handler itself crash (in dbghelp, say), it ends at once: no
// system debugger or error box holds it, the game's crashing thread sees it
// gone and writes its report itself.
LONG WINAPI onHandlerFault(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

DWORD runHandler() {
    SetUnhandledExceptionFilter(onHandlerFault);
    HANDLE mapping = nullptr;
    HANDLE game = nullptr;
    HANDLE wake = nullptr;
    if (!readHandles(mapping, game, wake)) return 1;
    auto* block = static_cast<CrashBlock*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    if (block == nullptr || block->size != sizeof(CrashBlock)) return 1;

    static ReportSetup setup;
    if (!prepareReport(setup, block->executable)) return 1;
    sending = loadSendSettings(setup.gameFolder, sendSettings);
    if (sending) {
        sender = CreateThread(nullptr, 0, sendWaitingReports, &setup, 0, nullptr);
    }

    static HangSettings hangSettings;
    loadHangSettings(setup.gameFolder, hangSettings);
    static HangWatch hangWatch;
    startHangWatch(hangWatch, hangSettings, setup, *block, game);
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
        suspendGame(block->gameProcessId);
        // The exception as the crashing thread recorded it: the pointers are
        // the game's, which dbghelp reads from there.
        const CrashedGame crashed = {game,
                                     block->gameProcessId,
                                     block->crashingThreadId,
                                     reinterpret_cast<EXCEPTION_POINTERS*>(block->exceptionPointers),
                                     TRUE,
                                     &block->record,
                                     block->commandLine,
                                     block};
        writeReport(setup, crashed, game, place);
        tellPlayerAndSend(sending ? &sendSettings : nullptr, place.folder, place.stem, setup.gameName,
                          block->record.ExceptionCode);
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
    if (!gotStatus || !isErrorStatus(status)) {
        finishSending();
        return 0;
    }
    writeExitReport(setup, block->gameProcessId, status, block->commandLine, place);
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
