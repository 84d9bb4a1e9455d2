// The player's names as they appear in paths (the user name, the profile
// folder's name and its short 8.3 form), and their removal from everything a
// report may upload: the summary, the kit's stream and the minidump, whose
// module names and memory ranges hold paths such as C:\Users\<name>\...
//
// A name is replaced where it is a whole path component: after "\" or "/",
// and followed by a separator, a NUL, a quote, white space, ".", ",", ";" or
// the end of the text. Letters are compared without regard to case, as
// Windows compares paths; each replaced unit becomes "*", so every text and
// every structure keeps its length and offsets. "*" can be in no file name:
// a scrubbed path is never mistaken for a real one.
#pragma once

#include "crash_guard/common/win32.h"

// Units of one encoded name: a Windows user name has at most 256 characters,
// three bytes each in UTF-8 at most.
constexpr DWORD PrivateNameUnits = 768;
// Up to six names, each in UTF-16, UTF-8 and the ANSI code page, some in two
// spellings when upper and lower case encode to different lengths.
constexpr DWORD PrivatePatternCount = 32;

struct PrivatePattern {
    WORD upper[PrivateNameUnits];
    WORD lower[PrivateNameUnits];
    DWORD length;    // in units
    DWORD unitSize;  // 2: UTF-16, little-endian; 1: an 8-bit encoding
};

struct PrivateNames {
    PrivatePattern patterns[PrivatePatternCount];
    DWORD count;
};

// Adds `name` (its first `length` characters) in UTF-16, UTF-8 and the ANSI
// code page. An empty name, or one already there, adds nothing; what does not
// fit is left out (false).
bool addPrivateName(PrivateNames& names, const wchar_t* name, DWORD length);

// Replaces every occurrence of the names in `bytes`; returns how many.
DWORD scrubPrivateNames(const PrivateNames& names, BYTE* bytes, DWORD size);

// The same for the places of a minidump that hold text or the game's memory:
// module names and CodeView records, unloaded modules' and threads' names,
// every thread's stack and every memory range, the comment streams and the
// streams of the dump's writer (types above the system's). The dump's own
// structure is left as it is. False when `dump` is not a minidump whose
// directory lies within `size` (nothing is changed then); `replaced` counts.
bool scrubMinidump(const PrivateNames& names, BYTE* dump, DWORD size, DWORD& replaced);
