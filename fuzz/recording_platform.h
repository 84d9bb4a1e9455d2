// A recording stand-in for the platform functions and the game library that
// the main routine calls, for the fuzz targets: no test framework, every heap
// block tracked, allocation failures chosen per call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct RecordingPlatform {
    // Configuration.
    const char* commandLine = nullptr;
    uint32_t failingAllocations = 0;  // bit i set: HeapAlloc call number i (from 0) fails
    bool gameCreated = true;          // runGame yields a game

    // What was seen.
    uint32_t allocations = 0;
    std::map<const void*, std::size_t> liveBlocks;  // block -> size
    std::vector<std::string> faults;                // any call the launcher should not have made
    std::vector<int32_t> runModes;                  // one per runGame call
    std::vector<std::string> optionTexts;           // one per setOptionL call
    int gameCalls = 0;                              // isRunning, step and release
    int messageBoxes = 0;
};

// A fresh platform for one run; blocks a faulty run left behind are freed
// first, so that only the launcher's leaks are reported as its own.
RecordingPlatform& resetRecordingPlatform();
