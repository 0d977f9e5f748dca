# Option framework and the conversion option table.
file(GLOB CV_CMD_SRC CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/cmdutils*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/corvel_opt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_opt_table.cpp)
add_library(cv_cmd STATIC ${CV_CMD_SRC})
target_link_libraries(cv_cmd PUBLIC cv_base)
set(CV_AREA_LIBS ${CV_AREA_LIBS} cv_cmd CACHE INTERNAL "")
