// The memory functions the compiler may call for a large initialisation or
// copy, for the Wine fixtures' builds with clang in MSVC mode, which has no C
// run-time here.
#include <stddef.h>

// Built with /Oi-, so the loops below stay loops instead of becoming calls
// to the very functions they define.
extern "C" void* __cdecl memset(void* target, int value, size_t count) {
    unsigned char* bytes = static_cast<unsigned char*>(target);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value);
    return target;
}

extern "C" void* __cdecl memcpy(void* target, const void* source, size_t count) {
    unsigned char* to = static_cast<unsigned char*>(target);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < count; ++i) to[i] = from[i];
    return target;
}
