// The contract with the optional hand-off library eh.dll: its export runCode
// takes the launcher's main routine, runs it once and returns after it.
#pragma once

#include "launcher/game.h"

using HandOffRoutine = void(GAME_C_CALL*)();
using RunCode = void(GAME_C_CALL*)(HandOffRoutine routine);

constexpr char HandOffLibraryName[] = "eh.dll";
constexpr char RunCodeExportName[] = "runCode";
