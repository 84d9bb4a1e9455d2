// Text and paths built in buffers of fixed size, for the crash guard's
// reports: nothing is allocated, and what does not fit is left out (a text)
// or refused (a path), never written past the buffer.
#pragma once

#include "crash_guard/common/win32.h"

// A Windows path under construction in a buffer of `capacity` characters;
// `append` fails rather than cut it short.
struct Path {
    wchar_t* text;
    DWORD length;
    DWORD capacity;

    bool append(const wchar_t* piece) {
        DWORD end = length;
        for (; *piece != L'\0'; ++piece) {
            if (end + 1 >= capacity) return false;
            text[end++] = *piece;
        }
        text[end] = L'\0';
        length = end;
        return true;
    }
};

template <DWORD Size>
inline Path pathIn(wchar_t (&buffer)[Size], const wchar_t* start) {
    buffer[0] = L'\0';
    Path path = {buffer, 0, Size};
    if (!path.append(start)) buffer[0] = L'\0';
    return path;
}

// A path as the file functions take it. Those of MAX_PATH characters or
// more (248 for a folder to create) must be in the "\\?\" form, which takes
// the path as it is: full, with backslashes only. Shorter ones stay as they
// are, as the player reads them.
constexpr DWORD ShortPathLimit = MAX_PATH - 12;  // CreateDirectoryW's, the lowest of them

template <DWORD Size>
struct FilePathFor {
    wchar_t text[Size + 8];  // "\\?\UNC" and the path

    const wchar_t* of(const wchar_t* path) {
        DWORD length = 0;
        while (path[length] != L'\0') ++length;
        const bool drive = length >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
        const bool share = length >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
                           path[2] != L'?' && path[2] != L'.';
        if (length < ShortPathLimit || (!drive && !share)) return path;
        Path extended = pathIn(text, share ? L"\\\\?\\UNC" : L"\\\\?\\");
        const DWORD start = extended.length;
        if (!extended.append(share ? path + 1 : path)) return path;
        for (DWORD i = start; i < extended.length; ++i) {
            if (text[i] == L'/') text[i] = L'\\';
        }
        return text;
    }
};

// Negative, zero or positive as `left` sorts before, with or after `right`.
inline int compareWideText(const wchar_t* left, const wchar_t* right) {
    while (*left != L'\0' && *left == *right) {
        ++left;
        ++right;
    }
    return static_cast<int>(*left) - static_cast<int>(*right);
}

// Text for a file or a message box, built in a buffer of fixed size. What
// does not fit is left out; the text always ends with a NUL.
template <typename Character>
class Text {
public:
    Text(Character* buffer, DWORD size) : buffer_(buffer), size_(size), used_(0), escaping_(false) { buffer_[0] = 0; }

    void put(Character character) {
        if (escaping_) {
            const char escaped = character == '\\' ? '\\' : character == '\t' ? 't' : character == '\r' ? 'r'
                                 : character == '\n'                            ? 'n'
                                                                                 : '\0';
            if (escaped != '\0') {
                if (used_ + 2 >= size_) return;
                buffer_[used_++] = '\\';
                character = static_cast<Character>(escaped);
            }
        }
        if (used_ + 1 >= size_) return;
        buffer_[used_++] = character;
        buffer_[used_] = 0;
    }
    // While on, backslash, TAB, CR and LF are written as "\\", "\t", "\r"
    // and "\n": a value that stays within its field of a line.
    void escape(bool on) { escaping_ = on; }
    void ascii(const char* text) {
        while (*text != '\0') put(static_cast<Character>(*text++));
    }
    // "0x" and at least `minimumDigits` hexadecimal digits.
    void hex(DWORD value, int minimumDigits) {
        ascii("0x");
        hexDigits(value, minimumDigits);
    }
    // The same without the "0x".
    void hexDigits(DWORD value, int minimumDigits) {
        static const char digitNames[] = "0123456789ABCDEF";
        int digits = 1;
        while (digits < 8 && (value >> (4 * digits)) != 0) ++digits;
        if (digits < minimumDigits) digits = minimumDigits;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            put(static_cast<Character>(digitNames[(value >> shift) & 15]));
        }
    }
    void decimal(DWORD value, int minimumDigits = 1) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < minimumDigits);
        while (count > 0) put(static_cast<Character>(digits[--count]));
    }
    // A wide text: as it is into a wide text, as UTF-8 into an 8-bit one, a
    // character (or surrogate pair) at a time so that nothing is cut in half.
    void wide(const wchar_t* text, DWORD limit = 0xFFFFFFFF) {
        for (DWORD count = 0; *text != L'\0' && count < limit; ++count) text = wideCharacter(text, nullptr);
    }
    // The one character at `text` (a surrogate pair counts as one when both
    // halves come before `end`, or before the NUL when `end` is null); returns
    // the position after it.
    const wchar_t* wideCharacter(const wchar_t* text, const wchar_t* end) {
        if constexpr (sizeof(Character) == sizeof(wchar_t)) {
            put(*text);
            return text + 1;
        } else {
            const bool pair = *text >= 0xD800 && *text < 0xDC00 && (end == nullptr ? text[1] != L'\0' : text + 1 < end);
            const int units = pair ? 2 : 1;
            char encoded[8];
            const int encodedLength =
                WideCharToMultiByte(CP_UTF8, 0, text, units, encoded, sizeof encoded, nullptr, nullptr);
            if (encodedLength > 0 && used_ + static_cast<DWORD>(encodedLength) + 1 <= size_) {
                for (int i = 0; i < encodedLength; ++i) put(encoded[i]);
            }
            return text + units;
        }
    }
    // "YYYY<d>MM<d>DD<between>hh<t>mm<t>ss", every field of fixed width.
    void dateTime(const SYSTEMTIME& time, char dateSeparator, char between, char timeSeparator) {
        decimal(time.wYear, 4);
        put(static_cast<Character>(dateSeparator));
        decimal(time.wMonth, 2);
        put(static_cast<Character>(dateSeparator));
        decimal(time.wDay, 2);
        put(static_cast<Character>(between));
        decimal(time.wHour, 2);
        put(static_cast<Character>(timeSeparator));
        decimal(time.wMinute, 2);
        put(static_cast<Character>(timeSeparator));
        decimal(time.wSecond, 2);
    }
    // The same with ".mmm" after the seconds.
    void dateTimeMilliseconds(const SYSTEMTIME& time) {
        dateTime(time, '-', ' ', ':');
        put('.');
        decimal(time.wMilliseconds, 3);
    }
    DWORD length() const { return used_; }

private:
    Character* buffer_;
    DWORD size_;
    DWORD used_;
    bool escaping_;
};

