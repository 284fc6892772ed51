zarn_add_fuzzer(record_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_fuzz.cpp LIBS zarn_record)
