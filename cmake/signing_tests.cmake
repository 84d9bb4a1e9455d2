# Signing the built images with scripts/sign.sh and throw-away certificates:
# sign, verify and un-sign game.exe and the fixture Main.dll, failures that
# change nothing; then a signed copy of game.exe runs the Wine groups that the
# unsigned one runs (needs the Wine prefix of cmake/wine_tests.cmake).
set(SIGNING_DRIVER /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/signing/signing_tests.py ${CMAKE_CURRENT_BINARY_DIR})
add_test(NAME signing COMMAND ${SIGNING_DRIVER} Signing)
set_tests_properties(signing PROPERTIES TIMEOUT 600)

add_test(NAME signing_copy_for_wine COMMAND ${SIGNING_DRIVER} sign-copy)
set_tests_properties(signing_copy_for_wine PROPERTIES FIXTURES_SETUP signed TIMEOUT 300)
foreach(group CommandLine HandOff)
  add_test(NAME signed_wine_${group} COMMAND ${WINE_DRIVER} ${group})
  set_tests_properties(signed_wine_${group} PROPERTIES
    ENVIRONMENT "WINE_TESTS_GAME_BUILD=${CMAKE_CURRENT_BINARY_DIR}/signed;WINE_TESTS_CASES=wine-cases-signed"
    FIXTURES_REQUIRED "wine;signed" TIMEOUT 900 RESOURCE_LOCK wine)
endforeach()
