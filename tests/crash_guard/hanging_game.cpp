// A test Main.dll that stops answering on purpose, in the way HANG_KIND
// names, for the crash guard's hang watch under Wine. Every kind but
// "alive" shows a window and takes its messages for a while first, so that
// the watch sees a game that answered; then:
//   spin       the window's thread loops for ever in spinForEver
//   wild-command-line
//              the same, after writing letters over the command line in the
//              crash guard's shared block, past its end
//   deadlock   the window's thread waits for a lock a worker holds, while the
//              worker waits for the lock the window's thread holds
//   heap-lock  the window's thread holds the heap lock and loops for ever
//   stall      the window's thread sleeps 15 s, then takes its messages again
//              for 3 s and the game ends normally
//   twice      the window's thread sleeps 7 s, takes its messages for 3 s,
//              sleeps 7 s again, takes its messages for 2 s, and the game
//              ends normally
//   twice-then-spin
//              the window's thread sleeps 7 s, takes its messages for 3 s,
//              then loops for ever in spinForEver
//   answer     the window's thread takes its messages for 8 s, then the game
//              ends normally
//   alive      no window: a worker thread says the game is alive
//              (crashGuardAlive) every 50 ms for 6 s, then loops for ever in
//              spinWithoutSayingAlive; the main thread waits for it
// Logs "pid <id>" at the start and "hang start <high> <low>" (the system
// time, in 100 ns units since 1601) when it stops answering.
// Built with MinGW-w64 and with clang in MSVC mode; it needs no C run-time.
#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

#include "tests/crash_guard/crash_block_finder.h"
#include "tests/wine/fixture_log.h"

struct FILETIME {
    DWORD low, high;
};
struct MSG {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    LONG x, y;
};
struct CRITICAL_SECTION {
    void* debugInfo;
    LONG lockCount, recursionCount;
    HANDLE owningThread, lockSemaphore;
    uintptr_t spinCount;
};
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(void* parameter);
FIXTURE_WIN32(HANDLE) CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                                   DWORD flags, DWORD* threadId);
FIXTURE_WIN32(void) GetSystemTimeAsFileTime(FILETIME* time);
FIXTURE_WIN32(BOOL) HeapLock(HANDLE heap);
FIXTURE_WIN32(void) InitializeCriticalSection(CRITICAL_SECTION* section);
FIXTURE_WIN32(void) EnterCriticalSection(CRITICAL_SECTION* section);
FIXTURE_WIN32(HWND) CreateWindowExW(DWORD extendedStyle, const WCHAR* className, const WCHAR* title, DWORD style, int x,
                                    int y, int width, int height, HWND parent, void* menu, HINSTANCE instance,
                                    void* parameter);
FIXTURE_WIN32(BOOL) PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove);
FIXTURE_WIN32(LRESULT) DispatchMessageW(const MSG* message);

// In hanging_game_alive.cpp, which includes sdk/crash_guard.h on its own.
void sayAlive();

namespace {

constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr UINT PM_REMOVE = 1;
constexpr DWORD INFINITE = 0xFFFFFFFF;

#define NOINLINE __attribute__((noinline))

volatile int sink = 0;

void logHangStart() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    fixtureLog("hang start %lu %lu", now.high, now.low);
}

// Takes the window's messages for `milliseconds`.
void answerFor(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    MSG message;
    while (GetTickCount() - start < milliseconds) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(10);
    }
}

}  // namespace

extern "C" {

NOINLINE void spinForEver() {
    for (;;) sink = sink + 1;
}

NOINLINE void spinHoldingTheHeapLock() {
    HeapLock(GetProcessHeap());
    for (;;) sink = sink + 1;
}

NOINLINE void spinWithoutSayingAlive() {
    for (;;) sink = sink + 1;
}

NOINLINE DWORD WINAPI sayAliveThenSpin(void*) {
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 6000; Sleep(50)) sayAlive();
    logHangStart();
    spinWithoutSayingAlive();
    return 0;
}

NOINLINE void stallFor15Seconds() {
    Sleep(15000);
    sink = 1;
}

CRITICAL_SECTION mainLock;
CRITICAL_SECTION workerLock;
volatile LONG mainHasItsLock = 0;
volatile LONG workerHasItsLock = 0;

NOINLINE void waitForTheMainThreadsLock() {
    EnterCriticalSection(&mainLock);
    sink = 2;
}

NOINLINE DWORD WINAPI deadlockedWorker(void*) {
    EnterCriticalSection(&workerLock);
    workerHasItsLock = 1;
    while (mainHasItsLock == 0) Sleep(1);
    waitForTheMainThreadsLock();
    return 0;
}

NOINLINE void waitForTheWorkersLock() {
    EnterCriticalSection(&workerLock);
    sink = 3;
}

NOINLINE void deadlock() {
    InitializeCriticalSection(&mainLock);
    InitializeCriticalSection(&workerLock);
    EnterCriticalSection(&mainLock);
    mainHasItsLock = 1;
    CreateThread(nullptr, 0, deadlockedWorker, nullptr, 0, nullptr);
    while (workerHasItsLock == 0) Sleep(1);
    logHangStart();
    waitForTheWorkersLock();
}

}  // extern "C"

namespace {

class HangingGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override { fixtureLog("release"); }
    void reservedSlot3() override {}
    void setOptionL(const char*) override {}
    bool isRunning() override { return !done_; }
    void reservedSlot6() override {}
    void step() override {
        done_ = true;
        char kind[32];
        const DWORD length = GetEnvironmentVariableA("HANG_KIND", kind, sizeof kind);
        if (length == 0 || length >= sizeof kind) return;
        fixtureLog("pid %lu", GetCurrentProcessId());
        if (sameText(kind, "alive")) {
            WaitForSingleObject(CreateThread(nullptr, 0, sayAliveThenSpin, nullptr, 0, nullptr), INFINITE);
        }
        CreateWindowExW(0, L"STATIC", L"Hanging game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 200, nullptr,
                        nullptr, nullptr, nullptr);
        answerFor(1500);
        if (sameText(kind, "spin")) {
            logHangStart();
            spinForEver();
        } else if (sameText(kind, "wild-command-line")) {
            if (!writeOverTheCommandLine()) return;
            logHangStart();
            spinForEver();
        } else if (sameText(kind, "heap-lock")) {
            logHangStart();
            spinHoldingTheHeapLock();
        } else if (sameText(kind, "deadlock")) {
            deadlock();
        } else if (sameText(kind, "stall")) {
            logHangStart();
            stallFor15Seconds();
            fixtureLog("answering again");
            answerFor(3000);
        } else if (sameText(kind, "twice")) {
            logHangStart();
            Sleep(7000);
            answerFor(3000);
            logHangStart();
            Sleep(7000);
            answerFor(2000);
        } else if (sameText(kind, "twice-then-spin")) {
            logHangStart();
            Sleep(7000);
            answerFor(3000);
            logHangStart();
            spinForEver();
        } else if (sameText(kind, "answer")) {
            answerFor(8000);
        }
    }

private:
    bool done_ = false;
};

constinit HangingGame theGame;

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t) { return &theGame; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
