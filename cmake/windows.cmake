# The real game.exe: 32-bit Windows, GUI subsystem, no C or C++ run-time.

# Nothing the compiler could call behind our back: no stack protector, no
# memset/memcpy for loops, no unwind tables. Anything that still slips in
# (a helper from libgcc, a stack probe, ___main) has no library to come from
# under -nostdlib, so the link fails instead of the player.
set(FREESTANDING_FLAGS -ffreestanding -fno-stack-protector -fno-tree-loop-distribute-patterns)
target_compile_options(scanner PRIVATE ${FREESTANDING_FLAGS})
target_compile_options(launcher_core PRIVATE ${FREESTANDING_FLAGS})

# Main.dll is closed: its import library comes from a definition file.
set(MAIN_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/libMain.a)
add_custom_command(
  OUTPUT ${MAIN_IMPORT_LIBRARY}
  COMMAND ${MINGW_DLLTOOL} -m i386 -d ${CMAKE_CURRENT_SOURCE_DIR}/launcher/Main.def -l ${MAIN_IMPORT_LIBRARY}
  DEPENDS launcher/Main.def
  COMMENT "Import library for Main.dll")
add_custom_target(main_import_library DEPENDS ${MAIN_IMPORT_LIBRARY})

# The default system libraries are named explicitly below, nothing more.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

add_executable(game WIN32 launcher/entry.cpp resources/game.rc)
target_compile_options(game PRIVATE ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS})
add_dependencies(game main_import_library)
target_link_options(game PRIVATE
  -nostdlib -nostartfiles
  -Wl,-e,_entry@0                 # the stdcall entry; old ld would otherwise start at .text
  -Wl,--subsystem,windows
  -Wl,--dynamicbase -Wl,--nxcompat
  -Wl,--no-insert-timestamp       # byte-identical rebuilds
  -Wl,--no-undefined
  -s)
target_link_libraries(game PRIVATE launcher_core scanner ${MAIN_IMPORT_LIBRARY} kernel32 user32 ole32)
set_target_properties(game PROPERTIES OUTPUT_NAME game)

# The Makefile generators do not see what an .rc file pulls in.
set_property(SOURCE resources/game.rc APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resources/game.ico)

include(cmake/static_checks.cmake)
include(cmake/wine_tests.cmake)

# A sample game library that reports what it receives, for trying game.exe.
add_library(sample_game SHARED samples/sample_game.cpp)
set_target_properties(sample_game PROPERTIES PREFIX "" OUTPUT_NAME Main
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/sample)
target_include_directories(sample_game PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(sample_game PRIVATE -static -static-libgcc -static-libstdc++)
