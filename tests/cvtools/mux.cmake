# Output side: unit tests of its rules (timestamp repairs, stream-copy
# trimming, metadata specifiers and filters, the overwrite check), the muxing
# thread against the scheduler, and end-to-end runs of the built program on
# made media.
add_project_test(NAME mux_unit_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_unit_test.cpp
  LIBS cv_main
  LABELS unit)

add_project_test(NAME mux_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_cli_test.cpp
  LIBS reference_decode
  LABELS cli
  PROGRAMS corvel make_test_media)

# The muxing thread driven by the scheduler's test nodes; also run by the
# thread-sanitizer pass ("sched" label).
add_project_test(NAME mux_thread_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mux_thread_test.cpp
  LIBS cv_main
  LABELS unit sched)
