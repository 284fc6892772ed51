add_executable(tmpl_bench ${CMAKE_CURRENT_LIST_DIR}/tmpl_bench.cpp)
target_link_libraries(tmpl_bench PRIVATE zarn_record benchmark::benchmark zarn_warnings)
# The benchmark replaces operator new/delete with malloc/free to count allocations; g++ cannot
# see that both sides were replaced together.
target_compile_options(tmpl_bench PRIVATE -Wno-mismatched-new-delete)
