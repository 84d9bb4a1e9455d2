# The option walk for callgrind's instruction counts, compiled as game.exe
# compiles it: GCC 12, -Os (MinSizeRel), the product flags, the freestanding
# and size flags, whole-program optimisation with the code flags given to the
# link too. The preset bench-i686 builds it for i686 with the host's g++ 12:
# the same code generator as MinGW-w64's, on an operating system where
# valgrind runs it. Its flags take the Windows target's defaults where Linux
# differs: no PIE (a Windows image has none), 8-byte results such as
# LaunchOptions in EDX:EAX (-freg-struct-return), outgoing arguments stored
# into a frame reserved once instead of pushed. What is left differs from
# MinGW-w64's code in the stack adjustment around a call and in the calls to
# the system DLLs, never in a loop over the text. Only the counting driver is
# built; its heap is the C library's.
target_compile_options(scanner PRIVATE ${FREESTANDING_FLAGS} ${SIZE_FLAGS})
target_compile_options(launcher_core PRIVATE ${FREESTANDING_FLAGS} ${SIZE_FLAGS})

add_executable(count_instructions bench/count_instructions.cpp bench/heap_platform.cpp)
target_link_libraries(count_instructions PRIVATE launcher_core)
set_property(TARGET scanner launcher_core count_instructions PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
target_link_options(count_instructions PRIVATE ${LINK_TIME_CODE_FLAGS})
