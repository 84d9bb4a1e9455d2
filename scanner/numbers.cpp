// Integer readers: "0x" hexadecimal and optionally negative decimal.
//
//   hex = "0x" 1*hex-digit          (lower-case x only)
//   int = hex | [ "-" ] 1*decimal-digit
// Values wrap modulo 2^32 rather than failing, so only the last eight hex
// digits count and 2^31 reads as -2^31. No "+" and no space after the "-".
#include "scanner/scanner.h"

#include "scanner/characters.h"

namespace {

// The digit's value, or -1 when `c` is no hexadecimal digit. A letter is
// worth the code of its upper-case form minus 55: "A" and "a" are 10.
int hexDigitValue(char c) {
    if (!isHexDigit(c)) return -1;
    if (isDecimalDigit(c)) return c - '0';
    return c <= 'F' ? c - 55 : c - 'a' + 'A' - 55;
}

// readHex at a position where any white space has been stepped over.
const char* readHexHere(const char* p, uint32_t& out) {
    if (p[0] != '0' || p[1] != 'x' || hexDigitValue(p[2]) < 0) return nullptr;
    p += 2;
    uint32_t value = 0;
    for (int digit; (digit = hexDigitValue(*p)) >= 0; ++p) {
        value = value * 16u + static_cast<uint32_t>(digit);
    }
    out = value;
    return p;
}

}  // namespace

const char* readHex(const char* position, uint32_t& out, bool comments) {
    return readHexHere(skipSpace(position, comments), out);
}

const char* readInt(const char* position, int32_t& out, bool comments) {
    const char* p = skipSpace(position, comments);

    uint32_t hex;
    if (const char* after = readHexHere(p, hex)) {
        out = static_cast<int32_t>(hex);
        return after;
    }

    const bool negative = *p == '-';
    if (negative) ++p;
    if (!isDecimalDigit(*p)) return nullptr;
    uint32_t value = 0;
    for (; isDecimalDigit(*p); ++p) {
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    out = static_cast<int32_t>(negative ? 0u - value : value);
    return p;
}
