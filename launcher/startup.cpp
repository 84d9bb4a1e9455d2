// Start-up around the main routine: COM for the main thread, then gameMain,
// run by eh.dll's runCode when the library loads and directly otherwise.
#include "launcher/startup.h"

#include "sdk/hand_off.h"
#include "launcher/launcher.h"

namespace {

constexpr char HandOffLibraryName[] = "eh.dll";
constexpr char RunCodeExportName[] = "runCode";

// Long enough for any path GetModuleFileNameA reports without the long-path
// prefix; a longer one is refused rather than cut.
constexpr Win32Dword ModulePathSize = 1024;

// eh.dll by the full path of the executable's folder, for systems that do not
// know the search flags. Gives up when the path does not fit.
Win32Module loadHandOffLibraryBesideExecutable() {
    char path[ModulePathSize];
    const Win32Dword length = GetModuleFileNameA(nullptr, path, ModulePathSize);
    if (length == 0 || length >= ModulePathSize) return nullptr;

    Win32Dword folderEnd = length;
    while (folderEnd > 0 && path[folderEnd - 1] != '\\' && path[folderEnd - 1] != '/') --folderEnd;
    if (folderEnd == 0) return nullptr;

    const Win32Dword nameLength = sizeof HandOffLibraryName;  // with its NUL
    if (folderEnd + nameLength > ModulePathSize) return nullptr;
    for (Win32Dword i = 0; i < nameLength; ++i) path[folderEnd + i] = HandOffLibraryName[i];
    return LoadLibraryExA(path, nullptr, 0);
}

}  // namespace

Win32Module loadHandOffLibrary() {
    // A bare name would also search the current folder and PATH, where a
    // planted eh.dll could run code in the game's process.
    Win32Module library = LoadLibraryExA(HandOffLibraryName, nullptr,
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
