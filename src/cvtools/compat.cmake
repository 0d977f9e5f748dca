# Compat layer over the installed media libraries.
file(GLOB CV_COMPAT_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/compat/*.cpp)
add_library(cv_compat STATIC ${CV_COMPAT_SRC})
target_link_libraries(cv_compat PUBLIC cv_base)
set(CV_AREA_LIBS ${CV_AREA_LIBS} cv_compat CACHE INTERNAL "")
