// What the crash guard costs a run that does not crash, measured under Wine
// (or Windows): the launcher's whole use of eh.dll (LoadLibrary, runCode with
// a routine that returns at once, FreeLibrary) against calling the routine
// directly, as the launcher does without eh.dll.
//
//   crash_guard_cost.exe <path of eh.dll> [runs]
//
// Prints the median and the slowest run of each, in microseconds. A report,
// not a test: scripts/crash-guard-cost.sh runs it for both eh.dll builds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sdk/hand_off.h"

namespace {

void emptyRoutine() {}

DWORD WINAPI waitFor(void* event) { return WaitForSingleObject(event, INFINITE); }

double microseconds(LARGE_INTEGER start, LARGE_INTEGER end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e6 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void report(const char* what, std::vector<double>& times) {
    std::sort(times.begin(), times.end());
    std::printf("%-44s median %9.1f us   slowest %9.1f us\n", what, times[times.size() / 2], times.back());
}

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount < 2) {
        std::fprintf(stderr, "usage: crash_guard_cost.exe <eh.dll> [runs]\n");
        return 2;
    }
    const int runs = argumentCount > 2 ? std::atoi(arguments[2]) : 200;
    // Its two parts, for comparison: loading and releasing dbghelp from the
    // system folder, and starting and joining a thread that only waits.
    wchar_t dbghelpPath[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(dbghelpPath, MAX_PATH);
    lstrcpyW(dbghelpPath + systemLength, L"\\dbghelp.dll");
    std::vector<double> guarded, direct, dbghelp, thread;
    for (int run = 0; run < runs; ++run) {
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        HMODULE library = LoadLibraryA(arguments[1]);
        if (library == nullptr) {
            std::fprintf(stderr, "cannot load %s: error %lu\n", arguments[1], GetLastError());
            return 1;
        }
        auto runCode = reinterpret_cast<RunCode>(reinterpret_cast<void*>(GetProcAddress(library, "runCode")));
        if (runCode == nullptr) return 1;
        runCode(emptyRoutine);
        FreeLibrary(library);
        QueryPerformanceCounter(&end);
        guarded.push_back(microseconds(start, end));

        QueryPerformanceCounter(&start);
        HMODULE loaded = LoadLibraryExW(dbghelpPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (loaded != nullptr) FreeLibrary(loaded);
        QueryPerformanceCounter(&end);
        dbghelp.push_back(microseconds(start, end));

        QueryPerformanceCounter(&start);
        HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE waiter = CreateThread(nullptr, 64 * 1024, waitFor, wake, 0, nullptr);
        SetEvent(wake);
        WaitForSingleObject(waiter, INFINITE);
        CloseHandle(waiter);
        CloseHandle(wake);
        QueryPerformanceCounter(&end);
        thread.push_back(microseconds(start, end));

        QueryPerformanceCounter(&start);
        emptyRoutine();
        QueryPerformanceCounter(&end);
        direct.push_back(microseconds(start, end));
    }
    std::printf("%d runs of %s\n", runs, arguments[1]);
    report("LoadLibrary + runCode + FreeLibrary", guarded);
    report("the routine called directly", direct);
    report("  part: dbghelp.dll loaded and released", dbghelp);
    report("  part: a waiting thread started and joined", thread);
    return 0;
}
