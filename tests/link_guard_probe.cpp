// Code that needs the compiler's own helpers, linked exactly as game.exe is:
// a frame over 4 KiB wants a stack probe and a 64-bit division a library
// routine. Its link must fail, which shows that nothing of the kind can reach
// game.exe without being noticed.
#include <stdint.h>

#include "launcher/platform.h"

extern "C" ENTRY_POINT_STACK_ALIGNMENT void __stdcall entry() {
    volatile char frame[8192];
    frame[0] = 1;
    volatile int64_t dividend = 1000000000000;
    volatile int64_t divisor = 7;
    ExitProcess(static_cast<unsigned>(dividend / divisor) + static_cast<unsigned>(frame[0]));
}
