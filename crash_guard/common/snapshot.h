// A Toolhelp snapshot of a process's threads or modules, taken again while
// the system says the list changed under it (ERROR_BAD_LENGTH: a module
// loading or unloading as it was read), a few times at most.
#pragma once

#include "crash_guard/common/win32.h"

inline HANDLE takeSnapshot(DWORD flags, DWORD processId) {
    constexpr DWORD ERROR_BAD_LENGTH = 24;
    constexpr int Tries = 8;
    HANDLE snapshot = INVALID_HANDLE_VALUE;
    for (int tried = 0; tried < Tries; ++tried) {
        snapshot = CreateToolhelp32Snapshot(flags, processId);
        if (snapshot != INVALID_HANDLE_VALUE || GetLastError() != ERROR_BAD_LENGTH) break;
        Sleep(1);
    }
    return snapshot;
}
