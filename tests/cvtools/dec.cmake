# Decoding: a real decoder driven against the scheduler with test nodes,
# compared with a plain decode of the same packets.
add_project_test(NAME dec_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dec_audio_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dec_video_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dec_sub_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dec_meta_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dec_loopback_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dec_hw_test.cpp
  LIBS cv_stages
  LABELS unit dec
  PROGRAMS make_test_media)

# End-to-end runs of the built program on made media.
add_project_test(NAME dec_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dec_cli_test.cpp
  LIBS reference_decode
  LABELS cli
  PROGRAMS corvel make_test_media)
