# Run-control helpers: the signal handler, the terminal's key mode, keyboard
# polling and the benchmark clock (they read the -stdin and -benchmark_all
# settings).
file(GLOB CV_RUN_CONTROL_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corvel_run_control*.cpp)
add_library(cv_run_control STATIC ${CV_RUN_CONTROL_SRC})
target_link_libraries(cv_run_control PUBLIC cv_run_state cv_opt)
