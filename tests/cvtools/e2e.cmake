# WMA to WAV end to end: the built corvel against the independent least-work
# decode of the same made media.
add_project_test(NAME e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_wav_test.cpp
  LIBS reference_decode cv_base
  LABELS cli e2e
  PROGRAMS corvel make_test_media)
