# add_game_library(<target> [HAND_OFF] SOURCES <file>...
#                  [SHIPPED_DLLS <dll>...] [OUTPUT_DIRECTORY <folder>]
#                  [WITH_CRASH_GUARD [CRASH_UPLOAD_URL <url> PRODUCT_NAME <name>
#                                     PRODUCT_VERSION <version>]])
#
# Builds the game library Main.dll (or, with HAND_OFF, the hand-off library
# eh.dll) the way game.exe loads it: a 32-bit DLL of exactly that name, the
# kit's headers on the include path, GAME_SDK_EXPORTS defined as 1 and the C
# and C++ run-times linked in statically (MinGW: -static -static-libgcc
# -static-libstdc++; MSVC: /MT, /MTd in Debug), so that no run-time DLL has
# to ship. It is linked with the header profile of the kit's own images
# (GameLauncherKitImageProfile.cmake: ASLR with relocations, DEP, no SEH
# handlers or only safe ones, Windows 6.0). A map file named after the target (<target>.map) is written to
# the build folder of the project that calls it, not to the shipping folder.
#
# The DLL goes to OUTPUT_DIRECTORY (default: <build>/game), the shipping
# folder: a Main.dll build also copies game.exe there, and WITH_CRASH_GUARD
# the kit's eh.dll. One folder holds one Main.dll and one eh.dll: a second
# library of the same name for a folder, or a HAND_OFF library beside
# WITH_CRASH_GUARD, is a configure error rather than one silently replacing
# the other.
#
# SHIPPED_DLLS names the DLLs the library imports that ship beside it. Each
# is a library target (its DLL is copied into the folder after each build),
# a file (absolute, or relative to the calling CMakeLists.txt; copied
# likewise), or the bare name of a DLL that reaches the folder some other
# way; the build warns when a named DLL is not in the folder.
#
# After each build the shipping check reads the DLL and fails the build when
# its exports are not exactly runGame (runCode for eh.dll), or when it
# imports a DLL that is neither a system DLL nor named in SHIPPED_DLLS. The
# check needs Python 3 with pefile; without them it is skipped with a
# message.
#
# In every build type the library is compiled with debug information, frame
# pointers and no sibling-call optimisation (a function whose last act is a
# call keeps its frame instead of jumping, so the report names it between
# the faulting function and its caller), so that a crash report's stack can
# be walked and read, and
# shipped without the debug information: MinGW strips it into <name>.dll.debug
# and leaves a debug link (the file's name and CRC) in the DLL; MSVC writes a
# PDB. Either way the DLL carries a CodeView record naming that debug file,
# its GUID made from the DLL's content (MSVC: /Brepro; MinGW: stamp_image.py,
# installed beside this file), so a rebuild of the same sources gives the
# same build identity and another build another. <build>/symbols/ keeps the shipped DLL beside its .debug or .pdb (in a
# subfolder named after OUTPUT_DIRECTORY's last part when one is given, so two
# folders' libraries do not replace each other there), ready for
# `game-kit-crash store <build>/symbols STORE`.
#
# CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION (all three, with
# WITH_CRASH_GUARD) write crash-report.ini into the shipping folder: the crash
# handler then asks the player whether to send a report to that address.

# Run as a script after a build (cmake -P this file): copies one shipped DLL
# into the folder when it was given as a file, and warns when the folder
# lacks it.
if(CMAKE_SCRIPT_MODE_FILE)
  if(GAME_KIT_COPY AND EXISTS "${GAME_KIT_COPY}")
    file(COPY_FILE "${GAME_KIT_COPY}" "${GAME_KIT_FOLDER}/${GAME_KIT_DLL}" ONLY_IF_DIFFERENT)
  endif()
  if(NOT EXISTS "${GAME_KIT_FOLDER}/${GAME_KIT_DLL}")
    if(GAME_KIT_COPY)
      set(where " (no file ${GAME_KIT_COPY} to copy)")
    else()
      set(where "; give its target or file in SHIPPED_DLLS to have it copied")
    endif()
    message("add_game_library: warning: ${GAME_KIT_DLL} is named in SHIPPED_DLLS but is not in "
      "${GAME_KIT_FOLDER}${where}: the game will not start without it")
  endif()
  return()
endif()

include_guard(GLOBAL)

include("${CMAKE_CURRENT_LIST_DIR}/GameLauncherKitImageProfile.cmake")
# Gives a MinGW-w64 library its build identity after the link.
set(_GAME_KIT_STAMP_IMAGE "${CMAKE_CURRENT_LIST_DIR}/stamp_image.py")

find_program(GAME_KIT_PYTHON NAMES python3 python py
  DOC "Python 3 for the shipping check after each build of a game library")

# Records that `owner` puts `file` into `folder`, or stops with a configure
# error when something else of this project already does.
function(_game_kit_claim folder file owner)
  string(MD5 key "${folder}/${file}")
  get_property(earlier GLOBAL PROPERTY "GAME_KIT_CLAIM_${key}")
  if(earlier)
    message(FATAL_ERROR "${owner} puts ${file} into ${folder}, where ${earlier} already puts one: "
      "one shipping folder holds one ${file}; give one of them another OUTPUT_DIRECTORY")
  endif()
  set_property(GLOBAL PROPERTY "GAME_KIT_CLAIM_${key}" "${owner}")
endfunction()

# With a toolchain that has neither a Windows SDK nor a run-time (the kit's
# clang-cl one), a source that includes <windows.h> or a standard library
# header would fail only at compile time: say so at configure time, naming
# the file, the header and the way out.
function(_game_kit_refuse_missing_headers target)
  include(CheckIncludeFileCXX)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      continue()
    endif()
    file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
      string(MAKE_C_IDENTIFIER "GAME_KIT_HAS_${header}" found)
      set(CMAKE_REQUIRED_QUIET ON)
      check_include_file_cxx("${header}" ${found})
      if(NOT ${found})
        message(FATAL_ERROR "add_game_library(${target}): ${source} includes <${header}>, which this toolchain "
          "does not have: the kit's i686-pc-windows-msvc.cmake (clang-cl without a Windows SDK or an MSVC "
          "run-time) builds run-time-free libraries only (start from the kit's template runtime-free). Build an "
          "ordinary game with MinGW-w64 (toolchain i686-w64-mingw32.cmake) or with Visual Studio on Windows.")
      endif()
    endforeach()
  endforeach()
endfunction()

function(add_game_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HAND_OFF;WITH_CRASH_GUARD"
    "OUTPUT_DIRECTORY;CRASH_UPLOAD_URL;PRODUCT_NAME;PRODUCT_VERSION" "SOURCES;SHIPPED_DLLS")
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
    get_filename_component(folder "${arg_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(folder "${CMAKE_BINARY_DIR}/game")
  endif()
  if(arg_WITH_CRASH_GUARD AND NOT GameLauncherKit_CRASH_GUARD)
    message(FATAL_ERROR "add_game_library(${target}): WITH_CRASH_GUARD, but this kit has no crash guard eh.dll")
  endif()

  if(GAME_KIT_NO_WINDOWS_SDK)
    _game_kit_refuse_missing_headers(${target} ${arg_SOURCES})
  endif()

  _game_kit_claim("${folder}" ${name}.dll "add_game_library(${target})")
  if(arg_WITH_CRASH_GUARD)
    _game_kit_claim("${folder}" eh.dll "the kit's crash guard (WITH_CRASH_GUARD of add_game_library(${target}))")
  endif()

  # The map file stays in the build, out of the folder that ships; named
  # after the target, so no two libraries share one.
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")

  add_library(${target} MODULE ${arg_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "${folder}" RUNTIME_OUTPUT_DIRECTORY "${folder}")
  target_link_libraries(${target} PRIVATE GameLauncherKit::sdk)
  # As 1, the value a source's own "#define GAME_SDK_EXPORTS 1" gives, so
  # that line is no redefinition.
  target_compile_definitions(${target} PRIVATE GAME_SDK_EXPORTS=1)
  # The header profile game.exe and the kit's own images carry.
  target_link_options(${target} PRIVATE ${GAME_KIT_DLL_PROFILE})
  if(MSVC)
    set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
    target_link_options(${target} PRIVATE "/MAP:${map}")
  else()
    # -Xlinker hands the option over whole: -Wl, would split the path at
    # its commas.
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
      "SHELL:-Xlinker \"-Map=${map}\"")
  endif()

  # Debug information and frame pointers in every build type; the shipped
  # DLL goes without its debug information, which stays in <build>/symbols.
  set(symbols "${CMAKE_BINARY_DIR}/symbols")
  if(arg_OUTPUT_DIRECTORY)
    get_filename_component(folder_name "${folder}" NAME)
    string(APPEND symbols "/${folder_name}")
  endif()
  file(MAKE_DIRECTORY "${symbols}")
  if(MSVC)
    target_compile_options(${target} PRIVATE /Z7 /Oy-)
    # cl.exe has no switch for it; clang-cl takes clang's own.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_C_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE /clang:-fno-optimize-sibling-calls)
    endif()
    # The PDB goes to <build>/symbols, not beside the DLL that ships; /DEBUG
    # turns unused-code removal off, and the shipped DLL keeps it on.
    set_target_properties(${target} PROPERTIES PDB_OUTPUT_DIRECTORY "${symbols}" PDB_NAME ${name})
    target_link_options(${target} PRIVATE /DEBUG /OPT:REF /OPT:ICF)
    # The build's identity: the DLL's CodeView record names <name>.pdb by its
    # file name alone, and /Brepro makes its GUID (and the time stamp) from
    # the content, so a rebuild of the same sources gives the same id.
    target_compile_options(${target} PRIVATE /Brepro)
    target_link_options(${target} PRIVATE /Brepro /INCREMENTAL:NO /pdbaltpath:%_PDB%)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${symbols}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${symbols}/
      VERBATIM)
  else()
    target_compile_options(${target} PRIVATE -g -fno-omit-frame-pointer -fno-optimize-sibling-calls)
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "add_game_library(${target}): no objcopy found to keep the debug information apart")
    endif()
    # The build's identity: ld leaves the time out (--no-insert-timestamp)
    # and gives the DLL a section for its CodeView record (--build-id);
    # objcopy leaves the time out with SOURCE_DATE_EPOCH; stamp_image.py then
    # makes the time stamp and the record's GUID from the DLL's bytes and
    # names <name>.dll.debug in it. A rebuild of the same sources gives the
    # same id, any change another.
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp -Wl,--build-id)
    set(stamp "")
    if(GAME_KIT_PYTHON)
      set(stamp COMMAND ${GAME_KIT_PYTHON} ${_GAME_KIT_STAMP_IMAGE} $<TARGET_FILE:${target}> ${name}.dll.debug)
    else()
      set(stamp COMMAND ${CMAKE_COMMAND} -E echo
        "stamp_image.py skipped: no Python 3 found; ${name}.dll has no build identity")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${symbols}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${symbols}/${name}.dll.debug
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${symbols}/${name}.dll.debug $<TARGET_FILE:${target}>
      ${stamp}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${symbols}/
      VERBATIM)
  endif()

  if(NOT arg_HAND_OFF)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:GameLauncherKit::game> $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endif()
  if(arg_WITH_CRASH_GUARD)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${GameLauncherKit_CRASH_GUARD} ${GameLauncherKit_CRASH_HANDLER}
        ${GameLauncherKit_CRASH_WER} $<TARGET_FILE_DIR:${target}>
      VERBATIM)
  endif()
  _game_kit_crash_report_settings(${target} "${folder}" "${arg_WITH_CRASH_GUARD}" "${arg_CRASH_UPLOAD_URL}"
    "${arg_PRODUCT_NAME}" "${arg_PRODUCT_VERSION}")

  # The shipped DLLs: targets and files are copied, every one is looked for.
  # Names go to the check as --shipped=NAME, so one starting with "-" is not
  # read as an option.
  set(shipped "")
  foreach(dll IN LISTS arg_SHIPPED_DLLS)
    if(TARGET "${dll}")
      add_dependencies(${target} "${dll}")
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${dll}> $<TARGET_FILE_DIR:${target}>
        VERBATIM)
      list(APPEND shipped "--shipped=$<TARGET_FILE_NAME:${dll}>")
      continue()
    endif()
    set(source "")
    if(IS_ABSOLUTE "${dll}" OR dll MATCHES "[/\\\\]" OR EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dll}")
      get_filename_component(source "${dll}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      get_filename_component(dll "${dll}" NAME)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} "-DGAME_KIT_FOLDER=$<TARGET_FILE_DIR:${target}>" "-DGAME_KIT_DLL=${dll}"
        "-DGAME_KIT_COPY=${source}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      VERBATIM)
    list(APPEND shipped "--shipped=${dll}")
  endforeach()

  if(GAME_KIT_PYTHON)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${GAME_KIT_PYTHON} ${GameLauncherKit_CHECK} "--library=$<TARGET_FILE:${target}>" ${shipped}
      COMMENT "Checking the exports and imports of ${name}.dll"
      VERBATIM)
  else()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E echo
        "game-kit-check skipped: no Python 3 found; the exports and imports of ${name}.dll are not checked"
      VERBATIM)
  endif()
endfunction()

# crash-report.ini in the shipping folder, from add_game_library's three
# sending options: all or none of them, one line each, an http(s) address.
function(_game_kit_crash_report_settings target folder with_guard url product version)
  if(NOT url AND NOT product AND NOT version)
    return()
  endif()
  set(where "add_game_library(${target})")
  if(NOT with_guard)
    message(FATAL_ERROR "${where}: CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION need WITH_CRASH_GUARD")
  endif()
  if(NOT url OR NOT product OR NOT version)
    message(FATAL_ERROR "${where}: give all three of CRASH_UPLOAD_URL, PRODUCT_NAME and PRODUCT_VERSION")
  endif()
  if(NOT url MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://[^/?#]")
    message(FATAL_ERROR "${where}: CRASH_UPLOAD_URL must be an http:// or https:// address, not \"${url}\"")
  endif()
  foreach(value IN ITEMS "${url}" "${product}" "${version}")
    if(value MATCHES "[\r\n]")
      message(FATAL_ERROR "${where}: the crash report settings must each be one line")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${folder}/crash-report.ini" CONTENT
"# Where the crash handler sends a report when the player agrees (see the kit's guide).
url = ${url}
product = ${product}
version = ${version}
")
endfunction()
