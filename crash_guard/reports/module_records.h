// The CodeView (RSDS) record of each module in a minidump's module list: the
// debug file's name, GUID and age a symbol server matches a module by. Where
// the system's dbghelp leaves the record out (Wine's does), the handler
// writes it in itself, so that every minidump reader sees each module's ids.
#pragma once

#include "crash_guard/common/win32.h"

constexpr DWORD MaxRecordedModules = 128;
constexpr DWORD MaxCodeViewRecord = 24 + MAX_PATH;  // "RSDS", GUID, age, the file name and its NUL

struct ModuleRecord {
    uintptr_t base;
    DWORD length;  // of `codeView`, its NUL included
    BYTE codeView[MaxCodeViewRecord];
};

struct ModuleRecords {
    DWORD count;
    ModuleRecord modules[MaxRecordedModules];
};

// The CodeView record of the module loaded at `base` in `process`, from its
// debug directory, read with ReadProcessMemory; its length, or 0 when it has
// none or the headers cannot be read.
DWORD readCodeViewRecord(HANDLE process, uintptr_t base, BYTE (&record)[MaxCodeViewRecord]);

// The records of the modules a module snapshot of `process` lists, taken
// while the game's memory is still there. Modules without one are left out.
void collectModuleRecords(ModuleRecords& records, HANDLE process, HANDLE moduleSnapshot);

// Gives every module of the minidump `dumpFile` (open for reading and
// writing) that has no CodeView record the one `records` holds for its base:
// the record is added at the file's end and the module's entry points at it.
// Returns how many modules got one. A dump it cannot read is left as it is.
DWORD addModuleRecords(HANDLE dumpFile, const ModuleRecords& records);

// The same for the minidump file at `dumpPath`, opened here and closed.
DWORD addModuleRecords(const wchar_t* dumpPath, const ModuleRecords& records);

// The build of one module as a minidump's module list names it: its
// CodeView record's debug file (its last path part) and ID (the GUID in
// capitals and the age in small letters, as Breakpad's tools name it).
struct ModuleIdentity {
    char debugFile[MAX_PATH];
    char debugId[41];
};

// Reads the identity of the module whose file name (any folder, any case)
// is `moduleName` from the minidump at `dumpPath`. False, with both texts
// empty, when the dump has no such module or its record is missing or odd.
bool readModuleIdentity(const wchar_t* dumpPath, const wchar_t* moduleName, ModuleIdentity& identity);
