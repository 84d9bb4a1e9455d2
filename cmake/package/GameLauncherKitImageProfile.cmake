# The header profile of every image the kit links, in both toolchains, as
# link options: the project's own images take it from here
# (cmake/toolchain_flags.cmake includes this file) and so does
# add_game_library, which installs it with the package.
#
#   GAME_KIT_DLL_PROFILE            a DLL
#   GAME_KIT_GUI_PROGRAM_PROFILE    a GUI program (.exe)
#   GAME_KIT_CONSOLE_PROGRAM_PROFILE a console program (.exe)
#
# Every image: ASLR (DYNAMIC_BASE, with its base relocations kept, so the
# loader can move it), DEP (NX_COMPAT), Windows 6.0 as both its
# operating-system and its subsystem version, and no exception handlers the
# system could be tricked into calling. On x86 that last is NO_SEH for an
# image that registers no SEH handler at all, or else a table of the safe
# ones: MinGW-w64's code unwinds with DWARF tables and never registers one,
# so ld is told --no-seh; MSVC's linker, with /SAFESEH, writes the table, or
# marks the image NO_SEH when no object has a handler, and refuses to link
# an object that does not say which of its functions are handlers. Programs
# only: TERMINAL_SERVER_AWARE (a DLL's flag would mean nothing).
#
# No section is both writable and executable: neither linker makes one from
# ordinary objects. GNU ld gives .rsrc the write bit, which the project's
# build clears after the link (a program with resources: game.exe and
# crash-handler.exe); a game library has no resources of its own.
include_guard(GLOBAL)

if(MSVC)
  # link.exe 14 and lld-link write 6.0 as the operating-system version of a
  # 32-bit image by default; /SUBSYSTEM gives the subsystem version.
  set(_game_kit_profile /DYNAMICBASE /NXCOMPAT /SAFESEH)
  set(GAME_KIT_DLL_PROFILE ${_game_kit_profile} /SUBSYSTEM:WINDOWS,6.0)
  set(GAME_KIT_GUI_PROGRAM_PROFILE ${_game_kit_profile} /TSAWARE /SUBSYSTEM:WINDOWS,6.0)
  set(GAME_KIT_CONSOLE_PROGRAM_PROFILE ${_game_kit_profile} /TSAWARE /SUBSYSTEM:CONSOLE,6.0)
else()
  # ld keeps the relocations of a program linked with --dynamicbase.
  set(_game_kit_profile
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh
    -Wl,--major-os-version,6 -Wl,--minor-os-version,0
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0)
  set(GAME_KIT_DLL_PROFILE ${_game_kit_profile})
  set(GAME_KIT_GUI_PROGRAM_PROFILE ${_game_kit_profile} -Wl,--tsaware -Wl,--subsystem,windows)
  set(GAME_KIT_CONSOLE_PROGRAM_PROFILE ${_game_kit_profile} -Wl,--tsaware -Wl,--subsystem,console)
endif()
unset(_game_kit_profile)
