// game-kit-watch.exe: game-kit-run's helper inside Wine. Starts game.exe with a
// command line given in UTF-8, as a player's shell hands it over (in
// Unicode: game.exe then gets it in the ANSI code page, as on Windows), reads
// each message box the game shows, or a process it started shows (the crash
// guard's handler tells the player after the game has ended), presses its
// default button, and writes what it saw and the game's exit code to a report
// file once the game and every process it started have ended:
//
//   game-kit-watch.exe <game.exe> <file holding the command line> <time-out in ms> <report file>
//
// Report lines: "box <caption>\t<text>", then "exit <code in hex>" or
// "timeout" (the game was ended after the time-out) or "not started <error>".
// Its own exit code: 0 when the report is complete, 1 when it could not work.
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Watch {
    // The game and the processes it started (and they in turn): a process
    // belongs when its parent does, and still names that parent after the
    // parent has ended.
    DWORD family[32];
    int familySize;
    FILE* report;
    // Boxes already read and pressed: one may take a moment to close.
    HWND seen[64];
    int seenCount;
};

bool inFamily(const Watch& watch, DWORD processId) {
    for (int i = 0; i < watch.familySize; ++i) {
        if (watch.family[i] == processId) return true;
    }
    return false;
}

// Adds the processes started meanwhile; returns how many of the family other
// than the game are running, and ends them when `end` is set.
int followFamily(Watch& watch, bool end) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    int running = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (!inFamily(watch, entry.th32ProcessID) && inFamily(watch, entry.th32ParentProcessID) &&
            watch.familySize < static_cast<int>(sizeof watch.family / sizeof watch.family[0])) {
            watch.family[watch.familySize++] = entry.th32ProcessID;
        }
        if (entry.th32ProcessID == watch.family[0] || !inFamily(watch, entry.th32ProcessID)) continue;
        ++running;
        if (end) {
            const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
            if (process != nullptr) {
                TerminateProcess(process, 1);
                CloseHandle(process);
            }
        }
    }
    CloseHandle(snapshot);
    return running;
}

bool alreadySeen(const Watch& watch, HWND window) {
    for (int i = 0; i < watch.seenCount; ++i) {
        if (watch.seen[i] == window) return true;
    }
    return false;
}

struct BoxText {
    char text[2048];
};

BOOL CALLBACK collectStaticText(HWND control, LPARAM parameter) {
    BoxText& box = *reinterpret_cast<BoxText*>(parameter);
    char className[32] = "";
    GetClassNameA(control, className, sizeof className);
    if (lstrcmpiA(className, "Static") != 0) return TRUE;
    char text[1024] = "";
    GetWindowTextA(control, text, sizeof text);
    if (text[0] == '\0') return TRUE;  // the icon
    const size_t used = strlen(box.text);
    snprintf(box.text + used, sizeof box.text - used, "%s%s", used > 0 ? " " : "", text);
    return TRUE;
}

// One line of the report without tabs or line breaks inside a field, so the
// reader can split it.
void flatten(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\t' || *text == '\r' || *text == '\n') *text = ' ';
    }
}

BOOL CALLBACK readAndCloseBox(HWND window, LPARAM parameter) {
    Watch& watch = *reinterpret_cast<Watch*>(parameter);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    char className[32] = "";
    GetClassNameA(window, className, sizeof className);
    // #32770 is the dialog class that message boxes use.
    if (!inFamily(watch, processId) || strcmp(className, "#32770") != 0 || !IsWindowVisible(window) ||
        alreadySeen(watch, window)) {
        return TRUE;
    }
    char caption[512] = "";
    GetWindowTextA(window, caption, sizeof caption);
    BoxText box = {};
    EnumChildWindows(window, collectStaticText, reinterpret_cast<LPARAM>(&box));
    flatten(caption);
    flatten(box.text);
    fprintf(watch.report, "box %s\t%s\n", caption, box.text);
    fflush(watch.report);
    if (watch.seenCount < static_cast<int>(sizeof watch.seen / sizeof watch.seen[0])) {
        watch.seen[watch.seenCount++] = window;
    }
    // The box's default button: OK, or the first one it has.
    const DWORD defaultId = static_cast<DWORD>(SendMessageA(window, DM_GETDEFID, 0, 0));
    const int button = HIWORD(defaultId) == DC_HASDEFID ? LOWORD(defaultId) : IDOK;
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(window, button)));
    return TRUE;
}

char* readWholeFile(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return nullptr;
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    char* bytes = size >= 0 ? static_cast<char*>(calloc(static_cast<size_t>(size) + 1, 1)) : nullptr;
    if (bytes != nullptr && fread(bytes, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) {
        free(bytes);
        bytes = nullptr;
    }
    fclose(file);
    return bytes;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount != 5) {
        fprintf(stderr, "usage: game-kit-watch.exe <game.exe> <command-line file> <time-out ms> <report file>\n");
        return 1;
    }
    FILE* report = fopen(arguments[4], "w");
    if (report == nullptr) return 1;
    char* commandLine = readWholeFile(arguments[2]);
    if (commandLine == nullptr) {
        fprintf(report, "not started: no command line in %s\n", arguments[2]);
        fclose(report);
        return 1;
    }
    const DWORD timeout = strtoul(arguments[3], nullptr, 10);

    // On Windows a crash then ends the game with its exception code instead
    // of opening the system's crash dialog; the game inherits the mode. Wine
    // starts its debugger regardless: game-kit-run turns winedbg off.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, commandLine, -1, nullptr, 0);
    wchar_t* wideCommandLine =
        wideLength > 0 ? static_cast<wchar_t*>(calloc(static_cast<size_t>(wideLength), sizeof(wchar_t))) : nullptr;
    if (wideCommandLine == nullptr ||
        MultiByteToWideChar(CP_UTF8, 0, commandLine, -1, wideCommandLine, wideLength) != wideLength) {
        fprintf(report, "not started: the command line is not UTF-8\n");
        fclose(report);
        free(commandLine);
        free(wideCommandLine);
        return 1;
    }
    free(commandLine);
    // The arguments come in the ANSI code page; 0 also means "does not fit".
    wchar_t program[MAX_PATH] = L"";
    if (MultiByteToWideChar(CP_ACP, 0, arguments[1], -1, program, MAX_PATH) == 0) {
        fprintf(report, "not started: the program path is too long\n");
        fclose(report);
        free(wideCommandLine);
        return 1;
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, wideCommandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        fprintf(report, "not started %lu\n", GetLastError());
        fclose(report);
        free(wideCommandLine);
        return 0;
    }
    free(wideCommandLine);

    Watch watch = {{process.dwProcessId}, 1, report, {}, 0};
    const DWORD started = GetTickCount();
    bool timedOut = false;
    bool gameRunning = true;
    for (;;) {
        if (gameRunning && WaitForSingleObject(process.hProcess, 50) != WAIT_TIMEOUT) gameRunning = false;
        const int others = followFamily(watch, false);
        if (!gameRunning && others == 0) break;
        if (GetTickCount() - started > timeout) {
            TerminateProcess(process.hProcess, 1);
            followFamily(watch, true);
            WaitForSingleObject(process.hProcess, 5000);
            timedOut = true;
            break;
        }
        EnumWindows(readAndCloseBox, reinterpret_cast<LPARAM>(&watch));
        if (!gameRunning) Sleep(20);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    if (timedOut) {
        fprintf(report, "timeout\n");
    } else {
        fprintf(report, "exit %08lX\n", exitCode);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    fclose(report);
    return 0;
}
