# add_driver_tests(<name> DRIVER <command>... GROUPS <group>...
#                  SETUP_TIMEOUT <seconds> TIMEOUT <seconds> [ENVIRONMENT <VAR=value>...])
#
# Registers the tests of one Python test driver (tests/*/..._tests.py): its
# `setup` as the ctest fixture <name> (a throw-away Wine prefix and one
# wineserver, say), its `cleanup`, and one test <name>_<group> per group of
# cases, each needing the fixture and holding the lock <name>, since the
# groups share that prefix. Every case has a time-out of its own inside the
# driver; TIMEOUT is ctest's own on top. ENVIRONMENT goes to setup and groups.
include_guard(GLOBAL)

function(add_driver_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SETUP_TIMEOUT;TIMEOUT" "DRIVER;GROUPS;ENVIRONMENT")
  add_test(NAME ${name}_setup COMMAND ${arg_DRIVER} setup)
  set_tests_properties(${name}_setup PROPERTIES FIXTURES_SETUP ${name} TIMEOUT ${arg_SETUP_TIMEOUT}
    ENVIRONMENT "${arg_ENVIRONMENT}")
  add_test(NAME ${name}_cleanup COMMAND ${arg_DRIVER} cleanup)
  set_tests_properties(${name}_cleanup PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 120)
  foreach(group IN LISTS arg_GROUPS)
    add_test(NAME ${name}_${group} COMMAND ${arg_DRIVER} ${group})
    set_tests_properties(${name}_${group} PROPERTIES FIXTURES_REQUIRED ${name} TIMEOUT ${arg_TIMEOUT}
      RESOURCE_LOCK ${name} ENVIRONMENT "${arg_ENVIRONMENT}")
  endforeach()
endfunction()
