"""The kit's tools for a studio's side of crash reports, as modules the
commands in kit/ (game-kit-crash, ...) share."""
