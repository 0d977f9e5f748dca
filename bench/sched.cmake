# Pipeline scheduling: stage queue hand-over and a five-stage pipeline,
# each against a plain mutex+deque baseline.
add_executable(sched_bench ${CMAKE_CURRENT_SOURCE_DIR}/sched_bench.cpp)
target_link_libraries(sched_bench PRIVATE cv_sched cv_compat benchmark::benchmark)
