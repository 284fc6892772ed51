zarn_add_fuzzer(tmpl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tmpl_fuzz.cpp LIBS zarn_record)
