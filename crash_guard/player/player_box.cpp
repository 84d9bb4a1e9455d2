// The player's box: its texts, a row per language, chosen by the user's UI
// language; the report itself stays in English.
#include "crash_guard/player/player_box.h"

#include "crash_guard/common/shared_block.h"
#include "crash_guard/common/win32_send.h"

namespace {

// The first row is the default. Adding a language is adding a row.
constexpr PlayerTexts playerTexts[] = {
    {0x09, L"The game stopped because of an error.", L"The game stopped answering and was ended.",
     L"A report about it was saved in this folder:",
     L"No report about it could be saved.",
     L"Send the report to the game's developers? It holds what the game was doing when it stopped: the error, "
     L"the game's modules and part of its memory.",
     L"&Yes", L"&No", L"No, ne&ver ask again"},
    {0x19, L"Игра остановилась из-за ошибки.", L"Игра перестала отвечать и была закрыта.",
     L"Отчёт о ней сохранён в этой папке:",
     L"Сохранить отчёт о ней не удалось.",
     L"Отправить отчёт разработчикам игры? В нём то, что делала игра в момент остановки: ошибка, модули игры и "
     L"часть её памяти.",
     L"&Да", L"&Нет", L"Нет, &больше не спрашивать"},
};

// Appends to a fixed buffer; what does not fit is left out.
struct Message {
    // Room for the longest text row plus a full folder path.
    wchar_t text[1024 + MAX_PATH];
    DWORD length;

    // Copies while a slot stays free for the terminating NUL, so a long folder is cut short rather
    // than overrunning the buffer.
    void add(const wchar_t* piece) {
        while (*piece != L'\0' && length + 1 < sizeof text / sizeof text[0]) text[length++] = *piece++;
        // Written even for an empty piece, so the text ends with a NUL right after `length` is
        // reset.
        text[length] = L'\0';
    }
};

}  // namespace

const PlayerTexts& textsForPlayer() {
    // The low 10 bits of a LANGID are its primary language: 0x0419 gives 0x19 and matches the
    // second row.
    const WORD primaryLanguage = GetUserDefaultUILanguage() & 0x3FF;
    for (const PlayerTexts& texts : playerTexts) {
        // cppcheck-suppress useStlAlgorithm
        if (texts.language == primaryLanguage) return texts;
    }
    // No matching row falls back to the first row.
    return playerTexts[0];
}

const wchar_t* playerMessage(const wchar_t* folder, bool askToSend, DWORD exceptionCode) {
    const PlayerTexts& texts = textsForPlayer();
    // Static so the returned pointer outlives the call; every call rebuilds this one buffer.
    static Message message;
    message.length = 0;
    message.add(exceptionCode == HangExceptionCode ? texts.stoppedAnswering : texts.stopped);
    message.add(L"\n\n");
    // An empty folder means no report was written.
    if (folder[0] != L'\0') {
        message.add(texts.savedIn);
        message.add(L"\n");
        message.add(folder);
    } else {
        message.add(texts.notSaved);
    }
    if (askToSend) {
        message.add(L"\n\n");
        message.add(texts.askToSend);
    }
    return message.text;
}

PlayerAnswer tellPlayer(const wchar_t* folder, const wchar_t* caption, bool askToSend, DWORD exceptionCode) {
    const wchar_t* const text = playerMessage(folder, askToSend, exceptionCode);
    // Without `askToSend` the flags hold no button style (MB_OK is 0), so the box shows only OK.
    const int answer = MessageBoxW(nullptr, text, caption,
                                   MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST | (askToSend ? MB_YESNO : 0));
    // OK, or a failure return of 0, maps to None.
    return answer == IDYES ? PlayerAnswer::Yes : answer == IDNO ? PlayerAnswer::No : PlayerAnswer::None;
}
