// Shared by the kit-built libraries: appends a line to kit.log in the current
// folder, which the test sets to the game's own folder. Plain Win32 calls,
// declared here, and no run-time, so the same code builds in the MSVC ABI
// without one.
#pragma once

extern "C" {
__declspec(dllimport) void* __stdcall CreateFileA(const char* name, unsigned long access, unsigned long share,
                                                  void* security, unsigned long disposition,
                                                  unsigned long flags, void* templateFile);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
}

// A line of at most 255 characters: what does not fit is cut.
inline void kitLog(const char* what, const char* detail = "") {
    const unsigned long appendData = 4;  // FILE_APPEND_DATA
    const unsigned long openAlways = 4;  // OPEN_ALWAYS
    void* const invalidHandle = reinterpret_cast<void*>(-1);
    char line[256];
    unsigned long length = 0;
    const char* const parts[] = {what, detail};
    for (const char* part : parts) {
        while (*part != '\0' && length < sizeof line - 1) line[length++] = *part++;
    }
    line[length++] = '\n';
    void* log = CreateFileA("kit.log", appendData, 0, nullptr, openAlways, 0, nullptr);
    if (log == invalidHandle) return;
    unsigned long written = 0;
    WriteFile(log, line, length, &written, nullptr);
    CloseHandle(log);
}

// `value` in decimal, in `text` (12 characters hold any 32-bit number).
inline const char* kitNumber(long value, char (&text)[12]) {
    char* end = text + sizeof text - 1;
    *end = '\0';
    unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--end = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--end = '-';
    return end;
}

// Whether the hand-off library is loaded in this process yet.
inline const char* handOffLoaded() { return GetModuleHandleA("eh.dll") != nullptr ? "yes" : "no"; }
