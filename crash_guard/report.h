// The crash report: what is prepared before the game runs, and what the
// reporter thread writes after a crash.
#pragma once

#include "crash_guard/win32.h"

// Everything a report needs, worked out when runCode starts, so that after a
// crash nothing is loaded, looked up or allocated.
struct ReportSetup {
    HMODULE dbghelp;                        // loaded from the system folder, or null
    MiniDumpWriteDumpFunction writeDump;    // null: the report is the summary alone
    wchar_t besideExecutable[MAX_PATH];     // <executable's folder>\crashes
    wchar_t fallbackParent[MAX_PATH];       // %LOCALAPPDATA%\<executable's name>, or empty
    wchar_t fallback[MAX_PATH];             // <fallbackParent>\crashes, or empty
    wchar_t executableName[MAX_PATH];       // without its extension: the message box's caption
};

// Fills `setup`; false when not even the folder beside the executable can be
// named. Releases nothing on failure: releaseReport does that in every case.
bool prepareReport(ReportSetup& setup);
void releaseReport(ReportSetup& setup);

// Writes the summary and, with dbghelp, the minidump of the exception that
// `threadId` raised, then keeps only the newest reports of that folder.
// `folderUsed` receives the folder written to, or an empty text when the
// report could be written nowhere. Uses no heap: fixed buffers only.
void writeReport(const ReportSetup& setup, EXCEPTION_POINTERS* exception, DWORD threadId,
                 wchar_t (&folderUsed)[MAX_PATH]);
