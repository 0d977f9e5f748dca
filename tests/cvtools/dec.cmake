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
