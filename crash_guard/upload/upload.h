// One upload of a report: the multipart POST over WinHTTP (loaded at run
// time from the system folder), within one deadline from its start.
#pragma once

#include "crash_guard/common/win32.h"

// The whole upload's bound: from its start to the server's answer, whatever
// the server does (a server that answers a byte at a time included).
constexpr DWORD UploadMilliseconds = 120000;

struct UploadRequest {
    const wchar_t* url;
    const char* product;
    const char* version;
    const char* installationId;
    const char* reportId;       // empty: none
    const char* exceptionCode;  // empty: unknown
    const char* mainDebugFile;  // Main.dll's debug file and ID; empty: unknown
    const char* mainDebugId;
    const wchar_t* stem;
    HANDLE dump;
    DWORD dumpSize;
    HANDLE summary;
    DWORD summarySize;
    DWORD deadlineMilliseconds;  // at most UploadMilliseconds
};

enum class UploadOutcome {
    Sent,          // 2xx
    Refused,       // a 4xx but 408 and 429: the server will never take it
    Retry,         // no network, a time-out, 408, 429, 5xx, a redirect: may go later
    ProxyRefused,  // 407: the player's proxy wants a log-in the sender cannot give
    Abandoned,     // the deadline passed; the request may still be under way
};

struct UploadResult {
    UploadOutcome outcome;
    DWORD status;             // the HTTP status, 0 when none came
    DWORD retryAfterSeconds;  // the server's Retry-After, 0 when none
    char reason[96];          // what happened, for the report's state file
};

// Uploads on a thread of its own and waits for it until the deadline. With
// Abandoned that thread may still run, using the request's files and the
// sender's buffers: the caller must not send again in this process, nor
// close the files.
void uploadReport(const UploadRequest& request, UploadResult& result);
