// The box that asks the player whether to send a report: the player box's
// message and the error icon, with three buttons, Yes (IDYES), No (IDNO) and
// "No, never ask again". A dialog built at run time and laid out from its
// font's measure of the text, so a long text or folder in any language
// stays whole.
#include "crash_guard/common/win32_send.h"
#include "crash_guard/player/player_box.h"
#include "crash_guard/upload/report_states.h"

namespace {

constexpr int NeverId = 0x100;
#define IDI_ERROR_ICON (reinterpret_cast<const wchar_t*>(32513))

// An empty dialog template: caption set later, children made at its start.
// Style, extended style, no items, position and size (both set later), no
// menu, the standard class, no title, 8 points of "MS Shell Dlg".
alignas(4) const WORD dialogTemplate[] = {
    static_cast<WORD>(DS_SETFONT | DS_MODALFRAME),
    static_cast<WORD>((WS_POPUP | WS_CAPTION | WS_SYSMENU) >> 16),
    static_cast<WORD>(WS_EX_TOPMOST | WS_EX_DLGMODALFRAME),
    0,
    0,  // items
    0, 0, 200, 100,
    0,  // menu
    0,  // class
    0,  // title
    8,  // points
    L'M', L'S', L' ', L'S', L'h', L'e', L'l', L'l', L' ', L'D', L'l', L'g', 0,
};

struct Question {
    const wchar_t* folder;
    const wchar_t* caption;
    DWORD exceptionCode;  // the report's: a hang's says the game stopped answering
};

HWND child(HWND dialog, const wchar_t* className, const wchar_t* text, DWORD style, int id, const RECT& at,
           LPARAM font) {
    const HWND window = CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, at.left, at.top,
                                        at.right - at.left, at.bottom - at.top, dialog,
                                        reinterpret_cast<void*>(static_cast<ULONG_PTR>(id)), nullptr, nullptr);
    if (window != nullptr) SendMessageW(window, WM_SETFONT, static_cast<WPARAM>(font), 0);
    return window;
}

// The width and height `text` takes in the dialog's font: wrapped at
// `width`, or on one line when `width` is 0.
RECT measure(HWND dialog, LPARAM font, const wchar_t* text, LONG width) {
    RECT rect = {0, 0, width, 0};
    const HDC dc = GetDC(dialog);
    if (dc == nullptr) return rect;
    wchar_t path[MAX_PATH];
    HMODULE gdi = nullptr;
    SelectObjectFunction select = nullptr;
    if (inSystemFolder(path, L"\\gdi32.dll")) gdi = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (gdi != nullptr) select = reinterpret_cast<SelectObjectFunction>(GetProcAddress(gdi, "SelectObject"));
    const HGDIOBJ before = select != nullptr ? select(dc, reinterpret_cast<HGDIOBJ>(font)) : nullptr;
    DrawTextW(dc, text, -1, &rect,
              DT_CALCRECT | DT_NOPREFIX | (width > 0 ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE));
    if (select != nullptr) select(dc, before);
    if (gdi != nullptr) FreeLibrary(gdi);
    ReleaseDC(dialog, dc);
    return rect;
}

void layOut(HWND dialog, const Question& question) {
    const PlayerTexts& texts = textsForPlayer();
    const wchar_t* const message = playerMessage(question.folder, true, question.exceptionCode);
    SetWindowTextW(dialog, question.caption);
    const LPARAM font = SendMessageW(dialog, WM_GETFONT, 0, 0);

    // Dialog units to pixels: margin, gap between buttons, button height,
    // text width, smallest button width.
    RECT units = {7, 4, 14, 280};
    MapDialogRect(dialog, &units);
    RECT minimum = {50, 0, 0, 0};
    MapDialogRect(dialog, &minimum);
    const LONG margin = units.left;
    const LONG gap = units.top;
    const LONG buttonHeight = units.right;
    const LONG iconSize = GetSystemMetrics(SM_CXICON);

    const RECT text = measure(dialog, font, message, units.bottom);
    const LONG textLeft = margin + iconSize + margin;
    const LONG textHeight = text.bottom > iconSize ? text.bottom : iconSize;

    const wchar_t* const labels[3] = {texts.yes, texts.no, texts.never};
    const int ids[3] = {IDYES, IDNO, NeverId};
    LONG widths[3];
    LONG buttonsWidth = 0;
    for (int i = 0; i < 3; ++i) {
        const LONG width = measure(dialog, font, labels[i], 0).right + 2 * margin;
        widths[i] = width > minimum.left ? width : minimum.left;
        buttonsWidth += widths[i] + (i > 0 ? gap : 0);
    }
    LONG clientWidth = textLeft + text.right + margin;
    if (clientWidth < buttonsWidth + 2 * margin) clientWidth = buttonsWidth + 2 * margin;
    const LONG buttonsTop = margin + textHeight + margin;
    const LONG clientHeight = buttonsTop + buttonHeight + margin;

    const RECT iconAt = {margin, margin, margin + iconSize, margin + iconSize};
    const HWND icon = child(dialog, L"STATIC", nullptr, SS_ICON, -1, iconAt, font);
    if (icon != nullptr) {
        SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_ERROR_ICON)), 0);
    }
    const RECT textAt = {textLeft, margin, textLeft + text.right, margin + text.bottom};
    child(dialog, L"STATIC", message, SS_NOPREFIX | SS_EDITCONTROL, -1, textAt, font);
    LONG left = clientWidth - margin - buttonsWidth;
    HWND yes = nullptr;
    for (int i = 0; i < 3; ++i) {
        const RECT at = {left, buttonsTop, left + widths[i], buttonsTop + buttonHeight};
        const HWND button = child(dialog, L"BUTTON", labels[i],
                                  WS_TABSTOP | (i == 0 ? WS_GROUP | BS_DEFPUSHBUTTON : BS_PUSHBUTTON), ids[i], at,
                                  font);
        if (i == 0) yes = button;
        left += widths[i] + gap;
    }

    RECT frame = {0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&frame, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, FALSE,
                       WS_EX_TOPMOST | WS_EX_DLGMODALFRAME);
    const LONG width = frame.right - frame.left;
    const LONG height = frame.bottom - frame.top;
    SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, SWP_NOZORDER);
    SetForegroundWindow(dialog);
    if (yes != nullptr) SetFocus(yes);
}

INT_PTR WINAPI questionProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        layOut(dialog, *reinterpret_cast<const Question*>(lParam));
        return FALSE;  // the focus is set
    }
    if (message == WM_COMMAND) {
        const int id = static_cast<int>(wParam & 0xFFFF);
        if (id == IDYES || id == IDNO || id == NeverId || id == IDCANCEL) {
            EndDialog(dialog, id);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

PlayerAnswer askPlayerToSend(const wchar_t* folder, const wchar_t* caption, DWORD exceptionCode) {
    const Question question = {folder, caption, exceptionCode};
    const INT_PTR answer = DialogBoxIndirectParamW(nullptr, dialogTemplate, nullptr, questionProcedure,
                                                   reinterpret_cast<LPARAM>(&question));
    // Only a button the player pressed answers; Esc, the close button and a
    // box that could not be shown (0 or -1) are no answer.
    if (answer == IDYES) return PlayerAnswer::Yes;
    if (answer == IDNO) return PlayerAnswer::No;
    if (answer == NeverId) return PlayerAnswer::Never;
    return PlayerAnswer::None;
}
