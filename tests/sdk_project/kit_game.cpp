// A Main.dll written against the kit alone: logs each call from the launcher
// and asks for two steps.
#define GAME_SDK_EXPORTS
#include "game_library.h"

#include <stdio.h>

#include "kit_log.h"

namespace {

class KitGame final : public Game {
public:
    void reservedSlot1() override { kitLog("wrong slot 1"); }
    void release() override {
        kitLog("release");
        delete this;
    }
    void reservedSlot3() override { kitLog("wrong slot 3"); }
    void setOptionL(const char* text) override { kitLog("setOptionL ", text); }
    bool isRunning() override { return steps_ < 2; }
    void reservedSlot6() override { kitLog("wrong slot 6"); }
    void step() override {
        char number[16];
        snprintf(number, sizeof number, "%d", ++steps_);
        kitLog("step ", number);
    }

private:
    int steps_ = 0;
};

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    char number[16];
    snprintf(number, sizeof number, "%ld", static_cast<long>(runMode));
    kitLog("runGame ", number);
    return new KitGame;
}
