// Start-up around the main routine: COM and the optional hand-off library.
#pragma once

#include "launcher/platform.h"

// Loads eh.dll from the executable's own folder or the system folder, never
// from the current folder or PATH. Yields nullptr when it is not there.
Win32Module loadHandOffLibrary();

// Initialises COM, runs gameMain once (inside eh.dll's runCode when that
// library is there), releases the library and uninitialises COM.
void runLauncher();
