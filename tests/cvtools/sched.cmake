# Pipeline scheduling: stage queue, sync queue and scheduler. The randomised
# stress case is also labelled "slow".
add_project_test(NAME sched_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_thread_queue_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_sync_queue_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_scheduler_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_stress_test.cpp
  LIBS cv_sched cv_compat
  LABELS unit sched
  SLOW_MATCH Stress)
