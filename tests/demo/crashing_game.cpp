// A test Main.dll that crashes on purpose: its second step writes through a
// null pointer, so the example eh.dll's crash guard has something to report.
#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

namespace {

// Read at run time, so the compiler cannot see the null pointer and replace
// the write with a trap instruction of its own.
int* volatile crashTarget = nullptr;

class CrashingGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override { delete this; }
    void reservedSlot3() override {}
    void setOptionL(const char*) override {}
    bool isRunning() override { return true; }
    void reservedSlot6() override {}
    void step() override {
        if (++steps_ == 2) *crashTarget = steps_;
    }

private:
    int steps_ = 0;
};

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t) { return new CrashingGame; }
