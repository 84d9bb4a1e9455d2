// Every Win32 function the launcher calls, declared by hand: no <windows.h>;
// and the one spelling that differs between GCC and MSVC, for the entry point.
//
// On Windows these are the system's imports (stdcall, from KERNEL32, USER32
// and ole32). On the host, the tests link a recording fake of the functions
// the main routine uses; the entry point is built for Windows only.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define WIN32_API(result) extern "C" __declspec(dllimport) result __stdcall
#else
#define WIN32_API(result) extern "C" result
#endif

// Marks the process entry point, which Windows calls with the stack aligned
// to only 4 bytes. GCC assumes 16 in 32-bit code and must realign it there;
// MSVC (and clang in MSVC mode) assume only 4 bytes on x86 and align the
// frames that need more themselves, so nothing is needed for them.
#if defined(_MSC_VER)
#define ENTRY_POINT_STACK_ALIGNMENT
#else
#define ENTRY_POINT_STACK_ALIGNMENT __attribute__((force_align_arg_pointer))
#endif

using Win32Bool = int;
using Win32Dword = uint32_t;
using Win32Handle = void*;
using Win32Module = void*;
using Win32Procedure = void (*)();
// A UTF-16 code unit, as the system's wide-character ("W") functions take.
using Win32WideChar = char16_t;

// Main routine: the command line, the process heap and the failure message.
WIN32_API(const char*) GetCommandLineA();
WIN32_API(Win32Handle) GetProcessHeap();
WIN32_API(void*) HeapAlloc(Win32Handle heap, Win32Dword flags, uintptr_t bytes);
WIN32_API(Win32Bool) HeapFree(Win32Handle heap, Win32Dword flags, void* block);
WIN32_API(int) MessageBoxA(void* owner, const char* text, const char* caption, unsigned style);

// Entry point: COM, the optional hand-off library and the end of the process.
WIN32_API(long) CoInitialize(void* reserved);
WIN32_API(void) CoUninitialize();
WIN32_API(Win32Module) LoadLibraryExW(const Win32WideChar* name, Win32Handle reserved, Win32Dword flags);
WIN32_API(Win32Procedure) GetProcAddress(Win32Module module, const char* name);
WIN32_API(Win32Bool) FreeLibrary(Win32Module module);
WIN32_API(Win32Dword) GetModuleFileNameW(Win32Module module, Win32WideChar* buffer, Win32Dword size);
WIN32_API(Win32Dword) GetLastError();
WIN32_API(void) ExitProcess(unsigned exitCode);

constexpr unsigned MB_OK = 0x00000000;
constexpr unsigned MB_ICONERROR = 0x00000010;

constexpr Win32Dword LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr Win32Dword LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
constexpr Win32Dword ERROR_INVALID_PARAMETER = 87;
