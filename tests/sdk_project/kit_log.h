// Shared by the kit-built libraries: appends a line to kit.log in the current
// folder, which the test sets to the game's own folder.
#pragma once

#include <stdio.h>

inline void kitLog(const char* what, const char* detail = "") {
    FILE* log = fopen("kit.log", "a");
    if (log == nullptr) return;
    fprintf(log, "%s%s\n", what, detail);
    fclose(log);
}
