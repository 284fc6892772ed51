find_package(nlohmann_json 3 REQUIRED)
zarn_add_fuzzer(record_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_fuzz.cpp
                LIBS zarn_record nlohmann_json::nlohmann_json)
