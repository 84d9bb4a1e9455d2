// Shared by the Wine fixtures: appends one line to the log file named by the
// environment variable LAUNCHER_TEST_LOG, so the test can read every call.
// Needs no C run-time, so MSVC-mode builds of the fixtures can use it too.
#pragma once

#include <stdarg.h>

#include "tests/wine/fixture_platform.h"

// Collects one line of text; whatever does not fit is dropped.
struct LogLine {
    char text[2048];
    DWORD length = 0;

    void put(char character) {
        if (length < sizeof text) text[length++] = character;
    }
    void putText(const char* piece) {
        while (*piece != '\0') put(*piece++);
    }
    void putNumber(unsigned long value, bool negative) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative) put('-');
        while (count > 0) put(digits[--count]);
    }
};

// Formats like printf, for the few conversions the fixtures use: %s, %d,
// %ld, %lu and %%.
inline void formatLine(LogLine& line, const char* format, va_list arguments) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            line.put(*p);
            continue;
        }
        ++p;
        if (*p == 'l') ++p;  // long and int are both 32 bits here
        if (*p == 's') {
            line.putText(va_arg(arguments, const char*));
        } else if (*p == 'd') {
            const long value = va_arg(arguments, long);
            line.putNumber(value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value),
                           value < 0);
        } else if (*p == 'u') {
            line.putNumber(va_arg(arguments, unsigned long), false);
        } else if (*p == '%') {
            line.put('%');
        } else {
            return;  // an unknown conversion, or the end of the format
        }
    }
}

inline void fixtureLog(const char* format, ...) {
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("LAUNCHER_TEST_LOG", path, sizeof path);
    if (length == 0 || length >= sizeof path) return;

    LogLine line;
    va_list arguments;
    va_start(arguments, format);
    formatLine(line, format, arguments);
    va_end(arguments);
    if (line.length == sizeof line.text) --line.length;  // room for the line break
    line.put('\n');

    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD done;
    WriteFile(file, line.text, line.length, &done, nullptr);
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

// A wide text as UTF-8, so that the test reads any folder name as it is;
// empty when it does not fit `out`.
inline void toUtf8(const WCHAR* wide, char* out, int outSize) {
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, outSize, nullptr, nullptr) == 0) out[0] = '\0';
}

inline bool sameText(const char* left, const char* right) {
    while (*left != '\0' && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}

// A decimal number with an optional "-", as the fixtures' settings use.
inline int readNumber(const char* text) {
    const bool negative = *text == '-';
    if (negative) ++text;
    int value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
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
    return readNumber(value);
}
