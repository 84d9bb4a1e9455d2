// A DLL planted beside the game and its crash handler under a system DLL's
// name (version.dll, winmm.dll, ...), as a mod loader or a stray install
// leaves one: it logs which program loaded it.
#include "tests/wine/fixture_log.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == 1) {  // DLL_PROCESS_ATTACH
        WCHAR program[MAX_PATH];
        WCHAR library[MAX_PATH];
        char programText[3 * MAX_PATH];
        char libraryText[3 * MAX_PATH];
        if (GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) program[0] = 0;
        if (GetModuleFileNameW(self, library, MAX_PATH) == 0) library[0] = 0;
        toUtf8(program, programText, sizeof programText);
        toUtf8(library, libraryText, sizeof libraryText);
        fixtureLog("planted library %s loaded by %s", libraryText, programText);
    }
    return TRUE;
}
