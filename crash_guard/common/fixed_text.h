// Text built in a fixed buffer for the report sender's files, requests and
// paths: always NUL-terminated, and `whole` turns false when something did
// not fit, so that a path or a request part is refused rather than cut.
#pragma once

#include "crash_guard/common/win32.h"

template <typename Character>
struct FixedText {
    Character* buffer;
    DWORD size;
    DWORD length;
    bool whole;

    FixedText(Character* into, DWORD capacity) : buffer(into), size(capacity), length(0), whole(true) { buffer[0] = 0; }

    void put(Character character) {
        if (length + 1 >= size) {
            whole = false;
            return;
        }
        buffer[length++] = character;
        buffer[length] = 0;
    }
    void add(const Character* text) {
        while (*text != 0) put(*text++);
    }
    void addAscii(const char* text) {
        while (*text != '\0') put(static_cast<Character>(*text++));
    }
    // Exactly `digits` upper-case hexadecimal digits of `value`.
    void hex(uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            put(static_cast<Character>("0123456789ABCDEF"[(value >> shift) & 15]));
        }
    }
    void decimal(DWORD value) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put(static_cast<Character>(digits[--count]));
    }
};

template <typename Character>
DWORD textLength(const Character* text) {
    DWORD length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// Copies a NUL-terminated text with its NUL; `to` must have room for it.
template <typename Character>
void copyText(Character* to, const Character* from) {
    do {
        *to++ = *from;
    } while (*from++ != 0);
}

// Copies at most `size - 1` characters and the NUL.
template <typename Character>
void copyTextCut(Character* to, DWORD size, const Character* from) {
    DWORD i = 0;
    // cppcheck-suppress arrayIndexOutOfBoundsCond ; the source's NUL ends the loop first
    for (; i + 1 < size && from[i] != 0; ++i) to[i] = from[i];
    to[i] = 0;
}
