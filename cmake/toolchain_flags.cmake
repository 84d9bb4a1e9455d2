# Every flag that differs between the toolchains, in one place: GCC (the host
# build and MinGW-w64) spells it one way, MSVC and clang in MSVC mode
# (clang-cl with lld-link) another. The rest of the build only names the sets.
#
#   (warnings)              added to every target
#   PRODUCT_FLAGS           product code: no exceptions, no RTTI, no unwind data
#   FREESTANDING_FLAGS      product code for Windows: nothing the compiler could
#                           call behind the code's back
#   SIZE_FLAGS              game.exe's code: nothing that only takes room
#   DLL_PROFILE_LINK_OPTIONS, GUI_PROGRAM_PROFILE_LINK_OPTIONS,
#   CONSOLE_PROGRAM_PROFILE_LINK_OPTIONS
#                           the header profile every image the project links
#                           carries (ASLR with relocations, DEP, no SEH
#                           handlers, Windows 6.0, programs terminal-server
#                           aware): the same sets add_game_library gives a
#                           studio's libraries, from
#                           package/GameLauncherKitImageProfile.cmake
#   GAME_LINK_OPTIONS       game.exe: its own entry point, the GUI program
#                           profile, no default libraries, a reproducible
#                           image
#   LINK_TIME_CODE_FLAGS    what the link needs to know when it generates the
#                           code of a whole-program optimised build
#   FIXTURE_COMPILE_FLAGS   the Wine fixtures (test code)
#   FIXTURE_DLL_LINK_OPTIONS, FIXTURE_PROGRAM_LINK_OPTIONS
#
# and add_import_library(), which makes an import library from a .def file.
#
# What bites in a build without a run-time, and where it is caught: a call
# the compiler inserts on its own (memset/memcpy for a loop or a large
# initialisation, a stack probe for a frame over 4 KiB, a security cookie
# check, the floating-point marker _fltused, a run-time check) has no library
# to come from, so the link of game.exe fails instead of shipping a hidden
# dependency.

include(${CMAKE_CURRENT_LIST_DIR}/package/GameLauncherKitImageProfile.cmake)
set(DLL_PROFILE_LINK_OPTIONS ${GAME_KIT_DLL_PROFILE})
set(GUI_PROGRAM_PROFILE_LINK_OPTIONS ${GAME_KIT_GUI_PROGRAM_PROFILE})
set(CONSOLE_PROGRAM_PROFILE_LINK_OPTIONS ${GAME_KIT_CONSOLE_PROGRAM_PROFILE})

if(MSVC)
  # cl and clang-cl: /W4 is clang's -Wall -Wextra. (-Wall means /Wall here,
  # every warning there is, and -Wextra/-Werror are not cl options.)
  add_compile_options(/W4 /WX)
  # No time stamps in the objects.
  add_compile_options(/Brepro)

  # CMake's defaults turn C++ exceptions on (/EHsc) and add run-time checks
  # to Debug builds (/RTC1), which call into the run-time; the product and
  # the fixtures have none, so neither is wanted in any configuration.
  string(REPLACE "/EHsc" "" CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
  string(REGEX REPLACE "/RTC[1csu]+" "" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  # No /MD or /MT: which C run-time to link does not arise.
  set(CMAKE_MSVC_RUNTIME_LIBRARY "")

  set(PRODUCT_FLAGS
    /GR-         # no RTTI: its data would refer to the run-time's type_info
    /EHs-c-)     # no C++ exceptions and no unwind tables
  set(FREESTANDING_FLAGS
    /GS-         # no security cookie: no __security_check_cookie calls
    /Zl          # no run-time library names recorded in the objects
    /Oi-)        # library functions are not built-ins: clang-cl then also
                 # leaves copy and fill loops as loops, not memcpy/memset calls
  set(SIZE_FLAGS "")
  set(GAME_LINK_OPTIONS
    /NODEFAULTLIB        # only the import libraries named in the build
    /ENTRY:entry         # the launcher's own entry point (stdcall entry@0)
    ${GUI_PROGRAM_PROFILE_LINK_OPTIONS}
    /INCREMENTAL:NO      # /Brepro and incremental linking do not mix
    /MANIFEST:NO         # the icon group is the only resource
    /Brepro              # a reproducible image: no link time in it
    # A CodeView record, the build's identity: its GUID made from the
    # image's content (/Brepro), naming game.pdb by its file name alone.
    # /DEBUG would keep unreferenced code; /OPT:REF,ICF drop it again.
    /DEBUG /pdbaltpath:%_PDB% /OPT:REF /OPT:ICF)
  if(CMAKE_LINKER MATCHES "lld-link")
    # lld-link's /Brepro puts a hash of the image in the header's time stamp;
    # the executable's checks want it 0, as the MinGW build has it.
    list(APPEND GAME_LINK_OPTIONS /timestamp:0)
  endif()
  # The objects of a whole-program build carry their code flags to the link.
  set(LINK_TIME_CODE_FLAGS "")

  # The fixtures have no run-time either: clang in MSVC mode has none here.
  # tests/wine/no_runtime.cpp brings the few pieces the compiler may call.
  set(FIXTURE_COMPILE_FLAGS ${PRODUCT_FLAGS} ${FREESTANDING_FLAGS})
  set(FIXTURE_DLL_LINK_OPTIONS /NODEFAULTLIB /ENTRY:DllMain /MANIFEST:NO ${DLL_PROFILE_LINK_OPTIONS})
  set(FIXTURE_PROGRAM_LINK_OPTIONS /NODEFAULTLIB /ENTRY:consoleStart /MANIFEST:NO
    ${CONSOLE_PROGRAM_PROFILE_LINK_OPTIONS})
else()
  add_compile_options(-Wall -Wextra -Werror)

  set(PRODUCT_FLAGS -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables)
  # No stack protector, no memset/memcpy made up from loops; -ffreestanding
  # also keeps GCC from treating library names as built-ins.
  set(FREESTANDING_FLAGS -ffreestanding -fno-stack-protector -fno-tree-loop-distribute-patterns)
  # No compiler version string per object in .rdata.
  set(SIZE_FLAGS -fno-ident)
  set(GAME_LINK_OPTIONS
    -nostdlib -nostartfiles
    -Wl,-e,_entry@0                 # the stdcall entry; old ld would otherwise start at .text
    # ld leaves .rsrc writable: windows.cmake clears that after the link.
    ${GUI_PROGRAM_PROFILE_LINK_OPTIONS}
    -Wl,--no-insert-timestamp       # byte-identical rebuilds
    -Wl,--no-undefined
    -s)
  # With -flto GCC generates the code at the link, from the flags given there.
  set(LINK_TIME_CODE_FLAGS ${FREESTANDING_FLAGS} ${SIZE_FLAGS})

  # The fixtures are ordinary MinGW test code with the run-time linked in
  # statically, so no MinGW DLL has to sit beside them; they stand for
  # shipped images, so they carry the profile too.
  set(FIXTURE_COMPILE_FLAGS "")
  set(FIXTURE_DLL_LINK_OPTIONS -static -static-libgcc -static-libstdc++ ${DLL_PROFILE_LINK_OPTIONS})
  set(FIXTURE_PROGRAM_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -mconsole
    ${CONSOLE_PROGRAM_PROFILE_LINK_OPTIONS})
endif()

# add_import_library(<target> <file.def>): an interface library <target> that
# links the import library made from <file.def>, for a DLL that the build has
# no import library of (Main.dll is closed; MSVC builds have no Windows SDK).
#
# Stdcall functions are listed with their argument bytes (GetLastError@0),
# as the caller's objects name them; the DLL is asked for the plain name.
# dlltool and llvm-dlltool drop the "@n" from the imported name with -k; MSVC's
# lib /def does so by itself for decorated x86 names.
function(add_import_library target definition)
  get_filename_component(name ${definition} NAME_WE)
  set(folder ${CMAKE_BINARY_DIR}/import-libraries/${target})
  set(source ${CMAKE_SOURCE_DIR}/${definition})
  if(MINGW_DLLTOOL)
    set(output ${folder}/lib${name}.a)
    set(command ${MINGW_DLLTOOL} -m i386 -k -d ${source} -l ${output})
  elseif(LLVM_DLLTOOL)
    set(output ${folder}/${name}.lib)
    set(command ${LLVM_DLLTOOL} -m i386 -k -d ${source} -l ${output})
  elseif(MSVC)
    set(output ${folder}/${name}.lib)
    set(command ${CMAKE_AR} /nologo /machine:x86 /def:${source} /out:${output})
  else()
    message(FATAL_ERROR "no tool to make an import library from ${definition}")
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${command}
    DEPENDS ${source}
    COMMENT "Import library from ${definition}")
  add_custom_target(${target}_file DEPENDS ${output})
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${output})
  add_dependencies(${target} ${target}_file)
endfunction()
