zarn_add_fuzzer(reader_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reader_fuzz.cpp LIBS zarn_zarnbus)
