// A recording Main.dll: writes every call from the launcher to the test log.
// GAME_FIXTURE_FAIL=1 makes runGame yield no game; GAME_FIXTURE_STEPS sets
// how many times isRunning answers true (3 when unset); GAME_FIXTURE_WIDE_ANSWER=1
// sets the upper bytes of isRunning's return register;
// GAME_FIXTURE_REFUSE_SEARCH_FLAGS=1 makes game.exe's LoadLibraryExW refuse
// the search flags, GAME_FIXTURE_EXECUTABLE_PATH makes its GetModuleFileNameW
// report that path (import_stand_ins.h). Built with MinGW-w64 and with
// clang in MSVC mode; it needs no C run-time.
#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

#include "tests/wine/fixture_log.h"
#include "tests/wine/import_stand_ins.h"
#include "tests/wine/message_box_icon.h"

namespace {

class RecordingGame final : public Game {
public:
    void start(int steps) { steps_ = steps; }
    void reservedSlot1() override { fixtureLog("FAULT reservedSlot1"); }
    void release() override { fixtureLog("release"); }
    void reservedSlot3() override { fixtureLog("FAULT reservedSlot3"); }
    void setOptionL(const char* text) override {
        char hex[1024];
        toHex(text, hex, sizeof hex);
        fixtureLog("setOptionL [%s]", hex);
    }
    bool isRunning() override {
        const bool running = steps_ > 0;
        fixtureLog("isRunning %d", running ? 1 : 0);
        return running;
    }
    void reservedSlot6() override { fixtureLog("FAULT reservedSlot6"); }
    void step() override {
        --steps_;
        fixtureLog("step");
    }

private:
    int steps_ = 0;
};

// The launcher creates one game per process. A static object needs no heap
// and, set up at compile time, no run-time to construct it.
constinit RecordingGame theGame;

// The same slots as Game, but isRunning answers in the whole of EAX, its
// upper three bytes all ones. A bool comes back in AL alone and the rest of
// the register may hold anything, so a launcher that looked at more than AL
// would never see false. Calls go on to theGame, which logs them.
class WideAnswerGame {
public:
    virtual void GAME_MEMBER_CALL reservedSlot1() { theGame.reservedSlot1(); }
    virtual void GAME_MEMBER_CALL release() { theGame.release(); }
    virtual void GAME_MEMBER_CALL reservedSlot3() { theGame.reservedSlot3(); }
    virtual void GAME_MEMBER_CALL setOptionL(const char* text) { theGame.setOptionL(text); }
    virtual uint32_t GAME_MEMBER_CALL isRunning() { return 0xFFFFFF00u | (theGame.isRunning() ? 1u : 0u); }
    virtual void GAME_MEMBER_CALL reservedSlot6() { theGame.reservedSlot6(); }
    virtual void GAME_MEMBER_CALL step() { theGame.step(); }
};

constinit WideAnswerGame wideAnswerGame;

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    fixtureLog("runGame %ld apartment %s", static_cast<long>(runMode), apartmentName());
    if (environmentNumber("GAME_FIXTURE_FAIL", 0) != 0) {
        fixtureLog("runGame failed");
        watchMessageBoxIcon(GetCurrentThreadId());
        return nullptr;
    }
    theGame.start(environmentNumber("GAME_FIXTURE_STEPS", 3));
    if (environmentNumber("GAME_FIXTURE_WIDE_ANSWER", 0) != 0) return reinterpret_cast<Game*>(&wideAnswerGame);
    return &theGame;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (environmentNumber("GAME_FIXTURE_REFUSE_SEARCH_FLAGS", 0) != 0) refuseSearchFlagsInExecutable();
        static WCHAR path[32768];  // the longest path Windows knows, with its NUL
        constexpr DWORD pathSize = sizeof path / sizeof path[0];
        const DWORD length = GetEnvironmentVariableW(L"GAME_FIXTURE_EXECUTABLE_PATH", path, pathSize);
        if (length != 0 && length < pathSize) reportExecutablePath(path);
    }
    // At process exit the launcher has already uninitialised COM.
    if (reason == DLL_PROCESS_DETACH) fixtureLog("Main.dll detach apartment %s", apartmentName());
    return TRUE;
}
