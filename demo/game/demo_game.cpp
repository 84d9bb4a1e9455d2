// The demo game library Main.dll: a window that shows the run mode and the
// "-L=" text and bounces a few balls, one frame per step, until it is closed.
//
// Run modes: 0 (no "@" or "#"), 1 ("@" or "@1") and 2 ("#" or "@2") show one,
// two or three balls. Any other run mode is refused: runGame writes the
// reason to demo-game.log beside the executable and yields no game, so the
// launcher's "look at log" leads there.
// "-L=" text: shown as it is. A word "frames=N" in it (N > 0) makes the game
// stop by itself after N frames, for scripted runs.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

namespace {

constexpr char LogFileName[] = "demo-game.log";
constexpr char WindowClassName[] = "DemoGameWindow";
constexpr int32_t HighestRunMode = 2;
constexpr int ClientWidth = 640;
constexpr int ClientHeight = 360;
constexpr DWORD FrameMilliseconds = 16;
constexpr int BallRadius = 18;
constexpr int MaximumBalls = HighestRunMode + 1;
// The longest "-L=" text the launcher can hand over is 252 characters.
constexpr size_t OptionTextSize = 256;

HMODULE thisLibrary;

// Appends one line to demo-game.log in the executable's folder.
void logLine(const char* format, ...) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') --length;
    if (length + sizeof LogFileName > MAX_PATH) return;
    memcpy(path + length, LogFileName, sizeof LogFileName);

    FILE* log = fopen(path, "a");
    if (log == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(log, format, arguments);
    va_end(arguments);
    fputc('\n', log);
    fclose(log);
}

// The frame limit from a word "frames=N" of the "-L=" text; 0 when there is
// none or N is not a positive number.
long frameLimitIn(const char* text) {
    static const char key[] = "frames=";
    for (const char* word = text; *word != '\0';) {
        while (*word == ' ' || *word == '\t') ++word;
        if (strncmp(word, key, sizeof key - 1) == 0) {
            char* end = nullptr;
            const long limit = strtol(word + sizeof key - 1, &end, 10);
            if (end != word + sizeof key - 1 && (*end == '\0' || *end == ' ' || *end == '\t') && limit > 0) {
                return limit;
            }
        }
        while (*word != '\0' && *word != ' ' && *word != '\t') ++word;
    }
    return 0;
}

struct Ball {
    int x, y, speedX, speedY;
    COLORREF colour;
};

class DemoGame final : public Game {
public:
    explicit DemoGame(int32_t runMode) : runMode_(runMode), ballCount_(runMode + 1) {
        static const COLORREF colours[MaximumBalls] = {RGB(240, 80, 60), RGB(60, 200, 90), RGB(70, 130, 250)};
        for (int i = 0; i < ballCount_; ++i) {
            balls_[i] = {60 + 90 * i, 120 + 40 * i, 4 + i, 3 + 2 * i, colours[i]};
        }
    }

    // Creates the window and its back buffer; false when either fails.
    bool open();

    void reservedSlot1() override {}

    void release() override {
        logLine("release: %ld frames, %s", frames_,
                window_ == nullptr ? "window closed" : "frame limit reached");
        delete this;
    }

    void reservedSlot3() override {}

    void setOptionL(const char* text) override {
        // The launcher's text is valid only during this call: keep a copy.
        snprintf(optionL_, sizeof optionL_, "%s", text);
        hasOptionL_ = true;
        frameLimit_ = frameLimitIn(optionL_);
        logLine("setOptionL: \"%s\"%s", optionL_, frameLimit_ > 0 ? " (with a frame limit)" : "");
        updateTitle();
    }

    bool isRunning() override { return window_ != nullptr && (frameLimit_ == 0 || frames_ < frameLimit_); }

    void reservedSlot6() override {}

    // Handles every waiting message of this thread, draws one frame and waits
    // for the rest of the frame's time, waking early for new messages.
    void step() override {
        const DWORD frameStart = GetTickCount();
        pumpMessages();
        if (window_ == nullptr) return;
        ++frames_;
        moveBalls();
        drawFrame();
        HDC screen = GetDC(window_);
        BitBlt(screen, 0, 0, ClientWidth, ClientHeight, backBuffer_, 0, 0, SRCCOPY);
        ReleaseDC(window_, screen);

        for (;;) {
            const DWORD spent = GetTickCount() - frameStart;
            if (spent >= FrameMilliseconds) break;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, FrameMilliseconds - spent, QS_ALLINPUT);
            pumpMessages();
            if (window_ == nullptr) return;
        }
    }

    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    ~DemoGame() {
        if (window_ != nullptr) DestroyWindow(window_);
        if (backBuffer_ != nullptr) {
            SelectObject(backBuffer_, oldBitmap_);
            DeleteDC(backBuffer_);
        }
        if (bitmap_ != nullptr) DeleteObject(bitmap_);
    }

private:
    void pumpMessages() {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }

    void updateTitle() {
        if (window_ == nullptr) return;
        char title[OptionTextSize + 64];
        if (hasOptionL_) {
            snprintf(title, sizeof title, "Demo game - run mode %ld - -L=%s", static_cast<long>(runMode_), optionL_);
        } else {
            snprintf(title, sizeof title, "Demo game - run mode %ld", static_cast<long>(runMode_));
        }
        SetWindowTextA(window_, title);
    }

    void moveBalls() {
        for (int i = 0; i < ballCount_; ++i) {
            Ball& ball = balls_[i];
            ball.x += ball.speedX;
            ball.y += ball.speedY;
            if (ball.x < BallRadius || ball.x > ClientWidth - BallRadius) ball.speedX = -ball.speedX;
            if (ball.y < 110 + BallRadius || ball.y > ClientHeight - BallRadius) ball.speedY = -ball.speedY;
        }
    }

    void drawFrame() {
        RECT all = {0, 0, ClientWidth, ClientHeight};
        HBRUSH background = CreateSolidBrush(RGB(24, 28, 40));
        FillRect(backBuffer_, &all, background);
        DeleteObject(background);

        RECT banner = {0, 0, ClientWidth, 100};
        HBRUSH bannerBrush = CreateSolidBrush(RGB(44, 52, 74));
        FillRect(backBuffer_, &banner, bannerBrush);
        DeleteObject(bannerBrush);

        SetBkMode(backBuffer_, TRANSPARENT);
        SetTextColor(backBuffer_, RGB(235, 235, 235));
        HGDIOBJ oldFont = SelectObject(backBuffer_, GetStockObject(DEFAULT_GUI_FONT));
        char line[OptionTextSize + 32];
        snprintf(line, sizeof line, "Run mode: %ld", static_cast<long>(runMode_));
        TextOutA(backBuffer_, 16, 12, line, static_cast<int>(strlen(line)));
        if (hasOptionL_) {
            snprintf(line, sizeof line, "-L= text: \"%s\"", optionL_);
        } else {
            snprintf(line, sizeof line, "-L= text: none given");
        }
        TextOutA(backBuffer_, 16, 36, line, static_cast<int>(strlen(line)));
        if (frameLimit_ > 0) {
            snprintf(line, sizeof line, "Frame %ld of %ld", frames_, frameLimit_);
        } else {
            snprintf(line, sizeof line, "Frame %ld - close the window to stop", frames_);
        }
        TextOutA(backBuffer_, 16, 60, line, static_cast<int>(strlen(line)));
        SelectObject(backBuffer_, oldFont);

        HGDIOBJ oldPen = SelectObject(backBuffer_, GetStockObject(NULL_PEN));
        for (int i = 0; i < ballCount_; ++i) {
            const Ball& ball = balls_[i];
            HBRUSH brush = CreateSolidBrush(ball.colour);
            HGDIOBJ oldBrush = SelectObject(backBuffer_, brush);
            Ellipse(backBuffer_, ball.x - BallRadius, ball.y - BallRadius, ball.x + BallRadius, ball.y + BallRadius);
            SelectObject(backBuffer_, oldBrush);
            DeleteObject(brush);
        }
        SelectObject(backBuffer_, oldPen);
    }

    int32_t runMode_;
    int ballCount_;
    Ball balls_[MaximumBalls] = {};
    char optionL_[OptionTextSize] = "";
    bool hasOptionL_ = false;
    long frameLimit_ = 0;
    long frames_ = 0;
    HWND window_ = nullptr;
    HDC backBuffer_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ oldBitmap_ = nullptr;
};

LRESULT CALLBACK DemoGame::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const CREATESTRUCTA* creation = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    DemoGame* game = reinterpret_cast<DemoGame*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case WM_ERASEBKGND:
        return 1;  // every frame covers the whole client area
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC screen = BeginPaint(window, &paint);
        if (game != nullptr && game->backBuffer_ != nullptr) {
            BitBlt(screen, 0, 0, ClientWidth, ClientHeight, game->backBuffer_, 0, 0, SRCCOPY);
        }
        EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY:
        // Closing the window (its close box, Alt+F4) ends up here by way of
        // WM_CLOSE; from now on isRunning answers false.
        if (game != nullptr) game->window_ = nullptr;
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

bool DemoGame::open() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = thisLibrary;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.lpszClassName = WindowClassName;
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        logLine("runGame: cannot register the window class (error %lu)", GetLastError());
        return false;
    }

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame = {0, 0, ClientWidth, ClientHeight};
    AdjustWindowRect(&frame, style, FALSE);
    window_ = CreateWindowExA(0, WindowClassName, "", style, CW_USEDEFAULT, CW_USEDEFAULT,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                              thisLibrary, this);
    if (window_ == nullptr) {
        logLine("runGame: cannot create the window (error %lu)", GetLastError());
        return false;
    }

    HDC screen = GetDC(window_);
    backBuffer_ = CreateCompatibleDC(screen);
    bitmap_ = CreateCompatibleBitmap(screen, ClientWidth, ClientHeight);
    ReleaseDC(window_, screen);
    if (backBuffer_ == nullptr || bitmap_ == nullptr) {
        logLine("runGame: cannot create the back buffer");
        return false;
    }
    oldBitmap_ = SelectObject(backBuffer_, bitmap_);

    updateTitle();
    drawFrame();
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    return true;
}

}  // namespace

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode) {
    if (runMode < 0 || runMode > HighestRunMode) {
        logLine("runGame: run mode %ld is not supported; this game knows 0 (no option), 1 (@1) and 2 (#)",
                static_cast<long>(runMode));
        return nullptr;
    }
    logLine("runGame: run mode %ld", static_cast<long>(runMode));
    DemoGame* game = new DemoGame(runMode);
    if (!game->open()) {
        delete game;
        return nullptr;
    }
    return game;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) thisLibrary = instance;
    return TRUE;
}
