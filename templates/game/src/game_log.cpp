// The game's log file in the player's local application data folder.
#include "game_log.h"

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

namespace {

// Rename this for your game: the folder under %LOCALAPPDATA%.
constexpr wchar_t GameFolderName[] = L"MyGame";

}  // namespace

std::filesystem::path gameDataFolder() {
    // The wide form: a player's user name, and so the folder, may hold
    // characters outside the ANSI code page.
    wchar_t localData[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localData))) {
        return {};
    }
    std::filesystem::path folder = std::filesystem::path(localData) / GameFolderName;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return error ? std::filesystem::path() : folder;
}

std::filesystem::path logPath() {
    const std::filesystem::path folder = gameDataFolder();
    return folder.empty() ? folder : folder / L"game.log";
}

void logLine(const std::string& line) {
    const std::filesystem::path path = logPath();
    if (path.empty()) return;
    std::ofstream log(path, std::ios::app);
    if (!log) return;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_s(&local, &now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    log << stamp << "  " << line << '\n';
}
