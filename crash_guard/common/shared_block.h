// The block of memory the game's process (eh.dll) and the crash handler
// process (crash-handler.exe) share: eh.dll fills in who the game is before
// the game runs; on a crash the crashing thread records where the exception
// is and wakes the handler, which reads the rest from outside.
//
// Both sides come from the same build and ship together. The handler trusts
// nothing in the block: the game can write anything into it (a stray pointer
// is enough), so it checks every field it reads, `size` first, on a copy.
#pragma once

#include "crash_guard/common/win32.h"

// Who owns the guard: nobody yet, the first crash, or runCode stopping it.
// eh.dll decides in its own memory; the block's word tells the handler why it
// was woken, written just before the wake event is set.
enum : LONG { GuardIdle = 0, GuardReporting = 1, GuardStopping = 2 };

// The x86 CONTEXT record as the system fills it in: copied as bytes.
constexpr DWORD ContextSize = 716;
// The most parameters an exception record holds.
constexpr DWORD ExceptionParameterCount = 15;
constexpr DWORD CommandLineLength = 4096;
// A game's full path: as long as the launcher takes (its executable's path
// may be longer than MAX_PATH).
constexpr DWORD GamePathLength = 1024;

// The game's notes (crashGuardNote in sdk/crash_guard.h): keys and values in
// UTF-8, each with its NUL; an empty key is a free place.
constexpr DWORD NoteCount = 16;
struct CrashNote {
    char key[32];
    char value[128];
};

// What the terminate route learnt of a C++ exception that nothing caught,
// from the throwing stack: its type, its what() text and the return
// addresses of the stack it was thrown from, innermost first.
constexpr DWORD ThrownFromCount = 32;
struct EscapingException {
    volatile LONG recorded;       // 0 until the rest is written
    char type[256];
    char message[512];
    DWORD thrownFromCount;
    DWORD thrownFrom[ThrownFromCount];
};

struct CrashBlock {
    DWORD size;                   // sizeof(CrashBlock), written last by eh.dll
    volatile LONG owner;          // GuardIdle, GuardReporting or GuardStopping
    DWORD gameProcessId;
    // Filled in on a crash, before the handler is woken.
    DWORD crashingThreadId;
    DWORD exceptionPointers;      // the EXCEPTION_POINTERS* in the game's process
    DWORD crashAccessHandle;      // the handler's handle to the game with the rights a report needs
    EXCEPTION_RECORD record;      // copies of what it points to, for a handler
    BYTE context[ContextSize];    // that cannot read the game's memory
    // Filled in when runCode starts.
    wchar_t executable[GamePathLength];        // game.exe's full path
    wchar_t commandLine[CommandLineLength];    // the game's command line, cut to fit
    // Written while the game runs.
    CrashNote notes[NoteCount];
    EscapingException escaping;
    // The mapping and the wake event as handle values in the game's process:
    // Windows Error Reporting's module (crash-guard-wer.dll) opens them from
    // outside when the game ends past every filter.
    DWORD mappingInGame;
    DWORD wakeInGame;
    // 1 when that module, not a thread of the game's, filled in the crash:
    // then there are no exception pointers in the game, only the copies.
    DWORD reportedFromOutside;
    // The file name of the module whose unhandled-exception filter took the
    // guard's place (an overlay, a capture tool, middleware), as eh.dll last
    // saw it; empty while the guard's filter is in place.
    wchar_t filterReplacedBy[64];
};

// What the handler may do with the game's process for the whole session:
// wait for its end and read its id and exit status. The rights to read its
// memory, stop and end it are handed over only at a crash.
constexpr DWORD WatchAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
constexpr DWORD CrashAccess = SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION |
                              PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_SUSPEND_RESUME;

// How the handler is started: its command line after the program path is
// "<mapping> <game process> <wake event>", the three inherited handle values
// in decimal. The game's handle can only wait and name the game; at a crash
// the crashing thread puts one with the rights a report needs into the
// handler's handle table and names it in `crashAccessHandle`.
constexpr wchar_t CrashHandlerFileName[] = L"crash-handler.exe";
