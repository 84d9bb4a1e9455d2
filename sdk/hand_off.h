// The contract between game.exe and the optional hand-off library eh.dll: its
// export runCode takes the launcher's main routine, runs it once on the
// calling thread and returns after it. What it does around the routine (a
// crash guard, a splash screen, ...) is its own affair.
#pragma once

#include "calling.h"  // beside this file: the kit needs no include path of its own

using HandOffRoutine = void(GAME_C_CALL*)();
using RunCode = void(GAME_C_CALL*)(HandOffRoutine routine);

extern "C" GAME_SDK_API void GAME_C_CALL runCode(HandOffRoutine routine);
