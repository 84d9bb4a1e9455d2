// The crash report: the folders it may go to, the summary and minidump
// written after a crash (by the crash handler process from outside the game,
// or by the game's own process when no handler is there), and the summary
// alone when the game ended with an error status nobody saw as an exception.
// The player's box is player_box.h's.
#pragma once

#include "crash_guard/common/win32.h"
#include "crash_guard/reports/private_names.h"

struct CrashBlock;

// A report's folder or file: a game's folder may be longer than MAX_PATH
// (up to the launcher's 1024 characters), with "\crashes\" and a report's
// file name after it.
constexpr DWORD ReportPathLength = 1024 + 128;

// Where reports go and what writes the minidump, worked out once.
struct ReportSetup {
    HMODULE dbghelp;                        // loaded from the system folder, or null
    MiniDumpWriteDumpFunction writeDump;    // null: the report is the summary alone
    wchar_t gameFolder[ReportPathLength];        // the folder holding game.exe
    wchar_t besideExecutable[ReportPathLength];  // <game's folder>\crashes
    wchar_t fallbackParent[ReportPathLength];    // <local application data>\<game's name>-<path hash>, or empty
    wchar_t fallback[ReportPathLength];          // <fallbackParent>\crashes, or empty
    wchar_t gameName[MAX_PATH];                  // the name of the folder holding game.exe
    PrivateNames privateNames;              // the player's names, kept out of every report
    char installation[33];                  // the sending installation's id, or empty
};

// Fills `setup` for the game whose executable is `executable` (a full path).
// False when not even the folder beside the executable can be named.
// Releases nothing on failure: releaseReport does that in every case.
// `inCrashedGame`: called in the crashed game itself, which has no time to
// load the shell; its folders are asked of it only when the game has it
// loaded already, and are otherwise read from the environment.
bool prepareReport(ReportSetup& setup, const wchar_t* executable, bool inCrashedGame = false);
void releaseReport(ReportSetup& setup);

// The crashed game as the report sees it.
struct CrashedGame {
    HANDLE process;                  // with read access, or the current process
    DWORD processId;
    DWORD threadId;                  // the crashing thread
    EXCEPTION_POINTERS* exception;   // in the game's process when clientPointers
    BOOL clientPointers;
    const EXCEPTION_RECORD* record;  // readable here: the exception's code and address
    const wchar_t* commandLine;      // the game's, as it was given
    const CrashBlock* block;         // the game's notes and escaping exception
};

// The name of an exception code or exit status, as the Windows headers name it.
const char* exceptionName(DWORD code);
// Whether exceptionName knows `code`.
bool hasExceptionName(DWORD code);

// The game's command line as a report shows it: the program's file name (not
// its folder, which holds the player's user name), the options the launcher
// reads ("@", "#", "-L=") as they are, and of every other argument only its
// name, with how many were masked.
template <typename Character>
class Text;
void maskedCommandLine(Text<char>& text, const wchar_t* commandLine);

// A report's file name without extension, and the folder it went to (empty:
// it could be written nowhere).
struct ReportPlace {
    wchar_t folder[ReportPathLength];
    wchar_t stem[64];
};

// Writes the summary and, with dbghelp, the minidump of the crash, then keeps
// only the newest reports of that folder. Both are cleared of the player's
// names (private_names.h) before they have their final names: the minidump
// is written as <stem>.partial and renamed once cleared, or removed. With `processToEnd` it ends that
// process with the exception code as soon as the minidump is taken, so that
// none of its threads runs on. Uses no heap: fixed buffers only.
void writeReport(const ReportSetup& setup, const CrashedGame& game, HANDLE processToEnd, ReportPlace& place);

// The summary alone, for a game that ended with `exitStatus` (an error
// status) without an exception the guard saw. `filterReplacedBy`, when not
// null or empty, names the module whose exception filter had taken the
// guard's place.
void writeExitReport(const ReportSetup& setup, DWORD processId, DWORD exitStatus, const wchar_t* commandLine,
                     const wchar_t* filterReplacedBy, ReportPlace& place);

// The summary alone, for a crash whose record in the shared block failed the
// handler's check `failedCheck`: the game ended with `exceptionCode`, and
// nothing else the block says is reported.
void writeUncheckedCrashReport(const ReportSetup& setup, DWORD processId, DWORD exceptionCode, const char* failedCheck,
                               ReportPlace& place);
