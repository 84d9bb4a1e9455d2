// The handler's hang watch (hang_watch.h): the looks at the game's windows
// and alive count, and the hang report's life: written, removed or marked
// recovered, or made final when the game ends.
#include "crash_guard/handler/hang_watch.h"

#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/text.h"

using WNDENUMPROC = BOOL(WINAPI*)(HWND window, intptr_t parameter);
GUARD_WIN32(BOOL) EnumWindows(WNDENUMPROC callback, intptr_t parameter);
GUARD_WIN32(DWORD) GetWindowThreadProcessId(HWND window, DWORD* processId);
GUARD_WIN32(BOOL) IsWindowVisible(HWND window);
GUARD_WIN32(intptr_t) SendMessageTimeoutW(HWND window, UINT message, uintptr_t wParam, intptr_t lParam, UINT flags,
                                          UINT timeout, uintptr_t* result);
GUARD_WIN32(HANDLE) OpenProcess(DWORD access, BOOL inherit, DWORD processId);
GUARD_WIN32(BOOL) GetThreadContext(HANDLE thread, CONTEXT* context);
GUARD_WIN32(DWORD) GetTickCount();

namespace {

constexpr UINT WM_NULL = 0;
constexpr UINT SMTO_BLOCK = 0x1;
constexpr UINT SMTO_ABORTIFHUNG = 0x2;
constexpr DWORD FILE_APPEND_DATA = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD CONTEXT_FULL = 0x10007;  // x86: control, integer and segment registers
constexpr DWORD ContextEipOffset = 0xB8;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// How long one window may take to answer a look's message. A window that
// Windows already counts as hung (5 s without taking its messages) fails at
// once.
constexpr UINT AnswerMilliseconds = 1000;

// The game's visible top-level windows at one look.
constexpr int WatchedWindowCount = 32;
struct GameWindows {
    DWORD processId;
    int count;
    HWND windows[WatchedWindowCount];
    DWORD threads[WatchedWindowCount];
};

BOOL WINAPI collectWindow(HWND window, intptr_t parameter) {
    GameWindows& found = *reinterpret_cast<GameWindows*>(parameter);
    DWORD processId = 0;
    const DWORD threadId = GetWindowThreadProcessId(window, &processId);
    if (processId != found.processId || !IsWindowVisible(window)) return TRUE;
    found.windows[found.count] = window;
    found.threads[found.count] = threadId;
    ++found.count;
    return found.count < WatchedWindowCount;
}

// The first thread with a window that does not answer, or 0 when each
// thread's windows answer. A thread is asked once a look, through its first
// window.
DWORD silentThread(const GameWindows& found) {
    for (int i = 0; i < found.count; ++i) {
        bool asked = false;
        for (int j = 0; j < i && !asked; ++j) asked = found.threads[j] == found.threads[i];
        if (asked) continue;
        uintptr_t result = 0;
        if (SendMessageTimeoutW(found.windows[i], WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, AnswerMilliseconds,
                                &result) == 0 &&
            GetLastError() != ERROR_INVALID_WINDOW_HANDLE) {  // a window closed since the listing says nothing
            return found.threads[i];
        }
    }
    return 0;
}

// The game's threads, suspended for its minidump and resumed after it.
constexpr int SuspendedThreadCount = 1024;
struct SuspendedThreads {
    int count;
    DWORD ids[SuspendedThreadCount];
    HANDLE handles[SuspendedThreadCount];
};

bool holds(const SuspendedThreads& threads, DWORD threadId) {
    for (int i = 0; i < threads.count; ++i) {
        if (threads.ids[i] == threadId) return true;
    }
    return false;
}

// Twice over: a thread started while the first pass ran is caught by the
// second.
void suspendThreads(SuspendedThreads& threads, DWORD processId) {
    threads.count = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        static THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more && threads.count < SuspendedThreadCount;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != processId || holds(threads, entry.th32ThreadID)) continue;
            const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
                CloseHandle(thread);
                continue;
            }
            threads.ids[threads.count] = entry.th32ThreadID;
            threads.handles[threads.count] = thread;
            ++threads.count;
        }
        CloseHandle(snapshot);
    }
}

void resumeThreads(SuspendedThreads& threads) {
    for (int i = 0; i < threads.count; ++i) {
        ResumeThread(threads.handles[i]);
        CloseHandle(threads.handles[i]);
    }
    threads.count = 0;
}

bool isRunning(HANDLE game) { return WaitForSingleObject(game, 0) == WAIT_TIMEOUT; }

// The open report's file <folder>\<stem><extension>.
bool reportFile(wchar_t (&path)[MAX_PATH], const ReportPlace& place, const wchar_t* extension) {
    Path name = pathIn(path, place.folder);
    return name.append(L"\\") && name.append(place.stem) && name.append(extension);
}

// Adds one line to the open report's summary.
void addSummaryLine(const ReportPlace& place, const char* what, DWORD seconds) {
    static wchar_t path[MAX_PATH];
    if (!reportFile(path, place, L".txt")) return;
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char line[128];
    Text<char> text(line, sizeof line);
    text.ascii(what);
    text.decimal(seconds);
    text.ascii(" s\r\n");
    DWORD written = 0;
    WriteFile(file, line, text.length(), &written, nullptr);
    CloseHandle(file);
}

void removeReport(HangWatch& watch) {
    if (watch.place.folder[0] != L'\0') {
        static wchar_t path[MAX_PATH];
        if (reportFile(path, watch.place, L".dmp")) DeleteFileW(path);
        if (reportFile(path, watch.place, L".txt")) DeleteFileW(path);
    }
    watch.reported = false;
}

template <typename Character>
bool endsWithin(const Character* text, DWORD size) {
    for (DWORD i = 0; i < size; ++i) {
        if (text[i] == 0) return true;
    }
    return false;
}

// The shared block as the game left it, copied while its threads are
// stopped, for the report's command line and notes: the game can write
// anything into the shared view, so the copy is used only when its texts
// end in their places. A hang has no escaping exception to tell.
const CrashBlock* checkedBlock(const CrashBlock& shared, DWORD processId) {
    static CrashBlock copy;
    const volatile BYTE* from = reinterpret_cast<const volatile BYTE*>(&shared);
    BYTE* to = reinterpret_cast<BYTE*>(&copy);
    for (DWORD i = 0; i < sizeof copy; ++i) to[i] = from[i];
    copy.escaping.recorded = 0;
    if (copy.size != sizeof(CrashBlock) || copy.gameProcessId != processId ||
        !endsWithin(copy.commandLine, CommandLineLength)) {
        return nullptr;
    }
    for (const CrashNote& note : copy.notes) {
        // cppcheck-suppress useStlAlgorithm ; no standard library here
        if (!endsWithin(note.key, sizeof note.key) || !endsWithin(note.value, sizeof note.value)) return nullptr;
    }
    return &copy;
}

DWORD secondsSince(DWORD start) { return (GetTickCount() - start + 500) / 1000; }

// Suspends the game, writes its minidump with `threadId` as the report's
// thread, and resumes it. The game is opened by its id: the handler's own
// handle, still unsignalled after the open, shows the id was the game's.
void writeHangReport(HangWatch& watch, DWORD threadId, DWORD seconds) {
    const DWORD processId = watch.gameId;
    const HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (process == nullptr) return;
    if (!isRunning(watch.game)) {
        CloseHandle(process);
        return;
    }
    static SuspendedThreads threads;
    suspendThreads(threads, processId);
    // The thread named by the game itself (crashGuardAlive's) must be one
    // of its own; else the report is about its first thread.
    if (!holds(threads, threadId) && threads.count > 0) threadId = threads.ids[0];
    const CrashBlock* const checked = checkedBlock(*watch.block, processId);

    // The thread's registers as the report's context: the stack walker
    // starts the hung thread's stack there, as it would a crashing one's.
    // Used only when GetThreadContext filled it in.
    static DWORD context[ContextSize / sizeof(DWORD)];
    context[0] = CONTEXT_FULL;
    const HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, threadId);
    const bool haveContext = thread != nullptr && GetThreadContext(thread, reinterpret_cast<CONTEXT*>(context));
    if (thread != nullptr) CloseHandle(thread);

    static EXCEPTION_RECORD record;
    record.ExceptionCode = HangExceptionCode;
    record.ExceptionFlags = 0;
    record.ExceptionRecord = nullptr;
    record.ExceptionAddress = haveContext ? reinterpret_cast<void*>(context[ContextEipOffset / sizeof(DWORD)]) : nullptr;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = seconds;
    record.ExceptionInformation[1] = threadId;
    static EXCEPTION_POINTERS pointers;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = reinterpret_cast<CONTEXT*>(context);
    const CrashedGame hung = {process,        processId, threadId, haveContext ? &pointers : nullptr, FALSE, &record,
                              checked != nullptr ? checked->commandLine : L"", checked};
    watch.place.folder[0] = L'\0';
    watch.place.stem[0] = L'\0';
    writeReport(*watch.setup, hung, nullptr, watch.place);
    resumeThreads(threads);
    CloseHandle(process);
    watch.reported = true;
    watch.hungThreadId = threadId;
}

}  // namespace

void startHangWatch(HangWatch& watch, const HangSettings& settings, const ReportSetup& setup, const CrashBlock& block,
                    HANDLE game, DWORD gameId) {
    watch.thresholdMilliseconds = settings.seconds * 1000;
    watch.keepRecovered = settings.keepRecovered;
    watch.setup = &setup;
    watch.block = &block;
    watch.game = game;
    watch.gameId = gameId;
    watch.lastAnswer = GetTickCount();
    watch.lastAliveCount = block.aliveCount;
    watch.aliveSeen = false;
    watch.reported = false;
    watch.hungThreadId = 0;
    watch.place.folder[0] = L'\0';
    watch.place.stem[0] = L'\0';
}

DWORD hangWatchWait(const HangWatch& watch) {
    return watch.thresholdMilliseconds == 0 ? INFINITE : HangLookMilliseconds;
}

void lookAtGame(HangWatch& watch) {
    if (watch.thresholdMilliseconds == 0) return;
    const LONG aliveCount = watch.block->aliveCount;
    const bool saidAlive = aliveCount != watch.lastAliveCount;
    watch.lastAliveCount = aliveCount;
    watch.aliveSeen = watch.aliveSeen || saidAlive;

    static GameWindows found;
    found.processId = watch.gameId;
    found.count = 0;
    EnumWindows(collectWindow, reinterpret_cast<intptr_t>(&found));
    // Windows are asked only when the game did not say it is alive: a
    // loading screen that says so need not take its messages.
    const DWORD silent = saidAlive || found.count == 0 ? 0 : silentThread(found);
    // Without a window, only a game that said it is alive before is judged
    // by its silence; any other has nothing to be judged by.
    const bool answering = saidAlive || (found.count > 0 ? silent == 0 : !watch.aliveSeen);
    if (answering) {
        if (watch.reported) {
            if (watch.keepRecovered) {
                addSummaryLine(watch.place, "recovered after ", secondsSince(watch.lastAnswer));
                watch.reported = false;
            } else {
                removeReport(watch);
            }
        }
        watch.lastAnswer = GetTickCount();
        return;
    }
    if (watch.reported || GetTickCount() - watch.lastAnswer < watch.thresholdMilliseconds) return;
    // The window's owner; without a window, the thread that said it was
    // alive last.
    const DWORD threadId = silent != 0 ? silent : watch.block->aliveThreadId;
    writeHangReport(watch, threadId, secondsSince(watch.lastAnswer));
}

void dropHangReport(HangWatch& watch) {
    if (watch.reported) removeReport(watch);
}

bool finishHangReport(HangWatch& watch, DWORD exitStatus) {
    if (!watch.reported) return false;
    watch.reported = false;
    static char line[64];
    Text<char> text(line, sizeof line);
    text.ascii("ended while not answering, exit status ");
    text.hex(exitStatus, 8);
    text.ascii(", after ");
    addSummaryLine(watch.place, line, secondsSince(watch.lastAnswer));
    return true;
}
