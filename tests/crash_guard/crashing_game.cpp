// A test Main.dll that crashes on purpose in its first step, in the way
// CRASH_KIND names, for the crash guard's runs under Wine. CRASH_THREAD=1
// crashes on a second thread instead of the main one. Some kinds first make
// the crash as hard to report as a game can: a lock held that writing a
// report needs, a corrupted heap, a thread that goes on saving, the crash
// handler gone, a fail-fast that no filter sees. CRASH_KIND=none (or
// unset) runs one step and ends normally, logging what a crash guard must
// have cleaned up: threads that came and went, and the unhandled-exception
// filter this library set before runCode started.
// Built with MinGW-w64 and with clang in MSVC mode; it needs no C run-time.
// Each crash has a function of its own, so that a report names it.
#define GAME_SDK_EXPORTS
#include "sdk/game_library.h"

#include "tests/crash_guard/crash_block_finder.h"
#include "tests/wine/fixture_log.h"
#include "tests/wine/message_box_icon.h"

struct EXCEPTION_POINTERS;
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG(WINAPI*)(EXCEPTION_POINTERS* exception);
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(void* parameter);
FIXTURE_WIN32(void) RaiseException(DWORD code, DWORD flags, DWORD count, const uintptr_t* arguments);
FIXTURE_WIN32(HANDLE) CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                                   DWORD flags, DWORD* threadId);
FIXTURE_WIN32(LPTOP_LEVEL_EXCEPTION_FILTER) SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);
FIXTURE_WIN32(HANDLE) CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
struct FILETIME {
    DWORD low, high;
};
FIXTURE_WIN32(BOOL) HeapLock(HANDLE heap);
FIXTURE_WIN32(BOOL) HeapFree(HANDLE heap, DWORD flags, void* block);
FIXTURE_WIN32(void) GetSystemTimeAsFileTime(FILETIME* time);
FIXTURE_WIN32(void) RaiseFailFastException(void* record, void* context, DWORD flags);
FIXTURE_WIN32(DWORD) GetModuleFileNameW(HINSTANCE module, wchar_t* path, DWORD size);
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD INFINITE = 0xFFFFFFFF;

#define NOINLINE __attribute__((noinline))

// Read at run time, so the compiler can neither see the bad values nor
// replace a crash with a trap instruction of its own.
volatile uintptr_t readAddress = 0x10;
volatile uintptr_t writeAddress = 0x20;
volatile uintptr_t executeAddress = 0x30;
volatile int zero = 0;
volatile int sink = 0;
volatile int deepest = 0x7FFFFFFF;  // deeper than any stack

extern "C" {

NOINLINE void crashByReading() { sink = *reinterpret_cast<volatile int*>(readAddress); }

NOINLINE void crashByWriting() { *reinterpret_cast<volatile int*>(writeAddress) = 1; }

NOINLINE void crashByExecuting() {
    reinterpret_cast<void (*)()>(executeAddress)();
    sink = 1;  // no tail call: the caller stays on the stack
}

// Each frame keeps a kilobyte (less than a page, so no stack probe is
// needed) and uses the result of the call after it.
NOINLINE int overflowStack(int depth) {
    volatile char frame[1024];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == deepest) return 0;
    return overflowStack(depth + 1) + frame[(depth * 7) % sizeof frame];
}

#if !defined(_MSC_VER)
// Each frame keeps 64 KiB, as a game's big local buffer does: the compiler's
// stack probe meets the guard page, and what is left of the stack below it
// is all the exception's dispatch has. (MinGW-w64 only: the MSVC-mode build
// of this library has no run-time to probe the stack with.)
NOINLINE int overflowStackInBigFrames(int depth) {
    volatile char frame[64 * 1024];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    if (depth == deepest) return 0;
    return overflowStackInBigFrames(depth + 1) + frame[(depth * 7) % sizeof frame];
}
#endif

// A jump to the first byte after this library's image: no module holds that
// address, though it is where this one ends.
NOINLINE void crashAtTheModulesEnd() {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(L"Main.dll"));
    const DWORD headers = *reinterpret_cast<const DWORD*>(base + 0x3C);
    const DWORD imageSize = *reinterpret_cast<const DWORD*>(base + headers + 24 + 56);
    reinterpret_cast<void (*)()>(const_cast<unsigned char*>(base) + imageSize)();
    sink = 1;
}

NOINLINE void crashByDividing() { sink = 100 / zero; }

NOINLINE void crashByIllegalInstruction() {
    __builtin_trap();
}

NOINLINE void crashByBreakpoint() {
    __asm__ volatile("int3");
    sink = 1;
}

// An MSVC-ABI C++ exception as MSVC's run-time raises it for
// `throw std::runtime_error("profile not found: alice")`: the throw
// information lists the types that can catch it (the thrown type first, then
// its bases), and the object keeps its what() text after its virtual table.
struct TypeDescriptor {
    const void* virtualTable;
    void* spare;
    char name[32];
};
struct CatchableType {
    DWORD properties;
    const TypeDescriptor* type;
    int displacement[3];
    int size;
    const void* copy;
};
struct CatchableTypeArray {
    int count;
    const CatchableType* types[2];
};
struct ThrowInfo {
    DWORD attributes;
    const void* unwind;
    const void* forwardCompatible;
    const CatchableTypeArray* catchable;
};
struct StandardException {
    const void* virtualTable;
    const char* what;
    bool freeWhat;
};
constinit TypeDescriptor runtimeErrorType = {nullptr, nullptr, ".?AVruntime_error@std@@"};
constinit TypeDescriptor exceptionType = {nullptr, nullptr, ".?AVexception@std@@"};
constinit CatchableType catchAsRuntimeError = {0, &runtimeErrorType, {0, -1, 0}, 12, nullptr};
constinit CatchableType catchAsException = {0, &exceptionType, {0, -1, 0}, 12, nullptr};
constinit CatchableTypeArray catchableTypes = {2, {&catchAsRuntimeError, &catchAsException}};
constinit ThrowInfo runtimeErrorThrowInfo = {0, nullptr, nullptr, &catchableTypes};
constinit StandardException thrownError = {nullptr, "profile not found: alice", false};

NOINLINE void crashByTypedCppException() {
    const uintptr_t arguments[3] = {0x19930520, reinterpret_cast<uintptr_t>(&thrownError),
                                    reinterpret_cast<uintptr_t>(&runtimeErrorThrowInfo)};
    RaiseException(0xE06D7363, 1, 3, arguments);
    sink = 1;
}

// An exception code of the game's own, with two parameters.
NOINLINE void crashByRaising() {
    const uintptr_t arguments[2] = {0x11, 0x22};
    RaiseException(0xE0474D45, 0, 2, arguments);
    sink = 1;
}

// What an MSVC-built library raises for a C++ exception that nothing
// catches: code 0xE06D7363 ("msc") with the run-time's magic number.
NOINLINE void crashByCppException() {
    const uintptr_t arguments[3] = {0x19930520, 0, 0};
    RaiseException(0xE06D7363, 1, 3, arguments);
    sink = 1;
}

// The process heap's lock, taken and kept: by the crashing thread itself, or
// by another thread that then sleeps for ever.
NOINLINE void crashHoldingTheHeapLock() {
    HeapLock(GetProcessHeap());
    crashByWriting();
}

DWORD WINAPI holdHeapLock(void* taken) {
    HeapLock(GetProcessHeap());
    *static_cast<volatile long*>(taken) = 1;
    Sleep(INFINITE);
    return 0;
}

NOINLINE void crashWhileAnotherThreadHoldsTheHeapLock() {
    volatile long taken = 0;
    CreateThread(nullptr, 0, holdHeapLock, const_cast<long*>(&taken), 0, nullptr);
    while (taken == 0) Sleep(1);
    crashByWriting();
}

// A block written after it was freed, over the heap's own links, and then
// more allocations: the heap code faults (or stops the process) inside the
// system's heap functions.
NOINLINE void crashInACorruptedHeap() {
    const HANDLE heap = GetProcessHeap();
    void* blocks[8];
    for (void*& block : blocks) block = HeapAlloc(heap, 0, 48);
    for (int i = 0; i < 8; i += 2) HeapFree(heap, 0, blocks[i]);
    for (int i = 0; i < 8; i += 2) {
        volatile uintptr_t* words = static_cast<volatile uintptr_t*>(blocks[i]);
        for (int word = -2; word < 12; ++word) words[word] = 0x41414141;
    }
    for (int i = 0; i < 64; ++i) sink = sink + (HeapAlloc(heap, 0, 48) != nullptr);
    for (int i = 0; i < 64; ++i) sink = sink + (HeapAlloc(heap, 0, 16 + 8 * i) != nullptr);
    fixtureLog("FAULT the corrupted heap went on working");
    crashByWriting();
}

// The loader lock, taken by another thread and kept, as a DLL whose DllMain
// never returns keeps it.
using LockLoaderLock = LONG(WINAPI*)(DWORD flags, DWORD* state, uintptr_t* cookie);
DWORD WINAPI holdLoaderLock(void* taken) {
    const auto lock = reinterpret_cast<LockLoaderLock>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock"));
    uintptr_t cookie = 0;
    if (lock == nullptr || lock(0, nullptr, &cookie) != 0) fixtureLog("FAULT the loader lock was not taken");
    *static_cast<volatile long*>(taken) = 1;
    Sleep(INFINITE);
    return 0;
}

NOINLINE void crashWhileAnotherThreadHoldsTheLoaderLock() {
    volatile long taken = 0;
    CreateThread(nullptr, 0, holdLoaderLock, const_cast<long*>(&taken), 0, nullptr);
    while (taken == 0) Sleep(1);
    crashByWriting();
}

// A save: the time it was made (100 ns units since 1601, in hexadecimal),
// taken before it is written, on a line of save.txt in the current folder.
void saveTheTime(HANDLE file) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 16 hexadecimal digits: no 64-bit division, which needs a run-time.
    char line[24];
    int length = 0;
    for (int shift = 60; shift >= 0; shift -= 4) {
        const DWORD half = shift >= 32 ? now.high : now.low;
        line[length++] = "0123456789abcdef"[(half >> (shift % 32)) & 15];
    }
    line[length++] = '\n';
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
}

HANDLE openSaveFile() {
    return CreateFileA("save.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// A thread that saves every 2 ms.
DWORD WINAPI keepSaving(void*) {
    const HANDLE file = openSaveFile();
    for (;;) {
        saveTheTime(file);
        Sleep(2);
    }
}

NOINLINE void crashWhileAThreadKeepsSaving() {
    CreateThread(nullptr, 0, keepSaving, nullptr, 0, nullptr);
    Sleep(300);
    crashByWriting();
}

// Threads that start threads: each starts the next, saves once and ends, so
// that at any moment a new thread is starting that no list of threads taken
// a moment before holds.
HANDLE chainSaveFile = nullptr;

DWORD WINAPI startTheNextAndSave(void*) {
    const HANDLE next = CreateThread(nullptr, 0, startTheNextAndSave, nullptr, 0, nullptr);
    if (next != nullptr) CloseHandle(next);
    saveTheTime(chainSaveFile);
    return 0;
}

NOINLINE void crashWhileThreadsStartThreads() {
    chainSaveFile = openSaveFile();
    CloseHandle(CreateThread(nullptr, 0, startTheNextAndSave, nullptr, 0, nullptr));
    Sleep(300);
    crashByWriting();
}

bool sameWideText(const WCHAR* left, const WCHAR* right) {
    for (; *left != L'\0' && *left == *right; ++left, ++right) {
    }
    return *left == *right;
}

// The crash handler ended before the crash (by the player, a tool, or its
// own fault): this process's child named crash-handler.exe.
NOINLINE void killTheHandler() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W process = {};
    process.dwSize = sizeof process;
    int killed = 0;
    for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process)) {
        if (process.th32ParentProcessID != GetCurrentProcessId() || !sameWideText(process.szExeFile, L"crash-handler.exe")) {
            continue;
        }
        const HANDLE handler = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process.th32ProcessID);
        if (handler != nullptr && TerminateProcess(handler, 1)) ++killed;
        if (handler != nullptr) WaitForSingleObject(handler, 5000);
        if (handler != nullptr) CloseHandle(handler);
    }
    CloseHandle(snapshot);
    fixtureLog("handlers killed %d", killed);
}

NOINLINE void crashAfterTheHandlerWasKilled() {
    killTheHandler();
    crashByWriting();
}

// The same with the heap lock held: the report written in this process
// cannot go on, and the guard must end the process all the same.
NOINLINE void crashWithoutAHandlerHoldingTheHeapLock() {
    killTheHandler();
    crashHoldingTheHeapLock();
}

// Ends the process at once with STATUS_STACK_BUFFER_OVERRUN, as the
// compiler's security checks do: no handler is meant to see it.
NOINLINE void failFast() {
    __asm__ volatile("movl $7, %%ecx\n\tint $0x29" ::: "ecx", "memory");
    sink = 1;
}

NOINLINE void raiseFailFast() {
    RaiseFailFastException(nullptr, nullptr, 0);
    sink = 1;
}

// The game puts in its own last-resort filter, which swallows the crash: the
// process ends with the exception code and nobody else sees the exception.
LONG WINAPI swallowingFilter(EXCEPTION_POINTERS*) { return 1; /* EXCEPTION_EXECUTE_HANDLER */ }

NOINLINE void crashUnderTheGamesOwnFilter() {
    SetUnhandledExceptionFilter(swallowingFilter);
    crashByWriting();
}

// A kind that only looks and logs: the step ends normally after it.
bool stepEndsNormally = false;

struct THREADENTRY32 {
    DWORD dwSize, cntUsage, th32ThreadID, th32OwnerProcessID;
    LONG tpBasePri, tpDeltaPri;
    DWORD dwFlags;
};
FIXTURE_WIN32(BOOL) Thread32First(HANDLE snapshot, THREADENTRY32* entry);
FIXTURE_WIN32(BOOL) Thread32Next(HANDLE snapshot, THREADENTRY32* entry);
constexpr DWORD TH32CS_SNAPTHREAD = 0x4;

// The launcher's id, and one of its threads: another program of the player's.
DWORD parentProcessId() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W process = {};
    process.dwSize = sizeof process;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process)) {
        if (process.th32ProcessID == GetCurrentProcessId()) parent = process.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

DWORD threadOfProcess(DWORD processId) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof thread;
    DWORD found = 0;
    for (BOOL more = Thread32First(snapshot, &thread); more && found == 0; more = Thread32Next(snapshot, &thread)) {
        if (thread.th32OwnerProcessID == processId) found = thread.th32ThreadID;
    }
    CloseHandle(snapshot);
    return found;
}

// Wild writes into the crash guard's shared block (found by
// crash_block_finder.h). A thread writes the chosen field over and over, so
// that what the crashing thread records is overwritten before the handler
// reads it.
struct WildWrite {
    volatile DWORD* word;
    DWORD value;
    volatile DWORD* secondWord;  // or null
    DWORD secondValue;
};
WildWrite wildWrite;

DWORD WINAPI keepWriting(void*) {
    for (;;) {
        *wildWrite.word = wildWrite.value;
        if (wildWrite.secondWord != nullptr) *wildWrite.secondWord = wildWrite.secondValue;
    }
}

// The block's words: its size, its owner, the game's id, the crashing
// thread's id, the exception pointers, the handler's handle to the game, then
// the exception record (code, flags, record, address, parameter count, ...).
void crashAfterAWildWrite(DWORD word, DWORD value, DWORD secondWord = 0, DWORD secondValue = 0) {
    volatile DWORD* block = findCrashBlock();
    if (block == nullptr) return;
    wildWrite = {block + word, value, secondWord != 0 ? block + secondWord : nullptr, secondValue};
    CreateThread(nullptr, 0, keepWriting, nullptr, 0, nullptr);
    Sleep(20);
    crashByWriting();
}

// An overlay loaded while the game runs takes the unhandled-exception filter
// (tests/crash_guard/overlay_filter.cpp); the game's next note lets the
// guard see it. Then a crash, which the overlay's filter ends the game on.
DWORD handlerProcessId();

NOINLINE void crashWithTheFilterReplaced() {
    // As late in a game as overlays crash it: the handler is up by then.
    if (handlerProcessId() == 0) fixtureLog("FAULT no crash handler started");
    using LoadLibraryFunction = HINSTANCE(WINAPI*)(const WCHAR* name);
    using NoteFunction = void (*)(const char* key, const char* value);
    const auto load = reinterpret_cast<LoadLibraryFunction>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW"));
    if (load == nullptr || load(L"overlay.dll") == nullptr) fixtureLog("FAULT overlay.dll did not load");
    const auto note = reinterpret_cast<NoteFunction>(GetProcAddress(GetModuleHandleW(L"eh.dll"), "crashGuardRecordNote"));
    if (note != nullptr) note("level", "the overlay's");
    crashByWriting();
}

// Stands still, as a thread that ended past every filter does while Windows
// Error Reporting works on it, for wer-stand-in.exe (tests/crash_guard) to
// play WER's part: logs this process and thread, then waits WAIT_SECONDS (60
// by default) for the end, and ends by itself when none came.
NOINLINE void waitForErrorReporting() {
    fixtureLog("waiting for error reporting: process %lu thread %lu", GetCurrentProcessId(), GetCurrentThreadId());
    Sleep(static_cast<DWORD>(environmentNumber("WAIT_SECONDS", 60)) * 1000);
    fixtureLog("the game ends by itself");
    stepEndsNormally = true;
}

// The same, with the guard's block saying a crash is being reported already
// (as while the guard's own filter works): WER's module must leave it alone.
NOINLINE void waitForErrorReportingWithTheBlockOwned() {
    volatile DWORD* block = findCrashBlock();
    if (block != nullptr) block[1] = 1;
    waitForErrorReporting();
}

// The stack this thread keeps for dispatching its own stack overflow, as the
// guard left it (asking with 0 changes nothing); then a normal end.
NOINLINE void logTheStackGuarantee() {
    using SetThreadStackGuaranteeFunction = BOOL(WINAPI*)(DWORD* size);
    const auto guarantee = reinterpret_cast<SetThreadStackGuaranteeFunction>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadStackGuarantee"));
    DWORD size = 0;
    if (guarantee != nullptr && guarantee(&size)) fixtureLog("stack guarantee %lu", size);
    stepEndsNormally = true;
}

// The guard's owner word in the block made to say "a crash is being
// reported", with no crash: the game goes on and ends normally.
NOINLINE void writeTheOwnerWord() {
    volatile DWORD* block = findCrashBlock();
    if (block != nullptr) block[1] = 1;
    stepEndsNormally = true;
}

NOINLINE void crashAfterWritingAnotherProcessId() { crashAfterAWildWrite(2, parentProcessId()); }
NOINLINE void crashAfterWritingAnotherThreadId() { crashAfterAWildWrite(3, threadOfProcess(parentProcessId())); }
NOINLINE void crashAfterWritingAThreadIdOfNone() { crashAfterAWildWrite(3, 0x7FFFFFFC); }
NOINLINE void crashAfterWritingTheSize() { crashAfterAWildWrite(0, 0xFFFFFFFF); }
NOINLINE void crashAfterWritingTheParameterCount() { crashAfterAWildWrite(6 + 4, 0x7FFFFFFF); }
// An escaping exception said to be recorded, with more return addresses than
// its array holds. The block ends with the escaping exception (904 bytes:
// recorded, type[256], message[512], the count, 32 addresses), then 148
// bytes (two handle values, a word, a 64-character name, two alive words).
NOINLINE void crashAfterWritingTheThrownFromCount() {
    volatile DWORD* block = findCrashBlock();
    if (block == nullptr) return;
    const DWORD escaping = (block[0] - 148 - 904) / 4;
    crashAfterAWildWrite(escaping + (4 + 256 + 512) / 4, 0x7FFFFFFF, escaping, 1);
}

// The command line recorded in the block (4096 characters) overwritten to
// its last character, leaving it no end.
NOINLINE void crashAfterWritingOverTheCommandLine() {
    if (writeOverTheCommandLine()) crashByWriting();
}

using QuerySystemInformation = LONG(WINAPI*)(DWORD kind, void* buffer, DWORD size, DWORD* needed);
unsigned char handleList[1 << 20];
// The crash handler this process started, by id, once it runs (0: none
// within 10 s).
// The handler's id once it runs. Listed is not enough: the system lists a
// process before its creator's CreateProcessW has set it going (Windows
// resumes its first thread at the end of the call; Wine starts its Unix
// process there), and a game that ended in between would leave a handler
// that never runs. Its modules can be listed once it runs.
constexpr DWORD TH32CS_SNAPMODULE = 0x8;

DWORD handlerProcessId() {
    for (DWORD waited = 0; waited < 10000; waited += 20) {
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W process = {};
        process.dwSize = sizeof process;
        DWORD found = 0;
        for (BOOL more = Process32FirstW(snapshot, &process); more; more = Process32NextW(snapshot, &process)) {
            if (process.th32ParentProcessID == GetCurrentProcessId() && sameWideText(process.szExeFile, L"crash-handler.exe")) {
                found = process.th32ProcessID;
            }
        }
        CloseHandle(snapshot);
        const HANDLE modules = found != 0 ? CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, found)
                                          : reinterpret_cast<HANDLE>(-1);
        if (modules != reinterpret_cast<HANDLE>(-1)) {
            CloseHandle(modules);
            return found;
        }
        Sleep(20);
    }
    return 0;
}

// The system's list of every process's handles: a count, then entries of
// 16 bytes (owner's id, object type, flags, handle value, object, granted
// access).
struct HandleEntry {
    DWORD ownerId;
    unsigned char type, flags;
    unsigned short value;
    void* object;
    DWORD access;
};
const HandleEntry* handleEntries(DWORD& count) {
    const auto query = reinterpret_cast<QuerySystemInformation>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
    DWORD needed = 0;
    count = 0;
    if (query == nullptr || query(16 /* SystemHandleInformation */, handleList, sizeof handleList, &needed) != 0) {
        return nullptr;
    }
    count = *reinterpret_cast<const DWORD*>(handleList);
    if (count > (sizeof handleList - 4) / sizeof(HandleEntry)) count = (sizeof handleList - 4) / sizeof(HandleEntry);
    return reinterpret_cast<const HandleEntry*>(handleList + 4);
}

using DuplicateHandleFunction = BOOL(WINAPI*)(HANDLE fromProcess, HANDLE from, HANDLE toProcess, HANDLE* to, DWORD access,
                                              BOOL inherit, DWORD options);
using GetProcessIdFunction = DWORD(WINAPI*)(HANDLE process);
constexpr DWORD PROCESS_DUP_HANDLE = 0x40;
constexpr DWORD DUPLICATE_SAME_ACCESS = 2;

// Which handles the handler holds to this process, with the rights each
// grants: a copy of each of its handles is asked which process it names.
NOINLINE void logTheHandlersRightsToTheGame() {
    const HANDLE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto duplicate = reinterpret_cast<DuplicateHandleFunction>(GetProcAddress(kernel, "DuplicateHandle"));
    const auto processId = reinterpret_cast<GetProcessIdFunction>(GetProcAddress(kernel, "GetProcessId"));
    const DWORD handler = handlerProcessId();
    const HANDLE handlerProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, handler);
    DWORD count = 0;
    const HandleEntry* entries = handleEntries(count);
    int found = 0;
    for (DWORD i = 0; handlerProcess != nullptr && i < count; ++i) {
        if (entries[i].ownerId != handler) continue;
        HANDLE copy = nullptr;
        if (!duplicate(handlerProcess, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(entries[i].value)),
                       reinterpret_cast<HANDLE>(-1), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            continue;
        }
        if (processId(copy) == GetCurrentProcessId()) {
            fixtureLog("the handler's handle to the game grants %lu", entries[i].access);
            ++found;
        }
        CloseHandle(copy);
    }
    fixtureLog("the handler holds %d handles to the game", found);
    if (handlerProcess != nullptr) CloseHandle(handlerProcess);
    stepEndsNormally = true;
}

// What a process the game starts inherits: a copy of game.exe, started
// suspended with every inheritable handle, counted in the system's list.
NOINLINE void logWhatAStartedProcessInherits() {
    if (GetModuleHandleW(L"eh.dll") != nullptr) handlerProcessId();  // the guard has started its handler
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    WCHAR commandLine[] = L"game.exe";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(path, commandLine, nullptr, nullptr, TRUE, 4 /* CREATE_SUSPENDED */, nullptr, nullptr, &startup,
                        &started)) {
        fixtureLog("FAULT the process could not be started");
        return;
    }
    DWORD count = 0;
    const HandleEntry* entries = handleEntries(count);
    int held = 0;
    for (DWORD i = 0; i < count; ++i) held += entries[i].ownerId == started.dwProcessId;
    fixtureLog("a process the game started holds %d handles", held);
    TerminateProcess(started.hProcess, 0);
    WaitForSingleObject(started.hProcess, 5000);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    stepEndsNormally = true;
}

// Ends the process with the exit code EXIT_CODE names (decimal), as a game's
// own exit(-1) or ExitProcess does: no exception at all.
NOINLINE void exitWithACode() { ExitProcess(static_cast<UINT>(environmentNumber("EXIT_CODE", 0))); }

}  // extern "C"

struct CrashKind {
    const char* name;
    void (*crash)();
};

void crashByOverflow() { sink = overflowStack(0); }
#if !defined(_MSC_VER)
void crashByOverflowInBigFrames() { sink = overflowStackInBigFrames(0); }
#endif

// Two threads crash at once: the main thread and one more; the second crash
// comes while the first report is being written.
DWORD WINAPI crashSoon(void*) {
    Sleep(20);
    crashByWriting();
    return 0;
}
void crashTwice() {
    CreateThread(nullptr, 0, crashSoon, nullptr, 0, nullptr);
    crashByReading();
}

// The game's path on the stack, as UTF-16 and as 8-bit text, as a game
// that opened its files holds it: the minidump takes the stack along.
volatile const void* pathsSeen = nullptr;
NOINLINE void crashWithPathsOnTheStack() {
    wchar_t wide[260];
    char narrow[260];
    const DWORD length = GetModuleFileNameW(nullptr, wide, 260);
    for (DWORD i = 0; i <= length && i < 260; ++i) narrow[i] = static_cast<char>(wide[i]);  // an ASCII path
    pathsSeen = wide;
    pathsSeen = narrow;
    crashByWriting();
    sink = wide[0] + narrow[0];
}

constexpr CrashKind crashKinds[] = {
    {"read", crashByReading},
    {"write", crashByWriting},
    {"execute", crashByExecuting},
    {"stack-overflow", crashByOverflow},
#if !defined(_MSC_VER)
    {"big-frame-stack-overflow", crashByOverflowInBigFrames},
#endif
    {"module-end", crashAtTheModulesEnd},
    {"divide-by-zero", crashByDividing},
    {"illegal-instruction", crashByIllegalInstruction},
    {"breakpoint", crashByBreakpoint},
    {"raise", crashByRaising},
    {"cpp-exception", crashByCppException},
    {"cpp-exception-typed", crashByTypedCppException},
    {"twice", crashTwice},
    {"heap-lock-held", crashHoldingTheHeapLock},
    {"heap-lock-other-thread", crashWhileAnotherThreadHoldsTheHeapLock},
    {"heap-corrupted", crashInACorruptedHeap},
    {"loader-lock-other-thread", crashWhileAnotherThreadHoldsTheLoaderLock},
    {"saving-thread", crashWhileAThreadKeepsSaving},
    {"thread-chain", crashWhileThreadsStartThreads},
    {"handler-killed", crashAfterTheHandlerWasKilled},
    {"handler-killed-heap-locked", crashWithoutAHandlerHoldingTheHeapLock},
    {"fail-fast", failFast},
    {"raise-fail-fast", raiseFailFast},
    {"own-filter", crashUnderTheGamesOwnFilter},
    {"wild-process-id", crashAfterWritingAnotherProcessId},
    {"wild-thread-id", crashAfterWritingAnotherThreadId},
    {"wild-thread-id-of-none", crashAfterWritingAThreadIdOfNone},
    {"wild-size", crashAfterWritingTheSize},
    {"wild-parameter-count", crashAfterWritingTheParameterCount},
    {"wild-thrown-from-count", crashAfterWritingTheThrownFromCount},
    {"wild-command-line", crashAfterWritingOverTheCommandLine},
    {"handler-rights", logTheHandlersRightsToTheGame},
    {"inheritance", logWhatAStartedProcessInherits},
    {"exit", exitWithACode},
    {"wild-owner", writeTheOwnerWord},
    {"wait-for-error-reporting", waitForErrorReporting},
    {"wait-for-error-reporting-owned", waitForErrorReportingWithTheBlockOwned},
    {"filter-replaced", crashWithTheFilterReplaced},
    {"stack-guarantee", logTheStackGuarantee},
    {"paths-on-stack", crashWithPathsOnTheStack},
};

void (*chosenCrash())() {
    char name[64];
    const DWORD length = GetEnvironmentVariableA("CRASH_KIND", name, sizeof name);
    if (length == 0 || length >= sizeof name) return nullptr;
    for (const CrashKind& kind : crashKinds) {
        if (sameText(kind.name, name)) return kind.crash;
    }
    return nullptr;
}

DWORD WINAPI crashOnThisThread(void* crash) {
    fixtureLog("crash on second thread");
    reinterpret_cast<void (*)()>(crash)();
    return 0;
}

bool shipsAHandler() {
    const HANDLE file = CreateFileA("crash-handler.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == reinterpret_cast<HANDLE>(-1)) return false;
    CloseHandle(file);
    return true;
}

class CrashingGame final : public Game {
public:
    void reservedSlot1() override {}
    void release() override { fixtureLog("release"); }
    void reservedSlot3() override {}
    void setOptionL(const char*) override {}
    bool isRunning() override { return steps_ == 0; }
    void reservedSlot6() override {}
    void step() override {
        ++steps_;
        void (*crash)() = chosenCrash();
        if (crash == nullptr) return;
        // The guard starts its handler beside the game: these crashes are
        // about what comes after its start, so they wait for it.
        if (GetModuleHandleW(L"eh.dll") != nullptr && shipsAHandler()) handlerProcessId();
        if (environmentNumber("CRASH_THREAD", 0) != 0) {
            HANDLE thread = CreateThread(nullptr, 0, crashOnThisThread, reinterpret_cast<void*>(crash), 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            fixtureLog("FAULT second thread returned");
            return;
        }
        fixtureLog("crash on main thread");
        crash();
        if (!stepEndsNormally) fixtureLog("FAULT crash returned");
    }

private:
    int steps_ = 0;
};

constinit CrashingGame theGame;

LONG WINAPI gameFilter(EXCEPTION_POINTERS*) { return 0; }

// How many handles this process holds, from the system's list of every
// process's handles (Wine's GetProcessHandleCount says 0).
DWORD countHandles() {
    const auto query = reinterpret_cast<QuerySystemInformation>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
    DWORD needed = 0;
    if (query == nullptr || query(16 /* SystemHandleInformation */, handleList, sizeof handleList, &needed) != 0) {
        return 0xFFFFFFFF;
    }
    // A count, then entries of 16 bytes that start with the owner's id.
    const DWORD entries = *reinterpret_cast<const DWORD*>(handleList);
    DWORD mine = 0;
    for (DWORD i = 0; i < entries && 4 + 16 * (i + 1) <= sizeof handleList; ++i) {
        if (*reinterpret_cast<const DWORD*>(handleList + 4 + 16 * i) == GetCurrentProcessId()) ++mine;
    }
    return mine;
}

DWORD handlesAtStart = 0;
volatile long threadsStarted = 0;
volatile long threadsEnded = 0;

extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t) {
    fixtureLog("runGame");
    // CRASH_IN_RUN_GAME=1: the crash comes at once, while the guard may
    // still be starting its handler.
    if (environmentNumber("CRASH_IN_RUN_GAME", 0) != 0 && chosenCrash() != nullptr) chosenCrash()();
    return &theGame;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        handlesAtStart = countHandles();
        // The guard must put this filter back when runCode returns.
        SetUnhandledExceptionFilter(gameFilter);
    } else if (reason == DLL_THREAD_ATTACH) {
        // Counted, not logged: another thread may be writing to the log.
        __sync_fetch_and_add(&threadsStarted, 1);
        // Which icon a box shown in this process has (the guard's report
        // written here, with no handler): a hook on each thread that starts,
        // since that report's thread starts after the crash. (A hook for the
        // whole desktop would load this library into other processes.)
        if (chosenCrash() != nullptr) watchMessageBoxIcon(GetCurrentThreadId());
    } else if (reason == DLL_THREAD_DETACH) {
        __sync_fetch_and_add(&threadsEnded, 1);
    } else if (reason == DLL_PROCESS_DETACH) {
        // Threads still running when the process ends get no detach call.
        const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
        // COM and the system keep some handles of their own: a test compares
        // this number with and without the guard.
        fixtureLog("process detach: handles since the start %ld",
                   static_cast<long>(countHandles()) - static_cast<long>(handlesAtStart));
        fixtureLog("process detach: threads started %ld ended %ld, filter %s", threadsStarted, threadsEnded,
                   current == gameFilter ? "the game's" : "another");
    }
    return TRUE;
}
