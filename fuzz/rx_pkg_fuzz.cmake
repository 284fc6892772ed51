zarn_add_fuzzer(rx_pkg_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rx_pkg_fuzz.cpp LIBS zarn_zarnbus)
