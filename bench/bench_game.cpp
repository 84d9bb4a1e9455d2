// The game library of the crash guard's cost measurement: a Main.dll whose
// game runs BENCH_STEPS steps of a fixed amount of work each (default 100 of
// 2 ms) and writes, to the file BENCH_LOG names, when runGame was called and
// what the run cost when it is released:
//
//   runGame <performance counter>
//   release <counter> private <bytes> peak <bytes> handler-cpu <us> handler-peak <bytes>
//
// the game process's private bytes and peak working set, and the CPU time and
// peak working set of the crash handler it started (0 without one). With
// BENCH_CRASH=1 the first step writes "crash <counter>" and crashes. With
// BENCH_WINDOW=1 the game shows a window and takes its messages after each
// step, as a game's frame does, so that the handler's hang watch has a
// window to ask.
// An ordinary MinGW program with its run-time: a measurement, not a product.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

namespace {

long long counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void logLine(const char* line) {
    char path[MAX_PATH];
    if (GetEnvironmentVariableA("BENCH_LOG", path, sizeof path) == 0) return;
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) return;
    std::fputs(line, file);
    std::fclose(file);
}

int environmentNumber(const char* name, int fallback) {
    char text[32];
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    return length > 0 && length < sizeof text ? std::atoi(text) : fallback;
}

// The crash handler: this process's child named crash-handler.exe.
HANDLE openHandler() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    HANDLE found = nullptr;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == nullptr;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, L"crash-handler.exe") == 0) {
            found = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

volatile int* volatile nowhere = nullptr;
volatile unsigned sink = 0;

class BenchGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override {
        PROCESS_MEMORY_COUNTERS_EX memory = {};
        GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
        unsigned long long handlerMicroseconds = 0;
        SIZE_T handlerPeak = 0;
        if (const HANDLE handler = openHandler()) {
            FILETIME created, exited, kernel, user;
            if (GetProcessTimes(handler, &created, &exited, &kernel, &user)) {
                const auto ticks = [](FILETIME time) {
                    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
                };
                handlerMicroseconds = (ticks(kernel) + ticks(user)) / 10;
            }
            PROCESS_MEMORY_COUNTERS handlerMemory = {};
            if (GetProcessMemoryInfo(handler, &handlerMemory, sizeof handlerMemory)) {
                handlerPeak = handlerMemory.PeakWorkingSetSize;
            }
            CloseHandle(handler);
        }
        char line[256];
        std::snprintf(line, sizeof line, "release %lld private %lu peak %lu handler-cpu %llu handler-peak %lu\n",
                      counter(), static_cast<unsigned long>(memory.PrivateUsage),
                      static_cast<unsigned long>(memory.PeakWorkingSetSize), handlerMicroseconds,
                      static_cast<unsigned long>(handlerPeak));
        logLine(line);
    }
    void reservedSlot3() override {}
    void setOptionL(const char*) override {}
    bool isRunning() override { return steps_ < environmentNumber("BENCH_STEPS", 100); }
    void reservedSlot6() override {}
    void step() override {
        ++steps_;
        if (steps_ == 1 && environmentNumber("BENCH_WINDOW", 0) != 0) {
            window_ = CreateWindowExW(0, L"STATIC", L"bench game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 200,
                                      nullptr, nullptr, nullptr, nullptr);
        }
        if (window_ != nullptr) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        }
        if (steps_ == 1 && environmentNumber("BENCH_CRASH", 0) != 0) {
            char line[64];
            std::snprintf(line, sizeof line, "crash %lld\n", counter());
            logLine(line);
            *nowhere = 1;
        }
        // 2 ms of work, the same with or without the guard.
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const long long start = counter();
        while (counter() - start < frequency.QuadPart / 500) sink = sink + 1;
    }

private:
    int steps_ = 0;
    HWND window_ = nullptr;
};

BenchGame theGame;

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t) {
    char line[64];
    std::snprintf(line, sizeof line, "runGame %lld\n", counter());
    logLine(line);
    return &theGame;
}
