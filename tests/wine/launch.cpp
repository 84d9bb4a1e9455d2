// Test driver run under Wine: starts an executable with a command line given
// byte for byte, watches for message boxes of that process (logs what they
// say and presses OK), and passes the child's exit code on as its own.
//
//   launch.exe <executable> <file holding the exact command line> <timeout ms>
//
// Exit code: the child's, or 200 when it could not start, 201 on time-out.
// Needs no C run-time; in MSVC-mode builds tests/wine/console_start.cpp
// calls main.
#include "tests/wine/fixture_log.h"

namespace {

struct Watch {
    DWORD processId;
    int boxesPressed;
};

BOOL CALLBACK describeControl(HWND control, LPARAM) {
    char className[64] = "";
    char text[512] = "";
    GetClassNameA(control, className, sizeof className);
    GetWindowTextA(control, text, sizeof text);
    char hex[1100];
    toHex(text, hex, sizeof hex);
    fixtureLog("box control %s id %d text [%s]", className, GetDlgCtrlID(control), hex);
    return TRUE;
}

BOOL CALLBACK pressMessageBox(HWND window, LPARAM parameter) {
    Watch& watch = *reinterpret_cast<Watch*>(parameter);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    char className[64] = "";
    GetClassNameA(window, className, sizeof className);
    if (processId != watch.processId || !sameText(className, "#32770") || !IsWindowVisible(window)) {
        return TRUE;
    }
    char caption[256] = "";
    GetWindowTextA(window, caption, sizeof caption);
    char hex[600];
    toHex(caption, hex, sizeof hex);
    fixtureLog("box caption [%s] owner %s", hex, GetWindow(window, GW_OWNER) == nullptr ? "none" : "some");
    EnumChildWindows(window, describeControl, 0);

    HWND ok = GetDlgItem(window, IDOK);
    fixtureLog("box press OK %s", ok != nullptr ? "button" : "missing");
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    ++watch.boxesPressed;
    return TRUE;
}

char* readWholeFile(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    const DWORD size = GetFileSize(file, nullptr);
    char* bytes = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size + 1));
    if (bytes == nullptr) {
        CloseHandle(file);
        return nullptr;
    }
    DWORD done = 0;
    ReadFile(file, bytes, size, &done, nullptr);
    CloseHandle(file);
    return bytes;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount != 4) return 200;
    char* commandLine = readWholeFile(arguments[2]);
    if (commandLine == nullptr) return 200;
    const DWORD timeout = static_cast<DWORD>(readNumber(arguments[3]));

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(arguments[1], commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        fixtureLog("launch failed %lu", GetLastError());
        return 200;
    }

    Watch watch = {process.dwProcessId, 0};
    const DWORD started = GetTickCount();
    while (WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        if (GetTickCount() - started > timeout) {
            fixtureLog("launch timeout");
            TerminateProcess(process.hProcess, 201);
            return 201;
        }
        // A box is pressed once; it may take a moment to close.
        if (watch.boxesPressed == 0) EnumWindows(pressMessageBox, reinterpret_cast<LPARAM>(&watch));
    }
    DWORD exitCode = 200;
    GetExitCodeProcess(process.hProcess, &exitCode);
    fixtureLog("exit %lu", exitCode);
    return static_cast<int>(exitCode);
}
