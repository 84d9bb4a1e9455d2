#!/usr/bin/env bash
# Makes a throw-away code signing certificate: the kit's
# game-kit-make-test-certificate, run from the repository
# (kit/game-kit-make-test-certificate says what it does and takes).
#
#   bash scripts/make_test_certificate.sh FOLDER [--expired | --not-yet-valid | --legacy]
exec bash "$(dirname -- "${BASH_SOURCE[0]}")/../kit/game-kit-make-test-certificate" "$@"
