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
// read receives the byte count; at end of file the call succeeds with a count of 0.
GUARD_WIN32(BOOL) ReadFile(HANDLE file, void* bytes, DWORD count, DWORD* read, void* overlapped);
// With high null, a file of 4 GiB or more reports only the low 32 bits of its size.
GUARD_WIN32(DWORD) GetFileSize(HANDLE file, DWORD* high);
// MOVEFILE_REPLACE_EXISTING overwrites the target, and MOVEFILE_WRITE_THROUGH returns only once
// the move is on disk.
GUARD_WIN32(BOOL) MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);
GUARD_WIN32(void) GetSystemTimeAsFileTime(FILETIME* time);
// Sleep, GetFileAttributesW and MultiByteToWideChar are also declared in win32.h; the copies must
// stay identical for both headers to compile together.
GUARD_WIN32(void) Sleep(DWORD milliseconds);
// Milliseconds in 32 bits, wrapping after about 49.7 days; intervals taken by unsigned subtraction
// stay right across one wrap.
GUARD_WIN32(DWORD) GetTickCount();
GUARD_WIN32(DWORD) GetFileAttributesW(const wchar_t* path);
GUARD_WIN32(int) MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out,
                                     int outSize);
GUARD_WIN32(BOOL) SystemTimeToFileTime(const SYSTEMTIME* system, FILETIME* file);
// WinHTTP allocates the strings of its proxy records with GlobalAlloc, so they are freed here; the
// result is null on success.
GUARD_WIN32(void*) GlobalFree(void* memory);

// USER32 and GDI32, for the player's send box: a dialog built at run time.
using WPARAM = unsigned int;
using LPARAM = long;
using INT_PTR = int;
using HDC = void*;
using HGDIOBJ = void*;
using HICON = void*;
struct RECT {
    LONG left, top, right, bottom;
};
using DLGPROC = INT_PTR(WINAPI*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The template must be DWORD-aligned in memory; initParam arrives as WM_INITDIALOG's lParam, and
// the call returns the value given to EndDialog, or -1 on failure.
GUARD_WIN32(INT_PTR) DialogBoxIndirectParamW(HMODULE instance, const void* dialogTemplate, HWND owner,
                                              DLGPROC procedure, LPARAM initParam);
// Only marks the dialog to close; DialogBoxIndirectParamW returns result once its message loop
// sees it.
GUARD_WIN32(BOOL) EndDialog(HWND dialog, INT_PTR result);
GUARD_WIN32(HWND) CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style,
                                  int x, int y, int width, int height, HWND parent, void* menu, HMODULE instance,
                                  void* parameter);
// The result is declared LONG, which matches the message result's width only in a 32-bit build.
GUARD_WIN32(LONG) SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Each DC from GetDC goes back through ReleaseDC with the same window.
GUARD_WIN32(HDC) GetDC(HWND window);
GUARD_WIN32(int) ReleaseDC(HWND window, HDC dc);
// With DT_CALCRECT nothing is drawn: rect grows to fit the text in the DC's selected font; a
// length of -1 means null-terminated text.
GUARD_WIN32(int) DrawTextW(HDC dc, const wchar_t* text, int length, RECT* rect, UINT format);
// Converts dialog units to pixels by the dialog's font, so it works only on a dialog window.
GUARD_WIN32(BOOL) MapDialogRect(HWND dialog, RECT* rect);
GUARD_WIN32(HICON) LoadIconW(HMODULE instance, const wchar_t* name);
// With SWP_NOZORDER, after is ignored.
GUARD_WIN32(BOOL) SetWindowPos(HWND window, HWND after, int x, int y, int width, int height, UINT flags);
GUARD_WIN32(BOOL) SetWindowTextW(HWND window, const wchar_t* text);
GUARD_WIN32(int) GetSystemMetrics(int index);
// Grows a wanted client rect into the outer window rect for the given styles.
GUARD_WIN32(BOOL) AdjustWindowRectEx(RECT* rect, DWORD style, BOOL menu, DWORD exStyle);
GUARD_WIN32(BOOL) SetForegroundWindow(HWND window);
GUARD_WIN32(HWND) SetFocus(HWND window);
using SelectObjectFunction = HGDIOBJ(WINAPI*)(HDC dc, HGDIOBJ object);

// Returning TRUE from it lets the system focus the first tab-stop control; FALSE means the
// procedure has set focus itself.
constexpr UINT WM_INITDIALOG = 0x110;
constexpr UINT WM_COMMAND = 0x111;
constexpr UINT WM_SETFONT = 0x30;
constexpr UINT WM_GETFONT = 0x31;
constexpr UINT STM_SETICON = 0x170;
// Arrives as WM_COMMAND's id for Esc or the close box, even with no button of that id.
constexpr int IDCANCEL = 2;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_EX_TOPMOST = 0x8;
constexpr DWORD WS_EX_DLGMODALFRAME = 0x1;
// A template with DS_SETFONT carries a point size and face name after its title, and the dialog
// sends WM_SETFONT to each control.
constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD SS_ICON = 0x3;
constexpr DWORD SS_NOPREFIX = 0x80;
// SS_EDITCONTROL on a static and DT_EDITCONTROL in DrawTextW break lines alike, so text measured
// with one fits the other.
constexpr DWORD SS_EDITCONTROL = 0x2000;
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr UINT DT_WORDBREAK = 0x10;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_CALCRECT = 0x400;
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_EDITCONTROL = 0x2000;
constexpr UINT SWP_NOZORDER = 0x4;
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXICON = 11;
constexpr int SM_CYICON = 12;

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
// Also GetFileAttributesW's failure result in win32.h.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
// Makes MultiByteToWideChar fail with 0 on malformed input instead of substituting characters.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr UINT MB_YESNO = 0x4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// WinHTTP
struct URL_COMPONENTS {
    // dwStructSize must be sizeof; a component with a null pointer and nonzero length gets back a
    // pointer into the given URL and its length, not a terminated copy.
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
using WinHttpTimeToSystemTimeFunction = BOOL(WINAPI*)(const wchar_t* time, SYSTEMTIME* systemTime);

// Any of the strings may be null; those set are freed with GlobalFree.
struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect;
    wchar_t* lpszAutoConfigUrl;
    wchar_t* lpszProxy;
    wchar_t* lpszProxyBypass;
};
// AUTO_DETECT needs dwAutoDetectFlags set, such as DHCP and DNS_A together; CONFIG_URL uses
// lpszAutoConfigUrl.
struct WINHTTP_AUTOPROXY_OPTIONS {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    const wchar_t* lpszAutoConfigUrl;
    void* lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
};
// Filled by WinHttpGetProxyForUrl and taken by WinHttpSetOption with WINHTTP_OPTION_PROXY; its
// strings are freed with GlobalFree.
struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    wchar_t* lpszProxy;
    wchar_t* lpszProxyBypass;
};
using WinHttpGetIEProxyConfigForCurrentUserFunction = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
using WinHttpGetProxyForUrlFunction = BOOL(WINAPI*)(HINTERNET session, const wchar_t* url,
                                                    WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info);

// ADVAPI32's RtlGenRandom, exported as SystemFunction036.
using RtlGenRandomFunction = BYTE(WINAPI*)(void* buffer, DWORD length);

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr int INTERNET_SCHEME_HTTP = 1;
constexpr int INTERNET_SCHEME_HTTPS = 2;
// Passed to WinHttpOpenRequest for a URL whose nScheme came back as INTERNET_SCHEME_HTTPS.
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
// Set on a request with WINHTTP_DISABLE_REDIRECTS, a redirect response reaches the caller instead
// of being followed.
constexpr DWORD WINHTTP_OPTION_DISABLE_FEATURE = 63;
constexpr DWORD WINHTTP_DISABLE_REDIRECTS = 0x2;
// With WINHTTP_QUERY_FLAG_NUMBER or-ed in, the status comes back as a DWORD instead of text.
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
// Retry-After comes back as text: seconds or an HTTP time, the latter read by
// WinHttpTimeToSystemTime.
constexpr DWORD WINHTTP_QUERY_RETRY_AFTER = 36;
constexpr DWORD WINHTTP_OPTION_PROXY = 38;
// Set with an or of the TLS protocol flags that follow.
constexpr DWORD WINHTTP_OPTION_SECURE_PROTOCOLS = 84;
constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x800;
constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x2000;
constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;
