// The recording platform of the fuzz targets: the process heap is malloc with
// blocks of exactly the size asked for, poisoned, so that AddressSanitizer
// sees a write past a block and a byte never written shows.
#include "fuzz/recording_platform.h"

#include <cstdlib>
#include <cstring>

#include "launcher/platform.h"
#include "sdk/game_library.h"

namespace {

RecordingPlatform current;
int heapHandle;  // its address is the one process heap

constexpr unsigned char Poison = 0x55;

class RecordingGame : public Game {
public:
    void reservedSlot1() override { current.faults.push_back("reservedSlot1 called"); }
    void release() override { ++current.gameCalls; }
    void reservedSlot3() override { current.faults.push_back("reservedSlot3 called"); }
    void setOptionL(const char* text) override {
        if (current.liveBlocks.count(text) == 0) current.faults.push_back("setOptionL text not in a live block");
        current.optionTexts.push_back(text);
    }
    bool isRunning() override {
        // createGame has returned: the "-L=" copy must be gone by now.
        if (!current.liveBlocks.empty()) current.faults.push_back("heap block live when the game loop starts");
        ++current.gameCalls;
        return false;
    }
    void reservedSlot6() override { current.faults.push_back("reservedSlot6 called"); }
    void step() override { ++current.gameCalls; }
};

RecordingGame game;

}  // namespace

RecordingPlatform& resetRecordingPlatform() {
    for (auto& [block, size] : current.liveBlocks) std::free(const_cast<void*>(block));
    current = RecordingPlatform();
    return current;
}

extern "C" const char* GetCommandLineA() { return current.commandLine; }

extern "C" Win32Handle GetProcessHeap() { return &heapHandle; }

extern "C" void* HeapAlloc(Win32Handle heap, Win32Dword flags, uintptr_t bytes) {
    if (heap != &heapHandle || flags != 0) current.faults.push_back("HeapAlloc arguments");
    const uint32_t index = current.allocations++;
    if (index < 32 && (current.failingAllocations >> index & 1u) != 0) return nullptr;
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    std::memset(block, Poison, bytes);
    current.liveBlocks[block] = bytes;
    return block;
}

extern "C" Win32Bool HeapFree(Win32Handle heap, Win32Dword flags, void* block) {
    if (heap != &heapHandle || flags != 0) current.faults.push_back("HeapFree arguments");
    auto found = current.liveBlocks.find(block);
    if (found == current.liveBlocks.end()) {
        current.faults.push_back("HeapFree of a block not live");
        return 0;
    }
    std::memset(block, Poison, found->second);
    current.liveBlocks.erase(found);
    std::free(block);
    return 1;
}

extern "C" int MessageBoxA(void*, const char*, const char*, unsigned) {
    if (!current.liveBlocks.empty()) current.faults.push_back("heap block live when the message shows");
    ++current.messageBoxes;
    return 1;
}

extern "C" Game* runGame(int32_t runMode) {
    current.runModes.push_back(runMode);
    return current.gameCreated ? &game : nullptr;
}
