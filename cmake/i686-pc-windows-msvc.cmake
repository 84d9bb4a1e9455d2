# Cross toolchain: 32-bit Windows in the MSVC ABI, with Debian's clang-14 in
# MSVC mode (clang-cl), lld-link and LLVM's resource and library tools. There
# is no Windows SDK and no MSVC run-time: import libraries come from .def files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

find_program(CMAKE_CXX_COMPILER NAMES clang-cl-14 clang-cl REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
find_program(CMAKE_LINKER NAMES lld-link-14 lld-link REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib-14 llvm-lib REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-14 llvm-rc REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt-14 llvm-mt)
# Makes import libraries from .def files, as lib.exe /def does with MSVC.
find_program(LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)

# Without an SDK and a run-time no test program can be linked: CMake's
# compiler checks stop at a static library. add_game_library reads
# GAME_KIT_NO_WINDOWS_SDK and refuses at configure time a source that
# includes a header this toolchain lacks (<windows.h>, <string>, ...).
set(GAME_KIT_NO_WINDOWS_SDK ON)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Tools come from the host; libraries and headers never do.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
