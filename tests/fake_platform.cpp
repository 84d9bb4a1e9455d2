// The recording fake of the launcher's platform and of Main.dll's runGame.
#include "tests/fake_platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "launcher/platform.h"

namespace {

std::unique_ptr<FakePlatform> current;
int heapHandle;  // its address is the one process heap

constexpr unsigned char Poison = 0x55;

class RecordingGame : public Game {
public:
    void reservedSlot1() override { fault("reservedSlot1"); }
    void release() override {
        record("release");
        released_ = true;
    }
    void reservedSlot3() override { fault("reservedSlot3"); }
    void setOptionL(const char* text) override {
        // The text must come from a block the launcher still owns.
        if (!current->isLiveBlock(text)) fault("setOptionL text not in a live heap block");
        record("setOptionL " + std::string(text));
    }
    bool isRunning() override {
        record("isRunning");
        if (current->runningSteps <= 0) return false;
        --current->runningSteps;
        return true;
    }
    void reservedSlot6() override { fault("reservedSlot6"); }
    void step() override { record("step"); }

    void reset() { released_ = false; }

private:
    void record(const std::string& event) {
        if (released_) fault(event + " after release");
        current->events.push_back(event);
    }
    void fault(const std::string& what) { current->events.push_back("FAULT " + what); }

    bool released_ = false;
};

RecordingGame game;

}  // namespace

FakePlatform& resetFakePlatform() {
    current = std::make_unique<FakePlatform>();
    game.reset();
    return *current;
}

FakePlatform& fakePlatform() { return *current; }

void releaseLeftoverBlocks() {
    for (auto& [block, size] : current->liveBlocks) std::free(const_cast<void*>(block));
    current->liveBlocks.clear();
}

extern "C" const char* GetCommandLineA() {
    ++current->commandLineReads;
    return current->commandLine.c_str();
}

extern "C" Win32Handle GetProcessHeap() { return &heapHandle; }

extern "C" void* HeapAlloc(Win32Handle heap, Win32Dword flags, uintptr_t bytes) {
    if (heap != &heapHandle || flags != 0) current->events.push_back("FAULT HeapAlloc arguments");
    const int index = current->allocations++;
    current->events.push_back("alloc " + std::to_string(bytes));
    if (current->failingAllocations.count(index) != 0) return nullptr;
    // Exactly `bytes` long, so AddressSanitizer catches a write past the end;
    // poisoned, so a byte never written shows.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    std::memset(block, Poison, bytes);
    current->liveBlocks[block] = bytes;
    return block;
}

extern "C" Win32Bool HeapFree(Win32Handle heap, Win32Dword flags, void* block) {
    if (heap != &heapHandle || flags != 0) current->events.push_back("FAULT HeapFree arguments");
    auto found = current->liveBlocks.find(block);
    if (found == current->liveBlocks.end()) {
        current->events.push_back("FAULT free of a block not live");
        return 0;
    }
    const std::size_t size = found->second;
    current->events.push_back("free " + std::string(static_cast<char*>(block), strnlen(static_cast<char*>(block), size)));
    current->liveBlocks.erase(found);
    std::memset(block, Poison, size);
    std::free(block);
    return 1;
}

extern "C" int MessageBoxA(void* owner, const char* text, const char* caption, unsigned style) {
    current->messageBoxes.push_back({owner, text, caption, style});
    current->events.push_back("MessageBoxA");
    return 1;
}

extern "C" Game* runGame(int32_t runMode) {
    current->events.push_back("runGame " + std::to_string(runMode));
    return current->gameCreated ? &game : nullptr;
}
