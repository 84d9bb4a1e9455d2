// Command lines at the edges: the longest the system hands a process and
// beyond, arguments around the 256-byte buffer, unclosed quotes and every
// byte value, through the real option walk and scanners.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher/launcher.h"
#include "launcher/platform.h"
#include "scanner/scanner.h"
#include "tests/fake_platform.h"
#include "tests/option_walk_fixture.h"
#include "tests/test_text.h"

namespace {

// Windows hands a process at most 32767 characters with the terminating NUL.
constexpr std::size_t LongestCommandLine = 32766;

using Limits = OptionWalkTest;

// `head`, then copies of `filler` (cut to fit), then `tail`: exactly `length` characters.
std::string padded(const std::string& head, const std::string& filler, const std::string& tail,
                   std::size_t length) {
    std::string line = head;
    while (line.size() + tail.size() < length) line += filler;
    line.resize(length - tail.size());
    return line + tail;
}

std::string shown(const std::string& text) {
    return text.size() > 60 ? text.substr(0, 40) + "... (" + std::to_string(text.size()) + " characters)" : text;
}

TEST_F(Limits, LongestCommandLinesAreReadToTheirLastCharacter) {
    struct LineCase {
        std::string commandLine;
        int32_t runMode;
        std::optional<std::string> optionL;
    };
    const std::size_t lengths[] = {LongestCommandLine, LongestCommandLine + 1, 65536, 1 << 20};
    for (const std::size_t length : lengths) {
        const LineCase cases[] = {
            // Many short options; the last ones decide.
            {padded("game.exe", " @1 # -L=x -w", " @7 -L=end", length), 7, "end"},
            // One program path the whole length: no options at all.
            {padded("C:\\", "games\\", "game.exe", length), 0, std::nullopt},
            // One quoted argument far too long for the buffer, then an option.
            {padded("game.exe \"-L=", "a b ", "\" @3", length), 3, std::nullopt},
            // An unclosed quote at the very start: the whole rest is looked
            // through for its closing quote before it reads as a bare word.
            {padded("\"game.exe", " @1 -L=x", " @5 -L=last", length), 5, "last"},
        };
        for (const LineCase& c : cases) {
            SCOPED_TRACE(shown(c.commandLine));
            ASSERT_EQ(c.commandLine.size(), length);
            const Collected collected = collect(c.commandLine);
            EXPECT_EQ(collected.runMode, c.runMode);
            EXPECT_EQ(collected.optionL, c.optionL);
        }
    }
}

// 255 characters and the NUL fill the buffer; one more and the argument is
// skipped whole, quoted or bare, and the walk goes on after it.
TEST_F(Limits, ArgumentsAroundTheBufferSize) {
    for (const std::size_t length : {std::size_t{254}, std::size_t{255}, std::size_t{256}, std::size_t{5000}}) {
        const bool fits = length < ArgumentBufferSize;
        const std::string text = "-L=" + std::string(length - 3, 't');
        const std::string mode = "@" + std::string(length - 2, '0') + "9";
        const std::string path = std::string(length, 'p');
        for (const bool quoted : {false, true}) {
            const auto argument = [quoted](const std::string& a) { return quoted ? "\"" + a + "\"" : a; };
            SCOPED_TRACE(std::to_string(length) + (quoted ? " characters, quoted" : " characters, bare"));

            Collected collected = collect("game.exe -L=before " + argument(text) + " @3");
            EXPECT_EQ(collected.runMode, 3);
            EXPECT_EQ(collected.optionL, fits ? text.substr(3) : "before");

            collected = collect("game.exe @4 " + argument(mode) + " -L=after");
            EXPECT_EQ(collected.runMode, fits ? 9 : 4);
            EXPECT_EQ(collected.optionL, "after");

            // The program path is stepped over at any length.
            collected = collect(argument(path) + " @6");
            EXPECT_EQ(collected.runMode, 6);
        }
    }
}

TEST_F(Limits, UnclosedQuotes) {
    struct QuoteCase {
        std::string commandLine;
        int32_t runMode;
        std::optional<std::string> optionL;
    };
    const QuoteCase cases[] = {
        {"\"", 0, std::nullopt},
        {"\"game.exe @5 -L=x", 5, "x"},        // the program path is "game.exe with its quote
        {"\"game.exe \"@5 -L=x", 5, "x"},      // the second quote closes the first
        {"game.exe \"-L=abc", 0, std::nullopt},  // a quote then starts the argument: no option
        {"game.exe @2 \"@5", 2, std::nullopt},
        {"game.exe -L=a\"b @3", 3, "a\"b"},     // inside a bare argument a quote is ordinary
        {"game.exe @1 \"" + std::string(300, 'q') + " @4", 4, std::nullopt},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE(shown(c.commandLine));
        const Collected collected = collect(c.commandLine);
        EXPECT_EQ(collected.runMode, c.runMode);
        EXPECT_EQ(collected.optionL, c.optionL);
    }
}

// Every byte value 1-255 in a bare "-L=" text: only white space and "<>|"
// end it, and a byte above 127 is an ordinary character, never a negative one.
TEST_F(Limits, EveryByteValueInABareArgument) {
    for (int value = 1; value <= 255; ++value) {
        const char c = static_cast<char>(value);
        SCOPED_TRACE("byte " + std::to_string(value));
        const Collected collected = collect(std::string("game.exe -L=a") + c + "b @3");
        const bool white = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        const bool endsTheList = c == '<' || c == '>' || c == '|';
        EXPECT_EQ(collected.runMode, endsTheList ? 0 : 3);
        EXPECT_EQ(collected.optionL, white || endsTheList ? "a" : std::string("a") + c + "b");
    }
}

// Inside quotes every byte but the quote itself is kept as it is, line
// breaks, "<>|" and bytes above 127 included.
TEST_F(Limits, EveryByteValueInAQuotedArgument) {
    std::string low;
    std::string high;
    for (int value = 1; value <= 255; ++value) {
        if (value == '"') continue;
        (value < 128 ? low : high) += static_cast<char>(value);
    }
    for (const std::string& bytes : {low, high}) {
        SCOPED_TRACE(std::to_string(bytes.size()) + " bytes from " + std::to_string(static_cast<unsigned char>(bytes[0])));
        const Collected collected = collect("game.exe \"-L=" + bytes + "\" @3");
        EXPECT_EQ(collected.runMode, 3);
        EXPECT_EQ(collected.optionL, bytes);
    }
}

// The scanners on every byte value: only the four white-space characters are
// skipped, only digits extend a number, only "<>|", white space and NUL end
// a word.
TEST(LimitsScanner, EveryByteValue) {
    for (int value = 1; value <= 255; ++value) {
        const char c = static_cast<char>(value);
        SCOPED_TRACE("byte " + std::to_string(value));
        const bool white = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = decimal || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');

        const Text alone(std::string(1, c));
        EXPECT_EQ(alone.offsetOf(skipSpace(alone.begin(), true)), white ? 1 : 0);

        WordSpan word;
        word.delimiters = "<>|";
        const bool endsWord = white || c == '<' || c == '>' || c == '|';
        EXPECT_EQ(alone.offsetOf(readWord(alone.begin(), word, false)), endsWord ? -1 : 1);

        const Text afterDigit(std::string("1") + c);
        int32_t number = 0;
        EXPECT_EQ(afterDigit.offsetOf(readInt(afterDigit.begin(), number, false)), decimal ? 2 : 1);
        EXPECT_EQ(number, decimal ? 10 + (c - '0') : 1);

        const Text afterPrefix(std::string("0x") + c);
        uint32_t hexValue = 0;
        EXPECT_EQ(afterPrefix.offsetOf(readHex(afterPrefix.begin(), hexValue, false)), hex ? 3 : -1);
    }
}

}  // namespace
