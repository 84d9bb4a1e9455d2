// A dbghelp.dll whose minidump stalls, as an antivirus scanning the new file,
// a hook on memory reads or a slow disk can make the system's stall: put in
// the test prefix's system folder for one run, it logs the start of the
// stall, waits STALL_SECONDS (30 by default) and logs its end.
#include "tests/wine/fixture_log.h"

extern "C" BOOL WINAPI MiniDumpWriteDump(void*, DWORD, void*, int, const void*, const void*, const void*) {
    fixtureLog("the minidump stalls");
    Sleep(static_cast<DWORD>(environmentNumber("STALL_SECONDS", 30)) * 1000);
    fixtureLog("the minidump's stall is over");
    return FALSE;
}

extern "C" DWORD WINAPI SymGetOptions() { return 0; }

extern "C" DWORD WINAPI SymSetOptions(DWORD options) { return options; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
