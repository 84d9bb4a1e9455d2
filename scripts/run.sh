#!/usr/bin/env bash
# Builds everything and runs game.exe under Wine with the demo game library and
# the kit's crash guard (eh.dll with its crash-handler.exe), with the launch options given here (default:
# @1 "-L=hello from run.sh").
# With DISPLAY set the demo opens a window on that display: close it to end
# the run. Without one it runs inside a virtual display (Xvfb) for a few
# seconds, saves a screenshot, closes the window as a player would (Alt+F4)
# and reports where the picture is. Either way the demo's log is shown and
# the exit code is game.exe's.
# RUN_BUILD_DIR names another build folder (default build/win32), RUN_SECONDS
# how long a run without a display is shown before the screenshot (default 4).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${RUN_BUILD_DIR:-build/win32}
seconds_shown=${RUN_SECONDS:-4}

bash scripts/install-dependencies.sh
cmake --preset win32 -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"

stage=$build/run
rm -rf "$stage"
mkdir -p "$stage"
cp "$build/game.exe" "$build/demo/game/Main.dll" "$build/crash_guard/eh.dll" "$build/crash_guard/crash-handler.exe" \
  "$build/crash_guard/crash-guard-wer.dll" "$stage"

# A prefix of its own, with Wine's X11 driver, apart from the tests' prefixes.
export WINEPREFIX="$PWD/$build/wine-demo-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if (($# == 0)); then set -- @1 "-L=hello from run.sh"; fi

xvfb_pid=""
game_pid=""
finish() {
  [[ -n $game_pid ]] && kill "$game_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  return 0
}
trap finish EXIT

show_log() {
  echo "--- $stage/demo-game.log"
  cat "$stage/demo-game.log" 2>/dev/null || echo "(none)"
  local summary
  for summary in "$stage"/crashes/crash-*.txt; do
    [[ -f $summary ]] || continue
    echo "--- $summary (read with: bash scripts/read-crash-report.sh ${summary%.txt}.dmp $build)"
    cat "$summary"
  done
}

echo "running: game.exe $*"
status=0
if [[ -n ${DISPLAY:-} ]]; then
  (cd "$stage" && wine game.exe "$@" </dev/null >wine-output.txt 2>&1) || status=$?
  echo "exit code: $status"
  show_log
  exit "$status"
fi

# No display: a virtual one, on a free display number that Xvfb reports.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" </dev/null >"$stage/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$display_file")"
rm -f "$display_file"
[[ $DISPLAY != ":" ]] || { echo "Xvfb did not start: see $stage/xvfb.log" >&2; exit 1; }

# Wine's own helper processes inherit the output handles: a file, not a pipe.
(cd "$stage" && exec timeout 300 wine game.exe "$@" </dev/null >wine-output.txt 2>&1) &
game_pid=$!

# The demo's window, or the launcher's message box when the game could not
# be created (its first start in a new prefix takes a while).
window=""
for _ in $(seq 1200); do
  window=$(xdotool search --name '^(Demo game|Error)' 2>/dev/null | head -n 1) || true
  [[ -n $window ]] && break
  kill -0 "$game_pid" 2>/dev/null || break
  sleep 0.1
done

screenshot=$build/demo-screenshot.png
rm -f "$screenshot"
if [[ -n $window ]]; then
  echo "window: $(xdotool getwindowname "$window")"
  sleep "$seconds_shown"
  /usr/bin/import -window "$window" "$screenshot"
  key=alt+F4                              # closes the window: the game loop ends
  [[ $(xdotool getwindowname "$window") != Error ]] || key=Return  # the message box's OK
  # The keys go to the window with the input focus: press again should the
  # first press come before the window has it.
  for _ in 1 2 3; do
    xdotool windowfocus --sync "$window" 2>/dev/null || true
    xdotool key --clearmodifiers "$key"
    for _ in $(seq 100); do kill -0 "$game_pid" 2>/dev/null || break 2; sleep 0.1; done
  done
fi
wait "$game_pid" || status=$?
game_pid=""
echo "exit code: $status"
show_log
if [[ -f $screenshot ]]; then
  echo "screenshot: $screenshot"
else
  echo "no window appeared: see $stage/wine-output.txt"
  [[ $status != 0 ]] || status=1
fi
exit "$status"
