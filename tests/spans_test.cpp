// White space, lines, blocks, words and command-line arguments.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "scanner/scanner.h"
#include "tests/test_text.h"

namespace {

// Shows a text with its control characters escaped, for SCOPED_TRACE.
std::string shown(const std::string& text) {
    return testing::PrintToString(text);
}

// A place no reader ever points into, to see that a span was left alone.
const char sentinel[] = "sentinel";

// ---------------------------------------------------------------- skipSpace

struct SkipCase {
    std::string text;
    long offset;
};

// With comments off, only space, tab, CR and LF are skipped; vertical tab and form feed stop the
// skip, and "//" is ordinary text.
TEST(SkipSpace, CommentsOff) {
    const SkipCase cases[] = {
        {"\t\r\n x", 4},
        {"  // c", 2},
        {"", 0},
        {"x", 0},
        {"\vx", 0},
        {"\fx", 0},
        {" \v", 1},
        {" \f ", 1},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(shown(c.text));
        const Text text(c.text);
        EXPECT_EQ(text.offsetOf(skipSpace(text.begin(), false)), c.offset);
    }
}

// With comments on, each "//" runs through its LF and the skip repeats, so blank lines and
// comments can interleave. A lone '/' is not a comment, and a comment without a final break ends
// at the NUL.
TEST(SkipSpace, CommentsOn) {
    const SkipCase cases[] = {
        {"  // c1\n  // c2\r\n  x", 19},
        {"//a\r\n\r\n//b\nq", 11},
        {"///\nq", 4},
        {"//", 2},
        {"// to the end", 13},
        {"/x", 0},
        {"  /", 2},
        {"x // c", 0},
        {"\t\r\n x", 4},
        {"", 0},
        {"// c\n\vx", 5},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(shown(c.text));
        const Text text(c.text);
        EXPECT_EQ(text.offsetOf(skipSpace(text.begin(), true)), c.offset);
    }
}

// ---------------------------------------------------------------- readLine

struct LineCase {
    std::string text;
    // Whether blank lines are passed over; this changes where the position ends as well as which
    // line is copied.
    bool skipBlankLines;
    std::string line;
    long offset;
};

// Lines that fit an 8-byte buffer: the buffer and the bufferless call must
// agree on the position.
TEST(ReadLine, Breaks) {
    // A break is "\r\n" or "\n\r" taken as one pair, or else a single CR or LF, so "abc\r\rdef"
    // stops at 4 and the second CR starts a blank line. With skipBlankLines, blank lines before
    // and after the line are passed too: "\r\n\r\nabc\r\n\r\nx" gives abc at position 11, but an
    // empty line at 2 without it.
    const LineCase cases[] = {
        {"abc\r\ndef", false, "abc", 5},
        {"abc\n\rdef", false, "abc", 5},
        {"abc\r\rdef", false, "abc", 4},
        {"abc\n\ndef", false, "abc", 4},
        {"abc\r\n\ndef", false, "abc", 5},
        {"abc\r\ndef", true, "abc", 5},
        {"abc\n\rdef", true, "abc", 5},
        {"abc\r\rdef", true, "abc", 5},
        {"abc\n\ndef", true, "abc", 5},
        {"abc\r\n\ndef", true, "abc", 6},
        {"\r\n\r\nabc\r\n\r\nx", false, "", 2},
        {"\r\n\r\nabc\r\n\r\nx", true, "abc", 11},
        {"", false, "", 0},
        {"", true, "", 0},
        {"abc", false, "abc", 3},
        {"abc", true, "abc", 3},
        {"\r\n", true, "", 2},
        {"a\tb \r\n", false, "a\tb ", 6},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(shown(c.text) + (c.skipBlankLines ? " skipping blank lines" : ""));
        const Text text(c.text);
        // Eight bytes hold every line in this table, so the copy is never cut and its position
        // must match the bufferless call.
        GuardedBuffer buffer(8);
        const char* next = readLine(text.begin(), buffer.data(), 8, c.skipBlankLines);
        EXPECT_TRUE(buffer.guardsIntact());
        EXPECT_EQ(buffer.text(), c.line);
        EXPECT_EQ(text.offsetOf(next), c.offset);
        // A null buffer with size 0 still steps over the line and its break, reaching the same
        // position as the copy.
        EXPECT_EQ(text.offsetOf(readLine(text.begin(), nullptr, 0, c.skipBlankLines)), c.offset);
    }
}

struct LimitCase {
    // The buffer's byte count, its NUL included.
    uint32_t size;
    std::string text;
    bool skipBlankLines;
    std::string line;
    long offset;
};

// A full buffer stops mid-line at the first character not copied; a line
// that just fits still has its break stepped over.
TEST(ReadLine, BufferLimits) {
    // Size 8 holds seven characters and the NUL. "abcdefghijkl" stops at 7, the first character
    // not copied, while "abcdefg\r\n" fits exactly and ends at 9. Size 1 copies nothing and stays
    // at 0, though skipped blank lines before the line still advance the position, as "\r\nabc"
    // ending at 2 shows.
    const LimitCase cases[] = {
        {8, "abcdefghijkl\nX", false, "abcdefg", 7},
        {8, "abcdefghijkl\nX", true, "abcdefg", 7},
        {8, "abcdefg\r\nX", false, "abcdefg", 9},
        {8, "abcdefg\r\nX", true, "abcdefg", 9},
        {8, "abcdefg", false, "abcdefg", 7},
        {8, "abcdefgh", false, "abcdefg", 7},
        {1, "abc\r\ndef", false, "", 0},
        {1, "abc\r\ndef", true, "", 0},
        {1, "\r\nabc", true, "", 2},
        {4, "abc\r\ndef", false, "abc", 5},
        {4, "abcd\r\ndef", false, "abc", 3},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(shown(c.text) + " size " + std::to_string(c.size) +
                     (c.skipBlankLines ? " skipping blank lines" : ""));
        const Text text(c.text);
        GuardedBuffer buffer(c.size);
        const char* next = readLine(text.begin(), buffer.data(), c.size, c.skipBlankLines);
        EXPECT_TRUE(buffer.guardsIntact());
        EXPECT_EQ(buffer.text(), c.line);
        EXPECT_EQ(text.offsetOf(next), c.offset);
    }
}

// A real buffer of size 0 is refused outright: the result is null and not even a NUL is written,
// whatever the text.
TEST(ReadLine, SizeZeroIsRefused) {
    for (const std::string content : {"abc\r\ndef", "", "\r\n"}) {
        for (const bool skipBlankLines : {false, true}) {
            SCOPED_TRACE(shown(content) + (skipBlankLines ? " skipping blank lines" : ""));
            const Text text(content);
            GuardedBuffer buffer(0);
            EXPECT_EQ(readLine(text.begin(), buffer.data(), 0, skipBlankLines), nullptr);
            EXPECT_TRUE(buffer.untouched());
        }
    }
}

// A null position gives null for both the buffered and the bufferless call.
TEST(ReadLine, NullPositionYieldsNull) {
    for (const bool skipBlankLines : {false, true}) {
        SCOPED_TRACE(skipBlankLines ? "skipping blank lines" : "keeping blank lines");
        GuardedBuffer buffer(8);
        EXPECT_EQ(readLine(nullptr, buffer.data(), 8, skipBlankLines), nullptr);
        EXPECT_TRUE(buffer.untouched());
        EXPECT_EQ(readLine(nullptr, nullptr, 0, skipBlankLines), nullptr);
    }
}

// Reading a whole text through a 4-byte buffer: each long line comes in
// pieces of three, and the next line starts after its break.
TEST(ReadLine, LoopDeliversPiecesOfLongLines) {
    struct LoopCase {
        bool skipBlankLines;
        std::vector<std::string> lines;
    };
    // With size 4, "ab" fits; "abcdefgh" comes as abc, def and gh, with gh's LF passed; the next
    // LF is a blank line unless skipped; then xyz.
    const std::string content = "ab\r\nabcdefgh\n\nxyz\n";
    const LoopCase cases[] = {
        {false, {"ab", "abc", "def", "gh", "", "xyz"}},
        {true, {"ab", "abc", "def", "gh", "xyz"}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.skipBlankLines ? "skipping blank lines" : "keeping blank lines");
        const Text text(content);
        std::vector<std::string> lines;
        const char* position = text.begin();
        // The 20-piece cap ends the loop if readLine stopped advancing; the expected lists have at
        // most six pieces.
        while (*position != '\0' && lines.size() < 20) {
            GuardedBuffer buffer(4);
            position = readLine(position, buffer.data(), 4, c.skipBlankLines);
            ASSERT_NE(position, nullptr);
            EXPECT_TRUE(buffer.guardsIntact());
            lines.push_back(buffer.text());
        }
        EXPECT_EQ(lines, c.lines);
        // The last piece must leave the position exactly at the NUL.
        EXPECT_EQ(text.offsetOf(position), static_cast<long>(content.size()));
    }
}

// ---------------------------------------------------------------- findClosing

struct ClosingCase {
    std::string text;
    // The pair whose depth is counted; open and close may be the same character.
    char open;
    char close;
    bool comments;
    long offset;  // -1: no closing
};

// The walk starts one level inside an open pair, so a '{' raises the depth and only the '}' that
// brings it to zero counts: "a{b}c}d" gives 5, and "{}" finds none. Quotes are ordinary, and when
// open and close are the same character the first one closes.
TEST(FindClosing, CountsNestedPairs) {
    const ClosingCase cases[] = {
        {"a{b}c}d", '{', '}', false, 5},
        {"b}c}d", '{', '}', false, 1},
        {"}", '{', '}', false, 0},
        {"{}", '{', '}', false, -1},
        {"abc", '{', '}', false, -1},
        {"", '{', '}', false, -1},
        {"a \"x}\" }", '{', '}', false, 4},
        {"abc\"d", '"', '"', false, 3},
        {"\"", '"', '"', false, 0},
        {"\r\n\t}", '{', '}', false, 3},
    };
    for (const ClosingCase& c : cases) {
        SCOPED_TRACE(shown(c.text));
        const Text text(c.text);
        EXPECT_EQ(text.offsetOf(findClosing(text.begin(), c.open, c.close, c.comments)), c.offset);
    }
}

// Only with comments on is a "//" line skipped, so its '}' is not counted; with them off, "//
// {\r\n}" nests the '{' and never closes. A single '/' is plain.
TEST(FindClosing, SkipsCommentsWhenOn) {
    const ClosingCase cases[] = {
        {"a // } \n }", '{', '}', false, 5},
        {"a // } \n }", '{', '}', true, 9},
        {"// {\r\n}", '{', '}', true, 6},
        {"// {\r\n}", '{', '}', false, -1},
        {"a // }", '{', '}', true, -1},
        {"a/}", '{', '}', true, 2},
    };
    for (const ClosingCase& c : cases) {
        SCOPED_TRACE(shown(c.text) + (c.comments ? " with comments" : ""));
        const Text text(c.text);
        EXPECT_EQ(text.offsetOf(findClosing(text.begin(), c.open, c.close, c.comments)), c.offset);
    }
}

// ---------------------------------------------------------------- readBlock

struct BlockCase {
    std::string text;
    char open;
    char close;
    bool comments;
    long begin;   // span, when read
    long end;
    long offset;  // -1: not read
};

// readBlock skips white space, and comments when on, then needs the open character at once. begin
// is just past it, end is at the matching close, and the result is just past that, so "{a{b}c} d"
// gives 1, 6 and 7. Any other first character, or an unbalanced block, is refused.
TEST(ReadBlock, ReadsBalancedBlock) {
    const BlockCase cases[] = {
        {"{a{b}c} d", '{', '}', false, 1, 6, 7},
        {"{a{b}", '{', '}', false, 0, 0, -1},
        {"\r\n\t{}", '{', '}', false, 4, 4, 5},
        {"x{}", '{', '}', false, 0, 0, -1},
        {"", '{', '}', false, 0, 0, -1},
        {"\"abc\" rest", '"', '"', false, 1, 4, 5},
        {"  \"\"", '"', '"', false, 3, 3, 4},
        {"x\"abc\"", '"', '"', false, 0, 0, -1},
        {"\"abc", '"', '"', false, 0, 0, -1},
        {"// c\n{x}", '{', '}', true, 6, 7, 8},
        {"// c\n{x}", '{', '}', false, 0, 0, -1},
        {"{ // }\n}", '{', '}', true, 1, 7, 8},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(shown(c.text) + (c.comments ? " with comments" : ""));
        const Text text(c.text);
        BlockSpan block;
        // begin and end start at the sentinel so a refused read can be seen to leave them alone;
        // open and close are inputs and must come back unchanged.
        block.begin = block.end = sentinel;
        block.open = c.open;
        block.close = c.close;
        const char* next = readBlock(text.begin(), block, c.comments);
        EXPECT_EQ(text.offsetOf(next), c.offset);
        EXPECT_EQ(block.open, c.open);
        EXPECT_EQ(block.close, c.close);
        if (c.offset < 0) {
            EXPECT_EQ(block.begin, sentinel);
            EXPECT_EQ(block.end, sentinel);
        } else {
            EXPECT_EQ(text.offsetOf(block.begin), c.begin);
            EXPECT_EQ(text.offsetOf(block.end), c.end);
        }
    }
}

// ---------------------------------------------------------------- readWord

struct WordCase {
    std::string text;
    // Characters that end a word besides white space; null and empty both mean there are none.
    const char* delimiters;
    bool comments;
    long begin;   // span, when read
    long end;
    long offset;  // -1: not read
};

// delimiters is the input set and must come back as given. In these tables a successful read
// always returns word.end.
void checkWords(const WordCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const WordCase& c = cases[i];
        SCOPED_TRACE(shown(c.text) + " delimiters " +
                     (c.delimiters ? shown(c.delimiters) : std::string("none")) +
                     (c.comments ? " with comments" : ""));
        const Text text(c.text);
        WordSpan word;
        word.begin = word.end = sentinel;
        word.delimiters = c.delimiters;
        const char* next = readWord(text.begin(), word, c.comments);
        EXPECT_EQ(text.offsetOf(next), c.offset);
        EXPECT_EQ(word.delimiters, c.delimiters);
        if (c.offset < 0) {
            EXPECT_EQ(word.begin, sentinel);
            EXPECT_EQ(word.end, sentinel);
        } else {
            EXPECT_EQ(text.offsetOf(word.begin), c.begin);
            EXPECT_EQ(text.offsetOf(word.end), c.end);
        }
    }
}

// After leading white space, a word runs to the next white space or delimiter character, and the
// result is its end. A word that would start at a delimiter is refused. Quotes are ordinary here,
// and with null or empty delimiters "a<b>c d" is read up to 5.
TEST(ReadWord, EndsAtSpaceOrDelimiter) {
    const char* const d = "<>|";
    const WordCase cases[] = {
        {"abc|d", d, false, 0, 3, 3},
        {"|abc", d, false, 0, 0, -1},
        {"  abc def", d, false, 2, 5, 5},
        {"a>b", d, false, 0, 1, 1},
        {"ab<", d, false, 0, 2, 2},
        {"\"ab\"c", d, false, 0, 5, 5},
        {"\t\r\nab\r\n", d, false, 3, 5, 5},
        {"", d, false, 0, 0, -1},
        {"  ", d, false, 0, 0, -1},
        {"abc|d", nullptr, false, 0, 5, 5},
        {"a<b>c d", nullptr, false, 0, 5, 5},
        {"", nullptr, false, 0, 0, -1},
        {"abc|d", "", false, 0, 5, 5},
    };
    checkWords(cases, std::size(cases));
}

// Comments are white space only before the word; inside it "//" is ordinary.
TEST(ReadWord, CommentsOnlyBeforeTheWord) {
    const WordCase cases[] = {
        {"ab//c", nullptr, true, 0, 5, 5},
        {"// c\r\n  ab cd", nullptr, true, 8, 10, 10},
        {"// c\r\n  ab cd", nullptr, false, 0, 2, 2},
        {"  // only a comment", nullptr, true, 0, 0, -1},
        {"ab// c", "/", true, 0, 2, 2},
    };
    checkWords(cases, std::size(cases));
}

// ---------------------------------------------------------------- nextArgument

// Walks the arguments of `content`: each step is taken both without a buffer
// and with a fresh 256-byte one, and the two must yield the same position.
std::vector<std::string> arguments(const std::string& content) {
    const Text text(content);
    std::vector<std::string> found;
    const char* position = text.begin();
    // Each step must advance at least one character, so a text of n characters has at most n
    // arguments; going past that means the walk is stuck.
    while (found.size() <= content.size()) {
        const char* bare = nextArgument(position, nullptr, 0);
        GuardedBuffer buffer(256);
        const char* next = nextArgument(position, buffer.data(), 256);
        EXPECT_EQ(text.offsetOf(next), text.offsetOf(bare));
        // A null result ends the walk, and then nothing, not even a NUL, may have been written to
        // the buffer.
        if (next == nullptr) {
            EXPECT_TRUE(buffer.untouched());
            return found;
        }
        EXPECT_TRUE(buffer.guardsIntact());
        EXPECT_GT(next, position);
        found.push_back(buffer.text());
        position = next;
    }
    ADD_FAILURE() << "the walk does not end";
    return found;
}

TEST(NextArgument, Walks) {
    using Strings = std::vector<std::string>;
    struct ArgumentCase {
        std::string text;
        Strings arguments;
    };
    // A quoted argument loses its quotes and may hold spaces, breaks and '|'. Its closing quote
    // also ends it, so "b c"d is two arguments. An opening quote with no closing one, or a quote
    // inside an unquoted word, stays as ordinary text. An empty "" pair, or an unquoted '<', '>'
    // or '|', ends the whole walk rather than one argument.
    const ArgumentCase cases[] = {
        {"prog.exe @5 -L=abc", {"prog.exe", "@5", "-L=abc"}},
        {"\"C:\\a b\\x.exe\" \"-L=x y\" #", {"C:\\a b\\x.exe", "-L=x y", "#"}},
        {"prog a  \"b c\"d e", {"prog", "a", "b c", "d", "e"}},
        {"x \"a\"b c", {"x", "a", "b", "c"}},
        {"\"abc def", {"\"abc", "def"}},
        {"p a\"b c\"", {"p", "a\"b", "c\""}},
        {"p \"a\r\nb\"", {"p", "a\r\nb"}},
        {"a\tb\r\nc", {"a", "b", "c"}},
        {" \t\r\n a \r\n", {"a"}},
        {"a \"\" b", {"a"}},
        {"p \"a\" \"\" b", {"p", "a"}},
        {"a<b c", {"a"}},
        {"p >x", {"p"}},
        {"p a>b", {"p", "a"}},
        {"\"\" x", {}},
        {"   ", {}},
        {"", {}},
        {"p \"a|b\"", {"p", "a|b"}},
        {"x |y", {"x"}},
        {"\"abc def \"ghi", {"abc def ", "ghi"}},
        {"p //x", {"p", "//x"}},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(shown(c.text));
        EXPECT_EQ(arguments(c.text), c.arguments);
    }
}

// An argument that does not fit is never cut: the buffer gets an empty text
// (or nothing when it has no room at all) and the walk still moves past it.
TEST(NextArgument, BufferSize) {
    struct SizeCase {
        std::string text;
        std::string argument;
        long offset;
    };
    const SizeCase cases[] = {
        {"abc x", "abc", 3},
        {"abcd x", "abcd", 4},
        {"abcde x", "abcde", 5},
        {"\"abc\" x", "abc", 5},
        {"\"abcd\" x", "abcd", 6},
        {"\"a cde\" x", "a cde", 7},
    };
    // The copy is made only when the argument is shorter than the size, leaving room for the NUL,
    // so "abcd" needs 5 bytes and gets an empty text from size 4. The position never depends on
    // the buffer; after a quoted argument it is just past the closing quote.
    for (const uint32_t size : {0u, 1u, 4u}) {
        for (const SizeCase& c : cases) {
            SCOPED_TRACE(shown(c.text) + " size " + std::to_string(size));
            const Text text(c.text);
            GuardedBuffer buffer(size);
            const char* next = nextArgument(text.begin(), buffer.data(), size);
            EXPECT_EQ(text.offsetOf(next), c.offset);
            EXPECT_EQ(next, nextArgument(text.begin(), nullptr, 0));
            if (size == 0) {
                EXPECT_TRUE(buffer.untouched());
                continue;
            }
            EXPECT_TRUE(buffer.guardsIntact());
            EXPECT_EQ(buffer.text(), c.argument.size() < size ? c.argument : "");
        }
    }
}

// At 256 bytes the limit is exact: 255 characters plus the NUL fit, 256 characters give an empty
// text, and either way the position is the end of the argument.
TEST(NextArgument, LongArgumentAgainstFullBuffer) {
    for (const std::size_t length : {std::size_t{255}, std::size_t{256}}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        const std::string argument(length, 'a');
        const Text text(argument + " b");
        GuardedBuffer buffer(256);
        const char* next = nextArgument(text.begin(), buffer.data(), 256);
        EXPECT_TRUE(buffer.guardsIntact());
        EXPECT_EQ(buffer.text(), length < 256 ? argument : "");
        EXPECT_EQ(text.offsetOf(next), static_cast<long>(length));
    }
}

}  // namespace
