# Filter graph printing: recording and replay against a real configured
# library graph, the formats, errors and the compiled-in resources.
add_project_test(NAME graph_print_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_print_test.cpp
  LIBS cv_main
  LABELS unit graph)
