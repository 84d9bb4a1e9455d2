// The handler's hang watch: while the game runs, the handler looks about once
// a second whether the game answers (its visible top-level windows answer a
// message, or it called crashGuardAlive since the last look). A game that has
// not answered for the settings' hang_seconds gets a hang report: the game is
// suspended, its minidump written from outside with the thread that did not
// answer as the report's thread, and resumed; it is not ended.
//
// - The game answers again: the report is removed, or kept with a line that
//   says it recovered (keep_recovered_hangs). No box.
// - The game ends while not answering: the report says so and is final; the
//   handler then tells the player as after a crash.
// - A game that hangs again after answering gets a new report.
//
// A game that has shown no visible window and never called crashGuardAlive
// is not watched. Nothing of the watch runs in the game: no thread, no hook;
// the game is opened by its id only at a hang, while the handler's own handle
// of it keeps that id from going to another process.
#pragma once

#include "crash_guard/reports/report.h"
#include "crash_guard/upload/sender.h"

struct CrashBlock;

struct HangWatch {
    DWORD thresholdMilliseconds;  // 0: the watch is off
    bool keepRecovered;
    const ReportSetup* setup;
    const CrashBlock* block;      // the shared view: the game may have written anything into it
    HANDLE game;                  // the handler's handle of the game: waited on, never used to read it
    DWORD gameId;                 // the game's process id, as the kernel names it
    DWORD lastAnswer;             // GetTickCount() at the last look that found the game answering
    LONG lastAliveCount;
    bool aliveSeen;               // the game called crashGuardAlive at least once
    bool reported;                // a hang report is open: written, the game not answering since
    DWORD hungThreadId;           // the thread the open report is about
    ReportPlace place;            // the open report
};

// How long the handler waits between two looks.
constexpr DWORD HangLookMilliseconds = 1000;

void startHangWatch(HangWatch& watch, const HangSettings& settings, const ReportSetup& setup, const CrashBlock& block,
                    HANDLE game, DWORD gameId);

// What the handler passes to its wait: HangLookMilliseconds, or INFINITE
// when the watch is off.
DWORD hangWatchWait(const HangWatch& watch);

// One look at the game: after the handler's wait timed out.
void lookAtGame(HangWatch& watch);

// The game stopped in its own way while a hang report was open (it ended
// normally, or crashed and has a crash report of its own): the open report
// is removed. Nothing happens without one.
void dropHangReport(HangWatch& watch);

// The game has ended while not answering: the open report says so and stays.
// True when there was one; `place` then names it, for the player's box.
bool finishHangReport(HangWatch& watch, DWORD exitStatus);
