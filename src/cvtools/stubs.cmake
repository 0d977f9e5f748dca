# Placeholders of pipeline stages that are not built yet. Each later area
# replaces its files here with the real module.
add_library(cv_stubs STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_demux.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_dec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_enc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_mux_init.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_mux.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_progress.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/graph/graph_print.cpp)
target_link_libraries(cv_stubs PUBLIC cv_base)
set(CV_AREA_LIBS ${CV_AREA_LIBS} cv_stubs CACHE INTERNAL "")
