// A dbghelp.dll that fails as the system's can, put in the test prefix's
// system folder for one run; DBGHELP_FAULT says how:
//   stall               the minidump takes STALL_SECONDS (30 by default), as
//                       an antivirus scanning the new file, a hook on memory
//                       reads or a slow disk can make it: logs its start and end
//   no-thread-info      an older dbghelp: any type but the plain minidump is
//                       refused with ERROR_INVALID_PARAMETER (after a few
//                       bytes written); the plain one logs whether its file is
//                       empty, and fails with ERROR_NOT_ENOUGH_MEMORY
#include "tests/wine/fixture_log.h"

namespace {

bool faultIs(const char* name) {
    char value[32];
    const DWORD length = GetEnvironmentVariableA("DBGHELP_FAULT", value, sizeof value);
    return length != 0 && length < sizeof value && sameText(value, name);
}

}  // namespace

extern "C" BOOL WINAPI MiniDumpWriteDump(void*, DWORD, HANDLE file, int type, const void*, const void*, const void*) {
    if (faultIs("no-thread-info")) {
        if (type != 0) {
            DWORD written = 0;
            WriteFile(file, "MDMP", 4, &written, nullptr);
            fixtureLog("the minidump type %d is refused", type);
            SetLastError(87);  // ERROR_INVALID_PARAMETER
            return FALSE;
        }
        fixtureLog("the plain minidump is asked for, its file holding %lu bytes", GetFileSize(file, nullptr));
        SetLastError(8);  // ERROR_NOT_ENOUGH_MEMORY
        return FALSE;
    }
    fixtureLog("the minidump stalls");
    Sleep(static_cast<DWORD>(environmentNumber("STALL_SECONDS", 30)) * 1000);
    fixtureLog("the minidump's stall is over");
    return FALSE;
}

extern "C" DWORD WINAPI SymGetOptions() { return 0; }

extern "C" DWORD WINAPI SymSetOptions(DWORD options) { return options; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
