# Option framework and option table: function-level tests in-process.
add_project_test(NAME cmd_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cmd_split_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/cmd_store_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/cmd_spec_test.cpp
  LIBS cv_base "$<LINK_GROUP:RESCAN,${CV_AREA_LIBS}>"
  LABELS unit cmd)
