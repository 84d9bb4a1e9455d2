// The start-up a C run-time would give the Wine test driver, for its build
// with clang in MSVC mode, which has no run-time here: splits the command
// line into arguments, calls main and ends the process with its result.
#include "tests/wine/fixture_platform.h"

int main(int argumentCount, char** arguments);

namespace {

constexpr int MaxArguments = 8;
// The longest command line Windows hands a process, with its NUL.
constexpr size_t CommandLineSize = 32768;

char argumentText[CommandLineSize + MaxArguments];
char* argumentList[MaxArguments + 1];

// Splits at spaces and tabs outside double quotes, which are dropped. That
// is all the driver's own command line needs: no backslash rules. Arguments
// after the first MaxArguments are left out.
int splitCommandLine(const char* line) {
    char* out = argumentText;
    char* const end = argumentText + sizeof argumentText - 1;
    int count = 0;
    while (count < MaxArguments) {
        while (*line == ' ' || *line == '\t') ++line;
        if (*line == '\0') break;
        argumentList[count++] = out;
        bool quoted = false;
        for (; *line != '\0' && (quoted || (*line != ' ' && *line != '\t')); ++line) {
            if (*line == '"') {
                quoted = !quoted;
            } else if (out < end) {
                *out++ = *line;
            }
        }
        *out = '\0';
        if (out < end) ++out;
    }
    argumentList[count] = nullptr;
    return count;
}

}  // namespace

extern "C" void __stdcall consoleStart() {
    const int count = splitCommandLine(GetCommandLineA());
    ExitProcess(static_cast<UINT>(main(count, argumentList)));
}
