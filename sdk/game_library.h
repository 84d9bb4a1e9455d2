// The contract between game.exe and the game library Main.dll: the export
// runGame and the Game object it returns. Main.dll implements both.
//
// Layout, as a 32-bit game library built with MSVC or MinGW presents it: a
// plain C export named "runGame" (no decoration), and a Game whose seven
// virtual member functions sit in the slots below, in this order. There is no
// virtual destructor, since compilers lay destructors out differently; the
// object is given back with release.
#pragma once

#include <stdint.h>

#include "calling.h"  // beside this file: the kit needs no include path of its own

// Owned by the game library. The launcher calls, in this order, all on one
// thread on which COM is initialised as a single-threaded apartment:
// setOptionL at most once, then isRunning and step while isRunning answers
// true, then release, after which it never touches the object again.
struct GAME_NO_VTABLE Game {
    virtual void GAME_MEMBER_CALL reservedSlot1() = 0;  // never called by the launcher
    virtual void GAME_MEMBER_CALL release() = 0;
    virtual void GAME_MEMBER_CALL reservedSlot3() = 0;  // never called by the launcher
    // `text` is valid only until the call returns; keep a copy if needed.
    virtual void GAME_MEMBER_CALL setOptionL(const char* text) = 0;
    virtual bool GAME_MEMBER_CALL isRunning() = 0;
    virtual void GAME_MEMBER_CALL reservedSlot6() = 0;  // never called by the launcher
    virtual void GAME_MEMBER_CALL step() = 0;

protected:
    // Not virtual and not public: nobody deletes a Game through this
    // interface; release gives it back to the library that made it.
    ~Game() = default;
};

// Creates the game for `runMode`, or yields nullptr after writing the reason
// to the game library's own log: the launcher then tells the player to look
// there.
extern "C" GAME_SDK_API Game* GAME_C_CALL runGame(int32_t runMode);
