# Filter graphs: real library graphs run by the scheduler between scripted
# sources and recording sinks; graph parsing and binding. The graph runs are
# threaded and also run under the thread sanitizer.
add_project_test(NAME filter_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/filter_audio_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filter_video_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filter_graph_test.cpp
  LIBS cv_stages
  LABELS unit filter)

# End-to-end runs of the built program through filter graphs on made media.
add_project_test(NAME filter_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/filter_cli_test.cpp
  LIBS reference_decode
  LABELS cli
  PROGRAMS corvel make_test_media)
