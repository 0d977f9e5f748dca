# Manual pages, shell completion and installation: the generated corvel.1
# against the option table it was made from, the pages through groff and man,
# the completion in a bash that sourced it, and cmake --install into a
# staging folder.
add_project_test(NAME man_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/man_test.cpp
  LIBS cv_opt cv_stages
  LABELS cli
  PROGRAMS corvel kiv pyhost manuals)
target_compile_definitions(man_test PRIVATE
  MAN_DIR="${CMAKE_BINARY_DIR}/man" BUILD_DIR="${CMAKE_BINARY_DIR}" CMAKE_PROGRAM="${CMAKE_COMMAND}")
