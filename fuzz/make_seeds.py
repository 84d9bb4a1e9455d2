#!/usr/bin/python3
"""Writes the fuzz targets' seed corpus: the interesting cases of the unit tests.

    /usr/bin/python3 fuzz/make_seeds.py     (rewrites fuzz/corpus/scanner and fuzz/corpus/options)

Each seed is laid out as its target reads it; see the head of scanner_fuzz.cpp
and options_fuzz.cpp.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

COMMAND_LINES = [
    b"game.exe",
    b"",
    b"   ",
    b"game.exe @",
    b"game.exe @7",
    b"game.exe @-3",
    b"game.exe @0x1F",
    b"game.exe @0X1F",
    b"game.exe @abc",
    b"game.exe @12abc",
    b'game.exe "@ 5"',
    b"game.exe # @5",
    b"game.exe @5 #",
    b"game.exe #x @",
    b"game.exe @1 -L=abc",
    b"game.exe -L=one -L=two",
    b"game.exe -L=",
    b'game.exe "-L=a b"',
    b'game.exe -L="a b"',
    b"game.exe -l=x -Lx -L",
    b'game.exe @5 "" @7',
    b"game.exe @5 |x @7",
    b"game.exe @5<x @7",
    b"game.exe @5 >x -L=a",
    b'"C:\\My Games\\game.exe" @3',
    b"@5 @6",
    b'"" @5',
    b'"game.exe @5 -L=x',
    b"game.exe\t@4\r\n-L=x",
    b'game.exe "-L=a\r\nb"',
    b"game.exe @0xFFFFFFFF @4294967297 @-2147483648",
    b"game.exe -L=caf\xe9 @\xff",
    b"game.exe -L=" + b"a" * 252 + b" @2",
    b"game.exe -L=kept -L=" + b"b" * 253,
    b'game.exe -L=kept "-L=' + b"b" * 253 + b'" @9',
    b"p" * 300 + b" @6",
    b"-L=x",
    b"game.exe /L=x xL=y",
    b'game.exe "-L=a//b" @3',
]

# (flags, buffer size, open, close, delimiters, text) for scanner_fuzz.
SCANNER_CASES = [
    (0, 8, b"{", b"}", b"<>|", b"\t\r\n x"),
    (1, 8, b"{", b"}", b"", b"  // c1\n  // c2\r\n  x"),
    (1, 8, b"{", b"}", b"", b"//a\r\n\r\n//b\nq"),
    (0, 8, b"{", b"}", b"", b"abc\r\n\ndef"),
    (2, 8, b"{", b"}", b"", b"\r\n\r\nabc\r\n\r\nx"),
    (0, 8, b"{", b"}", b"", b"abcdefghijkl\nX"),
    (0, 1, b"{", b"}", b"", b"abc\r\ndef"),
    (0, 0, b"{", b"}", b"", b"abc\r\ndef"),
    (0, 4, b"{", b"}", b"", b"abc\r\ndef"),
    (0, 8, b"{", b"}", b"", b"a{b}c}d"),
    (1, 8, b"{", b"}", b"", b"a // } \n }"),
    (0, 8, b"{", b"}", b"", b"{a{b}c} d"),
    (0, 8, b'"', b'"', b"", b'  ""'),
    (0, 8, b'"', b'"', b"<>|", b'"ab"c'),
    (1, 8, b"(", b")", b"<>|", b"ab//c"),
    (0, 16, b'"', b'"', b"<>|", b'prog a  "b c"d e'),
    (0, 16, b'"', b'"', b"<>|", b'"abc def'),
    (0, 16, b'"', b'"', b"<>|", b'p "a\r\nb" "" b'),
    (0, 16, b'"', b'"', b"<>|", b'"abc def "ghi'),
    (0, 4, b'"', b'"', b"<>|", b'x "a|b" abcdef'),
    (0, 8, b"{", b"}", b"", b"0x1f 0xAb -12 0x123456789 4294967297 -2147483648 +5 - 5 --5 0X1f -0x10"),
    (1, 8, b"{", b"}", b"", b"// c\n-7"),
]


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as file:
        file.write(data)


def main():
    options = os.path.join(HERE, "corpus", "options")
    scanner = os.path.join(HERE, "corpus", "scanner")
    for folder in (options, scanner):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    for index, line in enumerate(COMMAND_LINES):
        write(options, "line-%02d" % index, b"\x00\x00\x00" + line)
    # The same start with no game, and with the heap failing now and then.
    write(options, "no-game", b"\x01\x00\x00game.exe @1 -L=abc")
    write(options, "heap-fails-first", b"\x00\x01\x00game.exe -L=abc @3")
    write(options, "heap-fails-second", b"\x00\x02\x00game.exe -L=one -L=two")
    write(options, "heap-fails-then-works", b"\x00\x01\x00game.exe -L=one -L=two")

    for index, (flags, size, open_, close, delimiters, text) in enumerate(SCANNER_CASES):
        header = bytes([flags, size]) + open_ + close + bytes([len(delimiters)]) + delimiters
        write(scanner, "case-%02d" % index, header + text)


if __name__ == "__main__":
    main()
