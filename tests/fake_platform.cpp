// The recording fake of the launcher's platform and of Main.dll's runGame.
#include "tests/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sdk/hand_off.h"
#include "launcher/platform.h"

namespace {

// The fake for the running test. Every stub below reads its configuration from it and appends to
// its events, so resetFakePlatform must run before any stub is called.
std::unique_ptr<FakePlatform> current;
// Only the address matters: GetProcessHeap hands it out, and HeapAlloc or HeapFree given any other
// handle adds a FAULT line.
int heapHandle;  // its address is the one process heap

// Each new block is filled with this byte, and so is each freed one, so a byte never written or
// read after a free shows this value rather than stale text.
constexpr unsigned char Poison = 0x55;

// One static instance serves every test. A call to any of the three reserved slots is recorded
// only as a FAULT line.
class RecordingGame : public Game {
public:
    void reservedSlot1() override { fault("reservedSlot1"); }
    // Once released_ is set, record adds a FAULT line "... after release" for any later call, and
    // then still records that call's own event.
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
    // Counts down the fake's budget. With runningSteps 2 it answers true, true, then false,
    // recording "isRunning" each time.
    bool isRunning() override {
        record("isRunning");
        if (current->runningSteps <= 0) return false;
        --current->runningSteps;
        return true;
    }
    void reservedSlot6() override { fault("reservedSlot6"); }
    void step() override { record("step"); }

    // The game outlives each test, so resetFakePlatform clears the flag. Without this, a game
    // released in one test would fault on every call in the next.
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

// The old fake, with its liveBlocks map, is dropped here. Blocks still listed there are freed only
// by releaseLeftoverBlocks.
FakePlatform& resetFakePlatform() {
    current = std::make_unique<FakePlatform>();
    game.reset();
    return *current;
}

FakePlatform& fakePlatform() { return *current; }

// Frees straight through std::free, bypassing HeapFree, so no "free" events are added. The
// const_cast is needed because the map's keys are const.
void releaseLeftoverBlocks() {
    for (auto& [block, size] : current->liveBlocks) std::free(const_cast<void*>(block));
    current->liveBlocks.clear();
}

// Counted so that a test can check that a whole gameMain run fetches the command line once.
extern "C" const char* GetCommandLineA() {
    ++current->commandLineReads;
    return current->commandLine.c_str();
}

extern "C" Win32Handle GetProcessHeap() { return &heapHandle; }

// The index is the 0-based count of calls so far. A failing index still records "alloc N" and uses
// up its index, but yields nullptr and adds no live block. With failingAllocations {0}, the first
// call fails.
extern "C" void* HeapAlloc(Win32Handle heap, Win32Dword flags, uintptr_t bytes) {
    if (heap != &heapHandle || flags != 0) current->events.push_back("FAULT HeapAlloc arguments");
    const int index = current->allocations++;
    current->events.push_back("alloc " + std::to_string(bytes));
    if (current->failingAllocations.count(index) != 0) return nullptr;
    // Exactly `bytes` long, so AddressSanitizer catches a write past the end;
    // poisoned, so a byte never written shows.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    // For a request of 0 bytes, nothing is written into the 1-byte block.
    std::memset(block, Poison, bytes);
    current->liveBlocks[block] = bytes;
    return block;
}

// A block that was never allocated, or was freed already, adds a FAULT line and returns 0 without
// touching memory.
extern "C" Win32Bool HeapFree(Win32Handle heap, Win32Dword flags, void* block) {
    if (heap != &heapHandle || flags != 0) current->events.push_back("FAULT HeapFree arguments");
    auto found = current->liveBlocks.find(block);
    if (found == current->liveBlocks.end()) {
        current->events.push_back("FAULT free of a block not live");
        return 0;
    }
    const std::size_t size = found->second;
    // strnlen caps the recorded text at the block's size, so a block with no NUL still reads in
    // bounds.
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

// Records the run mode and hands out the shared game, or nullptr when gameCreated is false.
extern "C" Game* runGame(int32_t runMode) {
    current->events.push_back("runGame " + std::to_string(runMode));
    return current->gameCreated ? &game : nullptr;
}

namespace {

// Only the address matters: it serves as eh.dll's module handle, and GetProcAddress and
// FreeLibrary fault on any other.
int handOffLibrary;  // its address is the loaded eh.dll

// Stands in for eh.dll's runCode. The enter and return lines around the routine show that
// gameMain's work ran inside it.
void recordingRunCode(HandOffRoutine routine) {
    current->events.push_back("runCode enter");
    routine();
    current->events.push_back("runCode return");
}

// UTF-16 as UTF-8, so that recorded names read as text. Each code unit on
// its own: the tests' names have no characters beyond the first 65536.
std::string utf8(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) {
        // For example, 0xE9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, giving 0xC0 | 3, and 0xE9 & 0x3F is
        // 0x29, giving 0x80 | 0x29.
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else if (unit < 0x800) {
            out += static_cast<char>(0xC0 | unit >> 6);
            out += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | unit >> 12);
            out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

std::string hexadecimal(uint32_t value) {
    char text[16];
    // Lowercase and unpadded, so flags 0x800 record as "0x800". Sixteen bytes hold "0x", eight
    // digits and the NUL.
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

extern "C" long CoInitialize(void* reserved) {
    current->events.push_back(reserved == nullptr ? "CoInitialize" : "FAULT CoInitialize argument");
    return 0;
}

extern "C" void CoUninitialize() { current->events.push_back("CoUninitialize"); }

// The system's own numbers, not the product's constants, so that a wrong
// constant in the product shows.
constexpr uint32_t SystemInvalidParameter = 87;
constexpr uint32_t SystemModuleNotFound = 126;

extern "C" Win32Module LoadLibraryExW(const Win32WideChar* name, Win32Handle reserved, Win32Dword flags) {
    const std::u16string wideName(name);
    current->events.push_back("LoadLibraryExW " + utf8(wideName) + " " + hexadecimal(flags));
    if (reserved != nullptr) current->events.push_back("FAULT LoadLibraryExW reserved");
    const bool present = current->handOff != FakePlatform::HandOff::Absent;
    if (flags != 0) {
        if (current->searchFlagsUnknown) {
            current->lastError = SystemInvalidParameter;
            return nullptr;
        }
        if (present && wideName == u"eh.dll") return &handOffLibrary;
    } else {
        const std::u16string& executable = current->moduleFileName;
        const std::u16string besideExecutable = executable.substr(0, executable.find_last_of(u"\\/") + 1) + u"eh.dll";
        if (present && wideName == besideExecutable) return &handOffLibrary;
    }
    current->lastError = SystemModuleNotFound;
    return nullptr;
}

extern "C" Win32Procedure GetProcAddress(Win32Module module, const char* name) {
    current->events.push_back("GetProcAddress " + std::string(name));
    if (module != &handOffLibrary) current->events.push_back("FAULT GetProcAddress module");
    // Only "runCode" resolves, and only with WithRunCode; every other name yields nullptr.
    if (current->handOff == FakePlatform::HandOff::WithRunCode && std::string(name) == "runCode") {
        return reinterpret_cast<Win32Procedure>(&recordingRunCode);
    }
    return nullptr;
}

extern "C" Win32Bool FreeLibrary(Win32Module module) {
    current->events.push_back(module == &handOffLibrary ? "FreeLibrary" : "FAULT FreeLibrary module");
    return 1;
}

extern "C" Win32Dword GetModuleFileNameW(Win32Module module, Win32WideChar* buffer, Win32Dword size) {
    if (module != nullptr) current->events.push_back("FAULT GetModuleFileNameW module");
    // As Windows does: a name that does not fit is cut, and the result is `size`.
    const std::u16string& name = current->moduleFileName;
    if (size == 0) return 0;
    // For example, the 17-character default name with size 10 copies 9 characters and the NUL and
    // returns 10. With size 18, all 17 characters are copied and 17 is returned.
    const std::size_t copied = std::min<std::size_t>(name.size(), size - 1);
    std::copy_n(name.data(), copied, buffer);
    buffer[copied] = u'\0';
    return name.size() >= size ? size : static_cast<Win32Dword>(copied);
}

// Only a failing LoadLibraryExW sets this value, and it stays until the fake is reset.
extern "C" Win32Dword GetLastError() { return current->lastError; }
