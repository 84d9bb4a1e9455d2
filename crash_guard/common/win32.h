// The Win32 functions, records and constants the crash guard uses, declared
// by hand in the Windows names: no <windows.h>, so the same source builds with
// MinGW-w64 and with clang in MSVC mode, which has no Windows SDK here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The calling convention of the Win32 functions on 32-bit x86, where the callee pops its own
// arguments; a mismatch with the system DLL corrupts the stack on every call.
#define WINAPI __stdcall
// Declares a system import. extern "C" keeps the name unmangled so it links against the system
// import library, and dllimport sends each call through the import table. Every function below
// carries it, so linking needs the kernel32 and user32 import libraries.
#define GUARD_WIN32(result) extern "C" __declspec(dllimport) result WINAPI

using BOOL = int;
using BYTE = unsigned char;
using WORD = unsigned short;
using DWORD = unsigned long;
using UINT = unsigned int;
using LONG = long;
using ULONG_PTR = unsigned long;
using SIZE_T = size_t;
using HANDLE = void*;
using HMODULE = void*;
using HWND = void*;
using FARPROC = void*;

// Sizes the name arrays in WIN32_FIND_DATAW and MODULEENTRY32W, so it fixes their layouts as well
// as buffer lengths; it counts wchar_t units, terminator included.
constexpr DWORD MAX_PATH = 260;

// ExceptionInformation holds NumberParameters valid entries out of its 15. ExceptionRecord chains
// to a nested exception or is null. wer.h embeds this record by value, so its size decides where
// that record's context bytes begin.
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[15];
};

// Declared but never defined: code can hold and pass a CONTEXT pointer but cannot size it or read
// its fields, which is why wer.h carries the context as a byte array.
struct CONTEXT;  // passed on to dbghelp as it is

// Both pointers refer to the faulting thread's state, so they are usable only while that thread
// stays in the filter; crash_guard.cpp keeps it there, waiting, until the process ends.
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

// nLength must be set to sizeof before use; bInheritHandle decides whether a created handle passes
// to child processes.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// cb must hold the record's size. hStdInput, hStdOutput and hStdError are used only when dwFlags
// includes STARTF_USESTDHANDLES, and unused fields should be zero.
struct STARTUPINFOW {
    DWORD cb;
    wchar_t* lpReserved;
    wchar_t* lpDesktop;
    wchar_t* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow, cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

// Used with EXTENDED_STARTUPINFO_PRESENT, where cb must be sizeof(STARTUPINFOEXW). lpAttributeList
// is sized by InitializeProcThreadAttributeList, filled with UpdateProcThreadAttribute and freed
// with DeleteProcThreadAttributeList.
struct STARTUPINFOEXW {
    STARTUPINFOW StartupInfo;
    void* lpAttributeList;
};
// Filled by CreateProcessW; both handles belong to the caller and must each be closed, even when
// only the IDs are wanted.
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Set dwSize before Thread32First. A TH32CS_SNAPTHREAD snapshot lists the threads of every
// process, whatever process ID is passed, so entries must be filtered on th32OwnerProcessID.
struct THREADENTRY32 {
    DWORD dwSize, cntUsage, th32ThreadID, th32OwnerProcessID;
    LONG tpBasePri, tpDeltaPri;
    DWORD dwFlags;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exception);
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(void* parameter);

// GetSystemTime fills it in UTC, not local time.
struct SYSTEMTIME {
    WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// One 64-bit count split into 32-bit halves; combine them as high << 32 | low before comparing or
// subtracting.
struct FILETIME {
    DWORD dwLowDateTime, dwHighDateTime;
};

// cFileName is the bare name, without the searched folder; directories, "." and ".." included,
// come back from the same search as files, marked by FILE_ATTRIBUTE_DIRECTORY.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
    DWORD nFileSizeHigh, nFileSizeLow;
    DWORD dwReserved0, dwReserved1;
    wchar_t cFileName[MAX_PATH];
    wchar_t cAlternateFileName[14];
};

// dwSize must be set before Module32FirstW; modBaseAddr and modBaseSize give the module's mapped
// range.
struct MODULEENTRY32W {
    DWORD dwSize;
    DWORD th32ModuleID;
    DWORD th32ProcessID;
    DWORD GlblcntUsage;
    DWORD ProccntUsage;
    BYTE* modBaseAddr;
    DWORD modBaseSize;
    HMODULE hModule;
    wchar_t szModule[256];
    wchar_t szExePath[MAX_PATH];
};

// VirtualQuery fills it for the run of pages holding the address; State and Protect hold for all
// RegionSize bytes from BaseAddress.
struct MEMORY_BASIC_INFORMATION {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State, Protect, Type;
};
// dbghelp's, looked up at run time.
struct MINIDUMP_EXCEPTION_INFORMATION {
    // ThreadId names the thread the dump marks as faulting; ClientPointers FALSE means
    // ExceptionPointers is an address in the writing process, as when a process dumps itself.
    DWORD ThreadId;
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;
};
struct MINIDUMP_USER_STREAM {
    DWORD Type;
    DWORD BufferSize;
    void* Buffer;
};
struct MINIDUMP_USER_STREAM_INFORMATION {
    DWORD UserStreamCount;
    MINIDUMP_USER_STREAM* UserStreamArray;
};
using SymGetOptionsFunction = DWORD(WINAPI*)();
using SymSetOptionsFunction = DWORD(WINAPI*)(DWORD options);
// dbghelp then loads a module's symbols only when they are first needed; it is or-ed into
// SymGetOptions' result and passed back through SymSetOptions.
constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x4;
using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file, int dumpType,
                                                const MINIDUMP_EXCEPTION_INFORMATION* exception,
                                                const MINIDUMP_USER_STREAM_INFORMATION* userStreams,
                                                const void* callback);

// KERNEL32
GUARD_WIN32(LPTOP_LEVEL_EXCEPTION_FILTER) SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
// Returns null, not INVALID_HANDLE_VALUE, on failure; a manual-reset event stays signalled after a
// wait, so every waiter sees it.
GUARD_WIN32(HANDLE) CreateEventW(void* security, BOOL manualReset, BOOL initialState, const wchar_t* name);
GUARD_WIN32(BOOL) SetEvent(HANDLE event);
// A function of KERNEL32 on 32-bit Windows, so every compiler can call it.
GUARD_WIN32(LONG) InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
GUARD_WIN32(DWORD) WaitForSingleObject(HANDLE object, DWORD milliseconds);
// stackSize is the amount committed at start, zero taking the executable's default; the result is
// null on failure.
GUARD_WIN32(HANDLE) CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                                 DWORD flags, DWORD* threadId);
GUARD_WIN32(BOOL) CloseHandle(HANDLE object);
GUARD_WIN32(DWORD) GetCurrentThreadId();
GUARD_WIN32(DWORD) GetCurrentProcessId();
GUARD_WIN32(HANDLE) GetCurrentProcess();
GUARD_WIN32(BOOL) TerminateProcess(HANDLE process, UINT exitCode);
// Returns the length without the terminator, the needed size when the buffer is too small, or 0 on
// failure.
GUARD_WIN32(UINT) GetSystemDirectoryW(wchar_t* buffer, UINT size);
// With LOAD_WITH_ALTERED_SEARCH_PATH and a full path, the module's own dependencies are searched
// from its folder; null on failure.
GUARD_WIN32(HMODULE) LoadLibraryExW(const wchar_t* path, HANDLE reserved, DWORD flags);
// The name is narrow text; the untyped result is cast to a pointer type such as
// MiniDumpWriteDumpFunction, and is null when the export is absent.
GUARD_WIN32(FARPROC) GetProcAddress(HMODULE module, const char* name);
GUARD_WIN32(BOOL) FreeLibrary(HMODULE module);
// Declared again near the end of the file; repeated declarations compile only while they match
// exactly, so change both together.
GUARD_WIN32(HMODULE) GetModuleHandleW(const wchar_t* name);
GUARD_WIN32(DWORD) SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
GUARD_WIN32(BOOL) SetEndOfFile(HANDLE file);
GUARD_WIN32(DWORD) GetFileAttributesW(const wchar_t* path);
// With FROM_ADDRESS, name is read as an address inside the module; with UNCHANGED_REFCOUNT the
// module's count is not raised, so no FreeLibrary follows.
GUARD_WIN32(BOOL) GetModuleHandleExW(DWORD flags, const wchar_t* name, HMODULE* module);
// Frees the module and ends the thread in one call, so the thread never returns into code that was
// unloaded.
GUARD_WIN32(void) FreeLibraryAndExitThread(HMODULE module, DWORD exitCode);
GUARD_WIN32(BOOL) DisableThreadLibraryCalls(HMODULE module);
// A too-small buffer truncates the path and the result equals size, so a result of size means
// truncated.
GUARD_WIN32(DWORD) GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
// Returns 0 when the variable is unset, and the needed size, terminator included, when the buffer
// is too small.
GUARD_WIN32(DWORD) GetEnvironmentVariableW(const wchar_t* name, wchar_t* buffer, DWORD size);
GUARD_WIN32(const wchar_t*) GetCommandLineW();
GUARD_WIN32(void) GetSystemTime(SYSTEMTIME* time);
GUARD_WIN32(BOOL) CreateDirectoryW(const wchar_t* path, void* security);
// Fails with INVALID_HANDLE_VALUE, not null.
GUARD_WIN32(HANDLE) CreateFileW(const wchar_t* name, DWORD access, DWORD share, void* security, DWORD disposition,
                                DWORD attributes, HANDLE templateFile);
GUARD_WIN32(BOOL) WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void* overlapped);
GUARD_WIN32(BOOL) DeleteFileW(const wchar_t* path);
// Fails with INVALID_HANDLE_VALUE; the search handle is closed with FindClose, not CloseHandle.
GUARD_WIN32(HANDLE) FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* found);
GUARD_WIN32(BOOL) FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
GUARD_WIN32(BOOL) FindClose(HANDLE search);
GUARD_WIN32(DWORD) GetLastError();
// A length of -1 converts through the terminator and counts it; outSize 0 only returns the size
// needed; for CP_UTF8, defaultCharacter and usedDefault must be null.
GUARD_WIN32(int) WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* text, int length, char* out,
                                     int outSize, const char* defaultCharacter, BOOL* usedDefault);
// Fails with INVALID_HANDLE_VALUE; the snapshot is closed with CloseHandle.
GUARD_WIN32(HANDLE) CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
GUARD_WIN32(BOOL) Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry);
GUARD_WIN32(BOOL) Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry);

// commandLine must be writable, since the call may change it in place.
GUARD_WIN32(BOOL) CreateProcessW(const wchar_t* application, wchar_t* commandLine, SECURITY_ATTRIBUTES* processSecurity,
                                  SECURITY_ATTRIBUTES* threadSecurity, BOOL inheritHandles, DWORD flags,
                                  void* environment, const wchar_t* folder, STARTUPINFOW* startup,
                                  PROCESS_INFORMATION* information);
GUARD_WIN32(BOOL) DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                                  DWORD access, BOOL inherit, DWORD options);
GUARD_WIN32(BOOL) SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);
// Returns null on failure; a file of INVALID_HANDLE_VALUE gives a mapping backed by the paging
// file.
GUARD_WIN32(HANDLE) CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* security, DWORD protection, DWORD sizeHigh,
                                       DWORD sizeLow, const wchar_t* name);
GUARD_WIN32(void*) MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t size);
GUARD_WIN32(BOOL) UnmapViewOfFile(const void* view);
// Success returns WAIT_OBJECT_0 plus the index of the signalled handle.
GUARD_WIN32(DWORD) WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds);
GUARD_WIN32(BOOL) GetExitCodeProcess(HANDLE process, DWORD* exitCode);
GUARD_WIN32(HANDLE) OpenThread(DWORD access, BOOL inherit, DWORD threadId);
// Returns the previous suspend count, or (DWORD)-1 on failure; each successful suspend needs its
// own ResumeThread.
GUARD_WIN32(DWORD) SuspendThread(HANDLE thread);
GUARD_WIN32(DWORD) ResumeThread(HANDLE thread);
GUARD_WIN32(BOOL) Thread32First(HANDLE snapshot, THREADENTRY32* entry);
GUARD_WIN32(BOOL) Thread32Next(HANDLE snapshot, THREADENTRY32* entry);
GUARD_WIN32(void) ExitProcess(UINT exitCode);
GUARD_WIN32(DWORD) GetThreadId(HANDLE thread);
GUARD_WIN32(HANDLE) OpenProcess(DWORD access, BOOL inherit, DWORD processId);
GUARD_WIN32(void) Sleep(DWORD milliseconds);
GUARD_WIN32(DWORD) GetProcessId(HANDLE process);
// With a null list it fails and stores the needed byte count in size; the caller allocates that
// much and calls again.
GUARD_WIN32(BOOL) InitializeProcThreadAttributeList(void* list, DWORD count, DWORD flags, SIZE_T* size);
GUARD_WIN32(BOOL) UpdateProcThreadAttribute(void* list, DWORD flags, uintptr_t attribute, void* value, SIZE_T size,
                                            void* previous, SIZE_T* returned);
GUARD_WIN32(void) DeleteProcThreadAttributeList(void* list);
GUARD_WIN32(SIZE_T) VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* information, SIZE_T size);
GUARD_WIN32(DWORD) GetProcessIdOfThread(HANDLE thread);
// size is the buffer length in characters on entry and the name's length on return.
GUARD_WIN32(BOOL) QueryFullProcessImageNameW(HANDLE process, DWORD flags, wchar_t* name, DWORD* size);
GUARD_WIN32(BOOL) ReadProcessMemory(HANDLE process, const void* address, void* buffer, size_t size, size_t* done);
GUARD_WIN32(int) MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out,
                                     int outSize);
GUARD_WIN32(int) LCMapStringW(DWORD locale, DWORD flags, const wchar_t* text, int length, wchar_t* out, int outSize);
GUARD_WIN32(DWORD) GetShortPathNameW(const wchar_t* path, wchar_t* shortPath, DWORD size);
GUARD_WIN32(HMODULE) GetModuleHandleW(const wchar_t* name);

// USER32
GUARD_WIN32(int) MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type);

// Macros, not constants: an object set from a cast may be initialised when
// the library loads, and without a run-time nothing would do it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(-1))

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;
// Win32 results are tested against zero, not against TRUE, since any nonzero value means success.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD TH32CS_SNAPMODULE = 0x8;
constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
constexpr DWORD PAGE_READWRITE = 0x4;
constexpr DWORD FILE_MAP_WRITE = 0x2;
constexpr DWORD FILE_MAP_READ = 0x4;
constexpr DWORD SYNCHRONIZE = 0x100000;
constexpr DWORD PROCESS_TERMINATE = 0x1;
constexpr DWORD PROCESS_VM_READ = 0x10;
constexpr DWORD PROCESS_DUP_HANDLE = 0x40;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x400;
constexpr DWORD PROCESS_SUSPEND_RESUME = 0x800;
constexpr DWORD THREAD_SUSPEND_RESUME = 0x2;
constexpr DWORD THREAD_GET_CONTEXT = 0x8;
constexpr DWORD THREAD_QUERY_INFORMATION = 0x40;
constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x800;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
// Its value is an array of HANDLEs; the child then inherits only those, and each must already be
// marked inheritable.
constexpr uintptr_t PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002;
constexpr DWORD STARTF_FORCEOFFFEEDBACK = 0x80;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;
// Dump types are bit flags combined with |, passed as MiniDumpWriteDumpFunction's int dumpType.
constexpr int MiniDumpNormal = 0;
constexpr int MiniDumpWithThreadInfo = 0x1000;
constexpr DWORD FILE_BEGIN = 0;
