// Runs the option walk once over one benchmark line, for callgrind to count
// the instructions of that one call (the function measuredWalk):
//
//   valgrind --tool=callgrind --toggle-collect='measuredWalk*' count_instructions SHAPE BYTES
//
// A first walk over the same line comes before, so that the heap's own
// first-use set-up is not counted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/command_lines.h"
#include "launcher/launcher.h"
#include "launcher/platform.h"

namespace {

void walk(const char* line) {
    LaunchOptions options = collectLaunchOptions(line);
    if (options.optionL != nullptr) HeapFree(GetProcessHeap(), 0, options.optionL);
}

__attribute__((noinline)) void measuredWalk(const char* line) { walk(line); }

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount != 3) {
        std::fprintf(stderr, "usage: count_instructions typical|long_quoted|unclosed_quote BYTES\n");
        return 2;
    }
    for (const LineShape shape : AllShapes) {
        if (std::strcmp(arguments[1], shapeName(shape)) != 0) continue;
        const std::string line = makeCommandLine(shape, std::strtoul(arguments[2], nullptr, 10));
        walk(line.c_str());
        measuredWalk(line.c_str());
        return 0;
    }
    std::fprintf(stderr, "unknown shape %s\n", arguments[1]);
    return 2;
}
