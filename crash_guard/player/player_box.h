// The one message box the player sees after a crash, in the player's
// language: what happened, where the report is, and, when it can be sent,
// whether to send it.
#pragma once

#include "crash_guard/common/win32.h"

enum class PlayerAnswer { Yes, No, None };

// `folder` is where the report was written (empty: nowhere). With
// `askToSend` the box has Yes and No and the answer is returned; without it,
// an OK button and None. None also when the box could not be shown.
// `exceptionCode` is the report's: a hang's (HangExceptionCode) says the game
// stopped answering and was ended instead of naming an error.
PlayerAnswer tellPlayer(const wchar_t* folder, const wchar_t* caption, bool askToSend, DWORD exceptionCode = 0);
