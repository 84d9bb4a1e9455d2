// The game's window and the process's DPI awareness.
#include "window.h"

#include "game_log.h"

namespace {

// The class is registered under this library's module in open and unregistered by the destructor,
// which must run after the window is gone.
constexpr wchar_t WindowClassName[] = L"MyGameWindow";
// Client size at 96 DPI; open scales it to the screen's DPI.
constexpr int ClientWidth = 640;
constexpr int ClientHeight = 360;

// The module that holds this code (Main.dll, not game.exe), found from this function's own
// address; the reference count is left alone, so nothing has to be freed. If the lookup fails the
// result is nullptr.
HMODULE thisLibrary() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&thisLibrary), &module);
    return module;
}

}  // namespace

const char* becomeDpiAware() {
    // Per-monitor awareness (Windows 10 1703 and later) is looked up at run
    // time, so the game still starts on older systems, which get the
    // system-wide awareness of Windows Vista instead.
    using SetContext = BOOL(WINAPI*)(HANDLE);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto setContext = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (setContext != nullptr && setContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) {
        return "per monitor";
    }
    if (SetProcessDPIAware()) return "system";
    return "none";
}

// Destroying first matters: a class cannot be unregistered while a window of it still exists.
GameWindow::~GameWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
    if (registered_) UnregisterClassW(WindowClassName, thisLibrary());
}

bool GameWindow::open(const std::wstring& title) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = thisLibrary();
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = WindowClassName;
    if (RegisterClassExW(&windowClass) == 0) {
        logLine("cannot register the window class: error " + std::to_string(GetLastError()));
        return false;
    }
    registered_ = true;

    // The client area in pixels of this DPI: 96 DPI is 100 %.
    HDC screen = GetDC(nullptr);
    // Worked example: at 144 DPI the 640 by 360 client area becomes 960 by 540; AdjustWindowRect
    // then adds the caption and borders, so the client area keeps that size.
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    RECT frame = {0, 0, MulDiv(ClientWidth, dpi, 96), MulDiv(ClientHeight, dpi, 96)};
    const DWORD style = WS_OVERLAPPEDWINDOW;
    AdjustWindowRect(&frame, style, FALSE);
    // `this` goes in as the creation parameter, which procedure stores on WM_NCCREATE so that
    // WM_DESTROY can reach this object.
    window_ = CreateWindowExW(0, WindowClassName, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                              thisLibrary(), this);
    if (window_ == nullptr) {
        logLine("cannot make the window: error " + std::to_string(GetLastError()));
        return false;
    }
    ShowWindow(window_, SW_SHOW);
    return true;
}

void GameWindow::setTitle(const std::wstring& title) {
    if (window_ != nullptr) SetWindowTextW(window_, title.c_str());
}

bool GameWindow::handleMessages() {
    MSG message;
    // Does not block: it drains every message for this thread's windows and returns once the queue
    // is empty.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Closing runs WM_CLOSE, then DestroyWindow, then WM_DESTROY inside the dispatch above, which
    // clears window_, so this same call already reports the close.
    return window_ != nullptr;
}

void GameWindow::draw(long frame, const std::wstring& text) {
    if (window_ == nullptr) return;
    RECT client;
    GetClientRect(window_, &client);
    HDC screen = GetDC(window_);
    HBRUSH background = CreateSolidBrush(RGB(20, 24, 40));
    FillRect(screen, &client, background);
    DeleteObject(background);
    // A bar that sweeps across: something visibly moves each frame.
    const int width = client.right > 0 ? client.right : 1;
    // Worked example: frame 50 in a 640-pixel-wide client area gives left 200 mod 640 = 200; the
    // bar is 80 wide and 16 high around the middle, and it wraps every 160 frames.
    RECT bar = {static_cast<int>(frame * 4 % width), client.bottom / 2 - 8, 0, client.bottom / 2 + 8};
    bar.right = bar.left + width / 8;
    HBRUSH barBrush = CreateSolidBrush(RGB(240, 180, 60));
    FillRect(screen, &bar, barBrush);
    DeleteObject(barBrush);
    SetBkMode(screen, TRANSPARENT);
    SetTextColor(screen, RGB(230, 230, 230));
    // The text fills the upper half, above the bar.
    RECT textArea = {16, 16, client.right - 16, client.bottom / 2 - 16};
    DrawTextW(screen, text.c_str(), static_cast<int>(text.size()), &textArea, DT_LEFT | DT_WORDBREAK);
    ReleaseDC(window_, screen);
}

LRESULT CALLBACK GameWindow::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages that come before WM_NCCREATE find no stored pointer, so self is null for them.
    if (message == WM_NCCREATE) {
        auto* created = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* self = reinterpret_cast<GameWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    // Only a per-monitor-aware process gets this; lParam points to the rectangle Windows suggests.
    case WM_DPICHANGED: {
        // Moved to a screen of another DPI: take the size Windows suggests.
        const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        // Clearing window_ is what isOpen and handleMessages report, and it keeps the destructor
        // from destroying the window twice.
        if (self != nullptr) self->window_ = nullptr;
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}
