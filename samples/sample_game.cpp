// A sample Main.dll for trying the launcher: it reports what it received and
// takes a few steps, writing everything to sample-game.log beside the
// executable, the way a real game library keeps its own log.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

namespace {

constexpr int StepCount = 3;

void logLine(const char* format, ...) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
    if (length + sizeof "sample-game.log" > MAX_PATH) return;
    memcpy(path + length, "sample-game.log", sizeof "sample-game.log");

    FILE* log = fopen(path, "a");
    if (log == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(log, format, arguments);
    va_end(arguments);
    fputc('\n', log);
    fclose(log);
}

class SampleGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override {
        logLine("release: done after %d steps", steps_);
        delete this;
    }
    void reservedSlot3() override {}
    void setOptionL(const char* text) override { logLine("setOptionL: \"%s\"", text); }
    bool isRunning() override { return steps_ < StepCount; }
    void reservedSlot6() override {}
    void step() override { logLine("step %d", ++steps_); }

private:
    int steps_ = 0;
};

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    if (runMode < 0) {
        logLine("runGame: run mode %ld is not supported", static_cast<long>(runMode));
        return nullptr;
    }
    logLine("runGame: run mode %ld", static_cast<long>(runMode));
    return new SampleGame;
}
