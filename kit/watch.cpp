// game-kit-watch.exe: game-kit-run's helper inside Wine. Starts game.exe with
// a command line in Unicode, as a player's shell hands it over (game.exe then
// gets it in the ANSI code page, as on Windows), inside a job object, so that
// every process the game starts is watched and ended with it. Reads each
// message box that a process of the job shows (caption and text), answers it
// (the button the job file asks for, else the box's default; a question box
// is closed unanswered unless an answer was asked for), and writes what it saw,
// what it pressed and the game's exit code to a report file:
//
//   game-kit-watch.exe <job file>
//
// The job file, UTF-8, one value a line: game.exe's path, the folder to start
// it in, its whole command line, the time-out in milliseconds, the report
// file's path, the answer to give boxes ("yes", "no", "default" or empty for
// none). Paths travel in the file, not as arguments, so no code page stands
// between them and the wide-character calls.
//
// Report lines, UTF-8: "box <caption>\t<text>\t<pressed>\t<program>", where
// <pressed> is the button's text ("-" when a question was left unanswered)
// and <program> the file name of the process that showed the box; then
// "exit <code in hex>" or "timeout" (the game was ended after the time-out);
// then "left <count>" when processes the game started still ran after it
// ended and its grace period (they are ended); or "not started <error>
// <system message>".
//
// Wine starts programs of its own session (explorer.exe for the desktop
// window, services.exe, conhost.exe, ...) from the system folders as
// children of whichever process first needs them, so they may land in the
// job; they belong to the prefix and live on with it. They are neither
// counted nor ended.
// Its own exit code: 0 when the report is complete, 1 when it could not work.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

// How long the processes a game started may go on after it ended, so that a
// box they show then (the crash guard's handler shows its box after it ended
// the game) is read, before they count as left behind.
const DWORD childGraceMs = 10000;

enum class Answer { None, Yes, No, Default };

struct Watch {
    HANDLE job;
    FILE* report;
    Answer answer;
    // Boxes already read and pressed: one may take a moment to close.
    HWND seen[64];
    int seenCount;
};

bool alreadySeen(const Watch& watch, HWND window) {
    for (int i = 0; i < watch.seenCount; ++i) {
        if (watch.seen[i] == window) return true;
    }
    return false;
}

bool inJob(HANDLE job, DWORD processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    BOOL result = FALSE;
    const bool member = IsProcessInJob(process, job, &result) && result;
    CloseHandle(process);
    return member;
}

bool sameText(const wchar_t* a, const wchar_t* b, size_t length) {
    return CompareStringOrdinal(a, static_cast<int>(length), b, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// The file name part of a path.
const wchar_t* fileName(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') name = c + 1;
    }
    return name;
}

// The full path of a process's image, or false.
bool imagePath(DWORD processId, wchar_t* path, DWORD size) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    const bool found = QueryFullProcessImageNameW(process, 0, path, &size) != FALSE;
    CloseHandle(process);
    return found;
}

// One of Wine's own session programs: its name is one of them and it was
// started from the Windows folder or a system folder, so a game's own
// program that happens to share a name still counts as the game's.
bool isSessionProgram(DWORD processId) {
    static const wchar_t* const programs[] = {L"explorer.exe", L"services.exe",  L"winedevice.exe",
                                              L"plugplay.exe", L"rpcss.exe",     L"conhost.exe",
                                              L"svchost.exe",  L"winemenubuilder.exe", L"tabtip.exe"};
    wchar_t path[MAX_PATH * 2] = L"";
    if (!imagePath(processId, path, MAX_PATH * 2)) return false;
    const wchar_t* name = fileName(path);
    bool known = false;
    for (const wchar_t* program : programs) known = known || lstrcmpiW(name, program) == 0;
    if (!known) return false;
    const size_t folderLength = static_cast<size_t>(name - path);
    if (folderLength == 0) return false;
    wchar_t folders[3][MAX_PATH] = {};
    GetWindowsDirectoryW(folders[0], MAX_PATH);
    GetSystemDirectoryW(folders[1], MAX_PATH);
    GetSystemWow64DirectoryW(folders[2], MAX_PATH);
    for (const wchar_t* folder : folders) {
        const size_t length = wcslen(folder);
        // The folder, with or without its closing backslash.
        if (length > 0 && folderLength == length + 1 && sameText(path, folder, length)) return true;
    }
    return false;
}

// Writes wide text to the report as UTF-8, with tabs and line breaks made
// spaces so that the reader can split the line.
void writeField(FILE* report, const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    char* bytes = static_cast<char*>(calloc(static_cast<size_t>(size), 1));
    if (bytes == nullptr) return;
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, size, nullptr, nullptr);
    for (char* c = bytes; *c != '\0'; ++c) {
        if (*c == '\t' || *c == '\r' || *c == '\n') *c = ' ';
    }
    fputs(bytes, report);
    free(bytes);
}

struct BoxText {
    wchar_t text[2048];
};

BOOL CALLBACK collectStaticText(HWND control, LPARAM parameter) {
    BoxText& box = *reinterpret_cast<BoxText*>(parameter);
    wchar_t className[32] = L"";
    GetClassNameW(control, className, 32);
    if (lstrcmpiW(className, L"Static") != 0) return TRUE;
    wchar_t text[1024] = L"";
    GetWindowTextW(control, text, 1024);
    if (text[0] == L'\0') return TRUE;  // the icon
    const size_t used = wcslen(box.text);
    const size_t room = sizeof box.text / sizeof box.text[0] - used;
    _snwprintf(box.text + used, room, L"%ls%ls", used > 0 ? L" " : L"", text);
    box.text[sizeof box.text / sizeof box.text[0] - 1] = L'\0';
    return TRUE;
}

struct Buttons {
    HWND defaultButton;
    HWND firstButton;
    bool question;  // it has Yes or No
};

BOOL CALLBACK collectButton(HWND control, LPARAM parameter) {
    Buttons& buttons = *reinterpret_cast<Buttons*>(parameter);
    wchar_t className[32] = L"";
    GetClassNameW(control, className, 32);
    if (lstrcmpiW(className, L"Button") != 0 || !IsWindowVisible(control)) return TRUE;
    if (buttons.firstButton == nullptr) buttons.firstButton = control;
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if ((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && buttons.defaultButton == nullptr) buttons.defaultButton = control;
    const int id = GetDlgCtrlID(control);
    if (id == IDYES || id == IDNO) buttons.question = true;
    return TRUE;
}

// The box's own default button: the one drawn as default, else the one
// DM_GETDEFID names when the box has it, else its first button.
HWND defaultButton(HWND window, const Buttons& buttons) {
    if (buttons.defaultButton != nullptr) return buttons.defaultButton;
    const DWORD defaultId = static_cast<DWORD>(SendMessageW(window, DM_GETDEFID, 0, 0));
    if (HIWORD(defaultId) == DC_HASDEFID) {
        HWND named = GetDlgItem(window, LOWORD(defaultId));
        if (named != nullptr) return named;
    }
    return buttons.firstButton;
}

// The button to press for the answer asked for, or nullptr to leave the
// box unanswered.
HWND buttonToPress(HWND window, Answer answer, const Buttons& buttons) {
    HWND wanted = nullptr;
    if (answer == Answer::Yes) wanted = GetDlgItem(window, IDYES);
    if (answer == Answer::No) wanted = GetDlgItem(window, IDNO);
    if (wanted != nullptr) return wanted;
    // A question is answered only when an answer was asked for.
    if (answer == Answer::None && buttons.question) return nullptr;
    return defaultButton(window, buttons);
}

BOOL CALLBACK readAndCloseBox(HWND window, LPARAM parameter) {
    Watch& watch = *reinterpret_cast<Watch*>(parameter);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    wchar_t className[32] = L"";
    GetClassNameW(window, className, 32);
    // #32770 is the dialog class that message boxes use.
    if (wcscmp(className, L"#32770") != 0 || !IsWindowVisible(window) || alreadySeen(watch, window) ||
        !inJob(watch.job, processId)) {
        return TRUE;
    }
    wchar_t caption[512] = L"";
    GetWindowTextW(window, caption, 512);
    BoxText box = {};
    EnumChildWindows(window, collectStaticText, reinterpret_cast<LPARAM>(&box));
    Buttons buttons = {};
    EnumChildWindows(window, collectButton, reinterpret_cast<LPARAM>(&buttons));
    HWND button = buttonToPress(window, watch.answer, buttons);
    wchar_t pressed[64] = L"-";
    if (button != nullptr) {
        GetWindowTextW(button, pressed, 64);
        // "&Yes" reads "Yes".
        wchar_t* out = pressed;
        for (const wchar_t* in = pressed; *in != L'\0'; ++in) {
            if (*in != L'&') *out++ = *in;
        }
        *out = L'\0';
    }
    wchar_t program[MAX_PATH * 2] = L"";
    if (!imagePath(processId, program, MAX_PATH * 2)) lstrcpyW(program, L"?");
    fputs("box ", watch.report);
    writeField(watch.report, caption);
    fputs("\t", watch.report);
    writeField(watch.report, box.text);
    fputs("\t", watch.report);
    writeField(watch.report, pressed);
    fputs("\t", watch.report);
    writeField(watch.report, fileName(program));
    fputs("\n", watch.report);
    fflush(watch.report);
    if (watch.seenCount < static_cast<int>(sizeof watch.seen / sizeof watch.seen[0])) {
        watch.seen[watch.seenCount++] = window;
    }
    if (button != nullptr) {
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
    } else {
        // Closed without an answer, as the box's close button would: the
        // program reads neither Yes nor No, and the run goes on.
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    return TRUE;
}

struct ProcessList {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
};

// The game's processes still in the job, Wine's session programs left out;
// with `end`, they are ended. (Wine keeps no count in the job's accounting
// information, but lists the processes.) `session` receives how many of
// Wine's own programs are in the job.
DWORD gameProcesses(HANDLE job, bool end, DWORD* session) {
    ProcessList processes = {};
    processes.list.NumberOfAssignedProcesses = 64;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &processes, sizeof processes, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
        return 0;
    }
    const DWORD listed = processes.list.NumberOfProcessIdsInList;
    DWORD count = 0;
    DWORD ownPrograms = 0;
    for (DWORD i = 0; i < listed; ++i) {
        const DWORD processId = static_cast<DWORD>(processes.list.ProcessIdList[i]);
        if (isSessionProgram(processId)) {
            ++ownPrograms;
            continue;
        }
        ++count;
        if (end) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
            if (process != nullptr) {
                TerminateProcess(process, 1);
                CloseHandle(process);
            }
        }
    }
    if (session != nullptr) *session = ownPrograms;
    // More processes than the list holds: those not listed count as the game's.
    const DWORD assigned = processes.list.NumberOfAssignedProcesses;
    return assigned > listed ? count + (assigned - listed) : count;
}

// The whole file as wide text (from UTF-8), or nullptr.
wchar_t* readWideFile(const wchar_t* path) {
    FILE* file = _wfopen(path, L"rb");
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
    if (bytes == nullptr) return nullptr;
    wchar_t* wide = nullptr;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, nullptr, 0);
    if (length > 0) {
        wide = static_cast<wchar_t*>(calloc(static_cast<size_t>(length), sizeof(wchar_t)));
        if (wide != nullptr) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, wide, length);
    }
    free(bytes);
    return wide;
}

// Splits the text into its lines in place; yields how many were stored.
int splitLines(wchar_t* text, wchar_t** lines, int most) {
    int count = 0;
    while (*text != L'\0' && count < most) {
        lines[count++] = text;
        wchar_t* end = wcschr(text, L'\n');
        if (end == nullptr) break;
        *end = L'\0';
        if (end > text && end[-1] == L'\r') end[-1] = L'\0';
        text = end + 1;
    }
    return count;
}

void reportNotStarted(FILE* report, DWORD error) {
    wchar_t message[512] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, message, 512,
                   nullptr);
    fprintf(report, "not started %lu ", error);
    writeField(report, message);
    fputs("\n", report);
}

}  // namespace

int wmain(int argumentCount, wchar_t** arguments) {
    if (argumentCount != 2) {
        fprintf(stderr, "usage: game-kit-watch.exe <job file>\n");
        return 1;
    }
    wchar_t* job = readWideFile(arguments[1]);
    wchar_t* lines[6] = {};
    if (job == nullptr || splitLines(job, lines, 6) != 6) {
        fprintf(stderr, "game-kit-watch.exe: the job file is not six lines of UTF-8\n");
        return 1;
    }
    Answer answer = Answer::None;
    if (lstrcmpW(lines[5], L"yes") == 0) answer = Answer::Yes;
    if (lstrcmpW(lines[5], L"no") == 0) answer = Answer::No;
    if (lstrcmpW(lines[5], L"default") == 0) answer = Answer::Default;
    const wchar_t* program = lines[0];
    const wchar_t* folder = lines[1];
    wchar_t* commandLine = lines[2];
    const DWORD timeout = wcstoul(lines[3], nullptr, 10);
    FILE* report = _wfopen(lines[4], L"w");
    if (report == nullptr) return 1;

    // On Windows a crash then ends the game with its exception code instead
    // of opening the system's crash dialog; the game inherits the mode. Wine
    // starts its debugger regardless: game-kit-run turns winedbg off.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    // The job ends every process in it when its last handle closes: when
    // this helper ends, however it ends, the game and its children end too.
    HANDLE processes = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (processes == nullptr ||
        !SetInformationJobObject(processes, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        reportNotStarted(report, GetLastError());
        fclose(report);
        return 1;
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, commandLine, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, folder,
                        &startup, &process)) {
        reportNotStarted(report, GetLastError());
        fclose(report);
        return 0;
    }
    if (!AssignProcessToJobObject(processes, process.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(process.hProcess, 1);
        reportNotStarted(report, error);
        fclose(report);
        return 0;
    }
    ResumeThread(process.hThread);

    Watch watch = {processes, report, answer, {}, 0};
    const DWORD started = GetTickCount();
    DWORD ended = 0;
    bool gameEnded = false;
    bool timedOut = false;
    for (;;) {
        EnumWindows(readAndCloseBox, reinterpret_cast<LPARAM>(&watch));
        if (!gameEnded && WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            gameEnded = true;
            ended = GetTickCount();
        }
        if (gameEnded) {
            if (gameProcesses(processes, false, nullptr) == 0 || GetTickCount() - ended > childGraceMs) break;
            Sleep(50);
        }
        if (GetTickCount() - started > timeout) {
            timedOut = !gameEnded;
            break;
        }
    }
    DWORD session = 0;
    const DWORD left = gameProcesses(processes, false, &session);
    if (session == 0) {
        TerminateJobObject(processes, 1);
    } else {
        // Only the game's processes end; Wine's own programs go on serving
        // the prefix, so the job no longer ends them when it closes.
        TerminateProcess(process.hProcess, 1);
        gameProcesses(processes, true, nullptr);
        limits.BasicLimitInformation.LimitFlags = 0;
        SetInformationJobObject(processes, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    WaitForSingleObject(process.hProcess, 5000);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    if (timedOut) {
        fprintf(report, "timeout\n");
    } else {
        fprintf(report, "exit %08lX\n", exitCode);
        if (left > 0) fprintf(report, "left %lu\n", left);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(processes);
    fclose(report);
    free(job);
    return 0;
}
