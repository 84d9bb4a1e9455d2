#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root. Packages
# already present are left as they are.
set -euo pipefail

packages=(
  cmake make g++ libgtest-dev              # host build and unit tests
  g++-mingw-w64-i686 binutils-mingw-w64-i686  # game.exe and the Wine fixtures
  clang-14 clang-tools-14 lld-14 llvm-14   # the same in the MSVC ABI: clang-cl, lld-link, llvm-rc/-lib/-dlltool
  wine wine32:i386                         # running them
  python3 python3-pefile python3-pyelftools # test drivers, executable checks, Breakpad symbols
  pev                                      # pesec and readpe: a second reader of the images' headers
  xvfb xdotool imagemagick                 # the demo's window: virtual display, input, screenshots
  libclang-rt-14-dev                       # fuzzing: libFuzzer and the sanitizer run-times for clang-14
  libbenchmark-dev valgrind                # benchmarks and their instruction counts
  cppcheck clang-tidy-14                   # static analysis of the product code
  g++-multilib                             # the benchmarks built for i686, as game.exe is
  osslsigncode openssl                     # signing the images, and throw-away certificates for its tests
  locales                                  # a Russian locale: the crash box under a Russian UI language
  chromium                                 # the crash tool's HTML page, loaded and pictured headless
)
# The minidump stack walker comes from the npm registry: Debian's npm, unless
# the machine already has an npm of its own (whose nodejs conflicts with it).
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Wine takes the UI language from LANG/LC_ALL only when that locale exists.
russian_locale() {
  locale -a 2>/dev/null | grep -qix 'ru_RU.utf8' || localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
}
if ((${#missing[@]} == 0)); then
  russian_locale
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
russian_locale
