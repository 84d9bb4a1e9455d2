// Start-up around the main routine: COM, the hand-off library and its search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/startup.h"
#include "tests/fake_platform.h"

namespace {

using Events = std::vector<std::string>;
using HandOff = FakePlatform::HandOff;

// Every case expects this flagged load of eh.dll right after CoInitialize. A fallback load by full
// path shows up as a second LoadLibraryExW with flags 0x0.
const std::string SafeSearch = "LoadLibraryExW eh.dll 0xa00";  // application folder | system folder
// The events of one run of the game. The sequence is the same in every case, so the cases differ
// only in what comes before and after it.
const Events GameRuns = {"runGame 0", "isRunning", "release"};

// Joins event lists in the given order, so an expected sequence can be written as its before, game
// and after parts.
Events concat(std::initializer_list<Events> parts) {
    Events all;
    for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One scenario: what the fake platform offers as eh.dll, whether it refuses the flagged load, what
// GetModuleFileNameW reports, and the whole expected event list.
struct StartupCase {
    const char* name;
    HandOff handOff;
    // When true, the fake refuses the flagged load. The cases then expect a LoadLibraryExW of
    // eh.dll in the executable's folder with flags 0x0, or none when the path has no separator.
    bool searchFlagsUnknown;
    std::u16string moduleFileName;
    Events events;
};

// The game's events always sit between CoInitialize and CoUninitialize. They sit inside "runCode
// enter" and "runCode return" only when eh.dll exports runCode. FreeLibrary follows whenever
// eh.dll was loaded, even without runCode.
TEST(Startup, RunsTheGameOnceBetweenComAndTheHandOffLibrary) {
    const StartupCase cases[] = {
        {"no eh.dll: the game runs directly", HandOff::Absent, false, u"C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch}, GameRuns, {"CoUninitialize"}})},
        {"eh.dll runs the game inside runCode, then goes", HandOff::WithRunCode, false, u"C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch, "GetProcAddress runCode", "runCode enter"}, GameRuns,
                 {"runCode return", "FreeLibrary", "CoUninitialize"}})},
        {"eh.dll without runCode: direct run, library released", HandOff::WithoutRunCode, false,
         u"C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch, "GetProcAddress runCode"}, GameRuns,
                 {"FreeLibrary", "CoUninitialize"}})},
        {"old system: eh.dll by the executable's folder", HandOff::WithRunCode, true, u"C:\\Games\\game.exe",
         concat({{"CoInitialize", SafeSearch, "LoadLibraryExW C:\\Games\\eh.dll 0x0", "GetProcAddress runCode",
                  "runCode enter"},
                 GameRuns, {"runCode return", "FreeLibrary", "CoUninitialize"}})},
        {"old system, no eh.dll", HandOff::Absent, true, u"D:\\x\\game.exe",
         concat({{"CoInitialize", SafeSearch, "LoadLibraryExW D:\\x\\eh.dll 0x0"}, GameRuns,
                 {"CoUninitialize"}})},
        {"old system, path without a folder", HandOff::WithRunCode, true, u"game.exe",
         concat({{"CoInitialize", SafeSearch}, GameRuns, {"CoUninitialize"}})},
    };
    // Each case starts from a reset fake, so settings and events from the previous case cannot
    // leak into the comparison.
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform& platform = resetFakePlatform();
        platform.commandLine = "game.exe";
        platform.handOff = c.handOff;
        platform.searchFlagsUnknown = c.searchFlagsUnknown;
        platform.moduleFileName = c.moduleFileName;

        runLauncher();

        // The whole sequence is compared, so an extra, missing or reordered call fails the case.
        EXPECT_EQ(platform.events, c.events);
        releaseLeftoverBlocks();
    }
}

// The fallback for systems that refuse the search flags: eh.dll by the full
// path of the executable's folder. The launcher's buffer holds 1024 UTF-16
// units with the NUL; a path is refused, never cut.
struct FallbackCase {
    const char* name;
    std::u16string moduleFileName;
    std::string loaded;  // the path handed to LoadLibraryExW, or "" when none
};

// Every case refuses the flags, so the fallback is always reached. Each case differs only in the
// reported path and in whether the full path of eh.dll is expected.
TEST(Startup, FallbackLoadsBesideTheExecutableWhenThePathFits) {
    const std::u16string letters(200, u'd');
    const std::u16string longFolder = u"C:\\" + letters + u"\\" + letters + u"\\";  // 405 units
    // Folders that end 1018 and 1017 units in: "eh.dll" and its NUL take 7.
    const std::u16string pastTheEnd = u"C:\\" + std::u16string(1018 - 4, u'e') + u"\\";
    // "C:\" is 3 units, then 1013 letters and a separator: 1017. Adding "eh.dll" (6) and the NUL
    // gives exactly 1024. pastTheEnd is one letter longer, so it needs 1025 and is refused.
    const std::u16string atTheEnd = u"C:\\" + std::u16string(1017 - 4, u'e') + u"\\";
    // The expected log holds the path in UTF-8. This folder is all ASCII, so its bytes match the
    // UTF-16 units one for one.
    const std::string utf8AtTheEnd = "C:\\" + std::string(1017 - 4, 'e') + "\\";
    // "C:\x\" is 5 units, so 5 + 1018 = 1023 units plus the NUL fills the buffer. At 1024 units
    // there is no room for the NUL, the reported path may be cut, and no fallback load is
    // expected.
    const FallbackCase cases[] = {
        {"forward slashes", u"C:/Games/game.exe", "C:/Games/eh.dll"},
        {"mixed separators, the last one counts", u"C:\\Games/bin\\game.exe", "C:\\Games/bin\\eh.dll"},
        {"a folder name in Cyrillic", u"C:\\Игры\\game.exe", "C:\\Игры\\eh.dll"},
        {"longer than MAX_PATH, within the buffer", longFolder + u"game.exe",
         "C:\\" + std::string(200, 'd') + "\\" + std::string(200, 'd') + "\\eh.dll"},
        {"eh.dll fills the buffer to its last unit", atTheEnd + u"ga.exe", utf8AtTheEnd + "eh.dll"},
        {"eh.dll would pass the end of the buffer", pastTheEnd + u"g.exe", ""},
        {"a path of 1023 units, the longest that fits", u"C:\\x\\" + std::u16string(1023 - 5, u'g'), "C:\\x\\eh.dll"},
        {"a path that filled the buffer may be cut", u"C:\\x\\" + std::u16string(1024 - 5, u'g'), ""},
        {"a path far past the buffer", u"C:\\" + std::u16string(1100, u'd') + u"\\game.exe", ""},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform& platform = resetFakePlatform();
        platform.commandLine = "game.exe";
        platform.handOff = HandOff::WithRunCode;
        platform.searchFlagsUnknown = true;
        platform.moduleFileName = c.moduleFileName;

        runLauncher();

        // An empty `loaded` means no fallback load. The game then runs without runCode, and the
        // events carry no FreeLibrary.
        Events expected = {"CoInitialize", SafeSearch};
        if (!c.loaded.empty()) {
            expected.insert(expected.end(),
                            {"LoadLibraryExW " + c.loaded + " 0x0", "GetProcAddress runCode", "runCode enter"});
        }
        expected = concat({expected, GameRuns});
        if (!c.loaded.empty()) expected.insert(expected.end(), {"runCode return", "FreeLibrary"});
        expected.push_back("CoUninitialize");
        EXPECT_EQ(platform.events, expected);
        releaseLeftoverBlocks();
    }
}

// Error 87 is what a system without the search flags reports. Here it is left over while the
// flagged load succeeds, and the expected events show no second LoadLibraryExW: the returned
// module decides, not the stale error.
TEST(Startup, StaleInvalidParameterErrorDoesNotOverrideASuccessfulLoad) {
    FakePlatform& platform = resetFakePlatform();
    platform.commandLine = "game.exe";
    platform.handOff = HandOff::WithRunCode;
    platform.lastError = 87;  // left by an earlier call; the flagged load succeeds
    runLauncher();
    EXPECT_EQ(platform.events, concat({{"CoInitialize", SafeSearch, "GetProcAddress runCode", "runCode enter"},
                                       GameRuns, {"runCode return", "FreeLibrary", "CoUninitialize"}}));
}

// With no game created, "runGame 0" is followed by MessageBoxA in place of isRunning and release.
// Shutdown still runs through runCode return, FreeLibrary and CoUninitialize.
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
