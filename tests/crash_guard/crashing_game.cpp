// A test Main.dll that crashes on purpose in its first step, in the way
// CRASH_KIND names, for the crash guard's runs under Wine. CRASH_THREAD=1
// crashes on a second thread instead of the main one. CRASH_KIND=none (or
// unset) runs one step and ends normally, logging what a crash guard must
// have cleaned up: threads that came and went, and the unhandled-exception
// filter this library set before runCode started.
// Built with MinGW-w64 and with clang in MSVC mode; it needs no C run-time.
// Each crash has a function of its own, so that a report names it.
#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

#include "tests/wine/fixture_log.h"
#include "tests/wine/message_box_icon.h"

struct EXCEPTION_POINTERS;
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exception);
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(void* parameter);
FIXTURE_WIN32(void) RaiseException(DWORD code, DWORD flags, DWORD count, const uintptr_t* arguments);
FIXTURE_WIN32(HANDLE) CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                                   DWORD flags, DWORD* threadId);
FIXTURE_WIN32(LPTOP_LEVEL_EXCEPTION_FILTER) SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
FIXTURE_WIN32(void) Sleep(DWORD milliseconds);
FIXTURE_WIN32(DWORD) GetCurrentProcessId();
struct THREADENTRY32 {
    DWORD dwSize, cntUsage, th32ThreadID, th32OwnerProcessID;
    LONG tpBasePri, tpDeltaPri;
    DWORD dwFlags;
};
FIXTURE_WIN32(HANDLE) CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
FIXTURE_WIN32(BOOL) Thread32First(HANDLE snapshot, THREADENTRY32* entry);
FIXTURE_WIN32(BOOL) Thread32Next(HANDLE snapshot, THREADENTRY32* entry);
constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD INFINITE = 0xFFFFFFFF;

#define NOINLINE __attribute__((noinline))

// Read at run time, so the compiler can neither see the bad values nor
// replace a crash with a trap instruction of its own.
volatile uintptr_t readAddress = 0x10;
volatile uintptr_t writeAddress = 0x20;
volatile uintptr_t executeAddress = 0x30;
volatile int zero = 0;
volatile int sink = 0;
volatile int deepest = 0x7FFFFFFF;  // deeper than any stack

extern "C" {

NOINLINE void crashByReading() { sink = *reinterpret_cast<volatile int*>(readAddress); }

NOINLINE void crashByWriting() { *reinterpret_cast<volatile int*>(writeAddress) = 1; }

NOINLINE void crashByExecuting() {
    reinterpret_cast<void (*)()>(executeAddress)();
    sink = 1;  // no tail call: the caller stays on the stack
}

// Each frame keeps a kilobyte (less than a page, so no stack probe is
// needed) and uses the result of the call after it.
NOINLINE int overflowStack(int depth) {
    volatile char frame[1024];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == deepest) return 0;
    return overflowStack(depth + 1) + frame[(depth * 7) % sizeof frame];
}

NOINLINE void crashByDividing() { sink = 100 / zero; }

NOINLINE void crashByIllegalInstruction() {
    __builtin_trap();
}

NOINLINE void crashByBreakpoint() {
    __asm__ volatile("int3");
    sink = 1;
}

// An exception code of the game's own, with two parameters.
NOINLINE void crashByRaising() {
    const uintptr_t arguments[2] = {0x11, 0x22};
    RaiseException(0xE0474D45, 0, 2, arguments);
    sink = 1;
}

// What an MSVC-built library raises for a C++ exception that nothing
// catches: code 0xE06D7363 ("msc") with the run-time's magic number.
NOINLINE void crashByCppException() {
    const uintptr_t arguments[3] = {0x19930520, 0, 0};
    RaiseException(0xE06D7363, 1, 3, arguments);
    sink = 1;
}

}  // extern "C"

struct CrashKind {
    const char* name;
    void (*crash)();
};

void crashByOverflow() { sink = overflowStack(0); }

// Two threads crash at once: the main thread and one more; the second crash
// comes while the first report is being written.
DWORD WINAPI crashSoon(void*) {
    Sleep(20);
    crashByWriting();
    return 0;
}
void crashTwice() {
    CreateThread(nullptr, 0, crashSoon, nullptr, 0, nullptr);
    crashByReading();
}

constexpr CrashKind crashKinds[] = {
    {"read", crashByReading},
    {"write", crashByWriting},
    {"execute", crashByExecuting},
    {"stack-overflow", crashByOverflow},
    {"divide-by-zero", crashByDividing},
    {"illegal-instruction", crashByIllegalInstruction},
    {"breakpoint", crashByBreakpoint},
    {"raise", crashByRaising},
    {"cpp-exception", crashByCppException},
    {"twice", crashTwice},
};

void (*chosenCrash())() {
    char name[64];
    const DWORD length = GetEnvironmentVariableA("CRASH_KIND", name, sizeof name);
    if (length == 0 || length >= sizeof name) return nullptr;
    for (const CrashKind& kind : crashKinds) {
        if (sameText(kind.name, name)) return kind.crash;
    }
    return nullptr;
}

DWORD WINAPI crashOnThisThread(void* crash) {
    fixtureLog("crash on second thread");
    reinterpret_cast<void (*)()>(crash)();
    return 0;
}

class CrashingGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override { fixtureLog("release"); }
    void reservedSlot3() override {}
    void setOptionL(const char*) override {}
    bool isRunning() override { return steps_ == 0; }
    void reservedSlot6() override {}
    void step() override {
        ++steps_;
        void (*crash)() = chosenCrash();
        if (crash == nullptr) return;
        if (environmentNumber("CRASH_THREAD", 0) != 0) {
            HANDLE thread = CreateThread(nullptr, 0, crashOnThisThread, reinterpret_cast<void*>(crash), 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            fixtureLog("FAULT second thread returned");
            return;
        }
        fixtureLog("crash on main thread");
        crash();
        fixtureLog("FAULT crash returned");
    }

private:
    int steps_ = 0;
};

constinit CrashingGame theGame;

LONG WINAPI gameFilter(EXCEPTION_POINTERS*) { return 0; }

volatile long threadsStarted = 0;
volatile long threadsEnded = 0;

// Which icon the crash guard's message box shows: a hook watches each
// thread that runs beside the game's (the guard's reporter); a hook for the
// whole desktop would load this library into other processes.
void watchOtherThreads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread)) {
        if (thread.th32OwnerProcessID == GetCurrentProcessId() && thread.th32ThreadID != GetCurrentThreadId()) {
            watchMessageBoxIcon(thread.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
}

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t) {
    fixtureLog("runGame");
    if (chosenCrash() != nullptr) watchOtherThreads();
    return &theGame;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The guard must put this filter back when runCode returns.
        SetUnhandledExceptionFilter(gameFilter);
    } else if (reason == DLL_THREAD_ATTACH) {
        // Counted, not logged: another thread may be writing to the log.
        __sync_fetch_and_add(&threadsStarted, 1);
    } else if (reason == DLL_THREAD_DETACH) {
        __sync_fetch_and_add(&threadsEnded, 1);
    } else if (reason == DLL_PROCESS_DETACH) {
        // Threads still running when the process ends get no detach call.
        const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
        fixtureLog("process detach: threads started %ld ended %ld, filter %s", threadsStarted, threadsEnded,
                   current == gameFilter ? "the game's" : "another");
    }
    return TRUE;
}
