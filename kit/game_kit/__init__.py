"""The kit's tools for a studio's side of crash reports, as modules the
commands in kit/ (game-kit-crash, ...) share: Breakpad text symbols
(breakpad), function names made comparable across builds (names), reports
sorted into bugs with their figures (triage), the cache of read reports
(cache) and the HTML page (page)."""
