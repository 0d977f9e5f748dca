# Option framework and option table: function-level tests in-process.
add_project_test(NAME cmd_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd_split_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/cmd_store_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/cmd_spec_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/cmd_table_test.cpp
  LIBS cv_opt
  LABELS unit cmd)

# The kept fuzz inputs, through the fuzz drivers: the option framework, the
# option table with its settings and the pre-scan, with the stand-in handlers
# (fuzz_stubs.cpp) instead of the listing and conversion handler modules.
add_project_test(NAME cmd_fuzz_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd_fuzz_replay_test.cpp
          ${CMD_FUZZ_SOURCES}
  LIBS cv_cmd
  LABELS unit cmd)
target_compile_definitions(cmd_fuzz_replay PRIVATE CMD_FUZZ_CORPUS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus")
