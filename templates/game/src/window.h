// The game's window: made and drawn on the launcher's thread, its messages
// handled in the game's step (the launcher has no message loop of its own).
#pragma once

#include <windows.h>

#include <string>

class GameWindow {
public:
    GameWindow() = default;
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;
    ~GameWindow();

    // Makes the window; false when the system refuses (the reason is logged).
    bool open(const std::wstring& title);

    void setTitle(const std::wstring& title);

    // Handles every message waiting for this thread. False once the player
    // closed the window.
    bool handleMessages();

    // Draws one frame: `frame` moves the picture along.
    void draw(long frame, const std::wstring& text);

    bool isOpen() const { return window_ != nullptr; }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    bool registered_ = false;
};

// Makes the whole process DPI aware before its first window: without a
// manifest that says so (game.exe has none), Windows draws the window at 96
// DPI and scales the picture up on high-DPI screens, blurred. Yields what
// was set, for the log.
const char* becomeDpiAware();
