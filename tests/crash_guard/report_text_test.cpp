// The crash guard's fixed-size text builder (crash_guard/common/text.h), on the
// host: it never writes past its buffer, always ends it with a NUL, escapes
// a field's separators when asked, and encodes a character outside the
// 16-bit range (a surrogate pair) as one UTF-8 character.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Its Win32 header, read on the host with the Windows-only words taken out.
#define __stdcall
#define __declspec(attribute)
#include "crash_guard/common/text.h"
#include "crash_guard/reports/report_name.h"

// What Windows does for CP_UTF8 with no flags: each surrogate pair becomes
// one four-byte character, a lone surrogate U+FFFD; 0 when `out` is too small.
extern "C" int WideCharToMultiByte(UINT, DWORD, const wchar_t* text, int length, char* out, int outSize, const char*,
                                   BOOL*) {
    std::string encoded;
    for (int i = 0; i < length; ++i) {
        unsigned long code = static_cast<unsigned short>(text[i]);
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length && static_cast<unsigned short>(text[i + 1]) >= 0xDC00 &&
            static_cast<unsigned short>(text[i + 1]) < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned short>(text[++i]) - 0xDC00);
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            encoded += static_cast<char>(code);
        } else if (code < 0x800) {
            encoded += static_cast<char>(0xC0 | code >> 6);
            encoded += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            encoded += static_cast<char>(0xE0 | code >> 12);
            encoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            encoded += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            encoded += static_cast<char>(0xF0 | code >> 18);
            encoded += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            encoded += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            encoded += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    if (static_cast<int>(encoded.size()) > outSize) return 0;
    std::memcpy(out, encoded.data(), encoded.size());
    return static_cast<int>(encoded.size());
}

namespace {

constexpr unsigned char Poison = 0x55;
constexpr size_t Guard = 16;

// A buffer of `size` characters between two guards of poison.
template <typename Character>
struct Guarded {
    explicit Guarded(size_t size) : size(size), bytes((size + 2 * Guard) * sizeof(Character), Poison) {}
    Character* data() { return reinterpret_cast<Character*>(bytes.data()) + Guard; }
    bool guardsIntact() const {
        for (size_t i = 0; i < Guard * sizeof(Character); ++i) {
            if (bytes[i] != Poison || bytes[bytes.size() - 1 - i] != Poison) return false;
        }
        return true;
    }
    size_t size;
    std::vector<unsigned char> bytes;
};

TEST(ReportText, FillsItsBufferAndNeverWritesPastIt) {
    // Each text, then one more character: what the buffer then holds.
    struct Case {
        size_t size;
        const char* written;
        const char* expected;
    };
    const Case cases[] = {
        {1, "abc", ""}, {2, "abc", "a"}, {4, "abc", "abc"}, {5, "abc", "abcz"}, {4, "abcdef", "abc"},
    };
    for (const Case& test : cases) {
        Guarded<char> buffer(test.size);
        Text<char> text(buffer.data(), static_cast<DWORD>(test.size));
        text.ascii(test.written);
        text.put('z');
        EXPECT_EQ(std::string(buffer.data()), test.expected) << test.written << " in " << test.size;
        EXPECT_EQ(text.length(), std::strlen(test.expected));
        EXPECT_TRUE(buffer.guardsIntact()) << test.written << " in " << test.size;
    }
}

TEST(ReportText, EscapesFieldSeparatorsAndKeepsEscapesWhole) {
    Guarded<char> buffer(64);
    Text<char> text(buffer.data(), 64);
    text.ascii("a\t");
    text.escape(true);
    text.ascii("b\tc\\d\r\ne");
    text.escape(false);
    text.put('\n');
    EXPECT_EQ(std::string(buffer.data()), "a\tb\\tc\\\\d\\r\\ne\n");

    // An escape that does not fit whole is left out, not cut in half.
    Guarded<char> small(4);
    Text<char> cut(small.data(), 4);
    cut.escape(true);
    cut.ascii("ab\t");
    EXPECT_EQ(std::string(small.data()), "ab");
    EXPECT_TRUE(small.guardsIntact());
}

TEST(ReportText, WritesASurrogatePairAsOneCharacter) {
    const wchar_t game[] = {L'G', 0xD83C, 0xDFAE, L'!', 0};  // "G🎮!"
    Guarded<char> buffer(16);
    Text<char> text(buffer.data(), 16);
    text.wide(game);
    EXPECT_EQ(std::string(buffer.data()), "G\xF0\x9F\x8E\xAE!");

    // A pair that does not fit is left out whole, and the NUL stays inside.
    Guarded<char> small(4);
    Text<char> cut(small.data(), 4);
    cut.wide(game);
    EXPECT_EQ(std::string(small.data()), "G!");
    EXPECT_TRUE(small.guardsIntact());

    // Wide into wide: the units as they are.
    Guarded<wchar_t> wide(8);
    Text<wchar_t> same(wide.data(), 8);
    same.wide(game);
    EXPECT_EQ(std::wstring(wide.data()), std::wstring(game));
    EXPECT_TRUE(wide.guardsIntact());
}

TEST(ReportName, GivesTheIdOfAReportNameAndNothingElse) {
    const char* const id = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    struct Case {
        const wchar_t* name;
        bool hasId;
    };
    const Case cases[] = {
        {L"crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", true},
        {L"crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.dmp", true},
        {L"crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.pending", true},
        // An older guard's name, after the process id; cut, padded, altered.
        {L"crash-2026-12-13_04-00-00_pid232", false},
        {L"crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0", false},
        {L"crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0bb", false},
        {L"crash-2026-12-13_04-00-00_0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B", false},
        {L"crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b+5c4d3e2f1a0b", false},
        {L"crash-2026-12-13_04-00-00-0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", false},
        {L"crash-2026-12-13_04-00-000f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b.", false},
        {L"Crash-2026-12-13_04-00-00_0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", false},
        {L"crash-2026", false},
        {L"crash-", false},
        {L"", false},
    };
    for (const Case& test : cases) {
        char found[ReportIdLength + 1];
        std::memset(found, 'x', sizeof found);
        EXPECT_EQ(reportIdOf(test.name, found), test.hasId) << std::wstring(test.name).size();
        EXPECT_EQ(std::string(found), test.hasId ? id : "");
    }
}

TEST(ReportText, GivesLongPathsToTheFileFunctionsInTheirExtendedForm) {
    const std::wstring folders = std::wstring(240, L'x') + L"\\crashes";
    struct Case {
        std::wstring path;
        std::wstring expected;  // empty: the path as it is
    };
    const Case cases[] = {
        {L"C:\\Games\\x\\crashes", L""},
        {L"C:\\" + std::wstring(244, L'x'), L""},
        {L"C:\\" + std::wstring(245, L'x'), L"\\\\?\\C:\\" + std::wstring(245, L'x')},
        {L"C:/" + folders + L"/a.txt", L"\\\\?\\C:\\" + folders + L"\\a.txt"},
        {L"\\\\server\\share\\" + folders, L"\\\\?\\UNC\\server\\share\\" + folders},
        // Already extended, or a device, or relative: as it is.
        {L"\\\\?\\C:\\" + folders, L""},
        {L"\\\\.\\C:\\" + folders, L""},
        {L"Games\\" + folders, L""},
        // Too long for the buffer even so: as it is, never cut.
        {L"C:\\" + std::wstring(520, L'x'), L""},
    };
    for (const Case& test : cases) {
        FilePathFor<512> file;
        const wchar_t* given = file.of(test.path.c_str());
        if (test.expected.empty()) {
            EXPECT_EQ(given, test.path.c_str()) << test.path.size();
        } else {
            EXPECT_EQ(std::wstring(given), test.expected) << test.path.size();
        }
    }
}

}  // namespace
