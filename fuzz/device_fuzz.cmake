zarn_add_fuzzer(device_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_fuzz.cpp LIBS zarn_zarndevice)
