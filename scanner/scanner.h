// Cursor functions over NUL-terminated 8-bit text.
//
// Each reader takes a position inside a text the caller owns, reads one item
// and yields the position just after it, or nullptr when the item is not
// there. Readers never write to the text, never allocate and keep no state.
// A span or out-value is written only when its reader succeeds.
//
// White space is exactly space, TAB, LF and CR. With `comments` on, "//"
// starts a comment that runs to the end of its line and counts as white space.
// Characters compare as unsigned 8-bit values; NUL ends the text.
#pragma once

#include <stdint.h>

// [begin, end) of a piece of the scanned text; owns nothing.
struct TextSpan {
    const char* begin;
    const char* end;
};

// The caller sets `open` and `close` (neither NUL); readBlock fills the span
// with the text between them, both excluded.
struct BlockSpan : TextSpan {
    char open;
    char close;
};

// `delimiters`: a NUL-terminated set of characters that end a word, or
// nullptr for words ended only by white space and NUL.
struct WordSpan : TextSpan {
    const char* delimiters;
};

// Steps over white space (and comments). Never yields nullptr.
const char* skipSpace(const char* position, bool comments);

// Reads the rest of the current line and steps over its line break: exactly
// one break (CR, LF, CR LF or LF CR), or with `skipBlankLines` every CR and LF
// in a row, blank lines before the text included. With a buffer, copies at
// most `size` - 1 characters and a NUL; when the buffer fills in mid-line the
// position stays at the first character not copied. A buffer with `size` 0 is
// refused: nothing is written and the result is nullptr. Yields nullptr also
// when given nullptr.
const char* readLine(const char* position, char* buffer, uint32_t size, bool skipBlankLines);

// Yields the position of the `close` that balances an `open` already read,
// counting nested pairs; `close` is tested first, so with equal characters the
// next one closes. Nothing else is special: a quoted `close` still counts.
const char* findClosing(const char* position, char open, char close, bool comments);

// Reads `open`, the text up to its balancing `close`, and `close`; yields the
// position after `close`.
const char* readBlock(const char* position, BlockSpan& block, bool comments);

// Reads a non-empty run of characters up to white space, NUL or one of the
// word's delimiters; the delimiter is not consumed.
const char* readWord(const char* position, WordSpan& word, bool comments);

// Reads one command-line argument: the text between a pair of double quotes
// (an empty pair yields nullptr), or else a bare word ended by white space or
// by one of "<>|" (an argument starting with one of those yields nullptr).
// With a buffer of `size` bytes, the argument and a NUL are copied into it;
// an argument longer than `size` - 1 characters is not copied, the buffer gets
// an empty text (nothing at all when `size` is 0) and the position still moves
// past the argument. Comments are never recognised here.
const char* nextArgument(const char* position, char* buffer, uint32_t size);

// Reads "0x" and at least one hexadecimal digit; the value wraps modulo 2^32.
const char* readHex(const char* position, uint32_t& out, bool comments);

// Reads a hexadecimal number as readHex does (its 32 bits taken as signed), or
// a decimal one with an optional leading "-"; the value wraps modulo 2^32.
const char* readInt(const char* position, int32_t& out, bool comments);
