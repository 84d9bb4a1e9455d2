// A stand-in for the crash handler's two calls into the sender, run under
// Wine beside a game folder's crash-report.ini and its "crashes" folder:
//
//   SEND_MODE=crash SEND_STEM=<stem> SEND_CODE=<hex>   the player's box for
//       that report, and on Yes its upload (what the handler does after a crash)
//   SEND_MODE=crash-unsaved                            the box for a crash
//       whose report could be written nowhere
//   SEND_MODE=start                                    sends what is pending
//       (what the handler does on a thread of its own when the game starts)
//
// Exit code 0, or 2 when the environment is incomplete. Built like the
// product: no C run-time, its own entry point.
#include "crash_guard/upload/sender.h"
#include "crash_guard/common/win32_send.h"

GUARD_WIN32(void) ExitProcess(UINT exitCode);

namespace {

wchar_t gameFolder[MAX_PATH];
wchar_t reportFolder[MAX_PATH];
wchar_t mode[16];
wchar_t stem[MAX_PATH];
wchar_t code[16];
SendSettings settings;

bool environmentValue(const wchar_t* name, wchar_t* value, DWORD size) {
    const DWORD length = GetEnvironmentVariableW(name, value, size);
    return length > 0 && length < size;
}

DWORD hexValue(const wchar_t* text) {
    DWORD value = 0;
    for (; *text != L'\0'; ++text) {
        const wchar_t c = *text;
        value = value * 16 + static_cast<DWORD>(c >= L'A' ? (c | 0x20) - L'a' + 10 : c - L'0');
    }
    return value;
}

bool same(const wchar_t* left, const wchar_t* right) {
    while (*left != L'\0' && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}

}  // namespace

#if defined(_MSC_VER)
#define ENTRY_ALIGNMENT
#else
#define ENTRY_ALIGNMENT __attribute__((force_align_arg_pointer))
#endif

extern "C" ENTRY_ALIGNMENT void WINAPI fixtureEntry() {
    // The game folder is this executable's, as it is the handler's.
    const DWORD length = GetModuleFileNameW(nullptr, gameFolder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || !environmentValue(L"SEND_MODE", mode, 16)) ExitProcess(2);
    DWORD end = length;
    while (end > 0 && gameFolder[end - 1] != L'\\') --end;
    if (end == 0) ExitProcess(2);
    gameFolder[end - 1] = L'\0';
    for (DWORD i = 0; i < end; ++i) reportFolder[i] = gameFolder[i];
    const wchar_t crashes[] = L"\\crashes";
    for (DWORD i = 0; i < sizeof crashes / sizeof crashes[0]; ++i) reportFolder[end - 1 + i] = crashes[i];

    const bool sending = loadSendSettings(gameFolder, settings);
    if (same(mode, L"crash")) {
        if (!environmentValue(L"SEND_STEM", stem, MAX_PATH) || !environmentValue(L"SEND_CODE", code, 16)) {
            ExitProcess(2);
        }
        tellPlayerAndSend(sending ? &settings : nullptr, reportFolder, stem, L"game", hexValue(code));
    } else if (same(mode, L"crash-unsaved")) {
        tellPlayerAndSend(sending ? &settings : nullptr, L"", L"", L"game", 0xC0000005);
    } else if (same(mode, L"start")) {
        const wchar_t* folders[] = {reportFolder};
        if (sending) sendPendingReports(settings, folders, 1);
    } else {
        ExitProcess(2);
    }
    ExitProcess(0);
}
