// The report database: state files beside the reports, the installation's
// record and lock. Every file here is written whole into a temporary file
// and renamed over the old one, so a sender killed at any point leaves the
// old content or the new, never a part.
#include "crash_guard/upload/report_states.h"

#include "crash_guard/common/text.h"

namespace {

// The installation's record in the state folder. Like the other names here it starts with a
// backslash, because inFolder joins a folder and a name without adding a separator.
constexpr wchar_t StateFileName[] = L"\\crash-upload.txt";
constexpr wchar_t StateFileNewName[] = L"\\crash-upload.new";
// The lock that takeLock opens without sharing, so only one process holds it at a time.
constexpr wchar_t LockFileName[] = L"\\crash-upload.lock";
constexpr wchar_t NeverAskFileName[] = L"\\never-ask.txt";
constexpr wchar_t NeverAskNewName[] = L"\\never-ask.new";
// Matches every report file and its state files in a folder; newestPending adds Pending to it so
// only pending states are listed.
constexpr wchar_t ReportPattern[] = L"\\crash-*";
// The temporary of every report's state file. removeOrphanMarkers also deletes one left by a
// killed writer once its report's summary is gone.
constexpr wchar_t MarkerNew[] = L".new";  // a state file being written
// The bound of the installation's record, both read and written. readSmallFile fails on a file of
// 512 bytes or more, which then loads as an empty record.
constexpr DWORD RecordSize = 512;

// Writes `bytes` as the whole new content of `path`: into `temporary` first,
// then renamed over `path` in one step (or, without `replace`, only where
// `path` is not there yet).
bool replaceFile(const wchar_t* path, const wchar_t* temporary, const char* bytes, DWORD length, bool replace) {
    // CREATE_ALWAYS truncates a temporary left by an earlier writer that was killed, so no old
    // bytes survive after the new ones.
    const HANDLE file =
        CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool complete = WriteFile(file, bytes, length, &written, nullptr) && written == length;
    // Closed whatever the write did, before the temporary is renamed or deleted.
    CloseHandle(file);
    // Without `replace`, the move fails when `path` exists. markReport relies on this so it never
    // overwrites a state a report already has.
    if (complete &&
        MoveFileExW(temporary, path, MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
        return true;
    }
    // On any failure `path` keeps its old content and only the temporary goes.
    DeleteFileW(temporary);
    return false;
}

// A mismatch stops the loop at the text's NUL, since it differs from any character of `start`, so
// a short text is never read past its end.
bool startsWith(const char* text, const char* start) {
    for (; *start != '\0'; ++start, ++text) {
        if (*text != *start) return false;
    }
    return true;
}

// Reads exactly `digits` characters in either case. A NUL or any other character fails at its
// place, so a short field is rejected without reading beyond it. For example, "1f" with 2 digits
// gives 31.
bool parseHex(const char* text, int digits, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const char digit = text[i];
        int nibble = 0;
        if (digit >= '0' && digit <= '9') nibble = digit - '0';
        else if (digit >= 'A' && digit <= 'F') nibble = digit - 'A' + 10;
        else if (digit >= 'a' && digit <= 'f') nibble = digit - 'a' + 10;
        else return false;
        value = (value << 4) | static_cast<uint64_t>(nibble);
    }
    return true;
}

// Checked right after a fixed-width field, so a value with an extra digit is rejected rather than
// cut.
bool lineEndsAt(const char* text) { return *text == '\r' || *text == '\n' || *text == '\0'; }

// The state file's text: "exception_code=0x...", "attempts=N" and "last=..."
// (or "reason=..." once failed), a line each.
DWORD writeMarker(char (&content)[256], const ReportMarker& marker, const char* lastKey) {
    // The caller picks the last key: "reason=" for markReport and failReport, "last=" for
    // updatePending. The exception code line is left out when unknown.
    FixedText<char> text(content, sizeof content);
    if (marker.exceptionCode[0] != '\0') {
        text.addAscii("exception_code=");
        text.addAscii(marker.exceptionCode);
        text.addAscii("\r\n");
    }
    text.addAscii("attempts=");
    text.decimal(static_cast<DWORD>(marker.attempts));
    text.addAscii("\r\n");
    if (marker.last[0] != '\0') {
        text.addAscii(lastKey);
        text.addAscii(marker.last);
        text.addAscii("\r\n");
    }
    return text.length;
}

// "0x" and 8 hex digits fill 10 characters of `into`. For example, code 5 gives "0x00000005".
void exceptionCodeText(DWORD code, char (&into)[11]) {
    FixedText<char> text(into, sizeof into);
    text.addAscii("0x");
    text.hex(code, 8);
}

bool stateFile(wchar_t (&path)[MAX_PATH], const wchar_t* folder, const wchar_t* stem, const wchar_t* state) {
    return reportPath(path, folder, stem, state);
}

// A file name "crash-<...><extension>": its stem into `stem`.
bool stemOf(const wchar_t* name, const wchar_t* extension, wchar_t (&stem)[MAX_PATH]) {
    // The extension must be strictly shorter than the name, so a name that is only the extension
    // yields no empty stem.
    const DWORD length = textLength(name);
    const DWORD extensionLength = textLength(extension);
    if (length <= extensionLength || compareWideText(name + length - extensionLength, extension) != 0) return false;
    for (DWORD i = 0; i < length - extensionLength; ++i) stem[i] = name[i];
    stem[length - extensionLength] = L'\0';
    return true;
}

// Accepts both cases; reportIdOf below turns capitals into small letters.
bool isHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

}  // namespace

// Joins folder, a backslash, stem and extension. It returns false when they do not fit MAX_PATH,
// and every caller then gives up on that file.
bool reportPath(wchar_t (&path)[MAX_PATH], const wchar_t* folder, const wchar_t* stem, const wchar_t* extension) {
    FixedText<wchar_t> text(path, MAX_PATH);
    text.add(folder);
    text.put(L'\\');
    text.add(stem);
    text.add(extension);
    return text.whole;
}

bool inFolder(wchar_t (&path)[MAX_PATH], const wchar_t* folder, const wchar_t* name) {
    FixedText<wchar_t> text(path, MAX_PATH);
    text.add(folder);
    text.add(name);
    return text.whole;
}

// GetSystemDirectoryW returns the size it needs when the buffer is too small, so a length of
// MAX_PATH or more means the folder did not fit.
bool inSystemFolder(wchar_t (&path)[MAX_PATH], const wchar_t* name) {
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    FixedText<wchar_t> text(path + length, MAX_PATH - length);
    text.add(name);
    return text.whole;
}

bool fileExists(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    // A directory with the same name does not count as the file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool readSmallFile(const wchar_t* path, char* bytes, DWORD size) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD read = 0;
    // Requiring read < size keeps room for the NUL. A file that fills the buffer fails and leaves
    // `bytes` as empty text.
    const bool ok = ReadFile(file, bytes, size, &read, nullptr) && read < size;
    CloseHandle(file);
    bytes[ok ? read : 0] = '\0';
    return ok;
}

// Loads advapi32 by its full system path and calls RtlGenRandom under its export name
// SystemFunction036. The library is freed again after this one use.
bool randomBytes(void* bytes, DWORD count) {
    wchar_t path[MAX_PATH];
    if (!inSystemFolder(path, L"\\advapi32.dll")) return false;
    const HMODULE advapi = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (advapi == nullptr) return false;
    const auto generate = reinterpret_cast<RtlGenRandomFunction>(GetProcAddress(advapi, "SystemFunction036"));
    const bool made = generate != nullptr && generate(bytes, count) != 0;
    FreeLibrary(advapi);
    return made;
}

// FILETIME's 100-nanosecond count since 1601 (UTC), the unit of every time stored in the
// installation's record.
uint64_t now() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// ---- a report's state -------------------------------------------------------------

bool markReport(const wchar_t* folder, const wchar_t* stem, const wchar_t* state, DWORD exceptionCode) {
    // A new report's first state: no attempts, no last result. Because replaceFile is not allowed
    // to replace, it fails when the report already has that state file.
    wchar_t path[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!stateFile(path, folder, stem, state) || !stateFile(temporary, folder, stem, MarkerNew)) return false;
    static ReportMarker marker;
    exceptionCodeText(exceptionCode, marker.exceptionCode);
    marker.attempts = 0;
    marker.last[0] = '\0';
    char content[256];
    const DWORD length = writeMarker(content, marker, "reason=");
    return replaceFile(path, temporary, content, length, false);
}

bool readPending(const wchar_t* folder, const wchar_t* stem, ReportMarker& marker) {
    marker.exceptionCode[0] = '\0';
    marker.attempts = 0;
    marker.last[0] = '\0';
    wchar_t path[MAX_PATH];
    char content[256];
    // False only when the pending file is missing; any content it has is parsed below.
    if (!stateFile(path, folder, stem, Pending) || !fileExists(path)) return false;
    // A state file that does not read (too long, damaged) is a report with
    // nothing known about it yet.
    if (!readSmallFile(path, content, sizeof content)) return true;
    for (const char* line = content; *line != '\0';) {
        // "exception_code=0x" is 17 characters, so the 8 digits fill 17..24 and the line must end
        // at 25. The copy from 15 keeps "0x" with the digits.
        if (startsWith(line, "exception_code=0x")) {
            uint64_t value = 0;
            if (parseHex(line + 17, 8, value) && lineEndsAt(line + 25)) {
                for (int i = 0; i < 10; ++i) marker.exceptionCode[i] = line[15 + i];
                marker.exceptionCode[10] = '\0';
            }
        } else if (startsWith(line, "attempts=")) {
            int attempts = 0;
            const char* digit = line + 9;
            // Accumulation stops once the count reaches 1000. For example, "123456" reads as 1234,
            // so the count never goes above 9999.
            for (; *digit >= '0' && *digit <= '9' && attempts < 1000; ++digit) attempts = attempts * 10 + (*digit - '0');
            marker.attempts = attempts;
        }
        while (*line != '\0' && *line != '\n') ++line;
        if (*line == '\n') ++line;
    }
    return true;
}

bool updatePending(const wchar_t* folder, const wchar_t* stem, const ReportMarker& marker) {
    wchar_t path[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!stateFile(path, folder, stem, Pending) || !stateFile(temporary, folder, stem, MarkerNew)) return false;
    char content[256];
    const DWORD length = writeMarker(content, marker, "last=");
    return replaceFile(path, temporary, content, length, true);
}

// The reason is cut to fit marker.last. If the rewrite fails, no rename happens and the report
// stays pending. The rename does not replace, so an existing failed file also leaves it pending.
void failReport(const wchar_t* folder, const wchar_t* stem, ReportMarker& marker, const char* reason) {
    copyTextCut(marker.last, sizeof marker.last, reason);
    wchar_t pending[MAX_PATH];
    wchar_t failed[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!stateFile(pending, folder, stem, Pending) || !stateFile(failed, folder, stem, Failed) ||
        !stateFile(temporary, folder, stem, MarkerNew)) {
        return;
    }
    // The reason goes into the pending file first, which then becomes the
    // failed one by a rename: one step from pending to failed.
    char content[256];
    const DWORD length = writeMarker(content, marker, "reason=");
    if (replaceFile(pending, temporary, content, length, true)) MoveFileExW(pending, failed, MOVEFILE_WRITE_THROUGH);
}

// A rename only: its text stays as the last updatePending wrote it. A failed rename, including one
// onto an existing sent file, leaves the report pending.
void markSent(const wchar_t* folder, const wchar_t* stem) {
    wchar_t pending[MAX_PATH];
    wchar_t sent[MAX_PATH];
    if (stateFile(pending, folder, stem, Pending) && stateFile(sent, folder, stem, Sent)) {
        MoveFileExW(pending, sent, MOVEFILE_WRITE_THROUGH);
    }
}

// Deletes every state file, temporaries included, whose report has no summary (.txt) left. Reports
// and minidumps themselves are never touched here.
void removeOrphanMarkers(const wchar_t* folder) {
    wchar_t pattern[MAX_PATH];
    if (!inFolder(pattern, folder, ReportPattern)) return;
    static WIN32_FIND_DATAW found;
    const HANDLE listing = FindFirstFileW(pattern, &found);
    if (listing == INVALID_HANDLE_VALUE) return;
    do {
        wchar_t stem[MAX_PATH];
        const wchar_t* const markers[] = {Pending, Sent, Declined, Failed, MarkerNew};
        for (const wchar_t* extension : markers) {
            wchar_t summary[MAX_PATH];
            wchar_t marker[MAX_PATH];
            if (stemOf(found.cFileName, extension, stem) && reportPath(summary, folder, stem, L".txt") &&
                !fileExists(summary) && reportPath(marker, folder, stem, extension)) {
                DeleteFileW(marker);
            }
        }
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
}

// Report names sort in the order the reports were made, so the greatest stem below `before` is the
// newest pending report not yet visited. An empty `before` sets no bound. Passing back the last
// stem found walks from newest to oldest. On a tie across folders the earlier folder wins, because
// a later one must be strictly greater.
bool newestPending(const wchar_t* const* folders, int count, const wchar_t* before, int& folderIndex,
                   wchar_t (&stem)[MAX_PATH]) {
    static WIN32_FIND_DATAW found;
    bool any = false;
    for (int index = 0; index < count; ++index) {
        wchar_t pattern[MAX_PATH];
        FixedText<wchar_t> text(pattern, MAX_PATH);
        text.add(folders[index]);
        text.add(ReportPattern);
        text.add(Pending);
        if (!text.whole) continue;
        const HANDLE listing = FindFirstFileW(pattern, &found);
        if (listing == INVALID_HANDLE_VALUE) continue;
        do {
            wchar_t candidate[MAX_PATH];
            if (!stemOf(found.cFileName, Pending, candidate)) continue;
            if (before[0] != L'\0' && compareWideText(candidate, before) >= 0) continue;
            if (any && compareWideText(candidate, stem) <= 0) continue;
            any = true;
            folderIndex = index;
            copyText(stem, candidate);
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    return any;
}

// Finds the id in any stem by looking for an 8-4-4-4-12 run, and writes it in small letters, or
// leaves `id` empty when there is none. A hex digit or dash right before or after the run rules it
// out, so a run inside a longer one is not taken.
void reportIdOf(const wchar_t* stem, char (&id)[37]) {
    id[0] = '\0';
    const DWORD length = textLength(stem);
    // The first 8-4-4-4-12 run of hexadecimal digits not within a longer one.
    for (DWORD start = 0; start + 36 <= length; ++start) {
        if (start > 0 && (isHexDigit(stem[start - 1]) || stem[start - 1] == L'-')) continue;
        if (start + 36 < length && (isHexDigit(stem[start + 36]) || stem[start + 36] == L'-')) continue;
        bool uuid = true;
        for (DWORD i = 0; i < 36 && uuid; ++i) {
            const wchar_t c = stem[start + i];
            uuid = (i == 8 || i == 13 || i == 18 || i == 23) ? c == L'-' : isHexDigit(c);
        }
        if (!uuid) continue;
        for (DWORD i = 0; i < 36; ++i) {
            const wchar_t c = stem[start + i];
            id[i] = static_cast<char>(c >= L'A' && c <= L'F' ? c - L'A' + L'a' : c);
        }
        id[36] = '\0';
        return;
    }
}

// ---- the installation ------------------------------------------------------------

void recordAttempt(Installation& installation, uint64_t time) {
    // Keeps at most UploadsPerDay times. Once full, a new time replaces the oldest only when it is
    // later, so the list holds the latest attempts.
    if (installation.attemptCount < UploadsPerDay) {
        installation.attempts[installation.attemptCount++] = time;
        return;
    }
    int oldest = 0;
    for (int i = 1; i < installation.attemptCount; ++i) {
        if (installation.attempts[i] < installation.attempts[oldest]) oldest = i;
    }
    if (installation.attempts[oldest] < time) installation.attempts[oldest] = time;
}

// Everything is reset first, so a missing or unreadable record gives an installation with no id,
// no attempts and no wait.
void loadInstallation(const wchar_t* stateFolder, Installation& installation, uint64_t time) {
    installation.id[0] = '\0';
    installation.attemptCount = 0;
    installation.retryAfter = 0;
    installation.clockFixed = false;
    wchar_t path[MAX_PATH];
    static char content[RecordSize];
    if (!inFolder(path, stateFolder, StateFileName) || !readSmallFile(path, content, sizeof content)) return;
    for (const char* line = content; *line != '\0';) {
        uint64_t value = 0;
        // Each field has a fixed width: "id=" (3) and 32 digits end at 35, "upload=" (7) and 16 at
        // 23, "retry_after=" (12) and 16 at 28.
        if (startsWith(line, "id=") && parseHex(line + 3, 32, value) && lineEndsAt(line + 35)) {
            for (int i = 0; i < 32; ++i) installation.id[i] = line[3 + i];
            installation.id[32] = '\0';
        } else if (startsWith(line, "upload=") && parseHex(line + 7, 16, value) && lineEndsAt(line + 23)) {
            // A time more than a day ahead is dropped and the flag set. Times up to a day ahead
            // are kept, and withinLimits counts them as recent.
            if (value > time + Day) installation.clockFixed = true;
            else recordAttempt(installation, value);
        } else if (startsWith(line, "retry_after=") && parseHex(line + 12, 16, value) && lineEndsAt(line + 28)) {
            if (value > time + Day) installation.clockFixed = true;
            else installation.retryAfter = value;
        }
        while (*line != '\0' && *line != '\n') ++line;
        if (*line == '\n') ++line;
    }
}

bool saveInstallation(const wchar_t* stateFolder, const Installation& installation) {
    wchar_t path[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!inFolder(path, stateFolder, StateFileName) || !inFolder(temporary, stateFolder, StateFileNewName)) {
        return false;
    }
    char content[RecordSize];
    FixedText<char> text(content, sizeof content);
    text.addAscii("id=");
    text.addAscii(installation.id);
    text.addAscii("\r\n");
    for (int i = 0; i < installation.attemptCount; ++i) {
        text.addAscii("upload=");
        text.hex(installation.attempts[i], 16);
        text.addAscii("\r\n");
    }
    if (installation.retryAfter != 0) {
        text.addAscii("retry_after=");
        text.hex(installation.retryAfter, 16);
        text.addAscii("\r\n");
    }
    // Any error is ignored, since the folder usually exists already. If the text did not fit
    // RecordSize, nothing is written and the old record stays.
    CreateDirectoryW(stateFolder, nullptr);
    return text.whole && replaceFile(path, temporary, content, text.length, true);
}

bool withinLimits(const Installation& installation, uint64_t time) {
    // A server's retry time still ahead blocks every upload. Below that, an attempt exactly one
    // Hour old no longer counts for the hour, as the comparison is strict.
    if (installation.retryAfter > time) return false;
    int lastHour = 0;
    int lastDay = 0;
    for (int i = 0; i < installation.attemptCount; ++i) {
        const uint64_t attempt = installation.attempts[i];
        // An attempt recorded a little in the future (the clock was set
        // back by less than a day) counts as recent.
        const bool future = attempt > time;
        if (future || time - attempt < Hour) ++lastHour;
        if (future || time - attempt < Day) ++lastDay;
    }
    return lastHour < UploadsPerHour && lastDay < UploadsPerDay;
}

// A new id is made only when none was loaded: 16 random bytes give the 32 hex digits
// loadInstallation accepts. The caller must save the installation to keep it.
bool ensureInstallationId(Installation& installation) {
    if (installation.id[0] != '\0') return true;
    BYTE random[16];
    if (!randomBytes(random, sizeof random)) return false;
    FixedText<char> id(installation.id, sizeof installation.id);
    for (BYTE byte : random) id.hex(byte, 2);
    return true;
}

HANDLE takeLock(const wchar_t* stateFolder, DWORD waitMilliseconds) {
    wchar_t path[MAX_PATH];
    if (!inFolder(path, stateFolder, LockFileName)) return INVALID_HANDLE_VALUE;
    CreateDirectoryW(stateFolder, nullptr);
    // Unsigned subtraction of tick counts still measures the wait correctly across GetTickCount's
    // wrap. With a wait of 0, the lock is tried once.
    const DWORD start = GetTickCount();
    for (;;) {
        // Opened without sharing: the system closes it when its process
        // ends, killed or not, so a lock is never left behind.
        const HANDLE lock =
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Returns INVALID_HANDLE_VALUE when the wait runs out. Otherwise the caller holds the lock
        // until it closes the handle.
        if (lock != INVALID_HANDLE_VALUE || GetTickCount() - start >= waitMilliseconds) return lock;
        Sleep(100);
    }
}

// Only the file's presence counts; its text is for the player.
bool neverAsk(const wchar_t* stateFolder) {
    wchar_t path[MAX_PATH];
    return inFolder(path, stateFolder, NeverAskFileName) && fileExists(path);
}

bool rememberNeverAsk(const wchar_t* stateFolder) {
    wchar_t path[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!inFolder(path, stateFolder, NeverAskFileName) || !inFolder(temporary, stateFolder, NeverAskNewName)) {
        return false;
    }
    CreateDirectoryW(stateFolder, nullptr);
    static const char content[] =
        "The player chose never to be asked again whether to send crash reports: none is sent.\r\n"
        "Delete this file to be asked again after the next crash.\r\n";
    // Leaves out the array's NUL, so the file holds only the two lines.
    return replaceFile(path, temporary, content, sizeof content - 1, true);
}
