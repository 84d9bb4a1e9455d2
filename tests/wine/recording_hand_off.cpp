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
        // Its own path tells the test which copy was loaded; in UTF-8, since
        // the folder name may be outside the ANSI code page. Static buffers:
        // a long path would not fit in a small stack frame.
        static WCHAR path[1100];
        static char utf8Path[2048];
        const DWORD length = GetModuleFileNameW(instance, path, sizeof path / sizeof path[0]);
        if (length == 0 || length >= sizeof path / sizeof path[0]) path[0] = L'\0';
        toUtf8(path, utf8Path, sizeof utf8Path);
        fixtureLog("eh.dll attach %s", utf8Path);
    } else if (reason == DLL_PROCESS_DETACH) {
        // A null `reserved` means FreeLibrary, not the end of the process.
        fixtureLog("eh.dll detach %s apartment %s", reserved == nullptr ? "FreeLibrary" : "exit",
                   apartmentName());
    }
    return TRUE;
}
