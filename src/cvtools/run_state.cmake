# Process-wide run state: signal counters, run_started, the I/O interrupt
# callback and the lists of files and graphs that the option handlers, the
# stages and the entry point share.
file(GLOB CV_RUN_STATE_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corvel_run_state*.cpp)
add_library(cv_run_state STATIC ${CV_RUN_STATE_SRC})
target_link_libraries(cv_run_state PUBLIC cv_base)
