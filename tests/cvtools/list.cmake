# Listings and common options, conversion option handlers and the hardware
# device registry: in-process tests of the functions (the stream-map tests
# build input file records, hence the stages), and end-to-end tests of the
# built program.
add_project_test(NAME list_unit_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/list_common_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/list_handlers_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/list_hw_test.cpp
  LIBS cv_opt cv_stages
  LABELS unit)

add_project_test(NAME list_cli_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/list_cli_test.cpp
  LABELS cli
  PROGRAMS corvel)
