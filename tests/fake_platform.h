// A recording stand-in for the Win32 functions and the game library that the
// main routine calls, so the real collectLaunchOptions, createGame and
// gameMain run unchanged on the host.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sdk/game_library.h"

struct MessageBoxCall {
    const void* owner;
    std::string text;
    std::string caption;
    unsigned style;
};

// What the fake platform is told to do, and what it saw. One per test.
struct FakePlatform {
    // Configuration.
    std::string commandLine;
    std::set<int> failingAllocations;  // 0-based indexes of HeapAlloc calls that fail
    bool gameCreated = true;           // runGame yields a game
    int runningSteps = 0;              // isRunning answers true this many times

    // The hand-off library eh.dll: where it is and what it exports.
    enum class HandOff { Absent, WithRunCode, WithoutRunCode } handOff = HandOff::Absent;
    bool searchFlagsUnknown = false;  // an old system: LoadLibraryExW refuses the search flags
    std::u16string moduleFileName = u"C:\\Games\\game.exe";
    uint32_t lastError = 0;  // what GetLastError answers until a call sets it

    // Record: one line per call into the heap or the game library, in order:
    // "alloc N", "free TEXT", "runGame N", "setOptionL TEXT", "isRunning",
    // "step", "release", and around them "CoInitialize", "LoadLibraryExW NAME
    // FLAGS" (the name in UTF-8), "GetProcAddress NAME", "runCode enter", "runCode return",
    // "FreeLibrary", "CoUninitialize"; faults show as "FAULT ...".
    std::vector<std::string> events;
    std::vector<MessageBoxCall> messageBoxes;
    std::map<const void*, std::size_t> liveBlocks;
    int allocations = 0;
    int commandLineReads = 0;

    bool isLiveBlock(const void* block) const { return liveBlocks.count(block) != 0; }
};

// Sets up a fresh fake for one test and tears it down; every block still live
// at that point is freed so leaks show as failures, not as sanitizer noise.
FakePlatform& resetFakePlatform();
void releaseLeftoverBlocks();
FakePlatform& fakePlatform();
