// An example eh.dll: runCode runs the launcher's main routine under a crash
// guard. A crash the game does not handle itself leaves crash-report.txt
// beside the executable (exception code, address, module) before the process
// goes down; a normal run returns from runCode when the routine returns.
//
// It is meant to be read by library authors. The points that matter:
// - runCode must call the routine exactly once, on the calling thread, and
//   return after it: the launcher releases eh.dll and ends the process next.
// - Code that runs after a crash must not trust the heap or the C run-time:
//   the report is made in a stack buffer and written with plain Win32 calls.
#include <windows.h>

#define GAME_SDK_EXPORTS
#include "sdk/hand_off.h"

namespace {

constexpr char ReportFileName[] = "crash-report.txt";

// The full path of ReportFileName in the executable's folder, or false when
// it does not fit.
bool reportPath(char (&path)[MAX_PATH]) {
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
    if (length + sizeof ReportFileName > MAX_PATH) return false;
    for (DWORD i = 0; i < sizeof ReportFileName; ++i) path[length + i] = ReportFileName[i];
    return true;
}

// Appends `text` to the report buffer at `used`, never past its end.
void append(char* report, int size, int& used, const char* text) {
    while (*text != '\0' && used < size - 1) report[used++] = *text++;
    report[used] = '\0';
}

// Called by the system for an exception that no handler of the game took,
// with the process about to end. Writes the report, then lets the process go
// down (EXCEPTION_EXECUTE_HANDLER ends it with the exception code as its exit
// code, without the system's crash dialog).
LONG WINAPI writeCrashReport(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    char report[2 * MAX_PATH + 256];
    char line[MAX_PATH + 64];
    int used = 0;
    report[0] = '\0';

    wsprintfA(line, "exception code: 0x%08lX\r\n", record.ExceptionCode);
    append(report, sizeof report, used, line);
    wsprintfA(line, "address: 0x%08lX\r\n", reinterpret_cast<DWORD_PTR>(record.ExceptionAddress));
    append(report, sizeof report, used, line);

    // Which module holds the faulting address, and where in it.
    HMODULE module = nullptr;
    char moduleName[MAX_PATH] = "unknown";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(record.ExceptionAddress), &module)) {
        if (GetModuleFileNameA(module, moduleName, sizeof moduleName) == 0) moduleName[0] = '\0';
        wsprintfA(line, "module: %s+0x%lX\r\n", moduleName,
                  reinterpret_cast<DWORD_PTR>(record.ExceptionAddress) - reinterpret_cast<DWORD_PTR>(module));
    } else {
        wsprintfA(line, "module: unknown\r\n");
    }
    append(report, sizeof report, used, line);

    // An access violation also says what was touched, and how.
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        const char* how = record.ExceptionInformation[0] == 0 ? "reading" : record.ExceptionInformation[0] == 1
                                                                                 ? "writing"
                                                                                 : "executing";
        wsprintfA(line, "access violation: %s 0x%08lX\r\n", how, record.ExceptionInformation[1]);
        append(report, sizeof report, used, line);
    }

    char path[MAX_PATH];
    if (reportPath(path)) {
        HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, report, static_cast<DWORD>(used), &written, nullptr);
            FlushFileBuffers(file);
            CloseHandle(file);
        }
    }
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine) {
    // The guard covers only the routine's run: the filter that was there
    // before comes back once the routine has returned.
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(writeCrashReport);
    routine();
    SetUnhandledExceptionFilter(previous);
}
