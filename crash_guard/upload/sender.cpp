// The report sender: crash-report.ini, the player's choice, and sending a
// pending report: the installation's limits first, the attempt recorded
// before it is made, then the upload, and the report's new state from the
// server's answer.
#include "crash_guard/upload/sender.h"

#include "crash_guard/common/fixed_text.h"
#include "crash_guard/common/win32_send.h"
#include "crash_guard/player/player_box.h"
#include "crash_guard/reports/module_records.h"
#include "crash_guard/upload/report_states.h"
#include "crash_guard/upload/upload.h"

namespace {

constexpr wchar_t SettingsFileName[] = L"\\crash-report.ini";
constexpr DWORD SettingsFileLimit = 4096;
// How long the sender after the player's Yes waits for another sender of
// this installation to finish; the report stays pending if it must give up.
constexpr DWORD LockWaitMilliseconds = 10000;

// Why the settings were refused, when the player should learn it from the
// report's state file; empty otherwise.
char settingsRefusal[128];

// ---- settings ---------------------------------------------------------------

// crash-report.ini: UTF-8 (a byte order mark is skipped), one `key = value`
// a line; blank lines, lines starting with '#' or ';' and section headers
// "[...]" are skipped, as are lines without '=' and unknown keys (the kit's
// shipping check warns about those). Spaces and tabs around keys and values
// are dropped. The last of a repeated key counts.
struct SettingsText {
    char url[1024];
    char product[128];
    char version[64];
    char hangSeconds[16];
    char keepRecoveredHangs[16];
    bool fits;
};

bool isBlank(char character) { return character == ' ' || character == '\t'; }

void takeValue(char* into, DWORD size, const char* value, DWORD length, bool& fits) {
    if (length >= size) {
        fits = false;
        return;
    }
    for (DWORD i = 0; i < length; ++i) into[i] = value[i];
    into[length] = '\0';
}

void parseSettings(const char* text, SettingsText& settings) {
    if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        text += 3;
    }
    while (*text != '\0') {
        const char* line = text;
        while (*text != '\0' && *text != '\n' && *text != '\r') ++text;
        const char* lineEnd = text;
        while (*text == '\n' || *text == '\r') ++text;

        while (line < lineEnd && isBlank(*line)) ++line;
        if (line == lineEnd || *line == '#' || *line == ';' || *line == '[') continue;
        const char* equals = line;
        while (equals < lineEnd && *equals != '=') ++equals;
        if (equals == lineEnd) continue;
        const char* keyEnd = equals;
        while (keyEnd > line && isBlank(keyEnd[-1])) --keyEnd;
        const char* value = equals + 1;
        while (value < lineEnd && isBlank(*value)) ++value;
        const char* valueEnd = lineEnd;
        while (valueEnd > value && isBlank(valueEnd[-1])) --valueEnd;

        const DWORD keyLength = static_cast<DWORD>(keyEnd - line);
        const DWORD valueLength = static_cast<DWORD>(valueEnd - value);
        struct Key {
            const char* name;
            char* into;
            DWORD size;
        };
        const Key keys[] = {{"url", settings.url, sizeof settings.url},
                            {"product", settings.product, sizeof settings.product},
                            {"version", settings.version, sizeof settings.version},
                            {"hang_seconds", settings.hangSeconds, sizeof settings.hangSeconds},
                            {"keep_recovered_hangs", settings.keepRecoveredHangs, sizeof settings.keepRecoveredHangs}};
        for (const Key& key : keys) {
            if (keyLength == textLength(key.name)) {
                bool same = true;
                for (DWORD i = 0; i < keyLength; ++i) same = same && line[i] == key.name[i];
                if (same) takeValue(key.into, key.size, value, valueLength, settings.fits);
            }
        }
    }
}

// UTF-8 to wide, refusing bytes that are not UTF-8 or a text that does not fit.
bool widen(const char* text, wchar_t* out, int outSize) {
    if (*text == '\0') {
        out[0] = L'\0';
        return true;
    }
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, outSize);
    return length > 0;
}

bool startsWithIgnoringCase(const wchar_t* text, const char* start) {
    for (; *start != '\0'; ++start, ++text) {
        wchar_t character = *text;
        if (character >= L'A' && character <= L'Z') character = static_cast<wchar_t>(character - L'A' + L'a');
        if (character != static_cast<wchar_t>(*start)) return false;
    }
    return true;
}

// Whether an http(s) address carries a user name or password before its
// host ("https://user:pass@host/"): anything between "://" and the first
// '/', '?' or '#' that holds an '@'.
bool hasCredentials(const wchar_t* url) {
    const wchar_t* at = url;
    while (*at != L'\0' && *at != L':') ++at;
    if (at[0] != L':' || at[1] != L'/' || at[2] != L'/') return false;
    for (at += 3; *at != L'\0' && *at != L'/' && *at != L'?' && *at != L'#'; ++at) {
        if (*at == L'@') return true;
    }
    return false;
}

// The bound of one upload, shortened (never lengthened) by the environment.
DWORD uploadBound() {
    wchar_t value[8];
    constexpr DWORD capacity = sizeof value / sizeof value[0];
    const DWORD length = GetEnvironmentVariableW(L"CRASH_GUARD_UPLOAD_SECONDS", value, capacity);
    if (length == 0 || length >= capacity) return UploadMilliseconds;
    DWORD seconds = 0;
    for (DWORD i = 0; i < length; ++i) {
        if (value[i] < L'0' || value[i] > L'9') return UploadMilliseconds;
        seconds = seconds * 10 + static_cast<DWORD>(value[i] - L'0');
    }
    return seconds >= 1 && seconds * 1000 < UploadMilliseconds ? seconds * 1000 : UploadMilliseconds;
}

HANDLE openForReading(const wchar_t* path, DWORD& size) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    DWORD high = 0;
    size = GetFileSize(file, &high);
    if (size == 0xFFFFFFFF || high != 0) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

enum class Outcome {
    Sent,       // the server took it
    Next,       // not (or no longer) pending, or failed for good: on to the next
    OverLimit,  // stays pending: the installation's limits or the server's Retry-After
    Failed,     // stays pending: this attempt failed, a later one may not
    Stop,       // an upload was abandoned at its deadline: nothing more in this process
};

// Set once an upload was abandoned at its deadline: its thread may still use
// the upload's buffers, so this process starts no other.
bool uploadAbandoned = false;

// Sends one report if it is still pending; the caller holds the lock.
Outcome sendReport(const SendSettings& settings, const wchar_t* folder, const wchar_t* stem) {
    if (uploadAbandoned) return Outcome::Stop;
    static ReportMarker marker;
    if (!readPending(folder, stem, marker)) return Outcome::Next;
    wchar_t dumpPath[MAX_PATH];
    wchar_t summaryPath[MAX_PATH];
    if (!reportPath(dumpPath, folder, stem, L".dmp") || !reportPath(summaryPath, folder, stem, L".txt")) {
        return Outcome::Next;
    }

    static Installation installation;
    const uint64_t time = now();
    loadInstallation(settings.stateFolder, installation, time);
    if (installation.clockFixed) saveInstallation(settings.stateFolder, installation);
    if (marker.attempts >= AttemptsPerReport) {
        // The last attempt was cut short (the sender killed) before its outcome was written.
        failReport(folder, stem, marker, "5 attempts failed, the last cut short");
        return Outcome::Next;
    }
    if (!fileExists(dumpPath) || !fileExists(summaryPath)) {
        failReport(folder, stem, marker, "the minidump or the summary is gone");
        return Outcome::Next;
    }
    if (!withinLimits(installation, time)) return Outcome::OverLimit;

    DWORD dumpSize = 0;
    DWORD summarySize = 0;
    const HANDLE dump = openForReading(dumpPath, dumpSize);
    const HANDLE summary = openForReading(summaryPath, summarySize);
    if (dump == INVALID_HANDLE_VALUE || summary == INVALID_HANDLE_VALUE) {
        if (dump != INVALID_HANDLE_VALUE) CloseHandle(dump);
        if (summary != INVALID_HANDLE_VALUE) CloseHandle(summary);
        return Outcome::Failed;  // in use, say: a later start may read it
    }
    // The attempt is counted before it is made: a sender killed half-way
    // has used it up all the same.
    ++marker.attempts;
    recordAttempt(installation, time);
    if (!ensureInstallationId(installation) || !saveInstallation(settings.stateFolder, installation) ||
        !updatePending(folder, stem, marker)) {
        CloseHandle(dump);
        CloseHandle(summary);
        return Outcome::Failed;
    }

    char reportId[37];
    reportIdOf(stem, reportId);
    // The game's build, as crash servers match symbols by it.
    static ModuleIdentity mainLibrary;
    readModuleIdentity(dumpPath, L"Main.dll", mainLibrary);
    const UploadRequest request = {settings.url,
                                   settings.product,
                                   settings.version,
                                   installation.id,
                                   reportId,
                                   marker.exceptionCode,
                                   mainLibrary.debugFile,
                                   mainLibrary.debugId,
                                   stem,
                                   dump,
                                   dumpSize,
                                   summary,
                                   summarySize,
                                   settings.uploadMilliseconds};
    static UploadResult result;
    uploadReport(request, result);
    // An abandoned upload's thread may still read the files: they stay open
    // until the process ends.
    if (result.outcome == UploadOutcome::Abandoned) {
        uploadAbandoned = true;
    } else {
        CloseHandle(dump);
        CloseHandle(summary);
    }

    switch (result.outcome) {
        case UploadOutcome::Sent:
            markSent(folder, stem);
            return Outcome::Sent;
        case UploadOutcome::Refused:
            failReport(folder, stem, marker, result.reason);
            return Outcome::Next;
        case UploadOutcome::ProxyRefused:
            // The player's network, not the report: it stays pending however often.
            --marker.attempts;
            break;
        default:
            if (result.retryAfterSeconds != 0) {
                installation.retryAfter = time + result.retryAfterSeconds * Second;
                saveInstallation(settings.stateFolder, installation);
            }
            break;
    }
    const Outcome failed = result.outcome == UploadOutcome::Abandoned ? Outcome::Stop : Outcome::Failed;
    if (marker.attempts >= AttemptsPerReport) {
        char reason[128];
        FixedText<char> text(reason, sizeof reason);
        text.decimal(static_cast<DWORD>(marker.attempts));
        text.addAscii(" attempts failed, the last: ");
        text.addAscii(result.reason);
        failReport(folder, stem, marker, reason);
        return failed == Outcome::Stop ? failed : Outcome::Next;
    }
    copyTextCut(marker.last, sizeof marker.last, result.reason);
    updatePending(folder, stem, marker);
    return failed;
}

}  // namespace

void installationId(const SendSettings& settings, char (&id)[33]) {
    static Installation installation;
    loadInstallation(settings.stateFolder, installation, now());
    for (int i = 0; i < 33; ++i) id[i] = installation.id[i];
}

bool loadSendSettings(const wchar_t* gameFolder, SendSettings& settings) {
    settings.url[0] = L'\0';
    settingsRefusal[0] = '\0';
    wchar_t path[MAX_PATH];
    if (!inFolder(path, gameFolder, SettingsFileName)) return false;
    static char content[SettingsFileLimit + 1];
    if (!readSmallFile(path, content, sizeof content)) return false;

    static SettingsText text;
    text.url[0] = text.product[0] = text.version[0] = '\0';
    text.hangSeconds[0] = text.keepRecoveredHangs[0] = '\0';
    text.fits = true;
    parseSettings(content, text);
    if (!text.fits || text.url[0] == '\0' || text.product[0] == '\0' || text.version[0] == '\0') return false;

    wchar_t product[128];
    wchar_t version[64];
    if (!widen(text.url, settings.url, 1024) || !widen(text.product, product, 128) ||
        !widen(text.version, version, 64) ||
        !(startsWithIgnoringCase(settings.url, "http://") || startsWithIgnoringCase(settings.url, "https://"))) {
        settings.url[0] = L'\0';
        return false;
    }
    if (hasCredentials(settings.url)) {
        settings.url[0] = L'\0';
        copyTextCut(settingsRefusal, sizeof settingsRefusal,
                    "crash-report.ini: the url holds a user name or password (user:pass@), which is never sent; "
                    "sending is off");
        return false;
    }
    settings.uploadMilliseconds = uploadBound();
    copyText(settings.product, text.product);
    copyText(settings.version, text.version);

    // %LOCALAPPDATA%\<product>, the product name made a valid folder name.
    wchar_t local[MAX_PATH];
    const DWORD localLength = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    FixedText<wchar_t> folder(settings.stateFolder, MAX_PATH);
    if (localLength == 0 || localLength >= MAX_PATH) folder.whole = false;
    folder.add(local);
    folder.put(L'\\');
    for (const wchar_t* character = product; *character != L'\0'; ++character) {
        const wchar_t c = *character;
        const bool reserved = c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' ||
                              c == L'"' || c == L'<' || c == L'>' || c == L'|';
        folder.put(reserved ? L'_' : c);
    }
    // Windows drops trailing dots and spaces from a folder name.
    while (folder.length > 0 &&
           (settings.stateFolder[folder.length - 1] == L'.' || settings.stateFolder[folder.length - 1] == L' ')) {
        settings.stateFolder[--folder.length] = L'\0';
    }
    if (folder.length == localLength + 1) folder.put(L'_');
    if (!folder.whole) {
        settings.url[0] = L'\0';
        return false;
    }
    return true;
}

void loadHangSettings(const wchar_t* gameFolder, HangSettings& settings) {
    settings.seconds = DefaultHangSeconds;
    settings.keepRecovered = false;
    wchar_t path[MAX_PATH];
    static char content[SettingsFileLimit + 1];
    if (!inFolder(path, gameFolder, SettingsFileName) || !readSmallFile(path, content, sizeof content)) return;
    static SettingsText text;
    text.url[0] = text.product[0] = text.version[0] = '\0';
    text.hangSeconds[0] = text.keepRecoveredHangs[0] = '\0';
    text.fits = true;
    parseSettings(content, text);
    // A whole number of seconds up to MaxHangSeconds; anything else leaves
    // the default.
    DWORD seconds = 0;
    bool number = text.hangSeconds[0] != '\0';
    for (const char* digit = text.hangSeconds; *digit != '\0' && number; ++digit) {
        number = *digit >= '0' && *digit <= '9' && seconds <= MaxHangSeconds;
        seconds = seconds * 10 + static_cast<DWORD>(*digit - '0');
    }
    if (number && seconds <= MaxHangSeconds) settings.seconds = seconds;
    const char* keep = text.keepRecoveredHangs;
    settings.keepRecovered = (keep[0] == '1' && keep[1] == '\0') ||
                             ((keep[0] | 0x20) == 'y' && (keep[1] | 0x20) == 'e' && (keep[2] | 0x20) == 's' && keep[3] == '\0') ||
                             ((keep[0] | 0x20) == 't' && (keep[1] | 0x20) == 'r' && (keep[2] | 0x20) == 'u' &&
                              (keep[3] | 0x20) == 'e' && keep[4] == '\0');
}

void tellPlayerAndSend(const SendSettings* settingsOrNull, const wchar_t* folder, const wchar_t* stem,
                       const wchar_t* caption, DWORD exceptionCode) {
    wchar_t dump[MAX_PATH];
    const bool sendable =
        folder[0] != L'\0' && stem[0] != L'\0' && reportPath(dump, folder, stem, L".dmp") && fileExists(dump);
    const bool offer = settingsOrNull != nullptr && sendable && !neverAsk(settingsOrNull->stateFolder);
    if (settingsOrNull == nullptr && sendable && settingsRefusal[0] != '\0' &&
        markReport(folder, stem, Pending, exceptionCode)) {
        static ReportMarker marker;
        readPending(folder, stem, marker);
        failReport(folder, stem, marker, settingsRefusal);
    }
    if (!offer) {
        tellPlayer(folder, caption, false, exceptionCode);
        return;
    }
    const PlayerAnswer answer = askPlayerToSend(folder, caption, exceptionCode);
    if (answer == PlayerAnswer::No || answer == PlayerAnswer::Never) {
        markReport(folder, stem, Declined, exceptionCode);
        if (answer == PlayerAnswer::Never) rememberNeverAsk(settingsOrNull->stateFolder);
        return;
    }
    // Only Yes sends. No answer at all (the box closed, or not shown) is no
    // consent either, but nothing is remembered: the player may be asked
    // about the next crash.
    if (answer != PlayerAnswer::Yes || !markReport(folder, stem, Pending, exceptionCode)) return;

    const HANDLE lock = takeLock(settingsOrNull->stateFolder, LockWaitMilliseconds);
    if (lock == INVALID_HANDLE_VALUE) return;  // stays pending for a later start
    sendReport(*settingsOrNull, folder, stem);
    CloseHandle(lock);
}

void sendPendingReports(const SendSettings& settings, const wchar_t* const* folders, int count) {
    // The player's "never" holds back what an earlier Yes left pending too.
    if (neverAsk(settings.stateFolder)) return;
    const HANDLE lock = takeLock(settings.stateFolder, 0);
    if (lock == INVALID_HANDLE_VALUE) return;  // another sender is at work
    for (int index = 0; index < count; ++index) removeOrphanMarkers(folders[index]);
    wchar_t stem[MAX_PATH];
    wchar_t before[MAX_PATH];
    before[0] = L'\0';
    int folderIndex = 0;
    while (newestPending(folders, count, before, folderIndex, stem)) {
        const Outcome outcome = sendReport(settings, folders[folderIndex], stem);
        if (outcome != Outcome::Sent && outcome != Outcome::Next) break;
        copyText(before, stem);
    }
    CloseHandle(lock);
}
