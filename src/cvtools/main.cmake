# Entry point and run sequence, on top of every other area.
file(GLOB CV_MAIN_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corvel_main*.cpp)
add_library(cv_main STATIC ${CV_MAIN_SRC})
target_link_libraries(cv_main PUBLIC cv_stages cv_run_control cv_opt cv_list cv_cmd cv_hw cv_run_state cv_sched
  cv_compat)
