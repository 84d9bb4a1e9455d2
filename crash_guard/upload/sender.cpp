// The report sender: crash-report.ini, the player's box in the player's
// language, the per-report sending state, the installation's id and upload
// limits, and the multipart upload through WinHTTP. No heap: fixed buffers,
// the large ones static and used only while holding the installation's lock
// (one sender at a time, in this process or any other).
#include "crash_guard/upload/sender.h"

#include "crash_guard/player/player_box.h"
#include "crash_guard/reports/module_records.h"
#include "crash_guard/common/win32_send.h"

namespace {

constexpr wchar_t SettingsFileName[] = L"\\crash-report.ini";
constexpr wchar_t StateFileName[] = L"\\crash-upload.txt";
constexpr wchar_t StateFileNewName[] = L"\\crash-upload.new";
constexpr wchar_t LockFileName[] = L"\\crash-upload.lock";
constexpr wchar_t ReportPattern[] = L"\\crash-*";
constexpr wchar_t Pending[] = L".pending";
constexpr wchar_t Sent[] = L".sent";
constexpr wchar_t Declined[] = L".declined";
constexpr wchar_t MarkerNew[] = L".new";  // a marker being written

// Time in FILETIME's 100-nanosecond units.
constexpr uint64_t Hour = 36000000000ull;
constexpr uint64_t Day = 24 * Hour;
constexpr int UploadsPerHour = 1;
constexpr int UploadsPerDay = 5;

// How long the sender after the player's Yes waits for another sender of
// this installation to finish; the report stays pending if it must give up.
constexpr DWORD LockWaitMilliseconds = 10000;
// One upload: each WinHTTP step, and writing the whole request.
constexpr int ResolveTimeout = 10000;
constexpr int ConnectTimeout = 10000;
constexpr int SendTimeout = 30000;
constexpr int ReceiveTimeout = 30000;
constexpr DWORD UploadMilliseconds = 120000;

constexpr DWORD SettingsFileLimit = 4096;

// Text built in a fixed buffer, always NUL-terminated. `whole` turns false
// when something did not fit: paths and request parts are then refused, not
// cut; a message box text is shown as far as it goes.
template <typename Character>
struct FixedText {
    Character* buffer;
    DWORD size;
    DWORD length;
    bool whole;

    FixedText(Character* into, DWORD capacity) : buffer(into), size(capacity), length(0), whole(true) { buffer[0] = 0; }

    void put(Character character) {
        if (length + 1 >= size) {
            whole = false;
            return;
        }
        buffer[length++] = character;
        buffer[length] = 0;
    }
    void add(const Character* text) {
        while (*text != 0) put(*text++);
    }
    void addAscii(const char* text) {
        while (*text != '\0') put(static_cast<Character>(*text++));
    }
    // Exactly `digits` upper-case hexadecimal digits of `value`.
    void hex(uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
            put(static_cast<Character>("0123456789ABCDEF"[(value >> shift) & 15]));
        }
    }
    void decimal(DWORD value) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) put(static_cast<Character>(digits[--count]));
    }
};

template <typename Character>
DWORD textLength(const Character* text) {
    DWORD length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// Copies a NUL-terminated text with its NUL; `to` must have room for it.
template <typename Character>
void copyText(Character* to, const Character* from) {
    do {
        *to++ = *from;
    } while (*from++ != 0);
}

int compareWideText(const wchar_t* left, const wchar_t* right) {
    while (*left != L'\0' && *left == *right) {
        ++left;
        ++right;
    }
    return static_cast<int>(*left) - static_cast<int>(*right);
}

// <folder>\<stem><extension>; false when it does not fit MAX_PATH.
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

// A library of the system folder by its full path: one planted beside the
// game or on PATH is never loaded in its place.
bool inSystemFolder(wchar_t (&path)[MAX_PATH], const wchar_t* name) {
    const UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    FixedText<wchar_t> text(path + length, MAX_PATH - length);
    text.add(name);
    return text.whole;
}

bool fileExists(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Up to `size - 1` bytes of a small file, NUL-terminated; false when it
// cannot be read or is larger.
bool readSmallFile(const wchar_t* path, char* bytes, DWORD size) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD read = 0;
    const bool ok = ReadFile(file, bytes, size, &read, nullptr) && read < size;
    CloseHandle(file);
    bytes[ok ? read : 0] = '\0';
    return ok;
}

// Writes `bytes` as the whole new content of `path`: into `temporary` first,
// then renamed over `path` in one step, so that a reader (or a sender killed
// half-way) sees the old content or the new, never a part.
bool replaceFile(const wchar_t* path, const wchar_t* temporary, const char* bytes, DWORD length, bool replace) {
    const HANDLE file =
        CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool complete = WriteFile(file, bytes, length, &written, nullptr) && written == length;
    CloseHandle(file);
    if (complete &&
        MoveFileExW(temporary, path, MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
        return true;
    }
    DeleteFileW(temporary);
    return false;
}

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

// ---- the sending state of a report ------------------------------------------

// Creates <stem><state> holding the exception code, for the sender of a
// later start. Never replaces a marker that is there already.
bool markReport(const wchar_t* folder, const wchar_t* stem, const wchar_t* state, DWORD exceptionCode) {
    wchar_t path[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!reportPath(path, folder, stem, state) || !reportPath(temporary, folder, stem, MarkerNew)) return false;
    char content[40];
    FixedText<char> text(content, sizeof content);
    text.addAscii("exception_code=0x");
    text.hex(exceptionCode, 8);
    text.addAscii("\r\n");
    return replaceFile(path, temporary, content, text.length, false);
}

// The exception code a marker holds, as "0x........"; empty when unknown.
void markedExceptionCode(const wchar_t* marker, char (&code)[11]) {
    char content[64];
    code[0] = '\0';
    if (!readSmallFile(marker, content, sizeof content)) return;
    const char prefix[] = "exception_code=0x";
    for (DWORD i = 0; i + 1 < sizeof prefix; ++i) {
        if (content[i] != prefix[i]) return;
    }
    const char* digits = content + sizeof prefix - 1;
    for (int i = 0; i < 8; ++i) {
        const char digit = digits[i];
        if (!((digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F'))) return;
    }
    code[0] = '0';
    code[1] = 'x';
    for (int i = 0; i < 8; ++i) code[2 + i] = digits[i];
    code[10] = '\0';
}

// ---- randomness, the installation, the lock --------------------------------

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

// The installation's record, %LOCALAPPDATA%\<product>\crash-upload.txt:
//   id=<32 hexadecimal digits>      random, made at the first upload
//   upload=<16 hexadecimal digits>  the time (FILETIME, UTC) of an upload the
//                                   server took; the newest UploadsPerDay kept
struct Installation {
    char id[33];
    uint64_t uploads[UploadsPerDay];
    int uploadCount;
};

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

// Reads the record; a missing or unreadable one is an installation without
// an id or uploads yet. Lines that do not read are skipped.
void loadInstallation(const SendSettings& settings, Installation& installation) {
    installation.id[0] = '\0';
    installation.uploadCount = 0;
    wchar_t path[MAX_PATH];
    char content[512];
    if (!inFolder(path, settings.stateFolder, StateFileName) || !readSmallFile(path, content, sizeof content)) {
        return;
    }
    for (const char* line = content; *line != '\0';) {
        uint64_t value = 0;
        if (line[0] == 'i' && line[1] == 'd' && line[2] == '=' &&
            parseHex(line + 3, 32, value) && (line[35] == '\r' || line[35] == '\n' || line[35] == '\0')) {
            for (int i = 0; i < 32; ++i) installation.id[i] = line[3 + i];
            installation.id[32] = '\0';
        }
        const char upload[] = "upload=";
        bool isUpload = true;
        for (int i = 0; i < 7; ++i) isUpload = isUpload && line[i] == upload[i];
        if (isUpload && parseHex(line + 7, 16, value) && installation.uploadCount < UploadsPerDay) {
            installation.uploads[installation.uploadCount++] = value;
        }
        while (*line != '\0' && *line != '\n') ++line;
        if (*line == '\n') ++line;
    }
}

bool saveInstallation(const SendSettings& settings, const Installation& installation) {
    wchar_t path[MAX_PATH];
    wchar_t temporary[MAX_PATH];
    if (!inFolder(path, settings.stateFolder, StateFileName) ||
        !inFolder(temporary, settings.stateFolder, StateFileNewName)) {
        return false;
    }
    char content[512];
    FixedText<char> text(content, sizeof content);
    text.addAscii("id=");
    text.addAscii(installation.id);
    text.addAscii("\r\n");
    for (int i = 0; i < installation.uploadCount; ++i) {
        text.addAscii("upload=");
        text.hex(installation.uploads[i], 16);
        text.addAscii("\r\n");
    }
    return text.whole && replaceFile(path, temporary, content, text.length, true);
}

uint64_t now() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether one more upload keeps within the installation's limits. An upload
// recorded in the future (the clock was set back) counts as recent.
bool withinLimits(const Installation& installation, uint64_t time) {
    int lastHour = 0;
    int lastDay = 0;
    for (int i = 0; i < installation.uploadCount; ++i) {
        const uint64_t upload = installation.uploads[i];
        const bool future = upload > time;
        if (future || time - upload < Hour) ++lastHour;
        if (future || time - upload < Day) ++lastDay;
    }
    return lastHour < UploadsPerHour && lastDay < UploadsPerDay;
}

// Keeps the newest UploadsPerDay times, `time` among them.
void recordUpload(Installation& installation, uint64_t time) {
    if (installation.uploadCount < UploadsPerDay) {
        installation.uploads[installation.uploadCount++] = time;
        return;
    }
    int oldest = 0;
    for (int i = 1; i < installation.uploadCount; ++i) {
        if (installation.uploads[i] < installation.uploads[oldest]) oldest = i;
    }
    installation.uploads[oldest] = time;
}

// The lock that makes one sender at a time work for this installation: a
// file opened without sharing. The system closes it when its process ends,
// killed or not, so a lock is never left behind.
HANDLE takeLock(const SendSettings& settings, DWORD waitMilliseconds) {
    wchar_t path[MAX_PATH];
    if (!inFolder(path, settings.stateFolder, LockFileName)) return INVALID_HANDLE_VALUE;
    CreateDirectoryW(settings.stateFolder, nullptr);
    const DWORD start = GetTickCount();
    for (;;) {
        const HANDLE lock =
            CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (lock != INVALID_HANDLE_VALUE || GetTickCount() - start >= waitMilliseconds) return lock;
        Sleep(100);
    }
}

// ---- the upload --------------------------------------------------------------

struct WinHttp {
    HMODULE module;
    WinHttpOpenFunction open;
    WinHttpCrackUrlFunction crackUrl;
    WinHttpConnectFunction connect;
    WinHttpOpenRequestFunction openRequest;
    WinHttpSetTimeoutsFunction setTimeouts;
    WinHttpSetOptionFunction setOption;
    WinHttpSendRequestFunction sendRequest;
    WinHttpWriteDataFunction writeData;
    WinHttpReceiveResponseFunction receiveResponse;
    WinHttpQueryHeadersFunction queryHeaders;
    WinHttpCloseHandleFunction closeHandle;
};

bool loadWinHttp(WinHttp& http) {
    wchar_t path[MAX_PATH];
    http.module = nullptr;
    if (!inSystemFolder(path, L"\\winhttp.dll")) return false;
    http.module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (http.module == nullptr) return false;
    struct Entry {
        const char* name;
        FARPROC* into;
    };
    const Entry entries[] = {
        {"WinHttpOpen", reinterpret_cast<FARPROC*>(&http.open)},
        {"WinHttpCrackUrl", reinterpret_cast<FARPROC*>(&http.crackUrl)},
        {"WinHttpConnect", reinterpret_cast<FARPROC*>(&http.connect)},
        {"WinHttpOpenRequest", reinterpret_cast<FARPROC*>(&http.openRequest)},
        {"WinHttpSetTimeouts", reinterpret_cast<FARPROC*>(&http.setTimeouts)},
        {"WinHttpSetOption", reinterpret_cast<FARPROC*>(&http.setOption)},
        {"WinHttpSendRequest", reinterpret_cast<FARPROC*>(&http.sendRequest)},
        {"WinHttpWriteData", reinterpret_cast<FARPROC*>(&http.writeData)},
        {"WinHttpReceiveResponse", reinterpret_cast<FARPROC*>(&http.receiveResponse)},
        {"WinHttpQueryHeaders", reinterpret_cast<FARPROC*>(&http.queryHeaders)},
        {"WinHttpCloseHandle", reinterpret_cast<FARPROC*>(&http.closeHandle)},
    };
    for (const Entry& entry : entries) {
        *entry.into = GetProcAddress(http.module, entry.name);
        if (*entry.into == nullptr) return false;
    }
    return true;
}

// The parts of the request held in memory around the two files. Used only
// under the installation's lock.
char requestHead[4096];
char requestMiddle[512];
char requestTail[80];
char chunk[16 * 1024];

// Main.dll's debug file and ID, read from the report's minidump before it is sent.
ModuleIdentity mainLibrary;

void formField(FixedText<char>& text, const char* boundary, const char* name, const char* value) {
    text.addAscii("--");
    text.addAscii(boundary);
    text.addAscii("\r\nContent-Disposition: form-data; name=\"");
    text.addAscii(name);
    text.addAscii("\"\r\n\r\n");
    text.addAscii(value);
    text.addAscii("\r\n");
}

void fileFieldHeader(FixedText<char>& text, const char* boundary, const char* name, const wchar_t* stem,
                     const char* extension, const char* type) {
    text.addAscii("--");
    text.addAscii(boundary);
    text.addAscii("\r\nContent-Disposition: form-data; name=\"");
    text.addAscii(name);
    text.addAscii("\"; filename=\"");
    for (const wchar_t* character = stem; *character != L'\0'; ++character) {
        // Report stems are ASCII; anything else would not belong in the header.
        text.put(*character < 0x80 && *character != L'"' ? static_cast<char>(*character) : '_');
    }
    text.addAscii(extension);
    text.addAscii("\"\r\nContent-Type: ");
    text.addAscii(type);
    text.addAscii("\r\n\r\n");
}

struct Upload {
    const WinHttp& http;
    HINTERNET request;
    DWORD started;

    bool write(const char* bytes, DWORD length) {
        while (length > 0) {
            DWORD written = 0;
            if (!http.writeData(request, bytes, length, &written) || written == 0) return false;
            if (GetTickCount() - started > UploadMilliseconds) return false;
            bytes += written;
            length -= written;
        }
        return true;
    }
    // Exactly `size` bytes of `file`: a file that changed length since the
    // request announced it fails the upload.
    bool stream(HANDLE file, DWORD size) {
        while (size > 0) {
            DWORD read = 0;
            const DWORD wanted = size < sizeof chunk ? size : static_cast<DWORD>(sizeof chunk);
            if (!ReadFile(file, chunk, wanted, &read, nullptr) || read != wanted || !write(chunk, read)) {
                return false;
            }
            size -= read;
        }
        return true;
    }
};

// POSTs the report as multipart/form-data; true when the server answered
// with a 2xx status. Redirects are not followed: they fail like a 5xx.
bool postReport(const WinHttp& http, const SendSettings& settings, HANDLE dump, DWORD dumpSize, HANDLE summary,
                DWORD summarySize, const wchar_t* stem, const char* exceptionCode, const char* installationId) {
    char boundary[64];
    {
        BYTE random[16];
        if (!randomBytes(random, sizeof random)) return false;
        FixedText<char> text(boundary, sizeof boundary);
        text.addAscii("----crash-report-");
        for (BYTE byte : random) text.hex(byte, 2);
    }

    FixedText<char> head(requestHead, sizeof requestHead);
    formField(head, boundary, "prod", settings.product);
    formField(head, boundary, "ver", settings.version);
    formField(head, boundary, "ProductName", settings.product);
    formField(head, boundary, "Version", settings.version);
    formField(head, boundary, "guid", installationId);
    // The game's build, as crash servers match symbols by it.
    if (mainLibrary.debugId[0] != '\0') {
        formField(head, boundary, "main_dll_debug_file", mainLibrary.debugFile);
        formField(head, boundary, "main_dll_debug_id", mainLibrary.debugId);
    }
    if (exceptionCode[0] != '\0') formField(head, boundary, "exception_code", exceptionCode);
    fileFieldHeader(head, boundary, "upload_file_minidump", stem, ".dmp", "application/octet-stream");
    FixedText<char> middle(requestMiddle, sizeof requestMiddle);
    middle.addAscii("\r\n");
    fileFieldHeader(middle, boundary, "attachment_summary", stem, ".txt", "text/plain; charset=utf-8");
    FixedText<char> tail(requestTail, sizeof requestTail);
    tail.addAscii("\r\n--");
    tail.addAscii(boundary);
    tail.addAscii("--\r\n");
    if (!head.whole || !middle.whole || !tail.whole) return false;
    const uint64_t total = static_cast<uint64_t>(head.length) + dumpSize + middle.length + summarySize + tail.length;
    if (total >= 0xFFFFFFFFull) return false;

    static wchar_t contentType[128];
    FixedText<wchar_t> header(contentType, 128);
    header.addAscii("Content-Type: multipart/form-data; boundary=");
    header.addAscii(boundary);

    // The address: host, port, and path with its query, as the settings wrote it.
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = 0xFFFFFFFF;
    parts.dwHostNameLength = 0xFFFFFFFF;
    parts.dwUrlPathLength = 0xFFFFFFFF;
    parts.dwExtraInfoLength = 0xFFFFFFFF;
    if (!http.crackUrl(settings.url, 0, 0, &parts)) return false;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return false;
    static wchar_t host[256];
    static wchar_t object[1024];
    FixedText<wchar_t> hostText(host, 256);
    for (DWORD i = 0; i < parts.dwHostNameLength; ++i) hostText.put(parts.lpszHostName[i]);
    FixedText<wchar_t> objectText(object, 1024);
    for (DWORD i = 0; i < parts.dwUrlPathLength; ++i) objectText.put(parts.lpszUrlPath[i]);
    for (DWORD i = 0; i < parts.dwExtraInfoLength; ++i) objectText.put(parts.lpszExtraInfo[i]);
    if (!hostText.whole || !objectText.whole || hostText.length == 0) return false;
    if (objectText.length == 0) objectText.put(L'/');

    // The system's proxy settings where WinHTTP can find them itself
    // (Windows 8.1 and later), else WinHTTP's own proxy setting.
    HINTERNET session = http.open(L"crash-report-sender/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    if (session == nullptr) session = http.open(L"crash-report-sender/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr,
                                                nullptr, 0);
    if (session == nullptr) return false;
    bool sent = false;
    http.setTimeouts(session, ResolveTimeout, ConnectTimeout, SendTimeout, ReceiveTimeout);
    const HINTERNET connection = http.connect(session, host, parts.nPort, 0);
    const HINTERNET request =
        connection == nullptr ? nullptr
                              : http.openRequest(connection, L"POST", object, nullptr, nullptr, nullptr,
                                                 parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (request != nullptr) {
        DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
        http.setOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
        Upload upload = {http, request, GetTickCount()};
        if (http.sendRequest(request, contentType, 0xFFFFFFFF, nullptr, 0, static_cast<DWORD>(total), 0) &&
            upload.write(requestHead, head.length) && upload.stream(dump, dumpSize) &&
            upload.write(requestMiddle, middle.length) && upload.stream(summary, summarySize) &&
            upload.write(requestTail, tail.length) && http.receiveResponse(request, nullptr)) {
            DWORD status = 0;
            DWORD size = sizeof status;
            sent = http.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                     &size, nullptr) &&
                   status >= 200 && status < 300;
        }
        http.closeHandle(request);
    }
    if (connection != nullptr) http.closeHandle(connection);
    http.closeHandle(session);
    return sent;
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
    Sent,         // the server took it
    NotPending,   // not (or no longer) pending, or not sendable: next report
    OverLimit,    // stays pending: the installation's limit is reached
    Failed,       // stays pending: no network, no server, a non-2xx answer, a time-out
};

// Sends one report if it is still pending; the caller holds the lock.
// Marked sent only after the server took it, by renaming its marker.
Outcome sendReport(const SendSettings& settings, const wchar_t* folder, const wchar_t* stem) {
    wchar_t marker[MAX_PATH];
    wchar_t dumpPath[MAX_PATH];
    wchar_t summaryPath[MAX_PATH];
    if (!reportPath(marker, folder, stem, Pending) || !reportPath(dumpPath, folder, stem, L".dmp") ||
        !reportPath(summaryPath, folder, stem, L".txt") || !fileExists(marker)) {
        return Outcome::NotPending;
    }
    char exceptionCode[11];
    markedExceptionCode(marker, exceptionCode);

    static Installation installation;
    loadInstallation(settings, installation);
    const uint64_t time = now();
    if (!withinLimits(installation, time)) return Outcome::OverLimit;
    if (installation.id[0] == '\0') {
        BYTE random[16];
        if (!randomBytes(random, sizeof random)) return Outcome::Failed;
        FixedText<char> id(installation.id, sizeof installation.id);
        for (BYTE byte : random) id.hex(byte, 2);
        if (!saveInstallation(settings, installation)) return Outcome::Failed;
    }

    DWORD dumpSize = 0;
    DWORD summarySize = 0;
    readModuleIdentity(dumpPath, L"Main.dll", mainLibrary);
    const HANDLE dump = openForReading(dumpPath, dumpSize);
    const HANDLE summary = openForReading(summaryPath, summarySize);
    Outcome outcome = Outcome::NotPending;
    if (dump != INVALID_HANDLE_VALUE && summary != INVALID_HANDLE_VALUE) {
        static WinHttp http;
        outcome = Outcome::Failed;
        if (loadWinHttp(http) && postReport(http, settings, dump, dumpSize, summary, summarySize, stem, exceptionCode,
                                            installation.id)) {
            outcome = Outcome::Sent;
        }
        if (http.module != nullptr) FreeLibrary(http.module);
    }
    if (dump != INVALID_HANDLE_VALUE) CloseHandle(dump);
    if (summary != INVALID_HANDLE_VALUE) CloseHandle(summary);
    if (outcome != Outcome::Sent) return outcome;

    recordUpload(installation, time);
    saveInstallation(settings, installation);
    wchar_t sentMarker[MAX_PATH];
    if (reportPath(sentMarker, folder, stem, Sent)) MoveFileExW(marker, sentMarker, MOVEFILE_WRITE_THROUGH);
    return Outcome::Sent;
}

// A file name "crash-<...><extension>": its stem into `stem`.
bool stemOf(const wchar_t* name, const wchar_t* extension, wchar_t (&stem)[MAX_PATH]) {
    const DWORD length = textLength(name);
    const DWORD extensionLength = textLength(extension);
    if (length <= extensionLength || compareWideText(name + length - extensionLength, extension) != 0) return false;
    for (DWORD i = 0; i < length - extensionLength; ++i) stem[i] = name[i];
    stem[length - extensionLength] = L'\0';
    return true;
}

// Removes the state markers (and half-written ones) of reports whose summary
// is gone: the crash guard keeps only the newest reports.
void removeOrphanMarkers(const wchar_t* folder) {
    wchar_t pattern[MAX_PATH];
    if (!inFolder(pattern, folder, ReportPattern)) return;
    static WIN32_FIND_DATAW found;
    const HANDLE listing = FindFirstFileW(pattern, &found);
    if (listing == INVALID_HANDLE_VALUE) return;
    do {
        wchar_t stem[MAX_PATH];
        const wchar_t* const markers[] = {Pending, Sent, Declined, MarkerNew};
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

// The newest pending report of these folders that sorts before `before`
// (empty: any); false when there is none.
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

}  // namespace

void installationId(const SendSettings& settings, char (&id)[33]) {
    static Installation installation;
    loadInstallation(settings, installation);
    for (int i = 0; i < 33; ++i) id[i] = installation.id[i];
}

bool loadSendSettings(const wchar_t* gameFolder, SendSettings& settings) {
    settings.url[0] = L'\0';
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
    const bool offer = settingsOrNull != nullptr && folder[0] != L'\0' && stem[0] != L'\0' &&
                       reportPath(dump, folder, stem, L".dmp") && fileExists(dump);
    const PlayerAnswer answer = tellPlayer(folder, caption, offer, exceptionCode);
    if (!offer) return;
    if (answer == PlayerAnswer::No) {
        markReport(folder, stem, Declined, exceptionCode);
        return;
    }
    // No answer at all (the box could not be shown) is no consent either,
    // but nothing is remembered: the report was never offered.
    if (answer != PlayerAnswer::Yes || !markReport(folder, stem, Pending, exceptionCode)) return;

    const HANDLE lock = takeLock(*settingsOrNull, LockWaitMilliseconds);
    if (lock == INVALID_HANDLE_VALUE) return;  // stays pending for a later start
    sendReport(*settingsOrNull, folder, stem);
    CloseHandle(lock);
}

void sendPendingReports(const SendSettings& settings, const wchar_t* const* folders, int count) {
    const HANDLE lock = takeLock(settings, 0);
    if (lock == INVALID_HANDLE_VALUE) return;  // another sender is at work
    for (int index = 0; index < count; ++index) removeOrphanMarkers(folders[index]);
    wchar_t stem[MAX_PATH];
    wchar_t before[MAX_PATH];
    before[0] = L'\0';
    int folderIndex = 0;
    while (newestPending(folders, count, before, folderIndex, stem)) {
        const Outcome outcome = sendReport(settings, folders[folderIndex], stem);
        if (outcome == Outcome::OverLimit || outcome == Outcome::Failed) break;
        copyText(before, stem);
    }
    CloseHandle(lock);
}
