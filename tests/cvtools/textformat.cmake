# Structured text formatter: the formatters against golden text, options,
# escapes, validation, value formatting and sinks.
add_project_test(NAME textformat_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/textformat_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/textformat_diagram_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/textformat_parsers_test.cpp
  LIBS cv_stages
  LABELS unit textformat)
target_compile_definitions(textformat_test PRIVATE TF_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden")
