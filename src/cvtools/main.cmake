# Entry point, run sequence and progress report.
add_library(cv_main STATIC ${CMAKE_CURRENT_SOURCE_DIR}/corvel_main.cpp)
target_link_libraries(cv_main PUBLIC cv_base)
set(CV_AREA_LIBS ${CV_AREA_LIBS} cv_main CACHE INTERNAL "")
