// The report database of the sender: each report's sending state, the
// installation's id, its upload attempts and limits, the player's "never ask"
// choice, and the lock that lets one sender at a time work for an
// installation.
//
// A report is <folder>\<stem>.txt (the summary) with <stem>.dmp (the
// minidump). Its sending state is one small file beside them, whose name
// carries the state and which only ever changes by an atomic rename:
//   (none)          the player was not asked, or the report has no minidump
//   <stem>.pending  the player said Yes; not sent yet (the exception code, the
//                   attempts made so far and the last attempt's outcome)
//   <stem>.sent     the server took it (2xx); it is never sent again
//   <stem>.declined the player said No; it is never sent
//   <stem>.failed   the server refused it, or it could not be sent within the
//                   attempts allowed; kept, never sent again (the reason in it)
//
// The installation (%LOCALAPPDATA%\<product>) holds crash-upload.txt:
//   id=<32 hexadecimal digits>        random, made at the first upload
//   upload=<16 hexadecimal digits>    the time (FILETIME, UTC) an upload was
//                                     attempted, whatever came of it; the
//                                     newest UploadsPerDay kept
//   retry_after=<16 hexadecimal digits>  no attempt before this time (the
//                                     server's Retry-After)
// and, once the player chose never to be asked, never-ask.txt.
#pragma once

#include "crash_guard/common/fixed_text.h"
#include "crash_guard/common/win32_send.h"

// Time in FILETIME's 100-nanosecond units.
constexpr uint64_t Second = 10000000ull;
constexpr uint64_t Hour = 3600 * Second;
constexpr uint64_t Day = 24 * Hour;
constexpr int UploadsPerHour = 1;
constexpr int UploadsPerDay = 5;
// Attempts for one report whose upload failed but may succeed later (no
// network, a time-out, 408, 429, 5xx); after the last it is failed.
constexpr int AttemptsPerReport = 5;

constexpr wchar_t Pending[] = L".pending";
constexpr wchar_t Sent[] = L".sent";
constexpr wchar_t Declined[] = L".declined";
constexpr wchar_t Failed[] = L".failed";

// ---- files and paths ----------------------------------------------------------

// <folder>\<stem><extension>; false when it does not fit MAX_PATH.
bool reportPath(wchar_t (&path)[MAX_PATH], const wchar_t* folder, const wchar_t* stem, const wchar_t* extension);
// <folder><name>, `name` starting with a backslash.
bool inFolder(wchar_t (&path)[MAX_PATH], const wchar_t* folder, const wchar_t* name);
// A library of the system folder by its full path: one planted beside the
// game or on PATH is never loaded in its place.
bool inSystemFolder(wchar_t (&path)[MAX_PATH], const wchar_t* name);
bool fileExists(const wchar_t* path);
// Up to `size - 1` bytes of a small file, NUL-terminated; false when it
// cannot be read or is larger.
bool readSmallFile(const wchar_t* path, char* bytes, DWORD size);
bool randomBytes(void* bytes, DWORD count);
uint64_t now();

// ---- a report's state -----------------------------------------------------------

// What a pending (or failed) report's state file says.
struct ReportMarker {
    char exceptionCode[11];  // "0x........", or empty when unknown
    int attempts;            // uploads attempted so far
    char last[128];          // the last attempt's outcome, or the reason it failed
};

// Creates <stem><state> for a report the player answered about. Never
// replaces a state file that is there already.
bool markReport(const wchar_t* folder, const wchar_t* stem, const wchar_t* state, DWORD exceptionCode);
// The pending report's state; false when it is not pending.
bool readPending(const wchar_t* folder, const wchar_t* stem, ReportMarker& marker);
// Rewrites a pending report's state, in one step.
bool updatePending(const wchar_t* folder, const wchar_t* stem, const ReportMarker& marker);
// Pending to failed, `reason` kept in the state file.
void failReport(const wchar_t* folder, const wchar_t* stem, ReportMarker& marker, const char* reason);
// Pending to sent.
void markSent(const wchar_t* folder, const wchar_t* stem);
// Removes the state files (and half-written ones) of reports whose summary
// is gone: the crash guard keeps only the newest reports.
void removeOrphanMarkers(const wchar_t* folder);
// The newest pending report of these folders that sorts before `before`
// (empty: any); false when there is none.
bool newestPending(const wchar_t* const* folders, int count, const wchar_t* before, int& folderIndex,
                   wchar_t (&stem)[MAX_PATH]);
// The report's random id, a UUID in its file name (the last 36 characters
// of the stem, after an underscore), lower case; empty when it has none.
void reportIdOf(const wchar_t* stem, char (&id)[37]);

// ---- the installation ------------------------------------------------------------

struct Installation {
    char id[33];
    uint64_t attempts[UploadsPerDay];  // the newest attempt times
    int attemptCount;
    uint64_t retryAfter;  // 0: none
    bool clockFixed;      // times from more than a day ahead were dropped
};

// Reads the record; a missing or unreadable one is an installation without
// an id or attempts yet. Lines that do not read are skipped, times more than
// a day after `time` (the clock was set back) are dropped, and of more than
// UploadsPerDay attempts the newest are kept.
void loadInstallation(const wchar_t* stateFolder, Installation& installation, uint64_t time);
bool saveInstallation(const wchar_t* stateFolder, const Installation& installation);
// Whether one more attempt at `time` keeps within the installation's limits
// and the server's Retry-After.
bool withinLimits(const Installation& installation, uint64_t time);
// Adds `time`, replacing the oldest when UploadsPerDay are kept.
void recordAttempt(Installation& installation, uint64_t time);
// Makes the random id when there is none; false when no randomness could be had.
bool ensureInstallationId(Installation& installation);

// The lock for one sender at a time: waits up to `waitMilliseconds` for
// another sender of the installation to finish. INVALID_HANDLE_VALUE when
// it could not be had; else close it when done.
HANDLE takeLock(const wchar_t* stateFolder, DWORD waitMilliseconds);

// The player's "never ask again": a file in the installation's folder.
bool neverAsk(const wchar_t* stateFolder);
bool rememberNeverAsk(const wchar_t* stateFolder);
