# The demo game library (Main.dll) that scripts/run.sh runs under game.exe,
# with its tests: runs under Wine in a virtual X display.
# They are sample code: an ordinary MinGW build, its run-time linked in.
set(DEMO_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/demo)

function(add_demo_library target output_name folder)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${DEMO_OUTPUT}/${folder})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE _WIN32_WINNT=0x0601)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ ${DLL_PROFILE_LINK_OPTIONS})
  target_link_libraries(${target} PRIVATE user32 gdi32)
endfunction()

add_demo_library(demo_game Main game demo/game/demo_game.cpp)

# The runs need Linux tools: Xvfb, xdotool, ImageMagick, Python and Wine.
if(CMAKE_HOST_WIN32)
  return()
endif()

# One Xvfb display, one throw-away prefix with Wine's X11 driver and one
# wineserver for all cases.
include(cmake/driver_tests.cmake)
add_driver_tests(demo
  DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/demo/demo_tests.py ${CMAKE_CURRENT_BINARY_DIR}
  SETUP_TIMEOUT 600 TIMEOUT 600 GROUPS Window FailureMessage)
