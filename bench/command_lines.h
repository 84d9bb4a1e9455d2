// The command lines the benchmarks read, built to an exact length.
#pragma once

#include <cstddef>
#include <string>

enum class LineShape {
    Typical,        // many short options of every kind, one "-L=" copy in each group
    LongQuoted,     // one quoted argument the whole length, far too long to keep
    UnclosedQuote,  // the typical line after a quote that never closes: the whole
                    // line is looked through for the closing quote, then read again
};

constexpr LineShape AllShapes[] = {LineShape::Typical, LineShape::LongQuoted, LineShape::UnclosedQuote};

inline const char* shapeName(LineShape shape) {
    switch (shape) {
        case LineShape::Typical: return "typical";
        case LineShape::LongQuoted: return "long_quoted";
        case LineShape::UnclosedQuote: return "unclosed_quote";
    }
    return "?";
}

inline std::string makeCommandLine(LineShape shape, std::size_t length) {
    std::string head = "game.exe";
    std::string filler = " @1 -L=level2 # -windowed @0x10";
    if (shape == LineShape::LongQuoted) {
        head = "game.exe \"-L=";
        filler = "a quoted text ";
    } else if (shape == LineShape::UnclosedQuote) {
        head = "\"game.exe";
    }
    std::string line = head;
    while (line.size() < length) line += filler;
    line.resize(length);
    if (shape == LineShape::LongQuoted) line.back() = '"';
    return line;
}
