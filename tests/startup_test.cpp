// Start-up around the main routine: COM, the hand-off library and its search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/startup.h"
#include "tests/fake_platform.h"

namespace {

using Events = std::vector<std::string>;
using HandOff = FakePlatform::HandOff;

const std::string SafeSearch = "LoadLibraryExA eh.dll 0xa00";  // application folder | system folder
const Events GameRuns = {"runGame 0", "isRunning", "release"};

Events concat(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct StartupCase {
    const char* name;
    HandOff handOff;
    bool searchFlagsUnknown;
    std::string moduleFileName;
    Events events;
};

TEST(Startup, RunsTheGameOnceBetweenComAndTheHandOffLibrary) {
    const std::string longPath = "C:\\" + std::string(1100, 'd') + "\\game.exe";
    const StartupCase cases[] = {
        {"no eh.dll: the game runs directly", HandOff::Absent, false, "C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch}, GameRuns, {"CoUninitialize"}})},
        {"eh.dll runs the game inside runCode, then goes", HandOff::WithRunCode, false, "C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch, "GetProcAddress runCode", "runCode enter"}, GameRuns,
                 {"runCode return", "FreeLibrary", "CoUninitialize"}})},
        {"eh.dll without runCode: direct run, library released", HandOff::WithoutRunCode, false,
         "C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch, "GetProcAddress runCode"}, GameRuns,
                 {"FreeLibrary", "CoUninitialize"}})},
        {"old system: eh.dll by the executable's folder", HandOff::WithRunCode, true, "C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch, "LoadLibraryExA C:\\Games\\eh.dll 0x0", "GetProcAddress runCode",
                  "runCode enter"},
                 GameRuns, {"runCode return", "FreeLibrary", "CoUninitialize"}})},
        {"old system, no eh.dll", HandOff::Absent, true, "D:\\x\\game.exe",
         concat({{"CoInitialize", SafeSearch, "LoadLibraryExA D:\\x\\eh.dll 0x0"}, GameRuns,
                 {"CoUninitialize"}})},
        {"old system, path too long to know the folder", HandOff::WithRunCode, true, longPath,
         concat({{"CoInitialize", SafeSearch}, GameRuns, {"CoUninitialize"}})},
        {"old system, path without a folder", HandOff::WithRunCode, true, "game.exe",
         concat({{"CoInitialize", SafeSearch}, GameRuns, {"CoUninitialize"}})},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform& platform = resetFakePlatform();
        platform.commandLine = "game.exe";
        platform.handOff = c.handOff;
        platform.searchFlagsUnknown = c.searchFlagsUnknown;
        platform.moduleFileName = c.moduleFileName;

        runLauncher();

        EXPECT_EQ(platform.events, c.events);
        releaseLeftoverBlocks();
    }
}

TEST(Startup, FailureMessageStillEndsInCleanShutdown) {
    FakePlatform& platform = resetFakePlatform();
    platform.commandLine = "game.exe";
    platform.gameCreated = false;
    platform.handOff = HandOff::WithRunCode;
    runLauncher();
    EXPECT_EQ(platform.events,
              (Events{"CoInitialize", SafeSearch, "GetProcAddress runCode", "runCode enter", "runGame 0",
                      "MessageBoxA", "runCode return", "FreeLibrary", "CoUninitialize"}));
}

}  // namespace
