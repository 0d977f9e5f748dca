# Progress report: unit tests against hand-made output records.
add_project_test(NAME progress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/progress_test.cpp
  LIBS cv_main
  LABELS unit progress)
