// A recording eh.dll. With RECORD_RUN_CODE its runCode logs that it runs the
// routine once and returns; without it the library has no runCode at all.
#define GAME_SDK_EXPORTS
#include "sdk/hand_off.h"

#include "tests/wine/fixture_log.h"

#if defined(RECORD_RUN_CODE)
extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine) {
    fixtureLog("runCode enter");
    routine();
    fixtureLog("runCode return");
}
#else
extern "C" __declspec(dllexport) void GAME_C_CALL otherCode(HandOffRoutine) {
    fixtureLog("FAULT otherCode");
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        char path[MAX_PATH];
        GetModuleFileNameA(instance, path, sizeof path);
        fixtureLog("eh.dll attach %s", path);
    } else if (reason == DLL_PROCESS_DETACH) {
        // A null `reserved` means FreeLibrary, not the end of the process.
        fixtureLog("eh.dll detach %s apartment %s", reserved == nullptr ? "FreeLibrary" : "exit",
                   apartmentName());
    }
    return TRUE;
}
