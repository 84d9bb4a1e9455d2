// Calling conventions shared by game.exe, Main.dll and eh.dll. Spelled out so
// that a library built with MSVC and one built with MinGW meet the launcher
// the same way on 32-bit Windows: plain functions use cdecl, the game
// object's member functions thiscall (the `this` pointer in ECX, arguments on
// the stack, removed by the callee).
#pragma once

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define GAME_MEMBER_CALL __thiscall
#define GAME_C_CALL __cdecl
#else
#define GAME_MEMBER_CALL
#define GAME_C_CALL
#endif

// An interface that is only ever derived from: MSVC-compatible compilers then
// give it no virtual table of its own, so a library's constructors never store
// one, and an unoptimised build without a run-time needs no _purecall.
#if defined(_MSC_VER)
#define GAME_NO_VTABLE __declspec(novtable)
#else
#define GAME_NO_VTABLE
#endif

// A library defines GAME_SDK_EXPORTS before including the kit to export its
// side of the contract; the launcher imports it.
#if defined(_WIN32) && defined(GAME_SDK_EXPORTS)
#define GAME_SDK_API __declspec(dllexport)
#elif defined(_WIN32)
#define GAME_SDK_API __declspec(dllimport)
#else
#define GAME_SDK_API
#endif
