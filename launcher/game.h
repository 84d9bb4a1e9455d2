// The contract with the game library Main.dll: runGame and the Game object.
//
// A 32-bit game library built with MSVC or MinGW presents this layout: a plain
// C export "runGame", and a Game whose seven virtual member functions sit in
// the slots below, called with the thiscall convention. There is no virtual
// destructor, since compilers lay destructors out differently.
#pragma once

#include <stdint.h>

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define GAME_MEMBER_CALL __thiscall
#define GAME_C_CALL __cdecl
#else
#define GAME_MEMBER_CALL
#define GAME_C_CALL
#endif

#if defined(_WIN32) && defined(GAME_LIBRARY_EXPORTS)
#define GAME_LIBRARY_API __declspec(dllexport)
#elif defined(_WIN32)
#define GAME_LIBRARY_API __declspec(dllimport)
#else
#define GAME_LIBRARY_API
#endif

// Owned by the game library. The launcher calls, in this order: setOptionL at
// most once, then isRunning and step while isRunning answers true, then
// release, after which it never touches the object again.
struct Game {
    virtual void GAME_MEMBER_CALL reservedSlot1() = 0;  // never called by the launcher
    virtual void GAME_MEMBER_CALL release() = 0;
    virtual void GAME_MEMBER_CALL reservedSlot3() = 0;  // never called by the launcher
    // `text` is valid only until the call returns; keep a copy if needed.
    virtual void GAME_MEMBER_CALL setOptionL(const char* text) = 0;
    virtual bool GAME_MEMBER_CALL isRunning() = 0;
    virtual void GAME_MEMBER_CALL reservedSlot6() = 0;  // never called by the launcher
    virtual void GAME_MEMBER_CALL step() = 0;
};

// Creates the game for `runMode`, or yields nullptr after writing the reason
// to the game library's own log.
extern "C" GAME_LIBRARY_API Game* GAME_C_CALL runGame(int32_t runMode);
