# Input side: opening input files and their streams, and the demuxing thread
# driven against the scheduler with a recording muxer node.
add_project_test(NAME demux_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/demux_open_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/demux_thread_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/demux_media_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/demux_stream_test.cpp
  LIBS cv_main
  LABELS unit sched
  PROGRAMS make_test_media)

# End-to-end: the built program on made media.
add_project_test(NAME demux_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/demux_cli_test.cpp
  LIBS reference_decode
  LABELS cli
  PROGRAMS corvel make_test_media)
