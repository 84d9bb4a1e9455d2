// Shared by the Wine fixtures: appends one line to the log file named by the
// environment variable LAUNCHER_TEST_LOG, so the test can read every call.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <string.h>

inline void fixtureLog(const char* format, ...) {
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LAUNCHER_TEST_LOG", path, sizeof path);
    if (length == 0 || length >= sizeof path) return;

    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    int written = vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (written < 0) return;
    if (written > static_cast<int>(sizeof line) - 2) written = sizeof line - 2;
    line[written++] = '\n';

    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD done;
    WriteFile(file, line, static_cast<DWORD>(written), &done, nullptr);
    CloseHandle(file);
}

// Exact bytes as hexadecimal, so the test sees what was passed, byte for byte.
inline void toHex(const char* text, char* out, size_t outSize) {
    static const char digits[] = "0123456789abcdef";
    size_t o = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && o + 2 < outSize; ++p) {
        out[o++] = digits[*p >> 4];
        out[o++] = digits[*p & 15];
    }
    out[o] = '\0';
}

// The COM apartment of the calling thread: "STA", "MTA" or "none".
inline const char* apartmentName() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
    if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return "STA";
    return "MTA";
}

inline int environmentNumber(const char* name, int fallback) {
    char value[32];
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) return fallback;
    return atoi(value);
}
