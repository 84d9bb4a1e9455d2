// A dbghelp.dll planted beside game.exe, as an attacker or a stray install
// would leave it: it says so in the log when any process loads it. The crash
// guard loads the system's dbghelp.dll by its full path and never this one.
#include "tests/wine/fixture_log.h"

extern "C" __declspec(dllexport) BOOL WINAPI MiniDumpWriteDump(void*, DWORD, void*, int, const void*, const void*,
                                                                const void*) {
    fixtureLog("FAULT the planted dbghelp.dll writes the minidump");
    return FALSE;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) fixtureLog("FAULT the planted dbghelp.dll was loaded");
    return TRUE;
}
