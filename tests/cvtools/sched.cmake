# Pipeline scheduling: stage queue, sync queue and scheduler.
add_project_test(NAME sched_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_thread_queue_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_sync_queue_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_scheduler_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sched_stress_test.cpp
  LIBS cv_sched cv_compat
  LABELS unit sched)

# add_project_test hands the label list on unescaped, so only its first
# label reaches the discovered cases; give them their labels after
# discovery (the randomised stress case is also "slow").
set(SCHED_TEST_LABELS_FILE ${CMAKE_CURRENT_BINARY_DIR}/sched_test_labels.cmake)
file(WRITE ${SCHED_TEST_LABELS_FILE}
  "foreach(t IN LISTS sched_test_TESTS)\n"
  "  if(t MATCHES \"Stress\")\n"
  "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"unit;sched;slow\")\n"
  "  else()\n"
  "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"unit;sched\")\n"
  "  endif()\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${SCHED_TEST_LABELS_FILE})
