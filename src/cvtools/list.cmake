# Information listings and common options, the conversion option handlers
# and the hardware device registry.
file(GLOB CV_LIST_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/opt_common*.cpp)
add_library(cv_list STATIC ${CV_LIST_SRC}
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_opt_handlers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_hw.cpp)
target_link_libraries(cv_list PUBLIC cv_base)
set(CV_AREA_LIBS ${CV_AREA_LIBS} cv_list CACHE INTERNAL "")
