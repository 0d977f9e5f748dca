# Compat layer over the installed media libraries: owners, stand-ins for
# missing calls, object FIFOs and the other small containers. The bottom
# layer: it uses nothing of the project.
file(GLOB CV_COMPAT_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/compat/*.cpp)
add_library(cv_compat STATIC ${CV_COMPAT_SRC})
target_link_libraries(cv_compat PUBLIC cv_base)
