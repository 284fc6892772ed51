add_executable(json_format_bench ${CMAKE_CURRENT_LIST_DIR}/json_format_bench.cpp)
target_link_libraries(json_format_bench PRIVATE zarn_support benchmark::benchmark
                      benchmark::benchmark_main zarn_warnings)
