// The player's names taken out of report texts and minidumps
// (crash_guard/reports/private_names.cpp), on the host: whole path
// components only, any case, UTF-16, UTF-8 and the ANSI code page, every
// place of a minidump that holds text or memory and nothing of its structure,
// and hostile minidumps read within their bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The code itself, its Win32 header read on the host with the Windows-only
// words taken out.
#define __stdcall
#define __declspec(attribute)
#include "crash_guard/reports/private_names.cpp"

namespace {

// Cyrillic А..я, the letters these fakes know beyond ASCII.
bool isCyrillic(wchar_t c) { return c >= 0x410 && c <= 0x44F; }

}  // namespace

// LOCALE_INVARIANT upper (0x200) and lower (0x100) case for ASCII and Cyrillic.
extern "C" int LCMapStringW(DWORD, DWORD flags, const wchar_t* text, int length, wchar_t* out, int outSize) {
    if (length > outSize) return 0;
    for (int i = 0; i < length; ++i) {
        wchar_t c = text[i];
        const bool upper = flags == 0x200;
        if (upper && ((c >= L'a' && c <= L'z') || (c >= 0x430 && c <= 0x44F))) c -= 0x20;
        if (!upper && ((c >= L'A' && c <= L'Z') || (c >= 0x410 && c <= 0x42F))) c += 0x20;
        out[i] = c;
    }
    return length;
}

// CP_UTF8 (65001) for the characters below U+0800, and an ANSI code page
// (0) that is windows-1251: ASCII, and А..я as 0xC0..0xFF; anything else
// there is the default character.
extern "C" int WideCharToMultiByte(UINT codePage, DWORD, const wchar_t* text, int length, char* out, int outSize,
                                   const char*, BOOL* usedDefault) {
    std::string encoded;
    for (int i = 0; i < length; ++i) {
        const unsigned code = static_cast<unsigned short>(text[i]);
        if (codePage == 65001) {
            if (code < 0x80) {
                encoded += static_cast<char>(code);
            } else {
                encoded += static_cast<char>(0xC0 | code >> 6);
                encoded += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else if (code < 0x80 || isCyrillic(static_cast<wchar_t>(code))) {
            encoded += static_cast<char>(code < 0x80 ? code : code - 0x410 + 0xC0);
        } else {
            encoded += '?';
            if (usedDefault != nullptr) *usedDefault = 1;
        }
    }
    if (static_cast<int>(encoded.size()) > outSize) return 0;
    std::memcpy(out, encoded.data(), encoded.size());
    return static_cast<int>(encoded.size());
}

namespace {

PrivateNames names;  // large: one, filled by each test

void setNames(std::initializer_list<std::wstring> list) {
    names.count = 0;
    for (const std::wstring& name : list) {
        ASSERT_TRUE(addPrivateName(names, name.data(), name.size()));
    }
}

std::string utf8(const std::wstring& text) {
    std::vector<char> out(text.size() * 3 + 1);
    const int length = WideCharToMultiByte(65001, 0, text.data(),
                                           static_cast<int>(text.size()), out.data(), out.size(), nullptr, nullptr);
    return std::string(out.data(), length);
}

std::string cp1251(const std::wstring& text) {
    std::vector<char> out(text.size() + 1);
    const int length = WideCharToMultiByte(0, 0, text.data(),
                                           static_cast<int>(text.size()), out.data(), out.size(), nullptr, nullptr);
    return std::string(out.data(), length);
}

// UTF-16 as Windows keeps it in memory: two bytes, low first (the host's
// wchar_t is wider; the fakes and the code see only its low 16 bits).
std::string utf16(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

std::string scrubbed(std::string bytes) {
    scrubPrivateNames(names, reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    return bytes;
}

// `after` (where each "*" stands for the character of `before` it
// replaced) as `encode` writes it: one mark for each byte of that character.
std::string marked(std::string (*encode)(const std::wstring&), const std::wstring& before,
                   const std::wstring& after) {
    std::string out;
    for (size_t i = 0; i < after.size(); ++i) {
        const std::string original = encode(before.substr(i, 1));
        out += after[i] == L'*' && before[i] != L'*' ? std::string(original.size(), '*') : encode(after.substr(i, 1));
    }
    return out;
}

// One text, before and after, in every encoding the names are searched in.
struct TextCase {
    std::wstring before;
    std::wstring after;
};

TEST(PrivateNames, ReplacesWholePathComponentsInEveryEncodingAndCase) {
    setNames({L"alice", L"Алиса"});
    const TextCase cases[] = {
        {L"C:\\Users\\alice\\Game\\Main.dll", L"C:\\Users\\*****\\Game\\Main.dll"},
        {L"C:\\USERS\\ALICE\\Game", L"C:\\USERS\\*****\\Game"},
        {L"C:\\Users\\AlIcE", L"C:\\Users\\*****"},
        {L"c:/users/alice/x and C:\\Users\\alice\\y", L"c:/users/*****/x and C:\\Users\\*****\\y"},
        {L"\"C:\\Users\\alice\" -x", L"\"C:\\Users\\*****\" -x"},
        {L"C:\\Users\\alice.CORP\\x", L"C:\\Users\\*****.CORP\\x"},
        {L"C:\\Users\\alice,C:\\Users\\alice;", L"C:\\Users\\*****,C:\\Users\\*****;"},
        {L"C:\\Users\\Алиса\\Игра", L"C:\\Users\\*****\\Игра"},
        {L"C:\\Users\\АЛИСА\\Игра", L"C:\\Users\\*****\\Игра"},
        // Not the whole component, or no separator before it: left.
        {L"C:\\Users\\alicea\\x", L"C:\\Users\\alicea\\x"},
        {L"C:\\Users\\malice\\x", L"C:\\Users\\malice\\x"},
        {L"alice\\x", L"alice\\x"},
        {L"C:\\Users\\alic", L"C:\\Users\\alic"},
        {L"", L""},
    };
    for (const TextCase& text : cases) {
        SCOPED_TRACE(utf8(text.before));
        EXPECT_EQ(scrubbed(utf16(text.before)), utf16(text.after));
        // In an 8-bit encoding each replaced byte is one mark: a Cyrillic
        // letter is two in UTF-8.
        EXPECT_EQ(scrubbed(utf8(text.before)), marked(utf8, text.before, text.after));
        EXPECT_EQ(scrubbed(cp1251(text.before)), marked(cp1251, text.before, text.after));
    }
}

TEST(PrivateNames, TheNameInOneWidthIsLeftInTheOther) {
    // A UTF-16 text's bytes never match an 8-bit name, nor the reverse, but
    // each is found at any byte offset, as memory holds it.
    setNames({L"bob"});
    std::string memory = "xx" + utf16(L"D:\\Users\\bob\\save") + "y" + "D:\\Users\\bob\\save";
    std::string expected = "xx" + utf16(L"D:\\Users\\***\\save") + "y" + "D:\\Users\\***\\save";
    EXPECT_EQ(scrubbed(memory), expected);
    EXPECT_EQ(scrubbed(memory.substr(1)), expected.substr(1));
}

TEST(PrivateNames, NamesAreKeptOnceAndRefusedWhenTheyDoNotFit) {
    names.count = 0;
    const std::wstring ascii = L"carol";
    const wchar_t* text = ascii.data();
    ASSERT_TRUE(addPrivateName(names, text, 5));
    // UTF-16, and one 8-bit pattern: ASCII is the same in UTF-8 and the code page.
    EXPECT_EQ(names.count, 2u);
    ASSERT_TRUE(addPrivateName(names, L"CAROL", 5));
    EXPECT_EQ(names.count, 2u);
    EXPECT_TRUE(addPrivateName(names, text, 0));
    EXPECT_EQ(names.count, 2u);
    const std::wstring tooLong(257, L'x');
    EXPECT_FALSE(addPrivateName(names, tooLong.data(), 257));
    // A name outside the ANSI code page is searched in UTF-16 and UTF-8 only.
    names.count = 0;
    ASSERT_TRUE(addPrivateName(names, L"日本", 2));
    EXPECT_EQ(names.count, 2u);
    // Full: refused, never written past the table.
    names.count = PrivatePatternCount;
    EXPECT_FALSE(addPrivateName(names, text, 5));
    EXPECT_EQ(names.count, PrivatePatternCount);
}

// A minidump built field by field: header, directory, streams.
struct DumpBuilder {
    std::string bytes;

    DWORD add(const std::string& data) {
        const DWORD at = static_cast<DWORD>(bytes.size());
        bytes += data;
        return at;
    }
    static std::string word(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
    static std::string wide(DWORD value) { return word(value) + word(0); }
    DWORD string(const std::wstring& text) { return add(word(static_cast<DWORD>(text.size() * 2)) + utf16(text)); }
    void put(DWORD at, DWORD value) { bytes.replace(at, 4, word(value)); }
};

// Every place of a dump that holds the player's path, and one that is
// structure; what the dump's structure says stays as it was.
struct SampleDump {
    DumpBuilder dump;
    DWORD unreferenced;  // bytes no stream names: left as they are

    SampleDump() {
        const std::wstring path = L"C:\\Users\\alice\\Game\\Main.dll";
        dump.add("MDMP" + DumpBuilder::word(0xA793) + DumpBuilder::word(9) + DumpBuilder::word(0));
        const DWORD directory = dump.add(std::string(9 * 12, '\0'));
        dump.put(12, directory);
        unreferenced = dump.add(utf16(L"\\alice\\") + "\\alice\\");
        const DWORD moduleName = dump.string(path);
        const DWORD secondName = dump.string(L"C:\\Users\\alice\\Game\\eh.dll");
        const DWORD backingStore = dump.add("C:\\Users\\alice\\backing");
        const DWORD codeView = dump.add("RSDS" + std::string(20, '\1') + "C:\\Users\\alice\\src\\Main.pdb");
        const DWORD stack = dump.add("ret" + std::string("C:\\Users\\alice\\save.txt") + "\0\0\0" + utf16(path));
        const DWORD range = dump.add(utf16(L"HOME=/home/alice/"));
        const DWORD comment = dump.add(utf16(L"module C:\\Users\\alice\\Game\\Main.dll"));
        const DWORD studio = dump.add("module\tC:\\\\Users\\\\alice\\\\x\n");
        const DWORD threadName = dump.string(L"worker of C:\\Users\\alice");
        const DWORD unloadedName = dump.string(L"C:\\Users\\alice\\Old.dll");
        const DWORD memory64 = dump.add(utf16(L"/alice/") + "/alice/");

        std::string module = DumpBuilder::wide(0x10000000) + DumpBuilder::word(0x1000) + DumpBuilder::word(0) +
                             DumpBuilder::word(0) + DumpBuilder::word(moduleName) + std::string(52, '\0') +
                             DumpBuilder::word(24 + 27) + DumpBuilder::word(codeView) + std::string(24, '\0');
        std::string second = DumpBuilder::wide(0x20000000) + DumpBuilder::word(0x1000) + DumpBuilder::word(0) +
                             DumpBuilder::word(0) + DumpBuilder::word(secondName) + std::string(84, '\0');
        const DWORD modules = dump.add(DumpBuilder::word(2) + module + second);
        // A thread of the extended list: no stack, a backing store.
        const DWORD threadsEx = dump.add(DumpBuilder::word(1) + std::string(48, '\0') + DumpBuilder::wide(0) +
                                         DumpBuilder::word(23) + DumpBuilder::word(backingStore));
        std::string thread = std::string(24, '\0') + DumpBuilder::wide(0x00120000) +
                             DumpBuilder::word(static_cast<DWORD>(range - stack)) + DumpBuilder::word(stack) +
                             std::string(8, '\0');
        const DWORD threads = dump.add(DumpBuilder::word(1) + thread);
        const DWORD memoryList = dump.add(DumpBuilder::word(1) + DumpBuilder::wide(0x00300000) +
                                          DumpBuilder::word(34) + DumpBuilder::word(range));
        const DWORD memory64List = dump.add(DumpBuilder::wide(1) + DumpBuilder::wide(memory64) +
                                            DumpBuilder::wide(0x00400000) + DumpBuilder::wide(14 + 7));
        const DWORD unloaded = dump.add(DumpBuilder::word(12) + DumpBuilder::word(24) + DumpBuilder::word(1) +
                                        std::string(20, '\0') + DumpBuilder::word(unloadedName));
        const DWORD names = dump.add(DumpBuilder::word(1) + DumpBuilder::word(7) + DumpBuilder::wide(threadName));
        const DWORD streams[9][3] = {
            {4, 4 + 2 * 108, modules},
            {8, 4 + 64, threadsEx},
            {3, 4 + 48, threads},
            {5, 4 + 16, memoryList},
            {9, 16 + 16, memory64List},
            {11, static_cast<DWORD>(studio - comment), comment},
            {0x474B0001, static_cast<DWORD>(threadName - studio), studio},
            {14, 12 + 24, unloaded},
            {24, 4 + 12, names},
        };
        for (int i = 0; i < 9; ++i) {
            for (int j = 0; j < 3; ++j) dump.put(directory + 12 * i + 4 * j, streams[i][j]);
        }
    }
};

TEST(PrivateNames, AMinidumpIsClearedInEveryPlaceThatHoldsTextOrMemory) {
    setNames({L"alice"});
    SampleDump sample;
    std::string bytes = sample.dump.bytes;
    DWORD replaced = 0;
    ASSERT_TRUE(scrubMinidump(names, reinterpret_cast<BYTE*>(bytes.data()), bytes.size(), replaced));
    // Two module names, CodeView, stack (8-bit and UTF-16), backing store,
    // range, comment, studio stream, thread name, unloaded module, and the
    // 64-bit list's two.
    EXPECT_EQ(replaced, 13u);
    EXPECT_EQ(bytes.size(), sample.dump.bytes.size());
    // Only the bytes of the name changed, each to a mark; the unreferenced
    // ones stayed.
    std::string marks = sample.dump.bytes;
    for (size_t at = 0; at + 5 <= marks.size(); ++at) {
        if (marks.compare(at, 5, "alice") == 0 && at >= sample.unreferenced + 21) marks.replace(at, 5, "*****");
        if (marks.compare(at, 10, utf16(L"alice")) == 0 && at >= sample.unreferenced + 21) {
            marks.replace(at, 10, utf16(L"*****"));
        }
    }
    EXPECT_EQ(bytes, marks);
    EXPECT_NE(bytes.find(utf16(L"\\alice\\")), std::string::npos);
}

TEST(PrivateNames, AHostileMinidumpIsReadWithinItsBounds) {
    setNames({L"alice"});
    SampleDump sample;
    const std::string& whole = sample.dump.bytes;
    // Cut anywhere: the header is refused, or what lies within is read.
    for (size_t size = 0; size <= whole.size(); size += 7) {
        std::vector<BYTE> cut(whole.begin(), whole.begin() + size);
        DWORD replaced = 0;
        const bool read = scrubMinidump(names, cut.data(), static_cast<DWORD>(cut.size()), replaced);
        EXPECT_EQ(read, size >= 12 + 9 * 12) << size;
    }
    // Every word of the structures set to values that point out of the file,
    // wrap around, or count more entries than there are.
    const DWORD hostile[] = {0xFFFFFFFF, 0xFFFFFFF0, 0x7FFFFFFF, static_cast<DWORD>(whole.size()), 0x10000};
    for (size_t at = 8; at + 4 <= whole.size(); at += 4) {
        for (DWORD value : hostile) {
            std::string bytes = whole;
            bytes.replace(at, 4, DumpBuilder::word(value));
            std::vector<BYTE> copy(bytes.begin(), bytes.end());
            DWORD replaced = 0;
            scrubMinidump(names, copy.data(), static_cast<DWORD>(copy.size()), replaced);
            EXPECT_LE(replaced, 2 * 13u) << at;
        }
    }
    std::string notADump = whole;
    notADump[0] = 'X';
    DWORD replaced = 0;
    EXPECT_FALSE(scrubMinidump(names, reinterpret_cast<BYTE*>(notADump.data()), notADump.size(), replaced));
    EXPECT_EQ(notADump.substr(1), whole.substr(1));
}

}  // namespace
