// Windows Error Reporting's side of the guard, declared by hand: the record
// WER hands a runtime exception module, and the two calls eh.dll makes
// (looked up at run time: a system without them runs the guard without).
#pragma once

#include "crash_guard/common/win32.h"

using HRESULT = long;
constexpr HRESULT S_OK = 0;

// The x86 layout: CONTEXT is the 716 bytes the guard copies whole.
struct WER_RUNTIME_EXCEPTION_INFORMATION {
    DWORD dwSize;
    HANDLE hProcess;
    HANDLE hThread;
    EXCEPTION_RECORD exceptionRecord;
    BYTE context[716];
    const wchar_t* pwszReportId;
    BOOL bIsFatal;
    DWORD dwReserved;
};

// WerSetFlags: the game's faults are not shown in Windows' own dialog.
constexpr DWORD WER_FAULT_REPORTING_NO_UI = 0x20;
using WerSetFlagsFunction = HRESULT(WINAPI*)(DWORD flags);
using WerGetFlagsFunction = HRESULT(WINAPI*)(HANDLE process, DWORD* flags);
using WerRegisterRuntimeExceptionModuleFunction = HRESULT(WINAPI*)(const wchar_t* module, void* context);
using WerUnregisterRuntimeExceptionModuleFunction = HRESULT(WINAPI*)(const wchar_t* module, void* context);

// The runtime exception module that ships beside eh.dll.
constexpr wchar_t WerModuleFileName[] = L"crash-guard-wer.dll";
