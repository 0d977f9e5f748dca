# Conversion options: the per-file option record and the process-wide
# settings, the option table, the handlers of the options that do more than
# store a value, and the help that prints the table.
file(GLOB CV_OPT_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corvel_opt*.cpp)
add_library(cv_opt STATIC ${CV_OPT_SRC})
target_link_libraries(cv_opt PUBLIC cv_list cv_cmd cv_hw cv_run_state cv_sched cv_compat)
