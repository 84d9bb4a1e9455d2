// Part of the recording Main.dll: stand-ins for two of game.exe's imports,
// put in place while Main.dll attaches, before game.exe's entry point runs,
// so that the real executable meets what another system would report.
#pragma once

#include "tests/wine/fixture_platform.h"

// LoadLibraryExW refuses any flags with error 87, as a system without the
// search flags does, and passes every other call on; each call and its
// outcome go to the log.
void refuseSearchFlagsInExecutable();

// GetModuleFileNameW reports `path`, which must outlive the process, as the
// executable's own path (and cuts it as the system does); other modules are
// answered by the system.
void reportExecutablePath(const WCHAR* path);
