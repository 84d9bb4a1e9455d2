// A report's file name: "crash-YYYY-MM-DD_hh-mm-ss_<id>" and an extension.
// The time (UTC, every field of fixed width) makes names sort as the reports
// were made; the id, a random UUID in small letters (version 4), is the
// report's own: a collector stores and de-duplicates reports by it, and the
// same report sent twice carries the same id.
#pragma once

#include "crash_guard/common/win32.h"

constexpr DWORD ReportIdLength = 36;
// "crash-" (6), the date and time (19), "_" (1), the id (36).
constexpr DWORD ReportStemLength = 6 + 19 + 1 + ReportIdLength;

// The id of the report whose file name or stem is `name` (its folder left
// out), into `id` with its NUL; false, with `id` empty, for any other name,
// such as a report of an older guard, named after its process id.
inline bool reportIdOf(const wchar_t* name, char (&id)[ReportIdLength + 1]) {
    id[0] = '\0';
    const char prefix[] = "crash-";
    for (DWORD i = 0; i < 6; ++i) {
        if (name[i] != static_cast<wchar_t>(prefix[i])) return false;
    }
    for (DWORD i = 6; i < 25; ++i) {
        if (name[i] == L'\0') return false;
    }
    if (name[25] != L'_') return false;
    const wchar_t* const text = name + 26;
    for (DWORD i = 0; i < ReportIdLength; ++i) {
        const wchar_t character = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool digit = (character >= L'0' && character <= L'9') || (character >= L'a' && character <= L'f');
        if (dash ? character != L'-' : !digit) return false;
    }
    if (text[ReportIdLength] != L'\0' && text[ReportIdLength] != L'.') return false;
    for (DWORD i = 0; i < ReportIdLength; ++i) id[i] = static_cast<char>(text[i]);
    id[ReportIdLength] = '\0';
    return true;
}
