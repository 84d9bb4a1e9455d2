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
//
// LAUNCH_PIPE=1: the child's standard output and error go to a pipe that the
// driver reads until it ends (every handle to its writing end closed), as a
// launcher that shows a game's output does; a box is pressed only once the
// pipe has ended, or 15 s after it appeared. Logs "pipe ended" when it ends.
// LAUNCH_JOB=breakaway|contained: the child runs in a job that ends every
// process in it when the driver closes it, which it does as soon as the child
// has ended (as a store client or a test harness does); "breakaway" lets a
// process started with CREATE_BREAKAWAY_FROM_JOB leave it. Logs "job closed".
// The executable's path is read from the wide command line, so that it may
// name a folder outside the ANSI code page.
// Needs no C run-time; in MSVC-mode builds tests/wine/console_start.cpp
// calls main.
#include "tests/wine/fixture_log.h"

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using ThreadRoutine = DWORD(WINAPI*)(void* parameter);
FIXTURE_WIN32(HANDLE) CreateThread(void* security, size_t stackSize, ThreadRoutine start, void* parameter, DWORD flags,
                                   DWORD* threadId);
FIXTURE_WIN32(void*) GetProcAddress(HINSTANCE module, const char* name);
FIXTURE_WIN32(BOOL) QueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR* name, DWORD* size);
FIXTURE_WIN32(UINT) GetWindowsDirectoryW(WCHAR* buffer, UINT size);
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
struct RECT {
    LONG left, top, right, bottom;
};
struct GUITHREADINFO {
    DWORD cbSize;
    DWORD flags;
    HWND hwndActive, hwndFocus, hwndCapture, hwndMenuOwner, hwndMoveSize, hwndCaret;
    RECT rcCaret;
};
FIXTURE_WIN32(BOOL) GetClientRect(HWND window, RECT* rect);
FIXTURE_WIN32(BOOL) GetWindowRect(HWND window, RECT* rect);
FIXTURE_WIN32(int) MapWindowPoints(HWND from, HWND to, RECT* points, UINT count);
FIXTURE_WIN32(int) GetSystemMetrics(int index);
FIXTURE_WIN32(BOOL) GetGUIThreadInfo(DWORD threadId, GUITHREADINFO* info);
FIXTURE_WIN32(HINSTANCE) LoadLibraryW(const WCHAR* name);
FIXTURE_WIN32(int) GetWindowTextW(HWND window, WCHAR* buffer, int size);
FIXTURE_WIN32(HANDLE) GetDC(HWND window);
FIXTURE_WIN32(int) ReleaseDC(HWND window, HANDLE dc);
FIXTURE_WIN32(int) DrawTextW(HANDLE dc, const WCHAR* text, int length, RECT* rect, UINT format);
struct LOGFONTW {
    LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
    unsigned char lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality,
        lfPitchAndFamily;
    WCHAR lfFaceName[32];
};
using CreateFontIndirectFunction = HANDLE(WINAPI*)(const LOGFONTW* font);
using SelectObjectFunction = HANDLE(WINAPI*)(HANDLE dc, HANDLE object);
using DeleteObjectFunction = BOOL(WINAPI*)(HANDLE object);
using GetDeviceCapsFunction = int(WINAPI*)(HANDLE dc, int index);
struct SIZE {
    LONG cx, cy;
};
using GetTextExtentPoint32Function = BOOL(WINAPI*)(HANDLE dc, const WCHAR* text, int length, SIZE* size);
using GetTextMetricsFunction = BOOL(WINAPI*)(HANDLE dc, void* metrics);
constexpr int LOGPIXELSY = 90;
constexpr UINT DT_WORDBREAK = 0x10;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_EDITCONTROL = 0x2000;
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr LONG BS_TYPEMASK = 0xF;
constexpr int GWL_EXSTYLE = -20;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr DWORD CREATE_SUSPENDED = 0x4;


namespace {

// The child and the processes it started, by id. A process the child started
// still names it as its parent after the child has ended, so a process the
// child left behind stays known.
struct Watch {
    DWORD family[32];
    int familySize;
    int boxesPressed;
    int button;  // IDOK, IDYES, IDNO or another button's id
    bool hold;       // a box is only noted, not pressed
    DWORD boxSeen;   // when a held box was first seen (0: not yet)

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

// Whether the process runs an image from the Windows folder: Wine starts its
// own programs from there (a first window of a new prefix may start one as
// the child's child), and no game under test does. False when the process
// cannot be asked, which leaves the decision to its name.
bool runsWindowsProgram(DWORD processId) {
    WCHAR windows[MAX_PATH];
    const UINT folderLength = GetWindowsDirectoryW(windows, MAX_PATH);
    if (folderLength == 0 || folderLength >= MAX_PATH) return false;
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    WCHAR image[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    const BOOL known = QueryFullProcessImageNameW(process, 0, image, &size);
    CloseHandle(process);
    if (!known || size <= folderLength || image[folderLength] != L'\\') return false;
    for (UINT i = 0; i < folderLength; ++i) {
        if ((image[i] | 0x20) != (windows[i] | 0x20)) return false;
    }
    return true;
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
            !isWineSessionProgram(entry.szExeFile) && !runsWindowsProgram(entry.th32ProcessID) &&
            watch.familySize < 32) {
            watch.family[watch.familySize++] = entry.th32ProcessID;
        }
        // A member counts while its id is still its own: the id of one that
        // ended may go to a new process of Wine's, which names another parent.
        if (entry.th32ProcessID == watch.family[0] || !watch.has(entry.th32ProcessID) ||
            entry.th32ParentProcessID != watch.family[0]) {
            continue;
        }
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

// The child, and what the driver has seen of its end.
struct Child {
    HANDLE process;
    bool running;
    DWORD ended;     // when its end was seen
    DWORD exitCode;
    HANDLE job;      // LAUNCH_JOB's, closed once the child has ended
};
Child child = {nullptr, true, 0, 200, nullptr};

// Logs the child's exit once it has ended, waiting at most `milliseconds`.
void noteChildEnd(DWORD milliseconds) {
    if (!child.running || WaitForSingleObject(child.process, milliseconds) == WAIT_TIMEOUT) return;
    child.running = false;
    child.ended = GetTickCount();
    GetExitCodeProcess(child.process, &child.exitCode);
    fixtureLog("exit %lu", child.exitCode);
    if (child.job != nullptr) {
        CloseHandle(child.job);
        child.job = nullptr;
        fixtureLog("job closed");
    }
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

// LAUNCH_BOX_LAYOUT=1: where the box and its controls are, for a test of
// its layout. "layout box <left> <top> <right> <bottom> screen <width>
// <height>" (the window on the screen), "layout client <width> <height>",
// then for each control "layout control <class> id <id> <left> <top> <right>
// <bottom> style <low 4 bits> icon <0|1> text <width> <height> extended
// <extended style>" in the client's coordinates (icon: a static that shows
// an icon, which is set; text: the control's text measured here in 8 points
// of "MS Shell Dlg", the font the box's dialog template names, wrapped at
// the control's width for a static, on one line for a button), and "layout
// focus id <id>". The box's
// font itself cannot be asked for: Wine answers another process's
// WM_GETFONT with none. "layout units <x> <y>": that font's dialog base
// units, the pixels of 4 horizontal and 8 vertical dialog units.
struct Measure {
    HANDLE dc;
    HANDLE before;
    SelectObjectFunction select;
};
Measure measure = {};

BOOL CALLBACK describeControlPlace(HWND control, LPARAM box) {
    char className[64] = "";
    GetClassNameA(control, className, sizeof className);
    RECT at = {};
    GetWindowRect(control, &at);
    MapWindowPoints(nullptr, reinterpret_cast<HWND>(box), &at, 2);
    const LONG style = GetWindowLongA(control, GWL_STYLE);
    const bool isStatic = sameText(className, "Static");
    const bool icon = (style & SS_TYPEMASK) == SS_ICON && isStatic && SendMessageA(control, STM_GETICON, 0, 0) != 0;
    WCHAR text[1024] = L"";
    RECT size = {0, 0, isStatic ? at.right - at.left : 0, 0};
    if (GetWindowTextW(control, text, 1024) > 0 && measure.dc != nullptr) {
        DrawTextW(measure.dc, text, -1, &size,
                  DT_CALCRECT | DT_NOPREFIX | (isStatic ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE));
    } else {
        size.right = 0;
    }
    fixtureLog("layout control %s id %d %d %d %d %d style %d icon %d text %d %d extended %lu", className,
               GetDlgCtrlID(control), at.left, at.top, at.right, at.bottom, style & BS_TYPEMASK, icon ? 1 : 0,
               size.right, size.bottom, static_cast<unsigned long>(GetWindowLongA(control, GWL_EXSTYLE)));
    return TRUE;
}

void describeLayout(HWND box) {
    char wanted[4] = "";
    if (GetEnvironmentVariableA("LAUNCH_BOX_LAYOUT", wanted, sizeof wanted) == 0) return;
    RECT window = {};
    GetWindowRect(box, &window);
    fixtureLog("layout box %d %d %d %d screen %d %d", window.left, window.top, window.right, window.bottom,
               GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    RECT client = {};
    GetClientRect(box, &client);
    fixtureLog("layout client %d %d", client.right, client.bottom);

    const HINSTANCE gdi = LoadLibraryW(L"gdi32.dll");
    const auto create = reinterpret_cast<CreateFontIndirectFunction>(GetProcAddress(gdi, "CreateFontIndirectW"));
    const auto remove = reinterpret_cast<DeleteObjectFunction>(GetProcAddress(gdi, "DeleteObject"));
    const auto caps = reinterpret_cast<GetDeviceCapsFunction>(GetProcAddress(gdi, "GetDeviceCaps"));
    measure = {GetDC(nullptr), nullptr, reinterpret_cast<SelectObjectFunction>(GetProcAddress(gdi, "SelectObject"))};
    HANDLE font = nullptr;
    if (measure.dc != nullptr && create != nullptr && remove != nullptr && caps != nullptr &&
        measure.select != nullptr) {
        LOGFONTW dialogFont = {};
        // 8 points in pixels, rounded: the height a dialog gives its font.
        dialogFont.lfHeight = -((8 * caps(measure.dc, LOGPIXELSY) + 36) / 72);
        dialogFont.lfCharSet = 1;  // DEFAULT_CHARSET
        const WCHAR face[] = L"MS Shell Dlg";
        for (unsigned i = 0; i < sizeof face / sizeof face[0]; ++i) dialogFont.lfFaceName[i] = face[i];
        font = create(&dialogFont);
    }
    if (font != nullptr) {
        measure.before = measure.select(measure.dc, font);
        // The font's dialog base units, as the system reckons them: half the
        // average width of the 52 letters, rounded, and the font's height.
        const auto extent =
            reinterpret_cast<GetTextExtentPoint32Function>(GetProcAddress(gdi, "GetTextExtentPoint32W"));
        const auto metrics = reinterpret_cast<GetTextMetricsFunction>(GetProcAddress(gdi, "GetTextMetricsW"));
        static const WCHAR letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        SIZE size = {};
        LONG textMetrics[16] = {};  // TEXTMETRICW, whose first field is the height
        if (extent != nullptr && metrics != nullptr && extent(measure.dc, letters, 52, &size) &&
            metrics(measure.dc, textMetrics)) {
            fixtureLog("layout units %d %d", (size.cx / 26 + 1) / 2, textMetrics[0]);
        }
    } else if (measure.dc != nullptr) {
        ReleaseDC(nullptr, measure.dc);
        measure.dc = nullptr;  // nothing is measured
    }
    EnumChildWindows(box, describeControlPlace, reinterpret_cast<LPARAM>(box));
    if (font != nullptr) {
        measure.select(measure.dc, measure.before);
        remove(font);
        ReleaseDC(nullptr, measure.dc);
    }
    measure = {};

    GUITHREADINFO thread = {};
    thread.cbSize = sizeof thread;
    const DWORD threadId = GetWindowThreadProcessId(box, nullptr);
    const bool known = GetGUIThreadInfo(threadId, &thread) != FALSE && thread.hwndFocus != nullptr;
    fixtureLog("layout focus id %d", known ? GetDlgCtrlID(thread.hwndFocus) : 0);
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
    if (watch.hold) {
        if (watch.boxSeen == 0) watch.boxSeen = GetTickCount() | 1;
        return TRUE;
    }
    // The log keeps the order of events: a child that ended before this box
    // was found has its exit logged first.
    noteChildEnd(0);
    char caption[256] = "";
    GetWindowTextA(window, caption, sizeof caption);
    char hex[600];
    toHex(caption, hex, sizeof hex);
    fixtureLog("box caption [%s] owner %s", hex, GetWindow(window, GW_OWNER) == nullptr ? "none" : "some");
    EnumChildWindows(window, describeControl, 0);
    describeLayout(window);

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
// The pipe's writing end for the child's output (LAUNCH_PIPE), or null; and
// whether the reading thread has seen its end.
HANDLE pipeWriter = nullptr;
volatile LONG pipeEnded = 0;

DWORD WINAPI readPipe(void* reader) {
    char bytes[256];
    DWORD done = 0;
    while (ReadFile(reader, bytes, sizeof bytes, &done, nullptr)) {
    }
    pipeEnded = 1;
    return 0;
}

BOOL startProcess(char* commandLine, PROCESS_INFORMATION& process, DWORD flags) {
    firstArgumentWide(executable, sizeof executable / sizeof executable[0]);
    const BOOL inherit = pipeWriter != nullptr;
    BOOL lossy = FALSE;
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, executable, -1, ansiExecutable, sizeof ansiExecutable,
                            nullptr, &lossy) != 0 &&
        !lossy) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        if (inherit) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdOutput = startup.hStdError = pipeWriter;
        }
        return CreateProcessA(ansiExecutable, commandLine, nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup,
                              &process);
    }
    WCHAR* wideCommandLine = widenCommandLine(commandLine);
    if (wideCommandLine == nullptr) return FALSE;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = startup.hStdError = pipeWriter;
    }
    return CreateProcessW(executable, wideCommandLine, nullptr, nullptr, inherit, flags, nullptr, nullptr, &startup,
                          &process);
}

// A job that ends its processes when its handle closes; with `breakaway`, a
// process may be started out of it.
using CreateJobObjectFunction = HANDLE(WINAPI*)(void* security, const WCHAR* name);
using SetInformationJobObjectFunction = BOOL(WINAPI*)(HANDLE job, int kind, void* information, DWORD size);
using AssignProcessToJobObjectFunction = BOOL(WINAPI*)(HANDLE job, HANDLE process);
using ResumeThreadFunction = DWORD(WINAPI*)(HANDLE thread);
using SetHandleInformationFunction = BOOL(WINAPI*)(HANDLE object, DWORD mask, DWORD flags);
using CreatePipeFunction = BOOL(WINAPI*)(HANDLE* reader, HANDLE* writer, void* security, DWORD size);

void* kernelFunction(const char* name) { return GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name); }

HANDLE killingJob(bool breakaway) {
    const HANDLE job = reinterpret_cast<CreateJobObjectFunction>(kernelFunction("CreateJobObjectW"))(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    // JOBOBJECT_EXTENDED_LIMIT_INFORMATION (112 bytes for a 32-bit process),
    // its limit flags at byte 16.
    alignas(8) unsigned char limits[112] = {};
    *reinterpret_cast<DWORD*>(limits + 16) = 0x2000 /* KILL_ON_JOB_CLOSE */ | (breakaway ? 0x800 /* BREAKAWAY_OK */ : 0);
    if (!reinterpret_cast<SetInformationJobObjectFunction>(kernelFunction("SetInformationJobObject"))(
            job, 9 /* JobObjectExtendedLimitInformation */, limits, sizeof limits)) {
        fixtureLog("job limits refused %lu", GetLastError());
    }
    return job;
}

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount != 4) return 200;
    char* commandLine = readWholeFile(arguments[2]);
    if (commandLine == nullptr) return 200;
    const DWORD timeout = static_cast<DWORD>(readNumber(arguments[3]));

    char mode[16] = "";
    GetEnvironmentVariableA("LAUNCH_PIPE", mode, sizeof mode);
    const bool piped = sameText(mode, "1");
    HANDLE pipeReader = nullptr;
    if (piped) {
        SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
        if (!reinterpret_cast<CreatePipeFunction>(kernelFunction("CreatePipe"))(&pipeReader, &pipeWriter, &inheritable, 0)) {
            return 200;
        }
        reinterpret_cast<SetHandleInformationFunction>(kernelFunction("SetHandleInformation"))(pipeReader, 1, 0);
    }
    mode[0] = '\0';
    GetEnvironmentVariableA("LAUNCH_JOB", mode, sizeof mode);
    const HANDLE job = mode[0] != '\0' ? killingJob(sameText(mode, "breakaway")) : nullptr;

    PROCESS_INFORMATION process = {};
    if (!startProcess(commandLine, process, job != nullptr ? CREATE_SUSPENDED : 0)) {
        fixtureLog("launch failed %lu", GetLastError());
        return 200;
    }
    if (job != nullptr) {
        if (!reinterpret_cast<AssignProcessToJobObjectFunction>(kernelFunction("AssignProcessToJobObject"))(
                job, process.hProcess)) {
            fixtureLog("job assignment refused %lu", GetLastError());
        }
        reinterpret_cast<ResumeThreadFunction>(kernelFunction("ResumeThread"))(process.hThread);
    }
    if (piped) {
        CloseHandle(pipeWriter);
        CreateThread(nullptr, 0, readPipe, pipeReader, 0, nullptr);
    }
    bool pipeLogged = false;

    char answer[8] = "";
    GetEnvironmentVariableA("LAUNCH_BOX_ANSWER", answer, sizeof answer);
    // A number presses the button of that id (a dialog's own buttons).
    const int button = sameText(answer, "yes")                ? IDYES
                       : sameText(answer, "no")               ? IDNO
                       : answer[0] >= '0' && answer[0] <= '9' ? static_cast<int>(readNumber(answer))
                                                              : IDOK;
    Watch watch = {{process.dwProcessId}, 1, 0, button, piped, 0};
    const DWORD started = GetTickCount();
    child.process = process.hProcess;
    child.job = job;
    for (;;) {
        noteChildEnd(50);
        if (piped && !pipeLogged && pipeEnded != 0) {
            pipeLogged = true;
            fixtureLog("pipe ended");
        }
        // A box held for the pipe is let go once it has ended, or 15 s on.
        if (watch.hold && (pipeEnded != 0 || (watch.boxSeen != 0 && GetTickCount() - watch.boxSeen > 15000))) {
            watch.hold = false;
        }
        const int others = followFamily(watch, false);
        if (!child.running && others == 0) break;
        if (GetTickCount() - started > timeout) {
            fixtureLog("launch timeout");
            TerminateProcess(process.hProcess, 201);
            followFamily(watch, true);
            return 201;
        }
        // A box is pressed once; it may take a moment to close.
        if (watch.boxesPressed == 0) EnumWindows(pressMessageBox, reinterpret_cast<LPARAM>(&watch));
        if (!child.running) Sleep(20);
    }
    if (watch.familySize > 1) fixtureLog("started processes ended %lu ms after the exit", GetTickCount() - child.ended);
    return static_cast<int>(child.exitCode);
}
