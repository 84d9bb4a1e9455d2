// The stand-ins for game.exe's LoadLibraryExW and GetModuleFileNameW, and the
// walk of game.exe's import descriptors that puts them in place.
#include "tests/wine/import_stand_ins.h"

#include "tests/wine/fixture_log.h"

namespace {

using LoadLibraryExWFunction = HINSTANCE(WINAPI*)(const WCHAR* name, HANDLE reserved, DWORD flags);
using GetModuleFileNameWFunction = DWORD(WINAPI*)(HINSTANCE module, WCHAR* buffer, DWORD size);

LoadLibraryExWFunction systemLoadLibraryExW;
GetModuleFileNameWFunction systemGetModuleFileNameW;

// The executable's path as the stand-in reports it.
const WCHAR* reportedPath;

// Room for the longest path the tests hand over, in UTF-8.
char loggedName[2048];

HINSTANCE WINAPI refusingLoadLibraryExW(const WCHAR* name, HANDLE reserved, DWORD flags) {
    toUtf8(name, loggedName, sizeof loggedName);
    if (flags != 0) {
        fixtureLog("load %s flags %lu refused 87", loggedName, flags);
        SetLastError(87);  // ERROR_INVALID_PARAMETER, as such a system reports it
        return nullptr;
    }
    HINSTANCE module = systemLoadLibraryExW(name, reserved, flags);
    const DWORD error = GetLastError();
    fixtureLog("load %s flags 0 %s", loggedName, module != nullptr ? "loaded" : "failed");
    SetLastError(error);  // logging must not change what the caller sees
    return module;
}

DWORD WINAPI reportingGetModuleFileNameW(HINSTANCE module, WCHAR* buffer, DWORD size) {
    if (module != nullptr) return systemGetModuleFileNameW(module, buffer, size);
    // As the system does: a path that does not fit is cut and ended with a
    // NUL, the result is then `size`, and the error 122.
    DWORD length = 0;
    while (reportedPath[length] != L'\0') ++length;
    if (size == 0) return 0;
    const DWORD copied = length < size ? length : size - 1;
    for (DWORD i = 0; i < copied; ++i) buffer[i] = reportedPath[i];
    buffer[copied] = L'\0';
    if (length < size) return length;
    SetLastError(122);  // ERROR_INSUFFICIENT_BUFFER
    return size;
}

// The parts of a PE32 image that the walk reads.
constexpr DWORD NtHeadersOffsetField = 0x3C;    // in the DOS header
constexpr DWORD OptionalHeaderOffset = 4 + 20;  // after "PE\0\0" and the file header
constexpr DWORD ImportDirectoryOffset = 96 + 8;  // data directory 1 of a PE32 optional header
constexpr DWORD ImportByOrdinal = 0x80000000;

struct ImportDescriptor {
    DWORD nameTable;  // RVA of the names, parallel to the address table
    DWORD timeDateStamp;
    DWORD forwarderChain;
    DWORD libraryName;
    DWORD addressTable;
};

bool sameTextIgnoringCase(const char* left, const char* right) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    while (*left != '\0' && lower(*left) == lower(*right)) {
        ++left;
        ++right;
    }
    return lower(*left) == lower(*right);
}

template <typename T>
T* at(unsigned char* base, DWORD offset) {
    return reinterpret_cast<T*>(base + offset);
}

// Puts `replacement` in the place of the KERNEL32 import `name` in game.exe's
// import address table and yields what was there, or nullptr when game.exe
// does not import it by name.
void* replaceImport(const char* name, void* replacement) {
    unsigned char* base = static_cast<unsigned char*>(GetModuleHandleW(nullptr));
    const DWORD ntHeaders = *at<DWORD>(base, NtHeadersOffsetField);
    const DWORD importDirectory = *at<DWORD>(base, ntHeaders + OptionalHeaderOffset + ImportDirectoryOffset);
    for (ImportDescriptor* library = at<ImportDescriptor>(base, importDirectory); library->libraryName != 0;
         ++library) {
        // Without its table of names a library's imports cannot be told apart.
        if (library->nameTable == 0 || !sameTextIgnoringCase(at<char>(base, library->libraryName), "KERNEL32.dll")) {
            continue;
        }
        const DWORD* names = at<DWORD>(base, library->nameTable);
        void** addresses = at<void*>(base, library->addressTable);
        for (; *names != 0; ++names, ++addresses) {
            // An import by name points at a two-byte hint, then the name.
            if ((*names & ImportByOrdinal) != 0 || !sameText(at<char>(base, *names + 2), name)) continue;
            DWORD protection;
            if (!VirtualProtect(addresses, sizeof *addresses, PAGE_READWRITE, &protection)) return nullptr;
            void* original = *addresses;
            *addresses = replacement;
            VirtualProtect(addresses, sizeof *addresses, protection, &protection);
            return original;
        }
    }
    return nullptr;
}

}  // namespace

void refuseSearchFlagsInExecutable() {
    systemLoadLibraryExW = reinterpret_cast<LoadLibraryExWFunction>(
        replaceImport("LoadLibraryExW", reinterpret_cast<void*>(&refusingLoadLibraryExW)));
    fixtureLog(systemLoadLibraryExW != nullptr ? "Main.dll refuses the search flags"
                                               : "FAULT no LoadLibraryExW import in game.exe");
}

void reportExecutablePath(const WCHAR* path) {
    reportedPath = path;
    systemGetModuleFileNameW = reinterpret_cast<GetModuleFileNameWFunction>(
        replaceImport("GetModuleFileNameW", reinterpret_cast<void*>(&reportingGetModuleFileNameW)));
    fixtureLog(systemGetModuleFileNameW != nullptr ? "Main.dll reports the executable's path"
                                                   : "FAULT no GetModuleFileNameW import in game.exe");
}
