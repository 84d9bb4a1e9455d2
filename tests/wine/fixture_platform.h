// The Win32 functions, types and constants the Wine fixtures and the driver
// use, declared by hand in the Windows names: no <windows.h>, so the same
// sources build with MinGW-w64 and with clang in MSVC mode, which has no
// Windows SDK here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// On 32-bit x86 a Win32 function must be called with __stdcall. A declaration in another
// convention would leave the stack unbalanced after each call.
#define WINAPI __stdcall
#define CALLBACK __stdcall
// extern "C" keeps the names unmangled so they link against the system import libraries. dllimport
// makes each call go through the import address table.
#define FIXTURE_WIN32(result) extern "C" __declspec(dllimport) result WINAPI

using BOOL = int;
using WCHAR = wchar_t;  // UTF-16: wchar_t is 16 bits on Windows
using WORD = unsigned short;
using DWORD = unsigned long;
using UINT = unsigned int;
using LONG = long;
using HRESULT = long;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LPVOID = void*;
using HANDLE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HHOOK = void*;
using HICON = void*;
using WNDENUMPROC = BOOL(CALLBACK*)(HWND window, LPARAM parameter);
using HOOKPROC = LRESULT(CALLBACK*)(int code, WPARAM wParam, LPARAM lParam);

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// Counts UTF-16 units including the NUL, and sizes the fixtures' fixed path buffers.
constexpr DWORD MAX_PATH = 260;

// The system reads this structure by offset, so the fields must keep this order and size. The
// caller sets cb to sizeof before the call.
struct STARTUPINFOA {
    DWORD cb;
    char* lpReserved;
    char* lpDesktop;
    char* lpTitle;
    // With STARTF_USESTDHANDLES in dwFlags, the three handles at the end are used for the child's
    // standard streams.
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    unsigned char* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

// The same fields, with wide texts.
struct STARTUPINFOW {
    // Only the text pointers differ from STARTUPINFOA, so both structures have the same size.
    DWORD cb;
    WCHAR* lpReserved;
    WCHAR* lpDesktop;
    WCHAR* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    unsigned char* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

// Filled by CreateProcessA or CreateProcessW. hThread is what ResumeThread takes for a process
// started with CREATE_SUSPENDED.
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// dwSize must be set to sizeof before Process32FirstW, or the call fails.
struct PROCESSENTRY32W {
    DWORD dwSize, cntUsage, th32ProcessID;
    // Pointer-sized, so the structure's size differs between 32-bit and 64-bit builds.
    uintptr_t th32DefaultHeapID;
    DWORD th32ModuleID, cntThreads, th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    // Holds only the image's file name, not its folder.
    WCHAR szExeFile[MAX_PATH];
};

// apartmentName treats STA and MAINSTA as "STA" and every other type as "MTA".
enum APTTYPE { APTTYPE_CURRENT = -1, APTTYPE_STA = 0, APTTYPE_MTA = 1, APTTYPE_NA = 2, APTTYPE_MAINSTA = 3 };
enum APTTYPEQUALIFIER { APTTYPEQUALIFIER_NONE = 0 };

// KERNEL32
FIXTURE_WIN32(DWORD) GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
// Both return the length without the NUL when the value fits, the size needed with the NUL when it
// does not, and 0 when the variable is missing. Callers therefore treat a result at or above the
// buffer size as not fitting.
FIXTURE_WIN32(DWORD) GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size);
// Fails with INVALID_HANDLE_VALUE, not with null.
FIXTURE_WIN32(HANDLE) CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition,
                                  DWORD attributes, HANDLE templateFile);
FIXTURE_WIN32(BOOL) WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped);
// On a pipe, returns FALSE once every handle to the writing end is closed, which ends readPipe's
// loop.
FIXTURE_WIN32(BOOL) ReadFile(HANDLE file, void* bytes, DWORD count, DWORD* read, void* overlapped);
// With `high` null, only the low 32 bits of the size are returned.
FIXTURE_WIN32(DWORD) GetFileSize(HANDLE file, DWORD* high);
FIXTURE_WIN32(BOOL) CloseHandle(HANDLE object);
// A null module names the executable. A path that does not fit is cut, the result equals `size`,
// and the error is 122.
FIXTURE_WIN32(DWORD) GetModuleFileNameW(HINSTANCE module, WCHAR* buffer, DWORD size);
FIXTURE_WIN32(HINSTANCE) GetModuleHandleW(const WCHAR* name);
FIXTURE_WIN32(BOOL) VirtualProtect(void* address, size_t size, DWORD protection, DWORD* oldProtection);
FIXTURE_WIN32(void) SetLastError(DWORD error);
// With a length of -1, the count includes the NUL. With a wideLength of 0, it returns the size
// needed.
FIXTURE_WIN32(int) MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, WCHAR* wide,
                                       int wideLength);
// For CP_UTF8, defaultCharacter and defaultUsed must be null. With CP_ACP, defaultUsed reports a
// character that had no form.
FIXTURE_WIN32(int) WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength, char* text,
                                       int length, const char* defaultCharacter, BOOL* defaultUsed);
FIXTURE_WIN32(DWORD) GetCurrentThreadId();
FIXTURE_WIN32(HANDLE) GetProcessHeap();
// With HEAP_ZERO_MEMORY the block starts zeroed, which gives readWholeFile its terminating NUL.
FIXTURE_WIN32(void*) HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
FIXTURE_WIN32(BOOL) CreateProcessA(const char* application, char* commandLine, void* processSecurity,
                                   void* threadSecurity, BOOL inheritHandles, DWORD flags, void* environment,
                                   const char* currentFolder, STARTUPINFOA* startup, PROCESS_INFORMATION* process);
// commandLine must be writable, because CreateProcessW may change it in place.
FIXTURE_WIN32(BOOL) CreateProcessW(const WCHAR* application, WCHAR* commandLine, void* processSecurity,
                                   void* threadSecurity, BOOL inheritHandles, DWORD flags, void* environment,
                                   const WCHAR* currentFolder, STARTUPINFOW* startup, PROCESS_INFORMATION* process);
FIXTURE_WIN32(DWORD) WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Wraps after about 49.7 days. Unsigned differences such as GetTickCount() - started still come
// out right across the wrap.
FIXTURE_WIN32(DWORD) GetTickCount();
FIXTURE_WIN32(void) Sleep(DWORD milliseconds);
FIXTURE_WIN32(HANDLE) CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
FIXTURE_WIN32(BOOL) Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
FIXTURE_WIN32(BOOL) Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
FIXTURE_WIN32(HANDLE) OpenProcess(DWORD access, BOOL inherit, DWORD processId);
FIXTURE_WIN32(BOOL) TerminateProcess(HANDLE process, UINT exitCode);
FIXTURE_WIN32(BOOL) GetExitCodeProcess(HANDLE process, DWORD* exitCode);
FIXTURE_WIN32(DWORD) GetLastError();
FIXTURE_WIN32(const char*) GetCommandLineA();
FIXTURE_WIN32(const WCHAR*) GetCommandLineW();
// Does not return.
FIXTURE_WIN32(void) ExitProcess(UINT exitCode);

// USER32
FIXTURE_WIN32(int) GetClassNameA(HWND window, char* buffer, int size);
FIXTURE_WIN32(int) GetWindowTextA(HWND window, char* buffer, int size);
FIXTURE_WIN32(LONG) GetWindowLongA(HWND window, int index);
FIXTURE_WIN32(LRESULT) SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message and returns at once, without waiting for the box to act on it.
FIXTURE_WIN32(BOOL) PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
FIXTURE_WIN32(HICON) LoadIconA(HINSTANCE module, const char* name);
FIXTURE_WIN32(HHOOK) SetWindowsHookExA(int kind, HOOKPROC procedure, HINSTANCE module, DWORD threadId);
FIXTURE_WIN32(LRESULT) CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
FIXTURE_WIN32(BOOL) EnumWindows(WNDENUMPROC callback, LPARAM parameter);
FIXTURE_WIN32(BOOL) EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM parameter);
FIXTURE_WIN32(DWORD) GetWindowThreadProcessId(HWND window, DWORD* processId);
FIXTURE_WIN32(BOOL) IsWindowVisible(HWND window);
FIXTURE_WIN32(HWND) GetWindow(HWND window, UINT relation);
FIXTURE_WIN32(int) GetDlgCtrlID(HWND control);
// Returns null when the dialog has no control with that id.
FIXTURE_WIN32(HWND) GetDlgItem(HWND dialog, int id);

// ole32
FIXTURE_WIN32(HRESULT) CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);

// A negative HRESULT has its severity bit set. S_FALSE (1) counts as success.
inline bool FAILED(HRESULT result) { return result < 0; }

// Macros, not constants: an object set from a cast may be initialised when
// the program starts, and without a run-time nothing would do it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(-1))
// A system icon is named by its number in place of a text.
#define IDI_ERROR (reinterpret_cast<const char*>(32513))
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD HEAP_ZERO_MEMORY = 0x8;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
constexpr DWORD PROCESS_TERMINATE = 0x1;
constexpr DWORD SYNCHRONIZE = 0x100000;
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
// Forbids look-alike substitutes. Together with defaultUsed, this tells startProcess whether a
// path has an exact ANSI form.
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

constexpr int WH_CBT = 5;
// Has the same value as WH_CBT but belongs to the hook's codes, not to the hook kinds.
constexpr int HCBT_ACTIVATE = 5;
constexpr int GWL_STYLE = -16;
constexpr LONG SS_ICON = 0x3;
// The low five bits of a static's style hold one type, not flags, so SS_ICON is compared after
// masking.
constexpr LONG SS_TYPEMASK = 0x1F;
constexpr UINT STM_GETICON = 0x0171;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT GW_OWNER = 4;
constexpr int IDOK = 1;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr WORD BN_CLICKED = 0;

// The high word goes in the upper 16 bits. For example, MAKEWPARAM(IDNO, BN_CLICKED) is 7, since
// BN_CLICKED is 0.
inline WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(static_cast<DWORD>(high) << 16 | low); }
