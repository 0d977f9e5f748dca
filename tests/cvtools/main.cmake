# Entry point and run sequence: unit tests of its helpers, and end-to-end
# tests of the built program (exit statuses, signals, terminal key mode).
add_project_test(NAME main_unit_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main_unit_test.cpp
  LIBS cv_main
  LABELS unit)

# Runs corvel as its child to send it signals and watch its terminal.
add_executable(corvel_main_probe ${CMAKE_CURRENT_SOURCE_DIR}/main_probe.cpp)
target_link_libraries(corvel_main_probe PRIVATE project_warnings)

add_project_test(NAME main_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main_cli_test.cpp
  LABELS cli
  PROGRAMS corvel corvel_main_probe)
