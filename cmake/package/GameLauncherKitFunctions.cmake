# add_game_library(<target> [HAND_OFF] SOURCES <file>...
#                  [SHIPPED_DLLS <name.dll>...] [OUTPUT_DIRECTORY <folder>]
#                  [WITH_CRASH_GUARD])
#
# Builds the game library Main.dll (or, with HAND_OFF, the hand-off library
# eh.dll) the way game.exe loads it: a 32-bit DLL of exactly that name, the
# kit's headers on the include path, GAME_SDK_EXPORTS defined and the C and
# C++ run-times linked in statically (MinGW: -static -static-libgcc
# -static-libstdc++; MSVC: /MT, /MTd in Debug), so that no run-time DLL has
# to ship. A map file (Main.map, eh.map) is written to the build folder of
# the project that calls it, not to the shipping folder.
#
# The DLL goes to OUTPUT_DIRECTORY (default: <build>/game), the shipping
# folder: a Main.dll build also copies game.exe there, and WITH_CRASH_GUARD
# the kit's eh.dll. After each build the shipping check reads the DLL and
# fails the build when its exports are not exactly runGame (runCode for
# eh.dll), or when it imports a DLL that is neither a system DLL nor named in
# SHIPPED_DLLS. The check needs Python 3 with pefile; without them it is
# skipped with a message.
#
# In every build type the library is compiled with debug information and
# frame pointers, so that a crash report's stack can be walked and read, and
# shipped without the debug information: MinGW strips it into <name>.dll.debug
# and leaves a debug link (the file's name and CRC) in the DLL; MSVC writes a
# PDB. <build>/symbols/ keeps the shipped DLL beside its .debug or .pdb, ready
# for `game-kit-crash store <build>/symbols STORE`.
include_guard(GLOBAL)

find_program(GAME_KIT_PYTHON NAMES python3 python py
  DOC "Python 3 for the shipping check after each build of a game library")

function(add_game_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HAND_OFF;WITH_CRASH_GUARD" "OUTPUT_DIRECTORY" "SOURCES;SHIPPED_DLLS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_game_library(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "add_game_library(${target}): SOURCES names no file")
  endif()
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(FATAL_ERROR "add_game_library(${target}): game.exe is a 32-bit program and loads only "
      "32-bit (x86) libraries; configure with a 32-bit toolchain (${GameLauncherKit_TOOLCHAINS}) "
      "or, in Visual Studio, with -A Win32")
  endif()
  if(arg_HAND_OFF)
    set(name eh)
    if(arg_WITH_CRASH_GUARD)
      message(FATAL_ERROR "add_game_library(${target}): WITH_CRASH_GUARD belongs to the Main.dll target")
    endif()
  else()
    set(name Main)
  endif()
  if(arg_OUTPUT_DIRECTORY)
    set(folder "${arg_OUTPUT_DIRECTORY}")
  else()
    set(folder "${CMAKE_BINARY_DIR}/game")
  endif()

  # The map file stays in the build, out of the folder that ships.
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")

  add_library(${target} MODULE ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "${folder}" RUNTIME_OUTPUT_DIRECTORY "${folder}")
  target_link_libraries(${target} PRIVATE GameLauncherKit::sdk)
  target_compile_definitions(${target} PRIVATE GAME_SDK_EXPORTS)
  if(MSVC)
    set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    target_link_options(${target} PRIVATE "/MAP:${map}")
  else()
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
      "-Wl,-Map,${map}")
  endif()

  # Debug information and frame pointers in every build type; the shipped
  # DLL goes without its debug information, which stays in <build>/symbols.
  set(symbols "${CMAKE_BINARY_DIR}/symbols")
  file(MAKE_DIRECTORY "${symbols}")
  if(MSVC)
    target_compile_options(${target} PRIVATE /Z7 /Oy-)
    # The PDB goes to <build>/symbols, not beside the DLL that ships; /DEBUG
    # turns unused-code removal off, and the shipped DLL keeps it on.
    set_target_properties(${target} PROPERTIES PDB_OUTPUT_DIRECTORY "${symbols}" PDB_NAME ${name})
    target_link_options(${target} PRIVATE /DEBUG /OPT:REF /OPT:ICF)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${symbols}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${symbols}/
      VERBATIM)
  else()
    target_compile_options(${target} PRIVATE -g -fno-omit-frame-pointer)
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "add_game_library(${target}): no objcopy found to keep the debug information apart")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${symbols}
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${symbols}/${name}.dll.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${symbols}/${name}.dll.debug $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${symbols}/
      VERBATIM)
  endif()

  if(NOT arg_HAND_OFF)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:GameLauncherKit::game> $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endif()
  if(arg_WITH_CRASH_GUARD)
    if(NOT GameLauncherKit_CRASH_GUARD)
      message(FATAL_ERROR "add_game_library(${target}): WITH_CRASH_GUARD, but this kit has no crash guard eh.dll")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${GameLauncherKit_CRASH_GUARD} $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endif()

  if(GAME_KIT_PYTHON)
    set(shipped "")
    foreach(dll IN LISTS arg_SHIPPED_DLLS)
      list(APPEND shipped --shipped ${dll})
    endforeach()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${GAME_KIT_PYTHON} ${GameLauncherKit_CHECK} --library $<TARGET_FILE:${target}> ${shipped}
      COMMENT "Checking the exports and imports of ${name}.dll"
      VERBATIM)
  else()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E echo
        "game-kit-check skipped: no Python 3 found; the exports and imports of ${name}.dll are not checked"
      VERBATIM)
  endif()
endfunction()
