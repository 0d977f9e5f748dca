# Option framework: the option record, splitting and applying the command
# line, stream specifiers and the library option helpers.
file(GLOB CV_CMD_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmdutils*.cpp)
add_library(cv_cmd STATIC ${CV_CMD_SRC})
target_link_libraries(cv_cmd PUBLIC cv_compat)
