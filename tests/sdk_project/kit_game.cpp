// A Main.dll written against the installed kit alone: logs each call from the
// launcher and asks for two steps. It uses no run-time, so the same source
// builds in the MSVC ABI without one: the game lives in static storage,
// constructed there at run time (so its constructor, and Game's, really run).
#include "game_library.h"
#include "kit_log.h"

namespace {

class KitGame final : public Game {
public:
    explicit KitGame(int32_t runMode) : runMode_(runMode) {}

    // Construction in place, declared here since no <new> may be included.
    static void* operator new(decltype(sizeof 0), void* place) { return place; }
    static void operator delete(void*, void*) {}

    void reservedSlot1() override { kitLog("wrong slot 1"); }
    void release() override {
        kitLog("release");
        this->~KitGame();
    }
    void reservedSlot3() override { kitLog("wrong slot 3"); }
    void setOptionL(const char* text) override { kitLog("setOptionL ", text); }
    bool isRunning() override { return steps_ < 2; }
    void reservedSlot6() override { kitLog("wrong slot 6"); }
    void step() override {
        char number[12];
        kitLog("step ", kitNumber(++steps_, number));
    }
    int32_t runMode() const { return runMode_; }

private:
    int32_t runMode_;
    int steps_ = 0;
};

alignas(KitGame) unsigned char gameStorage[sizeof(KitGame)];

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    char number[12];
    KitGame* game = new (gameStorage) KitGame(runMode);
    kitLog("runGame ", kitNumber(game->runMode(), number));
    kitLog("eh.dll loaded at runGame: ", handOffLoaded());
    return game;
}

// The entry point of a library built without a run-time (in the MSVC ABI the
// link names it); with a run-time, the run-time's own entry calls it. It runs
// while game.exe is being loaded, before game.exe looks for eh.dll.
extern "C" int __stdcall DllMain(void*, unsigned long reason, void*) {
    const unsigned long processAttach = 1;  // DLL_PROCESS_ATTACH
    if (reason == processAttach) kitLog("DllMain: eh.dll loaded: ", handOffLoaded());
    return 1;
}
