// The hanging test game's one call into sdk/crash_guard.h, kept apart: the
// header declares the few Win32 functions it needs in its own way.
#include "sdk/crash_guard.h"

void sayAlive() { crashGuardAlive(); }
