// Character classes shared by the scanner's sources: one lookup each in a
// table of the 256 byte values, built at compile time. A character indexes
// the table as an unsigned byte, so bytes above 127 are ordinary characters.
#pragma once

#include <stdint.h>

enum CharacterClass : uint8_t {
    WhiteSpace = 1 << 0,    // space, TAB, LF, CR
    LineBreak = 1 << 1,     // LF, CR
    DecimalDigit = 1 << 2,  // "0" to "9"
    ArgumentEnd = 1 << 3,   // ends a bare command-line argument: NUL, white space, "<", ">", "|"
    HexDigit = 1 << 4,      // "0" to "9", "A" to "F", "a" to "f"
};

struct CharacterTable {
    uint8_t classes[256];
};

constexpr CharacterTable makeCharacterTable() {
    CharacterTable table = {};
    table.classes[static_cast<uint8_t>(' ')] = WhiteSpace | ArgumentEnd;
    table.classes[static_cast<uint8_t>('\t')] = WhiteSpace | ArgumentEnd;
    table.classes[static_cast<uint8_t>('\n')] = WhiteSpace | LineBreak | ArgumentEnd;
    table.classes[static_cast<uint8_t>('\r')] = WhiteSpace | LineBreak | ArgumentEnd;
    for (int c = '0'; c <= '9'; ++c) table.classes[c] = DecimalDigit | HexDigit;
    for (int c = 'A'; c <= 'F'; ++c) table.classes[c] = HexDigit;
    for (int c = 'a'; c <= 'f'; ++c) table.classes[c] = HexDigit;
    table.classes[0] = ArgumentEnd;
    table.classes[static_cast<uint8_t>('<')] = ArgumentEnd;
    table.classes[static_cast<uint8_t>('>')] = ArgumentEnd;
    table.classes[static_cast<uint8_t>('|')] = ArgumentEnd;
    return table;
}

inline constexpr CharacterTable characterTable = makeCharacterTable();

inline bool hasClass(char c, uint8_t characterClass) {
    return (characterTable.classes[static_cast<uint8_t>(c)] & characterClass) != 0;
}

inline bool isSpace(char c) { return hasClass(c, WhiteSpace); }
inline bool isLineBreak(char c) { return hasClass(c, LineBreak); }
inline bool isDecimalDigit(char c) { return hasClass(c, DecimalDigit); }
inline bool isHexDigit(char c) { return hasClass(c, HexDigit); }
inline bool endsBareArgument(char c) { return hasClass(c, ArgumentEnd); }
