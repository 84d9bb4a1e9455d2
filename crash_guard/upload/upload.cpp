// The multipart upload through WinHTTP. No heap: the request's parts are
// static buffers, used by one upload at a time (the caller holds the
// installation's lock, and sends nothing more in a process whose upload was
// abandoned).
#include "crash_guard/upload/upload.h"

#include "crash_guard/common/fixed_text.h"
#include "crash_guard/common/win32_send.h"
#include "crash_guard/upload/report_states.h"

namespace {

// Each WinHTTP step's own bound, within the upload's deadline.
constexpr int ResolveTimeout = 10000;
constexpr int ConnectTimeout = 10000;
constexpr int SendTimeout = 30000;
constexpr int ReceiveTimeout = 30000;
// How long an upload cut at its deadline may take to give up its thread.
constexpr DWORD CancelMilliseconds = 5000;
// A Retry-After longer than this is taken as this.
constexpr DWORD LongestRetryAfterSeconds = 24 * 3600;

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
    // Optional: missing on some systems.
    WinHttpTimeToSystemTimeFunction timeToSystemTime;
    WinHttpGetIEProxyConfigForCurrentUserFunction userProxyConfig;
    WinHttpGetProxyForUrlFunction proxyForUrl;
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
    http.timeToSystemTime =
        reinterpret_cast<WinHttpTimeToSystemTimeFunction>(GetProcAddress(http.module, "WinHttpTimeToSystemTime"));
    http.userProxyConfig = reinterpret_cast<WinHttpGetIEProxyConfigForCurrentUserFunction>(
        GetProcAddress(http.module, "WinHttpGetIEProxyConfigForCurrentUser"));
    http.proxyForUrl =
        reinterpret_cast<WinHttpGetProxyForUrlFunction>(GetProcAddress(http.module, "WinHttpGetProxyForUrl"));
    return true;
}

// The upload in progress: copies of what the caller gave, since its thread
// may outlive the call that started it.
struct Job {
    WinHttp http;
    wchar_t url[1024];
    char product[128];
    char version[64];
    char installationId[33];
    char reportId[37];
    char exceptionCode[11];
    char mainDebugFile[MAX_PATH];
    char mainDebugId[41];
    wchar_t stem[MAX_PATH];
    HANDLE dump;
    DWORD dumpSize;
    HANDLE summary;
    DWORD summarySize;
    DWORD started;
    DWORD deadline;
    // The open request, for the thread that waits to cut it at the deadline:
    // 0 before it is open, 1 once either side has taken it to close.
    volatile LONG requestSlot;
    UploadResult result;
};

Job job;
char requestHead[4096];
char requestMiddle[512];
char requestTail[80];
char chunk[16 * 1024];
wchar_t contentType[128];
wchar_t host[256];
wchar_t object[1024];

constexpr LONG SlotTaken = 1;

// Takes the request from the slot, for closing (null when it was not open
// yet); false when the other side took it first.
bool takeRequest(HINTERNET& request) {
    for (;;) {
        const LONG value = job.requestSlot;
        if (value == SlotTaken) return false;
        if (InterlockedCompareExchange(&job.requestSlot, SlotTaken, value) == value) {
            request = reinterpret_cast<HINTERNET>(value);
            return true;
        }
    }
}

DWORD remaining() {
    const DWORD spent = GetTickCount() - job.started;
    return spent >= job.deadline ? 0 : job.deadline - spent;
}

int bounded(int step) {
    const DWORD left = remaining();
    return left < static_cast<DWORD>(step) ? static_cast<int>(left > 0 ? left : 1) : step;
}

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

bool write(HINTERNET request, const char* bytes, DWORD length) {
    while (length > 0) {
        DWORD written = 0;
        if (remaining() == 0 || !job.http.writeData(request, bytes, length, &written) || written == 0) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

// Exactly `size` bytes of `file`: a file that changed length since the
// request announced it fails the upload.
bool stream(HINTERNET request, HANDLE file, DWORD size) {
    while (size > 0) {
        DWORD read = 0;
        const DWORD wanted = size < sizeof chunk ? size : static_cast<DWORD>(sizeof chunk);
        if (!ReadFile(file, chunk, wanted, &read, nullptr) || read != wanted || !write(request, chunk, read)) {
            return false;
        }
        size -= read;
    }
    return true;
}

void setReason(const char* what, DWORD number) {
    FixedText<char> text(job.result.reason, sizeof job.result.reason);
    text.addAscii(what);
    if (number != 0) text.decimal(number);
}

// The server's Retry-After: seconds, or an HTTP date; 0 when there is none
// or it is in the past.
DWORD retryAfterSeconds(HINTERNET request) {
    wchar_t value[64];
    DWORD size = sizeof value;
    if (!job.http.queryHeaders(request, WINHTTP_QUERY_RETRY_AFTER, nullptr, value, &size, nullptr)) return 0;
    value[sizeof value / sizeof value[0] - 1] = L'\0';
    const wchar_t* digit = value;
    while (*digit == L' ') ++digit;
    if (*digit >= L'0' && *digit <= L'9') {
        DWORD seconds = 0;
        for (; *digit >= L'0' && *digit <= L'9'; ++digit) {
            seconds = seconds * 10 + static_cast<DWORD>(*digit - L'0');
            if (seconds > LongestRetryAfterSeconds) return LongestRetryAfterSeconds;
        }
        return seconds;
    }
    SYSTEMTIME date;
    FILETIME at;
    if (job.http.timeToSystemTime == nullptr || !job.http.timeToSystemTime(value, &date) ||
        !SystemTimeToFileTime(&date, &at)) {
        return 0;
    }
    const uint64_t then = (static_cast<uint64_t>(at.dwHighDateTime) << 32) | at.dwLowDateTime;
    const uint64_t time = now();
    if (then <= time) return 0;
    if (then - time >= LongestRetryAfterSeconds * Second) return LongestRetryAfterSeconds;
    // Seconds without a 64-bit division, which needs a run-time helper: in
    // units of 1024 (under a day, 32 bits), of which a second has 9765.6,
    // rounded up (at most 6 s long over a day).
    return static_cast<DWORD>((then - time) >> 10) / 9765 + 1;
}

// The proxy for this address where WinHTTP cannot find the user's own
// (before Windows 8.1): the user's settings, with their automatic
// configuration script or detection, else their named proxy.
void useUsersProxy(HINTERNET session, HINTERNET request) {
    if (job.http.userProxyConfig == nullptr) return;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!job.http.userProxyConfig(&config)) return;
    WINHTTP_PROXY_INFO proxy = {};
    bool found = false;
    if ((config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) && job.http.proxyForUrl != nullptr) {
        WINHTTP_AUTOPROXY_OPTIONS options = {};
        options.dwFlags = config.lpszAutoConfigUrl != nullptr ? WINHTTP_AUTOPROXY_CONFIG_URL
                                                              : WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.lpszAutoConfigUrl = config.lpszAutoConfigUrl;
        options.fAutoLogonIfChallenged = TRUE;
        found = job.http.proxyForUrl(session, job.url, &options, &proxy) != 0;
        if (found) job.http.setOption(request, WINHTTP_OPTION_PROXY, &proxy, sizeof proxy);
    }
    if (!found && config.lpszProxy != nullptr) {
        WINHTTP_PROXY_INFO named = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, config.lpszProxy, config.lpszProxyBypass};
        job.http.setOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
    }
    // cppcheck-suppress constVariable ; GlobalFree takes them as they are
    void* const strings[] = {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass, proxy.lpszProxy,
                             proxy.lpszProxyBypass};
    for (void* text : strings) {
        if (text != nullptr) GlobalFree(text);
    }
}

// POSTs the report as multipart/form-data. Redirects are not followed: they
// come back as their 3xx status.
void post() {
    // cppcheck-suppress variableScope ; the one result of the whole request
    UploadResult& result = job.result;
    char boundary[64];
    {
        BYTE random[16];
        if (!randomBytes(random, sizeof random)) return setReason("no random numbers for the request", 0);
        FixedText<char> text(boundary, sizeof boundary);
        text.addAscii("----crash-report-");
        for (BYTE byte : random) text.hex(byte, 2);
    }

    FixedText<char> head(requestHead, sizeof requestHead);
    formField(head, boundary, "prod", job.product);
    formField(head, boundary, "ver", job.version);
    formField(head, boundary, "ProductName", job.product);
    formField(head, boundary, "Version", job.version);
    formField(head, boundary, "guid", job.installationId);
    if (job.reportId[0] != '\0') formField(head, boundary, "report_id", job.reportId);
    if (job.mainDebugId[0] != '\0') {
        formField(head, boundary, "main_dll_debug_file", job.mainDebugFile);
        formField(head, boundary, "main_dll_debug_id", job.mainDebugId);
    }
    if (job.exceptionCode[0] != '\0') formField(head, boundary, "exception_code", job.exceptionCode);
    fileFieldHeader(head, boundary, "upload_file_minidump", job.stem, ".dmp", "application/octet-stream");
    FixedText<char> middle(requestMiddle, sizeof requestMiddle);
    middle.addAscii("\r\n");
    fileFieldHeader(middle, boundary, "attachment_summary", job.stem, ".txt", "text/plain; charset=utf-8");
    FixedText<char> tail(requestTail, sizeof requestTail);
    tail.addAscii("\r\n--");
    tail.addAscii(boundary);
    tail.addAscii("--\r\n");
    if (!head.whole || !middle.whole || !tail.whole) return setReason("the request does not fit its buffers", 0);
    const uint64_t total =
        static_cast<uint64_t>(head.length) + job.dumpSize + middle.length + job.summarySize + tail.length;
    if (total >= 0xFFFFFFFFull) return setReason("the report is too large", 0);

    FixedText<wchar_t> header(contentType, sizeof contentType / sizeof contentType[0]);
    header.addAscii("Content-Type: multipart/form-data; boundary=");
    header.addAscii(boundary);

    // The address: host, port, and path with its query, as the settings wrote it.
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = 0xFFFFFFFF;
    parts.dwHostNameLength = 0xFFFFFFFF;
    parts.dwUrlPathLength = 0xFFFFFFFF;
    parts.dwExtraInfoLength = 0xFFFFFFFF;
    if (!job.http.crackUrl(job.url, 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        return setReason("the address does not read", 0);
    }
    FixedText<wchar_t> hostText(host, sizeof host / sizeof host[0]);
    for (DWORD i = 0; i < parts.dwHostNameLength; ++i) hostText.put(parts.lpszHostName[i]);
    FixedText<wchar_t> objectText(object, sizeof object / sizeof object[0]);
    for (DWORD i = 0; i < parts.dwUrlPathLength; ++i) objectText.put(parts.lpszUrlPath[i]);
    for (DWORD i = 0; i < parts.dwExtraInfoLength; ++i) objectText.put(parts.lpszExtraInfo[i]);
    if (!hostText.whole || !objectText.whole || hostText.length == 0) return setReason("the address does not fit", 0);
    if (objectText.length == 0) objectText.put(L'/');

    // The user's proxy: WinHTTP finds it itself on Windows 8.1 and later;
    // before, the session opens without one and the request is given the
    // user's.
    bool findProxy = false;
    HINTERNET session = job.http.open(L"crash-report-sender/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr,
                                      nullptr, 0);
    if (session == nullptr) {
        session = job.http.open(L"crash-report-sender/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
        findProxy = true;
    }
    if (session == nullptr) return setReason("WinHTTP could not start", 0);
    // TLS 1.2, and 1.3 where the system has it; Windows 7 offers neither
    // by default.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!job.http.setOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        job.http.setOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    job.http.setTimeouts(session, bounded(ResolveTimeout), bounded(ConnectTimeout), bounded(SendTimeout),
                         bounded(ReceiveTimeout));
    const HINTERNET connection = job.http.connect(session, host, parts.nPort, 0);
    HINTERNET request =
        connection == nullptr ? nullptr
                              : job.http.openRequest(connection, L"POST", object, nullptr, nullptr, nullptr,
                                                     parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (request != nullptr &&
        InterlockedCompareExchange(&job.requestSlot, reinterpret_cast<LONG>(request), 0) != 0) {
        // Cut before it began.
        job.http.closeHandle(request);
        request = nullptr;
    }
    if (request != nullptr) {
        DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
        job.http.setOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
        if (findProxy) useUsersProxy(session, request);
        if (job.http.sendRequest(request, contentType, 0xFFFFFFFF, nullptr, 0, static_cast<DWORD>(total), 0) &&
            write(request, requestHead, head.length) && stream(request, job.dump, job.dumpSize) &&
            write(request, requestMiddle, middle.length) && stream(request, job.summary, job.summarySize) &&
            write(request, requestTail, tail.length) && remaining() > 0 &&
            job.http.receiveResponse(request, nullptr) && remaining() > 0) {
            DWORD status = 0;
            DWORD size = sizeof status;
            if (job.http.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                      &status, &size, nullptr)) {
                result.status = status;
                result.retryAfterSeconds = retryAfterSeconds(request);
                setReason("the server answered ", status);
                if (status >= 200 && status < 300) {
                    result.outcome = UploadOutcome::Sent;
                } else if (status == 407) {
                    result.outcome = UploadOutcome::ProxyRefused;
                    setReason("the proxy asked for a log-in (407)", 0);
                } else if (status >= 400 && status < 500 && status != 408 && status != 429) {
                    result.outcome = UploadOutcome::Refused;
                }
            }
        } else {
            setReason(remaining() == 0 ? "no answer within the upload's time" : "no answer from the server; error ",
                      remaining() == 0 ? 0 : GetLastError());
        }
        HINTERNET mine = nullptr;
        if (takeRequest(mine)) job.http.closeHandle(mine);
    } else {
        setReason("could not connect; error ", GetLastError());
    }
    if (connection != nullptr) job.http.closeHandle(connection);
    job.http.closeHandle(session);
}

DWORD WINAPI uploadThread(void*) {
    if (loadWinHttp(job.http)) post();
    else setReason("WinHTTP could not be loaded", 0);
    return 0;
}

}  // namespace

void uploadReport(const UploadRequest& request, UploadResult& result) {
    job.started = GetTickCount();
    job.deadline = request.deadlineMilliseconds < UploadMilliseconds ? request.deadlineMilliseconds
                                                                     : UploadMilliseconds;
    copyTextCut(job.url, sizeof job.url / sizeof job.url[0], request.url);
    copyTextCut(job.product, sizeof job.product, request.product);
    copyTextCut(job.version, sizeof job.version, request.version);
    copyTextCut(job.installationId, sizeof job.installationId, request.installationId);
    copyTextCut(job.reportId, sizeof job.reportId, request.reportId);
    copyTextCut(job.exceptionCode, sizeof job.exceptionCode, request.exceptionCode);
    copyTextCut(job.mainDebugFile, sizeof job.mainDebugFile, request.mainDebugFile);
    copyTextCut(job.mainDebugId, sizeof job.mainDebugId, request.mainDebugId);
    copyTextCut(job.stem, MAX_PATH, request.stem);
    job.dump = request.dump;
    job.dumpSize = request.dumpSize;
    job.summary = request.summary;
    job.summarySize = request.summarySize;
    job.requestSlot = 0;
    job.result.outcome = UploadOutcome::Retry;
    job.result.status = 0;
    job.result.retryAfterSeconds = 0;
    job.result.reason[0] = '\0';

    result = job.result;
    const HANDLE thread = CreateThread(nullptr, 0, uploadThread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        copyTextCut(result.reason, sizeof result.reason, "no thread for the upload");
        return;
    }
    if (WaitForSingleObject(thread, job.deadline) != WAIT_OBJECT_0) {
        // Closing a request from another thread ends what WinHTTP is waiting
        // on; where it does not, the thread is left to the process's end.
        HINTERNET open = nullptr;
        const bool cut = takeRequest(open);
        if (open != nullptr) job.http.closeHandle(open);
        const bool ended = WaitForSingleObject(thread, CancelMilliseconds) == WAIT_OBJECT_0;
        CloseHandle(thread);
        if (ended && !cut) {
            // It finished on its own just as the deadline came.
            if (job.http.module != nullptr) FreeLibrary(job.http.module);
            result = job.result;
            return;
        }
        result.outcome = ended ? UploadOutcome::Retry : UploadOutcome::Abandoned;
        FixedText<char> text(result.reason, sizeof result.reason);
        text.addAscii("no answer within the upload's ");
        text.decimal(job.deadline / 1000);
        text.addAscii(" s");
        return;
    }
    CloseHandle(thread);
    if (job.http.module != nullptr) FreeLibrary(job.http.module);
    result = job.result;
}
