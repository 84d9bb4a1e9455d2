// The process entry point of game.exe: no run-time start-up comes before it,
// and it ends the process itself with exit code 0 whatever happened.
#include "launcher/platform.h"
#include "launcher/startup.h"

extern "C" ENTRY_POINT_STACK_ALIGNMENT void __stdcall entry() {
    runLauncher();
    ExitProcess(0);
}
