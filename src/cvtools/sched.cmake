# Pipeline scheduling: stage queues, sync queues and the scheduler.
add_library(cv_sched STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/thread_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sync_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_sched.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/corvel_sched_flow.cpp)
target_link_libraries(cv_sched PUBLIC cv_base cv_compat)
set(CV_AREA_LIBS ${CV_AREA_LIBS} cv_sched CACHE INTERNAL "")
