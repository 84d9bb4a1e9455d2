// The kit's own minidump stream, type StudioStreamType: what the summary
// says, in a form the studio's tool reads back, so that a .dmp alone is a
// whole report. UTF-8 text, one record a line ("\n"), each record a name and
// its values separated by TABs; inside a value backslash, TAB, CR and LF are
// written "\\", "\t", "\r" and "\n". Readers skip names they do not know.
//
//   format        1
//   time          2026-12-13 04:00:00.123 UTC
//   command_line  the command line, masked as in the summary
//   exception     0xC0000005, its name
//   report_id     the report's random id, as in its file names (empty for a report with none)
//   route         terminate | abort | purecall | invalid_parameter  (the kit's routed exception),
//                 or hang (a hang report: the game stopped answering)
//   cxx_type      the escaping C++ exception's type, plainly named
//   cxx_type_decorated  an MSVC-ABI exception's type as its throw information names it
//   cxx_message   its what() text
//   thrown_from   0x6A1C1234, a return address of the throwing stack (one record each, innermost first)
//   note          key, value (the game's notes)
//   installation  the sending installation's id (32 hex digits), when sending is on and it has one
//   module        name, time stamp (8 hex digits), image size (hex), base (8 hex digits),
//                 GUIDAGE (the CodeView record's GUID and age as symbol servers name them) or empty,
//                 the CodeView record's file name or empty
#pragma once

#include "crash_guard/reports/report.h"

constexpr DWORD StudioStreamType = 0x474B0001;  // "GK", stream 1: above the system's own types
constexpr DWORD CommentStreamW = 11;

// Writes the stream's text for `game`, whose modules `moduleSnapshot` lists
// (INVALID_HANDLE_VALUE: none), in the report `reportId`, and `installation`
// (empty: none); returns its length in bytes. Reads the game's memory only
// through ReadProcessMemory, which fails instead of faulting.
DWORD describeForStudio(char* buffer, DWORD size, const CrashedGame& game, const SYSTEMTIME& now,
                        HANDLE moduleSnapshot, const char* reportId, const char* installation);
