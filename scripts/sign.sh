#!/usr/bin/env bash
# Signs the game's images in place: the kit's game-kit-sign, run from the
# repository (kit/game-kit-sign says what it does and takes).
#
#   bash scripts/sign.sh --pkcs12 FILE --password-file FILE [--timestamp URL] [--] IMAGE...
exec bash "$(dirname -- "${BASH_SOURCE[0]}")/../kit/game-kit-sign" "$@"
