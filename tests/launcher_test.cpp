// The main routine against the recording fake platform and game library.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "launcher/platform.h"
#include "tests/fake_platform.h"
#include "tests/option_walk_fixture.h"

namespace {

using Events = std::vector<std::string>;

using Launcher = OptionWalkTest;

// One command line and what collect must yield for it.
struct OptionCase {
    const char* commandLine;
    int32_t runMode;
    const char* optionL;  // nullptr: no "-L=" text
};

// The table pins the walk's rules. The first word is always the program path. "@" with no digits
// gives 1, and "#" gives 2. An empty quoted argument or a word starting with "|", "<" or ">" ends
// the list, so options after it are ignored.
TEST_F(Launcher, ReadsRunModeAndTextFromArguments) {
    const OptionCase cases[] = {
        {"game.exe", 0, nullptr},
        {"", 0, nullptr},
        {"   ", 0, nullptr},
        {"game.exe @", 1, nullptr},
        {"game.exe @7", 7, nullptr},
        {"game.exe @-3", -3, nullptr},
        {"game.exe @0x1F", 31, nullptr},
        {"game.exe @0X1F", 0, nullptr},  // no hex prefix: the decimal 0 is read
        {"game.exe @abc", 1, nullptr},
        {"game.exe @12abc", 12, nullptr},
        {"game.exe \"@ 5\"", 5, nullptr},
        {"game.exe # @5", 5, nullptr},
        {"game.exe @5 #", 2, nullptr},
        {"game.exe #9", 2, nullptr},
        {"game.exe #x @", 1, nullptr},
        {"game.exe @1 -L=abc", 1, "abc"},
        {"game.exe -L=one -L=two", 0, "two"},
        {"game.exe -L=", 0, ""},
        {"game.exe \"-L=a b\"", 0, "a b"},
        {"game.exe -L=\"a b\"", 0, "\"a"},
        {"game.exe -l=x -Lx -L", 0, nullptr},
        {"game.exe /L=x xL=y", 0, nullptr},   // only "-" opens "-L="
        {"game.exe -L=//x", 0, "//x"},
        {"game.exe \"-L=a//b\" @3", 3, "a//b"},  // no comments inside quotes either
        {"game.exe @5 \"\" @7", 5, nullptr},
        {"game.exe @5 |x @7", 5, nullptr},
        {"game.exe @5<x @7", 5, nullptr},
        {"game.exe @5 >x -L=a", 5, nullptr},
        {"\"C:\\My Games\\game.exe\" @3", 3, nullptr},
        {"@5 @6", 6, nullptr},                 // the program path is never an option
        {"-L=x", 0, nullptr},
        {"\"\" @5", 0, nullptr},               // no program path: no options
        {"|game.exe @5", 0, nullptr},
        {"game.exe\t@4\r\n-L=x", 4, "x"},
        {"game.exe \"-L=a\r\nb\"", 0, "a\r\nb"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.commandLine);
        // collect runs the real option walk on the line through the fake platform, and gives back
        // the run mode and a copy of the "-L=" text, if any.
        const Collected collected = collect(c.commandLine);
        EXPECT_EQ(collected.runMode, c.runMode);
        if (c.optionL == nullptr) {
            EXPECT_FALSE(collected.optionL.has_value());
        } else {
            EXPECT_EQ(collected.optionL, c.optionL);
        }
    }
}

TEST_F(Launcher, ToleratesAMissingCommandLine) {
    const LaunchOptions options = collectLaunchOptions(nullptr);
    EXPECT_EQ(options.runMode, 0);
    EXPECT_EQ(options.optionL, nullptr);
}

// Each allocation is the text's length plus its NUL, so "one" asks for 4 bytes.
TEST_F(Launcher, LaterTextReplacesAndFreesEarlierCopy) {
    const Collected collected = collect("game.exe -L=one -L=two");
    EXPECT_EQ(collected.optionL, "two");
    // The new copy is taken before the old one goes; the last free is ours.
    EXPECT_EQ(platform->events, (Events{"alloc 4", "alloc 4", "free one", "free two"}));
}

// The buffer holds 255 characters and the NUL. A 256-character argument is skipped whole, and the
// walk goes on after it, so the earlier "kept" text survives.
TEST_F(Launcher, SkipsArgumentsTooLongForTheBuffer) {
    const std::string fits255 = "-L=" + std::string(252, 'a');  // 255 characters
    const std::string over256 = "-L=" + std::string(253, 'b');  // 256 characters
    Collected collected = collect("game.exe @3 -L=" + std::string(297, 'x') + " @4");
    EXPECT_EQ(collected.runMode, 4);
    EXPECT_FALSE(collected.optionL.has_value());

    collected = collect("game.exe " + fits255 + " @2");
    EXPECT_EQ(collected.runMode, 2);
    EXPECT_EQ(collected.optionL, fits255.substr(3));

    collected = collect("game.exe -L=kept " + over256);
    EXPECT_EQ(collected.optionL, "kept");

    collected = collect("game.exe -L=kept \"" + over256 + "\" @9");
    EXPECT_EQ(collected.runMode, 9);
    EXPECT_EQ(collected.optionL, "kept");

    // A program path longer than the buffer is stepped over all the same.
    collected = collect(std::string(1000, 'p') + " @6");
    EXPECT_EQ(collected.runMode, 6);
}

// Each index is counted from the allocations made so far, so these settings target the first and
// then the second HeapAlloc of the next collect.
TEST_F(Launcher, DropsTheTextWhenTheHeapFails) {
    platform->failingAllocations = {0};
    Collected collected = collect("game.exe -L=abc @3");
    EXPECT_EQ(collected.runMode, 3);
    EXPECT_FALSE(collected.optionL.has_value());

    // A failed replacement drops the earlier copy too: the game must never
    // receive a text other than the last one.
    platform->failingAllocations = {platform->allocations + 1};
    collected = collect("game.exe -L=one -L=two");
    EXPECT_FALSE(collected.optionL.has_value());

    // A later text after a failure is kept again.
    platform->failingAllocations = {platform->allocations};
    collected = collect("game.exe -L=one -L=two");
    EXPECT_EQ(collected.optionL, "two");
}

// A whole gameMain run: the fake's configuration and the exact event list expected from it.
struct RunCase {
    const char* name;
    const char* commandLine;
    bool gameCreated;
    int runningSteps;
    std::set<int> failingAllocations;
    Events events;
};

// The text is copied before runGame, handed over through setOptionL and freed at once. isRunning
// comes before every step, and release comes last. Without a game, the copy is freed and one
// message box shows, with no release.
TEST_F(Launcher, GameMainCallsTheGameInOrder) {
    const RunCase cases[] = {
        {"typical start", "game.exe @1 -L=abc", true, 2, {},
         {"alloc 4", "runGame 1", "setOptionL abc", "free abc",
          "isRunning", "step", "isRunning", "step", "isRunning", "release"}},
        {"no options", "game.exe", true, 1, {},
         {"runGame 0", "isRunning", "step", "isRunning", "release"}},
        {"stops at once: no step", "game.exe #", true, 0, {},
         {"runGame 2", "isRunning", "release"}},
        {"empty text is still handed over", "game.exe -L=", true, 0, {},
         {"alloc 1", "runGame 0", "setOptionL ", "free ", "isRunning", "release"}},
        {"only the last text is handed over", "game.exe -L=one -L=two", true, 0, {},
         {"alloc 4", "alloc 4", "free one", "runGame 0", "setOptionL two", "free two",
          "isRunning", "release"}},
        {"heap failure: no text, the game still runs", "game.exe -L=abc @3", true, 1, {0},
         {"alloc 4", "runGame 3", "isRunning", "step", "isRunning", "release"}},
        {"no game: copy freed, message shown", "game.exe -L=abc @5", false, 3, {},
         {"alloc 4", "runGame 5", "free abc", "MessageBoxA"}},
        {"no game, no options", "game.exe", false, 0, {},
         {"runGame 0", "MessageBoxA"}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh fake. The pointer is refreshed because reset destroys the
        // previous fake.
        platform = &resetFakePlatform();
        platform->commandLine = c.commandLine;
        platform->gameCreated = c.gameCreated;
        platform->runningSteps = c.runningSteps;
        platform->failingAllocations = c.failingAllocations;

        gameMain();

        EXPECT_EQ(platform->events, c.events);
        EXPECT_EQ(platform->commandLineReads, 1);
        // No block may outlive gameMain, on any path, the failing ones included.
        EXPECT_TRUE(platform->liveBlocks.empty());
        EXPECT_EQ(platform->messageBoxes.size(), c.gameCreated ? 0u : 1u);
    }
}

TEST_F(Launcher, FailureMessageHasNoOwnerAndTheErrorIcon) {
    platform->commandLine = "game.exe @9";
    platform->gameCreated = false;
    gameMain();
    ASSERT_EQ(platform->messageBoxes.size(), 1u);
    const MessageBoxCall& box = platform->messageBoxes[0];
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, "Can\x60t run game (look at log)");  // 0x60: grave accent
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.style, 0x10u);
}

// createGame stops after handing over the text. Even with runningSteps 5, no isRunning or step is
// recorded, so the test must release the game itself.
TEST_F(Launcher, CreateGameYieldsTheGameWithoutRunningIt) {
    platform->commandLine = "game.exe -L=x";
    platform->runningSteps = 5;
    Game* game = createGame();
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(platform->events, (Events{"alloc 2", "runGame 0", "setOptionL x", "free x"}));
    game->release();

    platform = &resetFakePlatform();
    platform->gameCreated = false;
    platform->commandLine = "game.exe -L=x";
    EXPECT_EQ(createGame(), nullptr);
    // With no game, the copy of "x" (2 bytes) is still freed, and createGame shows no message box.
    EXPECT_EQ(platform->events, (Events{"alloc 2", "runGame 0", "free x"}));
}

}  // namespace
