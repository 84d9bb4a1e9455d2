// Sending crash reports to the studio's crash server: the settings shipped
// beside game.exe, the player's box (the only question asked, and the
// player's consent), and the upload of reports the player agreed to send.
//
// Runs in the crash handler process only, never in the game: the upload
// loads WinHTTP, opens sockets and may wait on a slow server (within
// UploadMilliseconds). The reports' states and the installation's limits
// are in report_states.h.
#pragma once

#include "crash_guard/common/win32.h"

// What crash-report.ini beside game.exe says, checked and ready to use.
struct SendSettings {
    wchar_t url[1024];          // http:// or https://, as written
    char product[128];          // UTF-8, as sent
    char version[64];           // UTF-8, as sent
    // %LOCALAPPDATA%\<product, made a valid file name>: the installation id,
    // the times of recent uploads and the lock that lets one sender at a time
    // work for this installation.
    wchar_t stateFolder[MAX_PATH];
    // The bound of one upload: UploadMilliseconds, or less where the
    // environment's CRASH_GUARD_UPLOAD_SECONDS (1 to 120) asks for less, as
    // the tests do.
    DWORD uploadMilliseconds;
};

// Reads <gameFolder>\crash-report.ini. False, with sending off, when there is
// no such file, or it lacks one of url, product and version, holds a value
// that is too long or not UTF-8, names an address that is not http(s), or
// one with a user name or password in it (user:pass@host), which is never
// sent: the player's box then writes the reason into the report's state
// file (<stem>.failed).
// Call it once, before any other thread of the process sends.
bool loadSendSettings(const wchar_t* gameFolder, SendSettings& settings);

// The hang watch's settings from the same file, which also serves a game
// that sends no reports: hang_seconds (a whole number of seconds the game
// may not answer before a hang report, 0: no watch; DefaultHangSeconds when
// absent or not such a number up to MaxHangSeconds) and keep_recovered_hangs
// (1, yes or true: a hang report stays, marked, when the game answers again;
// otherwise it is removed).
constexpr DWORD DefaultHangSeconds = 10;
constexpr DWORD MaxHangSeconds = 3600;
struct HangSettings {
    DWORD seconds;
    bool keepRecovered;
};
void loadHangSettings(const wchar_t* gameFolder, HangSettings& settings);

// The player's box after a crash, once the game has ended. `folder` is where
// the report was written (empty: none could be), `stem` its file name
// without extension, `caption` the box's caption. Without settings, or
// without a minidump to send, the box only tells what happened and where the
// report is; with them it also asks whether to send it: No is remembered, Yes
// marks it pending and sends it now (within the installation's limits and a
// bounded time), or at a later start. Without the player's Yes nothing is
// sent. Texts in the player's UI language.
void tellPlayerAndSend(const SendSettings* settingsOrNull, const wchar_t* folder, const wchar_t* stem,
                       const wchar_t* caption, DWORD exceptionCode);

// The installation's id (32 hexadecimal digits, made at its first upload)
// for a report to carry; empty while it has none.
void installationId(const SendSettings& settings, char (&id)[33]);

// Sends what is pending in these report folders: the newest pending report
// first, one upload attempt at most (the hourly limit), stopping at the first
// that fails. Returns at once when another sender works for this
// installation.
// Meant for a thread of the handler's own at its start: it may take as long
// as a slow server makes it.
void sendPendingReports(const SendSettings& settings, const wchar_t* const* folders, int count);
