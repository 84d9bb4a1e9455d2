// The main routine: reads the launch options, creates the game, runs its loop
// until it stops and releases it, or tells the player it could not start.
//
// Command line: the program path, then arguments as nextArgument splits them.
//   "@" [number]  run mode = the number, or 1 when none follows the "@"
//   "#" ...       run mode = 2
//   "-L=" text    the text for setOptionL; may be empty
// Later arguments override earlier ones; anything else is ignored. The walk
// ends at the end of the text, at an empty quoted argument and at an argument
// starting with "<", ">" or "|".
#include "launcher/launcher.h"

#include "launcher/platform.h"
#include "scanner/scanner.h"

// The fourth character is a grave accent, not an apostrophe.
const char FailureText[] = "Can`t run game (look at log)";
const char FailureCaption[] = "Error";

namespace {

uintptr_t textLength(const char* text) {
    const char* end = text;
    while (*end != '\0') ++end;
    return static_cast<uintptr_t>(end - text);
}

void freeText(char* text) {
    if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

// Replaces `optionL` with a heap copy of `text`. When the heap has no block
// to spare the text is dropped, and an earlier copy is freed all the same, so
// the game never receives an "-L=" text other than the last one.
void replaceOptionL(LaunchOptions& options, const char* text) {
    const uintptr_t length = textLength(text);
    char* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
    freeText(options.optionL);
    options.optionL = copy;
    if (copy == nullptr) return;
    for (uintptr_t i = 0; i <= length; ++i) copy[i] = text[i];
}

void applyArgument(LaunchOptions& options, const char* argument) {
    if (argument[0] == '@') {
        int32_t number;
        options.runMode = readInt(argument + 1, number, false) != nullptr ? number : 1;
    } else if (argument[0] == '#') {
        options.runMode = 2;
    } else if (argument[0] == '-' && argument[1] == 'L' && argument[2] == '=') {
        replaceOptionL(options, argument + 3);
    }
    // An argument too long for the buffer arrives empty and is ignored here.
}

}  // namespace

LaunchOptions collectLaunchOptions(const char* commandLine) {
    LaunchOptions options = {0, nullptr};
    if (commandLine == nullptr) return options;

    // The program path is stepped over whatever it holds.
    const char* position = nextArgument(commandLine, nullptr, 0);
    if (position == nullptr) return options;

    char argument[ArgumentBufferSize];
    while ((position = nextArgument(position, argument, sizeof argument)) != nullptr) {
        applyArgument(options, argument);
    }
    return options;
}

Game* createGame() {
    LaunchOptions options = collectLaunchOptions(GetCommandLineA());
    Game* game = runGame(options.runMode);
    if (game != nullptr && options.optionL != nullptr) game->setOptionL(options.optionL);
    freeText(options.optionL);
    return game;
}

void GAME_C_CALL gameMain() {
    Game* game = createGame();
    if (game == nullptr) {
        MessageBoxA(nullptr, FailureText, FailureCaption, MB_OK | MB_ICONERROR);
        return;
    }
    while (game->isRunning()) game->step();
    game->release();
}
