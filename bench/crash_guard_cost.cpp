// What the crash guard costs a game, measured under Wine (or Windows): runs
// game.exe with bench_game's Main.dll from two folders side by side, one
// with the guard (eh.dll and crash-handler.exe) and one without, alternating,
// and reports the medians of
//   - the time from starting game.exe to runGame, and of its whole run;
//   - the game process's private bytes and peak working set at release;
//   - the crash handler's CPU time and peak working set;
//   - with "crash", the time from the crash to the end of game.exe;
//   - given a third folder (the guard with its hang watch off), the whole
//     run of a 3 s game with a window, with the watch on and off.
//
//   crash_guard_cost.exe <folder with the guard> <folder without> [runs [folder with the watch off]]
//
// A report, not a test: scripts/crash-guard-cost.sh builds the folders for the
// eh.dll of both builds and runs it.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double milliseconds(long long ticks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return 1e3 * static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// After a crash the handler waits for the player to close its box: ends it.
void endChildrenOf(DWORD parent) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parent) continue;
        if (const HANDLE child = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            TerminateProcess(child, 1);
            WaitForSingleObject(child, 5000);
            CloseHandle(child);
        }
    }
    CloseHandle(snapshot);
}

struct Run {
    double toRunGame = 0, whole = 0, crashToEnd = 0;
    double privateBytes = 0, peakBytes = 0, handlerCpu = 0, handlerPeak = 0;
};

// One run of <folder>\game.exe with the bench game; false when it failed.
// With `windowed`, the game shows a window and runs WindowedSteps steps.
constexpr const char* WindowedSteps = "1500";  // 3 s: the watch looks about three times

bool runOnce(const std::string& folder, bool crash, Run& run, bool windowed = false) {
    const std::string log = folder + "\\bench-log.txt";
    DeleteFileA(log.c_str());
    SetEnvironmentVariableA("BENCH_LOG", log.c_str());
    SetEnvironmentVariableA("BENCH_CRASH", crash ? "1" : "0");
    SetEnvironmentVariableA("BENCH_WINDOW", windowed ? "1" : "0");
    SetEnvironmentVariableA("BENCH_STEPS", windowed ? WindowedSteps : nullptr);
    std::string commandLine = "game.exe @1";
    const std::string program = folder + "\\game.exe";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    const long long started = counter();
    if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
        std::fprintf(stderr, "cannot start %s: error %lu\n", program.c_str(), GetLastError());
        return false;
    }
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        std::fprintf(stderr, "%s did not end within a minute\n", program.c_str());
        return false;
    }
    const long long ended = counter();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (crash) endChildrenOf(process.dwProcessId);

    FILE* file = std::fopen(log.c_str(), "r");
    if (file == nullptr) return false;
    char line[256];
    long long runGame = 0, crashed = 0, released = 0;
    unsigned long privateBytes = 0, peak = 0, handlerPeak = 0;
    unsigned long long handlerCpu = 0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::sscanf(line, "runGame %lld", &runGame);
        std::sscanf(line, "crash %lld", &crashed);
        std::sscanf(line, "release %lld private %lu peak %lu handler-cpu %llu handler-peak %lu", &released,
                    &privateBytes, &peak, &handlerCpu, &handlerPeak);
    }
    std::fclose(file);
    if (runGame == 0 || (crash ? crashed == 0 : released == 0)) return false;
    run.toRunGame = milliseconds(runGame - started);
    run.whole = milliseconds(ended - started);
    run.crashToEnd = crash ? milliseconds(ended - crashed) : 0;
    run.privateBytes = privateBytes;
    run.peakBytes = peak;
    run.handlerCpu = static_cast<double>(handlerCpu) / 1000.0;
    run.handlerPeak = handlerPeak;
    return true;
}

template <typename Field>
std::vector<double> column(const std::vector<Run>& runs, Field field) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(run.*field);
    return values;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount < 3) {
        std::fprintf(stderr, "usage: crash_guard_cost.exe <folder with the guard> <folder without> [runs [folder with "
                             "the watch off]]\n");
        return 2;
    }
    const std::string guarded = arguments[1], plain = arguments[2];
    const int runs = argumentCount > 3 ? std::atoi(arguments[3]) : 40;
    std::vector<Run> withGuard, without, crashes;
    for (int i = 0; i < runs; ++i) {
        Run run;
        if (runOnce(guarded, false, run)) withGuard.push_back(run);
        if (runOnce(plain, false, run)) without.push_back(run);
    }
    for (int i = 0; i < runs / 4 + 1; ++i) {
        Run run;
        if (runOnce(guarded, true, run)) crashes.push_back(run);
    }
    if (withGuard.empty() || without.empty()) return 1;

    std::printf("%s: %zu runs with the guard, %zu without, %zu crashes (medians)\n", guarded.c_str(), withGuard.size(),
                without.size(), crashes.size());
    const double toRunGame[2] = {median(column(withGuard, &Run::toRunGame)), median(column(without, &Run::toRunGame))};
    const double whole[2] = {median(column(withGuard, &Run::whole)), median(column(without, &Run::whole))};
    std::printf("  start to runGame      %8.1f ms with   %8.1f ms without   ratio %.3f\n", toRunGame[0], toRunGame[1],
                toRunGame[0] / toRunGame[1]);
    std::printf("  whole run             %8.1f ms with   %8.1f ms without   ratio %.3f\n", whole[0], whole[1],
                whole[0] / whole[1]);
    const double privateBytes[2] = {median(column(withGuard, &Run::privateBytes)),
                                    median(column(without, &Run::privateBytes))};
    const double peak[2] = {median(column(withGuard, &Run::peakBytes)), median(column(without, &Run::peakBytes))};
    // Wine reports no private bytes (0): then only the working set says.
    if (privateBytes[1] > 0) {
        std::printf("  game private bytes    %8.0f KiB with  %8.0f KiB without  (%+.0f KiB)\n", privateBytes[0] / 1024,
                    privateBytes[1] / 1024, (privateBytes[0] - privateBytes[1]) / 1024);
    }
    std::printf("  game peak working set %8.0f KiB with  %8.0f KiB without  (%+.0f KiB)\n", peak[0] / 1024,
                peak[1] / 1024, (peak[0] - peak[1]) / 1024);
    std::printf("  crash handler         %8.1f ms CPU up to release, peak working set %.0f KiB\n",
                median(column(withGuard, &Run::handlerCpu)), median(column(withGuard, &Run::handlerPeak)) / 1024);
    if (!crashes.empty()) {
        std::vector<double> crashToEnd = column(crashes, &Run::crashToEnd);
        std::printf("  crash to game's end   %8.1f ms median, %.1f ms slowest\n", median(crashToEnd),
                    *std::max_element(crashToEnd.begin(), crashToEnd.end()));
    }
    if (argumentCount > 4) {
        // The hang watch: the same guard, on (its default) and off, with a
        // game that shows a window for the watch to ask.
        const std::string watchOff = arguments[4];
        std::vector<Run> on, off;
        for (int i = 0; i < runs / 2 + 1; ++i) {
            Run run;
            if (runOnce(guarded, false, run, true)) on.push_back(run);
            if (runOnce(watchOff, false, run, true)) off.push_back(run);
        }
        if (on.empty() || off.empty()) return 1;
        const double watched[2] = {median(column(on, &Run::whole)), median(column(off, &Run::whole))};
        std::printf("  3 s windowed run      %8.1f ms watch on %8.1f ms watch off ratio %.4f (%zu, %zu runs)\n",
                    watched[0], watched[1], watched[0] / watched[1], on.size(), off.size());
        std::printf("  crash handler         %8.1f ms CPU watch on, %.1f ms watch off\n",
                    median(column(on, &Run::handlerCpu)), median(column(off, &Run::handlerCpu)));
    }
    return 0;
}
