// Character classes shared by the scanner's sources.
#pragma once

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

inline bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}
