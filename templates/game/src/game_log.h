// The game's log: one file in the player's local application data folder
// (%LOCALAPPDATA%\MyGame\game.log), which every player may write to. Beside
// game.exe is no place for it: under Program Files a 32-bit program without a
// manifest has its writes quietly redirected to the player's VirtualStore.
#pragma once

#include <filesystem>
#include <string>

// The folder for the game's log and saves, made when missing; empty when the
// system names none or it cannot be made.
std::filesystem::path gameDataFolder();

// Appends one line, with the time, to game.log. Text is UTF-8.
void logLine(const std::string& line);

// The log's full path, for messages that send the player there.
std::filesystem::path logPath();
