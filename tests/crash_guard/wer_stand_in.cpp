// Stands in for Windows Error Reporting under Wine, which never loads a
// runtime exception module itself: it does what WER does for a game that
// ended past every filter. It opens the game and its stopped thread, takes
// the thread's context, makes the fail-fast record Windows would, loads the
// module the game registered and calls its OutOfProcessExceptionEventCallback
// with the context the game registered.
//
//   wer-stand-in.exe <module> <game process id> <thread id> <registered context, hex> [size N]
//
// "size N" hands the record's size as N (older systems' records are 12
// bytes shorter). Log: "callback <HRESULT> claimed <0|1>", then whether the
// game "still runs" or "has ended" as it returns; then what the two other
// callbacks answer, asked with every answer set to 1 beforehand:
// "debugger <HRESULT> custom <0|1> autolaunch <0|1>" and "signature <HRESULT>".
// The game's thread is stopped while the callback runs, and let go after it.
// Exit code: 0 when the callbacks were called, 2 when they could not be.
#include "tests/wine/fixture_log.h"

using HMODULE = void*;
using FARPROC = void*;
FIXTURE_WIN32(HANDLE) OpenThread(DWORD access, BOOL inherit, DWORD threadId);
FIXTURE_WIN32(DWORD) SuspendThread(HANDLE thread);
FIXTURE_WIN32(DWORD) ResumeThread(HANDLE thread);
FIXTURE_WIN32(BOOL) GetThreadContext(HANDLE thread, void* context);
FIXTURE_WIN32(HMODULE) LoadLibraryW(const WCHAR* path);
FIXTURE_WIN32(FARPROC) GetProcAddress(HMODULE module, const char* name);

namespace {

constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFF;
constexpr DWORD THREAD_ALL_ACCESS = 0x1FFFFF;
constexpr DWORD CONTEXT_FULL = 0x10007;
constexpr DWORD STATUS_STACK_BUFFER_OVERRUN = 0xC0000409;  // how a fail-fast reaches WER
constexpr DWORD EXCEPTION_NONCONTINUABLE = 1;
constexpr DWORD FAST_FAIL_FATAL_APP_EXIT = 7;

struct ExceptionRecord {
    DWORD code, flags;
    void* next;
    void* address;
    DWORD parameterCount;
    uintptr_t parameters[15];
};

struct RuntimeExceptionInformation {
    DWORD size;
    HANDLE process;
    HANDLE thread;
    ExceptionRecord record;
    alignas(4) unsigned char context[716];
    const WCHAR* reportId;
    BOOL fatal;
    DWORD reserved;
};

using Callback = HRESULT(WINAPI*)(void* context, const RuntimeExceptionInformation* exception, BOOL* claimed,
                                  WCHAR* eventName, DWORD* eventNameSize, DWORD* signatureCount);
using DebuggerCallback = HRESULT(WINAPI*)(void* context, const RuntimeExceptionInformation* exception,
                                          BOOL* customDebugger, WCHAR* commandLine, DWORD* commandLineSize,
                                          BOOL* autoLaunch);
using SignatureCallback = HRESULT(WINAPI*)(void* context, const RuntimeExceptionInformation* exception, DWORD index,
                                           WCHAR* name, DWORD* nameSize, WCHAR* value, DWORD* valueSize);

uintptr_t readHex(const char* text) {
    uintptr_t value = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    for (; *text != '\0'; ++text) {
        const char c = *text;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<uintptr_t>(digit);
    }
    return value;
}

RuntimeExceptionInformation information;
WCHAR modulePath[MAX_PATH];
WCHAR eventName[MAX_PATH];

}  // namespace

int main(int argumentCount, char** arguments) {
    if (argumentCount != 5 && !(argumentCount == 7 && sameText(arguments[5], "size"))) return 2;
    if (MultiByteToWideChar(65001, 0, arguments[1], -1, modulePath, MAX_PATH) == 0) return 2;
    const DWORD processId = static_cast<DWORD>(readNumber(arguments[2]));
    const DWORD threadId = static_cast<DWORD>(readNumber(arguments[3]));
    void* const registered = reinterpret_cast<void*>(readHex(arguments[4]));

    information.size = argumentCount == 7 ? static_cast<DWORD>(readNumber(arguments[6])) : sizeof information;
    information.process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId);
    information.thread = OpenThread(THREAD_ALL_ACCESS, FALSE, threadId);
    if (information.process == nullptr || information.thread == nullptr) return 2;
    // The thread stands still, as the faulting thread does while WER works.
    SuspendThread(information.thread);
    *reinterpret_cast<DWORD*>(information.context) = CONTEXT_FULL;
    if (!GetThreadContext(information.thread, information.context)) return 2;
    information.record.code = STATUS_STACK_BUFFER_OVERRUN;
    information.record.flags = EXCEPTION_NONCONTINUABLE;
    information.record.address = reinterpret_cast<void*>(*reinterpret_cast<DWORD*>(information.context + 184));  // Eip
    information.record.parameterCount = 1;
    information.record.parameters[0] = FAST_FAIL_FATAL_APP_EXIT;
    information.fatal = TRUE;

    const HMODULE module = LoadLibraryW(modulePath);
    const auto callback =
        module != nullptr ? reinterpret_cast<Callback>(GetProcAddress(module, "OutOfProcessExceptionEventCallback"))
                          : nullptr;
    if (callback == nullptr) return 2;
    BOOL claimed = 2;
    DWORD nameSize = MAX_PATH;
    DWORD signatureCount = 0;
    const HRESULT result = callback(registered, &information, &claimed, eventName, &nameSize, &signatureCount);
    fixtureLog("callback %ld claimed %d", result, claimed);
    fixtureLog(WaitForSingleObject(information.process, 0) == WAIT_TIMEOUT ? "the game still runs" : "the game has ended");
    ResumeThread(information.thread);  // a game the module left alone goes on

    const auto debugger = reinterpret_cast<DebuggerCallback>(
        GetProcAddress(module, "OutOfProcessExceptionEventDebuggerLaunchCallback"));
    const auto signature = reinterpret_cast<SignatureCallback>(
        GetProcAddress(module, "OutOfProcessExceptionEventSignatureCallback"));
    if (debugger == nullptr || signature == nullptr) return 2;
    BOOL custom = TRUE;
    BOOL autoLaunch = TRUE;
    DWORD size = MAX_PATH;
    const HRESULT asked = debugger(registered, &information, &custom, eventName, &size, &autoLaunch);
    fixtureLog("debugger %ld custom %d autolaunch %d", asked, custom, autoLaunch);
    DWORD valueSize = MAX_PATH;
    fixtureLog("signature %ld", signature(registered, &information, 0, eventName, &size, modulePath, &valueSize));
    return 0;
}
