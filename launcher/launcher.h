// The main routine: launch options from the command line, the game's creation,
// its loop and the failure message.
#pragma once

#include <stdint.h>

#include "sdk/game_library.h"

// The two launch values, read from the command line afresh for each creation.
struct LaunchOptions {
    int32_t runMode;  // passed unchanged to runGame
    char* optionL;    // copy of the last "-L=" text on the process heap, or nullptr
};

// Each command-line argument is copied here in turn; a longer argument is
// skipped whole.
constexpr uint32_t ArgumentBufferSize = 256;

// Reads the launch options of `commandLine`, program path first. The caller
// owns `optionL` and frees it with HeapFree on the process heap.
LaunchOptions collectLaunchOptions(const char* commandLine);

// Creates the game from the process command line and hands it the "-L=" text;
// yields nullptr when the game library could not create it.
Game* createGame();

// Runs the whole life of one game, or shows the failure message.
void GAME_C_CALL gameMain();

extern const char FailureText[];
extern const char FailureCaption[];
