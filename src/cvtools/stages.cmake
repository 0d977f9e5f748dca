# Pipeline stages: input side, decoding, filtering, encoding, output side,
# progress report, structured text output and graph printing. The stages
# refer to one another's records (a filter graph binds input streams and
# output streams, an output stream creates its encoder and its simple graph),
# so they form one layer, built on everything below the entry point.
file(GLOB CV_STAGES_SRC CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_demux*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_dec*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_filter*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_enc*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_mux*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_progress*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/graph/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/textformat/*.cpp)
add_library(cv_stages STATIC ${CV_STAGES_SRC})
target_link_libraries(cv_stages PUBLIC cv_run_control cv_opt cv_list cv_cmd cv_hw cv_run_state cv_sched cv_compat)
