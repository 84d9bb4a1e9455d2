// Routes the C++ run-time's last resorts into the crash guard (the kit's
// eh.dll), which reports only Windows exceptions: std::terminate (a C++
// exception that nothing catches, a throw out of a noexcept function, ...)
// and abort, and with MSVC's run-time also a pure virtual call and an invalid
// parameter to a C run-time function. Each of them then raises the Windows
// exception CrashGuardTerminateCode, and the player gets a crash report
// instead of a process that silently ends with exit code 3.
//
// Call routeTerminateToCrashGuard() once, early in runGame, from every module
// that carries a C++ run-time of its own (a DLL with a statically linked
// run-time has its own). A build without a C++ run-time has nothing to route:
// the call then does nothing. With GCC's run-time (MinGW-w64) an escaping
// exception's type, its what() text and the stack it was thrown from go into
// the report too.
//
// crashGuardNote(key, value) attaches a short note to the next report (the
// level, the build channel, ...); see below.
//
// crashGuardAlive() tells the guard's hang watch that the game is alive: for
// a game without a window, or a loading screen that pumps no messages; see
// below.
#pragma once

#if defined(__has_include)
#if __has_include(<exception>) && __has_include(<csignal>)
#define GAME_CRASH_GUARD_HAS_RUNTIME 1
#endif
#else
#define GAME_CRASH_GUARD_HAS_RUNTIME 1
#endif

#if defined(GAME_CRASH_GUARD_HAS_RUNTIME)
#include <csignal>
#include <exception>
#if defined(__GNUC__) && !defined(_MSC_VER) && __has_include(<cxxabi.h>) && __has_include(<unwind.h>)
#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>
#include <typeinfo>
#define GAME_CRASH_GUARD_GCC_RUNTIME 1
#endif
#if defined(_MSC_VER)
#include <stdint.h>
#include <stdlib.h>
#endif
#endif

// The exception code raised; the crash guard's summary names it. Its one
// parameter tells what was routed: one of CrashGuardRoute.
constexpr unsigned long CrashGuardTerminateCode = 0xE0474B54;  // 0xE0, then "GKT"

// The exception code a hang report names: the game stopped answering (its
// windows, or crashGuardAlive, for the guard's hang_seconds). Nothing raises
// it; the handler writes it into the report. Its parameters: the seconds the
// game had not answered and the id of the thread that did not answer.
constexpr unsigned long CrashGuardHangCode = 0xE0474B48;  // 0xE0, then "GKH"

enum CrashGuardRoute : unsigned long {
    CrashGuardRouteTerminate = 1,        // std::terminate
    CrashGuardRouteAbort = 2,            // abort (SIGABRT)
    CrashGuardRoutePureCall = 3,         // MSVC: pure virtual function call
    CrashGuardRouteInvalidParameter = 4  // MSVC: invalid parameter to the C run-time
};

#if defined(_WIN64)
using CrashGuardArgument = unsigned long long;
#else
using CrashGuardArgument = unsigned long;
#endif

// The same declarations as in <windows.h>, which need not be included (and
// may be, before or after this header: the types are the same).
struct HINSTANCE__;
extern "C" __declspec(dllimport) void __stdcall RaiseException(unsigned long code, unsigned long flags,
                                                               unsigned long count,
                                                               const CrashGuardArgument* arguments);
extern "C" __declspec(dllimport) HINSTANCE__* __stdcall GetModuleHandleW(const wchar_t* name);
#if defined(_WIN64)
using CrashGuardProcedure = long long(__stdcall*)();
#else
using CrashGuardProcedure = int(__stdcall*)();
#endif
extern "C" __declspec(dllimport) CrashGuardProcedure __stdcall GetProcAddress(HINSTANCE__* module, const char* name);

// What the kit's eh.dll exports besides runCode, for this header alone.
using CrashGuardRecordNote = void(__cdecl*)(const char* key, const char* value);
using CrashGuardRecordAlive = void(__cdecl*)();
using CrashGuardRecordException = void(__cdecl*)(const char* type, const char* message, const void* const* frames,
                                                 unsigned long frameCount);

// The most notes a report holds, and the longest key and value kept (in
// bytes, UTF-8; longer ones are cut).
constexpr unsigned long CrashGuardNoteCount = 16;
constexpr unsigned long CrashGuardNoteKeyLength = 31;
constexpr unsigned long CrashGuardNoteValueLength = 127;

namespace crash_guard_route {

// The export `name` of the eh.dll loaded in this process, or null: no eh.dll,
// or another one than the kit's.
template <typename Function>
Function guardFunction(const char* name) {
    HINSTANCE__* const guard = GetModuleHandleW(L"eh.dll");
    if (guard == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(guard, name)));
}

inline void __cdecl nobodyListens() {}

// Raises the kit's exception; it never returns, since nothing handles it.
[[noreturn]] inline void raise(CrashGuardRoute route) {
    const CrashGuardArgument arguments[1] = {route};
    RaiseException(CrashGuardTerminateCode, 1 /* EXCEPTION_NONCONTINUABLE */, 1, arguments);
    for (;;) {
    }
}

#if defined(GAME_CRASH_GUARD_GCC_RUNTIME)
// The return addresses of the stack std::terminate was called on: for an
// exception that nothing catches, GCC's run-time calls it from the throw,
// before any frame is unwound, so the stack still holds the frames that
// threw. Its own unwinder reads the unwind tables a stack walker lacks.
struct ThrowingStack {
    const void* frames[32];
    unsigned long count;
};

inline _Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* stack) {
    ThrowingStack& collected = *static_cast<ThrowingStack*>(stack);
    if (collected.count == sizeof collected.frames / sizeof collected.frames[0]) return _URC_END_OF_STACK;
    collected.frames[collected.count++] = reinterpret_cast<const void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

// Hands the escaping exception to the kit's guard: its type (demangled), its
// what() text when it is a std::exception, and the throwing stack.
inline void recordEscapingException() {
    const auto record = guardFunction<CrashGuardRecordException>("crashGuardRecordException");
    if (record == nullptr) return;
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return;  // terminate without an exception
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    const char* message = nullptr;
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& exception) {
        message = exception.what();
    } catch (...) {
    }
    static ThrowingStack stack;
    stack.count = 0;
    _Unwind_Backtrace(collectFrame, &stack);
    record(status == 0 && demangled != nullptr ? demangled : type->name(), message, stack.frames, stack.count);
    std::free(demangled);
}
#endif

#if defined(GAME_CRASH_GUARD_HAS_RUNTIME)
[[noreturn]] inline void onTerminate() {
#if defined(GAME_CRASH_GUARD_GCC_RUNTIME)
    recordEscapingException();
#endif
    raise(CrashGuardRouteTerminate);
}
inline void __cdecl onAbortSignal(int) { raise(CrashGuardRouteAbort); }
#if defined(_MSC_VER)
inline void __cdecl onPureCall() { raise(CrashGuardRoutePureCall); }
inline void __cdecl onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    raise(CrashGuardRouteInvalidParameter);
}
#endif
#endif

}  // namespace crash_guard_route

// Attaches a note to the next crash report, for the studio: crashGuardNote(
// "level", "3-2"). A later call with the same key replaces the value; a null
// or empty value removes the note. At most CrashGuardNoteCount notes are
// kept (a new key beyond that is dropped), keys and values cut to
// CrashGuardNoteKeyLength and CrashGuardNoteValueLength bytes. Safe from any
// thread; the guard copies the note into memory it set aside before the game
// started, so nothing is allocated. Does nothing without the kit's eh.dll.
inline void crashGuardNote(const char* key, const char* value) {
    if (key == nullptr || *key == '\0') return;
    const auto record = crash_guard_route::guardFunction<CrashGuardRecordNote>("crashGuardRecordNote");
    if (record != nullptr) record(key, value);
}

// Tells the guard's hang watch that the game is alive. The watch takes a game
// whose top-level windows answer messages as alive, and watches no game that
// has shown no window; call this from a game without a window (a server, a
// console tool) or from a loading screen that does not pump messages, every
// frame or at least once a second. Once called, the game is watched even
// without a window: a game that then neither answers with a window nor calls
// this for hang_seconds gets a hang report naming the thread that called it
// last. Cheap enough for every frame: the guard's function is looked up
// once, and each call is an indirect call and two stores, no lock. Does
// nothing without the kit's eh.dll.
inline void crashGuardAlive() {
    // Looked up once per module (without eh.dll, a function that does
    // nothing stands in); a race between two first calls only looks it up
    // twice.
    static CrashGuardRecordAlive volatile found = nullptr;
    CrashGuardRecordAlive alive = found;
    if (alive == nullptr) {
        alive = crash_guard_route::guardFunction<CrashGuardRecordAlive>("crashGuardRecordAlive");
        if (alive == nullptr) alive = crash_guard_route::nobodyListens;
        found = alive;
    }
    alive();
}

inline void routeTerminateToCrashGuard() {
#if defined(GAME_CRASH_GUARD_HAS_RUNTIME)
    std::set_terminate(crash_guard_route::onTerminate);
    std::signal(SIGABRT, crash_guard_route::onAbortSignal);
#if defined(_MSC_VER)
    _set_purecall_handler(crash_guard_route::onPureCall);
    _set_invalid_parameter_handler(crash_guard_route::onInvalidParameter);
    // No "abort() has been called" box and no error reporting of its own:
    // the crash guard reports.
    _set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
#endif
#endif
}
