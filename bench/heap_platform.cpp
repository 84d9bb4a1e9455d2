// The platform of the benchmarks: the process heap is malloc, and nothing
// else the main routine could call is used by the option walk. On Windows
// these are calls into system DLLs, so here too they stay out of line, with
// no specialised copies (noipa): the optimiser must not fold the platform's
// work into the launcher's, and callgrind can tell the two apart.
#include <cstdlib>

#include "launcher/platform.h"
#include "sdk/game_library.h"

#define PLATFORM_FUNCTION extern "C" __attribute__((noipa))

namespace {
int heapHandle;
}

PLATFORM_FUNCTION const char* GetCommandLineA() { return nullptr; }
PLATFORM_FUNCTION Win32Handle GetProcessHeap() { return &heapHandle; }
PLATFORM_FUNCTION void* HeapAlloc(Win32Handle, Win32Dword, uintptr_t bytes) { return std::malloc(bytes); }
PLATFORM_FUNCTION Win32Bool HeapFree(Win32Handle, Win32Dword, void* block) {
    std::free(block);
    return 1;
}
PLATFORM_FUNCTION int MessageBoxA(void*, const char*, const char*, unsigned) { return 1; }
PLATFORM_FUNCTION Game* runGame(int32_t) { return nullptr; }
