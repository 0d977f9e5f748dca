# Progress report: unit tests against hand-made output records.
add_project_test(NAME progress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/progress_test.cpp
  LIBS cv_main
  LABELS unit progress)

# The built program: -progress blocks through a pipe, the status line and the
# console keys under a pseudo-terminal.
add_project_test(NAME progress_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/progress_cli_test.cpp
  LABELS cli progress
  PROGRAMS corvel make_test_media)
