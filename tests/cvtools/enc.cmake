# Encoding: the encoder stage driven through the scheduler with synthetic
# frames, forced key frames and the statistics files. The cases that share a
# statistics file between threads are also labelled "sched" so that the
# thread-sanitizer pass runs them.
add_project_test(NAME enc_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/enc_encoder_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/enc_kf_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/enc_meta_map_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/enc_stats_test.cpp
  LIBS cv_stages
  LABELS unit enc)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/enc_tmp)
target_compile_definitions(enc_test PRIVATE CV_TEST_TMPDIR="${CMAKE_CURRENT_BINARY_DIR}/enc_tmp")

add_project_test(NAME enc_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/enc_cli_test.cpp
  LIBS cv_compat
  LABELS cli
  PROGRAMS corvel make_test_media)
