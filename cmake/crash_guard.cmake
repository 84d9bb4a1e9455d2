# eh.dll, the kit's crash guard (crash_guard/), and its handler process
# crash-handler.exe, which ships beside it: both built without a run-time by
# both toolchains, each with its own entry point, importing only system DLLs
# (dbghelp.dll is loaded at run time from the system folder).
# Output: <build>/crash_guard/eh.dll and <build>/crash_guard/crash-handler.exe.
if(MSVC)
  add_import_library(crash_guard_kernel32 crash_guard/common/KERNEL32.def)
  add_import_library(crash_guard_user32 crash_guard/common/USER32.def)
  set(CRASH_GUARD_LIBRARIES crash_guard_kernel32 crash_guard_user32)
  # A PDB beside each image, for reading reports; the image itself only names it.
  # /Brepro makes the CodeView record's GUID from the image's content, and
  # /pdbaltpath names the PDB by its file name alone, not by the build
  # folder's path.
  set(CRASH_GUARD_COMMON_LINK_OPTIONS /NODEFAULTLIB /DEBUG /OPT:REF /OPT:ICF
    /INCREMENTAL:NO /MANIFEST:NO /Brepro /pdbaltpath:%_PDB%)
  set(CRASH_GUARD_ENTRY /ENTRY:DllMain)
  set(CRASH_HANDLER_ENTRY /ENTRY:handlerEntry)
else()
  set(CRASH_GUARD_LIBRARIES kernel32 user32)
  # --build-id gives the image a section for its CodeView record, which
  # stamp_image.py fills in after the link.
  set(CRASH_GUARD_COMMON_LINK_OPTIONS -nostdlib -nostartfiles -Wl,--no-insert-timestamp -Wl,--no-undefined
    -Wl,--build-id)
  set(CRASH_GUARD_ENTRY -Wl,-e,_DllMain@12)
  set(CRASH_HANDLER_ENTRY -Wl,-e,_handlerEntry@0)
endif()
# Each with its own entry point and the header profile of a DLL or of a GUI
# program (toolchain_flags.cmake).
set(CRASH_GUARD_LINK_OPTIONS ${CRASH_GUARD_COMMON_LINK_OPTIONS} ${CRASH_GUARD_ENTRY} ${DLL_PROFILE_LINK_OPTIONS})
set(CRASH_HANDLER_LINK_OPTIONS ${CRASH_GUARD_COMMON_LINK_OPTIONS} ${CRASH_HANDLER_ENTRY}
  ${GUI_PROGRAM_PROFILE_LINK_OPTIONS})

add_library(crash_guard MODULE crash_guard/hook/crash_guard.cpp crash_guard/reports/report.cpp crash_guard/reports/private_names.cpp crash_guard/reports/studio_stream.cpp
  crash_guard/reports/module_records.cpp
  crash_guard/player/player_box.cpp)
set_target_properties(crash_guard PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME eh
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/crash_guard)
target_link_options(crash_guard PRIVATE ${CRASH_GUARD_LINK_OPTIONS})


# The report sender, for the crash handler process: the settings, the
# player's box with the question to send, and the upload (WinHTTP is loaded
# at run time from the system folder).
add_library(crash_sender STATIC crash_guard/upload/sender.cpp crash_guard/upload/report_states.cpp
  crash_guard/upload/upload.cpp crash_guard/player/player_box.cpp crash_guard/player/send_box.cpp
  crash_guard/reports/module_records.cpp)
target_include_directories(crash_sender PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(crash_sender PRIVATE ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS} ${SIZE_FLAGS})
target_link_libraries(crash_sender PUBLIC ${CRASH_GUARD_LIBRARIES})

add_executable(crash_handler WIN32 crash_guard/handler/handler.cpp crash_guard/reports/report.cpp crash_guard/reports/private_names.cpp crash_guard/reports/studio_stream.cpp
  crash_guard/handler/crash_handler.rc)
set_target_properties(crash_handler PROPERTIES OUTPUT_NAME crash-handler
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/crash_guard)
target_link_options(crash_handler PRIVATE ${CRASH_HANDLER_LINK_OPTIONS})
target_link_libraries(crash_handler PRIVATE crash_sender)
set_property(SOURCE crash_guard/handler/crash_handler.rc APPEND PROPERTY OBJECT_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/crash_guard/handler/crash-handler.manifest)

# Windows Error Reporting's runtime exception module, crash-guard-wer.dll:
# WER loads it into its own process for an end that skips every filter of
# the game's (a fail-fast), and it hands the exception to the handler.
add_library(crash_guard_wer MODULE crash_guard/wer/wer_module.cpp)
set_target_properties(crash_guard_wer PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME crash-guard-wer
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/crash_guard)
if(MSVC)
  # lld-link takes the decorated names as they are: exported one by one.
  target_link_options(crash_guard_wer PRIVATE ${CRASH_GUARD_COMMON_LINK_OPTIONS} /ENTRY:DllMain ${DLL_PROFILE_LINK_OPTIONS}
    /EXPORT:OutOfProcessExceptionEventCallback=_OutOfProcessExceptionEventCallback@24
    /EXPORT:OutOfProcessExceptionEventSignatureCallback=_OutOfProcessExceptionEventSignatureCallback@28
    /EXPORT:OutOfProcessExceptionEventDebuggerLaunchCallback=_OutOfProcessExceptionEventDebuggerLaunchCallback@24)
else()
  target_sources(crash_guard_wer PRIVATE crash_guard/wer/crash-guard-wer.def)
  target_link_options(crash_guard_wer PRIVATE ${CRASH_GUARD_COMMON_LINK_OPTIONS} -Wl,-e,_DllMain@12
    ${DLL_PROFILE_LINK_OPTIONS})
endif()

foreach(image crash_guard crash_handler crash_guard_wer)
  target_include_directories(${image} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${image} PRIVATE ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS} ${SIZE_FLAGS})
  target_link_libraries(${image} PRIVATE ${CRASH_GUARD_LIBRARIES})
  if(NOT MSVC)
    # Built with DWARF, shipped stripped: the debug information goes to
    # <image>.debug beside it, where the report reader looks for it, and the
    # image keeps a link to it (its name and CRC). objcopy would write the
    # time it ran into both: SOURCE_DATE_EPOCH keeps it out, and the image
    # gets a stamp and a CodeView record (naming <image>.debug) made from its
    # own bytes, so a rebuild gives the same files and another build another
    # identity.
    # Neither the source folder's path nor the build folder's goes into the
    # debug information, so that any two folders give the same bytes: both
    # become ".". GCC takes the last map that matches, and the build folder
    # may lie inside the source folder, so its map comes second.
    target_compile_options(${image} PRIVATE -g
      -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
    find_program(PE_PYTHON python3 HINTS /usr/bin NO_CACHE REQUIRED)
    add_custom_command(TARGET ${image} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${image}> $<TARGET_FILE:${image}>.debug
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
        ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${image}>.debug $<TARGET_FILE:${image}>
      # ld makes .rsrc writable (crash-handler.exe's manifest): not so shipped.
      COMMAND ${PE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/make_resources_read_only.py $<TARGET_FILE:${image}>
      COMMAND ${PE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/stamp_image.py $<TARGET_FILE:${image}>
        $<TARGET_FILE_NAME:${image}>.debug
      VERBATIM)
  endif()
endforeach()

# The runs under Wine need Linux tools: Python with pefile, Wine, node.
if(CMAKE_HOST_WIN32)
  return()
endif()

# A game library that crashes in the way its environment asks, with the
# debug information the report reader needs (DWARF, or a PDB) and frame
# pointers for the stack walker.
add_fixture(crashing_game SHARED Main crashing-game tests/crash_guard/crashing_game.cpp)
if(MSVC)
  target_compile_options(crashing_game PRIVATE /Z7 /Oy-)
  target_link_options(crashing_game PRIVATE /DEBUG)
else()
  target_compile_options(crashing_game PRIVATE -g -fno-omit-frame-pointer)
endif()

# An overlay's DLL that takes the unhandled-exception filter from the guard.
add_fixture(overlay_filter SHARED overlay overlay-filter tests/crash_guard/overlay_filter.cpp)

# A dbghelp.dll that stalls or refuses, as the system's can.
add_fixture(faulty_dbghelp SHARED dbghelp faulty-dbghelp tests/crash_guard/faulty_dbghelp.cpp)
if(MSVC)
  target_link_options(faulty_dbghelp PRIVATE /EXPORT:MiniDumpWriteDump=_MiniDumpWriteDump@28
    /EXPORT:SymGetOptions=_SymGetOptions@0 /EXPORT:SymSetOptions=_SymSetOptions@4)
else()
  target_sources(faulty_dbghelp PRIVATE tests/crash_guard/faulty_dbghelp.def)
endif()

# A DLL to plant beside the handler under a system DLL's name.
add_fixture(planted_library SHARED planted planted-library tests/crash_guard/planted_library.cpp)

# A dbghelp.dll to plant beside game.exe: the guard must never load it.
add_fixture(planted_dbghelp SHARED dbghelp planted-dbghelp tests/crash_guard/planted_dbghelp.cpp)

# Windows Error Reporting's part, played under Wine (which never loads a
# runtime exception module): it calls crash-guard-wer.dll as WER would.
add_executable(wer_stand_in tests/crash_guard/wer_stand_in.cpp)
if(MSVC)
  target_sources(wer_stand_in PRIVATE tests/wine/console_start.cpp)
endif()
set_target_properties(wer_stand_in PROPERTIES OUTPUT_NAME wer-stand-in
  RUNTIME_OUTPUT_DIRECTORY ${WINE_FIXTURES}/wer-stand-in)
target_include_directories(wer_stand_in PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(wer_stand_in PRIVATE ${FIXTURE_COMPILE_FLAGS})
target_link_options(wer_stand_in PRIVATE ${FIXTURE_PROGRAM_LINK_OPTIONS})
target_link_libraries(wer_stand_in PRIVATE ${FIXTURE_LIBRARIES})

# One throw-away prefix and one wineserver for all cases. With
# CROSS_ABI_BUILD (the other toolchain's build, built first) the crash table
# mixes the two builds' eh.dll and game libraries.
include(cmake/driver_tests.cmake)
add_driver_tests(crash_guard
  DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/crash_guard/crash_tests.py ${CMAKE_CURRENT_BINARY_DIR}
  SETUP_TIMEOUT 900 TIMEOUT 1800 ENVIRONMENT "CRASH_TESTS_OTHER_BUILD=${CROSS_ABI_BUILD}"
  GROUPS Image Crashes HardCrashes NormalRun Handles ReportFolders TerminateRoute PlayerNames ReportNames
    ReportTrimming FolderNamesAndLengths ErrorReporting FilterTakenOver FaultyDbghelp PlantedLibraries
    StackOverflow)

# A game library with MinGW's C++ run-time that lets an exception escape:
# the terminate route of sdk/crash_guard.h turns it into a report.
if(NOT MSVC)
  add_library(throwing_game MODULE tests/crash_guard/throwing_game.cpp)
  set_target_properties(throwing_game PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME Main
    LIBRARY_OUTPUT_DIRECTORY ${WINE_FIXTURES}/throwing-game)
  target_include_directories(throwing_game PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(throwing_game PRIVATE -g -fno-omit-frame-pointer)
  target_link_options(throwing_game PRIVATE -static -static-libgcc -static-libstdc++ ${DLL_PROFILE_LINK_OPTIONS})
endif()

# The sender's stand-in for the crash handler: a run-time-free program that
# makes the handler's two calls into the sender (tests/crash_send).
add_executable(send_fixture tests/crash_send/send_fixture.cpp)
set_target_properties(send_fixture PROPERTIES OUTPUT_NAME send-report
  RUNTIME_OUTPUT_DIRECTORY ${WINE_FIXTURES}/send-report)
target_compile_options(send_fixture PRIVATE ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS})
if(MSVC)
  target_link_options(send_fixture PRIVATE /NODEFAULTLIB /ENTRY:fixtureEntry
    /INCREMENTAL:NO /MANIFEST:NO ${GUI_PROGRAM_PROFILE_LINK_OPTIONS})
else()
  target_link_options(send_fixture PRIVATE -nostdlib -nostartfiles -Wl,-e,_fixtureEntry@0 -mwindows
    -Wl,--no-undefined ${GUI_PROGRAM_PROFILE_LINK_OPTIONS})
endif()
target_link_libraries(send_fixture PRIVATE crash_sender ${CRASH_GUARD_LIBRARIES})

# Sending reports to a crash server that the driver starts on 127.0.0.1.
add_driver_tests(crash_send
  DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/crash_send/send_tests.py ${CMAKE_CURRENT_BINARY_DIR}
  SETUP_TIMEOUT 900 TIMEOUT 900 GROUPS Consent Retries Answers Limits Language GameAndHandler)

# What the guard costs a game: a report (scripts/crash-guard-cost.sh), not a
# test. Ordinary MinGW programs, their run-time linked in: the driver and the
# game library it runs game.exe with.
if(NOT MSVC)
  add_executable(crash_guard_cost bench/crash_guard_cost.cpp)
  set_target_properties(crash_guard_cost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_options(crash_guard_cost PRIVATE -static -static-libgcc -static-libstdc++ -mconsole
    ${CONSOLE_PROGRAM_PROFILE_LINK_OPTIONS})
  add_library(bench_game MODULE bench/bench_game.cpp)
  set_target_properties(bench_game PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME Main
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/bench-game)
  target_include_directories(bench_game PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(bench_game PRIVATE -static -static-libgcc -static-libstdc++ ${DLL_PROFILE_LINK_OPTIONS})
  target_link_libraries(bench_game PRIVATE psapi)
endif()
