# Pipeline scheduling: stage queues, sync queues and the scheduler.
file(GLOB CV_SCHED_SRC CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/thread_queue*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sync_queue*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_sched*.cpp)
add_library(cv_sched STATIC ${CV_SCHED_SRC})
target_link_libraries(cv_sched PUBLIC cv_compat)
