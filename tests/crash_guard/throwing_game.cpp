// A test Main.dll built with MinGW-w64 and its C++ run-time (linked in
// statically) that routes std::terminate into the crash guard and then lets
// a C++ exception escape from its first step (THROW_KIND=escape) or calls
// abort (THROW_KIND=abort). Without the route the process would end with
// exit code 3 and no report.
#include <cstdlib>
#include <stdexcept>
#include <string>

#define GAME_SDK_EXPORTS
#include "sdk/crash_guard.h"
#include "sdk/game_library.h"

namespace {

const char* throwKind() {
    const char* kind = std::getenv("THROW_KIND");
    return kind != nullptr ? kind : "escape";
}

class ThrowingGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override {}
    void reservedSlot3() override {}
    void setOptionL(const char*) override {}
    bool isRunning() override { return true; }
    void reservedSlot6() override {}
    void step() override;
};

ThrowingGame theGame;

}  // namespace

// Outside the anonymous namespace, so that a report names it plainly.
__attribute__((noinline)) void throwOutOfStep() {
    if (std::string(throwKind()) == "abort") std::abort();
    throw std::runtime_error("nothing catches this");
}

void ThrowingGame::step() { throwOutOfStep(); }

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t) {
    if (std::getenv("THROW_UNROUTED") == nullptr) routeTerminateToCrashGuard();
    // Notes for the report: the last value of a key counts, an empty one
    // removes it, a long one is cut.
    crashGuardNote("level", "1-1");
    crashGuardNote("channel", "beta");
    crashGuardNote("level", "3-2");
    crashGuardNote("scratch", "gone");
    crashGuardNote("scratch", "");
    crashGuardNote("long", std::string(300, 'x').c_str());
    return &theGame;
}
