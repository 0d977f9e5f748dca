# Hardware device registry, used by the option handlers, decoders, encoders
# and filter graphs.
file(GLOB CV_HW_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corvel_hw*.cpp)
add_library(cv_hw STATIC ${CV_HW_SRC})
target_link_libraries(cv_hw PUBLIC cv_compat)
