// Main.dll without a run-time: runs as many frames as the run mode says (1
// to 1000), logging to %LOCALAPPDATA%\RuntimeFreeGame\game.log; any other run
// mode is refused after a line in the log. What no run-time means here:
// - no new or delete: the game lives in static storage, built there in place;
// - no arrays or structures initialised to zero on the stack (the compiler
//   would call memset): static storage is zero already, or fill them by hand;
// - no throw, no typeid or dynamic_cast, no static objects with destructors.
// The "-L=" text "crash" tries the kit's crash guard: the first frame writes
// through a null pointer, and the report carries the note runGame left.
#include "crash_guard.h"
#include "game_library.h"
#include "win32.h"

namespace {

// The number in decimal, into `text` (room for 12 characters).
void writeNumber(int32_t number, char* text) {
    char digits[12];
    int count = 0;
    unsigned long rest = number < 0 ? 0ul - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (number < 0) *text++ = '-';
    while (count > 0) *text++ = digits[--count];
    *text = '\0';
}

bool same(const char* text, const char* expected) {
    while (*text != '\0' && *text == *expected) {
        ++text;
        ++expected;
    }
    return *text == *expected;
}

// Read at run time, so the compiler cannot see the null pointer.
int* volatile nowhere = nullptr;

// Appends one line to the log; a log that cannot be written is skipped.
void logLine(const char* text) {
    static wchar_t path[300];
    const wchar_t* const folder = L"\\RuntimeFreeGame";
    const wchar_t* const file = L"\\game.log";
    unsigned long length = GetEnvironmentVariableW(L"LOCALAPPDATA", path, 260);
    if (length == 0 || length >= 260) return;
    for (const wchar_t* part = folder; *part != L'\0';) path[length++] = *part++;
    path[length] = L'\0';
    CreateDirectoryW(path, nullptr);
    for (const wchar_t* part = file; *part != L'\0';) path[length++] = *part++;
    path[length] = L'\0';
    const unsigned long appendData = 4, openAlways = 4;
    void* log = CreateFileW(path, appendData, 0, nullptr, openAlways, 0, nullptr);
    if (log == reinterpret_cast<void*>(-1)) return;
    unsigned long size = 0;
    while (text[size] != '\0') ++size;
    unsigned long written = 0;
    WriteFile(log, text, size, &written, nullptr);
    WriteFile(log, "\r\n", 2, &written, nullptr);
    CloseHandle(log);
}

class RuntimeFreeGame final : public Game {
public:
    explicit RuntimeFreeGame(int32_t frames) : frames_(frames) {}

    // Construction in place, declared here since no <new> may be included.
    static void* operator new(decltype(sizeof 0), void* place) { return place; }
    static void operator delete(void*, void*) {}

    void reservedSlot1() override {}
    void release() override {
        logLine("release");
        this->~RuntimeFreeGame();
    }
    void reservedSlot3() override {}
    void setOptionL(const char* text) override { crashes_ = same(text, "crash"); }
    bool isRunning() override { return done_ < frames_; }
    void reservedSlot6() override {}
    void step() override {
        ++done_;
        if (crashes_) *nowhere = done_;
        Sleep(10);
    }

private:
    int32_t frames_;
    int32_t done_ = 0;
    bool crashes_ = false;
};

alignas(RuntimeFreeGame) unsigned char gameStorage[sizeof(RuntimeFreeGame)];

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    if (runMode < 1 || runMode > 1000) {
        logLine("runGame: the run mode is the number of frames, 1 to 1000 (@N)");
        return nullptr;
    }
    logLine("runGame");
    // A note for the next crash report (nothing without the kit's eh.dll).
    char frames[12];
    writeNumber(runMode, frames);
    crashGuardNote("frames", frames);
    return new (gameStorage) RuntimeFreeGame(runMode);
}

// The library's entry point (/ENTRY:DllMain): with no run-time, nothing else
// runs when the library is loaded.
extern "C" int __stdcall DllMain(void*, unsigned long, void*) { return 1; }
