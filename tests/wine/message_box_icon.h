// Shared by the Wine fixtures: logs which icon a message box shows ("box icon
// error" or "box icon other"). Only the process that shows the box can tell,
// since icon handles do not cross processes, so a fixture library hooks the
// thread that will show it.
#pragma once

#include "tests/wine/fixture_log.h"

namespace message_box_icon {

inline HHOOK hook;

inline BOOL CALLBACK reportIcon(HWND control, LPARAM) {
    char className[64] = "";
    GetClassNameA(control, className, sizeof className);
    if (!sameText(className, "Static") || (GetWindowLongA(control, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
        return TRUE;
    }
    const HICON shown = reinterpret_cast<HICON>(SendMessageA(control, STM_GETICON, 0, 0));
    fixtureLog("box icon %s", shown == LoadIconA(nullptr, IDI_ERROR) ? "error" : "other");
    return FALSE;
}

inline LRESULT CALLBACK watchForMessageBox(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        char className[64] = "";
        GetClassNameA(reinterpret_cast<HWND>(wParam), className, sizeof className);
        if (sameText(className, "#32770")) EnumChildWindows(reinterpret_cast<HWND>(wParam), reportIcon, 0);
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

}  // namespace message_box_icon

// Logs the icon of the next message box that thread `threadId` shows.
inline void watchMessageBoxIcon(DWORD threadId) {
    message_box_icon::hook = SetWindowsHookExA(WH_CBT, message_box_icon::watchForMessageBox, nullptr, threadId);
}
