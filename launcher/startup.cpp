// Start-up around the main routine: COM for the main thread, then gameMain,
// run by eh.dll's runCode when the library loads and directly otherwise.
#include "launcher/startup.h"

#include "sdk/hand_off.h"
#include "launcher/launcher.h"

namespace {

// Wide characters throughout: a folder name outside the ANSI code page (a
// Cyrillic folder on an English system) would come back from the "A" forms
// with "?" in it, and the library would silently not be found.
constexpr Win32WideChar HandOffLibraryName[] = u"eh.dll";
constexpr char RunCodeExportName[] = "runCode";

// Long enough for any path GetModuleFileNameW reports of an executable that
// is not deep inside a long-path folder; a longer one is refused, never cut.
constexpr Win32Dword ModulePathSize = 1024;

// eh.dll by the full path of the executable's folder, for systems that do not
// know the search flags. Gives up when the path does not fit.
Win32Module loadHandOffLibraryBesideExecutable() {
    Win32WideChar path[ModulePathSize];
    // A result that fills the buffer means the path was cut.
    const Win32Dword length = GetModuleFileNameW(nullptr, path, ModulePathSize);
    if (length == 0 || length >= ModulePathSize) return nullptr;

    Win32Dword folderEnd = length;
    while (folderEnd > 0 && path[folderEnd - 1] != u'\\' && path[folderEnd - 1] != u'/') --folderEnd;
    if (folderEnd == 0) return nullptr;

    // The executable's own name may be shorter than "eh.dll".
    const Win32Dword nameLength = sizeof HandOffLibraryName / sizeof HandOffLibraryName[0];  // with its NUL
    if (folderEnd + nameLength > ModulePathSize) return nullptr;
    for (Win32Dword i = 0; i < nameLength; ++i) path[folderEnd + i] = HandOffLibraryName[i];
    return LoadLibraryExW(path, nullptr, 0);
}

}  // namespace

Win32Module loadHandOffLibrary() {
    // A bare name would also search the current folder and PATH, where a
    // planted eh.dll could run code in the game's process. A system that does
    // not know the flags refuses them with ERROR_INVALID_PARAMETER; the
    // result decides first, since the last error may be left from earlier.
    Win32Module library = LoadLibraryExW(HandOffLibraryName, nullptr,
                                         LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return library;
    return loadHandOffLibraryBesideExecutable();
}

void runLauncher() {
    // Its result does not matter: the game runs either way, and
    // CoUninitialize is called in every case.
    CoInitialize(nullptr);

    Win32Module library = loadHandOffLibrary();
    if (library != nullptr) {
        const RunCode handOff = reinterpret_cast<RunCode>(GetProcAddress(library, RunCodeExportName));
        if (handOff != nullptr) {
            handOff(gameMain);
        } else {
            gameMain();  // a library without runCode is no hand-off
        }
        FreeLibrary(library);
    } else {
        gameMain();
    }

    CoUninitialize();
}
