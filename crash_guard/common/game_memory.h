// Reading the game's memory from the handler: a read either fills the whole
// buffer or fails, and an address of 0 is no address.
#pragma once

#include "crash_guard/common/win32.h"

inline bool readGame(HANDLE process, uintptr_t address, void* buffer, DWORD size) {
    SIZE_T done = 0;
    return address != 0 && ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, size, &done) &&
           done == size;
}

// A 32-bit word of the game's; `ok` is cleared when it cannot be read.
inline DWORD readWord(HANDLE process, uintptr_t address, bool& ok) {
    DWORD value = 0;
    if (!readGame(process, address, &value, sizeof value)) ok = false;
    return value;
}
