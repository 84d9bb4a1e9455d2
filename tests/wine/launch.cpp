// Test driver run under Wine: starts an executable with a command line given
// byte for byte, watches for message boxes of that process and of the
// processes it starts (logs what they say and presses OK, or Yes or No as
// LAUNCH_BOX_ANSWER=yes|no|<button id> asks), and passes the child's exit code on as its
// own once the child and every process it started have ended.
//
//   launch.exe <executable> <file holding the exact command line> <timeout ms>
//
// Log: "exit <code>" when the child ends; then, when it had started processes
// of its own, "started processes ended <ms> ms after the exit" (or "...left
// running" with their names on time-out, when they are ended).
// Exit code: the child's, or 200 when it could not start, 201 on time-out.
// The executable's path is read from the wide command line, so that it may
// name a folder outside the ANSI code page.
// Needs no C run-time; in MSVC-mode builds tests/wine/console_start.cpp
// calls main.
#include "tests/wine/fixture_log.h"

namespace {

// The child and the processes it started, by id. A process the child started
// still names it as its parent after the child has ended, so a process the
// child left behind stays known.
struct Watch {
    DWORD family[32];
    int familySize;
    int boxesPressed;
    int button;  // IDOK, IDYES, IDNO or another button's id

    bool has(DWORD processId) const {
        for (int i = 0; i < familySize; ++i) {
            if (family[i] == processId) return true;
        }
        return false;
    }
};

PROCESSENTRY32W entry;

// Wine starts some of its own programs as children of whichever program
// first needs them (explorer.exe for the desktop window, conhost.exe for a
// console, ...); they belong to the Wine session, not to the program, and
// live on after it.
bool isWineSessionProgram(const WCHAR* name) {
    static const WCHAR* const programs[] = {L"explorer.exe", L"conhost.exe", L"services.exe", L"winedevice.exe",
                                            L"plugplay.exe", L"svchost.exe", L"rpcss.exe", L"winemenubuilder.exe"};
    for (const WCHAR* program : programs) {
        const WCHAR* a = name;
        const WCHAR* b = program;
        while (*a != L'\0' && (*a | 0x20) == (*b | 0x20)) {
            ++a;
            ++b;
        }
        if (*a == L'\0' && *b == L'\0') return true;
    }
    return false;
}

// Adds the processes started meanwhile; returns how many of the family other
// than the child are running, and ends them when `end` is set.
int followFamily(Watch& watch, bool end) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int running = 0;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Only the child's own children: its id stays its own while this
        // driver holds its handle, whereas the id of a child that ended may
        // go to one of Wine's own processes, whose children would then pass.
        if (!watch.has(entry.th32ProcessID) && entry.th32ParentProcessID == watch.family[0] &&
            !isWineSessionProgram(entry.szExeFile) && watch.familySize < 32) {
            watch.family[watch.familySize++] = entry.th32ProcessID;
        }
        if (entry.th32ProcessID == watch.family[0] || !watch.has(entry.th32ProcessID)) continue;
        ++running;
        if (end) {
            char name[MAX_PATH * 2];
            WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, name, sizeof name, nullptr, nullptr);
            fixtureLog("left running %s", name);
            const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
            if (process != nullptr) {
                TerminateProcess(process, 201);
                CloseHandle(process);
            }
        }
    }
    CloseHandle(snapshot);
    return running;
}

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
    if (!watch.has(processId) || !sameText(className, "#32770") || !IsWindowVisible(window)) {
        return TRUE;
    }
    char caption[256] = "";
    GetWindowTextA(window, caption, sizeof caption);
    char hex[600];
    toHex(caption, hex, sizeof hex);
    fixtureLog("box caption [%s] owner %s", hex, GetWindow(window, GW_OWNER) == nullptr ? "none" : "some");
    EnumChildWindows(window, describeControl, 0);

    HWND button = GetDlgItem(window, watch.button);
    fixtureLog("box press %s %s", watch.button == IDYES ? "YES" : watch.button == IDNO ? "NO" : watch.button == IDOK ? "OK" : "ID",
               button != nullptr ? "button" : "missing");
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(watch.button, BN_CLICKED), reinterpret_cast<LPARAM>(button));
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

// The driver's first argument from the wide command line: arguments split at
// spaces and tabs outside double quotes, which are dropped, as the driver's
// start-up splits its own. Empty when it does not fit `out`.
void firstArgumentWide(WCHAR* out, DWORD outSize) {
    const WCHAR* position = GetCommandLineW();
    for (int index = 0; index < 2; ++index) {
        while (*position == L' ' || *position == L'\t') ++position;
        DWORD length = 0;
        bool quoted = false;
        for (; *position != L'\0' && (quoted || (*position != L' ' && *position != L'\t')); ++position) {
            if (*position == L'"') {
                quoted = !quoted;
            } else if (index == 1 && length < outSize) {
                out[length++] = *position;
            }
        }
        if (index == 1) out[length < outSize ? length : 0] = L'\0';
    }
}

// The command-line bytes in the wide form that the child's GetCommandLineA
// turns back into the same bytes: through the ANSI code page.
WCHAR* widenCommandLine(const char* commandLine) {
    const int length = MultiByteToWideChar(CP_ACP, 0, commandLine, -1, nullptr, 0);
    if (length == 0) return nullptr;
    WCHAR* wide = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(length) * sizeof(WCHAR)));
    if (wide != nullptr && MultiByteToWideChar(CP_ACP, 0, commandLine, -1, wide, length) == 0) return nullptr;
    return wide;
}

// The longest path Windows knows, with its NUL; and in ANSI, at most two
// bytes a character.
WCHAR executable[32768];
char ansiExecutable[2 * 32768];

// Starts the executable named by the driver's first argument with the exact
// command-line bytes. Through CreateProcessA whenever the path has an ANSI
// form, so that the bytes take the system's own way (its conversion and its
// length limit); the wide call only for a path outside the ANSI code page,
// which the "A" call cannot name.
BOOL startProcess(char* commandLine, PROCESS_INFORMATION& process) {
    firstArgumentWide(executable, sizeof executable / sizeof executable[0]);
    BOOL lossy = FALSE;
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, executable, -1, ansiExecutable, sizeof ansiExecutable,
                            nullptr, &lossy) != 0 &&
        !lossy) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        return CreateProcessA(ansiExecutable, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process);
    }
    WCHAR* wideCommandLine = widenCommandLine(commandLine);
    if (wideCommandLine == nullptr) return FALSE;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    return CreateProcessW(executable, wideCommandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process);
}

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount != 4) return 200;
    char* commandLine = readWholeFile(arguments[2]);
    if (commandLine == nullptr) return 200;
    const DWORD timeout = static_cast<DWORD>(readNumber(arguments[3]));

    PROCESS_INFORMATION process = {};
    if (!startProcess(commandLine, process)) {
        fixtureLog("launch failed %lu", GetLastError());
        return 200;
    }

    char answer[8] = "";
    GetEnvironmentVariableA("LAUNCH_BOX_ANSWER", answer, sizeof answer);
    // A number presses the button of that id (a dialog's own buttons).
    const int button = sameText(answer, "yes")                ? IDYES
                       : sameText(answer, "no")               ? IDNO
                       : answer[0] >= '0' && answer[0] <= '9' ? static_cast<int>(readNumber(answer))
                                                              : IDOK;
    Watch watch = {{process.dwProcessId}, 1, 0, button};
    const DWORD started = GetTickCount();
    DWORD exitCode = 200;
    DWORD ended = 0;
    bool childRunning = true;
    for (;;) {
        if (childRunning && WaitForSingleObject(process.hProcess, 50) != WAIT_TIMEOUT) {
            childRunning = false;
            ended = GetTickCount();
            GetExitCodeProcess(process.hProcess, &exitCode);
            fixtureLog("exit %lu", exitCode);
        }
        const int others = followFamily(watch, false);
        if (!childRunning && others == 0) break;
        if (GetTickCount() - started > timeout) {
            fixtureLog("launch timeout");
            TerminateProcess(process.hProcess, 201);
            followFamily(watch, true);
            return 201;
        }
        // A box is pressed once; it may take a moment to close.
        if (watch.boxesPressed == 0) EnumWindows(pressMessageBox, reinterpret_cast<LPARAM>(&watch));
        if (!childRunning) Sleep(20);
    }
    if (watch.familySize > 1) fixtureLog("started processes ended %lu ms after the exit", GetTickCount() - ended);
    return static_cast<int>(exitCode);
}
