// The process entry point of game.exe: no run-time start-up comes before it,
// and it ends the process itself with exit code 0 whatever happened.
#include "launcher/platform.h"
#include "launcher/startup.h"

// Windows only guarantees 4-byte stack alignment here.
extern "C" __attribute__((force_align_arg_pointer)) void __stdcall entry() {
    runLauncher();
    ExitProcess(0);
}
