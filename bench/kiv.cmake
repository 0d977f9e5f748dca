# kiv start-up: the shell against a minimal embedding of the same engine.
add_executable(kiv_bench_minimal ${CMAKE_CURRENT_SOURCE_DIR}/kiv_minimal.cpp)
target_link_libraries(kiv_bench_minimal PRIVATE project_warnings quickjs m dl pthread)

add_executable(kiv_startup_bench ${CMAKE_CURRENT_SOURCE_DIR}/kiv_startup.cpp)
target_link_libraries(kiv_startup_bench PRIVATE kiv_core benchmark::benchmark)
target_compile_definitions(kiv_startup_bench PRIVATE
  KIV_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  KIV_BENCH_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/kiv_startup.js")
add_dependencies(kiv_startup_bench kiv kiv_bench_minimal)
