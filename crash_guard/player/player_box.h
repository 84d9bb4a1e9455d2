// The one box the player sees after a crash, in the player's language: what
// happened, where the report is, and, when it can be sent, whether to send it.
#pragma once

#include "crash_guard/common/win32.h"

// None: the box could not be shown, or was closed without an answer (Esc,
// its close button); never taken as consent.
enum class PlayerAnswer { Yes, No, Never, None };

// `folder` is where the report was written (empty: nowhere). With
// `askToSend` the box has Yes and No and the answer is returned; without it,
// an OK button and None. None also when the box could not be shown.
// `exceptionCode` is the report's: a hang's (HangExceptionCode) says the game
// stopped answering and was ended instead of naming an error.
PlayerAnswer tellPlayer(const wchar_t* folder, const wchar_t* caption, bool askToSend, DWORD exceptionCode = 0);

// The box that asks whether to send the report (send_box.cpp, in the crash
// handler only): Yes, No, and No with "never ask again" (Never).
PlayerAnswer askPlayerToSend(const wchar_t* folder, const wchar_t* caption, DWORD exceptionCode = 0);

// The texts of the player's box, a row per language.
struct PlayerTexts {
    WORD language;  // the primary language of a Windows language id
    const wchar_t* stopped;
    const wchar_t* stoppedAnswering;  // a game that hung and was ended
    const wchar_t* savedIn;
    const wchar_t* notSaved;
    const wchar_t* askToSend;
    const wchar_t* yes;
    const wchar_t* no;
    const wchar_t* never;
};

// The row for the user's UI language; English when there is none.
const PlayerTexts& textsForPlayer();

// The box's message: what happened (an error, or for HangExceptionCode a game
// that stopped answering), where the report is and, with `askToSend`, the
// question. Static: valid until the next call.
const wchar_t* playerMessage(const wchar_t* folder, bool askToSend, DWORD exceptionCode = 0);
