# WMA to WAV: corvel against the least-work decoder, whole processes.
add_executable(wav_bench ${CMAKE_CURRENT_SOURCE_DIR}/wav_bench.cpp)
target_link_libraries(wav_bench PRIVATE project_warnings)
target_compile_definitions(wav_bench PRIVATE
  WAV_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin" WAV_BENCH_WORK_DIR="${CMAKE_BINARY_DIR}/bench-media")
add_dependencies(wav_bench corvel least_work_decode make_test_media)
