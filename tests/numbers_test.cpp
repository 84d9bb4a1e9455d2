// Hexadecimal and decimal integer readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "scanner/scanner.h"
#include "tests/test_text.h"

namespace {

// Quoted and escaped, so a case made only of white space or breaks can still be told apart in the
// trace.
std::string shown(const std::string& text) {
    return testing::PrintToString(text);
}

// Values no successful read in these tables produces, to see that a failing
// reader leaves its out-value alone.
constexpr int32_t IntSentinel = 0x5A5A5A5A;
constexpr uint32_t HexSentinel = 0xA5A5A5A5u;

// Expected result of one readInt call; value only matters when offset marks a successful read.
struct IntCase {
    std::string text;
    bool comments;
    int32_t value;
    long offset;  // -1: nothing read
};

// value starts at IntSentinel, so a refused read must leave it exactly as it was.
void checkInts(const IntCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const IntCase& c = cases[i];
        SCOPED_TRACE(shown(c.text) + (c.comments ? " with comments" : ""));
        const Text text(c.text);
        int32_t value = IntSentinel;
        EXPECT_EQ(text.offsetOf(readInt(text.begin(), value, c.comments)), c.offset);
        EXPECT_EQ(value, c.offset < 0 ? IntSentinel : c.value);
    }
}

// Overflow wraps modulo 2^32: 2147483648 gives INT32_MIN and 4294967297 gives 1. Only a lowercase
// 0x with a hex digit and no sign switches the base, so "0X1F", "0x" and "-0x10" stop after their
// leading zero.
TEST(ReadInt, Decimal) {
    const IntCase cases[] = {
        {"12", false, 12, 2},
        {"-12", false, -12, 3},
        {"\t7", false, 7, 2},
        {"\r\n 7\r\n", false, 7, 4},
        {"007", false, 7, 3},
        {"-0", false, 0, 2},
        {"12abc", false, 12, 2},
        {"1-2", false, 1, 1},
        {"0X1F", false, 0, 1},
        {"0x", false, 0, 1},
        {"0xg", false, 0, 1},
        {"-0x10", false, 0, 2},
        {"2147483647", false, INT32_MAX, 10},
        {"2147483648", false, INT32_MIN, 10},
        {"-2147483648", false, INT32_MIN, 11},
        {"4294967295", false, -1, 10},
        {"4294967297", false, 1, 10},
    };
    checkInts(cases, std::size(cases));
}

// The 32-bit pattern is taken as signed, so 0x80000000 is INT32_MIN; extra digits push the high
// ones out, giving 0x23456789.
TEST(ReadInt, HexTakenAsSigned) {
    const IntCase cases[] = {
        {" 0x1F", false, 31, 5},
        {"0x7fffffff", false, INT32_MAX, 10},
        {"0x80000000", false, INT32_MIN, 10},
        {"0xFFFFFFFF", false, -1, 10},
        {"0x123456789", false, 0x23456789, 11},
    };
    checkInts(cases, std::size(cases));
}

// A number must begin with a digit, or with one '-' directly before a digit; '+', vertical tab and
// an unskipped comment are refused.
TEST(ReadInt, RefusesWithoutWriting) {
    const IntCase cases[] = {
        {"+5", false, 0, -1},
        {"- 5", false, 0, -1},
        {"--5", false, 0, -1},
        {"-", false, 0, -1},
        {"", false, 0, -1},
        {"  ", false, 0, -1},
        {"x1", false, 0, -1},
        {"\v1", false, 0, -1},
        {"// c\n 42", false, 0, -1},
        {"// 42", true, 0, -1},
    };
    checkInts(cases, std::size(cases));
}

// In "// c\r\n// d\n-0x1" the 11 comment characters are skipped and "-0" ends at 13; a comment
// after a number stays unread.
TEST(ReadInt, CommentsOn) {
    const IntCase cases[] = {
        {"// c\n 42", true, 42, 8},
        {"// c\r\n// d\n-0x1", true, 0, 13},
        {"// c\r\n// d\n0x1", true, 1, 14},
        {"12// c", true, 12, 2},
    };
    checkInts(cases, std::size(cases));
}

struct HexCase {
    std::string text;
    bool comments;
    uint32_t value;
    long offset;  // -1: nothing read
};

void checkHexes(const HexCase* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const HexCase& c = cases[i];
        SCOPED_TRACE(shown(c.text) + (c.comments ? " with comments" : ""));
        const Text text(c.text);
        uint32_t value = HexSentinel;
        EXPECT_EQ(text.offsetOf(readHex(text.begin(), value, c.comments)), c.offset);
        EXPECT_EQ(value, c.offset < 0 ? HexSentinel : c.value);
    }
}

// Hex digits of either case are read up to the first other character; only the last eight survive,
// so 0x0123456789abcdef yields 0x89abcdef.
TEST(ReadHex, Reads) {
    const HexCase cases[] = {
        {"0x1f", false, 0x1f, 4},
        {"0xAb", false, 0xab, 4},
        {"0x1G", false, 1, 3},
        {" 0x10", false, 16, 5},
        {"\t\r\n0x9", false, 9, 6},
        {"0x0000001F", false, 0x1f, 10},
        {"0x0123456789abcdef", false, 0x89abcdefu, 18},
        {"0xABCDEF", false, 0xabcdef, 8},
        {"0xffffffff1", false, 0xfffffff1u, 11},
        {"0x1 2", false, 1, 3},
        {"// 0x1\n0x2", true, 2, 10},
    };
    checkHexes(cases, std::size(cases));
}

// The lowercase prefix and a digit right after it are both required; a plain decimal "12" is
// refused too.
TEST(ReadHex, RefusesWithoutWriting) {
    const HexCase cases[] = {
        {"0x", false, 0, -1},
        {"x1", false, 0, -1},
        {"0X1f", false, 0, -1},
        {"-0x1", false, 0, -1},
        {"0x g", false, 0, -1},
        {"0xg", false, 0, -1},
        {"12", false, 0, -1},
        {"", false, 0, -1},
        {"// 0x1\n0x2", false, 0, -1},
    };
    checkHexes(cases, std::size(cases));
}

}  // namespace
