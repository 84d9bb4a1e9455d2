// Shared by the crash guard's test game libraries: finds the crash guard's
// shared block in the game's own memory, for wild writes into it as a stray
// pointer of the game's would make them. The block is found as the guard's
// view: a mapped, writable region that starts with the block's size and
// names this process in its third word.
#pragma once

#include "tests/wine/fixture_log.h"

FIXTURE_WIN32(DWORD) GetCurrentProcessId();
FIXTURE_WIN32(void*) GetProcAddress(HINSTANCE module, const char* name);

struct MEMORY_BASIC_INFORMATION {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    size_t RegionSize;
    DWORD State, Protect, Type;
};
using VirtualQueryFunction = size_t(WINAPI*)(const void* address, MEMORY_BASIC_INFORMATION* information, size_t size);
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_MAPPED = 0x40000;

// The block, or nullptr (logged as a FAULT).
inline volatile DWORD* findCrashBlock() {
    const auto query = reinterpret_cast<VirtualQueryFunction>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "VirtualQuery"));
    MEMORY_BASIC_INFORMATION region;
    for (uintptr_t address = 0x10000; query != nullptr && query(reinterpret_cast<void*>(address), &region, sizeof region) != 0;
         address = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize) {
        if (region.State != MEM_COMMIT || region.Type != MEM_MAPPED || region.Protect != PAGE_READWRITE) continue;
        auto* words = static_cast<volatile DWORD*>(region.BaseAddress);
        if (words[0] <= region.RegionSize && words[0] + 4096 > region.RegionSize && words[2] == GetCurrentProcessId()) {
            return words;
        }
    }
    fixtureLog("FAULT no crash guard block found");
    return nullptr;
}

// Writes 4096 letters over the game's command line where the block holds it,
// and on past its end; false (logged as a FAULT) when the block or the
// command line in it is not found.
inline bool writeOverTheCommandLine() {
    volatile DWORD* block = findCrashBlock();
    if (block == nullptr) return false;
    auto* characters = reinterpret_cast<volatile WCHAR*>(block);
    const WCHAR* commandLine = GetCommandLineW();
    for (DWORD start = 0; start < 4096; ++start) {
        DWORD i = 0;
        while (commandLine[i] != L'\0' && characters[start + i] == commandLine[i]) ++i;
        if (commandLine[i] != L'\0') continue;
        for (DWORD j = 0; j < 4096; ++j) characters[start + j] = L'A';
        return true;
    }
    fixtureLog("FAULT the command line is not in the block");
    return false;
}
