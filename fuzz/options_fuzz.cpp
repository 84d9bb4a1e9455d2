// Fuzz target for the option walk: collectLaunchOptions and createGame on
// arbitrary command lines, with heap failures chosen by the input, checked
// against a second, deliberately plain reading of the same text.
//
// Input layout:
//   byte 0      bit 0: runGame yields no game
//   bytes 1, 2  heap failures: bit i (byte 1 first, low bit first) makes the
//               i-th HeapAlloc of a run fail; later ones succeed
//   then        the command line, up to its first NUL
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/recording_platform.h"
#include "launcher/launcher.h"
#include "launcher/platform.h"

namespace {

// ------------------------------------------------ the plain second reading
// Written from the rules of the command line, not from the scanner: split
// into arguments, then apply them one by one.

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool endsTheList(char c) { return c == '<' || c == '>' || c == '|'; }

std::vector<std::string> splitArguments(const std::string& line) {
    std::vector<std::string> arguments;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && isWhite(line[at])) ++at;
        if (at == line.size()) return arguments;
        if (line[at] == '"') {
            const std::size_t closing = line.find('"', at + 1);
            if (closing == at + 1) return arguments;  // "" ends the list
            if (closing != std::string::npos) {
                arguments.push_back(line.substr(at + 1, closing - at - 1));
                at = closing + 1;
                continue;
            }
            // With no closing quote the quote is an ordinary character.
        }
        if (endsTheList(line[at])) return arguments;
        std::size_t end = at;
        while (end < line.size() && !isWhite(line[end]) && !endsTheList(line[end])) ++end;
        arguments.push_back(line.substr(at, end - at));
        at = end;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The run mode of an "@" argument: "0x" hex or optionally negative decimal
// after any white space, wrapping modulo 2^32; 1 when no number stands there.
int32_t runModeOf(const std::string& afterAt) {
    std::size_t at = 0;
    while (at < afterAt.size() && isWhite(afterAt[at])) ++at;
    uint32_t value = 0;
    if (afterAt.compare(at, 2, "0x") == 0 && at + 2 < afterAt.size() && hexValue(afterAt[at + 2]) >= 0) {
        for (at += 2; at < afterAt.size() && hexValue(afterAt[at]) >= 0; ++at) {
            value = value * 16 + static_cast<uint32_t>(hexValue(afterAt[at]));
        }
        return static_cast<int32_t>(value);
    }
    const bool negative = at < afterAt.size() && afterAt[at] == '-';
    if (negative) ++at;
    if (at == afterAt.size() || afterAt[at] < '0' || afterAt[at] > '9') return 1;
    for (; at < afterAt.size() && afterAt[at] >= '0' && afterAt[at] <= '9'; ++at) {
        value = value * 10 + static_cast<uint32_t>(afterAt[at] - '0');
    }
    return static_cast<int32_t>(negative ? 0 - value : value);
}

struct Expected {
    int32_t runMode = 0;
    bool hasText = false;
    std::string text;
};

Expected readPlainly(const std::string& commandLine, uint32_t failingAllocations) {
    Expected expected;
    const std::vector<std::string> arguments = splitArguments(commandLine);
    uint32_t allocation = 0;
    for (std::size_t i = 1; i < arguments.size(); ++i) {  // the program path is no option
        const std::string& argument = arguments[i];
        if (argument.size() >= ArgumentBufferSize) continue;  // too long: skipped whole
        if (argument[0] == '@') {
            expected.runMode = runModeOf(argument.substr(1));
        } else if (argument[0] == '#') {
            expected.runMode = 2;
        } else if (argument.compare(0, 3, "-L=") == 0) {
            // Each "-L=" takes one block; when the heap fails the text is
            // dropped, the earlier one with it.
            const bool fails = allocation < 32 && (failingAllocations >> allocation & 1u) != 0;
            ++allocation;
            expected.hasText = !fails;
            expected.text = fails ? std::string() : argument.substr(3);
        }
    }
    return expected;
}

// ------------------------------------------------ the launcher under test

void checkNoFaults(const RecordingPlatform& platform) {
    for (const std::string& fault : platform.faults) std::fprintf(stderr, "fault: %s\n", fault.c_str());
    FUZZ_CHECK(platform.faults.empty());
    FUZZ_CHECK(platform.liveBlocks.empty());  // every block freed, exactly once
}

void checkCollect(const char* commandLine, uint32_t failingAllocations, const Expected& expected) {
    RecordingPlatform& platform = resetRecordingPlatform();
    platform.failingAllocations = failingAllocations;
    LaunchOptions options = collectLaunchOptions(commandLine);
    FUZZ_CHECK(options.runMode == expected.runMode);
    FUZZ_CHECK((options.optionL != nullptr) == expected.hasText);
    if (options.optionL != nullptr) {
        FUZZ_CHECK(platform.liveBlocks.size() == 1 && platform.liveBlocks.count(options.optionL) == 1);
        FUZZ_CHECK(platform.liveBlocks[options.optionL] == expected.text.size() + 1);
        FUZZ_CHECK(options.optionL == expected.text);
        HeapFree(GetProcessHeap(), 0, options.optionL);
    }
    checkNoFaults(platform);
}

void checkGameMain(const char* commandLine, uint32_t failingAllocations, bool gameCreated,
                   const Expected& expected) {
    RecordingPlatform& platform = resetRecordingPlatform();
    platform.commandLine = commandLine;
    platform.failingAllocations = failingAllocations;
    platform.gameCreated = gameCreated;
    gameMain();
    FUZZ_CHECK(platform.runModes == std::vector<int32_t>{expected.runMode});
    const std::vector<std::string> handedOver =
        gameCreated && expected.hasText ? std::vector<std::string>{expected.text} : std::vector<std::string>{};
    FUZZ_CHECK(platform.optionTexts == handedOver);
    FUZZ_CHECK(platform.gameCalls == (gameCreated ? 2 : 0));  // isRunning answers no at once, then release
    FUZZ_CHECK(platform.messageBoxes == (gameCreated ? 0 : 1));
    checkNoFaults(platform);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool gameCreated = (data[0] & 1) == 0;
    const uint32_t failingAllocations = data[1] | static_cast<uint32_t>(data[2]) << 8;

    // Exactly as long as the text, so a read past its NUL is reported.
    const std::size_t length = size - 3;
    std::unique_ptr<char[]> commandLine(new char[length + 1]);
    std::memcpy(commandLine.get(), data + 3, length);
    commandLine[length] = '\0';

    const Expected expected = readPlainly(commandLine.get(), failingAllocations);
    checkCollect(commandLine.get(), failingAllocations, expected);
    checkGameMain(commandLine.get(), failingAllocations, gameCreated, expected);
    resetRecordingPlatform();
    return 0;
}
