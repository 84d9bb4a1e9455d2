// An eh.dll written against the installed kit alone: logs around the routine
// it runs.
#include "hand_off.h"
#include "kit_log.h"

extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine) {
    kitLog("runCode enter");
    routine();
    kitLog("runCode return");
}

extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }
