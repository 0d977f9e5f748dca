# Filter graph printing: recording and replay against a real configured
# library graph, the formats, errors and the compiled-in resources.
add_project_test(NAME graph_print_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_print_test.cpp
  LIBS cv_main
  LABELS unit graph graphprint)

# The diagram page of real runs rendered by headless Chromium, with the
# diagram library served from the local copy scripts/install-deps fetches.
add_project_test(NAME graph_browser_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_browser_test.cpp
  LABELS cli browser
  PROGRAMS corvel make_test_media)
target_compile_definitions(graph_browser_test PRIVATE GRAPH_BROWSER_DIR="${CMAKE_SOURCE_DIR}/third_party/browser")

# Graph printing through the built program.
add_project_test(NAME graph_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/graph_cli_test.cpp
  LABELS cli graph
  PROGRAMS corvel make_test_media)
