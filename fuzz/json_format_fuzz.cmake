zarn_add_fuzzer(json_format_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_format_fuzz.cpp LIBS zarn_support)
