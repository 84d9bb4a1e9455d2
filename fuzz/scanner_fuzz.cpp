// Fuzz target for the text scanners: every reader on arbitrary text, checked
// against what the scanner promises, not only for crashes.
//
// Input layout:
//   byte 0      bit 0: comments on; bit 1: readLine skips blank lines
//   byte 1      buffer size in bytes for readLine and nextArgument (0 included)
//   bytes 2, 3  open and close characters for blocks (a NUL skips the block readers)
//   byte 4      number of word delimiters, modulo 4 (0: no delimiter set)
//   then        the delimiters, then the text
// The text ends at its first NUL and sits in a block of exactly its size, so
// AddressSanitizer reports any read past the terminating NUL. Buffers are
// blocks of exactly their size, poisoned, so a write past one is reported and
// a byte written where none should be shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "scanner/scanner.h"

namespace {

constexpr unsigned char Poison = 0x55;

// Readers are started from a handful of positions spread over the text, so
// that the cost of one input stays linear in its length.
constexpr std::size_t StartPositions = 16;

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

struct PoisonedBuffer {
    explicit PoisonedBuffer(uint32_t size) : size(size), bytes(new char[size == 0 ? 1 : size]) {
        std::memset(bytes.get(), Poison, size);
    }
    // The NUL-terminated text in the buffer, checked to end inside it with
    // every byte after its NUL untouched.
    std::string text() const {
        const std::size_t length = strnlen(bytes.get(), size);
        FUZZ_CHECK(length < size);
        for (std::size_t i = length + 1; i < size; ++i) FUZZ_CHECK(static_cast<unsigned char>(bytes[i]) == Poison);
        return std::string(bytes.get(), length);
    }
    bool untouched() const {
        for (std::size_t i = 0; i < size; ++i) {
            if (static_cast<unsigned char>(bytes[i]) != Poison) return false;
        }
        return true;
    }
    void repoison() { std::memset(bytes.get(), Poison, size); }

    uint32_t size;
    std::unique_ptr<char[]> bytes;
};

class ScannerRun {
public:
    ScannerRun(const uint8_t* data, std::size_t size) : buffer_(0) {
        flags_ = data[0];
        buffer_ = PoisonedBuffer(data[1]);
        open_ = static_cast<char>(data[2]);
        close_ = static_cast<char>(data[3]);
        const std::size_t delimiterCount = data[4] % 4;
        std::size_t offset = 5;
        if (delimiterCount > 0 && offset + delimiterCount <= size) {
            delimiters_.assign(reinterpret_cast<const char*>(data + offset), delimiterCount);
            offset += delimiterCount;
            delimiters_ = delimiters_.c_str();  // up to an embedded NUL
            hasDelimiters_ = !delimiters_.empty();
        }
        const std::size_t length = size - offset;
        text_.reset(new char[length + 1]);
        std::memcpy(text_.get(), data + offset, length);
        text_[length] = '\0';
        begin_ = text_.get();
        end_ = begin_ + std::strlen(begin_);
    }

    void run() {
        for (std::size_t i = 0; i < StartPositions; ++i) {
            const char* start = begin_ + static_cast<std::size_t>(end_ - begin_) * i / StartPositions;
            checkSkipSpace(start);
            checkNumbers(start);
            checkWord(start);
            if (open_ != '\0' && close_ != '\0') checkBlock(start);
        }
        FUZZ_CHECK(readLine(nullptr, buffer_.bytes.get(), buffer_.size, skipBlankLines()) == nullptr);
        FUZZ_CHECK(buffer_.untouched());
        walkLines();
        walkArguments();
    }

private:
    bool comments() const { return (flags_ & 1) != 0; }
    bool skipBlankLines() const { return (flags_ & 2) != 0; }
    bool within(const char* position) const { return position >= begin_ && position <= end_; }
    bool isDelimiter(char c) const { return hasDelimiters_ && delimiters_.find(c) != std::string::npos; }

    void checkSkipSpace(const char* start) {
        const char* after = skipSpace(start, comments());
        FUZZ_CHECK(within(after) && after >= start);
        FUZZ_CHECK(!isWhite(*after));
        FUZZ_CHECK(!comments() || after[0] != '/' || after[1] != '/');
        if (!comments()) {
            for (const char* p = start; p < after; ++p) FUZZ_CHECK(isWhite(*p));
        }
    }

    void checkNumbers(const char* start) {
        uint32_t hex = 0xDEADBEEF;
        const char* afterHex = readHex(start, hex, comments());
        if (afterHex == nullptr) {
            FUZZ_CHECK(hex == 0xDEADBEEF);
        } else {
            FUZZ_CHECK(within(afterHex) && afterHex > start);
        }
        int32_t number = 0x5A5A5A5A;
        const char* afterInt = readInt(start, number, comments());
        if (afterInt == nullptr) {
            FUZZ_CHECK(number == 0x5A5A5A5A);
        } else {
            FUZZ_CHECK(within(afterInt) && afterInt > start);
            // A hexadecimal number reads the same through either reader.
            if (afterHex != nullptr) FUZZ_CHECK(afterInt == afterHex && static_cast<uint32_t>(number) == hex);
        }
    }

    void checkWord(const char* start) {
        WordSpan word;
        word.begin = word.end = &sentinel;
        word.delimiters = hasDelimiters_ ? delimiters_.c_str() : nullptr;
        const char* after = readWord(start, word, comments());
        if (after == nullptr) {
            FUZZ_CHECK(word.begin == &sentinel && word.end == &sentinel);
            return;
        }
        FUZZ_CHECK(within(word.begin) && word.begin >= start && word.begin < word.end && after == word.end);
        FUZZ_CHECK(within(after));
        for (const char* p = word.begin; p < word.end; ++p) FUZZ_CHECK(*p != '\0' && !isWhite(*p) && !isDelimiter(*p));
    }

    void checkBlock(const char* start) {
        const char* closing = findClosing(start, open_, close_, comments());
        if (closing != nullptr) FUZZ_CHECK(within(closing) && closing >= start && closing < end_ && *closing == close_);

        BlockSpan block;
        block.begin = block.end = &sentinel;
        block.open = open_;
        block.close = close_;
        const char* after = readBlock(start, block, comments());
        FUZZ_CHECK(block.open == open_ && block.close == close_);
        if (after == nullptr) {
            FUZZ_CHECK(block.begin == &sentinel && block.end == &sentinel);
            return;
        }
        FUZZ_CHECK(within(block.begin) && block.begin > start && block.begin <= block.end);
        FUZZ_CHECK(block.begin[-1] == open_ && *block.end == close_ && after == block.end + 1 && within(after));
    }

    // readLine from the start to the end of the text, with the buffer and
    // without one; each call moves on or stays put, and staying put ends it.
    void walkLines() {
        const char* position = begin_;
        for (std::size_t calls = 0;; ++calls) {
            FUZZ_CHECK(calls <= static_cast<std::size_t>(end_ - begin_) + 1);
            buffer_.repoison();
            const char* next = readLine(position, buffer_.bytes.get(), buffer_.size, skipBlankLines());
            const char* bufferless = readLine(position, nullptr, 0, skipBlankLines());
            FUZZ_CHECK(within(bufferless) && bufferless >= position);
            if (buffer_.size == 0) {
                FUZZ_CHECK(next == nullptr && buffer_.untouched());
                next = bufferless;
            } else {
                FUZZ_CHECK(within(next) && next >= position);
                const std::string line = buffer_.text();
                FUZZ_CHECK(line.size() <= buffer_.size - 1);
                const char* lineStart = position;
                if (skipBlankLines()) {
                    while (isLineBreak(*lineStart)) ++lineStart;
                }
                FUZZ_CHECK(line.compare(0, std::string::npos, lineStart, line.size()) == 0);
                for (char c : line) FUZZ_CHECK(!isLineBreak(c));
                // A line that fits leaves the position where the bufferless
                // call leaves it; one that fills the buffer stops after the copy.
                if (lineStart + line.size() == end_ || isLineBreak(lineStart[line.size()])) {
                    FUZZ_CHECK(next == bufferless);
                } else {
                    FUZZ_CHECK(line.size() == buffer_.size - 1 && next == lineStart + line.size());
                }
            }
            if (next == position) break;
            position = next;
        }
    }

    // nextArgument from the start until it yields nothing: each call moves
    // on, and the buffer gets the argument when it fits and an empty text when
    // it does not.
    void walkArguments() {
        PoisonedBuffer whole(static_cast<uint32_t>(end_ - begin_) + 1);
        const char* position = begin_;
        for (std::size_t calls = 0;; ++calls) {
            FUZZ_CHECK(calls <= static_cast<std::size_t>(end_ - begin_));
            buffer_.repoison();
            whole.repoison();
            const char* next = nextArgument(position, buffer_.bytes.get(), buffer_.size);
            FUZZ_CHECK(nextArgument(position, whole.bytes.get(), whole.size) == next);
            FUZZ_CHECK(nextArgument(position, nullptr, 0) == next);
            if (next == nullptr) {
                FUZZ_CHECK(buffer_.untouched());
                break;
            }
            FUZZ_CHECK(within(next) && next > position);
            const std::string argument = whole.text();
            FUZZ_CHECK(!argument.empty() && argument.size() <= static_cast<std::size_t>(next - position));
            if (buffer_.size == 0) {
                FUZZ_CHECK(buffer_.untouched());
            } else {
                const std::string copied = buffer_.text();
                FUZZ_CHECK(argument.size() < buffer_.size ? copied == argument : copied.empty());
            }
            position = next;
        }
    }

    static const char sentinel;

    uint8_t flags_ = 0;
    PoisonedBuffer buffer_;
    char open_ = '\0';
    char close_ = '\0';
    std::string delimiters_;
    bool hasDelimiters_ = false;
    std::unique_ptr<char[]> text_;
    const char* begin_ = nullptr;
    const char* end_ = nullptr;
};

const char ScannerRun::sentinel = '\0';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    ScannerRun(data, size).run();
    return 0;
}
