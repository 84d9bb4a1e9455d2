// White space, lines, bracketed blocks, words and command-line arguments.
//
// Grammar, with W the white space set {SP, TAB, LF, CR}:
//   space     = { W | "//" rest-of-line }   (the comment only with comments on)
//   line      = { any but CR, LF, NUL } [ CR LF | LF CR | CR | LF ]
//   block     = open { any } close          (nested pairs counted)
//   word      = 1*{ any but W, NUL, delimiter }
//   argument  = '"' 1*{ any but '"' } '"' | word with delimiters "<>|"
// Errors are not reported: a reader that finds nothing yields nullptr and
// leaves its span untouched.
#include "scanner/scanner.h"

#include "scanner/characters.h"

namespace {

bool isDelimiter(char c, const char* delimiters) {
    for (const char* d = delimiters; *d != '\0'; ++d) {
        if (*d == c) return true;
    }
    return false;
}

// Steps over the line break at `position`: a single CR or LF, or a CR LF or
// LF CR pair. CR CR and LF LF are two breaks around an empty line.
const char* skipOneLineBreak(const char* position) {
    const char first = *position++;
    if (isLineBreak(*position) && *position != first) ++position;
    return position;
}

const char* skipLineBreaks(const char* position) {
    while (isLineBreak(*position)) ++position;
    return position;
}

// White space only: where comments are never recognised, as in a command line.
const char* skipWhiteSpace(const char* position) {
    while (isSpace(*position)) ++position;
    return position;
}

// The closing double quote of a quoted argument whose opening quote is just
// before `position`, or nullptr. The next quote closes: this is readBlock
// with '"' for both `open` and `close`, and no comments.
const char* findClosingQuote(const char* position) {
    while (*position != '"') {
        if (*position == '\0') return nullptr;
        ++position;
    }
    return position;
}

}  // namespace

const char* skipSpace(const char* position, bool comments) {
    for (;;) {
        position = skipWhiteSpace(position);
        if (!comments || position[0] != '/' || position[1] != '/') return position;
        position = readLine(position + 2, nullptr, 0, false);
    }
}

const char* readLine(const char* position, char* buffer, uint32_t size, bool skipBlankLines) {
    if (position == nullptr) return nullptr;
    if (buffer != nullptr && size == 0) return nullptr;
    if (skipBlankLines) position = skipLineBreaks(position);

    if (buffer != nullptr) {
        uint32_t copied = 0;
        while (copied < size - 1 && *position != '\0' && !isLineBreak(*position)) {
            buffer[copied++] = *position++;
        }
        buffer[copied] = '\0';
    } else {
        while (*position != '\0' && !isLineBreak(*position)) ++position;
    }

    // At NUL, or in mid-line after a full buffer, the position stays put so
    // that a following call delivers the rest of the line.
    if (!isLineBreak(*position)) return position;
    return skipBlankLines ? skipLineBreaks(position) : skipOneLineBreak(position);
}

const char* findClosing(const char* position, char open, char close, bool comments) {
    uintptr_t depth = 1;
    for (position = skipSpace(position, comments); *position != '\0';
         position = skipSpace(position + 1, comments)) {
        if (*position == close) {
            if (--depth == 0) return position;
        } else if (*position == open) {
            ++depth;
        }
    }
    return nullptr;
}

const char* readBlock(const char* position, BlockSpan& block, bool comments) {
    const char* begin = skipSpace(position, comments);
    if (*begin == '\0' || *begin != block.open) return nullptr;
    const char* end = findClosing(begin + 1, block.open, block.close, comments);
    if (end == nullptr) return nullptr;
    block.begin = begin + 1;
    block.end = end;
    return end + 1;
}

const char* readWord(const char* position, WordSpan& word, bool comments) {
    const char* begin = skipSpace(position, comments);
    const char* end = begin;
    // The first character is tested against the delimiters too, so a word
    // cannot start with one.
    while (*end != '\0' && !isSpace(*end) &&
           (word.delimiters == nullptr || !isDelimiter(*end, word.delimiters))) {
        ++end;
    }
    if (end == begin) return nullptr;
    word.begin = begin;
    word.end = end;
    return end;
}

const char* nextArgument(const char* position, char* buffer, uint32_t size) {
    const char* start = skipWhiteSpace(position);

    TextSpan argument;
    const char* closingQuote = *start == '"' ? findClosingQuote(start + 1) : nullptr;
    const char* next;
    if (closingQuote != nullptr) {
        // An empty pair of quotes ends a walk, as the end of the text does.
        if (closingQuote == start + 1) return nullptr;
        argument.begin = start + 1;
        argument.end = closingQuote;
        next = closingQuote + 1;
    } else {
        // A bare word, read as readWord reads one with the delimiters "<>|",
        // but with one table lookup per character instead of a search of the
        // delimiter set: the command line is the one long text the launcher
        // reads. Also a quote with no later quote: it is then an ordinary
        // character.
        const char* end = start;
        while (!endsBareArgument(*end)) ++end;
        if (end == start) return nullptr;
        argument.begin = start;
        argument.end = end;
        next = end;
    }

    if (buffer != nullptr) {
        const uintptr_t length = static_cast<uintptr_t>(argument.end - argument.begin);
        if (length < size) {
            for (uintptr_t i = 0; i < length; ++i) buffer[i] = argument.begin[i];
            buffer[length] = '\0';
        } else if (size > 0) {
            buffer[0] = '\0';  // did not fit: an empty text, never a cut one
        }
    }
    return next;
}
