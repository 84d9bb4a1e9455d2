// An overlay's or capture tool's DLL as many are written: loaded while the
// game runs, it puts its own unhandled-exception filter in place of the one
// before it (the crash guard's) and, on a crash, ends the process with the
// exception's code without passing it on.
#include "tests/wine/fixture_log.h"

struct EXCEPTION_RECORD_HEAD {
    DWORD code;
};
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD_HEAD* record;
    void* context;
};
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exception);
FIXTURE_WIN32(LPTOP_LEVEL_EXCEPTION_FILTER) SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
FIXTURE_WIN32(HANDLE) GetCurrentProcess();

namespace {

LONG WINAPI overlayFilter(EXCEPTION_POINTERS* exception) {
    fixtureLog("the overlay's filter ends the game");
    TerminateProcess(GetCurrentProcess(), exception->record->code);
    return 1;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == 1) SetUnhandledExceptionFilter(overlayFilter);  // DLL_PROCESS_ATTACH
    return TRUE;
}
