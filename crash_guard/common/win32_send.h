// The Win32 declarations only the report sender uses, by hand as in
// crash_guard/common/win32.h: a few more KERNEL32 calls, and WinHTTP's functions and
// records, which are looked up at run time from the system folder's
// winhttp.dll (nothing imports WinHTTP, so a process that never sends never
// loads it).
#pragma once

#include "crash_guard/common/win32.h"

using INTERNET_PORT = WORD;
using HINTERNET = void*;

// KERNEL32
GUARD_WIN32(WORD) GetUserDefaultUILanguage();
GUARD_WIN32(BOOL) ReadFile(HANDLE file, void* bytes, DWORD count, DWORD* read, void* overlapped);
GUARD_WIN32(DWORD) GetFileSize(HANDLE file, DWORD* high);
GUARD_WIN32(BOOL) MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);
GUARD_WIN32(void) GetSystemTimeAsFileTime(FILETIME* time);
GUARD_WIN32(void) Sleep(DWORD milliseconds);
GUARD_WIN32(DWORD) GetTickCount();
GUARD_WIN32(DWORD) GetFileAttributesW(const wchar_t* path);
GUARD_WIN32(int) MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out,
                                     int outSize);

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr UINT MB_YESNO = 0x4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// WinHTTP
struct URL_COMPONENTS {
    DWORD dwStructSize;
    wchar_t* lpszScheme;
    DWORD dwSchemeLength;
    int nScheme;
    wchar_t* lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    wchar_t* lpszUserName;
    DWORD dwUserNameLength;
    wchar_t* lpszPassword;
    DWORD dwPasswordLength;
    wchar_t* lpszUrlPath;
    DWORD dwUrlPathLength;
    wchar_t* lpszExtraInfo;
    DWORD dwExtraInfoLength;
};

using WinHttpOpenFunction = HINTERNET(WINAPI*)(const wchar_t* agent, DWORD accessType, const wchar_t* proxy,
                                               const wchar_t* bypass, DWORD flags);
using WinHttpCrackUrlFunction = BOOL(WINAPI*)(const wchar_t* url, DWORD length, DWORD flags,
                                              URL_COMPONENTS* components);
using WinHttpConnectFunction = HINTERNET(WINAPI*)(HINTERNET session, const wchar_t* server, INTERNET_PORT port,
                                                  DWORD reserved);
using WinHttpOpenRequestFunction = HINTERNET(WINAPI*)(HINTERNET connection, const wchar_t* verb,
                                                      const wchar_t* object, const wchar_t* version,
                                                      const wchar_t* referrer, const wchar_t** acceptTypes,
                                                      DWORD flags);
using WinHttpSetTimeoutsFunction = BOOL(WINAPI*)(HINTERNET handle, int resolve, int connect, int send, int receive);
using WinHttpSetOptionFunction = BOOL(WINAPI*)(HINTERNET handle, DWORD option, void* buffer, DWORD length);
using WinHttpSendRequestFunction = BOOL(WINAPI*)(HINTERNET request, const wchar_t* headers, DWORD headersLength,
                                                 void* optional, DWORD optionalLength, DWORD totalLength,
                                                 ULONG_PTR context);
using WinHttpWriteDataFunction = BOOL(WINAPI*)(HINTERNET request, const void* bytes, DWORD count, DWORD* written);
using WinHttpReceiveResponseFunction = BOOL(WINAPI*)(HINTERNET request, void* reserved);
using WinHttpQueryHeadersFunction = BOOL(WINAPI*)(HINTERNET request, DWORD infoLevel, const wchar_t* name,
                                                  void* buffer, DWORD* length, DWORD* index);
using WinHttpCloseHandleFunction = BOOL(WINAPI*)(HINTERNET handle);

// ADVAPI32's RtlGenRandom, exported as SystemFunction036.
using RtlGenRandomFunction = BYTE(WINAPI*)(void* buffer, DWORD length);

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr int INTERNET_SCHEME_HTTP = 1;
constexpr int INTERNET_SCHEME_HTTPS = 2;
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_OPTION_DISABLE_FEATURE = 63;
constexpr DWORD WINHTTP_DISABLE_REDIRECTS = 0x2;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
