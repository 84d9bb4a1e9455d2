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
// the call then does nothing.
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
#if defined(_MSC_VER)
#include <stdint.h>
#include <stdlib.h>
#endif
#endif

// The exception code raised; the crash guard's summary names it. Its one
// parameter tells what was routed: one of CrashGuardRoute.
constexpr unsigned long CrashGuardTerminateCode = 0xE0474B54;  // 0xE0, then "GKT"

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

// The same declaration as in <windows.h>, which need not be included.
extern "C" __declspec(dllimport) void __stdcall RaiseException(unsigned long code, unsigned long flags,
                                                               unsigned long count,
                                                               const CrashGuardArgument* arguments);

namespace crash_guard_route {

// Raises the kit's exception; it never returns, since nothing handles it.
[[noreturn]] inline void raise(CrashGuardRoute route) {
    const CrashGuardArgument arguments[1] = {route};
    RaiseException(CrashGuardTerminateCode, 1 /* EXCEPTION_NONCONTINUABLE */, 1, arguments);
    for (;;) {
    }
}

#if defined(GAME_CRASH_GUARD_HAS_RUNTIME)
[[noreturn]] inline void onTerminate() { raise(CrashGuardRouteTerminate); }
inline void __cdecl onAbortSignal(int) { raise(CrashGuardRouteAbort); }
#if defined(_MSC_VER)
inline void __cdecl onPureCall() { raise(CrashGuardRoutePureCall); }
inline void __cdecl onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    raise(CrashGuardRouteInvalidParameter);
}
#endif
#endif

}  // namespace crash_guard_route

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
