zarn_add_fuzzer(mqtt_codec SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mqtt_codec_fuzz.cpp LIBS zarn_mqtt_codec)
