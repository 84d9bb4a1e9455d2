// Main.dll of a small game for game.exe: a window that shows the run mode and
// the "-L=" text, with a bar that sweeps across, until the player closes it.
//
// game.exe calls runGame(runMode), then setOptionL(text) when the player gave
// "-L=text", then isRunning() and step() while isRunning() answers true, then
// release(). Everything happens on the launcher's one thread.
//
// Run modes: 0 (no "@" or "#" on the command line) and 1 ("@1" or "@"). Any
// other is refused: runGame writes why to the log and yields nullptr, and
// game.exe shows the player "Can`t run game (look at log)".
// "-L=" text: shown in the window. A word "frames=N" in it ends the game by
// itself after N frames, for scripted runs; the word "crash" makes the first
// frame write through a null pointer, to try the crash guard and
// game-kit-crash (take it out of a real game).
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "game_library.h"
#include "game_log.h"
#include "window.h"

// The kit's crash guard eh.dll reports a crash; routing std::terminate there
// makes an escaping C++ exception a report too, instead of a silent exit.
#if __has_include("crash_guard.h")
#include "crash_guard.h"
#define HAVE_CRASH_GUARD 1
#endif

namespace {

constexpr int32_t HighestRunMode = 1;
constexpr DWORD FrameMilliseconds = 16;

// The "-L=" text comes in the system's ANSI code page: characters outside it
// have already become "?" in game.exe. Widened here for the window.
std::wstring fromAnsi(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Whether `text` holds the word `wanted`.
bool hasWord(const std::string& text, const std::string& wanted) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word == wanted) return true;
    }
    return false;
}

// Read at run time, so the compiler cannot see the null pointer.
int* volatile nowhere = nullptr;

// The number N of a word "frames=N" (N > 0) in `text`, or 0.
long frameLimitIn(const std::string& text) {
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word.rfind("frames=", 0) != 0) continue;
        char* end = nullptr;
        const long limit = std::strtol(word.c_str() + 7, &end, 10);
        if (end != word.c_str() + 7 && *end == '\0' && limit > 0) return limit;
    }
    return 0;
}

class MyGame final : public Game {
public:
    explicit MyGame(int32_t runMode) : runMode_(runMode) {}

    bool open() { return window_.open(title()); }

    void reservedSlot1() override {}

    void release() override {
        logLine("release after " + std::to_string(frames_) + " frames");
        delete this;
    }

    void reservedSlot3() override {}

    void setOptionL(const char* text) override {
        // Valid only during this call: keep a copy.
        optionL_ = text;
        frameLimit_ = frameLimitIn(optionL_);
        crashes_ = hasWord(optionL_, "crash");
        logLine("-L= text: \"" + optionL_ + "\"");
        window_.setTitle(title());
    }

    bool isRunning() override {
        return !failed_ && window_.isOpen() && (frameLimit_ == 0 || frames_ < frameLimit_);
    }

    void reservedSlot6() override {}

    // One frame. Nothing may escape into game.exe, which has no handler: an
    // exception ends the game with a line in the log.
    void step() override {
        try {
            const DWORD start = GetTickCount();
            if (!window_.handleMessages()) {
                logLine("window closed");
                return;
            }
            ++frames_;
            if (crashes_) *nowhere = static_cast<int>(frames_);
            window_.draw(frames_, L"Run mode " + std::to_wstring(runMode_) + L"\n-L=" + fromAnsi(optionL_));
            const DWORD spent = GetTickCount() - start;
            if (spent < FrameMilliseconds) {
                // Wait out the frame, waking early for new messages.
                MsgWaitForMultipleObjects(0, nullptr, FALSE, FrameMilliseconds - spent, QS_ALLINPUT);
            }
        } catch (const std::exception& error) {
            logLine(std::string("step failed: ") + error.what());
            failed_ = true;
        }
    }

private:
    std::wstring title() const { return L"My game - run mode " + std::to_wstring(runMode_); }

    int32_t runMode_;
    std::string optionL_;
    long frameLimit_ = 0;
    long frames_ = 0;
    bool failed_ = false;
    bool crashes_ = false;
    GameWindow window_;
};

}  // namespace

// DllMain and the constructors of static objects in this library run while
// game.exe is still being loaded: before COM is initialised and before eh.dll
// is loaded. Keep them trivial; do the real start-up here.
extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    try {
#ifdef HAVE_CRASH_GUARD
        routeTerminateToCrashGuard();
        // A note for the next crash report, read back by game-kit-crash.
        crashGuardNote("run mode", std::to_string(runMode).c_str());
#endif
        logLine("runGame: run mode " + std::to_string(runMode) + ", DPI awareness: " + becomeDpiAware());
        if (runMode < 0 || runMode > HighestRunMode) {
            logLine("runGame: run mode " + std::to_string(runMode) +
                    " is not supported; this game knows 0 (no option) and 1 (@1)");
            return nullptr;
        }
        MyGame* game = new MyGame(runMode);
        if (!game->open()) {
            delete game;
            return nullptr;
        }
        return game;
    } catch (const std::exception& error) {
        logLine(std::string("runGame failed: ") + error.what());
        return nullptr;
    }
}
